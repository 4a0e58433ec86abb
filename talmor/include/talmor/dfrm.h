/*
** Force items (unit dfrm).
**
** Not yet complete: ForceStartup and ForceShutdown are least versions; the
** unit that builds the force items completes them in place.
*/
#ifndef TALMOR_DFRM_H
#define TALMOR_DFRM_H

#include <stdint.h>

#include "talmor/export.h"

TALMOR_BEGIN_DECLS

/* ForceStartup: 1 (nothing is registered yet).  ForceShutdown: nothing.
** Not yet complete. */
TALMOR_API int32_t ForceStartup(void);
TALMOR_API void ForceShutdown(void);

TALMOR_END_DECLS

#endif
