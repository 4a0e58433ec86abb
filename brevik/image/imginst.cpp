/*
** Image instances and batches (see imgedit.h): instances over a parent's
** rows, their edit tiles, reverting and merging into one undoable step,
** the composited and edit pixels, change rectangles, batches and the
** events of the "images" port.
**
** An instance's record copies the parent's row store, so both read and
** write the same rows; the instance holds a reference on the parent and on
** the shared attribute block, and never frees the rows.  Its edit grid is
** freed with it, or passes to the undo record at a merge.
*/
#include <string.h>

#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/undo.h"
#include "image/editint.h"

/* A coordinate outside the image. */
#define IMAGE_E_RANGE ((KxResult)0x80000015u)

namespace {

// Lets a painting session edit an image in place while keeping what it needs to undo the work.
// ImageInstCreate makes an instance that shares the parent's rows; tiles are then added on demand,
// each saving the pixels beneath it before they change. Reverting swaps the saved pixels back,
// while merging leaves the rows as they are and hands the tiles to the undo history. Tile creation
// and the change rectangles are guarded by the edit lock, and changes made inside a batch are
// gathered into one event. The pixel functions read or write the tile buffers, some falling back
// to the rows.
const char kNotInstance[] = "Image is not an instance !";

void FailNotInstance(int line, const char *function) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", IMAGE_UNIT, line, function, kNotInstance);
}

void FreeSizedArm(void *p, size_t size) { FreeHeap(p, size); }
void TileFreeArm(void *t) { ImageEditTileFree((EditTile *)t); }

}  // namespace

/* ---- Tiles ------------------------------------------------------------------------------------- */

void ImageEditTileFree(EditTile *t) {
  if (!t)
    return;
  // FreeHeap takes the size of each block, so these products must match the allocations in NewTile
  // and TileMakeLocked. Buffers that were not asked for are null here.
  size_t n = EDIT_TILE_PIXELS;
  FreeHeap(t->base, n * (size_t)t->channels * sizeof(float));
  FreeHeap(t->edit, n * 4 * sizeof(float));
  FreeHeap(t->weight, n * sizeof(float));
  FreeHeap(t->accum, n * 4 * sizeof(float));
  OrdFree(&t->quads);
  FreeHeap(t->saved, n * (size_t)t->bytesPerPixel);
  FreeHeap(t, sizeof *t);
}

// Accepts null, and a grid whose tile array was never made. The tile count comes from columns and
// rows, so these must not change once the array is allocated.
void ImageEditGridFree(EditGrid *g) {
  if (!g)
    return;
  size_t count = (size_t)g->columns * (size_t)g->rows;
  if (g->tiles) {
    for (size_t i = 0; i < count; i++)
      ImageEditTileFree(g->tiles[i]);
    FreeHeap(g->tiles, count * sizeof *g->tiles);
  }
  FreeHeap(g, sizeof *g);
}

// A parent is what makes a direct image an instance; a root image gives null here just as a
// foreign one does.
DirectImageData *ImageInstData(Image image) {
  DirectImageData *d = ImageRawPointer(image);
  return d && d->parent ? d : NULL;
}

namespace {

float *NewFloats(size_t count) { return (float *)StdAlloc(count * sizeof(float)); }

/* A new tile over (c, r) holding the pixels as they are now.  Raises. */
EditTile *NewTile(DirectImageData *d, int32_t c, int32_t r, int32_t withEdit) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // Fields not set below, such as accum and weight, are later tested for null, so the code relies
  // on StdAlloc handing out zeroed memory.
  EditTile *t = (EditTile *)StdAlloc(sizeof *t);
  OrdInit(&t->quads);
  t->width = t->height = EDIT_TILE_SIZE;
  t->bytesPerPixel = d->store.bytesPerElement;
  t->channels = ImageFormatChannels(d->format);
  t->isFloat = ImageFormatIsFloat(d->format);
  // Armed only after channels and bytesPerPixel are set, because ImageEditTileFree computes the
  // buffer sizes from them.
  CkptArm1(0, TileFreeArm, t);
  t->base = NewFloats((size_t)EDIT_TILE_PIXELS * (size_t)t->channels);
  if (withEdit)
    t->edit = NewFloats((size_t)EDIT_TILE_PIXELS * 4);
  // The saved copy keeps the raw bytes for an exact restore, while base holds the same pixels as
  // floats for blending.
  t->saved = (uint8_t *)StdAlloc((size_t)EDIT_TILE_PIXELS * (size_t)t->bytesPerPixel);
  int32_t x0 = c * EDIT_TILE_SIZE, y0 = r * EDIT_TILE_SIZE;
  // Edge tiles are cut to the image but keep full-size buffers and row steps. If tiles were 64
  // wide, a width of 100 would give n = 36 in column 1; a width of 128 gives an extra column 2
  // with n = 0, which the n > 0 test skips.
  int32_t n = d->store.width - x0 < EDIT_TILE_SIZE ? d->store.width - x0 : EDIT_TILE_SIZE;
  for (int32_t i = 0; i < EDIT_TILE_SIZE && y0 + i < d->store.height && n > 0; i++) {
    const uint8_t *row = d->store.rows[y0 + i] + (size_t)x0 * t->bytesPerPixel;
    memcpy(t->saved + (size_t)i * EDIT_TILE_SIZE * t->bytesPerPixel, row,
           (size_t)n * t->bytesPerPixel);
    float *base = t->base + (size_t)i * EDIT_TILE_SIZE * (size_t)t->channels;
    if (t->isFloat) {
      memcpy(base, row, (size_t)n * t->bytesPerPixel);
    } else {
      // Byte channels are scaled to the range 0 to 1: 255 becomes about 1.0 and 51 about 0.2.
      // Floating-point pixels are copied unscaled and may lie outside that range.
      for (int32_t k = 0; k < n * t->channels; k++)
        base[k] = (float)row[k] * 0.003921569f;
    }
  }
  CkptEnd();
  return t;
}

/* As ImageEditTileMake, with the edit lock held. */
EditTile *TileMakeLocked(DirectImageData *d, int32_t c, int32_t r, int32_t want) {
  EditGrid *g = d->editGrid;
  // Tiles lie row by row: with 3 columns, tile (1, 2) is entry 7. Neither c nor r is checked here,
  // so the caller must keep them inside the grid.
  EditTile **slot = &g->tiles[r * g->columns + c];
  if (!*slot)
    *slot = NewTile(d, c, r, want & EDIT_WANT_EDIT);
  EditTile *t = *slot;
  // An existing tile is kept with its saved pixels and only gains the buffers it lacks. If one of
  // these allocations raises, the tile stays valid in its slot without that buffer.
  if ((want & EDIT_WANT_EDIT) && !t->edit)
    t->edit = NewFloats((size_t)EDIT_TILE_PIXELS * 4);
  if ((want & EDIT_WANT_ACCUM) && !t->accum)
    t->accum = NewFloats((size_t)EDIT_TILE_PIXELS * 4);
  if ((want & EDIT_WANT_WEIGHT) && !t->weight)
    t->weight = NewFloats(EDIT_TILE_PIXELS);
  return t;
}

int32_t ClampIndex(int32_t v, int32_t last) { return v < 0 ? 0 : v > last ? last : v; }

}  // namespace

// The caller must pass a record that still has its grid. A failure is raised to the caller's
// checkpoint, not returned as a plain null.
EditTile *ImageEditTileMake(DirectImageData *d, int32_t c, int32_t r, int32_t want) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ImageEditLock();
  // Armed with 1, the unlock runs at CkptEnd as well as on a raise, which is why no unlock is
  // written out.
  CkptArm0(1, ImageEditUnlockArm);
  EditTile *t = TileMakeLocked(d, c, r, want);
  CkptEnd();
  return t;
}

void ImageEditTilesOver(DirectImageData *d, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                        int32_t want) {
  EditGrid *g = d->editGrid;
  // Both corners are inclusive pixel coordinates. Clamping means that a rectangle lying wholly
  // outside still makes the nearest edge tile, while one with x1 in an earlier column than x0
  // makes none.
  int32_t c0 = ClampIndex(x0 >> EDIT_TILE_SHIFT, g->columns - 1);
  int32_t c1 = ClampIndex(x1 >> EDIT_TILE_SHIFT, g->columns - 1);
  int32_t r0 = ClampIndex(y0 >> EDIT_TILE_SHIFT, g->rows - 1);
  int32_t r1 = ClampIndex(y1 >> EDIT_TILE_SHIFT, g->rows - 1);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ImageEditLock();
  CkptArm0(1, ImageEditUnlockArm);
  for (int32_t r = r0; r <= r1; r++)
    for (int32_t c = c0; c <= c1; c++)
      TileMakeLocked(d, c, r, want);
  CkptEnd();
}

// Expands the base pixel to four channels: grey is repeated and a missing alpha becomes 1. The
// base buffer must be present, which is no longer so after DropWorkBuffers.
void EditBaseRGBA(const EditTile *t, int32_t index, float out[4]) {
  const float *b = t->base + (size_t)index * (size_t)t->channels;
  switch (t->channels) {
    case 1:
      out[0] = out[1] = out[2] = b[0];
      out[3] = 1.0f;
      break;
    case 3:
      out[0] = b[0];
      out[1] = b[1];
      out[2] = b[2];
      out[3] = 1.0f;
      break;
    default:
      memcpy(out, b, 4 * sizeof(float));
      break;
  }
}

// The weight must be above zero, which the caller checks, as it is the divisor. Only alpha is
// limited: weight 2 with sums (1, 0.5, 0, 3) gives (0.5, 0.25, 0) and alpha 1.5 cut to 1.
void EditNormalised(const EditTile *t, int32_t index, float out[4]) {
  float w = t->weight[index];
  const float *a = t->accum + (size_t)index * 4;
  for (int k = 0; k < 4; k++)
    out[k] = a[k] / w;
  out[3] = out[3] < 0.0f ? 0.0f : out[3] > 1.0f ? 1.0f : out[3];
}

void EditTileRect(const DirectImageData *d, int32_t c, int32_t r, int32_t rect[4]) {
  int32_t x0 = c * EDIT_TILE_SIZE, y0 = r * EDIT_TILE_SIZE;
  rect[0] = x0;
  rect[1] = y0;
  // The far corner is limited to the last column and row. If tiles were 64 wide, column 1 of an
  // image 100 wide would give 64 to 99.
  rect[2] = x0 + EDIT_TILE_SIZE < d->store.width - 1 ? x0 + EDIT_TILE_SIZE : d->store.width - 1;
  rect[3] = y0 + EDIT_TILE_SIZE < d->store.height - 1 ? y0 + EDIT_TILE_SIZE : d->store.height - 1;
}

/* ---- Creation and destruction --------------------------------------------------------------- */

Image ImageInstCreate(Image image, float opacity, int32_t mode) {
  DirectImageData *p = ImageRawPointer(image);
  // Only a direct image that is itself no instance can be a parent, so instances do not nest.
  if (!p || p->parent)
    return NULL;
  if (CKPT_BEGIN()) {
    // Failures end here: the error is swallowed and the caller sees null.
    CkptSuckCode(NULL);
    return NULL;
  }
  Image instance = ImageAllocateRecord(kDirectType, sizeof(DirectImageData), &kImageIID);
  CkptArm1(0, ImageReleaseArm, instance);
  EditGrid *g = (EditGrid *)StdAlloc(sizeof *g);
  CkptArm2PS(0, FreeSizedArm, g, sizeof *g);
  // The extra column and row cover the remainder; they are there even when the size divides
  // evenly, so shifting any valid coordinate gives a tile inside the grid.
  g->columns = (p->store.width >> EDIT_TILE_SHIFT) + 1;
  g->rows = (p->store.height >> EDIT_TILE_SHIFT) + 1;
  g->tiles = (EditTile **)StdAlloc((size_t)g->columns * (size_t)g->rows * sizeof *g->tiles);
  g->opacity = opacity;
  g->mode = mode;
  /* Nothing raises from here on. */
  DirectImageData *d = (DirectImageData *)ImageObjectData(instance);
  *d = *p;
  // The record copy brought over the parent's bare attribute pointer, so the instance must take
  // its own reference before it can release one.
  d->attributes = XObjectAddRef(p->attributes);
  d->parent = XObjectAddRef(image);
  d->editGrid = g;
  // These came from the parent too. Without the reset, an instance made during a batch on the
  // parent would believe itself inside that batch and post nothing.
  d->changeX0 = d->changeY0 = d->changeX1 = d->changeY1 = 0;
  d->batchDepth = 0;
  CkptEnd();
  return instance;
}

// Gives up the caller's reference even when the image turns out not to be an instance. The edited
// pixels stay in the parent's rows; ImageInstRevert has to come first if they are to go.
void ImageInstDestroy(Image instance) {
  DirectImageData *d = ImageInstData(instance);
  if (!d) {
    FailNotInstance(__LINE__, "ImageInstDestroy");
  } else {
    EditGrid *g = d->editGrid;
    d->editGrid = NULL;
    ImageEditGridFree(g);
  }
  XObjectRelease(instance);
}

/* ---- Reverting and merging ----------------------------------------------------------------------- */

namespace {

/* Exchanges the saved pixels of tile (c, r) with the rows of the image
** whose record is d, and marks the tile's area changed on image. */
void TileSwap(Image image, DirectImageData *d, int32_t c, int32_t r, EditTile *t) {
  // Room for one tile row at 16 bytes a pixel, the size of four floats.
  uint8_t line[EDIT_TILE_SIZE * 16];
  int32_t x0 = c * EDIT_TILE_SIZE, y0 = r * EDIT_TILE_SIZE;
  int32_t n = d->store.width - x0 < EDIT_TILE_SIZE ? d->store.width - x0 : EDIT_TILE_SIZE;
  size_t bytes = (size_t)n * t->bytesPerPixel;
  for (int32_t i = 0; i < EDIT_TILE_SIZE && y0 + i < d->store.height && n > 0; i++) {
    uint8_t *row = d->store.rows[y0 + i] + (size_t)x0 * t->bytesPerPixel;
    uint8_t *saved = t->saved + (size_t)i * EDIT_TILE_SIZE * t->bytesPerPixel;
    // Being an exchange, a second call undoes the first, so one routine serves undo, redo and
    // reverting.
    memcpy(line, row, bytes);
    memcpy(row, saved, bytes);
    memcpy(saved, line, bytes);
  }
  ImageMarkChanged(image, IMAGE_EVENT_CHANGED, x0, y0, x0 + EDIT_TILE_SIZE, y0 + EDIT_TILE_SIZE);
}

/* The undo record of a merge. */
struct MergeRecord {
  Image parent; /* one reference */
  // Owned by the record once the history has accepted it, and freed by MergeFree.
  EditGrid *grid;
};

void SwapAction(void *data, int32_t code, void *) {
  MergeRecord *m = (MergeRecord *)data;
  DirectImageData *d = ImageRawPointer(m->parent);
  EditGrid *g = m->grid;
  // The batch turns the changes of all tiles into one event with their joint rectangle.
  ImageBatchBegin(m->parent);
  for (int32_t r = 0; r < g->rows; r++)
    for (int32_t c = 0; c < g->columns; c++)
      if (g->tiles[r * g->columns + c])
        TileSwap(m->parent, d, c, r, g->tiles[r * g->columns + c]);
  ImageBatchEnd(m->parent);
  // Flips the code between 0 and 1 so that the next run is the opposite step; the swap itself is
  // the same for both.
  UndoNewCode(code == 0 ? 1 : 0);
}

// Frees the saved pixels along with the grid, so the merge can no longer be undone or redone after
// this.
void MergeFree(void *data, int32_t) {
  MergeRecord *m = (MergeRecord *)data;
  ImageEditGridFree(m->grid);
  XObjectRelease(m->parent);
  FreeHeap(m, sizeof *m);
}

/* The buffers of the painting go; the saved pixels stay for undo. */
void DropWorkBuffers(EditGrid *g) {
  size_t n = EDIT_TILE_PIXELS;
  for (int32_t i = 0; i < g->columns * g->rows; i++) {
    EditTile *t = g->tiles[i];
    if (!t)
      continue;
    FreeHeap(t->base, n * (size_t)t->channels * sizeof(float));
    FreeHeap(t->edit, n * 4 * sizeof(float));
    FreeHeap(t->weight, n * sizeof(float));
    FreeHeap(t->accum, n * 4 * sizeof(float));
    OrdFree(&t->quads);
    // Cleared because ImageEditTileFree visits these tiles again when the undo record goes, and
    // would otherwise free the buffers twice.
    t->base = t->edit = t->weight = t->accum = NULL;
  }
}

// Any state other than complete recording sends ImageInstMerge and ImageInstSetRes down their path
// without an undo record.
int Recording(void) { return (UndoSysState() & UNDO_STATE_RECMASK) == UNDO_STATE_COMPLETE; }

void BlockAbortArm(int32_t revert) { UndoBlockAbort(revert); }

}  // namespace

// No pixels move in a merge, since the edits already sit in the parent's rows. What changes is who
// owns the grid; afterwards the instance has none, and a second call returns 0 without doing
// anything.
KxResult ImageInstMerge(Image instance) {
  DirectImageData *d = ImageInstData(instance);
  if (!d) {
    FailNotInstance(__LINE__, "ImageInstMerge");
    return KXe_BADARG;
  }
  EditGrid *g = d->editGrid;
  if (!g)
    return 0; /* merged before */
  if (!Recording()) {
    /* Nothing to record: the composed pixels stay in the rows. */
    d->editGrid = NULL;
    ImageEditGridFree(g);
    return 0;
  }
  if (CKPT_BEGIN())
    return CkptLatchCode();
  MergeRecord *m = (MergeRecord *)StdAlloc(sizeof *m);
  // Frees just the record's own memory. The grid is left out on purpose, as it still belongs to
  // the instance until the history accepts it.
  CkptArm2PS(0, FreeSizedArm, m, sizeof *m);
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, NULL, NULL);
  CkptArm1I(0, BlockAbortArm, 0);
  m->parent = XObjectAddRef(d->parent);
  CkptArm1(0, ImageReleaseArm, m->parent);
  m->grid = g;
  // If this raises, the arms abort the block, drop the added reference and free the record, and
  // the instance still has its grid for another attempt.
  UndoAddComplete(0, SwapAction, m, MergeFree);
  /* The record belongs to the history now. */
  d->editGrid = NULL;
  // Must come after the record is accepted: on a failure before that, the instance would be left
  // with tiles stripped of their painting buffers.
  DropWorkBuffers(g);
  // Disarms the block abort first, so that the block is then closed in the normal way.
  CkptEnd();
  UndoBlock_End();
  return 0;
}

// The grid itself survives with empty slots, so the instance can be painted on again and new tiles
// will save the restored pixels.
void ImageInstRevert(Image instance) {
  DirectImageData *d = ImageInstData(instance);
  if (!d) {
    FailNotInstance(__LINE__, "ImageInstRevert");
    return;
  }
  EditGrid *g = d->editGrid;
  if (!g)
    return;
  Image parent = (Image)d->parent;
  ImageBatchBegin(parent);
  for (int32_t r = 0; r < g->rows; r++)
    for (int32_t c = 0; c < g->columns; c++) {
      EditTile **slot = &g->tiles[r * g->columns + c];
      if (!*slot)
        continue;
      // After the exchange the tile's saved buffer holds the discarded edits, which are freed with
      // it.
      TileSwap(parent, d, c, r, *slot);
      // The slot is emptied under the lock and the tile freed outside it, so code that holds the
      // lock finds either a whole tile or null.
      ImageEditLock();
      EditTile *t = *slot;
      *slot = NULL;
      ImageEditUnlock();
      ImageEditTileFree(t);
    }
  ImageBatchEnd(parent);
}

/* ---- Resolution refresh and edit end ----------------------------------------------------------- */

namespace {

void ResAction(void *data, int32_t code, void *) {
  Image image = (Image)data;
  DirectImageData *d = ImageRawPointer(image);
  if (d) {
    ImageMarkChanged(image, IMAGE_EVENT_REFRESH, d->rangeX0, d->rangeY0, d->rangeX1, d->rangeY1);
  } else {
    /* Other images: the whole image. */
    int32_t w, h;
    ImageGetSize(image, &w, &h);
    ImageMarkChanged(image, IMAGE_EVENT_REFRESH, 0, 0, w - 1, h - 1);
  }
  UndoNewCode(code == 0 ? 1 : 0);
}

void ResFree(void *data, int32_t) { XObjectRelease((XObject)data); }

}  // namespace

// Works on any image, not just instances; it changes no pixels and only makes a refresh event part
// of the undo history. Failures are swallowed.
void ImageInstSetRes(Image image) {
  if (!image)
    return;
  if (!Recording()) {
    ResAction(image, 0, NULL);
    return;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, NULL, NULL);
  CkptArm1I(0, BlockAbortArm, 0);
  // This reference is for the history and is released by ResFree; the arm below covers it until
  // the record is accepted.
  XObjectAddRef(image);
  CkptArm1(0, ImageReleaseArm, image);
  /* Posted now, and again on undo and redo. */
  UndoApplyPending(0, ResAction, image, ResFree);
  CkptEnd();
  UndoBlock_End();
}

void ImageEditEnd(Image image) { ImagePostEvent(IMAGE_EVENT_EDITEND, image, 0, 0, 0, 0); }

/* ---- Change rectangles and batches ---------------------------------------------------------------- */

void ImageMarkChanged(Image image, uint32_t code, int32_t x0, int32_t y0, int32_t x1,
                      int32_t y1) {
  // An image without a direct record has nowhere to gather changes, so its event goes out at once
  // even between batch calls.
  DirectImageData *d = ImageRawPointer(image);
  if (!d) {
    ImagePostEvent(code, image, x0, y0, x1, y1);
    return;
  }
  ImageEditLock();
  int batch = d->batchDepth > 0;
  int32_t *stored[4] = {&d->changeX0, &d->changeY0, &d->changeX1, &d->changeY1};
  int32_t given[4] = {x0, y0, x1, y1};
  for (int k = 0; k < 4; k++) {
    // In a batch, -1 means not set yet and is replaced; otherwise the rectangle grows. Marking
    // (10, 10, 20, 20) and then (5, 15, 30, 18) leaves (5, 10, 30, 20). The event code is not
    // kept: ImageBatchEnd posts a plain change.
    if (batch && *stored[k] != -1)
      *stored[k] = k < 2 ? (given[k] < *stored[k] ? given[k] : *stored[k])
                         : (given[k] > *stored[k] ? given[k] : *stored[k]);
    else
      *stored[k] = given[k];
  }
  // Copied under the lock so that the event can be posted after unlocking with four values that
  // belong together.
  int32_t rect[4] = {d->changeX0, d->changeY0, d->changeX1, d->changeY1};
  ImageEditUnlock();
  if (!batch)
    ImagePostEvent(code, image, rect[0], rect[1], rect[2], rect[3]);
}

void ImageBatchBegin(Image image) {
  DirectImageData *d = ImageRawPointer(image);
  if (!d)
    return;
  ImageEditLock();
  // Only the outermost call resets the rectangle; a nested one must keep what has been gathered so
  // far.
  if (d->batchDepth == 0)
    d->changeX0 = d->changeY0 = d->changeX1 = d->changeY1 = -1;
  d->batchDepth++;
  ImageEditUnlock();
}

void ImageBatchEnd(Image image) {
  DirectImageData *d = ImageRawPointer(image);
  if (!d)
    return;
  ImageEditLock();
  int post = 0;
  // Posts when the depth drops from 1 to 0; an end without a begin posts nothing. A batch in which
  // nothing was marked posts -1 for all four values.
  if (d->batchDepth > 0)
    post = --d->batchDepth == 0;
  int32_t rect[4] = {d->changeX0, d->changeY0, d->changeX1, d->changeY1};
  ImageEditUnlock();
  if (post)
    ImagePostEvent(IMAGE_EVENT_CHANGED, image, rect[0], rect[1], rect[2], rect[3]);
}

// Leaves one batch level without posting and returns the levels still open. Changes gathered so
// far stay in the rectangle, so an enclosing batch still reports them.
int32_t ImageBatchAbort(Image image) {
  DirectImageData *d = ImageRawPointer(image);
  if (!d)
    return 0;
  ImageEditLock();
  if (d->batchDepth > 0)
    d->batchDepth--;
  int32_t depth = d->batchDepth;
  ImageEditUnlock();
  return depth;
}

// Posts directly and so ignores any open batch and its rectangle.
void ImageUpdate(Image image) {
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  ImagePostEvent(IMAGE_EVENT_CHANGED, image, 0, 0, w - 1, h - 1);
}

/* ---- Pixels ------------------------------------------------------------------------------------------- */

namespace {

/* The instance record with a grid and (x, y) inside it, else null. */
DirectImageData *EditableAt(Image instance, int32_t x, int32_t y) {
  DirectImageData *d = ImageInstData(instance);
  if (!d || !d->editGrid || x < 0 || y < 0 || x >= d->store.width || y >= d->store.height)
    return NULL;
  return d;
}

/* An RGBA colour of a tile's RGBA buffer (one channel: red as grey). */
void TileRGBA(const EditTile *t, const float *buffer, int32_t index, float out[4]) {
  const float *p = buffer + (size_t)index * 4;
  if (t->channels == 1) {
    // Alpha is taken from the buffer, unlike in EditBaseRGBA, where a grey pixel is given alpha 1.
    out[0] = out[1] = out[2] = p[0];
    out[3] = p[3];
  } else {
    memcpy(out, p, 4 * sizeof(float));
  }
}

void Zero4(float out[4]) { out[0] = out[1] = out[2] = out[3] = 0.0f; }

}  // namespace

KxResult ImageInstGetPixel(Image instance, int32_t x, int32_t y, ImageNormalizeFunc callback,
                           void *data, float out[4]) {
  if (!out)
    return KXe_BADARG;
  Zero4(out);
  DirectImageData *d = ImageInstData(instance);
  if (!d) {
    FailNotInstance(__LINE__, "ImageInstGetPixel");
    return KXe_BADARG;
  }
  if (x < 0 || y < 0 || x >= d->store.width || y >= d->store.height)
    return IMAGE_E_RANGE;
  EditTile *t = d->editGrid ? EditTileAt(d->editGrid, x, y) : NULL;
  // Without accumulation there is nothing to compose, so the pixel comes from the rows. The blend
  // below needs the edited mark and both the weight and edit buffers as well.
  if (!t || !t->accum)
    return ImageGetPixel((Image)d->parent, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, out);
  if (!(t->edited && t->weight && t->edit))
    return ImageGetPixel(instance, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, out);
  int32_t i = EditIndex(x, y);
  float base[4], edit[4];
  EditBaseRGBA(t, i, base);
  TileRGBA(t, t->edit, i, edit);
  // The weight test protects the division in EditNormalised; a pixel with weight zero is blended
  // without the callback.
  if (callback && t->weight[i] > 0.0f) {
    float acc[4];
    EditNormalised(t, i, acc);
    callback(data, x, y, acc, edit, base);
  }
  // The blend leaves its result in base, which is what gets copied out; the tile's own buffers are
  // not touched.
  ImageBlendPixel(edit, base, d->editGrid->opacity, d->editGrid->mode, t->channels);
  memcpy(out, base, 4 * sizeof(float));
  return 0;
}

namespace {

/* Writes the edit colour and weight of pixel (x, y) under the edit lock,
** making its tile when missing; a set (rather than a copy) also clears the
** accumulation and marks the tile edited.  1, or 0 when memory ran out. */
int32_t WriteEdit(DirectImageData *d, int32_t x, int32_t y, const float colour[4], float weight,
                  int set) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  ImageEditLock();
  CkptArm0(1, ImageEditUnlockArm);
  EditTile *t = TileMakeLocked(d, x >> EDIT_TILE_SHIFT, y >> EDIT_TILE_SHIFT,
                               EDIT_WANT_EDIT | EDIT_WANT_WEIGHT);
  int32_t i = EditIndex(x, y);
  t->weight[i] = weight;
  memcpy(t->edit + (size_t)i * 4, colour, 4 * sizeof(float));
  // Clearing the accumulation lets later painting start afresh from the set colour. A copy leaves
  // both the accumulation and the edited mark as they were.
  if (set) {
    if (t->accum)
      memset(t->accum + (size_t)i * 4, 0, 4 * sizeof(float));
    t->edited = 1;
  }
  CkptEnd();
  return 1;
}

}  // namespace

int32_t ImageInstSetEditPixel(Image instance, int32_t x, int32_t y, const float colour[4]) {
  DirectImageData *d = EditableAt(instance, x, y);
  // The weight of 0 makes ImageInstAccuPixel report nothing for this pixel until weight is built
  // up again.
  return d && colour ? WriteEdit(d, x, y, colour, 0.0f, 1) : 0;
}

int32_t ImageInstEditPixel(Image instance, int32_t x, int32_t y, float out[4]) {
  if (!out)
    return 0;
  Zero4(out);
  DirectImageData *d = ImageInstData(instance);
  if (!d || !d->editGrid)
    return 0;
  // Coordinates outside are moved to the nearest edge pixel here, whereas the neighbouring
  // functions refuse them.
  x = ClampIndex(x, d->store.width - 1);
  y = ClampIndex(y, d->store.height - 1);
  EditTile *t = EditTileAt(d->editGrid, x, y);
  if (!t || !t->edit)
    return 0;
  TileRGBA(t, t->edit, EditIndex(x, y), out);
  return 1;
}

int32_t ImageInstAccuPixel(Image instance, int32_t x, int32_t y, float out[4]) {
  if (!out)
    return 0;
  Zero4(out);
  DirectImageData *d = EditableAt(instance, x, y);
  EditTile *t = d ? EditTileAt(d->editGrid, x, y) : NULL;
  if (!t || !t->accum || !t->weight)
    return 0;
  int32_t i = EditIndex(x, y);
  TileRGBA(t, t->accum, i, out);
  float w = t->weight[i];
  // Written as a negation so that a NaN weight is refused too. On this path out keeps the
  // undivided sums, so callers must go by the return value.
  if (!(w > 0.0f))
    return 0;
  for (int k = 0; k < 4; k++)
    out[k] /= w;
  return 1;
}

int32_t ImageInstUndoPixel(Image instance, int32_t x, int32_t y, float out[4]) {
  if (!out)
    return 0;
  Zero4(out);
  DirectImageData *d = EditableAt(instance, x, y);
  if (!d)
    return 0;
  EditTile *t = EditTileAt(d->editGrid, x, y);
  if (!t || !t->base) {
    // Without a tile the current pixel doubles as the undo colour, so out is filled although the
    // result is 0.
    ImageGetPixel(instance, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, out);
    return 0;
  }
  EditBaseRGBA(t, EditIndex(x, y), out);
  return 1;
}

int32_t ImageInstCopyPixel(Image instance, int32_t x, int32_t y, int32_t sx, int32_t sy) {
  DirectImageData *d = EditableAt(instance, x, y);
  if (!d || !EditableAt(instance, sx, sy))
    return 0;
  EditTile *s = EditTileAt(d->editGrid, sx, sy);
  if (!s)
    return 0;
  int32_t si = EditIndex(sx, sy);
  // A source tile without an edit buffer copies as transparent black with whatever weight it has.
  // The values are taken out before WriteEdit, which may add buffers to the target tile. The
  // accumulation is not copied.
  float colour[4] = {0, 0, 0, 0};
  if (s->edit)
    memcpy(colour, s->edit + (size_t)si * 4, sizeof colour);
  float weight = s->weight ? s->weight[si] : 0.0f;
  return WriteEdit(d, x, y, colour, weight, 0);
}

Image ImageInstRoot(Image image) {
  DirectImageData *d = ImageRawPointer(image);
  // No reference is added for the caller; the pointer is kept alive by the one the instance holds.
  // Null means a root or foreign image.
  return d ? (Image)d->parent : NULL;
}
