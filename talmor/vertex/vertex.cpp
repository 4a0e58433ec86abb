/*
** The vertex feature registry: feature records in four ordered arrays,
** feature lists and tables, the "tableau.vertex" object and the vertex
** feature service of "global".
*/
#include <string.h>

#include <atomic>
#include <new>

#include <brevik/btree.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/gstring.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/xtra.h>

#include "talmor/vertex.h"

namespace {

struct Feature {
  char *name;
  char *subName;
  char *valueTypeName;
  char *vectorTypeName;
  Ord categories; /* interned words, in address order */
  uint32_t code;
  std::atomic<ExoType *> valueType;
  int32_t dimension;
  uint32_t flags;
};

struct Registry {
  int32_t startCount;
  Ord byName;   /* every feature, by name bytes */
  Ord byCode;   /* features without sub-name, by code */
  Ord bySub;    /* features with sub-name, by code then sub-name */
  Ord subCodes; /* codes that have features with sub-names */
};

Registry gReg;

const GUID kTVertexIID = {0xF90A0A39, 0xEE2A, 0x4D11,
                          {0x91, 0x2B, 0x93, 0x38, 0xEF, 0x27, 0x1D, 0xFF}};
const GUID kServiceIID = {0xB40D51A9, 0x6C04, 0x46D1,
                          {0xBA, 0x8A, 0x0F, 0xE9, 0xB3, 0x2E, 0xAC, 0x3C}};
const char kTVertexType[] = "tableau.vertex";

int CompareNames(const void *a, const void *b) {
  return strcmp(((const Feature *)a)->name, ((const Feature *)b)->name);
}
int CompareCodes(const void *a, const void *b) {
  uint32_t x = ((const Feature *)a)->code, y = ((const Feature *)b)->code;
  return x < y ? -1 : x > y ? 1 : 0;
}
int CompareSub(const void *a, const void *b) {
  int c = CompareCodes(a, b);
  return c ? c : strcmp(((const Feature *)a)->subName, ((const Feature *)b)->subName);
}
int CompareRaw(const void *a, const void *b) {
  uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
  return x < y ? -1 : x > y ? 1 : 0;
}

Feature *Find(const char *ident) {
  if (!ident)
    return NULL;
  Feature probe;
  probe.name = (char *)ident;
  int i = OrdSearch(&gReg.byName, &probe, CompareNames);
  return i >= 0 ? (Feature *)gReg.byName.elements[i] : NULL;
}

void FreeFeature(Feature *f) {
  StringFree(f->name);
  StringFree(f->subName);
  StringFree(f->valueTypeName);
  StringFree(f->vectorTypeName);
  OrdFree(&f->categories);
  f->~Feature();
  FreeHeap(f, sizeof *f);
}

void FeatureFreeArm(void *f) { FreeFeature((Feature *)f); }

void Refuse(int line) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "vertex", line, "", "");
  CkptRecover(KXe_BADARG);
}

/* ---- "tableau.vertex" --------------------------------------------------------- */

struct TEntry {
  uint32_t code;
  char *subName;
  uint32_t offset;
};

struct TVertex {
  Ord entries;
  uint32_t count;
  uint32_t size;
};

TVertex *TV(XObject self) { return (TVertex *)((XCOMInstance *)self->instance)->data; }

int32_t SameSub(const char *a, const char *b) {
  if (!a || !b)
    return a == b || (!a && b && !*b) || (!b && a && !*a);
  return strcmp(a, b) == 0;
}

TEntry *FindEntry(TVertex *v, uint32_t code, const char *subName, int32_t *index) {
  for (uint32_t i = 0; i < v->count; i++) {
    TEntry *e = (TEntry *)v->entries.elements[i];
    if (e->code == code && SameSub(e->subName, subName)) {
      if (index)
        *index = (int32_t)i;
      return e;
    }
  }
  return NULL;
}

void EntryFreeArm(void *e, size_t size) { FreeHeap(e, size); }

KxResult TvAdd(XObject self, uint32_t code, const char *subName, int32_t *index) {
  TVertex *v = TV(self);
  int32_t at = 0;
  if (FindEntry(v, code, subName, &at)) {
    if (index)
      *index = at;
    return 0;
  }
  int32_t dim = VertexFeatureDimension(VertexFeatureIdent(code, subName));
  if (dim < 1)
    return KXe_NOTFOUND;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  OrdIncrementMax(&v->entries, 1);
  TEntry *e = (TEntry *)StdAlloc(sizeof *e);
  CkptArm2PS(0, EntryFreeArm, e, sizeof *e);
  e->code = code;
  e->subName = StringCopy(subName);
  e->offset = v->size;
  OrdAppend(&v->entries, e);
  CkptEnd();
  if (index)
    *index = (int32_t)v->count;
  v->count++;
  v->size += (uint32_t)dim;
  return 0;
}

KxResult TvLookup(XObject self, uint32_t code, const char *subName, uint32_t *offset) {
  TEntry *e = FindEntry(TV(self), code, subName, NULL);
  if (!e)
    return KXe_NOTFOUND;
  if (offset)
    *offset = e->offset;
  return 0;
}

uint32_t TvSize(XObject self) { return TV(self)->size; }
uint32_t TvCount(XObject self) { return TV(self)->count; }

KxResult TvByIndex(XObject self, int32_t index, uint32_t *code, const char **subName,
                   uint32_t *offset) {
  TVertex *v = TV(self);
  if (index < 0 || (uint32_t)index >= v->count)
    return 0x80000015;
  TEntry *e = (TEntry *)v->entries.elements[index];
  if (code)
    *code = e->code;
  if (subName)
    *subName = e->subName;
  if (offset)
    *offset = e->offset;
  return 0;
}

XCOMMethod gTVertexMethods[8] = {
    NULL, NULL, NULL, (XCOMMethod)TvAdd, (XCOMMethod)TvLookup,
    (XCOMMethod)TvSize, (XCOMMethod)TvCount, (XCOMMethod)TvByIndex,
};

void TVertexRef(void *data, int32_t first) {
  if (first)
    return;
  TVertex *v = (TVertex *)data;
  for (uint32_t i = 0; i < v->entries.count; i++) {
    TEntry *e = (TEntry *)v->entries.elements[i];
    StringFree(e->subName);
    FreeHeap(e, sizeof *e);
  }
  OrdFree(&v->entries);
  FreeHeap(v, sizeof *v);
}

/* ---- The vertex feature service ------------------------------------------------ */

KxResult SvReserved(XObject) { return KXe_NOTIMPL; }
KxResult SvAllocate(XObject, XObject *out) {
  if (CKPT_BEGIN()) {
    if (out)
      *out = NULL;
    return CkptLatchCode();
  }
  XObject v = TableauVertexAllocate();
  CkptEnd();
  if (out)
    *out = v;
  return v ? 0 : KXe_FAILED;
}
KxResult SvLookup(XObject, uint32_t code, const char *subName, const char **out) {
  const char *ident = VertexFeatureIdent(code, subName);
  if (out)
    *out = ident;
  return ident ? 0 : KXe_NOTFOUND;
}
KxResult SvType(XObject, const char *ident, uint32_t *out) {
  uint32_t code = VertexFeatureType(ident);
  if (!code)
    return KXe_NOTFOUND;
  if (out)
    *out = code;
  return 0;
}
KxResult SvSubName(XObject, const char *ident, const char **out) {
  Feature *f = Find(ident);
  if (!f)
    return KXe_NOTFOUND;
  if (out)
    *out = f->subName;
  return 0;
}
KxResult SvDimension(XObject, const char *ident, int32_t *out) {
  int32_t d = VertexFeatureDimension(ident);
  if (d < 0)
    return KXe_NOTFOUND;
  if (out)
    *out = d;
  return 0;
}
KxResult SvVectorType(XObject, const char *ident, const char **out) {
  Feature *f = Find(ident);
  if (!f)
    return KXe_NOTFOUND;
  if (out)
    *out = f->vectorTypeName;
  return f->vectorTypeName ? 0 : 1;
}
KxResult SvValueType(XObject, const char *ident, const char **out) {
  Feature *f = Find(ident);
  if (!f)
    return KXe_NOTFOUND;
  if (out)
    *out = f->valueTypeName ? f->valueTypeName : "float";
  return 0;
}
KxResult SvTestCategory(XObject, const char *ident, const char *word) {
  if (!Find(ident))
    return KXe_NOTFOUND;
  return VertexFeatureTestCategory(ident, word) ? 0 : 1;
}

XCOMMethod gServiceMethods[12] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)SvReserved,
    (XCOMMethod)SvAllocate,
    (XCOMMethod)SvLookup,
    (XCOMMethod)SvType,
    (XCOMMethod)SvSubName,
    (XCOMMethod)SvDimension,
    (XCOMMethod)SvVectorType,
    (XCOMMethod)SvValueType,
    (XCOMMethod)SvTestCategory,
};

void FreeAll(void) {
  for (uint32_t i = 0; i < gReg.byName.count; i++)
    FreeFeature((Feature *)gReg.byName.elements[i]);
  OrdFree(&gReg.byName);
  OrdFree(&gReg.byCode);
  OrdFree(&gReg.bySub);
  OrdFree(&gReg.subCodes);
}

void FailedStartArm(void) {
  FreeAll();
  gReg.startCount = 0;
}

}  // namespace

/*
** VertexStartup: () 1, or 0 when the first start failed (its work taken
** back and the count lowered, so a later call tries again).
*/
int32_t VertexStartup(void) {
  if (++gReg.startCount != 1)
    return 1;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  CkptArm0(0, FailedStartArm);
  if (!XConStartup())
    CkptRecover(KXe_FAILED);
  CkptArm0(0, XConShutdown);
  if (!XCOMStartup())
    CkptRecover(KXe_FAILED);
  CkptArm0(0, XCOMShutdown);
  XCOMDefineObject(kTVertexType, TVertexRef);
  XCOMAddInterface(kTVertexType, &kTVertexIID, gTVertexMethods);
  XCOMAddInterface("global", &kServiceIID, gServiceMethods);
  CkptEnd();
  return 1;
}

void VertexShutdown(void) {
  if (gReg.startCount <= 0 || --gReg.startCount != 0)
    return;
  FreeAll();
  XCOMShutdown();
  XConShutdown();
}

/*
** VertexFeatureDefine: registers a feature (the rules in the header); a
** refusal prints the failed-check line and raises 0x80000003.
*/
static void MakeFeature(const char *name, uint32_t code, const char *subName, int32_t dimension,
                        uint32_t flags, const char *categories, Ord *keyed,
                        OrdCompareFunc compare);

void VertexFeatureDefine(const char *name, uint32_t code, const char *subName, int32_t dimension,
                         uint32_t flags, const char *categories) {
  if (!name || Find(name))
    Refuse(537);
  if (subName && !*subName)
    subName = NULL;
  Feature probe;
  probe.code = code;
  probe.subName = (char *)subName;
  int codeHasSubs = OrdSearch(&gReg.subCodes, (void *)(uintptr_t)code, CompareRaw) >= 0;
  Ord *keyed;
  OrdCompareFunc compare;
  if (!subName) {
    if (codeHasSubs)
      Refuse(549);
    keyed = &gReg.byCode;
    compare = CompareCodes;
  } else {
    if (OrdSearch(&gReg.byCode, &probe, CompareCodes) >= 0)
      Refuse(541);
    keyed = &gReg.bySub;
    compare = CompareSub;
  }
  if (OrdSearch(keyed, &probe, compare) >= 0)
    Refuse(554);
  MakeFeature(name, code, subName, dimension, flags, categories, keyed, compare);
}

/* Makes and inserts a feature whose key was found free; raises 0x80000002 with nothing kept. */
static void MakeFeature(const char *name, uint32_t code, const char *subName, int32_t dimension,
                        uint32_t flags, const char *categories, Ord *keyed,
                        OrdCompareFunc compare) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  OrdIncrementMax(&gReg.byName, 1);
  OrdIncrementMax(keyed, 1);
  if (subName)
    OrdIncrementMax(&gReg.subCodes, 1);
  Feature *f = new (StdAlloc(sizeof(Feature))) Feature();
  CkptArm1(0, FeatureFreeArm, f);
  f->name = StringCopy(name);
  f->subName = StringCopy(subName);
  f->code = code;
  f->dimension = dimension;
  f->flags = flags;
  if (categories) {
    const char *c = categories;
    while (*c) {
      const char *end = strchr(c, ';');
      size_t len = end ? (size_t)(end - c) : strlen(c);
      if (len) {
        char word[256];
        if (len >= sizeof word)
          len = sizeof word - 1;
        memcpy(word, c, len);
        word[len] = 0;
        OrdInsertUnique(&f->categories, (void *)GString(word), NULL);
      }
      if (!end)
        break;
      c = end + 1;
    }
  }
  OrdInsert(&gReg.byName, f, CompareNames);
  OrdInsert(keyed, f, compare);
  if (subName)
    OrdInsertUnique(&gReg.subCodes, (void *)(uintptr_t)code, CompareRaw);
  CkptEnd();
}

const char *VertexFeatureIdent(uint32_t code, const char *subName) {
  Feature probe;
  probe.code = code;
  if (subName && *subName) {
    probe.subName = (char *)subName;
    int i = OrdSearch(&gReg.bySub, &probe, CompareSub);
    if (i >= 0)
      return ((Feature *)gReg.bySub.elements[i])->name;
  }
  int i = OrdSearch(&gReg.byCode, &probe, CompareCodes);
  return i >= 0 ? ((Feature *)gReg.byCode.elements[i])->name : NULL;
}

uint32_t VertexFeatureType(const char *ident) {
  Feature *f = Find(ident);
  return f ? f->code : 0;
}
const char *VertexFeatureName(const char *ident) {
  Feature *f = Find(ident);
  return f ? f->subName : NULL;
}
uint32_t VertexFeatureFlags(const char *ident) {
  Feature *f = Find(ident);
  return f ? f->flags : 0;
}
int32_t VertexFeatureDimension(const char *ident) {
  Feature *f = Find(ident);
  return f ? f->dimension : -1;
}
int32_t VertexFeatureSize(uint32_t code, const char *subName) {
  return VertexFeatureDimension(VertexFeatureIdent(code, subName));
}

int32_t VertexFeatureTestCategory(const char *ident, const char *word) {
  Feature *f = Find(ident);
  if (!f || !word)
    return 0;
  for (uint32_t i = 0; i < f->categories.count; i++)
    if (strcmp((const char *)f->categories.elements[i], word) == 0)
      return 1;
  return 0;
}

void VertexFeatureSetTypes(const char *ident, const char *valueTypeName,
                           const char *vectorTypeName) {
  Feature *f = Find(ident);
  if (!f)
    return;
  char *v = StringCopy(valueTypeName);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, StringFreeArm, v);
  char *w = StringCopy(vectorTypeName);
  CkptEnd();
  StringFree(f->valueTypeName);
  StringFree(f->vectorTypeName);
  f->valueTypeName = v;
  f->vectorTypeName = w;
  f->valueType.store(NULL, std::memory_order_release);
}

ExoType *VertexFeatureExoType(const char *ident) {
  Feature *f = Find(ident);
  if (!f)
    return NULL;
  ExoType *t = f->valueType.load(std::memory_order_acquire);
  if (!t) {
    t = ExoTypeLookup(0, f->valueTypeName ? f->valueTypeName : "float");
    f->valueType.store(t, std::memory_order_release);
  }
  return t;
}

const char *VertexFeatureVectorType(const char *ident) {
  Feature *f = Find(ident);
  return f ? f->vectorTypeName : NULL;
}

/* ---- Feature lists ---------------------------------------------------------------- */

struct VertexFeatureList {
  Ord idents;
  int32_t built;
  VertexFeatureSelectFunc select;
  void *data;
};

static void Build(VertexFeatureList *list) {
  if (list->built)
    return;
  for (uint32_t i = 0; i < gReg.byName.count; i++) {
    Feature *f = (Feature *)gReg.byName.elements[i];
    if (!list->select || list->select(list->data, f->name))
      OrdAppend(&list->idents, f->name);
  }
  list->built = 1;
}

VertexFeatureList *VertexFeatureListCreate(VertexFeatureSelectFunc select, void *data) {
  VertexFeatureList *l = (VertexFeatureList *)StdAlloc(sizeof *l);
  if (l) {
    l->select = select;
    l->data = data;
  }
  return l;
}

int32_t VertexFeatureListCount(VertexFeatureList *list) {
  if (!list)
    return 0;
  Build(list);
  return (int32_t)list->idents.count;
}

const char *VertexFeatureListByIndex(VertexFeatureList *list, int32_t index) {
  if (!list)
    return NULL;
  Build(list);
  return index >= 0 && (uint32_t)index < list->idents.count
             ? (const char *)list->idents.elements[index]
             : NULL;
}

void VertexFeatureListDestroy(VertexFeatureList *list) {
  if (!list)
    return;
  OrdFree(&list->idents);
  FreeHeap(list, sizeof *list);
}

/* ---- Feature tables ----------------------------------------------------------------- */

struct VertexFeatureTable {
  PMap *codes; /* code -> Ord of heap names */
};

static void FreeNames(void *value, void *) {
  Ord *o = (Ord *)value;
  OrdFreeAllStrings(o);
  FreeHeap(o, sizeof *o);
}

VertexFeatureTable *VertexFeatureTableCreate(void) {
  VertexFeatureTable *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  VertexFeatureTable *t = (VertexFeatureTable *)StdAlloc(sizeof *t);
  CkptArm2PS(0, EntryFreeArm, t, sizeof *t);
  t->codes = PMapCreate();
  PMapSetFree(t->codes, FreeNames, NULL);
  made = t;
  CkptEnd();
  return made;
}

void VertexFeatureTableDestroy(VertexFeatureTable *table) {
  if (!table)
    return;
  PMapDestroy(table->codes);
  FreeHeap(table, sizeof *table);
}

static void OrdFreeArm(void *o, size_t size) { FreeHeap(o, size); }

void VertexFeatureTableAdd(VertexFeatureTable *table, uint32_t code, const char *name) {
  if (!table || !name)
    return;
  void *value = NULL;
  Ord *names;
  if (PMapGet(table->codes, (void *)(uintptr_t)code, &value)) {
    names = (Ord *)value;
  } else {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    names = (Ord *)StdAlloc(sizeof(Ord));
    CkptArm2PS(0, OrdFreeArm, names, sizeof(Ord));
    PMapSet(table->codes, (void *)(uintptr_t)code, names);
    CkptEnd();
  }
  for (uint32_t i = 0; i < names->count; i++)
    if (strcmp((const char *)names->elements[i], name) == 0)
      return;
  OrdAppendString(names, name);
}

struct MergeCtx {
  VertexFeatureTable *destination;
};

static void MergeOne(void *data, void *key, void *value) {
  MergeCtx *m = (MergeCtx *)data;
  Ord *names = (Ord *)value;
  for (uint32_t i = 0; i < names->count; i++)
    VertexFeatureTableAdd(m->destination, (uint32_t)(uintptr_t)key,
                          (const char *)names->elements[i]);
}

void VertexFeatureTableMerge(VertexFeatureTable *destination, VertexFeatureTable *source) {
  if (!destination || !source || destination == source)
    return;
  MergeCtx m = {destination};
  PMapEnumerate(source->codes, MergeOne, &m);
}

int32_t VertexFeatureTableCount(VertexFeatureTable *table, uint32_t code) {
  void *value = NULL;
  if (!table || !PMapGet(table->codes, (void *)(uintptr_t)code, &value))
    return 0;
  return (int32_t)((Ord *)value)->count;
}

KxResult VertexFeatureTableByIndex(VertexFeatureTable *table, uint32_t code, int32_t index,
                                   const char **name) {
  void *value = NULL;
  if (!table || !PMapGet(table->codes, (void *)(uintptr_t)code, &value))
    return KXe_NOTFOUND;
  Ord *names = (Ord *)value;
  if (index < 0 || (uint32_t)index >= names->count)
    return 0x80000015;
  if (name)
    *name = (const char *)names->elements[index];
  return 0;
}

/* ---- "tableau.vertex" objects ---------------------------------------------------------- */

static void TVertexFreeArm(void *v, size_t size) { FreeHeap(v, size); }

XObject TableauVertexAllocate(void) {
  XObject volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TVertex *v = (TVertex *)StdAlloc(sizeof *v);
  CkptArm2PS(0, TVertexFreeArm, v, sizeof *v);
  made = XObjectAllocate(kTVertexType, v, &kTVertexIID);
  CkptEnd();
  return made;
}

void TableauVertexMerge(XObject destination, XObject source) {
  if (!destination || !source)
    return;
  typedef uint32_t (*CountFn)(XObject);
  typedef KxResult (*ByIndexFn)(XObject, int32_t, uint32_t *, const char **, uint32_t *);
  typedef KxResult (*AddFn)(XObject, uint32_t, const char *, int32_t *);
  uint32_t n = XCOM_METHOD(source, TVERTEX_SLOT_COUNT, CountFn)(source);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t code = 0, offset = 0;
    const char *sub = NULL;
    if (XCOM_METHOD(source, TVERTEX_SLOT_INDEX, ByIndexFn)(source, (int32_t)i, &code, &sub,
                                                            &offset) < 0)
      break;
    int32_t index = 0;
    XCOM_METHOD(destination, TVERTEX_SLOT_ADD, AddFn)(destination, code, sub, &index);
  }
}

/* ---- Package names ----------------------------------------------------------------------- */

const char *FeaturePkgName(const char *name, int32_t underscore, DString *ds) {
  if (!ds)
    return NULL;
  DStringSet(ds, "feature.");
  if (underscore)
    DStringAppend(ds, "_");
  DStringAppend(ds, name ? name : "");
  return DStringString(ds);
}

const char *FeaturePkgIdent(const char *packageName, int32_t *underscore) {
  if (!packageName || strncmp(packageName, "feature.", 8) != 0)
    return NULL;
  int32_t u = packageName[8] == '_';
  if (underscore)
    *underscore = u;
  return packageName + 8 + u;
}
