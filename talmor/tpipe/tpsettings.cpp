/*
** Tool settings: attribute sequences that write a tool's settings into a
** "Tool" element of the configuration, the reader that sets them back,
** node copies and restores, and attribute values shared by a share name.
**
** An "Attr" element holds (attribute name, kind word, value text); the
** kind words are "integer", "float", "string" and "value".  Numbers are
** written with "%d" and "%f" and read back as leading decimal numbers, in
** the C locale whatever the process locale is; a reader sets each value by
** the attribute's own storage type, not by the stored kind word, and skips
** names the tool does not have.
*/
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <brevik/attrib.h>
#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/value.h>

#include "tpipe/tpipeint.h"

/* The instance data of an attribute sequence; all null for the null sequence. */
struct TPipeAttrSeq {
  ConfigParm *toolList;
  ConfigParm *attrList;
  ConfigAtom *element;
};

/* ---- Numbers as text, in the C locale ------------------------------------------------------------ */

static locale_t CLocale(void) {
  static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  return c;
}

void TPipe_FormatInt(char *buffer, size_t size, int32_t value) {
  snprintf(buffer, size, "%d", (int)value);
}

void TPipe_FormatFloat(char *buffer, size_t size, double value) {
  locale_t c = CLocale();
  locale_t old = c ? uselocale(c) : (locale_t)0;
  snprintf(buffer, size, "%f", value);
  if (c)
    uselocale(old);
}

int32_t TPipe_ParseInt(const char *text) {
  if (!text)
    return 0;
  long v = strtol(text, NULL, 10);
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
}

double TPipe_ParseFloat(const char *text) {
  if (!text)
    return 0.0;
  locale_t c = CLocale();
  return c ? strtod_l(text, NULL, c) : strtod(text, NULL);
}

/* ---- Values of attributes as text ---------------------------------------------------------------- */

static const char *const kKindWord[4] = {"value", "integer", "float", "string"};

const char *TPipe_KindWord(int32_t storage) {
  return storage >= EXO_STORE_OBJECT && storage <= EXO_STORE_TEXT ? kKindWord[storage] : NULL;
}

/* The value object's raw text into buffer (size bytes); 0, 0x80000004 without the text interface. */
static KxResult ValueText(XObject value, char *buffer, int32_t size) {
  XObject raw = XObjectQuery(value, gTP.valueRaw);
  if (!raw)
    return KXe_NOINTERFACE;
  buffer[0] = 0;
  KxResult code = XCOM_METHOD(raw, 3, ValueTextEncodeFunc)(raw, buffer, size);
  XObjectRelease(raw);
  buffer[size - 1] = 0;
  return code;
}

/* Sets attribute index of attrs from text by its storage type; failures are passed over. */
void TPipe_SetFromText(XObject attrs, int32_t index, const char *text) {
  int32_t storage = -1;
  if (XCOM_METHOD(attrs, ATTR_SLOT_TYPE, AttrTypeFunc)(attrs, index, &storage) < 0)
    return;
  switch (storage) {
  case EXO_STORE_INT:
    XCOM_METHOD(attrs, ATTR_SLOT_SETINT, AttrSetIntFunc)(attrs, index, TPipe_ParseInt(text));
    break;
  case EXO_STORE_FLOAT:
    XCOM_METHOD(attrs, ATTR_SLOT_SETFLT, AttrSetFltFunc)(attrs, index, TPipe_ParseFloat(text));
    break;
  case EXO_STORE_TEXT:
    XCOM_METHOD(attrs, ATTR_SLOT_SETTEXT, AttrSetTextFunc)(attrs, index, text ? text : "");
    break;
  case EXO_STORE_OBJECT: {
    XObject value = NULL;
    if (XCOM_METHOD(attrs, ATTR_SLOT_VALUE, AttrValueFunc)(attrs, index, &value, 1) < 0 || !value)
      break;
    XObject raw = XObjectQuery(value, gTP.valueRaw);
    if (raw) {
      XCOM_METHOD(raw, 4, ValueTextDecodeFunc)(raw, text ? text : "");
      XObjectRelease(raw);
    }
    XObjectRelease(value);
    break;
  }
  default: break;
  }
}

/* ---- Attribute sequences --------------------------------------------------------------------------- */

static TPipeAttrSeq *SeqOf(XObject self) { return (TPipeAttrSeq *)XObjectCastTrans(self); }

/* Appends one "Attr" element (name, kind, text): 0, or 0x80000009. */
static KxResult SeqWrite(TPipeAttrSeq *s, const char *name, const char *kind, const char *text) {
  ConfigAtom *a = ConfigListAppend(s->element, s->attrList);
  if (!a || !ConfigSet(a, name ? name : "", kind, text ? text : ""))
    return KXe_ALREADYSET;
  return 0;
}

static KxResult SeqInteger(XObject self, const char *name, int32_t value) {
  TPipeAttrSeq *s = SeqOf(self);
  if (!s || !s->toolList)
    return 0;
  char text[32];
  TPipe_FormatInt(text, sizeof text, value);
  return SeqWrite(s, name, "integer", text);
}

static KxResult SeqFloat(XObject self, const char *name, double value) {
  TPipeAttrSeq *s = SeqOf(self);
  if (!s || !s->toolList)
    return 0;
  char text[400];
  TPipe_FormatFloat(text, sizeof text, value);
  return SeqWrite(s, name, "float", text);
}

static KxResult SeqString(XObject self, const char *name, const char *value) {
  TPipeAttrSeq *s = SeqOf(self);
  if (!s || !s->toolList)
    return 0;
  return SeqWrite(s, name, "string", value);
}

static KxResult SeqValue(XObject self, const char *name, XObject value) {
  TPipeAttrSeq *s = SeqOf(self);
  if (!s || !s->toolList || !value)
    return 0;
  char text[4096];
  if (ValueText(value, text, (int32_t)sizeof text) != 0)
    return 0;
  SeqWrite(s, name, "value", text);
  return 0;
}

static void SeqRef(void *data, int32_t first) {
  if (!first && data)
    FreeHeap(data, sizeof(TPipeAttrSeq));
}

static XCOMMethod gAttrSeqMethods[7] = {NULL, NULL, NULL, (XCOMMethod)SeqInteger,
                                        (XCOMMethod)SeqFloat, (XCOMMethod)SeqString,
                                        (XCOMMethod)SeqValue};

void TPipe_DefineAttrSeq(void) {
  TPipe_DefineObject("attrSeq", SeqRef, gTP.attrSeq, gAttrSeqMethods);
}

/* A sequence over the three fields; raises. */
static XObject SeqMake(ConfigParm *toolList, ConfigParm *attrList, ConfigAtom *element) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TPipeAttrSeq *s = (TPipeAttrSeq *)StdAlloc(sizeof *s);
  CkptArm2PS(0, StdFreeArm, s, sizeof *s);
  s->toolList = toolList;
  s->attrList = attrList;
  s->element = element;
  XObject o = XObjectAllocate("attrSeq", s, gTP.attrSeq);
  if (!o)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return o;
}

/* The "Attr" parm below a "Tool" list parm. */
ConfigParm *TPipe_AttrParmOf(ConfigParm *toolList) {
  return toolList == gTP.parm.cacheTool ? gTP.parm.cacheAttr : gTP.parm.presetAttr;
}

/* The "Tool" element of entry whose name is name (unreadable elements passed over), or null. */
ConfigAtom *TPipe_FindToolElement(ConfigAtom *entry, ConfigParm *toolList, const char *name) {
  int32_t n = entry && name ? ConfigListCount(entry, toolList) : 0;
  for (int32_t i = 0; i < n; i++) {
    ConfigAtom *e = ConfigListByIndex(entry, toolList, i);
    const char *stored = NULL;
    if (ConfigGet(e, &stored, NULL, NULL) && stored && strcmp(stored, name) == 0)
      return e;
  }
  return NULL;
}

/* Calls the tool's sequence, then the generic writer when it has none; the code of the last call. */
KxResult TPipe_WriteSettings(XObject tool, XObject sequence) {
  if (!tool->methods[TOOL2_SLOT_SEQUENCE]) {
    TPIPE_FAIL_LINE("Whoa! NULL Tool Sequence Method!", "Hold on, I'm going down");
    return 0;
  }
  KxResult code = XCOM_METHOD(tool, TOOL2_SLOT_SEQUENCE, Tool2SequenceMethod)(tool, sequence);
  if (code == KXe_NOTIMPL)
    code = ToolAttrSeqWriteAll(sequence, tool);
  return code;
}

extern "C" {

/*
** ToolAttrSeqOpen: takes a tool name, node flags, a task code, a
** "ToolPreset" or "ToolCache" element and its "Tool" list parm.  The
** element's "Tool" element of that name has its "Attr" elements removed
** (or a new one is appended) and gets the values (name, flags, task); the
** result is an attribute sequence writing below it (one reference), null
** when the element cannot be had or set.  Out of memory raises.
*/
XObject ToolAttrSeqOpen(const char *name, uint32_t flags, uint32_t task, ConfigAtom *entry,
                        ConfigParm *toolList) {
  TPIPE_MAIN();
  if (!name || !entry || !toolList)
    return NULL;
  ConfigParm *attrList = TPipe_AttrParmOf(toolList);
  ConfigAtom *e = TPipe_FindToolElement(entry, toolList, name);
  if (e) {
    for (int32_t k = ConfigListCount(e, attrList) - 1; k >= 0; k--)
      ConfigRemValue(ConfigListByIndex(e, attrList, k));
  } else {
    e = ConfigListAppend(entry, toolList);
  }
  if (!e || !ConfigSet(e, name, (int32_t)flags, task))
    return NULL;
  return SeqMake(toolList, attrList, e);
}

/*
** ToolAttrSeqNull: a sequence that accepts every write and stores
** nothing (one reference).  Out of memory raises.
*/
XObject ToolAttrSeqNull(void) {
  TPIPE_MAIN();
  return SeqMake(NULL, NULL, NULL);
}

/*
** ToolAttrSeqWriteAll: writes every attribute of tool through the
** sequence by its storage type (texts up to 1023 bytes; an attribute whose
** name, type or value cannot be read is skipped).  The code of the last
** write, 0 when none was made; 0x80000000 when the tool has no Attributes.
*/
KxResult ToolAttrSeqWriteAll(XObject sequence, XObject tool) {
  TPIPE_MAIN();
  XObject attrs = tool ? XObjectQuery(tool, gTP.attributes) : NULL;
  if (!attrs || !sequence)
    return (XObjectRelease(attrs), KXe_FAILED);
  KxResult code = 0;
  int32_t n = AttribIDCount(attrs);
  for (int32_t i = 0; i < n; i++) {
    const char *name = NULL;
    int32_t storage = -1;
    if (XCOM_METHOD(attrs, ATTR_SLOT_NAME, AttrNameFunc)(attrs, i, &name) < 0 || !name ||
        XCOM_METHOD(attrs, ATTR_SLOT_TYPE, AttrTypeFunc)(attrs, i, &storage) < 0)
      continue;
    switch (storage) {
    case EXO_STORE_INT: {
      int32_t v = 0;
      if (XCOM_METHOD(attrs, ATTR_SLOT_GETINT, AttrGetIntFunc)(attrs, i, &v) >= 0)
        code = XCOM_METHOD(sequence, 3, KxResult (*)(XObject, const char *, int32_t))(sequence,
                                                                                     name, v);
      break;
    }
    case EXO_STORE_FLOAT: {
      double v = 0;
      if (XCOM_METHOD(attrs, ATTR_SLOT_GETFLT, AttrGetFltFunc)(attrs, i, &v) >= 0)
        code = XCOM_METHOD(sequence, 4, KxResult (*)(XObject, const char *, double))(sequence,
                                                                                    name, v);
      break;
    }
    case EXO_STORE_TEXT: {
      char text[1024];
      text[0] = 0;
      if (XCOM_METHOD(attrs, ATTR_SLOT_GETTEXT, AttrGetTextFunc)(attrs, i, text,
                                                                  (int32_t)sizeof text) >= 0) {
        text[sizeof text - 1] = 0;
        code = XCOM_METHOD(sequence, 5, KxResult (*)(XObject, const char *, const char *))(
            sequence, name, text);
      }
      break;
    }
    case EXO_STORE_OBJECT: {
      XObject value = NULL;
      if (XCOM_METHOD(attrs, ATTR_SLOT_VALUE, AttrValueFunc)(attrs, i, &value, 0) >= 0 && value) {
        code = XCOM_METHOD(sequence, 6, KxResult (*)(XObject, const char *, XObject))(
            sequence, name, value);
        XObjectRelease(value);
      }
      break;
    }
    default: break;
    }
  }
  XObjectRelease(attrs);
  return code;
}

/*
** ToolAttrSeqRead: sets the attributes of tool from the "Attr" elements
** (attrList) of a "Tool" element, by each attribute's storage type; names
** the tool lacks are skipped.  The number of "Attr" elements, 0 for a null
** element or a tool without Attributes.  Arms nothing.
*/
int32_t ToolAttrSeqRead(ConfigAtom *element, XObject tool, ConfigParm *attrList) {
  TPIPE_MAIN();
  XObject attrs = element && tool ? XObjectQuery(tool, gTP.attributes) : NULL;
  if (!attrs)
    return 0;
  int32_t n = ConfigListCount(element, attrList);
  for (int32_t i = 0; i < n; i++) {
    const char *name = NULL, *kind = NULL, *text = NULL;
    if (!ConfigGet(ConfigListByIndex(element, attrList, i), &name, &kind, &text) || !name)
      continue;
    int32_t index = AttribIDLookup(attrs, name);
    if (index >= 0)
      TPipe_SetFromText(attrs, index, text);
  }
  XObjectRelease(attrs);
  return n;
}

/*
** ToolPipeNodeRestoreCache: for a node with a preset, sets its tool from
** the "Tool" element of its name in the preset's "ToolCache" entry.  The
** number of "Attr" elements read, 0 when anything is missing.
*/
int32_t ToolPipeNodeRestoreCache(ToolPipeNode *node) {
  TPIPE_MAIN();
  if (!node || !node->preset || !node->preset->name)
    return 0;
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
  ConfigAtom *entry = root ? ConfigFindHash(root, gTP.parm.cache, node->preset->name) : NULL;
  ConfigAtom *e = TPipe_FindToolElement(entry, gTP.parm.cacheTool, node->name);
  return e ? ToolAttrSeqRead(e, node->tool, gTP.parm.cacheAttr) : 0;
}

/*
** ToolPipeNodeRestore: sets the node's tool from the "Tool" element of its
** name in the "ToolCache" entry of its preset's name (or its own), when
** that entry has tools, else in the "ToolPreset" entry.  The number of
** "Attr" elements read, 0 when anything is missing.
*/
int32_t ToolPipeNodeRestore(ToolPipeNode *node) {
  TPIPE_MAIN();
  if (!node)
    return 0;
  const char *key = node->preset && node->preset->name ? node->preset->name : node->name;
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
  if (!root)
    return 0;
  ConfigParm *toolList = gTP.parm.cacheTool;
  ConfigAtom *entry = ConfigFindHash(root, gTP.parm.cache, key);
  if (!entry || ConfigListCount(entry, toolList) == 0) {
    toolList = gTP.parm.presetTool;
    entry = ConfigFindHash(root, gTP.parm.preset, key);
  }
  ConfigAtom *e = TPipe_FindToolElement(entry, toolList, node->name);
  return e ? ToolAttrSeqRead(e, node->tool, TPipe_AttrParmOf(toolList)) : 0;
}

/*
** ToolPipeToolRestore: sets the tool at index of pipe from the "Tool"
** element of its name in the "ToolCache" (fromCache) or "ToolPreset" entry
** of presetName; the root is made when missing.  The number of "Attr"
** elements read, 0 when anything is missing or the index is outside the
** pipe (with the failed check "index out of range").
*/
int32_t ToolPipeToolRestore(ToolPipe *pipe, const char *presetName, int32_t index,
                            int32_t fromCache) {
  TPIPE_MAIN();
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 1);
  ConfigParm *toolList = fromCache ? gTP.parm.cacheTool : gTP.parm.presetTool;
  ConfigAtom *entry =
      root && presetName
          ? ConfigFindHash(root, fromCache ? gTP.parm.cache : gTP.parm.preset, presetName)
          : NULL;
  if (!entry)
    return 0;
  ConfigAtom *e = TPipe_FindToolElement(entry, toolList, ToolPipeName(pipe, index));
  if (!e)
    return 0;
  XObject tool = ToolPipeTool(pipe, index);
  return tool ? ToolAttrSeqRead(e, tool, TPipe_AttrParmOf(toolList)) : 0;
}

/*
** ToolPipeNodeCopyAttrs: copies flags, task, order key and settings of
** source into destination.  A source tool without a sequence of its own
** gives its attribute values directly (then the destination's preset
** cache, when it has a preset); otherwise the destination is restored
** from its stored or cached entry.  Out of memory raises.
*/
void ToolPipeNodeCopyAttrs(ToolPipeNode *destination, ToolPipeNode *source) {
  TPIPE_MAIN();
  if (!destination || !source)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  char *key = StringCopy(source->orderKey);
  StringFree(destination->orderKey);
  destination->orderKey = key;
  destination->flags = source->flags;
  destination->task = source->task;
  XObject probe = ToolAttrSeqNull();
  CkptArm1(1, TPipe_ReleaseArm, probe);
  KxResult code = XCOM_METHOD(source->tool, TOOL2_SLOT_SEQUENCE, Tool2SequenceMethod)(
      source->tool, probe);
  if (code == KXe_NOTIMPL) {
    if (!destination->attrs || !source->attrs || AttribCopyAll(destination->attrs, source->attrs) < 0)
      CkptRecover(KXe_FAILED);
    if (destination->preset)
      ToolPipeNodeRestoreCache(destination);
  } else {
    ToolPipeNodeRestore(destination);
  }
  CkptEnd();
}

/*
** ToolPipeNodeCopy: a new node (in no pipe) over a fresh instance of the
** node's tool, with its flags, task, order key and settings (as
** ToolPipeNodeCopyAttrs), linked to preset (null: the node's own).  Null
** after the failed check "AttribCopyAll failed" / "ToolPipeNodeCopy" when
** it cannot be made; arms nothing.
*/
ToolPipeNode *ToolPipeNodeCopy(ToolPipeNode *node, ToolPresetRecord *preset) {
  TPIPE_MAIN();
  if (!node)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    TPIPE_FAIL_LINE("AttribCopyAll failed", "ToolPipeNodeCopy");
    return NULL;
  }
  XObject tool = ToolByName(node->name);
  if (!tool)
    CkptRecover(KXe_NOTFOUND);
  CkptArm1(1, TPipe_ReleaseArm, tool);
  ToolPipeNode *c = TPipe_NodeMake(tool, node->name);
  CkptArm1(0, TPipe_NodeFreeArm, c);
  c->preset = preset ? preset : node->preset;
  ToolPipeNodeCopyAttrs(c, node);
  CkptEnd();
  return c;
}

/*
** ToolAttrShareStore: for each attribute of the node's tool that has a
** share text (ToolHelpAttrShare), writes (kind, value text) into the
** "Value" atom of the "ToolCacheShareAttr" entry of that text.  0 for a
** node flagged TOOLNODE_CACHED; 1 when the root cannot be had; 0x80000009
** for a value that cannot be set (the walk stops); 0x80000004 for an
** object value without a raw text; else the code of the last step.
*/
KxResult ToolAttrShareStore(ToolPipe *pipe, ToolPipeNode *node) {
  TPIPE_MAIN();
  (void)pipe;
  if (!node || (node->flags & TOOLNODE_CACHED))
    return 0;
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 1);
  if (!root)
    return 1;
  XObject attrs = node->attrs;
  KxResult code = 0;
  int32_t n = attrs ? AttribIDCount(attrs) : 0;
  char text[4096];
  for (int32_t i = 0; i < n; i++) {
    const char *name = AttribIDName(attrs, i);
    const char *share = name ? ToolHelpAttrShare(node->name, name) : NULL;
    if (!share)
      continue;
    int32_t storage = AttribIDType(attrs, i);
    text[0] = 0;
    switch (storage) {
    case EXO_STORE_INT: {
      int32_t v = 0;
      XCOM_METHOD(attrs, ATTR_SLOT_GETINT, AttrGetIntFunc)(attrs, i, &v);
      TPipe_FormatInt(text, 4096, v);
      break;
    }
    case EXO_STORE_FLOAT: {
      double v = 0;
      XCOM_METHOD(attrs, ATTR_SLOT_GETFLT, AttrGetFltFunc)(attrs, i, &v);
      TPipe_FormatFloat(text, 4096, v);
      break;
    }
    case EXO_STORE_TEXT:
      XCOM_METHOD(attrs, ATTR_SLOT_GETTEXT, AttrGetTextFunc)(attrs, i, text, 4096);
      text[4095] = 0;
      break;
    default: {
      XObject value = NULL;
      code = KXe_NOINTERFACE;
      if (XCOM_METHOD(attrs, ATTR_SLOT_VALUE, AttrValueFunc)(attrs, i, &value, 0) >= 0 && value) {
        code = ValueText(value, text, 4096) == 0 ? 0 : KXe_NOINTERFACE;
        XObjectRelease(value);
      }
      if (code != 0)
        continue;
      storage = EXO_STORE_OBJECT;
    }
    }
    ConfigAtom *entry = ConfigAddHash(root, gTP.parm.shareAttr, share);
    ConfigAtom *value = entry ? ConfigFindAtom(entry, gTP.parm.shareValue, 1) : NULL;
    if (!value || !ConfigSet(value, TPipe_KindWord(storage), text)) {
      code = KXe_ALREADYSET;
      break;
    }
    code = 0;
  }
  return code;
}

/*
** ToolAttrShareLoad: sets each attribute of the node's tool that has a
** share text and a stored shared value from that value, by storage type.
** 0 (also for a node flagged TOOLNODE_CACHED); 1 without the root.
*/
KxResult ToolAttrShareLoad(ToolPipe *pipe, ToolPipeNode *node) {
  TPIPE_MAIN();
  (void)pipe;
  if (!node || (node->flags & TOOLNODE_CACHED))
    return 0;
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.presetLists, 0);
  if (!root)
    return 1;
  XObject attrs = node->attrs;
  int32_t n = attrs ? AttribIDCount(attrs) : 0;
  for (int32_t i = 0; i < n; i++) {
    const char *name = AttribIDName(attrs, i);
    const char *share = name ? ToolHelpAttrShare(node->name, name) : NULL;
    ConfigAtom *entry = share ? ConfigFindHash(root, gTP.parm.shareAttr, share) : NULL;
    const char *kind = NULL, *text = NULL;
    if (entry && ConfigGet(ConfigFindAtom(entry, gTP.parm.shareValue, 0), &kind, &text))
      TPipe_SetFromText(attrs, i, text);
  }
  return 0;
}

}  // extern "C"
