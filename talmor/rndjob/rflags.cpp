/*
** Render feature switches.
**
** Not yet complete: environment spheres and watermarking both answer off
** until "Render jobs and settings: ..." sets them from the application's
** render flags.
*/
#include "talmor/rndjob.h"

/* RenderEnvSphereIsEnabled: not yet complete, 0. */
int32_t RenderEnvSphereIsEnabled(void) { return 0; }

/* RenderWatermarkingIsEnabled: not yet complete, 0. */
int32_t RenderWatermarkingIsEnabled(void) { return 0; }
