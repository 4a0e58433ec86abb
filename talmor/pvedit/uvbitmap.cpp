/*
** UV coverage bitmaps: the cells of a box of UV space that the filled
** polygons of a texture map cover.  A triangle covers the cells of a row
** between the smallest and largest u where the row's centre line crosses
** it; rows found full are flagged and not scanned again, and the scan
** stops once every cell is covered.  The cell and row buffers come from
** the shared temporary-buffer pool and are kept across updates while big
** enough.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/scratch.h>
#include <brevik/tempbuf.h>
#include <brevik/xcom.h>

#include "pvedit/pveditint.h"
#include "talmor/pvmath.h"

namespace {

const uint32_t kUnknown = 0xFFFFFFFFu;

void VBufDestroyArm(void *p) { UVPolyVBufDestroy((UVPolyVBuf *)p); }
void ReleaseArm(void *p) { XObjectRelease((XObject)p); }

/* The grid's cells per axis for a box size and cell size; 0 for sizes that give none. */
int32_t Cells(double size, double cell) {
  double n = trunc(size / cell + 0.5);
  return n >= 1.0 && n < 1073741824.0 ? (int32_t)n : 0;
}

void ReleaseBuffers(UVBitmap *b) {
  if (b->cells)
    TempRelease(b->cells);
  if (b->fullRows)
    TempRelease(b->fullRows);
  b->cells = NULL, b->fullRows = NULL;
}

/* Sizes the record for the grid (raises; a new record is armed to go on failure). */
UVBitmap *Resize(UVBitmap *b, int32_t width, int32_t height, int32_t keep) {
  if ((int64_t)width * height > 0x40000000)
    CkptRecover(KXe_BADARG);
  int32_t cells = width * height;
  if (!b) {
    b = (UVBitmap *)StdAlloc(sizeof *b);
    CkptArm1(0, [](void *p) { UVBitmapDestroy((UVBitmap *)p); }, b);
    b->width = width, b->height = height, b->capacity = cells, b->covered = kUnknown;
    if (width > 0 && height > 0)
      b->cells = (uint8_t *)TempAcquire((size_t)cells);
    if (height > 0)
      b->fullRows = (uint8_t *)TempAcquire((size_t)height);
    return b;
  }
  if (keep && b->width == width && b->height == height)
    return b;
  if (cells > b->capacity || (!b->cells && cells > 0)) {
    uint8_t *fresh = (uint8_t *)TempAcquire((size_t)cells);
    if (b->cells)
      TempRelease(b->cells);
    b->cells = fresh, b->capacity = cells;
  }
  if (height > b->height || (!b->fullRows && height > 0)) {
    uint8_t *fresh = (uint8_t *)TempAcquire((size_t)height);
    if (b->fullRows)
      TempRelease(b->fullRows);
    b->fullRows = fresh;
  }
  if (b->cells)
    memset(b->cells, 0, (size_t)b->capacity);
  if (b->fullRows && height > 0)
    memset(b->fullRows, 0, (size_t)height);
  b->width = width, b->height = height, b->covered = kUnknown;
  return b;
}

/* The rasterisation of the buffer's triangles into the grid. */
void Raster(UVBitmap *b, UVPolyVBuf *buf, const double *box, double s, int32_t firstU,
            int32_t firstV) {
  uint32_t vertices = 0, triangles = 0;
  const float *uv = UVPolyVBufGetAllFill(buf, &vertices);
  const uint32_t *index = UVPolyVBufGetAllIndex(buf, &triangles);
  if (!uv || !index || !b->cells)
    return;
  uint32_t limit = (uint32_t)b->capacity;
  for (uint32_t t = 0; t < triangles; t++) {
    const uint32_t *tri = index + 3 * t;
    if (tri[0] >= vertices || tri[1] >= vertices || tri[2] >= vertices)
      continue;
    double p[3][2];
    for (int k = 0; k < 3; k++)
      p[k][0] = uv[2 * tri[k]], p[k][1] = uv[2 * tri[k] + 1];
    double lo[2], hi[2];
    bool outside = false;
    for (int a = 0; a < 2; a++) {
      lo[a] = fmin(p[0][a], fmin(p[1][a], p[2][a]));
      hi[a] = fmax(p[0][a], fmax(p[1][a], p[2][a]));
      outside = outside || box[a] >= hi[a] || lo[a] >= box[a] + box[2 + a];
    }
    if (outside)
      continue;
    double j0 = floor(fmax(box[1], lo[1]) / s), j1 = floor(fmin(box[1] + box[3], hi[1]) / s);
    for (double jj = j0; jj <= j1; jj++) {
      double rowIndex = jj - firstV;
      if (rowIndex < 0 || rowIndex >= b->height)
        continue;
      int32_t row = (int32_t)rowIndex;
      if (b->fullRows[row])
        continue;
      uint8_t *cells = b->cells + (size_t)row * (size_t)b->width;
      if (memchr(cells, 0, (size_t)b->width) == NULL) {
        b->fullRows[row] = 1;
        continue;
      }
      double v = (jj + 0.5) * s, umin = 0, umax = 0;
      bool any = false;
      for (int e = 0; e < 3; e++) {
        const double *P = p[e], *Q = p[(e + 1) % 3];
        if (P[1] == Q[1] || v < fmin(P[1], Q[1]) || v > fmax(P[1], Q[1]))
          continue;
        double u = P[0] + (v - P[1]) / (Q[1] - P[1]) * (Q[0] - P[0]);
        umin = any ? fmin(umin, u) : u;
        umax = any ? fmax(umax, u) : u;
        any = true;
      }
      if (!any)
        continue;
      double c0 = fmin(fmax(floor(umin / s) - firstU, 0.0), (double)b->width);
      double c1 = fmin(fmax(floor(umax / s) - firstU, 0.0), (double)b->width);
      for (int32_t c = (int32_t)c0; c <= (int32_t)c1; c++) {
        uint32_t at = (uint32_t)row * (uint32_t)b->width + (uint32_t)(c < b->width ? c : b->width - 1);
        if (at >= limit)
          continue;
        if (!b->cells[at]) {
          b->cells[at] = 1;
          if (b->covered != kUnknown)
            b->covered++;
        }
        if (b->covered == limit)
          return;
      }
    }
  }
}

/* The build inside the caller's frame (raises). */
UVBitmap *Build(UVBitmap *b, VMap *map, uint32_t mode, const double *box, double s,
                int32_t keep) {
  bool usable = s > 0 && isfinite(s) && isfinite(box[0]) && isfinite(box[1]);
  int32_t width = usable ? Cells(box[2], s) : 0, height = usable ? Cells(box[3], s) : 0;
  b = Resize(b, width, height, keep);
  if (!map) {
    /* Without a map the whole grid counts as covered. */
    if (b->cells && width > 0 && height > 0) {
      memset(b->cells, 1, (size_t)width * (size_t)height);
      b->covered = (uint32_t)(width * height);
    } else {
      b->covered = 0;
    }
    return b;
  }
  if (!width || !height)
    return b;
  int32_t firstU = (int32_t)floor(box[0] / s), firstV = (int32_t)floor(box[1] / s);
  /* The buffer absorbs its failures: with a map, none means memory ran out (not an empty
  ** layout, which would pass as covering nothing). */
  UVPolyVBuf *buf = UVPolyVBufCreate(map, mode, 2);
  if (!buf)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, VBufDestroyArm, buf);
  Raster(b, buf, box, s, firstU, firstV);
  return b;
}

double Share(uint32_t count, const UVBitmap *b) {
  double cells = (double)b->width * (double)b->height;
  return cells > 0 ? (double)count / cells : 0.0;
}

uint32_t Count(UVBitmap *b) {
  if (b->covered != kUnknown)
    return b->covered;
  uint32_t n = 0, cells = (uint32_t)(b->width * b->height);
  for (uint32_t i = 0; b->cells && i < cells; i++)
    n += b->cells[i] != 0;
  b->covered = n;
  return n;
}

}  // namespace

/*
** UVBitmapCreate: takes (map or null, mark mode, box, cell size); a new
** bitmap (see the header).  Runs in a checkpoint frame: a failure frees
** what was made and passes to the caller's frame (null).
*/
UVBitmap *UVBitmapCreate(VMap *map, uint32_t markMode, const double *box, double cell) {
  return UVBitmapUpdate(NULL, map, markMode, box, cell, 0);
}

/*
** UVBitmapUpdate: takes (bitmap or null, map or null, mark mode, box, cell
** size, keep flag); the bitmap rebuilt in place (or a new one for null).
** Runs in a checkpoint frame: a failure passes to the caller's frame and
** gives null (a given bitmap stays valid, its cells cleared or partly
** built; a new one is freed).
*/
UVBitmap *UVBitmapUpdate(UVBitmap *bitmap, VMap *map, uint32_t markMode, const double *box,
                         double cell, int32_t keep) {
  if (!box)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  UVBitmap *b = Build(bitmap, map, markMode, box, cell, keep);
  CkptEnd();
  return b;
}

/* UVBitmapDestroy: takes a bitmap or null; gives its buffers back to the pool, frees it. */
void UVBitmapDestroy(UVBitmap *bitmap) {
  if (!bitmap)
    return;
  ReleaseBuffers(bitmap);
  FreeHeap(bitmap, sizeof *bitmap);
}

/* UVBitmapCoverage: takes a bitmap; covered cells / (width x height), 0 for no cells or null. */
double UVBitmapCoverage(UVBitmap *bitmap) {
  if (!bitmap)
    return 0.0;
  return Share(Count(bitmap), bitmap);
}

/*
** UVBitmapCoverageFromList: takes a list of bitmaps; the share of the
** first one's cells covered in any bitmap of its width and height (others
** are ignored); 0 for an empty list, a null first entry or no cells.
*/
double UVBitmapCoverageFromList(const Ord *bitmaps) {
  if (!bitmaps || !bitmaps->count || !bitmaps->elements[0])
    return 0.0;
  UVBitmap *first = (UVBitmap *)bitmaps->elements[0];
  if (bitmaps->count == 1)
    return UVBitmapCoverage(first);
  uint32_t cells = (uint32_t)(first->width * first->height), n = 0;
  for (uint32_t i = 0; i < cells; i++) {
    bool covered = false;
    for (uint32_t k = 0; k < bitmaps->count && !covered; k++) {
      const UVBitmap *b = (const UVBitmap *)bitmaps->elements[k];
      covered = b && b->cells && b->width == first->width && b->height == first->height &&
                b->cells[i];
    }
    n += covered;
  }
  return Share(n, first);
}

/*
** UVBitmapCreateImage: takes a bitmap; a new RGB image of its size, each
** cell (column x, row y) the pixel (x, y): 255 covered, 0 empty.  Runs in
** a checkpoint frame: a failure (0x80000003 for a grid without cells,
** 0x80000002) releases the image and passes to the caller's frame (null).
*/
XObject UVBitmapCreateImage(UVBitmap *bitmap) {
  if (!bitmap)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Image image = ImageCreate(IMAGE_RGB, bitmap->width, bitmap->height);
  CkptArm1(0, ReleaseArm, image);
  XObject writable = XObjectMorph(image, GUIDLookup(WRITABLEIMAGE_IID_TEXT));
  CkptArm1(1, ReleaseArm, writable);
  for (int32_t y = 0; y < bitmap->height; y++)
    for (int32_t x = 0; x < bitmap->width; x++) {
      uint8_t on = bitmap->cells && bitmap->cells[(size_t)y * bitmap->width + x] ? 255 : 0;
      uint8_t pixel[3] = {on, on, on};
      ImageSetPixel(writable, (uint32_t)x, (uint32_t)y, IMAGE_RGB, pixel);
    }
  CkptEnd();
  return image;
}
