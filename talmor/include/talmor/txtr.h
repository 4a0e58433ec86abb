/*
** Texture layers and texture locators (unit txtr).
**
** Not yet complete: only the queries of the texture-layer link graph and
** the least forms of the locator's links are here so far; the unit's
** locators and start-up are added when it is built.
*/
#ifndef TALMOR_TXTR_H
#define TALMOR_TXTR_H

#include <stdint.h>

#include <brevik/hygraph.h>

#include "talmor/export.h"
#include "talmor/item.h"

TALMOR_BEGIN_DECLS

/* TextureLayerHyGraph: the scene's "shadeLoc" link graph (registered for
** every scene by the shade unit's start-up), or null without one. */
TALMOR_API HyGraph *TextureLayerHyGraph(Cinema *scene);

/*
** TxtrLocHyGraph: the link graph the texture locators are found in (the
** scene's "shadeLoc" graph).  Not yet complete: it answers what
** TextureLayerHyGraph answers until the texture-locator unit is built.
*/
TALMOR_API HyGraph *TxtrLocHyGraph(Cinema *scene);

/*
** TxtrLocatorLinkSampleChans: links the locator's per-sample channels
** into map (one entry per locator channel) for the shading context.  A
** result code.  Not yet complete: links nothing and answers 0 until the
** texture-locator unit is built.
*/
TALMOR_API KxResult TxtrLocatorLinkSampleChans(CineItem *locator, XObject context, int32_t *map);

/* TxtrStartup, TxtrShutdown: the counted start and stop of the
** texture-locator unit (1 on success).  Not yet complete: they only count;
** completed by the issue that shades surface samples end to end. */
TALMOR_API int32_t TxtrStartup(void);
TALMOR_API void TxtrShutdown(void);

TALMOR_END_DECLS

#endif
