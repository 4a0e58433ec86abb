/*
** Layered images ("layeredimage"): an ordered list of layers, each an
** image with a name, channel names, a kind, an offset, an opacity, a blend
** mode and two integer properties; the layered and writable layered image
** interfaces and the attribute block (see image.h).
*/
#include <string.h>

#include "brevik/attrib.h"
#include "brevik/heap.h"
#include "brevik/ord.h"
#include "image/imageint.h"

// Keeps one heap record per object, reached through DataOf by two method tables: one reads layers,
// the other appends and changes them. ImageDefineLayered has to register the type and both tables
// before LayeredImageCreate can allocate by type name. AddLayer then fills the list and widens the
// overall size, and the setters address a layer by its index in order of appending. Both tables
// work on the same record, so a change made through one shows at once in the other.
const char kLayeredType[] = "layeredimage";

namespace {

struct Layer {
  Image image;
  char *name;
  char *channels[4];
  char *kindText;
  int32_t kindCode;
  int32_t offsetX;
  int32_t offsetY;
  int32_t blendMode;
  int32_t propertyB; /* slot 12, 0 at first */
  int32_t propertyA; /* slot 11, -1 at first */
  ImagePixelFormat format;
  float opacity;
};

// Owns its layers and one reference to the attribute block; FreeRecord gives up both. Width and
// height start as the size passed to LayeredImageCreate and can only grow, in AddLayer.
struct Layered {
  Ord layers;
  int32_t width;
  int32_t height;
  XObject attributes;
};

Layered *DataOf(XObject self) { return (Layered *)ImageObjectData(self); }

// Drops the image reference taken by AddLayer and the layer's own string copies. It also runs as a
// checkpoint arm, on a layer that AddLayer had not yet finished.
void FreeLayer(Layer *l) {
  XObjectRelease(l->image);
  StringFree(l->name);
  for (int i = 0; i < 4; i++)
    StringFree(l->channels[i]);
  StringFree(l->kindText);
  FreeHeap(l, sizeof *l);
}

void FreeLayerArm(void *l) { FreeLayer((Layer *)l); }

void FreeRecord(Layered *d) {
  for (uint32_t i = 0; i < d->layers.count; i++)
    FreeLayer((Layer *)d->layers.elements[i]);
  OrdFree(&d->layers);
  XObjectRelease(d->attributes);
  FreeHeap(d, sizeof *d);
}

void FreeRecordArm(void *d) { FreeRecord((Layered *)d); }

// The record is complete before XObjectAllocate gets it, so a call with first set has nothing to
// do; a call with first zero frees the record.
void LayeredRef(void *data, int32_t first) {
  if (!first)
    FreeRecord((Layered *)data);
}

XObject LayeredContainer(void *data, const GUID *iid) {
  return ImageAttributesFor(((Layered *)data)->attributes, iid);
}

/* The layer of an index, null past the end. */
Layer *LayerAt(XObject self, int32_t index) {
  Layered *d = DataOf(self);
  // The sign test must come before the cast, which would turn -1 into 4294967295. With three
  // layers, 0 to 2 pass and 3 gives null.
  if (index < 0 || (uint32_t)index >= d->layers.count)
    return NULL;
  return (Layer *)d->layers.elements[index];
}

/* ---- The layered image interface ---------------------------------------------------- */

KxResult Size(XObject self, int32_t *w, int32_t *h) {
  Layered *d = DataOf(self);
  if (w)
    *w = d->width;
  if (h)
    *h = d->height;
  return 0;
}

int32_t Count(XObject self) { return (int32_t)DataOf(self)->layers.count; }

KxResult LayerImage(XObject self, int32_t index, Image *out) {
  Layer *l = LayerAt(self, index);
  if (!l)
    return KXe_FAILED;
  // The caller gets a reference of its own and must release it.
  if (out)
    *out = XObjectAddRef(l->image);
  return 0;
}

KxResult LayerName(XObject self, int32_t index, const char **out) {
  Layer *l = LayerAt(self, index);
  if (!l)
    return KXe_FAILED;
  // Hands out the layer's own string, not a copy, so it must not be freed by the caller.
  if (out)
    *out = l->name;
  return 0;
}

KxResult LayerKind(XObject self, int32_t index, int32_t *code, const char **text) {
  Layer *l = LayerAt(self, index);
  if (!l)
    return KXe_FAILED;
  if (code)
    *code = l->kindCode;
  // SetKind stores empty text as null; here it turns back into "", so callers never see null.
  if (text)
    *text = l->kindText ? l->kindText : "";
  return 0;
}

KxResult LayerOffset(XObject self, int32_t index, int32_t *x, int32_t *y) {
  Layer *l = LayerAt(self, index);
  if (!l)
    return KXe_FAILED;
  if (x)
    *x = l->offsetX;
  if (y)
    *y = l->offsetY;
  return 0;
}

KxResult LayerBlend(XObject self, int32_t index, float *opacity, int32_t *mode) {
  Layer *l = LayerAt(self, index);
  if (!l)
    return KXe_FAILED;
  if (opacity)
    *opacity = l->opacity;
  if (mode)
    *mode = l->blendMode;
  return 0;
}

KxResult ChannelName(XObject self, int32_t index, int32_t channel, const char **out) {
  Layer *l = LayerAt(self, index);
  // The bound is the size of the array, not the channel count of the layer's format: channel 3 of
  // a three-channel layer succeeds and yields an entry AddLayer did not fill.
  if (!l || channel < 0 || channel > 3)
    return KXe_FAILED;
  if (out)
    *out = l->channels[channel];
  return 0;
}

KxResult PropertyA(XObject self, int32_t index, int32_t *out) {
  Layer *l = LayerAt(self, index);
  if (!l)
    return KXe_FAILED;
  if (out)
    *out = l->propertyA;
  return 0;
}

KxResult PropertyB(XObject self, int32_t index, int32_t *out) {
  Layer *l = LayerAt(self, index);
  if (!l)
    return KXe_FAILED;
  if (out)
    *out = l->propertyB;
  return 0;
}

/* ---- The writable layered image interface ---------------------------------------------- */

KxResult AddLayer(XObject self, Image image, const char *name, const char *const *channels) {
  Layered *d = DataOf(self);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return KXe_FAILED;
  }
  Layer *l = (Layer *)StdAlloc(sizeof *l);
  // Arm 0 fires on failure alone, so a throw further down frees the half-built layer, while after
  // CkptEnd it belongs to the list.
  CkptArm1(0, FreeLayerArm, l);
  l->image = XObjectAddRef(image);
  if (image) {
    int32_t w, h;
    ImageGetSize(image, &w, &h);
    l->format = ImageGetFormat(image);
    // The size becomes the maximum per side, without regard to offsets: 100 x 50 with an 80 x 70
    // layer added becomes 100 x 70.
    if (w > d->width)
      d->width = w;
    if (h > d->height)
      d->height = h;
  }
  if (name && *name)
    l->name = StringCopy(name);
  int n = ImageFormatChannels(l->format);
  // The array holds four names, so a format with more channels gets none. The caller's array must
  // have an entry for each channel of the image's format.
  if (channels && image && n <= 4)
    for (int i = 0; i < n; i++)
      l->channels[i] = StringCopy(channels[i]);
  l->propertyA = -1;
  l->propertyB = 0;
  OrdAppend(&d->layers, l);
  CkptEnd();
  return 0;
}

KxResult SetKind(XObject self, int32_t index, int32_t code, const char *text) {
  Layer *l = LayerAt(self, index);
  if (!l)
    return KXe_FAILED;
  // StringSwap may throw; the checkpoint turns that into a result code for the caller.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  l->kindCode = code;
  StringSwap(&l->kindText, text && *text ? text : NULL);
  CkptEnd();
  return 0;
}

KxResult SetOffset(XObject self, int32_t index, int32_t x, int32_t y) {
  Layer *l = LayerAt(self, index);
  if (!l)
    return KXe_FAILED;
  l->offsetX = x;
  l->offsetY = y;
  return 0;
}

KxResult SetOpacity(XObject self, int32_t index, float opacity) {
  Layer *l = LayerAt(self, index);
  if (!l)
    return KXe_FAILED;
  l->opacity = opacity;
  return 0;
}

KxResult AddAttribute(XObject self, const char *name, const char *typeName, int32_t *index) {
  Layered *d = DataOf(self);
  if (!d->attributes)
    return KXe_NOTIMPL;
  return DynAttrAddAttribute(d->attributes, name, typeName, index);
}

// Position is the slot number callers use, so Size must stay at 3 and PropertyB at 12. The casts
// hide signature mismatches from the compiler.
XCOMMethod gLayeredMethods[] = {
    NULL,                       NULL,                      NULL,
    (XCOMMethod)Size,           (XCOMMethod)Count,         (XCOMMethod)LayerImage,
    (XCOMMethod)LayerName,      (XCOMMethod)LayerKind,     (XCOMMethod)LayerOffset,
    (XCOMMethod)LayerBlend,     (XCOMMethod)ChannelName,   (XCOMMethod)PropertyA,
    (XCOMMethod)PropertyB,
};
XCOMMethod gWritableMethods[] = {
    NULL,                   NULL,                     NULL,
    (XCOMMethod)AddLayer,   (XCOMMethod)SetKind,      (XCOMMethod)SetOffset,
    (XCOMMethod)SetOpacity, (XCOMMethod)AddAttribute,
};

}  // namespace

void ImageDefineLayered(void) {
  XCOMDefineObject(kLayeredType, LayeredRef);
  XCOMAddInterface(kLayeredType, &kLayeredIID, gLayeredMethods);
  XCOMAddInterface(kLayeredType, &kWritableLayeredIID, gWritableMethods);
  XCOMSetContainer(kLayeredType, LayeredContainer);
}

LayeredImage LayeredImageCreate(int32_t width, int32_t height, int32_t capacity) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Layered *d = (Layered *)StdAlloc(sizeof *d);
  CkptArm1(0, FreeRecordArm, d);
  d->width = width;
  d->height = height;
  // A capacity of zero or less, such as the -1 passed by the layered load callback, skips the
  // presizing.
  if (capacity > 0)
    OrdSetMax(&d->layers, (uint32_t)capacity);
  d->attributes = DynAttrSubAlloc(NULL);
  // Allocation comes last because the object takes over the record; a later throw would fire the
  // arm on a record the object already owns.
  LayeredImage image = XObjectAllocate(kLayeredType, d, &kLayeredIID);
  CkptEnd();
  return image;
}
