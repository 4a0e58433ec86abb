/*
** Start-up and shut-down of the stream unit (unit strm), the "ioservice"
** interface and the loader options.
**
** StreamStartup and StreamShutdown are counted: only the call that raises
** the count to 1 does the work, and only the call that brings it back to 0
** undoes it.  Start-up starts the component-object model, sets the
** interface language from the user's locale, registers the aliases
** "ioservice", "sideeffect" (declared its own class) and "monitor", defines
** the six block reader and writer object types and the record store type
** "ISIS" (recstore.h), adds the "ioservice" interface to the "global"
** object and creates the table of managed stores.  Shut-down releases every
** managed store's object, the loader options and the object model.
**
** The loader options are one process-wide component object that the host
** or a plug-in stores for loaders to consult; the unit only keeps it.
**
** Start-up, shut-down and the loader options belong to the thread that
** starts and stops the engine; they take no lock.
*/
#ifndef BREVIK_STRMUNIT_H
#define BREVIK_STRMUNIT_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/xcom.h"

/*
** The "ioservice" interface of the "global" object.  Slots after query, add
** reference and release:
**   3  () -> 0x80000001 (not implemented)
**   4  (object) -> as StreamSetLoaderOptions
**   5  () -> the loader-options object itself (no reference added), not a
**        KxResult
**   6  (ignored, path, kind, flags, store out) -> RecordStoreOpen's result
**        (1 new file, 0 existing) or its failure code
*/
#define IOSERVICE_ALIAS            "ioservice"
#define IOSERVICE_IID_TEXT         "9970CCAD-7322-4CD6-A6BA-963A63DE57D7"
#define IOSERVICE_SLOT_RESERVED    3
#define IOSERVICE_SLOT_SETOPTIONS  4
#define IOSERVICE_SLOT_GETOPTIONS  5
#define IOSERVICE_SLOT_OPENSTORE   6
#define IOSERVICE_SLOT_TOTAL       7

/* The progress monitor interface that file read streams step (strm.h). */
#define MONITOR_ALIAS    "monitor"
#define MONITOR_IID_TEXT "2B514D4C-5142-4687-BCEF-B0FD44A33146"

typedef KxResult (*IOServiceReservedFunc)(XObject self);
typedef KxResult (*IOServiceSetOptionsFunc)(XObject self, XObject options);
typedef XObject (*IOServiceGetOptionsFunc)(XObject self);
typedef KxResult (*IOServiceOpenStoreFunc)(XObject self, void *ignored, const char *path,
                                           const char *kind, int32_t flags, XObject *storeOut);

BREVIK_BEGIN_DECLS

/*
** StreamStartup: 1 when started or already running; 0 when the first
** start-up failed: what it did is undone, the count is lowered again and
** the next call tries anew.  Raises nothing.
** StreamShutdown: the call that brings the count to 0 shuts the managed
** stores down, releases the loader options and stops the object model.
*/
BREVIK_API int32_t StreamStartup(void);
BREVIK_API void StreamShutdown(void);

/*
** StreamGetLoaderOptions: the stored object, without adding a reference;
** null when none.
** StreamSetLoaderOptions: stores options with a reference of its own (null
** just clears) and releases the object stored before; returns 0.
** StreamClearLoaderOptions: releases and clears the stored object.
*/
BREVIK_API XObject StreamGetLoaderOptions(void);
BREVIK_API KxResult StreamSetLoaderOptions(XObject options);
BREVIK_API void StreamClearLoaderOptions(void);

BREVIK_END_DECLS

#endif
