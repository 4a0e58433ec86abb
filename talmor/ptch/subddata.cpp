/*
** Catmull-Clark subdivision data of a mesh: the entry of the subdivision
** type's meta-data kind.  It keeps one channel per value set (positions,
** and each UV map asked for), and in each channel a record per polygon,
** corner, vertex value and edge holding one Catmull-Clark step (face, edge
** and vertex points with creases and boundaries) and the second-step
** points from which corners, edge curves and sector patches are drawn.
**
** Records come from block zones and extra-data slots, so a rebuild is two
** zone clears and one slot clear.  Validation runs under the meta-data
** lock; a failed computation leaves the channel empty and not valid, and
** every query then answers 0.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

namespace {

// Polygon type list for MeshEnumeratePols, ended by the 0.
const uint32_t kSubdTypes[] = {POLYTYPE_SUBD_CODE, 0};
const float kZero[3] = {0, 0, 0};

/* ---- Value sources ---- */

int32_t GeoSeam(SUBDChannel *, Vertex *, Polygon *) { return 0; }

const float *GeoValue(SUBDChannel *ch, Vertex *v, Polygon *) {
  const float *p = MeshPPosition(ch->pointPositions, v);
  return p ? p : kZero;
}

// A missing map or a pair without an entry counts as 0, a smooth edge. Other values are clamped to
// -1..1, the range the edge point blend and Top3's starting values rely on.
float GeoWeight(SUBDChannel *ch, Vertex *a, Vertex *b) {
  const float *w = ch->weightMap ? VMapEdgeEval(ch->weightMap, a, b) : NULL;
  if (!w)
    return 0.0f;
  return w[0] < -1.0f ? -1.0f : w[0] > 1.0f ? 1.0f : w[0];
}

int32_t UVSeam(SUBDChannel *ch, Vertex *v, Polygon *p) { return VMapPGet(ch->map, v, p) != NULL; }

/* A UV channel's value: (u, v, 0) in the channel's scratch, or null without a value. */
const float *UVValueOrNull(SUBDChannel *ch, Vertex *v, Polygon *p) {
  // Every call writes the same scratch array, so a second value read from the channel overwrites
  // the first. Callers copy a value with Set3 or into locals before they ask for the next one.
  return PTCHUVValue(ch->map, v, p, ch->scratch);
}

const float *UVValue(SUBDChannel *ch, Vertex *v, Polygon *p) {
  const float *f = UVValueOrNull(ch, v, p);
  return f ? f : kZero;
}

float UVWeight(SUBDChannel *, Vertex *, Vertex *) { return 0.0f; }

/* ---- Small vector helpers ---- */

void Set3(float *o, const float *a) { o[0] = a[0], o[1] = a[1], o[2] = a[2]; }
void Mid3(float *o, const float *a, const float *b) {
  for (int i = 0; i < 3; i++)
    o[i] = (a[i] + b[i]) * 0.5f;
}

/* ---- Records ---- */

void PolyValueFree(void *value, void *) {
  // Frees only the corner array, not the record itself. It serves as the polygon slot's value
  // destructor and is also called by RecordPass before a resize. Clearing both fields makes a
  // second call do nothing. cornerCount must still match the allocation here, because it gives the
  // size passed to FreeHeap.
  SUBDPolyRec *r = (SUBDPolyRec *)value;
  if (r && r->corners) {
    FreeHeap(r->corners, sizeof(SUBDCornerRec) * r->cornerCount);
    r->corners = NULL;
    r->cornerCount = 0;
  }
}

// The slot holds the head of the vertex's record chain. Only vertex is set here; countFlags, next
// and edges are read later without being set, so the zone has to hand out zeroed blocks. The
// head's polygon stays null, which marks it as the record for values that are not tied to one
// polygon.
SUBDVertRec *FirstRec(SUBDChannel *ch, Vertex *v) {
  SUBDVertRec *r = (SUBDVertRec *)XtraOptGetDB(ch->vertSlot, v);
  if (!r) {
    r = (SUBDVertRec *)BZAlloc(ch->vertZone);
    r->vertex = v;
    XtraSet(ch->vertSlot, v, r);
  }
  return r;
}

// The low 24 bits count the corners that use the record and the top byte holds flags. Masking the
// sum keeps a carry out of the flags: 0x02000003 becomes 0x02000004.
void Count(SUBDVertRec *r) { r->countFlags = (r->countFlags & 0xFF000000u) | ((SUBDV_COUNT(r) + 1) & 0xFFFFFFu); }

// The upper bound of 255 comes from storage: cornerCount and the corner indices kept in edges are
// uint8_t.
int32_t ValidPolygon(Polygon *p) {
  return p->type && p->type->code == POLYTYPE_SUBD_CODE && p->vertexCount >= 3 &&
         p->vertexCount <= 255;
}

// Gives a polygon its corner array and ties each corner to a vertex record, splitting records
// where UV values differ. A polygon that does not qualify loses any record it had, and the later
// passes skip it because they find none.
int32_t RecordPass(Polygon *p, void *chp, void *) {
  SUBDChannel *ch = (SUBDChannel *)chp;
  if (!ValidPolygon(p)) {
    if (XtraOptGetDB(ch->polySlot, p))
      XtraSet(ch->polySlot, p, NULL);
    return 0;
  }
  int32_t n = p->vertexCount;
  // All corners are tested before anything is allocated or counted, so a polygon with one unmapped
  // corner adds nothing to its vertices' counts. It also guarantees that the value read for the
  // seam comparison below is not null.
  if (ch->map) {
    for (int32_t i = 0; i < n; i++)
      if (!VMapEval(ch->map, p->vertices[i], p)) {
        if (XtraOptGetDB(ch->polySlot, p))
          XtraSet(ch->polySlot, p, NULL);
        return 0;
      }
  }
  SUBDPolyRec *rec = (SUBDPolyRec *)XtraGetAlloc(ch->polySlot, p);
  if (rec->cornerCount != n || !rec->corners) {
    PolyValueFree(rec, NULL);
    rec->corners = (SUBDCornerRec *)StdAlloc(sizeof(SUBDCornerRec) * n);
    rec->cornerCount = (uint8_t)n;
  }
  for (int32_t i = 0; i < n; i++) {
    Vertex *v = p->vertices[i];
    SUBDVertRec *first = FirstRec(ch, v), *use = first;
    // Corners share a record only when their u and v are exactly equal. If two polygons give a
    // vertex (0.2, 0.5) and two others give it (0.8, 0.5), it gets two records of two corners
    // each. The wanted pair is copied first because the next lookup reuses the scratch.
    if (ch->map && ch->seamTest(ch, v, p)) {
      float want[2];
      const float *w = UVValueOrNull(ch, v, p);
      want[0] = w[0], want[1] = w[1];
      use = NULL;
      for (SUBDVertRec *r = first; r && !use; r = r->next) {
        const float *have = UVValueOrNull(ch, v, r->polygon);
        if (have && have[0] == want[0] && have[1] == want[1])
          use = r;
      }
      // The new record goes in behind the head, so the slot's pointer stays right. Its polygon is
      // kept because later passes need it to read this record's own value from the map.
      if (!use) {
        use = (SUBDVertRec *)BZAlloc(ch->vertZone);
        use->vertex = v;
        use->polygon = p;
        use->next = first->next;
        first->next = use;
      }
    }
    Count(use);
    rec->corners[i].vert = use;
    rec->corners[i].edge = NULL;
  }
  return 0;
}

// An edge is stored once, in the list of the head record of its from vertex, while from and to
// name the exact split records. The match is directional, so a caller has to try both orders.
SUBDEdgeRec *FindEdge(SUBDChannel *ch, SUBDVertRec *a, SUBDVertRec *b) {
  SUBDVertRec *fa = (SUBDVertRec *)XtraOptGetDB(ch->vertSlot, a->vertex);
  for (SUBDEdgeRec *e = fa ? fa->edges : NULL; e; e = e->next)
    if (e->from == a && e->to == b)
      return e;
  return NULL;
}

/* Any edge in the two vertices' lists joining the same two mesh vertices. */
int32_t SameCageEdge(SUBDChannel *ch, Vertex *a, Vertex *b) {
  Vertex *ends[2] = {a, b};
  for (Vertex *v : ends) {
    SUBDVertRec *f = (SUBDVertRec *)XtraOptGetDB(ch->vertSlot, v);
    for (SUBDEdgeRec *e = f ? f->edges : NULL; e; e = e->next)
      if ((e->from->vertex == a && e->to->vertex == b) || (e->from->vertex == b && e->to->vertex == a))
        return 1;
  }
  return 0;
}

// Flags every record in the vertex's chain. Records added afterwards would miss the flag, so
// RecordPass has to finish for the whole mesh before EdgePass starts.
void MarkSeam(SUBDChannel *ch, Vertex *v) {
  for (SUBDVertRec *r = (SUBDVertRec *)XtraOptGetDB(ch->vertSlot, v); r; r = r->next)
    r->countFlags |= SUBDV_SEAM << 24;
}

// Edge i joins corner i to the next one. The first polygon to reach an edge creates it and becomes
// poly1; the second becomes poly2. It needs the vertex records that RecordPass put in the corners.
int32_t EdgePass(Polygon *p, void *chp, void *) {
  SUBDChannel *ch = (SUBDChannel *)chp;
  SUBDPolyRec *rec = (SUBDPolyRec *)XtraOptGetDB(ch->polySlot, p);
  if (!rec || !rec->corners)
    return 0;
  int32_t n = rec->cornerCount;
  for (int32_t i = 0; i < n; i++) {
    int32_t j = (i + 1) % n;
    SUBDVertRec *a = rec->corners[i].vert, *b = rec->corners[j].vert;
    SUBDEdgeRec *e = FindEdge(ch, a, b);
    if (!e)
      e = FindEdge(ch, b, a);
    if (!e) {
      // No edge joins these two records, yet another edge joins the same two mesh vertices: the UV
      // values part along this edge, so both ends are marked as seam. The mark is made when the
      // second side arrives, as the first finds nothing to compare with.
      if (ch->map && SameCageEdge(ch, a->vertex, b->vertex)) {
        MarkSeam(ch, a->vertex);
        MarkSeam(ch, b->vertex);
      }
      e = (SUBDEdgeRec *)BZAlloc(ch->edgeZone);
      e->poly1 = p;
      e->from = a, e->to = b;
      e->fromCorner1 = (uint8_t)i, e->toCorner1 = (uint8_t)j;
      SUBDVertRec *fa = (SUBDVertRec *)XtraOptGetDB(ch->vertSlot, a->vertex);
      e->next = fa->edges;
      fa->edges = e;
    } else if (e->poly1 && !e->poly2) {
      // Corner indices are stored in from/to order, not in the polygon's own order. If the second
      // polygon walks the edge backwards from its corner 2 to corner 3, from sits at corner 3,
      // giving fromCorner2 = 3 and toCorner2 = 2.
      e->poly2 = p;
      if (e->from == a)
        e->fromCorner2 = (uint8_t)i, e->toCorner2 = (uint8_t)j;
      else
        e->fromCorner2 = (uint8_t)j, e->toCorner2 = (uint8_t)i;
    } else if (e->poly1 && e->poly2) {
      // A third polygon on an edge clears both links. The edge then gets a plain midpoint and
      // CollectEdges leaves it out, and with poly1 null any further polygon changes nothing. In a
      // UV channel this happens only when neither end is a split record.
      if (!ch->map || (!e->from->polygon && !e->to->polygon))
        e->poly1 = e->poly2 = NULL;
    }
    rec->corners[i].edge = e;
  }
  ch->polyCount++;
  return 0;
}

/* ---- The six computation passes ---- */

int32_t FacePass(Polygon *p, void *chp, void *) {
  // Averages the corner values into the face point. The edge and vertex points are built from it,
  // so this pass runs first.
  SUBDChannel *ch = (SUBDChannel *)chp;
  SUBDPolyRec *rec = (SUBDPolyRec *)XtraOptGetDB(ch->polySlot, p);
  if (!rec || !rec->corners)
    return 0;
  double s[3] = {0, 0, 0};
  int32_t n = rec->cornerCount;
  for (int32_t i = 0; i < n; i++) {
    const float *v = ch->value(ch, p->vertices[i], p);
    for (int k = 0; k < 3; k++)
      s[k] += v[k];
  }
  for (int k = 0; k < 3; k++)
    rec->face[k] = (float)(s[k] / n);
  return 0;
}

const float *FaceOf(SUBDChannel *ch, Polygon *p) {
  SUBDPolyRec *r = p ? (SUBDPolyRec *)XtraOptGetDB(ch->polySlot, p) : NULL;
  return r ? r->face : kZero;
}

// Resets the crease and fixed state of the vertex's records, then computes the edges in its list.
// The seam flag is left alone, since only a rebuild of the records sets it. Being listed under one
// end only, an edge is handled once.
int32_t EdgePointPass(Vertex *v, void *chp, void *) {
  SUBDChannel *ch = (SUBDChannel *)chp;
  SUBDVertRec *first = (SUBDVertRec *)XtraOptGetDB(ch->vertSlot, v);
  if (!first)
    return 0;
  for (SUBDVertRec *r = first; r; r = r->next) {
    r->creaseA = r->creaseB = NULL;
    r->creaseWeight = 0.0f;
    r->countFlags &= ~(SUBDV_FIXED << 24);
  }
  for (SUBDEdgeRec *e = first->edges; e; e = e->next) {
    e->weight = ch->edgeWeight(ch, e->from->vertex, e->to->vertex);
    float S[3];
    const float *a = ch->value(ch, e->from->vertex, e->poly1);
    Set3(S, a);
    const float *b = ch->value(ch, e->to->vertex, e->poly1);
    for (int k = 0; k < 3; k++)
      S[k] += b[k];
    float w = e->weight;
    // S is the sum of the two ends and F that of the two face points. Weight 0 gives t = 0.5 and
    // the plain average of the four; -1 gives the mean of the face points; 1 would give the
    // midpoint. With S = 4, F = 2 and weight 0 the result is 0.5 * (2 + 2 * 0.5) = 1.5. Hard and
    // one-sided edges take the midpoint branch.
    if (e->poly2 && w < 1.0f) {
      float t = (w + 1.0f) * 0.5f;
      const float *f1 = FaceOf(ch, e->poly1), *f2 = FaceOf(ch, e->poly2);
      for (int k = 0; k < 3; k++) {
        float F = f1[k] + f2[k];
        e->point[k] = 0.5f * (F + (S[k] - F) * t);
      }
    } else {
      for (int k = 0; k < 3; k++)
        e->point[k] = 0.5f * S[k];
    }
  }
  return 0;
}

/* The edges at record r (those of its vertex's list and its neighbours' lists that end at r). */
struct EdgeWalk {
  // others[i] is the record at the far end of edges[i]. Both arrays stop at 512 entries, and edges
  // beyond that are left out of the walk.
  SUBDEdgeRec *edges[512];
  SUBDVertRec *others[512];
  int32_t count;
};

// Outgoing edges are in the vertex's own list, but incoming ones are listed under the neighbours,
// so those lists are searched too. The result is matched to the record r, not the vertex, which
// keeps the two sides of a UV seam apart.
void CollectEdges(SUBDChannel *ch, SUBDVertRec *r, EdgeWalk *w) {
  w->count = 0;
  SUBDVertRec *first = (SUBDVertRec *)XtraOptGetDB(ch->vertSlot, r->vertex);
  for (SUBDEdgeRec *e = first ? first->edges : NULL; e && w->count < 512; e = e->next)
    if (e->from == r && e->poly1)
      w->edges[w->count] = e, w->others[w->count++] = e->to;
  uint32_t nn = 0;
  Vertex **nb = MeshICVertexList(ch->interconnect, r->vertex, &nn);
  for (uint32_t i = 0; i < nn; i++) {
    SUBDVertRec *f = (SUBDVertRec *)XtraOptGetDB(ch->vertSlot, nb[i]);
    for (SUBDEdgeRec *e = f ? f->edges : NULL; e && w->count < 512; e = e->next)
      if (e->to == r && e->poly1)
        w->edges[w->count] = e, w->others[w->count++] = e->from;
  }
}

/* Keeps the three largest weights, strictly greater replacing; slot 0 and 1 keep their edge. */
struct Top3 {
  // The start value lies below the lowest weight of -1, so the first edges always enter. Adding
  // 0.2, 0.9 and 0.5 in turn leaves w = {0.9, 0.5, 0.2} and at = {1, 2}. With fewer than three
  // edges the unused places stay at -5.
  float w[3] = {-5.0f, -5.0f, -5.0f};
  int32_t at[2] = {-1, -1};
  void Add(float x, int32_t index) {
    if (x > w[0]) {
      w[2] = w[1], w[1] = w[0], w[0] = x;
      at[1] = at[0], at[0] = index;
    } else if (x > w[1]) {
      w[2] = w[1], w[1] = x;
      at[1] = index;
    } else if (x > w[2]) {
      w[2] = x;
    }
  }
};

// Decides which UV records keep their map value instead of being smoothed. A single used record is
// fixed only on a seam. With several, a record stays free only when the vertex has four corners in
// all and this record has two, as where a seam runs straight through a regular vertex; a 3 + 1
// split fixes both.
void FixUVRecords(SUBDVertRec *first) {
  if (SUBDV_FLAGS(first) & SUBDV_FIXED)
    return;
  uint32_t total = 0, inUse = 0, seam = 0;
  for (SUBDVertRec *r = first; r; r = r->next) {
    total += SUBDV_COUNT(r);
    inUse += SUBDV_COUNT(r) != 0;
    seam |= SUBDV_FLAGS(r) & SUBDV_SEAM;
  }
  for (SUBDVertRec *r = first; r; r = r->next) {
    int32_t fixed;
    if (inUse == 1)
      fixed = seam != 0;
    else if (total == 4 && SUBDV_COUNT(r) == 2)
      fixed = 0;
    else
      fixed = 1;
    if (fixed)
      r->countFlags |= SUBDV_FIXED << 24;
    else
      r->countFlags &= ~(SUBDV_FIXED << 24);
  }
}

// Moves each record to its Catmull-Clark vertex point and notes the crease through it for the
// later passes. It reads the face points and the edge weights, so both earlier passes must be
// done.
int32_t VertexPointPass(Vertex *v, void *chp, void *) {
  SUBDChannel *ch = (SUBDChannel *)chp;
  SUBDVertRec *first = (SUBDVertRec *)XtraOptGetDB(ch->vertSlot, v);
  if (!first)
    return 0;
  if (ch->map)
    FixUVRecords(first);
  EdgeWalk walkRec;
  EdgeWalk *walk = &walkRec;
  for (SUBDVertRec *r = first; r; r = r->next) {
    // A head record can have no corners when all of them went to split records; nothing is drawn
    // from it.
    if (!SUBDV_COUNT(r))
      continue;
    float P[3];
    Set3(P, ch->value(ch, v, r->polygon));
    if (SUBDV_FLAGS(r) & SUBDV_FIXED) {
      Set3(r->point, P);
      continue;
    }
    CollectEdges(ch, r, walk);
    int32_t k = walk->count, hard = 0;
    double N[3] = {0, 0, 0}, Wsum = 0;
    Top3 top;
    for (int32_t i = 0; i < k; i++) {
      SUBDEdgeRec *e = walk->edges[i];
      const float *q = ch->value(ch, walk->others[i]->vertex, e->poly1);
      for (int c = 0; c < 3; c++)
        N[c] += q[c];
      Wsum += e->weight;
      hard += e->weight >= 1.0f;
      top.Add(e->weight, i);
    }
    // As many edges as corners means the polygons close around the vertex: four corners and four
    // edges inside a grid, but two corners and three edges on its border. Everything else goes to
    // the boundary rule below.
    if (k > 0 && (uint32_t)k == SUBDV_COUNT(r)) {
      double F[3] = {0, 0, 0};
      uint32_t np = 0;
      Polygon **pols = MeshICPolygonList(ch->interconnect, v, &np);
      for (uint32_t i = 0; i < np; i++) {
        SUBDPolyRec *pr = (SUBDPolyRec *)XtraOptGetDB(ch->polySlot, pols[i]);
        if (pr)
          for (int c = 0; c < 3; c++)
            F[c] += pr->face[c];
      }
      double kk = k;
      float V0[3];
      // Catmull-Clark vertex rule written with the neighbour sum N and the face point sum F. For
      // valence 4 it is P / 2 + (N + F) / 16.
      for (int c = 0; c < 3; c++)
        V0[c] = (float)(P[c] * (kk - 2) / kk + (N[c] + F[c]) / (kk * kk));
      Set3(r->point, V0);
      // At least three edges are needed, because kk - 2 divides below and the crease strength
      // compares the second weight with the third. C is the crease curve's point through the two
      // sharpest edges.
      if (k > 2 && top.at[0] >= 0 && top.at[1] >= 0) {
        SUBDEdgeRec *ea = walk->edges[top.at[0]], *eb = walk->edges[top.at[1]];
        Vertex *va = walk->others[top.at[0]]->vertex, *vb = walk->others[top.at[1]]->vertex;
        float A[3], B[3], C[3];
        Set3(A, ch->value(ch, va, ea->poly1));
        Set3(B, ch->value(ch, vb, eb->poly1));
        for (int c = 0; c < 3; c++)
          C[c] = 0.75f * P[c] + 0.125f * (A[c] + B[c]);
        // s says how far the two sharpest edges stand out from the rest, and u is the mean weight
        // of the rest. Weights 1, 1, 0, 0 give s = 1 and the point C; 0.5, 0.5, 0, 0 give s = 0.5,
        // halfway between V0 and C. A lone hard edge gives s = 0 and u = 0, so V0 stays. For 1, 1,
        // 1, 0 the mean is only 0.5, hence the override below.
        float s = top.w[1] - top.w[2];
        float u = (float)((Wsum - top.w[0] - top.w[1]) / (kk - 2));
        /* three or more hard edges make a corner: the vertex keeps its place */
        if (hard >= 3)
          u = 1.0f;
        // The crease ends are recorded only for a positive strength, so when the second and third
        // weights tie there is no crease to follow.
        if (s > 0) {
          r->creaseWeight = s;
          r->creaseA = va;
          r->creaseB = vb;
        }
        if (s < 1.0f) {
          float X[3];
          for (int c = 0; c < 3; c++)
            X[c] = u == 0.0f ? V0[c] : V0[c] + (P[c] - V0[c]) * u;
          for (int c = 0; c < 3; c++)
            r->point[c] = X[c] * (1.0f - s) + C[c] * s;
        } else {
          Set3(r->point, C);
        }
      }
    } else {
      // Only edges with a single polygon count here. Exactly two of them form a boundary curve:
      // with P = 0 and neighbours at 8 and 0 the point is 1. With any other number the vertex
      // keeps its place.
      float M[3] = {0, 0, 0};
      int32_t m = 0;
      for (int32_t i = 0; i < k; i++) {
        SUBDEdgeRec *e = walk->edges[i];
        if (e->poly1 && !e->poly2) {
          const float *q = ch->value(ch, walk->others[i]->vertex, e->poly1);
          for (int c = 0; c < 3; c++)
            M[c] += q[c];
          m++;
        }
      }
      if (m == 2)
        for (int c = 0; c < 3; c++)
          r->point[c] = 0.75f * P[c] + 0.125f * M[c];
      else
        Set3(r->point, P);
    }
  }
  return 0;
}

// Computes the second-step face point of each corner's quad, whose corners are the face point, the
// points of the two edges at the corner, and the vertex point. It therefore needs the results of
// all three earlier passes.
int32_t QuadrantPass(Polygon *p, void *chp, void *) {
  SUBDChannel *ch = (SUBDChannel *)chp;
  SUBDPolyRec *rec = (SUBDPolyRec *)XtraOptGetDB(ch->polySlot, p);
  if (!rec || !rec->corners)
    return 0;
  int32_t n = rec->cornerCount;
  for (int32_t i = 0; i < n; i++) {
    SUBDCornerRec *c = rec->corners + i;
    SUBDEdgeRec *ec = c->edge, *ep = rec->corners[(i + n - 1) % n].edge;
    SUBDVertRec *R = c->vert;
    // The edge weights pull the blend towards the hard edges. Two smooth edges give a = b = 0.5
    // and four weights of 0.25; two hard edges put everything on the vertex point. The four
    // weights add up to 1.
    float a = (ec->weight + 1.0f) / 2, b = (ep->weight + 1.0f) / 2;
    float wF = (1 - a) * (1 - b), wEc = a * (1 - b), wEp = b * (1 - a), wV = a * b;
    float s = R->creaseWeight;
    Vertex *pv = p->vertices[(i + n - 1) % n], *nv = p->vertices[(i + 1) % n];
    // When the crease turns through this very corner, part of the vertex's share moves to both
    // edge points and the sum stays 1. With hard edges and s = 1 the weights 0, 0, 0, 1 become 0,
    // 0.25, 0.25, 0.5.
    if (s > 0 && ((R->creaseA == pv && R->creaseB == nv) || (R->creaseA == nv && R->creaseB == pv))) {
      float d = 0.25f * wV * s;
      wEc += d;
      wEp += d;
      wV -= 0.5f * wV * s;
    }
    for (int k = 0; k < 3; k++)
      c->sub[k] = wF * rec->face[k] + wEc * ec->point[k] + wEp * ep->point[k] + wV * R->point[k];
  }
  // A second loop is needed because the middle of corner 0 uses the sub point of the last corner.
  double cs[3] = {0, 0, 0};
  for (int32_t i = 0; i < n; i++) {
    SUBDCornerRec *c = rec->corners + i, *prev = rec->corners + (i + n - 1) % n;
    Mid3(c->middle, c->sub, prev->sub);
    for (int k = 0; k < 3; k++)
      cs[k] += c->middle[k];
  }
  for (int k = 0; k < 3; k++)
    rec->centre[k] = (float)(cs[k] / n);
  return 0;
}

/* The vertex next to corner index ci of p that is not 'other'. */
Vertex *OtherNeighbour(Polygon *p, int32_t ci, Vertex *other) {
  int32_t n = p->vertexCount;
  Vertex *a = p->vertices[(ci + n - 1) % n], *b = p->vertices[(ci + 1) % n];
  return a == other ? b : a;
}

/* The blend factor at an interior edge's end W (corners c1 in poly1, c2 in poly2). */
float EndFactor(const SUBDEdgeRec *e, const SUBDVertRec *W, const SUBDVertRec *far, int32_t c1,
                int32_t c2) {
  // The result is the share of poly2's sub point. It leaves 0.5 only when this edge is one arm of
  // the crease at W and the other arm X borders just one of the two polygons; it then leans to the
  // polygon without X. For s = 0.5 and X in poly1 the factor is 0.75.
  float s = W->creaseWeight;
  Vertex *o = far->vertex;
  if (!(s > 0) || (W->creaseA != o && W->creaseB != o))
    return 0.5f;
  Vertex *X = W->creaseA == o ? W->creaseB : W->creaseA;
  int32_t in1 = OtherNeighbour(e->poly1, c1, o) == X, in2 = OtherNeighbour(e->poly2, c2, o) == X;
  if (in1 && !in2)
    return (s + 1) / 2;
  if (in2 && !in1)
    return (1 - s) / 2;
  return 0.5f;
}

// Sets end1 near from, end2 near to and the point between them. An edge lacking either polygon
// halves the way from vertex point to edge point; an interior edge blends the two polygons' sub
// points, so QuadrantPass must come first.
int32_t EdgeEndPass(Vertex *v, void *chp, void *) {
  SUBDChannel *ch = (SUBDChannel *)chp;
  SUBDVertRec *first = (SUBDVertRec *)XtraOptGetDB(ch->vertSlot, v);
  for (SUBDEdgeRec *e = first ? first->edges : NULL; e; e = e->next) {
    if (!e->poly2 || !e->poly1) {
      Mid3(e->end1, e->from->point, e->point);
      Mid3(e->end2, e->to->point, e->point);
    } else {
      SUBDPolyRec *r1 = (SUBDPolyRec *)XtraOptGetDB(ch->polySlot, e->poly1);
      SUBDPolyRec *r2 = (SUBDPolyRec *)XtraOptGetDB(ch->polySlot, e->poly2);
      float f = EndFactor(e, e->from, e->to, e->fromCorner1, e->fromCorner2);
      const float *q1 = r1->corners[e->fromCorner1].sub, *q2 = r2->corners[e->fromCorner2].sub;
      for (int k = 0; k < 3; k++)
        e->end1[k] = q1[k] + (q2[k] - q1[k]) * f;
      f = EndFactor(e, e->to, e->from, e->toCorner1, e->toCorner2);
      q1 = r1->corners[e->toCorner1].sub, q2 = r2->corners[e->toCorner2].sub;
      for (int k = 0; k < 3; k++)
        e->end2[k] = q1[k] + (q2[k] - q1[k]) * f;
    }
    Mid3(e->middle, e->end1, e->end2);
  }
  return 0;
}

// Finds where each vertex finally lies from the near ends of its edges, which EdgeEndPass has just
// set. Fixed records simply keep their point.
int32_t CornerPass(Vertex *v, void *chp, void *) {
  SUBDChannel *ch = (SUBDChannel *)chp;
  SUBDVertRec *first = (SUBDVertRec *)XtraOptGetDB(ch->vertSlot, v);
  if (!first)
    return 0;
  EdgeWalk walkRec;
  EdgeWalk *walk = &walkRec;
  for (SUBDVertRec *r = first; r; r = r->next) {
    if (SUBDV_FLAGS(r) & SUBDV_FIXED) {
      Set3(r->corner, r->point);
      continue;
    }
    CollectEdges(ch, r, walk);
    double Sg[3] = {0, 0, 0}, G = 0, Sp[3] = {0, 0, 0};
    int32_t k = walk->count;
    Top3 top;
    for (int32_t i = 0; i < k; i++) {
      SUBDEdgeRec *e = walk->edges[i];
      const float *p = SUBDEdgeEnd(e, r);
      double g;
      float w = e->poly2 ? e->weight : 1.0f;
      // The factor grows steeply with the weight: 1 for weight 0, 1e10 for 0.5, 1e20 for a hard or
      // one-sided edge. In the weighted mean Sg / G the sharpest edges thus outweigh the others
      // almost completely.
      g = !e->poly2 ? 1e20 : w == 0.0f ? 1.0 : pow(1e20, (double)w);
      for (int c = 0; c < 3; c++) {
        Sg[c] += g * p[c];
        Sp[c] += p[c];
      }
      G += g;
      top.Add(w, i);
    }
    if (k == 0) {
      Set3(r->corner, r->point);
    } else if (k < 2) {
      for (int c = 0; c < 3; c++)
        r->corner[c] = (float)(Sg[c] / G);
    } else {
      // s blends from the plain mean of the edge ends to the mean ruled by the sharp edges, and cw
      // then pulls towards the vertex point as the third edge hardens. All smooth gives the plain
      // mean, two hard edges the mean of their ends, three hard edges the vertex point. With just
      // two edges the third weight is -5, so s is capped at 1 and cw is 0.
      double s = top.w[1] - top.w[2];
      s = s > 1 ? 1 : s;
      double cw = top.w[2] < 0 ? 0 : top.w[2] > 1 ? 1 : top.w[2];
      for (int c = 0; c < 3; c++) {
        double L = Sp[c] / k + (Sg[c] / G - Sp[c] / k) * s;
        r->corner[c] = (float)(L + (r->point[c] - L) * cw);
      }
    }
  }
  return 0;
}

// Each pass reads what the ones before it wrote, so the order is fixed, and each must cover the
// mesh before the next begins. Mode 0 takes all elements, 0x400 just the marked ones.
void Passes(SUBDChannel *ch, Mesh *mesh, uint32_t mode) {
  MeshEnumeratePols(mesh, mode, kSubdTypes, FacePass, ch, NULL, NULL);
  MeshEnumerateVrts(mesh, mode, EdgePointPass, ch, NULL, NULL);
  MeshEnumerateVrts(mesh, mode, VertexPointPass, ch, NULL, NULL);
  MeshEnumeratePols(mesh, mode, kSubdTypes, QuadrantPass, ch, NULL, NULL);
  MeshEnumerateVrts(mesh, mode, EdgeEndPass, ch, NULL, NULL);
  MeshEnumerateVrts(mesh, mode, CornerPass, ch, NULL, NULL);
}

// The slots and corner arrays point into the zones, so they are emptied before the zones are.
void ClearRecords(SUBDChannel *ch) {
  XtraClear(ch->polySlot);
  XtraClear(ch->vertSlot);
  BZClear(ch->edgeZone);
  BZClear(ch->vertZone);
  ch->polyCount = 0;
}

/* ---- Channel records ---- */

void FreeChannel(SUBDChannel *ch) {
  // Each member is tested because this also cleans up a channel whose creation stopped halfway.
  if (!ch)
    return;
  if (ch->polySlot)
    XtraFree(ch->polySlot);
  if (ch->vertSlot)
    XtraFree(ch->vertSlot);
  if (ch->mapName)
    StringFree(ch->mapName);
  if (ch->edgeZone)
    BZDestroy(ch->edgeZone);
  if (ch->vertZone)
    BZDestroy(ch->vertZone);
  FreeHeap(ch, sizeof *ch);
}

void FreeChannelArm(void *ch) { FreeChannel((SUBDChannel *)ch); }

void DataFree(void *p);
void DataFreeArm(void *p) { DataFree(p); }

void *DataCreate(Mesh *mesh) {
  SUBDData *volatile made = NULL;
  // A failure after the arm call frees d through DataFree, together with any channel already
  // linked to it, and the error is passed on. made is volatile so that its value holds across the
  // checkpoint's jump.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SUBDData *d = (SUBDData *)StdAlloc(sizeof *d);
  CkptArm1(0, DataFreeArm, d);
  d->mesh = mesh;
  PolyTypeLevels *l = PolyTypeGetLevels(mesh);
  d->level = l ? l->subdLevel : 1;
  d->lock = MTCreateLock();
  d->geometry = SUBDChannelCreate(d, NULL);
  made = d;
  CkptEnd();
  return made;
}

void DataFree(void *p) {
  SUBDData *d = (SUBDData *)p;
  if (!d)
    return;
  // SUBDChannelRemove moves d->first on, which is what ends the loop.
  while (d->first)
    SUBDChannelRemove(d->first);
  if (d->lock) {
    MTLockLock(d->lock);
    SUBDFreeTemplates(d->templates);
    MTLockUnlock(d->lock);
    MTDestroyLock(d->lock);
  }
  SUBDScratchFree(&d->pairBuffer);
  FreeHeap(d, sizeof *d);
}

/* The map is still the public UV map of the channel's name. */
int32_t MapStillThere(SUBDData *d, SUBDChannel *ch) {
  // Looks the map up by name again and compares pointers only, so a stored pointer to a deleted
  // map is never followed. A channel without a name counts as gone.
  return ch->mapName && VMapFindPublic(d->mesh, VMAP_TXUV, ch->mapName, 0) == ch->map;
}

int32_t DataValidate(void *p, Mesh *mesh, uint32_t bits) {
  SUBDData *d = (SUBDData *)p;
  if (!d)
    return 0;
  PolyTypeLevels *l = PolyTypeGetLevels(mesh);
  d->cage = l ? l->subdCageMode : 0;
  d->linearUV = l ? l->subdLinearUV : 0;
  // In cage mode the channels are left as they are while the topology bits are clear, provided all
  // of them are valid; one invalid channel sends all through the normal path.
  if (d->cage && !(bits & 0x3)) {
    int32_t all = 1;
    for (SUBDChannel *c = d->first; c; c = c->next)
      all &= c->valid != 0;
    if (all)
      return 1;
  }
  int32_t level = l ? l->subdLevel : 1;
  level = level < 1 ? 1 : level > SUBD_MAX_LEVEL ? SUBD_MAX_LEVEL : level;
  // The templates depend on the level, so a change drops them. The comparison uses the clamped
  // level, so a setting of 0 counts as 1.
  if (level != d->level) {
    d->level = level;
    SUBDDiscardTemplates(d);
  }
  int32_t ok = 1;
  SUBDChannel *next;
  for (SUBDChannel *c = d->first; c; c = next) {
    // Taken before the channel can be removed and freed.
    next = c->next;
    int32_t recompute = 0, remove = 0;
    if ((bits & 0x8) && c->map && !MapStillThere(d, c)) {
      remove = 1;
    } else if (!(bits & 0x80)) {
      /* New map values alone (0x800) change the geometry through its edge weights; a UV
      ** channel reads no weights. */
      if (!c->map)
        recompute = bits != 0x8;
      else if (bits & 0x3)
        remove = 1;
      else
        recompute = bits != 0x800;
    } else {
      // With 0x80 only marked data matters. The geometry channel follows bit 0x20, or any of 0xE00
      // if its weight map is marked; a UV channel follows the mark on its own map.
      int32_t W = c->weightMap && (c->weightMap->hdr.marks & 0x400);
      if (!c->map)
        recompute = (bits & 0x20) || ((bits & 0xE00) && W);
      else
        recompute = (c->map->hdr.marks & 0x400) || W;
    }
    if (remove)
      SUBDChannelRemove(c);
    else if (recompute)
      ok &= SUBDChannelValidate(c, bits) != 0;
  }
  return ok;
}

}  // namespace

/* PTCHUVValue: the map's value at the corner as (u, v, 0) in out, or null without one. */
const float *PTCHUVValue(VMap *map, Vertex *v, Polygon *p, float *out) {
  const float *f = VMapEval(map, v, p);
  if (!f)
    return NULL;
  out[0] = f[0], out[1] = f[1], out[2] = 0.0f;
  return out;
}

/* The subdivision type's meta-data callbacks (the type record's callback table). */
void *SUBDDataCreate(Mesh *mesh) { return DataCreate(mesh); }
void SUBDDataFree(void *data) { DataFree(data); }
int32_t SUBDDataValidate(void *data, Mesh *mesh, uint32_t bits) {
  return DataValidate(data, mesh, bits);
}

const float *SUBDEdgeEnd(const SUBDEdgeRec *edge, const SUBDVertRec *at) {
  return edge->from == at ? edge->end1 : edge->end2;
}

SUBDPolyRec *SUBDPolyRecOf(SUBDChannel *channel, Polygon *polygon) {
  if (!channel || !polygon || !channel->valid)
    return NULL;
  SUBDPolyRec *r = (SUBDPolyRec *)XtraOptGetDB(channel->polySlot, polygon);
  return r && r->corners ? r : NULL;
}

// Answers the head of the chain; in a UV channel the split records follow through next.
SUBDVertRec *SUBDVertRecOf(SUBDChannel *channel, Vertex *vertex) {
  if (!channel || !vertex || !channel->valid)
    return NULL;
  return (SUBDVertRec *)XtraOptGetDB(channel->vertSlot, vertex);
}

void SUBDChannelRemove(SUBDChannel *ch) {
  SUBDData *d = ch->data;
  if (ch->prev)
    ch->prev->next = ch->next;
  else
    d->first = ch->next;
  if (ch->next)
    ch->next->prev = ch->prev;
  else
    d->last = ch->prev;
  // The geometry pointer is a second reference to a channel in the list, so it is cleared before
  // the channel is freed.
  if (d->geometry == ch)
    d->geometry = NULL;
  FreeChannel(ch);
}

SUBDChannel *SUBDChannelFor(SUBDData *data, VMap *map) {
  if (!data)
    return NULL;
  if (!map)
    return data->geometry;
  for (SUBDChannel *c = data->first; c; c = c->next)
    if (c->map == map)
      return c;
  return NULL;
}

void SUBDDiscardTemplates(SUBDData *data) {
  if (data)
    SUBDDiscardSlots(data->mesh, data->lock, data->templates);
}

/*
** SUBDChannelCreate: takes the data and a UV map (null: the geometry
** channel); the new channel, appended to the data's channels, its value
** sources set, no records yet.  Raises 0x80000002 (everything made is
** freed); null when no frame takes it.
*/
SUBDChannel *SUBDChannelCreate(SUBDData *data, VMap *map) {
  SUBDChannel *volatile made = NULL;
  if (!data)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SUBDChannel *ch = (SUBDChannel *)StdAlloc(sizeof *ch);
  CkptArm1(0, FreeChannelArm, ch);
  ch->data = data;
  ch->edgeZone = BZCreate(sizeof(SUBDEdgeRec));
  ch->vertZone = BZCreate(sizeof(SUBDVertRec));
  Mesh *root = MeshInstRoot(data->mesh);
  ch->polySlot = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), root, sizeof(SUBDPolyRec),
                           PolyValueFree, NULL);
  ch->vertSlot = XtraAlloc((int32_t)MESH_CODE('V', 'E', 'R', 'X'), root, 0, NULL, NULL);
  ch->weightMap = VMapFindPublic(data->mesh, VMAP_SUBV, "Subdivision", 0);
  ch->map = map;
  if (map) {
    ch->seamTest = UVSeam, ch->value = UVValue, ch->edgeWeight = UVWeight;
    const char *name = VMapPublicName(map);
    ch->mapName = name ? StringCopy(name) : NULL;
  } else {
    ch->seamTest = GeoSeam, ch->value = GeoValue, ch->edgeWeight = GeoWeight;
  }
  // Linking comes after the last step that can fail, so a half-built channel is never in the list
  // and the armed cleanup alone owns it until then.
  ch->prev = data->last;
  if (data->last)
    data->last->next = ch;
  else
    data->first = ch;
  data->last = ch;
  made = ch;
  CkptEnd();
  return made;
}

/*
** SUBDChannelValidate: takes a channel and change bits; recomputes it
** (its topology too for bits 0x3, or 0x10 in a UV channel; only the
** elements marked 0x400 for bits 0x80 once it has polygons).  1; 0 when
** memory ran out, with the channel left empty and not valid, so that the
** next validation rebuilds it.
*/
int32_t SUBDChannelValidate(SUBDChannel *ch, uint32_t bits) {
  if (!ch)
    return 0;
  Mesh *mesh = ch->data->mesh;
  volatile int32_t rebuilt = 0;
  // The error stops here. Clearing valid as well as the records makes the next call rebuild the
  // topology, whatever bits it gets.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    ClearRecords(ch);
    ch->valid = 0;
    return 0;
  }
  // Looked up on each validation, since the map may have been added, replaced or removed since the
  // last one.
  ch->weightMap = ch->map ? NULL : VMapFindPublic(mesh, VMAP_SUBV, "Subdivision", 0);
  /* a channel that lost its records (a failed computation) rebuilds them */
  if ((bits & 0x3) || (ch->map && (bits & 0x10)) || !ch->valid) {
    ClearRecords(ch);
    ch->valid = 0;
    MeshEnumeratePols(mesh, 0, NULL, RecordPass, ch, NULL, NULL);
    MeshEnumeratePols(mesh, 0, kSubdTypes, EdgePass, ch, NULL, NULL);
    rebuilt = 1;
  }
  /* the adjacency and positions are fetched only for a mesh that has subdivision polygons */
  if (ch->polyCount) {
    ch->interconnect = MeshICValidate(mesh);
    ch->pointPositions = MeshPPValidate(mesh);
    if (!ch->interconnect || !ch->pointPositions)
      CkptRecover(KXe_FAILED);
  }
  // Freshly built records hold no points yet, so after a rebuild the marked elements alone would
  // not do and all are computed.
  if ((bits & 0x80) && ch->polyCount && !rebuilt)
    Passes(ch, mesh, 0x400);
  else if (ch->polyCount)
    Passes(ch, mesh, 0);
  // Set last, so the query functions answer null until the passes are done. A mesh without
  // subdivision polygons also ends up valid, with no records.
  ch->valid = 1;
  CkptEnd();
  return 1;
}

/*
** SUBDGeometry: takes a mesh; its geometry channel (the subdivision data
** validated), or null when validation failed or memory ran out.
*/
SUBDChannel *SUBDGeometry(Mesh *mesh) {
  SUBDData *volatile d = NULL;
  if (!mesh)
    return NULL;
  // Unlike the creation functions, this swallows the error, so callers need to handle only a null
  // result.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  d = SUBDDataOf(mesh);
  CkptEnd();
  return d ? d->geometry : NULL;
}

SUBDData *SUBDDataOf(Mesh *mesh) {
  PolyType *t = PolyTypeCodeLookup(POLYTYPE_SUBD_CODE);
  // Going through the meta-data kind creates or validates the data as needed; without a registered
  // type or kind the answer is null.
  return t && t->metaKind ? (SUBDData *)MeshMetaValidate((MeshMeta *)t->metaKind, mesh) : NULL;
}
