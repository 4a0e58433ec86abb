/*
** Fuzzing harness: the texts and block streams of integer ranges and
** patterns.  The first byte chooses what the rest is: 0 a range text, 1 a
** pattern text, 2 and 3 a block stream (form by the second byte) holding a
** range or a pattern in a "VALU" block.  Each value read is printed, read
** back and printed again (the two prints must agree); ranges are walked both
** ways, every integer a walk gives must belong to the range, and the
** ascending walk must rise; values read from a stream are written in the
** same form and read back equal.
*/
#include <string.h>

#include <brevik/blk.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/mt.h>
#include <brevik/strm.h>
#include <brevik/valkind.h>
#include <brevik/value.h>
#include <brevik/xcom.h>

#include "fuzz.h"

namespace {

const BlkDef kValueBlock[] = {{0x56414C55, "value"}, {0, nullptr}};
const int32_t kForms[] = {BLK_FORM_BINARY, BLK_FORM_TEXT, BLK_FORM_XML};

/* Steps a walk may take before it is cut short. */
const int kWalk = 5000;

ExoType *gRange, *gPattern;
DString gA, gB;

void Expect(bool ok, const char *what) {
  if (!ok)
    FuzzFail(what);
}

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }
void ReadDestroyArm(void *s) { StrmReadDestroy((StrmRead *)s); }
void WriteDestroyArm(void *s) { StrmWriteDestroy((StrmWrite *)s); }
void BlkReadArm(void *r) { BlkReadDestroy((BlkRead)r); }
void BlkWriteArm(void *w) { BlkWriteDestroy((BlkWrite)w); }

/* A new value of type, armed to be released (value2). */
XObject New(ExoType *type) {
  XObject v = NewExoValueToExport(type);
  if (!v)
    FuzzFail("a value could not be made");
  CkptArm1(1, ReleaseArm, v);
  return v;
}

/* The interface iid of v, armed to be released. */
XObject Ifc(XObject v, const char *iid) {
  XObject i = XObjectMorph(v, GUIDLookup(iid));
  CkptArm1(1, ReleaseArm, i);
  return i;
}

void Print(XObject v, DString *ds) {
  Expect(ValueObjEncodeDS(v, 1, ds) == 1, "a value did not print");
}

void Parse(XObject v, const char *text) {
  Expect(ValueObjDecode(v, 1, text) == 1, "a text was refused");
}

/* Prints v, reads the print into a new value of type and prints that again. */
void PrintTwice(XObject v, ExoType *type) {
  Print(v, &gA);
  XObject again = New(type);
  Parse(again, DStringString(&gA));
  Print(again, &gB);
  Expect(strcmp(DStringString(&gA), DStringString(&gB)) == 0, "a print does not read back as itself");
}

void WalkRange(XObject v) {
  XObject r = Ifc(v, INTRANGE_IID_TEXT);
  int32_t x = 0, last = 0;
  int steps = 0;
  for (KxResult rc = IntRngMin(r, &x); rc == 0 && steps < kWalk; rc = IntRngNext(r, &x), steps++) {
    Expect(IntRngTest(r, x) == 1, "an ascending walk gave a non-member");
    Expect(steps == 0 || x > last, "an ascending walk did not rise");
    last = x;
  }
  steps = 0;
  for (KxResult rc = IntRngLast(r, &x); rc == 0 && steps < kWalk; rc = IntRngPrev(r, &x), steps++)
    Expect(IntRngTest(r, x) == 1, "a text-order walk gave a non-member");
}

/* The value's block in form, written into a new memory stream (armed). */
StrmWrite *Write(XObject v, int32_t form) {
  StrmWrite *s = MemStrmWriteCreate(MEMSTRM_MACHINE_ORDER);
  CkptArm1(1, WriteDestroyArm, s);
  BlkWrite w = BlkWriteCreate(s, form);
  if (!w)
    FuzzFail("no block writer");
  CkptArm1(1, BlkWriteArm, w);
  XObject stream = Ifc(v, VALUESTREAM_IID_TEXT);
  BlkWriteBlock(w, kValueBlock, 0);
  Expect(XCOM_METHOD(stream, 3, ValueStreamWriteFunc)(stream, w) == 0, "a value did not write");
  BlkWriteEnd(w);
  return s;
}

/* Reads the first "VALU" block of n bytes at data in form into v; 1 when there was one. */
int Read(XObject v, const void *data, size_t n, int32_t form) {
  StrmRead *s = MemStrmReadCreate(data, n, MEMSTRM_MACHINE_ORDER);
  CkptArm1(1, ReadDestroyArm, s);
  BlkRead r = BlkReadCreate(s, form);
  if (!r)
    FuzzFail("no block reader");
  CkptArm1(1, BlkReadArm, r);
  if (BlkFindBlock(r, kValueBlock, 0) != kValueBlock[0].id)
    return 0;
  XObject stream = Ifc(v, VALUESTREAM_IID_TEXT);
  KxResult rc = XCOM_METHOD(stream, 4, ValueStreamReadFunc)(stream, r);
  if (rc < 0)
    CkptThrow(rc);
  return 1;
}

void Check(XObject v, ExoType *type) {
  PrintTwice(v, type);
  if (type == gRange)
    WalkRange(v);
}

/* Starts the value kinds once. */
void Start(void) {
  FuzzStartup();
  if (gRange)
    return;
  if (!MTStartup() || !IntRangeStartup() || !PatternStartup())
    FuzzFail("the value kinds did not start");
  gRange = ExoTypeLookup(0, "+intrange");
  gPattern = ExoTypeLookup(0, "+pattern");
  if (!gRange || !gPattern)
    FuzzFail("the value kinds have no types");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Start();
  if (size < 1)
    return 0;
  int what = data[0] % 4;
  ExoType *type = what % 2 ? gPattern : gRange;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 0;
  }
  XObject v = New(type);
  if (what < 2) {
    Parse(v, FuzzText(data + 1, size - 1));
    Check(v, type);
  } else if (size >= 2) {
    int32_t form = kForms[data[1] % 3];
    if (Read(v, data + 2, size - 2, form)) {
      Check(v, type);
      StrmWrite *s = Write(v, form);
      XObject back = New(type);
      Expect(Read(back, s->data, (size_t)s->size, form) == 1, "a written value did not read back");
      int32_t d = 1;
      Expect(XCOM_METHOD(v, VALUE2_SLOT_COMPARE, Value2CompareObjFunc)(v, back, &d) >= 0 && d == 0,
             "a value read back compares unequal");
    }
  }
  CkptEnd();
  return 0;
}
