// Shared by the mesh benchmarks: the start-up of the units they use and a
// grid of quads.
#ifndef TALMOR_BENCH_MESHBENCH_H
#define TALMOR_BENCH_MESHBENCH_H

#include <math.h>
#include <stdint.h>

#include <vector>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/port.h>
#include <brevik/strmunit.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <talmor/mesh.h>
#include <talmor/pvmath.h>

// Starts, once, the checkpoints, component objects, ports, value types,
// undo (suspended: nothing is recorded), the mesh library and the block
// streams.
inline void Start() {
  static bool started = false;
  if (started)
    return;
  CkptInitialize();
  XCOMStartup();
  PortsStartup();
  ExoTypeStartup();
  UndoSysStartup();
  PVMathStartup();
  StreamStartup();
  started = true;
}

// A new mesh of side x side points at (i, j, 0) and (side - 1)^2 quads;
// every point with (i + j) % markEvery == 0 gets mark 0x0001 (0: none).
inline Mesh *QuadGridMesh(int side, int markEvery) {
  Start();
  UndoSuspendInThreadBegin();
  Mesh *mesh = MeshCreate();
  std::vector<Vertex *> v;
  v.reserve((size_t)side * side);
  for (int j = 0; j < side; j++)
    for (int i = 0; i < side; i++) {
      double p[3] = {double(i), double(j), 0};
      v.push_back(MeshNewVertex(mesh, p));
      if (markEvery && (i + j) % markEvery == 0)
        MeshMarkVertex(v.back(), 0x0001);
    }
  PolyType *face = PolyTypeLookup("face");
  for (int j = 0; j + 1 < side; j++)
    for (int i = 0; i + 1 < side; i++) {
      Vertex *q[4] = {v[j * side + i], v[j * side + i + 1], v[(j + 1) * side + i + 1],
                      v[(j + 1) * side + i]};
      MeshNewPolygon(mesh, face, 4, q, 0);
    }
  UndoSuspendInThreadEnd();
  return mesh;
}

// A star-shaped outline of n points (x, y pairs, counter-clockwise; radii vary between 0.5 and
// 1, so about half its corners are reflex).
inline std::vector<double> StarOutline(int n) {
  std::vector<double> xy;
  uint32_t s = 12345;
  for (int i = 0; i < n; i++) {
    s = s * 1103515245u + 12345u;
    double r = 0.5 + 0.5 * (s >> 8) / 16777216.0, a = 2 * M_PI * i / n;
    xy.push_back(r * cos(a));
    xy.push_back(r * sin(a));
  }
  return xy;
}

#endif
