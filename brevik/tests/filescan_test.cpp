// ctest label: thread (also run under ThreadSanitizer)
// Asynchronous folder scans: a scan of 1,000 files made on the worker and
// delivered on the main thread only when it processes the queued port
// events, in Python's sorted order; withdrawn jobs and cleared deliveries
// whose callbacks never run; failed jobs delivered without a reference; and
// the file layer shut down while a job runs.
#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/fileref.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/sysinfo.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "afilesupport.h"
#include "faultinject.h"
#include "testfiles.h"

namespace {

// What the callbacks saw; the worker's side in atomics.
struct Seen {
  std::atomic<int> workerCalls{0};
  std::atomic<bool> workerOnMain{false};
  std::atomic<bool> started{false};
  std::atomic<bool> gate{true};  // the worker callback waits while false
  std::atomic<int> sleepMs{0};
  int delivered = 0;
  bool deliveredOffMain = false;
  std::vector<std::string> paths;  // of each delivered reference, "" for none
  std::vector<std::string> names;  // the children of the last one, by name
};

void Worker(void *word1, void *word2, FileRef *ref) {
  (void)word2;
  (void)ref;
  Seen *seen = static_cast<Seen *>(word1);
  if (MTSysMainThread())
    seen->workerOnMain = true;
  seen->started = true;
  while (!seen->gate.load())
    MSSleep(1);
  if (seen->sleepMs.load())
    MSSleep(seen->sleepMs.load());
  seen->workerCalls++;
}

void Deliver(void *word1, void *word2, FileRef *ref, FileScanJob *job) {
  (void)word2;
  Seen *seen = static_cast<Seen *>(word1);
  if (!MTSysMainThread())
    seen->deliveredOffMain = true;
  seen->delivered++;
  seen->paths.push_back(ref ? FileRefPath(ref) : "");
  EXPECT_EQ(job->ref, nullptr);  // the reference is the callback's
  seen->names.clear();
  if (ref) {
    for (int32_t i = 0;; i++) {
      FileRef *child = FileRefSubRef(ref, FILEREF_FILES | FILEREF_ORDER_NAME, i);
      if (!child)
        break;
      std::string p = FileRefPath(child);
      seen->names.push_back(p.substr(p.rfind('/') + 1));
    }
  }
  FileRefDestroy(ref);
}

// Pumps the queued port events until done() holds or ten seconds pass.
template <class F>
bool PumpUntil(F done) {
  for (int i = 0; i < 10000 && !done(); i++) {
    PortProcessQueued();
    if (!done())
      MSSleep(1);
  }
  return done();
}

template <class F>
bool WaitFor(F done) {
  for (int i = 0; i < 10000 && !done(); i++)
    MSSleep(1);
  return done();
}

class FileScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCkptBlock();
    ASSERT_EQ(NFileStartup(), 1);
  }
  void TearDown() override {
    PortProcessQueued();
    NFileShutdown();
  }
};

TEST_F(FileScanTest, ThousandFilesDeliveredAfterThePumpInSortedOrder) {
  ScratchDir dir("filescan");
  for (int i = 0; i < 1000; i++) {
    char name[32];
    snprintf(name, sizeof name, "f%04d.txt", (i * 7919) % 1000);  // made out of order
    WriteWholeFile(dir.Path(name), "x");
  }
  Seen seen;
  FileRefScanAsync(dir.path().c_str(), 7, 0, Worker, Deliver, &seen, nullptr);
  ASSERT_TRUE(WaitFor([&] { return seen.workerCalls.load() == 1; }));
  MSSleep(50);  // the finish step has queued the delivery meanwhile
  EXPECT_EQ(seen.delivered, 0);  // nothing reaches the main thread unasked
  ASSERT_TRUE(PumpUntil([&] { return seen.delivered == 1; }));
  EXPECT_FALSE(seen.workerOnMain.load());
  EXPECT_FALSE(seen.deliveredOffMain);
  EXPECT_EQ(seen.paths[0], dir.path());

  std::string python = RunCommand("/usr/bin/python3 -c 'import os,sys; "
                                  "print(\"\\n\".join(sorted(os.listdir(sys.argv[1]))))' '" +
                                  dir.path() + "'");
  std::string ours;
  for (const auto &n : seen.names)
    ours += n + "\n";
  EXPECT_EQ(seen.names.size(), 1000u);
  EXPECT_EQ(ours, python);
}

TEST_F(FileScanTest, AbortWithdrawsQueuedJobsOnly) {
  ScratchDir dir("filescan-abort");
  Seen running, queued;
  running.gate = false;
  int a = 0, b = 0, c = 0;
  FileRefScanAsync(dir.path().c_str(), 0, 0, Worker, Deliver, &running, nullptr);
  ASSERT_TRUE(WaitFor([&] { return running.started.load(); }));
  FileRefScanAsync(dir.path().c_str(), 0, 0, Worker, Deliver, &queued, &a);
  FileRefScanAsync(dir.path().c_str(), 0, 0, Worker, Deliver, &queued, &b);
  FileRefScanAsync(dir.path().c_str(), 0, 0, Worker, Deliver, &queued, &c);
  EXPECT_EQ(FileRefScanAsyncAbort(&queued, &b), 1);
  EXPECT_EQ(FileRefScanAsyncAbort(&queued, &b), 0);
  EXPECT_EQ(FileRefScanAsyncAbort(&running, nullptr), 0);  // it runs already
  EXPECT_EQ(FileRefScanAsyncAbort(&queued, nullptr), 2);
  running.gate = true;
  ASSERT_TRUE(PumpUntil([&] { return running.delivered == 1; }));
  MSSleep(20);
  PortProcessQueued();
  EXPECT_EQ(queued.workerCalls.load(), 0);
  EXPECT_EQ(queued.delivered, 0);
  EXPECT_EQ(running.workerCalls.load(), 1);
}

TEST_F(FileScanTest, ClearedDeliveriesNeverArrive) {
  ScratchDir dir("filescan-clear");
  Seen cleared, kept;
  int one = 0, two = 0;
  FileRefScanAsync(dir.path().c_str(), 0, 0, Worker, Deliver, &cleared, &one);
  FileRefScanAsync(dir.path().c_str(), 0, 0, Worker, Deliver, &cleared, &two);
  FileRefScanAsync(dir.path().c_str(), 0, 0, Worker, Deliver, &kept, nullptr);
  ASSERT_TRUE(WaitFor([&] { return cleared.workerCalls.load() == 2 && kept.workerCalls.load() == 1; }));
  MSSleep(50);
  FileRefScanAsyncClearEvents(&cleared, &one);
  FileRefScanAsyncClearEvents(&cleared, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return kept.delivered == 1; }));
  EXPECT_EQ(cleared.delivered, 0);  // their references were dropped with them
}

TEST_F(FileScanTest, FailedJobsArriveWithoutAReference) {
  ScratchDir dir("filescan-fail");
  WriteWholeFile(dir.Path("file.txt"), "x");
  mkdir(dir.Path("sub").c_str(), 0755);
  Seen seen;
  FileRefScanAsync(dir.Path("file.txt").c_str(), 0, 0, Worker, Deliver, &seen, nullptr);  // not a folder
  FileRefScanAsync(dir.Path("none").c_str(), 0, 0, Worker, Deliver, &seen, nullptr);      // nothing there
  FileRefScanAsync(dir.Path("none").c_str(), 0, 1, Worker, Deliver, &seen, nullptr);      // nor for devices
  FileRefScanAsync(dir.Path("sub").c_str(), 0, 1, nullptr, Deliver, &seen, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return seen.delivered == 4; }));
  int empty = 0;
  for (const auto &p : seen.paths)
    empty += p.empty();
  EXPECT_EQ(empty, 3);
  EXPECT_EQ(seen.workerCalls.load(), 0);  // a failed job calls no worker callback
}

TEST_F(FileScanTest, ShutdownWhileAJobRuns) {
  ScratchDir dir("filescan-stop");
  for (int i = 0; i < 50; i++)
    WriteWholeFile(dir.Path(("g" + std::to_string(i)).c_str()), "y");
  Seen seen;
  seen.sleepMs = 200;
  FileRefScanAsync(dir.path().c_str(), 0, 0, Worker, Deliver, &seen, nullptr);
  ASSERT_TRUE(WaitFor([&] { return seen.started.load(); }));
  for (int i = 0; i < 5; i++)
    FileRefScanAsync(dir.path().c_str(), 0, 0, Worker, Deliver, &seen, nullptr);
  NFileShutdown();  // waits for the running job, drops its delivery and the queue
  EXPECT_EQ(seen.workerCalls.load(), 1);
  PortProcessQueued();
  EXPECT_EQ(seen.delivered, 0);
  ASSERT_EQ(NFileStartup(), 1);  // for the fixture
}

}  // namespace
