/*
** Image-processing objects: one set of post-processing settings outside a
** render, adjusted through the "imageprocessing" interface of objects of
** type "imageprocessing.internal", made by ImageProcessingCreate or the
** "imageprocessingservice" interface of "global".  Every change is
** announced on the "imageprocessingglobal" port with a copy of the
** object's name.
**
** An object owns its name, a copy of its colour-space name and one
** reference to its colour mapping; every store of a mapping releases the
** one held, and so does the object's end.
**
** Slot 3 makes read views (imgread.cpp); slots 11 and 12 copy a frame
** buffer's output through one (rbufimage.cpp).
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/color.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/port.h>
#include <brevik/xcom.h>

#include "talmor/rndjob.h"

#include "rndjob/rndjobint.h"

// Keeps one record of image-processing settings per object and exposes it through a table of slot
// methods. Setters store a value, bring derived values such as inverses and exposure up to date,
// and then notify listeners by name through a port. GetProcess and SetProcess exchange the record
// with a RenderProcess, and LoadFrameBuffer and StoreFrameBuffer with one output of a frame
// buffer. CopyOutput and ApplyWithFlags use the settings on images and branch by stereo eye.
// ServiceCreate makes the record and ObjectRef frees it at the last release, so
// RndJob_DefineImageProcessing must have registered the type first.
#define IPROC_TYPE "imageprocessing.internal"

/* The instance record of an image-processing object. */
typedef struct ImageProcessingSettings {
  // An owned copy, or null. Without a name the object's changes are not announced.
  char *name;
  uint32_t flags;
  float sourceGamma;
  // For stereo work stereoEye selects 0 the left or current eye, 1 the right and 2 both. The
  // setter does not limit the range, so code that switches on it needs a branch for other values.
  int32_t sideBySide, enabled, stereoEye, stereoComposition;
  int32_t bloom;
  float bloomThreshold, bloomRadius;
  float vignette;
  float invWidth, invHeight;
  // Filled from the render settings by LoadFrameBuffer and zero before that. GetProcess works out
  // the inverse sizes from these two.
  float width, height;
  // Each inv field is the reciprocal of the gray or white level it is named after. Code that
  // writes one of the pair must write the other too.
  float inputBlack, inputGray, invInputGray, white, exposure;
  float minRed, redGray, invRedGray, redWhite, invRedWhite;
  float minGreen, greenGray, invGreenGray, greenWhite, invGreenWhite;
  float minBlue, blueGray, invBlueGray, blueWhite, invBlueWhite;
  int32_t exposureType;
  float iso, shutter, fStop;
  int32_t toneMap;
  float toneAmount;
  float hueOffset, saturation, colorization;
  // SetTarget computes targetHSV from targetColor, so the two describe the same colour.
  float targetColor[3], targetHSV[3];
  float outputBlack, outputWhite;
  float outputMinRed, outputMaxRed, outputMinGreen, outputMaxGreen, outputMinBlue, outputMaxBlue;
  float gamma, invGamma;
  char *colorSpaceName;     /* owned copy, or null */
  XObject colorMapping;     /* one reference, or null */
} ImageProcessingSettings;

// The short name keeps the member pointers in the slot table readable.
typedef ImageProcessingSettings S;

// The cast is not checked: self has to be an interface of an object of this type, whose instance
// data is the settings record.
static S *Rec(XObject self) { return (S *)((XCOMInstance *)self->instance)->data; }

// The text is decoded on first use into a static, so the returned pointer stays valid and is the
// same for each call. If decoding fails, the next call tries again.
const GUID *RndJob_IProcIID(void) {
  static GUID iid;
  static int decoded;
  if (!decoded)
    decoded = GUIDDecode(&iid, IMAGEPROCESSING_IID_TEXT) != NULL;
  return &iid;
}

static const GUID *ServiceIID(void) {
  static GUID iid;
  static int decoded;
  if (!decoded)
    decoded = GUIDDecode(&iid, IMAGEPROCESSINGSERVICE_IID_TEXT) != NULL;
  return &iid;
}

/* ---- Notices ------------------------------------------------------------------------------------- */

static void Announce(const char *name, uint32_t event) {
  // The listener gets a copy because it could rename the object during the notice, which frees the
  // stored name. The copy is freed right after PortNotify, so a listener must not keep the
  // pointer.
  Port *port = RndJob_IProcPort();
  if (!name || !port)
    return;
  char *copy = StringCopy(name);
  PortNotify(port, port, event, (uint64_t)(uintptr_t)copy);
  StringFree(copy);
}

static void Notify(XObject self, uint32_t event) { Announce(Rec(self)->name, event); }

/* Bit 0x40000000: the listener's slot 3 (name, event); 0x80000001 its slot 4 (name). */
typedef void (*ListenerChangedFunc)(XObject self, const char *name, uint32_t event);
typedef void (*ListenerAllFunc)(XObject self, const char *name);

// Unpacks what Announce sent and calls the listener's method. The value 0x80000001 lacks bit
// 0x40000000, so the two tests cannot both match; an event that matches neither is dropped.
void RndJob_IProcDispatch(XObject ifc, void *, uint32_t event, uint64_t data) {
  const char *name = (const char *)(uintptr_t)data;
  if (event == 0x80000001u)
    XCOM_METHOD(ifc, 4, ListenerAllFunc)(ifc, name);
  else if (event & 0x40000000u)
    XCOM_METHOD(ifc, 3, ListenerChangedFunc)(ifc, name, event);
}

// Lets other code send the notice that SetSpaceName sends. A null object is accepted and does
// nothing.
KxResult IProc_NotifyColorspaceSet(XObject object) {
  if (object)
    Notify(object, IPROC_EVENT_VIGNETTE_COLORSPACE);
  return 0;
}

/* ---- Colour mapping and colour-space name ------------------------------------------------------------ */

static void HoldMapping(S *r, XObject mapping) {
  // The new reference is taken before the old one is dropped. If the same mapping is set again and
  // this record holds its last reference, the other order would destroy it before it could be
  // kept.
  if (mapping)
    XObjectAddRef(mapping);
  if (r->colorMapping)
    XObjectRelease(r->colorMapping);
  r->colorMapping = mapping;
}

static void CopySpaceName(S *r, const char *text) {
  // Copying before freeing allows text to be the record's own string, as returned by GetSpaceName.
  // A null text just drops the name.
  char *copy = text ? StringCopy(text) : NULL;
  if (r->colorSpaceName)
    StringFree(r->colorSpaceName);
  r->colorSpaceName = copy;
}

/* ---- Reset and the process record ------------------------------------------------------------------ */

static void Defaults(S *r) {
  // Neutral values: each level starts together with a matching inverse. The name, colour-space
  // name, source gamma, sideBySide and frame size are left alone, so they survive a reset.
  r->flags = RPROCf_DEFAULT;
  r->enabled = 1;
  r->stereoEye = r->stereoComposition = 0;
  r->bloom = 0;
  r->bloomThreshold = 1.0f;
  r->bloomRadius = 0.02f;
  r->vignette = 0;
  r->inputBlack = 0;
  r->inputGray = r->invInputGray = r->white = r->exposure = 1.0f;
  r->minRed = r->minGreen = r->minBlue = 0;
  r->redGray = r->invRedGray = r->redWhite = r->invRedWhite = 1.0f;
  r->greenGray = r->invGreenGray = r->greenWhite = r->invGreenWhite = 1.0f;
  r->blueGray = r->invBlueGray = r->blueWhite = r->invBlueWhite = 1.0f;
  r->exposureType = 0;
  r->iso = 100.0f;
  r->shutter = 1.0f / 48;
  r->fStop = 4.0f;
  r->toneMap = 0;
  r->toneAmount = 0;
  r->hueOffset = 0;
  r->saturation = 1.0f;
  r->colorization = 0;
  r->targetColor[0] = r->targetColor[1] = r->targetColor[2] = 1.0f;
  r->targetHSV[0] = r->targetHSV[1] = 0;
  r->targetHSV[2] = 1.0f;
  r->outputBlack = 0;
  r->outputWhite = 1.0f;
  r->outputMinRed = r->outputMinGreen = r->outputMinBlue = 0;
  r->outputMaxRed = r->outputMaxGreen = r->outputMaxBlue = 1.0f;
  r->gamma = r->invGamma = 1.0f;
  // Releases the mapping held so far, which is why the record's pointer must be null or valid
  // before the first reset.
  HoldMapping(r, NULL);
}

/* The twenty level fields, inputBlack ... invBlueWhite, in the order both records keep them. */
#define IPROC_LEVELS(X)                                                                          \
  X(inputBlack) X(inputGray) X(invInputGray) X(white) X(exposure) X(minRed) X(redGray)         \
  X(invRedGray) X(redWhite) X(invRedWhite) X(minGreen) X(greenGray) X(invGreenGray)            \
  X(greenWhite) X(invGreenWhite) X(minBlue) X(blueGray) X(invBlueGray) X(blueWhite)            \
  X(invBlueWhite)
// Both lists are expanded with a COPY macro that uses the name on each side of the assignment. A
// listed field must therefore exist under the same name in the settings, RenderProcess and
// RenderOutputProcess; one that is not listed is not copied here.
#define IPROC_OUTPUTS(X)                                                                         \
  X(outputBlack) X(outputWhite) X(outputMinRed) X(outputMaxRed) X(outputMinGreen)              \
  X(outputMaxGreen) X(outputMinBlue) X(outputMaxBlue) X(gamma) X(invGamma)

// The record is filled field by field, and nothing is allocated or referenced for the caller.
static void GetProcess(const S *r, RenderProcess *p) {
  p->flags = r->flags;
  p->sourceGamma = r->sourceGamma;
  p->sideBySide = r->sideBySide;
  p->enabled = r->enabled;
  p->stereoEye = r->stereoEye;
  p->stereoComposition = r->stereoComposition;
  p->exposureType = r->exposureType;
  p->iso = r->iso;
  p->shutter = r->shutter;
  // The lower limit is applied here as well because LoadFrameBuffer takes over the output's fStop
  // as it is.
  p->fStop = (float)((double)r->fStop > 0.0001 ? (double)r->fStop : 0.0001);
  p->toneMap = r->toneMap;
  p->toneAmount = r->toneAmount;
  p->bloom = r->bloom;
  p->bloomThreshold = r->bloomThreshold;
  p->bloomRadius = r->bloomRadius;
  p->vignette = r->vignette;
  /* A size never loaded gives no vignette radius (the vignette then does nothing). */
  p->invWidth = r->width > 0 ? 1.0f / r->width : 0.0f;
  // Height follows the same rule as width: 1080 gives 1/1080, and 0 gives 0 without a division.
  p->invHeight = r->height > 0 ? 1.0f / r->height : 0.0f;
#define COPY(f) p->f = r->f;
  IPROC_LEVELS(COPY)
  IPROC_OUTPUTS(COPY)
#undef COPY
  p->hueOffset = r->hueOffset;
  p->saturation = r->saturation;
  p->colorization = r->colorization;
  for (int i = 0; i < 3; i++) {
    p->targetColor[i] = r->targetColor[i];
    p->targetHSV[i] = r->targetHSV[i];
  }
  // The name and the mapping are borrowed. They stay valid while the object keeps them, so a
  // caller that needs them longer must take its own copy and reference.
  p->colorSpaceName = r->colorSpaceName;
  p->colorMapping = r->colorMapping;
}

// The flags, source gamma and sideBySide of the record are not taken over; those have setters of
// their own.
static void SetProcess(S *r, const RenderProcess *p) {
  r->enabled = p->enabled;
  r->stereoEye = p->stereoEye;
  r->stereoComposition = p->stereoComposition;
  r->exposureType = p->exposureType;
  r->iso = p->iso;
  r->shutter = p->shutter;
  // A zero, negative or tiny fStop is raised to 0.0001, the same limit GetProcess uses.
  r->fStop = p->fStop > 0.0001f ? p->fStop : 0.0001f;
  r->toneMap = p->toneMap;
  r->toneAmount = p->toneAmount;
  r->bloom = p->bloom;
  r->bloomThreshold = p->bloomThreshold;
  r->bloomRadius = p->bloomRadius;
  r->vignette = p->vignette;
  r->invWidth = p->invWidth;
  r->invHeight = p->invHeight;
#define COPY(f) r->f = p->f;
  IPROC_LEVELS(COPY)
  IPROC_OUTPUTS(COPY)
#undef COPY
  r->hueOffset = p->hueOffset;
  r->saturation = p->saturation;
  r->colorization = p->colorization;
  for (int i = 0; i < 3; i++) {
    r->targetColor[i] = (float)p->targetColor[i];
    r->targetHSV[i] = (float)p->targetHSV[i];
  }
  // The object takes its own reference and, below, its own copy of the name. A record filled by
  // GetProcess from this same object can be passed back, since both helpers secure the new value
  // before dropping the old.
  HoldMapping(r, (XObject)p->colorMapping);
  CopySpaceName(r, p->colorSpaceName);
}

/* ---- Frame buffers ------------------------------------------------------------------------------------ */

static RenderOutput *OutputOf(XObject frameBuffer, int32_t index, RenderSettings **settings) {
  // Finds the settings and the output behind an exported frame buffer. On failure it returns null
  // and leaves *settings untouched.
  XFrameBuffer *fb = XFrameBufferFromExport(frameBuffer);
  RenderSettings *s = fb ? fb->settings : NULL;
  // The index is checked against the size of the outputs array, not against the number of outputs
  // in use.
  if (!s || index < 0 || index >= RENDER_MAX_OUTPUTS)
    return NULL;
  *settings = s;
  return &s->outputs[index];
}

static KxResult LoadFrameBuffer(XObject self, XObject frameBuffer, int32_t index) {
  S *r = Rec(self);
  RenderSettings *s = NULL;
  RenderOutput *out = OutputOf(frameBuffer, index, &s);
  if (!out)
    return KXe_BADARG;
  const RenderOutputProcess *o = &out->process;
  // When the render has stereo bits, all flags except 0x01000000 are switched on. That includes
  // bit 0, so Apply then takes the stereo route.
  r->flags = (s->renderFlags & 3) ? 0xfeffffffu : RPROCf_DEFAULT;
  r->sourceGamma = 1.0f;
  r->sideBySide = 0;
  r->enabled = o->enabled;
  r->stereoEye = s->stereoEye;
  r->stereoComposition = s->stereoComposition;
  r->exposureType = o->exposureType;
  r->iso = o->iso;
  r->shutter = o->shutter;
  r->fStop = o->fStop;
  r->toneMap = o->toneMap;
  r->toneAmount = o->toneAmount;
  r->bloom = o->bloom;
  r->bloomThreshold = o->bloomThreshold;
  r->bloomRadius = o->bloomRadius;
  r->vignette = o->vignette;
  r->width = (float)s->width;
  r->height = (float)s->height;
  // The test avoids dividing by zero for settings that have no size yet.
  r->invWidth = s->width > 0 ? 1.0f / r->width : 0.0f;
  r->invHeight = s->height > 0 ? 1.0f / r->height : 0.0f;
#define COPY(f) r->f = o->f;
  IPROC_LEVELS(COPY)
  IPROC_OUTPUTS(COPY)
#undef COPY
  r->hueOffset = o->hueOffset;
  r->saturation = o->saturation;
  r->colorization = o->colorization;
  // The byte copy relies on the output's arrays holding floats like the record's. SetProcess
  // converts element by element instead.
  memcpy(r->targetColor, o->targetColor, sizeof r->targetColor);
  memcpy(r->targetHSV, o->targetHSV, sizeof r->targetHSV);
  // The object adds a reference of its own, so the mapping stays alive even if the frame buffer
  // later drops it.
  HoldMapping(r, (XObject)o->colorMapping);
  CopySpaceName(r, out->colorSpace);
  return 0;
}

// The reverse of LoadFrameBuffer for one output. The render flags, size, source gamma and
// sideBySide are not written back.
static KxResult StoreFrameBuffer(XObject self, XObject frameBuffer, int32_t index) {
  const S *r = Rec(self);
  RenderSettings *s = NULL;
  RenderOutput *out = OutputOf(frameBuffer, index, &s);
  if (!out)
    return KXe_BADARG;
  RenderOutputProcess *o = &out->process;
  o->enabled = r->enabled;
  o->exposureType = r->exposureType;
  o->iso = r->iso;
  o->shutter = r->shutter;
  o->fStop = r->fStop;
  o->toneMap = r->toneMap;
  o->toneAmount = r->toneAmount;
  o->bloom = r->bloom;
  o->bloomThreshold = r->bloomThreshold;
  o->bloomRadius = r->bloomRadius;
  o->vignette = r->vignette;
#define COPY(f) o->f = r->f;
  IPROC_LEVELS(COPY)
  IPROC_OUTPUTS(COPY)
#undef COPY
  o->hueOffset = r->hueOffset;
  o->saturation = r->saturation;
  o->colorization = r->colorization;
  memcpy(o->targetColor, r->targetColor, sizeof o->targetColor);
  memcpy(o->targetHSV, r->targetHSV, sizeof o->targetHSV);
  o->colorMapping = r->colorMapping;
  // The stereo choices belong to the settings shared by the outputs, so storing through one output
  // changes them for the others too.
  s->stereoEye = r->stereoEye;
  s->stereoComposition = r->stereoComposition;
  strncpy(out->colorSpace, r->colorSpaceName ? r->colorSpaceName : "", sizeof out->colorSpace - 1);
  // strncpy adds no terminator when the name fills the space, so the last byte is set here. A name
  // that is too long is cut short.
  out->colorSpace[sizeof out->colorSpace - 1] = 0;
  return 0;
}

/* ---- Interface methods ----------------------------------------------------------------------------------- */

namespace {

template <class T>
T AtLeast(T v, T lo) {
  return v < lo ? lo : v;
}
template <class T>
T AtMost(T v, T hi) {
  return v > hi ? hi : v;
}
// Values outside the range become its nearest end: -0.2 gives 0 and 1.5 gives 1.
float Clamp01(double v) { return (float)(v < 0 ? 0 : v > 1 ? 1 : v); }

// The member pointer is a template argument, so each field gets a plain function of its own that
// fits a slot of the method table.
template <float S::*F>
KxResult GetF(XObject self, double *out) {
  *out = Rec(self)->*F;
  return 0;
}
template <int32_t S::*F>
KxResult GetI(XObject self, int32_t *out) {
  *out = Rec(self)->*F;
  return 0;
}
template <float S::*F, uint32_t E>
KxResult SetF(XObject self, double v) {
  // The value is stored before the notice goes out, so a listener that reads it back sees the new
  // one. The notice is sent even when the value did not change.
  Rec(self)->*F = (float)v;
  Notify(self, E);
  return 0;
}
template <int32_t S::*F, uint32_t E>
KxResult SetI(XObject self, int32_t v) {
  Rec(self)->*F = v;
  Notify(self, E);
  return 0;
}
template <float S::*F, uint32_t E>
KxResult SetF01(XObject self, double v) {
  Rec(self)->*F = Clamp01(v);
  Notify(self, E);
  return 0;
}
template <float S::*F, uint32_t E, int kMax>
KxResult SetFMax(XObject self, double v) {
  // Only the upper end is limited: with kMax 1, a value of 1.5 is stored as 1, and -0.5 stays
  // -0.5.
  Rec(self)->*F = (float)AtMost(v, (double)kMax);
  Notify(self, E);
  return 0;
}
/* A gray level of at least 0.01 and its inverse. */
template <float S::*F, float S::*INV, uint32_t E>
KxResult SetGray(XObject self, double v) {
  S *r = Rec(self);
  // The limit keeps the reciprocal finite: 0.5 gives an inverse of 2, while 0 becomes 0.01 with an
  // inverse of about 100. The inverse is taken from the stored float, so the pair agrees.
  r->*F = (float)AtLeast(v, 0.01);
  r->*INV = 1.0f / (r->*F);
  Notify(self, E);
  return 0;
}
/* A channel white level of at least 0.0001 and its inverse. */
template <float S::*F, float S::*INV, uint32_t E>
KxResult SetChannelWhite(XObject self, double v) {
  S *r = Rec(self);
  // White levels may go lower than gray ones: 0 becomes 0.0001, with an inverse of about 10000.
  r->*F = (float)AtLeast(v, 0.0001);
  r->*INV = 1.0f / (r->*F);
  Notify(self, E);
  return 0;
}

// The exposure is derived, so a setter must store its new input first and call this afterwards.
void Reexpose(S *r) { r->exposure = RenderOutputExposure(r->exposureType, r->white, r->iso, r->shutter, r->fStop); }

KxResult ReadView(XObject self, XObject *out) {
  *out = NULL;
  // The output is already null when the checkpoint opens, so a failure inside returns its code and
  // leaves no half-made view behind. On success the caller owns the view and has to release it.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = RndJob_IProcReadViewCreate(self);
  CkptEnd();
  return 0;
}
KxResult SetName(XObject self, const char *text) {
  S *r = Rec(self);
  // Copied before the old name is freed, so passing in the pointer that GetName returned works.
  char *copy = text ? StringCopy(text) : NULL;
  if (r->name)
    StringFree(r->name);
  r->name = copy;
  return 0;
}
// Returns the stored pointer itself, which is valid until the name is set again or the object
// ends.
KxResult GetName(XObject self, const char **out) {
  *out = Rec(self)->name;
  return 0;
}
KxResult Reset(XObject self) {
  Defaults(Rec(self));
  Notify(self, IPROC_EVENT_ALL);
  return 0;
}
KxResult GetProcessSlot(XObject self, RenderProcess *p) {
  GetProcess(Rec(self), p);
  return 0;
}
KxResult SetProcessSlot(XObject self, const RenderProcess *p) {
  SetProcess(Rec(self), p);
  Notify(self, IPROC_EVENT_ALL);
  return 0;
}
void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* The stereo eye bits of the frame buffer's settings (0 mono, 2 the right eye only). */
int32_t EyeBits(const XFrameBuffer *fb) { return fb->settings ? (int32_t)(fb->settings->renderFlags & 3) : 0; }

/* One eye of output n into image through the view; failures of the copy returned. */
KxResult CopyEye(XFrameBuffer *fb, XObject view, int32_t n, XObject image, double x, double y,
                 double zoom, uint32_t flags) {
  // The release is armed on the checkpoint opened by CopyOutput, so this helper must be called
  // inside one. The interface stays held until that checkpoint ends.
  XObject writable = XObjectMorph(image, GUIDLookup(WRITABLEIMAGE_IID_TEXT));
  CkptArm1(1, ReleaseArm, writable);
  // The slot and pass are the frame buffer's current ones. The position is cut to whole pixels, so
  // x = 10.7 becomes 10.
  return BufferCopyToImage(fb, NULL, n, fb->slotIndex, fb->passIndex, writable,
                           (int32_t)ImageGetFormat(writable), (int32_t)x, (int32_t)y, zoom, view,
                           flags);
}

/*
** Slots 11 and 12: output n of the "frameBuffer" object into the image
** through a read view of this object (none: 0, nothing copied).  stereo:
** with flags bit 0 on a stereo frame buffer, stereoEye picks the current
** eye (0), the right eye (1, the left selected again after) or both
** composed with StereoCompose (2); other values copy nothing.
*/
KxResult CopyOutput(XObject self, XObject frameBuffer, int32_t n, XObject image, double x, double y,
                    double zoom, uint32_t flags, int stereo) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject view = NULL;
  if (ReadView(self, &view) != 0 || !view) {
    CkptEnd();
    return 0;
  }
  // From here on the view is released however the function ends, including through the throw just
  // below.
  CkptArm1(1, ReleaseArm, view);
  XFrameBuffer *fb = XFrameBufferFromExport(frameBuffer);
  // The throw leaves through the checkpoint, so the caller receives KXe_BADARG from the
  // CkptLatchCode return above.
  if (!fb)
    CkptThrow(KXe_BADARG);
  KxResult code = 0;
  // Three cases share the plain copy: a caller that did not ask for stereo, flags without the
  // stereo bit, and a frame buffer with a single eye.
  if (!stereo || !(flags & RPROCf_STEREO) || !EyeBits(fb)) {
    // A render of the right eye alone has its picture on that side, so that side is selected
    // before copying.
    if (EyeBits(fb) == 2)
      BufferSetEyeSide(fb, 1);
    code = CopyEye(fb, view, n, image, x, y, zoom, flags);
  } else if (Rec(self)->stereoEye == 0) {
    code = CopyEye(fb, view, n, image, x, y, zoom, flags);
  } else if (Rec(self)->stereoEye == 1) {
    // The eye selection is state of the frame buffer, not of this call, so it is put back to the
    // left eye after the copy.
    BufferSetEyeSide(fb, 1);
    CopyEye(fb, view, n, image, x, y, zoom, flags);
    code = BufferSetEyeSide(fb, 0);
  } else if (Rec(self)->stereoEye == 2) {
    Image target = XObjectMorph(image, GUIDLookup(IMAGE_IID_TEXT));
    CkptArm1(1, ReleaseArm, target);
    int32_t w = 0, h = 0;
    ImageGetSize(target, &w, &h);
    // The pair takes the target's format and size, so each eye is copied at full size before the
    // two are composed.
    Image pair = StereoImageCreate(ImageGetFormat(target), w, h);
    CkptArm1(1, ReleaseArm, pair);
    Image left = StereoImageLeft(pair), right = StereoImageRight(pair);
    CkptArm1(1, ReleaseArm, left);
    CkptArm1(1, ReleaseArm, right);
    CopyEye(fb, view, n, left, x, y, zoom, flags);
    // The left picture is copied before this switch and the right one after it. The left eye is
    // selected again before composing.
    BufferSetEyeSide(fb, 1);
    CopyEye(fb, view, n, right, x, y, zoom, flags);
    BufferSetEyeSide(fb, 0);
    code = StereoCompose(self, pair, image);
  }
  CkptEnd();
  return code;
}
KxResult OutputToImage(XObject self, XObject frameBuffer, int32_t n, XObject image, double x,
                       double y, double zoom) {
  return CopyOutput(self, frameBuffer, n, image, x, y, zoom, 0x80000000u, 0);
}
KxResult OutputToImageStereo(XObject self, XObject frameBuffer, int32_t n, XObject image, double x,
                             double y, double zoom, uint32_t flags) {
  return CopyOutput(self, frameBuffer, n, image, x, y, zoom, flags, 1);
}
// Fills slots 13 and 14, which report success without doing anything.
KxResult Nothing(XObject) { return 0; }
// The flags argument decides between mono and stereo for this call, while the eye still comes from
// the object. An eye value other than 0, 1 or 2 gives KXe_FAILED.
KxResult ApplyWithFlags(XObject self, XObject source, XObject destination, uint32_t flags) {
  if (!(flags & RPROCf_STEREO))
    return ImageProcessApply(self, source, destination, flags);
  switch (Rec(self)->stereoEye) {
    case 0: return StereoProcessLeft(self, source, destination, flags);
    case 1: return StereoProcessRight(self, source, destination, flags);
    case 2: return StereoProcessBoth(self, source, destination, flags);
    default: return KXe_FAILED;
  }
}
KxResult Apply(XObject self, XObject source, XObject destination) {
  return ApplyWithFlags(self, source, destination, Rec(self)->flags);
}
// The flags pass through the interface as a signed number with the same bits: 0xfeffffff reads as
// -16777217, and SetFlags turns it back.
KxResult GetFlags(XObject self, int32_t *out) {
  *out = (int32_t)Rec(self)->flags;
  return 0;
}
KxResult SetFlags(XObject self, int32_t v) {
  Rec(self)->flags = (uint32_t)v;
  Notify(self, 0x40000010u);
  return 0;
}
// Answers 1 when bloom is on or the flags ask for stereo, and 0 otherwise.
KxResult BloomOrStereo(XObject self, int32_t *out) {
  const S *r = Rec(self);
  *out = (r->bloom || (r->flags & RPROCf_STEREO)) ? 1 : 0;
  return 0;
}
KxResult SetSourceGamma(XObject self, double v) {
  // The limit keeps the source gamma above zero.
  Rec(self)->sourceGamma = (float)AtLeast(v, 0.01);
  Notify(self, 0x40000020u);
  return 0;
}
KxResult SetWhite(XObject self, double v) {
  S *r = Rec(self);
  r->white = (float)AtLeast(v, 0.0001);
  // For exposure type 1 the stored exposure is left as it is. For the other types it is the
  // reciprocal of white: a white of 4 gives 0.25.
  if (r->exposureType != 1)
    r->exposure = 1.0f / r->white;
  Notify(self, 0x40002000u);
  return 0;
}
KxResult SetExposureType(XObject self, int32_t v) {
  S *r = Rec(self);
  r->exposureType = v;
  // The type is an input of the exposure, so the old result no longer fits once it changes.
  Reexpose(r);
  Notify(self, 0x40020000u);
  return 0;
}
KxResult SetIso(XObject self, double v) {
  S *r = Rec(self);
  r->iso = (float)v;
  Reexpose(r);
  Notify(self, 0x40020000u);
  return 0;
}
KxResult GetTarget(XObject self, double *out) {
  // The caller's array must have room for three doubles.
  for (int i = 0; i < 3; i++)
    out[i] = Rec(self)->targetColor[i];
  return 0;
}
KxResult SetTarget(XObject self, double red, double green, double blue) {
  S *r = Rec(self);
  r->targetColor[0] = (float)red;
  r->targetColor[1] = (float)green;
  r->targetColor[2] = (float)blue;
  // The HSV form is computed from the floats just stored, not from the double arguments, so it
  // matches what GetTarget returns. Both are up to date before the notice goes out.
  FVector rgb = {r->targetColor[0], r->targetColor[1], r->targetColor[2]}, hsv;
  FColorRGBtoHSVHDR(&rgb, &hsv);
  r->targetHSV[0] = hsv.x;
  r->targetHSV[1] = hsv.y;
  r->targetHSV[2] = hsv.z;
  Notify(self, 0x40200000u);
  return 0;
}
// A null object gives null. The text belongs to the object and is freed when the colour-space name
// is next set.
const char *GetSpaceName(XObject self) { return self ? Rec(self)->colorSpaceName : NULL; }
KxResult SetSpaceName(XObject self, const char *text) {
  CopySpaceName(Rec(self), text);
  Notify(self, IPROC_EVENT_VIGNETTE_COLORSPACE);
  return 0;
}
// No reference is added for the caller, who must take one to keep the mapping beyond the object's
// next change.
XObject GetMapping(XObject self) { return self ? Rec(self)->colorMapping : NULL; }
KxResult SetMapping(XObject self, XObject mapping) {
  // A failure raised while the references are exchanged comes back as a return code instead of
  // leaving through the caller.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  HoldMapping(Rec(self), mapping);
  CkptEnd();
  return 0;
}

// The cast removes the signature, so the compiler cannot check an entry against its slot. Entries
// with a comma in their template arguments need extra parentheses, or the macro would see several
// arguments.
#define M(f) (XCOMMethod)(f)
// The position in the table is the slot number that callers use, so an entry must not be moved,
// dropped or inserted in the middle. The first three places are null, and ReadView is slot 3.
XCOMMethod gMethods[IPROC_SLOT_COUNT] = {
    NULL, NULL, NULL,
    M(ReadView), M(SetName), M(GetName), M(Reset), M(GetProcessSlot), M(SetProcessSlot),
    M(LoadFrameBuffer), M(StoreFrameBuffer), M(OutputToImage), M(OutputToImageStereo),
    M(Nothing), M(Nothing), M(Apply), M(ApplyWithFlags), M(GetFlags), M(SetFlags),
    M(BloomOrStereo),
    /* 20 */ M(GetF<&S::sourceGamma>), M(SetSourceGamma),
    M((GetI<&S::sideBySide>)), M((SetI<&S::sideBySide, 0x40000000u>)),
    M((GetI<&S::enabled>)), M((SetI<&S::enabled, 0x40000040u>)),
    M((GetI<&S::stereoEye>)), M((SetI<&S::stereoEye, 0x40000000u>)),
    M((GetI<&S::stereoComposition>)), M((SetI<&S::stereoComposition, 0x40000000u>)),
    /* 30 */ M((GetI<&S::bloom>)), M((SetI<&S::bloom, 0x40000080u>)),
    M(GetF<&S::bloomThreshold>), M((SetF<&S::bloomThreshold, 0x40000100u>)),
    M(GetF<&S::bloomRadius>), M((SetF<&S::bloomRadius, 0x40000200u>)),
    M(GetF<&S::vignette>), M((SetF<&S::vignette, IPROC_EVENT_VIGNETTE_COLORSPACE>)),
    M(GetF<&S::inputBlack>), M((SetF01<&S::inputBlack, 0x40000800u>)),
    /* 40 */ M(GetF<&S::inputGray>), M(GetF<&S::invInputGray>),
    M((SetGray<&S::inputGray, &S::invInputGray, 0x40001000u>)),
    M(GetF<&S::white>), M(SetWhite),
    /* 45 red */ M(GetF<&S::minRed>), M((SetF01<&S::minRed, 0x40004000u>)),
    M(GetF<&S::redGray>), M(GetF<&S::invRedGray>),
    M((SetGray<&S::redGray, &S::invRedGray, 0x40008000u>)),
    M(GetF<&S::redWhite>), M((SetChannelWhite<&S::redWhite, &S::invRedWhite, 0x40010000u>)),
    /* 52 green */ M(GetF<&S::minGreen>), M((SetF01<&S::minGreen, 0x40004000u>)),
    M(GetF<&S::greenGray>), M(GetF<&S::invGreenGray>),
    M((SetGray<&S::greenGray, &S::invGreenGray, 0x40008000u>)),
    M(GetF<&S::greenWhite>), M((SetChannelWhite<&S::greenWhite, &S::invGreenWhite, 0x40010000u>)),
    /* 59 blue */ M(GetF<&S::minBlue>), M((SetF01<&S::minBlue, 0x40004000u>)),
    M(GetF<&S::blueGray>), M(GetF<&S::invBlueGray>),
    M((SetGray<&S::blueGray, &S::invBlueGray, 0x40008000u>)),
    M(GetF<&S::blueWhite>), M((SetChannelWhite<&S::blueWhite, &S::invBlueWhite, 0x40010000u>)),
    /* 66 */ M((GetI<&S::exposureType>)), M(SetExposureType), M(GetF<&S::iso>), M(SetIso),
    /* 70 */ M((GetI<&S::toneMap>)), M((SetI<&S::toneMap, 0x40020000u>)),
    M(GetF<&S::toneAmount>), M((SetF<&S::toneAmount, 0x40020000u>)),
    M(GetF<&S::hueOffset>), M((SetF<&S::hueOffset, 0x40040000u>)),
    M(GetF<&S::saturation>), M((SetF<&S::saturation, 0x40080000u>)),
    M(GetF<&S::colorization>), M((SetF<&S::colorization, 0x40100000u>)),
    /* 80 */ M(GetTarget), M(SetTarget),
    M(GetF<&S::outputBlack>), M((SetFMax<&S::outputBlack, 0x40400000u, 1>)),
    M(GetF<&S::outputWhite>), M((SetFMax<&S::outputWhite, 0x40800000u, 10000>)),
    M(GetF<&S::outputMinRed>), M((SetFMax<&S::outputMinRed, 0x41000000u, 1>)),
    M(GetF<&S::outputMaxRed>), M((SetFMax<&S::outputMaxRed, 0x42000000u, 10000>)),
    /* 90 */ M(GetF<&S::outputMinGreen>), M((SetFMax<&S::outputMinGreen, 0x41000000u, 1>)),
    M(GetF<&S::outputMaxGreen>), M((SetFMax<&S::outputMaxGreen, 0x42000000u, 10000>)),
    M(GetF<&S::outputMinBlue>), M((SetFMax<&S::outputMinBlue, 0x41000000u, 1>)),
    M(GetF<&S::outputMaxBlue>), M((SetFMax<&S::outputMaxBlue, 0x42000000u, 10000>)),
    /* 98 */ M(GetF<&S::gamma>), M(GetF<&S::invGamma>),
    M((SetGray<&S::gamma, &S::invGamma, 0x44000000u>)),
    /* 101 */ M(GetSpaceName), M(SetSpaceName), M(GetMapping), M(SetMapping),
};
#undef M

}  // namespace

/* ---- Objects and the service ------------------------------------------------------------------------ */

/* The last release: the mapping reference, the colour-space and object names, then the record. */
static void ObjectRef(void *data, int32_t first) {
  // A nonzero first needs no work, because ServiceCreate has already filled the record.
  if (first)
    return;
  S *r = (S *)data;
  HoldMapping(r, NULL);
  CopySpaceName(r, NULL);
  if (r->name)
    StringFree(r->name);
  // The name and the two held values must be gone by now, as the record has the only pointers to
  // them. The size has to match the allocation in ServiceCreate.
  FreeHeap(r, sizeof *r);
}

// Frees the bare record when no object could be made for it. At that point it owns neither names
// nor a mapping.
static void FreeRecord(void *r) { FreeHeap(r, sizeof(S)); }

/* Service slot 4: a reset object's "imageprocessing" interface, or the failure. */
static KxResult ServiceCreate(XObject, XObject *out) {
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  S *r = (S *)StdAlloc(sizeof *r);
  // Reset runs HoldMapping on this record, which releases any mapping that is not null, so the
  // pointers must be zero before then.
  memset(r, 0, sizeof *r);
  r->sourceGamma = 1.0f; /* a source gamma of 0 would turn every channel into 1; reset keeps it */
  // Armed with 0, this runs on failure only. After success the object owns the record, and
  // ObjectRef frees it.
  CkptArm1(0, FreeRecord, r);
  XObject object = XObjectAllocate(IPROC_TYPE, r, RndJob_IProcIID());
  // Leaves through the checkpoint, so the record is freed and the caller gets KXe_FAILED with a
  // null output.
  if (!object)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  // The new object has no name yet, so this reset fills in the defaults without announcing
  // anything.
  Reset(object);
  *out = object;
  return 0;
}

// Service slot 3 exists but answers KXe_NOTIMPL.
static KxResult ServiceNotImplemented(XObject) { return KXe_NOTIMPL; }

static XCOMMethod gServiceMethods[5] = {NULL, NULL, NULL, (XCOMMethod)ServiceNotImplemented,
                                        (XCOMMethod)ServiceCreate};

// May be called repeatedly, since the type and the service interface are each added only if they
// are not yet defined.
void RndJob_DefineImageProcessing(void) {
  if (!XCOMObjectDefined(IPROC_TYPE)) {
    // The type has to exist before an interface can be added to it. ObjectRef is registered as the
    // function that cleans up its records.
    XCOMDefineObject(IPROC_TYPE, ObjectRef);
    XCOMAddInterface(IPROC_TYPE, RndJob_IProcIID(), gMethods);
  }
  RndJob_DefineImageProcessingRead();
  if (!XCOMInterfaceDefined("global", ServiceIID()))
    XCOMAddInterface("global", ServiceIID(), gServiceMethods);
}

XObject ImageProcessingCreate(void) {
  XObject object = NULL;
  // ServiceCreate does not use its first argument, so no service object is needed here. The
  // failure code is reduced to a null result.
  return ServiceCreate(NULL, &object) == 0 ? object : NULL;
}

/* Copies the object's settings into a process record (as its slot 7 does). */
void RndJob_IProcProcess(XObject object, RenderProcess *process) { GetProcess(Rec(object), process); }
