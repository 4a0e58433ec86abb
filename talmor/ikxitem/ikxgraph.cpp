/*
** The scene graph interfaces offered to plug-ins: IKxSceneGraph with
** IKxItemGraph on "scene.itemgraph" and with IKxChannelGraph on
** "scene.changraph".  The objects' data is the scene's graph itself (no
** copy, no destroy callback); links go through the graph's link graph, so
** they are undoable and announced like any other link.
*/
#include "ikxitem/ikxitemint.h"
#include "item/itemint.h"

// Wraps a CinemaGraph in an object that plug-ins can call, and answers those calls through
// hand-built method tables. IKx_DefineGraphObjects has to run first, because it fills the
// interface ids that IKx_GraphToExport hands to each new object. A call enters through a table,
// opens a checkpoint frame, resolves the objects to scene-core pointers, calls the core and
// returns a result code. The item and channel link methods mirror each other and differ in their
// key: the item pointer itself, or the address of an item and channel pair.
static const char *const kItemGraphType = "scene.itemgraph";
static const char *const kChanGraphType = "scene.changraph";

// Null until IKx_DefineGraphObjects sets them.
static const GUID *gSceneGraphIID, *gItemGraphIID, *gChanGraphIID;

/* The link graph behind a graph object; raises 0x80000003 without one. */
static HyGraph *LinksOf(XObject self) {
  // A raise leaves through the innermost checkpoint frame, so call this only after IKX_BEGIN;
  // callers can then use the result without a null test.
  HyGraph *hg = CinemaGraphHyGraph(IKx_GraphOf(self));
  if (!hg)
    DB_CHECK_FAILED("ikxitem", IKX_E_BADARG, "graph", "no link graph");
  return hg;
}

// Raises through IKx_ItemOf for a missing or foreign object, so it too belongs inside a frame. The
// channel number is taken as given, with no range check.
static CineChanKey ChanKey(XObject item, int32_t channel) {
  CineChanKey key;
  key.item = IKx_ItemOf(item);
  key.channel = channel;
  // The link graph gets the key by address, so this field is set as well and no indeterminate
  // value reaches it.
  key.unused = 0;
  return key;
}

/* IKx_GraphToExport: see ikxitemint.h. */
KxResult IKx_GraphToExport(CinemaGraph *graph, XObject *out) {
  if (out)
    *out = NULL;
  if (!graph)
    return IKX_E_RANGE;
  // One bit decides the type: a graph without CINE_GRAPH_ITEMS is exported as a channel graph,
  // whatever else its type says.
  int items = (CinemaGraphType(graph) & CINE_GRAPH_ITEMS) != 0;
  // The type name and the interface id must be chosen by the same test, since each type is given
  // only its own link interface besides the shared one.
  XObject object = XObjectAllocate(items ? kItemGraphType : kChanGraphType, graph,
                                   items ? gItemGraphIID : gChanGraphIID);
  if (!object)
    return IKX_E_FAILED;
  IKx_HandOut(object, out);
  return IKX_OK;
}

/* ---- IKxSceneGraph ------------------------------------------------------------------- */

static KxResult SG_Name(XObject self, const char **name) {
  // Cleared before the frame opens, so the caller finds null even when resolving self raises.
  if (name)
    *name = NULL;
  IKX_BEGIN();
  IKX_CHECK(name, "name");
  *name = CinemaGraphName(IKx_GraphOf(self));
  // The code is worked out before IKX_END because that macro closes the frame first and evaluates
  // its argument afterwards. Anything that can raise has to be finished by then.
  KxResult r = *name ? IKX_OK : IKX_E_FAILED;
  IKX_END(r);
}

static KxResult SG_Scene(XObject self, XObject *scene) {
  if (scene)
    *scene = NULL;
  IKX_BEGIN();
  IKX_CHECK(scene, "scene");
  *scene = CinemaToExport(CinemaGraphContext(IKx_GraphOf(self)));
  KxResult r = *scene ? IKX_OK : IKX_E_FAILED;
  IKX_END(r);
}

// The count is not cleared first: on failure the caller's variable keeps its old value.
static KxResult SG_RootCount(XObject self, int32_t *count) {
  IKX_BEGIN();
  IKX_CHECK(count, "count");
  *count = CinemaGraphRootCount(IKx_GraphOf(self));
  IKX_END(IKX_OK);
}

static KxResult SG_RootByIndex(XObject self, int32_t index, XObject *item) {
  if (item)
    *item = NULL;
  IKX_BEGIN();
  IKX_CHECK(item, "item");
  // No range test is made here; a null from the lookup is what becomes 0x80000015.
  KxResult r = IKx_ItemOut(CinemaGraphRootByIndex(IKx_GraphOf(self), index), item, IKX_E_RANGE);
  IKX_END(r);
}

static KxResult SG_FirstRoot(XObject self, XObject *item) {
  if (item)
    *item = NULL;
  IKX_BEGIN();
  IKX_CHECK(item, "item");
  KxResult r = IKx_ItemOut(CinemaGraphFirstRoot(IKx_GraphOf(self)), item, IKX_E_NOTFOUND);
  IKX_END(r);
}

// The walk takes no position from the caller and the object holds none, so start with SG_FirstRoot
// and do not interleave two walks over one graph. The end of the walk is 0x80000017, unlike the
// 0x80000015 of SG_RootByIndex.
static KxResult SG_NextRoot(XObject self, XObject *item) {
  if (item)
    *item = NULL;
  IKX_BEGIN();
  IKX_CHECK(item, "item");
  KxResult r = IKx_ItemOut(CinemaGraphNextRoot(IKx_GraphOf(self)), item, IKX_E_NOTFOUND);
  IKX_END(r);
}

/* Set position and remove: 0, also for an item the order cannot take
** (linked forward, or not in the order); a failure of the edit itself is
** not reported as success. */
static KxResult SG_RootSetPos(XObject self, XObject item, int32_t position) {
  IKX_BEGIN();
  int32_t r = CinemaGraphRootSetPos(IKx_GraphOf(self), IKx_ItemOf(item), position);
  // Only -1 is turned into 0x80000000; a result of 0, 1 or -2 would all be answered with 0.
  IKX_END(r == -1 ? IKX_E_FAILED : IKX_OK);
}

static KxResult SG_RootRemove(XObject self, XObject item) {
  IKX_BEGIN();
  int32_t r = CinemaGraphRootRemove(IKx_GraphOf(self), IKx_ItemOf(item));
  IKX_END(r == -1 ? IKX_E_FAILED : IKX_OK);
}

// The position in this table is the slot number: SG_Name is slot 3 and SG_RootRemove slot 10. The
// casts remove type checking, so a swapped or mistyped entry still compiles and fails only when
// called.
static XCOMMethod gSceneGraphMethods[IKXSCENEGRAPH_SLOTS] = {
    NULL, NULL, NULL,
    (XCOMMethod)SG_Name,
    (XCOMMethod)SG_Scene,
    (XCOMMethod)SG_RootCount,
    (XCOMMethod)SG_RootByIndex,
    (XCOMMethod)SG_FirstRoot,
    (XCOMMethod)SG_NextRoot,
    (XCOMMethod)SG_RootSetPos,
    (XCOMMethod)SG_RootRemove,
};

/* ---- IKxItemGraph -------------------------------------------------------------------- */

static KxResult IG_AddLink(XObject self, XObject from, XObject to) {
  IKX_BEGIN();
  HyGraph *hg = LinksOf(self);
  // Both items are resolved as arguments, so a bad object raises before the link graph is touched.
  // The link graph's own code goes back to the plug-in unchanged.
  KxResult r = (KxResult)HyGraphAddLink(hg, IKx_ItemOf(from), IKx_ItemOf(to));
  IKX_END(r);
}

static KxResult IG_SetLink(XObject self, XObject from, int32_t fromIndex, XObject to,
                           int32_t toIndex) {
  IKX_BEGIN();
  HyGraph *hg = LinksOf(self);
  KxResult r = (KxResult)HyGraphSetLink(hg, IKx_ItemOf(from), fromIndex, IKx_ItemOf(to), toIndex);
  IKX_END(r);
}

static KxResult IG_DeleteLink(XObject self, XObject from, XObject to) {
  IKX_BEGIN();
  HyGraph *hg = LinksOf(self);
  KxResult r = (KxResult)HyGraphDeleteLink(hg, IKx_ItemOf(from), IKx_ItemOf(to), NULL);
  IKX_END(r);
}

static KxResult IG_Count(XObject self, XObject item, int32_t *count, int32_t forward) {
  IKX_BEGIN();
  IKX_CHECK(count, "count");
  HyGraph *hg = LinksOf(self);
  CineItem *key = IKx_ItemOf(item);
  *count = forward ? HyGraphFwdCount(hg, key) : HyGraphRevCount(hg, key);
  IKX_END(IKX_OK);
}

static KxResult IG_ByIndex(XObject self, XObject item, int32_t index, XObject *other,
                           int32_t forward) {
  if (other)
    *other = NULL;
  IKX_BEGIN();
  IKX_CHECK(other, "item");
  HyGraph *hg = LinksOf(self);
  CineItem *key = IKx_ItemOf(item);
  const void *linked = forward ? HyGraphFwdByIndex(hg, key, index) : HyGraphRevByIndex(hg, key, index);
  // In an item graph the stored key is the item pointer, so the result is cast and not
  // dereferenced. An index without a link gives null and so 0x80000017.
  KxResult r = IKx_ItemOut((CineItem *)linked, other, IKX_E_NOTFOUND);
  IKX_END(r);
}

static KxResult IG_FwdCount(XObject self, XObject item, int32_t *count) {
  return IG_Count(self, item, count, 1);
}
static KxResult IG_RevCount(XObject self, XObject item, int32_t *count) {
  return IG_Count(self, item, count, 0);
}
static KxResult IG_FwdByIndex(XObject self, XObject item, int32_t index, XObject *other) {
  return IG_ByIndex(self, item, index, other, 1);
}
static KxResult IG_RevByIndex(XObject self, XObject item, int32_t index, XObject *other) {
  return IG_ByIndex(self, item, index, other, 0);
}

// Slots 3 to 9, in the same order as gChanGraphMethods but with different parameter lists, so the
// two tables cannot stand in for each other.
static XCOMMethod gItemGraphMethods[IKXITEMGRAPH_SLOTS] = {
    NULL, NULL, NULL,
    (XCOMMethod)IG_AddLink,
    (XCOMMethod)IG_SetLink,
    (XCOMMethod)IG_DeleteLink,
    (XCOMMethod)IG_FwdCount,
    (XCOMMethod)IG_FwdByIndex,
    (XCOMMethod)IG_RevCount,
    (XCOMMethod)IG_RevByIndex,
};

/* ---- IKxChannelGraph ----------------------------------------------------------------- */

static KxResult CG_AddLink(XObject self, XObject from, int32_t fromChannel, XObject to,
                           int32_t toChannel) {
  IKX_BEGIN();
  HyGraph *hg = LinksOf(self);
  // Both keys live in this call's stack frame and are complete before the link graph sees either.
  CineChanKey a = ChanKey(from, fromChannel), b = ChanKey(to, toChannel);
  KxResult r = (KxResult)HyGraphAddLink(hg, &a, &b);
  IKX_END(r);
}

static KxResult CG_SetLink(XObject self, XObject from, int32_t fromChannel, int32_t fromIndex,
                           XObject to, int32_t toChannel, int32_t toIndex) {
  IKX_BEGIN();
  HyGraph *hg = LinksOf(self);
  CineChanKey a = ChanKey(from, fromChannel), b = ChanKey(to, toChannel);
  KxResult r = (KxResult)HyGraphSetLink(hg, &a, fromIndex, &b, toIndex);
  IKX_END(r);
}

static KxResult CG_DeleteLink(XObject self, XObject from, int32_t fromChannel, XObject to,
                              int32_t toChannel) {
  IKX_BEGIN();
  HyGraph *hg = LinksOf(self);
  CineChanKey a = ChanKey(from, fromChannel), b = ChanKey(to, toChannel);
  KxResult r = (KxResult)HyGraphDeleteLink(hg, &a, &b, NULL);
  IKX_END(r);
}

static KxResult CG_Count(XObject self, XObject item, int32_t channel, int32_t *count,
                         int32_t forward) {
  IKX_BEGIN();
  IKX_CHECK(count, "count");
  HyGraph *hg = LinksOf(self);
  CineChanKey key = ChanKey(item, channel);
  *count = forward ? HyGraphFwdCount(hg, &key) : HyGraphRevCount(hg, &key);
  IKX_END(IKX_OK);
}

static KxResult CG_ByIndex(XObject self, XObject item, int32_t channel, int32_t index,
                           XObject *other, int32_t *otherChannel, int32_t forward) {
  if (other)
    *other = NULL;
  IKX_BEGIN();
  IKX_CHECK(other && otherChannel, "item");
  HyGraph *hg = LinksOf(self);
  CineChanKey key = ChanKey(item, channel);
  const CineChanKey *linked = (const CineChanKey *)(forward ? HyGraphFwdByIndex(hg, &key, index)
                                                            : HyGraphRevByIndex(hg, &key, index));
  // Stays the answer when there is no link; otherChannel is then left untouched, as it is not
  // cleared above.
  KxResult r = IKX_E_NOTFOUND;
  if (linked) {
    *otherChannel = linked->channel;
    // A link whose key holds no item gives 0x80000000, with the channel already written, so
    // otherChannel counts only when the result is 0.
    r = IKx_ItemOut(linked->item, other, IKX_E_FAILED);
  }
  IKX_END(r);
}

static KxResult CG_FwdCount(XObject self, XObject item, int32_t channel, int32_t *count) {
  return CG_Count(self, item, channel, count, 1);
}
static KxResult CG_RevCount(XObject self, XObject item, int32_t channel, int32_t *count) {
  return CG_Count(self, item, channel, count, 0);
}
static KxResult CG_FwdByIndex(XObject self, XObject item, int32_t channel, int32_t index,
                              XObject *other, int32_t *otherChannel) {
  return CG_ByIndex(self, item, channel, index, other, otherChannel, 1);
}
static KxResult CG_RevByIndex(XObject self, XObject item, int32_t channel, int32_t index,
                              XObject *other, int32_t *otherChannel) {
  return CG_ByIndex(self, item, channel, index, other, otherChannel, 0);
}

static XCOMMethod gChanGraphMethods[IKXCHANNELGRAPH_SLOTS] = {
    NULL, NULL, NULL,
    (XCOMMethod)CG_AddLink,
    (XCOMMethod)CG_SetLink,
    (XCOMMethod)CG_DeleteLink,
    (XCOMMethod)CG_FwdCount,
    (XCOMMethod)CG_FwdByIndex,
    (XCOMMethod)CG_RevCount,
    (XCOMMethod)CG_RevByIndex,
};

/* ---- Definitions ----------------------------------------------------------------------- */

/* IKx_DefineGraphObjects: see ikxitemint.h. */
void IKx_DefineGraphObjects(void) {
  gSceneGraphIID = GUIDSetAlias("scenegraph", IKXSCENEGRAPH_IID_TEXT);
  gItemGraphIID = GUIDSetAlias("itemgraph", IKXITEMGRAPH_IID_TEXT);
  gChanGraphIID = GUIDSetAlias("channelgraph", IKXCHANNELGRAPH_IID_TEXT);
  // No frame is opened here, so the raise goes to the caller's. Testing before the first
  // XCOMDefineObject means a missing id leaves neither type defined.
  if (!gSceneGraphIID || !gItemGraphIID || !gChanGraphIID)
    CkptRecover(IKX_E_FAILED);
  // The null callback matters: the data is the scene's own graph, which must outlive the object
  // and not be freed with it.
  XCOMDefineObject(kItemGraphType, NULL);
  XCOMAddInterface(kItemGraphType, gItemGraphIID, gItemGraphMethods);
  XCOMAddInterface(kItemGraphType, gSceneGraphIID, gSceneGraphMethods);
  XCOMDefineObject(kChanGraphType, NULL);
  XCOMAddInterface(kChanGraphType, gChanGraphIID, gChanGraphMethods);
  // One table serves both types because its methods reach the graph through IKx_GraphOf, which
  // accepts either object.
  XCOMAddInterface(kChanGraphType, gSceneGraphIID, gSceneGraphMethods);
}
