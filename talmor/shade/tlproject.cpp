/*
** The projection layers ("projectShader", "projectTexture"): an image
** thrown onto the scene from a camera, as a slide projector does, from the
** camera linked to the layer or, without one, from the render camera.
** "projectShader" replaces the surface's colour and can cut the surface
** out through the stencil; "projectTexture" is a texture.  Both use the
** evaluator "sfilt.projectShade", which remembers the layer's item type.
** With "culling" a ray from the projector finds the surfaces hidden from
** it, which get nothing or, with "setShadow", the shadow colour.
**
** Everything is read when the evaluator is made; per sample it reads its
** record and the sample, and the occlusion ray uses the calling thread's
** bucket ray stack.
*/
#include <math.h>
#include <string.h>

#include <brevik/heap.h>
#include <brevik/matrix.h>

#include "talmor/iloc.h"
#include "talmor/raytrace.h"
#include "talmor/rndjob.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"
#include "talmor/txtr.h"

#include "shade/shadeint.h"

/* The camera channels read after its world transform, in this order. */
static const char *const kCameraChannels[] = {"projType", "focalLen",  "apertureX", "apertureY",
                                              "offsetX",  "offsetY",   "focusDist", "overscan",
                                              "filmFit",  "resOverride", "resX",     "resY"};
enum { CAMERA_CHANNELS = sizeof kCameraChannels / sizeof kCameraChannels[0] };

// State of one evaluator, filled once by PS_Alloc and only read by PS_Evaluate. It owns the vtype,
// the stack copy and one reference to the image, and FreeProject gives these back.
typedef struct ProjectShadeEval {
  XObject vtype; /* first: the shared own-type operations read it */
  EvalStack *stack;
  Image image;
  // Borrowed pointers, which FreeProject does not release. PS_Evaluate compares camera with the
  // sample's frustum camera to tell whether the render camera is the projector.
  CineItem *clip, *item, *camera;
  // Without a linked camera scale is the layer's "overscan" value as read; with one, ReadCamera
  // replaces it by the reciprocal of the camera's overscan.
  double gamma, invGamma, scale, shadow[3], falloff, ratio;
  Matrix rotation; /* the inverse of the projector's world rotation */
  double position[3];
  float focalLen, apertureX, apertureY, offsetX, offsetY, focusDist;
  int32_t projType, culling, setShadow, filmFit, width, height, itemType;
  int32_t shader; /* 1 for a "projectShader" layer, 0 for a "projectTexture" */
} ProjectShadeEval;

static void FreeProject(ProjectShadeEval *e) {
  XObjectRelease(e->image);
  if (e->stack)
    EvalStackRelease(e->stack);
  XObjectRelease(e->vtype);
  FreeHeap(e, sizeof *e);
}

// Only a call with a zero second argument and non-null data frees the evaluator; every other call
// does nothing.
static void ProjectRef(void *data, int32_t first) {
  if (!first && data)
    FreeProject((ProjectShadeEval *)data);
}

static void FreeProjectArm(void *data) { FreeProject((ProjectShadeEval *)data); }


static int32_t IsCamera(CineItem *item) { return Shade_IsType(item, SHADE_T_CAMERA); }

/* The layer's clip, else its projector's background clip. */
static CineItem *ClipOf(CineItem *item, CineItem *camera) {
  CineItem *clip = TLayerClip(item);
  return clip || !camera ? clip : CameraClip(camera);
}

// PS_AddInputs and PS_Alloc both ask this about the clip from ClipOf. Their answers must agree,
// because a stack takes one attribute slot ahead of the camera's.
static int32_t HasStack(CineItem *clip) { return clip && CineItemLookupChannel(clip, "imageStack") >= 0; }

// The order of the inputs is a contract with PS_Alloc, which reads by offset: gamma, overscan,
// culling and setShadow at 0 to 3, the shadow colour at 4 to 6, falloff at 7, then the image stack
// if there is one, then the camera's world transform and lens channels. A channel added or moved
// here needs the same change there and in ReadCamera.
static void PS_AddInputs(XObject view, CineModEvalObj *eval, CineItem *item) {
  (void)view;
  for (const char *name : {"gamma", "overscan", "culling", "setShadow"})
    CineEval2AddChannelName(eval, item, name, CINE_MODCHAN_INPUT);
  // Only the red channel is looked up by name; green and blue are taken as the next two indices.
  int32_t shadow = CineItemLookupChannel(item, "shadowColor.R");
  for (int32_t k = 0; k < 3; k++)
    CineEval2AddChannel(eval, item, shadow + k, CINE_MODCHAN_INPUT);
  CineEval2AddChannelName(eval, item, "falloff", CINE_MODCHAN_INPUT);
  CineItem *camera = Shade_FirstForward(item, IsCamera);
  CineItem *clip = ClipOf(item, camera);
  if (HasStack(clip))
    CineEval2AddChannelName(eval, clip, "imageStack", CINE_MODCHAN_INPUT);
  if (!camera)
    return;
  CineEval2AddChannel(eval, camera, XFRM_CHAN_WORLD, CINE_MODCHAN_INPUT);
  for (const char *name : kCameraChannels)
    CineEval2AddChannelName(eval, camera, name, CINE_MODCHAN_INPUT);
}

/* The projector's transform and lens from attribute a on. */
static void ReadCamera(ProjectShadeEval *e, CineModAttrs *attrs, int32_t a) {
  Matrix world;
  Vector position;
  XfrmWorldTransform3_Attr(attrs, a, &world);
  XfrmWorldPosition_Attr(attrs, a, &position);
  // The world transform fills a single slot, so the lens channels start right after it, in the
  // order of kCameraChannels.
  a++;
  e->projType = CineEval2AttrGetInt(attrs, a);
  e->focalLen = (float)CineEval2AttrGetFloat(attrs, a + 1);
  e->apertureX = (float)CineEval2AttrGetFloat(attrs, a + 2);
  e->apertureY = (float)CineEval2AttrGetFloat(attrs, a + 3);
  e->offsetX = (float)CineEval2AttrGetFloat(attrs, a + 4);
  e->offsetY = (float)CineEval2AttrGetFloat(attrs, a + 5);
  e->focusDist = (float)CineEval2AttrGetFloat(attrs, a + 6);
  double overscan = CineEval2AttrGetFloat(attrs, a + 7);
  e->filmFit = CineEval2AttrGetInt(attrs, a + 8);
  e->ratio = -1.0;
  if (CineEval2AttrGetInt(attrs, a + 9)) {
    double height = CineEval2AttrGetInt(attrs, a + 11);
    e->ratio = height != 0.0 ? CineEval2AttrGetInt(attrs, a + 10) / height : -1.0;
  }
  // An overscan of 1.25 gives 0.8, which spreads the image over a wider area. Zero gives a scale
  // of 0 instead of a division by zero.
  e->scale = overscan != 0.0 ? 1.0 / overscan : 0.0;
  // A gate taller than it is wide gets its height from the image's aspect instead. With apertures
  // 0.5 by 1.0 and an image of 200 by 100, the aspect is 2 and apertureY becomes 0.25; without an
  // image the gate becomes square.
  if (e->apertureY > e->apertureX) {
    double aspect = e->image && e->height > 0 ? (double)e->width / e->height : 1.0;
    e->apertureY = (float)(e->apertureX / aspect);
  }
  // A world matrix that cannot be inverted leaves the projector unrotated, at its own position.
  if (!MatrixInvert(&e->rotation, &world))
    MatrixIdent(&e->rotation);
  e->position[0] = position.x, e->position[1] = position.y, e->position[2] = position.z;
}

static XObject PS_Alloc(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ProjectShadeEval *e = (ProjectShadeEval *)StdAlloc(sizeof *e);
  // Cleared before FreeProjectArm is armed, so that a failure halfway through finds null pointers
  // and not stray ones in the fields not yet set.
  memset(e, 0, sizeof *e);
  CkptArm1(0, FreeProjectArm, e);
  e->item = item;
  e->itemType = CineItemType(item);
  e->shader = e->itemType == CineLookupType("projectShader");
  e->gamma = CineEval2AttrGetFloat(attrs, first);
  e->scale = CineEval2AttrGetFloat(attrs, first + 1);
  e->culling = CineEval2AttrGetInt(attrs, first + 2);
  e->setShadow = CineEval2AttrGetInt(attrs, first + 3);
  for (int32_t k = 0; k < 3; k++)
    e->shadow[k] = CineEval2AttrGetFloat(attrs, first + 4 + k);
  e->falloff = CineEval2AttrGetFloat(attrs, first + 7);
  // The floor on gamma limits invGamma to 100, also for a zero or negative gamma.
  e->invGamma = 1.0 / (e->gamma > 0.01 ? e->gamma : 0.01);
  e->vtype = Shade_LayerTypeVType(view);
  VTypeAddPacket(e->vtype, "camera.frustum", VTYPE_READ); /* the render camera it may project from */
  e->camera = Shade_FirstForward(item, IsCamera);
  e->clip = ClipOf(item, e->camera);
  int32_t a = first + 8;
  if (HasStack(e->clip)) {
    // The slot is stepped over even when its value is empty, since ReadCamera counts on from here.
    void *value = CineEval2AttrReadVal(attrs, a++);
    EvalStack *stack = value ? EvalStackExoExtract(value) : NULL;
    if (stack && !EvalStackIsEmpty(stack)) {
      // A private copy, so the evaluator does not depend on how long the attribute's stack lives.
      // If no image comes out of it, PS_Evaluate returns at once and leaves the sample alone.
      e->stack = EvalStackCopy(stack);
      Image image = ImageStackBaseImage(e->stack);
      if (image) {
        e->image = XObjectAddRef(image);
        e->width = ImageWidth(image);
        e->height = ImageHeight(image);
      }
    }
  }
  if (e->camera)
    ReadCamera(e, attrs, a);
  XObject object = XObjectAllocate("sfilt.projectShade", e, gShade.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return object;
}

/* ---- Evaluation ------------------------------------------------------------------------------------------- */

static void Rotate(const double m[3][3], const double in[3], double out[3]) {
  // out must not be the same array as in, because each row reads all of in after earlier rows have
  // been written.
  for (int r = 0; r < 3; r++)
    out[r] = m[r][0] * in[0] + m[r][1] * in[1] + m[r][2] * in[2];
}

// The negated test also turns a NaN into 0.
static double Clamp01(double x) { return !(x > 0.0) ? 0.0 : x > 1.0 ? 1.0 : x; }

static void WriteTexture(SVPktTxtrOutput *out, const double color[3], double alpha) {
  out->outKind = 1;
  for (int k = 0; k < 3; k++)
    out->outColor0[k] = color[k];
  out->outAlpha0 = alpha;
  out->outValue0 = 0.3 * color[0] + 0.59 * color[1] + 0.11 * color[2];
}

/* The projector's frame: the render camera's (when it projects or there is no projector) or the evaluator's. */
typedef struct Frame {
  // Points into the frustum packet or the evaluator, so a Frame is good only for the sample being
  // evaluated.
  const double (*rotation)[3];
  double eye[3];
  int32_t renderCamera;
} Frame;

/* 1 when the occlusion ray from the eye finds something before p.  The
** ray's failure to be pushed counts as hidden. */
static int32_t Hidden(Bucket *bucket, const Frame *f, const double p[3], const SVPktPosition *pos,
                      const SVPktSurfNormal *n, int32_t bent, int32_t *pushed) {
  // Each successful push must be matched by the RayPop below. pushed lets the caller tell a real
  // occluder from a ray that could not be made.
  GV *level = RayPush(bucket);
  *pushed = level != NULL;
  if (!level)
    return 1;
  SVPktRay *ray = SVRayPacket(level);
  double d[3] = {p[0] - f->eye[0], p[1] - f->eye[1], p[2] - f->eye[2]};
  double length = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  double unit = length > 0.0 ? 1.0 / length : 0.0;
  for (int k = 0; k < 3; k++) {
    ray->direction[k] = (float)(d[k] * unit);
    // Starts the ray one bias behind the eye, along its own direction.
    ray->origin[k] = f->eye[k] - pos->bias * ray->direction[k];
    if (bent)
      ray->origin[k] -= n->wNorm0[k] * pos->spot * 0.25;
  }
  ray->rayFlags = 1;
  float hit = RayEvaluate(bucket, level);
  RayPop(bucket);
  // The bias keeps the surface from hiding itself: with length 10 and bias 0.01, a hit at 4 hides
  // the point but one at 9.995 does not. A result of zero or less counts as no hit.
  return hit > 0.0f && hit < length - pos->bias;
}

static void PS_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)nodal;
  const ProjectShadeEval *e = (const ProjectShadeEval *)XObjectCastTrans(self);
  if (!e->image)
    return;
  // For a shader layer, pass is the number PS_Bind returned: 0 writes colour, 1 the stencil, 2 the
  // surface flags. A texture ignores it.
  const int32_t shader = e->shader;
  if (shader) {
    if (pass == 2) {
      SVShadeFlags(vector)->surfFlagBits |= 0x400000u;
      return;
    }
    if (pass != 0 && pass != 1)
      return;
    SVPktStencil *st = SVStencilPacket(vector);
    // In count mode the layer only adds itself to the count, and no image is looked up.
    if (pass == 1 && st->stencilCountMode) {
      st->stencilCount++;
      return;
    }
  }
  const SVPktPosition *pos = SVPositionPacket(vector);
  const SVPktRay *ray = SVRayPacket(vector);
  const SVPktSurfNormal *n = SVSurfNormalPacket(vector);
  const CameraFrustumPacket *frustum = (const CameraFrustumPacket *)SVCameraFrustumPacket(vector);
  Bucket *bucket = SVGetBucket(vector);
  const int32_t primary = bucket && bucket->rayDepth == 0;
  // Only for camera rays whose shading normal differs from the geometric one; the test point is
  // then lifted along the shading normal by a quarter of the spot size.
  const int32_t bent = primary && memcmp(n->wNorm0, n->gNorm, sizeof n->gNorm) != 0;
  double p[3];
  for (int k = 0; k < 3; k++) {
    p[k] = pos->wPos[k] - pos->bias * ray->direction[k];
    if (bent)
      p[k] += n->wNorm0[k] * pos->spot * 0.25;
  }
  Frame f;
  // Decided per sample, from the frustum it carries, as the linked camera may itself be the one
  // rendering.
  f.renderCamera = !e->camera || frustum->camera == (void *)e->camera;
  if (f.renderCamera) {
    f.rotation = frustum->inverse;
    for (int k = 0; k < 3; k++)
      f.eye[k] = frustum->position[k];
  } else {
    f.rotation = e->rotation.m;
    memcpy(f.eye, e->position, sizeof f.eye);
  }
  double q[3], v[3];
  // With posFlags set the position is used as a direction and the eye is not subtracted.
  for (int k = 0; k < 3; k++)
    q[k] = pos->posFlags ? p[k] : p[k] - f.eye[k];
  Rotate(f.rotation, q, v);
  // The projector looks down its negative z axis, so points in front have a negative v[2].
  if (v[2] > 0.0)
    return; /* behind the projector */
  SVPktTxtrOutput *out = shader ? NULL : SVTxtrOutputPacket(vector);
  // If any of these conditions fails, no ray is sent and the image lands on the surface unculled.
  // The depth limit stops occlusion rays from nesting without end.
  if (e->culling && bucket && SVParmsPacket(vector)->projectionCulling < 0.5f && bucket->rayDepth < 8 &&
      pos->spot > 0.0f) {
    int32_t pushed = 0;
    if (Hidden(bucket, &f, p, pos, n, bent, &pushed)) {
      if (!pushed)
        return; /* no ray: the sample is left as it was */
      if (!e->setShadow) {
        // Zero alpha makes the texture transparent here; a shader layer leaves the sample as it
        // was.
        if (out)
          WriteTexture(out, e->shadow, 0.0);
      } else if (out) {
        WriteTexture(out, e->shadow, 1.0);
      } else if (pass == 0) {
        // The shadow colour replaces the surface colour outright, with no blend, and the stencil
        // pass writes nothing for a hidden point.
        for (int k = 0; k < 3; k++)
          SVShadeOutputPacket(vector)->color[k] = (float)e->shadow[k];
      }
      return;
    }
  }
  /* The image position, from the unbiased position. */
  for (int k = 0; k < 3; k++)
    q[k] = pos->posFlags ? pos->wPos[k] : pos->wPos[k] - f.eye[k];
  Rotate(f.rotation, q, v);
  double s, t;
  if (f.renderCamera && frustum->projType == 1) {
    double x = 0.0, y = 0.0, width = 1.0, height = 1.0;
    if (bucket) {
      const int32_t sub = bucket->settings && (bucket->settings->renderFlags & RENDERf_SUBPIXEL);
      x = bucket->pixelX + (sub ? bucket->subPixelX : 0.0f);
      y = bucket->pixelY + (sub ? bucket->subPixelY : 0.0f);
      if (bucket->settings)
        width = bucket->settings->width, height = bucket->settings->height;
    }
    // Maps by screen position, sampling at the pixel's centre: pixel 0 of 100 gives s = 0.005.
    // Without a bucket the defaults give 0.5 for both, the middle of the image.
    s = (x + 0.5) / width;
    t = 1.0 - (y + 0.5) / height;
  } else {
    double focal = f.renderCamera ? frustum->focalLen : e->focalLen;
    double apX = f.renderCamera ? frustum->apertureX : e->apertureX;
    double apY = f.renderCamera ? frustum->apertureY : e->apertureY;
    double offX = f.renderCamera ? frustum->offsetX : e->offsetX;
    double offY = f.renderCamera ? frustum->offsetY : e->offsetY;
    double x, y, k;
    // Perspective: dividing by the depth makes the image grow with distance.
    if (f.renderCamera || e->projType == 0) {
      x = v[0] / -v[2], y = v[1] / -v[2];
      k = focal * e->scale;
    } else {
      x = v[0], y = v[1];
      // Parallel projection keeps its size at any depth; dividing by focusDist makes it match the
      // perspective size at exactly that distance.
      k = focal * e->scale / e->focusDist;
    }
    // Places the gate's centre at 0.5. With k = 0.05, apX = 0.036 and no offset, x = 0.36 gives
    // 0.018 / 0.036 + 0.5 = 1, the right edge. t runs the other way, so it falls as y rises.
    s = (x * k - offX) / apX + 0.5;
    t = 0.5 - (y * k - offY) / apY;
  }
  double facing = 1.0;
  if (e->falloff != 0.0) {
    double length = sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
    double dot = length > 0.0 ? (n->wNorm0[0] * q[0] + n->wNorm0[1] * q[1] + n->wNorm0[2] * q[2]) / length : 0.0;
    // q points from the projector to the surface, so a surface facing it has a negative dot.
    // Strength stays full up to 60 degrees, then drops: a dot of -0.25 gives 0.5, and a falloff of
    // 2 makes that 0.25. Surfaces turned away get 0.
    facing = Clamp01(-2.0 * dot);
    if (facing < 1.0)
      facing = Clamp01(pow(facing, e->falloff));
  }
  float c[4];
  Shade_ImagePixel(e->image, e->width, e->height, s * e->width, t * e->height, e->invGamma, c);
  if (out) {
    const double color[3] = {c[0], c[1], c[2]};
    WriteTexture(out, color, facing * c[3]);
  } else if (pass == 0) {
    SVPktShadeOutput *shade = SVShadeOutputPacket(vector);
    // Blends from the colour already there by image alpha times facing: 0.2 under an image value
    // of 1 at strength 0.5 becomes 0.6.
    for (int k = 0; k < 3; k++)
      shade->color[k] = (float)(shade->color[k] + c[3] * facing * (c[k] - shade->color[k]));
  } else {
    SVPktStencil *st = SVStencilPacket(vector);
    const float value = 1.0f - c[3];
    // The first write sets the value and later ones can only lower it, so with several layers the
    // most opaque wins: 0.6 arriving after 0.3 leaves 0.3. Falloff plays no part in the cut-out.
    st->stencilValue = st->stencilWord == 0 || value < st->stencilValue ? value : st->stencilValue;
    st->stencilWord = 1;
  }
}

// Returns the pass number PS_Evaluate will receive, or -1 when the pass writes nothing this layer
// provides. The first match wins, so a pass writing both colour and stencil is bound as colour.
static int32_t PS_Bind(XObject self, XObject passType, const char *context, MeshBin *bin, int32_t kind) {
  (void)self, (void)context, (void)bin, (void)kind;
  if (Shade_Writes(passType, "shade.output"))
    return 0;
  if (Shade_Writes(passType, "sample.stencil"))
    return 1;
  return Shade_Writes(passType, "surfFlags") ? 2 : -1;
}

// Setup and cleanup are empty because PS_Alloc has already gathered what evaluation needs.
static TextureEvalMethods gProjectMethods = {
    NULL,    NULL, NULL,          Nil_Setup, Nil_Cleanup, PS_Evaluate,       Shade_OwnPassPackets,
    PS_Bind, NULL, Nil_Smoothing, NULL,      Nil_Opaque,  Shade_OwnGetVType, NULL,
    NULL,    NULL, Shade_Shades,  NULL,      NULL,        NULL};

// Both layer types use the same functions; PS_Alloc tells them apart by the item's type and
// records it in the shader field.
const TextureLayerTypeFuncs gProjShaderFuncs = {NULL, NULL, Shade_TypeFlags, PS_AddInputs, NULL, PS_Alloc,
                                                NULL, NULL, NULL, NULL};
const TextureLayerTypeFuncs gProjTextureFuncs = {NULL, NULL, Shade_TypeFlags, PS_AddInputs, NULL, PS_Alloc,
                                                 NULL, NULL, NULL, NULL};

// gShade.evalIID must be set before this runs, as the methods are registered under it and PS_Alloc
// allocates with it. The class itself is defined only if it is not there yet.
void Shade_DefineProjectObject(void) {
  if (!XCOMObjectDefined("sfilt.projectShade"))
    XCOMDefineObject("sfilt.projectShade", ProjectRef);
  XCOMAddInterface("sfilt.projectShade", gShade.evalIID, (XCOMMethod *)&gProjectMethods);
}
