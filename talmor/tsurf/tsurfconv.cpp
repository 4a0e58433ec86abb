/*
** Conversions between meshes and triangle groups.
**
** From a mesh: every polygon is tessellated through a polygon vertex
** buffer (positions, normals and the mesh's carried vertex maps) and its
** corners are welded by one generator per distinct set of polygon tags;
** each set becomes one surface carrying those tags.
**
** To a mesh: every triangle becomes a FACE polygon; corners at one
** position share a mesh point (an octree of the points placed), unless a
** map whose values must stay continuous already holds another value there.
**
** From a render surface: each bin that offers a Tableau surface element is
** sampled into the "soup.triSurf" receiver exactly as the renderer samples
** it, so what the element makes at render time (subdivision, displacement)
** is frozen into triangles; one generator per bin welds the corners into
** one surface carrying the bin's tags.  The sampled vertex: floats 0-2 the
** position, 3-5 the reference position, 6-8 the normal, 9-11 the motion,
** then the element's weight and texture coordinate features (and, without
** an item, its UV derivatives), then what an item's layered shader asks
** for.  Each feature carried is paired with a generator vector and copies
** min(vector dimension, feature size) floats from its offset in the vertex
** description.
**
** Everything a conversion makes for itself is freed before it returns,
** also when a failure passes on; what was added to the group or the mesh
** stays.
*/
#include <string.h>

#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/hash.h>
#include <brevik/heap.h>
#include <brevik/umath.h>

#include "mesh/meshint.h"
#include "talmor/ikxitem.h"
#include "talmor/mesh.h"
#include "talmor/poly.h"
#include "talmor/ptch.h"
#include "talmor/shade.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"
#include "tsurf/tsurfint.h"

namespace {

/* ---- From a mesh --------------------------------------------------------------------------- */

/* One distinct set of polygon tags and the generator of its surface. */
struct TagSet {
  TagSet *next;  /* bucket chain */
  EList tags;    /* TriTag nodes in the polygon's tag order */
  TriGen *gen;
  uint32_t count;
  uint32_t hash; /* sum of the texts' HashStringIndex */
};

uint32_t TagSetHash(const void *entry) { return ((const TagSet *)entry)->hash; }

uint32_t PolygonTagHash(Polygon *p) {
  uint32_t h = 0, n = PTagCount(p);
  for (uint32_t i = 0; i < n; i++)
    h += HashStringIndex(PTagGetByIndex(p, (int32_t)i, NULL));
  return h;
}

void FreeTags(EList *list) {
  while (TriTag *t = (TriTag *)RemHead(list)) {
    StringFree(t->text);
    FreeHeap(t, sizeof *t);
  }
}

/* The working state of one conversion from a mesh. */
struct FromMesh {
  Mesh *mesh;
  Hash *table;
  Ord maps;              /* the carried vertex maps, in list order */
  PolyVBufAttr *attrs;   /* triangles, positions, normals, one per map */
  int32_t attrCount;
  PolyVBuf *buf;
  uint32_t *corners;     /* generator index of each tessellated vertex */
  uint32_t cornerCount;
  int32_t maxVerts, maxPrims;
  int32_t updating;
};

void FreeTagSet(void *entry) {
  TagSet *e = (TagSet *)entry;
  FreeTags(&e->tags);
  TriGenDestroy(e->gen);
  FreeHeap(e, sizeof *e);
}

void FreeFromMesh(void *data) {
  FromMesh *f = (FromMesh *)data;
  if (f->updating)
    for (int32_t i = 0; i < f->attrCount; i++)
      if (f->attrs[i].buffer)
        AVBUpdateEnd(f->attrs[i].buffer);
  if (f->buf) {
    PolyVBufFree(f->buf);
    PolyVBufDestroy(f->buf);
  }
  if (f->attrs)
    FreeHeap(f->attrs, (size_t)f->attrCount * sizeof(PolyVBufAttr));
  if (f->corners)
    FreeHeap(f->corners, (size_t)f->cornerCount * sizeof(uint32_t));
  if (f->table) {
    HashFlush(f->table, FreeTagSet);
    HashDestroy(f->table);
  }
  OrdFree(&f->maps);
}

int32_t Carried(VMap *map) {
  uint32_t type = VMapType(map);
  const char *name = VMapPublicName(map);
  return VMapDimension(map) > 0 && !(VMapFlags(map) & 2) && name && *name && type != VMAP_OPOS &&
         type != VMAP_NORM;
}

int32_t MeasurePolygon(Polygon *p, void *data, void *) {
  FromMesh *f = (FromMesh *)data;
  PolyVBufResetCount(f->buf);
  PolyVBufCountPoly(p, f->buf);
  if (f->attrs[1].vertexCursor > f->maxVerts)
    f->maxVerts = f->attrs[1].vertexCursor;
  if (f->attrs[0].primCursor > f->maxPrims)
    f->maxPrims = f->attrs[0].primCursor;
  return 0;
}

/* The polygon's tag set, made (with its generator and vectors) when new. */
TagSet *FindTagSet(FromMesh *f, Polygon *p) {
  uint32_t h = PolygonTagHash(p), n = PTagCount(p);
  for (TagSet *e = (TagSet *)HashLookupDB(f->table, h); e; e = e->next) {
    if (e->hash != h || e->count != n)
      continue;
    ENode *node = e->tags.head;
    for (; node->succ; node = node->succ) {
      const TriTag *t = (const TriTag *)node;
      const char *text = PTagGet(p, t->type);
      if (!text || !t->text || strcmp(text, t->text) != 0)
        break;
    }
    if (!node->succ)
      return e;
  }
  /* Filed at once: the table frees it, also half-made. */
  TagSet *e = (TagSet *)StdAlloc(sizeof *e);
  NewList(&e->tags);
  e->hash = h;
  e->count = n;
  HashAdd(f->table, e);
  for (uint32_t i = 0; i < n; i++) {
    TriTag *t = (TriTag *)StdAlloc(sizeof *t);
    AddTail(&e->tags, &t->node);
    t->text = StringCopy(PTagGetByIndex(p, (int32_t)i, &t->type));
  }
  e->gen = TriGenCreate();
  TriGenAddVector(e->gen, TSURF_NORM, "normals");
  for (uint32_t k = 0; k < f->maps.count; k++) {
    VMap *m = (VMap *)f->maps.elements[k];
    TriGenAddVector(e->gen, VMapType(m), VMapPublicName(m));
  }
  return e;
}

const float *AttrData(const PolyVBufAttr *a) {
  return (const float *)AVBGetSystemData(a->buffer, NULL, NULL, NULL, NULL);
}

int32_t ConvertPolygon(Polygon *p, void *data, void *) {
  FromMesh *f = (FromMesh *)data;
  PolyVBufResetCount(f->buf);
  PolyVBufGenPoly(p, f->buf);
  int32_t nv = f->attrs[1].vertexCursor, nt = f->attrs[0].primCursor;
  if (nv <= 0 || nt <= 0)
    return 0;
  if (PolyTypeGetID(p->type) == POLYTYPE_SUBD_CODE)
    SUBDVBufSmoothEdge(f->buf, p, f->attrs[2].buffer, 0);
  TagSet *e = FindTagSet(f, p);
  const float *pos = AttrData(&f->attrs[1]), *nrm = AttrData(&f->attrs[2]);
  for (int32_t v = 0; v < nv; v++) {
    TriGenSetVector(e->gen, 3, nrm + 3 * (size_t)v);
    uint32_t first = 6;
    for (int32_t k = 3; k < f->attrCount; k++) {
      uint32_t d = (uint32_t)VMapDimension(f->attrs[k].vmap);
      TriGenSetVector(e->gen, first, AttrData(&f->attrs[k]) + (size_t)d * v);
      first += d;
    }
    f->corners[v] = TriGenAddVert(e->gen, pos + 3 * (size_t)v);
  }
  const uint32_t *t =
      (const uint32_t *)AVBGetSystemData(f->attrs[0].buffer, NULL, NULL, NULL, NULL);
  for (int32_t k = 0; k < nt; k++) {
    const uint32_t *c = t + 3 * (size_t)k;
    if (c[0] < (uint32_t)nv && c[1] < (uint32_t)nv && c[2] < (uint32_t)nv)
      TriGenAddTriangle(e->gen, f->corners[c[0]], f->corners[c[1]], f->corners[c[2]]);
  }
  return 0;
}

/* ---- To a mesh ------------------------------------------------------------------------------- */

struct ToMesh {
  Octree *placed;
  VMap **maps;       /* per surface vector (index 0 unused), flag 2 only */
  uint32_t mapCount;
};

void FreeToMesh(void *data) {
  ToMesh *t = (ToMesh *)data;
  OctreeDestroy(t->placed);
  if (t->maps)
    FreeHeap(t->maps, (size_t)t->mapCount * sizeof(VMap *));
  t->placed = NULL, t->maps = NULL, t->mapCount = 0;
}

/* A mesh point for the surface's vertex: one placed at the same position,
** unless a continuous map holds another value there. */
Vertex *PlaceCorner(Mesh *mesh, ToMesh *t, TriSurf *s, uint32_t vertex, uint32_t flags) {
  const float *p = TriSurfVectorData(s, 0) + 3 * (size_t)vertex;
  FVector f = {p[0], p[1], p[2]};
  Vertex *found = (Vertex *)OctreeFind(t->placed, &f);
  if (found && (flags & 2))
    for (uint32_t j = 1; j < TriSurfNumVectors(s) && found; j++) {
      VMap *m = t->maps[j];
      if (!m || !(VMapFlags(m) & 1))
        continue;
      const float *stored = VMapGet(m, found);
      uint32_t d = TriSurfVecDimension(s, j), md = (uint32_t)VMapDimension(m);
      const float *mine = TriSurfVectorData(s, j) + (size_t)d * vertex;
      if (stored && !FVecEqual(stored, mine, (int)(d < md ? d : md)))
        found = NULL;
    }
  if (found)
    return found;
  double at[3] = {p[0], p[1], p[2]};
  Vertex *v = MeshNewVertex(mesh, at);
  if (!v)
    CkptRecover(KXe_OUTOFMEMORY);
  OctreeAddPoint(t->placed, &f, v);
  return v;
}

void SurfaceToMesh(Mesh *mesh, PolyType *face, ToMesh *t, TriSurf *s, TriBoxTestFunc test,
                   void *data, uint32_t flags) {
  if (!s->vertexCount || !s->triangleCount)
    return;
  if (test) {
    const BBox *b = TriSurfBound(s);
    float lo[3], hi[3];
    for (int i = 0; i < 3; i++)
      lo[i] = (float)b->minimum[i], hi[i] = (float)b->maximum[i];
    if (!test(data, lo, hi))
      return;
  }
  uint32_t nv = TriSurfNumVectors(s);
  if (flags & 2) {
    if (t->mapCount < nv) {
      VMap **m = (VMap **)StdAlloc((size_t)nv * sizeof(VMap *));
      if (t->maps)
        FreeHeap(t->maps, (size_t)t->mapCount * sizeof(VMap *));
      t->maps = m, t->mapCount = nv;
    }
    for (uint32_t j = 1; j < nv; j++)
      t->maps[j] = VMapFindPublic(mesh, TriSurfVecType(s, j), TriSurfVecName(s, j), 1);
  }
  const uint32_t *tri = TriSurfTriangleData(s);
  for (uint32_t k = 0; k < s->triangleCount; k++) {
    const uint32_t *c = tri + 3 * (size_t)k;
    if (test) {
      float box[6];
      TriSurf_TriangleBox(s, k, box);
      if (!test(data, box, box + 3))
        continue;
    }
    Vertex *v[3];
    for (int j = 0; j < 3; j++)
      v[j] = PlaceCorner(mesh, t, s, c[j], flags);
    Polygon *p = MeshNewPolygon(mesh, face, 3, v, 0);
    if (!p)
      CkptRecover(KXe_OUTOFMEMORY);
    if (flags & 1)
      for (ENode *n = s->tags.head; n->succ; n = n->succ)
        PTagSet(p, ((TriTag *)n)->type, ((TriTag *)n)->text);
    if (flags & 2)
      for (uint32_t j = 1; j < nv; j++) {
        if (!t->maps[j])
          continue;
        uint32_t d = TriSurfVecDimension(s, j);
        const float *values = TriSurfVectorData(s, j);
        for (int i = 0; i < 3; i++)
          VMapAssign(t->maps[j], v[i], p, values + (size_t)d * c[i]);
      }
  }
}

}  // namespace

/*
** TriGroupFromMesh: see tsurf.h.  Takes a group and a mesh; adds one
** surface per distinct set of polygon tags (nothing for a mesh without
** polygons) and answers 1.  Raises what the buffers, the generators and
** the surfaces raise (0x80000002) into the caller's frame, after freeing
** everything it made for itself; surfaces already added stay.  0 when no
** frame takes the failure.
*/
int32_t TriGroupFromMesh(TriGroup *group, Mesh *mesh) {
  if (!group || !mesh)
    return 1;
  FromMesh f;
  memset(&f, 0, sizeof f);
  f.mesh = mesh;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, FreeFromMesh, &f);
  VMapGetList(&f.maps, mesh, NULL);
  uint32_t keep = 0;
  for (uint32_t k = 0; k < f.maps.count; k++)
    if (Carried((VMap *)f.maps.elements[k]))
      f.maps.elements[keep++] = f.maps.elements[k];
  f.maps.count = keep;
  f.attrCount = 3 + (int32_t)keep;
  f.attrs = (PolyVBufAttr *)StdAlloc((size_t)f.attrCount * sizeof(PolyVBufAttr));
  f.attrs[0].kind = POLYVB_TRIANGLES;
  f.attrs[1].kind = POLYVB_POSITION;
  f.attrs[2].kind = POLYVB_NORMAL;
  for (uint32_t k = 0; k < keep; k++) {
    f.attrs[3 + k].kind = POLYVB_VMAP;
    f.attrs[3 + k].vmap = (VMap *)f.maps.elements[k];
  }
  f.buf = PolyVBufCreate(mesh, f.attrs, f.attrCount);
  if (!f.buf)
    CkptRecover(KXe_OUTOFMEMORY);
  MeshEnumeratePols(mesh, 0, NULL, MeasurePolygon, &f, NULL, NULL);
  if (f.maxVerts > 0) {
    PolyVBufSetCount(f.buf, f.maxPrims, f.maxVerts);
    PolyVBufAllocate(f.buf, AVB_CLASS_HYBRID);
    f.cornerCount = (uint32_t)f.maxVerts;
    f.corners = (uint32_t *)StdAlloc((size_t)f.cornerCount * sizeof(uint32_t));
    f.table = HashCreate(TagSetHash);
    for (int32_t i = 0; i < f.attrCount; i++)
      if (f.attrs[i].buffer)
        AVBUpdateBegin(f.attrs[i].buffer, 0);
    f.updating = 1;
    MeshEnumeratePols(mesh, 0, NULL, ConvertPolygon, &f, NULL, NULL);
    for (int32_t i = 0; i < f.attrCount; i++)
      if (f.attrs[i].buffer)
        AVBUpdateEnd(f.attrs[i].buffer);
    f.updating = 0;
    HashCursor cursor;
    for (TagSet *e = (TagSet *)HashIterate(f.table, &cursor, NULL); e;
         e = (TagSet *)HashIterate(f.table, &cursor, e)) {
      TriSurf *s = TriGroupAddSurf(group);
      MoveList(&s->tags, &e->tags);
      TriGenMakeSurf(e->gen, s);
    }
  }
  CkptEnd();
  return 1;
}

/*
** TriGroupToMeshPartial: see tsurf.h.  Takes a group, a mesh, an optional
** box test with its data and the flags (1 tags, 2 vertex maps); adds the
** triangles whose surface and triangle boxes pass the test, reports change
** bits 3 to the mesh and answers 1.  Raises 0x80000002 (and what the mesh
** raises) into the caller's frame after freeing its octree; polygons
** already added stay.
*/
int32_t TriGroupToMeshPartial(TriGroup *group, Mesh *mesh, TriBoxTestFunc test, void *data,
                              uint32_t flags) {
  if (!mesh)
    return 1;
  PolyType *face = PolyTypeCodeLookup(POLYTYPE_CODE('F', 'A', 'C', 'E'));
  ToMesh t;
  memset(&t, 0, sizeof t);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, FreeToMesh, &t);
  t.placed = OctreeCreate(4, NULL);
  if (!t.placed)
    CkptRecover(KXe_OUTOFMEMORY);
  for (int32_t i = 0, n = TriGroupCount(group); i < n; i++)
    SurfaceToMesh(mesh, face, &t, TriGroupByIndex(group, i), test, data, flags);
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  CkptEnd();
  return 1;
}

/*
** TriGroupToMesh: see tsurf.h.  TriGroupToMeshPartial without a box test,
** with tags and vertex maps; 0 when done, else the failure code (nothing
** is raised).
*/
KxResult TriGroupToMesh(TriGroup *group, Mesh *mesh) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  TriGroupToMeshPartial(group, mesh, NULL, NULL, 3);
  CkptEnd();
  return 0;
}

/* ---- From a render surface ------------------------------------------------------------------ */

namespace {

const GUID *gSoupIID;
const GUID *gElementIID;

/* A feature of the sampled vertex carried into a generator vector. */
struct SampPair {
  uint32_t featureType;
  const char *featureName; /* the element's or a constant: lives through the bin */
  uint32_t first;          /* the generator vector's first component */
  uint32_t offset;         /* floats into the sampled vertex */
  uint32_t count;          /* floats copied */
  uint32_t dimension;      /* the generator vector's */
};

#define SAMP_MAX_PAIRS 64

/* The state of one sampling; zero-filled, cleaned by SampFreeArm. */
struct Sampling {
  CineItem *item;
  TriGroup *group;
  EvalStack *stack;
  XObject soup;
  /* Per bin. */
  XObject tags, vertex, shader;
  TriGen *gen;
  uint32_t vertexSize;
  SampPair pairs[SAMP_MAX_PAIRS];
  uint32_t pairCount;
  float *scratch; /* a vector's values when its feature is shorter */
  uint32_t scratchSize;
  Ord received;   /* generator index of every vertex received */
  uint32_t base;
  uint32_t triangles;
};

Sampling *SamplingOf(XObject self) { return (Sampling *)XObjectCastTrans(self); }

void SampRaise(KxResult r) {
  if (KX_FAILED(r))
    CkptRecover(r);
}

/* ---- "soup.triSurf" ----------------------------------------------------------------------- */

int32_t SoupTestBox(XObject, const float *) { return 1; }

KxResult SoupSegment(XObject self, uint32_t, int32_t kind) {
  if (kind != 3)
    return 1; /* triangles only */
  Sampling *s = SamplingOf(self);
  s->base = s->received.count;
  return 0;
}

KxResult SoupVertex(XObject self, const float *values, uint32_t *index) {
  Sampling *s = SamplingOf(self);
  if (!values || !s->gen)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  for (uint32_t k = 0; k < s->pairCount; k++) {
    const SampPair *p = &s->pairs[k];
    if (p->count == p->dimension) {
      TriGenSetVector(s->gen, p->first, values + p->offset);
    } else {
      memset(s->scratch, 0, p->dimension * sizeof(float));
      memcpy(s->scratch, values + p->offset, p->count * sizeof(float));
      TriGenSetVector(s->gen, p->first, s->scratch);
    }
  }
  const uint32_t at = s->received.count - s->base;
  const uint32_t v = TriGenAddVert(s->gen, values);
  OrdAppend(&s->received, (void *)(uintptr_t)v);
  if (index)
    *index = at;
  CkptEnd();
  return 0;
}

KxResult SoupTriangle(XObject self, uint32_t a, uint32_t b, uint32_t c) {
  Sampling *s = SamplingOf(self);
  const uint64_t n = s->received.count, base = s->base;
  if (!s->gen || base + a >= n || base + b >= n || base + c >= n)
    return KXe_BADARG; /* a corner the batch never sent */
  if (CKPT_BEGIN())
    return CkptLatchCode();
  void **r = s->received.elements;
  TriGenAddTriangle(s->gen, (uint32_t)(uintptr_t)r[base + a], (uint32_t)(uintptr_t)r[base + b],
                    (uint32_t)(uintptr_t)r[base + c]);
  s->triangles++;
  CkptEnd();
  return 0;
}

void SoupConnect(XObject, int32_t) {}

XCOMMethod gSampSoupMethods[TRIANGLESOUP_SLOTS] = {
    NULL, NULL, NULL, (XCOMMethod)SoupTestBox, (XCOMMethod)SoupSegment,
    (XCOMMethod)SoupVertex, (XCOMMethod)SoupTriangle, (XCOMMethod)SoupConnect};

/* ---- Bins --------------------------------------------------------------------------------- */

typedef KxResult (*SampVertexAddFn)(XObject, uint32_t, const char *, int32_t *);
typedef KxResult (*SampVertexLookupFn)(XObject, uint32_t, const char *, uint32_t *);
typedef uint32_t (*SampVertexSizeFn)(XObject);

void SampReleaseArm(void *object) { XObjectRelease((XObject)object); }

void SampClearBin(Sampling *s) {
  if (s->shader)
    XObjectRelease(s->shader);
  if (s->vertex)
    XObjectRelease(s->vertex);
  if (s->tags)
    XObjectRelease(s->tags);
  TriGenDestroy(s->gen);
  s->shader = s->vertex = s->tags = NULL;
  s->gen = NULL;
  s->pairCount = 0;
}
void SampClearBinArm(void *s) { SampClearBin((Sampling *)s); }

/* Adds the feature to the vertex description; with a vector type, also a
** generator vector of that type and the feature's name, paired with it. */
void SampAddFeature(Sampling *s, uint32_t code, const char *name, uint32_t vectorType) {
  int32_t index = -1;
  SampRaise(XCOM_METHOD(s->vertex, TVERTEX_SLOT_ADD, SampVertexAddFn)(s->vertex, code, name, &index));
  if (!vectorType)
    return;
  for (uint32_t k = 0; k < s->pairCount; k++)
    if (s->pairs[k].featureType == code && !strcmp(s->pairs[k].featureName, name))
      return; /* listed twice: one vector */
  if (s->pairCount == SAMP_MAX_PAIRS) {
    TSURF_FAIL("SampAddFeature:", "too many vertex features");
    return;
  }
  SampPair *p = &s->pairs[s->pairCount++];
  p->featureType = code;
  p->featureName = name;
  p->first = TriGenAddVector(s->gen, vectorType, vectorType == TSURF_NORM ? "normals" : name);
  p->dimension = ((const TriGenVector *)s->gen->components.elements[p->first])->dimension;
  p->offset = p->count = 0;
}

/* Every feature of the type the element offers, each with its vector. */
void SampAddElementFeatures(Sampling *s, XObject element, uint32_t type) {
  const int32_t n = TBX_CALL(TBXKIND, TbxKind, element, FeatureCount)(element, type);
  for (int32_t i = 0; i < n; i++) {
    const char *name = NULL;
    if (KX_SUCCEEDED(TBX_CALL(TBXKIND, TbxKind, element, FeatureByIndex)(element, type, i, &name)) &&
        name)
      SampAddFeature(s, type, name, type);
  }
}

/* The bin's generator, tags and vertex description; the pairs' offsets
** and sizes once the description is complete.  Raises. */
void SampSetUpBin(Sampling *s, XObject bin, XObject element) {
  s->gen = TriGenCreate();
  s->tags = XObjectQuery(bin, gTriTagsIID);
  s->vertex = TableauVertexAllocate();
  if (!s->vertex)
    CkptRecover(KXe_OUTOFMEMORY);
  SampAddFeature(s, TBX_FEATURE_BASE, "pos", 0);
  SampAddFeature(s, TBX_FEATURE_BASE, "opos", 0);
  SampAddFeature(s, TBX_FEATURE_BASE, "norm", TSURF_NORM);
  SampAddFeature(s, TBX_FEATURE_BASE, "vel", 0);
  SampAddElementFeatures(s, element, TSURF_WGHT);
  SampAddElementFeatures(s, element, TSURF_TXUV);
  if (s->item) {
    s->shader = TableauShaderCreate(NULL, NULL, s->stack, NULL, s->item, NULL);
    if (s->shader) {
      static const uint8_t kZero[12] = {0};
      LShaderAddStatic(s->shader, 1, "shaderType", kZero, sizeof kZero);
      CkptMethodThrow(TBX_CALL(TBXSHADER, TbxShader, s->shader, SetupLayers)(s->shader, element,
                                                                            s->vertex));
    }
  } else {
    SampAddElementFeatures(s, element, TBX_FEATURE_DPDU);
  }
  s->vertexSize = XCOM_METHOD(s->vertex, TVERTEX_SLOT_SIZE, SampVertexSizeFn)(s->vertex);
  uint32_t keep = 0, widest = 0;
  for (uint32_t k = 0; k < s->pairCount; k++) {
    SampPair p = s->pairs[k];
    uint32_t offset = 0;
    if (KX_FAILED(XCOM_METHOD(s->vertex, TVERTEX_SLOT_LOOKUP, SampVertexLookupFn)(
            s->vertex, p.featureType, p.featureName, &offset)))
      continue;
    const int32_t size = VertexFeatureSize(p.featureType, p.featureName);
    p.offset = offset;
    p.count = size > 0 && (uint32_t)size < p.dimension ? (uint32_t)size : p.dimension;
    if (p.offset >= s->vertexSize)
      continue;
    if (p.count > s->vertexSize - p.offset)
      p.count = s->vertexSize - p.offset;
    if (p.dimension > widest)
      widest = p.dimension;
    s->pairs[keep++] = p;
  }
  s->pairCount = keep;
  if (widest > s->scratchSize) {
    float *f = (float *)StdAlloc(widest * sizeof(float));
    if (s->scratch)
      FreeHeap(s->scratch, s->scratchSize * sizeof(float));
    s->scratch = f;
    s->scratchSize = widest;
  }
}

/* 1 when the bin was set up; a bin whose set-up fails is skipped. */
int32_t SampTrySetUp(Sampling *s, XObject bin, XObject element) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  SampSetUpBin(s, bin, element);
  CkptEnd();
  return 1;
}

const uint32_t kSampTagTypes[4] = {TSURF_MATR, TSURF_PART, TSURF_PICK, TSURF_SMGP};

/* The bin's tags into the surface, and MATR "Default" when none is a material.  Raises. */
void SampCopyTags(Sampling *s, TriSurf *surface) {
  int32_t material = 0;
  if (XObject t = s->tags) {
    int32_t count = 0;
    const KxResult r = IKXTAGS_CALL(t, Count)(t, &count);
    if (r == KXe_NOTIMPL) {
      for (uint32_t type : kSampTagTypes) {
        const char *text = NULL;
        if (IKXTAGS_CALL(t, Get)(t, type, &text) == 0 && text) {
          TriSurfSetTag(surface, type, text);
          material |= type == TSURF_MATR;
        }
      }
    } else if (KX_SUCCEEDED(r)) {
      for (int32_t i = 0; i < count; i++) {
        uint32_t type = 0;
        const char *text = NULL;
        if (KX_FAILED(IKXTAGS_CALL(t, ByIndex)(t, i, &type, &text)))
          continue;
        TriSurfSetTag(surface, type, text);
        material |= type == TSURF_MATR;
      }
    }
  }
  if (!material)
    TriSurfSetTag(surface, TSURF_MATR, "Default");
}

/* Samples bin n of the surface into a new surface of the group.  Raises
** what the bin lookup and the sampling raise. */
void SampBin(Sampling *s, XObject surface, int32_t n) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject bin = NULL;
  SampRaise(TBX_CALL(TBXSURFACE, TbxSurface, surface, ByIndex)(surface, n, &bin));
  if (!bin) {
    CkptEnd();
    return;
  }
  CkptArm1(1, SampReleaseArm, bin);
  XObject element = XObjectQuery(bin, gElementIID);
  if (!element) {
    CkptEnd();
    return;
  }
  CkptArm1(1, SampReleaseArm, element);
  CkptArm1(1, SampClearBinArm, s);
  if (!SampTrySetUp(s, bin, element)) {
    CkptEnd();
    return;
  }
  s->received.count = 0;
  s->base = 0;
  s->triangles = 0;
  SampRaise(TBX_CALL(TBXKIND, TbxKind, element, SetVertex)(element, s->vertex));
  float box[6];
  memset(box, 0, sizeof box);
  SampRaise(TBX_CALL(TBXKIND, TbxKind, element, Bound)(element, box));
  SampRaise(TBX_CALL(TBXSURF, TbxSurf, element, Sample)(element, box, -1.0f, s->soup));
  if (s->triangles) {
    TriSurf *out = TriGroupAddSurf(s->group);
    SampCopyTags(s, out);
    TriGenMakeSurf(s->gen, out);
  }
  CkptEnd();
}

void SampFreeArm(void *p) {
  Sampling *s = (Sampling *)p;
  SampClearBin(s);
  if (s->soup)
    XObjectRelease(s->soup);
  if (s->stack)
    EvalStackRelease(s->stack);
  if (s->scratch)
    FreeHeap(s->scratch, s->scratchSize * sizeof(float));
  OrdFree(&s->received);
}

}  // namespace

/* TriSurf_DefineSoup: the "soup.triSurf" receiver (no reference callback:
** the sampling owns its state).  Raises. */
void TriSurf_DefineSoup(void) {
  gSoupIID = GUIDLookup(TRIANGLESOUP_IID_TEXT);
  gElementIID = GUIDLookup(TABLEAUSURFACE_IID_TEXT);
  if (!gSoupIID || !gElementIID)
    CkptRecover(KXe_FAILED);
  if (XCOMObjectDefined("soup.triSurf"))
    return;
  XCOMDefineObject("soup.triSurf", NULL);
  XCOMAddInterface("soup.triSurf", gSoupIID, gSampSoupMethods);
}

/*
** TriGroupFromSurf: see tsurf.h.  Takes the item whose shaders ask for
** vertex features (or null), a surface object offering the "surface"
** interface and a group; appends one surface per bin that sampled at least
** one triangle and answers 0.  A bin whose set-up fails is skipped; the
** failure of the bin count, of a bin lookup or of a bin's sampling stops
** the walk and is answered (0x80000003 for a null surface or group); the
** surfaces already added stay.  Arms nothing past its return.
*/
KxResult TriGroupFromSurf(void *context, XObject surface, TriGroup *group) {
  if (!surface || !group)
    return KXe_BADARG;
  if (!gSoupIID)
    return (KxResult)0x80000017u; /* the unit is not started */
  Sampling s;
  memset((void *)&s, 0, sizeof s);
  s.item = (CineItem *)context;
  s.group = group;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, SampFreeArm, &s);
  if (s.item) {
    s.stack = EvalStackCreate();
    if (!s.stack)
      CkptRecover(KXe_OUTOFMEMORY);
    EvalStackSetType(s.stack, "shaderStack");
  }
  s.soup = XObjectAllocate("soup.triSurf", &s, gSoupIID);
  if (!s.soup)
    CkptRecover(KXe_OUTOFMEMORY);
  int32_t count = 0;
  SampRaise(TBX_CALL(TBXSURFACE, TbxSurface, surface, Count)(surface, &count));
  for (int32_t n = 0; n < count; n++)
    SampBin(&s, surface, n);
  CkptEnd();
  return 0;
}
