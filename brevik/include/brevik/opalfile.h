/*
** Platform files, directories and path forms (unit opalvnt).
**
** The platform layer's file calls: attributes and their display texts,
** folder scans, type and access tests, delete, rename, copy, folder
** creation, starting programs and handing files to the desktop, and the
** conversions between the local path form, the neutral form that the
** engine stores, and "file://" addresses.
**
** Path forms on Linux:
**
**   - "/" is the separator; a path that begins with "/" is absolute, any
**     other path is relative to the current folder.
**   - The root "/" takes the place of a drive root: its attribute record
**     has type 0, zero times and size -1.0, and it is never asked of the
**     file system.  There are no network roots: "//x" is "/x".  Whether a
**     path lies on a network file system is asked of statfs.
**   - Paths compare case-sensitively (FilePathsEqual).  OPAL_FileNCmp keeps
**     its ASCII-case-insensitive compare, because callers use it on text.
**   - The neutral form of a local path is the path itself ("/a/b"); a
**     relative path stays relative.  "name:rest" counts as an alias path
**     only where the name is a known alias (see afile.h), so a Linux file
**     name holding ":" is never taken apart.
**   - Addresses: FileToURL gives "file://" followed by the absolute path
**     ("file:///a/b"); FileFromURL gives the text after "file://" of a
**     "file:///" address, keeping its leading "/".
**   - "/" and ":" lie below every trail-byte range of the interface
**     encodings, so byte scans for them never split a character.
**
** Fixed path buffers hold PATH_MAX bytes (terminator included); a path
** that does not fit is refused, never cut.
**
** Times in the attribute record are the platform's file times: 100 ns
** units since 1601-01-01 UTC, split into high and low 32 bits.  The
** creation time is the birth time where the file system records one, else
** the last status change.
**
** Failures are returned, not raised, except where a function says so.
*/
#ifndef BREVIK_OPALFILE_H
#define BREVIK_OPALFILE_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/export.h"

BREVIK_BEGIN_DECLS

/*
** File attribute record, filled by OPAL_FileGetAttr and OPAL_FileScanDir.
** type: 0 the root "/", 1 a file (anything not a folder), 2 a folder.
** size: bytes of a file (exact up to 2^53), -1.0 for a folder or the root.
*/
typedef struct OPAL_FileAttr {
  int32_t type;
  uint32_t writeHigh;   /* last-write time, high 32 bits */
  uint32_t writeLow;    /* last-write time, low 32 bits */
  uint32_t createHigh;  /* creation time, high 32 bits */
  uint32_t createLow;   /* creation time, low 32 bits */
  double size;
} OPAL_FileAttr;

/* Scan callback: (user data, the entry's path, its attributes). */
typedef void (*OPAL_FileScanFunc)(void *user, const char *path, const OPAL_FileAttr *attr);

/* ---- Comparison and tests ------------------------------------------------ */

/*
** OPAL_FileNCmp: compares at most n bytes of a and b ignoring ASCII case;
** the difference of the first differing bytes after lower-casing A to Z
** (as unsigned bytes), 0 when equal.  Null reads as the empty text.
*/
BREVIK_API int32_t OPAL_FileNCmp(const char *a, const char *b, int32_t n);

/* FilePathsEqual: 1 when the two paths are the same text (case-sensitive), else 0. */
BREVIK_API int32_t FilePathsEqual(const char *a, const char *b);

/* FileIsAbsolute: 1 for a path that begins with "/", else 0. */
BREVIK_API int32_t FileIsAbsolute(const char *path);

/*
** FileIsNetworkPath: 1 when the path (or, for a path that does not exist,
** its nearest existing folder) lies on a network file system (NFS, SMB/CIFS,
** AFS, Coda, 9P, Ceph), else 0.
*/
BREVIK_API int32_t FileIsNetworkPath(const char *path);

/*
** FileTestType: 2 for the root and for a folder, 1 for anything else that
** exists (a dangling symbolic link too), 0 when nothing has that name.
** Symbolic links are followed.
*/
BREVIK_API int32_t FileTestType(const char *path);

/*
** FileIsSpecial: 1 when path names something that exists (symbolic links
** followed) other than a regular file: a device, a pipe, a socket, a
** folder; else 0.  A saver that writes a temporary file and renames it
** over its target writes such a name as it stands instead, since the
** rename would put a file in its place.
*/
BREVIK_API int32_t FileIsSpecial(const char *path);

/* FileTestMode: 0 missing, 1 exists but not writable, 3 readable and writable. */
BREVIK_API int32_t FileTestMode(const char *path);

/* ---- Attributes ----------------------------------------------------------- */

/*
** OPAL_FileGetAttr: fills *attr for path: 1 when filled, 0 when nothing has
** that name (*attr untouched).  The root gives type 0, zero times and size
** -1.0 without asking the file system.  Symbolic links are followed; a
** dangling link describes the link itself.
*/
BREVIK_API int32_t OPAL_FileGetAttr(const char *path, OPAL_FileAttr *attr);

/*
** OPAL_FileScanDir: calls fn(user, path, attributes) for every entry of the
** folder except "." and "..", in the file system's order, not recursing;
** path is the folder and the entry name joined by "/" (an empty folder
** scans the current folder and passes bare names).  Entries are described
** without following symbolic links, so a link to a folder reads as a file.
** A null folder calls fn once, for the root "/".  A folder that cannot be
** opened calls nothing.  Runs inside a checkpoint frame: a failure raised
** by fn ends the scan and is not passed on.
*/
BREVIK_API void OPAL_FileScanDir(const char *folder, OPAL_FileScanFunc fn, void *user);

/*
** OPAL_FileStringAttr: sets out to a display text of the entry.
**   mode 0: the name: "/" for the root, else the file-name part of path
**           capitalised (ParloCapitalize, mixed case kept);
**   mode 1: the later of the record's last-write and creation times in
**           local time, "%04d.%02d.%02d %02d:%02d:%02d";
**   other modes leave out unchanged.
** Out of memory raises 0x80000002 into the caller's frame.
*/
BREVIK_API void OPAL_FileStringAttr(const char *path, const OPAL_FileAttr *attr, DString *out,
                                    int32_t mode);

/* ---- Path forms ------------------------------------------------------------ */

/*
** FileStringToLocal, FileStringFromLocal: copy source (null as empty) into
** destination unchanged, which must hold strlen(source) + 1 bytes; return
** destination.  The DS forms set the dynamic string to a copy and return
** its text.  The DS forms raise 0x80000002 into the caller's frame when
** out of memory.
*/
BREVIK_API char *FileStringToLocal(const char *source, char *destination);
BREVIK_API char *FileStringFromLocal(const char *source, char *destination);
BREVIK_API const char *FileStringToLocalDS(const char *source, DString *out);
BREVIK_API const char *FileStringFromLocalDS(const char *source, DString *out);

/*
** FileToURL: out becomes "file://" followed by the absolute form of the
** local path (a relative path is taken below the current folder); returns
** the text.  No characters are escaped.
** FileFromURL: 1 when text holds "file:///": out becomes the text after the
** "file://" of its first occurrence (so it begins with "/"); else 0 and out
** is left as it was.
** Both raise 0x80000002 into the caller's frame when out of memory.
*/
BREVIK_API const char *FileToURL(DString *out, const char *path);
BREVIK_API int32_t FileFromURL(DString *out, const char *text);

/*
** NFileFromLocal, NFileToLocal: the neutral (or local) form of path in
** buffer, which holds PATH_MAX bytes; returns buffer.  On this platform
** both forms are the same text.  A path that does not fit gives the empty
** text.
** NFileFromLocalDS, NFileToLocalDS: the same into a dynamic string,
** returning its text.  NFileToLocalDS gives the empty text for a path
** "project:..." while the system path "project" is not set.  Out of memory
** raises 0x80000002 into the caller's frame.
*/
BREVIK_API char *NFileFromLocal(char *buffer, const char *path);
BREVIK_API char *NFileToLocal(char *buffer, const char *path);
BREVIK_API const char *NFileFromLocalDS(DString *out, const char *path);
BREVIK_API const char *NFileToLocalDS(DString *out, const char *path);

/* ---- Changing the file system --------------------------------------------- */

/*
** FileDelete: removes a folder (which must be empty) or unlinks anything
** else; a symbolic link is removed itself, never what it points to.
** 1 on success, 0 on failure.
*/
BREVIK_API int32_t FileDelete(const char *path);

/*
** DirDelete: cleans a folder of temporary files.  Only entries named
** "*.tmp" (and not beginning with ".") are removed: a file or symbolic link
** is unlinked (a link's target is never touched), a folder is cleaned the
** same way and then removed.  When nothing in the folder matches (or the
** folder does not exist) the result is 1 and the folder stays.  Otherwise,
** after every match was removed, the folder itself is removed: 1 on
** success, 0 when anything failed (so a folder that holds other entries
** stays and gives 0).  Symbolic links inside the folder are never followed.
*/
BREVIK_API int32_t DirDelete(const char *folder);

/*
** FileRename: moves or renames oldPath to newPath, replacing an existing
** target.  Across file systems a file is copied (FileMakeCopy with
** overwrite) and the original removed; a folder cannot move across file
** systems.  1 on success, 0 on failure.
*/
BREVIK_API int32_t FileRename(const char *oldPath, const char *newPath);

/*
** FileMakeTemporary: creates a new, empty file beside path (in its folder)
** to write what is then renamed over path: named "<name>.XXXXXX.tmp", the
** six characters chosen (mkstemps) so that no existing file is ever taken,
** with the permission bits of path when it exists, else those of a new file
** (0666 less the umask).  Its name goes into out.  1; 0 when it cannot be
** made (out emptied).  Raises 0x80000002.
*/
BREVIK_API int32_t FileMakeTemporary(const char *path, DString *out);

/*
** FileMakeCopy: copies the file source to target, keeping its last-write
** time; a new target gets the source's permission bits less the umask.  Without overwrite an existing target (a
** dangling link too) makes it fail; with overwrite an existing target is
** replaced, except when it is the source itself.  A copy that fails half
** way removes the target.  1 on success, 0 on failure.
*/
BREVIK_API int32_t FileMakeCopy(const char *source, const char *target, int32_t overwrite);

/*
** FileMakeDir: makes the folder path and every missing folder above it,
** outermost first.  Results:
**   0           made (the root "/" gives 0 as well);
**   0x80000017  a folder of the path cannot be found (ENOENT), or the path
**               is empty;
**   0x8000001b  the folder already exists;
**   0x80000009  permission denied (EACCES, EPERM);
**   0x80000003  a folder above it exists but is not a folder;
**   0x80000000  any other failure (a path too long, for one).
** Repeated and trailing "/" are ignored.
*/
BREVIK_API KxResult FileMakeDir(const char *path);

/* ---- The desktop and other programs ------------------------------------------ */

/*
** FileRevealInFileViewer: shows the folder that contains the neutral path
** (aliases resolved, NFileToLocalAlias) in the desktop's file browser, by
** starting "xdg-open" with its "file://" address.  1 when the browser was
** started, else 0.
*/
BREVIK_API int32_t FileRevealInFileViewer(const char *path);

/*
** FileOpenWithDefaultApp: hands the file named by the neutral path (aliases
** resolved) to its default application through "xdg-open" with its
** "file://" address.  0 for a path that resolves to the empty text; 1 when
** xdg-open was started.
*/
BREVIK_API int32_t FileOpenWithDefaultApp(const char *path);

/*
** FileExecute: starts a program.  words is a null-terminated list of at
** most 128 texts: the program (a neutral path, aliases resolved; found
** through PATH when it holds no "/") and its arguments, which reach the
** program exactly as given (no shell, no command line).  The new process
** inherits no descriptor beyond standard input, output and error; when
** visible is 0 it runs in a session of its own with all three on
** /dev/null.  It is not waited for.  1 when the process was started; 0 for
** an empty or over-long list, or when starting failed, which prints
** "FileExecute() call to CreateProcess() failed with error code %d\n" with
** the errno value.
*/
BREVIK_API int32_t FileExecute(const char *const *words, int32_t visible);

/*
** FileSetHidden: on Linux a file is hidden when its name begins with ".",
** which only a rename changes; the caller's path would then no longer name
** the file, so nothing is ever renamed.  Results:
**   -1  nothing has that name;
**   hidden set:   2 already hidden; 0 not hidden (cannot be hidden);
**   hidden clear: 0 not hidden;    0 hidden (cannot be shown).
*/
BREVIK_API int32_t FileSetHidden(const char *path, int32_t hidden);

/* MacSetFileType: file type and creator codes; does nothing on this platform. */
BREVIK_API void MacSetFileType(const char *path, uint32_t type, uint32_t creator);

BREVIK_END_DECLS

#endif
