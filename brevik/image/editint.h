/*
** What the files of image instances, editing and UV-quad rasterising share
** (unit image, internal): tile lookup and creation, tile pixels as RGBA,
** composing, and the worker runs of tile jobs.
*/
#ifndef BREVIK_IMAGE_EDITINT_H
#define BREVIK_IMAGE_EDITINT_H

#include <stdint.h>

#include "brevik/imgedit.h"
#include "image/imageint.h"

#define EDIT_TILE_PIXELS (EDIT_TILE_SIZE * EDIT_TILE_SIZE)

/* Frees every tile (all buffers), the tile table and the grid; null is
** nothing. */
void ImageEditGridFree(EditGrid *grid);
/* Frees a tile and all its buffers; null is nothing. */
void ImageEditTileFree(EditTile *tile);

/* The record of an instance (a plain image with a grid), else null. */
DirectImageData *ImageInstData(Image image);

/* The tile of pixel (x, y) (inside the image), or null. */
static inline EditTile *EditTileAt(const EditGrid *g, int32_t x, int32_t y) {
  return g->tiles[(y >> EDIT_TILE_SHIFT) * g->columns + (x >> EDIT_TILE_SHIFT)];
}
/* The index of pixel (x, y) inside its tile. */
static inline int32_t EditIndex(int32_t x, int32_t y) {
  return (y & (EDIT_TILE_SIZE - 1)) * EDIT_TILE_SIZE + (x & (EDIT_TILE_SIZE - 1));
}

/* Buffers asked of ImageEditTileMake. */
#define EDIT_WANT_EDIT   1 /* the edit-colour buffer */
#define EDIT_WANT_ACCUM  2 /* the accumulation buffer */
#define EDIT_WANT_WEIGHT 4 /* the weight buffer */

/*
** The tile at column c, row r of the instance, created when missing (with
** the edit-colour buffer when EDIT_WANT_EDIT), then given the buffers of
** want it lacks.  Takes the edit lock.  Raises 0x80000002 (a tile that was
** being made is freed).
*/
EditTile *ImageEditTileMake(DirectImageData *d, int32_t c, int32_t r, int32_t want);
/* Makes the missing tiles of the pixel rectangle (tile indices clamped to
** the grid, negative coordinates 0) with the buffers of want. */
void ImageEditTilesOver(DirectImageData *d, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                        int32_t want);

/* The base colour of a tile pixel as RGBA (missing channels 0, alpha 1). */
void EditBaseRGBA(const EditTile *t, int32_t index, float out[4]);
/* The accumulation of a tile pixel divided by its weight, alpha clamped. */
void EditNormalised(const EditTile *t, int32_t index, float out[4]);

/* Composes the edit colour of pixel (x, y) over its base into the rows. */
void ImageComposePixel(DirectImageData *d, EditTile *t, int32_t x, int32_t y, const float edit[4]);

/* The pixel rectangle of tile (c, r) as change events give it. */
void EditTileRect(const DirectImageData *d, int32_t c, int32_t r, int32_t rect[4]);

/*
** Runs job(k, n, data) for every worker k of n (n = workers, or the
** processors when workers < 1) on the image worker threads; the calling
** thread runs them in turn when there is one processor or the workers are
** busy.
** Failures of job must be caught by job.
*/
void ImageEditRunWorkers(int32_t workers, void (*job)(int32_t k, int32_t n, void *data),
                         void *data);

#endif
