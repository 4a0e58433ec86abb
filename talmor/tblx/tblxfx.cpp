/*
** The render-scene texture effects: what light, volume and environment
** layers may write or read in a sample (light colours and amounts, volume
** scattering, absorption and density, the light's distance and angle, the
** environment colour and the ray's altitude), their vector types, and the
** vector types of the light and environment material layers.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>

#include "talmor/rndjob.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"

#include "tblx/tblxint.h"

namespace {

/* The vector types, released at the unit's shut-down. */
enum {
  VT_LIGHTCOLOR, VT_VOLUME, VT_DENSITY_W, VT_DENSITY_R, VT_LIGHTDIST, VT_LIGHTANGLE,
  VT_ENVCOLOR, VT_ENVALT, VT_LIGHTMATERIAL, VT_ENVMATERIAL, VT_COUNT
};
XObject gTypes[VT_COUNT];

void *Volume(GV *v) { return SVVolumePacket(v); }
void *Density(GV *v) { return SVDensityPacket(v); }

template <void *(*Packet)(GV *), int First, int Count>
int32_t GetFloats(GV *vector, float *value, void *) {
  memcpy(value, (const float *)Packet(vector) + First, Count * sizeof(float));
  return 1;
}

template <void *(*Packet)(GV *), int First, int Count>
int32_t SetFloats(GV *vector, const float *value, void *) {
  memcpy((float *)Packet(vector) + First, value, Count * sizeof(float));
  return 1;
}

template <uint32_t Kind>
uint32_t KindWord(void) {
  return Kind;
}

const char *FloatName(void) { return "float"; }
const char *PercentName(void) { return "percent"; }
const char *DistanceName(void) { return "distance"; }
const char *AngleName(void) { return "angle"; }

/* "lightAngle": acos of -(light direction . shading normal), clamped to [0, 1]. */
int32_t LightAngle(GV *vector, float *value, void *) {
  const float *d = (const float *)SVLightSourcePacket(vector) + 6;
  const float *n = SVSurfNormalPacket(vector)->wNorm;
  double c = -((double)d[0] * n[0] + (double)d[1] * n[1] + (double)d[2] * n[2]);
  c = c < 0 ? 0 : c > 1 ? 1 : c;
  *value = (float)acos(c);
  return 1;
}

/* "envAltitude": asin of the ray direction along the up axis, (0, 1, 0)
** without a bucket. */
int32_t EnvAltitude(GV *vector, float *value, void *) {
  const float *r = (const float *)SVCameraRayPacket(vector);
  double c = r[1];
  c = c < -1 ? -1 : c > 1 ? 1 : c;
  *value = (float)asin(c);
  return 1;
}

#define LIGHTCOLOR(first, count) \
  GetFloats<SVLightColorPacket, first, count>, SetFloats<SVLightColorPacket, first, count>
#define VOLUME(first, count) GetFloats<Volume, first, count>, SetFloats<Volume, first, count>
#define DENSITY(first) GetFloats<Density, first, 1>, SetFloats<Density, first, 1>
#define ENVCOLOR GetFloats<SVEnvInfiniteColorPacket, 0, 3>, SetFloats<SVEnvInfiniteColorPacket, 0, 3>

const TextureEffectAccessors kLightColor = {KindWord<0x31>, FloatName, LIGHTCOLOR(0, 3)};
const TextureEffectAccessors kLightShadow = {KindWord<0x31>, FloatName, LIGHTCOLOR(3, 3)};
const TextureEffectAccessors kLightDiffuse = {KindWord<0x30>, PercentName, LIGHTCOLOR(9, 1)};
const TextureEffectAccessors kLightSpecular = {KindWord<0x30>, PercentName, LIGHTCOLOR(10, 1)};
const TextureEffectAccessors kScatterColor = {KindWord<0x31>, FloatName, VOLUME(0, 3)};
const TextureEffectAccessors kScattering = {KindWord<0x30>, PercentName, VOLUME(12, 1)};
const TextureEffectAccessors kAbsorption = {KindWord<0x30>, PercentName, VOLUME(13, 1)};
const TextureEffectAccessors kAbsorbColor = {KindWord<0x31>, FloatName, VOLUME(3, 3)};
const TextureEffectAccessors kAmbientColor = {KindWord<0x31>, FloatName, VOLUME(6, 3)};
const TextureEffectAccessors kLuminosity = {KindWord<0x30>, FloatName, VOLUME(14, 1)};
const TextureEffectAccessors kLumColor = {KindWord<0x31>, FloatName, VOLUME(9, 3)};
const TextureEffectAccessors kDensity = {KindWord<0x70>, PercentName, DENSITY(0)};
const TextureEffectAccessors kLevel = {KindWord<0x70>, PercentName, DENSITY(2)};
const TextureEffectAccessors kSampleDensity = {KindWord<0x70>, PercentName, DENSITY(0)};
const TextureEffectAccessors kLightDistance = {KindWord<0x50>, DistanceName,
                                               GetFloats<SVLightSourcePacket, 12, 1>, NULL};
const TextureEffectAccessors kLightAngle = {KindWord<0x50>, AngleName, LightAngle, NULL};
const TextureEffectAccessors kEnvColor = {KindWord<0x31>, FloatName, ENVCOLOR};
const TextureEffectAccessors kEnvAltitude = {KindWord<0x50>, AngleName, EnvAltitude, NULL};

struct PacketUse {
  const char *packet;
  uint32_t flags;
};

XObject MakeType(int which, std::initializer_list<PacketUse> packets) {
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  gTypes[which] = type;
  for (const PacketUse &p : packets)
    if (VTypeAddPacket(type, p.packet, p.flags) < 0) {
      TBLX_FAIL_LINE("packet not added to a vector type:", p.packet);
      CkptRecover(KXe_FAILED);
    }
  return type;
}

}  // namespace

/* Tblx_ReleaseEffectTypes: see tblxint.h. */
void Tblx_ReleaseEffectTypes(void) {
  for (XObject &type : gTypes) {
    XObjectRelease(type);
    type = NULL;
  }
}

/* Tblx_MaterialVType: see tblxint.h. */
XObject Tblx_MaterialVType(int32_t environment) {
  return gTypes[environment ? VT_ENVMATERIAL : VT_LIGHTMATERIAL];
}

/* Tblx_DefineEffects: see tblxint.h. */
void Tblx_DefineEffects(void) {
  const uint32_t rw = VTYPE_READ | VTYPE_WRITE;
  CkptArm0(0, Tblx_ReleaseEffectTypes);
  XObject light = MakeType(VT_LIGHTCOLOR, {{"light.color", rw}});
  TextureEffectDefine("light", "lightColor", light, &kLightColor);
  TextureEffectDefine("light", "lightShadow", light, &kLightShadow);
  TextureEffectDefine("light", "lightDiffuse", light, &kLightDiffuse);
  TextureEffectDefine("light", "lightSpecular", light, &kLightSpecular);
  XObject volume = MakeType(VT_VOLUME, {{"sample.volume", VTYPE_WRITE}});
  XObject densityW = MakeType(VT_DENSITY_W, {{"sample.density", VTYPE_WRITE}});
  XObject densityR = MakeType(VT_DENSITY_R, {{"sample.density", VTYPE_READ}});
  TextureEffectDefine("light", "volScatteringColor", volume, &kScatterColor);
  TextureEffectDefine("light", "volDensity", densityW, &kDensity);
  TextureEffectDefine("surface", "volScattering", volume, &kScattering);
  TextureEffectDefine("surface", "volScatteringColor", volume, &kScatterColor);
  TextureEffectDefine("surface", "volAbsorption", volume, &kAbsorption);
  TextureEffectDefine("surface", "volAbsorptionColor", volume, &kAbsorbColor);
  TextureEffectDefine("surface", "volDensity", densityW, &kDensity);
  TextureEffectDefine("surface", "volLevel", densityW, &kLevel);
  TextureEffectDefine("surface", "volAmbientColor", volume, &kAmbientColor);
  TextureEffectDefine("surface", "volLuminosity", volume, &kLuminosity);
  TextureEffectDefine("surface", "volLuminosityColor", volume, &kLumColor);
  TextureEffectDefine("surface", "volSampleDensity", densityR, &kSampleDensity);
  TextureEffectSetDefault("light", "lightColor");
  XObject distance = MakeType(VT_LIGHTDIST, {{"light.source", VTYPE_READ},
                                             {"sample.position", VTYPE_READ}});
  XObject angle = MakeType(VT_LIGHTANGLE, {{"light.source", VTYPE_READ},
                                           {"surface.normal", VTYPE_READ}});
  TextureEffectDefine("light", "lightDistance", distance, &kLightDistance);
  TextureEffectDefine("light", "lightAngle", angle, &kLightAngle);
  XObject env = MakeType(VT_ENVCOLOR, {{"environment.color", rw}});
  TextureEffectDefine("environment", "envColor", env, &kEnvColor);
  TextureEffectSetDefault("environment", "envColor");
  XObject altitude = MakeType(VT_ENVALT, {{"camera.ray", VTYPE_READ}});
  TextureEffectDefine("environment", "envAltitude", altitude, &kEnvAltitude);
  MakeType(VT_LIGHTMATERIAL, {{"light.color", VTYPE_WRITE},
                              {"sample.volume", VTYPE_WRITE},
                              {"sample.density", VTYPE_WRITE}});
  MakeType(VT_ENVMATERIAL, {{"camera.ray", VTYPE_READ},
                            {"environment.color", VTYPE_WRITE},
                            {"shadeFog", VTYPE_WRITE}});
}
