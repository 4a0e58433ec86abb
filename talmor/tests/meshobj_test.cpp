// Meshes built from Wavefront OBJ files by a small importer of the test's
// own, read back and compared with what tinyobjloader (Debian's
// python3-tinyobjloader) reads from the same files: point and polygon
// counts, float32 positions, every polygon's point order and every corner's
// UV (read back with VMapPGet).
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <unordered_map>

#include "faultinject.h"
#include "meshobj.h"
#include "meshtest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// ---- The oracle ----------------------------------------------------------------------

const char kReader[] = R"(import sys
import numpy as np
import tinyobjloader
reader = tinyobjloader.ObjReader()
config = tinyobjloader.ObjReaderConfig()
config.triangulate = False
if not reader.ParseFromFile(sys.argv[1], config):
    sys.exit('tinyobjloader: ' + reader.Error())
attrib = reader.GetAttrib()
pos = np.array(attrib.vertices, dtype=np.float32)
tex = np.array(attrib.texcoords, dtype=np.float32).reshape(-1, 2)
counts, vidx, corner = [], [], []
for shape in reader.GetShapes():
    counts.extend(shape.mesh.num_face_vertices)
    ind = shape.mesh.numpy_indices().reshape(-1, 3)
    vidx.extend(ind[:, 0])
    t = ind[:, 2]
    uv = np.full((len(t), 2), np.nan, dtype=np.float32)
    uv[t >= 0] = tex[t[t >= 0]]
    corner.append(uv)
corner = np.concatenate(corner) if corner else np.zeros((0, 2), np.float32)
with open(sys.argv[2], 'wb') as f:
    np.array([len(pos) // 3, len(counts), len(vidx)], dtype=np.int64).tofile(f)
    pos.tofile(f)
    np.array(counts, dtype=np.int32).tofile(f)
    np.array(vidx, dtype=np.int32).tofile(f)
    corner.tofile(f)
)";

// Flat arrays in file order. pos holds three floats per point, counts one entry per polygon, vidx
// one entry per corner and uv two floats per corner, with corners running polygon after polygon. A
// NaN pair in uv marks a corner that has no UV.
struct Oracle {
  int64_t points = 0, polygons = 0, corners = 0;
  std::vector<float> pos, uv;
  std::vector<int32_t> counts, vidx;
};

// Writes the script into the scratch directory, runs it on the OBJ file and decodes the binary
// file it leaves. The three counts at the front give the lengths of the arrays behind them, so the
// take calls must keep the order and element types of the script's tofile calls.
Oracle ReadWithTinyObj(const ScratchDir &dir, const std::string &objPath) {
  WriteWholeFile(dir.Path("reader.py"), kReader);
  std::string bin = objPath + ".bin";
  RunCommand("/usr/bin/python3 " + dir.Path("reader.py") + " " + objPath + " " + bin);
  std::string b = ReadWholeFile(bin);
  Oracle o;
  const char *p = b.data();
  // The header is three int64 counts, 24 bytes. A shorter file means the script did not finish;
  // the empty result then also fails the point count check of the caller for a mesh that has
  // points.
  if (b.size() < 24) {
    ADD_FAILURE() << "no output from tinyobjloader";
    return o;
  }
  memcpy(&o.points, p, 8), memcpy(&o.polygons, p + 8, 8), memcpy(&o.corners, p + 16, 8);
  p += 24;
  auto take = [&](auto &v, size_t n) {
    v.resize(n);
    memcpy(v.data(), p, n * sizeof(v[0]));
    p += n * sizeof(v[0]);
  };
  take(o.pos, (size_t)o.points * 3);
  take(o.counts, (size_t)o.polygons);
  take(o.vidx, (size_t)o.corners);
  take(o.uv, (size_t)o.corners * 2);
  // Leftover bytes would mean that the script and this reader disagree on the layout.
  EXPECT_EQ((size_t)(p - b.data()), b.size());
  return o;
}

// Gives the same text to the importer and, through a file, to tinyobjloader. Element mismatches
// are counted and checked once at the end, so a systematic error in a large mesh gives a few
// failures and not one for each corner.
void CompareWithOracle(const char *name, const std::string &text) {
  SCOPED_TRACE(name);
  ScratchDir dir("meshobj");
  std::string path = dir.Path(name);
  WriteWholeFile(path, text);
  Oracle o = ReadWithTinyObj(dir, path);
  Imported m = Import(text);
  // The loops below run to the oracle's counts, so these must match before elements are fetched by
  // index.
  ASSERT_EQ(MeshListCount(m.mesh, MESH_KIND_POINT), (uint32_t)o.points);
  ASSERT_EQ(MeshListCount(m.mesh, MESH_KIND_POLYGON), (uint32_t)o.polygons);
  // Turns a point's address into its place in the mesh's list, the form in which OBJ faces name
  // their points.
  std::unordered_map<Vertex *, int32_t> index;
  int64_t posMismatch = 0, orderMismatch = 0, uvMismatch = 0;
  for (int32_t i = 0; i < o.points; i++) {
    Vertex *v = MeshVrtByIndex(m.mesh, i);
    index[v] = i;
    const float *f = MeshVertexPosV(m.mesh, v);
    // The comparison is bitwise, with no tolerance: both sides must round the decimal text to the
    // same float32.
    if (!f || memcmp(f, &o.pos[3 * i], 3 * sizeof(float)) != 0)
      posMismatch++;
  }
  // Counts corners across all polygons and is not reset: after a triangle, a quad's corners are at
  // c = 3 to 6.
  size_t c = 0;
  for (int32_t i = 0; i < o.polygons; i++) {
    Polygon *p = MeshPolByIndex(m.mesh, i);
    ASSERT_EQ(p->vertexCount, (uint16_t)o.counts[i]) << "polygon " << i;
    for (int32_t k = 0; k < o.counts[i]; k++, c++) {
      Vertex *v = p->vertices[k];
      if (index[v] != o.vidx[c])
        orderMismatch++;
      const float *uv = VMapPGet(m.uv, v, p);
      bool none = isnan(o.uv[2 * c]);
      // A corner without a UV in the file must give null, not a zero pair. NaN never compares
      // equal, so that case is told apart with isnan first.
      if (none ? uv != nullptr : (!uv || uv[0] != o.uv[2 * c] || uv[1] != o.uv[2 * c + 1]))
        uvMismatch++;
    }
  }
  EXPECT_EQ(c, (size_t)o.corners);
  EXPECT_EQ(posMismatch, 0);
  EXPECT_EQ(orderMismatch, 0);
  EXPECT_EQ(uvMismatch, 0);
  MeshDestroy(m.mesh);
}

TEST(MeshObj, Cube) { CompareWithOracle("cube.obj", Cube()); }
TEST(MeshObj, UVSeamedSphere) { CompareWithOracle("sphere.obj", Sphere(12, 24)); }
TEST(MeshObj, NGonFan) { CompareWithOracle("fan.obj", Fan(64)); }
TEST(MeshObj, MixedTrianglesAndQuads) { CompareWithOracle("mixed.obj", Mixed(40)); }
TEST(MeshObj, TwoHundredThousandFaceGrid) { CompareWithOracle("grid.obj", Grid(400, 500)); }

}  // namespace
