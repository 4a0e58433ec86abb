/*
** Action clips of non-linear animation (unit nla2).
**
** Not yet complete: only the query the render passes need is here.
*/
#ifndef TALMOR_NLA2_H
#define TALMOR_NLA2_H

#include <stdint.h>

#include "talmor/export.h"

TALMOR_BEGIN_DECLS

typedef struct CineItem CineItem;

/*
** ActionClipIsEnabled (clip): non-zero when the action clip item is
** enabled.  No failure.  Not yet complete: every clip answers enabled.
*/
TALMOR_API int32_t ActionClipIsEnabled(CineItem *clip);

/*
** ActionClipSetActive (group, clip): makes the clip the active one of its
** group (a render pass of a pass group).  No failure.  Not yet complete:
** nothing is stored.
*/
TALMOR_API void ActionClipSetActive(CineItem *group, CineItem *clip);

TALMOR_END_DECLS

#endif
