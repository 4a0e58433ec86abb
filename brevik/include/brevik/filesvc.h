/*
** The file services on the "global" object (unit afile).
**
** NFileStartup adds two interfaces to "global" through which plug-ins use
** the file layer: the current one, which writes its results into caller
** buffers of a given length, and an older one with fixed buffers of
** FILESVC_OLD_BUFFER bytes.  Find them with
**
**     XObject global = XObjectAllocate("global", NULL, NULL);
**     XObject svc = XObjectQuery(global, GUIDLookup(FILESERVICE_IID_TEXT));
**
** Every method takes its interface pointer first.  Results are KxResult
** codes unless stated: a result that does not fit its buffer gives
** 0x8000001e, and questions answer 0 for yes and 1 for no.  The methods
** catch what is raised inside them and return its code.
*/
#ifndef BREVIK_FILESVC_H
#define BREVIK_FILESVC_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/xcom.h"

#define FILESERVICE_IID_TEXT    "742B3D3D-1151-4AB7-AF4F-668D18468D7F"
#define FILESERVICEOLD_IID_TEXT "D792F5C0-0555-4FC7-832C-D200CDA42D97"

/* The older service's fixed buffers. */
#define FILESVC_OLD_BUFFER 1024

/*
** The current service.  "buffer, length" is a caller buffer.
**   3  system path (const char *name, const char **out): 0x80000017 when the
**      name is unknown or the folder none or empty
**   4  is absolute (path)               5  paths equal (a, b)
**   6  path part (path, int32_t part, buffer, length): 0 the folder, 1 the
**      file name, 2 the name without extension, 3 the extension
**      (0x80000017 without one); other parts 0x80000003
**   7  compose (name, folder, buffer, length): an absolute or empty name is
**      a failed check, 0x80000003
**   8  set extension (path, extension, buffer, length)
**   9  make relative (path, folder, buffer, length): 0x80000000 when the
**      path is not below the folder
**   10 make unique (path, buffer, length): FileMakeUniqueDS's 0x80000017
**   11 make folder (path): FileMakeDir's result
**   12 test type (path, int32_t *type or null): 0 exists, 1 not
**   13 test mode (path, int32_t *mode or null): 0
**   14 rename (from, to)  15 copy (from, to, int32_t overwrite)
**   16 delete (path)      17 delete folder (path)
**   18 open with the default application (path)
**   19 reveal in the file viewer (path)
**   20 execute (const char *const *words, int32_t visible, void *extra):
**      FileExecute with the argument vector, never through a shell
**      (14 to 20: 0, or 0x80000000 on failure)
**   21 to URL (path, buffer, length)
**   22 from URL (url, buffer, length): 0x80000017 for another URL
**   23 to portable (local, buffer, length)
**   24 to local (portable, buffer, length)
**   25 to local with alias (portable, buffer, length)
**   26 file reference (path, XObject *out): an "exFileRef" over
**      FileRefCreateV
**   27 sequence pattern (path, buffer, length): 0x80000017 without digits
**   28 sequence bounds (pattern, int32_t *first, int32_t *last): 0 when both
**      are 0 or above, else 0x80000017
**   29 sequence file name (pattern, int32_t frame, buffer, length):
**      0x80000017 when the text is no pattern
**   30 date text (path, buffer, length): 0x80000000 when nothing is there
**   31 create redirect (XObject *out): a new "file.red" object
**   32 make legal file name (char *text, int32_t flag): 1 when something
**      was replaced, 0 when the text was legal
*/
typedef KxResult (*FileSvcSystemPathFunc)(XObject self, const char *name, const char **out);
typedef KxResult (*FileSvcPathFunc)(XObject self, const char *path);
typedef KxResult (*FileSvcTwoPathsFunc)(XObject self, const char *a, const char *b);
typedef KxResult (*FileSvcPartFunc)(XObject self, const char *path, int32_t part, char *buffer,
                                    int32_t length);
typedef KxResult (*FileSvcTwoToBufferFunc)(XObject self, const char *a, const char *b,
                                           char *buffer, int32_t length);
typedef KxResult (*FileSvcToBufferFunc)(XObject self, const char *path, char *buffer,
                                        int32_t length);
typedef KxResult (*FileSvcTestFunc)(XObject self, const char *path, int32_t *out);
typedef KxResult (*FileSvcCopyFunc)(XObject self, const char *from, const char *to,
                                    int32_t overwrite);
typedef KxResult (*FileSvcExecuteFunc)(XObject self, const char *const *words, int32_t visible,
                                       void *extra);
typedef KxResult (*FileSvcObjectFunc)(XObject self, const char *path, XObject *out);
typedef KxResult (*FileSvcBoundsFunc)(XObject self, const char *pattern, int32_t *first,
                                      int32_t *last);
typedef KxResult (*FileSvcFrameFunc)(XObject self, const char *pattern, int32_t frame,
                                     char *buffer, int32_t length);
typedef KxResult (*FileSvcCreateFunc)(XObject self, XObject *out);
typedef KxResult (*FileSvcLegalFunc)(XObject self, char *text, int32_t flag);

/*
** The older service; buffers hold FILESVC_OLD_BUFFER bytes unless a length
** is given.
**   3  system path (const char *name, const char **out): 0x80000017 when
**      the folder is none
**   4  default folder (int32_t flag) -> const char *: FileSystemDefaultIO
**   5  is absolute (path)               6  paths equal (a, b)
**   7  parse name (path, char *name or null, char *folder or null): 0
**   8  compose (char *out, name, folder): 0
**   9  make relative (char *out, path, folder): 0, or 0x80000000 with out
**      untouched
**   10 make unique (char *inout): the variant copied back (empty when
**      there is none); FileMakeUniqueDS's result
**   11 extension (path, const char **out): 0 and the extension's dot
**      within path, or 0x80000017 and null
**   12 set extension (char *inout, extension): 1 when the text has that
**      extension (unchanged); otherwise the old extension's letters are
**      replaced (the dot kept) or "." and the extension appended: 0
**   13 make folder   14 test type   15 test mode   16 rename   17 copy
**   18 delete   19 delete folder   20 open with the default application
**   21 reveal in the file viewer   22 execute: as slots 11 to 20 above
**   23 to URL (path, buffer, length)
**   24 from URL (url, buffer, length): 0x80000017 for another URL
**   25 to portable (char *out, local) -> out
**   26 to local (char *out, portable) -> out
**   27 to local with alias (char *out, portable) -> out, or null on failure
**   28 file reference (path, XObject *out)
*/
typedef const char *(*FileSvcOldDefaultFunc)(XObject self, int32_t flag);
typedef KxResult (*FileSvcOldParseFunc)(XObject self, const char *path, char *name, char *folder);
typedef KxResult (*FileSvcOldComposeFunc)(XObject self, char *out, const char *a, const char *b);
typedef KxResult (*FileSvcOldInOutFunc)(XObject self, char *inout);
typedef KxResult (*FileSvcOldExtensionFunc)(XObject self, const char *path, const char **out);
typedef KxResult (*FileSvcOldSetExtFunc)(XObject self, char *inout, const char *extension);
typedef char *(*FileSvcOldConvertFunc)(XObject self, char *out, const char *path);

#endif
