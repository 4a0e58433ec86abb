/*
** Texture information of mesh bins: per bin, one UV buffer for every
** distinct source of texture coordinates in use (a UV map by name, or a
** projection the host's UV function evaluates), running parallel to the
** bin's vertex buffers; the UV-derivative buffers with their median
** lengths, and the viewport displacement the host's displacement function
** applies while the UV buffer is written; and the UV clients, whole-mesh
** buffers that draw a UV map in UV space.
*/
#include <math.h>
#include <string.h>

#include <initializer_list>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/ord.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "pvmath/pvvbint.h"
#include "talmor/imesh.h"
#include "talmor/mbin.h"

namespace {

// Keeps a bin's UV, derivative and displaced buffers parallel: a polygon's values start at its
// firstVertex in each of them. MeshVBValidateTexInfo finds or recycles an entry by key and has
// BuildUVBuffer walk the bin's nodes when the entry has no buffer, either calling the host's UV
// function or generating from a UV map, with derivatives and displacement done polygon by polygon.
// PVVBTexInfoChanges later rewrites values in place, or destroys a buffer so that the next
// validation builds it again. UV clients have a separate numbering, firstUVVertex, and share one
// pair of index buffers per octree.
const uint32_t kDerivBits = 0x7, kDispBits = 0x6;

// The two destroy handlers take the address of a pointer and read it when they run, so they can be
// armed while the pointer is still null. EndUpdateArm takes the buffer itself and can only be
// armed once the buffer exists.
void DestroyGeneratorArm(void *g) { PVVBDestroyGenerator((PolyVBuf **)g); }
void DestroyBufferArm(void *b) { PVVBDestroyBuffer((AVB *)b); }
void EndUpdateArm(void *b) { AVBUpdateEnd((AVB)b); }
void FreeClientArm(void *p) { PVFree(p, 1, sizeof(UVClient)); }

// The block is strlen + 1 elements of size 1, and FreeName works that size out again from the
// string. A name must therefore not be shortened or extended in place.
char *CopyName(const char *name) {
  size_t n = strlen(name) + 1;
  char *c = (char *)PVAlloc(n, 1);
  memcpy(c, name, n);
  return c;
}

void FreeName(char **name) {
  if (*name)
    PVFree(*name, strlen(*name) + 1, 1);
  *name = NULL;
}

/* Finding a UV map by name: the first of the mesh's UV maps whose public name is the name. */
VMap *FindUVMap(Mesh *mesh, const char *name) {
  // A null name gives no map, which is how projection entries (they have no name) end up on the
  // projection path of BuildUVBuffer. The map returned still belongs to the mesh; only the list is
  // freed here.
  if (!name)
    return NULL;
  static const uint32_t kTypes[] = {VMAP_TXUV, 0};
  Ord list;
  OrdInit(&list);
  VMapGetList(&list, mesh, kTypes);
  VMap *found = NULL;
  for (uint32_t i = 0; i < list.count && !found; i++) {
    const char *n = VMapPublicName((VMap *)list.elements[i]);
    if (n && !strcmp(n, name))
      found = (VMap *)list.elements[i];
  }
  OrdFree(&list);
  return found;
}

// derivNormals is only cleared because it borrows the set's normalsCopy (see
// MeshVBValidateTexInfo). Destroying it here would take the bin's normals away.
void DestroyDerivatives(BinAVBSet *set) {
  PVVBDestroyBuffer(&set->dPdu);
  PVVBDestroyBuffer(&set->dPdv);
  PVVBDestroyBuffer(&set->derivExtras);
  set->derivNormals = NULL;
}

TexInfoEntry *FirstTexInfo(OTEntry *e) {
  return e->texInfos.count ? (TexInfoEntry *)e->texInfos.elements[0] : NULL;
}

// Compares squared lengths, which sort in the same order as the lengths and save the square roots.
// The list elements are pointers to three floats inside sampleStore.
int CompareLength(const void *a, const void *b) {
  const float *x = (const float *)a, *y = (const float *)b;
  float lx = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
  float ly = y[0] * y[0] + y[1] * y[1] + y[2] * y[2];
  return lx < ly ? -1 : lx > ly ? 1 : 0;
}

float Length(const float *v) { return sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Empties the sample lists but keeps sampleStore for refilling. Their elements point into that
// store, so the counts have to go to zero before its slots are written again.
void ResetSamples(OTEntry *e) {
  e->sampleCount = 0;
  e->medianDu = e->medianDv = 0;
  e->duSamples.count = e->dvSamples.count = 0;
}

void Medians(OTEntry *e) {
  if (!(e->requestFlags & kDerivBits) || !e->sampleCount)
    return;
  // Takes the middle of the sorted list: 5 samples give 2.5, cut to index 2, the third; 4 samples
  // give index 2, the upper of the two middle ones. The index comes from the du list, so the dv
  // list is range-checked on its own below.
  uint32_t i = (uint32_t)((float)e->duSamples.count * 0.5f);
  if (i < e->duSamples.count)
    e->medianDu = Length((const float *)e->duSamples.elements[i]);
  if (i < e->dvSamples.count)
    e->medianDv = Length((const float *)e->dvSamples.elements[i]);
}

/*
** Derivatives of one polygon into k vertices of the three outputs (the
** derivative-and-basis values of the "dpdu" data, normalised); with
** sampling, the first vertex's raw dP/du and dP/dv may join the samples.
*/
void PolygonDerivatives(MeshOT *ot, OTEntry *e, OTPolyEntry *pe, float *du, float *dv,
                        float *extras, uint32_t k, int32_t sampling) {
  if (!k)
    return;
  // The map is the one of the bin's first entry, whichever entry is being built, because a bin has
  // a single set of derivative buffers.
  TexInfoEntry *t = FirstTexInfo(e);
  UVDerivVBufData cb = {FindUVMap(ot->mesh, t ? t->name : NULL), MeshUVDerivValidate(ot->mesh)};
  PolyVBufAttr a;
  memset(&a, 0, sizeof a);
  a.mode = POLYVB_FILL;
  a.kind = POLYVB_VALUE;
  // Each vertex gets 12 floats: 0-2 are dP/du, 3-5 are dP/dv and 6-11 go to the extras buffer.
  a.segment = 12;
  a.value = MeshUVDerivVBufValueBasis;
  a.valueData = &cb;
  PolyVBuf *g = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DestroyBufferArm, &a.buffer);
  CkptArm1(1, DestroyGeneratorArm, &g);
  a.buffer = AVBCreateVCopy(AVB_CLASS_HYBRID, 12, k, NULL, 0);
  g = PolyVBufCreate(ot->mesh, &a, 1);
  AVBUpdateBegin(a.buffer, 1);
  CkptArm1(1, EndUpdateArm, a.buffer);
  PolyVBufResetCount(g);
  PolyVBufGenPoly(pe->polygon, g);
  // The generator may yield fewer or more vertices than the caller made room for. The smaller
  // number is used, so neither the scratch buffer nor the three outputs are overrun.
  uint32_t n = (uint32_t)a.vertexCursor < k ? (uint32_t)a.vertexCursor : k;
  const float *v = (const float *)AVBGrab(a.buffer, 0, k);
  if (sampling && !e->sampleStore) {
    // At most 1024 samples are kept, spread by a stride. With 5000 polygons the capacity is 1024
    // and the stride 5000 / 1024 = 4.88, cut to 4, so every fourth polygon with a usable
    // derivative is taken until the store is full. With 300 polygons the stride is 1. An empty bin
    // still gets one slot, which avoids a division by zero.
    e->sampleCapacity = e->polyCount < 1024 ? e->polyCount : 1024;
    if (!e->sampleCapacity)
      e->sampleCapacity = 1;
    e->sampleStore = (float *)PVAlloc(e->sampleCapacity, 6 * sizeof(float));
    e->sampleStride = (uint32_t)((float)e->polyCount / (float)e->sampleCapacity);
    e->sampleSkip = 0;
  }
  // Polygons whose first dP/du is zero neither become samples nor advance the skip counter, so
  // degenerate UVs don't pull the median down.
  if (sampling && n && v[0] * v[0] + v[1] * v[1] + v[2] * v[2] > 0) {
    e->sampleSkip++;
    if (e->sampleCount < e->sampleCapacity && e->sampleSkip >= e->sampleStride) {
      float *s = e->sampleStore + 6 * e->sampleCount;
      // The raw vectors are stored, before the normalisation below; normalised ones would all have
      // length 1 and the median would say nothing. The lists keep pointers to s and s + 3, so
      // sampleStore must not move while they are in use.
      memcpy(s, v, 6 * sizeof(float));
      OrdInsert(&e->duSamples, s, CompareLength);
      OrdInsert(&e->dvSamples, s + 3, CompareLength);
      e->sampleCount++;
      e->sampleSkip = 0;
    }
  }
  for (uint32_t i = 0; i < n; i++) {
    const float *x = v + 12 * i;
    FVector a1 = {x[0], x[1], x[2]}, b1 = {x[3], x[4], x[5]};
    VNormalizeF(&a1);
    VNormalizeF(&b1);
    du[3 * i] = a1.x, du[3 * i + 1] = a1.y, du[3 * i + 2] = a1.z;
    dv[3 * i] = b1.x, dv[3 * i + 1] = b1.y, dv[3 * i + 2] = b1.z;
    memcpy(extras + 6 * i, x + 6, 6 * sizeof(float));
  }
  AVBDrop(a.buffer);
  CkptEnd();
}

/* Derivative buffers of a bin, made when missing: every polygon's values at its first vertex. */
void DerivativeBuffers(MeshOT *ot, OTEntry *e) {
  // Derivatives are made when the bin asked for them or when some derivative client exists. An
  // existing dPdu counts as proof that all three buffers are there, so whoever drops one must drop
  // them together through DestroyDerivatives.
  if (!(e->requestFlags & kDerivBits) && !MeshUVDerivativeClientCount())
    return;
  BinAVBSet *set = e->vb;
  if (!e->vertexCount || set->dPdu)
    return;
  // This attribute has no buffer: its generator only counts. After a reset and PolyVBufCountPoly
  // the cursor holds the polygon's vertex count, which sizes the runs grabbed in the visitor.
  PolyVBufAttr a;
  memset(&a, 0, sizeof a);
  a.mode = POLYVB_FILL;
  a.kind = POLYVB_POSITION;
  PolyVBuf *g = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DestroyGeneratorArm, &g);
  set->dPdu = AVBCreateVCopy(AVB_CLASS_HYBRID, 3, e->vertexCount, NULL, 0);
  set->dPdv = AVBCreateVCopy(AVB_CLASS_HYBRID, 3, e->vertexCount, NULL, 0);
  set->derivExtras = AVBCreateVCopy(AVB_CLASS_HYBRID, 6, e->vertexCount, NULL, 0);
  ResetSamples(e);
  AVB bufs[3] = {set->dPdu, set->dPdv, set->derivExtras};
  for (AVB b : bufs) {
    AVBUpdateBegin(b, 0);
    CkptArm1(1, EndUpdateArm, b);
  }
  TexInfoEntry *t = FirstTexInfo(e);
  if (t && t->buffer) {
    AVBUpdateBegin(t->buffer, 2);
    CkptArm1(1, EndUpdateArm, t->buffer);
  }
  g = PolyVBufCreate(ot->mesh, &a, 1);
  auto visit = [&](OTPolyEntry *pe) {
    PolyVBufResetCount(g);
    PolyVBufCountPoly(pe->polygon, g);
    uint32_t k = (uint32_t)a.vertexCursor;
    // A polygon whose run would pass the end of the bin's buffers is left out rather than written
    // over the end. With firstVertex 98, 4 vertices and a vertexCount of 100, 102 > 100 and it is
    // skipped.
    if (!k || pe->firstVertex + k > e->vertexCount)
      return;
    float *du = (float *)AVBGrab(set->dPdu, pe->firstVertex, k);
    float *dv = (float *)AVBGrab(set->dPdv, pe->firstVertex, k);
    float *ex = (float *)AVBGrab(set->derivExtras, pe->firstVertex, k);
    PolygonDerivatives(ot, e, pe, du, dv, ex, k, 1);
    AVBDrop(set->dPdu);
    AVBDrop(set->dPdv);
    AVBDrop(set->derivExtras);
  };
  PVVBWalk(e->root, visit, 16245, "OTNode_PolyUpdateBounds: loop in octree");
  CkptEnd();
  // Runs after the walk because the samples are collected inside PolygonDerivatives, which the
  // visitor calls with sampling on.
  Medians(e);
}

/* ---- Building a UV buffer ------------------------------------------------------------------ */

int32_t CurveType(Polygon *p) { return !p->type || (p->type->flags & 0x4); }

/* The polygon normal handed to the UV function: first, second and last point of a surface. */
void PolygonNormal(Mesh *mesh, Polygon *p, float *out) {
  // The result stays zero for a polygon without a type, without type flag 0x1 or with fewer than 3
  // vertices, so a UV function has to cope with a zero normal. For a quad the points used are 0, 1
  // and 3.
  out[0] = out[1] = out[2] = 0;
  if (!p->type || !(p->type->flags & 0x1) || p->vertexCount < 3)
    return;
  Vector a, b, c, n;
  MeshVertexPos(mesh, p->vertices[0], &a.x);
  MeshVertexPos(mesh, p->vertices[1], &b.x);
  MeshVertexPos(mesh, p->vertices[p->vertexCount - 1], &c.x);
  NormalTriangle(&n, &a, &b, &c);
  out[0] = (float)n.x, out[1] = (float)n.y, out[2] = (float)n.z;
}

// The context one build passes down its recursive walk. Null buffers act as switches: without
// positions no derivatives are made, and without normals no displacement.
struct TexWalk {
  MeshOT *ot;
  OTEntry *e;
  TexInfoEntry *t;
  PolyVBuf *scratch;
  PolyVBufAttr *attr; /* the scratch attributes */
  AVB positions, normals, triangles;
  int32_t noDisplacement;
};

void ProjectionWalk(TexWalk *w, OTNode *node) {
  if (!node)
    return;
  MeshVBUVFunc uvFunction = PVVBUVFunc();
  for (OTPolyEntry *pe = node->list; pe; pe = pe->next) {
    Polygon *p = pe->polygon;
    if (!CurveType(p) && p->vertexCount >= 3) {
      // The test catches an entry linked to itself, which would keep the loop from ending.
      if (pe->next == pe) {
        PVVBLoopReport(16391, "OTAVB_TexEnumerate: loop in octree");
        break;
      }
      // The cursors go back to zero for each polygon, so the scratch buffers need to hold only the
      // largest polygon of the bin. The UV values go to the polygon's own run, starting at
      // firstVertex.
      PolyVBufResetCount(w->scratch);
      PolyVBufGenPoly(p, w->scratch);
      uint32_t n = (uint32_t)w->attr[0].vertexCursor;
      if (n && pe->firstVertex + n <= w->e->vertexCount) {
        const float *pos = (const float *)AVBGrab(w->attr[0].buffer, 0, n);
        const float *nrm = (const float *)AVBGrab(w->attr[1].buffer, 0, n);
        float *uv = (float *)AVBGrab(w->t->buffer, pe->firstVertex, n);
        float pn[3];
        PolygonNormal(w->ot->mesh, p, pn);
        for (uint32_t i = 0; i < n; i++) {
          // Without a projection or a host function the coordinates are written as zero, so the
          // buffer never shows uninitialised values for this polygon. An entry naming a map the
          // mesh lacks also comes this way.
          if (!w->t->projection || !uvFunction)
            uv[2 * i] = uv[2 * i + 1] = 0;
          else
            uvFunction(w->t->projection, pos + 3 * i, nrm + 3 * i, pn, uv + 2 * i, w->e->uvData);
        }
        AVBDrop(w->attr[0].buffer);
        AVBDrop(w->attr[1].buffer);
        AVBDrop(w->t->buffer);
      }
    } else if (pe->next == pe) {
      break;
    }
  }
  for (int i = 0; i < 8; i++)
    ProjectionWalk(w, node->child[i]);
}

/* The displaced positions and normals of one polygon's n vertices (the texture-coordinate walk). */
void DisplacePolygon(TexWalk *w, OTNode *node, OTPolyEntry *pe, uint32_t n, const float *uv,
                     float *du, float *dv, float *ex) {
  BinAVBSet *set = w->e->vb;
  MeshVBDispFunc disp = PVVBDispFunc();
  if (!disp)
    return;
  // The displaced copies are edited in place: what they hold on entry is the starting point the
  // displacement function sees.
  float *pos = (float *)AVBGrab(set->displacedPositionsCopy, pe->firstVertex, n);
  float *nrm = (float *)AVBGrab(set->displacedNormalsCopy, pe->firstVertex, n);
  int32_t any = 0;
  for (uint32_t i = 0; i < n; i++) {
    DispSample s;
    memset(&s, 0, sizeof s);
    s.bin = w->e->bin;
    s.position = s.positionCopy = pos + 3 * i;
    s.normal = nrm + 3 * i;
    s.uv = (float *)uv + 2 * i;
    s.dPdu = du + 3 * i, s.dPdv = dv + 3 * i, s.extras = ex + 6 * i;
    // A nonzero return means the vertex was displaced. The function may move the point where it
    // lies or redirect s.position to storage of its own, hence the copy back. The normal is zeroed
    // because the displaced triangles below add up a new one.
    if (disp(w->e->dispContext, &s, w->e->requestFlags, w->e)) {
      PVVBBoxWiden(pe->min, s.position);
      if (s.position != pos + 3 * i)
        memcpy(pos + 3 * i, s.position, 3 * sizeof(float));
      nrm[3 * i] = nrm[3 * i + 1] = nrm[3 * i + 2] = 0;
      any = 1;
    }
  }
  if (any && w->triangles && pe->primCount) {
    const uint32_t *tri = (const uint32_t *)AVBGrab(w->triangles, pe->firstPrim, pe->primCount);
    for (uint32_t t = 0; t < pe->primCount; t++) {
      // Triangle indices count from the start of the bin, while the grabbed runs start at this
      // polygon. With firstVertex 40 and 4 vertices, index 42 becomes 2; index 39 wraps to a huge
      // unsigned number and is dropped by the same test as one that is too large.
      uint32_t a = tri[3 * t] - pe->firstVertex, b = tri[3 * t + 1] - pe->firstVertex,
               c = tri[3 * t + 2] - pe->firstVertex;
      if (a >= n || b >= n || c >= n)
        continue;
      const float *A = pos + 3 * a, *B = pos + 3 * b, *C = pos + 3 * c;
      float e1[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
      float e2[3] = {C[0] - A[0], C[1] - A[1], C[2] - A[2]};
      // The cross product is not normalised, so its length is twice the triangle's area and large
      // triangles weigh more in the vertex normal.
      float f[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                    e1[0] * e2[1] - e1[1] * e2[0]};
      for (uint32_t v : {a, b, c})
        for (int k = 0; k < 3; k++)
          nrm[3 * v + k] += f[k];
    }
    AVBDrop(w->triangles);
    for (uint32_t i = 0; i < n; i++)
      VNormalizeF((FVector *)(nrm + 3 * i));
    // min is used as six floats, the low corner followed by the high one. Widening the node by
    // both corners makes its box take in the polygon's whole displaced box.
    float *box = pe->min;
    PVVBBoxWiden(node->min, box);
    PVVBBoxWiden(node->min, box + 3);
  }
  AVBDrop(set->displacedPositionsCopy);
  AVBDrop(set->displacedNormalsCopy);
}

void TexCoordWalk(TexWalk *w, OTNode *node) {
  if (!node)
    return;
  OTEntry *e = w->e;
  BinAVBSet *set = e->vb;
  PolyVBufAttr *uvAttr = &w->attr[0];
  // Displacement needs the tangents, so it depends on derive as well as on the displaced copies,
  // the viewport setting and the caller's flag. Deciding once per node keeps these tests out of
  // the polygon loop.
  int32_t derive = w->positions && (e->requestFlags & kDerivBits);
  int32_t displace = derive && w->normals && set->displacedPositionsCopy &&
                     set->displacedNormalsCopy && GLDisplacement() && !w->noDisplacement;
  for (OTPolyEntry *pe = node->list; pe; pe = pe->next) {
    Polygon *p = pe->polygon;
    if (!CurveType(p) && p->vertexCount >= 3) {
      int32_t before = (int32_t)pe->firstVertex;
      // The generator writes straight into the entry's UV buffer at its cursor, so moving the
      // cursor to firstVertex puts the polygon in its place. The vertex count is how far the
      // cursor advanced: from 40 to 44 means 4.
      uvAttr->vertexCursor = before;
      PolyVBufGenPoly(p, w->scratch);
      uint32_t n = (uint32_t)(uvAttr->vertexCursor - before);
      if (!n) {
        PVVBLoopReport(16688, "OTAVB_TexCoordEnumerate(): PolyVBufGenPoly generated no vertices !");
      } else if (derive && pe->firstVertex + n <= e->vertexCount) {
        float *du = (float *)AVBGrab(set->dPdu, pe->firstVertex, n);
        float *dv = (float *)AVBGrab(set->dPdv, pe->firstVertex, n);
        float *ex = (float *)AVBGrab(set->derivExtras, pe->firstVertex, n);
        const float *uv = (const float *)AVBGrab(w->t->buffer, pe->firstVertex, n);
        // Must come after the UVs are written and before DisplacePolygon, which hands these
        // tangents to the displacement function.
        PolygonDerivatives(w->ot, e, pe, du, dv, ex, n, 1);
        if (displace)
          DisplacePolygon(w, node, pe, n, uv, du, dv, ex);
        AVBDrop(w->t->buffer);
        AVBDrop(set->dPdu);
        AVBDrop(set->dPdv);
        AVBDrop(set->derivExtras);
      }
    }
    if (pe->next == pe) {
      PVVBLoopReport(16692, "OTAVB_TexCoordEnumerate: loop in octree");
      break;
    }
  }
  for (int i = 0; i < 8; i++)
    TexCoordWalk(w, node->child[i]);
}

// Has to be called inside an open checkpoint section, whose end also ends the update. A null
// buffer is skipped, so callers can pass optional ones without a test.
void BeginArmed(AVB b, int32_t mode) {
  if (!b)
    return;
  AVBUpdateBegin(b, mode);
  CkptArm1(1, EndUpdateArm, b);
}

void BuildUVBuffer(MeshOT *ot, OTEntry *e, TexInfoEntry *t, int32_t *ioDispDone) {
  if (!e->vertexCount)
    return;
  BinAVBSet *set = e->vb;
  // A copy of the flag as it stood on entry. Setting *ioDispDone further down therefore doesn't
  // switch off the displacement of this build, only that of later builds given the same flag.
  int32_t dispDone = ioDispDone ? *ioDispDone : 0;
  // The generator keeps using these attributes: the walks set and read the cursors here while it
  // runs. They must stay alive until the armed handler has destroyed it.
  PolyVBufAttr attr[2];
  memset(attr, 0, sizeof attr);
  TexWalk w;
  memset(&w, 0, sizeof w);
  w.ot = ot, w.e = e, w.t = t, w.attr = attr;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DestroyGeneratorArm, &w.scratch);
  VMap *map = FindUVMap(ot->mesh, t->name);
  t->buffer = AVBCreateVCopy(AVB_CLASS_HYBRID, 2, e->vertexCount, NULL, 0);
  if (!map) {
    // Room for one polygon at a time, and at least one vertex so that the scratch buffers are
    // never created empty.
    uint32_t room = e->maxPolyVertices ? e->maxPolyVertices : 1;
    attr[0].kind = POLYVB_POSITION;
    attr[1].kind = POLYVB_NORMAL;
    CkptArm1(1, DestroyBufferArm, &attr[0].buffer);
    CkptArm1(1, DestroyBufferArm, &attr[1].buffer);
    attr[0].buffer = AVBCreateVCopy(AVB_CLASS_HYBRID, 3, room, NULL, 0);
    attr[1].buffer = AVBCreateVCopy(AVB_CLASS_HYBRID, 3, room, NULL, 0);
    w.scratch = PolyVBufCreate(ot->mesh, attr, 2);
    // Called before the updates below are opened, since it opens and closes updates on the UV and
    // derivative buffers itself.
    if (e->requestFlags & kDerivBits)
      DerivativeBuffers(ot, e);
    int32_t hold = (e->requestFlags & kDerivBits) &&
                   ((e->requestFlags & kDispBits) || MeshUVDerivativeClientCount());
    BeginArmed(attr[0].buffer, 0);
    BeginArmed(attr[1].buffer, 0);
    BeginArmed(t->buffer, 2);
    if (hold) {
      BeginArmed(set->dPdu, 0);
      BeginArmed(set->dPdv, 0);
      BeginArmed(set->derivExtras, 0);
    }
    ProjectionWalk(&w, e->root);
  } else {
    attr[0].kind = POLYVB_VMAP;
    attr[0].vmap = map;
    attr[0].buffer = t->buffer;
    w.scratch = PolyVBufCreate(ot->mesh, attr, 1);
    if (e->requestFlags & kDerivBits) {
      PolyVBufAttr *p = PVVBLayoutAttr(set, POLYVB_FILL, POLYVB_POSITION);
      // A position attribute whose cursor is still zero has had no vertices written, so it counts
      // as missing and the walk then makes no derivatives.
      w.positions = p && p->vertexCursor ? p->buffer : NULL;
      DestroyDerivatives(set);
      set->dPdu = AVBCreateVCopy(AVB_CLASS_HYBRID, 3, e->vertexCount, NULL, 0);
      set->dPdv = AVBCreateVCopy(AVB_CLASS_HYBRID, 3, e->vertexCount, NULL, 0);
      set->derivExtras = AVBCreateVCopy(AVB_CLASS_HYBRID, 6, e->vertexCount, NULL, 0);
      PolyVBufAttr *n = PVVBLayoutAttr(set, POLYVB_FILL, POLYVB_NORMAL);
      w.normals = n ? n->buffer : NULL;
      if ((e->requestFlags & kDispBits) && !dispDone) {
        // With mode 1 and no vertex, the displacement function is asked for its largest
        // displacement instead of moving a point. The answer replaces maxDisp here, whereas
        // DisplacedDerivRefresh only ever raises it.
        DispSample s;
        memset(&s, 0, sizeof s);
        s.bin = e->bin;
        s.mode = 1;
        s.largestDisp = 0.0;
        if (MeshVBDispFunc disp = PVVBDispFunc())
          disp(e->dispContext, &s, e->requestFlags, e);
        e->maxDisp = s.largestDisp;
        if (ioDispDone)
          *ioDispDone = 1;
      }
    }
    BeginArmed(t->buffer, 0);
    if (w.positions) {
      BeginArmed(set->dPdu, 0);
      BeginArmed(set->dPdv, 0);
      BeginArmed(set->derivExtras, 0);
      BeginArmed(w.positions, 0);
      if (w.normals && set->displacedPositionsCopy) {
        PolyVBufAttr *tri = PVVBLayoutAttr(set, POLYVB_FILL, POLYVB_TRIANGLES);
        w.triangles = tri ? tri->buffer : NULL;
        BeginArmed(w.normals, 0);
        BeginArmed(set->displacedPositionsCopy, 0);
        BeginArmed(set->displacedNormalsCopy, 0);
        BeginArmed(w.triangles, 2);
      }
    }
    if (e->requestFlags & kDerivBits)
      ResetSamples(e);
    w.noDisplacement = dispDone;
    TexCoordWalk(&w, e->root);
    // The medians have to be read before PVVBSamplesFree, because the sorted lists point into the
    // store it frees.
    Medians(e);
    PVVBSamplesFree(e);
  }
  CkptEnd();
  // Displacement may have moved vertices outside the old boxes, so the node bounds are worked out
  // again, for all bins of layer 1 and not just this one.
  if (e->requestFlags & kDispBits) {
    OTSortLayer(ot, 1);
    for (uint32_t i = 0; i < ot->byOrder[1].count; i++)
      PVVBNodeBounds(((OTEntry *)ot->byOrder[1].elements[i])->root);
  }
}

/* Discards an entry's key-dependent state after a change of key. */
void DiscardEntry(TexInfoEntry *t) {
  PVVBDestroyBuffer(&t->buffer);
  t->projection = NULL;
  OrdFree(&t->users);
}

TexInfoEntry *NewEntry(OTEntry *e) {
  TexInfoEntry *t = (TexInfoEntry *)PVAlloc(1, sizeof(TexInfoEntry));
  memset(t, 0, sizeof *t);
  OrdInit(&t->users);
  if (CKPT_BEGIN()) {
    PVFree(t, 1, sizeof *t);
    CkptPropagate();
    return NULL;
  }
  // The append may raise. The section around it frees the entry in that case and passes the
  // failure on, so the list never keeps a half-added entry.
  OrdAppend(&e->texInfos, t);
  CkptEnd();
  e->texInfoCount = e->texInfos.count;
  return t;
}

// Null elements are ignored, so an entry claimed only with a null user token counts as free and
// can be recycled.
bool HasUser(const TexInfoEntry *t) {
  for (uint32_t i = 0; i < t->users.count; i++)
    if (t->users.elements[i])
      return true;
  return false;
}

// A named request compares the name alone and ignores projection and keys. An unnamed one matches
// only unnamed entries, on the projection and both keys together.
bool Matches(const TexInfoEntry *t, const char *mapName, void *projection, int32_t key1,
             int32_t key2) {
  if (mapName)
    return t->name && !strcmp(t->name, mapName);
  return !t->name && t->projection == projection && t->key1 == key1 && t->key2 == key2;
}

}  // namespace

void PVVBTexInfoFree(TexInfoEntry *t) {
  if (!t)
    return;
  PVVBDestroyBuffer(&t->buffer);
  FreeName(&t->name);
  OrdFree(&t->users);
  PVFree(t, 1, sizeof *t);
}

// PVFree needs the count that was allocated, so the capacity is cleared only after the store is
// freed. The medians live in the entry and survive this.
void PVVBSamplesFree(OTEntry *e) {
  if (e->sampleStore)
    PVFree(e->sampleStore, e->sampleCapacity, 6 * sizeof(float));
  e->sampleStore = NULL;
  e->sampleCapacity = 0;
  OrdFree(&e->duSamples);
  OrdFree(&e->dvSamples);
}

/*
** MeshVBValidateTexInfo: takes (octree, bin, displacement context, user
** token, a word not read, derivatives out or null, medians out or null, UV
** function data, request flags, projection, UV map name or null, key 1,
** key 2, entry number out or null, per-redraw displacement flag in out or
** null, replaced buffer out or null); the bin's UV buffer for the key
** (built when missing), null when the bin has no entry in the visible
** layer, no vertices, or a failure was caught.  The replaced buffer is
** already destroyed when it is reported.
*/
AVB MeshVBValidateTexInfo(MeshOT *octree, MeshBin *bin, void *dispContext, void *user,
                          void *reserved, AVB **outDerivatives, float *outMedians, void *uvData,
                          uint32_t flags, void *projection, const char *mapName, int32_t key1,
                          int32_t key2, int32_t *outIndex, int32_t *ioDispDone,
                          AVB *outReplaced) {
  (void)reserved;
  if (outReplaced)
    *outReplaced = NULL;
  if (outDerivatives)
    *outDerivatives = NULL;
  OTEntry *e = octree ? OTEntryFindBin(octree, 1, bin) : NULL;
  if (!e)
    return NULL;
  AVB result = NULL;
  // A failure raised anywhere below lands here and becomes a null result; nothing is passed on to
  // the caller.
  if (CKPT_BEGIN())
    return NULL;
  BinAVBSet *set = BinAVBSetOf(e);
  int32_t isSet = 0;
  void *tcData = MeshBinTCData(bin, &isSet);
  TexInfoEntry *chosen = NULL;
  int32_t number = 0;
  // When the bin's texture data is not set, the old entries are all thrown away with the
  // derivatives, and the new entry gets number 0.
  if (!isSet) {
    for (uint32_t i = 0; i < e->texInfos.count; i++) {
      TexInfoEntry *t = (TexInfoEntry *)e->texInfos.elements[i];
      if (outReplaced)
        *outReplaced = t->buffer;
      DestroyDerivatives(set);
      PVVBTexInfoFree(t);
    }
    e->texInfos.count = 0;
    chosen = NewEntry(e);
    if (mapName)
      chosen->name = CopyName(mapName);
    else
      chosen->key1 = key1, chosen->key2 = key2, chosen->projection = projection;
  } else {
    TexInfoEntry *match = NULL, *candidate = NULL;
    int32_t matchAt = -1, candidateAt = -1;
    for (uint32_t i = 0; i < e->texInfos.count; i++) {
      TexInfoEntry *t = (TexInfoEntry *)e->texInfos.elements[i];
      // The loop goes on after a match so that the user is taken out of the other entries too;
      // otherwise an entry the user has left would look occupied and could not be recycled.
      OrdRemoveElt(&t->users, user);
      if (match)
        continue;
      if (Matches(t, mapName, projection, key1, key2)) {
        match = t, matchAt = (int32_t)i;
      } else if (!candidate && !HasUser(t)) {
        OrdFree(&t->users);
        candidate = t, candidateAt = (int32_t)i;
      }
    }
    if (match) {
      chosen = match, number = matchAt;
    } else if (candidate) {
      chosen = candidate, number = candidateAt;
    } else {
      // Taken before the append, so the old count is the index of the new entry.
      number = (int32_t)e->texInfos.count;
      chosen = NewEntry(e);
    }
    int32_t changed = 0;
    if (!mapName) {
      if (chosen->projection != projection) {
        chosen->projection = NULL;
        changed = 1;
      }
      if (chosen->name) {
        FreeName(&chosen->name);
        changed = 1;
      }
      if (chosen->key1 != key1 || chosen->key2 != key2)
        changed = 1;
      chosen->key1 = key1, chosen->key2 = key2;
    } else if (!chosen->name || strcmp(chosen->name, mapName)) {
      FreeName(&chosen->name);
      chosen->name = CopyName(mapName);
      changed = 1;
    }
    if (changed) {
      if (outReplaced)
        *outReplaced = chosen->buffer;
      // The derivatives belong to the bin, not to the entry, so a new key makes them stale. They
      // are kept when the per-redraw flag says the displacement has already been done.
      if (!ioDispDone || !*ioDispDone)
        DestroyDerivatives(set);
      if (chosen->buffer)
        DiscardEntry(chosen);
    }
  }
  // Comes after DiscardEntry, which frees the user list and clears the projection; registering
  // earlier would lose both.
  OrdAppend(&chosen->users, user);
  chosen->projection = projection;
  e->dispContext = dispContext;
  e->uvData = uvData;
  // Flags add up over calls, so a later caller asking for less doesn't take derivatives or
  // displacement away from an earlier one.
  e->requestFlags |= flags;
  // A build for a UV map makes the derivatives itself. The second branch covers a bin whose UVs
  // exist already and which is asked for derivatives for the first time, or has lost them.
  if (!chosen->buffer)
    BuildUVBuffer(octree, e, chosen, ioDispDone);
  else if ((e->requestFlags & kDerivBits) && !e->vb->dPdu)
    DerivativeBuffers(octree, e);
  if ((e->requestFlags & 0x1) && outDerivatives) {
    // A borrowed pointer: normalsCopy stays owned by the set, and DestroyDerivatives just forgets
    // it.
    set->derivNormals = set->normalsCopy;
    *outDerivatives = &set->dPdu;
  }
  if (outMedians)
    outMedians[0] = e->medianDu, outMedians[1] = e->medianDv;
  MeshBinSetTCData(bin, tcData);
  if (outIndex)
    *outIndex = number;
  result = chosen->buffer;
  CkptEnd();
  return result;
}

/* ---- Changes -------------------------------------------------------------------------------- */

namespace {

/* UV map buffers: a named entry's values rewritten for the delta polygons; a lost map drops it. */
void UVMapBuffers(MeshOT *ot, OTEntry *e, TexInfoEntry *t) {
  VMap *map = FindUVMap(ot->mesh, t->name);
  // Without a map the buffer is dropped; without a buffer there is nothing to rewrite, and the
  // next validation builds it.
  if (!map || !t->buffer) {
    PVVBDestroyBuffer(&t->buffer);
    return;
  }
  PolyVBufAttr a;
  memset(&a, 0, sizeof a);
  a.mode = POLYVB_FILL;
  a.kind = POLYVB_VMAP;
  a.vmap = map;
  a.buffer = t->buffer;
  // A generator still held in tempBuf is destroyed before the pointer is overwritten. The new one
  // refers to the local attribute, which is why it is destroyed again before returning.
  PVVBDestroyGenerator(&e->tempBuf);
  e->tempBuf = PolyVBufCreate(ot->mesh, &a, 1);
  AVBUpdateBegin(t->buffer, 1);
  struct Refill {
    MeshOT *ot;
    OTEntry *e;
    PolyVBufAttr *a;
  } r = {ot, e, &a};
  auto visit = [](Polygon *p, void *data, void *) -> int32_t {
    Refill *r = (Refill *)data;
    if (p->hdr.marks & 0x8000)
      return 0;
    OTPolyEntry *pe = (OTPolyEntry *)XtraFastGetDB(r->ot->polyXtra, p);
    // The enumeration covers the changed polygons of the whole mesh, so those of other bins are
    // passed over; their firstVertex refers to other buffers.
    if (!pe || pe->entry != r->e)
      return 0;
    r->a->vertexCursor = (int32_t)pe->firstVertex;
    PolyVBufGenPoly(p, r->e->tempBuf);
    return 0;
  };
  MeshEnumeratePols(ot->mesh, 0x400, NULL, visit, &r, NULL, NULL);
  AVBUpdateEnd(t->buffer);
  PVVBDestroyGenerator(&e->tempBuf);
}

/*
** The state of a displaced derivative refresh: the counting and triangle
** generators with their attributes, the set's buffers, the first entry's UV
** buffer, and scratch runs for the largest polygon.
*/
struct DerivState {
  MeshOT *ot;
  OTEntry *e;
  PolyVBuf *counting, *triangles;
  PolyVBufAttr countAttr, triAttr;
  AVB positions, normals, uvs;
  float *pos, *nrm, *du, *dv, *ex, *uv;
  uint32_t room;
  uint32_t visits;
};

/* Writes n scratch values of a polygon into a buffer at its first vertex (update mode 1). */
void PutRun(AVB b, uint32_t first, const float *from, uint32_t n) {
  AVBUpdateBegin(b, 1);
  AVBSet(b, from, first, n);
  AVBUpdateEnd(b);
}

// Copies the run out and closes the update at once, so that no grab on the buffer is still open
// when the caller goes on.
void GetRun(AVB b, uint32_t first, float *to, uint32_t n, uint32_t dim) {
  AVBUpdateBegin(b, 3);
  memcpy(to, AVBGrab(b, first, n), (size_t)n * dim * sizeof(float));
  AVBDrop(b);
  AVBUpdateEnd(b);
}

/*
** The derivatives and, when asked, the displacement of one polygon.  The
** set's normals are written only when a vertex of the polygon was
** displaced: an undisplaced polygon keeps its own normals.
*/
int32_t PolygonDerivUpdate(Polygon *p, void *data, void *) {
  DerivState *st = (DerivState *)data;
  OTEntry *e = st->e;
  BinAVBSet *set = e->vb;
  if (p->hdr.marks & 0x8000)
    return 0;
  OTPolyEntry *pe = (OTPolyEntry *)XtraFastGetDB(st->ot->polyXtra, p);
  if (!pe || pe->entry != e)
    return 0;
  // A failure is swallowed here and ends only this polygon's refresh; returning 0 lets the
  // enumeration go on with the next one.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  PolyVBufResetCount(st->counting);
  PolyVBufCountPoly(p, st->counting);
  uint32_t n = (uint32_t)st->countAttr.vertexCursor, first = pe->firstVertex;
  // The scratch runs hold room vertices, so a larger polygon is skipped, as is one whose run would
  // pass the end of the bin.
  if (n && n <= st->room && first + n <= e->vertexCount) {
    GetRun(st->positions, first, st->pos, n, 3);
    GetRun(st->uvs, first, st->uv, n, 2);
    // Sampling is off, so a refresh leaves the medians as they were.
    PolygonDerivatives(st->ot, e, pe, st->du, st->dv, st->ex, n, 0);
    PutRun(set->dPdu, first, st->du, n);
    PutRun(set->dPdv, first, st->dv, n);
    PutRun(set->derivExtras, first, st->ex, n);
    MeshVBDispFunc disp = PVVBDispFunc();
    // st->normals is only a switch here: DisplacedDerivRefresh leaves it null unless the bin is to
    // be displaced.
    if (st->normals && st->triangles && set->displacedPositionsCopy &&
        set->displacedNormalsCopy && disp) {
      AVB copies[2] = {set->displacedPositionsCopy, set->displacedNormalsCopy};
      for (AVB b : copies) {
        AVBUpdateBegin(b, 1);
        CkptArm1(1, EndUpdateArm, b);
      }
      AVBUpdateBegin(st->triAttr.buffer, 1);
      CkptArm1(1, EndUpdateArm, st->triAttr.buffer);
      // The cursors start from zero for each polygon, so the triangle indices are already local to
      // it. That is why, unlike in DisplacePolygon, firstVertex isn't subtracted below.
      PolyVBufResetCount(st->triangles);
      PolyVBufGenPoly(p, st->triangles);
      uint32_t prims = (uint32_t)st->triAttr.primCursor;
      float *cp = (float *)AVBGrab(copies[0], first, n);
      float *cn = (float *)AVBGrab(copies[1], first, n);
      // The buffer is grabbed only when there are triangles, and the drop further down tests the
      // same pointer, so grabs and drops stay paired.
      const uint32_t *tri = prims ? (const uint32_t *)AVBGrab(st->triAttr.buffer, 0, prims) : NULL;
      int32_t any = 0;
      for (uint32_t i = 0; i < n; i++) {
        float *q = st->pos + 3 * i, *m = st->nrm + 3 * i;
        memcpy(q, cp + 3 * i, 3 * sizeof(float));
        memcpy(m, cn + 3 * i, 3 * sizeof(float));
        DispSample s;
        memset(&s, 0, sizeof s);
        s.bin = e->bin;
        s.position = s.positionCopy = q;
        s.normal = m;
        s.uv = st->uv + 2 * i;
        s.dPdu = st->du + 3 * i, s.dPdv = st->dv + 3 * i, s.extras = st->ex + 6 * i;
        if (disp(e->dispContext, &s, e->requestFlags, e)) {
          if (s.position != q)
            memcpy(q, s.position, 3 * sizeof(float));
          PVVBBoxWiden(pe->min, q);
          m[0] = m[1] = m[2] = 0;
          any = 1;
        }
      }
      if (any) {
        for (uint32_t t = 0; t < prims; t++) {
          uint32_t a = tri[3 * t], b = tri[3 * t + 1], c = tri[3 * t + 2];
          if (a >= n || b >= n || c >= n)
            continue;
          const float *A = st->pos + 3 * a, *B = st->pos + 3 * b, *C = st->pos + 3 * c;
          float e1[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
          float e2[3] = {C[0] - A[0], C[1] - A[1], C[2] - A[2]};
          float f[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                        e1[0] * e2[1] - e1[1] * e2[0]};
          for (uint32_t v : {a, b, c})
            for (int k = 0; k < 3; k++)
              st->nrm[3 * v + k] += f[k];
        }
        for (uint32_t i = 0; i < n; i++)
          VNormalizeF((FVector *)(st->nrm + 3 * i));
      }
      if (tri)
        AVBDrop(st->triAttr.buffer);
      AVBDrop(copies[0]);
      AVBDrop(copies[1]);
      /* The displaced values go to the displaced copies: the bin's own positions stay. */
      if (any) {
        // Writes the scratch values back while the updates armed above are still open; CkptEnd
        // closes them.
        AVBSet(copies[0], st->pos, first, n);
        AVBSet(copies[1], st->nrm, first, n);
      }
    }
  }
  CkptEnd();
  st->visits++;
  return 0;
}

void FreeDerivState(void *data) {
  DerivState *st = (DerivState *)data;
  PVVBDestroyGenerator(&st->counting);
  PVVBDestroyGenerator(&st->triangles);
  PVVBDestroyBuffer(&st->triAttr.buffer);
  float **runs[6] = {&st->pos, &st->nrm, &st->du, &st->dv, &st->ex, &st->uv};
  const uint32_t dims[6] = {3, 3, 3, 3, 6, 2};
  for (int i = 0; i < 6; i++)
    if (*runs[i]) {
      // The count and size must equal those given to PVAlloc, so this table of dimensions has to
      // match the one in DisplacedDerivRefresh, and room must not change once the runs exist.
      PVFree(*runs[i], st->room, dims[i] * sizeof(float));
      *runs[i] = NULL;
    }
}

/*
** Derivative refresh of a bin after a delta change: every polygon (a
** sculpt stroke: the changed ones) gets its derivatives again and, while
** the bin is shown displaced, its displacement.  A bin that keeps
** derivative buffers is refreshed even when it is not displaced, so that
** they follow the moved points.
*/
void DisplacedDerivRefresh(MeshOT *ot, OTEntry *e) {
  TexInfoEntry *t = FirstTexInfo(e);
  BinAVBSet *set = e->vb;
  if (!t || !e->vertexCount || !FindUVMap(ot->mesh, t->name) || !(e->requestFlags & kDerivBits))
    return;
  // Goes on if the bin wants displacement, a derivative client exists, or derivative buffers are
  // already there to be kept current.
  if (!(e->requestFlags & kDispBits) && !MeshUVDerivativeClientCount() && !set->dPdu)
    return;
  if (!t->buffer)
    return;
  DerivState st;
  memset(&st, 0, sizeof st);
  st.ot = ot, st.e = e;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // Armed before anything is created. The state starts zeroed, so the handler frees whatever
  // exists at that moment, on the early return as well.
  CkptArm1(1, FreeDerivState, &st);
  DerivativeBuffers(ot, e);
  if (!set->dPdu) {
    CkptEnd();
    return;
  }
  st.room = e->maxPolyVertices ? e->maxPolyVertices : 1;
  PolyVBufAttr *positions = PVVBLayoutAttr(set, POLYVB_FILL, POLYVB_POSITION);
  PolyVBufAttr *normals = PVVBLayoutAttr(set, POLYVB_FILL, POLYVB_NORMAL);
  st.positions = positions ? positions->buffer : NULL;
  // Set only if the bin both asked for displacement and is shown displaced. Otherwise the triangle
  // generator below isn't made and the visitor refreshes the derivatives alone.
  st.normals = (e->requestFlags & kDispBits) && normals && PVVBDisplaced(e) ? normals->buffer : NULL;
  st.uvs = t->buffer;
  if (st.normals) {
    st.triAttr.kind = POLYVB_TRIANGLES;
    st.triAttr.buffer = AVBCreateICopy(AVB_CLASS_HYBRID, 3, 6 * st.room, NULL, 0);
    st.triangles = PolyVBufCreate(ot->mesh, &st.triAttr, 1);
  }
  st.countAttr.kind = POLYVB_POSITION;
  st.counting = PolyVBufCreate(ot->mesh, &st.countAttr, 1);
  float **runs[6] = {&st.pos, &st.nrm, &st.du, &st.dv, &st.ex, &st.uv};
  const uint32_t dims[6] = {3, 3, 3, 3, 6, 2};
  for (int i = 0; i < 6; i++)
    *runs[i] = (float *)PVAlloc(st.room, dims[i] * sizeof(float));
  if (MeshVBDispFunc disp = PVVBDispFunc()) {
    DispSample s;
    memset(&s, 0, sizeof s);
    s.bin = e->bin;
    s.mode = 1;
    disp(e->dispContext, &s, e->requestFlags, e);
    // The bound is only raised, because a stroke refreshes part of the mesh and untouched polygons
    // may still reach as far as the old maximum.
    if (s.largestDisp > e->maxDisp)
      e->maxDisp = s.largestDisp;
  }
  if (st.positions)
    MeshEnumeratePols(ot->mesh, MeshIsStroke(ot->mesh) ? 0x400 : 0, NULL, PolygonDerivUpdate, &st,
                      NULL, NULL);
  CkptEnd();
}

}  // namespace

namespace {

struct ClientRefill {
  MeshOT *ot;
  PolyVBufAttr *attr;
  PolyVBuf *buf;
};

/* The UV-client refill visitor: a visible polygon written at its first UV-client vertex. */
int32_t RefillClientPolygon(Polygon *p, void *data, void *) {
  ClientRefill *r = (ClientRefill *)data;
  if (p->hdr.marks & 0x8000)
    return 0;
  OTPolyEntry *pe = (OTPolyEntry *)XtraFastGetDB(r->ot->polyXtra, p);
  if (!pe)
    return 0;
  // Relies on the numbering CountClientPolygon stored. Writing in place is right only while the
  // polygons keep their vertex counts, since a longer one would run into its neighbour's values.
  r->attr->vertexCursor = (int32_t)pe->firstUVVertex;
  PolyVBufGenPoly(p, r->buf);
  return 0;
}

void DestroyFillArm(void *c) { PVVBDestroyGenerator(&((UVClient *)c)->fill); }

/* One UV client's values rewritten in place for the polygons of a mode.  Raises. */
void RefillClient(MeshOT *ot, UVClient *c, uint32_t mode) {
  PolyVBufAttr a;
  memset(&a, 0, sizeof a);
  a.kind = POLYVB_VMAP;
  a.vmap = c->map;
  a.buffer = c->values;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // Takes the client and not the generator, so it can be armed before the generator is made. The
  // generator must not outlive this call, because it refers to the local attribute.
  CkptArm1(1, DestroyFillArm, c);
  c->fill = PolyVBufCreate(ot->mesh, &a, 1);
  ClientRefill r = {ot, &a, c->fill};
  AVBUpdateBegin(c->values, 1);
  CkptArm1(1, EndUpdateArm, c->values);
  MeshEnumeratePols(ot->mesh, mode, NULL, RefillClientPolygon, &r, NULL, NULL);
  CkptEnd();
}

/* Every UV client's values rewritten in place for the polygons of a mode (0x400: changed ones). */
void RefillClients(MeshOT *ot, uint32_t mode) {
  for (uint32_t i = 0; i < ot->uvClients.count; i++) {
    UVClient *c = (UVClient *)ot->uvClients.elements[i];
    // Without the shared index buffers the client numbering has not been laid out, so there is
    // nothing to write in place.
    if (c->values && ot->uvIndexAVB[0])
      RefillClient(ot, c, mode);
  }
}

}  // namespace

void PVVBTexInfoChanges(MeshOT *ot, uint32_t mask) {
  // Without the delta bit the mask must equal one of the two values exactly; a combination of them
  // refills nothing.
  if ((mask & MESH_CHG_DELTA) && (mask & 0xE00))
    RefillClients(ot, 0x400);
  else if (!(mask & MESH_CHG_DELTA) && (mask == MESH_CHG_POSITIONS || mask == MESH_CHG_UVBOUND))
    RefillClients(ot, 0);
  for (uint32_t i = 0; i < ot->byOrder[1].count; i++) {
    OTEntry *e = (OTEntry *)ot->byOrder[1].elements[i];
    if ((mask & MESH_CHG_DELTA) && ot->vbInUse && e->texInfos.count &&
        (PVVBDisplaced(e) || e->vb->dPdu))
      DisplacedDerivRefresh(ot, e);
    for (uint32_t k = 0; k < e->texInfos.count; k++) {
      TexInfoEntry *t = (TexInfoEntry *)e->texInfos.elements[k];
      if (mask & MESH_CHG_DELTA) {
        // Projected coordinates depend on the points, so the whole buffer goes and is built again
        // on demand. Coordinates from a map change only where the map did, so those are rewritten
        // for the changed polygons.
        if (!t->name)
          PVVBDestroyBuffer(&t->buffer);
        else if (mask & 0xE00)
          UVMapBuffers(ot, e, t);
      } else if (mask == MESH_CHG_POSITIONS && !t->name) {
        PVVBDestroyBuffer(&t->buffer);
      } else if (mask == MESH_CHG_UVBOUND && t->name) {
        PVVBDestroyBuffer(&t->buffer);
      }
    }
  }
}

/* ---- UV clients ------------------------------------------------------------------------------ */

namespace {

struct ClientFill {
  MeshOT *ot;
  PolyVBuf *buf;
  PolyVBufAttr *first;
  int32_t count;
};

int32_t CountClientPolygon(Polygon *p, void *data, void *) {
  ClientFill *f = (ClientFill *)data;
  if (p->hdr.marks & 0x8000)
    return 0;
  OTPolyEntry *pe = (OTPolyEntry *)XtraGetAlloc(f->ot->polyXtra, p);
  // Stored before the polygon is counted, so it is the sum of the vertices before it. Polygons of
  // 4, 3 and 4 vertices get 0, 4 and 7, and the cursor ends at 11, the size to allocate.
  pe->firstUVVertex = (uint32_t)f->first->vertexCursor;
  PolyVBufCountPoly(p, f->buf);
  return 0;
}

int32_t WriteClientPolygon(Polygon *p, void *data, void *) {
  ClientFill *f = (ClientFill *)data;
  // Must skip the same polygons as CountClientPolygon and meet them in the same order: the cursor
  // just runs on from zero, and firstUVVertex is right only if both passes agree.
  if (!(p->hdr.marks & 0x8000))
    PolyVBufGenPoly(p, f->buf);
  return 0;
}

/* Counts, allocates and writes the attributes over every visible polygon; 0 when none counted. */
int32_t FillAttrs(MeshOT *ot, PolyVBufAttr *a, int32_t n, PolyVBuf **keep) {
  ClientFill f = {ot, NULL, a, 0};
  // The handlers go into the caller's open section and point into the caller's variables, so the
  // attributes and the generator pointer have to live until that section ends.
  CkptArm1(1, DestroyGeneratorArm, keep);
  f.buf = *keep = PolyVBufCreate(ot->mesh, a, n);
  PolyVBufResetCount(f.buf);
  MeshEnumeratePols(ot->mesh, 0, NULL, CountClientPolygon, &f, NULL, NULL);
  if (!a[0].vertexCursor)
    return 0;
  for (int32_t i = 0; i < n; i++)
    CkptArm1(0, DestroyBufferArm, &a[i].buffer);
  PolyVBufAllocate(f.buf, AVB_CLASS_HYBRID);
  // The counting pass left the cursors at the end, so they are reset or the writing pass would
  // start beyond the buffers.
  PolyVBufResetCount(f.buf);
  for (int32_t i = 0; i < n; i++)
    AVBUpdateBegin(a[i].buffer, 0);
  MeshEnumeratePols(ot->mesh, 0, NULL, WriteClientPolygon, &f, NULL, NULL);
  for (int32_t i = 0; i < n; i++)
    AVBUpdateEnd(a[i].buffer);
  return 1;
}

void FillClient(MeshOT *ot, UVClient *c) {
  PolyVBufAttr a[3];
  memset(a, 0, sizeof a);
  a[0].kind = POLYVB_VMAP;
  a[0].vmap = c->map;
  a[1].kind = POLYVB_OUTLINE;
  a[2].kind = POLYVB_TRIANGLES;
  // Outlines and triangles are made only while the octree has none. Clients number the same
  // visible polygons in the same order, so one pair of index buffers serves them all.
  int32_t n = ot->uvIndexAVB[0] ? 1 : 3;
  c->owner = ot;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (FillAttrs(ot, a, n, &c->fill)) {
    // The old values go only once the new ones are complete, so a failure during the fill leaves
    // the client as it was.
    PVVBDestroyBuffer(&c->values);
    c->values = a[0].buffer;
    if (n == 3) {
      ot->uvIndexAVB[0] = a[1].buffer;
      ot->uvIndexAVB[1] = a[2].buffer;
    }
  }
  CkptEnd();
}

void FillClientColour(MeshOT *ot, UVClient *c, VMap *colourMap) {
  PolyVBufAttr a;
  memset(&a, 0, sizeof a);
  a.kind = POLYVB_VMAP;
  a.vmap = colourMap;
  PolyVBuf *g = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // Runs over the same polygons in the same order as the UV values, so colour i belongs to UV
  // vertex i and the shared index buffers fit both.
  if (FillAttrs(ot, &a, 1, &g))
    c->colour = a.buffer;
  CkptEnd();
}

UVClient *FindClient(MeshOT *ot, VMap *map) {
  for (uint32_t i = 0; i < ot->uvClients.count; i++) {
    UVClient *c = (UVClient *)ot->uvClients.elements[i];
    if (c->map == map)
      return c;
  }
  return NULL;
}

void FreeClient(UVClient *c) {
  PVVBDestroyBuffer(&c->values);
  PVVBDestroyBuffer(&c->colour);
  PVVBDestroyGenerator(&c->fill);
  PVFree(c, 1, sizeof *c);
}

AVB ValidateClient(VMap *map, VMap *colourMap, MeshOT *ot, AVB *outLines, AVB *outTriangles,
                   AVB *outColour) {
  if (!map || !ot)
    return NULL;
  AVB result = NULL;
  if (CKPT_BEGIN())
    return NULL;
  UVClient *c = FindClient(ot, map);
  if (!c) {
    c = (UVClient *)PVAlloc(1, sizeof(UVClient));
    memset(c, 0, sizeof *c);
    c->map = map;
    CkptArm1(0, FreeClientArm, c);
    OrdAppend(&ot->uvClients, c);
  }
  // The test on the index buffer matters too: existing values are of no use without it, and a fill
  // then makes all three buffers together.
  if (!c->values || !ot->uvIndexAVB[0])
    FillClient(ot, c);
  // An existing colour buffer is returned whatever colour map is passed. MeshVBUVClientRemoveColor
  // has to drop it before another map can take effect.
  if (colourMap && !c->colour && ot->uvIndexAVB[0])
    FillClientColour(ot, c, colourMap);
  if (outColour)
    *outColour = c->colour;
  if (outLines)
    *outLines = ot->uvIndexAVB[0];
  if (outTriangles)
    *outTriangles = ot->uvIndexAVB[1];
  result = ot->uvIndexAVB[0] ? c->values : NULL;
  CkptEnd();
  return result;
}

MeshOT *CurrentOctree(Mesh *mesh) { return PVOctreeData(mesh); }

}  // namespace

void PVVBUVClientsFree(MeshOT *ot) {
  // Clients go before the shared index buffers, which belong to the octree and are freed once
  // here, not per client.
  for (uint32_t i = 0; i < ot->uvClients.count; i++)
    FreeClient((UVClient *)ot->uvClients.elements[i]);
  OrdFree(&ot->uvClients);
  PVVBDestroyBuffer(&ot->uvIndexAVB[0]);
  PVVBDestroyBuffer(&ot->uvIndexAVB[1]);
}

/*
** MeshVBUVClientValidate: takes (map, octree, lines out, triangles out or
** null); the client's UV values (one per vertex of the shared UV index
** buffers, filled when missing), null when the mesh has no drawable
** vertex or a failure was caught.
*/
AVB MeshVBUVClientValidate(VMap *map, MeshOT *octree, AVB *outLines, AVB *outTriangles) {
  return ValidateClient(map, NULL, octree, outLines, outTriangles, NULL);
}

/* MeshVBUVClientValidateColor: the same, with the colour map's values through outColour. */
AVB MeshVBUVClientValidateColor(VMap *map, VMap *colourMap, MeshOT *octree, AVB *outLines,
                                AVB *outTriangles, AVB *outColour) {
  return ValidateClient(map, colourMap, octree, outLines, outTriangles, outColour);
}

/*
** MeshVBUVClientGetPolyAVB: takes (octree, client index, polygon, first
** vertex out); the UV values of the client at the index with the
** polygon's first vertex in them; null for an index outside the list.
*/
AVB MeshVBUVClientGetPolyAVB(MeshOT *octree, int32_t clientIndex, Polygon *polygon,
                             uint32_t *outFirst) {
  // The sign is tested before the cast, which would turn -1 into a huge index. On a null return
  // *outFirst is left untouched.
  if (!octree || clientIndex < 0 || (uint32_t)clientIndex >= octree->uvClients.count)
    return NULL;
  UVClient *c = (UVClient *)octree->uvClients.elements[clientIndex];
  OTPolyEntry *pe = polygon ? (OTPolyEntry *)XtraFastGetDB(octree->polyXtra, polygon) : NULL;
  // A polygon that is null or has no entry reports 0, which is also a valid first vertex, so the
  // caller can't tell the two apart from this value.
  if (outFirst)
    *outFirst = pe ? pe->firstUVVertex : 0;
  return c->values;
}

/* MeshVBGetUVClientCount: takes an octree; its number of UV clients. */
int32_t MeshVBGetUVClientCount(MeshOT *octree) {
  return octree ? (int32_t)octree->uvClients.count : 0;
}

/* MeshVBUVClientRemove: takes (map, mesh); the map's client and its buffers gone (none: nothing). */
void MeshVBUVClientRemove(VMap *map, Mesh *mesh) {
  MeshOT *ot = CurrentOctree(mesh);
  UVClient *c = ot ? FindClient(ot, map) : NULL;
  if (!c)
    return;
  // Taken off the list before it is freed, so the list never holds a dead pointer. The shared
  // index buffers stay for the other clients.
  OrdRemoveElt(&ot->uvClients, c);
  FreeClient(c);
}

/* MeshVBUVClientRemoveColor: takes (map, mesh); only the client's colour buffer goes. */
void MeshVBUVClientRemoveColor(VMap *map, Mesh *mesh) {
  MeshOT *ot = CurrentOctree(mesh);
  if (UVClient *c = ot ? FindClient(ot, map) : NULL)
    PVVBDestroyBuffer(&c->colour);
}
