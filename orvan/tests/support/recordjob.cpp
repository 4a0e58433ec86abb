// The recording render job.
#include "recordjob.h"

#include <brevik/guid.h>

namespace {

// Implements a render job as a table of slot functions over a RecordingJob, which they find
// through the instance pointer of its pair. Getters answer from fields the test sets, while the
// begin and end notifications append text to calls and status keys go to statuses. Optional hooks
// run inside some notifications, after any recording, so a test can look at live state or change
// the job midway. The job asks to abort only through the result of Progress. The table is shared
// by all jobs; the constructor ties the pair to its own object.
RecordingJob *Of(XObject self) { return static_cast<RecordingJob *>(self->instance); }
void Note(XObject self, const std::string &call) { Of(self)->calls.push_back(call); }

KxResult Query(XObject self, const GUID *iid, XObject *out) {
  *out = nullptr;
  if (GUIDCompare(iid, GUIDLookup(ORVAN_RENDERJOB_IID_TEXT)) != 0)
    return KXe_NOINTERFACE;
  Of(self)->refs++;
  *out = self;
  return 0;
}
int32_t AddRef(XObject self) { return ++Of(self)->refs; }
// Only counts; the test owns the job, and balanced use brings refs back to its starting 1.
int32_t Release(XObject self) { return --Of(self)->refs; }

// The reference added here belongs to the caller, which has to release it. The other getters that
// hand out objects work the same way.
KxResult GetRenderItem(XObject self, XObject *item) {
  *item = XObjectAddRef(Of(self)->item);
  return *item ? 0 : KXe_NOTFOUND;
}
KxResult GetActionName(XObject self, const char **name) {
  *name = Of(self)->action.c_str();
  return 0;
}
KxResult GetPassGroupName(XObject self, const char **name) {
  // Unlike an empty action name, which is handed out with 0, an empty group is reported as not
  // implemented and name is not written.
  if (Of(self)->passGroup.empty())
    return KXe_NOTIMPL;
  *name = Of(self)->passGroup.c_str();
  return 0;
}
KxResult NoValue(XObject self, const char **text) {
  (void)self;
  (void)text;
  // This code is not 0, yet its top bit is clear, unlike the abort code of Progress. Since text is
  // not written, a caller may read it only after a result of exactly 0.
  return (KxResult)0x06400003;
}
KxResult GetOutputPath(XObject self, const char **text) {
  if (Of(self)->outputPath.empty())
    return (KxResult)0x06400003;
  *text = Of(self)->outputPath.c_str();
  return 0;
}
KxResult GetMovieServerName(XObject self, const char **text) {
  if (Of(self)->outputFormat.empty())
    return (KxResult)0x06400003;
  *text = Of(self)->outputFormat.c_str();
  return 0;
}
KxResult GetTurntableFrames(XObject self, int32_t *frames) {
  *frames = Of(self)->turntableFrames;
  // The field is stored before the result is chosen, so a caller sees -1 or -2 in frames along
  // with the error. Any other number, 0 included, is a success. GetMovieFrameRate follows the same
  // rule.
  return Of(self)->turntableFrames == -1 ? KXe_NOTIMPL : Of(self)->turntableFrames == -2 ? KXe_FAILED : 0;
}
KxResult GetMovieFrameRate(XObject self, int32_t *rate) {
  *rate = Of(self)->movieRate;
  return Of(self)->movieRate == -1 ? KXe_NOTIMPL : Of(self)->movieRate == -2 ? KXe_FAILED : 0;
}
KxResult GetJobKind(XObject self, uint32_t *kind) {
  *kind = Of(self)->kind;
  return Of(self)->kindFails ? KXe_FAILED : 0;
}
KxResult GetTime(XObject self, double *time) {
  *time = Of(self)->time;
  // timeFails wins when both switches are set, and time is stored in every case.
  return Of(self)->timeFails ? KXe_FAILED : Of(self)->timeNotImplemented ? KXe_NOTIMPL : 0;
}
KxResult FilterItem(XObject self, XObject item, XObject eval) {
  (void)self, (void)item, (void)eval;
  return KXe_NOTIMPL;
}
KxResult ProgressImageChanged(XObject self) {
  Note(self, "ProgressImageChanged");
  return 0;
}
KxResult GetFrameStoreIndex(XObject self, int32_t *index) {
  *index = Of(self)->storeIndex;
  return 0;
}
KxResult GetJobFlags(XObject self, uint8_t *flags) {
  *flags = Of(self)->flags;
  return 0;
}
KxResult RenderBegin(XObject self, XObject stats) {
  // A null stats object gets its own text, so a test can tell the two starts apart from calls
  // alone.
  Note(self, stats ? "RenderBegin" : "RenderBegin null");
  return 0;
}
KxResult RenderEnd(XObject self, XObject frameBuffer, XObject progress) {
  (void)frameBuffer, (void)progress;
  Note(self, "RenderEnd");
  return 0;
}
KxResult FrameBegin(XObject self, int32_t frame, int32_t width, int32_t height) {
  (void)width, (void)height;
  Note(self, "FrameBegin " + std::to_string(frame));
  return 0;
}
KxResult FrameEnd(XObject self, int32_t frame, XObject progress) {
  (void)progress;
  Note(self, "FrameEnd " + std::to_string(frame));
  // The hook runs after the note, so it already finds this FrameEnd as the last entry written
  // here.
  if (Of(self)->atFrameEnd)
    Of(self)->atFrameEnd();
  return 0;
}
KxResult PassBegin(XObject self, int32_t frame, int32_t pass, const char *name, int32_t eye) {
  // A null name adds nothing, not even the space: frame 1, pass 0, eye 255 gives "PassBegin 1 0
  // 255".
  Note(self, "PassBegin " + std::to_string(frame) + " " + std::to_string(pass) + " " +
                 std::to_string(eye) + (name ? std::string(" ") + name : ""));
  return 0;
}
KxResult PassEnd(XObject self, int32_t frame, int32_t pass, const char *name, int32_t eye,
                 XObject frameBuffer, XObject progress) {
  (void)name, (void)progress;
  // The name is left out here, so a PassEnd entry does not mirror a named PassBegin.
  Note(self, "PassEnd " + std::to_string(frame) + " " + std::to_string(pass) + " " +
                 std::to_string(eye));
  // The buffer is passed on without an added reference; a hook that keeps it past the call needs
  // its own.
  if (Of(self)->atPassEnd)
    Of(self)->atPassEnd(frameBuffer);
  return 0;
}
KxResult SetStatus(XObject self, const char *key, const char *text) {
  (void)text;
  // A null key is recorded as an empty one, because a std::string cannot be built from a null
  // pointer.
  Of(self)->statuses.push_back(key ? key : "");
  if (Of(self)->atStatus)
    Of(self)->atStatus(key ? key : "");
  return 0;
}
KxResult Silent(XObject self) {
  (void)self;
  return 0;
}
KxResult NotifyAbort(XObject self) {
  Note(self, "NotifyAbort");
  return 0;
}
KxResult Progress(XObject self, double scene, double frame, double pass) {
  (void)scene, (void)frame, (void)pass;
  RecordingJob *j = Of(self);
  j->progressReports++;
  // The hook runs after the count has gone up and before the result is chosen, so it can set
  // abortAtProgress and abort on this very call.
  if (j->atProgress)
    j->atProgress();
  // Once reached, the abort is repeated: with abortAtProgress 3, calls 1 and 2 return 0, and call
  // 3 and all later ones return the abort code. With 0 the first call aborts already.
  return j->abortAtProgress >= 0 && j->progressReports >= j->abortAtProgress ? (KxResult)0x80000007u
                                                                             : 0;
}
// Runs on the rendering workers, so it adds nothing to calls, which has no lock. A hook that
// touches shared data has to synchronise it itself.
KxResult BucketBegin(XObject self, int32_t row, int32_t column) {
  if (Of(self)->atBucketBegin)
    Of(self)->atBucketBegin(row, column);
  return 0;
}
KxResult NoBackground(XObject self, int32_t *frame, int32_t *pass) {
  (void)self, (void)frame, (void)pass;
  return KXe_NOTIMPL;
}
KxResult SubPass(XObject self, int32_t frame, int32_t pass, int32_t eye, int32_t sub) {
  (void)self, (void)frame, (void)pass, (void)eye, (void)sub;
  return 0;
}
KxResult NoProgressImage(XObject self, int32_t w, int32_t h, int32_t *ow, int32_t *oh, double *scale,
                         int32_t *x, int32_t *y, int32_t *output) {
  (void)self, (void)w, (void)h, (void)ow, (void)oh, (void)scale, (void)x, (void)y, (void)output;
  return (KxResult)0x06400005;
}
KxResult SetProgressImage(XObject self, XObject image) {
  (void)self, (void)image;
  return 0;
}

KxResult GetBakeUVMap(XObject self, const char **name) {
  *name = Of(self)->bakeUVMap.c_str();
  // With no map set, name still receives a valid empty string along with the error.
  return Of(self)->bakeUVMap.empty() ? KXe_NOTIMPL : 0;
}
KxResult GetBakeItem(XObject self, XObject *item) {
  *item = XObjectAddRef(Of(self)->bakeItem);
  return *item ? 0 : KXe_NOTFOUND;
}
KxResult GetBakeDistance(XObject self, double *distance) {
  *distance = Of(self)->bakeDistance;
  return 0;
}

KxResult GetBakeLayer(XObject self, XObject *layer, int32_t *index) {
  *layer = XObjectAddRef(Of(self)->bakeLayer);
  *index = 0;
  // The index is 0 even when there is no layer to hand out.
  return *layer ? 0 : KXe_NOTFOUND;
}
KxResult GetBakeImage(XObject self, XObject *image) {
  *image = XObjectAddRef(Of(self)->bakeImage);
  return *image ? 0 : KXe_NOTFOUND;
}
KxResult GetBakeEffect(XObject self, const char **name) {
  *name = Of(self)->bakeEffect.c_str();
  // An empty effect is not an error here, unlike an empty UV map.
  return 0;
}
KxResult GetBakeTile(XObject self, int32_t *tile) {
  *tile = Of(self)->bakeTile;
  return 0;
}
KxResult GetBakeSource(XObject self, int32_t *channel) {
  *channel = Of(self)->bakeSource;
  return 0;
}
KxResult GetBakeDestination(XObject self, int32_t *channel) {
  *channel = Of(self)->bakeDestination;
  return 0;
}

RenderJobMethods gMethods = [] {
  // Starts zeroed, so a method not assigned below stays null.
  RenderJobMethods m{};
  m.query = Query;
  m.addRef = AddRef;
  m.release = Release;
  m.GetRenderItem = GetRenderItem;
  m.GetActionName = GetActionName;
  m.GetPassGroupName = GetPassGroupName;
  m.GetJobKind = GetJobKind;
  m.GetTime = GetTime;
  m.FilterItem = FilterItem;
  m.GetFrameStoreIndex = GetFrameStoreIndex;
  m.GetMovieServerName = GetMovieServerName;
  m.GetOutputPath = GetOutputPath;
  m.GetTurntableFrames = GetTurntableFrames;
  m.GetMovieFrameRate = GetMovieFrameRate;
  m.GetJobFlags = GetJobFlags;
  m.NotifyAbort = NotifyAbort;
  m.Progress = Progress;
  m.GetRegionBackground = NoBackground;
  // Begin and end share one function that records nothing, so sub-passes cannot be seen in calls.
  m.SubPassBegin = SubPass;
  m.SubPassEnd = SubPass;
  // The casts on this and similar lines switch off the compiler's signature check, so the
  // parameters have to be kept in step with the interface by hand.
  m.GetProgressImageMetrics = (XCOMMethod)NoProgressImage;
  m.SetProgressImage = (XCOMMethod)SetProgressImage;
  m.RenderBegin = RenderBegin;
  m.RenderEnd = RenderEnd;
  m.FrameBegin = FrameBegin;
  m.FrameEnd = FrameEnd;
  m.PassBegin = PassBegin;
  m.PassEnd = PassEnd;
  m.SetStatus = SetStatus;
  m.BucketBegin = (XCOMMethod)BucketBegin;
  m.ProgressImageChanged = ProgressImageChanged;
  // Polling always returns 0.
  m.PollAbort = Silent;
  m.GetBakeUVMap = GetBakeUVMap;
  m.GetBakeCageUVMap = NoValue;
  m.GetBakeItem = GetBakeItem;
  m.GetBakeDistance = GetBakeDistance;
  m.GetBakeLayer = GetBakeLayer;
  m.GetBakeImage = GetBakeImage;
  m.GetBakeEffect = GetBakeEffect;
  m.GetBakeTile = GetBakeTile;
  m.GetBakeSourceChannel = GetBakeSource;
  m.GetBakeDestChannel = GetBakeDestination;
  return m;
}();

}  // namespace

// The pair points at this object, so a copied job would still record into the original.
RecordingJob::RecordingJob() { pair = {reinterpret_cast<XCOMMethod *>(&gMethods), this}; }
