/*
** Live presets: named pipes on the process-wide preset list, and the
** ".last" record of the snapshot pipe, which is on no list and refuses a
** new name and destruction.  Presets are created, renamed and destroyed
** through toggling undo records, stored in and recalled from the
** configuration under "ToolPresetLists", exchanged as preset image files
** (a PNG whose text "ToolPreset" holds the name, ":" and a configuration
** file of that one preset), and announced on the "tool-presets" port.
**
** A preset image's text is read at most 4095 bytes long, so an export
** whose text would be longer fails and saves no image.  The configuration
** text of an export is written into a file beside the image first and
** removed once the image is saved, so a failed export leaves an earlier
** file of the name as it was.
*/
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <brevik/attrib.h>
#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/plug.h>
#include <brevik/syspath.h>
#include <brevik/tempbuf.h>
#include <brevik/undo.h>

#include "tpipe/tpipeint.h"

/* The longest preset text a preset image may carry. */
#define TP_PRESET_TEXT 4095

/*
** The life action of a preset: state 0 new, 1 the record is on the list (or
** was taken off by a change the history does not hold), 2 this action took
** it off.
*/
struct TPipeLifeAction {
  ToolPresetRecord *record;
  char *name;
  ToolPipe *source;
  uint32_t filter;
  char *snap;
  int32_t state;
};

/* The rename action: the name the next application gives the record. */
struct TPipeRenameAction {
  ToolPresetRecord *record;
  char *name;
};

/* ---- The list, the user-tool list and the port ------------------------------------------------ */

void TPipe_PresetNotify(uint32_t event, const void *data) {
  if (gTP.presetPort)
    PortNotify(gTP.presetPort, &gTP.presets, event, (uint64_t)(uintptr_t)data);
}

ToolPresetRecord *TPipe_PresetOfPipe(ToolPipe *pipe) {
  if (!pipe)
    return NULL;
  if (gTP.lastRecord && gTP.lastRecord->pipe == pipe)
    return gTP.lastRecord;
  for (ENode *e = gTP.presets.head; e && e->succ; e = e->succ)
    if (((ToolPresetRecord *)e)->pipe == pipe)
      return (ToolPresetRecord *)e;
  return NULL;
}

ToolPresetRecord *TPipe_PresetNamed(const char *name) {
  for (ENode *e = name ? gTP.presets.head : NULL; e && e->succ; e = e->succ) {
    ToolPresetRecord *r = (ToolPresetRecord *)e;
    if (r->name && r->pipe && strcmp(r->name, name) == 0)
      return r;
  }
  return NULL;
}

/* Adds the record's name after the tool names unless one of them equals it (a built list only). */
static void UserToolsAdd(ToolPresetRecord *r) {
  if (gTP.userTools.count == 0)
    return;
  for (uint32_t i = 0; i < gTP.userTools.count; i++)
    if (strcmp((const char *)gTP.userTools.elements[i], r->name) == 0 &&
        HostLookupServer("tool2", r->name, 0))
      return;
  OrdAppend(&gTP.userTools, r->name);
}

/* The entry of the list that is the text name (the list keeps the records' own texts). */
static int32_t UserToolsIndex(const char *name) {
  for (uint32_t i = 0; i < gTP.userTools.count; i++)
    if (gTP.userTools.elements[i] == name)
      return (int32_t)i;
  return -1;
}

/* Nodes of working pipes linked to the record lose the link. */
static void UnlinkNodes(const ToolPresetRecord *record) {
  for (uint32_t k = 0; k < gTP.pipes.count; k++) {
    ToolPipe *p = (ToolPipe *)gTP.pipes.elements[k];
    for (uint32_t j = 0; j < p->nodes.count; j++)
      if (((ToolPipeNode *)p->nodes.elements[j])->preset == record)
        ((ToolPipeNode *)p->nodes.elements[j])->preset = NULL;
  }
}

static int32_t Live(const ToolPresetRecord *record) {
  for (ENode *e = gTP.presets.head; e && e->succ; e = e->succ)
    if (e == &record->node)
      return 1;
  return 0;
}

void TPipe_PresetFree(ToolPresetRecord *record) {
  if (!record)
    return;
  int32_t i = UserToolsIndex(record->name);
  if (i >= 0)
    OrdRemove(&gTP.userTools, NULL, i);
  UnlinkNodes(record);  // rather than keeping a freed one
  StringFree(record->name);
  StringFree(record->snapPreset);
  ToolPipeDestroy(record->pipe);
  FreeHeap(record, sizeof *record);
}

void TPipe_FreePresets(void) {
  EList *lists[2] = {&gTP.presets, &gTP.removed};
  for (EList *list : lists)
    if (list->head)
      while (ENode *e = RemHead(list))
        TPipe_PresetFree((ToolPresetRecord *)e);
}

static void PresetFreeArm(void *record) { TPipe_PresetFree((ToolPresetRecord *)record); }

ToolPresetRecord *TPipe_LastRecord(void) {
  if (gTP.lastRecord)
    return gTP.lastRecord;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ToolPresetRecord *r = (ToolPresetRecord *)StdAlloc(sizeof *r);
  CkptArm1(0, PresetFreeArm, r);
  r->name = StringCopy(".last");
  r->pipe = ToolPipeCreate();
  CkptEnd();
  gTP.lastRecord = r;
  return r;
}

/* ---- Writing and reading pipes ------------------------------------------------------------------- */

/* The node's settings through seq when values (the sequence released); the code, else code. */
static KxResult WriteNode(ToolPipeNode *n, XObject seq, int32_t values, KxResult code) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return KXe_FAILED;
  }
  CkptArm1(1, TPipe_ReleaseArm, seq);
  KxResult made = values ? TPipe_WriteSettings(n->tool, seq) : code;
  CkptEnd();
  return made;
}

KxResult TPipe_WritePipe(ConfigAtom *entry, ConfigParm *toolList, ToolPipe *pipe,
                         int32_t toolsOnly) {
  KxResult code = 0;
  for (uint32_t i = 0; pipe && i < pipe->nodes.count; i++) {
    ToolPipeNode *n = (ToolPipeNode *)pipe->nodes.elements[i];
    if (!n->tool)
      continue;
    uint32_t flags = n->flags & ~TOOLNODE_RUNTIME;
    XObject seq = ToolAttrSeqOpen(n->name, flags, n->task, entry, toolList);
    if (seq)
      code = WriteNode(n, seq, !(flags & TOOLNODE_NOSTORE) && !toolsOnly, code);
  }
  return code;
}

KxResult TPipe_StoreRecord(ToolPipe *pipe, ConfigParm *hash, ConfigParm *toolList,
                           int32_t toolsOnly) {
  ToolPresetRecord *r = TPipe_PresetOfPipe(pipe);
  if (!r)
    return KXe_FAILED;
  if (r->flags & 1u)
    return 0;
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
  ConfigAtom *entry = root ? ConfigAddHash(root, hash, r->name) : NULL;
  if (!entry)
    return KXe_FAILED;
  return TPipe_WritePipe(entry, toolList, r->pipe, toolsOnly);
}

void TPipe_ReadTools(ConfigAtom *entry, ConfigParm *toolList, ToolPipe *pipe) {
  ConfigParm *attrList = TPipe_AttrParmOf(toolList);
  int32_t n = entry ? ConfigListCount(entry, toolList) : 0;
  for (int32_t i = 0; i < n; i++) {
    ConfigAtom *e = ConfigListByIndex(entry, toolList, i);
    const char *stored = NULL;
    int32_t flags = 0;
    uint32_t task = 0;
    if (!ConfigGet(e, &stored, &flags, &task) || !stored)
      continue;
    char name[256];
    snprintf(name, sizeof name, "%s", stored);
    XObject tool = ToolPipeAdd(pipe, name);
    if (!tool)
      continue;
    int32_t at = ToolPipeNameIndex(pipe, name);
    if (at < 0)
      continue;
    ToolPipeSetFlags(pipe, at, (uint32_t)flags & ~TOOLNODE_RUNTIME);
    /* The add may have changed the view: find the element again by its place. */
    ToolAttrSeqRead(ConfigListByIndex(entry, toolList, i), tool, attrList);
  }
}

/* ---- The life action --------------------------------------------------------------------------------- */

static void LifeFree(void *p) {
  TPipeLifeAction *a = (TPipeLifeAction *)p;
  StringFree(a->name);
  StringFree(a->snap);
  FreeHeap(a, sizeof *a);
}

/*
** The record off the list (onto the removed ones) and out of the
** configuration; event 1.  A record destroyed outside undo, or by an action
** the history has dropped, is off the list already and stays so: an older
** action of its history then changes nothing.
*/
static void LifeRemove(TPipeLifeAction *a) {
  ToolPresetRecord *r = a->record;
  if (!Live(r))
    return;
  int32_t i = UserToolsIndex(r->name);
  if (i >= 0)
    OrdRemove(&gTP.userTools, NULL, i);
  Remove(&r->node);
  AddTail(&gTP.removed, &r->node);
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
  ConfigAtom *stored = root ? ConfigFindHash(root, gTP.parm.preset, r->name) : NULL;
  if (stored)
    ConfigRemValue(stored);
  a->state = 2;
  TPipe_PresetNotify(0x1, r->name);
}

/* First run: a new record, written from and filled with the source's nodes; event 0. */
static void LifeCreate(TPipeLifeAction *a) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ToolPresetRecord *r = (ToolPresetRecord *)StdAlloc(sizeof *r);
  CkptArm1(0, PresetFreeArm, r);
  r->name = StringCopy(a->name);
  r->pipe = ToolPipeCreate();
  r->snapPreset = a->snap ? StringCopy(a->snap) : NULL;
  if (a->source) {
    ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
    if (root) {
      ConfigAtom *cache = ConfigFindHash(root, gTP.parm.cache, r->name);
      if (cache)
        ConfigRemValue(cache);
      ConfigAtom *entry = ConfigAddHash(root, gTP.parm.preset, r->name);
      if (entry)
        TPipe_WritePipe(entry, gTP.parm.presetTool, a->source, 0);
    }
    OrdIncrementMax(&r->pipe->nodes, a->source->nodes.count);
    for (uint32_t i = 0; i < a->source->nodes.count; i++) {
      ToolPipeNode *n = (ToolPipeNode *)a->source->nodes.elements[i];
      if (a->filter && n->task != TOOL_CODE('B', 'R', 'S', 'H') &&
          n->task != TOOL_CODE('N', 'O', 'Z', 'L'))
        continue;
      ToolPipeNode *c = ToolPipeNodeCopy(n, r);
      if (c)
        OrdAppend(&r->pipe->nodes, c);
    }
  }
  OrdIncrementMax(&gTP.userTools, 1);
  CkptEnd();
  AddTail(&gTP.presets, &r->node);
  UserToolsAdd(r);
  a->record = r;
  a->state = 1;
  TPipe_PresetNotify(0x0, r->name);
}

static void LifeApply(void *p) {
  TPipeLifeAction *a = (TPipeLifeAction *)p;
  if (a->state == 0) {
    LifeCreate(a);
  } else if (a->state == 1) {
    LifeRemove(a);
  } else {
    Remove(&a->record->node);
    AddTail(&gTP.presets, &a->record->node);
    UserToolsAdd(a->record);
    a->state = 1;
  }
}

static void LifeUndo(void *p, int32_t, void *) { LifeApply(p); }
static void LifeUndoFree(void *p, int32_t) { LifeFree(p); }
static void LifeFreeArm(void *p) { LifeFree(p); }

/*
** Runs the action and hands it to the undo system while recording, else
** frees it; its record.  A record removed outside undo stays with the
** removed ones (actions recorded before may refer to it and its pipe); the
** nodes of working pipes linked to it lose the link.
*/
static ToolPresetRecord *LifeRun(TPipeLifeAction *a) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, LifeFreeArm, a);
  LifeApply(a);
  ToolPresetRecord *r = a->state == 1 ? a->record : NULL;
  if (TPipe_Recording()) {
    UndoAddComplete(0, LifeUndo, a, LifeUndoFree);
    CkptEnd();
    return r;
  }
  CkptEnd();
  if (a->state == 2)
    UnlinkNodes(a->record);
  LifeFree(a);
  return r;
}

/* ---- Renaming ------------------------------------------------------------------------------------------ */

static void RenameApply(void *p, int32_t, void *) {
  TPipeRenameAction *a = (TPipeRenameAction *)p;
  ToolPresetRecord *r = a->record;
  char *old = r->name;
  r->name = a->name;
  a->name = old;
  int32_t i = UserToolsIndex(old);
  if (i >= 0)
    gTP.userTools.elements[i] = r->name;
  TPipe_PresetNotify(0x2, r->name);
}

static void RenameFree(void *p, int32_t) {
  TPipeRenameAction *a = (TPipeRenameAction *)p;
  StringFree(a->name);
  FreeHeap(a, sizeof *a);
}

static void RenameFreeArm(void *p) { RenameFree(p, 0); }

/* ---- Preset image files ---------------------------------------------------------------------------------- */

/* The image's string attribute name into ds; 1, or 0 when it has none. */
static int32_t ImageText(Image image, const char *name, DString *ds) {
  XObject attrs = image ? XObjectQuery(image, gTP.attributes) : NULL;
  if (!attrs)
    return 0;
  int32_t index = AttribIDLookup(attrs, name);
  int32_t ok = index >= 0 && AttribIDType(attrs, index) == EXO_STORE_TEXT &&
               AttribIDGetDString(attrs, index, ds);
  XObjectRelease(attrs);
  return ok;
}

/* A preset text: present and not longer than a preset image may carry. */
static int32_t PresetText(Image image, const char *name, DString *ds) {
  return ImageText(image, name, ds) && DStringLength(ds) <= TP_PRESET_TEXT;
}

static void DStringFreeArm1(void *ds) { DStringFree((DString *)ds); }

/* The whole text of a file (malloc'd, terminated; *size its length), or null. */
static char *ReadWholeFile(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f)
    return NULL;
  char piece[1024];
  size_t n, total = 0;
  char *all = (char *)malloc(1);
  while (all && (n = fread(piece, 1, sizeof piece - 1, f)) > 0) {
    char *grown = (char *)realloc(all, total + n + 1);
    if (!grown) {
      free(all);
      all = NULL;
      break;
    }
    all = grown;
    memcpy(all + total, piece, n);
    total += n;
  }
  if (all && ferror(f)) {
    free(all);
    all = NULL;
  }
  fclose(f);
  if (all) {
    all[total] = 0;
    *size = total;
  }
  return all;
}

/* The import of a loaded preset image (released here). */
static const char *ImportImage(Image image) {
  DString text;
  DStringInit(&text);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, TPipe_ReleaseArm, image);
  CkptArm1(1, DStringFreeArm1, &text);
  const char *folder = FileSystemPath(SYSPATH_TEMP);
  if (!folder || !PresetText(image, "ToolPreset", &text)) {
    CkptEnd();
    return RollBufCopy("");
  }
  const char *all = DStringString(&text);
  const char *colon = strchr(all, ':');
  size_t nameLen = colon ? (size_t)(colon - all) : strlen(all);
  const char *body = colon ? colon + 1 : all;
  char *name = (char *)RollBuf(nameLen + 1);
  memcpy(name, all, nameLen);
  name[nameLen] = 0;
  char cfg[4096];
  snprintf(cfg, sizeof cfg, "%s/tpre.cfg", folder);
  /* A "tpre.cfg" that cannot be made (or written whole) reads nothing: the live preset of
  ** the name is then left as it was, its stores not skipped. */
  int32_t made = 0;
  int fd = open(cfg, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    size_t left = strlen(body);
    const char *at = body;
    int32_t ok = 1;
    while (left > 0) {
      ssize_t n = write(fd, at, left);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        ok = 0;
        break;
      }
      at += n;
      left -= (size_t)n;
    }
    if (close(fd) != 0)
      ok = 0;
    made = ok;
    if (ok && ConfigPushDirect(cfg)) {
      CkptArm0(1, (void (*)(void))[] { ConfigPopDirect(); });
      ToolPresetRecall(name);
    }
  }
  CkptEnd();
  ToolPresetRecord *r = made ? TPipe_PresetNamed(name) : NULL;
  if (r)
    r->flags |= 1u;
  return name;
}

extern "C" {

/* ---- Creation, names, destruction ------------------------------------------------------------------------ */

/*
** ToolPresetCreate: a new preset of name (a copy) with the snap preset
** name (null or empty: none).  With a source pipe, the source is written
** into the stored preset of the name (its tool cache removed first) and
** its nodes are copied into the new pipe, linked to the preset: all of
** them for filter 0, else only the 'BRSH' and 'NOZL' tools.  Event 0.
** Recorded for undo while recording.  The new pipe, null for a null name;
** failures (out of memory) raise, leaving no record.
*/
ToolPipe *ToolPresetCreate(const char *name, ToolPipe *source, uint32_t filter,
                           const char *snap) {
  TPIPE_MAIN();
  if (!name)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TPipeLifeAction *a = (TPipeLifeAction *)StdAlloc(sizeof *a);
  CkptArm1(0, LifeFreeArm, a);
  a->name = StringCopy(name);
  a->source = source;
  a->filter = filter;
  a->snap = snap && snap[0] ? StringCopy(snap) : NULL;
  CkptEnd();
  ToolPresetRecord *r = LifeRun(a);
  return r ? r->pipe : NULL;
}

/*
** ToolPresetDestroy: takes the preset of pipe off the list, its name off
** the user-tool list and its stored entry out of the configuration (event
** 1); recorded for undo while recording.  Else the nodes of working pipes
** linked to it lose the link, and the record and its pipe are kept off the
** list until the unit shuts down: undo records made before may refer to
** them, and undoing those leaves the preset destroyed.  A pipe without a
** record, and the ".last" snapshot, are left alone.  Out of memory raises.
*/
void ToolPresetDestroy(ToolPipe *pipe) {
  TPIPE_MAIN();
  ToolPresetRecord *r = TPipe_PresetOfPipe(pipe);
  if (!r || r == gTP.lastRecord)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TPipeLifeAction *a = (TPipeLifeAction *)StdAlloc(sizeof *a);
  CkptArm2PS(0, StdFreeArm, a, sizeof *a);
  a->name = StringCopy(r->name);
  CkptEnd();
  a->record = r;
  a->source = pipe;
  a->state = 1;
  LifeRun(a);
}

/* ToolPresetName / ToolPresetSnapPreset: the record's texts, null without a record. */
const char *ToolPresetName(ToolPipe *pipe) {
  TPIPE_MAIN();
  ToolPresetRecord *r = TPipe_PresetOfPipe(pipe);
  return r ? r->name : NULL;
}

const char *ToolPresetSnapPreset(ToolPipe *pipe) {
  TPIPE_MAIN();
  ToolPresetRecord *r = TPipe_PresetOfPipe(pipe);
  return r ? r->snapPreset : NULL;
}

/* ToolPresetCount / ToolPresetByIndex: the list in creation order; null outside it. */
int32_t ToolPresetCount(void) {
  TPIPE_MAIN();
  int32_t n = 0;
  for (ENode *e = gTP.presets.head; e && e->succ; e = e->succ)
    n++;
  return n;
}

ToolPipe *ToolPresetByIndex(int32_t index) {
  TPIPE_MAIN();
  int32_t n = 0;
  for (ENode *e = index >= 0 ? gTP.presets.head : NULL; e && e->succ; e = e->succ, n++)
    if (n == index)
      return ((ToolPresetRecord *)e)->pipe;
  return NULL;
}

/*
** ToolPresetSetName: gives the preset of pipe a copy of name, in a pending
** undo block while undo is not suspended (else at once); the user-tool
** list follows, event 2 with the name in force, also on undo and redo.
** The stored entry keeps its key.  The ".last" snapshot and a pipe without
** a record are left alone.  Failures of the undo system raise.
*/
void ToolPresetSetName(ToolPipe *pipe, const char *name) {
  TPIPE_MAIN();
  ToolPresetRecord *r = TPipe_PresetOfPipe(pipe);
  if (!r || r == gTP.lastRecord || !name)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TPipeRenameAction *a = (TPipeRenameAction *)StdAlloc(sizeof *a);
  CkptArm1(0, RenameFreeArm, a);
  a->record = r;
  a->name = StringCopy(name);
  if (UndoSysState() & UNDO_STATE_SUSPENDED) {
    CkptEnd();
    RenameApply(a, 0, NULL);
    RenameFree(a, 0);
    return;
  }
  UndoBlock_Begin(UNDO_BLOCK_PENDING, NULL, NULL);
  CkptArm0(1, (void (*)(void))[] { UndoBlock_End(); });
  UndoAddPending(0, RenameApply, a, RenameFree);
  CkptEnd();
}

/* ---- Storage ------------------------------------------------------------------------------------------------ */

/*
** ToolPresetUpdate: writes the settings of the pipe's nodes linked to the
** preset of the node at index back into that preset's pipe.  The number
** of tools written, 0 when the node has no preset or its preset's pipe is
** this pipe.
*/
int32_t ToolPresetUpdate(ToolPipe *pipe, int32_t index) {
  TPIPE_MAIN();
  return TPipe_WriteBack(pipe, index);
}

/*
** ToolPresetStore: writes the preset of pipe into its "ToolPreset" entry
** (attribute values unless toolsOnly) and its snap preset name.  0 for a
** file-backed preset (nothing written); 0x80000000 without a record, the
** root or the entry; else the code of the last attribute save.
*/
KxResult ToolPresetStore(ToolPipe *pipe, int32_t toolsOnly) {
  TPIPE_MAIN();
  KxResult code = TPipe_StoreRecord(pipe, gTP.parm.preset, gTP.parm.presetTool, toolsOnly);
  ToolPresetRecord *r = TPipe_PresetOfPipe(pipe);
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
  if (r && !(r->flags & 1u) && r->snapPreset && root) {
    ConfigAtom *entry = ConfigAddHash(root, gTP.parm.preset, r->name);
    if (entry)
      ConfigSet(ConfigFindAtom(entry, gTP.parm.snapPreset, 1), r->snapPreset);
  }
  return code;
}

/*
** ToolPresetRecall: fills the live preset of name (created when missing,
** event 0) from its stored entry; the tools of the entry whose servers are
** gone are skipped.  Event 3 with the pipe when the preset existed.  0, or
** 0x80000000 when there is no stored preset of the name.  Out of memory
** raises.
*/
KxResult ToolPresetRecall(const char *name) {
  TPIPE_MAIN();
  ConfigAtom *root = name ? ConfigFindAtom(NULL, gTP.parm.presetLists, 0) : NULL;
  ConfigAtom *entry = root ? ConfigFindHash(root, gTP.parm.preset, name) : NULL;
  if (!entry)
    return KXe_FAILED;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return KXe_FAILED;
  }
  char *key = StringCopy(name);
  CkptArm1(1, [](void *t) { StringFree((char *)t); }, key);
  const char *stored = NULL;
  char *snap = NULL;
  ConfigAtom *sp = ConfigFindAtom(entry, gTP.parm.snapPreset, 0);
  if (sp && ConfigGet(sp, &stored) && stored && stored[0]) {
    snap = StringCopy(stored);
    CkptArm1(1, [](void *t) { StringFree((char *)t); }, snap);
  }
  ToolPresetRecord *r = TPipe_PresetNamed(key);
  int32_t existed = r != NULL;
  ToolPipe *pipe = r ? r->pipe : ToolPresetCreate(key, NULL, 0, snap);
  root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
  TPipe_ReadTools(root ? ConfigFindHash(root, gTP.parm.preset, key) : NULL, gTP.parm.presetTool,
                  pipe);
  if (existed)
    TPipe_PresetNotify(0x3, pipe);
  CkptEnd();
  return 0;
}

/*
** ToolPresetLookup: the pipe of the live preset of name; else, with
** create and a "tool2" server of the name, a new preset of the name filled
** from its tool cache (or holding that one tool).  Null otherwise; a
** failure destroys the new preset again and raises.
*/
ToolPipe *ToolPresetLookup(const char *name, int32_t create) {
  TPIPE_MAIN();
  if (!name)
    return NULL;
  ToolPresetRecord *r = TPipe_PresetNamed(name);
  if (r)
    return r->pipe;
  if (!create || !HostLookupServer("tool2", name, 1))
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  char *key = StringCopy(name);
  CkptArm1(1, [](void *t) { StringFree((char *)t); }, key);
  ToolPipe *pipe = ToolPresetCreate(key, NULL, 0, NULL);
  CkptArm1(0, [](void *p) { ToolPresetDestroy((ToolPipe *)p); }, pipe);
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 1);
  ConfigAtom *cache = root ? ConfigFindHash(root, gTP.parm.cache, key) : NULL;
  int32_t n = cache ? ConfigListCount(cache, gTP.parm.cacheTool) : 0, added = 0;
  for (int32_t i = 0; i < n; i++) {
    ConfigAtom *e = ConfigListByIndex(cache, gTP.parm.cacheTool, i);
    const char *stored = NULL;
    int32_t flags = 0;
    if (!ConfigGet(e, &stored, &flags, NULL) || !stored)
      continue;
    char tool[256];
    snprintf(tool, sizeof tool, "%s", stored);
    XObject t = ToolPipeAdd(pipe, tool);
    if (!t)
      continue;
    added++;
    int32_t at = ToolPipeNameIndex(pipe, tool);
    if (at < 0) {
      TPIPE_FAIL_LINE("Ooops preset missing tool named: ", tool);
      continue;
    }
    if (at >= ToolPipeCount(pipe))
      TPIPE_FAIL_LINE("Impossible thing happened with preset named: ", key);
    ToolPipeSetFlags(pipe, at, (uint32_t)flags & ~TOOLNODE_RUNTIME);
    root = ConfigFindAtom(NULL, gTP.parm.presetLists, 1);
    cache = root ? ConfigFindHash(root, gTP.parm.cache, key) : NULL;
    ToolAttrSeqRead(ConfigListByIndex(cache, gTP.parm.cacheTool, i), t, gTP.parm.cacheAttr);
  }
  if (added == 0)
    ToolPipeAdd(pipe, key);
  CkptEnd();
  return pipe;
}

/* ---- Preset image files ---------------------------------------------------------------------------------- */

/* Stores the pipe's preset into the configuration pushed for the export:
** 1, or 0 (the failure taken) when the store failed. */
static int32_t StoreForExport(ToolPipe *pipe) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  ConfigFindAtom(NULL, gTP.parm.presetLists, 1);
  ToolPresetStore(pipe, 0);
  CkptEnd();
  return 1;
}

/*
** ToolPresetExport: saves image through the "PNG" saver at path with its
** extension replaced by "pre", carrying the text "ToolPreset": the
** preset's name, ":" and a configuration file holding the stored preset.
** The preset is file-backed after a successful export.  0; 0x80000000
** without a record or an image, when the configuration text cannot be
** written or read, when the text would be longer than 4095 bytes (then no
** image is saved), or the saver's code when the save fails.  A failure
** leaves the file at the path and the preset's file-backed state as they
** were.
*/
KxResult ToolPresetExport(ToolPipe *pipe, const char *path, void *unused, Image image) {
  TPIPE_MAIN();
  (void)unused;
  ToolPresetRecord *r = TPipe_PresetOfPipe(pipe);
  if (!r || !image || !path)
    return KXe_FAILED;
  const char *slash = strrchr(path, '/');
  const char *dot = strrchr(slash ? slash + 1 : path, '.');
  size_t stem = dot ? (size_t)(dot - path) : strlen(path);
  char *target = (char *)malloc(stem + 5);
  char *config = (char *)malloc(stem + 12);
  if (!target || !config) {
    free(target);
    free(config);
    return KXe_OUTOFMEMORY;
  }
  memcpy(target, path, stem);
  memcpy(target + stem, ".pre", 5);
  /* The configuration text goes into a fresh file beside the image. */
  snprintf(config, stem + 12, "%sXXXXXX", target);
  int fd = mkstemp(config);
  if (fd >= 0) {
    close(fd);
    unlink(config);
  }
  KxResult code = KXe_FAILED;
  uint32_t wasBacked = r->flags & 1u;
  if (fd >= 0 && ConfigPushDirect(config)) {
    r->flags &= ~1u;
    const int32_t stored = StoreForExport(pipe);
    int32_t popped = ConfigPopDirect();
    r->flags |= 1u;
    size_t size = 0;
    char *text = stored && popped ? ReadWholeFile(config, &size) : NULL;
    size_t nameLen = strlen(r->name);
    if (text && nameLen + 1 + size <= TP_PRESET_TEXT) {
      char *whole = (char *)malloc(nameLen + size + 2);
      if (whole) {
        memcpy(whole, r->name, nameLen);
        whole[nameLen] = ':';
        memcpy(whole + nameLen + 1, text, size + 1);
        if (ImageAddAttribute(image, "ToolPreset", "string", whole) >= 0)
          code = ImageSave2(image, "PNG", target, NULL);
        free(whole);
      }
    }
    free(text);
    unlink(config);
    /* A failed export leaves the preset as it was, so its stores are not skipped. */
    if (code != 0)
      r->flags = (r->flags & ~1u) | wasBacked;
  }
  free(target);
  free(config);
  return code;
}

/*
** ToolPresetImport: recalls the preset of a preset image at path through
** "tpre.cfg" in the "temp" folder (made anew, never through a link) and
** marks it file-backed.  When "tpre.cfg" cannot be made or written whole,
** nothing is read and no preset is marked.  The preset's name (the text
** before the first ":") in a rolling buffer; an empty text when the file
** is no image, has no "ToolPreset" text or a text longer than 4095 bytes.
** Out of memory raises.
*/
const char *ToolPresetImport(const char *path) {
  TPIPE_MAIN();
  Image image = path ? ImageLoadNoCache(path, NULL) : NULL;
  if (!image)
    return RollBufCopy("");
  return ImportImage(image);
}

/*
** ToolPresetFileValidate: 1 when the file at path is an image with a
** "ToolPreset" text of at most 4095 bytes, its name (the text before the
** first ":") copied into name (size bytes, cut to fit); else 0 (name
** emptied).  The loaded image goes to *imageOut (the caller's reference)
** when imageOut is given, else it is released.  Arms nothing.
*/
int32_t ToolPresetFileValidate(const char *path, Image *imageOut, char *name, int32_t size) {
  TPIPE_MAIN();
  if (name && size > 0)
    name[0] = 0;
  if (imageOut)
    *imageOut = NULL;
  Image image = path ? ImageLoadNoCache(path, NULL) : NULL;
  if (!image)
    return 0;
  DString text;
  DStringInit(&text);
  int32_t ok = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
  } else {
    ok = PresetText(image, "ToolPreset", &text);
    CkptEnd();
  }
  if (ok && name && size > 0) {
    const char *all = DStringString(&text);
    const char *colon = strchr(all, ':');
    size_t n = colon ? (size_t)(colon - all) : strlen(all);
    if (n > (size_t)size - 1)
      n = (size_t)size - 1;
    memcpy(name, all, n);
    name[n] = 0;
  }
  DStringFree(&text);
  if (imageOut)
    *imageOut = image;
  else
    XObjectRelease(image);
  return ok;
}

/*
** ToolBrushPresetReplaceThumb: saves image through "PNG" at target (null:
** source) with the "ToolPreset" text of the image at source, else its
** "ZKVData" text (each read when at most 4095 bytes long).  1 when saved,
** 0 when an image or both texts are missing or the save fails.
*/
int32_t ToolBrushPresetReplaceThumb(const char *target, const char *source, Image image) {
  TPIPE_MAIN();
  Image from = image && source ? ImageLoadNoCache(source, NULL) : NULL;
  if (!from)
    return 0;
  DString text;
  DStringInit(&text);
  int32_t saved = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
  } else {
    const char *key = "ToolPreset";
    int32_t ok = PresetText(from, key, &text);
    if (!ok) {
      key = "ZKVData";
      ok = PresetText(from, key, &text);
    }
    if (ok && ImageAddAttribute(image, key, "string", DStringString(&text)) >= 0)
      saved = ImageSave(image, "PNG", target ? target : source, NULL) ? 1 : 0;
    CkptEnd();
  }
  DStringFree(&text);
  XObjectRelease(from);
  return saved;
}

/* ---- Storage queries ------------------------------------------------------------------------------------ */

/*
** ToolPresetPurge: removes the user values of the "ToolCache" and
** "ToolPreset" entries of name; live presets stay.  1, or 0 without the
** root.
*/
int32_t ToolPresetPurge(const char *name) {
  TPIPE_MAIN();
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
  if (!root || !name)
    return root ? 1 : 0;
  ConfigAtom *cache = ConfigFindHash(root, gTP.parm.cache, name);
  if (cache)
    ConfigRemValue(cache);
  root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
  ConfigAtom *stored = root ? ConfigFindHash(root, gTP.parm.preset, name) : NULL;
  if (stored)
    ConfigRemValue(stored);
  return 1;
}

/*
** ToolPresetConfigTest: (the value test of the "ToolCache" entry of name
** << 16) | 0x400000 | (the test of its "ToolPreset" entry) | 0x40, each
** entry found or added (an added entry holds no value and is not
** written); a part whose entry cannot be had is left out.  0 without the
** root.
*/
uint32_t ToolPresetConfigTest(const char *name) {
  TPIPE_MAIN();
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
  if (!root || !name)
    return 0;
  uint32_t bits = 0x400000u | 0x40u;
  ConfigAtom *cache = ConfigAddHash(root, gTP.parm.cache, name);
  if (cache)
    bits |= ((uint32_t)ConfigTestValue(cache) & 0xFFFFu) << 16;
  root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
  ConfigAtom *stored = root ? ConfigAddHash(root, gTP.parm.preset, name) : NULL;
  if (stored)
    bits |= (uint32_t)ConfigTestValue(stored) & 0xFFFFu;
  return bits;
}

/* ToolPresetExportConfig: marks every stored preset with a user value for export; how many. */
int32_t ToolPresetExportConfig(void) {
  TPIPE_MAIN();
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
  int32_t n = root ? ConfigHashCount(root, gTP.parm.preset) : 0, marked = 0;
  for (int32_t i = 0; i < n; i++) {
    ConfigAtom *e = ConfigHashByIndex(root, gTP.parm.preset, i);
    if (ConfigTestValue(e) > 0 && (ConfigTestValue(e) & CONFIG_TEST_USER)) {
      ConfigExportValue(e, 1);
      marked++;
    }
  }
  return marked;
}

/* ToolPresetStashCount: the number of stored presets (the root made when missing; 0 without). */
int32_t ToolPresetStashCount(void) {
  TPIPE_MAIN();
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 1);
  return root ? ConfigHashCount(root, gTP.parm.preset) : 0;
}

/* ToolPresetStashName: the key of the stored preset at index in hash order, null outside. */
const char *ToolPresetStashName(void *unused, int32_t index) {
  TPIPE_MAIN();
  (void)unused;
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 1);
  int32_t n = root ? ConfigHashCount(root, gTP.parm.preset) : 0;
  if (index < 0 || index >= n)
    return NULL;
  return ConfigGetRawHash(ConfigHashByIndex(root, gTP.parm.preset, index));
}

/*
** ToolPresetNotify: raises code 0, 1, 2 or 4 on "tool-presets" with name,
** code 3 with the pipe of the first live preset of name (null when none);
** other codes raise nothing.
*/
void ToolPresetNotify(const char *name, int32_t code) {
  TPIPE_MAIN();
  if (code == 0 || code == 1 || code == 2 || code == 4) {
    TPipe_PresetNotify((uint32_t)code, name);
  } else if (code == 3) {
    ToolPresetRecord *r = TPipe_PresetNamed(name);
    TPipe_PresetNotify(3, r ? r->pipe : NULL);
  }
}

}  // extern "C"

/* ---- Loading at start --------------------------------------------------------------------------------------- */

/* The keys of every element of parm under root, copied. */
static void Keys(ConfigAtom *root, ConfigParm *parm, Ord *out) {
  int32_t n = root ? ConfigHashCount(root, parm) : 0;
  for (int32_t i = 0; i < n; i++) {
    const char *k = ConfigGetRawHash(ConfigHashByIndex(root, parm, i));
    if (k)
      OrdAppendString(out, k);
  }
}

static void OrdStringsArm(void *ord) { OrdFreeAllStrings((Ord *)ord); }

/*
** The first load pass after a start recalls every stored preset, then
** gives each the node flags of its tool cache entry; later passes do
** nothing.
*/
void TPipe_PresetSync(ConfigParm *parm, int32_t direction) {
  (void)parm;
  if (direction != 0 || gTP.presetsLoaded || gTP.starts <= 0)
    return;
  gTP.presetsLoaded = 1;
  Ord presets, caches;
  OrdInit(&presets);
  OrdInit(&caches);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdStringsArm, &presets);
  CkptArm1(1, OrdStringsArm, &caches);
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
  Keys(root, gTP.parm.preset, &presets);
  Keys(root, gTP.parm.cache, &caches);
  for (uint32_t i = 0; i < presets.count; i++)
    ToolPresetRecall((const char *)presets.elements[i]);
  for (uint32_t i = 0; i < caches.count; i++) {
    const char *key = (const char *)caches.elements[i];
    int32_t stored = 0;
    for (uint32_t k = 0; k < presets.count && !stored; k++)
      stored = strcmp((const char *)presets.elements[k], key) == 0;
    root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
    if (stored && root)
      TPipe_ApplyCachedFlags(ConfigFindHash(root, gTP.parm.cache, key), key);
  }
  CkptEnd();
}
