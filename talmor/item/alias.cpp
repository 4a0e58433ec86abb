/*
** Assembly aliases.
**
** An assembly is an item of the group type (1) or a subtype; its user
** channels are the channels it exports.  An alias stands in for it: an item
** of an alias type (a type whose package object offers "assemblyAlias")
** with one user channel per exported channel, which takes over the
** assembly's outside channel links and values and follows its channel edits
** while both exist.
**
** Links: in "aliasItems" alias -> assembly and source -> alias; in
** "aliasChans" (assembly, exported channel) -> (alias, alias channel).  An
** alias with a link in the source graph is an instance: only aliases
** without one count as the alias of an assembly.
**
** The alias channel list (pairs of assembly and alias channel names) is
** read from the links on request, so no cached copy can go stale.
*/
#include <string.h>

#include <brevik/exotype.h>
#include <brevik/hygraph.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <talmor/eval.h>

#include "item/itemint.h"

#define ASSEMBLY_TYPE 1
#define DUPE_TAG      0x44555045u /* 'DUPE' */

/* Methods of "assemblyAlias", after the three common slots. */
#define SLOT_TEST_SOURCE (XCOM_SLOT_FIRST + 0)
#define SLOT_CONFIGURE   (XCOM_SLOT_FIRST + 1)
#define SLOT_SOURCE_FLAGS (XCOM_SLOT_FIRST + 2)
typedef KxResult (*TestSourceFn)(XObject self, XObject assembly, XObject source);
typedef KxResult (*ConfigureFn)(XObject self, XObject assembly, XObject source, XObject alias,
                                uint32_t mode);
typedef KxResult (*SourceFlagsFn)(XObject self, uint32_t *flags);

static CineTypeList *gAliasTypes;
static int32_t gListening;

static HyGraph *SceneGraph(CineItem *item, const char *name) {
  if (!item || !item->slot)
    return NULL;
  CinemaGraph *graph = CinemaGraphLookup(item->slot->scene, name);
  return graph ? graph->graph : NULL;
}

static void Key(CineChanKey *key, CineItem *item, int32_t channel) {
  memset(key, 0, sizeof *key);
  key->item = item;
  key->channel = channel;
}

static int32_t IsAssembly(CineItem *item) { return item && CineItemTestType(item, ASSEMBLY_TYPE); }

static int32_t IsUserChannel(CineItem *item, int32_t index) {
  return index >= 0 && index < CineChannelCount(item) && Chan_UserPosition(item, index) >= 0;
}

/* ---- The interface and the type list ------------------------------------------------------- */

/* AssemblyAliasXObject: the "assemblyAlias" interface of a new object of
** the type's package server (one reference), or null. */
XObject AssemblyAliasXObject(int32_t typeCode) {
  CineType *type = typeCode >= 0 ? Type_ByCode(typeCode) : NULL;
  const GUID *iid = GUIDLookup(CINE_ASSEMBLYALIAS_IID_TEXT);
  if (!type || !type->server || !iid)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  XObject object = ServerAllocate(type->server);
  XObject ifc = object ? XObjectQuery(object, iid) : NULL;
  if (object)
    XObjectRelease(object);
  CkptEnd();
  return ifc;
}

static int32_t OffersAlias(void *data, int32_t code, CineTypeList *list) {
  (void)data;
  (void)list;
  XObject ifc = AssemblyAliasXObject(code);
  if (!ifc)
    return 0;
  XObjectRelease(ifc);
  return 1;
}

/* The alias types (made on first use; freed with the other type lists). */
static CineTypeList *AliasTypes(void) {
  if (!gAliasTypes && gCine.startCount) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return NULL;
    }
    gAliasTypes = CineTypeListCreate(OffersAlias, NULL, CINE_TYPELIST_ALLTYPES);
    CkptEnd();
  }
  return gAliasTypes;
}

int32_t AssemblyAliasCount(void) {
  CineTypeList *list = AliasTypes();
  return list ? CineTypeListCount(list) : 0;
}

int32_t AssemblyAliasByIndex(int32_t n) {
  CineTypeList *list = AliasTypes();
  if (!list || n < 0 || n >= CineTypeListCount(list))
    return -1;
  return CineTypeListArray(list)[n];
}

int32_t AssemblyAliasTestItemType(int32_t typeCode) {
  CineTypeList *list = AliasTypes();
  return list ? CineTypeListTest(list, typeCode) : 0;
}

/* ---- Queries --------------------------------------------------------------------------------- */

/* The alias of an assembly: its first alias (reverse "aliasItems" link)
** that is not an instance. */
CineItem *AssemblyAliasItem(CineItem *assembly) {
  HyGraph *hg = SceneGraph(assembly, "aliasItems");
  if (!hg || !IsAssembly(assembly))
    return NULL;
  int32_t n = HyGraphRevCount(hg, assembly);
  for (int32_t i = 0; i < n; i++) {
    CineItem *alias = (CineItem *)HyGraphRevByIndex(hg, assembly, i);
    if (alias && !IsAssembly(alias) && HyGraphFwdLink(hg, alias) == assembly && !CineItemSource(alias))
      return alias;
  }
  return NULL;
}

int32_t AssemblyIsAliased(CineItem *assembly) { return AssemblyAliasItem(assembly) != NULL; }

int32_t AssemblyItemIsAlias(CineItem *item) {
  HyGraph *hg = SceneGraph(item, "aliasItems");
  return hg && !IsAssembly(item) && HyGraphFwdCount(hg, item) > 0;
}

CineItem *AssemblyAliasAssembly(CineItem *alias) {
  HyGraph *hg = SceneGraph(alias, "aliasItems");
  return hg && !IsAssembly(alias) ? (CineItem *)HyGraphFwdLink(hg, alias) : NULL;
}

CineItem *AssemblyAliasSource(CineItem *alias) {
  HyGraph *hg = SceneGraph(alias, "aliasItems");
  return hg && !IsAssembly(alias) && AssemblyItemIsAlias(alias) ? (CineItem *)HyGraphRevLink(hg, alias)
                                                                 : NULL;
}

int32_t AssemblyAliasResolveSource(CineItem **item) {
  CineItem *source = item ? AssemblyAliasSource(*item) : NULL;
  if (!source)
    return 0;
  *item = source;
  return 1;
}

/* The channel of other that (item, channel) links to in "aliasChans"
** (forward or reverse), or -1. */
static int32_t LinkedChannel(CineItem *item, int32_t channel, int32_t forward, CineItem *other) {
  HyGraph *hg = SceneGraph(item, "aliasChans");
  if (!hg || !other)
    return -1;
  CineChanKey key;
  Key(&key, item, channel);
  int32_t n = forward ? HyGraphFwdCount(hg, &key) : HyGraphRevCount(hg, &key);
  for (int32_t i = 0; i < n; i++) {
    const CineChanKey *k = (const CineChanKey *)(forward ? HyGraphFwdByIndex(hg, &key, i)
                                                         : HyGraphRevByIndex(hg, &key, i));
    if (k && k->item == other && k->channel >= 0)
      return k->channel;
  }
  return -1;
}

/* The alias channel of (assembly, channel), or -1. */
static int32_t AliasChannelOf(CineItem *assembly, int32_t channel, CineItem *alias) {
  return LinkedChannel(assembly, channel, 1, alias);
}

/* AssemblyAliasChannelSource: the assembly channel linked to the alias's
** user channel, or -1. */
int32_t AssemblyAliasChannelSource(CineItem *alias, int32_t channel) {
  if (!IsUserChannel(alias, channel))
    return -1;
  return LinkedChannel(alias, channel, 0, AssemblyAliasAssembly(alias));
}

/* The alias channel list: one pair per user channel of the assembly, in
** index order (pair n is the assembly's n-th user channel). */
int32_t AssemblyAliasChannelCount(CineItem *alias) {
  CineItem *assembly = AssemblyAliasAssembly(alias);
  return assembly ? CineUserChannelCount(assembly) : 0;
}

/* AssemblyAliasChannelByIndex: pair n's alias channel (by name on the
** alias, or on its source for an instance) and assembly channel; 1 when
** both exist, else 0 with both -1. */
int32_t AssemblyAliasChannelByIndex(CineItem *alias, int32_t n, int32_t *aliasChannel,
                                    int32_t *assemblyChannel) {
  int32_t a = -1, b = -1;
  CineItem *assembly = AssemblyAliasAssembly(alias);
  if (assembly && n >= 0 && n < CineUserChannelCount(assembly)) {
    int32_t at = CineChannelCount(assembly) - CineUserChannelCount(assembly) + n;
    CineItem *owner = CineItemSource(alias) ? CineItemRootSource(alias) : alias;
    int32_t own = AliasChannelOf(assembly, at, owner);
    const char *name = own >= 0 ? CineChannelName(owner, own) : NULL;
    if (name) {
      a = CineItemLookupChannel(alias, name);
      b = CineItemLookupChannel(assembly, CineChannelName(assembly, at));
    }
  }
  if (a < 0 || b < 0)
    a = b = -1;
  if (aliasChannel)
    *aliasChannel = a;
  if (assemblyChannel)
    *assemblyChannel = b;
  return a >= 0;
}

/* AssemblyAliasResolveChannel: see item.h. */
int32_t AssemblyAliasResolveChannel(CineItem **item, const char **name, int32_t *index) {
  if (!item || !*item)
    return 0;
  int32_t i = index ? *index : -1;
  if (i < 0) {
    i = name && *name ? CineItemLookupChannel(*item, *name) : -1;
    if (i < 0)
      return 0;
  }
  if (i >= CineChannelCount(*item))
    return 0;
  CineItem *at = *item;
  if (AssemblyItemIsAlias(at)) {
    CineItem *root = CineItemSource(at) ? CineItemRootSource(at) : at;
    int32_t from = AssemblyAliasChannelSource(root ? root : at, i);
    if (from >= 0) {
      at = AssemblyAliasAssembly(root ? root : at);
      i = from;
    }
  }
  *item = at;
  if (index)
    *index = i;
  if (name)
    *name = CineChannelName(at, i);
  return 1;
}

/* ---- Configuration --------------------------------------------------------------------------- */

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }
static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

static void RaiseFailure(KxResult code) {
  if (KX_FAILED(code))
    CkptRecover(code);
}

static KxResult Configure(XObject ifc, CineItem *assembly, CineItem *source, CineItem *alias,
                          uint32_t mode) {
  return XCOM_METHOD(ifc, SLOT_CONFIGURE, ConfigureFn)(ifc, CineItemAsXObject(assembly),
                                                        CineItemAsXObject(source),
                                                        CineItemAsXObject(alias), mode);
}

/* AssemblyAliasConfigure: Configure on the alias type's object with the
** alias's assembly, source and the alias; 1 when it did not fail. */
int32_t AssemblyAliasConfigure(CineItem *alias, uint32_t mode) {
  CineItem *assembly = AssemblyAliasAssembly(alias);
  CineItem *source = AssemblyAliasSource(alias);
  if (!assembly || !source)
    return 0;
  XObject ifc = AssemblyAliasXObject(CineItemType(alias));
  if (!ifc)
    return 0;
  KxResult code = Configure(ifc, assembly, source, alias, mode);
  XObjectRelease(ifc);
  return !KX_FAILED(code);
}

/* ---- Channels -------------------------------------------------------------------------------- */

/* Every exported channel gets an alias channel (a duplicate linked in
** "aliasChans"); alias channels whose assembly channel went are removed.
** Raises. */
static void SyncChannels(CineItem *alias, CineItem *assembly) {
  HyGraph *hg = SceneGraph(assembly, "aliasChans");
  if (!hg)
    return;
  Cinema *scene = assembly->slot->scene;
  int32_t count = CineChannelCount(assembly);
  for (int32_t u = count - CineUserChannelCount(assembly); u < count; u++) {
    if (AliasChannelOf(assembly, u, alias) >= 0)
      continue;
    const char *name = CineItemDuplicateChannel(scene, alias, assembly, u, 0);
    int32_t made = name ? CineItemLookupChannel(alias, name) : -1;
    if (made < 0)
      CkptRecover(KXe_FAILED);
    CineChanKey a, b;
    Key(&a, assembly, u);
    Key(&b, alias, made);
    Graph_AddLinkOrRaise(hg, &a, &b);
  }
  for (int32_t c = CineChannelCount(alias) - 1; c >= 0; c--)
    if (IsUserChannel(alias, c) && AssemblyAliasChannelSource(alias, c) < 0)
      CineItemRemChannel(alias, c);
}

/* Moves the "chanLinks" links of (from, fromChannel) whose other end is
** neither item nor, when members is given, a member of it, to (to,
** toChannel), in both directions.  Raises. */
static void MoveLinks(CineItem *from, int32_t fromChannel, CineItem *to, int32_t toChannel,
                      CineItem *members) {
  HyGraph *hg = SceneGraph(from, "chanLinks");
  if (!hg)
    return;
  CineChanKey old, now;
  Key(&old, from, fromChannel);
  Key(&now, to, toChannel);
  for (int32_t forward = 1; forward >= 0; forward--) {
    for (;;) {
      int32_t n = forward ? HyGraphFwdCount(hg, &old) : HyGraphRevCount(hg, &old);
      CineChanKey other;
      int32_t found = 0;
      for (int32_t i = 0; i < n && !found; i++) {
        const CineChanKey *k = (const CineChanKey *)(forward ? HyGraphFwdByIndex(hg, &old, i)
                                                             : HyGraphRevByIndex(hg, &old, i));
        if (!k || k->item == from || k->item == to ||
            (members && GroupMemberItem(members, k->item) >= 0))
          continue;
        other = *k;
        found = 1;
      }
      if (!found)
        break;
      if (forward) {
        HyGraphDeleteLink(hg, &old, &other, NULL);
        Graph_AddLinkOrRaise(hg, &now, &other);
      } else {
        HyGraphDeleteLink(hg, &other, &old, NULL);
        Graph_AddLinkOrRaise(hg, &other, &now);
      }
    }
  }
}

static int32_t IsNumeric(CineItem *item, int32_t channel) {
  int32_t storage = ChannelDef_StorageClass(CineChannelStorageType(item, channel));
  return storage == EXO_STORE_INT || storage == EXO_STORE_FLOAT;
}

/* Copies a channel's values into another item's channel in every action of
** the scene that holds one (an action without a value of its own is left
** without one, so inherited values stay inherited). */
static void CopyValues(CineItem *to, int32_t toChannel, CineItem *from, int32_t fromChannel) {
  if (!IsNumeric(from, fromChannel))
    return;
  for (CineAction *a = CineActionFirst(from->slot->scene); a; a = CineActionNext(a))
    if (CineActionTestChannel(a, from, fromChannel))
      CineActionCopyChannelByIndex(a, a, to, from, toChannel, fromChannel, 1);
}

/* ---- Creating and destroying ------------------------------------------------------------------- */

/* AssemblyAliasCreate: see item.h. */
CineItem *AssemblyAliasCreate(CineItem *assembly, CineItem *sourceItem, int32_t typeCode) {
  CINE_THREAD("AssemblyAliasCreate");
  CineItem *volatile source = sourceItem;
  if (!IsAssembly(assembly) || AssemblyIsAliased(assembly) || !SceneGraph(assembly, "aliasItems"))
    return NULL;
  XObject ifc = AssemblyAliasXObject(typeCode);
  if (!ifc)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, ReleaseArm, ifc);
  if (!source) {
    uint32_t flags = 0;
    if (!KX_FAILED(XCOM_METHOD(ifc, SLOT_SOURCE_FLAGS, SourceFlagsFn)(ifc, &flags)) && (flags & 1))
      CkptRecover(KXe_BADARG);
    source = assembly;
  }
  CineItem *alias = NULL;
  if (XCOM_METHOD(ifc, SLOT_TEST_SOURCE, TestSourceFn)(ifc, CineItemAsXObject(assembly),
                                                      CineItemAsXObject(source)) == 0) {
    Cinema *scene = assembly->slot->scene;
    HyGraph *items = SceneGraph(assembly, "aliasItems");
    alias = CineItemCreate(scene, typeCode);
    if (!alias)
      CkptRecover(KXe_FAILED);
    Graph_AddLinkOrRaise(items, alias, assembly);
    Graph_AddLinkOrRaise(items, source, alias);
    SyncChannels(alias, assembly);
    int32_t pairs = AssemblyAliasChannelCount(alias);
    for (int32_t n = 0; n < pairs; n++) {
      int32_t a, b;
      if (!AssemblyAliasChannelByIndex(alias, n, &a, &b))
        continue;
      MoveLinks(assembly, b, alias, a, assembly);
      CopyValues(alias, a, assembly, b);
    }
    for (int32_t g = GroupCountForItem(assembly) - 1; g >= 0; g--)
      GroupAddItem(GroupByIndexForItem(assembly, g), alias);
    GroupAddItem(assembly, alias);
    RaiseFailure(Configure(ifc, assembly, source, alias, 1));
    if (CineItemParent(assembly))
      CineItemSetParent(assembly, NULL, -1);
    CineItemInvalidateName(alias);
    CineItemSetTag(alias, DUPE_TAG, "noCopy");
    Cinema_UndoableEvent(1, scene, CINE_EV_ALIAS_CREATED, assembly);
    Cinema_UndoableEvent(0, scene, CINE_EV_ALIAS_DESTROYED, assembly);
  }
  CkptEnd();
  return alias;
}

/* AssemblyAliasDestroy: see item.h. */
int32_t AssemblyAliasDestroy(CineItem *alias) {
  CINE_THREAD("AssemblyAliasDestroy");
  CineItem *assembly = AssemblyItemIsAlias(alias) ? AssemblyAliasAssembly(alias) : NULL;
  if (!assembly)
    return 0;
  CineItem *source = AssemblyAliasSource(alias);
  if (!source)
    source = assembly;
  Cinema *scene = assembly->slot->scene;
  XObject ifc = AssemblyAliasXObject(CineItemType(alias));
  Ord doomed;
  OrdInit(&doomed);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  if (ifc) {
    CkptArm1(1, ReleaseArm, ifc);
    RaiseFailure(Configure(ifc, assembly, source, alias, 2));
  }
  CkptArm1(1, OrdFreeArm, &doomed);
  int32_t pairs = AssemblyAliasChannelCount(alias);
  for (int32_t n = 0; n < pairs; n++) {
    int32_t a, b;
    if (!AssemblyAliasChannelByIndex(alias, n, &a, &b))
      continue;
    CopyValues(assembly, b, alias, a);
    MoveLinks(alias, a, assembly, b, NULL);
  }
  HyGraphDeleteNode(SceneGraph(alias, "aliasItems"), alias);
  OrdAppend(&doomed, alias);
  CinemaDestroyItems(scene, &doomed);
  Cinema_UndoableEvent(1, scene, CINE_EV_ALIAS_DESTROYED, assembly);
  Cinema_UndoableEvent(0, scene, CINE_EV_ALIAS_CREATED, assembly);
  CkptEnd();
  return 1;
}

int32_t AssemblyAliasRemove(CineItem *assembly) {
  CineItem *alias = AssemblyAliasItem(assembly);
  return alias ? AssemblyAliasDestroy(alias) : 0;
}

/* ---- Keeping aliases in step ----------------------------------------------------------------- */

/* The user hint of the channel named key (or, for a null key, the first
** whose name starts with "#"), or null. */
static const TextHint *UserHint(CineItem *item, int32_t channel, const char *key) {
  CineChannelDef *def = Item_Chan(item, channel);
  for (const TextHint *h = def ? def->userHints : NULL; h && h->name; h++)
    if (key ? strcmp(h->name, key) == 0 : h->name[0] == '#')
      return h;
  return NULL;
}

/* The limits: each set from the assembly channel's hint ("%min" x 10000,
** "%minDegrees" degrees x 10000), or removed when it has none. */
static void CopyLimits(CineItem *assembly, int32_t channel, CineItem *alias, int32_t to) {
  static const char *const keys[2][2] = {{"%min", "%minDegrees"}, {"%max", "%maxDegrees"}};
  for (int32_t isMax = 0; isMax < 2; isMax++) {
    const TextHint *plain = UserHint(assembly, channel, keys[isMax][0]);
    const TextHint *deg = UserHint(assembly, channel, keys[isMax][1]);
    if (plain)
      CineChannelSetMinMaxHint(alias, to, isMax, plain->value / 10000.0);
    else if (deg)
      CineChannelSetMinMaxHint(alias, to, isMax, deg->value / 10000.0 / 57.29577951308232);
    else
      CineChannelRemoveMinMaxHint(alias, to, isMax);
  }
}

/* Copies one property of an assembly channel to its alias channel. */
static void CopyProperty(uint32_t event, CineItem *assembly, int32_t channel, CineItem *alias) {
  int32_t to = AliasChannelOf(assembly, channel, alias);
  if (to < 0)
    return;
  switch (event) {
  case CINE_EV_CHANNEL_RENAMED:
    CineChannelSetName(alias, to, CineChannelName(assembly, channel));
    break;
  case CINE_EV_CHANNEL_HINTS:
    CopyLimits(assembly, channel, alias, to);
    break;
  case CINE_EV_CHANNEL_USERNAME: {
    const TextHint *user = UserHint(assembly, channel, NULL);
    CineChannelSetUsernameHint(alias, to, user ? user->name + 1 : NULL);
    break;
  }
  case CINE_EV_CHANNEL_DEFAULT:
    CineChannelSetDefault(alias, to, CineChannelGetDefault(assembly, channel));
    break;
  case CINE_EV_CHANNEL_TYPE:
    CineChannelSetType(alias, to, CineChannelGetType(assembly, channel));
    break;
  default:
    break;
  }
}

static void OnEvent(uint32_t event, uint64_t data) {
  switch (event) {
  case CINE_EV_CHANNELS_ADDED:
  case CINE_EV_CHANNELS_REMOVED: {
    CineItem *assembly = (CineItem *)(uintptr_t)data;
    CineItem *alias = AssemblyAliasItem(assembly);
    if (!alias)
      return;
    SyncChannels(alias, assembly);
    if (AssemblyAliasSource(alias))
      AssemblyAliasConfigure(alias, 4);
    return;
  }
  case CINE_EV_CHANNEL_RENAMED:
  case CINE_EV_CHANNEL_HINTS:
  case CINE_EV_CHANNEL_DEFAULT:
  case CINE_EV_CHANNEL_TYPE:
  case CINE_EV_CHANNEL_USERNAME: {
    const CineChannelRef *ref = (const CineChannelRef *)(uintptr_t)data;
    CineItem *alias = ref ? AssemblyAliasItem(ref->item) : NULL;
    if (!alias)
      return;
    CopyProperty(event, ref->item, ref->channel, alias);
    AssemblyAliasConfigure(alias, 4);
    return;
  }
  case CINE_EV_ITEM_RENAMING: {
    CineItem *alias = AssemblyAliasItem((CineItem *)(uintptr_t)data);
    if (!alias)
      return;
    CineItemInvalidateName(alias);
    Cinema_OutEvent(alias->slot->scene, CINE_EV_ITEM_NAME, alias);
    return;
  }
  case CINE_EV_ITEM_ADDED: {
    CineItem *alias = (CineItem *)(uintptr_t)data;
    if (AssemblyAliasAssembly(alias) && CineItemSource(alias) && (UndoSysState() & 0x100) &&
        !(UndoSysState() & UNDO_STATE_SUSPENDED))
      CineItemSetTag(alias, DUPE_TAG, "denied");
    return;
  }
  default:
    return;
  }
}

/* The "cinema-db" listener: failures inside are absorbed, the change that
** sent the event has happened already. */
static void Listen(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key;
  (void)clientData;
  if ((event & 0xFFFFF000u) != 0x12000u || !gCine.startCount)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  OnEvent(event, data);
  CkptEnd();
}

/* Alias_Startup / Alias_Shutdown: the listener on "cinema-db". */
void Alias_Startup(void) {
  if (!gListening && GlobalPortAttach(CINE_DB_PORT, &gListening, Listen))
    gListening = 1;
}

void Alias_Shutdown(void) {
  if (gListening)
    GlobalPortDetach(CINE_DB_PORT, &gListening);
  gListening = 0;
  gAliasTypes = NULL; /* freed with the other type lists */
}
