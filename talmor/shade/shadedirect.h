/*
** A layer wrapper's direct run in line, for the wrapper's own Evaluate and
** for the shader tree's layers, which call it in place of the wrapper (see
** ShadeDirectLayer in shadeint.h).
*/
#ifndef TALMOR_SHADEDIRECT_H
#define TALMOR_SHADEDIRECT_H

#include "talmor/svpacket.h"
#include "svec/svecint.h"

#include "shade/shadeint.h"

/* The direct-layer switch (ShadeDirectLayersSetEnable). */
extern std::atomic<int32_t> gShadeDirectLayers;

/* The direct run at a sample whose opacity is 1: 1 once it ran, or 0, touching
** nothing, when a mask is pending for a layer that takes masks. */
static inline int32_t Shade_DirectLayerRun(const ShadeDirectLayer *d, XObject nodal, GV *vector, int32_t pass) {
  if (d->masked) {
    SVPktMask *mask = SVMaskPacketIn(vector);
    if (mask) {
      if (mask->maskId != 0 && (mask->maskId == 1 || (uint32_t)mask->maskId == d->layerKey))
        return 0;
      mask->layerOpacity = 1.0f;
    }
    d->evaluate(d->inner, nodal, vector, pass);
    return 1;
  }
  SVPktRay *ray = SVRayPacketIn(vector);
  const float importance = ray ? ray->importance : 0.0f;
  d->evaluate(d->inner, nodal, vector, pass);
  if (ray)
    ray->importance = importance;
  return 1;
}

/* The wrapper's evaluation when the direct run is not sure to apply: with the
** sample-channel service, the direct run where the opacity it gives is 1, else
** (and for a mask pending, or the switch off) the wrapper's own path. */
void Shade_DirectLayerOwnPath(const ShadeDirectLayer *d, XObject nodal, GV *vector, int32_t pass);

/* Shade_DirectLayerEvaluate: what the wrapper's Evaluate does, the direct run
** where it applies (no sample-channel service: the stored opacity). */
static inline void Shade_DirectLayerEvaluate(const ShadeDirectLayer *d, XObject nodal, GV *vector, int32_t pass) {
  if (vector && !Shade_Channels() && gShadeDirectLayers.load(std::memory_order_relaxed) &&
      Shade_DirectLayerRun(d, nodal, vector, pass))
    return;
  Shade_DirectLayerOwnPath(d, nodal, vector, pass);
}

#endif
