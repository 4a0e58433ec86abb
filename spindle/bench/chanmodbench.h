// Benchmark support: the scene core and the channel-modifier library
// started once for the whole program, undo suspended (every step is made
// and released at once).
#ifndef SPINDLE_BENCH_CHANMODBENCH_H
#define SPINDLE_BENCH_CHANMODBENCH_H

#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/vmath.h>
#include <spindle/chanmod.h>

inline void StartChanModBench() {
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
  ChanModSysStartup();
  UndoSuspendBegin();
}

#endif
