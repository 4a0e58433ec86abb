/*
** The layer types whose evaluators come later: the variation and tension
** textures.
**
** Not yet complete: each type is registered with its channels, but its
** Create answers null, so the layer writes nothing (value 0, black, alpha
** 1); the evaluators and their remaining callbacks come with those types.
** The vertex-map layers' scene listener, which keeps their map names in
** step with renamed and removed weight maps, is not yet complete either.
*/
#include "proc/procint.h"

/* Create: not yet complete, no evaluator. */
static XObject ProcPendingCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)view, (void)attrs, (void)item, (void)first;
  return NULL;
}

#define PENDING_FUNCS {NULL, NULL, NULL, NULL, NULL, ProcPendingCreate, NULL, NULL, NULL, NULL}
const TextureLayerTypeFuncs gProcVariationFuncs = PENDING_FUNCS, gProcTensionFuncs = PENDING_FUNCS;

/* The least evaluator methods of these types: never run while Create
** answers null.  Not yet complete. */
TextureEvalMethods gProcPendingMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, NULL, NULL, NULL, NULL, Nil_Smoothing,
    NULL, Nil_Opaque, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

/* "textureVMap" of the variation and tension evaluators: no
** feature yet.  Not yet complete. */
static int32_t ProcPendingFeatureCount(XObject self) {
  (void)self;
  return 0;
}
static KxResult ProcPendingFeatureName(XObject self, int32_t index, const char **out) {
  (void)self, (void)index;
  if (out)
    *out = NULL;
  return KXe_BADARG;
}
static uint32_t ProcPendingFeatureType(XObject self, int32_t index) {
  (void)self, (void)index;
  return 0;
}
TextureVMapMethods gProcPendingVMapMethods = {NULL, NULL, NULL, ProcPendingFeatureCount,
                                              ProcPendingFeatureName, ProcPendingFeatureType};

/* The "cinema-db" listener of the vertex-map layers.  Not yet complete:
** it keeps no per-scene listener yet. */
void Proc_VMapSceneListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key, (void)clientData, (void)event, (void)data;
}
