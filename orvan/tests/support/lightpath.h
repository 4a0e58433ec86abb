// Test support: the packets a light's shader reads for one light point and
// the point it lights.
#ifndef ORVAN_TESTS_LIGHTPATH_H
#define ORVAN_TESTS_LIGHTPATH_H

#include <math.h>
#include <string.h>

#include <talmor/svpacket.h>

// Fills "light.source" for the light point from (with the light's normal n
// there, none when null) lighting the point to, and clears "light.color" to
// white.
inline void SetLightPath(LightSourcePacket *s, LightColorPacket *c, const float from[3], const float n[3],
                         const double to[3]) {
  memset(s, 0, sizeof *s);
  memset(c, 0, sizeof *c);
  c->color[0] = c->color[1] = c->color[2] = 1.0f;
  double d2 = 0;
  for (int k = 0; k < 3; k++)
    d2 += (to[k] - from[k]) * (to[k] - from[k]);
  const double d = sqrt(d2);
  for (int k = 0; k < 3; k++) {
    s->position[k] = from[k];
    s->direction[k] = (float)((to[k] - from[k]) / d);
    s->lightNormal[k] = n ? n[k] : 0.0f;
  }
  s->distance = (float)d;
}

#endif
