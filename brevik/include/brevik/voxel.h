/*
** Uniform voxel subdivision (unit umath).
**
** A USub lays a grid of 2 to 100 cells per axis over a fixed set of
** elements, each beginning with its box as six floats (minimum x, y, z,
** maximum x, y, z: the layout of SSubObj, brevik/prim.h).  The caller passes
** a null-terminated array of element pointers that must outlive the grid;
** an element's number is its position in that array.  Every cell lists the
** numbers of the elements whose voxel range, widened by one cell on each
** side, covers it.  The grid is built by USubCreate and read-only after.
**
** Voxel rule, per axis: the coordinate is clamped to the grid's box; the
** voxel is the truncation of (v - minimum + 1e-7) x cells per unit, where
** cells per unit is (n - 1) / extent, and -1 on an axis of zero extent.
** The ray walks and the box scan use voxel 0 on such an axis and never
** leave the grid.
**
** Queries take no lock: USubIntersect keeps its result list and its
** duplicate stamps in a per-thread record of the grid's query slot, so any
** number of threads may query one grid at once.  Threads must have a thread
** record (started by the thread layer, or attached).  The math unit must be
** started (VMathStartup), since the query slot belongs to the thread layer.
*/
#ifndef BREVIK_VOXEL_H
#define BREVIK_VOXEL_H

#include <stdint.h>

#include "brevik/mt.h"
#include "brevik/prim.h"

#define USUB_MAX_CELLS 100

/* A cell: its run of element numbers (null when empty) and their count. */
typedef struct USubCell {
  int32_t *run;
  uint32_t count;
} USubCell;

/* The per-thread query record of a grid. */
typedef struct USubQuery {
  void **results;     /* element pointers, room for capacity */
  uint32_t *stamps;   /* one stamp per element */
  int32_t resultCount;
  uint32_t stamp;     /* current stamp */
  int32_t capacity;   /* element count + 1 */
  int32_t initialised;
} USubQuery;

typedef struct USub {
  MTSlot querySlot;     /* per-thread USubQuery records */
  PrimObj bounds;       /* cube over the grid's box */
  void *const *elements;
  USubCell *cells;      /* room for 100 x 100 x 100 cells */
  int32_t *runs;        /* the runs of all cells */
  int32_t elementCount;
  int32_t nx, ny, nz;   /* cells per axis */
  int32_t runLength;    /* entries of runs (references + 1) */
  double minimum[3];
  double maximum[3];
  double cellsPerUnit[3];
  double extent[3];
  double centre[3];
  double volume;
  double diagonal;
  double meanElementSize;
} USub;

/* Scan callback: a result whose value is non-zero ends the scan and becomes
** its result. */
typedef int32_t (*USubScanFn)(USub *grid, const int32_t voxel[3], void *a, void *user);

BREVIK_BEGIN_DECLS

/*
** USubCreate: a grid over the null-terminated element array, built.  Runs in
** a checkpoint frame: out of memory (0x80000002), also when the references
** of all cells would not fit a 32-bit run array, releases what was made and
** passes the failure to the caller's frame; null when no frame takes it.
*/
BREVIK_API USub *USubCreate(void *const elements[]);

/* USubDestroy: frees the cells, the runs, every thread's query record, the
** slot and the grid.  Null does nothing. */
BREVIK_API void USubDestroy(USub *grid);

/* USubGridReset: element count 0, the first cell's run null, 100 cells per
** axis and every one of the 1,000,000 cell counts 0. */
BREVIK_API void USubGridReset(USub *grid);

/* USubThreadRecordFree: the query slot's clean-up: frees a USubQuery's two
** arrays and clears its pointers, counters and capacity. */
BREVIK_API void USubThreadRecordFree(void *record, void *data);

/* The element of a number (not range-checked). */
BREVIK_API void *USubIndexToObject(const USub *grid, int32_t number);

/* voxel = the voxel of p by the voxel rule. */
BREVIK_API void USubVectorToVoxel(const USub *grid, const Vector *p, int32_t voxel[3]);
BREVIK_API void USubVectorToVoxelF(const USub *grid, const FVector *p, int32_t voxel[3]);

/* The cell of a voxel; null when a coordinate is negative or not below the
** grid's count on its axis. */
BREVIK_API USubCell *USubVoxelToIndex(const USub *grid, const int32_t voxel[3]);

/*
** USubIntersect: the elements near the ray origin + t dir (dir of unit
** length): a null-terminated list holding each element once whose cells the
** ray's voxel walk passes from where it enters (or starts inside) the grid's
** box to where it leaves.  Null when the ray misses the box.  The list
** belongs to the calling thread and is overwritten by its next USubIntersect
** on the same grid.  A thread's first call allocates its query record:
** 0x80000002 goes to the caller's frame (null when none takes it).
*/
BREVIK_API void **USubIntersect(USub *grid, const Vector *origin, const Vector *dir);

/*
** USubRayScanVoxels: walks the voxels of the ray as USubIntersect does,
** calling callback(grid, voxel, a, user) at each (the walk runs even without
** a callback).  0 when the ray misses or no call stops the walk, else the
** first non-zero result.
*/
BREVIK_API int32_t USubRayScanVoxels(USub *grid, const Vector *origin, const Vector *dir,
                                     USubScanFn callback, void *a, void *user);

/*
** USubBoxScanVoxels: calls callback for every voxel from the voxel of min to
** the voxel of max (z innermost).  0 when min lies above max on x, or when no
** call stops the scan, else the first non-zero result.
*/
BREVIK_API int32_t USubBoxScanVoxels(USub *grid, const Vector *min, const Vector *max,
                                     USubScanFn callback, void *a, void *user);

BREVIK_END_DECLS

#endif
