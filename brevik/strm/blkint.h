/*
** Internals of the block readers and writers (unit strm): the instance data
** of the reader and writer objects, shared by the form implementations, and
** the creation with a chosen size mode used by the IFF files.
*/
#ifndef BREVIK_STRM_BLKINT_H
#define BREVIK_STRM_BLKINT_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/blk.h"
#include "brevik/elist.h"
#include "brevik/xcom.h"

/* One open level of a reader. */
typedef struct BlkReadLevel {
  uint64_t end;   /* reader position just after the block's data and pad */
  uint64_t left;  /* bytes of the block not yet consumed (data and pad) */
  uint32_t flags; /* form-specific; 0 in the binary form */
  uint32_t pad;   /* binary form: 1 when the block ends in a pad byte */
  char *name;     /* element name (text and XML forms) */
} BlkReadLevel;

/* Instance data of a reader object; zero-filled at creation. */
typedef struct BlkReadState {
  StrmRead *stream;
  int32_t code;                        /* form code */
  BlkReadLevel levels[BLK_MAX_DEPTH];
  int32_t depth;                       /* innermost open block, -1 when none */
  int32_t sizeMode;                    /* binary form: levels below it have 4-byte sizes */
  uint64_t position;                   /* bytes consumed through the reader */
  int32_t lineHasContent;              /* text form: line state */
  XObject encoding;                    /* text-encoding object, or null */
  void *form;                          /* text and XML forms: the form's own state, or null */
  void (*freeForm)(void *form);        /* releases form at the reader's release */
} BlkReadState;

/*
** A pending size patch of the binary writer.  While the block is open,
** count is its byte count so far (identifier, size field, data and, once
** written, the pad); when it closes, count becomes the data size to store.
*/
typedef struct BlkSizePatch {
  ENode node;
  uint64_t position; /* stream position of the size field */
  int64_t count;
  int32_t wide;      /* 1: 4-byte size field, 0: 2-byte field */
} BlkSizePatch;

/* One open level of a writer. */
typedef struct BlkWriteLevel {
  const char *name;     /* the definition's name (text and XML forms) */
  BlkSizePatch *patch;  /* binary form: the block's size patch */
  uint32_t flags;
  uint32_t column;      /* text and XML forms: output column */
} BlkWriteLevel;

/* Instance data of a writer object; zero-filled at creation. */
typedef struct BlkWriteState {
  StrmWrite *stream;
  BlkWriteLevel levels[BLK_MAX_DEPTH];
  EList pending;        /* binary form: size patches in the order opened */
  int32_t depth;
  int32_t sizeMode;
  int32_t code;
  uint64_t position;    /* bytes written through the writer */
  XObject encoding;     /* text-encoding object, or null */
  EList spare;          /* binary form: applied patches kept for reuse */
  KxResult error;       /* binary form: set once a size could not be stored */
  void *form;           /* text and XML forms: the form's own state, or null */
  void (*freeForm)(void *form); /* releases form at the writer's release */
} BlkWriteState;

/*
** Output of one writer call of the text and XML forms, gathered in a buffer
** and handed to the stream in pieces, so a call costs a few stream writes
** however much it writes.  rc keeps the stream's first failure; what is
** gathered after it is dropped.
*/
typedef struct BlkOut {
  BlkWriteState *st;
  KxResult rc;
  size_t n;
  char buf[1024];
} BlkOut;

void BlkOutInit(BlkOut *o, BlkWriteState *st);
/* Hands what is gathered to the stream: the stream's first failure in this call, or 0. */
KxResult BlkOutFlush(BlkOut *o);
void BlkOutBytes(BlkOut *o, const char *p, size_t n);
void BlkOutText(BlkOut *o, const char *text);

static inline void BlkOutChar(BlkOut *o, char c) {
  if (o->n == sizeof o->buf)
    BlkOutFlush(o);
  o->buf[o->n++] = c;
}

/*
** BlkReadClosed of each form, for a reader with a block open: 1 when the
** innermost block is closed in the data, else 0 (blk.h).
*/
int32_t BlkBinReadClosed(const BlkReadState *st);
int32_t BlkTextReadClosed(const BlkReadState *st);
int32_t BlkXMLReadClosed(const BlkReadState *st);

/* The first definition of list (ended by identifier 0) named name, or null. */
const BlkDef *BlkDefNamed(const BlkDef *list, const char *name);

/*
** The text the text and XML writers write for string text: with an
** encoding object, converted into a buffer of five times its length plus
** one bytes, armed for release in the caller's checkpoint frame; a
** conversion that reports failure leaves text as it is.  Raises.
*/
const char *BlkWriteConverted(BlkWriteState *st, const char *text);

/* The reader or writer data behind an interface pointer. */
#define BLK_READ_STATE(r)  ((BlkReadState *)XObjectCastTrans(r))
#define BLK_WRITE_STATE(w) ((BlkWriteState *)XObjectCastTrans(w))

/* The interface identifiers as values. */
extern const GUID kBlkReadIID;
extern const GUID kBlkWriteIID;

/*
** Creation with a size mode: BlkReadCreate and BlkWriteCreate with the size
** mode given instead of 0.  The IFF reader and writer use size mode 2.
** Null on failure (nothing raised).
*/
BlkRead BlkReadCreateMode(StrmRead *s, int32_t code, int32_t sizeMode);
BlkWrite BlkWriteCreateMode(StrmWrite *s, int32_t code, int32_t sizeMode);

/*
** The method tables of the binary form and the reference callbacks of the
** reader and writer types, for the unit's start-up to define the types.
*/
extern XCOMMethod gBlkReadBinMethods[BLKREAD_SLOT_COUNT];
extern XCOMMethod gBlkWriteBinMethods[BLKWRITE_SLOT_COUNT];
void BlkReadRelease(void *data, int32_t first);
void BlkWriteRelease(void *data, int32_t first);

/*
** Definition of the object types of the text and XML forms (reader and
** writer each), called once by the unit's start-up.
*/
void BlkTextDefineTypes(void);
void BlkXMLDefineTypes(void);

/*
** The slots shared by every form: reader depth, encodings and size mode;
** writer depth and encodings.  The form tables store them.
*/
int32_t BlkReadDepthSlot(BlkRead self);
KxResult BlkReadEncFromSlot(BlkRead self, int32_t encoding);
KxResult BlkReadEncToSlot(BlkRead self, int32_t encoding);
KxResult BlkReadSizeModeSlot(BlkRead self, int32_t mode);
int32_t BlkWriteDepthSlot(BlkWrite self);
KxResult BlkWriteEncFromSlot(BlkWrite self, int32_t encoding);
KxResult BlkWriteEncToSlot(BlkWrite self, int32_t encoding);

#endif
