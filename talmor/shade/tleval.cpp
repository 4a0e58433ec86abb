/*
** Evaluator helpers: the default operations and those shared by the
** evaluators with a vector type of their own, the views of a
** "shaderStack" stack's top filter, and the per-thread scratch sample
** vectors.
**
** The scratch stack is a sized thread slot: each thread's block holds an
** array of sample vectors of the thread's own render sample vector type
** and a level.  Taking and giving are strictly nested and touch only the
** calling thread's block, so they take no lock; the slot's clean-up
** destroys a thread's vectors when the thread ends (or the unit stops).
*/
#include <math.h>
#include <string.h>

#include <brevik/heap.h>

#include "shade/shadeint.h"

/* ---- Default operations ------------------------------------------------------------------------ */

KxResult Nil_Setup(XObject self, int32_t pass) {
  (void)self;
  (void)pass;
  return 0;
}

void Nil_Cleanup(XObject self) { (void)self; }

int32_t Nil_Smoothing(XObject self, double *a, double *b, int32_t *c, int32_t *d, int32_t *e) {
  (void)self;
  (void)a;
  (void)b;
  (void)c;
  (void)d;
  (void)e;
  return 0;
}

int32_t Nil_Opaque(XObject self) {
  (void)self;
  return 0;
}

int32_t Nil_Implicit(XObject self) {
  (void)self;
  return 0;
}

int32_t Nil_Shader(XObject self) {
  (void)self;
  return 0;
}

int32_t Nil_Material(XObject self) {
  (void)self;
  return 0;
}

/* ---- Evaluators with a vector type of their own ------------------------------------------------------ */

/* The record of such an evaluator begins with its vector type. */
typedef struct OwnTyped {
  XObject vtype;
} OwnTyped;

static XObject OwnType(XObject self) { return ((const OwnTyped *)XObjectCastTrans(self))->vtype; }

/* Shade_OwnPassPackets: see shadeint.h. */
XObject Shade_OwnPassPackets(XObject self, XObject passType, XObject out) {
  (void)passType, (void)out;
  return OwnType(self);
}

/* Shade_OwnGetVType: see shadeint.h. */
KxResult Shade_OwnGetVType(XObject self, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = XObjectAddRef(OwnType(self));
  return 0;
}

/* Shade_Shades: see shadeint.h. */
int32_t Shade_Shades(XObject self) {
  (void)self;
  return 1;
}

/* Shade_LayerTypeVType: see shadeint.h. */
XObject Shade_LayerTypeVType(XObject view) {
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  if (CKPT_BEGIN()) {
    XObjectRelease(type);
    CkptPropagate();
    return NULL;
  }
  TextureLayerWrapper *w = Shade_Wrapper(view);
  if (w && w->type && w->type->vtype)
    VTypeMerge(type, w->type->vtype);
  CkptEnd();
  return type;
}

/* Shade_Writes: see shadeint.h. */
int32_t Shade_Writes(XObject type, const char *packet) {
  return type && VTypeTestNameSet(type, packet) != 0;
}

/* Shade_TypeFlags: see shadeint.h. */
uint32_t Shade_TypeFlags(XObject view, const TextureLayerChanDesc *desc) {
  (void)view, (void)desc;
  return 2;
}

/* Shade_ImagePixel: see shadeint.h. */
void Shade_ImagePixel(Image image, int32_t width, int32_t height, double x, double y, double invGamma,
                      float rgba[4]) {
  /* A position that is not a number, or below 0, reads the first pixel. */
  int32_t px = x >= 1.0 ? (x < (double)width ? (int32_t)x : width - 1) : 0;
  int32_t py = y >= 1.0 ? (y < (double)height ? (int32_t)y : height - 1) : 0;
  rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0.0f;
  ImageGetPixel(image, (uint32_t)px, (uint32_t)py, IMAGE_RGBAFP, rgba);
  if (invGamma != 1.0)
    for (int k = 0; k < 3; k++)
      rgba[k] = (float)pow(rgba[k] > 0.0f ? rgba[k] : 0.0f, invGamma);
}

/* ---- Stack views ------------------------------------------------------------------------------------ */

static XObject StackPath(EvalStack *stack, int32_t path) {
  return stack && gShade.starts && path >= 0 ? EvalStackPath(stack, path) : NULL;
}

/* TxtrEvalFromStack, TxtrMaskFromStack, TxtrGLFromStack, ShadeStackTextureVMap: see shade.h. */
XObject TxtrEvalFromStack(EvalStack *stack) { return StackPath(stack, gShade.pathEval); }
XObject TxtrMaskFromStack(EvalStack *stack) { return StackPath(stack, gShade.pathMask); }
XObject TxtrGLFromStack(EvalStack *stack) { return StackPath(stack, gShade.pathGL); }
XObject ShadeStackTextureVMap(EvalStack *stack) { return StackPath(stack, gShade.pathVMap); }

/* ---- Scratch sample vectors ----------------------------------------------------------------------- */

#define SCRATCH_STEP 8

typedef struct ScratchStack {
  GV **vectors;     /* capacity entries, null until first used */
  int32_t capacity;
  int32_t level;
  XObject vtype;    /* the thread's render sample vector type */
} ScratchStack;

/* The slot's clean-up: the vectors, the array and the type of one thread. */
static void ScratchFree(void *value, void *data) {
  (void)data;
  ScratchStack *s = (ScratchStack *)value;
  if (!s)
    return;
  for (int32_t i = 0; i < s->capacity; i++)
    if (s->vectors[i])
      GVDestroy(s->vectors[i]);
  if (s->vectors)
    FreeHeap(s->vectors, sizeof(GV *) * (size_t)s->capacity);
  XObjectRelease(s->vtype);
  memset(s, 0, sizeof *s);
}

void Shade_CreateScratch(void) {
  gShade.scratch = MTSlotCreate(sizeof(ScratchStack), ScratchFree, NULL);
  gShade.scratchEpoch.fetch_add(1, std::memory_order_release);
}

void Shade_DestroyScratch(void) {
  if (gShade.scratch)
    MTSlotDestroy(gShade.scratch);
  gShade.scratch = NULL;
}

/*
** The calling thread's block, or null (no slot, no thread record, no
** memory).  The block is remembered per thread with the epoch of the slot
** it came from: it lives as long as the thread and the slot, so a thread
** asks the slot (in a frame, as the first ask allocates) only once per slot.
*/
static thread_local ScratchStack *tScratch __attribute__((tls_model("initial-exec")));
static thread_local uint32_t tScratchEpoch __attribute__((tls_model("initial-exec")));

static ScratchStack *Scratch(void) {
  if (!gShade.scratch)
    return NULL;
  uint32_t epoch = gShade.scratchEpoch.load(std::memory_order_acquire);
  if (tScratch && tScratchEpoch == epoch)
    return tScratch;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  ScratchStack *s = (ScratchStack *)MTSlotGet(gShade.scratch);
  CkptEnd();
  tScratch = s;
  tScratchEpoch = epoch;
  return s;
}

/* Room for one more entry; 0 when the array cannot grow. */
static int32_t ScratchRoom(ScratchStack *s) {
  if (s->level < s->capacity)
    return 1;
  int32_t grown = s->capacity + SCRATCH_STEP;
  GV **vectors = (GV **)AllocHeap(sizeof(GV *) * (size_t)grown);
  if (!vectors)
    return 0;
  memset(vectors, 0, sizeof(GV *) * (size_t)grown);
  if (s->vectors) {
    memcpy(vectors, s->vectors, sizeof(GV *) * (size_t)s->capacity);
    FreeHeap(s->vectors, sizeof(GV *) * (size_t)s->capacity);
  }
  s->vectors = vectors;
  s->capacity = grown;
  return 1;
}

/* ShadeScratchTake: see shade.h. */
GV *ShadeScratchTake(void) {
  ScratchStack *s = Scratch();
  if (!s)
    return NULL;
  if (!s->vtype && !(s->vtype = RenderAllocSampleVType()))
    return NULL;
  if (!ScratchRoom(s))
    return NULL;
  GV *vector = s->vectors[s->level];
  if (!vector && !(vector = s->vectors[s->level] = GVCreate("sample", s->vtype, 0)))
    return NULL;
  s->level++;
  return vector;
}

/* ShadeScratchGive: see shade.h. */
void ShadeScratchGive(void) {
  ScratchStack *s = Scratch();
  if (s && s->level > 0)
    s->level--;
}
