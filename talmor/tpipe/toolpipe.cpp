/*
** Tool pipes: nodes sorted by their tasks' order keys, queries, undoable
** adding, removing and moving, activation, the ".last" snapshot and the
** tool evaluation context.
**
** Every change is a record whose application toggles it: the add and
** remove record between "the node is in the pipe" and "it is out", the
** move record between two places, the snapshot record between two
** contents.  A change makes its record, applies it and hands it to the
** undo system while the undo state records; otherwise it frees it at
** once.  A failure frees the record, takes an applied change back and is
** passed on.  Applications allocate everything they need before they
** touch the pipe, so a failure inside one leaves the pipe as it was.
*/
#include <brevik/heap.h>
#include <brevik/ordinal.h>
#include <brevik/plug.h>
#include <brevik/undo.h>

#include "talmor/eval.h"
#include "talmor/svec.h"
#include "tpipe/tpipeint.h"

/* ---- Nodes ---------------------------------------------------------------------------------------- */

int32_t TPipe_Recording(void) {
  // Only the COMPLETE state counts as recording. In any other state Hand frees the record straight
  // after applying it, so the change stays but cannot be undone.
  return (UndoSysState() & UNDO_STATE_RECMASK) == UNDO_STATE_COMPLETE;
}

// An index outside 0..count-1 or a null pipe gives null without reporting anything. The searches
// rely on this, passing on the -1 of IndexOfName or IndexOfTool unchecked. The negative test must
// come before the unsigned cast.
ToolPipeNode *TPipe_Node(ToolPipe *pipe, int32_t index) {
  if (!pipe || index < 0 || (uint32_t)index >= pipe->nodes.count)
    return NULL;
  return (ToolPipeNode *)pipe->nodes.elements[index];
}

// Frees the two strings and drops the two references the node holds, but leaves the preset alone,
// since the node only points at it. The node must already be out of its pipe's array, or the array
// keeps a dangling pointer.
void TPipe_NodeFree(ToolPipeNode *node) {
  if (!node)
    return;
  StringFree(node->name);
  StringFree(node->orderKey);
  XObjectRelease(node->attrs);
  XObjectRelease(node->tool);
  FreeHeap(node, sizeof *node);
}

void TPipe_NodeFreeArm(void *node) { TPipe_NodeFree((ToolPipeNode *)node); }

void TPipe_ReleaseArm(void *object) { XObjectRelease((XObject)object); }

// Builds a node outside any pipe, holding its own reference to the tool, so the caller keeps the
// one it passed in and must still release it. Null comes back only when a failure has been passed
// on.
ToolPipeNode *TPipe_NodeMake(XObject tool, const char *name) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ToolPipeNode *n = (ToolPipeNode *)StdAlloc(sizeof *n);
  // Armed before the fields are filled, so a failure in any later call frees the node with
  // whatever it has gathered. Code 0 arms for failure only; the normal CkptEnd leaves the node
  // alive for the caller.
  CkptArm1(0, TPipe_NodeFreeArm, n);
  n->tool = XObjectAddRef(tool);
  n->attrs = XObjectQuery(tool, gTP.attributes);
  n->name = StringCopy(name);
  const char *key = XCOM_METHOD(tool, TOOL2_SLOT_ORDER, Tool2OrderMethod)(tool);
  // A tool without an order key gets the empty string, which sorts ahead of every other key and
  // keeps strcmp in TPipe_InsertByKey away from null.
  n->orderKey = StringCopy(key ? key : "");
  n->task = XCOM_METHOD(tool, TOOL2_SLOT_TASK, Tool2TaskMethod)(tool);
  n->flags = TOOLNODE_NEW;
  CkptEnd();
  return n;
}

// Frees the nodes and the array but not the ToolPipe itself, so it also serves the pipes that live
// on the stack in CopyNodes and SnapRecordApply.
void TPipe_PipeEmpty(ToolPipe *pipe) {
  for (uint32_t i = 0; i < pipe->nodes.count; i++)
    TPipe_NodeFree((ToolPipeNode *)pipe->nodes.elements[i]);
  OrdFree(&pipe->nodes);
}

// Relies on the keys already being in ascending order. Passing over equal keys puts a newcomer
// behind its equals: with keys "A", "C", "C", a new "C" lands at 3 and a new "B" at 1.
void TPipe_InsertByKey(ToolPipe *pipe, ToolPipeNode *node) {
  uint32_t at = 0;
  while (at < pipe->nodes.count &&
         strcmp(((ToolPipeNode *)pipe->nodes.elements[at])->orderKey, node->orderKey) <= 0)
    at++;
  OrdInsertX(&pipe->nodes, node, (int)at);
}

// Gives the first match, or -1. The null test sits in the loop condition, so a null name ends the
// search at once instead of reaching strcmp.
static int32_t IndexOfName(ToolPipe *pipe, const char *name) {
  for (uint32_t i = 0; name && i < pipe->nodes.count; i++)
    if (strcmp(((ToolPipeNode *)pipe->nodes.elements[i])->name, name) == 0)
      return (int32_t)i;
  return -1;
}

// Compares object pointers, not names, so a second object of the same tool is not found.
static int32_t IndexOfTool(ToolPipe *pipe, XObject tool) {
  for (uint32_t i = 0; tool && i < pipe->nodes.count; i++)
    if (((ToolPipeNode *)pipe->nodes.elements[i])->tool == tool)
      return (int32_t)i;
  return -1;
}

/* The node at index, or the failed check "index out of range" with what and null. */
static ToolPipeNode *Checked(ToolPipe *pipe, int32_t index, const char *what) {
  ToolPipeNode *n = TPipe_Node(pipe, index);
  if (!n)
    TPIPE_FAIL_LINE("index out of range", what);
  return n;
}

/* The node's vector type (no reference). */
static XObject VTypeOf(ToolPipeNode *n) {
  return XCOM_METHOD(n->tool, TOOL2_SLOT_VTYPE, Tool2VTypeMethod)(n->tool);
}

/* What a's tool writes and b's reads, as VTypeIntersect gives it (read and write exchanged). */
static uint32_t Feeds(XObject a, XObject b) { return a && b ? VTypeIntersect(a, b, 1) : 0; }

// Asks the nodes, last to first, whether they take the task over. Nodes whose own task it is are
// passed over, and only bit 0 of a tool's answer counts.
int32_t TPipe_TaskClaimed(ToolPipe *pipe, uint32_t task) {
  for (int32_t i = (int32_t)pipe->nodes.count - 1; i >= 0; i--) {
    ToolPipeNode *n = (ToolPipeNode *)pipe->nodes.elements[i];
    if (n->task != task &&
        (XCOM_METHOD(n->tool, TOOL2_SLOT_TASKTEST, Tool2TaskTestMethod)(n->tool, task) & 1u))
      return 1;
  }
  return 0;
}

/* ---- Handing a record to the undo system ----------------------------------------------------------- */

typedef void (*RecordApply)(void *record);
typedef void (*RecordFree)(void *record);

// Carries a record together with its apply function through the single pointer that a failure
// handler receives. It lives on Hand's stack, so it is valid only while Hand's frame is open.
struct Handing {
  RecordApply apply;
  void *record;
};

// Works as an undo because applying a record a second time reverses the first application.
static void RevertArm(void *h) {
  Handing *x = (Handing *)h;
  x->apply(x->record);
}

/*
** Applies record and hands it to the undo system (as a done action whose
** every later call toggles it) while recording, else frees it.  1; a
** failure takes an applied change back, frees the record and is passed on
** (0 when there is no frame to take it).
*/
static int32_t Hand(void *record, RecordApply apply, UndoApplyFunc undoApply,
                    UndoFreeFunc undoFree, RecordFree release) {
  Handing h = {apply, record};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  // The record is Hand's from here on, so callers must not free it after the call, whatever the
  // outcome.
  CkptArm1(0, release, record);
  apply(record);
  if (TPipe_Recording()) {
    // Armed only once the change has been made. A failure inside apply has left the pipe
    // untouched, and reverting then would make the very change that failed.
    CkptArm1(0, RevertArm, &h);
    UndoVirtualSafe();
    UndoAddComplete(0, undoApply, record, undoFree);
    CkptEnd();
    return 1;
  }
  // The frame ends first, which drops the armed release; the explicit release below is then the
  // only one.
  CkptEnd();
  release(record);
  return 1;
}

/* ---- Adding and removing ----------------------------------------------------------------------------- */

static void AddRecordFree(void *p) {
  TPipeAddRecord *r = (TPipeAddRecord *)p;
  StringFree(r->name);
  XObjectRelease(r->tool);
  FreeHeap(r, sizeof *r);
}


/* State 0 or 2: the node goes in; state 1: it goes out. */
static void AddRecordApply(void *p) {
  TPipeAddRecord *r = (TPipeAddRecord *)p;
  ToolPipe *pipe = r->pipe;
  // State 1 means the node is in the pipe. An add record runs through states 0, 1, 2, 1 and so on;
  // a remove record starts at 1 and runs 1, 2, 1.
  if (r->state == 1) {
    // Looked up by name each time, because other changes may have shifted the index since the last
    // application. If the node is gone the state still advances, so later calls keep alternating.
    int32_t i = IndexOfName(pipe, r->name);
    if (i >= 0)
      TPipe_NodeFree((ToolPipeNode *)OrdRemove(&pipe->nodes, NULL, i));
    r->state = 2;
    return;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // An add record carries its tool, but a record from ToolPipeRemove has none, so putting that
  // node back gets a tool by name. The record does not keep the tool found this way.
  XObject tool = r->tool;
  if (!tool) {
    tool = ToolByName(r->name);
    if (!tool) {
      TPIPE_FAIL_LINE("no tool of the name:", r->name);
      CkptRecover(KXe_NOTFOUND);
    }
    // Code 1 releases at the end of the frame on success as well as on failure: the node takes its
    // own reference, so this one is surplus in both cases.
    CkptArm1(1, TPipe_ReleaseArm, tool);
  }
  ToolPipeNode *n = TPipe_NodeMake(tool, r->name);
  CkptArm1(0, TPipe_NodeFreeArm, n);
  /* Room first: the nodes that leave below keep it, so the insertion cannot fail. */
  OrdIncrementMax(&pipe->nodes, 1);
  TPipe_RetireName(pipe, n->name, n->task);
  // The task is cleared before the insertion, so the new node is not yet in the pipe and cannot be
  // swept out with the others. Tasks that cooperate may have several nodes side by side.
  if (!ToolPipeTaskCooperates(n->task))
    TPipe_ClearTask(pipe, n->task, 0);
  // Replaces what TPipe_NodeMake set, so a node coming back after a removal gets its former preset
  // and its former flags without the TOOLNODE_RUNTIME bits.
  n->preset = r->preset;
  n->flags = r->flags;
  TPipe_InsertByKey(pipe, n);
  r->state = 1;
  CkptEnd();
}

static void AddRecordUndo(void *p, int32_t, void *) { AddRecordApply(p); }
static void AddRecordUndoFree(void *p, int32_t) { AddRecordFree(p); }

/* ---- Moving ------------------------------------------------------------------------------------------- */

static void MoveRecordFree(void *p) {
  TPipeMoveRecord *r = (TPipeMoveRecord *)p;
  StringFree(r->key);
  XObjectRelease(r->tool);
  FreeHeap(r, sizeof *r);
}

/* The node holding the tool goes to the record's index with the record's key; the record keeps where it was. */
static void MoveRecordApply(void *p) {
  TPipeMoveRecord *r = (TPipeMoveRecord *)p;
  // The node is found by its tool, not by a stored position. If that tool is no longer in the
  // pipe, nothing happens and the record stays as it is.
  int32_t j = IndexOfTool(r->pipe, r->tool);
  if (j < 0)
    return;
  ToolPipeNode *n = (ToolPipeNode *)r->pipe->nodes.elements[j];
  OrdExchange(&r->pipe->nodes, j, r->index);
  // The key pointers change hands without allocation, so this step cannot fail. The record now
  // owns the old key, and MoveRecordFree frees whichever key it holds at the end.
  char *key = n->orderKey;
  n->orderKey = r->key;
  r->key = key;
  // Storing the former index makes the next application the reverse one. A tool moved from 3 to 1
  // leaves 3 in the record, and the next call takes it from 1 back to 3.
  r->index = j;
}

static void MoveRecordUndo(void *p, int32_t, void *) { MoveRecordApply(p); }
static void MoveRecordUndoFree(void *p, int32_t) { MoveRecordFree(p); }

/* ---- The snapshot ---------------------------------------------------------------------------------------- */

static void SnapRecordFree(void *p) {
  TPipeSnapRecord *r = (TPipeSnapRecord *)p;
  // The backup came from ToolPipeCreate and is listed in gTP.pipes, so it must go through
  // ToolPipeDestroy rather than be freed directly.
  ToolPipeDestroy(r->backup);
  FreeHeap(r, sizeof *r);
}

/* Appends copies of every node of from to to; nothing is appended when one copy fails. */
static void CopyNodes(ToolPipe *to, ToolPipe *from) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ToolPipe staged = {};
  CkptArm1(0, [](void *s) { TPipe_PipeEmpty((ToolPipe *)s); }, &staged);
  for (uint32_t i = 0; i < from->nodes.count; i++) {
    ToolPipeNode *c = ToolPipeNodeCopy((ToolPipeNode *)from->nodes.elements[i], NULL);
    if (!c)
      CkptRecover(KXe_FAILED);
    CkptArm1(0, TPipe_NodeFreeArm, c);
    OrdAppend(&staged.nodes, c);
  }
  // Room for all the copies is made in one step, so the appends below cannot fail and leave the
  // target with only some of them.
  OrdIncrementMax(&to->nodes, staged.nodes.count);
  for (uint32_t i = 0; i < staged.nodes.count; i++)
    OrdAppend(&to->nodes, staged.nodes.elements[i]);
  // Frees only the staging array; the nodes it pointed at now belong to the target pipe.
  OrdFree(&staged.nodes);
  CkptEnd();
}

/* State 0: the backup takes the snapshot's nodes and the snapshot copies of the source's; 1: back; 2: again 1. */
static void SnapRecordApply(void *p) {
  TPipeSnapRecord *r = (TPipeSnapRecord *)p;
  ToolPipe *last = TPipe_LastRecord()->pipe;
  if (r->state == 0) {
    ToolPipe fresh = {};
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    CkptArm1(0, [](void *s) { TPipe_PipeEmpty((ToolPipe *)s); }, &fresh);
    // The copies are complete before the snapshot or the backup is touched. This also holds when
    // the source is the snapshot pipe itself, whose nodes are still in place here.
    CopyNodes(&fresh, r->source);
    CkptEnd();
    TPipe_PipeEmpty(r->backup);
    // The old array is handed over whole, not copied, and the next line gives the snapshot another
    // one, so no two pipes are left owning the same nodes.
    r->backup->nodes = last->nodes;
    last->nodes = fresh.nodes;
    r->state = 1;
  } else if (r->state == 1) {
    ToolPipe fresh = {};
    // Going back copies the backup instead of handing it over, so the backup stays filled. The
    // copy is made before the snapshot is emptied, so a failure leaves the old contents.
    CopyNodes(&fresh, r->backup);
    TPipe_PipeEmpty(last);
    last->nodes = fresh.nodes;
    r->state = 2;
  } else {
    r->state = 1;
  }
}

static void SnapRecordUndo(void *p, int32_t, void *) { SnapRecordApply(p); }
static void SnapRecordUndoFree(void *p, int32_t) { SnapRecordFree(p); }

// Switches the node off, and with it the active earlier nodes whose packets it reads. The index
// must be valid, since it is not checked here; ToolPipeDeactivate checks it first.
void TPipe_Deactivate(ToolPipe *pipe, int32_t index) {
  ToolPipeNode *n = (ToolPipeNode *)pipe->nodes.elements[index];
  if (!(n->flags & TOOLNODE_ACTIVE))
    return;
  n->flags &= ~(TOOLNODE_ACTIVE | TOOLNODE_DEPENDENCY);
  XObject mine = VTypeOf(n);
  for (int32_t j = 0; j < index; j++) {
    ToolPipeNode *d = (ToolPipeNode *)pipe->nodes.elements[j];
    if (!(d->flags & TOOLNODE_ACTIVE))
      continue;
    // A feeder that was activated in its own right stays on unless it shares this node's preset;
    // one switched on as a dependency passes this test whatever its preset.
    if (!(d->flags & TOOLNODE_DEPENDENCY) && d->preset != n->preset)
      continue;
    // Preset-only feeders stay on for a node of another preset, even when they carry the
    // dependency flag.
    if ((d->flags & TOOLNODE_PRESETONLY) && d->preset != n->preset)
      continue;
    if (Feeds(VTypeOf(d), mine) & VTYPE_READ)
      d->flags &= ~TOOLNODE_RUNTIME;
  }
}

extern "C" {

/* ---- Creation -------------------------------------------------------------------------------------------- */

ToolPipe *ToolPipeCreate(void) {
  TPIPE_MAIN();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ToolPipe *pipe = (ToolPipe *)StdAlloc(sizeof(ToolPipe));
  CkptArm2PS(0, StdFreeArm, pipe, sizeof *pipe);
  // gTP.pipes lists the pipes made here, backups of snapshots included. If the append fails, the
  // armed free gives the memory back.
  OrdAppend(&gTP.pipes, pipe);
  CkptEnd();
  return pipe;
}

void ToolPipeDestroy(ToolPipe *pipe) {
  TPIPE_MAIN();
  if (!pipe)
    return;
  // Taken off the list before it is freed, so gTP.pipes does not keep a pointer to dead memory.
  OrdRemoveElt(&gTP.pipes, pipe);
  TPipe_PipeEmpty(pipe);
  FreeHeap(pipe, sizeof *pipe);
}

/* ---- Changes ----------------------------------------------------------------------------------------------- */

XObject ToolPipeAdd(ToolPipe *pipe, const char *name) {
  TPIPE_MAIN();
  if (!pipe || !name)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject tool = ToolByName(name);
  // An unknown name gives null without raising a failure, unlike the same lookup in
  // AddRecordApply, where the undo system needs the node back.
  if (!tool) {
    CkptEnd();
    return NULL;
  }
  CkptArm1(0, TPipe_ReleaseArm, tool);
  TPipeAddRecord *r = (TPipeAddRecord *)StdAlloc(sizeof *r);
  CkptArm2PS(0, StdFreeArm, r, sizeof *r);
  r->name = StringCopy(name);
  // All that can fail here is done. From now on the record owns the name and the tool reference,
  // and Hand's release covers both.
  CkptEnd();
  r->pipe = pipe;
  r->tool = tool;
  // The state is not set here: the record relies on StdAlloc giving zeroed memory, 0 being the
  // state whose application inserts the node.
  r->flags = TOOLNODE_NEW;
  // The tool is returned without a reference for the caller. When nothing is recorded Hand has
  // already freed the record and its reference, and the node's own reference is what keeps the
  // tool alive.
  return Hand(r, AddRecordApply, AddRecordUndo, AddRecordUndoFree, AddRecordFree) ? tool : NULL;
}

void ToolPipeRemove(ToolPipe *pipe, int32_t index) {
  TPIPE_MAIN();
  ToolPipeNode *n = Checked(pipe, index, "ToolPipeRemove():");
  if (!n)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TPipeAddRecord *r = (TPipeAddRecord *)StdAlloc(sizeof *r);
  CkptArm2PS(0, StdFreeArm, r, sizeof *r);
  // The name must be a copy, because applying the record frees the node together with its strings.
  r->name = StringCopy(n->name);
  CkptEnd();
  r->pipe = pipe;
  r->preset = n->preset;
  // Activation does not survive a removal: the runtime bits are dropped here, so undoing it brings
  // the node back without them.
  r->flags = n->flags & ~TOOLNODE_RUNTIME;
  // Starting in state 1 makes the first application take the node out.
  r->state = 1;
  Hand(r, AddRecordApply, AddRecordUndo, AddRecordUndoFree, AddRecordFree);
}

/*
** The moved node's new key lies between those of its neighbours at the
** destination (taken after the node is out), so the keys stay ascending
** and later adds land where their keys say.  Equal neighbours give the
** node their key.
*/
int32_t ToolPipeMove(ToolPipe *pipe, XObject tool, int32_t newIndex) {
  // Gives the index the tool had before the move, or -1 when nothing could be moved. A pipe of one
  // node answers 0 without looking at the tool.
  TPIPE_MAIN();
  if (!pipe)
    return -1;
  int32_t count = (int32_t)pipe->nodes.count;
  if (newIndex < 0 || newIndex >= count)
    return -1;
  if (count == 1)
    return 0;
  int32_t i = IndexOfTool(pipe, tool);
  if (i < 0)
    return -1;
  if (i == newIndex)
    return i;
  ToolPipeNode *const *nodes = (ToolPipeNode *const *)pipe->nodes.elements;
  /* Neighbours at newIndex once the node at i is out. */
  int32_t before = newIndex - 1, after = newIndex;
  // Positions at or past i shift up by one in the array as it still stands. Moving 1 to 3 of five
  // gives neighbours 3 and 4; moving 3 to 1 gives 0 and 1.
  if (before >= i)
    before++;
  if (after >= i)
    after++;
  const char *lower = before >= 0 ? nodes[before]->orderKey : "";
  // An empty string stands for no neighbour on that side, as when a node moves to the last place
  // and after equals count.
  const char *upper = after < count ? nodes[after]->orderKey : "";
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return -1;
  }
  // Sized by the longer neighbour, so the plain copy of lower always fits with its terminator, and
  // a generated key has some space to grow.
  size_t room = (strlen(lower) > strlen(upper) ? strlen(lower) : strlen(upper)) + 4;
  TPipeMoveRecord *r = (TPipeMoveRecord *)StdAlloc(sizeof *r);
  CkptArm2PS(0, StdFreeArm, r, sizeof *r);
  char *made = (char *)StdAlloc(room);
  // The work buffer is freed on success too. The record gets a StringCopy of it because
  // MoveRecordFree gives the key to StringFree.
  CkptArm2PS(1, StdFreeArm, made, room);
  // Without a gap between the two keys none can be generated, so the node shares the lower one;
  // equal keys still count as ascending. With no upper neighbour the generator always runs.
  if (upper[0] && strcmp(lower, upper) >= 0)
    strcpy(made, lower);
  else
    OrdinalGenerate(lower, upper, made);
  r->key = StringCopy(made);
  CkptEnd();
  r->pipe = pipe;
  // The reference keeps the tool alive as long as the record. MoveRecordApply matches by pointer,
  // so the address must not be reused by another tool meanwhile.
  r->tool = XObjectAddRef(tool);
  r->index = newIndex;
  return Hand(r, MoveRecordApply, MoveRecordUndo, MoveRecordUndoFree, MoveRecordFree) ? i : -1;
}

/* ---- Queries ----------------------------------------------------------------------------------------------- */

int32_t ToolPipeCount(ToolPipe *pipe) {
  TPIPE_MAIN();
  return pipe ? (int32_t)pipe->nodes.count : 0;
}

int32_t ToolPipeNodeCount(ToolPipe *pipe) {
  TPIPE_MAIN();
  return pipe ? (int32_t)pipe->nodes.count : 0;
}

XObject ToolPipeTool(ToolPipe *pipe, int32_t index) {
  TPIPE_MAIN();
  ToolPipeNode *n = Checked(pipe, index, "ToolPipeTool():");
  // A borrowed pointer: the node keeps the reference, so a caller that needs the tool beyond the
  // node's life must add its own.
  return n ? n->tool : NULL;
}

XObject ToolPipeAttrs(ToolPipe *pipe, int32_t index) {
  TPIPE_MAIN();
  ToolPipeNode *n = Checked(pipe, index, "ToolPipeAttrs():");
  return n ? n->attrs : NULL;
}

uint32_t ToolPipeTask(ToolPipe *pipe, int32_t index) {
  TPIPE_MAIN();
  ToolPipeNode *n = Checked(pipe, index, "ToolPipeTask():");
  return n ? n->task : 0;
}

const char *ToolPipeName(ToolPipe *pipe, int32_t index) {
  TPIPE_MAIN();
  ToolPipeNode *n = Checked(pipe, index, "ToolPipeName():");
  // A bad index gives a printable placeholder, not null, so callers cannot detect it with a null
  // test; ToolPipeNodeName gives null instead.
  return n ? n->name : "NO_TOOL";
}

const char *ToolPipePresetName(ToolPipe *pipe, int32_t index) {
  TPIPE_MAIN();
  ToolPipeNode *n = Checked(pipe, index, "ToolPipePresetName():");
  if (!n)
    return NULL;
  // A node without a preset, or with an unnamed one, falls back to its own name.
  return n->preset && n->preset->name ? n->preset->name : n->name;
}

uint32_t ToolPipeFlags(ToolPipe *pipe, int32_t index) {
  TPIPE_MAIN();
  ToolPipeNode *n = TPipe_Node(pipe, index);
  return n ? n->flags : 0;
}

uint32_t ToolPipeFlagsG(ToolPipe *pipe, int32_t index) {
  TPIPE_MAIN();
  ToolPipeNode *n = TPipe_Node(pipe, index);
  // The global flags come through even when the index is bad, so a nonzero result does not prove
  // that the node exists.
  return (n ? n->flags : 0) | gTP.globalFlags;
}

void ToolPipeSetFlags(ToolPipe *pipe, int32_t index, uint32_t flags) {
  TPIPE_MAIN();
  ToolPipeNode *n = Checked(pipe, index, "ToolPipeSetFlags():");
  // Replaces the whole word, activation bits included, without an undo record. To change one bit,
  // read the flags first and pass the rest back.
  if (n)
    n->flags = flags;
}

void ToolPipeSetPresetFlags(ToolPipe *pipe, int32_t index, uint32_t flags) {
  TPIPE_MAIN();
  ToolPipeNode *n = Checked(pipe, index, "ToolPipeSetPresetFlags():");
  // Only a preset that lives in a different pipe is followed; the node in this pipe is not
  // changed.
  if (!n || !n->preset || !n->preset->pipe || n->preset->pipe == pipe)
    return;
  ToolPipe *other = n->preset->pipe;
  // The counterpart is found by name. If the other pipe has none, the -1 ends in the index check
  // of ToolPipeSetFlags, which reports it.
  ToolPipeSetFlags(other, IndexOfName(other, n->name), flags);
}

uint32_t ToolPipeGlobalFlags(void) {
  TPIPE_MAIN();
  return gTP.globalFlags;
}

void ToolPipeSetGlobalFlags(uint32_t flags) {
  TPIPE_MAIN();
  gTP.globalFlags = flags;
}

uint32_t ToolPipeUserFlags(ToolPipe *pipe) {
  TPIPE_MAIN();
  return pipe ? pipe->userFlags : 0;
}

void ToolPipeSetUserFlags(ToolPipe *pipe, uint32_t flags) {
  TPIPE_MAIN();
  if (pipe)
    pipe->userFlags = flags;
}

/* ---- Searches ---------------------------------------------------------------------------------------------- */

XObject ToolPipeLookupTool(ToolPipe *pipe, const char *name) {
  TPIPE_MAIN();
  ToolPipeNode *n = pipe ? TPipe_Node(pipe, IndexOfName(pipe, name)) : NULL;
  return n ? n->tool : NULL;
}

int32_t ToolPipeNameIndex(ToolPipe *pipe, const char *name) {
  TPIPE_MAIN();
  return pipe ? IndexOfName(pipe, name) : -1;
}

const char *ToolPipeFindName(ToolPipe *pipe, XObject tool) {
  TPIPE_MAIN();
  ToolPipeNode *n = pipe ? TPipe_Node(pipe, IndexOfTool(pipe, tool)) : NULL;
  return n ? n->name : NULL;
}

int32_t ToolPipeFindIndex(ToolPipe *pipe, XObject tool) {
  TPIPE_MAIN();
  return pipe ? IndexOfTool(pipe, tool) : -1;
}

int32_t ToolPipeHasTask(ToolPipe *pipe, uint32_t task, int32_t *index) {
  TPIPE_MAIN();
  // Searches from the front and writes *index only on a hit, so after a 0 the caller's variable
  // still holds its former value.
  for (uint32_t i = 0; pipe && i < pipe->nodes.count; i++)
    if (((ToolPipeNode *)pipe->nodes.elements[i])->task == task) {
      if (index)
        *index = (int32_t)i;
      return 1;
    }
  return 0;
}

int32_t ToolPipeHasActor(ToolPipe *pipe, int32_t *index) {
  TPIPE_MAIN();
  // Searches from the back, so the last actor in the pipe is reported. A null pipe starts at -1
  // and skips the loop.
  for (int32_t i = pipe ? (int32_t)pipe->nodes.count - 1 : -1; i >= 0; i--) {
    uint32_t t = ((ToolPipeNode *)pipe->nodes.elements[i])->task;
    if (t == TOOL_CODE('A', 'C', 'T', 'R') || t == TOOL_CODE('E', 'F', 'F', 'R') ||
        t == TOOL_CODE('P', 'A', 'T', 'H') || t == TOOL_CODE('P', 'T', 'C', 'L')) {
      if (index)
        *index = i;
      return 1;
    }
  }
  return 0;
}

int32_t ToolPipeIsAutoActive(ToolPipe *pipe, int32_t *index) {
  TPIPE_MAIN();
  for (int32_t i = pipe ? (int32_t)pipe->nodes.count - 1 : -1; i >= 0; i--)
    if (((ToolPipeNode *)pipe->nodes.elements[i])->flags & TOOLNODE_AUTOACTIVE) {
      if (index)
        *index = i;
      return 1;
    }
  return 0;
}

int32_t ToolPipeNodeHasToolOp(ToolPipeNode *node) {
  TPIPE_MAIN();
  if (!node)
    return 0;
  Server *s = HostLookupServer("tool2", node->name, 0);
  // The answer comes from the server registered under the node's name, not from the tool object,
  // and rests on the tag being present, not on its value.
  return s && ServerGetInfoTag(s, "tool.useToolOp") ? 1 : 0;
}

int32_t ToolPipeHasToolOp(ToolPipe *pipe) {
  TPIPE_MAIN();
  for (uint32_t i = 0; pipe && i < pipe->nodes.count; i++)
    if (ToolPipeNodeHasToolOp((ToolPipeNode *)pipe->nodes.elements[i]))
      return 1;
  return 0;
}

/* ---- Packet flow ------------------------------------------------------------------------------------------- */

int32_t ToolPipeIsRequired(ToolPipe *pipe, int32_t index) {
  TPIPE_MAIN();
  ToolPipeNode *n = Checked(pipe, index, "ToolPipeIsRequired():");
  if (!n)
    return 0;
  // The actor is required by definition, with no look at what follows it. ToolPipeIsUsed gives the
  // opposite answer for it.
  if (n->task == TOOL_CODE('A', 'C', 'T', 'R'))
    return 1;
  XObject mine = VTypeOf(n);
  for (uint32_t j = (uint32_t)index + 1; j < pipe->nodes.count; j++) {
    uint32_t f = Feeds(mine, VTypeOf((ToolPipeNode *)pipe->nodes.elements[j]));
    // A reader that also reports VTYPE_EXTRA does not make the node required, though
    // ToolPipeIsUsed still counts it as a use.
    if ((f & VTYPE_READ) && !(f & VTYPE_EXTRA))
      return 1;
  }
  return 0;
}

int32_t ToolPipeIsUsed(ToolPipe *pipe, int32_t index, uint32_t mask) {
  TPIPE_MAIN();
  ToolPipeNode *n = Checked(pipe, index, "ToolPipeIsUsed():");
  if (!n || n->task == TOOL_CODE('A', 'C', 'T', 'R'))
    return 0;
  XObject mine = VTypeOf(n);
  for (uint32_t j = (uint32_t)index + 1; j < pipe->nodes.count; j++) {
    ToolPipeNode *later = (ToolPipeNode *)pipe->nodes.elements[j];
    // A mask of 0 takes every later node into account; otherwise a node needs at least one of the
    // mask's bits.
    if (mask && !(later->flags & mask))
      continue;
    if (Feeds(mine, VTypeOf(later)) & VTYPE_READ)
      return 1;
  }
  return 0;
}

// Shared by the two packet queries, which differ only in access: VTYPE_READ finds a node that uses
// the packet, VTYPE_WRITE one that sets it. A null pipe or packet gives 0.
static int32_t PacketFlow(ToolPipe *pipe, const char *packet, uint32_t mask, uint32_t access) {
  for (uint32_t i = 0; pipe && packet && i < pipe->nodes.count; i++) {
    ToolPipeNode *n = (ToolPipeNode *)pipe->nodes.elements[i];
    if (mask && !(n->flags & mask))
      continue;
    XObject type = VTypeOf(n);
    if (type && (VTypeTestName(type, packet) & access))
      return 1;
  }
  return 0;
}

int32_t ToolPipePacketUsed(ToolPipe *pipe, const char *packet, uint32_t mask) {
  TPIPE_MAIN();
  return PacketFlow(pipe, packet, mask, VTYPE_READ);
}

int32_t ToolPipePacketIsSet(ToolPipe *pipe, const char *packet, uint32_t mask) {
  TPIPE_MAIN();
  return PacketFlow(pipe, packet, mask, VTYPE_WRITE);
}

int32_t ToolPipeTaskShouldBeAttr(ToolPipe *pipe, uint32_t task) {
  TPIPE_MAIN();
  return pipe ? TPipe_TaskClaimed(pipe, task) : 0;
}

int32_t ToolPipeTaskCooperates(uint32_t task) {
  TPIPE_MAIN();
  // Tasks in this list may have several nodes in one pipe; for any other task, AddRecordApply
  // clears the task before it inserts a node.
  return task == TOOL_CODE('C', 'O', 'N', 'S') || task == TOOL_CODE('N', 'O', 'Z', 'L') ||
         task == TOOL_CODE('P', 'I', 'N', 'K') || task == TOOL_CODE('S', 'I', 'D', 'E') ||
         task == TOOL_CODE('S', 'N', 'A', 'P') || task == TOOL_CODE('W', 'G', 'H', 'T');
}

/* ---- Nodes ------------------------------------------------------------------------------------------------- */

ToolPipeNode *ToolPipeNodeByIndex(ToolPipe *pipe, int32_t index) {
  TPIPE_MAIN();
  return TPipe_Node(pipe, index);
}

XObject ToolPipeNodeGetTool(ToolPipeNode *node) {
  TPIPE_MAIN();
  return node ? node->tool : NULL;
}

const char *ToolPipeNodeName(ToolPipeNode *node) {
  TPIPE_MAIN();
  return node ? node->name : NULL;
}

uint32_t ToolPipeNodeTask(ToolPipeNode *node) {
  TPIPE_MAIN();
  return node ? node->task : 0;
}

uint32_t ToolPipeNodeEnabled(ToolPipeNode *node) {
  TPIPE_MAIN();
  return node ? node->flags & TOOLNODE_ENABLED : 0;
}

uint32_t ToolPipeNodeActive(ToolPipeNode *node) {
  TPIPE_MAIN();
  return node ? node->flags & TOOLNODE_ACTIVE : 0;
}

/* ---- Activation ----------------------------------------------------------------------------------------------- */

void ToolPipeClientActivate(ToolPipe *pipe, int32_t index, ToolPipeActivateFunc callback,
                            void *client) {
  TPIPE_MAIN();
  ToolPipeNode *n = TPipe_Node(pipe, index);
  // A node that is already active is left as it is, and the callback is not called.
  if (!n || (n->flags & TOOLNODE_ACTIVE))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject mine = VTypeOf(n);
  // Feeders are switched on in pipe order before the node itself. Only enabled, inactive ones
  // qualify, while the node asked for is not tested for TOOLNODE_ENABLED.
  for (int32_t j = 0; j < index; j++) {
    ToolPipeNode *d = (ToolPipeNode *)pipe->nodes.elements[j];
    if ((d->flags & TOOLNODE_ACTIVE) || !(d->flags & TOOLNODE_ENABLED))
      continue;
    if (!(Feeds(VTypeOf(d), mine) & VTYPE_READ))
      continue;
    if (callback)
      callback(client, j, 0);
    // Saves the flags as they were, so a failure in a later callback puts back every feeder
    // switched on so far.
    CkptArm2PI(0, CkptAssignInt, &d->flags, (int32_t)d->flags);
    d->flags |= TOOLNODE_ACTIVE | TOOLNODE_DEPENDENCY;
  }
  if (callback)
    callback(client, index, 1);
  // Asked for directly, the node loses any dependency mark, which TPipe_Deactivate uses to tell
  // feeders apart from nodes activated in their own right.
  n->flags = (n->flags & ~TOOLNODE_DEPENDENCY) | TOOLNODE_ACTIVE;
  CkptEnd();
}

void ToolPipeActivate(ToolPipe *pipe, int32_t index) {
  TPIPE_MAIN();
  ToolPipeClientActivate(pipe, index, NULL, NULL);
}

void ToolPipeDeactivate(ToolPipe *pipe, int32_t index) {
  TPIPE_MAIN();
  if (Checked(pipe, index, "ToolPipeDeactivate():"))
    TPipe_Deactivate(pipe, index);
}

uint32_t ToolPipeIsActive(ToolPipe *pipe, int32_t index) {
  TPIPE_MAIN();
  ToolPipeNode *n = Checked(pipe, index, "ToolPipeIsActive():");
  return n ? n->flags & TOOLNODE_ACTIVE : 0;
}

/* ---- The snapshot --------------------------------------------------------------------------------------------- */

ToolPipe *ToolPipeSnapShot(void) {
  TPIPE_MAIN();
  return TPipe_LastRecord()->pipe;
}

void ToolPipeTakeSnapShot(ToolPipe *pipe) {
  TPIPE_MAIN();
  if (!pipe)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TPipe_LastRecord();
  TPipeSnapRecord *r = (TPipeSnapRecord *)StdAlloc(sizeof *r);
  CkptArm2PS(0, StdFreeArm, r, sizeof *r);
  // Starts empty; the first application fills it with the snapshot's former nodes.
  r->backup = ToolPipeCreate();
  CkptEnd();
  // Only the pointer is kept, and only the first application, made inside Hand, reads it. Later
  // undo calls work from the backup, so the source may be destroyed by then.
  r->source = pipe;
  Hand(r, SnapRecordApply, SnapRecordUndo, SnapRecordUndoFree, SnapRecordFree);
}

/* ---- The tool evaluation context --------------------------------------------------------------------------- */

CineEval *ToolEvalContextCreate(Cinema *scene, CineAction *action) {
  TPIPE_MAIN();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineEval *context = CineEvalCreate(scene);
  if (!context)
    CkptRecover(KXe_FAILED);
  CkptArm1(0, [](void *c) { CineEvalDestroy((CineEval *)c); }, context);
  CineEvalSetAction(context, action);
  CineEvalSetTime(context, 0.0);
  CkptRecover(CinemaEvaluate(context));
  CkptEnd();
  // Published last, so a failure above destroys the new context and leaves gTP.evalContext as it
  // was.
  gTP.evalContext = context;
  return context;
}

void ToolEvalContextDestroy(void) {
  TPIPE_MAIN();
  CineEval *context = gTP.evalContext;
  // Cleared before the destruction, so ToolEvalContext cannot hand out the context while it is
  // being torn down. A second call finds null and does nothing.
  gTP.evalContext = NULL;
  if (context)
    CineEvalDestroy(context);
}

CineEval *ToolEvalContext(void) {
  TPIPE_MAIN();
  return gTP.evalContext;
}

}  // extern "C"
