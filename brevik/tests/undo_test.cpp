// The undo system and undoable edits: suspension until the master enable,
// the state word, complete and pending blocks nested either way, undo and
// redo, aborts, branches, UI blocks, the maximum, the "undoglobal" events,
// the undo service, virtual records, every undoable edit, the limits of the
// fixed stacks, and 2,000 random edits checked against a plain model.
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

// Event codes in the order the port delivered them. Heard appends to the list and Events reads and
// empties it, so a test can compare everything announced since its previous look with one string.
std::vector<int> gEvents;
// Its address alone matters: it identifies this listener when attaching and detaching.
int gKey;

void Heard(void *, void *, uint32_t event, uint64_t) { gEvents.push_back((int)event); }

// Gives the codes separated by spaces and empties the list, so calling it twice in a row gives an
// empty string the second time.
std::string Events() {
  std::string s;
  for (int e : gEvents)
    s += (s.empty() ? "" : " ") + std::to_string(e);
  gEvents.clear();
  return s;
}

// Every test starts the undo system (enabled, unlimited) and listens to its port.
class Undo : public ::testing::Test {
 protected:
  // The system starts suspended and with a maximum of 0, so without the master enable edits would
  // not be recorded, and without the limit of -1 closed blocks would be thrown away at once.
  void SetUp() override {
    EnsureCkptBlock();
    ASSERT_EQ(UndoSysStartup(), 1);
    UndoSysMasterEnable();
    UndoSysSetMax(-1);
    ASSERT_EQ(GlobalPortAttach(UNDO_PORT_NAME, &gKey, Heard), 1);
    gEvents.clear();
  }
  // Detaching comes first, so events posted while the system shuts down do not reach Heard.
  void TearDown() override {
    GlobalPortDetach(UNDO_PORT_NAME, &gKey);
    UndoSysShutdown();
    gEvents.clear();
  }
};

// A logged action: its apply function appends "<name><code>" and flips the code.
std::string gLog;
void Logged(void *data, int32_t code, void *) {
  gLog += (const char *)data + std::to_string(code) + " ";
  // Sets the code for the next call. The first run logs 0, undoing logs 1 and redoing logs 0
  // again, so the log shows the direction as well as the order.
  UndoNewCode(!code);
}

// Records the state word seen by an apply or free function.
int32_t gWord;
void SeeWord(void *, int32_t code, void *) {
  gWord = UndoSysState();
  UndoNewCode(!code);
}
void SeeWordFree(void *, int32_t) { gWord = UndoSysState(); }

// Turns an error raised while opening a block into a return value, with 0 for success, so tests
// can assert on it.
KxResult Begin(int32_t type) {
  return Catch([&] { UndoBlock_Begin(type, nullptr, nullptr); });
}

// ---- Start-up and suspension ------------------------------------------------

TEST(UndoStartup, SuspendedUntilMasterEnableAndCounted) {
  EnsureCkptBlock();
  ASSERT_EQ(UndoSysStartup(), 1);
  // Starting is counted: after two starts, the first shutdown leaves the system running and the
  // second stops it.
  ASSERT_EQ(UndoSysStartup(), 1);
  EXPECT_EQ(UndoSysGetMax(), 0);
  int32_t v = 3;
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  // A block can be opened while suspended. Its bit and the suspension bit are both in the state
  // word.
  EXPECT_EQ(UndoSysState(), UNDO_STATE_COMPLETE | UNDO_STATE_SUSPENDED);
  // The undoable edits return 1 when recorded, 2 when made directly without a record, and 0 when
  // there was nothing to do.
  EXPECT_EQ(UndoableSetInt(&v, 5), 2);  // made directly
  UndoBlock_End();
  EXPECT_EQ(v, 5);
  EXPECT_EQ(UndoSysUndo(0), 0);
  EXPECT_EQ(UndoSysFirstAction(), nullptr);  // maximum 0: the closed block went at once
  UndoSysMasterEnable();
  EXPECT_EQ(UndoIsSuspendedInThread(), 0);
  UndoSysShutdown();
  EXPECT_EQ(UndoIsSuspendedInThread(), 0);  // still started once
  UndoSysShutdown();
  EXPECT_NE(UndoIsSuspendedInThread(), 0);  // stopped: everything is direct
  EXPECT_EQ(UndoableSetInt(&v, 7), 2);
  EXPECT_EQ(v, 7);
}

TEST(UndoStartup, LenientChannelLetsActionsRunWithoutABlock) {
  EnsureCkptBlock();
  DBselect("undosLenient", DB_ON);
  ASSERT_EQ(UndoSysStartup(), 1);
  // The channel is on only while the system starts. The lenient behaviour still holds after it is
  // switched off, so it is taken over at start-up.
  DBselect("undosLenient", DB_OFF);
  UndoSysMasterEnable();
  gLog.clear();
  // Without the channel the same call outside a block raises UNDO_E_NOBLOCK; here the action runs
  // at once and is not recorded.
  EXPECT_EQ(UndoApplyPending(0, Logged, (void *)"a", nullptr), 2);
  EXPECT_EQ(gLog, "a0 ");
  UndoSysShutdown();
}

TEST_F(Undo, LowMemoryTrimsToAQuarterAndPutsTheMaximumBack) {
  for (int i = 0; i < 9; i++) {
    ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
    UndoApplyPending(0, Logged, (void *)"x", nullptr);
    UndoBlock_End();
  }
  gEvents.clear();
  RipcordFlushCaches(1);
  // Nine blocks divided by four leave two in whole numbers.
  EXPECT_EQ(UndoNumUndo(), 2);
  EXPECT_EQ(UndoSysGetMax(), -1);
  // The maximum is announced twice, once when it is lowered for the trim and once when the
  // unlimited value is put back.
  EXPECT_EQ(Events(), "8 8");
}

TEST_F(Undo, StateWordOnEveryOccasion) {
  EXPECT_EQ(UndoSysState(), 0);
  UndoSuspendBegin();
  EXPECT_EQ(UndoSysState(), UNDO_STATE_SUSPENDED);
  UndoSuspendEnd();
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  EXPECT_EQ(UndoSysState(), UNDO_STATE_COMPLETE);
  UndoApplyPending(0, SeeWord, nullptr, nullptr);
  EXPECT_EQ(gWord, UNDO_STATE_COMPLETE);  // applied as added
  // Inside a complete block a pending one replaces the state bit instead of adding its own: the
  // word describes the innermost block.
  ASSERT_EQ(Begin(UNDO_BLOCK_PENDING), 0);
  EXPECT_EQ(UndoSysState(), UNDO_STATE_PENDING);
  EXPECT_EQ(UndoDepth(), 1);
  UndoApplyPending(0, SeeWord, nullptr, nullptr);
  // Clearing the word matters, as the earlier action already wrote to it. A value seen after the
  // close must come from the pending action that runs there.
  gWord = 0;
  UndoBlock_End();
  EXPECT_EQ(gWord, UNDO_STATE_REDOING);  // a pending block applied
  UndoBlock_End();
  EXPECT_EQ(UndoSysState(), 0);
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(gWord, UNDO_STATE_UNDOING);
  EXPECT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(gWord, UNDO_STATE_REDOING);
  // Free functions run with exactly the suspension bit.
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  // SeeWordFree ignores its data, so the pointer value 1 is never followed. Applying the action
  // leaves the complete bit in gWord, so finding the suspension bit after the clear shows that the
  // free function ran.
  UndoApplyPending(0, SeeWord, (void *)1, SeeWordFree);
  UndoBlock_End();
  UndoSysClear();
  EXPECT_EQ(gWord, UNDO_STATE_SUSPENDED);
}

TEST_F(Undo, AddingActionsChecksBlockAndState) {
  EXPECT_EQ(Catch([] { UndoApplyPending(0, Logged, (void *)"a", nullptr); }), UNDO_E_NOBLOCK);
  EXPECT_EQ(Catch([] { UndoAddComplete(0, Logged, (void *)"a", nullptr); }), UNDO_E_NOBLOCK);
  UndoSuspendBegin();
  gLog.clear();
  // While suspended no block is needed, as nothing will be recorded.
  EXPECT_EQ(UndoApplyPending(0, Logged, (void *)"a", nullptr), 2);  // applied and released
  EXPECT_EQ(gLog, "a0 ");
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  {
    DbCapture capture(1);
    // UndoAddComplete records a change that was already made. Under suspension there is nowhere to
    // keep it and nothing to run, so it raises an error where UndoApplyPending just applies.
    EXPECT_EQ(Catch([] { UndoAddComplete(0, Logged, (void *)"a", nullptr); }), UNDO_E_SUSPENDED);
    EXPECT_TRUE(capture.contains("ERROR:  cannot add undos while suspended!"));
  }
  UndoBlock_End();
  UndoSuspendEnd();
  // An action that adds another while a pending block is applied, and while
  // it is undone (no block is open then).
  static KxResult inner[2];
  ASSERT_EQ(Begin(UNDO_BLOCK_PENDING), 0);
  UndoApplyPending(
      0,
      [](void *, int32_t code, void *) {
        inner[code] = Catch([] { UndoApplyPending(0, Logged, (void *)"b", nullptr); });
        UndoNewCode(!code);
      },
      nullptr, nullptr);
  UndoBlock_End();
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(inner[0], UNDO_E_BUSY);
  EXPECT_EQ(inner[1], UNDO_E_NOBLOCK);
  // The sanity check runs before each action is added.
  static int checks;
  UndoSysSetExternalSanityCheckFunc([] { checks++; });
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  UndoApplyPending(0, Logged, (void *)"c", nullptr);
  UndoBlock_End();
  // The check belongs to the whole undo system, so it is taken out again before later tests add
  // actions.
  UndoSysSetExternalSanityCheckFunc(nullptr);
  // One action was added, so the count of 1 also shows that opening and closing a block do not run
  // the check.
  EXPECT_EQ(checks, 1);
}

// ---- Blocks, undo and redo ---------------------------------------------------

TEST_F(Undo, NestedBlocksUndoBackwardAndRedoForward) {
  gLog.clear();
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  UndoApplyPending(0, Logged, (void *)"a", nullptr);
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  UndoApplyPending(0, Logged, (void *)"b", nullptr);
  UndoApplyPending(0, Logged, (void *)"c", nullptr);
  UndoBlock_End();
  UndoApplyPending(0, Logged, (void *)"d", nullptr);
  UndoBlock_End();
  EXPECT_EQ(gLog, "a0 b0 c0 d0 ");
  gLog.clear();
  EXPECT_EQ(UndoSysUndo(0), 1);
  // One undo takes back the outer block with the inner one inside it, in strict reverse order,
  // since d may depend on what b and c did.
  EXPECT_EQ(gLog, "d1 c1 b1 a1 ");
  gLog.clear();
  EXPECT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(gLog, "a0 b0 c0 d0 ");
  // The nested block announces nothing: opening the outer one gives 10 2, closing it 3 11, then
  // come 0 for the undo and 1 for the redo.
  EXPECT_EQ(Events(), "10 2 3 11 0 1");
  EXPECT_EQ(UndoSysRedo(0), 0);
}

TEST_F(Undo, PendingBlocksApplyWhereTheirEnclosingBlockIsNotPending) {
  gLog.clear();
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  ASSERT_EQ(Begin(UNDO_BLOCK_PENDING), 0);
  UndoApplyPending(0, Logged, (void *)"a", nullptr);
  // Adding to a pending block only records; the action has not run yet.
  EXPECT_EQ(gLog, "");
  UndoBlock_End();  // inside a complete block: applied at its close
  EXPECT_EQ(gLog, "a0 ");
  UndoBlock_End();
  gLog.clear();
  ASSERT_EQ(Begin(UNDO_BLOCK_PENDING), 0);
  UndoApplyPending(0, Logged, (void *)"b", nullptr);
  ASSERT_EQ(Begin(UNDO_BLOCK_PENDING), 0);
  UndoApplyPending(0, Logged, (void *)"c", nullptr);
  UndoBlock_End();  // inside a pending block: waits for it
  EXPECT_EQ(gLog, "");
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);  // inside a pending block: pending too
  // The complete block is asked for but the state says pending, because its actions may not run
  // ahead of the earlier ones still waiting around it.
  EXPECT_EQ(UndoSysState(), UNDO_STATE_PENDING);
  UndoApplyPending(0, Logged, (void *)"d", nullptr);
  UndoBlock_End();
  EXPECT_EQ(gLog, "");
  UndoBlock_End();
  EXPECT_EQ(gLog, "b0 c0 d0 ");  // in the history's order, each once
  gLog.clear();
  UndoSysUndo(0);
  EXPECT_EQ(gLog, "d1 c1 b1 ");
  // The first outermost block is complete and gives 10 2 3 11. The second is pending and gives
  // only 10 11, without 2 and 3.
  EXPECT_EQ(Events(), "10 2 3 11 10 11 0");
}

TEST_F(Undo, MaximumTrimsOldestBlocksAndIsAnnounced) {
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
    UndoApplyPending(0, Logged, (void *)"x", nullptr);
    UndoBlock_End();
  }
  UndoSysUndo(0);
  // Two blocks on the undo side and one on the redo side make three, and the maximum counts both
  // sides together.
  EXPECT_EQ(UndoNumUndo(), 2);
  EXPECT_EQ(UndoNumRedo(), 1);
  gEvents.clear();
  UndoSysSetMax(2);  // the oldest undo block goes first
  EXPECT_EQ(UndoNumUndo(), 1);
  EXPECT_EQ(UndoNumRedo(), 1);
  UndoSysSetMax(0);
  EXPECT_EQ(UndoNumUndo() + UndoNumRedo(), 0);
  EXPECT_EQ(UndoSysFirstAction(), nullptr);
  EXPECT_EQ(Events(), "8 8");
  // With the maximum 0 every closed block goes at once.
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  // The action itself is still applied; what is lost is the chance to undo it.
  UndoApplyPending(0, Logged, (void *)"x", nullptr);
  UndoBlock_End();
  EXPECT_EQ(UndoNumUndo(), 0);
  EXPECT_EQ(UndoSysFirstAction(), nullptr);
}

TEST_F(Undo, AbortGivesBackTheRedoSideAndRevertsWhatWasMade) {
  gLog.clear();
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  UndoApplyPending(0, Logged, (void *)"a", nullptr);
  UndoBlock_End();
  UndoSysUndo(0);
  ASSERT_EQ(UndoNumRedo(), 1);
  gLog.clear();
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  EXPECT_EQ(UndoNumRedo(), 0);  // kept aside by the block's branch
  UndoApplyPending(0, Logged, (void *)"b", nullptr);
  ASSERT_EQ(Begin(UNDO_BLOCK_PENDING), 0);
  UndoApplyPending(0, Logged, (void *)"c", nullptr);  // never made: not reverted
  // The first abort ends the pending block. Its action had not been applied, so neither c0 nor c1
  // is in the log.
  UndoBlockAbort(1);
  UndoBlockAbort(1);
  // The second abort reverts b, which had been applied. Its redo side comes back as well, so a can
  // be redone afterwards.
  EXPECT_EQ(gLog, "b0 b1 ");
  EXPECT_EQ(UndoDepth(), -1);
  EXPECT_EQ(UndoSysState(), 0);
  EXPECT_EQ(UndoNumRedo(), 1);
  gLog.clear();
  EXPECT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(gLog, "a0 ");
  // Closing a new block releases the redo side.
  UndoSysUndo(0);
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  UndoBlock_End();
  EXPECT_EQ(UndoNumRedo(), 0);
  // An empty block still counts as one step that can be undone, and closing it is enough to lose
  // the redo side.
  EXPECT_EQ(UndoNumUndo(), 1);
}

TEST_F(Undo, UIBlocks) {
  // A UI block inside a normal block leaves no trace; its change stays.
  int32_t v = 0;
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  ASSERT_EQ(Begin(UNDO_BLOCK_PENDING | UNDO_BLOCK_UI), 0);
  // The edit waits in the pending block, which is why v is read only after the close.
  UndoableSetInt(&v, 4);
  EXPECT_EQ(UndoBlockIsEmptyOrUI(), 1);
  UndoBlock_End();
  EXPECT_EQ(v, 4);
  // The outer block is empty again once the UI block has closed, so undoing it later cannot touch
  // v.
  EXPECT_EQ(UndoBlockIsEmpty(), 1);
  UndoBlock_End();
  UndoSysUndo(0);
  EXPECT_EQ(v, 4);
  UndoSysClear();
  gEvents.clear();
  // An outermost UI block stays until the next outermost normal block opens,
  // and no normal block opens inside it.
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE | UNDO_BLOCK_UI), 0);
  UndoableSetInt(&v, 5);
  {
    DbCapture capture(1);
    // The refusal leaves the UI block open and usable, as the pointer edit after it shows.
    EXPECT_EQ(Begin(UNDO_BLOCK_COMPLETE), UNDO_E_UIBLOCK);
    EXPECT_TRUE(capture.contains("#[fail] <undo>:"));
  }
  void *q = nullptr;
  EXPECT_EQ(UndoableSetPointer(&q, &v), 1);  // inside a UI block: a UI block of its own
  EXPECT_EQ(q, &v);
  UndoBlock_End();
  EXPECT_EQ(UndoNumUndo(), 1);
  // An outermost UI block can be undone and redone like any other, taking v from 5 to 4 and back.
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(UndoSysRedo(0), 1);
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  EXPECT_EQ(UndoNumUndo(), 0);  // the UI block was cleared
  UndoBlock_End();
  // For the UI block 6 and 7 stand where a normal block has 2 and 3, and 4 and 5 where it has 0
  // and 1. It also opens without a 10.
  EXPECT_EQ(Events(), "6 7 11 4 5 10 2 3 11");
}

TEST_F(Undo, ClearWaitsForTheOutermostClose) {
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  UndoBlock_End();
  gEvents.clear();
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  UndoSysClear();
  // The clear was asked for inside an open block, so at this point just the opening has been
  // announced. The 9 follows after the close.
  EXPECT_EQ(Events(), "10 2");
  UndoBlock_End();
  EXPECT_EQ(Events(), "3 11 9");
  EXPECT_EQ(UndoNumUndo(), 0);
  // Authored blocks.
  UndoBlock_BeginByAuthor(UNDO_BLOCK_COMPLETE, (void *)"data", nullptr, 7);
  // An empty block holds nothing by another author, so it counts as authored by anyone. The first
  // action settles it.
  EXPECT_EQ(UndoBlockIsCompletelyAuthoredBy(3), 1);  // nothing in it yet
  UndoApplyPending(0, Logged, (void *)"a", nullptr);
  EXPECT_EQ(UndoBlockIsCompletelyAuthoredBy(3), 0);
  EXPECT_EQ(UndoBlockIsCompletelyAuthoredBy(7), 1);
  UndoBlock_End();
  EXPECT_EQ(Events(), "10 2 3");  // author 7: no 11
  int32_t author = 0;
  EXPECT_STREQ((const char *)UndoBlockGetData(UNDO_LAST_UNDO, &author), "data");
  EXPECT_EQ(author, 7);
  EXPECT_EQ(UndoBlockGetData(UNDO_NEXT_REDO, nullptr), nullptr);
  UndoSysUndo(0);
  // The data goes with the block: after the undo the same block is the next one to redo.
  EXPECT_STREQ((const char *)UndoBlockGetData(UNDO_NEXT_REDO, nullptr), "data");
}

TEST_F(Undo, HistoryWalkAndClientData) {
  static int freed;
  // The client data is a small number cast to a pointer, never an address. Adding it up counts the
  // nodes whose data was released.
  UndoSysSetCHistDataFree([](void *p) { freed += (int)(intptr_t)p; });
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, (void *)"blk", nullptr);
  UndoApplyPending(0, Logged, (void *)"a", nullptr);
  UndoBlock_End();
  UndoAction *n = UndoSysFirstAction();
  std::string kinds;
  for (; n; n = UndoActionNextAction(n)) {
    kinds += std::to_string(UndoActionType(n));
    UndoActionSetCHistData(n, (void *)(intptr_t)1);
  }
  EXPECT_EQ(kinds, "102");  // begin, action, end (the branch went at the close)
  // The split lies between the undo and the redo side. Nothing has been undone, so it is the last
  // action of the history.
  EXPECT_EQ(UndoSysSplitAction(), UndoSysLastAction());
  // Block data can be read from the closing marker but not from an ordinary action, which gives
  // null.
  EXPECT_STREQ((const char *)UndoActionBlockData(UndoSysLastAction()), "blk");
  EXPECT_EQ(UndoActionBlockData(UndoActionPrevAction(UndoSysLastAction())), nullptr);
  EXPECT_EQ(UndoActionPrevAction(UndoSysFirstAction()), nullptr);
  UndoSysClear();
  // The begin marker, the action and the end marker carried 1 each.
  EXPECT_EQ(freed, 3);  // markers without data release theirs too
  UndoSysSetCHistDataFree(nullptr);
}

TEST_F(Undo, CycleResetRepairsAndReports) {
  // Static because the reporter is passed as a plain function and cannot capture. A null text is
  // written as a dash, so that it shows in the comparison.
  static std::string report;
  auto reporter = [](const char *title, const char *headline, const char *text) {
    report += std::string(title) + "|" + headline + "|" + (text ? text : "-") + "\n";
  };
  int32_t a = 1, b = 2;
  UndoSuspendBegin();
  UndoSuspendBegin();
  // Two begins and one end leave one suspension over, which is the 1 in the report.
  UndoSuspendEnd();
  UndoSysCycleReset(reporter);
  EXPECT_EQ(report, "ERROR|Undo system suspend state unbalanced:|1\n");
  EXPECT_EQ(UndoIsSuspendedInThread(), 0);
  report.clear();
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  UndoableSetInt(&a, 10);
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  UndoableSetInt(&b, 20);
  UndoSysCycleReset(reporter);
  EXPECT_EQ(report, "ERROR|Undo system blocks not closed.|-\n");
  // The open blocks were aborted, not closed, so both edits are taken back and no half-finished
  // step is left in the history.
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(UndoDepth(), -1);
}

// ---- Limits and broken branches ---------------------------------------------

TEST_F(Undo, ThirtyThreeOpenBlocksFailAndChangeNothing) {
  for (int i = 0; i < UNDO_MAX_BLOCK_DEPTH; i++)
    ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0) << i;
  {
    DbCapture capture(1);
    EXPECT_EQ(Begin(UNDO_BLOCK_COMPLETE), UNDO_E_TOODEEP);
  }
  // Depth counts from 0 for the outermost block, with -1 for none. The refused block did not move
  // it, so the closes below still match the opens.
  EXPECT_EQ(UndoDepth(), UNDO_MAX_BLOCK_DEPTH - 1);
  for (int i = 0; i < UNDO_MAX_BLOCK_DEPTH; i++)
    UndoBlock_End();
  EXPECT_EQ(UndoDepth(), -1);
  // All the nested blocks form a single step for undo and redo.
  EXPECT_EQ(UndoNumUndo(), 1);
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(UndoSysRedo(0), 1);
}

// Taking back this action opens a block holding the same action and aborts
// it, so the aborts nest deeper than the saved-state stack holds.
int gNest;
void Nest(void *, int32_t, void *) {
  // Counting comes before the test, so the call that passes the limit is counted too and returns
  // without opening a block. That is the extra 1 in the expected total.
  if (++gNest > 3 * UNDO_MAX_SAVED_STATE / 2)
    return;
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  // The action is recorded as already made, so adding it does not run Nest. The abort does, and
  // that is what makes the calls recurse.
  UndoAddComplete(0, Nest, nullptr, nullptr);
  UndoBlockAbort(1);
}

TEST_F(Undo, AbortsNestDeeperThanTheSavedStateStack) {
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  UndoAddComplete(0, Nest, nullptr, nullptr);
  UndoBlockAbort(1);
  EXPECT_EQ(gNest, 3 * UNDO_MAX_SAVED_STATE / 2 + 1);
  EXPECT_EQ(UndoDepth(), -1);
  EXPECT_EQ(UndoSysState(), 0);
  EXPECT_EQ(UndoSysFirstAction(), nullptr);
  // A block recorded and undone afterwards shows that the state was unwound in full and the system
  // still works.
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  UndoApplyPending(0, Logged, (void *)"a", nullptr);
  UndoBlock_End();
  EXPECT_EQ(UndoSysUndo(0), 1);
}

TEST_F(Undo, RestoringABranchThatIsNotOnTheUndoSideClearsTheHistory) {
  int32_t v = 0;
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  UndoableSetInt(&v, 1);
  UndoBlock_End();
  UndoAction *branch = UndoBranchCreate();
  ASSERT_NE(branch, nullptr);
  EXPECT_EQ(UndoActionType(branch), UNDO_NODE_BRANCH);
  EXPECT_EQ(UndoSysUndo(0), 1);  // the branch is now on the redo side
  // Undoing the block in front of the branch marker also passes the marker, so restoring to it
  // could no longer be done by undoing.
  EXPECT_EQ(v, 0);
  gEvents.clear();
  {
    DbCapture capture(1);
    UndoBranchRestore(branch);  // released with the history
    EXPECT_TRUE(capture.contains("history cleared"));
  }
  EXPECT_EQ(Events(), "9");
  EXPECT_EQ(v, 0);
  // The history is dropped but v keeps the value it had, as clearing does not run any apply
  // function.
  EXPECT_EQ(UndoNumUndo() + UndoNumRedo(), 0);
  EXPECT_EQ(UndoSysFirstAction(), nullptr);
}

TEST_F(Undo, BranchRestoreUndoesTheBlocksAfterIt) {
  int32_t v = 0;
  UndoAction *branch = UndoBranchCreate();
  for (int i = 1; i <= 2; i++) {
    ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
    UndoableSetInt(&v, i);
    UndoBlock_End();
  }
  // The branch stands in front of both blocks, so v goes from 2 through 1 to 0. The blocks do not
  // move to the redo side, and the marker is used up as well.
  UndoBranchRestore(branch);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(UndoNumUndo(), 0);
  EXPECT_EQ(UndoNumRedo(), 0);
  EXPECT_EQ(UndoSysFirstAction(), nullptr);
}

// ---- The undo service ---------------------------------------------------------

std::string gSteps;
KxResult Forward(XObject) {
  gSteps += "f";
  return 0;
}
KxResult Reverse(XObject) {
  gSteps += "r";
  return 0;
}
// Slots 0 to 2 are left empty; the interface's own methods begin at slot 3, with Forward and then
// Reverse.
XCOMMethod gStepMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)Forward, (XCOMMethod)Reverse};

TEST_F(Undo, ServiceOnGlobal) {
  const GUID *service = GUIDLookup(UNDOSERVICE_IID_TEXT);
  if (!GUIDClass("undotest.step")) {  // once per life of the object model
    XCOMDefineObject("undotest.step", nullptr);
    XCOMAddInterface("undotest.step", GUIDLookup(UNDOOBJECT_IID_TEXT), gStepMethods);
    GUIDSetAlias("undotest.step", "5B0D7C2E-3A41-4C8F-9E6B-7D1A2F3C4B5D");
    GUIDSetClass(nullptr, "undotest.step");
  }
  gSteps.clear();
  XObject svc = XObjectAllocate("global", nullptr, service);
  ASSERT_NE(svc, nullptr);
  XObject step = XObjectAllocate("undotest.step", nullptr, nullptr);
  // XCOM_METHOD fetches a method by slot number and casts it, so these types must match the real
  // signatures; the compiler cannot check them.
  typedef KxResult (*Slot)(XObject);
  typedef KxResult (*ObjSlot)(XObject, XObject);
  EXPECT_EQ(XCOM_METHOD(svc, 3, Slot)(svc), KXe_NOTIMPL);
  // The state is 0 with no block open, 1 while a block records and 2 while suspended.
  EXPECT_EQ(XCOM_METHOD(svc, UNDOSERVICE_SLOT_STATE, Slot)(svc), 0);
  EXPECT_EQ(XCOM_METHOD(svc, UNDOSERVICE_SLOT_APPLY, ObjSlot)(svc, step), KXe_ALREADYSET);
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  EXPECT_EQ(XCOM_METHOD(svc, UNDOSERVICE_SLOT_STATE, Slot)(svc), 1);
  // Applying runs Forward at once and records the step. Recording just stores it, as the caller
  // has already carried it out.
  EXPECT_EQ(XCOM_METHOD(svc, UNDOSERVICE_SLOT_APPLY, ObjSlot)(svc, step), 0);
  EXPECT_EQ(XCOM_METHOD(svc, UNDOSERVICE_SLOT_RECORD, ObjSlot)(svc, step), 0);
  ASSERT_EQ(Begin(UNDO_BLOCK_PENDING), 0);
  // A step that is already made cannot go into a pending block.
  EXPECT_EQ(XCOM_METHOD(svc, UNDOSERVICE_SLOT_RECORD, ObjSlot)(svc, step), KXe_FAILED);
  UndoBlock_End();
  UndoSuspendBegin();
  EXPECT_EQ(XCOM_METHOD(svc, UNDOSERVICE_SLOT_STATE, Slot)(svc), 2);
  EXPECT_EQ(XCOM_METHOD(svc, UNDOSERVICE_SLOT_RECORD, ObjSlot)(svc, step), (KxResult)0x80000015u);
  UndoSuspendEnd();
  UndoBlock_End();
  EXPECT_EQ(gSteps, "f");  // applied once; the recorded one was already made
  UndoSysUndo(0);
  // Undo reverses both entries, the applied and the recorded one, and redo runs Forward for both.
  EXPECT_EQ(gSteps, "frr");
  UndoSysRedo(0);
  EXPECT_EQ(gSteps, "frrff");
  UndoSysClear();  // releases the references the actions held
  // The result 0 shows that no reference is left, so the history gave back those it held.
  EXPECT_EQ(XObjectRelease(step), 0);
  XObjectRelease(svc);
}

// ---- Virtual records ------------------------------------------------------------

std::string gVirt;
// The data are string literals, so nothing is freed. The two functions log which record was
// released and which was merely dropped from the active list.
void VFree(void *d) { gVirt += std::string("free:") + (const char *)d + " "; }
void VDrop(void *d) { gVirt += std::string("drop:") + (const char *)d + " "; }

TEST_F(Undo, VirtualRecords) {
  gVirt.clear();
  UndoVirtual *one = UndoVirtualCreate(1, nullptr, (void *)"one", VFree, VDrop);
  UndoVirtual *two = UndoVirtualCreate(2, (void *)&gVirt, (void *)"two", VFree, VDrop);
  UndoVirtualAdd(one);
  UndoVirtualAdd(two);
  // A null key matches any record of that kind, while a key that differs from the record's own
  // finds nothing.
  EXPECT_EQ(UndoVirtualActive(2, nullptr), two);
  EXPECT_EQ(UndoVirtualActive(2, (void *)&gVirt), two);
  EXPECT_EQ(UndoVirtualActive(2, (void *)one), nullptr);
  EXPECT_STREQ((const char *)UndoVirtualGetData(one), "one");
  UndoVirtualClear(one);  // two (newer, other key) dropped, one unlinked and released
  EXPECT_EQ(gVirt, "drop:two ");
  EXPECT_EQ(UndoVirtualActive(1, nullptr), nullptr);
  // The result 1 means the last reference went and the free function ran. Being dropped had
  // already given up the list's reference, so the creator's was the only one left.
  EXPECT_EQ(UndoVirtualDestroy(two), 1);
  EXPECT_EQ(UndoVirtualDestroy(one), 1);
  EXPECT_EQ(gVirt, "drop:two free:two free:one ");
  // A recorded node drops the active records unless it is virtual-safe.
  gVirt.clear();
  UndoVirtual *v = UndoVirtualCreate(3, nullptr, (void *)"v", VFree, VDrop);
  UndoVirtualAdd(v);
  int32_t x = 0;
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  UndoVirtualSafe();
  UndoableSetInt(&x, 1);
  // UndoVirtualSafe covers just the next recorded node. The second edit is an ordinary one and
  // drops the record.
  EXPECT_EQ(UndoVirtualActive(3, nullptr), v);
  UndoableSetInt(&x, 2);
  EXPECT_EQ(UndoVirtualActive(3, nullptr), nullptr);
  EXPECT_EQ(gVirt, "drop:v ");
  UndoBlock_End();
  UndoVirtualAdd(v);
  UndoVirtualRemove(v);  // unlinked only: the list's reference is ours now
  // Creating and adding took one reference each, and removing did not give back the second. The
  // first call therefore returns 0 and the second releases the record.
  EXPECT_EQ(UndoVirtualDestroy(v), 0);
  EXPECT_EQ(UndoVirtualDestroy(v), 1);
}

// ---- Undoable edits ---------------------------------------------------------------

int gReleased;
void Release(void *p) {
  gReleased++;
  free(p);
}

TEST_F(Undo, SetIntCompleteAndPending) {
  int32_t v = 3;
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  EXPECT_EQ(UndoableSetInt(&v, 5), 1);
  EXPECT_EQ(v, 5);
  UndoBlock_End();
  UndoSysUndo(0);
  EXPECT_EQ(v, 3);
  UndoSysRedo(0);
  EXPECT_EQ(v, 5);
  ASSERT_EQ(Begin(UNDO_BLOCK_PENDING), 0);
  EXPECT_EQ(UndoableSetInt(&v, 9), 1);
  // The pending edit returned 1 like a complete one, but v changes only when the block closes.
  EXPECT_EQ(v, 5);
  UndoBlock_End();
  EXPECT_EQ(v, 9);
  EXPECT_EQ(UndoableSetInt(&v, 1), 2);  // no block: direct
  EXPECT_EQ(v, 1);
}

TEST_F(Undo, PointersStringsAndMemory) {
  gReleased = 0;
  void *p = malloc(4);
  EXPECT_EQ(UndoableSetPointerF(&p, malloc(4), Release), 2);  // direct: old released
  // Without a record nobody can need the old pointer again, so it is released at once. Setting the
  // same pointer must not release it, as it stays in use.
  EXPECT_EQ(gReleased, 1);
  EXPECT_EQ(UndoableSetPointerF(&p, p, Release), 2);  // the same pointer: nothing released
  EXPECT_EQ(gReleased, 1);
  void *first = p;
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  EXPECT_EQ(UndoableSetPointerF(&p, malloc(4), Release), 1);
  // Now the edit is recorded, and the history keeps the old pointer for a later undo instead of
  // releasing it.
  EXPECT_EQ(gReleased, 1);
  char *s = nullptr;
  EXPECT_EQ(UndoableSetString(&s, "one"), 1);
  EXPECT_STREQ(s, "one");
  EXPECT_EQ(UndoableSetString(&s, "two"), 1);
  void *q = nullptr;
  EXPECT_EQ(UndoableSetPointer(&q, &gReleased), 1);
  unsigned char bytes[4] = {1, 2, 3, 4};
  const unsigned char source[4] = {9, 9, 9, 9};
  EXPECT_EQ(UndoableMemCopy(bytes + 1, source, 2), 1);
  UndoBlock_End();
  EXPECT_STREQ(s, "two");
  EXPECT_EQ(q, &gReleased);
  // The escapes are octal, so \11 is 9. The bytes before and after the copied pair are untouched.
  EXPECT_EQ(memcmp(bytes, "\1\11\11\4", 4), 0);
  UndoSysUndo(0);
  EXPECT_EQ(p, first);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(memcmp(bytes, "\1\2\3\4", 4), 0);
  UndoSysRedo(0);
  EXPECT_STREQ(s, "two");
  UndoSysClear();  // the pointer and the strings out of place go with the history
  // After the redo the new pointer is in place, so the old one, held by the history, is what the
  // clear releases.
  EXPECT_EQ(gReleased, 2);
  EXPECT_EQ(UndoableSetString(&s, nullptr), 2);
  EXPECT_EQ(s, nullptr);
  // The pointer in place belongs to the owner of the variable and not to the history, so it is
  // freed by hand.
  free(p);
}

// Copies the elements as numbers, so an array can be compared with a plain list after it has
// changed.
std::vector<intptr_t> Elements(const Ord &o) {
  return std::vector<intptr_t>((intptr_t *)o.elements, (intptr_t *)o.elements + o.count);
}

int CompareInts(const void *a, const void *b) {
  // The element is the number itself stored in a pointer, so nothing is dereferenced. Comparing
  // instead of subtracting avoids a difference too wide for int.
  intptr_t x = (intptr_t)a, y = (intptr_t)b;
  return x < y ? -1 : x > y;
}

void *Box(int v) {
  int *p = (int *)malloc(sizeof(int));
  *p = v;
  return p;
}

// Here the elements are real pointers and the numbers behind them are compared; the values in use
// are too small for the difference to overflow.
int CompareBoxes(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }

TEST_F(Undo, OrderedArrays) {
  gReleased = 0;
  Ord ord = {};
  OrdAppend(&ord, Box(10));
  OrdAppend(&ord, Box(30));
  void *twenty = Box(20);
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  // With a comparison the place follows from the order: 20 goes between 10 and 30, at index 1.
  EXPECT_EQ(UndoableOrdInsert(&ord, twenty, CompareBoxes, 0, Release), 1);
  ASSERT_EQ(ord.count, 3u);
  EXPECT_EQ(ord.elements[1], twenty);
  int key = 20;
  // The key lives on the stack but compares equal to the boxed 20, so the insert is refused.
  // Nothing was taken over, or Release would later free a local variable.
  EXPECT_EQ(Catch([&] { UndoableOrdInsert(&ord, &key, CompareBoxes, 0, Release); }),
            UNDO_E_PRESENT);
  EXPECT_EQ(ord.count, 3u);
  key = 25;
  EXPECT_EQ(UndoableOrdDelete(&ord, &key, CompareBoxes, Release), 0);  // absent: nothing
  EXPECT_EQ(ord.count, 3u);
  UndoBlock_End();
  UndoSysUndo(0);
  EXPECT_EQ(ord.count, 2u);
  // The undone element is out of the array but must survive for a redo. Only clearing the history
  // ends its life.
  EXPECT_EQ(gReleased, 0);
  UndoSysClear();  // the element outside the array goes with the history
  EXPECT_EQ(gReleased, 1);

  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  EXPECT_EQ(UndoableOrdRemove(&ord, -1, Release), 1);  // the last
  EXPECT_EQ(ord.count, 1u);
  EXPECT_EQ(*(int *)ord.elements[0], 10);
  UndoBlock_End();
  UndoSysClear();  // still removed: released
  EXPECT_EQ(gReleased, 2);
  Ord empty = {};
  EXPECT_EQ(UndoableOrdRemove(&empty, -1, Release), 0);
  EXPECT_EQ(UndoableOrdRemove(&ord, 5, Release), 0);
  // No block is open, so the element is released at once and the result is 2.
  EXPECT_EQ(UndoableOrdRemove(&ord, 0, Release), 2);
  EXPECT_EQ(gReleased, 3);
  OrdFree(&ord);

  // Exchange and index inserts.
  for (intptr_t i = 1; i <= 4; i++)
    OrdAppend(&ord, (void *)i);
  ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
  // This moves an element instead of swapping two: {1, 2, 3, 4} becomes {2, 3, 4, 1}, with the
  // others closing up. Moving an element onto itself still counts as an edit.
  EXPECT_EQ(UndoableOrdExchange(&ord, 0, 3), 1);
  EXPECT_EQ(UndoableOrdExchange(&ord, 2, 2), 1);
  EXPECT_EQ(UndoableOrdExchange(&ord, 0, 9), 0);
  // Without a comparison the index decides, and -1 means behind the last element.
  EXPECT_EQ(UndoableOrdInsert(&ord, (void *)9, nullptr, -1, nullptr), 1);  // at the end
  UndoBlock_End();
  std::vector<intptr_t> got = Elements(ord);
  EXPECT_EQ(got, (std::vector<intptr_t>{2, 3, 4, 1, 9}));
  UndoSysUndo(0);
  got = Elements(ord);
  EXPECT_EQ(got, (std::vector<intptr_t>{1, 2, 3, 4}));
  OrdFree(&ord);
}

TEST_F(Undo, OrdReplaceRecordsTheDifferingRun) {
  Ord a = {}, b = {};
  for (intptr_t v : {1, 2, 3})
    OrdAppend(&a, (void *)v);
  for (intptr_t v : {1, 4, 3})
    OrdAppend(&b, (void *)v);
  // Equal arrays have no differing run, so there is nothing to create.
  EXPECT_EQ(UndoableOrdReplaceCreate(&a, &a), nullptr);
  // A table of replacements, each applied, undone and redone.
  const std::vector<std::vector<intptr_t>> cases = {
      {1, 4, 3}, {1, 3}, {1, 2, 3, 5, 6}, {}, {7}, {2, 3}, {1, 2, 3}, {3, 2, 1, 0, 9, 8}};
  for (const auto &target : cases) {
    Ord o = {};
    for (intptr_t v : target)
      OrdAppend(&o, (void *)v);
    // Each case starts from the target of the one before, because the redo leaves it in place. The
    // sequence so covers growing, shrinking, emptying and refilling the array.
    std::vector<intptr_t> before = Elements(a);
    ASSERT_EQ(Begin(UNDO_BLOCK_COMPLETE), 0);
    EXPECT_EQ(UndoableOrdReplace(&a, &o), 1);
    UndoBlock_End();
    EXPECT_EQ(Elements(a), target);
    UndoSysUndo(0);
    EXPECT_EQ(Elements(a), before);
    UndoSysRedo(0);
    EXPECT_EQ(Elements(a), target);
    // The replacement is freed while the array and the history go on being used, so neither may
    // share its storage.
    OrdFree(&o);
  }
  UndoSysClear();
  OrdFree(&a);
  OrdFree(&b);
}

// Every allocation of a recorded block of edits may fail: each failure comes
// back as 0x80000002 with every byte released again and the targets as they
// were.
struct FaultTargets {
  int32_t i;
  char *s;
  unsigned char bytes[8];
  Ord ord;
};

// Gives OrdFree the untyped argument that an armed cleanup function receives.
void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

// A nested block with its own frame that aborts it on failure.
void PendingEditsUnderFaults(FaultTargets *t) {
  // A non-zero result means that an error has arrived in this frame. It is passed on, so that the
  // frame outside can abort the outer block in turn.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  UndoBlock_Begin(UNDO_BLOCK_PENDING, nullptr, nullptr);
  // Armed only once the block is open, since aborting after a failed begin would hit the enclosing
  // block instead.
  CkptArm1I(0, UndoBlockAbort, 1);
  UndoableSetString(&t->s, "other");
  UndoableOrdRemove(&t->ord, 0, nullptr);
  UndoBlock_End();
  CkptEnd();
}

void EditsUnderFaults(void *context) {
  FaultTargets *t = (FaultTargets *)context;
  // There is no frame of its own here, so the cleanups are armed in the one its caller set up. The
  // array is armed before the first edit can fail.
  CkptArm1(0, OrdFreeArm, &t->ord);
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  CkptArm1I(0, UndoBlockAbort, 1);
  UndoableSetInt(&t->i, 5);
  UndoableSetString(&t->s, "text");
  UndoableMemCopy(t->bytes, "abcdefgh", 8);
  // This insert is made at once, so the pending block has an element at index 0 to remove.
  UndoableOrdInsert(&t->ord, (void *)1, nullptr, 0, nullptr);
  PendingEditsUnderFaults(t);
  UndoBlock_End();
  // The history goes first, as it holds strings taken out of place. With no block open the next
  // call then releases the last string directly, and a run without a failure also ends with
  // nothing allocated.
  UndoSysClear();
  UndoableSetString(&t->s, nullptr);
  OrdFree(&t->ord);
}

TEST_F(Undo, EveryAllocationFailureLeavesNothing) {
  FaultTargets t = {};
  int64_t made = SweepAllocationFailures(EditsUnderFaults, &t);
  // Guards against a sweep in which no allocation took place, which would pass without testing
  // anything.
  EXPECT_GT(made, 0);
  EXPECT_EQ(t.s, nullptr);
  EXPECT_EQ(UndoDepth(), -1);
  EXPECT_EQ(UndoSysState(), 0);
}

// ---- Random edits against a plain model ---------------------------------------------

struct Model {
  int32_t ints[4] = {};
  // An optional keeps a null string apart from an empty one.
  std::optional<std::string> strs[2];
  unsigned char bytes[16] = {};
  std::vector<intptr_t> arr;
  std::vector<intptr_t> sorted;
  int token = -1;  // the value of the token in the pointer slot, -1 for null
  void *plain = nullptr;
  // Compares all the members, so an edit that damages a neighbour is caught even if its own target
  // is right.
  bool operator==(const Model &o) const {
    return !memcmp(ints, o.ints, sizeof ints) && strs[0] == o.strs[0] && strs[1] == o.strs[1] &&
           !memcmp(bytes, o.bytes, sizeof bytes) && arr == o.arr && sorted == o.sorted &&
           token == o.token && plain == o.plain;
  }
};

// googletest finds this function by its name and uses it to print both models when a comparison
// fails.
void PrintTo(const Model &m, std::ostream *os) {
  *os << "ints";
  for (int v : m.ints)
    *os << " " << v;
  for (auto &t : m.strs)
    *os << " str " << (t ? *t : "(null)");
  *os << " bytes";
  for (unsigned char b : m.bytes)
    *os << " " << (int)b;
  *os << " arr";
  for (intptr_t v : m.arr)
    *os << " " << v;
  *os << " sorted";
  for (intptr_t v : m.sorted)
    *os << " " << v;
  *os << " token " << m.token << " plain " << m.plain;
}

// The same state as Model, but in the C types the edits work on. The tests change it through the
// undo system only and read it back with Read.
struct Real {
  int32_t ints[4] = {};
  char *strs[2] = {};
  unsigned char bytes[16] = {};
  Ord arr = {};
  Ord sorted = {};
  void *token = nullptr;
  void *plain = nullptr;
};

// Tokens created and not yet released. Both a leak and a double release show in the final count.
int gLiveTokens;
void ReleaseToken(void *p) {
  gLiveTokens--;
  delete (int *)p;
}

Model Read(const Real &r) {
  Model m;
  memcpy(m.ints, r.ints, sizeof m.ints);
  for (int i = 0; i < 2; i++)
    if (r.strs[i])
      m.strs[i] = r.strs[i];
  memcpy(m.bytes, r.bytes, sizeof m.bytes);
  m.arr.assign((intptr_t *)r.arr.elements, (intptr_t *)r.arr.elements + r.arr.count);
  m.sorted.assign((intptr_t *)r.sorted.elements, (intptr_t *)r.sorted.elements + r.sorted.count);
  // Token values run from 0 to 999, so -1 is free to stand for null.
  m.token = r.token ? *(int *)r.token : -1;
  m.plain = r.plain;
  return m;
}

using Op = std::function<void(Model &)>;

// One open block as the model sees it. The snapshot is the state at its opening, for an abort; the
// deferred edits are those that a pending block has not made yet.
struct Level {
  bool pending;
  Model snapshot;
  std::vector<Op> deferred;
  int ordOps;  // array edits among the deferred ones
};

TEST_F(Undo, TwoThousandRandomEditsMatchAPlainModel) {
  std::mt19937 rng(24);
  auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
  Real real;
  Model cur;
  std::vector<Level> levels;
  // The entry at pos is the current state, so pos is the number of undo steps and the entries
  // behind it are the redo steps.
  std::vector<Model> history{cur};  // the state after each outermost block
  size_t pos = 0;
  int32_t outerAuthor = 0;
  int outermostBlocks = 0;
  std::string expected, trace;  // the trace of the open outermost block, for failures
  auto event = [&](const char *e) { expected += (expected.empty() ? "" : " ") + std::string(e); };
  gLiveTokens = 0;
  // Only the addresses are used, as three different targets for the plain pointer.
  static intptr_t plainTargets[3];

  // Edits in a pending block are made when the block that applies it closes.
  auto deferring = [&] { return !levels.empty() && levels.back().pending; };
  auto edit = [&](Op op, bool ord) {
    if (deferring()) {
      // The model stays unchanged here, so the comparison after the edit also proves that the real
      // data did not change early.
      levels.back().deferred.push_back(op);
      levels.back().ordOps += ord;
    } else {
      op(cur);
    }
  };
  // An array edit waiting in a pending block takes its index from the array
  // as it is now: no other array edit is made until it has been made.
  auto ordBusy = [&] {
    for (auto &l : levels)
      if (l.ordOps)
        return true;
    return false;
  };
  auto close = [&](bool abort) {
    // The level is copied and taken off first, so that deferring() below asks about the enclosing
    // block and not the one being closed.
    Level l = levels.back();
    levels.pop_back();
    if (abort) {
      UndoBlockAbort(1);
      // The waiting edits are dropped with the level. The history list is left alone even for the
      // outermost block, because an abort gives the redo side back; it also announces nothing.
      cur = l.snapshot;
      return;
    }
    ASSERT_EQ(Catch([] { UndoBlock_End(); }), 0);
    if (l.pending) {
      if (deferring()) {
        // The edits move to the enclosing pending block in their order, with their count of array
        // edits, and are made when that block is applied.
        for (auto &op : l.deferred)
          levels.back().deferred.push_back(op);
        levels.back().ordOps += l.ordOps;
      } else {
        for (auto &op : l.deferred)
          op(cur);
      }
    }
    if (levels.empty()) {
      // A pending outermost block gives no 3, and a block with an author gives no 11.
      if (!l.pending)
        event("3");
      if (outerAuthor == 0)
        event("11");
      // Closing a new block loses the redo side, so the states behind pos are cut off before the
      // new one is added. This happens for an empty block too.
      history.resize(pos + 1);
      history.push_back(cur);
      ++pos;
      ++outermostBlocks;
    }
  };

  int edits = 0;
  // Rounds that undo, open, close or skip do not count, so the run really makes 2000 edits.
  while (edits < 2000) {
    int what = pick(100);
    if (levels.empty() && what < 10) {
      if (pick(2) && pos > 0) {
        ASSERT_EQ(UndoSysUndo(pick(2)), 1);
        event("0");
        --pos;
      } else if (pos + 1 < history.size()) {
        ASSERT_EQ(UndoSysRedo(pick(2)), 1);
        event("1");
        ++pos;
      }
      // With nothing to redo the state stays as it is, and the checks below are made anyway.
      cur = history[pos];
      ASSERT_EQ(Read(real), cur) << "after undo/redo, edit " << edits;
      ASSERT_EQ(UndoNumUndo(), (int32_t)pos);
      ASSERT_EQ(UndoNumRedo(), (int32_t)(history.size() - 1 - pos));
      continue;
    }
    // Edits need a block, so one is opened whenever none is. Otherwise blocks nest up to five
    // deep.
    if (levels.empty() || (what < 22 && levels.size() < 5)) {
      bool pending = pick(2);
      int32_t author = levels.empty() ? pick(2) : 0;
      ASSERT_EQ(Catch([&] {
                  UndoBlock_BeginByAuthor(pending ? UNDO_BLOCK_PENDING : UNDO_BLOCK_COMPLETE,
                                          nullptr, nullptr, author);
                }),
                0);
      if (levels.empty()) {
        event(pending ? "10" : "10 2");
        outerAuthor = author;
        trace.clear();
      }
      trace += std::string(pending ? "P(" : "C(");
      // A complete block inside a pending one is pending too, so the model has to defer its edits.
      // The call looks at the enclosing level because the new one is not on the list yet.
      levels.push_back({pending || deferring(), cur, {}, 0});
      continue;
    }
    // Closing gets likelier with depth: with one block open it takes 14 of 100 draws, with five
    // all those below 92.
    if (what < 22 + 14 * (int)levels.size()) {
      bool ab = pick(8) == 0;
      trace += ab ? "A) " : ") ";
      close(ab);
      ASSERT_EQ(Read(real), cur) << "after a close, edit " << edits << trace;
      continue;
    }
    int kind = pick(10);
    // Kinds 5 and up change arrays, and they wait until no array edit is left in a pending block.
    if (kind >= 5 && ordBusy())
      continue;
    if (kind >= 8 && deferring())
      continue;  // sorted edits and replacements only where they are made at once
    edits++;
    if (kind == 0) {
      int i = pick(4), v = pick(1000);
      trace += "i" + std::to_string(i) + "=" + std::to_string(v) + " ";
      UndoableSetInt(&real.ints[i], v);
      edit([=](Model &m) { m.ints[i] = v; }, false);
    } else if (kind == 1) {
      int i = pick(2);
      std::optional<std::string> text;
      if (pick(4))
        text = "s" + std::to_string(pick(100));
      UndoableSetString(&real.strs[i], text ? text->c_str() : nullptr);
      edit([=](Model &m) { m.strs[i] = text; }, false);
    } else if (kind == 2) {
      // The start is at most 11 and the length at most 4, so the copy stays within the 16 bytes.
      int at = pick(12), n = 1 + pick(4);
      unsigned char src[4];
      for (int k = 0; k < n; k++)
        src[k] = (unsigned char)pick(256);
      UndoableMemCopy(real.bytes + at, src, (size_t)n);
      // The operation may run long after src has gone, so it holds a copy of the bytes.
      std::vector<unsigned char> copy(src, src + n);
      edit([=](Model &m) { memcpy(m.bytes + at, copy.data(), copy.size()); }, false);
    } else if (kind == 3) {
      int v = pick(1000);
      // Counted before the call, because from then on either the slot or the history owns the
      // token and releases it.
      gLiveTokens++;
      UndoableSetPointerF(&real.token, new int(v), ReleaseToken);
      edit([=](Model &m) { m.token = v; }, false);
    } else if (kind == 4) {
      void *target = &plainTargets[pick(3)];
      UndoableSetPointer(&real.plain, target);
      edit([=](Model &m) { m.plain = target; }, false);
    } else if (kind == 5) {
      // One more than the size, so that the place behind the last element is drawn too.
      int at = pick((int)cur.arr.size() + 1);
      intptr_t v = 1 + pick(50);
      ASSERT_EQ(Catch([&] { UndoableOrdInsert(&real.arr, (void *)v, nullptr, at, nullptr); }), 0);
      edit([=](Model &m) { m.arr.insert(m.arr.begin() + at, v); }, true);
    } else if (kind == 6) {
      if (cur.arr.empty())
        continue;
      int at = pick((int)cur.arr.size());
      UndoableOrdRemove(&real.arr, at, nullptr);
      edit([=](Model &m) { m.arr.erase(m.arr.begin() + at); }, true);
    } else if (kind == 7) {
      if (cur.arr.size() < 2)
        continue;
      int a = pick((int)cur.arr.size()), b = pick((int)cur.arr.size());
      UndoableOrdExchange(&real.arr, a, b);
      edit(
          [=](Model &m) {
            // The target index applies after the removal, which matches the moving that
            // UndoableOrdExchange does.
            intptr_t moving = m.arr[a];
            m.arr.erase(m.arr.begin() + a);
            m.arr.insert(m.arr.begin() + b, moving);
          },
          true);
    } else if (kind == 8) {
      intptr_t v = 1 + pick(60);
      // Gives the place of the value or the place where it belongs, so it serves both the deletion
      // and the insertion. With only 60 values both cases come up.
      auto it = std::lower_bound(cur.sorted.begin(), cur.sorted.end(), v);
      if (it != cur.sorted.end() && *it == v) {
        UndoableOrdDelete(&real.sorted, (void *)v, CompareInts, nullptr);
        // The model is changed directly, as this kind of edit is skipped in pending blocks and so
        // is made at once.
        cur.sorted.erase(it);
      } else {
        UndoableOrdInsert(&real.sorted, (void *)v, CompareInts, 0, nullptr);
        cur.sorted.insert(it, v);
      }
    } else {
      Ord other = {};
      std::vector<intptr_t> next = cur.arr;
      // The new contents differ by one insertion and sometimes one removal, so the recorded run
      // can lie anywhere in the array and change its length.
      if (!next.empty() && pick(2))
        next.erase(next.begin() + pick((int)next.size()));
      next.insert(next.begin() + pick((int)next.size() + 1), 1 + pick(50));
      for (intptr_t v : next)
        OrdAppend(&other, (void *)v);
      UndoableOrdReplace(&real.arr, &other);
      OrdFree(&other);
      cur.arr = next;
    }
    // Checked after every edit, so a failure names the step that caused it and not a later one.
    ASSERT_EQ(Read(real), cur) << "edit " << edits;
  }
  while (!levels.empty())
    close(false);
  ASSERT_EQ(Read(real), cur);
  // Makes sure that the random choices really closed many outermost blocks, as undo works on
  // those.
  EXPECT_GT(outermostBlocks, 100);
  // Undo all gives the first state, redo all the last.
  while (UndoSysUndo(0))
    event("0");
  EXPECT_EQ(Read(real), history.front());
  while (UndoSysRedo(0))
    event("1");
  EXPECT_EQ(Read(real), history.back());
  // The list was not read during the run, so this compares the events of the whole test in order.
  EXPECT_EQ(Events(), expected);
  // The history still holds tokens that were replaced, so it has to go before the tokens are
  // counted.
  UndoSysClear();
  EXPECT_EQ(gLiveTokens, real.token ? 1 : 0);  // every token out of place was released
  if (real.token)
    ReleaseToken(real.token);
  for (char *s : real.strs)
    StringFree(s);
  OrdFree(&real.arr);
  OrdFree(&real.sorted);
}

}  // namespace
