/*
** The texture-layer link graph: the "shadeLoc" graph of a scene, from
** texture layers to the items they use.
**
** Not yet complete: the texture unit's start-up, which registers the graph,
** is not built yet; until then a scene has the graph only when someone
** else registered it.
*/
#include "talmor/txtr.h"

/*
** TextureLayerHyGraph: the scene's "shadeLoc" link graph, or null when the
** scene has none (or for a null scene).
*/
HyGraph *TextureLayerHyGraph(Cinema *scene) {
  CinemaGraph *graph = scene ? CinemaGraphLookup(scene, "shadeLoc") : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}
