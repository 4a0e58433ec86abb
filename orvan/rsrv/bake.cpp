/*
** Bake and vector-displacement bake jobs.  Not yet complete: nothing is baked.
*/
#include "rsrv/rsrvint.h"

/* BakeScene_Start: not yet complete; 1 (the job fails). */
int32_t BakeScene_Start(XObject job) {
  (void)job;
  return 1;
}

/* VectorDisplacementBake_Start: not yet complete; 1 (the job fails). */
int32_t VectorDisplacementBake_Start(XObject job) {
  (void)job;
  return 1;
}
