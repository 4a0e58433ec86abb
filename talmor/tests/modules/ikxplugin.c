/*
** The scene interfaces' test module: plug-in code in C against the public
** headers.  Every call goes through the slot's typed prototype.
*/
#include <stddef.h>

#include <brevik/guid.h>

#include "ikxplugin.h"

/* Reaches the scene services and the item, channel and scene graphs from C by picking a slot,
   casting it to its prototype and passing the interface itself as the first argument. The slot's
   own result goes back to the caller unchanged, so success is judged there. IkxPlugService is the
   way in to a service, while graph objects arrive as arguments. Questions about a graph's name,
   scene and roots take one step more, a query for IKxSceneGraph whose reference is returned before
   the wrapper ends. No state is kept between calls. */
XObject IkxPlugService(const char *iidText) {
  const GUID *iid = GUIDLookup(iidText);
  XObject global = XObjectAllocate("global", NULL, NULL);
  XObject service = NULL;
  if (!global || !iid)
    return NULL;
  /* The result code is not looked at: service was null beforehand, and the pointer alone tells the
     caller whether the query gave an interface. */
  XCOM_METHOD(global, XCOM_SLOT_QUERY, XCOMQueryFunc)(global, iid, &service);
  /* The global object was needed only for the query; the reference gained there passes to the
     caller. */
  XObjectRelease(global);
  return service;
}

KxResult IkxPlugItemLink(XObject graph, XObject from, XObject to) {
  return XCOM_METHOD(graph, IKXITEMGRAPH_SLOT_ADDLINK, IKxItemGraphLinkFunc)(graph, from, to);
}

KxResult IkxPlugItemSetLink(XObject graph, XObject from, int32_t fromIndex, XObject to,
                            int32_t toIndex) {
  return XCOM_METHOD(graph, IKXITEMGRAPH_SLOT_SETLINK, IKxItemGraphSetLinkFunc)(
      graph, from, fromIndex, to, toIndex);
}

KxResult IkxPlugItemUnlink(XObject graph, XObject from, XObject to) {
  return XCOM_METHOD(graph, IKXITEMGRAPH_SLOT_DELETELINK, IKxItemGraphLinkFunc)(graph, from, to);
}

KxResult IkxPlugItemCount(XObject graph, XObject item, int32_t forward, int32_t *count) {
  /* Zero picks the reverse slot and any other value the forward one. One call line serves both
     because the two slots share a prototype. */
  int32_t slot = forward ? IKXITEMGRAPH_SLOT_FWDCOUNT : IKXITEMGRAPH_SLOT_REVCOUNT;
  return XCOM_METHOD(graph, slot, IKxItemGraphCountFunc)(graph, item, count);
}

KxResult IkxPlugItemByIndex(XObject graph, XObject item, int32_t forward, int32_t index,
                            XObject *other) {
  int32_t slot = forward ? IKXITEMGRAPH_SLOT_FWDBYINDEX : IKXITEMGRAPH_SLOT_REVBYINDEX;
  return XCOM_METHOD(graph, slot, IKxItemGraphByIndexFunc)(graph, item, index, other);
}

KxResult IkxPlugChanLink(XObject graph, XObject from, int32_t fromChannel, XObject to,
                         int32_t toChannel) {
  return XCOM_METHOD(graph, IKXCHANNELGRAPH_SLOT_ADDLINK, IKxChannelGraphLinkFunc)(
      graph, from, fromChannel, to, toChannel);
}

/* Each end is given as object, channel, index. The channel and the index are both int32_t, so
   swapping them compiles silently and links something else. */
KxResult IkxPlugChanSetLink(XObject graph, XObject from, int32_t fromChannel, int32_t fromIndex,
                            XObject to, int32_t toChannel, int32_t toIndex) {
  return XCOM_METHOD(graph, IKXCHANNELGRAPH_SLOT_SETLINK, IKxChannelGraphSetLinkFunc)(
      graph, from, fromChannel, fromIndex, to, toChannel, toIndex);
}

KxResult IkxPlugChanUnlink(XObject graph, XObject from, int32_t fromChannel, XObject to,
                           int32_t toChannel) {
  return XCOM_METHOD(graph, IKXCHANNELGRAPH_SLOT_DELETELINK, IKxChannelGraphLinkFunc)(
      graph, from, fromChannel, to, toChannel);
}

KxResult IkxPlugChanCount(XObject graph, XObject item, int32_t channel, int32_t forward,
                          int32_t *count) {
  int32_t slot = forward ? IKXCHANNELGRAPH_SLOT_FWDCOUNT : IKXCHANNELGRAPH_SLOT_REVCOUNT;
  return XCOM_METHOD(graph, slot, IKxChannelGraphCountFunc)(graph, item, channel, count);
}

/* A link's far end is an object together with a channel here, so two out arguments come back where
   IkxPlugItemByIndex needs one. */
KxResult IkxPlugChanByIndex(XObject graph, XObject item, int32_t channel, int32_t forward,
                            int32_t index, XObject *other, int32_t *otherChannel) {
  int32_t slot = forward ? IKXCHANNELGRAPH_SLOT_FWDBYINDEX : IKXCHANNELGRAPH_SLOT_REVBYINDEX;
  return XCOM_METHOD(graph, slot, IKxChannelGraphByIndexFunc)(graph, item, channel, index, other,
                                                              otherChannel);
}

/* The graph's IKxSceneGraph (one reference), or null. */
static XObject SceneGraph(XObject graph) {
  XObject sg = NULL;
  XCOM_METHOD(graph, XCOM_SLOT_QUERY, XCOMQueryFunc)(graph, GUIDLookup(IKXSCENEGRAPH_IID_TEXT),
                                                      &sg);
  return sg;
}

/* The text is not copied. Its pointer is used by the caller after the IKxSceneGraph reference is
   gone, so the storage has to outlast that reference. */
KxResult IkxPlugGraphName(XObject graph, const char **name) {
  XObject sg = SceneGraph(graph);
  KxResult r = XCOM_METHOD(sg, IKXSCENEGRAPH_SLOT_NAME, IKxSceneGraphNameFunc)(sg, name);
  XObjectRelease(sg);
  return r;
}

KxResult IkxPlugGraphScene(XObject graph, XObject *scene) {
  /* The graph must offer IKxSceneGraph, since the slot is called straight through the answer. */
  XObject sg = SceneGraph(graph);
  KxResult r = XCOM_METHOD(sg, IKXSCENEGRAPH_SLOT_SCENE, IKxSceneGraphSceneFunc)(sg, scene);
  XObjectRelease(sg);
  return r;
}

KxResult IkxPlugGraphRootCount(XObject graph, int32_t *count) {
  XObject sg = SceneGraph(graph);
  KxResult r =
      XCOM_METHOD(sg, IKXSCENEGRAPH_SLOT_ROOTCOUNT, IKxSceneGraphRootCountFunc)(sg, count);
  XObjectRelease(sg);
  return r;
}

KxResult IkxPlugGraphRootByIndex(XObject graph, int32_t index, XObject *item) {
  XObject sg = SceneGraph(graph);
  KxResult r = XCOM_METHOD(sg, IKXSCENEGRAPH_SLOT_ROOTBYINDEX, IKxSceneGraphRootByIndexFunc)(
      sg, index, item);
  XObjectRelease(sg);
  return r;
}

/* Counts every root but stores only what fits: with three roots and max 2, items[0] and items[1]
   are filled and 3 is returned. A result above max therefore tells the caller that the list was
   cut short. */
int32_t IkxPlugGraphWalkRoots(XObject graph, void **items, int32_t max) {
  XObject sg = SceneGraph(graph);
  XObject item = NULL;
  int32_t n = 0;
  /* The next-root slot is given no previous item, so the place in the walk is kept behind sg; the
     same sg has to serve from the first root to the last. */
  KxResult r = XCOM_METHOD(sg, IKXSCENEGRAPH_SLOT_FIRSTROOT, IKxSceneGraphRootFunc)(sg, &item);
  while (r == 0 && item) {
    if (n < max)
      items[n] = item;
    n++;
    /* The entry in items holds no reference from here on and serves only to compare addresses. */
    XObjectRelease(item);
    /* Cleared so that a next call which stores nothing ends the loop instead of offering the
       released root again. */
    item = NULL;
    r = XCOM_METHOD(sg, IKXSCENEGRAPH_SLOT_NEXTROOT, IKxSceneGraphRootFunc)(sg, &item);
  }
  XObjectRelease(sg);
  return n;
}

/* The caller chooses the slot, and the cast checks nothing: it must be a slot with the
   IKxSvcTypeByNameFunc signature. */
KxResult IkxPlugTypeByName(XObject service, int32_t slot, const char *name, int32_t *code) {
  return XCOM_METHOD(service, slot, IKxSvcTypeByNameFunc)(service, name, code);
}

/* The count is the return value itself, not a result code with an out argument. */
int32_t IkxPlugTypeCount(XObject service, int32_t slot) {
  return XCOM_METHOD(service, slot, IKxSvcTypeCountFunc)(service);
}

KxResult IkxPlugTypeName(XObject service, int32_t slot, int32_t code, const char **name) {
  return XCOM_METHOD(service, slot, IKxSvcTypeNameFunc)(service, code, name);
}

KxResult IkxPlugWorldTransform(XObject service2, XObject item, double time, Matrix *rotation,
                               Vector *position) {
  return XCOM_METHOD(service2, IKXSVC2_SLOT_WORLDXFRM, IKxSvcWorldTransformFunc)(
      service2, item, time, rotation, position);
}

KxResult IkxPlugStdTransform(XObject service2, XObject item, int32_t kind, XObject *xfrm) {
  return XCOM_METHOD(service2, IKXSVC2_SLOT_STDXFRM, IKxSvcStdTransformFunc)(service2, item,
                                                                            kind, xfrm);
}

KxResult IkxPlugSetStdTransform(XObject service2, XObject item, int32_t kind, double x, double y,
                                double z) {
  return XCOM_METHOD(service2, IKXSVC2_SLOT_SETSTDXFRM, IKxSvcSetStdTransformFunc)(
      service2, item, NULL, kind, x, y, z);
}

/* The slot varies while the signature stays fixed, so one wrapper covers each slot of this type.
   The argument after item is always null here. */
KxResult IkxPlugAddTransform(XObject service2, int32_t slot, XObject item, int32_t kind,
                             const double *values, XObject *xfrm, int32_t *channel) {
  return XCOM_METHOD(service2, slot, IKxSvcAddTransformFunc)(service2, item, NULL, kind, values,
                                                            xfrm, channel);
}

KxResult IkxPlugLoadImage(XObject service3, XObject scene, const char *name, XObject *clip) {
  return XCOM_METHOD(service3, IKXSVC3_SLOT_LOADIMAGE, IKxSvcLoadImageFunc)(service3, scene, name,
                                                                           NULL, clip);
}

KxResult IkxPlugNoArgs(XObject service, int32_t slot) {
  return XCOM_METHOD(service, slot, IKxSvcReservedFunc)(service);
}
