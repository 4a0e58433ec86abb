/*
 * Provides foreign objects, an event recorder and test servers for the plug-in host. AddTestModule
 * registers a server whose data is a kept path; when the host wants the object, LoadModule enters
 * that module through the loader and TakeModule passes its interface back. The TestPlugins helpers
 * look up exports in the module only once it is loaded, and fall back to neutral answers before
 * that. EventLog attaches itself to the port by its own address and turns each event into a text
 * line.
 */
#include "plugsupport.h"

#include <brevik/config.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <deque>

#include "testfiles.h"
#include "testplugins.h"

namespace {

KxResult Query(XObject self, const GUID *iid, XObject *out) {
  TestObject *o = TestObject::Of(self);
  for (int i = 0; i < o->count; i++) {
    if (GUIDCompare(o->iids[i], iid) == 0) {
      o->refs++;
      *out = &o->pairs[i];
      return 0;
    }
  }
  *out = nullptr;
  return KXe_NOINTERFACE;
}

int32_t AddRef(XObject self) { return ++TestObject::Of(self)->refs; }

int32_t Release(XObject self) {
  TestObject *o = TestObject::Of(self);
  int32_t n = --o->refs;
  if (n == 0) {
    if (o->live)
      (*o->live)--;
    delete o;
  }
  return n;
}

KxResult MessageCode(XObject self) { return TestObject::Of(self)->code; }
KxResult MessageSetCode(XObject self, KxResult code) {
  TestObject::Of(self)->code = code;
  return 0;
}
// The three empty slots are filled by TestObject::Add, with the same functions for each message,
// so sharing the table is fine.
XCOMMethod gMessageMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)MessageCode,
                                (XCOMMethod)MessageSetCode};

const GUID *Guid(const char *text) {
  // A ring of 16 that the 17th call starts to overwrite. The pointers stay good because the one
  // caller here decodes the same text each time.
  static GUID storage[16];
  static int used = 0;
  GUID *g = &storage[used++ % 16];
  GUIDDecode(g, text);
  return g;
}

// The loaded module's handle (the module stays loaded once entered).
void *Module() {
  static std::atomic<void *> handle{nullptr};
  void *h = handle.load();
  if (!h) {
    // RTLD_NOLOAD gives a handle only if the module is already in the process, so asking for a
    // helper does not load it. A null result is not final: the next call tries again.
    h = dlopen(TestPluginsPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    handle.store(h);
  }
  return h;
}

template <class F>
F Symbol(const char *name) {
  void *handle = Module();
  return handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
}

// The load callback of the module2 server: the module object's module2 interface.
KxResult TakeModule(void *data, LoadJob *job) {
  XObject module = LoaderLoadObject();
  if (!module)
    return KXe_FAILED;
  static const GUID module2 = {0x4DB9C543, 0xB192, 0x4EDD, {0xA6, 0x5D, 0xDD, 0x01, 0x2F, 0xC2, 0x74, 0x16}};
  *static_cast<XObject *>(data) = XObjectQuery(module, &module2);
  // The queried interface has its own reference, so the one from the loader is dropped here.
  XObjectRelease(module);
  return 0;
}

// The module2 server of a test module: its object, entered through the
// module loader from the path kept as the server's data.
XObject LoadModule(void *data, Server *server) {
  // Stays null when the callback does not get to store an object, and null is then the answer.
  XObject module = nullptr;
  LoaderFind(static_cast<const std::string *>(data)->c_str(), "module2", TakeModule, &module,
             nullptr);
  return module;
}

// The paths of the modules added, kept for the life of the program.
std::deque<std::string> gModulePaths;

}  // namespace

// Call it at most four times per object, the size of pairs. The table is written to, and must
// outlive the object.
void TestObject::Add(const GUID *iid, XCOMMethod *methods) {
  methods[0] = (XCOMMethod)Query;
  methods[1] = (XCOMMethod)AddRef;
  methods[2] = (XCOMMethod)Release;
  pairs[count].methods = methods;
  pairs[count].instance = this;
  iids[count] = iid;
  count++;
}

TestObject *NewMessage(KxResult code) {
  TestObject *m = new TestObject;
  m->code = code;
  m->Add(Guid(HOST_MESSAGE_GUID), gMessageMethods);
  return m;
}

EventLog::EventLog() { GlobalPortAttach("plugin-database", this, Listen); }
EventLog::~EventLog() { GlobalPortDetach("plugin-database", this); }

std::string EventLog::Line(uint32_t code, const char *text) {
  char head[16];
  // The code is in lower-case hexadecimal: code 31 with the text "doc" gives "1f doc".
  snprintf(head, sizeof head, "%x", code);
  std::string line = head;
  if (text)
    line += std::string(" ") + text;
  return line;
}

void EventLog::Listen(void *key, void *clientData, uint32_t event, uint64_t data) {
  EventLog *log = static_cast<EventLog *>(key);
  if (!MTSysMainThread())
    log->offMain = true;
  const char *text = reinterpret_cast<const char *>(data);
  std::string t;
  if (text) {
    t = text;
    // These two events carry two strings back to back, each with its own terminator: "doc\0srv\0"
    // is recorded as "doc/srv".
    if (event == HOST_EVENT_SETTLED || event == HOST_EVENT_TAGS)
      t += std::string("/") + (text + strlen(text) + 1);
  }
  log->events.push_back(Line(event, text ? t.c_str() : nullptr));
}

int EventLog::Count(uint32_t code) const {
  std::string head = Line(code, nullptr);
  int n = 0;
  for (const std::string &e : events)
    if (e == head || e.rfind(head + " ", 0) == 0)
      n++;
  return n;
}

int EventLog::Count(const std::string &line) const {
  int n = 0;
  for (const std::string &e : events)
    if (e == line)
      n++;
  return n;
}

std::string TestPluginsPath() { return ProgramDir() + "/testmodules/testplugins.so"; }

const char *TestPluginsThreadLog() {
  auto fn = Symbol<TestPluginsThreadLogFunc>(TESTPLUGINS_THREADLOG);
  return fn ? fn() : "";
}

void TestPluginsClearLog() {
  auto fn = Symbol<TestPluginsClearLogFunc>(TESTPLUGINS_CLEARLOG);
  if (fn)
    fn();
}

int32_t TestPluginsOverlaps() {
  auto fn = Symbol<TestPluginsCountFunc>(TESTPLUGINS_OVERLAPS);
  // -1 marks a helper that could not be reached, apart from a real count of 0.
  return fn ? fn() : -1;
}

Server *AddTestPlugins() {
  GUIDSetAlias("testdoc", TESTDOC_CLASS);
  GUIDSetClass(nullptr, "testdoc");
  GUIDSetAlias("otherdoc", OTHERDOC_CLASS);
  GUIDSetClass(nullptr, "otherdoc");
  Server *server = AddTestModule("testplugins", TestPluginsPath());
  ConfigMasterEnable();
  return server;
}

Server *AddTestModule(const char *name, const std::string &path) {
  gModulePaths.push_back(path);
  return HostAddBuiltIn("module2", name, LoadModule, &gModulePaths.back());
}

std::string DocText(XObject doc) {
  static const GUID ifc = TESTDOC_IFC_VALUE;
  XObject d = XObjectQuery(doc, &ifc);
  if (!d)
    return "";
  // Held in a string of our own before the interface is released. An object without the interface
  // gives an empty text.
  std::string text = XCOM_METHOD(d, 3, TestDocTextFunc)(d);
  XObjectRelease(d);
  return text;
}

std::string DocLoader(XObject doc) {
  static const GUID ifc = TESTDOC_IFC_VALUE;
  XObject d = XObjectQuery(doc, &ifc);
  if (!d)
    return "";
  std::string name = XCOM_METHOD(d, 4, TestDocTextFunc)(d);
  XObjectRelease(d);
  return name;
}

static XObject AllocTestLoader(void *data, Server *) {
  return XObjectAllocate(static_cast<const char *>(data), nullptr, GUIDLookup(HOST_LOADER2_GUID));
}

void AddTestLoader(const char *type, XCOMMethod *loaderMethods, const std::vector<TestInterface> &more,
                   const char *server, const char *classList) {
  // A second call with the same type keeps the methods of the first and ignores the tables passed,
  // but still adds its server.
  if (!XCOMObjectDefined(type)) {  // once per life of the object model
    XCOMDefineObject(type, nullptr);
    XCOMAddInterface(type, GUIDLookup(HOST_LOADER2_GUID), loaderMethods);
    for (const TestInterface &i : more)
      XCOMAddInterface(type, GUIDLookup(i.iid), i.methods);
  }
  // The server keeps the pointer to the type name for later allocations, so pass a string that
  // outlives it, such as a literal.
  Server *s = HostAddBuiltIn("loader2", server, AllocTestLoader, const_cast<char *>(type));
  if (s)
    HostAddTag(s, "loader.classList", classList);
}
