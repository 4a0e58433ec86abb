/*
** The texture-layer link graph: the "shadeLoc" graph of a scene, from
** texture layers to the items they use.  The shade unit's start-up
** registers it for every scene.
*/
#include "talmor/txtr.h"

/* TextureLayerHyGraph: see txtr.h. */
HyGraph *TextureLayerHyGraph(Cinema *scene) {
  CinemaGraph *graph = scene ? CinemaGraphLookup(scene, "shadeLoc") : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}
