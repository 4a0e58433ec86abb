/*
** File references, virtual devices and asynchronous folder scans (unit
** afile).
**
** A FileRef is a reference-counted handle on a file or folder path.  It is
** resolved lazily, on its first query, by walking the path through virtual
** devices: the disk is one device (the built-in server "$file" of class
** "virtualdevice"), and plug-ins may add devices that open a file as a
** folder (an archive, say), so that a reference can point inside it.  A
** folder reference can be scanned for its children, which are references
** of their own, in two lists (files and folders); the files can be read in
** scan order or sorted by display name, size or date.
**
** A path is split into components when the reference is made: the first
** is the deepest folder of the path that exists on disk (the whole path
** when it is an existing folder), each further one is one name of the
** rest.  "/d/a.zip/sub/x.png" with "/d" on disk gives "/d", "a.zip", "sub"
** and "x.png".  Paths are local paths; aliases are not resolved here.
**
** A plain reference (FileRefCreate) never opens plug-in devices; a
** reference made with FileRefCreateV may.  Inside a plug-in device a file
** in the middle of a path is extracted below the "temp" system path (see
** FileRefResolve) so that another device can open it.
**
** A reference belongs to one thread at a time; its reference count is
** changed atomically, so holders on different threads may drop theirs.
** Resolution keeps its state: a reference reflects the file system as it
** was when first resolved, while scans refresh the children (see
** FileRefScan).  The calling thread must own a checkpoint block.
*/
#ifndef BREVIK_FILEREF_H
#define BREVIK_FILEREF_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/export.h"
#include "brevik/xcom.h"

typedef struct FileRef FileRef;

/* FileRefSubCount and FileRefSubRef flags; the low four bits of
** FileRefSubRef choose the order of the files. */
#define FILEREF_FILES       0x10
#define FILEREF_FOLDERS     0x20
#define FILEREF_ORDER_SCAN  0
#define FILEREF_ORDER_NAME  1 /* display name, ParloCompare */
#define FILEREF_ORDER_SIZE  2 /* size, ascending */
#define FILEREF_ORDER_DATE  3 /* date text, byte-wise (chronological) */

/* FileRefType answers. */
#define FILEREF_NONE   0
#define FILEREF_FILE   1
#define FILEREF_FOLDER 2
#define FILEREF_INNER  4 /* a file inside a plug-in device, not opened as one */

/* ---- The virtual device interface -------------------------------------------
**
** "virtualdevice" {60B61E9D-17F3-4068-85C2-3799A73F5D95}, also the class of
** device servers.  Slots after query, add reference and release:
**   3  open (const char *localPath): makes the path the device's root and
**      selects it; 0, or a failure when the device cannot open it
**   4  select (const char *subPath, FileRef *ref): selects the entry at the
**      sub-path below the root (the components after the root joined by
**      "/", "" for the root); 0 when it exists, 0x80000017 when not
**   5  extract (const char *localPath): writes the selected entry as a
**      file at the path, which the file layer has just made, empty and
**      with mode 0600
**   6  scan (XObject visitor): evaluates the visitor ({C8FCAD70-DDDF-
**      499E-A03B-A08B906D3E53}, slot 3) once per entry of the selected
**      folder; while it runs slots 7 to 10 describe that entry.  A failure
**      of the visitor ends the scan with that failure
**   7  type (int32_t *out): 1 file, 2 folder, 0 none
**   8  name (char *buffer, int32_t length): the entry's display name (during
**      a scan the entry's own name); 0x8000001e when it does not fit
**   9  date (char *buffer, int32_t length): "%04d.%02d.%02d %02d:%02d:%02d"
**   10 size (double *out): bytes; -1 for folders
*/
#define VIRTUALDEVICE_IID_TEXT "60B61E9D-17F3-4068-85C2-3799A73F5D95"
#define VDEV_SLOT_OPEN    3
#define VDEV_SLOT_SELECT  4
#define VDEV_SLOT_EXTRACT 5
#define VDEV_SLOT_SCAN    6
#define VDEV_SLOT_TYPE    7
#define VDEV_SLOT_NAME    8
#define VDEV_SLOT_DATE    9
#define VDEV_SLOT_SIZE    10
typedef KxResult (*VDevOpenFunc)(XObject self, const char *localPath);
typedef KxResult (*VDevSelectFunc)(XObject self, const char *subPath, FileRef *ref);
typedef KxResult (*VDevExtractFunc)(XObject self, const char *localPath);
typedef KxResult (*VDevScanFunc)(XObject self, XObject visitor);
typedef KxResult (*VDevTypeFunc)(XObject self, int32_t *out);
typedef KxResult (*VDevTextFunc)(XObject self, char *buffer, int32_t length);
typedef KxResult (*VDevSizeFunc)(XObject self, double *out);

/* ---- The file reference object ------------------------------------------------
**
** Object type "exFileRef", interface {A18B9A9D-6623-4463-B6AF-469771B41485}:
** one reference on a FileRef, dropped with the object.  Slots:
**   3  path (const char **out)
**   4  name (char *buffer, int32_t length): FileRefNameDS; 0x8000001e when
**      it does not fit, 0x80000017 when there is none
**   5  type (int32_t *out)                 6  mode (int32_t *out)
**   7  child count (int32_t *out): FileRefScan with 1000 ms, then files
**      plus folders
**   8  child (int32_t index, XObject *out): folders first, then files in
**      scan order, as a new "exFileRef" object; 0x80000015 out of range
*/
#define EXFILEREF_IID_TEXT "A18B9A9D-6623-4463-B6AF-469771B41485"
#define EXFILEREF_SLOT_PATH       3
#define EXFILEREF_SLOT_NAME       4
#define EXFILEREF_SLOT_TYPE       5
#define EXFILEREF_SLOT_MODE       6
#define EXFILEREF_SLOT_CHILDCOUNT 7
#define EXFILEREF_SLOT_CHILD      8
typedef KxResult (*ExFileRefPathFunc)(XObject self, const char **out);
typedef KxResult (*ExFileRefNameFunc)(XObject self, char *buffer, int32_t length);
typedef KxResult (*ExFileRefIntFunc)(XObject self, int32_t *out);
typedef KxResult (*ExFileRefChildFunc)(XObject self, int32_t index, XObject *out);

/* ---- Asynchronous scans ---------------------------------------------------------
**
** A scan job: the worker thread makes the reference and scans it, then the
** main thread receives it when it processes the queued port events
** (PortProcessQueued).  The record is the file layer's; callbacks read it.
*/
typedef struct FileScanJob FileScanJob;
typedef void (*FileScanWorkerFunc)(void *word1, void *word2, FileRef *ref);
typedef void (*FileScanDeliverFunc)(void *word1, void *word2, FileRef *ref, FileScanJob *job);

struct FileScanJob {
  char *path;                   /* owned copy */
  FileRef *ref;                 /* the reference made for it, or null */
  int32_t client;               /* the caller's, kept with the job */
  int32_t virtualFlag;          /* 0 plain reference, else plug-in devices allowed */
  FileScanWorkerFunc worker;    /* may be null */
  FileScanDeliverFunc deliver;  /* may be null */
  void *word1;
  void *word2;
};

BREVIK_BEGIN_DECLS

/* ---- References ------------------------------------------------------------------ */

/*
** FileRefCreate: a plain reference on path, or null when nothing exists at
** path (or path is null).  FileRefCreateV: a reference that may reach into
** plug-in devices; the path need not exist (null for a null path).  Both
** hold one reference.  Out of memory raises 0x80000002 into the caller's
** frame.
** FileRefDestroy: drops one reference; the last frees the children, the
** device and the record.  Null does nothing.
** FileRefPath: the path given at creation.
*/
BREVIK_API FileRef *FileRefCreate(const char *path);
BREVIK_API FileRef *FileRefCreateV(const char *path);
BREVIK_API void FileRefDestroy(FileRef *ref);
BREVIK_API const char *FileRefPath(FileRef *ref);

/*
** Queries (each resolves the reference on first use; a failure of a plug-in
** device passes to the caller's frame):
** FileRefType: 0 none, 1 file, 2 folder, 4 a file inside a plug-in device
**   that was not opened as a device.
** FileRefMode: 0 none, 1 read-only (every entry inside a plug-in device),
**   3 writable (FileTestMode).
** FileRefNameDS: the display name from the device into out and its text
**   (the disk: the capitalised file part); null (out cleared) without one.
** FileRefDateDS: the date text into out; 1, or 0 without a device.
** FileRefSizeF: the size in bytes; -1 for folders and without a device.
** FileRefSize: the size as text, kept in the reference: below 10240 bytes
**   "%d"; below 10485760 "%d KB" of the KB rounded; else "%d MB" of the MB
**   rounded; folders "-1"; null without a device.
*/
BREVIK_API int32_t FileRefType(FileRef *ref);
BREVIK_API int32_t FileRefMode(FileRef *ref);
BREVIK_API const char *FileRefNameDS(FileRef *ref, DString *out);
BREVIK_API int32_t FileRefDateDS(FileRef *ref, DString *out);
BREVIK_API double FileRefSizeF(FileRef *ref);
BREVIK_API const char *FileRefSize(FileRef *ref);

/*
** FileRefResolve: resolves every component of the path and returns the
** local path reached (null when no device holds the path).  Inside a
** plug-in device each file on the way, the last one included, is extracted
** and offered to the plug-in devices, so a file inside an archive resolves
** to its extracted copy, and a folder to the path below the archive's (or
** the extracted archive's) own path.  An entry's extraction folder lies below the
** "temp" system path and is made of the first component's folder and name
** and the components before the entry, each escaped (ASCII letters and
** digits kept, every other byte "_" and two lower-case hexadecimal
** digits), "$" appended to the last; the entry's name is escaped the same
** way except that "." is kept (unless the name is only dots).  The file
** is made anew (never through a link, never reusing a file this process
** did not extract) and must lie inside the "temp" folder, else the
** entry is not extracted.
*/
BREVIK_API const char *FileRefResolve(FileRef *ref);

/*
** FileRefScan: scans a folder reference.  Unless the fully resolved
** reference is a folder nothing happens and the result is 0.  With a
** non-zero maxAge (raised to 5000 when smaller) a folder scanned no longer
** ago than that keeps its children; 0 always scans.  Each entry becomes a
** child reference (a plain reference's children are plain and skipped when
** they do not exist) in the folder list or the file list.  The number of
** children; -1 when a failure was raised inside (the children are those
** read so far).
** FileRefSubCount: FILEREF_FILES counts files, FILEREF_FOLDERS folders
** (both may be given); 0 before the first scan.
** FileRefSubRef: the index-th child: with FILEREF_FOLDERS the folders come
** first, then with FILEREF_FILES the files in the order of the low four
** bits; null out of range.  The parent keeps the child: no reference is
** added.  A sorted order is computed on first use and kept until the list
** changes; computing it resolves the files and raises as the queries do.
*/
BREVIK_API int32_t FileRefScan(FileRef *ref, int32_t maxAge);
BREVIK_API int32_t FileRefSubCount(FileRef *ref, int32_t flags);
BREVIK_API FileRef *FileRefSubRef(FileRef *ref, int32_t flags, int32_t index);

/* ---- Asynchronous scans ---------------------------------------------------------------- */

/*
** FileRefScanAsync: queues a scan of the folder at path.  The single worker
** thread makes the reference (FileRefCreate when virtualFlag is 0, else
** FileRefCreateV), requires a folder, scans it with a maximum age of 1000
** ms and calls worker(word1, word2, ref) when given.  When the main thread
** processes the queued port events, deliver(word1, word2, ref, job) is
** called when given; the reference is then the callback's to drop
** (FileRefDestroy); it is null when the job failed (nothing there, not a
** folder, a failure on the way).  Jobs run one at a time, most recently
** queued first.  Nothing before NFileStartup.  Out of memory raises
** 0x80000002 into the caller's frame.
** FileRefScanAsyncAbort: removes the queued jobs that have not started
** whose word1 equals word1 and, when word2 is not null, whose word2 equals
** it; their callbacks are never called.  The number removed.
** FileRefScanAsyncClearEvents: the same for finished jobs whose delivery is
** still queued: their deliver callbacks are never called and their
** references are dropped.
*/
BREVIK_API void FileRefScanAsync(const char *path, int32_t client, int32_t virtualFlag,
                                 FileScanWorkerFunc worker, FileScanDeliverFunc deliver,
                                 void *word1, void *word2);
BREVIK_API int32_t FileRefScanAsyncAbort(void *word1, void *word2);
BREVIK_API void FileRefScanAsyncClearEvents(void *word1, void *word2);

BREVIK_END_DECLS

#endif
