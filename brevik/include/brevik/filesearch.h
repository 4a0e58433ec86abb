/*
** Search paths and locating files (unit afile).
**
** Stored files name other files (textures, referenced scenes, sequences) by
** paths that may no longer be valid where the file is opened.  A search list
** is an ordered list of folders; the file layer keeps a stack of them whose
** top is used to find relative names.  A name that cannot be found directly
** is looked for through remembered redirections (a leading part of old paths
** that was found to live elsewhere) and the folders where earlier missing
** files turned up; finally the application's missing-file callback may
** supply a path, skip the file, skip every file of the same kind, or cancel.
** Redirect objects ("file.red") offer the same with their own folders, skip
** list and result cache.
**
** Paths compare as the platform compares them (FilePathsEqual: byte for
** byte, case counting); prefixes likewise.  The portable and the local form
** of a path are one text on this platform.
**
** Nothing here is locked: the lists, the stack and the redirect objects
** belong to the main thread.  The calling thread must own a checkpoint
** block.
*/
#ifndef BREVIK_FILESEARCH_H
#define BREVIK_FILESEARCH_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/export.h"
#include "brevik/ord.h"
#include "brevik/xcom.h"

typedef struct FileSearch FileSearch;

/* Locate results beside 0 (found where the name points) and 0x80000017
** (not found). */
#define NFILE_FOUNDELSEWHERE ((KxResult)0x06000002u) /* through a redirection, a redirect folder or the callback */
#define NFILE_E_SKIPPED      ((KxResult)0x86000001u) /* skipped by the callback or the skip list */
#define NFILE_E_CANCELLED    ((KxResult)0x80000007u) /* cancelled by the callback */

/* Answers of the missing-file callback. */
#define NFILE_ALT_CANCEL   0
#define NFILE_ALT_USE      1 /* use the path written to the out string */
#define NFILE_ALT_REMEMBER 2 /* use it and remember where it was found */
#define NFILE_ALT_SKIP     3
#define NFILE_ALT_SKIPALL  4 /* skip this and every later file of the kind */

/*
** The missing-file callback: (client data, portable name, kind, out path)
** -> one of the answers above; it runs on the caller's thread.
*/
typedef int32_t (*NFileAlternateFunc)(void *client, const char *name, const char *kind,
                                      DString *path);

/* ---- The redirect object ------------------------------------------------------------
**
** Object type "file.red", interface {05DACE30-BFA0-453C-AB7A-33DF35827A35};
** made by slot 31 of the file service.  Slots:
**   3  set reference flag (int32_t): non-zero makes slot 7 give alias
**      references
**   4  add folder (const char *path): appends the folder, or moves it to
**      the end; 0
**   5  locate (const char *name, const char *kind, char *buffer, int32_t
**      length): as NFileLocate with the object's lists; any result but 0 is
**      kept under the name, so a name is searched (and asked for) once
**   6  locate sequence (const char *pattern, const char *kind, int32_t
**      *first, int32_t *last, char *buffer, int32_t length): the same for a
**      sequence pattern, which is found when FileSeqFindBounds gives 1
**   7  reference (const char *path, char *buffer, int32_t length): with the
**      flag the portable reference (NFileReferenceDS with the object's
**      folders for the stack's top), without it the shortest path relative
**      to one of its folders, else the path
** For results of 0 or above the found path is copied to the buffer;
** 0x8000001e when it does not fit.
*/
#define FILEREDIRECT_IID_TEXT "05DACE30-BFA0-453C-AB7A-33DF35827A35"
#define FILERED_SLOT_SETREFFLAG 3
#define FILERED_SLOT_ADDFOLDER  4
#define FILERED_SLOT_LOCATE     5
#define FILERED_SLOT_LOCATESEQ  6
#define FILERED_SLOT_REFERENCE  7
typedef KxResult (*FileRedSetFlagFunc)(XObject self, int32_t flag);
typedef KxResult (*FileRedAddFolderFunc)(XObject self, const char *path);
typedef KxResult (*FileRedLocateFunc)(XObject self, const char *name, const char *kind,
                                      char *buffer, int32_t length);
typedef KxResult (*FileRedLocateSeqFunc)(XObject self, const char *pattern, const char *kind,
                                         int32_t *first, int32_t *last, char *buffer,
                                         int32_t length);
typedef KxResult (*FileRedReferenceFunc)(XObject self, const char *path, char *buffer,
                                         int32_t length);

BREVIK_BEGIN_DECLS

/* ---- Search lists -------------------------------------------------------------------
**
** FileSearchCreate: an empty list (raises 0x80000002).  FileSearchDestroy:
** frees it (null does nothing).
** FileSearchAdd: mode 0 appends the folder when absent; mode 1 puts it
** first, other modes last, moving it when present.  1 when added, 0 when it
** was present already.
** FileSearchRemove: removes the entry equal to the folder.
** FileSearchGetList: empties the array and appends each entry's text (the
** list's own texts, not copies) in order.
** FileSearchAbsolute: the first existing composition of the relative name
** below the folders, in order, into out; 1, or 0 (also for an absolute
** name).
** FileSearchRelative: the path relative to a folder of the list into out
** (FileMakeRelativeDS): flag 0 the first folder that works, non-zero the
** shortest result (the first of equal lengths); 1, or 0 (also for a
** relative path).
*/
BREVIK_API FileSearch *FileSearchCreate(void);
BREVIK_API void FileSearchDestroy(FileSearch *list);
BREVIK_API int32_t FileSearchAdd(FileSearch *list, const char *folder, int32_t mode);
BREVIK_API void FileSearchRemove(FileSearch *list, const char *folder);
BREVIK_API void FileSearchGetList(FileSearch *list, Ord *out);
BREVIK_API int32_t FileSearchAbsolute(FileSearch *list, const char *name, DString *out);
BREVIK_API int32_t FileSearchRelative(FileSearch *list, const char *path, DString *out,
                                      int32_t flag);

/* ---- The search path stack ------------------------------------------------------------
**
** NFileStartup makes the stack with one base list of its own; pushed lists
** stay their callers'.  The top is used by NFileLocate, NFilePathNext and
** NFileReferenceDS.
** NFilePathPush: makes the list the top (not copied).
** NFilePathPop: removes and returns the top; null when only the base list
** is left (it is never popped).
** NFilePathAdd: only while nothing is pushed: adds the folder to the base
** list, first with a non-zero flag, else last when absent; the result of
** FileSearchAdd, 0 while a list is pushed.
** NFilePathRemove: only while nothing is pushed, removes it from the base.
** NFilePathNext: null gives the top list's first folder, a folder the one
** after it; null at the end or for a folder not in the list.
** The last NFileShutdown destroys every list still on the stack, pushed
** ones too.
*/
BREVIK_API void NFilePathPush(FileSearch *list);
BREVIK_API FileSearch *NFilePathPop(void);
BREVIK_API int32_t NFilePathAdd(const char *folder, int32_t flag);
BREVIK_API void NFilePathRemove(const char *folder);
BREVIK_API const char *NFilePathNext(const char *previous);

/* ---- Locating ---------------------------------------------------------------------------
**
** A portable name is looked for, in order:
**   1. a leading alias that resolves: the alias's resolution (result 0);
**   2. otherwise the local name when it is absolute, else below each
**      folder of the top search list (0);
**   3. the redirections, newest first: a name that begins with a
**      redirection's old prefix, its rest below the new folder
**      (0x06000002);
**   4. the name's file part in the folders where missing files turned up,
**      most recent first (0x06000002);
**   5. without a callback or a kind: 0x80000017; a kind in the skip list:
**      0x86000001, not asking;
**   6. the callback: cancel 0x80000007, skip 0x86000001, skip all adds the
**      kind to the skip list (0x86000001); otherwise its path must exist
**      (0x80000017 when not) and the result is 0x06000002.  Answer 2 also
**      remembers the place: the longest tail of whole components that the
**      name and the found path share (at least the file name) maps the
**      name's part before it to the found path's part before it, and the
**      found file's folder goes first among the redirect folders.
**
** NFileLocate: locates name with the top search list and the global skip
** list; the found local path into buffer (PATH_MAX bytes), emptied on
** failure; 0x80000000 when a failure was raised inside.
** NFileLocateAny: an absolute name that exists is copied as it stands
** (0); any other is located.
** NFileSetAlternate: installs the missing-file callback (null removes it).
** NFileResetSkipAll: empties the global skip list.
** RedirectLocateDS, RedirectLocateSequenceDS: slots 5 and 6 of a redirect
** object into a string that grows until the path fits; the frame range is
** written (first, last may be null) only for results of 0 or above.
** 0x80000003 for an object that is no redirect object.
*/
BREVIK_API KxResult NFileLocate(char *buffer, const char *name, const char *kind);
BREVIK_API KxResult NFileLocateAny(char *buffer, const char *name, const char *kind);
BREVIK_API void NFileSetAlternate(NFileAlternateFunc callback, void *client);
BREVIK_API void NFileResetSkipAll(void);
BREVIK_API KxResult RedirectLocateDS(XObject redirect, DString *out, const char *name,
                                     const char *kind);
BREVIK_API KxResult RedirectLocateSequenceDS(XObject redirect, DString *out, const char *pattern,
                                             const char *kind, int32_t *first, int32_t *last);

/* ---- References ---------------------------------------------------------------------------
**
** NFileReferenceDS: the portable reference of a path into out, its text: a
** relative path as it stands; an absolute one below an alias folder (the
** aliasable system paths, the user aliases and other clients' aliases) as
** "alias:rest", the longest folder winning (the last offered of equal
** lengths); else the shortest path relative to a folder of the top search
** list; else the path.  Failures raised while a system path is computed
** pass to the caller's frame.
** NFileResolveRefDS: the existing file or folder a reference names, into
** out (emptied first), or null.  flags: 1 files, 2 folders (neither: both);
** tries 4 as it stands, 8 after alias resolution, 16 the alias-resolved
** reference below base (none of them given: all three, in that order);
** 0x20 base is a file, so its folder is used.  A candidate must be
** absolute and exist with an accepted type.
*/
BREVIK_API const char *NFileReferenceDS(DString *out, const char *path);
BREVIK_API const char *NFileResolveRefDS(DString *out, const char *reference, const char *base,
                                         int32_t flags);

BREVIK_END_DECLS

#endif
