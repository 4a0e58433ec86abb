/*
** Action clip queries.
**
** Not yet complete: the clips' own channels are not read yet.
*/
#include "talmor/nla2.h"

/* ActionClipIsEnabled: not yet complete, every clip is enabled. */
int32_t ActionClipIsEnabled(CineItem *clip) {
  (void)clip;
  return 1;
}

/* ActionClipSetActive: not yet complete, nothing is stored. */
void ActionClipSetActive(CineItem *group, CineItem *clip) {
  (void)group;
  (void)clip;
}
