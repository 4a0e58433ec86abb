/*
** Fuzzing harness: the image store.  The input is an "imagarch" store file.
** Every key it lists is read for its metrics, read back at its stored size
** and at 16 (the images must have the sizes the metrics give), and made
** into a MIP map through a stack whose metrics name the key; the map is
** sampled at a few positions and widths.  Whatever the file holds, nothing
** may crash, overrun or leak; records that do not hold what their header
** promises are refused.
*/
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/iutils.h>
#include <brevik/recstore.h>
#include <brevik/xcom.h>

#include "fuzz.h"

namespace {

char gPath[512];
ImageMetrics gStackMetrics;

void ReleaseObject(void *object) { XObjectRelease(static_cast<XObject>(object)); }
void DestroyMap(void *map) { MIPmapDestroy(static_cast<MIPmap *>(map)); }
void DestroyKeys(void *keys) { StrHashDestroy(static_cast<StrHash *>(keys)); }

/* An image stack whose base node (the harness's own object) names the store
** and a key in its metrics. */
XObjectPair gBase[2];
EvalStack *gImageStack;

KxResult StackQuery(XObject, const GUID *iid, XObject *out) {
  if (GUIDCompare(iid, GUIDLookup(EVALFILTER_IID_TEXT)) == 0)
    *out = &gBase[0];
  else if (GUIDCompare(iid, GUIDLookup(IMAGEMETRICSPATH_IID_TEXT)) == 0)
    *out = &gBase[1];
  else
    return KXe_NOINTERFACE;
  return 0;
}
int32_t StackRef(XObject) { return 1; }
KxResult StackMetrics(XObject, ImageMetrics *out) {
  *out = gStackMetrics;
  return 0;
}
const char *StackKind(XObject) { return "fuzz.imgstore"; }
int32_t StackCompare(XObject, XObject) { return 2; }
KxResult StackUpdate(XObject, XObject) { return 0; }
KxResult StackIdent(XObject, const char **out) {
  *out = NULL;
  return KXe_NOTIMPL;
}
XCOMMethod gFilterMethods[] = {(XCOMMethod)StackQuery,   (XCOMMethod)StackRef,
                               (XCOMMethod)StackRef,     (XCOMMethod)StackKind,
                               (XCOMMethod)StackCompare, (XCOMMethod)StackUpdate,
                               (XCOMMethod)StackIdent};
XCOMMethod gStackMethods[] = {(XCOMMethod)StackQuery, (XCOMMethod)StackRef, (XCOMMethod)StackRef,
                              (XCOMMethod)StackMetrics, (XCOMMethod)StackMetrics};

struct Keys {
  const char *names[8];
  int count;
};

void Collect(void *data, const char *key, void *) {
  Keys *k = static_cast<Keys *>(data);
  if (k->count < 8)
    k->names[k->count++] = key;
}

void CheckSize(Image image, const ImageMetrics &m) {
  if (image && (ImageWidth(image) != m.width || ImageHeight(image) != m.height))
    FuzzFail("a stored image does not have the size its metrics give");
}

/* One key: metrics, images at two sizes, a map sampled; failures are the file's. */
void ReadKey(const char *key) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  ImageMetrics m;
  ImgStoreGetMetrics(gPath, key, 0, &m);
  Image full = ImgStoreGetImage(gPath, key, 0);
  CkptArm1(1, ReleaseObject, full);
  CheckSize(full, m);
  ImgStoreGetMetrics(gPath, key, 16, &m);
  Image small = ImgStoreGetImage(gPath, key, 16);
  CkptArm1(1, ReleaseObject, small);
  CheckSize(small, m);
  memset(&gStackMetrics, 0, sizeof gStackMetrics);
  snprintf(gStackMetrics.storePath, sizeof gStackMetrics.storePath, "%s", gPath);
  snprintf(gStackMetrics.storeKey, sizeof gStackMetrics.storeKey, "%s", key);
  ImageCacheMetricsInvalidate("");  /* the metrics of this key are read anew */
  MIPmap *map = MIPmapCreateStack(gImageStack, 0, 1, 2, 1.0f, 1.0f);
  CkptArm1(1, DestroyMap, map);
  const double at[][3] = {{0.5, 0.5, 0.0}, {-0.1, 0.3, 0.02}, {0.9, 1.2, 0.3}, {0.2, 0.7, 2.0}};
  for (const auto &p : at) {
    float out[4];
    MIPmapSample(map, p[0], p[1], p[2], out);
    MIPmapSample2(map, p[0], p[1], p[2], p[2] * 5, out);
  }
  CkptEnd();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  if (!ImageStartup() || !IUtilStartup())
    FuzzFail("the image utilities did not start");
  snprintf(gPath, sizeof gPath, "%s/input.isis", FuzzScratchFolder());
  gBase[0] = {gFilterMethods, NULL};
  gBase[1] = {gStackMethods, NULL};
  gImageStack = ImageStackCreate();
  ImageStackAddFilter(gImageStack, &gBase[0]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  /* The store's shared object of the last input goes: an update open of a
  ** missing file drops it and fails, so the next read opens the new file. */
  unlink(gPath);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
  } else {
    ManagedStoreOpen(ManagedStoreLookup(gPath, RECSTORE_KIND_IMAGES),
                     RECSTORE_UPDATE | RECSTORE_MUSTEXIST);
    CkptEnd();
  }
  FuzzWriteFile(gPath, data, size);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  StrHash *table = StrHashCreate(1);
  CkptArm1(1, DestroyKeys, table);
  ImgStoreGetKeys(gPath, table);
  Keys keys = {{}, 0};
  StrHashEnumerate(table, Collect, &keys);
  for (int i = 0; i < keys.count; i++)
    ReadKey(keys.names[i]);
  CkptEnd();
  return 0;
}
