/*
** Presets in the pipe: nodes that leave a working pipe write their
** settings back into their preset and into the tool cache; presets are
** inserted into and removed from a working pipe, broken out of it and
** tested against it.
**
** Insertion and removal share one record that toggles between "inserted"
** and "removed"; a break record toggles a node between its preset link
** and the link to the preset named after its own tool.  The nodes retired
** by an insertion leave through their own undoable removals, recorded
** before the insertion.
*/
#include <brevik/heap.h>
#include <brevik/undo.h>

#include "talmor/svec.h"
#include "tpipe/tpipeint.h"

/* The insertion record: state 0 new, 1 inserted, 2 removed. */
struct TPipeInsertRecord {
  ToolPipe *pipe;
  ToolPipe *preset;
  uint32_t task;
  int32_t state;
};

/* The break record: the node's saved link and flags; state 0 new, 1 broken, 2 back. */
struct TPipeBreakRecord {
  ToolPipe *pipe;
  ToolPresetRecord *saved;
  char *name;
  uint32_t flags;
  int32_t state;
};

static int32_t IndexOfName(ToolPipe *pipe, const char *name) {
  for (uint32_t i = 0; pipe && name && i < pipe->nodes.count; i++)
    if (strcmp(((ToolPipeNode *)pipe->nodes.elements[i])->name, name) == 0)
      return (int32_t)i;
  return -1;
}

/* ---- Writing back and saving into the tool cache ------------------------------------------------ */

/* m's settings into the preset's node d, m's run bits 0x10004 cleared while they are copied. */
static void CopyBack(ToolPipeNode *d, ToolPipeNode *m) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm2PI(1, CkptAssignInt, &m->flags, (int32_t)m->flags);
  m->flags &= ~(TOOLNODE_RUN4 | 0x10000u);
  ToolPipeNodeCopyAttrs(d, m);
  CkptEnd();
}

int32_t TPipe_WriteBack(ToolPipe *pipe, int32_t index) {
  ToolPipeNode *n = TPipe_Node(pipe, index);
  if (!n || !n->preset || !n->preset->pipe || n->preset->pipe == pipe)
    return 0;
  ToolPresetRecord *preset = n->preset;
  ToolPipe *q = preset->pipe;
  int32_t count = 0;
  for (uint32_t j = 0; j < pipe->nodes.count; j++) {
    ToolPipeNode *m = (ToolPipeNode *)pipe->nodes.elements[j];
    if (m->preset != preset || (m->flags & TOOLNODE_CACHED))
      continue;
    int32_t at = IndexOfName(q, m->name);
    if (at >= 0) {
      CopyBack((ToolPipeNode *)q->nodes.elements[at], m);
      count++;
      continue;
    }
    if (j >= q->nodes.count)
      break;
    ToolPipeNode *old = (ToolPipeNode *)q->nodes.elements[j];
    if (IndexOfName(pipe, old->name) >= 0)
      continue;
    ToolPipeNode *c = ToolPipeNodeCopy(m, preset);
    if (c) {
      q->nodes.elements[j] = c;
      TPipe_NodeFree(old);
    }
    break;
  }
  return count;
}

void TPipe_SaveToCache(ToolPipe *pipe, int32_t index) {
  ToolPipeNode *n = TPipe_Node(pipe, index);
  ConfigAtom *root = n ? ConfigFindAtom(NULL, gTP.parm.presetLists, 1) : NULL;
  if (!root)
    return;
  const char *key = n->preset && n->preset->name ? n->preset->name : n->name;
  if (n->flags & TOOLNODE_CACHED) {
    ConfigAtom *cache = n->preset ? ConfigFindHash(root, gTP.parm.cache, key) : NULL;
    ConfigAtom *e = cache ? ConfigListByIndex(cache, gTP.parm.cacheTool, index) : NULL;
    if (!e)
      return;
    ToolAttrSeqRead(e, n->tool, gTP.parm.cacheAttr);
    root = ConfigFindAtom(NULL, gTP.parm.presetLists, 1);
  }
  ConfigAtom *entry = root ? ConfigAddHash(root, gTP.parm.cache, key) : NULL;
  XObject seq = entry ? ToolAttrSeqOpen(n->name, n->flags & ~TOOLNODE_RUNTIME, n->task, entry,
                                        gTP.parm.cacheTool)
                      : NULL;
  if (!seq)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, TPipe_ReleaseArm, seq);
  TPipe_WriteSettings(n->tool, seq);
  CkptEnd();
}

/* ---- Breaking presets ----------------------------------------------------------------------------------- */

static void BreakFree(void *p) {
  TPipeBreakRecord *r = (TPipeBreakRecord *)p;
  StringFree(r->name);
  FreeHeap(r, sizeof *r);
}

static void BreakApply(void *p) {
  TPipeBreakRecord *r = (TPipeBreakRecord *)p;
  ToolPipeNode *n = TPipe_Node(r->pipe, IndexOfName(r->pipe, r->name));
  if (r->state == 1) {
    if (n) {
      ToolPresetRecord *link = n->preset;
      uint32_t flags = n->flags;
      n->preset = r->saved;
      n->flags = r->flags;
      r->saved = link;
      r->flags = flags;
    }
    r->state = 2;
    return;
  }
  if (n) {
    ToolPipe *own = ToolPresetLookup(n->name, 1);
    r->saved = n->preset;
    r->flags = n->flags;
    n->preset = TPipe_PresetOfPipe(own);
    n->flags &= ~TOOLNODE_CACHED;
  }
  r->state = 1;
}

static void BreakUndo(void *p, int32_t, void *) { BreakApply(p); }
static void BreakUndoFree(void *p, int32_t) { BreakFree(p); }
static void BreakFreeArm(void *p) { BreakFree(p); }

/* One break record for the node named name, applied; handed to undo when undoable. */
static void BreakNode(ToolPipe *pipe, const char *name, int32_t undoable) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TPipeBreakRecord *r = (TPipeBreakRecord *)StdAlloc(sizeof *r);
  CkptArm1(0, BreakFreeArm, r);
  r->pipe = pipe;
  r->name = StringCopy(name);
  BreakApply(r);
  if (undoable) {
    UndoAddComplete(0, BreakUndo, r, BreakUndoFree);
    CkptEnd();
    return;
  }
  CkptEnd();
  BreakFree(r);
}

int32_t TPipe_BreakPreset(ToolPipe *pipe, const char *name, int32_t undoable) {
  if (!pipe || !name)
    return 0;
  int32_t count = 0;
  for (uint32_t i = 0; i < pipe->nodes.count; i++) {
    ToolPipeNode *n = (ToolPipeNode *)pipe->nodes.elements[i];
    if (!n->preset || !n->preset->name || strcmp(n->preset->name, name) != 0)
      continue;
    BreakNode(pipe, n->name, undoable);
    count++;
  }
  return count;
}

/* ---- Retiring nodes and clearing tasks ---------------------------------------------------------------- */

/* The node at i leaves the pipe: written back, saved into the cache, removed undoably. */
static void Retire(ToolPipe *pipe, int32_t i) {
  TPipe_WriteBack(pipe, i);
  TPipe_SaveToCache(pipe, i);
  ToolPipeRemove(pipe, i);
}

void TPipe_RetireName(ToolPipe *pipe, const char *name, uint32_t task) {
  for (int32_t i = (int32_t)pipe->nodes.count - 1; i >= 0; i--) {
    if (i >= (int32_t)pipe->nodes.count)
      continue;
    ToolPipeNode *n = (ToolPipeNode *)pipe->nodes.elements[i];
    if (strcmp(n->name, name) != 0)
      continue;
    ToolPresetRecord *preset = n->preset;
    Retire(pipe, i);
    if (preset && !(task != 0 && TPipe_TaskClaimed(pipe, task)))
      TPipe_BreakPreset(pipe, preset->name, 0);
  }
}

ToolPresetRecord *TPipe_ClearTask(ToolPipe *pipe, uint32_t task, int32_t undoable) {
  ToolPresetRecord *kept = NULL;
  for (int32_t i = (int32_t)pipe->nodes.count - 1; i >= 0; i--) {
    if (i >= (int32_t)pipe->nodes.count)
      continue;
    ToolPipeNode *n = (ToolPipeNode *)pipe->nodes.elements[i];
    if (task != 0 && n->task != task)
      continue;
    TPipe_Deactivate(pipe, i);
    ToolPresetRecord *preset = n->preset;
    Retire(pipe, i);
    if (!preset)
      continue;
    if (task == 0 || !TPipe_TaskClaimed(pipe, task))
      TPipe_BreakPreset(pipe, preset->name, undoable);
    else
      kept = preset;
  }
  return kept;
}

/* ---- Inserting and removing presets ---------------------------------------------------------------------- */

static XObject VTypeOf(ToolPipeNode *n) {
  return XCOM_METHOD(n->tool, TOOL2_SLOT_VTYPE, Tool2VTypeMethod)(n->tool);
}

/* Copies of the preset's nodes go in, after the nodes they replace have left. */
static void InsertApply(TPipeInsertRecord *r) {
  ToolPipe *p = r->pipe, *q = r->preset;
  ToolPresetRecord *P = TPipe_PresetOfPipe(q);
  for (uint32_t k = 0; k < q->nodes.count; k++) {
    ToolPipeNode *N = (ToolPipeNode *)q->nodes.elements[k];
    TPipe_RetireName(p, N->name, N->task);
  }
  if (q->nodes.count == 0) {
    if (r->task)
      TPipe_ClearTask(p, r->task, 0);
    r->state = 1;
    return;
  }
  if (r->task == 0) {
    ToolPresetRecord *last = NULL;
    for (uint32_t k = 0; k < q->nodes.count; k++)
      last = TPipe_ClearTask(p, ((ToolPipeNode *)q->nodes.elements[k])->task, 0);
    if (last && P != gTP.lastRecord)
      P = last;
  } else if (!ToolPipeTaskCooperates(((ToolPipeNode *)q->nodes.elements[q->nodes.count - 1])->task)) {
    TPipe_ClearTask(p, r->task, 0);
  }
  for (uint32_t k = 0; k < q->nodes.count; k++) {
    ToolPipeNode *N = (ToolPipeNode *)q->nodes.elements[k];
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    ToolPipeNode *C = ToolPipeNodeCopy(N, P == gTP.lastRecord ? NULL : P);
    if (!C)
      CkptRecover(KXe_FAILED);
    CkptArm1(0, TPipe_NodeFreeArm, C);
    ToolAttrShareLoad(p, C);
    C->flags &= ~TOOLNODE_RUNTIME;
    OrdIncrementMax(&p->nodes, 1);
    CkptEnd();
    TPipe_InsertByKey(p, C);
    XObject mine = VTypeOf(C);
    if (!mine)
      continue;
    int32_t at = -1;
    for (uint32_t j = 0; j < p->nodes.count; j++)
      if (p->nodes.elements[j] == C)
        at = (int32_t)j;
    for (int32_t j = 0; j < at; j++) {
      ToolPipeNode *d = (ToolPipeNode *)p->nodes.elements[j];
      XObject theirs = (d->flags & TOOLNODE_ENABLED) ? NULL : VTypeOf(d);
      if (!theirs)
        continue;
      uint32_t f = VTypeIntersect(theirs, mine, 1);
      if ((f & VTYPE_READ) && !(f & VTYPE_EXTRA)) {
        int32_t *word = (int32_t *)&d->flags;
        UndoableSetInt(word, (int32_t)(d->flags | TOOLNODE_ENABLED));
      }
    }
  }
  r->state = 1;
}

/* The nodes of the preset leave the pipe, saved into the tool cache. */
static void RemoveApply(TPipeInsertRecord *r) {
  ToolPipe *p = r->pipe;
  ToolPresetRecord *P = TPipe_PresetOfPipe(r->preset);
  for (int32_t i = (int32_t)p->nodes.count - 1; i >= 0 && P; i--) {
    if (i >= (int32_t)p->nodes.count)
      continue;
    ToolPipeNode *n = (ToolPipeNode *)p->nodes.elements[i];
    int32_t taken = n->preset == P;
    if (!taken && n->preset && n->preset->pipe && P->pipe->nodes.count == 1 &&
        n->preset->pipe->nodes.count == 1 &&
        strcmp(((ToolPipeNode *)P->pipe->nodes.elements[0])->name, n->name) == 0)
      taken = 1;
    if (!taken && P->name && strcmp(n->name, P->name) == 0) {
      taken = 1;
      if (n->preset && !TPipe_TaskClaimed(p, r->task))
        TPipe_BreakPreset(p, n->preset->name, 0);
    }
    if (!taken)
      continue;
    TPipe_Deactivate(p, i);
    TPipe_SaveToCache(p, i);
    ToolAttrShareStore(p, n);
    TPipe_NodeFree((ToolPipeNode *)OrdRemove(&p->nodes, NULL, i));
  }
  r->state = 2;
}

static void InsertRecordApply(void *p) {
  TPipeInsertRecord *r = (TPipeInsertRecord *)p;
  if (r->state == 1)
    RemoveApply(r);
  else
    InsertApply(r);
}

static void InsertFree(void *p) { FreeHeap(p, sizeof(TPipeInsertRecord)); }
static void InsertUndo(void *p, int32_t, void *) { InsertRecordApply(p); }
static void InsertUndoFree(void *p, int32_t) { InsertFree(p); }

static void InsertRun(ToolPipe *pipe, ToolPipe *preset, uint32_t task, int32_t state) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TPipeInsertRecord *r = (TPipeInsertRecord *)StdAlloc(sizeof *r);
  CkptArm1(0, InsertFree, r);
  r->pipe = pipe;
  r->preset = preset;
  r->task = task;
  r->state = state;
  int32_t recording = TPipe_Recording();
  InsertRecordApply(r);
  if (recording) {
    UndoAddComplete(0, InsertUndo, r, InsertUndoFree);
    CkptEnd();
    return;
  }
  CkptEnd();
  InsertFree(r);
}

/* The nodes of the tool cache element e set the flags of the nodes of the preset named name. */
void TPipe_ApplyCachedFlags(ConfigAtom *e, const char *name) {
  ToolPresetRecord *r = TPipe_PresetNamed(name);
  if (!r || !e)
    return;
  int32_t n = ConfigListCount(e, gTP.parm.cacheTool);
  for (int32_t i = 0; i < n; i++) {
    const char *tool = NULL;
    int32_t flags = 0;
    if (!ConfigGet(ConfigListByIndex(e, gTP.parm.cacheTool, i), &tool, &flags, NULL) || !tool)
      continue;
    int32_t at = IndexOfName(r->pipe, tool);
    if (at >= 0)
      ((ToolPipeNode *)r->pipe->nodes.elements[at])->flags = (uint32_t)flags & ~TOOLNODE_RUNTIME;
  }
}

extern "C" {

/*
** ToolPipeInsertPreset: copies of the nodes of the preset pipe go into
** pipe, linked to the preset, after the nodes of their names (and of task,
** or of every task of the preset for task 0) have left it with their
** settings saved; earlier disabled nodes that feed a copy are enabled.
** Recorded for undo while recording.  1; failures raise (the record is
** freed).
*/
int32_t ToolPipeInsertPreset(ToolPipe *pipe, ToolPipe *preset, uint32_t task) {
  TPIPE_MAIN();
  if (!pipe || !preset || pipe == preset)
    return 1;
  InsertRun(pipe, preset, task, 0);
  return 1;
}

/*
** ToolPipeRemovePreset: the nodes of the preset leave pipe with their
** settings saved into the tool cache and their shared values stored.
** Recorded for undo while recording; failures raise.
*/
void ToolPipeRemovePreset(ToolPipe *pipe, ToolPipe *preset) {
  TPIPE_MAIN();
  if (!pipe || !preset || pipe == preset || !TPipe_PresetOfPipe(preset))
    return;
  InsertRun(pipe, preset, 0, 1);
}

/*
** ToolPipeBreakPreset: every node of pipe linked to the preset named name
** is linked to the preset of its own tool instead (made when missing) and
** loses TOOLNODE_CACHED.  The number of nodes relinked; recorded for undo
** while recording; failures raise.
*/
int32_t ToolPipeBreakPreset(ToolPipe *pipe, const char *name) {
  TPIPE_MAIN();
  return TPipe_BreakPreset(pipe, name, TPipe_Recording());
}

/*
** ToolPipeClearTask: every node of task (all nodes for 0) leaves pipe with
** its settings saved; their presets are broken unless the task is claimed
** by another node.  The last preset kept, or null; failures raise.
*/
ToolPresetRecord *ToolPipeClearTask(ToolPipe *pipe, uint32_t task) {
  TPIPE_MAIN();
  return pipe ? TPipe_ClearTask(pipe, task, TPipe_Recording()) : NULL;
}

/*
** ToolPipeTestPreset: the node count of the preset pipe when pipe holds a
** node of each of its tools' names that belongs to that preset (any
** preset for the ".last" snapshot), else 0 (also for an empty preset).
*/
int32_t ToolPipeTestPreset(ToolPipe *pipe, ToolPipe *preset) {
  TPIPE_MAIN();
  ToolPresetRecord *P = TPipe_PresetOfPipe(preset);
  if (!pipe || !P || preset->nodes.count == 0)
    return 0;
  for (uint32_t k = 0; k < preset->nodes.count; k++) {
    ToolPipeNode *N = (ToolPipeNode *)preset->nodes.elements[k];
    ToolPipeNode *n = TPipe_Node(pipe, IndexOfName(pipe, N->name));
    if (!n || !n->tool)
      return 0;
    if (P == gTP.lastRecord)
      continue;
    const char *owner = n->preset && n->preset->name ? n->preset->name : n->name;
    if (!P->name || strcmp(owner, P->name) != 0)
      return 0;
  }
  return (int32_t)preset->nodes.count;
}

}  // extern "C"
