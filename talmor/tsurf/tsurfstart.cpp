/*
** The triangle-surface unit's start-up and shut-down.
**
** TriSurfStartup starts the value types, the object model and the vertex
** feature registry, then defines the "trigroup" and "trisurf" objects with
** the IKxTriGroup translator over IKxTriGroup1, the "soup.triSurf"
** receiver and the "tgroup" value type.  Every step is undone when a later
** one fails.
**
** Not yet complete: the item type with its package, render elements and
** surface objects.
*/
#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/xcom.h>

#include "talmor/mesh.h"
#include "talmor/vertex.h"
#include "tsurf/tsurfint.h"

namespace {

uint32_t gStarts;

void FailedStart(void) { gStarts = 0; }
void XCOMStop(void) { XCOMShutdown(); }
void ExoStop(void) { ExoTypeShutdown(); }

}  // namespace

/* TriSurfStartup: see tsurf.h. */
int32_t TriSurfStartup(void) {
  if (++gStarts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, FailedStart);
  CkptStartUnit(ExoTypeStartup, ExoStop);
  CkptStartUnit(XCOMStartup, XCOMStop);
  CkptStartUnit(VertexStartup, VertexShutdown);
  CkptStartUnit(MeshStartup, MeshShutdown);
  TriSurf_DefineObjects();
  TriSurf_DefineSoup();
  TriSurf_DefineValueType();
  CkptEnd();
  return 1;
}

/* TriSurfShutdown: see tsurf.h. */
void TriSurfShutdown(void) {
  if (!gStarts || --gStarts)
    return;
  TriSurf_FreeBoxEdges();
  MeshShutdown();
  VertexShutdown();
  XCOMShutdown();
  ExoTypeShutdown();
}
