/*
** The curve accessor: a "crv.spline" object presenting a spline (a curve
** polygon encoded as cubic segments) through the curve interface, its two
** older forms, polygon tags and attributes.
*/
#include <math.h>
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/cubicops.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/value.h>

#include "mesh/meshint.h"
#include "talmor/ikxmesh.h"
#include "talmor/mbin.h"
#include "talmor/poly.h"
#include "talmor/spline.h"

namespace {

// Wraps a private copy of a spline in a reference-counted object whose methods answer curve, tag
// and attribute queries. CurveAccessorAlloc registers the type if needed, builds the record and
// hands its pointer to the object; the methods then reach the record through Of, and PacketFree
// releases it. The current parameter is shared state: setting a parameter or a fraction, or
// running a scan, moves it, and evaluation reads it, so position the curve before asking for a
// point or tangent. Building raises on failure, and CurveAccessorAlloc turns that into a null
// result.
const char kType[] = "crv.spline";
const KxResult kFailed = (KxResult)0x80000000u, kNotImpl = (KxResult)0x80000001u,
               kReadOnly = (KxResult)0x80000009u, kRange = (KxResult)0x80000015u,
               kNotFound = (KxResult)0x80000017u;

struct CurveAccessor;
typedef KxResult (*AttrGetter)(CurveAccessor *curve, XObject *out);

// One attribute record. Both strings are heap copies owned by the record and released by FreeAttr.
struct CurveAttr {
  int32_t index;
  int32_t type; /* 0: an object */
  char *typeName;
  char *name;
  AttrGetter get;
};

// Owns the spline, the tag array and the attribute records. tagCount must match the allocated
// array, because FreeCurve computes the size to free from it.
struct CurveAccessor {
  Spline *spline;
  CurveAccessorTag *tags;
  int32_t tagCount;
  double parameter;
  Ord attrs;
};

// The object's data holds a pointer to the record rather than the record itself, hence the double
// indirection.
CurveAccessor *Of(XObject self) { return *(CurveAccessor **)((XCOMInstance *)self->instance)->data; }

void FreeAttr(void *a) {
  CurveAttr *attr = (CurveAttr *)a;
  StringFree(attr->name);
  StringFree(attr->typeName);
  FreeHeap(attr, sizeof *attr);
}

// Also accepts a half-built record, since CurveAccessorAlloc calls it after a raise: null members
// are skipped.
void FreeCurve(CurveAccessor *c) {
  if (!c)
    return;
  OrdFreeAll(&c->attrs, FreeAttr);
  if (c->tags)
    FreeHeap(c->tags, sizeof(CurveAccessorTag) * (size_t)c->tagCount);
  if (c->spline)
    SplineDestroy(c->spline);
  FreeHeap(c, sizeof *c);
}

void PacketFree(void *data) { FreeCurve(*(CurveAccessor **)data); }

/* ---- Curve -------------------------------------------------------------------------------------- */

KxResult Bounds(XObject self, BBox *box) {
  Spline *s = Of(self)->spline;
  // A spline with no segments keeps this zeroed box.
  memset(box, 0, sizeof *box);
  int32_t n = SplineNumSegment(s);
  for (int32_t i = 0; i < n; i++) {
    Vector b[4];
    // The box is built from control points, not from the curve. A Bezier segment lies within the
    // hull of its control points, so the box encloses it but may be larger: heights 0, 1, 1, 0
    // peak at 0.75 on the curve, yet the box reaches 1.
    CubicGetBezier(SplineGetCubic(s, i), &b[0], &b[1], &b[2], &b[3]);
    for (int32_t k = 0; k < 4; k++) {
      // The very first point starts the box; expanding the zeroed box instead would wrongly pull
      // in the origin.
      if (i == 0 && k == 0)
        BBoxInit(box, &b[0]);
      else
        BBoxExpand(box, &b[k]);
    }
  }
  BBoxSetExtent(box);
  return 0;
}

double Length(XObject self) { return SplineArcLength(Of(self)->spline, 0.0, 1.0); }

KxResult SegmentCount(XObject self, int32_t *count) {
  *count = SplineNumSegment(Of(self)->spline);
  return 0;
}

KxResult Segment(XObject self, int32_t index, Vector *p0, Vector *p1, Vector *p2, Vector *p3) {
  Spline *s = Of(self)->spline;
  if (index < 0 || index >= SplineNumSegment(s))
    return kRange;
  CubicGetBezier(SplineGetCubic(s, index), p0, p1, p2, p3);
  return 0;
}

// Two samples per segment, so 3 segments give 6.
int32_t SampleCount(XObject self) { return 2 * SplineNumSegment(Of(self)->spline); }
double GetParameter(XObject self) { return Of(self)->parameter; }

// Values outside 0..1 are clamped without an error: 1.5 is stored as 1.0.
KxResult SetParameter(XObject self, double t) {
  Of(self)->parameter = t < 0.0 ? 0.0 : t > 1.0 ? 1.0 : t;
  return 0;
}

double GetFraction(XObject self) {
  CurveAccessor *c = Of(self);
  return SplineParmToFraction(c->spline, c->parameter);
}

// The fraction is converted at once and just the parameter is kept; GetFraction converts it back.
KxResult SetFraction(XObject self, double f) {
  CurveAccessor *c = Of(self);
  c->parameter = SplineFractionToParm(c->spline, f);
  return 0;
}

KxResult Position(XObject self, double *point) {
  CurveAccessor *c = Of(self);
  SplineEval0(c->spline, c->parameter, point);
  return 0;
}

KxResult Tangent(XObject self, double *tangent) {
  CurveAccessor *c = Of(self);
  SplineEval1(c->spline, c->parameter, tangent);
  return 0;
}

// Finds the nearest curve point without moving the current parameter. The direction runs from the
// given position towards the curve, perpendicular to the tangent and of unit length; each of the
// three outputs may be null.
KxResult Closest(XObject self, const double *position, double *parameter, double *point, double *direction) {
  Spline *s = Of(self)->spline;
  double p[3] = {position[0], position[1], position[2]}, t[3], d[3];
  double u = SplinePointClosestToPos(s, position, NULL, p);
  SplineEval1(s, u, t);
  double tt = t[0] * t[0] + t[1] * t[1] + t[2] * t[2], dt = 0.0;
  for (int32_t k = 0; k < 3; k++) {
    d[k] = p[k] - position[k];
    dt += d[k] * t[k];
  }
  double len = 0.0;
  for (int32_t k = 0; k < 3; k++) {
    // Removes the part of the offset along the tangent, which can be non-zero at an open end. With
    // tangent (2,0,0) and offset (1,3,0), tt is 4 and dt is 2, leaving (0,3,0) and a direction of
    // (0,1,0). A zero tangent skips this to avoid dividing by zero.
    if (tt > 0.0)
      d[k] -= dt / tt * t[k];
    len += d[k] * d[k];
  }
  len = sqrt(len);
  if (parameter)
    *parameter = u;
  for (int32_t k = 0; k < 3; k++) {
    if (point)
      point[k] = p[k];
    // With no offset left, as for a position on the curve, the direction is all zeros.
    if (direction)
      direction[k] = len > 0.0 ? d[k] / len : 0.0;
  }
  return 0;
}

int32_t Open(XObject self) {
  Spline *s = Of(self)->spline;
  Polygon *source = SplineGetSourcePolygon(s);
  // A B-spline source polygon counts as closed when its first and last vertices are the same one;
  // other sources, and polygons of fewer than two vertices, rely on the spline's own flag.
  if (source && source->type == BSPLPolyType() && MeshNumVrtInPol(source) > 1)
    return MeshPolVrtByIndex(source, 0) != MeshPolVrtByIndex(source, MeshNumVrtInPol(source) - 1);
  return !SplineIsClosed(s);
}

struct ScanVisit {
  CurveAccessor *curve;
  XObject visitor;
  int32_t stopped;
};

void Sample(void *data, double t, const double *) {
  ScanVisit *v = (ScanVisit *)data;
  // This callback returns nothing and so cannot end the scan itself; once the visitor has refused,
  // the remaining samples are passed over.
  if (v->stopped)
    return;
  // Set before the visitor runs, so that it can query this accessor at the sample. The parameter
  // stays at the last visited sample after the scan.
  v->curve->parameter = t;
  if (((VisitorEvaluateFunc)v->visitor->methods[3])(v->visitor) < 0)
    v->stopped = 1;
}

KxResult Scan(XObject self, double start, double end, double step, XObject visitor) {
  start = start < 0.0 ? 0.0 : start > 1.0 ? 1.0 : start;
  end = end < 0.0 ? 0.0 : end > 1.0 ? 1.0 : end;
  // Tested after clamping: -0.5 to 2 scans 0 to 1, but 1.2 to 1.5 collapses to an empty range and
  // fails. The negated comparisons also reject NaN.
  if (!(start < end) || !(step > 0.0) || !visitor)
    return kFailed;
  XObject v = XObjectQuery(visitor, GUIDLookup(VISITOR_IID_TEXT));
  if (!v)
    return kFailed;
  ScanVisit visit = {Of(self), v, 0};
  SplineScanRange(visit.curve->spline, Sample, &visit, step, start, end);
  // Drops the reference obtained by the query above. A visitor that stopped early still yields 0.
  XObjectRelease(v);
  return 0;
}

double NoFraction(XObject) { return 0.0; }
KxResult Refused(XObject) { return kNotImpl; }

#define M(f) ((XCOMMethod)(f))
// Entries are in slot order, so a position here is part of the interface; slot 3 is the first one
// filled.
XCOMMethod gCurve[17] = {NULL,           NULL,          NULL,           M(Bounds),   M(Length),  M(SegmentCount),
                         M(Segment),     M(SampleCount), M(GetParameter), M(SetParameter), M(GetFraction),
                         M(SetFraction), M(Position),   M(Tangent),     M(Closest),  M(Open),    M(Scan)};
// This form has an extra slot 10, answered by NoFraction, which moves the fraction, position and
// tangent methods one slot up from gCurve. Its last two slots are refused.
XCOMMethod gCurve1[17] = {NULL,           NULL,          NULL,           M(Bounds),   M(Length),     M(SegmentCount),
                          M(Segment),     M(SampleCount), M(GetParameter), M(SetParameter), M(NoFraction),
                          M(GetFraction), M(SetFraction), M(Position),    M(Tangent),  M(Refused),    M(Refused)};
// Same layout as gCurve, except that the scan in slot 16 is refused.
XCOMMethod gCurve2[17] = {NULL,           NULL,          NULL,           M(Bounds),   M(Length),  M(SegmentCount),
                          M(Segment),     M(SampleCount), M(GetParameter), M(SetParameter), M(GetFraction),
                          M(SetFraction), M(Position),   M(Tangent),     M(Closest),  M(Open),    M(Refused)};

/* ---- Tags --------------------------------------------------------------------------------------- */

KxResult TagsGet(XObject self, uint32_t code, const char **text) {
  CurveAccessor *c = Of(self);
  // With duplicate codes the first tag wins.
  for (int32_t i = 0; i < c->tagCount; i++)
    if (c->tags[i].type == code) {
      *text = c->tags[i].string;
      return 0;
    }
  return kNotFound;
}
KxResult TagsSet(XObject, uint32_t, const char *) { return kReadOnly; }
KxResult TagsCount(XObject self, int32_t *count) {
  *count = Of(self)->tagCount;
  return 0;
}
KxResult TagsByIndex(XObject self, int32_t index, uint32_t *code, const char **text) {
  CurveAccessor *c = Of(self);
  if (index < 0 || index >= c->tagCount)
    return kRange;
  if (code)
    *code = c->tags[index].type;
  if (text)
    *text = c->tags[index].string;
  return 0;
}
XCOMMethod gTags[IKXTAGS_SLOTS] = {NULL, NULL, NULL, M(TagsGet), M(TagsSet), M(TagsCount), M(TagsByIndex)};

/* ---- Attributes --------------------------------------------------------------------------------- */

CurveAttr *Attr(XObject self, int32_t index) {
  CurveAccessor *c = Of(self);
  // Null marks an index out of range, which the callers report as kRange.
  return index >= 0 && (uint32_t)index < c->attrs.count ? (CurveAttr *)c->attrs.elements[index] : NULL;
}

int32_t AttrCount(XObject self) { return (int32_t)Of(self)->attrs.count; }
KxResult AttrName(XObject self, int32_t index, const char **out) {
  CurveAttr *a = Attr(self, index);
  if (!a)
    return kRange;
  *out = a->name;
  return 0;
}
KxResult AttrLookup(XObject self, const char *name, int32_t *out) {
  CurveAccessor *c = Of(self);
  // A null name skips the loop and fails, leaving the output untouched.
  for (uint32_t i = 0; name && i < c->attrs.count; i++)
    if (!strcmp(((CurveAttr *)c->attrs.elements[i])->name, name)) {
      *out = (int32_t)i;
      return 0;
    }
  return kFailed;
}
KxResult AttrType(XObject self, int32_t index, int32_t *out) {
  CurveAttr *a = Attr(self, index);
  if (!a)
    return kRange;
  *out = a->type;
  return 0;
}
KxResult AttrTypeName(XObject self, int32_t index, const char **out) {
  CurveAttr *a = Attr(self, index);
  if (!a)
    return kRange;
  *out = a->typeName;
  return 0;
}
const TextHint *AttrHints(XObject, int32_t) { return NULL; }
KxResult AttrValue(XObject self, int32_t index, XObject *out, int32_t) {
  CurveAttr *a = Attr(self, index);
  if (!a)
    return kRange;
  if (a->type != 0 || !a->get)
    return kFailed;
  return a->get(Of(self), out);
}
/* No attribute is an integer or a number. */
KxResult AttrGetInt(XObject self, int32_t index, int32_t *) { return Attr(self, index) ? kFailed : kRange; }
// An existing attribute fails as the wrong kind, while a bad index gives kRange.
KxResult AttrGetFlt(XObject self, int32_t index, double *) { return Attr(self, index) ? kFailed : kRange; }
XCOMMethod gAttrs[ATTR_SLOT_TOTAL] = {NULL,          NULL,          NULL,         M(AttrCount),    M(AttrName),
                                      M(AttrLookup), M(AttrType),   M(AttrTypeName), M(AttrHints), M(AttrValue),
                                      M(AttrGetInt), M(Refused),    M(AttrGetFlt), M(Refused),     M(Refused),
                                      M(Refused)};
#undef M

KxResult MeshValue(CurveAccessor *c, XObject *out) {
  *out = MeshToExportNEW(SplineGetSourceMesh(c->spline), 0);
  return *out ? 0 : kFailed;
}

/* A polygon accessor on the source mesh, selected to the source polygon. */
KxResult PolygonValue(CurveAccessor *c, XObject *out) {
  *out = NULL;
  // A raise from the allocation below lands here and becomes a plain failure code, so none escapes
  // through the getter.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return kFailed;
  }
  XObject access = PolyAccessAlloc(SplineGetSourceMesh(c->spline), 0);
  CkptEnd();
  if (!access)
    return kFailed;
  // The polygon's address serves as its ID.
  KxResult r = XCOM_METHOD(access, IKXPOLYGON2_SLOT_Select, IKxPolygon2_SelectFunc)(
      access, (KxPolyID)SplineGetSourcePolygon(c->spline));
  if (r < 0) {
    // The accessor is handed over only once selected; on failure it is released and the output
    // stays null.
    XObjectRelease(access);
    return r;
  }
  *out = access;
  return 0;
}

/* Adds an object attribute.  Raises. */
void AddAttr(CurveAccessor *c, const char *name, const char *typeName, AttrGetter get) {
  CurveAttr *a = (CurveAttr *)StdAlloc(sizeof *a);
  if (CKPT_BEGIN()) {
    // The record is not in the list yet, so it is freed here; the raise then goes on to
    // CurveAccessorAlloc, which frees the rest.
    FreeAttr(a);
    CkptPropagate();
    return;
  }
  // The count before appending is the record's position: "mesh" gets 0 and "polygon" 1.
  a->index = (int32_t)c->attrs.count;
  a->name = StringCopy(name);
  a->typeName = StringCopy(typeName);
  a->get = get;
  // Appended last: from here the list owns the record.
  OrdAppend(&c->attrs, a);
  CkptEnd();
}

void DefineType(void) {
  // Makes repeated calls harmless, as every CurveAccessorAlloc that passes its argument check
  // comes through here.
  if (XCOMObjectDefined(kType))
    return;
  XCOMDefineObject(kType, NULL);
  XCOMSetPacket(kType, sizeof(CurveAccessor *), NULL, PacketFree);
  XCOMAddInterface(kType, GUIDLookup(CURVE_IID_TEXT), gCurve);
  XCOMAddInterface(kType, GUIDLookup(CURVE1_IID_TEXT), gCurve1);
  XCOMAddInterface(kType, GUIDLookup(CURVE2_IID_TEXT), gCurve2);
  XCOMAddInterface(kType, GUIDLookup(IKXMESHTAGS_IID_TEXT), gTags);
  XCOMAddInterface(kType, GUIDLookup(ATTRIBUTES_IID_TEXT), gAttrs);
}

}  // namespace

/* CurveAccessorAlloc: see mbin.h. */
XObject CurveAccessorAlloc(const Spline *spline, const Matrix4 *transform, const CurveAccessorTag *tags,
                           int32_t count) {
  if (!spline || count < 0)
    return NULL;
  // Volatile because it changes after CKPT_BEGIN and must still hold its new value when a raise
  // returns there.
  CurveAccessor *volatile made = NULL;
  if (CKPT_BEGIN()) {
    FreeCurve(made);
    CkptSuckCode(NULL);
    return NULL;
  }
  DefineType();
  CurveAccessor *c = (CurveAccessor *)StdAlloc(sizeof *c);
  // Zeroed and given an empty list before being stored in made, so that FreeCurve finds valid
  // members if a later step raises.
  memset(c, 0, sizeof *c);
  OrdInit(&c->attrs);
  made = c;
  // Duplicated so that the transform below leaves the caller's spline unchanged.
  c->spline = SplineDuplicate(spline);
  if (!c->spline)
    CkptThrow(kFailed);
  if (transform)
    SplineTransform(c->spline, transform);
  if (count > 0 && tags) {
    c->tags = (CurveAccessorTag *)StdAlloc(sizeof(CurveAccessorTag) * (size_t)count);
    // Copies the records bytewise; anything they point to is not duplicated and is not freed by
    // FreeCurve.
    memcpy(c->tags, tags, sizeof(CurveAccessorTag) * (size_t)count);
  }
  // A positive count with null tags ends up as 0, which keeps the tag loops off a null array.
  c->tagCount = c->tags ? count : 0;
  // Without a source mesh the object has no attributes; "polygon" needs the mesh too, because its
  // getter opens an accessor on it.
  if (SplineGetSourceMesh(c->spline)) {
    AddAttr(c, "mesh", "mesh", MeshValue);
    if (SplineGetSourcePolygon(c->spline))
      AddAttr(c, "polygon", "objref", PolygonValue);
  }
  XObject object = XObjectAllocate(kType, &c, GUIDLookup(CURVE_IID_TEXT));
  made = NULL; /* the object owns it now */
  CkptEnd();
  return object;
}
