// ctest label: thread
// The analytics thread objects and their lock, and the session database
// under writers on several threads.  Recording subclasses log their hooks;
// the steady clock times them; the sqlcipher tool reads what the threads
// wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/backgroundthread.h"
#include "analytics/serialiser.h"
#include "analyticssupport.h"
#include "testfiles.h"

namespace {

using namespace Velmont::Analytics;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Logs its hooks ("start", "period", "stop") and the thread they ran on.
class Recorder final : public PollingBackgroundThread {
 public:
  // left, when given, receives the hooks once the thread has ended.
  explicit Recorder(int32_t period, std::vector<std::string> *left = nullptr)
      : PollingBackgroundThread(period), left_(left) {}
  ~Recorder() override {
    stopAndJoin();
    if (left_) *left_ = hooks_;
  }

  std::vector<std::string> hooks() {
    std::lock_guard<std::mutex> hold(mutex_);
    return hooks_;
  }
  // When each hook ran, on the steady clock.
  std::vector<Clock::time_point> times() {
    std::lock_guard<std::mutex> hold(mutex_);
    return times_;
  }
  bool ranOnOneOtherThread() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (std::thread::id id : threads_)
      if (id != threads_[0] || id == std::this_thread::get_id()) return false;
    return !threads_.empty();
  }
  // While set, onStart waits until release() is called.
  void holdStart() { held_ = true; }
  void release() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  void waitUntilStarted() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return !hooks_.empty(); });
  }
  // Waits until n hooks have run, for a minute at most.
  bool waitForHooks(size_t n) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::minutes(1), [&] { return hooks_.size() >= n; });
  }

 protected:
  void onStart() override {
    log("start");
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return !held_; });
  }
  void onPeriod() override { log("period"); }
  void onStop() override { log("stop"); }

 private:
  void log(const char *hook) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      hooks_.push_back(hook);
      times_.push_back(Clock::now());
      threads_.push_back(std::this_thread::get_id());
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> hooks_;
  std::vector<Clock::time_point> times_;
  std::vector<std::thread::id> threads_;
  bool held_ = false;
  std::vector<std::string> *left_;
};

using Hooks = std::vector<std::string>;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The hooks are start, at least the given number of polls, then stop, and
// each poll came a full period (in seconds) after the hook before it.
void ExpectPolls(Recorder &r, size_t polls, double period) {
  Hooks hooks = r.hooks();
  std::vector<Clock::time_point> at = r.times();
  ASSERT_GE(hooks.size(), polls + 2) << ::testing::PrintToString(hooks);
  EXPECT_EQ(hooks.front(), "start");
  EXPECT_EQ(hooks.back(), "stop");
  for (size_t i = 1; i + 1 < hooks.size(); i++) {
    EXPECT_EQ(hooks[i], "period") << i;
    EXPECT_GE(Seconds(at[i] - at[i - 1]), period) << "poll " << i << " came early";
  }
}

TEST(AnalyticsThreads, AStopBeforeTheLoopGivesStartAndStopOnly) {
  // Requested before start().
  {
    Recorder r(1);
    r.requestStop();
    r.start();
    r.join();
    EXPECT_EQ(r.hooks(), (Hooks{"start", "stop"}));
    EXPECT_FALSE(r.isRunning());
  }
  // Requested while the thread is still in onStart, before it first tests
  // the state.
  // (A minute's period: a wait would outlast the generous limit.)
  Recorder r(60);
  r.holdStart();
  r.start();
  EXPECT_TRUE(r.isRunning());
  r.waitUntilStarted();
  r.requestStop();
  r.release();
  auto start = Clock::now();
  r.join();
  EXPECT_LT(SecondsSince(start), 30.0) << "the thread waited";
  EXPECT_EQ(r.hooks(), (Hooks{"start", "stop"}));
  EXPECT_TRUE(r.ranOnOneOtherThread());
}

TEST(AnalyticsThreads, PollsOncePerFullPeriodAndStopsWithinOne) {
  // Two polls, then the stop (a test held up by a loaded machine may see
  // more polls, never one early).
  Recorder r(1);
  r.start();
  ASSERT_TRUE(r.waitForHooks(3));
  r.requestStop();
  r.join();
  ExpectPolls(r, 2, 1.0);
  EXPECT_TRUE(r.ranOnOneOtherThread());

  // join() alone does not wake the wait: the wait in progress ends by
  // time-out, a full period after it began, and polls once more.  The
  // thread has 300 ms to reach its wait; one that a loaded machine kept
  // from it until join() stops at once without a poll, and the round is
  // run again.
  bool polled = false;
  for (int round = 0; round < 10 && !polled; round++) {
    Recorder quiet(1);
    quiet.start();
    quiet.waitUntilStarted();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto joined = Clock::now();
    quiet.join();
    if (quiet.hooks().size() == 2) {
      EXPECT_EQ(quiet.hooks(), (Hooks{"start", "stop"}));
      continue;
    }
    ExpectPolls(quiet, 1, 1.0);
    std::vector<Clock::time_point> at = quiet.times();
    EXPECT_GT(at[at.size() - 2], joined) << "no poll after join()";
    polled = true;
  }
  EXPECT_TRUE(polled) << "join() woke the wait in every round";
}

TEST(AnalyticsThreads, DestructionNeverWaitsForAnUnstartedThreadAndStopsAStartedOne) {
  Hooks left;
  auto start = Clock::now();
  { Recorder never(60, &left); }
  EXPECT_LT(SecondsSince(start), 30.0);
  EXPECT_TRUE(left.empty());
  start = Clock::now();
  {
    Recorder running(60, &left);
    running.start();
    running.waitUntilStarted();
  }
  EXPECT_LT(SecondsSince(start), 30.0) << "the destructor did not wake the wait";
  EXPECT_EQ(left, (Hooks{"start", "stop"}));
}

TEST(AnalyticsThreads, MutexLockReleasesExactlyOnce) {
  AnalyticsMutex mutex;
  auto first = std::make_unique<AnalyticsMutexLock>(mutex);
  first->unlock();
  first->unlock();  // not held: nothing
  AnalyticsMutexLock second(mutex);  // the mutex is free again
  first.reset();                     // must not release the second holder's mutex
  std::atomic<bool> taken{false};
  std::thread other([&] {
    AnalyticsMutexLock third(mutex);
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(taken.load()) << "the mutex was released twice";
  second.unlock();
  other.join();
  EXPECT_TRUE(taken.load());

  // Eight threads counting under the lock lose no step.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        AnalyticsMutexLock hold(mutex);
        counter++;
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(counter, 8 * 20000);
}

// Batches and metadata from several threads at once: every event keeps its
// own dimensions (no insert runs between another's insert and its reading
// of the row id) and every batch lands whole.
TEST(AnalyticsThreads, SerialiserOrdersOperationsFromManyThreads) {
  ScratchDir dir("analyticsthread");
  const std::string key = NewDatabaseKey();
  WriteKeyFile(dir.Path("key"), key);
  auto s = std::make_unique<AnalyticsSerialiserSQLite>("Threads", "app", "1", "linux", "now", dir.path(),
                                                       dir.Path("key"));
  const int kThreads = 4, kBatches = 10, kEvents = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; b++) {
        std::vector<AnalyticsEvent> batch;
        for (int e = 0; e < kEvents; e++) {
          std::string name = std::to_string(t) + "-" + std::to_string(b) + "-" + std::to_string(e);
          batch.emplace_back(name, SINGLE, AnalyticsDimensions{{"self", name}, {"thread", std::to_string(t)}});
        }
        s->writeEvents(batch);
        s->setSessionMetadata("thread" + std::to_string(t), std::to_string(b));
      }
    });
  for (std::thread &t : threads) t.join();
  s.reset();
  const std::string db = dir.path() + "/Threads.db";
  EXPECT_EQ(SqlCipher(db, key,
                      "select count(*) from events;"
                      "select count(*) from event_dimensions d join events e on e.id = d.event_id "
                      "where d.name = 'self' and d.value = e.name;"
                      "select count(distinct event_id) from event_dimensions;"
                      "select name, value from session_metadata order by name;"),
            "160\n160\n160\nthread0|9\nthread1|9\nthread2|9\nthread3|9\n");
  // Each batch's four events are consecutive rows.
  EXPECT_EQ(SqlCipher(db, key,
                      "select count(*) from events a join events b on b.id = a.id + 1 "
                      "where substr(a.name, -1) in ('0', '1', '2') "
                      "and substr(b.name, 1, length(b.name) - 1) <> substr(a.name, 1, length(a.name) - 1);"),
            "0\n");
}

}  // namespace
