/*
** The shading unit's start-up and shut-down, and the small material
** helpers of the default shading model.
**
** The first ShaderStartup starts the scene core, gives the shader
** interface its alias "shader", defines the shader accessor "acc.shader"
** and the surface sample cloud "sample.cloud" with their interfaces, adds
** the shader service to "global" and creates the unit lock.  Object types,
** interfaces and the alias outlive a stop (the component registry owns
** them), so they are registered once per process; a retried start after a
** failure registers only what the failed one had not.  The count guards
** the lock and the scene core's start.
*/
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/mt.h>
#include <brevik/xcom.h>

#include "talmor/item.h"
#include "talmor/shdr.h"
#include "talmor/svpacket.h"
#include "shdrint.h"

#define SHADER_IID_TEXT        "051ba6d8-46ba-4722-8b07-943961c3aeda"
#define SAMPLECLOUD_IID_TEXT   "813c9868-88af-4169-8149-38beaeae5923"
#define SHADERSERVICE_IID_TEXT "0b4e73ac-9325-4920-afcc-7814953a26b6"

static int32_t gStarts;
static MTLock gLock;

/* The interface of the text form, defined on the object type unless it is already. */
static void AddInterfaceOnce(const char *type, const char *iidText, XCOMMethod *methods) {
  const GUID *iid = GUIDLookup(iidText);
  if (!XCOMInterfaceDefined(type, iid))
    XCOMAddInterface(type, iid, methods);
}

static void DefineObjectOnce(const char *type, XCOMRefFunc ref) {
  if (!XCOMObjectDefined(type))
    XCOMDefineObject(type, ref);
}

/* The registrations that outlive a stop of the unit (not one of the object model):
   each step is skipped when it is already there. */
static void Register(void) {
  GUIDSetAlias("shader", SHADER_IID_TEXT);
  DefineObjectOnce("acc.shader", ShdrAccessorRef);
  AddInterfaceOnce("acc.shader", SHADER_IID_TEXT, ShdrAccessorMethods());
  XCOMMethod *cloud = ShdrSampleCloudMethods();
  DefineObjectOnce("sample.cloud", ShdrSampleCloudRef);
  AddInterfaceOnce("sample.cloud", SAMPLECLOUD_IID_TEXT, cloud);
  AddInterfaceOnce("global", SHADERSERVICE_IID_TEXT, ShdrServiceMethods());
}

static void DestroyLock(void) {
  MTDestroyLock(gLock);
  gLock = NULL;
}

/* A failed first start leaves the count at 0, so the next call starts again. */
static void FailedStart(void) { gStarts = 0; }

/*
** ShaderStartup: counted start of the shading unit.  The call that raises
** the count from 0 does the work above inside a checkpoint frame; a
** failure (0x80000002 when memory runs out) runs the armed clean-ups (the
** lock destroyed, the scene core stopped, the count back at 0) and passes
** the code to the caller's frame; the result is 0 only when no frame takes
** it.  Every other call only counts and answers 1.
*/
int32_t ShaderStartup(void) {
  if (++gStarts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, FailedStart);
  CkptStartUnit(CinemaStartup, CinemaShutdown);
  Register();
  gLock = MTCreateLock();
  CkptArm0(0, DestroyLock);
  CkptEnd();
  return 1;
}

/*
** ShaderShutdown: the matching stop.  The call that brings the count to 0
** destroys the lock and stops the scene core; a stop without a start does
** nothing.
*/
void ShaderShutdown(void) {
  if (gStarts <= 0 || --gStarts > 0)
    return;
  DestroyLock();
  CinemaShutdown();
}

/* ShdrUnitLock: see shdrint.h. */
MTLock ShdrUnitLock(void) { return gLock; }

/* ---- Material helpers ------------------------------------------------------------ */

static float Clamp01(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

/* FresnelPower5: see shdrint.h. */
float FresnelPower5(float x) {
  const float c = Clamp01(1.0f - x), c2 = c * c;
  return c2 * c2 * c;
}

/* The luminosity of the models with packets of their own (Unreal, Unity, glTF): apart from
   MaterialLuminosity, so that the standard model's luminosity takes no stack frame. */
static __attribute__((noinline)) void ModelLuminosity(GV *sample, int32_t kind, float out[3]) {
  switch (kind) {
    case SHADE_MODEL_UNREAL: {
      const float *e = SVParmsUnrealPacket(sample)->emisUE;
      for (int32_t i = 0; i < 3; i++)
        out[i] = e[i];
      return;
    }
    case SHADE_MODEL_UNITY: {
      const SVPktParmsUT *ut = SVParmsUnityPacket(sample);
      for (int32_t i = 0; i < 3; i++)
        out[i] = ut->emisUT[i] * ut->emisScaleUT;
      return;
    }
    default: {
      const SVPktParmsGLTF *g = SVParmsGLTFPacket(sample);
      for (int32_t i = 0; i < 3; i++)
        out[i] = g->gltfShadeModel == 1 ? g->baseColorGLTF[i] * g->gltfBaseColor[i]
                                        : g->emisGLTF[i] * g->gltfEmisStrength * g->gltfEmissive[i];
      return;
    }
  }
}

/* MaterialLuminosityValue, MaterialLuminosity: see shdrint.h. */
__m128 MaterialLuminosityValue(GV *sample, int32_t kind, float amount, const float colour[3]) {
  if (kind == SHADE_MODEL_UNREAL || kind == SHADE_MODEL_UNITY || kind == SHADE_MODEL_GLTF) {
    float c[3];
    ModelLuminosity(sample, kind, c);
    return ShadeLoad3(c);
  }
  return ShadeLoad3(colour) * _mm_set1_ps(amount);
}
void MaterialLuminosity(GV *sample, int32_t kind, float amount, const float colour[3], float out[3]) {
  ShadeStore3(out, MaterialLuminosityValue(sample, kind, amount, colour));
}

/* MaterialRoughness: see shdrint.h. */
float MaterialRoughness(GV *sample, int32_t kind, float def) {
  if (kind == SHADE_MODEL_UNITY)
    return 1.0f - SVParmsUnityPacket(sample)->smoothUT;
  if (kind == SHADE_MODEL_GLTF) {
    const SVPktParmsGLTF *g = SVParmsGLTFPacket(sample);
    return g->gltfRoughness * g->roughnessGLTF;
  }
  return def;
}

/* MaterialDissolve: see shdrint.h. */
float MaterialDissolve(GV *sample, int32_t kind, float def) {
  if (kind == SHADE_MODEL_UNREAL)
    return 1.0f - Clamp01(SVParmsUnrealPacket(sample)->opacUE);
  return def;
}
