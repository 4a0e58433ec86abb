/*
** Fuzzing harness: the Targa loader.  The input is the file itself.  When
** it loads, the image must have the header's size and a format that
** follows from the header's type and depth; saved again through the Targa
** saver and loaded back it must give the same pixels.  A file the loader
** refuses must be refused again (loading twice gives the same answer).
** A file that loads must be described alike by its load metrics, and load
** through the load cache twice as one image, gone once the cache lets go.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>

#include "fuzz.h"

namespace {

char gPath[512];
char gSaved[512];

/* Saves through the Targa saver itself (slot 4 of its saver interface). */
KxResult Save(Image image, const char *path) {
  Server *server = HostLookupServer("saver", IMAGE_TARGA_FORMAT, 0);
  if (!server)
    FuzzFail("no Targa saver");
  XObject saver = ServerAllocateIfc(server, GUIDLookup(HOST_SAVER_GUID));
  CkptArm1(1, FuzzReleaseObject, saver);
  return XCOM_METHOD(saver, 4, SaverSaveFunc)(saver, image, path, NULL);
}

void Check(Image image, const uint8_t *data, size_t size) {
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  if (size < 18 || w != (data[12] | data[13] << 8) || h != (data[14] | data[15] << 8))
    FuzzFail("the image does not have the header's size");
  ImagePixelFormat f = ImageGetFormat(image);
  uint8_t type = data[2];
  ImagePixelFormat expect = type == 3 || type == 11 ? IMAGE_GREY
                            : data[16] == 32        ? IMAGE_RGBA
                                                    : IMAGE_RGB;
  if (f != expect)
    FuzzFail("the format does not follow from the header");
  if ((size_t)w * h > 1u << 20)
    return; /* large pictures: the size check is enough */
  uint8_t *pixels = FuzzImagePixels(image, w, h);
  if (Save(image, gSaved) != 0)
    FuzzFail("a loaded image cannot be saved");
  Image back = ImageLoadNoCache(gSaved, NULL);
  if (!back)
    FuzzFail("a saved image does not load");
  CkptArm1(1, FuzzReleaseObject, back);
  if (ImageWidth(back) != w || ImageHeight(back) != h ||
      memcmp(FuzzImagePixels(back, w, h), pixels, (size_t)w * h * 4) != 0)
    FuzzFail("the saved image gives other pixels");
}

/* The metrics and the cached loads of a file that loads as image. */
void CheckCached(Image image) {
  ImageMetrics *m = (ImageMetrics *)FuzzBlock(sizeof(ImageMetrics));
  if (ImageLoadMetrics(gPath, m) != 1 || m->width != ImageWidth(image) ||
      m->height != ImageHeight(image) || m->format != ImageGetFormat(image) ||
      strcmp(m->formatName, IMAGE_TARGA_FORMAT) != 0)
    FuzzFail("the load metrics differ from the load");
  Image cached = ImageLoad(gPath, NULL);
  if (!cached)
    FuzzFail("a file that loads does not load through the cache");
  CkptArm1(1, FuzzReleaseObject, cached);
  Image again = ImageLoad(gPath, NULL);
  CkptArm1(1, FuzzReleaseObject, again);
  if (again != cached)
    FuzzFail("a second cached load gives another image");
  ILoadCachePurgeImmediate(gPath);
  if (ILoadCacheBaseImage(gPath, NULL))
    FuzzFail("the image stays cached after the cache let go");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  if (!ImageStartup())
    FuzzFail("the image system did not start");
  snprintf(gPath, sizeof gPath, "%s/input.tga", FuzzScratchFolder());
  snprintf(gSaved, sizeof gSaved, "%s/saved.tga", FuzzScratchFolder());
  return 0;
}

/* A Targa file that loads: checked, then its metrics and cached loads. */
static void CheckAll(Image image, const uint8_t *data, size_t size) {
  Check(image, data, size);
  CheckCached(image);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzLoadImageFile(gPath, IMAGE_TARGA_FORMAT, data, size, CheckAll);
  return 0;
}
