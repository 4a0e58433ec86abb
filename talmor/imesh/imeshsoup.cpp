/*
** Surfaces into meshes: the receiver "imesh.trisoup" into which the bins of
** a surface are sampled exactly as the renderer samples them, welding
** coincident vertices (within 1e-5 on every axis, with equal data) and
** building face and curve polygons in a destination mesh with the bins'
** tags, the corner normals and the texture coordinates the bins' features
** name; and the mesh package's new-item callback, which gives a new mesh
** item its stored mesh and brings another item's geometry over.
**
** The vertex layout of the conversion: floats 0-2 the position, 3-5 the
** reference position, 6-8 the normal, 9-11 the motion, then per texture
** coordinate feature its two floats (and its six derivatives when the
** element has them).  Everything runs on the caller's thread; the state is
** the call's own.  The welding receiver takes no lock of its own (sampling
** holds the meta-data lock) and never the render-scene lock.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/octree.h>
#include <brevik/zone.h>

#include "imesh/imeshint.h"
#include "mesh/meshint.h"
#include "talmor/eval.h"
#include "talmor/ikxitem.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/poly.h"
#include "talmor/shade.h"
#include "talmor/tsurf.h"

namespace {

#define NORM_CODE 0x4E4F524Du /* 'NORM' */
#define CURV_CODE 0x43555256u /* 'CURV' */
#define WELD_TOLERANCE 1e-5f
#define SCRATCH_POINTS 65535u

const uint32_t kTagTypes[4] = {0x4D415452u /* MATR */, 0x50415254u /* PART */,
                               0x5049434Bu /* PICK */, 0x534D4750u /* SMGP */};

struct SoupVertex {
  Vertex *vertex;  /* the mesh point, null until made */
  float *data;     /* vertexSize floats */
  SoupVertex *rep; /* the first record at the same position, or null */
};

struct SoupTriangle {
  SoupVertex *v[3];
  int32_t connect;
};

struct TexOut {
  VMap *map;
  uint32_t offset;
};

#define MAX_TEXTURES 32

struct Conversion {
  CineItem *item;
  Mesh *mesh;
  MeshSurfaceFilterFunc filter;
  void *filterData;
  uint32_t mode;
  VMap *normals;
  EvalStack *stack;
  XObject soup;
  GoPool *pool;
  Octree *positions;
  SoupVertex **scratch; /* the polygon being built */
  Vertex **points;      /* and its mesh points */
  PolyType *face, *curve;
  /* Per bin. */
  XObject tags;
  uint32_t vertexSize;
  TexOut textures[MAX_TEXTURES];
  int32_t textureCount;
  Ord vertices;  /* SoupVertex, one entry per vertex sent (a welded record again) */
  Ord triangles; /* SoupTriangle */
  uint32_t first;
  int32_t connect;
};

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

Conversion *ConversionOf(XObject self) { return (Conversion *)XObjectCastTrans(self); }

/* ---- "imesh.trisoup" ------------------------------------------------------------------------ */

int32_t T_TestBox(XObject, const float *) { return 1; }

KxResult T_Segment(XObject self, uint32_t, int32_t type) {
  if (type != 3)
    return 1; /* triangles only: lines and points are refused */
  Conversion *c = ConversionOf(self);
  c->first = c->vertices.count;
  return 0;
}

KxResult T_Vertex(XObject self, const float *values, uint32_t *index) {
  Conversion *c = ConversionOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  const FVector at = {values[0], values[1], values[2]};
  OctreeFindContext find = {&at, WELD_TOLERANCE, NULL};
  const double box[6] = {(double)at.x - WELD_TOLERANCE, (double)at.y - WELD_TOLERANCE,
                         (double)at.z - WELD_TOLERANCE, (double)at.x + WELD_TOLERANCE,
                         (double)at.y + WELD_TOLERANCE, (double)at.z + WELD_TOLERANCE};
  OctreeScanBBox(c->positions, box, OctreeFindMatch, &find);
  SoupVertex *found = (SoupVertex *)find.found;
  const uint32_t at_index = c->vertices.count - c->first;
  if (found && !memcmp(found->data, values, c->vertexSize * sizeof(float))) {
    OrdAppend(&c->vertices, found);
  } else {
    SoupVertex *v = (SoupVertex *)GoPoolAlloc(c->pool, sizeof *v);
    v->data = (float *)GoPoolAllocFast(c->pool, c->vertexSize * sizeof(float));
    memcpy(v->data, values, c->vertexSize * sizeof(float));
    v->rep = found;
    if (!found)
      OctreeAddPoint(c->positions, &at, v);
    OrdAppend(&c->vertices, v);
  }
  if (index)
    *index = at_index;
  CkptEnd();
  return 0;
}

KxResult T_Polygon(XObject self, uint32_t i, uint32_t j, uint32_t k) {
  Conversion *c = ConversionOf(self);
  const uint64_t n = c->vertices.count;
  if ((uint64_t)c->first + i >= n || (uint64_t)c->first + j >= n || (uint64_t)c->first + k >= n)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  SoupTriangle *t = (SoupTriangle *)GoPoolAllocFast(c->pool, sizeof *t);
  const uint32_t corners[3] = {i, j, k};
  for (int a = 0; a < 3; a++)
    t->v[a] = (SoupVertex *)c->vertices.elements[c->first + corners[a]];
  t->connect = c->connect;
  OrdAppend(&c->triangles, t);
  c->connect = -1;
  CkptEnd();
  return 0;
}

void T_Connect(XObject self, int32_t mode) { ConversionOf(self)->connect = mode; }

#define SOUP_ENTRY_(s, n, r, p) (XCOMMethod)T_##n,
XCOMMethod gSoupMethods[TRIANGLESOUP_SLOTS] = {NULL, NULL, NULL, TRIANGLESOUP_METHODS(SOUP_ENTRY_)};
#undef SOUP_ENTRY_

/* ---- Building polygons ---------------------------------------------------------------------- */

/* The record that stands for a position (the first one there). */
SoupVertex *Root(SoupVertex *v) { return v->rep ? v->rep : v; }

/* The record's mesh point, made at its position when missing.  Raises. */
Vertex *PointOf(Conversion *c, SoupVertex *v) {
  if (v->vertex)
    return v->vertex;
  SoupVertex *r = Root(v);
  if (!r->vertex) {
    const double at[3] = {r->data[0], r->data[1], r->data[2]};
    r->vertex = MeshNewVertex(c->mesh, at);
    if (!r->vertex)
      CkptRecover(KXe_OUTOFMEMORY);
  }
  v->vertex = r->vertex;
  return v->vertex;
}

/* Adds the polygon of the first count scratch records (a curve when curve is set).  Raises. */
void Emit(Conversion *c, uint32_t count, int32_t curve) {
  PolyType *type = curve ? c->curve : c->face;
  if (!type || count < 2 || (!curve && count < 3))
    return;
  if (c->filter) {
    float lo[3], hi[3];
    for (int a = 0; a < 3; a++)
      lo[a] = hi[a] = c->scratch[0]->data[a];
    for (uint32_t i = 1; i < count; i++)
      for (int a = 0; a < 3; a++) {
        const float x = c->scratch[i]->data[a];
        lo[a] = x < lo[a] ? x : lo[a];
        hi[a] = x > hi[a] ? x : hi[a];
      }
    if (!c->filter(c->filterData, lo, hi))
      return;
  }
  Vertex **points = c->points;
  for (uint32_t i = 0; i < count; i++)
    points[i] = PointOf(c, c->scratch[i]);
  Polygon *p = MeshNewPolygon(c->mesh, type, count, points, 0);
  if (!p)
    CkptRecover(KXe_OUTOFMEMORY);
  if (c->mode & 2) {
    for (uint32_t i = 0; c->normals && (type->flags & POLYTYPE_SURFACE) && i < count; i++)
      VMapAssign(c->normals, points[i], p, c->scratch[i]->data + 6);
    for (int32_t k = 0; k < c->textureCount; k++)
      for (uint32_t i = 0; i < count; i++)
        VMapAssign(c->textures[k].map, points[i], p, c->scratch[i]->data + c->textures[k].offset);
  }
  if ((c->mode & 1) && c->tags)
    for (uint32_t type4 : kTagTypes) {
      const char *text = NULL;
      if (IKXTAGS_CALL(c->tags, Get)(c->tags, type4, &text) == 0 && text)
        PTagSet(p, type4, text);
    }
}

/* The polygon being gathered: its records in the scratch list. */
struct Gather {
  Conversion *c;
  uint32_t count;
  int32_t curve; /* 1 a curve, 0 a triangle or quadrilateral */
};

void Start(Gather *g, const SoupTriangle *t, int32_t curve) {
  g->curve = curve;
  g->count = curve ? 2 : 3;
  for (uint32_t a = 0; a < g->count; a++)
    g->c->scratch[a] = t->v[a];
}

/* Builds the polygons of the bin's triangles in order (see imesh.h).  Raises. */
void BuildPolygons(Conversion *c) {
  if (!c->filter)
    for (uint32_t i = 0; i < c->vertices.count; i++) {
      SoupVertex *v = (SoupVertex *)c->vertices.elements[i];
      if (!v->vertex)
        PointOf(c, v);
    }
  if (!c->triangles.count)
    return;
  Gather g = {c, 0, 0};
  const SoupTriangle *first = (const SoupTriangle *)c->triangles.elements[0];
  Start(&g, first, first->connect == 1);
  for (uint32_t i = 1; i < c->triangles.count; i++) {
    const SoupTriangle *t = (const SoupTriangle *)c->triangles.elements[i];
    SoupVertex **s = c->scratch;
    if (t->connect == 1) {
      Emit(c, g.count, g.curve);
      Start(&g, t, 1);
    } else if (t->connect == 2) {
      Emit(c, g.count, g.curve);
      Start(&g, t, 0);
    } else if (t->connect == 0) {
      if (!g.curve && g.count == 3 && Root(s[0]) == Root(t->v[0]) && Root(s[2]) == Root(t->v[1])) {
        s[g.count++] = t->v[2];
      } else {
        Emit(c, g.count, g.curve);
        Start(&g, t, 0);
      }
    } else if (!g.curve) {
      Emit(c, g.count, 0);
      Start(&g, t, 0);
    } else if (g.count < 2) {
      Start(&g, t, 1);
    } else if (Root(s[g.count - 1]) == Root(t->v[0])) {
      if (g.count == SCRATCH_POINTS) {
        IMESH_FAIL("BuildPolygons:", "curve too long");
        Emit(c, g.count, 1);
        Start(&g, t, 1);
      } else {
        s[g.count++] = t->v[1];
      }
    } else {
      Emit(c, g.count, 1);
      Start(&g, t, 1);
    }
  }
  Emit(c, g.count, g.curve);
}

/* ---- Bins ------------------------------------------------------------------------------------ */

typedef KxResult (*TvAddFn)(XObject, uint32_t, const char *, int32_t *);
typedef KxResult (*TvLookupFn)(XObject, uint32_t, const char *, uint32_t *);
typedef uint32_t (*TvSizeFn)(XObject);

void AddFeature(XObject vertex, uint32_t code, const char *name) {
  int32_t index = -1;
  IMesh_Raise(XCOM_METHOD(vertex, TVERTEX_SLOT_ADD, TvAddFn)(vertex, code, name, &index));
}

/* 1 when the element lists the feature of the type and name. */
int32_t HasFeature(XObject element, uint32_t type, const char *name) {
  const int32_t n = TBX_CALL(TBXKIND, TbxKind, element, FeatureCount)(element, type);
  for (int32_t i = 0; i < n; i++) {
    const char *other = NULL;
    if (KX_SUCCEEDED(TBX_CALL(TBXKIND, TbxKind, element, FeatureByIndex)(element, type, i, &other)) &&
        other && !strcmp(other, name))
      return 1;
  }
  return 0;
}

void ClearBin(Conversion *c) {
  XObjectRelease(c->tags);
  c->tags = NULL;
  c->textureCount = 0;
}
void ClearBinArm(void *c) { ClearBin((Conversion *)c); }

/*
** The bin's vertex description ("pos", "opos", "norm", "vel", then each
** texture coordinate feature of the element with its derivatives when the
** element has them) and its texture outputs, extended by the set-up of a
** layered shader of the item.  Raises; the caller skips the bin then.
*/
XObject PrepareBin(Conversion *c, XObject bin, XObject element) {
  c->tags = XObjectQuery(bin, gIMesh.tagsIID);
  XObject vertex = TableauVertexAllocate();
  if (!vertex)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, ReleaseArm, vertex);
  for (const char *name : {"pos", "opos", "norm", "vel"})
    AddFeature(vertex, TBX_FEATURE_BASE, name);
  uint32_t offset = 12;
  const int32_t uvs = TBX_CALL(TBXKIND, TbxKind, element, FeatureCount)(element, TBX_FEATURE_TXUV);
  for (int32_t i = 0; i < uvs && c->textureCount < MAX_TEXTURES; i++) {
    const char *name = NULL;
    if (KX_FAILED(TBX_CALL(TBXKIND, TbxKind, element, FeatureByIndex)(element, TBX_FEATURE_TXUV, i,
                                                                       &name)) ||
        !name)
      continue;
    AddFeature(vertex, TBX_FEATURE_TXUV, name);
    TexOut *t = &c->textures[c->textureCount++];
    t->map = VMapFindPublic(c->mesh, TBX_FEATURE_TXUV, name, 1);
    t->offset = offset;
    if (HasFeature(element, TBX_FEATURE_DPDU, name)) {
      AddFeature(vertex, TBX_FEATURE_DPDU, name);
      offset += 8;
    } else {
      offset += 2;
    }
  }
  XObject shader = TableauShaderCreate(NULL, NULL, c->stack, NULL, c->item, NULL);
  if (shader) {
    CkptArm1(1, ReleaseArm, shader);
    static const uint8_t kZero[12] = {0};
    LShaderAddStatic(shader, 1, "shaderType", kZero, sizeof kZero);
    CkptMethodThrow(TBX_CALL(TBXSHADER, TbxShader, shader, SetupLayers)(shader, element, vertex));
  }
  c->vertexSize = XCOM_METHOD(vertex, TVERTEX_SLOT_SIZE, TvSizeFn)(vertex);
  if (c->vertexSize < 12)
    c->vertexSize = 12;
  return vertex;
}

/* Samples one bin into the receiver and builds its polygons.  Raises what sampling raises. */
void ConvertBin(Conversion *c, XObject surface, int32_t n) {
  XObject bin = NULL;
  IMesh_Raise(IMESH_CALL(IMSURF, ImSurf, surface, BinByIndex)(surface, n, &bin));
  if (!bin)
    return;
  CkptArm1(1, ReleaseArm, bin);
  if (c->filter) {
    BBox box;
    memset(&box, 0, sizeof box);
    XObject b = XObjectQuery(bin, gIMesh.viewBinIID);
    if (b) {
      CkptArm1(1, ReleaseArm, b);
      IMesh_Raise(IMESH_CALL(IMSBIN, ImSBin, b, Bounds)(b, &box));
    }
    const float lo[3] = {(float)box.minimum[0], (float)box.minimum[1], (float)box.minimum[2]};
    const float hi[3] = {(float)box.maximum[0], (float)box.maximum[1], (float)box.maximum[2]};
    if (!c->filter(c->filterData, lo, hi))
      return;
  }
  XObject element = XObjectQuery(bin, gIMesh.surfaceIID);
  if (!element)
    return;
  CkptArm1(1, ReleaseArm, element);
  CkptArm1(1, ClearBinArm, c);
  XObject volatile vertex = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL); /* a bin that cannot be prepared is skipped */
    return;
  }
  vertex = PrepareBin(c, bin, element);
  CkptEnd();
  CkptArm1(1, ReleaseArm, vertex);
  GoPoolReset(c->pool);
  c->vertices.count = 0;
  c->triangles.count = 0;
  c->first = 0;
  c->connect = -1;
  OctreeClear(c->positions);
  IMesh_Raise(TBX_CALL(TBXKIND, TbxKind, element, SetVertex)(element, vertex));
  float box[6];
  const KxResult bound = TBX_CALL(TBXKIND, TbxKind, element, Bound)(element, box);
  if (KX_FAILED(bound))
    CkptRecover(bound);
  IMesh_Raise(TBX_CALL(TBXSURF, TbxSurf, element, Sample)(element, box, -1.0f, c->soup));
  BuildPolygons(c);
}

void FreeConversionArm(void *p) {
  Conversion *c = (Conversion *)p;
  ClearBin(c);
  XObjectRelease(c->soup);
  if (c->stack)
    EvalStackRelease(c->stack);
  if (c->positions)
    OctreeDestroy(c->positions);
  GoPoolDestroy(c->pool);
  if (c->scratch)
    FreeHeap(c->scratch, SCRATCH_POINTS * sizeof(SoupVertex *));
  if (c->points)
    FreeHeap(c->points, SCRATCH_POINTS * sizeof(Vertex *));
  OrdFree(&c->vertices);
  OrdFree(&c->triangles);
}

void TopologyArm(void *mesh) { MeshChangeEvent((Mesh *)mesh, (MeshChangeMask)3); }

/* Converts bin n, keeping its failure: 1 when it converted, 0 when it failed. */
int32_t ConvertBinKept(Conversion *c, XObject surface, int32_t n) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  ConvertBin(c, surface, n);
  CkptEnd();
  return 1;
}

}  // namespace

/* IMesh_SurfaceToMesh: see imeshint.h (the conversion of imesh.h).  Raises. */
void IMesh_SurfaceToMesh(CineItem *item, XObject surface, Mesh *mesh, MeshSurfaceFilterFunc filter,
                         void *data, uint32_t mode) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, TopologyArm, mesh);
  Conversion c;
  memset((void *)&c, 0, sizeof c);
  CkptArm1(1, FreeConversionArm, &c);
  c.item = item;
  c.mesh = mesh;
  c.filter = filter;
  c.filterData = data;
  c.mode = mode;
  c.connect = -1;
  c.face = PolyTypeCodeLookup(POLYTYPE_FACE_CODE);
  c.curve = PolyTypeCodeLookup(CURV_CODE);
  if (mode & 2)
    c.normals = VMapFindPublic(mesh, NORM_CODE, "normals", 1);
  c.stack = EvalStackCreate();
  if (!c.stack)
    CkptRecover(KXe_OUTOFMEMORY);
  EvalStackSetType(c.stack, "shaderStack");
  c.pool = GoPoolCreate();
  c.positions = OctreeCreate(8, NULL);
  c.scratch = (SoupVertex **)StdAlloc(SCRATCH_POINTS * sizeof(SoupVertex *));
  c.points = (Vertex **)StdAlloc(SCRATCH_POINTS * sizeof(Vertex *));
  c.soup = XObjectAllocate("imesh.trisoup", &c, gIMesh.soupIID);
  if (!c.pool || !c.positions || !c.soup)
    CkptRecover(KXe_OUTOFMEMORY);
  int32_t count = 0;
  IMesh_Raise(IMESH_CALL(IMSURF, ImSurf, surface, BinCount)(surface, &count));
  for (int32_t n = 0; n < count; n++)
    if (!ConvertBinKept(&c, surface, n))
      break; /* a failing bin ends the walk; what earlier bins made stays */
  CkptEnd();
}

/* MeshDataFromSurface: see imesh.h. */
KxResult MeshDataFromSurface(Mesh *mesh, XObject surface, CineItem *item) {
  if (!mesh || !surface)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject view = XObjectMorph(surface, gIMesh.viewIID);
  CkptArm1(1, ReleaseArm, view);
  IMesh_SurfaceToMesh(item, view, mesh, NULL, NULL, 3);
  CkptEnd();
  return 0;
}

namespace {

/* The item's surface in the scene's action of the kind at time 0, or null. */
XObject ActionSurface(CineItem *item, int32_t kind) {
  CineAction *action = CineActionGetDefault(CineItemContext(item), kind);
  return action ? CineItemGetActionSurface(item, action, 0.0) : NULL;
}

void DestroyMeshArm(void *mesh) { MeshDestroy((Mesh *)mesh); }

}  // namespace

/* MeshFromSurface: see imesh.h. */
Mesh *MeshFromSurface(CineItem *item) {
  XObject surface = item ? ActionSurface(item, CINE_ACTION_SETUP) : NULL;
  if (!surface)
    return NULL;
  Mesh *volatile mesh = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CkptArm1(1, ReleaseArm, surface);
  mesh = MeshCreate();
  if (!mesh)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, DestroyMeshArm, mesh);
  MeshDataFromSurface(mesh, surface, item);
  CkptEnd();
  return mesh;
}

/* MeshFromSurfacePartial: see imesh.h. */
int32_t MeshFromSurfacePartial(CineItem *item, Mesh *mesh, MeshSurfaceFilterFunc filter, void *data,
                               uint32_t mode) {
  XObject surface = item && mesh ? ActionSurface(item, CINE_ACTION_SETUP) : NULL;
  if (!surface)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 1;
  }
  CkptArm1(1, ReleaseArm, surface);
  XObject view = XObjectMorph(surface, gIMesh.viewIID);
  CkptArm1(1, ReleaseArm, view);
  IMesh_SurfaceToMesh(item, view, mesh, filter, data, mode);
  CkptEnd();
  return 1;
}

/*
** IMesh_NewMeshItem: the mesh package's new-item callback.  A new mesh item
** gets its stored mesh in the setup action; made from another item (which
** hands its instances over), it takes that item's geometry, read from the
** edit action: an instance's mesh source's stored mesh, a triangle group's
** triangles, or any other item's surface.  Failures are kept inside (the
** new item keeps what was made).
*/
KxResult IMesh_NewMeshItem(CineItem *item, void *, CineItem *other, int32_t flags) {
  Cinema *scene = item ? CineItemContext(item) : NULL;
  CineAction *setup = scene ? CineActionGetDefault(scene, CINE_ACTION_SETUP) : NULL;
  if (!setup)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  Mesh *stored = (Mesh *)CineActionWriteCustom(setup, item, IMESH_CHAN_MESH);
  if (other) {
    InstSourceNewborn(item, other, flags);
    CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
    CineItem *from = other;
    if (CineItemTestType(other, IMESH_TYPE_MESHINST) && IInstGetSource(other))
      from = IInstGetSource(other);
    const int32_t triGroup = TriGroupItemType();
    if (CineItemTestType(other, IMESH_TYPE_MESH)) {
      /* a mesh item's own mesh came with the copy */
    } else if (CineItemTestType(from, IMESH_TYPE_MESH)) {
      CineActionCopyChannel(setup, edit, item, from, "mesh", 1);
    } else if (triGroup > 0 && CineItemTestType(from, triGroup)) {
      TriGroup *group = TriGroupFromItem(from, edit);
      if (group && stored)
        IMesh_Raise(TriGroupToMesh(group, stored));
    } else if (stored && edit) {
      XObject surface = CineItemGetActionSurface(from, edit, 0.0);
      if (surface) {
        CkptArm1(1, ReleaseArm, surface);
        XObject view = XObjectMorph(surface, gIMesh.viewIID);
        CkptArm1(1, ReleaseArm, view);
        IMesh_SurfaceToMesh(from, view, stored, NULL, NULL, 3);
      }
    }
  }
  CkptEnd();
  return 0;
}

/* IMesh_DefineTriangleSoup: "imesh.trisoup" (no destroy callback: the conversion owns its data).
** Raises. */
void IMesh_DefineTriangleSoup(void) {
  XCOMDefineObject("imesh.trisoup", NULL);
  XCOMAddInterface("imesh.trisoup", gIMesh.soupIID, gSoupMethods);
}
