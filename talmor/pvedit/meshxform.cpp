/*
** The mesh transform: a 4 x 4 transform applied to a whole mesh, with its
** normal, morph and spot maps, and, for a mirroring transform, the
** windings of its polygons, the mirror mark of text polygons and the
** multiresolution displacements of 'PSUB' polygons.  The work is done on
** an instance in one edit batch and merged back, so listeners see one
** change.
**
** Morph offsets are directions: they take the 3 x 3 part of the
** transform only; spot values are positions and take the whole transform.
** Normals stay normal to the moved surface: they take the inverse
** transpose of the 3 x 3 part (its cofactors, signed by its determinant,
** so a flattening transform still gives them a direction) and are made
** unit again.
*/
#include <math.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/matrix4.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/poly.h"
#include "talmor/ptch.h"
#include "talmor/pvedit.h"
#include "talmor/pvmath.h"

namespace {

const uint32_t kNorm = MESH_CODE('N', 'O', 'R', 'M');
const uint32_t kMorf = MESH_CODE('M', 'O', 'R', 'F');
const uint32_t kSpot = MESH_CODE('S', 'P', 'O', 'T');
const uint32_t kText = MESH_CODE('T', 'E', 'X', 'T');
const uint32_t kJust = MESH_CODE('J', 'U', 'S', 'T');
const uint32_t kMapTypes[] = {kNorm, kMorf, kSpot, 0};

struct XformRun {
  DisplaceTable *table;
  Mesh *mesh;
  Mesh *instance;
  MeshIC *ic;
  VMap *map; /* the instance's layer of the map being transformed */
  uint32_t type;
  Matrix4 m;
  double normalRows[3][3]; /* what a normal (a row) is multiplied by */
  int32_t positiveScale;
  PolEdit *edit;
  Vertex **scratch;
  uint32_t scratchCount;
  uint32_t batchOpen; /* the instance's batch is open */
};

/* A direction (the 3 x 3 part) or a position (the whole transform), in double precision. */
void TransformValue(const Matrix4 *m, int32_t position, const float *in, float *out) {
  double v[3];
  for (int c = 0; c < 3; c++)
    v[c] = in[0] * m->m[0][c] + in[1] * m->m[1][c] + in[2] * m->m[2][c] +
           (position ? m->m[3][c] : 0.0);
  for (int c = 0; c < 3; c++)
    out[c] = (float)v[c];
}

/* The cofactors of the transform's 3 x 3 part, signed by its determinant: the inverse
** transpose scaled by the determinant's size. */
void NormalRows(const Matrix4 *m, double out[3][3]) {
  const double(*a)[4] = m->m;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
      out[i][j] = a[i1][j1] * a[i2][j2] - a[i1][j2] * a[i2][j1];
    }
  double det = a[0][0] * out[0][0] + a[0][1] * out[0][1] + a[0][2] * out[0][2];
  if (det < 0.0)
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++)
        out[i][j] = -out[i][j];
}

void TransformMapValue(const XformRun *run, const float *in, float *out) {
  if (run->type == kNorm) {
    for (int c = 0; c < 3; c++)
      out[c] = (float)(in[0] * run->normalRows[0][c] + in[1] * run->normalRows[1][c] +
                       in[2] * run->normalRows[2][c]);
    FVector n = {out[0], out[1], out[2]};
    VNormalizeF(&n);
    out[0] = n.x, out[1] = n.y, out[2] = n.z;
    return;
  }
  TransformValue(&run->m, run->type == kSpot, in, out);
}

int32_t MovePoint(Vertex *v, void *data, void *) {
  XformRun *run = (XformRun *)data;
  double at[3];
  MeshVertexPos(run->instance, v, at);
  Vector p = {at[0], at[1], at[2]}, out;
  Matrix4Multiply(&out, &run->m, &p);
  double moved[3] = {out.x, out.y, out.z};
  MeshVertexSet(run->instance, v, moved);
  return 0;
}

int32_t TransformPointValues(Vertex *v, void *data, void *) {
  XformRun *run = (XformRun *)data;
  float value[3];
  const float *now = VMapGet(run->map, v);
  if (now) {
    TransformMapValue(run, now, value);
    VMapSet(run->map, v, value);
  }
  if (run->type != kNorm)
    return 0;
  uint32_t n = 0;
  Polygon **around = MeshICPolygonList(run->ic, v, &n);
  for (uint32_t i = 0; i < n; i++) {
    const float *corner = VMapPGet(run->map, v, around[i]);
    if (corner) {
      TransformMapValue(run, corner, value);
      VMapPSet(run->map, v, around[i], value);
    }
  }
  return 0;
}

/* A text polygon's justification loses every "F", or gains one when it had none. */
void MirrorText(XformRun *run, Polygon *p) {
  const char *just = PTagGet(p, kJust);
  if (!just)
    return;
  size_t n = strlen(just);
  char *text = (char *)StdAlloc(n + 2);
  size_t k = 0;
  for (size_t i = 0; i < n; i++)
    if (just[i] != 'F' && just[i] != 'f')
      text[k++] = just[i];
  if (k == n)
    text[k++] = 'F';
  text[k] = 0;
  Polygon *edited = MeshEditPolygon(run->instance, p);
  KxResult r = edited ? PTagSet(edited, kJust, text) : KXe_OUTOFMEMORY;
  FreeHeap(text, n + 2);
  if (KX_FAILED(r))
    CkptRecover(r);
}

void GrowScratch(XformRun *run, uint32_t n) {
  if (n <= run->scratchCount)
    return;
  Vertex **grown = (Vertex **)StdAlloc((size_t)n * sizeof(Vertex *));
  if (run->scratch)
    FreeHeap(run->scratch, (size_t)run->scratchCount * sizeof(Vertex *));
  run->scratch = grown;
  run->scratchCount = n;
}

int32_t MirrorPolygon(Polygon *p, void *data, void *) {
  XformRun *run = (XformRun *)data;
  if (p->type->code == kText) {
    MirrorText(run, p);
    return 0;
  }
  uint32_t n = p->vertexCount;
  if (n < 2)
    return 0;
  GrowScratch(run, 2 * n);
  Vertex **from = run->scratch, **to = run->scratch + n;
  memcpy(from, p->vertices, (size_t)n * sizeof(Vertex *));
  if (!(p->type->flags & 1)) {
    /* Curves and lines: end for end. */
    for (uint32_t k = 0; k < n; k++)
      to[k] = from[n - 1 - k];
  } else {
    if (!run->table && PolygonFirstConvex(run->instance, p) != 1) {
      /* A first corner that is concave or degenerate: bring the list to its consistent
      ** winding first. */
      double normal[3];
      PolygonGetNormal(run->instance, p, normal);
      Vector nv = {normal[0], normal[1], normal[2]};
      AxisTest axis;
      AxisTestSet(&axis, AxisMaxExtent(&nv));
      int32_t flag = PolygonOrientation(run->instance, p, &axis);
      VertexCorrectList(from, (int32_t)n, run->instance, &axis, flag, to);
      memcpy(from, to, (size_t)n * sizeof(Vertex *));
    }
    to[0] = from[0];
    for (uint32_t k = 1; k < n; k++)
      to[k] = from[n - k];
  }
  if (!PolEditRenewVList(run->edit, p, n, to, 0))
    CkptRecover(KXe_OUTOFMEMORY);
  return 0;
}

/* The winding of a stored polygon reversed: each corner grid transposed, the corners reordered
** as the points (corner k takes corner n - k's grid), the displacements turned as vectors. */
void AdjustDisplacements(Polygon *, PSUBDispTable *t, void *data) {
  XformRun *run = (XformRun *)data;
  int32_t n = t->cornerCount, g = t->gridSize;
  for (int32_t k = 0; k < n; k++) {
    PSUBDispTableCorner *c = &t->corners[k];
    for (int32_t y = 0; y < g; y++)
      for (int32_t x = y + 1; x < g; x++) {
        int32_t a = x + y * g, b = y + x * g;
        float swap[3];
        if (c->disp) {
          memcpy(swap, c->disp[a], sizeof swap);
          memcpy(c->disp[a], c->disp[b], sizeof swap);
          memcpy(c->disp[b], swap, sizeof swap);
        }
        if (c->base) {
          memcpy(swap, c->base[a], sizeof swap);
          memcpy(c->base[a], c->base[b], sizeof swap);
          memcpy(c->base[b], swap, sizeof swap);
        }
      }
  }
  for (int32_t k = 1; k < n - k; k++) {
    PSUBDispTableCorner swap = t->corners[k];
    t->corners[k] = t->corners[n - k];
    t->corners[n - k] = swap;
  }
  for (int32_t k = 0; k < n; k++) {
    PSUBDispTableCorner *c = &t->corners[k];
    for (int32_t i = 0; c->disp && i < g * g; i++) {
      float *d = c->disp[i];
      if (d[0] == 0.0f && d[1] == 0.0f && d[2] == 0.0f)
        continue;
      if (run->positiveScale)
        d[0] = -d[0], d[1] = -d[1], d[2] = -d[2];
      /* transform (p + d) - transform p: the translation cancels. */
      const float *b = c->base ? c->base[i] : NULL;
      Vector p = {b ? b[0] : 0.0, b ? b[1] : 0.0, b ? b[2] : 0.0};
      Vector q = {p.x + d[0], p.y + d[1], p.z + d[2]}, tp, tq;
      Matrix4Multiply(&tp, &run->m, &p);
      Matrix4Multiply(&tq, &run->m, &q);
      d[0] = (float)(tq.x - tp.x), d[1] = (float)(tq.y - tp.y), d[2] = (float)(tq.z - tp.z);
    }
  }
}

void DestroyEdit(void *edit) { PolEditDestroy((PolEdit *)edit); }
/* On failure: the instance's batch is closed (a flush that fails in turn is let go: the
** instance goes anyway) and the instance, not merged, destroyed. */
void DropInstance(void *data) {
  XformRun *run = (XformRun *)data;
  if (run->batchOpen) {
    KxResult code = 0;
    if (CKPT_BEGIN()) {
      CkptSuckCode(&code);
    } else {
      MeshBatchEnd(run->instance);
      CkptEnd();
    }
  }
  run->batchOpen = 0;
  if (run->instance)
    MeshDestroy(run->instance);
  run->instance = NULL;
}
void FreeScratch(void *data) {
  XformRun *run = (XformRun *)data;
  if (run->scratch)
    FreeHeap(run->scratch, (size_t)run->scratchCount * sizeof(Vertex *));
  run->scratch = NULL;
}
void DropTables(void *edit) {
  PolEdit *e = (PolEdit *)edit;
  for (uint32_t i = 0; i < e->displaceStores.count; i++)
    DisplaceTableDestory((DisplaceTable *)e->displaceStores.elements[i]);
  e->displaceStores.count = 0;
}

}  // namespace

extern "C" {

/*
** MeshTransform: takes (mesh, transform, mirror word); see above.  Runs in
** its own frame: a failure (0x80000002) destroys the instance (the mesh
** keeps its old state), frees what was stored and passes on.
*/
void MeshTransform(Mesh *mesh, const Matrix4 *transform, uint32_t mirror) {
  if (!mesh || !transform)
    return;
  XformRun run;
  memset(&run, 0, sizeof run);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  run.mesh = mesh;
  run.m = *transform;
  NormalRows(transform, run.normalRows);
  CkptArm1(1, FreeScratch, &run);
  CkptArm1(0, DropInstance, &run);
  run.instance = MeshInstCreate(mesh, 1);
  if (!run.instance)
    CkptRecover(KXe_OUTOFMEMORY);
  run.edit = PolEditCreate();
  CkptArm1(1, DestroyEdit, run.edit);
  CkptArm1(1, DropTables, run.edit);
  PolEditSetMesh(run.edit, run.instance, mesh);
  run.ic = MeshICValidate(mesh);
  if (!run.ic)
    CkptRecover(KXe_OUTOFMEMORY);
  MeshBatchBegin(run.instance);
  run.batchOpen = 1;
  MeshEnumerateVrts(run.instance, 0, MovePoint, &run, NULL, NULL);
  uint32_t change = 3;
  uint32_t maps = VMapXCount(mesh, kMapTypes);
  for (uint32_t i = 0; i < maps; i++) {
    VMap *map = VMapXByIndex(mesh, kMapTypes, (int32_t)i);
    if (!map)
      continue;
    run.type = VMapType(map);
    run.map = VMapEdit(run.instance, map);
    change |= 0x800;
    MeshEnumerateVrts(run.instance, 0, TransformPointValues, &run, NULL, NULL);
  }
  if (mirror) {
    run.table = PolEditStoreDisplaceTable(run.edit, 0);
    run.positiveScale = transform->m[0][0] > 0.0 && transform->m[1][1] > 0.0 &&
                        transform->m[2][2] > 0.0;
    MeshEnumeratePols(run.instance, 0, NULL, MirrorPolygon, &run, NULL, NULL);
  }
  run.batchOpen = 0;
  MeshBatchEnd(run.instance);
  MeshChangeEvent(run.instance, change);
  /* The merge destroys the instance; a failed one keeps it for DropInstance. */
  MeshInstMerge(run.instance);
  run.instance = NULL;
  if (run.table)
    PolEditRestoreDisplaceTable(run.edit, 0, AdjustDisplacements, &run);
  CkptEnd();
}

}  // extern "C"
