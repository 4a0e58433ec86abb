/*
** The triangle-surface unit's start-up and shut-down.
**
** TriSurfStartup starts the value types, the object model, the vertex
** feature registry, the mesh data, the render scene and the locator items,
** then defines the "trigroup" and "trisurf" objects with the IKxTriGroup
** translator over IKxTriGroup1, the "soup.triSurf" receiver, the item's
** render element objects, the item's surface objects, the "tgroup" value
** type, the map of per-item render records and the "triSurf" package with
** its Tableau source and item type.  Every step is undone when a later one
** fails.  Objects, packages and types are defined once per process: a later
** start finds them and keeps their codes.
*/
#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/xcom.h>

#include "talmor/iloc.h"
#include "talmor/mesh.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"
#include "tsurf/tsurfint.h"

namespace {

uint32_t gStarts;

void FailedStart(void) { gStarts = 0; }
void XCOMStop(void) { XCOMShutdown(); }
void ExoStop(void) { ExoTypeShutdown(); }
void MapStop(void) { TriSurf_DestroyElementMap(); }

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
  CkptStartUnit(TableauStartup, TableauShutdown);
  CkptStartUnit(ILocatorStartup, ILocatorShutdown);
  TriSurf_DefineObjects();
  TriSurf_DefineSoup();
  TriSurf_DefineElementObjects();
  TriSurf_DefineItemObjects();
  TriSurf_DefineValueType();
  TriSurf_CreateElementMap();
  CkptArm0(0, MapStop);
  TriSurf_DefineItemType();
  TriSurf_DefineElementSource();
  CkptEnd();
  return 1;
}

/* TriSurfShutdown: see tsurf.h. */
void TriSurfShutdown(void) {
  if (!gStarts || --gStarts)
    return;
  TriSurf_DestroyElementMap();
  TriSurf_FreeBoxEdges();
  ILocatorShutdown();
  TableauShutdown();
  MeshShutdown();
  VertexShutdown();
  XCOMShutdown();
  ExoTypeShutdown();
}
