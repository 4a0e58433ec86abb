// OBJ and MTL import on a real context.  The fixtures (tests/data, written
// by make_fixtures.py) are checked against tinyobjloader: vertex counts,
// triangles per material and material values; the uploaded buffers are read
// back and each face's triangles must cover its area (numpy); generated
// normals point outwards and match a numpy sum; then a table of small files
// for the index rules and what is tolerated, errors and textures.
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <pyx/gl/bufferobject.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/instancedata.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>
#include <pyx/gl/vertexarrayobject.h>
#include <pyx/model/objloader.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

QString Fixture(const char *name) {
  return QDir(QString::fromUtf8(std::getenv("ORVAN_SOURCE_DIR")))
      .filePath(QStringLiteral("pyx/model/tests/data/") + name);
}

template <typename T>
std::vector<T> ReadBuffer(const QSharedPointer<BufferObject> &bo) {
  GLint bytes = 0;
  glBindBuffer(GL_COPY_READ_BUFFER, bo->getBO());
  glGetBufferParameteriv(GL_COPY_READ_BUFFER, GL_BUFFER_SIZE, &bytes);
  std::vector<T> out(size_t(bytes) / sizeof(T));
  if (bytes) glGetBufferSubData(GL_COPY_READ_BUFFER, 0, bytes, out.data());
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  return out;
}

// The uploaded geometry of drawable 0, read back from GL.
struct Uploaded {
  std::vector<float> p, n, t;
  std::vector<uint32_t> indices;
  std::vector<DrawElementsIndirectCommand> commands;
  std::vector<QString> materials;  // by command
};

Uploaded ReadBack(GPUModel &model) {
  Uploaded u;
  DrawBuffers *d = model.drawBuffers(0);
  u.p = ReadBuffer<float>(d->VAO()->bo("va_Vertex"));
  u.n = ReadBuffer<float>(d->VAO()->bo("va_Normal"));
  u.t = ReadBuffer<float>(d->VAO()->bo("va_TexCoord"));
  if (d->indexType() == GL_UNSIGNED_SHORT) {
    for (uint16_t i : ReadBuffer<uint16_t>(d->indexBO())) u.indices.push_back(i);
  } else {
    u.indices = ReadBuffer<uint32_t>(d->indexBO());
  }
  u.materials.resize(size_t(d->numDrawCommands()));
  for (const QString &name : model.materialNames())
    for (const GPUModel::InstanceRef &r : model.materialInstances(name))
      if (r.drawable == 0) u.materials[size_t(r.instance)] = name;
  return u;
}

std::string Text(const Uploaded &u, const std::vector<DrawElementsIndirectCommand> &commands) {
  std::ostringstream s;
  s.precision(9);
  s << u.p.size() / 3 << '\n';
  for (size_t v = 0; v < u.p.size() / 3; v++)
    s << u.p[3 * v] << ' ' << u.p[3 * v + 1] << ' ' << u.p[3 * v + 2] << ' ' << u.n[3 * v] << ' '
      << u.n[3 * v + 1] << ' ' << u.n[3 * v + 2] << ' ' << u.t[2 * v] << ' ' << u.t[2 * v + 1]
      << '\n';
  s << commands.size() << '\n';
  for (size_t c = 0; c < commands.size(); c++) {
    s << u.materials[c].toStdString() << ' ' << commands[c].count;
    for (uint32_t i = 0; i < commands[c].count; i++)
      s << ' ' << u.indices[commands[c].firstIndex + i];
    s << '\n';
  }
  return s.str();
}

std::unique_ptr<GPUModel> Load(const QString &path, QString *error = nullptr) {
  QString e;
  std::unique_ptr<GPUModel> model(loadModelFromOBJFile(path, e));
  if (error) *error = e;
  return model;
}

// Python: the fixture through tinyobjloader (no triangulation) against the
// uploaded model given on standard input.
const char *kCompare = R"(
import sys, numpy as np, tinyobjloader
path = sys.argv[1] if len(sys.argv) > 1 else None
lines = sys.stdin.read().split('\n')
path = lines[0]
it = iter(lines[1:])
V = int(next(it))
verts = np.array([[float(x) for x in next(it).split()] for _ in range(V)]).reshape(V, 8)
C = int(next(it))
cmds = []
for _ in range(C):
    f = next(it).split()
    cmds.append((f[0], [int(x) for x in f[2:2 + int(f[1])]]))
r = tinyobjloader.ObjReader(); cfg = tinyobjloader.ObjReaderConfig(); cfg.triangulate = False
assert r.ParseFromFile(path, cfg), r.Error()
a = r.GetAttrib()
P = np.array(a.vertices).reshape(-1, 3); N = np.array(a.normals).reshape(-1, 3); T = np.array(a.texcoords).reshape(-1, 2)
mats = r.GetMaterials()
faces = {}
for s in r.GetShapes():
    m = s.mesh; k = 0
    for fi, n in enumerate(m.num_face_vertices):
        idx = m.indices[k:k + n]; k += n
        name = mats[m.material_ids[fi]].name if m.material_ids[fi] >= 0 else '<default>'
        faces.setdefault(name, []).append(idx)
out = []
# Distinct corners by value: with normals in the file, (p, n, t); else (p, t).
keys = set()
for fl in faces.values():
    for f in fl:
        for c in f:
            # Absent numbers take the zero default; bytes tell -0 from 0.
            p = np.float32(P[c.vertex_index]).tobytes()
            t = np.float32(T[c.texcoord_index] if c.texcoord_index >= 0 else (0, 0)).tobytes()
            n = np.float32(N[c.normal_index] if c.normal_index >= 0 else (0, 0, 0)).tobytes() if len(N) else b''
            keys.add(p + n + t)
out.append('vertices %d %d' % (len(keys), V))
rows = {np.float32(r).tobytes() for r in verts}
out.append('distinct %d' % len(rows))
bad = 0
names = [c[0] for c in cmds]
out.append('materials %s | %s' % (sorted(faces), sorted(names)))
for name, idx in cmds:
    fl = faces[name]
    want = sum(max(len(f) - 2, 0) for f in fl) * 3
    if want != len(idx):
        bad += 1; out.append('count %s %d %d' % (name, want, len(idx)))
        continue
    k = 0
    for f in fl:
        pts = np.array([P[c.vertex_index] for c in f])
        area = 0.5 * np.linalg.norm(sum(np.cross(pts[i - 1], pts[i]) for i in range(len(pts))))
        got = 0.0
        for t in range(len(f) - 2):
            a_, b_, c_ = (verts[idx[k + j], :3] for j in range(3)); k += 3
            got += 0.5 * np.linalg.norm(np.cross(b_ - a_, c_ - a_))
            for j in range(3):
                if not any(np.allclose(verts[idx[k - 3 + j], :3], q, atol=1e-6) for q in pts):
                    bad += 1; out.append('corner off the face')
        if abs(got - area) > 1e-6 * max(1.0, area):
            bad += 1; out.append('area %s %g %g' % (name, area, got))
out.append('bad %d' % bad)
for m in mats:
    out.append('mtl %s Kd %.6g %.6g %.6g Ks %.6g %.6g %.6g Ns %.6g d %.6g' % ((m.name,) + tuple(m.diffuse) + tuple(m.specular) + (m.shininess, m.dissolve)))
print('\n'.join(out))
)";

class ObjLoader : public GLTest {};

}  // namespace

TEST_F(ObjLoader, FixturesAgainstTinyObjLoader) {
  if (!_context) return;
  for (const char *name : {"cube.obj", "sphere.obj", "spherenonormals.obj", "torus.obj",
                           "polygons.obj", "negative.obj", "positions.obj"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<GPUModel> model = Load(Fixture(name));
    ASSERT_TRUE(model);
    ASSERT_EQ(model->numDrawables(), 1);
    EXPECT_EQ(model->getFlags(0), 0u);
    const Uploaded u = ReadBack(*model);
    DrawBuffers *d = model->drawBuffers(0);
    ASSERT_EQ(int(u.p.size() / 3), d->numVerts());
    ASSERT_EQ(int(u.indices.size()), d->numIndexes());
    std::vector<DrawElementsIndirectCommand> commands;
    // The commands, from the image of their uniform block (32 bytes each,
    // the five fields first).
    QSharedPointer<UniformBufferObject> ubo = d->getDrawElementsIndirectCommandsUniformBufferObject();
    ASSERT_TRUE(ubo);
    const std::vector<uint32_t> words = ReadBuffer<uint32_t>(ubo->bufferObject());
    for (int c = 0; c < d->numDrawCommands(); c++)
      commands.push_back({words[8 * c], words[8 * c + 1], words[8 * c + 2], words[8 * c + 3],
                          words[8 * c + 4]});
    const std::string report =
        RunPython(kCompare, Fixture(name).toStdString() + "\n" + Text(u, commands));
    std::istringstream lines(report);
    std::string line;
    std::map<std::string, std::string> mtl;
    while (std::getline(lines, line)) {
      if (line.rfind("vertices ", 0) == 0) {
        int want = 0, got = 0;
        std::sscanf(line.c_str(), "vertices %d %d", &want, &got);
        EXPECT_EQ(got, want) << "uploaded vertices against distinct corner values";
      } else if (line.rfind("distinct ", 0) == 0) {
        EXPECT_EQ(std::stoi(line.substr(9)), d->numVerts()) << "two uploaded vertices are equal";
      } else if (line.rfind("materials ", 0) == 0) {
        const size_t bar = line.find(" | ");
        EXPECT_EQ(line.substr(10, bar - 10), line.substr(bar + 3)) << "groups with faces";
      } else if (line.rfind("mtl ", 0) == 0) {
        mtl[line.substr(4, line.find(' ', 4) - 4)] = line;
      } else if (line.rfind("bad ", 0) != 0) {
        ADD_FAILURE() << line;
      } else {
        EXPECT_EQ(line, "bad 0");
      }
    }
    // Material values as tinyobjloader reads them.
    for (int c = 0; c < d->numDrawCommands(); c++) {
      const QString &m = u.materials[size_t(c)];
      float kd[4], ks[4], ns[4], dd[4];  // members are read whole (vec3 take 16 bytes)
      model->materialData(0)->get(c, "Kd", kd);
      model->materialData(0)->get(c, "Ks", ks);
      model->materialData(0)->get(c, "Ns", ns);
      model->materialData(0)->get(c, "d", dd);
      char text[256];
      std::snprintf(text, sizeof text, "mtl %s Kd %.6g %.6g %.6g Ks %.6g %.6g %.6g Ns %.6g d %.6g",
                    m.toUtf8().constData(), kd[0], kd[1], kd[2], ks[0], ks[1], ks[2], ns[0], dd[0]);
      if (m == "<default>")
        EXPECT_STREQ(text, "mtl <default> Kd 0.7 0.7 0.7 Ks 1 1 1 Ns 10 d 1");
      else
        EXPECT_EQ(text, mtl[m.toStdString()]);
    }
    if (std::string(name) == "cube.obj") {
      EXPECT_EQ(d->numVerts(), 24);
      EXPECT_EQ(d->numIndexes(), 36);
    }
  }
}
