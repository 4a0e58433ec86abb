// The starts the test programs' files run under, each a chain of units,
// under allocation failure: a start that fails part-way stops the units it
// started, so every unit's count is as it was before, the next start starts
// each unit in full and its one stop releases everything again.  The file
// has no environment of its own: no unit is started when its case begins.
// (The chains with the table and layer units are not swept: what those
// define each life, such as packet definitions, stays on the global clean-up
// list until the process ends.)
#include <stdint.h>

#include <gtest/gtest.h>

#include <brevik/config.h>

#include "faultinject.h"
#include "gradtest.h"
#include "meshtest.h"
#include "scenetest.h"
#include "startsweep.h"

namespace {

// The mesh units under a configuration of their own: the enable calls they
// queue go with its stop, rather than wait for an enable that never comes.
int32_t StartConfiguredMeshUnits() {
  return StartInOrder({{ConfigStartup, ConfigShutdown}, {StartMeshGeometryUnits, StopMeshGeometryUnits}});
}

void StopConfiguredMeshUnits() {
  StopMeshGeometryUnits();
  ConfigShutdown();
}

TEST(ProgramStart, AStartThatFailsPartWayLeavesEveryUnitsCountAsBefore) {
  struct Program {
    const char *name;
    int32_t (*start)(void);
    void (*stop)(void);
  } const programs[] = {
      {"mesh geometry units", StartConfiguredMeshUnits, StopConfiguredMeshUnits},
      {"gradient units", StartGradUnits, StopGradUnits},
      {"scene program", StartSceneProgram, StopSceneProgram},
  };
  for (const Program &p : programs) {
    SCOPED_TRACE(p.name);
    SweepFirstStart(p.start, p.stop, nullptr);
    p.stop();
  }
}

}  // namespace
