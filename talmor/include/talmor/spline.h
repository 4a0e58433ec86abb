/*
** Splines: chains of cubic segments (Cubic, brevik/cubic.h) over one global
** parameter running from 0 at the start of the chain to 1 at its end.
**
** Curve polygons ("curve", "bezier", "line", "BSpline") and point lists are
** encoded into splines; the spline belongs to whoever made it and is freed
** with SplineDestroy.  Evaluation never changes a spline; the length
** conversions build its arc-length table on first use.  A spline carries no
** lock: one thread uses it at a time.
**
** The global parameter rule: without a length table (or with its length
** flag clear) u = count * t; otherwise u is read from the table, 200 steps a
** segment, by linear interpolation.  Segment i = trunc(u) held to
** 0 .. count - 1 and local parameter s = u - i, outside [0, 1] only beyond
** the ends, where the end segment's polynomial goes on.
**
** Out of memory in a constructor or encoder frees what it allocated and
** raises 0x80000002 into the caller's checkpoint frame; with no frame open
** the result is null.  "Null when memory ran out" below means exactly that.
*/
#ifndef TALMOR_SPLINE_H
#define TALMOR_SPLINE_H

#include <stdint.h>

#include <brevik/cubic.h>
#include <brevik/nurbs.h>
#include <brevik/umath.h>

#include "talmor/export.h"

typedef struct Mesh Mesh;
typedef struct Polygon Polygon;
typedef struct Spline Spline;
typedef struct SplinePointVisitor SplinePointVisitor;
typedef struct SplineVerts SplineVerts;
typedef struct SplineParamList SplineParamList;
typedef struct SplineScanSettings SplineScanSettings;
typedef struct Vertex Vertex;

/* A point callback of the scanners: (user data, parameter, three doubles of
** the point); its result is ignored. */
typedef void (*SplinePointFunc)(void *data, double t, const double *point);

TALMOR_BEGIN_DECLS

/* ---- The record ------------------------------------------------------------------- */

/* SplineCreate: a new empty spline; null when it cannot be allocated. */
TALMOR_API Spline *SplineCreate(void);
/*
** SplineAddCubic: appends a copy of cubic.  A null spline is first created.
** Returns the spline, or null when memory ran out (a given spline then keeps
** its segments).
*/
TALMOR_API Spline *SplineAddCubic(Spline *spline, const Cubic *cubic);
/* SplineDestroy: frees the length table, the segments, the parameter cache
** and the record.  The spline must not be null. */
TALMOR_API void SplineDestroy(Spline *spline);
/* FreeSplineParamsCache: frees the spline's parameter cache, if any. */
TALMOR_API void FreeSplineParamsCache(Spline *spline);
/* SplineNumSegment: the segment count.  SplineGetCubic: segment index
** (the caller keeps it in 0 .. count - 1). */
TALMOR_API int32_t SplineNumSegment(const Spline *spline);
TALMOR_API Cubic *SplineGetCubic(Spline *spline, int32_t index);
/* SplineIsClosed: 1 when the points at 0 and 1 are tolerance-equal; 0 for a
** spline without segments. */
TALMOR_API int32_t SplineIsClosed(const Spline *spline);

/* ---- Encoding curve polygons -------------------------------------------------------- */

/*
** SplineEncode: a new spline of the whole curve polygon by its type:
** "curve" from its first to its last on-curve vertex (polygon flag bits 0x1
** and 0x2 mark the first and the last vertex as control points), "bezier",
** "line" and "BSpline" (weights from the mesh's first 'BSPL' map: w = 1 +
** max(value, -1)).  Null for any other type or when memory ran out.  A range
** without segments gives the constant spline of its first vertex ("line":
** an empty spline).  Positions are read through the point-position cache on
** the main thread and from the position map elsewhere.
*/
TALMOR_API Spline *SplineEncode(Mesh *mesh, Polygon *polygon);
/* SplinePartialEncode: the same over vertex indices first to last (either
** direction; "BSpline": the NURBS curve's segment indices); no flag bits. */
TALMOR_API Spline *SplinePartialEncode(Mesh *mesh, Polygon *polygon, int32_t first, int32_t last);
/* SplineEdgeCubic: the cubic of the edge starting at vertex index, written to
** out; returns out, or null for a type other than curve, bezier and BSpline. */
TALMOR_API Cubic *SplineEdgeCubic(Mesh *mesh, Polygon *polygon, int32_t index, Cubic *out);
/* NURBSCurveEncode: the NURBS curve of a "BSpline" polygon, null with too few
** points; destroy it with NURBSCurveDestroy.  Raises 0x80000002. */
TALMOR_API NURBSCurve *NURBSCurveEncode(Mesh *mesh, Polygon *polygon);
/*
** SplineUpdateEncode: re-encodes spline in place after the polygon's points
** moved, when the polygon still gives its segment count ("curve", "bezier",
** "BSpline"); a length table is rebuilt with the length flag set.  1 when it
** re-encoded, 0 otherwise (null spline, changed count, "line", other types).
*/
TALMOR_API int32_t SplineUpdateEncode(Mesh *mesh, Polygon *polygon, Spline *spline);

/* ---- Point lists, NURBS curves, copies ---------------------------------------------- */

/* SplineEncodeV: a spline through n points (three doubles each), n - 1
** segments; empty below 2 points; null when memory ran out.  A list whose
** last three points repeat its first three gets wrapping end segments. */
TALMOR_API Spline *SplineEncodeV(const double *points, int32_t n);
/* SplineRecodeV: spline (or a new one when null) re-encoded through points
** first to last, either direction; first = last leaves it without segments.
** Null when memory ran out (a given spline then keeps its segments). */
TALMOR_API Spline *SplineRecodeV(Spline *spline, const double *points, int32_t n, int32_t first,
                                 int32_t last);
/* SplinePartialEncodeV: a new spline of points first to last as a curve of
** the given type ("curve", "bezier", "BSpline"); null for another type. */
TALMOR_API Spline *SplinePartialEncodeV(const double *points, int32_t n, const char *type,
                                        uint32_t flags, int32_t first, int32_t last);
/* SplineEncodeNURBS: one segment per NURBS segment (empty for null or fewer
** than 4 control points). */
TALMOR_API Spline *SplineEncodeNURBS(const NURBSCurve *curve);
/* SplineDuplicate: a copy with segments, length table and flag and source;
** no parameter cache.  Null on failure. */
TALMOR_API Spline *SplineDuplicate(const Spline *spline);
/* SplineTransform: every segment through m (row vectors, translation row). */
TALMOR_API void SplineTransform(Spline *spline, const Matrix4 *m);

/* ---- Arc length ----------------------------------------------------------------------- */

/* SplineReparmLen: builds the arc-length table and sets the length flag, so
** that global parameters become length fractions.  0 when memory ran out. */
TALMOR_API int32_t SplineReparmLen(Spline *spline);
/* SplineParmToFraction, SplineFractionToParm: uniform parameter to length
** fraction and back, both in [0, 1]; they build a table (flag clear) when the
** spline has none.  0 when memory ran out. */
TALMOR_API double SplineParmToFraction(Spline *spline, double t);
TALMOR_API double SplineFractionToParm(Spline *spline, double f);

/* ---- Evaluation ----------------------------------------------------------------------- */

/* SplineEval0: the point at t.  SplineEval1: the derivative with respect to
** the uniform global parameter (local derivative times the count).
** SplineEval1d: the local derivative.  SplineEval1n: the unit local
** derivative, 0 when it vanishes.  A spline without segments gives zeros. */
TALMOR_API void SplineEval0(const Spline *spline, double t, double *point);
TALMOR_API void SplineEval1(const Spline *spline, double t, double *derivative);
TALMOR_API void SplineEval1d(const Spline *spline, double t, double *derivative);
TALMOR_API int32_t SplineEval1n(const Spline *spline, double t, double *tangent);
/* SplineSegment: the segment index of t, its local parameter in *local. */
TALMOR_API int32_t SplineSegment(const Spline *spline, double t, double *local);
/* SplineParameter: the global parameter of (segment, local). */
TALMOR_API double SplineParameter(const Spline *spline, int32_t segment, double local);
/* SplineArcLength: the curve's length between t0 and t1 (held to 0 .. 1). */
TALMOR_API double SplineArcLength(const Spline *spline, double t0, double t1);
/* SplinePointClosestToPos: the parameter of the point nearest position; its
** distance and the point when those are not null (no segments: 1.0,
** distance 0, point unwritten). */
TALMOR_API double SplinePointClosestToPos(const Spline *spline, const double *position,
                                          double *distance, double *point);
/* SplineEquals: 1 when both have the same count and equal segments. */
TALMOR_API int32_t SplineEquals(const Spline *a, const Spline *b);
/* SplineDecode: the control points of a polygon of type code ('BEZR',
** 'CURV', 'BSPL', else lines) that encodes the spline again, each handed to
** callback(data, index, point, isControl) when it is not null; the count. */
TALMOR_API int32_t SplineDecode(const Spline *spline, uint32_t type,
                                void (*callback)(void *data, int32_t index, const double *point,
                                                 int32_t isControl),
                                void *data);
/* SplineGetSourceMesh, SplineGetSourcePolygon: what the spline was encoded
** from; null for a null spline or when either is unset. */
TALMOR_API Mesh *SplineGetSourceMesh(const Spline *spline);
TALMOR_API Polygon *SplineGetSourcePolygon(const Spline *spline);


/* ---- Sampling ------------------------------------------------------------------------- */

/*
** The scanners hand samples in increasing parameter order to a point
** callback, starting at the start of the scanned range and ending exactly
** at its end, and return the number of samples.  A spline without segments
** gives none (0).  Scanners that allocate run in a checkpoint frame and
** give 0 (or null) when memory runs out.
**
** SplineScanF: adaptive by angle (radians, held to 0.15 .. 89 degrees), run
** by run of tangent-continuous segments, nearly collinear samples dropped.
** SplineScanFSegment: one segment alone, local parameters.  SplineScanRange:
** adaptive over [t0, t1] without thinning.  SplineScanFixed: uniform,
** max(trunc(pi / angle), 3) steps a segment (the angle at least 0.15
** degrees), replaying the spline's cached parameters when they match;
** SplineScanSegmentFixed: the same for one segment.  SplineScan: adaptive
** at a fixed quality level 0 .. 2.  SplineScanPoly: a "curve" or "bezier"
** polygon by angle (0 for other types).
*/
TALMOR_API int32_t SplineScanF(Spline *spline, SplinePointFunc callback, void *data,
                               double maxAngle);
TALMOR_API int32_t SplineScanFSegment(Spline *spline, SplinePointFunc callback, void *data,
                                      double maxAngle, int32_t segment);
TALMOR_API int32_t SplineScanRange(Spline *spline, SplinePointFunc callback, void *data,
                                   double maxAngle, double t0, double t1);
TALMOR_API int32_t SplineScanFixed(Spline *spline, SplinePointFunc callback, void *data,
                                   double maxAngle);
TALMOR_API int32_t SplineScanSegmentFixed(Spline *spline, SplinePointFunc callback, void *data,
                                          double maxAngle, int32_t segment);
TALMOR_API int32_t SplineScan(Spline *spline, SplinePointFunc callback, void *data,
                              int32_t level);
TALMOR_API int32_t SplineScanPoly(Mesh *mesh, Polygon *polygon, SplinePointFunc callback,
                                  void *data, double maxAngle);
/* CacheSplineParamsFixed: makes the spline's cache hold SplineScanFixed's
** parameters for the angle; the count of cached values (0 on failure). */
TALMOR_API int32_t CacheSplineParamsFixed(Spline *spline, double maxAngle);
/* SplineParmsCreate: the fixed-level parameters in a new list (null on
** failure); SplineParmsDestroy frees it.  SplineParamListValues: the list's
** values and count. */
TALMOR_API SplineParamList *SplineParmsCreate(Spline *spline, int32_t level);
TALMOR_API void SplineParmsDestroy(SplineParamList *list);
TALMOR_API const double *SplineParamListValues(const SplineParamList *list, int32_t *count);
/* SplineVertsCreate: one new mesh vertex per fixed-level sample (a closed
** spline ends on its first vertex again); null on failure.
** SplineVertsDestroy frees the record, not the vertices.  SplineVertsList:
** the vertices, their count and the closed flag. */
TALMOR_API SplineVerts *SplineVertsCreate(Spline *spline, Mesh *mesh, int32_t level);
TALMOR_API void SplineVertsDestroy(SplineVerts *verts);
TALMOR_API Vertex **SplineVertsList(const SplineVerts *verts, int32_t *count, int32_t *closed);
/*
** SplineScanSetAngle: a spline's step settings for a maximum angle in
** radians: trunc(32 - (angle - 0.15 deg) / 89 deg x 28) steps a segment held
** to 4 .. 32, tolerance sin^2(angle) (1 above pi), fine tolerance a tenth.
** SplineScanSetLevel: the same for level 0, 1 or 2 (10, 12, 18 steps;
** 0.011, 0.0076, 0.0027).  Both return the steps a segment.
*/
TALMOR_API int32_t SplineScanSetAngle(SplineScanSettings *settings, const Spline *spline,
                                      double angle);
TALMOR_API int32_t SplineScanSetLevel(SplineScanSettings *settings, const Spline *spline,
                                      int32_t level);

/* ---- Crossings and single segments ------------------------------------------------------- */

/*
** SplineIntersect: the crossings of a and b in the plane across the
** smallest extent of each pair of sample chords, refined by Newton's method
** on the two cubics (and, where that lands off the segments, away from the
** chord pair or on a crossing already found, by a search on finer chords
** around the pair, as also around chords that do not cross but lie within
** their curves' reach of each other); only pairs where the two curves meet
** within the tolerance of the chord pair's box, each contact once; at most
** max pairs of global parameters in paramsA and paramsB, ordered by the
** distance between the two curves' points.  Returns
** the count; when the sampling or the search runs out of memory it raises
** 0x80000002 into the caller's frame (-1 without one) and stores nothing.
*/
TALMOR_API int32_t SplineIntersect(const Spline *a, const Spline *b, int32_t max,
                                   double *paramsA, double *paramsB);
/*
** CubicEncode: the Hermite segment from on-curve point index to index + 1 of
** a "curve" polygon with chord-weighted tangents (phantom points beyond the
** ends).  CubicEncodeV: the same over count double points.
** CubicEncodeByVrts, CubicEncodeByVecs: from p1 to p2 with neighbours p0 and
** p3; with either neighbour null a straight third-spaced segment and 1.0,
** else the dot product of the two end tangents.
*/
TALMOR_API void CubicEncode(Cubic *cubic, Mesh *mesh, Polygon *polygon, int32_t index);
TALMOR_API void CubicEncodeV(Cubic *cubic, const double *points, int32_t count, int32_t index);
TALMOR_API double CubicEncodeByVrts(Cubic *cubic, Mesh *mesh, Vertex *vertex1, Vertex *vertex2,
                                    Vertex *vertex0, Vertex *vertex3);
TALMOR_API double CubicEncodeByVecs(Cubic *cubic, const double *p1, const double *p2,
                                    const double *p0, const double *p3);

/*
** CurveFitting: a short list of points through which a smooth curve follows
** the count input points (three doubles each), written to output (room for
** count points): input point 0, then the fitted control points, the last
** exactly input point count - 1.  Returns the output count; below 5 points
** the input is copied.  Deterministic: the search's random sequence starts
** afresh on every call.  Raises 0x80000002 when its working arrays cannot
** be allocated (0 without a frame).
*/
TALMOR_API int32_t CurveFitting(double *output, const double *input, int32_t count);

/* ---- Point visitors --------------------------------------------------------------------- */

/* SplinePointVisit: evaluates the visitor's spline at t and hands (t, point)
** to its callback.  SplinePointVisitMapped: hands offset + scale * t. */
TALMOR_API void SplinePointVisit(SplinePointVisitor *visitor, double t);
TALMOR_API void SplinePointVisitMapped(SplinePointVisitor *visitor, double t);

TALMOR_END_DECLS

#endif
