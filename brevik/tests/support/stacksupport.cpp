/*
 * Implements a test node that an image stack can use as its base or as a filter. One StackNode
 * shows three interface pairs whose instance pointer leads back to it, so a call through any of
 * them reaches the same settings and counters. Generate and BaseMetrics answer for a base, Apply,
 * FilterPixel, FilterLine and Adjust for a filter. MakeStack hands references to a stack, and
 * DestroyStack must run while the nodes still exist.
 */
#include "stacksupport.h"

#include <brevik/guid.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

const GUID *FilterIID() { return GUIDLookup(EVALFILTER_IID_TEXT); }
const GUID *PathIID() { return GUIDLookup(IMAGESTACKPATH_IID_TEXT); }
const GUID *MetricsIID() { return GUIDLookup(IMAGEMETRICSPATH_IID_TEXT); }

KxResult Query(XObject self, const GUID *iid, XObject *out) {
  StackNode *n = StackNode::Of(self);
  *out = nullptr;
  // With forward set, the two path interfaces come from that object, and the reference counted is
  // its own, not this node's. The filter interface still comes from the node itself.
  if (n->forward && (GUIDCompare(iid, PathIID()) == 0 || GUIDCompare(iid, MetricsIID()) == 0)) {
    *out = XObjectQuery(n->forward, iid);
    return *out ? 0 : KXe_NOINTERFACE;
  }
  const GUID *iids[3] = {FilterIID(), PathIID(), MetricsIID()};
  for (int i = 0; i < 3; i++)
    if (GUIDCompare(iid, iids[i]) == 0) {
      // The three pairs share one count, so a reference taken through one may be released through
      // another.
      n->refs++;
      *out = &n->pairs[i];
      return 0;
    }
  return KXe_NOINTERFACE;
}

int32_t AddRef(XObject self) { return ++StackNode::Of(self)->refs; }
// Reaching zero frees nothing: the node belongs to the test that made it, which can read refs to
// see what is still held.
int32_t Release(XObject self) { return --StackNode::Of(self)->refs; }

// Filter interface: every node is its own kind, so nodes are never shared.
const char *Kind(XObject self) {
  // One buffer per thread: the text lasts until the next Kind call on that thread, for whichever
  // node.
  static thread_local char text[32];
  snprintf(text, sizeof text, "test%d", (int)StackNode::Of(self)->id);
  return text;
}
int32_t Compare(XObject self, XObject other) { return StackNode::Of(self) == StackNode::Of(other) ? 2 : 0; }
KxResult Update(XObject, XObject) { return 0; }
KxResult Ident(XObject, const char **out) {
  *out = nullptr;
  return KXe_NOTIMPL;
}

// Image path.
int32_t Mode(XObject self, Image) { return StackNode::Of(self)->filterMode; }

// Counts the call even when no image results. With none set it returns success and a null image,
// which is distinct from the error for a failed creation. With fixed set, a request for 10 x 10 on
// a default node still gives 64 x 32.
KxResult Generate(XObject self, int32_t w, int32_t h, int32_t, XObject *out) {
  StackNode *n = StackNode::Of(self);
  n->generated++;
  *out = nullptr;
  if (n->none)
    return 0;
  if (n->fixed) {
    w = n->width;
    h = n->height;
  }
  Image image = ImageCreate(n->format, w, h);
  if (!image)
    return KXe_OUTOFMEMORY;
  XObject writable = ImageToWritable(image);
  for (int32_t y = 0; y < h; y++)
    for (int32_t x = 0; x < w; x++) {
      // Coordinates are kept modulo 256: with seed 7, pixel (300, 5) becomes (44, 5, 7, 255).
      uint8_t px[4] = {(uint8_t)x, (uint8_t)y, (uint8_t)n->seed, 255};
      ImageSetPixel(writable, (uint32_t)x, (uint32_t)y, IMAGE_RGBA, px);
    }
  XObjectRelease(writable);
  *out = image;
  return 0;
}

// Inverts the three colours and keeps alpha: (0.25, 0.5, 1, 0.5) becomes (0.75, 0.5, 0, 0.5).
// Apply, FilterPixel and FilterLine share it, so whole images, single pixels and lines agree.
void Invert(const float *in, float *out) {
  out[0] = 1 - in[0];
  out[1] = 1 - in[1];
  out[2] = 1 - in[2];
  out[3] = in[3];
}

KxResult Apply(XObject self, int32_t, Image source, Image *out) {
  StackNode::Of(self)->applied++;
  int32_t w, h;
  ImageGetSize(source, &w, &h);
  Image image = ImageCreate(IMAGE_RGBAFP, w, h);
  XObject writable = ImageToWritable(image);
  std::vector<float> line(4 * (size_t)w);
  for (int32_t y = 0; y < h; y++) {
    // Reading goes through the returned pointer, not through line, which is only offered as a
    // buffer. The result goes to a separate vector, so the source's pixels are not overwritten.
    const float *in = (const float *)ImageDataLine(source, (uint32_t)y, IMAGE_RGBAFP, line.data());
    std::vector<float> inverted(line.size());
    for (int32_t x = 0; x < w; x++)
      Invert(in + 4 * x, inverted.data() + 4 * x);
    ImageSetLine(writable, (uint32_t)y, IMAGE_RGBAFP, inverted.data());
  }
  XObjectRelease(writable);
  *out = image;
  return 0;
}

KxResult FilterPixel(XObject, const float *in, float *out) {
  Invert(in, out);
  return 0;
}

KxResult FilterLine(XObject, const float *in, float *out, int32_t count) {
  for (int32_t i = 0; i < count; i++)
    Invert(in + 4 * i, out + 4 * i);
  return 0;
}

// Metrics path.
KxResult BaseMetrics(XObject self, ImageMetrics *m) {
  StackNode *n = StackNode::Of(self);
  n->metricsAsked++;
  m->width = n->width;
  m->height = n->height;
  m->format = n->format;
  m->layer = n->layer;
  m->pixelAspect = 1.0;
  snprintf(m->fileName, sizeof m->fileName, "%s", n->file.c_str());
  return 0;
}

// Edits the metrics it is handed instead of filling them afresh: with halve, a width of 64 becomes
// 32. The format is set to the one Apply creates.
KxResult Adjust(XObject self, ImageMetrics *m) {
  StackNode *n = StackNode::Of(self);
  n->adjusted++;
  if (n->halve)
    m->width /= 2;
  m->format = IMAGE_RGBAFP;
  return 0;
}

// The position in each table is the method's slot number, so the order must match the interface.
// Slots 0 to 2 are the same three functions in each table; the interface's own methods start at
// slot 3.
XCOMMethod gFilterMethods[] = {(XCOMMethod)Query, (XCOMMethod)AddRef,  (XCOMMethod)Release,
                               (XCOMMethod)Kind,  (XCOMMethod)Compare, (XCOMMethod)Update,
                               (XCOMMethod)Ident};
XCOMMethod gPathMethods[] = {(XCOMMethod)Query, (XCOMMethod)AddRef,   (XCOMMethod)Release,
                             (XCOMMethod)Mode,  (XCOMMethod)Generate, (XCOMMethod)Apply,
                             (XCOMMethod)FilterPixel, (XCOMMethod)FilterLine};
XCOMMethod gMetricsMethods[] = {(XCOMMethod)Query, (XCOMMethod)AddRef, (XCOMMethod)Release,
                                (XCOMMethod)BaseMetrics, (XCOMMethod)Adjust};

}  // namespace

StackNode::StackNode() {
  static std::atomic<int32_t> ids{0};
  id = ++ids;
  // Each pair stores this node's address, which is how Of finds the node again; the node must
  // therefore stay in place while a stack uses it.
  pairs[0] = {gFilterMethods, this};
  pairs[1] = {gPathMethods, this};
  pairs[2] = {gMetricsMethods, this};
}

XObject StackNode::Give() {
  // Counts the reference before handing it out; Filter gives the same pair without counting.
  refs++;
  return &pairs[0];
}

StackNode *StackNode::Of(XObject self) { return static_cast<StackNode *>(self->instance); }

EvalStack *MakeStack(StackNode *base, StackNode *filter, StackNode *second) {
  EvalStack *stack = ImageStackCreate();
  EXPECT_NE(stack, nullptr);
  ImageStackAddFilter(stack, base->Give());
  if (filter) {
    filter->base = false;
    ImageStackAddFilter(stack, filter->Give());
  }
  if (second) {
    second->base = false;
    ImageStackAddFilter(stack, second->Give());
  }
  return stack;
}

void DestroyStack(EvalStack *stack) {
  ImageStackDestroy(stack);
  EvalStackPurgeImmediate();
}
