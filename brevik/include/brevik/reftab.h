/*
** Reference tables and in-place byte-order helpers (unit strm).
**
** A reference table turns pointers into small integer IDs while a structure
** is saved, and IDs back into pointers while it is loaded, so that objects
** can refer to each other in a block stream.
**
** Saving: register every object that may be referred to (RefTabAddPointer),
** give them IDs in registration order (RefTabAssignAuto(table, 1)), then
** write RefTabGetID(pointer) wherever a reference is stored.
**
** Loading: bind each object read to its stored ID (RefTabAssociate); look
** up references to objects already read with RefTabGetPointer; queue
** references that may point forward (RefTabDeferResolve,
** RefTabDeferPointer) and run them with RefTabResolve once every object is
** read.
**
** A binding is always mutual: a pointer and an ID are bound to each other or
** to nothing.  Failures are raised into the caller's checkpoint frame:
** 0x84000018 for a pointer or an ID already bound to something else,
** 0x84000016 for a deferred request with an ID never registered,
** 0x84000017 for one whose ID has no pointer bound, 0x80000002 when memory
** runs out.  A table belongs to one thread at a time; it takes no lock.
*/
#ifndef BREVIK_REFTAB_H
#define BREVIK_REFTAB_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"

#define REFTAB_E_UNKNOWNID ((KxResult)0x84000016u)
#define REFTAB_E_UNBOUNDID ((KxResult)0x84000017u)
#define REFTAB_E_CONFLICT  ((KxResult)0x84000018u)

/* RefTabGetID of a pointer that is unknown or unbound. */
#define REFTAB_NO_ID 0xFFFFFFFFu

typedef struct RefTab RefTab;

/* Called for each pointer registered: (track data, pointer) -> result. */
typedef int32_t (*RefTabTrackCallback)(void *data, void *pointer);

/* A deferred request's callback: (data word, extra value, the bound pointer). */
typedef void (*RefTabResolveCallback)(uint64_t data, uint32_t extra, void *pointer);

BREVIK_BEGIN_DECLS

/*
** RefTabCreate: a new empty table; null when memory ran out (nothing
** raised, nothing left allocated).
** RefTabDestroy: frees the table and every entry (null does nothing).
** RefTabClear: empties the table for reuse (the order numbers restart at
** 0; the track callback stays); returns 0.
*/
BREVIK_API RefTab *RefTabCreate(void);
BREVIK_API void RefTabDestroy(RefTab *table);
BREVIK_API int32_t RefTabClear(RefTab *table);

/*
** RefTabAddPointer: registers a new pointer with the next order number and
** then calls the track callback, if set; a known pointer is left as it is.
** RefTabAddID: registers a new ID.  Both return 1.
** RefTabTestPointer, RefTabTestID: 1 when registered, else 0.
*/
BREVIK_API int32_t RefTabAddPointer(RefTab *table, void *pointer);
BREVIK_API int32_t RefTabAddID(RefTab *table, uint32_t id);
BREVIK_API int32_t RefTabTestPointer(RefTab *table, void *pointer);
BREVIK_API int32_t RefTabTestID(RefTab *table, uint32_t id);

/*
** RefTabGetPointer: the pointer bound to id; null when id is unknown or
** unbound.  RefTabGetID: the ID bound to pointer; 0xFFFFFFFF when it is
** unknown or unbound.
*/
BREVIK_API void *RefTabGetPointer(RefTab *table, uint32_t id);
BREVIK_API uint32_t RefTabGetID(RefTab *table, void *pointer);

/*
** RefTabAssociate: registers both (the pointer as RefTabAddPointer does)
** and binds them; returns 1.  Raises 0x84000018 when either is already bound
** to something else; a pair already bound to each other stays as it is.
** RefTabAssignAuto: binds every registered pointer to base + its order
** number, through RefTabAssociate.
*/
BREVIK_API int32_t RefTabAssociate(RefTab *table, void *pointer, uint32_t id);
BREVIK_API void RefTabAssignAuto(RefTab *table, uint32_t base);

/*
** RefTabTrackFunc: sets the track callback and its data, then calls it for
** every pointer already registered (in the table's order); returns the
** result of the last call, or 0.  A null callback only clears the tracking.
** Pointers the callback registers meanwhile get their own call when they
** are registered, not a second one from the replay.
*/
BREVIK_API int32_t RefTabTrackFunc(RefTab *table, RefTabTrackCallback callback, void *data);

/*
** RefTabPointerCount: the number of registered pointers.
** RefTabPointerByIndex: the index-th registered pointer in the table's
** order, null when index is not below the count.  The order stays the same
** until the table changes.
*/
BREVIK_API int32_t RefTabPointerCount(RefTab *table);
BREVIK_API void *RefTabPointerByIndex(RefTab *table, int32_t index);

/*
** RefTabDeferResolve: queues a request: at RefTabResolve, callback(data,
** extra, the pointer bound to id).  RefTabDeferPointer: queues one that
** stores the bound pointer at address.  Both return 1.
** RefTabResolve: runs the queued requests in the order made and empties the
** queue.  Raises 0x84000016 or 0x84000017 (after the failed-check line) at
** the first request whose ID is unknown or unbound; the queue then stays as
** it was, the requests before it having run.
*/
BREVIK_API int32_t RefTabDeferResolve(RefTab *table, uint32_t id, RefTabResolveCallback callback,
                                      uint64_t data, uint32_t extra);
BREVIK_API int32_t RefTabDeferPointer(RefTab *table, uint32_t id, void **address);
BREVIK_API void RefTabResolve(RefTab *table);

/*
** Swap2, Swap4, Swap8: reverse the byte order of count consecutive 2-, 4-
** or 8-byte values in place; a count of 0 or less does nothing.
*/
BREVIK_API void Swap2(void *data, int32_t count);
BREVIK_API void Swap4(void *data, int32_t count);
BREVIK_API void Swap8(void *data, int32_t count);

BREVIK_END_DECLS

#endif
