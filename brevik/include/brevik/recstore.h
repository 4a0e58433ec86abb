/*
** Record stores and managed stores (unit strm).
**
** A record store is one file holding a tree of named records, each with an
** optional block of data bytes, changed in place: records are added, their
** data replaced and whole subtrees deleted without rewriting the file, and
** the space they leave is reused.  A record is named by its path, a list of
** elements (32-bit identifier code, NUL-terminated name); among the children
** of one record the pair (code, name) is the key, names compared byte for
** byte.  Codes are four-character codes by convention ('IMAG' is
** 0x494D4147) but any value, 0 included, is allowed.
**
** File format (all numbers little-endian except the identifier code of a
** record entry, which is big-endian so that a four-character code reads as
** its characters):
**
**   header, 16 bytes:  "ISIS", u32 0, kind (8 bytes, NUL-padded)
**   table chunk at C:  u64 offset of the next chunk (0: last), u64 size S
**                      of the whole chunk, then items filling [C+16, C+S)
**   items:  0x33  record entry: u64 data offset (0: no data), u64 data
**                 size, u64 offset of the parent's entry (0: top level),
**                 u32 code (big-endian), the name, one NUL
**           0x55  free run: u64 length L of the whole run (L >= 9)
**           0xFF  free run of 1 to 8 bytes, all 0xFF
**
** The first chunk is at offset 16; the others follow the chain.  Data
** blocks lie anywhere outside the chunks; space that no chunk and no entry
** claims is free.  Regions of 4 GiB and more are not supported.
**
** The store is used through a component object of type "ISIS" (RecordStore)
** that keeps a current path, bookmarks and a stack of base paths.  Querying
** it for the block reader interface (blk.h) gives a binary block reader over
** the current record's data; querying for the block writer gives a writer
** whose bytes are the pending data: they are stored into the current record
** (replacing its data) when another record is selected, RecGoTo or
** RecSelectChild runs, or the object is released.  Record data written this
** way use the machine's byte order.  The writer is refused (null) on a
** read-only store.  A failure while storing keeps the pending bytes for the
** next try.
**
** Failures: 0x80000017 no such record (or empty path, missing file), 0x80000009
** a change on a read-only store or file, 0x80000015 a range past the end of
** a record's data, an index past the end or a pop of an empty base stack,
** 0x80000003 a bad argument, 0x84000001 a malformed file or a failed read or
** write.  A malformed file is refused when it is opened: chunk chains that
** loop, items that do not fill their chunk, overlapping regions, data
** ranges outside the file, parents that are not entries or that form a loop.
**
** Threads.  A store object has no lock: it belongs to one thread at a time.
** Managed stores share one object per file path among threads; its users
** hold the managed store's mutex around every sequence of calls.
*/
#ifndef BREVIK_RECSTORE_H
#define BREVIK_RECSTORE_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/mt.h"
#include "brevik/port.h"
#include "brevik/xcom.h"

/* The object type and its interface. */
#define RECSTORE_TYPE     "ISIS"
#define RECSTORE_IID_TEXT "9094E95E-E91E-42AE-ABD6-8426CC0AE42A"

/* The store kind of the image store. */
#define RECSTORE_KIND_IMAGES "imagarch"
/* Longest kind, in bytes. */
#define RECSTORE_KIND_MAX 8

/* Flags of RecordStoreOpen and ManagedStoreOpen. */
#define RECSTORE_WRITE     1 /* write: an existing file is emptied */
#define RECSTORE_UPDATE    2 /* keep the contents and allow changes */
#define RECSTORE_MUSTEXIST 4 /* fail when the file is missing */

/* Operations of RecBase. */
#define RECBASE_PUSH  0
#define RECBASE_POP   1
#define RECBASE_CLEAR 2

/* Result codes beside those of ckpt.h. */
#define RECSTORE_E_READONLY ((KxResult)0x80000009u) /* change on a read-only store or file */
#define RECSTORE_E_RANGE    ((KxResult)0x80000015u) /* past the end */
#define RECSTORE_E_FAILED   ((KxResult)0x84000001u) /* malformed file, read or write failure */

/* The event a managed store's port announces before its object is replaced. */
#define MANAGEDSTORE_EVENT_REPLACED 1

/* A store object (its "ISIS" interface pointer). */
typedef XObject RecordStore;
/* A saved path, owned by the store object that made it. */
typedef struct RecBookmark RecBookmark;
/* One shared store object per file path. */
typedef struct ManagedStore ManagedStore;

/* Method slots of the interface (slots 0 to 2: query, add reference, release). */
#define RECSTORE_SLOT_NEWBOOKMARK 3
#define RECSTORE_SLOT_SELECT      4
#define RECSTORE_SLOT_BASE        5
#define RECSTORE_SLOT_COUNT       6
#define RECSTORE_SLOT_SELECTCHILD 7
#define RECSTORE_SLOT_GOTO        8
#define RECSTORE_SLOT_MARK        9
#define RECSTORE_SLOT_ID          10
#define RECSTORE_SLOT_NAME        11
#define RECSTORE_SLOT_SIZE        12
#define RECSTORE_SLOT_DELETE      13
#define RECSTORE_SLOT_SETSIZE     14
#define RECSTORE_SLOT_WRITE       15
#define RECSTORE_SLOT_READ        16
#define RECSTORE_SLOT_TOTAL       17

typedef KxResult (*RecNewBookmarkFunc)(RecordStore self, RecBookmark **out);
typedef KxResult (*RecSelectFunc)(RecordStore self, uint32_t code, const char *name,
                                  RecBookmark *bookmark);
typedef KxResult (*RecBaseFunc)(RecordStore self, int32_t operation);
typedef KxResult (*RecCountFunc)(RecordStore self, uint32_t filter, int32_t *countOut,
                                 RecBookmark *bookmark);
typedef KxResult (*RecSelectChildFunc)(RecordStore self, uint32_t filter, int32_t index,
                                       RecBookmark *bookmark);
typedef KxResult (*RecGoToFunc)(RecordStore self, RecBookmark *bookmark);
typedef KxResult (*RecMarkFunc)(RecordStore self, RecBookmark *bookmark);
typedef KxResult (*RecIDFunc)(RecordStore self, uint32_t *codeOut);
typedef KxResult (*RecNameFunc)(RecordStore self, const char **nameOut);
typedef KxResult (*RecSizeFunc)(RecordStore self, uint64_t *sizeOut);
typedef KxResult (*RecDeleteFunc)(RecordStore self);
typedef KxResult (*RecSetSizeFunc)(RecordStore self, uint64_t size);
typedef KxResult (*RecWriteFunc)(RecordStore self, const void *bytes, uint64_t offset,
                                 uint64_t count);
typedef KxResult (*RecReadFunc)(RecordStore self, void *buffer, uint64_t offset, uint64_t count);

BREVIK_BEGIN_DECLS

/*
** RecordStoreOpen: opens the store file at path and makes its "ISIS" object
** (one reference, stored through out).  Flags RECSTORE_*:
**
**   path missing     MUSTEXIST set, or WRITE and UPDATE clear: 0x80000017;
**                    otherwise a new store is written (header only)
**   a file           no WRITE/UPDATE: read-only store over its contents;
**                    UPDATE: contents kept, changes allowed;
**                    WRITE without UPDATE: emptied, a new store written
**   read-only file   WRITE or UPDATE: 0x80000009
**   a directory      0x80000009
**
** The header's kind must match kind (at most 8 bytes compared) for an
** existing file (0x80000017 otherwise, also for a wrong magic); a new store
** needs a kind of at most 8 bytes (0x80000003, checked before the file is
** touched).  A malformed file fails with 0x84000001.  Returns 1 when a new
** store was written, 0 when an existing one was read.  Failures are raised
** into the caller's frame; with no frame the code is returned (*out null).
*/
BREVIK_API int32_t RecordStoreOpen(const char *path, const char *kind, int32_t flags,
                                   RecordStore *out);

/*
** The interface's methods, called through the object's method table (so
** they also work on stores made elsewhere).  Each returns the slot's
** KxResult; a null store gives 0x80000003.  Nothing is raised.
**
** RecNewBookmark: an empty bookmark, owned by the store and valid while it
**   lives.
** RecSelect: stores the pending data, then the current path becomes the
**   bookmark's path (when given), else the base stack's top path, else
**   empty, followed by (code, name).  0 when that record exists, 1 when it
**   does not yet (it is created when data are stored into it).
** RecBase: RECBASE_PUSH copies the current path onto the base stack; POP
**   drops the top (0x80000015 when empty); CLEAR empties the stack; other
**   values 0x80000003.
** RecCount: the number of children of the base record whose code equals
**   filter (0: all) through countOut (may be null).  The base record is the
**   bookmark's record, else the base stack's top record, else the top
**   level; a base path that names no record counts the top level.
** RecSelectChild: stores the pending data and moves to the index-th child
**   of the same enumeration (0x80000015 for an index outside it, the path
**   then unchanged).  The order is the store's own and stays the same while
**   the store is not changed.
** RecGoTo: stores the pending data; the current path becomes the bookmark's.
** RecMark: copies the current path into the bookmark (0x80000017 when it
**   is empty).
** RecID, RecName: code and name of the current path's last element
**   (0x80000017 when the path is empty); the name stays valid until the
**   path changes.
** RecSize: data size of the current record (0x80000017 when it or its data
**   is missing).
** RecDelete: deletes the current record with its subtree and empties the
**   current path (0x80000017 when the record is missing).
** RecSetSize: gives the current record (created with its missing parents)
**   a new data block of size bytes, contents undefined; sizes of 4 GiB and
**   more fail with 0x84000001.
** RecWrite, RecRead: count bytes at offset of the current record's data
**   (0x80000017 without data, 0x80000015 past its end).
*/
BREVIK_API KxResult RecNewBookmark(RecordStore store, RecBookmark **out);
BREVIK_API KxResult RecSelect(RecordStore store, uint32_t code, const char *name,
                              RecBookmark *bookmark);
BREVIK_API KxResult RecBase(RecordStore store, int32_t operation);
BREVIK_API KxResult RecCount(RecordStore store, uint32_t filter, int32_t *countOut,
                             RecBookmark *bookmark);
BREVIK_API KxResult RecSelectChild(RecordStore store, uint32_t filter, int32_t index,
                                   RecBookmark *bookmark);
BREVIK_API KxResult RecGoTo(RecordStore store, RecBookmark *bookmark);
BREVIK_API KxResult RecMark(RecordStore store, RecBookmark *bookmark);
BREVIK_API KxResult RecID(RecordStore store, uint32_t *codeOut);
BREVIK_API KxResult RecName(RecordStore store, const char **nameOut);
BREVIK_API KxResult RecSize(RecordStore store, uint64_t *sizeOut);
BREVIK_API KxResult RecDelete(RecordStore store);
BREVIK_API KxResult RecSetSize(RecordStore store, uint64_t size);
BREVIK_API KxResult RecWrite(RecordStore store, const void *bytes, uint64_t offset,
                             uint64_t count);
BREVIK_API KxResult RecRead(RecordStore store, void *buffer, uint64_t offset, uint64_t count);

/*
** ManagedStoreLookup: the managed store of path, created on first use with
** copies of path and kind, no object, a port and a mutex (the kind of an
** existing one is not compared).  Null when the stream unit is not running
** or the creation failed (0x80000002 is raised into the caller's frame when
** there is one).  The table is locked, so any thread may look stores up.
**
** ManagedStoreOpen: the managed store's object (flags as RecordStoreOpen).
** An open object is reused (its base stack emptied) for flags 0 or
** MUSTEXIST, or for UPDATE when it is open for update; otherwise the port
** announces MANAGEDSTORE_EVENT_REPLACED (data 0), the object is released and
** the file opened again.  The object belongs to the managed store: callers
** do not release it.  Open failures are raised into the caller's frame (null
** with no frame) and leave the managed store without an object.
**
** ManagedStorePort: the port (only the managed-store table notifies it).
** ManagedStoreMutex: the lock users hold while they use the object.
*/
BREVIK_API ManagedStore *ManagedStoreLookup(const char *path, const char *kind);
BREVIK_API RecordStore ManagedStoreOpen(ManagedStore *store, int32_t flags);
BREVIK_API Port *ManagedStorePort(ManagedStore *store);
BREVIK_API MTLock ManagedStoreMutex(ManagedStore *store);

BREVIK_END_DECLS

#endif
