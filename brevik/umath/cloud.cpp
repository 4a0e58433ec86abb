/*
** Surface clouds: points scattered over triangles with a varying density.
** Each input triangle is refined where its edges are long or its density
** changes strongly; each refined triangle receives a Poisson number of
** points at positions hashed from its centroid and the cloud's sequence
** counter, optionally kept apart by a collision octree.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>
#include <brevik/octree.h>
#include <brevik/zone.h>

/* The refinement stops adding triangles at this count. */
#define CLOUD_MAX_TRIANGLES 4194304
#define CLOUD_START_SEQUENCE 2251

/* Pool records of the current input triangle. */
typedef struct CloudVertex {
  float density;
  float data[1]; /* float count floats */
} CloudVertex;

struct CloudTri;

typedef struct CloudEdge {
  CloudVertex *v[2];
  float vec[3];             /* v[1] - v[0] */
  float length;
  struct CloudTri *tri[2];  /* triangles that use the edge */
  struct CloudEdge *child[2]; /* v[0] to midpoint, midpoint to v[1] */
} CloudEdge;

typedef struct CloudTri {
  ENode link;
  CloudEdge *e[3];
  float area;
} CloudTri;

double SpacingToDensity(double spacing) {
  return 1.155 / (spacing * spacing);
}

/* ---- Creation --------------------------------------------------------------- */

SurfaceCloud *SurfaceCloudCreate(int32_t floatCount, int32_t positionIndex, double maximumEdge,
                                 double minimumEdge, SurfaceCloudDensityFn density,
                                 SurfaceCloudEmitFn emit, void *user) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  if (floatCount < 3 || positionIndex < 0 || positionIndex > floatCount - 3 || !density ||
      !emit) {
    DB_CHECK_FAILED("umath", KXe_BADARG, "SurfaceCloudCreate", "bad vertex layout or callback");
    CkptEnd();
    return nullptr;
  }
  SurfaceCloud *c = static_cast<SurfaceCloud *>(StdAlloc(sizeof(SurfaceCloud)));
  CkptArm2PS(0, StdFreeArm, c, sizeof(SurfaceCloud));
  c->maximumEdge = (float)maximumEdge;
  c->minimumEdge = (float)minimumEdge;
  c->density = density;
  c->emit = emit;
  c->user = user;
  c->floatCount = floatCount;
  c->positionIndex = positionIndex;
  c->dataBytes = 4u * (uint64_t)floatCount;
  c->vertexBytes = c->dataBytes + 4u;
  c->sequence = CLOUD_START_SEQUENCE;
  NewList(&c->work);
  NewList(&c->spare);
  c->dataScratch = static_cast<float *>(StdAlloc((size_t)floatCount * sizeof(float)));
  CkptArm2PS(0, StdFreeArm, c->dataScratch, (size_t)floatCount * sizeof(float));
  c->pointData = static_cast<double *>(StdAlloc((size_t)floatCount * sizeof(double)));
  CkptArm2PS(0, StdFreeArm, c->pointData, (size_t)floatCount * sizeof(double));
  c->pool = GoPoolCreate();
  CkptEnd();
  return c;
}

void SurfaceCloudSetCollision(SurfaceCloud *cloud, double distance) {
  if (distance > 0.0 && !cloud->collisionTree) {
    Octree *t = OctreeCreate(4, nullptr);
    if (!t) return;
    cloud->collisionTree = t;
  }
  cloud->collision = distance > 0.0 ? distance : 0.0;
}

void SurfaceCloudSetSeed(SurfaceCloud *cloud, int32_t seed) { cloud->sequence = seed; }

void SurfaceCloudDestroy(SurfaceCloud *cloud) {
  if (!cloud) return;
  OctreeDestroy(cloud->collisionTree);
  FreeHeap(cloud->dataScratch, (size_t)cloud->floatCount * sizeof(float));
  FreeHeap(cloud->pointData, (size_t)cloud->floatCount * sizeof(double));
  GoPoolDestroy(cloud->pool);
  FreeHeap(cloud, sizeof(SurfaceCloud));
}

int SurfaceCloudCollisionTest(SurfaceCloud *cloud, const FVector *pos) {
  const double *cur = cloud->pointData + cloud->positionIndex;
  double dx = (float)(pos->x - cur[0]), dy = (float)(pos->y - cur[1]),
         dz = (float)(pos->z - cur[2]);
  return sqrt(dx * dx + dy * dy + dz * dz) < cloud->collision;
}

static int CollisionVisit(void *user, const FVector *pos, void *data) {
  (void)data;
  return SurfaceCloudCollisionTest(static_cast<SurfaceCloud *>(user), pos);
}

/* ---- Pool records ----------------------------------------------------------- */

static CloudVertex *NewVertex(SurfaceCloud *c, const float data[]) {
  CloudVertex *v = static_cast<CloudVertex *>(GoPoolAllocFast(c->pool, (size_t)c->vertexBytes));
  memcpy(v->data, data, (size_t)c->dataBytes);
  v->density = c->density(c->user, v->data);
  return v;
}

static const float *Position(const SurfaceCloud *c, const CloudVertex *v) {
  return v->data + c->positionIndex;
}

static CloudEdge *NewEdge(SurfaceCloud *c, CloudVertex *a, CloudVertex *b) {
  CloudEdge *e = static_cast<CloudEdge *>(GoPoolAlloc(c->pool, sizeof(CloudEdge)));
  e->v[0] = a;
  e->v[1] = b;
  const float *pa = Position(c, a), *pb = Position(c, b);
  double q = 0.0;
  for (int k = 0; k < 3; k++) {
    e->vec[k] = pb[k] - pa[k];
    q += (double)e->vec[k] * e->vec[k];
  }
  e->length = (float)sqrt(q);
  return e;
}

static void UseEdge(CloudEdge *e, CloudTri *t) {
  if (!e->tri[0])
    e->tri[0] = t;
  else if (!e->tri[1])
    e->tri[1] = t;
}

/* A triangle of three edges (each pair sharing a vertex), from the spare
** list when one is there, at the head of the work list. */
static CloudTri *NewTri(SurfaceCloud *c, CloudEdge *a, CloudEdge *b, CloudEdge *d) {
  CloudTri *t = reinterpret_cast<CloudTri *>(RemHead(&c->spare));
  if (!t) t = static_cast<CloudTri *>(GoPoolAlloc(c->pool, sizeof(CloudTri)));
  t->e[0] = a;
  t->e[1] = b;
  t->e[2] = d;
  double la = a->length, lb = b->length, ld = d->length, s = (la + lb + ld) / 2.0;
  double h = s * (s - la) * (s - lb) * (s - ld);
  t->area = (float)sqrt(h > 0.0 ? h : 0.0);
  UseEdge(a, t);
  UseEdge(b, t);
  UseEdge(d, t);
  AddHead(&c->work, &t->link);
  return t;
}

/* The vertex two edges share. */
static CloudVertex *Shared(const CloudEdge *a, const CloudEdge *b) {
  return (a->v[0] == b->v[0] || a->v[0] == b->v[1]) ? a->v[0] : a->v[1];
}

/* The half of a split edge that ends at vertex p, and the midpoint. */
static CloudEdge *Half(const CloudEdge *e, const CloudVertex *p) {
  return e->v[0] == p ? e->child[0] : e->child[1];
}

static CloudVertex *Mid(const CloudEdge *e) { return e->child[0]->v[1]; }

/* ---- Refinement -------------------------------------------------------------- */

static void SplitEdge(SurfaceCloud *c, CloudEdge *e) {
  const float *a = e->v[0]->data, *b = e->v[1]->data;
  for (int32_t i = 0; i < c->floatCount; i++) c->dataScratch[i] = (a[i] + b[i]) / 2.0f;
  CloudVertex *m = NewVertex(c, c->dataScratch);
  for (int k = 0; k < 2; k++) {
    CloudEdge *h = static_cast<CloudEdge *>(GoPoolAlloc(c->pool, sizeof(CloudEdge)));
    h->v[0] = k == 0 ? e->v[0] : m;
    h->v[1] = k == 0 ? m : e->v[1];
    for (int j = 0; j < 3; j++) h->vec[j] = e->vec[j] / 2.0f;
    h->length = e->length / 2.0f;
    e->child[k] = h;
  }
}

/* Splits the triangle's edges that need it; 1 when any edge is split. */
static int EdgeRule(SurfaceCloud *c, const CloudTri *t) {
  int any = 0;
  for (int i = 0; i < 3; i++) {
    CloudEdge *e = t->e[i];
    if (e->child[0]) {
      any = 1;
      continue;
    }
    if (e->length < c->minimumEdge) continue;
    double d0 = e->v[0]->density, d1 = e->v[1]->density, dd = fabs(d0 - d1);
    if (e->length > c->maximumEdge ||
        (d0 + d1 > 0.0 && t->area * dd > 10.0 && dd > (d0 + d1) / 2.0)) {
      SplitEdge(c, e);
      any = 1;
    }
  }
  return any;
}

/*
** Cuts a triangle along its split edges; returns the number of triangles
** made.  With corners p[i] = the vertex shared by edges i - 1 and i, edge i
** runs from p[i] to p[i + 1].
*/
static int Subdivide(SurfaceCloud *c, const CloudTri *t) {
  CloudEdge *e[3] = {t->e[0], t->e[1], t->e[2]};
  CloudVertex *p[3] = {Shared(e[2], e[0]), Shared(e[0], e[1]), Shared(e[1], e[2])};
  int split[3] = {e[0]->child[0] != nullptr, e[1]->child[0] != nullptr,
                  e[2]->child[0] != nullptr};
  int n = split[0] + split[1] + split[2];
  if (n == 1) {
    int i = split[0] ? 0 : (split[1] ? 1 : 2);
    int j = (i + 1) % 3, k = (i + 2) % 3;
    CloudVertex *m = Mid(e[i]);
    CloudEdge *cut = NewEdge(c, m, p[k]);
    NewTri(c, Half(e[i], p[i]), cut, e[k]);
    NewTri(c, Half(e[i], p[j]), e[j], cut);
    return 2;
  }
  if (n == 2) {
    int j = !split[0] ? 0 : (!split[1] ? 1 : 2); /* the whole edge */
    int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
    CloudVertex *m1 = Mid(e[j1]), *m2 = Mid(e[j2]);
    CloudEdge *join = NewEdge(c, m1, m2);
    NewTri(c, Half(e[j1], p[j2]), Half(e[j2], p[j2]), join);
    /* The four-sided rest p[j], p[j1], m1, m2, cut along its shorter
    ** diagonal. */
    CloudEdge *d1 = NewEdge(c, p[j], m1), *d2 = NewEdge(c, p[j1], m2);
    if (d1->length <= d2->length) {
      NewTri(c, e[j], Half(e[j1], p[j1]), d1);
      NewTri(c, d1, join, Half(e[j2], p[j]));
    } else {
      NewTri(c, e[j], d2, Half(e[j2], p[j]));
      NewTri(c, Half(e[j1], p[j1]), join, d2);
    }
    return 3;
  }
  CloudVertex *m[3] = {Mid(e[0]), Mid(e[1]), Mid(e[2])};
  CloudEdge *inner[3] = {NewEdge(c, m[0], m[1]), NewEdge(c, m[1], m[2]), NewEdge(c, m[2], m[0])};
  NewTri(c, Half(e[2], p[0]), Half(e[0], p[0]), inner[2]);
  NewTri(c, Half(e[0], p[1]), Half(e[1], p[1]), inner[0]);
  NewTri(c, Half(e[1], p[2]), Half(e[2], p[2]), inner[1]);
  NewTri(c, inner[0], inner[1], inner[2]);
  return 4;
}

/* The hash of the jitter tables at sequence number j for the centroid. */
static double Hash(const float g[3], uint32_t j) {
  return Jitter3F(g[0], g[1], g[2], j);
}

/* Scatters the points of one triangle; the emit callback's negative result,
** else 0. */
static int32_t Scatter(SurfaceCloud *c, const CloudTri *t) {
  const CloudVertex *k1 = Shared(t->e[0], t->e[1]), *k2 = Shared(t->e[1], t->e[2]),
                    *k3 = Shared(t->e[2], t->e[0]);
  double lambda = t->area * ((double)k1->density + k2->density + k3->density) / 3.0;
  const float *p1 = Position(c, k1), *p2 = Position(c, k2), *p3 = Position(c, k3);
  float g[3];
  for (int i = 0; i < 3; i++) g[i] = (float)((double)(p1[i] + p2[i] + p3[i]) * 0.3333);
  double sum = 0.0;
  for (;;) {
    uint32_t s = (uint32_t)c->sequence;
    double r1 = Hash(g, s), r2 = Hash(g, s + 1u);
    c->sequence = (int32_t)(s + 2u);
    if (1.0 - r1 - r2 < 0.0) continue;
    c->sequence = (int32_t)(s + 3u);
    sum += log(Hash(g, s + 2u));
    if (sum < -lambda) return 0;
    double r3 = 1.0 - r1 - r2;
    for (int32_t i = 0; i < c->floatCount; i++)
      c->pointData[i] = k1->data[i] * r1 + k2->data[i] * r2 + k3->data[i] * r3;
    const double *pos = c->pointData + c->positionIndex;
    if (c->collisionTree && c->collision > 0.0) {
      double box[6] = {pos[0] - c->collision, pos[1] - c->collision, pos[2] - c->collision,
                       pos[0] + c->collision, pos[1] + c->collision, pos[2] + c->collision};
      if (OctreeScanBBox(c->collisionTree, box, CollisionVisit, c)) continue;
    }
    int32_t r = c->emit(c->user, c->pointData);
    if (r < 0) return r;
    if (c->collisionTree && c->collision > 0.0) {
      FVector f = {(float)pos[0], (float)pos[1], (float)pos[2]};
      OctreeAddPoint(c->collisionTree, &f, nullptr);
    }
  }
}

/* Empties the pool and the lists of its records, whatever ended the call. */
static void ResetArm(void *cloud) {
  SurfaceCloud *c = static_cast<SurfaceCloud *>(cloud);
  NewList(&c->work);
  NewList(&c->spare);
  GoPoolReset(c->pool);
}

void SurfaceCloudTriangle(SurfaceCloud *cloud, const float a[], const float b[],
                          const float c[]) {
  SurfaceCloud *cl = cloud;
  NewList(&cl->work);
  NewList(&cl->spare);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ResetArm, cl);
  CloudVertex *va = NewVertex(cl, a), *vb = NewVertex(cl, b), *vc = NewVertex(cl, c);
  NewTri(cl, NewEdge(cl, va, vb), NewEdge(cl, vb, vc), NewEdge(cl, vc, va));
  int32_t count = 1;
  ENode *node;
  while ((node = RemHead(&cl->work)) != nullptr) {
    CloudTri *t = reinterpret_cast<CloudTri *>(node);
    if (EdgeRule(cl, t) && count < CLOUD_MAX_TRIANGLES) {
      count += Subdivide(cl, t) - 1;
    } else if (Scatter(cl, t) < 0) {
      break;
    }
    AddTail(&cl->spare, node);
  }
  CkptEnd();
}
