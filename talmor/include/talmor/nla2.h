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

/* The tag a disabled clip carries ("disabled"). */
#define ACTIONCLIP_TAG_DISABLED 0x41434542u /* 'ACEB' */

/*
** ActionClipIsEnabled (clip): 1 for an item of the type "actionclip"
** without the tag 'ACEB'; 0 otherwise (null, another item, or no such
** type).  No failure.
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
