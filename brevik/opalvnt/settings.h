/*
** Settings files: the store that takes the place of the system registry on
** this platform (unit opalvnt, private).
**
** A setting is addressed like a registry value: a key path such as
** "SOFTWARE\Vendor\App" and a value name such as "ContentBasePref"; its
** value is a string.  Key paths and value names are matched ignoring ASCII
** case, as registry names are.  Only key paths of the form
** "SOFTWARE\<vendor>\<application>[\...]" are stored; their settings live in
** one file per vendor and application and scope:
**
**   user scope     $XDG_CONFIG_HOME/<vendor>/<application>/settings.conf
**                  ($XDG_CONFIG_HOME unset or relative: ~/.config)
**   machine scope  /etc/xdg/<vendor>/<application>/settings.conf
**                  (the environment variable BREVIK_MACHINE_CONFIG, when set
**                  to an absolute folder, takes the place of /etc/xdg; the
**                  tests point it at a scratch folder)
**
** The registry's 64-bit and 32-bit views are one and the same here, so a
** lookup that asks both views of a root reads one file.
**
** File form: text lines; blank lines and lines whose first non-blank byte is
** "#" are comments.  Every other line is three words written as QuoteWord
** writes them (so PullQuoteWord reads them back unchanged):
**
**     "SOFTWARE\Vendor\App" "ContentBasePref" "/data/content"
**
** A line that does not read as three words is kept as it stands when the
** file is written again, so nothing a person wrote is lost.  The first line
** for a key and name wins.  A write replaces the file atomically: the new
** text goes to a temporary file in the same folder, which is flushed to the
** disk (fsync) and renamed over the old one.  Writers in two processes at
** the same time are not merged: the later rename wins.
**
** A vendor or application component that is empty, "." or "..", or holds a
** "/", names no file; values and names holding a line break cannot be
** stored.  Nothing here is locked.
*/
#ifndef BREVIK_OPALVNT_SETTINGS_H
#define BREVIK_OPALVNT_SETTINGS_H

#include <stdint.h>

#include "brevik/dstring.h"

/* Scopes of a setting: the current user's file and the machine's file. */
#define SETTINGS_USER    0
#define SETTINGS_MACHINE 1

/* The file name of the settings file in its folder. */
#define SETTINGS_FILE_NAME "settings.conf"

/* The variable that moves the machine scope's root folder (tests). */
#define SETTINGS_MACHINE_ROOT_VAR "BREVIK_MACHINE_CONFIG"

/*
** SettingsRead: looks the value up in the file of scope.  1 with out set to
** the value when found; 0 (out emptied) when the file, the key or the name
** is missing or the key path has no file.  Out of memory raises 0x80000002.
*/
int32_t SettingsRead(int32_t scope, const char *keyPath, const char *name, DString *out);

/*
** SettingsWrite: sets the value in the file of scope, creating the file and
** its folders when missing.  1 when the file was written; 0 when the key path
** has no file, a text holds a line break, or a folder or the file could not
** be written (the old file then stays as it was).  Out of memory raises
** 0x80000002.
*/
int32_t SettingsWrite(int32_t scope, const char *keyPath, const char *name, const char *value);

/*
** OpalForEachLine: calls fn(context, line) for each line of the text file
** at path (line ends LF, CR or CRLF, not passed on) until fn answers
** non-zero.  1 when the file was opened, 0 when it could not be (nothing
** raised).  A read failure (0x84000001) and out of memory (0x80000002)
** are raised into the caller's frame.
*/
typedef int (*OpalLineFunc)(void *context, const char *line);
int32_t OpalForEachLine(const char *path, OpalLineFunc fn, void *context);

/*
** The user's application-data folder: $XDG_CONFIG_HOME when it is absolute,
** else the home folder's ".config"; created (with its parents) when missing.
** 1 with out set to the folder, 0 when there is no home folder to put it in.
** The folder is named even when it could not be created.
*/
int32_t OpalConfigFolder(DString *out);

/*
** An XDG base folder: the variable's value when it is absolute, else the
** folder belowHome below the home folder.  1 with out set, 0 without a home.
*/
int32_t OpalXdgFolder(DString *out, const char *variable, const char *belowHome);

/*
** The user's home folder: $HOME when it is absolute, else the password
** database's entry for the user.  1 with out set, 0 when there is none.
*/
int32_t OpalHomeFolder(DString *out);

#endif
