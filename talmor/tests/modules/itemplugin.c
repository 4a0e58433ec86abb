/*
** The item interfaces' test module: C against the public headers.  It asks
** an item object for IKxItem, IKxItem1 and IKxTags through slot 0 and calls
** them only through their typed slot prototypes, so that a slot in the
** wrong place or of the wrong type (a pointer answered as a 32-bit code)
** shows as a wrong result or a bad address here.
*/
#include <stdlib.h>
#include <string.h>

#include <brevik/guid.h>

#include "itemplugin.h"

/* Holds the three interfaces of one item that each public function here works through. Open asks
   for them, the function makes its calls, and Close returns the references, also when Open got
   only some of them. ItemPlugRead collects the same facts by the old and new routes so that a
   caller can compare them, ItemPlugEdit changes the item, and ItemPlugRefuse makes calls that
   should fail. Reports hold borrowed texts and objects, so they are meaningful only while the item
   and its relatives live. */
typedef struct Ifcs {
  XObject item, item1, tags;
} Ifcs;

/* A null object, or a query that stores nothing, gives null. */
static XObject Query(XObject object, const char *iid) {
  XObject out = NULL;
  if (object)
    XCOM_METHOD(object, XCOM_SLOT_QUERY, XCOMQueryFunc)(object, GUIDLookup(iid), &out);
  return out;
}

static void Release(XObject object) {
  if (object)
    XCOM_METHOD(object, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(object);
}

/* Keeps the pointer of a handed-out object and gives its reference back. */
static XObject Keep(XObject object) {
  Release(object);
  return object;
}

/* Asks for all three even after one fails, so every field is set, to an interface or to null. That
   is what lets the callers run Close after a failed Open. */
static int Open(XObject object, Ifcs *ifc) {
  ifc->item = Query(object, IKXITEM_IID_TEXT);
  ifc->item1 = Query(object, IKXITEM1_IID_TEXT);
  ifc->tags = Query(object, IKXTAGS_IID_TEXT);
  return ifc->item && ifc->item1 && ifc->tags;
}

static void Close(Ifcs *ifc) {
  Release(ifc->item);
  Release(ifc->item1);
  Release(ifc->tags);
}

static void ReadChannel(XObject it, XObject it1, int32_t i, ItemPlugChannel *c) {
  /* Zero is the answer left for a refused read wherever no other marker is set below. */
  memset(c, 0, sizeof *c);
  IKXITEM_CALL(it, ChannelName)(it, i, &c->name);
  c->name1 = IKXITEM1_CALL(it1, ChannelName)(it1, i);
  /* Index 0 is a real channel, so a failed lookup is marked with -1 instead. */
  c->lookup = c->lookup1 = -1;
  /* Looks up the name read just above, so the two reads must stay in this order. For a name used
     by one channel the answer should be i again. */
  IKXITEM_CALL(it, ChannelLookup)(it, c->name, &c->lookup);
  IKXITEM1_CALL(it1, ChannelLookup)(it1, c->name1, &c->lookup1);
  IKXITEM_CALL(it, ChannelType)(it, i, &c->type);
  c->mode = c->component = -1;
  IKXITEM_CALL(it, ChannelVectorMode)(it, i, &c->mode, &c->component);
  IKXITEM_CALL(it, ChannelStorageType)(it, i, &c->storage);
  IKXITEM_CALL(it, ChannelEvalType)(it, i, &c->evalType);
  c->gradient = IKXITEM_CALL(it, ChannelGradient)(it, i, &c->gradIn, &c->gradOut);
  IKXITEM_CALL(it, ChannelIntHint)(it, i, &c->hints);
  IKXITEM_CALL(it, ChannelPackage)(it, i, &c->package);
  c->modified = IKXITEM_CALL(it, ChannelModified)(it, i);
}

KxResult ItemPlugRead(XObject object, ItemPlugReport *r) {
  Ifcs ifc;
  KxResult first = 0, rc;
  XObject o;
  memset(r, 0, sizeof *r);
  if (!Open(object, &ifc)) {
    Close(&ifc);
    return (KxResult)0x80000004u;
  }
  XObject it = ifc.item, it1 = ifc.item1, tg = ifc.tags;
/* Keeps the first nonzero code and lets the reading go on, so one failure does not hide the later
   fields. It expands to several statements and cannot stand as the body of an unbraced if or for. */
#define MUST(call)           \
  rc = (call);               \
  if (rc != 0 && first == 0) \
    first = rc;
  r->type = IKXITEM_CALL(it, Type)(it);
  r->typeName = IKXITEM1_CALL(it1, TypeName)(it1);
  MUST(IKXITEM_CALL(it, Ident)(it, &r->ident));
  r->ident1 = IKXITEM1_CALL(it1, Ident)(it1);
  MUST(IKXITEM_CALL(it, Name)(it, &r->name));
  MUST(IKXITEM_CALL(it, UniqueName)(it, &r->unique));
  r->unique1 = IKXITEM1_CALL(it1, UniqueName)(it1);
  MUST(IKXITEM_CALL(it, UniqueIndex)(it, &r->uniqueIndex));
  r->parentCode = IKXITEM_CALL(it, Parent)(it, &o);
  r->parent = Keep(o);
  r->parent1Code = IKXITEM1_CALL(it1, Parent)(it1, &o);
  r->parent1 = Keep(o);
  r->rootCode = IKXITEM_CALL(it, Root)(it, &o);
  r->root = Keep(o);
  r->root1Code = IKXITEM1_CALL(it1, Root)(it1, &o);
  r->root1 = Keep(o);
  MUST(IKXITEM_CALL(it, Scene)(it, &o));
  r->scene = Keep(o);
  IKXITEM_CALL(it, Source)(it, &o);
  r->source = Keep(o);
  IKXITEM_CALL(it, Reference)(it, &o);
  r->reference = Keep(o);
  r->referenced = IKXITEM_CALL(it, IsReferenced)(it);
  MUST(IKXITEM_CALL(it, ChildCount)(it, &r->childCount));
  r->childCount1 = IKXITEM1_CALL(it1, ChildCount)(it1);
  /* The report keeps the full count while the arrays stop at eight: an item with ten children
     gives childCount 10 and fills children[0] to children[7]. */
  for (int32_t i = 0; i < r->childCount && i < ITEMPLUG_MAXCHILDREN; i++) {
    MUST(IKXITEM_CALL(it, ChildByIndex)(it, i, &o));
    r->children[i] = Keep(o);
    MUST(IKXITEM1_CALL(it1, ChildByIndex)(it1, i, &o));
    r->children1[i] = Keep(o);
  }
  MUST(IKXITEM_CALL(it, ChannelCount)(it, &r->channelCount));
  r->channelCount1 = IKXITEM1_CALL(it1, ChannelCount)(it1);
  /* The extra entry keeps the request above zero for an item without channels, where calloc could
     otherwise answer null. */
  r->channels = (ItemPlugChannel *)calloc((size_t)r->channelCount + 1, sizeof(ItemPlugChannel));
  for (int32_t i = 0; i < r->channelCount; i++)
    ReadChannel(it, it1, i, &r->channels[i]);
  MUST(IKXTAGS_CALL(tg, Count)(tg, &r->tagCount));
  for (int32_t i = 0; i < r->tagCount && i < ITEMPLUG_MAXTAGS; i++) {
    /* The code read here feeds the three reads below, so one tag's text is fetched by four routes
       for comparison. */
    MUST(IKXTAGS_CALL(tg, ByIndex)(tg, i, &r->tagCodes[i], &r->tagTexts[i]));
    MUST(IKXTAGS_CALL(tg, Get)(tg, r->tagCodes[i], &r->tagGet[i]));
    r->tag38[i] = IKXITEM_CALL(it, Tag)(it, r->tagCodes[i]);
    r->tag1[i] = IKXITEM1_CALL(it1, Tag)(it1, r->tagCodes[i]);
  }
#undef MUST
  Close(&ifc);
  return first;
}

/* Only the channel array is owned by the report. Clearing the pointer makes a second call do
   nothing, and a report from a failed Open already holds null here. */
void ItemPlugFree(ItemPlugReport *r) {
  free(r->channels);
  r->channels = NULL;
}

ItemPlugEdits ItemPlugEdit(XObject object, const char *name, XObject parent, uint32_t code,
                           const char *text, uint32_t removeCode, int32_t uniqueIndex,
                           XObject source, XObject parent1) {
  ItemPlugEdits e;
  Ifcs ifc;
  memset(&e, 0, sizeof e);
  if (!Open(object, &ifc)) {
    Close(&ifc);
    /* A failed Open shows only in name; the other codes stay 0, so name has to be checked first. */
    e.name = (KxResult)0x80000004u;
    return e;
  }
  XObject it = ifc.item, it1 = ifc.item1, tg = ifc.tags;
  e.name = IKXITEM_CALL(it, SetName)(it, name);
  e.parent = IKXITEM_CALL(it, SetParent)(it, parent);
  e.tag = IKXTAGS_CALL(tg, Set)(tg, code, text);
  e.tagRemove = IKXITEM_CALL(it, SetTag)(it, removeCode, NULL);
  e.uniqueIndex = IKXITEM_CALL(it, SetUniqueIndex)(it, uniqueIndex);
  e.source = IKXITEM_CALL(it, SetSource)(it, source);
  if (parent1)
    IKXITEM1_CALL(it1, SetParent)(it1, parent1, 0);
  Close(&ifc);
  return e;
}

/* Provokes failures and records each code. Nothing stops at an unexpected success, so a call that
   is accepted after all shows in its own field. */
ItemPlugRefusals ItemPlugRefuse(XObject object, XObject notItem) {
  ItemPlugRefusals f;
  Ifcs ifc;
  XObject o = NULL;
  int32_t n = 0, index = 0, mode = 0, component = 0;
  uint32_t code = 0;
  const char *text = NULL;
  memset(&f, 0, sizeof f);
  if (!Open(object, &ifc)) {
    Close(&ifc);
    f.lookupUnknown = (KxResult)0x80000004u;
    return f;
  }
  XObject it = ifc.item, it1 = ifc.item1, tg = ifc.tags;
  f.outsCleared = 1;
  f.lookupUnknown = IKXITEM_CALL(it, ChannelLookup)(it, "no such channel", &index);
  f.lookupUnknown1 = IKXITEM1_CALL(it1, ChannelLookup)(it1, "no such channel", &index);
  /* Points o at something that is not null, so finding null after the call proves that the slot
     cleared it. The same is done before each checked object argument. */
  o = (XObject)&f;
  f.legacyUnknown = IKXITEM1_CALL(it1, LegacyChannel)(it1, "no such channel", &index, &o);
  f.outsCleared &= o == NULL;
  f.testTypeNameUnknown = IKXITEM1_CALL(it1, TestTypeName)(it1, "no such type");
  f.tagUnknown = IKXTAGS_CALL(tg, Get)(tg, 0x51515151u, &text);
  /* The count is the first index past the end: with three children, 0 to 2 exist and 3 must be
     refused. n is refilled for tags and then channels, so each count must stay ahead of its calls. */
  IKXITEM_CALL(it, ChildCount)(it, &n);
  o = (XObject)&f;
  f.childPast = IKXITEM_CALL(it, ChildByIndex)(it, n, &o);
  f.outsCleared &= o == NULL;
  o = (XObject)&f;
  f.childPast1 = IKXITEM1_CALL(it1, ChildByIndex)(it1, n, &o);
  f.outsCleared &= o == NULL;
  IKXTAGS_CALL(tg, Count)(tg, &n);
  f.tagPast = IKXTAGS_CALL(tg, ByIndex)(tg, n, &code, &text);
  IKXITEM_CALL(it, ChannelCount)(it, &n);
  f.channelTypePast = IKXITEM_CALL(it, ChannelType)(it, n, &index);
  f.vectorModePast = IKXITEM_CALL(it, ChannelVectorMode)(it, n, &mode, &component);
  f.channelNamePast = IKXITEM_CALL(it, ChannelName)(it, n, &text);
  f.storagePast = IKXITEM_CALL(it, ChannelStorageType)(it, n, &text);
  f.nullOut = IKXITEM_CALL(it, Ident)(it, NULL);
  f.nullName = IKXITEM_CALL(it, ChannelLookup)(it, NULL, &index);
  f.foreignParent = IKXITEM_CALL(it, SetParent)(it, notItem);
  f.unknownPackage = IKXITEM_CALL(it, AddPackage)(it, "no such package");
  f.setIdent = IKXITEM_CALL(it, SetIdent)(it, "renamedIdent");
  o = (XObject)&f;
  f.addChannels = IKXITEM_CALL(it, AddChannels)(it, &o);
  f.outsCleared &= o == NULL;
  Close(&ifc);
  return f;
}
