/*
** Modifier definitions: the process-wide list of CineMod2 records, each a
** built-in server of the modifier class with its type and graph tags.
**
** Validation walks this list itself (modinst.cpp) and calls the callbacks
** directly.  For the object model each server's object is a "mod.wrap"
** (IKxEvalModifier: reset the scan, next item, allocate a node), whose
** nodes are "mod.node" objects (IKxModNode) calling the callback table;
** the scan position is kept in the object, so scans never share it.
** Nodes of plug-in servers that offer only the older node interface are
** presented through a "mod.node1" translator.
*/
#include <ctype.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/xcom.h>

#include "eval/evalint.h"

EList gModDefs;
static int32_t gModDefsReady;

static char *CopyText(const char *text, size_t length) {
  char *copy = (char *)StdAlloc(length + 1);
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

static void FreeText(char *text) {
  if (text)
    FreeHeap(text, strlen(text) + 1);
}

static void FreeDef(CineMod2 *def) {
  FreeText(def->typeName);
  FreeText(def->name);
  FreeText(def->typeList);
  FreeHeap(def, sizeof(CineMod2));
}

static void FreeDefArm(void *p) {
  CineMod2 *def = (CineMod2 *)p;
  if (def->node.succ)
    Remove(&def->node);
  FreeDef(def);
}

static void ReadyList(void) {
  if (!gModDefsReady) {
    NewList(&gModDefs);
    gModDefsReady = 1;
  }
}

/* The definition of that name (the latest one), or null. */
CineMod2 *Mod_FindDef(const char *name) {
  if (!name || !gModDefsReady)
    return NULL;
  for (ENode *n = gModDefs.tailPred; n->pred; n = n->pred)
    if (strcmp(((CineMod2 *)n)->name, name) == 0)
      return (CineMod2 *)n;
  return NULL;
}

/* The definition's server in the modifier class, or null (the host
** stopped or the server was rejected). */
Server *Mod_Server(CineMod2 *def) { return HostLookupServer("evalModifier", def->name, 0); }

/* Mod_IsDefined: see evalint.h. */
int32_t Mod_IsDefined(const char *name) {
  CineMod2 *def = Mod_FindDef(name);
  return def && Mod_Server(def) ? 1 : 0;
}

/* Frees every definition (the action shut-down). */
void Mod_FreeDefs(void) {
  if (!gModDefsReady)
    return;
  while (gModDefs.head->succ) {
    CineMod2 *def = (CineMod2 *)RemHead(&gModDefs);
    FreeDef(def);
  }
}

/* ---- The node object ("mod.node") ------------------------------------------------------------ */

#define NODE_IID_TEXT "8D3BEC86-E10B-426A-8BA3-846250E25AF4"
#define WRAP_IID_TEXT "30AAAF24-9699-4737-8E3B-E264AA4B7A3E"
#define ATTR_IID_TEXT "117957D0-5A13-11D7-A18C-000A95765C9E"

/* A node: the definition, the evaluation object's attributes interface
** (one reference), the instance data slot 1 made and the instance whose
** attribute source the callbacks are given. */
typedef struct ModNodeRec {
  CineMod2 *def;
  XObject attrs;
  void *data;
  CineModInst *inst;
} ModNodeRec;

static void *DataOf(XObject self) { return ((XCOMInstance *)self->instance)->data; }

/* The item behind an item object, or null. */
static CineItem *ItemOf(XObject object) {
  const char *type = XObjectType(object);
  return type && strcmp(type, "item") == 0 ? (CineItem *)DataOf(object) : NULL;
}

/* The last release: slot 4, then the attributes interface. */
static void NodeRef(void *data, int32_t first) {
  ModNodeRec *rec = (ModNodeRec *)data;
  if (first || !rec)
    return;
  const CineMod2Callbacks *cb = rec->def->callbacks;
  if (cb->freeInstance) {
    if (!CKPT_BEGIN()) {
      cb->freeInstance(rec->def->userData, rec->data);
      CkptEnd();
    }
  }
  if (rec->attrs)
    XObjectRelease(rec->attrs);
  FreeHeap(rec, sizeof(ModNodeRec));
}

/* Slot 3: slot 2 with the result reset first; a raise is returned as its code. */
static KxResult NodeEvaluate(XObject self) {
  ModNodeRec *rec = (ModNodeRec *)DataOf(self);
  const CineMod2Callbacks *cb = rec->def->callbacks;
  CineAttrSource *source = &rec->inst->source;
  source->result = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (cb->evaluate)
    cb->evaluate(rec->def->userData, rec->data, source, rec);
  CkptEnd();
  return source->result;
}

/* Slot 4: 1 when the instance must be rebuilt (slot 3 answered 0). */
static int32_t NodeTest(XObject self, XObject item, int32_t number) {
  ModNodeRec *rec = (ModNodeRec *)DataOf(self);
  const CineMod2Callbacks *cb = rec->def->callbacks;
  if (!cb->stillValid)
    return 0;
  return cb->stillValid(rec->def->userData, rec->data, ItemOf(item), rec) == 0 ? 1 : 0;
}

/* Slot 5: 1 when the change does not matter (slot 5 answered 0). */
static KxResult NodeInputChanged(XObject self, XObject item, int32_t channel) {
  ModNodeRec *rec = (ModNodeRec *)DataOf(self);
  const CineMod2Callbacks *cb = rec->def->callbacks;
  if (!cb->inputChanged)
    return (KxResult)0x80000001u;
  return cb->inputChanged(rec->def->userData, rec->data, ItemOf(item), channel) == 0 ? 1 : 0;
}

/* Slot 6: slot 9. */
static KxResult NodeNotify(XObject self, XObject item, int32_t channel, int32_t code) {
  ModNodeRec *rec = (ModNodeRec *)DataOf(self);
  const CineMod2Callbacks *cb = rec->def->callbacks;
  if (!cb->inputRecomputed)
    return (KxResult)0x80000001u;
  cb->inputRecomputed(rec->def->userData, rec->data, item ? ItemOf(item) : NULL, channel, code);
  return 0;
}

/* Slot 7: the number of requirements (slot 6). */
static int32_t NodeLinkCount(XObject self) {
  ModNodeRec *rec = (ModNodeRec *)DataOf(self);
  const CineMod2Callbacks *cb = rec->def->callbacks;
  return cb->requirementCount ? cb->requirementCount(rec->def->userData, rec->data, rec) : 0;
}

/* Slot 8: requirement index (slot 7): its item's object with a reference
** added, or null. */
static KxResult NodeLink(XObject self, int32_t index, int32_t *attribute, XObject *item) {
  ModNodeRec *rec = (ModNodeRec *)DataOf(self);
  const CineMod2Callbacks *cb = rec->def->callbacks;
  CineItem *required = cb->requirement ? cb->requirement(rec->def->userData, rec->data, index, attribute) : NULL;
  if (item)
    *item = required ? CineItemToExport(required) : NULL;
  return 0;
}

/* Slot 9: slot 8 when set. */
static KxResult NodeFreeCacheData(XObject self, void *cacheData) {
  ModNodeRec *rec = (ModNodeRec *)DataOf(self);
  const CineMod2Callbacks *cb = rec->def->callbacks;
  if (cb->releaseCacheData)
    cb->releaseCacheData(rec->def->userData, rec->data, cacheData);
  return 0;
}

/* ---- The server's object ("mod.wrap") ------------------------------------------------------- */

/* A scan: the definition, the scene and the position in its items. */
typedef struct ModWrapRec {
  CineMod2 *def;
  Cinema *scene;
  int32_t index;
} ModWrapRec;

static void FreeWrapArm(void *p) { FreeHeap(p, sizeof(ModWrapRec)); }

static void WrapRef(void *data, int32_t first) {
  if (!first && data)
    FreeHeap(data, sizeof(ModWrapRec));
}

/* Slot 3: the scan starts over on the scene (a "scene" object). */
static KxResult WrapReset(XObject self, XObject sceneObject) {
  ModWrapRec *rec = (ModWrapRec *)DataOf(self);
  const char *type = XObjectType(sceneObject);
  if (!type || strcmp(type, "scene") != 0)
    return (KxResult)0x80000003u;
  rec->scene = (Cinema *)DataOf(sceneObject);
  rec->index = 0;
  return 0;
}

/* Mod_Accepts: slot 0's answer for the item (every item without slot 0);
** a raise inside counts as 0. */
int32_t Mod_Accepts(CineMod2 *def, CineItem *item) {
  int32_t volatile ok = 0;
  if (CKPT_BEGIN())
    return 0;
  ok = !def->callbacks->test || def->callbacks->test(def->userData, item) != 0;
  CkptEnd();
  return ok;
}

/* Slot 4: the next item of the definition's first type (any type without
** one) that slot 0 accepts, as its object (no reference added) with the
** number 0; null at the end. */
static XObject WrapNext(XObject self, int32_t *number) {
  ModWrapRec *rec = (ModWrapRec *)DataOf(self);
  if (!rec->scene)
    return NULL;
  int32_t type = rec->def->typeName ? CineLookupType(rec->def->typeName) : -1;
  if (rec->def->typeName && type < 0)
    return NULL;
  int32_t count = CineItemCount(rec->scene, type);
  while (rec->index < count) {
    CineItem *item = CineItemByIndex(rec->scene, type, rec->index++);
    if (item && Mod_Accepts(rec->def, item)) {
      if (number)
        *number = 0;
      return CineItemAsXObject(item);
    }
  }
  return NULL;
}

static void NodeFreeArm(void *rec) { FreeHeap(rec, sizeof(ModNodeRec)); }

/*
** Slot 5: a "mod.node" over {the definition, the evaluation object's
** attributes interface, slot 1's instance data}.  eval is the "mod.eval"
** object of the instance being allocated; another object gives 0x80000003.
** What slot 1 raises is returned as its code (nothing kept).
*/
static KxResult WrapAllocate(XObject self, XObject item, int32_t number, XObject eval,
                             XObject *node) {
  ModWrapRec *wrap = (ModWrapRec *)DataOf(self);
  if (node)
    *node = NULL;
  const char *type = XObjectType(eval);
  CineItem *target = ItemOf(item);
  if (!type || strcmp(type, "mod.eval") != 0 || !DataOf(eval) || !target || !node)
    return (KxResult)0x80000003u;
  CineModInst *inst = (CineModInst *)DataOf(eval);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ModNodeRec *rec = (ModNodeRec *)StdAlloc(sizeof(ModNodeRec));
  CkptArm1(0, NodeFreeArm, rec);
  rec->def = wrap->def;
  rec->inst = inst;
  const CineMod2Callbacks *cb = wrap->def->callbacks;
  if (cb->alloc)
    rec->data = cb->alloc(wrap->def->userData, &inst->evalObj, target, item);
  rec->attrs = XObjectQuery(eval, GUIDLookup(ATTR_IID_TEXT));
  *node = XObjectAllocate("mod.node", rec, GUIDLookup(NODE_IID_TEXT));
  CkptEnd();
  return 0;
}

#define ADAPTER_SLOTS 10
static XCOMMethod gWrapTable[ADAPTER_SLOTS];
static XCOMMethod gNodeTable[ADAPTER_SLOTS];
static XCOMMethod gNode1Table[ADAPTER_SLOTS];
static XCOMMethod gNode1Translation[ADAPTER_SLOTS];

/* ---- The older node interface ("mod.node1") -------------------------------------------------- */

/* IKxModNode1: evaluate, test and input changed at 3 to 5, link count,
** link and free cache data at 6 to 8; no notify. */
#define NODE1_IID_TEXT "FA406E1C-5E6A-4574-A795-AA0F07DFAFB5"

/* The older interface behind a "mod.node1" object or behind the
** translator that presents IKxModNode on a foreign object. */
static XObject OlderOf(XObject self) {
  XObject other = XTransOther(self);
  return other ? other : (XObject)DataOf(self);
}

static KxResult Node1Evaluate(XObject self) {
  XObject old = OlderOf(self);
  return XCOM_METHOD(old, 3, KxResult (*)(XObject))(old);
}
static int32_t Node1Test(XObject self, XObject item, int32_t number) {
  XObject old = OlderOf(self);
  return XCOM_METHOD(old, 4, int32_t (*)(XObject, XObject, int32_t))(old, item, number);
}
static KxResult Node1InputChanged(XObject self, XObject item, int32_t channel) {
  XObject old = OlderOf(self);
  return XCOM_METHOD(old, 5, KxResult (*)(XObject, XObject, int32_t))(old, item, channel);
}
static KxResult Node1Notify(XObject self, XObject item, int32_t channel, int32_t code) {
  (void)self;
  (void)item;
  (void)channel;
  (void)code;
  return KXe_NOTIMPL;
}
static int32_t Node1LinkCount(XObject self) {
  XObject old = OlderOf(self);
  return XCOM_METHOD(old, 6, int32_t (*)(XObject))(old);
}
static KxResult Node1Link(XObject self, int32_t index, int32_t *attribute, XObject *item) {
  XObject old = OlderOf(self);
  return XCOM_METHOD(old, 7, KxResult (*)(XObject, int32_t, int32_t *, XObject *))(old, index,
                                                                                  attribute, item);
}
static KxResult Node1FreeCacheData(XObject self, void *cacheData) {
  XObject old = OlderOf(self);
  return XCOM_METHOD(old, 8, KxResult (*)(XObject, void *))(old, cacheData);
}

/* The last release lets go of the older object. */
static void Node1Ref(void *data, int32_t first) {
  if (!first && data)
    XObjectRelease((XObject)data);
}

/*
** Mod_TranslateNode: object as IKxModNode (one reference for the caller):
** itself when it offers that interface, else a "mod.node1" translator
** over its older node interface (holding a reference to it); null when it
** offers neither.  Failures pass to the caller's frame.
*/
XObject Mod_TranslateNode(XObject object) {
  XObject node = XObjectQuery(object, GUIDLookup(NODE_IID_TEXT));
  if (node)
    return node;
  XObject old = XObjectQuery(object, GUIDLookup(NODE1_IID_TEXT));
  if (!old)
    return NULL;
  if (CKPT_BEGIN()) {
    XObjectRelease(old);
    CkptPropagate();
    return NULL;
  }
  node = XObjectAllocate("mod.node1", old, GUIDLookup(NODE_IID_TEXT));
  CkptEnd();
  return node;
}

/* Mod_DefineAdapters: the object types "mod.wrap" and "mod.node" (the
** action start-up, once per life of the object model). */
void Mod_DefineAdapters(void) {
  gWrapTable[3] = (XCOMMethod)WrapReset;
  gWrapTable[4] = (XCOMMethod)WrapNext;
  gWrapTable[5] = (XCOMMethod)WrapAllocate;
  gNodeTable[3] = (XCOMMethod)NodeEvaluate;
  gNodeTable[4] = (XCOMMethod)NodeTest;
  gNodeTable[5] = (XCOMMethod)NodeInputChanged;
  gNodeTable[6] = (XCOMMethod)NodeNotify;
  gNodeTable[7] = (XCOMMethod)NodeLinkCount;
  gNodeTable[8] = (XCOMMethod)NodeLink;
  gNodeTable[9] = (XCOMMethod)NodeFreeCacheData;
  XCOMDefineObject("mod.wrap", WrapRef);
  XCOMAddInterface("mod.wrap", GUIDLookup(WRAP_IID_TEXT), gWrapTable);
  XCOMDefineObject("mod.node", NodeRef);
  XCOMAddInterface("mod.node", GUIDLookup(NODE_IID_TEXT), gNodeTable);
  gNode1Table[3] = (XCOMMethod)Node1Evaluate;
  gNode1Table[4] = (XCOMMethod)Node1Test;
  gNode1Table[5] = (XCOMMethod)Node1InputChanged;
  gNode1Table[6] = (XCOMMethod)Node1Notify;
  gNode1Table[7] = (XCOMMethod)Node1LinkCount;
  gNode1Table[8] = (XCOMMethod)Node1Link;
  gNode1Table[9] = (XCOMMethod)Node1FreeCacheData;
  XCOMDefineObject("mod.node1", Node1Ref);
  XCOMAddInterface("mod.node1", GUIDLookup(NODE_IID_TEXT), gNode1Table);
}

/* The methods of the translator from IKxModNode1 to IKxModNode (foreign
** objects reach it through their queries): those of "mod.node1". */
XCOMMethod *Mod_Node1Translation(void) {
  for (int32_t i = XCOM_SLOT_FIRST; i < ADAPTER_SLOTS; i++)
    gNode1Translation[i] = gNode1Table[i];
  return gNode1Translation;
}

/* The server's object: a new "mod.wrap" over the latest definition of
** the server's name (one reference for the caller); null when that fails
** or when there is none: a host kept up past the action shut-down keeps
** the server, whose data then names a freed definition. */
static XObject ServerObject(void *data, Server *server) {
  (void)data;
  CineMod2 *def = server ? Mod_FindDef(ServerName(server)) : NULL;
  if (!def)
    return NULL;
  XObject volatile object = NULL;
  if (CKPT_BEGIN())
    return NULL;
  ModWrapRec *rec = (ModWrapRec *)StdAlloc(sizeof(ModWrapRec));
  rec->def = def;
  CkptArm1(0, FreeWrapArm, rec);
  object = XObjectAllocate("mod.wrap", rec, GUIDLookup(WRAP_IID_TEXT));
  CkptEnd();
  return (XObject)object;
}

/*
** CineMod2Define: appends a definition {callbacks by pointer, userData,
** a copy of the first word of typeList} to the definition list and
** registers the built-in server name of the class "evalModifier" with the
** tags "modifier.typeList" and "modifier.graphList" (each only when
** given).  A second definition of one name replaces the first for new
** validations.  Raises 0x80000002 and the registration's failures; the
** record is freed then.
*/
void CineMod2Define(const char *name, const char *typeList, const char *graphList,
                    const CineMod2Callbacks *callbacks, void *userData, int32_t reserved) {
  (void)reserved;
  if (!name || !callbacks)
    CkptRecover((KxResult)0x80000003u);
  ReadyList();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineMod2 *def = (CineMod2 *)StdAlloc(sizeof(CineMod2));
  CkptArm1(0, FreeDefArm, def);
  def->callbacks = callbacks;
  def->userData = userData;
  def->name = CopyText(name, strlen(name));
  if (typeList) {
    const char *p = typeList;
    while (*p && isspace((unsigned char)*p))
      p++;
    const char *e = p;
    while (*e && !isspace((unsigned char)*e))
      e++;
    if (e > p)
      def->typeName = CopyText(p, (size_t)(e - p));
    def->typeList = CopyText(typeList, strlen(typeList));
  }
  AddTail(&gModDefs, &def->node);
  Server *server = HostAddBuiltIn("evalModifier", name, ServerObject, def);
  if (server) {
    if (typeList)
      HostAddTag(server, "modifier.typeList", typeList);
    if (graphList)
      HostAddTag(server, "modifier.graphList", graphList);
  }
  CkptEnd();
}

/* CineMod2DefineRequired: the tag "modifier.required" = typeName on the
** modifier server name; nothing for an unknown server. */
void CineMod2DefineRequired(const char *name, const char *typeName) {
  Server *server = Mod_FindDef(name) && typeName ? Mod_Server(Mod_FindDef(name)) : NULL;
  if (server)
    HostAddTag(server, "modifier.required", typeName);
}

/* CineMod2DefineGUIDs: the tag "modifier.guidList" = guidList on the
** modifier server name; nothing for an unknown server. */
void CineMod2DefineGUIDs(const char *name, const char *guidList) {
  Server *server = Mod_FindDef(name) && guidList ? Mod_Server(Mod_FindDef(name)) : NULL;
  if (server)
    HostAddTag(server, "modifier.guidList", guidList);
}

/* CineMod2Reset: every instance of the modifier name in the scene forgets
** its data in every cache; nothing for an unknown name. */
void CineMod2Reset(Cinema *scene, const char *name) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  CineMod2 *def = Mod_FindDef(name);
  CineModServer *rec = block && def ? Mod_ServerRecord(block, def, 0) : NULL;
  if (!rec)
    return;
  for (uint32_t i = 0; i < rec->instances.count; i++)
    CineModInstReset(block, (CineModInst *)rec->instances.elements[i]);
}
