/*
** The configuration database of brevik1804 (unit conf).
**
** Safe mode: while it is set, the configuration reader skips the user's own
** configuration files.  The "safemode" command-line option sets it.
*/
#ifndef BREVIK_CONFIG_H
#define BREVIK_CONFIG_H

#include <stdint.h>
#include <brevik/export.h>

BREVIK_BEGIN_DECLS

/* Stores the safe-mode flag. */
BREVIK_API void ConfigSetSafeMode(int32_t flag);
/* The safe-mode flag, 0 until set. */
BREVIK_API int32_t ConfigGetSafeMode(void);

BREVIK_END_DECLS

#endif
