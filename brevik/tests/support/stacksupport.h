// Test support for image stacks: a node object (foreign) that answers the
// evaluation-filter interface and the two image-stack paths, as a base that
// generates images or as a filter, counting what it is asked.
#ifndef BREVIK_TESTS_STACKSUPPORT_H
#define BREVIK_TESTS_STACKSUPPORT_H

#include <stdint.h>

#include <atomic>
#include <string>

#include <brevik/cache.h>
#include <brevik/image.h>

struct StackNode {
  // Base: generates an image of the size asked (natural size when fixed is
  // set) in format, pixel (x, y) = (x, y, seed, 255) in bytes, or nothing
  // when none is set; reports metrics {width, height, format, file, layer}.
  // Filter: mode (slot 3) is filterMode; pixels become (1 - r, 1 - g, 1 -
  // b, a); adjust halves the width when halve is set.
  bool base = true;
  bool fixed = false, none = false, halve = false;
  int32_t width = 64, height = 32, seed = 7, filterMode = 1, layer = -1;
  ImagePixelFormat format = IMAGE_RGBA;
  std::string file;
  XObject forward = nullptr;  // paths asked of this object instead (not held)

  std::atomic<int32_t> generated{0}, applied{0}, metricsAsked{0}, adjusted{0};
  std::atomic<int32_t> refs{1};
  int32_t id;  // its kind: nodes of two objects are never shared

  StackNode();
  XObject Filter() { return &pairs[0]; }
  // A reference for a stack to take over.
  XObject Give();
  static StackNode *Of(XObject self);

  XObjectPair pairs[3];
};

// A new image stack over base (and filters, bottom to top).
EvalStack *MakeStack(StackNode *base, StackNode *filter = nullptr, StackNode *second = nullptr);
// Destroys the stack and frees the nodes no stack stands on (which would
// otherwise keep their node objects referenced): call it before the node
// objects go.
void DestroyStack(EvalStack *stack);

#endif
