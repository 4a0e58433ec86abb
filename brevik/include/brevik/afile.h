/*
** File names, sequences and path aliases (unit afile).
**
** Splitting a path into folder and file name, composing a name below a
** folder, extensions, legal names, folder tests, relative and unique
** paths, tile numbers, file dates, numbered file sequences, and turning a
** portable path that may begin with a path alias into a local path.
**
** On this platform the local and the portable path forms are the same
** text (see opalfile.h): "/" is the separator, a leading "/" makes a path
** absolute, "\" is an ordinary file-name byte and paths compare as bytes
** (case counts).  "name:rest" is an alias path only when name is an
** identifier that an alias client offers (see below); any other ":" is an
** ordinary character of a file name, so "/tmp/a:b" is a plain path.
**
** Fixed buffers hold PATH_MAX bytes (terminator included); results that do
** not fit are refused, never cut.
*/
#ifndef BREVIK_AFILE_H
#define BREVIK_AFILE_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/export.h"

BREVIK_BEGIN_DECLS

/*
** FileParseNameDS: splits path at its last "/" (or, when it has none, at
** the ":" that ends a leading alias) into the file name after it and the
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
** folder is empty, ends in "/" or is an alias name with its ":"), then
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
** NFileToLocalAlias: NFileToLocalAliasDS (below) into buffer (length
** bytes; a length below 1 means PATH_MAX bytes).  Returns buffer.  A buffer
** too short raises 0x8000001e into the caller's frame (null when there is
** none, buffer emptied); a failure raised while the folder is computed is
** passed on the same way.
*/
BREVIK_API char *NFileToLocalAlias(char *buffer, int32_t length, const char *path);

/* ---- Extensions and names ------------------------------------------------------
**
** The extension of a path is the text after its last "." when that dot
** lies after the last "/" and not right after it: "/a/.profile" and
** "/v1.2/readme" have none, "archive.tar.gz" has "gz"; a bare ".profile"
** (no "/" at all) has "profile".
**
** FileExtension: a pointer to the extension's dot within path, or null.
** FileGetExtensionDS: out becomes the extension without the dot and its
** text is returned; null (out cleared) when there is none.
** FileSetExtensionDS: when text has an extension equal to extension (case
** counts) nothing changes and the result is 0.  Otherwise the old
** extension and its dot are removed, and ".extension" is appended unless
** extension is null or empty; 1 when the text changed, else 0.  extension
** may be text's own.
** FilePathMakeLegalFilename: replaces each ":", "/", "\", "?" and "*" of
** text (and each "." with a non-zero flag) by "_" in place; 1 when nothing
** was replaced, 0 when something was.
** The DS forms raise out of memory (0x80000002) into the caller's frame.
*/
BREVIK_API const char *FileExtension(const char *path);
BREVIK_API const char *FileGetExtensionDS(const char *path, DString *out);
BREVIK_API int32_t FileSetExtensionDS(DString *text, const char *extension);
BREVIK_API int32_t FilePathMakeLegalFilename(char *text, int32_t flag);

/*
** FilePathIsChild: 1 when folder is one of the folders that splitting path
** again and again gives ("/a" and "/" for "/a/b"), and with a non-zero flag
** also when both are equal; else 0 (null for either gives 0).  A folder
** given with a final "/" (other than "/") never matches.
** FileMakeRelativeDS: when folder (not empty) begins path and path goes on
** with "/" (all of them skipped), or folder ends in "/" or ":", or path
** ends there, out becomes the rest of path (empty when both are equal) and
** the result is 1; otherwise out becomes path and the result is 0.  -1
** when a failure was raised inside (passed to the caller's frame).
*/
BREVIK_API int32_t FilePathIsChild(const char *path, const char *folder, int32_t flag);
BREVIK_API int32_t FileMakeRelativeDS(DString *out, const char *path, const char *folder);

/*
** FileMakeUniqueDS: out becomes the first of path's name below its folder,
** then "_1", "_2", ... before the extension, that names nothing existing
** ("/out/shot.png" with shot.png and shot_1.png there gives
** "/out/shot_2.png"; a path that does not exist is its own result); 0.
** 0x80000017 when path has no file name or its folder is empty or no
** existing folder.  Out of memory raises into the caller's frame.
*/
BREVIK_API KxResult FileMakeUniqueDS(DString *out, const char *path);

/*
** FileUDIM: the tile number of a file name: of the runs of decimal digits,
** with a non-zero flag the first, with 0 the last, whose value lies in 1001
** to 9999 ("tex.1001.v2.png" gives 1001, "t1002_1003.png" 1002 or 1003);
** 0 when there is none.  When the result is not 0 and position is not
** null, *position points at the first digit of that run.
*/
BREVIK_API int32_t FileUDIM(const char *name, int32_t flag, const char **position);

/*
** FileDateStringDS: out becomes the date of the file or folder at path,
** "%04d.%02d.%02d %02d:%02d:%02d" in local time (the later of its
** modification time and its birth time, or its status-change time where
** the file system keeps no birth time); 1.  0, with out cleared, when nothing has that
** name.
*/
BREVIK_API int32_t FileDateStringDS(const char *path, DString *out);

/* ---- Sequences ---------------------------------------------------------------
**
** A sequence pattern is a path whose last bracket group (the one closed by
** the last "]" of the text) is "[", n "#" characters (n may be 0) and "]":
** the text before the group is the prefix, the text after it the suffix, n
** the padding.  "shot.[####].exr" names shot.0001.exr, shot.0002.exr, ...
**
** FileSeqFindPattern: the pattern of one numbered file: the last digit run
** of the name without its extension (or, when that has none, of the
** extension) becomes a bracket group of as many "#" as it had digits
** ("/r/shot.0042.exr" gives "/r/shot.[####].exr", "/r/scan.007"
** "/r/scan.[###]").  1; 0 (out cleared) when the name has no digits.
** FileSeqFindBounds: scans the pattern's folder (aliases resolved) through
** a plain file reference (FileRefScan with 500 ms) for the files whose
** last digit run starts right after the prefix, with the prefix before it
** and the suffix after it (any number of digits); *first and *last get the
** lowest and highest frame (-1 and -1 when none matches; either may be
** null).  1 when first < last, so one frame alone gives 0.  A text that is
** not a pattern gives 0.
** FileSeqGenFilename: out becomes the prefix, the frame in decimal padded
** with zeros to the padding's width (a minus sign counts in the width),
** and the suffix; 1.  0, out untouched, when the text is not a pattern.
** Out of memory raises into the caller's frame.
*/
BREVIK_API int32_t FileSeqFindPattern(const char *path, DString *out);
BREVIK_API int32_t FileSeqFindBounds(const char *pattern, int32_t *first, int32_t *last);
BREVIK_API int32_t FileSeqGenFilename(const char *pattern, int32_t frame, DString *out);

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
** when a client of priority 99 or less offers the name, with or without a
** folder (every system path, "project" too, the application's aliases and
** the kits), before NFileStartup, or when the name is no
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
** NFileStartup: counted start of the file layer; only the call that raises
** the count from 0 works.  It starts the ports, the math library (with the
** thread layer) and the value types, makes the skip list, the alias client
** and user alias lists, the redirections and redirect folders, the search
** path stack with its base list, the defined and temporary file types and
** the file-type providers (the temporary types' provider first), the
** asynchronous scan port and its queue with one worker thread, adds the two
** built-in alias clients (system paths at 0, user aliases at 100) and
** defines the object types "fileDev", "exFileRef" and "file.red", the
** alias "virtualdevice" as a class, and the two file services of "global"
** (brevik/filesvc.h).  1; 0 when that failed (what was made is undone and
** the count stays 0).
** NFileShutdown: counted stop; the last call withdraws every queued scan
** job, waits for the running one, then drops the scan port (and the
** deliveries still queued on it) and the queue, destroys the virtual
** device list, frees every list above (pushed search lists too) and the
** stored value of every system path, and stops what the start started.  A
** stop without a start does nothing.
** NFileInitServers: called by the plug-in host's start-up: registers the
** disk device as the built-in server "$file" of class "virtualdevice" and
** makes the host list of that class, whose destruction is armed on the
** caller's frame for a failure.  The list is destroyed when the host shuts
** down or at the last NFileShutdown, whichever comes first.  Raises what
** the host raises.
**
** StagedFileStartup: finishes the file moves staged in the "temp" folder by
** the previous run: the list "KxStagedFiles.txt" there holds pairs of
** lines, a source and a destination.  A pair is applied (the source copied
** over the destination, then deleted) only when the source, resolved
** (".", ".." and links), lies inside the "temp" folder and the destination
** inside the "kits" folder ("folder/" as a whole prefix); the first pair
** that breaks the rule, or holds a line of 512 bytes or more, ends the
** processing.  The list is deleted, applied or not.  Nothing without a
** "temp" folder or a list; without a "kits" folder no pair is applied.  1.
*/
BREVIK_API int32_t NFileStartup(void);
BREVIK_API void NFileShutdown(void);
BREVIK_API void NFileInitServers(void);
BREVIK_API int32_t StagedFileStartup(void);

/* ---- File types ---------------------------------------------------------------
**
** A file type of a class (such as "scene" or an image class) has a name
** (its loader's or saver's), a description, a file-name pattern and a
** default extension, addressed by a field index: 0 description, 1
** pattern, 2 extension.  Types come from explicit definitions, from the
** temporary types of the class "$temp" (set up for one file dialog), and
** from additional providers that publish the types of their servers:
** lookup(class, name, field) gives a text or null; scan(class, field,
** visit, client) calls visit(client, description, field text, name) for
** each type of the class and returns an integer.  Classes and names
** compare case-sensitively.  Nothing before NFileStartup.
**
** FileTypeDefine: adds a type (copies of the texts) before the earlier
** ones; without an extension the extension is the run of up to three
** ASCII letters or digits from the pattern's third character ("*.tga"
** gives "tga", "*.jpeg" "jpe").  1; 0 before NFileStartup.
** FileTypeLookup: with a name, the field of the newest defined type of
** that class and name, else the first text a provider gives, in order of
** registration (the temporary types' provider first); null when none
** answers.  Without a name and with field 1, every pattern of the class
** (FileTypeScan) joined by ";", in the calling thread's rolling buffer
** (valid until that buffer wraps); else null.
** FileTypeScan: visit for each defined type of the class whose field is
** not null, newest first, then every provider's scan in order; the last
** provider's result.
** FileTypeTempAdd: appends a temporary type (copies of the four texts).
** FileTypeTempReset: frees every temporary type.
** FileTypeSetAdditional: appends a provider.
** Out of memory raises 0x80000002 into the caller's frame.
*/
typedef void (*FileTypeVisitFunc)(void *client, const char *description, const char *text,
                                  const char *name);
typedef const char *(*FileTypeLookupFunc)(const char *cls, const char *name, int32_t field);
typedef int32_t (*FileTypeScanFunc)(const char *cls, int32_t field, FileTypeVisitFunc visit,
                                    void *client);

BREVIK_API int32_t FileTypeDefine(const char *cls, const char *name, const char *description,
                                  const char *pattern, const char *extension);
BREVIK_API const char *FileTypeLookup(const char *cls, const char *name, int32_t field);
BREVIK_API int32_t FileTypeScan(const char *cls, int32_t field, FileTypeVisitFunc visit,
                                void *client);
BREVIK_API void FileTypeTempAdd(const char *name, const char *description, const char *pattern,
                                const char *extension);
BREVIK_API void FileTypeTempReset(void);
BREVIK_API void FileTypeSetAdditional(FileTypeLookupFunc lookup, FileTypeScanFunc scan);

BREVIK_END_DECLS

#endif
