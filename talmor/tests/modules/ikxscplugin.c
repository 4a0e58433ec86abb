/*
** The scene interfaces' test module: C against the public headers.  It
** reaches scenes and their assets only through the typed slot prototypes
** of talmor/ikxitem.h, so a slot in the wrong place or of the wrong type
** (a pointer cut to a result code) shows as a wrong result here.
*/
#include "ikxscplugin.h"

/* Turns an IID text into an interface pointer and then drives scenes, tags and scene assets by
   slot, handing results back untouched. ScPlugQuery yields a counted reference that the caller
   returns through ScPlugRelease. The other functions expect the interface whose table they index,
   because every interface has the same C type, XObject, and the compiler cannot tell them apart. */
XObject ScPlugQuery(XObject obj, const char *iidText) {
  XObject out = NULL;
  const GUID *iid = GUIDLookup(iidText);
  if (!obj || !iid)
    return NULL;
  /* Only a code below zero counts as failure; zero and positive codes hand out whatever the query
     stored. */
  if (XCOM_METHOD(obj, XCOM_SLOT_QUERY, XCOMQueryFunc)(obj, iid, &out) < 0)
    return NULL;
  return out;
}

int32_t ScPlugRelease(XObject obj) {
  /* A null object is accepted and answers 0, so a failed ScPlugQuery can be released without a
     test. */
  return obj ? XCOM_METHOD(obj, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(obj) : 0;
}

KxResult ScPlugFilename(XObject s, const char **name) {
  return XCOM_METHOD(s, 4, IKxSceneTextOutFunc)(s, name);
}

KxResult ScPlugParentScene(XObject s, XObject *out) {
  return XCOM_METHOD(s, 9, IKxSceneObjOutFunc)(s, out);
}

KxResult ScPlugEvalOrAction(XObject s, const char *name, double time, XObject *out) {
  return XCOM_METHOD(s, 13, IKxSceneActionFunc)(s, name, time, out);
}

KxResult ScPlugItemByName(XObject s, const char *name, XObject *out) {
  return XCOM_METHOD(s, 16, IKxSceneNameObjFunc)(s, name, out);
}

KxResult ScPlugCreateItem(XObject s, int32_t type, XObject *out) {
  return XCOM_METHOD(s, 21, IKxSceneTypeObjFunc)(s, type, out);
}

KxResult ScPlugCachedList(XObject s, int32_t second, XObject *out) {
  /* Slots 48 and 49 share a prototype, and any nonzero second picks 49. The arguments between the
     scene and the out pointer are fixed at 0, 0 and null. */
  return XCOM_METHOD(s, second ? 49 : 48, IKxSceneCachedListFunc)(s, 0, 0, NULL, out);
}

KxResult ScPlugWorkPlanePos(XObject s, XObject view, Vector *out) {
  return XCOM_METHOD(s, 47, IKxSceneWorkPosFunc)(s, view, out);
}

KxResult ScPlugAssets(XObject s, XObject *out) {
  return XCOM_METHOD(s, 50, IKxSceneObjOutFunc)(s, out);
}

uint32_t ScPlugRootType(XObject s) { return XCOM_METHOD(s, 3, IKxSceneCodeFunc)(s); }

int32_t ScPlugS1Count(XObject s, const char *typeName) {
  /* Slot numbers count within one interface: 4 is this count on IKxScene1, the file name on
     IKxScene2 and the setter on IKxTags. Passing the wrong interface compiles and calls a
     different method. */
  return XCOM_METHOD(s, 4, IKxScene1CountFunc)(s, typeName);
}

KxResult ScPlugS1ByIndex(XObject s, const char *typeName, int32_t index, XObject *out) {
  return XCOM_METHOD(s, 5, IKxScene1ByIndexFunc)(s, typeName, index, out);
}

const char *ScPlugS1Tag(XObject s, uint32_t code) {
  return XCOM_METHOD(s, 10, IKxScene1TagFunc)(s, code);
}

KxResult ScPlugTagGet(XObject t, uint32_t code, const char **text) {
  return XCOM_METHOD(t, 3, IKxTagsGetFunc)(t, code, text);
}

KxResult ScPlugTagSet(XObject t, uint32_t code, const char *text) {
  return XCOM_METHOD(t, 4, IKxTagsSetFunc)(t, code, text);
}

KxResult ScPlugAssetCount(XObject a, int32_t *count) {
  return XCOM_METHOD(a, IKXSCENEASSETS_SLOT_COUNT, IKxSceneAssetsCountFunc)(a, count);
}

KxResult ScPlugAssetItem(XObject a, int32_t index, XObject *item) {
  return XCOM_METHOD(a, IKXSCENEASSETS_SLOT_ITEM, IKxSceneAssetsItemFunc)(a, index, item);
}

KxResult ScPlugAssetText(XObject a, int32_t slot, int32_t index, const char **text) {
  /* The three text slots differ only in number, so the caller passes 5, 6 or 7; another slot would
     be called with the wrong signature. */
  return XCOM_METHOD(a, slot, IKxSceneAssetsTextFunc)(a, index, text);
}

KxResult ScPlugAssetIsSeq(XObject a, int32_t index) {
  return XCOM_METHOD(a, IKXSCENEASSETS_SLOT_ISSEQ, IKxSceneAssetsIsSeqFunc)(a, index);
}

KxResult ScPlugAssetGetPath(XObject a, XObject item, const char *name, char *buffer,
                            int32_t size) {
  return XCOM_METHOD(a, IKXSCENEASSETS_SLOT_GETPATH, IKxSceneAssetsGetPathFunc)(a, item, name,
                                                                               buffer, size);
}

KxResult ScPlugAssetSetPath(XObject a, XObject item, const char *name, const char *path) {
  return XCOM_METHOD(a, IKXSCENEASSETS_SLOT_SETPATH, IKxSceneAssetsSetPathFunc)(a, item, name,
                                                                               path);
}

KxResult ScPlugS1LoadImage(XObject s, const char *name, int32_t *mode, XObject *out) {
  return XCOM_METHOD(s, 16, IKxScene1LoadImageFunc)(s, name, mode, NULL, out);
}
