// Compound and pointer value types: "@" names resolved once, components
// made on first set, copied and freed, block streams written and read back
// (binary blocks checked by Python's struct, XML by the reader), compound
// types of many components, clients' own fields in component form, pointer
// values that keep their target's text once it is deleted, and every
// allocation failure along these paths.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <brevik/blk.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "testfiles.h"
#include "valuetypes.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartValueTypes, StopValueTypes, true);

// Looks a type up by name. For a name starting with "@" the lookup also builds the type from its
// letters, and it returns null when the name cannot be resolved, so callers check the result
// before using it.
ExoType *T(const char *name) { return ExoTypeLookup(0, name); }

// A compound value is an array of component pointers, one for each letter or table entry in order,
// with null for an absent component. This view holds only for compound types; values of the other
// types are not laid out this way.
void **Slots(void *value) { return (void **)value; }

// Encodes with form 0, the raw one; ExoEncode with 1 gives the display form, such as "Thing alpha"
// where this gives "alpha". The text is copied out before DStringFree.
std::string RawText(ExoType *t, void *v) {
  DString ds;
  DStringInit(&ds);
  ExoEncodeDS(t, v, 0, &ds);
  std::string s = DStringString(&ds);
  DStringFree(&ds);
  return s;
}

// ---- Compound types -------------------------------------------------------------

TEST(ExoCompound, LetterNames) {
  ExoType *fff = T("@fff");
  ASSERT_NE(fff, nullptr);
  // The same pointer must come back, so tests may compare types by address.
  EXPECT_EQ(T("@fff"), fff);
  EXPECT_GE(fff->code, EXO_FIRSTDEFINED);
  EXPECT_EQ(fff->info(fff, nullptr, EXO_I_STORAGE, nullptr), nullptr);
  void *v = fff->alloc(fff);
  EXPECT_EQ(Slots(v)[0], nullptr);
  EXPECT_EQ(Slots(v)[1], nullptr);
  EXPECT_EQ(Slots(v)[2], nullptr);
  double d = 2.5;
  // Component keys count from 0xF00 in letter order, so 0xF01 fills slot 1 alone. In a type of
  // three letters the last valid key is 0xF02, and 0xF07 below is answered with -1.
  EXPECT_EQ(ExoCompSet(fff, v, 0xF01, &d), 1);
  EXPECT_EQ(Slots(v)[0], nullptr);
  ASSERT_NE(Slots(v)[1], nullptr);
  EXPECT_EQ(Slots(v)[2], nullptr);
  ExoType *component = nullptr;
  EXPECT_EQ(*(double *)ExoCompGet(fff, v, 0xF01, &component), 2.5);
  EXPECT_EQ(component, T("float"));
  EXPECT_EQ(ExoCompGet(fff, v, 0xF02, nullptr), nullptr);
  EXPECT_EQ(ExoCompSet(fff, v, 0xF02, nullptr), 1); // absent stays absent
  EXPECT_EQ(Slots(v)[2], nullptr);
  EXPECT_EQ(ExoCompSet(fff, v, 0xF07, &d), -1);
  // The type's method takes a component key in place of an operation code and then acts as
  // ExoCompSet does, with the same -1 for an unknown key.
  EXPECT_EQ(fff->method(fff, v, 0xF07, &d), -1);
  ExoType *t;
  // Slot 0 is still empty here. ExoCompGet answers null for an absent component, while this call
  // makes the component and returns it, so it changes the value; only a key outside the type gives
  // null.
  double *made = (double *)ExoCompExoGet(fff, v, 0xF00, &t);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(t, T("float"));
  EXPECT_EQ(ExoCompExoGet(fff, v, 0x123, &t), nullptr);
  // A null source removes a component that is present and empties its slot.
  EXPECT_EQ(ExoCompSet(fff, v, 0xF01, nullptr), 1);
  EXPECT_EQ(Slots(v)[1], nullptr);
  fff->free(fff, v);

  ExoType *focal = T("@d");
  ASSERT_NE(focal, nullptr);
  // For a compound type the size field carries the address of its definition table, not a byte
  // count. The table ends at the entry whose key is 0, so "@d" has one real entry followed by the
  // end mark.
  const ExoCompDef *defs = (const ExoCompDef *)(uintptr_t)focal->size;
  EXPECT_STREQ(defs[0].typeName, "focallength");
  EXPECT_EQ(defs[0].key, 0xF00u);
  EXPECT_EQ(defs[1].key, 0u);

  // An "@" with no letters is a valid type without components: a value can be made and freed, but
  // each key is unknown to it.
  ExoType *empty = T("@");
  ASSERT_NE(empty, nullptr);
  void *e = empty->alloc(empty);
  EXPECT_EQ(ExoCompSet(empty, e, 0xF00, &d), -1);
  empty->free(empty, e);

  // One unknown letter spoils the whole name, even after a good one: "@fq" must give null, log
  // nothing and leave no half-made type in the count.
  int32_t before = ExoTypeCount(EXO_SEL_OTHER);
  DbCapture capture(1);
  EXPECT_EQ(T("@fq"), nullptr);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(ExoTypeCount(EXO_SEL_OTHER), before);
}

TEST(ExoCompound, CopyFreesWhatTheSourceLacks) {
  ExoType *fi = T("@fi");
  void *a = fi->alloc(fi), *b = fi->alloc(fi);
  double d = 1.5;
  int32_t n = 7;
  ExoCompSet(fi, a, 0xF00, &d);
  ExoCompSet(fi, b, 0xF00, &d);
  ExoCompSet(fi, b, 0xF01, &n);
  // Now a holds 4 alone, while b holds 1.5 and 7. After the copy b must hold 4 and its second slot
  // must be empty, which shows that copying also removes what the source does not have.
  d = 4;
  ExoCompSet(fi, a, 0xF00, &d);
  EXPECT_EQ(fi->method(fi, b, EXO_M_COPY, a), 1);
  EXPECT_EQ(*(double *)ExoCompGet(fi, b, 0xF00, nullptr), 4);
  EXPECT_EQ(Slots(b)[1], nullptr);
  EXPECT_NE(Slots(a)[0], Slots(b)[0]); // its own component, copied
  // The letter types take EXO_M_SET as a component key, not as a copy.
  EXPECT_EQ(fi->method(fi, b, EXO_M_SET, a), -1);
  fi->free(fi, a);
  fi->free(fi, b);
}

TEST(ExoCompound, BinaryBlocksOfPresentComponents) {
  ExoType *fsi = T("@fsi");
  void *v = fsi->alloc(fsi);
  double d = 0.25;
  int32_t n = -9;
  ExoCompSet(fsi, v, 0xF00, &d);
  ExoCompSet(fsi, v, 0xF02, &n);
  ScratchDir dir("exocomp");
  std::string path = dir.Path("comp.bin");
  StrmWrite *s = FileStrmWriteOpen(path.c_str());
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_BINARY);
  const BlkDef root = {0x434F4D50, "comp"};
  // Writing can raise an error, so it runs inside Catch, which returns the raised code, or 0 if
  // the block ran to its end. The writer and the stream are destroyed outside it and so are
  // released in both cases.
  EXPECT_EQ(Catch([&] {
              BlkWriteBlock(w, &root, 0);
              fsi->info(fsi, v, EXO_I_WRITE, w);
              BlkWriteEnd(w);
            }),
            0);
  // The writer goes before the stream it writes to, and both must be gone before Python opens the
  // file, so that all bytes are on disk.
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
  // An independent reading of the bytes. A block header is a 4-byte id and a 2-byte size,
  // big-endian, so starting at 6 skips the root's header. Each component here takes 6 + 4 bytes:
  // the blocks lie at 6 and 16 and the file ends at 26. The size & 1 term steps over the pad byte
  // after an odd body.
  std::vector<double> blocks = RunPythonOracle(
      ("import struct\n"
       "data = open('" + path + "', 'rb').read()\n"
       "pos = 6\n"
       "while pos < len(data):\n"
       "    bid, size = struct.unpack('>IH', data[pos:pos + 6])\n"
       "    body = data[pos + 6:pos + 6 + size]\n"
       "    value = struct.unpack('>f', body)[0] if size == 4 and bid == 0xF00 else struct.unpack('>i', body)[0]\n"
       "    print(bid, size, value)\n"
       "    pos += 6 + size + (size & 1)\n").c_str(),
      "");
  // The absent middle component 0xF01 leaves no block. A float is stored in 4 bytes though it is a
  // double in memory; 0.25 survives that exactly, where a value such as 0.1 would not.
  EXPECT_EQ(blocks, (std::vector<double>{0xF00, 4, 0.25, 0xF02, 4, -9}));

  StrmRead *in = FileStrmReadOpen(path.c_str(), nullptr);
  BlkRead r = BlkReadCreate(in, BLK_FORM_BINARY);
  void *back = fsi->alloc(fsi);
  // The list of acceptable blocks ends with a zero entry.
  static const BlkDef roots[2] = {{0x434F4D50, "comp"}, {0, nullptr}};
  EXPECT_EQ(Catch([&] {
              BlkFindBlock(r, roots, 0);
              fsi->method(fsi, back, EXO_M_READ, r);
              BlkReadEnd(r);
            }),
            0);
  BlkReadDestroy(r);
  StrmReadDestroy(in);
  EXPECT_NE(Slots(back)[0], nullptr);
  EXPECT_EQ(Slots(back)[1], nullptr);
  EXPECT_NE(Slots(back)[2], nullptr);
  EXPECT_EQ(*(double *)ExoCompGet(fsi, back, 0xF00, nullptr), 0.25);
  EXPECT_EQ(*(int32_t *)ExoCompGet(fsi, back, 0xF02, nullptr), -9);
  fsi->free(fsi, v);
  fsi->free(fsi, back);
}

// Writes value (of type t) in one root block of a binary stream in memory.
std::string WriteBinary(ExoType *t, void *value) {
  // The caller gets a copy of the bytes, taken after the root block is ended and before the stream
  // is destroyed. ReadBinary expects this same root id.
  StrmWrite *s = MemStrmWriteCreate(0);
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_BINARY);
  const BlkDef root = {0x524F4F54, "root"};
  EXPECT_EQ(Catch([&] {
              BlkWriteBlock(w, &root, 0);
              t->info(t, value, EXO_I_WRITE, w);
              BlkWriteEnd(w);
            }),
            0);
  std::string bytes((const char *)s->data, s->size);
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
  return bytes;
}

// Returns the raised code instead of checking it, so that the caller decides what is expected. The
// value may be partly filled if the code is not 0; it stays the caller's to free.
KxResult ReadBinary(const std::string &bytes, ExoType *t, void *value) {
  StrmRead *s = MemStrmReadCreate(bytes.data(), bytes.size(), MEMSTRM_COPY);
  BlkRead r = BlkReadCreate(s, BLK_FORM_BINARY);
  static const BlkDef roots[2] = {{0x524F4F54, "root"}, {0, nullptr}};
  KxResult code = Catch([&] {
    BlkFindBlock(r, roots, 0);
    t->method(t, value, EXO_M_READ, r);
    BlkReadEnd(r);
  });
  BlkReadDestroy(r);
  StrmReadDestroy(s);
  return code;
}

// More components than a fixed list of twenty definitions would hold.
TEST(ExoCompound, ManyComponents) {
  // The keys run from 0xF00 to 0xF1D. Each component holds its own index, so one that is lost,
  // repeated or put in the wrong slot shows up on reading back.
  std::string name = "@" + std::string(30, 'i');
  ExoType *t = T(name.c_str());
  ASSERT_NE(t, nullptr);
  void *v = t->alloc(t);
  for (int32_t i = 0; i < 30; i++)
    ExoCompSet(t, v, 0xF00 + (uint32_t)i, &i);
  std::string bytes = WriteBinary(t, v);
  void *back = t->alloc(t);
  EXPECT_EQ(ReadBinary(bytes, t, back), 0);
  for (int32_t i = 0; i < 30; i++) {
    int32_t *c = (int32_t *)ExoCompGet(t, back, 0xF00 + (uint32_t)i, nullptr);
    ASSERT_NE(c, nullptr) << i;
    EXPECT_EQ(*c, i);
  }
  t->free(t, v);
  t->free(t, back);
}

// A client type over its own table, with block names for the XML form.
const ExoCompDef kPoint[] = {{0x504F5358, "x", "distance"}, {0x504F5359, "name", "string"},
                             {0x504F535A, "flag", "boolean"}, {0, nullptr, nullptr}};

TEST(ExoCompound, DefinedTypes) {
  ExoType *point = ExoCompNewType_FromDef("exotest.point", kPoint);
  ASSERT_NE(point, nullptr);
  EXPECT_GE(point->code, EXO_FIRSTDEFINED);
  EXPECT_EQ(T("exotest.point"), point);
  // Defining a taken name again does not replace the first type. The caller gets a separate record
  // with code 0, which the lookup by name never returns and which the caller has to release.
  ExoType *again = ExoCompNewType_FromDef("exotest.point", kPoint);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->code, 0);
  EXPECT_EQ(T("exotest.point"), point);
  EXPECT_EQ(again->method(again, nullptr, EXO_M_RELEASE, nullptr), 0); // frees the unregistered record

  void *a = point->alloc(point), *b = point->alloc(point);
  double x = 1.25;
  ExoCompSet(point, a, 0x504F5358, &x);
  // A string component is set from the character pointer itself, while numbers are passed by
  // address. The keys are those of the table, not the 0xF00 series of the letter types.
  ExoCompSet(point, a, 0x504F5359, (void *)"origin");
  EXPECT_EQ(point->method(point, b, EXO_M_SET, a), 1); // a copy for these types
  EXPECT_STREQ((const char *)ExoCompGet(point, b, 0x504F5359, nullptr), "origin");

  // The XML form writes one element per present component and reads them back.
  StrmWrite *s = MemStrmWriteCreate(0);
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_XML);
  const BlkDef root = {0x524F4F54, "root"};
  EXPECT_EQ(Catch([&] {
              BlkWriteBlock(w, &root, 0);
              point->info(point, b, EXO_I_WRITE, w);
              BlkWriteEnd(w);
            }),
            0);
  std::string xml((const char *)s->data, s->size);
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
  // The element name comes from the second column of the table. The flag was never set, so its
  // name must not appear at all.
  EXPECT_NE(xml.find("<x>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("origin"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("flag"), std::string::npos) << xml;

  StrmRead *in = MemStrmReadCreate(xml.data(), xml.size(), MEMSTRM_COPY);
  BlkRead r = BlkReadCreate(in, BLK_FORM_XML);
  void *c = point->alloc(point);
  static const BlkDef roots[2] = {{0x524F4F54, "root"}, {0, nullptr}};
  EXPECT_EQ(Catch([&] {
              BlkFindBlock(r, roots, 0);
              point->method(point, c, EXO_M_READ, r);
              BlkReadEnd(r);
            }),
            0);
  BlkReadDestroy(r);
  StrmReadDestroy(in);
  EXPECT_EQ(*(double *)ExoCompGet(point, c, 0x504F5358, nullptr), 1.25);
  EXPECT_STREQ((const char *)ExoCompGet(point, c, 0x504F5359, nullptr), "origin");
  EXPECT_EQ(Slots(c)[2], nullptr);
  for (void *p : {a, b, c})
    point->free(point, p);
}

// A client's own fields streamed in component form.
struct Fields {
  // The field hasFlag is needed because every int32_t is a possible flag value, so the number
  // alone could not say that the flag is absent.
  double x = 0;
  char name[32] = "";
  int32_t flag = 0;
  bool hasFlag = false;
};

// Hands the writer the address of a field, which stays owned by the object; null means absent and
// leaves the block out. The word is the client's own pointer passed through ExoCompWrite, checked
// here to arrive unchanged.
void *GetField(void *word, void *object, uint32_t key, void *) {
  EXPECT_EQ(word, (void *)kPoint);
  Fields *f = (Fields *)object;
  switch (key) {
  case 0x504F5358: return &f->x;
  case 0x504F5359: return f->name;
  default: return f->hasFlag ? &f->flag : nullptr;
  }
}

// Called for the entries of the table even when the stream has no block for them, then with raw
// null. The values -1 and "(absent)" make such a call visible for x and name. A name longer than
// 31 characters is cut.
void SetField(void *, void *object, uint32_t key, void *raw) {
  Fields *f = (Fields *)object;
  switch (key) {
  case 0x504F5358: f->x = raw ? *(double *)raw : -1; break;
  case 0x504F5359: snprintf(f->name, sizeof f->name, "%s", raw ? (const char *)raw : "(absent)"); break;
  default: f->hasFlag = raw != nullptr; f->flag = raw ? *(int32_t *)raw : 0; break;
  }
}

TEST(ExoCompound, ClientFields) {
  Fields out;
  out.x = -0.5;
  strcpy(out.name, "client");
  StrmWrite *s = MemStrmWriteCreate(0);
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_TEXT);
  const BlkDef root = {0x524F4F54, "root"};
  EXPECT_EQ(Catch([&] {
              BlkWriteBlock(w, &root, 0);
              // The table is passed twice with different roles: first as the client's word for
              // GetField, then as the definitions to write.
              ExoCompWrite(&out, (void *)kPoint, kPoint, GetField, w);
              BlkWriteEnd(w);
            }),
            0);
  std::string text((const char *)s->data, s->size);
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);

  StrmRead *in = MemStrmReadCreate(text.data(), text.size(), MEMSTRM_COPY);
  BlkRead r = BlkReadCreate(in, BLK_FORM_TEXT);
  Fields back;
  // Set to true beforehand so that the false checked at the end proves that SetField was called
  // for the missing flag, and not merely that the default was kept.
  back.hasFlag = true;
  static const BlkDef roots[2] = {{0x524F4F54, "root"}, {0, nullptr}};
  int32_t ok = 0;
  EXPECT_EQ(Catch([&] {
              BlkFindBlock(r, roots, 0);
              ok = ExoCompRead(&back, (void *)kPoint, kPoint, SetField, r);
              BlkReadEnd(r);
            }),
            0);
  BlkReadDestroy(r);
  StrmReadDestroy(in);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(back.x, -0.5);
  EXPECT_STREQ(back.name, "client");
  EXPECT_FALSE(back.hasFlag);
}

// Every allocation of a compound value's life fails in turn and leaves nothing behind.
TEST(ExoCompound, AllocationFailures) {
  ExoType *t = T("@fsx" "iiiiiiiiiiiiiiiiiiiiiiii");
  ASSERT_NE(t, nullptr);
  void *v = t->alloc(t);
  double d = 3;
  ExoCompSet(t, v, 0xF00, &d);
  ExoCompSet(t, v, 0xF01, (void *)"text");
  // The operation below is a plain function without captures, so whatever it uses has to be
  // static. The bytes are written before the sweep, so that only reading them is done under
  // failing allocations.
  static std::string bytes;
  bytes = WriteBinary(t, v);
  t->free(t, v);
  static ExoType *type;
  type = t;
  auto op = [](void *) {
    void *a = type->alloc(type);
    // Each cleanup is armed right after its object is made, before the next call that can raise;
    // otherwise a failure in between would leave the object behind. When nothing fails, the
    // explicit frees at the end do this work.
    CkptArm2(0, [](void *tt, void *vv) { ((ExoType *)tt)->free((ExoType *)tt, vv); }, type, a);
    double x = 1;
    ExoCompSet(type, a, 0xF00, &x);
    ExoCompSet(type, a, 0xF01, (void *)"a string");
    void *b = type->alloc(type);
    CkptArm2(0, [](void *tt, void *vv) { ((ExoType *)tt)->free((ExoType *)tt, vv); }, type, b);
    type->method(type, b, EXO_M_COPY, a);
    // Without MEMSTRM_COPY the stream reads straight from the static string, which must stay
    // unchanged while the stream lives.
    StrmRead *s = MemStrmReadCreate(bytes.data(), bytes.size(), 0);
    CkptArm1(0, [](void *p) { StrmReadDestroy((StrmRead *)p); }, s);
    BlkRead r = BlkReadCreate(s, BLK_FORM_BINARY);
    // BlkReadCreate reports failure by returning null, so the error is raised here by hand; the
    // cleanups armed so far then run as for the other failures.
    if (!r)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(0, [](void *p) { BlkReadDestroy((BlkRead)p); }, r);
    static const BlkDef roots[2] = {{0x524F4F54, "root"}, {0, nullptr}};
    BlkFindBlock(r, roots, 0);
    type->method(type, b, EXO_M_READ, r);
    BlkReadDestroy(r);
    StrmReadDestroy(s);
    type->free(type, a);
    type->free(type, b);
  };
  EXPECT_GT(SweepAllocationFailures(op, nullptr), 0);
}

// ---- Pointer types -----------------------------------------------------------------

struct Thing {
  std::string name;
};

// The objects that ParseThing can find. It holds plain addresses, mostly of locals of a test, so
// each test that fills it clears it before ending.
std::vector<Thing *> gThings;

// Finds a target by exact name, or null for text that names nothing. It insists on one type name,
// so "&exotest.values", which shares this parser, may set and copy values but not parse them.
void *ParseThing(const char *typeName, void *, uint32_t, const char *text) {
  EXPECT_STREQ(typeName, "&exotest.thing");
  for (Thing *t : gThings)
    if (t->name == text)
      return t;
  return nullptr;
}

// Fills the buffer only if the text and its closing zero fit: "alpha" needs a capacity of at least
// 6. KXe_SHORTBUFFER makes the caller try again with a larger buffer, which is how the name of
// 5000 characters gets through. A null target is encoded too, as "(none)".
KxResult EncodeThing(void *target, ExoTextBuffer *buffer, int32_t raw, uint32_t) {
  const char *text = target ? ((Thing *)target)->name.c_str() : "(none)";
  std::string s = raw ? text : std::string("Thing ") + text;
  if ((int32_t)s.size() >= buffer->capacity)
    return KXe_SHORTBUFFER;
  strcpy(buffer->text, s.c_str());
  return 0;
}

TEST(ExoPointer, KeepsTheTargetsText) {
  Thing a{"alpha"}, b{"beta"}, longOne{std::string(5000, 'x')};
  gThings = {&a, &b, &longOne};
  int32_t before = ExoTypeCount(EXO_SEL_POINTER);
  int32_t code = ExoPointerDefine("&exotest.thing", ParseThing, EncodeThing, 0, nullptr);
  ASSERT_GE(code, EXO_FIRSTDEFINED);
  // A second definition under the same name gives 0, and the count of pointer types has grown by
  // one only.
  EXPECT_EQ(ExoPointerDefine("&exotest.thing", ParseThing, EncodeThing, 0, nullptr), 0);
  EXPECT_EQ(ExoTypeCount(EXO_SEL_POINTER), before + 1);
  ExoType *t = ExoTypeByCode(code);
  ASSERT_NE(t, nullptr);

  void *v1 = t->alloc(t), *v2 = t->alloc(t), *v3 = t->alloc(t);
  EXPECT_EQ(t->method(t, v1, EXO_M_PARSE, (void *)"alpha"), 1);
  EXPECT_EQ(t->info(t, v1, EXO_I_RAWPTR, nullptr), &a);
  t->method(t, v2, EXO_M_SET, &a);
  t->method(t, v3, EXO_M_PARSERAW, (void *)longOne.name.c_str());
  EXPECT_EQ(RawText(t, v3), longOne.name); // the buffer grows to fit
  char display[32];
  EXPECT_EQ(ExoEncode(t, v1, 1, display, sizeof display), 1);
  EXPECT_STREQ(display, "Thing alpha");

  // Detaches v1 and v2, which point at a, and leaves v3 alone. Each detached value keeps the raw
  // text its target had, so it still encodes as "alpha" with a null target. The Thing itself is
  // not destroyed.
  ExoPointerDelete(t, &a);
  EXPECT_EQ(t->info(t, v1, EXO_I_RAWPTR, nullptr), nullptr);
  EXPECT_EQ(t->info(t, v2, EXO_I_RAWPTR, nullptr), nullptr);
  EXPECT_EQ(RawText(t, v1), "alpha");
  EXPECT_EQ(RawText(t, v2), "alpha");
  EXPECT_EQ(t->info(t, v3, EXO_I_RAWPTR, nullptr), &longOne);

  // A copy takes the target and its own copy of the kept text.
  t->method(t, v3, EXO_M_COPY, v1);
  EXPECT_EQ(RawText(t, v3), "alpha");
  // Setting a target or parsing drops the kept text.
  t->method(t, v1, EXO_M_SET, &b);
  EXPECT_EQ(RawText(t, v1), "beta");
  t->method(t, v2, EXO_M_PARSE, nullptr);
  EXPECT_EQ(t->info(t, v2, EXO_I_RAWPTR, nullptr), nullptr);
  EXPECT_EQ(RawText(t, v2), "(none)");

  // Comparison orders the target addresses.
  Thing *lo = &a < &b ? &a : &b, *hi = lo == &a ? &b : &a;
  // The order of the two locals in memory is not fixed, so they were sorted first. The value's own
  // target is the left side: lo against hi gives -1.
  t->method(t, v1, EXO_M_SET, lo);
  EXPECT_EQ(t->method(t, v1, EXO_M_COMPARE, hi), -1);
  EXPECT_EQ(t->method(t, v1, EXO_M_COMPARE, lo), 0);
  t->method(t, v1, EXO_M_SET, hi);
  EXPECT_EQ(t->method(t, v1, EXO_M_COMPARE, lo), 1);

  // Deleting through a type that is no pointer type does nothing.
  ExoPointerDelete(T("float"), hi);
  EXPECT_EQ(t->info(t, v1, EXO_I_RAWPTR, nullptr), hi);
  for (void *v : {v1, v2, v3})
    t->free(t, v);
  gThings.clear();
}

// Writes to a DString, so it needs no size check or retry. The raw flag and the operation must
// agree: raw 0 comes with op 19, raw 1 with op 20.
void TextThing(void *target, DString *ds, int32_t raw, uint32_t op) {
  EXPECT_EQ(raw, (int32_t)op - 19);
  DSprintf(ds, "<%s>", target ? ((Thing *)target)->name.c_str() : "");
}

TEST(ExoPointer, TextEncoderAndNames) {
  // Both encoders are given, and the result "<gamma>" instead of "gamma" shows that the DString
  // one is preferred.
  int32_t code = ExoPointerDefine2("&exotest.text", nullptr, EncodeThing, TextThing, 1, (void *)7);
  ASSERT_NE(code, 0);
  ExoType *t = ExoTypeByCode(code);
  Thing g{"gamma"};
  void *v = t->alloc(t);
  t->method(t, v, EXO_M_SET, &g);
  EXPECT_EQ(RawText(t, v), "<gamma>");
  t->method(t, v, EXO_M_PARSE, (void *)"gamma"); // no parser: points nowhere
  EXPECT_EQ(t->info(t, v, EXO_I_RAWPTR, nullptr), nullptr);
  t->free(t, v);

  DbCapture capture(1);
  // The name lacks the leading "&" of pointer types, so the definition raises KXe_BADARG and
  // registers nothing.
  KxResult rc = Catch([] { ExoPointerDefine2("exotest.bad", nullptr, EncodeThing, nullptr, 0, nullptr); });
  EXPECT_EQ(rc, KXe_BADARG);
  EXPECT_TRUE(capture.contains("#[fail] <strm>")) << capture.text();
  EXPECT_EQ(T("exotest.bad"), nullptr);
}

TEST(ExoPointer, AllocationFailures) {
  // Pointer values: allocate, keep text through a deletion, free.
  static ExoType *type;
  static Thing target{"delta"};
  int32_t code = ExoPointerDefine("&exotest.values", ParseThing, EncodeThing, 0, nullptr);
  type = ExoTypeByCode(code);
  gThings = {&target};
  // The type's list of live values keeps its storage; grow it once first.
  void *first = type->alloc(type), *second = type->alloc(type);
  type->free(type, first);
  type->free(type, second);
  // A value that keeps the deleted target's text.
  static void *kept;
  kept = type->alloc(type);
  type->method(type, kept, EXO_M_SET, &target);
  ExoPointerDelete(type, &target);
  ASSERT_EQ(RawText(type, kept), "delta");
  auto values = [](void *) {
    void *a = type->alloc(type);
    CkptArm2(0, [](void *tt, void *vv) { ((ExoType *)tt)->free((ExoType *)tt, vv); }, type, a);
    void *b = type->alloc(type);
    CkptArm2(0, [](void *tt, void *vv) { ((ExoType *)tt)->free((ExoType *)tt, vv); }, type, b);
    // Copying from kept needs memory for the kept text, while setting b below stores only a
    // target, so the two values cover both kinds of content.
    type->method(type, a, EXO_M_COPY, kept);
    type->method(type, b, EXO_M_SET, &target);
    type->free(type, a);
    type->free(type, b);
  };
  EXPECT_GT(SweepAllocationFailures(values, nullptr), 0);

  // A deletion whose text cannot be kept still detaches the value.
  void *v = type->alloc(type);
  type->method(type, v, EXO_M_SET, &target);
  // With 0 the very next allocation fails, and -1 turns the failures off again. The window holds
  // the deletion alone, because the checks after it allocate as well. ExoPointerDelete must not
  // raise here, as no Catch surrounds it.
  HeapTestFailAfter(0);
  ExoPointerDelete(type, &target);
  HeapTestFailAfter(-1);
  EXPECT_EQ(type->info(type, v, EXO_I_RAWPTR, nullptr), nullptr);
  // The target is gone and no text was kept, so the encoder is called with null.
  EXPECT_EQ(RawText(type, v), "(none)");
  type->free(type, v);
  // Can be freed only now, because each run of the sweep copied from it.
  type->free(type, kept);
  gThings.clear();
}

}  // namespace
