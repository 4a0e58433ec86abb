/*
** Preset caches and the tool stack.
**
** A preset's tool cache ("ToolPresetLists"/"ToolCache", keyed by the
** preset's or a lone tool's name) keeps the state its tools were last used
** in.  The tool stack keeps, per task code, the names of the tools or
** presets last pushed; "ToolStack"/"ToolLast" remembers the last name
** pushed for each task, so that a later run can bring it back.
*/
#include <brevik/heap.h>

#include "tpipe/tpipeint.h"

/* The stack of a task code, null for a code the task table lacks. */
static Ord *StackOf(uint32_t task) {
  int32_t number = TPipeTaskNumber(task);
  return number >= 0 && number < TP_LASTTOOL_LISTS ? &gTP.lastTools[number] : NULL;
}

/* Removes the "ToolLast" elements of task (with the name, when name is given); 1 when it met
** an element of task naming keep (then it stops there). */
static int32_t RemoveLast(uint32_t task, const char *name, const char *keep) {
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.toolStack, 0);
  for (int32_t i = 0; root && i < ConfigListCount(root, gTP.parm.toolLast);) {
    ConfigAtom *e = ConfigListByIndex(root, gTP.parm.toolLast, i);
    const char *stored = NULL;
    uint32_t code = 0;
    if (!ConfigGet(e, &stored, &code) || !stored || (task && code != task) ||
        (name && strcmp(stored, name) != 0)) {
      i++;
      continue;
    }
    if (keep && strcmp(stored, keep) == 0)
      return 1;
    if (!ConfigRemValue(e))
      i++;
    root = ConfigFindAtom(NULL, gTP.parm.toolStack, 0);
  }
  return 0;
}

extern "C" {

/*
** ToolPresetWriteCache: writes the pipe of a preset (or of the ".last"
** snapshot) with its attribute values into the preset's "ToolCache"
** entry.  0 for a file-backed preset (nothing written); 0x80000000 without
** a record, the root or the entry; else the code of the last attribute
** save.  Out of memory raises.
*/
KxResult ToolPresetWriteCache(ToolPipe *pipe) {
  TPIPE_MAIN();
  return TPipe_StoreRecord(pipe, gTP.parm.cache, gTP.parm.cacheTool, 0);
}

/*
** ToolPresetReadCache: fills the live preset of name (created when
** missing, event 0) from its "ToolCache" entry, skipping tools that are
** gone; event 3 with its pipe when it existed.  0, or 0x80000000 without
** the entry.  Out of memory raises.
*/
KxResult ToolPresetReadCache(const char *name) {
  TPIPE_MAIN();
  ConfigAtom *root = name ? ConfigFindAtom(NULL, gTP.parm.presetLists, 1) : NULL;
  if (!root || !ConfigFindHash(root, gTP.parm.cache, name))
    return KXe_FAILED;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return KXe_FAILED;
  }
  char *key = StringCopy(name);
  CkptArm1(1, [](void *t) { StringFree((char *)t); }, key);
  ToolPresetRecord *r = TPipe_PresetNamed(key);
  ToolPipe *pipe = r ? r->pipe : ToolPresetCreate(key, NULL, 0, NULL);
  root = ConfigFindAtom(NULL, gTP.parm.presetLists, 1);
  TPipe_ReadTools(root ? ConfigFindHash(root, gTP.parm.cache, key) : NULL, gTP.parm.cacheTool,
                  pipe);
  if (r)
    TPipe_PresetNotify(3, pipe);
  CkptEnd();
  return 0;
}

/*
** ToolPresetClearCache: without a name removes every "ToolCache" entry
** (user values; basis entries stay).  With a name, reset 0 removes its
** entry; reset not 0 makes the entry's tools and attribute values those of
** the stored preset of the name.  1 when done; 0 without the root or an
** entry needed.
*/
int32_t ToolPresetClearCache(const char *name, uint32_t reset) {
  TPIPE_MAIN();
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
  if (!root)
    return 0;
  if (!name) {
    for (int32_t i = 0; root && i < ConfigHashCount(root, gTP.parm.cache);) {
      if (!ConfigRemValue(ConfigHashByIndex(root, gTP.parm.cache, i)))
        i++;
      root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
    }
    return 1;
  }
  ConfigAtom *cache = ConfigFindHash(root, gTP.parm.cache, name);
  if (!cache)
    return 0;
  if (!reset) {
    ConfigRemValue(cache);
    return 1;
  }
  ConfigAtom *stored = ConfigFindHash(root, gTP.parm.preset, name);
  if (!stored)
    return 0;
  for (int32_t k = ConfigListCount(cache, gTP.parm.cacheTool) - 1; k >= 0; k--)
    ConfigRemValue(ConfigListByIndex(cache, gTP.parm.cacheTool, k));
  int32_t n = ConfigListCount(stored, gTP.parm.presetTool);
  for (int32_t i = 0; i < n; i++) {
    root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
    stored = ConfigFindHash(root, gTP.parm.preset, name);
    cache = ConfigFindHash(root, gTP.parm.cache, name);
    ConfigAtom *from = ConfigListByIndex(stored, gTP.parm.presetTool, i);
    const char *tool = NULL;
    int32_t flags = 0;
    uint32_t task = 0;
    if (!ConfigGet(from, &tool, &flags, &task) || !tool)
      continue;
    ConfigAtom *to = ConfigListAppend(cache, gTP.parm.cacheTool);
    if (!to || !ConfigSet(to, tool, flags, task))
      continue;
    int32_t m = ConfigListCount(from, gTP.parm.presetAttr);
    for (int32_t k = 0; k < m; k++) {
      const char *a = NULL, *kind = NULL, *text = NULL;
      if (!ConfigGet(ConfigListByIndex(from, gTP.parm.presetAttr, k), &a, &kind, &text))
        continue;
      ConfigAtom *attr = ConfigListAppend(to, gTP.parm.cacheAttr);
      if (attr)
        ConfigSet(attr, a, kind, text);
    }
  }
  return 1;
}

/*
** ToolStackPush: pushes the name of the pipe's first node (its preset's
** name when it has one) on the stack of task and remembers it as the
** task's "ToolLast" element (replacing the task's others).  The stack's
** new depth; -1, nothing changed, for a task code the task table lacks or
** a pipe without nodes.  Out of memory raises.
*/
int32_t ToolStackPush(uint32_t task, ToolPipe *pipe) {
  TPIPE_MAIN();
  Ord *stack = StackOf(task);
  ToolPipeNode *first = TPipe_Node(pipe, 0);
  if (!stack || !first)
    return -1;
  const char *name = first->preset && first->preset->name ? first->preset->name : first->name;
  OrdAppendString(stack, name);
  int32_t depth = (int32_t)stack->count;
  if (RemoveLast(task, NULL, name))
    return depth;
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.toolStack, 1);
  ConfigAtom *e = root ? ConfigListAppend(root, gTP.parm.toolLast) : NULL;
  if (e)
    ConfigSet(e, name, task);
  return depth;
}

/*
** ToolStackPop: pops the top name of task's stack, forgets its "ToolLast"
** elements and answers the pipe of the preset of that name (made for a
** tool of the name); null for an unlisted code, an empty stack, or a name
** no preset or tool has.  Failures raise.
*/
ToolPipe *ToolStackPop(uint32_t task) {
  TPIPE_MAIN();
  Ord *stack = StackOf(task);
  if (!stack || stack->count == 0)
    return NULL;
  char *name = (char *)OrdPop(stack);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, [](void *t) { StringFree((char *)t); }, name);
  ToolPipe *pipe = ToolPresetLookup(name, 1);
  RemoveLast(task, name, NULL);
  CkptEnd();
  return pipe;
}

/* ToolStackClear: empties task's stack (every stack for 0) and forgets its "ToolLast" elements. */
void ToolStackClear(uint32_t task) {
  TPIPE_MAIN();
  if (task == 0) {
    for (Ord &list : gTP.lastTools)
      OrdFreeAllStrings(&list);
  } else if (Ord *stack = StackOf(task)) {
    OrdFreeAllStrings(stack);
  }
  RemoveLast(task, NULL, NULL);
}

/* ToolStackRefer: the pipe of the preset named on top of task's stack (the top stays); or null. */
ToolPipe *ToolStackRefer(uint32_t task) {
  TPIPE_MAIN();
  Ord *stack = StackOf(task);
  if (!stack || stack->count == 0)
    return NULL;
  return ToolPresetLookup((const char *)stack->elements[stack->count - 1], 1);
}

}  // extern "C"
