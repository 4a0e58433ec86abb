/*
** Reflection tracing of a shading lobe.
**
** Not yet complete: a least version placed for the default shading model;
** nothing is traced yet.  The reflection tracer completes it.
*/
#include "talmor/shdr.h"
#include "shdrint.h"

/* ShadeTraceReflection: see shdrint.h (not yet complete: nothing is traced). */
void ShadeTraceReflection(GV *sample, LobeRecord *record) { (void)sample, (void)record; }
