/*
** The render job unit's start-up and shut-down: interface aliases, the
** "renderprogress" and "imageprocessingglobal" ports, the "renderservice"
** interface on the "global" object, the "renderBuffer" object type, the
** "renderjob1" translator, the seven output vector types and the 56
** "renderBuffer" servers.
**
** Only the call that raises the start count from 0 to 1 works, and only
** the one that lowers it to 0 releases; a failed start lowers it again.
** Types, interfaces, aliases, translators, ports and servers stay
** registered for the object model and the host that saw them (each is
** registered only when missing), so start, stop and start again leaves one
** of each.  Runs on the main thread.
*/
#include <string.h>

#include <brevik/plug.h>
#include <brevik/port.h>

#include "talmor/rndjob.h"
#include "talmor/svec.h"

#include "rndjob/rndjobint.h"

static int32_t gStarts;
static XObject gVectorTypes[RNDJOB_VECTOR_TYPES];

static const struct {
  const char *name, *text;
} kAliases[] = {
    {"renderjob", RENDERJOB_IID_TEXT},
    {"renderjob1", RENDERJOB1_IID_TEXT},
    {"renderservice", RENDERSERVICE_IID_TEXT},
    {"imageprocessing", "1a89cc09-5326-44d6-9605-3b66bf9c03f5"},
    {"imageprocessingread", "154307c9-5fa3-4749-8853-088e2cc1f5ed"},
    {"imageprocessingservice", "2f403a5c-a6aa-4d5a-88f6-a2dff23da523"},
    {"imageprocessinglistener", "4a4ca8b2-df07-4156-b1c3-a5fc63318ea8"},
    {"renderstats", RENDERSTATS_IID_TEXT},
    {"renderBuffer", RENDERBUFFER_IID_TEXT},
    {"frameBuffer", "90B060B4-1EC2-45F4-A6A8-9A3822B9B39C"},
};

/* The output groups: the vector type's packet and its outputs in definition order. */
static const struct {
  const char *packet;
  const char *outputs[17];
} kGroups[RNDJOB_VECTOR_TYPES] = {
    {"shade.output",
     {"shade.color", "shade.alpha", "depth", "volume.depth", "motion", "shadow", "occl.ambient",
      "occl.reflect", "shade.normal", "shade.incidence", "geo.normal", "geo.uv", "geo.dpdu",
      "geo.dpdv", "ic.position", "ic.value"}},
    {"shade.components",
     {"shade.diffuse", "shade.diffDir", "shade.diffInd", "shade.diffUns", "shade.specular",
      "shade.reflection", "shade.transparency", "shade.subsurface", "shade.luminosity",
      "shade.illum", "shade.illumDir", "shade.illumInd", "shade.illumUns", "volume.scattering",
      "volume.opacity"}},
    {"sample.parms",
     {"mat.rough", "mat.diffCol", "mat.diffAmt", "mat.diffRough", "mat.diffEng", "mat.diffuse",
      "mat.specular", "mat.reflection", "mat.tranAmt", "mat.tranCol", "mat.subsAmt",
      "mat.subsCol"}},
    {"sample.position", {"geo.object", "geo.world", "shade.samples"}},
    {"particleSample", {"particle.id", "particle.age", "particle.vel"}},
    {"sample.driver", {"driver.a", "driver.b", "driver.c", "driver.d"}},
    {"sample.parmsRecolor", {"recolor.to", "recolor.toWhite", "recolor.matMap"}},
};

/* The type number of an effect name (the table's), or -1. */
static int32_t TypeOf(const char *name) {
  int32_t type = -1, channels = 0;
  RenderEffectToType(name, &type, &channels, NULL);
  return type;
}

/* ---- The "renderprogress" port ------------------------------------------------------------------ */

typedef void (*ProgressChangedFunc)(XObject self, uint32_t event, uint64_t data);
typedef void (*ProgressImageFunc)(XObject self, uint64_t data);

/* Event 1 to the listener's slot 3, event 2 to its slot 4; others are dropped. */
static void ProgressDispatch(XObject ifc, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  if (event == 1)
    XCOM_METHOD(ifc, 3, ProgressChangedFunc)(ifc, event, data);
  else if (event == 2)
    XCOM_METHOD(ifc, 4, ProgressImageFunc)(ifc, data);
}

static Port *gProgressPort;   /* while started */
static Port *gTranslatedPort; /* the port that has the listener translator */

static Port *gIProcPort;       /* "imageprocessingglobal" while started */
static Port *gIProcTranslated; /* the one that has the listener translator */

static void AcquirePorts(void) {
  /* Each port is its own source key and owner data. */
  Port *iproc = GlobalPortAcquire("imageprocessingglobal", NULL, NULL, NULL);
  if (!iproc || GlobalPortAcquire("imageprocessingglobal", iproc, iproc, NULL) != iproc)
    CkptRecover(KXe_FAILED);
  if (iproc != gIProcTranslated) {
    PortAddTranslator(iproc, GUIDLookup(IMAGEPROCESSINGLISTENER_IID_TEXT), RndJob_IProcDispatch);
    gIProcTranslated = iproc;
  }
  gIProcPort = iproc;
  Port *port = GlobalPortAcquire("renderprogress", NULL, NULL, NULL);
  if (!port || GlobalPortAcquire("renderprogress", port, port, NULL) != port)
    CkptRecover(KXe_FAILED);
  if (port != gTranslatedPort) { /* a new port: the first start, or the ports were restarted */
    PortAddTranslator(port, GUIDLookup(RENDERPROGRESS_LISTENER_IID_TEXT), ProgressDispatch);
    gTranslatedPort = port;
  }
  gProgressPort = port;
}

Port *RndJob_IProcPort(void) { return gStarts > 0 ? gIProcPort : NULL; }

/* RenderProgressSendEvent: notifies "renderprogress" (nothing before the unit starts). */
void RenderProgressSendEvent(uint32_t event, uint64_t data) {
  if (gStarts > 0 && gProgressPort)
    PortNotify(gProgressPort, gProgressPort, event, data);
}

/* ---- Start-up ---------------------------------------------------------------------------------- */

static void HostShutdownArm(void) { HostShutdown(); }
static void LowerCount(void) { gStarts--; }

static void ReleaseVectorTypes(void) {
  for (int i = 0; i < RNDJOB_VECTOR_TYPES; i++) {
    if (gVectorTypes[i])
      XObjectRelease(gVectorTypes[i]);
    gVectorTypes[i] = NULL;
  }
}

/* The seven vector types and the render buffers of their outputs. */
static void DefineOutputs(void) {
  for (int g = 0; g < RNDJOB_VECTOR_TYPES; g++) {
    XObject type = VTypeAllocate("sample");
    if (!type)
      CkptRecover(KXe_OUTOFMEMORY);
    gVectorTypes[g] = type;
    VTypeAddPacket(type, kGroups[g].packet, VTYPE_READ);
    for (int k = 0; kGroups[g].outputs[k]; k++) {
      const char *name = kGroups[g].outputs[k];
      int32_t t = TypeOf(name);
      const RndJobOutputType *row = RndJob_OutputType(t);
      XObject vtype = row->packet ? type : NULL;
      FloatBufferDefine(row->name, row->vectorFlag, row->mode, vtype, RndJob_OutputCallbacks(t));
    }
  }
}

static void RegisterAliases(void) {
  for (size_t i = 0; i < sizeof kAliases / sizeof kAliases[0]; i++)
    if (!GUIDSetAlias(kAliases[i].name, kAliases[i].text))
      CkptRecover(KXe_FAILED);
  GUIDSetClass(NULL, "renderBuffer");
  if (!GUIDLookup("79D28886-9652-4A76-9AA7-1B1E4D553DCD") ||
      !GUIDLookup("117957D0-5A13-11D7-A18C-000A95765C9E") ||
      !GUIDLookup(RENDERPROGRESS_LISTENER_IID_TEXT))
    CkptRecover(KXe_FAILED);
}

/*
** RenderJobStartup: see rndjob.h.  Each step is armed to be undone when a
** later one fails: the host is stopped, the vector types are released and
** the count is lowered again.
*/
int32_t RenderJobStartup(void) {
  if (gStarts++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, LowerCount);
  if (!HostStartup())
    CkptRecover(KXe_STARTUPFAILED);
  CkptArm0(0, HostShutdownArm);
  RegisterAliases();
  AcquirePorts();
  RndJob_DefineService();
  RndJob_DefineBufferType();
  RndJob_DefineFrameBufferType();
  RndJob_DefineImageProcessing();
  RndJob_DefineTranslator();
  CkptArm0(0, ReleaseVectorTypes);
  DefineOutputs();
  CkptEnd();
  return 1;
}

/* RenderJobShutdown: the last call releases the current job and the vector types and stops the host. */
void RenderJobShutdown(void) {
  if (gStarts <= 0 || --gStarts > 0)
    return;
  RndJob_ReleaseJob();
  RndJob_FreeFrameBufferCaches();
  ReleaseVectorTypes();
  gProgressPort = NULL;
  gIProcPort = NULL;
  HostShutdown();
}

XObject RndJob_VectorType(int32_t group) {
  return group >= 0 && group < RNDJOB_VECTOR_TYPES ? gVectorTypes[group] : NULL;
}
