/*
** The engine's start-up table, the rule that enables its entries, and the
** runtime's own entries: registry keys and the application-path callback,
** the command-line options, configuration names, render switches, path
** overrides and aliases from the client, and the servers that start last.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/cline.h>
#include <brevik/colormgmt.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/gstring.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/log.h>
#include <brevik/mt.h>
#include <brevik/opalfile.h>
#include <brevik/ord.h>
#include <brevik/plug.h>
#include <brevik/strmunit.h>
#include <brevik/syspath.h>
#include <brevik/value.h>
#include <spindle/chanmod.h>
#include <talmor/ikxitem.h>
#include <talmor/ikxmesh.h>
#include <talmor/item.h>
#include <talmor/dfrm.h>
#include <talmor/proxy.h>
#include <talmor/psys.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/txtr.h>

#include "orvan/rlight.h"
#include "orvan/rvolume.h"
#include "orvan/rsrv.h"
#include "session/sessionint.h"

#define ORVAN_MODE_BITS 0x403u /* default 0x1, headless 0x2, client UI 0x400 */
#define ORVAN_APPPATH_MAX 65536
#define ORVAN_PATHNAME_MAX 24

/* ---- Entry selection --------------------------------------------------------------------------- */

int32_t OrvanEntryEnabled(int32_t w, uint32_t runtime, int32_t headless, int32_t clientUI) {
  uint32_t word = (uint32_t)w;
  int32_t pass;
  if (!(word & ORVAN_MODE_BITS))
    pass = 1;
  else if (clientUI && (word & 0x400u))
    pass = 1;
  else if (headless && (word & 0x2u))
    pass = 1;
  else if (headless || clientUI)
    pass = 0;
  else
    pass = (word & 0x1u) != 0;
  return pass && ((word & ~ORVAN_MODE_BITS) & ~runtime) == 0;
}

void Orvan_SelectEntries(void) {
  if (gOrvan.selected)
    return;
  for (BootstrapEntry *e = gOrvanTable; e->start || e->stop; e++)
    e->enabled = OrvanEntryEnabled(e->enabled, gOrvan.runtimeFlags, SysIsHeadless(),
                                   SysHasClientDefinedUI());
  gOrvan.selected = 1;
}

/* ---- Entry 0: registry keys and the application-path callback ---------------------------------- */

static KxResult ReadAppPath(void *user, char *buffer, int32_t size) {
  KxResult rc = OrvanClient()->AppPath(gOrvan.client, (const char *)user, buffer, size);
  /* A client that asks for ever more room gets none past 64 KB. */
  if (rc == APPCLIENT_SHORTBUFFER && size >= ORVAN_APPPATH_MAX)
    return KXe_FAILED;
  return rc;
}

static const char *AppPathCallback(SystemPath index, DString *scratch) {
  const char *name = FileSystemPathName(index);
  if (!name || !gOrvan.client || KX_FAILED(DStringRead(scratch, ReadAppPath, (void *)name, 0)))
    return NULL;
  return scratch->buffer;
}

static int32_t OrvanRegistryPathsStartup(void) {
  const char *name = NULL, *key = NULL;
  int32_t pairs = 0;
  while (KX_SUCCEEDED(OrvanClient()->NextRegistryKey(gOrvan.client, &name, &key))) {
    pairs++;
    if (name && key)
      FileSetRegistryKey(FileSystemPathIndex(name), key);
  }
  if (!pairs) {
    const char *vendor = GStringGet("appVendor"), *app = GStringGet("appName");
    char text[512];
    snprintf(text, sizeof text, "SOFTWARE\\%s\\%s\\CurrentVerContentDir", vendor, app);
    FileSetRegistryKey(10, text);
    snprintf(text, sizeof text, "SOFTWARE\\%s\\%s\\%d\\DocsDir", vendor, app,
             SysVersionMajor() * 100 + SysVersionMinor() * 10 + 1);
    FileSetRegistryKey(5, text);
  }
  FileSetAppPaths(AppPathCallback);
  return 1;
}

/* ---- Entry 1: command-line options ------------------------------------------------------------- */

static void OptionHandler(int32_t data, const char *value) {
  if (!value)
    return;
  if (data == 2) {
    gOrvan.configFolder = value;
  } else if (data == 9) {
    char name[ORVAN_PATHNAME_MAX + 1];
    int32_t n = 0;
    while (n <= ORVAN_PATHNAME_MAX &&
           ((value[n] >= 'a' && value[n] <= 'z') || (value[n] >= 'A' && value[n] <= 'Z'))) {
      if (n < ORVAN_PATHNAME_MAX)
        name[n] = (char)(value[n] | 0x20);
      n++;
    }
    if (n > ORVAN_PATHNAME_MAX || value[n] != '=')
      return;
    name[n] = 0;
    FileSetSystemPath(FileSystemPathIndex(name), value + n + 1);
  }
}

static const CLineOption kOptions[] = {
    {":config", 2, OptionHandler},
    {":path", 9, OptionHandler},
    {NULL, 0, NULL},
};

static KxResult ReadWord(void *user, void *extra, char *buffer, int32_t size) {
  XObject array = (XObject)user;
  int32_t index = (int32_t)(intptr_t)extra;
  return XCOM_METHOD(array, VALUEARRAY_SLOT_GETTEXT, ValueArrayGetTextFunc)(array, index, buffer,
                                                                             size);
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* Rebuilds the command-line store from the client's value array; 1 on success. */
static int32_t RebuildCommandLine(void) {
  DString word;
  DStringInit(&word);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &word);
  XObject array = XObjectMorph(gOrvan.client, GUIDLookup(VALUEARRAY_IID_TEXT));
  CkptArm1(1, ReleaseArm, array);
  CLineInitialize();
  CLineInsert(GStringGet("appName"));
  int32_t count = XCOM_METHOD(array, VALUEARRAY_SLOT_COUNT, ValueArrayCountFunc)(array);
  for (int32_t i = 0; i < count; i++)
    if (KX_SUCCEEDED(DStringRead2(&word, ReadWord, array, (void *)(intptr_t)i, 0)) && word.buffer)
      CLineInsert(word.buffer);
  CLineValidate();
  CkptEnd();
  return 1;
}

void OrvanApplyOptions(void) {
  /* The folder is this command line's: one an earlier store gave (its text
  ** gone with that store) never carries over. */
  gOrvan.configFolder = NULL;
  CLineParseOptions(kOptions);
}

static int32_t OrvanCommandLineStartup(void) {
  if ((gOrvan.featureFlags & APPCLIENT_FEATURE_HOSTINIT) || RebuildCommandLine())
    OrvanApplyOptions();
  return 1;
}

const char *OrvanConfigFolder(void) { return gOrvan.configFolder; }

/* ---- Entry 4: configuration names -------------------------------------------------------------- */

static int32_t OrvanVersionStartup(void) {
  const IKxApplicationClientMethods *m = OrvanClient();
  const char *text = NULL, *name;
  KxResult rc = m->ConfigName(gOrvan.client, &text);
  if (rc == 1)
    name = "temp_unused";
  else if (KX_FAILED(rc) || !text)
    name = GStringGet("appName");
  else
    name = text;
  char suffix[64];
  text = NULL;
  if (KX_SUCCEEDED(m->ConfigVersion(gOrvan.client, &text)) && text)
    snprintf(suffix, sizeof suffix, "%s", text);
  else if (!(gOrvan.debugFlags & APPCLIENT_DEBUG_VERSION))
    snprintf(suffix, sizeof suffix, "_%d%s", 541817, "");
  else if (SysVersionInternal() >= 1000)
    snprintf(suffix, sizeof suffix, "%d.%d%s", SysVersionMajor(), SysVersionMinor(), "");
  else
    snprintf(suffix, sizeof suffix, "%d%s", SysVersionInternal(), "");
  ConfigSetDatabase(name, suffix, gOrvan.configFolder);
  ConfigSetAppVersion(SysVersionInternal());
  if (gOrvan.featureFlags & APPCLIENT_FEATURE_KITSMATCH)
    ConfigKitsMustMatchApp();
  text = NULL;
  if (KX_SUCCEEDED(m->IconResourceName(gOrvan.client, &text)) && text)
    SysSetIconResourceName(text);
  return 1;
}

/* ---- Entry 5: render switches ------------------------------------------------------------------ */

/* Each switch follows this start's client, on or off: a switch an earlier
   session of the process turned on does not carry over to a client without it. */
static int32_t OrvanRenderFlagsStartup(void) {
  RenderWatermarkingEnable((gOrvan.featureFlags & APPCLIENT_FEATURE_WATERMARK) != 0);
  RenderEnvSphereEnable((gOrvan.featureFlags & APPCLIENT_FEATURE_ENVSPHERE) != 0);
  RenderWithNestedBucketFiles(0);
  ShadeNodalSetEnable(0);
  return 1;
}

/* ---- Entry 7: path overrides and aliases ------------------------------------------------------- */

static Ord gAliasNames, gAliasFolders;

static const char *ResolveAlias(PathAliasMatchFunc match, void *data, int32_t flag) {
  if (flag || !match)
    return NULL;
  for (uint32_t i = 0; i < gAliasNames.count; i++) {
    const char *answer = match(data, (const char *)gAliasNames.elements[i],
                               (const char *)gAliasFolders.elements[i]);
    if (answer)
      return answer;
  }
  return NULL;
}

static int32_t OrvanPathAliasStartup(void) {
  DString local;
  DStringInit(&local);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &local);
  OrdFreeAllStrings(&gAliasNames);
  OrdFreeAllStrings(&gAliasFolders);
  const char *name = NULL, *folder = NULL;
  while (OrvanClient()->NextPathAlias(gOrvan.client, &name, &folder) == 0) {
    if (!name || !folder)
      continue;
    const char *path = NFileToLocalAliasDS(&local, folder);
    if (!path)
      path = folder;
    SystemPath index = FileSystemPathIndex(name);
    if (index >= 0 && FileSystemPathCanBeReset(index)) {
      FileSetSystemPath(index, path);
    } else {
      OrdAppendString(&gAliasNames, name);
      OrdAppendString(&gAliasFolders, path);
    }
  }
  NFileAddAliasClient(ResolveAlias, 10);
  CkptEnd();
  return 1;
}

static void OrvanPathAliasShutdown(void) {
  OrdFreeAllStrings(&gAliasNames);
  OrdFreeAllStrings(&gAliasFolders);
}

/* ---- Entry 23: the servers that start last ----------------------------------------------------- */

/* Allocates the server's object, calls its first method and releases it;
** 0 when there is no such server. */
static int32_t StartServer(const char *className, const char *name) {
  Server *server = HostLookupServer(className, name, 1);
  if (!server)
    return 0;
  XObject object = ServerAllocate(server);
  if (object) {
    CkptArm1(1, ReleaseArm, object);
    XCOM_METHOD(object, XCOM_SLOT_FIRST, KxResult (*)(XObject))(object);
  }
  return 1;
}

static int32_t OrvanServersStartup(void) {
  const char *resource = FileSystemPath(7);
  if (!resource || FileTestType(resource) != 2)
    Panic(ORVAN_PANIC_PATHS);
  const char *format = NULL;
  if (KX_SUCCEEDED(OrvanClient()->DefaultSceneFormat(gOrvan.client, &format)) && format)
    CinemaSetDefaultFormat(format);
  LogMasterEnable();
  ConfigMasterEnable();
  if (!(gOrvan.runtimeFlags & APPCLIENT_RUNTIME_KEEPCINEMA)) {
    Server *server = HostLookupServer("loader2", "$Cinema", 0);
    if (server)
      ServerRemove(server);
    server = HostLookupServer("saver", "$Cinema", 0);
    if (server)
      ServerRemove(server);
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  StartServer("lineinterpreter", "python");
  if (StartServer("colormappingmodule", "ocioserver"))
    ColorMappingInitialize();
  CkptEnd();
  return 1;
}

static void OrvanServersShutdown(void) {
  CinemaCleanup();
  Server *server = HostLookupServer("lineinterpreter", "python", 0);
  if (server) {
    ServerRemove(server);
    ServerUnloadModule(server);
  }
  StreamClearLoaderOptions();
}

/* ---- The table ----------------------------------------------------------------------------------- */

static const BootstrapEntry kEntries[ORVAN_STARTUP_ENTRIES] = {
    {OrvanRegistryPathsStartup, NULL, 0x3, 0},
    {OrvanCommandLineStartup, NULL, 0x6, 0},
    {MTStartup, MTShutdown, 0xc, 0},
    {LowLevelPathAliasStartup, LowLevelPathAliasShutdown, 0x12, 0},
    {OrvanVersionStartup, NULL, 0x15, 0},
    {OrvanRenderFlagsStartup, NULL, 0x1e, 0},
    {NFileStartup, NFileShutdown, 0x21, 0},
    {OrvanPathAliasStartup, OrvanPathAliasShutdown, 0x24, 0},
    {SVecStartup, SVecShutdown, 0x65, 0},
    {ImageStartup, ImageShutdown, 0x66, 0},
    {ConfigStartup, ConfigShutdown, 0x67, 0},
    {RenderStartup, RenderShutdown, 0xb2, 0},
    {RenderServiceStartup, RenderServiceShutdown, 0xb2, 0},
    {IKxMeshStartup, IKxMeshShutdown, 0xa8, 0},
    {IKxItemStartup, IKxItemShutdown, 0xa9, 0},
    {GroupStartup, GroupShutdown, 0xa9, 0},
    {ShadeStartup, ShadeShutdown, 0xa9, 0},
    {ProxyStartup, ProxyShutdown, 0xa9, 0},
    {RenderLightStartup, RenderLightShutdown, 0xa9, 0},
    {RenderVolumeStartup, RenderVolumeShutdown, 0xa9, 0},
    {ChanModSysStartup, ChanModSysShutdown, 0xb2, 0},
    {PSysStartup, PSysShutdown, 0xa9, 0},
    {ForceStartup, ForceShutdown, 0xa9, 0},
    {TxtrStartup, TxtrShutdown, 0xa9, 0},
    {OrvanServersStartup, OrvanServersShutdown, 0x397, 0},
};

/* The table's functions go through these, so a test can make one entry fail
** and follow the order; each calls its entry's own function (an entry
** without a stop function stops nothing). */
static int32_t gFailEntry = -1;
static OrvanTraceFunc gTrace;

void OrvanSetStartupTraceForTest(int32_t failEntry, OrvanTraceFunc trace) {
  gFailEntry = failEntry;
  gTrace = trace;
}

template <int K> static int32_t StartEntry(void) {
  if (gTrace)
    gTrace(K, 0);
  if (K == gFailEntry)
    return 0;
  return kEntries[K].start();
}

template <int K> static void StopEntry(void) {
  if (gTrace)
    gTrace(K, 1);
  if (kEntries[K].stop)
    kEntries[K].stop();
}

template <int K> static constexpr BootstrapEntry Entry(void) {
  return {StartEntry<K>, StopEntry<K>, kEntries[K].code, 0};
}

BootstrapEntry gOrvanTable[ORVAN_STARTUP_ENTRIES + 1] = {
    Entry<0>(),  Entry<1>(),  Entry<2>(),  Entry<3>(),  Entry<4>(),  Entry<5>(),
    Entry<6>(),  Entry<7>(),  Entry<8>(),  Entry<9>(),  Entry<10>(), Entry<11>(),
    Entry<12>(), Entry<13>(), Entry<14>(), Entry<15>(), Entry<16>(), Entry<17>(),
    Entry<18>(), Entry<19>(), Entry<20>(), Entry<21>(), Entry<22>(), Entry<23>(),
    Entry<24>(), {NULL, NULL, 0, 0},
};
