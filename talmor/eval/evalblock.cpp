/*
** The evaluation side the action store calls, in least forms, and the
** object types the unit's start-up defines.
**
** Not yet complete: the channel-evaluation issue completes these in place.
** Until then a scene's evaluation block is empty: no caches, no channel
** nodes and no bakes, so purging and copying have nothing to invalidate or
** carry over, and the methods of the object types it builds answer
** 0x80000001 (not implemented).  The "action.rw" access object is built
** here: its packet {action, time} is what CineActionExportExtract reads.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/xcom.h>

#include "eval/evalint.h"
#include "item/itemint.h"

/* An empty block of the scene; raises 0x80000002. */
CineEvalBlock *CineEvalBlockCreate(Cinema *scene) {
  CineEvalBlock *block = (CineEvalBlock *)StdAlloc(sizeof(CineEvalBlock));
  block->scene = scene;
  NewList(&block->contexts);
  return block;
}

void CineEvalBlockDestroy(CineEvalBlock *block) {
  if (block)
    FreeHeap(block, sizeof(CineEvalBlock));
}

CineEvalBlock *CineEvalBlockOf(Cinema *scene) {
  return scene && scene->actionData ? scene->actionData->block : NULL;
}

/* The channel's bake and cached values (none yet). */
void CineEvalPurgeChannel(CineActionData *data, CineItem *item, int32_t channel) {
  (void)data;
  (void)item;
  (void)channel;
}

/* The source item's bakes for the destination (none yet). */
void CineEvalCopyBakes(CineItem *to, CineItem *from) {
  (void)to;
  (void)from;
}

/* CineActionDataListener: the action data's listener on the scene port;
** the revalidation triggers it runs come with the evaluation block, so it
** reacts to nothing yet. */
void CineActionDataListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key;
  (void)clientData;
  (void)event;
  (void)data;
}

/* ---- Object types -------------------------------------------------------------------------------- */

#define READ_IID_TEXT  "D5A8C4FD-151C-4D8B-97E1-6E1B4087886B"
#define CHAN_IID_TEXT  "91BFE3B8-16C6-4195-BFE5-3F0E3C0C5C57"
#define MOD_IID_TEXT   "30AAAF24-9699-4737-8E3B-E264AA4B7A3E"
#define NODE_IID_TEXT  "8D3BEC86-E10B-426A-8BA3-846250E25AF4"
#define NODE1_IID_TEXT "FA406E1C-5E6A-4574-A795-AA0F07DFAFB5"
#define BAKE_IID_TEXT  "6DAC2F05-D95B-11E8-9684-E200E9309701"
#define EVAL_IID_TEXT  "FB552E5F-746E-4D74-885C-40A931B82B84"
#define EVAL1_IID_TEXT "117957D0-5A13-11D7-A18C-000A95765C9E"

static KxResult NotImplemented(void) { return (KxResult)0x80000001u; }

#define LEAST_SLOTS 16

/* One table per interface: the system's three, then least methods. */
static XCOMMethod gTables[16][LEAST_SLOTS];
static int32_t gTableCount;

static XCOMMethod *LeastTable(void) {
  XCOMMethod *t = gTables[gTableCount++];
  for (int32_t i = XCOM_SLOT_FIRST; i < LEAST_SLOTS; i++)
    t[i] = (XCOMMethod)NotImplemented;
  return t;
}

typedef struct ActionRW {
  CineAction *action;
  double time;
} ActionRW;

static void Define(const char *name, const char *iid, const char *iid2) {
  XCOMDefineObject(name, NULL);
  XCOMAddInterface(name, GUIDLookup(iid), LeastTable());
  if (iid2)
    XCOMAddInterface(name, GUIDLookup(iid2), LeastTable());
}

/* The unit's object types and translator, once per life of the object
** model. */
void Eval_DefineObjects(int32_t fresh) {
  if (!fresh)
    return;
  gTableCount = 0;
  Define("action.rw", READ_IID_TEXT, CHAN_IID_TEXT);
  XCOMSetPacket("action.rw", sizeof(ActionRW), NULL, NULL);
  Define("cineeval", READ_IID_TEXT, NULL);
  Define("mod.wrap", MOD_IID_TEXT, NULL);
  Define("mod.node", NODE_IID_TEXT, NULL);
  Define("chanbake.r", BAKE_IID_TEXT, NULL);
  Define("chanbake.w", BAKE_IID_TEXT, NULL);
  Define("mod.eval", EVAL_IID_TEXT, EVAL1_IID_TEXT);
  Define("eval.cache", CHAN_IID_TEXT, NULL);
  Define("eval.prep", EVAL_IID_TEXT, EVAL1_IID_TEXT);
  Define("mod.etor", EVAL_IID_TEXT, EVAL1_IID_TEXT);
  XCOMAddTranslator(GUIDLookup(NODE1_IID_TEXT), GUIDLookup(NODE_IID_TEXT), LeastTable(),
                    XCOM_TRANS_EQUIVALENT);
}

/* CineActionWriteExport: a new "action.rw" object over {action, time 0}
** with one reference for the caller; null for a null action. */
XObject CineActionWriteExport(CineAction *action) {
  if (!action)
    return NULL;
  ActionRW packet = {action, 0.0};
  return XObjectAllocate("action.rw", &packet, GUIDLookup(CHAN_IID_TEXT));
}

XObject CineActionToExport(CineAction *action, double time) {
  if (!action)
    return NULL;
  ActionRW packet = {action, time};
  return XObjectAllocate("action.rw", &packet, GUIDLookup(CHAN_IID_TEXT));
}

/* CineActionExportExtract: the action of an "action.rw" object, its time
** written out; null for another object. */
CineAction *CineActionExportExtract(XObject object, double *time) {
  const char *type = XObjectType(object);
  if (!type || strcmp(type, "action.rw") != 0)
    return NULL;
  ActionRW *packet = (ActionRW *)((XCOMInstance *)object->instance)->data;
  if (!packet)
    return NULL;
  if (time)
    *time = packet->time;
  return packet->action;
}
