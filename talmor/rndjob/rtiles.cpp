/*
** Bucket tiles on disk: the bucket file reader, and the tiles of a render
** buffer's tile tree (256 x 256 images at a level) loaded from bucket
** files or from their four children, cached under the frame cache size.
**
** Bucket file layout (shared with the writer): no header; for each output
** in output order a block of (w + 2) x (h + 2) pixels of the bucket cut
** to the region with a one-pixel apron, rows top to bottom, each pixel the
** output's component count of big-endian 32-bit floats.  A bucket image
** places the bucket's uncut corner at (0, 0), as tile assembly reads it.
**
** Tile trees: inUse is a hold count changed under the tree's lock; every
** reader holds one and a purge takes only level-0 tiles at 0.  Lookup and
** insertion are one locked step: a loader whose tile lost the race
** releases it (and its bytes) and takes the tree's.
*/
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <brevik/afile.h>
#include <brevik/btree.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/elist.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/jitter.h>
#include <brevik/strm.h>

#include "talmor/rndjob.h"
#include "talmor/rndr.h"

#include "rndjob/rndjobint.h"

// 256 x 256 pixels x 3 components x 4 bytes = 786432. This is the size of an RGB float tile; the
// cache test in BufferLoadTile uses it for one-component tiles too, which need a third of it.
#define TILE_IMAGE_BYTES 786432u

// The method's signature is built from R and the argument types as the call site spells them, with
// nothing checking it against the real method. An argument of another width or pointer type
// compiles and then calls through a wrong signature, so pass exactly typed variables.
template <class R, class... A>
static R Slot(XObject b, int slot, A... args) {
  return XCOM_METHOD(b, slot, R (*)(XObject, A...))(b, args...);
}

static int32_t gBucketOpens; /* bucket files opened (for tests) */

int32_t BucketFileOpenCount(void) { return __atomic_load_n(&gBucketOpens, __ATOMIC_RELAXED); }

/* ---- Names and factors ------------------------------------------------------------------------------ */

void RenderBucketFileName(char *name, size_t size, uint32_t renderFlags, int32_t eye, int32_t slot,
                          int32_t pass, int32_t row, int32_t column) {
  // Either of the two low flag bits selects the per-eye prefixes, so the two eyes of one bucket
  // get separate files. With both clear the eye is ignored: slot 0, pass 1, row 2, column 3 gives
  // bkt0000000100020003.tmp.
  const char *prefix = !(renderFlags & 3) ? "bkt" : eye == 0 ? "bktLeft" : "bktRight";
  snprintf(name, size, "%s%04d%04d%04d%04d.tmp", prefix, slot, pass, row, column);
}

/* The edge and corner factors of filters 1 and 2 from the frame's pixel filter table. */
static void EdgeFactors(const RenderSettings *s, float *edge, float *corner) {
  *edge = *corner = 1.0f;
  // Other filters keep both factors at 1, so their rim pixels are copied unscaled.
  if (s->filter != 1 && s->filter != 2)
    return;
  // The loop sums the weights at the n sample positions on a 64 x 64 subpixel grid: E over 3 rows
  // of 5, C over the first 3 columns of those rows. The factors are the reciprocals. With n = 1
  // and every weight 0.04, E = 0.6 gives edge 1.667 and C = 0.36 gives corner 2.778.
  const int32_t n = s->aaSamples < 1 ? 1 : s->aaSamples;
  double E = 0, C = 0;
  for (int32_t k = 0; k < n; k++) {
    int32_t sx = 32, sy = 32;
    // The listed counts take their positions from GetSubPix, a single sample stays at the centre
    // (32, 32), and other counts use the Poisson disk points, taken from the last index down to 0.
    if (n == 2 || n == 4 || n == 8 || n == 16 || n == 32) {
      GetSubPix(n, k, &sx, &sy);
    } else if (n != 1) {
      float fx, fy;
      PoissonDiskSample(n - 1 - k, &fx, &fy);
      sx = (int32_t)(fx * 64);
      sy = (int32_t)(fy * 64);
    }
    // A coordinate of 1.0 would scale to 64 and index into the next grid row, or past the table on
    // the last one. After the clamp the largest index is 64 * 63 + 63 = 4095.
    sx = sx < 0 ? 0 : sx > 63 ? 63 : sx;
    sy = sy < 0 ? 0 : sy > 63 ? 63 : sy;
    const float *w = s->filterWeights[64 * sy + sx];
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 5; c++) {
        E += w[5 * r + c];
        if (c < 3)
          C += w[5 * r + c];
      }
  }
  *edge = E != 0 ? (float)(1.0 / E) : 1.0f;
  *corner = C != 0 ? (float)(1.0 / C) : 1.0f;
}

/* ---- The bucket file reader ------------------------------------------------------------------------- */

static void CloseStream(void *stream) {
  StrmRead *s = (StrmRead *)stream;
  s->close(s);
}
static void ReleaseArm(void *o) { XObjectRelease((XObject)o); }

// Returns failures as plain codes with its image and writable view still armed. It therefore has
// to run inside the caller's checkpoint, and the caller has to raise the code for them to be
// released.
static KxResult ReadBucket(const RenderSettings *s, StrmRead *in, int32_t n, int32_t row, int32_t col,
                           Image *out) {
  const int32_t bw = s->bucketWidth, bh = s->bucketHeight;
  if (bw < 1 || bh < 1 || n < 0 || n >= s->outputCount)
    return KXe_BADARG;
  int32_t x0 = col * bw, x1 = x0 + bw - 1, y0 = row * bh, y1 = y0 + bh - 1;
  // The region is left, right, top, bottom, with both ends inclusive, like x0..x1 and y0..y1 here.
  // A bucket wholly outside it is refused before anything is read.
  const int32_t *g = s->region;
  if (g[1] < x0 || x1 < g[0] || g[3] < y0 || y1 < g[2])
    return IMAGE_E_RANGE;
  const int32_t ux = x0, uy = y0; /* the uncut corner: (0, 0) of the image */
  x0 = x0 > g[0] ? x0 : g[0];
  x1 = x1 < g[1] ? x1 : g[1];
  y0 = y0 > g[2] ? y0 : g[2];
  y1 = y1 < g[3] ? y1 : g[3];
  // These limits cut the bucket to the frame and leave out the apron: its pixels are read to keep
  // the stream in step, then dropped.
  const int32_t kx0 = x0 > 0 ? x0 : 0, kx1 = x1 < s->width - 1 ? x1 : s->width - 1;
  const int32_t ky0 = y0 > 0 ? y0 : 0, ky1 = y1 < s->height - 1 ? y1 : s->height - 1;
  // Inclusive width plus one apron pixel on both sides. For 64-pixel buckets, column 1 and a
  // region of 0..99, x runs 64..99 and W = 99 - 64 + 3 = 38. These sizes must match the writer's,
  // or later outputs are read from the wrong offset.
  const int64_t W = (int64_t)x1 - x0 + 3, H = (int64_t)y1 - y0 + 3;
  float edge, corner;
  EdgeFactors(s, &edge, &corner);
  for (int32_t i = 0; i <= n; i++) {
    const int32_t c = s->outputs[i].components;
    if (i == n && c != 3 && c != 1)
      return KXe_BADARG;
    if (c < 0 || c > 3)
      return KXe_BADARG;
    const int64_t values = (int64_t)c * W * H;
    if (i < n) { /* another output: skipped by count */
      // The remaining length is compared before skipping, so a file cut short inside an earlier
      // output fails here instead of moving past its end.
      if ((uint64_t)values * 4 > in->left)
        return KXe_BADARG;
      if (KX_FAILED(in->skip(in, values * 4)))
        return KXe_BADARG;
      continue;
    }
    const ImagePixelFormat format = c == 3 ? IMAGE_RGBFP : IMAGE_GREYFP;
    Image image = ImageCreate(format, bw, bh);
    if (!image)
      return KXe_OUTOFMEMORY;
    CkptArm1(0, ReleaseArm, image);
    // The image has the full bucket size even when the region cuts the bucket, so the part outside
    // the region has to start black.
    ImageClear(image);
    XObject writable = ImageToWritable(image);
    if (!writable)
      return KXe_NOINTERFACE;
    CkptArm1(1, ReleaseArm, writable);
    // Rows are read in pieces of at most 1024 pixels, 3072 words at three components, which fits
    // this buffer. A row with W = 1500 takes pieces of 1024 and 476.
    uint32_t line[3 * 1026];
    for (int64_t r = 0; r < H; r++) {
      const int32_t y = (int32_t)(y0 - 1 + r);
      for (int64_t done = 0; done < W;) {
        const int32_t count = (int32_t)(W - done < 1024 ? W - done : 1024);
        if (in->readU4(in, line, count * c) != (uint32_t)(count * c))
          return KXe_BADARG;
        for (int32_t k = 0; k < count; k++) {
          const int32_t x = (int32_t)(x0 - 1 + done + k);
          if (x < kx0 || x > kx1 || y < ky0 || y > ky1)
            continue;
          float px[3];
          for (int ch = 0; ch < 3; ch++) {
            // A one-component output repeats its value in the three channels. The word is copied
            // bit for bit into the float, because a cast would convert the integer's value.
            const uint32_t bits = line[k * c + (c == 3 ? ch : 0)];
            memcpy(&px[ch], &bits, 4);
          }
          // The rim is that of the region-cut bucket, not of the uncut one. With x0 = 64 and y0 =
          // 0, pixel (64, 0) takes the corner factor and (70, 0) the edge factor.
          const int onX = x == x0 || x == x1, onY = y == y0 || y == y1;
          const float f = onX && onY ? corner : (onX || onY) ? edge : 1.0f;
          for (int ch = 0; ch < 3; ch++)
            px[ch] *= f;
          // Positions count from the uncut corner: if the region starts at x = 70 in a bucket that
          // starts at 64, its first column lands at image x = 6.
          ImageSetPixel(writable, (uint32_t)(x - ux), (uint32_t)(y - uy), format, px);
        }
        done += count;
      }
    }
    *out = image;
    return 0;
  }
  return KXe_BADARG;
}

KxResult BucketReadFromFileIntoImage(XFrameBuffer *fb, int32_t n, int32_t slot, int32_t pass,
                                     int32_t row, int32_t col, Image *out) {
  *out = NULL;
  const RenderSettings *s = fb ? fb->settings : NULL;
  if (!s)
    return KXe_BADARG;
  char folder[RENDER_BUCKET_DIR_BYTES], name[64], path[RENDER_BUCKET_DIR_BYTES + 64];
  RenderBucketDirBySlot(slot, folder);
  RenderBucketFileName(name, sizeof name, s->renderFlags, s->runtimeI2[0], slot, pass, row, col);
  FilePathCompose(path, name, folder);
  // Volatile because the code is set inside the checkpoint and read again after a recovery returns
  // control to CKPT_BEGIN.
  volatile KxResult code = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode((KxResult *)&code);
  } else {
    StrmRead *in = FileStrmReadOpen(path, NULL);
    // A file that cannot be opened returns KXe_NOTFOUND at once. The checkpoint must be ended
    // first, since returning would leave it pointing at a dead stack frame.
    if (!in) {
      CkptEnd();
      DBLprintf(2, "\nBucketReadFromFileIntoImage: Unable to open file %s", path);
      return KXe_NOTFOUND;
    }
    __atomic_add_fetch(&gBucketOpens, 1, __ATOMIC_RELAXED);
    CkptArm1(1, CloseStream, in);
    Image image = NULL;
    code = ReadBucket(s, in, n, row, col, &image);
    // Raising the code hands control back to the CKPT_BEGIN branch, which runs the armed
    // clean-ups: the image and view ReadBucket left behind and the stream. *out stays NULL.
    if (KX_FAILED(code))
      CkptRecover(code);
    *out = image;
    CkptEnd();
  }
  if (KX_FAILED(code)) {
    /* A bucket file that is short may still be being written: it is kept. */
    DBLprintf(2, "\nListener: Problem reading file %s", path);
    return code;
  }
  return 0;
}

/* ---- Tile trees --------------------------------------------------------------------------------- */

static RenderTile *Lookup(BT *tree, const uint32_t key[4]) {
  // The tree stores RenderTile pointers and is searched with the address of a key pointer, hence
  // the double indirection both ways. The caller must hold the tree's lock, and must take a hold
  // before unlocking if it goes on using the tile.
  const uint32_t *k = key;
  void **e = (void **)BTSearch(tree, &k, NULL);
  return e ? (RenderTile *)*e : NULL;
}

KxResult BufferMarkTile(BT *tree, uint32_t level, uint32_t tx, uint32_t ty, uint32_t eye, int32_t inUse) {
  const uint32_t key[4] = {level, tx, ty, eye};
  BTLock(tree);
  RenderTile *t = Lookup(tree, key);
  if (t) {
    // A nonzero inUse adds one hold and zero drops one. A drop at 0 is ignored, so the count
    // cannot wrap below zero.
    if (inUse)
      t->inUse++;
    else if (t->inUse)
      t->inUse--;
  }
  BTUnlock(tree);
  // After the unlock t is only compared with NULL. Another thread may already have purged the
  // tile, so it must not be dereferenced here.
  return t ? 0 : KXe_NOTFOUND;
}

static void FreeTile(XObject rb, RenderTile *t) {
  // The REMOVETILE call pairs with the ADDTILE call made when the image was attached. A tile
  // without an image was not added, so it must not be removed.
  if (t->image) {
    XObjectRelease((XObject)t->image);
    Slot<KxResult>(rb, RENDERBUFFER_SLOT_REMOVETILE);
  }
  FreeHeap(t, sizeof *t);
}

void BufferPurgeTiles(XObject rb, int32_t count) {
  BT *tree = Slot<BT *>(rb, RENDERBUFFER_SLOT_TILETREE);
  if (!tree || count <= 0)
    return;
  RenderTile *victims[8];
  if (count > 8)
    count = 8;
  int32_t found = 0;
  BTLock(tree);
  BTPosition at;
  // Victims are taken in tree order, not by age, and at most 8 in one call. They are collected
  // first and deleted afterwards, because a deletion during the walk could invalidate the position
  // it continues from.
  for (void **e = (void **)BTFirst(tree, &at); e && found < count; e = (void **)BTNext(tree, &at)) {
    RenderTile *t = (RenderTile *)*e;
    if (t->level == 0 && t->inUse == 0)
      victims[found++] = t;
  }
  // Every deletion may shift the tree, so each victim is searched again by key for a fresh
  // position. The lock is held from the walk to the last deletion, so nobody can take a hold on a
  // victim in between.
  for (int32_t i = 0; i < found; i++) {
    DBLprintf(2, "Purging tile %d, %d\n", victims[i]->tileX, victims[i]->tileY);
    const uint32_t *k = victims[i]->key;
    BTPosition pos;
    if (BTSearch(tree, &k, &pos))
      BTDelete(tree, &pos);
  }
  BTUnlock(tree);
  /* Out of the tree nobody can reach them; images are released outside the leaf lock. */
  for (int32_t i = 0; i < found; i++)
    FreeTile(rb, victims[i]);
}

KxResult BufferTilePixel(const RenderTile *tile, XObject rb, int32_t x, int32_t y,
                         ImagePixelFormat format, float *out) {
  // Tiles with an image answer from it. A level-0 tile without one is a window onto the render
  // buffer, so its pixels are the buffer's current values and rb must be given.
  if (tile->image)
    return ImageGetPixel((XObject)tile->image, (uint32_t)x, (uint32_t)y, format, out);
  if (tile->level != 0 || !rb) {
    DBLprintf(1, "#[fail] <%s>:%d %s\n", "rndjob", (int)__LINE__, "tile without image above level 0");
    return KXe_FAILED;
  }
  if (format != IMAGE_RGBFP && format != IMAGE_GREYFP)
    return KXe_BADARG;
  int32_t w = 0, h = 0;
  Slot<KxResult>(rb, RENDERBUFFER_SLOT_SIZE, &w, &h);
  // Beyond the right and bottom borders the last column or row is repeated: with a buffer 300
  // wide, tile 1 and x = 100, px = 356 becomes 299.
  int32_t px = x + tile->tileX * RENDER_TILE_SIZE, py = y + tile->tileY * RENDER_TILE_SIZE;
  px = px > w - 1 ? w - 1 : px;
  py = py > h - 1 ? h - 1 : py;
  const float *p = Slot<float *>(rb, RENDERBUFFER_SLOT_PIXEL, px, py);
  const int32_t three = Slot<int32_t>(rb, RENDERBUFFER_SLOT_ISVECTOR);
  // A mismatch is logged and still answered: a scalar buffer read as RGB repeats its value, and a
  // vector buffer read as grey gives its first component.
  if ((format == IMAGE_RGBFP) != (three == 1))
    DBLprintf(1, "#[fail] <%s>:%d %s\n", "rndjob", (int)__LINE__, "tile pixel format not the buffer's");
  const int n = format == IMAGE_RGBFP ? 3 : 1;
  for (int k = 0; k < n; k++)
    out[k] = p ? p[three == 1 ? k : 0] : 0.0f;
  return 0;
}

static void CopyBucket(RenderTile *tile, XObject writable, Image bucket, int32_t row, int32_t col,
                       const RenderSettings *s, ImagePixelFormat format) {
  const int32_t bw = s->bucketWidth, bh = s->bucketHeight;
  const int32_t tx0 = tile->tileX * RENDER_TILE_SIZE, ty0 = tile->tileY * RENDER_TILE_SIZE;
  const int32_t bx0 = col * bw, by0 = row * bh;
  // Intersection of bucket and tile in frame pixels, ends exclusive. Bucket column 5 at width 48
  // covers 240..287 and tile 1 starts at 256, so x runs 256..287: bucket columns 16..47 go to tile
  // columns 0..31. An empty intersection copies nothing.
  const int32_t xa = bx0 > tx0 ? bx0 : tx0, xb = bx0 + bw < tx0 + 256 ? bx0 + bw : tx0 + 256;
  const int32_t ya = by0 > ty0 ? by0 : ty0, yb = by0 + bh < ty0 + 256 ? by0 + bh : ty0 + 256;
  const ImagePixelFormat bucketFormat = ImageGetFormat(bucket);
  for (int32_t y = ya; y < yb; y++)
    for (int32_t x = xa; x < xb; x++) {
      float px[3] = {0, 0, 0};
      ImageGetPixel(bucket, (uint32_t)(x - bx0), (uint32_t)(y - by0), bucketFormat == IMAGE_RGBFP ? format : bucketFormat, px);
      ImageSetPixel(writable, (uint32_t)(x - tx0), (uint32_t)(y - ty0), format, px);
    }
}

static void MarkChildren(BT *tree, const uint32_t kids[4][2], int count, int level, uint32_t eye, int inUse) {
  for (int i = 0; i < count; i++)
    BufferMarkTile(tree, (uint32_t)level, kids[i][0], kids[i][1], eye, inUse);
}

static void DropTile(void *rb, void *t) { FreeTile((XObject)rb, (RenderTile *)t); }
static void UnlockTree(void *tree) { BTUnlock((BT *)tree); }

static void ResampleInto(XObject writable, Image big) {
  // The resample has its own checkpoint, so a failure ends here with a log line and the caller
  // carries on with its clean-up as usual.
  if (CKPT_BEGIN()) {
    KxResult ignored;
    CkptSuckCode(&ignored);
    DBLprintf(2, "BufferLoadTile call to ImageResample failed.\n");
    return;
  }
  ImageResample(writable, big, 1);
  CkptEnd();
}

/* The children's pixels in their quadrants of a 512 x 512 image, halved into the tile; a failure leaves it black. */
static void HalveChildren(XObject writable, XObject rb, RenderTile *const child[4], const uint32_t kids[4][2],
                          int count, int32_t tx, int32_t ty, ImagePixelFormat format) {
  if (CKPT_BEGIN()) {
    KxResult ignored;
    CkptSuckCode(&ignored);
    return;
  }
  Image big = ImageCreate(format, 512, 512);
  CkptArm1(1, ReleaseArm, big);
  ImageClear(big);
  XObject bigw = ImageToWritable(big);
  if (!bigw)
    CkptRecover(KXe_NOINTERFACE);
  CkptArm1(1, ReleaseArm, bigw);
  // A quadrant whose child lies outside the frame is not visited and keeps the black of the clear.
  for (int i = 0; i < count; i++) {
    // The child's coordinate less twice the parent's is 0 or 1, so the offset is 0 or 256. For tx
    // = 3, child 7 gives (7 - 6) * 256 = 256.
    const int32_t qx = (int32_t)(kids[i][0] - 2 * (uint32_t)tx) * 256;
    const int32_t qy = (int32_t)(kids[i][1] - 2 * (uint32_t)ty) * 256;
    for (int32_t y = 0; y < 256; y++)
      for (int32_t x = 0; x < 256; x++) {
        float px[3] = {0, 0, 0};
        BufferTilePixel(child[i], rb, x, y, format, px);
        ImageSetPixel(bigw, (uint32_t)(qx + x), (uint32_t)(qy + y), format, px);
      }
  }
  ResampleInto(writable, big);
  CkptEnd();
}

// Looks for the tile under the lock, builds it unlocked if it is absent, then inserts it under the
// lock or yields to one inserted meanwhile. A nonzero inUse leaves one hold on the returned tile,
// which the caller drops with BufferMarkTile. Levels above 0 call this method again for their
// children.
KxResult BufferLoadTile(XFrameBuffer *fb, XObject monitor, int32_t n, int32_t slot, int32_t pass,
                        int32_t level, int32_t tx, int32_t ty, RenderTile **out, int32_t inUse) {
  *out = NULL;
  Buffer *b = fb ? (Buffer *)EListByIndex(&fb->buffers, n) : NULL;
  const RenderSettings *s = fb ? fb->settings : NULL;
  if (!b || !s || level < 0 || tx < 0 || ty < 0)
    return KXe_BADARG;
  XObject rb = b->renderBuffer;
  BT *tree = Slot<BT *>(rb, RENDERBUFFER_SLOT_TILETREE);
  if (!tree)
    return KXe_NOTFOUND;
  const uint32_t eye = s->runtimeI2[0] ? 1u : 0u;
  // Without the stereo bits the eye word is 0, so both values of the runtime eye share one tile.
  const uint32_t eyeWord = (s->renderFlags & 3) ? eye : 0u;
  const uint32_t key[4] = {(uint32_t)level, (uint32_t)tx, (uint32_t)ty, eyeWord};
  BTLock(tree);
  RenderTile *found = Lookup(tree, key);
  if (found) {
    // The hold is taken under the same lock as the lookup; otherwise a purge could free the tile
    // between the two steps.
    if (inUse)
      found->inUse++;
    *out = found;
    BTUnlock(tree);
    return 0;
  }
  BTUnlock(tree);
  // A failing monitor stops the load before anything is allocated. Children are loaded with a NULL
  // monitor, so a tile counts as one step however deep its tree goes.
  if (monitor) {
    const KxResult step = XCOM_METHOD(monitor, 3, KxResult (*)(XObject, int32_t))(monitor, 1);
    if (KX_FAILED(step))
      return step;
  }
  const int32_t three = Slot<int32_t>(rb, RENDERBUFFER_SLOT_ISVECTOR);
  if (three != 0 && three != 1)
    return KXe_BADARG;
  const ImagePixelFormat format = three ? IMAGE_RGBFP : IMAGE_GREYFP;
  BTLock(tree); /* the byte count changes under the tree's lock */
  const uint64_t bytes = Slot<uint64_t>(rb, RENDERBUFFER_SLOT_TILEBYTES);
  BTUnlock(tree);
  // Making room is best effort: the purge may find fewer tiles than asked, or none, and the load
  // goes on regardless. Levels above 0 ask for more because they may bring in up to four children.
  if (RenderFrameCacheSize() < bytes + TILE_IMAGE_BYTES)
    BufferPurgeTiles(rb, level == 0 ? 2 : 6);
  volatile KxResult code = 0;
  RenderTile *tile = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode((KxResult *)&code);
    return code;
  }
  tile = (RenderTile *)StdAlloc(sizeof *tile);
  memset(tile, 0, sizeof *tile);
  // From here until CkptEnd a raised error frees the tile through FreeTile, which copes with the
  // image being absent or present.
  CkptArm2(0, DropTile, rb, tile);
  memcpy(tile->key, key, sizeof key);
  tile->level = level;
  tile->tileX = tx;
  tile->tileY = ty;
  tile->eye = eye;
  const int onDisk = (s->renderFlags & RENDERf_BKT_WRITE) != 0;
  XObject writable = NULL;
  // When buckets are not written to disk a level-0 tile gets no image; BufferTilePixel reads the
  // render buffer for it instead.
  if (level > 0 || onDisk) {
    Image image = ImageCreate(format, RENDER_TILE_SIZE, RENDER_TILE_SIZE);
    if (!image)
      CkptRecover(KXe_OUTOFMEMORY);
    tile->image = image;
    Slot<KxResult>(rb, RENDERBUFFER_SLOT_ADDTILE);
    ImageClear(image);
    writable = ImageToWritable(image);
    if (!writable)
      CkptRecover(KXe_NOINTERFACE);
    CkptArm1(1, ReleaseArm, writable);
  }
  if (level == 0 && onDisk && s->bucketWidth > 0 && s->bucketHeight > 0) {
    // The rows and columns of buckets that touch the tile. With a bucket height of 48, ty = 1
    // gives rows 256 / 48 = 5 to 512 / 48 = 10; row 5 covers 240..287, and CopyBucket cuts off
    // what lies above the tile.
    const int32_t r0 = ty * 256 / s->bucketHeight, r1 = (ty * 256 + 256) / s->bucketHeight;
    const int32_t c0 = tx * 256 / s->bucketWidth, c1 = (tx * 256 + 256) / s->bucketWidth;
    for (int32_t row = r0; row <= r1; row++)
      for (int32_t col = c0; col <= c1; col++) {
        Image bucket = NULL;
        if (BucketReadFromFileIntoImage(fb, n, slot, pass, row, col, &bucket) != 0 || !bucket)
          continue; /* that area stays black */
        CopyBucket(tile, writable, bucket, row, col, s, format);
        XObjectRelease(bucket);
      }
  } else if (level > 0) {
    // The side of a child tile in full-resolution pixels, 256 at level 1 and 1024 at level 3. At
    // level 1 with a width of 600, tx = 0 has a right child (256) and tx = 1 has none (3 * 256 =
    // 768).
    const int32_t span = (1 << (level - 1)) * RENDER_TILE_SIZE;
    uint32_t kids[4][2];
    int count = 0;
    const bool right = (int64_t)(2 * tx + 1) * span <= (int64_t)s->width;
    const bool below = (int64_t)(2 * ty + 1) * span <= (int64_t)s->height;
    kids[count][0] = 2 * tx, kids[count++][1] = 2 * ty;
    if (right)
      kids[count][0] = 2 * tx + 1, kids[count++][1] = 2 * ty;
    if (below)
      kids[count][0] = 2 * tx, kids[count++][1] = 2 * ty + 1;
    if (right && below)
      kids[count][0] = 2 * tx + 1, kids[count++][1] = 2 * ty + 1;
    RenderTile *child[4] = {};
    KxResult result = 0;
    int loaded = 0;
    for (; loaded < count; loaded++) {
      // Children are loaded with a hold, since loading the next one may purge level-0 tiles with
      // no hold while the earlier ones are still needed.
      result = BufferLoadTile(fb, NULL, n, slot, pass, level - 1, (int32_t)kids[loaded][0],
                              (int32_t)kids[loaded][1], &child[loaded], 1);
      if (result != 0)
        break;
    }
    if (result == 0)
      HalveChildren(writable, rb, child, kids, count, tx, ty, format);
    // HalveChildren catches its own errors, so this line is reached after a failed halving too and
    // the holds of the loaded children are dropped.
    MarkChildren(tree, kids, loaded, level - 1, eyeWord, 0);
    code = result;
  }
  // The tile is still private to this thread, so its first hold can be set without the lock; once
  // inserted, the count may change only under it.
  tile->inUse = inUse ? 1 : 0;
  /* One locked step: insert, or take the tile another thread inserted first. */
  BTLock(tree);
  CkptArm1(0, UnlockTree, tree);
  BTPosition at;
  const uint32_t *k = tile->key;
  // The search also leaves in at the place where the key belongs, and BTInsert uses it. That
  // position is good only while the lock stays held.
  void **e = (void **)BTSearch(tree, &k, &at);
  RenderTile *kept = tile;
  if (e) {
    kept = (RenderTile *)*e;
    if (inUse)
      kept->inUse++;
  } else {
    void *element = tile;
    BTInsert(tree, &element, &at);
  }
  BTUnlock(tree);
  CkptEnd();
  // The losing tile is freed after CkptEnd, when its DropTile clean-up is no longer armed; freeing
  // it earlier would risk a second free on an error.
  if (kept != tile)
    FreeTile(rb, tile);
  *out = kept;
  return code;
}

// A job that brings its tile is processed directly and the hold stays the caller's business.
// Otherwise the tile is loaded with a hold that protects it from purging while it is processed.
KxResult BufferTileWork(RegionTileJob *job) {
  if (job->tile)
    return RegionTileProcess(job);
  RenderTile *tile = NULL;
  KxResult code = BufferLoadTile(job->frameBuffer, NULL, job->outputIndex, job->slotIndex,
                                 job->passIndex, job->level, job->tileX, job->tileY, &tile, 1);
  if (code != 0 || !tile)
    return code ? code : KXe_FAILED;
  job->tile = tile;
  RegionTileProcess(job);
  // The job lets go of the tile before the hold is dropped, so it does not keep a pointer that a
  // purge could free.
  job->tile = NULL;
  Buffer *b = (Buffer *)EListByIndex(&job->frameBuffer->buffers, job->outputIndex);
  BT *tree = Slot<BT *>(b->renderBuffer, RENDERBUFFER_SLOT_TILETREE);
  // The tile's own key is used because its fourth word holds the eye as BufferLoadTile worked it
  // out, which the job's coordinates do not give.
  BufferMarkTile(tree, tile->key[0], tile->key[1], tile->key[2], tile->key[3], 0);
  return 0;
}
