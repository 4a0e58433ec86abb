/*
** Platform folders, the content base and environment variables (unit
** opalvnt).
**
** The system-path service asks the platform layer for the default folder of
** an index when nothing else sets it.  On Linux the defaults are:
**
**   0  "exename"    the program's own file, read from /proc/self/exe;
**   3  "temp"       the environment variable TMPDIR, else "/tmp"; when
**                   anyone may write to that folder, its subfolder
**                   "orvan-<user id>" (made with mode 0700; null, with a
**                   debug line, when it is a link or not the user's own;
**                   a wider mode is narrowed to 0700);
**   9  "user"       the XDG config folder ($XDG_CONFIG_HOME, else
**                   ~/.config; created when missing) with the global string
**                   "appVendor" below it; when there is no such folder, the
**                   home folder ($HOME, else the password database); with
**                   neither, "No plausible location for user:\n" at level 1
**                   and null;
**   10 "content"    the XDG data folder ($XDG_DATA_HOME, else
**                   ~/.local/share);
**   14 "documents"  the folder that `xdg-user-dir DOCUMENTS` prints when that
**                   tool is installed (the home folder itself when the user
**                   has not named one), else ~/Documents; created when
**                   missing, null when it cannot be;
**
** every other index has no platform default.  A settings key that the
** application set for an index (FileSetRegistryKey) is tried first and
** wins when it names an existing folder.  A final "/" is removed except
** from the root "/".  A resolved folder is kept for the life of the process.
**
** The settings files take the place of the registry: a user file below
** $XDG_CONFIG_HOME (~/.config) and a machine file below /etc/xdg (or the
** folder that the environment variable BREVIK_MACHINE_CONFIG names), each
** at <vendor>/<application>/settings.conf for keys
** "SOFTWARE\<vendor>\<application>...".  The registry's 64-bit and 32-bit
** views are one and the same here, so every lookup that asks both views
** reads one file.  A folder's settings key is read from the machine file.
**
** The content base is the setting "ContentBasePref" under the key
** "SOFTWARE\<appVendor>\<appName>": the user file first, then the machine
** file; a stored value is returned as it stands, even when empty.  When
** neither file has it, the "content" line of the file
** "OrvanPathOverride.ini" in the user's application-data folder (the XDG
** config folder).  That file holds lines such as
**
**     content = /some/folder
**
** The key (the text before the first " " or "=") is matched ignoring ASCII
** case; white space and then "=" may follow it, then more white space; the
** first such line with a non-empty rest gives the folder (the rest of the
** line), every other line is ignored.
**
** Nothing here is locked: folders are resolved on the starting thread, and
** two threads resolving one index write the same text.
*/
#ifndef BREVIK_OPALPATH_H
#define BREVIK_OPALPATH_H

#include <stdint.h>

#include "brevik/export.h"

BREVIK_BEGIN_DECLS

/*
** OPAL_FileSysPath: the platform default folder of a system path index, or
** null (see above).  The text stays valid for the life of the process.
** While "appVendor" is unset the user folder (index 9) cannot be had: null,
** after the level-1 line "No plausible location for user:".
*/
BREVIK_API const char *OPAL_FileSysPath(int32_t index);

/*
** GetOSContentPathBase: the content base folder, or null when none is set.
** The text lives in one process-wide buffer that every call rewrites.
** While "appVendor" or "appName" is unset there is no settings key: only
** the override file is read.
*/
BREVIK_API const char *GetOSContentPathBase(void);

/*
** SetOSContentPathBase: stores folder as the content base in the user's
** settings file (written atomically).  1 when stored; 0 for a null folder
** or when the file could not be written, and while "appVendor" or
** "appName" is unset (there is no settings key).
*/
BREVIK_API int32_t SetOSContentPathBase(const char *folder);

/* OPAL_EnvVar: the value of the environment variable name, or null; null
** in a set-user-ID or set-group-ID run (secure_getenv). */
BREVIK_API const char *OPAL_EnvVar(const char *name);

/* Operating-system path aliases: there are none on this platform; both do
** nothing. */
BREVIK_API void OPAL_InitOSPathAliases(void);
BREVIK_API void OPAL_FreeOSPathAliases(void);

BREVIK_END_DECLS

#endif
