/*
** Math start-up and shared helpers (unit umath).
**
** VMathStartup and VMathShutdown are the counted start-up pair of the math
** unit.  The first start creates the unit's shared state: the scratch pool
** and its lock (brevik/scratch.h), the rolling-buffer slot (brevik/tempbuf.h),
** the jitter tables (brevik/jitter.h), the record-cache slot of the octree's
** neighbour search, the composition routine of Matrix4Compose, the colour
** matrices, and the interface aliases "cloudelement" and "samplecloud".  It
** starts the thread layer (MTStartup) first.  The last VMathShutdown frees
** the pool, its lock and both slots and stops the thread layer; the colour
** state, the jitter tables and the composition routine stay.
**
** Start and stop run on one thread during engine start-up and shut-down;
** the start count is not locked.
**
** Besides that the unit holds the callbacks that the polygon loops hand to
** their edge trees, the cooking of Hosek-Wilkie sky datasets, the solar
** spectrum and the black-body spectrum.
*/
#ifndef BREVIK_VMATH_H
#define BREVIK_VMATH_H

#include <stdint.h>

#include "brevik/axistest.h"
#include "brevik/bbox.h"
#include "brevik/ord.h"
#include "brevik/umath.h"

BREVIK_BEGIN_DECLS

/* ---- Start-up ------------------------------------------------------------ */

/*
** VMathStartup: raises the start count; only the first start works (see
** above).  Returns 1.  A failing step (out of memory in the thread layer,
** the slots or the alias registry) runs the clean-ups armed so far, lowers
** the count again, so a later call retries, and passes the failure to the
** caller's frame; 0 when there is no frame to take it.
*/
BREVIK_API int32_t VMathStartup(void);

/*
** VMathShutdown: lowers the start count; the call that brings it from 1 to
** 0 frees the scratch pool (printing "%d temp buffers; %ld total bytes; %ld
** max bytes" at level 3), the pool lock and both slots and calls
** MTShutdown.  A call without a start does nothing.
*/
BREVIK_API void VMathShutdown(void);

/* ---- Polygon-loop edge trees --------------------------------------------
** The records below are the element and the query of a polygon loop's edge
** tree; the loop and node records belong to the polygon loops.  A loop node
** begins with its list links (an ENode) in its loop's node list, an EList;
** the edge from the last node back to the first closes the loop. */

struct GeoLoopNode;

/* One edge of a loop, as its edge tree holds it. */
typedef struct GeoLoopEdgeElement {
  void *chain;               /* the box tree's element link */
  struct GeoLoopNode *node;  /* start node of the edge */
  BBox box;                  /* bounds of the edge */
  Vector start;              /* start position */
  Vector end;                /* end position */
} GeoLoopEdgeElement;

/* The edge query that an edge-tree enumeration hands to its callbacks. */
typedef struct GeoLoopCrossingQuery {
  struct GeoLoopNode *node;  /* start node of the query edge */
  BBox box;                  /* bounds of the query edge */
  Vector start;              /* start position */
  Vector end;                /* end position */
  Ord *hits;                 /* collects the start nodes of crossing edges */
  int32_t stopAtFirst;       /* non-zero: end the search at the first hit */
  const AxisTest *axisTest;  /* axis test of the loop whose tree is searched */
} GeoLoopCrossingQuery;

/* Element free callback: frees a GeoLoopEdgeElement (StdAlloc'd); null is
** ignored.  The client word is not read. */
BREVIK_API void GeoLoopBoxElementFree(void *client, void *element);

/* Bounds callback: box = the element's minimum and maximum as six floats
** (x, y, z each); returns box.  The client word is not read. */
BREVIK_API float *GeoLoopBoxElementBounds(void *client, const void *element, float box[6]);

/*
** Box test callback: 1 when box (two corners, each axis's smaller value
** taken as its minimum) overlaps the query's box (a GeoLoopCrossingQuery)
** on the two in-plane axes of its axis test, touching included; else 0.
*/
BREVIK_API int32_t BoxTreeAxisOverlap(const void *query, const float box[6]);

/*
** Visit callback of the edge query: skips (0) an element whose start node,
** or that node's successor or predecessor in its loop (wrapping), is the
** query edge's start node or that node's successor.  Otherwise, with the
** query edge S..Q and the element's segment P..R in their x and y
** components, when the line through P and R meets S..Q at a parameter in
** [0, 1] the element's start node is appended to the query's hits
** (OrdAppend, which may raise 0x80000002) and the result is 1 when the
** query stops at the first hit.  Parallel lines give 0.
*/
BREVIK_API int32_t GeoLoopEdgeCrossing(void *query, const void *element);

/* ---- Sky datasets ---------------------------------------------------------
** Hosek-Wilkie datasets: for albedo 0 then 1, ten turbidity blocks (1 to
** 10) of six quintic control sets of the elevation.  Turbidity must lie in
** 1 to 10.999, albedo in 0 to 1, elevation in 0 to pi/2 radians. */

/* config = the nine coefficients A..I cooked from a configuration dataset
** (9 values per set, 1080 in all). */
BREVIK_API void HWSkyCookConfiguration(const double *dataset, double config[9], double turbidity,
                                       double albedo, double elevation);

/* The cooked channel radiance of a radiance dataset (1 value per set, 120
** in all). */
BREVIK_API double HWSkyCookRadiance(const double *dataset, double turbidity, double albedo,
                                    double elevation);

/* ---- Spectra -------------------------------------------------------------- */

/*
** SunTransmittance: the fraction (0 to 1) of extraterrestrial sunlight of a
** wavelength in nm that passes an atmosphere of relative optical air mass m,
** turbidity and ozone scale: Angstrom aerosol, ozone, Rayleigh scattering,
** water vapour and mixed gases.
*/
BREVIK_API double SunTransmittance(double wavelength, double airMass, double turbidity,
                                   double ozoneScale);

/*
** SolarSpectralValue: the extraterrestrial solar spectral irradiance (W/m^2
** per nm, wavelength clamped to 380..780) times SunTransmittance at the
** unclamped wavelength with sun->x, y, z as air mass, turbidity and ozone
** scale.
*/
BREVIK_API double SolarSpectralValue(const FVector *sun, double wavelength);

/* PlanckRadiance: 4 pi times Planck's spectral radiance of a black body at
** *temperature kelvin for a wavelength in nm. */
BREVIK_API double PlanckRadiance(const double *temperature, double wavelength);

BREVIK_END_DECLS

#endif
