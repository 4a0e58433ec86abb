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

/* ---- File services ----------------------------------------------------------
**
** NFileStartup: counted start of the file services; the first call makes
** the list of file-type providers.  1; 0 when that failed.  NFileShutdown:
** counted stop; the last call frees the providers.
** NFileInitServers: called by the plug-in host's start-up, once the host
** can register servers.
**
** Minimal form: only the file-type providers are kept; the path aliases,
** search paths, file references and virtual devices (the disk device
** "$file" and the host list of "virtualdevice" that NFileInitServers
** makes) come with the file services' own work.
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
