/*
** The environment material: the sun link of a physical environment, the
** sun's position from its item's channels, and the colours of the
** constant, gradient and overcast environments.
**
** Not yet complete: the "lightMaterial" and "envMaterial" layer types
** with their channel setups and evaluators, and the physical sky's
** radiance, are not defined here yet.
*/
#include <math.h>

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
