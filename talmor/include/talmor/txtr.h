/*
** Texture layers (unit txtr).
**
** Not yet complete: only the query of the texture-layer link graph is here
** so far; the unit's layers, locators and start-up are added when it is
** built.
*/
#ifndef TALMOR_TXTR_H
#define TALMOR_TXTR_H

#include <brevik/hygraph.h>

#include "talmor/export.h"
#include "talmor/item.h"

TALMOR_BEGIN_DECLS

TALMOR_API HyGraph *TextureLayerHyGraph(Cinema *scene);

TALMOR_END_DECLS

#endif
