/*
** Polygon vertex buffers: the buffer bound to a mesh whose polygon types
** count and write their polygons (PolyVBuf), the store context that writes
** a polygon's tessellation and curve segments itself (PolygonVB), and the
** line vertices of one edge (PolygonVBGenEdge).
**
** Filling runs in two passes over the same polygons: counting advances the
** attributes' cursors, the buffers are made at the counted sizes, and the
** generating pass writes each polygon at the cursors.  Every write goes
** through one grab per polygon and attribute (per segment in wire mode),
** and a grab outside its buffer raises rather than writes.
*/
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "poly/polyint.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

namespace {

// Turns polygons into vertex and index data in two passes over a caller-owned attribute array,
// whose cursors are the shared state. PolyVBuf hands a polygon to its type's vbufCount and
// vbufGenerate with the data that type made in PolyVBufCreate; PolygonVB asks the type for a
// tessellation or curve segments and writes those itself. The order is reset, count, allocate,
// reset again, then generate; without a buffer a grab gives null and nothing is written.
// PolygonVBGenEdge runs that sequence for one edge and copies the result into process-wide
// scratch. The constant marks a PolygonVB with no fill attribute that needs a tessellation.
const uint32_t kAllOnes = 0xFFFFFFFFu;

/* The edge generator's process-wide scratch (it only grows). */
struct EdgeScratch {
  // PolygonVBGenEdge hands these arrays out in the caller's record, so their contents last only
  // until its next call or PolyVBufFreeScratch.
  float *positions;
  // Counted in floats, not vertices: 5 vertices need 15. The heap wants the old size back on
  // freeing, so this must match the block exactly.
  size_t positionCount;
  int32_t *lines;
  // Counted in indices, two to a line.
  size_t lineCount;
} gEdge;

/* The data slot a buffer holds for the polygon's type, or null. */
void *TypeData(PolyVBuf *buf, const PolyType *type) {
  // Slots are indexed by type index as it stood at creation. A type with an index past the slots,
  // or one that is no longer registered under its index, gets null, so another type's data is not
  // handed to its callbacks.
  if (!buf || !type || type->index >= buf->typeData.count || PolyTypeByIndex(type->index) != type)
    return NULL;
  return buf->typeData.elements[type->index];
}

// Frees the slot array and the record only. The types' data must be destroyed first, because the
// slots are the record's only pointers to it; the attributes and their buffers stay with the
// caller.
void FreeRecord(PolyVBuf *buf) {
  OrdFree(&buf->typeData);
  FreeHeap(buf, sizeof *buf);
}

void FreeRecordArm(void *buf) { FreeRecord((PolyVBuf *)buf); }

void FreeContextArm(void *vb) { FreeHeap(vb, sizeof(PolygonVB)); }

/* The floats per vertex of a value attribute. */
int32_t Dimension(const PolyVBufAttr *a) {
  switch (a->kind) {
    case POLYVB_POSITION:
    case POLYVB_NORMAL:
    case POLYVB_FACENORMAL:
      return 3;
    case POLYVB_VMAP:
      return a->vmap ? VMapDimension(a->vmap) : 0;
    case POLYVB_VALUE:
      // For this kind the segment field holds the floats per vertex; it names an edge only for the
      // edge and point kinds.
      return a->segment > 0 ? a->segment : 0;
    default:
      return 0;
  }
}

int32_t IsSurface(const PolyType *t) { return t && (t->flags & POLYTYPE_SURFACE); }

/* Fill-mode kinds that take values or triangles of the tessellation. */
int32_t IsFillKind(uint32_t kind) { return kind == POLYVB_TRIANGLES || (kind >= 4 && kind <= 9); }

/* Wire-mode kinds served from curve segments. */
int32_t IsWireKind(uint32_t kind) { return (kind >= 1 && kind <= 4) || kind == 7 || kind == 8; }

// Returns the number of points on segment i, or 0 when the type has no segment callback or gave no
// positions. Callers can therefore skip on m <= 0 without testing the pointer.
int32_t CurveSegment(Polygon *p, Mesh *mesh, int32_t i, PolyCurveSeg *seg) {
  memset(seg, 0, sizeof *seg);
  seg->segment = i;
  if (!p->type->curveSegment)
    return 0;
  ((PolyTypeCurveSegFunc)p->type->curveSegment)(p, mesh, seg);
  return seg->positions ? seg->count : 0;
}

/* The value of a wire-mode corner: the map's or the callback's, null when missing. */
const float *CornerValue(const PolyVBufAttr *a, Polygon *p, Vertex *v) {
  if (a->kind == POLYVB_VMAP)
    return a->vmap ? VMapEval(a->vmap, v, p) : NULL;
  return a->value ? a->value(a->valueData, v, p) : NULL;
}

// Writes one attribute from the tessellation that PolygonVBStore made once for the whole polygon.
// Cursors advance even when the grab gives null, so an attribute without a buffer keeps step with
// the others. geo is the caller's variable, passed by reference, so the mesh normals are looked up
// at most once per polygon when the lookup succeeds.
void StoreFill(PolygonVB *vb, PolyVBufAttr *a, Polygon *p, const PolyTess &t,
               MeshGeoNormals *&geo) {
  int32_t vc = a->vertexCursor;
  switch (a->kind) {
    case POLYVB_TRIANGLES: {
      // Quads are stored as two triangles, so 3 quads take 6 primitives. PolygonVBCount applies
      // the same doubling and must stay in step with this.
      int32_t tris = t.primSize == 4 ? 2 * t.primCount : t.primCount;
      int32_t *out = (int32_t *)PolyVBufGrab(a, a->primCursor, tris);
      if (out) {
        for (int32_t k = 0; k < t.primCount; k++) {
          // Tessellation indices start at 0 for each polygon; adding vc moves them to where the
          // polygon's vertices lie in the value buffers.
          const uint32_t *q = t.indices + (size_t)k * t.primSize;
          if (t.primSize == 3) {
            for (int j = 0; j < 3; j++)
              out[3 * k + j] = (int32_t)q[j] + vc;
          } else {
            // The quad is split along its 0-2 diagonal, keeping the winding. With indices 0 1 2 3
            // and vc 20 this writes 20 21 22 and 22 23 20.
            int32_t *o = out + 6 * k;
            o[0] = (int32_t)q[0] + vc, o[1] = (int32_t)q[1] + vc, o[2] = (int32_t)q[2] + vc;
            o[3] = (int32_t)q[2] + vc, o[4] = (int32_t)q[3] + vc, o[5] = (int32_t)q[0] + vc;
          }
        }
      }
      PolyVBufDrop(a, out);
      // An index attribute stores no vertices, yet its vertex cursor must advance as the position
      // attribute's does, or the next polygon's indices would point at this polygon's vertices.
      a->vertexCursor += t.vertexCount;
      a->primCursor += tris;
      break;
    }
    case POLYVB_POSITION:
    case POLYVB_NORMAL:
    case POLYVB_FACENORMAL: {
      float *out = (float *)PolyVBufGrab(a, vc, t.vertexCount);
      if (out) {
        if (a->kind == POLYVB_FACENORMAL) {
          // Fetched on first need, so a polygon without a face normal attribute does not pay for
          // validating the mesh normals.
          if (!geo)
            geo = MeshGNValidate(vb->mesh);
          // One normal serves the whole polygon and is repeated for each vertex; without one,
          // zeros are written.
          const float *n = geo ? MeshPolyGeoNormal(geo, p) : NULL;
          for (int32_t k = 0; k < t.vertexCount; k++)
            for (int j = 0; j < 3; j++)
              out[3 * k + j] = n ? n[j] : 0.0f;
        } else {
          const float *src = a->kind == POLYVB_POSITION ? t.positions : t.normals;
          if (src)
            memcpy(out, src, sizeof(float) * 3 * (size_t)t.vertexCount);
          else
            memset(out, 0, sizeof(float) * 3 * (size_t)t.vertexCount);
        }
      }
      PolyVBufDrop(a, out);
      a->vertexCursor += t.vertexCount;
      break;
    }
    case POLYVB_VMAP:
    case POLYVB_VALUE: {
      int32_t dim = Dimension(a);
      float *out = dim ? (float *)PolyVBufGrab(a, vc, t.vertexCount) : NULL;
      if (out) {
        // The loop below adds into the output, so it must start from zero. Vertices without
        // sources or values stay zero.
        memset(out, 0, sizeof(float) * (size_t)dim * (size_t)t.vertexCount);
        for (int32_t k = 0; t.sources && k < t.vertexCount; k++) {
          for (int32_t i = 0; i < t.influences; i++) {
            // Sources are corner numbers of the polygon, influences of them per vertex. Numbers
            // outside the corners are skipped and add nothing.
            int32_t src = t.sources[(size_t)k * t.influences + i];
            if (src < 0 || src >= p->vertexCount)
              continue;
            const float *value = CornerValue(a, p, p->vertices[src]);
            // Without weights each source counts fully. With weights 0.25 and 0.75 on corner
            // values 4 and 8, the vertex gets 1 + 6 = 7.
            float w = t.weights ? t.weights[(size_t)k * t.influences + i] : 1.0f;
            for (int32_t j = 0; value && j < dim; j++)
              out[(size_t)k * dim + j] += w * value[j];
          }
        }
      }
      PolyVBufDrop(a, out);
      // Advances even when the dimension is 0 and nothing was grabbed.
      a->vertexCursor += t.vertexCount;
      break;
    }
    default:
      break;
  }
}

// Writes one attribute from the polygon's curve segments, one segment per corner. Segments do not
// share vertices: the end of one and the start of the next are stored separately, so vertex
// numbers are the running sum of the point counts.
void StoreWire(PolygonVB *vb, PolyVBufAttr *a, Polygon *p) {
  int32_t n = p->vertexCount;
  for (int32_t i = 0; i < n; i++) {
    PolyCurveSeg seg;
    int32_t m = CurveSegment(p, vb->mesh, i, &seg);
    if (m <= 0)
      continue;
    int32_t vc = a->vertexCursor;
    switch (a->kind) {
      case POLYVB_OUTLINE:
      case POLYVB_EDGE:
        // An outline takes lines from all segments, an edge only from the chosen one. With 4
        // points per segment, segment 1 and a cursor starting at 0, the edge lines are 4-5, 5-6
        // and 6-7.
        if (a->kind == POLYVB_OUTLINE || i == a->segment) {
          // m points make m - 1 lines. A one-point segment asks for 0, which the grab answers with
          // null.
          int32_t *out = (int32_t *)PolyVBufGrab(a, a->primCursor, m - 1);
          for (int32_t k = 0; out && k < m - 1; k++)
            out[2 * k] = vc + k, out[2 * k + 1] = vc + k + 1;
          PolyVBufDrop(a, out);
          a->primCursor += m - 1;
        }
        break;
      case POLYVB_POINT:
        if (i == a->segment) {
          int32_t *out = (int32_t *)PolyVBufGrab(a, a->primCursor, 1);
          if (out)
            out[0] = vc;
          PolyVBufDrop(a, out);
          a->primCursor += 1;
        }
        break;
      case POLYVB_POSITION: {
        float *out = (float *)PolyVBufGrab(a, vc, m);
        if (out)
          memcpy(out, seg.positions, sizeof(float) * 3 * (size_t)m);
        PolyVBufDrop(a, out);
        break;
      }
      case POLYVB_VMAP:
      case POLYVB_VALUE: {
        int32_t dim = Dimension(a);
        float *out = dim ? (float *)PolyVBufGrab(a, vc, m) : NULL;
        if (out) {
          // Segment i runs from corner i to the next one; the modulo joins the last segment back
          // to corner 0.
          const float *va = CornerValue(a, p, p->vertices[i % n]);
          const float *vb2 = CornerValue(a, p, p->vertices[(i + 1) % n]);
          for (int32_t k = 0; k < m; k++) {
            /* A one-point segment takes the first end's value. */
            double t = m > 1 ? (double)k / (double)(m - 1) : 0.0;
            // Values are blended by point number, not by length along the curve. With 5 points and
            // end values 2 and 6, point 1 has t = 0.25 and gets 6 * 0.25 + 0.75 * 2 = 3. If either
            // end has no value, zeros are written.
            for (int32_t c = 0; c < dim; c++)
              out[(size_t)k * dim + c] =
                  va && vb2 ? (float)(vb2[c] * t + (1.0 - t) * va[c]) : 0.0f;
          }
        }
        PolyVBufDrop(a, out);
        break;
      }
      default:
        break;
    }
    // Runs for skipped edge segments too, so the chosen segment's indices still match the
    // positions, which are stored for all segments.
    a->vertexCursor += m;
  }
}

}  // namespace

/* ---- PolyVBuf ------------------------------------------------------------------------------ */

/*
** PolyVBufCreate: takes (mesh, attributes, count); the record, with each
** used type's vbufCreate data.  Raises 0x80000002 and the types' failures
** after their data and the record went; null when no frame takes it.
*/
PolyVBuf *PolyVBufCreate(Mesh *mesh, PolyVBufAttr *attributes, int32_t count) {
  // Volatile so the value set after CKPT_BEGIN is dependable if control comes back there through a
  // raise.
  PolyVBuf *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PolyVBuf *buf = (PolyVBuf *)StdAlloc(sizeof *buf);
  // Armed with 0 because the record must outlive CkptEnd on success; only a raise may free it.
  CkptArm1(0, FreeRecordArm, buf);
  buf->attributes = attributes;
  buf->mesh = mesh;
  buf->count = count > 0 ? count : 0;
  uint32_t types = PolyTypeCount();
  OrdSetMax(&buf->typeData, types);
  // One null slot for each registered type, so a type's index is its slot number. Types that are
  // not in use, or that have no vbufCreate, keep null and are passed over by counting and
  // generating.
  for (uint32_t i = 0; i < types; i++)
    OrdAppend(&buf->typeData, NULL);
  Ord *used = mesh ? PolyTypeVisibleList(mesh) : NULL;
  for (uint32_t i = 0; used && i < used->count; i++) {
    PolyType *t = (PolyType *)used->elements[i];
    if (!t->vbufCreate || t->index >= types)
      continue;
    void *data = ((PolyTypeVBufCreateFunc)t->vbufCreate)(mesh, attributes, buf->count);
    buf->typeData.elements[t->index] = data;
    // Armed as soon as the data exists, so a later type's failure also releases what earlier types
    // made.
    if (data && t->vbufDestroy)
      CkptArm1(0, (PolyTypeVBufDestroyFunc)t->vbufDestroy, data);
  }
  buf->positions = mesh ? MeshPPValidate(mesh) : NULL;
  made = buf;
  CkptEnd();
  return made;
}

void PolyVBufResetCount(PolyVBuf *buf) { PolyVBufSetCount(buf, 0, 0); }

// Gives all attributes the same starting cursors. Since buffers are sized from the cursors, the
// generating pass must start where counting started; PolygonVBGenEdge resets to 0 before both.
void PolyVBufSetCount(PolyVBuf *buf, int32_t primitives, int32_t vertices) {
  for (int32_t i = 0; buf && i < buf->count; i++) {
    buf->attributes[i].primCursor = primitives;
    buf->attributes[i].vertexCursor = vertices;
  }
}

// A polygon whose type has no data slot or no vbufCount adds nothing and raises nothing. The
// result is 0 either way.
int32_t PolyVBufCountPoly(Polygon *polygon, PolyVBuf *buf) {
  void *data = polygon ? TypeData(buf, polygon->type) : NULL;
  if (data && polygon->type->vbufCount)
    ((PolyTypeVBufCountFunc)polygon->type->vbufCount)(data, polygon);
  return 0;
}

/*
** PolyVBufAllocate: takes (buffer, class); makes the missing attribute
** buffers at the cursors' sizes; 1.  Raises what the buffer class raises
** (0 when no frame takes it).
*/
int32_t PolyVBufAllocate(PolyVBuf *buf, int32_t bufferClass) {
  if (!buf)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  for (int32_t i = 0; i < buf->count; i++) {
    PolyVBufAttr *a = &buf->attributes[i];
    // An existing buffer is kept at its old size even if the cursors have grown. To size it anew,
    // call PolyVBufFree first, which nulls the pointer.
    if (a->buffer)
      continue;
    // A negative cursor counts as zero, as the cast would otherwise turn it into a huge size.
    uint32_t prims = a->primCursor > 0 ? (uint32_t)a->primCursor : 0;
    uint32_t verts = a->vertexCursor > 0 ? (uint32_t)a->vertexCursor : 0;
    switch (a->kind) {
      case POLYVB_TRIANGLES:
      case POLYVB_TRIANGLES2:
        // The number is indices per primitive: 3 for triangles, 2 for lines, 1 for points. Index
        // buffers are sized by the primitive cursor, value buffers by the vertex cursor.
        a->buffer = AVBCreateICopy(bufferClass, 3, prims, NULL, 0);
        break;
      case POLYVB_OUTLINE:
      case POLYVB_EDGE:
        a->buffer = AVBCreateICopy(bufferClass, 2, prims, NULL, 0);
        break;
      case POLYVB_POINT:
        a->buffer = AVBCreateICopy(bufferClass, 1, prims, NULL, 0);
        break;
      case POLYVB_POSITION:
      case POLYVB_NORMAL:
      case POLYVB_FACENORMAL:
      case POLYVB_VMAP:
      case POLYVB_VALUE: {
        int32_t dim = Dimension(a);
        // A map attribute without a map, or a value attribute with no width, gets no buffer;
        // writers then grab null and skip it.
        if (dim > 0)
          a->buffer = AVBCreateVCopy(bufferClass, (uint32_t)dim, verts, NULL, 0);
        break;
      }
      default:
        break;
    }
  }
  CkptEnd();
  return 1;
}

// Must see the polygons that were counted, with the cursors reset since. The mesh positions passed
// along were fetched once, in PolyVBufCreate.
int32_t PolyVBufGenPoly(Polygon *polygon, PolyVBuf *buf) {
  void *data = polygon ? TypeData(buf, polygon->type) : NULL;
  if (data && polygon->type->vbufGenerate)
    ((PolyTypeVBufGenerateFunc)polygon->type->vbufGenerate)(data, polygon, buf->positions);
  return 0;
}

void *PolyVBufGetData(PolyVBuf *buf, PolyType *type) { return TypeData(buf, type); }

// Destroys the attributes' buffers but keeps the record and type data, so the same record can
// count and allocate again.
void PolyVBufFree(PolyVBuf *buf) {
  for (int32_t i = 0; buf && i < buf->count; i++) {
    if (buf->attributes[i].buffer)
      AVBDestroy(buf->attributes[i].buffer);
    buf->attributes[i].buffer = NULL;
  }
}

// Destroys the types' data and the record, not the attribute buffers. A caller that owns those
// must call PolyVBufFree before this or destroy them itself, as EdgeRunEnd does.
void PolyVBufDestroy(PolyVBuf *buf) {
  if (!buf)
    return;
  for (uint32_t i = 0; i < buf->typeData.count; i++) {
    PolyType *t = PolyTypeByIndex(i);
    void *data = buf->typeData.elements[i];
    if (t && data && t->vbufDestroy)
      ((PolyTypeVBufDestroyFunc)t->vbufDestroy)(data);
  }
  FreeRecord(buf);
}

/* ---- PolygonVB ----------------------------------------------------------------------------- */

/* PolygonVBAlloc: takes (mesh, attributes, count); the context.  Raises 0x80000002 (null). */
PolygonVB *PolygonVBAlloc(Mesh *mesh, PolyVBufAttr *attributes, int32_t count) {
  PolygonVB *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PolygonVB *vb = (PolygonVB *)StdAlloc(sizeof *vb);
  CkptArm1(0, FreeContextArm, vb);
  vb->mesh = mesh;
  vb->attributes = attributes;
  vb->count = count > 0 ? count : 0;
  // Collects what the fill attributes need, so each polygon is tessellated once for all of them.
  // Triangles and positions turn the marker into 0, a plain request; normals and mapped values add
  // their flags. Positions plus a map give POLYTESS_INFLUENCES alone. The request is fixed here,
  // so changing the attributes' kinds or modes later does not update it.
  uint32_t request = kAllOnes;
  for (int32_t i = 0; i < vb->count; i++) {
    const PolyVBufAttr *a = &attributes[i];
    if (a->mode != POLYVB_FILL)
      continue;
    switch (a->kind) {
      case POLYVB_TRIANGLES:
      case POLYVB_POSITION:
      case POLYVB_TRIANGLES2:
        // The marker must be cleared before a flag is added: with all bits set, or-ing a flag in
        // would change nothing and the request would still read as none.
        if (request == kAllOnes)
          request = 0;
        break;
      case POLYVB_NORMAL:
      case POLYVB_FACENORMAL:
        if (request == kAllOnes)
          request = 0;
        request |= POLYTESS_NORMALS;
        break;
      case POLYVB_VMAP:
      case POLYVB_VALUE:
        if (request == kAllOnes)
          request = 0;
        request |= POLYTESS_INFLUENCES;
        break;
      default:
        break;
    }
  }
  vb->request = request;
  made = vb;
  CkptEnd();
  return made;
}

void PolygonVBFree(PolygonVB *vb) {
  if (vb)
    FreeHeap(vb, sizeof *vb);
}

// Advances the cursors by what the polygon will take, without writing. Fill sizes come from
// tessSize while PolygonVBStore uses tessellate, so a type must report the same vertex and
// primitive counts from both.
void PolygonVBCount(PolygonVB *vb, Polygon *polygon) {
  if (!vb || !polygon || !polygon->type)
    return;
  PolyType *type = polygon->type;
  for (int32_t i = 0; i < vb->count; i++) {
    PolyVBufAttr *a = &vb->attributes[i];
    if (a->mode == POLYVB_FILL && IsFillKind(a->kind) && IsSurface(type)) {
      if (!type->tessSize)
        continue;
      PolyTess t;
      memset(&t, 0, sizeof t);
      ((PolyTypeTessFunc)type->tessSize)(polygon, vb->mesh, &t);
      // Only triangle and quad tessellations are counted; PolygonVBStore tests for the same two
      // sizes.
      if (t.primSize == 3 || t.primSize == 4) {
        a->vertexCursor += t.vertexCount;
        a->primCursor += t.primSize == 4 ? 2 * t.primCount : t.primCount;
      }
    } else if (a->mode == POLYVB_WIRE && IsWireKind(a->kind)) {
      for (int32_t s = 0; s < polygon->vertexCount; s++) {
        PolyCurveSeg seg;
        int32_t m = CurveSegment(polygon, vb->mesh, s, &seg);
        if (m <= 0)
          continue;
        a->vertexCursor += m;
        if (a->kind != POLYVB_EDGE || s == a->segment)
          a->primCursor += m - 1;
      }
    }
  }
}

/*
** PolygonVBStore: takes (context, polygon); writes it at the cursors.
** Raises what a grab outside a buffer raises.
*/
void PolygonVBStore(PolygonVB *vb, Polygon *polygon) {
  if (!vb || !polygon || !polygon->type)
    return;
  PolyType *type = polygon->type;
  PolyTess t;
  memset(&t, 0, sizeof t);
  int32_t tessellated = 0;
  // Skips the costly tessellation when only wire attributes are present or the type is not a
  // surface.
  if (vb->request != kAllOnes && IsSurface(type) && type->tessellate) {
    t.request = vb->request;
    ((PolyTypeTessFunc)type->tessellate)(polygon, vb->mesh, &t);
    // Without positions or vertices, no fill attribute is written and their cursors stay put.
    tessellated = (t.primSize == 3 || t.primSize == 4) && t.positions && t.vertexCount > 0;
  }
  MeshGeoNormals *geo = NULL;
  for (int32_t i = 0; i < vb->count; i++) {
    PolyVBufAttr *a = &vb->attributes[i];
    if (a->mode == POLYVB_FILL) {
      /* Kind 9 is counted and sized like kind 0 but holds nothing written here. */
      if (tessellated && (a->kind == POLYVB_TRIANGLES || (a->kind >= 4 && a->kind <= 8)))
        StoreFill(vb, a, polygon, t, geo);
    } else if (a->mode == POLYVB_WIRE && IsWireKind(a->kind)) {
      StoreWire(vb, a, polygon);
    }
  }
}

/* ---- Edge line vertices -------------------------------------------------------------------- */

namespace {

struct EdgeRun {
  PolyVBuf *buf;
  PolyVBufAttr *attr;
  AVB positions;
  int32_t positionsOpen;
};

// Undoes whatever PolygonVBGenEdge had reached, so each step is tested. The buffer goes before the
// record, because PolyVBufDestroy does not free it.
void EdgeRunEnd(void *data) {
  EdgeRun *r = (EdgeRun *)data;
  if (r->positionsOpen)
    AVBUpdateEnd(r->positions);
  if (r->attr->buffer) {
    AVBUpdateEnd(r->attr->buffer);
    AVBDestroy(r->attr->buffer);
    r->attr->buffer = NULL;
  }
  if (r->buf)
    PolyVBufDestroy(r->buf);
  r->buf = NULL;
}

/* Grows a scratch array to at least count entries of size bytes (it never shrinks). */
void *Reserve(void *array, size_t *have, size_t count, size_t size) {
  // The old contents are not carried over; callers overwrite the array in full.
  if (*have >= count)
    return array;
  // The new block is taken before the old one is freed, so if the allocation raises, the array and
  // its count still agree.
  void *grown = StdAlloc(count * size);
  if (array)
    FreeHeap(array, *have * size);
  *have = count;
  return grown;
}

}  // namespace

/*
** PolygonVBGenEdge: takes (polygon, mesh, octree, record); the line count of
** the edge, 0 after any failure (its own 0x80000007 when the edge gives no
** vertices or the polygon has no position buffer); the record is written
** only on success.
*/
int32_t PolygonVBGenEdge(Polygon *polygon, Mesh *mesh, MeshOT *octree, PolyEdgeVerts *edgeVerts) {
  if (!polygon || !polygon->type || !edgeVerts)
    return 0;
  PolyVBufAttr attr;
  memset(&attr, 0, sizeof attr);
  // Curve types draw the edge from curve segments, other types from their fill layout; the type's
  // own vbufCount and vbufGenerate read this mode.
  attr.mode = (polygon->type->flags & POLYTYPE_CURVE) ? POLYVB_WIRE : POLYVB_FILL;
  attr.kind = POLYVB_EDGE;
  attr.segment = edgeVerts->edge;
  EdgeRun run = {NULL, &attr, NULL, 0};
  volatile int32_t lines = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  // Armed before anything is made, so one routine cleans up from any point on. It relies on run
  // starting with null pointers and positionsOpen at 0.
  CkptArm1(1, EdgeRunEnd, &run);
  run.buf = PolyVBufCreate(mesh, &attr, 1);
  PolyVBufResetCount(run.buf);
  PolyVBufCountPoly(polygon, run.buf);
  // The raise jumps back to the CKPT_BEGIN branch above, which swallows the code and returns 0.
  if (attr.vertexCursor == 0)
    CkptRecover((KxResult)0x80000007u);
  PolyVBufAllocate(run.buf, AVB_CLASS_FLAT);
  // Counting left the cursors at the totals. Generating from there would write past the end, so
  // they go back to 0; the indices then also count from the polygon's own first vertex.
  PolyVBufResetCount(run.buf);
  AVBUpdateBegin(attr.buffer, AVB_MODE_READ);
  PolyVBufGenPoly(polygon, run.buf);
  uint32_t first = 0, firstPrim = 0;
  // Positions come from the mesh's own buffer, where first is the polygon's starting vertex.
  // Copying from there makes the lines' zero-based indices fit the scratch array.
  run.positions = MeshVBGetPolyAVB(polygon, octree, &first, NULL, &firstPrim);
  if (!run.positions)
    CkptRecover((KxResult)0x80000007u);
  // After generating, the cursors again hold the totals: vertices for the whole polygon, lines for
  // the edge.
  int32_t count = attr.vertexCursor;
  int32_t lineCount = attr.primCursor;
  gEdge.positions =
      (float *)Reserve(gEdge.positions, &gEdge.positionCount, (size_t)count * 3, sizeof(float));
  gEdge.lines =
      (int32_t *)Reserve(gEdge.lines, &gEdge.lineCount, (size_t)lineCount * 2, sizeof(int32_t));
  AVBUpdateBegin(run.positions, AVB_MODE_READ);
  // Set only once the update has begun, so the cleanup does not end one that was never opened.
  run.positionsOpen = 1;
  const float *from = (const float *)AVBGrab(run.positions, first, (uint32_t)count);
  memcpy(gEdge.positions, from, sizeof(float) * 3 * (size_t)count);
  AVBDrop(run.positions);
  if (lineCount > 0) {
    const int32_t *ix = (const int32_t *)AVBGrab(attr.buffer, 0, (uint32_t)lineCount);
    memcpy(gEdge.lines, ix, sizeof(int32_t) * 2 * (size_t)lineCount);
    AVBDrop(attr.buffer);
  }
  // Filled after the last grab and allocation, so a raise in those steps leaves the caller's
  // record untouched.
  edgeVerts->vertexCount = count;
  edgeVerts->lineCount = lineCount;
  edgeVerts->positions = gEdge.positions;
  edgeVerts->lines = gEdge.lines;
  lines = lineCount;
  CkptEnd();
  return lines;
}

// Null means there is nothing to write: no buffer, or a count of zero or less. Writers must test
// for it, and hand the pointer to PolyVBufDrop, which ignores null.
void *PolyVBufGrab(PolyVBufAttr *a, int32_t first, int32_t count) {
  if (!a->buffer || count <= 0)
    return NULL;
  return AVBGrab(a->buffer, (uint32_t)first, (uint32_t)count);
}

void PolyVBufDrop(PolyVBufAttr *a, void *run) {
  if (run)
    AVBDrop(a->buffer);
}

// Writes count lines around n vertices without moving the cursors; the caller does that. With n =
// 4 and vc = 10, a count of 4 gives 10-11, 11-12, 12-13 and 13-10, while a count of 3 leaves the
// loop open.
void PolyVBufWriteOutline(PolyVBufAttr *a, int32_t count, int32_t n, int32_t vc) {
  int32_t *out = (int32_t *)PolyVBufGrab(a, a->primCursor, count);
  for (int32_t k = 0; out && k < count; k++)
    out[2 * k] = vc + k, out[2 * k + 1] = vc + (k + 1) % n;
  PolyVBufDrop(a, out);
}

void PolyVBufWriteEdgePoint(PolyVBufAttr *a, int32_t n, int32_t vc) {
  // Brings any segment number into 0 .. n - 1, as the C++ remainder can be negative: -1 with n = 4
  // gives -1 + 4 = 3, the last corner. n must not be 0, since this runs before the grab.
  int32_t s = ((a->segment % n) + n) % n;
  int32_t *out = (int32_t *)PolyVBufGrab(a, a->primCursor, 1);
  if (out) {
    out[0] = vc + s;
    // An edge primitive has two indices, a point only one; a second write for a point would run
    // past its one-index grab.
    if (a->kind == POLYVB_EDGE)
      out[1] = vc + (s + 1) % n;
  }
  PolyVBufDrop(a, out);
}

// Takes each corner's position from the mesh positions, else from fallback, else zero. fallback
// must fill all three floats itself. The cursors are left to the caller.
void PolyVBufWritePositions(PolyVBufAttr *a, Polygon *p, MeshPointPositions *positions, int32_t vc,
                            void (*fallback)(void *data, Vertex *vertex, float *out), void *data) {
  int32_t n = p->vertexCount;
  float *out = (float *)PolyVBufGrab(a, vc, n);
  for (int32_t k = 0; out && k < n; k++) {
    const float *f = MeshPPosition(positions, p->vertices[k]);
    if (f)
      memcpy(out + 3 * k, f, sizeof(float) * 3);
    else if (fallback)
      fallback(data, p->vertices[k], out + 3 * k);
    else
      memset(out + 3 * k, 0, sizeof(float) * 3);
  }
  PolyVBufDrop(a, out);
}

// Writes one value per corner at vc and leaves the cursors alone. Corners without a value get
// zeros.
void PolyVBufWriteCorners(PolyVBufAttr *a, Polygon *p, int32_t vc) {
  int32_t n = p->vertexCount;
  int32_t dim = a->kind == POLYVB_VMAP ? (a->vmap ? VMapDimension(a->vmap) : 0) : a->segment;
  float *out = dim > 0 ? (float *)PolyVBufGrab(a, vc, n) : NULL;
  if (!out)
    return;
  int32_t missing = 0;
  for (int32_t k = 0; k < n; k++) {
    const float *v = a->kind == POLYVB_VMAP
                         ? VMapEval(a->vmap, p->vertices[k], p)
                         : (a->value ? a->value(a->valueData, p->vertices[k], p) : NULL);
    if (v)
      memcpy(out + (size_t)k * dim, v, sizeof(float) * (size_t)dim);
    else
      memset(out + (size_t)k * dim, 0, sizeof(float) * (size_t)dim), missing = 1;
  }
  /* A map without zero defaults writes a polygon with a missing value as zeros. */
  if (missing && a->kind == POLYVB_VMAP && !(VMapFlags(a->vmap) & 0x4))
    memset(out, 0, sizeof(float) * (size_t)dim * (size_t)n);
  PolyVBufDrop(a, out);
}

// Any PolyEdgeVerts filled earlier points into this memory and must not be used afterwards.
void PolyVBufFreeScratch(void) {
  if (gEdge.positions)
    FreeHeap(gEdge.positions, gEdge.positionCount * sizeof(float));
  if (gEdge.lines)
    FreeHeap(gEdge.lines, gEdge.lineCount * sizeof(int32_t));
  // Clearing the counts with the pointers lets the next PolygonVBGenEdge allocate afresh, and
  // makes a second call here harmless.
  memset(&gEdge, 0, sizeof gEdge);
}
