/*
** Block readers and writers: creation and release of the objects, the slots
** every form shares, and the exported functions that call the slots.
*/
#include <string.h>

#include "blkint.h"
#include "blkxmlint.h"
#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "brevik/textenc.h"
#include "strmint.h"

// Wraps a byte stream in a block reader or writer whose form (text, XML or binary) is chosen by a
// code. Creation turns the code into a type name and ties a zero-filled state to an object of that
// type. The exports then work through the object's numbered slots and share that state: the
// stream, the nesting depth and an optional encoding. Slots report failure as a negative status,
// which the exports raise in the caller's frame, except that the two End functions return it.
const GUID kBlkReadIID = {0x36A00A47, 0x2664, 0x49E0, {0xBA, 0xFF, 0x26, 0x3E, 0x63, 0x85, 0x32, 0xB5}};
const GUID kBlkWriteIID = {0xADE569E1, 0xE9A1, 0x4AD6, {0xB6, 0x25, 0x63, 0x40, 0x93, 0x66, 0x09, 0x65}};

/* ---- Creation and release ------------------------------------------------ */

static const char *ReadTypeName(int32_t code) {
  // The code is compared whole, not masked, so a value that equals none of these codes selects the
  // binary form.
  if (code == BLK_FORM_TEXT)
    return BLK_TYPE_READTEXT;
  if (code == BLK_FORM_XML || code == BLK_FORM_XMLFILE)
    return BLK_TYPE_READXML;
  return BLK_TYPE_READBIN;
}

static const char *WriteTypeName(int32_t code) {
  if (code == BLK_FORM_TEXT)
    return BLK_TYPE_WRITETEXT;
  if (code == BLK_FORM_XML || code == BLK_FORM_XMLFILE)
    return BLK_TYPE_WRITEXML;
  return BLK_TYPE_WRITEBIN;
}

/*
** An object of the type over a new zero-filled state of size bytes, stored
** through stateOut; null when anything failed (nothing raised, nothing
** left allocated).
*/
static XObject NewObject(const char *type, const GUID *iid, size_t size, void **stateOut) {
  // The nonzero return is the path taken after a raise further down; taking the code here keeps it
  // from the caller, who sees only null.
  if (CKPT_BEGIN()) {
    KxResult ignored;
    CkptSuckCode(&ignored);
    return NULL;
  }
  void *st = StdAlloc(size);
  // Armed with 0 because the state must outlive CkptEnd as part of the object; temporary buffers
  // elsewhere are armed with 1 and not freed by hand.
  CkptArm2PS(0, StdFreeArm, st, size);
  XObject obj = XObjectAllocate(type, st, iid);
  CkptEnd();
  *stateOut = st;
  return obj;
}

BlkRead BlkReadCreateMode(StrmRead *s, int32_t code, int32_t sizeMode) {
  void *data = NULL;
  // When this gives null the stream has not been touched, even if the code carries
  // BLK_FORM_OWNSTREAM, so it is still the caller's to destroy.
  BlkRead r = s ? NewObject(ReadTypeName(code), &kBlkReadIID, sizeof(BlkReadState), &data) : NULL;
  if (!r)
    return NULL;
  BlkReadState *st = (BlkReadState *)data;
  st->stream = s;
  st->code = code;
  // -1 means no block is open. The zero left by the allocation would claim an open block at index
  // 0.
  st->depth = -1;
  // Counts the outer nesting levels whose binary size field is four bytes: with 1 the outermost
  // block has a U4 size and its sub-blocks a U2, with 0 all have a U2.
  st->sizeMode = sizeMode;
  return r;
}

BlkWrite BlkWriteCreateMode(StrmWrite *s, int32_t code, int32_t sizeMode) {
  void *data = NULL;
  BlkWrite w = s ? NewObject(WriteTypeName(code), &kBlkWriteIID, sizeof(BlkWriteState), &data) : NULL;
  if (!w)
    return NULL;
  BlkWriteState *st = (BlkWriteState *)data;
  st->stream = s;
  st->code = code;
  st->depth = -1;
  st->sizeMode = sizeMode;
  // A zero-filled list is not a valid empty one; both need their links set before a block is
  // opened or the release walks them.
  NewList(&st->pending);
  NewList(&st->spare);
  return w;
}

void BlkReadRelease(void *data, int32_t first) {
  BlkReadState *st = (BlkReadState *)data;
  if (first || !st)
    return;
  // The stream goes only if the code says the reader owns it; otherwise it outlives the reader.
  if ((st->code & BLK_FORM_OWNSTREAM) && st->stream)
    StrmReadDestroy(st->stream);
  TextEncodingDestroy(st->encoding);
  if (st->form && st->freeForm)
    st->freeForm(st->form);
  FreeHeap(st, sizeof *st);
}

static void FreePatches(EList *list) {
  // Freeing a node as a whole patch relies on the node being the first member of BlkSizePatch.
  ENode *n;
  while ((n = RemHead(list)) != NULL)
    FreeHeap(n, sizeof(BlkSizePatch));
}

void BlkWriteRelease(void *data, int32_t first) {
  BlkWriteState *st = (BlkWriteState *)data;
  if (first || !st)
    return;
  if ((st->code & BLK_FORM_OWNSTREAM) && st->stream)
    StrmWriteDestroy(st->stream);
  TextEncodingDestroy(st->encoding);
  // Patches are still pending here if the outermost block was never closed; their size fields in
  // the stream keep the placeholders.
  FreePatches(&st->pending);
  FreePatches(&st->spare);
  if (st->form && st->freeForm)
    st->freeForm(st->form);
  FreeHeap(st, sizeof *st);
}

/* ---- Output of the text and XML writers ---------------------------------- */

void BlkOutInit(BlkOut *o, BlkWriteState *st) {
  o->st = st;
  o->rc = 0;
  o->n = 0;
}

KxResult BlkOutFlush(BlkOut *o) {
  // The first failure sticks in rc: later flushes write nothing, so callers may check once at the
  // end.
  if (o->n && o->rc >= 0) {
    StrmWrite *s = o->st->stream;
    KxResult rc = s->write(s, o->buf, (int32_t)o->n);
    if (rc < 0)
      o->rc = rc;
    else
      o->st->position += o->n;
  }
  // Emptied even after a failure, since BlkOutBytes would otherwise find no room and loop forever.
  o->n = 0;
  return o->rc < 0 ? o->rc : 0;
}

void BlkOutBytes(BlkOut *o, const char *p, size_t n) {
  while (n) {
    // Flushes only when more bytes meet a full buffer, so the last bytes stay here until the
    // caller calls BlkOutFlush.
    if (o->n == sizeof o->buf)
      BlkOutFlush(o);
    size_t k = sizeof o->buf - o->n;
    if (k > n)
      k = n;
    memcpy(o->buf + o->n, p, k);
    o->n += k;
    p += k;
    n -= k;
  }
}

void BlkOutText(BlkOut *o, const char *text) { BlkOutBytes(o, text, strlen(text)); }

/* ---- Shared by the text and XML forms ------------------------------------ */

const BlkDef *BlkDefNamed(const BlkDef *list, const char *name) {
  // A zero id ends the list and a null list counts as empty. Entries without a name are passed
  // over, and the first match wins.
  for (; list && list->id; list++)
    if (list->name && strcmp(list->name, name) == 0)
      return list;
  return NULL;
}

// Needs an open checkpoint frame, which holds the converted buffer; the result must be used before
// that frame ends. If the conversion fails the text is returned as it was.
const char *BlkWriteConverted(BlkWriteState *st, const char *text) {
  XObject enc = st->encoding;
  if (!enc)
    return text;
  size_t length = strlen(text);
  // Keeps 5 * length + 1 within an int32_t: the longest length let through, 429496726, gives
  // 2147483631.
  if (length > (0x7FFFFFF0u - 1) / 5)
    DB_CHECK_FAILED(STRM_UNIT, BLK_E_FAILED, "string too long", "");
  size_t size = 5 * length + 1;
  char *converted = (char *)StdAlloc(size);
  CkptArm2PS(1, StdFreeArm, converted, size);
  KxResult rc =
      XCOM_METHOD(enc, TEXTENC_SLOT_CONVERT, TextEncodingConvertFunc)(enc, text, converted, (int32_t)size);
  return rc >= 0 ? converted : text;
}

/* ---- Shared slots -------------------------------------------------------- */

int32_t BlkReadDepthSlot(BlkRead self) { return BLK_READ_STATE(self)->depth; }
int32_t BlkWriteDepthSlot(BlkWrite self) { return BLK_WRITE_STATE(self)->depth; }

KxResult BlkReadSizeModeSlot(BlkRead self, int32_t mode) {
  BLK_READ_STATE(self)->sizeMode = mode;
  return 0;
}

/* Sets the source (slot 6) or target (slot 7) of the object's encoding, made on first use. */
static KxResult SetEncoding(XObject *encoding, int32_t slot, int32_t code) {
  // Until a source or target is first set there is no encoding object, and strings pass
  // unconverted.
  if (!*encoding) {
    *encoding = TextEncodingCreate();
    if (!*encoding)
      return KXe_OUTOFMEMORY;
  }
  return XCOM_METHOD(*encoding, slot, TextEncodingSetFunc)(*encoding, code);
}

KxResult BlkReadEncFromSlot(BlkRead self, int32_t code) {
  return SetEncoding(&BLK_READ_STATE(self)->encoding, TEXTENC_SLOT_SETSOURCE, code);
}
KxResult BlkReadEncToSlot(BlkRead self, int32_t code) {
  return SetEncoding(&BLK_READ_STATE(self)->encoding, TEXTENC_SLOT_SETTARGET, code);
}
KxResult BlkWriteEncFromSlot(BlkWrite self, int32_t code) {
  return SetEncoding(&BLK_WRITE_STATE(self)->encoding, TEXTENC_SLOT_SETSOURCE, code);
}
KxResult BlkWriteEncToSlot(BlkWrite self, int32_t code) {
  return SetEncoding(&BLK_WRITE_STATE(self)->encoding, TEXTENC_SLOT_SETTARGET, code);
}

/* ---- Reader exports ------------------------------------------------------ */

BlkRead BlkReadCreate(StrmRead *s, int32_t code) { return BlkReadCreateMode(s, code, 0); }

void BlkReadDestroy(BlkRead r) {
  if (r)
    XObjectRelease(r);
}

StrmRead *BlkReadStream(BlkRead r) {
  BlkReadState *st = r ? BLK_READ_STATE(r) : NULL;
  return st ? st->stream : NULL;
}

// Zero means no listed block was entered: the data ended or, with BLKFIND_NEXTONLY, one unlisted
// block was skipped. In the binary form a block whose identifier is zero also gives zero but has
// been entered, so the depth has grown by one and it needs its BlkReadEnd.
uint32_t BlkFindBlock(BlkRead r, const BlkDef *list, int32_t flags) {
  uint32_t id = 0;
  KxResult rc = XCOM_METHOD(r, BLKREAD_SLOT_FIND, BlkReadFindFunc)(r, list, flags, &id);
  if (rc < 0)
    CkptRecover(rc);
  return id;
}

KxResult BlkReadEnd(BlkRead r) { return XCOM_METHOD(r, BLKREAD_SLOT_END, BlkReadEndFunc)(r); }

int32_t BlkReadDepth(BlkRead r) { return XCOM_METHOD(r, BLKREAD_SLOT_DEPTH, BlkReadDepthFunc)(r); }

int32_t BlkReadClosed(BlkRead r) {
  const BlkReadState *st = r ? BLK_READ_STATE(r) : NULL;
  // Must come first, as the binary check indexes the levels by depth.
  if (!st || st->depth < 0)
    return -1;
  if (st->code == BLK_FORM_TEXT)
    return BlkTextReadClosed(st);
  if (st->code == BLK_FORM_XML || st->code == BLK_FORM_XMLFILE)
    return BlkXMLReadClosed(st);
  // With the block's end at 120 and the position at 100, the block counts as closed if the stream
  // has at least 20 bytes left.
  return BlkBinReadClosed(st);
}

static int32_t ReadValues(BlkRead r, int32_t slot, void *buffer, int32_t count) {
  int32_t got = 0;
  KxResult rc = XCOM_METHOD(r, slot, BlkReadValuesFunc)(r, buffer, count, &got);
  // A negative count asks for up to that many, and its failures are not raised. With 6 bytes left
  // in a binary block, BlkReadU1 with -10 returns 6, while 10 raises.
  if (rc < 0 && count > 0)
    CkptRecover(rc);
  return got;
}

int32_t BlkReadI1(BlkRead r, int8_t *b, int32_t n) { return ReadValues(r, BLKREAD_SLOT_I1, b, n); }
int32_t BlkReadI2(BlkRead r, int16_t *b, int32_t n) { return ReadValues(r, BLKREAD_SLOT_I2, b, n); }
int32_t BlkReadI4(BlkRead r, int32_t *b, int32_t n) { return ReadValues(r, BLKREAD_SLOT_I4, b, n); }
int32_t BlkReadU1(BlkRead r, uint8_t *b, int32_t n) { return ReadValues(r, BLKREAD_SLOT_U1, b, n); }
int32_t BlkReadU2(BlkRead r, uint16_t *b, int32_t n) { return ReadValues(r, BLKREAD_SLOT_U2, b, n); }
int32_t BlkReadU4(BlkRead r, uint32_t *b, int32_t n) { return ReadValues(r, BLKREAD_SLOT_U4, b, n); }
// In the binary form a float that IEEEFloatTest flags is delivered as 0.0.
int32_t BlkReadFP(BlkRead r, float *b, int32_t n) { return ReadValues(r, BLKREAD_SLOT_FP, b, n); }
int32_t BlkReadFP8(BlkRead r, double *b, int32_t n) { return ReadValues(r, BLKREAD_SLOT_FP8, b, n); }

/* Slot 14; raises a failure and returns the status, the length through lengthOut. */
static KxResult ReadString(BlkRead r, char *buffer, int32_t capacity, int32_t flags,
                           int32_t *lengthOut) {
  *lengthOut = 0;
  KxResult rc =
      XCOM_METHOD(r, BLKREAD_SLOT_STRING, BlkReadStringFunc)(r, buffer, capacity, flags, lengthOut);
  if (rc < 0)
    CkptRecover(rc);
  return rc;
}

// In the binary form the length includes the stored terminator: "abc" gives 4, an empty string 1,
// and 0 means no string was there.
int32_t BlkReadString(BlkRead r, char *buffer, int32_t capacity, int32_t flags) {
  int32_t length;
  ReadString(r, buffer, capacity, flags, &length);
  return length;
}

/* The characters of a delivered piece: its length without a stored terminator. */
static int32_t PieceChars(const char *piece, int32_t length) {
  // A piece that filled its buffer has no terminator, so its last character must be kept.
  return (length > 0 && piece[length - 1] == '\0') ? length - 1 : length;
}

/*
** Reads the pieces of a string after the first ones (already in ds) and
** converts the whole text when the reader's encodings differ, as the
** string slot converts a string it delivers in one piece: the pieces
** themselves are never converted, since a character may be split between
** two of them.
*/
static void ReadStringRest(BlkRead r, DString *ds, KxResult status) {
  // The size must stay even. The binary reader decides on the pad byte from the bytes consumed in
  // one call, so an odd piece would upset the count for the next.
  char piece[128];
  int32_t length;
  /* The pieces are stored at the length kept here, the buffer growing by
  ** doubling, so a text of any length reads in linear time (an append
  ** would measure the whole text for every piece).  The text stays
  ** terminated after each piece. */
  int32_t at = DStringLength(ds);
  while (status == BLK_S_MORE) {
    // BLKSTR_REQUIRED makes a binary block that ends before the zero byte a failure instead of a
    // silently short text.
    status = ReadString(r, piece, (int32_t)sizeof piece, BLKSTR_REQUIRED | BLKSTR_PIECE, &length);
    at = DStringSetRun(ds, at, piece, PieceChars(piece, length));
    DStringSetChar(ds, at, 0);
  }

  BlkReadState *st = BLK_READ_STATE(r);
  XObject enc = st ? st->encoding : NULL;
  if (!enc)
    return;
  int32_t from = XCOM_METHOD(enc, TEXTENC_SLOT_SOURCE, TextEncodingGetFunc)(enc);
  int32_t to = XCOM_METHOD(enc, TEXTENC_SLOT_TARGET, TextEncodingGetFunc)(enc);
  if (from == to)
    return;
  int32_t n = DStringLength(ds);
  size_t size = 5 * (size_t)n + 1;
  // The buffer needs a frame of its own to be released; a failure caught here is passed on to the
  // caller's frame.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  char *converted = (char *)StdAlloc(size);
  CkptArm2PS(1, StdFreeArm, converted, size);
  // The result is copied into ds before CkptEnd ends the buffer's life. Any status but 0 leaves
  // the text as read.
  if (XCOM_METHOD(enc, TEXTENC_SLOT_CONVERT, TextEncodingConvertFunc)(enc, DStringString(ds), converted,
                                                                      (int32_t)size) == 0)
    DStringSet(ds, converted);
  CkptEnd();
}

void BlkReadStringDS(BlkRead r, DString *ds) {
  DStringClear(ds);
  // Starting with BLK_S_MORE forces at least one read, so a string missing from a binary block
  // raises here, where BlkReadStringDSx returns 0.
  ReadStringRest(r, ds, BLK_S_MORE);
}

int32_t BlkReadStringDSx(BlkRead r, DString *ds) {
  // Two bytes, even for the same reason as the pieces. A binary text of 300 characters arrives as
  // 2, 128, 128 and 42.
  char probe[2];
  int32_t length;
  KxResult status = ReadString(r, probe, (int32_t)sizeof probe, BLKSTR_PIECE, &length);
  DStringClear(ds);
  // An empty string still delivers its terminator, so length is 1 and the function returns 1 with
  // ds empty.
  if (length == 0)
    return 0;
  DStringAppendN(ds, probe, PieceChars(probe, length));
  ReadStringRest(r, ds, status);
  return 1;
}

uint32_t BlkReadIDCode(BlkRead r, const BlkDef *list) {
  uint32_t id = 0;
  // In the binary form the code is consumed even when the list lacks it and zero is returned.
  KxResult rc = XCOM_METHOD(r, BLKREAD_SLOT_IDCODE, BlkReadIDCodeFunc)(r, list, &id);
  if (rc < 0)
    CkptRecover(rc);
  return id;
}

/* ---- Writer exports ------------------------------------------------------ */

BlkWrite BlkWriteCreate(StrmWrite *s, int32_t code) { return BlkWriteCreateMode(s, code, 0); }

void BlkWriteDestroy(BlkWrite w) {
  if (w)
    XObjectRelease(w);
}

StrmWrite *BlkWriteStream(BlkWrite w) {
  BlkWriteState *st = w ? BLK_WRITE_STATE(w) : NULL;
  return st ? st->stream : NULL;
}

void BlkWriteBlock(BlkWrite w, const BlkDef *def, int32_t flags) {
  // The binary form writes placeholder sizes and seeks back to fill them once the outermost block
  // closes, so each block needs its BlkWriteEnd.
  CkptRecover(XCOM_METHOD(w, BLKWRITE_SLOT_OPEN, BlkWriteOpenFunc)(w, def, flags));
}

// The caller must check this status. A binary block of 65536 bytes with a U2 size fails here, and
// later writes then raise the same error.
KxResult BlkWriteEnd(BlkWrite w) { return XCOM_METHOD(w, BLKWRITE_SLOT_END, BlkWriteEndFunc)(w); }

int32_t BlkWriteDepth(BlkWrite w) { return XCOM_METHOD(w, BLKWRITE_SLOT_DEPTH, BlkWriteDepthFunc)(w); }

static void WriteValues(BlkWrite w, int32_t slot, const void *values, int32_t count) {
  CkptRecover(XCOM_METHOD(w, slot, BlkWriteValuesFunc)(w, values, count));
}

void BlkWriteI1(BlkWrite w, const int8_t *v, int32_t n) { WriteValues(w, BLKWRITE_SLOT_I1, v, n); }
void BlkWriteI2(BlkWrite w, const int16_t *v, int32_t n) { WriteValues(w, BLKWRITE_SLOT_I2, v, n); }
void BlkWriteI4(BlkWrite w, const int32_t *v, int32_t n) { WriteValues(w, BLKWRITE_SLOT_I4, v, n); }
void BlkWriteU1(BlkWrite w, const uint8_t *v, int32_t n) { WriteValues(w, BLKWRITE_SLOT_U1, v, n); }
void BlkWriteU2(BlkWrite w, const uint16_t *v, int32_t n) { WriteValues(w, BLKWRITE_SLOT_U2, v, n); }
void BlkWriteU4(BlkWrite w, const uint32_t *v, int32_t n) { WriteValues(w, BLKWRITE_SLOT_U4, v, n); }
void BlkWriteFP(BlkWrite w, const float *v, int32_t n) { WriteValues(w, BLKWRITE_SLOT_FP, v, n); }
void BlkWriteFP8(BlkWrite w, const double *v, int32_t n) { WriteValues(w, BLKWRITE_SLOT_FP8, v, n); }

void BlkWriteString(BlkWrite w, const char *text) {
  CkptRecover(XCOM_METHOD(w, BLKWRITE_SLOT_STRING, BlkWriteStringFunc)(w, text));
}

void BlkWriteIDCode(BlkWrite w, const BlkDef *def) {
  // A null def writes a zero identifier in the binary form.
  CkptRecover(XCOM_METHOD(w, BLKWRITE_SLOT_IDCODE, BlkWriteIDCodeFunc)(w, def));
}

/* Only an XML writer writes a document type or a comment; the others write nothing. */
void BlkWriteXMLDocType(BlkWrite w, const BlkDef *root, const char **ids) {
  CkptRecover(BlkXMLWriteDocType(w, root, ids));
}
void BlkWriteXMLComment(BlkWrite w, const char *text) { CkptRecover(BlkXMLWriteComment(w, text)); }
