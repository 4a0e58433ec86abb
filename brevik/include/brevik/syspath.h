/*
** System paths (unit afile).
**
** A fixed table of well-known folders, each addressed by a SystemPath index
** and named by a lower-case name.  FileSystemPath returns the folder of an
** index, computing it once and keeping a copy for the life of the process.
**
** This is a minimal version of the system-path service: it resolves a
** folder from, in order, the value the application set (FileSetSystemPath),
** for "content" the operating system's content base (GetOSContentPathBase),
** the environment variable "ORVAN_" + the upper-case name (not for
** "exename" and "program"), and the platform default (OPAL_FileSysPath).
** The derived defaults (such as "module" below "program"), the application
** path callback and the creation of missing folders are added by the file
** services' own work.
**
** Nothing here is locked: system paths are set up on the main thread at
** start-up and read from any thread afterwards.
*/
#ifndef BREVIK_SYSPATH_H
#define BREVIK_SYSPATH_H

#include <stdint.h>

#include "brevik/export.h"

/* A system path index (0 to 20; 4 is unused). */
typedef int32_t SystemPath;

enum {
    SYSPATH_EXENAME = 0,
    SYSPATH_PROGRAM = 1,
    SYSPATH_PROJECT = 2,
    SYSPATH_TEMP = 3,
    SYSPATH_HELP = 5,
    SYSPATH_MODULE = 6,
    SYSPATH_RESOURCE = 7,
    SYSPATH_PREFS = 8,
    SYSPATH_USER = 9,
    SYSPATH_CONTENT = 10,
    SYSPATH_ASSET = 11,
    SYSPATH_CONFIGS = 12,
    SYSPATH_SCRIPTS = 13,
    SYSPATH_DOCUMENTS = 14,
    SYSPATH_KITS = 15,
    SYSPATH_USERKITS = 16,
    SYSPATH_SAMPLE = 17,
    SYSPATH_LOGS = 18,
    SYSPATH_CLOUDCACHE = 19,
    SYSPATH_USERCONTENT = 20,
    SYSPATH_COUNT = 21 /* one past the highest index */
};

BREVIK_BEGIN_DECLS

/*
** FileSystemPathName: the table name of an index ("exename", "temp",
** "user", ...); null for an index outside the table (and for 4).
*/
BREVIK_API const char *FileSystemPathName(SystemPath index);

/*
** FileSystemPath: the folder of a system path, or null.  An index outside
** 0 to 20 gives null; "project" (2) is never computed.  The first
** successful answer is kept as a copy and returned from then on; when no
** source gives one nothing is kept and the next call tries again.  A
** failure raised while the content base is read (an unset "appVendor" or
** "appName") passes to the caller's frame.
*/
BREVIK_API const char *FileSystemPath(SystemPath index);

/*
** FileSetSystemPath: sets or resets the folder of index 3 to 20 (other
** indexes are ignored).  An empty or null folder resets the index, so the
** next FileSystemPath computes it again.  Any other folder must be absolute
** (begin with "/") and name an existing folder; otherwise "Unable to set
** system path %d to {%s}\n" is printed at level 2 and the stored value
** stays.  Out of memory raises 0x80000002.
*/
BREVIK_API void FileSetSystemPath(SystemPath index, const char *folder);

/*
** FileSetRegistryKey: keeps a copy of the settings key of index 3 to 20
** (replacing an earlier one; null removes it); other indexes are ignored.
** The key is a key path, a backslash, then a value name, as in
** "SOFTWARE\Vendor\App\ContentDir"; the platform layer reads it from the
** machine settings file.  Out of memory raises 0x80000002.
**
** FileGetRegistryKey: the key set for an index, or null.
*/
BREVIK_API void FileSetRegistryKey(SystemPath index, const char *key);
BREVIK_API const char *FileGetRegistryKey(SystemPath index);

BREVIK_END_DECLS

#endif
