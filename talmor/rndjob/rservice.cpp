/*
** The "renderservice" interface on the "global" object (the method form of
** the render-service facade) and the "renderjob1" translator, which
** presents "renderjob" on objects that offer only the earlier interface.
*/
#include <string.h>

#include "talmor/rndjob.h"

#include "rndjob/rndjobint.h"

/* ---- "renderservice" ------------------------------------------------------------------------------ */

#define FUNCS RndJob_Funcs()

// Answers slot 3 with an error, so a call through that entry gets a result code instead of jumping
// through a null pointer. Like the other Svc functions it ignores its first argument: the job
// state lives in statics of the facade, so whichever object the call came through makes no
// difference.
static KxResult SvcReserved(XObject) { return KXe_NOTIMPL; }
// The facade queries the job for its own interface before dropping the old one. A live job or a
// failed query therefore leaves the current job in place, and a null job just clears it.
static KxResult SvcSetCurrent(XObject, XObject job) { return RSrvJobSetCurrent(job); }

static KxResult SvcCurrent(XObject, XObject *out) {
  XObject job = RSrvJobCurrent();
  if (!job)
    return RSRVe_NOJOB;
  // RSrvJobCurrent has already added a reference. It passes to the caller through out, who must
  // release it; with a null out it is released here, otherwise the job would never be freed.
  if (out)
    *out = job;
  else
    XObjectRelease(job);
  return 0;
}

// The facade marks the job as started before it calls the runtime, and from then on a live status
// blocks replacing it.
static KxResult SvcStart(XObject) { return RSrvJobStart(); }
// The code goes to the runtime's own abort callback. The word that RenderAbort stores is not
// touched.
static KxResult SvcAbort(XObject, int32_t code) { return RSrvJobAbort(code); }
static KxResult SvcStatus(XObject) { return RSrvJobStatus(); }
// Returns the object itself rather than a result code, so having no job shows as null, not as
// RSRVe_NOJOB.
static XObject SvcStats(XObject) { return RSrvJobStats(); }
static int32_t SvcIsSlave(XObject) { return RSrvJobIsSlave(); }

/* Slot 11: a live job answers 0x8000001c; after the runtime's clean-up, 0. */
static KxResult SvcCleanup(XObject, int32_t release) {
  // The second argument is what RndJob_Cleanup returns when it refuses because of a live job.
  // RSrvJobCleanup passes RSRV_LIVE there, so the two entry points differ only in that answer and
  // in the folding below.
  KxResult code = RndJob_Cleanup(release, (KxResult)0x8000001Cu);
  return code == (KxResult)0x8000001Cu ? code : 0;
}

static KxResult SvcOutputCount(XObject, int32_t *out) {
  // The live test also covers a missing callback table, because the status then reads as idle;
  // FUNCS is used only after it. RSrvJobRenderOutputCount answers 0 in this case, while here the
  // caller gets an error and out is left as it was.
  if (!RndJob_IsLive())
    return RSRVe_NOTLIVE;
  if (out)
    *out = FUNCS->RSrv_OutputCount();
  return 0;
}

static KxResult SvcOutputName(XObject, int32_t index, const char **out) {
  if (!RndJob_IsLive())
    return RSRVe_NOTLIVE;
  if (out)
    *out = FUNCS->RSrv_OutputName(index);
  return 0;
}

// Keeps "not live" apart from the type value, where RSrvJobRenderOutputType folds it into -1.
static KxResult SvcOutputType(XObject, int32_t index, int32_t *out) {
  if (!RndJob_IsLive())
    return RSRVe_NOTLIVE;
  if (out)
    *out = FUNCS->RSrv_OutputType(index);
  return 0;
}

static KxResult SvcUpdateProgress(XObject) { return RSrvUpdateProgressImage(); }
static KxResult SvcRefreshMetrics(XObject) { return RSrvRefreshProgressImageMetrics(); }
// The stored-frame calls from here on need no current job, only the callback table; without one
// they answer KXe_NOTFOUND.
static KxResult SvcFrameStore(XObject, XObject fb, int32_t frame) { return RSrvFrameStore(fb, frame); }
static KxResult SvcFrameRecall(XObject, int32_t frame, int32_t pass, XObject fill, XObject *out) {
  return RSrvFrameRecall(frame, pass, fill, out);
}
static KxResult SvcTestRecall(XObject, int32_t frame, int32_t pass) {
  return RSrvFrameTestRecall(frame, pass);
}

// The count comes from probing passes 0, 1, 2 and so on until a test recall fails. Passes 0 and 1
// stored give 2, but passes 0 and 2 give 1, since the probe stops at the gap. A frame with nothing
// stored gives 0 with a success result.
static KxResult SvcPassCount(XObject, int32_t frame, int32_t *out) {
  if (out)
    *out = RSrvFrameRenderPassCount(frame);
  return 0;
}

static KxResult SvcPassInfo(XObject, int32_t frame, int32_t pass, char *name, int32_t *a, int32_t *b,
                            int32_t *c, int32_t *d, int32_t *e, int32_t *f) {
  return RSrvFrameRenderPassInfo(frame, pass, name, a, b, c, d, e, f);
}
static KxResult SvcPassOutputInfo(XObject, int32_t frame, int32_t pass, char *name, int32_t *a,
                                  int32_t *b, RenderOutput *output) {
  return RSrvFrameRenderPassOutputInfo(frame, pass, name, a, b, output);
}
static KxResult SvcSaveImage(XObject, XObject fb, int32_t output, const char *path,
                             const char *format, XObject message, XObject monitor) {
  return RSrvFrameSaveImage(fb, output, path, format, message, monitor);
}
static KxResult SvcSaveLayered(XObject, XObject fb, const char *path, const char *format,
                               XObject message, XObject monitor) {
  return RSrvFrameSaveLayered(fb, path, format, message, monitor);
}
static KxResult SvcSavePassLayered(XObject, XObject fb, const char *path, const char *format,
                                   XObject message, XObject monitor) {
  return RSrvFrameSavePassLayered(fb, path, format, message, monitor);
}
static KxResult SvcSavePasses(XObject, int32_t frame, const char *path, const char *format,
                              XObject message, XObject monitor) {
  return RSrvFrameSavePassesAsImages(frame, path, format, message, monitor);
}
static KxResult SvcSavePassesLayered(XObject, int32_t frame, const char *path, const char *format,
                                     XObject message, XObject monitor) {
  return RSrvFrameSavePassesAsLayeredImages(frame, path, format, message, monitor);
}
static KxResult SvcStoreStats(XObject, int32_t frame, XObject stats) {
  return RSrvFrameStoreStats(frame, stats);
}
static KxResult SvcRecallStats(XObject, int32_t frame, XObject *out) {
  return RSrvFrameRecallStats(frame, out);
}
static KxResult SvcStoreThumb(XObject, int32_t frame, XObject image) {
  return RSrvFrameStoreThumbnail(frame, image);
}
static KxResult SvcRecallThumb(XObject, int32_t frame, XObject *out) {
  return RSrvFrameRecallThumbnail(frame, out);
}
static KxResult SvcDelete(XObject, int32_t frame) { return RSrvFrameDelete(frame); }

static KxResult SvcEffectName(XObject, int32_t type, const char **out) {
  if (!out)
    return KXe_FAILED;
  *out = RenderEffectFromType(type);
  return 0;
}

/* Slot 34: the flag bits the name would set are not kept; an unknown name leaves the outs. */
static KxResult SvcEffectType(XObject, const char *name, int32_t *type, int32_t *channels) {
  if (!name)
    return KXe_FAILED;
  RenderEffectToType(name, type, channels, NULL);
  // Success is returned for an unknown name too, so a caller who must tell the difference has to
  // preset type and channels.
  return 0;
}

// The position in this array is the slot number callers use, so entries cannot be reordered. The
// casts hide the signatures from the compiler: a changed parameter list must be matched by hand
// wherever the slot is called.
static XCOMMethod gServiceMethods[RENDERSERVICE_SLOT_COUNT] = {
    NULL, NULL, NULL,
    (XCOMMethod)SvcReserved,          /* 3 */
    (XCOMMethod)SvcSetCurrent,        /* 4 */
    (XCOMMethod)SvcCurrent,           /* 5 */
    (XCOMMethod)SvcStart,             /* 6 */
    (XCOMMethod)SvcAbort,             /* 7 */
    (XCOMMethod)SvcStatus,            /* 8 */
    (XCOMMethod)SvcStats,             /* 9 */
    (XCOMMethod)SvcIsSlave,           /* 10 */
    (XCOMMethod)SvcCleanup,           /* 11 */
    (XCOMMethod)SvcOutputCount,       /* 12 */
    (XCOMMethod)SvcOutputName,        /* 13 */
    (XCOMMethod)SvcOutputType,        /* 14 */
    (XCOMMethod)SvcUpdateProgress,    /* 15 */
    (XCOMMethod)SvcRefreshMetrics,    /* 16 */
    (XCOMMethod)SvcFrameStore,        /* 17 */
    (XCOMMethod)SvcFrameRecall,       /* 18 */
    (XCOMMethod)SvcTestRecall,        /* 19 */
    (XCOMMethod)SvcPassCount,         /* 20 */
    (XCOMMethod)SvcPassInfo,          /* 21 */
    (XCOMMethod)SvcPassOutputInfo,    /* 22 */
    (XCOMMethod)SvcSaveImage,         /* 23 */
    (XCOMMethod)SvcSaveLayered,       /* 24 */
    (XCOMMethod)SvcSavePassLayered,   /* 25 */
    (XCOMMethod)SvcSavePasses,        /* 26 */
    (XCOMMethod)SvcSavePassesLayered, /* 27 */
    (XCOMMethod)SvcStoreStats,        /* 28 */
    (XCOMMethod)SvcRecallStats,       /* 29 */
    (XCOMMethod)SvcStoreThumb,        /* 30 */
    (XCOMMethod)SvcRecallThumb,       /* 31 */
    (XCOMMethod)SvcDelete,            /* 32 */
    (XCOMMethod)SvcEffectName,        /* 33 */
    (XCOMMethod)SvcEffectType,        /* 34 */
};

// Decodes the text on first use and keeps the result in a static. A failed decode leaves the flag
// at 0, so the next call tries again.
static const GUID *ServiceIID(void) {
  static GUID iid;
  static int decoded;
  if (!decoded)
    decoded = GUIDDecode(&iid, RENDERSERVICE_IID_TEXT) != NULL;
  return &iid;
}

void RndJob_DefineService(void) {
  // The check makes a repeated call add nothing.
  if (!XCOMInterfaceDefined("global", ServiceIID()))
    XCOMAddInterface("global", ServiceIID(), gServiceMethods);
}

/* ---- The "renderjob1" translator ------------------------------------------------------------------ */

namespace {

/* Slot n of the wrapped interface with the same arguments. */
template <int N, class... A>
KxResult Forward(XObject self, A... args) {
  // The callee must receive the wrapped object as its self, not the translator the caller holds.
  XObject wrapped = XTransOther(self);
  return XCOM_METHOD(wrapped, N, KxResult (*)(XObject, A...))(wrapped, args...);
}

// In the usual 64-bit calling conventions integers and pointers travel alike but doubles use other
// registers, which is why slot 24 spells out its double arguments.
typedef intptr_t W; /* an argument of pointer size (integers and pointers) */

/* The slots "renderjob1" lacks: zero into the out-parameter. */
KxResult Zero64(XObject, uint64_t *out) {
  if (out)
    *out = 0;
  return 0;
}
// Writes four bytes where Zero64 writes eight; using the wider one for a 32-bit out-parameter
// would overwrite what lies behind it.
KxResult Zero32(XObject, uint32_t *out) {
  if (out)
    *out = 0;
  return 0;
}

// ONE, TWO and NONE count the arguments after self. Too small a count would drop arguments on the
// way: ONE(12) would pass on just the first of two.
#define ONE(n) (XCOMMethod)Forward<n, W>
#define TWO(n) (XCOMMethod)Forward<n, W, W>
#define NONE(n) (XCOMMethod)Forward<n>

// Slots 3 to 38 go to the same number on the wrapped interface; 39 to 42 are answered locally.
XCOMMethod gJob1Methods[RENDERJOB_SLOT_COUNT] = {
    NULL, NULL, NULL,
    ONE(3), ONE(4), ONE(5), ONE(6), ONE(7), ONE(8), ONE(9), ONE(10), ONE(11),  /* 3-11 */
    TWO(12), ONE(13), ONE(14), TWO(15), ONE(16), TWO(17), ONE(18), ONE(19),     /* 12-19 */
    ONE(20), NONE(21), ONE(22), TWO(23),                                        /* 20-23 */
    (XCOMMethod)Forward<24, double, double, double>,                           /* progress */
    (XCOMMethod)Forward<25, W, W, W, W, W, W, W, W>,                           /* metrics */
    (XCOMMethod)Forward<26, int32_t, int32_t, int32_t>,                        /* frame start */
    TWO(27),
    (XCOMMethod)Forward<28, W, W, W, W>,
    (XCOMMethod)Forward<29, W, W, W, W, W, W>,
    (XCOMMethod)Forward<30, W, W, W, W>,
    (XCOMMethod)Forward<31, W, W, W, W>,
    TWO(32),
    (XCOMMethod)Forward<33, int32_t, int32_t, int32_t>,
    TWO(34), ONE(35), NONE(36), NONE(37), ONE(38),
    (XCOMMethod)Zero64, (XCOMMethod)Zero32, (XCOMMethod)Zero32, (XCOMMethod)Zero32, /* 39-42 */
};

}  // namespace

void RndJob_DefineTranslator(void) {
  const GUID *job = GUIDLookup(RENDERJOB_IID_TEXT), *job1 = GUIDLookup(RENDERJOB1_IID_TEXT);
  // Both GUIDs are used below without another check, so this relies on CkptRecover not coming
  // back.
  if (!job || !job1)
    CkptRecover(KXe_FAILED);
  const GUID *present[4];
  int32_t n = XCOMEquivalentInterfaces(job, present, 4);
  // Bounded by the array as well as by n: a count of 6 would still read only present[0] to
  // present[3].
  for (int32_t i = 0; i < n && i < 4; i++)
    if (GUIDCompare(present[i], job1) == 0)
      return; /* registered with this object model already */
  XCOMAddTranslator(job1, job, gJob1Methods, XCOM_TRANS_EQUIVALENT);
}
