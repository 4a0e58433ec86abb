/*
** Shader tree and texture layers (unit shade).
**
** Not yet complete: only the layer copy the scene interfaces call is
** declared so far; the unit adds the rest when it is built.
*/
#ifndef TALMOR_SHADE_H
#define TALMOR_SHADE_H

#include "talmor/eval.h"
#include "talmor/export.h"
#include "talmor/item.h"

TALMOR_BEGIN_DECLS

/*
** TLayerDuplicateItem: copies the shading settings of source, read from
** the action from, onto item in the action to.  Not yet complete: copies
** nothing.
*/
TALMOR_API void TLayerDuplicateItem(CineAction *to, CineAction *from, CineItem *item,
                                    CineItem *source);

TALMOR_END_DECLS

#endif
