// Test support: mesh bins for the octree tests, one per material (the
// polygons' 'MATR' tag), installed with MeshSetBinFunctions.
#ifndef TALMOR_TESTS_TESTBINS_H
#define TALMOR_TESTS_TESTBINS_H

#include <map>
#include <string>

#include <talmor/mbin.h>
#include <talmor/mesh.h>
#include <talmor/pvmath.h>

inline MeshBinCache *TestBinSet(Mesh *mesh) { return (MeshBinCache *)mesh; }
// The bins are zeroed blocks standing in for bin records (the bin unit may write their stamps).
inline MeshBin *TestBinOf(MeshBinCache *, Polygon *p) {
  alignas(64) static char blocks[16][4096];
  static std::map<std::string, int> index;
  const char *m = PTagGet(p, PTAG_MATR);
  auto it = index.emplace(m ? m : "", (int)index.size()).first;
  return (MeshBin *)blocks[it->second % 16];
}
inline const MeshBinFunctions kTestBins = {TestBinSet, TestBinOf, nullptr};

#endif
