/*
** Start-up of the deform unit.
**
** Not yet complete: DeformStartup registers only the deformer tree's
** records, its listener and the deformer service; the unit's full start-up
** adds the item types, objects, modifiers and graphs in place.
*/
#include <brevik/ckpt.h>

#include "talmor/dfrm.h"
#include "dfrmint.h"

static int32_t gDeformStarts;

static void StopUnit(void) { Dfrm_UnregisterTree(); }

/* DeformStartup: see dfrm.h.  Not yet complete. */
int32_t DeformStartup(void) {
  if (++gDeformStarts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm2PI(0, CkptAssignInt, &gDeformStarts, 0);
  CkptArm0(0, StopUnit);
  Dfrm_RegisterTree();
  Dfrm_RegisterService();
  Dfrm_RegisterInfluences();
  CkptEnd();
  return 1;
}

/* DeformShutdown: see dfrm.h.  Not yet complete. */
void DeformShutdown(void) {
  if (gDeformStarts <= 0 || --gDeformStarts != 0)
    return;
  StopUnit();
}
