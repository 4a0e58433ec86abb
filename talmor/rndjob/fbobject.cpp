/*
** The methods of the "frameBuffer" object: the buffer operations of its
** frame buffer, getters and setters of the finishing values of each render
** output of the attached settings, the colour-space accessors, the
** attribute block and process records.
**
** Every per-output method checks its index: outside 0 ... outputCount - 1
** (or with no settings attached) a getter answers 0 and a setter
** 0x80000015, and nothing is read or written.  The colour-space text and
** colour mapping stored through slots 97 and 99 live in a side record of
** the frame buffer (an owned text copy and one mapping reference), freed
** with it; slots 96 and 98 read the output record.
*/
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/color.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/xcom.h>

#include "talmor/rndjob.h"

#include "rndjob/rndjobint.h"

// Answers calls made by slot number on an exported frame buffer, through the method table at the
// end. FB turns the object back into its frame buffer, and the buffer operations then hand
// straight on to the Buffer functions. The per-output functions go through Out or Output to a
// record in the settings attached at that moment: the caller's during a render, the frame buffer's
// own copy after it. Setters also limit some values and refresh what is derived from them
// (reciprocals, exposure, HSV), so a direct write to such a field leaves its partner stale.
#define KXe_OUTOFRANGE ((KxResult)0x80000015u)

// Hangs from the frame buffer's exportSide and exists only once something has been stored. Both
// fields start as null, which means never set or cleared.
struct FrameBufferSide {
  char *colorSpace;     /* owned copy, or null */
  XObject colorMapping; /* one reference, or null */
};

// Does nothing when no side record was ever made. FinalRelease calls this while the frame buffer
// record itself is still allocated.
void RndJob_FreeFrameBufferSide(XFrameBuffer *fb) {
  FrameBufferSide *side = (FrameBufferSide *)fb->exportSide;
  if (!side)
    return;
  if (side->colorSpace)
    StringFree(side->colorSpace);
  if (side->colorMapping)
    XObjectRelease(side->colorMapping);
  FreeHeap(side, sizeof *side);
  // Cleared so that a second call returns early, and a later store would make a new record.
  fb->exportSide = NULL;
}

namespace {

typedef RenderOutputProcess P;

// Adds no reference, and gives null for a null object or one of another type.
XFrameBuffer *FB(XObject self) { return XFrameBufferFromExport(self); }

/* Output n's finishing record, or null for an index outside the attached settings. */
P *Out(XObject self, int32_t n) {
  // The record belongs to whichever settings are attached now, so the pointer must not be held
  // across the end of the render, when the frame buffer switches to its own copy.
  XFrameBuffer *fb = FB(self);
  RenderSettings *s = fb ? fb->settings : NULL;
  if (!s || n < 0 || n >= s->outputCount)
    return NULL;
  return &s->outputs[n].process;
}

// Same index check as Out, for callers that need the whole output and not just its finishing
// record.
RenderOutput *Output(XObject self, int32_t n) {
  XFrameBuffer *fb = FB(self);
  RenderSettings *s = fb ? fb->settings : NULL;
  return s && n >= 0 && n < s->outputCount ? &s->outputs[n] : NULL;
}

// m is the limit in both helpers: Max(0.0, 0.01) gives 0.01, and Min(1.5, 1.0) gives 1.0.
double Max(double v, double m) { return v < m ? m : v; }
double Min(double v, double m) { return v > m ? m : v; }
// The exposure is a stored result of five other fields, so a setter that changes one of them must
// call this after its own write.
void Reexpose(P *p) { p->exposure = RenderOutputExposure(p->exposureType, p->white, p->iso, p->shutter, p->fStop); }

/* ---- Buffer operations ---- */

XObject Allocate(XObject self, const char *server, void *item, const char *identity, const char *name,
                 int32_t unnamed, int32_t onDisk) {
  // Opens no checkpoint frame, so a failure raised by BufferAllocate passes to the caller's frame
  // instead of coming back as a code.
  return BufferAllocate(FB(self), server, item, identity, name, unnamed, onDisk);
}
KxResult IsStereo(XObject self, int32_t *v) { return BufferIsStereo(FB(self), v); }
KxResult EyeDisplay(XObject self, int32_t *v) { return BufferStereoEyeDisplay(FB(self), v); }
KxResult SetEyeDisplay(XObject self, int32_t v) { return BufferSetStereoEyeDisplay(FB(self), v); }
KxResult Composite(XObject self, int32_t *v) { return BufferStereoComposite(FB(self), v); }
KxResult SetComposite(XObject self, int32_t v) { return BufferSetStereoComposite(FB(self), v); }
KxResult SetEyeSide(XObject self, int32_t v) { return BufferSetEyeSide(FB(self), v); }
KxResult LineBuffer(XObject self, float **line) { return BufferGetLineBuffer(FB(self), line); }
KxResult TargetImage(XObject self, int32_t w, int32_t h, int32_t format, Image *out) {
  *out = NULL;
  // A failure raised while the image is made becomes the return code here, with the result already
  // set to null. An image that comes back null without a raise is reported as KXe_FAILED further
  // down.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = XFrameBufferCreateTargetImage(FB(self), w, h, format);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}
KxResult PassName(XObject self, char *text) { return BufferGetRenderPassName(FB(self), text); }
KxResult SetPassName(XObject self, const char *text) { return BufferSetRenderPassName(FB(self), text); }
int32_t OnDisk(XObject self, int32_t i) { return BufferBucketsOnDisk(FB(self), i); }
XObject Lookup(XObject self, const char *server, void *item) { return BufferLookup(FB(self), server, item); }
XObject LookupIdentity(XObject self, const char *id) { return BufferLookupByIdentity(FB(self), id); }
int32_t Count(XObject self) { return BufferCount(FB(self)); }
XObject ByIndex(XObject self, int32_t i) { return BufferByIndex(FB(self), i); }
XObject Alpha(XObject self, int32_t i) { return BufferAlpha(FB(self), i); }
int32_t AlphaIndex(XObject self, int32_t i) { return BufferAlphaIndex(FB(self), i); }
KxResult Size(XObject self, int32_t i, int32_t *w, int32_t *h) { return BufferSize(FB(self), i, w, h); }
int32_t StereoOrBloom(XObject self, int32_t n) {
  XFrameBuffer *fb = FB(self);
  const P *p = Out(self, n);
  // Stereo belongs to the whole render, so it answers 1 whatever n is, even out of range; bloom
  // counts only for output n. With renderFlags 2 the answer is 1 for any index, while with
  // renderFlags 4 it depends on bloom alone.
  return (fb && fb->settings && (fb->settings->renderFlags & 3)) || (p && p->bloom) ? 1 : 0;
}

/* ---- Per-output values ---- */

template <int32_t P::*F>
int32_t GetI(XObject self, int32_t n) {
  // The field is a template argument, so each instantiation is a separate plain function for one
  // field and can fill a table slot of its own.
  const P *p = Out(self, n);
  return p ? p->*F : 0;
}
template <int32_t P::*F>
KxResult SetI(XObject self, int32_t n, int32_t v) {
  P *p = Out(self, n);
  if (!p)
    return KXe_OUTOFRANGE;
  // Stored as given; fields that need a limit or have a derived partner use one of the other
  // setters.
  p->*F = v;
  return 0;
}
template <float P::*F>
double GetF(XObject self, int32_t n) {
  const P *p = Out(self, n);
  return p ? (double)(p->*F) : 0.0;
}
// Values cross the interface as double but are kept as float, so 0.1 reads back as about
// 0.1000000015.
template <float P::*F>
KxResult SetF(XObject self, int32_t n, double v) {
  P *p = Out(self, n);
  if (!p)
    return KXe_OUTOFRANGE;
  p->*F = (float)v;
  return 0;
}
// Limits to 0 ... 1 before the store: -0.2 becomes 0 and 1.7 becomes 1. The index is checked
// inside SetF.
template <float P::*F>
KxResult SetUnit(XObject self, int32_t n, double v) {
  return SetF<F>(self, n, v < 0 ? 0 : v > 1 ? 1 : v);
}
// Only the top is limited, so 1.5 becomes 1 while -0.25 is kept.
template <float P::*F>
KxResult SetAtMostOne(XObject self, int32_t n, double v) {
  return SetF<F>(self, n, Min(v, 1.0));
}
/* The value at least m and its reciprocal. */
template <float P::*F, float P::*INV, int M1000>
KxResult SetRecip(XObject self, int32_t n, double v) {
  P *p = Out(self, n);
  if (!p)
    return KXe_OUTOFRANGE;
  // M1000 is the lower limit in thousandths, as a template argument that stays an integer: 10
  // means 0.01 and 100 means 0.1. The limit is above zero in every use in the table, which keeps
  // the division below finite; setting 0 with M1000 at 10 stores 0.01 and a reciprocal of about
  // 100.
  p->*F = (float)Max(v, M1000 / 1000.0);
  // Taken from the stored float and not from v, so the pair agrees after limiting and rounding.
  p->*INV = 1.0f / (p->*F);
  return 0;
}
KxResult SetWhite(XObject self, int32_t n, double v) {
  P *p = Out(self, n);
  if (!p)
    return KXe_OUTOFRANGE;
  // The floor keeps the reciprocal below finite, at no more than about 10000.
  p->white = (float)Max(v, 0.0001);
  // In every type but 1 the exposure becomes the reciprocal of white, so white 2.0 gives 0.5. In
  // type 1 the stored exposure is left as it is.
  if (p->exposureType != 1)
    p->exposure = 1.0f / p->white;
  return 0;
}
KxResult SetExpType(XObject self, int32_t n, int32_t v) {
  P *p = Out(self, n);
  if (!p)
    return KXe_OUTOFRANGE;
  p->exposureType = v;
  // Must follow the store, because Reexpose reads the type from the record.
  Reexpose(p);
  return 0;
}
KxResult SetIso(XObject self, int32_t n, double v) {
  P *p = Out(self, n);
  if (!p)
    return KXe_OUTOFRANGE;
  p->iso = (float)v;
  Reexpose(p);
  return 0;
}
KxResult GetTarget(XObject self, int32_t n, double *out) {
  const P *p = Out(self, n);
  // A bad index still fills all three values, with zeros, before the error code is returned. The
  // caller's array must hold three doubles.
  for (int i = 0; i < 3; i++)
    out[i] = p ? p->targetColor[i] : 0.0;
  return p ? 0 : KXe_OUTOFRANGE;
}
KxResult SetTarget(XObject self, int32_t n, double r, double g, double b) {
  P *p = Out(self, n);
  if (!p)
    return KXe_OUTOFRANGE;
  p->targetColor[0] = (float)r;
  p->targetColor[1] = (float)g;
  p->targetColor[2] = (float)b;
  // The HSV form is worked out from the stored floats, so both forms describe the same rounded
  // colour. They have to change together.
  FVector rgb = {p->targetColor[0], p->targetColor[1], p->targetColor[2]}, hsv;
  FColorRGBtoHSVHDR(&rgb, &hsv);
  p->targetHSV[0] = hsv.x;
  p->targetHSV[1] = hsv.y;
  p->targetHSV[2] = hsv.z;
  return 0;
}

/* ---- Colour space, attributes, process records ---- */

const char *SpaceText(XObject self, int32_t n) {
  RenderOutput *o = Output(self, n);
  return o ? o->colorSpace : NULL;
}
void *Mapping(XObject self, int32_t n) {
  const P *p = Out(self, n);
  return p ? p->colorMapping : NULL;
}

/* The frame buffer's side record, made on first use; failures raised. */
FrameBufferSide *Side(XFrameBuffer *fb) {
  if (!fb->exportSide) {
    FrameBufferSide *side = (FrameBufferSide *)StdAlloc(sizeof *side);
    // Store tests both fields before it frees the old value, so they must start as null.
    memset(side, 0, sizeof *side);
    fb->exportSide = side;
  }
  return (FrameBufferSide *)fb->exportSide;
}
/* Stores a copy of text (which 0) or one reference to mapping (which 1) in the side record. */
KxResult Store(XObject self, const char *text, XObject mapping, int which) {
  XFrameBuffer *fb = FB(self);
  if (!fb)
    return KXe_BADARG;
  // Side and StringCopy can raise; this frame turns that into a return code.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  FrameBufferSide *side = Side(fb);
  if (which == 0) {
    // The copy is made before the old text is freed, so a failed copy leaves the old text in
    // place, and passing in the stored text itself also works. Null text clears the entry.
    char *copy = text ? StringCopy(text) : NULL;
    if (side->colorSpace)
      StringFree(side->colorSpace);
    side->colorSpace = copy;
  } else {
    // Referenced before the old one is released, so storing the same mapping again cannot drop its
    // last reference.
    if (mapping)
      XObjectAddRef(mapping);
    if (side->colorMapping)
      XObjectRelease(side->colorMapping);
    side->colorMapping = mapping;
  }
  CkptEnd();
  return 0;
}
KxResult SetSpace(XObject self, const char *text) { return Store(self, text, NULL, 0); }
KxResult SetMapping(XObject self, XObject mapping) { return Store(self, NULL, mapping, 1); }
KxResult AddAttribute(XObject self, const char *name, const char *type, int32_t *index) {
  XFrameBuffer *fb = FB(self);
  // The attribute block is made by XFrameBufferToExport, which also replaces it on a further
  // export.
  if (!fb || !fb->attributes)
    return KXe_FAILED;
  return DynAttrAddAttribute(fb->attributes, name, type, index);
}
KxResult MakeProcess(XObject self, int32_t n, RenderProcess **out) {
  if (!out)
    return KXe_FAILED;
  XFrameBuffer *fb = FB(self);
  RenderOutput *o = Output(self, n);
  // A non-null output also proves that fb and fb->settings are non-null, which the conversion
  // below relies on.
  if (!o)
    return KXe_OUTOFRANGE;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The caller owns the record and gives it back through FreeProcess, which frees it with the same
  // size. The caller's pointer is written only on success.
  RenderProcess *p = (RenderProcess *)StdAlloc(sizeof *p);
  memset(p, 0, sizeof *p);
  RenderOutputToRenderProcess(o, p, fb->settings);
  *out = p;
  CkptEnd();
  return 0;
}
KxResult FreeProcess(XObject, RenderProcess **record) {
  if (!record)
    return KXe_FAILED;
  // An already null record is accepted and answers 0; only a null address is an error.
  if (*record)
    FreeHeap(*record, sizeof **record);
  return 0;
}

}  // namespace

// The cast drops the signature, so the compiler cannot check a slot against its callers: changing
// a function's parameters means changing every call made through that slot. The SetRecip entries
// need a second pair of parentheses, because the commas in their template arguments would
// otherwise split the macro argument.
#define M(f) (XCOMMethod)(f)
// The position in this list is the slot number callers use, so an entry added or removed in the
// middle shifts all those after it.
XCOMMethod RndJob_FrameBufferMethods[RNDJOB_FRAMEBUFFER_SLOTS] = {
    NULL, NULL, NULL,
    /* 3 */ M(Allocate), M(IsStereo), M(EyeDisplay), M(SetEyeDisplay), M(Composite), M(SetComposite),
    /* 9 */ M(SetEyeSide), M(LineBuffer), M(TargetImage), M(PassName), M(SetPassName), M(OnDisk),
    /* 15 */ M(Lookup), M(LookupIdentity), M(Count), M(ByIndex), M(Alpha), M(AlphaIndex), M(Size),
    /* 22 */ M(StereoOrBloom),
    /* 23 */ M(GetI<&P::enabled>), M(SetI<&P::enabled>), M(GetI<&P::bloom>), M(SetI<&P::bloom>),
    /* 27 */ M(GetF<&P::bloomThreshold>), M(SetF<&P::bloomThreshold>),
    M(GetF<&P::bloomRadius>), M(SetF<&P::bloomRadius>),
    /* 31 */ M(GetF<&P::vignette>), M(SetF<&P::vignette>),
    /* 33 */ M(GetF<&P::inputBlack>), M(SetUnit<&P::inputBlack>),
    /* 35 */ M(GetF<&P::inputGray>), M(GetF<&P::invInputGray>),
    M((SetRecip<&P::inputGray, &P::invInputGray, 10>)),
    /* 38 */ M(GetF<&P::white>), M(SetWhite),
    /* 40 */ M(GetF<&P::minRed>), M(SetUnit<&P::minRed>), M(GetF<&P::redGray>), M(GetF<&P::invRedGray>),
    M((SetRecip<&P::redGray, &P::invRedGray, 10>)), M(GetF<&P::redWhite>),
    M((SetRecip<&P::redWhite, &P::invRedWhite, 100>)),
    /* 47 */ M(GetF<&P::minGreen>), M(SetUnit<&P::minGreen>), M(GetF<&P::greenGray>),
    M(GetF<&P::invGreenGray>), M((SetRecip<&P::greenGray, &P::invGreenGray, 10>)),
    M(GetF<&P::greenWhite>), M((SetRecip<&P::greenWhite, &P::invGreenWhite, 100>)),
    /* 54 */ M(GetF<&P::minBlue>), M(SetUnit<&P::minBlue>), M(GetF<&P::blueGray>),
    M(GetF<&P::invBlueGray>), M((SetRecip<&P::blueGray, &P::invBlueGray, 10>)),
    M(GetF<&P::blueWhite>), M((SetRecip<&P::blueWhite, &P::invBlueWhite, 100>)),
    /* 61 */ M(GetI<&P::exposureType>), M(SetExpType), M(GetF<&P::iso>), M(SetIso),
    /* 65 */ M(GetI<&P::toneMap>), M(SetI<&P::toneMap>), M(GetF<&P::toneAmount>), M(SetF<&P::toneAmount>),
    /* 69 */ M(GetF<&P::hueOffset>), M(SetF<&P::hueOffset>), M(GetF<&P::saturation>),
    M(SetF<&P::saturation>), M(GetF<&P::colorization>), M(SetF<&P::colorization>),
    /* 75 */ M(GetTarget), M(SetTarget),
    /* 77 */ M(GetF<&P::outputBlack>), M(SetAtMostOne<&P::outputBlack>),
    M(GetF<&P::outputWhite>), M(SetAtMostOne<&P::outputWhite>),
    /* 81 */ M(GetF<&P::outputMinRed>), M(SetAtMostOne<&P::outputMinRed>),
    M(GetF<&P::outputMaxRed>), M(SetAtMostOne<&P::outputMaxRed>),
    /* 85 */ M(GetF<&P::outputMinGreen>), M(SetAtMostOne<&P::outputMinGreen>),
    M(GetF<&P::outputMaxGreen>), M(SetAtMostOne<&P::outputMaxGreen>),
    /* 89 */ M(GetF<&P::outputMinBlue>), M(SetAtMostOne<&P::outputMinBlue>),
    M(GetF<&P::outputMaxBlue>), M(SetAtMostOne<&P::outputMaxBlue>),
    /* 93 */ M(GetF<&P::gamma>), M(GetF<&P::invGamma>), M((SetRecip<&P::gamma, &P::invGamma, 10>)),
    /* 96 */ M(SpaceText), M(SetSpace), M(Mapping), M(SetMapping),
    /* 100 */ M(AddAttribute), M(MakeProcess), M(FreeProcess),
};
#undef M

/* The container: the attribute interface reaches the frame buffer's attribute block. */
XObject RndJob_FrameBufferContainer(void *data, const GUID *iid) {
  XFrameBuffer *fb = (XFrameBuffer *)data;
  // Null is answered for any other interface, and also before an export has made the attribute
  // block.
  if (!fb || !fb->attributes || GUIDCompare(iid, GUIDLookup(ATTRIBUTES_IID_TEXT)) != 0)
    return NULL;
  // The caller receives a reference of its own and must release it.
  return XObjectAddRef(fb->attributes);
}
