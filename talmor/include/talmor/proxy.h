/*
** Proxy items: items that show another scene file (unit proxy).
**
** Not yet complete: no proxy item type is defined yet, so no item is a
** proxy and no scene is loaded as one; the unit completes these functions
** in place.
*/
#ifndef TALMOR_PROXY_H
#define TALMOR_PROXY_H

#include <stdint.h>

#include <brevik/xcom.h>

#include "talmor/export.h"
#include "talmor/item.h"

TALMOR_BEGIN_DECLS

/*
** ProxyItemType: the type code of proxy items, 0 while none is defined.
** ProxyItemInstanceObject: the instance object the "proxy" package of a
** proxy item holds, null for other items.  ProxyItemReplaceShader: 1 when
** the proxy item's shader replacement is on.  ProxyCinemaTableau: the
** texture context object of a proxy scene, or null.  ProxyCinemaIsProxy:
** 1 when the scene is loaded as a proxy.  Not yet complete: 0, null, 0,
** null and 0.
*/
TALMOR_API int32_t ProxyItemType(void);
TALMOR_API XObject ProxyItemInstanceObject(CineItem *item);
TALMOR_API int32_t ProxyItemReplaceShader(CineItem *item);
TALMOR_API XObject ProxyCinemaTableau(Cinema *scene);
TALMOR_API int32_t ProxyCinemaIsProxy(Cinema *scene);

TALMOR_END_DECLS

#endif
