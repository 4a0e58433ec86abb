// Test support of the engine runtime: a headless application client that
// records the slots the engine calls, and a session fixture that starts the
// engine with it in scratch folders.
#ifndef ORVAN_TESTS_HEADLESS_H
#define ORVAN_TESTS_HEADLESS_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/xcom.h>
#include <orvan/appclient.h>

#include "testfiles.h"

// A component object offering IKxApplicationClient and valuearray (the
// program's words).  Every answer is a field a test may change before the
// start-up; every slot call is recorded.
struct HeadlessClient {
  XObjectPair client;  // IKxApplicationClient
  XObjectPair words;   // valuearray
  int32_t refs = 1;

  uint32_t debugFlags = 0, runtimeFlags = 0, featureFlags = 0;
  int32_t major = 13, minor = 0, sp = 1;
  bool appNameFails = false, appUsernameFails = false, vendorFails = false,
       vendorUsernameFails = false, noConfigVersion = true;
  std::string appName = "Kaleidora", appUsername = "Kaleidora Studio", vendor = "Velmont",
              vendorUsername = "Velmont Ltd", configVersion;
  std::string resource;             // the answer to AppPath("resource"), empty: fail
  std::string shortName;            // AppPath of this name asks for more room without end
  std::vector<std::string> argv;    // the program's words after the program word
  std::vector<std::pair<std::string, std::string>> aliases, registryKeys;
  size_t aliasAt = 0, keyAt = 0;
  int32_t largestAppPathBuffer = 0;

  std::vector<int32_t> calls;       // slot numbers, in call order
  XObject Object() { return &client; }
  HeadlessClient();
};

// Points the engine's system folders at dir (through their environment
// variables) and gives the client a resource folder there.
void SessionFolders(const ScratchDir &dir, HeadlessClient &client);

// The threads of this process (its /proc/self/task entries).  The kernel may
// list a thread that was joined a moment longer: ProcessThreadsSettled waits
// up to a second for the count to come down to atMost and then returns it.
int32_t ProcessThreads();
int32_t ProcessThreadsSettled(int32_t atMost);

// A session per test, in the folders of SessionFolders.
class SessionTest : public ::testing::Test {
 protected:
  ScratchDir dir{"session"};
  HeadlessClient client;
  XObject global = nullptr;
  void SetUp() override;
  void TearDown() override;
  // Starts the engine with c (the global object kept for Stop); true on success.
  bool Start(HeadlessClient &c);
  // Releases the global object and ends the session.
  void Stop();
};

#endif
