/* Private header of the ikxitem unit (scene interfaces). */
#ifndef TALMOR_IKXITEM_IKXITEMINT_H
#define TALMOR_IKXITEM_IKXITEMINT_H

#include <stdint.h>

#include <brevik/xcom.h>

#include "talmor/item.h"

#ifndef IKXITEM_IID_TEXT
#define IKXITEM_IID_TEXT "7FF2D6D5-5E28-4650-93ED-89FF257F9629"
#endif

/* ---- Scenes, assets and references (ikxscene.cpp, ikxasset.cpp) ---- */
typedef KxResult (*IKxXRefPathFunc)(CineXRef *xref, const char *path);
typedef XObject (*IKxListCacheFunc)(Cinema *scene, void *first, void *second, CineItem *item,
                                    int32_t flag, int32_t *result);
typedef void (*IKxImportCleanupFunc)(Cinema *scene, const char *source);
IKxXRefPathFunc IKxXRefPathHook(void);
IKxListCacheFunc IKxListCacheHook(void);
IKxImportCleanupFunc IKxImportCleanupHook(void);
CineItem *IKxItemBehind(XObject object);
XObject IKxGraphToExport(CinemaGraph *graph);
KxResult IKxImageLoad(Cinema *scene, const char *name, int32_t *mode, XObject monitor, XObject *out);

void IKxSceneAddScene1(void);
void IKxSceneAddScene2(void);
void IKxAssetDefineObjects(void);
XObject IKxAssetsCreate(Cinema *scene);
XObject IKxXRefCreate(Cinema *scene);

#endif
