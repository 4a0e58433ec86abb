// Frames for the engine benchmarks' set-up: a checkpoint frame around a
// call (the code it raised, or 0) and an undo block around one (a scene
// edit).  The call holds no object with a destructor across a raise.
#ifndef ORVAN_BENCH_BENCHFRAME_H
#define ORVAN_BENCH_BENCHFRAME_H

#include <brevik/ckpt.h>
#include <brevik/undo.h>

template <class F> KxResult InFrame(F &&f) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  f();
  CkptEnd();
  return 0;
}

template <class F> KxResult Edit(F &&f) {
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  const KxResult rc = InFrame(f);
  UndoBlock_End();
  return rc;
}

#endif
