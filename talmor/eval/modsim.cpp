/*
** Simulation stepping of an evaluation context: the window of a fake
** simulation and the cut of one frame into sub-steps.
**
** Not yet complete: preparing the simulating instances and advancing a
** frame come with the instances' simulation interface.
*/
#include <math.h>

#include "eval/evalint.h"

/* CineEvalSetFakeTime: the simulated window becomes [time, time + 1]. */
void CineEvalSetFakeTime(CineEval *context, double time) {
  if (!context)
    return;
  context->simStart = time;
  context->simEnd = time + 1.0;
}

/*
** Eval_SimSubSteps: the number of equal sub-steps one frame at rate is cut
** into, given the smallest step the simulating instances prefer (0 or
** less: none).  A preference below a twentieth of a frame counts as a
** twentieth; one of a frame or more leaves the frame whole.  *step
** receives the sub-step length.
*/
int32_t Eval_SimSubSteps(double rate, double preferred, double *step) {
  double frame = rate > 0.0 ? 1.0 / rate : 1.0;
  double s = frame;
  if (preferred > 0.0 && preferred < frame)
    s = preferred < frame / 20.0 ? frame / 20.0 : preferred;
  int32_t n = (int32_t)lround(frame / s);
  if (n < 1)
    n = 1;
  if (step)
    *step = frame / n;
  return n;
}
