/*
** Interned strings, global string pairs and the global clean-up list of
** brevik1804 (unit util).
**
** GString keeps one shared copy of every text handed to it, so names can be
** stored and compared by pointer.  GStringPair and GStringGet keep named
** global values such as "appName"; a pair is set once.  Every library
** registers what must be torn down at process end with GlobalListSetCleanup;
** the program's last call, GlobalListCleanup, runs it all, newest first.
** The interning and pair tables are themselves released by that clean-up;
** later calls start new ones.
**
** Nothing here is locked: pairs are set at start-up on the main thread, and
** GlobalListCleanup runs when no other thread uses these services.
*/
#ifndef BREVIK_GSTRING_H
#define BREVIK_GSTRING_H

#include <stdint.h>
#include <brevik/export.h>

typedef void (*GlobalCleanupFunc)(void *data);

BREVIK_BEGIN_DECLS

/* Registers fn(data) to run at GlobalListCleanup; 1, or 0 when an
** allocation failure could not be passed to a caller's frame. */
BREVIK_API int GlobalListSetCleanup(GlobalCleanupFunc fn, void *data);
/* Runs and releases every registered clean-up, newest first; clean-ups
** registered while it runs are run too. */
BREVIK_API void GlobalListCleanup(void);

/* The one shared copy of text; null for null (and when an allocation
** failure could not be passed to a caller's frame). */
BREVIK_API const char *GString(const char *text);
/* Sets the global pair name = interned value.  A name already set prints
** the failed-check line and raises 0x80000009; the first value stays. */
BREVIK_API void GStringPair(const char *name, const char *value);
/* The interned value of the pair name.  A missing pair (or a null value)
** prints the failed-check line and raises 0x80000017; null when the raise
** returns. */
BREVIK_API const char *GStringGet(const char *name);

BREVIK_END_DECLS

#endif
