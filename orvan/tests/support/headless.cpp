// The headless application client and the session fixture.
#include "headless.h"
#include <dirent.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <brevik/guid.h>
#include <brevik/value.h>
#include <orvan/session.h>

namespace {

// Builds a component object whose two interface pairs, client and words, both carry the
// HeadlessClient as their instance, so a slot function finds its state through Of. The application
// client's slots go through Rec, which logs the slot number before the answer is taken from a
// field; reference counting and the word slots leave no entry. The constructor fills the pairs and
// has to run before either is used. SessionFolders then prepares the environment, Start hands the
// object to orvan_Startup and Stop ends the session.
HeadlessClient *Of(XObject self) {
  if (self->instance == nullptr)
    return nullptr;
  return static_cast<HeadlessClient *>(self->instance);
}

// The number is logged before the slot decides its answer, so calls that go on to fail are in the
// list too.
HeadlessClient *Rec(XObject self, int32_t slot) {
  HeadlessClient *c = Of(self);
  c->calls.push_back(slot);
  return c;
}

// Hands out the string's own buffer, not a copy: the pointer holds only until the field is changed
// or the client destroyed. On failure out is not written.
KxResult Text(const std::string &value, bool fails, const char **out) {
  if (fails)
    return KXe_FAILED;
  *out = value.c_str();
  return 0;
}

// Both tables use this function and one count, so either pair can be asked for the other. An
// unknown id leaves out null and refs unchanged.
KxResult Query(XObject self, const GUID *iid, XObject *out) {
  HeadlessClient *c = Rec(self, 0);
  *out = nullptr;
  if (GUIDCompare(iid, GUIDLookup(IKX_APPLICATIONCLIENT_IID_TEXT)) == 0)
    *out = &c->client;
  else if (GUIDCompare(iid, GUIDLookup(VALUEARRAY_IID_TEXT)) == 0)
    *out = &c->words;
  if (!*out)
    return KXe_NOINTERFACE;
  c->refs++;
  return 0;
}
int32_t AddRef(XObject self) { return ++Of(self)->refs; }
// Reaching 0 destroys nothing: the client belongs to the test, which can compare refs with its
// starting 1.
int32_t Release(XObject self) { return --Of(self)->refs; }

uint32_t DebugFlags(XObject self) { return Rec(self, 3)->debugFlags; }
uint32_t RuntimeFlags(XObject self) { return Rec(self, 4)->runtimeFlags; }
uint32_t FeatureFlags(XObject self) { return Rec(self, 5)->featureFlags; }
KxResult AppName(XObject self, const char **out) {
  HeadlessClient *c = Rec(self, 6);
  return Text(c->appName, c->appNameFails, out);
}
KxResult AppUsername(XObject self, const char **out) {
  HeadlessClient *c = Rec(self, 7);
  return Text(c->appUsername, c->appUsernameFails, out);
}
int32_t VersionMajor(XObject self) { return Rec(self, 8)->major; }
int32_t VersionMinor(XObject self) { return Rec(self, 9)->minor; }
int32_t VersionSP(XObject self) { return Rec(self, 10)->sp; }
KxResult ConfigName(XObject self, const char **out) {
  Rec(self, 11);
  (void)out;
  return KXe_NOTIMPL;
}
KxResult ConfigVersion(XObject self, const char **out) {
  HeadlessClient *c = Rec(self, 12);
  return Text(c->configVersion, c->noConfigVersion, out);
}
KxResult DefaultSceneFormat(XObject self, const char **out) {
  Rec(self, 16);
  (void)out;
  return KXe_NOTIMPL;
}
KxResult IconResourceName(XObject self, const char **out) {
  Rec(self, 17);
  *out = "kaleidora.ico";
  return 0;
}
KxResult NextPathAlias(XObject self, const char **name, const char **folder) {
  HeadlessClient *c = Rec(self, 19);
  // The cursor moves only on success and is not rewound here: with two aliases the calls return 0,
  // 0, 1 and then 1 again.
  if (c->aliasAt >= c->aliases.size())
    return 1;  // not exactly 0: the list ends
  *name = c->aliases[c->aliasAt].first.c_str();
  *folder = c->aliases[c->aliasAt].second.c_str();
  c->aliasAt++;
  return 0;
}
KxResult AppPath(XObject self, const char *name, char *buffer, int32_t size) {
  HeadlessClient *c = Rec(self, 21);
  // Noted before any return, so a refused call also shows how large a buffer the caller offered.
  if (size > c->largestAppPathBuffer)
    c->largestAppPathBuffer = size;
  // Tested ahead of the resource case, so a shortName of "resource" keeps even that path from ever
  // fitting.
  if (name == c->shortName)
    return APPCLIENT_SHORTBUFFER;
  if (strcmp(name, "resource") != 0 || c->resource.empty())
    return KXe_NOTFOUND;
  // Equality is refused too, because the terminator needs a byte: a path of 10 characters needs a
  // size of 11.
  if ((int32_t)c->resource.size() >= size)
    return APPCLIENT_SHORTBUFFER;
  memcpy(buffer, c->resource.c_str(), c->resource.size() + 1);
  return 0;
}
KxResult Vendor(XObject self, const char **out) {
  HeadlessClient *c = Rec(self, 22);
  return Text(c->vendor, c->vendorFails, out);
}
KxResult VendorUsername(XObject self, const char **out) {
  HeadlessClient *c = Rec(self, 23);
  return Text(c->vendorUsername, c->vendorUsernameFails, out);
}
KxResult NextRegistryKey(XObject self, const char **name, const char **key) {
  HeadlessClient *c = Rec(self, 24);
  if (c->keyAt >= c->registryKeys.size())
    return KXe_NOTFOUND;
  *name = c->registryKeys[c->keyAt].first.c_str();
  *key = c->registryKeys[c->keyAt].second.c_str();
  c->keyAt++;
  return 0;
}
int32_t Tickle(XObject self) {
  Rec(self, 26);
  return 7;
}
KxResult ModifiersDown(XObject self, uint32_t *keys) {
  Rec(self, 27);
  *keys = 0xfd;
  return 0;
}
KxResult InputAttribute(XObject self, int32_t index, double *value) {
  Rec(self, 28);
  *value = index * 0.5;
  // The value is stored even when the call fails: index 3 gives 1.5 and 0, index -1 gives -0.5 and
  // KXe_BADARG.
  return index < 0 ? KXe_BADARG : 0;
}
int32_t Pointer(XObject self, int32_t index) {
  Rec(self, 29);
  return index + 100;
}

IKxApplicationClientMethods gClientMethods = [] {
  // The table starts zeroed, so a slot without an assignment below stays null and cannot be
  // called.
  IKxApplicationClientMethods m{};
  m.query = Query;
  m.addRef = AddRef;
  m.release = Release;
  m.DebugFlags = DebugFlags;
  m.RuntimeFlags = RuntimeFlags;
  m.FeatureFlags = FeatureFlags;
  m.AppName = AppName;
  m.AppUsername = AppUsername;
  m.VersionMajor = VersionMajor;
  m.VersionMinor = VersionMinor;
  m.VersionSP = VersionSP;
  m.ConfigName = ConfigName;
  m.ConfigVersion = ConfigVersion;
  m.DefaultSceneFormat = DefaultSceneFormat;
  m.IconResourceName = IconResourceName;
  m.NextPathAlias = NextPathAlias;
  m.AppPath = AppPath;
  m.Vendor = Vendor;
  m.VendorUsername = VendorUsername;
  m.NextRegistryKey = NextRegistryKey;
  m.Tickle = Tickle;
  m.ModifiersDown = ModifiersDown;
  m.InputAttribute = InputAttribute;
  m.Pointer = Pointer;
  return m;
}();

int32_t WordCount(XObject self) { return (int32_t)Of(self)->argv.size(); }
KxResult WordText(XObject self, int32_t index, char *buffer, int32_t length) {
  HeadlessClient *c = Of(self);
  if (index < 0 || index >= (int32_t)c->argv.size())
    return KXe_BADARG;
  const std::string &w = c->argv[index];
  if ((int32_t)w.size() >= length)
    return APPCLIENT_SHORTBUFFER;
  memcpy(buffer, w.c_str(), w.size() + 1);
  return 0;
}

XCOMMethod gWordMethods[VALUEARRAY_SLOT_TOTAL] = {};

}  // namespace

// The method tables are shared by all clients, and each construction stores the same pointers
// again. Only the pairs are per object; they point at this, so a copied client would still answer
// from the original.
HeadlessClient::HeadlessClient() {
  gWordMethods[0] = (XCOMMethod)Query;
  gWordMethods[1] = (XCOMMethod)AddRef;
  gWordMethods[2] = (XCOMMethod)Release;
  gWordMethods[VALUEARRAY_SLOT_COUNT] = (XCOMMethod)WordCount;
  gWordMethods[VALUEARRAY_SLOT_GETTEXT] = (XCOMMethod)WordText;
  client = {reinterpret_cast<XCOMMethod *>(&gClientMethods), this};
  words = {gWordMethods, this};
}

void SessionFolders(const ScratchDir &dir, HeadlessClient &client) {
  for (const char *name : {"USER", "PREFS", "CONFIGS", "SCRIPTS", "USERKITS", "CONTENT", "KITS",
                           "MODULE", "TEMP", "LOGS", "HELP", "DOCUMENTS", "ASSET", "SAMPLE",
                           "CLOUDCACHE", "USERCONTENT", "PROJECT"}) {
    std::string folder = dir.Path(name);
    mkdir(folder.c_str(), 0700);
    setenv((std::string("ORVAN_") + name).c_str(), folder.c_str(), 1);
  }
  // The resource folder is not passed by variable like the others but through AppPath, so an
  // inherited setting is removed.
  unsetenv("ORVAN_RESOURCE");
  client.resource = dir.Path("RESOURCE");
  mkdir(client.resource.c_str(), 0700);
}

void SessionTest::SetUp() { SessionFolders(dir, client); }

bool SessionTest::Start(HeadlessClient &c) {
  global = orvan_Startup(c.Object(), 0);
  return global != nullptr;
}

// TearDown calls this again after a test that stopped its own session. Clearing global keeps that
// second call from releasing the same reference twice; orvan_Shutdown runs each time.
void SessionTest::Stop() {
  XObjectRelease(global);
  global = nullptr;
  orvan_Shutdown();
}

void SessionTest::TearDown() {
  Stop();
  // Comes after Stop, so a trace set by the test still applies during the shutdown.
  OrvanSetStartupTraceForTest(-1, nullptr);
}

// Skips "." and "..", so a process with one thread gives 1; 0 means the directory could not be
// opened.
int32_t ProcessThreads() {
  int32_t n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (const dirent *e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Returns at once when the count is low enough. After 100 waits of 10 ms it returns the last count
// even if that is still above atMost, so the caller has to compare.
int32_t ProcessThreadsSettled(int32_t atMost) {
  int32_t n = ProcessThreads();
  for (int i = 0; i < 100 && n > atMost; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = ProcessThreads();
  }
  return n;
}
