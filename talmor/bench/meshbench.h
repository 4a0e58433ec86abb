// Shared by the mesh benchmarks: the start-up of the units they use.
#ifndef TALMOR_BENCH_MESHBENCH_H
#define TALMOR_BENCH_MESHBENCH_H

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/port.h>
#include <brevik/strmunit.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <talmor/mesh.h>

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
  MeshStartup();
  StreamStartup();
  started = true;
}

#endif
