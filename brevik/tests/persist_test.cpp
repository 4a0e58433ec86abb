// Persistent settings: entry trees defined through the persistence service
// become configuration parms; entries count, select, look up, append,
// insert, remove and clear elements and read and write their attribute; a
// tree written through the entries reads back equal after its values went
// through a configuration file (checked with Python's XML parser); the
// phases, kinds, value types, nesting limit and failed configurations.
// Every test starts and stops the persistent settings, and with them the
// configuration database.
#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/mt.h>
#include <brevik/persist.h>
#include <brevik/plug.h>
#include <brevik/value.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "testfiles.h"

namespace {

// GlobalService is asked for this id in SetUp; every definition call of the fixture then goes
// through the object it returns.
const GUID kServiceIID = {0x4CB5705E, 0xC705, 0x499D, {0x95, 0x61, 0x6F, 0xD3, 0x69, 0xCE, 0xFE, 0x99}};

// Started and stopped once: its service joins "global" before any "global"
// object is made.
int32_t JoinPersistService() {
  // A failed start answers 0 at once and has nothing to undo. A good one is shut down again right
  // here, so the first SetUp begins with the persistent settings stopped.
  if (!PersistStartup())
    return 0;
  PersistShutdown();
  return 1;
}

// The order matters: threading runs before the persistence service is started. The second step has
// no undo function because JoinPersistService has already stopped what it started.
int32_t Start() { return StartInOrder({{MTStartup, MTShutdown}, {JoinPersistService, nullptr}}); }
::testing::Environment *const gEnv = AddStartedEnvironment(Start, MTShutdown, true);

// Start, Value and End form a small protocol that works only inside the define function given to
// Configure. Start opens an entry, Value gives the open entry its type, and End closes it and may
// hand it out. A Start before the matching End nests a child. Outside a configuration these calls
// answer 0x80000009.
class Persist : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against persistent
    // settings that did not start.
    ASSERT_EQ(PersistStartup(), 1);
    ConfigMasterEnable();
    service = GlobalService(&kServiceIID);
    ASSERT_NE(service, nullptr);
  }
  void TearDown() override {
    // The reference taken in SetUp is given back before the shut-down, so the fixture holds
    // nothing of the service while it stops.
    XObjectRelease(service);
    PersistShutdown();
  }

  XObject service = nullptr;

  KxResult Start(const char *name, int32_t kind) {
    // The object appears twice: once to find the function in its slot and once as that function's
    // own first argument. All slot calls in these tests follow this shape.
    return XCOM_METHOD(service, PERSIST_SLOT_START, PersistStartEntryFunc)(service, name, kind);
  }
  KxResult Value(const char *type) {
    return XCOM_METHOD(service, PERSIST_SLOT_ADDVALUE, PersistAddValueFunc)(service, type);
  }
  // With a null out the entry is still defined, only not handed out. With a real one the caller
  // receives a reference that it must release.
  KxResult End(XObject *out) { return XCOM_METHOD(service, PERSIST_SLOT_END, PersistEndEntryFunc)(service, out); }

  // Runs a configuration whose visitor runs define().
  KxResult Configure(const char *name, std::function<KxResult()> define) {
    // The lambda captures nothing, so it can become a plain function pointer, and the real work
    // travels as data. That data is the address of this call's own parameter, so the visitor must
    // not run after Configure returns; it is used and released within this call.
    XObject visitor = SpawnVisitor(
        [](void *data1, void *) -> KxResult { return (*static_cast<std::function<KxResult()> *>(data1))(); },
        &define, nullptr);
    // The answer mixes two sources: a failure found by the service, such as a name defined twice,
    // or the code that define() itself returned.
    KxResult code = XCOM_METHOD(service, PERSIST_SLOT_CONFIGURE, PersistConfigureFunc)(service, name, visitor);
    XObjectRelease(visitor);
    return code;
  }
};

// Entry slots.
KxResult Count(XObject e, int32_t *n) { return XCOM_METHOD(e, PERSISTENTRY_SLOT_COUNT, PersistCountFunc)(e, n); }
// Makes element i the current one. The index runs from 0 to count - 1: with three layers, index 3
// answers 0x80000015.
KxResult Select(XObject e, int32_t i) { return XCOM_METHOD(e, PERSISTENTRY_SLOT_SELECT, PersistSelectFunc)(e, i); }
// Makes the element with this key current. An absent key answers 0x80000017, while an entry whose
// kind has no keys answers 0x80000009, so the two cases can be told apart.
KxResult Lookup(XObject e, const char *k) { return XCOM_METHOD(e, PERSISTENTRY_SLOT_LOOKUP, PersistKeyFunc)(e, k); }
// The new element also becomes the current one, which is why the round trip can set its children
// straight afterwards without a Select.
KxResult Append(XObject e) { return XCOM_METHOD(e, PERSISTENTRY_SLOT_APPEND, PersistVoidFunc)(e); }
// Like Append, but for a hash: the element under the new key becomes current, and the next
// attribute write goes to it.
KxResult Insert(XObject e, const char *k) { return XCOM_METHOD(e, PERSISTENTRY_SLOT_INSERT, PersistKeyFunc)(e, k); }
// Acts on the current element and takes no index or key, so callers position the entry first with
// Select, Lookup or Insert.
KxResult RemoveCurrent(XObject e) { return XCOM_METHOD(e, PERSISTENTRY_SLOT_REMOVE, PersistVoidFunc)(e); }
KxResult Clear(XObject e) { return XCOM_METHOD(e, PERSISTENTRY_SLOT_CLEAR, PersistVoidFunc)(e); }

// The entry's attribute 0 through the Attributes interface.
template <class Fn, class Arg>
KxResult Attr(XObject e, int slot, Arg arg) {
  // The query yields a reference of its own, released after the call. Index 0 is fixed because an
  // entry with a value type shows exactly one attribute.
  XObject a = XObjectQuery(e, GUIDLookup(ATTRIBUTES_IID_TEXT));
  KxResult code = XCOM_METHOD(a, slot, Fn)(a, 0, arg);
  XObjectRelease(a);
  return code;
}
KxResult SetInt(XObject e, int32_t v) { return Attr<AttrSetIntFunc>(e, ATTR_SLOT_SETINT, v); }
KxResult GetInt(XObject e, int32_t *v) { return Attr<AttrGetIntFunc>(e, ATTR_SLOT_GETINT, v); }
KxResult SetFlt(XObject e, double v) { return Attr<AttrSetFltFunc>(e, ATTR_SLOT_SETFLT, v); }
KxResult GetFlt(XObject e, double *v) { return Attr<AttrGetFltFunc>(e, ATTR_SLOT_GETFLT, v); }
KxResult SetText(XObject e, const char *v) { return Attr<AttrSetTextFunc>(e, ATTR_SLOT_SETTEXT, v); }
std::string GetText(XObject e, int32_t size = 256, KxResult *code = nullptr) {
  // The vector starts zero-filled, so the buffer reads as an empty string even when the call
  // writes nothing. The size must be at least 1.
  std::vector<char> buffer(size);
  XObject a = XObjectQuery(e, GUIDLookup(ATTRIBUTES_IID_TEXT));
  KxResult c = XCOM_METHOD(a, ATTR_SLOT_GETTEXT, AttrGetTextFunc)(a, 0, buffer.data(), size);
  XObjectRelease(a);
  if (code)
    *code = c;
  // A shortened text is returned like a whole one, and only the code tells them apart. Any other
  // failure becomes the code's decimal number in angle brackets, so a comparison with an expected
  // text fails and shows the reason.
  return c == 0 || c == KXe_SHORTBUFFER ? std::string(buffer.data()) : "<" + std::to_string(c) + ">";
}

TEST_F(Persist, AnAtomOfIntegersCountsOnceSet) {
  XObject count = nullptr;
  ASSERT_EQ(Configure("pluginsettings",
                      [&]() -> KxResult {
                        // Checks inside the visitor use EXPECT, because GoogleTest's ASSERT macros
                        // return without a value and cannot stand in a function that returns a
                        // result.
                        EXPECT_EQ(Start("count", PERSIST_KIND_ATOM), 0);
                        EXPECT_EQ(Value("integer"), 0);
                        return End(&count);
                      }),
            0);
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(AttribCount(count), 1);
  EXPECT_STREQ(AttribName(count, 0), "0");
  EXPECT_EQ(AttribLookup(count, "0"), 0);
  EXPECT_EQ(AttribLookup(count, "1"), -1);
  EXPECT_EQ(AttribType(count, 0), 1);
  EXPECT_STREQ(AttribTypeName(count, 0), "integer");
  int32_t n = -1, v = 0;
  // Defining an entry stores nothing. Until the first write both the count and the read answer
  // this code, which differs from a successful count of 0.
  EXPECT_EQ(Count(count, &n), (KxResult)0x8000001cu);
  EXPECT_EQ(GetInt(count, &v), (KxResult)0x8000001cu);  // nothing stored yet
  EXPECT_EQ(SetInt(count, 3), 0);
  EXPECT_EQ(Count(count, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(GetInt(count, &v), 0);
  EXPECT_EQ(v, 3);
  // The refused float must leave the integer alone; the raw configuration text is still "3"
  // further down.
  EXPECT_EQ(SetFlt(count, 1.5), (KxResult)0x80000009u);  // not its storage
  EXPECT_EQ(Select(count, 1), (KxResult)0x80000015u);
  EXPECT_EQ(Select(count, 0), 0);
  EXPECT_EQ(Lookup(count, "x"), (KxResult)0x80000009u);
  EXPECT_EQ(Insert(count, "x"), (KxResult)0x80000009u);
  // The value is the configuration's, under the configuration's name.
  ConfigAtom *node = ConfigLookupAtom(nullptr, "pluginsettings/count", 0);
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(ConfigRawGet(node), "3");
  // After the removal Count succeeds and answers 0, unlike the failure it gave before anything had
  // been stored.
  EXPECT_EQ(RemoveCurrent(count), 0);
  EXPECT_EQ(Count(count, &n), 0);
  EXPECT_EQ(n, 0);
  XObjectRelease(count);
}

TEST_F(Persist, FormatsFollowKindAndValue) {
  XObject weights = nullptr, names = nullptr;
  ASSERT_EQ(Configure("formats",
                      [&]() -> KxResult {
                        // The results are ignored here because the checks below look for the
                        // finished parms and would miss any entry that failed to be defined.
                        Start("weights", PERSIST_KIND_HASH);
                        Value("float");
                        End(&weights);
                        Start("names", PERSIST_KIND_LIST);
                        return End(&names);
                      }),
            0);
  ConfigParm *root = ConfigFindParm(nullptr, "formats");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(ConfigParmType(ConfigFindParm(root, "weights")), CONFIG_HASH);
  EXPECT_EQ(ConfigParmType(ConfigFindParm(root, "names")), CONFIG_LIST);
  // A parm without a format is given again when asked for without one; one
  // with a format is not.
  EXPECT_NE(ConfigAddParm(root, "names", CONFIG_LIST, nullptr), nullptr);
  EXPECT_EQ(ConfigAddParm(root, "weights", CONFIG_HASH, nullptr), nullptr);
  // The insert makes "w" current, so the write that follows lands under that key. The raw checks
  // below then find the key and the number stored separately.
  EXPECT_EQ(Insert(weights, "w"), 0);
  EXPECT_EQ(SetFlt(weights, 0.5), 0);
  ConfigAtom *element = ConfigFindHash(ConfigLookupAtom(nullptr, "formats", 0), ConfigFindParm(root, "weights"), "w");
  ASSERT_NE(element, nullptr);
  EXPECT_STREQ(ConfigRawGet(element), "0.5");  // "sf": the key apart, a number
  EXPECT_STREQ(ConfigGetRawHash(element), "w");
  // No value type was given to this list, so it offers no attribute at all.
  EXPECT_EQ(AttribCount(names), 0);
  XObjectRelease(weights);
  XObjectRelease(names);
}

TEST_F(Persist, CallsInTheWrongPhaseOrWithBadArguments) {
  XObject out = nullptr;
  EXPECT_EQ(XCOM_METHOD(service, 3, KxResult (*)(XObject))(service), KXe_NOTIMPL);
  // No configuration is running yet, so all three definition calls are refused, whatever their
  // arguments.
  EXPECT_EQ(Start("x", PERSIST_KIND_ATOM), (KxResult)0x80000009u);
  EXPECT_EQ(End(&out), (KxResult)0x80000009u);
  EXPECT_EQ(Value("integer"), (KxResult)0x80000009u);
  ASSERT_EQ(Configure("phases",
                      [&]() -> KxResult {
                        EXPECT_EQ(End(&out), (KxResult)0x80000009u);  // depth 0: no entry
                        EXPECT_EQ(Value("integer"), (KxResult)0x80000009u);
                        EXPECT_EQ(Start("k", 3), KXe_BADARG);
                        // A configuration cannot be started from inside another one's visitor. The
                        // refusal leaves the outer one running, as the Start on the next line
                        // shows.
                        EXPECT_EQ(Configure("inner", [] { return 0; }), (KxResult)0x80000009u);
                        EXPECT_EQ(Start("a", PERSIST_KIND_ATOM), 0);
                        EXPECT_EQ(Value("nosuchtype"), KXe_BADARG);
                        EXPECT_EQ(Value("vector"), KXe_BADARG);  // no plain storage
                        // The two refused types left the entry without one, so this call still
                        // succeeds. Once a type is set, the next call is refused even though it
                        // names the same type.
                        EXPECT_EQ(Value("string"), 0);
                        EXPECT_EQ(Value("string"), (KxResult)0x80000009u);
                        EXPECT_EQ(End(nullptr), 0);
                        return 0;
                      }),
            0);
  EXPECT_EQ(Start("late", PERSIST_KIND_ATOM), (KxResult)0x80000009u);
}

TEST_F(Persist, ATwiceDefinedNameFailsTheConfiguration) {
  XObject first = nullptr;
  DbCapture db(DB_ERROR);
  EXPECT_EQ(Configure("twice",
                      [&]() -> KxResult {
                        Start("dup", PERSIST_KIND_ATOM);
                        Value("integer");
                        End(&first);
                        // The names differ only in case, which is enough to clash. The results of
                        // these calls are dropped and the visitor answers 0, so the failure has to
                        // come from Configure itself.
                        Start("DUP", PERSIST_KIND_LIST);
                        End(nullptr);
                        return 0;
                      }),
            KXe_BADARG);
  EXPECT_TRUE(db.contains("persist - parm already defined: DUP\n"));
  // The tree is gone: the entry handed out answers, but only "not defined".
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SetInt(first, 1), (KxResult)0x80000009u);
  int32_t n = 0;
  EXPECT_EQ(Count(first, &n), (KxResult)0x80000009u);
  XObjectRelease(first);
  // And another configuration may run.
  EXPECT_EQ(Configure("after", [&]() -> KxResult { return 0; }), 0);
  // A visitor's failure fails the configuration with its code.
  EXPECT_EQ(Configure("failing", [&]() -> KxResult { return (KxResult)0x80000017u; }), (KxResult)0x80000017u);
}

TEST_F(Persist, NestingStopsAtItsLimit) {
  ASSERT_EQ(Configure("deep",
                      [&]() -> KxResult {
                        // The entries are all left open, each inside the one before, so the depth
                        // reaches the limit exactly. The refused extra Start must not count, since
                        // precisely as many Ends succeed afterwards and one more fails.
                        for (int i = 0; i < PERSIST_MAX_DEPTH; i++)
                          EXPECT_EQ(Start(("level" + std::to_string(i)).c_str(), PERSIST_KIND_ATOM), 0) << i;
                        EXPECT_EQ(Start("toodeep", PERSIST_KIND_ATOM), (KxResult)0x80000015u);
                        for (int i = 0; i < PERSIST_MAX_DEPTH; i++)
                          EXPECT_EQ(End(nullptr), 0);
                        EXPECT_EQ(End(nullptr), (KxResult)0x80000009u);
                        return 0;
                      }),
            0);
  // Builds "deep/level0/level1" and so on down to the last level. Finding the innermost parm
  // proves that the nesting was kept and not flattened.
  std::string path = "deep";
  for (int i = 0; i < PERSIST_MAX_DEPTH; i++)
    path += "/level" + std::to_string(i);
  EXPECT_NE(ConfigFindParm(nullptr, path.c_str()), nullptr);
}

TEST_F(Persist, TextsThatDoNotFitAreCut) {
  XObject title = nullptr;
  ASSERT_EQ(Configure("texts",
                      [&]() -> KxResult {
                        Start("title", PERSIST_KIND_ATOM);
                        Value("string");
                        return End(&title);
                      }),
            0);
  EXPECT_EQ(SetText(title, "a long title"), 0);
  KxResult code = 0;
  EXPECT_EQ(GetText(title, 64, &code), "a long title");
  EXPECT_EQ(code, 0);
  // Five bytes hold four characters and the terminator, so "a long title" comes back as "a lo"
  // together with the short-buffer code.
  EXPECT_EQ(GetText(title, 5, &code), "a lo");
  EXPECT_EQ(code, KXe_SHORTBUFFER);
  XObjectRelease(title);
}

// The tree of the round trip: a title, a list of layers each with a name
// and an opacity, and a hash of weights.
struct Tree {
  XObject title = nullptr, layers = nullptr, name = nullptr, opacity = nullptr, weights = nullptr;
  // The releases sit in the destructor so that a failed ASSERT, which returns from the test early,
  // gives the entries back too. The tree is a local of the test, so this also happens before
  // TearDown stops the service.
  ~Tree() {
    for (XObject o : {title, layers, name, opacity, weights})
      XObjectRelease(o);
  }
};

TEST_F(Persist, ATreeReadsBackEqualThroughAConfigurationFile) {
  Tree t;
  ASSERT_EQ(Configure("roundtrip",
                      [&]() -> KxResult {
                        Start("title", PERSIST_KIND_ATOM);
                        Value("string");
                        End(&t.title);
                        Start("layers", PERSIST_KIND_LIST);
                        // "layers" is still open here, so "name" and "opacity" become its
                        // children. They are defined once but hold a separate value for each
                        // layer.
                        Start("name", PERSIST_KIND_ATOM);
                        Value("string");
                        End(&t.name);
                        Start("opacity", PERSIST_KIND_ATOM);
                        Value("float");
                        End(&t.opacity);
                        End(&t.layers);
                        Start("weights", PERSIST_KIND_HASH);
                        Value("integer");
                        return End(&t.weights);
                      }),
            0);
  // The opacities are sums of powers of two, so they pass through text exactly and can be compared
  // with plain equality. The last layer has an empty name, to see that an empty text survives as
  // well.
  struct Layer {
    const char *name;
    double opacity;
  } layers[] = {{"base coat", 1}, {"dirt", 0.25}, {"", 0.125}};
  // The quotes and angle brackets must be escaped in the file; the entries and the Python parser
  // both have to give them back unchanged.
  EXPECT_EQ(SetText(t.title, "Main \"scene\" <1>"), 0);
  int32_t n = -1;
  EXPECT_EQ(Count(t.name, &n), (KxResult)0x8000001cu);  // no layer selected
  for (const Layer &l : layers) {
    // Moving the parent moves the children: after the append, t.name and t.opacity refer to the
    // new layer, so the same two entries fill all three.
    ASSERT_EQ(Append(t.layers), 0);
    EXPECT_EQ(SetText(t.name, l.name), 0);
    EXPECT_EQ(SetFlt(t.opacity, l.opacity), 0);
  }
  EXPECT_EQ(Insert(t.weights, "alpha"), 0);
  EXPECT_EQ(SetInt(t.weights, 7), 0);
  EXPECT_EQ(Insert(t.weights, "beta"), 0);
  EXPECT_EQ(SetInt(t.weights, -2), 0);

  ScratchDir dir("persist");
  std::string path = dir.Path("roundtrip.cfg");
  ConfigParm *root = ConfigFindParm(nullptr, "roundtrip");
  ASSERT_EQ(ConfigExport(path.c_str(), root, nullptr, nullptr, CONFIG_EXPORT_IMPORT), 1);
  ConfigValidate();

  // Read back through the entries: the values now come from the file.
  EXPECT_EQ(GetText(t.title), "Main \"scene\" <1>");
  ASSERT_EQ(Count(t.layers, &n), 0);
  ASSERT_EQ(n, 3);
  for (int i = 0; i < 3; i++) {
    // Selecting a layer redirects t.name and t.opacity to it, which is how one pair of entries
    // reads back every layer.
    ASSERT_EQ(Select(t.layers, i), 0);
    EXPECT_EQ(GetText(t.name), layers[i].name);
    double o = -1;
    EXPECT_EQ(GetFlt(t.opacity, &o), 0);
    EXPECT_EQ(o, layers[i].opacity);
  }
  EXPECT_EQ(Select(t.layers, 3), (KxResult)0x80000015u);
  ASSERT_EQ(Count(t.weights, &n), 0);
  EXPECT_EQ(n, 2);
  int32_t w = 0;
  ASSERT_EQ(Lookup(t.weights, "beta"), 0);
  EXPECT_EQ(GetInt(t.weights, &w), 0);
  EXPECT_EQ(w, -2);
  const char *key = nullptr;
  // Answers the key of the current element, here the one found by the Lookup of "beta". The later
  // failed Lookup is made only after the key was compared.
  EXPECT_EQ(XCOM_METHOD(t.weights, PERSISTENTRY_SLOT_RAWKEY, PersistRawKeyFunc)(t.weights, &key), 0);
  EXPECT_STREQ(key, "beta");
  EXPECT_EQ(Lookup(t.weights, "gamma"), (KxResult)0x80000017u);

  // The file, read by Python's XML parser: every value where it belongs.
  const char *script =
      "import sys, xml.etree.ElementTree as ET\n"
      "root = ET.parse(sys.argv[1]).getroot()\n"
      "def walk(e, depth):\n"
      "    for c in e:\n"
      "        text = '' if len(c) else (c.text or '')\n"
      "        print(depth, c.tag, c.get('type'), c.get('key', '-'), repr(text))\n"
      "        walk(c, depth + 1)\n"
      "walk(root, 0)\n";
  WriteWholeFile(dir.Path("walk.py"), script);
  // The script prints one line for each element: depth, tag, type, key or "-", and text. An
  // element with children prints an empty text, which hides the indentation between them.
  std::string walked = RunCommand("/usr/bin/python3 " + dir.Path("walk.py") + " " + path);
  EXPECT_EQ(walked,
            "0 atom roundtrip - ''\n"
            "1 atom title - 'Main \"scene\" <1>'\n"
            "1 list layers - ''\n"
            "2 atom name - 'base coat'\n"
            "2 atom opacity - '1'\n"
            "1 list layers - ''\n"
            "2 atom name - 'dirt'\n"
            "2 atom opacity - '0.25'\n"
            "1 list layers - ''\n"
            "2 atom name - ''\n"
            "2 atom opacity - '0.125'\n"
            "1 hash weights alpha '7'\n"
            "1 hash weights beta '-2'\n");

  // Clearing: the file's values are not the user's, so they stay.
  EXPECT_EQ(Clear(t.weights), (KxResult)0x80000009u);
  // This element is the user's own, beside the two from the file: the count goes from 2 to 3. It
  // alone is then removed, and the file's two remain.
  EXPECT_EQ(Insert(t.weights, "gamma"), 0);
  EXPECT_EQ(SetInt(t.weights, 1), 0);
  ASSERT_EQ(Count(t.weights, &n), 0);
  EXPECT_EQ(n, 3);
  ASSERT_EQ(Lookup(t.weights, "gamma"), 0);
  EXPECT_EQ(RemoveCurrent(t.weights), 0);
  ASSERT_EQ(Count(t.weights, &n), 0);
  EXPECT_EQ(n, 2);
}

}  // namespace
