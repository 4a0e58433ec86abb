/*
** The locator unit's start-up and shut-down, and its listener on the
** scene database port "cinema-db".
**
** ILocatorStartup runs the definitions of the unit in a fixed order (the
** renderer reads the channels by index, and the types refer to the
** packages and types before them): value type "glstate", the locator
** packages, the transform packages, types and modifiers, value type
** "layerXfrm", the scene package, the item types, the world and deformer
** modifiers, the listener, the graphs, the object types and the locator
** package's query for the locator interface.
**
** The listener ignores every event while undo or redo runs (undo state bit
** 0x200) and the events 0x11000, 0x11001 and 0x12002; it hands the others
** to the transform-stack upkeep and to the scene item's colour-space reset.
*/
#include <brevik/cache.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <talmor/pvmath.h>

#include "iloc/ilocint.h"

static struct {
  int32_t startCount;
  int32_t listening;
} gILoc;

/* The listener's key (also the key the upkeep disables while it works). */
static void *ListenerKey(void) { return &gILoc.listening; }

static void DbListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key;
  if (!gILoc.startCount || (UndoSysState() & 0x200) || event == CINE_EV_SCENE_CREATED ||
      event == CINE_EV_SCENE_DESTROYED || event == CINE_EV_ITEM_ADDED)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  Cinema *scene = (Cinema *)clientData;
  void *arg = (void *)(uintptr_t)data;
  XfrmCinemaDbEvent(ListenerKey(), scene, event, arg);
  Scene_DbEvent(scene, event, arg);
  CkptEnd();
}

static void DetachListener(void) {
  if (gILoc.listening)
    GlobalPortDetach(CINE_DB_PORT, ListenerKey());
  gILoc.listening = 0;
}

static void AttachListener(void) {
  if (!GlobalPortAttach(CINE_DB_PORT, ListenerKey(), DbListener))
    CkptRecover(KXe_FAILED);
  gILoc.listening = 1;
  GlobalPortSetFilter(CINE_DB_PORT, ListenerKey(), 0x1b000u, 0);
}

/* ILocatorStartup: see iloc.h. */
int32_t ILocatorStartup(void) {
  if (++gILoc.startCount != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm2PI(0, CkptAssignInt, &gILoc.startCount, 0);
  CkptStartUnit(CinemaStartup, CinemaShutdown);
  CkptStartUnit(PVMathStartup, PVMathShutdown);
  CkptStartUnit(CacheStartup, CacheShutdown); /* the "evalstack" value type */
  ILoc_DefineGLState();
  ILoc_DefinePackages();
  XfrmRegisterTransforms();
  ILoc_DefineLayerXfrm();
  Scene_DefinePackage();
  ILoc_DefineTypes();
  XfrmRegisterWorldModifiers();
  ILoc_DefineDeformers();
  AttachListener();
  CkptArm0(0, DetachListener);
  XfrmRegisterGraphs();
  ILoc_DefineLocatorObject();
  ILoc_DefineDeformObjects();
  ILoc_DefineLocatorQuery();
  CkptEnd();
  return 1;
}

/* ILocatorShutdown: see iloc.h. */
void ILocatorShutdown(void) {
  if (gILoc.startCount <= 0 || --gILoc.startCount != 0)
    return;
  DetachListener();
  CacheShutdown();
  CinemaShutdown();
  PVMathShutdown();
}
