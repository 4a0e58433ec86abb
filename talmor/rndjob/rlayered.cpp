/*
** A render pass as a layered image whose lines are made only when a saver
** asks for them: one incremental layer per render output, its lines from
** a line function over the frame buffer, so a large pass is written
** without holding the processed image.
**
** Each layer's line producer holds one reference to the frame buffer it
** reads, from its creation to its end; a frame buffer recalled through the
** runtime (a "frameBuffer" object) or handed over by the provider is
** released through that object or the runtime's release callback when the
** producer moves on or ends.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/xcom.h>

#include "talmor/rndjob.h"

#include "rndjob/rndjobint.h"

namespace {

// Tells Drop how to give the frame buffer back: kHoldOwn is a counted reference, kHoldProvided
// goes to the release callback, and kHoldRecalled is borrowed from the recalled object, which is
// released separately.
enum HoldKind { kHoldNone, kHoldOwn, kHoldRecalled, kHoldProvided };

// The state behind one layer's incremental image. Creation fills it, ProduceLine may swap its
// frame buffer between lines, and EndProducer frees it. renderBuffer is borrowed from frameBuffer,
// so the two are set and cleared together.
struct LineProducer {
  int32_t slotIndex, passIndex;
  XFrameBuffer *frameBuffer;
  XObject renderBuffer;
  int32_t outputIndex;
  FrameBufferProviderFunc provider;
  FrameBufferReleaseFunc release;
  FrameBufferLineFunc lineFunction;
  int32_t width, height, channels;
  float *line; /* width x 4 floats */
  int32_t hold;  /* how frameBuffer is held (HoldKind) */
  XObject recalled; /* the recalled "frameBuffer" object, one reference */
};

/* Lets go of the frame buffer the producer holds, the way it was taken. */
void Drop(LineProducer *p) {
  if (p->hold == kHoldOwn)
    XFrameBufferDestroy(p->frameBuffer);
  else if (p->hold == kHoldProvided && p->release)
    p->release(p->frameBuffer);
  // Tested apart from the hold kind because the recalled object is what keeps a recalled frame
  // buffer alive; frameBuffer must not be used after this release.
  if (p->recalled)
    XObjectRelease(p->recalled);
  p->recalled = NULL;
  p->frameBuffer = NULL;
  // A null renderBuffer is the signal that makes ProduceLine recall the frame.
  p->renderBuffer = NULL;
  p->hold = kHoldNone;
}

// Returns a borrowed pointer that is valid while the frame buffer is held. The list position
// equals the output index; a null frame buffer, a negative index or a missing entry gives NULL.
XObject BufferAt(XFrameBuffer *fb, int32_t n) {
  Buffer *b = fb && n >= 0 ? (Buffer *)EListByIndex(&fb->buffers, n) : NULL;
  return b ? b->renderBuffer : NULL;
}

/* Recalls the stored frame through the runtime, then asks the provider. */
void Recall(LineProducer *p) {
  const RenderJobFuncs *funcs = RndJob_Funcs();
  XObject object = NULL;
  // On failure the producer stays without a render buffer, so the next line asked for tries the
  // recall again.
  if (!funcs || !funcs->RSrv_FrameRecall ||
      funcs->RSrv_FrameRecall(p->slotIndex, p->passIndex, NULL, &object) < 0 || !object)
    return;
  XFrameBuffer *fb = XFrameBufferFromExport(object);
  if (!fb) {
    XObjectRelease(object);
    return;
  }
  p->recalled = object;
  p->hold = kHoldRecalled;
  p->frameBuffer = fb;
  p->renderBuffer = BufferAt(fb, p->outputIndex);
  // The provider is given the recalled frame's settings, so the recalled object can be released
  // only after the provider returns. From then on the provider's frame buffer replaces the
  // recalled one, and if it gave none the producer holds nothing.
  if (p->provider) {
    XFrameBuffer *given = NULL;
    p->provider(fb->settings, p->slotIndex, p->passIndex, &given);
    XObjectRelease(p->recalled);
    p->recalled = NULL;
    p->hold = given ? kHoldProvided : kHoldNone;
    p->frameBuffer = given;
    p->renderBuffer = BufferAt(given, p->outputIndex);
  }
}

// Returns the producer's own line buffer, which the next call overwrites. With no frame or no
// input line it returns that buffer as it stands: zeros at first, later the last line copied.
void *ProduceLine(void *data, ImagePixelFormat format, int32_t y) {
  LineProducer *p = (LineProducer *)data;
  // The frame buffer may have moved on to another pass since the layer was made; its pixels no
  // longer belong to this layer, so it is let go and the stored pass is recalled below.
  if (p->frameBuffer && p->frameBuffer->passIndex != p->passIndex)
    Drop(p);
  if (!p->renderBuffer) {
    if (p->frameBuffer)
      Drop(p);
    Recall(p);
  }
  if (!p->renderBuffer)
    return p->line;
  /* The layer's own (floating-point) format is the one asked for: a float line is not
     dithered as an 8-bit one would be. */
  const float *in = p->lineFunction(p->frameBuffer, p->renderBuffer, p->outputIndex, y, (int32_t)format);
  if (!in)
    return p->line;
  if (p->channels < 3) {
    memcpy(p->line, in, sizeof(float) * (size_t)p->width);
  } else {
    // The input has three floats per pixel, the output p->channels. With four channels, pixel 2
    // reads floats 6 to 8 and writes floats 8 to 10; float 11 keeps the zero set at creation.
    for (int32_t x = 0; x < p->width; x++)
      for (int k = 0; k < 3; k++)
        p->line[(size_t)p->channels * x + k] = in[3 * (size_t)x + k];
  }
  return p->line;
}

void EndProducer(void *data) {
  LineProducer *p = (LineProducer *)data;
  Drop(p);
  // The size passed here must match the allocation made at creation: four floats per pixel,
  // whatever the channel count.
  FreeHeap(p->line, sizeof(float) * 4 * (size_t)p->width);
  FreeHeap(p, sizeof *p);
}

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

}  // namespace

// Writes at most count names, each cut to 511 characters; entries beyond those written are left
// untouched, so the caller clears the array first.
void ImageChannelLayerNames(const RenderProcess *process, const char *layer, char (*names)[512],
                            int32_t count) {
  const char *effect = RenderEffectFromType(process->outputType);
  if (!effect)
    effect = "unknown";
  // An unnamed first item of these three effects gets bare channel names: "shade.color" gives R,
  // G, B and "depth" gives Z. Other effects fall through to layer-prefixed names.
  if (process->unnamed && process->itemIndex <= 1) {
    const char *const *own = NULL;
    static const char *const kColor[] = {"R", "G", "B"}, *const kAlpha[] = {"A"}, *const kZ[] = {"Z"};
    int32_t n = 0;
    if (!strcmp(effect, "shade.color"))
      own = kColor, n = 3;
    else if (!strcmp(effect, "shade.alpha"))
      own = kAlpha, n = 1;
    else if (!strcmp(effect, "depth"))
      own = kZ, n = 1;
    if (own) {
      for (int32_t i = 0; i < n && i < count; i++)
        snprintf(names[i], 512, "%s", own[i]);
      return;
    }
  }
  static const char kSuffix[] = "RGBA";
  // A single channel is named as alpha, "layer.A", whereas three channels give "layer.R",
  // "layer.G" and "layer.B".
  if (count == 1) {
    snprintf(names[0], 512, "%s.A", layer);
    return;
  }
  for (int32_t i = 0; i < count && i < 4; i++)
    snprintf(names[i], 512, "%s.%c", layer, kSuffix[i]);
}

LayeredImage XFrameBufferPassAsLayeredImageByLine(XFrameBuffer *fb, int32_t width, int32_t height,
                                                  FrameBufferProviderFunc provider,
                                                  FrameBufferReleaseFunc release,
                                                  FrameBufferLineFunc lineFunction,
                                                  FrameBufferLayersDoneFunc done, void *doneData,
                                                  XObject monitor, int32_t *count) {
  (void)monitor;
  RenderSettings *s = fb ? fb->settings : NULL;
  if (!s || s->outputCount < 1 || !lineFunction)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // Two stereo compositions double the line width, so a width of 640 gives layers of 1280 pixels.
  // The line buffers and images below must use this width, not the parameter.
  const int32_t layerWidth =
      (s->renderFlags & 3) && (s->stereoComposition == 7 || s->stereoComposition == 9) ? 2 * width : width;
  LayeredImage layered = LayeredImageCreate(layerWidth, height, s->outputCount);
  // Armed with 0, the result is released only on failure, since it is returned to the caller; the
  // working references armed with 1 are also released at CkptEnd.
  CkptArm1(0, ReleaseArm, layered);
  XObject writable = XObjectMorph(layered, GUIDLookup(WRITABLELAYERED_IID_TEXT));
  CkptArm1(1, ReleaseArm, writable);
  int32_t added = 0;
  for (int32_t i = 0; i < s->outputCount; i++) {
    RenderProcess process;
    memset(&process, 0, sizeof process);
    RenderOutputToRenderProcess(&s->outputs[i], &process, s);
    LineProducer *p = (LineProducer *)StdAlloc(sizeof *p);
    memset(p, 0, sizeof *p);
    p->width = layerWidth;
    p->line = (float *)StdAlloc(sizeof(float) * 4 * (size_t)layerWidth);
    memset(p->line, 0, sizeof(float) * 4 * (size_t)layerWidth);
    p->slotIndex = fb->slotIndex;
    p->passIndex = fb->passIndex;
    p->frameBuffer = fb;
    // One reference per layer, given back by Drop, lets the lines be produced after the caller has
    // let go of the frame buffer.
    __atomic_add_fetch(&fb->refCount, 1, __ATOMIC_ACQ_REL);
    p->hold = kHoldOwn;
    p->renderBuffer = BufferAt(fb, i);
    p->outputIndex = i;
    p->provider = provider;
    p->release = release;
    p->lineFunction = lineFunction;
    p->height = height;
    p->channels = process.components;
    const ImagePixelFormat format = p->channels == 1 ? IMAGE_GREYFP : p->channels == 4 ? IMAGE_RGBAFP : IMAGE_RGBFP;
    Image image = ImageCreateIncremental(format, layerWidth, height, ProduceLine, p, EndProducer);
    // Without an image nothing else will end the producer, so it is ended here; once the image
    // exists, EndProducer is its callback and must not be called directly.
    if (!image) {
      EndProducer(p);
      CkptThrow(KXe_OUTOFMEMORY);
    }
    CkptArm1(1, ReleaseArm, image);
    const char *name = s->outputs[i].name[0] ? s->outputs[i].name : "layer";
    const size_t namesBytes = 4 * 512;
    char(*channelNames)[512] = (char(*)[512])StdAlloc(namesBytes);
    CkptArm2PS(1, FreeHeap, channelNames, namesBytes);
    memset(channelNames, 0, namesBytes);
    const int32_t n = p->channels == 1 ? 1 : p->channels;
    ImageChannelLayerNames(&process, name, channelNames, n);
    const char *list[4] = {channelNames[0], channelNames[1], channelNames[2], channelNames[3]};
    const KxResult code =
        XCOM_METHOD(writable, WLAYERED_SLOT_ADD, LayeredAddFunc)(writable, image, name, list);
    if (code < 0)
      CkptThrow(code);
    added++;
  }
  // Runs after all layers are added and before any line is requested by the save below, so the
  // callback can still add to the image.
  if (done)
    done(doneData, layered);
  if (count)
    *count = added;
  CkptEnd();
  return layered;
}

KxResult XFrameBufferSavePassByLine(XFrameBuffer *fb, int32_t width, int32_t height,
                                    const char *format, const char *fileName,
                                    FrameBufferProviderFunc provider, FrameBufferReleaseFunc release,
                                    FrameBufferLineFunc lineFunction, FrameBufferLayersDoneFunc done,
                                    void *doneData, XObject monitor, XObject message) {
  // Failures end here as a result code instead of being passed on, including those the layered
  // image builder propagates.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t count = 0;
  LayeredImage layered = XFrameBufferPassAsLayeredImageByLine(fb, width, height, provider, release,
                                                              lineFunction, done, doneData, monitor,
                                                              &count);
  // NULL without a raised error means the builder refused its arguments, such as settings with no
  // outputs.
  if (!layered) {
    CkptEnd();
    return KXe_FAILED;
  }
  CkptArm1(1, ReleaseArm, layered);
  const KxResult code = LayeredImageSave(layered, format, fileName, monitor, message);
  CkptEnd();
  // Negative codes are failures and are returned unchanged; any other code becomes 0, provided at
  // least one layer was added.
  if (code < 0)
    return code;
  return count > 0 ? 0 : KXe_FAILED;
}
