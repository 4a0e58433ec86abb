/*
** Viewport buffers that do not depend on mesh bins: the box of a mesh's
** visible points with buffers of its eight corners and twelve edges (kind
** "bbAVB"), the record sets of the vector and morph map buffers (kinds
** "vmAVB" and "mmAVB", filled by the map buffer getters and only released
** and invalidated here), the purge that keeps only the box kind, and the
** box of the points in front of a plane.
*/
#include <string.h>

#include <brevik/avb.h>
#include <brevik/bbox.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/mt.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/mbin.h"

namespace {

/* The "bbAVB" kind's data. */
struct BBoxAVB {
  AVB corners;
  AVB edges;
  BBox box;
};

void DestroyAVB(void *buffer) { AVBDestroy((AVB)buffer); }

void FreeRecordArm(void *b) { PVFree(b, 1, sizeof(BBoxAVB)); }

void *BoxCreate(Mesh *) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  BBoxAVB *b = (BBoxAVB *)PVAlloc(1, sizeof(BBoxAVB));
  memset(b, 0, sizeof *b);
  CkptArm1(0, FreeRecordArm, b);
  b->edges = BBoxEdgeAVB(AVB_CLASS_HYBRID);
  CkptArm1(0, DestroyAVB, b->edges);
  b->corners = AVBCreateVCopy(AVB_CLASS_HYBRID, 3, 8, NULL, 0);
  CkptEnd();
  return b;
}

void BoxFree(void *data) {
  BBoxAVB *b = (BBoxAVB *)data;
  if (!b)
    return;
  AVBDestroy(b->corners);
  AVBDestroy(b->edges);
  PVFree(b, 1, sizeof(BBoxAVB));
}

struct BoxWalk {
  BBoxAVB *b;
  MeshPointPositions *positions;
  int first;
};

int32_t WidenByPoint(Vertex *v, void *data, void *) {
  BoxWalk *w = (BoxWalk *)data;
  float f[3];
  MeshPPositionF(w->positions, v, f);
  FVector p = {f[0], f[1], f[2]};
  if (w->first)
    BBoxInitF(&w->b->box, &p), w->first = 0;
  else
    BBoxExpandF(&w->b->box, &p);
  return 0;
}

int32_t BoxValidate(void *data, Mesh *mesh, uint32_t) {
  BBoxAVB *b = (BBoxAVB *)data;
  if (!b)
    return 0;
  if (CKPT_BEGIN())
    return 0;
  BoxWalk w = {b, MeshPPValidate(mesh), 1};
  MeshEnumerateVrts(mesh, 0x80000000u, WidenByPoint, &w, NULL, NULL);
  BBoxVertexAVB(&b->box, b->corners, AVB_CLASS_HYBRID);
  CkptEnd();
  return 1;
}

void *SetCreate(Mesh *) {
  VMapAVBSet *s = (VMapAVBSet *)PVAlloc(1, sizeof(VMapAVBSet));
  memset(s, 0, sizeof *s);
  OrdInit(&s->records);
  return s;
}

void FreeRecords(VMapAVBSet *s) {
  for (uint32_t i = 0; i < s->records.count; i++) {
    VMapAVBRecord *r = (VMapAVBRecord *)s->records.elements[i];
    AVBDestroy(r->buffer);
    AVBDestroy(r->copy);
    PVFree(r, 1, sizeof(VMapAVBRecord));
  }
  s->records.count = 0;
}

void SetFree(void *data) {
  VMapAVBSet *s = (VMapAVBSet *)data;
  if (!s)
    return;
  FreeRecords(s);
  AVBDestroy(s->indices);
  AVBDestroy(s->indicesCopy);
  OrdFree(&s->records);
  PVFree(s, 1, sizeof(VMapAVBSet));
}

/* Topology drops the shared indices, topology or the map list the records; values keep them. */
int32_t SetValidate(void *data, Mesh *, uint32_t changes) {
  VMapAVBSet *s = (VMapAVBSet *)data;
  if (!s)
    return 0;
  if (changes & 0x3) {
    AVBDestroy(s->indices);
    AVBDestroy(s->indicesCopy);
    s->indices = s->indicesCopy = NULL;
  }
  if (changes & 0xB)
    FreeRecords(s);
  else
    for (uint32_t i = 0; i < s->records.count; i++)
      ((VMapAVBRecord *)s->records.elements[i])->valid = 0;
  return 1;
}

/* ---- The box in front of a plane ------------------------------------------------------------ */

struct Front {
  Mesh *mesh;
  MeshBin *bin;
  double o[3], n[3];
  BBox box;
  uint32_t count;
};

constexpr uint16_t kHide = 0x8000, kUser0 = 0x80;

int32_t FrontPolygon(Polygon *p, void *data, void *) {
  Front *f = (Front *)data;
  if (p->hdr.marks & kHide)
    return 0;
  bool out = f->bin && !MeshBinTestPol(f->bin, p, NULL);
  for (uint32_t i = 0; !out && i < p->vertexCount; i++) {
    float v[3];
    MeshVertexPosF(f->mesh, p->vertices[i], v);
    float d[3] = {(float)(v[0] - f->o[0]), (float)(v[1] - f->o[1]), (float)(v[2] - f->o[2])};
    out = (double)d[0] * f->n[0] + (double)d[1] * f->n[1] + (double)d[2] * f->n[2] < 0;
  }
  if (out)
    for (uint32_t i = 0; i < p->vertexCount; i++)
      MeshMarkVertex(p->vertices[i], kUser0);
  return 0;
}

int32_t FrontPoint(Vertex *v, void *data, void *) {
  Front *f = (Front *)data;
  if (v->hdr.marks & (kHide | kUser0))
    return 0;
  float x[3];
  MeshVertexPosF(f->mesh, v, x);
  FVector p = {x[0], x[1], x[2]};
  if (!f->count++)
    BBoxInitF(&f->box, &p);
  else
    BBoxExpandF(&f->box, &p);
  return 0;
}

struct Purged {
  int32_t any;
};

void PurgeOne(void *data, Mesh *mesh) {
  if (PVPurgeExcept(mesh, gPVKinds.bbAVB))
    ((Purged *)data)->any = 1;
}

}  // namespace

const MeshMetaCallbacks kPVBBoxAVB = {BoxCreate, BoxFree, BoxValidate, NULL, 0};
const MeshMetaCallbacks kPVVMapAVB = {SetCreate, SetFree, SetValidate, NULL, 0};

/*
** MeshBBGroupAVB: takes (mesh, edge buffer out or null); the corner
** buffer of the box of the mesh's visible points, the edge buffer through
** edgeOut; null (nothing written) when the kind gives no data.
** MeshBBGroupAVBBox: that box (the caller copies it), or null.  Raise what
** the validation raises.
*/
AVB MeshBBGroupAVB(Mesh *mesh, AVB *edgeOut) {
  BBoxAVB *b = (BBoxAVB *)MeshMetaValidate(gPVKinds.bbAVB, mesh);
  if (!b)
    return NULL;
  if (edgeOut)
    *edgeOut = b->edges;
  return b->corners;
}

BBox *MeshBBGroupAVBBox(Mesh *mesh) {
  BBoxAVB *b = (BBoxAVB *)MeshMetaValidate(gPVKinds.bbAVB, mesh);
  return b ? &b->box : NULL;
}

/*
** MeshBBPurgeNonAVB: takes (mesh); every kind but "bbAVB" purged from the
** instance root and every instance made from it; 1 when an entry was
** deleted on any of them.
*/
uint32_t MeshBBPurgeNonAVB(Mesh *mesh) {
  Purged p = {0};
  if (mesh)
    MeshEnumMeshInst(MeshInstRoot(mesh), PurgeOne, &p);
  return (uint32_t)p.any;
}

/*
** MeshBinFrontBox: takes (mesh, bin or null, plane origin and normal (3
** doubles each), out); the box of the visible points all of whose
** polygons (of the bin, when given) lie wholly in front of the plane; when
** the whole box is in front, the stored box of the visible points.  Main
** thread (it changes the "user0" marks).  Raises what the validation
** raises.
*/
void MeshBinFrontBox(Mesh *mesh, MeshBin *bin, const double *origin, const double *normal,
                     BBox *out) {
#ifndef NDEBUG
  if (!MTSysMainThread())
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvmath", __LINE__, "MeshBinFrontBox",
              "off the main thread");
#endif
  memset(out, 0, sizeof *out);
  if (!mesh || !origin || !normal)
    return;
  if (!bin) {
    BBoxAVB *b = (BBoxAVB *)MeshMetaValidate(gPVKinds.bbAVB, mesh);
    if (b) {
      double lo = ((b->box.minimum[0] - origin[0]) * normal[0] +
                   (b->box.minimum[1] - origin[1]) * normal[1]) +
                  (b->box.minimum[2] - origin[2]) * normal[2];
      double hi = ((b->box.maximum[0] - origin[0]) * normal[0] +
                   (b->box.maximum[1] - origin[1]) * normal[1]) +
                  (b->box.maximum[2] - origin[2]) * normal[2];
      if (lo > 0 && hi > 0) {
        *out = b->box;
        return;
      }
    }
  }
  Front f;
  memset(&f, 0, sizeof f);
  f.mesh = mesh, f.bin = bin;
  memcpy(f.o, origin, sizeof f.o);
  memcpy(f.n, normal, sizeof f.n);
  MeshMarkVrts(mesh, 0, 0x800000, NULL, NULL, NULL);
  MeshEnumeratePols(mesh, 0, NULL, FrontPolygon, &f, NULL, NULL);
  MeshEnumerateVrts(mesh, 0, FrontPoint, &f, NULL, NULL);
  if (f.count) {
    memcpy(out->minimum, f.box.minimum, sizeof out->minimum);
    memcpy(out->maximum, f.box.maximum, sizeof out->maximum);
  }
}
