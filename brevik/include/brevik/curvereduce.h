/*
** Curve reduction (unit umath): thinning a densely sampled curve (a value,
** or an RGB colour, as a function of a position) to the few samples that
** reproduce it by straight segments within a tolerance.
**
** Both functions use a corridor: from the last emitted sample, the slopes
** that pass within the tolerance of every following sample are narrowed
** sample by sample; when no slope fits the next sample, a sample is emitted
** on the corridor's middle line at the last sample that fitted, and the next
** corridor starts there.  Before a step in the curve (two samples at almost
** the same position, or a colour sample marked as a step) the sample before
** it is emitted exactly.  The first and the last input samples are always
** emitted; linear interpolation of the output stays within the tolerance of
** every input sample away from steps (with clamping, where a corridor runs
** outside 0..1 the point held to 0..1 may leave it).
**
** Input samples are in increasing order of position; the output array has
** room for 2 count samples (the most written is 2 count - 2, or 2 for
** count 1).  Nothing allocates or raises.
*/
#ifndef BREVIK_CURVEREDUCE_H
#define BREVIK_CURVEREDUCE_H

#include <stdint.h>
#include <brevik/export.h>

typedef struct CurveSample {
  double value;
  double position;
  uint64_t user; /* the caller's; neither read nor written */
} CurveSample;

typedef struct ColorCurveSample {
  double red, green, blue;
  double position;
  uint8_t step;        /* non-zero: the colour jumps at this sample */
  uint8_t user[7];     /* the caller's; neither read nor written */
} ColorCurveSample;

BREVIK_BEGIN_DECLS

/*
** CurveReduce: reduces count samples of in into out and returns the number
** written (0 for a count below 1 or a null array).  Two samples 0.0002 or
** less apart make a step.  With clamp non-zero every emitted value is held to
** 0..1.  Only value and position of the output samples are written.
*/
BREVIK_API int32_t CurveReduce(int32_t count, double tolerance, const CurveSample *in,
                               CurveSample *out, int32_t clamp);

/*
** ColorCurveReduce: the same for colours, one corridor per channel: a sample
** fits when the band of every channel lies inside its corridor.  Steps are
** the samples whose step marker is set.  Only the four doubles of the output
** samples are written.
*/
BREVIK_API int32_t ColorCurveReduce(int32_t count, double tolerance, const ColorCurveSample *in,
                                    ColorCurveSample *out, int32_t clamp);

BREVIK_END_DECLS

#endif
