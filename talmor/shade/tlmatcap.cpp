/*
** The matcap layer ("matcapShader"): the shading normal, seen from the
** camera, picks a pixel of one material-capture image, and that pixel is
** the surface's colour.  Its evaluator "sfilt.matcapShade" fills
** "shade.output" and "shade.components" in pass 0 and marks the surface
** flags in pass 1; it keeps a reference to the clip's base image, read
** when it is made, and only reads its record afterwards.
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/matrix.h>

#include "talmor/svpacket.h"
#include "talmor/tblx.h"

#include "shade/shadeint.h"

typedef struct MatcapEval {
  XObject vtype; /* first: the shared own-type operations read it */
  // A copy the record owns. The image is taken from it, and both are let go together in
  // FreeMatcap.
  EvalStack *stack;
  Image image;
  // Borrowed pointers: FreeMatcap does not release them.
  CineItem *clip, *item;
  double gamma, invGamma, lighting;
  int32_t width, height, glOnly;
} MatcapEval;

// Also serves a half-built record: MC_Alloc zeroes the memory before arming this cleanup, so
// fields not yet reached are null here.
static void FreeMatcap(MatcapEval *e) {
  XObjectRelease(e->image);
  if (e->stack)
    EvalStackRelease(e->stack);
  XObjectRelease(e->vtype);
  FreeHeap(e, sizeof *e);
}

static void MatcapRef(void *data, int32_t first) {
  if (!first && data)
    FreeMatcap((MatcapEval *)data);
}

static void FreeMatcapArm(void *data) { FreeMatcap((MatcapEval *)data); }

static void MC_AddInputs(XObject view, CineModEvalObj *eval, CineItem *item) {
  (void)view;
  // The order is a contract with MC_Alloc, which reads these three as attributes first, first + 1
  // and first + 2.
  for (const char *name : {"gamma", "glOnly", "lighting"})
    CineEval2AddChannelName(eval, item, name, CINE_MODCHAN_INPUT);
  CineItem *clip = TLayerClip(item);
  // The fourth attribute exists only under this condition. MC_Alloc repeats the test before
  // reading first + 3, so the two must change together.
  if (clip && CineItemLookupChannel(clip, "imageStack") >= 0)
    CineEval2AddChannelName(eval, clip, "imageStack", CINE_MODCHAN_INPUT);
}

static XObject MC_Alloc(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MatcapEval *e = (MatcapEval *)StdAlloc(sizeof *e);
  memset(e, 0, sizeof *e);
  // From here a raise frees the record. The memory must be zeroed first, since the cleanup looks
  // at its pointers.
  CkptArm1(0, FreeMatcapArm, e);
  e->item = item;
  e->gamma = CineEval2AttrGetFloat(attrs, first);
  e->glOnly = CineEval2AttrGetInt(attrs, first + 1);
  e->lighting = CineEval2AttrGetFloat(attrs, first + 2);
  // The floor keeps the division finite: a gamma of 2.0 gives 0.5, while 0 or a negative gamma
  // gives 100.
  e->invGamma = 1.0 / (e->gamma > 0.01 ? e->gamma : 0.01);
  e->clip = TLayerClip(item);
  e->vtype = Shade_LayerTypeVType(view);
  /* Besides the type's packets: the illumination it is lit by, the components it sets, the camera. */
  VTypeAddPacket(e->vtype, "shade.components", VTYPE_READ | VTYPE_WRITE);
  VTypeAddPacket(e->vtype, "camera.frustum", VTYPE_READ);
  if (e->clip && CineItemLookupChannel(e->clip, "imageStack") >= 0) {
    void *value = CineEval2AttrReadVal(attrs, first + 3);
    EvalStack *stack = value ? EvalStackExoExtract(value) : NULL;
    if (stack && !EvalStackIsEmpty(stack)) {
      e->stack = EvalStackCopy(stack);
      Image image = ImageStackBaseImage(e->stack);
      if (image) {
        e->image = XObjectAddRef(image);
        e->width = ImageWidth(image);
        e->height = ImageHeight(image);
      }
    }
  }
  XObject object = XObjectAllocate("sfilt.matcapShade", e, gShade.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return object;
}

static void MC_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)nodal;
  const MatcapEval *e = (const MatcapEval *)XObjectCastTrans(self);
  // Without an image, or when the layer is meant for GL only, the sample's packets stay as earlier
  // layers left them.
  if (!e->image || e->glOnly)
    return;
  if (pass == 1) {
    SVShadeFlags(vector)->surfFlagBits |= 0x400000u;
    return;
  }
  if (pass != 0)
    return;
  const SVPktSurfNormal *n = SVSurfNormalPacket(vector);
  const CameraFrustumPacket *frustum = (const CameraFrustumPacket *)SVCameraFrustumPacket(vector);
  Matrix view;
  memcpy(view.m, frustum->inverse, sizeof view.m);
  const FVector normal = {n->wNorm[0], n->wNorm[1], n->wNorm[2]};
  FVector seen;
  MatrixMultiplyF(&seen, &view, &normal);
  float c[4];
  // Maps -1..1 to pixels, with y turned over because rows count downwards. For a 512 by 512 image,
  // a normal facing the camera (x and y 0) reads at 256, 256, and y = 1 reads at row 0.
  Shade_ImagePixel(e->image, e->width, e->height, (seen.x * 0.5 + 0.5) * e->width,
                   (0.5 - seen.y * 0.5) * e->height, e->invGamma, c);
  SVPktShadeComponents *components = SVShadeComponentsPacket(vector);
  if (e->lighting > 0.0) {
    const double t = e->lighting < 1.0 ? e->lighting : 1.0;
    // Blends from the plain pixel to the pixel times the illumination. With c = 0.8, illum = 0.5
    // and t = 0.5 the result is 0.8 + (0.4 - 0.8) * 0.5 = 0.6.
    for (int k = 0; k < 3; k++)
      c[k] = (float)(c[k] + (c[k] * components->illum[k] - c[k]) * t);
  }
  SVPktShadeOutput *out = SVShadeOutputPacket(vector);
  // Must follow the lighting step, which still reads illum from this packet. Clearing drops what
  // lower layers put into the components, so the matcap colour replaces them and stands as diffuse
  // alone.
  memset(components, 0, sizeof *components);
  for (int k = 0; k < 3; k++)
    out->color[k] = components->diffuse[k] = c[k];
}

static int32_t MC_Bind(XObject self, XObject passType, const char *context, MeshBin *bin, int32_t kind) {
  (void)self, (void)context, (void)bin, (void)kind;
  // The value returned is the pass number MC_Evaluate later switches on; -1 declines the pass. The
  // output test comes first, so a pass type that writes both packets is shaded.
  if (Shade_Writes(passType, "shade.output"))
    return 0;
  return Shade_Writes(passType, "surfFlags") ? 1 : -1;
}

static TextureEvalMethods gMatcapMethods = {
    NULL,      NULL,          NULL,      Nil_Setup, Nil_Cleanup, MC_Evaluate, Shade_OwnPassPackets,
    MC_Bind,   NULL,          Nil_Smoothing, NULL,  Nil_Opaque,  Shade_OwnGetVType, NULL,
    NULL,      NULL,          Shade_Shades,  NULL,  NULL,        NULL};

const TextureLayerTypeFuncs gMatcapFuncs = {NULL, NULL, Shade_TypeFlags, MC_AddInputs, NULL, MC_Alloc,
                                            NULL, NULL, NULL, NULL};

void Shade_DefineMatcapObject(void) {
  if (!XCOMObjectDefined("sfilt.matcapShade"))
    XCOMDefineObject("sfilt.matcapShade", MatcapRef);
  XCOMAddInterface("sfilt.matcapShade", gShade.evalIID, (XCOMMethod *)&gMatcapMethods);
}
