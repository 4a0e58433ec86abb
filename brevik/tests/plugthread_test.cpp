// ctest label: thread (also run under ThreadSanitizer)
// The plug-in host across threads: lookups while the main thread has
// changes to settle, events raised on other threads delivered on the main
// thread, per-thread loader lists and the loader lock, and lookups racing
// with rebuilds.
#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <string.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <string>
#include <vector>

#include "faultinject.h"
#include "plugsupport.h"
#include "testfiles.h"

namespace {

int32_t Start() { return MTStartup(); }
void Stop() { MTShutdown(); }
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

XCOMMethod gNoMethods[] = {nullptr, nullptr, nullptr};
const GUID kSomeIID = {0x0000D001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};

XObject MakeObject(void *data, Server *server) {
  TestObject *o = new TestObject;
  o->Add(&kSomeIID, gNoMethods);
  return o->Ifc();
}

// Runs fn on a thread of the thread layer and waits for it.
void OnThread(std::function<void()> fn) {
  MTThread t = MTThreadCreate(
      [](MTThread, void *arg) -> int32_t {
        (*static_cast<std::function<void()> *>(arg))();
        return 0;
      },
      &fn, MT_PRIORITY_NORMAL);
  MTThreadRun(t);
  MTThreadWait(t);
  MTThreadDestroy(t);
}

class HostThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(HostStartup(), 1);
    GUIDSetAlias("plugthread.cls", "0000D002-0000-4000-8000-000000000001");
    GUIDSetClass(nullptr, "plugthread.cls");
    HostNumServers("loader2");
  }
  void TearDown() override { HostShutdown(); }
};

TEST_F(HostThreads, OtherThreadsWaitForTheMainThreadToSettle) {
  Server *x = HostAddBuiltIn("plugthread.cls", "x", MakeObject, nullptr);
  ASSERT_NE(x, nullptr);
  KxResult lookup = 0, count = 0;
  Server *found = x;
  OnThread([&] {
    lookup = Catch([&] { found = HostLookupServer("plugthread.cls", "x", 0); });
    count = Catch([&] { HostNumServers("plugthread.cls"); });
  });
  EXPECT_EQ(lookup, HOST_E_UNSETTLED);
  EXPECT_EQ(count, HOST_E_UNSETTLED);
  EXPECT_EQ(found, x);  // the raise left it untouched

  EventLog log;
  PortProcessQueued();  // the posted settle request runs here
  EXPECT_EQ(log.Count("20001 plugthread.cls/x"), 1);
  EXPECT_EQ(log.Count(HOST_EVENT_SETTLEDALL), 1);
  OnThread([&] {
    lookup = Catch([&] { found = HostLookupServer("plugthread.cls", "x", 0); });
  });
  EXPECT_EQ(lookup, 0);
  EXPECT_EQ(found, x);

  // An event raised on another thread reaches the listeners on the main thread.
  log.events.clear();
  OnThread([&] { HostAddTag(x, "k", "v"); });
  EXPECT_TRUE(log.events.empty());
  PortProcessQueued();
  EXPECT_EQ(log.events, std::vector<std::string>{"20003 plugthread.cls/x"});
  EXPECT_FALSE(log.offMain);

  // A registration on another thread is settled by the main thread's next lookup.
  OnThread([&] { HostAddBuiltIn("plugthread.cls", "y", MakeObject, nullptr); });
  EXPECT_NE(HostLookupServer("plugthread.cls", "y", 0), nullptr);
  PortProcessQueued();
  EXPECT_FALSE(log.offMain);
}

// Each thread's own loaders: the order of tries it logs, per thread.
struct Loads {
  std::string a, b;
  std::vector<std::string> logs;
  int failures = 0;
};

KxResult Accept(void *data, LoadJob *job) {
  XObject doc = LoaderLoadObject();
  if (!doc)
    return KXe_FAILED;
  XObjectRelease(doc);
  return 0;
}

void LoadInTurn(Loads *l, const std::vector<const std::string *> &files) {
  for (const std::string *file : files) {
    TestPluginsClearLog();
    if (!LoaderFind(file->c_str(), "testdoc", Accept, nullptr, nullptr))
      l->failures++;
    l->logs.push_back(TestPluginsThreadLog());
  }
}

TEST_F(HostThreads, EachThreadTriesItsLastLoaderFirst) {
  ASSERT_NE(AddTestPlugins(), nullptr);
  ASSERT_EQ(HostNumServers("saver"), 3);
  ScratchDir dir("plugthread");
  Loads one, two;
  one.a = two.a = dir.Path("a.doc");
  one.b = two.b = dir.Path("b.doc");
  WriteWholeFile(one.a, "AAAA");
  WriteWholeFile(one.b, "BBBB");

  std::barrier<> sync(2);
  struct Job {
    Loads *loads;
    bool aFirst;
    std::barrier<> *sync;
  } jobs[2] = {{&one, true, &sync}, {&two, false, &sync}};
  MTThread threads[2];
  for (int i = 0; i < 2; i++) {
    threads[i] = MTThreadCreate(
        [](MTThread, void *arg) -> int32_t {
          Job *job = static_cast<Job *>(arg);
          Loads *l = job->loads;
          job->sync->arrive_and_wait();
          if (job->aFirst)
            LoadInTurn(l, {&l->a, &l->b, &l->a});
          else
            LoadInTurn(l, {&l->b, &l->a, &l->b});
          job->sync->arrive_and_wait();
          // Both now hammer loaderB, which is not thread-safe.
          for (int k = 0; k < 20; k++)
            LoadInTurn(l, {&l->b});
          return 0;
        },
        &jobs[i], MT_PRIORITY_NORMAL);
    MTThreadRun(threads[i]);
  }
  for (MTThread t : threads) {
    EXPECT_EQ(MTThreadWait(t), 0);
    MTThreadDestroy(t);
  }
  EXPECT_EQ(one.failures, 0);
  EXPECT_EQ(two.failures, 0);
  ASSERT_GE(one.logs.size(), 3u);
  ASSERT_GE(two.logs.size(), 3u);
  const std::string multi = "rec:loader0multi;clean:loader0multi;", la = "rec:loaderA;clean:loaderA;",
                    lb = "rec:loaderB;clean:loaderB;";
  EXPECT_EQ(one.logs[0], multi + la);
  EXPECT_EQ(one.logs[1], la + multi + lb);
  EXPECT_EQ(one.logs[2], lb + la);
  EXPECT_EQ(two.logs[0], multi + la + lb);
  EXPECT_EQ(two.logs[1], lb + multi + la);
  EXPECT_EQ(two.logs[2], la + lb);
  EXPECT_EQ(one.logs.back(), lb);  // loaderB is its first now
  EXPECT_EQ(TestPluginsOverlaps(), 0);  // the loader lock kept loaderB to one thread
}

TEST_F(HostThreads, LookupsRaceWithRebuilds) {
  for (int i = 0; i < 8; i++)
    HostAddBuiltIn("plugthread.cls", ("s" + std::to_string(i)).c_str(), MakeObject, nullptr);
  HostNumServers("plugthread.cls");
  std::atomic<bool> stop{false};
  std::atomic<int> found{0}, unsettled{0};
  auto reader = [](MTThread, void *arg) -> int32_t {
    auto *state = static_cast<std::pair<std::atomic<bool> *, std::pair<std::atomic<int> *, std::atomic<int> *>> *>(arg);
    while (!state->first->load()) {
      KxResult code = Catch([&] {
        Server *s = HostLookupServer("plugthread.cls", "s3", 0);
        Server *t = ServerByIndex("plugthread.cls", 0);
        if (s && t && ServerGetInfoTag(s, "never") == nullptr)
          (*state->second.first)++;
      });
      if (code == HOST_E_UNSETTLED)
        (*state->second.second)++;
    }
    return 0;
  };
  std::pair<std::atomic<bool> *, std::pair<std::atomic<int> *, std::atomic<int> *>> state{&stop, {&found, &unsettled}};
  MTThread readers[3];
  for (MTThread &t : readers) {
    t = MTThreadCreate(reader, &state, MT_PRIORITY_NORMAL);
    MTThreadRun(t);
  }
  for (int round = 0; round < 200; round++) {
    HostAddBuiltIn("plugthread.cls", ("n" + std::to_string(round)).c_str(), MakeObject, nullptr);
    if (round % 10 == 0)
      HostRejectServer("plugthread.cls", ("n" + std::to_string(round)).c_str());  // full rebuilds too
    HostNumServers("plugthread.cls");
    PortProcessQueued();
  }
  // Settled now: give the readers time to find the servers even when the
  // rounds above ran before any reader was scheduled.
  HostNumServers("plugthread.cls");
  for (int wait = 0; wait < 5000 && found.load() == 0; wait++) usleep(1000);
  stop = true;
  for (MTThread t : readers) {
    MTThreadWait(t);
    MTThreadDestroy(t);
  }
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(HostNumServers("plugthread.cls"), 8 + 200 - 20);
  PortProcessQueued();
}

}  // namespace
