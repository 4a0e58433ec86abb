/*
** The locator packages: "locator" with its sub-types camera, light and
** group locator, the shared state package "uistate", the drawing-state
** value types "glstate" and "layerXfrm", the item types of the unit and the
** draw size given to new locators.
**
** The renderer reads these channels by index, so the order of every table
** here is part of the contract: a locator's channels follow the 12 of the
** core transform package (its `visible` is channel 12, `glstate` 22).
*/
#include <atomic>
#include <stddef.h>
#include <string.h>

#include <brevik/heap.h>
#include <brevik/undo.h>

#include "iloc/ilocint.h"

// Registers the locator family with the host: two struct-valued types, the channel packages and
// the item types, most of it as static tables passed to the registry calls. The code that runs
// later is small. A size set through ILocSetDrawSize goes through an undo step into one atomic
// global, and the locator's item event copies that global into the size channel of a newly made
// locator. ILocVisible works the other way, reading a finished glstate value out of an evaluation.
// The value types, packages and item types are tied together by name strings and fixed channel
// indexes, so a change in one table has to be matched in the others.
static_assert(offsetof(ILocXfrmBlock, center) == 0, "the work-plane vector comes first");
// A reader that takes the matrix from byte 96 of the raw value depends on this, so a field added
// ahead of it stops the build here.
static_assert(offsetof(ILocXfrmBlock, matrix) == 96, "the work-plane matrix is read at 96");
static_assert(offsetof(ILocGLState, flags) == 2 * sizeof(ILocXfrmBlock), "flags after the blocks");

/* ---- Value types ---------------------------------------------------------------------------- */

static void BlockInit(ILocXfrmBlock *b) {
  // Writes only the diagonals, so the block must already be zeroed. Both matrices then become
  // identities and the center vector stays 0.
  for (int32_t i = 0; i < 3; i++)
    b->rotation.m[i][i] = b->matrix.m[i][i] = 1.0;
}

static void *GLStateAlloc(ExoType *type) {
  (void)type;
  ILocGLState *s = (ILocGLState *)StdAlloc(sizeof(ILocGLState));
  // Clears flags as well, so a fresh value has no hidden bit and ILocVisible gives 1 for it.
  memset(s, 0, sizeof *s);
  BlockInit(&s->block[0]);
  BlockInit(&s->block[1]);
  return s;
}

static void GLStateFree(ExoType *type, void *value) {
  (void)type;
  // FreeHeap is told the block's size, so this must name the same struct that GLStateAlloc
  // allocated.
  if (value)
    FreeHeap(value, sizeof(ILocGLState));
}

static void *LayerXfrmAlloc(ExoType *type) {
  (void)type;
  ILocXfrmBlock *b = (ILocXfrmBlock *)StdAlloc(sizeof(ILocXfrmBlock));
  memset(b, 0, sizeof *b);
  BlockInit(b);
  return b;
}

static void LayerXfrmFree(ExoType *type, void *value) {
  (void)type;
  if (value)
    FreeHeap(value, sizeof(ILocXfrmBlock));
}

/* Both types copy the whole value for the copy and set operations (the
** value's size is the type's size) and fail every other operation. */
static int32_t WholeCopy(ExoType *type, void *value, uint32_t op, void *arg) {
  // A missing value or source also gives -1, before anything is written.
  if ((op != EXO_M_COPY && op != EXO_M_SET) || !value || !arg)
    return -1;
  // Setting a value from itself succeeds without copying, because memcpy must not be given
  // overlapping blocks.
  if (value != arg)
    memcpy(value, arg, (size_t)type->size);
  return 1;
}

static void *SelfInfo(ExoType *type, void *value, uint32_t op, void *arg) {
  (void)type;
  (void)arg;
  // Hands out the stored struct itself rather than a copy, so it is valid only as long as the
  // value is.
  return op == EXO_I_RAWPTR ? value : NULL;
}

// The size here is the byte count WholeCopy uses, so it must match the struct the alloc function
// makes; a larger one would copy past the end of the block.
static ExoType gGLStateType = {"glstate", 0, sizeof(ILocGLState), GLStateAlloc, GLStateFree,
                               SelfInfo, WholeCopy};
static ExoType gLayerXfrmType = {"layerXfrm", 0, sizeof(ILocXfrmBlock), LayerXfrmAlloc,
                                 LayerXfrmFree, SelfInfo, WholeCopy};

/* A registry started again still holds the types: 0 from ExoTypeDefine then. */
void ILoc_DefineGLState(void) { ExoTypeDefine(&gGLStateType); }
void ILoc_DefineLayerXfrm(void) { ExoTypeDefine(&gLayerXfrmType); }

/* ---- Draw size ------------------------------------------------------------------------------ */

static std::atomic<double> gDrawSize{0.0};

// Relaxed order is enough because the size is a single number and no other data is published along
// with it.
double ILocDrawSize(void) { return gDrawSize.load(std::memory_order_relaxed); }

/* The undo step swaps the stored size with the global: applying, undoing
** and redoing all swap. */
static void DrawSizeApply(void *data, int32_t code, void *blockData) {
  (void)code;
  (void)blockData;
  double *held = (double *)data;
  // With 2.0 held and 0.0 in the global, applying leaves 2.0 in the global and 0.0 held. Undoing
  // swaps them back, and redoing swaps again, so one function serves all three whatever the code.
  double old = gDrawSize.exchange(*held, std::memory_order_relaxed);
  *held = old;
}

static void DrawSizeFree(void *data, int32_t code) {
  (void)code;
  // Frees whichever size the step holds at that moment, the new or the old one; the global has its
  // own copy of the number.
  FreeHeap(data, sizeof(double));
}

// The same release as DrawSizeFree, in the one-argument form that CkptArm1 takes.
static void DrawSizeFreeArm(void *data) { FreeHeap(data, sizeof(double)); }

/* ILocSetDrawSize: see iloc.h. */
void ILocSetDrawSize(double size) {
  // The nonzero branch is the error path: it passes the error on, so callers must expect this
  // function to raise.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // Holds the requested size until the step is applied. Negative input is stored as 0.0, so -3.0
  // becomes 0.0.
  double *held = (double *)StdAlloc(sizeof(double));
  *held = size < 0.0 ? 0.0 : size;
  // Must come before the step is applied, or an error raised there would leak the block.
  CkptArm1(0, DrawSizeFreeArm, held); /* the data stays ours when the step fails */
  // The global is not written directly here: DrawSizeApply does it, which is what leaves the old
  // size in held for undo. From here the step owns the block and releases it through DrawSizeFree.
  UndoApplyPending(0, DrawSizeApply, held, DrawSizeFree);
  CkptEnd();
}

/* ILocVisible: see iloc.h. */
int32_t ILocVisible(CineItem *item, CineEval *eval) {
  if (!item || !eval)
    return 0;
  // The answer comes from the evaluated glstate value, not from the visible channel, and a missing
  // value counts as not visible.
  const ILocGLState *s = (const ILocGLState *)CineEvalChannelVal(eval, item, ILOC_CHAN_GLSTATE);
  if (!s)
    return 0;
  // Only the hidden bit decides; other bits in flags have no effect on the result.
  return (s->flags & ILOC_GLSTATE_HIDDEN) ? 0 : 1;
}

/* ---- Packages ------------------------------------------------------------------------------- */

#define HINT_END {-1, NULL}

// A channel holds the number and the text names it, so renumbering an entry changes what stored
// values mean. The -1 entry ends each table. Only this table has allOff; the plain state channels
// stop at 2.
static const TextHint kVisibleHints[] = {{0, "default"}, {1, "on"}, {2, "off"}, {3, "allOff"}, HINT_END};
static const TextHint kStateHints[] = {{0, "default"}, {1, "on"}, {2, "off"}, HINT_END};
static const TextHint kDrawShapeHints[] = {{0, "default"}, {1, "custom"}, HINT_END};
static const TextHint kLinkHints[] = {{0, "none"}, {1, "line"}, {2, "custom"}, HINT_END};
static const TextHint kDeformModeHints[] = {{0, "world"}, {1, "local"}, {2, "rotYZ"},
                                            {3, "rotXZ"}, {4, "rotXY"}, HINT_END};
static const TextHint kFallHints[] = {{0, "none"}, {1, "invdist"}, {2, "invdist2"}, HINT_END};
static const TextHint kShadHints[] = {{0, "none"}, {1, "raytrace"}, {2, "shadowmap"}, HINT_END};
// Here the text gives a limit, not the name of a choice: samples, with default 64, has 1 as its
// minimum.
static const TextHint kMin1Hints[] = {{1, "&min"}, HINT_END};
static const TextHint kMin0Hints[] = {{0, "&min"}, HINT_END};
static const TextHint kLinkModeHints[] = {{0, "include"}, {1, "exclude"}, HINT_END};
static const TextHint kFilmFitHints[] = {{0, "fill"}, {1, "horizontal"}, {2, "vertical"},
                                         {3, "overscan"}, HINT_END};
static const TextHint kFStopHints[] = {{1, "%min"}, HINT_END};
static const TextHint kBiasHints[] = {{0, "&min"}, {1, "&max"}, HINT_END};
static const TextHint kEyeHints[] = {{0, "left"}, {1, "right"}, {2, "both"}, HINT_END};
static const TextHint kStereoCompHints[] = {
    {0, "stereoNone"},    {1, "anaRedCyan"},      {2, "anaGrayscale"},
    {3, "anaRedCyanHalf"}, {4, "anaRedCyanOpt"},  {5, "anaRedBlueLS"},
    {6, "sideBySide"},    {7, "sideBySideFull"},  {8, "sideBySideCross"},
    {9, "sideBySideCrossFull"}, HINT_END};
static const TextHint kProjHints[] = {{0, "persp"},      {1, "ortho"},     {2, "cylindrical"},
                                      {3, "cylindricalvr"}, {4, "spherical"}, {5, "sphericalvr"},
                                      HINT_END};
static const TextHint kSpaceHints[] = {{0, "none"}, {1, "space2d"}, {2, "space3d"}, HINT_END};

// Expands to several arguments of the CinePackageAddChannel list, where modifiers belong to the
// channel before them. A CINE_INTERNAL or CINE_USERHINTS written after one of these macros
// therefore applies to that channel.
#define INT_CH(name, def, hints) \
  CINE_CHANNEL(name, 0, "integer"), CINE_DEFINT(def), CINE_INTHINTS(hints, 0)
#define BOOL_CH(name, def) CINE_CHANNEL(name, 0, "boolean"), CINE_DEFINT(def)
#define FLT_CH(name, type, def) CINE_CHANNEL(name, 0, type), CINE_DEFAULT(def)
// Gives no default value. The cast keeps the null a pointer, where a bare 0 in a variable argument
// list would be passed as an int.
#define OBJ_CH(name, type) CINE_CHANNEL(name, 0, type), CINE_VALUETYPE(0, (const char *)0)

// Turns a zero result into a raised error, so a define function stops at its first failure. What
// was registered before that is not taken back here.
static void Check(int32_t ok) {
  if (!ok)
    CkptRecover(KXe_FAILED);
}

/* The locator's item event: a new locator made from nothing (no event
** data, no source) gets the current draw size as its size. */
static KxResult LocatorEvent(CineItem *item, void *local, int32_t code, void *arg) {
  (void)local;
  // An item with a source is left alone, so duplicating a locator does not replace its size with
  // the current draw size.
  if (code != CINE_MSG_NEWITEM || arg || !item || CineItemSource(item))
    return 0;
  CineAction *setup = CineActionGetDefault(CineItemContext(item), CINE_ACTION_SETUP);
  // Without a setup action the size stays at the channel default of 1.0. With one, a new locator
  // gets 0.0 until ILocSetDrawSize has stored something else, since the global starts at 0.0.
  if (setup)
    CineActionSetConstant(setup, item, ILOC_CHAN_SIZE, ILocDrawSize());
  return 0;
}

/* The locator's query: code 8 (allowed parent types) gives the list {3}. */
static const int32_t kParentTypes[] = {ILOC_TYPE_LOCATOR, 0};

static KxResult LocatorQuery(CineItem *item, void *local, int32_t code, void *arg) {
  (void)item;
  (void)local;
  // A result of 0 means the query was not answered and arg was left untouched.
  if (code != CINE_MSG_PARENTS || !arg)
    return 0;
  *(const int32_t **)arg = kParentTypes;
  return 1;
}

static void DefineLocator(void) {
  CinePackageDefine("locator");
  CinePackageSetLocal("locator", LocatorQuery, LocatorEvent, 0);
  // Counting from 12, size is 16, dissolve 21, glstate 22 and pid 28. A channel inserted before
  // glstate would move it off the index ILocVisible reads.
  Check(CinePackageAddChannel(
      "locator", INT_CH("visible", 0, kVisibleHints), INT_CH("render", 0, kStateHints),
      INT_CH("select", 0, kStateHints), INT_CH("lock", 0, kStateHints),
      FLT_CH("size", "float", 1.0), INT_CH("drawShape", 0, kDrawShapeHints),
      INT_CH("link", 0, kLinkHints), INT_CH("center", 0, kStateHints),
      INT_CH("pivot", 0, kStateHints), FLT_CH("dissolve", "percent", 0.0),
      OBJ_CH("glstate", "glstate"), CINE_INTERNAL, CINE_CHANNEL("hVisible", 0, "integer"),
      CINE_DEFINT(0), CINE_INTERNAL, OBJ_CH("glsurf", "objref"), CINE_INTERNAL,
      BOOL_CH("silhouette", 0), INT_CH("deformMode", 0, kDeformModeHints),
      OBJ_CH("deformation", "objref"), CINE_INTERNAL, FLT_CH("pid", "float", 0.0),
      CINE_CHANNEL_END));
}

static void DefineLight(void) {
  CinePackageDefine("light");
  // The integer defaults index their hint tables: fallType 2 is invdist2, shadType 1 is raytrace
  // and linkMode 1 is exclude.
  Check(CinePackageAddChannel(
      "light", FLT_CH("radiance", "light", 3.0), INT_CH("fallType", 2, kFallHints),
      CINE_CHANNEL("range", 0, "percent"), CINE_VALUETYPE(0, "distance"), CINE_DEFAULT(1.0),
      CINE_INTERNAL, INT_CH("shadType", 1, kShadHints), CINE_CHANNEL("shadRes", 0, "integer"),
      CINE_DEFINT(1024), FLT_CH("shadSpot", "float", 1.0), INT_CH("samples", 64, kMin1Hints),
      FLT_CH("importance", "percent", 1.0), CINE_USERHINTS(kMin0Hints, 0),
      BOOL_CH("visCam", 0), BOOL_CH("visRefl", 0), BOOL_CH("visRefr", 0),
      OBJ_CH("stack", "evalstack"), FLT_CH("target", "distance", 4.0),
      BOOL_CH("volumetrics", 0), CINE_CHANNEL("vsamples", 0, "integer"), CINE_DEFINT(40),
      FLT_CH("vdissolve", "percent", 0.0), BOOL_CH("linkEnable", 0),
      INT_CH("linkMode", 1, kLinkModeHints), CINE_CHANNEL_END));
}

static void DefineCamera(void) {
  CinePackageDefine("camera");
  // Here too defaults must exist in their hint tables: filmFit 0 is fill, stereoEye 2 is both and
  // projType 0 is persp.
  Check(CinePackageAddChannel(
      "camera", FLT_CH("focalLen", "focallength", 0.05), FLT_CH("apertureX", "distance", 0.036),
      FLT_CH("apertureY", "distance", 0.024), FLT_CH("offsetX", "distance", 0.0),
      FLT_CH("offsetY", "distance", 0.0), FLT_CH("squeeze", "float", 1.0),
      FLT_CH("filmRoll", "angle", 0.0), INT_CH("filmFit", 0, kFilmFitHints), BOOL_CH("dof", 0),
      FLT_CH("focusDist", "distance", 1.0), FLT_CH("fStop", "float", 4.0),
      CINE_USERHINTS(kFStopHints, 0), INT_CH("irisBlades", 0, kMin0Hints),
      FLT_CH("irisRot", "angle", 0.0), FLT_CH("irisBias", "percent", 0.5),
      CINE_USERHINTS(kBiasHints, 0), FLT_CH("distort", "float", 0.0), BOOL_CH("motionBlur", 0),
      FLT_CH("blurLen", "percent", 0.5), FLT_CH("blurOff", "percent", 0.0), BOOL_CH("stereo", 0),
      INT_CH("stereoEye", 2, kEyeHints), INT_CH("stereoComp", 0, kStereoCompHints),
      FLT_CH("ioDist", "distance", 0.065), FLT_CH("convDist", "distance", 2.0),
      INT_CH("projType", 0, kProjHints), FLT_CH("target", "distance", 4.0),
      FLT_CH("clipDist", "distance", 4.0), BOOL_CH("clipping", 0), BOOL_CH("resOverride", 0),
      CINE_CHANNEL("resX", 0, "integer"), CINE_DEFINT(1280), CINE_CHANNEL("resY", 0, "integer"),
      CINE_DEFINT(720), FLT_CH("overscan", "percent", 1.0), BOOL_CH("useMask", 1),
      BOOL_CH("useImages", 1), BOOL_CH("useBGImage", 1), BOOL_CH("useFGImage", 1),
      CINE_CHANNEL_END));
}

/* ILoc_DefinePackages: "locator", "light", "camera", "groupLocator" and
** "uistate" with their channels.  Raises. */
void ILoc_DefinePackages(void) {
  DefineLocator();
  DefineLight();
  DefineCamera();
  CinePackageDefine("groupLocator");
  Check(CinePackageAddChannel("groupLocator", INT_CH("space", 0, kSpaceHints), CINE_CHANNEL_END));
  CinePackageDefine("uistate");
  // Repeats the names of the locator's first four channels, but visible uses the plain state hints
  // here and so has no allOff.
  Check(CinePackageAddChannel("uistate", INT_CH("visible", 0, kStateHints),
                              INT_CH("render", 0, kStateHints), INT_CH("select", 0, kStateHints),
                              INT_CH("lock", 0, kStateHints), CINE_CHANNEL_END));
}

/* ILoc_DefineTypes: the item types 48 (scene), 3 (locator), 6 (camera),
** 5 (light) and 17 (group locator) with their tags.  Raises. */
void ILoc_DefineTypes(void) {
  // The registry must return the very number asked for, because the rest of the unit uses these
  // constants directly; any other result raises.
  Check(CineDefineType(ILOC_TYPE_SCENE, 0, "scene") == ILOC_TYPE_SCENE);
  // Has to precede the camera, light and group locator, which name this type as their parent.
  Check(CineDefineType(ILOC_TYPE_LOCATOR, XFRM_TYPE_CORE, "locator") == ILOC_TYPE_LOCATOR);
  // The tag refers to the channel by name, so renaming deformation in DefineLocator means changing
  // it here too.
  CineTypeAddTag(ILOC_TYPE_LOCATOR, "deformation.channel", "deformation");
  Check(CineDefineType(ILOC_TYPE_CAMERA, ILOC_TYPE_LOCATOR, "camera") == ILOC_TYPE_CAMERA);
  Check(CineDefineType(ILOC_TYPE_LIGHT, ILOC_TYPE_LOCATOR, "light") == ILOC_TYPE_LIGHT);
  CineTypeAddTag(ILOC_TYPE_LIGHT, "pkg.createCmd", "-");
  Check(CineDefineType(ILOC_TYPE_GROUPLOCATOR, ILOC_TYPE_LOCATOR, "groupLocator") == ILOC_TYPE_GROUPLOCATOR);
  CineTypeAddTag(ILOC_TYPE_GROUPLOCATOR, "isMaskItem", ".");
}
