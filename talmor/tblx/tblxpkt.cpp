/*
** The render-scene sample packets: lights, cameras, the environment and
** the global render settings, all of category "sample", with the blend
** and invert operations of the light and environment colour packets and
** the accessors the shading code finds them through.  Each accessor's
** index is looked up right after the packet is defined, so no accessor
** ever answers with another packet's index.
*/
#include <string.h>

#include <brevik/ckpt.h>

#include "talmor/rndjob.h"
#include "talmor/tblx.h"

#include "tblx/tblxint.h"

namespace {

/* Blend of "light.color": t = 1 copies all 60 bytes; otherwise the three
** colours and the diffuse, specular, caustics and intensity floats blend,
** the subsurface and density words (bytes 48 and 56) stay as they were. */
void LightColorBlend(void *dest, void *a, void *b, float t, int32_t mode) {
  LightColorPacket *d = (LightColorPacket *)dest;
  const LightColorPacket *pa = (const LightColorPacket *)a, *pb = (const LightColorPacket *)b;
  if (t == 1.0f) {
    memmove(d, pb, sizeof *d);
    return;
  }
  ColorBlendValue(d->color, pa->color, pb->color, t, mode);
  ColorBlendValue(d->shadowColor, pa->shadowColor, pb->shadowColor, t, mode);
  ColorBlendValue(d->unshadowedColor, pa->unshadowedColor, pb->unshadowedColor, t, mode);
  d->diffuse = ScalarBlendValue(pa->diffuse, pb->diffuse, t, (uint32_t)mode);
  d->specular = ScalarBlendValue(pa->specular, pb->specular, t, (uint32_t)mode);
  d->caustics = ScalarBlendValue(pa->caustics, pb->caustics, t, (uint32_t)mode);
  d->intensity = ScalarBlendValue(pa->intensity, pb->intensity, t, (uint32_t)mode);
}

void LightColorInvert(void *data) {
  LightColorPacket *p = (LightColorPacket *)data;
  for (int i = 0; i < 3; i++) {
    p->color[i] = 1.0f - p->color[i];
    p->shadowColor[i] = 1.0f - p->shadowColor[i];
    p->unshadowedColor[i] = 1.0f - p->unshadowedColor[i];
  }
}

/* Blend of "environment.color": t = 1 copies 16 bytes; otherwise the
** colour is b t + a (1 - t) and the fourth word stays. */
void EnvColorBlend(void *dest, void *a, void *b, float t, int32_t mode) {
  (void)mode;
  EnvColorPacket *d = (EnvColorPacket *)dest;
  const EnvColorPacket *pa = (const EnvColorPacket *)a, *pb = (const EnvColorPacket *)b;
  if (t == 1.0f) {
    memmove(d, pb, sizeof *d);
    return;
  }
  for (int i = 0; i < 3; i++)
    d->color[i] = pb->color[i] * t + pa->color[i] * (1.0f - t);
}

void EnvColorInvert(void *data) {
  EnvColorPacket *p = (EnvColorPacket *)data;
  for (int i = 0; i < 3; i++)
    p->color[i] = 1.0f - p->color[i];
}

VPacketDesc ColorDesc(VPacketBlendFunc blend, VPacketInvertFunc invert) {
  VPacketDesc desc{};
  desc.blend = blend;
  desc.invert = invert;
  return desc;
}

/* Kept by reference by the packet registry. */
const VPacketDesc kLightColorDesc = ColorDesc(LightColorBlend, LightColorInvert);
const VPacketDesc kEnvColorDesc = ColorDesc(EnvColorBlend, EnvColorInvert);

/* The packet indices the accessors read; -1 until defined. */
enum {
  IX_LIGHT_SHADOW, IX_LIGHT_SOURCE, IX_LIGHT_COLOR, IX_CAMERA_PIXEL, IX_CAMERA_RAY,
  IX_ENV_COLOR, IX_ENV_VISIBILITY, IX_ENV_FOG, IX_GLOBAL_LIGHTING, IX_CAMERA_RESOLUTION,
  IX_CAMERA_FRUSTUM, IX_ENV_SHAPE, IX_COUNT, IX_NONE = -1
};
int32_t gIndex[IX_COUNT] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

struct PacketRow {
  const char *name;
  int32_t size;
  const VPacketDesc *desc;
  int32_t accessor;
};

const PacketRow kPackets[] = {
    {"light.quality", (int32_t)sizeof(LightQualityPacket), NULL, IX_NONE},
    {"light.shadowing", 56, NULL, IX_LIGHT_SHADOW},
    {"light.source", 80, NULL, IX_LIGHT_SOURCE},
    {"light.color", (int32_t)sizeof(LightColorPacket), &kLightColorDesc, IX_LIGHT_COLOR},
    {"camera.pixel", 8, NULL, IX_CAMERA_PIXEL},
    {"camera.ray", 28, NULL, IX_CAMERA_RAY},
    {"camera.ray_T1", 28, NULL, IX_NONE},
    {"environment.color", (int32_t)sizeof(EnvColorPacket), &kEnvColorDesc, IX_ENV_COLOR},
    {"environment.visibility", 16, NULL, IX_ENV_VISIBILITY},
    {"environment.fog", 24, NULL, IX_ENV_FOG},
    {"global.lighting", 92, NULL, IX_GLOBAL_LIGHTING},
    {"global.displacement", 28, NULL, IX_NONE},
    {"global.indirect", 152, NULL, IX_NONE},
    {"global.caustics", 16, NULL, IX_NONE},
    {"global.rendering", 124, NULL, IX_NONE},
    {"camera.resolution", 32, NULL, IX_CAMERA_RESOLUTION},
    {"camera.frustum", 272, NULL, IX_CAMERA_FRUSTUM},
    {"camera.frustum_T1", 272, NULL, IX_NONE},
    {"camera.uvBake", 8, NULL, IX_NONE},
    {"environment.shape", 112, NULL, IX_ENV_SHAPE},
};

void *Packet(GV *vector, int32_t which) { return GVTypePacketFast(vector, gIndex[which]); }

}  // namespace

/* Tblx_DefinePackets: see tblxint.h. */
void Tblx_DefinePackets(void) {
  const int32_t sphere = RenderEnvSphereIsEnabled();
  for (const PacketRow &row : kPackets) {
    if (row.accessor == IX_ENV_SHAPE && !sphere)
      continue;
    VPacketDefine("sample", row.name, row.desc, row.size);
    if (row.accessor != IX_NONE)
      gIndex[row.accessor] = VPacketOffset("sample", row.name);
  }
}

/* The packet accessors: see tblx.h. */
void *SVLightColorPacket(GV *vector) { return Packet(vector, IX_LIGHT_COLOR); }
void *SVLightSourcePacket(GV *vector) { return Packet(vector, IX_LIGHT_SOURCE); }
void *SVLightShadowPacket(GV *vector) { return Packet(vector, IX_LIGHT_SHADOW); }
void *SVCameraRayPacket(GV *vector) { return Packet(vector, IX_CAMERA_RAY); }
void *SVCameraPixelPacket(GV *vector) { return Packet(vector, IX_CAMERA_PIXEL); }
void *SVCameraFrustumPacket(GV *vector) { return Packet(vector, IX_CAMERA_FRUSTUM); }
void *SVCameraResolutionPacket(GV *vector) { return Packet(vector, IX_CAMERA_RESOLUTION); }
void *SVEnvInfiniteColorPacket(GV *vector) { return Packet(vector, IX_ENV_COLOR); }
void *SVEnvVisibilityPacket(GV *vector) { return Packet(vector, IX_ENV_VISIBILITY); }
void *SVEnvFogPacket(GV *vector) { return Packet(vector, IX_ENV_FOG); }
void *SVGlobalLightingPacket(GV *vector) { return Packet(vector, IX_GLOBAL_LIGHTING); }
void *SVEnvShapePacket(GV *vector) {
  return gIndex[IX_ENV_SHAPE] < 0 || !RenderEnvSphereIsEnabled() ? NULL
                                                                 : Packet(vector, IX_ENV_SHAPE);
}
