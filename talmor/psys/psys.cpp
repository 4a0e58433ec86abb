/*
** Start-up of particles and replicators.
**
** Not yet complete: only the mesh interfaces, the render meshes and the
** "particle" graph are set up; the particle unit completes these functions
** in place.
*/
#include <brevik/ckpt.h>

#include "talmor/ikxmesh.h"
#include "talmor/imesh.h"
#include "talmor/item.h"
#include "talmor/psys.h"

static int32_t gStarts;

/* PSysStartup: not yet complete; on the first call starts the mesh
** interfaces and the render meshes (which define the "mesh" and "meshInst"
** item types), then declares the "particle" graph (item nodes).  0 when a
** unit failed to start: the ones started are stopped again. */
int32_t PSysStartup(void) {
  if (gStarts) {
    gStarts++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptStartUnit(IKxMeshStartup, IKxMeshShutdown);
  CkptStartUnit(IMeshStartup, IMeshShutdown);
  CinemaGraphDefault("particle", CINE_GRAPH_ITEMS); /* a failure here stops them again too */
  CkptEnd();
  gStarts = 1;
  return 1;
}

/* PSysShutdown: not yet complete; the last call stops the render meshes,
** then the mesh interfaces. */
void PSysShutdown(void) {
  if (gStarts > 0 && --gStarts == 0) {
    IMeshShutdown();
    IKxMeshShutdown();
  }
}
