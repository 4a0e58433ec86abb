// Attributes: dynamic blocks (adding, removing, typed access, mimicry,
// copying between blocks), the flat functions over objects with and without
// the interface, the attribute wrapper (loads, stores, read-only refusal,
// clones, whole texts, the stream slots), and the binary attribute record
// against Python's struct.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <brevik/attrib.h>
#include <brevik/strm.h>
#include <brevik/value.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "plugsupport.h"
#include "pyoracle.h"
#include "valuetypes.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartValueTypes, StopValueTypes, true);

// Owns one reference and releases it at the end of the scope. The constructor takes over the
// caller's reference without adding one, and copying is deleted because two holders would release
// the same reference twice. p may be null, so tests that expect an object check p before using it.
struct Ref {
  XObject p = nullptr;
  explicit Ref(XObject o) : p(o) {}
  ~Ref() { XObjectRelease(p); }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  operator XObject() const { return p; }
};

// Looks up a method by slot number. F must be the function type that belongs to that slot, since
// nothing here checks it. The result is not bound to the object, so callers pass the object again
// as the first argument.
template <class F> F Slot(XObject o, int i) { return XCOM_METHOD(o, i, F); }

// Returns the new attribute's index, or -1 if the call stored none. A failed add is reported under
// the attribute's name and the test goes on.
int32_t Add(XObject block, const char *name, const char *type) {
  int32_t index = -1;
  EXPECT_EQ(DynAttrAddAttribute(block, name, type, &index), 0) << name;
  return index;
}

TEST(DynAttributes, AddRemoveAndTypedAccess) {
  Ref b(DynAttrSubAlloc(nullptr));
  EXPECT_EQ(AttribIDCount(b), 0);
  EXPECT_EQ(Add(b, "size", "distance"), 0);
  int32_t index = -1;
  // Adding the same name with the same type again succeeds and gives the existing index. The same
  // name with another type is refused.
  EXPECT_EQ(DynAttrAddAttribute(b, "size", "distance", &index), 0);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(DynAttrAddAttribute(b, "size", "float", &index), (KxResult)KXe_FAILED);
  {
    DbCapture cap(1);
    EXPECT_EQ(DynAttrAddAttribute(b, "bad", "nosuchtype", &index), (KxResult)KXe_NOTFOUND);
    EXPECT_TRUE(cap.contains("exotype nosuchtype not found"));
  }
  // Neither the repeated add nor the two refused ones left an entry behind.
  EXPECT_EQ(AttribIDCount(b), 1);
  EXPECT_EQ(Add(b, "n", "integer"), 1);
  EXPECT_EQ(Add(b, "label", "string"), 2);
  EXPECT_EQ(AttribIDLookup(b, "label"), 2);
  EXPECT_EQ(AttribIDLookup(b, "none"), -1);
  EXPECT_STREQ(AttribIDTypeName(b, 0), "distance");
  EXPECT_EQ(AttribIDType(b, 2), EXO_STORE_TEXT);
  EXPECT_EQ(AttribIDExoType(b, 1), ExoTypeLookup(0, "integer"));
  EXPECT_EQ(AttribIDHints(b, 0), nullptr);
  // Set through the other number form.
  auto setInt = Slot<AttrSetIntFunc>(b, ATTR_SLOT_SETINT);
  auto setFlt = Slot<AttrSetFltFunc>(b, ATTR_SLOT_SETFLT);
  EXPECT_EQ(setInt(b, 0, 3), 0);
  double d = 0;
  EXPECT_EQ(AttribIDGet(b, 0, &d), 1);
  EXPECT_EQ(d, 3.0);
  EXPECT_EQ(setFlt(b, 1, 2.7), 0);
  int32_t n = 0;
  EXPECT_EQ(AttribIDGet(b, 1, &n), 1);
  // The fraction is cut off, not rounded: 2.7 is stored as 2.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(setInt(b, 2, 1), (KxResult)KXe_FAILED);
  const char *text = "12 monkeys";
  AttribIDSet(b, 2, text);
  // A text read as an integer gives its leading number, so "12 monkeys" gives 12. The comparison
  // with attribute 1 below uses this n.
  EXPECT_EQ(Slot<AttrGetIntFunc>(b, ATTR_SLOT_GETINT)(b, 2, &n), 0);
  EXPECT_EQ(n, 12);
  char buf[32];
  AttribTextBuffer tb = {buf, sizeof buf};
  EXPECT_EQ(AttribIDGet(b, 2, &tb), 1);
  EXPECT_STREQ(buf, "12 monkeys");
  // For an integer the result is the difference itself: 12 - 2 = 10. The text and distance
  // comparisons below give only a sign: 5 against 3 gives 1, not 2.
  EXPECT_EQ(AttribIDCompare(b, 1, &n), 10);  // given minus attribute
  const char *less = "10";
  EXPECT_EQ(AttribIDCompare(b, 2, less), -1);
  double far = 5;
  EXPECT_EQ(AttribIDCompare(b, 0, &far), 1);
  // The result is the text's length without the terminator: "3 m" is 3.
  EXPECT_EQ(AttribIDEncode(b, 0, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "3 m");
  EXPECT_EQ(Slot<AttrSetTextFunc>(b, ATTR_SLOT_SETTEXT)(b, 0, "2 m + 1 m"), 0);
  EXPECT_EQ(AttribIDGet(b, 0, &d), 1);
  EXPECT_EQ(d, 3.0);
  // Removing: by name, by index, out of range.
  EXPECT_EQ(DynAttrRemoveAttribute(b, nullptr, 3), VALUE_E_RANGE);
  // A name that is given decides alone: "nope" is not found although index 0 exists.
  EXPECT_EQ(DynAttrRemoveAttribute(b, "nope", 0), (KxResult)KXe_NOTFOUND);
  EXPECT_EQ(DynAttrRemoveAttribute(b, "size", 0), 0);
  // Later attributes move down when one is removed, so indices held from before are stale: "n" was
  // 1 and is now 0.
  EXPECT_STREQ(AttribIDName(b, 0), "n");
  EXPECT_EQ(Slot<AttrNameFunc>(b, ATTR_SLOT_NAME)(b, 5, &text), VALUE_E_RANGE);
}

TEST(DynAttributes, ObjectAttributesAndCopyAll) {
  Ref a(DynAttrSubAlloc(nullptr)), c(DynAttrSubAlloc(nullptr));
  Add(a, "pos", "distance3");
  Add(a, "n", "integer");
  Add(a, "t", "string");
  Add(c, "pos", "distance3");
  Add(c, "n", "float");  // a different type: skipped
  Add(c, "t", "string");
  double v[3] = {1, 2, 3};
  AttribIDSet(a, 0, v);
  int32_t five = 5;
  AttribIDSet(a, 1, &five);
  AttribIDSet(a, 2, "hello");
  {
    DbCapture cap(1);
    // An attribute held as an object has no raw form to hand out. The refused read must leave v at
    // {1, 2, 3}, because the comparisons after it use v again.
    EXPECT_EQ(AttribIDGet(a, 0, v), 0);
    EXPECT_TRUE(cap.contains("KXi_TYPE_OBJECT, can't cope!"));
  }
  EXPECT_EQ(AttribIDCompare(a, 0, v), 0);
  // The result is a grade, not a count. Here two of three attributes are copied and it is 1; for
  // the mimicking block below, where all the types match, it is 2.
  EXPECT_EQ(AttribCopyAll(c, a), 1);
  char buf[64];
  AttribIDEncode(c, 0, buf, sizeof buf);
  EXPECT_STREQ(buf, "1.0 2.0 3.0");
  DString ds;
  DStringInit(&ds);
  EXPECT_EQ(AttribIDGetDString(c, 2, &ds), 1);
  EXPECT_STREQ(DStringString(&ds), "hello");
  // The copy skipped "n" because of its type, so it was never set in c and there is no text to
  // get.
  EXPECT_EQ(AttribIDGetDString(c, 1, &ds), 0);
  DStringFree(&ds);
  Ref m(DynAttrSubAlloc(nullptr));
  // Mimicry gives m the same attributes as a, which is why the full copy after it can match every
  // one.
  EXPECT_EQ(DynAttrMimic(m, a), 1);
  EXPECT_EQ(AttribIDCount(m), 3);
  EXPECT_EQ(AttribCopyAll(m, a), 2);
  // Objects without the interface give the neutral answers.
  Ref plain(NewExoValueToExport(ExoTypeLookup(0, "float")));
  EXPECT_EQ(AttribCount(plain), 0);
  EXPECT_EQ(AttribLookup(plain, "n"), -1);
  EXPECT_EQ(AttribName(plain, 0), nullptr);
  EXPECT_EQ(AttribCompare(plain, 0, v), -1);
  EXPECT_EQ(AttribCount(a), 3);
  // AttribSet reports the missing interface by raising an error, which Catch turns into a code to
  // compare.
  EXPECT_EQ(Catch([&] { AttribSet(plain, 0, v); }), (KxResult)KXe_NOINTERFACE);
}

TEST(AttrWrap, LoadsStoresAndRefuses) {
  Ref b(DynAttrSubAlloc(nullptr));
  Add(b, "n", "integer");
  Add(b, "f", "float");
  Add(b, "t", "string");
  // The block's attributes give their own value objects; a wrapper comes
  // from attributes that do not: a plug-in's object forwarding all but slot
  // 9 to the block.
  static XCOMMethod table[ATTR_SLOT_TOTAL];
  // The table needs plain function pointers, so its lambdas cannot capture b and reach it through
  // this static instead. It holds no reference of its own; b is declared before attrs and the
  // wrappers, so it is destroyed after them.
  static XObject inner;
  inner = b;
// Calls the block's method in the given slot with the block in place of the outer object. The slot
// number must be that of the table entry being filled, and F its type.
#define FWD(slot, F, ...) XCOM_METHOD(inner, slot, F)(inner, __VA_ARGS__)
  // The unary plus turns the lambda into a function pointer, which can then be cast to the table's
  // entry type.
  table[ATTR_SLOT_COUNT] = (XCOMMethod) + [](XObject) { return AttribIDCount(inner); };
  table[ATTR_SLOT_TYPE] = (XCOMMethod) + [](XObject, int32_t i, int32_t *o) { return FWD(6, AttrTypeFunc, i, o); };
  table[ATTR_SLOT_TYPENAME] =
      (XCOMMethod) + [](XObject, int32_t i, const char **o) { return FWD(7, AttrNameFunc, i, o); };
  // This failure is what makes AttribIDWrapValue build a wrapper. When the slot gives an object,
  // as the block's own does at the end of this test, that object is returned instead.
  table[ATTR_SLOT_VALUE] = (XCOMMethod) + [](XObject, int32_t, XObject *out, int32_t) -> KxResult {
    *out = nullptr;
    return KXe_NOTIMPL;
  };
  table[ATTR_SLOT_GETINT] = (XCOMMethod) + [](XObject, int32_t i, int32_t *o) { return FWD(10, AttrGetIntFunc, i, o); };
  table[ATTR_SLOT_SETINT] = (XCOMMethod) + [](XObject, int32_t i, int32_t v) { return FWD(11, AttrSetIntFunc, i, v); };
  table[ATTR_SLOT_GETFLT] = (XCOMMethod) + [](XObject, int32_t i, double *o) { return FWD(12, AttrGetFltFunc, i, o); };
  table[ATTR_SLOT_SETFLT] = (XCOMMethod) + [](XObject, int32_t i, double v) { return FWD(13, AttrSetFltFunc, i, v); };
  table[ATTR_SLOT_GETTEXT] =
      (XCOMMethod) + [](XObject, int32_t i, char *b, int32_t n) { return FWD(14, AttrGetTextFunc, i, b, n); };
  table[ATTR_SLOT_SETTEXT] =
      (XCOMMethod) + [](XObject, int32_t i, const char *t) { return FWD(15, AttrSetTextFunc, i, t); };
#undef FWD
  TestObject *t = new TestObject;
  t->Add(GUIDLookup(ATTRIBUTES_IID_TEXT), table);
  Ref attrs(t->Ifc());

  // The last argument says whether the wrapper may store: 1 here, 0 for the read-only one below.
  Ref w(AttribIDWrapValue(attrs, 0, 1));
  ASSERT_NE(w.p, nullptr);
  EXPECT_STREQ(XObjectType(w), "attr.wrap");
  EXPECT_EQ(Slot<Value2SetIntValueFunc>(w, VALUE2_SLOT_SETINT)(w, 5), 0);
  int32_t n = 0;
  EXPECT_EQ(AttribIDGet(b, 0, &n), 1);
  EXPECT_EQ(n, 5);
  // Changes the attribute behind the wrapper's back, so a value kept from the store of 5 would
  // show.
  Slot<AttrSetIntFunc>(b, ATTR_SLOT_SETINT)(b, 0, 9);
  EXPECT_EQ(Slot<Value2GetIntFunc>(w, VALUE2_SLOT_GETINT)(w, &n), 0);
  EXPECT_EQ(n, 9);  // loaded before the read
  // Read-only: refused, the attribute untouched.
  Ref ro(AttribIDWrapValue(attrs, 1, 0));
  EXPECT_EQ(Slot<Value2SetFltFunc>(ro, VALUE2_SLOT_SETFLT)(ro, 2), VALUE_E_READONLY);
  // The math interface is a second way to change the value, so it has to refuse as well. The
  // query's reference is released by hand.
  XObject math = XObjectQuery(ro, GUIDLookup(VALUEMATH_IID_TEXT));
  EXPECT_EQ(Slot<ValueMathNumberFunc>(math, 5)(math, 1), VALUE_E_READONLY);
  XObjectRelease(math);
  // A clone is independent of the attribute.
  XObject c = nullptr;
  ASSERT_EQ(Slot<Value2CloneFunc>(w, VALUE2_SLOT_CLONE)(w, &c), 0);
  Ref clone(c);
  // The clone is an ordinary value object, not another wrapper, so setting it to 1 leaves the
  // attribute at 9.
  EXPECT_STREQ(XObjectType(clone), "exo");
  Slot<Value2SetIntValueFunc>(clone, VALUE2_SLOT_SETINT)(clone, 1);
  EXPECT_EQ(AttribIDGet(b, 0, &n), 1);
  EXPECT_EQ(n, 9);
  // Texts are loaded whole, not through a short buffer.
  std::string longText(2000, 'q');
  AttribIDSet(b, 2, longText.c_str());
  Ref tw(AttribIDWrapValue(attrs, 2, 1));
  DString ds;
  DStringInit(&ds);
  EXPECT_EQ(ValueObjEncodeDS(tw, 0, &ds), 1);
  EXPECT_EQ(std::string(DStringString(&ds)), longText);
  DStringFree(&ds);
  // Decoding into the wrapper also stores to the attribute, as the read from b below shows.
  EXPECT_EQ(ValueObjDecode(tw, 1, "short"), 1);
  char buf[16];
  AttribTextBuffer tb = {buf, sizeof buf};
  AttribIDGet(b, 2, &tb);
  EXPECT_STREQ(buf, "short");
  // Wrappers have no block form.
  XObject stream = XObjectQuery(w, GUIDLookup(VALUESTREAM_IID_TEXT));
  ASSERT_NE(stream, nullptr);
  {
    DbCapture cap(1);
    EXPECT_EQ(Slot<ValueStreamWriteFunc>(stream, 3)(stream, nullptr), (KxResult)KXe_NOTIMPL);
    // The message names the wrapped value's type, "integer", not "attr.wrap".
    EXPECT_TRUE(cap.contains("<umath>:11460 attempting to write stream into: integer"));
  }
  XObjectRelease(stream);
  // An attribute with its own value object gives that object.
  Ref own(AttribIDWrapValue(b, 0, 1));
  EXPECT_STREQ(XObjectType(own), "exo");
}

// ---- The attribute record ---------------------------------------------------------------------

std::string WriteRecord(XObject object) {
  // The oracle packs little-endian integers, so the bytes agree with it on a little-endian
  // machine.
  StrmWrite *s = MemStrmWriteCreate(MEMSTRM_MACHINE_ORDER);
  EXPECT_EQ(Catch([&] { AttribToWriteStrm(object, s); }), 0);
  // Copied by size, since the record contains zero bytes, and before the stream is destroyed.
  std::string bytes((const char *)s->data, (size_t)s->size);
  StrmWriteDestroy(s);
  return bytes;
}

// Returns a block the caller must release, or null if the record is broken.
XObject ReadRecord(const std::string &bytes) {
  StrmRead *r = MemStrmReadCreate(bytes.data(), bytes.size(), 2);
  XObject block = AttribFromReadStrm(r);
  StrmReadDestroy(r);
  return block;
}

TEST(AttribRecord, BytesMatchStructPack) {
  Ref b(DynAttrSubAlloc(nullptr));
  Add(b, "n", "integer");
  int32_t five = 5;
  AttribIDSet(b, 0, &five);
  std::string bytes = WriteRecord(b);
  // The layout is the attribute count, then for each attribute its name, type and value, each
  // behind a 4-byte length. The value is text even for an integer. Here that makes 4 + (4 + 1) +
  // (4 + 7) + (4 + 1) = 25 bytes.
  std::vector<double> want = RunPythonOracle(R"(
import struct
b = struct.pack('<i', 1) + struct.pack('<i', 1) + b'n' + struct.pack('<i', 7) + b'integer' + struct.pack('<i', 1) + b'5'
print(' '.join(str(x) for x in b))
)", "");
  // Must stop the test on a mismatch, because the loop below indexes want by the record's length.
  ASSERT_EQ(want.size(), bytes.size());
  for (size_t i = 0; i < bytes.size(); i++)
    EXPECT_EQ((unsigned char)bytes[i], (unsigned)want[i]) << i;
  Ref back(ReadRecord(bytes));
  ASSERT_NE(back.p, nullptr);
  EXPECT_EQ(AttribIDCount(back), 1);
  int32_t n = 0;
  EXPECT_EQ(AttribIDGet(back, 0, &n), 1);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(WriteRecord(back), bytes);
}

// A text attribute of 10 MB reads back whole: long texts read in linear time.
TEST(AttribRecord, TenMegabyteTextReadsBack) {
  Ref b(DynAttrSubAlloc(nullptr));
  Add(b, "label", "string");
  std::string text;
  for (size_t i = 0; text.size() < (10u << 20); i++)
    text += (char)('a' + i % 26);
  AttribIDSet(b, 0, text.c_str());
  Ref back(ReadRecord(WriteRecord(b)));
  ASSERT_NE(back.p, nullptr);
  DString ds;
  DStringInit(&ds);
  AttribIDGetDString(back, 0, &ds);
  // A plain truth check keeps a failure from printing both 10 MB texts.
  EXPECT_TRUE(DStringString(&ds) == text);
  DStringFree(&ds);
}

TEST(AttribRecord, RoundTripAndBrokenRecords) {
  Ref b(DynAttrSubAlloc(nullptr));
  Add(b, "pos", "distance3");
  Add(b, "label", "string");
  Add(b, "m", "matrix3");  // no raw text: length 0
  double v[3] = {1, -2, 0.5};
  AttribIDSet(b, 0, v);
  std::string longText(1500, 'z');
  AttribIDSet(b, 1, longText.c_str());
  std::string bytes = WriteRecord(b);
  Ref back(ReadRecord(bytes));
  ASSERT_NE(back.p, nullptr);
  EXPECT_EQ(WriteRecord(back), bytes);
  DString ds;
  DStringInit(&ds);
  AttribIDGetDString(back, 1, &ds);
  EXPECT_EQ(std::string(DStringString(&ds)), longText);
  DStringFree(&ds);
  // Every cut is refused without a leak; a huge length does not allocate it.
  for (size_t cut = 0; cut < bytes.size(); cut += 7)
    EXPECT_EQ(ReadRecord(bytes.substr(0, cut)), nullptr) << cut;
  std::string huge = bytes;
  int32_t big = 0x7FFFFFF0;
  // Bytes 0 to 3 hold the attribute count, so offset 4 is the length of the first name, "pos".
  memcpy(&huge[4], &big, 4);
  EXPECT_EQ(ReadRecord(huge), nullptr);
  // An attribute of a type unknown here is skipped, the others kept.
  std::string unknown = bytes;
  // The first "string" in the record is the type name of "label". The replacement has the same six
  // characters, so the length in front of it stays right and only the type lookup fails.
  size_t at = unknown.find("string");
  unknown.replace(at, 6, "strinX");
  DbCapture cap(0);
  Ref partial(ReadRecord(unknown));
  ASSERT_NE(partial.p, nullptr);
  // "pos" and "m" remain: the reader got past the skipped attribute's value to the one after it.
  EXPECT_EQ(AttribIDCount(partial), 2);
}

}  // namespace
