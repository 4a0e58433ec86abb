/*
** Private records of the tool pipe unit: the unit's state, the task table,
** tool definitions and instances, pipes and their nodes, the undo records
** of pipe changes, live presets and the nearest-point state.
**
** Everything here belongs to the main thread and takes no lock.  Records
** are plain structures allocated with StdAlloc and freed with FreeHeap and
** their size; texts are StringCopy copies.
*/
#ifndef TALMOR_TPIPE_TPIPEINT_H
#define TALMOR_TPIPE_TPIPEINT_H

#include <assert.h>
#include <stdint.h>
#include <string.h>

#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/elist.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/port.h>

#include "talmor/tpipe.h"

#define TPIPE_UNIT "tpipe"
/* The failed-check line, without a raise. */
#define TPIPE_FAIL_LINE(a, b) \
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", TPIPE_UNIT, (int)__LINE__, (a), (b))
/* Every export but the transforms runs on the main thread. */
#ifndef NDEBUG
#define TPIPE_MAIN() assert(MTSysMainThread())
#else
#define TPIPE_MAIN() ((void)0)
#endif

/* ---- Tasks ----------------------------------------------------------------------------------
** A task number (the low byte of a definition's flags) gives a task code
** and the one-byte order key by which pipes sort their nodes.  The table
** lists the eighteen codes in pipe order; numbers it lacks (0, 16, 19 and
** up) are "ACTR".
*/
struct TPipeTask {
  uint32_t number;
  uint32_t code;
  char key[2];
};

inline constexpr TPipeTask kTPipeTasks[18] = {
    {17, TOOL_CODE('W', 'O', 'R', 'K'), "\x30"}, {18, TOOL_CODE('S', 'Y', 'M', 'M'), "\x31"},
    {13, TOOL_CODE('C', 'O', 'N', 'T'), "\x38"}, {15, TOOL_CODE('S', 'T', 'Y', 'L'), "\x39"},
    {3, TOOL_CODE('S', 'N', 'A', 'P'), "\x40"},  {4, TOOL_CODE('C', 'O', 'N', 'S'), "\x41"},
    {2, TOOL_CODE('A', 'C', 'E', 'N'), "\x60"},  {5, TOOL_CODE('A', 'X', 'I', 'S'), "\x70"},
    {7, TOOL_CODE('P', 'A', 'T', 'H'), "\x80"},  {1, TOOL_CODE('W', 'G', 'H', 'T'), "\x90"},
    {9, TOOL_CODE('P', 'I', 'N', 'K'), "\xB0"},  {10, TOOL_CODE('N', 'O', 'Z', 'L'), "\xB1"},
    {11, TOOL_CODE('B', 'R', 'S', 'H'), "\xB2"}, {8, TOOL_CODE('P', 'T', 'C', 'L'), "\xC0"},
    {6, TOOL_CODE('S', 'I', 'D', 'E'), "\xD0"},  {12, TOOL_CODE('E', 'F', 'F', 'R'), "\xD8"},
    {0, TOOL_CODE('A', 'C', 'T', 'R'), "\xF0"},  {14, TOOL_CODE('P', 'O', 'S', 'T'), "\xF1"},
};

constexpr bool TPipeTasksInPipeOrder() {
  for (int i = 1; i < 18; i++)
    if ((unsigned char)kTPipeTasks[i - 1].key[0] >= (unsigned char)kTPipeTasks[i].key[0])
      return false;
  return true;
}
static_assert(TPipeTasksInPipeOrder(), "task order keys follow the pipe order");

/* The table entry of a task number ("ACTR" for numbers without one). */
constexpr const TPipeTask &TPipeTaskOf(uint32_t number) {
  for (const TPipeTask &t : kTPipeTasks)
    if (t.number == number)
      return t;
  return kTPipeTasks[16];
}
static_assert(TPipeTaskOf(16).code == TOOL_CODE('A', 'C', 'T', 'R') &&
                  TPipeTaskOf(19).code == TOOL_CODE('A', 'C', 'T', 'R'),
              "unlisted numbers are actors");

/* The task number of a code, -1 for a code the table lacks. */
constexpr int32_t TPipeTaskNumber(uint32_t code) {
  for (const TPipeTask &t : kTPipeTasks)
    if (t.code == code)
      return (int32_t)t.number;
  return -1;
}

/* ---- Tool definitions and instances ----------------------------------------------------------- */

struct ToolObjDef {
  char *name;
  const ToolCallbacks *callbacks; /* the definer's */
  const ToolAttrDesc *attributes; /* the definer's */
  uint32_t flags;
  int32_t dataSize;
};

/* The attribute block of an instance. */
struct ToolAttrBlock {
  const ToolAttrDesc *descriptors;
  ExoType **types; /* one per attribute */
  int32_t count;
  void **values;   /* one value block per attribute, made by its type */
};

struct ToolObj {
  ToolObjDef *def;
  void *data;       /* the private data, null when the definition has none */
  XObject wrapper;  /* the instance's "tool2" interface (no reference) */
  ToolAttrBlock attrs;
  const char *orderKey; /* the task's key text (constant) */
  uint32_t task;
  uint32_t flags;   /* the definition's flags without the task number */
};

/* ---- Pipes --------------------------------------------------------------------------------- */

struct ToolPresetRecord;

struct ToolPipe {
  Ord nodes;          /* ToolPipeNode *, ascending by order key */
  uint32_t userFlags;
};

struct ToolPipeNode {
  XObject tool;       /* "tool2", one reference */
  XObject attrs;      /* Attributes, one reference, or null */
  ToolPresetRecord *preset;
  char *name;
  char *orderKey;
  uint32_t task;
  uint32_t flags;
};

/* The add and remove record: state 0 new, 1 the node is in the pipe, 2 it is out. */
struct TPipeAddRecord {
  ToolPipe *pipe;
  XObject tool;       /* one reference, or null: made again by name */
  ToolPresetRecord *preset;
  char *name;
  uint32_t flags;
  int32_t state;
};

/* The move record: the index and order key the next application gives the node. */
struct TPipeMoveRecord {
  ToolPipe *pipe;
  XObject tool;       /* one reference */
  int32_t index;
  char *key;
};

/* The snapshot record: state 0 new, 1 taken, 2 given back. */
struct TPipeSnapRecord {
  ToolPipe *source;
  ToolPipe *backup;
  int32_t state;
};

/* A live preset: a named pipe. */
struct ToolPresetRecord {
  ENode node;         /* on the preset list (not the ".last" record) */
  char *name;
  ToolPipe *pipe;     /* owned */
  uint32_t flags;
  char *snapPreset;   /* owned, or null */
};

/* The undo record of an attribute set: both values, by storage type (EXO_STORE_*). */
#define TP_ATTR_TEXT 1024
struct ToolAttrUndo {
  int32_t storage;
  int32_t index;
  int32_t oldInt, newInt;
  double oldFloat, newFloat;
  char *oldText, *newText; /* TP_ATTR_TEXT bytes each */
  int32_t textSize;
  void *oldValue, *newValue; /* value blocks of type */
  ExoType *type;
  XObject attrs;           /* Attributes, one reference */
};

/* ---- The nearest point on a path ------------------------------------------------------------- */

struct PathNearestSample {
  double t;
  double d; /* squared distance to the target */
  Vector p;
};

struct PathNearestState {
  Vector target;
  int32_t count;
  PathNearestSample last;
  PathNearestSample best;
  int32_t waiting; /* the successor of the best sample is awaited */
  PathNearestSample pred;
  PathNearestSample succ;
};

/* ---- The unit's state ------------------------------------------------------------------------ */

/* The "tool" packets, in the order their numbers are looked up. */
enum {
  TP_PKT_SUBJECT,
  TP_PKT_ACTIONCENTER,
  TP_PKT_AXIS,
  TP_PKT_XFRM,
  TP_PKT_CONTENT,
  TP_PKT_FALLOFF,
  TP_PKT_SYMMETRY,
  TP_PKT_TEXTURE,
  TP_PKT_ELTCENTER,
  TP_PKT_ELTAXIS,
  TP_PKT_PATHGEN,
  TP_PKT_PARTGEN,
  TP_PKT_STYLE,
  TP_PKT_COUNT
};

#define TP_LASTTOOL_LISTS 20

struct TPipeParms {
  ConfigParm *commandHelp, *helpTool, *helpUserName, *helpButtonName, *helpDesc, *helpTooltip;
  ConfigParm *helpAttribute, *attrType, *attrUserName, *attrDesc, *attrTooltip, *attrShare;
  ConfigParm *helpHandle, *handleTooltip;
  ConfigParm *presetLists, *preset, *presetTool, *presetAttr, *snapPreset;
  ConfigParm *cache, *cacheTool, *cacheAttr, *shareAttr, *shareValue;
  ConfigParm *toolStack, *toolLast;
};

struct TPipeUnit {
  int32_t starts;
  uint32_t generation;   /* counts full starts (the queued last-tool reading checks it) */
  EList presets;         /* ToolPresetRecord, in creation order */
  EList removed;         /* records taken off the list: undo records, kept or dropped, may
                         ** still refer to them, so they stay until the unit stops */
  Port *presetPort;      /* "tool-presets" */
  Port *objectPort;      /* "tool-object" */
  int32_t objectPortOn;
  Ord userTools;         /* names (not owned) */
  Ord lastTools[TP_LASTTOOL_LISTS]; /* owned names, per task number */
  /* Interface identifiers (registry pointers). */
  const GUID *tool2, *tool, *attributes, *attrExt, *attrSeq;
  const GUID *falloff, *falloff0, *symmetry, *texture, *eltCenter, *eltAxis;
  const GUID *pathGen, *partGen, *partGen0, *pathStep, *bagGen, *pairA, *pairB, *valueRaw;
  int32_t packet[TP_PKT_COUNT];
  TPipeParms parm;
  ToolPresetRecord *lastRecord; /* ".last", with the snapshot pipe; not on the list */
  int32_t presetsLoaded;  /* the stored presets were recalled since the start */
  Ord pipes;              /* every live pipe (not owned): a freed preset unlinks their nodes */
  uint32_t globalFlags;
  CineEval *evalContext;
  XObject nearestStep;   /* the path step of NearestPointOnPath, made by its first call */
  PathNearestState nearest;
};

extern TPipeUnit gTP;

/* ---- Shared functions of the unit --------------------------------------------------------------- */

/* Start-up steps (tpdefobj.cpp, toolobj.cpp, tvpacket.cpp, tpsettings.cpp). */
void TPipe_DefineDefaultObjects(void);
void TPipe_DefineTranslators(void);
void TPipe_DefineToolWrapper(void);
void TPipe_DefinePackets(void);
void TPipe_DefineAttrSeq(void);

/* Defines the object type with one interface unless it is defined (types outlive the unit). */
void TPipe_DefineObject(const char *name, XCOMRefFunc ref, const GUID *iid, XCOMMethod *methods);

/* Byte-wise order of two texts (unsigned bytes). */
int TPipe_CompareText(const void *a, const void *b);

/* Nodes (toolpipe.cpp).  TPipe_NodeMake: a node over tool (one reference
** added), its attributes, a copy of name, the tool's task and a copy of its
** order key, flags TOOLNODE_NEW; raises.  TPipe_NodeFree: frees it. */
ToolPipeNode *TPipe_NodeMake(XObject tool, const char *name);
void TPipe_NodeFree(ToolPipeNode *node);
/* Clean-ups in the shape of kind-1 actions: TPipe_NodeFree, XObjectRelease. */
void TPipe_NodeFreeArm(void *node);
void TPipe_ReleaseArm(void *object);
/* Frees every node and the storage: the pipe is left empty. */
void TPipe_PipeEmpty(ToolPipe *pipe);
/* Puts node in after every node whose key is smaller or equal (room reserved). */
void TPipe_InsertByKey(ToolPipe *pipe, ToolPipeNode *node);
/* The node at index, null outside the pipe (no line). */
ToolPipeNode *TPipe_Node(ToolPipe *pipe, int32_t index);
/* ToolPipeDeactivate on a node known to be in the pipe. */
void TPipe_Deactivate(ToolPipe *pipe, int32_t index);
/* 1 when some node of another task, searched from the last, claims task. */
int32_t TPipe_TaskClaimed(ToolPipe *pipe, uint32_t task);
/* Whether the undo state records. */
int32_t TPipe_Recording(void);

/* Presets in the pipe (tpinpipe.cpp).  TPipe_RetireName: the nodes of name
** leave the pipe (claimed task t).  TPipe_ClearTask: the nodes of task (every
** node for 0) leave it; the last preset record kept, or null.
** TPipe_WriteBack: the settings of the nodes linked to the preset of the
** node at index go back into the preset's pipe; how many.  TPipe_SaveToCache:
** the node at index is saved into its preset's (or its own) tool cache.
** TPipe_BreakPreset: relinks the nodes of the preset name; how many.
** TPipe_ApplyCachedFlags: the flags of a tool cache element go to the nodes
** of the live preset name.  All raise on failure. */
void TPipe_RetireName(ToolPipe *pipe, const char *name, uint32_t task);
ToolPresetRecord *TPipe_ClearTask(ToolPipe *pipe, uint32_t task, int32_t undoable);
int32_t TPipe_WriteBack(ToolPipe *pipe, int32_t index);
void TPipe_SaveToCache(ToolPipe *pipe, int32_t index);
int32_t TPipe_BreakPreset(ToolPipe *pipe, const char *name, int32_t undoable);
void TPipe_ApplyCachedFlags(ConfigAtom *element, const char *name);

/* Live presets (tpreset.cpp).  TPipe_PresetNamed: the first live record of
** name that has a pipe.  TPipe_WritePipe: writes the pipe's nodes into a
** "ToolPreset" or "ToolCache" entry; the code of the last attribute save.
** TPipe_ReadTools: adds the tools of an entry's "Tool" list to the pipe with
** their flags and values (missing tools skipped).  TPipe_PresetNotify:
** raises an event on "tool-presets". */
void TPipe_PresetSync(ConfigParm *parm, int32_t direction);
ToolPresetRecord *TPipe_PresetOfPipe(ToolPipe *pipe);
ToolPresetRecord *TPipe_PresetNamed(const char *name);
void TPipe_PresetFree(ToolPresetRecord *record);
/* Frees the records on the list and the removed ones (at shutdown). */
void TPipe_FreePresets(void);
/* The ".last" record and its pipe, made when missing; raises. */
ToolPresetRecord *TPipe_LastRecord(void);
KxResult TPipe_WritePipe(ConfigAtom *entry, ConfigParm *toolList, ToolPipe *pipe,
                         int32_t toolsOnly);
void TPipe_ReadTools(ConfigAtom *entry, ConfigParm *toolList, ToolPipe *pipe);
/* The pipe of a preset (or ".last") written into its entry of hash ("ToolPreset" or
** "ToolCache"): 0 for a file-backed preset, 0x80000000 without a record, the root or the
** entry, else the code of the last attribute save. */
KxResult TPipe_StoreRecord(ToolPipe *pipe, ConfigParm *hash, ConfigParm *toolList,
                           int32_t toolsOnly);
void TPipe_PresetNotify(uint32_t event, const void *data);

/* Settings (tpsettings.cpp).  Numbers as "%d" and "%f" and back, in the C
** locale; the kind word of a storage type; setting an attribute from text
** by its storage type; the "Attr" parm below a "Tool" list parm; the "Tool"
** element of a name; a tool's own sequence, else the generic writer. */
void TPipe_FormatInt(char *buffer, size_t size, int32_t value);
void TPipe_FormatFloat(char *buffer, size_t size, double value);
int32_t TPipe_ParseInt(const char *text);
double TPipe_ParseFloat(const char *text);
const char *TPipe_KindWord(int32_t storage);
void TPipe_SetFromText(XObject attrs, int32_t index, const char *text);
ConfigParm *TPipe_AttrParmOf(ConfigParm *toolList);
ConfigAtom *TPipe_FindToolElement(ConfigAtom *entry, ConfigParm *toolList, const char *name);
KxResult TPipe_WriteSettings(XObject tool, XObject sequence);

/* The default objects' methods the default tests compare with (tpdefobj.cpp). */
extern const XCOMMethod kTPipeFalloffWeight, kTPipeFalloffScreen, kTPipeEltCenterMethod,
    kTPipeEltAxisMethod;

#endif
