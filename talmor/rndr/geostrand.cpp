/*
** Fur strands: one strand grown from one root the surface cloud accepted,
** step by step along the direction the fur slice, the randomness and the
** guides give it; and the search and following of the guides near a root.
**
** Every random number of a strand is Jitter3F of the root's reference
** position and a running number that restarts at the surface's fur seed,
** drawn in one fixed order (Draw and Skip below): a switched-off step still
** uses up its numbers, so the same root always grows the same strand.
*/
#include <math.h>
#include <string.h>

#include <brevik/bbox.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/jitter.h>
#include <brevik/matrix.h>
#include <brevik/noise.h>
#include <brevik/octree.h>
#include <brevik/polytest.h>
#include <brevik/umath.h>
#include <brevik/vector.h>
#include <brevik/zone.h>
#include <talmor/grad.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>

#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

#define FUR_PI 3.14159265358979323846
// Ceiling on the steps of a strand, applied by StepCount and again by the level-of-detail
// coarsening in FurGrowStrand. The step loop runs from 0 to the count inclusive, so the longest
// strand has 2049 rows of vertices.
#define FUR_MAX_STEPS 2048

/* ---- Small vector helpers (float triples) ---------------------------------------------------- */

static inline float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
static inline void Set(float o[3], float x, float y, float z) { o[0] = x, o[1] = y, o[2] = z; }
static inline void Copy(float o[3], const float a[3]) { o[0] = a[0], o[1] = a[1], o[2] = a[2]; }
// The products are held in locals before Set writes them, so o may be the same array as a or b.
static inline void Cross(const float a[3], const float b[3], float o[3]) {
  const float x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2], z = a[0] * b[1] - a[1] * b[0];
  Set(o, x, y, z);
}
static inline float Length(const float a[3]) { return sqrtf(Dot(a, a)); }
/* Normalised in place with double arithmetic; a zero vector stays zero. */
static inline void Normalize(float a[3]) { VNormalizeF((FVector *)a); }
// An exact test: a tiny vector counts as non-zero, and so does one with a NaN component.
static inline int IsZero(const float a[3]) { return a[0] == 0.0f && a[1] == 0.0f && a[2] == 0.0f; }
/* o = normalize(a + (b - a) x f). */
static inline void Blend(const float a[3], const float b[3], float f, float o[3]) {
  // Each component is read before it is written, so o may be a or b. An f below 0 pushes a away
  // from b. With a = (1,0,0), b = (0,1,0) and f = 0.5 the sum (0.5,0.5,0) becomes (0.707,0.707,0).
  for (int k = 0; k < 3; k++)
    o[k] = a[k] + (b[k] - a[k]) * f;
  Normalize(o);
}
/* v = normalize(v + d) x m. */
static inline void Bend(float v[3], const float d[3], float m) {
  // d is weighed against the present length of v, so callers scale it to the step length. They
  // measure m before the call, which lets the step turn without growing: v = (0,0,0.1), d =
  // (0.1,0,0), m = 0.1 gives (0.071,0,0.071).
  for (int k = 0; k < 3; k++)
    v[k] += d[k];
  Normalize(v);
  for (int k = 0; k < 3; k++)
    v[k] *= m;
}
/* v loses its component along w (w not normalised). */
static inline void Orthogonalize(float v[3], const float w[3]) {
  // The dot product is not divided by the squared length of w, so v ends up perpendicular to w
  // when w is a unit vector. A zero w, such as the normal of a strand tip, leaves v as it was.
  const float d = Dot(v, w);
  for (int k = 0; k < 3; k++)
    v[k] -= w[k] * d;
}
// A NaN fails both comparisons and comes back unchanged, so callers that may hold one have to test
// for it themselves.
static inline float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

/* ---- Random draws --------------------------------------------------------------------------- */

/* The next random number of the strand keyed by its root's reference position. */
static inline float Draw(GeoFurContext *ctx, const float key[3]) {
  // The counter moves on by one per draw. Adding, removing or reordering a draw shifts all numbers
  // after it and so changes the shape of existing strands.
  return Jitter3F(key[0], key[1], key[2], (uint32_t)ctx->randomCounter++);
}
static inline float Symmetric(GeoFurContext *ctx, const float key[3]) { return 2.0f * Draw(ctx, key) - 1.0f; }
/* The numbers a switched-off step would have drawn. */
static inline void Skip(GeoFurContext *ctx, int n) { ctx->randomCounter += n; }

// A missing profile counts as 0. That leaves the width untapered, since the taper is 1 minus the
// profile, and turns off the jitter, frizz, kink and flex of the steps.
static inline float Profile(const GradStack *g, float t) { return g ? (float)GradStackEvaluate(g, t) : 0.0f; }

/* Unit central-difference gradient of the noise at q with step e. */
static void NoiseGradient(const double q[3], double e, float out[3]) {
  // Six noise lookups, two per axis. Normalising drops the steepness and keeps the direction
  // alone; where the noise is flat the result stays zero. The step e must not be 0, as it divides
  // the difference.
  for (int k = 0; k < 3; k++) {
    double a[3] = {q[0], q[1], q[2]}, b[3] = {q[0], q[1], q[2]};
    a[k] += e, b[k] -= e;
    out[k] = (float)((PNoise3D(a[0], a[1], a[2]) - PNoise3D(b[0], b[1], b[2])) / (2.0 * e));
  }
  Normalize(out);
}

/* ---- Strand records -------------------------------------------------------------------------- */

void FurStrandFrame(const FurParms *P, const float reference[3], const float d[3], float a[3], float b[3]) {
  // Style 3 builds its frame from the reference direction. When d is parallel or opposite to it
  // the cross product is zero, and the code falls through to the y axis frame below. P may be
  // null, which also selects that frame.
  if (P && P->style == 3 && !FVecEqual(d, reference, 3)) {
    Cross(d, reference, a);
    Normalize(a);
    Cross(a, d, b);
    Normalize(b);
    if (!IsZero(a))
      return;
  }
  const float y[3] = {0.0f, 1.0f, 0.0f};
  // The usual frame: a is perpendicular to both the y axis and d, and b to a and d. For d =
  // (0,0,1) this gives a = (1,0,0) and b = (0,-1,0).
  Cross(y, d, a);
  if (IsZero(a) || !VNormalizeF((FVector *)a)) {
    // d runs along the y axis, so no cross product can give a side direction. The x and z axes are
    // perpendicular to it and serve as a fixed choice.
    Set(a, 1.0f, 0.0f, 0.0f);
    Set(b, 0.0f, 0.0f, 1.0f);
    return;
  }
  Cross(a, d, b);
  Normalize(b);
}

// Makes a vertex and hangs it behind *tail, which moves on to it. With root null it becomes a root
// holding its own motion and features read from values; otherwise it borrows those arrays from
// root, which must outlive it. As used here, values holds position at 0, reference position at 3,
// normal at 6, motion at 9 and features from 12.
GeoVert *FurStrandVertexNew(GeoFurContext *ctx, GeoSegment *g, const double values[], GeoVert **tail,
                            GeoVert *root) {
  GeoSurface *s = ctx->surface;
  GeoVert *v = GeoVertAlloc(s->cache);
  if (*tail)
    (*tail)->next = v;
  *tail = v;
  /* A guide chain hangs behind its root in the guide set, in no segment's list. */
  if (!ctx->buildingGuides)
    g->nVrts++;
  v->vf = (float *)BZAlloc(s->vfPool);
  if (!v->vf)
    CkptRecover(KXe_OUTOFMEMORY);
  // Each ownership flag is set after its own allocation has succeeded, so the flags name just the
  // arrays this vertex holds, even when a later allocation fails.
  v->owned |= GEOVf_VF;
  if (ctx->ownRef) {
    v->ref = (float *)BZAlloc(s->refPool);
    if (!v->ref)
      CkptRecover(KXe_OUTOFMEMORY);
    v->owned |= GEOVf_REF;
  } else {
    // Without separate reference points ref is an alias of pos. Writing through it would move the
    // vertex, which is why the code that fills ref first tests GEOVf_REF.
    v->ref = v->pos;
  }
  if (root) {
    // The arrays are shared and their ownership flags stay clear, so that whoever releases
    // vertices by these flags releases the arrays once, through the root.
    v->motion = root->motion;
    v->features = root->features;
    return v;
  }
  v->motion = (float *)BZAlloc(s->refPool);
  if (!v->motion)
    CkptRecover(KXe_OUTOFMEMORY);
  v->owned |= GEOVf_MOTION;
  for (int k = 0; k < 3; k++)
    v->motion[k] = (float)values[9 + k];
  // Callers that build guides may pass no segment; the feature count then comes from the surface.
  const int32_t nFeat = g ? g->nFeat : s->nFeat;
  if (nFeat > 0 && s->featurePool) {
    v->features = (float *)BZAlloc(s->featurePool);
    if (!v->features)
      CkptRecover(KXe_OUTOFMEMORY);
    v->owned |= GEOVf_FEATURES;
    for (int32_t k = 0; k < nFeat; k++)
      v->features[k] = (float)values[12 + k];
  }
  return v;
}

// Adds the polygon at the end of the context's list, so polygons keep the order in which they were
// grown. With normals set, the face normal overwrites the normals of all three vertices; where
// faces share a vertex, the last one added wins.
static void AppendPoly(GeoFurContext *ctx, GeoSegment *g, GeoVert *a, GeoVert *b, GeoVert *c, int normals) {
  GeoPoly *p = GeoPolyAlloc(ctx->surface->cache);
  p->v[0] = a, p->v[1] = b, p->v[2] = c;
  if (ctx->polyTail)
    ctx->polyTail->next = p;
  else
    ctx->polyHead = p;
  ctx->polyTail = p;
  g->nPols++;
  if (normals) {
    float e1[3], e2[3], n[3];
    for (int k = 0; k < 3; k++)
      e1[k] = a->pos[k] - b->pos[k], e2[k] = a->pos[k] - c->pos[k];
    Cross(e1, e2, n);
    Normalize(n);
    Copy(a->normal, n), Copy(b->normal, n), Copy(c->normal, n);
  }
}

// Joins two neighbouring rows of a strand. A two-vertex segment gets a line whose third pointer
// repeats the second, so no pointer is left null. Otherwise the quad is split along the diagonal
// from prev[0] to cur[1] into two triangles of the same winding: 8 steps give 8 lines or 16
// triangles.
void FurStrandPolysAdd(GeoFurContext *ctx, GeoSegment *g, GeoVert *const prev[2], GeoVert *const cur[2]) {
  if ((GeoSegFlags(g) & GEOSf_VERTS_PER_POLY) == 2) {
    AppendPoly(ctx, g, prev[0], cur[0], cur[0], 0);
    return;
  }
  AppendPoly(ctx, g, prev[0], cur[0], cur[1], 1);
  AppendPoly(ctx, g, cur[1], prev[1], prev[0], 1);
}

/* ---- The root direction ---------------------------------------------------------------------- */

void FurRootDirection(GeoFurContext *ctx, GeoSurface *s, GV *gv, const float N[3], const float G[3], float D[3],
                      const float A[3], const float key[3]) {
  (void)N;
  (void)A;
  // D is refined in a fixed order: shader vector, bump, random jitter, bend, frizz, and at last a
  // limit against the direction it came in with. Each stage starts from the result of the one
  // before. The jitter takes three random numbers whether it is on or off.
  FurParms *P = (FurParms *)SVFurParms(gv);
  SVPktParticle *ps = SVParticleSample(gv);
  float Din[3];
  Copy(Din, D);
  // A non-zero vector in the particle sample replaces D. This is how a direction that
  // FurFindGuides mixed into ptVectorA reaches the strand.
  if (ps && !IsZero(ps->ptVectorA)) {
    Copy(D, ps->ptVectorA);
    Normalize(D);
  }
  SVPktFacet *facet = SVFacetPacket(gv);
  SVPktPosition *pos = SVPositionPacket(gv);
  // Bump tilts the strand by measuring it at the three facet corners: each corner is pushed along
  // D by its own bump, and the normal of the moved triangle becomes the new direction.
  if (P->bumpAmount != 0.0f && s->furSlice && facet && pos) {
    SVPktBump *bump = SVBumpPacket(gv);
    P->bumpActive = 1;
    P->clumpsLocked = 0;
    P->bump = 0.0f;
    if (bump)
      bump->bumpOffsetOn = 1, bump->bumpCountMode = 0;
    float c[3][3], n[3], e1[3], e2[3];
    for (int i = 0; i < 3; i++)
      for (int k = 0; k < 3; k++)
        c[i][k] = (float)facet->facetPosA[i][k];
    for (int k = 0; k < 3; k++)
      e1[k] = c[1][k] - c[0][k], e2[k] = c[2][k] - c[0][k];
    Cross(e1, e2, n);
    Normalize(n);
    double savedW[3], savedO[3];
    // The position packet is moved to each corner in turn for the evaluation. The root's own
    // position is kept here and put back after the loop, because later evaluations read the same
    // packet.
    memcpy(savedW, pos->wPos, sizeof savedW);
    memcpy(savedO, pos->oPos, sizeof savedO);
    float b[3];
    for (int i = 0; i < 3; i++) {
      memcpy(pos->wPos, facet->facetPos[i], sizeof savedW);
      memcpy(pos->oPos, facet->facetPosA[i], sizeof savedO);
      GeoFurEvaluate(s, gv);
      b[i] = P->bump;
      for (int k = 0; k < 3; k++)
        c[i][k] += D[k] * P->bumpAmount * P->lengthValue * b[i];
    }
    float m[3];
    for (int k = 0; k < 3; k++)
      e1[k] = c[1][k] - c[0][k], e2[k] = c[2][k] - c[0][k];
    Cross(e1, e2, m);
    // If the undisturbed facet normal points away from D, the displaced one is turned over too, so
    // the winding of the facet does not decide which way the strand grows.
    if (Dot(n, D) < 0.0f)
      Set(m, -m[0], -m[1], -m[2]);
    if (!IsZero(m)) {
      Normalize(m);
      // The delta is the whole way from D to the new normal, so adding it below makes D that
      // normal. It is applied when the mean bump of the corners is not 0; corner values 0.2, 0.4
      // and 0.6 give a mean of 0.4.
      for (int k = 0; k < 3; k++)
        P->bumpDelta[k] = m[k] - D[k];
      P->bump = (b[0] + b[1] + b[2]) / 3.0f;
    } else {
      Set(P->bumpDelta, 0.0f, 0.0f, 0.0f);
    }
    memcpy(pos->wPos, savedW, sizeof savedW);
    memcpy(pos->oPos, savedO, sizeof savedO);
    P->bumpActive = 0;
    if (bump)
      bump->bumpOffsetOn = 0;
    if (P->bump != 0.0f && !IsZero(P->bumpDelta))
      for (int k = 0; k < 3; k++)
        D[k] += P->bumpDelta[k];
    Normalize(D);
  }
  if (P->directionJitter == 0.0f) {
    Skip(ctx, 3);
  } else {
    float j[3];
    for (int k = 0; k < 3; k++)
      j[k] = Symmetric(ctx, key);
    Normalize(j);
    // A random direction pointing against D is flattened until it is perpendicular to D. The
    // jitter can then lean the strand over but not drive it back through its own direction.
    if (Dot(j, D) < 0.0f)
      Orthogonalize(j, D);
    Blend(D, j, P->directionJitter, D);
  }
  // A positive bend turns D away from G. If D leans towards G, the part of -G perpendicular to D
  // is the target: D = (0.6,0.8,0) and G = (0,1,0) give the target (0.8,-0.6,0), and a bend of 0.5
  // gives about (0.99,0.14,0). With D equal to G the target is zero; the limit of 0.9 then leaves
  // some of D to normalise.
  if (P->bend != 0.0f) {
    float g[3] = {-G[0], -G[1], -G[2]};
    if (Dot(D, g) < 0.0f) {
      Orthogonalize(g, D);
      Normalize(g);
    }
    Blend(D, g, Clamp(P->bend, -0.9f, 0.9f), D);
  }
  // Stored before the frizz is mixed in, because the step loop mixes rootDir and noiseDir anew
  // with the frizz of each step.
  Copy(ctx->rootDir, D);
  ctx->work[0] = ctx->work[1] = 1.0f;
  if (P->frizz != 0.0f || P->frizzTip != 0.0f) {
    // A larger frizzScale stretches the noise: 3 gives a factor of 1 and 6 gives 0.5, so
    // neighbouring roots differ less. A scale of 0 would divide by zero and is taken as factor 1.
    const double sc = P->frizzScale != 0.0f ? 3.0 / P->frizzScale : 1.0;
    double q[3];
    for (int k = 0; k < 3; k++)
      q[k] = (double)Din[k] * sc * P->frizzDirWeight + (double)key[k] * sc;
    NoiseGradient(q, sc * 0.001, ctx->noiseDir);
    Blend(D, ctx->noiseDir, P->frizz, D);
  }
  // The result must keep at least 0.05 along the incoming direction, or the strand would lie flat
  // or grow backwards. At a dot product of -0.2, 0.25 of Din is added, which brings it to 0.05
  // before normalising.
  const float dd = Dot(D, Din);
  if (dd < 0.05f) {
    for (int k = 0; k < 3; k++)
      D[k] -= Din[k] * (dd - 0.05f);
    Normalize(D);
  }
}

/* ---- One strand ------------------------------------------------------------------------------ */

/* A vertex at the step's points: pos the world point, ref the reference point, base = pos. */
static void PlaceVertex(GeoVert *v, const float world[3], const float ref[3]) {
  Copy(v->pos, world);
  Copy(v->base, world);
  // With ref an alias of pos, this copy would replace the world point just written.
  if (v->owned & GEOVf_REF)
    Copy(v->ref, ref);
}

// Widens the segment's box by the vertex position and by the position plus motion, so both ends of
// the movement are enclosed. A vertex without motion repeats its position in the second pass. The
// four-component copies are rewritten here so that they keep agreeing with box.
static void GrowBox(GeoSegment *g, const GeoVert *v) {
  for (int pass = 0; pass < 2; pass++)
    for (int k = 0; k < 3; k++) {
      const float p = v->pos[k] + (pass && v->motion ? v->motion[k] : 0.0f);
      if (p < g->box[k])
        g->box[k] = p;
      if (p > g->box[3 + k])
        g->box[3 + k] = p;
    }
  for (int k = 0; k < 3; k++)
    g->boxMin4[k] = g->box[k], g->boxMax4[k] = g->box[3 + k];
  g->boxMin4[3] = g->boxMax4[3] = 0.0f;
}

/* Rotation of v about the unit axis by the angle (double arithmetic). */
static void Rotate(float v[3], const float axis[3], double angle) {
  Matrix m;
  const Vector ax = {(double)axis[0], (double)axis[1], (double)axis[2]};
  MatrixAxisRotation(&m, &ax, sin(angle), cos(angle));
  const double x = v[0], y = v[1], z = v[2];
  for (int k = 0; k < 3; k++)
    v[k] = (float)(m.m[k][0] * x + m.m[k][1] * y + m.m[k][2] * z);
}

/* The step count of a strand of length L (clamped before rounding, so no length overflows it). */
static int32_t StepCount(const FurParms *P, float L) {
  if (P->style == 1 || P->style == 2)
    return 1;
  // The count grows with the length. For maxSegments 8 and maxLength 4, a length of 2 gives z = 4
  // and so 5 steps, and a length of 4 gives the full 8.
  float z = P->maxLength > 0.0f ? (float)P->maxSegments * L / P->maxLength : 0.0f;
  // z == z is false for NaN, which Clamp would let through into the rounding.
  z = z == z ? Clamp(z, -1.0f, 2.0f * FUR_MAX_STEPS) : 0.0f;
  const int32_t nz = Fnint(z);
  int32_t n = nz < 0 ? 1 : (nz >= P->maxSegments ? P->maxSegments : nz + 1);
  // The result lies between 1 and FUR_MAX_STEPS even when maxSegments is 0 or negative; the caller
  // divides by it.
  return n > FUR_MAX_STEPS ? FUR_MAX_STEPS : (n < 1 ? 1 : n);
}

// Shades the root, decides whether a strand grows there, settles its direction, length and curl,
// and then walks it from root to tip. Vertices go behind *tail and polygons into the context. The
// parameters in P are working storage: shader evaluations fill them and the step loop overwrites
// some, so values needed later are copied out first. g may be null while guides are built.
void FurGrowStrand(GeoFurContext *ctx, GeoSegment *g, GeoSurface *s, GV *gv, const double pt[], GeoVert **tail) {
  FurParms *P = (FurParms *)SVFurParms(gv);
  if (!P)
    return;
  GeoCache *c = s->cache;
  const RenderSettings *frame = s->frame;
  float A[3] = {0.0f, 0.0f, 0.0f};
  // The up axis named by the render settings, or y when there are none or the number is not 0 to
  // 2.
  A[frame && frame->upAxis >= 0 && frame->upAxis <= 2 ? frame->upAxis : 1] = 1.0f;
  if (GeoBuildAborted(c) && !(s->flags1 & GEOf1_MERGED))
    return;
  const float key[3] = {(float)pt[3], (float)pt[4], (float)pt[5]};
  SVPktParticle *ps = SVParticleSample(gv);
  SVPktPosition *pos = SVPositionPacket(gv);
  SVPktSurfNormal *nrm = SVSurfNormalPacket(gv);
  SVPktRay *ray = SVRayPacket(gv);
  SVPktDisplace *disp = SVDisplace(gv);
  /* Root sample. */
  ctx->randomCounter = s->furSeed;
  float scratchParticle[34];
  if (!ps) {
    // Without a particle packet the strand uses this local buffer, so the code below can read and
    // write ps without testing it. The buffer must stay at least as large as SVPktParticle,
    // because the whole structure is cleared next.
    memset(scratchParticle, 0, sizeof scratchParticle);
    ps = (SVPktParticle *)(void *)scratchParticle;
  }
  memset(ps, 0, sizeof *ps);
  ps->ID = Draw(ctx, key);
  const float strandRandom = ps->ID;
  double world[3] = {pt[0], pt[1], pt[2]};
  float n[3] = {(float)pt[6], (float)pt[7], (float)pt[8]};
  // The transform serves shading, culling and distance. The vertices themselves are later placed
  // from the untransformed values in pt.
  if (s->flags0 & GEOf0_HAS_XFRM) {
    const Matrix *m = &s->xfrm0;
    float t[3];
    for (int k = 0; k < 3; k++) {
      world[k] = m->m[k][0] * pt[0] + m->m[k][1] * pt[1] + m->m[k][2] * pt[2] + (double)s->pos0[k];
      t[k] = (float)(m->m[k][0] * n[0] + m->m[k][1] * n[1] + m->m[k][2] * n[2]);
    }
    Copy(n, t);
  }
  if (pos)
    for (int k = 0; k < 3; k++)
      pos->wPos[k] = world[k], pos->oPos[k] = pt[3 + k];
  if (nrm) {
    Copy(nrm->gNorm, n), Copy(nrm->wNorm0, n), Copy(nrm->wNorm, n);
  }
  Copy(ps->ptVectorA, n);
  /* View culling and root shading. */
  float w = 0.0f, rayDist = 0.0f, rayDir[3] = {0.0f, 0.0f, 0.0f};
  const double *cam = frame ? frame->cameraPos[0] : NULL;
  {
    float d[3];
    for (int k = 0; k < 3; k++)
      d[k] = (float)(world[k] - (cam ? cam[k] : 0.0));
    rayDist = Length(d);
    Copy(rayDir, d);
    Normalize(rayDir);
  }
  int culled = 0;
  if (P->viewCull && frame) {
    const float r = s->furHalfWidth + s->furReach;
    // A root closer than twice the fur's reach is kept whatever its direction, as its strand may
    // cross the view. Further out, the angle to the view axis less the fur's angular radius is
    // compared with 1.2 times the half diagonal. With r = 1, a distance of 10 and a half diagonal
    // of 30 degrees the limit is 36: a root at 45 degrees is culled (39.3), one at 40 is kept
    // (34.3).
    if (rayDist >= 2.0f * r) {
      const float cc = Clamp(Dot(rayDir, frame->viewForward), -1.0f, 1.0f);
      const double ang = acos((double)cc), a = atan((double)r / rayDist);
      const double h = acos((double)frame->cosHalfDiagonal);
      if (ang - a > 1.2 * h) {
        culled = 1;
        if (!(s->flags1 & GEOf1_VIEW_CULLED)) {
          s->flags1 |= GEOf1_VIEW_CULLED;
          c->viewDependent = 1;
        }
      }
    }
  }
  // A culled root skips the shader and keeps w at 0, so it ends at the weight test below before
  // any vertex is made.
  if (!culled) {
    const int32_t nFeat = g ? g->nFeat : s->nFeat;
    if (pos && pos->vmapValues && nFeat > 0) {
      for (int32_t k = 0; k < nFeat; k++)
        pos->vmapValues[k] = (float)pt[12 + k], pos->uvDelta[k] = 0.0f;
      for (int32_t j = 0; s->uvGradient && j < s->nDerivPairs; j++) {
        const int32_t k = s->uvGradient[j];
        // The two derivative vectors of the pair at k lie in features k + 2 to k + 4 and k + 5 to
        // k + 7, so k + 7 must still be a valid index. For k = 0 at least 8 features are needed.
        if (k < 0 || k + 7 >= nFeat)
          continue;
        for (int h = 0; h < 2; h++) {
          FVector dv = {(float)pt[12 + k + 2 + 3 * h], (float)pt[12 + k + 3 + 3 * h], (float)pt[12 + k + 4 + 3 * h]};
          pos->uvDerivLen[k + h] = VMagDirF(&dv);
          pos->uvDeriv[k + h] = dv;
        }
      }
    }
    if (pos)
      pos->spot = 0.5f * s->furSpacing;
    if (ray) {
      for (int k = 0; k < 3; k++)
        ray->origin[k] = cam ? cam[k] : 0.0;
      Copy(ray->direction, rayDir);
      ray->distance = rayDist;
      ray->bucketWord = ctx->threadIndex;
    }
    if (disp) {
      disp->maxDisp = s->displaceDist;
      disp->dispVectorLock = 0;
    }
    // On a displaced surface the root is evaluated with the face normal from the context in place
    // of the interpolated one; the caller must have set it for this root.
    if (s->displaceSlice && s->displaceDist > 0.0f) {
      if (nrm) {
        Copy(nrm->gNorm, ctx->faceNormal), Copy(nrm->wNorm0, ctx->faceNormal), Copy(nrm->wNorm, ctx->faceNormal);
      }
      Copy(ps->ptVectorA, ctx->faceNormal);
    }
    // Cleared first, so a density left from the previous root cannot count for this one.
    P->density = 0.0f;
    GeoFurEvaluate(s, gv);
    // A strand shorter than a thousandth of the root spacing is dropped: at a spacing of 2 that
    // means a length below 0.002. A weight that is NaN or infinite is also turned into 0.
    w = 0.001f * s->furSpacing > P->lengthValue ? 0.0f : P->density * ctx->densityScale;
    if (!(w == w) || isinf(w))
      w = 0.0f;
  }
  /* Level of detail: distant strands are thinned with the probability q. */
  float fade = 0.0f;
  float q = 1.0f;
  if (P->lodEnable && frame) {
    float pix = frame->pixelAngle * rayDist * P->lodScale;
    if (Dot(rayDir, frame->viewForward) < 0.0f)
      pix *= 4.0f;
    // q is the share of strands that survive. With a spacing of 0.1 and a scaled pixel size of 0.4
    // it is 0.25, so about one strand in four is kept. When a pixel is smaller than the spacing,
    // all are.
    q = s->furSpacing > pix ? 1.0f : s->furSpacing / pix;
  }
  // Both branches use up one number, so the later draws, and with them the strand's shape, do not
  // depend on its distance from the camera.
  if (q < 1.0f) {
    const float r = Draw(ctx, key);
    if (r > q) {
      w = 0.0f;
    } else {
      w *= q;
      if (P->lodFade) {
        // Strands close to being dropped get the highest fade. For q = 0.5, r = 0.2 gives q2 =
        // 0.625 and a fade of 0.25, while r = 0.5 gives 1. As r is at most q and q is below 1, the
        // divisor is positive. The value is handed on in vf[4].
        const float q2 = 1.0f - (q - r) / (1.0f - r);
        fade = q2 < 0.5f ? 0.0f : (q2 - 0.5f) * 2.0f;
      }
    }
  } else {
    Skip(ctx, 1);
  }
  float L = P->lengthValue;
  if (FCompare(w, 0.0f) == 0 || FCompare(L, 0.0f) == 0)
    return;
  /* The root vertex. */
  GeoVert *root = FurStrandVertexNew(ctx, g, pt, tail, NULL);
  root->owned |= GEOVf_ROOT;
  for (int k = 0; k < 3; k++) {
    root->pos[k] = (float)pt[k];
    root->normal[k] = (float)pt[6 + k];
  }
  if (root->owned & GEOVf_REF)
    for (int k = 0; k < 3; k++)
      root->ref[k] = (float)pt[3 + k];
  Copy(root->base, root->ref);
  float N[3], D[3], T1[3], T2[3];
  Copy(N, root->normal);
  Copy(D, ps->ptVectorA);
  FurStrandFrame(P, N, D, T1, T2);
  if (P->style == 1) {
    Copy(D, A);
    FurStrandFrame(P, N, D, T1, T2);
  } else if (P->style == 2) {
    // Style 2 leans the strand halfway towards the horizontal. With y up, D = (0.6,0.8,0) has the
    // level part (1,0,0), and the blend gives about (0.89,0.45,0).
    float p[3];
    Copy(p, D);
    Orthogonalize(p, A);
    Normalize(p);
    Blend(D, p, 0.5f, D);
    FurStrandFrame(P, N, D, T1, T2);
  }
  // The particle vector must hold the settled direction before the guide search, which may mix
  // guides into it, and before FurRootDirection, which reads it back.
  Copy(ps->ptVectorA, D);
  float D0[3];
  Copy(D0, D);
  FurGuideState gs;
  memset(&gs, 0, sizeof gs);
  gs.clumpWeight = 1.0f;
  int32_t stop = 0, guided = 0, nGuides = 0;
  // Guides are themselves grown by this function; while they are built there is no search, and gs
  // stays without a guide.
  if (!ctx->buildingGuides)
    nGuides = FurFindGuides(ctx, &gs, P, ps, root, &L, &stop, &guided);
  // The shader's vector takes over when no guide leads the strand, including a mode 5 root with no
  // guide in range. Its length scales the strand: lengthValue 2, length 4 and a vector of length 3
  // give L = 1.5.
  if (P->vectorSource && P->vectorSource[0] && (!guided || nGuides == 0)) {
    Copy(D, ps->vector);
    const float len = Length(ps->vector);
    /* A zero nominal length cannot scale the vector's: no strand. */
    L = P->length != 0.0f ? P->lengthValue / P->length * len : 0.0f;
    Normalize(D);
    Copy(ps->ptVectorA, D);
    Copy(D0, D);
    FurStrandFrame(P, N, D, T1, T2);
    if (L == 0.0f || !(L == L))
      stop = 1;
  }
  if (P->style == 3) {
    float t[3];
    Copy(t, D);
    Orthogonalize(t, N);
    Normalize(t);
    Blend(D, t, 0.9f, D);
    FurStrandFrame(P, N, D, T1, T2);
  }
  // The root vertex is already linked at this point; stopping here adds no further vertices and no
  // polygons.
  if (stop)
    return;
  // Taken aside because the step loop writes the profiled value of each step into P->flex,
  // P->growthJitter and P->curls.
  const float flex0 = P->flex;
  float J0 = P->growthJitter, C0 = P->curls;
  /* Root jitter. */
  float o[3] = {0.0f, 0.0f, 0.0f}, phi = 0.0f;
  if (P->rootJitter != 0.0f) {
    // Each component is at most rootJitter times the spacing. Removing the part along D makes the
    // offset slide the root sideways without lifting or sinking it along the strand.
    for (int k = 0; k < 3; k++)
      o[k] = Symmetric(ctx, key) * P->rootJitter * s->furSpacing;
    Orthogonalize(o, D);
    for (int k = 0; k < 3; k++) {
      root->pos[k] += o[k];
      if (root->owned & GEOVf_REF)
        root->ref[k] += o[k];
    }
    // phi is the angle of the offset in the T1, T2 frame, so the curl starts on the side to which
    // the root was moved. acos covers 0 to pi, and the sign comes from T2: an offset along -T2
    // gives -pi/2.
    const float lo = Length(o);
    if (P->curls != 0.0f && lo > 0.0f) {
      phi = (float)acos((double)Clamp(Dot(T1, o) / lo, -1.0f, 1.0f));
      if (Dot(T2, o) < 0.0f)
        phi = -phi;
    }
  } else {
    Skip(ctx, 3);
  }
  /* Bend reference and the final root direction. */
  float G[3];
  if (P->bendReference == 1) {
    Copy(G, N);
  } else {
    // The strand grows in the surface's own space, so the up axis is brought there with the
    // inverse transform. An inverse that yields zero leaves the axis as it is.
    for (int k = 0; k < 3; k++)
      G[k] = (float)(s->invXfrm0.m[k][0] * A[0] + s->invXfrm0.m[k][1] * A[1] + s->invXfrm0.m[k][2] * A[2]);
    if (IsZero(G))
      Copy(G, A);
  }
  FurRootDirection(ctx, s, gv, N, G, D, A, key);
  // The direction has just changed, so the side vectors must be rebuilt before curl and ribbon use
  // them. Blending the guides also waits for the final D, because it turns each guide onto it.
  FurStrandFrame(P, N, D, T1, T2);
  Copy(root->normal, D);
  if (nGuides > 0)
    FurBlendGuides(&gs, P, D);
  /* Length and curl. */
  float ls = 1.0f;
  // The factor only shortens: a lengthJitter of 0.3 and a draw of 0.5 give 0.85.
  if (P->lengthJitter == 0.0f)
    Skip(ctx, 1);
  else
    ls = Clamp(1.0f - P->lengthJitter * Draw(ctx, key), 0.0f, 1.0f);
  L *= ls;
  // The radius is a tenth of the shader's length, reduced further by a curl below 1: length 5 and
  // curls 0.5 give 0.25. The length jitter does not enter.
  float R = 0.1f * P->lengthValue * (P->curls < 1.0f ? P->curls : 1.0f);
  float sign = Symmetric(ctx, key) >= 0.0f ? 1.0f : -1.0f;
  float curl[3] = {0.0f, 0.0f, 0.0f};
  if (P->curls != 0.0f && R != 0.0f) {
    for (int k = 0; k < 3; k++)
      curl[k] = T1[k] * cosf(phi) + T2[k] * sinf(phi);
    Normalize(curl);
    for (int k = 0; k < 3; k++)
      curl[k] *= R;
  }
  if (P->guideMode == 5 && gs.bestWeight > 0.0f) {
    R = P->guideRange / 4.0f;
    sign = 1.0f;
    Set(curl, 0.0f, 0.0f, 0.0f);
  }
  const float rootCurl = R;
  /* Root points: the jitter offset counts once more here. */
  float W0[3], R0[3];
  // W0 and R0 are the starts of the rails, the strand's axis without curl. The curl offset is
  // added on top for each vertex and is not accumulated into the rails.
  for (int k = 0; k < 3; k++) {
    W0[k] = (float)pt[k] + 2.0f * o[k] + D[k] * P->rootOffset;
    R0[k] = (float)pt[3 + k] + 2.0f * o[k] + D[k] * P->rootOffset;
    root->pos[k] = W0[k] + curl[k];
    if (root->owned & GEOVf_REF)
      root->ref[k] = R0[k] + curl[k];
  }
  /* Steps. */
  int32_t N_ = StepCount(P, L);
  float h = L / (float)N_;
  if (P->lodEnable && !P->lodFade && !ctx->buildingGuides && frame) {
    const float pix = frame->pixelAngle * rayDist * P->lodScale;
    if (pix > h && h > 0.0f) {
      // A step smaller than a pixel is wasted, so the count shrinks by the ratio: 16 steps of 0.1
      // at a pixel size of 0.4 become 4 steps of 0.4. At least 2 steps are used, and h is
      // recomputed so the total length stays L.
      const float z = Clamp((float)N_ / (pix / h), -1.0f, 2.0f * FUR_MAX_STEPS);
      const int32_t m = Fnint(z);
      N_ = m < 2 ? 2 : (m > FUR_MAX_STEPS ? FUR_MAX_STEPS : m);
      h = L / (float)N_;
    }
  }
  const float inv = 1.0f / (float)N_;
  const float W = GeoFurStrandWidth(P);
  // The flex angle of one step. The last factor is 1 for D along G, 0.5 at a right angle and 0
  // when opposed. With flex 1, 10 steps and a right angle, each step turns 0.157, or 90 degrees in
  // total under a profile of 1.
  const float F = (float)(flex0 * FUR_PI * inv * (Dot(G, D) * 0.5f + 0.5f));
  float X[3];
  Cross(G, D, X);
  if (IsZero(X) || !VNormalizeF((FVector *)X))
    Copy(X, T1);
  // Two rails advance side by side: Sr and refRail in reference points, Sw and worldRail in world
  // points. The bends below are applied to both so they stay in step, though guides may steer them
  // differently.
  float Sr[3], Sw[3], Dc[3], refRail[3], worldRail[3];
  for (int k = 0; k < 3; k++)
    Sr[k] = Sw[k] = D[k] * h;
  Copy(Dc, D);
  Copy(refRail, R0);
  Copy(worldRail, W0);
  // The guide test comes first because g may be null while guides are built.
  const int ribbon = !ctx->buildingGuides && (GeoSegFlags(g) & GEOSf_VERTS_PER_POLY) == 3;
  float alpha = 0.0f;
  if (ribbon) {
    alpha = P->twist * (float)FUR_PI * Draw(ctx, key);
    if (P->style == 1) {
      // An upright ribbon is turned about the up axis to face the viewer. The turn is 0 when T2
      // already points back along the level view direction, since the width then runs along T1,
      // across the view.
      float v[3];
      Copy(v, rayDir);
      Orthogonalize(v, A);
      Normalize(v);
      const float turn = (float)acos((double)Clamp(-Dot(T2, v), -1.0f, 1.0f));
      alpha += Dot(T1, v) > 0.0f ? turn : -turn;
    }
  } else {
    Skip(ctx, 1);
  }
  const float rs = Draw(ctx, key);
  float normalNext[3], carry[3] = {0.0f, 0.0f, 0.0f}, hist[3][3] = {};
  Copy(normalNext, D);
  GeoVert *prev[2] = {NULL, NULL};
  // Each pass places the row for the present rail point, works out the step to the next one,
  // advances the rails and evaluates the shader there. The last pass places the tip and takes no
  // step, so N_ steps make N_ + 1 rows.
  for (int32_t i = 0; i <= N_; i++) {
    const float t = (float)i * inv;
    ps->implicitV = t;
    // Full width at a profile of 0 and none at 1. A strand shortened by the length jitter is
    // thinner in proportion: W = 0.02, ls = 0.5 and a profile of 0.25 give 0.0075.
    const float wi = fmaxf(0.0f, (1.0f - Profile(P->taperProfile, t)) * fabsf(W * ls));
    float wp[3], rp[3];
    for (int k = 0; k < 3; k++)
      wp[k] = worldRail[k] + curl[k], rp[k] = refRail[k] + curl[k];
    GeoVert *v = i == 0 ? root : FurStrandVertexNew(ctx, g, pt, tail, root);
    if (i > 0)
      PlaceVertex(v, wp, rp);
    else
      Copy(v->base, v->pos);
    if (i == N_) {
      v->owned |= GEOVf_TIP;
      Set(v->normal, 0.0f, 0.0f, 0.0f);
    } else {
      Copy(v->normal, normalNext);
    }
    v->radius = 0.5f * wi;
    v->vf[0] = 0.0f, v->vf[1] = t, v->vf[2] = strandRandom, v->vf[3] = inv, v->vf[4] = fade;
    GeoVert *cur[2] = {v, NULL};
    if (ribbon) {
      GeoVert *u = FurStrandVertexNew(ctx, g, pt, tail, root);
      // The partner copies v before either is moved. Both then shift by the same offset in
      // opposite directions, which keeps the rail point in the middle. An aliased ref is left out,
      // or pos would be moved twice.
      PlaceVertex(u, v->pos, (v->owned & GEOVf_REF) ? v->ref : v->pos);
      Copy(u->normal, v->normal);
      u->radius = v->radius;
      u->vf[0] = 1.0f, u->vf[1] = t, u->vf[2] = strandRandom, u->vf[3] = inv, u->vf[4] = fade;
      for (int k = 0; k < 3; k++) {
        const float oi = wi * (T1[k] * cosf(alpha) + T2[k] * sinf(alpha));
        v->pos[k] += oi, v->base[k] += oi;
        u->pos[k] -= oi, u->base[k] -= oi;
        if (v->owned & GEOVf_REF)
          v->ref[k] += oi;
        if (u->owned & GEOVf_REF)
          u->ref[k] -= oi;
      }
      cur[1] = u;
    }
    if (!ctx->buildingGuides) {
      GrowBox(g, v);
      if (cur[1])
        GrowBox(g, cur[1]);
    }
    Copy(hist[0], hist[1]), Copy(hist[1], hist[2]), Copy(hist[2], v->pos);
    if (i < N_) {
      // The follower reads the present rails and arc position from gs, so these must be filled
      // before each call. It changes Sr, Sw and possibly the curl radius R.
      Copy(gs.refRail, refRail), Copy(gs.worldRail, worldRail);
      Copy(gs.refPoint, rp), Copy(gs.worldPoint, wp);
      gs.stepFraction = inv, gs.stepLength = h, gs.lengthScale = ls, gs.curlRadius = rootCurl;
      gs.t = t, gs.dt = inv;
      FurFollowGuides(ctx, &gs, P, v, Sr, Sw, &R);
      // Strands whose random number lies below strays escape the guides in part: the guided step
      // is blended back towards the direction held before. With strays 0.25, strayFollow 1 and rs
      // 0.05 the share is 0.4.
      if (P->strays > rs) {
        const float k = ((P->strayFollow * 0.1f + 0.9f) / sqrtf(P->strays)) * (P->strays - rs);
        float nw[3];
        Copy(nw, Sw);
        Normalize(nw);
        Blend(nw, Dc, k, Sw);
        for (int j = 0; j < 3; j++)
          Sw[j] *= h;
        Copy(Sr, Sw);
      }
      P->flex = Profile(P->flexProfile, t) * F;
      if (P->flex != 0.0f) {
        Rotate(Sr, X, P->flex);
        Rotate(Sw, X, P->flex);
      }
      Copy(Dc, Sr);
      Normalize(Dc);
      const float J = J0 * Profile(P->jitterProfile, t);
      P->growthJitter = J;
      if (J == 0.0f) {
        Skip(ctx, 2);
      } else {
        float a[3], b[3], e[3];
        // The jitter moves the step sideways in the frame of its present direction, by up to J/2
        // of the step length on each side vector. The same offset goes to both rails.
        FurStrandFrame(P, N, Dc, a, b);
        const float m = Length(Sw);
        const float ja = J * 0.5f * m * Symmetric(ctx, key);
        const float jb = J * 0.5f * m * Symmetric(ctx, key);
        for (int k = 0; k < 3; k++)
          e[k] = a[k] * ja + b[k] * jb;
        Bend(Sr, e, m);
        Bend(Sw, e, m);
      }
      const float fz = Profile(P->frizzProfile, t);
      P->frizz = fz;
      if (fz != 0.0f) {
        float d[3];
        Blend(ctx->rootDir, ctx->noiseDir, fz, d);
        for (int k = 0; k < 3; k++)
          d[k] *= 0.5f * h * fz;
        const float m = Length(Sw);
        Bend(Sr, d, m);
        Bend(Sw, d, m);
      }
      const float kk = Profile(P->kinkProfile, t);
      P->kink = kk;
      if (kk != 0.0f) {
        // Moving along the strand by t times sb makes the kink vary from root to tip: a
        // kinkFrequency of 2.5 gives sb = 2, so the tip lies two noise units from the root. The
        // root's key and first direction set strands apart.
        const double sa = P->kinkScale != 0.0f ? 0.3 / P->kinkScale : 1.0;
        const double sb = P->kinkFrequency != 0.0f ? 5.0 / P->kinkFrequency : 1.0;
        double qn[3];
        for (int k = 0; k < 3; k++)
          qn[k] = (double)t * sb + (double)D0[k] * sa * P->kinkDirWeight + (double)key[k] * sa;
        float gr[3], d[3];
        NoiseGradient(qn, sa * 0.001, gr);
        Blend(Dc, gr, kk, d);
        for (int k = 0; k < 3; k++)
          d[k] *= 0.5f * h * kk;
        const float m = Length(Sw);
        Bend(Sr, d, m);
        Bend(Sw, d, m);
        // The curl below builds its frame around Dc, so it needs the direction after the kink.
        Copy(Dc, Sr);
        Normalize(Dc);
      }
      if (P->curls != 0.0f && R != 0.0f) {
        const float ci = C0 * Profile(P->curlProfile, t);
        P->curls = ci;
        R = (ci < 1.0f ? ci : 1.0f) * P->lengthValue * 0.1f;
        if (ci != 0.0f && R != 0.0f) {
          // i + 1 is used because this offset belongs to the next vertex. With 8 steps and curls
          // 2, step i = 3 reaches 4/8 x 2 = one full turn from phi. R is 0 when a guide supplies
          // the curl, which skips this block.
          const double theta = (double)(i + 1) * sign * inv * ci * 2.0 * FUR_PI + phi;
          float a[3], b[3];
          FurStrandFrame(P, N, Dc, a, b);
          for (int k = 0; k < 3; k++)
            curl[k] = (float)(a[k] * cos(theta) + b[k] * sin(theta));
          Normalize(curl);
          for (int k = 0; k < 3; k++)
            curl[k] *= P->curlRadius * R;
        }
      }
      // Three real positions are in hist from i = 2 on. The change between the last two steps is
      // fed into the next one, so a bend tends to carry on. A carry from earlier steps is averaged
      // in by half.
      if (P->curvatureCarry != 0.0f && i >= 2) {
        const float u = Profile(P->curlProfile, t) * P->curvatureCarry;
        if (u > 0.0f) {
          float a[3], d[3];
          for (int k = 0; k < 3; k++) {
            a[k] = hist[2][k] - hist[1][k];
            d[k] = a[k] - (hist[1][k] - hist[0][k]);
          }
          Orthogonalize(d, a);
          for (int k = 0; k < 3; k++)
            d[k] *= u;
          if (!IsZero(carry))
            for (int k = 0; k < 3; k++)
              d[k] += (carry[k] - d[k]) * 0.5f;
          Copy(carry, d);
          const float m = Length(Sw);
          Bend(Sr, d, m);
          Bend(Sw, d, m);
        }
      }
      Copy(Dc, Sr);
      Normalize(Dc);
      // The next vertex takes the direction of the step that leads to it as its normal.
      Copy(normalNext, Sw);
      Normalize(normalNext);
      for (int k = 0; k < 3; k++)
        refRail[k] += Sr[k], worldRail[k] += Sw[k];
    }
    if (i > 0 && !ctx->buildingGuides)
      FurStrandPolysAdd(ctx, g, prev, cur);
    prev[0] = cur[0], prev[1] = cur[1];
    if (i < N_) {
      // The shader is evaluated at the point the next vertex will take, so its parameters are
      // ready for the next pass. J0 and C0 are then read again, since this step replaced those
      // fields with profiled values.
      if (pos)
        for (int k = 0; k < 3; k++) {
          pos->wPos[k] = (double)(worldRail[k] + curl[k]);
          pos->oPos[k] = (double)(refRail[k] + curl[k]);
        }
      GeoFurEvaluate(s, gv);
      J0 = P->growthJitter;
      C0 = P->curls;
    }
  }
}

/* ---- Guide search ---------------------------------------------------------------------------- */

/* A guide point in world space when the set was built from a surface with a scale, else as stored. */
static void GuideWorld(const GeoSurface *s, const float p[3], float out[3]) {
  if (!s || (s->scale0[0] == 0.0 && s->scale0[1] == 0.0 && s->scale0[2] == 0.0)) {
    Copy(out, p);
    return;
  }
  for (int k = 0; k < 3; k++)
    out[k] = (float)(s->xfrm0.m[k][0] * p[0] + s->xfrm0.m[k][1] * p[1] + s->xfrm0.m[k][2] * p[2] +
                     (double)s->pos0[k]);
}

int32_t FurGuideCandidate(void *data, const FVector *position, void *user) {
  (void)position;
  // Called for guide roots near the search point; the nearest so far is kept in the context. It
  // returns 0 in all cases, and the result is read from bestGuide and bestDist2. A guide without a
  // second vertex has no direction and is passed over.
  GeoFurContext *ctx = (GeoFurContext *)data;
  GeoVert *r = (GeoVert *)user;
  if (!r || !r->next)
    return 0;
  for (int32_t i = 0; i < ctx->excludedCount; i++)
    if (ctx->excludedGuides && ctx->excludedGuides[i] == r)
      return 0;
  const GeoGuideSet *set = ctx->guides;
  float a[3], b[3];
  const float *ref = r->ref ? r->ref : r->pos;
  // Distances need both points in one space. If the guides' source surface has a scale, both go to
  // world space, otherwise both are compared as stored.
  if (set && set->source && !(set->source->scale0[0] == 0.0 && set->source->scale0[1] == 0.0 &&
                              set->source->scale0[2] == 0.0)) {
    GuideWorld(set->source, ref, a);
    GuideWorld(ctx->surface, ctx->searchPoint, b);
  } else {
    Copy(a, ref);
    Copy(b, ctx->searchPoint);
  }
  float d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  const float d2 = Dot(d, d);
  // The octree is asked for a cube, whose corners reach beyond the radius: at radius 1 a root
  // offset by (0.9,0.9,0) has a squared distance of 1.62 and is rejected.
  if (d2 > ctx->searchRadius * ctx->searchRadius)
    return 0;
  if (ctx->bestDist2 == 0.0f || ctx->bestDist2 > d2) {
    ctx->bestDist2 = d2;
    ctx->bestGuide = r;
  }
  return 0;
}

/* One scan of the guide set's octree around the search point; the nearest root or null. */
static GeoVert *Scan(GeoFurContext *ctx, GeoGuideSet *set, float radius, GeoVert **excluded, int32_t nExcluded) {
  // The search state is reset for each scan, so callers must read bestDist2 before they start the
  // next one.
  ctx->searchRadius = radius;
  ctx->bestDist2 = 0.0f;
  ctx->bestGuide = NULL;
  ctx->excludedGuides = excluded;
  ctx->excludedCount = nExcluded;
  if (!set || !set->octree || set->count <= 0)
    return NULL;
  BBox box;
  const FVector p = {ctx->searchPoint[0], ctx->searchPoint[1], ctx->searchPoint[2]};
  BBoxInitF(&box, &p);
  BBoxInflate(&box, (double)radius);
  const double b[6] = {box.minimum[0], box.minimum[1], box.minimum[2], box.maximum[0], box.maximum[1], box.maximum[2]};
  GeoGuideSet *saved = ctx->guides;
  // The candidate test reads the set from the context, while the caller may be searching the
  // surface's own set. The context's set is therefore swapped for the scan and put back.
  ctx->guides = set;
  OctreeScanBBox(set->octree, b, FurGuideCandidate, ctx);
  ctx->guides = saved;
  return ctx->bestGuide;
}

/* Unit direction of a guide's first step (reference points). */
static void FirstStep(const GeoVert *r, float out[3]) {
  const float *a = r->ref ? r->ref : r->pos;
  const float *b = r->next ? (r->next->ref ? r->next->ref : r->next->pos) : a;
  for (int k = 0; k < 3; k++)
    out[k] = b[k] - a[k];
  Normalize(out);
}

static float GuideLength(const GeoVert *r) { return r->vf ? r->vf[0] : 0.0f; }

// Chooses the guides by mode. Modes 0 and 1 take the nearest one as a clump centre; mode 5 takes
// up to three within guideRange; modes 2 to 4 take up to three by widening the search. Results go
// into gs, and depending on the mode into *L, *stop, *guided and the particle vector. A return of
// 0 makes FurGrowStrand skip FurBlendGuides.
int32_t FurFindGuides(GeoFurContext *ctx, FurGuideState *gs, FurParms *P, SVPktParticle *ps, GeoVert *root,
                      float *L, int32_t *stop, int32_t *guided) {
  *stop = 0;
  *guided = 0;
  GeoSurface *s = ctx->surface;
  const int32_t mode = P->guideMode;
  GeoGuideSet *set = ctx->guides;
  Copy(ctx->searchPoint, root->ref ? root->ref : root->pos);
  if (mode == 0 || mode == 1) {
    if (!set)
      set = s->guides;
    if (P->clumps == 0.0f || !set)
      return 0;
    float radius = P->clumpRange * (mode == 0 ? 2.0f : 1.0f);
    // The search reaches at least three root spacings. Mode 0 with clumpRange 0.1 and spacing 0.1
    // asks for 0.2 and gets 0.3.
    if (radius < 3.0f * s->furSpacing)
      radius = 3.0f * s->furSpacing;
    GeoVert *best = Scan(ctx, set, radius, NULL, 0);
    if (!best)
      return 0;
    gs->clumpGuide = gs->clumpNode = gs->guide[0] = best;
    const GeoGuideSet *own = s->guides;
    // The weight falls with the squared distance, from 1 at the guide to 0 at the radius; halfway
    // out it is 0.75. It is 1 if the surface has no built guides of its own.
    gs->weight[0] = own && own->builtCount != 0
                        ? Clamp(1.0f - ctx->bestDist2 / (radius * radius), 0.0f, 1.0f)
                        : 1.0f;
    gs->count = 1;
    return 1;
  }
  if (mode < 2 || mode > 5 || !set || set->count <= 0 || !set->octree)
    return 0;
  const int32_t want = set->count < 3 ? set->count : 3;
  if (mode == 5) {
    int32_t n = 0;
    for (int32_t k = 0; k < want; k++) {
      // The guides found so far are excluded, so each scan gives the next nearest root.
      GeoVert *r = Scan(ctx, set, P->guideRange, gs->guide, n);
      if (!r)
        break;
      const float dist = sqrtf(ctx->bestDist2);
      gs->guide[n] = r;
      // Full weight up to half the range, then a straight fall to 0: range 4 and distance 3 give
      // 0.5.
      gs->weight[n] = P->guideRange > 0.0f ? Clamp((1.0f - dist / P->guideRange) * 2.0f, 0.0f, 1.0f) : 1.0f;
      gs->relLength[n] = GuideLength(r);
      FirstStep(r, gs->guideDir[n]);
      n++;
    }
    /* Weights of roots found at range 0 (all at the root's own position) are 1 / count. */
    if (n > 0 && P->guideRange <= 0.0f)
      for (int32_t k = 0; k < n; k++)
        gs->weight[k] = 1.0f / (float)n;
    float S = 0.0f;
    for (int32_t k = 0; k < n; k++)
      S += gs->weight[k];
    // Weights are scaled down but not up. A sum below 1 near the edge of the range stays, and so
    // shortens the strand through Lg below.
    if (S > 1.0f)
      for (int32_t k = 0; k < n; k++)
        gs->weight[k] /= S;
    gs->count = n;
    // No guide in range means no strand here, unless a vector source can supply its direction
    // instead.
    if (n == 0) {
      if (!P->vectorSource || !P->vectorSource[0])
        *stop = 1;
      return 0;
    }
    *guided = 1;
    float Lg = 0.0f;
    for (int32_t k = 0; k < n; k++)
      Lg += gs->weight[k] * gs->relLength[k];
    *L = (P->length != 0.0f ? P->lengthValue / P->length : 0.0f) * Lg * Clamp(P->guideLength, 0.0f, 1.0f);
    return n;
  }
  /* Modes 2 to 4: widening scans up to twice the surface's diagonal. */
  float e[3];
  for (int k = 0; k < 3; k++)
    e[k] = s->worldBox[3 + k] - s->worldBox[k];
  const float D2 = 2.0f * Length(e);
  int32_t n = 0;
  float dist[3] = {0.0f, 0.0f, 0.0f};
  // For each guide the radius doubles from 1 percent of D2 while it stays below D2, which is at
  // most seven scans. If one guide cannot be found, the whole result is dropped.
  for (int32_t k = 0; k < want; k++) {
    GeoVert *r = NULL;
    for (float radius = 0.01f * D2; radius < D2 && radius > 0.0f; radius *= 2.0f)
      if ((r = Scan(ctx, set, radius, gs->guide, n)) != NULL)
        break;
    if (!r) {
      gs->count = 0;
      memset(gs->guide, 0, sizeof gs->guide);
      return 0;
    }
    dist[n] = sqrtf(ctx->bestDist2);
    gs->guide[n] = r;
    // In these modes the length is relative to the longest guide; mode 5 stores the plain length.
    gs->relLength[n] = set->maxGuideLength > 0.0f ? GuideLength(r) / set->maxGuideLength : 0.0f;
    FirstStep(r, gs->guideDir[n]);
    n++;
  }
  if (n == 3) {
    /* The third root only when the search point, moved into their plane, lies inside their triangle. */
    const float *a = gs->guide[0]->ref, *b = gs->guide[1]->ref, *cc = gs->guide[2]->ref;
    float e1[3], e2[3], nn[3], p[3];
    for (int k = 0; k < 3; k++)
      e1[k] = b[k] - a[k], e2[k] = cc[k] - a[k];
    Cross(e1, e2, nn);
    Normalize(nn);
    for (int k = 0; k < 3; k++)
      p[k] = ctx->searchPoint[k] - a[k];
    const float off = Dot(p, nn);
    for (int k = 0; k < 3; k++)
      p[k] = ctx->searchPoint[k] - nn[k] * off;
    float u, v;
    if (!PointInTriangleF((const FVector *)p, (const FVector *)a, (const FVector *)b, (const FVector *)cc, &u, &v))
      n = 2;
  }
  gs->count = n;
  if (n == 1) {
    gs->weight[0] = 1.0f;
  } else {
    // Nearer guides weigh more, and the weights sum to 1. Distances 1, 1 and 2 give 0.75, 0.75 and
    // 0.5, which become 0.375, 0.375 and 0.25. If all distances are 0, the guides share equally.
    float sum = 0.0f, tot = 0.0f;
    for (int32_t k = 0; k < n; k++)
      sum += dist[k];
    for (int32_t k = 0; k < n; k++) {
      gs->weight[k] = sum > 0.0f ? 1.0f - dist[k] / sum : 1.0f;
      tot += gs->weight[k];
    }
    for (int32_t k = 0; k < n && tot > 0.0f; k++)
      gs->weight[k] /= tot;
  }
  if (mode == 3) {
    float Lg = 0.0f;
    for (int32_t k = 0; k < n; k++)
      Lg += gs->weight[k] * gs->relLength[k];
    *L = *L * Lg * Clamp(P->guideLength, 0.0f, 1.0f);
  }
  // These modes steer through the root direction: the weighted mean of the guides' first steps
  // goes into ptVectorA, where FurRootDirection picks it up.
  if (mode == 2 || mode == 3) {
    float v[3] = {0.0f, 0.0f, 0.0f}, W = 0.0f;
    for (int32_t k = 0; k < n; k++) {
      const GeoVert *r = gs->guide[k];
      float d[3];
      for (int j = 0; j < 3; j++)
        d[j] = (r->next ? r->next->pos[j] : r->pos[j]) - r->pos[j];
      Normalize(d);
      for (int j = 0; j < 3; j++)
        v[j] += d[j] * gs->weight[k];
      W += gs->weight[k];
    }
    Normalize(v);
    float *dir = ps->ptVectorA;
    for (int j = 0; j < 3; j++)
      dir[j] = dir[j] + (v[j] - dir[j]) * W;
    Normalize(dir);
    return 0;
  }
  return n;
}

// Prepares the guides for following. Each gets the rotation from its root normal to D, so its
// shape can be carried over to this strand. The heaviest guide becomes best; the others are
// dropped if their first step diverges by more than guideAngle, or else weakened by guideBlend.
void FurBlendGuides(FurGuideState *gs, const FurParms *P, const float D[3]) {
  const int32_t n = gs->count;
  float S = 0.0f;
  int32_t b = 0;
  for (int32_t k = 0; k < n; k++) {
    const float *nr = gs->guide[k]->normal;
    const double from[3] = {nr[0], nr[1], nr[2]}, to[3] = {D[0], D[1], D[2]};
    Matrix m;
    MatrixVectorRotation(&m, from, to);
    memcpy(gs->rotation[k], m.m, sizeof gs->rotation[k]);
    S += gs->weight[k];
    if (gs->weight[k] > gs->weight[b])
      b = k;
  }
  gs->best = b;
  const float before = S;
  const float m = Clamp(P->guideBlend, 0.0f, 1.0f);
  const float cmin = cosf(P->guideAngle);
  for (int32_t k = 0; k < n; k++) {
    if (k == b)
      continue;
    if (Dot(gs->guideDir[b], gs->guideDir[k]) < cmin) {
      S -= gs->weight[k];
      gs->weight[k] = 0.0f;
    } else {
      S -= (1.0f - m) * gs->weight[k];
      gs->weight[k] *= m;
    }
  }
  // The weights are scaled back to their former sum. Weights 0.6 and 0.4 with guideBlend 0.5
  // become 0.6 and 0.2, then 0.75 and 0.25.
  if (S != 0.0f)
    for (int32_t k = 0; k < n; k++)
      gs->weight[k] *= before / S;
  gs->bestWeight = n > 0 ? gs->weight[b] : 0.0f;
}

static inline float Arc(const GeoVert *v) { return v->vf ? v->vf[1] : 0.0f; }
static inline const float *RefOf(const GeoVert *v) { return v->ref ? v->ref : v->pos; }

/*
** The point at arc parameter u on a guide, walking forward from its reached
** vertex to the bracketing pair (linear between them); a parameter below the
** reached vertex's gives that vertex, one past the end the last vertex.  The
** first vertex of the bracketing pair becomes the reached vertex.
*/
static void GuideAt(GeoVert **reached, float u, float ref[3], float world[3]) {
  // The walk does not go backwards, so for one guide u must not fall from call to call.
  GeoVert *a = *reached;
  if (u <= Arc(a) || !a->next) {
    Copy(ref, RefOf(a));
    Copy(world, a->pos);
    return;
  }
  while (a->next && Arc(a->next) < u)
    a = a->next;
  *reached = a;
  GeoVert *b = a->next;
  if (!b) {
    Copy(ref, RefOf(a));
    Copy(world, a->pos);
    return;
  }
  const float span = Arc(b) - Arc(a);
  // Arcs 0.25 and 0.5 with u = 0.3 give f = 0.2. Two vertices at the same arc have no span to
  // divide by, so the second is taken.
  const float f = span > 0.0f ? Clamp((u - Arc(a)) / span, 0.0f, 1.0f) : 1.0f;
  const float *ra = RefOf(a), *rb = RefOf(b);
  for (int k = 0; k < 3; k++) {
    ref[k] = ra[k] + (rb[k] - ra[k]) * f;
    world[k] = a->pos[k] + (b->pos[k] - a->pos[k]) * f;
  }
}

static float Dist2(const float a[3], const float b[3]) {
  const float d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return Dot(d, d);
}

// Steers one step, from a clump guide if there is one, else from the weighted guides. The vertices
// reached are stored in gs, so it has to be called once per step, from root to tip. With nothing
// to follow, the steps stay unchanged.
void FurFollowGuides(GeoFurContext *ctx, FurGuideState *gs, FurParms *P, GeoVert *v, float Sr[3], float Sw[3],
                     float *R) {
  (void)ctx;
  const float h = gs->stepLength;
  if (gs->clumpGuide && gs->clumpWeight > 0.0f) {
    const float *pr = v->ref ? v->ref : v->pos;
    GeoVert *node = gs->clumpNode;
    float best = Dist2(node->ref ? node->ref : node->pos, pr);
    // Walks on while the next guide vertex is at least as near to the strand, starting from the
    // one reached in the last step.
    while (node->next) {
      const float d = Dist2(node->next->ref ? node->next->ref : node->next->pos, pr);
      if (d > best)
        break;
      best = d;
      node = node->next;
    }
    float gRef[3], gWorld[3];
    Copy(gRef, node->ref ? node->ref : node->pos);
    Copy(gWorld, node->pos);
    GeoVert *prevNode = NULL;
    for (GeoVert *x = gs->clumpNode; x && x != node; x = x->next)
      prevNode = x;
    // At the guide's end the target is the nearest point on its last segment, not the end vertex,
    // if it falls within that segment. prevNode is set when the walk moved during this call;
    // otherwise the vertex itself is the target.
    if (!node->next && prevNode) {
      const float *a = prevNode->ref ? prevNode->ref : prevNode->pos, *b = gRef;
      const Vector P3 = {pr[0], pr[1], pr[2]}, A3 = {a[0], a[1], a[2]}, B3 = {b[0], b[1], b[2]};
      const double t = DistancePointLineSegment(&P3, &A3, &B3, NULL);
      if (t >= 0.0 && t <= 1.0)
        for (int k = 0; k < 3; k++) {
          gRef[k] = (float)(a[k] + (b[k] - a[k]) * t);
          gWorld[k] = (float)(prevNode->pos[k] + (node->pos[k] - prevNode->pos[k]) * t);
        }
    }
    gs->clumpNode = node;
    const float f = Profile(P->clumpProfile, node->vf ? node->vf[1] : 0.0f) * P->clumps * gs->clumpWeight;
    float eR[3], eW[3];
    for (int k = 0; k < 3; k++)
      eR[k] = gRef[k] - gs->refRail[k], eW[k] = (gWorld[k] - gs->worldRail[k]) * f;
    // The pull grows with the distance from the guide: a distance of 1, clumpRange 2 and f = 0.8
    // give 0.4. The same share decides how far the target points at the guide instead of along it,
    // and how far the step moves to that target.
    const float cc = P->clumpRange != 0.0f ? Clamp(Length(eR) / P->clumpRange * f, 0.0f, 1.0f) : 0.0f;
    Normalize(eR);
    Normalize(eW);
    float aR[3], aW[3];
    const GeoVert *from = node->next ? node : prevNode, *to = node->next ? node->next : node;
    if (!from)
      from = to = node;
    const float *fr = from->ref ? from->ref : from->pos, *tr = to->ref ? to->ref : to->pos;
    for (int k = 0; k < 3; k++)
      aR[k] = tr[k] - fr[k], aW[k] = to->pos[k] - from->pos[k];
    Normalize(aR);
    Normalize(aW);
    float tR[3], tW[3];
    for (int k = 0; k < 3; k++) {
      tR[k] = eR[k] * h * cc + aR[k] * h * (1.0f - cc);
      tW[k] = eW[k] * h * cc + aW[k] * h * (1.0f - cc);
    }
    Normalize(tR);
    Normalize(tW);
    for (int k = 0; k < 3; k++) {
      Sr[k] += (tR[k] * h - Sr[k]) * cc;
      Sw[k] += (tW[k] * h - Sw[k]) * cc;
    }
    return;
  }
  if (gs->count <= 0)
    return;
  float sumW = 0.0f;
  for (int32_t k = 0; k < gs->count; k++)
    sumW += gs->weight[k];
  float accR[3] = {0.0f, 0.0f, 0.0f}, accW[3] = {0.0f, 0.0f, 0.0f};
  int any = 0;
  for (int32_t k = 0; k < gs->count; k++) {
    if (gs->weight[k] == 0.0f || !gs->guide[k])
      continue;
    // The share of the guide that is used. With guideLength 1 and lengthScale 0.8, a strand at t =
    // 0.5 reads the guide at arc 0.4. In mode 5 the weights' sum shortens it further.
    const float u = Clamp(P->guideLength * gs->lengthScale * (P->guideMode == 5 ? sumW : 1.0f), 0.0f, 1.0f);
    float r1[3], w1[3], r2[3], w2[3];
    GeoVert *reached = gs->guide[k];
    GuideAt(&reached, u * gs->t, r1, w1);
    gs->guide[k] = reached;
    // The look ahead works on a copy. Storing its vertex would make the next step start too far
    // along.
    GeoVert *ahead = reached;
    GuideAt(&ahead, u * (gs->t + gs->dt), r2, w2);
    float dR[3], dW[3];
    for (int j = 0; j < 3; j++)
      dR[j] = r2[j] - r1[j], dW[j] = w2[j] - w1[j];
    const double(*M)[3] = gs->rotation[k];
    float rR[3], rW[3];
    for (int j = 0; j < 3; j++) {
      rR[j] = (float)(M[j][0] * dR[0] + M[j][1] * dR[1] + M[j][2] * dR[2]);
      rW[j] = (float)(M[j][0] * dW[0] + M[j][1] * dW[1] + M[j][2] * dW[2]);
    }
    // The guide's own step and its turned copy are added, giving a direction between the two. The
    // doubled length does not matter, as the sum is normalised at the end.
    for (int j = 0; j < 3; j++)
      dR[j] += rR[j], dW[j] += rW[j];
    if (k == gs->best) {
      const float arc = reached->vf ? reached->vf[1] : 0.0f;
      // The strand circles its strongest guide. x is sideways to both the guide and the offset
      // from it, and the push grows with the distance: curls 1 and dt 0.1 give sin(0.628) = 0.59
      // times the radius. R is set to 0 so that FurGrowStrand adds no second curl.
      if (P->curls != 0.0f) {
        float e[3], gdir[3], x[3];
        for (int j = 0; j < 3; j++)
          e[j] = r1[j] - gs->refRail[j], gdir[j] = r2[j] - r1[j];
        const float rad = Length(e);
        *R = 0.0f;
        Normalize(gdir);
        Orthogonalize(e, gdir);
        Normalize(e);
        Cross(e, gdir, x);
        const float amt = sinf(P->curls * 2.0f * (float)FUR_PI * gs->dt) * Profile(P->curlProfile, arc) * rad;
        for (int j = 0; j < 3; j++)
          dR[j] += x[j] * amt, dW[j] += x[j] * amt;
      }
      if (P->clumps != 0.0f) {
        const float p = Profile(P->clumpProfile, arc) * P->clumps * 10.0f * gs->dt;
        float cR[3], cW[3];
        for (int j = 0; j < 3; j++)
          cR[j] = r1[j] - gs->refRail[j], cW[j] = w1[j] - gs->worldRail[j];
        // Removing the part along the guide's normal, which is its direction there, leaves a pull
        // that is purely sideways.
        Orthogonalize(cR, reached->normal);
        Orthogonalize(cW, reached->normal);
        for (int j = 0; j < 3; j++)
          dR[j] += cR[j] * p, dW[j] += cW[j] * p;
      }
    }
    for (int j = 0; j < 3; j++)
      accR[j] += dR[j] * gs->weight[k], accW[j] += dW[j] * gs->weight[k];
    any = 1;
  }
  if (!any)
    return;
  for (int j = 0; j < 3; j++)
    Sr[j] += accR[j], Sw[j] += accW[j];
  // The guides change the direction alone; both steps are brought back to the step length h.
  Normalize(Sr);
  Normalize(Sw);
  for (int j = 0; j < 3; j++)
    Sr[j] *= h, Sw[j] *= h;
}
