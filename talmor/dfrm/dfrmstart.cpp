/*
** Start-up of the deform unit: the scene core, the locators and the mesh
** data it stands on, then everything the deformer, falloff and group items
** rely on, in an order where each registration finds what it uses.
*/
#include <brevik/ckpt.h>

#include "talmor/dfrm.h"
#include "talmor/iloc.h"
#include "talmor/ikxmesh.h"
#include "talmor/item.h"
#include "talmor/mesh.h"
#include "dfrmint.h"

static int32_t gDeformStarts;

/* What the first start registered of the unit's own, taken back in reverse order (also by a
   start that fails part way); the scene core keeps its types, packages and modifiers. */
static void StopUnit(void) {
  Dfrm_DetachFalloffListener();
  Dfrm_UnregisterGroups();
  Dfrm_UnregisterTree();
}

/* DeformStartup: see dfrm.h. */
int32_t DeformStartup(void) {
  if (++gDeformStarts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm2PI(0, CkptAssignInt, &gDeformStarts, 0);
  CkptStartUnit(CinemaStartup, CinemaShutdown);
  CkptStartUnit(ILocatorStartup, ILocatorShutdown);
  CkptStartUnit(MeshStartup, MeshShutdown);
  /* The mesh filters hand meshes to influences as mesh objects. */
  CkptStartUnit(IKxMeshStartup, IKxMeshShutdown);
  CkptArm0(0, StopUnit);
  Dfrm_RegisterAliases();
  Dfrm_RegisterTree(); /* identifiers, descriptor table, slots, the tree listener, the graphs */
  Dfrm_RegisterModifier();
  Dfrm_RegisterInfluences();
  Dfrm_RegisterFalloffObjects();
  Dfrm_RegisterGroups();
  Dfrm_RegisterGroupItems();
  Dfrm_RegisterTGDeform();
  Dfrm_RegisterService();
  Dfrm_RegisterFalloffTranslators();
  Dfrm_RegisterFalloffModifiers();
  Dfrm_RegisterFalloffItem();
  Dfrm_RegisterGroupType();
  Dfrm_RegisterFolderType();
  Dfrm_AttachFalloffListener();
  Dfrm_RegisterDeformTypes();
  Dfrm_RegisterBakeConversion();
  CkptEnd();
  return 1;
}

/* DeformShutdown: see dfrm.h. */
void DeformShutdown(void) {
  if (gDeformStarts <= 0 || --gDeformStarts != 0)
    return;
  StopUnit();
  IKxMeshShutdown();
  MeshShutdown();
  ILocatorShutdown();
  CinemaShutdown();
}
