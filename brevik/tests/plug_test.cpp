// The plug-in host: the registry's order, events, collisions, removals,
// the missing-server hook, class managers, tags and allocation; start-up
// and the built-in sources (factories, conversions, service extensions,
// file types); host lists; external value types; and loaders and savers
// through the C test module.  Every test starts and stops the host.
#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/log.h>
#include <brevik/mt.h>
#include <brevik/opalmod.h>
#include <brevik/plug.h>
#include <brevik/value.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "logsupport.h"
#include "plugsupport.h"
#include "testfiles.h"
#include "testplugins.h"

namespace {

// ---- The object type the built-in servers of the tests make -----------------

const GUID kThingIID = {0x51A0C1D2, 0x1E2F, 0x4A3B, {0x8C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3}};
// The objects carry no state but a number, stored as the instance's data pointer. Tests give each
// server its own number and read it back to learn which server made an object.
const char kThingType[] = "plugtest.thing";

int32_t ThingMarker(XObject self) {
  // The data pointer is the number itself, cast back; there is no memory behind it to read or
  // free.
  return (int32_t)(intptr_t)((XCOMInstance *)self->instance)->data;
}
// The marker function sits at index 3, the slot that Marker calls, so the two must change
// together.
XCOMMethod gThingMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)ThingMarker};

// Answers -1 when the object does not offer the interface, which no server here uses as its
// marker. The queried reference is released, so the caller's own reference is left as it was.
int32_t Marker(XObject thing) {
  XObject t = XObjectQuery(thing, &kThingIID);
  if (!t)
    return -1;
  int32_t m = XCOM_METHOD(t, 3, int32_t (*)(XObject))(t);
  XObjectRelease(t);
  return m;
}

// Allocation counters per marker.
int gAllocs[64];

// A built-in's allocate function: a thing whose marker is the data; marker
// 0 makes nothing.
XObject MakeThing(void *data, Server *server) {
  int marker = (int)(intptr_t)data;
  // Counted before the marker is tested, so failed allocations are seen too;
  // HostListOrderAndFailures relies on that to prove there was no retry. The mask keeps the index
  // inside the 64 counters.
  gAllocs[marker & 63]++;
  return marker ? XObjectAllocate(kThingType, data, nullptr) : nullptr;
}

// The returned server belongs to the host and goes away with its records. Calling this again with
// the same class and name updates that record instead of adding a second one.
Server *AddThing(const char *cls, const char *name, int marker) {
  return HostAddBuiltIn(cls, name, MakeThing, (void *)(intptr_t)marker);
}

void Class(const char *alias, const char *text) {
  // The alias has to exist before it can be marked as a class, since the second call refers to the
  // GUID by that name.
  GUIDSetAlias(alias, text);
  GUIDSetClass(nullptr, alias);
}

// Started and stopped once: the log adds its service to "global" before any
// "global" object is made.
int32_t JoinLogService() {
  // A start that fails has nothing to undo. A good one is stopped again at once, since only the
  // joining of the service is wanted here; tests that need the log start it themselves.
  if (!LogStartup())
    return 0;
  LogShutdown();
  return 1;
}

int32_t DefineThings() {
  // The type is defined before its interface is added to it. These definitions and the classes are
  // made once for the whole run and outlive every start and stop of the host in the tests.
  XCOMDefineObject(kThingType, nullptr);
  XCOMAddInterface(kThingType, &kThingIID, gThingMethods);
  Class("plugtest.alpha", "0000A001-0000-4000-8000-000000000001");
  Class("plugtest.beta", "0000A002-0000-4000-8000-000000000001");
  Class("plugtest.gamma", "0000A003-0000-4000-8000-000000000001");
  Class("plugtest.src", "0000A004-0000-4000-8000-000000000001");
  Class("plugtest.dst", "0000A005-0000-4000-8000-000000000001");
  Class("plugtest.empty", "0000A006-0000-4000-8000-000000000001");
  Class("plugtest.dst2", "0000A007-0000-4000-8000-000000000001");
  return 1;
}

// Only threading has an undo step: JoinLogService stops the log itself, and what DefineThings adds
// stays in place.
int32_t Start() { return StartInOrder({{MTStartup, MTShutdown}, {JoinLogService, nullptr}, {DefineThings, nullptr}}); }
void Stop() { MTShutdown(); }
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters are shared by all tests in the file, so they are cleared for each one before
    // any server can be asked for an object.
    memset(gAllocs, 0, sizeof gAllocs);
    ASSERT_EQ(HostStartup(), 1);
    HostNumServers("loader2");  // settles what the start-up registered
  }
  // Balances the one start of SetUp. A test that shuts the host down itself must start it again
  // before it ends, so that this call has a start to undo.
  void TearDown() override { HostShutdown(); }
};

std::vector<std::string> Names(const char *cls) {
  // The count also settles pending registrations, so the indexes used in the loop refer to the
  // finished, sorted list.
  std::vector<std::string> names;
  for (int i = 0; i < HostNumServers(cls); i++)
    names.push_back(ServerName(ServerByIndex(cls, i)));
  return names;
}

// ---- The registry ----------------------------------------------------------

TEST_F(Host, ServersListInClassThenByteOrder) {
  // Names registered out of order, in two classes, beta first.
  std::vector<std::string> names = {"b", "\xC3\xA9t\xC3\xA9", "A", "ab", "a", "B", "Ab"};
  for (const std::string &n : names)
    ASSERT_NE(AddThing("plugtest.beta", n.c_str(), 1), nullptr);
  for (const std::string &n : names)
    ASSERT_NE(AddThing("plugtest.alpha", n.c_str(), 2), nullptr);

  // std::string orders by unsigned bytes, as the registry must.
  std::vector<std::string> sorted = names;
  // The expected order is A, Ab, B, a, ab, b and last the name that begins with byte C3. Upper
  // case precedes lower case, and a signed comparison would wrongly put the C3 name first.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Names("plugtest.alpha"), sorted);
  EXPECT_EQ(Names("plugtest.beta"), sorted);
  for (size_t i = 0; i < sorted.size(); i++)
    EXPECT_EQ(ServerGetIndex("plugtest.beta", sorted[i].c_str()), (int)i);

  // The global list: alpha's GUID sorts before beta's.
  std::vector<std::string> scanned;
  HostScanServers(
      nullptr,
      [](void *data, Server *s) {
        // The scan covers every class, including the servers the start-up registered, so only
        // classes whose names begin with "plugtest." are kept.
        std::string cls = ServerClass(s);
        if (cls.rfind("plugtest.", 0) == 0)
          static_cast<std::vector<std::string> *>(data)->push_back(cls + ":" + ServerName(s));
      },
      &scanned);
  std::vector<std::string> expected;
  for (const char *cls : {"plugtest.alpha", "plugtest.beta"})
    for (const std::string &n : sorted)
      expected.push_back(std::string(cls) + ":" + n);
  EXPECT_EQ(scanned, expected);
  HostScanServers(nullptr, nullptr, nullptr);  // no callback: nothing

  Server *ab = HostLookupServer("plugtest.alpha", "ab", 0);
  ASSERT_NE(ab, nullptr);
  EXPECT_STREQ(ServerName(ab), "ab");
  EXPECT_STREQ(ServerClass(ab), "plugtest.alpha");
  // A class may be given by its GUID's text as well as by its alias, and both lead to the same
  // record.
  EXPECT_EQ(HostLookupServer("0000A001-0000-4000-8000-000000000001", "ab", 0), ab);
  EXPECT_EQ(HostTestServer("plugtest.alpha", "ab"), 1);
  // Server names are matched with their case, unlike the configuration's parm names.
  EXPECT_EQ(HostTestServer("plugtest.alpha", "AB"), 0);
  EXPECT_EQ(HostLookupServer("plugtest.nosuch", "ab", 0), nullptr);
  EXPECT_EQ(HostNumServers("plugtest.nosuch"), 0);
  // Indexes outside the list answer null at both ends, so callers can walk until null.
  EXPECT_EQ(ServerByIndex("plugtest.alpha", -1), nullptr);
  EXPECT_EQ(ServerByIndex("plugtest.alpha", (int)names.size()), nullptr);
  EXPECT_EQ(ServerGetIndex("plugtest.alpha", "zz"), -1);
}

TEST_F(Host, EventsOfRegisteringSettlingAndTags) {
  // Records the host's events from this point on. SetUp has already settled the start-up's
  // registrations, so none of them appear in the log.
  EventLog log;
  Server *one = AddThing("plugtest.gamma", "one", 1);
  AddThing("plugtest.gamma", "two", 1);
  EXPECT_EQ(log.events, std::vector<std::string>{"40003"});  // once, while settled

  // Asking for a count is what settles. The log then shows the new class, its servers in list
  // order and a closing event, all after the single event of the registration.
  ASSERT_EQ(HostNumServers("plugtest.gamma"), 2);
  EXPECT_EQ(log.events, (std::vector<std::string>{"40003", "20000 plugtest.gamma",
                                                  "20001 plugtest.gamma/one",
                                                  "20001 plugtest.gamma/two", "40004"}));
  HostNumServers("plugtest.gamma");  // settled: no further events
  EXPECT_EQ(log.events.size(), 5u);

  log.events.clear();
  EXPECT_EQ(HostAddTag(one, "k", "v"), 1);
  EXPECT_EQ(HostAddTag(one, "k", "w"), 1);  // replaced
  // A null value is refused: there is no event for it, and the tag keeps "w" from the call before.
  EXPECT_EQ(HostAddTag(one, "k", nullptr), 0);
  EXPECT_EQ(log.events, (std::vector<std::string>{"20003 plugtest.gamma/one",
                                                  "20003 plugtest.gamma/one"}));
  EXPECT_STREQ(ServerGetInfoTag(one, "k"), "w");

  // Registering again updates the record: same server, tags cleared.
  log.events.clear();
  {
    DbCapture capture(1);
    EXPECT_EQ(AddThing("plugtest.gamma", "one", 2), one);
    EXPECT_TRUE(capture.contains("updating existing plugin plugtest.gamma : one\n")) << capture.text();
  }
  EXPECT_EQ(log.events, std::vector<std::string>{"20003 plugtest.gamma/one"});
  EXPECT_EQ(ServerGetInfoTag(one, "k"), nullptr);
  // The marker changed from 1 to 2, so the update replaced the allocate function's data and not
  // just the tags, while the pointer held in "one" stayed valid.
  XObject updated = ServerAllocate(one);
  EXPECT_EQ(Marker(updated), 2);
  XObjectRelease(updated);

  // The shut-down frees every record and ends with 0x40000.
  log.events.clear();
  HostAddTag(one, "k", "v");
  // Cleared again so that the tag event counted below can only come from the shut-down, not from
  // the HostAddTag just made.
  log.events.clear();
  HostShutdown();
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.events.back(), "40000");
  EXPECT_EQ(log.Count("20003 plugtest.gamma/one"), 1);
  EXPECT_EQ(log.Count(HOST_EVENT_SHUTDOWN), 1);
  // Replaces the start that this test used up, since TearDown shuts the host down once more.
  ASSERT_EQ(HostStartup(), 1);
}

// A factory object presenting (class, name); its instances offer a tag list.
struct Factory {
  GUID cls;
  const char *name;
  // Returned by FactoryClass; a failure code here makes the registration fail with that same code.
  KxResult classCode = 0;
  std::vector<HostTagEntry> tags;
  // Counts the objects made. Reading tags needs an instance, so this shows both when the tags are
  // read and that they are read only once.
  int spawns = 0;
  int marker = 7;
  int32_t refreshSeen = -1;  // what a lookup inside the spawn answered
};

// Hands out the pointer held by the Factory record, so the text stays the record's property.
KxResult FactoryName(XObject self, const char **out) {
  *out = static_cast<Factory *>(TestObject::Of(self)->user)->name;
  return 0;
}
// The class is written even when the code is a failure, so the host has to go by the code and not
// by the output.
KxResult FactoryClass(XObject self, GUID *out) {
  Factory *f = static_cast<Factory *>(TestObject::Of(self)->user);
  *out = f->cls;
  return f->classCode;
}
int32_t TagCount(XObject self) {
  return (int32_t) static_cast<Factory *>(TestObject::Of(self)->user)->tags.size();
}
// Serves the tag list by position. Anything outside 0 to count - 1 is refused, and the output is
// then left untouched.
KxResult TagEntry(XObject self, int32_t i, HostTagEntry *out) {
  Factory *f = static_cast<Factory *>(TestObject::Of(self)->user);
  if (i < 0 || i >= (int32_t)f->tags.size())
    return HOST_E_RANGE;
  *out = f->tags[i];
  return 0;
}
XCOMMethod gTagMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)TagCount, (XCOMMethod)TagEntry};
const GUID kTagListIID = {0x5582E0EE, 0xD682, 0x47BC, {0xBF, 0x3D, 0xFB, 0x14, 0xD5, 0x99, 0x48, 0xC1}};
const GUID kFactoryIID = {0x2431A79E, 0x3412, 0x4B0D, {0x98, 0x7D, 0x87, 0x54, 0x89, 0x46, 0x6C, 0x58}};

// Makes the instance that both the tag reading and ServerAllocate receive. It counts itself, tries
// a lookup from inside the call and offers the tag interface, so a test can tell from the record
// in which situation it was made.
KxResult FactorySpawn(XObject self, XObject *out) {
  Factory *f = static_cast<Factory *>(TestObject::Of(self)->user);
  f->spawns++;
  // The looked-up loader is registered at every start, so a null answer means that lookups were
  // suspended at this moment, not that the server is absent.
  f->refreshSeen = HostLookupServer("loader2", OPAL_LOADER_SERVER, 0) ? 1 : 0;
  TestObject *o = new TestObject;
  o->user = f;
  o->marker = f->marker;
  o->Add(&kTagListIID, gTagMethods);
  *out = o->Ifc();
  return 0;
}
// The positions are the contract: name in slot 3, class in slot 5, spawn in slot 10. The host's
// own factory objects are called through the same numbers in FactoryObjectsPresentTheirServer.
XCOMMethod gFactoryMethods[] = {nullptr, nullptr, nullptr,
                                (XCOMMethod)FactoryName, nullptr, (XCOMMethod)FactoryClass,
                                nullptr, nullptr, nullptr, nullptr, (XCOMMethod)FactorySpawn};

// The caller receives the object with one reference and releases it once the host has taken its
// own. The Factory record is only pointed to, so it has to outlive every call the host makes.
XObject NewFactory(Factory *f) {
  TestObject *o = new TestObject;
  o->user = f;
  o->Add(&kFactoryIID, gFactoryMethods);
  return o->Ifc();
}

// For instances of FactorySpawn only; the objects of MakeThing are another type and are read with
// Marker.
int32_t SpawnMarker(XObject instance) { return TestObject::Of(instance)->marker; }

TEST_F(Host, DuplicateKeepsFirstUntilRebuildKeepsBuiltIn) {
  Factory f;
  GUIDDecode(&f.cls, "0000A003-0000-4000-8000-000000000001");
  f.name = "dup";
  XObject factory = NewFactory(&f);
  Server *fromFactory = HostAddFactory(factory);
  XObjectRelease(factory);  // the host keeps its own reference
  ASSERT_NE(fromFactory, nullptr);
  Server *builtIn = AddThing("plugtest.gamma", "dup", 3);
  // The same class and name from two different sources give two records. Only one of them can be
  // listed, and the rest of the test follows which.
  ASSERT_NE(builtIn, fromFactory);
  {
    DbCapture capture(2);
    // A pending insert keeps the one registered first, quietly.
    EXPECT_EQ(HostLookupServer("plugtest.gamma", "dup", 0), fromFactory);
    EXPECT_FALSE(capture.contains("collision")) << capture.text();
  }
  {
    DbCapture capture(2);
    // The rejected name belongs to no server, so the call removes nothing here and serves only to
    // have the list built anew.
    HostRejectServer("plugtest.gamma", "unrelated");  // forces a full rebuild
    EXPECT_EQ(HostLookupServer("plugtest.gamma", "dup", 0), builtIn);
    const std::string line = "server name collision plugtest.gamma:dup\n";
    size_t at = capture.text().find(line);
    EXPECT_NE(at, std::string::npos) << capture.text();
    // Searching again from one character past the first hit finds a second copy if there is one,
    // so the collision must be reported exactly once.
    EXPECT_EQ(capture.text().find(line, at + 1), std::string::npos) << capture.text();
  }
  EXPECT_EQ(HostNumServers("plugtest.gamma"), 1);
  XObject thing = ServerAllocate(builtIn);
  // Marker 3 was given to the built-in, where the factory's instances would carry 7, so the listed
  // record is the built-in's in deed as well as by pointer.
  EXPECT_EQ(Marker(thing), 3);
  XObjectRelease(thing);
}

TEST_F(Host, RejectedAndRemovedServersLeaveTheLists) {
  Server *a = AddThing("plugtest.gamma", "a", 1);
  AddThing("plugtest.gamma", "b", 1);
  AddThing("plugtest.gamma", "c", 1);
  ASSERT_EQ(HostNumServers("plugtest.gamma"), 3);
  // A server can leave in two ways, by class and name as here, or by its record through
  // ServerRemove below. Either way it disappears from the counts and lookups.
  EXPECT_NE(HostRejectServer("plugtest.gamma", "b"), nullptr);
  EXPECT_EQ(HostNumServers("plugtest.gamma"), 2);
  EXPECT_EQ(HostLookupServer("plugtest.gamma", "b", 0), nullptr);
  EXPECT_NE(ServerRemove(a), nullptr);
  EXPECT_EQ(Names("plugtest.gamma"), std::vector<std::string>{"c"});
  // Registering a removed (class, name) again does not list it.
  AddThing("plugtest.gamma", "b", 1);
  EXPECT_EQ(HostLookupServer("plugtest.gamma", "b", 0), nullptr);
  EXPECT_EQ(HostRejectServer("plugtest.gamma", nullptr), nullptr);
}

struct Hook {
  int calls = 0;
  bool add = true;
};

// Answering 1 says that looking again is worthwhile, even when nothing was added. With add set to
// false this is the case that would repeat without end if the host did not limit it.
int32_t MissingHook(void *data, const char *cls, const char *name) {
  Hook *h = static_cast<Hook *>(data);
  h->calls++;
  if (h->add)
    AddThing(cls, name, 4);
  return 1;
}

TEST_F(Host, MissingServerHookAddsAndIsBounded) {
  Hook hook;
  HostMissingFunc(MissingHook, &hook);
  // A last argument of 0 keeps the hook out of the lookup, and HostTestServer does not ask it
  // either, so both miss without a call.
  EXPECT_EQ(HostLookupServer("plugtest.gamma", "late", 0), nullptr);
  EXPECT_EQ(HostTestServer("plugtest.gamma", "late"), 0);
  EXPECT_EQ(hook.calls, 0);
  Server *late = HostLookupServer("plugtest.gamma", "late", 1);
  ASSERT_NE(late, nullptr);
  EXPECT_STREQ(ServerName(late), "late");
  EXPECT_EQ(hook.calls, 1);

  // A hook that keeps asking without adding anything is asked a bounded number of times.
  hook.add = false;
  hook.calls = 0;
  EXPECT_EQ(HostLookupServer("plugtest.gamma", "never", 1), nullptr);
  // One lookup that stays unanswered asks the hook 16 times and then gives up with null.
  EXPECT_EQ(hook.calls, 16);
  // The hook's data is a local of this test, so the hook is taken out before that local goes away.
  // The lookup below then misses without asking.
  HostMissingFunc(nullptr, nullptr);
  EXPECT_EQ(HostLookupServer("plugtest.gamma", "never", 1), nullptr);
}

std::vector<std::string> gManaged;
// The callback receives no data pointer, hence the file-level list, which the test clears itself.
// A null server marks the end of a batch and is recorded as "(null)".
void Manager(Server *server) { gManaged.push_back(server ? ServerName(server) : "(null)"); }

TEST_F(Host, ClassManagerHearsOfSettledServers) {
  gManaged.clear();
  HostManageClass("plugtest.gamma", Manager);  // no servers: no calls at all
  EXPECT_TRUE(gManaged.empty());
  AddThing("plugtest.gamma", "b", 1);
  AddThing("plugtest.gamma", "a", 1);
  EXPECT_TRUE(gManaged.empty());
  // Registration alone told the manager nothing. Settling reports the servers in sorted order, not
  // in the order they were added, and ends the batch with null.
  HostNumServers("plugtest.gamma");
  EXPECT_EQ(gManaged, (std::vector<std::string>{"a", "b", "(null)"}));

  gManaged.clear();
  HostManageClass("plugtest.gamma", Manager);  // the settled ones again, then null
  EXPECT_EQ(gManaged, (std::vector<std::string>{"a", "b", "(null)"}));

  gManaged.clear();
  AddThing("plugtest.gamma", "c", 1);
  // Only the newcomer is reported this time, because a and b were reported when they settled.
  HostNumServers("plugtest.gamma");
  EXPECT_EQ(gManaged, (std::vector<std::string>{"c", "(null)"}));
  HostManageClass("plugtest.nosuch", Manager);
  // The two entries are still those of the batch before: a class that is not known brings no call,
  // not even the closing null.
  EXPECT_EQ(gManaged.size(), 2u);
}

TEST_F(Host, ServerOfAGuidWithoutClass) {
  const char *text = "0000B001-0000-4000-8000-000000000001";
  Server *s;
  {
    DbCapture capture(1);
    // The text reads as a GUID, so the server is accepted although no class has that GUID. It is
    // only reported, and its GUID's text serves as the class name.
    s = AddThing(text, "orphan", 1);
    EXPECT_TRUE(capture.contains("unknown server class:")) << capture.text();
  }
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(ServerClass(s), text);
  EXPECT_EQ(HostLookupServer("plugtest.gamma", "orphan", 0), nullptr);
  bool listed = false;
  // Without a class there is no class list to find it in, so the scan of all servers is the way to
  // see it.
  HostScanServers(
      nullptr, [](void *data, Server *server) { *static_cast<bool *>(data) |= strcmp(ServerName(server), "orphan") == 0; },
      &listed);
  EXPECT_TRUE(listed);
  // This text is neither an alias nor a GUID, so there is nothing to register under and the answer
  // is null.
  EXPECT_EQ(HostAddBuiltIn("plugtest.nosuchalias", "x", MakeThing, nullptr), nullptr);
}

const char *Bracket(const char *text) {
  // The text is static because the caller keeps the returned pointer after the call. It is valid
  // until the next call, which overwrites it.
  static std::string shown;
  shown = std::string("[") + text + "]";
  return shown.c_str();
}

TEST_F(Host, TagsReadOnFirstUseAndUserNames) {
  Factory f;
  GUIDDecode(&f.cls, "0000A003-0000-4000-8000-000000000001");
  f.name = "fancy";
  // Of the four entries two are kept: the user name and the first color. The last entry, whose
  // name is just "server", does not count either, so the tag count below is 2.
  f.tags = {{"server.username", "Fancy", nullptr},
            {"color", "red", nullptr},
            {"color", "blue", nullptr},  // a second tag of a name is dropped
            {"server", "ignored", nullptr}};
  XObject factory = NewFactory(&f);
  Server *s = HostAddFactory(factory);
  XObjectRelease(factory);
  ASSERT_NE(s, nullptr);
  // Registering only asks for the name and class. The first tag lookup makes the one instance from
  // which all tags are read.
  EXPECT_EQ(f.spawns, 0);
  EXPECT_STREQ(ServerGetInfoTag(s, "color"), "red");
  EXPECT_EQ(f.spawns, 1);
  EXPECT_EQ(f.refreshSeen, 0);  // lookups answer null while the tags are read
  EXPECT_EQ(ServerTagCount(s), 2);
  const char *name = nullptr;
  EXPECT_STREQ(ServerTagByIndex(s, 1, &name), "red");
  EXPECT_STREQ(name, "color");
  EXPECT_EQ(ServerTagByIndex(s, 2, &name), nullptr);
  // Past the last tag the name is set to null too, so the earlier "color" does not linger in the
  // output.
  EXPECT_EQ(name, nullptr);
  EXPECT_STREQ(ServerUserName(s), "Fancy");
  // The function is applied when the name is asked for, not when it is stored, so removing it
  // brings the plain name back.
  HostSetUsernameFunc(Bracket);
  EXPECT_STREQ(ServerUserName(s), "[Fancy]");
  HostSetUsernameFunc(nullptr);
  EXPECT_EQ(f.spawns, 1);  // the tags stay read

  XObject instance = ServerAllocate(s);
  // A real allocation leaves lookups working, in contrast to the 0 seen while the tags were read.
  EXPECT_EQ(f.refreshSeen, 1);
  EXPECT_EQ(SpawnMarker(instance), 7);
  XObjectRelease(instance);

  Server *plain = AddThing("plugtest.gamma", "plain", 1);
  EXPECT_STREQ(ServerUserName(plain), "plain");
  // An empty user name counts as none, and the server's own name is shown instead.
  HostAddTag(plain, "server.username", "");
  EXPECT_STREQ(ServerUserName(plain), "plain");
}

TEST_F(Host, FactoriesThatCannotRegister) {
  TestObject *o = new TestObject;  // no factory interface
  static XCOMMethod none[] = {nullptr, nullptr, nullptr};
  o->Add(&kThingIID, none);
  // Catch turns a raised error into its code. An object without the factory interface is refused
  // with the interface error before any name or class could be asked for.
  EXPECT_EQ(Catch([&] { HostAddFactory(o->Ifc()); }), KXe_NOINTERFACE);
  XObjectRelease(o->Ifc());

  Factory f;
  f.name = "broken";
  f.classCode = (KxResult)0x80000042u;
  XObject factory = NewFactory(&f);
  EXPECT_EQ(Catch([&] { HostAddFactory(factory); }), (KxResult)0x80000042u);
  XObjectRelease(factory);
}

TEST_F(Host, AllocationResults) {
  Server *none = AddThing("plugtest.gamma", "none", 0);
  Server *thing = AddThing("plugtest.gamma", "thing", 5);
  // Starts as a non-null value on purpose, so that finding null after the failure proves the call
  // cleared its output.
  XObject out = reinterpret_cast<XObject>(&out);
  EXPECT_EQ(ServerAllocateErr(none, &out), KXe_FAILED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ServerAllocateErr(nullptr, &out), KXe_BADARG);
  // The same failure reaches the caller in two ways: ServerAllocateErr returns it as a code, and
  // ServerAllocate raises it.
  EXPECT_EQ(Catch([&] { ServerAllocate(none); }), KXe_FAILED);

  // Switches the allocation trace on for a single call; the capture takes level 0 to see it. The
  // setting is put back straight afterwards, so that later allocations do not print.
  DBselect("plugin", DB_ON);
  {
    DbCapture capture(0);
    ASSERT_EQ(ServerAllocateErr(thing, &out), 0);
    EXPECT_TRUE(capture.contains("ALLOC plugtest.gamma:thing\n")) << capture.text();
  }
  DBselect("plugin", DB_LEVEL);
  EXPECT_EQ(Marker(out), 5);
  XObjectRelease(out);

  XObject ifc = ServerAllocateIfc(thing, &kThingIID);
  EXPECT_EQ(ThingMarker(ifc), 5);
  // The release answers 0, meaning that no reference is left: the caller got exactly one, for the
  // interface.
  EXPECT_EQ(XObjectRelease(ifc), 0);  // the allocation's own reference is gone
  EXPECT_EQ(Catch([&] { ServerAllocateIfc(thing, &kFactoryIID); }), KXe_NOINTERFACE);
}

// An allocation failure anywhere in settling a new class leaves its entry
// either listed or freed, never freed while listed: later settles and the
// shut-down use each entry safely (AddressSanitizer checks).
TEST_F(Host, SettlingANewClassSurvivesEveryAllocationFailure) {
  // The settle takes its failures itself; run it with every allocation count
  // until one settle lists the class.
  for (int64_t allowed = 0; allowed < 1000; allowed++) {
    // Every round uses a fresh class, so that settling has to build a new class entry each time.
    // Round 10, for example, uses "plugtest.sweep10" with a GUID that begins 0000B00A; three hex
    // digits are enough for all 1000 rounds.
    std::string cls = "plugtest.sweep" + std::to_string(allowed);
    char guid[40];
    snprintf(guid, sizeof guid, "0000B%03X-0000-4000-8000-000000000001", (unsigned)allowed);
    Class(cls.c_str(), guid);
    AddThing(cls.c_str(), "one", 1);
    // The limit is set only after the server was added, so the failures fall inside the settle
    // alone, and -1 lifts it before anything is checked.
    HeapTestFailAfter(allowed);
    KxResult code = Catch([&] { HostNumServers(cls.c_str()); });
    HeapTestFailAfter(-1);
    EXPECT_TRUE(code == 0 || code == KXe_OUTOFMEMORY) << std::hex << code;
    if (HostNumServers(cls.c_str()) == 1)
      return;
  }
  ADD_FAILURE() << "no settle listed the class";
}

// ---- Start-up and built-in sources ----------------------------------------------

TEST_F(Host, StartupIsCountedAndRegistersTheBasics) {
  Server *kept = AddThing("plugtest.gamma", "kept", 1);
  // Starts are counted. The second start and the stop after it leave the count at one, so the
  // registry, including the server added before, stays as it is.
  EXPECT_EQ(HostStartup(), 1);
  HostShutdown();  // back to one: nothing changes
  EXPECT_EQ(HostLookupServer("plugtest.gamma", "kept", 0), kept);

  for (const char *cls : {"module2", "loader2", "saver", "serviceExtension"})
    EXPECT_EQ(GUIDClass(cls), GUIDLookup(cls)) << cls;
  // The shorter names "loader" and "module" lead to the same classes as "loader2" and "module2",
  // so code using either finds the same servers.
  EXPECT_EQ(GUIDClass("loader"), GUIDLookup("loader2"));
  EXPECT_EQ(GUIDClass("module"), GUIDLookup("module2"));
  EXPECT_NE(GUIDLookup("hostservice"), nullptr);

  Server *opal = HostLookupServer("loader2", OPAL_LOADER_SERVER, 0);
  ASSERT_NE(opal, nullptr);
  EXPECT_STREQ(ServerGetInfoTag(opal, "loader.classList"), "module2");
  // This loader is built in and has no module behind it, so there is neither a module to report
  // nor one to unload.
  EXPECT_EQ(ServerModule(opal), nullptr);
  EXPECT_EQ(ServerUnloadModule(opal), nullptr);

  // The scan cache's parms: defined, and only found again as defined.
  ConfigParm *root = ConfigAddParm(nullptr, "extensions64", CONFIG_ATOM, nullptr);
  ASSERT_NE(root, nullptr);
  // It was asked for in lower case and comes back with its capital, so the parm already existed
  // and the call found it instead of making it.
  EXPECT_STREQ(ConfigParmName(root), "Extensions64");
  EXPECT_EQ(ConfigAddParm(root, "Server", CONFIG_HASH, nullptr), nullptr);  // it has a format
  EXPECT_EQ(ConfigAddParm(root, "Init", CONFIG_LIST, nullptr), nullptr);    // another type

  // The host service on "global".
  XObject service = GlobalService(GUIDLookup("hostservice"));
  ASSERT_NE(service, nullptr);
  // Slot 5 only tests for a server: 0 when it is there and KXe_NOTFOUND when it is not. Slot 4
  // further down hands out a factory object and sets its output to null on a miss.
  EXPECT_EQ(XCOM_METHOD(service, 5, KxResult (*)(XObject, const char *, const char *))(
                service, "plugtest.gamma", "kept"),
            0);
  EXPECT_EQ(XCOM_METHOD(service, 5, KxResult (*)(XObject, const char *, const char *))(
                service, "plugtest.gamma", "gone"),
            KXe_NOTFOUND);
  EXPECT_EQ(XCOM_METHOD(service, 11, KxResult (*)(XObject))(service), 1);
  XObject factory = nullptr;
  EXPECT_EQ(XCOM_METHOD(service, 4, KxResult (*)(XObject, const char *, const char *, int32_t, XObject *))(
                service, "plugtest.gamma", "gone", 0, &factory),
            KXe_FAILED);
  EXPECT_EQ(factory, nullptr);
  XObjectRelease(service);
}

// ---- The host service's factory objects and script queries -------------------

// The host service of "global", one reference.
XObject HostService() { return GlobalService(GUIDLookup("hostservice")); }

// A script query's answers: the code and the texts appended to a text list.
struct Answer {
  KxResult code;
  std::vector<std::string> values;
  // EXPECT_EQ needs this comparison, and the output operator below lets a failed check print the
  // code in hex with all its texts.
  bool operator==(const Answer &o) const { return code == o.code && values == o.values; }
};
std::ostream &operator<<(std::ostream &os, const Answer &a) {
  os << std::hex << a.code << std::dec << " {";
  for (const std::string &v : a.values)
    os << " \"" << v << "\"";
  return os << " }";
}

Answer Ask(XObject query, const char *attribute, const char *type = "string") {
  // The query writes into an array that the caller supplies. The element type is a parameter so
  // that one check can pass a list of another type and see it refused.
  XObject list = ValueArrayFromOrd(type, nullptr);
  Answer a{XCOM_METHOD(query, 4, ScriptQueryQueryFunc)(query, attribute, list), {}};
  DString text;
  DStringInit(&text);
  for (int32_t i = 0; i < XCOM_METHOD(list, VALUEARRAY_SLOT_COUNT, ValueArrayCountFunc)(list); i++)
    a.values.push_back(ValueArrayGetDString(list, i, &text) ? DStringString(&text) : "<none>");
  DStringFree(&text);
  XObjectRelease(list);
  return a;
}

KxResult Select(XObject query, const char *attribute, const char *value) {
  // The attribute names what kind of thing is selected and the value picks one. The query object
  // remembers the selection, and later calls of Ask answer for it.
  return XCOM_METHOD(query, 3, ScriptQuerySelectFunc)(query, attribute, value);
}

TEST_F(Host, FactoryObjectsPresentTheirServer) {
  Server *a = AddThing("plugtest.alpha", "a1", 7);
  HostAddTag(a, "color", "red");
  XObject service = HostService();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(XCOM_METHOD(service, 6, HostServiceCountFunc)(service, "plugtest.alpha"), 1);
  int32_t index = -1;
  EXPECT_EQ(XCOM_METHOD(service, 8, HostServiceIndexFunc)(service, "plugtest.alpha", "a1", &index), 0);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(XCOM_METHOD(service, 8, HostServiceIndexFunc)(service, "plugtest.alpha", "zz", &index), KXe_NOTFOUND);
  XObject factory = nullptr;
  // With one server listed, 0 is the only valid index. The failure also leaves the factory null,
  // which is checked before the good call fills it.
  EXPECT_EQ(XCOM_METHOD(service, 7, HostServiceByIndexFunc)(service, "plugtest.alpha", 1, &factory), KXe_FAILED);
  EXPECT_EQ(factory, nullptr);
  ASSERT_EQ(XCOM_METHOD(service, 7, HostServiceByIndexFunc)(service, "plugtest.alpha", 0, &factory), 0);
  const char *text = nullptr;
  EXPECT_EQ(XCOM_METHOD(factory, 3, HostFactoryTextFunc)(factory, &text), 0);
  EXPECT_STREQ(text, "a1");
  EXPECT_EQ(XCOM_METHOD(factory, 4, HostFactoryTextFunc)(factory, &text), 0);
  EXPECT_STREQ(text, "a1");  // no "server.username"
  GUID cls;
  EXPECT_EQ(XCOM_METHOD(factory, 5, HostFactoryClassFunc)(factory, &cls), 0);
  EXPECT_EQ(GUIDCompare(&cls, GUIDLookup("plugtest.alpha")), 0);
  EXPECT_EQ(XCOM_METHOD(factory, 6, HostFactoryTextFunc)(factory, &text), KXe_FAILED);  // no module
  // From here the factory passes on the server's tags. One tag was set, so "color" answers by name
  // and by index 0, while another name or index 1 is not found.
  EXPECT_EQ(XCOM_METHOD(factory, 7, HostFactoryTagFunc)(factory, "color", &text), 0);
  EXPECT_STREQ(text, "red");
  EXPECT_EQ(XCOM_METHOD(factory, 7, HostFactoryTagFunc)(factory, "size", &text), KXe_NOTFOUND);
  int32_t count = -1;
  EXPECT_EQ(XCOM_METHOD(factory, 8, HostFactoryCountFunc)(factory, &count), 0);
  EXPECT_EQ(count, 1);
  const char *name = nullptr;
  EXPECT_EQ(XCOM_METHOD(factory, 9, HostFactoryTagByIndexFunc)(factory, 0, &name, &text), 0);
  EXPECT_STREQ(name, "color");
  EXPECT_EQ(XCOM_METHOD(factory, 9, HostFactoryTagByIndexFunc)(factory, 1, &name, &text), KXe_NOTFOUND);
  XObject thing = nullptr;
  EXPECT_EQ(XCOM_METHOD(factory, 10, HostFactorySpawnFunc)(factory, &thing), 0);
  // The object spawned through the factory carries the server's marker, so it came from the
  // server's own allocate function.
  EXPECT_EQ(Marker(thing), 7);
  XObjectRelease(thing);
  XObjectRelease(factory);
  EXPECT_EQ(XCOM_METHOD(service, 10, HostServiceFolderFunc)(service, &text), 0);
  EXPECT_STREQ(text, HostPathGet());
  XObjectRelease(service);
}

TEST_F(Host, ScriptQueriesAnswerForTheirSelection) {
  Server *a1 = AddThing("plugtest.alpha", "a1", 1);
  AddThing("plugtest.alpha", "a2", 2);
  AddThing("plugtest.beta", "b1", 3);
  std::string longName(1000, 'n');  // past any fixed buffer
  AddThing("plugtest.beta", longName.c_str(), 4);
  HostAddTag(a1, "color", "red");
  HostAddTag(a1, "server.username", "First");
  XObject service = HostService();
  ASSERT_NE(service, nullptr);
  XObject q = nullptr;
  ASSERT_EQ(XCOM_METHOD(service, 3, HostServiceObjectFunc)(service, &q), 0);
  ASSERT_NE(q, nullptr);

  // "servers" lists what the registry's scan walks, in its order.
  Answer walked{0, {}};
  HostScanServers(
      nullptr,
      [](void *data, Server *s) {
        static_cast<Answer *>(data)->values.push_back(std::string(ServerClass(s)) + "/" + ServerName(s));
      },
      &walked);
  EXPECT_EQ(Ask(q, "servers"), walked);
  EXPECT_NE(std::find(walked.values.begin(), walked.values.end(), "plugtest.beta/" + longName), walked.values.end());

  // What the empty attribute answers: the names of all attributes that can be asked for, in this
  // order.
  const std::vector<std::string> all = {"classes", "class.servers", "servers", "server.name", "server.userName",
                                        "server.class", "server.module", "server.infoTag", "server.infoTagList",
                                        "defaultPath"};
  using V = std::vector<std::string>;
  const KxResult selection = HOST_SQ_E_SELECTION, gone = HOST_SQ_E_GONE;
  const std::string longServer = "plugtest.beta/" + longName;
  // One row is an optional selection followed by an optional question. All rows run in order on
  // the same query object, so a row depends on the selection left by those above it and cannot be
  // moved freely.
  struct Step {
    const char *select, *value;  // select first when select is not null
    KxResult selected;
    const char *attribute;  // then ask, when not null
    Answer answer;
  };
  // The first rows ask with nothing selected. Failed selections follow, then a server, which stays
  // selected while its tag name changes from "color" to "size". Selecting a class later drops the
  // server, so "server.name" is refused again. Words are matched without regard to case, but
  // server names are not altered.
  const Step steps[] = {
      {nullptr, nullptr, 0, "", {0, all}},
      {nullptr, nullptr, 0, "classes", {0, {}}},
      {nullptr, nullptr, 0, "server.name", {selection, {}}},
      {nullptr, nullptr, 0, "class.servers", {selection, {}}},
      {nullptr, nullptr, 0, "defaultPath", {0, {HostPathGet()}}},
      {nullptr, nullptr, 0, "bogus", {HOST_SQ_E_ATTRIBUTE, {}}},
      {"server", "plugtest.alpha/nope", HOST_SQ_E_NOSERVER, nullptr, {}},
      {"server", "plugtest.alpha", HOST_SQ_E_NOSERVER, nullptr, {}},
      {"server", "/a1", HOST_SQ_E_NOSERVER, nullptr, {}},
      {"bogus.word", "x", HOST_SQ_E_ATTRIBUTE, nullptr, {}},
      {"Server.anything", "plugtest.alpha/a1", 0, "server.name", {0, {"a1"}}},
      {nullptr, nullptr, 0, "SERVER.USERNAME", {0, {"First"}}},
      {nullptr, nullptr, 0, "server.class", {0, {"plugtest.alpha"}}},
      {nullptr, nullptr, 0, "server.module", {0, {}}},
      {nullptr, nullptr, 0, "server.infoTagList", {0, {"color", "server.username"}}},
      {nullptr, nullptr, 0, "server.infoTag", {gone, {}}},  // no tag name yet
      {"SERVER.INFOTAG", "color", 0, "server.infoTag", {0, {"red"}}},
      {"server.infoTag", "size", 0, "server.infoTag", {0, {}}},
      {nullptr, nullptr, 0, "class.servers", {selection, {}}},
      {"server", longServer.c_str(), 0, "server.name", {0, {longName}}},
      {"class", "plugtest.alpha", 0, "class.servers", {0, V{"plugtest.alpha/a1", "plugtest.alpha/a2"}}},
      {nullptr, nullptr, 0, "server.name", {selection, {}}},
      {"servers", "any", 0, "class.servers", {gone, {}}},  // the name is gone, the kind stays
      {"classes", "any", 0, "servers", {0, walked.values}},
      {"class", "", 0, "class.servers", {selection, {}}},  // an empty value clears
      {"server", "plugtest.alpha/a1", 0, "server.name", {0, {"a1"}}},
      {"servers", "any", 0, "server.name", {gone, {}}},
  };
  for (const Step &step : steps) {
    // Names the row in a failure message, with "-" for the half that is not used.
    std::string where = std::string(step.select ? step.select : "-") + " " + (step.attribute ? step.attribute : "-");
    if (step.select) {
      EXPECT_EQ(Select(q, step.select, step.value), step.selected) << where;
    }
    if (step.attribute) {
      EXPECT_EQ(Ask(q, step.attribute), step.answer) << where;
    }
  }
  // The question itself is valid, so the refusal is due to the integer list, which cannot take
  // texts.
  EXPECT_EQ(Ask(q, "servers", "integer").code, HOST_SQ_E_NOTTEXT);
  int32_t type = 0;
  const char *typeName = nullptr;
  for (const char *attribute : {"", "classes", "server.INFOTAG", "defaultPath"}) {
    EXPECT_EQ(XCOM_METHOD(q, 5, ScriptQueryTypeFunc)(q, attribute, &type), 0) << attribute;
    EXPECT_EQ(type, 3);
    EXPECT_EQ(XCOM_METHOD(q, 6, ScriptQueryTypeNameFunc)(q, attribute, &typeName), 0) << attribute;
    EXPECT_STREQ(typeName, "string");
  }
  // "server" can be selected but not asked for, so it has no type, just like a word that does not
  // exist at all.
  EXPECT_EQ(XCOM_METHOD(q, 5, ScriptQueryTypeFunc)(q, "server", &type), HOST_SQ_E_ATTRIBUTE);
  EXPECT_EQ(XCOM_METHOD(q, 6, ScriptQueryTypeNameFunc)(q, "bogus", &typeName), HOST_SQ_E_ATTRIBUTE);

  // A selected server that leaves the registry is gone.
  ASSERT_EQ(Select(q, "server", "plugtest.alpha/a2"), 0);
  ASSERT_NE(HostRejectServer("plugtest.alpha", "a2"), nullptr);
  EXPECT_EQ(Ask(q, "server.name"), (Answer{gone, {}}));
  XObjectRelease(q);
  XObjectRelease(service);
}

// Start-up runs out of memory at every step in turn: each failed start
// answers 0 having undone its steps (AddressSanitizer and LeakSanitizer
// check the undoing), and the next start works.  The units it starts keep
// what they add to the object model while it lives, so the heap's count of
// live bytes cannot serve here.
TEST(HostStartupFailure, EveryStepIsUndone) {
  // The budget grows by one allocation each round, so the failure moves through the start-up step
  // by step. This test does not use the Host fixture, because it needs the host stopped at the top
  // of every round.
  int64_t allowed = 0;
  for (;; allowed++) {
    ASSERT_LT(allowed, 5000);
    int32_t started = -1;
    FaultRun run = RunWithAllocationBudget([](void *p) { *static_cast<int32_t *>(p) = HostStartup(); },
                                           &started, allowed);
    // No failure was injected, so the budget covered the whole start-up and the sweep is complete.
    // This start worked and has to be undone like any other.
    if (run.counts.injected == 0) {
      ASSERT_EQ(started, 1);
      HostShutdown();
      break;
    }
    ASSERT_EQ(run.code, 0) << allowed;  // nothing raised: the failure is the answer
    ASSERT_EQ(started, 0) << allowed;
    // Without a limit the host must start cleanly after the failed attempt, and the built-in
    // loader must be there again.
    ASSERT_EQ(HostStartup(), 1) << allowed;
    EXPECT_NE(HostLookupServer("loader2", OPAL_LOADER_SERVER, 0), nullptr);
    HostShutdown();
  }
  // Makes sure that the sweep really went through many failures and did not end early because
  // nothing was being limited.
  EXPECT_GT(allowed, 20);
}

// Settling runs out of memory at every step in turn: a server added before
// stays listed, and its class manager hears of it, once the next settle
// works.
TEST_F(Host, FailedSettlesLoseNoServer) {
  // Static so that the manager below can reach it without a capture and still convert to a plain
  // function pointer. It is reset by hand because it keeps its value if the test is repeated.
  static int managed;
  managed = 0;
  Class("plugtest.settle", "6A1F3C52-6C0E-4F0B-9D41-2E7A5C1B8D90");
  HostManageClass("plugtest.settle", [](Server *server) {
    if (server)
      managed++;
  });
  int64_t allowed = 0;
  for (;; allowed++) {
    ASSERT_LT(allowed, 500);
    char name[16];
    snprintf(name, sizeof name, "s%d", (int)allowed);
    ASSERT_NE(AddThing("plugtest.settle", name, 1), nullptr);
    int32_t n = -1;
    FaultRun run = RunWithAllocationBudget(
        [](void *p) { *static_cast<int32_t *>(p) = HostNumServers("plugtest.settle"); }, &n, allowed);
    // Run without a limit, this settle has to finish whatever the limited one left undone. Round 3
    // adds "s3" as the fourth server, so 4 are expected.
    EXPECT_EQ(HostNumServers("plugtest.settle"), allowed + 1) << allowed;
    // Equality checks both directions: a server the manager never heard of and one it was told
    // about twice would each show here.
    EXPECT_EQ(managed, allowed + 1) << allowed;
    if (run.counts.injected == 0)
      break;
  }
  EXPECT_GT(allowed, 0);
}

XObject Convert(Server *source, HostConversion *conv) {
  // The count shows how often a source was really converted. The new thing's marker is the first
  // letter of the source server's name, so the server "two" gives 't'.
  ++*static_cast<int *>(conv->data);
  return source ? XObjectAllocate(kThingType, (void *)(intptr_t)(ServerName(source)[0]), nullptr) : nullptr;
}

TEST_F(Host, ConversionsReofferTheSourceServers) {
  int converted = 0;
  AddThing("plugtest.src", "one", 1);
  AddThing("plugtest.src", "two", 1);
  // A conversion registers itself as a module server named after the class it produces; that name
  // is what UpdateModule takes later.
  Server *module = HostAddConversion("plugtest.src", "plugtest.dst", Convert, &converted);
  ASSERT_NE(module, nullptr);
  EXPECT_STREQ(ServerClass(module), "module2");
  EXPECT_STREQ(ServerName(module), "plugtest.dst");
  Server *empty = HostAddConversion("plugtest.empty", "plugtest.dst2", Convert, &converted);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(HostNumServers("plugtest.dst"), 0);  // read once the configuration is enabled

  // Until now the conversions were registered but not read. Enabling the configuration lets the
  // next count fill the target class with the names of the source class.
  ConfigMasterEnable();
  EXPECT_EQ(Names("plugtest.dst"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(HostNumServers("plugtest.dst2"), 0);
  Server *two = HostLookupServer("plugtest.dst", "two", 0);
  ASSERT_NE(two, nullptr);
  XObject object = ServerAllocate(two);
  EXPECT_EQ(Marker(object), 't');
  EXPECT_EQ(converted, 1);
  XObjectRelease(object);
  EXPECT_EQ(ServerTagCount(two), 0);  // read from that instance: no second one
  EXPECT_EQ(converted, 1);

  // Servers of the source class registered later appear after UpdateModule.
  AddThing("plugtest.src", "three", 1);
  // The target list is a snapshot: "three" does not show until the module is updated, and then
  // takes its place in the sorted order.
  EXPECT_EQ(HostNumServers("plugtest.dst"), 2);
  EXPECT_EQ(UpdateModule("plugtest.dst"), 0);
  EXPECT_EQ(Names("plugtest.dst"), (std::vector<std::string>{"one", "three", "two"}));
  AddThing("plugtest.empty", "first", 1);
  // This conversion had found no source servers before; the update must fill it as well, and not
  // just refresh lists that have entries.
  EXPECT_EQ(UpdateModule("plugtest.dst2"), 0);
  EXPECT_EQ(Names("plugtest.dst2"), std::vector<std::string>{"first"});
  EXPECT_EQ(Catch([] { UpdateModule("plugtest.nosuch"); }), KXe_NOTFOUND);
  HostConversionAddTag();
}

// Must match the GUID text in the "extension.guid" tag of ServiceExtensionsAnswerForGlobal, since
// that tag is how the host knows which extension to ask.
const GUID kExtIID = {0x0000C001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
XCOMMethod gExtMethods[] = {nullptr, nullptr, nullptr};

// A service extension's instance: a foreign object offering kExtIID.
XObject MakeExtension(void *data, Server *server) {
  // Shares the counters of MakeThing, so the data numbers 9 and 10 of the extensions tell them
  // apart.
  gAllocs[(intptr_t)data & 63]++;
  TestObject *o = new TestObject;
  o->Add(&kExtIID, gExtMethods);
  return o->Ifc();
}

TEST_F(Host, AModuleServerThatFailsLeavesAnExceptionMessage) {
  ASSERT_EQ(LogStartup(), 1);
  InstallLogTestMessages();
  HostAddBuiltIn("module2", "plugtest.broken", MakeThing, nullptr);  // makes nothing
  {
    DbCapture db(DB_ERROR);
    // Module servers are started only once the configuration is enabled, and the count that
    // follows brings this about. Both have to happen while the capture is active to catch the
    // error line.
    ConfigMasterEnable();
    HostNumServers("loader2");
    EXPECT_TRUE(db.contains("Module server failed: plugtest.broken (80000000)\n"));
  }
  // The same failure is also left in the log as a message, with the code, and with the printed
  // line minus its line end as the first argument.
  XObject message = LogSysExceptionCollect();
  ASSERT_NE(message, nullptr);
  LogTestMessage *m = LogTestMessage::Of(message);
  EXPECT_EQ(m->code, KXe_FAILED);
  EXPECT_EQ(m->table, "common");
  EXPECT_EQ(m->number, 99);
  EXPECT_EQ(m->args[0], "Module server failed: plugtest.broken (80000000)");
  XObjectRelease(message);
  LogShutdown();
  // Every message made must be gone by now, so the message is released and the log stopped before
  // the count is read.
  EXPECT_EQ(gLogTestMessages.load(), 0);
}

TEST_F(Host, ServiceExtensionsAnswerForGlobal) {
  Server *ext = HostAddBuiltIn("serviceExtension", "ext", MakeExtension, (void *)9);
  HostAddTag(ext, "extension.guid", "0000C001-0000-4000-8000-000000000001");
  HostAddBuiltIn("serviceExtension", "other", MakeExtension, (void *)10);  // no tag: never asked
  // The first question makes the extension's instance and the second gets the same one back, so
  // one allocation serves both. Each answer still carries a reference to release.
  XObject a = GlobalService(&kExtIID);
  ASSERT_NE(a, nullptr);
  XObject b = GlobalService(&kExtIID);
  EXPECT_EQ(a, b);  // the same kept instance answered
  EXPECT_EQ(gAllocs[9], 1);
  EXPECT_EQ(gAllocs[10], 0);
  XObjectRelease(a);
  XObjectRelease(b);
  EXPECT_EQ(GlobalService(&kTagListIID), nullptr);
}

void Visit(void *client, const char *description, const char *text, const char *name) {
  static_cast<std::vector<std::string> *>(client)->push_back(std::string(description) + "|" + text + "|" + name);
}

TEST_F(Host, FileTypesOfLoadersAndSavers) {
  Server *ldr = AddThing("loader2", "plugtest.ldr", 1);
  HostAddTag(ldr, "server.username", "Pretty");
  // The class list is separated by spaces, and a loader is found under each class in it. This one
  // therefore shows up for both alpha and beta.
  HostAddTag(ldr, "loader.classList", "plugtest.beta plugtest.alpha");
  HostAddTag(ldr, "loader.dosPattern", "*.pt");
  Server *other = AddThing("loader2", "plugtest.other", 1);
  HostAddTag(other, "loader.classList", "plugtest.beta");
  HostAddTag(other, "loader.dosPattern", "*.po");
  Server *sav = AddThing("saver", "plugtest.sav", 1);
  HostAddTag(sav, "saver.outClass", "plugtest.alpha");
  HostAddTag(sav, "saver.dosType", "*.ps");

  // The last argument chooses what is answered: 0 the display name, 1 a loader's pattern, 2 a
  // saver's type. A server without a user name tag shows its own name.
  EXPECT_STREQ(FileTypeLookup("plugtest.alpha", "plugtest.ldr", 0), "Pretty");
  EXPECT_STREQ(FileTypeLookup("plugtest.alpha", "plugtest.ldr", 1), "*.pt");
  EXPECT_STREQ(FileTypeLookup("plugtest.alpha", "plugtest.other", 0), "plugtest.other");
  EXPECT_STREQ(FileTypeLookup("plugtest.alpha", "plugtest.sav", 2), "*.ps");
  EXPECT_EQ(FileTypeLookup("plugtest.alpha", "plugtest.nosuch", 1), nullptr);

  std::vector<std::string> seen;
  // Here the number picks the kind of server: 1 walks the loaders and 2 the savers. The 0 further
  // down matches neither, so it visits nothing and answers 0.
  EXPECT_EQ(FileTypeScan("plugtest.alpha", 1, Visit, &seen), 1);
  EXPECT_EQ(seen, std::vector<std::string>{"Pretty|*.pt|plugtest.ldr"});
  seen.clear();
  FileTypeScan("plugtest.beta", 1, Visit, &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"Pretty|*.pt|plugtest.ldr", "plugtest.other|*.po|plugtest.other"}));
  seen.clear();
  FileTypeScan("plugtest.alpha", 2, Visit, &seen);
  EXPECT_EQ(seen, std::vector<std::string>{"plugtest.sav|*.ps|plugtest.sav"});
  seen.clear();
  EXPECT_EQ(FileTypeScan("plugtest.alpha", 0, Visit, &seen), 0);
  EXPECT_TRUE(seen.empty());
}

// ---- Host lists --------------------------------------------------------------------

struct Offers {
  std::vector<std::string> names;
  std::string frontOn;  // the server whose callback answers HOSTLIST_FRONT
  std::string stopOn;
};

// Notes the server, then steers the scan by its name. With both fields empty the scan runs to its
// end, since no server has an empty name.
int32_t Record(void *data, Server *server, XObject instance) {
  Offers *o = static_cast<Offers *>(data);
  o->names.push_back(ServerName(server));
  if (o->frontOn == ServerName(server))
    return HOSTLIST_FRONT;
  return o->stopOn == ServerName(server) ? HOSTLIST_STOP : HOSTLIST_GO;
}

std::vector<std::string> Scan(HostList *list, Offers &offers) {
  offers.names.clear();
  HostListScan(list, Record, &offers);
  return offers.names;
}

TEST_F(Host, HostListOrderAndFailures) {
  AddThing("plugtest.gamma", "a", 11);
  AddThing("plugtest.gamma", "b", 0);  // its allocation fails
  Server *c = AddThing("plugtest.gamma", "c", 12);
  HostList *list = HostListCreate("plugtest.gamma");
  Offers offers;
  // The move to the front takes effect for the next scan: the first one still offers a and then c,
  // the second c and then a.
  offers.frontOn = "c";
  EXPECT_EQ(Scan(list, offers), (std::vector<std::string>{"a", "c"}));
  offers.frontOn.clear();
  EXPECT_EQ(Scan(list, offers), (std::vector<std::string>{"c", "a"}));  // c was moved to the front
  // The list keeps the instances it made, so two scans cost one allocation per server.
  EXPECT_EQ(gAllocs[11], 1);
  EXPECT_EQ(gAllocs[12], 1);
  EXPECT_EQ(gAllocs[0], 1);  // b: no callback, no retry
  Server *b = HostLookupServer("plugtest.gamma", "b", 0);
  // The failure is remembered with the entry: asking for b raises the same code again, and the
  // counter shows that its allocate function was not run a second time.
  EXPECT_EQ(Catch([&] { HostListFind(list, b); }), KXe_FAILED);
  EXPECT_EQ(Catch([&] { HostListFind(list, b); }), KXe_FAILED);
  EXPECT_EQ(gAllocs[0], 1);
  offers.stopOn = "c";
  // c now stands first, and its callback stops the scan before a is reached.
  EXPECT_EQ(Scan(list, offers), std::vector<std::string>{"c"});
  offers.stopOn.clear();

  // A removed server's entry is still offered first; the registry no longer offers it.
  XObject instance = HostListFind(list, c);
  EXPECT_EQ(Marker(instance), 12);
  // Find and lookup give the list's own instance, the very same object, and the test does not
  // release it.
  EXPECT_EQ(HostListLookup(list, "c", 0), instance);
  ServerRemove(c);
  EXPECT_EQ(Scan(list, offers), (std::vector<std::string>{"c", "a"}));
  HostListDestroy(list);

  list = HostListCreate("plugtest.gamma");
  // A new list starts from the registry as it is now: c was removed from it and b still fails,
  // which leaves a.
  EXPECT_EQ(Scan(list, offers), std::vector<std::string>{"a"});
  // An entry of another class is never offered.
  HostListFind(list, AddThing("plugtest.beta", "x", 13));
  EXPECT_EQ(Scan(list, offers), std::vector<std::string>{"a"});
  EXPECT_EQ(HostListLookup(list, "x", 0), nullptr);  // not of the list's class
  HostListDestroy(list);

  HostList *unknown = HostListCreate("plugtest.nosuch");
  // An unknown class still gives a usable list, which offers nothing and finds nothing, even when
  // the lookup may ask for missing servers.
  EXPECT_TRUE(Scan(unknown, offers).empty());
  EXPECT_EQ(HostListLookup(unknown, "a", 1), nullptr);
  HostListDestroy(unknown);
  HostListDestroy(nullptr);
}

struct Nest {
  HostList *list;
  std::vector<XObject> seen;
  int depth = 0;
};

// The first call starts a second scan of the same list from within its callback; the raised depth
// keeps the inner call from going further. Both calls stop after one server, so exactly two
// instances are seen.
int32_t Nested(void *data, Server *server, XObject instance) {
  Nest *n = static_cast<Nest *>(data);
  n->seen.push_back(instance);
  if (n->depth++ == 0)
    HostListScan(n->list, Nested, n);
  return HOSTLIST_STOP;
}

// Lets only the server "b" through. HostListTScan asks it before the callback, and both receive
// the same data, which this function ignores.
int32_t Filter(void *data, Server *server) { return strcmp(ServerName(server), "b") == 0; }

struct Counted {
  int made = 0, removed = 0;
};
// Called the first time a server's data is asked for. The data is the server's name, so the test
// can check that it belongs to the right server.
void *DataFor(void *data, Server *server, HostList *list) {
  static_cast<Counted *>(data)->made++;
  return (void *)ServerName(server);
}
void RemoveData(void *data, Server *server, void *clientData) { static_cast<Counted *>(data)->removed++; }

TEST_F(Host, HostListNestingFiltersAndClientData) {
  Server *a = AddThing("plugtest.gamma", "a", 14);
  AddThing("plugtest.gamma", "b", 15);
  Nest nest;
  nest.list = HostListCreate("plugtest.gamma");
  HostListScan(nest.list, Nested, &nest);
  ASSERT_EQ(nest.seen.size(), 2u);
  EXPECT_NE(nest.seen[0], nest.seen[1]);  // the running entry is busy: a second instance
  EXPECT_EQ(gAllocs[14], 2);

  Offers offers;
  // "a" would come first but is filtered out, so its callback never runs.
  HostListTScan(nest.list, Filter, Record, &offers);
  EXPECT_EQ(offers.names, std::vector<std::string>{"b"});

  Counted counted;
  HostListSetData(nest.list, DataFor, RemoveData, &counted);
  EXPECT_STREQ(static_cast<const char *>(HostListGetData(nest.list, a)), "a");
  HostListGetData(nest.list, a);
  // Two requests for the same server made the data once; the second got the stored pointer.
  EXPECT_EQ(counted.made, 1);
  // This loader is not of the list's class, so the list has no data for it and does not make any.
  EXPECT_EQ(HostListGetData(nest.list, HostLookupServer("loader2", OPAL_LOADER_SERVER, 0)), nullptr);
  HostListDestroy(nest.list);
  // Destroying the list runs the remove function once for each piece of data made, which is the
  // place to free it.
  EXPECT_EQ(counted.removed, 1);
}

// ---- The test module: module-object kinds, external types, loaders, savers ----

class Plugins : public Host {
 protected:
  void SetUp() override {
    // The base start comes first because the test module registers its servers with a running
    // host.
    Host::SetUp();
    ASSERT_NE(AddTestPlugins(), nullptr);
    ASSERT_EQ(HostNumServers("saver"), 3);  // settles: the module's servers are listed
    // Settling and registration may have left entries in the test log; clearing it lets every test
    // compare the whole log text.
    TestPluginsClearLog();
  }
  ScratchDir dir_{"plug"};

  std::string File(const char *name, const char *text) {
    std::string path = dir_.Path(name);
    WriteWholeFile(path, text);
    return path;
  }
};

TEST_F(Plugins, ModuleServersWithTheirTags) {
  // Byte order explains the positions: '$' sorts before letters and '0' before 'A', so
  // "loader0multi" is tried ahead of "loaderA".
  EXPECT_EQ(Names("loader2"), (std::vector<std::string>{"$OPAL", "loader0multi", "loaderA", "loaderB", "oldLoader"}));
  EXPECT_EQ(Names("value2"), std::vector<std::string>{"counter"});
  Server *a = HostLookupServer("loader2", "loaderA", 0);
  EXPECT_STREQ(ServerUserName(a), "Doc A");
  EXPECT_STREQ(ServerGetInfoTag(a, "loader.threadsafe"), "Yes");
  Server *z = HostLookupServer("saver", "saverZ", 0);
  EXPECT_STREQ(ServerGetInfoTag(z, "saver.outClass"), "testdoc");  // the first of two
  EXPECT_EQ(ServerTagCount(z), 2);
  EXPECT_EQ(ServerModule(a), nullptr);
}

struct Load {
  int calls = 0;
  std::string text, loader, format;
  int32_t flags = -1;
  const GUID *targetClass = nullptr;
  bool current = false;
};

// Runs while the load is current, which is the only time LoaderFormat and LoaderLoadObject have
// something to answer. It copies what it needs and releases the document, so nothing of the load
// is kept.
KxResult TakeDoc(void *data, LoadJob *job) {
  Load *l = static_cast<Load *>(data);
  l->calls++;
  l->format = LoaderFormat();
  l->flags = job->flags;
  l->targetClass = job->targetClass;
  l->current = LoaderLoadCurrent() == job->loaderIfc && job->loaderIfc;
  XObject doc = LoaderLoadObject();
  // When no object could be made, the job's own result is passed on as the callback's answer.
  if (!doc)
    return job->result;
  l->text = DocText(doc);
  l->loader = DocLoader(doc);
  XObjectRelease(doc);
  return 0;
}

TEST_F(Plugins, LoadersAreTriedInOrderAndTheLastOneFirst) {
  // The first four letters of each file decide which loader recognises it; the names and the
  // ".doc" ending are the same kind for all.
  std::string a = File("a.doc", "AAAA alpha"), b = File("b.doc", "BBBB beta");
  std::string x = File("x.doc", "XXXX"), m = File("m.doc", "MMMM");
  Load load;
  // No loader knows this file, so all of them are asked in list order, each cleaned up before the
  // next, and the callback never runs.
  EXPECT_EQ(LoaderFind(x.c_str(), "testdoc", TakeDoc, &load, nullptr), 0);
  EXPECT_EQ(load.calls, 0);
  EXPECT_STREQ(TestPluginsThreadLog(),
               "rec:loader0multi;clean:loader0multi;rec:loaderA;clean:loaderA;"
               "rec:loaderB;clean:loaderB;rec:oldLoader;clean:oldLoader;");

  // loader0multi recognises "AAAA" too but names two classes and sets none.
  TestPluginsClearLog();
  ASSERT_EQ(LoaderFind(a.c_str(), "testdoc", TakeDoc, &load, nullptr), 1);
  EXPECT_STREQ(TestPluginsThreadLog(), "rec:loader0multi;clean:loader0multi;rec:loaderA;clean:loaderA;");
  EXPECT_EQ(load.calls, 1);
  EXPECT_EQ(load.text, "AAAA alpha");
  EXPECT_EQ(load.loader, "loaderA");
  EXPECT_EQ(load.format, "FormatA");
  EXPECT_EQ(load.targetClass, GUIDClass("testdoc"));
  EXPECT_TRUE(load.current);

  TestPluginsClearLog();
  // loaderA took the last file, so it is asked first now and the others are not asked at all.
  ASSERT_EQ(LoaderFind(a.c_str(), "testdoc", TakeDoc, &load, nullptr), 1);
  EXPECT_STREQ(TestPluginsThreadLog(), "rec:loaderA;clean:loaderA;");

  TestPluginsClearLog();
  // loaderA is still first from the load before and fails; then the list order resumes and skips
  // it, so that it is not asked twice.
  ASSERT_EQ(LoaderFind(b.c_str(), "testdoc", TakeDoc, &load, nullptr), 1);
  EXPECT_STREQ(TestPluginsThreadLog(),
               "rec:loaderA;clean:loaderA;rec:loader0multi;clean:loader0multi;rec:loaderB;clean:loaderB;");
  EXPECT_EQ(load.format, "loaderB");  // no format of its own: the server's name
  EXPECT_EQ(load.text, "BBBB beta");

  TestPluginsClearLog();
  ASSERT_EQ(LoaderFind(a.c_str(), "testdoc", TakeDoc, &load, nullptr), 1);
  EXPECT_STREQ(TestPluginsThreadLog(), "rec:loaderB;clean:loaderB;rec:loaderA;clean:loaderA;");

  load.calls = 0;
  EXPECT_EQ(LoaderFind(m.c_str(), "testdoc", TakeDoc, &load, nullptr), 0);  // 0x80000009, then no other
  EXPECT_EQ(load.calls, 0);
}

TEST_F(Plugins, OldStyleLoaderThroughTheTranslator) {
  std::string o = File("o.doc", "OOOO old");
  Load load;
  // The old loader's results arrive through the same callback and the same job fields as those of
  // the newer ones, so a client need not know the difference.
  ASSERT_EQ(LoaderFind(o.c_str(), "testdoc", TakeDoc, &load, nullptr), 1);
  EXPECT_EQ(load.text, "OOOO old");
  EXPECT_EQ(load.loader, "oldLoader");
  EXPECT_EQ(load.format, "OldFormat");
  EXPECT_EQ(load.flags, 1);
  EXPECT_EQ(load.targetClass, GUIDClass("testdoc"));
  const char *log = TestPluginsThreadLog();
  EXPECT_NE(strstr(log, "rec:oldLoader;clean:oldLoader;"), nullptr) << log;
}

TEST_F(Plugins, ClassesWithoutLoaders) {
  std::string a = File("a.doc", "AAAA alpha");
  Load load;
  // The class exists but no loader lists it. The answer is 0 and, as the empty log below shows, no
  // loader was asked.
  EXPECT_EQ(LoaderFind(a.c_str(), "plugtest.alpha", TakeDoc, &load, nullptr), 0);
  {
    DbCapture capture(1);
    // The list of classes ends with a null pointer. An unknown class in it is reported and passed
    // over without raising an error.
    const char *classes[] = {"plugtest.nosuch", nullptr};
    EXPECT_EQ(LoaderFindAny(a.c_str(), classes, TakeDoc, &load, nullptr), 0);
    EXPECT_TRUE(capture.contains("Loading, no class: plugtest.nosuch")) << capture.text();
  }
  EXPECT_EQ(load.calls, 0);
  EXPECT_STREQ(TestPluginsThreadLog(), "");
  // "otherdoc" is listed by loader0multi only, which sets no class: 0x80000009.
  EXPECT_EQ(LoaderFind(a.c_str(), "otherdoc", TakeDoc, &load, nullptr), 0);
  EXPECT_STREQ(TestPluginsThreadLog(), "rec:loader0multi;clean:loader0multi;");
  EXPECT_EQ(LoaderLoadObject(), nullptr);  // no current job
  EXPECT_EQ(LoaderFormat(), nullptr);
  EXPECT_EQ(LoaderLoadData(nullptr), KXe_FAILED);
}

TEST_F(Plugins, ScanLogAndOptions) {
  std::string a = File("a.doc", "AAAA alpha");
  DBselect("dtbFileScanLog", DB_ON);
  HostShutdown();  // the flag is read at start-up
  ASSERT_EQ(HostStartup(), 1);
  // The flag was read during the start just above and stays in effect for this host, so the switch
  // itself can already be put back.
  DBselect("dtbFileScanLog", DB_LEVEL);
  // The shut-down dropped the test module's servers along with everything else, so they have to be
  // registered and settled again.
  ASSERT_NE(AddTestPlugins(), nullptr);
  HostNumServers("saver");
  Load load;
  {
    DbCapture capture(0);
    ASSERT_EQ(LoaderFind(a.c_str(), "testdoc", TakeDoc, &load, nullptr), 1);
    const std::string &text = capture.text();
    // loader0multi matched by its recognise, though its class list then fails it.
    EXPECT_NE(text.find("DTBFileScanLog -   Testing file \"" + a + "\" with server loader0multi...   Matched; recognize took "),
              std::string::npos) << text;
    EXPECT_NE(text.find("with server loaderA...   Matched; recognize took "), std::string::npos) << text;
    EXPECT_NE(text.find("DTBFileScanLog -   Tripping client callback for recognized file \"" + a +
                        "\"...   Callback took "),
              std::string::npos) << text;
  }
  // loaderA has no options object; an unknown loader gives none either.
  EXPECT_EQ(LoaderReadOptions("loaderA", nullptr), nullptr);
  EXPECT_EQ(LoaderReadOptions("nosuch", nullptr), nullptr);
}

struct Depth {
  std::string file;
  int depth = 0, limit = 0;
};

// Each callback starts the next load from inside the current one, so the loads pile up. The depth
// is counted before the limit is tested: a limit of 8 means eight callbacks running inside each
// other.
KxResult Deeper(void *data, LoadJob *job) {
  Depth *d = static_cast<Depth *>(data);
  if (++d->depth < d->limit)
    LoaderFind(d->file.c_str(), "testdoc", Deeper, d, nullptr);
  return 0;
}

TEST_F(Plugins, LoadsNestEightDeep) {
  Depth d;
  d.file = File("a.doc", "AAAA alpha");
  d.limit = 8;
  EXPECT_EQ(LoaderFind(d.file.c_str(), "testdoc", Deeper, &d, nullptr), 1);
  EXPECT_EQ(d.depth, 8);
  d.depth = 0;
  d.limit = 9;
  // The error is raised by the ninth load, inside the eighth callback, and travels out through all
  // the open loads to Catch.
  EXPECT_EQ(Catch([&] { LoaderFind(d.file.c_str(), "testdoc", Deeper, &d, nullptr); }), KXe_CKPTOVERFLOW);
  EXPECT_EQ(d.depth, 8);  // the ninth load never reached its loaders
  // The stack is whole again.
  d.depth = 0;
  d.limit = 8;
  // Eight levels fit again after the error, so the way out gave back every level the interrupted
  // loads had taken.
  EXPECT_EQ(LoaderFind(d.file.c_str(), "testdoc", Deeper, &d, nullptr), 1);
}

// Answers null when no loader took the file. Otherwise the document outlives the load, and the
// caller owns the reference.
XObject LoadDoc(const std::string &path) {
  XObject doc = nullptr;
  LoaderFind(
      path.c_str(), "testdoc",
      [](void *data, LoadJob *) -> KxResult {
        *static_cast<XObject *>(data) = LoaderLoadObject();
        return 0;
      },
      &doc, nullptr);
  return doc;
}

TEST_F(Plugins, SaversSaveVerifyAndList) {
  XObject doc = LoadDoc(File("a.doc", "AAAA saved text"));
  ASSERT_NE(doc, nullptr);
  std::string out = dir_.Path("out.tdx");
  // Starts at 1 so that the 0 after the successful save must have been written by the call.
  KxResult code = 1;
  {
    EventLog log;
    EXPECT_EQ(SaverSave(out.c_str(), "saverX", doc, nullptr, &code), 1);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(log.events, (std::vector<std::string>{"40001 " + out, "40002 " + out}));
    log.events.clear();
    // An unknown saver is found out before anything begins, so neither the starting nor the
    // finishing event is sent.
    EXPECT_EQ(SaverSave(out.c_str(), "nosuch", doc, nullptr, &code), 0);
    EXPECT_EQ(code, KXe_NOTFOUND);
    EXPECT_TRUE(log.events.empty());
  }
  EXPECT_EQ(ReadWholeFile(out), "AAAA saved text");

  TestObject *message = NewMessage();
  EXPECT_EQ(SaverVerify("saverX", doc, nullptr), 1);
  EXPECT_EQ(SaverVerify("saverZ", doc, message->Ifc()), 1);  // 0x80000001 counts as able
  // The message object stands in as something that is not a document. The saver refuses it, and
  // the reason is left in the code of the message passed last.
  EXPECT_EQ(SaverVerify("saverX", message->Ifc(), message->Ifc()), 0);
  EXPECT_EQ(message->code, KXe_BADARG);
  EXPECT_EQ(SaverVerify("nosuch", doc, message->Ifc()), 0);
  EXPECT_EQ(message->code, KXe_BADARG);  // a failure already held stays
  // Cleared by hand so that the next failure can be recorded; only then does the not-found code
  // show.
  message->code = 0;
  EXPECT_EQ(SaverVerify("nosuch", doc, message->Ifc()), 0);
  EXPECT_EQ(message->code, KXe_NOTFOUND);
  // Without a message to hold the failure, the same refusal is raised as an error.
  EXPECT_EQ(Catch([&] { SaverVerify("saverX", message->Ifc(), nullptr); }), KXe_BADARG);
  KxResult failed = 0;
  EXPECT_EQ(SaverSave(out.c_str(), "saverX", message->Ifc(), nullptr, &failed), 0);
  EXPECT_EQ(failed, KXe_BADARG);
  XObjectRelease(message->Ifc());

  EXPECT_EQ(SaverForceOverwrite("saverX"), 1);
  EXPECT_EQ(SaverForceOverwrite("saverY"), 0);
  EXPECT_EQ(SaverForceOverwrite("saverZ"), 0);
  EXPECT_EQ(SaverForceOverwrite("nosuch"), 0);

  EXPECT_EQ(SaverNumFormats("testdoc"), 2);
  EXPECT_EQ(SaverNumFormats("otherdoc"), 1);  // saverZ's second outClass does not count
  EXPECT_STREQ(SaverFormatName("testdoc", 0), "saverX");
  EXPECT_STREQ(SaverFormatName("testdoc", 1), "saverZ");
  EXPECT_EQ(SaverFormatName("testdoc", 2), nullptr);
  // saverX has a user name tag and shows it; saverZ has none and falls back to its own name.
  EXPECT_STREQ(SaverFormatUserName("testdoc", 0), "Doc X");
  EXPECT_STREQ(SaverFormatUserName("testdoc", 1), "saverZ");
  EXPECT_EQ(SaverFormatIndex("testdoc", "saverZ"), 1);
  // The index counts only savers of the class asked for: saverY is unknown for "testdoc" but is
  // number 0 for "otherdoc".
  EXPECT_EQ(SaverFormatIndex("testdoc", "saverY"), -1);
  EXPECT_EQ(SaverFormatIndex("otherdoc", "saverY"), 0);
  XObjectRelease(doc);
}

// The load-information object made directly over a job.
int gTargetsMade = 0;
XObject MakeTarget(void *options) {
  // Counted so that the test can prove the target is made on first demand and then reused.
  gTargetsMade++;
  return XObjectAllocate(kThingType, (void *)(intptr_t)21, nullptr);
}

TEST_F(Plugins, LoadInfoObject) {
  LoadJob job = {};
  // The order of the two appends fixes the indexes that the class test reports: "testdoc" 0 and
  // "otherdoc" 1.
  OrdAppend(&job.classes, (void *)GUIDClass("testdoc"));
  OrdAppend(&job.classes, (void *)GUIDClass("otherdoc"));
  TestObject *monitor = NewMessage();
  job.monitor = monitor->Ifc();
  XObject info = XObjectAllocate(LOADERINFO_TYPE, &job, nullptr);
  int32_t index = -1;
  EXPECT_EQ(XCOM_METHOD(info, 3, LoaderInfoTestClassFunc)(info, GUIDClass("otherdoc"), &index), 0);
  EXPECT_EQ(index, 1);
  // The answers are reversed from a usual yes or no: 0 means the class is in the job's list and 1
  // means it is not.
  EXPECT_EQ(XCOM_METHOD(info, 3, LoaderInfoTestClassFunc)(info, GUIDClass("loader2"), &index), 1);
  EXPECT_EQ(XCOM_METHOD(info, 6, LoaderInfoSetFormatFunc)(info, "Fmt"), 0);
  EXPECT_EQ(XCOM_METHOD(info, 5, LoaderInfoSetFlagsFunc)(info, 3), 0);
  EXPECT_EQ(std::string(DStringString(&job.format)), "Fmt");
  // The setters write straight into the job and also mark which fields were set, so a deliberately
  // set value can be told from a default.
  EXPECT_EQ(job.setFlags, LOADERINFO_SET_FORMAT | LOADERINFO_SET_FLAGS);

  XObject m = XObjectQuery(info, GUIDLookup(HOST_MONITOR_GUID));
  // A query for the monitor passes through the information object to the job's own monitor and
  // adds a reference, released on the next line.
  EXPECT_EQ(m, monitor->Ifc());
  XObjectRelease(m);
  {
    DbCapture capture(2);
    EXPECT_EQ(XObjectQuery(info, &kThingIID), nullptr);
    EXPECT_TRUE(capture.contains("Load target ifc not found")) << capture.text();
  }
  // From here the interface has a maker, so the query that failed a moment ago creates the target
  // and stores it in the job.
  LoaderDefineTarget(&kThingIID, nullptr, MakeTarget, nullptr);
  XObject t = XObjectQuery(info, &kThingIID);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ThingMarker(t), 21);
  EXPECT_EQ(gTargetsMade, 1);
  EXPECT_NE(job.targetObject, nullptr);
  XObject again = XObjectQuery(info, &kThingIID);  // the job's target answers
  EXPECT_EQ(gTargetsMade, 1);
  XObjectRelease(again);
  XObjectRelease(t);
  // The information object works on the job, so it goes first. The job is a plain local here, and
  // what it gathered (target, class list and format text) has to be given back by hand.
  XObjectRelease(info);
  XObjectRelease(job.targetObject);
  XObjectRelease(monitor->Ifc());
  OrdFree(&job.classes);
  DStringFree(&job.format);
}

// A value type named "+counter" is the module's value2 server "counter".
int32_t NoRelease(ExoType *, void *, uint32_t, void *) { return -1; }
void *NoInfo(ExoType *, void *, uint32_t, void *) { return nullptr; }

TEST_F(Plugins, ExternalValueTypes) {
  EXPECT_EQ(ExoTypeLookup(0, "+nosuch"), nullptr);
  // Defined only to learn the highest code handed out so far, which makes the next type's code
  // predictable. It is static because the type table may refer to it after the test.
  static ExoType marker = {"plugtest.marker", 0, 0, nullptr, nullptr, NoInfo, NoRelease};
  int32_t before = ExoTypeDefine(&marker);
  ASSERT_GT(before, 0);
  ExoType *t = ExoTypeLookup(0, "+counter");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->name, "+counter");
  EXPECT_EQ(t->code, before + 1);  // the next free code
  // Later lookups by name, and those by code, answer the same type and do not define it again.
  EXPECT_EQ(ExoTypeLookup(0, "+counter"), t);
  EXPECT_EQ(ExoTypeByCode(t->code), t);

  void *v = t->alloc(t);
  void *w = t->alloc(t);
  ASSERT_NE(v, nullptr);
  // Parsed and printed through the raw text: the value has no display text.
  DecodeValue(t->code, "41", v);
  char text[32] = "";
  EncodeValue(t->code, v, text, sizeof text);
  EXPECT_STREQ(text, "41");
  DecodeValueRaw(t->code, "12", w);
  EncodeValueRaw(t->code, w, text, sizeof text);
  EXPECT_STREQ(text, "12");
  // Compares 41 in v with 12 in w, so the larger first value gives 1. The second operand is passed
  // as the raw pointer behind the value, not as the value itself.
  EXPECT_EQ(t->method(t, v, EXO_M_COMPARE, t->info(t, w, EXO_I_RAWPTR, nullptr)), 1);
  int32_t seven = 7;
  // w becomes 7 and is then copied over v, so the "7" printed from v proves both steps.
  EXPECT_EQ(t->method(t, w, EXO_M_SET, &seven), 1);
  EXPECT_EQ(t->method(t, v, EXO_M_COPY, w), 1);
  EncodeValueRaw(t->code, v, text, sizeof text);
  EXPECT_STREQ(text, "7");
  EXPECT_EQ(t->method(t, v, EXO_M_PARSERAW, (void *)"seven"), 0);  // the value refuses it
  // Adding is not offered by this type, and -1 says so; a refused value, as in the line before,
  // gives 0 instead.
  EXPECT_EQ(t->method(t, v, EXO_M_ADD, w), -1);
  EXPECT_EQ(t->method(t, v, EXO_M_READ, nullptr), -1);  // no stream interface
  EXPECT_EQ(t->info(t, v, EXO_I_RAWPTR, nullptr), v);  // nothing wrapped: the value itself
  // The object comes with a reference of its own, released below, although it is the same pointer
  // as the value.
  XObject object = static_cast<XObject>(t->info(t, v, EXO_I_OBJECT, nullptr));
  EXPECT_EQ(object, v);
  XObjectRelease(object);
  // Two bytes hold one character and the terminator, while "123" needs four, so the answer is null
  // and not a shortened number.
  char tiny[2];
  ExoTextBuffer small = {tiny, sizeof tiny};
  t->method(t, v, EXO_M_PARSERAW, (void *)"123");
  EXPECT_EQ(t->info(t, v, EXO_I_RAW, &small), nullptr);  // does not fit
  t->free(t, v);
  t->free(t, w);
}

// A type made by one host outlives it while the value types run on: its
// server is looked up again, and is missing until it is registered again.
TEST_F(Plugins, ExternalTypeOutlivesItsHost) {
  // Holds the value types open on its own account, so that the host's shut-down does not take them
  // with it; the matching shut-down stands at the end of the test.
  ASSERT_EQ(ExoTypeStartup(), 1);
  ExoType *t = ExoTypeLookup(0, "+counter");
  ASSERT_NE(t, nullptr);
  HostShutdown();
  ASSERT_EQ(HostStartup(), 1);
  // The type is still known by name although its server is gone. Only making a value needs the
  // server, and that raises not found.
  EXPECT_EQ(ExoTypeLookup(0, "+counter"), t);
  EXPECT_EQ(Catch([&] { t->alloc(t); }), KXe_NOTFOUND);
  // Once the server is registered again and settled, the old type pointer works without being
  // looked up anew.
  ASSERT_NE(AddTestPlugins(), nullptr);
  HostNumServers("value2");
  void *v = t->alloc(t);
  ASSERT_NE(v, nullptr);
  t->free(t, v);
  ExoTypeShutdown();
}

}  // namespace
