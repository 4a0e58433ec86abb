/*
** The text and curve-fill polygon types.
**
** Both types draw geometry generated from their polygons: a text polygon
** the glyph outlines of its text (textdata.cpp), a curve-fill polygon the
** area its curves enclose (crvfil.cpp).  Each type's kind keeps that
** geometry per polygon, made when the kind is validated (under the
** meta-data lock), so the callbacks below only read it and may run on any
** thread: points with positions and normals, triangles, outline edges and
** the influences of every point (the polygon's points 0, 1 and 2 at a
** third each).  The two types read the same way but for the side edges of
** a curve fill and the UVs, which each type makes its own way.
*/
#include <math.h>
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "poly/polyint.h"
#include "talmor/mesh.h"
#include "talmor/pvmath.h"

namespace {

const uint32_t kText = POLYTYPE_CODE('T', 'E', 'X', 'T');
const uint32_t kFill = POLYTYPE_CODE('C', 'F', 'I', 'L');

struct TypeBlock {
  PolyType record;
  MeshMetaCallbacks callbacks;
};
TypeBlock gText, gCurveFill;

/* A polygon's generated geometry as the callbacks read it; points 0 when it has none. */
struct View {
  uint32_t points, faces, edges;
  const OutlinePointArrays *arrays;
  const uint32_t (*triangles)[3];
  const uint32_t (*pairs)[2];
  CurveFillData *fill; /* curve fill */
  CurveFillMeta *fillMeta;
  TextData *text; /* text */
  TextMeta *textMeta;
};

/* The polygon's view; 0 without geometry.  honourValid: a failed validation hides the text. */
int32_t GetView(Polygon *p, Mesh *mesh, View *v, int32_t honourValid) {
  memset(v, 0, sizeof *v);
  if (!p || !p->type || !mesh)
    return 0;
  if (p->type->code == kFill) {
    v->fillMeta = CurveFillEntry(mesh);
    CurveFillData *f = CurveFillGet(v->fillMeta, p);
    if (!f)
      return 0;
    v->fill = f;
    v->points = f->pointCount, v->faces = f->triangleCount, v->edges = f->edgeCount;
    v->arrays = &f->arrays;
    v->triangles = f->triangles, v->pairs = f->edges;
  } else if (p->type->code == kText) {
    v->textMeta = TextEntry(mesh);
    if (!v->textMeta || (honourValid && !v->textMeta->valid))
      return 0;
    TextData *t = TextDataRead(v->textMeta, p);
    if (!t)
      return 0;
    v->text = t;
    v->points = t->arrays.count, v->faces = t->triangleCount, v->edges = t->edgeCount;
    v->arrays = &t->arrays;
    v->triangles = t->triangles, v->pairs = t->pairs;
  } else {
    return 0;
  }
  return v->points > 0;
}

/*
** The run of outline edges along the curve-fill polygon's side k: from the
** first edge whose first point carries point k, up to and including the
** first after it whose second point carries point k + 1.  Its first edge,
** and its length (0 when no such run ends).
*/
uint32_t SideRun(const View &v, Polygon *p, int32_t side, uint32_t *first) {
  *first = 0;
  if (!v.fill || p->vertexCount == 0)
    return 0;
  int32_t n = (int32_t)p->vertexCount;
  int32_t k = ((side % n) + n) % n;
  Vertex *a = p->vertices[k], *b = p->vertices[(k + 1) % n];
  const CurveFillPoint *pts = v.fill->points;
  uint32_t e = 0;
  while (e < v.edges && pts[v.pairs[e][0]].vertex != a)
    e++;
  for (uint32_t j = e; j < v.edges; j++)
    if (pts[v.pairs[j][1]].vertex == b) {
      *first = e;
      return j - e + 1;
    }
  return 0;
}

/* ---- Callbacks ------------------------------------------------------------------------ */

void Bound(Polygon *p, Mesh *mesh, MeshPointPositions *positions, float *box) {
  View v;
  if (!GetView(p, mesh, &v, 0))
    return;
  if (v.fill) {
    memcpy(box, v.fill->bounds, sizeof v.fill->bounds);
    return;
  }
  /* Text: the glyph points and the polygon's own points, in double precision. */
  double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (uint32_t i = 0; i < v.points; i++)
    for (int a = 0; a < 3; a++)
      lo[a] = fmin(lo[a], v.arrays->positions[i][a]), hi[a] = fmax(hi[a], v.arrays->positions[i][a]);
  for (uint32_t k = 0; k < p->vertexCount; k++) {
    float f[3];
    if (positions)
      MeshPPositionF(positions, p->vertices[k], f);
    else {
      double d[3];
      MeshVertexPos(mesh, p->vertices[k], d);
      f[0] = (float)d[0], f[1] = (float)d[1], f[2] = (float)d[2];
    }
    for (int a = 0; a < 3; a++)
      lo[a] = fmin(lo[a], f[a]), hi[a] = fmax(hi[a], f[a]);
  }
  for (int a = 0; a < 3; a++)
    box[a] = (float)lo[a], box[3 + a] = (float)hi[a];
}

/* The info callback (counts only) and the tessellation. */
void TessSize(Polygon *p, Mesh *mesh, PolyTess *t) {
  View v;
  t->primSize = 3;
  t->vertexCount = t->primCount = 0;
  if (!GetView(p, mesh, &v, 0))
    return;
  t->vertexCount = (int32_t)v.points;
  t->primCount = (int32_t)v.faces;
}

void Tessellate(Polygon *p, Mesh *mesh, PolyTess *t) {
  View v;
  if (!GetView(p, mesh, &v, 0))
    return;
  t->primSize = 3;
  t->vertexCount = (int32_t)v.points;
  t->primCount = (int32_t)v.faces;
  t->indices = (uint32_t *)v.triangles;
  t->positions = (float *)v.arrays->positions;
  t->normals = (float *)v.arrays->normals;
  t->influences = 3;
  t->sources = v.arrays->sources;
  t->weights = v.arrays->weights;
}

/*
** The edge query: in segment the side; out count the points, count2 the
** edges, positions the points' positions and second the edge pairs: all
** outline edges of a text, the side's run of a curve fill (none: 0).
*/
void EdgeQuery(Polygon *p, Mesh *mesh, PolyCurveSeg *seg) {
  View v;
  if (!GetView(p, mesh, &v, 0))
    return;
  uint32_t first = 0, count = v.edges;
  if (v.fill)
    count = SideRun(v, p, seg->segment, &first);
  seg->count = (int32_t)v.points;
  seg->count2 = (int32_t)count;
  seg->positions = (float *)v.arrays->positions;
  seg->second = count ? (void *)(v.pairs + first) : NULL;
}

int32_t HasGeometry(Polygon *p, Mesh *mesh) {
  View v;
  return GetView(p, mesh, &v, 0);
}

/* ---- Vertex buffers ------------------------------------------------------------------- */

struct VBufState {
  Mesh *mesh;
  PolyVBufAttr *attributes;
  int32_t count;
};

void *VBufCreate(Mesh *mesh, PolyVBufAttr *attributes, int32_t count) {
  VBufState *s = (VBufState *)StdAlloc(sizeof *s);
  s->mesh = mesh, s->attributes = attributes, s->count = count;
  return s;
}

void VBufDestroy(void *data) {
  if (data)
    FreeHeap(data, sizeof(VBufState));
}

/* Kinds 0 and 6 are written for the surface only, kind 3 for the wire only. */
int32_t Written(const PolyVBufAttr *a) {
  if (a->mode > POLYVB_WIRE)
    return 0;
  switch (a->kind) {
    case POLYVB_TRIANGLES:
    case POLYVB_FACENORMAL:
      return a->mode == POLYVB_FILL;
    case POLYVB_POINT:
      return a->mode == POLYVB_WIRE;
    case POLYVB_OUTLINE:
    case POLYVB_EDGE:
    case POLYVB_POSITION:
    case POLYVB_NORMAL:
    case POLYVB_VMAP:
    case POLYVB_VALUE:
      return 1;
    default:
      return 0;
  }
}

/* The view the buffers take: with triangles, and the text's validation not failed. */
int32_t BufferView(VBufState *s, Polygon *p, View *v) {
  return GetView(p, s->mesh, v, 1) && v->faces > 0;
}

uint32_t Elements(const View &v, Polygon *p, const PolyVBufAttr *a, uint32_t *first) {
  *first = 0;
  switch (a->kind) {
    case POLYVB_TRIANGLES:
      return v.faces;
    case POLYVB_OUTLINE:
      return v.edges;
    case POLYVB_EDGE:
      return v.fill ? SideRun(v, p, a->segment, first) : v.edges;
    case POLYVB_POINT:
      return 1;
    default:
      return 0;
  }
}

void VBufCount(void *data, Polygon *p) {
  VBufState *s = (VBufState *)data;
  View v;
  if (!s || !BufferView(s, p, &v))
    return;
  for (int32_t i = 0; i < s->count; i++) {
    PolyVBufAttr *a = &s->attributes[i];
    if (!Written(a))
      continue;
    uint32_t first;
    a->primCursor += (int32_t)Elements(v, p, a, &first);
    a->vertexCursor += (int32_t)v.points;
  }
}

void FreeUVArm(void *data) {
  CurveFillData *c = (CurveFillData *)data;
  if (c->points)
    FreeHeap(c->points, sizeof(CurveFillPoint) * c->pointCount);
  c->points = NULL;
}

/* Kind 7: two floats per point from the map, zeros when the map gives the polygon no frame. */
void WriteUVs(const View &v, Polygon *p, const PolyVBufAttr *a, float *out) {
  memset(out, 0, sizeof(float) * 2 * v.points);
  if (!a->vmap)
    return;
  if (v.fill) {
    CurveFillData copy;
    memset(&copy, 0, sizeof copy);
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    CkptArm1(1, FreeUVArm, &copy);
    copy.points = (CurveFillPoint *)StdAlloc(sizeof(CurveFillPoint) * v.points);
    copy.pointCount = v.points;
    if (CurveFillUVPoints(v.fillMeta, &copy, a->vmap, p))
      for (uint32_t i = 0; i < v.points; i++)
        out[2 * i] = copy.points[i].position[0], out[2 * i + 1] = copy.points[i].position[1];
    CkptEnd();
    return;
  }
  TextFrame uv;
  if (!TextUVFrame(v.text, a->vmap, p, &uv))
    return;
  for (uint32_t i = 0; i < v.points; i++) {
    float q[3];
    TextUVPoint(v.text, &uv, i, q);
    out[2 * i] = q[0], out[2 * i + 1] = q[1];
  }
}

void VBufGenerate(void *data, Polygon *p, MeshPointPositions *) {
  VBufState *s = (VBufState *)data;
  View v;
  if (!s || !BufferView(s, p, &v))
    return;
  for (int32_t i = 0; i < s->count; i++) {
    PolyVBufAttr *a = &s->attributes[i];
    if (!Written(a))
      continue;
    int32_t vc = a->vertexCursor;
    uint32_t first = 0, n = Elements(v, p, a, &first);
    switch (a->kind) {
      case POLYVB_TRIANGLES: {
        int32_t *out = (int32_t *)PolyVBufGrab(a, a->primCursor, (int32_t)n);
        for (uint32_t k = 0; out && k < n; k++)
          for (int j = 0; j < 3; j++)
            out[3 * k + j] = (int32_t)v.triangles[k][j] + vc;
        PolyVBufDrop(a, out);
        break;
      }
      case POLYVB_OUTLINE:
      case POLYVB_EDGE: {
        int32_t *out = (int32_t *)PolyVBufGrab(a, a->primCursor, (int32_t)n);
        for (uint32_t k = 0; out && k < n; k++)
          for (int j = 0; j < 2; j++)
            out[2 * k + j] = (int32_t)v.pairs[first + k][j] + vc;
        PolyVBufDrop(a, out);
        break;
      }
      case POLYVB_POINT: {
        int32_t *out = (int32_t *)PolyVBufGrab(a, a->primCursor, 1);
        if (out)
          out[0] = vc;
        PolyVBufDrop(a, out);
        break;
      }
      case POLYVB_POSITION:
      case POLYVB_NORMAL: {
        float *out = (float *)PolyVBufGrab(a, vc, (int32_t)v.points);
        if (out)
          memcpy(out, a->kind == POLYVB_POSITION ? v.arrays->positions : v.arrays->normals,
                 sizeof(float[3]) * v.points);
        PolyVBufDrop(a, out);
        break;
      }
      case POLYVB_FACENORMAL: {
        /* The flat normal of each triangle at its third corner; the first one written stays. */
        float *out = (float *)PolyVBufGrab(a, vc, (int32_t)v.points);
        if (out) {
          memset(out, 0, sizeof(float[3]) * v.points);
          const float(*P)[3] = v.arrays->positions;
          for (uint32_t k = 0; k < v.faces; k++) {
            uint32_t ia = v.triangles[k][0], ib = v.triangles[k][1], ic = v.triangles[k][2];
            float *o = out + 3 * ic;
            if (o[0] != 0.0f || o[1] != 0.0f || o[2] != 0.0f)
              continue;
            double e0[3], e1[3], c[3];
            for (int j = 0; j < 3; j++)
              e0[j] = (double)P[ia][j] - P[ic][j], e1[j] = (double)P[ib][j] - P[ic][j];
            c[0] = e0[1] * e1[2] - e0[2] * e1[1];
            c[1] = e0[2] * e1[0] - e0[0] * e1[2];
            c[2] = e0[0] * e1[1] - e0[1] * e1[0];
            double len = sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
            if (len > 0)
              for (int j = 0; j < 3; j++)
                o[j] = (float)(c[j] / len);
          }
        }
        PolyVBufDrop(a, out);
        break;
      }
      case POLYVB_VMAP: {
        if (!a->vmap || VMapDimension(a->vmap) < 2)
          break;
        float *out = (float *)PolyVBufGrab(a, vc, (int32_t)v.points);
        if (out && VMapDimension(a->vmap) == 2)
          WriteUVs(v, p, a, out);
        PolyVBufDrop(a, out);
        break;
      }
      case POLYVB_VALUE: {
        int32_t dim = a->segment;
        float *out = dim > 0 ? (float *)PolyVBufGrab(a, vc, (int32_t)v.points) : NULL;
        if (!out)
          break;
        /* Every point weighs the polygon's points 0, 1 and 2 alike: one mean for all. */
        float mean[16] = {0};
        int32_t d = dim < 16 ? dim : 16;
        for (int32_t k = 0; k < 3 && k < (int32_t)p->vertexCount; k++) {
          const float *value = a->value ? a->value(a->valueData, p->vertices[k], p) : NULL;
          for (int32_t j = 0; value && j < d; j++)
            mean[j] += value[j] / 3.0f;
        }
        for (uint32_t k = 0; k < v.points; k++) {
          float *o = out + (size_t)k * dim;
          memset(o, 0, sizeof(float) * (size_t)dim);
          memcpy(o, mean, sizeof(float) * (size_t)d);
        }
        PolyVBufDrop(a, out);
        break;
      }
      default:
        break;
    }
    a->primCursor += (int32_t)n;
    a->vertexCursor += (int32_t)v.points;
  }
}

/* The slots both types fill alike. */
PolyType *Slots(PolyType *t) {
  t->bound = (PolyTypeOp)Bound;
  t->tessellate = (PolyTypeOp)Tessellate;
  t->tessSize = (PolyTypeOp)TessSize;
  t->curveSegment = (PolyTypeOp)EdgeQuery;
  t->hasGeometry = (PolyTypeOp)HasGeometry;
  t->vbufCreate = (PolyTypeOp)VBufCreate;
  t->vbufDestroy = (PolyTypeOp)VBufDestroy;
  t->vbufCount = (PolyTypeOp)VBufCount;
  t->vbufGenerate = (PolyTypeOp)VBufGenerate;
  return t;
}

}  // namespace

void OutlinePointArraysAlloc(OutlinePointArrays *a, uint32_t count) {
  memset(a, 0, sizeof *a);
  if (!count)
    return;
  /* One block: positions, normals, weights (floats), then the sources. */
  size_t floats = (size_t)count * 9;
  char *block = (char *)StdAlloc(sizeof(float) * floats + sizeof(int32_t) * 3 * count);
  a->positions = (float(*)[3])block;
  a->normals = a->positions + count;
  a->weights = (float *)(a->normals + count);
  a->sources = (int32_t *)(a->weights + 3 * (size_t)count);
  a->count = count;
  for (uint32_t i = 0; i < count; i++)
    for (int j = 0; j < 3; j++)
      a->sources[3 * i + j] = j, a->weights[3 * i + j] = 1.0f / 3.0f;
}

void OutlinePointArraysFree(OutlinePointArrays *a) {
  if (a->positions)
    FreeHeap(a->positions, sizeof(float) * 9 * a->count + sizeof(int32_t) * 3 * a->count);
  memset(a, 0, sizeof *a);
}

/*
** TEXTPolyType, CFILPolyType: fill the types' static records (cleared
** first) and return them.  Both are surfaces (flag 1) with meta-data kinds
** of their own; the kinds follow the point, polygon, tag and position
** changes (0x27) and, for the curve fill, the delta polygons (0x80).  Both
** follow the type settings (0x100) too: the geometry is sampled at the
** mesh's curve angle.
*/
PolyType *TEXTPolyType(void) {
  gText.callbacks.create = TextMetaCreate;
  gText.callbacks.free = TextMetaFree;
  gText.callbacks.validate = TextMetaValidate;
  return Slots(PolyTypeStandIn(&gText.record, "text", kText, 0x1, 0x27 | MESH_CHG_POLYTYPE,
                               &gText.callbacks));
}

PolyType *CFILPolyType(void) {
  gCurveFill.callbacks.create = CurveFillMetaCreate;
  gCurveFill.callbacks.free = CurveFillMetaFree;
  gCurveFill.callbacks.validate = CurveFillMetaValidate;
  return Slots(PolyTypeStandIn(&gCurveFill.record, "curveFill", kFill, 0x1,
                               0xA3 | MESH_CHG_POLYTYPE, &gCurveFill.callbacks));
}
