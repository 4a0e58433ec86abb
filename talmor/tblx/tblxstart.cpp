/*
** The render-scene unit's start-up and shut-down.
**
** TableauStartup starts, in this order, the extra-data containers, the
** image utilities, the vertex features, the ports, the shader tree and the
** integer ranges, each with its stop armed for a failure, then defines the
** render, "polyRender" and bake item types with the bake graphs, and the
** sample packets with their accessor indices, and the texture effects with
** their vector types, the "lightMaterial" and "envMaterial" layer types,
** then the object classes, interface aliases and translators, base vertex
** features, extra-data containers, the hidden-item shader, the Tableau map
** and ports (through the chain that TxConRegister starts), the render
** item's Tableau source, the shader-stack modifiers, the per-scene slot, the
** log subsystems and the configuration parm "AllowReEval", read when the
** configuration is enabled.  A failure takes back the registrations the
** unit keeps (the shared objects released, the registered flags cleared);
** TableauShutdown does the same on the last stop, so the next start
** registers again.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/iutils.h>
#include <brevik/log.h>
#include <brevik/port.h>
#include <brevik/valkind.h>
#include <brevik/xtra.h>

#include "talmor/item.h"
#include "talmor/shade.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"

#include "tblx/tblxint.h"

static int32_t gStarts;
static int32_t gPolyRenderType;

/* A failed first start leaves the count at 0, so the next call starts again. */
static void FailedStart(void) {
  gStarts = 0;
  gPolyRenderType = 0;
}

/* Tblx_DefineClass: see tblxint.h. */
void Tblx_DefineClass(const char *name, XCOMRefFunc ref) {
  if (!XCOMObjectDefined(name))
    XCOMDefineObject(name, ref);
}

/* Tblx_Registered: see tblxint.h.  Objects an earlier life made (the
** hidden-item shader, a Tableau map's entries) are not released here: their
** type records went with the object model.  TableauUnitRelease, run before
** the object model stops, is what releases them. */
int32_t Tblx_Registered(int32_t bit) {
  if (gTblx.registered && !XCOMObjectDefined("tableau"))
    gTblx.registered = 0;
  return (gTblx.registered & bit) != 0;
}

/* Releases the unit's shared objects and clears the registered flags (the
** containers and the Tableau map go with them). */
static void ForgetRegistrations(void) {
  TableauUnitRelease();
  gTblx.registered = 0;
}

/* The parm of the name under parent (the top level for null), or null. */
static ConfigParm *ChildParm(ConfigParm *parent, const char *name) {
  const int32_t n = ConfigParmCount(parent);
  for (int32_t i = 0; i < n; i++) {
    ConfigParm *p = ConfigParmByIndex(parent, i);
    if (p && strcmp(ConfigParmName(p), name) == 0)
      return p;
  }
  return NULL;
}

/* "SpecialShaderPrefs" holding "AllowReEval" (an integer). */
static void DefineConfig(void) {
  ConfigParm *prefs = ChildParm(NULL, "SpecialShaderPrefs");
  if (!prefs)
    prefs = ConfigAddParm(NULL, "SpecialShaderPrefs", CONFIG_ATOM, NULL);
  if (prefs && !ChildParm(prefs, "AllowReEval"))
    ConfigAddParm(prefs, "AllowReEval", CONFIG_ATOM, "i");
}

/* Run when the configuration is enabled: the re-run switch of slice
** evaluation from "AllowReEval", 1 when the configuration holds none. */
static void ReadReEval(void *data) {
  (void)data;
  ConfigParm *prefs = ChildParm(NULL, "SpecialShaderPrefs");
  ConfigParm *parm = prefs ? ChildParm(prefs, "AllowReEval") : NULL;
  ConfigAtom *atom = parm ? ConfigFindAtom(NULL, parm, 0) : NULL;
  int32_t value = 1;
  if (!atom || !ConfigRawGet(atom) || !ConfigGet(atom, &value))
    value = 1;
  LShaderSetReEval(value);
}

/* The log subsystem of the name, its logging switched off. */
static void RegisterLog(const char *name) {
  LogRegisterSubSystem(name);
  LogSysEnableLogging(name, 0);
}

/* TableauStartup: see tblx.h. */
int32_t TableauStartup(void) {
  if (++gStarts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, FailedStart);
  CkptStartUnit(XConStartup, XConShutdown);
  CkptStartUnit(IUtilStartup, IUtilShutdown);
  CkptStartUnit(VertexStartup, VertexShutdown);
  CkptStartUnit(PortsStartup, PortsShutdown);
  CkptStartUnit(ShadeStartup, ShadeShutdown);
  CkptStartUnit(IntRangeStartup, IntRangeShutdown);
  gPolyRenderType = Tblx_DefineRenderTypes();
  Tblx_DefinePackets();
  Tblx_DefineEffects();
  Tblx_DefineLightMaterial();
  Tblx_DefineEnvMaterial();
  CkptArm0(0, ForgetRegistrations);
  TxConRegister();
  Tblx_RegisterRenderSource();
  Tblx_DefineStackModifiers();
  gTblx.sceneSlot = CinemaAllocXtra(NULL, (int32_t)sizeof(TblxSceneRecord));
  RegisterLog("tableau");
  RegisterLog("renderShader");
  DefineConfig();
  ConfigWaitForEnable(ReadReEval, NULL);
  CkptEnd();
  return 1;
}

/* TableauShutdown: see tblx.h. */
void TableauShutdown(void) {
  if (gStarts <= 0 || --gStarts > 0)
    return;
  Tblx_FreeBakeLists();
  Tblx_ReleaseEffectTypes();
  ForgetRegistrations();
  IntRangeShutdown();
  ShadeShutdown();
  PortsShutdown();
  VertexShutdown();
  IUtilShutdown();
  XConShutdown();
}

/* RenderPolyType: see tblx.h. */
int32_t RenderPolyType(void) { return gPolyRenderType; }
