/*
** Element equivalences between the results of two mesh stacks.
**
** Two stacks that build on one mesh item give meshes whose points and
** polygons may differ in number and order.  An equivalence pairs the
** elements of the source stack's result with those of the target's: the
** stacks are cut into stages (one per level that is not a deformation),
** the stages present in both (by their filter's identity) are matched from
** the bottom, and within a stage whose two meshes both changed topology
** polygons are paired by their features (polygons that are not
** quadrilaterals and polygons around points of 1, 3, or 5 or more
** polygons, near each other, facing alike and with alike points), then the
** pairing grows from paired polygons to their neighbours across each edge.
** A paired polygon pairs its points position by position.  Stages of two
** procedural filters of the same identity first let the source filter's
** operation pair the results itself (its Match, given a "pmodel.blend"
** context through which it reads both meshes and records pairs); the
** polygons of the source whose points all found equivalents are then
** paired with the target polygon over exactly those points.
**
** Elements are known by the address of their record (an instance shares
** its source's records); pairs live in one table keyed by the source
** element.  Mark bits on the elements of both meshes: 0x80 paired, 0x40
** paired with both elements alive, 0x20 paired with a deleted one, 0x10 a
** polygon the growth pass went from.  They are cleared (0xE0FF) on every
** stage mesh before matching and stay afterwards.
*/
#include <math.h>
#include <string.h>

#include <brevik/bbox.h>
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/hash.h>
#include <brevik/heap.h>
#include <brevik/umath.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "talmor/imesh.h"
#include "proc/procint.h"
#include "talmor/proc.h"
#include "talmor/pvmath.h"

namespace {

const uint32_t kVERX = 0x56455258u, kPOLY = 0x504F4C59u;
const uint16_t kPaired = 0x80, kAlive = 0x40, kDead = 0x20, kGrown = 0x10;
const uint16_t kClear = 0xE0FF, kKeep = 0x1F00;
const double kSimilar = 0.85;

struct PairEntry {
  PairEntry *next;
  void *source;
  void *target;
  uint32_t kind;
};

}  // namespace

struct PModelEquivalence {
  Hash *pairs;
  uint32_t identity;
  MeshStack *source;
  MeshStack *target;
};

namespace {

MeshElt *Hdr(void *element) { return (MeshElt *)element; }
int32_t Paired(void *element) { return (Hdr(element)->marks & kPaired) != 0; }
int32_t Deleted(void *element) { return (Hdr(element)->flags & MESH_ELT_DELETED) != 0; }

uint32_t EntryHash(const void *entry) {
  return (uint32_t)(uintptr_t)((const PairEntry *)entry)->source;
}

PairEntry *Find(const PModelEquivalence *eq, const void *source, uint32_t kind) {
  if (!eq->pairs)
    return NULL;
  for (PairEntry *e = (PairEntry *)HashLookupDB(eq->pairs, (uint32_t)(uintptr_t)source); e; e = e->next)
    if (e->source == source && e->kind == kind)
      return e;
  return NULL;
}

/* Records the pair unless an element is missing or paired already; 1 when recorded. */
int32_t Record(PModelEquivalence *eq, void *s, void *t, uint32_t kind) {
  if (!s || !t || (Hdr(s)->marks & (kPaired | kAlive)) || (Hdr(t)->marks & (kPaired | kAlive)))
    return 0;
  PairEntry *e = (PairEntry *)StdAlloc(sizeof *e);
  e->source = s, e->target = t, e->kind = kind;
  if (CKPT_BEGIN()) {
    FreeHeap(e, sizeof *e);
    CkptPropagate();
    return 0;
  }
  HashAdd(eq->pairs, e);
  CkptEnd();
  uint16_t m = Deleted(s) || Deleted(t) ? (kPaired | kDead) : (kPaired | kAlive);
  Hdr(s)->marks |= m;
  Hdr(t)->marks |= m;
  return 1;
}

/* Records the polygons and, when they have as many points, their points position by position. */
int32_t RecordPolygon(PModelEquivalence *eq, Polygon *a, Polygon *b) {
  if (!Record(eq, a, b, kPOLY))
    return 0;
  if (a->vertexCount == b->vertexCount)
    for (uint32_t i = 0; i < a->vertexCount; i++)
      Record(eq, a->vertices[i], b->vertices[i], kVERX);
  return 1;
}

void *TargetOf(const PModelEquivalence *eq, const void *source, uint32_t kind) {
  if (!eq || !source)
    return NULL;
  if (eq->identity)
    return (void *)source;
  PairEntry *e = Find(eq, source, kind);
  return e ? e->target : NULL;
}

/* ---- Element walks ------------------------------------------------------------------ */

int32_t ClearVrt(Vertex *v, void *, void *) {
  v->hdr.marks &= (uint16_t)~kClear;
  return 0;
}
int32_t ClearPol(Polygon *p, void *, void *) {
  p->hdr.marks &= (uint16_t)~kClear;
  return 0;
}
void ClearMarks(Mesh *mesh) {
  if (!mesh)
    return;
  MeshEnumerateVrts(mesh, 0, ClearVrt, NULL, NULL, NULL);
  MeshEnumeratePols(mesh, 0, NULL, ClearPol, NULL, NULL, NULL);
}

int32_t CollectPol(Polygon *p, void *ord, void *) {
  OrdAppend((Ord *)ord, p);
  return 0;
}
int32_t CollectVrt(Vertex *v, void *ord, void *) {
  OrdAppend((Ord *)ord, v);
  return 0;
}

void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }
void ReleaseArm(void *object) {
  if (object)
    XObjectRelease((XObject)object);
}

/* ---- Stages ------------------------------------------------------------------------- */

struct Stage {
  MeshStack *level;
  char *ident;
  uint32_t type;
  Mesh *mesh;
};

struct StageList {
  Stage *stages;
  uint32_t count, capacity;
};

typedef uint32_t (*TypeFn)(XObject self);

void StageListFree(void *data) {
  StageList *l = (StageList *)data;
  for (uint32_t i = 0; i < l->count; i++)
    if (l->stages[i].ident)
      FreeHeap(l->stages[i].ident, strlen(l->stages[i].ident) + 1);
  if (l->stages)
    FreeHeap(l->stages, sizeof(Stage) * l->capacity);
  memset(l, 0, sizeof *l);
}

/* The stages of the stack, bottom first: every level whose filter is no deformation. */
void BuildStages(MeshStack *stack, StageList *out) {
  uint32_t n = 0;
  for (EvalStack *level = stack; level; level = EvalStackSource(level))
    n++;
  out->stages = (Stage *)StdAlloc(sizeof(Stage) * (n ? n : 1));
  out->capacity = n ? n : 1;
  uint32_t k = n;
  Stage *tmp = out->stages;
  for (EvalStack *level = stack; level; level = EvalStackSource(level))
    tmp[--k].level = level; /* bottom first */
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    EvalStack *level = tmp[i].level;
    XObject path = MeshStackPathObject(level);
    uint32_t type = path ? XCOM_METHOD(path, 3, TypeFn)(path) : 0;
    if (type & 0x2000u & ~0xFFu)
      continue;
    Stage s;
    memset(&s, 0, sizeof s);
    s.level = level;
    s.type = type & ~0xFFu;
    EvalFilterNode *node = EvalStackFirstFilter(level);
    XObject filter = node ? EvalStackFilterGetFilter(node) : NULL;
    const char *text = NULL;
    if (filter &&
        XCOM_METHOD(filter, EVALFILTER_SLOT_IDENT, EvalFilterIdentFunc)(filter, &text) >= 0 && text) {
      size_t len = strlen(text) + 1;
      s.ident = (char *)StdAlloc(len);
      memcpy(s.ident, text, len);
    }
    out->stages[kept] = s;
    out->count = ++kept;
    if (s.ident)
      out->stages[kept - 1].mesh = MeshStackEvaluate(level);
  }
}

int32_t SameLevel(const Stage &a, const Stage &b) {
  return a.level == b.level ||
         (EvalStackFirstFilter(a.level) && EvalStackFirstFilter(a.level) == EvalStackFirstFilter(b.level));
}

int32_t HasIdent(const StageList &l, const char *ident) {
  for (uint32_t i = 0; ident && i < l.count; i++)
    if (l.stages[i].ident && strcmp(l.stages[i].ident, ident) == 0)
      return 1;
  return 0;
}

/* Drops, going from the end, every stage whose ident the other list does not have. */
void KeepShared(StageList *from, const StageList &other) {
  for (uint32_t i = from->count; i-- > 0;) {
    Stage &s = from->stages[i];
    if (s.ident && HasIdent(other, s.ident))
      continue;
    if (s.ident)
      FreeHeap(s.ident, strlen(s.ident) + 1);
    memmove(&from->stages[i], &from->stages[i + 1], sizeof(Stage) * (from->count - i - 1));
    from->count--;
  }
}

/* ---- Similarities ------------------------------------------------------------------- */

struct Side {
  Mesh *mesh;
  MeshIC *ic;
  MeshGeoNormals *normals;
};

Side SideOf(Mesh *mesh) {
  Side s = {mesh, MeshICValidate(mesh), MeshGNValidate(mesh)};
  return s;
}

double PolygonSimilarity(const Side &A, Polygon *a, const Side &B, Polygon *b) {
  if (a == b)
    return 1;
  if (!a || !b || a->vertexCount != b->vertexCount || a->type != b->type)
    return 0;
  const float *na = MeshPolyGeoNormal(A.normals, a), *nb = MeshPolyGeoNormal(B.normals, b);
  if (!na || !nb || (na[0] == 0 && na[1] == 0 && na[2] == 0) || (nb[0] == 0 && nb[1] == 0 && nb[2] == 0))
    return 0;
  float d = na[0] * nb[0] + na[1] * nb[1] + na[2] * nb[2];
  return d <= 0 ? 0 : d > 1 ? 1 : d;
}

double PointSimilarity(const Side &A, Vertex *a, const Side &B, Vertex *b, double s) {
  if (a == b)
    return 1;
  uint32_t ca = 0, cb = 0;
  if (MeshICPolygonCount(A.ic, a) != MeshICPolygonCount(B.ic, b))
    return 0;
  MeshICVertexList(A.ic, a, &ca);
  MeshICVertexList(B.ic, b, &cb);
  if (ca != cb)
    return 0;
  double d = VertexDistance(A.mesh, a, B.mesh, b);
  if (!(s > 0))
    return d == 0 ? 1 : 0;
  double t = s - d;
  t = t < 0 ? 0 : t > s ? s : t;
  return DRemapRange(t, 0, s, 0, 1);
}

double Diagonal(Mesh *mesh) {
  BBox box;
  MeshGetBBox(mesh, 0, &box);
  const double *e = box.extent;
  return sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
}

/* ---- Growth ------------------------------------------------------------------------- */

/* Spreads the pairing from paired polygons of A to their neighbours across each edge. */
void Grow(PModelEquivalence *eq, Mesh *meshA, Mesh *meshB) {
  if (!meshA || !meshB)
    return;
  Side A = SideOf(meshA), B = SideOf(meshB);
  MeshIndexTable *indexB = MeshIndexValidate(meshB);
  Ord polys;
  OrdInit(&polys);
  if (CKPT_BEGIN()) {
    OrdFree(&polys);
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &polys);
  MeshEnumeratePols(meshA, 0, NULL, CollectPol, &polys, NULL, NULL);
  for (uint32_t i = 0; i < polys.count; i++)
    ((Polygon *)polys.elements[i])->hdr.marks &= (uint16_t)~kGrown;
  for (int32_t recorded = 1; recorded;) {
    recorded = 0;
    for (uint32_t k = 0; k < polys.count; k++) {
      Polygon *P = (Polygon *)polys.elements[k];
      if (!(P->hdr.marks & kPaired) || (P->hdr.marks & kGrown))
        continue;
      Polygon *Q = (Polygon *)TargetOf(eq, P, kPOLY);
      if (!Q)
        continue;
      for (int32_t e = 0; e < (int32_t)P->vertexCount; e++) {
        Polygon *na = MeshICNeighborPol(A.ic, P, e, NULL), *nb = MeshICNeighborPol(B.ic, Q, e, NULL);
        if (!na || !nb || Paired(na) || Paired(nb) || MeshPolygonIndex(indexB, Q) == -1)
          continue;
        if (PolygonSimilarity(A, na, B, nb) > kSimilar && RecordPolygon(eq, na, nb))
          recorded++;
      }
      P->hdr.marks |= kGrown;
    }
  }
  CkptEnd();
}

/* ---- Feature matching --------------------------------------------------------------- */

struct Candidate {
  Polygon *a, *b;
  double distance;
};

int CompareCandidates(const void *x, const void *y) {
  return DCompare(((const Candidate *)x)->distance, ((const Candidate *)y)->distance);
}

/* The candidates of pass 0 to 3 from the mesh's unpaired elements. */
void Collect(const Side &S, int32_t pass, const Ord &polys, const Ord &points, Ord *out) {
  if (pass == 0) {
    for (uint32_t i = 0; i < polys.count; i++) {
      Polygon *p = (Polygon *)polys.elements[i];
      if (!Paired(p) && p->vertexCount != 4)
        OrdAppend(out, p);
    }
    return;
  }
  for (uint32_t i = 0; i < points.count; i++) {
    Vertex *v = (Vertex *)points.elements[i];
    if (Paired(v))
      continue;
    uint32_t n = 0;
    Polygon **around = MeshICPolygonList(S.ic, v, &n);
    if ((pass == 1 && n == 1) || (pass == 2 && n == 3) || (pass == 3 && n >= 5))
      for (uint32_t j = 0; j < n; j++)
        OrdAppend(out, around[j]);
  }
}

struct FeatureScratch {
  Ord polysA, polysB, pointsA, pointsB, candA, candB;
  Candidate *entries;
  uint32_t count, capacity;
};

void FeatureFree(void *data) {
  FeatureScratch *f = (FeatureScratch *)data;
  OrdFree(&f->polysA), OrdFree(&f->polysB), OrdFree(&f->pointsA), OrdFree(&f->pointsB);
  OrdFree(&f->candA), OrdFree(&f->candB);
  if (f->entries)
    FreeHeap(f->entries, sizeof(Candidate) * f->capacity);
}

void AddCandidate(FeatureScratch *f, Polygon *a, Polygon *b, double d) {
  if (f->count == f->capacity) {
    uint32_t cap = f->capacity ? 2 * f->capacity : 64;
    f->entries = (Candidate *)StdRealloc(f->entries, sizeof(Candidate) * f->capacity, sizeof(Candidate) * cap);
    f->capacity = cap;
  }
  f->entries[f->count++] = {a, b, d};
}

void MatchFeatures(PModelEquivalence *eq, Mesh *meshA, Mesh *meshB) {
  Side A = SideOf(meshA), B = SideOf(meshB);
  double s = (Diagonal(meshA) + Diagonal(meshB)) / 2;
  FeatureScratch f;
  memset(&f, 0, sizeof f);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FeatureFree, &f);
  MeshEnumeratePols(meshA, 0, NULL, CollectPol, &f.polysA, NULL, NULL);
  MeshEnumeratePols(meshB, 0, NULL, CollectPol, &f.polysB, NULL, NULL);
  MeshEnumerateVrts(meshA, 0, CollectVrt, &f.pointsA, NULL, NULL);
  MeshEnumerateVrts(meshB, 0, CollectVrt, &f.pointsB, NULL, NULL);
  for (int32_t pass = 0; pass < 4; pass++) {
    f.candA.count = f.candB.count = 0;
    f.count = 0;
    Collect(A, pass, f.polysA, f.pointsA, &f.candA);
    Collect(B, pass, f.polysB, f.pointsB, &f.candB);
    if (!f.candA.count || !f.candB.count)
      continue;
    for (uint32_t i = 0; i < f.candA.count; i++) {
      Polygon *pa = (Polygon *)f.candA.elements[i];
      Vector ca;
      PolygonGetCentroid(meshA, pa, &ca);
      for (uint32_t j = 0; j < f.candB.count; j++) {
        Polygon *pb = (Polygon *)f.candB.elements[j];
        if (!(PolygonSimilarity(A, pa, B, pb) > kSimilar))
          continue;
        uint32_t k = 0;
        while (k < pa->vertexCount && PointSimilarity(A, pa->vertices[k], B, pb->vertices[k], s) > kSimilar)
          k++;
        if (k < pa->vertexCount)
          continue;
        Vector cb;
        PolygonGetCentroid(meshB, pb, &cb);
        double d = sqrt((ca.x - cb.x) * (ca.x - cb.x) + (ca.y - cb.y) * (ca.y - cb.y) +
                        (ca.z - cb.z) * (ca.z - cb.z));
        AddCandidate(&f, pa, pb, d);
        if (d == 0)
          break;
      }
    }
    if (f.count)
      qsort(f.entries, f.count, sizeof(Candidate), CompareCandidates);
    for (uint32_t i = 0; i < f.count; i++)
      RecordPolygon(eq, f.entries[i].a, f.entries[i].b);
  }
  CkptEnd();
}

/* The mesh's polygons, then its points, appended to all; the number of polygons. */
uint32_t CollectElements(Mesh *mesh, Ord *all) {
  MeshEnumeratePols(mesh, 0, NULL, CollectPol, all, NULL, NULL);
  uint32_t polygons = all->count;
  MeshEnumerateVrts(mesh, 0, CollectVrt, all, NULL, NULL);
  return polygons;
}

/* Pairs every polygon, then every point, of the mesh with itself. */
void PairWithItself(PModelEquivalence *eq, Mesh *mesh) {
  Ord all;
  OrdInit(&all);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &all);
  uint32_t polygons = CollectElements(mesh, &all);
  for (uint32_t i = 0; i < all.count; i++)
    Record(eq, all.elements[i], all.elements[i], i < polygons ? kPOLY : kVERX);
  CkptEnd();
}

/* ---- The blend context ("pmodel.blend") ------------------------------------------------ */

const char kBlendType[] = "pmodel.blend";
const GUID kBlendIID = {0xE4690A09, 0x96B9, 0x40CB, {0xB2, 0x64, 0xAB, 0x90, 0x0B, 0xF1, 0xD9, 0x89}};
const GUID kMatchIID = {0x590F4482, 0x3EDE, 0x47DB, {0xA2, 0x60, 0x65, 0x1B, 0x68, 0x7D, 0x2B, 0x1E}};
const KxResult kNoEquivalent = (KxResult)0x8000001Cu;
const KxResult kForeign = (KxResult)0x80000017u;

/* One Match call's view of the equivalence being made and the two stage meshes. */
struct BlendContext {
  PModelEquivalence *eq;
  Mesh *source;
  Mesh *target;
};

void BlendRef(void *data, int32_t first) {
  if (!first && data)
    FreeHeap(data, sizeof(BlendContext));
}

BlendContext *ContextOf(XObject self) { return (BlendContext *)XObjectCastTrans(self); }

KxResult MeshObject(Mesh *mesh, XObject *out) {
  if (!out)
    return KXe_FAILED;
  *out = NULL;
  if (!mesh)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = MeshToExport(mesh, 0);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

KxResult CtxBlendMesh(XObject self, double weight, XObject *out) {
  if (!out)
    return KXe_FAILED;
  *out = NULL;
  Mesh *blend = PModelCreateBlendMeshFromEquivalence(ContextOf(self)->eq,
                                                     weight < 0 ? 0 : weight > 1 ? 1 : weight);
  if (!blend)
    return KXe_FAILED;
  if (CKPT_BEGIN()) {
    MeshDestroy(blend);
    return CkptLatchCode();
  }
  *out = MeshToExportScratch(blend);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}
KxResult CtxSource(XObject self, XObject *out) { return MeshObject(ContextOf(self)->source, out); }
KxResult CtxTarget(XObject self, XObject *out) { return MeshObject(ContextOf(self)->target, out); }

KxResult CtxEquivalent(XObject self, void *element, void **out, uint32_t kind) {
  if (!element || !out)
    return KXe_FAILED;
  *out = TargetOf(ContextOf(self)->eq, element, kind);
  return *out ? 0 : kNoEquivalent;
}
KxResult CtxVertex(XObject self, void *point, void **out) { return CtxEquivalent(self, point, out, kVERX); }
KxResult CtxPolygon(XObject self, void *polygon, void **out) {
  return CtxEquivalent(self, polygon, out, kPOLY);
}

/* Whether the element lives in the instance chain of the mesh. */
int32_t InChain(void *element, Mesh *mesh) {
  Mesh *own = Hdr(element)->mesh;
  return own && mesh && MeshInstRoot(own) == MeshInstRoot(mesh);
}

KxResult CtxSetVertex(XObject self, Vertex *source, Vertex *target) {
  BlendContext *c = ContextOf(self);
  if (!source || !target)
    return KXe_FAILED;
  if (!InChain(source, c->source) || !InChain(target, c->target))
    return kForeign;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Record(c->eq, source, target, kVERX);
  CkptEnd();
  return 0;
}

KxResult CtxSetPolygon(XObject self, Polygon *source, Polygon *target) {
  BlendContext *c = ContextOf(self);
  if (!source || !target)
    return KXe_FAILED;
  if (!InChain(source, c->source) || !InChain(target, c->target))
    return kForeign;
  if (source != target && (source->vertexCount != target->vertexCount || source->type != target->type))
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  RecordPolygon(c->eq, source, target);
  CkptEnd();
  return 0;
}

KxResult CtxVisitVrts(XObject self, XObject a, XObject b, XObject visitor) {
  return MeshBlendVisitPairs(ContextOf(self)->eq, 0, a, b, visitor);
}
KxResult CtxVisitPols(XObject self, XObject a, XObject b, XObject visitor) {
  return MeshBlendVisitPairs(ContextOf(self)->eq, 1, a, b, visitor);
}

XCOMMethod gBlendMethods[12] = {NULL,
                                NULL,
                                NULL,
                                (XCOMMethod)CtxBlendMesh,
                                (XCOMMethod)CtxSource,
                                (XCOMMethod)CtxTarget,
                                (XCOMMethod)CtxVertex,
                                (XCOMMethod)CtxPolygon,
                                (XCOMMethod)CtxSetVertex,
                                (XCOMMethod)CtxSetPolygon,
                                (XCOMMethod)CtxVisitVrts,
                                (XCOMMethod)CtxVisitPols};

typedef KxResult (*FilterMatchFn)(XObject self, XObject other, XObject blend);

/* The filter-match interface of the level's filter (one reference), or null. */
XObject MatcherOf(MeshStack *level) {
  XObject filter = MeshStackToExport(level);
  if (!filter)
    return NULL;
  CkptArm1(1, ReleaseArm, filter);
  return XObjectQuery(filter, &kMatchIID);
}

/* A's filter pairs the two stages' results through a blend context: its answer, 0x80000001
** when a filter or the context is not available. */
KxResult FilterMatch(PModelEquivalence *eq, const Stage &a, const Stage &b) {
  volatile KxResult answer = KXe_NOTIMPL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return KXe_NOTIMPL;
  }
  XObject ma = MatcherOf(a.level);
  CkptArm1(1, ReleaseArm, ma);
  XObject mb = MatcherOf(b.level);
  CkptArm1(1, ReleaseArm, mb);
  if (ma && mb) {
    BlendContext *c = (BlendContext *)StdAlloc(sizeof *c);
    c->eq = eq, c->source = a.mesh, c->target = b.mesh;
    if (CKPT_BEGIN()) {
      FreeHeap(c, sizeof *c);
      CkptPropagate();
      return KXe_NOTIMPL;
    }
    XObject context = XObjectAllocate(kBlendType, c, &kBlendIID); /* owns c */
    CkptEnd();
    CkptArm1(1, ReleaseArm, context);
    answer = XCOM_METHOD(ma, 4, FilterMatchFn)(ma, mb, context);
  }
  CkptEnd();
  return answer;
}

/* Marks the pairs again from the table after a filter matched: B's marks cleared, A's but
** 0x1F00, then 0xC0 (0xA0 with a deleted element) on both elements of every pair of A. */
void Remark(PModelEquivalence *eq, Mesh *meshA, Mesh *meshB) {
  ClearMarks(meshB);
  Ord all;
  OrdInit(&all);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &all);
  uint32_t polygons = CollectElements(meshA, &all);
  for (uint32_t i = 0; i < all.count; i++) {
    void *e = all.elements[i];
    Hdr(e)->marks &= kKeep;
    PairEntry *p = Find(eq, e, i < polygons ? kPOLY : kVERX);
    if (!p)
      continue;
    uint16_t m = Deleted(e) || Deleted(p->target) ? (kPaired | kDead) : (kPaired | kAlive);
    Hdr(e)->marks |= m;
    Hdr(p->target)->marks |= m;
  }
  CkptEnd();
}

/* Pairs each unpaired polygon of A whose points all have equivalents with the polygon of B
** around the first of them over exactly those points (same start, order, size and type). */
void CompletePolygons(PModelEquivalence *eq, Mesh *meshA, Mesh *meshB) {
  MeshIC *ic = MeshICValidate(meshB);
  Ord polys, want;
  OrdInit(&polys), OrdInit(&want);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &polys);
  CkptArm1(1, OrdFreeArm, &want);
  MeshEnumeratePols(meshA, 0, NULL, CollectPol, &polys, NULL, NULL);
  for (uint32_t i = 0; ic && i < polys.count; i++) {
    Polygon *p = (Polygon *)polys.elements[i];
    if (Paired(p) || !p->vertexCount)
      continue;
    want.count = 0;
    uint32_t k = 0;
    for (; k < p->vertexCount; k++) {
      void *t = TargetOf(eq, p->vertices[k], kVERX);
      if (!t)
        break;
      OrdAppend(&want, t);
    }
    if (k < p->vertexCount)
      continue;
    uint32_t n = 0;
    Polygon **around = MeshICPolygonList(ic, (Vertex *)want.elements[0], &n);
    for (uint32_t j = 0; j < n; j++) {
      Polygon *q = around[j];
      if (!q || q->vertexCount != p->vertexCount || q->type != p->type ||
          memcmp(q->vertices, want.elements, sizeof(Vertex *) * p->vertexCount) != 0)
        continue;
      Record(eq, p, q, kPOLY);
      break;
    }
  }
  CkptEnd();
}

/* One stage pair: the same level pairs with itself; two results that both changed topology are
** paired by their filters (when both are procedural of one identity), then by their features. */
void MatchStage(PModelEquivalence *eq, const Stage &a, const Stage &b) {
  if (SameLevel(a, b) || (a.mesh && a.mesh == b.mesh)) {
    if (a.mesh)
      PairWithItself(eq, a.mesh);
    return;
  }
  if (!a.mesh || !b.mesh || !(MeshInstDelta(a.mesh) & 0x3) || !(MeshInstDelta(b.mesh) & 0x3))
    return;
  uint32_t before = HashNumEntries(eq->pairs);
  if ((a.type & MESHFILT_PROCEDURAL) && (b.type & MESHFILT_PROCEDURAL) && a.ident && b.ident &&
      strcmp(a.ident, b.ident) == 0 && FilterMatch(eq, a, b) != KXe_NOTIMPL) {
    Remark(eq, a.mesh, b.mesh);
    CompletePolygons(eq, a.mesh, b.mesh);
  }
  MatchFeatures(eq, a.mesh, b.mesh);
  if (HashNumEntries(eq->pairs) != before)
    Grow(eq, a.mesh, b.mesh);
}

void FreeEntry(void *entry) { FreeHeap(entry, sizeof(PairEntry)); }

/* Drops the pairs with a deleted element, their elements' marks cleared but 0x1F00. */
void DropIfDeleted(void *data, void *entry) {
  PairEntry *e = (PairEntry *)entry;
  if (!Deleted(e->source) && !Deleted(e->target))
    return;
  Hdr(e->source)->marks &= kKeep;
  Hdr(e->target)->marks &= kKeep;
  HashRemove(((PModelEquivalence *)data)->pairs, e);
  FreeEntry(e);
}
void DropDeleted(PModelEquivalence *eq) { HashEnumerate(eq->pairs, DropIfDeleted, eq); }

/* Every paired polygon of the final source mesh pairs its points with its equivalent's. */
void PairPolygonPoints(PModelEquivalence *eq, Mesh *mesh) {
  Ord polys;
  OrdInit(&polys);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &polys);
  MeshEnumeratePols(mesh, 0, NULL, CollectPol, &polys, NULL, NULL);
  for (uint32_t i = 0; i < polys.count; i++) {
    Polygon *p = (Polygon *)polys.elements[i];
    Polygon *q = (p->hdr.marks & kPaired) ? (Polygon *)TargetOf(eq, p, kPOLY) : NULL;
    if (q && q->vertexCount == p->vertexCount)
      for (uint32_t k = 0; k < p->vertexCount; k++)
        Record(eq, p->vertices[k], q->vertices[k], kVERX);
  }
  CkptEnd();
}

void FreeArm(void *eq) { PModelEquivalenceDestroy((PModelEquivalence *)eq); }

void Build(PModelEquivalence *eq) {
  Mesh *finalA = MeshStackEvaluate(eq->source), *finalB = MeshStackEvaluate(eq->target);
  if (eq->source == eq->target || (finalA && finalA == finalB)) {
    eq->identity = 1;
    return;
  }
  StageList la, lb;
  memset(&la, 0, sizeof la), memset(&lb, 0, sizeof lb);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, StageListFree, &la);
  CkptArm1(1, StageListFree, &lb);
  BuildStages(eq->source, &la);
  BuildStages(eq->target, &lb);
  if (!la.count || !lb.count ||
      IMeshGetItem(la.stages[0].mesh, NULL) != IMeshGetItem(lb.stages[0].mesh, NULL)) {
    CkptEnd();
    return;
  }
  if (la.count == lb.count && SameLevel(la.stages[la.count - 1], lb.stages[lb.count - 1])) {
    eq->identity = 1;
    CkptEnd();
    return;
  }
  KeepShared(&la, lb);
  if (la.count != lb.count)
    KeepShared(&lb, la);
  if (la.count != lb.count || !la.count) {
    CkptEnd();
    return;
  }
  for (uint32_t i = 0; i < la.count; i++)
    ClearMarks(la.stages[i].mesh), ClearMarks(lb.stages[i].mesh);
  for (uint32_t i = 0; i < la.count; i++)
    MatchStage(eq, la.stages[i], lb.stages[i]);
  if (HashNumEntries(eq->pairs)) {
    DropDeleted(eq);
    Grow(eq, finalA, finalB);
    if (finalA)
      PairPolygonPoints(eq, finalA);
  }
  CkptEnd();
}

int32_t VisitIdentityVrt(Vertex *v, void *fn, void *user) {
  return ((PModelEquivalentFunc)fn)(v, v, user);
}
int32_t VisitIdentityPol(Polygon *p, void *fn, void *user) {
  return ((PModelEquivalentFunc)fn)(p, p, user);
}

int32_t Enumerate(PModelEquivalence *eq, uint32_t kind, PModelEquivalentFunc fn, void *user) {
  if (!eq || !fn)
    return 0;
  if (eq->identity) {
    Mesh *mesh = MeshStackEvaluate(eq->source);
    if (!mesh)
      return 0;
    return kind == kVERX ? MeshEnumerateVrts(mesh, 0, VisitIdentityVrt, (void *)fn, user, NULL)
                         : MeshEnumeratePols(mesh, 0, NULL, VisitIdentityPol, (void *)fn, user, NULL);
  }
  int32_t last = 0;
  HashCursor cursor;
  for (PairEntry *e = (PairEntry *)HashIterate(eq->pairs, &cursor, NULL); e;
       e = (PairEntry *)HashIterate(eq->pairs, &cursor, e)) {
    if (e->kind != kind)
      continue;
    last = fn(e->source, e->target, user);
    if (last < 0)
      break;
  }
  return last;
}

}  // namespace

extern "C" {

PModelEquivalence *PModelEquivalenceCreate(MeshStack *source, MeshStack *target) {
  if (!source || !target)
    return NULL;
  PModelEquivalence *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  PModelEquivalence *eq = (PModelEquivalence *)StdAlloc(sizeof *eq);
  CkptArm1(0, FreeArm, eq);
  eq->source = source, eq->target = target;
  eq->pairs = HashCreate(EntryHash);
  Build(eq);
  made = eq;
  CkptEnd();
  return made;
}

void PModelEquivalenceDestroy(PModelEquivalence *eq) {
  if (!eq)
    return;
  if (eq->pairs) {
    HashFlush(eq->pairs, FreeEntry);
    HashDestroy(eq->pairs);
  }
  FreeHeap(eq, sizeof *eq);
}

Vertex *PModelEquivalentVrt(PModelEquivalence *eq, Vertex *point) {
  return (Vertex *)TargetOf(eq, point, kVERX);
}

Polygon *PModelEquivalentPol(PModelEquivalence *eq, Polygon *polygon) {
  return (Polygon *)TargetOf(eq, polygon, kPOLY);
}

}  // extern "C"

MeshStack *PModelEquivalenceSourceStack(PModelEquivalence *eq) { return eq ? eq->source : NULL; }

void PModelBlendDefine(void) {
  if (XCOMObjectDefined(kBlendType))
    return;
  XCOMDefineObject(kBlendType, BlendRef);
  XCOMAddInterface(kBlendType, &kBlendIID, gBlendMethods);
}

extern "C" {

Mesh *PModelEquivalentSourceMesh(PModelEquivalence *eq) {
  return eq ? MeshStackEvaluate(eq->source) : NULL;
}

Mesh *PModelEquivalentTargetMesh(PModelEquivalence *eq) {
  return eq ? MeshStackEvaluate(eq->target) : NULL;
}

int32_t PModelEquivalentEnumerateVrts(PModelEquivalence *eq, PModelEquivalentFunc fn, void *user) {
  return Enumerate(eq, kVERX, fn, user);
}

int32_t PModelEquivalentEnumeratePols(PModelEquivalence *eq, PModelEquivalentFunc fn, void *user) {
  return Enumerate(eq, kPOLY, fn, user);
}

}  // extern "C"
