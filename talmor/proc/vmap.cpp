/*
** The "vmapTexture" layer's evaluator "sfilt.vmap": a vertex map of the
** shaded mesh as a layer.  A weight map blends the two colour sets (a
** weight of 1 the "2" set, 0 the "1" set); an RGB or RGBA map is written
** as the layer's direct colour.  The evaluator asks the mesh for its map
** through "textureVMap": one feature, the map's name and its type.
**
** The block begins with the pattern block and keeps a copy of the map
** name, freed with the last reference.
*/
#include <string.h>

#include <brevik/heap.h>

#include "talmor/mesh.h"

#include "proc/procint.h"

enum { VMAP_NAME = 19, VMAP_COLOR };

typedef struct VMapData {
  PatternBlock base;
  char *name;     /* the map name as read, or null */
  int32_t color;  /* 0 weight map, 2 RGB map, other RGBA map */
} VMapData;

static void VMapFill(void *block, CineModAttrs *attrs, int32_t first) {
  VMapData *d = (VMapData *)block;
  d->name = Shade_AttrText(attrs, PROC_ATTR(first, VMAP_NAME));
  if (d->name)
    CkptArm1(0, Shade_FreeTextArm, d->name);
  d->color = CineEval2AttrGetInt(attrs, PROC_ATTR(first, VMAP_COLOR));
}

void Proc_VMapRef(void *data, int32_t first) {
  VMapData *d = (VMapData *)data;
  if (first || !d)
    return;
  StringFree(d->name);
  Proc_PatternRef(data, first);
}

static XObject VMapCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)item;
  return Proc_CreatePattern("sfilt.vmap", sizeof(VMapData), view, attrs, first, VMapFill);
}

/* The map name, the colour mode and the head channels: 1 for the first two
** kinds, 2 for what a layer reads per sample. */
static uint32_t VMapKindTest(XObject view, const TextureLayerChanDesc *desc) {
  (void)view;
  const uint32_t code = desc ? (uint32_t)desc->code : 0xFFFFFFFFu;
  return code == 0 || code == VMAP_NAME || code == VMAP_COLOR || code == 0xFFFFFFFFu ? 1u : 2u;
}

static KxResult VMapDeclare(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  Shade_LinkChannels(context, item, 7, 12, map);
  return 0;
}

static int32_t VMapNodeFree(XObject view, int32_t *map) {
  (void)view;
  return map ? (Shade_Unmapped(map + 7, 12) ? 1 : 0) : 1;
}

static const VMapData *VMapOf(XObject self) { return (const VMapData *)XObjectCastTrans(self); }

static void VMapEvaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)pass;
  const VMapData *d = VMapOf(self);
  SVPktTxtrInput *in = vector ? SVTxtrInputPacket(vector) : NULL;
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  const SVPktPosition *pos = vector ? SVPositionPacket(vector) : NULL;
  if (!d || !out || !pos)
    return;
  PatternChannels head = d->base.head;
  if (in && in->nodalState)
    Proc_RereadPattern(&head, nodal, Proc_Map(d->base.view));
  const int32_t *offsets = pos->vmapOffset;
  if (!offsets || offsets[0] == -1)
    return;
  const int32_t o = offsets[0];
  const float *v = pos->vmapValues;
  if (d->color == 0) {
    float w = v ? v[o - 12] : 0.0f;
    w = w < 0.0f ? 0.0f : w > 1.0f ? 1.0f : w;
    Proc_TwoColor(out, &head, Proc_Shape(1.0f - w, &head));
    return;
  }
  if (v) {
    for (int k = 0; k < 3; k++)
      out->outColor0[k] = v[o - 12 + k];
    out->outAlpha0 = 1.0;
  }
  out->outKind = 1;
}

/* In every pass. */
static int32_t VMapBind(XObject self, XObject passType, const char *context, MeshBin *bin, int32_t surfaceKind) {
  (void)self, (void)passType, (void)context, (void)bin, (void)surfaceKind;
  return 0;
}

static KxResult VMapGetVType(XObject self, XObject *out) {
  (void)self;
  return Proc_VTypeOut(PROC_VT_VERTEX, out);
}

/* ---- "textureVMap" ------------------------------------------------------------------------------- */

static int32_t VMapFeatureCount(XObject self) {
  const VMapData *d = VMapOf(self);
  return d && d->name && *d->name ? 1 : 0;
}

static KxResult VMapFeatureName(XObject self, int32_t index, const char **out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  const VMapData *d = VMapOf(self);
  if (!d || index != 0 || !VMapFeatureCount(self))
    return KXe_BADARG;
  *out = d->name;
  return 0;
}

static uint32_t VMapFeatureType(XObject self, int32_t index) {
  (void)index;
  const VMapData *d = VMapOf(self);
  if (!d)
    return 0;
  return d->color == 0 ? VMAP_WGHT : d->color == 2 ? VMAP_RGB : VMAP_RGBA;
}

TextureEvalMethods gProcVMapMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, VMapEvaluate, NULL, VMapBind, NULL, Nil_Smoothing,
    NULL, Nil_Opaque, VMapGetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

TextureVMapMethods gProcVMapFeatureMethods = {NULL, NULL, NULL, VMapFeatureCount, VMapFeatureName,
                                              VMapFeatureType};

const TextureLayerTypeFuncs gProcVMapFuncs = {
    NULL, NULL, VMapKindTest, NULL, NULL, VMapCreate, VMapDeclare, VMapNodeFree, NULL, NULL};
