/*
** Denoising of the render outputs at the end of a frame.  Not yet
** complete: neither denoiser runs; an output that asks for one is saved
** as rendered.
*/
#include "rsrv/rsrvint.h"

/* OptixDenoise: not yet complete; 0 (nothing denoised). */
int32_t OptixDenoise(XObject job, RenderSettings *settings) {
  (void)job, (void)settings;
  return 0;
}

/* RifDenoise: not yet complete; 0 (nothing denoised). */
int32_t RifDenoise(XObject job, RenderSettings *settings) {
  (void)job, (void)settings;
  return 0;
}
