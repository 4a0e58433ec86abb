/*
** The render-scene unit's start-up and shut-down.
**
** TableauStartup starts, in this order, the extra-data containers, the
** image utilities, the vertex features, the ports, the shader tree and the
** integer ranges, each with its stop armed for a failure, then defines the
** render, "polyRender" and bake item types with the bake graphs, and the
** sample packets with their accessor indices, and the texture effects with
** their vector types, the "lightMaterial" layer type and the shader-stack
** modifiers.
**
** Not yet complete: the "envMaterial" layer type, object classes, translators,
** base vertex features and ports of the unit are
** not registered here yet (the object classes are still made on first use by
** TableauRegister and the registrations it chains to).
*/
#include <brevik/ckpt.h>
#include <brevik/iutils.h>
#include <brevik/port.h>
#include <brevik/valkind.h>
#include <brevik/xtra.h>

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
  Tblx_DefineStackModifiers();
  CkptEnd();
  return 1;
}

/* TableauShutdown: see tblx.h. */
void TableauShutdown(void) {
  if (gStarts <= 0 || --gStarts > 0)
    return;
  Tblx_FreeBakeLists();
  Tblx_ReleaseEffectTypes();
  IntRangeShutdown();
  ShadeShutdown();
  PortsShutdown();
  VertexShutdown();
  IUtilShutdown();
  XConShutdown();
}

/* RenderPolyType: see tblx.h. */
int32_t RenderPolyType(void) { return gPolyRenderType; }
