/*
** The subdivision type's polygon operations: validity, bounds,
** tessellation, edge curves and hard edges, and the vertex-buffer state a
** polygon vertex buffer keeps for the type.  They read the mesh's geometry
** channel, the sector patches and the templates; while the mesh shows its
** cage they hand the polygon to the face type's operation of the same slot.
**
** The arrays tessellate and curveSegment hand out are the data's scratch:
** valid until the next call for the same mesh, one thread at a time.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

namespace {

PolyType *FaceType() { return PolyTypeCodeLookup(POLYTYPE_FACE_CODE); }

int32_t SizeOk(const Polygon *p) { return p && p->vertexCount >= 3 && p->vertexCount <= 255; }

/* The mesh's subdivision data, or null; failures are absorbed. */
SUBDData *Data(Mesh *mesh) {
  SUBDChannel *ch = SUBDGeometry(mesh);
  return ch ? ch->data : NULL;
}

void Grow(float *box, const float *p) {
  for (int i = 0; i < 3; i++) {
    if (p[i] < box[i])
      box[i] = p[i];
    if (p[i] > box[3 + i])
      box[3 + i] = p[i];
  }
}

/*
** The data's scratch serves one thread at a time: a second thread entering
** while the first fills it is a caller's fault, reported as a failed check.
*/
void ScratchEnter(SUBDData *d) {
  if (__atomic_fetch_add(&d->scratchUsers, 1, __ATOMIC_ACQ_REL) != 0)
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "ptch", __LINE__, "subdivision scratch",
              "used by two threads at once");
}
void ScratchLeave(SUBDData *d) { __atomic_fetch_sub(&d->scratchUsers, 1, __ATOMIC_ACQ_REL); }

}  // namespace

/* SUBDSectorPatchPosition: the position-only evaluation: rows at u (cached), then the quadratic in v. */
void SUBDSectorPatchPosition(SUBDSectorPatch *patch, float u, float v, float *out) {
  if (u != patch->cachedU) {
    SUBDQuadBezierEval(patch->p[0], patch->p[1], patch->p[2], patch->rows[0], u);
    SUBDQuadBezierEval(patch->p[3], patch->p[4], patch->p[5], patch->rows[1], u);
    SUBDQuadBezierEval(patch->p[6], patch->p[7], patch->p[8], patch->rows[2], u);
    patch->cachedU = u;
  }
  SUBDQuadBezierEval(patch->rows[0], patch->rows[1], patch->rows[2], out, v);
}

/* SUBDIsValid: 1 for a polygon of 3 to 255 vertices, else 0. */
int32_t SUBDIsValid(Polygon *polygon, Mesh *mesh) {
  (void)mesh;
  return SizeOk(polygon);
}

/*
** SUBDTessCount: the tessellation's primitive size, vertex and primitive
** counts (quads of the shared template; in cage mode the face type's
** triangles).  All zero for a polygon outside 3..255 vertices or a mesh
** without subdivision data.
*/
void SUBDTessCount(Polygon *polygon, Mesh *mesh, PolyTess *tess) {
  tess->primSize = 0, tess->vertexCount = 0, tess->primCount = 0;
  SUBDData *d = SizeOk(polygon) ? Data(mesh) : NULL;
  if (!d)
    return;
  int32_t n = polygon->vertexCount;
  if (d->cage) {
    tess->primSize = 3, tess->vertexCount = n, tess->primCount = n - 2;
    return;
  }
  SUBDTessTemplate *t = SUBDTessTemplateShared(d->geometry, NULL, n);
  if (!t)
    return;
  tess->primSize = 4, tess->vertexCount = (int32_t)t->numVerts, tess->primCount = (int32_t)t->numQuads;
}

/*
** SUBDTessellate: the polygon's surface as the quads of the shared
** template, positions (and normals when asked) evaluated on its sector
** patches, corner weights from the template; the face type's
** triangulation in cage mode.  primSize 0 when nothing is made.
*/
void SUBDTessellate(Polygon *polygon, Mesh *mesh, PolyTess *tess) {
  tess->primSize = 0;
  SUBDData *d = SizeOk(polygon) ? Data(mesh) : NULL;
  if (!d)
    return;
  int32_t n = polygon->vertexCount;
  if (d->cage) {
    PolyType *face = FaceType();
    if (face && face->tessellate) {
      MeshMetaValidate((MeshMeta *)face->metaKind, mesh);
      ((PolyTypeTessFunc)face->tessellate)(polygon, mesh, tess);
    }
    return;
  }
  SUBDChannel *ch = d->geometry;
  if (!ch || !ch->valid || !SUBDPolyRecOf(ch, polygon))
    return;
  SUBDTessTemplate *t = SUBDTessTemplateShared(ch, NULL, n);
  if (!t || d->pairBuffer.capacity < t->numVerts)
    return;
  int32_t normals = (tess->request & POLYTESS_NORMALS) != 0;
  SUBDSampleBuf *s = &d->pairBuffer;
  ScratchEnter(d);
  SUBDSectorPatch patch;
  patch.step = 0.8f / (float)t->segments;
  int32_t sector = -1;
  for (uint32_t i = 0; i < t->numVerts; i++) {
    const SUBDSample *sm = t->samples + i;
    if (sm->sector != sector) {
      sector = sm->sector;
      SUBDSectorPatchLoad(ch, polygon, &patch, sector, normals);
    }
    if (normals)
      SUBDSectorPatchEval(&patch, s->positions + 3 * i, s->normals + 3 * i, sm->u, sm->v);
    else
      SUBDSectorPatchPosition(&patch, sm->u, sm->v, s->positions + 3 * i);
  }
  tess->primSize = 4;
  tess->primCount = (int32_t)t->numQuads;
  tess->vertexCount = (int32_t)t->numVerts;
  tess->indices = &t->quads[0][0];
  tess->influences = n;
  tess->sources = (int32_t *)t->cornerIndices;
  tess->weights = t->cornerWeights;
  tess->positions = s->positions;
  tess->normals = normals ? s->normals : NULL;
  ScratchLeave(d);
}

/*
** SUBDBound: grows nothing and stores the box (minimum, then maximum) of
** every control point of the polygon's sector patches and its cage
** corners; the face type's box in cage mode; box untouched without a
** record.
*/
void SUBDBound(Polygon *polygon, Mesh *mesh, MeshPointPositions *positions, float *box) {
  SUBDData *d = SizeOk(polygon) ? Data(mesh) : NULL;
  if (!d)
    return;
  if (d->cage) {
    PolyType *face = FaceType();
    if (face && face->bound)
      ((PolyTypeBoundFunc)face->bound)(polygon, mesh, positions, box);
    return;
  }
  SUBDChannel *ch = d->geometry;
  SUBDPolyRec *r = SUBDPolyRecOf(ch, polygon);
  if (!r)
    return;
  if (positions)
    ch->pointPositions = positions;
  float b[6];
  memcpy(b, r->centre, sizeof(float) * 3);
  memcpy(b + 3, r->centre, sizeof(float) * 3);
  for (int32_t k = 0; k < r->cornerCount; k++) {
    const SUBDCornerRec *c = r->corners + k;
    Grow(b, ch->value(ch, polygon->vertices[k], polygon));
    SUBDVertRec *v = SUBDVertRecOf(ch, polygon->vertices[k]);
    if (v)
      Grow(b, v->corner);
    Grow(b, c->middle);
    Grow(b, c->sub);
    Grow(b, c->edge->middle);
    Grow(b, c->edge->end1);
    Grow(b, c->edge->end2);
  }
  memcpy(box, b, sizeof b);
}

/*
** SUBDCurveSegment: the polyline (2L + 1 points, L the data's level) of
** edge seg->segment: two quadratic halves meeting at the edge's middle;
** the face type's segment in cage mode; count 0 when none is made.
*/
void SUBDCurveSegment(Polygon *polygon, Mesh *mesh, PolyCurveSeg *seg) {
  seg->count = 0, seg->count2 = 0, seg->second = NULL;
  int32_t k = seg->segment;
  if (!SizeOk(polygon) || k < 0 || k >= polygon->vertexCount)
    return;
  SUBDData *d = Data(mesh);
  if (!d)
    return;
  if (d->cage) {
    PolyType *face = FaceType();
    if (face && face->curveSegment)
      ((PolyTypeCurveSegFunc)face->curveSegment)(polygon, mesh, seg);
    return;
  }
  SUBDChannel *ch = d->geometry;
  SUBDPolyRec *r = SUBDPolyRecOf(ch, polygon);
  if (!r)
    return;
  int32_t n = polygon->vertexCount, L = d->level;
  ScratchEnter(d);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    ScratchLeave(d);
    return;
  }
  SUBDScratchReserve(&d->pairBuffer, (uint32_t)(2 * L + 1));
  CkptEnd();
  SUBDVertRec *A = SUBDVertRecOf(ch, polygon->vertices[k]);
  SUBDVertRec *B = SUBDVertRecOf(ch, polygon->vertices[(k + 1) % n]);
  const SUBDEdgeRec *e = r->corners[k].edge;
  if (!A || !B || !e) {
    ScratchLeave(d);
    return;
  }
  int32_t aFrom = e->from->vertex == polygon->vertices[k];
  const float *endA = aFrom ? e->end1 : e->end2, *endB = aFrom ? e->end2 : e->end1;
  float *pts = d->pairBuffer.positions;
  memcpy(pts, A->corner, sizeof(float) * 3);
  memcpy(pts + 3 * L, e->middle, sizeof(float) * 3);
  memcpy(pts + 6 * L, B->corner, sizeof(float) * 3);
  for (int32_t j = 1; j < L; j++) {
    float t = (float)j / (float)L, a = (1 - t) * (1 - t), b = 2 * t * (1 - t), c = t * t;
    for (int i = 0; i < 3; i++) {
      pts[3 * j + i] = a * A->corner[i] + b * endA[i] + c * e->middle[i];
      pts[3 * (2 * L - j) + i] = a * B->corner[i] + b * endB[i] + c * e->middle[i];
    }
  }
  seg->count = 2 * L + 1;
  seg->positions = pts;
  ScratchLeave(d);
}

/* SUBDEdgeIsHard: 1 when edge k's crease weight is at least 1.0 (and when nothing is known), else 0. */
int32_t SUBDEdgeIsHard(Polygon *polygon, Mesh *mesh, int32_t k) {
  if (!SizeOk(polygon) || k < 0 || k >= polygon->vertexCount)
    return 1;
  SUBDChannel *ch = SUBDGeometry(mesh);
  if (!ch || ch->data->cage)
    return 1;
  SUBDPolyRec *r = SUBDPolyRecOf(ch, polygon);
  if (!r)
    return 1;
  return r->corners[k].edge->weight >= 1.0f;
}

namespace {

void VBufFreeArm(void *state) { SUBDVBufFree(state); }

}  // namespace

/*
** SUBDVBufTemplate: the template a buffer counts and stores a polygon of n
** corners with: the shared one at the data's level, else the state's own
** slot built at its level (its scratch fitted); null when memory ran out.
*/
SUBDTessTemplate *SUBDVBufTemplate(SUBDVBuf *s, int32_t n) {
  SUBDData *d = s->geometry->data;
  if (s->level == d->level)
    return SUBDTessTemplateShared(s->geometry, &s->scratch, n);
  SUBDTessTemplate *t = s->templates[n];
  if (!t) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return NULL;
    }
    t = SUBDTessTemplateBuild((uint32_t)n, (uint32_t)s->level);
    s->templates[n] = t;
    SUBDScratchReserve(&s->scratch, t->numVerts);
    CkptEnd();
  }
  return t;
}

/*
** SUBDVBufAlloc: takes a mesh, the buffer's attribute array (kept) and its
** count; the type's state for the buffer: the geometry channel, a channel
** per attribute (a UV map's own channel unless linear UVs are on), the
** level in force and the needs words.  Raises 0x80000002 (everything made
** is freed); null when the mesh has no subdivision data.
*/
void *SUBDVBufAlloc(Mesh *mesh, PolyVBufAttr *attributes, int32_t count) {
  SUBDVBuf *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SUBDVBuf *s = (SUBDVBuf *)StdAlloc(sizeof *s);
  CkptArm1(0, VBufFreeArm, s);
  s->count = count < 0 ? 0 : count;
  s->channels = (SUBDChannel **)StdAlloc(sizeof(SUBDChannel *) * (s->count ? s->count : 1));
  s->geometry = SUBDGeometry(mesh);
  if (!s->geometry)
    CkptRecover(KXe_NOTFOUND);
  s->level = s->geometry->data->level;
  s->mesh = mesh;
  s->requests = attributes;
  PolyTypeLevels *l = PolyTypeGetLevels(mesh);
  for (int32_t i = 0; i < s->count; i++) {
    const PolyVBufAttr *a = attributes + i;
    s->channels[i] = s->geometry;
    if (a->kind == POLYVB_VMAP && a->vmap && VMapType(a->vmap) == VMAP_TXUV && l &&
        !l->subdLinearUV) {
      SUBDChannel *uv = SUBDUVChannel(mesh, a->vmap);
      if (uv)
        s->channels[i] = uv;
    }
  }
  PTCHVBufNeeds(attributes, s->count, &s->positionNeeds, &s->normalNeeds);
  s->fullGrid = ((s->positionNeeds | s->normalNeeds) & 1u) != 0;
  s->anyGeometry = (s->positionNeeds | s->normalNeeds) != 0;
  made = s;
  CkptEnd();
  return made;
}

/* SUBDVBufFree: frees the state, its face-type state, templates, scratch and channel array. */
void SUBDVBufFree(void *state) {
  SUBDVBuf *s = (SUBDVBuf *)state;
  if (!s)
    return;
  PolyType *face = FaceType();
  if (s->faceState && face && face->vbufDestroy)
    ((PolyTypeVBufDestroyFunc)face->vbufDestroy)(s->faceState);
  SUBDFreeTemplates(s->templates);
  SUBDScratchFree(&s->scratch);
  if (s->channels)
    FreeHeap(s->channels, sizeof(SUBDChannel *) * (s->count ? s->count : 1));
  FreeHeap(s, sizeof *s);
}

/* SUBDVBufFaceState: the face type's state for the buffer, made on first use; null without one. */
void *SUBDVBufFaceState(SUBDVBuf *s) {
  PolyType *face = FaceType();
  if (!s->faceState && face && face->vbufCreate)
    s->faceState = ((PolyTypeVBufCreateFunc)face->vbufCreate)(s->mesh, s->requests, s->count);
  return s->faceState;
}

/*
** SUBDVBufCount: adds the polygon's vertices and primitives to every
** attribute's cursors, exactly what SUBDVBufStore then writes (the face
** type counts it in cage mode).  Nothing for a polygon outside 3..255
** vertices.
*/
void SUBDVBufCount(void *state, Polygon *polygon) {
  SUBDVBuf *s = (SUBDVBuf *)state;
  if (!s || !SizeOk(polygon))
    return;
  int32_t n = polygon->vertexCount;
  if (s->geometry->data->cage) {
    PolyType *face = FaceType();
    if (face && face->vbufCount && SUBDVBufFaceState(s))
      ((PolyTypeVBufCountFunc)face->vbufCount)(s->faceState, polygon);
    return;
  }
  SUBDTessTemplate *t = SUBDVBufTemplate(s, n);
  if (!t)
    return;
  for (int32_t i = 0; i < s->count; i++) {
    PolyVBufAttr *a = s->requests + i;
    SUBDShare g = SUBDVBufShare(a, n, t);
    a->vertexCursor += g.verts;
    a->primCursor += g.prims;
  }
}
