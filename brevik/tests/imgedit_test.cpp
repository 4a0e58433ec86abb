// ctest label: thread (also run under ThreadSanitizer)
// Image instances, editing and UV-quad rasterising: paint then revert
// gives the parent back byte for byte in every format; a merge inside an
// undo block undoes and redoes; batches collect one rectangle; the pixel
// functions and their refusals; composing against numpy; UV quads against
// a shapely scan of the same quads; the tile rasteriser's weights and its
// worker runs.
#include <brevik/ckpt.h>
#include <brevik/image.h>
#include <brevik/imgedit.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "imagesupport.h"
#include "pyoracle.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartImages, ImageShutdown, true);

// Six formats: one, three and four channels, first in bytes and then in floats. The numpy script
// further down takes the channel count from the low three bits of a format and the float flag from
// bit 8.
const ImagePixelFormat kFormats[] = {IMAGE_GREY,   IMAGE_RGB,   IMAGE_RGBA,
                                     IMAGE_GREYFP, IMAGE_RGBFP, IMAGE_RGBAFP};

// ---- Events of "images" ------------------------------------------------------------------

struct EventView {
  // Listen reads the event data through this layout, so the order and types of these members have
  // to match the start of what the library posts on the port.
  Image image;
  int32_t x0, y0, x1, y1;
};

// A copy of one posted event. Listen copies the fields while it runs, so a test may look at them
// after the callback has returned and the posted data may be gone.
struct Event {
  uint32_t code;
  Image image;
  int32_t x0, y0, x1, y1;
};

// Collects the events of "images" while alive.
struct Events {
  // The object's own address is the key: the port hands it back to Listen, and the destructor
  // detaches with the same key. An Events object must therefore stay at one address while it is
  // attached.
  Events() { GlobalPortAttach("images", this, Listen); }
  ~Events() { GlobalPortDetach("images", this); }
  static void Listen(void *key, void *, uint32_t code, uint64_t data) {
    const EventView *e = (const EventView *)(uintptr_t)data;
    ((Events *)key)->seen.push_back({code, e->image, e->x0, e->y0, e->x1, e->y1});
  }
  // An instance and its parent both post on the same port, so tests filter by image. The order of
  // posting is kept, and an image without events gives an empty vector.
  std::vector<Event> Of(Image image) const {
    std::vector<Event> out;
    for (const Event &e : seen)
      if (e.image == image)
        out.push_back(e);
    return out;
  }
  std::vector<Event> seen;
};

// A reproducible colour of (x, y).
void Colour(int32_t x, int32_t y, uint32_t seed, float out[4]) {
  // Unsigned arithmetic wraps by definition, so large products and negative coordinates still give
  // the same colour on each run. Tests rely on that when they paint twice and compare bytes.
  uint32_t h = (uint32_t)x * 73856093u ^ (uint32_t)y * 19349663u ^ seed * 83492791u;
  for (int k = 0; k < 4; k++) {
    h = h * 1664525u + 1013904223u;
    // Bits 8 to 23 are taken because the low bits of such a multiply-and-add generator repeat
    // after short periods. Dividing by 65535 gives a value from 0 to 1, both ends included.
    out[k] = (float)((h >> 8) & 0xFFFF) / 65535.0f;
  }
}

struct Paint {
  uint32_t seed;
  int32_t x0, y0, x1, y1; // only this rectangle gets alpha
};

// Gives each pixel a colour that depends on its position and the seed. Outside the rectangle alpha
// is 0, which normal blending leaves uncomposed; inside it runs from 0.25 to 1, so each pixel
// there takes part. The bounds are inclusive.
void PaintEdit(void *data, int32_t x, int32_t y, float colour[4], float *one) {
  const Paint *p = (const Paint *)data;
  EXPECT_EQ(*one, 1.0f);
  Colour(x, y, p->seed, colour);
  if (x < p->x0 || x > p->x1 || y < p->y0 || y > p->y1)
    colour[3] = 0.0f;
  else
    colour[3] = 0.25f + 0.75f * colour[3];
}

// A parent image with random pixels, and an instance over it. The bytes are kept in original, so a
// test can tell whether the parent was changed or fully restored. The seed makes the pixels
// repeatable.
struct Instance {
  Instance(ImagePixelFormat f, int32_t w, int32_t h, float opacity = 1.0f, int32_t mode = 0,
           uint32_t seed = 1)
      : original(RandomPixels(f, (uint32_t)(w * h), seed)) {
    parent = MakeImage(f, w, h, original);
    inst = ImageInstCreate(parent, opacity, mode);
  }
  ~Instance() {
    // A test that destroys the instance itself must set inst to null, or it would be destroyed
    // twice. The parent goes after the instance, through the reference MakeImage gave.
    if (inst)
      ImageInstDestroy(inst);
    XObjectRelease(parent);
  }
  // Fetched anew on each call because the pointer does not last: after a merge it is null, so a
  // test should not keep a grid or a tile across one.
  EditGrid *Grid() { return ImageRawPointer(inst)->editGrid; }
  std::string original;
  Image parent = nullptr, inst = nullptr;
};

// ---- Instances ---------------------------------------------------------------------------------

TEST(ImageInst, CreationRootAndGrid) {
  Instance a(IMAGE_RGBA, 100, 70);
  ASSERT_NE(a.inst, nullptr);
  EXPECT_EQ(ImageInstRoot(a.inst), a.parent);
  EXPECT_EQ(ImageInstRoot(a.parent), nullptr);
  // Instances do not nest: making one from another instance gives null, and so the root is always
  // a plain image.
  EXPECT_EQ(ImageInstCreate(a.inst, 1.0f, 0), nullptr);
  // Tiles are 32 pixels wide and high, and the count is size / 32 + 1: 100 / 32 + 1 = 4 columns
  // and 70 / 32 + 1 = 3 rows.
  EXPECT_EQ(a.Grid()->columns, 4);
  EXPECT_EQ(a.Grid()->rows, 3);
  EXPECT_EQ(ImageWidth(a.inst), 100);
  EXPECT_EQ(ImageGetFormat(a.inst), IMAGE_RGBA);
  // The rows are shared: a pixel set through the parent shows in the instance.
  uint8_t px[4] = {1, 2, 3, 4}, back[4];
  XObject w = ImageToWritable(a.parent);
  ASSERT_EQ(ImageSetPixel(w, 7, 9, IMAGE_RGBA, px), 0);
  XObjectRelease(w);
  ASSERT_EQ(ImageGetPixel(a.inst, 7, 9, IMAGE_RGBA, back), 0);
  EXPECT_EQ(memcmp(px, back, 4), 0);
  Instance b(IMAGE_GREY, 64, 64);
  // An exact multiple of 32 still gets the extra tile: 64 / 32 + 1 = 3. Code that indexes tiles
  // must use the grid's own column count, not the width divided by 32.
  EXPECT_EQ(b.Grid()->columns, 3);
  EXPECT_EQ(b.Grid()->rows, 3);
}

TEST(ImageInst, OperationsOnAPlainImageLogAndDoNothing) {
  Image plain = MakeImage(IMAGE_RGB, 8, 8, RandomPixels(IMAGE_RGB, 64, 2));
  std::string before = ImageBytes(plain, IMAGE_RGB);
  DbCapture cap(1);
  float out[4];
  EXPECT_EQ(ImageInstGetPixel(plain, 1, 1, nullptr, nullptr, out), KXe_BADARG);
  EXPECT_EQ(ImageInstMerge(plain), KXe_BADARG);
  ImageInstRevert(plain);
  EXPECT_TRUE(cap.contains("#[fail] <image>:"));
  EXPECT_TRUE(cap.contains("ImageInstMerge Image is not an instance !"));
  EXPECT_TRUE(cap.contains("ImageInstRevert Image is not an instance !"));
  EXPECT_TRUE(cap.contains("ImageInstGetPixel Image is not an instance !"));
  EXPECT_EQ(ImageBytes(plain, IMAGE_RGB), before);
  // ImageInstDestroy gives up one reference even when it refuses the image. The extra one taken
  // here pays for that, so the release at the end still has a live image to act on.
  XObjectAddRef(plain);
  ImageInstDestroy(plain); // still releases the caller's reference
  EXPECT_TRUE(cap.contains("ImageInstDestroy Image is not an instance !"));
  XObjectRelease(plain);
}

TEST(ImageInst, PaintThenRevertGivesTheParentBackInEveryFormat) {
  for (ImagePixelFormat f : kFormats) {
    SCOPED_TRACE(f);
    Instance a(f, 70, 45, 0.8f, IMAGE_BLEND_NORMAL, (uint32_t)f);
    Events events;
    // The rectangle reaches from x 5 to 66 and y 3 to 40, so it touches all 3 x 2 tiles of the 70
    // by 45 image while leaving a border of unpainted pixels.
    Paint p = {7, 5, 3, 66, 40};
    ImageEdit(a.inst, PaintEdit, &p);
    // Read from the parent, not the instance: the two share their rows, so composing an edit shows
    // in the parent at once, before any merge.
    std::string painted = ImageBytes(a.parent, f);
    EXPECT_TRUE(painted != a.original);
    EXPECT_TRUE(ImageBytes(a.inst, f) == painted);
    EXPECT_FALSE(events.Of(a.inst).empty()); // composed tiles announced
    events.seen.clear();
    ImageInstRevert(a.parent == a.inst ? nullptr : a.inst);
    EXPECT_TRUE(ImageBytes(a.parent, f) == a.original);
    // One event for the parent, covering every reverted tile.
    std::vector<Event> onParent = events.Of(a.parent);
    ASSERT_EQ(onParent.size(), 1u);
    EXPECT_EQ(onParent[0].code, 1u);
    EXPECT_EQ(onParent[0].x0, 0);
    EXPECT_EQ(onParent[0].y0, 0);
    // The rectangle is in whole tiles and not cut to the image: 3 x 32 = 96 and 2 x 32 = 64,
    // although the image is 70 by 45. A listener must clip it before touching pixels.
    EXPECT_EQ(onParent[0].x1, 96);
    EXPECT_EQ(onParent[0].y1, 64);
    // Editing may go on after a revert: the grid is empty and reusable.
    for (int32_t i = 0; i < a.Grid()->columns * a.Grid()->rows; i++)
      EXPECT_EQ(a.Grid()->tiles[i], nullptr);
    // The same paint over the restored parent has to give the same bytes. A leftover from the
    // first edit, in the grid or in the parent, would show as a difference here.
    ImageEdit(a.inst, PaintEdit, &p);
    EXPECT_TRUE(ImageBytes(a.parent, f) == painted);
  }
}

// The undo system started and recording for one test.
struct Recording {
  Recording() {
    EXPECT_EQ(UndoSysStartup(), 1);
    UndoSysMasterEnable();
    UndoSysSetMax(-1);
  }
  ~Recording() {
    // The records are dropped while the undo system still runs. Tests declare Recording before
    // their instances, so this happens after those have been destroyed, and the records must not
    // depend on them.
    UndoSysClear();
    UndoSysShutdown();
  }
};

TEST(ImageInst, MergeInsideAnUndoBlockUndoesAndRedoes) {
  Recording rec;
  for (ImagePixelFormat f : {IMAGE_RGBA, IMAGE_GREYFP}) {
    Instance a(f, 50, 40, 0.6f);
    Paint p = {3, 0, 0, 49, 39};
    ImageEdit(a.inst, PaintEdit, &p);
    std::string painted = ImageBytes(a.parent, f);
    ASSERT_TRUE(painted != a.original);
    // Counted afresh in each round, since the previous format leaves its undone record behind. The
    // check after the block is relative to this number: the whole merge adds one record.
    int32_t before = UndoNumUndo();
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    ASSERT_EQ(ImageInstMerge(a.inst), 0);
    UndoBlock_End();
    EXPECT_EQ(UndoNumUndo(), before + 1);
    // A merge gives up the grid but leaves the parent's pixels as they were, because the edit was
    // already composed into them. What it adds is the record that can take them back.
    EXPECT_EQ(a.Grid(), nullptr);
    EXPECT_TRUE(ImageBytes(a.parent, f) == painted);
    ImageInstDestroy(a.inst);
    // Keeps the destructor of Instance from destroying it a second time.
    a.inst = nullptr;
    // The record outlives the instance.
    Events events;
    ASSERT_EQ(UndoSysUndo(0), 1);
    EXPECT_TRUE(ImageBytes(a.parent, f) == a.original);
    // The listener was attached after the merge, so the single event is the one posted by the
    // undo. It is checked before the redo, which may post more.
    ASSERT_EQ(events.Of(a.parent).size(), 1u);
    EXPECT_EQ(events.Of(a.parent)[0].code, 1u);
    ASSERT_EQ(UndoSysRedo(0), 1);
    EXPECT_TRUE(ImageBytes(a.parent, f) == painted);
    ASSERT_EQ(UndoSysUndo(0), 1);
    EXPECT_TRUE(ImageBytes(a.parent, f) == a.original);
  }
}

TEST(ImageInst, MergeWithoutRecordingKeepsTheEdit) {
  // Outside an undo block nothing records: the composed pixels stay.
  Recording rec;
  // A precondition of the test: were the state already recording, the merge would leave a record
  // and the count of 0 below would fail for another reason.
  ASSERT_NE(UndoSysState() & UNDO_STATE_RECMASK, UNDO_STATE_COMPLETE);
  Instance a(IMAGE_RGB, 40, 40, 1.0f);
  Paint p = {5, 0, 0, 39, 39};
  ImageEdit(a.inst, PaintEdit, &p);
  std::string painted = ImageBytes(a.parent, IMAGE_RGB);
  ASSERT_EQ(ImageInstMerge(a.inst), 0);
  EXPECT_TRUE(ImageBytes(a.parent, IMAGE_RGB) == painted);
  EXPECT_EQ(a.Grid(), nullptr);
  EXPECT_EQ(UndoNumUndo(), 0);
  // The grid is already gone here, and a merge without a grid answers 0 like a successful one. A
  // caller cannot tell from the result whether anything was merged.
  EXPECT_EQ(ImageInstMerge(a.inst), 0); // a second merge has nothing to do
}

TEST(ImageInst, BatchesCollectOneRectangle) {
  Instance a(IMAGE_RGBA, 40, 40);
  Events events;
  ImageBatchBegin(a.inst);
  // Batches nest. Two begins need two ends, and only the outer end posts; the inner one leaves the
  // collected rectangle waiting, as the empty list after it shows.
  ImageBatchBegin(a.inst);
  ImageMarkChanged(a.inst, 1, 10, 10, 20, 20);
  ImageMarkChanged(a.inst, 1, 5, 30, 6, 31);
  ImageBatchEnd(a.inst);
  EXPECT_TRUE(events.seen.empty());
  ImageBatchEnd(a.inst);
  ASSERT_EQ(events.seen.size(), 1u);
  Event e = events.seen[0];
  // The union of both changes: x from min(10, 5) = 5 to max(20, 6) = 20, and y from min(10, 30) =
  // 10 to max(20, 31) = 31. The second change lies partly outside the first, so each side of the
  // rectangle is put to the test.
  EXPECT_EQ(std::make_tuple(e.code, e.image, e.x0, e.y0, e.x1, e.y1),
            std::make_tuple(1u, a.inst, 5, 10, 20, 31));
  events.seen.clear();
  EXPECT_EQ(ImageBatchAbort(a.inst), 0);
  ImageBatchEnd(a.inst); // at depth 0: nothing
  EXPECT_TRUE(events.seen.empty());
  ImageBatchBegin(a.inst);
  ImageMarkChanged(a.inst, 1, 1, 1, 2, 2);
  // The abort throws the collected rectangle away and closes the batch. That the depth is back at
  // 0 shows in the next change, which is posted immediately.
  EXPECT_EQ(ImageBatchAbort(a.inst), 0);
  EXPECT_TRUE(events.seen.empty());
  // Outside a batch each change is posted as given.
  ImageMarkChanged(a.inst, 1, 3, 4, 5, 6);
  ImageUpdate(a.parent);
  ImageEditEnd(a.inst);
  ImageInstSetRes(a.parent);
  ASSERT_EQ(events.seen.size(), 4u);
  auto rect = [](const Event &v) { return std::make_tuple(v.code, v.x0, v.y0, v.x1, v.y1); };
  EXPECT_EQ(rect(events.seen[0]), std::make_tuple(1u, 3, 4, 5, 6));
  // ImageUpdate covers the whole image, with the last pixel as the far corner: 40 - 1 = 39. The
  // code tells the events apart: 1 for changed pixels, 2 with an empty rectangle for the end of an
  // edit, 4 for ImageInstSetRes.
  EXPECT_EQ(rect(events.seen[1]), std::make_tuple(1u, 0, 0, 39, 39));
  EXPECT_EQ(rect(events.seen[2]), std::make_tuple(2u, 0, 0, 0, 0));
  EXPECT_EQ(rect(events.seen[3]), std::make_tuple(4u, 0, 0, 39, 39));
}

TEST(ImageInst, SetResIsPostedAndUndoable) {
  Recording rec;
  Instance a(IMAGE_RGB, 12, 9);
  Events events;
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  ImageInstSetRes(a.parent);
  UndoBlock_End();
  EXPECT_EQ(events.Of(a.parent).size(), 1u); // posted now, not only on undo
  ASSERT_EQ(UndoSysUndo(0), 1);
  ASSERT_EQ(UndoSysRedo(0), 1);
  std::vector<Event> seen = events.Of(a.parent);
  // One event from the call, one from the undo and one from the redo. All three carry code 4 and
  // the full image, 12 - 1 = 11 by 9 - 1 = 8.
  ASSERT_EQ(seen.size(), 3u);
  for (const Event &e : seen)
    EXPECT_EQ(std::make_tuple(e.code, e.x0, e.y0, e.x1, e.y1), std::make_tuple(4u, 0, 0, 11, 8));
}

// Hands the same four floats to each pixel; data must point to at least four. Answering 0 lets the
// draw store the colour.
int32_t AddColour(void *data, int32_t, int32_t, float colour[4], void *) {
  memcpy(colour, data, 4 * sizeof(float));
  return 0;
}
int32_t Stop(void *, int32_t, int32_t, float colour[4], void *) {
  // A colour is written before the refusal on purpose: if the draw stored it in spite of the
  // answer 1, the accumulated pixel would show it.
  colour[0] = 9.0f;
  return 1;
}

TEST(ImageInst, PixelFunctions) {
  Instance a(IMAGE_RGBA, 40, 40);
  float out[4], cur[4];
  // Untouched: UndoPixel gives 0 and the current pixel.
  EXPECT_EQ(ImageInstUndoPixel(a.inst, 3, 3, out), 0);
  ASSERT_EQ(ImageGetPixel(a.parent, 3, 3, IMAGE_RGBAFP, cur), 0);
  EXPECT_EQ(memcmp(out, cur, sizeof out), 0);
  EXPECT_EQ(ImageInstEditPixel(a.inst, 3, 3, out), 0);
  // Accumulated (1,1,1,1) twice: sum (2,2,2,2), weight 2.
  float one[4] = {1, 1, 1, 1};
  EXPECT_EQ(ImageDrawPixel(a.inst, 3, 3, AddColour, one), 0);
  EXPECT_EQ(ImageDrawPixel(a.inst, 3, 3, AddColour, one), 0);
  // The sum is divided by the weight, (2, 2, 2, 2) / 2, so drawing the same colour twice gives
  // that colour and not a brighter one.
  EXPECT_EQ(ImageInstAccuPixel(a.inst, 3, 3, out), 1);
  for (float v : out)
    EXPECT_EQ(v, 1.0f);
  // Edited: UndoPixel gives 1 and the pixel before the tile's first edit.
  XObject w = ImageToWritable(a.parent);
  float red[4] = {1, 0, 0, 1};
  ASSERT_EQ(ImageSetPixel(w, 4, 3, IMAGE_RGBAFP, red), 0);
  XObjectRelease(w);
  // Pixel (4, 3) shares a tile with the pixel drawn above, so its old value had been saved before
  // red was written into the parent. The saving is done per tile, not per pixel.
  EXPECT_EQ(ImageInstUndoPixel(a.inst, 4, 3, out), 1);
  EXPECT_NE(memcmp(out, red, sizeof out), 0);
  // Edit pixels, their copies, and the clamp of ImageInstEditPixel.
  float c[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  EXPECT_EQ(ImageInstSetEditPixel(a.inst, 0, 0, c), 1);
  // Reading clamps to the nearest pixel: (-5, -5) becomes (0, 0), and further down (100, 100)
  // becomes (39, 39). Writing does not clamp but refuses, as the later checks show.
  EXPECT_EQ(ImageInstEditPixel(a.inst, -5, -5, out), 1);
  EXPECT_EQ(memcmp(out, c, sizeof out), 0);
  // The destination comes first, then the source: (0, 0) is copied to (39, 39), which lies in
  // another tile.
  EXPECT_EQ(ImageInstCopyPixel(a.inst, 39, 39, 0, 0), 1);
  EXPECT_EQ(ImageInstEditPixel(a.inst, 100, 100, out), 1);
  EXPECT_EQ(memcmp(out, c, sizeof out), 0);
  // The source (35, 0) is in tile column 1 of row 0, which nothing has touched. The copy to (39,
  // 39) made a tile in row 1, so it does not help here.
  EXPECT_EQ(ImageInstCopyPixel(a.inst, 1, 1, 35, 0), 0); // no source tile
  // Coordinates outside the image are refused.
  EXPECT_EQ(ImageInstSetEditPixel(a.inst, 40, 0, c), 0);
  EXPECT_EQ(ImageInstSetEditPixel(a.inst, 0, -1, c), 0);
  EXPECT_EQ(ImageInstAccuPixel(a.inst, -1, 3, out), 0);
  EXPECT_EQ(ImageInstUndoPixel(a.inst, 3, 40, out), 0);
  EXPECT_EQ(ImageInstCopyPixel(a.inst, 0, 0, 40, 40), 0);
  // This function answers 0 for success, so a refusal has to be a result code. The other pixel
  // functions here answer 1 when they found or stored something and 0 otherwise.
  EXPECT_EQ(ImageInstGetPixel(a.inst, 40, 0, nullptr, nullptr, out), (KxResult)0x80000015u);
  EXPECT_EQ(ImageDrawPixel(a.inst, -1, 0, AddColour, one), 0);
  EXPECT_EQ(ImageDrawPixel(a.inst, 0, 40, AddColour, one), 0);
  // A callback that stops ends the call with its answer and adds nothing.
  EXPECT_EQ(ImageDrawPixel(a.inst, 20, 20, Stop, nullptr), 1);
  EXPECT_EQ(ImageInstAccuPixel(a.inst, 20, 20, out), 0);
  EXPECT_EQ(ImageDrawPixel(a.inst, 20, 20, nullptr, nullptr), 0);
}

struct Composite {
  int calls = 0;
  float acc[4];
};
void SeeAcc(void *data, int32_t, int32_t, float acc[4], float edit[4], float *base) {
  Composite *c = (Composite *)data;
  c->calls++;
  memcpy(c->acc, acc, sizeof c->acc);
  // Lowering alpha to 0.5 proves that the blend uses the edit as the callback left it: the
  // expected value below is worked out with 0.5, not with the 1.0 that was set.
  edit[3] = 0.5f; // the callback may change the edit before the blend
  (void)base;
}

TEST(ImageInst, CompositedPixel) {
  Instance a(IMAGE_RGB, 40, 40, 0.8f, IMAGE_BLEND_MULTIPLY, 21);
  float out[4], want[4];
  // No tile: the parent's pixel.
  ASSERT_EQ(ImageInstGetPixel(a.inst, 7, 8, nullptr, nullptr, out), 0);
  ASSERT_EQ(ImageGetPixel(a.parent, 7, 8, IMAGE_RGBAFP, want), 0);
  EXPECT_EQ(memcmp(out, want, sizeof out), 0);
  // Accumulated (0.2, 0.4, 0.6, 1) twice, then an edit colour set: the edit
  // blended over the base, after the callback saw the normalised sum.
  float c[4] = {0.2f, 0.4f, 0.6f, 1.0f}, e[4] = {0.9f, 0.1f, 0.5f, 1.0f};
  ImageDrawPixel(a.inst, 7, 8, AddColour, c);
  ImageDrawPixel(a.inst, 7, 8, AddColour, c);
  ImageInstSetEditPixel(a.inst, 7, 8, e);
  // Written by hand at index 8 x 32 + 7 = 263 of the first tile; tile arrays are row by row, 32
  // wide. The callback then sees a sum of 0, because setting the edit pixel had cleared it.
  a.Grid()->tiles[0]->weight[8 * 32 + 7] = 2.0f;
  Composite seen;
  ASSERT_EQ(ImageInstGetPixel(a.inst, 7, 8, SeeAcc, &seen, out), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FLOAT_EQ(seen.acc[0], 0.0f); // set edit pixels clear the sum
  float base[4];
  ASSERT_EQ(ImageInstUndoPixel(a.inst, 7, 8, base), 1);
  float edit[4] = {0.9f, 0.1f, 0.5f, 0.5f};
  // The result goes into base, with edit as the source on top. Opacity, mode and the three
  // channels must match the instance made above, as the comparison is exact.
  ImageBlendPixel(edit, base, 0.8f, IMAGE_BLEND_MULTIPLY, 3);
  EXPECT_EQ(std::vector<float>(out, out + 4), std::vector<float>(base, base + 4));
}

// ---- Editing and composing -------------------------------------------------------------------------

struct Seen {
  std::vector<std::vector<float>> acc;
};
// Appends to a shared vector without a lock, which suits the next test: its image has a single
// tile and one drawn pixel. Where normalising runs on workers, use a callback without shared
// state, as CopyAcc is.
void RecordNormalise(void *data, int32_t, int32_t, float acc[4], float edit[4], float *) {
  ((Seen *)data)->acc.push_back({acc[0], acc[1], acc[2], acc[3]});
  memcpy(edit, acc, 4 * sizeof(float));
}

TEST(ImageEditing, AccumulateNormaliseAndCompose) {
  Instance a(IMAGE_RGBA, 8, 8, 1.0f);
  float c1[4] = {1, 0, 0, 1}, c2[4] = {0, 0, 1, 1};
  ImageDrawPixel(a.inst, 2, 2, AddColour, c1);
  ImageDrawPixel(a.inst, 2, 2, AddColour, c2);
  EditTile *t = a.Grid()->tiles[0];
  ASSERT_NE(t, nullptr);
  int i = 2 * 32 + 2;
  // The accumulator holds four floats per pixel, hence 4 * i, while weight holds one. Red plus
  // blue gives (1, 0, 1, 2) with weight 2, so the callback is handed (0.5, 0, 0.5, 1).
  EXPECT_EQ(std::vector<float>(t->accum + 4 * i, t->accum + 4 * i + 4),
            (std::vector<float>{1, 0, 1, 2}));
  EXPECT_EQ(t->weight[i], 2.0f);
  Seen seen;
  ImageDrawNormalize(a.inst, RecordNormalise, &seen);
  ASSERT_EQ(seen.acc.size(), 1u);
  EXPECT_EQ(seen.acc[0], (std::vector<float>{0.5f, 0, 0.5f, 1}));
  // Normalising frees the accumulator once its sums have become edit colours. Code that keeps a
  // tile pointer must check accum for null afterwards.
  EXPECT_EQ(t->accum, nullptr);
  ImageDrawMerge(a.inst);
  uint8_t px[4];
  ASSERT_EQ(ImageGetPixel(a.parent, 2, 2, IMAGE_RGBA, px), 0);
  // With alpha and opacity both 1 the random parent pixel drops out, so the numbers are fixed: 0.5
  // x 255 + 0.5 = 128, rounded down.
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{128, 0, 128, 255}));
}

void SetEdit(void *data, int32_t, int32_t, float colour[4], float *) {
  memcpy(colour, data, 4 * sizeof(float));
}

TEST(ImageEditing, ComposeCases) {
  {
    // Mode 0, (1, 0, 0, 1) at opacity 0.5 over (0, 0, 255, 255).
    std::string blue;
    // The length 4 is needed because the bytes start with zeros, which would otherwise end the
    // string at once. Sixteen pixels of four bytes fill the 4 by 4 image.
    for (int k = 0; k < 16; k++)
      blue += std::string("\x00\x00\xff\xff", 4);
    Image p = MakeImage(IMAGE_RGBA, 4, 4, blue);
    Image inst = ImageInstCreate(p, 0.5f, 0);
    float red[4] = {1, 0, 0, 1};
    EXPECT_EQ(ImageDrawBrush(inst, 1, 1, 1, 1, SetEdit, red, 1), 0);
    uint8_t px[4];
    ASSERT_EQ(ImageGetPixel(p, 1, 1, IMAGE_RGBA, px), 0);
    // Half of the way from blue to red: 0 + (1 - 0) x 0.5 = 0.5 and 1 + (0 - 1) x 0.5 = 0.5, both
    // stored as 128. Alpha over an opaque pixel stays 255.
    EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{128, 0, 128, 255}));
    ASSERT_EQ(ImageGetPixel(p, 0, 1, IMAGE_RGBA, px), 0);
    EXPECT_EQ(px[2], 255); // outside the brush
    ImageInstDestroy(inst);
    XObjectRelease(p);
  }
  {
    // A grey instance: white at opacity 1 writes 255.
    Image p = MakeImage(IMAGE_GREY, 4, 4, std::string(16, '\x10'));
    Image inst = ImageInstCreate(p, 1.0f, 0);
    float white[4] = {1, 1, 1, 1};
    ImageEdit(inst, SetEdit, white);
    EXPECT_EQ(ImageBytes(p, IMAGE_GREY), std::string(16, '\xff'));
    ImageInstDestroy(inst);
    XObjectRelease(p);
  }
  {
    // Copy mode composes pixels whose edit alpha is 0; mode 0 does not.
    for (int32_t mode : {IMAGE_BLEND_COPY, IMAGE_BLEND_NORMAL}) {
      Image p = MakeImage(IMAGE_RGB, 4, 4, std::string(48, '\x40'));
      Image inst = ImageInstCreate(p, 1.0f, mode);
      float clear[4] = {1, 1, 1, 0};
      ImageEdit(inst, SetEdit, clear);
      EXPECT_EQ(ImageBytes(p, IMAGE_RGB), std::string(48, mode == IMAGE_BLEND_COPY ? '\xff' : '\x40'))
          << mode;
      ImageInstDestroy(inst);
      XObjectRelease(p);
    }
  }
  {
    // The brush answers its last tile row.
    Instance a(IMAGE_RGB, 100, 100);
    float c[4] = {1, 1, 1, 1};
    // Row 70 lies in tile row 70 / 32 = 2. A brush wholly outside answers 0, the same as one that
    // ends in the first row. One that is too large is cut to the image first: 99 / 32 = 3.
    EXPECT_EQ(ImageDrawBrush(a.inst, 10, 10, 20, 70, SetEdit, c, 0), 2);
    EXPECT_EQ(ImageDrawBrush(a.inst, -10, -10, 2, -1, SetEdit, c, 0), 0);
    EXPECT_EQ(ImageDrawBrush(a.inst, 0, 0, 5000, 5000, SetEdit, c, 0), 3);
  }
}

// Mode 0 composing in numpy (float32 as the library computes it).
const char kCompose[] = R"(
import sys, numpy as np
f32 = np.float32
fmt, w, h = [int(v) for v in sys.stdin.readline().split()]
opacity = f32(float(sys.stdin.readline()))
ch, flt = fmt & 7, bool(fmt & 8)
base = np.fromfile('base.bin', dtype=np.float32 if flt else np.uint8).reshape(h, w, ch)
edit = np.fromfile('edit.bin', dtype=np.float32).reshape(h, w, 4)
O = base.astype(np.float32) if flt else base.astype(np.float32) * f32(0.003921569)
A = np.minimum(f32(1), edit[..., 3] * opacity)
out = O.copy()
if ch == 4:
    a = np.clip(O[..., 3] + (f32(1) - O[..., 3]) * A, f32(0), f32(1))
    A = np.where(a > 0, A / np.where(a > 0, a, f32(1)), A)
    for k in range(3):
        out[..., k] = O[..., k] + (edit[..., k] - O[..., k]) * A
    out[..., 3] = a
elif ch == 3:
    for k in range(3):
        out[..., k] = O[..., k] + (edit[..., k] - O[..., k]) * A
else:
    g = f32(0.3) * edit[..., 0] + f32(0.59) * edit[..., 1] + f32(0.11) * edit[..., 2]
    out[..., 0] = O[..., 0] + (g - O[..., 0]) * A
# Pixels with edit alpha 0 are not composed.
out = np.where((edit[..., 3] != 0)[..., None], out, O if flt else base)
if not flt:
    done = edit[..., 3] != 0
    b = np.floor(np.clip(out.astype(np.float64), 0, 1) * 255 + 0.5).astype(np.uint8)
    out = np.where(done[..., None], b, base)
np.ascontiguousarray(out.astype(np.float32 if flt else np.uint8)).tofile('out.bin')
)";

// The colours are borrowed, four floats per pixel and row by row, so the vector must outlive the
// edit. The width is needed to find a row; no bounds are checked.
struct EditTable {
  int32_t w;
  const std::vector<float> *colours;
};
void TableEdit(void *data, int32_t x, int32_t y, float colour[4], float *) {
  const EditTable *t = (const EditTable *)data;
  memcpy(colour, &(*t->colours)[((size_t)y * t->w + x) * 4], 4 * sizeof(float));
}

TEST(ImageEditing, ComposingMatchesNumpy) {
  // Neither side is a multiple of 32, so the last column and row of tiles are only partly filled,
  // and an error at their edges would show.
  const int32_t w = 45, h = 37;
  ScratchDir dir("imgedit");
  for (ImagePixelFormat f : {IMAGE_GREY, IMAGE_RGB, IMAGE_RGBA, IMAGE_GREYFP, IMAGE_RGBAFP}) {
    SCOPED_TRACE(f);
    Instance a(f, w, h, 0.6f, 0, 11u + f);
    std::vector<float> colours((size_t)w * h * 4);
    for (int32_t y = 0; y < h; y++)
      for (int32_t x = 0; x < w; x++) {
        float *c = &colours[((size_t)y * w + x) * 4];
        Colour(x, y, 99, c);
        // Every seventh diagonal gets alpha 0, so both paths are compared: pixels that are
        // blended, and pixels that must keep their exact bytes.
        if ((x + y) % 7 == 0)
          c[3] = 0.0f;
      }
    EditTable table = {w, &colours};
    ImageEdit(a.inst, TableEdit, &table);
    WriteWholeFile(dir.Path("base.bin"), a.original);
    WriteWholeFile(dir.Path("edit.bin"),
              std::string((const char *)colours.data(), colours.size() * sizeof(float)));
    char head[64];
    // The script reads format, width and height from the first line and the opacity from the
    // second. That 0.6 must stay equal to the opacity given to the instance above.
    snprintf(head, sizeof head, "%d %d %d\n0.6\n", (int)f, (int)w, (int)h);
    RunPython(dir.path(), kCompose, head);
    // Compared byte for byte, float formats too. The script must therefore do its sums in float32
    // and in the library's order; a rearranged formula could differ in the last bit.
    EXPECT_TRUE(ImageBytes(a.parent, f) == ReadWholeFile(dir.Path("out.bin")));
  }
}

// Safe on several threads at once.
void CopyAcc(void *, int32_t, int32_t, float acc[4], float edit[4], float *) {
  memcpy(edit, acc, 4 * sizeof(float));
}

TEST(ImageEditing, NormaliseAndMergeOnWorkersEqualsOneThread) {
  std::string results[2];
  for (int run = 0; run < 2; run++) {
    ImageTestSetProcessors(run == 0 ? 1 : 4);
    Instance a(IMAGE_RGBAFP, 150, 90, 0.7f, IMAGE_BLEND_MULTIPLY, 5);
    Events events;
    for (int32_t y = 0; y < 90; y += 3)
      for (int32_t x = (y * 7) % 5; x < 150; x += 2) {
        float c[4];
        Colour(x, y, 17, c);
        // Drawn twice so that the weight is 2 and normalising really divides. With a single draw,
        // a worker that skipped the division would go unnoticed.
        ImageDrawPixel(a.inst, x, y, AddColour, c);
        ImageDrawPixel(a.inst, x, y, AddColour, c);
      }
    ImageDrawNormalizeAndMerge(a.inst, CopyAcc, nullptr);
    results[run] = ImageBytes(a.parent, IMAGE_RGBAFP);
    EXPECT_TRUE(results[run] != a.original);
    // The grid has 150 / 32 + 1 = 5 columns and 90 / 32 + 1 = 3 rows, and the drawn pixels reach
    // all 15 tiles. Each tile posts one event, with one processor or four.
    EXPECT_EQ(events.Of(a.inst).size(), 15u); // every tile with pixels (5 x 3)
  }
  // The processor count is shared by the whole test program, so it is put back for the tests that
  // follow.
  ImageTestSetProcessors(0);
  EXPECT_TRUE(results[0] == results[1]);
}

int32_t NotColumn5(void *, int32_t x, int32_t) { return x != 5; }

TEST(ImageEditing, BlurEdit) {
  Instance a(IMAGE_RGBA, 40, 40);
  float c[4] = {1, 0.5f, 0, 1}, none[4] = {1, 1, 1, 0};
  ImageInstSetEditPixel(a.inst, 4, 4, c);
  ImageInstSetEditPixel(a.inst, 6, 4, none);
  EditTile *t = a.Grid()->tiles[0];
  // Weights above 0 mark the pixels that are blurred.
  t->weight[4 * 32 + 4] = 1.0f;
  t->weight[4 * 32 + 6] = 1.0f;
  ImageDrawBlurEdit(a.inst, NotColumn5, nullptr);
  float out[4];
  // This pixel has a weight as well, but alpha 0 and no neighbour that could lend it colour, so it
  // has to come back unchanged.
  ImageInstEditPixel(a.inst, 6, 4, out);
  EXPECT_EQ(std::vector<float>(out, out + 4), std::vector<float>(none, none + 4));
  // Of the four neighbours column 5 is refused, so n = 4, and only the pixel
  // itself has alpha: the first pass gives (0.25, 0.125, 0, 0.25), the
  // second (0.25 x 0.25, 0.125 x 0.25, 0, 0.25) / 4.
  ImageInstEditPixel(a.inst, 4, 4, out);
  EXPECT_FLOAT_EQ(out[0], 1.0f / 64);
  EXPECT_FLOAT_EQ(out[1], 1.0f / 128);
  EXPECT_FLOAT_EQ(out[2], 0.0f);
  EXPECT_FLOAT_EQ(out[3], 1.0f / 16);
}

// ---- UV quads ---------------------------------------------------------------------------------------------

UVQuad PixelQuad(const float (*p)[2], int32_t w, int32_t h) {
  UVQuad q;
  // The bounds start the wrong way round so that the first corner replaces them all. They must
  // enclose the four corners, which are pixel positions divided by the image size.
  q.umin = q.vmin = 1e30f;
  q.umax = q.vmax = -1e30f;
  for (int k = 0; k < 4; k++) {
    q.uv[k][0] = p[k][0] / (float)w;
    q.uv[k][1] = p[k][1] / (float)h;
    q.umin = fminf(q.umin, q.uv[k][0]);
    q.umax = fmaxf(q.umax, q.uv[k][0]);
    q.vmin = fminf(q.vmin, q.uv[k][1]);
    q.vmax = fmaxf(q.vmax, q.uv[k][1]);
  }
  return q;
}

struct Calls {
  std::vector<std::tuple<int32_t, int32_t, float>> pixels; // x, y, weight of the previous store
  std::vector<float> rightT;
  int32_t answer = 0;
};
int32_t RecordColour(void *data, int32_t x, int32_t y, float colour[4], void *) {
  Calls *c = (Calls *)data;
  // The colour found on entry is what the last store left in the shared buffer, so it has to be
  // read before it is overwritten. Writing 1 makes the next value read equal to the weight itself.
  c->pixels.emplace_back(x, y, colour[0]);
  for (int k = 0; k < 4; k++)
    colour[k] = 1.0f;
  return c->answer;
}
void RecordInterp(void *data, int32_t what, const float *, const float *, float t) {
  if (what == 2)
    ((Calls *)data)->rightT.push_back(t);
}

TEST(UVQuads, OnePixelAbortAndCoverage) {
  Instance a(IMAGE_RGBA, 16, 16);
  float buffer[4] = {0, 0, 0, 0};
  // The quad lies wholly inside pixel (3, 4) and covers no pixel centre, yet it must still draw
  // that one pixel. Thin or tiny quads do not vanish.
  const float tiny[4][2] = {{3.2f, 4.2f}, {3.6f, 4.2f}, {3.6f, 4.7f}, {3.2f, 4.7f}};
  UVQuad q = PixelQuad(tiny, 16, 16);
  Calls calls;
  EXPECT_EQ(ImageDrawUVQuad(a.inst, &q, RecordColour, nullptr, &calls, buffer, nullptr), 1);
  ASSERT_EQ(calls.pixels.size(), 1u);
  EXPECT_EQ(std::get<0>(calls.pixels[0]), 3);
  EXPECT_EQ(std::get<1>(calls.pixels[0]), 4);
  float out[4];
  EXPECT_EQ(ImageInstAccuPixel(a.inst, 3, 4, out), 1);
  // An abort on the first pixel stores nothing.
  const float box[4][2] = {{8.5f, 8.5f}, {12.5f, 8.5f}, {12.5f, 12.5f}, {8.5f, 12.5f}};
  UVQuad b = PixelQuad(box, 16, 16);
  Calls abort;
  abort.answer = UVQUAD_ABORT;
  // An abort answers -1, unlike a count of stored pixels. The pixel whose callback aborted is not
  // stored either, as the loop over the box confirms.
  EXPECT_EQ(ImageDrawUVQuad(a.inst, &b, RecordColour, nullptr, &abort, buffer, nullptr), -1);
  EXPECT_EQ(abort.pixels.size(), 1u);
  for (int32_t y = 8; y <= 12; y++)
    for (int32_t x = 8; x <= 12; x++)
      EXPECT_EQ(ImageInstAccuPixel(a.inst, x, y, out), 0);
  // Rows 3.25 to 5.75: coverages 0.375, 1, 0.375, sampled at 3.625, 4.5, 5.375.
  const float rows[4][2] = {{2.5f, 3.25f}, {5.5f, 3.25f}, {5.5f, 5.75f}, {2.5f, 5.75f}};
  UVQuad r = PixelQuad(rows, 16, 16);
  Calls cov;
  EXPECT_EQ(ImageDrawUVQuadAA(a.inst, &r, RecordColour, RecordInterp, &cov, buffer, nullptr), 12);
  ASSERT_EQ(cov.rightT.size(), 3u);
  // The edge runs from 3.25 over a height of 2.5, so t is 0.15, 0.5 and 0.85. The first row is
  // sampled halfway between 3.25 and 4, the last halfway between 5 and 5.75.
  EXPECT_FLOAT_EQ(3.25f + 2.5f * cov.rightT[0], 3.625f);
  EXPECT_FLOAT_EQ(3.25f + 2.5f * cov.rightT[1], 4.5f);
  EXPECT_FLOAT_EQ(3.25f + 2.5f * cov.rightT[2], 5.375f);
  // The weight of each store is read from the buffer at the next call.
  std::map<std::pair<int32_t, int32_t>, float> weight;
  // Weights arrive one call late: the one for pixel k - 1 is seen at call k. The last pixel has no
  // later call, so its weight is taken from the buffer.
  for (size_t k = 1; k <= cov.pixels.size(); k++) {
    auto [x, y, unused] = cov.pixels[k - 1];
    (void)unused;
    weight[{x, y}] = k < cov.pixels.size() ? std::get<2>(cov.pixels[k]) : buffer[0];
  }
  // Row and column coverage multiply, so the corner pixel (2, 3) gets 0.375 x 0.5 = 0.1875. The
  // outer columns are half covered, as the quad runs from 2.5 to 5.5.
  const float rowCover[3] = {0.375f, 1.0f, 0.375f}, colCover[4] = {0.5f, 1, 1, 0.5f};
  for (int32_t y = 3; y <= 5; y++)
    for (int32_t x = 2; x <= 5; x++)
      EXPECT_FLOAT_EQ((weight[{x, y}]), rowCover[y - 3] * colCover[x - 2]) << x << "," << y;
}

// The pixels the one-quad form visits, from shapely: on each row's sample
// line, the pixels from floor(left crossing) to floor(right crossing).
const char kScan[] = R"(
import sys, math
from shapely.geometry import Polygon, LineString
w, h = [int(v) for v in sys.stdin.readline().split()]
for line in sys.stdin:
    v = [float(x) for x in line.split()]
    pts = [(v[2 * k], v[2 * k + 1]) for k in range(4)]
    poly = Polygon(pts)
    ys = [p[1] for p in pts]; xs = [p[0] for p in pts]
    top, bottom = min(ys), max(ys)
    y0, y1 = max(0, min(h - 1, int(top))), max(0, min(h - 1, int(bottom)))
    x0, x1 = max(0, min(w - 1, int(min(xs)))), max(0, min(w - 1, int(max(xs))))
    out = []
    for j in range(y0, y1 + 1):
        if y0 == y1: y = (top + bottom) / 2
        elif j == y0: y = (j + 1 + top) / 2
        elif j == y1: y = (j + bottom) / 2
        else: y = j + 0.5
        cut = poly.boundary.intersection(LineString([(-1e4, y), (1e4, y)]))
        if cut.is_empty: continue
        xl, _, xr, _ = cut.bounds
        if xl == xr: continue
        lo = max(x0, min(x1, math.floor(xl))); hi = max(x0, min(x1, math.floor(xr)))
        out += ['%d,%d' % (i, j) for i in range(lo, hi + 1)]
    print(len(out), ' '.join(out))
)";

TEST(UVQuads, VisitedPixelsMatchShapely) {
  const int32_t w = 48, h = 40;
  std::string input = "48 40\n";
  std::vector<UVQuad> quads;
  uint32_t s = 12345;
  auto rnd = [&](float lo, float hi) {
    s = s * 1664525u + 1013904223u;
    return lo + (hi - lo) * (float)((s >> 8) & 0xFFFF) / 65535.0f;
  };
  for (int n = 0; n < 24; n++) {
    // A convex quad: four points on an ellipse, in order around it.
    float cx = rnd(-4, 52), cy = rnd(-4, 44), rx = rnd(0.6f, 14), ry = rnd(0.6f, 12);
    float a0 = rnd(0, 1.5f), p[4][2];
    for (int k = 0; k < 4; k++) {
      // Corners sit a quarter turn apart, give or take 0.5 each, so the gaps stay between about
      // 0.57 and 2.57 radians. That is above 0 and below half a turn, which keeps the corners in
      // order and the quad convex.
      float a = a0 + (float)k * 1.5707963f + rnd(-0.5f, 0.5f);
      p[k][0] = cx + rx * cosf(a);
      p[k][1] = cy + ry * sinf(a);
    }
    quads.push_back(PixelQuad(p, w, h));
    // Nine significant digits bring a float back exactly, so the script works on the same corners.
    // Fewer digits could move a crossing over a pixel border and change the expected set.
    char line[256];
    const UVQuad &q = quads.back();
    // The corners as the library maps them back to pixels.
    snprintf(line, sizeof line, "%.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n",
             q.uv[0][0] * w, q.uv[0][1] * h, q.uv[1][0] * w, q.uv[1][1] * h, q.uv[2][0] * w,
             q.uv[2][1] * h, q.uv[3][0] * w, q.uv[3][1] * h);
    input += line;
  }
  ScratchDir dir("uvscan");
  std::string answer = RunPython(dir.path(), kScan, input);
  size_t at = 0;
  for (size_t n = 0; n < quads.size(); n++) {
    size_t end = answer.find('\n', at);
    std::string line = answer.substr(at, end - at);
    at = end + 1;
    std::set<std::pair<int, int>> want;
    char *p = &line[0];
    long count = strtol(p, &p, 10);
    for (long k = 0; k < count; k++) {
      int x = (int)strtol(p, &p, 10);
      // Steps over the comma between x and y. The blanks between pairs need no such step because
      // strtol skips them, and a count of 0 leaves the set empty.
      p++;
      int y = (int)strtol(p, &p, 10);
      want.insert({x, y});
    }
    Instance a(IMAGE_RGB, w, h);
    Calls calls;
    float buffer[4];
    int32_t stored = ImageDrawUVQuad(a.inst, &quads[n], RecordColour, nullptr, &calls, buffer,
                                     nullptr);
    std::set<std::pair<int, int>> got;
    for (auto &c : calls.pixels)
      got.insert({std::get<0>(c), std::get<1>(c)});
    // Sets ignore order and repeats, so this compares which pixels are visited. The next check
    // compares the stores with the calls, which must agree because RecordColour answers 0 here.
    EXPECT_EQ(got, want) << "quad " << n;
    EXPECT_EQ((size_t)stored, calls.pixels.size());
  }
}

TEST(UVQuads, OffsetShiftsTheQuad) {
  Instance a(IMAGE_RGB, 32, 32);
  const float box[4][2] = {{20.5f, 20.5f}, {22.5f, 20.5f}, {22.5f, 22.5f}, {20.5f, 22.5f}};
  UVQuad q = PixelQuad(box, 32, 32);
  float offset[2] = {0.5f, 0.25f}, buffer[4];
  Calls calls;
  EXPECT_GT(ImageDrawUVQuad(a.inst, &q, RecordColour, nullptr, &calls, buffer, offset), 0);
  // The offset is in UV units and is subtracted: 0.5 x 32 = 16 and 0.25 x 32 = 8. The corner
  // (20.5, 20.5) moves to (4.5, 12.5) and the opposite one to (6.5, 14.5).
  for (auto &c : calls.pixels) {
    EXPECT_GE(std::get<0>(c), 4);
    EXPECT_LE(std::get<0>(c), 6);
    EXPECT_GE(std::get<1>(c), 12);
    EXPECT_LE(std::get<1>(c), 14);
  }
}

// ---- The tile form ---------------------------------------------------------------------------------------

UVQuad Provide(void *, void *item, EditTile *, void **) { return *(const UVQuad *)item; }

struct TileCalls {
  std::map<std::pair<int32_t, int32_t>, int> samples;
  std::vector<float> alphas;
};
int32_t CountSample(void *data, int32_t x, int32_t y, float colour[4], void *) {
  ((TileCalls *)data)->samples[{x, y}]++;
  colour[0] = colour[1] = colour[2] = 0.5f;
  // An alpha above 1 shows whether sums are clamped or divided on the way: four samples of 3 at a
  // quarter each must arrive as 3.
  colour[3] = 3.0f;
  return 0;
}
void KeepAlpha(void *data, int32_t, int32_t, float acc[4], float edit[4], float *) {
  ((TileCalls *)data)->alphas.push_back(acc[3]);
  memcpy(edit, acc, 4 * sizeof(float));
  edit[3] = 1.0f;
}

TEST(UVTiles, AFullTileAtRateTwoWeighsOnePerPixel) {
  Instance a(IMAGE_RGBA, 64, 64);
  const float full[4][2] = {{32, 32}, {64, 32}, {64, 64}, {32, 64}};
  UVQuad q = PixelQuad(full, 64, 64);
  // The second pointer is the item that Provide later casts back to a UVQuad. The grid stores the
  // pointer, so the quad has to live until the tiles are drawn.
  ImageDrawTileAddQuad(a.inst, &q, &q, nullptr);
  TileCalls calls;
  void *table[1] = {&calls};
  // The rectangle includes its last pixel, 32 to 63, which is exactly one tile. Then come the
  // number of workers and a table with one data pointer for each.
  TileDrawRequest req = {32, 32, 63, 63, 1, table};
  Events events;
  ImageDrawTiles(a.inst, Provide, KeepAlpha, CountSample, nullptr, &req, nullptr);
  ASSERT_EQ(calls.samples.size(), 32u * 32u);
  for (auto &s : calls.samples)
    EXPECT_EQ(s.second, 4);
  // The weight is exactly 1, so the sums are not divided (alpha 4 x 3 x 0.25).
  ASSERT_EQ(calls.alphas.size(), 32u * 32u);
  for (float alpha : calls.alphas)
    EXPECT_EQ(alpha, 3.0f);
  // The first 32 rows, 64 x 4 x 32 = 8192 bytes, lie above the drawn tile and must keep their
  // original bytes.
  EXPECT_TRUE(ImageBytes(a.parent, IMAGE_RGBA).substr(0, 64 * 4 * 32) ==
              a.original.substr(0, 64 * 4 * 32));
  uint8_t px[4];
  ImageGetPixel(a.parent, 40, 40, IMAGE_RGBA, px);
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{128, 128, 128, 255}));
  ASSERT_EQ(events.Of(a.inst).size(), 1u);
  // Drawing empties the tile's list of quads, so they must be added again before another draw. The
  // tile is at index 1 x 3 + 1 = 4, as 64 pixels make 3 columns.
  EXPECT_EQ(a.Grid()->tiles[1 * a.Grid()->columns + 1]->quads.count, 0u);
}

TEST(UVTiles, AQuadOverTwoTilesIsRegisteredOnBoth) {
  Instance a(IMAGE_RGBA, 100, 70);
  const float wide[4][2] = {{20, 5}, {40, 5}, {40, 10}, {20, 10}};
  UVQuad q = PixelQuad(wide, 100, 70);
  // Left without a value, since only its address matters: adding a quad stores the item pointer
  // and this test does not draw.
  int item;
  ImageDrawTileAddQuad(a.inst, &q, &item, nullptr);
  EditGrid *g = a.Grid();
  for (int32_t i = 0; i < g->columns * g->rows; i++) {
    // The quad runs from x 20 to 40 and crosses the tile border at 32, while y 5 to 10 stays in
    // the first row. Tiles it does not touch must not even be created.
    bool under = i == 0 || i == 1;
    ASSERT_EQ(g->tiles[i] != nullptr, under) << i;
    if (under) {
      ASSERT_EQ(g->tiles[i]->quads.count, 1u);
      EXPECT_EQ(g->tiles[i]->quads.elements[0], &item);
    }
  }
}

// Each worker counts in its own struct, so the counter needs no lock. Sharing one struct between
// workers would break that.
struct Worker {
  int32_t calls = 0;
};
int32_t WorkerColour(void *data, int32_t x, int32_t y, float colour[4], void *) {
  ((Worker *)data)->calls++;
  // The colour and the skipped diagonals depend on the position alone, not on the worker or the
  // order of calls. Otherwise the three runs could not be compared.
  Colour(x, y, 4, colour);
  return (x + y) % 11 == 0 ? UVQUAD_SKIP : 0;
}
void WorkerNormalise(void *, int32_t, int32_t, float acc[4], float edit[4], float *) {
  memcpy(edit, acc, 4 * sizeof(float));
}

TEST(UVTiles, WorkersEqualOneThread) {
  std::string results[3];
  std::vector<UVQuad> quads;
  uint32_t s = 777;
  auto rnd = [&](float lo, float hi) {
    s = s * 1664525u + 1013904223u;
    return lo + (hi - lo) * (float)((s >> 8) & 0xFFFF) / 65535.0f;
  };
  for (int n = 0; n < 60; n++) {
    float cx = rnd(0, 130), cy = rnd(0, 90), r = rnd(1, 20), p[4][2];
    for (int k = 0; k < 4; k++) {
      float ang = (float)k * 1.5707963f + rnd(-0.4f, 0.4f);
      p[k][0] = cx + r * cosf(ang);
      p[k][1] = cy + r * sinf(ang);
    }
    quads.push_back(PixelQuad(p, 130, 90));
  }
  // One worker; four on four processors; four on one processor, in turn.
  for (int run = 0; run < 3; run++) {
    ImageTestSetProcessors(run == 1 ? 4 : 1);
    // The sample rate and the processor count outlast the test, which is why both are set back
    // after the loop.
    ImageDrawTileSetSampleRate(3);
    Instance a(IMAGE_RGBAFP, 130, 90, 0.8f, 0, 9);
    // The items are addresses inside the vector, so it must be complete before this loop; a later
    // push_back could move the quads and leave the tiles with stale pointers.
    for (const UVQuad &q : quads)
      ImageDrawTileAddQuad(a.inst, &q, (void *)&q, nullptr);
    int32_t n = run == 0 ? 1 : 4;
    std::vector<Worker> workers(n);
    std::vector<void *> table(n);
    for (int32_t k = 0; k < n; k++)
      table[k] = &workers[k];
    TileDrawRequest req = {0, 0, 129, 89, n, table.data()};
    ImageDrawTiles(a.inst, Provide, WorkerNormalise, WorkerColour, nullptr, &req, nullptr);
    results[run] = ImageBytes(a.parent, IMAGE_RGBAFP);
    EXPECT_TRUE(results[run] != a.original);
    int32_t total = 0;
    for (const Worker &w : workers)
      total += w.calls;
    EXPECT_GT(total, 0);
    if (run > 0) {
      for (const Worker &w : workers)
        EXPECT_GT(w.calls, 0); // each worker passed its own data
    }
  }
  ImageDrawTileSetSampleRate(2);
  ImageTestSetProcessors(0);
  // Exact equality of float pixels: the quads of a tile have to be summed in the same order
  // however the tiles are shared out, since float sums depend on their order.
  EXPECT_TRUE(results[0] == results[1]);
  EXPECT_TRUE(results[0] == results[2]);
}

}  // namespace
