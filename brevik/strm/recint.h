/*
** Internals of the record store (unit strm): the tables an open store keeps
** in memory, shared by the file layer (recstore.cpp) and the store object
** and managed stores (recobj.cpp), and the links to the unit's start-up.
*/
#ifndef BREVIK_STRM_RECINT_H
#define BREVIK_STRM_RECINT_H

#include <stdint.h>

#include "brevik/blk.h"
#include "brevik/hash.h"
#include "brevik/ord.h"
#include "brevik/recstore.h"

/* Region kinds. */
#define RS_FREE  0
#define RS_ENTRY 1
#define RS_CHUNK 2
#define RS_DATA  3

/* Free regions are kept in one bin per power of two of their length. */
#define RS_BINS 32

/*
** A region of the file (table chunks, data blocks, free space) or of a
** chunk (record entries, free runs), in offset order with its neighbours.
** Free regions are also linked into their list's bin.
*/
typedef struct RSRegion {
  struct RSRegion *prev, *next;         /* offset order */
  struct RSRegion *freePrev, *freeNext; /* bin links while free */
  void *owner;                          /* the chunk or the record */
  uint64_t offset;
  uint32_t length;                      /* at least 1 */
  uint8_t kind;                         /* RS_* */
  uint8_t bin;
} RSRegion;

typedef struct RSRegionList {
  RSRegion *first, *last;
  RSRegion *bins[RS_BINS];
  uint32_t binMask; /* bit b: bins[b] is not empty */
} RSRegionList;

/* A table chunk: its file region and its items. */
typedef struct RSChunk {
  struct RSChunk *next; /* chain order */
  RSRegion *region;
  RSRegionList items;
} RSChunk;

/*
** A record: its entry in a chunk, its data block and its place in the tree.
** The root record has no entry.  The name follows the record in the same
** block, NUL-terminated.  hashNext is first: the child table links through
** it.
*/
typedef struct RSRecord {
  struct RSRecord *hashNext;
  struct RSRecord *parent;            /* null for the root */
  struct RSRecord *allPrev, *allNext; /* every record of the store but the root */
  Hash *children;                     /* created with the first child */
  RSChunk *chunk;
  RSRegion *entry;
  RSRegion *data;                     /* null without data or with 0 bytes */
  uint64_t dataOffset;                /* 0: no data */
  uint64_t dataSize;
  uint64_t parentOffset;              /* while the file is read: the parent's entry */
  uint32_t code;
  uint32_t nameLength;
  char *name;
} RSRecord;

/* One element of a path: its name is at text + nameOffset. */
typedef struct RecElement {
  uint32_t code;
  uint32_t nameOffset;
  uint32_t nameLength;
} RecElement;

/*
** A path (the current path and every bookmark), with the resolution of its
** leading elements remembered for as long as the store's generation stays
** the same.
*/
struct RecBookmark {
  struct RecBookmark *next; /* the object's bookmarks */
  RecElement *elements;
  uint32_t count, elementCapacity;
  char *text;
  uint32_t textUsed, textCapacity;
  uint32_t resolved;        /* leading elements resolved ... */
  uint64_t generation;      /* ... in this generation ... */
  RSRecord *at;             /* ... to this record */
};
typedef struct RecBookmark RecPath;

/* The data of an "ISIS" object: the open file, its tables and the object's state. */
typedef struct RecStore {
  /* The file layer. */
  int fd;                      /* -1 when closed */
  int32_t readOnly;
  uint64_t fileSize;           /* bytes in the file */
  RSRegionList regions;
  RSChunk *chunkFirst, *chunkLast;
  RSRecord root;
  RSRecord *records;           /* every other record */
  uint64_t generation;         /* raised by every create, resize and delete */
  RSRegion *spare;             /* reserved region records */
  uint32_t spareCount;
  uint8_t *whole;              /* whole-data read buffer */
  uint64_t wholeCapacity;
  uint8_t *scratch;            /* open: one chunk's bytes */
  uint64_t scratchCapacity;
  Ord scratchOrd[3];           /* open: chunks, claims, entries */
  /* The object. */
  RecPath current;
  RecPath *bookmarks;
  RecPath **base;
  int32_t baseTop, baseCapacity;
  RSRecord **enumList;
  uint32_t enumCount, enumCapacity;
  uint32_t enumFilter;
  uint64_t enumGeneration;
  RSRecord *enumBase;
  int32_t enumValid;
  BlkRead reader;
  BlkWrite writer;
  int32_t readerFetched;       /* the reader's stream holds record data */
} RecStore;

/* The failed-check line and the code of the unit. */
#define REC_UNIT "strm"

/* ---- Paths (recobj.cpp) -------------------------------------------------- */

static inline const char *RecPathName(const RecPath *p, uint32_t i) {
  return p->text + p->elements[i].nameOffset;
}

/* ---- File layer (recstore.cpp); everything raises ------------------------ */

/* Prepares empty tables in a zero-filled store. */
void RSInit(RecStore *st);
/* Opens or creates the file (RecordStoreOpen's table); 1 new, 0 read. */
int32_t RSOpen(RecStore *st, const char *path, const char *kind, int32_t flags);
/* Flushes the file to disk, closes it and frees every table; raises nothing. */
void RSClose(RecStore *st);
/* The record the path names (the root for an empty path), or null. */
RSRecord *RSLookup(RecStore *st, RecPath *path);
/*
** Gives the path's record a new data block of n bytes.  With bytes, they
** are its contents: the new block is written before the entry points to it,
** and the old block is freed last.  Without, the old block is freed first.
*/
void RSSetData(RecStore *st, RecPath *path, const void *bytes, uint64_t n);
void RSWrite(RecStore *st, RecPath *path, const void *bytes, uint64_t offset, uint64_t n);
void RSRead(RecStore *st, RecPath *path, void *buffer, uint64_t offset, uint64_t n);
/* The whole data into the kept buffer; null (length 0) without data. */
const void *RSReadWhole(RecStore *st, RecPath *path, uint64_t *lengthOut);
/* Deletes the path's record with its subtree. */
void RSDelete(RecStore *st, RecPath *path);

/* ---- Links to the unit's start-up (recobj.cpp) --------------------------- */

/* Defines the "ISIS" object type; raises. */
void RecStoreDefineType(void);
/* Creates the managed-store table and its lock; raises. */
void ManagedStoresStartup(void);
/* Shuts every managed store down and destroys the table. */
void ManagedStoresShutdown(void);

#endif
