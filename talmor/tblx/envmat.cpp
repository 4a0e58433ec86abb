/*
** The environment material: the sun link of a physical environment, the
** sun's position from its item's channels, the colours of the constant,
** gradient and overcast environments and the physical sun and sky.
**
** Not yet complete: the "envMaterial" layer type with its channel setup
** and evaluator is not defined here yet.
*/
#include <math.h>

#include <brevik/sky.h>
#include <brevik/sunpos.h>
#include <brevik/units.h>
#include <brevik/vector.h>

#include "talmor/tblx.h"

#include "tblx/tblxint.h"

namespace {

int32_t SunType(void) { return CineLookupType("sunLight"); }

int32_t IsLeap(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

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
  int32_t month = 0, mday = 0, year = 0;
  DateGet(in->day, &month, &mday, &year);
  if (year < 1950)
    year = 2000;
  /* The day of the year of that month and day in the year used. */
  int32_t yday = DateSet(month, mday, year) - year * 1000;
  int32_t hour = 0, minute = 0;
  double seconds = 0;
  TimeOfDayGet(in->time, &hour, &minute, &seconds);
  if (in->summerTime) {
    /* An hour back; before 01:00 that is 23:xx of the previous day. */
    if (hour == 0 && --yday < 1) {
      year--;
      yday = IsLeap(year) ? 366 : 365;
    }
    hour = (hour + 23) % 24;
  }
  DateGet(year * 1000 + yday, &month, &mday, NULL);
  SunQuery query;
  query.day = mday;
  query.month = month;
  query.year = year;
  query.hour = hour;
  query.minute = minute;
  query.second = (float)seconds;
  query.timeZone = (float)in->timeZone;
  query.longitude = in->lon;
  query.latitude = in->lat;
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
