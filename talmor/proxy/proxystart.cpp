/*
** The proxy unit's start-up and shut-down.
**
** ProxyStartup starts the object model, the render scene, the render
** meshes (the scenes it loads hold them, and the meshes' shading records
** must outlive those scenes, which the last shut-down destroys), the
** locator items and the triangle-surface unit, then defines the "sceneContents"
** class, the proxy's surface and element objects, the "proxyOptions"
** interface alias through which scene loaders are asked to list a file or
** to load part of it, and the "proxy" package and item type with its
** Tableau source, listener, scene table and Tableau map.  Every step is
** undone when a later one fails; classes, aliases and types are defined
** once per process.
*/
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/xcom.h>

#include "talmor/iloc.h"
#include "talmor/imesh.h"
#include "talmor/proxy.h"
#include "talmor/tblx.h"
#include "talmor/tsurf.h"
#include "proxy/proxyint.h"

namespace {

uint32_t gStarts;

void FailedStart(void) { gStarts = 0; }
void XCOMStop(void) { XCOMShutdown(); }

}  // namespace

/* ProxyStartup: see proxy.h. */
int32_t ProxyStartup(void) {
  if (++gStarts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, FailedStart);
  CkptStartUnit(XCOMStartup, XCOMStop);
  CkptStartUnit(TableauStartup, TableauShutdown);
  CkptStartUnit(IMeshStartup, IMeshShutdown);
  CkptStartUnit(ILocatorStartup, ILocatorShutdown);
  CkptStartUnit(TriSurfStartup, TriSurfShutdown);
  Proxy_DefineSceneContents();
  Proxy_DefineRenderObjects();
  Proxy_DefineElementObject();
  if (!GUIDSetAlias(PROXYOPTIONS_ALIAS, PROXYOPTIONS_IID_TEXT))
    CkptRecover(KXe_FAILED);
  Proxy_DefineItemType();
  CkptEnd();
  return 1;
}

/* ProxyShutdown: see proxy.h. */
void ProxyShutdown(void) {
  if (!gStarts || --gStarts)
    return;
  Proxy_StopItemType();
  TriSurfShutdown();
  ILocatorShutdown();
  IMeshShutdown();
  TableauShutdown();
  XCOMShutdown();
}
