#version 150
// The cube-map renderers' quad: the position through the projection, and
// the face's direction through the texel as it_normal.
uniform mat4 u_ZelModelViewProjectionMatrix;
uniform mat3 u_ZelNormalMatrix;
in vec2 zel_Vertex;
in vec3 zel_Normal;
out vec3 it_normal;

void main() {
  it_normal = u_ZelNormalMatrix * zel_Normal;
  gl_Position = u_ZelModelViewProjectionMatrix * vec4(zel_Vertex, 0.0, 1.0);
}
