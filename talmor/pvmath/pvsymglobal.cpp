/*
** The process-wide symmetry setting and the queries on it: on or off, the
** plane's axis and offset, the base side, the work-plane option and
** transform, the topological and selection-set options; positions mirrored
** across the plane, projected onto it and tested against it; and beside it
** the UV symmetry (on word, axis word, offset) with the mirror, projection
** and side tests of UV positions and of a UV map's values.
**
** The plane.  The axis is kept exactly as it was given; the plane is
** n . x = offset for its normalised copy n, the one plane the symmetry
** maps use too, so that a mirror and a side test agree whatever the
** length of the axis.  A zero axis (only a restored record can hold one)
** gives no plane: every position lies on it and is its own mirror.
**
** Sides.  A raw side is 1 on the side n points into, -1 on the other and 0
** on the plane (within 1e-10 of it).  A base-relative side is the raw side
** times -base: 1 on the base position's side.  UV symmetry shares base.
**
** Threads.  No lock: modelling commands change the setting on the thread
** that owns the undo block, and the queries read it on that thread.  Every
** change of the 3D setting advances a change count, which lets the symmetry
** maps tell at one compare that they still match it.
*/
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/umath.h>
#include <brevik/undo.h>
#include <brevik/vector.h>
#include <brevik/xcom.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/mesh.h"
#include "talmor/pvmath.h"

namespace {

struct UVSymmetry {
  uint32_t active;
  int32_t axis;
  float offset;
};

SymmetryState gState;
UVSymmetry gUV;
/* Advanced by every change of gState; never 0, so a map configured by no one never matches. */
uint64_t gStamp = 1;

inline void Changed(void) { gStamp++; }

/* A word of the setting replaced; the previous value. */
inline uint32_t Exchange(uint32_t &word, uint32_t on) {
  uint32_t was = word;
  word = on;
  Changed();
  return was;
}

const float kUnitF[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
const double kUnit[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

/* The change record of SymSetAxis: exchanged with the setting by every apply. */
struct AxisChange {
  uint32_t active;
  Vector axis;
  float offset;
  uint32_t useWorkPlane;
};

template <class T>
void Swap(T &a, T &b) {
  T t = a;
  a = b;
  b = t;
}

void AxisApply(void *data, int32_t, void *) {
  AxisChange *c = (AxisChange *)data;
  Swap(c->active, gState.active);
  Swap(c->axis, gState.axis);
  Swap(c->offset, gState.offset);
  Swap(c->useWorkPlane, gState.useWorkPlane);
  Changed();
}

void AxisFree(void *data, int32_t) { FreeHeap(data, sizeof(AxisChange)); }

void UVApply(void *data, int32_t, void *) {
  UVSymmetry *c = (UVSymmetry *)data;
  Swap(c->active, gUV.active);
  Swap(c->axis, gUV.axis);
  Swap(c->offset, gUV.offset);
}

void UVFree(void *data, int32_t) { FreeHeap(data, sizeof(UVSymmetry)); }

void FreeArm(void *block, size_t size) { FreeHeap(block, size); }

/* Whether an action can be recorded: an undo block open and recording not suspended. */
inline int32_t Recording(void) {
  return (UndoSysState() & UNDO_STATE_RECMASK) == UNDO_STATE_COMPLETE;
}

/* The plane's unit normal: 1, or 0 with a zero n for a zero axis. */
inline int32_t PlaneNormal(Vector *n) {
  const Vector &a = gState.axis;
  double l = sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
  if (!(l > 0)) {
    *n = {0, 0, 0};
    return 0;
  }
  *n = {a.x / l, a.y / l, a.z / l};
  return 1;
}

/*
** The mirror (or, with center, the projection) of p, in the work plane's
** frame when frame is set and the option is on; the raw side of p in that
** frame.  p and out may be one record.
*/
int32_t Reflect(const Vector *p, Vector *out, int32_t center, int32_t frame) {
  Vector n, q = *p, r;
  if (!PlaneNormal(&n)) {
    *out = q;
    return 0;
  }
  int32_t inFrame = frame && gState.useWorkPlane;
  if (inFrame)
    TVXfrmApply(&gState.xfrm, &q.x);
  int32_t side = center ? AxisSymmetryCenter(&n, gState.offset, &q, &r)
                        : AxisSymmetryPos(&n, gState.offset, &q, &r);
  if (inFrame)
    TVXfrmApplyInverse(&gState.xfrm, &r.x);
  *out = r;
  return side;
}

/* The raw side of p against the plane as stored (no work-plane frame). */
inline int32_t RawSide(const Vector *p) {
  Vector r;
  return Reflect(p, &r, 1, 0);
}

inline Vector FromF(const FVector *p) { return {p->x, p->y, p->z}; }
inline FVector ToF(const Vector &p) { return {(float)p.x, (float)p.y, (float)p.z}; }

/* Whether a and b agree within 10 DTolerance of their largest coordinate magnitude on every axis. */
uint32_t Coincide(const Vector &a, const Vector &b) {
  const double x[3] = {a.x, a.y, a.z}, y[3] = {b.x, b.y, b.z};
  double largest = 0;
  for (int k = 0; k < 3; k++)
    largest = fmax(largest, fmax(fabs(x[k]), fabs(y[k])));
  double t = 10.0 * DTolerance(largest);
  for (int k = 0; k < 3; k++) {
    double d = x[k] - y[k];
    if (!(d > -t && d < t))
      return 0;
  }
  return 1;
}

/* The unit normal of the UV mirror line: u = offset for axes 0 and 2 (and any other word), v for 1. */
inline const Vector *UVNormal(void) {
  static const Vector kNormals[2] = {{1, 0, 0}, {0, 1, 0}};
  return &kNormals[gUV.axis == 1];
}

/* The raw side of a UV position against the mirror line. */
inline int32_t UVRawSide(const Vector *uv) {
  Vector q = *uv, r;
  return AxisSymmetryCenter(UVNormal(), gUV.offset, &q, &r);
}

/* The side of a vertex's UV value in a polygon: 1 without a value, 0 while UV symmetry is off. */
int32_t UVValueSide(VMap *map, Vertex *vertex, Polygon *polygon, uint32_t relative) {
  const float *uv = map && vertex ? VMapEval(map, vertex, polygon) : NULL;
  if (!uv)
    return 1;
  if (!gUV.active)
    return 0;
  Vector p = {uv[0], uv[1], 0};
  int32_t s = UVRawSide(&p);
  return relative ? s * -gState.base : s;
}

}  // namespace

/* The setting's change count (never 0). */
uint64_t PVSymmetryStamp(void) { return gStamp; }

/*
** The plane through the line p0 -> p1 that holds the direction of the unit
** axis planeAxis, in single precision: n = normalised (p1 - p0) x e,
** normalised, and offset = (p0 . n) / |n|.  1; 0 (nothing written) for a
** zero-length line, a line along e, or a planeAxis outside 0 to 2.
*/
int32_t PVSymPlaneFromLine(const float *p0, const float *p1, int32_t planeAxis, float *normal,
                           float *offset) {
  if (!p0 || !p1 || planeAxis < 0 || planeAxis > 2)
    return 0;
  FVector d = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
  VNormalizeF(&d);
  const float *e = kUnitF[planeAxis];
  FVector n = {d.y * e[2] - d.z * e[1], d.z * e[0] - d.x * e[2], d.x * e[1] - d.y * e[0]};
  if (!VNormalizeF(&n))
    return 0;
  float length = sqrtf(n.x * n.x + n.y * n.y + n.z * n.z);
  *offset = (p0[0] * n.x + p0[1] * n.y + p0[2] * n.z) / length;
  normal[0] = n.x, normal[1] = n.y, normal[2] = n.z;
  return 1;
}

extern "C" {

/* ---- The setting ---------------------------------------------------------------------- */

/* SymmetryGlobalGet / SymmetryGlobalSet: the whole setting copied out / in (no test). */
void SymmetryGlobalGet(SymmetryState *out) {
  if (out)
    *out = gState;
}

void SymmetryGlobalSet(const SymmetryState *in) {
  if (!in)
    return;
  gState = *in;
  Changed();
}

/*
** SymmetryGlobalReset: symmetry off, the plane x = 0, base side 1, no work
** plane (identity transform), positional matching, no selection sets; UV
** symmetry off with axis 0 and offset 0.
*/
void SymmetryGlobalReset(void) {
  memset(&gState, 0, sizeof gState);
  memset(&gUV, 0, sizeof gUV);
  gState.base = 1;
  gState.axis.x = 1.0;
  TVXfrmIdentity(&gState.xfrm);
  Changed();
}

/*
** SymmetryGlobalSetByPacket: takes a symmetry packet object or null.  Null
** changes nothing.  Otherwise resets as SymmetryGlobalReset does, then
** takes active from the object's slot 3 (object) -> integer, the axis and
** offset from slot 4 (object, float axis[3], float *offset), written in
** place of the reset ones (what the slot leaves unwritten keeps them), and
** base from slot 9 (object) -> integer, as returned.
*/
void SymmetryGlobalSetByPacket(XObject packet) {
  if (!packet)
    return;
  SymmetryGlobalReset();
  typedef int32_t (*IntFn)(XObject);
  typedef int32_t (*AxisFn)(XObject, float *, float *);
  gState.active = (uint32_t)XCOM_METHOD(packet, 3, IntFn)(packet);
  float axis[3] = {1, 0, 0}, offset = 0;
  XCOM_METHOD(packet, 4, AxisFn)(packet, axis, &offset);
  gState.axis = {axis[0], axis[1], axis[2]};
  gState.offset = offset;
  gState.base = XCOM_METHOD(packet, 9, IntFn)(packet);
  Changed();
}

/* SymSetActive / SymActive: the on word, set directly (not undoable); the previous one. */
uint32_t SymSetActive(uint32_t on) { return Exchange(gState.active, on); }

uint32_t SymActive(void) { return gState.active; }

/*
** SymSetAxis: takes (on, axis float[3], offset, work-plane option); sets
** the four as one undoable action, the setting's axis as given (converted
** to doubles).  Outside an open undo block, while recording is suspended,
** or with values equal within tolerance to the current ones, nothing
** changes and nothing is recorded.  Raises 0x80000002 (the setting
** unchanged).
*/
void SymSetAxis(uint32_t on, const float *axis, float offset, uint32_t useWorkPlane) {
  if (!axis || !Recording())
    return;
  double d[3] = {axis[0], axis[1], axis[2]};
  if (on == gState.active && useWorkPlane == gState.useWorkPlane &&
      DVecEqual(d, &gState.axis.x, 3) && DCompare(offset, gState.offset) == 0)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  AxisChange *c = (AxisChange *)StdAlloc(sizeof(AxisChange));
  CkptArm2PS(0, FreeArm, c, sizeof *c);
  c->active = on;
  c->axis = {d[0], d[1], d[2]};
  c->offset = offset;
  c->useWorkPlane = useWorkPlane;
  UndoApplyPending(1, AxisApply, c, AxisFree);
  CkptEnd();
}

/*
** SymSetAxisByIndex: SymSetAxis with the unit axis of index (0 X, 1 Y, 2
** Z); any other index changes nothing.  Raises 0x80000002.
*/
void SymSetAxisByIndex(uint32_t on, int32_t index, float offset, uint32_t useWorkPlane) {
  if (index < 0 || index > 2)
    return;
  SymSetAxis(on, kUnitF[index], offset, useWorkPlane);
}

/*
** SymSetAxisByPlane: takes (on, p0, p1, plane axis 0 to 2, work-plane
** option); SymSetAxis with the plane that holds the line p0 -> p1 and the
** direction of the plane axis.  A zero-length line, a line along the plane
** axis or another plane axis changes nothing.  Raises 0x80000002.
*/
void SymSetAxisByPlane(uint32_t on, const float *p0, const float *p1, int32_t planeAxis,
                       uint32_t useWorkPlane) {
  float n[3], offset;
  if (PVSymPlaneFromLine(p0, p1, planeAxis, n, &offset))
    SymSetAxis(on, n, offset, useWorkPlane);
}

/*
** SymAxis: writes the axis (as floats) and the offset through the outputs
** that are not null; the index of the unit axis the axis equals within
** tolerance (0 X, 1 Y, 2 Z, first match) or 3.  SymPlaneAxis: the index
** alone.  SymSetPlaneAxis: the axis becomes the unit axis of index (0 to
** 2; any other changes nothing), not undoable.
*/
int32_t SymPlaneAxis(void) {
  for (int32_t k = 0; k < 3; k++)
    if (DVecEqual(&gState.axis.x, kUnit[k], 3))
      return k;
  return 3;
}

int32_t SymAxis(float *axisOut, float *offsetOut) {
  if (axisOut) {
    axisOut[0] = (float)gState.axis.x;
    axisOut[1] = (float)gState.axis.y;
    axisOut[2] = (float)gState.axis.z;
  }
  if (offsetOut)
    *offsetOut = gState.offset;
  return SymPlaneAxis();
}

void SymSetPlaneAxis(int32_t index) {
  if (index < 0 || index > 2)
    return;
  gState.axis = {kUnit[index][0], kUnit[index][1], kUnit[index][2]};
  Changed();
}

/*
** SymSetBase: while the symmetry is on, the base becomes the side of the
** position against the plane as stored (no work-plane frame): base -1 for
** the positive side, 1 for the negative side or the plane.  SymBaseSide:
** -base while the symmetry is on, 1 while it is off.
*/
void SymSetBase(const Vector *position) {
  if (!gState.active || !position)
    return;
  gState.base = RawSide(position) == 1 ? -1 : 1;
  Changed();
}

int32_t SymBaseSide(void) { return gState.active ? -gState.base : 1; }

/* SymSetXfrm: the work-plane transform copied in; null sets the identity. */
void SymSetXfrm(const TVXfrm *xfrm) {
  if (xfrm)
    gState.xfrm = *xfrm;
  else
    TVXfrmIdentity(&gState.xfrm);
  Changed();
}

/* The three option words: each setter returns the previous value (none is undoable). */
uint32_t SymSetWorkPlane(uint32_t on) { return Exchange(gState.useWorkPlane, on); }

uint32_t SymWorkPlane(void) { return gState.useWorkPlane; }
uint32_t SymUseXfrm(void) { return gState.useWorkPlane; }

uint32_t SymSetTopology(uint32_t on) { return Exchange(gState.topology, on); }

uint32_t SymTopology(void) { return gState.topology; }

uint32_t SymSetUseSSet(uint32_t on) { return Exchange(gState.useSelSets, on); }

uint32_t SymUseSSet(void) { return gState.useSelSets; }

/* ---- Mirrored positions and side tests ------------------------------------------------- */

/*
** SymPosition / SymPositionF: takes (p, out); out = the mirror of p across
** the plane (taken into the work plane's frame and back when that option
** is on); the base-relative side of p in that frame.  While the symmetry
** is off: 0, out untouched.  p and out may be one record.
*/
int32_t SymPosition(const Vector *p, Vector *out) {
  if (!gState.active || !p || !out)
    return 0;
  return Reflect(p, out, 0, 1) * -gState.base;
}

int32_t SymPositionF(const FVector *p, FVector *out) {
  if (!gState.active || !p || !out)
    return 0;
  Vector q = FromF(p), m;
  int32_t side = Reflect(&q, &m, 0, 1);
  *out = ToF(m);
  return side * -gState.base;
}

/* SymCenterF: out = the projection of p onto the plane (work-plane frame as SymPosition); off: out untouched. */
void SymCenterF(const FVector *p, FVector *out) {
  if (!gState.active || !p || !out)
    return;
  Vector q = FromF(p), c;
  Reflect(&q, &c, 1, 1);
  *out = ToF(c);
}

/*
** SymTestSide / SymTestSideF: takes (p, relative); the raw side of p
** against the plane (never in the work plane's frame), times -base when
** relative is set; 0 while the symmetry is off.
*/
int32_t SymTestSide(const Vector *p, uint32_t relative) {
  if (!gState.active || !p)
    return 0;
  int32_t s = RawSide(p);
  return relative ? s * -gState.base : s;
}

int32_t SymTestSideF(const FVector *p, uint32_t relative) {
  if (!p)
    return 0;
  Vector q = FromF(p);
  return SymTestSide(&q, relative);
}

/*
** SymComparePos / SymComparePosF: takes (p, q); 1 when the mirror of p (as
** SymPosition forms it; rounded to floats for the F form) lies within 10
** DTolerance of the largest coordinate magnitude of the two points of q on
** every axis; else 0, also while the symmetry is off (there is no mirror).
*/
uint32_t SymComparePos(const Vector *p, const Vector *q) {
  if (!gState.active || !p || !q)
    return 0;
  Vector m;
  Reflect(p, &m, 0, 1);
  return Coincide(m, *q);
}

uint32_t SymComparePosF(const FVector *p, const FVector *q) {
  if (!gState.active || !p || !q)
    return 0;
  Vector d = FromF(p), m;
  Reflect(&d, &m, 0, 1);
  FVector f = ToF(m);
  return Coincide(FromF(&f), FromF(q));
}

/* ---- UV symmetry ----------------------------------------------------------------------- */

/*
** UVSymSetAxis: takes (on, axis 0 to 2, offset); sets the UV symmetry's
** three words as one undoable action, every call inside an open block
** (recording) recording one; elsewhere nothing changes.  Raises 0x80000002.
*/
void UVSymSetAxis(uint32_t on, int32_t axis, float offset) {
  if (!Recording())
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  UVSymmetry *c = (UVSymmetry *)StdAlloc(sizeof(UVSymmetry));
  CkptArm2PS(0, FreeArm, c, sizeof *c);
  c->active = on;
  c->axis = axis;
  c->offset = offset;
  UndoApplyPending(1, UVApply, c, UVFree);
  CkptEnd();
}

/* UVSymActive: the UV symmetry's on word (0: off).  UVSymAxis: its axis word, the offset through offsetOut (may be null). */
uint32_t UVSymActive(void) { return gUV.active; }

int32_t UVSymAxis(float *offsetOut) {
  if (offsetOut)
    *offsetOut = gUV.offset;
  return gUV.axis;
}

/*
** UVSymPosition / UVSymPositionF: takes (uv as (u, v, w), out); out = the
** mirror across the line u = offset (axis 1: v = offset); the
** base-relative side of uv.  UVSymCenterF: out = the projection onto the
** line.  While UV symmetry is off: 0 and nothing written.
*/
int32_t UVSymPosition(const Vector *uv, Vector *out) {
  if (!gUV.active || !uv || !out)
    return 0;
  Vector q = *uv;
  return AxisSymmetryPos(UVNormal(), gUV.offset, &q, out) * -gState.base;
}

int32_t UVSymPositionF(const FVector *uv, FVector *out) {
  if (!gUV.active || !uv || !out)
    return 0;
  Vector q = FromF(uv), m;
  int32_t side = AxisSymmetryPos(UVNormal(), gUV.offset, &q, &m);
  *out = ToF(m);
  return side * -gState.base;
}

void UVSymCenterF(const FVector *uv, FVector *out) {
  if (!gUV.active || !uv || !out)
    return;
  Vector q = FromF(uv), c;
  AxisSymmetryCenter(UVNormal(), gUV.offset, &q, &c);
  *out = ToF(c);
}

/* UVSymSetBase: while UV symmetry is on, the shared base becomes -1 for a uv on the positive side, else 1. */
void UVSymSetBase(const Vector *uv) {
  if (!gUV.active || !uv)
    return;
  gState.base = UVRawSide(uv) == 1 ? -1 : 1;
  Changed();
}

/* UVSymTestSide / UVSymTestSideF: the raw side of uv (times -base when relative is set); 0 while off. */
int32_t UVSymTestSide(const Vector *uv, uint32_t relative) {
  if (!gUV.active || !uv)
    return 0;
  int32_t s = UVRawSide(uv);
  return relative ? s * -gState.base : s;
}

int32_t UVSymTestSideF(const FVector *uv, uint32_t relative) {
  if (!uv)
    return 0;
  Vector q = FromF(uv);
  return UVSymTestSide(&q, relative);
}

/*
** UVSymTestVertexSide: takes (map, vertex, polygon, relative); the side of
** the vertex's value in the polygon (VMapEval: the corner value, else the
** continuous one) taken as (u, v, 0): 1 when it has none (also while UV
** symmetry is off), 0 while UV symmetry is off.  UVSymTestEdgeSide: that of
** a when not 0, else that of b.  UVSymTestPolygonSide: of the polygon's
** vertices, 1 when more lie on the positive side than on the negative, 0
** when none lies off the line, else -1 (a tie is -1).
*/
int32_t UVSymTestVertexSide(VMap *map, Vertex *vertex, Polygon *polygon, uint32_t relative) {
  return UVValueSide(map, vertex, polygon, relative);
}

int32_t UVSymTestEdgeSide(VMap *map, Vertex *a, Vertex *b, Polygon *polygon, uint32_t relative) {
  int32_t s = UVValueSide(map, a, polygon, relative);
  return s ? s : UVValueSide(map, b, polygon, relative);
}

int32_t UVSymTestPolygonSide(VMap *map, Polygon *polygon, uint32_t relative) {
  if (!polygon)
    return 0;
  uint32_t above = 0, below = 0;
  for (uint32_t i = 0; i < polygon->vertexCount; i++) {
    int32_t s = UVValueSide(map, polygon->vertices[i], polygon, relative);
    above += s == 1;
    below += s == -1;
  }
  if (!above && !below)
    return 0;
  return above > below ? 1 : -1;
}

}  // extern "C"

/* PVUVSymAxis: the UV symmetry's axis word and offset. */
void PVUVSymAxis(int32_t *axis, float *offset) {
  *axis = gUV.axis;
  *offset = gUV.offset;
}

/* The setting at the unit's start-up: the reset values with the work-plane word 1 and the UV
** offset 0.5. */
void PVSymmetryStart(void) {
  SymmetryGlobalReset();
  gState.useWorkPlane = 1;
  gUV.offset = 0.5f;
}
