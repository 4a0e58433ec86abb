/*
** The tool pipe unit: its state, start-up and shut-down, the configuration
** parms of its storage, the last-used tools read from the configuration,
** and the tool registry with the user-tool list.
**
** A first start that fails takes back everything it did (the armed
** clean-ups run, the count returns to 0), so the next call starts in full.
** Registrations that live with the object model, the host and the
** configuration (aliases, object types, translators, packets, parms) stay
** after the last shut-down; a later start finds them and registers only
** what is missing.
*/
#include <strings.h>

#include <brevik/attrib.h>
#include <brevik/config.h>
#include <brevik/heap.h>
#include <brevik/plug.h>
#include <brevik/texthint.h>
#include <brevik/value.h>
#include <brevik/xtra.h>

#include "talmor/eval.h"
#include "talmor/svec.h"
#include "tpipe/tpipeint.h"

TPipeUnit gTP;

static const char *const kNoTool = "(!!!none!!!)";

int TPipe_CompareText(const void *a, const void *b) {
  return strcmp((const char *)a, (const char *)b);
}

/* ---- Configuration parms ------------------------------------------------------------------------------ */

/* The node flags by the names they are stored under. */
static const TextHint kNodeFlagHints[] = {
    {0x1, "+E"},        {0x10, "+A"},       {0x400, "+X"},      {0x40, "+P"},
    {0x20000, "+T"},    {0x80, "+L"},       {0x100, "+D"},      {0x200, "+N"},
    {0x1000000, "+S"},  {0x2000000, "+F"},  {0x10000000, "+Q"}, {0x20000000, "+G"},
    {0x800, "+I"},      {0x1000, "+R"},     {-1, NULL},
};

/* The parm name below parent: the one defined (by an earlier start), else a new one. */
static ConfigParm *Parm(ConfigParm *parent, const char *name, int32_t type, const char *format) {
  int32_t n = ConfigParmCount(parent);
  for (int32_t i = 0; i < n; i++) {
    ConfigParm *p = ConfigParmByIndex(parent, i);
    if (p && strcasecmp(ConfigParmName(p), name) == 0 && ConfigParmType(p) == type)
      return p;
  }
  ConfigParm *p = ConfigAddParm(parent, name, type, format);
  if (!p)
    CkptRecover(KXe_FAILED);
  return p;
}

static void DefineParms(void) {
  TPipeParms &p = gTP.parm;
  p.commandHelp = Parm(NULL, "CommandHelp", CONFIG_ATOM, NULL);
  p.helpTool = Parm(p.commandHelp, "Tool", CONFIG_HASH, "s");
  p.helpUserName = Parm(p.helpTool, "UserName", CONFIG_ATOM, "s");
  p.helpButtonName = Parm(p.helpTool, "ButtonName", CONFIG_ATOM, "s");
  p.helpDesc = Parm(p.helpTool, "Desc", CONFIG_ATOM, "s");
  p.helpTooltip = Parm(p.helpTool, "Tooltip", CONFIG_ATOM, "s");
  p.helpAttribute = Parm(p.helpTool, "Attribute", CONFIG_HASH, "s");
  p.attrType = Parm(p.helpAttribute, "AttrType", CONFIG_ATOM, "s");
  p.attrUserName = Parm(p.helpAttribute, "UserName", CONFIG_ATOM, "s");
  p.attrDesc = Parm(p.helpAttribute, "Desc", CONFIG_ATOM, "s");
  p.attrTooltip = Parm(p.helpAttribute, "Tooltip", CONFIG_ATOM, "s");
  p.attrShare = Parm(p.helpAttribute, "Share", CONFIG_ATOM, "s");
  p.helpHandle = Parm(p.helpTool, "Handle", CONFIG_HASH, "i");
  p.handleTooltip = Parm(p.helpHandle, "Tooltip", CONFIG_ATOM, "s");
  ConfigParm *const userNames[8] = {p.helpUserName, p.helpButtonName, p.helpDesc,
                                    p.helpTooltip,  p.attrUserName,   p.attrDesc,
                                    p.attrTooltip,  p.attrShare};
  for (ConfigParm *u : userNames)
    ConfigParmSetUserName(u);
  p.presetLists = Parm(NULL, "ToolPresetLists", CONFIG_ATOM, NULL);
  p.preset = Parm(p.presetLists, "ToolPreset", CONFIG_HASH, "si");
  p.presetTool = Parm(p.preset, "Tool", CONFIG_LIST, "six");
  p.presetAttr = Parm(p.presetTool, "Attr", CONFIG_LIST, "sss");
  p.snapPreset = Parm(p.preset, "SnapPreset", CONFIG_ATOM, "s");
  p.cache = Parm(p.presetLists, "ToolCache", CONFIG_HASH, "s");
  p.cacheTool = Parm(p.cache, "Tool", CONFIG_LIST, "six");
  p.cacheAttr = Parm(p.cacheTool, "Attr", CONFIG_LIST, "sss");
  p.shareAttr = Parm(p.presetLists, "ToolCacheShareAttr", CONFIG_HASH, "s");
  p.shareValue = Parm(p.shareAttr, "Value", CONFIG_ATOM, "ss");
  p.toolStack = Parm(NULL, "ToolStack", CONFIG_ATOM, NULL);
  p.toolLast = Parm(p.toolStack, "ToolLast", CONFIG_LIST, "sx");
  if (!ConfigParmSetHint(p.presetTool, 1, kNodeFlagHints) ||
      !ConfigParmSetHint(p.cacheTool, 1, kNodeFlagHints))
    CkptRecover(KXe_FAILED);
}

/* ---- The last-used tools -------------------------------------------------------------------------------- */

static void EmptyLastTools(void) {
  for (Ord &list : gTP.lastTools)
    OrdFreeAllStrings(&list);
}

/*
** Runs once the configuration is enabled, for the start that queued it
** (data: that start's generation): each "ToolLast" element (name, task
** code) of a listed task joins its task's list.
*/
static void LoadLastTools(void *data) {
  if (gTP.starts <= 0 || (uint32_t)(uintptr_t)data != gTP.generation)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  ConfigAtom *stack = ConfigFindAtom(NULL, gTP.parm.toolStack, 0);
  int32_t n = stack ? ConfigListCount(stack, gTP.parm.toolLast) : 0;
  for (int32_t i = 0; i < n; i++) {
    const char *name = NULL;
    uint32_t code = 0;
    if (!ConfigGet(ConfigListByIndex(stack, gTP.parm.toolLast, i), &name, &code) || !name)
      continue;
    int32_t number = TPipeTaskNumber(code);
    if (number >= 0 && number < TP_LASTTOOL_LISTS)
      OrdAppendString(&gTP.lastTools[number], name);
  }
  CkptEnd();
}

/* ---- Start-up and shut-down --------------------------------------------------------------------------------- */

static void StartFailed(void) {
  gTP.starts = 0;
  gTP.presetPort = gTP.objectPort = NULL;
  gTP.objectPortOn = 0;
  OrdFree(&gTP.userTools);
  EmptyLastTools();
}

/* The registry pointer of an identifier's text form; raises when it cannot be had. */
static const GUID *Identifier(const char *text) {
  const GUID *g = GUIDLookup(text);
  if (!g)
    CkptRecover(KXe_FAILED);
  return g;
}

static const GUID *Alias(const char *name, const char *text) {
  const GUID *g = GUIDSetAlias(name, text);
  if (!g)
    CkptRecover(KXe_FAILED);
  return g;
}

extern "C" {

int32_t ToolPipeStartup(void) {
  TPIPE_MAIN();
  if (gTP.starts > 0) {
    gTP.starts++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  gTP.starts = 1;
  gTP.generation++;
  gTP.presetsLoaded = 0;
  CkptArm0(0, StartFailed);
  /* 1: the services. */
  CkptStartUnit(XConStartup, XConShutdown);
  CkptStartUnit(SVecStartup, SVecShutdown);
  /* 2, 3: the preset list, the ports, the user-tool list. */
  NewList(&gTP.presets);
  NewList(&gTP.removed);
  gTP.presetPort = GlobalPortAcquire("tool-presets", NULL, &gTP.presets, NULL);
  gTP.objectPort = GlobalPortAcquire("tool-object", NULL, &gTP, NULL);
  if (!gTP.presetPort || !gTP.objectPort)
    CkptRecover(KXe_FAILED);
  OrdInit(&gTP.userTools);
  gTP.objectPortOn = 1;
  gTP.globalFlags = 0;
  /* 4: aliases, identifiers and classes. */
  gTP.tool2 = Alias("tool2", TOOL2_IID_TEXT);
  gTP.tool = Alias("tool", TOOL_IID_TEXT);
  gTP.pathGen = Alias("pathgeneratorpacket", TOOLPATHGEN_IID_TEXT);
  gTP.partGen = Alias("particlegeneratorpacket2", TOOLPARTGEN_IID_TEXT);
  gTP.partGen0 = Alias("particlegeneratorpacket", TOOLPARTGEN0_IID_TEXT);
  gTP.attributes = Identifier(ATTRIBUTES_IID_TEXT);
  GUIDSetClass(NULL, "tool2");
  GUIDSetClass("tool", "tool2");
  GUIDSetClass(NULL, "particlegeneratorpacket2");
  GUIDSetClass("particlegeneratorpacket", "particlegeneratorpacket2");
  gTP.attrExt = Identifier(TOOLATTREXT_IID_TEXT);
  gTP.attrSeq = Identifier(TOOLATTRSEQ_IID_TEXT);
  gTP.falloff = Identifier(TOOLFALLOFF_IID_TEXT);
  gTP.falloff0 = Identifier(TOOLFALLOFF0_IID_TEXT);
  gTP.symmetry = Identifier(TOOLSYMMETRY_IID_TEXT);
  gTP.texture = Identifier(TOOLTEXTURE_IID_TEXT);
  gTP.eltCenter = Identifier(TOOLELTCENTER_IID_TEXT);
  gTP.eltAxis = Identifier(TOOLELTAXIS_IID_TEXT);
  gTP.pathStep = Identifier(TOOLPATHSTEP_IID_TEXT);
  gTP.bagGen = Identifier(TOOLBAGGEN_IID_TEXT);
  gTP.pairA = Identifier(TOOLPAIRA_IID_TEXT);
  gTP.pairB = Identifier(TOOLPAIRB_IID_TEXT);
  gTP.valueRaw = Identifier(VALUETEXTRAW_IID_TEXT);
  /* 5 to 8: object types and translators. */
  TPipe_DefineToolWrapper();
  TPipe_DefineAttrSeq();
  TPipe_DefineDefaultObjects();
  TPipe_DefineTranslators();
  /* 9, 10: the packets and their numbers. */
  TPipe_DefinePackets();
  /* 11, 12: the parms, the last-tool lists, the preset sync, the last-tool reading. */
  DefineParms();
  for (Ord &list : gTP.lastTools)
    OrdInit(&list);
  if (!ConfigSetSyncFunc(gTP.parm.preset, TPipe_PresetSync))
    CkptRecover(KXe_OUTOFMEMORY);
  if (ConfigIsEnabled())
    LoadLastTools((void *)(uintptr_t)gTP.generation);
  else
    ConfigWaitForEnable(LoadLastTools, (void *)(uintptr_t)gTP.generation);
  CkptEnd();
  return 1;
}

void ToolPipeShutdown(void) {
  TPIPE_MAIN();
  if (gTP.starts <= 0 || --gTP.starts > 0)
    return;
  EmptyLastTools();
  OrdFree(&gTP.userTools);
  if (gTP.lastRecord) {
    TPipe_PresetFree(gTP.lastRecord);
    gTP.lastRecord = NULL;
  }
  gTP.presetPort = gTP.objectPort = NULL;
  gTP.objectPortOn = 0;
  TPipe_FreePresets();
  OrdFree(&gTP.pipes);
  XObjectRelease(gTP.nearestStep);
  gTP.nearestStep = NULL;
  SVecShutdown();
  XConShutdown();
}

/* ---- The tool registry ------------------------------------------------------------------------------------------ */

int32_t ToolCount(void) {
  TPIPE_MAIN();
  return HostNumServers("tool2");
}

const char *ToolNameByIndex(int32_t index) {
  TPIPE_MAIN();
  Server *s = index >= 0 ? ServerByIndex("tool2", index) : NULL;
  const char *name = s ? ServerName(s) : NULL;
  return name ? name : kNoTool;
}

XObject ToolByIndex(int32_t index) {
  TPIPE_MAIN();
  Server *s = index >= 0 ? ServerByIndex("tool2", index) : NULL;
  return s ? ServerAllocate(s) : NULL;
}

XObject ToolByName(const char *name) {
  TPIPE_MAIN();
  Server *s = name ? HostLookupServer("tool2", name, 1) : NULL;
  return s ? ServerAllocate(s) : NULL;
}

/*
** The user-tool list, built when empty: the tool names sorted byte-wise,
** then, when there is a tool, each preset's name (the first record's of
** its pipe) that equals none of them, once.
*/
static void BuildUserTools(void) {
  if (gTP.userTools.count > 0)
    return;
  if (CKPT_BEGIN()) {
    OrdFree(&gTP.userTools);
    CkptPropagate();
    return;
  }
  int32_t n = HostNumServers("tool2");
  for (int32_t i = 0; i < n; i++) {
    Server *s = ServerByIndex("tool2", i);
    const char *name = s ? ServerName(s) : NULL;
    OrdInsert(&gTP.userTools, (void *)(name ? name : kNoTool), TPipe_CompareText);
  }
  for (ENode *e = n > 0 ? gTP.presets.head : NULL; e && e->succ; e = e->succ) {
    ToolPresetRecord *r = TPipe_PresetOfPipe(((ToolPresetRecord *)e)->pipe);
    if (!r || !r->name)
      continue;
    int32_t known = 0;
    for (uint32_t k = 0; k < gTP.userTools.count && !known; k++)
      known = strcmp((const char *)gTP.userTools.elements[k], r->name) == 0;
    if (!known)
      OrdAppend(&gTP.userTools, r->name);
  }
  CkptEnd();
}

int32_t UserToolCount(void) {
  TPIPE_MAIN();
  BuildUserTools();
  return (int32_t)gTP.userTools.count;
}

const char *UserToolNameByIndex(int32_t index) {
  TPIPE_MAIN();
  BuildUserTools();
  if (index < 0 || (uint32_t)index >= gTP.userTools.count) {
    TPIPE_FAIL_LINE("index out of range", "UserToolNameByIndex");
    return NULL;
  }
  return (const char *)gTP.userTools.elements[index];
}

}  // extern "C"
