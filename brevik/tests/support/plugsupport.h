// Test support for the plug-in host: small foreign objects, a recorder of
// the events of "plugin-database", and the test plug-in module registered as
// a module2 server.
#ifndef BREVIK_TESTS_PLUGSUPPORT_H
#define BREVIK_TESTS_PLUGSUPPORT_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include <brevik/plug.h>
#include <brevik/xcom.h>

// A foreign object (made here, not by the object model) with up to four
// interfaces; every interface's slots after 2 come from the table given.
// It is deleted at its last release.
struct TestObject {
  XObjectPair pairs[4];
  const GUID *iids[4];
  int count = 0;
  std::atomic<int32_t> refs{1};
  int32_t marker = 0;            // free for the test
  KxResult code = 0;             // the message interface's code
  void *user = nullptr;          // free for the test
  std::atomic<int32_t> *live = nullptr;  // decremented at deletion when set

  TestObject() = default;
  // Adds an interface; slots 0 to 2 of methods are filled here.
  void Add(const GUID *iid, XCOMMethod *methods);
  XObject Ifc(int i = 0) { return &pairs[i]; }
  static TestObject *Of(XObject self) { return static_cast<TestObject *>(self->instance); }
};

// A message object (HOST_MESSAGE_GUID) holding a code.
TestObject *NewMessage(KxResult code = 0);

// Records the events of "plugin-database" while alive: "code text" lines,
// the text being the class name, "class/server" for server events, the file
// name for the saver events, nothing for the others.
class EventLog {
 public:
  EventLog();
  ~EventLog();
  std::vector<std::string> events;
  int Count(uint32_t code) const;
  int Count(const std::string &line) const;
  bool offMain = false;  // an event arrived on another thread than the main one
  static std::string Line(uint32_t code, const char *text);

 private:
  static void Listen(void *key, void *clientData, uint32_t event, uint64_t data);
};

// The test plug-in module: its path, and its exported helpers.
std::string TestPluginsPath();
const char *TestPluginsThreadLog();
void TestPluginsClearLog();
int32_t TestPluginsOverlaps();

// Registers the classes "testdoc" and "otherdoc" and the built-in module2
// server "testplugins" whose object is the module's, loaded through the
// module loader; enables the configuration, so that the host reads the
// module's servers at the next settle.  Returns the module2 server.
Server *AddTestPlugins();

// Registers the built-in module2 server name whose object is that of the
// module at path, entered through the module loader; the host reads the
// module's servers at the next settle once the configuration is enabled.
Server *AddTestModule(const char *name, const std::string &path);

// The text and the loader name of a doc object.
std::string DocText(XObject doc);
std::string DocLoader(XObject doc);

// Registers a test loader: the object type `type` (defined once per
// process) with the loader interface (HOST_LOADER2_GUID) over
// loaderMethods and each further interface {GUID text, methods} of more,
// then the built-in "loader2" server `server` making objects of the type
// (with no data) and listing classList.  Raises what the host raises.
struct TestInterface {
  const char *iid;
  XCOMMethod *methods;
};
void AddTestLoader(const char *type, XCOMMethod *loaderMethods, const std::vector<TestInterface> &more,
                   const char *server, const char *classList);

#endif
