/*
** Tool settings: attribute sequences and node copies.
**
** Not yet complete: an attribute sequence stores nothing, and a node copy
** takes its settings from the copied tool's attributes directly; writing
** settings into the configuration and restoring a copy from its stored or
** cached entry come with tool settings storage.
*/
#include <brevik/attrib.h>
#include <brevik/heap.h>

#include "tpipe/tpipeint.h"

/* The instance data of an attribute sequence. */
struct TPipeAttrSeq {
  ConfigParm *toolList;
  ConfigParm *attrList;
  ConfigAtom *element;
};

static KxResult SeqInteger(XObject, const char *, int32_t) { return 0; }
static KxResult SeqFloat(XObject, const char *, double) { return 0; }
static KxResult SeqString(XObject, const char *, const char *) { return 0; }
static KxResult SeqValue(XObject, const char *, XObject) { return 0; }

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

extern "C" {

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
  c->flags = node->flags;
  c->task = node->task;
  c->preset = preset ? preset : node->preset;
  char *key = StringCopy(node->orderKey);
  StringFree(c->orderKey);
  c->orderKey = key;
  if (AttribCopyAll(c->tool, node->tool) < 0)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return c;
}

}  // extern "C"
