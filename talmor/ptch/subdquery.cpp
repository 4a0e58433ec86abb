/*
** Limit queries of subdivision polygons: corner positions, corner normals,
** subdivided UV corners and edge curves, read from a channel's records;
** the UV channels made on demand; and the "subdivCorners" interface of
** the mesh objects.  The queries never refine: with the channel not valid,
** a record missing or the mesh shown as its cage they answer 0 and leave
** their output untouched.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/mt.h>
#include <brevik/xcom.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

namespace {

/* The polygon's subdivision data through its own type's kind, or null (failures absorbed). */
SUBDData *PolygonData(Mesh *mesh, Polygon *polygon) {
  if (!mesh || !polygon || !polygon->type || polygon->type->code != POLYTYPE_SUBD_CODE ||
      !polygon->type->metaKind)
    return NULL;
  SUBDData *volatile d = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  d = (SUBDData *)MeshMetaValidate((MeshMeta *)polygon->type->metaKind, mesh);
  CkptEnd();
  return d;
}

int32_t CornerOk(const Polygon *p, int32_t k) { return p && k >= 0 && k < p->vertexCount; }

void Copy3(float *o, const float *a) { o[0] = a[0], o[1] = a[1], o[2] = a[2]; }

/* The seven points of edge k's curve in the channel (corners from the vertex slot or the corners). */
int32_t EdgeBezier(SUBDData *d, SUBDChannel *ch, Polygon *polygon, int32_t k, float *out) {
  SUBDPolyRec *r = d && !d->cage ? SUBDPolyRecOf(ch, polygon) : NULL;
  if (!r)
    return 0;
  int32_t n = r->cornerCount;
  const SUBDEdgeRec *e = r->corners[k].edge;
  Vertex *A = polygon->vertices[k], *B = polygon->vertices[(k + 1) % n];
  const float *c0, *c6;
  if (ch->map) {
    c0 = r->corners[k].vert->corner;
    c6 = r->corners[(k + 1) % n].vert->corner;
  } else {
    SUBDVertRec *ra = SUBDVertRecOf(ch, A), *rb = SUBDVertRecOf(ch, B);
    if (!ra || !rb)
      return 0;
    c0 = ra->corner, c6 = rb->corner;
  }
  int32_t aFrom = e->from->vertex == A;
  const float *endA = aFrom ? e->end1 : e->end2, *endB = aFrom ? e->end2 : e->end1;
  const double t = 2.0 / 3.0;
  float q[7][3];
  Copy3(q[0], c0);
  Copy3(q[3], e->middle);
  Copy3(q[6], c6);
  for (int i = 0; i < 3; i++) {
    q[1][i] = (float)(q[0][i] + t * (endA[i] - q[0][i]));
    q[2][i] = (float)(q[3][i] + t * (endA[i] - q[3][i]));
    q[4][i] = (float)(q[3][i] - t * (endA[i] - q[3][i]));
    q[5][i] = (float)(q[6][i] + t * (endB[i] - q[6][i]));
  }
  memcpy(out, q, sizeof q);
  return 1;
}

void FailedCheck(int32_t line, const char *a, const char *b) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "ptch", line, a, b);
}

}  // namespace

/*
** SUBDGetCorner: takes a mesh, a vertex and out; 1 with the vertex's limit
** corner position in out; 0 in cage mode, without a valid channel or for a
** vertex that no subdivision polygon uses.
*/
int32_t SUBDGetCorner(Mesh *mesh, Vertex *vertex, float *out) {
  SUBDChannel *ch = SUBDGeometry(mesh);
  if (!ch || ch->data->cage)
    return 0;
  SUBDVertRec *r = SUBDVertRecOf(ch, vertex);
  if (!r || !SUBDV_COUNT(r))
    return 0;
  Copy3(out, r->corner);
  return 1;
}

/*
** SUBDCornerNormal: takes a mesh, a subdivision polygon, a corner index k
** and out; 1 with the unit surface normal at corner k; 0 in cage mode, for
** k outside the polygon or a polygon without a record.
*/
int32_t SUBDCornerNormal(Mesh *mesh, Polygon *polygon, int32_t k, float *out) {
  SUBDData *d = PolygonData(mesh, polygon);
  if (!d || d->cage || !CornerOk(polygon, k))
    return 0;
  SUBDSectorPatch patch;
  if (!SUBDSectorPatchLoad(d->geometry, polygon, &patch, k, 1))
    return 0;
  patch.step = 0.8f / (float)(d->level < 1 ? 1 : d->level);
  float position[3];
  SUBDSectorPatchEval(&patch, position, out, 1.0f, 1.0f);
  return 1;
}

/*
** SUBDGetUVCorner: takes a mesh, a UV map (null: positions), a polygon, a
** corner index k and out; 1 with the subdivided value at corner k (u, v,
** 0 for a map); 0 for k outside the polygon, a map without a prepared
** channel (SUBDSolveUVs makes them), cage mode or no record.
*/
int32_t SUBDGetUVCorner(Mesh *mesh, VMap *map, Polygon *polygon, int32_t k, float *out) {
  if (!CornerOk(polygon, k))
    return 0;
  SUBDData *d = PolygonData(mesh, polygon);
  SUBDChannel *ch = SUBDChannelFor(d, map);
  SUBDPolyRec *r = ch && !d->cage ? SUBDPolyRecOf(ch, polygon) : NULL;
  if (!r)
    return 0;
  Copy3(out, r->corners[k].vert->corner);
  return 1;
}

/*
** SUBDGetEdgeBezier / SUBDGetUVEdgeBezier: take a mesh, (a UV map, null:
** positions,) a polygon, an edge index k and out (21 floats); 1 with the
** two cubic Bezier segments [Q0..Q3], [Q3..Q6] of edge k (corner k to
** k + 1); 0 as the corner queries.
*/
int32_t SUBDGetEdgeBezier(Mesh *mesh, Polygon *polygon, int32_t k, float *out) {
  if (!CornerOk(polygon, k))
    return 0;
  SUBDData *d = PolygonData(mesh, polygon);
  return d ? EdgeBezier(d, d->geometry, polygon, k, out) : 0;
}

int32_t SUBDGetUVEdgeBezier(Mesh *mesh, VMap *map, Polygon *polygon, int32_t k, float *out) {
  if (!CornerOk(polygon, k))
    return 0;
  SUBDData *d = PolygonData(mesh, polygon);
  SUBDChannel *ch = SUBDChannelFor(d, map);
  return ch ? EdgeBezier(d, ch, polygon, k, out) : 0;
}

/* SUBDGetTotal: the number of subdivision polygons with records in the geometry channel. */
int32_t SUBDGetTotal(Mesh *mesh) {
  SUBDChannel *ch = SUBDGeometry(mesh);
  return ch && ch->valid ? ch->polyCount : 0;
}

/*
** SUBDUVChannel: takes a mesh and a UV map; the map's channel, made and
** fully built on first use (a failed check when made off the main
** thread); null when the mesh has no subdivision data or memory ran out.
*/
SUBDChannel *SUBDUVChannel(Mesh *mesh, VMap *map) {
  if (!mesh || !map)
    return NULL;
  SUBDChannel *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  SUBDData *d = SUBDDataOf(mesh);
  SUBDChannel *ch = SUBDChannelFor(d, map);
  if (d && !ch) {
    if (!MTSysMainThread())
      FailedCheck(__LINE__, "ERROR:", "validating SUBD UVs in thread");
    ch = SUBDChannelCreate(d, map);
    SUBDChannelValidate(ch, 0x3);
  }
  made = ch;
  CkptEnd();
  return made;
}

/*
** SUBDSolveUVs: takes a mesh and a UV map; makes sure the subdivision and
** the multiresolution surfaces of the mesh have a channel for the map, so
** that worker threads can read subdivided UVs.  Render preparation calls
** it on the main thread.  Failures are absorbed (the map then has no
** channel).
*/
void SUBDSolveUVs(Mesh *mesh, VMap *map) {
  if (!mesh || !map)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  SUBDChannel *geo = SUBDGeometry(mesh);
  if (geo && geo->polyCount > 0 && !SUBDChannelFor(geo->data, map)) {
    if (!MTSysMainThread())
      FailedCheck(__LINE__, "ERROR:", "validating SUBD UVs in thread");
    SUBDChannel *ch = SUBDChannelCreate(geo->data, map);
    SUBDChannelValidate(ch, 0x3);
  }
  PSUBData *p = PSUBDataOf(mesh);
  if (p && p->polygonCount > 0 && !PSUBChannelFind(p, map)) {
    if (!MTSysMainThread())
      FailedCheck(__LINE__, "ERROR:", "validating PSUB UVs in thread");
    PSUBChannel *ch = PSUBChannelCreate(p, map);
    PSUBChannelUpdate(ch, 0x3);
  }
  CkptEnd();
}

/* ---- The "subdivCorners" interface ---- */

namespace {

const char kCornersIID[] = "3441291E-3686-42F1-A4CA-71FC4AE5243A";
XCOMMethod gCornersRO[5], gCornersRW[5];

Mesh *ObjectMesh(XObject self) {
  MeshObjData *d = MeshObjectData(self);
  return d ? d->mesh : NULL;
}

KxResult CornerPosition(XObject self, Vertex *vertex, float *out) {
  volatile KxResult rc = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  rc = SUBDGetCorner(ObjectMesh(self), vertex, out) ? 0 : KXe_NOTFOUND;
  CkptEnd();
  return rc;
}

KxResult CornerPatch(XObject self, Polygon *polygon, int32_t k, float *out) {
  volatile KxResult rc = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Mesh *mesh = ObjectMesh(self);
  SUBDData *d;
  SUBDSectorPatch patch;
  if (!polygon || k < 0 || k >= polygon->vertexCount)
    rc = (KxResult)0x80000015u;
  else if (!(d = PolygonData(mesh, polygon)) || d->cage ||
           !SUBDSectorPatchLoad(d->geometry, polygon, &patch, k, 0))
    rc = KXe_NOTFOUND;
  else
    memcpy(out, patch.p, sizeof patch.p);
  CkptEnd();
  return rc;
}

}  // namespace

/*
** SUBDAddCornerInterface: adds "subdivCorners" to "mesh.ro" and "mesh.rw"
** (the subdivision type's builder), once for the life of those types: a
** later start of the polygon types, while mesh objects may be alive, finds
** the interface there and leaves the types alone.  Raises what
** XCOMAddInterface raises.
*/
void SUBDAddCornerInterface(void) {
  const GUID *iid = GUIDLookup(kCornersIID);
  XCOMMethod *tables[2] = {gCornersRO, gCornersRW};
  const char *types[2] = {"mesh.ro", "mesh.rw"};
  for (int i = 0; i < 2; i++) {
    if (!XCOMObjectDefined(types[i]) || XCOMInterfaceDefined(types[i], iid))
      continue;
    tables[i][3] = (XCOMMethod)CornerPosition;
    tables[i][4] = (XCOMMethod)CornerPatch;
    XCOMAddInterface(types[i], iid, tables[i]);
  }
}
