/*
** The particle unit's sample-vector registrations: the "animDeform" and
** "sampleFalloff" packets, the four vector types over the sample packets,
** and the texture effects that read and write a sample's particle values
** ("particleSample") and its falloff value ("sampleFalloff"); and the unit's
** log subsystem.
*/
#include <math.h>
#include <stddef.h>
#include <string.h>

#include <initializer_list>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/log.h>

#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "svec/svecint.h"
#include "psysint.h"

namespace {

/* The packets go with the sample-vector unit's last stop: a start defines those it does not
   find (a start after a failed one finds those defined). */
int32_t PacketKnown(const char *name) {
  VPacketCategory *cat = SVec_FindCategory("sample");
  return cat && SVec_FindInfo(cat, name, 0) != NULL;
}

void StoreOffsets(void *) {
  gPSys.animDeformIndex = VPacketOffset("sample", "animDeform");
  gPSys.falloffIndex = VPacketOffset("sample", "sampleFalloff");
}

template <uint32_t Kind>
uint32_t KindWord(void) {
  return Kind;
}
const char *FloatName(void) { return "float"; }
const char *PercentName(void) { return "percent"; }
const char *TimeName(void) { return "time"; }

/* One float of the "particleSample" packet, at its byte offset. */
template <size_t Offset>
int32_t GetParticle(GV *vector, float *value, void *) {
  memcpy(value, (const char *)SVParticleSample(vector) + Offset, sizeof(float));
  return 1;
}
template <size_t Offset>
int32_t SetParticle(GV *vector, const float *value, void *) {
  memcpy((char *)SVParticleSample(vector) + Offset, value, sizeof(float));
  return 1;
}
#define PARTICLE_RW(field) GetParticle<offsetof(SVPktParticle, field)>, SetParticle<offsetof(SVPktParticle, field)>

int32_t GetNormal(GV *vector, float *value, void *) {
  memcpy(value, SVParticleSample(vector)->ptVectorA, 3 * sizeof(float));
  return 1;
}

void Normalise(double v[3]) {
  const double l = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (l > 0)
    v[0] /= l, v[1] /= l, v[2] /= l;
}

/* Removes from v its part along the unit vector n, and normalises what is left. */
void Orthogonalise(double v[3], const double n[3]) {
  const double d = v[0] * n[0] + v[1] * n[1] + v[2] * n[2];
  for (int k = 0; k < 3; k++)
    v[k] -= d * n[k];
  Normalise(v);
}

/*
** "surfParticleNormal" set: the value is a tangent-space offset (along the
** surface's two derivatives made orthonormal against its shading normal,
** and along that normal) added to the particle normal, which is then made
** unit length; a zero value changes nothing.
*/
int32_t SetNormal(GV *vector, const float *value, void *) {
  if (value[0] == 0.0f && value[1] == 0.0f && value[2] == 0.0f)
    return 1;
  const SVPktSurfNormal *surface = SVSurfNormalPacket(vector);
  const SVPktTxtrInput *input = SVTxtrInputPacket(vector);
  double n[3], t[3], b[3];
  for (int k = 0; k < 3; k++)
    n[k] = surface->wNorm[k], t[k] = input->dpdu[k], b[k] = input->dpdv[k];
  Normalise(n);
  Normalise(t);
  Normalise(b);
  Orthogonalise(t, n);
  Orthogonalise(b, n);
  const double d = t[0] * b[0] + t[1] * b[1] + t[2] * b[2];
  for (int k = 0; k < 3; k++)
    b[k] -= d * t[k];
  Normalise(b);
  float *normal = SVParticleSample(vector)->ptVectorA;
  double out[3];
  for (int k = 0; k < 3; k++)
    out[k] = normal[k] + value[0] * t[k] + value[1] * b[k] + value[2] * n[k];
  Normalise(out);
  for (int k = 0; k < 3; k++)
    normal[k] = (float)out[k];
  return 1;
}

int32_t GetVelocity(GV *vector, float *value, void *) {
  const float *v = SVParticleSample(vector)->velocity;
  *value = (float)sqrt((double)v[0] * v[0] + (double)v[1] * v[1] + (double)v[2] * v[2]);
  return 1;
}

/* "hairLength": reading it tells the sample that its hair length was used. */
int32_t GetHairLength(GV *vector, float *value, void *) {
  SVPktParticle *p = SVParticleSample(vector);
  *value = p->length;
  p->lengthRead = 1;
  return 1;
}

int32_t GetFalloff(GV *vector, float *value, void *) {
  if (gPSys.falloffIndex < 0)
    return 0;
  memcpy(value, GVPacketFast(vector, gPSys.falloffIndex), sizeof(float));
  return 1;
}
int32_t SetFalloff(GV *vector, const float *value, void *) {
  if (gPSys.falloffIndex < 0)
    return 0;
  memcpy(GVPacketFast(vector, gPSys.falloffIndex), value, sizeof(float));
  return 1;
}

const TextureEffectAccessors kDensity = {KindWord<0x30>, PercentName, PARTICLE_RW(particleDensity)};
const TextureEffectAccessors kSize = {KindWord<0x30>, PercentName, PARTICLE_RW(size)};
const TextureEffectAccessors kDissolve = {KindWord<0x30>, PercentName, PARTICLE_RW(dissolve)};
const TextureEffectAccessors kNormal = {KindWord<0x31>, PercentName, GetNormal, SetNormal};
const TextureEffectAccessors kFalloff = {KindWord<0x30>, PercentName, GetFalloff, SetFalloff};
const TextureEffectAccessors kID = {KindWord<0x50>, FloatName, GetParticle<offsetof(SVPktParticle, ID)>, NULL};
const TextureEffectAccessors kVelocity = {KindWord<0x50>, FloatName, GetVelocity, NULL};
const TextureEffectAccessors kHairLength = {KindWord<0x50>, PercentName, GetHairLength, NULL};
const TextureEffectAccessors kAge = {KindWord<0x50>, TimeName, GetParticle<offsetof(SVPktParticle, age)>, NULL};

struct PacketUse {
  const char *packet;
  uint32_t flags;
};

XObject MakeType(int which, std::initializer_list<PacketUse> packets) {
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  gPSys.vtypes[which] = type;
  for (const PacketUse &p : packets)
    if (VTypeAddPacket(type, p.packet, p.flags) < 0)
      CkptRecover(KXe_FAILED);
  return type;
}

}  // namespace

/* PSys_FreeSampleTypes: see psysint.h. */
void PSys_FreeSampleTypes(void) {
  for (XObject &type : gPSys.vtypes) {
    if (type)
      XObjectRelease(type);
    type = NULL;
  }
}

/* PSys_DefineSampleTypes: see psysint.h. */
void PSys_DefineSampleTypes(void) {
  if (!PacketKnown("animDeform"))
    VPacketDefine("sample", "animDeform", NULL, 16);
  if (!PacketKnown("sampleFalloff"))
    VPacketDefine("sample", "sampleFalloff", NULL, (int32_t)sizeof(float));
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm0(0, PSys_FreeSampleTypes);
  const uint32_t rw = VTYPE_READ | VTYPE_WRITE;
  MakeType(PSYS_VT_SURFGEN, {{"particleSample", rw}});
  /* The particle effects read the particle values, and the normal also the surface's frame. */
  XObject effects = MakeType(PSYS_VT_EFFECTS, {{"texture.output", VTYPE_READ},
                                               {"particleSample", VTYPE_WRITE},
                                               {"surface.normal", VTYPE_READ},
                                               {"texture.input", VTYPE_READ}});
  XObject falloff = MakeType(PSYS_VT_FALLOFF, {{"sampleFalloff", rw}});
  XObject inputs = MakeType(PSYS_VT_INPUTS, {{"particleSample", VTYPE_READ}});
  TextureEffectDefine("surface", "surfParticleDensity", effects, &kDensity);
  TextureEffectDefine("surface", "surfParticleSize", effects, &kSize);
  TextureEffectDefine("surface", "surfParticleNormal", effects, &kNormal);
  TextureEffectDefine("scene", "particleDensity", effects, &kDensity);
  TextureEffectDefine("scene", "particleSize", effects, &kSize);
  TextureEffectDefine("scene", "particleDissolve", effects, &kDissolve);
  TextureEffectDefine("scene", "falloffValue", falloff, &kFalloff);
  TextureEffectDefine("procedural", "particleID", inputs, &kID);
  TextureEffectDefine("procedural", "particleVelocity", inputs, &kVelocity);
  TextureEffectDefine("surface", "hairLength", inputs, &kHairLength);
  TextureEffectDefine("procedural", "particleAge", inputs, &kAge);
  TextureEffectSetDefault("scene", "falloffValue");
  TextureEffectSetDefault("surfGen", "slope");
  CkptEnd();
  /* The offsets now, and again once the configuration is enabled (when it is not yet). */
  StoreOffsets(NULL);
  if (!ConfigIsEnabled())
    ConfigWaitForEnable(StoreOffsets, NULL);
  LogSubSystem log = LogSubSystemLookup("surfGen");
  if (log)
    XObjectRelease((XObject)log);
  else
    LogRegisterSubSystem("surfGen");
}
