// Notifiers: a global-port notifier delivers only the events its test
// lets through, to its clients in the order added; instances are shared per
// (name, arguments); the client and argument rules; the notify service on
// "global".  Every test starts and stops the notify system (and with it
// the host).
#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/notify.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "faultinject.h"

namespace {

// Interface a client must have to be accepted; it is handed to the global-port notifier in SetUp
// and registered on the client type.
const GUID kClientIID = {0x3A1B7C55, 0x0D2E, 0x4F60, {0x91, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78}};
const GUID kNotifierIID = {0x68725BA4, 0x8EF9, 0x4DE4, {0x87, 0x92, 0x74, 0xCF, 0x09, 0x07, 0x99, 0xC3}};
const GUID kServiceIID = {0x4A3B31B0, 0xA8F8, 0x430A, {0x96, 0x11, 0x9D, 0x30, 0xE5, 0x1C, 0xBB, 0xBA}};
const char kClientType[] = "notifytest.client";
const char kNamelessType[] = "notifytest.nameless";
const char kPortName[] = "notifytest.port";

// Parse, Free and Heard append to this one string, so comparing it whole checks the order of the
// calls as well as their number.
std::string gLog;

// A client: its name is its data; slot 3 hears one event.
void Heard(XObject self, uint32_t event) {
  gLog += std::string((const char *)((XCOMInstance *)self->instance)->data) + ":" +
          std::to_string(event) + " ";
}
// Slots 0 to 2 stay null; Deliver calls slot 3, so Heard must keep that position and signature.
XCOMMethod gClientMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)Heard};

// A notifier of another source that has no name to give.
KxResult NoName(XObject, const char **) { return KXe_FAILED; }
// Accepts any arguments, so the missing name is the one thing about this notifier that fails.
KxResult TakeArgs(XObject, const char *) { return 0; }
XCOMMethod gNamelessMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)NoName,
                                 (XCOMMethod)TakeArgs};

// The global-port notifier's functions: the arguments are a mask of event
// codes; the test keeps the event for the deliveries.
struct Parsed {
  uint32_t mask;
  // Written by Filter and read by Deliver, which is not given the event itself. It works because
  // the filter runs before the deliveries of the same event.
  uint32_t event;
};
// Null arguments are logged as "(null)" and give mask 0, which lets no event through. The result
// is owned by the notifier until it is handed to Free.
void *Parse(const char *args, XObject instance) {
  gLog += std::string("parse ") + (args ? args : "(null)") + " ";
  EXPECT_NE(instance, nullptr);
  return new Parsed{(uint32_t)strtoul(args ? args : "0", nullptr, 0), 0};
}
void Free(void *parsed) {
  // Logs the mask before the delete, as it is read from the object.
  gLog += "free " + std::to_string(((Parsed *)parsed)->mask) + " ";
  delete (Parsed *)parsed;
}
int32_t Filter(void *parsed, uint32_t event, uint64_t) {
  Parsed *p = (Parsed *)parsed;
  p->event = event;
  // Any shared bit is enough: with mask 6, events 2, 4 and 6 pass, while 1 and 8 do not.
  return (event & p->mask) != 0;
}
void Deliver(void *parsed, XObject client) {
  XCOM_METHOD(client, 3, void (*)(XObject, uint32_t))(client, ((Parsed *)parsed)->event);
}

// Registers both types, which must exist before Client or MakeNameless allocates an object of
// them.
int32_t DefineClients() {
  XCOMDefineObject(kClientType, nullptr);
  XCOMAddInterface(kClientType, &kClientIID, gClientMethods);
  XCOMDefineObject(kNamelessType, nullptr);
  XCOMAddInterface(kNamelessType, &kNotifierIID, gNamelessMethods);
  return 1;
}

int32_t Start() { return StartInOrder({{MTStartup, MTShutdown}, {DefineClients, nullptr}}); }
::testing::Environment *const gEnv = AddStartedEnvironment(Start, MTShutdown, true);

XObject MakeNameless(void *, Server *) { return XObjectAllocate(kNamelessType, nullptr, nullptr); }
// Stands for a creation that fails; a spawn of it reports KXe_FAILED.
XObject MakeNothing(void *, Server *) { return nullptr; }

class Notifiers : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog.clear();
    ASSERT_EQ(NotifyStartup(), 1);
    // Registered again for each test, after the start, since TearDown stops the system each time.
    ASSERT_NE(NotifierFromGlobalPort("testnote", kPortName, &kClientIID, Parse, Free, Filter, Deliver),
              nullptr);
  }
  void TearDown() override { NotifyShutdown(); }
  static XObject Client(const char *name) { return XObjectAllocate(kClientType, (void *)name, nullptr); }
  // Reads the count without changing it: the reference just added is dropped again, and the
  // release returns what is left. The caller must hold a reference itself.
  static int32_t Refs(XObject o) {
    XObjectAddRef(o);
    return XObjectRelease(o);
  }
};

TEST_F(Notifiers, GlobalPortNotifierDeliversTheFilteredEventsInOrderOfClients) {
  // The ports outlive the notify system here, to show that a released
  // instance listens no more.
  ASSERT_EQ(PortsStartup(), 1);
  // The arguments are the mask: 6 lets through events with bit 2 or bit 4.
  XObject n = NotifySysSpawn("testnote", "6");
  ASSERT_NE(n, nullptr);
  XObject a = Client("A"), b = Client("B");
  EXPECT_EQ(NotifierAddClient(n, a), 0);
  EXPECT_EQ(NotifierAddClient(n, b), 0);
  // Just its address is used, as the identity of the sender; the value is not read.
  int source;
  Port *port = GlobalPortAcquire(kPortName, nullptr, &source, nullptr);
  ASSERT_NE(port, nullptr);
  gLog.clear();
  for (uint32_t event : {1u, 2u, 8u, 4u, 6u})
    PortNotify(port, &source, event, 0);
  // Events 1 and 8 share no bit with 6. For each of the others A hears it before B, in the order
  // they were added.
  EXPECT_EQ(gLog, "A:2 B:2 A:4 B:4 A:6 B:6 ");
  gLog.clear();
  EXPECT_EQ(NotifierRemoveClient(n, a), 0);
  PortNotify(port, &source, 2, 0);
  // Removing A leaves B connected.
  EXPECT_EQ(gLog, "B:2 ");
  // The instance holds the client and its client interface until it goes.
  EXPECT_EQ(Refs(b), 3);
  // Gives up the test's reference alone; the table still holds the instance until the shutdown in
  // the next step.
  XObjectRelease(n);
  NotifyShutdown();
  // Back to the test's own reference: the two held by the instance are gone.
  EXPECT_EQ(Refs(b), 1);
  gLog.clear();
  PortNotify(port, &source, 2, 0);
  // The port is still alive, so silence here means that the instance has disconnected from it.
  EXPECT_EQ(gLog, "");
  XObjectRelease(a);
  XObjectRelease(b);
  // Balances the extra PortsStartup at the top of the test.
  PortsShutdown();
  ASSERT_EQ(NotifyStartup(), 1);  // for TearDown
}

TEST_F(Notifiers, InstancesAreSharedPerNameAndArguments) {
  XObject a1 = NotifySysSpawn("testnote", "1");
  ASSERT_NE(a1, nullptr);
  int32_t refs = Refs(a1);
  XObject a2 = NotifySysSpawn("testnote", "1");
  EXPECT_EQ(a2, a1);
  // A second spawn with the same arguments returns the same object with one more reference, which
  // the caller must release.
  EXPECT_EQ(Refs(a1), refs + 1);
  XObject b = NotifySysSpawn("testnote", "2");
  EXPECT_NE(b, a1);
  XObject none = NotifySysSpawn("testnote", nullptr), empty = NotifySysSpawn("testnote", "");
  // Null and empty arguments name the same instance, and NotifierArgs reports null for it below.
  EXPECT_EQ(empty, none);
  XObjectRelease(none);
  XObjectRelease(empty);
  // The instances for "1", "2" and no arguments; the last is counted though both its references
  // were released.
  EXPECT_EQ(NotifySysCount(), 3);
  // In order of name, then arguments.
  const char *order[] = {nullptr, "1", "2"};
  for (int i = 0; i < 3; i++) {
    // Access by index hands out a reference, released at the end of each round.
    XObject at = NotifySysByIndex(i);
    EXPECT_STREQ(NotifierName(at), "testnote");
    if (order[i])
      EXPECT_STREQ(NotifierArgs(at), order[i]);
    else
      EXPECT_EQ(NotifierArgs(at), nullptr);
    XObjectRelease(at);
  }
  EXPECT_EQ(NotifySysByIndex(3), nullptr);
  EXPECT_EQ(NotifySysByIndex(-1), nullptr);
  XObject found = NotifySysLookup("testnote", "2");
  EXPECT_EQ(found, b);
  XObjectRelease(found);
  // Lookup does not create what it cannot find, unlike a spawn: the count at the end is still 3.
  EXPECT_EQ(NotifySysLookup("testnote", "3"), nullptr);
  EXPECT_EQ(NotifySysSpawn("nosuch", ""), nullptr);
  EXPECT_STREQ(NotifyNotifier(b), "testnote");
  EXPECT_EQ(NotifierName(nullptr), nullptr);
  XObjectRelease(a1);
  XObjectRelease(a2);
  XObjectRelease(b);
  EXPECT_EQ(NotifySysCount(), 3);  // the table keeps them
}

TEST_F(Notifiers, ClientsComeOnceAndNewArgumentsReplaceTheParsedOnes) {
  XObject n = NotifySysSpawn("testnote", "6");
  EXPECT_EQ(gLog, "parse 6 ");
  XObject a = Client("A");
  EXPECT_EQ(NotifierAddClient(n, a), 0);
  EXPECT_EQ(NotifierAddClient(n, a), KXe_BADARG);
  EXPECT_EQ(NotifierRemoveClient(n, a), 0);
  EXPECT_EQ(NotifierRemoveClient(n, a), KXe_NOTFOUND);
  // An object without the client interface.
  EXPECT_EQ(NotifierAddClient(n, n), KXe_NOINTERFACE);
  EXPECT_EQ(NotifierAddClient(a, a), KXe_NOINTERFACE);  // a is no notifier
  gLog.clear();
  EXPECT_EQ(NotifierSetArgs(n, "12"), 0);
  // The old parsed arguments are freed before the new ones are parsed.
  EXPECT_EQ(gLog, "free 6 parse 12 ");
  EXPECT_STREQ(NotifierArgs(n), "12");
  XObjectRelease(a);
  XObjectRelease(n);
  gLog.clear();
  NotifyShutdown();  // the table lets the instance go
  // With the test's references gone the table held the last one, so the shutdown frees the parsed
  // arguments, by then those of the second set.
  EXPECT_EQ(gLog, "free 12 ");
  ASSERT_EQ(NotifyStartup(), 1);
}

TEST_F(Notifiers, TheNotifyServiceOnGlobal) {
  ASSERT_NE(HostAddBuiltIn("notifier", "nameless", MakeNameless, nullptr), nullptr);
  ASSERT_NE(HostAddBuiltIn("notifier", "nothing", MakeNothing, nullptr), nullptr);
  XObject svc = GlobalService(&kServiceIID);
  ASSERT_NE(svc, nullptr);
  // Slot 3 is present but does nothing beyond reporting that it is not implemented.
  EXPECT_EQ(XCOM_METHOD(svc, 3, NotifyServiceReservedFunc)(svc), KXe_NOTIMPL);
  auto spawn = XCOM_METHOD(svc, NOTIFYSERVICE_SLOT_SPAWN, NotifyServiceSpawnFunc);
  auto count = XCOM_METHOD(svc, NOTIFYSERVICE_SLOT_COUNT, NotifyServiceCountFunc);
  auto byIndex = XCOM_METHOD(svc, NOTIFYSERVICE_SLOT_BYINDEX, NotifyServiceByIndexFunc);
  auto name = XCOM_METHOD(svc, NOTIFYSERVICE_SLOT_NAME, NotifyServiceNameFunc);
  // Lookup takes the same parameters as spawn, hence the shared function type.
  auto lookup = XCOM_METHOD(svc, NOTIFYSERVICE_SLOT_LOOKUP, NotifyServiceSpawnFunc);
  XObject n = nullptr, m = nullptr;
  EXPECT_EQ(spawn(svc, "testnote", "3", &n), 0);
  EXPECT_EQ(lookup(svc, "testnote", "3", &m), 0);
  EXPECT_EQ(m, n);
  XObjectRelease(m);
  EXPECT_EQ(lookup(svc, "testnote", "4", &m), KXe_NOTFOUND);
  EXPECT_EQ(spawn(svc, "nosuch", "", &m), KXe_NOTFOUND);
  EXPECT_EQ(spawn(svc, "nothing", "", &m), KXe_FAILED);
  // The successful lookup had left a pointer in m, so null here shows that a failing call clears
  // its output.
  EXPECT_EQ(m, nullptr);
  XObject nameless = nullptr;
  EXPECT_EQ(spawn(svc, "nameless", "", &nameless), 0);
  int32_t total = -1;
  EXPECT_EQ(count(svc, &total), 0);
  // "testnote" with "3" and "nameless"; the spawn of "nothing" that failed left no entry.
  EXPECT_EQ(total, 2);
  const char *text = nullptr;
  // The entry exists, but its notifier has no name to give, and the service passes that failure
  // on.
  EXPECT_EQ(name(svc, 0, &text), KXe_FAILED);  // "nameless" sorts first
  EXPECT_EQ(name(svc, 1, &text), 0);
  EXPECT_STREQ(text, "testnote");
  // With two entries index 2 is the first one past the end.
  EXPECT_EQ(name(svc, 2, &text), (KxResult)0x80000015u);
  EXPECT_EQ(byIndex(svc, 1, &m), 0);
  EXPECT_EQ(m, n);
  XObjectRelease(m);
  EXPECT_EQ(byIndex(svc, 2, &m), (KxResult)0x80000015u);
  XObjectRelease(nameless);
  XObjectRelease(n);
  XObjectRelease(svc);
}

}  // namespace
