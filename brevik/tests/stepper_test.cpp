// ctest label: thread (also run under ThreadSanitizer)
// Steppers and step sequences: the choice with suspension and resumption (a
// recorded trace of callbacks), start refusals, triggers and their band,
// nested sequences (stepping, triggers, suspension, re-marking, system
// stepper destruction with and without a remove function) and steppers on
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include <brevik/mt.h>
#include <brevik/stepper.h>
#include <brevik/sysinfo.h>

#include "faultinject.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(MTStartup, MTShutdown, true);

std::string gTrace;

// One test stepper's client data: its name, how many steps it does before
// it finishes, and what its start and trigger functions answer.
struct Task {
  const char *name;
  int steps = 1;         // the step function answers 0 at this call
  int start = 1;         // start's answer
  int fires = 0;         // the trigger answers 1 this many times
  int done = 0;          // steps made
  void *seqData = nullptr;
  Stepper st = nullptr;
  // A thread function's side: it waits for go, then ends.
  MTSignal go = nullptr;
  std::atomic<int> began{0}, finished{0};
};

void Note(const Task *t, const char *what) {
  gTrace += t->name;
  gTrace += '.';
  gTrace += what;
  gTrace += ' ';
}

int32_t StartFn(void *c, void *) {
  Note(static_cast<Task *>(c), "start");
  return static_cast<Task *>(c)->start;
}
int32_t StepFn(void *c, void *seqData) {
  Task *t = static_cast<Task *>(c);
  t->seqData = seqData;
  Note(t, "step");
  return ++t->done < t->steps;
}
int32_t TriggerFn(void *c, void *) {
  Task *t = static_cast<Task *>(c);
  Note(t, "trigger");
  if (t->fires <= 0)
    return 0;
  t->fires--;
  return 1;
}
int32_t ThreadFn(MTThread, void *c) {
  Task *t = static_cast<Task *>(c);
  t->began = 1;
  MTSignalWait(t->go);
  t->finished = 1;
  return 0;
}
void SuspendFn(void *c, void *) { Note(static_cast<Task *>(c), "suspend"); }
void ResumeFn(void *c, void *) { Note(static_cast<Task *>(c), "resume"); }
void AbortFn(void *c, void *) { Note(static_cast<Task *>(c), "abort"); }
void FreeFn(void *c, void *seqData) {
  Note(static_cast<Task *>(c), seqData ? "free(data)" : "free");
}

Stepper Make(Task &t, int32_t priority, SeqSys s, bool ready = true, MTThreadFunc threadFn = nullptr) {
  t.st = StepperCreate(priority, t.name, StartFn, threadFn, StepFn, &t);
  StepperStateFuncs(t.st, AbortFn, SuspendFn, ResumeFn);
  StepperObjFuncs(t.st, FreeFn);
  if (s)
    StepperAttach(t.st, s);
  if (ready)
    StepperReset(t.st);
  return t.st;
}

// Steps until the sequence has nothing to do (at most limit steps); the
// number of steps that answered non-zero.
int StepAll(SeqSys s, int limit = 100) {
  int n = 0;
  while (n < limit && SeqSysStep(s))
    n++;
  return n;
}

class StepperTest : public ::testing::Test {
 protected:
  void SetUp() override { gTrace.clear(); }
};

TEST_F(StepperTest, EmptyAndIdleSequencesHaveNothingToDo) {
  int data = 0;
  SeqSys s = SeqSysCreate(&data);
  EXPECT_EQ(SeqSysStep(s), 0);
  EXPECT_EQ(SeqSysTopPriority(s), STEPPER_NO_PRIORITY);
  Task a{"A"};
  Make(a, 4, s, false);
  StepperSetTrigger(a.st, TriggerFn);  // does not fire
  EXPECT_EQ(SeqSysStep(s), 0);
  EXPECT_EQ(SeqSysTopPriority(s), STEPPER_NO_PRIORITY);
  a.fires = 1;
  EXPECT_EQ(SeqSysTopPriority(s), 4);  // asks the trigger, changes no state
  EXPECT_EQ(StepperIsRunning(a.st), 0);
  EXPECT_EQ(StepperGetData(a.st), &a);
  SeqSysDestroy(s);
  EXPECT_EQ(gTrace, "A.trigger A.trigger A.trigger A.free ");
}

TEST_F(StepperTest, RunningStepperKeepsItsPlaceUntilAHigherPriorityWins) {
  int data = 0;
  SeqSys s = SeqSysCreate(&data);
  Task a{"A"}, b{"B"}, c{"C"};
  a.steps = 4;
  Make(a, 0, s);
  EXPECT_EQ(SeqSysStep(s), 1);
  EXPECT_EQ(StepperIsRunning(a.st), 1);
  EXPECT_EQ(a.seqData, &data);
  Make(b, 0, s);  // same priority, ready: A (32000) keeps the sequence
  EXPECT_EQ(SeqSysStep(s), 1);
  EXPECT_EQ(gTrace, "A.start A.step A.step ");
  Make(c, 5, s);  // higher priority: takes over at the next step
  EXPECT_EQ(SeqSysStep(s), 1);
  EXPECT_EQ(StepperIsRunning(a.st), 0);
  EXPECT_EQ(gTrace, "A.start A.step A.step A.suspend C.start C.step ");
  EXPECT_EQ(StepAll(s), 3);
  EXPECT_EQ(gTrace,
            "A.start A.step A.step A.suspend C.start C.step "
            "B.start B.step A.resume A.step A.step ");
  EXPECT_EQ(a.done, 4);
  SeqSysDestroy(s);
  EXPECT_EQ(gTrace.substr(gTrace.size() - 21), "C.free B.free A.free ");
}

TEST_F(StepperTest, AbortDetachAndDestroyEndRunningAndSuspendedSteppers) {
  SeqSys s = SeqSysCreate(nullptr);
  Task a{"A"}, b{"B"};
  a.steps = b.steps = 10;
  Make(a, 0, s);
  SeqSysStep(s);
  Make(b, 5, s);
  SeqSysStep(s);
  StepperDetach(a.st);  // suspended
  StepperAbort(b.st);   // running
  EXPECT_EQ(StepperIsRunning(b.st), 0);
  EXPECT_EQ(SeqSysStep(s), 0);
  StepperReset(b.st);
  SeqSysStep(s);
  StepperDestroy(b.st);  // running
  EXPECT_EQ(SeqSysStep(s), 0);
  StepperAttach(a.st, s);
  StepperReset(a.st);
  SeqSysStep(s);
  SeqSysDestroy(s);
  EXPECT_EQ(gTrace,
            "A.start A.step A.suspend B.start B.step A.abort B.abort "
            "B.start B.step B.abort B.free A.start A.step A.abort A.free ");
}

TEST_F(StepperTest, RefusedStartGoesBackToIdleAndTheNextStepChoosesAgain) {
  SeqSys s = SeqSysCreate(nullptr);
  Task x{"X"}, y{"Y"};
  x.start = 0;
  Make(y, 0, s);
  Make(x, 5, s);
  EXPECT_EQ(SeqSysStep(s), 1);  // X refuses; a new choice is pending
  EXPECT_EQ(gTrace, "X.start ");
  EXPECT_EQ(SeqSysStep(s), 1);
  EXPECT_EQ(gTrace, "X.start Y.start Y.step ");
  EXPECT_EQ(SeqSysStep(s), 0);
  StepperReset(x.st);
  EXPECT_EQ(SeqSysStep(s), 1);
  EXPECT_EQ(SeqSysStep(s), 0);
  EXPECT_EQ(gTrace, "X.start Y.start Y.step X.start ");
  SeqSysDestroy(s);
}

TEST_F(StepperTest, TriggersWakeIdleSteppersAndAreAskedOnlyInTheBand) {
  SeqSys s = SeqSysCreate(nullptr);
  Task t{"T"}, h{"H"};
  h.steps = 2;
  Make(t, 0, s, false);
  t.fires = 1;
  StepperSetTrigger(t.st, TriggerFn);
  EXPECT_EQ(SeqSysStep(s), 1);  // fires, is chosen and steps in one call
  EXPECT_EQ(gTrace, "T.trigger T.start T.step ");
  gTrace.clear();
  Make(h, 3, s);  // ready above T: T's trigger is not asked while H wants to run
  EXPECT_EQ(StepAll(s), 2);
  EXPECT_EQ(gTrace, "H.start H.step H.step T.trigger ");
  SeqSysDestroy(s);
}

// ---- Nested sequences ------------------------------------------------------------

TEST_F(StepperTest, NestedSequenceStepsAsOneStepperAndAnswersItsTriggers) {
  int parentData = 1, childData = 2;
  SeqSys p = SeqSysCreate(&parentData);
  SeqSys n = SeqSysCreate(&childData);
  Task a{"a"}, t{"t"};
  a.steps = 2;
  Make(a, 0, n);
  Stepper sys = SeqSysAddSystem(p, n, 3);
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(StepperGetData(sys), n);
  EXPECT_EQ(SeqSysTopPriority(p), 3);  // made ready
  StepAll(p);
  EXPECT_EQ(gTrace, "a.start a.step a.step ");
  EXPECT_EQ(a.seqData, &childData);
  EXPECT_EQ(SeqSysTopPriority(p), STEPPER_NO_PRIORITY);

  // A trigger set on a nested stepper is asked through the system stepper.
  gTrace.clear();
  Make(t, 0, n, false);
  t.fires = 1;
  StepperSetTrigger(t.st, TriggerFn);
  StepAll(p);
  EXPECT_EQ(gTrace, "t.trigger t.start t.step t.trigger ");
  // While nested, the sequence does not ask its triggers itself.
  gTrace.clear();
  EXPECT_EQ(SeqSysStep(n), 0);
  EXPECT_EQ(gTrace, "");
  SeqSysSetRemove(n, [](void *, void *) { return 1; });
  SeqSysDestroy(p);
  EXPECT_EQ(gTrace, "t.free a.free ");
}

TEST_F(StepperTest, NestedCurrentStepperIsSuspendedWithItsSystemStepper) {
  SeqSys p = SeqSysCreate(nullptr);
  SeqSys n = SeqSysCreate(nullptr);
  Task a{"a"}, h{"H"};
  a.steps = 3;
  Make(a, 0, n);
  SeqSysAddSystem(p, n, 0);
  SeqSysStep(p);
  Make(h, 5, p);
  StepAll(p);
  EXPECT_EQ(gTrace, "a.start a.step a.suspend H.start H.step a.resume a.step a.step ");
  // Resetting the nested sequence makes its steppers and its system stepper ready.
  gTrace.clear();
  SeqSysReset(n);
  a.done = 0;
  a.steps = 1;
  StepAll(p);
  EXPECT_EQ(gTrace, "a.start a.step ");
  // Destroying it while nested takes it out of its parent first.
  SeqSysDestroy(n);
  EXPECT_EQ(SeqSysTopPriority(p), STEPPER_NO_PRIORITY);
  EXPECT_EQ(SeqSysStep(p), 0);
  SeqSysDestroy(p);
}

TEST_F(StepperTest, PriorityMoveMarksTheSequenceAndEveryParent) {
  SeqSys p = SeqSysCreate(nullptr);
  SeqSys n = SeqSysCreate(nullptr);
  Task m1{"m1"}, m2{"m2"}, q{"Q"};
  m1.steps = 5;
  Make(m1, 10, n);
  Make(m2, -5, n);
  SeqSysAddSystem(p, n, 0);
  Make(q, 0, p);  // loses to the system stepper while the nested priority is 10
  SeqSysStep(p);
  SeqSysStep(p);
  EXPECT_EQ(gTrace, "m1.start m1.step m1.step ");
  // m1 drops below m2: n and p are both marked, so p chooses again at once
  // and Q (0) beats the nested priority, now m2's -5.
  StepperSetPriority(m1.st, -10);
  StepAll(p);
  EXPECT_EQ(gTrace,
            "m1.start m1.step m1.step m1.suspend Q.start Q.step "
            "m2.start m2.step m1.resume m1.step m1.step m1.step ");
  SeqSysSetRemove(n, [](void *, void *) { return 1; });
  SeqSysDestroy(p);
}

TEST_F(StepperTest, EqualNestedPrioritiesLeaveTheCurrentSystemStepperRunning) {
  SeqSys p = SeqSysCreate(nullptr);
  SeqSys n1 = SeqSysCreate(nullptr);
  SeqSys n2 = SeqSysCreate(nullptr);
  Task a1{"a1"}, a2{"a2"};
  a1.steps = 3;
  Make(a1, 0, n1);
  Make(a2, 0, n2);
  SeqSysAddSystem(p, n1, 0);
  SeqSysStep(p);
  SeqSysAddSystem(p, n2, 0);  // listed first, nested priority 0 like n1's
  StepAll(p);
  EXPECT_EQ(gTrace, "a1.start a1.step a1.step a1.step a2.start a2.step ");
  SeqSysSetRemove(n1, [](void *, void *) { return 1; });
  SeqSysSetRemove(n2, [](void *, void *) { return 1; });
  SeqSysDestroy(p);
}

TEST_F(StepperTest, SystemStepperDestroyedWithoutRemoveFunctionLeavesTheSequenceAlone) {
  int childData = 7;
  SeqSys p = SeqSysCreate(nullptr);
  SeqSys n = SeqSysCreate(&childData);
  Task a{"a"};
  a.steps = 3;
  Make(a, 0, n);
  Stepper sys = SeqSysAddSystem(p, n, 0);
  SeqSysStep(p);  // a runs inside n
  StepperDestroy(sys);
  EXPECT_EQ(gTrace, "a.start a.step a.abort ");  // aborting the nest resets a; nothing freed
  EXPECT_EQ(SeqSysStep(p), 0);
  // n stands alone and is stepped directly.
  StepAll(n);
  EXPECT_EQ(gTrace, "a.start a.step a.abort a.start a.step a.step ");
  EXPECT_EQ(a.seqData, &childData);
  SeqSysDestroy(n);
  SeqSysDestroy(p);
}

TEST_F(StepperTest, SystemStepperDestroyedWithRemoveFunctionTakesTheSequenceAlong) {
  static int childData = 7;
  static void *removeArgs[2] = {&childData, nullptr};
  SeqSys p = SeqSysCreate(nullptr);
  SeqSys n = SeqSysCreate(&childData);
  Task a{"a"}, b{"b"};
  Make(a, 0, n);
  Make(b, 0, n);
  SeqSysSetRemove(n, [](void *client, void *data) {
    removeArgs[0] = client;
    removeArgs[1] = data;
    return 1;
  });
  Stepper sys = SeqSysAddSystem(p, n, 0);
  StepperDestroy(sys);
  EXPECT_EQ(removeArgs[0], nullptr);
  EXPECT_EQ(removeArgs[1], &childData);
  EXPECT_EQ(gTrace, "b.free a.free ");  // list order: the newest first
  EXPECT_EQ(SeqSysStep(p), 0);
  SeqSysDestroy(p);
}

TEST_F(StepperTest, BadNestingsAreRefused) {
  struct Ctx {
    SeqSys p, n, q;
  } c{SeqSysCreate(nullptr), SeqSysCreate(nullptr), SeqSysCreate(nullptr)};
  ASSERT_NE(SeqSysAddSystem(c.p, c.n, 0), nullptr);
  auto nest = [](Ctx *x, int which) {
    return RunInCkptFrame(
        which == 0   ? [](void *v) { SeqSysAddSystem(static_cast<Ctx *>(v)->q, static_cast<Ctx *>(v)->n, 0); }
        : which == 1 ? [](void *v) { SeqSysAddSystem(static_cast<Ctx *>(v)->n, static_cast<Ctx *>(v)->p, 0); }
                     : [](void *v) { SeqSysAddSystem(static_cast<Ctx *>(v)->q, static_cast<Ctx *>(v)->q, 0); },
        x);
  };
  EXPECT_EQ(nest(&c, 0), KXe_BADARG);  // nested already
  EXPECT_EQ(nest(&c, 1), KXe_BADARG);  // the parent would be nested in its child
  EXPECT_EQ(nest(&c, 2), KXe_BADARG);  // into itself
  SeqSysDestroy(c.q);
  SeqSysDestroy(c.n);
  SeqSysDestroy(c.p);
}

// ---- Steppers on threads ---------------------------------------------------------

// Waits (briefly) until flag is set.
bool WaitFor(const std::atomic<int> &flag) {
  for (int i = 0; i < 2000 && !flag; i++)
    MSSleep(1);
  return flag != 0;
}

TEST_F(StepperTest, ThreadedStepperRunsItsThreadThenStepsOnTheSequenceThread) {
  SeqSys s = SeqSysCreate(nullptr);
  Task t{"T"}, r{"R"};
  t.go = MTCreateSignal();
  r.start = 0;
  Make(r, 1, s, true, ThreadFn);  // refuses: no thread is started
  Make(t, 0, s, true, ThreadFn);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SeqSysStep(s), 1);  // only T's thread runs: the step waits
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
  EXPECT_TRUE(WaitFor(t.began));
  EXPECT_EQ(r.began, 0);
  EXPECT_EQ(gTrace, "R.start T.start ");
  MTSignalSignal(t.go);
  ASSERT_TRUE(WaitFor(t.finished));
  for (int i = 0; i < 4 && gTrace.find("T.step") == std::string::npos; i++)
    EXPECT_EQ(SeqSysStep(s), 1);
  EXPECT_EQ(gTrace, "R.start T.start T.step ");
  EXPECT_EQ(SeqSysStep(s), 0);
  SeqSysDestroy(s);
  MTDestroySignal(t.go);
}

TEST_F(StepperTest, AbortStopsAStepperThread) {
  SeqSys s = SeqSysCreate(nullptr);
  Task t{"T"}, w{"W"};
  t.go = MTCreateSignal();
  w.steps = 1000;
  Make(w, 0, s);
  Make(t, 0, s, true, ThreadFn);
  EXPECT_EQ(SeqSysStep(s), 1);  // T's thread starts, W steps: no wait
  EXPECT_EQ(gTrace, "T.start W.start W.step ");
  ASSERT_TRUE(WaitFor(t.began));
  StepperAbort(t.st);  // stopped in its wait, destroyed
  EXPECT_EQ(t.finished, 0);
  StepperAbort(w.st);
  EXPECT_EQ(SeqSysStep(s), 0);  // no thread left running
  SeqSysDestroy(s);
  MTDestroySignal(t.go);
}

}  // namespace
