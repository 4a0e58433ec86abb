/*
** Start-up and shut-down of the stream unit (unit strm).
**
** StreamStartup and StreamShutdown are counted: only the call that raises
** the count to 1 does the work, and only the call that brings it back to 0
** undoes it.  Start-up starts the component-object model, sets the
** interface language from the user's locale, registers the aliases
** "ioservice", "sideeffect" and "monitor" and defines the block reader and
** writer object types.
**
** Minimal version: of the object types only the binary forms
** ("block.readbin", "block.writebin") are defined; the text and XML forms,
** the "ioservice" interface, the record store type, the managed stores and
** the loader options come with those parts of the unit.
*/
#ifndef BREVIK_STRMUNIT_H
#define BREVIK_STRMUNIT_H

#include <stdint.h>

#include "brevik/export.h"

BREVIK_BEGIN_DECLS

/*
** StreamStartup: 1 when started or already running; 0 when the first
** start-up failed (the object model is stopped again; the count stays
** raised, so later calls answer 1 without retrying).  Raises nothing.
** StreamShutdown: the last call stops the object model again.
*/
BREVIK_API int32_t StreamStartup(void);
BREVIK_API void StreamShutdown(void);

BREVIK_END_DECLS

#endif
