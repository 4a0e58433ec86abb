/*
** The render output layer ("renderOutput") in the shader tree: its place
** in the tree decides which surfaces it sees, and its evaluator
** "sfilt.renderOutput" records, per primary sample, how much of the
** sample the output covers, as the bucket's output mask for that output.
** Its settings are read by the render-output code, not here.
*/
#include <string.h>

#include <brevik/heap.h>

#include "talmor/rndjob.h"
#include "talmor/svpacket.h"

#include "shade/shadeint.h"

/* The first sample channel of a render output's four. */
#define ROUT_SAMPLE_CHANNEL 63

typedef struct RenderOutputEval {
  XObject vtype; /* first: the shared own-type operations read it */
  CineItem *item;
} RenderOutputEval;

static void FreeOutput(RenderOutputEval *e) {
  XObjectRelease(e->vtype);
  FreeHeap(e, sizeof *e);
}

static void OutputRef(void *data, int32_t first) {
  if (!first && data)
    FreeOutput((RenderOutputEval *)data);
}

static void FreeOutputArm(void *data) { FreeOutput((RenderOutputEval *)data); }

static XObject RO_Alloc(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)attrs, (void)first;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  RenderOutputEval *e = (RenderOutputEval *)StdAlloc(sizeof *e);
  memset(e, 0, sizeof *e);
  CkptArm1(0, FreeOutputArm, e);
  e->item = item;
  e->vtype = Shade_LayerTypeVType(view);
  XObject object = XObjectAllocate("sfilt.renderOutput", e, gShade.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return object;
}

static KxResult RO_LinkSample(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  Shade_LinkChannels(context, item, ROUT_SAMPLE_CHANNEL, 4, map);
  return 0;
}

static int32_t RO_IsConstant(XObject view, int32_t *map) {
  (void)view;
  return map ? Shade_Unmapped(map + ROUT_SAMPLE_CHANNEL, 4) : 1;
}

/* A primary sample of a frame that wants output masks records the layer's opacity for the output. */
static void RO_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)nodal, (void)pass;
  const RenderOutputEval *e = (const RenderOutputEval *)XObjectCastTrans(self);
  Bucket *bucket = SVGetBucket(vector);
  if (!bucket || !bucket->settings || !(bucket->settings->renderFlags & RENDERf_OUTPUT_MASKS) ||
      bucket->rayDepth != 0)
    return;
  BucketSetOutputMask(bucket, e->item, SVMaskPacket(vector)->layerOpacity);
}

static int32_t RO_Bind(XObject self, XObject passType, const char *context, MeshBin *bin, int32_t kind) {
  (void)self, (void)passType, (void)context, (void)bin, (void)kind;
  return 0;
}

static TextureEvalMethods gOutputMethods = {
    NULL,    NULL, NULL,          Nil_Setup, Nil_Cleanup, RO_Evaluate,       Shade_OwnPassPackets,
    RO_Bind, NULL, Nil_Smoothing, NULL,      Nil_Opaque,  Shade_OwnGetVType, NULL,
    NULL,    NULL, Nil_Shader,    NULL,      NULL,        NULL};

const TextureLayerTypeFuncs gRenderOutputFuncs = {NULL, NULL, Shade_TypeFlags, NULL, NULL, RO_Alloc,
                                                  RO_LinkSample, RO_IsConstant, NULL, NULL};

void Shade_DefineRenderOutputObject(void) {
  if (!XCOMObjectDefined("sfilt.renderOutput"))
    XCOMDefineObject("sfilt.renderOutput", OutputRef);
  XCOMAddInterface("sfilt.renderOutput", gShade.evalIID, (XCOMMethod *)&gOutputMethods);
}
