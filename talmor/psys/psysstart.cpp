/*
** The particle unit's start-up and stop entry.
**
** Not yet complete: the particle item types, graphs and Tableau sources
** are not defined yet; the start-up only starts the render-mesh unit it
** builds on (counted, as that unit's own start-up is).
*/
#include "talmor/imesh.h"
#include "talmor/psys.h"

/* PSysStartup: see psys.h. */
int32_t PSysStartup(void) { return IMeshStartup(); }

/* PSysShutdown: see psys.h. */
void PSysShutdown(void) { IMeshShutdown(); }
