/*
** Render light items: the start-up defines, in a fixed order, one item
** package per light kind with its channels, defaults and hints, the item
** type of each kind (under the scene's "light" type), the Tableau source of
** each light package, the sun-position modifier, the "environment" package
** and type, the object types "tblx.light" and "tblx.lightVolume", and the
** light element map.
**
** The start-up is counted.  The count guards only the light element map:
** a package, type, modifier or object type is defined only when a lookup
** of its name finds none (the scene core keeps its definitions past a stop
** of this unit), so a start after a shut-down defines nothing twice and
** takes the type codes from the lookups.  A failed start lowers the count
** again, so a later call retries.
*/
#include <string.h>

#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/exotype.h>
#include <brevik/plug.h>
#include <brevik/texthint.h>
#include <talmor/rndjob.h>

#include "orvan/rlight.h"
#include "rlight/rlightint.h"

int32_t gSpotLightType, gSunLightType, gPointLightType, gPhotometryLightType, gMeshLightType;

namespace {

int32_t gStarts;

const TextHint kMin0[] = {{0, "&min"}, {-1, NULL}};
const TextHint kHaze[] = {{1, "&min"}, {10, "&max"}, {-1, NULL}};
const TextHint kLon[] = {{-1800000, "%minDegrees"}, {1800000, "%maxDegrees"}, {-1, NULL}};
const TextHint kLat[] = {{-900000, "%minDegrees"}, {900000, "%maxDegrees"}, {-1, NULL}};
const TextHint kClamp[] = {{0, "none"}, {1, "clamp"}, {2, "replace"}, {-1, NULL}};
const TextHint kShape[] = {{0, "rectangle"}, {1, "ellipse"}, {-1, NULL}};
const TextHint kPhotometry[] = {{0, "@Photometry"}, {-1, NULL}};

#define FLT(name, type, def) CINE_CHANNEL(name, 0, type), CINE_DEFAULT(def)
#define FLT_MIN0(name, type, def) FLT(name, type, def), CINE_USERHINTS(kMin0, 0)
#define BOOL(name, def) CINE_CHANNEL(name, 0, "boolean"), CINE_DEFINT(def)
#define INT(name, def, hints) CINE_CHANNEL(name, 0, "integer"), CINE_DEFINT(def), CINE_INTHINTS(hints, 0)

void Check(int32_t ok, const char *what) {
  if (!ok) {
    DBLprintf(1, "#[fail] <rlight>:%d RenderLightStartup: %s\n", __LINE__, what);
    CkptRecover(KXe_FAILED);
  }
}

/* A type under "light" (code 5), or a type of a fixed code without a super type. */
int32_t DefineType(int32_t code, int32_t super, const char *package) {
  const int32_t found = CineLookupType(package);
  if (found > 0)
    return found;
  const int32_t made = CineDefineType(code, super, package);
  Check(made > 0, package);
  return made;
}

void DefineSun(void) {
  if (CinePackageDefineOnce("sunLight")) {
    LightSourcePackage("sunLight", &kSunHandlers);
    Check(CinePackageAddChannel(
              "sunLight", FLT_MIN0("spread", "angle", 0.0), FLT("mapSize", "distance", 2.0),
              BOOL("sunPos", 0), FLT("lon", "angle", -2.134563855), CINE_USERHINTS(kLon, 0),
              FLT("lat", "angle", 0.655057), CINE_USERHINTS(kLat, 0), FLT("day", "date", 2014173.0),
              FLT("time", "timeofday", 12.0), FLT("azimuth", "angle", 0.0),
              FLT("elevation", "angle", 0.0), FLT("haze", "float", 3.0), CINE_USERHINTS(kHaze, 0),
              INT("clamp", 1, kClamp), FLT("north", "angle", 0.0), FLT("timeZone", "float", -8.0),
              FLT("height", "distance", 10.0), FLT("radius", "distance", 0.5),
              CINE_CHANNEL("thinning", 0, "boolean"), CINE_DEFAULT(1.0), BOOL("summerTime", 0),
              FLT("gamma", "float", 2.2), BOOL("useWorldXfrm", 0), CINE_CHANNEL_END),
          "sunLight channels");
  }
  gSunLightType = DefineType(0, 5, "sunLight");
  SunPositionDefine();
}

void DefineKinds(void) {
  if (CinePackageDefineOnce("pointLight")) {
    LightSourcePackage("pointLight", &kPointHandlers);
    Check(CinePackageAddChannel("pointLight", CINE_CHANNEL("radius", 0, "distance"),
                                CINE_USERHINTS(kMin0, 0), FLT("vrad", "distance", 1.0),
                                CINE_CHANNEL_END),
          "pointLight channels");
  }
  gPointLightType = DefineType(0, 5, "pointLight");

  if (CinePackageDefineOnce("spotLight")) {
    LightSourcePackage("spotLight", &kSpotHandlers);
    Check(CinePackageAddChannel(
              "spotLight", CINE_CHANNEL("radius", 0, "distance"), CINE_USERHINTS(kMin0, 0),
              FLT("cone", "angle", 0.7853981633974483), FLT("edge", "angle", 0.08726646259971647),
              BOOL("outside", 0), FLT("height", "distance", 10.0), FLT("base", "distance", 0.0),
              CINE_CHANNEL_END),
          "spotLight channels");
  }
  gSpotLightType = DefineType(0, 5, "spotLight");

  if (CinePackageDefineOnce("areaLight")) {
    LightSourcePackage("areaLight", &kAreaHandlers);
    Check(CinePackageAddChannel("areaLight", INT("shape", 0, kShape),
                                FLT_MIN0("width", "distance", 1.0),
                                FLT_MIN0("height", "distance", 1.0), CINE_CHANNEL_END),
          "areaLight channels");
  }
  DefineType(0, 5, "areaLight");

  if (CinePackageDefineOnce("cylinderLight")) {
    LightSourcePackage("cylinderLight", &kCylinderHandlers);
    Check(CinePackageAddChannel("cylinderLight", FLT_MIN0("radius", "distance", 0.2),
                                FLT_MIN0("length", "distance", 1.0), CINE_CHANNEL_END),
          "cylinderLight channels");
  }
  DefineType(0, 5, "cylinderLight");

  if (CinePackageDefineOnce("domeLight")) {
    LightSourcePackage("domeLight", &kDomeHandlers);
    Check(CinePackageAddChannel("domeLight", FLT_MIN0("radius", "distance", 10.0),
                                CINE_CHANNEL_END),
          "domeLight channels");
  }
  DefineType(0, 5, "domeLight");

  if (CinePackageDefineOnce("meshLight")) {
    LightSourcePackage("meshLight", &kMeshHandlers);
    Check(CinePackageAddChannel("meshLight", BOOL("useSrcXfrm", 1), CINE_CHANNEL_END),
          "meshLight channels");
  }
  gMeshLightType = DefineType(0, 5, "meshLight");

  if (CinePackageDefineOnce("portal")) {
    LightSourcePackage("portal", &kPortalHandlers);
    Check(CinePackageAddChannel("portal", INT("shape", 0, kShape),
                                FLT_MIN0("width", "distance", 1.0),
                                FLT_MIN0("height", "distance", 1.0), BOOL("envOnly", 0),
                                CINE_CHANNEL_END),
          "portal channels");
  }
  DefineType(0, 5, "portal");
}

void DefineEnvironment(void) {
  if (CinePackageDefineOnce("environment")) {
    /* The stack is an object value of its own type: without the value type
    ** the channel holds no storage, its modifier writes nowhere and the
    ** environment never reaches the render. */
    Check(CinePackageAddChannel("environment", CINE_CHANNEL("stack", 0, "evalstack"),
                                CINE_VALUETYPE(0, "evalstack"),
                                CINE_FUNCS(EnvironmentStackCreate, NULL),
                                FLT("radiance", "light", 1.0), BOOL("visCam", 1), BOOL("visInd", 1),
                                BOOL("visRefl", 1), BOOL("visRefr", 1), CINE_CHANNEL_END),
          "environment channels");
    if (RenderEnvSphereIsEnabled())
      Check(CinePackageAddChannel("environment", BOOL("sphereVis", 0),
                                  FLT("size", "distance", 10.0), BOOL("flattenGround", 0),
                                  FLT_MIN0("groundHeight", "percent", 0.3),
                                  CINE_CHANNEL("pos", 0, "distance"), CINE_VECTOR(CINE_VEC_XYZ),
                                  CINE_DEFAULT(0.0), CINE_CHANNEL_END),
            "environment sphere channels");
  }
  DefineType(10, 0, "environment");
}

void DefinePhotometry(void) {
  if (CinePackageDefineOnce("photometryLight")) {
    CinePackageSetLocal("photometryLight", NULL, PhotometryLocalEvent, 0);
    LightSourcePackage("photometryLight", &kPhotometricHandlers);
    Check(CinePackageAddChannel(
              "photometryLight", FLT_MIN0("width", "distance", 0.0),
              FLT_MIN0("height", "distance", 0.0), CINE_CHANNEL("filename", 0, "filepath"),
              CINE_USERHINTS(kPhotometry, 0), FLT("cone", "angle", 6.283185307179586),
              FLT("edge", "angle", 0.0), BOOL("outside", 0), FLT("vrad", "distance", 1.0),
              CINE_CHANNEL_END),
          "photometryLight channels");
  }
  gPhotometryLightType = DefineType(0, 5, "photometryLight");
}

void LowerCount(void) { gStarts = 0; }

}  // namespace

/* EnvironmentStackCreate: see orvan/rlight.h. */
void *EnvironmentStackCreate(CineItem *item, int32_t index) {
  (void)item, (void)index;
  ExoType *type = ExoTypeLookup(0, "evalstack");
  void *value = type ? type->alloc(type) : NULL;
  if (value)
    EvalStackSetType(EvalStackExoExtract(value), "shaderStack");
  return value;
}

/*
** RenderLightStartup: see orvan/rlight.h.  Arms, while it runs, the lowering
** of the count and the shut-down of the light objects; nothing stays armed.
*/
int32_t RenderLightStartup(void) {
  if (gStarts++ != 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, LowerCount);
  DefineSun();
  DefineKinds();
  DefineEnvironment();
  DefinePhotometry();
  LightObjectsStartup();
  CkptEnd();
  return 1;
}

/* RenderLightShutdown: see orvan/rlight.h. */
void RenderLightShutdown(void) {
  if (gStarts <= 0 || --gStarts > 0)
    return;
  LightObjectsShutdown();
}
