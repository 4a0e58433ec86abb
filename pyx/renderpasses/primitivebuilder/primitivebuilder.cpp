// The primitive builder (see pyx/renderpasses/primitivebuilder.h).
#include <pyx/renderpasses/primitivebuilder.h>

#include <vector>

#include <QObject>

#include <pyx/gl/bufferobject.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/vertexarrayobject.h>

namespace Velmont::Pyx {

namespace {

// The unit cube: six faces (-Z, +Z, -X, +X, -Y, +Y) of six corners each.
const float kCubePositions[36][3] = {
    {-.5f, -.5f, -.5f}, {-.5f, .5f, -.5f}, {.5f, -.5f, -.5f},
    {-.5f, .5f, -.5f},  {.5f, -.5f, -.5f}, {.5f, .5f, -.5f},
    {-.5f, -.5f, .5f},  {-.5f, .5f, .5f},  {.5f, -.5f, .5f},
    {-.5f, .5f, .5f},   {.5f, -.5f, .5f},  {.5f, .5f, .5f},
    {-.5f, -.5f, -.5f}, {-.5f, .5f, -.5f}, {-.5f, -.5f, .5f},
    {-.5f, .5f, -.5f},  {-.5f, -.5f, .5f}, {-.5f, .5f, .5f},
    {.5f, -.5f, -.5f},  {.5f, .5f, -.5f},  {.5f, -.5f, .5f},
    {.5f, .5f, -.5f},   {.5f, -.5f, .5f},  {.5f, .5f, .5f},
    {-.5f, -.5f, -.5f}, {.5f, -.5f, -.5f}, {-.5f, -.5f, .5f},
    {.5f, -.5f, -.5f},  {-.5f, -.5f, .5f}, {.5f, -.5f, .5f},
    {-.5f, .5f, -.5f},  {.5f, .5f, -.5f},  {-.5f, .5f, .5f},
    {.5f, .5f, -.5f},   {-.5f, .5f, .5f},  {.5f, .5f, .5f},
};
// Indexed by face number, so the rows must keep the face order of kCubePositions.
const float kCubeNormals[6][3] = {{0, 0, -1}, {0, 0, 1}, {-1, 0, 0},
                                  {1, 0, 0},  {0, -1, 0}, {0, 1, 0}};
// Offsets of the six corners of a face inside its square [k, k+1]^2.
const float kCubeFaceTexCoords[6][2] = {{1, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {0, 0}};

// The corners lie at 1 from the centre, not at 0.5 as in the cube: size 1 gives a quad of side 2
// but a cube of side 1.
const float kQuadPositions[4][3] = {{-1, -1, 0}, {-1, 1, 0}, {1, -1, 0}, {1, 1, 0}};
const float kQuadTexCoords[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
// The two triangles share the edge from 1 to 2 and wind in opposite directions, so both show only
// while face culling is off.
const unsigned kQuadIndices[6] = {0, 1, 2, 1, 2, 3};

// Vertex n owns positions from 3n, texCoords from 2n and normals from 3n, so the three arrays must
// grow together.
struct Geometry {
  std::vector<float> positions, texCoords, normals;
  std::vector<unsigned> indices;
  std::vector<DrawElementsIndirectCommand> commands;
};

// Scales first, then moves: -0.5 at size 2 around a centre of 1 lands on 0. The normal is copied
// unchanged, as even scaling does not turn it.
void putVertex(Geometry &g, const float *position, float size, const QVector3D &centre, float s,
               float t, const float *normal) {
  g.positions.push_back(size * position[0] + centre.x());
  g.positions.push_back(size * position[1] + centre.y());
  g.positions.push_back(size * position[2] + centre.z());
  g.texCoords.push_back(s);
  g.texCoords.push_back(t);
  g.normals.insert(g.normals.end(), normal, normal + 3);
}

// An array buffer of the floats (the upload binds it) registered on the vertex array under name.
void uploadAttribute(OpenGLDeviceContext &context, VertexArrayObject &vao, const char *name,
                     const std::vector<float> &values, int valuesPerVertex) {
  // The count passed on is the number of floats, not of vertices: four quad corners give 12 for
  // positions.
  QSharedPointer<BufferObject> buffer = context.newBuffer();
  buffer->setTarget(GL_ARRAY_BUFFER);
  vao.upload(QString::fromLatin1(name), buffer, values.data(), int(values.size()), valuesPerVertex,
             GL_STATIC_DRAW);
}

}  // namespace

PrimitiveBuilderRenderPass::PrimitiveBuilderRenderPass() {
  addOutput(QString::fromLatin1(Ports::kDrawBuffersGeometry));
}

PrimitiveBuilderRenderPass::~PrimitiveBuilderRenderPass() { delete _drawable; }

// Only records the request; the next start rebuilds the whole geometry, so several calls cost one
// build.
void PrimitiveBuilderRenderPass::addCube(float size, const QVector3D &centre) {
  _primitives.append(Primitive{Cube, size, centre});
  _dirty = true;
}

void PrimitiveBuilderRenderPass::addQuad(float size, const QVector3D &centre) {
  _primitives.append(Primitive{Quad, size, centre});
  _dirty = true;
}

void PrimitiveBuilderRenderPass::setUseIndirectDrawCommands(bool use) {
  _useIndirectDrawCommands = use;
  _dirty = true;
}

// Merges all primitives into one vertex array and one index list. start deletes the former
// drawable beforehand, because the pointer is simply overwritten here.
void PrimitiveBuilderRenderPass::build() {
  Geometry g;
  size_t vertexCount = 0, indexCount = 0;
  // Counted ahead so the arrays grow without reallocating: a cube and a quad need 40 vertices and
  // 42 indices.
  for (const Primitive &p : _primitives) {
    vertexCount += p.kind == Cube ? 36 : 4;
    indexCount += p.kind == Cube ? 36 : 6;
  }
  g.positions.reserve(vertexCount * 3);
  g.texCoords.reserve(vertexCount * 2);
  g.normals.reserve(vertexCount * 3);
  g.indices.reserve(indexCount);

  for (const Primitive &p : _primitives) {
    const unsigned V = unsigned(g.positions.size() / 3), I = unsigned(g.indices.size());
    if (p.kind == Cube) {
      for (int i = 0; i < 36; i++) {
        const int face = i / 6;
        const float *offset = kCubeFaceTexCoords[i % 6];
        // Each face gets its own unit square on the diagonal: face 2 runs from (2, 2) to (3, 3),
        // and its first corner is (3, 3).
        putVertex(g, kCubePositions[i], p.size, p.centre, float(face) + offset[0],
                  float(face) + offset[1], kCubeNormals[face]);
        g.indices.push_back(V + unsigned(i));
      }
    } else {
      static const float kQuadNormal[3] = {0, 0, -1};
      for (int i = 0; i < 4; i++) {
        putVertex(g, kQuadPositions[i], p.size, p.centre, kQuadTexCoords[i][0],
                  kQuadTexCoords[i][1], kQuadNormal);
      }
      for (unsigned index : kQuadIndices) g.indices.push_back(V + index);
    }
    if (_useIndirectDrawCommands) {
      // One command per primitive: the quad after a cube gets 42 - 36 = 6 indices starting at 36.
      // The base vertex stays 0 because V is already added to the indices.
      g.commands.push_back(
          DrawElementsIndirectCommand{unsigned(g.indices.size()) - I, 1, I, 0, 0});
    }
  }

  QSharedPointer<OpenGLDeviceContext> context = OpenGLDeviceContext::current();
  if (!context) return;
  auto *drawable = new DrawBuffers(nullptr);
  QSharedPointer<VertexArrayObject> vao = context->newVAO();
  drawable->setVAO(vao);

  QSharedPointer<BufferObject> indexBuffer = context->newBuffer();
  indexBuffer->setTarget(GL_ELEMENT_ARRAY_BUFFER);
  if (!g.indices.empty()) {
    indexBuffer->bind();
    indexBuffer->uploadGLuintData(g.indices.data(), int(g.indices.size()), GL_STATIC_DRAW);
    indexBuffer->unbind();
  }
  drawable->setIndexedDraw(indexBuffer, int(g.indices.size()), GL_UNSIGNED_INT);
  drawable->setVertexCount(unsigned(vertexCount));
  // With no primitives the arrays are empty, so there is nothing to upload and the drawable has
  // zero counts.
  if (vertexCount) {
    uploadAttribute(*context, *vao, "va_Vertex", g.positions, 3);
    uploadAttribute(*context, *vao, "va_TexCoord", g.texCoords, 2);
    uploadAttribute(*context, *vao, "va_Normal", g.normals, 3);
  }
  drawable->setPrimitiveType(GL_TRIANGLES);
  if (_useIndirectDrawCommands) {
    drawable->setDrawElementsIndirectCommands(g.commands.data(), int(g.commands.size()));
  }
  _drawable = drawable;
}

void PrimitiveBuilderRenderPass::start(RenderCallbacks *) {
  const int output = findOutput(QString::fromLatin1(Ports::kDrawBuffersGeometry));
  if (_dirty) {
    _dirty = false;
    // A rebuild frees the old drawable, so a pointer taken from the output earlier is no longer
    // valid after this.
    delete _drawable;
    _drawable = nullptr;
    build();
  }
  // Published as a QObject pointer, which readDrawBuffers casts back. It is set on each start,
  // even when nothing was rebuilt.
  if (output >= 0) _outputs[output].value = QVariant::fromValue(static_cast<QObject *>(_drawable));
}

}  // namespace Velmont::Pyx
