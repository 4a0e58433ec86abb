/*
** Action clip queries.
**
** Not yet complete: activating a clip stores nothing yet.
*/
#include "talmor/item.h"
#include "talmor/nla2.h"

/* ActionClipIsEnabled: see nla2.h. */
int32_t ActionClipIsEnabled(CineItem *clip) {
  if (!clip)
    return 0;
  const int32_t type = CineLookupType("actionclip");
  if (type <= 0 || !CineItemTestType(clip, type))
    return 0;
  return CineItemGetTag(clip, ACTIONCLIP_TAG_DISABLED) ? 0 : 1;
}

/* ActionClipSetActive: not yet complete, nothing is stored. */
void ActionClipSetActive(CineItem *group, CineItem *clip) {
  (void)group;
  (void)clip;
}
