/* The scene interfaces' test module: C callers of the scene, scene-asset and
** scene-reference method tables. */
#ifndef TALMOR_TESTS_IKXSCPLUGIN_H
#define TALMOR_TESTS_IKXSCPLUGIN_H

#include <talmor/ikxitem.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface iid (a GUID text) of obj with one reference, or null. */
XObject ScPlugQuery(XObject obj, const char *iidText);
int32_t ScPlugRelease(XObject obj);

/* IKxScene2 */
KxResult ScPlugFilename(XObject scene2, const char **name);
KxResult ScPlugParentScene(XObject scene2, XObject *out);
KxResult ScPlugEvalOrAction(XObject scene2, const char *name, double time, XObject *out);
KxResult ScPlugItemByName(XObject scene2, const char *name, XObject *out);
KxResult ScPlugCreateItem(XObject scene2, int32_t type, XObject *out);
KxResult ScPlugCachedList(XObject scene2, int32_t second, XObject *out);
KxResult ScPlugWorkPlanePos(XObject scene2, XObject view, Vector *out);
KxResult ScPlugAssets(XObject scene2, XObject *out);
uint32_t ScPlugRootType(XObject scene2);

/* IKxScene1 */
int32_t ScPlugS1Count(XObject scene1, const char *typeName);
KxResult ScPlugS1ByIndex(XObject scene1, const char *typeName, int32_t index, XObject *out);
const char *ScPlugS1Tag(XObject scene1, uint32_t code);
KxResult ScPlugS1LoadImage(XObject scene1, const char *name, int32_t *mode, XObject *out);

/* IKxTags */
KxResult ScPlugTagGet(XObject tags, uint32_t code, const char **text);
KxResult ScPlugTagSet(XObject tags, uint32_t code, const char *text);

/* IKxSceneAssets: slot 5, 6 or 7 for the texts. */
KxResult ScPlugAssetCount(XObject assets, int32_t *count);
KxResult ScPlugAssetItem(XObject assets, int32_t index, XObject *item);
KxResult ScPlugAssetText(XObject assets, int32_t slot, int32_t index, const char **text);
KxResult ScPlugAssetIsSeq(XObject assets, int32_t index);
KxResult ScPlugAssetGetPath(XObject assets, XObject item, const char *name, char *buffer,
                            int32_t size);
KxResult ScPlugAssetSetPath(XObject assets, XObject item, const char *name, const char *path);

#ifdef __cplusplus
}
#endif

#endif
