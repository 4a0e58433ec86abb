/*
** Image instances, editing and UV-quad rasterising (unit image).
**
** An image instance is a second plain image that shares the pixel rows of
** the image it edits (its parent) and adds an edit layer of 32 x 32-pixel
** edit tiles.  Each tile keeps the parent's pixels as they were before its
** first edit (in the image's own format, and as floats), the edit colours
** and weights that painting produces and an accumulation buffer.
** Composing a tile writes the blended result into the shared rows, so the
** parent shows the edit at once.  Reverting restores the saved pixels;
** merging turns the edit into one undoable step.
**
** Changes are announced on the global port "images" (code 1 pixels
** changed, 2 editing ended, 4 resolution-dependent data to refresh); inside
** a batch the changed rectangles are collected and one event is posted when
** the outermost batch closes.
**
** Painting goes in two stages: colours are produced per pixel (as edit
** colours, or as sums with weights in the accumulation buffers), then
** normalised into edit colours and composed with the instance's opacity and
** blend mode.  Tile work runs on the image worker threads; callbacks given
** to those calls must be safe to call from several threads at once, and the
** calls themselves are made from one thread at a time (the main thread).
*/
#ifndef BREVIK_IMGEDIT_H
#define BREVIK_IMGEDIT_H

#include <stdint.h>

#include "brevik/export.h"
#include "brevik/image.h"
#include "brevik/ord.h"

/* Side of an edit tile in pixels, and its shift. */
#define EDIT_TILE_SIZE  32
#define EDIT_TILE_SHIFT 5

/* One edit tile (made when a pixel of its area is first edited).  Every
** buffer is a StdAlloc block (zero-filled), freed with its size. */
typedef struct EditTile {
  int32_t width, height;  /* both 32 */
  int32_t edited;         /* edit colours or weights changed, not yet composed */
  int32_t changed;        /* a worker wrote pixels of the tile */
  uint64_t bytesPerPixel; /* of the image */
  int32_t channels;       /* format & 7 */
  int32_t isFloat;        /* format bit 8 */
  float *base;            /* 32 x 32 x channels: the pixels at creation as floats */
  float *edit;            /* 32 x 32 RGBA edit colours */
  float *weight;          /* 32 x 32, made on demand */
  float *accum;           /* 32 x 32 RGBA sums, made on demand */
  Ord quads;              /* UV-quad items registered on the tile */
  uint8_t *saved;         /* 32 rows of 32 pixels in the image's format */
} EditTile;

/* The edit layer of an instance: columns = (width >> 5) + 1, rows =
** (height >> 5) + 1, the tiles row-major (null where none exists). */
typedef struct EditGrid {
  int32_t columns, rows;
  EditTile **tiles;
  float opacity;
  int32_t mode; /* IMAGE_BLEND_* */
} EditGrid;

/* ---- Callbacks ------------------------------------------------------------- */

/* Edit callback: (data, x, y, edit colour in/out, pointer to a float 1.0). */
typedef void (*ImageEditFunc)(void *data, int32_t x, int32_t y, float colour[4], float *one);
/* Pixel callback of ImageDrawPixel: (data, x, y, colour out (zero on entry),
** 0) -> 0 add, 4 replace, other values stop (returned to the caller). */
typedef int32_t (*ImagePixelFunc)(void *data, int32_t x, int32_t y, float colour[4],
                                  void *reserved);
/* Normalise callback: (data, x, y, normalised accumulation, edit colour
** in/out, base colour); also the callback of ImageInstGetPixel. */
typedef void (*ImageNormalizeFunc)(void *data, int32_t x, int32_t y, float acc[4],
                                   float edit[4], float base[4]);
/* Neighbour test of ImageDrawBlurEdit: non-zero when (x, y) may be used. */
typedef int32_t (*ImageNeighbourFunc)(void *data, int32_t x, int32_t y);

/* ---- UV quads ---------------------------------------------------------------- */

/* Four corners (u, v) in order around the quad and the bounds; fields after
** the bounds belong to the caller and are not read. */
typedef struct UVQuad {
  float uv[4][2];
  float umin, vmin, umax, vmax;
} UVQuad;

/* Colour callback of the rasterisers: (data, x, y, colour out, 0) -> 1 abort
** (the quad, or the whole call for the one-quad forms), 2 skip the pixel, 3
** the interpolation must be set up again (asked once more), 4 replace, any
** other value add. */
#define UVQUAD_ABORT   1
#define UVQUAD_SKIP    2
#define UVQUAD_RESETUP 3
#define UVQUAD_REPLACE 4
typedef int32_t (*UVColourFunc)(void *data, int32_t x, int32_t y, float colour[4],
                                void *reserved);
/* Interpolation callback: (data, 1, left edge's first corner, its second
** corner, t) and (data, 2, the right edge's corners, t) before each span;
** (data, 3, null, null, s) before each pixel, s its position across the
** span.  Corners are pointers to the quad's (u, v) pairs. */
typedef void (*UVInterpFunc)(void *data, int32_t what, const float *c0, const float *c1,
                             float t);
/* Quad provider of ImageDrawTiles: (worker data, quad item, tile, worker
** data table) -> the quad of the item. */
typedef UVQuad (*UVQuadProvider)(void *workerData, void *item, EditTile *tile, void **table);

/* The request of ImageDrawTiles: the pixel rectangle, the number of
** workers and one user-data word per worker. */
typedef struct TileDrawRequest {
  int32_t x0, y0, x1, y1;
  int32_t workers;
  void **workerData;
} TileDrawRequest;

BREVIK_BEGIN_DECLS

/* ---- Instances -------------------------------------------------------------------- */

/* ImageInstRoot, ImageEditEnd and ImageInstSetRes: see image.h. */

/*
** ImageInstCreate: a new instance of image (one reference) sharing its rows
** and attribute block, with an empty edit grid of the opacity and blend
** mode; null when image is itself an instance or not a plain image, or when
** memory runs out (nothing is kept).
** ImageInstDestroy: frees the instance's edit grid and gives back the
** caller's reference (the parent's reference goes with the instance).  An
** image that is not an instance logs a failed-check line and is released.
*/
BREVIK_API Image ImageInstCreate(Image image, float opacity, int32_t mode);
BREVIK_API void ImageInstDestroy(Image instance);

/*
** ImageInstMerge: makes the current edit one undoable step.  The composed
** pixels stay in the rows; when the undo system records, an undo block
** holds an action that swaps the saved pixels in and out on undo and redo.
** Afterwards the instance is only destroyed.  0, or the failure code
** (nothing changed).
** ImageInstRevert: puts the saved pixels of every tile back into the rows
** and frees the tiles (one code-1 event on the parent covers them); the
** empty grid stays, so editing may go on.
*/
BREVIK_API KxResult ImageInstMerge(Image instance);
BREVIK_API void ImageInstRevert(Image instance);

/*
** Pixel functions.  Coordinates outside the image are refused: the result
** is 0 (0x80000015 for ImageInstGetPixel) and out is zeros.
** ImageInstGetPixel: the composited pixel as RGBA floats (the parent's
**   pixel where no tile has accumulation, the edit blended over the base
**   where the tile is edited with weights, else the shared pixel); the
**   callback (may be null) may change edit and base first.  0, 0x80000015,
**   or 0x80000003 for an image that is not an instance.
** ImageInstSetEditPixel: sets the edit colour (weight and accumulation 0);
**   1, or 0 outside or on failure.
** ImageInstEditPixel: 1 and the edit colour (x, y clamped to the image); 0
**   and zeros when the tile does not exist.
** ImageInstAccuPixel: 1 and the accumulation divided by a weight above 0;
**   0 with the undivided sum for a weight of 0, zeros without buffers.
** ImageInstUndoPixel: 1 and the pixel before the first edit of its tile;
**   0 and the current pixel when the tile does not exist.
** ImageInstCopyPixel: 1 when the source tile exists and its edit colour and
**   weight at (sx, sy) were copied to (x, y); else 0.
*/
BREVIK_API KxResult ImageInstGetPixel(Image instance, int32_t x, int32_t y,
                                      ImageNormalizeFunc callback, void *data, float out[4]);
BREVIK_API int32_t ImageInstSetEditPixel(Image instance, int32_t x, int32_t y,
                                         const float colour[4]);
BREVIK_API int32_t ImageInstEditPixel(Image instance, int32_t x, int32_t y, float out[4]);
BREVIK_API int32_t ImageInstAccuPixel(Image instance, int32_t x, int32_t y, float out[4]);
BREVIK_API int32_t ImageInstUndoPixel(Image instance, int32_t x, int32_t y, float out[4]);
BREVIK_API int32_t ImageInstCopyPixel(Image instance, int32_t x, int32_t y, int32_t sx,
                                      int32_t sy);

/* ---- Change rectangles and batches ----------------------------------------------------- */

/*
** ImageMarkChanged: records that the rectangle of image changed (event
** code): inside a batch it is folded into the image's change rectangle,
** outside one it is stored and posted on "images".
** ImageBatchBegin / ImageBatchEnd: open and close a batch; closing the
** outermost one posts code 1 with the collected rectangle.
** ImageBatchAbort: closes a batch without posting; the new depth.
** ImageUpdate: posts code 1 with the whole image.
*/
BREVIK_API void ImageMarkChanged(Image image, uint32_t code, int32_t x0, int32_t y0, int32_t x1,
                                 int32_t y1);
BREVIK_API void ImageBatchBegin(Image image);
BREVIK_API void ImageBatchEnd(Image image);
BREVIK_API int32_t ImageBatchAbort(Image image);
BREVIK_API void ImageUpdate(Image image);

/* ---- Editing and composing ------------------------------------------------------------ */

/*
** ImageEdit: the edit callback for every pixel of the image, then every
** edited tile composed.  ImageDrawBrush: the same for the pixels of the
** rectangle (inclusive), composed only when compose is set; the last tile
** row visited.  ImageDrawPixel: adds (0) or replaces (4) one accumulated
** colour from the pixel callback; 0, or the callback's other answer.
** ImageAllocateTiles: creates the missing tiles of the rectangle with
** accumulation and weight buffers.  ImageDrawNormalize: accumulated colours
** to edit colours through the callback.  ImageDrawMerge: composes every
** edited tile.  ImageDrawNormalizeAndMerge: both in one pass.
** ImageDrawBlurEdit: two passes of neighbour averaging of the edit colours.
** Memory failures end these calls early (0x80000002 where they answer a
** code); what was composed stays.
*/
BREVIK_API void ImageEdit(Image instance, ImageEditFunc callback, void *data);
BREVIK_API int32_t ImageDrawBrush(Image instance, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                  ImageEditFunc callback, void *data, int32_t compose);
BREVIK_API int32_t ImageDrawPixel(Image instance, int32_t x, int32_t y, ImagePixelFunc callback,
                                  void *data);
BREVIK_API void ImageAllocateTiles(Image instance, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
BREVIK_API void ImageDrawNormalize(Image instance, ImageNormalizeFunc callback, void *data);
BREVIK_API void ImageDrawMerge(Image instance);
BREVIK_API void ImageDrawNormalizeAndMerge(Image instance, ImageNormalizeFunc callback,
                                           void *data);
BREVIK_API void ImageDrawBlurEdit(Image instance, ImageNeighbourFunc test, void *data);

/* ---- UV-quad rasterising -------------------------------------------------------------- */

/*
** ImageDrawUVQuad: rasterises one quad into the accumulation buffers
** (offset: (ou, ov) or null); the number of pixels stored, -1 when the
** colour callback aborted, 0 when the quad covers no row.
** ImageDrawUVQuadAA: the same with coverage weights (the colour buffer is
** scaled in place by each pixel's weight).
** ImageDrawTileAddQuad: registers item on every tile under the quad.
** ImageDrawTiles: rasterises the registered quads of the request's tiles
** with area-weighted supersampling on the workers, normalises and composes
** them, then empties every tile's quad list.
** ImageDrawTileSetSampleRate: sub-samples per pixel side (2 at start; values
** below 1 count as 1).
*/
BREVIK_API int32_t ImageDrawUVQuad(Image instance, const UVQuad *quad, UVColourFunc colour,
                                   UVInterpFunc interp, void *data, float buffer[4],
                                   const float *offset);
BREVIK_API int32_t ImageDrawUVQuadAA(Image instance, const UVQuad *quad, UVColourFunc colour,
                                     UVInterpFunc interp, void *data, float buffer[4],
                                     const float *offset);
BREVIK_API void ImageDrawTileAddQuad(Image instance, const UVQuad *quad, void *item,
                                     const float *offset);
BREVIK_API void ImageDrawTiles(Image instance, UVQuadProvider provider,
                               ImageNormalizeFunc normalize, UVColourFunc colour,
                               UVInterpFunc interp, const TileDrawRequest *request,
                               const float *offset);
BREVIK_API void ImageDrawTileSetSampleRate(int32_t rate);

BREVIK_END_DECLS

#endif
