/*
** The shader cache of a texture context and its mesh-bin listener.
**
** Each time sample keeps its layered shaders by key text: the shader type,
** its argument and the dissolve, then the mesh bin's description (or the
** source item's address) and the bin's mask key for the item.  One bucket
** holds the entries of every mesh bin that shares a key; a bin whose key
** text another bin's entry already has instances that entry's shader
** instead of building its own.  A second table maps each cached shader to
** its bucket for releases.
**
** The dissolve is written with nine significant digits (every float is
** told apart), so nearby dissolves never share the first one's shader.
**
** The caches are built and read by the texture context's thread (and the
** listeners it runs); they hold no lock.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/btree.h>
#include <brevik/hash.h>
#include <brevik/heap.h>

#include "talmor/imesh.h"
#include "talmor/mbin.h"
#include "talmor/mesh.h"
#include "talmor/psys.h"
#include "talmor/shade.h"

#include "tblx/tblxint.h"

#define T_MESH        4
#define T_LIGHT       5
#define T_MESHINST    7
#define T_ENVIRONMENT 10
#define T_TEXTURELAYER 12
#define TXUV          0x54585556u

typedef struct CacheEntry {
  CineItem *source;
  CineItem *item;
  MeshBin *bin;
  int32_t type, argument;
  float dissolve;
  XObject shader; /* one reference */
} CacheEntry;

typedef struct CacheBucket {
  Ord entries;    /* CacheEntry, in insertion order */
  char *name;     /* the key text */
} CacheBucket;

static void ReleaseArm(void *o) { XObjectRelease((XObject)o); }

/* ---- Tables -------------------------------------------------------------------------------------- */

static StrHash *ByName(TxConSample *s) { return (StrHash *)s->cacheByName; }
static PMap *ByShader(TxConSample *s) { return (PMap *)s->cacheByShader; }

static void FreeEntry(CacheEntry *e) {
  XObjectRelease(e->shader);
  FreeHeap(e, sizeof *e);
}

static void FreeBucket(CacheBucket *b) {
  for (uint32_t i = 0; i < b->entries.count; i++)
    FreeEntry((CacheEntry *)OrdAt(&b->entries, (int)i));
  OrdFree(&b->entries);
  StringFree(b->name);
  FreeHeap(b, sizeof *b);
}

/* The cache of one time sample: both tables, empty.  Raises. */
void TxCon_CacheMake(TxConSample *sample) {
  TxCon_CacheRelease(sample);
  /* Each table is the sample's as soon as it is made: a failure leaves it
  ** to the purge. */
  sample->cacheByName = StrHashCreate(1);
  if (!sample->cacheByName)
    CkptRecover(KXe_OUTOFMEMORY);
  sample->cacheByShader = PMapCreate();
  if (!sample->cacheByShader)
    CkptRecover(KXe_OUTOFMEMORY);
}

static void FreeBucketVisit(void *data, const char *key, void *value) {
  (void)key, (void)data;
  FreeBucket((CacheBucket *)value);
}

/* Releases every cached shader and both tables. */
void TxCon_CacheRelease(TxConSample *sample) {
  if (sample->cacheByName) {
    StrHashEnumerate(ByName(sample), FreeBucketVisit, NULL);
    StrHashDestroy(ByName(sample));
  }
  if (sample->cacheByShader)
    PMapDestroy(ByShader(sample));
  sample->cacheByName = NULL;
  sample->cacheByShader = NULL;
}

/* ---- Keys ------------------------------------------------------------------------------------------ */

/* The key text (heap, StringFree).  Raises. */
static char *KeyText(CineItem *source, CineItem *item, MeshBin *bin, int32_t type, int32_t argument,
                     double dissolve) {
  char head[96];
  snprintf(head, sizeof head, "%d,%d,%.9g,", (int)type, (int)argument, dissolve);
  const char *desc = bin ? MeshBinDesc(bin) : NULL;
  char place[32] = "";
  if (!bin)
    snprintf(place, sizeof place, "%p", (void *)source);
  Ord *masks = bin ? MeshBinMasks(bin) : NULL;
  /* Every mask address and the bin's own shader take at most 2 + 16 digits each. */
  int32_t maskSize = bin ? 20 * ((masks ? (int32_t)masks->count : 0) + 2) : 1;
  size_t size = strlen(head) + (desc ? strlen(desc) : strlen(place)) + (size_t)maskSize + 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  char *text = (char *)StdAlloc(size);
  CkptArm2PS(1, FreeHeap, text, size);
  int32_t used = snprintf(text, size, "%s%s", head, desc ? desc : place);
  if (bin)
    MeshBinItemMaskKey(bin, item, text + used, (int32_t)(size - (size_t)used));
  char *key = StringCopy(text);
  CkptEnd();
  return key;
}

/* ---- Building -------------------------------------------------------------------------------------- */

static int32_t IsType(CineItem *item, int32_t code) { return item && CineItemTestType(item, code); }

static const char *EffectUVMap(TxCon *c, CineItem *item) {
  Tableau *t = c->current ? c->current->tableau : NULL;
  const char *name = t ? t->bakeUV : NULL;
  if (!name || !IsType(item, T_MESH))
    return name;
  Mesh *mesh = IMeshAutoMesh(item);
  return mesh && VMapFindPublic(mesh, TXUV, name, 0) ? name : NULL;
}

/* The shader stack of the context, made when missing (no reference added). */
static EvalStack *ContextStack(TxCon *c) {
  if (!c->shaderStack && c->frame && c->render) {
    EvalStack *stack = (EvalStack *)CineEvalChannelVal(c->frame, c->render, 76);
    c->shaderStack = stack ? EvalStackCopy(stack) : NULL;
  }
  return (EvalStack *)c->shaderStack;
}

static int32_t FilterTrampoline(void *data, CineItem *layer) {
  TxCon *c = (TxCon *)data;
  return c->shadeFilter ? c->shadeFilter(c->shadeFilterData, layer) : 1;
}

/* A new shader for the item and bin (one reference), or null.  Raises. */
static XObject Build(TxCon *c, CineItem *item, MeshBin *bin, int32_t type, int32_t argument) {
  CineEval *e = c->current->start;
  EvalStack *local = ItemLocalShaderStack(e, item, 0);
  XObject shader = NULL;
  int32_t light = IsType(item, T_LIGHT), environment = IsType(item, T_ENVIRONMENT);
  TableauShaderOptions o;
  memset(&o, 0, sizeof o);
  o.type = (uint32_t)type, o.typeArgument = (uint32_t)argument;
  o.effect = c->shadeEffect, o.scene = c->scene;
  if (light || environment) {
    EvalStack *stack = local ? local : (EvalStack *)CineEvalChannelVal(e, item, light ? 40 : 0);
    if (!stack)
      return NULL;
    shader = TableauShaderCreate(e, c->nodal, stack, NULL, light ? item : NULL, NULL);
  } else if (IsType(item, T_TEXTURELAYER)) {
    o.isolatedEffect = (const char *)CineEvalChannelVal(e, item, 4);
    shader = TableauShaderCreate(e, c->nodal, ContextStack(c), bin, NULL, &o);
  } else {
    o.effectUVMap = EffectUVMap(c, item);
    o.layerFilter = c->shadeFilter ? FilterTrampoline : NULL;
    o.filterData = c;
    shader = TableauShaderCreate(e, c->nodal, local ? local : ContextStack(c), bin, item, &o);
  }
  if (!shader)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, ReleaseArm, shader);
  TableauShaderSetTableau(shader, c->current->tableau);
  XObject query = (light || environment) ? Tblx_ItemQuery(item) : NULL;
  if (query) {
    CkptArm1(1, ReleaseArm, query);
    void *value = NULL;
    KxResult code = TBX_CALL(TBXQUERY, TbxQuery, query, Value)(query, c->object, &value);
    if (code != KXe_NOTIMPL) {
      if (KX_FAILED(code))
        CkptRecover(code);
      if (value) {
        CkptArm1(1, ReleaseArm, value);
        LShaderAddShader(shader, -100, (XObject)value);
      }
    }
  }
  CkptEnd();
  return shader;
}

/* ---- Lookup -------------------------------------------------------------------------------------------- */

/* The item whose shader tree is used, and the item asked for (may change). */
static CineItem *SourceItem(CineItem **item, MeshBin *bin) {
  CineItem *i = *item;
  if (!i || !bin)
    return i;
  if (IsType(i, T_MESHINST)) {
    CineItem *source = IInstGetSource(i);
    return source ? source : i;
  }
  int32_t replicator = ReplicatorItemType();
  if (replicator > 0 && IsType(i, replicator) && !MeshBinTestObject(bin, i)) {
    if (MeshBinHasMaskObject(bin, i))
      return i;
    for (int32_t k = 0; k < 100000; k++) {
      CineItem *source = ReplicatorSourceByIndex(i, k);
      if (!source)
        break;
      if (MeshBinHasMaskObject(bin, source)) {
        *item = source;
        return source;
      }
    }
  }
  return i;
}

static void FreeKeyArm(void *key) { StringFree((char *)key); }
static void FreeEntryArm(void *e) { FreeHeap(e, sizeof(CacheEntry)); }
static void UnsetArm(void *map, void *shader) { PMapUnset((PMap *)map, shader); }

typedef struct NewBucket {
  StrHash *names;
  CacheBucket *bucket;
  int32_t added; /* the bucket is in the table */
} NewBucket;

/* A bucket made by a lookup that fails (or caches nothing) goes again. */
static void DropNewBucket(void *p) {
  NewBucket *n = (NewBucket *)p;
  if (!n->bucket)
    return;
  if (n->added)
    StrHashRemove(n->names, n->bucket->name);
  FreeBucket(n->bucket);
  n->bucket = NULL;
  n->added = 0;
}

/* The lookup inside the caller's frame.  Raises. */
static XObject LookupIn(TxCon *c, TxConSample *s, CineItem *item, MeshBin *bin, int32_t type, int32_t argument,
                        double dissolve, int32_t instances) {
  Tableau *t = s->tableau;
  int32_t instanced = instances && t && t->instanceItem;
  CineItem *asked = instanced ? t->instanceItem : item;
  if (instanced)
    dissolve = t->instanceSource ? TbxInstanceGetDissolve(t->instanceSource) : 0.0;
  CineItem *source = SourceItem(&asked, bin);
  char *key = KeyText(source, asked, bin, type, argument, dissolve);
  CkptArm1(1, FreeKeyArm, key);

  NewBucket *made = (NewBucket *)StdAlloc(sizeof *made);
  made->names = ByName(s), made->bucket = NULL, made->added = 0;
  CkptArm2PS(1, FreeHeap, made, sizeof *made);
  CkptArm1(0, DropNewBucket, made);

  CacheBucket *bucket = (CacheBucket *)StrHashLookup(ByName(s), key);
  XObject result = NULL, base = NULL;
  if (!bucket) {
    bucket = (CacheBucket *)StdAlloc(sizeof *bucket);
    OrdInit(&bucket->entries);
    bucket->name = NULL;
    made->bucket = bucket; /* from here on DropNewBucket undoes it */
    bucket->name = StringCopy(key);
    if (StrHashAdd(ByName(s), key, bucket, 0) != 1)
      CkptRecover(KXe_OUTOFMEMORY);
    made->added = 1;
  } else {
    for (uint32_t i = 0; i < bucket->entries.count; i++) {
      CacheEntry *e = (CacheEntry *)OrdAt(&bucket->entries, (int)i);
      if (e->bin == bin) {
        result = e->shader;
        break;
      }
      if (!base && e->bin != bin && !MeshBinIsNodallyDriven(bin, asked))
        base = e->shader;
    }
  }
  if (!result) {
    XObject shader = base ? LShaderInstance(base, bin) : Build(c, asked, bin, type, argument);
    if (shader) {
      CkptArm1(0, ReleaseArm, shader);
      float d = (float)dissolve;
      LShaderAddStatic(shader, 0, "sample.dissolve", &d, sizeof d);
      CacheEntry *e = (CacheEntry *)StdAlloc(sizeof *e);
      CkptArm1(0, FreeEntryArm, e);
      e->source = source, e->item = asked, e->bin = bin;
      e->type = type, e->argument = argument, e->dissolve = d, e->shader = shader;
      if (!PMapSet(ByShader(s), shader, bucket))
        CkptRecover(KXe_OUTOFMEMORY);
      CkptArm2(0, UnsetArm, ByShader(s), shader);
      OrdAppend(&bucket->entries, e); /* the last step that may raise */
      result = shader;
    } else if (made->bucket && bucket->entries.count == 0) {
      DropNewBucket(made); /* nothing cached: no empty bucket stays */
    }
  }
  if (c->nodal) {
    if (base)
      TableauShaderSetNodalEtor(base, c->nodal);
    else if (result)
      TableauShaderSetNodalEtor(result, c->nodal);
  }
  return result;
}

static XObject Lookup(TxCon *c, CineItem *item, MeshBin *bin, int32_t type, int32_t argument, double dissolve,
                      int32_t instances) {
  TxConSample *s = c ? c->current : NULL;
  if (!s || !s->cacheByName)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject result = LookupIn(c, s, item, bin, type, argument, dissolve, instances);
  CkptEnd();
  return result;
}

/* TxConLookupShader: see tblx.h. */
XObject TxConLookupShader(TxCon *context, CineItem *item, MeshBin *bin, int32_t type, int32_t argument,
                          double dissolve) {
  return Lookup(context, item, bin, type, argument, dissolve, 1);
}

/* TxConLookupShaderNoInst: see tblx.h. */
XObject TxConLookupShaderNoInst(TxCon *context, CineItem *item, MeshBin *bin, int32_t type,
                                int32_t argument, double dissolve) {
  return Lookup(context, item, bin, type, argument, dissolve, 0);
}

/* TxConReleaseShader: see tblx.h. */
void TxConReleaseShader(TxCon *context, XObject shader) {
  TxConSample *s = context ? context->current : NULL;
  if (!s || !s->cacheByShader || !shader)
    return;
  void *found = NULL;
  if (!PMapGet(ByShader(s), shader, &found) || !found)
    return;
  CacheBucket *bucket = (CacheBucket *)found;
  for (uint32_t i = 0; i < bucket->entries.count; i++) {
    CacheEntry *e = (CacheEntry *)OrdAt(&bucket->entries, (int)i);
    if (e->shader != shader)
      continue;
    OrdRemove(&bucket->entries, NULL, (int)i);
    PMapUnset(ByShader(s), shader);
    FreeEntry(e);
    break;
  }
  if (bucket->entries.count == 0) {
    StrHashRemove(ByName(s), bucket->name);
    FreeBucket(bucket);
  }
}

/* Items the listener leaves alone or sorts by kind. */
static int32_t IsCoreVolume(CineItem *item) {
  return CineTypeGetTag(CineItemType(item), "isCoreVolume", 1) != NULL;
}

static int32_t IsTriSurface(CineItem *item) {
  int32_t code = CineLookupType("triSurf");
  return code > 0 && IsType(item, code);
}

/* Whether the item offers the "surfaceItem" interface.  No item type registers
** it yet, so an item with mesh bins that is no core volume counts as a surface:
** its elements are the surface elements of its bins. */
static int32_t OffersSurface(CineItem *item) { return !IsCoreVolume(item); }


/* ---- The "mbinPort" listener ------------------------------------------------------------------------------ */

typedef struct Relookup {
  TableauElt *element;
  CineItem *item;
  MeshBin *bin;
  int32_t type;
} Relookup;

static void RelookupVisit(Tableau *tableau, void *data) {
  TxCon *c = (TxCon *)data;
  for (uint32_t i = 0; i < c->relookup.count; i++) {
    Relookup *r = (Relookup *)OrdAt(&c->relookup, (int)i);
    XObject shader = TxConLookupShader(c, r->item, r->bin, r->type, 0, 0.0);
    TableauEltSetShader(r->element, shader);
    TableauEltEvent(tableau, r->element, TableauEltType(r->element) == TABLEAU_SURFACE ? 4 : 14);
  }
}

static void RelookupRelease(void *data) {
  TxCon *c = (TxCon *)data;
  for (uint32_t i = 0; i < c->relookup.count; i++)
    FreeHeap(OrdAt(&c->relookup, (int)i), sizeof(Relookup));
  c->relookup.count = 0;
}

/* One entry of the re-look-up queue.  Raises (nothing kept). */
static void AppendRelookup(TxCon *c, TableauElt *element, CineItem *item, MeshBin *bin, int32_t type) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Relookup *r = (Relookup *)StdAlloc(sizeof *r);
  CkptArm2PS(0, FreeHeap, r, sizeof *r);
  r->element = element, r->item = item, r->bin = bin, r->type = type;
  OrdAppend(&c->relookup, r);
  CkptEnd();
}

/* Queues the elements of the item and kind whose shader is the bin's, each
** shader released from the cache, and one update that looks them up again.
** A failure empties the queue (the elements keep their shaders).  Raises. */
static void QueueRelookup(TxCon *c, Tableau *t, CineItem *item, MeshBin *bin, int32_t kind, int32_t type) {
  int32_t queued = 0;
  CkptArm1(0, RelookupRelease, c);
  for (int32_t i = 0; i < TableauEltCount(t, kind); i++) {
    TableauElt *e = TableauEltByIndex(t, kind, i);
    XObject shader = TableauEltShader(e);
    if (TableauEltItem(e) != item || !shader || SurfaceShaderToMeshBin(shader) != bin)
      continue;
    AppendRelookup(c, e, item, bin, type);
    TxConReleaseShader(c, shader);
    queued = 1;
  }
  if (queued)
    TableauUpdateElements(t, RelookupVisit, RelookupRelease, c, 0);
}

/* The "mbinPort" listener: re-looks up the shaders of a changed bin's elements. */
void TxCon_MeshBinListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  TxCon *c = (TxCon *)key;
  MeshBin *bin = (MeshBin *)(uintptr_t)data;
  Tableau *t = c && c->current ? c->current->tableau : NULL;
  CineItem *item = bin ? MeshBinGetItem(bin) : NULL;
  if (!t || !item || IsType(item, T_MESH) || IsTriSurface(item))
    return;
  int32_t kind, type;
  if (OffersSurface(item)) {
    kind = TABLEAU_SURFACE, type = 1;
  } else if (IsCoreVolume(item)) {
    return;
  } else {
    kind = TABLEAU_VOLUME, type = 0;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  if (event == 2 || event == 3) {
    TableauUpdateElements(t, NULL, NULL, NULL, 0);
  } else if (event == 0x100) {
    QueueRelookup(c, t, item, bin, kind, type);
  } else if (event == 0) {
    if (!TableauIsUpdating(t))
      TableauUpdateAll(t);
  } else if (event == 1) {
    TableauUpdateAll(t);
  } else {
    if (event & 0x100u)
      QueueRelookup(c, t, item, bin, kind, type);
    if (event & 0x800u)
      TableauUpdateAll(t);
  }
  CkptEnd();
}
