/*
** Start-up of the deform unit.
**
** Not yet complete: DeformStartup registers only the deformer tree's
** records, its listener and the deformer service; the unit's full start-up
** adds the item types, objects, modifiers and graphs in place.
*/
#include <brevik/ckpt.h>

#include "talmor/dfrm.h"
#include "talmor/ikxmesh.h"
#include "dfrmint.h"

static int32_t gDeformStarts;

static void StopUnit(void) {
  Dfrm_DetachFalloffListener();
  Dfrm_UnregisterGroups();
  Dfrm_UnregisterTree();
}

/* DeformStartup: see dfrm.h.  Not yet complete. */
int32_t DeformStartup(void) {
  if (++gDeformStarts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm2PI(0, CkptAssignInt, &gDeformStarts, 0);
  /* The mesh filters hand meshes to influences as mesh objects. */
  CkptStartUnit(IKxMeshStartup, IKxMeshShutdown);
  CkptArm0(0, StopUnit);
  Dfrm_RegisterTree();
  Dfrm_RegisterService();
  Dfrm_RegisterInfluences();
  Dfrm_RegisterModifier();
  Dfrm_RegisterGroups();
  Dfrm_RegisterFalloffObjects();
  Dfrm_RegisterFalloffTranslators();
  Dfrm_RegisterFalloffModifiers();
  Dfrm_RegisterFalloffItem();
  Dfrm_AttachFalloffListener();
  Dfrm_RegisterTGDeform();
  Dfrm_RegisterBakeConversion();
  CkptEnd();
  return 1;
}

/* DeformShutdown: see dfrm.h.  Not yet complete. */
void DeformShutdown(void) {
  if (gDeformStarts <= 0 || --gDeformStarts != 0)
    return;
  StopUnit();
  IKxMeshShutdown();
}
