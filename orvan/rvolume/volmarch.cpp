/*
** The volume ray march.  Not yet complete: the unit so far is its counted
** start and stop, which the render volume start-up runs; they hold nothing
** yet.
*/
#include "rvolume/rvolumeint.h"

namespace {

int32_t gMarchStarts;

}  // namespace

/* VolumeMarchStartup: raises the march unit's start count. */
void VolumeMarchStartup(void) { gMarchStarts++; }

/* VolumeMarchShutdown: lowers the start count (never below 0). */
void VolumeMarchShutdown(void) {
  if (gMarchStarts > 0)
    gMarchStarts--;
}

/* VolumeMarchStarts: the start count. */
int32_t VolumeMarchStarts(void) { return gMarchStarts; }
