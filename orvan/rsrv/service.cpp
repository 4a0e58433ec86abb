/*
** The render service: start-up entry 12 installs the callback table in the
** render core, the render locks, the scene-event listener and the command
** "render.denoiserRequired"; slot 1 aborts the running render.
*/
#include <stdarg.h>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <visor/visor.h>

#include "rsrv/rsrvint.h"

// Keeps the render service's state in gRSrv and counts its starts, so that the first start sets
// everything up and the last matching shutdown takes it down. Start-up arms undo steps as it goes,
// so a failure part-way unwinds to the checkpoint and leaves the count at zero. Between the two,
// the scene listener clears remembered items that go away, and the command reads and writes the
// denoiser setting.
#define RSRV_NODAL_IID_TEXT "2055F206-1682-11E3-9F05-6ACC6088709B"
#define RSRV_SCENE_EVENTS 0x13000u

// Members other than denoiserRequired start as zero or null, which the start count, the null tests
// and the listening flag rely on.
static RenderDriverState InitialState(void) {
  RenderDriverState state{};
  state.denoiserRequired = 1;
  return state;
}

RenderDriverState gRSrv = InitialState();

void RSrv_Trace(const char *format, ...) {
  // Tests the flag that start-up took from DBtest, so a disabled trace returns before any
  // formatting.
  if (!gRSrv.debug)
    return;
  va_list args;
  va_start(args, format);
  DBVprintf_SkipDBtest("debugRendC", format, args);
  va_end(args);
}

/* ---- The scene-event listener ------------------------------------------------------------------ */

static void ForgetIfIn(CineItem **slot, Cinema *scene) {
  if (*slot && CineItemContext(*slot) == scene)
    *slot = NULL;
}

void RSrv_ForgetScene(Cinema *scene) {
  ForgetIfIn(&gRSrv.renderItem, scene);
  ForgetIfIn(&gRSrv.cameraItem, scene);
  ForgetIfIn(&gRSrv.cachedItem, scene);
}

void RSrv_ForgetItem(CineItem *item) {
  if (gRSrv.renderItem == item)
    gRSrv.renderItem = NULL;
  if (gRSrv.cameraItem == item)
    gRSrv.cameraItem = NULL;
  if (gRSrv.cachedItem == item)
    gRSrv.cachedItem = NULL;
}

// The event decides what data points to: the scene itself for a destroyed scene, one item for a
// removed item. Other events leave data unread.
static void SceneEvent(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key;
  (void)clientData;
  if (event == CINE_EV_SCENE_DESTROYED)
    RSrv_ForgetScene((Cinema *)(uintptr_t)data);
  else if (event == CINE_EV_ITEM_REMOVED)
    RSrv_ForgetItem((CineItem *)(uintptr_t)data);
}

static void DetachListener(void) {
  // The flag lets this run both as the failure arm and from shutdown without detaching twice.
  if (gRSrv.listening)
    GlobalPortDetach("cinema-db", &gRSrv);
  gRSrv.listening = 0;
}

/* ---- The command "render.denoiserRequired" ----------------------------------------------------- */

static const CmdArgDef kDenoiserArgs[] = {{"enable", "boolean", 2}, {NULL, NULL, 0}};

static KxResult DenoiserExecute(CmdCommand *command) {
  gRSrv.denoiserRequired = CommandArgGetInt(command, 0, 0, 0);
  return 0;
}

static KxResult DenoiserQuery(CmdCommand *command, int32_t index, int32_t *value) {
  (void)command;
  // An index other than 0 leaves the caller's value untouched and still reports success.
  if (index == 0 && value)
    *value = gRSrv.denoiserRequired;
  return 0;
}

int32_t RenderServiceDenoiserRequired(void) { return gRSrv.denoiserRequired; }

/* ---- Start-up and shut-down -------------------------------------------------------------------- */

static void FindNodalService(void *data) {
  (void)data;
  // Start-up hands this function to ConfigWaitForEnable. The starts test keeps a call outside the
  // service's life from storing a reference that shutdown would not release.
  if (!gRSrv.nodalService && gRSrv.starts)
    gRSrv.nodalService = GlobalService(GUIDLookup(RSRV_NODAL_IID_TEXT));
}

static void FillFuncs(RenderJobFuncs *f) {
// Assigns each slot the function of the slot's own name, so a slot added to the list needs a
// function of that name visible here.
#define RSRV_FILL_SLOT(slot, name, result, params) f->name = name;
  RENDERJOBFUNCS_SLOTS(RSRV_FILL_SLOT)
#undef RSRV_FILL_SLOT
}

static void StopLocks(void) {
  // Either lock may be null, because start-up arms this before it creates them.
  if (gRSrv.progressLock)
    MTDestroyLock(gRSrv.progressLock);
  if (gRSrv.bucketLock)
    MTDestroyLock(gRSrv.bucketLock);
  gRSrv.progressLock = gRSrv.bucketLock = NULL;
}

/* The listed log subsystem name, registered unless an earlier start did (the
** log keeps the only reference). */
static LogSubSystem Subsystem(const char *name) {
  LogSubSystem subsystem = LogRegisterSubSystem(name);
  if (!subsystem) {
    subsystem = LogSubSystemLookup(name);
    XObjectRelease(subsystem);
  }
  return subsystem;
}

static void Uninstall(void) { RenderJobSetFuncs(NULL); }

int32_t RenderServiceStartup(void) {
  if (gRSrv.starts) {
    gRSrv.starts++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptStartUnit(RenderJobStartup, RenderJobShutdown);
  gRSrv.debug = DBtest("debugRendC");
  RSrv_DefineStats();
  FillFuncs(&gRSrv.funcs);
  // The core is handed the table's address inside gRSrv, so the table is withdrawn with a null
  // pointer on failure and at shutdown.
  RenderJobSetFuncs(&gRSrv.funcs);
  CkptArm0(0, Uninstall);
  gRSrv.logOld = Subsystem("renderOld");
  gRSrv.log = Subsystem("render");
  CkptArm0(0, StopLocks);
  gRSrv.progressLock = MTCreateLock();
  gRSrv.bucketLock = MTCreateLock();
  if (!GlobalPortAttach("cinema-db", &gRSrv, SceneEvent))
    CkptRecover(KXe_OUTOFMEMORY);
  gRSrv.listening = 1;
  CkptArm0(0, DetachListener);
  GlobalPortSetFilter("cinema-db", &gRSrv, RSRV_SCENE_EVENTS, 0);
  CmdDefine("render.denoiserRequired", DenoiserExecute);
  CmdDefineArgs(kDenoiserArgs, 0, DenoiserQuery);
  CmdDefineFlags(0x1000000u, 0);
  // Set before FindNodalService is registered, as that function does nothing while starts is zero.
  gRSrv.starts = 1;
  ConfigWaitForEnable(FindNodalService, NULL);
  CkptEnd();
  return 1;
}

static void ReleaseHeld(XObject *slot) {
  XObjectRelease(*slot);
  *slot = NULL;
}

void RenderServiceShutdown(void) {
  // With two starts, the first call lowers the count to 1 and returns, and the second reaches 0
  // and tears down. A call at zero changes nothing.
  if (gRSrv.starts <= 0 || --gRSrv.starts > 0)
    return;
  // The listener goes first, so no scene event arrives during the teardown; the core shuts down
  // last, after its table is withdrawn.
  DetachListener();
  RenderFrameStateFree();
  ReleaseHeld(&gRSrv.stats);
  ReleaseHeld(&gRSrv.progressAttrs);
  ReleaseHeld(&gRSrv.nodalService);
  OrdFree(&gRSrv.frames);
  /* The last job's log entry goes with the log, and what the job left with
  ** the job: the next start's saves and readers find none of it. */
  gRSrv.renderLog = NULL;
  RSrv_ForgetLastJob();
  RenderSavedFilesFree();
  StopLocks();
  RenderJobSetFuncs(NULL);
  RenderJobShutdown();
}

const RenderJobFuncs *RenderServiceFuncs(void) { return gRSrv.starts ? &gRSrv.funcs : NULL; }

/* ---- Slot 1 ------------------------------------------------------------------------------------ */

KxResult RSrv_Abort(int32_t code) {
  (void)code;
  RSrv_Trace("RSrv_Abort calling RenderAbort.\n");
  RenderAbort(1);
  return 0;
}
