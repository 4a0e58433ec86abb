/*
** The channel-modify modifier "$channelModify" and the ChannelMod
** functions.  A channel-modify item gets one instance per evaluation block
** when its type has a provider: a registered channel-modifier type, a
** package that offers IKxChanModPackage, or an item object that offers
** IKxChanModItem.  Allocation turns the provider's declared channels into
** attributes, following channel links (a linked input reads every source,
** a linked output writes its own channel and every linked destination), and
** wraps each so that values convert between the channel's type and the
** declared one.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/matrix4.h>
#include <brevik/value.h>

#include "chanmod/chanmodint.h"

/* IKxChanModItem: 3 allocate, 4 channel flags, 5 evaluate, 6 free. */
typedef KxResult (*ItemAllocFunc)(XObject self, XObject data, XObject eval, XObject item, void **user);
// Takes no instance or user data, so ChanModChannelFlags can call it for an item that has not been
// allocated.
typedef uint32_t (*ItemFlagsFunc)(XObject self, XObject item, int32_t channel);
// Gets the legacy object as data, the attribute wrapper as attributes and the pointer that slot 3
// returned as user.
typedef KxResult (*ItemEvalFunc)(XObject self, XObject data, XObject attributes, void *user);
typedef KxResult (*ItemFreeFunc)(XObject self, void *user);
typedef KxResult (*OperatorEvalFunc)(XObject self);

/* The channel-modify type list test: a registered type, a package that
** offers IKxChanModPackage, or items that offer IKxChanModItem. */
int32_t ChanMod_TypeListTest(void *data, int32_t code, CineTypeList *list) {
  (void)data;
  (void)list;
  // A registered type passes before the type test below, so it is accepted without being asked
  // whether it is a channel-modify type.
  if (ChanMod_FindType(code))
    return 1;
  /* Only channel-modify types are items of this modifier: the packages of
  ** other types are not made (nor asked) for it. */
  if (!CineTypeTest(code, CHANMOD_TYPE_MODIFY))
    return 0;
  if (ChanMod_PackageLookup(code))
    return 1;
  return CineTypeSupportIfc(code, ChanMod_IID(IKX_CHANMODITEM_IID_TEXT)) != 0;
}

// ResolveOutput and TargetCount both use this test, so a link into another modifier is neither
// written to nor counted. Keep the two in step: a kind of item skipped by only one of them would
// make ModifyStillValid reject the instance.
static int32_t IsModifierItem(CineItem *item) {
  return CineItemTestType(item, CHANMOD_TYPE_EFFECT) || CineItemTestType(item, CHANMOD_TYPE_MODIFY);
}

// The storage type wins, and the evaluation type is used only when there is none. The result can
// still be null, which is why ResolveInput checks it before reading the name.
static ExoType *TypeOf(CineItem *item, int32_t channel) {
  ExoType *t = CineChannelStorageType(item, channel);
  return t ? t : CineChannelEvalType(item, channel);
}

/* ---- Instances ---------------------------------------------------------------------------------- */

static void FreeLists(ChannelMod *m) {
  // Each non-null element is a heap Ord made by ResolveInput and owned by this instance. These
  // must go before the list that holds their pointers is freed below; inputs without links have
  // null here.
  for (uint32_t i = 0; i < m->inLinks.count; i++) {
    Ord *links = (Ord *)m->inLinks.elements[i];
    if (links) {
      OrdFree(links);
      FreeHeap(links, sizeof(Ord));
    }
  }
  // The lists are parallel: the inputs share one index, the outputs another. A new list in the
  // instance has to be added here too, or its storage is not freed.
  Ord *lists[] = {&m->inputs,  &m->inCount, &m->inFirst,     &m->outputs,      &m->outCount,
                  &m->outFirst, &m->weights, &m->inLinkCount, &m->outLinkCount, &m->inLinks};
  for (Ord *o : lists)
    OrdFree(o);
}

// The provider releases its data first, while the lists, wrapper and legacy object still exist,
// because the type callback is handed the instance itself.
static void FreeInstance(ChannelMod *m) {
  // Slot 6 is called whenever the interface is set, even with null user data, for instance when
  // slot 3 failed. The type's free callback below runs only for non-null user data.
  if (m->itemIfc)
    XCOM_METHOD(m->itemIfc, 6, ItemFreeFunc)(m->itemIfc, m->userData);
  else if (m->userData && m->callbacks && m->callbacks->free)
    m->callbacks->free(m->userData, m);
  FreeLists(m);
  XObjectRelease(m->wrapper);
  XObjectRelease(m->legacy);
  XObjectRelease(m->itemIfc);
  FreeHeap(m, sizeof(ChannelMod));
}

// Gives FreeInstance the void pointer signature that CkptArm1 takes.
static void FreeInstanceArm(void *m) { FreeInstance((ChannelMod *)m); }

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

// Returns the number of the new attribute. InputAttr and OutputAttr rely on successive calls
// giving successive numbers.
static int32_t Add(ChannelMod *m, CineItem *item, int32_t channel, int32_t flags) {
  return CineEval2AddChannel(m->eval, item, channel, flags);
}

/* The channels a package declares, numbered into the instance's lists. */
static void DeclarePackage(ChannelMod *m) {
  // The loop reads the package's declarations, so the set-up has to come first;
  // ChanModChannelFlags keeps the same order.
  ChanMod_PackageSetUp(m->package);
  // Inputs and outputs are numbered separately, each ordinal being the length of its list before
  // the push. Declaring an unnamed channel, then an input, then an output gives the ordinals 0, 1
  // and 0.
  for (uint32_t i = 0; i < m->package->decls.count; i++) {
    ChanModChannelDecl *d = (ChanModChannelDecl *)m->package->decls.elements[i];
    // A declaration without a name stands for the time input. It takes an input ordinal like any
    // other but needs no channel on the item.
    if (!d->name) {
      d->ordinal = (int32_t)m->inputs.count;
      ChanMod_Push(&m->inputs, CHANMOD_TIME_INPUT);
      continue;
    }
    int32_t c = CineItemLookupChannel(m->item, d->name);
    if (c < 0)
      CHANMOD_CHECK_FAILED(KXe_NOTFOUND, "declared channel missing:", d->name);
    // The check above raises for a missing channel, so no negative channel gets into either list
    // from here.
    if (d->flags & CHANMOD_FLAG_OUTPUT) {
      d->ordinal = (int32_t)m->outputs.count;
      ChanMod_Push(&m->outputs, c);
    } else {
      d->ordinal = (int32_t)m->inputs.count;
      ChanMod_Push(&m->inputs, c);
    }
  }
}

/* The attribute a source link of a mesh input adds, or -1. */
static int32_t MeshSource(ChannelMod *m, const CineChannelRef *s, int32_t flags, ExoType **type) {
  // type is set only on the paths that reach Add, so the caller may use it only when the result is
  // not negative.
  if (CineItemTestType(s->item, 1) && GroupType(s->item) == 1) {
    /* An assembly: the mesh that feeds the group's channel, if any. */
    const CineChannelRef *up =
        ChanMod_FirstSource(ChanMod_LinkGraph(CineItemContext(s->item)), s->item, s->channel);
    // A group whose channel has no source delivers no mesh, so the link adds no attribute.
    if (!up || !up->item || up->channel < 0)
      return -1;
    *type = TypeOf(up->item, up->channel);
    return Add(m, up->item, up->channel, flags);
  }
  // For an item that has a source, the item's own "mesh" channel is read in place of the channel
  // the link names.
  if (CineItemSource(s->item)) {
    int32_t c = CineItemLookupChannel(s->item, "mesh");
    if (c < 0)
      return -1;
    *type = TypeOf(s->item, c);
    return Add(m, s->item, c, flags);
  }
  *type = TypeOf(s->item, s->channel);
  return Add(m, s->item, s->channel, flags);
}

// Fills entry i of inFirst, inCount and inLinkCount. ModifyAlloc must already have pushed entries
// for every input, since this function only overwrites them.
static void ResolveInput(ChannelMod *m, HyGraph *graph, uint32_t i, int32_t flags) {
  int32_t c = ChanMod_At(&m->inputs, i);
  if (c < 0)
    return;
  // The time input is a marker and not a channel of the item, so it must be handled before the
  // type and link lookups below. Its link count of 0 says that no link feeds it.
  if (c == CHANMOD_TIME_INPUT) {
    int32_t a = CineEval2AddTime(m->eval);
    ExoType *time = ExoTypeLookup(CHANMOD_CODE_TIME, NULL);
    ChanMod_WrapInput(m->wrapper, a, time, time);
    ChanMod_Put(&m->inFirst, i, a);
    ChanMod_Put(&m->inCount, i, 1);
    ChanMod_Put(&m->inLinkCount, i, 0);
    // ModifyInputChanged returns this flag when time changes, so only instances with a time input
    // react to that.
    m->timeFlag = 1;
    return;
  }
  ExoType *t = TypeOf(m->item, c);
  // A mesh input differs in two ways: its sources go through MeshSource, and when unlinked it adds
  // no attribute at all.
  int32_t mesh = t && t->name && strcmp(t->name, "mesh") == 0;
  ChanModKey key = ChanMod_Key(m->item, c);
  int32_t sources = graph ? HyGraphRevCount(graph, &key) : 0;
  if (sources > 0) {
    // The list belongs to the instance as soon as it is stored in inLinks, so FreeLists releases
    // it if a later step raises.
    Ord *links = (Ord *)StdAlloc(sizeof(Ord));
    OrdInit(links);
    m->inLinks.elements[i] = links;
    int32_t first = -1, added = 0;
    for (int32_t k = 0; k < sources; k++) {
      const CineChannelRef *s = (const CineChannelRef *)HyGraphRevByIndex(graph, &key, k);
      if (!s)
        continue;
      // Two elements are stored per source, the item and then the channel cast to a pointer. Two
      // sources therefore take elements 0 to 3, and ModifyStillValid walks the list in steps of
      // two.
      OrdAppend(links, s->item);
      OrdAppend(links, (void *)(intptr_t)s->channel);
      ExoType *from = NULL;
      int32_t a;
      if (mesh) {
        a = MeshSource(m, s, flags, &from);
      } else {
        from = TypeOf(s->item, s->channel);
        a = Add(m, s->item, s->channel, flags);
      }
      // A skipped source leaves no gap in the numbering. If the first source adds nothing and the
      // next two get attributes 7 and 8, first is 7 and added is 2, so index 0 means attribute 7
      // and not the first link.
      if (a < 0)
        continue;
      // Wraps from the source's type to the input's own type, so the provider reads the value as
      // its declared channel would deliver it.
      ChanMod_WrapInput(m->wrapper, a, from, t);
      if (first < 0)
        first = a;
      added++;
    }
    if (added) {
      ChanMod_Put(&m->inFirst, i, first);
      ChanMod_Put(&m->inCount, i, added);
      ChanMod_Put(&m->inLinkCount, i, added);
    }
  } else if (!mesh) {
    // Without links the item's own channel is the single attribute: the count is 1 but the link
    // count 0, which is how a caller can tell it from an input with one source.
    int32_t a = Add(m, m->item, c, flags);
    ChanMod_WrapInput(m->wrapper, a, t, t);
    ChanMod_Put(&m->inFirst, i, a);
    ChanMod_Put(&m->inCount, i, 1);
    ChanMod_Put(&m->inLinkCount, i, 0);
  }
}

static void ResolveOutput(ChannelMod *m, HyGraph *graph, uint32_t j) {
  int32_t c = ChanMod_At(&m->outputs, j);
  if (c < 0)
    return;
  ExoType *t = TypeOf(m->item, c);
  // The own channel is added first and so gets index 0 of the output; the linked destinations
  // follow it directly.
  int32_t a = Add(m, m->item, c, CINE_MODCHAN_OUTPUT);
  ChanMod_WrapOutput(m->wrapper, a, t, t);
  ChanMod_Put(&m->outFirst, j, a);
  ChanModKey key = ChanMod_Key(m->item, c);
  int32_t targets = graph ? HyGraphFwdCount(graph, &key) : 0, added = 0;
  for (int32_t k = 0; k < targets; k++) {
    const CineChannelRef *d = (const CineChannelRef *)HyGraphFwdByIndex(graph, &key, k);
    // A linked channel-modify item needs no write from here, because its own ResolveInput adds
    // this channel as a source.
    if (!d || !d->item || d->channel < 0 || IsModifierItem(d->item))
      continue;
    int32_t b = Add(m, d->item, d->channel, CINE_MODCHAN_OUTPUT);
    ChanMod_WrapOutput(m->wrapper, b, t, TypeOf(d->item, d->channel));
    added++;
  }
  // With three links, one of them into a channel-modify item, added is 2: outCount becomes 3 with
  // the own channel, and outLinkCount becomes 2.
  ChanMod_Put(&m->outCount, j, 1 + added);
  ChanMod_Put(&m->outLinkCount, j, added);
}

/* Slot 1: the instance, or null when the item's type has no provider. */
static void *ModifyAlloc(void *userData, CineModEvalObj *eval, CineItem *item, XObject itemObject) {
  (void)userData;
  // Providers are tried in a fixed order: registered type, package, item interface. Each is looked
  // up only when those before it gave nothing, so at most one is set.
  int32_t code = CineItemType(item);
  ChannelModType *type = ChanMod_FindType(code);
  ChanModPackage *package = type ? NULL : ChanMod_PackageLookup(code);
  XObject itemIfc = type || package ? NULL : CineItemInterface(item, ChanMod_IID(IKX_CHANMODITEM_IID_TEXT));
  if (!type && !package && !itemIfc)
    return NULL;
  // An error raised in the steps below arrives here and is passed on to the caller.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (itemIfc)
    CkptArm1(1, ReleaseArm, itemIfc);
  ChannelMod *m = (ChannelMod *)StdAlloc(sizeof(ChannelMod));
  // The instance takes a reference of its own, which FreeInstance releases. The one from the
  // lookup is released separately by the arm above.
  m->itemIfc = XObjectAddRef(itemIfc);
  // From here an error frees the half-built instance. This arm must not run on normal completion,
  // because the instance is returned after CkptEnd; hence the 0, where the temporary references
  // use 1.
  CkptArm1(0, FreeInstanceArm, m);
  m->item = item;
  m->eval = eval;
  m->type = type;
  m->callbacks = type ? type->callbacks : NULL;
  m->package = package;
  m->enableAttr = -1;
  // Must exist before the inputs and outputs are resolved, since each attribute they add is
  // wrapped in it.
  m->wrapper = ChanMod_WrapCreate();
  if (!type)
    m->legacy = ChanMod_LegacyCreate(m);
  if (type) {
    // A null result leaves userData as it is, so a callback may instead have set it with
    // ChannelModSetUserData.
    void *data = type->callbacks && type->callbacks->allocate ? type->callbacks->allocate(m, eval, item, type) : NULL;
    if (data)
      m->userData = data;
  } else if (package) {
    DeclarePackage(m);
  } else {
    void *data = NULL;
    XObject object = itemObject ? itemObject : CineItemAsXObject(item);
    XObject evaluation = CineModEvalToExport(eval);
    if (evaluation)
      CkptArm1(1, ReleaseArm, evaluation);
    KxResult r = XCOM_METHOD(itemIfc, 3, ItemAllocFunc)(itemIfc, m->legacy, evaluation, object, &data);
    if (KX_FAILED(r))
      CkptRecover(r);
    // Replaces whatever userData held before, including a value set during the slot 3 call.
    m->userData = data;
  }
  HyGraph *graph = ChanMod_LinkGraph(CineItemContext(item));
  // The provider has to declare its channels before this point. The counts are taken once, and a
  // channel declared later would get no entries in the parallel lists and no attribute.
  uint32_t inputs = m->inputs.count, outputs = m->outputs.count;
  // All entries exist before any input is resolved, because ResolveInput stores into inLinks by
  // index. The value -1 means no attribute, and reads of such an input return 0.
  for (uint32_t i = 0; i < inputs; i++) {
    ChanMod_Push(&m->inCount, -1);
    ChanMod_Push(&m->inFirst, -1);
    ChanMod_Push(&m->inLinkCount, 0);
    OrdAppend(&m->inLinks, NULL);
  }
  // Only the declared inputs of a package carry the extra flag; the weights and "enable" below are
  // added as plain inputs.
  int32_t flags = package ? CINE_MODCHAN_INPUT | CINE_MODCHAN_FLAGGED : CINE_MODCHAN_INPUT;
  for (uint32_t i = 0; i < inputs; i++)
    ResolveInput(m, graph, i, flags);
  // Weights are stored in groups of four: input, weight channel, attribute, linked flag. The test
  // adds to w because subtracting 3 from an unsigned count of 0 would wrap. With a count of 8, w
  // takes the values 0 and 4.
  for (uint32_t w = 0; w + 3 < m->weights.count; w += 4) {
    int32_t wc = ChanMod_At(&m->weights, w + 1);
    ExoType *t = TypeOf(item, wc);
    const CineChannelRef *s = ChanMod_FirstSource(graph, item, wc);
    // A weight reads its first source only, or the item's own channel when it has none, so it
    // always has one attribute.
    int32_t a = s ? Add(m, s->item, s->channel, CINE_MODCHAN_INPUT) : Add(m, item, wc, CINE_MODCHAN_INPUT);
    ChanMod_WrapInput(m->wrapper, a, s ? TypeOf(s->item, s->channel) : t, t);
    ChanMod_Put(&m->weights, w + 2, a);
    ChanMod_Put(&m->weights, w + 3, s ? 1 : 0);
  }
  for (uint32_t j = 0; j < outputs; j++) {
    ChanMod_Push(&m->outCount, -1);
    ChanMod_Push(&m->outFirst, -1);
    ChanMod_Push(&m->outLinkCount, -1);
  }
  for (uint32_t j = 0; j < outputs; j++)
    ResolveOutput(m, graph, j);
  m->enableAttr = CineEval2AddChannelName(eval, item, "enable", CINE_MODCHAN_INPUT);
  ExoType *boolean = ExoTypeLookup(CHANMOD_CODE_BOOLEAN, NULL);
  ChanMod_WrapInput(m->wrapper, m->enableAttr, boolean, boolean);
  CkptEnd();
  return m;
}

/* Slot 2: the provider runs while "enable" is on; converted outputs are
** written back after it returns. */
static void ModifyEvaluate(void *userData, void *instance, CineModAttrs *attrs, void *node) {
  (void)userData;
  (void)node;
  ChannelMod *m = (ChannelMod *)instance;
  // The wrapper must be given this evaluation's attributes before any read, including that of
  // "enable".
  if (!ChanMod_WrapBegin(m->wrapper, attrs))
    return;
  int32_t enable = 0;
  // A failed read of "enable" counts as off, so the provider does not run.
  if (KX_FAILED(XCOM_METHOD(m->wrapper, ATTR_SLOT_GETINT, AttrGetIntFunc)(m->wrapper, m->enableAttr, &enable)))
    enable = 0;
  if (enable) {
    if (m->type) {
      if (m->callbacks && m->callbacks->evaluate)
        m->callbacks->evaluate(m, m->wrapper);
    } else if (m->package) {
      // The operator is made for this one evaluation and released straight after its slot 3
      // returns; it is not kept in the instance.
      XObject op = ChanMod_PackageOperator(m);
      XCOM_METHOD(op, 3, OperatorEvalFunc)(op);
      XObjectRelease(op);
    } else if (m->itemIfc) {
      XCOM_METHOD(m->itemIfc, 5, ItemEvalFunc)(m->itemIfc, m->legacy, m->wrapper, m->userData);
    }
  }
  ChanMod_WrapWriteBack(m->wrapper);
}

// Counts the destinations as they are now, leaving out modifiers, for comparison with the number
// ResolveOutput recorded.
static int32_t TargetCount(HyGraph *graph, CineItem *item, int32_t channel) {
  ChanModKey key = ChanMod_Key(item, channel);
  int32_t n = graph ? HyGraphFwdCount(graph, &key) : 0, count = 0;
  for (int32_t k = 0; k < n; k++) {
    const CineChannelRef *d = (const CineChannelRef *)HyGraphFwdByIndex(graph, &key, k);
    if (d && d->item && !IsModifierItem(d->item))
      count++;
  }
  return count;
}

/* Slot 3: 0 as soon as a link the instance was made from changed. */
static int32_t ModifyStillValid(void *userData, void *instance, CineItem *item, void *node) {
  (void)userData;
  (void)item;
  (void)node;
  ChannelMod *m = (ChannelMod *)instance;
  HyGraph *graph = ChanMod_LinkGraph(CineItemContext(m->item));
  // An input still matches when its number of sources is the recorded one and every present source
  // is found among the recorded pairs. The order is not compared: recorded (A, 2), (B, 5) matches
  // (B, 5), (A, 2), but (A, 2), (C, 1) fails on C.
  for (uint32_t i = 0; i < m->inputs.count; i++) {
    int32_t c = ChanMod_At(&m->inputs, i);
    // The time input has no links to compare, and its marker must not be used as a channel in a
    // key.
    if (c == CHANMOD_TIME_INPUT || c < 0)
      continue;
    ChanModKey key = ChanMod_Key(m->item, c);
    int32_t n = graph ? HyGraphRevCount(graph, &key) : 0;
    if (n != ChanMod_At(&m->inLinkCount, i))
      return 0;
    const Ord *links = (const Ord *)m->inLinks.elements[i];
    for (int32_t k = 0; k < n; k++) {
      const CineChannelRef *s = (const CineChannelRef *)HyGraphRevByIndex(graph, &key, k);
      int32_t found = 0;
      for (uint32_t l = 0; s && links && l + 1 < links->count && !found; l += 2)
        found = links->elements[l] == s->item && (int32_t)(intptr_t)links->elements[l + 1] == s->channel;
      if (!found)
        return 0;
    }
  }
  for (uint32_t w = 0; w + 3 < m->weights.count; w += 4) {
    int32_t linked = ChanMod_FirstSource(graph, m->item, ChanMod_At(&m->weights, w + 1)) != NULL;
    if (linked != ChanMod_At(&m->weights, w + 3))
      return 0;
  }
  for (uint32_t j = 0; j < m->outputs.count; j++)
    if (TargetCount(graph, m->item, ChanMod_At(&m->outputs, j)) != ChanMod_At(&m->outLinkCount, j))
      return 0;
  return 1;
}

static void ModifyFree(void *userData, void *instance) {
  (void)userData;
  if (instance)
    FreeInstance((ChannelMod *)instance);
}

/* Slot 5: a channel change always counts; a time change only with the time
** input. */
static int32_t ModifyInputChanged(void *userData, void *instance, CineItem *item, int32_t channel) {
  (void)userData;
  (void)channel;
  // A null item is how a time change is told from a channel change.
  return item ? 1 : ((ChannelMod *)instance)->timeFlag;
}

static void ModifyReleaseCache(void *userData, void *instance, void *cacheData) {
  (void)userData;
  (void)instance;
  // The cache data is treated as an object reference, so releasing it means dropping that
  // reference.
  XObjectRelease((XObject)cacheData);
}

static int32_t ModifyTest(void *userData, CineItem *item) {
  (void)userData;
  // Answers 0 while no type list exists; otherwise the list decides, with ChanMod_TypeListTest
  // holding the rules for its members.
  return gChanMod.typeList && CineTypeListTest(gChanMod.typeList, CineItemType(item));
}

// The table is read by position, so the null entries have to stay in place. Counting from 0,
// ModifyTest is slot 0 and ModifyReleaseCache slot 8.
const CineMod2Callbacks gChanModifyCallbacks = {
    ModifyTest, ModifyAlloc, ModifyEvaluate,     ModifyStillValid, ModifyFree, ModifyInputChanged,
    NULL,       NULL,        ModifyReleaseCache, NULL,             NULL,       NULL};

void ChanMod_DefineModifyObjects(int32_t fresh) {
  ChanMod_DefineWrapObjects(fresh);
  ChanMod_DefinePackageObjects(fresh);
}

/* ---- Declaring channels -------------------------------------------------------------------------- */

/* ChannelModAddInput: appends the channel to the inputs; a negative
** channel prints the check-failure line and raises 0x80000003. */
void ChannelModAddInput(ChannelMod *instance, int32_t channel) {
  if (channel < 0)
    CHANMOD_CHECK_FAILED(KXe_BADARG, "negative input channel", "ChannelModAddInput()");
  // The position in this list is the input number that the read functions take. Adding a channel,
  // the time input and another channel gives inputs 0, 1 and 2.
  ChanMod_Push(&instance->inputs, channel);
}

/* ChannelModAddOutput: the same for the outputs. */
void ChannelModAddOutput(ChannelMod *instance, int32_t channel) {
  if (channel < 0)
    CHANMOD_CHECK_FAILED(KXe_BADARG, "negative output channel", "ChannelModAddOutput()");
  ChanMod_Push(&instance->outputs, channel);
}

/* ChannelModAddTime: appends the time input (5000). */
void ChannelModAddTime(ChannelMod *instance) { ChanMod_Push(&instance->inputs, CHANMOD_TIME_INPUT); }

/* ChannelModAddWeightInput: the group {input, weight} unless it exists. */
void ChannelModAddWeightInput(ChannelMod *instance, int32_t input, int32_t weight) {
  Ord *w = &instance->weights;
  for (uint32_t i = 0; i + 3 < w->count; i += 4)
    if (ChanMod_At(w, i) == input && ChanMod_At(w, i + 1) == weight)
      return;
  ChanMod_Push(w, input);
  ChanMod_Push(w, weight);
  // The attribute and the linked flag are not known yet; ModifyAlloc fills both in once the
  // provider has declared everything.
  ChanMod_Push(w, -1);
  ChanMod_Push(w, -1);
}

/* ---- Reading and writing ------------------------------------------------------------------------- */

int32_t ChannelModInputCount(ChannelMod *instance, int32_t input) {
  // Counts attributes and not links: an unlinked input that reads its own channel gives 1, and an
  // input that was never resolved gives -1.
  return input < 0 ? -1 : ChanMod_At(&instance->inCount, (uint32_t)input);
}

int32_t ChannelModOutputCount(ChannelMod *instance, int32_t output) {
  return output < 0 ? -1 : ChanMod_At(&instance->outCount, (uint32_t)output);
}

int32_t ChannelModInputLinkCount(ChannelMod *instance, int32_t input) {
  return input < 0 ? -1 : ChanMod_At(&instance->inLinkCount, (uint32_t)input);
}

/* The input's attribute k, or -1 (k at or past the count). */
static int32_t InputAttr(ChannelMod *m, int32_t input, int32_t k) {
  if (input < 0 || k < 0)
    return -1;
  int32_t first = ChanMod_At(&m->inFirst, (uint32_t)input), count = ChanMod_At(&m->inCount, (uint32_t)input);
  // Only the first attribute and the count are kept, so the attributes of one input must be
  // numbered without gaps. With first 7 and count 3, k = 2 gives 9 and k = 3 gives -1. An
  // unresolved input has first -1 and gives -1 for every k.
  return first >= 0 && k < count ? first + k : -1;
}

static int32_t OutputAttr(ChannelMod *m, int32_t output, int32_t k) {
  if (output < 0 || k < 0)
    return -1;
  int32_t first = ChanMod_At(&m->outFirst, (uint32_t)output), count = ChanMod_At(&m->outCount, (uint32_t)output);
  // Here k = 0 is the item's own channel and higher values are the linked destinations.
  return first >= 0 && k < count ? first + k : -1;
}

// Reads into a local, so the caller's value is untouched on failure. A null value is allowed and
// only tests whether the read works.
static int32_t GetFlt(XObject attributes, int32_t a, double *value) {
  double v = 0.0;
  if (a < 0 || !attributes ||
      KX_FAILED(XCOM_METHOD(attributes, ATTR_SLOT_GETFLT, AttrGetFltFunc)(attributes, a, &v)))
    return 0;
  if (value)
    *value = v;
  return 1;
}

static int32_t GetInt(XObject attributes, int32_t a, int32_t *value) {
  int32_t v = 0;
  if (a < 0 || !attributes ||
      KX_FAILED(XCOM_METHOD(attributes, ATTR_SLOT_GETINT, AttrGetIntFunc)(attributes, a, &v)))
    return 0;
  if (value)
    *value = v;
  return 1;
}

/* The reads: 1 when the attribute access succeeded, else 0. */
int32_t ChannelModReadInputFloat(ChannelMod *instance, XObject attributes, int32_t input, double *value) {
  return GetFlt(attributes, InputAttr(instance, input, 0), value);
}

int32_t ChannelModReadInputFloatByIndex(ChannelMod *instance, XObject attributes, int32_t input, int32_t k,
                                        double *value) {
  return GetFlt(attributes, InputAttr(instance, input, k), value);
}

/* ChannelModReadInputAngle: the float read; a value of a type that is not
** an angle counts as degrees and comes back in radians. */
int32_t ChannelModReadInputAngle(ChannelMod *instance, XObject attributes, int32_t input, double *value) {
  int32_t a = InputAttr(instance, input, 0);
  double v = 0.0;
  if (!GetFlt(attributes, a, &v))
    return 0;
  const char *name = NULL;
  ExoType *type = NULL;
  if (KX_SUCCEEDED(XCOM_METHOD(attributes, ATTR_SLOT_TYPENAME, AttrTypeNameFunc)(attributes, a, &name)) && name)
    type = ExoTypeLookup(0, name);
  // A number of 180 comes back as about 3.14159, while an angle is already in radians and passes
  // unchanged. When the type name cannot be read or looked up, the value also stays as it was.
  if (type && type->code != CHANMOD_CODE_ANGLE)
    v *= CHANMOD_RAD_PER_DEG;
  if (value)
    *value = v;
  return 1;
}

int32_t ChannelModReadInputInt(ChannelMod *instance, XObject attributes, int32_t input, int32_t *value) {
  return GetInt(attributes, InputAttr(instance, input, 0), value);
}

int32_t ChannelModReadInputIntByIndex(ChannelMod *instance, XObject attributes, int32_t input, int32_t k,
                                      int32_t *value) {
  return GetInt(attributes, InputAttr(instance, input, k), value);
}

int32_t ChannelModReadInputVal(ChannelMod *instance, XObject attributes, int32_t input, void **pointer) {
  return ChannelModReadInputValByIndex(instance, attributes, input, 0, pointer);
}

int32_t ChannelModReadInputValByIndex(ChannelMod *instance, XObject attributes, int32_t input, int32_t k,
                                      void **pointer) {
  int32_t a = InputAttr(instance, input, k);
  if (a < 0)
    return 0;
  // The last argument is 0 for reading; the output functions pass 1.
  void *raw = ChanMod_WrapRawValue(attributes, a, 0);
  // The pointer is stored even when it is null, unlike the numeric reads, which leave the caller's
  // value alone on failure.
  if (pointer)
    *pointer = raw;
  return raw != NULL;
}

/* The value set on every attribute of the output (as an integer when
** integer is set); their count. */
static int32_t WriteOutput(ChannelMod *m, XObject attributes, int32_t output, int32_t integer, double value) {
  // An unresolved output has the count -1, so nothing is written and the result is 0. The results
  // of the single writes are not examined: the return value is the number of attributes, not of
  // successful writes.
  int32_t count = output < 0 ? -1 : ChanMod_At(&m->outCount, (uint32_t)output);
  for (int32_t k = 0; attributes && k < count; k++) {
    int32_t a = OutputAttr(m, output, k);
    if (integer)
      XCOM_METHOD(attributes, ATTR_SLOT_SETINT, AttrSetIntFunc)(attributes, a, (int32_t)value);
    else
      XCOM_METHOD(attributes, ATTR_SLOT_SETFLT, AttrSetFltFunc)(attributes, a, value);
  }
  return count < 0 ? 0 : count;
}

/* ChannelModWriteOutputFloat / Int: see WriteOutput. */
int32_t ChannelModWriteOutputFloat(ChannelMod *instance, XObject attributes, int32_t output, double value) {
  return WriteOutput(instance, attributes, output, 0, value);
}

int32_t ChannelModWriteOutputInt(ChannelMod *instance, XObject attributes, int32_t output, int32_t value) {
  // The trip through double loses nothing, since a double holds every 32-bit integer exactly.
  return WriteOutput(instance, attributes, output, 1, (double)value);
}

int32_t ChannelModWriteOutputVal(ChannelMod *instance, XObject attributes, int32_t output, void **pointer) {
  int32_t a = OutputAttr(instance, output, 0);
  if (pointer)
    *pointer = a >= 0 ? ChanMod_WrapRawValue(attributes, a, 1) : NULL;
  // The pointer is for the own channel only, but the result counts all attributes of the output. A
  // caller reaches the linked ones through ChannelModWriteOutputValByIndex with k from 1 up to
  // that count less one.
  return a >= 0 ? ChanMod_At(&instance->outCount, (uint32_t)output) : 0;
}

int32_t ChannelModWriteOutputValByIndex(ChannelMod *instance, XObject attributes, int32_t output, int32_t k,
                                        void **pointer) {
  int32_t a = OutputAttr(instance, output, k);
  if (a < 0)
    return 0;
  if (pointer)
    *pointer = ChanMod_WrapRawValue(attributes, a, 1);
  return ChanMod_At(&instance->outCount, (uint32_t)output);
}

/* ChannelModSetAltTime / ClearAltTime: the instance's alternate (raise as
** CineEval2SetAlternateTime and CineEval2ClearAlternate). */
void ChannelModSetAltTime(ChannelMod *instance, double time) { CineEval2SetAlternateTime(instance->eval, time); }

void ChannelModClearAltTime(ChannelMod *instance) { CineEval2ClearAlternate(instance->eval); }

void *ChannelModUserData(ChannelMod *instance) { return instance ? instance->userData : NULL; }

// The old pointer is dropped without being freed, so the caller must deal with it first. Whatever
// is stored when the instance ends is what the provider's free function receives.
void ChannelModSetUserData(ChannelMod *instance, void *userData) {
  if (instance)
    instance->userData = userData;
}

/* ---- Link queries by name ------------------------------------------------------------------------ */

static CineItem *LinkedItem(CineItem *item, const char *name, int32_t n, int32_t *channel, int32_t forward) {
  // A missing item or name becomes channel -1, so one test below covers these cases and an unknown
  // name alike.
  int32_t c = item && name ? CineItemLookupChannel(item, name) : -1;
  HyGraph *graph = item ? ChanMod_LinkGraph(CineItemContext(item)) : NULL;
  if (c < 0 || !graph || n < 0)
    return NULL;
  ChanModKey key = ChanMod_Key(item, c);
  const CineChannelRef *r = (const CineChannelRef *)(forward ? HyGraphFwdByIndex(graph, &key, n)
                                                              : HyGraphRevByIndex(graph, &key, n));
  if (!r)
    return NULL;
  // The channel is written only when a link is found; on a null result the caller's variable keeps
  // its old value.
  if (channel)
    *channel = r->channel;
  return r->item;
}

/* ChannelModInputItem / OutputItem: the item (and channel) of the n-th
** source / destination link of the named channel, or null. */
CineItem *ChannelModInputItem(CineItem *item, const char *channel, int32_t n, int32_t *index) {
  return LinkedItem(item, channel, n, index, 0);
}

CineItem *ChannelModOutputItem(CineItem *item, const char *channel, int32_t n, int32_t *index) {
  return LinkedItem(item, channel, n, index, 1);
}

/* ChannelModInputMatrix: identity, then the n-th source's "matrix4" value;
** 1 when copied. */
int32_t ChannelModInputMatrix(CineEval *eval, CineItem *item, const char *channel, int32_t n, void *matrix) {
  if (!matrix)
    return 0;
  // Set before any lookup, so the caller has a usable identity matrix even when the result is 0
  // for a missing link or value. Only a null matrix returns without it.
  Matrix4Ident((Matrix4 *)matrix);
  int32_t c = -1;
  CineItem *source = LinkedItem(item, channel, n, &c, 0);
  const Matrix4 *v = source && eval ? (const Matrix4 *)CineEvalChannelVal(eval, source, c) : NULL;
  if (!v)
    return 0;
  *(Matrix4 *)matrix = *v;
  return 1;
}

/* ChanModChannelFlags: the channel's CHANMOD_FLAG_* from the item's
** provider; 0 for other items, an empty registry or a negative channel. */
uint32_t ChanModChannelFlags(CineItem *item, int32_t channel) {
  if (!item || !CineItemTestType(item, CHANMOD_TYPE_MODIFY) || !gChanMod.types.count || channel < 0)
    return 0;
  // Uses the same provider order as ModifyAlloc, so the flags come from the provider that would
  // run the item.
  int32_t code = CineItemType(item);
  ChannelModType *type = ChanMod_FindType(code);
  if (type)
    return type->callbacks && type->callbacks->channelFlags ? type->callbacks->channelFlags(item, channel) : 0;
  ChanModPackage *package = ChanMod_PackageLookup(code);
  if (package) {
    ChanMod_PackageSetUp(package);
    const char *name = CineChannelName(item, channel);
    // Declarations are matched by name, since they hold no channel number. Unnamed ones, which
    // stand for time, are passed over, and the first match decides.
    for (uint32_t i = 0; name && i < package->decls.count; i++) {
      const ChanModChannelDecl *d = (const ChanModChannelDecl *)package->decls.elements[i];
      if (d->name && strcmp(d->name, name) == 0)
        return d->flags;
    }
    return 0;
  }
  XObject ifc = CineItemInterface(item, ChanMod_IID(IKX_CHANMODITEM_IID_TEXT));
  if (!ifc)
    return 0;
  uint32_t flags = XCOM_METHOD(ifc, 4, ItemFlagsFunc)(ifc, CineItemAsXObject(item), channel);
  // The lookup's reference is dropped only after the flags have been fetched through it.
  XObjectRelease(ifc);
  return flags;
}
