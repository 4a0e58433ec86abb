/*
** The environment material: the sun link of a physical environment, the
** sun's position from its item's channels, the colours of the constant,
** gradient and overcast environments and the physical sun and sky, and the
** "envMaterial" layer type.  Its evaluator ("sfilt.envMaterial") reads the
** layer's channels, the linked sun's and a linked locator's orientation
** once when it is made, and per sample writes the texture output's colour
** for the ray's direction and the layer's fog settings.  The record is
** never written after it is made, so render workers share it.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <brevik/sky.h>
#include <brevik/sunpos.h>
#include <brevik/units.h>
#include <brevik/vector.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/shade.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"
#include "talmor/txtr.h"

#include "tblx/tblxint.h"

namespace {

int32_t SunType(void) { return CineLookupType("sunLight"); }

double Clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

/* EnvMaterialSun: see tblx.h. */
CineItem *EnvMaterialSun(CineItem *material) {
  const int32_t type = SunType();
  return type > 0 ? Tblx_LinkedOfType(material, type) : NULL;
}

/* EnvMaterialSetSun: see tblx.h. */
CineItem *EnvMaterialSetSun(CineItem *material, CineItem *sun) {
  const int32_t type = SunType();
  return type > 0 ? Tblx_SetLinkedOfType(material, type, sun) : NULL;
}

/* EnvMaterialClipList: see tblx.h. */
void EnvMaterialClipList(TxCon *context, Ord *list) {
  if (!context || !list)
    return;
  for (uint32_t i = 0; i < context->envClips.count; i++)
    OrdAppend(list, context->envClips.elements[i]);
}

/* Tblx_EnvSun: see tblxint.h. */
void Tblx_EnvSun(const EnvSunInputs *in, EnvSunResult *out) {
  if (!in->sunPos) {
    const double *r = &in->rotation[0][0];
    /* (0, 0, -1) as a row vector times the rotation: minus its third row. */
    Vector v = {-r[6], -r[7], -r[8]};
    /* Z up: into the Y-up frame of the azimuth and elevation (west turned
    ** east, south and up swapped: the turn is its own inverse). */
    if (in->upAxis == 2)
      v = Vector{r[6], -r[8], -r[7]};
    const double len = sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (len > 0)
      v.x /= len, v.y /= len, v.z /= len;
    double heading = 0, pitch = 0;
    VectorToPolar(&v, &heading, &pitch);
    out->azimuth = heading + M_PI;
    out->elevation = pitch;
    out->thinning = 0;
    out->turbidity = in->haze;
    return;
  }
  SunQuery query;
  SunQueryAt(&query, in->day, in->time, in->timeZone, in->lon, in->lat, in->summerTime);
  double azimuth = 0, elevation = M_PI / 8;
  SunAngles(&query, &azimuth, &elevation);
  out->azimuth = azimuth + in->north;
  out->elevation = elevation;
  out->thinning = in->thinning;
  out->turbidity = Clamp(in->haze, 1.0, 10.0);
}

/* Tblx_EnvGradient: see tblxint.h. */
void Tblx_EnvGradient(int32_t type, const float colors[4][3], float skyExp, float gndExp,
                      double y, double out[3]) {
  const float *zen = colors[0], *sky = colors[1], *gnd = colors[2], *nad = colors[3];
  for (int i = 0; i < 3; i++) {
    double c;
    switch (type) {
      case 1: {
        const double f = 0.5 * y + 0.5;
        c = nad[i] + (zen[i] - nad[i]) * f;
        break;
      }
      case 2:
        if (y >= 0)
          c = zen[i] + (sky[i] - zen[i]) * pow(1.0 - y, skyExp);
        else
          c = nad[i] + (gnd[i] - nad[i]) * pow(1.0 + y, gndExp);
        break;
      case 3:
        c = y >= 0 ? zen[i] * (2.0 * y + 1.0) / 3.0 : nad[i];
        break;
      default:
        c = zen[i];
        break;
    }
    out[i] = c;
  }
}

/* Tblx_EnvPhysical: see tblxint.h. */
double Tblx_EnvPhysical(const EnvPhysical *env, const double dir[3], float rayFlag,
                        double out[3]) {
  const int32_t up = env->upAxis == 2 ? 2 : 1;
  double D[3];
  for (int i = 0; i < 3; i++)
    D[i] = env->orientation[i][0] * dir[0] + env->orientation[i][1] * dir[1] +
           env->orientation[i][2] * dir[2];
  const double len = sqrt(D[0] * D[0] + D[1] * D[1] + D[2] * D[2]);
  if (len > 0)
    D[0] /= len, D[1] /= len, D[2] /= len;
  const double h = D[up];
  const double theta = acos(Clamp(h, -1.0, 1.0));
  double toSun[3] = {D[0], D[1], D[2]};
  const double gamma = SunViewAngle(toSun, env->azimuth, env->elevation, up);
  /* Below the horizon the sky is read on it (straight down stays as it is:
  ** the model reads it on the horizon too). */
  if (h < 0 && h > -1.0 + 1e-12)
    D[up] = 0;
  const double elevation = fabs(env->elevation);
  double value;
  if (gamma < env->disc * 0.004583234615737 && rayFlag == 0.0f && h >= 0) {
    const double s = env->thinning ? 0.05 * pow((double)env->turbidity, 0.75) : 1.0;
    double C[3];
    const double m = MaxIrradianceHW(env->model, up, C);
    double L = SolarColor((float)elevation, env->turbidity, 1.0f, (float)s, 1.0f, C);
    if (env->inscatter > 0) {
      double S[3];
      const double r = SkyRadiance(D, env->model, up, S);
      L += env->inscatter * r;
      HWSolarColor(env->model, (float)elevation, (float)theta, (float)(gamma / env->disc),
                   env->normalize ? env->invGamma : 1.0f, S);
      for (int i = 0; i < 3; i++)
        C[i] += (S[i] - C[i]) * env->inscatter;
    }
    if (m > L) {
      for (int i = 0; i < 3; i++)
        C[i] = C[i] * L + (m - L);
    } else if (L > 1) {
      for (int i = 0; i < 3; i++)
        C[i] *= L;
    }
    value = L;
    if (env->normalize) {
      const double top = fmax(C[0], fmax(C[1], C[2]));
      const double k = top > 0 ? 1.0 / top : 0.0;
      for (int i = 0; i < 3; i++)
        C[i] = pow(C[i] * k, env->invGamma);
    }
    for (int i = 0; i < 3; i++)
      out[i] = C[i] * env->discCol[i];
  } else {
    double C[3];
    const double m = MaxIrradianceHW(env->model, up, C);
    const double r = SkyRadiance(D, env->model, up, C);
    value = (float)fmax(0.0, r);
    if (env->normalize) {
      const double k = m > 1 ? 1.0 / m : m * m * m;
      for (int i = 0; i < 3; i++)
        C[i] = pow(C[i] * k, env->invGamma);
    }
    for (int i = 0; i < 3; i++)
      out[i] = C[i];
  }
  if (env->elevation < 0) {
    const double f = 1.0 - Clamp(-env->elevation / 0.15707963267948966, 0.0, 1.0);
    for (int i = 0; i < 3; i++)
      out[i] *= f;
  }
  if (h < 0) {
    const double f = Clamp(-h / 0.47123889803846897, 0.0, 1.0);
    for (int i = 0; i < 3; i++)
      out[i] += (env->albedo[i] - out[i]) * f;
  }
  return value;
}

namespace {

/* The material's item channels that the setup adds first, in order. */
enum {
  ENV_TYPE = 7, ENV_ZEN = 8, ENV_SKY = 11, ENV_GND = 14, ENV_NAD = 17, ENV_SKYEXP = 20,
  ENV_GNDEXP, ENV_NORMALIZE, ENV_DISC, ENV_GAMMA, ENV_FOGTYPE, ENV_FOGSTART, ENV_FOGEND,
  ENV_FOGDENSITY, ENV_FOGHEIGHT, ENV_FOGFALLOFF, ENV_ALBEDO, ENV_DISCCOL = 34, ENV_INSCATTER = 37
};
const int32_t kEnvChannels = ENV_INSCATTER - ENV_TYPE + 1;
enum { ENV_PHYSICAL = 4, LOCATOR_TYPE = 3 };

/* The sun item's channels the setup adds, by name, in this order. */
const char *const kSunChannels[] = {"sunPos", "lon",      "lat",      "time",       "day",
                                    "haze",   "north",    "timeZone", "thinning",   "summerTime"};

/* The fog block copied into "shadeFog": colour (0), start, end, density,
** height, falloff, type and a last word 1. */
struct EnvFog {
  float color[3];
  float start, end, density, height, falloff;
  int32_t type;
  int32_t environment;
};
static_assert(sizeof(EnvFog) == sizeof(SVPktShadeFog), "the fog block is the shadeFog packet");

/* The evaluator record. */
struct EnvRec {
  float colors[4][3];   /* zenith, sky, ground, nadir */
  float skyExp, gndExp;
  EnvPhysical physical; /* the sky model, sun, disc, albedo and orientation */
  CineItem *sun;
  EnvFog fog;
  int32_t type;
};

void FreeEnv(EnvRec *rec) {
  if (rec->physical.model) {
    SkyModelCleanup(rec->physical.model);
    FreeHeap(rec->physical.model, sizeof(SkyModel));
  }
  FreeHeap(rec, sizeof *rec);
}
void FreeEnvArm(void *rec) { FreeEnv((EnvRec *)rec); }
void EnvRef(void *data, int32_t first) {
  if (!first && data)
    FreeEnv((EnvRec *)data);
}

const GUID *EnvEvalIID(void) { return GUIDLookup(TEXTUREEVAL_IID_TEXT); }

/* The first item linked forward from the material that is a locator and
** not the sun, or null. */
CineItem *LinkedLocator(CineItem *material, CineItem *sun) {
  HyGraph *graph = TextureLayerHyGraph(CineItemContext(material));
  const int32_t n = graph ? HyGraphFwdCount(graph, material) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *to = (CineItem *)HyGraphFwdByIndex(graph, material, i);
    if (to && to != sun && CineItemTestType(to, LOCATOR_TYPE))
      return to;
  }
  return NULL;
}

void AddInput(CineModEvalObj *eval, CineItem *item, int32_t channel) {
  if (channel < 0 || CineEval2AddChannel(eval, item, channel, CINE_MODCHAN_INPUT) < 0)
    CkptRecover(KXe_FAILED);
}

/* The channel an item's world rotation is read from: its stored world
** rotation, or its world matrix when its transform stack alone places it. */
int32_t RotationChannel(CineItem *item) { return XfrmWorldIsDerived(item) ? XFRM_CHAN_WORLD : XFRM_CHAN_WROT; }

/* Channel setup: the material's channels, the scene's up axis, a linked
** locator's world rotation and the sun's place, time and orientation. */
void EnvAddInputs(XObject view, CineModEvalObj *eval, CineItem *item) {
  (void)view;
  for (int32_t c = ENV_TYPE; c <= ENV_INSCATTER; c++)
    AddInput(eval, item, c);
  Cinema *scene = CineItemContext(item);
  if (SceneItem(scene))
    SceneAddUpAxisChannel(scene, eval);
  CineItem *sun = EnvMaterialSun(item);
  CineItem *locator = LinkedLocator(item, sun);
  if (locator)
    AddInput(eval, locator, RotationChannel(locator));
  if (!sun)
    return;
  for (const char *name : kSunChannels)
    AddInput(eval, sun, CineItemLookupChannel(sun, name));
  Cinema *sunScene = CineItemContext(sun);
  if (SceneItem(sunScene))
    SceneAddUpAxisChannel(sunScene, eval);
  AddInput(eval, sun, RotationChannel(sun));
}

/* The 3x3 part of a world-rotation value, or the identity without one; of
** item's world matrix (RotationChannel), its rows made unit: its rotation
** (the third row turned over when the matrix mirrors). */
void RotationOf(const Matrix4 *value, double out[3][3], CineItem *item = NULL) {
  Matrix m;
  if (value) {
    Matrix4GetSubMatrix(&m, value, 1);
    MatrixTranspose(&m);
    if (item && RotationChannel(item) == XFRM_CHAN_WORLD) {
      if (MatrixHandedness(&m))
        for (int32_t j = 0; j < 3; j++)
          m.m[2][j] = -m.m[2][j];
      MatrixNormalize(&m);
    }
  } else {
    memset(&m, 0, sizeof m);
    m.m[0][0] = m.m[1][1] = m.m[2][2] = 1.0;
  }
  memcpy(out, m.m, sizeof m.m);
}

/* The sun's place from its attributes starting at b; sets azimuth,
** elevation and thinning and returns the turbidity. */
double ReadSun(EnvRec *rec, CineModAttrs *attrs, int32_t b, int32_t sunHasScene) {
  EnvSunInputs in;
  memset(&in, 0, sizeof in);
  in.sunPos = CineEval2AttrGetInt(attrs, b);
  in.lon = CineEval2AttrGetFloat(attrs, b + 1);
  in.lat = CineEval2AttrGetFloat(attrs, b + 2);
  in.time = CineEval2AttrGetFloat(attrs, b + 3);
  in.day = CineEval2AttrGetInt(attrs, b + 4);
  in.haze = CineEval2AttrGetFloat(attrs, b + 5);
  in.north = CineEval2AttrGetFloat(attrs, b + 6);
  in.timeZone = CineEval2AttrGetFloat(attrs, b + 7);
  in.thinning = CineEval2AttrGetInt(attrs, b + 8);
  in.summerTime = CineEval2AttrGetInt(attrs, b + 9);
  in.upAxis = rec->physical.upAxis;
  RotationOf((const Matrix4 *)CineEval2AttrReadVal(attrs, b + (sunHasScene ? 11 : 10)), in.rotation, rec->sun);
  EnvSunResult out;
  Tblx_EnvSun(&in, &out);
  rec->physical.azimuth = out.azimuth;
  rec->physical.elevation = out.elevation;
  rec->physical.thinning = out.thinning;
  return out.turbidity;
}

/* Evaluator maker.  Raises (the record freed). */
XObject EnvAlloc(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)view;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EnvRec *rec = (EnvRec *)StdAlloc(sizeof *rec);
  memset(rec, 0, sizeof *rec);
  CkptArm1(0, FreeEnvArm, rec);
  EnvPhysical *p = &rec->physical;
  auto F = [&](int32_t channel) { return CineEval2AttrGetFloat(attrs, first + channel - ENV_TYPE); };
  auto I = [&](int32_t channel) { return CineEval2AttrGetInt(attrs, first + channel - ENV_TYPE); };
  rec->type = I(ENV_TYPE);
  for (int c = 0; c < 4; c++)
    for (int i = 0; i < 3; i++)
      rec->colors[c][i] = (float)F(ENV_ZEN + 3 * c + i);
  rec->skyExp = (float)F(ENV_SKYEXP);
  rec->gndExp = (float)F(ENV_GNDEXP);
  p->normalize = I(ENV_NORMALIZE);
  p->disc = (float)F(ENV_DISC);
  const double gamma = F(ENV_GAMMA);
  p->invGamma = gamma > 0 ? (float)(1.0 / gamma) : 1.0f;
  rec->fog.type = I(ENV_FOGTYPE);
  rec->fog.start = (float)F(ENV_FOGSTART);
  rec->fog.end = (float)F(ENV_FOGEND);
  rec->fog.density = (float)F(ENV_FOGDENSITY);
  rec->fog.height = (float)F(ENV_FOGHEIGHT);
  rec->fog.falloff = (float)F(ENV_FOGFALLOFF);
  rec->fog.environment = 1;
  for (int i = 0; i < 3; i++) {
    p->albedo[i] = F(ENV_ALBEDO + i);
    p->discCol[i] = F(ENV_DISCCOL + i);
  }
  p->inscatter = F(ENV_INSCATTER);
  int32_t next = first + kEnvChannels;
  if (SceneItem(CineItemContext(item)))
    p->upAxis = CineEval2AttrGetInt(attrs, next++);
  p->turbidity = 2.0f;
  p->azimuth = 0.0;
  p->elevation = 0.39269908169872414;
  RotationOf(NULL, p->orientation);
  if (rec->type == ENV_PHYSICAL) {
    rec->sun = EnvMaterialSun(item);
    if (CineItem *locator = LinkedLocator(item, rec->sun))
      RotationOf((const Matrix4 *)CineEval2AttrReadVal(attrs, next++), p->orientation, locator);
    if (rec->sun)
      p->turbidity = (float)ReadSun(rec, attrs, next, SceneItem(CineItemContext(rec->sun)) != NULL);
    p->model = SkyModelSetup(p->azimuth, fmax(0.0, p->elevation), p->turbidity, p->albedo);
    if (!p->model)
      CkptRecover(KXe_OUTOFMEMORY);
  }
  XObject object = XObjectAllocate("sfilt.envMaterial", rec, EnvEvalIID());
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd(); /* the object owns the record now */
  return object;
}

/* Per sample: the colour for the ray's direction into the texture output,
** the fog block into "shadeFog". */
void E_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)nodal, (void)pass;
  const EnvRec *rec = (const EnvRec *)XObjectCastTrans(self);
  if (!rec || !vector)
    return;
  const float *ray = (const float *)SVCameraRayPacket(vector);
  SVPktTxtrOutput *out = SVTxtrOutputPacket(vector);
  if (ray && out) {
    const double dir[3] = {ray[0], ray[1], ray[2]};
    out->outKind = 1;
    out->outValue0 = 1.0;
    out->outAlpha0 = 1.0;
    if (rec->type == ENV_PHYSICAL) {
      out->outValue0 = Tblx_EnvPhysical(&rec->physical, dir, ray[6], out->outColor0);
    } else {
      const int32_t up = rec->physical.upAxis == 2 ? 2 : 1;
      Tblx_EnvGradient(rec->type, rec->colors, rec->skyExp, rec->gndExp, dir[up], out->outColor0);
    }
  }
  SVPktShadeFog *fog = SVShadeFog(vector);
  if (fog)
    memcpy(fog, &rec->fog, sizeof rec->fog);
}

KxResult E_GetVType(XObject self, XObject *out) {
  (void)self;
  if (!out)
    return KXe_BADARG;
  *out = XObjectAddRef(Tblx_MaterialVType(1));
  return 0;
}

KxResult E_Setup(XObject, int32_t) { return 0; }
void E_Cleanup(XObject) {}

TextureEvalMethods gEnvMethods = {NULL, NULL, NULL, E_Setup, E_Cleanup, E_Evaluate,
                                  NULL, NULL, NULL, NULL, NULL, NULL, E_GetVType,
                                  NULL, NULL, NULL, NULL, NULL, NULL, NULL};

const TextureLayerTypeFuncs gEnvFuncs = {NULL, NULL, NULL, EnvAddInputs, NULL,
                                         EnvAlloc, NULL, NULL, NULL, NULL};

const TextHint kEnvTypes[] = {{0, "constant"}, {1, "grad2"}, {2, "grad4"}, {3, "overcast"},
                              {4, "physical"}, {0, NULL}};
const TextHint kFogTypes[] = {{0, "none"}, {1, "linear"}, {2, "exp"}, {3, "water"},
                              {4, "layer"}, {0, NULL}};

}  // namespace

/* Tblx_DefineEnvMaterial: see tblxint.h. */
void Tblx_DefineEnvMaterial(void) {
  Tblx_DefineClass("sfilt.envMaterial", EnvRef);
  XCOMAddInterface("sfilt.envMaterial", EnvEvalIID(), (XCOMMethod *)&gEnvMethods);
  /* The layer type defines the package; its channels follow, unless the
     scene core kept the type from an earlier start. */
  const int32_t kept = CineLookupType("envMaterial") > 0;
  TextureLayerDefine("environment", "envMaterial", Tblx_MaterialVType(1), 0x400084u, &gEnvFuncs);
  if (!kept && !CinePackageAddChannel(
          "envMaterial", CINE_CHANNEL("type", 0, "integer"), CINE_DEFINT(2),
          CINE_INTHINTS(kEnvTypes, 0), CINE_CHANNEL("zenColor", 0, "color1"),
          CINE_VECTOR(CINE_VEC_RGB), CINE_DEFAULT(0.9), CINE_CHANNEL("skyColor", 0, "color1"),
          CINE_VECTOR(CINE_VEC_RGB), CINE_DEFAULT(0.34), CINE_CHANNEL("gndColor", 0, "color1"),
          CINE_VECTOR(CINE_VEC_RGB), CINE_DEFAULT(0.34), CINE_CHANNEL("nadColor", 0, "color1"),
          CINE_VECTOR(CINE_VEC_RGB), CINE_DEFAULT(0.03), CINE_CHANNEL("skyExp", 0, "float"),
          CINE_DEFAULT(4.0), CINE_CHANNEL("gndExp", 0, "float"), CINE_DEFAULT(4.0),
          CINE_CHANNEL("normalize", 0, "boolean"), CINE_DEFINT(1),
          CINE_CHANNEL("disc", 0, "percent"), CINE_DEFAULT(1.0),
          CINE_CHANNEL("clampedGamma", 0, "float"), CINE_DEFAULT(1.0),
          CINE_CHANNEL("fogType", 0, "integer"), CINE_DEFINT(0), CINE_INTHINTS(kFogTypes, 0),
          CINE_CHANNEL("fogStart", 0, "distance"), CINE_DEFAULT(0.0),
          CINE_CHANNEL("fogEnd", 0, "distance"), CINE_DEFAULT(10.0),
          CINE_CHANNEL("fogDensity", 0, "percent"), CINE_DEFAULT(0.1),
          CINE_CHANNEL("fogHeight", 0, "distance"), CINE_DEFAULT(0.0),
          CINE_CHANNEL("fogFalloff", 0, "percent"), CINE_DEFAULT(0.5),
          CINE_CHANNEL("albedo", 0, "color1"), CINE_VECTOR(CINE_VEC_RGB), CINE_DEFAULT(0.5),
          CINE_CHANNEL("discCol", 0, "color1"), CINE_VECTOR(CINE_VEC_RGB), CINE_DEFAULT(1.0),
          CINE_CHANNEL("inscatter", 0, "percent"), CINE_DEFAULT(0.0), CINE_CHANNEL_END)) {
    TBLX_FAIL_LINE("channel refused:", "envMaterial");
    CkptRecover(KXe_FAILED);
  }
  if (CineDefineType(0, 12, "envMaterial") <= 0) {
    TBLX_FAIL_LINE("item type not defined:", "envMaterial");
    CkptRecover(KXe_FAILED);
  }
}
