/*
** Render elements of triangle-surface items.
**
** A "triSurf" item gives its Tableau one surface element per mesh bin its
** surfaces fall into ("tsurf.element", kind 3), one per fur layer that the
** bin's shader tree grows, and one Tableau instance per element for every
** instance of the item.  The elements hand their triangles to the renderer
** by sampling into a triangle soup.  Per Tableau and item a record keeps
** the elements, the item's transforms at both shutter ends and its
** dissolve; the map of these records listens to the Tableau and to
** "mbinPort" and refreshes transforms and shaders through queued updates.
**
** Threads: records are built while the texture context collects elements;
** the listeners and updates run on the thread that sends the events;
** sampling only reads the surfaces.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/port.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"
#include "tsurf/tsurfint.h"

namespace {

const int32_t kTransformType = 18, kInstanceType = 7;
const KxResult kNotImplemented = (KxResult)0x80000001u;

// Filled by TriSurf_DefineElementObjects, which has to run before an element is made or an object
// is morphed to one of these interfaces.
struct Ids {
  const GUID *surface, *instance, *soup, *vertex, *tags;
} gIds;

// Null before TriSurf_CreateElementMap and after TriSurf_DestroyElementMap; RecordOf then makes no
// records and the source callbacks do nothing.
TableauMap *gMap;

// One record per (Tableau, item) pair, owned by gMap. The context is kept after the elements are
// built, because Update and BinShadersVisit look up and release shaders through it.
struct ItemRec {
  TxCon *context;
  CineItem *item;
  Ord elements; /* element records, sorted by (bin, fur, layer); no references */
  Matrix start, end;
  double startPos[3], endPos[3];
  float dissolve;
  // updateQueued keeps a second update from being queued while one is pending; the two dirty flags
  // tell Update which parts to redo. Finish clears all three.
  uint32_t updateQueued, shadersDirty, transformDirty;
};

// One placement of an element. The item and dissolve are kept so that Update can repeat the shader
// lookup with the values SourceAddInstance used.
struct InstNode {
  XObject object; /* one reference */
  TableauInst *inst;
  CineItem *item;
  double dissolve;
};

// The data behind both object types. It lives exactly as long as its object: EltRef frees it, and
// the item record only lists it. The bin and the surfaces are plain pointers without references.
struct EltRec {
  ItemRec *record;   /* null for elements made from a group or a surface bin */
  XObject group;     /* particle elements: one reference */
  Ord instances;     /* InstNode records */
  MeshBin *bin;
  Ord surfaces;      /* TriSurf records */
  VertexFeatureTable *features;
  XObject vertex;    /* the renderer's description, one reference */
  // The kind goes to the soup's Segment call when sampling. A base element has fur 0 and layer 0,
  // a fur element fur 1 and its layer number; together with the bin these identify an element
  // within a record.
  uint32_t kind, fur, layer;
  TableauElt *element;
  uint32_t shaderDirty;
  XObject object;    /* the element's own object (no reference) */
};

// Its address is the key on both the Tableau's event port and "mbinPort", so one listener serves
// one Tableau and the handlers find that Tableau through the key.
struct Listener {
  Tableau *tableau;
};

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

EltRec *EltOf(XObject self) { return (EltRec *)XObjectCastTrans(self); }

// Works on a partly filled record too: NewElement zeroes it first, so members not yet made are
// null or empty and are skipped. The instance nodes are owned here, each with its reference to the
// instance object.
void EltRecFree(EltRec *e) {
  for (uint32_t i = 0; i < e->instances.count; i++) {
    InstNode *n = (InstNode *)e->instances.elements[i];
    XObjectRelease(n->object);
    FreeHeap(n, sizeof *n);
  }
  OrdFree(&e->instances);
  if (e->group)
    XObjectRelease(e->group);
  if (e->vertex)
    XObjectRelease(e->vertex);
  if (e->features)
    VertexFeatureTableDestroy(e->features);
  OrdFree(&e->surfaces);
  FreeHeap(e, sizeof *e);
}

// The object model's reference hook for both object types. A call with first equal to zero means
// the object is going, and its record goes with it.
void EltRef(void *data, int32_t first) {
  if (!first)
    EltRecFree((EltRec *)data);
}

void EltRecFreeArm(void *e) { EltRecFree((EltRec *)e); }

/* A new element record with its base features; its object, "tsurf.element" (withInstance) or
** "tsurf.surfElement", owns it and carries one reference.  Raises; nothing is left made. */
EltRec *NewElement(int32_t withInstance, uint32_t kind) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EltRec *e = (EltRec *)StdAlloc(sizeof *e);
  memset((void *)e, 0, sizeof *e);
  // Armed with 0, the free runs only on a raise, so the record outlives a successful return. Arms
  // with 1, as in MakeElement, run at CkptEnd as well.
  CkptArm1(0, EltRecFreeArm, e);
  e->kind = kind;
  e->features = VertexFeatureTableCreate();
  static const char *const kBase[] = {"pos", "opos", "vel", "norm"};
  for (const char *name : kBase)
    VertexFeatureTableAdd(e->features, TBX_FEATURE_BASE, name);
  VertexFeatureTableAdd(e->features, TBX_FEATURE_PRTI, "pos");
  // From here the object owns the record. Only the "tsurf.element" type also carries the instance
  // interface, so the flag decides whether TI_Transform can be reached.
  e->object = XObjectAllocate(withInstance ? "tsurf.element" : "tsurf.surfElement", e,
                              gIds.surface);
  if (!e->object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return e;
}

/* Adds a surface with its vectors' features. */
void AddSurface(EltRec *e, TriSurf *s) {
  OrdAppend(&e->surfaces, s);
  // Starts at 1 because vector 0 holds the positions, which the base features of NewElement
  // already announce. Each texture map is listed twice under its name, once as coordinates and
  // once as dPdu, so that the renderer can ask for either.
  for (uint32_t v = 1, n = TriSurfNumVectors(s); v < n; v++) {
    VertexFeatureTableAdd(e->features, TriSurfVecType(s, v), TriSurfVecName(s, v));
    if (TriSurfVecType(s, v) == TSURF_TXUV)
      VertexFeatureTableAdd(e->features, TBX_FEATURE_DPDU, TriSurfVecName(s, v));
  }
}

/* ---- tableauSurface -------------------------------------------------------------------------- */

KxResult TS_Bound(XObject self, float box[6]) {
  // The union of the surfaces' boxes, minimum in box[0..2] and maximum in box[3..5]. Surfaces
  // without a box are skipped; when none has one, the result is all zeros.
  EltRec *e = EltOf(self);
  int32_t first = 1;
  for (uint32_t i = 0; i < e->surfaces.count; i++) {
    const BBox *b = TriSurfBound((TriSurf *)e->surfaces.elements[i]);
    if (!b)
      continue;
    for (int a = 0; a < 3; a++) {
      const float lo = (float)b->minimum[a], hi = (float)b->maximum[a];
      // Testing first before the comparison keeps the caller's uninitialised box from being read.
      // With x ranges -1..1 and 0..4 the first pass stores -1 and 1, the second keeps -1 and
      // raises the maximum to 4.
      box[a] = first || lo < box[a] ? lo : box[a];
      box[a + 3] = first || hi > box[a + 3] ? hi : box[a + 3];
    }
    first = 0;
  }
  if (first)
    memset(box, 0, 6 * sizeof(float));
  return 0;
}

int32_t TS_FeatureCount(XObject self, uint32_t type) {
  return VertexFeatureTableCount(EltOf(self)->features, type);
}

KxResult TS_FeatureByIndex(XObject self, uint32_t type, int32_t index, const char **name) {
  return VertexFeatureTableByIndex(EltOf(self)->features, type, index, name);
}

typedef uint32_t (*TvCountF)(XObject);
typedef KxResult (*TvByIndexF)(XObject, int32_t, uint32_t *, const char **, uint32_t *);

// Takes the renderer's vertex layout, which TS_Sample needs, and replaces an earlier one. It also
// asks for the gradients of the requested dPdu features on every surface that has the named
// texture map.
KxResult TS_SetVertex(XObject self, XObject vertex) {
  EltRec *e = EltOf(self);
  if (e->vertex)
    XObjectRelease(e->vertex);
  // Cleared before the frame begins, so that a raise in the morph leaves null and not a pointer to
  // the description just released.
  e->vertex = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  e->vertex = XObjectMorph(vertex, gIds.vertex);
  const uint32_t n = XCOM_METHOD(e->vertex, TVERTEX_SLOT_COUNT, TvCountF)(e->vertex);
  for (uint32_t f = 0; f < n; f++) {
    uint32_t code = 0, offset = 0;
    const char *name = NULL;
    if (KX_FAILED(XCOM_METHOD(e->vertex, TVERTEX_SLOT_INDEX, TvByIndexF)(e->vertex, (int32_t)f,
                                                                          &code, &name, &offset)) ||
        code != TBX_FEATURE_DPDU || !name)
      continue;
    for (uint32_t i = 0; i < e->surfaces.count; i++) {
      TriSurf *s = (TriSurf *)e->surfaces.elements[i];
      const int32_t v = TriSurfLookupVec(s, TSURF_TXUV, name);
      // The result is not used here. SourceOf makes the same call during sampling, when surfaces
      // are only to be read, so the request is made ahead of time.
      if (v >= 0)
        TriSurfVecGradient(s, (uint32_t)v);
    }
  }
  CkptEnd();
  return 0;
}

/* One feature of the vertex description and where its floats come from in a surface. */
struct Copy {
  uint32_t type, offset, size;
  const char *name;
  const float *source; /* per surface; null: the default is written once */
};

const float kIdentity9[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
const float kUp[3] = {0, 1, 0};

int32_t Is(const Copy &c, uint32_t type, const char *name) {
  return c.type == type && c.name && strcmp(c.name, name) == 0;
}

/* The source of a feature in a surface, or null. */
const float *SourceOf(TriSurf *s, const Copy &c) {
  if (Is(c, TBX_FEATURE_BASE, "pos") || Is(c, TBX_FEATURE_BASE, "opos") ||
      Is(c, TBX_FEATURE_PRTI, "pos"))
    return TriSurfVectorData(s, 0);
  if (Is(c, TBX_FEATURE_BASE, "norm")) {
    // The first normal vector of the surface is taken whatever its name. Without one the result is
    // null and DefaultOf supplies the up vector.
    for (uint32_t v = 1, n = TriSurfNumVectors(s); v < n; v++)
      if (TriSurfVecType(s, v) == TSURF_NORM)
        return TriSurfVectorData(s, v);
    return NULL;
  }
  if (c.type == TBX_FEATURE_DPDU) {
    const int32_t v = c.name ? TriSurfLookupVec(s, TSURF_TXUV, c.name) : -1;
    AVB g = v >= 0 ? TriSurfVecGradient(s, (uint32_t)v) : NULL;
    return g ? (const float *)AVBGetSystemData(g, NULL, NULL, NULL, NULL) : NULL;
  }
  const int32_t v = c.name ? TriSurfLookupVec(s, c.type, c.name) : -1;
  // The test v > 0 turns away both a failed lookup (-1) and the position vector 0. A vector with
  // fewer components than the feature needs is refused as well, since copying it would read past
  // each vertex's values.
  return v > 0 && TriSurfVecDimension(s, (uint32_t)v) >= c.size ? TriSurfVectorData(s, (uint32_t)v)
                                                                  : NULL;
}

// Zero for everything except two cases: a normal becomes (0, 1, 0), and any other feature of nine
// floats becomes the identity matrix, so neither reaches the shader as a degenerate value.
void DefaultOf(const Copy &c, float *out) {
  memset(out, 0, c.size * sizeof(float));
  if (Is(c, TBX_FEATURE_BASE, "norm") && c.size >= 3)
    memcpy(out, kUp, sizeof kUp);
  else if (c.size == 9)
    memcpy(out, kIdentity9, sizeof kIdentity9);
}

void FreeArm(void *p, size_t size) { FreeHeap(p, size); }

// Works in two stages: first the vertex description is turned into a list of copies, then each
// surface is sent as one segment of vertices and triangles. TS_SetVertex has to come first;
// without a description the call fails before touching the soup.
KxResult TS_Sample(XObject self, const float *, float, XObject soupObject) {
  EltRec *e = EltOf(self);
  if (!e->vertex)
    return (KxResult)0x80000003u;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject soup = XObjectMorph(soupObject, gIds.soup);
  // The morphed soup and both work arrays are armed with 1, so they are given back on success and
  // on a raise alike.
  CkptArm1(1, ReleaseArm, soup);
  XObject d = e->vertex;
  const uint32_t n = XCOM_METHOD(d, TVERTEX_SLOT_COUNT, TvCountF)(d);
  const uint32_t total = XCOM_METHOD(d, TVERTEX_SLOT_SIZE, TvCountF)(d);
  // At least one entry, so an empty description does not ask for zero bytes. The byte count is
  // kept because FreeHeap needs the same size again.
  const size_t copyBytes = (size_t)(n ? n : 1) * sizeof(Copy);
  Copy *copies = (Copy *)StdAlloc(copyBytes);
  CkptArm2PS(1, FreeArm, copies, copyBytes);
  uint32_t count = 0;
  for (uint32_t f = 0; f < n; f++) {
    Copy c = {0, 0, 0, NULL, NULL};
    if (KX_FAILED(XCOM_METHOD(d, TVERTEX_SLOT_INDEX, TvByIndexF)(d, (int32_t)f, &c.type, &c.name,
                                                                  &c.offset)))
      continue;
    const int32_t size = c.type == TBX_FEATURE_DPDU ? 6 : VertexFeatureSize(c.type, c.name);
    // Drops features of unknown size and those that would write past the vertex. With a total of
    // 8, a feature of 3 floats at offset 6 ends at 9 and is skipped; at offset 5 it ends at 8 and
    // is kept.
    if (size <= 0 || c.offset + (uint32_t)size > total)
      continue;
    c.size = (uint32_t)size;
    // The list is compacted: count grows only for usable features, so it may end below n and the
    // later loops stop at count.
    copies[count++] = c;
  }
  const size_t bufferBytes = (size_t)(total ? total : 1) * sizeof(float);
  float *buffer = (float *)StdAlloc(bufferBytes);
  CkptArm2PS(1, FreeArm, buffer, bufferBytes);
  memset(buffer, 0, bufferBytes);
  for (uint32_t k = 0; k < e->surfaces.count; k++) {
    TriSurf *s = (TriSurf *)e->surfaces.elements[k];
    // Each surface is its own segment, numbered by its place in the element. A nonzero answer
    // means the segment is not wanted, and none of its vertices are sent.
    if (TBX_CALL(TBXSOUP, TbxSoup, soup, Segment)(soup, k, (int32_t)e->kind) != 0)
      continue;
    for (uint32_t c = 0; c < count; c++) {
      // Sources are looked up anew for every surface, because surfaces of one bin may carry
      // different vectors. A default is written once before the vertex loop and stays in the
      // buffer, since that loop overwrites only features with a source. It must be rewritten per
      // surface, as the previous one may have filled the same place.
      copies[c].source = SourceOf(s, copies[c]);
      if (!copies[c].source)
        DefaultOf(copies[c], buffer + copies[c].offset);
    }
    for (uint32_t v = 0, nv = TriSurfNumVrts(s); v < nv; v++) {
      for (uint32_t c = 0; c < count; c++)
        if (copies[c].source)
          memcpy(buffer + copies[c].offset, copies[c].source + (size_t)v * copies[c].size,
                 copies[c].size * sizeof(float));
      uint32_t index = 0;
      TBX_CALL(TBXSOUP, TbxSoup, soup, Vertex)(soup, buffer, &index);
    }
    const uint32_t *t = TriSurfTriangleData(s);
    // The corners go out as the surface stores them, counting from its own first vertex, which is
    // why all its vertices are sent first and in order. The index that Vertex returns is not used.
    for (uint32_t i = 0, nt = TriSurfNumTris(s); t && i < nt; i++)
      TBX_CALL(TBXSOUP, TbxSoup, soup, Polygon)(soup, t[3 * i], t[3 * i + 1], t[3 * i + 2]);
  }
  CkptEnd();
  return 0;
}

KxResult TS_MaxDisplacement(XObject, float *value) {
  if (value)
    *value = 0;
  return 0;
}

KxResult TS_Reserved(XObject) { return kNotImplemented; }

#define TS_ENTRY_(s, n, r, p) (XCOMMethod)TS_##n,
// The macro pastes TS_ before each name of the method list, so every name there needs a function
// of exactly that name in this file. The first three slots are left null here.
XCOMMethod gSurfaceMethods[TABLEAUSURFACE_SLOTS] = {NULL, NULL, NULL,
                                                    TABLEAUSURFACE_METHODS(TS_ENTRY_)};
#undef TS_ENTRY_

/* ---- The instance interface of "tsurf.element" ------------------------------------------------ */

/* The item's world transforms at both shutter ends, into the record. */
void EvaluateTransforms(ItemRec *r, int32_t evaluate) {
  CineEval *ends[2] = {TxConGetEvalStart(r->context), TxConGetEvalEnd(r->context)};
  Matrix *m[2] = {&r->start, &r->end};
  double *p[2] = {r->startPos, r->endPos};
  for (int k = 0; k < 2; k++) {
    MatrixIdent(m[k]);
    p[k][0] = p[k][1] = p[k][2] = 0;
    if (!ends[k])
      continue;
    if (evaluate)
      CinemaEvaluate(ends[k]);
    Vector w = {0, 0, 0};
    XfrmWorldTransform3Off(ends[k], r->item, m[k], &w);
    p[k][0] = w.x, p[k][1] = w.y, p[k][2] = w.z;
  }
}

KxResult TI_InitParticleSample(XObject, GV *) { return 0; }

// Zero for which selects the shutter start, anything else the end. Elements without an item
// record, such as those of TriGroupAsParticles, sit at the origin with the identity. Either output
// pointer may be null.
KxResult TI_Transform(XObject self, int32_t which, double position[3], Matrix *matrix) {
  ItemRec *r = EltOf(self)->record;
  if (!r) {
    if (position)
      position[0] = position[1] = position[2] = 0;
    if (matrix)
      MatrixIdent(matrix);
    return 0;
  }
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Both ends are evaluated afresh and stored in the record even though only one is returned, so
  // the call changes the record that Update compares against.
  EvaluateTransforms(r, 1);
  CkptEnd();
  if (position)
    memcpy(position, which == 0 ? r->startPos : r->endPos, 3 * sizeof(double));
  if (matrix)
    *matrix = which == 0 ? r->start : r->end;
  return 0;
}

// The dissolve does not travel through this interface: it is passed as an argument to the shader
// lookups of elements and instances.
KxResult TI_Dissolve(XObject, double *) { return kNotImplemented; }
KxResult TI_VertexDescription(XObject, XObject *) { return kNotImplemented; }
KxResult TI_CopyVertex(XObject, float *) { return kNotImplemented; }

#define TI_ENTRY_(s, n, r, p) (XCOMMethod)TI_##n,
XCOMMethod gInstanceMethods[TABLEAUINSTANCE_SLOTS] = {NULL, NULL, NULL,
                                                      TABLEAUINSTANCE_METHODS(TI_ENTRY_)};
#undef TI_ENTRY_

/* ---- Per-item records ---------------------------------------------------------------------- */

void ItemRecFree(ItemRec *r) {
  OrdFree(&r->elements);
  FreeHeap(r, sizeof *r);
}

void EntryRelease(void *value, TableauMap *) { ItemRecFree((ItemRec *)value); }

// Bins are ordered by address, which only serves to keep a bin's elements together. Within a bin
// the base comes first, then the fur layers: (A,0,0), (A,1,0), (A,1,1), (B,0,0).
int32_t EltLess(const EltRec *a, const EltRec *b) {
  if (a->bin != b->bin)
    return (uintptr_t)a->bin < (uintptr_t)b->bin;
  if (a->fur != b->fur)
    return a->fur < b->fur;
  return a->layer < b->layer;
}

EltRec *FindElement(ItemRec *r, MeshBin *bin, uint32_t fur, uint32_t layer) {
  for (uint32_t i = 0; i < r->elements.count; i++) {
    EltRec *e = (EltRec *)r->elements.elements[i];
    if (e->bin == bin && e->fur == fur && e->layer == layer)
      return e;
  }
  return NULL;
}

/* Makes an element of the record and adds it to the Tableau.  Raises. */
EltRec *MakeElement(ItemRec *r, MeshBin *bin, XObject shader, uint32_t kind, uint32_t fur,
                    uint32_t layer) {
  EltRec *e = NewElement(1, kind);
  /* The object owns the record; its creation reference goes at the end. */
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // Released at CkptEnd too, so after a successful return the element lives on references held
  // elsewhere, not on one held by the item record.
  CkptArm1(1, ReleaseArm, e->object);
  e->record = r;
  e->bin = bin;
  e->fur = fur;
  e->layer = layer;
  e->element = TxConAddElement(r->context, e->object, shader);
  if (!e->element) {
    CkptEnd(); /* not taken (a kind restriction): the release frees it */
    return NULL;
  }
  OrdAppend(&r->elements, e);
  // The list is already sorted, so the new element only moves down from the end until its
  // predecessor is not greater.
  for (uint32_t i = r->elements.count - 1; i > 0; i--) {
    if (!EltLess((EltRec *)r->elements.elements[i], (EltRec *)r->elements.elements[i - 1]))
      break;
    OrdExchange(&r->elements, (int)i, (int)i - 1);
  }
  CkptEnd();
  return e;
}

/* Fur packet words, counted in 32-bit words. */
enum { FUR_VALUE = 1, FUR_HIDES = 40, FUR_CLEAR64 = 108, FUR_ENABLE = 110, FUR_KIND = 111,
       FUR_REQUEST = 113 };

void DestroyVectorArm(void *v) { GVDestroy((GV *)v); }

/* Evaluates the shader's slice for a "sample" type with the packet; 1 when sliced.  Raises. */
int32_t RunSlice(XObject shader, const char *packet, GV *sample) {
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, ReleaseArm, type);
  VTypeAddPacket(type, packet, 1);
  XObject slice = NULL;
  if (KX_FAILED(TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type, NULL, &slice)) ||
      !slice)
    return 0;
  CkptArm1(1, ReleaseArm, slice);
  CkptMethodThrow(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample));
  return 1;
}

/* One fur layer: an element when it grows fur.  Raises. */
void FurLayer(ItemRec *r, MeshBin *bin, GV *sample, int32_t layer, int32_t *hide) {
  uint32_t *fur = (uint32_t *)SVFurParms(sample);
  uint32_t *type = (uint32_t *)SVShaderType(sample);
  // Clears words 108 and 109 together; FUR_CLEAR64 names the first of the pair.
  fur[FUR_CLEAR64] = fur[FUR_CLEAR64 + 1] = 0;
  fur[FUR_ENABLE] = fur[FUR_KIND] = 0;
  fur[FUR_REQUEST] = 1;
  type[0] = 2;
  type[2] = (uint32_t)layer;
  XObject shader = TxConLookupShader(r->context, r->item, bin, 2, layer, r->dissolve);
  if (!shader || !RunSlice(shader, "fur", sample))
    return;
  float value;
  // The packet is addressed in 32-bit words, but this one holds a float, so its bits are copied
  // instead of converted. The negated comparison below also turns away a NaN, along with zero and
  // negative values.
  memcpy(&value, &fur[FUR_VALUE], sizeof value);
  if (!fur[FUR_ENABLE] || !(value > 0.0f))
    return;
  MakeElement(r, bin, shader, fur[FUR_KIND] ? 2 : 3, 1, (uint32_t)layer);
  // The flag is only ever set, never cleared, so one hiding layer is enough to hide the base
  // whatever later layers say.
  if (fur[FUR_HIDES])
    *hide = 1;
}

/* FurLayer in a checkpoint frame of its own: 0 when it failed. */
int32_t FurLayerFramed(ItemRec *r, MeshBin *bin, GV *sample, int32_t layer, int32_t *hide) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  FurLayer(r, bin, sample, layer, hide);
  CkptEnd();
  return 1;
}

/* The fur elements of a new bin; 1 when the base is to be hidden.  A failing layer ends the
** pass, keeping the elements made. */
int32_t FurPass(ItemRec *r, MeshBin *bin, TriSurf *s) {
  if (!MeshBinIsFurry(bin, 1))
    return 0;
  (void)s;
  int32_t hide = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  GV *sample = GVCreate("sample", RenderSampleVType(), 0);
  if (!sample)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyVectorArm, sample);
  uint32_t *group = (uint32_t *)SVGroupLayer(sample);
  int32_t layers = 1;
  XObject shader = TxConLookupShader(r->context, r->item, bin, 2, 0, r->dissolve);
  if (shader) {
    group[0] = 1, group[2] = 0, group[4] = 0;
    // The shader reports the layers beyond the first: an answer of 2 gives 3 layers, numbered 0 to
    // 2.
    if (RunSlice(shader, "sample.mask", sample))
      layers += (int32_t)group[2];
  }
  // Takes back the count request before the layers run, since they use the same sample.
  group[0] = group[2] = group[4] = 0;
  for (int32_t i = 0; i < layers; i++)
    if (!FurLayerFramed(r, bin, sample, i, &hide))
      break;
  CkptEnd();
  return hide;
}

/* Places one surface in its bin's elements.  Raises. */
void PlaceSurface(ItemRec *r, TriSurf *s, int32_t visible, Ord *bins) {
  MeshBin *bin = TriSurfMeshBin(s, r->item);
  if (!bin)
    CkptThrow(KXe_FAILED);
  int32_t known = 0;
  for (uint32_t i = 0; i < bins->count && !known; i++)
    known = bins->elements[i] == (void *)bin;
  if (!known) {
    // Fur comes first because its layers decide whether the base is shown.
    const int32_t hide = FurPass(r, bin, s);
    if (visible && !hide) {
      XObject shader = TxConLookupShaderNoInst(r->context, r->item, bin, 1, 0, r->dissolve);
      MakeElement(r, bin, shader, 3, 0, 0);
    } else {
      // A hidden base still gets an element, with a hiding shader, so the bin keeps its (bin, 0,
      // 0) entry in the record.
      XObject shader = HideShaderAllocate(bin);
      if (shader)
        CkptArm1(1, ReleaseArm, shader);
      MakeElement(r, bin, shader, 3, 0, 0);
    }
    OrdAppend(bins, bin);
  }
  EltRec *main = FindElement(r, bin, 0, 0);
  // Null when the Tableau did not take the base element; its surfaces are then left out.
  if (main)
    AddSurface(main, s);
  for (uint32_t layer = 0;; layer++) {
    EltRec *fur = FindElement(r, bin, 1, layer);
    if (!fur)
      break;
    AddSurface(fur, s);
  }
}

void ItemRecFreeArm(void *r) { ItemRecFree((ItemRec *)r); }
void OrdFreeArm(void *o) { OrdFree((Ord *)o); }

/* The new record of (t, item), stored in the map; null when that failed.  Raises. */
ItemRec *NewRecord(TxCon *context, Tableau *t, CineItem *item, int32_t visible) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ItemRec *r = (ItemRec *)StdAlloc(sizeof *r);
  memset((void *)r, 0, sizeof *r);
  CkptArm1(0, ItemRecFreeArm, r);
  r->context = context;
  r->item = item;
  // The evaluations are used as they are, without a new evaluation pass.
  EvaluateTransforms(r, 0);
  const int32_t dissolve = CineItemLookupChannel(item, "dissolve");
  CineEval *start = TxConGetEvalStart(context);
  // Read at the shutter start only. An item without the channel, or a context without a start
  // evaluation, counts as 0.
  r->dissolve = dissolve >= 0 && start ? (float)CineEvalChannel(start, item, dissolve) : 0.0f;
  TriGroup *group = TriGroupFromItem(item, TxConGetAction(context));
  Ord bins;
  OrdInit(&bins);
  CkptArm1(1, OrdFreeArm, &bins);
  for (int32_t i = 0; group && i < TriGroupCount(group); i++)
    PlaceSurface(r, TriGroupByIndex(group, i), visible, &bins);
  // Stored last, so the map never lists a record whose surfaces are still being placed. A raise
  // before this point frees the record through its arm.
  TableauMapStore(gMap, t, item, r);
  CkptEnd();
  return r;
}

/* The record of (context's Tableau, item), made on the first request.  Raises. */
ItemRec *RecordOf(TxCon *context, CineItem *item, int32_t fromAddElements) {
  Tableau *t = TxConGetTableau(context);
  if (!t || !item || !gMap)
    return NULL;
  ItemRec *found = (ItemRec *)TableauMapFind(gMap, t, item);
  if (found)
    return found;
  return NewRecord(context, t, item, fromAddElements ? 1 : TxConFilterItem(context, item));
}

void ReleaseNodeArm(void *n) {
  InstNode *node = (InstNode *)n;
  XObjectRelease(node->object);
  FreeHeap(node, sizeof *node);
}

void SourceAddElements(void *, CineItem *item, TxCon *context) { RecordOf(context, item, 1); }

// Adds the instance to every element of the source item's record, making the record if needed.
// Each element has its own frame, so a raise undoes only the node being made and leaves earlier
// ones in place.
void SourceAddInstance(void *, CineItem *item, TxCon *context, XObject instance,
                       CineItem *instanceItem) {
  ItemRec *r = RecordOf(context, item, 0);
  if (!r || !instance)
    return;
  const double dissolve = TbxInstanceGetDissolve(instance);
  for (uint32_t i = 0; i < r->elements.count; i++) {
    EltRec *e = (EltRec *)r->elements.elements[i];
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    InstNode *n = (InstNode *)StdAlloc(sizeof *n);
    memset((void *)n, 0, sizeof *n);
    n->object = XObjectAddRef(instance);
    // Covers both the node's memory and the reference just taken. After CkptEnd the node belongs
    // to the element, and EltRecFree does this release.
    CkptArm1(0, ReleaseNodeArm, n);
    n->item = instanceItem;
    n->dissolve = dissolve;
    // The shader is looked up for the instance's item and dissolve, not the source's, so instances
    // of one element can differ in shading. Fur asks with kind 2 and its layer, a base with kind 1
    // and layer 0.
    XObject shader = TxConLookupShader(context, instanceItem, e->bin, e->fur ? 2 : 1,
                                       e->fur ? (int32_t)e->layer : 0, (float)dissolve);
    n->inst = TxConAddInstance(context, instance, e->object, shader);
    OrdAppend(&e->instances, n);
    CkptEnd();
  }
}

const TableauItemFuncs kSource = {SourceAddElements, NULL, SourceAddInstance, NULL,
                                  NULL,              NULL, NULL};

/* ---- Updates --------------------------------------------------------------------------------- */

void Update(Tableau *t, void *data) {
  ItemRec *r = (ItemRec *)data;
  if (!r->updateQueued)
    return;
  if (r->transformDirty) {
    // The old values are copied out first, because EvaluateTransforms overwrites them in the
    // record.
    Matrix m0 = r->start, m1 = r->end;
    double p0[3], p1[3];
    memcpy(p0, r->startPos, sizeof p0);
    memcpy(p1, r->endPos, sizeof p1);
    EvaluateTransforms(r, 1);
    const int32_t same = memcmp(p0, r->startPos, sizeof p0) == 0 &&
                         memcmp(p1, r->endPos, sizeof p1) == 0 && MatrixEqual(&m0, &r->start, NULL) &&
                         MatrixEqual(&m1, &r->end, NULL);
    r->transformDirty = 0;
    if (!same)
      for (uint32_t i = 0; i < r->elements.count; i++) {
        EltRec *e = (EltRec *)r->elements.elements[i];
        if (e->element)
          TableauEltEvent(t, e->element, 3);
      }
  }
  if (r->shadersDirty) {
    for (uint32_t i = 0; i < r->elements.count; i++) {
      EltRec *e = (EltRec *)r->elements.elements[i];
      if (!e->shaderDirty || !e->element)
        continue;
      const int32_t kind = e->fur ? 2 : 1;
      TableauEltSetShader(e->element, TxConLookupShader(r->context, r->item, e->bin, kind,
                                                        (int32_t)e->layer, r->dissolve));
      // Instances hold shaders of their own, so each is looked up with its own item and dissolve.
      // Nodes for which the context returned no instance are passed over.
      for (uint32_t k = 0; k < e->instances.count; k++) {
        InstNode *n = (InstNode *)e->instances.elements[k];
        if (n->inst)
          TableauInstSetShader(n->inst, TxConLookupShader(r->context, n->item, e->bin, kind,
                                                          (int32_t)e->layer, n->dissolve));
      }
      TableauEltEvent(t, e->element, 4);
    }
  }
}

// Ends the update cycle; until it has run, Queue ignores further requests for this record.
void Finish(void *data) {
  ItemRec *r = (ItemRec *)data;
  if (r->shadersDirty)
    for (uint32_t i = 0; i < r->elements.count; i++)
      ((EltRec *)r->elements.elements[i])->shaderDirty = 0;
  r->updateQueued = r->shadersDirty = r->transformDirty = 0;
}

void Queue(Tableau *t, ItemRec *r) {
  if (r->updateQueued)
    return;
  // Set before the request because Update returns at once when the flag is off. For the same
  // reason callers set their dirty flags before calling Queue.
  r->updateQueued = 1;
  TableauUpdateElements(t, Update, Finish, r, 0);
}

int32_t IsTriSurf(CineItem *item) {
  const int32_t type = TriGroupItemType();
  // The type must be positive before it is tested, so nothing counts as a surface item while the
  // type is not known.
  return item && type > 0 && CineItemTestType(item, type);
}

void TableauEvent(void *key, void *, uint32_t code, uint64_t data) {
  Tableau *t = ((Listener *)key)->tableau;
  if (code == TABLEAUe_KIND) {
    /* The surface kind is cleared: the elements the records list go with it. */
    const int32_t *kind = (const int32_t *)(uintptr_t)data;
    if (kind && *kind == TABLEAU_SURFACE)
      TableauMapClear(gMap, t);
    return;
  }
  if (code != TABLEAUe_CHANNEL)
    return;
  const TableauEventRec *rec = (const TableauEventRec *)(uintptr_t)data;
  if (!rec || !rec->object || rec->code >= 12)
    return;
  CineItem *item = (CineItem *)rec->object;
  // A change on a transform item is traced to the item it belongs to, since records are kept under
  // the surface item.
  if (CineItemTestType(item, kTransformType))
    item = XfrmRootItem(item);
  if (!item)
    return;
  if (IsTriSurf(item)) {
    ItemRec *r = (ItemRec *)TableauMapFind(gMap, t, item);
    if (!r)
      return;
    r->transformDirty = 1;
    Queue(t, r);
  } else if (CineItemTestType(item, kInstanceType)) {
    // Instances have no record of their own. The change matters only if their source has one in
    // this Tableau, and then the whole Tableau is updated.
    CineItem *root = CineItemRootSource(item);
    if (IsTriSurf(root) && TableauMapFind(gMap, t, root))
      TableauUpdateAll(t);
  }
}

struct BinChange {
  Tableau *tableau;
  MeshBin *bin;
};

// Gives back the old shaders of the bin's elements and their instances, so that the lookups in
// Update do not find them still in the context.
void BinShadersVisit(void *data, void *, void *value) {
  BinChange *c = (BinChange *)data;
  ItemRec *r = (ItemRec *)value;
  int32_t touched = 0;
  for (uint32_t i = 0; i < r->elements.count; i++) {
    EltRec *e = (EltRec *)r->elements.elements[i];
    // A marked element has already given its shaders back; skipping it keeps a second event before
    // the update from releasing them twice.
    if (e->bin != c->bin || e->shaderDirty)
      continue;
    if (e->element && TableauEltShader(e->element))
      TxConReleaseShader(r->context, TableauEltShader(e->element));
    for (uint32_t k = 0; k < e->instances.count; k++) {
      InstNode *n = (InstNode *)e->instances.elements[k];
      if (n->inst && TableauInstShader(n->inst))
        TxConReleaseShader(r->context, TableauInstShader(n->inst));
    }
    e->shaderDirty = 1;
    touched = 1;
  }
  if (touched) {
    // If an update is already pending, Queue does nothing, and this flag alone makes that update
    // include the shaders.
    r->shadersDirty = 1;
    Queue(c->tableau, r);
  }
}

void BinEvent(void *key, void *, uint32_t code, uint64_t data) {
  Tableau *t = ((Listener *)key)->tableau;
  MeshBin *bin = (MeshBin *)(uintptr_t)data;
  if (code == MBINe_CREATE) {
    if (bin && IsTriSurf(MeshBinGetItem(bin)))
      TableauUpdateAll(t);
    return;
  }
  if (code == MBINe_DESTROY) {
    // The bin is not looked at here, unlike on creation, so any destroyed bin updates the Tableau.
    TableauUpdateAll(t);
    return;
  }
  if (code == MBINe_REBIN || code == MBINe_LAYER) {
    TableauUpdateElements(t, NULL, NULL, NULL, 0);
    return;
  }
  if (!(code & 0xFFFFu) || (code & 0x80000000u) || !bin)
    return;
  CineItem *item = MeshBinGetItem(bin);
  if (!IsTriSurf(item) || !TableauMapFind(gMap, t, item))
    return;
  if (CKPT_BEGIN())
    return;
  // The remaining codes are bit masks and may ask for several things at once. Code 0x1200 matches
  // 0x300 through its 0x200 bit and refreshes the bin's shaders, then matches 0x1000 and updates
  // the whole Tableau.
  if (code & 0x300u) {
    BinChange c = {t, bin};
    BinShadersVisit(&c, item, TableauMapFind(gMap, t, item));
  }
  static const uint32_t kBits[] = {0x400u, 0x1000u, 0x800u};
  for (uint32_t bit : kBits)
    if (code & bit)
      TableauUpdateAll(t);
  CkptEnd();
}

void PortDetachArm(void *port, void *key) { PortDetach((Port *)port, key); }

void *ListenerAttach(Tableau *tableau) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Listener *l = (Listener *)StdAlloc(sizeof *l);
  CkptArm2PS(0, FreeArm, l, sizeof *l);
  l->tableau = tableau;
  PortAttach(TableauEventPort(tableau), l, TableauEvent);
  // Each step is armed for undoing once it is done, so a failing attach to "mbinPort" leaves
  // neither the Tableau port holding the key nor the listener allocated.
  CkptArm2(0, PortDetachArm, TableauEventPort(tableau), l);
  if (!GlobalPortAttach("mbinPort", l, BinEvent))
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return l;
}

// Both ports must let go of the key before it is freed, since their handlers read the Tableau
// through it.
void ListenerDetach(void *data) {
  Listener *l = (Listener *)data;
  PortDetach(TableauEventPort(l->tableau), l);
  GlobalPortDetach("mbinPort", l);
  FreeHeap(l, sizeof *l);
}

}  // namespace

/* TriSurf_DefineElementObjects: "tsurf.element" and "tsurf.surfElement", once per object-model
** start.  Raises. */
void TriSurf_DefineElementObjects(void) {
  const char *texts[] = {TABLEAUSURFACE_IID_TEXT, TABLEAUINSTANCE_IID_TEXT, TRIANGLESOUP_IID_TEXT,
                         TVERTEX_IID_TEXT};
  const GUID **into[] = {&gIds.surface, &gIds.instance, &gIds.soup, &gIds.vertex};
  // Done on every call, before the test for existing objects, so the identifiers are refreshed
  // even when the object types are already defined.
  for (size_t i = 0; i < sizeof texts / sizeof *texts; i++)
    if (!(*into[i] = GUIDLookup(texts[i])))
      CkptRecover(KXe_FAILED);
  if (XCOMObjectDefined("tsurf.element"))
    return;
  XCOMDefineObject("tsurf.element", EltRef);
  XCOMAddInterface("tsurf.element", gIds.surface, gSurfaceMethods);
  XCOMAddInterface("tsurf.element", gIds.instance, gInstanceMethods);
  XCOMDefineObject("tsurf.surfElement", EltRef);
  XCOMAddInterface("tsurf.surfElement", gIds.surface, gSurfaceMethods);
}

/* TriSurf_CreateElementMap: the map of per-item render records.  Raises. */
void TriSurf_CreateElementMap(void) {
  gMap = TableauMapCreate(ListenerAttach, ListenerDetach, EntryRelease);
  if (!gMap)
    CkptRecover(KXe_OUTOFMEMORY);
}

/* TriSurf_DestroyElementMap: the map and every record left in it. */
void TriSurf_DestroyElementMap(void) {
  // Records are freed through EntryRelease; clearing the pointer makes RecordOf return null from
  // then on.
  TableauMapDestroy(gMap);
  gMap = NULL;
}

/* TriSurf_DefineElementSource: the "triSurf" package's Tableau source.  Raises. */
void TriSurf_DefineElementSource(void) { TableauItemPackage("triSurf", &kSource, NULL); }

/* TriSurf_BinElement: a new "tsurf.surfElement" over one surface with its mesh bin (one
** reference), or null. */
XObject TriSurf_BinElement(TriSurf *surface, MeshBin *bin) {
  // The frame stops any raise here, so callers need only test for null. The element has no item
  // record, and it keeps the surface and bin as plain pointers, which must stay valid while it is
  // in use.
  XObject volatile out = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  EltRec *e = NewElement(0, 3);
  CkptArm1(0, ReleaseArm, e->object);
  e->bin = bin;
  AddSurface(e, surface);
  out = e->object;
  CkptEnd();
  return out;
}

/* TriGroupAsParticles: see tsurf.h. */
XObject TriGroupAsParticles(XObject groupObject) {
  TriGroup *group = TriGroupFromExport(groupObject);
  if (!group)
    return NULL;
  XObject volatile out = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  EltRec *e = NewElement(1, 1);
  CkptArm1(0, ReleaseArm, e->object);
  // The element lists the group's surfaces without references of their own, so it holds the group
  // itself until EltRecFree releases it.
  e->group = XObjectAddRef(groupObject);
  for (int32_t i = 0; i < TriGroupCount(group); i++)
    AddSurface(e, TriGroupByIndex(group, i));
  out = e->object;
  CkptEnd();
  return out;
}
