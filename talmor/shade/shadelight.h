/*
** A light's colour slice run without the slice's walk, where the slice is
** exactly a light material's layer that took over the static before it,
** then one more layer (the light kind's illumination): the record the light
** cache makes with the slice (ShadeLightRunMake) and the run shading takes at
** every sample in place of the slice's evaluation (ShadeLightRunEvaluate).
*/
#ifndef TALMOR_SHADELIGHT_H
#define TALMOR_SHADELIGHT_H

#include <stdint.h>

#include <brevik/xcom.h>

#include "talmor/export.h"
#include "talmor/svec.h"

TALMOR_BEGIN_DECLS

/*
** The run of one colour slice.  It borrows from the slice: the absorbed
** node's record, the light material's packet block (which the material's
** evaluator never writes after it is made) and the second node, so it holds
** only while the slice is held.  A zero-filled record is none.
*/
typedef struct ShadeLightRun {
  const void *absorbed;   /* the first node's data: the material's layer and the static it took */
  const uint8_t *packets; /* the material's "light.color", "sample.volume", "sample.density" */
  void (*run)(void *data, GV *sample, int32_t value); /* the second node's run */
  void *data;
  int32_t absorbedValue;
  int32_t value;
} ShadeLightRun;

/*
** ShadeLightRunMake (slice, out): fills *out for a slice of that shape whose
** first layer's material is a light material without an effect, writing its
** packets whole (its direct run, on and unmasked or masked), and whose static
** was the "light.color" one: 1.  Anything else: 0, *out zero-filled (shading
** then evaluates the slice).  Takes no reference; arms nothing.
*/
TALMOR_API int32_t ShadeLightRunMake(XObject slice, ShadeLightRun *out);

/*
** ShadeLightRunEvaluate (run, sample): what the slice's evaluation does at
** the sample.  The material's packets are copied where the absorbed node's
** own run would take its direct run (the cursor at the current level, the
** colour packet plain there, no sample-channel service, direct layers on, no
** mask pending for the layer), else the node runs as it does in the slice;
** then the second node runs.
*/
TALMOR_API void ShadeLightRunEvaluate(const ShadeLightRun *run, GV *sample);

TALMOR_END_DECLS

#endif
