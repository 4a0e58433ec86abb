/*
** A texture locator's particle sprites, footprint and fade: the spot and
** count of the stack's path 1 and the falloff of its path 2, and the
** sprite projection of the map.
**
** Not yet complete: particle sprites, footprints and falloffs come with
** the particle frames; until then a record has no sprite (count 1, the
** sprite projection writes nothing), writes no footprint and fades
** nothing (0).
*/
#include "txtrint.h"

/* Txtr_SpriteProject: see txtrint.h.  Not yet complete: no hit. */
int32_t Txtr_SpriteProject(const TLocFilterData *data, GV *sample, int32_t sprite) {
  (void)data, (void)sample, (void)sprite;
  return 0;
}

/* Txtr_SpotEvaluate: see txtrint.h.  Not yet complete: writes nothing. */
void Txtr_SpotEvaluate(const TLocFilterData *data, XObject evaluator, GV *sample, double *out) {
  (void)data, (void)evaluator, (void)sample, (void)out;
}

/* Txtr_CountEvaluate: see txtrint.h.  Not yet complete: one evaluation. */
int32_t Txtr_CountEvaluate(TLocFilterData *data, GV *sample) {
  (void)data, (void)sample;
  return 1;
}

/* Txtr_FalloffEvaluate: see txtrint.h.  Not yet complete: no fade. */
void Txtr_FalloffEvaluate(const TLocFilterData *data, XObject evaluator, GV *sample, double *out,
                          int32_t sprite) {
  (void)data, (void)evaluator, (void)sample, (void)sprite;
  if (out)
    *out = 0.0;
}
