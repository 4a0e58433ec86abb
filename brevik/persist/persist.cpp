/*
** Persistent settings (unit persist): entry trees defined through the
** persistence service, their configuration parms, and the "persist.entry"
** objects over the configuration's value nodes.
*/
#include "brevik/persist.h"

#include <string.h>

#include "brevik/attrib.h"
#include "brevik/config.h"
#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/elist.h"
#include "brevik/exotype.h"
#include "brevik/heap.h"
#include "brevik/plug.h"
#include "brevik/value.h"

static const GUID kServiceIID = {0x4CB5705E, 0xC705, 0x499D, {0x95, 0x61, 0x6F, 0xD3, 0x69, 0xCE, 0xFE, 0x99}};
static const GUID kEntryIID = {0xBD3F1DF5, 0x967B, 0x441F, {0xA0, 0x86, 0xA0, 0x91, 0xF2, 0xE6, 0xCD, 0xA5}};
static const GUID kAttributesIID = {0x117957D0, 0x5A13, 0x11D7, {0xA1, 0x8C, 0x00, 0x0A, 0x95, 0x76, 0x5C, 0x9E}};
static const GUID kVisitorIID = {0xC8FCAD70, 0xDDDF, 0x499E, {0xA0, 0x3B, 0xA0, 0x8B, 0x90, 0x6D, 0x3E, 0x53}};

#define ENTRY_TYPE "persist.entry"

#define E_STATE    ((KxResult)0x80000009u) /* wrong phase; no parm; refused */
#define E_RANGE    ((KxResult)0x80000015u)
#define E_NOTFOUND ((KxResult)0x80000017u)
#define E_NOPLACE  ((KxResult)0x8000001cu) /* no container or no node */

typedef struct PersistEntry {
  ENode link;                  /* among its parent's children, or the roots */
  EList children;
  char *name;
  struct PersistEntry *parent;
  ExoType *type;
  ConfigParm *parm;
  ConfigAtom *current;
  int32_t kind;                /* CONFIG_ATOM, CONFIG_LIST, CONFIG_HASH */
  int32_t objects;             /* live "persist.entry" objects over it */
  int32_t dead;                /* its tree was freed; kept for its objects */
} PersistEntry;

static int32_t gStartCount;
static EList gRoots;
static PersistEntry *gStack[PERSIST_MAX_DEPTH + 1]; /* [0] the root entry */
static int32_t gDepth = -1;
static int32_t gSync = 1;

/* ---- Entries -------------------------------------------------------------------------- */

static void FreeRecord(PersistEntry *e) {
  StringFree(e->name);
  FreeHeap(e, sizeof *e);
}

/*
** Frees an entry and everything below it; an entry that objects still hold
** is left dead (no parm, no links) and freed by its last object.
*/
static void FreeTree(PersistEntry *e) {
  ENode *n;
  while ((n = e->children.head)->succ) {
    Remove(n);
    FreeTree((PersistEntry *)n);
  }
  if (e->link.succ)
    Remove(&e->link);
  e->parent = NULL;
  e->parm = NULL;
  e->current = NULL;
  if (e->objects)
    e->dead = 1;
  else
    FreeRecord(e);
}

static void Forget(PersistEntry *e) {
  e->current = NULL;
  for (ENode *n = e->children.head; n->succ; n = n->succ)
    Forget((PersistEntry *)n);
}

/* The configuration rebuilt its view or stores it: every node handle goes. */
static void SyncForget(ConfigParm *parm, int32_t direction) {
  for (ENode *n = gRoots.head; n->succ; n = n->succ)
    Forget((PersistEntry *)n);
}

static PersistEntry *NewEntry(const char *name, int32_t kind, PersistEntry *parent) {
  PersistEntry *e = (PersistEntry *)StdAlloc(sizeof *e);
  if (CKPT_BEGIN()) {
    FreeHeap(e, sizeof *e);
    CkptPropagate();
    return NULL;
  }
  e->name = StringCopy(name);
  CkptEnd();
  NewList(&e->children);
  e->kind = kind;
  e->parent = parent;
  AddTail(parent ? &parent->children : &gRoots, &e->link);
  return e;
}

/* ---- Parms ------------------------------------------------------------------------------- */

/* The storage of a value type: 1, 2 or 3, else 0. */
static int32_t Storage(ExoType *type) {
  intptr_t storage = (intptr_t)type->info(type, NULL, EXO_I_STORAGE, NULL);
  return storage >= EXO_STORE_INT && storage <= EXO_STORE_TEXT ? (int32_t)storage : 0;
}

static const char kLetters[] = "?ifs";

/* 1 when an earlier sibling of e has its name (the configuration matches
** names in any case, and two entries of one parm would share its values). */
static int NameTaken(PersistEntry *e) {
  for (ENode *n = e->link.pred; n && n->pred; n = n->pred)
    if (CIstrcmp(((PersistEntry *)n)->name, e->name, 1) == 0)
      return 1;
  return 0;
}

/* Defines the entry's parm when missing, then its children's.  Raises. */
static void DefineTree(PersistEntry *e) {
  if (!e->parm) {
    if (NameTaken(e))
      DB_CHECK_FAILED("persist", KXe_BADARG, "persist - parm already defined:", e->name);
    char format[3] = {0, 0, 0};
    int at = 0;
    if (e->kind == CONFIG_HASH)
      format[at++] = 's';
    if (e->type) {
      int32_t storage = Storage(e->type);
      if (!storage)
        CkptRecover(KXe_BADARG);
      format[at++] = kLetters[storage];
    }
    ConfigParm *parent = e->parent ? e->parent->parm : NULL;
    ConfigParm *parm = ConfigAddParm(parent, e->name, e->kind, at ? format : NULL);
    if (!parm)
      DB_CHECK_FAILED("persist", KXe_BADARG, "persist - parm already defined:", e->name);
    e->parm = parm;
  }
  for (ENode *n = e->children.head; n->succ; n = n->succ)
    DefineTree((PersistEntry *)n);
}

/* ---- The node an entry works on --------------------------------------------------------------- */

static int IsRoot(PersistEntry *e) { return e && !e->parent; }

/*
** The element the entry's nodes live in: the parent's current node, found
** through its own parent for an ATOM parent; the root's own node for the
** root's children.  Made with create.  Null when there is none.
*/
static ConfigAtom *Container(PersistEntry *e, int create) {
  PersistEntry *p = e->parent;
  if (!p)
    return NULL;
  if (IsRoot(p))
    return ConfigFindAtom(NULL, p->parm, create);
  if (p->current)
    return p->current;
  if (p->kind != CONFIG_ATOM)
    return NULL;
  ConfigAtom *outer = Container(p, create);
  if (!outer)
    return NULL;
  p->current = ConfigFindAtom(outer, p->parm, create);
  return p->current;
}

static PersistEntry *EntryOf(XObject self) {
  return (PersistEntry *)((XCOMInstance *)self->instance)->data;
}

/* The entry when its parm is defined, else null. */
static PersistEntry *Live(XObject self) {
  PersistEntry *e = EntryOf(self);
  return e && !e->dead && e->parm ? e : NULL;
}

/* The node the value slots use: the current one, or an ATOM's value node. */
static ConfigAtom *ValueNode(PersistEntry *e, int create) {
  if (!e->current && e->kind == CONFIG_ATOM) {
    ConfigAtom *container = Container(e, create);
    if (container)
      e->current = ConfigFindAtom(container, e->parm, create);
  }
  return e->current;
}

/* ---- The persist-entry interface ----------------------------------------------------------------- */

static KxResult EntryCount(XObject self, int32_t *out) {
  PersistEntry *e = Live(self);
  if (out)
    *out = 0;
  if (!e)
    return E_STATE;
  if (e->kind == CONFIG_ATOM)
    Forget(e);
  ConfigAtom *container = Container(e, 0);
  if (!container)
    return E_NOPLACE;
  int32_t n;
  if (e->kind == CONFIG_HASH) {
    n = ConfigHashCount(container, e->parm);
  } else if (e->kind == CONFIG_LIST) {
    n = ConfigListCount(container, e->parm);
  } else {
    e->current = ConfigFindAtom(container, e->parm, 0);
    n = e->current ? 1 : 0;
  }
  if (out)
    *out = n;
  return 0;
}

static KxResult EntrySelect(XObject self, int32_t index) {
  PersistEntry *e = Live(self);
  if (!e)
    return E_STATE;
  Forget(e);
  ConfigAtom *container = Container(e, 0);
  if (!container)
    return E_NOPLACE;
  if (e->kind == CONFIG_ATOM) {
    ConfigAtom *node = ConfigFindAtom(container, e->parm, 0);
    if (index != 0 || !node)
      return E_RANGE;
    e->current = node;
    return 0;
  }
  int32_t n = e->kind == CONFIG_HASH ? ConfigHashCount(container, e->parm)
                                     : ConfigListCount(container, e->parm);
  if (index < 0 || index >= n)
    return E_RANGE;
  ConfigAtom *node = e->kind == CONFIG_HASH ? ConfigHashByIndex(container, e->parm, index)
                                            : ConfigListByIndex(container, e->parm, index);
  if (!node)
    return E_NOTFOUND;
  e->current = node;
  return 0;
}

static KxResult EntryLookup(XObject self, const char *key) {
  PersistEntry *e = Live(self);
  if (!e || e->kind != CONFIG_HASH)
    return E_STATE;
  Forget(e);
  ConfigAtom *container = Container(e, 0);
  if (!container)
    return E_NOPLACE;
  ConfigAtom *node = key ? ConfigFindHash(container, e->parm, key) : NULL;
  if (!node)
    return E_NOTFOUND;
  e->current = node;
  return 0;
}

static KxResult EntryAppend(XObject self) {
  PersistEntry *e = Live(self);
  if (!e || e->kind == CONFIG_HASH)
    return E_STATE;
  Forget(e);
  ConfigAtom *container = Container(e, 1);
  if (!container)
    return E_NOPLACE;
  ConfigAtom *node = e->kind == CONFIG_ATOM ? ConfigFindAtom(container, e->parm, 1)
                                            : ConfigListAppend(container, e->parm);
  if (!node)
    return E_STATE;
  e->current = node;
  return 0;
}

static KxResult EntryInsert(XObject self, const char *key) {
  PersistEntry *e = Live(self);
  if (!e || e->kind != CONFIG_HASH)
    return E_STATE;
  if (!key)
    return KXe_BADARG;
  Forget(e);
  ConfigAtom *container = Container(e, 1);
  if (!container)
    return E_NOPLACE;
  ConfigAtom *node = ConfigAddHash(container, e->parm, key);
  if (!node)
    return E_STATE;
  e->current = node;
  return 0;
}

static KxResult EntryRemove(XObject self) {
  PersistEntry *e = Live(self);
  if (!e)
    return E_STATE;
  ConfigAtom *node = ValueNode(e, 0);
  if (!node)
    return E_NOPLACE;
  int32_t removed = ConfigRemValue(node);
  Forget(e);
  return removed ? 0 : E_STATE;
}

static KxResult EntryClear(XObject self) {
  PersistEntry *e = Live(self);
  if (!e)
    return E_STATE;
  ConfigAtom *container = Container(e, 0);
  if (!container)
    return E_NOPLACE;
  int32_t cleared = ConfigClear(container, e->parm);
  Forget(e);
  return cleared ? 0 : E_STATE;
}

static KxResult EntryRawKey(XObject self, const char **out) {
  PersistEntry *e = Live(self);
  if (out)
    *out = NULL;
  if (!e || e->kind != CONFIG_HASH)
    return E_STATE;
  if (!e->current)
    return E_NOPLACE;
  if (out)
    *out = ConfigGetRawHash(e->current);
  return 0;
}

static XCOMMethod gEntryMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)EntryCount,  (XCOMMethod)EntrySelect, (XCOMMethod)EntryLookup,
    (XCOMMethod)EntryAppend, (XCOMMethod)EntryInsert, (XCOMMethod)EntryRemove,
    (XCOMMethod)EntryClear,  (XCOMMethod)EntryRawKey,
};

/* ---- The attribute ------------------------------------------------------------------------------- */

static int32_t AttrCount(XObject self) {
  PersistEntry *e = EntryOf(self);
  return e && e->type ? 1 : 0;
}

/* The entry of a valid attribute index; the failure code through code. */
static PersistEntry *AttrEntry(XObject self, int32_t index, KxResult *code) {
  PersistEntry *e = EntryOf(self);
  *code = 0;
  if (!e || !e->type || index != 0) {
    *code = E_RANGE;
    return NULL;
  }
  return e;
}

static KxResult AttrName(XObject self, int32_t index, const char **out) {
  KxResult code;
  *out = AttrEntry(self, index, &code) ? "0" : NULL;
  return code;
}

static KxResult AttrLookup(XObject self, const char *name, int32_t *out) {
  PersistEntry *e = EntryOf(self);
  *out = -1;
  if (!e || !e->type || !name || strcmp(name, "0") != 0)
    return E_NOTFOUND;
  *out = 0;
  return 0;
}

static KxResult AttrType(XObject self, int32_t index, int32_t *out) {
  KxResult code;
  PersistEntry *e = AttrEntry(self, index, &code);
  *out = e ? Storage(e->type) : 0;
  return code;
}

static KxResult AttrTypeName(XObject self, int32_t index, const char **out) {
  KxResult code;
  PersistEntry *e = AttrEntry(self, index, &code);
  *out = e ? e->type->name : NULL;
  return code;
}

static const TextHint *AttrHints(XObject self, int32_t index) { return NULL; }

static KxResult AttrValue(XObject self, int32_t index, XObject *out, int32_t writable) {
  if (out)
    *out = NULL;
  return KXe_NOTIMPL;
}

/* The node for a value slot of the storage wanted; the failure through code. */
static ConfigAtom *AttrNode(XObject self, int32_t index, int32_t storage, int create, KxResult *code) {
  PersistEntry *e = AttrEntry(self, index, code);
  if (!e)
    return NULL;
  if (Storage(e->type) != storage || e->dead || !e->parm) {
    *code = E_STATE;
    return NULL;
  }
  ConfigAtom *node = ValueNode(e, create);
  if (!node)
    *code = E_NOPLACE;
  return node;
}

/* A get of the storage wanted: the node's value through out. */
template <class T>
static KxResult GetValue(XObject self, int32_t index, int32_t storage, T *out) {
  KxResult code;
  ConfigAtom *node = AttrNode(self, index, storage, 0, &code);
  if (!node)
    return code;
  return ConfigGet(node, out) ? 0 : KXe_FAILED;
}

static KxResult AttrGetInt(XObject self, int32_t index, int32_t *out) {
  return GetValue(self, index, EXO_STORE_INT, out);
}

static KxResult AttrGetFlt(XObject self, int32_t index, double *out) {
  return GetValue(self, index, EXO_STORE_FLOAT, out);
}

static KxResult AttrSetInt(XObject self, int32_t index, int32_t value) {
  KxResult code;
  ConfigAtom *node = AttrNode(self, index, EXO_STORE_INT, 1, &code);
  if (!node)
    return code;
  return ConfigSet(node, value) ? 0 : KXe_FAILED;
}

static KxResult AttrSetFlt(XObject self, int32_t index, double value) {
  KxResult code;
  ConfigAtom *node = AttrNode(self, index, EXO_STORE_FLOAT, 1, &code);
  if (!node)
    return code;
  return ConfigSet(node, value) ? 0 : KXe_FAILED;
}

static KxResult AttrGetText(XObject self, int32_t index, char *buffer, int32_t length) {
  KxResult code;
  ConfigAtom *node = AttrNode(self, index, EXO_STORE_TEXT, 0, &code);
  if (!node)
    return code;
  const char *text = NULL;
  if (!ConfigGet(node, &text))
    return KXe_FAILED;
  return SafeStrncpy(buffer, text ? text : "", length);
}

static KxResult AttrSetText(XObject self, int32_t index, const char *text) {
  KxResult code;
  ConfigAtom *node = AttrNode(self, index, EXO_STORE_TEXT, 1, &code);
  if (!node)
    return code;
  return ConfigSet(node, text ? text : "") ? 0 : KXe_FAILED;
}

static XCOMMethod gAttrMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)AttrCount,    (XCOMMethod)AttrName,    (XCOMMethod)AttrLookup,
    (XCOMMethod)AttrType,     (XCOMMethod)AttrTypeName, (XCOMMethod)AttrHints,
    (XCOMMethod)AttrValue,    (XCOMMethod)AttrGetInt,  (XCOMMethod)AttrSetInt,
    (XCOMMethod)AttrGetFlt,   (XCOMMethod)AttrSetFlt,  (XCOMMethod)AttrGetText,
    (XCOMMethod)AttrSetText,
};

/* An object counts on its entry, so that a freed tree leaves it valid. */
static void EntryReference(void *data, int32_t first) {
  PersistEntry *e = (PersistEntry *)data;
  if (first) {
    e->objects++;
    return;
  }
  if (--e->objects == 0 && e->dead)
    FreeRecord(e);
}

/* ---- The service ------------------------------------------------------------------------------- */

static KxResult SvcReserved(XObject self) { return KXe_NOTIMPL; }

static void ConfigurationFailed(void *root) {
  FreeTree((PersistEntry *)root);
  ConfigPartialInvalidateEnd();
  gDepth = -1;
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

static KxResult SvcConfigure(XObject self, const char *name, XObject visitor) {
  if (gDepth >= 0)
    return E_STATE;
  if (!name || !visitor)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject v = XObjectMorph(visitor, &kVisitorIID);
  CkptArm1(1, ReleaseArm, v);
  PersistEntry *root = NewEntry(name, CONFIG_ATOM, NULL);
  ConfigPartialInvalidateBegin();
  gDepth = 0;
  gStack[0] = root;
  CkptArm1(0, ConfigurationFailed, root);
  DefineTree(root);
  ConfigPartialInvalidateParm(root->parm);
  if (gSync)
    ConfigSetSyncFunc(root->parm, SyncForget);
  KxResult code = XCOM_METHOD(v, 3, VisitorEvaluateFunc)(v);
  if (code < 0)
    CkptRecover(code);
  DefineTree(root);
  ConfigPartialInvalidateEnd();
  gDepth = -1;
  CkptEnd();
  return 0;
}

static KxResult SvcStartEntry(XObject self, const char *name, int32_t kind) {
  static const int32_t types[] = {CONFIG_ATOM, CONFIG_HASH, CONFIG_LIST};
  if (kind < 0 || kind > 2 || !name)
    return KXe_BADARG;
  if (gDepth < 0)
    return E_STATE;
  if (gDepth >= PERSIST_MAX_DEPTH) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "persist", (int)__LINE__, "persist - entries nest too deep:",
              name);
    return E_RANGE;
  }
  PersistEntry *parent = gStack[gDepth];
  if (CKPT_BEGIN())
    return CkptLatchCode();
  PersistEntry *e = NewEntry(name, types[kind], parent);
  CkptEnd();
  gStack[++gDepth] = e;
  return 0;
}

static KxResult SvcEndEntry(XObject self, XObject *out) {
  if (out)
    *out = NULL;
  if (gDepth < 1)
    return E_STATE;
  PersistEntry *e = gStack[gDepth];
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject object = XObjectAllocate(ENTRY_TYPE, e, &kEntryIID);
  CkptEnd();
  gDepth--;
  if (out)
    *out = object;
  else
    XObjectRelease(object);
  return 0;
}

static KxResult SvcAddValue(XObject self, const char *typeName) {
  if (gDepth < 1)
    return E_STATE;
  PersistEntry *e = gStack[gDepth];
  if (e->type)
    return E_STATE;
  ExoType *type = typeName ? ExoTypeLookup(0, typeName) : NULL;
  if (!type || !Storage(type))
    return KXe_BADARG;
  e->type = type;
  return 0;
}

static XCOMMethod gServiceMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)SvcReserved,   (XCOMMethod)SvcConfigure, (XCOMMethod)SvcStartEntry,
    (XCOMMethod)SvcEndEntry,   (XCOMMethod)SvcAddValue,
};

/* ---- Start and stop ------------------------------------------------------------------------------- */

static void StartFailed(void) { gStartCount = 0; }

int32_t PersistStartup(void) {
  if (gStartCount > 0) {
    gStartCount++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  gStartCount = 1;
  CkptArm0(0, StartFailed);
  CkptStartUnit(HostStartup, HostShutdown);
  NewList(&gRoots);
  gDepth = -1;
  gSync = 1;
  /* Once per object model: the interface is its own class from then on. */
  if (!GUIDClass(PERSISTENTRY_IID_TEXT)) {
    XCOMDefineObject(ENTRY_TYPE, EntryReference);
    XCOMAddInterface(ENTRY_TYPE, &kEntryIID, gEntryMethods);
    XCOMAddInterface(ENTRY_TYPE, &kAttributesIID, gAttrMethods);
    XCOMAddInterface("global", &kServiceIID, gServiceMethods);
    GUIDSetClass(NULL, PERSISTENTRY_IID_TEXT);
  }
  CkptEnd();
  return 1;
}

void PersistShutdown(void) {
  if (gStartCount <= 0 || --gStartCount > 0)
    return;
  ENode *n;
  while ((n = gRoots.head)->succ) {
    PersistEntry *root = (PersistEntry *)n;
    if (root->parm)
      ConfigSetSyncFunc(root->parm, NULL);
    FreeTree(root);
  }
  gDepth = -1;
  HostShutdown();
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef E_RANGE
