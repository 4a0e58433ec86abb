/*
** Render cameras of a scene and the item links of lights: the render
** item's forward "shadeLoc" links are its cameras, a light's first linked
** group is its link group and a mesh light's first linked mesh its mesh.
*/
#include <brevik/hygraph.h>

#include "talmor/eval.h"
#include "talmor/tblx.h"
#include "talmor/txtr.h"

#include "tblx/tblxint.h"

#define CAMERA_TYPE 6
#define GROUP_TYPE  1

namespace {

/* What a camera index past the linked cameras selects. */
enum PastEnd { PAST_END_LAST, PAST_END_FIRST };

/*
** The one camera rule: index < 0 or no linked camera gives any camera of
** the scene; index < n the index-th linked camera; past the end the last
** or the first linked camera, as mode says.
*/
CineItem *CameraRule(Cinema *scene, CineItem *render, int32_t index, PastEnd mode) {
  HyGraph *graph = TextureLayerHyGraph(scene);
  const int32_t n = graph ? HyGraphFwdCount(graph, render) : 0;
  if (index < 0 || n <= 0)
    return CinemaAnyItem(scene, CAMERA_TYPE);
  if (index < n)
    return (CineItem *)HyGraphFwdByIndex(graph, render, index);
  return (CineItem *)HyGraphFwdByIndex(graph, render, mode == PAST_END_LAST ? n - 1 : 0);
}


/* The index of the item's first forward "shadeLoc" link to an item of the type, -1 when none. */
int32_t FirstLinkOfType(HyGraph *graph, CineItem *item, int32_t type) {
  const int32_t n = graph && type > 0 ? HyGraphFwdCount(graph, item) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *target = (CineItem *)HyGraphFwdByIndex(graph, item, i);
    if (target && CineItemTestType(target, type))
      return i;
  }
  return -1;
}

}  // namespace

/* Tblx_LinkedOfType: see tblxint.h. */
CineItem *Tblx_LinkedOfType(CineItem *item, int32_t type) {
  HyGraph *graph = item ? TextureLayerHyGraph(CineItemContext(item)) : NULL;
  const int32_t i = FirstLinkOfType(graph, item, type);
  return i < 0 ? NULL : (CineItem *)HyGraphFwdByIndex(graph, item, i);
}

/* Tblx_SetLinkedOfType: see tblxint.h. */
CineItem *Tblx_SetLinkedOfType(CineItem *item, int32_t type, CineItem *value) {
  HyGraph *graph = item ? TextureLayerHyGraph(CineItemContext(item)) : NULL;
  if (!graph)
    return NULL;
  const int32_t i = FirstLinkOfType(graph, item, type);
  CineItem *old = i < 0 ? NULL : (CineItem *)HyGraphFwdByIndex(graph, item, i);
  if (old)
    HyGraphDeleteLink(graph, item, old, 0);
  if (value)
    HyGraphAddLink(graph, item, value);
  return old;
}

/* RenderCameraCount: see tblx.h. */
int32_t RenderCameraCount(Cinema *scene) {
  CineItem *render = scene ? CinemaAnyItem(scene, RENDER_TYPE) : NULL;
  HyGraph *graph = render ? TextureLayerHyGraph(scene) : NULL;
  return graph ? HyGraphFwdCount(graph, render) : 0;
}

/* RenderCameraByIndex: see tblx.h. */
CineItem *RenderCameraByIndex(Cinema *scene, int32_t index) {
  CineItem *render = scene ? CinemaAnyItem(scene, RENDER_TYPE) : NULL;
  return render ? CameraRule(scene, render, index, PAST_END_FIRST) : NULL;
}

/* RenderCameraIndex: see tblx.h. */
int32_t RenderCameraIndex(Cinema *scene, CineEval *eval) {
  CineItem *render = scene && eval ? CinemaAnyItem(scene, RENDER_TYPE) : NULL;
  if (!render)
    return -1;
  const int32_t i = CineEvalChannelInt(eval, render, RENDER_CAMERAINDEX);
  const int32_t n = RenderCameraCount(scene);
  if (i < 0 || n <= 0)
    return -1;
  return i < n ? i : 0;
}

/* RenderCamera: see tblx.h. */
CineItem *RenderCamera(Cinema *scene, CineEval *eval) {
  CineItem *render = scene && eval ? CinemaAnyItem(scene, RENDER_TYPE) : NULL;
  if (!render)
    return NULL;
  const int32_t i = CineEvalChannelInt(eval, render, RENDER_CAMERAINDEX);
  return CameraRule(scene, render, i, PAST_END_LAST);
}

/* RenderCameraAction: see tblx.h. */
CineItem *RenderCameraAction(Cinema *scene, CineAction *action, double time) {
  CineItem *render = scene && action ? CinemaAnyItem(scene, RENDER_TYPE) : NULL;
  if (!render)
    return NULL;
  const int32_t i = CineActionValueInt(action, render, RENDER_CAMERAINDEX, time);
  return CameraRule(scene, render, i, PAST_END_LAST);
}

/* LightLinkGroup: see tblx.h. */
CineItem *LightLinkGroup(CineItem *light) { return Tblx_LinkedOfType(light, GROUP_TYPE); }

/* LightSetLinkGroup: see tblx.h. */
CineItem *LightSetLinkGroup(CineItem *light, CineItem *group) {
  return Tblx_SetLinkedOfType(light, GROUP_TYPE, group);
}

/* MeshLightMesh: see tblx.h. */
CineItem *MeshLightMesh(CineItem *light) { return Tblx_LinkedOfType(light, CineLookupType("mesh")); }

/* MeshLightSetMesh: see tblx.h. */
CineItem *MeshLightSetMesh(CineItem *light, CineItem *mesh) {
  return Tblx_SetLinkedOfType(light, CineLookupType("mesh"), mesh);
}
