// The headless application client and the scene render job of Kaleidora.
#include "client.h"

#include <stdio.h>
#include <string.h>

#include "brevik/guid.h"
#include "brevik/image.h"
#include "brevik/value.h"
#include "orvan/appclient.h"
#include "orvan/rdriver.h"
#include "orvan/renderjob.h"
#include "orvan/rsrv.h"
#include "talmor/rndjob.h"

namespace {

// ---- The application client ------------------------------------------------------------------

CKaleidoraClient *ClientOf(XObject self) { return static_cast<CKaleidoraClient *>(self->instance); }

KxResult ClientQuery(XObject self, const GUID *iid, XObject *out) {
    CKaleidoraClient *c = ClientOf(self);
    *out = nullptr;
    if (GUIDCompare(iid, GUIDLookup(IKX_APPLICATIONCLIENT_IID_TEXT)) == 0)
        *out = &c->client;
    else if (GUIDCompare(iid, GUIDLookup(VALUEARRAY_IID_TEXT)) == 0)
        *out = &c->words;
    if (!*out)
        return KXe_NOINTERFACE;
    c->refs++;
    return 0;
}
int32_t ClientAddRef(XObject self) { return ++ClientOf(self)->refs; }
int32_t ClientRelease(XObject self) { return --ClientOf(self)->refs; }

uint32_t NoFlags(XObject) { return 0; }
// The program loads scene files: the engine keeps the scene file's loader and saver.
uint32_t RuntimeFlags(XObject) { return APPCLIENT_RUNTIME_KEEPCINEMA; }
KxResult AppName(XObject, const char **out) {
    *out = "Kaleidora";
    return 0;
}
KxResult AppUsername(XObject, const char **out) {
    *out = "Kaleidora";
    return 0;
}
int32_t VersionMajor(XObject) { return 1; }
int32_t VersionZero(XObject) { return 0; }
KxResult NoText(XObject, const char **) { return KXe_NOTIMPL; }
KxResult NoAlias(XObject, const char **, const char **) { return 1; }
KxResult NoPath(XObject, const char *, char *, int32_t) { return KXe_NOTFOUND; }
KxResult Vendor(XObject, const char **out) {
    *out = "Kaleidora";
    return 0;
}
KxResult NoKey(XObject, const char **, const char **) { return KXe_NOTFOUND; }
int32_t Tickle(XObject) { return 0; }
KxResult NoKeys(XObject, uint32_t *keys) {
    *keys = 0;
    return 0;
}
KxResult NoAttribute(XObject, int32_t, double *value) {
    *value = 0.0;
    return KXe_NOTIMPL;
}
int32_t NoPointer(XObject, int32_t) { return 0; }

IKxApplicationClientMethods gClientMethods = [] {
    IKxApplicationClientMethods m{};
    m.query = ClientQuery;
    m.addRef = ClientAddRef;
    m.release = ClientRelease;
    m.DebugFlags = NoFlags;
    m.RuntimeFlags = RuntimeFlags;
    m.FeatureFlags = NoFlags;
    m.AppName = AppName;
    m.AppUsername = AppUsername;
    m.VersionMajor = VersionMajor;
    m.VersionMinor = VersionZero;
    m.VersionSP = VersionZero;
    m.ConfigName = NoText;
    m.ConfigVersion = NoText;
    m.DefaultSceneFormat = NoText;
    m.IconResourceName = NoText;
    m.NextPathAlias = NoAlias;
    m.AppPath = NoPath;
    m.Vendor = Vendor;
    m.VendorUsername = Vendor;
    m.NextRegistryKey = NoKey;
    m.Tickle = Tickle;
    m.ModifiersDown = NoKeys;
    m.InputAttribute = NoAttribute;
    m.Pointer = NoPointer;
    return m;
}();

int32_t WordCount(XObject self) { return ClientOf(self)->argc > 0 ? ClientOf(self)->argc - 1 : 0; }
KxResult WordText(XObject self, int32_t index, char *buffer, int32_t length) {
    CKaleidoraClient *c = ClientOf(self);
    if (index < 0 || index >= WordCount(self))
        return KXe_BADARG;
    const char *w = c->argv[index + 1];
    if ((int32_t)strlen(w) >= length)
        return APPCLIENT_SHORTBUFFER;
    memcpy(buffer, w, strlen(w) + 1);
    return 0;
}

XCOMMethod gWordMethods[VALUEARRAY_SLOT_TOTAL] = {};

// ---- The render job --------------------------------------------------------------------------

KaleidoraJob *JobOf(XObject self) { return static_cast<KaleidoraJob *>(self->instance); }

KxResult JobQuery(XObject self, const GUID *iid, XObject *out) {
    *out = nullptr;
    if (GUIDCompare(iid, GUIDLookup(ORVAN_RENDERJOB_IID_TEXT)) != 0)
        return KXe_NOINTERFACE;
    JobOf(self)->refs++;
    *out = self;
    return 0;
}
int32_t JobAddRef(XObject self) { return ++JobOf(self)->refs; }
int32_t JobRelease(XObject self) { return --JobOf(self)->refs; }

KxResult GetRenderItem(XObject self, XObject *item) {
    *item = XObjectAddRef(JobOf(self)->item);
    return *item ? 0 : KXe_NOTFOUND;
}
KxResult GetActionName(XObject self, const char **name) {
    *name = JobOf(self)->action;
    return 0;
}
KxResult NoValue(XObject, const char **) { return (KxResult)0x06400003; }
KxResult GetJobKind(XObject self, uint32_t *kind) {
    *kind = JobOf(self)->kind;
    return 0;
}
KxResult GetTime(XObject, double *time) {
    *time = 0.0;
    return 0;
}
KxResult FilterItem(XObject, XObject, XObject) { return KXe_NOTIMPL; }
KxResult GetFrameStoreIndex(XObject self, int32_t *index) {
    *index = JobOf(self)->storeIndex;
    return 0;
}
// The background of a render region: the stored frame and pass the render replaces
// (the engine's defaults), when that stored frame is there to be recalled.
KxResult RegionBackground(XObject, int32_t *frame, int32_t *pass) {
    const RenderJobFuncs *funcs = RenderServiceFuncs();
    if (!funcs || *frame < 0 || funcs->RSrv_FrameTestRecall(*frame, *pass < 0 ? 0 : *pass) != 0)
        return KXe_NOTFOUND;
    return 0;
}
KxResult GetOutputPath(XObject self, const char **path) {
    *path = JobOf(self)->outputBase;
    return 0;
}
KxResult GetJobFlags(XObject, uint8_t *flags) {
    *flags = 0;
    return 0;
}
KxResult Quiet(XObject) { return 0; }
KxResult RenderBegin(XObject, XObject) { return 0; }

// The thumbnail: the saved colour output scaled to at most 128 pixels a side.
Image Thumbnail(const char *path) {
    Image full = ImageLoad(path, nullptr);
    if (!full)
        return nullptr;
    int32_t w = 0, h = 0;
    ImageGetSize(full, &w, &h);
    const int32_t side = w > h ? w : h;
    const double k = side > 128 ? 128.0 / side : 1.0;
    const int32_t tw = w * k < 1 ? 1 : (int32_t)(w * k), th = h * k < 1 ? 1 : (int32_t)(h * k);
    Image thumb = w > 0 && h > 0 ? ImageCreate(IMAGE_RGB, tw, th) : nullptr;
    XObject writable = thumb ? ImageToWritable(thumb) : nullptr;
    for (int32_t y = 0; writable && y < th; y++)
        for (int32_t x = 0; x < tw; x++) {
            uint8_t rgba[4] = {0, 0, 0, 255};
            ImageGetPixel(full, (uint32_t)(x * w / tw), (uint32_t)(y * h / th), IMAGE_RGB, rgba);
            ImageSetPixel(writable, (uint32_t)x, (uint32_t)y, IMAGE_RGB, rgba);
        }
    XObjectRelease(writable);
    XObjectRelease(full);
    return thumb;
}

KxResult RenderEnd(XObject self, XObject, XObject) {
    KaleidoraJob *job = JobOf(self);
    for (int32_t i = 0; i < RenderSavedCount(); i++) {
        if (RenderSavedType(i) != RENDER_OUTPUT_COLOR)
            continue;
        Image thumb = Thumbnail(RenderSavedPath(i));
        if (thumb) {
            job->thumbnailStored = RSrvFrameStoreThumbnail(job->storeIndex, thumb) == 0;
            XObjectRelease(thumb);
        }
        break;
    }
    if (job->lastPercent >= 0)
        fputc('\n', stderr);
    return 0;
}
KxResult Progress(XObject self, double scene, double frame, double pass) {
    (void)frame, (void)pass;
    KaleidoraJob *job = JobOf(self);
    const int32_t percent = (int32_t)(scene * 100.0 + 0.5);
    if (percent != job->lastPercent) {
        fprintf(stderr, "\rKaleidora: rendering %3d%%", percent);
        fflush(stderr);
        job->lastPercent = percent;
    }
    return 0;
}
KxResult FrameBegin(XObject, int32_t, int32_t, int32_t) { return 0; }
KxResult FrameEnd(XObject, int32_t, XObject) { return 0; }
KxResult PassBegin(XObject, int32_t, int32_t, const char *, int32_t) { return 0; }
KxResult PassEnd(XObject, int32_t, int32_t, const char *, int32_t, XObject, XObject) { return 0; }
KxResult SubPass(XObject, int32_t, int32_t, int32_t, int32_t) { return 0; }
KxResult SetStatus(XObject, const char *, const char *) { return 0; }
KxResult NoProgressImage(XObject, int32_t, int32_t, int32_t *, int32_t *, double *, int32_t *,
                         int32_t *, int32_t *) {
    return (KxResult)0x06400005;
}
KxResult BucketBegin(XObject, int32_t, int32_t) { return 0; }
KxResult BucketEnd(XObject, int32_t, int32_t, KxResult) { return 0; }
KxResult SetProgressImage(XObject, XObject) { return 0; }

RenderJobMethods gJobMethods = [] {
    RenderJobMethods m{};
    m.query = JobQuery;
    m.addRef = JobAddRef;
    m.release = JobRelease;
    m.GetRenderItem = GetRenderItem;
    m.GetActionName = GetActionName;
    m.GetPassGroupName = NoText;
    m.GetJobKind = GetJobKind;
    m.GetTime = GetTime;
    m.FilterItem = FilterItem;
    m.GetFrameStoreIndex = GetFrameStoreIndex;
    m.GetRegionBackground = RegionBackground;
    m.GetMovieServerName = NoValue;
    m.GetOutputPath = GetOutputPath;
    m.GetJobFlags = GetJobFlags;
    m.NotifyAbort = Quiet;
    m.RenderBegin = RenderBegin;
    m.RenderEnd = RenderEnd;
    m.Progress = Progress;
    m.GetProgressImageMetrics = (XCOMMethod)NoProgressImage;
    m.FrameBegin = FrameBegin;
    m.FrameEnd = FrameEnd;
    m.PassBegin = PassBegin;
    m.PassEnd = PassEnd;
    m.SubPassBegin = SubPass;
    m.SubPassEnd = SubPass;
    m.BucketBegin = (XCOMMethod)BucketBegin;
    m.BucketEnd = (XCOMMethod)BucketEnd;
    m.SetStatus = SetStatus;
    m.SetProgressImage = (XCOMMethod)SetProgressImage;
    m.ProgressImageChanged = Quiet;
    m.PollAbort = Quiet;
    return m;
}();

} // namespace

void KaleidoraClientInit(CKaleidoraClient *c, int argc, char **argv)
{
    gWordMethods[0] = (XCOMMethod)ClientQuery;
    gWordMethods[1] = (XCOMMethod)ClientAddRef;
    gWordMethods[2] = (XCOMMethod)ClientRelease;
    gWordMethods[VALUEARRAY_SLOT_COUNT] = (XCOMMethod)WordCount;
    gWordMethods[VALUEARRAY_SLOT_GETTEXT] = (XCOMMethod)WordText;
    c->client = {reinterpret_cast<XCOMMethod *>(&gClientMethods), c};
    c->words = {gWordMethods, c};
    c->refs = 1;
    c->argc = argc;
    c->argv = argv;
}

void KaleidoraJobInit(KaleidoraJob *job, XObject item, const char *action, const char *outputBase,
                      uint32_t kind)
{
    job->pair = {reinterpret_cast<XCOMMethod *>(&gJobMethods), job};
    job->refs = 1;
    job->item = item;
    job->action = action;
    snprintf(job->outputBase, sizeof job->outputBase, "%s", outputBase);
    job->storeIndex = 0;
    job->kind = kind;
    job->lastPercent = -1;
    job->thumbnailStored = 0;
}
