/*
** The item interfaces offered to plug-ins: IKxItem (alias "item"), its
** older form IKxItem1, and IKxTags, all on the scene core's item object.
**
** Each method takes the item behind the object it is called on (the
** object's data; null once the item is destroyed), calls one scene-core
** operation inside its own checkpoint frame and turns the outcome into the
** slot's answer.  Object out-arguments are cleared first and set last, so
** they stay null whenever the method fails.  The method tables are built
** from the slot lists of talmor/ikxitem.h, each entry checked against its
** slot's prototype.
*/
#include <string.h>

#include "ikxitem/ikxitemint.h"
#include "talmor/iloc.h"

/* ---- Helpers (they raise, unless said) ---------------------------------------------------- */

/* The item behind an item object without raising: null for no object,
** another type, or an item that is gone (a destroyed item's object lives on
** with null data). */
static CineItem *ItemPeek(XObject self) {
  const char *type = self ? XObjectType(self) : NULL;
  return type && strcmp(type, "item") == 0 ? (CineItem *)IKx_ObjectData(self) : NULL;
}

#define NeedOut(out)   IKX_CHECK((out) != NULL, "out-argument")
#define NeedText(text) IKX_CHECK((text) != NULL, "text")

/* Identity and channel-list changes only while the scene loads.  Raises. */
static void NeedLoading(CineItem *item) {
  if (CinemaInFlux(CineItemContext(item)) != 2)
    CkptRecover(IKX_E_STATE);
}

/* The package of that name; a check failure and 0x80000003 when unknown.
** Raises. */
static CinePackage *PackageArg(const char *name) {
  CinePackage *package = name ? CinePackageFind(name) : NULL;
  if (!package)
    DB_CHECK_FAILED("ikxitem", IKX_E_BADARG, "unknown package", name ? name : "(null)");
  return package;
}

#define BEGIN_OUT(out) \
  if (out)             \
    *(out) = NULL;     \
  IKX_BEGIN()

/* A slot that answers with a value instead of a code: its answer when a
** call inside raises. */
#define BEGIN_VALUE(fallback) \
  if (CKPT_BEGIN()) {         \
    CkptSuckCode(NULL);       \
    return (fallback);        \
  }

/* The item of the object as an object for the caller (one reference). */
static XObject ItemOut(CineItem *item) { return CineItemToExport(item); }

/* ---- IKxItem ---- */

static int32_t Item_Type(XObject self) {
  BEGIN_VALUE(0);
  CineItem *item = ItemPeek(self);
  int32_t type = item ? CineItemType(item) : 0;
  IKX_END(type);
}

static KxResult Item_TestType(XObject self, int32_t code) {
  IKX_BEGIN();
  KxResult r = CineItemTestType(IKx_ItemOf(self), code) ? 0 : 1;
  IKX_END(r);
}

static KxResult Item_TestTypes(XObject self, const int32_t *codes) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  IKX_CHECK(codes != NULL, "type list");
  KxResult r = CineItemTestTypes(item, codes) ? 0 : 1;
  IKX_END(r);
}

/* A text read: item -> text. */
typedef const char *(*ItemTextFunc)(CineItem *item);

static KxResult TextOut(XObject self, const char **out, ItemTextFunc get) {
  if (out)
    *out = NULL;
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  NeedOut(out);
  *out = get(item);
  IKX_END(IKX_OK);
}

static KxResult Item_Ident(XObject self, const char **out) {
  return TextOut(self, out, CineItemIdentString);
}

static KxResult Item_SetIdent(XObject self, const char *text) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  NeedText(text);
  NeedLoading(item);
  CineItemSetIdentString(item, text);
  IKX_END(IKX_OK);
}

static KxResult Item_Name(XObject self, const char **out) { return TextOut(self, out, CineItemName); }

static KxResult Item_SetName(XObject self, const char *text) {
  IKX_BEGIN();
  CineItemSetName(IKx_ItemOf(self), text);
  IKX_END(IKX_OK);
}

static KxResult Item_UniqueName(XObject self, const char **out) {
  return TextOut(self, out, CineItemUniqueName);
}

static KxResult Item_UniqueIndex(XObject self, int32_t *out) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  NeedOut(out);
  *out = CineItemUniqueIndex(item);
  IKX_END(IKX_OK);
}

static KxResult Item_SetUniqueIndex(XObject self, int32_t index) {
  IKX_BEGIN();
  CineItemSetUniqueIndex(IKx_ItemOf(self), index);
  IKX_END(IKX_OK);
}

/* An item read: item -> item; miss is the code when there is none. */
typedef CineItem *(*ItemItemFunc)(CineItem *item);

static KxResult ItemObjectOut(XObject self, XObject *out, ItemItemFunc get, KxResult miss) {
  BEGIN_OUT(out);
  CineItem *item = IKx_ItemOf(self);
  NeedOut(out);
  CineItem *found = get(item);
  if (!found)
    CkptRecover(miss);
  CkptEnd();
  *out = ItemOut(found);
  return 0;
}

/* Slot 13: a top-level item answers 1 (not an error) with a null object. */
static KxResult Item_Parent(XObject self, XObject *out) {
  BEGIN_OUT(out);
  CineItem *item = IKx_ItemOf(self);
  NeedOut(out);
  CineItem *parent = CineItemParent(item);
  CkptEnd();
  if (!parent)
    return 1;
  *out = ItemOut(parent);
  return 0;
}

/* The parent graph's refusal (a negative code) is passed on. */
static KxResult SetParent(XObject self, XObject parent, int32_t position) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  int32_t r = CineItemSetParent(item, IKx_ItemOrNull(parent), position);
  IKX_END(r < 0 ? r : 0);
}

static KxResult Item_SetParent(XObject self, XObject parent) { return SetParent(self, parent, -1); }

static KxResult Item_ChildCount(XObject self, int32_t *out) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  NeedOut(out);
  *out = CineSubItemCount(CineItemContext(item), item);
  IKX_END(IKX_OK);
}

static KxResult ChildOut(XObject self, int32_t index, XObject *out, KxResult miss) {
  BEGIN_OUT(out);
  CineItem *item = IKx_ItemOf(self);
  NeedOut(out);
  CineItem *child = CineSubItemByIndex(CineItemContext(item), item, index);
  if (!child)
    CkptRecover(miss);
  CkptEnd();
  *out = ItemOut(child);
  return 0;
}

static KxResult Item_ChildByIndex(XObject self, int32_t index, XObject *out) {
  return ChildOut(self, index, out, IKX_E_RANGE);
}

static KxResult Item_Root(XObject self, XObject *out) {
  return ItemObjectOut(self, out, CineItemRoot, IKX_E_NOTFOUND);
}

static KxResult Item_Scene(XObject self, XObject *out) {
  BEGIN_OUT(out);
  CineItem *item = IKx_ItemOf(self);
  NeedOut(out);
  Cinema *scene = CineItemContext(item);
  if (!scene)
    CkptRecover(IKX_E_FAILED);
  CkptEnd();
  *out = CinemaToExport(scene);
  return 0;
}

static KxResult Item_Reference(XObject self, XObject *out) {
  return ItemObjectOut(self, out, CineItemReference, IKX_E_NOTFOUND);
}

static KxResult Item_IsReferenced(XObject self) {
  IKX_BEGIN();
  KxResult r = CineItemIsRefed(IKx_ItemOf(self)) ? 0 : 1;
  IKX_END(r);
}

static KxResult Item_Source(XObject self, XObject *out) {
  return ItemObjectOut(self, out, CineItemSource, IKX_E_NOTFOUND);
}

static KxResult Item_SetSource(XObject self, XObject source) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  CineItemSetSource(item, IKx_ItemOrNull(source));
  IKX_END(IKX_OK);
}

static KxResult Item_ChannelCount(XObject self, int32_t *out) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  NeedOut(out);
  *out = CineChannelCount(item);
  IKX_END(IKX_OK);
}

static KxResult LookupChannel(XObject self, const char *name, int32_t *out) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  NeedText(name);
  NeedOut(out);
  int32_t index = CineItemLookupChannel(item, name);
  if (index < 0)
    CkptRecover(IKX_E_NOTFOUND);
  *out = index;
  IKX_END(IKX_OK);
}

static KxResult Item_ChannelLookup(XObject self, const char *name, int32_t *out) {
  return LookupChannel(self, name, out);
}

/* Text of a channel: (item, index) -> text, null for none. */
typedef const char *(*ChanTextFunc)(CineItem *item, int32_t index);

static KxResult ChanTextOut(XObject self, int32_t index, const char **out, ChanTextFunc get) {
  if (out)
    *out = NULL;
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  NeedOut(out);
  const char *text = get(item, index);
  if (!text)
    CkptRecover(IKX_E_NOTFOUND);
  *out = text;
  IKX_END(IKX_OK);
}

static const char *StorageName(CineItem *item, int32_t index) {
  ExoType *type = CineChannelStorageType(item, index);
  return type ? type->name : NULL;
}

static const char *EvalName(CineItem *item, int32_t index) {
  ExoType *type = CineChannelEvalType(item, index);
  return type ? type->name : NULL;
}

static const char *PackageName(CineItem *item, int32_t index) {
  CinePackage *package = CineChannelPackage(item, index);
  return package ? CinePackageName(package) : NULL;
}

static KxResult Item_ChannelName(XObject self, int32_t index, const char **out) {
  return ChanTextOut(self, index, out, CineChannelName);
}

static KxResult Item_ChannelType(XObject self, int32_t index, int32_t *out) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  NeedOut(out);
  int32_t type = CineChannelType(item, index);
  if (type == 0)
    CkptRecover(IKX_E_RANGE);
  *out = type;
  IKX_END(IKX_OK);
}

/* The scene core answers mode 0 for an index without a channel; such an
** index is out of range here, not a scalar channel. */
static KxResult Item_ChannelVectorMode(XObject self, int32_t index, int32_t *mode,
                                       int32_t *component) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  if (index < 0 || index >= CineChannelCount(item))
    CkptRecover(IKX_E_RANGE);
  int32_t position = 0;
  int32_t m = CineChannelVectorMode(item, index, &position);
  if (m == -1)
    CkptRecover(IKX_E_RANGE);
  if (mode)
    *mode = m;
  if (component)
    *component = position;
  IKX_END(IKX_OK);
}

static KxResult Item_ChannelStorageType(XObject self, int32_t index, const char **out) {
  return ChanTextOut(self, index, out, StorageName);
}

static KxResult Item_ChannelEvalType(XObject self, int32_t index, const char **out) {
  return ChanTextOut(self, index, out, EvalName);
}

static const char *ExoName(int32_t code) {
  ExoType *type = ExoTypeLookup(code, NULL);
  return type ? type->name : NULL;
}

static KxResult Item_ChannelGradient(XObject self, int32_t index, const char **input,
                                     const char **output) {
  if (input)
    *input = NULL;
  if (output)
    *output = NULL;
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  int32_t in = 0, out = 0;
  if (!CineChannelGradient(item, index, &in, &out)) {
    CkptEnd();
    return 1;
  }
  if (input)
    *input = ExoName(in);
  if (output)
    *output = ExoName(out);
  IKX_END(IKX_OK);
}

static KxResult Item_ChannelIntHint(XObject self, int32_t index, const TextHint **out) {
  if (out)
    *out = NULL;
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  NeedOut(out);
  const TextHint *hints = CineChannelIntHint(item, index);
  if (!hints)
    CkptRecover(IKX_E_NOTFOUND);
  *out = hints;
  IKX_END(IKX_OK);
}

static KxResult Item_ChannelPackage(XObject self, int32_t index, const char **out) {
  return ChanTextOut(self, index, out, PackageName);
}

static KxResult Item_AddPackage(XObject self, const char *name) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  if (!CineItemAddPackage(item, PackageArg(name)))
    CkptRecover(IKX_E_FAILED);
  IKX_END(IKX_OK);
}

static KxResult Item_TestPackage(XObject self, const char *name) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  KxResult r = CineItemTestPackage(item, PackageArg(name)) ? 0 : 1;
  IKX_END(r);
}

static KxResult Item_PackageStartIndex(XObject self, const char *name, int32_t *out) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  CinePackage *package = PackageArg(name);
  NeedOut(out);
  *out = CineItemPackageStartIndex(item, package);
  IKX_END(IKX_OK);
}

static KxResult Item_RemovePackage(XObject self, const char *name) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  if (!CineItemRemPackage(item, PackageArg(name)))
    CkptRecover(IKX_E_NOTFOUND);
  IKX_END(IKX_OK);
}

/* A reference item gives no definition object: 0x80000000, not 0 with a
** null object. */
static KxResult Item_AddChannels(XObject self, XObject *out) {
  BEGIN_OUT(out);
  CineItem *item = IKx_ItemOf(self);
  NeedOut(out);
  NeedLoading(item);
  XObject def = CineItemAddChannelToExport(item);
  if (!def)
    CkptRecover(IKX_E_FAILED);
  CkptEnd();
  *out = def;
  return 0;
}

static const char *Item_Tag(XObject self, uint32_t code) {
  BEGIN_VALUE(NULL);
  CineItem *item = ItemPeek(self);
  const char *text = item ? CineItemGetTag(item, code) : NULL;
  IKX_END(text);
}

static KxResult Item_SetTag(XObject self, uint32_t code, const char *text) {
  IKX_BEGIN();
  if (!CineItemSetTag(IKx_ItemOf(self), code, text))
    CkptRecover(IKX_E_NOTFOUND);
  IKX_END(IKX_OK);
}

static KxResult Item_InvalidateName(XObject self) {
  IKX_BEGIN();
  CineItemInvalidateName(IKx_ItemOf(self));
  IKX_END(IKX_OK);
}

static KxResult Item_WasLoaded(XObject self, int32_t flags) {
  IKX_BEGIN();
  int32_t loaded = CineItemWasLoaded(IKx_ItemOf(self));
  int32_t yes = loaded != 0 && (!(flags & 1) || (loaded & 2)) && (!(flags & 2) || (loaded & 4));
  IKX_END(yes ? 0 : 1);
}

static KxResult Item_Destroy(XObject self) {
  IKX_BEGIN();
  CineItemDestroy(IKx_ItemOf(self));
  IKX_END(IKX_OK);
}

static KxResult Item_ChannelModified(XObject self, int32_t channel) {
  IKX_BEGIN();
  CineItem *item = ItemPeek(self);
  if (!item)
    CkptRecover(IKX_E_FAILED);
  KxResult r = channel < 0 || channel >= CineChannelCount(item) ? 1
               : CineChannelIsModified(item, channel)            ? 0
                                                                 : 1;
  IKX_END(r);
}

/* ---- IKxItem1 ---- */

static const char *Item1_TypeName(XObject self) {
  BEGIN_VALUE(NULL);
  CineItem *item = ItemPeek(self);
  const char *name = item ? CineTypeName(CineItemType(item)) : NULL;
  IKX_END(name);
}

static KxResult Item1_TestTypeName(XObject self, const char *name) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  NeedText(name);
  int32_t code = CineLookupType(name);
  if (code < 0)
    CkptRecover(IKX_E_NOTFOUND);
  KxResult r = CineItemTestType(item, code) ? 0 : 1;
  IKX_END(r);
}

static const char *Item1_Ident(XObject self) {
  BEGIN_VALUE(NULL);
  const char *text = CineItemIdentString(ItemPeek(self));
  IKX_END(text);
}

#define TAG_NAME 0x4E414D45u /* "NAME" */

static const char *Item1_Tag(XObject self, uint32_t code) {
  BEGIN_VALUE(NULL);
  CineItem *item = ItemPeek(self);
  const char *text = !item ? NULL : code == TAG_NAME ? CineItemUniqueName(item) : CineItemGetTag(item, code);
  IKX_END(text);
}

static int32_t Item1_SetTag(XObject self, uint32_t code, const char *text) {
  IKX_BEGIN();
  int32_t r = CineItemSetTag(IKx_ItemOf(self), code, text);
  IKX_END(r);
}

static int32_t Item1_ChildCount(XObject self) {
  BEGIN_VALUE(0);
  CineItem *item = ItemPeek(self);
  int32_t n = item ? CineSubItemCount(CineItemContext(item), item) : 0;
  IKX_END(n);
}

static KxResult Item1_ChildByIndex(XObject self, int32_t index, XObject *out) {
  return ChildOut(self, index, out, IKX_E_NOTFOUND);
}

static const char *Item1_UniqueName(XObject self) {
  BEGIN_VALUE(NULL);
  CineItem *item = ItemPeek(self);
  const char *name = item ? CineItemUniqueName(item) : NULL;
  IKX_END(name);
}

static void Item1_SetName(XObject self, const char *name) { (void)Item_SetName(self, name); }

static KxResult Item1_Root(XObject self, XObject *out) {
  return ItemObjectOut(self, out, CineItemRoot, IKX_E_NOTFOUND);
}

static KxResult Item1_Parent(XObject self, XObject *out) {
  return ItemObjectOut(self, out, CineItemParent, IKX_E_NOTFOUND);
}

static void Item1_SetParent(XObject self, XObject parent, int32_t position) {
  if (parent)
    (void)SetParent(self, parent, position);
}

static int32_t Item1_ChannelCount(XObject self) {
  BEGIN_VALUE(0);
  CineItem *item = ItemPeek(self);
  int32_t n = item ? CineChannelCount(item) : 0;
  IKX_END(n);
}

static const char *Item1_ChannelName(XObject self, int32_t index) {
  BEGIN_VALUE(NULL);
  CineItem *item = ItemPeek(self);
  const char *name = item ? CineChannelName(item, index) : NULL;
  IKX_END(name);
}

static KxResult Item1_ChannelLookup(XObject self, const char *name, int32_t *out) {
  return LookupChannel(self, name, out);
}

/* The transform holding a channel of the older locator layout: a missing
** standard transform of the kind the lookup reports is made first. */
static KxResult Item1_LegacyChannel(XObject self, const char *name, int32_t *channel,
                                    XObject *xfrm) {
  BEGIN_OUT(xfrm);
  CineItem *item = IKx_ItemOf(self);
  NeedText(name);
  int32_t index = -1, kind = -1;
  CineItem *found = XfrmFindLegacyChannel(item, name, &index, &kind);
  if (!found && kind >= 0 && XfrmAddStdTransform(item, (XfrmStdKind)kind))
    found = XfrmFindLegacyChannel(item, name, &index, &kind);
  if (!found)
    CkptRecover(IKX_E_FAILED);
  CkptEnd();
  if (channel)
    *channel = index;
  if (xfrm)
    *xfrm = ItemOut(found);
  return 0;
}

/* ---- IKxTags on items ---- */

static KxResult Tags_Get(XObject self, uint32_t code, const char **out) {
  if (out)
    *out = NULL;
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  NeedOut(out);
  const char *text = CineItemGetTag(item, code);
  if (!text)
    CkptRecover(IKX_E_NOTFOUND);
  *out = text;
  IKX_END(IKX_OK);
}

static KxResult Tags_Set(XObject self, uint32_t code, const char *text) {
  IKX_BEGIN();
  CineItemSetTag(IKx_ItemOf(self), code, text);
  IKX_END(IKX_OK);
}

static KxResult Tags_Count(XObject self, int32_t *out) {
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  NeedOut(out);
  *out = CineItemNumTags(item);
  IKX_END(IKX_OK);
}

/* An index past the tags is 0x80000015, not code 0 and success. */
static KxResult Tags_ByIndex(XObject self, int32_t index, uint32_t *code, const char **text) {
  if (code)
    *code = 0;
  if (text)
    *text = NULL;
  IKX_BEGIN();
  CineItem *item = IKx_ItemOf(self);
  const char *value = NULL;
  uint32_t c = CineItemTagByIndex(item, index, &value);
  if (index < 0 || index >= CineItemNumTags(item))
    CkptRecover(IKX_E_RANGE);
  if (code)
    *code = c;
  if (text)
    *text = value;
  IKX_END(IKX_OK);
}

/* ---- Method tables and their definition ----------------------------------------------------- */

/* A method as a table entry, checked against its slot's prototype. */
template <class Prototype>
static XCOMMethod Slot(Prototype method) {
  return (XCOMMethod)method;
}

#define ITEM_ENTRY(slot, name, result, params) Slot<IKxItem##name##Func>(Item_##name),
#define ITEM1_ENTRY(slot, name, result, params) Slot<IKxItem1##name##Func>(Item1_##name),
#define TAGS_ENTRY(slot, name, result, params) Slot<IKxTags##name##Func>(Tags_##name),

static XCOMMethod gItemMethods[IKXITEM_SLOTS] = {NULL, NULL, NULL, IKXITEM_METHODS(ITEM_ENTRY)};
static XCOMMethod gItem1Methods[IKXITEM1_SLOTS] = {NULL, NULL, NULL, IKXITEM1_METHODS(ITEM1_ENTRY)};
static XCOMMethod gTagsMethods[IKXTAGS_SLOTS] = {NULL, NULL, NULL, IKXITEM_TAGS_METHODS(TAGS_ENTRY)};

/* Every list runs from slot 3 without a gap and fills its table. */
#define SLOT_NUMBER(slot, name, result, params) slot,
static constexpr int32_t kItemSlots[] = {IKXITEM_METHODS(SLOT_NUMBER)};
static constexpr int32_t kItem1Slots[] = {IKXITEM1_METHODS(SLOT_NUMBER)};
static constexpr int32_t kTagsSlots[] = {IKXITEM_TAGS_METHODS(SLOT_NUMBER)};

template <size_t N>
static constexpr bool Dense(const int32_t (&slots)[N], int32_t total) {
  for (size_t i = 0; i < N; i++)
    if (slots[i] != (int32_t)i + XCOM_SLOT_FIRST)
      return false;
  return (int32_t)N + XCOM_SLOT_FIRST == total;
}
static_assert(Dense(kItemSlots, IKXITEM_SLOTS), "IKxItem slot list");
static_assert(Dense(kItem1Slots, IKXITEM1_SLOTS), "IKxItem1 slot list");
static_assert(Dense(kTagsSlots, IKXTAGS_SLOTS), "IKxTags slot list");

/* IKx_DefineItemObjects: see ikxitemint.h.  Once while the object model
** lives: the alias "item" is made its own class when the interfaces are in
** place, which marks them added. */
void IKx_DefineItemObjects(void) {
  if (GUIDClass("item"))
    return;
  const GUID *item1 = GUIDLookup(IKXITEM1_IID_TEXT);
  const GUID *item = GUIDSetAlias("item", IKXITEM_IID_TEXT);
  const GUID *tags = GUIDLookup(IKXTAGS_IID_TEXT);
  if (!item1 || !item || !tags)
    CkptRecover(IKX_E_FAILED);
  XCOMAddInterface("item", item1, gItem1Methods);
  XCOMAddInterface("item", item, gItemMethods);
  XCOMAddInterface("item", tags, gTagsMethods);
  GUIDSetClass(NULL, "item");
}
