// Mesh blocks and mesh copies beside what a user would use instead.
//   Write:  MeshWrite of 1M quads (XML, to memory), against fwrite of the
//           same XML bytes to a temporary file; bytes per second.
//   Read:   MeshRead of that XML into an empty mesh, against tinyobjloader
//           (Debian's libtinyobjloader-dev) reading the equivalent OBJ;
//           bytes per second of each text.
//   Small:  MeshWrite of one small mesh while 1 or 10,000 meshes with tags
//           of their own exist: the per-mesh cost should not grow with the
//           number of tags in the process.
//   Copy:   MeshCopy of 1M quads into an empty mesh, against a memcpy of
//           the same positions and corner indices.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include <tiny_obj_loader.h>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/port.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <talmor/mesh.h>

#include "meshbench.h"

namespace {

const BlkDef kMeshBlock = {1, "mesh"};
const int kSide = 1000; /* 1M quads */

/* A grid of side by side quads (positions, default tags). */
Mesh *Grid(int side) {
  Mesh *m = MeshCreate();
  PolyType *face = PolyTypeLookup("face");
  MeshBatchBegin(m);
  std::vector<Vertex *> v((size_t)(side + 1) * (side + 1));
  for (int j = 0; j <= side; j++)
    for (int i = 0; i <= side; i++) {
      double p[3] = {i * 0.01, j * 0.01, 0.001 * ((i * 7 + j * 3) % 11)};
      v[(size_t)j * (side + 1) + i] = MeshNewVertex(m, p);
    }
  for (int j = 0; j < side; j++)
    for (int i = 0; i < side; i++) {
      size_t a = (size_t)j * (side + 1) + i, c = a + side + 1;
      Vertex *q[4] = {v[a], v[a + 1], v[c + 1], v[c]};
      MeshNewPolygon(m, face, 4, q, 0);
    }
  MeshChangeEvent(m, 0x3);
  MeshBatchEnd(m);
  return m;
}

std::string GridObj(int side) {
  std::string s;
  char b[128];
  for (int j = 0; j <= side; j++)
    for (int i = 0; i <= side; i++) {
      snprintf(b, sizeof b, "v %.9g %.9g %.9g\n", (double)(float)(i * 0.01), (double)(float)(j * 0.01),
               (double)(float)(0.001 * ((i * 7 + j * 3) % 11)));
      s += b;
    }
  for (int j = 0; j < side; j++)
    for (int i = 0; i < side; i++) {
      int a = j * (side + 1) + i + 1, c = a + side + 1;
      snprintf(b, sizeof b, "f %d %d %d %d\n", a, a + 1, c + 1, c);
      s += b;
    }
  return s;
}

/* The mesh's blocks in a "mesh" element, as XML. */
std::string Xml(Mesh *m) {
  StrmWrite *s = MemStrmWriteCreate(0);
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_XML);
  if (!CKPT_BEGIN()) {
    BlkWriteBlock(w, &kMeshBlock, 0);
    MeshWrite(m, w);
    BlkWriteEnd(w);
    CkptEnd();
  }
  std::string xml(static_cast<const char *>(s->data), (size_t)s->size);
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
  return xml;
}

void ReadXml(Mesh *m, const std::string &xml) {
  StrmRead *s = MemStrmReadCreate(xml.data(), xml.size(), 0);
  BlkRead r = BlkReadCreate(s, BLK_FORM_XML);
  if (!CKPT_BEGIN()) {
    if (BlkFindBlock(r, &kMeshBlock, 0) == 1) {
      MeshRead(m, r);
      BlkReadEnd(r);
    }
    CkptEnd();
  }
  BlkReadDestroy(r);
  StrmReadDestroy(s);
}

Mesh *BigGrid() {
  static Mesh *grid = Grid(kSide);
  return grid;
}

const std::string &BigXml() {
  static std::string xml = Xml(BigGrid());
  return xml;
}

void BM_MeshWrite(benchmark::State &state) {
  Start();
  Mesh *m = BigGrid();
  size_t bytes = 0;
  for (auto _ : state)
    bytes = Xml(m).size();
  state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

void BM_FwriteSameXml(benchmark::State &state) {
  Start();
  const std::string &xml = BigXml();
  for (auto _ : state) {
    FILE *f = tmpfile();
    fwrite(xml.data(), 1, xml.size(), f);
    fflush(f);
    fclose(f);
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * xml.size()));
}

void BM_MeshRead(benchmark::State &state) {
  Start();
  const std::string &xml = BigXml();
  for (auto _ : state) {
    Mesh *m = MeshCreate();
    ReadXml(m, xml);
    benchmark::DoNotOptimize(MeshNumPols(m));
    state.PauseTiming();
    MeshDestroy(m);
    state.ResumeTiming();
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * xml.size()));
}

void BM_TinyObjRead(benchmark::State &state) {
  static const std::string obj = GridObj(kSide);
  for (auto _ : state) {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    std::istringstream in(obj);
    tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &in, nullptr, false);
    benchmark::DoNotOptimize(shapes.data());
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * obj.size()));
}

/* One small mesh written while `state.range(0)` meshes with tags of their own exist. */
void BM_MeshWriteSmall(benchmark::State &state) {
  Start();
  const int count = (int)state.range(0);
  std::vector<Mesh *> meshes;
  for (int k = 0; k < count; k++) {
    Mesh *m = Grid(1);
    PTagSet(MeshPolByIndex(m, 0), MESH_CODE('M', 'A', 'T', 'R'), ("material " + std::to_string(k)).c_str());
    meshes.push_back(m);
  }
  size_t k = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(Xml(meshes[k++ % meshes.size()]).size());
  for (Mesh *m : meshes)
    MeshDestroy(m);
  state.SetItemsProcessed(state.iterations());
}

void BM_MeshCopy(benchmark::State &state) {
  Start();
  Mesh *src = BigGrid();
  for (auto _ : state) {
    Mesh *dst = MeshCreate();
    MeshCopy(dst, src, 0);
    benchmark::DoNotOptimize(MeshNumPols(dst));
    state.PauseTiming();
    MeshDestroy(dst);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_MemcpyArrays(benchmark::State &state) {
  const size_t points = (size_t)(kSide + 1) * (kSide + 1), corners = (size_t)kSide * kSide * 4;
  std::vector<float> pos(points * 3, 1.0f), posCopy(points * 3);
  std::vector<int32_t> idx(corners, 7), idxCopy(corners);
  for (auto _ : state) {
    memcpy(posCopy.data(), pos.data(), pos.size() * sizeof(float));
    memcpy(idxCopy.data(), idx.data(), idx.size() * sizeof(int32_t));
    benchmark::DoNotOptimize(posCopy.data());
    benchmark::DoNotOptimize(idxCopy.data());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

}  // namespace

BENCHMARK(BM_MeshWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FwriteSameXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TinyObjRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshWriteSmall)->Arg(1)->Arg(10000);
BENCHMARK(BM_MeshCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyArrays)->Unit(benchmark::kMillisecond);
