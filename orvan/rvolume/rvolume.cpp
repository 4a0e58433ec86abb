/*
** Render volume items: the start-up defines, in a fixed order, the abstract
** type "baseVolume", the volume, sprite, boolean and blob packages with
** their channels, Tableau sources and types, the particle-cloud package and
** type, the element objects, the particle-cloud object and modifier, the
** three volume scene graphs and the volume map, and starts the march unit.
**
** The start-up is counted.  The count guards only the volume map and the
** march unit's start (which keeps a count of its own): a package, type,
** graph, object type or modifier is defined only when a lookup of its name
** finds none (the scene core keeps its definitions past a stop of this
** unit), so a start after a shut-down defines nothing twice and takes
** the type codes from the lookups.  A failed start lowers the count again,
** so a later call retries.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/texthint.h>

#include "orvan/rvolume.h"
#include "rvolume/rvolumeint.h"

int32_t gVolumeType, gSpriteType, gRenderBoolType, gBlobType, gPCloudType;
TableauMap *gVolumeMap;

namespace {

int32_t gStarts;

const TextHint kMin0[] = {{0, "&min"}, {-1, NULL}};
const TextHint kGeometry[] = {{0, "sphere"},   {1, "cube"}, {2, "cylinder"},
                              {3, "cumulus"},  {-1, "=volume-geoType"}, {-1, NULL}};
const TextHint kRenderModes[] = {{0, "constant"}, {1, "adaptive"}, {-1, NULL}};
const TextHint kQuality[] = {{0, "low"},  {1, "med"}, {2, "high"}, {3, "veryHigh"},
                             {4, "best"}, {-1, "=volume-quality"}, {-1, NULL}};
const TextHint kTextureFX[] = {{0, "none"}, {1, "vtrans"}, {2, "expand"}, {3, "expDis"},
                               {4, "pyro"}, {-1, "=volume-fxType"}, {-1, NULL}};
const TextHint kTextureModes[] = {{0, "additive"}, {1, "multiply"}, {-1, NULL}};
const TextHint kDistributions[] = {{0, "none"},     {1, "radial"}, {2, "cumulus1"},
                                   {3, "cumulus2"}, {4, "ring"},   {-1, "=pcloud-distrib"},
                                   {-1, NULL}};

/* Channel spellings of the package tag lists; IN marks the channel internal. */
#define IN CINE_INTERNAL
#define FLT(name, type, def) CINE_CHANNEL(name, 0, type), CINE_DEFAULT(def)
#define FLT0(name, type, def) FLT(name, type, def), CINE_USERHINTS(kMin0, 0)
#define INT(name, def) CINE_CHANNEL(name, 0, "integer"), CINE_DEFINT(def)
#define INTH(name, def, hints) INT(name, def), CINE_INTHINTS(hints, 0)
#define BOOL(name, def) CINE_CHANNEL(name, 0, "boolean"), CINE_DEFINT(def)
#define STR(name) CINE_CHANNEL(name, 0, "string")
#define GRAD(name, type, over, def) \
  CINE_CHANNEL(name, 0, type), CINE_VALUETYPE(0, over), CINE_DEFAULT(def)
#define RGBAGRAD(name) \
  CINE_CHANNEL(name, 0, "color1"), CINE_VALUETYPE(0, "percent"), CINE_VECTOR(CINE_VEC_RGBA), \
      CINE_DEFAULT(1.0)
#define OBJREF(name) CINE_CHANNEL(name, 0, "objref"), CINE_VALUETYPE(0, "objref")

void Check(int32_t ok, const char *what) {
  if (!ok) {
    DBLprintf(1, "#[fail] <rvolume>:%d RenderVolumeStartup: %s\n", __LINE__, what);
    CkptRecover(KXe_FAILED);
  }
}

/* The type of a package (looked up when a start before made it). */
int32_t DefineType(int32_t code, int32_t super, const char *package) {
  const int32_t found = CineLookupType(package);
  if (found > 0)
    return found;
  const int32_t made = CineDefineType(code, super, package);
  Check(made > 0, package);
  return made;
}

/* Tags are added only with the type, so a restart adds none twice. */
int32_t DefineTaggedType(int32_t super, const char *package, int32_t replicator) {
  const int32_t found = CineLookupType(package);
  if (found > 0)
    return found;
  const int32_t code = DefineType(0, super, package);
  CineTypeAddTag(code, "isMaskItem", ".");
  if (replicator) {
    CineTypeAddTag(code, "pkg.replicator", "-");
    CineTypeAddTag(code, "readsParticles", "1");
  }
  CineTypeAddTag(code, "isCoreVolume", "1");
  return code;
}

const TableauItemFuncs kVolumeSource = {VolumeAddElements, VolumeAddElements, NULL,
                                        VolumeItemEmptyShader, NULL, NULL, NULL};

void DefineVolume(void) {
  if (CinePackageDefineOnce("volume")) {
    TableauItemPackage("volume", &kVolumeSource, NULL);
    Check(CinePackageAddChannel(
              "volume", INTH("geoType", 0, kGeometry), FLT0("radius", "distance", 0.5),
              FLT0("height", "distance", 1.0), FLT0("falloff", "percent", 0.5), STR("material"),
              INTH("renderMode", 1, kRenderModes), IN, BOOL("shadowMode", 1), IN,
              INTH("renderQuality", 2, kQuality), IN, INTH("shadowQuality", 2, kQuality), IN,
              BOOL("removeSrf", 1), IN, INT("randomSeed", 1234), IN,
              FLT0("density", "float", 10.0), IN, BOOL("useXfrm", 1), IN, BOOL("offset", 1), IN,
              FLT("sizeRand", "percent", 0.0), IN, FLT("texAmplitude", "percent", 1.0), IN,
              FLT0("level", "percent", 1.0), IN, FLT0("stride", "float", 1.0), IN,
              FLT0("shadOpacity", "percent", 1.0), IN, FLT0("nearClip", "distance", 0.25), IN,
              FLT0("scattering", "percent", 1.0), IN, FLT0("phaseFwd", "percent", 0.5), IN,
              BOOL("allLights", 1), IN, BOOL("glDisplay", 1), IN, FLT("ambient", "float", 0.01),
              IN, INTH("htexMode", 0, kTextureModes), IN, INTH("textureFX", 1, kTextureFX), IN,
              FLT("fxSpeed", "percent", 0.0), IN, FLT("texScale", "percent", 0.5), IN,
              BOOL("align", 1), IN, BOOL("useSrf", 0), IN, FLT0("srfRad", "distance", 0.5), IN,
              CINE_CHANNEL("ambCol", 0, "color1"), CINE_VECTOR(CINE_VEC_RGB), CINE_DEFAULT(1.0),
              IN, BOOL("densityScale", 0), IN, FLT("stretch", "percent", 0.0), IN,
              STR("sizeInput"), IN, GRAD("sizeGrad", "percent", "percent", 1.0), IN,
              STR("densInput"), IN, GRAD("densGrad", "percent", "percent", 1.0), IN,
              STR("rgbaInput"), IN, RGBAGRAD("rgbaGrad"), IN, OBJREF("particleObj"), IN,
              CINE_CHANNEL_END),
          "volume channels");
  }
  gVolumeType = DefineTaggedType(VOLUME_BASE_TYPE, "volume", 1);
}

void DefineSprite(void) {
  if (CinePackageDefineOnce("sprite")) {
    TableauItemPackage("sprite", &kVolumeSource, NULL);
    Check(CinePackageAddChannel(
              "sprite", FLT0("radius", "distance", 0.5), FLT0("falloff", "percent", 0.5),
              STR("material"), INT("slices", 3), INT("randomSeed", 1234),
              FLT0("density", "float", 1.0), BOOL("lumDens", 0), BOOL("useXfrm", 1),
              BOOL("texOffset", 1), FLT("posOffset", "distance", 0.0),
              FLT("sizeRand", "percent", 0.0), FLT("texAmplitude", "percent", 0.5),
              FLT0("level", "percent", 1.0), FLT0("scattering", "percent", 1.0),
              FLT0("phaseFwd", "percent", 0.5), BOOL("glDisplay", 1),
              INTH("textureFX", 1, kTextureFX), FLT("fxSpeed", "percent", 0.25),
              FLT("texScale", "percent", 0.5), BOOL("align", 1), BOOL("billboard", 0),
              FLT("stretch", "percent", 0.0), BOOL("simpleShade", 0), IN, STR("sizeInput"), IN,
              GRAD("sizeGrad", "percent", "percent", 1.0), IN, STR("rgbaInput"), IN,
              RGBAGRAD("rgbaGrad"), IN, OBJREF("particleObj"), IN, CINE_CHANNEL_END),
          "sprite channels");
  }
  gSpriteType = DefineTaggedType(VOLUME_BASE_TYPE, "sprite", 1);
}

void DefineBoolean(void) {
  if (CinePackageDefineOnce("renderBool")) {
    TableauItemPackage("renderBool", &kVolumeSource, NULL);
    Check(CinePackageAddChannel("renderBool", INTH("geoType", 0, kGeometry),
                                FLT0("radius", "distance", 0.5), FLT0("height", "distance", 1.0),
                                FLT("sizeRand", "percent", 0.0), BOOL("glDisplay", 1),
                                BOOL("removeSrf", 1), BOOL("useSrf", 0), BOOL("localShader", 1),
                                CINE_CHANNEL_END),
          "renderBool channels");
  }
  gRenderBoolType = DefineTaggedType(VOLUME_BASE_TYPE, "renderBool", 0);
}

void DefineBlob(void) {
  if (CinePackageDefineOnce("blob")) {
    TableauItemPackage("blob", &kVolumeSource, NULL);
    Check(CinePackageAddChannel(
              "blob", FLT0("radius", "distance", 0.5), STR("material"),
              INTH("renderMode", 1, kRenderModes), IN, INTH("renderQuality", 2, kQuality), IN,
              INT("randomSeed", 1234), IN, BOOL("useXfrm", 0), IN, BOOL("texOffset", 1), IN,
              FLT("sizeRand", "percent", 0.0), IN, FLT("texAmplitude", "percent", 0.0), IN,
              FLT("level", "percent", 0.5), IN, BOOL("glDisplay", 1), IN,
              FLT("stretch", "percent", 0.0), IN, STR("sizeInput"), IN,
              GRAD("sizeGrad", "percent", "percent", 1.0), IN, OBJREF("particleObj"), IN,
              CINE_CHANNEL_END),
          "blob channels");
  }
  gBlobType = DefineTaggedType(VOLUME_BASE_TYPE, "blob", 1);
}

void DefineCloud(void) {
  if (CinePackageDefineOnce("pcloud")) {
    Check(CinePackageAddChannel(
              "pcloud", INTH("shape", 0, kGeometry), FLT0("dimension", "distance", 0.5),
              FLT0("height", "distance", 0.5), INT("randomSeed", 1234),
              FLT("numParticles", "float", 100.0), BOOL("glDisplay", 1),
              GRAD("densityX", "percent", "distance", 1.0),
              GRAD("densityY", "percent", "distance", 1.0),
              GRAD("densityZ", "percent", "distance", 1.0), BOOL("scattering", 0),
              CINE_USERHINTS(kMin0, 0), FLT("scatterDir", "percent", 0.0),
              FLT("scatterVar", "percent", 0.0), GRAD("scatterDist", "distance", "time", 0.0),
              INTH("distrib", 0, kDistributions), FLT0("minDist", "distance", 0.01),
              FLT0("maxDist", "distance", 0.0), CINE_CHANNEL("particles", 0, "tgroup"),
              CINE_VALUETYPE(0, "tgroup"), CINE_CHANNEL_END),
          "pcloud channels");
  }
  if (CineLookupType("pcloud") > 0) {
    gPCloudType = CineLookupType("pcloud");
    return;
  }
  gPCloudType = DefineType(0, 3, "pcloud");
  CineTypeAddTag(gPCloudType, "isMaskItem", ".");
  CineTypeAddTag(gPCloudType, "shaderContext", "FX");
}

void VolumeTypesDefine(void) {
  CinePackageDefineOnce("baseVolume");
  if (CineLookupType("baseVolume") <= 0) {
    DefineType(VOLUME_BASE_TYPE, 3, "baseVolume");
    CineTypeAddTag(VOLUME_BASE_TYPE, "pkg.createCmd", "-");
  }
  DefineVolume();
  DefineSprite();
  DefineBoolean();
  DefineBlob();
  DefineCloud();
  VolumeObjectsDefine();
  PCloudDefine();
}

/* The graphs every scene gets, each declared unless a declaration is in force. */
void DeclareGraphs(void) {
  static const char *const kGraphs[3] = {"volumeSurf", "volumeLight", "volumeVoxel"};
  for (const char *name : kGraphs)
    if (!CinemaGraphIsDefault(name))
      CinemaGraphDefault(name, 1);
}

void DestroyMapArm(void) {
  TableauMapDestroy(gVolumeMap);
  gVolumeMap = NULL;
}

void LowerCount(void) { gStarts = 0; }

}  // namespace

/*
** RenderVolumeStartup: see orvan/rvolume.h.  Arms, while it runs, the
** lowering of the count, the destruction of the volume map and the stop
** of the march unit; nothing stays armed.
*/
int32_t RenderVolumeStartup(void) {
  if (gStarts++ != 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, LowerCount);
  VolumeTypesDefine();
  PVolObjDefine();
  DeclareGraphs();
  gVolumeMap = TableauMapCreate(VolumeListenersCreate, VolumeListenersDestroy, NULL);
  CkptArm0(0, DestroyMapArm);
  VolumeMarchStartup();
  CkptArm0(0, VolumeMarchShutdown);
  CkptEnd();
  return 1;
}

/* RenderVolumeShutdown: see orvan/rvolume.h. */
void RenderVolumeShutdown(void) {
  if (gStarts <= 0 || --gStarts > 0)
    return;
  DestroyMapArm();
  VolumeMarchShutdown();
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef STR
