/*
** The record store object ("ISIS") and the managed stores.
**
** The object keeps a current path, the bookmarks it made, a stack of base
** paths and the remembered child enumeration over the file layer of
** recstore.cpp.  Its block reader reads the current record's whole data
** through a memory stream whose provider fetches it on first use; its block
** writer collects the pending data in a memory stream until they are stored
** into the current record.  Pending data that cannot be stored stay in the
** writer, so the same call may be tried again.
**
** Managed stores share one object per file path; the table of them is
** created at the unit's start-up and guarded by a lock of its own, the
** object by the managed store's mutex, which its users hold.
*/
#include <string.h>

#include "brevik/blk.h"
#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/hash.h"
#include "brevik/heap.h"
#include "brevik/mt.h"
#include "brevik/port.h"
#include "brevik/strm.h"
#include "strm/blkint.h"
#include "strm/recint.h"
#include "strm/strmint.h"

// Offers the records of a store file through an object with a current path, which callers move and
// then read or write by offset or through block streams. Select, SelectChild and GoTo first run
// StorePending, which stores what the writer collected and empties the path, and then set the new
// path. Paths hold names, and a remembered record counts only while the store's generation is
// unchanged. The exported Rec calls dispatch through the method table. The managed part keeps one
// ManagedStore per path from its first lookup until shutdown and opens or replaces the object
// inside it on request.
static const GUID kRecStoreIID = {0x9094E95E, 0xE91E, 0x42AE,
                                  {0xAB, 0xD6, 0x84, 0x26, 0xCC, 0x0A, 0xE4, 0x2A}};

// Raises and does not come back: code after its uses relies on that, as PathReserve does once a
// path is too long.
#define REC_FAIL(code, a, b) DB_CHECK_FAILED(REC_UNIT, (code), (a), (b))

static RecStore *StoreOf(RecordStore self) { return (RecStore *)XObjectCastTrans(self); }

/* ---- Paths ----------------------------------------------------------------- */

static void PathReserve(RecPath *p, uint64_t elements, uint64_t text) {
  // The limits keep the growth below in range. Doubling from 4 meets 0x10000000 exactly, so n
  // cannot wrap; the text size is doubled in 64 bits and cut to 0x7FFFFFFF, which still covers the
  // largest request let through.
  if (elements > 0x10000000u || text > 0x7FFFFFFFu)
    REC_FAIL(KXe_BADARG, "record path too long", "");
  if (elements > p->elementCapacity) {
    uint32_t n = p->elementCapacity ? p->elementCapacity : 4;
    while (n < elements)
      n *= 2;
    p->elements = (RecElement *)StdRealloc(p->elements, p->elementCapacity * sizeof(RecElement),
                                           n * sizeof(RecElement));
    // Set after the reallocation, so that if it raises, the capacity still matches the array that
    // is held.
    p->elementCapacity = n;
  }
  if (text > p->textCapacity) {
    uint64_t n = p->textCapacity ? p->textCapacity : 64;
    while (n < text)
      n *= 2;
    if (n > 0x7FFFFFFFu)
      n = 0x7FFFFFFFu;
    p->text = (char *)StdRealloc(p->text, p->textCapacity, (size_t)n);
    p->textCapacity = (uint32_t)n;
  }
}

// Empties the path but keeps both buffers, so the next path set here can reuse them.
static void PathClear(RecPath *p) {
  p->count = 0;
  p->textUsed = 0;
  p->resolved = 0;
  p->at = NULL;
}

static void PathFree(RecPath *p) {
  FreeHeap(p->elements, p->elementCapacity * sizeof(RecElement));
  FreeHeap(p->text, p->textCapacity);
  p->elements = NULL;
  p->text = NULL;
  p->elementCapacity = p->textCapacity = 0;
  PathClear(p);
}

/*
** dst becomes src (empty for null) followed by (code, name) when name is
** not null.  Nothing changes when the room cannot be had.
*/
static void PathSet(RecPath *dst, const RecPath *src, uint32_t code, const char *name) {
  uint64_t length = name ? strlen(name) : 0;
  uint32_t n = src ? src->count : 0, t = src ? src->textUsed : 0;
  if (length >= 0x7FFFFFFFu)
    REC_FAIL(KXe_BADARG, "record name too long", "");
  // Room for both arrays is made before anything is written. When src is dst, the elements stay
  // where they are and the name is simply added at the end.
  PathReserve(dst, (uint64_t)n + (name ? 1 : 0), (uint64_t)t + (name ? length + 1 : 0));
  if (src != dst) {
    if (n)
      memcpy(dst->elements, src->elements, n * sizeof(RecElement));
    if (t)
      memcpy(dst->text, src->text, t);
    dst->count = n;
    dst->textUsed = t;
    // What is known of the source's resolution goes along with the copy. A name added below is not
    // counted in it, so a lookup still has that element to resolve.
    dst->resolved = src ? src->resolved : 0;
    dst->generation = src ? src->generation : 0;
    dst->at = src ? src->at : NULL;
  }
  if (name) {
    RecElement *e = &dst->elements[dst->count++];
    e->code = code;
    // Elements refer to the text by offset, not by pointer. That is why the plain copies above are
    // valid and why the text may move when it grows.
    e->nameOffset = dst->textUsed;
    e->nameLength = (uint32_t)length;
    memcpy(dst->text + dst->textUsed, name, (size_t)length + 1);
    dst->textUsed += (uint32_t)length + 1;
  }
}

/* The path from the top level down to rec, its resolution known. */
static void PathOfRecord(RecStore *st, RecPath *p, RSRecord *rec) {
  uint64_t depth = 0, text = 0;
  // The root has no parent and ends both walks, so it gets no element and its own path is empty.
  for (RSRecord *r = rec; r->parent; r = r->parent) {
    depth++;
    text += (uint64_t)r->nameLength + 1;
  }
  PathReserve(p, depth, text);
  // Parents are met from the bottom up, so the path is filled from its end. For "ab" below "xyz"
  // the text takes 3 + 4 = 7 bytes: "ab" goes to offset 4 as element 1, then "xyz" to offset 0 as
  // element 0.
  uint32_t i = (uint32_t)depth, at = (uint32_t)text;
  for (RSRecord *r = rec; r->parent; r = r->parent) {
    at -= r->nameLength + 1;
    memcpy(p->text + at, r->name, (size_t)r->nameLength + 1);
    RecElement *e = &p->elements[--i];
    e->code = r->code;
    e->nameOffset = at;
    e->nameLength = r->nameLength;
  }
  p->count = (uint32_t)depth;
  p->textUsed = (uint32_t)text;
  p->resolved = (uint32_t)depth;
  p->at = rec;
  p->generation = st->generation;
}

// The store owns its bookmarks through this list until FreeStore, so callers must not free them.
// Paths of the base stack are made here too. The fields not set here rely on StdAlloc giving
// zero-filled memory.
static RecPath *NewBookmark(RecStore *st) {
  RecPath *b = (RecPath *)StdAlloc(sizeof *b);
  b->next = st->bookmarks;
  st->bookmarks = b;
  return b;
}

/* ---- Block reader and writer ------------------------------------------------- */

/* The reader's data provider: the current record's whole data. */
static const void *FetchCurrent(void *context, uint64_t *sizeOut) {
  // The current path is looked at when the stream asks for data, not when the stream is made, so a
  // reader may be handed out before a record is selected. The flag tells ResetReader that the
  // stream now holds some record's data.
  RecStore *st = (RecStore *)context;
  const void *data = RSReadWhole(st, &st->current, sizeOut);
  if (data)
    st->readerFetched = 1;
  return data;
}

static StrmRead *NewFetchStream(RecStore *st) {
  return MemStrmReadCreateProvider(st, FetchCurrent, MEMSTRM_MACHINE_ORDER);
}

/* A stream that is always at its end, for a reader that outlives its store. */
static void NullClose(StrmRead *) {}
static void NullRewind(StrmRead *) {}
static uint32_t NullRead(StrmRead *, void *, int32_t) { return 0; }
static int32_t NullReadLine(StrmRead *, char *, int32_t) { return -1; }
static int32_t NullReadLineDS(StrmRead *, DString *) { return -1; }
static uint32_t NullU2(StrmRead *, uint16_t *, int32_t) { return 0; }
static uint32_t NullU4(StrmRead *, uint32_t *, int32_t) { return 0; }
static uint32_t NullU8(StrmRead *, uint64_t *, int32_t) { return 0; }
// At the end there is nothing to move over, so a positive count fails, while 0 succeeds.
static KxResult NullSkip(StrmRead *, int64_t n) { return n > 0 ? STRM_E_FAILED : 0; }
static KxResult NullPeek(StrmRead *, uint8_t *) { return 1; }
// One static stream shared by the readers left behind by their stores. It keeps no state of any
// reader, and its close does nothing because there is nothing allocated to give back.
static StrmRead gEndedStream = {NULL,   0,      0,      NullClose, NullRewind, NullRead,
                                NullReadLine, NullReadLineDS, NullU2, NullU2, NullU4,
                                NullU4, NullSkip, NullPeek, NullU8, NullU8};

/* Points the reader at a fresh stream: the next read fetches anew. */
static void ResetReader(RecStore *st) {
  // A stream that has not handed over data yet is still fresh: it will fetch from whatever record
  // is current at that time.
  if (!st->reader || !st->readerFetched)
    return;
  // The new stream is made before the old one is destroyed, so a raise here leaves the reader with
  // the stream it had.
  StrmRead *s = NewFetchStream(st);
  BlkReadState *rs = BLK_READ_STATE(st->reader);
  StrmReadDestroy(rs->stream);
  rs->stream = s;
  // Depth and position describe the old stream's data and would be wrong for the new one.
  rs->depth = -1;
  rs->position = 0;
  st->readerFetched = 0;
}

/*
** Stores the pending data into the current record and empties the current
** path.  On a failure nothing of the two changes, so the data are not lost;
** only data written with no record selected, which nothing could hold, are
** dropped (with 0x80000017).
*/
static void StorePending(RecStore *st) {
  // The reader may hold data of the record that is about to be replaced or left. If storing then
  // fails, the path is unchanged and the reader fetches the same record again.
  ResetReader(st);
  if (st->writer) {
    StrmWrite *ws = BlkWriteStream(st->writer);
    // With nothing pending, the record keeps the data it has; storing 0 bytes would replace them.
    if (ws->size > 0) {
      if (st->current.count == 0) {
        // The drop has to come before the raise, or the data would stay in the writer and make
        // every later move fail in the same way.
        MemStrmFreeBlock(MemStrmWritePurge(ws, NULL));
        REC_FAIL(KXe_NOTFOUND, "block data written with no record selected", "");
      }
      RSSetData(st, &st->current, ws->data, ws->size);
      // Purged only after RSSetData has returned, since ws->data is its source and must survive a
      // failed attempt.
      MemStrmFreeBlock(MemStrmWritePurge(ws, NULL));
    }
  }
  PathClear(&st->current);
}

/*
** Queries the object's interfaces do not answer: the block reader and (not
** for a read-only store) the block writer, made on first request.
*/
static XObject RecContainer(void *data, const GUID *iid) {
  RecStore *st = (RecStore *)data;
  if (GUIDCompare(iid, &kBlkReadIID) == 0) {
    // The reader is made once and kept. The store holds one reference and the caller gets another,
    // so repeated queries reach the same reader at its present position.
    if (!st->reader) {
      StrmRead *s = NewFetchStream(st);
      BlkRead r = BlkReadCreate(s, BLK_FORM_OWNSTREAM);
      if (!r) {
        // No reader exists to own the stream yet, so it is destroyed here before the raise.
        StrmReadDestroy(s);
        CkptRecover(KXe_OUTOFMEMORY);
      }
      st->reader = r;
      st->readerFetched = 0;
    }
    return XObjectAddRef(st->reader);
  }
  if (GUIDCompare(iid, &kBlkWriteIID) == 0) {
    if (st->readOnly)
      return NULL;
    if (!st->writer) {
      StrmWrite *s = MemStrmWriteCreate(MEMSTRM_MACHINE_ORDER);
      BlkWrite w = BlkWriteCreate(s, BLK_FORM_OWNSTREAM);
      if (!w) {
        StrmWriteDestroy(s);
        CkptRecover(KXe_OUTOFMEMORY);
      }
      st->writer = w;
    }
    return XObjectAddRef(st->writer);
  }
  return NULL;
}

/* ---- Enumeration ------------------------------------------------------------- */

/* The bookmark, else the base stack's top path, else null (the top level). */
static RecPath *BasePath(RecStore *st, RecPath *bookmark) {
  return bookmark ? bookmark : (st->baseTop >= 0 ? st->base[st->baseTop] : NULL);
}

/* The record of BasePath, else the top level. */
static RSRecord *BaseRecord(RecStore *st, RecPath *bookmark) {
  RecPath *p = BasePath(st, bookmark);
  RSRecord *r = p ? RSLookup(st, p) : NULL;
  return r ? r : &st->root;
}

static void Enumerate(RecStore *st, uint32_t filter, RSRecord *base) {
  // Counting and then selecting children by index in a loop asks for the same list again and
  // again; it is rebuilt only when the filter, the base or the generation differs. The generation
  // also covers a base pointer whose record has since been deleted.
  if (st->enumValid && st->enumFilter == filter && st->enumBase == base &&
      st->enumGeneration == st->generation)
    return;
  // Marked invalid first, so a raise while the list grows cannot leave a half-built list in use.
  st->enumValid = 0;
  st->enumCount = 0;
  if (base->children) {
    // Room is made for all children whatever the filter, so the loop below needs no check.
    uint32_t most = HashNumEntries(base->children);
    if (most > st->enumCapacity) {
      st->enumList = (RSRecord **)StdRealloc(st->enumList, st->enumCapacity * sizeof(RSRecord *),
                                             most * sizeof(RSRecord *));
      st->enumCapacity = most;
    }
    HashCursor cursor;
    for (void *c = HashIterate(base->children, &cursor, NULL); c;
         c = HashIterate(base->children, &cursor, c)) {
      RSRecord *r = (RSRecord *)c;
      // Filter 0 takes every child. The order is that of the hash table, so an index means
      // something only within the present list.
      if (filter == 0 || r->code == filter)
        st->enumList[st->enumCount++] = r;
    }
  }
  st->enumFilter = filter;
  st->enumBase = base;
  st->enumGeneration = st->generation;
  st->enumValid = 1;
}

/* ---- The interface's slots ----------------------------------------------------- */

static KxResult SlotNewBookmark(RecordStore self, RecBookmark **out) {
  RecStore *st = StoreOf(self);
  // The slots that may raise open a frame like this one: a failure inside comes back as a result
  // code and is not passed on to the caller's frame.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (!out)
    CkptRecover(KXe_BADARG);
  *out = NewBookmark(st);
  CkptEnd();
  return 0;
}

static KxResult SlotSelect(RecordStore self, uint32_t code, const char *name, RecBookmark *bookmark) {
  RecStore *st = StoreOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (!name)
    CkptRecover(KXe_BADARG);
  // Pending data belong to the record selected so far, so they are stored before the path changes.
  StorePending(st);
  PathSet(&st->current, BasePath(st, bookmark), code, name);
  // 1 means that no such record exists yet. The path stays selected all the same, so that data
  // stored later can create the record.
  KxResult r = RSLookup(st, &st->current) ? 0 : 1;
  CkptEnd();
  return r;
}

static KxResult SlotBase(RecordStore self, int32_t operation) {
  RecStore *st = StoreOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Pushing copies the current path, so later moves do not change the base. An empty current path
  // pushes the top level.
  if (operation == RECBASE_PUSH) {
    int32_t top = st->baseTop + 1;
    if (top >= st->baseCapacity) {
      // The array grows from 4 to 8 at the fifth push, when top is 4.
      int32_t n = st->baseCapacity ? st->baseCapacity * 2 : 4;
      st->base = (RecPath **)StdRealloc(st->base, (size_t)st->baseCapacity * sizeof(RecPath *),
                                        (size_t)n * sizeof(RecPath *));
      st->baseCapacity = n;
    }
    // A pop leaves the bookmark in its slot, and a later push to the same depth uses it again. The
    // test relies on newly added slots being null.
    if (!st->base[top])
      st->base[top] = NewBookmark(st);
    PathSet(st->base[top], &st->current, 0, NULL);
    // Raised last, so a failed push leaves the stack as it was.
    st->baseTop = top;
  } else if (operation == RECBASE_POP) {
    if (st->baseTop < 0)
      CkptRecover(RECSTORE_E_RANGE);
    st->baseTop--;
  } else if (operation == RECBASE_CLEAR) {
    st->baseTop = -1;
  } else {
    CkptRecover(KXe_BADARG);
  }
  CkptEnd();
  return 0;
}

static KxResult SlotCount(RecordStore self, uint32_t filter, int32_t *countOut, RecBookmark *bookmark) {
  RecStore *st = StoreOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Enumerate(st, filter, BaseRecord(st, bookmark));
  if (countOut)
    *countOut = (int32_t)st->enumCount;
  CkptEnd();
  return 0;
}

static KxResult SlotSelectChild(RecordStore self, uint32_t filter, int32_t index,
                                RecBookmark *bookmark) {
  RecStore *st = StoreOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The list is taken before pending data are stored, so index refers to the children as the
  // caller counted them and not to a list that storing may have changed.
  Enumerate(st, filter, BaseRecord(st, bookmark));
  // Checked before StorePending: a bad index leaves both the pending data and the current path
  // alone. The sign test comes first because the cast would make a negative index large.
  if (index < 0 || (uint32_t)index >= st->enumCount)
    CkptRecover(RECSTORE_E_RANGE);
  /* Storing creates records but frees none, so the child stays valid. */
  RSRecord *child = st->enumList[index];
  StorePending(st);
  PathOfRecord(st, &st->current, child);
  CkptEnd();
  return 0;
}

static KxResult SlotGoTo(RecordStore self, RecBookmark *bookmark) {
  RecStore *st = StoreOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (!bookmark)
    CkptRecover(KXe_BADARG);
  StorePending(st);
  // The bookmark is not looked up, so the call returns 0 even when the record it names is gone.
  PathSet(&st->current, bookmark, 0, NULL);
  CkptEnd();
  return 0;
}

static KxResult SlotMark(RecordStore self, RecBookmark *bookmark) {
  RecStore *st = StoreOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (!bookmark)
    CkptRecover(KXe_BADARG);
  // An empty path names no record to remember. Marking does not move the current path, so pending
  // data stay in the writer.
  if (st->current.count == 0)
    CkptRecover(KXe_NOTFOUND);
  PathSet(bookmark, &st->current, 0, NULL);
  CkptEnd();
  return 0;
}

static KxResult SlotID(RecordStore self, uint32_t *codeOut) {
  RecStore *st = StoreOf(self);
  if (!codeOut)
    return KXe_BADARG;
  if (st->current.count == 0)
    return KXe_NOTFOUND;
  *codeOut = st->current.elements[st->current.count - 1].code;
  return 0;
}

// The name returned lies in the current path's own text, so it is good only until a call changes
// that path. Callers that need it longer must copy it.
static KxResult SlotName(RecordStore self, const char **nameOut) {
  RecStore *st = StoreOf(self);
  if (!nameOut)
    return KXe_BADARG;
  if (st->current.count == 0)
    return KXe_NOTFOUND;
  *nameOut = RecPathName(&st->current, st->current.count - 1);
  return 0;
}

static KxResult SlotSize(RecordStore self, uint64_t *sizeOut) {
  RecStore *st = StoreOf(self);
  if (!sizeOut)
    return KXe_BADARG;
  RSRecord *rec = RSLookup(st, &st->current);
  // The root never has a size to give. An offset of 0 means no data at all, which differs from
  // data of 0 bytes, reported as size 0.
  if (!rec || !rec->parent || !rec->dataOffset)
    return KXe_NOTFOUND;
  *sizeOut = rec->dataSize;
  return 0;
}

static KxResult SlotDelete(RecordStore self) {
  RecStore *st = StoreOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  RSDelete(st, &st->current);
  // Cleared after the delete, so if that raises, the record stays selected.
  PathClear(&st->current);
  CkptEnd();
  return 0;
}

static KxResult SlotSetSize(RecordStore self, uint64_t size) {
  RecStore *st = StoreOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Without bytes, RSSetData frees the old block before it takes the new one, so the old contents
  // must not be counted on afterwards.
  RSSetData(st, &st->current, NULL, size);
  CkptEnd();
  return 0;
}

static KxResult SlotWrite(RecordStore self, const void *bytes, uint64_t offset, uint64_t count) {
  RecStore *st = StoreOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // A null pointer is accepted together with a count of 0; SlotRead follows the same rule.
  if (!bytes && count)
    CkptRecover(KXe_BADARG);
  RSWrite(st, &st->current, bytes, offset, count);
  CkptEnd();
  return 0;
}

static KxResult SlotRead(RecordStore self, void *buffer, uint64_t offset, uint64_t count) {
  RecStore *st = StoreOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (!buffer && count)
    CkptRecover(KXe_BADARG);
  RSRead(st, &st->current, buffer, offset, count);
  CkptEnd();
  return 0;
}

// The order must match the RECSTORE_SLOT numbers that the exported calls use; the casts keep the
// compiler from checking either place or signature.
static XCOMMethod gRecStoreMethods[RECSTORE_SLOT_TOTAL] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)SlotNewBookmark,
    (XCOMMethod)SlotSelect,
    (XCOMMethod)SlotBase,
    (XCOMMethod)SlotCount,
    (XCOMMethod)SlotSelectChild,
    (XCOMMethod)SlotGoTo,
    (XCOMMethod)SlotMark,
    (XCOMMethod)SlotID,
    (XCOMMethod)SlotName,
    (XCOMMethod)SlotSize,
    (XCOMMethod)SlotDelete,
    (XCOMMethod)SlotSetSize,
    (XCOMMethod)SlotWrite,
    (XCOMMethod)SlotRead,
};

/* ---- Life of the object -------------------------------------------------------- */

/* Frees everything of the store, the file closed; a reader still held elsewhere reads nothing. */
static void FreeStore(RecStore *st) {
  // The reader may be held elsewhere and outlive the store, while its stream has st as the
  // provider's context. The stream is therefore exchanged for the ended one before the store lets
  // go of the reader.
  if (st->reader) {
    BlkReadState *rs = BLK_READ_STATE(st->reader);
    StrmReadDestroy(rs->stream);
    rs->stream = &gEndedStream;
    XObjectRelease(st->reader);
  }
  XObjectRelease(st->writer);
  PathFree(&st->current);
  // This also frees the paths of the base stack, which are bookmarks of the same list, so only the
  // array of pointers is left to free below.
  while (st->bookmarks) {
    RecPath *b = st->bookmarks;
    st->bookmarks = b->next;
    PathFree(b);
    FreeHeap(b, sizeof *b);
  }
  FreeHeap(st->base, (size_t)st->baseCapacity * sizeof(RecPath *));
  FreeHeap(st->enumList, st->enumCapacity * sizeof(RSRecord *));
  RSClose(st);
  FreeHeap(st, sizeof *st);
}

static void FreeStoreArm(void *st) { FreeStore((RecStore *)st); }

/* The type's reference callback: the last release stores the pending data and frees all. */
static void RecStoreRelease(void *data, int32_t first) {
  RecStore *st = (RecStore *)data;
  if (first || !st)
    return;
  KxResult code = 0;
  // A release has no result to return, so a failure to store is logged and goes no further. The
  // store is freed in both cases.
  if (CKPT_BEGIN()) {
    CkptSuckCode(&code);
    DBLprintf(1, "record store released: pending data could not be stored (%08x)\n",
              (unsigned)code);
  } else {
    if (st->writer) {
      StrmWrite *ws = BlkWriteStream(st->writer);
      if (ws->size > 0)
        RSSetData(st, &st->current, ws->data, ws->size);
    }
    CkptEnd();
  }
  FreeStore(st);
}

void RecStoreDefineType(void) {
  XCOMDefineObject(RECSTORE_TYPE, RecStoreRelease);
  XCOMSetContainer(RECSTORE_TYPE, RecContainer);
  XCOMAddInterface(RECSTORE_TYPE, &kRecStoreIID, gRecStoreMethods);
}

int32_t RecordStoreOpen(const char *path, const char *kind, int32_t flags, RecordStore *out) {
  if (out)
    *out = NULL;
  // Unlike in the slots, a failure first goes to the caller's frame; the code is returned only
  // when CkptPropagate comes back.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return CkptLatchCode();
  }
  if (!path || !out)
    REC_FAIL(KXe_BADARG, "record store open without a path or result", "");
  RecStore *st = (RecStore *)StdAlloc(sizeof *st);
  RSInit(st);
  // 0 would name the first slot of the base stack, so an empty stack needs -1.
  st->baseTop = -1;
  // Armed once RSInit has prepared the tables, so FreeStore can take the store apart after a
  // failure at any later step. After CkptEnd the object owns st and RecStoreRelease frees it.
  CkptArm1(0, FreeStoreArm, st);
  int32_t created = RSOpen(st, path, kind, flags);
  RecordStore obj = XObjectAllocate(RECSTORE_TYPE, st, &kRecStoreIID);
  if (!obj)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  *out = obj;
  return created;
}

/* ---- The exported calls of the slots ----------------------------------------------- */

#define REC_SLOT(store, slot, type) XCOM_METHOD((store), (slot), type)

// This and the calls below test for a null store, the one case with no method table to go through,
// and leave other checks to the slots.
KxResult RecNewBookmark(RecordStore store, RecBookmark **out) {
  return store ? REC_SLOT(store, RECSTORE_SLOT_NEWBOOKMARK, RecNewBookmarkFunc)(store, out) : KXe_BADARG;
}
KxResult RecSelect(RecordStore store, uint32_t code, const char *name, RecBookmark *bookmark) {
  return store ? REC_SLOT(store, RECSTORE_SLOT_SELECT, RecSelectFunc)(store, code, name, bookmark)
               : KXe_BADARG;
}
KxResult RecBase(RecordStore store, int32_t operation) {
  return store ? REC_SLOT(store, RECSTORE_SLOT_BASE, RecBaseFunc)(store, operation) : KXe_BADARG;
}
KxResult RecCount(RecordStore store, uint32_t filter, int32_t *countOut, RecBookmark *bookmark) {
  return store ? REC_SLOT(store, RECSTORE_SLOT_COUNT, RecCountFunc)(store, filter, countOut, bookmark)
               : KXe_BADARG;
}
KxResult RecSelectChild(RecordStore store, uint32_t filter, int32_t index, RecBookmark *bookmark) {
  return store ? REC_SLOT(store, RECSTORE_SLOT_SELECTCHILD, RecSelectChildFunc)(store, filter, index,
                                                                               bookmark)
               : KXe_BADARG;
}
KxResult RecGoTo(RecordStore store, RecBookmark *bookmark) {
  return store ? REC_SLOT(store, RECSTORE_SLOT_GOTO, RecGoToFunc)(store, bookmark) : KXe_BADARG;
}
KxResult RecMark(RecordStore store, RecBookmark *bookmark) {
  return store ? REC_SLOT(store, RECSTORE_SLOT_MARK, RecMarkFunc)(store, bookmark) : KXe_BADARG;
}
KxResult RecID(RecordStore store, uint32_t *codeOut) {
  return store ? REC_SLOT(store, RECSTORE_SLOT_ID, RecIDFunc)(store, codeOut) : KXe_BADARG;
}
KxResult RecName(RecordStore store, const char **nameOut) {
  return store ? REC_SLOT(store, RECSTORE_SLOT_NAME, RecNameFunc)(store, nameOut) : KXe_BADARG;
}
KxResult RecSize(RecordStore store, uint64_t *sizeOut) {
  return store ? REC_SLOT(store, RECSTORE_SLOT_SIZE, RecSizeFunc)(store, sizeOut) : KXe_BADARG;
}
KxResult RecDelete(RecordStore store) {
  return store ? REC_SLOT(store, RECSTORE_SLOT_DELETE, RecDeleteFunc)(store) : KXe_BADARG;
}
KxResult RecSetSize(RecordStore store, uint64_t size) {
  return store ? REC_SLOT(store, RECSTORE_SLOT_SETSIZE, RecSetSizeFunc)(store, size) : KXe_BADARG;
}
KxResult RecWrite(RecordStore store, const void *bytes, uint64_t offset, uint64_t count) {
  return store ? REC_SLOT(store, RECSTORE_SLOT_WRITE, RecWriteFunc)(store, bytes, offset, count)
               : KXe_BADARG;
}
KxResult RecRead(RecordStore store, void *buffer, uint64_t offset, uint64_t count) {
  return store ? REC_SLOT(store, RECSTORE_SLOT_READ, RecReadFunc)(store, buffer, offset, count)
               : KXe_BADARG;
}

/* ---- Managed stores ------------------------------------------------------------- */

struct ManagedStore {
  char *path; /* also the table's key */
  // Set by the first lookup of the path, with null stored as empty text; later lookups do not
  // change it.
  char *kind;
  // The reference held by the managed store; null before the first open and after an open that
  // failed.
  RecordStore object;
  Port *port;
  MTLock mutex;
  int32_t mode; /* 1 read, 2 write, 3 update */
};

// The key is the managed store's own path, so that string must last as long as the entry.
static StrHash *gStores;  /* path -> ManagedStore; keys not copied */
static MTLock gStoresLock;

/* The port's one accepted notifier: the table. */
static void *StoresSource(void) { return &gStores; }

// The tests let this free a store that was only partly built; they rely on the zero-filled block
// from StdAlloc.
static void FreeManagedStore(ManagedStore *ms) {
  if (ms->port)
    PortDestroy(ms->port);
  if (ms->mutex)
    MTDestroyLock(ms->mutex);
  StringFree(ms->path);
  StringFree(ms->kind);
  FreeHeap(ms, sizeof *ms);
}

static void FreeManagedStoreArm(void *ms) { FreeManagedStore((ManagedStore *)ms); }
static void UnlockArm(void *lock) { MTLockUnlock((MTLock)lock); }

/* A new managed store in a frame of its own; raises 0x80000002. */
static ManagedStore *NewManagedStore(const char *path, const char *kind) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ManagedStore *ms = (ManagedStore *)StdAlloc(sizeof *ms);
  CkptArm1(0, FreeManagedStoreArm, ms);
  ms->path = StringCopy(path);
  ms->kind = StringCopy(kind ? kind : "");
  ms->port = PortCreateNamed(ms, StoresSource(), NULL, "managed record store");
  if (!ms->port)
    CkptRecover(KXe_OUTOFMEMORY);
  ms->mutex = MTCreateLock();
  CkptEnd();
  return ms;
}

/*
** Registers ms under its path; on a failure ms is freed, unless the table
** took it before it failed to grow (then the table keeps it).
*/
static void AddManagedStore(ManagedStore *ms) {
  if (CKPT_BEGIN()) {
    // The lookup shows whether the entry went in. If it did, freeing ms would leave the table
    // pointing at freed memory.
    if (StrHashLookup(gStores, ms->path) != ms)
      FreeManagedStore(ms);
    CkptPropagate();
    return;
  }
  if (StrHashAdd(gStores, ms->path, ms, 0) != 1)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
}

ManagedStore *ManagedStoreLookup(const char *path, const char *kind) {
  if (!gStores || !path)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // Held over both the lookup and the insertion, so two threads asking for a new path cannot each
  // create a store for it. The arm unlocks at CkptEnd and after a raise.
  MTLockLock(gStoresLock);
  CkptArm1(1, UnlockArm, gStoresLock);
  ManagedStore *ms = (ManagedStore *)StrHashLookup(gStores, path);
  if (!ms) {
    ms = NewManagedStore(path, kind);
    AddManagedStore(ms);
  }
  CkptEnd();
  return ms;
}

/* Announces the replacement of the managed store's object, then releases it. */
static void DropObject(ManagedStore *ms) {
  // Listeners are told while the object is still in place, so they can drop what they hold of it.
  // The pointer is cleared before the release, so nothing reached from there finds the old object.
  PortNotify(ms->port, StoresSource(), MANAGEDSTORE_EVENT_REPLACED, 0);
  RecordStore old = ms->object;
  ms->object = NULL;
  XObjectRelease(old);
}

RecordStore ManagedStoreOpen(ManagedStore *ms, int32_t flags) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (!ms)
    REC_FAIL(KXe_BADARG, "managed store open without a store", "");
  if (ms->object) {
    // An open object in any mode serves a request to read, and one in mode 3 also serves an
    // update. A request with just RECSTORE_WRITE always opens anew, and an update on mode 1 or 2
    // replaces the object.
    int reading = (flags & (RECSTORE_WRITE | RECSTORE_UPDATE)) == 0;
    if (reading || ((flags & RECSTORE_UPDATE) && ms->mode == 3)) {
      // Bases pushed by an earlier user must not steer the next one's selections. The current path
      // is left as it is.
      RecBase(ms->object, RECBASE_CLEAR);
      CkptEnd();
      return ms->object;
    }
    DropObject(ms);
  }
  // No reference is added for the caller: the object belongs to ms and lasts until it is replaced
  // or shut down. If the open raises, ms->object stays null and the next call tries again.
  RecordStore obj = NULL;
  RecordStoreOpen(ms->path, ms->kind, flags, &obj);
  ms->object = obj;
  // Update wins when both flags are given, so the mode is then 3.
  ms->mode = (flags & RECSTORE_UPDATE) ? 3 : (flags & RECSTORE_WRITE) ? 2 : 1;
  CkptEnd();
  return obj;
}

Port *ManagedStorePort(ManagedStore *ms) { return ms ? ms->port : NULL; }
MTLock ManagedStoreMutex(ManagedStore *ms) { return ms ? ms->mutex : NULL; }

static void DestroyStoresArm(void) {
  StrHashDestroy(gStores);
  gStores = NULL;
  if (gStoresLock)
    MTDestroyLock(gStoresLock);
  gStoresLock = NULL;
}

void ManagedStoresStartup(void) {
  // No frame is opened here, so the arm joins the caller's, and a failure in a later step of the
  // start undoes this one too.
  CkptArm0(0, DestroyStoresArm);
  gStoresLock = MTCreateLock();
  gStores = StrHashCreate(0);
}

static void ShutDownOne(void *, const char *, void *value) {
  ManagedStore *ms = (ManagedStore *)value;
  // The object goes first, because DropObject still needs the port that FreeManagedStore destroys.
  if (ms->object)
    DropObject(ms);
  FreeManagedStore(ms);
}

void ManagedStoresShutdown(void) {
  // A null table means that the start never came this far or that the shutdown has already run, so
  // a second call does nothing.
  if (!gStores)
    return;
  StrHashEnumerate(gStores, ShutDownOne, NULL);
  // The keys were freed along with their stores, so the table must not be searched again before it
  // is destroyed.
  DestroyStoresArm();
}
