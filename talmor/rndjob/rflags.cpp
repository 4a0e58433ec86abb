/*
** Render feature switches: watermarking, environment spheres and nested
** bucket files, each a process-wide 32-bit word.  Nested bucket files
** start on, the other two off.
*/
#include "talmor/rndjob.h"

static int32_t gWatermark, gEnvSphere, gNestedBuckets = 1;

void RenderWatermarkingEnable(int32_t on) { gWatermark = on; }
int32_t RenderWatermarkingIsEnabled(void) { return gWatermark; }
void RenderEnvSphereEnable(int32_t on) { gEnvSphere = on; }
int32_t RenderEnvSphereIsEnabled(void) { return gEnvSphere; }
void RenderWithNestedBucketFiles(int32_t on) { gNestedBuckets = on; }
int32_t RenderWithNestedBucketFilesIsEnabled(void) { return gNestedBuckets; }
