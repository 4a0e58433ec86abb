/*
** Render jobs (unit rndr).
**
** Not yet complete: only the slave mode's switch is here so far; the render
** jobs themselves are added when the unit is built.
*/
#ifndef TALMOR_RNDR_H
#define TALMOR_RNDR_H

#include <stdint.h>

#include "talmor/export.h"

TALMOR_BEGIN_DECLS

TALMOR_API void RenderSetSlaveMode(int32_t on);

TALMOR_END_DECLS

#endif
