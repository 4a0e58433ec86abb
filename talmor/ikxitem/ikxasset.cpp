/*
** Scene assets and scene references (unit ikxitem).
**
** A "scene.assets" object lists every file path a scene uses: the paths that
** items offering IKxSceneXRef describe themselves, the file-path channels of
** every other item, and the scene's references to other scenes, which an
** "iass.xref" object over the scene describes through the same interface.
** The list is built by the first count or path read and dropped again on any
** change the scene announces (every event but 0x12023).
**
** Every method runs in its own checkpoint frame and returns its outcome as a
** result code; nothing raises through a caller's frames.
*/
#include <stdint.h>
#include <string.h>

#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/opalfile.h>
#include <brevik/ord.h>
#include <brevik/port.h>
#include <brevik/texthint.h>
#include <brevik/xcom.h>

#include "talmor/eval.h"
#include "talmor/ikxitem.h"
#include "talmor/item.h"

#include "ikxitem/ikxitemint.h"

/* The event of the scene port that leaves the asset list alone. */
#define ASSET_KEEP_EVENT 0x12023u
/* Events of the scene port that make the reference list stale. */
#define XREF_STALE_BITS 0x11000u
/* The first size of a growing text. */
#define GROW_START 512

/* ---- Records ------------------------------------------------------------------------------------ */

/* One file path the scene uses. */
typedef struct AssetEntry {
  IKxAssetsRec *list;
  CineItem *item;     /* null for the scene's own references */
  XObject path;       /* the IKxSceneXRef that described it (one reference), or null */
  char *formatClass;
  char *typeText;
  char *name;
  int32_t sequence;
} AssetEntry;

/* The data of a "scene.assets" object. */
struct IKxAssetsRec {
  Cinema *scene;
  CineAction *edit;
  Ord entries;         /* AssetEntry *, in scan order */
  int32_t scanned;
};

/* The data of an "iass.xref" object. */
struct IKxXRefRec {
  Cinema *scene;
  Ord refs;            /* CineXRef *, in sub-scene order */
  int32_t valid;
};

/* A caller-style buffer that doubles while a reader answers 0x8000001E. */
typedef struct GrowText {
  char *text;
  int32_t size;
} GrowText;

static const GUID *XRefIID(void) { return GUIDLookup(IKXSCENEXREF_IID_TEXT); }
static const GUID *AssetsIID(void) { return GUIDLookup(IKXSCENEASSETS_IID_TEXT); }

static void GrowTextFree(void *p) {
  GrowText *g = (GrowText *)p;
  if (g->text)
    FreeHeap(g->text, (size_t)g->size);
  g->text = NULL;
  g->size = 0;
}

/* Doubles the text's buffer (the first call makes 512 bytes); raises what StdAlloc raises. */
static void GrowTextGrow(GrowText *g) {
  int32_t size = g->size ? g->size * 2 : GROW_START;
  GrowTextFree(g);
  g->text = (char *)StdAlloc((size_t)size);
  g->size = size;
}

/* ---- The reference list ("iass.xref") -------------------------------------------------------------- */

static IKxXRefRec *XRefOf(XObject self) { return (IKxXRefRec *)XObjectCastTrans(self); }

static void XRefListen(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  (void)data;
  if (event & XREF_STALE_BITS)
    ((IKxXRefRec *)key)->valid = 0;
}

static void XRefFree(IKxXRefRec *list) {
  OrdFree(&list->refs);
  FreeHeap(list, sizeof(IKxXRefRec));
}

static void XRefRef(void *data, int32_t first) {
  if (first)
    return;
  IKxXRefRec *list = (IKxXRefRec *)data;
  PortDetach(CinemaPort(list->scene), list);
  XRefFree(list);
}

static void XRefFreeArm(void *p) { XRefFree((IKxXRefRec *)p); }

static void XRefDetachArm(void *p) { PortDetach(CinemaPort(((IKxXRefRec *)p)->scene), p); }

/*
** IKx_XRefCreate: a new "iass.xref" object over the references of scene,
** as IKxSceneXRef with one reference.  Raises what allocation raises.
*/
XObject IKx_XRefCreate(Cinema *scene) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  IKxXRefRec *list = (IKxXRefRec *)StdAlloc(sizeof(IKxXRefRec));
  list->scene = scene;
  CkptArm1(0, XRefFreeArm, list);
  PortAttach(CinemaPort(scene), list, XRefListen);
  CkptArm1(0, XRefDetachArm, list);
  XObject object = XObjectAllocate("iass.xref", list, XRefIID());
  CkptEnd();
  return object;
}

static KxResult XRefCount(XObject self, int32_t *count) {
  IKxXRefRec *list = XRefOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (!count)
    DB_CHECK_FAILED("ikxitem", KXe_BADARG, "null count", "");
  if (!list->valid) {
    list->refs.count = 0;
    int32_t subs = CineSubCinemaCount(list->scene, 4);
    for (int32_t i = 0; i < subs; i++) {
      Cinema *sub = CineSubCinemaByIndex(list->scene, 4, i);
      int32_t n = CineXRefCount(list->scene, sub);
      for (int32_t j = 0; j < n; j++)
        OrdAppend(&list->refs, CineXRefByIndex(list->scene, sub, j));
    }
    list->valid = 1;
  }
  *count = (int32_t)list->refs.count;
  CkptEnd();
  return 0;
}

static KxResult XRefByIndex(XObject self, int32_t index, int32_t *sequence, const char **formatClass,
                            char *name, int32_t size) {
  IKxXRefRec *list = XRefOf(self);
  if (index < 0 || (uint32_t)index >= list->refs.count)
    return CINE_E_RANGE;
  if (sequence)
    *sequence = 0;
  if (formatClass)
    *formatClass = "scene2";
  return StringOut(CineXRefIdent((CineXRef *)list->refs.elements[index]), name, size);
}

static KxResult XRefType(XObject self, int32_t index, char *buffer, int32_t size) {
  (void)self;
  (void)index;
  return StringOut("xref", buffer, size);
}

static KxResult XRefGetPath(XObject self, const char *name, char *buffer, int32_t size) {
  IKxXRefRec *list = XRefOf(self);
  CineXRef *ref = name ? CineXRefLookup(list->scene, name) : NULL;
  if (!ref)
    return KXe_NOTFOUND;
  return StringOut(CinemaFilename(CineXRefSubCinema(ref)), buffer, size);
}

static KxResult XRefSetPath(XObject self, const char *name, const char *path) {
  IKxXRefRec *list = XRefOf(self);
  CineXRef *ref = name ? CineXRefLookup(list->scene, name) : NULL;
  if (!ref)
    return KXe_NOTFOUND;
  IKxXRefSetPathFunc hook = gIKx.xrefSetPath;
  if (!hook)
    return KXe_NOTIMPL;
  return hook(ref, path);
}

static XCOMMethod gXRefMethods[IKXSCENEXREF_SLOTS] = {
    NULL, NULL, NULL, (XCOMMethod)XRefCount, (XCOMMethod)XRefByIndex, (XCOMMethod)XRefType,
    (XCOMMethod)XRefGetPath, (XCOMMethod)XRefSetPath};

/* ---- The asset list ("scene.assets") --------------------------------------------------------------- */

static IKxAssetsRec *AssetsOf(XObject self) { return (IKxAssetsRec *)XObjectCastTrans(self); }

static void EntryFree(AssetEntry *entry) {
  if (entry->path)
    XObjectRelease(entry->path);
  StringFree(entry->formatClass);
  StringFree(entry->typeText);
  StringFree(entry->name);
  FreeHeap(entry, sizeof(AssetEntry));
}

static void EntryFreeArm(void *p) { EntryFree((AssetEntry *)p); }

/* Discards every entry; the list is unscanned afterwards. */
static void AssetsDiscard(IKxAssetsRec *list) {
  for (uint32_t i = 0; i < list->entries.count; i++)
    EntryFree((AssetEntry *)list->entries.elements[i]);
  list->entries.count = 0;
  list->scanned = 0;
}

static void AssetsDiscardArm(void *p) { AssetsDiscard((IKxAssetsRec *)p); }

static void AssetsListen(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  (void)data;
  if (event != ASSET_KEEP_EVENT)
    AssetsDiscard((IKxAssetsRec *)key);
}

static void AssetsFree(IKxAssetsRec *list) {
  AssetsDiscard(list);
  OrdFree(&list->entries);
  FreeHeap(list, sizeof(IKxAssetsRec));
}

static void AssetsFreeArm(void *p) { AssetsFree((IKxAssetsRec *)p); }

static void AssetsDetachArm(void *p) { PortDetach(CinemaPort(((IKxAssetsRec *)p)->scene), p); }

static void AssetsRef(void *data, int32_t first) {
  if (first)
    return;
  IKxAssetsRec *list = (IKxAssetsRec *)data;
  PortDetach(CinemaPort(list->scene), list);
  AssetsFree(list);
}

/* A new entry (texts copied; the path object gains a reference); raises on
** allocation failure. */
static AssetEntry *EntryMake(IKxAssetsRec *list, CineItem *item, XObject path, const char *formatClass,
                             const char *typeText, const char *name, int32_t sequence) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  AssetEntry *entry = (AssetEntry *)StdAlloc(sizeof(AssetEntry));
  CkptArm1(0, EntryFreeArm, entry);
  entry->list = list;
  entry->item = item;
  entry->formatClass = StringCopy(formatClass ? formatClass : "");
  entry->typeText = StringCopy(typeText ? typeText : "");
  entry->name = StringCopy(name ? name : "");
  entry->sequence = sequence;
  entry->path = XObjectAddRef(path);
  CkptEnd();
  return entry;
}

/* Appends entry to the list; the entry is freed when that fails. */
static void EntryAppend(IKxAssetsRec *list, AssetEntry *entry) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, EntryFreeArm, entry);
  OrdAppend(&list->entries, entry);
  CkptEnd();
}

/*
** The entry of channel `channel` of item when it is a file-path channel
** whose file-format hint is not write-only; null when it does not qualify.
*/
static AssetEntry *ChannelEntry(IKxAssetsRec *list, CineItem *item, int32_t channel) {
  ExoType *type = CineChannelStorageType(item, channel);
  if (!type || type->code != EXO_FILEPATH)
    return NULL;
  const TextHint *hints = CineChannelIntHint(item, channel);
  if (!hints || TextHintFormatWriteOnly(hints) != 0)
    return NULL;
  return EntryMake(list, item, NULL, TextHintFormatType(hints), CineTypeName(CineItemType(item)),
                   CineChannelName(item, channel), TextHintFormatIsSeq(hints));
}

/* Adds the path entries that the IKxSceneXRef object path describes. */
static void AddPathEntries(IKxAssetsRec *list, CineItem *item, XObject path) {
  GrowText typeText = {NULL, 0};
  GrowText name = {NULL, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, GrowTextFree, &typeText);
  CkptArm1(1, GrowTextFree, &name);
  int32_t n = 0;
  KxResult rc = XCOM_METHOD(path, IKXSCENEXREF_SLOT_COUNT, IKxSceneXRefCountFunc)(path, &n);
  if (rc < 0)
    CkptRecover(rc);
  for (int32_t i = 0; i < n; i++) {
    GrowTextGrow(&typeText);
    for (;;) {
      rc = XCOM_METHOD(path, IKXSCENEXREF_SLOT_TYPE, IKxSceneXRefTypeFunc)(path, i, typeText.text,
                                                                          typeText.size);
      if (rc != KXe_SHORTBUFFER)
        break;
      GrowTextGrow(&typeText);
    }
    if (rc < 0)
      typeText.text[0] = 0;
    int32_t sequence = 0;
    const char *formatClass = NULL;
    GrowTextGrow(&name);
    for (;;) {
      rc = XCOM_METHOD(path, IKXSCENEXREF_SLOT_BYINDEX, IKxSceneXRefByIndexFunc)(
          path, i, &sequence, &formatClass, name.text, name.size);
      if (rc != KXe_SHORTBUFFER)
        break;
      GrowTextGrow(&name);
    }
    if (rc < 0)
      CkptRecover(rc);
    const char *type = typeText.text[0] ? typeText.text
                                        : (item ? CineTypeName(CineItemType(item)) : "");
    EntryAppend(list, EntryMake(list, item, path, formatClass, type, name.text, sequence));
    /* Each index starts again from the first size. */
    GrowTextFree(&typeText);
    GrowTextFree(&name);
  }
  CkptEnd();
}

static void ReleaseArm(void *p) { XObjectRelease((XObject)p); }

/* AddPathEntries over path, which is released in every case. */
static void AddOwnedPathEntries(IKxAssetsRec *list, CineItem *item, XObject path) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ReleaseArm, path);
  AddPathEntries(list, item, path);
  CkptEnd();
}

/* Builds the entries of an unscanned list; a failure leaves it empty and unscanned. */
static void AssetsScan(IKxAssetsRec *list) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, AssetsDiscardArm, list);
  AssetsDiscard(list);
  int32_t items = CineItemCount(list->scene, -1);
  for (int32_t i = 0; i < items; i++) {
    CineItem *item = CineItemByIndex(list->scene, -1, i);
    XObject path = CineItemInterface(item, XRefIID());
    if (path) {
      AddOwnedPathEntries(list, item, path);
      continue;
    }
    int32_t channels = CineChannelCount(item);
    for (int32_t c = 0; c < channels; c++) {
      AssetEntry *entry = ChannelEntry(list, item, c);
      if (entry)
        EntryAppend(list, entry);
    }
  }
  AddOwnedPathEntries(list, NULL, IKx_XRefCreate(list->scene));
  list->scanned = 1;
  CkptEnd();
}

/*
** IKx_AssetsCreate: a new "scene.assets" object over scene (IKxSceneAssets,
** one reference), unscanned.  No edit action: the check failure and
** 0x80000000 are raised.  Raises what allocation raises.
*/
XObject IKx_AssetsCreate(Cinema *scene) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineAction *edit = scene ? CineActionGetDefault(scene, 9) : NULL;
  if (!edit)
    DB_CHECK_FAILED("ikxitem", KXe_FAILED, "scene has no edit action", "");
  IKxAssetsRec *list = (IKxAssetsRec *)StdAlloc(sizeof(IKxAssetsRec));
  list->scene = scene;
  list->edit = edit;
  CkptArm1(0, AssetsFreeArm, list);
  PortAttach(CinemaPort(scene), list, AssetsListen);
  CkptArm1(0, AssetsDetachArm, list);
  XObject object = XObjectAllocate("scene.assets", list, AssetsIID());
  CkptEnd();
  return object;
}

static KxResult AssetsCount(XObject self, int32_t *count) {
  IKxAssetsRec *list = AssetsOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (!count)
    DB_CHECK_FAILED("ikxitem", KXe_BADARG, "null count", "");
  if (!list->scanned)
    AssetsScan(list);
  *count = (int32_t)list->entries.count;
  CkptEnd();
  return 0;
}

/* The entry of index for slots 4 to 8; null with the code in *rc. */
static AssetEntry *EntryAt(XObject self, int32_t index, KxResult *rc) {
  IKxAssetsRec *list = AssetsOf(self);
  *rc = 0;
  if (!list->scanned)
    *rc = CINE_E_REFUSED;
  else if (index < 0 || (uint32_t)index >= list->entries.count)
    *rc = CINE_E_RANGE;
  return *rc ? NULL : (AssetEntry *)list->entries.elements[index];
}

static KxResult AssetsItem(XObject self, int32_t index, XObject *item) {
  KxResult rc;
  AssetEntry *entry = EntryAt(self, index, &rc);
  if (item)
    *item = NULL;
  if (!entry)
    return rc;
  if (!entry->item)
    return KXe_NOTFOUND;
  if (!item)
    return KXe_BADARG;
  *item = CineItemToExport(entry->item);
  return 0;
}

/* Slots 5 to 7 hand out one of the entry's texts. */
static KxResult EntryText(XObject self, int32_t index, const char **out, int32_t which) {
  KxResult rc;
  AssetEntry *entry = EntryAt(self, index, &rc);
  if (out)
    *out = NULL;
  if (!entry)
    return rc;
  if (!out)
    return KXe_BADARG;
  *out = which == 0 ? entry->name : which == 1 ? entry->formatClass : entry->typeText;
  return 0;
}

static KxResult AssetsName(XObject self, int32_t index, const char **name) {
  return EntryText(self, index, name, 0);
}

static KxResult AssetsFormatClass(XObject self, int32_t index, const char **formatClass) {
  return EntryText(self, index, formatClass, 1);
}

static KxResult AssetsType(XObject self, int32_t index, const char **typeText) {
  return EntryText(self, index, typeText, 2);
}

static KxResult AssetsIsSequence(XObject self, int32_t index) {
  KxResult rc;
  AssetEntry *entry = EntryAt(self, index, &rc);
  if (!entry)
    return rc;
  return entry->sequence ? 0 : 1;
}

static KxResult AssetsGetPath(XObject self, XObject itemObject, const char *name, char *buffer,
                              int32_t size) {
  IKxAssetsRec *list = AssetsOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (!name)
    DB_CHECK_FAILED("ikxitem", KXe_BADARG, "null name", "");
  if (!list->scanned)
    AssetsScan(list);
  CineItem *item = IKx_ItemOrNull(itemObject);
  AssetEntry *entry = NULL;
  for (uint32_t i = 0; i < list->entries.count && !entry; i++) {
    AssetEntry *e = (AssetEntry *)list->entries.elements[i];
    if (e->item == item && strcmp(e->name, name) == 0)
      entry = e;
  }
  if (!entry)
    DB_CHECK_FAILED("ikxitem", KXe_NOTFOUND, "no asset named", name);
  if (entry->path) {
    KxResult rc = XCOM_METHOD(entry->path, IKXSCENEXREF_SLOT_GETPATH,
                              IKxSceneXRefGetPathFunc)(entry->path, name, buffer, size);
    CkptEnd();
    return rc;
  }
  int32_t channel = CineItemLookupChannel(item, name);
  if (channel < 0)
    DB_CHECK_FAILED("ikxitem", KXe_NOTFOUND, "no channel named", name);
  DString *value = (DString *)CineActionValueCust(list->edit, item, channel);
  if (!value)
    DB_CHECK_FAILED("ikxitem", KXe_NOTFOUND, "no value of", name);
  if (!buffer || size <= DStringLength(value))
    DB_CHECK_FAILED("ikxitem", KXe_SHORTBUFFER, "buffer too short for", name);
  memcpy(buffer, DStringString(value), (size_t)DStringLength(value) + 1);
  CkptEnd();
  return 0;
}

/* 1 when path may become the value of a channel entry of the given sequence flag. */
static int32_t PathIsFit(const char *path, int32_t sequence) {
  if (!path)
    return 0;
  if (!sequence)
    return FileIsAbsolute(path) && FileTestType(path) != 0;
  DString first;
  DStringInit(&first);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &first);
  int32_t fit = FileSeqGenFilename(path, 1, &first) && FileIsAbsolute(DStringString(&first));
  CkptEnd();
  return fit;
}

static KxResult AssetsSetPath(XObject self, XObject itemObject, const char *name, const char *path) {
  IKxAssetsRec *list = AssetsOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (!name)
    DB_CHECK_FAILED("ikxitem", KXe_BADARG, "null name", "");
  CineItem *item = IKx_ItemOrNull(itemObject);
  XObject pathObject = item ? CineItemInterface(item, XRefIID()) : IKx_XRefCreate(list->scene);
  if (pathObject) {
    KxResult rc = XCOM_METHOD(pathObject, IKXSCENEXREF_SLOT_SETPATH,
                              IKxSceneXRefSetPathFunc)(pathObject, name, path);
    XObjectRelease(pathObject);
    CkptEnd();
    return rc;
  }
  int32_t channel = CineItemLookupChannel(item, name);
  if (channel < 0)
    DB_CHECK_FAILED("ikxitem", KXe_NOTFOUND, "no channel named", name);
  AssetEntry *entry = ChannelEntry(list, item, channel);
  if (!entry)
    DB_CHECK_FAILED("ikxitem", KXe_NOTFOUND, "not a file-path channel", name);
  CkptArm1(1, EntryFreeArm, entry);
  if (!PathIsFit(path, entry->sequence))
    DB_CHECK_FAILED("ikxitem", KXe_BADARG, "unfit path for", name);
  channel = CineItemLookupChannel(item, name);
  if (channel < 0)
    CkptRecover(KXe_NOTFOUND);
  if (!CineActionSetString(list->edit, item, channel, path))
    DB_CHECK_FAILED("ikxitem", KXe_FAILED, "cannot write path of", name);
  CkptEnd();
  return 0;
}

static XCOMMethod gAssetsMethods[IKXSCENEASSETS_SLOTS] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)AssetsCount,
    (XCOMMethod)AssetsItem,
    (XCOMMethod)AssetsName,
    (XCOMMethod)AssetsFormatClass,
    (XCOMMethod)AssetsType,
    (XCOMMethod)AssetsIsSequence,
    (XCOMMethod)AssetsGetPath,
    (XCOMMethod)AssetsSetPath};

/*
** IKx_DefineAssetObjects: defines the object types "scene.assets"
** (IKxSceneAssets) and "iass.xref" (IKxSceneXRef), each freeing its record
** with its last reference.  Raises what the object model raises.
*/
void IKx_DefineAssetObjects(void) {
  XCOMDefineObject("scene.assets", AssetsRef);
  XCOMAddInterface("scene.assets", AssetsIID(), gAssetsMethods);
  XCOMDefineObject("iass.xref", XRefRef);
  XCOMAddInterface("iass.xref", XRefIID(), gXRefMethods);
}
