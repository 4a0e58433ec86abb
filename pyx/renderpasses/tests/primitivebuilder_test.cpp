// The primitive builder on llvmpipe: the buffers read back from GL against
// numpy's construction of the unit cube (each face built from its outward
// normal) and the quad, scaled and moved; the draw commands; the drawable
// kept while nothing changes and rebuilt after a change.
#include <sstream>

#include <pyx/gl/bufferobject.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/uniformbufferobject.h>
#include <pyx/gl/vertexarrayobject.h>
#include <pyx/renderpasses/primitivebuilder.h>
#include <pyx/renderpasses/renderpass.h>

#include "gltest.h"
#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

template <typename T>
std::vector<T> ReadBuffer(const QSharedPointer<BufferObject> &bo) {
  return ReadBufferValues<T>(bo ? bo->getBO() : 0u);
}

DrawBuffers *Published(PrimitiveBuilderRenderPass &pass) {
  return readDrawBuffers(pass.output(0));
}

// The drawable as text: per vertex position, texture coordinate, normal;
// then the indices; then the commands (count, instances, first index,
// base vertex, base instance).
std::string Text(DrawBuffers *d) {
  const std::vector<float> p = ReadBuffer<float>(d->VAO()->bo("va_Vertex"));
  const std::vector<float> t = ReadBuffer<float>(d->VAO()->bo("va_TexCoord"));
  const std::vector<float> n = ReadBuffer<float>(d->VAO()->bo("va_Normal"));
  const std::vector<uint32_t> indices = ReadBuffer<uint32_t>(d->indexBO());
  std::ostringstream s;
  s << p.size() / 3 << '\n';
  for (size_t v = 0; v < p.size() / 3; v++) {
    s << p[3 * v] << ' ' << p[3 * v + 1] << ' ' << p[3 * v + 2] << ' ' << t[2 * v] << ' '
      << t[2 * v + 1] << ' ' << n[3 * v] << ' ' << n[3 * v + 1] << ' ' << n[3 * v + 2] << '\n';
  }
  s << indices.size() << '\n';
  for (uint32_t i : indices) s << i << ' ';
  s << '\n' << d->numDrawCommands() << '\n';
  if (d->numDrawCommands() > 0) {
    const std::vector<uint32_t> words =
        ReadBuffer<uint32_t>(d->getDrawElementsIndirectCommandsUniformBufferObject()->bufferObject());
    for (int c = 0; c < d->numDrawCommands(); c++) {
      for (int w = 0; w < 5; w++) s << words[size_t(8 * c + w)] << ' ';
      s << '\n';
    }
  }
  return s.str();
}

// Reads "kind size cx cy cz" lines and the command switch; prints the
// expected text in the layout of Text().  A cube face is built from its
// outward normal: its two other axes (u, v) are (x, y) for the Z faces,
// (z, y) for the X faces and (z, x) for the Y faces, corners (u, v) at
// (-,-), (-,+), (+,-), (-,+), (+,-), (+,+), the normal axis at +-0.5.
const char kOracle[] = R"(
import sys, numpy as np
lines = sys.stdin.read().split('\n')
commands = lines[0].strip() == '1'
prims = [l.split() for l in lines[1:] if l.strip()]
faces = [(2, -1), (2, 1), (0, -1), (0, 1), (1, -1), (1, 1)]
corners = np.array([(-1, -1), (-1, 1), (1, -1), (-1, 1), (1, -1), (1, 1)]) * 0.5
cube = []
for k, (axis, sign) in enumerate(faces):
    a, b = {2: (0, 1), 0: (2, 1), 1: (2, 0)}[axis]
    normal = np.zeros(3); normal[axis] = sign
    for j, (u, v) in enumerate(corners):
        pos = np.zeros(3); pos[axis] = 0.5 * sign; pos[a] = u; pos[b] = v
        # texture: the corner mirrored in both axes inside the face's square
        cube.append((pos, np.array([k + 0.5 - u, k + 0.5 - v]), normal))
quad = [(np.array([x, y, 0.0]), np.array([(x + 1) / 2, (y + 1) / 2]), np.array([0, 0, -1.0]))
        for x, y in [(-1, -1), (-1, 1), (1, -1), (1, 1)]]
quad_idx = [0, 1, 2, 1, 2, 3]
verts, idx, cmds = [], [], []
for kind, size, cx, cy, cz in prims:
    size = float(size); c = np.array([float(cx), float(cy), float(cz)])
    table, local = (cube, list(range(36))) if kind == '0' else (quad, quad_idx)
    first, base = len(idx), len(verts)
    idx += [base + i for i in local]
    verts += [(size * p + c, t, n) for p, t, n in table]
    if commands: cmds.append((len(local), 1, first, 0, 0))
g = lambda x: '%g' % (x + 0.0)
out = [str(len(verts))]
out += [' '.join(g(x) for x in np.concatenate(v)) for v in verts]
out += [str(len(idx)), ' '.join(map(str, idx)), str(len(cmds))]
out += [' '.join(map(str, c)) for c in cmds]
print('\n'.join(out))
)";

std::vector<double> Expected(bool commands, const std::string &prims) {
  return Numbers(RunPython(kOracle, std::string(commands ? "1\n" : "0\n") + prims));
}

}  // namespace

class PrimitiveBuilderTest : public PassTest {};

TEST_F(PrimitiveBuilderTest, BuffersMatchTheTablesScaledAndMoved) {
  struct Case {
    const char *name;
    bool commands;
    std::vector<PrimitiveBuilderRenderPass::Primitive> prims;
  };
  const std::vector<Case> cases = {
      {"cube size 2 at (1, 0, 0)", true, {{0, 2.0f, QVector3D(1, 0, 0)}}},
      {"cube then quad", true, {{0, 1.0f, QVector3D(0, 0, 0)}, {1, 0.5f, QVector3D(0, 0, 3)}}},
      {"quad, cube, quad without commands",
       false,
       {{1, 1.0f, QVector3D(0, 0, 0)}, {0, 3.0f, QVector3D(-1, 2, 0.5f)},
        {1, 2.0f, QVector3D(4, 0, 0)}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PrimitiveBuilderRenderPass pass;
    pass.setUseIndirectDrawCommands(c.commands);
    std::ostringstream prims;
    for (const auto &p : c.prims) {
      if (p.kind == PrimitiveBuilderRenderPass::Cube) pass.addCube(p.size, p.centre);
      else pass.addQuad(p.size, p.centre);
      prims << p.kind << ' ' << p.size << ' ' << p.centre.x() << ' ' << p.centre.y() << ' '
            << p.centre.z() << '\n';
    }
    pass.start(nullptr);
    DrawBuffers *d = Published(pass);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->indexType(), unsigned(GL_UNSIGNED_INT));
    const std::vector<double> want = Expected(c.commands, prims.str());
    const std::vector<double> got = Numbers(Text(d));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], 1e-6) << "number " << i;
    EXPECT_EQ(d->numIndexes(), int(ReadBuffer<uint32_t>(d->indexBO()).size()));
  }
}

TEST_F(PrimitiveBuilderTest, CubeThenQuadCommands) {
  PrimitiveBuilderRenderPass pass;
  pass.addCube(1.0f, QVector3D());
  pass.addQuad(1.0f, QVector3D());
  pass.start(nullptr);
  DrawBuffers *d = Published(pass);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->numVerts(), 40);
  EXPECT_EQ(d->numIndexes(), 42);
  const std::vector<uint32_t> indices = ReadBuffer<uint32_t>(d->indexBO());
  ASSERT_EQ(indices.size(), 42u);
  EXPECT_EQ(std::vector<uint32_t>(indices.begin() + 36, indices.end()),
            (std::vector<uint32_t>{36, 37, 38, 37, 38, 39}));
  ASSERT_EQ(d->numDrawCommands(), 2);
  const std::vector<uint32_t> words =
      ReadBuffer<uint32_t>(d->getDrawElementsIndirectCommandsUniformBufferObject()->bufferObject());
  ASSERT_GE(words.size(), 16u);
  EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + 5),
            (std::vector<uint32_t>{36, 1, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint32_t>(words.begin() + 8, words.begin() + 13),
            (std::vector<uint32_t>{6, 1, 36, 0, 0}));
}

TEST_F(PrimitiveBuilderTest, RebuildsOnlyAfterAChange) {
  PrimitiveBuilderRenderPass pass;
  ASSERT_EQ(pass.numOutputs(), 1);
  EXPECT_EQ(pass.outputName(0), QString::fromLatin1(Ports::kDrawBuffersGeometry));
  pass.start(nullptr);
  EXPECT_EQ(Published(pass), nullptr);  // nothing ever added

  pass.addCube(1.0f, QVector3D());
  pass.start(nullptr);
  DrawBuffers *first = Published(pass);
  ASSERT_NE(first, nullptr);
  const int alive = DrawBuffers::NumAlive();
  pass.start(nullptr);
  EXPECT_EQ(Published(pass), first);
  EXPECT_EQ(DrawBuffers::NumAlive(), alive);

  // A change replaces the drawable; the old one is deleted.
  pass.addQuad(1.0f, QVector3D());
  pass.start(nullptr);
  ASSERT_NE(Published(pass), nullptr);
  EXPECT_EQ(Published(pass)->numIndexes(), 42);
  EXPECT_EQ(DrawBuffers::NumAlive(), alive);
}
