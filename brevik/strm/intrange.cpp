/*
** Integer ranges: the "intrange" value kind, its conversion server
** "intrange.convert", the IntRng functions, and the test-driver entry
** points kept for older callers.
**
** A range keeps its integers twice: the set, sorted disjoint intervals
** (starts and ends in two parallel arrays) that answer membership, minimum
** and maximum, and the sequence, the runs each piece of the text added in
** text order and in the piece's direction, that printing, comparing and
** text-order walks use.  A piece only adds the parts of itself that no
** earlier piece covered, so both hold every integer once.  Intervals are
** never merged: "1-3,4-6" stays two intervals.
**
** The arrays hold 32-bit integers in pointer-sized slots.
*/
#include <stdio.h>
#include <string.h>

#include "brevik/blk.h"
#include "brevik/heap.h"
#include "brevik/token.h"
#include "brevik/value.h"
#include "valkindint.h"
#include "valueint.h"

namespace {

const char kTypeName[] = "intrange";
const char kConvertTypeName[] = "intrange.convert";
const char kValueName[] = "+intrange";

/* ---- The record ------------------------------------------------------------------ */

struct Range {
  Ord setStarts, setEnds;   /* the set, ascending */
  Ord seqFirsts, seqLasts;  /* the sequence, in text order */
  int32_t allBefore, allAfter;
  int32_t mode;    /* 0 walks the set, 1 the sequence */
  int32_t current; /* the integer last returned by a walk */
  int32_t index;   /* the interval or piece holding current; -1 before the first */
};

inline int32_t At(const Ord &o, uint32_t i) { return (int32_t)(intptr_t)o.elements[i]; }
inline void *Word(int64_t v) { return (void *)(intptr_t)(int32_t)v; }

Range *RangeOf(XObject object) { return (Range *)ValueKindRecord(object, kTypeName); }

void Clear(Range *r) {
  r->setStarts.count = r->setEnds.count = 0;
  r->seqFirsts.count = r->seqLasts.count = 0;
  r->allBefore = r->allAfter = 0;
}

void FreeRange(Range *r) {
  OrdFree(&r->setStarts);
  OrdFree(&r->setEnds);
  OrdFree(&r->seqFirsts);
  OrdFree(&r->seqLasts);
  FreeHeap(r, sizeof *r);
}

/* Reserves one more slot in both arrays, so that a pair of inserts cannot fail half way. */
void Reserve(Ord *a, Ord *b) {
  if (a->count == a->capacity)
    OrdIncrementMax(a, 1);
  if (b->count == b->capacity)
    OrdIncrementMax(b, 1);
}

/* ---- Adding a piece ----------------------------------------------------------------- */

/* The first interval whose end is at or above lo (the count when none). */
uint32_t FirstReaching(const Range *r, int64_t lo) {
  uint32_t a = 0, b = r->setEnds.count;
  while (a < b) {
    uint32_t m = a + (b - a) / 2;
    if (At(r->setEnds, m) < lo)
      a = m + 1;
    else
      b = m;
  }
  return a;
}

/* Inserts the interval [lo, hi] at index i of the set and appends it to the sequence. */
void AddPart(Range *r, uint32_t i, int64_t lo, int64_t hi) {
  Reserve(&r->setStarts, &r->setEnds);
  Reserve(&r->seqFirsts, &r->seqLasts);
  OrdInsertX(&r->setStarts, Word(lo), (int)i);
  OrdInsertX(&r->setEnds, Word(hi), (int)i);
  OrdAppend(&r->seqFirsts, Word(lo));
  OrdAppend(&r->seqLasts, Word(hi));
}

/*
** Adds the piece first..last: the parts of it no interval covers become
** intervals at their sorted places and, in the piece's direction, runs of
** the sequence.
*/
void AddPiece(Range *r, int32_t first, int32_t last) {
  int64_t lo = first <= last ? first : last;
  int64_t hi = first <= last ? last : first;
  uint32_t seqMark = r->seqFirsts.count;
  int64_t cur = lo;
  uint32_t i = FirstReaching(r, lo);
  while (cur <= hi && i < r->setStarts.count && At(r->setStarts, i) <= hi) {
    int64_t start = At(r->setStarts, i);
    if (start > cur) {
      AddPart(r, i, cur, start - 1);
      i++;
    }
    cur = (int64_t)At(r->setEnds, i) + 1;
    i++;
  }
  if (cur <= hi)
    AddPart(r, i, cur, hi);
  if (first > last) {
    /* A descending piece: its runs in descending order, each high to low. */
    for (uint32_t a = seqMark, b = r->seqFirsts.count; a < b; a++) {
      void *t = r->seqFirsts.elements[a];
      r->seqFirsts.elements[a] = r->seqLasts.elements[a];
      r->seqLasts.elements[a] = t;
    }
    for (uint32_t a = seqMark, b = r->seqFirsts.count; a + 1 < b; a++, b--) {
      void *t = r->seqFirsts.elements[a];
      r->seqFirsts.elements[a] = r->seqFirsts.elements[b - 1];
      r->seqFirsts.elements[b - 1] = t;
      t = r->seqLasts.elements[a];
      r->seqLasts.elements[a] = r->seqLasts.elements[b - 1];
      r->seqLasts.elements[b - 1] = t;
    }
  }
}

/* ---- Text ---------------------------------------------------------------------------- */

inline const char *Blanks(const char *p) { return PullWhite(p); }
inline bool Dots(const char *p) { return p[0] == '.' && p[1] == '.' && p[2] == '.'; }

/* Reads the pieces of text into r. */
void ReadPieces(Range *r, const char *text) {
  const char *p = Blanks(text);
  if (Dots(p)) {
    r->allBefore = 1;
    p = Blanks(p + 3);
  }
  for (;;) {
    int32_t first = 0, last = 0;
    const char *q = PullInteger(p, &first);
    if (!q)
      return;
    q = Blanks(q);
    last = first;
    bool pair = false;
    if (*q == '-') {
      q = PullInteger(q + 1, &last);
      if (!q)
        return; /* "-" without an integer: the piece is dropped */
      q = Blanks(q);
      pair = true;
    }
    char c = *q;
    if (c && c != ',' && c != '.' && !(pair && c == '-'))
      return; /* the integer is followed by something else: dropped */
    AddPiece(r, first, last);
    if (c == ',') {
      p = q + 1;
      continue;
    }
    if (c == '.' && Dots(q))
      r->allAfter = 1;
    return;
  }
}

/*
** Parses text into r (cleared first; mode, current and index stay).  A text
** that adds no integer takes all after from all before: "..." alone is
** every integer, and so is "..." followed by something unreadable, which
** prints as "..." and must read back the same.
*/
void Parse(Range *r, const char *text) {
  Clear(r);
  if (!text)
    return;
  ReadPieces(r, text);
  if (r->seqFirsts.count == 0)
    r->allAfter = r->allBefore;
}

/* A bounded writer into a caller's buffer that notes when the text did not fit. */
struct Out {
  char *buffer;
  int32_t length;
  int32_t used;
  bool cut;

  void Put(const char *s) {
    size_t n = strlen(s);
    if (cut)
      return;
    if ((int64_t)used + (int64_t)n + 1 > length) {
      int32_t room = length - 1 - used;
      if (room > 0) {
        memcpy(buffer + used, s, (size_t)room);
        used += room;
      }
      buffer[used] = 0;
      cut = true;
      return;
    }
    memcpy(buffer + used, s, n + 1);
    used += (int32_t)n;
  }
};

KxResult Print(const Range *r, char *buffer, int32_t length) {
  if (!buffer || length < 1)
    return KXe_SHORTBUFFER;
  Out out = {buffer, length, 0, false};
  buffer[0] = 0;
  if (r->allBefore)
    out.Put("...");
  for (uint32_t i = 0; i < r->seqFirsts.count && !out.cut; i++) {
    char piece[32];
    int32_t f = At(r->seqFirsts, i), l = At(r->seqLasts, i);
    if (f == l)
      snprintf(piece, sizeof piece, i ? ",%d" : "%d", (int)f);
    else
      snprintf(piece, sizeof piece, i ? ",%d-%d" : "%d-%d", (int)f, (int)l);
    out.Put(piece);
  }
  if (r->allAfter && r->seqFirsts.count)
    out.Put("...");
  return out.cut ? KXe_SHORTBUFFER : 0;
}

/* ---- Walking --------------------------------------------------------------------------- */

inline const Ord &Firsts(const Range *r) { return r->mode == 0 ? r->setStarts : r->seqFirsts; }
inline const Ord &Lasts(const Range *r) { return r->mode == 0 ? r->setEnds : r->seqLasts; }

/* Makes the piece at index current at its first (or last) integer. */
KxResult Enter(Range *r, int32_t mode, bool atEnd, int32_t *out) {
  r->mode = mode;
  uint32_t n = Firsts(r).count;
  if (n == 0)
    return KXe_FAILED;
  r->index = atEnd ? (int32_t)n - 1 : 0;
  r->current = atEnd ? At(Lasts(r), n - 1) : At(Firsts(r), 0);
  if (out)
    *out = r->current;
  return 0;
}

/* 1 when v lies in the piece from f to l (either direction). */
inline bool Inside(int32_t v, int32_t f, int32_t l) { return f <= l ? (v >= f && v <= l) : (v <= f && v >= l); }

KxResult Step(Range *r, bool forward, int32_t *out) {
  const Ord &firsts = Firsts(r), &lasts = Lasts(r);
  int32_t n = (int32_t)firsts.count;
  if (forward) {
    if (r->index >= n)
      return KXe_FAILED;
    if (r->index < 0)
      return Enter(r, r->mode, false, out);
  } else {
    if (r->index < 0)
      return KXe_FAILED;
    if (r->index >= n)
      return Enter(r, r->mode, true, out);
  }
  int32_t f = At(firsts, (uint32_t)r->index), l = At(lasts, (uint32_t)r->index);
  if (!Inside(r->current, f, l)) {
    /* The text changed under the walk: go on from the end of the piece it is in now. */
    r->current = forward ? f : l;
  } else if (r->current == (forward ? l : f)) {
    r->index += forward ? 1 : -1;
    if (r->index >= n || r->index < 0)
      return KXe_FAILED;
    r->current = forward ? At(firsts, (uint32_t)r->index) : At(lasts, (uint32_t)r->index);
  } else {
    bool up = f < l;
    r->current += (up == forward) ? 1 : -1;
  }
  if (out)
    *out = r->current;
  return 0;
}

bool Member(const Range *r, int32_t v) {
  uint32_t n = r->setStarts.count;
  if (n == 0)
    return r->allBefore != 0;
  if (r->allBefore && v < At(r->setStarts, 0))
    return true;
  if (r->allAfter && v > At(r->setEnds, n - 1))
    return true;
  uint32_t i = FirstReaching(r, v);
  return i < n && At(r->setStarts, i) <= v;
}

/* ---- Copy and compare ------------------------------------------------------------------- */

void CopyRange(Range *to, const Range *from) {
  Clear(to);
  OrdCopy(&to->setStarts, &from->setStarts);
  OrdCopy(&to->setEnds, &from->setEnds);
  OrdCopy(&to->seqFirsts, &from->seqFirsts);
  OrdCopy(&to->seqLasts, &from->seqLasts);
  to->allBefore = from->allBefore;
  to->allAfter = from->allAfter;
  to->mode = from->mode;
  to->current = from->current;
  to->index = from->index;
}

/* A difference as a 32-bit value of the same sign (clamped, never wrapped). */
int32_t Clamp(int64_t d) { return d < INT32_MIN ? INT32_MIN : d > INT32_MAX ? INT32_MAX : (int32_t)d; }

int32_t Difference(const Range *a, const Range *b) {
  if (a->allBefore != b->allBefore)
    return a->allBefore - b->allBefore;
  if (a->allAfter != b->allAfter)
    return a->allAfter - b->allAfter;
  if (a->seqFirsts.count != b->seqFirsts.count)
    return Clamp((int64_t)a->seqFirsts.count - (int64_t)b->seqFirsts.count);
  for (uint32_t i = 0; i < a->seqFirsts.count; i++) {
    int64_t d = (int64_t)At(a->seqFirsts, i) - At(b->seqFirsts, i);
    if (!d)
      d = (int64_t)At(a->seqLasts, i) - At(b->seqLasts, i);
    if (d)
      return Clamp(d);
  }
  return 0;
}

/* ---- Objects ------------------------------------------------------------------------------ */

inline Range *Self(XObject self) { return (Range *)ValueInstanceData(self); }

void RangeRef(void *data, int32_t first) {
  if (!first && data)
    FreeRange((Range *)data);
}

void InitRange(void *record) { ((Range *)record)->index = -1; }

ValueKindUnit gUnit = {kTypeName, kTypeName, sizeof(Range), InitRange, kConvertTypeName, HostStartup, HostShutdown, 0};

/* value2 */

KxResult V2Copy(XObject self, XObject other);

KxResult V2Clone(XObject self, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = nullptr;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return KXe_FAILED;
  }
  XObject object = ValueKindNew(&gUnit);
  CkptArm1(0, ValueKindReleaseArm, object);
  CopyRange(Self(object), Self(self));
  CkptEnd();
  *out = object;
  return 0;
}

KxResult V2Copy(XObject self, XObject other) {
  Range *r = Self(self), *o = RangeOf(other);
  if (!r || !o)
    return KXe_FAILED;
  if (r == o)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CopyRange(r, o);
  CkptEnd();
  return 0;
}

KxResult V2Compare(XObject self, XObject other, int32_t *out) {
  Range *r = Self(self), *o = RangeOf(other);
  if (!r || !o)
    return KXe_FAILED;
  if (out)
    *out = Difference(r, o);
  return 0;
}

KxResult V2TypeName(XObject, const char **out) { return ValueKindGiveName(kValueName, out); }

KxResult V2SetText(XObject self, const char *text) {
  XObject raw = XObjectQuery(self, &kValueTextRawIID);
  if (!raw)
    return KXe_NOINTERFACE;
  KxResult rc = XCOM_METHOD(raw, 4, ValueTextDecodeFunc)(raw, text);
  XObjectRelease(raw);
  return rc;
}

/* ValueStream */

KxResult StreamWrite(XObject self, BlkWrite w) {
  DString text;
  DStringInit(&text);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &text);
  IntRngToDString(self, &text);
  BlkWriteString(w, DStringString(&text));
  CkptEnd();
  return 0;
}

KxResult StreamRead(XObject self, BlkRead r) {
  DString text;
  DStringInit(&text);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &text);
  BlkReadStringDS(r, &text);
  Parse(Self(self), DStringString(&text));
  CkptEnd();
  return 0;
}

/* ValueTextRaw and ValueTextDisplay */

KxResult TextGet(XObject self, char *buffer, int32_t length) { return Print(Self(self), buffer, length); }

KxResult TextSet(XObject self, const char *text) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Parse(Self(self), text);
  CkptEnd();
  return 0;
}

/* "intrange" */

inline KxResult YesNo(bool yes) { return yes ? 0 : 1; }
KxResult IAllBefore(XObject self) { return YesNo(Self(self)->allBefore != 0); }
KxResult IAllAfter(XObject self) { return YesNo(Self(self)->allAfter != 0); }
KxResult INext(XObject self, int32_t *out) { return Step(Self(self), true, out); }
KxResult IPrev(XObject self, int32_t *out) { return Step(Self(self), false, out); }
KxResult IMin(XObject self, int32_t *out) { return Enter(Self(self), 0, false, out); }
KxResult IMax(XObject self, int32_t *out) { return Enter(Self(self), 0, true, out); }
KxResult IFirst(XObject self, int32_t *out) { return Enter(Self(self), 1, false, out); }
KxResult ILast(XObject self, int32_t *out) { return Enter(Self(self), 1, true, out); }
KxResult ICurrent(XObject self, int32_t *out) {
  Range *r = Self(self);
  if (r->index < 0 || r->index >= (int32_t)Firsts(r).count)
    return KXe_FAILED;
  if (out)
    *out = r->current;
  return 0;
}
KxResult ITest(XObject self, int32_t value) { return YesNo(Member(Self(self), value)); }

#define M(f) (XCOMMethod)(f)

XCOMMethod gValue2[16] = {
    nullptr, nullptr, nullptr, M(V2Clone),
    M(V2Copy), M(V2Compare), M(ValueKindObjectStorage), M(V2TypeName),
    VALUE2_NI(8), VALUE2_NI(9), VALUE2_NI(10), VALUE2_NI(11),
    VALUE2_NI(12), VALUE2_NI(13), M(V2SetText), M(ValueKindNoWrapped),
};
XCOMMethod gStream[5] = {nullptr, nullptr, nullptr, M(StreamWrite), M(StreamRead)};
XCOMMethod gTextRaw[5] = {nullptr, nullptr, nullptr, M(TextGet), M(TextSet)};
XCOMMethod gTextDisplay[5] = {nullptr, nullptr, nullptr, M(TextGet), M(TextSet)};
XCOMMethod gRange[13] = {
    nullptr,   nullptr,  nullptr,   M(IAllBefore), M(IAllAfter), M(INext),    M(IPrev),
    M(IMin),   M(IMax),  M(IFirst), M(ILast),      M(ICurrent),  M(ITest),
};

/* ---- Conversions ---------------------------------------------------------------------------- */

KxResult ConvTest(XObject, const char *from, const char *to) {
  if (!from || !to)
    return 1;
  if (strcmp(from, kValueName) == 0)
    return YesNo(ValueKindStorage(to) == EXO_STORE_TEXT);
  if (strcmp(to, kValueName) != 0)
    return 1;
  if (strcmp(from, "+pattern") == 0)
    return 0;
  int32_t storage = ValueKindStorage(from);
  return YesNo(storage == EXO_STORE_INT || storage == EXO_STORE_FLOAT || storage == EXO_STORE_TEXT);
}

/* Parses text into the range object through its display text interface. */
KxResult ParseInto(XObject range, const char *text) {
  XObject display = XObjectMorph(range, &kValueTextDisplayIID);
  CkptArm1(1, ValueKindReleaseArm, display);
  return XCOM_METHOD(display, 4, ValueTextDecodeFunc)(display, text);
}

KxResult ConvConvert(XObject, XObject from, const char *fromName, XObject to, const char *toName) {
  if (!from || !fromName || !to || !toName)
    return KXe_FAILED;
  DString text;
  DStringInit(&text);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &text);
  KxResult rc = KXe_FAILED;
  if (strcmp(fromName, kValueName) == 0) {
    if (ValueKindStorage(toName) == EXO_STORE_TEXT) {
      XObject range = XObjectMorph(from, &kIntRangeIID);
      CkptArm1(1, ValueKindReleaseArm, range);
      rc = IntRngToDString(range, &text);
      if (rc >= 0)
        rc = ValueKindSetText(to, DStringString(&text));
    }
  } else if (strcmp(toName, kValueName) == 0) {
    if (strcmp(fromName, "+pattern") == 0) {
      char list[512];
      XObject pattern = XObjectMorph(from, &kPatternIID);
      CkptArm1(1, ValueKindReleaseArm, pattern);
      rc = XCOM_METHOD(pattern, PATTERN_SLOT_LIST, PatternListFunc)(pattern, 0, 100, list, sizeof list);
      if (rc >= 0)
        rc = ParseInto(to, list);
    } else {
      int32_t storage = ValueKindStorage(fromName);
      if (storage == EXO_STORE_INT || storage == EXO_STORE_FLOAT || storage == EXO_STORE_TEXT) {
        rc = ValueKindGetText(from, &text);
        if (rc >= 0)
          rc = ParseInto(to, DStringString(&text));
      }
    }
  }
  CkptEnd();
  return rc;
}

XCOMMethod gConvert[5] = {nullptr, nullptr, nullptr, M(ConvTest), M(ConvConvert)};

/* ---- Calls through the exported functions ------------------------------------------------ */

template <class F, class... A> KxResult Call(XObject range, int slot, A... args) {
  if (!range)
    return KXe_BADARG;
  return XCOM_METHOD(range, slot, F)(range, args...);
}

/* The reader of DStringRead over slot 3 of a text interface. */
KxResult ReadText(void *user, char *buffer, int32_t size) {
  XObject text = (XObject)user;
  return XCOM_METHOD(text, 3, ValueTextEncodeFunc)(text, buffer, size);
}

}  // namespace

void IntRangeDefineTypes(void) {
  XCOMDefineObject(kTypeName, RangeRef);
  XCOMAddInterface(kTypeName, &kValue2IID, gValue2);
  XCOMAddInterface(kTypeName, &kValueStreamIID, gStream);
  XCOMAddInterface(kTypeName, &kValueTextRawIID, gTextRaw);
  XCOMAddInterface(kTypeName, &kValueTextDisplayIID, gTextDisplay);
  XCOMAddInterface(kTypeName, &kIntRangeIID, gRange);
  XCOMDefineObject(kConvertTypeName, nullptr);
  XCOMAddInterface(kConvertTypeName, &kValueConversionIID, gConvert);
}

/* ---- Exported ---------------------------------------------------------------------------------- */

/*
** IntRangeStartup: counted start (ValueKindStart): the value types and the
** host, the object types, the servers "intrange" and "intrange.convert".
** Returns 1; a failure of the first call passes to the caller's frame (0
** when there is none).
*/
int32_t IntRangeStartup(void) { return ValueKindStart(&gUnit); }

void IntRangeShutdown(void) { ValueKindStop(&gUnit); }

/*
** IntRngAllocate: a value of the type "+intrange" exported as a writable
** object and asked for its "intrange" interface; every intermediate is
** released.  Null on any failure (nothing raised).
*/
IntRng IntRngAllocate(void) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return nullptr;
  }
  ExoType *type = ExoTypeLookup(0, kValueName);
  if (!type)
    CkptThrow(KXe_NOTFOUND);
  void *value = type->alloc(type);
  CkptArm2(1, ValueFreeArm, type, value);
  XObject object = ExoValueToExport(type, value, 1);
  if (!object)
    CkptThrow(KXe_FAILED);
  CkptArm1(1, ValueKindReleaseArm, object);
  XObject range = XObjectQuery(object, &kIntRangeIID);
  CkptEnd();
  return range;
}

char *IntRngToString(IntRng range, char *buffer, int32_t length) {
  if (!range)
    return nullptr;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return nullptr;
  }
  XObject display = XObjectQuery(range, &kValueTextDisplayIID);
  KxResult rc = KXe_NOINTERFACE;
  if (display) {
    CkptArm1(1, ValueKindReleaseArm, display);
    rc = XCOM_METHOD(display, 3, ValueTextEncodeFunc)(display, buffer, length);
  }
  CkptEnd();
  return rc >= 0 ? buffer : nullptr;
}

KxResult IntRngFromString(IntRng range, const char *text) {
  if (!range)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject display = XObjectQuery(range, &kValueTextDisplayIID);
  KxResult rc = 0;
  if (display) {
    CkptArm1(1, ValueKindReleaseArm, display);
    rc = XCOM_METHOD(display, 4, ValueTextDecodeFunc)(display, text);
  }
  CkptEnd();
  return rc;
}

KxResult IntRngToDString(IntRng range, DString *ds) {
  if (!ds || !range)
    return KXe_FAILED;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return KXe_FAILED;
  }
  XObject display = XObjectQuery(range, &kValueTextDisplayIID);
  KxResult rc = KXe_FAILED;
  if (display) {
    CkptArm1(1, ValueKindReleaseArm, display);
    rc = DStringRead(ds, ReadText, display, 0);
  }
  CkptEnd();
  return rc >= 0 ? 0 : KXe_FAILED;
}

int32_t IntRngAllBefore(IntRng range) {
  return range && Call<IntRangeTestFunc>(range, INTRANGE_SLOT_ALLBEFORE) == 0;
}

int32_t IntRngAllAfter(IntRng range) {
  return range && Call<IntRangeTestFunc>(range, INTRANGE_SLOT_ALLAFTER) == 0;
}

KxResult IntRngNext(IntRng range, int32_t *out) { return Call<IntRangeStepFunc>(range, INTRANGE_SLOT_NEXT, out); }
KxResult IntRngPrev(IntRng range, int32_t *out) { return Call<IntRangeStepFunc>(range, INTRANGE_SLOT_PREV, out); }
KxResult IntRngMin(IntRng range, int32_t *out) { return Call<IntRangeStepFunc>(range, INTRANGE_SLOT_MIN, out); }
KxResult IntRngMax(IntRng range, int32_t *out) { return Call<IntRangeStepFunc>(range, INTRANGE_SLOT_MAX, out); }
KxResult IntRngFirst(IntRng range, int32_t *out) { return Call<IntRangeStepFunc>(range, INTRANGE_SLOT_FIRST, out); }
KxResult IntRngLast(IntRng range, int32_t *out) { return Call<IntRangeStepFunc>(range, INTRANGE_SLOT_LAST, out); }
KxResult IntRngCurrent(IntRng range, int32_t *out) {
  return Call<IntRangeStepFunc>(range, INTRANGE_SLOT_CURRENT, out);
}

int32_t IntRngTest(IntRng range, int32_t value) {
  return !range || Call<IntRangeMemberFunc>(range, INTRANGE_SLOT_TEST, value) == 0;
}

/* ---- Test-driver entry points: nothing to do ---------------------------------------------------- */

void UTestInitialize(void) {}
void UTestDone(void) {}
void UTestTest(const char *, int32_t) {}
void UTestSetResult(int32_t) {}
void UTestExecuteArgs(const char *) {}
DString *UTestDSResult(void) { return nullptr; }
void *UTestAlloc(size_t) { return nullptr; }
char *UTestCopyString(const char *) { return nullptr; }
int32_t UTestExecute(const char *) { return 0; }

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef M
