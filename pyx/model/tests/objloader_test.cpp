// OBJ and MTL import on a real context.  The fixtures (tests/data, written
// by make_fixtures.py) are checked against tinyobjloader (vertex counts,
// triangles per material and material values) and assimp (triangles); the uploaded buffers are read
// back and each face's triangles must cover its area (numpy); generated
// normals point outwards and match a numpy sum; then a table of small files
// for the index rules and what is tolerated, errors and textures.
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include <QDir>
#include <QMatrix4x4>
#include <QFile>
#include <QTemporaryDir>

#include <pyx/gl/bufferobject.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/instancedata.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>
#include <pyx/gl/vertexarrayobject.h>
#include <pyx/model/objloader.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// The source tree is found through an environment variable, which the test run has to set.
QString Fixture(const char *name) {
  return QDir(QString::fromUtf8(std::getenv("ORVAN_SOURCE_DIR")))
      .filePath(QStringLiteral("pyx/model/tests/data/") + name);
}

template <typename T>
std::vector<T> ReadBuffer(const QSharedPointer<BufferObject> &bo) {
  // A missing buffer object is read as buffer 0, so ReadBack itself needs no null checks.
  return ReadBufferValues<T>(bo ? bo->getBO() : 0u);
}

// The uploaded geometry of drawable 0, read back from GL.
struct Uploaded {
  // Parallel arrays: vertex v starts at 3 * v in p and n and at 2 * v in t.
  std::vector<float> p, n, t;
  std::vector<uint32_t> indices;
  std::vector<DrawElementsIndirectCommand> commands;
  std::vector<QString> materials;  // by command
};

// Fetches the buffers of drawable 0 from GL, so the tests judge what was uploaded and not what the
// builder held. Needs a current context and a model with at least one drawable.
Uploaded ReadBack(GPUModel &model) {
  Uploaded u;
  DrawBuffers *d = model.drawBuffers(0);
  u.p = ReadBuffer<float>(d->VAO()->bo("va_Vertex"));
  u.n = ReadBuffer<float>(d->VAO()->bo("va_Normal"));
  u.t = ReadBuffer<float>(d->VAO()->bo("va_TexCoord"));
  // 16-bit indices are widened, so the tests work with one index type.
  if (d->indexType() == GL_UNSIGNED_SHORT) {
    for (uint16_t i : ReadBuffer<uint16_t>(d->indexBO())) u.indices.push_back(i);
  } else {
    u.indices = ReadBuffer<uint32_t>(d->indexBO());
  }
  // One name per draw command. The instance number of a material reference is used as the
  // command's number, and references to other drawables are skipped.
  u.materials.resize(size_t(d->numDrawCommands()));
  for (const QString &name : model.materialNames())
    for (const GPUModel::InstanceRef &r : model.materialInstances(name))
      if (r.drawable == 0) u.materials[size_t(r.instance)] = name;
  return u;
}

// Writes the model as text for the kCompare script, which reads it back in the same order: vertex
// count, one line of 8 numbers per vertex, command count, then name, index count and indices per
// command. The script splits at blanks, so material names must not contain any.
std::string Text(const Uploaded &u, const std::vector<DrawElementsIndirectCommand> &commands) {
  std::ostringstream s;
  // Nine significant digits bring a float back exactly, which the script needs because it compares
  // values by their bytes.
  s.precision(9);
  s << u.p.size() / 3 << '\n';
  for (size_t v = 0; v < u.p.size() / 3; v++)
    s << u.p[3 * v] << ' ' << u.p[3 * v + 1] << ' ' << u.p[3 * v + 2] << ' ' << u.n[3 * v] << ' '
      << u.n[3 * v + 1] << ' ' << u.n[3 * v + 2] << ' ' << u.t[2 * v] << ' ' << u.t[2 * v + 1]
      << '\n';
  s << commands.size() << '\n';
  for (size_t c = 0; c < commands.size(); c++) {
    s << u.materials[c].toStdString() << ' ' << commands[c].count;
    // A command covers count indices from firstIndex on, a range of the index buffer shared by the
    // commands.
    for (uint32_t i = 0; i < commands[c].count; i++)
      s << ' ' << u.indices[commands[c].firstIndex + i];
    s << '\n';
  }
  return s.str();
}

// Wraps the raw pointer so that tests cannot leak the model. The caller's error text is passed in
// first and copied back afterwards, which lets a test check that a successful load leaves it
// alone.
std::unique_ptr<GPUModel> Load(const QString &path, QString *error = nullptr) {
  QString e = error ? *error : QString();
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
import re, subprocess
info = subprocess.run(['assimp', 'info', path], capture_output=True, text=True).stdout
triangles = int(re.search(r'^Faces:\s+(\d+)', info, re.M).group(1))
if triangles != sum(len(i) for _, i in cmds) // 3:
    bad += 1; out.append('assimp %d' % triangles)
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
    // Names the fixture in the message of a failure inside the loop.
    SCOPED_TRACE(name);
    std::unique_ptr<GPUModel> model = Load(Fixture(name));
    ASSERT_TRUE(model);
    ASSERT_EQ(model->numDrawables(), 1);
    EXPECT_EQ(model->getFlags(0), 0u);
    const Uploaded u = ReadBack(*model);
    DrawBuffers *d = model->drawBuffers(0);
    // The buffer lengths read from GL must agree with the counts the drawable reports, or the
    // comparison below would use wrong data.
    ASSERT_EQ(int(u.p.size() / 3), d->numVerts());
    ASSERT_EQ(int(u.indices.size()), d->numIndexes());
    std::vector<DrawElementsIndirectCommand> commands;
    // The commands, from the image of their uniform block (32 bytes each,
    // the five fields first).
    QSharedPointer<UniformBufferObject> ubo = d->getDrawElementsIndirectCommandsUniformBufferObject();
    ASSERT_TRUE(ubo);
    // A command takes 8 words, of which the first five are its fields and three are padding.
    // Command 2 therefore starts at word 16.
    const std::vector<uint32_t> words = ReadBuffer<uint32_t>(ubo->bufferObject());
    for (int c = 0; c < d->numDrawCommands(); c++)
      commands.push_back({words[8 * c], words[8 * c + 1], words[8 * c + 2], words[8 * c + 3],
                          words[8 * c + 4]});
    // The first input line is the fixture's path, which the script opens itself, and the uploaded
    // model follows.
    const std::string report =
        RunPython(kCompare, Fixture(name).toStdString() + "\n" + Text(u, commands));
    std::istringstream lines(report);
    std::string line;
    std::map<std::string, std::string> mtl;
    // The report is sorted by the first word of each line. Lines with a known prefix are checked
    // here, and any other line describes a difference and fails the test.
    while (std::getline(lines, line)) {
      if (line.rfind("vertices ", 0) == 0) {
        int want = 0, got = 0;
        std::sscanf(line.c_str(), "vertices %d %d", &want, &got);
        EXPECT_EQ(got, want) << "uploaded vertices against distinct corner values";
      } else if (line.rfind("distinct ", 0) == 0) {
        // The number of different vertex rows must equal the vertex count, so a merge that left
        // two equal vertices is found.
        EXPECT_EQ(std::stoi(line.substr(9)), d->numVerts()) << "two uploaded vertices are equal";
      } else if (line.rfind("materials ", 0) == 0) {
        // The groups that have faces in the file stand before the bar and the uploaded ones after
        // it, both sorted.
        const size_t bar = line.find(" | ");
        EXPECT_EQ(line.substr(10, bar - 10), line.substr(bar + 3)) << "groups with faces";
      } else if (line.rfind("mtl ", 0) == 0) {
        // Keyed by the material name, which runs from character 4 to the next blank. The whole
        // line is kept for the text comparison below.
        mtl[line.substr(4, line.find(' ', 4) - 4)] = line;
      } else if (line.rfind("bad ", 0) != 0) {
        // Reached by lines such as "count", "area" or "assimp", which the script prints only when
        // something disagrees.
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
      // The format must match the script's last print exactly, because the two are compared as
      // strings.
      std::snprintf(text, sizeof text, "mtl %s Kd %.6g %.6g %.6g Ks %.6g %.6g %.6g Ns %.6g d %.6g",
                    m.toUtf8().constData(), kd[0], kd[1], kd[2], ks[0], ks[1], ks[2], ns[0], dd[0]);
      // The default group has no entry in a library, so its values are those of
      // makeDefaultMaterial.
      if (m == "<default>")
        EXPECT_STREQ(text, "mtl <default> Kd 0.7 0.7 0.7 Ks 1 1 1 Ns 10 d 1");
      else
        EXPECT_EQ(text, mtl[m.toStdString()]);
    }
    if (std::string(name) == "cube.obj") {
      // The cube has 6 faces of 4 corners that share no normal, each split into 2 triangles.
      EXPECT_EQ(d->numVerts(), 24);
      EXPECT_EQ(d->numIndexes(), 36);
    }
  }
}

// Without "vn" lines the normals are generated: outward on the sphere, and
// equal to numpy's sum of unit-edge cross products (i0 to i1) x (i0 to i2).
TEST_F(ObjLoader, GeneratedNormalsPointOutwards) {
  if (!_context) return;
  std::unique_ptr<GPUModel> model = Load(Fixture("spherenonormals.obj"));
  ASSERT_TRUE(model && model->numDrawables() == 1);
  const Uploaded u = ReadBack(*model);
  const size_t V = u.p.size() / 3;
  // Normals must be there for each vertex although the file has none.
  ASSERT_EQ(u.n.size(), V * 3);
  int inward = 0;
  for (size_t v = 0; v < V; v++) {
    // On a unit sphere around the origin a point is its own outward normal, so the dot product is
    // close to 1. An inward normal gives about -1, and a tilted one falls below the limit of 0.99.
    const float d = u.p[3 * v] * u.n[3 * v] + u.p[3 * v + 1] * u.n[3 * v + 1] +
                    u.p[3 * v + 2] * u.n[3 * v + 2];
    if (d <= 0.99f) inward++;
  }
  EXPECT_EQ(inward, 0);
  std::ostringstream in;
  in.precision(9);
  in << V << ' ' << u.indices.size();
  for (float f : u.p) in << ' ' << f;
  for (uint32_t i : u.indices) in << ' ' << i;
  for (float f : u.n) in << ' ' << f;
  // The script recomputes the normals from the uploaded triangles. np.add.at is needed because a
  // vertex occurs in many triangles, and a plain indexed addition would count repeated indices
  // once.
  const std::string report = RunPython(R"(
import sys, numpy as np
f = sys.stdin.read().split()
V, I = int(f[0]), int(f[1])
p = np.array(f[2:2 + 3 * V], dtype=np.float64).reshape(V, 3)
idx = np.array(f[2 + 3 * V:2 + 3 * V + I], dtype=np.int64).reshape(-1, 3)
got = np.array(f[2 + 3 * V + I:], dtype=np.float64).reshape(V, 3)
unit = lambda w: w / np.linalg.norm(w, axis=1, keepdims=True)
c = np.cross(unit(p[idx[:, 1]] - p[idx[:, 0]]), unit(p[idx[:, 2]] - p[idx[:, 0]]))
n = np.zeros((V, 3))
for k in range(3):
    np.add.at(n, idx[:, k], c)
n = unit(n)
print('max %.3g' % np.abs(n - got).max())
)",
                                       in.str());
  // Starts at 1, so a report that cannot be parsed fails the check.
  float error = 1;
  std::sscanf(report.c_str(), "max %f", &error);
  EXPECT_LT(error, 1e-5f) << report;
}

// The corner triples of the model's triangles, as "p | n | t" texts.
std::vector<std::string> Corners(GPUModel &model) {
  // Expands the index buffer, so a test sees the corners in drawing order and need not know how
  // vertices were numbered or shared.
  const Uploaded u = ReadBack(model);
  std::vector<std::string> out;
  for (uint32_t i : u.indices) {
    char text[200];
    // %g prints short values such as 0.25 as they are written in the expected texts.
    std::snprintf(text, sizeof text, "%g %g %g | %g %g %g | %g %g", u.p[3 * i], u.p[3 * i + 1],
                  u.p[3 * i + 2], u.n[3 * i], u.n[3 * i + 1], u.n[3 * i + 2], u.t[2 * i],
                  u.t[2 * i + 1]);
    out.push_back(text);
  }
  return out;
}

// Adds a temporary folder to the GL fixture. It lasts as long as the test and is removed with it.
class ObjFiles : public ObjLoader {
 protected:
  // Writes text to a file below the temporary folder, makes missing folders on the way and
  // replaces a file of the same name. Returns the full path for Load.
  QString Write(const char *name, const char *text) {
    const QString path = _dir.filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    return path;
  }
  QTemporaryDir _dir;
};

TEST_F(ObjFiles, IndexRulesAndTolerance) {
  if (!_context) return;
  using S = std::vector<std::string>;
  // Each text is a complete OBJ file, with the corners expected from it. In the first case the
  // corner "-1//-2" counts back from 4 positions and 3 normals: index 3 is (2, 2, 0) and index 1
  // is (0, 1, 0).
  const struct {
    const char *text;
    S corners;
  } cases[] = {
      // Relative and absolute numbers; a missing texture coordinate takes
      // the default.
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nv 2 2 0\nvt 0.25 0.5\nvt 0.75 1\n"
       "vn 1 0 0\nvn 0 1 0\nvn 0 0 1\nf 1/2/3 -1//-2 2/1/1\n",
       {"0 0 0 | 0 0 1 | 0.75 1", "2 2 0 | 0 1 0 | 0 0", "1 0 0 | 1 0 0 | 0.25 0.5"}},
      // "#" ends a face; capitals are no keywords; "x" reads 0.
      {"v 0 0 0\nv 1 x 0\nv 0 1 0\nv 9 9 9\nV 5 5 5\nF 1 2 3 4\n# f 1 2 4\n"
       "vn 0 0 1\nf 1//1 2//1 3//1 #4//1\n",
       {"0 0 0 | 0 0 1 | 0 0", "1 0 0 | 0 0 1 | 0 0", "0 1 0 | 0 0 1 | 0 0"}},
      // A face whose number is no integer is skipped.
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3/a/1\nf 3//1 2//1 1//1\n",
       {"0 1 0 | 0 0 1 | 0 0", "1 0 0 | 0 0 1 | 0 0", "0 0 0 | 0 0 1 | 0 0"}},
      // Absent (0), out-of-range and early numbers take the defaults; short
      // "v" lines read 0 for what is missing.
      {"f 1 2 3\nv 0 0 0\nv 1\nv 0 1 0\nvn 0 0 1\nvt 0.5 0.5\nf 1/0/1 2/7/1 99/1/1\n",
       {"0 0 0 | 0 0 0 | 0 0", "0 0 0 | 0 0 0 | 0 0", "0 0 0 | 0 0 0 | 0 0",
        "0 0 0 | 0 0 1 | 0 0", "1 0 0 | 0 0 1 | 0 0", "0 0 0 | 0 0 1 | 0.5 0.5"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The cases overwrite the same file, which works because the loader keeps nothing from an OBJ
    // file between loads.
    std::unique_ptr<GPUModel> model = Load(Write("case.obj", c.text));
    ASSERT_TRUE(model);
    ASSERT_EQ(model->numDrawables(), 1);
    // The order counts too: a face's triangle must start at its first corner and keep its
    // direction.
    EXPECT_EQ(Corners(*model), c.corners);
  }
}

TEST_F(ObjFiles, MaterialsAndErrors) {
  if (!_context) return;
  // The first Kd precedes any newmtl and is dropped. "Kd 1 1" is too short and leaves the earlier
  // colour. The second "first" must not replace the one before it.
  Write("lib/mats.mtl",
        "Kd 1 1 1\n"
        "newmtl first # the first of two\nKd 0.5 0.25 0.125\nKd 1 1\nNs 7\n"
        "map_Kd tex/grey.png\n"
        "newmtl first\nKd 0 0 1\n"
        "   # an indented comment\n"
        "newmtl second\nd 0.5 # half\n");
  // The image lies next to the library and not next to the OBJ file, so a path resolved against
  // the wrong folder would miss it.
  const QString png = _dir.filePath("lib/tex/grey.png");
  QDir().mkpath(QFileInfo(png).absolutePath());
  QImage grey(3, 2, QImage::Format_Grayscale8);
  grey.fill(128);
  ASSERT_TRUE(grey.save(png));
  // Four faces: one before any usemtl, one each for "first" and "second", and one for a name the
  // library does not have.
  const QString obj = Write("model.obj",
                            "mtllib lib/mats.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"
                            "usemtl first\nf 1 2 3\nusemtl second\nf 1 2 3\nusemtl none\nf 1 2 3\n");
  std::unique_ptr<GPUModel> model = Load(obj);
  ASSERT_TRUE(model);
  const Uploaded u = ReadBack(*model);
  ASSERT_EQ(u.materials.size(), 3u) << "a face of no group is not drawn";
  const InstanceDataCollection *m = model->materialData(0);
  for (size_t c = 0; c < 3; c++) {
    float kd[4], ns[4], d[4];
    m->get(int(c), "Kd", kd);
    m->get(int(c), "Ns", ns);
    m->get(int(c), "d", d);
    SCOPED_TRACE(u.materials[c].toStdString());
    if (u.materials[c] == "first") {
      // Kd and Ns come from the first definition, and d is the 1 that newmtl sets.
      EXPECT_EQ((std::vector<float>{kd[0], kd[1], kd[2], ns[0], d[0]}),
                (std::vector<float>{0.5f, 0.25f, 0.125f, 7, 1}));
      // The relative map resolves against the library's folder.
      uint64_t token = 0, expected = 0;
      m->get(int(c), "map_Kd", &token);
      TextureFileInfo info;
      info.lowValue = 0.0f;
      info.highValue = 1.0f;
      info.sRGB = false;
      // The expected token is requested for the absolute path with the value range and colour
      // setting written out, so equality covers the resolved path and these settings.
      expected = TextureManager::Instance().tokenForImage(png, info).token;
      EXPECT_EQ(token, expected);
    } else if (u.materials[c] == "second") {
      // Kd is 0 here: a new material takes over neither the colour of the one before it nor the
      // 0.7 of the default material.
      EXPECT_EQ((std::vector<float>{kd[0], kd[1], kd[2], d[0]}),
                (std::vector<float>{0, 0, 0, 0.5f}));
    } else {
      EXPECT_EQ(u.materials[c], "<default>");
    }
  }

  QString error;
  EXPECT_FALSE(Load(_dir.filePath("missing.obj"), &error));
  EXPECT_EQ(error, "Failed to load OBJ file '" + _dir.filePath("missing.obj") + "'");
  // A folder exists but is no file, so it must fail as well.
  EXPECT_FALSE(Load(_dir.path(), &error)) << "a folder";
  error.clear();
  // A missing library fails the whole load, and the message names the path resolved against the
  // OBJ file's folder.
  EXPECT_FALSE(Load(Write("nomtl.obj", "v 0 0 0\nmtllib gone.mtl\n"), &error));
  EXPECT_EQ(error, "Failed to load MTL file '" + _dir.filePath("gone.mtl") + "'");
  error = "kept";
  // Success must not touch the text.
  EXPECT_TRUE(Load(obj, &error));
  EXPECT_EQ(error, "kept");
}

TEST_F(ObjFiles, LoadTextureCachesAndConvertsEveryLayout) {
  if (!_context) return;
  const QString png = _dir.filePath("grey.png");
  QImage grey(3, 2, QImage::Format_Grayscale8);
  grey.fill(200);
  // One darker pixel in the second image row, which tells the rows apart after the mirror.
  grey.setPixelColor(0, 1, QColor(30, 30, 30));
  ASSERT_TRUE(grey.save(png));
  Texture *t = LoadTexture(png);
  ASSERT_TRUE(t);
  // The same pointer for the same path shows that the cache answered.
  EXPECT_EQ(LoadTexture(png), t);
  // A folder and a missing file both give null.
  EXPECT_EQ(LoadTexture(_dir.path()), nullptr);
  EXPECT_EQ(LoadTexture(_dir.filePath("none.png")), nullptr);
  // Read level 0 back: mirrored, so the image's top row (y = 0) is GL's
  // last row.
  std::vector<uint8_t> rgba(3 * 2 * 4);
  t->bind();
  // Rows of 3 pixels are read back tightly packed, 12 bytes each, so the offsets below hold.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  t->unbind();
  // Offset 0 is the first pixel of GL's bottom row, where the dark pixel from image row 1 must be.
  EXPECT_EQ(int(rgba[0]), 30) << "image row 1 is GL row 0 after the mirror";
  // Offset 12 is the first pixel of the second GL row, which is image row 0. The grey value must
  // appear in red and in green alike.
  EXPECT_EQ(int(rgba[4 * 3]), 200);
  EXPECT_EQ(int(rgba[4 * 3 + 1]), 200);
  // A grey image has no alpha, so the conversion must make it opaque.
  EXPECT_EQ(int(rgba[4 * 3 + 3]), 255);
}

// The cube fixture drawn through GPUModel::draw at 160 x 120: its
// silhouette against the fixture's faces projected with numpy and filled
// with PIL.
TEST_F(ObjLoader, CubeSilhouetteMatchesAnIndependentRasterisation) {
  if (!_context) return;
  std::unique_ptr<GPUModel> model = Load(Fixture("cube.obj"));
  ASSERT_TRUE(model && model->numDrawables() == 1);
  QMatrix4x4 viewProjection;
  viewProjection.perspective(40.0f, 160.0f / 120.0f, 0.1f, 100.0f);
  // Multiplied on the right of the projection, so points are first moved into view space and then
  // projected.
  viewProjection.lookAt(QVector3D(3.0f, 2.5f, 4.0f), QVector3D(0.1f, -0.2f, 0.0f),
                        QVector3D(0, 1, 0));
  QString matrix;
  // Printed in the storage order of QMatrix4x4, which is by columns. That is also the order of the
  // GLSL mat4 constructor, so the shader needs no transpose; the script makes its own.
  for (int i = 0; i < 16; i++)
    matrix += (i ? ", " : "") + QString::number(double(viewProjection.constData()[i]), 'g', 9);
  // The matrix is written into the source as a constant, so the shader and the script work from
  // the same digits. The model matrix comes from the uploaded object data, which is the identity
  // for a loaded file.
  const QString vert = QStringLiteral(R"(#version 150
#include "PyxUtilities.glslh"
#instancedata "InstanceInfo"
in vec3 va_Vertex;
const mat4 kViewProjection = mat4(%1);
void main() { gl_Position = kViewProjection * getModelMatrix() * vec4(va_Vertex, 1.0); }
)")
                           .arg(matrix);
  ShaderProgram program;
  // Output locations take effect at link time, so they are set before link().
  program.setFragDataLocations({"out_Cover"});
  program.addShader(GL_VERTEX_SHADER, vert);
  // Adds the source generated from the InstanceInfo plan, which the loader registered when the
  // cube was loaded.
  program.addShader(GL_VERTEX_SHADER,
                    InstanceDataRegistry::Instance().getPlan("InstanceInfo")->glslc());
  program.addShaderFromFile(GL_VERTEX_SHADER, "PyxUtilities.vert");
  program.addShaderFromFile(GL_VERTEX_SHADER, "PyxUtilities.glslc");
  program.addShader(GL_FRAGMENT_SHADER,
                    "#version 150\nout vec4 out_Cover;\nvoid main() { out_Cover = vec4(1.0); }\n");
  ASSERT_TRUE(program.link()) << program.log().toStdString();
  std::vector<float> pixels;
  {
    // The block bounds the life of the target. The pixels are read back before it ends.
    OffscreenTarget target(160, 120, GL_R32F);
    ASSERT_TRUE(target.complete());
    glClearColor(0, 0, 0, 0);
    // Cleared to 0, while the shader writes 1 wherever the cube covers a pixel.
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(program.bind());
    EXPECT_TRUE(model->draw(&program, nullptr, 0, 0));
    program.unbind();
    pixels = target.readFloats();
  }
  std::ostringstream in;
  in << Fixture("cube.obj").toStdString() << '\n' << matrix.toStdString() << '\n';
  // Steps by four because each pixel is read back as four floats. One character per pixel,
  // starting at the bottom row; the script flips its own image to match.
  for (size_t i = 0; i < pixels.size(); i += 4) in << (pixels[i] > 0.5f ? '1' : '0');
  const std::string report = RunPython(R"(
import sys, numpy as np
from PIL import Image, ImageDraw
path, matrix, mask = sys.stdin.read().split('\n')[:3]
M = np.array([float(x) for x in matrix.split(',')]).reshape(4, 4).T  # column-major
V, F = [], []
for line in open(path):
    t = line.split()
    if t and t[0] == 'v': V.append([float(x) for x in t[1:4]] + [1.0])
    if t and t[0] == 'f': F.append([int(c.split('/')[0]) - 1 for c in t[1:]])
clip = np.array(V) @ M.T
ndc = clip[:, :3] / clip[:, 3:]
# Filled at 8 times the size and sampled at the GL pixel centres (i + 0.5,
# hi-res pixel 8 i + 4), so PIL's filled border costs an eighth of a pixel.
S = 8
x = (ndc[:, 0] * 0.5 + 0.5) * 160 * S
y = (120 - (ndc[:, 1] * 0.5 + 0.5) * 120) * S
img = Image.new('L', (160 * S, 120 * S))
d = ImageDraw.Draw(img)
for f in F:
    d.polygon([(x[i], y[i]) for i in f], fill=1)
want = np.array(img, dtype=bool)[S // 2::S, S // 2::S][::-1]  # rows from the bottom, as GL reads
got = np.array([c == '1' for c in mask]).reshape(120, 160)
print('iou %.5f %d' % ((want & got).sum() / (want | got).sum(), want.sum()))
)",
                                       in.str());
  // Both start at 0, so an unreadable report fails the two checks below.
  float iou = 0;
  int area = 0;
  std::sscanf(report.c_str(), "iou %f %d", &iou, &area);
  // Guards against an empty comparison: the reference must cover more than 2000 of the 19200
  // pixels.
  EXPECT_GT(area, 2000) << report;
  // The shared area divided by the joint area. The rest up to 1 leaves room for pixels on the
  // outline, where the two rasterisers may decide differently.
  EXPECT_GE(iou, 0.99f) << report;
}
