/*
** The deform unit's item types besides falloffs: deformer groups (27),
** deformer folders (28), and the "deform" (51, a transform core) and
** "locdeform" (52, a locator) types of plug-in deformers; and the aliases
** of the falloff interfaces.  Each is made once past a stop of the unit:
** the scene core keeps its package definitions until its own last stop.
*/
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/texthint.h>

#include "talmor/item.h"
#include "dfrmint.h"

#define DFRM_TYPE_DEFORM    51
#define DFRM_TYPE_LOCDEFORM 52
#define DFRM_TYPE_XFRMCORE  24

static const TextHint kInterpolation[] = {{0, "local"}, {1, "linear"}, {2, "dqs"}, {-1, "=group-interpolation-type"},
                                          {0, NULL}};
static const TextHint kBlend[] = {{0, "replace"}, {1, "add"}, {2, "multiply"}, {0, NULL}};

static void Check(int32_t ok) {
  if (!ok)
    CkptRecover(KXe_FAILED);
}

/* Defines the package once, or makes a held whole definition current; 1 when its channels are to
   be added (a part a failed start left is dropped first). */
static int32_t NeedsChannels(const char *package, int32_t records) {
  CinePackageDefineOnce(package);
  if (CinePackageKeepChannels(package, -1) == records)
    return 0;
  CinePackageKeepChannels(package, 0);
  return 1;
}

static void DefineType(int32_t code, int32_t super, const char *package) {
  if (CineDefineType(code, super, package) != code)
    CkptRecover(KXe_FAILED);
}

/* Dfrm_RegisterAliases: see dfrmint.h. */
void Dfrm_RegisterAliases(void) {
  if (!GUIDSetAlias("falloff2", IKX_FALLOFF_IID_TEXT) || !GUIDSetAlias("falloff1", IKX_FALLOFF1_IID_TEXT))
    CkptRecover(KXe_FAILED);
}

static int32_t GroupInterfaces(void *, const GUID *iid) { return DeformGroupInstTest(iid); }

/* Dfrm_RegisterGroupType: see dfrmint.h. */
void Dfrm_RegisterGroupType(void) {
  if (NeedsChannels("deformGroup", 8))
    Check(CinePackageAddChannel(
        "deformGroup", CINE_CHANNEL("deformObj", 0, "objref"), CINE_VALUETYPE(0, NULL), CINE_INTERNAL,
        CINE_CHANNEL("enable", 0, "boolean"), CINE_DEFINT(1), CINE_CHANNEL("interpolation", 0, "integer"),
        CINE_DEFINT(0), CINE_INTHINTS(kInterpolation, 0), CINE_CHANNEL("limitEnable", 0, "boolean"), CINE_DEFINT(0),
        CINE_CHANNEL("limitMax", 0, "integer"), CINE_DEFINT(3), CINE_CHANNEL("threshold", 0, "percent"),
        CINE_DEFAULT(0.0), CINE_CHANNEL("sharpness", 0, "float"), CINE_DEFAULT(0.0),
        CINE_CHANNEL("world", 0, "boolean"), CINE_DEFINT(1), CINE_CHANNEL_END));
  CinePackageAttachFunc("deformGroup", DeformGroupInstCreate, GroupInterfaces);
  CinePackagePostLoadFunc("deformGroup", DeformTreePostLoad);
  DefineType(DFRM_TYPE_GROUP, 0, "deformGroup");
  CineTypeAddTag(DFRM_TYPE_GROUP, "deformer.channel", "deformObj");
}

/* Dfrm_RegisterFolderType: see dfrmint.h. */
void Dfrm_RegisterFolderType(void) {
  if (NeedsChannels("deformFolder", 1))
    Check(CinePackageAddChannel("deformFolder", CINE_CHANNEL("enable", 0, "boolean"), CINE_DEFINT(1),
                                CINE_CHANNEL_END));
  DefineType(DFRM_TYPE_FOLDER, 0, "deformFolder");
}

/* The four channels "deform" and "locdeform" share. */
static void AddDeformChannels(const char *package) {
  if (NeedsChannels(package, 4))
    Check(CinePackageAddChannel(package, CINE_CHANNEL("enable", 0, "boolean"), CINE_DEFINT(1),
                                CINE_CHANNEL("opacity", 0, "percent"), CINE_DEFAULT(1.0),
                                CINE_CHANNEL("invert", 0, "boolean"), CINE_DEFINT(0),
                                CINE_CHANNEL("blend", 0, "integer"), CINE_DEFINT(0), CINE_INTHINTS(kBlend, 0),
                                CINE_CHANNEL_END));
}

/* Dfrm_RegisterDeformTypes: see dfrmint.h. */
void Dfrm_RegisterDeformTypes(void) {
  AddDeformChannels("deform");
  DefineType(DFRM_TYPE_DEFORM, DFRM_TYPE_XFRMCORE, "deform");
  AddDeformChannels("locdeform");
  DefineType(DFRM_TYPE_LOCDEFORM, DFRM_TYPE_LOCATOR, "locdeform");
  CineTypeAddTag(DFRM_TYPE_LOCDEFORM, "pkg.createCmd", "-");
}
