/*
** Falloff and particle shading: the layered shaders whose slices evaluate
** only a falloff value or only a particle record, and the addresses of the
** "animDeform" and "sampleFalloff" packets in a sample vector.
**
** A caller evaluates a falloff or particle value by running the slice on a
** sample vector that holds the packet and reading the packet back; texture
** layers write it through the particle and falloff effects (pfx.cpp).
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/hygraph.h>
#include <brevik/plug.h>

#include "talmor/psys.h"
#include "talmor/shade.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"
#include "talmor/txtr.h"
#include "psysint.h"

/* ---- Packets -------------------------------------------------------------------------------- */

/* SVSampleFalloffPacket, SVAnimDeformPacket: see psys.h. */
void *SVSampleFalloffPacket(GV *vector) { return GVTypePacketFast(vector, gPSys.falloffIndex); }
void *SVAnimDeformPacket(GV *vector) { return GVTypePacketFast(vector, gPSys.animDeformIndex); }

/* ---- Shaders -------------------------------------------------------------------------------- */

/* The slice of the item's layered shader over a type holding the packet as written. */
static XObject MakeShader(CineItem *item, EvalStack *layers, EvalStack *context, NodalEvaluator *nodal,
                          void *argument, const char *packet, XObject *shader) {
  *shader = NULL;
  XObject made = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  made = TableauShaderCreate2(NULL, nodal, context ? context : layers, context ? layers : NULL, NULL, item,
                              NULL);
  CkptEnd();
  *shader = made;
  if (!made)
    return NULL;
  XObject type = VTypeAllocate("sample");
  XObject slice = NULL;
  if (type && VTypeAddPacket(type, packet, VTYPE_WRITE) &&
      TBX_CALL(TBXSHADER, TbxShader, made, Slice)(made, type, argument, &slice) < 0)
    slice = NULL;
  XObjectRelease(type);
  return slice;
}

/* SceneFalloffShader: see psys.h. */
XObject SceneFalloffShader(CineItem *item, EvalStack *layers, EvalStack *context, NodalEvaluator *nodal,
                           uint32_t unused, void *argument, XObject *shader) {
  (void)unused;
  return MakeShader(item, layers, context, nodal, argument, "sampleFalloff", shader);
}

/* SceneParticleShader: see psys.h. */
XObject SceneParticleShader(CineItem *item, EvalStack *context, NodalEvaluator *nodal, uint32_t unused,
                            void *argument, XObject *shader) {
  (void)unused;
  return MakeShader(item, NULL, context, nodal, argument, "particleSample", shader);
}

/* FalloffTextureItem: see psys.h. */
CineItem *FalloffTextureItem(CineItem *item, Ord *list) {
  HyGraph *graph = item ? TextureLayerHyGraph(CineItemContext(item)) : NULL;
  const int32_t count = graph ? HyGraphRevCount(graph, item) : 0;
  const int32_t layerType = count ? CineLookupType("textureLayer") : 0;
  CineItem *first = NULL;
  for (int32_t i = 0; i < count; i++) {
    CineItem *layer = (CineItem *)HyGraphRevByIndex(graph, item, i);
    if (!layer || !CineItemTestType(layer, layerType))
      continue;
    if (!first)
      first = layer;
    if (!list)
      break;
    OrdAppend(list, layer);
  }
  return first;
}
