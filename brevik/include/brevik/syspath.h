/*
** System paths (unit afile).
**
** A fixed table of well-known folders, each addressed by a SystemPath index
** and named by a lower-case name.  FileSystemPath returns the folder of an
** index, computing it once and keeping a copy until the index is reset or
** the last NFileShutdown.
**
** A folder is resolved from, in order:
**   1. the stored value (FileSetSystemPath, FileSetProjectDir, or an
**      earlier computation); "project" (2) has no other source;
**   2. for "content" (10) the operating system's content base
**      (GetOSContentPathBase); a content base set to the empty text skips 3;
**   3. the environment variable "ORVAN_" + the upper-case name (not for
**      "exename" and "program"), taken unchanged ("ORVAN_USERKITS");
**   4. the application path callback (FileSetAppPaths);
**   5. the platform default (OPAL_FileSysPath, see opalpath.h);
**   6. the derived default:
**        program   the folder of "exename"
**        help, module, resource   "help", "extra", "resrc" below "program"
**        prefs, logs   the "user" folder
**        configs, scripts, userkits   the language's names for them
**                  (ParloSpecial 4, 5, 8: "Configs", "Scripts", "Kits")
**                  below "user"
**        asset, kits, sample   "Assets", "Kits", "Samples" below "content"
**        documents the "content" folder
**        cloudcache    "CloudCacheAssets" below "temp"
**        usercontent   "Tavi Content" below "documents".
** When no source answers nothing is kept and the next call tries again.
** A computed "temp", "prefs", "user", "configs", "scripts", "documents",
** "userkits" or "logs" that names no folder is created with its parents;
** no other folder is ever created here.
**
** Nothing here is locked: system paths are set up on the main thread at
** start-up and read from any thread afterwards.
*/
#ifndef BREVIK_SYSPATH_H
#define BREVIK_SYSPATH_H

#include <stdint.h>

#include "brevik/dstring.h"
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
** FileSystemPathIndex: the index of a name (ASCII case ignored); a text
** that begins with a decimal integer (after spaces or tabs, with an
** optional minus sign) gives that integer; null or an unknown name -1.
** FileSystemPathCount: the number of rows of the table (20).
** FileSystemPathByIndex: the index of a row, in the table's order
** program, exename, project, temp, resource, module, prefs, help, user,
** content, asset, configs, scripts, documents, kits, userkits, sample,
** logs, cloudcache, usercontent; -1 for a row outside the table.
** FileSystemPathCanBeReset: 1 for indexes 3 to 20 (those that
** FileSetSystemPath and FileSetRegistryKey accept), else 0.
** FileSystemPathCanBeAliased: 1 for index 1 and 3 to 20, else 0.
*/
BREVIK_API const char *FileSystemPathName(SystemPath index);
BREVIK_API SystemPath FileSystemPathIndex(const char *name);
BREVIK_API int32_t FileSystemPathCount(void);
BREVIK_API SystemPath FileSystemPathByIndex(int32_t row);
BREVIK_API int32_t FileSystemPathCanBeReset(SystemPath index);
BREVIK_API int32_t FileSystemPathCanBeAliased(SystemPath index);

/*
** FileSystemPath: the folder of a system path, or null (see above).  An
** index outside the table gives null.  A failure raised while a value is
** computed (an unset "appVendor" or "appName" for the content base or the
** user folder, out of memory) passes to the caller's frame and keeps
** nothing.  An index asked for again while it is being computed (by the
** callback, say) gives null.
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

/*
** FileSetProjectDir: replaces the "project" folder by a copy of folder,
** without checks (null removes it); returns the stored copy.  Out of
** memory raises 0x80000002.
*/
BREVIK_API const char *FileSetProjectDir(const char *folder);

/*
** The application path callback, asked after the environment variable:
** callback(index, scratch) gives a folder (which may live in scratch) or
** null.  FileSetAppPaths installs it (null removes it); it survives
** NFileShutdown.
*/
typedef const char *(*FileAppPathFunc)(SystemPath index, DString *scratch);
BREVIK_API void FileSetAppPaths(FileAppPathFunc callback);

/*
** FileSystemDefaultIO: the default folder of file dialogs: with a non-zero
** flag the first non-empty of "project", "asset", "sample", "content" and
** "documents"; with 0 of "project" and "documents"; the empty text when
** all are empty.  Failures raised while they are computed pass on.
*/
BREVIK_API const char *FileSystemDefaultIO(int32_t flag);

/*
** LowLevelPathAliasStartup: the operating system's path alias set-up
** (OPAL_InitOSPathAliases, nothing on this platform); 1.  An engine
** start-up entry.  LowLevelPathAliasShutdown does nothing.
*/
BREVIK_API int32_t LowLevelPathAliasStartup(void);
BREVIK_API void LowLevelPathAliasShutdown(void);

BREVIK_END_DECLS

#endif
