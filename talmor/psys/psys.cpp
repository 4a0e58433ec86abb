/*
** Start-up of particles and replicators.
**
** Not yet complete: only the mesh interfaces and the "particle" graph are
** set up; the particle unit completes these functions in place.
*/
#include "talmor/ikxmesh.h"
#include "talmor/item.h"
#include "talmor/psys.h"

static int32_t gStarts;

/* PSysStartup: not yet complete; starts the mesh interfaces and declares the
** "particle" graph (item nodes) on the first call. */
int32_t PSysStartup(void) {
  if (gStarts) {
    gStarts++;
    return 1;
  }
  if (!IKxMeshStartup())
    return 0;
  CinemaGraphDefault("particle", CINE_GRAPH_ITEMS);
  gStarts = 1;
  return 1;
}

/* PSysShutdown: not yet complete; the last call stops the mesh interfaces. */
void PSysShutdown(void) {
  if (gStarts > 0 && --gStarts == 0)
    IKxMeshShutdown();
}
