/*
** File names and path aliases (unit afile).
**
** Splitting a path into folder and file name, composing a name below a
** folder, and turning a neutral path that may begin with a path alias into
** a local path.
**
** These are minimal versions that the application-services unit completes:
** the only aliases known here are the system path names ("temp:",
** "resource:", ... see syspath.h, matched ignoring ASCII case), resolved
** through FileSystemPath.  "name:rest" is an alias path only when name is
** such a known alias; any other ":" is an ordinary character of a Linux file
** name.  On this platform the local and the neutral path forms are the same
** text (see opalfile.h), "/" is the separator and a leading "/" makes a path
** absolute.
**
** Fixed buffers hold PATH_MAX bytes (terminator included); results that do
** not fit are refused, never cut.
*/
#ifndef BREVIK_AFILE_H
#define BREVIK_AFILE_H

#include <stdint.h>

#include "brevik/dstring.h"
#include "brevik/export.h"

BREVIK_BEGIN_DECLS

/*
** FileParseNameDS: splits path at its last "/" (or, when it has none, at
** the ":" that ends a known alias) into the file name after it and the
** folder before it; either output may be null.  The folder of a name
** directly below the root is "/" ("/f" gives "f" and "/"), of a name right
** after an alias the alias ("temp:f" gives "f" and "temp:").  A path with
** neither gives the whole path as the name and the empty folder.  A null
** path reads as empty.  Runs in a checkpoint frame; out of memory is
** passed to the caller's frame.
*/
BREVIK_API void FileParseNameDS(const char *path, DString *name, DString *folder);

/*
** FileParseName: the same split into fixed buffers of PATH_MAX bytes
** (either may be null).  A path of PATH_MAX bytes or more gives two empty
** texts.
*/
BREVIK_API void FileParseName(const char *path, char *name, char *folder);

/*
** FilePathComposeDS: out becomes name below folder: folder, a "/" (unless
** folder is empty, ends in "/" or is a known alias with its ":"), then
** name; result 1.  An absolute name is copied unchanged and an empty or
** null name gives folder unchanged, both with result 0.  -1 when a failure
** was raised inside (out is left as it was).  name and folder may point
** into out.
*/
BREVIK_API int32_t FilePathComposeDS(DString *out, const char *name, const char *folder);

/*
** FilePathCompose: the same into a buffer of PATH_MAX bytes; -1 (and the
** empty text) when the result does not fit or a failure was raised.
*/
BREVIK_API int32_t FilePathCompose(char *out, const char *name, const char *folder);

/*
** NFileToLocalAlias: the local form of a neutral path into buffer (length
** bytes; a length below 1 means PATH_MAX bytes).  "name:rest" whose name is
** a system path with a folder gives rest composed below that folder
** (FilePathComposeDS: an empty rest gives the folder itself, an absolute
** rest stands alone); any other path converts as NFileToLocalDS does.
** Returns buffer.  A buffer too short raises 0x8000001e into the caller's
** frame (null when there is none, buffer emptied); a failure raised while
** the folder is computed is passed on the same way.
*/
BREVIK_API char *NFileToLocalAlias(char *buffer, int32_t length, const char *path);

/* ---- Path aliases ------------------------------------------------------------
**
** A portable path "name:rest" begins with an alias when name is an
** identifier (an ASCII letter, then letters, digits or "_") that an alias
** client offers.  Alias clients form one list in ascending priority (a
** client added with a priority equal to others goes after them).  A
** client's resolver is called as resolver(match, data, flag): it calls
** match(data, alias name, folder) for each alias it offers, in its own
** order, and returns the first non-null result of match (null when every
** call gave null).  flag asks the system-path client to offer only the
** indexes that may be aliased (FileSystemPathCanBeAliased); other clients
** may use or ignore it.
**
** The built-in clients (added by NFileStartup): priority 0 offers every
** system path, index by index, each with its FileSystemPath value (computed
** on the way); priority 100 offers the user aliases in order of addition.
** The application offers its aliases at priority 10 and the configuration
** database its kits at 90.
*/
typedef const char *(*PathAliasMatchFunc)(void *data, const char *name, const char *folder);
typedef const char *(*PathAliasResolveFunc)(PathAliasMatchFunc match, void *data, int32_t flag);

typedef struct PathAliasClient {
  int32_t priority;
  PathAliasResolveFunc resolver;
} PathAliasClient;

typedef struct UserPathAlias {
  char *name;   /* owned */
  char *folder; /* owned */
} UserPathAlias;

/*
** NFileAddAliasClient: adds resolver to the client list at priority.
** Ignored before NFileStartup and for a null resolver.  Out of memory
** raises 0x80000002.
*/
BREVIK_API void NFileAddAliasClient(PathAliasResolveFunc resolver, int32_t priority);

/*
** NFileGetAlias: the folder of the alias name (ASCII case ignored): the
** clients of priority 999 or less are asked in list order, an offer whose
** folder is null is passed over, and the first folder found wins.  Null
** when no client offers the name.  A failure raised while a system path is
** computed passes to the caller's frame.
*/
BREVIK_API const char *NFileGetAlias(const char *name, int32_t flag);

/*
** NFileSetUserAlias: adds, replaces or removes a user alias.  0 (refused)
** when a client of priority 99 or less offers the name (every system path,
** the application's aliases and the kits) or when the name is no
** identifier ("warn: ident '%s' is not a valid internal string.\n" above
** debug level 2).  A user alias of exactly that name (case counts) gets the
** new folder, or is removed when folder is empty or null; with no such
** alias an empty or null folder does nothing; else the alias is appended.
** 1 when done.  Out of memory raises 0x80000002.
** NFileClearUserAliases: removes every user alias.
*/
BREVIK_API int32_t NFileSetUserAlias(const char *name, const char *folder);
BREVIK_API void NFileClearUserAliases(void);

/*
** NFileToLocalAliasDS: the local form of a portable path into out; returns
** out's text.  When the text before the first ":" names an alias
** (NFileGetAlias with flag 0, so "exename" and "project" resolve too) the
** rest is composed below the alias's folder (FilePathComposeDS: an empty
** rest gives the folder itself, an absolute rest stands alone); any other
** path converts as NFileToLocalDS does.  Failures raised inside pass to the
** caller's frame.
*/
BREVIK_API const char *NFileToLocalAliasDS(DString *out, const char *path);

/* ---- File services ----------------------------------------------------------
**
** NFileStartup: counted start of the file services.  Only the call that
** raises the count from 0 works: it makes the alias client list with the
** two built-in clients (system paths at priority 0, user aliases at 100),
** the user alias list and the list of file-type providers.  1; 0 when that
** failed (what was made is freed again and the count stays 0).
** NFileShutdown: counted stop; the last call frees the alias clients, the
** user aliases, the providers and the stored value of every system path.
** A stop without a start does nothing.
** NFileInitServers: called by the plug-in host's start-up, once the host
** can register servers.
**
** Not yet complete: search paths, file references, folder scans, defined
** and temporary file types, the virtual devices (the disk device "$file"
** and the host list of "virtualdevice" that NFileInitServers makes), the
** object types and the file service interfaces come with the file
** services' own work.
*/
BREVIK_API int32_t NFileStartup(void);
BREVIK_API void NFileShutdown(void);
BREVIK_API void NFileInitServers(void);

/* ---- File types ---------------------------------------------------------------
**
** A file type of a class (such as "scene" or an image class) has a name
** (its loader's or saver's), a description, a file-name pattern and a
** default extension, addressed by a field index: 0 description, 1
** pattern, 2 extension.  Additional providers publish the types of their
** servers: lookup(class, name, field) gives a text or null; scan(class,
** field, visit, client) calls visit(client, description, field text, name)
** for each type of the class and returns an integer.
**
** FileTypeSetAdditional: appends a provider (after NFileStartup; nothing
** before).  Out of memory raises 0x80000002.
** FileTypeLookup: with a name, the first text a provider gives, in order of
** registration; null without a name or when none answers.
** FileTypeScan: every provider's scan in order; the last one's result (0
** without providers).
**
** Minimal form: only the providers; defined and temporary types and the
** joined patterns of a class come with the file types' own work.
*/
typedef void (*FileTypeVisitFunc)(void *client, const char *description, const char *text,
                                  const char *name);
typedef const char *(*FileTypeLookupFunc)(const char *cls, const char *name, int32_t field);
typedef int32_t (*FileTypeScanFunc)(const char *cls, int32_t field, FileTypeVisitFunc visit,
                                    void *client);

BREVIK_API void FileTypeSetAdditional(FileTypeLookupFunc lookup, FileTypeScanFunc scan);
BREVIK_API const char *FileTypeLookup(const char *cls, const char *name, int32_t field);
BREVIK_API int32_t FileTypeScan(const char *cls, int32_t field, FileTypeVisitFunc visit,
                                void *client);

BREVIK_END_DECLS

#endif
