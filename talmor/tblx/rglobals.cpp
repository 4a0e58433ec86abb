/*
** The render item's global and camera elements: one layered shader of
** static layers that copy the render item's and the render camera's
** settings into the "global.*" and "camera.*" packets of every sample.
**
** Then one shader per environment item of the shader tree's environment
** folder: the layered shader of its evaluation stack with static layers
** for its visibility, its sphere (while environment spheres are on) and its
** radiance.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/hygraph.h>
#include <brevik/matrix.h>
#include <brevik/umath.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/rndjob.h"
#include "talmor/shade.h"
#include "talmor/txtr.h"
#include "talmor/tblx.h"

#include "tblx/tblxint.h"

namespace {

/* Camera item channels. */
enum {
  // The first name fixes the number and the rest count up from it, so CAM_DOF is 37 and
  // CAM_USEMASK 60. The reads below pass these straight as channel indices, so inserting or
  // dropping a name silently moves all the names after it to a different channel.
  CAM_FOCALLEN = 29, CAM_APERTUREX, CAM_APERTUREY, CAM_OFFSETX, CAM_OFFSETY, CAM_SQUEEZE,
  CAM_FILMROLL, CAM_FILMFIT, CAM_DOF, CAM_FOCUSDIST, CAM_FSTOP, CAM_IRISBLADES, CAM_IRISROT,
  CAM_IRISBIAS, CAM_DISTORT, CAM_MOTIONBLUR, CAM_BLURLEN, CAM_BLUROFF, CAM_STEREO, CAM_STEREOEYE,
  CAM_STEREOCOMP, CAM_IODIST, CAM_CONVDIST, CAM_PROJTYPE, CAM_TARGET, CAM_CLIPDIST, CAM_CLIPPING,
  CAM_RESOVERRIDE, CAM_RESX, CAM_RESY, CAM_OVERSCAN, CAM_USEMASK
};

/* Channels of the "bakeItemRO" type that hold the bake width and height. */
enum { BAKERO_WIDTH = 11, BAKERO_HEIGHT = 12 };

// The kind picks both the evaluator call and the C type whose bytes Fill stores, so it has to
// agree with the declared type of the packet member.
enum FieldKind { F_FLOAT, F_INT };

/* One packet field copied from a named channel of the render item. */
struct Field {
  // Sixteen bits hold the offset, and the cast in the macros below would cut a larger one without
  // a warning, so packets described here have to stay under 64 KB.
  uint16_t offset;
  uint8_t kind;
  const char *channel;
};

// The member name is turned into a string and doubles as the channel name. A packet member
// therefore has to be spelled exactly like its channel to be listed here; a member whose value
// depends on more than one channel is filled by hand in AddRenderGlobals.
#define FF(T, f) {(uint16_t)offsetof(T, f), F_FLOAT, #f}
#define FI(T, f) {(uint16_t)offsetof(T, f), F_INT, #f}

// Read under the frame evaluation. The camera flags and upAxis of the same packet have no entry
// here because they do not come from render item channels.
const Field kRendering[] = {
    FF(GlobalRenderingPacket, subdRate),   FF(GlobalRenderingPacket, coarseRate),
    FF(GlobalRenderingPacket, fineRate),   FF(GlobalRenderingPacket, fineThresh),
    FF(GlobalRenderingPacket, aaImpMin),   FI(GlobalRenderingPacket, multiGeo),
    FI(GlobalRenderingPacket, allowFurMerge), FI(GlobalRenderingPacket, subdAdapt),
    FI(GlobalRenderingPacket, rendType),   FI(GlobalRenderingPacket, aa),
    FI(GlobalRenderingPacket, aaFilter),   FI(GlobalRenderingPacket, field),
    FI(GlobalRenderingPacket, frmPasses),  FI(GlobalRenderingPacket, bucketX),
    FI(GlobalRenderingPacket, bucketY),    FI(GlobalRenderingPacket, bktOrder),
    FI(GlobalRenderingPacket, bktReverse), FI(GlobalRenderingPacket, bktWrite),
    FI(GlobalRenderingPacket, bktSkip),    FI(GlobalRenderingPacket, bktRefine),
    FI(GlobalRenderingPacket, aRefine),    FI(GlobalRenderingPacket, mergeRad),
    FI(GlobalRenderingPacket, bakeDir),    FI(GlobalRenderingPacket, outputMasking),
    FI(GlobalRenderingPacket, proxyExp),
};

const Field kDisplacement[] = {
    FF(GlobalDisplacementPacket, dispRate),   FF(GlobalDisplacementPacket, dispRatio),
    FF(GlobalDisplacementPacket, dispJitter), FF(GlobalDisplacementPacket, edgeMin),
    FI(GlobalDisplacementPacket, dispEnable), FI(GlobalDisplacementPacket, dispSmooth),
    FI(GlobalDisplacementPacket, dispBump),
};

// Read under the shutter start evaluation. irrUsage and envMIS are left out because another switch
// can force them to 0, and irrLName and irrSName because they are value pointers and not numbers.
const Field kIndirect[] = {
    FF(GlobalIndirectPacket, globRange),  FF(GlobalIndirectPacket, irrRays2),
    FF(GlobalIndirectPacket, irrRate),    FF(GlobalIndirectPacket, irrRatio),
    FF(GlobalIndirectPacket, irrSmooth),  FF(GlobalIndirectPacket, irrRetrace),
    FI(GlobalIndirectPacket, globEnable), FI(GlobalIndirectPacket, globScope),
    FI(GlobalIndirectPacket, globLimit),  FI(GlobalIndirectPacket, globRays),
    FI(GlobalIndirectPacket, globSubs),   FI(GlobalIndirectPacket, globVols),
    FI(GlobalIndirectPacket, globBump),   FI(GlobalIndirectPacket, globSuper),
    FI(GlobalIndirectPacket, globReject), FI(GlobalIndirectPacket, globCaus),
    FI(GlobalIndirectPacket, irrDirect2), FI(GlobalIndirectPacket, irrRays),
    FI(GlobalIndirectPacket, irrVals),    FI(GlobalIndirectPacket, irrGrads),
    FI(GlobalIndirectPacket, irrSample),  FI(GlobalIndirectPacket, irrData),
    FI(GlobalIndirectPacket, irrStart),   FI(GlobalIndirectPacket, irrEnd),
    FI(GlobalIndirectPacket, irrWalk),    FI(GlobalIndirectPacket, irrLEnable),
    FI(GlobalIndirectPacket, irrSEnable), FI(GlobalIndirectPacket, radCache),
    FI(GlobalIndirectPacket, envSample),  FI(GlobalIndirectPacket, envRays),
};

// causMult is absent because it depends on causEnable as well as on its own channel.
const Field kCaustics[] = {
    FI(GlobalCausticsPacket, causTotal), FI(GlobalCausticsPacket, causLocal),
    FI(GlobalCausticsPacket, causWalk),
};

// ambColor is absent because one name stands for three channel indices there, and a table entry
// copies a single one.
const Field kLighting[] = {
    FF(GlobalLightingPacket, ambRad),     FF(GlobalLightingPacket, rayThresh),
    FF(GlobalLightingPacket, rayClamp),   FF(GlobalLightingPacket, rayOffset),
    FI(GlobalLightingPacket, rayShadow),  FI(GlobalLightingPacket, reflDepth),
    FI(GlobalLightingPacket, refrDepth),  FI(GlobalLightingPacket, unbiased),
    FI(GlobalLightingPacket, specSmps),   FI(GlobalLightingPacket, animNoise),
    FI(GlobalLightingPacket, rayAccel),   FI(GlobalLightingPacket, batchSize),
    FI(GlobalLightingPacket, impBoost),   FI(GlobalLightingPacket, directSmps),
    FI(GlobalLightingPacket, directMIS),  FI(GlobalLightingPacket, reflSmps),
    FI(GlobalLightingPacket, refrSmps),   FI(GlobalLightingPacket, subsSmps),
    FI(GlobalLightingPacket, noiseSeed),  FF(GlobalLightingPacket, smpThresh),
};

#undef FF
#undef FI

/* A render item channel by name (the tables above name only existing channels). */
int32_t Channel(const char *name) { return Tblx_RenderChannelIndex(name); }

float Float(CineEval *eval, CineItem *item, int32_t channel) {
  return (float)CineEvalChannel(eval, item, channel);
}

int32_t Int(CineEval *eval, CineItem *item, int32_t channel) {
  return CineEvalChannelInt(eval, item, channel);
}

// Walks a field table, finds each channel by name and writes the value at the field's byte offset.
// The array length is deduced, so a table can grow without another edit. Members not in the table
// are left alone, which is why the callers clear the packet first and set the remaining members
// afterwards.
template <size_t N>
void Fill(void *packet, const Field (&fields)[N], CineEval *eval, CineItem *render) {
  for (const Field &f : fields) {
    // The lookup gives -1 for a name in neither channel table, and the result goes on to the
    // evaluator untested, so a new field needs its channel row in rtypes.cpp first.
    const int32_t ch = Channel(f.channel);
    unsigned char *at = (unsigned char *)packet + f.offset;
    if (f.kind == F_FLOAT) {
      const float v = Float(eval, render, ch);
      // Copying bytes avoids writing through a cast pointer into a packet that is known here as
      // raw memory.
      memcpy(at, &v, sizeof v);
    } else {
      const int32_t v = Int(eval, render, ch);
      memcpy(at, &v, sizeof v);
    }
  }
}

// Adapts XObjectRelease to the void pointer callback that CkptArm1 takes.
void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

int32_t ClampSize(int32_t v) {
  return v < RENDER_SIZE_MIN ? RENDER_SIZE_MIN : v > RENDER_SIZE_MAX ? RENDER_SIZE_MAX : v;
}

// Takes the size from the first source that applies: a "bakeItemRO" bake item, then a vertex map
// bake, then a camera with its resolution override on, then the render item. A bake therefore wins
// over a camera override. Pixel aspect, dpi and region come from the render item in all four
// cases.
void FillResolution(TxCon *c, CineEval *eval, CineItem *camera, CameraResolutionPacket *p) {
  CineItem *render = c->render;
  // The type is looked up by name on each call, and a result of 0 or less means it is not defined;
  // the test below then passes over the bake item instead of testing against a bad type code.
  const int32_t bakeRO = CineLookupType("bakeItemRO");
  if (c->bakeItem && bakeRO > 0 && CineItemTestType(c->bakeItem, bakeRO)) {
    p->width = Int(eval, c->bakeItem, BAKERO_WIDTH);
    p->height = Int(eval, c->bakeItem, BAKERO_HEIGHT);
  } else if (c->bakeVMap) {
    p->width = Int(eval, render, Channel("bakeX"));
    p->height = Int(eval, render, Channel("bakeY"));
  } else if (camera && Int(eval, camera, CAM_RESOVERRIDE)) {
    p->width = Int(eval, camera, CAM_RESX);
    p->height = Int(eval, camera, CAM_RESY);
  } else {
    p->width = Int(eval, render, RENDER_RESX);
    p->height = Int(eval, render, RENDER_RESY);
  }
  /* The sizes a render takes, before any arithmetic on them. */
  p->width = ClampSize(p->width);
  p->height = ClampSize(p->height);
  p->pAspect = Float(eval, render, Channel("pAspect"));
  p->dpi = Float(eval, render, Channel("dpi"));
  // The order is left, right, then the two Y bounds, and the loop below relies on it to choose
  // width or height. These starting values cover the whole frame when the region switch is off.
  double r[4] = {0.0, 1.0, 0.0, 1.0};
  if (Int(eval, render, Channel("region"))) {
    r[0] = CineEvalChannel(eval, render, Channel("regX0"));
    r[1] = CineEvalChannel(eval, render, Channel("regX1"));
    r[2] = CineEvalChannel(eval, render, Channel("regY0"));
    r[3] = CineEvalChannel(eval, render, Channel("regY1"));
  }
  // Turns fractions into pixel positions, where 1.0 means the last pixel and not one past it. At
  // 1280 by 720 the extents are 1279 and 719, so the full region becomes 0, 1279, 0, 719. The
  // clamped sizes are used, so the region fits the size stored in the packet.
  for (int i = 0; i < 4; i++) {
    const int32_t extent = (i < 2 ? p->width : p->height) - 1;
    p->region[i] = (float)Dnint(r[i] * extent);
  }
}

/*
** The frustum at one time: the camera's fields under eval, except the
** transform, `focalLen` and `distort`, which come from xfrmEval.
*/
void FillFrustum(TxCon *c, CineItem *camera, CineEval *eval, CineEval *xfrmEval,
                 CameraFrustumPacket *p) {
  // The caller fills one struct twice, so this wipes the values of the first time. The identity
  // matrices below also depend on it, since they write just the diagonal.
  memset(p, 0, sizeof *p);
  // The fixed view is used without a camera, and also for a single preview that has one. In the
  // second case the camera's lens fields are still copied first, and then the focal length,
  // position and matrices are replaced.
  const int fixedView = !camera || (c->previewFlag && c->single);
  if (camera) {
    p->focalLen = Float(xfrmEval, camera, CAM_FOCALLEN);
    p->distort = Float(xfrmEval, camera, CAM_DISTORT);
    p->focusDist = Float(eval, camera, CAM_FOCUSDIST);
    p->fStop = Float(eval, camera, CAM_FSTOP);
    p->irisRot = Float(eval, camera, CAM_IRISROT);
    p->irisBias = Float(eval, camera, CAM_IRISBIAS);
    p->ioDist = Float(eval, camera, CAM_IODIST);
    p->convDist = Float(eval, camera, CAM_CONVDIST);
    p->blurLen = Float(eval, camera, CAM_BLURLEN);
    p->blurOff = Float(eval, camera, CAM_BLUROFF);
    p->apertureX = Float(eval, camera, CAM_APERTUREX);
    p->apertureY = Float(eval, camera, CAM_APERTUREY);
    p->offsetX = Float(eval, camera, CAM_OFFSETX);
    p->offsetY = Float(eval, camera, CAM_OFFSETY);
    p->squeeze = Float(eval, camera, CAM_SQUEEZE);
    p->target = Float(eval, camera, CAM_TARGET);
    p->clipDist = Float(eval, camera, CAM_CLIPDIST);
    p->clipping = Int(eval, camera, CAM_CLIPPING);
    p->filmFit = Int(eval, camera, CAM_FILMFIT);
    p->projType = Int(eval, camera, CAM_PROJTYPE);
    p->irisBlades = Int(eval, camera, CAM_IRISBLADES);
    // The packet carries the item pointer itself; no reference is taken here. It stays NULL when
    // there is no camera.
    p->camera = camera;
    p->useMask = Int(eval, camera, CAM_USEMASK);
    p->overscan = Float(eval, camera, CAM_OVERSCAN);
    p->filmRoll = Float(eval, camera, CAM_FILMROLL);
  } else {
    p->apertureX = 0.036f;
    p->apertureY = 0.024f;
    p->fStop = 4.0f;
  }
  if (fixedView) {
    for (int i = 0; i < 3; i++)
      p->orientation[i][i] = p->inverse[i][i] = 1.0;
    // The viewpoint starts five units out on Z and is carried through the preview matrix. Only the
    // position follows that matrix: the orientation written above remains the identity.
    const FVector eye = {0.0f, 0.0f, 5.0f};
    FVector at;
    MatrixMultiplyF(&at, &c->preview, &eye);
    p->position[0] = at.x;
    p->position[1] = at.y;
    p->position[2] = at.z;
    // Overwrites the focal length read from the camera above, so this line has to come after the
    // camera block.
    p->focalLen = 0.05f;
    return;
  }
  Matrix m, inv;
  Vector pos;
  XfrmWorldTransform3Off(xfrmEval, camera, &m, &pos);
  // MatrixNormalize is applied to the transposed matrix, so it works on the other set of vectors,
  // and the second transpose restores the layout. The two transposes belong together: with one
  // removed, both the orientation and its inverse would come out transposed.
  MatrixTranspose(&m);
  MatrixNormalize(&m);
  MatrixTranspose(&m);
  memcpy(p->orientation, m.m, sizeof m.m);
  // A matrix that cannot be inverted, such as one from a camera scaled to zero, gives an identity
  // inverse while the orientation keeps the computed matrix.
  if (MatrixInvert(&inv, &m))
    memcpy(p->inverse, inv.m, sizeof inv.m);
  else
    for (int i = 0; i < 3; i++)
      p->inverse[i][i] = 1.0;
  p->position[0] = (float)pos.x;
  p->position[1] = (float)pos.y;
  p->position[2] = (float)pos.z;
}

// Builds one shader from static packets read at three times: the frame for rendering, displacement
// and resolution, the shutter start for the light settings and the first frustum, and the shutter
// end for the moving part of the second frustum. It needs an open checkpoint, which
// TxCon_AddGlobals supplies.
void AddRenderGlobals(TxCon *c) {
  CineItem *render = c->render;
  CineEval *eval = c->frame;
  CineEval *start = TxConGetEvalStart(c);
  CineEval *end = TxConGetEvalEnd(c);
  // The fallbacks run in this order so that a missing end takes the already repaired start. With
  // neither present, both frustums are read from the frame evaluation and come out equal, which
  // means no camera movement.
  if (!start)
    start = eval;
  if (!end)
    end = start;

  XObject shader = LShaderAllocate("sample", NULL, NULL, NULL);
  // Armed straight after the allocation, so the release is registered before any evaluator call
  // that could raise. No explicit release appears further down.
  CkptArm1(1, ReleaseArm, shader);

  // A camera set on the context wins. Otherwise the render item's camera index decides, read at
  // the frame time; an index past the linked cameras gives the last one, and the result can still
  // be NULL.
  CineItem *camera = c->camera ? c->camera : RenderCamera(CineItemContext(render), eval);
  // Recorded even when NULL, so a camera from an earlier run does not linger in the context.
  c->cameraInUse = camera;

  GlobalRenderingPacket rendering;
  memset(&rendering, 0, sizeof rendering);
  Fill(&rendering, kRendering, eval, render);
  // Without a camera the five flags keep the 0 from the memset, which turns motion blur, depth of
  // field and stereo off.
  if (camera) {
    rendering.camMotionBlur = Int(eval, camera, CAM_MOTIONBLUR);
    rendering.camDof = Int(eval, camera, CAM_DOF);
    rendering.camStereo = Int(eval, camera, CAM_STEREO);
    rendering.camStereoEye = Int(eval, camera, CAM_STEREOEYE);
    rendering.camStereoComp = Int(eval, camera, CAM_STEREOCOMP);
  }
  rendering.upAxis = SceneUpAxis(eval);
  LShaderAddStatic(shader, 0, "global.rendering", &rendering, sizeof rendering);

  GlobalDisplacementPacket displacement;
  memset(&displacement, 0, sizeof displacement);
  Fill(&displacement, kDisplacement, eval, render);
  LShaderAddStatic(shader, 0, "global.displacement", &displacement, sizeof displacement);

  GlobalIndirectPacket indirect;
  memset(&indirect, 0, sizeof indirect);
  Fill(&indirect, kIndirect, start, render);
  // The cache switch overrides the usage: with irrCache on and the default usage of 3 the packet
  // gets 3, with irrCache off it gets 0, a value that the usage choices do not include.
  indirect.irrUsage = Int(start, render, Channel("irrCache")) ? Int(start, render, Channel("irrUsage")) : 0;
  // Tests the envSample already in the packet, so Fill has to run first. By default envSample is
  // off, and envMIS becomes 0 although its channel defaults to 3.
  indirect.envMIS = indirect.envSample ? Int(start, render, Channel("envMIS")) : 0;
  indirect.irrLName = CineEvalChannelVal(start, render, Channel("irrLName"));
  indirect.irrSName = CineEvalChannelVal(start, render, Channel("irrSName"));
  LShaderAddStatic(shader, 0, "global.indirect", &indirect, sizeof indirect);

  GlobalCausticsPacket caustics;
  memset(&caustics, 0, sizeof caustics);
  Fill(&caustics, kCaustics, start, render);
  // Caustics are off by default, so the multiplier in the packet is then 0 even though the
  // channel's own default is 1.0.
  caustics.causMult = Int(start, render, Channel("causEnable")) ? Float(start, render, Channel("causMult")) : 0.0f;
  LShaderAddStatic(shader, 0, "global.caustics", &caustics, sizeof caustics);

  GlobalLightingPacket lighting;
  memset(&lighting, 0, sizeof lighting);
  Fill(&lighting, kLighting, start, render);
  // The name gives the index of the red component; green and blue are the next two, here 0, 1 and
  // 2.
  const int32_t amb = Channel("ambColor");
  for (int i = 0; i < 3; i++)
    lighting.ambColor[i] = Float(start, render, amb + i);
  LShaderAddStatic(shader, 0, "global.lighting", &lighting, sizeof lighting);

  CameraResolutionPacket resolution;
  memset(&resolution, 0, sizeof resolution);
  FillResolution(c, eval, camera, &resolution);
  LShaderAddStatic(shader, 0, "camera.resolution", &resolution, sizeof resolution);

  CameraFrustumPacket frustum;
  FillFrustum(c, camera, start, start, &frustum);
  LShaderAddStatic(shader, 0, "camera.frustum", &frustum, sizeof frustum);
  // Refills the struct that was just added, so the first add has to stay ahead of this call.
  FillFrustum(c, camera, start, end, &frustum);
  LShaderAddStatic(shader, 0, "camera.frustum_T1", &frustum, sizeof frustum);

  TxConAddElement(c, NULL, shader);
}

/* Environment item channels. */
enum {
  // Counted from 0, which makes ENV_POS 10; the position uses 10, 11 and 12, so a name added after
  // ENV_POS would have to start at 13.
  ENV_STACK = 0, ENV_RADIANCE, ENV_VISCAM, ENV_VISIND, ENV_VISREFL, ENV_VISREFR, ENV_SPHEREVIS,
  ENV_SIZE, ENV_FLATTEN, ENV_GROUNDHEIGHT, ENV_POS
};
// GROUP_TYPE repeats the value that rcamera.cpp defines for itself, so the two have to be kept
// equal.
enum { ENVIRONMENT_TYPE = 10, LAYER_TYPE = 12, GROUP_TYPE = 1, CLIP_TYPE = 2 };

/* Appends to the context's clip list the media clips linked from the
** environment's enabled colour layers. */
void GatherClips(TxCon *c, CineEval *eval, CineItem *env) {
  Cinema *scene = CineItemContext(env);
  HyGraph *graph = TextureLayerHyGraph(scene);
  const int32_t count = CineSubItemCount(scene, env);
  for (int32_t i = 0; i < count; i++) {
    CineItem *layer = CineSubItemByIndex(scene, env, i);
    if (!layer || !CineItemTestType(layer, LAYER_TYPE) || !Int(eval, layer, TLAYER_CHAN_ENABLE))
      continue;
    // The effect name is read through the action, while the enable switch above uses the
    // evaluation. With no action the name is NULL and the layer is passed over, so no clips are
    // gathered at all.
    DString *effect = c->action ? (DString *)CineActionValueCust(c->action, layer, TLAYER_CHAN_EFFECT) : NULL;
    const char *text = effect ? DStringString(effect) : NULL;
    if (!text || strcmp(text, "envColor") != 0 || !graph)
      continue;
    const int32_t links = HyGraphFwdCount(graph, layer);
    for (int32_t k = 0; k < links; k++) {
      CineItem *to = (CineItem *)HyGraphFwdByIndex(graph, layer, k);
      // An item that tests as a group is skipped even if it also tests as a clip. Nothing checks
      // for repeats: a clip linked from two enabled layers is appended twice.
      if (to && !CineItemTestType(to, GROUP_TYPE) && CineItemTestType(to, CLIP_TYPE))
        OrdAppend(&c->envClips, to);
    }
  }
}

/* One environment's shader: its stack's layers and its statics. */
void AddEnvironment(TxCon *c, CineEval *eval, CineItem *env, EvalStack *stack) {
  EnvVisibilityPacket visibility;
  visibility.visCam = Int(eval, env, ENV_VISCAM);
  visibility.visInd = Int(eval, env, ENV_VISIND);
  visibility.visRefl = Int(eval, env, ENV_VISREFL);
  visibility.visRefr = Int(eval, env, ENV_VISREFR);
  // Runs before the shader is created, so the clips stay on the list even if creation returns NULL
  // and this environment adds no element.
  if (visibility.visCam || visibility.visRefl || visibility.visInd)
    GatherClips(c, eval, env);

  XObject shader = TableauShaderCreate(eval, c->nodal, stack, NULL, NULL, NULL);
  if (!shader)
    return;
  // Registered with the checkpoint that AddEnvironments opens for this one environment.
  CkptArm1(1, ReleaseArm, shader);
  TableauShaderSetTableau(shader, TxConGetTableau(c));
  LShaderAddStatic(shader, 0, "environment.visibility", &visibility, sizeof visibility);
  if (RenderEnvSphereIsEnabled()) {
    EnvShapePacket shape;
    memset(&shape, 0, sizeof shape);
    shape.sphereVis = Int(eval, env, ENV_SPHEREVIS);
    shape.size = Float(eval, env, ENV_SIZE);
    shape.groundHeight = Float(eval, env, ENV_GROUNDHEIGHT);
    shape.flattenGround = Int(eval, env, ENV_FLATTEN);
    for (int i = 0; i < 3; i++)
      shape.pos[i] = CineEvalChannel(eval, env, ENV_POS + i);
    Matrix rotation, inverse;
    CineItem *locator = TLayerLocator(env);
    if (locator)
      XfrmWorldRotation(eval, locator, &rotation);
    // The rotation is set only when there is a locator, and the test order keeps an unset matrix
    // from being inverted. With no locator, or a rotation that cannot be inverted, the inverse is
    // the identity, built on the zeros from the memset.
    if (locator && MatrixInvert(&inverse, &rotation))
      memcpy(shape.inverse, inverse.m, sizeof inverse.m);
    else
      for (int i = 0; i < 3; i++)
        shape.inverse[i][i] = 1.0;
    LShaderAddStatic(shader, 0, "environment.shape", &shape, sizeof shape);
  }
  EnvColorPacket color;
  memset(&color, 0, sizeof color);
  const float radiance = Float(eval, env, ENV_RADIANCE);
  // Stores the bit pattern of the float in the word and does not convert the number: a radiance of
  // 1.0 is stored as 0x3F800000, not as 1.
  memcpy(&color.word, &radiance, sizeof radiance);
  LShaderAddStatic(shader, 1000, "environment.color", &color, sizeof color);
  TxConAddElement(c, NULL, shader);
}

/* The environments among the sub-shaders of the shader tree's environment folder, last first. */
void AddEnvironments(TxCon *c) {
  CineItem *root = ShaderGetRootFolder(c->render, ENVIRONMENT_TYPE, 0);
  // Emptied before the early return, so a scene without an environment folder does not keep the
  // clips of an earlier build.
  c->envClips.count = 0;
  if (!root)
    return;
  CineEval *eval = c->frame;
  Cinema *scene = CineItemContext(root);
  for (int32_t i = CineSubShaderCount(scene, root) - 1; i >= 0; i--) {
    CineItem *env = CineSubShaderByIndex(scene, root, i);
    if (!env || !CineItemTestType(env, ENVIRONMENT_TYPE))
      continue;
    EvalStack *stack = (EvalStack *)CineEvalChannelVal(eval, env, ENV_STACK);
    if (!stack)
      continue;
    // One checkpoint per environment, opened after the skips above so that no continue leaves it
    // open. If an environment raises, the error is passed on and the remaining ones are not added.
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    AddEnvironment(c, eval, env, stack);
    CkptEnd();
  }
}

}  // namespace

namespace {

/* The render item's Tableau source: both adders add the globals. */
void AddRenderElements(void *data, CineItem *item, TxCon *context) {
  (void)data;
  (void)item;
  TxCon_AddGlobals(context);
}

const TableauItemFuncs kRenderSource = {AddRenderElements, AddRenderElements, NULL, NULL,
                                        NULL,              NULL,              NULL};

}  // namespace

/* Tblx_RegisterRenderSource: see tblxint.h. */
void Tblx_RegisterRenderSource(void) {
  if (Tblx_Registered(32))
    return;
  TableauIfcRegister();
  TableauItemPackage("polyRender", &kRenderSource, NULL);
  // Set last, so a raise in either registration leaves the bit clear and a later call can try
  // again.
  gTblx.registered |= 32;
}

/* TxCon_AddGlobals: see tblxint.h. */
void TxCon_AddGlobals(TxCon *c) {
  // The functions below use the context and its render item without testing them, so this is their
  // guard.
  if (!c || !c->render)
    return;
  // Covers just the globals and is closed before AddEnvironments, which opens its own. If the
  // globals raise, the environments are not reached.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  AddRenderGlobals(c);
  CkptEnd();
  AddEnvironments(c);
}
