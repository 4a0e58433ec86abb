/*
** Definitions of the transform system, made by the unit's start-up: the
** transform packages and types 18 to 22 with their modifiers, the core
** transform package (type 24) with its callbacks and modifier, and the two
** standard graphs; and the failed-check line of the unit.
*/
#include <brevik/db.h>

#include "iloc/ilocint.h"

namespace {

const TextHint kRoles[] = {{0, "none"}, {1, "core"}, {2, "piv"}, {3, "pivc"},
                           {4, "inv"},  {5, "shear"}, {6, "sys"}, {-1, NULL}};

const TextHint kOrders[] = {{0, "xyz"}, {1, "xzy"}, {2, "yxz"}, {3, "yzx"},
                            {4, "zxy"}, {5, "zyx"}, {0, "=rotation-order"}, {-1, NULL}};

/* Raises when a definition did not complete. */
void Check(int32_t ok) {
  if (!ok)
    CkptRecover(KXe_FAILED);
}

void Package(const char *name, int32_t code, int32_t super) {
  CinePackageDefine(name);
  Check(CineDefineType(code, super, name) == code);
}

/* A rotation item created without a source gets the default order. */
KxResult RotationEvent(CineItem *item, void *, int32_t code, void *argument) {
  if (code == CINE_MSG_NEWITEM && !argument)
    CineActionSetConstantInt(CineActionGetDefault(CineItemContext(item), CINE_ACTION_SETUP), item,
                             XFRM_CHAN_ORDER, XfrmDefaultRotationOrder());
  return 0;
}

}  // namespace

void Iloc_Fail(int line, const char *a, const char *b) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", ILOC_UNIT, line, a, b);
}

/*
** XfrmRegisterTransforms: the packages "transform" (18), "translation"
** (19), "rotation" (20, with its creation callback and the tag
** "deformation.channel"), "scale" (21), "shear" (22) and "xfrmcore" (24,
** with the callbacks of stack upkeep), and the modifiers "$inverse", the
** four kinds and "xfrmcore".  Raises a definition's failure.
*/
void XfrmRegisterTransforms(void) {
  Package("transform", XFRM_TYPE_TRANSFORM, 0);
  Check(CinePackageAddChannel("transform", CINE_CHANNEL("matrix", 0, "matrix4"), CINE_VALUETYPE(0, NULL),
                              CINE_CHANNEL("type", 0, "integer"), CINE_DEFINT(0), CINE_INTHINTS(kRoles, 0),
                              CINE_INTERNAL, CINE_CHANNEL_END));
  CineMod2Define("$inverse", "transform", "xfrmLocal", &Xfrm_InverseCallbacks, NULL, 127);

  Package("translation", XFRM_TYPE_TRANSLATION, XFRM_TYPE_TRANSFORM);
  Check(CinePackageAddChannel("translation", CINE_CHANNEL("pos", 0, "distance"), CINE_VECTOR(CINE_VEC_XYZ),
                              CINE_DEFAULT(0.0), CINE_CHANNEL_END));
  CineMod2Define("translation", "translation", "chanLinks", &Xfrm_KindCallbacks,
                 (void *)&Xfrm_TranslationProgram, 127);

  Package("rotation", XFRM_TYPE_ROTATION, XFRM_TYPE_TRANSFORM);
  Check(CinePackageAddChannel("rotation", CINE_CHANNEL("rot", 0, "angle"), CINE_VECTOR(CINE_VEC_XYZ),
                              CINE_DEFAULT(0.0), CINE_CHANNEL("order", 0, "integer"), CINE_DEFINT(0),
                              CINE_INTHINTS(kOrders, 0), CINE_CHANNEL("deformation", 0, "objref"),
                              CINE_VALUETYPE(0, NULL), CINE_INTERNAL, CINE_CHANNEL_END));
  CinePackageSetLocal("rotation", NULL, RotationEvent, 0);
  CineTypeAddTag(XFRM_TYPE_ROTATION, "deformation.channel", "deformation");
  CineMod2Define("rotation", "rotation", "chanLinks", &Xfrm_KindCallbacks, (void *)&Xfrm_RotationProgram,
                 127);

  Package("scale", XFRM_TYPE_SCALE, XFRM_TYPE_TRANSFORM);
  Check(CinePackageAddChannel("scale", CINE_CHANNEL("scl", 0, "percent"), CINE_VECTOR(CINE_VEC_XYZ),
                              CINE_DEFAULT(1.0), CINE_COMPDEFS(1.0, 1.0, 1.0), CINE_CHANNEL_END));
  CineMod2Define("scale", "scale", "chanLinks", &Xfrm_KindCallbacks, (void *)&Xfrm_ScaleProgram, 127);

  Package("shear", XFRM_TYPE_SHEAR, XFRM_TYPE_TRANSFORM);
  Check(CinePackageAddChannel("shear", CINE_CHANNEL("shearXY", 0, "float"), CINE_DEFAULT(0.0),
                              CINE_CHANNEL("shearXZ", 0, "float"), CINE_DEFAULT(0.0),
                              CINE_CHANNEL("shearYZ", 0, "float"), CINE_DEFAULT(0.0), CINE_CHANNEL_END));
  CineMod2Define("shear", "shear", "chanLinks", &Xfrm_KindCallbacks, (void *)&Xfrm_ShearProgram, 127);

  Package("xfrmcore", XFRM_TYPE_CORE, 0);
  Check(CinePackageAddChannel(
      "xfrmcore", CINE_CHANNEL("localMatrix", 0, "matrix4"), CINE_VALUETYPE(0, NULL),
      CINE_CHANNEL("parentMatrix", 0, "matrix4"), CINE_VALUETYPE(0, NULL),
      CINE_CHANNEL("wposMatrix", 0, "matrix4"), CINE_VALUETYPE(0, NULL),
      CINE_CHANNEL("wrotMatrix", 0, "matrix4"), CINE_VALUETYPE(0, NULL),
      CINE_CHANNEL("wsclMatrix", 0, "matrix4"), CINE_VALUETYPE(0, NULL),
      CINE_CHANNEL("wpivPosMatrix", 0, "matrix4"), CINE_VALUETYPE(0, NULL), CINE_INTERNAL,
      CINE_CHANNEL("wpivRotMatrix", 0, "matrix4"), CINE_VALUETYPE(0, NULL), CINE_INTERNAL,
      CINE_CHANNEL("worldMatrix", 0, "matrix4"), CINE_VALUETYPE(0, NULL), CINE_INTERNAL,
      CINE_CHANNEL("wParentMatrix", 0, "matrix4"), CINE_VALUETYPE(0, NULL), CINE_INTERNAL,
      CINE_CHANNEL("inheritPos", 0, "boolean"), CINE_DEFINT(1), CINE_CHANNEL("inheritRot", 0, "boolean"),
      CINE_DEFINT(1), CINE_CHANNEL("inheritScl", 0, "boolean"), CINE_DEFINT(1), CINE_CHANNEL_END));
  CinePackageSetFuncs("xfrmcore", &Xfrm_CoreFuncs);
  CinePackageCollectFunc("xfrmcore", Xfrm_CoreCollect);
  CinePackageSetLocal("xfrmcore", NULL, Xfrm_CoreEvent, 0);
  CineMod2Define("xfrmcore", "xfrmcore", "xfrmCore", &Xfrm_CoreCallbacks, (void *)&Xfrm_CoreProgram, 127);
}

/* The two standard graphs of the transform system. */
void XfrmRegisterGraphs(void) {
  CinemaGraphDefault("xfrmCore", 25);
  CinemaGraphDefault("xfrmLocal", 17);
}
