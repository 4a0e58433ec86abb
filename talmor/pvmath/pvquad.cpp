/*
** UV and geometry quads: the exported records, their bilinear subdivision
** into a grid of children, the pairing of a polygon's triangles into quads,
** and the "uvQuad" and "geoQuad" kinds that keep every polygon's quads for
** one UV map, built on first request.
**
** Threads: the builders tessellate into buffers of their own, but the
** view quads read the process-wide scratch of MeshVBGetPolyVrts: requests
** come from one thread at a time.
*/
#include <stdarg.h>
#include <stddef.h>
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/vector.h>
#include <brevik/voxel.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/poly.h"
#include "talmor/ptch.h"
#include "talmor/pvmath.h"

/* The records are read by clients: their layouts are fixed. */
static_assert(offsetof(UVQuad, corners) == 0 && offsetof(UVQuad, bounds) == 32 &&
                  offsetof(UVQuad, reserved) == 48 && offsetof(UVQuad, children) == 56 &&
                  offsetof(UVQuad, childCount) == 64 && sizeof(UVQuad) == 72,
              "UVQuad layout");
static_assert(offsetof(PolyUVQuads, map) == 8 && offsetof(PolyUVQuads, mesh) == 16 &&
                  offsetof(PolyUVQuads, count) == 24 && sizeof(PolyUVQuads) == 32,
              "PolyUVQuads layout");
static_assert(offsetof(GeoQuad, normals) == 48 && offsetof(GeoQuad, dPdu) == 96 &&
                  offsetof(GeoQuad, dPdv) == 144 && offsetof(GeoQuad, boxMin) == 192 &&
                  offsetof(GeoQuad, boxMax) == 204 && offsetof(GeoQuad, children) == 216 &&
                  offsetof(GeoQuad, childCount) == 224 && sizeof(GeoQuad) == 232,
              "GeoQuad layout");
static_assert(offsetof(GeoQuadBox, boxMax) == 12 && offsetof(GeoQuadBox, quad) == 24 &&
                  sizeof(GeoQuadBox) == 32,
              "GeoQuadBox layout");
static_assert(offsetof(PolyGeoQuads, view) == 8 && offsetof(PolyGeoQuads, boxes) == 16 &&
                  offsetof(PolyGeoQuads, subdivision) == 24 && offsetof(PolyGeoQuads, map) == 32 &&
                  offsetof(PolyGeoQuads, mesh) == 40 && offsetof(PolyGeoQuads, viewCount) == 48 &&
                  offsetof(PolyGeoQuads, surfaceCount) == 52 && sizeof(PolyGeoQuads) == 56,
              "PolyGeoQuads layout");

namespace {

/* B(s, t) = (1 - s) ((1 - t) C0 + t C3) + s ((1 - t) C1 + t C2), for n floats per corner. */
void Blend(const float *c0, const float *c1, const float *c2, const float *c3, int n, double s, double t,
           float *out) {
  for (int k = 0; k < n; k++)
    out[k] = (float)((1 - s) * ((1 - t) * c0[k] + t * c3[k]) + s * ((1 - t) * c1[k] + t * c2[k]));
}

/*
** The children array of nu x nv cells: the one the quad has when its count
** matches (every cell is written again, so a grid of another shape gets
** the new layout), else a new zero-filled one.
*/
template <class Q>
Q *Cells(Q *quad, int32_t nu, int32_t nv) {
  if (!quad || nu < 1 || nv < 1 || (int64_t)nu * nv > INT32_MAX / (int64_t)sizeof(Q))
    CkptRecover((KxResult)0x80000003u);
  int32_t n = nu * nv;
  if (quad->children && quad->childCount == n)
    return quad->children;
  if (quad->children)
    FreeHeap(quad->children, sizeof(Q) * (size_t)quad->childCount);
  quad->children = NULL;
  quad->childCount = 0;
  Q *cells = (Q *)StdAlloc(sizeof(Q) * (size_t)n);
  memset(cells, 0, sizeof(Q) * (size_t)n);
  quad->children = cells;
  quad->childCount = n;
  return cells;
}

/* The corner parameters of cell (i, j): corners 0 to 3 at (s, t), (s + du, t), (s + du, t + dv), (s, t + dv). */
void CellCorners(int32_t i, int32_t j, int32_t nu, int32_t nv, double st[4][2]) {
  double du = 1.0 / nu, dv = 1.0 / nv, s = i * du, t = j * dv;
  const double at[4][2] = {{s, t}, {s + du, t}, {s + du, t + dv}, {s, t + dv}};
  memcpy(st, at, sizeof at);
}

}  // namespace

extern "C" {

void ImageUVQuadSubdivide(UVQuad *quad, int32_t nu, int32_t nv) {
  UVQuad *cells = Cells(quad, nu, nv);
  const float(*c)[2] = quad->corners;
  for (int32_t j = 0; j < nv; j++)
    for (int32_t i = 0; i < nu; i++) {
      UVQuad *q = &cells[j * nu + i];
      double st[4][2];
      CellCorners(i, j, nu, nv, st);
      float b[4] = {1e30f, 1e30f, -1e30f, -1e30f};
      for (int k = 0; k < 4; k++) {
        Blend(c[0], c[1], c[2], c[3], 2, st[k][0], st[k][1], q->corners[k]);
        for (int a = 0; a < 2; a++) {
          b[a] = q->corners[k][a] < b[a] ? q->corners[k][a] : b[a];
          b[2 + a] = q->corners[k][a] > b[2 + a] ? q->corners[k][a] : b[2 + a];
        }
      }
      memcpy(q->bounds, b, sizeof b);
    }
}

void GeoQuadSubdivide(GeoQuad *quad, int32_t nu, int32_t nv) {
  GeoQuad *cells = Cells(quad, nu, nv);
  for (int32_t j = 0; j < nv; j++)
    for (int32_t i = 0; i < nu; i++) {
      GeoQuad *q = &cells[j * nu + i];
      double st[4][2];
      CellCorners(i, j, nu, nv, st);
      for (int a = 0; a < 3; a++)
        q->boxMin[a] = 1e24f, q->boxMax[a] = -1e24f;
      for (int k = 0; k < 4; k++) {
        const double s = st[k][0], t = st[k][1];
        Blend(quad->positions[0], quad->positions[1], quad->positions[2], quad->positions[3], 3, s, t,
              q->positions[k]);
        Blend(quad->normals[0], quad->normals[1], quad->normals[2], quad->normals[3], 3, s, t, q->normals[k]);
        Blend(quad->dPdu[0], quad->dPdu[1], quad->dPdu[2], quad->dPdu[3], 3, s, t, q->dPdu[k]);
        Blend(quad->dPdv[0], quad->dPdv[1], quad->dPdv[2], quad->dPdv[3], 3, s, t, q->dPdv[k]);
        for (int a = 0; a < 3; a++) {
          q->boxMin[a] = q->positions[k][a] < q->boxMin[a] ? q->positions[k][a] : q->boxMin[a];
          q->boxMax[a] = q->positions[k][a] > q->boxMax[a] ? q->positions[k][a] : q->boxMax[a];
        }
      }
    }
}

int32_t PolyQuadPairing(uint32_t typeFlags, const uint32_t *triangles, int32_t t, uint32_t (*corners)[4],
                        uint8_t *cornerCounts) {
  int32_t n = 0;
  int32_t single = (typeFlags & 0xA) != 0;
  for (int32_t i = 0; i < t; i += single ? 1 : 2, n++) {
    const uint32_t *a = triangles + 3 * i;
    corners[n][0] = a[0], corners[n][1] = a[1], corners[n][2] = a[2], corners[n][3] = a[2];
    cornerCounts[n] = 3;
    if (!single && i + 1 < t) {
      corners[n][3] = triangles[3 * (i + 1)];
      cornerCounts[n] = 4;
    }
  }
  return n;
}

}  // extern "C"

/* ---- The "uvQuad" and "geoQuad" kinds ----------------------------------------------------- */

namespace {

const uint32_t kPolyKey = MESH_CODE('P', 'O', 'L', 'Y');
const MarkMode kDeltaMark = 0x400;

template <class Q>
void FreeQuads(Q *quads, int32_t count) {
  if (!quads)
    return;
  for (int32_t i = 0; i < count; i++)
    if (quads[i].children) {
      FreeHeap(quads[i].children, sizeof(Q) * (size_t)quads[i].childCount);
      quads[i].children = NULL;
    }
  FreeHeap(quads, sizeof(Q) * (size_t)count);
}

/* The boxes block: count GeoQuadBox records, then the null-terminated pointer list the subdivision reads. */
size_t BoxBlockSize(int32_t count) {
  return sizeof(GeoQuadBox) * (size_t)count + sizeof(void *) * ((size_t)count + 1);
}

void ReleaseSubdivision(PolyGeoQuads *r) {
  if (r->subdivision)
    USubDestroy(r->subdivision);
  r->subdivision = NULL;
  if (r->boxes)
    FreeHeap(r->boxes, BoxBlockSize(r->viewCount));
  r->boxes = NULL;
}

void ReleaseUV(PolyUVQuads *r) {
  FreeQuads(r->quads, r->count);
  r->quads = NULL;
  r->count = 0;
}

void ReleaseGeo(PolyGeoQuads *r) {
  ReleaseSubdivision(r);
  FreeQuads(r->surface, r->surfaceCount);
  FreeQuads(r->view, r->viewCount);
  r->surface = r->view = NULL;
  r->surfaceCount = r->viewCount = 0;
}

void UVRelease(void *value, void *) { ReleaseUV((PolyUVQuads *)value); }
void GeoRelease(void *value, void *) { ReleaseGeo((PolyGeoQuads *)value); }

void *UVCreate(Mesh *mesh) {
  return XtraAlloc((int32_t)kPolyKey, MeshInstRoot(mesh), (int32_t)sizeof(PolyUVQuads), UVRelease, NULL);
}
void *GeoCreate(Mesh *mesh) {
  return XtraAlloc((int32_t)kPolyKey, MeshInstRoot(mesh), (int32_t)sizeof(PolyGeoQuads), GeoRelease, NULL);
}
void SlotFree(void *data) { XtraFree((Xtra *)data); }

/* Polygons of the change alone after a position edit, else every one. */
MarkMode ResetMode(uint32_t bits) {
  return (bits & MESH_CHG_DELTA) && !(bits & (MESH_CHG_POINTS | MESH_CHG_POLYGONS)) ? kDeltaMark : 0;
}

struct ResetWalk {
  Xtra *slot;
  Mesh *mesh;
};

int32_t ResetUVVisit(Polygon *p, void *data, void *) {
  ResetWalk *w = (ResetWalk *)data;
  PolyUVQuads *r = (PolyUVQuads *)XtraGetAlloc(w->slot, p);
  if (r->count)
    ReleaseUV(r);
  memset(r, 0, sizeof *r);
  r->mesh = w->mesh;
  return 0;
}

int32_t ResetGeoVisit(Polygon *p, void *data, void *) {
  ResetWalk *w = (ResetWalk *)data;
  PolyGeoQuads *r = (PolyGeoQuads *)XtraGetAlloc(w->slot, p);
  if (r->surfaceCount || r->viewCount || r->subdivision)
    ReleaseGeo(r);
  memset(r, 0, sizeof *r);
  r->mesh = w->mesh;
  return 0;
}

int32_t UVValidate(void *data, Mesh *mesh, uint32_t bits) {
  ResetWalk w = {(Xtra *)data, mesh};
  MeshEnumeratePols(mesh, ResetMode(bits), NULL, ResetUVVisit, &w, NULL, NULL);
  return 1;
}

int32_t GeoValidate(void *data, Mesh *mesh, uint32_t bits) {
  ResetWalk w = {(Xtra *)data, mesh};
  MeshEnumeratePols(mesh, ResetMode(bits), NULL, ResetGeoVisit, &w, NULL, NULL);
  return 1;
}

/*
** One polygon tessellated into buffers of its own.  Attribute 0 gives the
** vertex count, attribute tri the triangles.  Everything is freed by
** TessFree, armed to run always in the builder's own frame (the record
** lives on its stack).
*/
struct Tess {
  PolyVBufAttr attr[4];
  int32_t count;
  int32_t tri;
  PolyVBuf *buf;
  int32_t open;
  uint32_t verts, prims;
};

void TessFree(void *data) {
  Tess *t = (Tess *)data;
  if (t->buf)
    PolyVBufDestroy(t->buf);
  t->buf = NULL;
  for (int32_t i = 0; i < t->count; i++)
    if (t->attr[i].buffer) {
      if (t->open)
        AVBUpdateEnd(t->attr[i].buffer);
      AVBDestroy(t->attr[i].buffer);
      t->attr[i].buffer = NULL;
    }
  t->open = 0;
}

/* Counts and writes the polygon; 0 when it gives no vertex (nothing allocated then). */
int32_t TessRun(Tess *t, Mesh *mesh, Polygon *polygon, int32_t smoothNormals) {
  t->buf = PolyVBufCreate(mesh, t->attr, t->count);
  PolyVBufResetCount(t->buf);
  PolyVBufCountPoly(polygon, t->buf);
  t->verts = (uint32_t)t->attr[0].vertexCursor;
  t->prims = (uint32_t)t->attr[t->tri].primCursor;
  if (!t->verts || !t->prims)
    return 0;
  PolyVBufSetCount(t->buf, (int32_t)t->prims, (int32_t)t->verts);
  PolyVBufAllocate(t->buf, AVB_CLASS_HYBRID);
  PolyVBufResetCount(t->buf);
  for (int32_t i = 0; i < t->count; i++)
    if (t->attr[i].buffer)
      AVBUpdateBegin(t->attr[i].buffer, 0);
  t->open = 1;
  PolyVBufGenPoly(polygon, t->buf);
  if (smoothNormals >= 0)
    SUBDVBufSmoothEdge(t->buf, polygon, t->attr[smoothNormals].buffer, 0);
  return 1;
}

/* A copy of count elements of size bytes of an attribute, in a block armed to be freed always. */
void *TessCopy(Tess *t, int32_t attribute, uint32_t count, size_t size) {
  void *to = StdAlloc(count * size);
  CkptArm2PS(1, StdFreeArm, to, count * size);
  memcpy(to, AVBGrab(t->attr[attribute].buffer, 0, count), count * size);
  AVBDrop(t->attr[attribute].buffer);
  return to;
}

/* The pairing of t triangles into arrays armed to be freed always; the quad count. */
int32_t Pair(Polygon *polygon, const uint32_t *triangles, uint32_t t, uint32_t (**corners)[4],
             uint8_t **counts) {
  *corners = (uint32_t(*)[4])StdAlloc(sizeof(uint32_t[4]) * t);
  CkptArm2PS(1, StdFreeArm, *corners, sizeof(uint32_t[4]) * t);
  *counts = (uint8_t *)StdAlloc(t);
  CkptArm2PS(1, StdFreeArm, *counts, t);
  return PolyQuadPairing(polygon->type ? polygon->type->flags : 0, triangles, (int32_t)t, *corners, *counts);
}

/* A zero-filled array of n quads, armed to be freed on failure. */
template <class Q>
Q *NewQuads(int32_t n) {
  Q *q = (Q *)StdAlloc(sizeof(Q) * (size_t)n);
  memset(q, 0, sizeof(Q) * (size_t)n);
  CkptArm2PS(0, StdFreeArm, q, sizeof(Q) * (size_t)n);
  return q;
}

/* Corner k of an n-corner quad from (u, v) values; with three corners the third is repeated. */
void WriteUV(UVQuad *q, const float *const uv[4], int32_t n) {
  float b[4] = {1e30f, 1e30f, -1e30f, -1e30f};
  for (int32_t k = 0; k < n; k++) {
    q->corners[k][0] = uv[k][0];
    q->corners[k][1] = 1.0f - uv[k][1];
    for (int a = 0; a < 2; a++) {
      b[a] = q->corners[k][a] < b[a] ? q->corners[k][a] : b[a];
      b[2 + a] = q->corners[k][a] > b[2 + a] ? q->corners[k][a] : b[2 + a];
    }
  }
  if (n == 3)
    memcpy(q->corners[3], q->corners[2], sizeof q->corners[3]);
  memcpy(q->bounds, b, sizeof b);
}

void Normalised(const float *in, float *out) {
  FVector v = {in[0], in[1], in[2]};
  if (!VNormalizeF(&v))
    v = {0, 0, 0};
  out[0] = v.x, out[1] = v.y, out[2] = v.z;
}

/* A geometry quad from its corners' tessellated vertices; derivatives (6 floats each) when given. */
void WriteGeo(GeoQuad *q, const uint32_t *corner, int32_t n, const float *positions, const float *normals,
              const float *derivatives) {
  for (int a = 0; a < 3; a++)
    q->boxMin[a] = 1e24f, q->boxMax[a] = -1e24f;
  for (int32_t k = 0; k < 4; k++) {
    uint32_t v = corner[k < n ? k : 2];
    memcpy(q->positions[k], positions + 3 * v, sizeof q->positions[k]);
    if (normals)
      memcpy(q->normals[k], normals + 3 * v, sizeof q->normals[k]);
    if (derivatives) {
      Normalised(derivatives + 6 * v, q->dPdu[k]);
      Normalised(derivatives + 6 * v + 3, q->dPdv[k]);
    }
    for (int a = 0; a < 3; a++) {
      q->boxMin[a] = q->positions[k][a] < q->boxMin[a] ? q->positions[k][a] : q->boxMin[a];
      q->boxMax[a] = q->positions[k][a] > q->boxMax[a] ? q->positions[k][a] : q->boxMax[a];
    }
  }
}

/* The UV quads of the polygon for the record's mesh's map m (null: every corner (0, 0)). */
void BuildUV(PolyUVQuads *r, Polygon *polygon, VMap *m) {
  Tess t;
  memset(&t, 0, sizeof t);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, TessFree, &t);
  if (m) {
    t.attr[0].mode = POLYVB_FILL, t.attr[0].kind = POLYVB_VMAP, t.attr[0].vmap = m;
    t.attr[1].mode = POLYVB_FILL, t.attr[1].kind = POLYVB_TRIANGLES;
    t.count = 2, t.tri = 1;
  } else {
    t.attr[0].mode = POLYVB_FILL, t.attr[0].kind = POLYVB_TRIANGLES;
    t.count = 1, t.tri = 0;
  }
  if (!TessRun(&t, r->mesh, polygon, -1)) {
    CkptEnd();
    return;
  }
  const uint32_t *tri = (const uint32_t *)TessCopy(&t, t.tri, t.prims, 3 * sizeof(uint32_t));
  const float *uv = m ? (const float *)TessCopy(&t, 0, t.verts, 2 * sizeof(float)) : NULL;
  uint32_t(*corners)[4];
  uint8_t *counts;
  int32_t n = Pair(polygon, tri, t.prims, &corners, &counts);
  UVQuad *quads = NewQuads<UVQuad>(n);
  static const float kZero[2] = {0, 0};
  for (int32_t i = 0; i < n; i++) {
    const float *c[4];
    for (int k = 0; k < 4; k++)
      c[k] = uv ? uv + 2 * corners[i][k] : kZero;
    WriteUV(&quads[i], c, counts[i]);
  }
  r->quads = quads;
  r->count = n;
  CkptEnd();
}

/* The surface quads from the polygon's own tessellation. */
void BuildSurface(PolyGeoQuads *r, Polygon *polygon) {
  Tess t;
  memset(&t, 0, sizeof t);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, TessFree, &t);
  UVDerivVBufData cb = {r->map, r->map ? MeshUVDerivValidate(r->mesh) : NULL};
  t.attr[0].kind = POLYVB_POSITION;
  t.attr[1].kind = POLYVB_NORMAL;
  t.attr[2].kind = POLYVB_TRIANGLES;
  t.count = 3, t.tri = 2;
  if (r->map) {
    t.attr[3].kind = POLYVB_VALUE;
    t.attr[3].segment = 6;
    t.attr[3].value = MeshUVDerivVBufValue;
    t.attr[3].valueData = &cb;
    t.count = 4;
  }
  for (int32_t i = 0; i < t.count; i++)
    t.attr[i].mode = POLYVB_FILL;
  if (!TessRun(&t, r->mesh, polygon, 1)) {
    CkptEnd();
    return;
  }
  const float *pos = (const float *)TessCopy(&t, 0, t.verts, 3 * sizeof(float));
  const float *nrm = (const float *)TessCopy(&t, 1, t.verts, 3 * sizeof(float));
  const uint32_t *tri = (const uint32_t *)TessCopy(&t, 2, t.prims, 3 * sizeof(uint32_t));
  const float *der = r->map ? (const float *)TessCopy(&t, 3, t.verts, 6 * sizeof(float)) : NULL;
  uint32_t(*corners)[4];
  uint8_t *counts;
  int32_t n = Pair(polygon, tri, t.prims, &corners, &counts);
  GeoQuad *quads = NewQuads<GeoQuad>(n);
  for (int32_t i = 0; i < n; i++)
    WriteGeo(&quads[i], corners[i], counts[i], pos, nrm, der);
  r->surface = quads;
  r->surfaceCount = n;
  CkptEnd();
}

/* The view quads from the viewport's tessellation of the polygon. */
void BuildView(PolyGeoQuads *r, Polygon *polygon) {
  float *normals = NULL, *der = NULL;
  uint32_t *tri = NULL, prims = 0;
  ReleaseSubdivision(r); /* its boxes block is sized by the view count */
  float *pos = MeshVBGetPolyVrts(polygon, r->mesh, &normals, &tri, r->map, NULL, r->map ? &der : NULL, &prims,
                                 NULL);
  if (!pos || !tri || !prims)
    return;
  uint32_t(*corners)[4];
  uint8_t *counts;
  int32_t n = Pair(polygon, tri, prims, &corners, &counts);
  GeoQuad *quads = NewQuads<GeoQuad>(n);
  for (int32_t i = 0; i < n; i++)
    WriteGeo(&quads[i], corners[i], counts[i], pos, normals, r->map ? der : NULL);
  r->view = quads;
  r->viewCount = n;
}

/* One box per view quad and a voxel subdivision over them (over none without view quads). */
void BuildSubdivision(PolyGeoQuads *r) {
  ReleaseSubdivision(r);
  size_t size = BoxBlockSize(r->viewCount);
  GeoQuadBox *boxes = (GeoQuadBox *)StdAlloc(size);
  CkptArm2PS(0, StdFreeArm, boxes, size);
  void **list = (void **)(boxes + r->viewCount);
  for (int32_t i = 0; i < r->viewCount; i++) {
    memcpy(boxes[i].boxMin, r->view[i].boxMin, sizeof boxes[i].boxMin);
    memcpy(boxes[i].boxMax, r->view[i].boxMax, sizeof boxes[i].boxMax);
    boxes[i].quad = &r->view[i];
    list[i] = &boxes[i];
  }
  list[r->viewCount] = NULL;
  r->subdivision = USubCreate(list);
  r->boxes = boxes;
}

}  // namespace

const MeshMetaCallbacks kPVUVQuads = {UVCreate, SlotFree, UVValidate, NULL, 0};
const MeshMetaCallbacks kPVGeoQuads = {GeoCreate, SlotFree, GeoValidate, NULL, 0};

extern "C" {

/*
** MeshUVQuadValidate / MeshGeoQuadValidate: take a mesh; the "uvQuad" /
** "geoQuad" slot validated for it (every polygon's record reset, only the
** touched ones after a position edit), or null.
*/
Xtra *MeshUVQuadValidate(Mesh *mesh) { return (Xtra *)MeshMetaValidate(gPVKinds.uvQuad, mesh); }
Xtra *MeshGeoQuadValidate(Mesh *mesh) { return (Xtra *)MeshMetaValidate(gPVKinds.geoQuad, mesh); }

UVQuad *MeshPolyUVQuads(Xtra *slot, Polygon *polygon, VMap *map, uint32_t *count) {
  if (count)
    *count = 0;
  PolyUVQuads *r = slot && polygon ? (PolyUVQuads *)XtraOptGetDB(slot, polygon) : NULL;
  if (!r || !r->mesh)
    return NULL;
  if (r->map != map) {
    ReleaseUV(r);
    r->map = map;
  } else if (r->count) {
    if (count)
      *count = (uint32_t)r->count;
    return r->quads;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  BuildUV(r, polygon, map ? VMapFindForMesh(map, r->mesh) : NULL);
  CkptEnd();
  if (count)
    *count = (uint32_t)r->count;
  return r->quads;
}

GeoQuad *MeshPolyGeoQuads(Xtra *slot, Polygon *polygon, VMap *map, int32_t view, uint32_t *count,
                          USub **subdivision) {
  if (count)
    *count = 0;
  PolyGeoQuads *r = slot && polygon ? (PolyGeoQuads *)XtraOptGetDB(slot, polygon) : NULL;
  if (!r || !r->mesh || (map && (VMapType(map) != VMAP_TXUV || VMapDimension(map) != 2)))
    return NULL;
  GeoQuad **set = view ? &r->view : &r->surface;
  int32_t *n = view ? &r->viewCount : &r->surfaceCount;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  int32_t built = 0;
  if (r->map == map) {
    if (subdivision) {
      if (!r->subdivision)
        BuildSubdivision(r);
      *subdivision = r->subdivision;
    }
  } else {
    ReleaseGeo(r);
    r->map = map;
  }
  if (!*n) {
    if (view)
      BuildView(r, polygon);
    else
      BuildSurface(r, polygon);
    built = 1;
  }
  if (subdivision && r->viewCount) {
    if ((built && view) || !r->subdivision)
      BuildSubdivision(r);
    *subdivision = r->subdivision;
  }
  CkptEnd();
  if (count)
    *count = (uint32_t)*n;
  return *set;
}

UVQuad *MeshPolyUVQuadsByMesh(void *, ...) { return NULL; }
void MeshPolyUVQuadsFree(void *, ...) {}

}  // extern "C"
