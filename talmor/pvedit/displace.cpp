/*
** Displacement storage across edits of multiresolution meshes: node and
** spin-quad stores, and tables.
**
** A node store records each displaced polygon's non-zero node
** displacements with the polygon's node trace, and lays every stored
** polygon out as a disc of radius 0.495 around (store index, 0) in an
** implicit UV map that the edit carries along like any other map.  After
** the edit each node of an affected polygon finds its UV place, the stored
** polygon whose disc holds it, and the displacement interpolated there
** through a quad tree per polygon corner built over the stored nodes.  A
** spin-quad store does the same for pairs of polygons sharing an edge,
** laid out together on one disc.
**
** A displacement table copies, for each stored 'PSUB' polygon, its corner
** grids of displacements and base positions (PSUBDispTable).  A tool that
** keeps the polygons but changes their shape or winding stores the table
** before the edit and pastes it back after, in object space, with a
** per-polygon callback that may adjust each entry first.  The tables an
** edit context made wait in its list until it restores them.
*/
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/undo.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "ptch/ptchint.h"
#include "talmor/ptch.h"
#include "talmor/pvedit.h"

namespace {

const int32_t kPolyKey = (int32_t)MESH_CODE('P', 'O', 'L', 'Y');
const uint32_t kPsubTypes[] = {MESH_CODE('P', 'S', 'U', 'B'), 0};

/* Whether the context's list holds entries of the other family than family (1 tables, 2 node
   and spin-quad stores): a store or restore of family must then leave the list alone, since
   each family's restore and free read every entry as their own kind. */
bool HoldsOtherFamily(const PolEdit *edit, int32_t family) {
  return edit->displaceStores.count && edit->displaceFamily != family;
}

void FreeEntry(void *value, void *) {
  if (value)
    PSUBDispTableDestroy((PSUBDispTable *)value);
}

int32_t StorePolygon(Polygon *p, void *data, void *) {
  DisplaceTable *table = (DisplaceTable *)data;
  PSUBDispTable *entry = PSUBDispTableCreate(table->mesh, p, 3);
  if (entry) {
    XtraSet(table->slot, p, entry);
    table->count++;
  }
  return 0;
}

struct EnumRun {
  DisplaceTable *table;
  DisplaceTablePolyFunc callback;
  void *data;
  int32_t paste;
};

int32_t VisitPolygon(Polygon *p, void *data, void *) {
  EnumRun *run = (EnumRun *)data;
  PSUBDispTable *entry = (PSUBDispTable *)XtraOptGetDB(run->table->slot, p);
  if (!entry)
    return 0;
  if (run->callback)
    run->callback(p, entry, run->paste ? run->data : run->table);
  if (run->paste)
    PSUBDispTablePaste(run->table->mesh, p, entry);
  return 0;
}

void DestroyArm(void *table) { DisplaceTableDestory((DisplaceTable *)table); }

}  // namespace

extern "C" {

/*
** DisplaceTableStore: takes (mesh, mark mode); a new table holding a copy
** (PSUBDispTableCreate, displacements and base positions) of every 'PSUB'
** polygon that passes the mark mode; null for a null mesh or one without
** multiresolution displacement.  Runs in its own frame: out of memory
** (0x80000002) frees the partial table and passes on (null).
*/
DisplaceTable *DisplaceTableStore(Mesh *mesh, uint32_t mode) {
  if (!mesh || !PSUBGetMultiReso(mesh))
    return NULL;
  DisplaceTable *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  DisplaceTable *table = (DisplaceTable *)StdAlloc(sizeof *table);
  memset(table, 0, sizeof *table);
  CkptArm1(0, DestroyArm, table);
  table->mesh = mesh;
  table->mode = mode;
  table->slot = XtraAlloc(kPolyKey, MeshInstRoot(mesh), 0, FreeEntry, NULL);
  MeshEnumeratePols(mesh, mode, kPsubTypes, StorePolygon, table, NULL, NULL);
  made = table;
  CkptEnd();
  return made;
}

/*
** DisplaceTableEnumPols: takes (table, mark mode, callback); calls
** callback(polygon, its entry, table) for each 'PSUB' polygon of the
** table's mesh that passes the mode and has an entry.  Nothing for a null
** or empty table.
*/
void DisplaceTableEnumPols(DisplaceTable *table, uint32_t mode, DisplaceTablePolyFunc callback) {
  if (!table || !table->count || !callback)
    return;
  EnumRun run = {table, callback, NULL, 0};
  MeshEnumeratePols(table->mesh, mode, kPsubTypes, VisitPolygon, &run, NULL, NULL);
}

/* DisplaceTableDestory: takes (table); frees its slot (every entry) and it.  Null does nothing. */
void DisplaceTableDestory(DisplaceTable *table) {
  if (!table)
    return;
  if (table->slot)
    XtraFree(table->slot);
  FreeHeap(table, sizeof *table);
}

/*
** PolEditStoreDisplaceTable: takes (context, mark mode); DisplaceTableStore
** on the base mesh; a table is appended to the context's list and a mesh
** undo action of the node displacements is added (PSUBMeshAddUndoAction).
** The table, or null (none made; nor while the context holds node or
** spin-quad stores not yet restored: its list holds one family at a time).
** Raises 0x80000002 with nothing kept.
*/
DisplaceTable *PolEditStoreDisplaceTable(PolEdit *edit, uint32_t mode) {
  if (!edit || !edit->baseMesh || HoldsOtherFamily(edit, 1))
    return NULL;
  DisplaceTable *table = DisplaceTableStore(edit->baseMesh, mode);
  if (!table)
    return NULL;
  if (CKPT_BEGIN()) {
    DisplaceTableDestory(table);
    CkptPropagate();
    return NULL;
  }
  OrdAppend(&edit->displaceStores, table);
  edit->displaceFamily = 1;
  CkptEnd();
  PSUBMeshAddUndoAction(edit->baseMesh);
  return table;
}

/*
** PolEditRestoreDisplaceTable: takes (context, a word that is not read,
** callback or null, its data); for each table of the context's list that
** holds polygons: in object space (PSUBDispToObject), each 'PSUB' polygon
** passing the table's mark mode with an entry goes to callback(polygon,
** entry, data), then its entry is pasted (PSUBDispTablePaste); back to local
** frames (PSUBDispToLocal).  Every table is then freed and the list
** emptied.  A list of node or spin-quad stores is left to their restore.
*/
void PolEditRestoreDisplaceTable(PolEdit *edit, uint32_t, DisplaceTablePolyFunc callback,
                                 void *data) {
  if (!edit || HoldsOtherFamily(edit, 1))
    return;
  for (uint32_t i = 0; i < edit->displaceStores.count; i++) {
    DisplaceTable *table = (DisplaceTable *)edit->displaceStores.elements[i];
    if (!table || !table->count)
      continue;
    PSUBDispToObject(table->mesh);
    EnumRun run = {table, callback, data, 1};
    MeshEnumeratePols(table->mesh, table->mode, kPsubTypes, VisitPolygon, &run, NULL, NULL);
    PSUBDispToLocal(table->mesh);
  }
  for (uint32_t i = 0; i < edit->displaceStores.count; i++)
    DisplaceTableDestory((DisplaceTable *)edit->displaceStores.elements[i]);
  edit->displaceStores.count = 0;
}

}  // extern "C"

/* ---- Node and spin-quad stores ----------------------------------------------------------- */

namespace {

const char kImplicitMap[] = "_displace_implicit_uvmap";
const uint32_t kTxuv = MESH_CODE('T', 'X', 'U', 'V');
const double kTwoPi = 6.283185307179586;
const double kRadius = 0.495;

void FreeRecord(DisplacePolyRecord *r) {
  if (!r)
    return;
  if (r->samples)
    FreeHeap(r->samples, sizeof(DisplaceNodeSample) * (size_t)r->sampleCount);
  if (r->trace)
    FreeHeap(r->trace, sizeof(uint16_t) * (size_t)r->traceLength);
  FreeHeap(r, sizeof *r);
}

void FreeRecordArm(void *r) { FreeRecord((DisplacePolyRecord *)r); }

void FreeQuadChildren(DisplaceQuad *q) {
  if (!q->children)
    return;
  for (int i = 0; i < 4; i++)
    FreeQuadChildren(&q->children[i]);
  FreeHeap(q->children, sizeof(DisplaceQuad) * 4);
  q->children = NULL;
}

void FreeTrees(DisplaceMesh *d) {
  if (!d->cornerQuads)
    return;
  for (int32_t i = 0; i < d->cornerQuadCount; i++)
    FreeQuadChildren(&d->cornerQuads[i]);
  FreeHeap(d->cornerQuads, sizeof(DisplaceQuad) * (size_t)d->cornerQuadCount);
  d->cornerQuads = NULL;
  d->boundCount = 0;
  d->built = NULL;
}

void StoreDestroyArm(void *d) { DisplaceMeshDestory((DisplaceMesh *)d); }

int32_t PsubTest(Polygon *p) { return p->type && p->type->code == MESH_CODE('P', 'S', 'U', 'B'); }

/* The trace buffer sized for polygons of up to n corners at the store's level. */
void SizeTrace(DisplaceMesh *d, int32_t n) {
  int64_t side = (int64_t)1 << (d->level + 1);
  int64_t want = side * side * (n < 4 ? 4 : n);
  if (want > 65535 * 4)
    want = 65535 * 4;
  if (want <= d->traceCapacity)
    return;
  if (d->traceBuffer)
    FreeHeap(d->traceBuffer, sizeof(uint16_t) * (size_t)d->traceCapacity);
  d->traceBuffer = NULL;
  d->traceCapacity = 0;
  d->traceBuffer = (uint16_t *)StdAlloc(sizeof(uint16_t) * (size_t)want);
  d->traceCapacity = (int32_t)want;
}

/* The polygon's node list and trace (into the store's buffer); null when it has none. */
PSUBNode **NodeTrace(DisplaceMesh *d, Polygon *p, int32_t *count, int32_t *traceLength) {
  *count = 0, *traceLength = 0;
  SizeTrace(d, p->vertexCount);
  return (PSUBNode **)PSUBPolyNodeTraceListN(d->mesh, p, 8, count, NULL, traceLength,
                                             d->traceBuffer, d->traceCapacity);
}

/* Records one polygon (all of it for keepAll, else only when something is displaced). */
void StorePolygonNodes(DisplaceMesh *d, Polygon *p, int32_t keepAll) {
  int32_t n = 0, traced = 0;
  PSUBNode **nodes = NodeTrace(d, p, &n, &traced);
  if (!nodes) {
    if (!keepAll)
      return;
    n = 0;
  }
  CkptArm2PS(1, StdFreeArm, nodes, sizeof(PSUBNode *) * (size_t)n);
  int32_t displaced = 0;
  for (int32_t i = 0; i < n; i++) {
    float v[3];
    PSUBGetNodeDisp(d->mesh, nodes[i], 1, v);
    displaced += v[0] != 0 || v[1] != 0 || v[2] != 0;
  }
  if (!displaced && !keepAll)
    return;
  DisplacePolyRecord *r = (DisplacePolyRecord *)StdAlloc(sizeof *r);
  memset(r, 0, sizeof *r);
  CkptArm1(0, FreeRecordArm, r);
  r->polygon = p;
  r->index = d->records.count;
  r->vertexCount = p->vertexCount;
  r->nodeCount = n;
  if (displaced) {
    r->samples = (DisplaceNodeSample *)StdAlloc(sizeof(DisplaceNodeSample) * (size_t)displaced);
    r->sampleCount = displaced;
    int32_t k = 0;
    for (int32_t i = 0; i < n; i++) {
      float v[3];
      PSUBGetNodeDisp(d->mesh, nodes[i], 1, v);
      if (v[0] == 0 && v[1] == 0 && v[2] == 0)
        continue;
      r->samples[k].node = i;
      memcpy(r->samples[k].disp, v, sizeof v);
      k++;
    }
  }
  if (traced) {
    r->trace = (uint16_t *)StdAlloc(sizeof(uint16_t) * (size_t)traced);
    memcpy(r->trace, d->traceBuffer, sizeof(uint16_t) * (size_t)traced);
    r->traceLength = traced;
  }
  OrdAppend(&d->records, r);
}

struct StoreWalk {
  DisplaceMesh *store;
  int32_t largest;
};

int32_t LargestVisit(Polygon *p, void *data, void *) {
  StoreWalk *w = (StoreWalk *)data;
  if (p->vertexCount > w->largest)
    w->largest = p->vertexCount;
  return 0;
}

int32_t StoreVisit(Polygon *p, void *data, void *) {
  StorePolygonNodes(((StoreWalk *)data)->store, p, 0);
  return 0;
}

DisplaceMesh *NewStore(Mesh *mesh, int32_t kind) {
  DisplaceMesh *d = (DisplaceMesh *)StdAlloc(sizeof *d);
  memset(d, 0, sizeof *d);
  OrdInit(&d->records);
  d->mesh = mesh;
  d->kind = kind;
  d->level = PSUBGetLevel(mesh);
  return d;
}

/*
** Back out of object space when the frame fails.  Armed before
** PSUBDispToObject, which may have been cut short with some nodes
** converted: the edit bit (set again here, whatever state the failure left)
** lets the way back take those too.
*/
void ToBaseArm(void *mesh) {
  PSUBEditSet((Mesh *)mesh, 1);
  PSUBDispToBase((Mesh *)mesh);
}
void ToLocalArm(void *mesh) {
  PSUBEditSet((Mesh *)mesh, 1);
  PSUBDispToLocal((Mesh *)mesh);
}

/* The disc angle of corner c of record r (spin quads: by the pair's layout). */
double CornerAngle(const DisplaceMesh *d, const DisplacePolyRecord *r, int32_t c) {
  int32_t n = (int32_t)r->vertexCount;
  if (d->kind == 0)
    return kTwoPi * c / n;
  int32_t T = r->boundary > 0 ? r->boundary : n;
  if ((r->index & 1) == 0) {
    int32_t i = ((c - 1 - r->offset) % n + n) % n;
    return kTwoPi * i / T;
  }
  const DisplacePolyRecord *first = (const DisplacePolyRecord *)d->records.elements[r->index - 1];
  int32_t j = ((c - 1 - r->offset) % n + n) % n;
  return kTwoPi * (j - 1 + (int32_t)first->vertexCount) / T;
}

void DiscCoordinate(const DisplaceMesh *d, const DisplacePolyRecord *r, int32_t c, float *uv) {
  double a = CornerAngle(d, r, c);
  double centre = d->kind == 0 ? (double)r->index : (double)(r->index / 2);
  uv[0] = (float)(centre + kRadius * cos(a));
  uv[1] = (float)(kRadius * sin(a));
}

/* ---- Quad trees ---- */

void GrowChildren(DisplaceQuad *q, int32_t level) {
  if (q->depth >= level)
    return;
  q->children = (DisplaceQuad *)StdAlloc(sizeof(DisplaceQuad) * 4);
  memset(q->children, 0, sizeof(DisplaceQuad) * 4);
  for (int i = 0; i < 4; i++) {
    q->children[i].parent = q;
    q->children[i].depth = q->depth + 1;
    GrowChildren(&q->children[i], level);
  }
}

/* First use: one complete quad tree per corner region, leaves at the store's level; as many
** as the largest polygon has corners, of the mesh now or as stored (an edit that cut the
** largest stored polygon into smaller ones leaves none as large in the mesh). */
void BuildRoots(DisplaceMesh *d) {
  if (d->cornerQuads)
    return;
  StoreWalk w = {d, 4};
  MeshEnumeratePols(d->mesh, 0, NULL, LargestVisit, &w, NULL, NULL);
  for (uint32_t i = 0; i < d->records.count; i++) {
    int32_t n = (int32_t)((DisplacePolyRecord *)d->records.elements[i])->vertexCount;
    if (n > w.largest)
      w.largest = n;
  }
  int32_t count = w.largest < 4 ? 4 : w.largest;
  d->cornerQuads = (DisplaceQuad *)StdAlloc(sizeof(DisplaceQuad) * (size_t)count);
  memset(d->cornerQuads, 0, sizeof(DisplaceQuad) * (size_t)count);
  d->cornerQuadCount = count;
  d->buildDepth = d->level < 1 ? 1 : d->level;
  for (int32_t i = 0; i < count; i++) {
    d->cornerQuads[i].depth = 1;
    GrowChildren(&d->cornerQuads[i], d->buildDepth);
  }
}

/* Binds the leaves, depth first, to the samples the trace names; inner corners from children. */
int32_t BindQuad(DisplaceMesh *d, DisplaceQuad *q, const DisplacePolyRecord *r, int32_t *at) {
  if (!q->children) {
    for (int k = 0; k < 4; k++) {
      if (*at >= r->traceLength)
        return 0;
      int32_t node = r->trace[(*at)++];
      if (node >= d->sampleCapacity)
        return 0;
      q->corners[k] = &d->samples[node];
    }
    return 1;
  }
  for (int i = 0; i < 4; i++)
    if (!BindQuad(d, &q->children[i], r, at))
      return 0;
  for (int i = 0; i < 4; i++)
    q->corners[i] = q->children[i].corners[0];
  return 1;
}

void MidUV(const DisplaceSample *a, const DisplaceSample *b, DisplaceSample *o) {
  o->u = (float)(((double)a->u + b->u) * 0.5);
  o->v = (float)(((double)a->v + b->v) * 0.5);
}

void FillChildren(DisplaceQuad *q) {
  if (!q->children)
    return;
  DisplaceSample **c = q->corners;
  double cu = 0.25 * ((double)c[0]->u + c[1]->u + c[2]->u + c[3]->u);
  double cv = 0.25 * ((double)c[0]->v + c[1]->v + c[2]->v + c[3]->v);
  for (int i = 0; i < 4; i++) {
    DisplaceSample **k = q->children[i].corners;
    MidUV(c[i], c[(i + 1) & 3], k[1]);
    k[2]->u = (float)cu, k[2]->v = (float)cv;
    MidUV(c[(i + 3) & 3], c[i], k[3]);
  }
  for (int i = 0; i < 4; i++)
    FillChildren(&q->children[i]);
}

int32_t NonZero(const DisplaceSample *s) { return s->disp[0] != 0 || s->disp[1] != 0 || s->disp[2] != 0; }

uint32_t FlagQuad(DisplaceQuad *q) {
  q->flags = 0;
  if (!q->children) {
    for (int k = 0; k < 4; k++)
      if (NonZero(q->corners[k]))
        q->flags = 0x100;
    return q->flags;
  }
  for (int i = 0; i < 4; i++)
    q->flags |= FlagQuad(&q->children[i]);
  return q->flags;
}

/* The quad trees of record r, built unless they are the cached ones; 0 when its trace is unusable. */
int32_t BuildTree(DisplaceMesh *d, DisplacePolyRecord *r) {
  if (d->built == r)
    return 1;
  d->built = NULL;
  int32_t n = (int32_t)r->vertexCount;
  if (n < 3 || n > d->cornerQuadCount || r->nodeCount <= 0)
    return 0;
  if (r->nodeCount > d->sampleCapacity) {
    if (d->samples)
      FreeHeap(d->samples, sizeof(DisplaceSample) * (size_t)d->sampleCapacity);
    d->samples = NULL;
    d->sampleCapacity = 0;
    d->samples = (DisplaceSample *)StdAlloc(sizeof(DisplaceSample) * (size_t)r->nodeCount);
    d->sampleCapacity = r->nodeCount;
  }
  memset(d->samples, 0, sizeof(DisplaceSample) * (size_t)d->sampleCapacity);
  for (int32_t i = 0; i < r->sampleCount; i++)
    if (r->samples[i].node < d->sampleCapacity)
      memcpy(d->samples[r->samples[i].node].disp, r->samples[i].disp, sizeof(float[3]));
  int32_t same = d->boundCount == n && d->boundTraceLength == r->traceLength &&
                 !memcmp(d->boundTrace, r->trace, sizeof(uint16_t) * (size_t)r->traceLength);
  if (!same) {
    if (d->boundTrace)
      FreeHeap(d->boundTrace, sizeof(uint16_t) * (size_t)d->boundTraceLength);
    d->boundTrace = NULL;
    d->boundTraceLength = 0;
    d->boundCount = 0;
    int32_t at = 0;
    for (int32_t k = 0; k < n; k++)
      if (!BindQuad(d, &d->cornerQuads[k], r, &at))
        return 0;
    d->boundTrace = (uint16_t *)StdAlloc(sizeof(uint16_t) * (size_t)(r->traceLength ? r->traceLength : 1));
    memcpy(d->boundTrace, r->trace, sizeof(uint16_t) * (size_t)r->traceLength);
    d->boundTraceLength = r->traceLength;
    d->boundCount = n;
  }
  double cu = 0, cv = 0;
  for (int32_t k = 0; k < n; k++) {
    float uv[2];
    DiscCoordinate(d, r, k, uv);
    DisplaceSample *s = d->cornerQuads[k].corners[0];
    s->u = uv[0], s->v = uv[1];
    cu += uv[0], cv += uv[1];
  }
  for (int32_t k = 0; k < n; k++) {
    DisplaceQuad *q = &d->cornerQuads[k];
    MidUV(q->corners[0], d->cornerQuads[(k + 1) % n].corners[0], q->corners[1]);
    q->corners[2]->u = (float)(cu / n), q->corners[2]->v = (float)(cv / n);
  }
  for (int32_t k = 0; k < n; k++)
    FillChildren(&d->cornerQuads[k]);
  for (int32_t k = 0; k < n; k++)
    FlagQuad(&d->cornerQuads[k]);
  d->built = r;
  return 1;
}

enum { kOutside = 0, kInside = 1, kOnCorner = 2, kOnEdge = 3 };

/* Where (u, v) lies against quad q with tolerance t; on a corner or an edge, *which names it. */
int32_t PointInQuad(const DisplaceQuad *q, double u, double v, double t, int32_t *which) {
  int32_t crossings = 0;
  for (int32_t k = 0; k < 4; k++) {
    const DisplaceSample *a = q->corners[(k + 3) & 3], *b = q->corners[k];
    float point[2] = {(float)u, (float)v}, corner[2] = {b->u, b->v};
    if (FVecEqual(point, corner, 2)) {
      *which = k;
      return kOnCorner;
    }
    double du = (double)b->u - a->u, dv = (double)b->v - a->v;
    double dist = HUGE_VAL;
    if (u == a->u && v == a->v) {
      dist = 0;
    } else if (du == 0 && dv == 0) {
      dist = fmax(fabs(u - a->u), fabs(v - a->v));
    } else {
      if (dv != 0 && v >= fmin(a->v, b->v) && v <= fmax(a->v, b->v))
        dist = fabs(u - (a->u + (v - a->v) * du / dv));
      if (du != 0 && u >= fmin(a->u, b->u) && u <= fmax(a->u, b->u))
        dist = fmin(dist, fabs(v - (a->v + (u - a->u) * dv / du)));
    }
    if (dist < t) {
      *which = k;
      return kOnEdge;
    }
    if (fabs(v - b->v) < t &&
        (fabs(u - b->u) < t ||
         (fabs(v - a->v) < t && u >= fmin(a->u, b->u) && u <= fmax(a->u, b->u))))
      return kOutside;
    if ((v < a->v) != (v < b->v)) {
      double x = a->u + (v - a->v) * du / dv;
      if (fabs(x - u) < t * sqrt(du * du + dv * dv) / fabs(a->v - b->v))
        return kOutside;
      if (x > u)
        crossings++;
    }
  }
  return (crossings & 1) ? kInside : kOutside;
}

void Lerp3(const float *a, const float *b, double s, float *o) {
  for (int c = 0; c < 3; c++)
    o[c] = (float)(a[c] + (b[c] - (double)a[c]) * s);
}

void Interpolate(const DisplaceQuad *q, int32_t where, int32_t k, double u, double v, float *out) {
  if (where == kOnEdge) {
    const DisplaceSample *b = q->corners[k], *a = q->corners[(k + 3) & 3];
    double da = hypot(u - b->u, v - b->v), db = hypot(u - a->u, v - a->v);
    if (da == 0)
      memcpy(out, b->disp, sizeof(float[3]));
    else if (db == 0)
      memcpy(out, a->disp, sizeof(float[3]));
    else
      Lerp3(b->disp, a->disp, da / (da + db), out);
    return;
  }
  const DisplaceSample *c0 = q->corners[0], *c1 = q->corners[1], *c2 = q->corners[2],
                       *c3 = q->corners[3];
  double du = (((double)c1->u - c0->u) + ((double)c2->u - c3->u)) * 0.5;
  double dv = (((double)c1->v - c0->v) + ((double)c2->v - c3->v)) * 0.5;
  double den = dv * ((double)c3->u - c0->u) - du * ((double)c3->v - c0->v);
  double t = den != 0 ? (((double)c0->v - v) * du - ((double)c0->u - u) * dv) / den : 0;
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  double Au = c0->u + ((double)c3->u - c0->u) * t, Av = c0->v + ((double)c3->v - c0->v) * t;
  double Bu = c1->u + ((double)c2->u - c1->u) * t, Bv = c1->v + ((double)c2->v - c1->v) * t;
  float dA[3], dB[3];
  Lerp3(c0->disp, c3->disp, t, dA);
  Lerp3(c1->disp, c2->disp, t, dB);
  double ab = hypot(Bu - Au, Bv - Av);
  double s = ab > 0 ? hypot(u - Au, v - Av) / ab : 0;
  Lerp3(dA, dB, s, out);
}

int32_t SearchQuad(const DisplaceQuad *q, double u, double v, double t, float *out) {
  int32_t k = 0, where = PointInQuad(q, u, v, t, &k);
  if (where == kOutside || !(q->flags & 0x100))
    return 0;
  if (where == kOnCorner) {
    memcpy(out, q->corners[k]->disp, sizeof(float[3]));
    return 1;
  }
  if (!q->children) {
    Interpolate(q, where, k, u, v, out);
    return 1;
  }
  for (int i = 0; i < 4; i++)
    if (SearchQuad(&q->children[i], u, v, t, out))
      return 1;
  return 0;
}

int32_t SearchRecord(DisplaceMesh *d, int32_t p, double u, double v, float *out) {
  if (p < 0 || p >= (int32_t)d->records.count)
    return 0;
  DisplacePolyRecord *r = (DisplacePolyRecord *)d->records.elements[p];
  if (!BuildTree(d, r))
    return 0;
  double t = fmax(DTolerance(u), DTolerance(v));
  for (uint32_t k = 0; k < r->vertexCount; k++)
    if (SearchQuad(&d->cornerQuads[k], u, v, t, out))
      return 1;
  return 0;
}

/* Visitor of PSUBEnumeratePolyUVNodes: the displacement found at the node's UV place. */
int32_t ResampleNode(void *user, PSUBChannel *, Polygon *polygon, PSUBNode *node, float *uv,
                     float *disp) {
  DisplaceMesh *d = (DisplaceMesh *)user;
  double cell = floor((double)uv[0] + 0.5);
  int32_t p = cell >= 0 && cell < 2147483647.0 ? (int32_t)cell : -1;
  if (d->kind == 1)
    p = p >= 0 && p < 1073741823 ? p * 2 : -1;
  float found[3];
  int32_t hit = 0;
  if (p >= 0 && floor((double)uv[1] + 0.5) == 0) {
    hit = SearchRecord(d, p, uv[0], uv[1], found);
    if (!hit && d->kind == 1)
      hit = SearchRecord(d, p + 1, uv[0], uv[1], found);
  }
  if (!hit) {
    PSUBSetNodeMark(node, 0x10000000u);
    return 0;
  }
  memcpy(disp, found, sizeof found);
  PSUBSetNodeMark(node, 0x1000);
  MeshMarkPolygon(polygon, 0x80);
  return 1;
}

int CompareByPolygon(const void *a, const void *b) {
  const Polygon *x = (*(DisplacePolyRecord *const *)a)->polygon;
  const Polygon *y = (*(DisplacePolyRecord *const *)b)->polygon;
  return x < y ? -1 : x > y;
}

struct RestoreWalk {
  DisplaceMesh *store;
  VMap *map;
  DisplacePolyRecord **sorted; /* records by polygon */
};

/* An untouched polygon: its stored nodes back node for node, the others at their base. */
void PutBack(DisplaceMesh *d, DisplacePolyRecord *r) {
  int32_t n = 0, traced = 0;
  PSUBNode **nodes = NodeTrace(d, r->polygon, &n, &traced);
  if (!nodes)
    return;
  CkptArm2PS(1, StdFreeArm, nodes, sizeof(PSUBNode *) * (size_t)n);
  for (int32_t i = 0; i < n; i++) {
    float base[3];
    PSUBGetNodeBasePos(d->mesh, nodes[i], base);
    PSUBSetNodePos(d->mesh, nodes[i], base);
  }
  for (int32_t i = 0; i < r->sampleCount; i++) {
    if (r->samples[i].node >= n)
      continue;
    PSUBNode *node = nodes[r->samples[i].node];
    float pos[3];
    PSUBGetNodeBasePos(d->mesh, node, pos);
    for (int c = 0; c < 3; c++)
      pos[c] += r->samples[i].disp[c];
    PSUBSetNodePos(d->mesh, node, pos);
    PSUBSetNodeMark(node, 0x1000);
  }
}

int32_t RestoreVisit(Polygon *p, void *data, void *) {
  RestoreWalk *w = (RestoreWalk *)data;
  DisplaceMesh *d = w->store;
  uint32_t bits = d->mode & 0xffff;
  if (d->mode == 0 || (p->hdr.marks & bits)) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return 0;
    }
    PSUBEnumeratePolyUVNodes(d->mesh, w->map, p, ResampleNode, 8, d);
    CkptEnd();
    return 0;
  }
  if (!w->sorted)
    return 0;
  DisplacePolyRecord key, *kp = &key;
  key.polygon = p;
  DisplacePolyRecord **hit = (DisplacePolyRecord **)bsearch(
      &kp, w->sorted, d->records.count, sizeof *w->sorted, CompareByPolygon);
  if (hit) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return 0;
    }
    PutBack(d, *hit);
    CkptEnd();
  }
  return 0;
}

int32_t UndoVisit(Polygon *p, void *data, void *) {
  PSUBPolyAddUndoAction((Mesh *)data, p, 0x1000);
  return 0;
}

struct WriteWalk {
  DisplaceMesh *store;
  VMap *map;
};

/* The spin-quad layout: both records' boundary length and their shared-edge offsets. */
void PairUp(DisplaceMesh *d) {
  for (uint32_t k = 0; k + 1 < d->records.count; k += 2) {
    DisplacePolyRecord *a = (DisplacePolyRecord *)d->records.elements[k];
    DisplacePolyRecord *b = (DisplacePolyRecord *)d->records.elements[k + 1];
    int32_t n1 = (int32_t)a->vertexCount, n2 = (int32_t)b->vertexCount;
    a->boundary = b->boundary = n1 + n2 - 2;
    for (int32_t i = 0; i < n1; i++)
      for (int32_t j = 0; j < n2; j++) {
        Vertex *const *f = a->polygon->vertices, *const *s = b->polygon->vertices;
        if (f[i] == s[(j + 1) % n2] && f[(i + 1) % n1] == s[j]) {
          a->offset = i, b->offset = j;
          i = n1;
          break;
        }
      }
  }
}

/* Restores the store over the polygons the walk selected (marked 0x40 unless all). */
void RestoreStore(DisplaceMesh *d, VMap *map, uint32_t visitMode) {
  RestoreWalk w = {d, map, NULL};
  size_t sortedBytes = sizeof(DisplacePolyRecord *) * (size_t)(d->records.count ? d->records.count : 1);
  w.sorted = (DisplacePolyRecord **)StdAlloc(sortedBytes);
  CkptArm2PS(1, StdFreeArm, w.sorted, sortedBytes);
  if (d->records.count)
    memcpy(w.sorted, d->records.elements, sizeof(DisplacePolyRecord *) * d->records.count);
  qsort(w.sorted, d->records.count, sizeof *w.sorted, CompareByPolygon);
  MeshEnumeratePols(d->mesh, visitMode, kPsubTypes, RestoreVisit, &w, NULL, NULL);
}

}  // namespace

extern "C" {

/*
** DisplaceStoreNodes: takes (mesh, mark mode); a node store of the 'PSUB'
** polygons passing the mode that carry a non-zero displacement, or null
** (null mesh, not multiresolution, nothing displaced).  The mesh's
** displacements go to object space and back.  Raises 0x80000002 with the
** partial store freed.
*/
DisplaceMesh *DisplaceStoreNodes(Mesh *mesh, uint32_t mode) {
  if (!mesh || !PSUBGetMultiReso(mesh))
    return NULL;
  DisplaceMesh *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  DisplaceMesh *d = NewStore(mesh, 0);
  CkptArm1(0, StoreDestroyArm, d);
  CkptArm1(0, ToBaseArm, mesh); /* also takes back a conversion that fails part way */
  PSUBDispToObject(mesh);
  d->mode = mode;
  StoreWalk w = {d, 4};
  MeshEnumeratePols(mesh, mode, kPsubTypes, LargestVisit, &w, NULL, NULL);
  SizeTrace(d, w.largest);
  MeshEnumeratePols(mesh, mode, kPsubTypes, StoreVisit, &w, NULL, NULL);
  PSUBDispToBase(mesh);
  if (d->records.count)
    made = d;
  CkptEnd();
  if (!made)
    DisplaceMeshDestory(d);
  return made;
}

/*
** DisplaceStoreSpinQuad: takes (mesh, Ord of polygons, taken in pairs
** that share an edge); a spin-quad store of every listed polygon, or null
** (not multiresolution, a null, empty or odd list).  Raises 0x80000002
** with the partial store freed.
*/
DisplaceMesh *DisplaceStoreSpinQuad(Mesh *mesh, Ord *polygons) {
  if (!mesh || !polygons || !polygons->count || (polygons->count & 1) || !PSUBGetMultiReso(mesh))
    return NULL;
  for (uint32_t i = 0; i < polygons->count; i++)
    if (!polygons->elements[i] || !PsubTest((Polygon *)polygons->elements[i]))
      return NULL;
  DisplaceMesh *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  DisplaceMesh *d = NewStore(mesh, 1);
  CkptArm1(0, StoreDestroyArm, d);
  CkptArm1(0, ToBaseArm, mesh); /* also takes back a conversion that fails part way */
  PSUBDispToObject(mesh);
  int32_t largest = 4;
  for (uint32_t i = 0; i < polygons->count; i++)
    if (((Polygon *)polygons->elements[i])->vertexCount > largest)
      largest = ((Polygon *)polygons->elements[i])->vertexCount;
  SizeTrace(d, largest);
  for (uint32_t i = 0; i < polygons->count; i++)
    StorePolygonNodes(d, (Polygon *)polygons->elements[i], 1);
  PairUp(d);
  PSUBDispToBase(mesh);
  made = d;
  CkptEnd();
  return made;
}

/*
** DisplaceWriteToUVMap: takes (store, UV map); clears the map and gives
** each corner of every stored polygon its disc coordinate (per polygon for
** node stores, assigned for spin quads so the shared edge's ends agree);
** the map is remembered in the store.  Nothing for a null argument.
** Raises 0x80000002 (map writes).
*/
void DisplaceWriteToUVMap(DisplaceMesh *d, VMap *map) {
  if (!d || !map)
    return;
  VMapClear(map);
  d->uvMap = map;
  for (uint32_t i = 0; i < d->records.count; i++) {
    DisplacePolyRecord *r = (DisplacePolyRecord *)d->records.elements[i];
    for (uint32_t k = 0; k < r->vertexCount; k++) {
      float uv[2];
      DiscCoordinate(d, r, (int32_t)k, uv);
      if (d->kind == 0)
        VMapPSet(map, r->polygon->vertices[k], r->polygon, uv);
      else
        VMapAssign(map, r->polygon->vertices[k], r->polygon, uv);
    }
  }
}

/*
** DisplaceRestoreNodes: takes (store, mark mode, UV map); mode 0
** resamples every 'PSUB' polygon from the store, else the 'PSUB' polygons
** around the points of the polygons passing the mode, resampling those
** with one of the mode's bits and putting the stored displacements of
** the others back node for node.  Resampled nodes get node mark 0x1000
** and their polygons mark 0x80 (with an undo action); a node outside
** every stored disc keeps its displacement and gets 0x10000000.  Nothing
** without a store or map.  Raises 0x80000002.
*/
void DisplaceRestoreNodes(DisplaceMesh *d, uint32_t mode, VMap *map) {
  if (!d || !map || !d->mesh)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Mesh *mesh = d->mesh;
  CkptArm1(0, ToLocalArm, mesh); /* also takes back a conversion that fails part way */
  PSUBDispToObject(mesh);
  BuildRoots(d);
  d->built = NULL;
  d->mode = mode;
  if (mode == 0) {
    MeshMarkPols(mesh, 0, 0x80u << 16, kPsubTypes, NULL, NULL, NULL);
    RestoreStore(d, map, 0);
  } else {
    MeshMarkPols(mesh, 0, 0xC0u << 16, kPsubTypes, NULL, NULL, NULL);
    MeshMarkVrts(mesh, 0, 0x80u << 16, NULL, NULL, NULL);
    MeshMarkVrtsOfPols(mesh, mode, 0x80, NULL);
    MeshMarkPolsOfVrts(mesh, 0x80, 0x40, NULL);
    RestoreStore(d, map, 0x40);
  }
  PSUBDispToLocal(mesh);
  MeshEnumeratePols(mesh, 0x80, kPsubTypes, UndoVisit, mesh, NULL, NULL);
  CkptEnd();
}

/*
** DisplaceRestoreSpinQuad: takes (store, UV map); every node of the stored
** polygons resampled from its pair's two records (marks as
** DisplaceRestoreNodes), an undo action for each stored polygon.  Nothing
** without a store or map.  Raises 0x80000002.
*/
void DisplaceRestoreSpinQuad(DisplaceMesh *d, VMap *map) {
  if (!d || !map || !d->mesh)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Mesh *mesh = d->mesh;
  CkptArm1(0, ToLocalArm, mesh); /* also takes back a conversion that fails part way */
  PSUBDispToObject(mesh);
  BuildRoots(d);
  d->built = NULL;
  d->mode = 0;
  MeshMarkPols(mesh, 0, 0xC0u << 16, kPsubTypes, NULL, NULL, NULL);
  for (uint32_t i = 0; i < d->records.count; i++)
    MeshMarkPolygon(((DisplacePolyRecord *)d->records.elements[i])->polygon, 0x40);
  RestoreStore(d, map, 0x40);
  PSUBDispToLocal(mesh);
  for (uint32_t i = 0; i < d->records.count; i++)
    PSUBPolyAddUndoAction(mesh, ((DisplacePolyRecord *)d->records.elements[i])->polygon, 0x1000);
  CkptEnd();
}

/* DisplaceMeshDestory: takes (store); frees it with its records, samples, quad trees and trace buffer.  Null is ignored. */
void DisplaceMeshDestory(DisplaceMesh *d) {
  if (!d)
    return;
  for (uint32_t i = 0; i < d->records.count; i++)
    FreeRecord((DisplacePolyRecord *)d->records.elements[i]);
  OrdFree(&d->records);
  FreeTrees(d);
  if (d->samples)
    FreeHeap(d->samples, sizeof(DisplaceSample) * (size_t)d->sampleCapacity);
  if (d->traceBuffer)
    FreeHeap(d->traceBuffer, sizeof(uint16_t) * (size_t)d->traceCapacity);
  if (d->boundTrace)
    FreeHeap(d->boundTrace, sizeof(uint16_t) * (size_t)d->boundTraceLength);
  FreeHeap(d, sizeof *d);
}

}  // extern "C"

namespace {

/* The edit mesh's implicit map of a layer (-1: the single-layer name). */
VMap *ImplicitMap(PolEdit *edit, int32_t layer) {
  char name[64];
  if (layer < 0)
    snprintf(name, sizeof name, "%s", kImplicitMap);
  else
    snprintf(name, sizeof name, "%s %d\n", kImplicitMap, (int)layer);
  VMap *map = VMapFindPublic(edit->mesh, kTxuv, name, 1);
  if (map)
    VMapSetMarks(map, 0x8000);
  return map;
}

void AppendStore(PolEdit *edit, DisplaceMesh *d) {
  if (CKPT_BEGIN()) {
    DisplaceMeshDestory(d);
    CkptPropagate();
    return;
  }
  OrdAppend(&edit->displaceStores, d);
  edit->displaceFamily = 2;
  CkptEnd();
}

/* A layer's store, written to its map and appended; an empty one too when keepEmpty. */
DisplaceMesh *StoreLayer(PolEdit *edit, int32_t layer, int32_t named, int32_t keepEmpty) {
  Mesh *base = edit->baseMesh;
  DisplaceMesh *d = DisplaceStoreNodes(base, 0);
  if (!d && !keepEmpty)
    return NULL;
  if (!d) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    d = NewStore(base, 0);
    CkptEnd();
  }
  d->layer = layer;
  if (d->records.count) {
    if (CKPT_BEGIN()) {
      DisplaceMeshDestory(d);
      CkptPropagate();
      return NULL;
    }
    DisplaceWriteToUVMap(d, ImplicitMap(edit, named ? layer : -1));
    CkptEnd();
  }
  AppendStore(edit, d);
  return d;
}

/*
** The undo record of a layer that the restore will overwrite: the layer,
** the mesh, a compact copy of the layer, its index and a toggle (1 when
** made).  Applied on alternate calls it puts the copy back and announces
** the change, or does nothing; freeing it frees the copy.
*/
struct LayerUndo {
  PSUBDispLayer *layer;
  Mesh *mesh;
  PSUBDispCompactLayer *copy;
  int32_t index;
  int32_t toggle;
};

void LayerUndoApply(void *data, int32_t, void *) {
  LayerUndo *u = (LayerUndo *)data;
  if (u->toggle) {
    PSUBDispRestoreCompactLayer(u->layer, u->copy);
    MeshChangeEvent(u->mesh, 0x20 | 0x160000);
  }
  u->toggle = !u->toggle;
}

void LayerUndoFree(void *data, int32_t) {
  LayerUndo *u = (LayerUndo *)data;
  if (u->copy)
    PSUBDispFreeCompactLayer(u->copy);
  FreeHeap(u, sizeof *u);
}

void LayerUndoArm(void *data) { LayerUndoFree(data, 0); }
void BlockEndArm(void) { UndoBlock_End(); }

/* Records the layer's present contents for undo, while undo is recording. */
void RecordLayerUndo(Mesh *mesh, int32_t index) {
  if ((UndoSysState() & 0x110) != 0x100)
    return;
  PSUBDispLayer *layer = PSUBDispLayerByIndex(mesh, index);
  if (!layer)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LayerUndo *u = (LayerUndo *)StdAlloc(sizeof *u);
  memset(u, 0, sizeof *u);
  CkptArm1(0, LayerUndoArm, u);
  u->layer = layer;
  u->mesh = mesh;
  u->index = index;
  u->toggle = 1;
  u->copy = PSUBDispCreateCompactLayer(layer);
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, NULL, NULL);
  CkptArm0(1, BlockEndArm);
  UndoAddComplete(0, LayerUndoApply, u, LayerUndoFree);
  CkptEnd();
}

}  // namespace

extern "C" {

/*
** PolEditStoreDisplaceNodes: takes (context); stores the displaced nodes
** of every displacement layer of the base mesh, writes each store to the
** edit mesh's implicit map ("_displace_implicit_uvmap", or that name with
** the layer index for several layers) and appends it to the context's
** list, the current layer last (an empty store when it has nothing
** displaced); starts stroke merging.  The current layer's store, or null
** (no layer, nothing displaced on a single layer).  While undo records,
** each layer other than the current one gets an undo action that puts
** its present contents back.  Null, storing nothing, too while the
** context holds tables not yet restored.  Raises 0x80000002.
*/
DisplaceMesh *PolEditStoreDisplaceNodes(PolEdit *edit) {
  if (!edit || !edit->baseMesh || !edit->mesh || !PSUBGetMultiReso(edit->baseMesh) ||
      HoldsOtherFamily(edit, 2))
    return NULL;
  Mesh *base = edit->baseMesh;
  int32_t layers = PSUBDispNumLayer(base);
  edit->displaceLayers = layers;
  if (layers <= 0)
    return NULL;
  if (layers == 1) {
    DisplaceMesh *d = StoreLayer(edit, 0, 0, 0);
    if (d)
      PSUBStrokeMergeBegin((void *)(intptr_t)16384, 32768);
    return d;
  }
  int32_t current = PSUBDispCurrentIndex(base);
  for (int32_t i = 0; i < layers; i++) {
    if (i == current)
      continue;
    PSUBDispLoadFromLayer(base, i);
    StoreLayer(edit, i, 1, 0);
    RecordLayerUndo(base, i);
  }
  PSUBDispLoadFromLayer(base, current);
  DisplaceMesh *d = StoreLayer(edit, current, 1, 1);
  PSUBStrokeMergeBegin((void *)(intptr_t)16384, 32768);
  return d;
}

/*
** PolEditStoreDisplaceSpinQuad: takes (context, polygon pairs);
** DisplaceStoreSpinQuad on the base mesh, written to the edit mesh's
** implicit map and appended to the context's list; starts stroke
** merging.  The store or null (also while the context holds tables not
** yet restored).  Raises 0x80000002.
*/
DisplaceMesh *PolEditStoreDisplaceSpinQuad(PolEdit *edit, Ord *polygons) {
  if (!edit || !edit->baseMesh || !edit->mesh || HoldsOtherFamily(edit, 2))
    return NULL;
  DisplaceMesh *d = DisplaceStoreSpinQuad(edit->baseMesh, polygons);
  if (!d)
    return NULL;
  if (CKPT_BEGIN()) {
    DisplaceMeshDestory(d);
    CkptPropagate();
    return NULL;
  }
  DisplaceWriteToUVMap(d, ImplicitMap(edit, -1));
  CkptEnd();
  AppendStore(edit, d);
  PSUBStrokeMergeBegin((void *)(intptr_t)16384, 32768);
  return d;
}

/*
** PolEditRestoreDisplaceNodes: takes (context, mark mode); for each store
** of the list in order: the base mesh's displaced nodes reset, the store
** restored (node stores with the mode, spin quads from their pairs, empty
** stores nothing), and with several layers the nodes saved into the
** store's layer (an empty store clears it); every store freed, the list
** emptied, the layer count 0, stroke merging ended.  A list of tables is
** left to their restore.
*/
void PolEditRestoreDisplaceNodes(PolEdit *edit, uint32_t mode) {
  if (!edit || HoldsOtherFamily(edit, 2))
    return;
  for (uint32_t i = 0; i < edit->displaceStores.count; i++) {
    DisplaceMesh *d = (DisplaceMesh *)edit->displaceStores.elements[i];
    if (!d)
      continue;
    PSUBResetDispPositions(d->mesh, 0);
    if (d->records.count) {
      if (d->kind == 1)
        DisplaceRestoreSpinQuad(d, d->uvMap);
      else
        DisplaceRestoreNodes(d, mode, d->uvMap);
    }
    if (edit->displaceLayers > 1) {
      if (d->records.count)
        PSUBDispSaveToLayer(d->mesh, d->layer);
      else
        PSUBDispClearLayer(d->mesh, d->layer);
    }
  }
  for (uint32_t i = 0; i < edit->displaceStores.count; i++)
    DisplaceMeshDestory((DisplaceMesh *)edit->displaceStores.elements[i]);
  edit->displaceStores.count = 0;
  edit->displaceLayers = 0;
  PSUBStrokeMergeEnd();
}

}  // extern "C"
