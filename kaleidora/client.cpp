// The application client and the scene render job of Kaleidora.
#include "client.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "parlo/lang.h"

#include "brevik/ckpt.h"
#include "brevik/guid.h"
#include "brevik/image.h"
#include "brevik/value.h"
#include "orvan/appclient.h"
#include "orvan/rdriver.h"
#include "orvan/renderjob.h"
#include "orvan/rsrv.h"
#include "talmor/rndjob.h"

// ---- The application client ------------------------------------------------------------------

const char *KaleidoraLanguageName(uint32_t languageId)
{
    // A Windows language identifier keeps the primary language in its low 10 bits and the
    // sublanguage in the 6 above. 0x0416 splits into primary 0x16 and sub 1, which gives
    // "Portuguese-Brazilian"; 0x0816 has sub 2 and falls back to "English".
    const uint32_t primary = languageId & 0x3FFu, sub = (languageId >> 10) & 0x3Fu;
    switch (primary) {
    case 0x04: return sub == 1 ? "Chinese" : sub == 2 ? "Chinese-Simplified" : "English";
    case 0x05: return "Czech";
    case 0x07: return "German";
    case 0x0A: return "Spanish";
    case 0x0C: return "French";
    case 0x10: return "Italian";
    case 0x11: return "Japanese";
    case 0x12: return "Korean";
    case 0x15: return "Polish";
    case 0x16: return sub == 1 ? "Portuguese-Brazilian" : "English";
    case 0x19: return "Russian";
    case 0x1F: return "Turkish";
    default: return "English";
    }
}

namespace {

// The folder of the running program file, with its closing "/" ("" when unknown).
std::string ProgramFolder()
{
    std::string path(256, '\0');
    for (;;) {
        // readlink neither terminates its text nor reports a cut one, so a count equal to the
        // buffer size may be a shortened path. The loop accepts only a smaller count and otherwise
        // doubles the buffer and reads again.
        ssize_t n = readlink("/proc/self/exe", &path[0], path.size());
        if (n < 0)
            return std::string();
        if ((size_t)n < path.size()) {
            path.resize((size_t)n);
            break;
        }
        path.resize(path.size() * 2);
    }
    size_t slash = path.rfind('/');
    // The slash stays, so a caller can append directly: "/opt/k/prog" gives "/opt/k/".
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace

bool CKaleidoraClient::pathAliasByIndex(const char **name, const char **path)
{
    // One alias is handed out per client, whatever the number of calls; after that the answer is
    // false and neither out pointer is written.
    if (aliasGiven)
        return false;
    aliasPath = "program:lang/";
    const char *language = KaleidoraLanguageName(ParloIDObsolete(ParloSysLanguage()) & 0xFFFFu);
    // Only a language whose folder is installed beside the program is named.
    struct stat st;
    const std::string folder = ProgramFolder() + "lang/" + language;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        language = "English";
    // The text is built in a member because *path points into it after the return. Changing
    // aliasPath later would leave the receiver with a stale pointer.
    aliasPath += language;
    *name = "language";
    *path = aliasPath.c_str();
    aliasGiven = true;
    return true;
}

const char *CKaleidoraClient::windowTitle(int32_t index)
{
    if (index != 0)
        return nullptr;
    XObject messages = LocalAPIServiceLookup(KxGuid(KX_MESSAGESERVICE_IID_TEXT));
    if (!messages)
        return nullptr;
    const char *text = nullptr;
    if (XCOM_METHOD(messages, 7, KxResult (*)(XObject, const char *, const char *, const char **))(
            messages, "common", "winTitle", &text) < 0)
        return nullptr;
    return text;
}

uint32_t CKaleidoraClient::checkRequiredServers(CKxUser_Message &message)
{
    XObject host = LocalAPIServiceLookup(KxGuid(KX_HOSTSERVICE_IID_TEXT));
    XObject m = message.peek();
    if (!host || !m)
        return KXE_FAILED;
    XCOM_METHOD(m, 10, KxResult (*)(XObject))(m);
    auto test = XCOM_METHOD(host, 5, KxResult (*)(XObject, const char *, const char *));
    const char *missing = nullptr;
    // The tests run in order and stop at the first failure, so the message names one missing
    // server even when several are absent.
    if (test(host, "D612FFCE-4B94-4823-A0A7-CC7CA2DDC3D6", "python") < 0)
        missing = "Python interpreter";
    else if (test(host, "7711F608-B8FF-48BF-81ED-CEBDE54D34DE", "vs_FHD") < 0)
        missing = "Fernhollow loader";
    else {
        CKxUser_Factory factory;
        CKxUser_Saver saver;
        XObject found = nullptr, made = nullptr;
        // Each step needs the one before: the lookup finds the factory, the factory's slot 10
        // makes the saver, and the || chain stops at the first failure. A call that succeeds but
        // yields a null object counts as a failure too.
        auto lookup = XCOM_METHOD(host, 4, KxResult (*)(XObject, const char *, const char *, int32_t, XObject *));
        if (lookup(host, "75AD8F36-5B69-413b-A77B-5A78D39AEF51", "vs_FHD", 1, &found) < 0 || !found ||
            !factory.adopt(found) ||
            factory.method<KxResult (*)(XObject, XObject *)>(10)(factory.peek(), &made) < 0 || !made ||
            !saver.adopt(made)) {
            missing = "Fernhollow saver";
        } else {
            saver.method<KxResult (*)(XObject, XObject, XObject)>(3)(saver.peek(), nullptr, m);
            return 0;
        }
    }
    // Only the failure branches arrive here, each with `missing` set; the path that obtained a
    // saver has already returned 0.
    XCOM_METHOD(m, 5, KxResult (*)(XObject, const char *, const char *, int32_t))(m, "fhw-loader", nullptr, 9);
    XCOM_METHOD(m, 8, KxResult (*)(XObject, int32_t, const char *))(m, 1, missing);
    return KXE_FAILED;
}

XObject KaleidoraClientObject()
{
    static CKaleidoraClient *client = new CKaleidoraClient();
    // Both statics are built on the first call, the client before the wrapper that takes its
    // pointer. Neither is deleted, so the object returned stays valid until the process ends, and
    // each call answers the same one without adding a reference.
    static CLocalAPIClient *local = [] {
        CLocalAPIClient *l = new CLocalAPIClient(client, nullptr, 0);
        l->held = KxSpawnInstance(l, nullptr);
        return l;
    }();
    return reinterpret_cast<XObject>(local->held);
}

namespace {

// ---- The render job --------------------------------------------------------------------------

KaleidoraJob *JobOf(XObject self) { return static_cast<KaleidoraJob *>(self->instance); }

// The out pointer is cleared before the identifier is compared, so a refused query leaves null
// behind. A granted one counts a reference that the receiver must release.
KxResult JobQuery(XObject self, const GUID *iid, XObject *out) {
    *out = nullptr;
    if (GUIDCompare(iid, GUIDLookup(ORVAN_RENDERJOB_IID_TEXT)) != 0)
        return KXe_NOINTERFACE;
    JobOf(self)->refs++;
    *out = self;
    return 0;
}
int32_t JobAddRef(XObject self) { return ++JobOf(self)->refs; }
// Reaching zero frees nothing: the job's storage belongs to the caller of KaleidoraJobInit, which
// must keep it alive as long as the engine may call it.
int32_t JobRelease(XObject self) { return --JobOf(self)->refs; }

KxResult GetRenderItem(XObject self, XObject *item) {
    *item = XObjectAddRef(JobOf(self)->item);
    return *item ? 0 : KXe_NOTFOUND;
}
KxResult GetActionName(XObject self, const char **name) {
    *name = JobOf(self)->action;
    return 0;
}
// The code is positive as a signed number, so a test for < 0 does not take it for a failure, yet
// the text pointer is left unwritten.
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
KxResult NoText(XObject, const char **text) {
    *text = nullptr;
    return KXe_NOTIMPL;
}
// The program starts scene jobs only: what a turntable or a bake job would say is not
// implemented (the driver's defaults stand for the turntable's steps and the movie's rate).
KxResult NoCount(XObject, int32_t *count) {
    *count = 0;
    return KXe_NOTIMPL;
}
KxResult NoDistance(XObject, double *distance) {
    *distance = 0.0;
    return KXe_NOTIMPL;
}
KxResult NoObject(XObject, XObject *object) {
    *object = nullptr;
    return KXe_NOTIMPL;
}
KxResult NoBakeLayer(XObject, XObject *layer, int32_t *index) {
    *layer = nullptr;
    *index = -1;
    return KXe_NOTIMPL;
}
KxResult GetFrameStoreIndex(XObject self, int32_t *index) {
    *index = JobOf(self)->storeIndex;
    return 0;
}
// The background of a render region: the stored frame and pass the render replaces
// (the engine's defaults), when that stored frame is there to be recalled.
KxResult RegionBackground(XObject, int32_t *frame, int32_t *pass) {
    const RenderJobFuncs *funcs = RenderServiceFuncs();
    // A negative frame is refused before the store is asked. A negative pass is tested as pass 0,
    // but *pass itself keeps its value, since frame and pass are only read here.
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

void ReleaseObject(void *object) { XObjectRelease((XObject)object); }

// The longest side of a thumbnail.
const int32_t kThumbSide = 128;

// The thumbnail of saved file `saved`, its colour output: scaled to at most kThumbSide
// pixels a side (RenderPreviewSize), from the preview its save kept (at that scale
// already), else from the file loaded again.  The image read and the writable view go on
// every path; a raise while the thumbnail is made (an allocation that fails) releases it
// too and goes on to the caller's frame.
Image Thumbnail(int32_t saved) {
    Image full = RenderSavedPreview(saved);
    if (!full)
        full = ImageLoad(RenderSavedPath(saved), nullptr);
    if (!full)
        return nullptr;
    // The frame opens only once `full` is held, so a raise during the preview or load has nothing
    // to release here. A raise further down comes back to this branch after the armed clean-ups.
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return nullptr;
    }
    CkptArm1(1, ReleaseObject, full);
    int32_t w = 0, h = 0;
    ImageGetSize(full, &w, &h);
    // The size stays 0 by 0 for an image without area; tw is then 0, no thumbnail is created and
    // the answer is null.
    int32_t size[2] = {0, 0};
    if (w > 0 && h > 0)
        RenderPreviewSize(w, h, kThumbSide, size);
    const int32_t tw = size[0], th = size[1];
    Image thumb = tw > 0 ? ImageCreate(IMAGE_RGB, tw, th) : nullptr;
    // Armed with 0, unlike the other two, because the thumbnail is the result: it is released on a
    // raise but survives CkptEnd and passes to the caller.
    if (thumb)
        CkptArm1(0, ReleaseObject, thumb);
    XObject writable = thumb ? ImageToWritable(thumb) : nullptr;
    if (writable)
        CkptArm1(1, ReleaseObject, writable);
    for (int32_t y = 0; writable && y < th; y++)
        for (int32_t x = 0; x < tw; x++) {
            uint8_t rgba[4] = {0, 0, 0, 255};
            // Nearest-pixel sampling: with w 1920 and tw 128, x 127 reads column 127 * 1920 / 128
            // = 1905. As x stays below tw, the column stays below w; when the sizes are equal,
            // each pixel maps to itself.
            ImageGetPixel(full, (uint32_t)(x * w / tw), (uint32_t)(y * h / th), IMAGE_RGB, rgba);
            ImageSetPixel(writable, (uint32_t)x, (uint32_t)y, IMAGE_RGB, rgba);
        }
    CkptEnd();
    return thumb;
}

KxResult RenderEnd(XObject self, XObject, XObject) {
    KaleidoraJob *job = JobOf(self);
    for (int32_t i = 0; i < RenderSavedCount(); i++) {
        if (RenderSavedType(i) != RENDER_OUTPUT_COLOR)
            continue;
        Image thumb = Thumbnail(i);
        if (thumb) {
            job->thumbnailStored = RSrvFrameStoreThumbnail(job->storeIndex, thumb) == 0;
            XObjectRelease(thumb);
        }
        // Only the first colour output is tried, even when its thumbnail could not be made or
        // stored.
        break;
    }
    // Progress leaves its line open, so a newline closes it, but only if a percentage was shown.
    if (job->lastPercent >= 0)
        fputc('\n', stderr);
    return 0;
}
KxResult Progress(XObject self, double scene, double frame, double pass) {
    (void)frame, (void)pass;
    KaleidoraJob *job = JobOf(self);
    // Adding 0.5 rounds to the nearest percent: 0.126 gives 13.1 and so 13. The line is rewritten
    // only when that number changes, however often the engine reports.
    const int32_t percent = (int32_t)(scene * 100.0 + 0.5);
    if (percent != job->lastPercent) {
        // The carriage return overwrites the previous figure in place, and the fixed width of
        // three keeps a shorter number from leaving old digits behind.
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

// One table serves every job; a method finds its own job through self->instance. The
// value-initialised struct leaves a slot that is not assigned below null, so a new method in
// RenderJobMethods needs a line here.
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
    m.GetTurntableFrames = NoCount;
    m.GetMovieFrameRate = NoCount;
    m.GetBakeUVMap = NoText;
    m.GetBakeDistance = NoDistance;
    m.GetBakeLayer = NoBakeLayer;
    m.GetBakeEffect = NoText;
    m.GetBakeImage = NoObject;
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
    // The cast switches off the compiler's check of the signature, here and at the other cast
    // slots, so the parameter lists of those functions must be kept in step with the interface by
    // hand.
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
    m.GetBakeCageUVMap = NoText;
    m.GetBakeItem = NoObject;
    m.GetBakeTile = NoCount;
    m.GetBakeDestChannel = NoCount;
    m.GetBakeSourceChannel = NoCount;
    return m;
}();

} // namespace

void KaleidoraJobInit(KaleidoraJob *job, XObject item, const char *action, const char *outputBase,
                      uint32_t kind)
{
    // The pair holds the job's own address as its instance, so a job must not be copied or moved
    // once it is initialised.
    job->pair = {reinterpret_cast<XCOMMethod *>(&gJobMethods), job};
    job->refs = 1;
    // The reference is taken over without adding one; whoever set up the job releases job->item
    // after the render.
    job->item = item;
    // Only the pointer is kept, so the action's name must outlive the job, whereas the output base
    // is copied and cut to fit its array.
    job->action = action;
    snprintf(job->outputBase, sizeof job->outputBase, "%s", outputBase);
    job->storeIndex = 0;
    job->kind = kind;
    // With -1 even a first report of 0 percent differs and is shown.
    job->lastPercent = -1;
    job->thumbnailStored = 0;
    // The saves keep their files' previews at the thumbnail's scale.
    RenderSetSavePreview(kThumbSide);
}
