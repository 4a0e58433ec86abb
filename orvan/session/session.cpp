/*
** The engine session: orvan_Startup reads the application client, runs the
** start-up table and makes the session's "global" object; orvan_Shutdown
** undoes it.
*/
#include <stdio.h>

#include <brevik/ckpt.h>
#include <brevik/cline.h>
#include <brevik/db.h>
#include <brevik/gstring.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <visor/visor.h>

#include "session/sessionint.h"

#define ORVAN_BUILD_NUMBER 541817

OrvanSession gOrvan;
static int32_t gModelStarted; /* the object model was started for the process */

/* The client's text through method f, or fallback when it fails or gives none. */
static const char *ClientText(AppClientTextFunc f, const char *fallback) {
  const char *text = NULL;
  if (!f || KX_FAILED(f(gOrvan.client, &text)) || !text)
    return fallback;
  return text;
}

/* ---- Input callbacks handed to the front end --------------------------------------------------- */

static void TickleClient(void) { OrvanClient()->Tickle(gOrvan.client); }

static int32_t ModifiersDownClient(void) {
  uint32_t keys = 0;
  if (KX_FAILED(OrvanClient()->ModifiersDown(gOrvan.client, &keys)))
    return 0;
  return (int32_t)(keys & 7u);
}

static double InputAttrClient(int32_t attribute, KxResult *result) {
  double value = 0.0;
  KxResult rc = OrvanClient()->InputAttribute(gOrvan.client, attribute, &value);
  if (result) {
    *result = rc;
    return 0.0;
  }
  return value;
}

static int32_t PointerClient(int32_t pointer) {
  return OrvanClient()->Pointer(gOrvan.client, pointer);
}

/* ---- Start-up and shut-down -------------------------------------------------------------------- */

static void ForgetClient(void) {
  XObjectRelease(gOrvan.client);
  gOrvan.client = NULL;
}

static void StopTableArm(void) { BootstrapStop(gOrvanTable); }

/* Reads the client's flag words, versions and names into the system facts
** and the global strings; raises when the client lacks the interface or its
** AppName fails. */
static void ReadClient(XObject client) {
  gOrvan.client = XObjectMorph(client, GUIDLookup(IKX_APPLICATIONCLIENT_IID_TEXT));
  CkptArm0(0, ForgetClient);
  const IKxApplicationClientMethods *m = OrvanClient();
  gOrvan.debugFlags = m->DebugFlags(gOrvan.client);
  gOrvan.runtimeFlags = m->RuntimeFlags(gOrvan.client);
  gOrvan.featureFlags = m->FeatureFlags(gOrvan.client);
  SysSetBuildNumber(ORVAN_BUILD_NUMBER);
  SysSetHeadless(!(gOrvan.runtimeFlags & APPCLIENT_RUNTIME_NOTHEADLESS));
  SysSetClientDefinedUI((gOrvan.runtimeFlags & APPCLIENT_RUNTIME_CLIENTUI) != 0);
  SysSetClientDefinedQt((gOrvan.runtimeFlags & APPCLIENT_RUNTIME_CLIENTQT) != 0);
  SysSetVersionMajor(m->VersionMajor(gOrvan.client));
  SysSetVersionMinor(m->VersionMinor(gOrvan.client));
  SysSetVersionSP(m->VersionSP(gOrvan.client));
  char text[96];
  snprintf(text, sizeof text, "%d.%dv%d", SysVersionMajor(), SysVersionMinor(), SysVersionSP());
  SysSetVersionName(text);
  snprintf(text, sizeof text, "%d.%dv%d.%d", SysVersionMajor(), SysVersionMinor(), SysVersionSP(),
           ORVAN_BUILD_NUMBER);
  SysSetVlBuildNumber(text);

  const char *name = NULL;
  CkptRecover(m->AppName(gOrvan.client, &name));
  if (!name)
    CkptRecover(KXe_BADARG);
  GStringPair("appName", name);
  GStringPair("appUsername", ClientText(m->AppUsername, GStringGet("appName")));
  GStringPair("appVendor", ClientText(m->Vendor, "Quendale"));
  GStringPair("appVendorUsername", ClientText(m->VendorUsername, "The Velmont Group LLC"));
  if (gOrvan.debugFlags & APPCLIENT_DEBUG_BUGME)
    DBselect("bugme", 1);
  if (gOrvan.runtimeFlags & APPCLIENT_RUNTIME_QUIET) {
    DBenable(0);
    DBsetPrefix("#");
  }
}

XObject orvan_Startup(XObject client, uint32_t features) {
  if (gOrvan.started)
    return NULL;
  if (!(features & APPCLIENT_FEATURE_HOSTINIT)) {
    if (!OPAL_CkptData()) /* a thread keeps its one block */
      CkptInitialize();
    DBenable(2);
  }
  /* An allocation that failed anywhere in the start (an entry may absorb
  ** it and go on without what it could not make) fails the start. */
  const uint64_t failuresBefore = HeapFailureCount();
  if (CKPT_BEGIN()) {
    CkptSuckCode(&gOrvan.lastResult);
    gOrvan.global = NULL;
    return NULL;
  }
  gOrvan.lastResult = 0;
  gOrvan.configFolder = NULL; /* the option is read again from this session's words */
  /* A failed start-up also drops the global texts it published, so that a
  ** later start-up in the process can publish them again. */
  if (!(features & APPCLIENT_FEATURE_HOSTINIT))
    CkptArm0(0, GlobalListCleanup);
  SysStartup();
  CkptArm0(0, SysShutdown);
  /* The client is a component object.  The object model, once started, runs
  ** until the process ends: units keep their registrations (and the
  ** identifiers they looked up) from one session to the next. */
  if (!gModelStarted) {
    if (!XCOMStartup())
      CkptThrow(KXe_STARTUPFAILED);
    gModelStarted = 1;
  }
  ReadClient(client);
  Orvan_SelectEntries();
  KxResult rc = BootstrapStart(gOrvanTable);
  if (rc)
    CkptThrow(rc);
  CkptArm0(0, StopTableArm);
  gOrvan.global = XObjectAllocate("global", &gOrvan.client, GUIDLookup("guidservice"));
  if (!gOrvan.global)
    CkptThrow(KXe_FAILED);
  if (SysHasClientDefinedUI()) {
    PortSetTickle(TickleClient);
    WManModifiersDownClient(ModifiersDownClient);
    WManInputAttrClient(InputAttrClient);
    WManPointerClient(PointerClient);
  }
  if (HeapFailureCount() != failuresBefore)
    CkptThrow(KXe_OUTOFMEMORY);
  CkptEnd();
  gOrvan.started = 1;
  return gOrvan.global;
}

KxResult OrvanStartupResult(void) { return gOrvan.lastResult; }

int32_t orvan_Shutdown(void) {
  /* After a failed start-up, or without one, nothing was left running. */
  if (!gOrvan.started)
    return 0;
  gOrvan.started = 0;
  XObjectDelete("global", &gOrvan.client);
  gOrvan.global = NULL;
  Orvan_SelectEntries();
  BootstrapStop(gOrvanTable);
  if (SysHasClientDefinedUI()) {
    PortSetTickle(NULL);
    WManModifiersDownClient(NULL);
    WManInputAttrClient(NULL);
    WManPointerClient(NULL);
  }
  uint32_t features = gOrvan.featureFlags;
  ForgetClient();
  gOrvan.configFolder = NULL; /* its text goes with the command-line store */
  SysShutdown();
  if (!(features & APPCLIENT_FEATURE_HOSTINIT))
    GlobalListCleanup();
  return 0;
}
