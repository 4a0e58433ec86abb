/*
** What a mesh bin keeps for the viewport and the renderer: client records
** of viewport surfaces, texture-coordinate data, vertex-buffer stamps, the
** viewport hooks, the recorded shading states, smoothing values, and the
** invalidations of binning, displacement and smoothing.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>

#include "mbin/mbinint.h"
#include "talmor/eval.h"
#include "talmor/imesh.h"
#include "talmor/mesh.h"
#include "talmor/ptch.h"
#include "talmor/pvmath.h"
#include "talmor/shade.h"

/* Armed clean-ups in the exact type of their actions. */
static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

// Item type code with which FindClient recognises an instance, which it may replace by the
// instance's source.
static const int32_t kInstanceType = 7;

/* ---- Clients ---------------------------------------------------------------------------------- */

static int CompareClientKey(const void *a, const void *b) {
  // The pointers are compared as integers because ordering unrelated pointers directly is not
  // defined by the language. FindClient searches and inserts with this same order, which keeps the
  // records sorted and findable by key.
  uintptr_t x = (uintptr_t)((const MeshBinClient *)a)->key, y = (uintptr_t)((const MeshBinClient *)b)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}

/* Calls every free callback (a record holding the primary data is skipped) and frees the records. */
void MBin_FreeClients(MeshBin *bin) {
  if (bin->primary.freeFn && bin->primary.data)
    bin->primary.freeFn(bin->primary.data);
  // A record whose data is also the primary's is skipped because the primary callback has already
  // had that pointer. The primary is therefore wiped only after the loop, which still needs it for
  // the comparison.
  for (uint32_t i = 0; i < bin->clients.count; i++) {
    MeshBinClient *c = (MeshBinClient *)bin->clients.elements[i];
    if (c->freeFn && c->data && c->data != bin->primary.data)
      c->freeFn(c->data);
    FreeHeap(c, sizeof *c);
  }
  OrdFree(&bin->clients);
  memset(&bin->primary, 0, sizeof bin->primary);
}

/* Tells every client code and clears their valid flags. */
void MBin_NotifyClients(MeshBin *bin, int32_t code) {
  gMBin.clientCode = code;
  if (bin->primary.notify && bin->primary.data)
    bin->primary.notify(bin->primary.data, code);
  // The flag drops after the callback has run, so a callback that refills its own record through
  // MeshBinSetGLSurf still leaves it marked invalid. The loop below keeps the same order for the
  // other records.
  bin->primary.valid = 0;
  for (uint32_t i = 0; i < bin->clients.count; i++) {
    MeshBinClient *c = (MeshBinClient *)bin->clients.elements[i];
    if (c->notify)
      c->notify(c->data, code);
    c->valid = 0;
  }
}

/* The client record of (bin, object), made when missing.  Raises. */
static MeshBinClient *FindClient(MeshBin *bin, CineItem *object) {
  // Without a bin the object only serves to look one up: the result is the primary record of the
  // last bin of that bin's cache, or null, and no keyed record is searched or made.
  if (!bin) {
    MeshBin *looked = MeshBinLookup(object, NULL);
    return looked && looked->cache->lastBin ? &looked->cache->lastBin->primary : NULL;
  }
  MeshBinCache *cache = bin->cache;
  // An instance shares its source's record unless the bin's GL test accepts the instance itself or
  // the source is one of the bin's mask objects. The swap must come before the key is compared or
  // stored, so that both objects lead to the same record.
  if (object && CineItemTestType(object, kInstanceType) && !MeshBinGLTestObject(bin, object)) {
    CineItem *source = IInstGetSource(object);
    if (source && !MeshBinHasMaskObject(bin, source))
      object = source;
  }
  // The cache's item is filled in on demand. Without it the comparison below could not recognise
  // the mesh's own item, which would then get a keyed record instead of the primary one.
  if (!cache->item && cache->mesh) {
    cache->item = IMeshGetItem(cache->mesh, NULL);
    MBin_ResolveRoot(cache);
  }
  if (!object || object == cache->item)
    return &bin->primary;
  // Only the key field matters to the comparison, so a zeroed record on the stack serves as the
  // search key.
  MeshBinClient key;
  memset(&key, 0, sizeof key);
  key.key = object;
  int at = OrdSearch(&bin->clients, &key, CompareClientKey);
  if (at >= 0)
    return (MeshBinClient *)bin->clients.elements[at];
  MeshBinClient *c = (MeshBinClient *)StdAlloc(sizeof *c);
  memset(c, 0, sizeof *c);
  c->key = object;
  // Until OrdInsert succeeds nothing but this function owns the record, so a raise frees it here
  // before passing the error on. Afterwards the list owns it and MBin_FreeClients releases it.
  if (CKPT_BEGIN()) {
    FreeHeap(c, sizeof *c);
    CkptPropagate();
    return NULL;
  }
  OrdInsert(&bin->clients, c, CompareClientKey);
  CkptEnd();
  return c;
}

/* MeshBinSetGLSurf: fills the object's record (valid). */
void MeshBinSetGLSurf(MeshBin *bin, CineItem *object, void *data, MeshBinClientFree freeFn,
                      MeshBinClientNotify notify) {
  // A raise from FindClient is swallowed and nothing is stored. In that case freeFn is not called
  // either, so the data stays with the caller.
  MeshBinClient *volatile c = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  c = FindClient(bin, object);
  CkptEnd();
  if (!c)
    return;
  c->data = data;
  c->valid = 1;
  c->freeFn = freeFn;
  c->notify = notify;
}

/* MeshBinGLSurf: the object's data after the viewport state is validated; its valid flag into valid. */
void *MeshBinGLSurf(MeshBin *bin, CineItem *object, int32_t *valid) {
  if (valid)
    *valid = 0;
  if (!bin || !MBin_ResolveRoot(bin->cache))
    return NULL;
  // The scene is evaluated and its evaluator left in gMBin.eval before the viewport state is
  // validated; MeshBinIsDisplaced, among others, reads that evaluator.
  CineEval *eval = MBinCine_EvalLookup(CineItemContext(bin->cache->root));
  if (eval) {
    gMBin.eval = eval;
    CinemaEvaluate(eval);
  }
  MeshBin_EvalStateValidate(bin, 1);
  MeshBinClient *volatile c = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  // The record is looked up after validation, so the data and flag returned include whatever
  // validation changed. A missing record is made here and gives null data with a valid flag of 0.
  c = FindClient(bin, object);
  CkptEnd();
  if (!c)
    return NULL;
  if (valid)
    *valid = c->valid;
  return c->data;
}

// Reads the flag without evaluating the scene or validating state, unlike MeshBinGLSurf. Asking
// about an unknown object still adds an empty record for it, and the answer is then 0.
int32_t MeshBinGLSurfIsValid(MeshBin *bin, CineItem *object) {
  MeshBinClient *volatile c = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  c = FindClient(bin, object);
  CkptEnd();
  return c ? c->valid : 0;
}

// Carries the arguments of MeshBinEnumGLSurf through the enumerators, which hand their callback a
// single pointer.
typedef struct SurfWalk {
  CineItem *layer;
  MeshBinGLSurfVisitor visitor;
  void *data;
} SurfWalk;

// Reports the primary record first, with a null key in place of an object, then the keyed ones.
// Invalid records and records without data are reported too, so the visitor has to look at the
// flag. A null layer accepts every bin visited.
static int32_t VisitSurfaces(void *data, MeshBin *bin) {
  SurfWalk *w = (SurfWalk *)data;
  if (w->layer && !MeshBinTestItem(bin, NULL, w->layer))
    return 0;
  w->visitor(w->data, bin, bin->primary.data, NULL, bin->primary.valid);
  for (uint32_t i = 0; i < bin->clients.count; i++) {
    MeshBinClient *c = (MeshBinClient *)bin->clients.elements[i];
    w->visitor(w->data, bin, c->data, c->key, c->valid);
  }
  return 0;
}

/* MeshBinEnumGLSurf: see mbin.h. */
void MeshBinEnumGLSurf(MeshBin *bin, CineItem *layer, MeshBinGLSurfVisitor visitor, void *data) {
  if (!visitor)
    return;
  SurfWalk w = {layer, visitor, data};
  if (bin)
    VisitSurfaces(&w, bin);
  else if (layer)
    TxtrEnumerateMeshBin(layer, VisitSurfaces, &w);
  else
    MeshBinEnumerateAll(NULL, VisitSurfaces, &w, 0);
}

typedef struct CodeWalk {
  int32_t code;
} CodeWalk;
static int32_t NotifyVisit(void *data, MeshBin *bin) {
  MBin_NotifyClients(bin, ((CodeWalk *)data)->code);
  return 0;
}

/* MeshBinGLInvalidate: see mbin.h. */
void MeshBinGLInvalidate(MeshBin *bin, CineItem *item, CineItem *layer, int32_t code) {
  CodeWalk w = {code};
  // The code is recorded even if the enumeration reaches no bin; MBin_NotifyClients sets it again
  // for each bin it handles. Of the arguments the bin wins, then the layer, then the item, and
  // with none of them all bins are notified.
  gMBin.clientCode = code;
  if (bin)
    MBin_NotifyClients(bin, code);
  else if (layer)
    TxtrEnumerateMeshBin(layer, NotifyVisit, &w);
  else if (item)
    MeshBinEnumerateItem(NULL, item, NotifyVisit, &w, 0);
  else
    MeshBinEnumerateAll(NULL, NotifyVisit, &w, 0);
}

/* ---- Texture coordinates and vertex-buffer stamps ------------------------------------------------ */

void MeshBinSetTCData(MeshBin *bin, void *data) {
  if (!bin)
    return;
  bin->tcData = data;
  bin->tcFlag = 1;
}

// The pointer comes back even when the flag is 0, because invalidation clears only the flag.
// Callers must read the flag to tell whether the data is current.
void *MeshBinTCData(MeshBin *bin, int32_t *flag) {
  if (flag)
    *flag = bin ? bin->tcFlag : 0;
  return bin ? bin->tcData : NULL;
}

typedef struct LayerBins {
  CineItem *layer;
  void (*fn)(MeshBin *bin);
} LayerBins;

/* Bins of caches in the layer's scene (all for a null layer) the layer reaches or that have no table yet. */
static int32_t LayerBinVisit(void *data, MeshBin *bin) {
  LayerBins *w = (LayerBins *)data;
  // A bin without a table is taken before the layer test is tried, so an invalidation may reach
  // more bins than the layer touches but does not pass over one whose table is still to be built.
  if (!w->layer || !__atomic_load_n(&bin->table, __ATOMIC_ACQUIRE) || MeshBinTestItem(bin, NULL, w->layer))
    w->fn(bin);
  return 0;
}
static void EachLayerBin(CineItem *layer, void (*fn)(MeshBin *bin)) {
  LayerBins w = {layer, fn};
  MeshBinEnumerateAll(layer ? CineItemContext(layer) : NULL, LayerBinVisit, &w, 0);
}

static void ClearTC(MeshBin *bin) { bin->tcFlag = 0; }
static int32_t ClearTCVisit(void *, MeshBin *bin) {
  bin->tcFlag = 0;
  return 0;
}

// Drops the flag and leaves tcData in place. The bin wins over the item and the item over the
// layer, which differs from the order in MeshBinGLInvalidate.
void MeshBinTCInvalidate(MeshBin *bin, CineItem *item, CineItem *layer) {
  if (bin)
    bin->tcFlag = 0;
  else if (item)
    MeshBinEnumerateItem(NULL, item, ClearTCVisit, NULL, 0);
  else
    EachLayerBin(layer, ClearTC);
}

/* MeshBinAVBIsValid: see mbin.h. */
int32_t MeshBinAVBIsValid(MeshBin *bin) {
  if (!bin)
    return 0;
  // A stamp of 0 means none and never matches. Once a match has set avbValid it stays set, even
  // after the stamps part again, until Rebin clears it.
  if (bin->polStamp && bin->polStamp == bin->resetStamp)
    bin->avbValid = 1;
  return bin->avbValid;
}

/* MeshBinAVBReset: see mbin.h. */
void MeshBinAVBReset(MeshBin *bin) {
  if (!bin)
    return;
  // A zero stamp does not overwrite the remembered one, so repeated resets are harmless. With
  // polStamp 5 the first reset leaves resetStamp 5 and polStamp 0, and a second changes nothing.
  // If polStamp later becomes 5 again, MeshBinAVBIsValid reports valid.
  if (bin->polStamp)
    bin->resetStamp = bin->polStamp;
  bin->polStamp = 0;
}

// Forgets the cached answer so that MeshBinIsDisplaced counts again, and reports a position change
// because displacement moves the points.
static void Undisplace(MeshBin *bin) {
  bin->displaced = MBIN_UNDETERMINED;
  if (bin->cache->mesh)
    MeshChangeEvent(bin->cache->mesh, MESH_CHG_POSITIONS);
}

/* MeshBinDispInvalidate: see mbin.h (the item is not used). */
void MeshBinDispInvalidate(MeshBin *bin, CineItem *item, CineItem *layer) {
  (void)item;
  if (!GLDisplacement())
    return;
  // A bin given directly is left alone when its cache has no mesh. On the layer route Undisplace
  // resets the answer in any case and only the mesh event depends on the mesh.
  if (bin) {
    if (bin->cache->mesh)
      Undisplace(bin);
  } else {
    EachLayerBin(layer, Undisplace);
  }
}

/* ---- Per-bin displacement --------------------------------------------------------------------- */

typedef struct DispCount {
  CineEval *eval;
  uint32_t flag;
  int32_t count;
} DispCount;

static int32_t CountDisplacing(void *data, CineItem *layer) {
  DispCount *w = (DispCount *)data;
  if (!(TLayerFlags(layer) & w->flag) || !w->eval)
    return 0;
  const char *effect = TLayerEffect(layer);
  // strcmp gives nonzero for a difference, so the layer is turned down only if its effect is
  // missing or matches neither name. A layer that passes still counts only while its enable
  // channel is nonzero.
  if (w->flag == 0x20000u && (!effect || (strcmp(effect, "displace") && strcmp(effect, "vectorDisplace"))))
    return 0;
  if (CineEvalChannelInt(w->eval, layer, TLAYER_CHAN_ENABLE))
    w->count++;
  return 0;
}

/* MeshBinIsDisplaced: see mbin.h. */
int32_t MeshBinIsDisplaced(MeshBin *bin, int32_t compute) {
  if (!bin)
    return 0;
  if (bin->displaced != MBIN_UNDETERMINED)
    return (int32_t)bin->displaced;
  // Without compute an undetermined bin answers 0 and stays undetermined, so this 0 can also mean
  // not yet known. With compute the layers are counted and the result is kept as 0 or 1: three
  // enabled displacing layers give 1.
  if (!compute)
    return 0;
  DispCount w = {gMBin.eval, 0x20000u, 0};
  MeshBinEnumerateLayers(bin, bin->cache->item, CountDisplacing, &w);
  bin->displaced = w.count != 0;
  return (int32_t)bin->displaced;
}

/* ---- Hooks ------------------------------------------------------------------------------------ */

void MBinSetTamborFunc(MBinTamborFunc function) { gMBin.tambor = function; }
int32_t MBinTamborNumClients(void) { return gMBin.tambor ? gMBin.tambor() : 0; }
void MBinSetEnvChannelChangeFunc(MBinEnvChannelChangeFunc function) { gMBin.envChange = function; }
void MBinGLClipInvalidateFunc(MBinGLClipInvalidate function) { gMBin.clipInvalidate = function; }

/* ---- State validation -------------------------------------------------------------------------- */

static void ValidateOne(MeshBin *bin, int32_t viewport) {
  // Viewport and render states are kept apart, each with its own flag, so validating one leaves
  // the other as it was. A set already valid is not evaluated again.
  MeshBinStateSet *set = viewport ? &bin->viewState : &bin->renderState;
  if (!set->valid)
    MeshBin_EvalStateValidate(bin, viewport);
}

// The enumerators have no room for the viewport choice in the call below, which passes null data,
// so each choice has its own visitor.
static int32_t ValidateRender(void *, MeshBin *bin) {
  ValidateOne(bin, 0);
  return 0;
}
static int32_t ValidateView(void *, MeshBin *bin) {
  ValidateOne(bin, 1);
  return 0;
}

// Makes the item the current context for the duration and puts the previous one back at the end. A
// given bin is validated alone; otherwise the item's bins are, or the whole scene's when there is
// no item.
static void StateValidate(CineItem *item, MeshBin *bin, int32_t viewport) {
  CineItem *previous = MeshBinContext();
  if (item)
    MeshBinSetContext(item);
  if (bin) {
    ValidateOne(bin, viewport);
  } else if (item) {
    // The cache is looked up without a scene. If it has a mesh, that mesh is validated for the
    // item before the item's bins are visited.
    MeshBinCache *cache = MeshBinFindCache(NULL, item, 0);
    if (cache && cache->mesh)
      MeshOTValidateItem(cache->mesh, item);
    MeshBinEnumerateItem(gMBin.scene, item, viewport ? ValidateView : ValidateRender, NULL, 0);
  } else {
    MeshBinEnumerateAll(gMBin.scene, viewport ? ValidateView : ValidateRender, NULL, 0);
  }
  MeshBinSetContext(previous);
}

void MeshBinPreviewStateValidate(CineItem *item, MeshBin *bin) { StateValidate(item, bin, 0); }
void MeshBinGLStateValidate(CineItem *item, MeshBin *bin) { StateValidate(item, bin, 1); }

/* ---- Smoothing --------------------------------------------------------------------------------- */

static void MeshBinSmoothEval(MeshBin *bin, EvalStack *stack, double *values, int32_t depth);

/* Evaluates one stack node into values (see MeshBinSmoothing). */
static void SmoothNode(MeshBin *bin, EvalStack *node, double *values, int32_t depth) {
  MeshBinCache *cache = bin->cache;
  XObject mask = TxtrMaskFromStack(node);
  XObject eval = TxtrEvalFromStack(node);
  const TextureEvalMethods *e = eval ? (const TextureEvalMethods *)eval->methods : NULL;
  // A node without a mask is a plain texture. It changes the values only if it has a Smoothing
  // method and that method returns nonzero, since it works on local copies.
  if (!mask) {
    if (!e || !e->Smoothing)
      return;
    // The second value is stored as an angle, but the method takes its cosine. On the way back the
    // cosine is clamped, since acos gives NaN outside -1 to 1: a returned 1.0000001 becomes 1 and
    // so an angle of 0.
    double a = values[0], b = cos(values[1]);
    int32_t c = (int32_t)values[2], d = (int32_t)values[3], f = (int32_t)values[4];
    if (e->Smoothing(eval, &a, &b, &c, &d, &f)) {
      values[0] = a;
      values[1] = acos(b < -1.0 ? -1.0 : b > 1.0 ? 1.0 : b);
      values[2] = c;
      values[3] = d;
      values[4] = f;
    }
    return;
  }
  const TextureMaskMethods *m = (const TextureMaskMethods *)mask->methods;
  CineItem *group = NULL;
  if (e && e->GetItem)
    e->GetItem(eval, &group);
  EvalStack *inner = NULL;
  if (m->Stack)
    m->Stack(mask, &inner);
  double opacity = 1.0;
  int32_t invert = 0, mode = 0;
  // A layer whose Blend method fails or reports zero opacity contributes nothing, and neither does
  // anything nested in it.
  if (e && e->Blend && (!e->Blend(eval, &opacity, &invert, &mode) || opacity == 0.0))
    return;
  cache->currentGroup = MeshBinGroupIndex(group);
  // With no item there is nothing to test a mask or group against, so the nested stack is
  // evaluated unconditionally.
  if (!cache->item) {
    MeshBinSmoothEval(bin, inner, values, depth + 1);
    return;
  }
  CineItem *maskItem = NULL;
  if (m->MaskItem && m->MaskItem(mask, &maskItem) >= 0 && maskItem && MaskExcludes(cache->item, maskItem))
    return;
  int32_t s = m->SurfaceType ? m->SurfaceType(mask) : 0;
  if (s != 0 && s != 1)
    return;
  // The descriptor holds two units per entry and the cursor counts entries. With cursor 2 the
  // search starts at unit 4; a match at unit 6 sets the cursor to 4. It moves on before the
  // recursion, so nested masks match only later entries. If the group is not found, the nested
  // stack is skipped.
  for (uint32_t at = (uint32_t)bin->cursor * 2; at + 2 <= bin->descLength; at += 2)
    if (MeshBinDescDecode(bin->desc + at) == cache->currentGroup) {
      bin->cursor = (int32_t)(at / 2 + 1);
      MeshBinSmoothEval(bin, inner, values, depth + 1);
      return;
    }
}

/* Evaluates a stack's chain, deepest source first.  Raises. */
static void MeshBinSmoothEval(MeshBin *bin, EvalStack *stack, double *values, int32_t depth) {
  // The depth grows by one for each nested mask, not for each node of a chain, and the limit ends
  // runaway nesting.
  if (!stack || depth > 64)
    return;
  Ord chain;
  OrdInit(&chain);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // Armed before the first append, so the list is released if an append or a node raises.
  CkptArm1(1, OrdFreeArm, &chain);
  for (EvalStack *s = stack; s; s = EvalStackSource(s))
    OrdAppend(&chain, s);
  // The chain was collected from the top down, so walking it backwards starts at the deepest
  // source. Each higher node then receives the values left by those below it and can override
  // them.
  for (uint32_t k = chain.count; k-- > 0;)
    SmoothNode(bin, (EvalStack *)chain.elements[k], values, depth);
  CkptEnd();
}

/*
** Evaluates the bin's smoothing (notify: 1 announces a change, 2 as 1 and
** the state-validation form).  The stored values, or null.
*/
static const double *Smooth(MeshBin *bin, int32_t notify) {
  MeshBinCache *cache = bin->cache;
  bin->smoothBusy = 1;
  EvalStack *stack = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  stack = MeshBin_EvalValidate(cache, 0);
  CkptEnd();
  if (!stack)
    return NULL;
  double values[5];
  // Evaluation works on a copy, so a raise leaves the stored values untouched. The copy starts
  // from the old values, so one that no node sets keeps what it had.
  memcpy(values, bin->smooth, sizeof values);
  // The cursor and current group are shared by the whole recursion and must start at zero, or
  // groups near the start of the descriptor would be missed.
  bin->cursor = 0;
  cache->currentGroup = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  MeshBinSmoothEval(bin, stack, values, 0);
  CkptEnd();
  // The comparison is bytewise, so 0.0 against -0.0 counts as a change. Only a change is stored
  // and announced, and the new values are in place before listeners run, so they read the new
  // ones.
  if (memcmp(values, bin->smooth, sizeof values) != 0) {
    memcpy(bin->smooth, values, sizeof values);
    if (notify && !(gMBin.updateFilter & MBINe_UPDATE_SMOOTHING)) {
      if (cache->mesh)
        FACESmoothInvalidate(cache->mesh);
      MBin_Announce(MBINe_UPDATE_SMOOTHING, bin);
    }
  }
  bin->smoothValid = 1;
  bin->smoothBusy = 0;
  return bin->smooth;
}

/* MeshBinSmoothing: see mbin.h (notify 2: the state-validation form). */
const double *MeshBinSmoothing(MeshBin *bin, int32_t notify) {
  if (!bin)
    return NULL;
  // This form returns the stored values whether or not they could be brought up to date; it does
  // not consult MBin_Smoothing and gives null only for a null bin.
  if (notify == 2) {
    if (!bin->smoothValid && MBin_Usable(bin->cache))
      Smooth(bin, 1);
    return bin->smooth;
  }
  if (!MBin_Smoothing())
    return bin->smooth;
  if (!MBin_Usable(bin->cache))
    return NULL;
  // A call that comes in while this bin is being evaluated gets the stored values rather than
  // starting a second evaluation.
  if (bin->smoothValid || bin->smoothBusy)
    return bin->smooth;
  if (!notify && !MeshBinContext()) {
    bin->smoothBusy = 0;
    return bin->smooth;
  }
  return Smooth(bin, notify);
}

/* MeshSmoothingValidate: see mbin.h. */
void MeshSmoothingValidate(Mesh *mesh, CineItem *item) {
  CineItem *previous = MeshBinContext();
  MeshBinSetContext(item);
  MeshBinCache *volatile cache = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
  } else {
    cache = MeshBinFindCache(mesh, item, 1);
    CkptEnd();
  }
  // Bins are listed only for a usable cache. The point count is validated afterwards even when
  // there were none, and the earlier context is put back last.
  Ord *list = cache && MBin_Usable(cache) ? MeshBinListItem(mesh, item, 0) : NULL;
  for (uint32_t i = 0; list && MBin_Smoothing() && i < list->count; i++) {
    MeshBin *bin = (MeshBin *)list->elements[i];
    if (!bin->smoothValid && !bin->smoothBusy)
      Smooth(bin, 1);
  }
  if (mesh)
    MeshOTValidatePCount(mesh, NULL);
  MeshBinSetContext(previous);
}

/* ---- Invalidations ------------------------------------------------------------------------------ */

static int32_t Related(Cinema *a, Cinema *b) {
  // Scenes are related if they are the same or either lies within the other, so a change in a
  // parent reaches its sub-scenes and the reverse. A null scene matches only another null.
  return a == b || (a && b && (CineSubCinemaTest(a, b, 1) || CineSubCinemaTest(b, a, 1)));
}

// Caches not yet validated have no binning to drop, and those being freed must not be touched.
static int32_t RebinsWith(MeshBinCache *c, void *scene) {
  return c->validated && c->item && !c->freeing && Related(CineItemContext(c->item), (Cinema *)scene);
}

static void Rebin(Ord *caches, void *scene) {
  MBin_CollectCaches(caches, RebinsWith, scene);
  for (uint32_t i = 0; i < caches->count; i++) {
    MeshBinCache *c = (MeshBinCache *)caches->elements[i];
    HashCursor cursor;
    for (void *e = HashIterate(c->bins, &cursor, NULL); e; e = HashIterate(c->bins, &cursor, e)) {
      MeshBin *bin = (MeshBin *)e;
      MBin_GroupBinsRemove(bin);
      OrdFree(&bin->maskGroups);
      MBin_Lock();
      MBin_FreeTable(bin); /* its entries follow the mask groups just dropped */
      MBin_Unlock();
      // Unlike MeshBinAVBReset, this copies a zero stamp too. A bin without a stamp thus loses the
      // remembered one, and no new stamp can match until a further reset.
      bin->resetStamp = bin->polStamp;
      bin->polStamp = 0;
      bin->avbValid = 0;
      bin->viewState.valid = bin->renderState.valid = 0;
    }
    if (c->mesh) {
      // A procedural mesh is invalidated as a whole from its instance root, while an ordinary one
      // only gets a binning change event.
      if (IMeshIsProcedural(c->item))
        MeshOTInvalidateAll(MeshInstRoot(c->mesh));
      else
        MeshChangeEvent(c->mesh, MESH_CHG_BINNING);
    }
    // Clearing root and validated makes the cache count as unresolved. While lastBin is null,
    // FindClient called without a bin finds no record through this cache.
    c->root = NULL;
    c->validated = 0;
    c->lastBin = NULL;
  }
}

/* MeshBinningInvalidate: see mbin.h. */
void MeshBinningInvalidate(Cinema *scene) {
  // Nothing is dropped while gMBin.depth is above zero, and Rebin takes the lock, so that has to
  // exist first.
  if (!scene || gMBin.depth > 0 || !gMBin.lock)
    return;
  MBin_WithList(Rebin, scene);
}

// Goes further than Undisplace: both shading states and the texture-coordinate flag are dropped
// along with the displacement answer.
static int32_t Undetermine(void *, MeshBin *bin) {
  bin->viewState.valid = bin->renderState.valid = 0;
  bin->tcFlag = 0;
  bin->displaced = MBIN_UNDETERMINED;
  if (bin->cache->mesh)
    MeshChangeEvent(bin->cache->mesh, MESH_CHG_POSITIONS);
  return 0;
}

void MeshDisplacementInvalidate(Cinema *scene) { MeshBinEnumerateAll(scene, Undetermine, NULL, 0); }

static int32_t Unsmooth(void *, MeshBin *bin) {
  // The stored values stay, and only the flag drops. The next evaluation compares against them and
  // makes no announcement if the result comes out the same.
  bin->smoothValid = 0;
  bin->viewState.valid = bin->renderState.valid = 0;
  if (bin->cache->mesh)
    FACESmoothInvalidate(bin->cache->mesh);
  return 0;
}

void MeshSmoothingInvalidate(Cinema *scene) { MeshBinEnumerateAll(scene, Unsmooth, NULL, 0); }
