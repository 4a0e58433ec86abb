/*
** The configuration database of brevik1804 (unit conf).
**
** Code defines configuration parameters (ConfigParm) in a tree: top-level
** parms form one list, each parm has child parms, a name (matched without
** regard to ASCII case), a type (ATOM, LIST or HASH) and a value format of
** one character per value field ("s" text, "i" integer, "f" number; for a
** HASH the first character is the key's).  Parms live until the last
** ConfigShutdown.  Units that keep state in the configuration register a
** sync function on a parm; units that must wait until the configuration
** is enabled queue a callback with ConfigWaitForEnable.
**
** Safe mode: while it is set, the configuration reader skips the user's own
** configuration files.  The "safemode" command-line option sets it.
**
** Minimal form: the parm tree, the sync registrations, the enable queue and
** the safe-mode flag.  The value nodes, the configuration files and kits,
** the merged view and its sync passes come with the configuration
** database's own work; until then no sync function is ever called.
**
** The database is used from the main thread only and takes no lock.
*/
#ifndef BREVIK_CONFIG_H
#define BREVIK_CONFIG_H

#include <stdint.h>
#include <brevik/export.h>

/* A parm definition (opaque). */
typedef struct ConfigParm ConfigParm;

/* Parm types. */
#define CONFIG_ATOM 0
#define CONFIG_LIST 1
#define CONFIG_HASH 2

/* A sync function: direction 0 after the view was rebuilt (load your
** settings), 1 before the configuration is stored (write them). */
typedef void (*ConfigSyncFunc)(ConfigParm *parm, int32_t direction);
/* An enable callback. */
typedef void (*ConfigEnableFunc)(void *data);

BREVIK_BEGIN_DECLS

/*
** ConfigStartup: counted start; the first call starts the neutral file
** system (NFileStartup) and the stream system (StreamStartup) and clears
** the state.  1; 0 when that failed (nothing is left started).
** ConfigShutdown: counted stop; the last call frees every parm, the sync
** registrations and the enable queue and stops the two systems.
*/
BREVIK_API int32_t ConfigStartup(void);
BREVIK_API void ConfigShutdown(void);

/*
** ConfigMasterEnable: enables the system: the queued enable callbacks run
** in queue order and are freed.  A callback queued while they run waits
** for the next enable.
** ConfigWaitForEnable: queues fn(data) for the master enable.  After the
** enable it prints the failed-check line "Can't wait for enable when
** already enabled!" and still queues it, so it runs only at a later
** enable.  Out of memory raises 0x80000002.
*/
BREVIK_API void ConfigMasterEnable(void);
BREVIK_API void ConfigWaitForEnable(ConfigEnableFunc fn, void *data);

/*
** ConfigAddParm: defines the parm name below parent (null: top level) with
** a type and a format (null: none).  A parm of that name (any ASCII case)
** that exists is returned only when the call gives no format, the same
** type and the parm has no format; any other call on it gives null.  Null
** before start-up and for a null name; out of memory raises 0x80000002.
** ConfigParmType: the type; ConfigParmName: the name as defined.
*/
BREVIK_API ConfigParm *ConfigAddParm(ConfigParm *parent, const char *name, int32_t type,
                                     const char *format);
BREVIK_API int32_t ConfigParmType(ConfigParm *parm);
BREVIK_API const char *ConfigParmName(ConfigParm *parm);

/*
** ConfigSetSyncFunc: registers the parm and sets its sync function.  1;
** 0 for a null parm or when the registration failed.
*/
BREVIK_API int32_t ConfigSetSyncFunc(ConfigParm *parm, ConfigSyncFunc fn);

/* Stores the safe-mode flag. */
BREVIK_API void ConfigSetSafeMode(int32_t flag);
/* The safe-mode flag, 0 until set. */
BREVIK_API int32_t ConfigGetSafeMode(void);

BREVIK_END_DECLS

#endif
