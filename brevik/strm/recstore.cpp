/*
** The record store file: reading, checking and writing the file format of
** recstore.h, the region tables of an open store, and the record operations
** the store object is built on.
**
** In memory the file is a list of regions in offset order (table chunks,
** data blocks, free space) and every chunk a list of its items (record
** entries, free runs).  Free regions sit in bins by the power of two of
** their length, so finding room is a look at a few bins however large the
** store grows.  Free file space carries no mark: what no entry and no chunk
** claims is free the next time the file is read.
**
** Every change allocates what it needs before it changes a table, so an
** allocation failure leaves the tables as they were; region records come
** from a small reserve filled beforehand.  A failed read or write of the
** file leaves the tables in the state reached so far.  Data replaced
** through RSSetData with bytes goes to a new block first; the entry is
** rewritten only once the bytes are in the file, and the old block is freed
** last, so a crash in between leaves the old data in place.
**
** Everything read from a file is checked before it is used: the chunk chain
** must not loop, chunks must not overlap, items must fill their chunk,
** entries and runs must stay inside it, data blocks inside the file, and
** parents must be entries that lead to the top level.  Regions of 4 GiB and
** more are refused.
*/
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "strm/recint.h"

#define RS_FAIL(code, a, b) DB_CHECK_FAILED(REC_UNIT, (code), (a), (b))

static const uint64_t kHeaderSize = 16;
static const uint32_t kMagic = 0x53495349u;     /* "ISIS" read little-endian */
static const uint32_t kMinChunk = 4096;
static const uint32_t kEntryFixed = 30;         /* tag, three u64, code, NUL */
static const uint64_t kRegionMax = 0xFFFFFFFFu; /* region lengths are 32-bit */
static const uint32_t kSpareKeep = 16;
static const uint8_t kTagEntry = 0x33;
static const uint8_t kTagRun = 0x55;
static const uint8_t kTagShort = 0xFF;

/* The scratch arrays of an open. */
#define RS_CHUNKS  0
#define RS_CLAIMS  1
#define RS_ENTRIES 2

/* ---- Byte order ------------------------------------------------------------ */

static void Put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++)
    p[i] = (uint8_t)(v >> (8 * i));
}

static uint64_t Get64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--)
    v = (v << 8) | p[i];
  return v;
}

static uint32_t Get32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void Put32BE(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

static uint32_t Get32BE(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

/* ---- File access ----------------------------------------------------------- */

/*
** Makes a kept read buffer hold at least n bytes (its old contents are not
** kept, nor are the new bytes cleared); raises 0x80000002 and leaves it as
** it was.
*/
static void KeepBuffer(uint8_t **buffer, uint64_t *capacity, uint64_t n) {
  if (*capacity >= n)
    return;
  uint8_t *b = (uint8_t *)AllocHeap((size_t)n);
  if (!b)
    RipcordArmCleanup((size_t)n);
  FreeHeap(*buffer, (size_t)*capacity);
  *buffer = b;
  *capacity = n;
}

static void WriteAt(RecStore *st, uint64_t offset, const void *bytes, uint64_t n) {
  const uint8_t *p = (const uint8_t *)bytes;
  while (n > 0) {
    size_t piece = n > (1u << 30) ? (1u << 30) : (size_t)n;
    ssize_t k = pwrite(st->fd, p, piece, (off_t)offset);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      RS_FAIL(RECSTORE_E_FAILED, "record store write failed:", strerror(errno));
    p += k;
    n -= (uint64_t)k;
    offset += (uint64_t)k;
  }
  if (offset > st->fileSize)
    st->fileSize = offset;
}

static void ReadAt(RecStore *st, uint64_t offset, void *buffer, uint64_t n) {
  uint8_t *p = (uint8_t *)buffer;
  while (n > 0) {
    size_t piece = n > (1u << 30) ? (1u << 30) : (size_t)n;
    ssize_t k = pread(st->fd, p, piece, (off_t)offset);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      RS_FAIL(RECSTORE_E_FAILED, "record store read failed or came short", "");
    p += k;
    n -= (uint64_t)k;
    offset += (uint64_t)k;
  }
}

/*
** Makes the file at least end bytes long, so that every region lies inside
** it (the file is read back with that check).
*/
static void EnsureFileSize(RecStore *st, uint64_t end) {
  if (end <= st->fileSize)
    return;
  if (ftruncate(st->fd, (off_t)end) != 0)
    RS_FAIL(RECSTORE_E_FAILED, "record store cannot grow:", strerror(errno));
  st->fileSize = end;
}

/* The mark of a free run: 'U' and its length, or 1 to 8 bytes of 0xFF. */
static void WriteFreeMark(RecStore *st, uint64_t offset, uint32_t length) {
  uint8_t b[9];
  if (length > 8) {
    b[0] = kTagRun;
    Put64(b + 1, length);
    WriteAt(st, offset, b, 9);
  } else {
    memset(b, kTagShort, length);
    WriteAt(st, offset, b, length);
  }
}

/* The data offset and size of an entry (the 16 bytes after its tag). */
static void WriteDataFields(RecStore *st, const RSRecord *rec) {
  uint8_t b[16];
  Put64(b, rec->dataOffset);
  Put64(b + 8, rec->dataSize);
  WriteAt(st, rec->entry->offset + 1, b, 16);
}

static void WriteEntry(RecStore *st, const RSRecord *rec) {
  uint8_t b[256];
  b[0] = kTagEntry;
  Put64(b + 1, rec->dataOffset);
  Put64(b + 9, rec->dataSize);
  Put64(b + 17, rec->parent->entry ? rec->parent->entry->offset : 0);
  Put32BE(b + 25, rec->code);
  uint64_t tail = (uint64_t)rec->nameLength + 1;
  if (29 + tail <= sizeof b) {
    memcpy(b + 29, rec->name, (size_t)tail);
    WriteAt(st, rec->entry->offset, b, 29 + tail);
  } else {
    /* The name first, so the tag goes in last. */
    WriteAt(st, rec->entry->offset + 29, rec->name, tail);
    WriteAt(st, rec->entry->offset, b, 29);
  }
}

/* ---- Region lists ---------------------------------------------------------- */

static uint32_t BinOf(uint32_t length) { return 31u - (uint32_t)__builtin_clz(length); }

static void BinAdd(RSRegionList *l, RSRegion *r) {
  uint32_t b = BinOf(r->length);
  r->bin = (uint8_t)b;
  r->freePrev = NULL;
  r->freeNext = l->bins[b];
  if (r->freeNext)
    r->freeNext->freePrev = r;
  l->bins[b] = r;
  l->binMask |= 1u << b;
}

static void BinRemove(RSRegionList *l, RSRegion *r) {
  if (r->freePrev)
    r->freePrev->freeNext = r->freeNext;
  else
    l->bins[r->bin] = r->freeNext;
  if (r->freeNext)
    r->freeNext->freePrev = r->freePrev;
  if (!l->bins[r->bin])
    l->binMask &= ~(1u << r->bin);
  r->freePrev = r->freeNext = NULL;
}

/*
** A free region of at least n bytes, or null: a short look through the bin
** of n's own power of two, then any region of a higher bin (all of which
** are large enough).
*/
static RSRegion *BinFind(const RSRegionList *l, uint32_t n) {
  uint32_t b = BinOf(n);
  int looked = 0;
  for (RSRegion *r = l->bins[b]; r && looked < 32; r = r->freeNext, looked++)
    if (r->length >= n)
      return r;
  uint32_t higher = l->binMask & ~((2u << b) - 1u);
  return higher ? l->bins[__builtin_ctz(higher)] : NULL;
}

static void ListInsertAfter(RSRegionList *l, RSRegion *after, RSRegion *r) {
  r->prev = after;
  r->next = after ? after->next : l->first;
  if (r->next)
    r->next->prev = r;
  else
    l->last = r;
  if (after)
    after->next = r;
  else
    l->first = r;
}

static void ListRemove(RSRegionList *l, RSRegion *r) {
  if (r->prev)
    r->prev->next = r->next;
  else
    l->first = r->next;
  if (r->next)
    r->next->prev = r->prev;
  else
    l->last = r->prev;
  r->prev = r->next = NULL;
}

static uint64_t ListEnd(const RSRegionList *l) {
  return l->last ? l->last->offset + l->last->length : kHeaderSize;
}

/* Fills the reserve of region records to k; raises 0x80000002. */
static void NeedRegions(RecStore *st, uint32_t k) {
  while (st->spareCount < k) {
    RSRegion *r = (RSRegion *)StdAlloc(sizeof *r);
    r->next = st->spare;
    st->spare = r;
    st->spareCount++;
  }
}

/* A region record from the reserve (NeedRegions ran before). */
static RSRegion *TakeRegion(RecStore *st) {
  RSRegion *r = st->spare;
  if (!r)
    RS_FAIL(KXe_FAILED, "record store region reserve empty", "");
  st->spare = r->next;
  st->spareCount--;
  memset(r, 0, sizeof *r);
  return r;
}

static void DropRegion(RecStore *st, RSRegion *r) {
  if (st->spareCount >= kSpareKeep) {
    FreeHeap(r, sizeof *r);
    return;
  }
  r->next = st->spare;
  st->spare = r;
  st->spareCount++;
}

/*
** Takes n bytes from a free region of l: the region, of kind kind, or null
** when none is large enough.  The part after n, when there is one, stays
** free and is stored through restOut.  Uses one reserved record.
*/
static RSRegion *TakeFree(RecStore *st, RSRegionList *l, uint32_t n, uint8_t kind,
                          RSRegion **restOut) {
  RSRegion *r = BinFind(l, n);
  if (restOut)
    *restOut = NULL;
  if (!r)
    return NULL;
  BinRemove(l, r);
  if (r->length > n) {
    RSRegion *rest = TakeRegion(st);
    rest->offset = r->offset + n;
    rest->length = r->length - n;
    rest->kind = RS_FREE;
    ListInsertAfter(l, r, rest);
    BinAdd(l, rest);
    r->length = n;
    if (restOut)
      *restOut = rest;
  }
  r->kind = kind;
  return r;
}

/* A region of n bytes after the last one.  Uses one reserved record. */
static RSRegion *Append(RecStore *st, RSRegionList *l, uint32_t n, uint8_t kind) {
  RSRegion *r = TakeRegion(st);
  r->offset = ListEnd(l);
  r->length = n;
  r->kind = kind;
  ListInsertAfter(l, l->last, r);
  return r;
}

/* n bytes of the file: a free region large enough, else new space at the end. */
static RSRegion *AllocFile(RecStore *st, uint32_t n, uint8_t kind) {
  RSRegion *r = TakeFree(st, &st->regions, n, kind, NULL);
  return r ? r : Append(st, &st->regions, n, kind);
}

/* Frees r and joins it with free neighbours; the joined free region. */
static RSRegion *Release(RecStore *st, RSRegionList *l, RSRegion *r) {
  r->kind = RS_FREE;
  r->owner = NULL;
  RSRegion *p = r->prev;
  if (p && p->kind == RS_FREE && p->offset + p->length == r->offset &&
      (uint64_t)p->length + r->length <= kRegionMax) {
    BinRemove(l, p);
    p->length += r->length;
    ListRemove(l, r);
    DropRegion(st, r);
    r = p;
  }
  RSRegion *n = r->next;
  if (n && n->kind == RS_FREE && r->offset + r->length == n->offset &&
      (uint64_t)r->length + n->length <= kRegionMax) {
    BinRemove(l, n);
    r->length += n->length;
    ListRemove(l, n);
    DropRegion(st, n);
  }
  BinAdd(l, r);
  return r;
}

static void ReleaseDataArm(void *store, void *region) {
  RecStore *st = (RecStore *)store;
  Release(st, &st->regions, (RSRegion *)region);
}

/* ---- Records --------------------------------------------------------------- */

/*
** The child tables hash a record by the string hash of its name plus its
** identifier code.
*/
static uint32_t ChildHash(const void *entry) {
  const RSRecord *r = (const RSRecord *)entry;
  return HashStringIndex(r->name) + r->code;
}

static size_t RecordSize(uint32_t nameLength) { return sizeof(RSRecord) + nameLength + 1; }

/* A record of the store (listed at once, so closing frees it); raises. */
static RSRecord *NewRecord(RecStore *st, uint32_t code, const char *name, uint32_t length) {
  RSRecord *rec = (RSRecord *)StdAlloc(RecordSize(length));
  rec->name = (char *)(rec + 1);
  memcpy(rec->name, name, length);
  rec->name[length] = 0;
  rec->nameLength = length;
  rec->code = code;
  rec->allNext = st->records;
  if (st->records)
    st->records->allPrev = rec;
  st->records = rec;
  return rec;
}

static void FreeRecord(RecStore *st, RSRecord *rec) {
  if (rec->allPrev)
    rec->allPrev->allNext = rec->allNext;
  else
    st->records = rec->allNext;
  if (rec->allNext)
    rec->allNext->allPrev = rec->allPrev;
  if (rec->children)
    HashDestroy(rec->children);
  FreeHeap(rec, RecordSize(rec->nameLength));
}

static RSRecord *FindChild(const RSRecord *parent, uint32_t code, const char *name,
                           uint32_t length) {
  if (!parent->children)
    return NULL;
  uint32_t h = HashStringIndex(name) + code;
  for (RSRecord *r = (RSRecord *)HashLookupDB(parent->children, h); r; r = r->hashNext)
    if (r->code == code && r->nameLength == length && memcmp(r->name, name, length) == 0)
      return r;
  return NULL;
}

RSRecord *RSLookup(RecStore *st, RecPath *p) {
  if (!p->at || p->generation != st->generation) {
    p->resolved = 0;
    p->at = &st->root;
    p->generation = st->generation;
  }
  while (p->resolved < p->count) {
    const RecElement *e = &p->elements[p->resolved];
    RSRecord *c = FindChild(p->at, e->code, p->text + e->nameOffset, e->nameLength);
    if (!c)
      return NULL;
    p->at = c;
    p->resolved++;
  }
  return p->at;
}

/* A new chunk record, freed again if the frame fails. */
static RSChunk *NewChunkArmed(void) {
  RSChunk *ch = (RSChunk *)StdAlloc(sizeof *ch);
  CkptArm2PS(0, StdFreeArm, ch, sizeof *ch);
  return ch;
}

/*
** Creates the record entry (code, name) under parent: in the first chunk,
** in chain order, with room for it, else in a new chunk at least twice as
** large as every chunk that had none.
*/
static RSRecord *CreateEntry(RecStore *st, RSRecord *parent, uint32_t code, const char *name,
                             uint32_t length) {
  uint64_t d64 = (uint64_t)length + kEntryFixed;
  if (d64 + 16 > kRegionMax)
    RS_FAIL(KXe_BADARG, "record name too long", "");
  uint32_t d = (uint32_t)d64;
  uint64_t e = d64 + 16 > kMinChunk ? d64 + 16 : kMinChunk;
  RSChunk *ch;
  for (ch = st->chunkFirst; ch; ch = ch->next) {
    if (BinFind(&ch->items, d))
      break;
    uint64_t twice = 2 * (uint64_t)ch->region->length;
    if (twice > e)
      e = twice > kRegionMax ? kRegionMax : twice;
  }

  /* Everything that can fail to allocate, before any table changes. */
  NeedRegions(st, 4);
  if (!parent->children)
    parent->children = HashCreate(ChildHash);
  RSChunk *volatile fresh = NULL;
  RSRecord *rec;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (!ch)
    fresh = NewChunkArmed();
  rec = NewRecord(st, code, name, length);
  CkptEnd();

  if (fresh) {
    ch = fresh;
    RSRegion *r = AllocFile(st, (uint32_t)e, RS_CHUNK);
    r->owner = ch;
    ch->region = r;
    RSRegion *items = TakeRegion(st);
    items->offset = r->offset + 16;
    items->length = r->length - 16;
    items->kind = RS_FREE;
    ListInsertAfter(&ch->items, NULL, items);
    BinAdd(&ch->items, items);
    RSChunk *previous = st->chunkLast;
    if (previous)
      previous->next = ch;
    else
      st->chunkFirst = ch;
    st->chunkLast = ch;
    /* The new chunk is complete in the file before the chain reaches it. */
    uint8_t head[16];
    Put64(head, 0);
    Put64(head + 8, r->length);
    EnsureFileSize(st, r->offset + r->length);
    WriteAt(st, r->offset, head, 16);
    WriteFreeMark(st, items->offset, items->length);
    if (previous) {
      Put64(head, r->offset);
      WriteAt(st, previous->region->offset, head, 8);
    }
  }
  RSRegion *rest;
  RSRegion *item = TakeFree(st, &ch->items, d, RS_ENTRY, &rest);
  item->owner = rec;
  rec->chunk = ch;
  rec->entry = item;
  rec->parent = parent;
  /* The rest's mark first: until the entry is written the old run covers both. */
  if (rest)
    WriteFreeMark(st, rest->offset, rest->length);
  WriteEntry(st, rec);
  st->generation++;
  HashAdd(parent->children, rec); /* a failed growth raises with the record added */
  return rec;
}

/* The path's record, creating the missing ones. */
static RSRecord *CreatePath(RecStore *st, RecPath *p) {
  RSRecord *rec = RSLookup(st, p);
  if (rec)
    return rec;
  while (p->resolved < p->count) {
    const RecElement *e = &p->elements[p->resolved];
    RSRecord *c = CreateEntry(st, p->at, e->code, p->text + e->nameOffset, e->nameLength);
    p->at = c;
    p->resolved++;
    p->generation = st->generation; /* what this path resolved is still valid */
  }
  return p->at;
}

/* The path's record with data; fails with 0x80000017 without. */
static RSRecord *NeedData(RecStore *st, RecPath *p) {
  RSRecord *rec = RSLookup(st, p);
  if (!rec || !rec->parent || !rec->dataOffset)
    RS_FAIL(KXe_NOTFOUND, "no such record or record without data", "");
  return rec;
}

static void NeedRange(const RSRecord *rec, uint64_t offset, uint64_t n) {
  if (n > rec->dataSize || offset > rec->dataSize - n)
    RS_FAIL(RECSTORE_E_RANGE, "range past the end of the record's data", "");
}

void RSSetData(RecStore *st, RecPath *p, const void *bytes, uint64_t n) {
  if (st->readOnly)
    RS_FAIL(RECSTORE_E_READONLY, "record store is read-only", "");
  if (p->count == 0)
    RS_FAIL(KXe_NOTFOUND, "data for an empty path", "");
  if (n > kRegionMax)
    RS_FAIL(RECSTORE_E_FAILED, "record data of 4 GiB or more", "");
  RSRecord *rec = CreatePath(st, p);
  NeedRegions(st, 2);
  RSRegion *old = rec->data;
  if (!bytes || n == 0) {
    if (old)
      Release(st, &st->regions, old);
    RSRegion *r = n ? AllocFile(st, (uint32_t)n, RS_DATA) : NULL;
    if (r)
      r->owner = rec;
    rec->data = r;
    rec->dataOffset = r ? r->offset : ListEnd(&st->regions);
    rec->dataSize = n;
    st->generation++;
    if (r)
      EnsureFileSize(st, r->offset + r->length);
    WriteDataFields(st, rec);
    return;
  }
  RSRegion *r = AllocFile(st, (uint32_t)n, RS_DATA);
  uint64_t oldOffset = rec->dataOffset, oldSize = rec->dataSize;
  if (CKPT_BEGIN()) {
    rec->dataOffset = oldOffset;
    rec->dataSize = oldSize;
    CkptPropagate();
    return;
  }
  CkptArm2(0, ReleaseDataArm, st, r);
  WriteAt(st, r->offset, bytes, n);
  rec->dataOffset = r->offset;
  rec->dataSize = n;
  WriteDataFields(st, rec);
  CkptEnd();
  r->owner = rec;
  rec->data = r;
  if (old)
    Release(st, &st->regions, old);
  st->generation++;
}

void RSWrite(RecStore *st, RecPath *p, const void *bytes, uint64_t offset, uint64_t n) {
  if (st->readOnly)
    RS_FAIL(RECSTORE_E_READONLY, "record store is read-only", "");
  RSRecord *rec = NeedData(st, p);
  NeedRange(rec, offset, n);
  WriteAt(st, rec->dataOffset + offset, bytes, n);
}

void RSRead(RecStore *st, RecPath *p, void *buffer, uint64_t offset, uint64_t n) {
  RSRecord *rec = NeedData(st, p);
  NeedRange(rec, offset, n);
  ReadAt(st, rec->dataOffset + offset, buffer, n);
}

const void *RSReadWhole(RecStore *st, RecPath *p, uint64_t *lengthOut) {
  *lengthOut = 0;
  RSRecord *rec = RSLookup(st, p);
  if (!rec || !rec->parent || !rec->dataOffset || rec->dataSize == 0)
    return NULL;
  KeepBuffer(&st->whole, &st->wholeCapacity, rec->dataSize);
  ReadAt(st, rec->dataOffset, st->whole, rec->dataSize);
  *lengthOut = rec->dataSize;
  return st->whole;
}

/* Deletes one record whose children are gone. */
static void DeleteOne(RecStore *st, RSRecord *rec) {
  if (rec->data)
    Release(st, &st->regions, rec->data);
  RSRegion *run = Release(st, &rec->chunk->items, rec->entry);
  HashRemove(rec->parent->children, rec);
  FreeRecord(st, rec);
  WriteFreeMark(st, run->offset, run->length);
}

void RSDelete(RecStore *st, RecPath *p) {
  RSRecord *rec = RSLookup(st, p);
  if (!rec || !rec->parent)
    RS_FAIL(KXe_NOTFOUND, "delete of a missing record", "");
  if (st->readOnly)
    RS_FAIL(RECSTORE_E_FAILED, "delete in a read-only record store", "");
  /* The subtree, parents before children; then deleted from the end. */
  Ord *list = &st->scratchOrd[RS_CHUNKS];
  list->count = 0;
  OrdAppend(list, rec);
  for (uint32_t i = 0; i < list->count; i++) {
    RSRecord *r = (RSRecord *)list->elements[i];
    if (!r->children)
      continue;
    HashCursor cursor;
    for (void *c = HashIterate(r->children, &cursor, NULL); c;
         c = HashIterate(r->children, &cursor, c))
      OrdAppend(list, c);
  }
  st->generation++;
  uint32_t n = list->count;
  list->count = 0;
  while (n-- > 0)
    DeleteOne(st, (RSRecord *)list->elements[n]);
}

/* ---- Closing --------------------------------------------------------------- */

/* Frees the buffer and arrays that reading the file (and deleting) uses. */
static void FreeScratch(RecStore *st) {
  FreeHeap(st->scratch, (size_t)st->scratchCapacity);
  st->scratch = NULL;
  st->scratchCapacity = 0;
  for (int i = 0; i < 3; i++)
    OrdFree(&st->scratchOrd[i]);
}

void RSInit(RecStore *st) {
  st->fd = -1;
  st->generation = 1;
}

static void FreeRegionsOfKind(RSRegionList *l, uint8_t kind) {
  RSRegion *r = l->first;
  while (r) {
    RSRegion *next = r->next;
    if (r->kind == kind)
      FreeHeap(r, sizeof *r);
    r = next;
  }
}

void RSClose(RecStore *st) {
  if (st->fd >= 0) {
    if (!st->readOnly && fsync(st->fd) != 0)
      DBLprintf(1, "record store: flushing to disk failed: %s\n", strerror(errno));
    close(st->fd);
    st->fd = -1;
  }
  /* Each region record is freed by its one owner: free ones by the list. */
  FreeRegionsOfKind(&st->regions, RS_FREE);
  RSChunk *ch = st->chunkFirst;
  while (ch) {
    RSChunk *next = ch->next;
    RSRegion *r = ch->items.first;
    while (r) {
      RSRegion *n = r->next;
      FreeHeap(r, sizeof *r);
      r = n;
    }
    FreeHeap(ch->region, sizeof(RSRegion));
    FreeHeap(ch, sizeof *ch);
    ch = next;
  }
  st->chunkFirst = st->chunkLast = NULL;
  while (st->records) {
    RSRecord *rec = st->records;
    if (rec->data)
      FreeHeap(rec->data, sizeof(RSRegion));
    FreeRecord(st, rec);
  }
  if (st->root.children)
    HashDestroy(st->root.children);
  st->root.children = NULL;
  memset(&st->regions, 0, sizeof st->regions);
  while (st->spare) {
    RSRegion *r = st->spare;
    st->spare = r->next;
    FreeHeap(r, sizeof *r);
  }
  st->spareCount = 0;
  FreeHeap(st->whole, (size_t)st->wholeCapacity);
  st->whole = NULL;
  st->wholeCapacity = 0;
  FreeScratch(st);
}

/* ---- Reading a store file -------------------------------------------------- */

static int CompareRegionOffsets(const void *a, const void *b) {
  uint64_t x = ((const RSRegion *)a)->offset, y = ((const RSRegion *)b)->offset;
  return x < y ? -1 : x > y;
}

static int CompareChunkOffsets(const void *a, const void *b) {
  return CompareRegionOffsets(((const RSChunk *)a)->region, ((const RSChunk *)b)->region);
}

/* A region record of the given span, listed nowhere yet; raises. */
static RSRegion *NewRegion(uint64_t offset, uint64_t length, uint8_t kind, void *owner) {
  RSRegion *r = (RSRegion *)StdAlloc(sizeof *r);
  r->offset = offset;
  r->length = (uint32_t)length;
  r->kind = kind;
  r->owner = owner;
  return r;
}

/*
** Walks the chunk chain from offset 16: every chunk's header inside the
** file, sizes from 16 bytes to below 4 GiB, no loop (the walk keeps a
** tortoise that jumps to the walker at every power of two of steps, so a
** loop is met within twice its length), and no more chunks than headers fit
** in the file.  The chunks are appended to the store's chain as read.
*/
static void ReadChain(RecStore *st) {
  uint64_t at = kHeaderSize, tortoise = kHeaderSize;
  uint64_t count = 0, power = 1, steps = 0;
  uint64_t most = st->fileSize / 16;
  for (;;) {
    if (at < kHeaderSize || at > st->fileSize || st->fileSize - at < 16)
      RS_FAIL(RECSTORE_E_FAILED, "record store chunk outside the file", "");
    uint8_t head[16];
    ReadAt(st, at, head, 16);
    uint64_t next = Get64(head), size = Get64(head + 8);
    if (size < 16 || size > kRegionMax)
      RS_FAIL(RECSTORE_E_FAILED, "record store chunk of a bad size", "");
    if (++count > most)
      RS_FAIL(RECSTORE_E_FAILED, "record store chunk chain too long", "");
    RSChunk *ch = (RSChunk *)StdAlloc(sizeof *ch);
    if (st->chunkLast)
      st->chunkLast->next = ch;
    else
      st->chunkFirst = ch;
    st->chunkLast = ch;
    ch->region = NewRegion(at, size, RS_CHUNK, ch);
    OrdAppend(&st->scratchOrd[RS_CHUNKS], ch);
    OrdAppend(&st->scratchOrd[RS_CLAIMS], ch->region);
    if (next == 0)
      return;
    if (next == tortoise)
      RS_FAIL(RECSTORE_E_FAILED, "record store chunk chain loops", "");
    if (++steps == power) {
      tortoise = next;
      power <<= 1;
      steps = 0;
    }
    at = next;
  }
}

/* Appends a free item, joined with a free item just before it. */
static void AddFreeItem(RSChunk *ch, uint64_t offset, uint64_t length) {
  RSRegion *last = ch->items.last;
  if (last && last->kind == RS_FREE && last->offset + last->length == offset) {
    last->length += (uint32_t)length;
    return;
  }
  ListInsertAfter(&ch->items, last, NewRegion(offset, length, RS_FREE, NULL));
}

/* The bytes of a chunk that lie inside the file, in the scratch buffer. */
static uint64_t LoadChunk(RecStore *st, const RSRegion *r) {
  uint64_t avail = st->fileSize - r->offset;
  if (avail > r->length)
    avail = r->length;
  KeepBuffer(&st->scratch, &st->scratchCapacity, avail);
  ReadAt(st, r->offset, st->scratch, avail);
  return avail;
}

/*
** Reads the items of a chunk.  A chunk may end past the end of the file
** inside a free run (a run's bytes are never read); everything else must be
** in the file.
*/
static void ReadItems(RecStore *st, RSChunk *ch) {
  const RSRegion *cr = ch->region;
  const uint64_t size = cr->length;
  const uint64_t avail = LoadChunk(st, cr);
  const uint8_t *b = st->scratch;
  uint64_t pos = 16;
  while (pos < size) {
    if (pos >= avail)
      RS_FAIL(RECSTORE_E_FAILED, "record store chunk ends past the end of the file", "");
    uint8_t tag = b[pos];
    if (tag == kTagEntry) {
      uint64_t limit = avail < size ? avail : size;
      if (limit - pos < kEntryFixed)
        RS_FAIL(RECSTORE_E_FAILED, "record entry overruns its chunk", "");
      const uint8_t *nul = (const uint8_t *)memchr(b + pos + 29, 0, (size_t)(limit - pos - 29));
      if (!nul)
        RS_FAIL(RECSTORE_E_FAILED, "record entry name overruns its chunk", "");
      uint32_t length = (uint32_t)(nul - (b + pos + 29));
      uint64_t dataOffset = Get64(b + pos + 1), dataSize = Get64(b + pos + 9);
      if (dataOffset == 0) {
        dataSize = 0; /* no data */
      } else if (dataSize > 0 && (dataSize > kRegionMax || dataOffset < kHeaderSize ||
                                  dataOffset > st->fileSize ||
                                  dataSize > st->fileSize - dataOffset)) {
        RS_FAIL(RECSTORE_E_FAILED, "record data outside the file", "");
      }
      RSRecord *rec = NewRecord(st, Get32BE(b + pos + 25), (const char *)b + pos + 29, length);
      rec->chunk = ch;
      rec->dataOffset = dataOffset;
      rec->dataSize = dataSize;
      rec->parentOffset = Get64(b + pos + 17);
      rec->entry = NewRegion(cr->offset + pos, kEntryFixed + (uint64_t)length, RS_ENTRY, rec);
      ListInsertAfter(&ch->items, ch->items.last, rec->entry);
      OrdAppend(&st->scratchOrd[RS_ENTRIES], rec);
      if (dataSize > 0) {
        rec->data = NewRegion(dataOffset, dataSize, RS_DATA, rec);
        OrdAppend(&st->scratchOrd[RS_CLAIMS], rec->data);
      }
      pos += kEntryFixed + (uint64_t)length;
    } else if (tag == kTagRun) {
      if (size - pos < 9)
        RS_FAIL(RECSTORE_E_FAILED, "free run overruns its chunk", "");
      if (avail - pos < 9)
        RS_FAIL(RECSTORE_E_FAILED, "record store chunk ends past the end of the file", "");
      uint64_t length = Get64(b + pos + 1);
      if (length < 9 || length > size - pos)
        RS_FAIL(RECSTORE_E_FAILED, "free run of a bad length", "");
      AddFreeItem(ch, cr->offset + pos, length);
      pos += length;
    } else if (tag == kTagShort) {
      uint64_t start = pos;
      while (pos < size && pos < avail && b[pos] == kTagShort)
        pos++;
      AddFreeItem(ch, cr->offset + start, pos - start);
    } else {
      CkptRecover(RECSTORE_E_FAILED); /* not an item */
    }
  }
  for (RSRegion *r = ch->items.first; r; r = r->next)
    if (r->kind == RS_FREE)
      BinAdd(&ch->items, r);
}

/*
** Lays the chunks and data blocks out in offset order with free regions in
** the gaps: any overlap refuses the file.
*/
static void BuildRegions(RecStore *st) {
  Ord *claims = &st->scratchOrd[RS_CLAIMS];
  OrdSort(claims, CompareRegionOffsets);
  RSRegionList *l = &st->regions;
  uint64_t end = kHeaderSize;
  for (uint32_t i = 0; i < claims->count; i++) {
    RSRegion *r = (RSRegion *)claims->elements[i];
    if (r->offset < end)
      RS_FAIL(RECSTORE_E_FAILED, "record store regions overlap", "");
    while (r->offset > end) {
      uint64_t gap = r->offset - end;
      RSRegion *f = NewRegion(end, gap > kRegionMax ? kRegionMax : gap, RS_FREE, NULL);
      ListInsertAfter(l, l->last, f);
      BinAdd(l, f);
      end += f->length;
    }
    ListInsertAfter(l, l->last, r);
    end = r->offset + r->length;
  }
}

static int CompareEntryOffset(const void *key, const void *element) {
  uint64_t k = *(const uint64_t *)key, e = ((const RSRecord *)element)->entry->offset;
  return k < e ? -1 : k > e;
}

static void AddChild(RSRecord *parent, RSRecord *child) {
  child->parent = parent;
  if (!parent->children)
    parent->children = HashCreate(ChildHash);
  HashAdd(parent->children, child);
}

/*
** Links every record to its parent, then checks that all of them lead to
** the top level (a parent loop would leave some unreached).  On a failure
** the tables built so far are freed with the store.
*/
static void LinkRecords(RecStore *st) {
  Ord *entries = &st->scratchOrd[RS_ENTRIES];
  for (uint32_t i = 0; i < entries->count; i++) {
    RSRecord *rec = (RSRecord *)entries->elements[i];
    RSRecord *parent = &st->root;
    if (rec->parentOffset) {
      /* The entries were read chunk by chunk in offset order. */
      int at = OrdLookup(entries, &rec->parentOffset, CompareEntryOffset);
      if (at < 0)
        CkptRecover(RECSTORE_E_FAILED); /* the parent is not an entry */
      parent = (RSRecord *)entries->elements[at];
    }
    AddChild(parent, rec);
  }
  Ord *stack = &st->scratchOrd[RS_CHUNKS];
  stack->count = 0;
  uint32_t reached = 0;
  OrdAppend(stack, &st->root);
  while (stack->count) {
    RSRecord *r = (RSRecord *)OrdPop(stack);
    if (!r->children)
      continue;
    HashCursor cursor;
    for (void *c = HashIterate(r->children, &cursor, NULL); c;
         c = HashIterate(r->children, &cursor, c)) {
      reached++;
      OrdAppend(stack, c);
    }
  }
  if (reached != entries->count)
    RS_FAIL(RECSTORE_E_FAILED, "record store parents form a loop", "");
}

static void ReadStore(RecStore *st, const char *kind) {
  struct stat sb;
  if (fstat(st->fd, &sb) != 0)
    RS_FAIL(RECSTORE_E_FAILED, "record store cannot be examined", "");
  st->fileSize = (uint64_t)sb.st_size;
  uint8_t head[16];
  if (st->fileSize < kHeaderSize)
    RS_FAIL(RECSTORE_E_FAILED, "record store header cut short", "");
  ReadAt(st, 0, head, 16);
  if (Get32(head) != kMagic || Get32(head + 4) != 0 ||
      strncmp(kind, (const char *)head + 8, RECSTORE_KIND_MAX) != 0)
    RS_FAIL(KXe_NOTFOUND, "not a record store of kind", kind);
  if (st->fileSize == kHeaderSize)
    return; /* nothing after the header: an empty store */
  ReadChain(st);
  Ord *chunks = &st->scratchOrd[RS_CHUNKS];
  OrdSort(chunks, CompareChunkOffsets);
  for (uint32_t i = 1; i < chunks->count; i++) {
    const RSRegion *a = ((RSChunk *)chunks->elements[i - 1])->region;
    const RSRegion *b = ((RSChunk *)chunks->elements[i])->region;
    if (a->offset + a->length > b->offset)
      RS_FAIL(RECSTORE_E_FAILED, "record store chunks overlap", "");
  }
  for (uint32_t i = 0; i < chunks->count; i++)
    ReadItems(st, (RSChunk *)chunks->elements[i]);
  BuildRegions(st);
  LinkRecords(st);
  FreeScratch(st);
}

/* ---- Opening --------------------------------------------------------------- */

static void OpenFile(RecStore *st, const char *path, int how) {
  st->fd = open(path, how | O_CLOEXEC, 0666);
  if (st->fd < 0)
    RS_FAIL(KXe_NOTFOUND, "record store cannot be opened:", path);
}

/* A new store: the header alone. */
static void CreateStore(RecStore *st, const char *path, const char *kind) {
  uint8_t head[16] = {'I', 'S', 'I', 'S', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  memcpy(head + 8, kind, strlen(kind));
  OpenFile(st, path, O_RDWR | O_CREAT | O_TRUNC);
  st->fileSize = 0;
  WriteAt(st, 0, head, sizeof head);
}

/*
** The read-only attribute of a file: no write permission for anyone, or
** none for this process (the first also holds for a privileged user).
*/
static int ReadOnlyOnDisk(const char *path, const struct stat *sb) {
  return (sb->st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || access(path, W_OK) != 0;
}

int32_t RSOpen(RecStore *st, const char *path, const char *kind, int32_t flags) {
  if (!kind)
    kind = "";
  int wants = flags & (RECSTORE_WRITE | RECSTORE_UPDATE);
  struct stat sb;
  int exists = stat(path, &sb) == 0;
  if (!exists && errno != ENOENT)
    RS_FAIL(KXe_NOTFOUND, "record store cannot be opened:", path);
  if (exists && S_ISDIR(sb.st_mode))
    RS_FAIL(RECSTORE_E_READONLY, "record store path is a folder:", path);
  if (!exists && ((flags & RECSTORE_MUSTEXIST) || !wants))
    RS_FAIL(KXe_NOTFOUND, "no record store at", path);
  if (exists && !wants) {
    st->readOnly = 1;
    OpenFile(st, path, O_RDONLY);
    ReadStore(st, kind);
    return 0;
  }
  if (exists && ReadOnlyOnDisk(path, &sb))
    RS_FAIL(RECSTORE_E_READONLY, "record store file is read-only:", path);
  if (exists && (flags & RECSTORE_UPDATE)) {
    OpenFile(st, path, O_RDWR);
    ReadStore(st, kind);
    return 0;
  }
  if (strlen(kind) > RECSTORE_KIND_MAX)
    RS_FAIL(KXe_BADARG, "record store kind longer than 8 bytes:", kind);
  CreateStore(st, path, kind);
  return 1;
}
