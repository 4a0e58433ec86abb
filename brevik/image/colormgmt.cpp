/*
** Colour management (see colormgmt.h): the table of configurations and
** their colour spaces, the defaults, the active mappings, the discovery of
** configurations, the search-path parm and the colour-mapping service of
** "global".
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "brevik/afile.h"
#include "brevik/colormgmt.h"
#include "brevik/config.h"
#include "brevik/fileref.h"
#include "brevik/filesvc.h"
#include "brevik/heap.h"
#include "brevik/opalfile.h"
#include "brevik/port.h"
#include "image/imageint.h"

namespace {

const GUID kServiceIID = {0xC3E44FBC, 0x45C6, 0x47B5, {0xAA, 0xEE, 0xF0, 0xCC, 0x00, 0x2D, 0xD4, 0x74}};
const GUID kMappingIID = {0x40D65C4F, 0xD394, 0x40E2, {0xA7, 0x1A, 0xB1, 0x74, 0xE9, 0x71, 0xF4, 0x62}};

const char kMappingType[] = "colormapping";

/* One configuration: its name, the path of its file, its colour spaces. */
struct Config {
  char *name;
  char *path;
  Ord spaces; /* char * */
};

int32_t gCount;
Ord gConfigs; /* Config * */
char *gDefConfig, *gDef8, *gDef16, *gDefFloat, *gDefView, *gDefNumeric;
ColorMapping gDisplay, gInverse, gNumeric;
char *gSearchPath;
int32_t gEnvSet;
/* The latest start's queued discovery: a call queued by an earlier start
** is passed by, and a queue the configuration dropped at its stop costs
** nothing. */
uintptr_t gDiscoveryTicket;
Port *gPort;
int32_t gPortSource;
ConfigParm *gRootParm, *gConfigParm, *gPathParm;

/* The calling thread's "<config>:<space>" text. */
thread_local char tComb[512];

/* ---- The table ---------------------------------------------------------------------------- */

void FreeConfig(void *p) {
  Config *c = (Config *)p;
  for (uint32_t i = 0; i < c->spaces.count; i++)
    StringFree((char *)c->spaces.elements[i]);
  OrdFree(&c->spaces);
  StringFree(c->name);
  StringFree(c->path);
  FreeHeap(c, sizeof *c);
}

void EmptyTable(void) { OrdFreeAll(&gConfigs, FreeConfig); }

Config *FindConfig(const char *name) {
  if (!name)
    return NULL;
  for (uint32_t i = 0; i < gConfigs.count; i++) {
    Config *c = (Config *)gConfigs.elements[i];
    if (strcmp(c->name, name) == 0)
      return c;
  }
  return NULL;
}

Config *ConfigAt(int32_t index) {
  return index >= 0 && (uint32_t)index < gConfigs.count ? (Config *)gConfigs.elements[index] : NULL;
}

void FreeConfigArm(void *c) { FreeConfig(c); }

/* Appends {path, name, no colour spaces}.  Raises. */
void AppendConfig(const char *path, const char *name) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Config *c = (Config *)StdAlloc(sizeof *c);
  CkptArm1(0, FreeConfigArm, c);
  OrdInit(&c->spaces);
  c->name = StringCopy(name);
  c->path = StringCopy(path);
  OrdAppend(&gConfigs, c);
  CkptEnd();
}

/* ---- Defaults ------------------------------------------------------------------------------- */

/* A copy of a non-empty name, or null (cleared). */
void SetDefault(char **place, const char *name) {
  StringSwap(place, name && *name ? name : NULL);
}

const char *Get(const char *value) { return value ? value : CMS_NONE; }

void FreeDefaults(void) {
  char **all[] = {&gDefConfig, &gDef8, &gDef16, &gDefFloat, &gDefView, &gDefNumeric};
  for (char **p : all) {
    StringFree(*p);
    *p = NULL;
  }
}

void ReleaseMappings(void) {
  XObjectRelease(gDisplay);
  XObjectRelease(gInverse);
  XObjectRelease(gNumeric);
  gDisplay = gInverse = gNumeric = NULL;
}

/* The mapping at place and the inverse mapping rebuilt for the colour space
** (both null for a null or empty name). */
void Activate(XObject *place, const char *space) {
  XObjectRelease(*place);
  *place = NULL;
  XObjectRelease(gInverse);
  gInverse = NULL;
  if (space && *space) {
    *place = CMSMakeColorMapping(space, 0);
    gInverse = CMSMakeColorMapping(space, 1);
  }
}

void Announce(const char *message) {
  if (!gPort)
    return;
  const char *text = message;
  PortNotify(gPort, &gPortSource, 0, (uint64_t)(uintptr_t)&text);
}

/* ---- Discovery ----------------------------------------------------------------------------------- */

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

const GUID *RefIID(void) { return GUIDLookup(EXFILEREF_IID_TEXT); }

int32_t RefType(XObject ref) {
  int32_t type = 0;
  if (XCOM_METHOD(ref, EXFILEREF_SLOT_TYPE, ExFileRefIntFunc)(ref, &type) < 0)
    return 0;
  return type;
}

/* A file whose path holds "config.ocio": a configuration named after the
** folder that holds it. */
void ConsiderFile(XObject svc, XObject ref) {
  const char *path = NULL;
  if (XCOM_METHOD(ref, EXFILEREF_SLOT_PATH, ExFileRefPathFunc)(ref, &path) < 0 || !path ||
      !strstr(path, "config.ocio"))
    return;
  char folder[512], neutral[512];
  if (XCOM_METHOD(svc, 6, FileSvcPartFunc)(svc, path, 0, folder, sizeof folder) < 0)
    return;
  if (XCOM_METHOD(svc, 23, FileSvcToBufferFunc)(svc, folder, neutral, sizeof neutral) < 0)
    return;
  const char *slash = strrchr(neutral, '/');
  if (!slash)
    return;
  AppendConfig(path, slash + 1);
}

void Walk(XObject svc, XObject folder);

/* One child of a folder; its failures skip it only. */
void WalkChild(XObject svc, XObject folder, int32_t index) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  XObject child = NULL;
  CkptRecover(XCOM_METHOD(folder, EXFILEREF_SLOT_CHILD, ExFileRefChildFunc)(folder, index, &child));
  CkptArm1(1, ReleaseArm, child);
  XObject ref = XObjectMorph(child, RefIID());
  CkptArm1(1, ReleaseArm, ref);
  if (RefType(ref) == 2)
    Walk(svc, ref);
  else
    ConsiderFile(svc, ref);
  CkptEnd();
}

/* The folder's children in scan order, folders searched depth first.  A
** folder that cannot be scanned raises. */
void Walk(XObject svc, XObject folder) {
  int32_t count = 0;
  CkptRecover(XCOM_METHOD(folder, EXFILEREF_SLOT_CHILDCOUNT, ExFileRefIntFunc)(folder, &count));
  for (int32_t i = 0; i < count; i++)
    WalkChild(svc, folder, i);
}

void DStringFreeArm2(void *ds) { DStringFree((DString *)ds); }

/* The folder searched for configurations (a local path).  Raises. */
void SearchFolder(const char *local) {
  XObject svc = GlobalService(GUIDLookup(FILESERVICE_IID_TEXT));
  if (!svc)
    CkptRecover(KXe_NOTFOUND);
  CkptArm1(1, ReleaseArm, svc);
  XObject object = NULL;
  CkptRecover(XCOM_METHOD(svc, 26, FileSvcObjectFunc)(svc, local, &object));
  CkptArm1(1, ReleaseArm, object);
  XObject ref = XObjectMorph(object, RefIID());
  CkptArm1(1, ReleaseArm, ref);
  if (RefType(ref) == 2)
    Walk(svc, ref);
}

/* The file "OCIO" names (a local path): added, and made the default, when
** it exists and its extension is "ocio".  Raises. */
void AddEnvironmentConfig(const char *path) {
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const char *dot = strrchr(base, '.');
  if (FileTestMode(path) == 0 || !dot || strcmp(dot + 1, "ocio") != 0)
    return;
  char name[512];
  size_t n = (size_t)(dot - base);
  if (n > sizeof name - 1)
    n = sizeof name - 1;
  memcpy(name, base, n);
  name[n] = 0;
  AppendConfig(path, name);
  ColorManagementSetDefaultOCIOConfig(name);
}

/* fn on the local form of a portable path; a failure ends it, and what was
** added so far stays. */
void WithLocalPath(const char *path, void (*fn)(const char *local)) {
  DString local;
  DStringInit(&local);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CkptArm1(1, DStringFreeArm2, &local);
  fn(NFileToLocalAliasDS(&local, path));
  CkptEnd();
}

/* The search-path reader: after validation, the last "Config" entry whose
** "OCIOConfigPath" holds a value names the folder. */
void ReadSearchPath(ConfigParm *, int32_t direction) {
  if (direction != 0 || gCount <= 0)
    return;
  ConfigAtom *root = ConfigFindAtom(NULL, gRootParm, 0);
  if (!root)
    return;
  int32_t n = ConfigHashCount(root, gConfigParm);
  for (int32_t i = 0; i < n; i++) {
    ConfigAtom *entry = ConfigHashByIndex(root, gConfigParm, i);
    ConfigAtom *value = entry ? ConfigFindAtom(entry, gPathParm, 0) : NULL;
    const char *text = value ? ConfigRawGet(value) : NULL;
    if (text && *text)
      StringSwap(&gSearchPath, text);
  }
}

/* Run by the configuration's enable: the search folder as the configuration
** names it now, then the file of "OCIO".  Only the latest start's call
** discovers. */
void Discover(void *ticket) {
  if ((uintptr_t)ticket != gDiscoveryTicket || gCount <= 0)
    return;
  ReadSearchPath(NULL, 0);
  if (gSearchPath)
    WithLocalPath(gSearchPath, SearchFolder);
  const char *env = secure_getenv("OCIO");
  if (env) {
    gEnvSet = 1;
    WithLocalPath(env, AddEnvironmentConfig);
  }
}

/* The parm name below parent: defined now, or as defined before (a
** restart while the configuration stays up). */
ConfigParm *Parm(ConfigParm *parent, const char *name, int32_t type, const char *format) {
  ConfigParm *parm = ConfigAddParm(parent, name, type, format);
  for (int32_t i = 0; !parm && i < ConfigParmCount(parent); i++) {
    ConfigParm *p = ConfigParmByIndex(parent, i);
    if (p && strcasecmp(ConfigParmName(p), name) == 0 && ConfigParmType(p) == type)
      parm = p;
  }
  if (!parm)
    CkptRecover(KXe_FAILED);
  return parm;
}

/* ---- The service ------------------------------------------------------------------------------------ */

KxResult SvcMake(XObject, const char *space, int32_t direction, XObject *out) {
  XObject m = CMSMakeColorMapping(space, direction);
  if (out)
    *out = m;
  else
    XObjectRelease(m);
  return m ? 0 : KXe_FAILED;
}

int32_t SvcCount(XObject) { return CMSGetOCIOConfigCount(); }

KxResult SvcName(XObject, int32_t index, const char **out) {
  Config *c = ConfigAt(index);
  if (!c)
    return IMAGE_E_RANGE;
  if (out)
    *out = c->name;
  return 0;
}

KxResult SvcPath(XObject, int32_t index, const char **out) {
  Config *c = ConfigAt(index);
  if (!c)
    return IMAGE_E_RANGE;
  if (out)
    *out = c->path;
  return 0;
}

KxResult SvcAddSpace(XObject, const char *config, const char *space) {
  Config *c = FindConfig(config);
  if (!c || !space)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  char *copy = StringCopy(space);
  CkptArm1(0, StringFreeArm, copy);
  OrdAppend(&c->spaces, copy);
  CkptEnd();
  return 0;
}

KxResult SvcDisplay(XObject, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = CMSDisplayColormapping();
  return 0;
}

KxResult SvcNumeric(XObject, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = CMSNumericColormapping();
  return 0;
}

XCOMMethod gServiceMethods[] = {NULL,
                                NULL,
                                NULL,
                                (XCOMMethod)SvcMake,
                                (XCOMMethod)SvcCount,
                                (XCOMMethod)SvcName,
                                (XCOMMethod)SvcPath,
                                (XCOMMethod)SvcAddSpace,
                                (XCOMMethod)SvcDisplay,
                                (XCOMMethod)SvcNumeric};

/* ---- Start and stop ---------------------------------------------------------------------------- */

void StartFailed(void) { gCount = 0; }

void FreeState(void) {
  EmptyTable();
  ReleaseMappings();
  FreeDefaults();
  StringFree(gSearchPath);
  gSearchPath = NULL;
  gEnvSet = 0;
  gPort = NULL;
}

/* The service and the object type live while the object model that saw
** them defined does: "colormapping" is declared its own class only here. */
void DefineTypes(void) {
  if (GUIDClass(COLORMAPPING_ALIAS))
    return;
  XCOMAddInterface("global", &kServiceIID, gServiceMethods);
  XCOMDefineObject(kMappingType, NULL);
  GUIDSetClass(NULL, COLORMAPPINGMODULE_ALIAS);
  GUIDSetClass(NULL, COLORMAPPING_ALIAS);
}

}  // namespace

int32_t ColorMappingStartup(void) {
  if (gCount > 0) {
    gCount++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  gCount = 1;
  CkptArm0(0, StartFailed);
  /* The host brings the object model, the ports and the configuration. */
  CkptStartUnit(HostStartup, HostShutdown);
  CkptStartUnit(XCOMStartup, XCOMShutdown);
  GUIDSetAlias(COLORMAPPINGSERVICE_ALIAS, COLORMAPPINGSERVICE_IID_TEXT);
  GUIDSetAlias(COLORMAPPING_ALIAS, COLORMAPPING_IID_TEXT);
  GUIDSetAlias(COLORMAPPINGMODULE_ALIAS, COLORMAPPINGMODULE_IID_TEXT);
  CkptArm0(0, FreeState);
  SetDefault(&gDefConfig, "flare-default");
  SetDefault(&gDef8, "flare-default:sRGB");
  SetDefault(&gDef16, "flare-default:sRGB");
  SetDefault(&gDefFloat, "flare-default:linear");
  SetDefault(&gDefView, "flare-default:sRGB");
  SetDefault(&gDefNumeric, "flare-default:sRGB");
  gRootParm = Parm(NULL, "ColorManagement", CONFIG_ATOM, NULL);
  gConfigParm = Parm(gRootParm, "Config", CONFIG_HASH, "s");
  gPathParm = Parm(gConfigParm, "OCIOConfigPath", CONFIG_ATOM, "s");
  EmptyTable();
  ConfigWaitForEnable(Discover, (void *)++gDiscoveryTicket);
  if (!ConfigSetSyncFunc(gRootParm, ReadSearchPath))
    CkptRecover(KXe_FAILED);
  DefineTypes();
  gPort = GlobalPortAcquire(CMS_PORT, NULL, &gPortSource, NULL);
  if (!gPort)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return 1;
}

void ColorMappingShutdown(void) {
  if (gCount <= 0 || --gCount > 0)
    return;
  /* The port stays in the table of global ports; it is forgotten here. */
  FreeState();
  XCOMShutdown();
  HostShutdown();
}

int32_t ColorMappingInitialize(void) {
  if (gCount <= 0)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  /* Each default goes through its setter as a copy: the setter frees the old one. */
  void (*setters[])(const char *) = {
      ColorManagementSetDefault8BitColorspace, ColorManagementSetDefault16BitColorspace,
      ColorManagementSetDefaultFloatColorspace, ColorManagementSetDefaultViewColorspace,
      ColorManagementSetDefaultNumericColorspace};
  char **values[] = {&gDef8, &gDef16, &gDefFloat, &gDefView, &gDefNumeric};
  for (int i = 0; i < 5; i++) {
    char *copy = StringCopy(*values[i]);
    CkptArm1(1, StringFreeArm, copy);
    setters[i](copy);
  }
  CkptEnd();
  return 1;
}

ColorMapping CMSMakeColorMapping(const char *space, int32_t direction) {
  if (!space || gCount <= 0)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  Server *server = HostLookupServer(COLORMAPPING_ALIAS, space, 1);
  XObject mapping = server ? ServerAllocateIfc(server, &kMappingIID) : NULL;
  if (mapping) {
    CkptArm1(0, ReleaseArm, mapping);
    CkptRecover(XCOM_METHOD(mapping, COLORMAPPING_SLOT_DIRECTION,
                            ColorMappingDirectionFunc)(mapping, direction));
  }
  CkptEnd();
  return mapping;
}

/* ---- The table ------------------------------------------------------------------------------------ */

int32_t CMSGetOCIOConfigCount(void) { return (int32_t)gConfigs.count; }

const char *CMSGetOCIOConfigName(int32_t index) {
  Config *c = ConfigAt(index);
  return c ? c->name : NULL;
}

const char *CMSGetOCIOConfigFullPath(int32_t index) {
  Config *c = ConfigAt(index);
  return c ? c->path : NULL;
}

int32_t CMSGetConfigIndex(const char *config) {
  for (uint32_t i = 0; config && i < gConfigs.count; i++)
    if (strcmp(((Config *)gConfigs.elements[i])->name, config) == 0)
      return (int32_t)i;
  return -1;
}

int32_t CMSGetAvailableColorspacesCount(const char *config) {
  Config *c = FindConfig(config);
  return c ? (int32_t)c->spaces.count : 0;
}

const char *CMSGetAvailableColorspaceNameByIndex(const char *config, int32_t index) {
  Config *c = FindConfig(config);
  if (!c || index < 0 || (uint32_t)index >= c->spaces.count)
    return CMS_ERRORVAL;
  return (const char *)c->spaces.elements[index];
}

const char *CMSGetAvailableColorspaceNameCombByIndex(const char *config, int32_t index) {
  Config *c = FindConfig(config);
  if (!c || index < 0 || (uint32_t)index >= c->spaces.count)
    return CMS_ERRORVAL;
  memset(tComb, 0, sizeof tComb);
  snprintf(tComb, sizeof tComb, "%s:%s", c->name, (const char *)c->spaces.elements[index]);
  return tComb;
}

int32_t CMSGetColorspaceIndexByName(const char *config, const char *space) {
  Config *c = FindConfig(config);
  for (uint32_t i = 0; c && space && i < c->spaces.count; i++)
    if (strcmp((const char *)c->spaces.elements[i], space) == 0)
      return (int32_t)i;
  return -1;
}

int32_t CMS_OCIO_EnvironmentVariableSet(void) { return gEnvSet; }

const char *ColorManagementGetOCIOConfigSearchPath(void) { return gSearchPath; }

/* ---- Active mappings --------------------------------------------------------------------------------- */

ColorMapping CMSDisplayColormapping(void) { return XObjectAddRef(gDisplay); }
ColorMapping CMSDisplayInverseColormapping(void) { return XObjectAddRef(gInverse); }
ColorMapping CMSNumericColormapping(void) { return XObjectAddRef(gNumeric); }

void ColorManagementSetActiveViewColorspace(const char *space) {
  Activate(&gDisplay, space);
  ColorManagementNotifyViewColorSpaceChanged();
}

void ColorManagementSetActiveNumericColorspace(const char *space) {
  Activate(&gNumeric, space);
  ColorManagementNotifyNumericColorSpaceChanged();
}

void ColorManagementNotifyViewColorSpaceChanged(void) { Announce(CMS_VIEW_CHANGED); }
void ColorManagementNotifyNumericColorSpaceChanged(void) { Announce(CMS_NUMERIC_CHANGED); }

/* ---- Defaults ------------------------------------------------------------------------------------------ */

void ColorManagementSetDefaultOCIOConfig(const char *config) {
  SetDefault(&gDefConfig, config);
  SetDefault(&gDef8, CMS_NONE);
  SetDefault(&gDef16, CMS_NONE);
  SetDefault(&gDefFloat, CMS_NONE);
  ColorManagementSetDefaultViewColorspace(CMS_NONE);
  ColorManagementSetDefaultNumericColorspace(CMS_NONE);
}

const char *ColorManagementDefaultOCIOConfig(void) { return Get(gDefConfig); }

void ColorManagementSetDefault8BitColorspace(const char *space) { SetDefault(&gDef8, space); }
const char *ColorManagementDefault8BitColorspace(void) { return Get(gDef8); }
void ColorManagementSetDefault16BitColorspace(const char *space) { SetDefault(&gDef16, space); }
const char *ColorManagementDefault16BitColorspace(void) { return Get(gDef16); }
void ColorManagementSetDefaultFloatColorspace(const char *space) { SetDefault(&gDefFloat, space); }
const char *ColorManagementDefaultFloatColorspace(void) { return Get(gDefFloat); }

void ColorManagementSetDefaultViewColorspace(const char *space) {
  SetDefault(&gDefView, space);
  if (space && *space)
    ColorManagementSetActiveViewColorspace(space);
}

const char *ColorManagementDefaultViewColorspace(void) { return Get(gDefView); }

void ColorManagementSetDefaultNumericColorspace(const char *space) {
  SetDefault(&gDefNumeric, space);
  if (space && *space)
    ColorManagementSetActiveNumericColorspace(space);
}

const char *ColorManagementDefaultNumericColorspace(void) { return Get(gDefNumeric); }

const char *ColorManagementDefaultUtilityOutputColorspace(void) { return CMS_NONE; }

const char *ColorManagementDefaultColorOutputColorspace(void) { return "auto"; }
