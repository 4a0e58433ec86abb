// Draw-ID scenes (see drawid.h).
#include "drawid.h"

#include <QSharedPointer>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>

#include "gltest.h"

using namespace Velmont::Pyx;

namespace DrawIDScene {

namespace {

// Places the unit square va_Vertex in strip (draw ID - u_FirstID) of three.
const char *kStripVert = R"(#version 150
#ifdef DRAW_BUFFER_USE_BASE_INSTANCE
uint getDrawID();
#else
uniform uint u_DrawID;
uint getDrawID() { return u_DrawID; }
#endif
uniform uint u_FirstID;
in vec3 va_Vertex;
flat out uint vo_DrawID;
void main() {
  vo_DrawID = getDrawID();
  float strip = float(vo_DrawID - u_FirstID);
  gl_Position = vec4((va_Vertex.x + strip) / 1.5 - 1.0, va_Vertex.y * 2.0 - 1.0, 0.0, 1.0);
}
)";
// Hands down 0 on purpose: the IDs 20 and 22 expected of the command scene can then come from the
// fragment stage's getDrawID() alone.
const char *kPlainVert = R"(#version 150
in vec3 va_Vertex;
flat out uint vo_DrawID;
void main() { vo_DrawID = 0u; gl_Position = vec4(va_Vertex, 1.0); }
)";
// Writes getDrawID() (with base instances, the vertex stage's value).
const char *kIDFrag = R"(#version 150
#include "PyxUtilities.glslh"
flat in uint vo_DrawID;
out uvec4 out_ID;
void main() {
#ifdef DRAW_BUFFER_USE_BASE_INSTANCE
  out_ID = uvec4(vo_DrawID, 0u, 0u, 1u);
#else
  out_ID = uvec4(getDrawID(), 0u, 0u, 1u);
#endif
}
)";

// The macro processor is set before any stage is added, because the stages contain an #include and
// #ifdef branches for it to resolve. The output location is named before link(), as GL applies
// such bindings at link time. A failed link is reported as a test failure, but the program is
// still returned.
std::unique_ptr<ShaderProgram> Program(GLSLMacroProcessor *processor, const char *vert) {
  auto p = std::make_unique<ShaderProgram>();
  p->setMacroProcessor(processor);
  p->setFragDataLocations({"out_ID"});
  p->addShader(GL_VERTEX_SHADER, vert);
  p->addShaderFromFile(GL_VERTEX_SHADER, "PyxUtilities.vert");
  p->addShader(GL_FRAGMENT_SHADER, kIDFrag);
  p->addShaderFromFile(GL_FRAGMENT_SHADER, "PyxUtilities.glslc");
  EXPECT_TRUE(p->link()) << p->log().toStdString();
  return p;
}

QSharedPointer<BufferObject> Floats(const std::vector<float> &values) {
  QSharedPointer<BufferObject> b = OpenGLDeviceContext::current()->newBuffer();
  b->setTarget(GL_ARRAY_BUFFER);
  AutoBinder binder(b.data());
  // The size passed is the number of floats, not of bytes.
  b->upload(values.data(), int(values.size()), GL_STATIC_DRAW);
  return b;
}

std::vector<unsigned> Red(const OffscreenTarget &target) {
  const std::vector<unsigned> rgba = target.readUints();
  std::vector<unsigned> red;
  // readUints gives four values per pixel, so every fourth one is red: 960 values of a 30 x 8
  // target become 240.
  for (size_t i = 0; i < rgba.size(); i += 4) red.push_back(rgba[i]);
  return red;
}

// Draws into a fresh target that starts out as zeros, so pixels no command reaches read back as 0.
// A null ids sets no selection of commands. With drawn given, a refused draw is handed to the
// caller instead of failing the test.
std::vector<unsigned> Draw(ShaderProgram *program, DrawBuffers *drawable, const QVector<int> *ids,
                           bool *drawn) {
  OffscreenTarget target(kWidth, kHeight, GL_R32UI);
  EXPECT_TRUE(target.complete());
  EXPECT_TRUE(program->bind());
  EXPECT_TRUE(drawable->bind());
  EXPECT_TRUE(drawable->VAO()->enableShaderProgramArrays(program));
  const bool result = drawable->draw(program, ids);
  if (drawn)
    *drawn = result;
  else
    EXPECT_TRUE(result);
  EXPECT_TRUE(drawable->unbind());
  program->unbind();
  // The pixels are copied out before target's destructor deletes the framebuffer they are read
  // from.
  return Red(target);
}

// Builds the picture row by row in the order of the readback: columns 0 to 9 hold a, 10 to 19 hold
// b and 20 to 29 hold c.
std::vector<unsigned> Strips(unsigned a, unsigned b, unsigned c) {
  std::vector<unsigned> out;
  for (int y = 0; y < kHeight; y++)
    for (int x = 0; x < kWidth; x++) out.push_back(x < 10 ? a : x < 20 ? b : c);
  return out;
}

}  // namespace

std::vector<unsigned> Instances(bool *drawn) {
  GLSLMacroProcessor processor;
  // Must come before Program(), since the macros in force when the stages are preprocessed choose
  // between the base-instance function and the u_DrawID uniform.
  DrawBuffers::setup(&processor);
  auto program = Program(&processor, kStripVert);
  QSharedPointer<VertexArrayObject> vao = OpenGLDeviceContext::current()->newVAO();
  // Two triangles cover the unit square; the vertex stage stretches it to the full height and a
  // third of the width.
  vao->upload("va_Vertex", Floats({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0}), 3, GL_FLOAT);
  DrawBuffers strips;
  strips.setVAO(vao);
  strips.setVertexCount(6);
  strips.setPrimitiveType(GL_TRIANGLES);
  strips.setInstanceCount(3);
  // The instances get IDs 10, 11 and 12. Instance 1 lands in strip 11 - 10 = 1, with x from 1 /
  // 1.5 - 1 = -0.33 to 0.33, which is columns 10 to 19.
  strips.setDrawIDBase(10);
  program->bind();
  // The u suffix keeps the variant unsigned, matching the uniform's uint type.
  program->setUniform("u_FirstID", QVariant(10u));
  program->unbind();
  return Draw(program.get(), &strips, nullptr, drawn);
}

std::vector<unsigned> Commands(unsigned indexType, bool *drawn) {
  GLSLMacroProcessor processor;
  auto program = Program(&processor, kPlainVert);
  std::vector<float> vertices;
  for (int s = 0; s < 3; s++) {
    // Each strip is 2/3 wide in clip space, 10 of the 30 columns, and has four corners of its own,
    // so strip s owns vertices 4 s to 4 s + 3.
    const float x0 = -1.0f + s * (2.0f / 3), x1 = x0 + 2.0f / 3;
    for (float v : {x0, -1.0f, 0.0f, x1, -1.0f, 0.0f, x1, 1.0f, 0.0f, x0, 1.0f, 0.0f}) vertices.push_back(v);
  }
  QSharedPointer<VertexArrayObject> vao = OpenGLDeviceContext::current()->newVAO();
  vao->upload("va_Vertex", Floats(vertices), 3, GL_FLOAT);
  // The indices name the corners of strips 0 and 1 alone; strip 2 is reached through a command's
  // vertex offset. Both arrays hold the same values, so the index type must not change the
  // picture.
  const unsigned indices[12] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
  const unsigned short shorts[12] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
  QSharedPointer<BufferObject> index = OpenGLDeviceContext::current()->newBuffer();
  index->setTarget(GL_ELEMENT_ARRAY_BUFFER);
  {
    AutoBinder binder(index.data());
    if (indexType == GL_UNSIGNED_SHORT)
      index->uploadGLushortData(shorts, 12, GL_STATIC_DRAW);
    else
      index->uploadGLuintData(indices, 12, GL_STATIC_DRAW);
  }
  DrawBuffers drawable;
  drawable.setVAO(vao);
  drawable.setIndexedDraw(index, 12, indexType);
  drawable.setPrimitiveType(GL_TRIANGLES);
  drawable.setDrawIDBase(20);
  // The fields are index count, instance count, first index, base vertex and base instance.
  // Command 2 reads the same indices as command 1, 4 to 7, and adds 4, which gives vertices 8 to
  // 11 of strip 2.
  const DrawElementsIndirectCommand commands[3] = {
      {6, 1, 0, 0, 0}, {6, 1, 6, 0, 0}, {6, 1, 6, 4, 0}};
  drawable.setDrawElementsIndirectCommands(commands, 3);
  // The list is out of order and has a gap, so an ID taken from the position in it would show:
  // command 2 must give 20 + 2 = 22, not 20.
  const QVector<int> ids = {2, 0};
  return Draw(program.get(), &drawable, &ids, drawn);
}

std::vector<unsigned> ExpectedInstances() {
  return Strips(10, 11, 12);
}

std::vector<unsigned> ExpectedCommands() {
  // The middle 0 is the target's clear value, as command 1 is not drawn.
  return Strips(20, 0, 22);
}

}  // namespace DrawIDScene
