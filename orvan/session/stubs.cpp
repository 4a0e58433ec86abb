/*
** Fixed answers of the render-only runtime: the exports an interactive
** engine would offer, the "message.stub" objects and the entries of the
** absent network layer.
*/
#include <stdio.h>

#include <brevik/guid.h>

#include "orvan/message.h"
#include "orvan/session.h"
#include "orvan/stubs.h"
#include "session/netstubs.h"

// Most entries here return a constant and write neutral values to the outputs they are given, so
// callers link and run without an interactive engine. Two parts keep state. The message objects
// share one file-wide code, and their type is registered by the first allocation that needs it.
// Some network entries look at the test layer pointer on each call and fall back to their constant
// when the layer, or the member they need, is null.
void AGLLazyDelFlushQueue(void) {}
void AGLTexImageDestroy(void *image) { (void)image; }
void CompReleaseMonitor(void *monitor) { (void)monitor; }

static void ZeroVector(double v[3]) {
  // Null is accepted, so a caller of BackdropItemGetSizes may leave out any of its vectors.
  if (v)
    v[0] = v[1] = v[2] = 0.0;
}

int32_t BackdropItemGetSizes(void *item, int32_t *value, double a[3], double b[3], double c[3],
                             double d[3]) {
  (void)item;
  if (value)
    *value = 0;
  ZeroVector(a);
  ZeroVector(b);
  ZeroVector(c);
  ZeroVector(d);
  return 0;
}

int32_t CmdSysIsGlobalInteractionOK(void) { return 0; }

int32_t CompStandardDialog(uint32_t flags, const char *a, const char *b, const char *c) {
  (void)flags, (void)a, (void)b, (void)c;
  return 0;
}

KxResult CompStandardMessageCompose(const char *key, uint32_t flags, KxResult code,
                                    const char *table) {
  (void)key, (void)flags, (void)code, (void)table;
  return KXe_NOTIMPL;
}

void *CompStandardMonitor_Real(void *any) {
  (void)any;
  return NULL;
}

// Every index gives the same yellow (255, 255, 0) and the answer 1; a null channel pointer is
// skipped.
int32_t DispColorRGB(int32_t index, int32_t *red, int32_t *green, int32_t *blue) {
  (void)index;
  if (red)
    *red = 255;
  if (green)
    *green = 255;
  if (blue)
    *blue = 0;
  return 1;
}

const char *KxResultMsg(KxResult code) {
  (void)code;
  return NULL;
}

const char *MessageDictLookup(const char *table, const char *key) {
  (void)table, (void)key;
  return NULL;
}

const char *MessageLookup(const char *table, int32_t index) {
  (void)table, (void)index;
  return NULL;
}

// Reports success but leaves ds as it was, so a caller sees its own earlier text, not an error.
KxResult MsgComposeDS(DString *ds, XObject message, const void *arguments) {
  (void)ds, (void)message, (void)arguments;
  return 0;
}

/* ---- "message.stub" ---------------------------------------------------------------------------- */

#define MESSAGE_STUB_TYPE "message.stub"

// One code for all message objects: a code set through one is read back through any other, and
// each successful allocation sets it to 0 again.
static KxResult gMessageCode;

static KxResult MessageCode(XObject self) {
  (void)self;
  return gMessageCode;
}
static KxResult MessageSetCode(XObject self, KxResult code) {
  (void)self;
  gMessageCode = code;
  return 0;
}
static KxResult MessageReset(XObject self) {
  (void)self;
  gMessageCode = 0;
  return 0;
}
static KxResult MessageOther(XObject self) {
  (void)self;
  return KXe_NOTIMPL;
}

// Registered through a cast to a plain method array, so the order of the initialisers is the slot
// order.
static MessageMethods gMessageMethods = {
    NULL,         NULL,           NULL,
    MessageCode,  MessageSetCode, {MessageOther, MessageOther, MessageOther, MessageOther, MessageOther},
    MessageReset, {MessageOther, MessageOther, MessageOther}};

/* The data pointer of every "message.stub" object (the type does not merge). */
static char gMessageData;

XObject MsgObjectAllocate(void) {
  const GUID *iid = GUIDLookup(ORVAN_MESSAGE_IID_TEXT);
  // A raise in the steps below comes back here as nonzero; its code is dropped and the caller just
  // gets null.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  // Defined only when not yet known, so later allocations reuse the registration.
  if (!XCOMObjectDefined(MESSAGE_STUB_TYPE)) {
    XCOMDefineObject(MESSAGE_STUB_TYPE, NULL);
    XCOMAddInterface(MESSAGE_STUB_TYPE, iid, (XCOMMethod *)(void *)&gMessageMethods);
  }
  XObject message = XObjectAllocate(MESSAGE_STUB_TYPE, &gMessageData, iid);
  CkptEnd();
  if (message)
    gMessageCode = 0;
  return message;
}

/* A test's network layer, or null for the fixed answers. */
static const OrvanNetworkForTest *gNetwork;

// Keeps the pointer, not a copy: the struct must stay alive until this is called again with
// another layer or null.
void OrvanSetNetworkForTest(const OrvanNetworkForTest *network) { gNetwork = network; }

const char *NetCachePath(void *any) {
  (void)any;
  return gNetwork ? gNetwork->cacheFolder : NULL;
}

const char *NetComposeSharedPath(char *buffer, int32_t slot, int32_t size) {
  // Rejecting sizes below 1 also keeps a negative size from turning into a huge size_t.
  if (!gNetwork || !gNetwork->sharedRoot || !buffer || size < 1)
    return NULL;
  const int n = snprintf(buffer, (size_t)size, "%s/Slot%04d", gNetwork->sharedRoot, (int)slot);
  // snprintf's count leaves out the terminator. Root "/net" and slot 7 give "/net/Slot0007", 13
  // characters, so size 14 succeeds, while size 13 returns null with a cut text left in buffer.
  return n >= 0 && n < size ? buffer : NULL;
}

double RenderViewGamma(void) { return 1.0; }
double RenderViewGammaInverse(void) { return 1.0; }
double SelTime(void) { return 0.0; }

/* ---- The absent network layer and the driver's hooks ------------------------------------------- */

int32_t NetSlaveIsReady(void) { return 0; }
int32_t NetRenderByFrames(void) { return 0; }
int32_t NetHasSlaves(void) { return 0; }
int32_t NetSlavesOnly(void) { return 0; }
int32_t NetByFramesRequested(void) { return 0; }
int32_t NetPassUsesNetwork(void) { return 0; }
int32_t NetRegionFromFile(void) { return 0; }
int32_t NetSkipIrradiance(void) { return 0; }
int32_t NetSlaveStep(void) { return 0; }
const char *NetIrradianceFile(void) { return gNetwork ? gNetwork->irradianceFile : NULL; }
int32_t NetBucketCount(void) { return gNetwork && gNetwork->bucketCount ? gNetwork->bucketCount(gNetwork->data) : 0; }
// Without a layer column and row stay unwritten; NetBucketCount is then 0, so a loop over the
// count never asks.
void NetBucketAt(int32_t index, int32_t *column, int32_t *row) {
  if (gNetwork && gNetwork->bucketAt)
    gNetwork->bucketAt(gNetwork->data, index, column, row);
}
void NetStageBucket(int32_t index, int32_t column, int32_t row) {
  if (gNetwork && gNetwork->stage)
    gNetwork->stage(gNetwork->data, index, column, row);
}
KxResult NetSlaveProgress(const float *fractions, int32_t count) {
  if (gNetwork && gNetwork->progress)
    return gNetwork->progress(gNetwork->data, fractions, count);
  return KXe_NOTIMPL;
}
// From here to the end nothing reads gNetwork, so a test's layer cannot change these answers.
void *NetPendingSource(void) { return NULL; }
int32_t NetPendingState(void) { return -1; }
int32_t RenderStubZeroA(void) { return 0; }
int32_t RenderStubZeroB(void) { return 0; }
int32_t RenderStubZeroC(void) { return 0; }
int32_t RenderStubZeroD(void) { return 0; }
int32_t NetFinishPass(void) { return 1; }
// The variable arguments are never read, so the format need not match them here.
void RenderTracePrintf(const char *format, ...) { (void)format; }
void NetTracePrintf(const char *format, ...) { (void)format; }
void RenderStubVoidA(void) {}
void RenderStubVoidB(void) {}
int32_t RenderServiceStartHook(void) { return 1; }
void RenderServiceStopHook(void) {}
void RenderHookJobStart(void) {}
void RenderHookFrameStart(void) {}
void RenderHookCleanup(void) {}
void RenderHookPassEnd(void) {}
void RenderHookSlavesReleased(void) {}
void RenderHookSettingsSent(void) {}
