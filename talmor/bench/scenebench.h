// Benchmark support: the scene core started once for the whole program
// (undo stays suspended, so every step is made and released at once), and
// a package of the given float channels made an item type.
#ifndef TALMOR_BENCH_SCENEBENCH_H
#define TALMOR_BENCH_SCENEBENCH_H

#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/vmath.h>
#include <talmor/item.h>

inline void StartSceneBench() {
  static bool started = false;
  if (started)
    return;
  started = true;
  CkptInitialize();
  MTStartup();
  VMathStartup();
  UndoSysStartup();
  CinemaStartup();
  PortProcessQueued();
}

#endif
