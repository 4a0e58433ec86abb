/*
** Pattern values: the "pattern.value" value kind, a cyclic list of booleans
** (position p reads entry p modulo the length), and its conversion server
** "pattern.convert" between patterns and text values.
**
** The record is an Ord of pointer-sized entries, each 0 or 1.
*/
#include <stdio.h>
#include <string.h>

#include "brevik/blk.h"
#include "brevik/heap.h"
#include "brevik/value.h"
#include "valkindint.h"
#include "valueint.h"

namespace {

// Implements a value that holds a repeating list of booleans, together with the conversions
// between it and text values. The methods in the tables near the end reach an object's Pattern
// record through Self or PatternOf and work on the one Ord inside it. Calls that may grow the list
// or use a stream run in a checkpoint frame, so that a raised failure comes back as a result code.
// Text enters through Parse and leaves through Print, and the conversion server moves a value
// across as text. PatternDefineTypes ties the tables to the two object types, and gUnit describes
// the kind to the counted start and stop.
const char kTypeName[] = "pattern.value";
const char kConvertTypeName[] = "pattern.convert";
const char kValueName[] = "+pattern";

struct Pattern {
  Ord entries;
};

// For an object handed in as an argument: the record is asked for by type name, and callers take
// null to mean that it is not a pattern. Self serves the object whose own method is running.
Pattern *PatternOf(XObject object) { return (Pattern *)ValueKindRecord(object, kTypeName); }
inline Pattern *Self(XObject self) { return (Pattern *)ValueInstanceData(self); }
// The truth value is the pointer itself, which is never followed: null is false, anything else
// true. i must be below the count, as nothing here checks it.
inline bool Entry(const Pattern *p, uint32_t i) { return p->entries.elements[i] != nullptr; }
inline void *Bool(bool b) { return (void *)(intptr_t)(b ? 1 : 0); }

void PatternRef(void *data, int32_t first) {
  Pattern *p = (Pattern *)data;
  // Only a call with first equal to 0 frees anything; the list then goes before the record that
  // holds it.
  if (first || !p)
    return;
  OrdFree(&p->entries);
  FreeHeap(p, sizeof *p);
}

ValueKindUnit gUnit = {"pattern", kTypeName, sizeof(Pattern), nullptr, kConvertTypeName, HostStartup, HostShutdown, 0};

/* ---- Text ---------------------------------------------------------------------------- */

KxResult Print(const Pattern *p, char *buffer, int32_t length) {
  if (!p || !buffer || length < 1)
    return KXe_FAILED;
  // Set before the size test, so a caller told that the buffer is too short finds an empty string
  // in it.
  buffer[0] = 0;
  // The 1 is for the NUL. "True, False" needs 1 + 4 + 2 + 5 = 12, so a length of 11 is refused.
  // The sum is 64-bit so that a long list cannot wrap it past the test.
  int64_t need = 1;
  for (uint32_t i = 0; i < p->entries.count; i++)
    need += (i ? 2 : 0) + (Entry(p, i) ? 4 : 5);
  if (need > length)
    return KXe_SHORTBUFFER;
  char *o = buffer;
  for (uint32_t i = 0; i < p->entries.count; i++) {
    if (i) {
      memcpy(o, ", ", 2);
      o += 2;
    }
    const char *word = Entry(p, i) ? "True" : "False";
    size_t n = strlen(word);
    memcpy(o, word, n);
    o += n;
  }
  *o = 0;
  return 0;
}

/* The entry an item's character gives: 1, 0, or -1 when it decides nothing. */
int Decide(char c) {
  switch (c) {
  case 'T': case 't': case '1': case 'Y': case 'y': return 1;
  case 'F': case 'f': case '0': case 'N': case 'n': return 0;
  default: return -1;
  }
}

// Within a comma-separated item, the first character that Decide accepts sets the entry and the
// rest is skipped up to the comma: "Yes, 0" gives 1 and 0. An item without such a character adds
// no entry, so "1,,0" gives two entries, and empty text gives an empty pattern.
void Parse(Pattern *p, const char *text) {
  p->entries.count = 0;
  const char *s = text;
  while (*s == ' ' || *s == '\t')
    s++;
  bool expecting = true;
  for (; *s; s++) {
    if (*s == ',') {
      expecting = true;
      continue;
    }
    if (!expecting)
      continue;
    int d = Decide(*s);
    if (d >= 0) {
      OrdAppend(&p->entries, Bool(d == 1));
      expecting = false;
    }
  }
}

/* ---- value2 ------------------------------------------------------------------------------ */

KxResult V2Clone(XObject self, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = nullptr;
  Pattern *p = Self(self);
  if (!p)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject object = ValueKindNew(&gUnit);
  // Releases the half-made clone if OrdCopy raises. Armed with 0, it does not run at CkptEnd, so
  // the object lives on for the caller.
  CkptArm1(0, ValueKindReleaseArm, object);
  OrdCopy(&Self(object)->entries, &p->entries);
  CkptEnd();
  *out = object;
  return 0;
}

KxResult V2Copy(XObject self, XObject other) {
  Pattern *p = Self(self), *o = PatternOf(other);
  if (!p || !o)
    return KXe_FAILED;
  // A pattern copied onto itself is already right, and OrdCopy is not asked to work with one list
  // as both source and target.
  if (p == o)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  OrdCopy(&p->entries, &o->entries);
  CkptEnd();
  return 0;
}

KxResult V2Compare(XObject self, XObject other, int32_t *out) {
  Pattern *p = Self(self), *o = PatternOf(other);
  if (!p || !o)
    return KXe_FAILED;
  // Length decides first, then the first entry that differs, with false below true: "True" sorts
  // before "False, False", and "False, True" before "True, False". Both counts are widened first
  // because an unsigned 32-bit difference could not go below 0.
  int64_t d = (int64_t)p->entries.count - (int64_t)o->entries.count;
  for (uint32_t i = 0; !d && i < p->entries.count; i++)
    d = (int)Entry(p, i) - (int)Entry(o, i);
  if (out)
    *out = d < 0 ? -1 : d > 0 ? 1 : 0;
  return 0;
}

KxResult V2TypeName(XObject, const char **out) { return ValueKindGiveName(kValueName, out); }

KxResult TextGet(XObject self, char *buffer, int32_t length) { return Print(Self(self), buffer, length); }

KxResult TextSet(XObject self, const char *text) {
  Pattern *p = Self(self);
  if (!p || !text)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Parse(p, text);
  CkptEnd();
  return 0;
}

/* Slots 13 and 14 go through the object's own raw text interface. */
KxResult V2GetText(XObject self, char *buffer, int32_t length) {
  XObject raw = XObjectQuery(self, &kValueTextRawIID);
  if (!raw)
    return KXe_NOINTERFACE;
  // Slot 3 of gTextRaw is TextGet, and slot 4, used by V2SetText, is TextSet. The reference from
  // the query is released whatever the call returns.
  KxResult rc = XCOM_METHOD(raw, 3, ValueTextEncodeFunc)(raw, buffer, length);
  XObjectRelease(raw);
  return rc;
}

KxResult V2SetText(XObject self, const char *text) {
  XObject raw = XObjectQuery(self, &kValueTextRawIID);
  if (!raw)
    return KXe_NOINTERFACE;
  KxResult rc = XCOM_METHOD(raw, 4, ValueTextDecodeFunc)(raw, text);
  XObjectRelease(raw);
  return rc;
}

/* ---- valuearray ---------------------------------------------------------------------------- */

KxResult VAType(XObject, int32_t *out) {
  // Entries pass through the array interface as integers, although VATypeName calls them boolean;
  // the integer slots of gArray are therefore the ones filled in.
  if (!out)
    return KXe_BADARG;
  *out = EXO_STORE_INT;
  return 0;
}

KxResult VATypeName(XObject, const char **out) {
  if (!out)
    return KXe_BADARG;
  *out = "boolean";
  return 0;
}

int32_t VACount(XObject self) {
  Pattern *p = Self(self);
  return p ? (int32_t)p->entries.count : 0;
}

KxResult VAAddInt(XObject self, int32_t value) {
  Pattern *p = Self(self);
  if (!p)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The comparison reduces the value to 0 or 1, so an added 7 reads back as 1.
  OrdAppend(&p->entries, Bool(value != 0));
  CkptEnd();
  return 0;
}

/* 0 when index names an entry, else the failure. */
inline KxResult Check(const Pattern *p, int32_t index) {
  if (!p)
    return KXe_FAILED;
  // The sign is tested before the cast, which would turn -1 into 4294967295. An index equal to the
  // count fails too: array access does not wrap round as PTest does.
  return index >= 0 && (uint32_t)index < p->entries.count ? 0 : VALUE_E_RANGE;
}

KxResult VAGetInt(XObject self, int32_t index, int32_t *out) {
  Pattern *p = Self(self);
  KxResult rc = Check(p, index);
  if (rc < 0)
    return rc;
  if (out)
    *out = Entry(p, (uint32_t)index) ? 1 : 0;
  return 0;
}

KxResult VAReset(XObject self) {
  Pattern *p = Self(self);
  if (!p)
    return KXe_FAILED;
  // Setting the count is enough, since entries own nothing. The list keeps its memory, and with
  // nothing allocated no checkpoint is needed.
  p->entries.count = 0;
  return 0;
}

KxResult VARemove(XObject self, int32_t index) {
  Pattern *p = Self(self);
  KxResult rc = Check(p, index);
  if (rc < 0)
    return rc;
  OrdRemove(&p->entries, nullptr, index);
  return 0;
}

KxResult VASetInt(XObject self, int32_t index, int32_t value) {
  Pattern *p = Self(self);
  KxResult rc = Check(p, index);
  if (rc < 0)
    return rc;
  p->entries.elements[index] = Bool(value != 0);
  return 0;
}

/* ---- ValueStream ------------------------------------------------------------------------------ */

KxResult StreamWrite(XObject self, BlkWrite w) {
  Pattern *p = Self(self);
  if (!p)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The count goes first, then one integer per entry in runs of at most 256: 600 entries are
  // written as 256, 256 and 88.
  int32_t n = (int32_t)p->entries.count;
  BlkWriteI4(w, &n, 1);
  int32_t chunk[256];
  for (uint32_t i = 0; i < p->entries.count;) {
    int32_t k = 0;
    for (; k < 256 && i < p->entries.count; k++, i++)
      chunk[k] = Entry(p, i) ? 1 : 0;
    BlkWriteI4(w, chunk, k);
  }
  CkptEnd();
  return 0;
}

/*
** Reads the count and then the entries.  The count comes from the file: the
** read stops at the end of the block however large it claims to be.
*/
KxResult StreamRead(XObject self, BlkRead r) {
  Pattern *p = Self(self);
  if (!p)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  p->entries.count = 0;
  int32_t n = 0;
  // If no count can be read, or it is 0 or negative, the pattern ends up empty and the call still
  // succeeds.
  if (BlkReadI4(r, &n, -1) == 1) {
    int32_t chunk[256];
    for (int64_t left = n; left > 0;) {
      int32_t want = left < 256 ? (int32_t)left : 256;
      // Fewer integers than wanted are no failure here: what arrived is appended and the loop
      // ends, so a count of 1000 with 300 entries present gives a pattern of 300.
      int32_t got = BlkReadI4(r, chunk, -want);
      for (int32_t k = 0; k < got; k++)
        OrdAppend(&p->entries, Bool(chunk[k] != 0));
      if (got < want)
        break;
      left -= got;
    }
  }
  CkptEnd();
  return 0;
}

/* ---- "pattern" ------------------------------------------------------------------------------------ */

KxResult PTest(XObject self, uint32_t a, uint32_t b) {
  Pattern *p = Self(self);
  // The result is 0 for a true entry and 1 for a false one. An empty pattern answers 1, which also
  // keeps the modulo below from dividing by 0. With 3 entries, a = 4 and b = 1 read entry 2.
  if (!p || p->entries.count == 0)
    return 1;
  return Entry(p, (a + b) % p->entries.count) ? 0 : 1;
}

// Lists the positions from start up to, but not including, end whose entry is true. For "True,
// False, False" and the range 0 to 7 the text is "0, 3, 6", which needs a length of 8.
KxResult PList(XObject self, int32_t start, int32_t end, char *buffer, int32_t length) {
  Pattern *p = Self(self);
  if (!p || !buffer || end < start || length == 0)
    return KXe_FAILED;
  if (length < 0)
    return KXe_SHORTBUFFER;
  buffer[0] = 0;
  uint32_t n = p->entries.count;
  bool any = false;
  // Without a true entry the text stays empty and the call ends here. The loop below would
  // otherwise walk the whole range for nothing, and with an empty list n would be a zero divisor.
  for (uint32_t i = 0; i < n && !any; i++)
    any = Entry(p, i);
  if (!any)
    return 0;
  int32_t used = 0;
  for (int64_t pos = start; pos < end; pos++) {
    if (!Entry(p, (uint32_t)(int32_t)pos % n))
      continue;
    // The longest item is ", -2147483648": 13 characters and the NUL.
    char item[16];
    int k = snprintf(item, sizeof item, used ? ", %d" : "%d", (int)pos);
    if ((int64_t)used + k + 1 > length)
      return KXe_SHORTBUFFER; /* at least one true entry per cycle: bounded by the length */
    // The NUL is copied along and overwritten by the next item, so after KXe_SHORTBUFFER the
    // buffer still holds the whole items that fitted, properly ended.
    memcpy(buffer + used, item, (size_t)k + 1);
    used += k;
  }
  return 0;
}

#define M(f) (XCOMMethod)(f)

// A method's slot number is its position in the table. The cast in M hides the signatures, so the
// compiler does not notice an entry in the wrong place.
XCOMMethod gValue2[16] = {
    nullptr, nullptr, nullptr, M(V2Clone),
    M(V2Copy), M(V2Compare), M(ValueKindObjectStorage), M(V2TypeName),
    VALUE2_NI(8), VALUE2_NI(9), VALUE2_NI(10), VALUE2_NI(11),
    VALUE2_NI(12), M(V2GetText), M(V2SetText), M(ValueKindNoWrapped),
};
XCOMMethod gArray[22] = {
    nullptr, nullptr, nullptr, M(VAType),
    M(VATypeName), M(VACount), VALUEARRAY_TEXT_NI(6), VALUEARRAY_TEXT_NI(7),
    M(VAAddInt), VALUEARRAY_TEXT_NI(9), VALUEARRAY_TEXT_NI(10), VALUEARRAY_TEXT_NI(11),
    M(VAGetInt), VALUEARRAY_TEXT_NI(13), VALUEARRAY_TEXT_NI(14), VALUEARRAY_TEXT_NI(15),
    M(VAReset), M(VARemove), VALUEARRAY_TEXT_NI(18), M(VASetInt),
    VALUEARRAY_TEXT_NI(20), VALUEARRAY_TEXT_NI(21),
};
XCOMMethod gStream[5] = {nullptr, nullptr, nullptr, M(StreamWrite), M(StreamRead)};
// Raw and display text share the same two functions, so both interfaces give and accept the same
// words.
XCOMMethod gTextRaw[5] = {nullptr, nullptr, nullptr, M(TextGet), M(TextSet)};
XCOMMethod gTextDisplay[5] = {nullptr, nullptr, nullptr, M(TextGet), M(TextSet)};
XCOMMethod gPattern[5] = {nullptr, nullptr, nullptr, M(PTest), M(PList)};

/* ---- Conversions ------------------------------------------------------------------------------------- */

KxResult ConvTest(XObject, const char *from, const char *to) {
  if (!from || !to)
    return KXe_FAILED;
  const char *other = from;
  // other becomes the side opposite the pattern. The answer is 0 when that side stores text and 1
  // when the pair is not handled.
  if (strcmp(from, kValueName) == 0)
    other = to;
  else if (strcmp(to, kValueName) != 0)
    return 1;
  return ValueKindStorage(other) == EXO_STORE_TEXT ? 0 : 1;
}

KxResult ConvConvert(XObject, XObject from, const char *fromName, XObject to, const char *toName) {
  if (!from || !fromName || !to || !toName)
    return KXe_FAILED;
  bool fromPattern = strcmp(fromName, kValueName) == 0;
  bool toPattern = strcmp(toName, kValueName) == 0;
  // Exactly one side must be the pattern: a pair of patterns and a pair without one fail alike.
  if (fromPattern == toPattern)
    return KXe_FAILED;
  int32_t fromStorage = ValueKindStorage(fromName), toStorage = ValueKindStorage(toName);
  if (fromStorage < 0 || toStorage < 0)
    return KXe_FAILED;
  if ((fromPattern && toStorage != EXO_STORE_TEXT) || (toPattern && fromStorage != EXO_STORE_TEXT))
    return KXe_FAILED;
  DString text;
  DStringInit(&text);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Armed with 1, so the text is freed at CkptEnd as well as after a raise.
  CkptArm1(1, DStringFreeArm, &text);
  KxResult rc = ValueKindGetText(from, &text);
  if (rc >= 0)
    rc = ValueKindSetText(to, DStringString(&text));
  CkptEnd();
  return rc;
}

XCOMMethod gConvert[5] = {nullptr, nullptr, nullptr, M(ConvTest), M(ConvConvert)};

}  // namespace

void PatternDefineTypes(void) {
  XCOMDefineObject(kTypeName, PatternRef);
  XCOMAddInterface(kTypeName, &kValue2IID, gValue2);
  XCOMAddInterface(kTypeName, &kValueArrayIID, gArray);
  XCOMAddInterface(kTypeName, &kValueStreamIID, gStream);
  XCOMAddInterface(kTypeName, &kValueTextRawIID, gTextRaw);
  XCOMAddInterface(kTypeName, &kValueTextDisplayIID, gTextDisplay);
  XCOMAddInterface(kTypeName, &kPatternIID, gPattern);
  // The conversion methods use no data of their own object, so this type has no reference
  // callback.
  XCOMDefineObject(kConvertTypeName, nullptr);
  XCOMAddInterface(kConvertTypeName, &kValueConversionIID, gConvert);
}

/*
** PatternStartup: counted start (ValueKindStart): the value types and the
** host, the object types, the servers "pattern" and "pattern.convert".
** Returns 1; a failure of the first call passes to the caller's frame (0
** when there is none).
*/
int32_t PatternStartup(void) { return ValueKindStart(&gUnit); }

void PatternShutdown(void) { ValueKindStop(&gUnit); }

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef M
