/*
** Fuzzing harness: the PNG loader "PNG", which reads thumbnails of stored
** frames and any PNG file a scene names.  The input is the file itself.
** When it loads, the image must be grey, RGB or RGBA of a side within the
** loader's limits; saved again through the PNG saver and loaded back it
** must give the same pixels and the same texts (its text chunks, which
** the saver writes back whenever their keyword is valid).  A file the
** loader refuses must be refused again.  A file another loader takes (a
** text one may be a luminaire) is that loader's to check.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/image.h>
#include <brevik/xcom.h>

#include "fuzz.h"

namespace {

char gPath[512];
char gSaved[512];

void FreeTextArm(void *ds) { DStringFree((DString *)ds); }

/* Every string attribute of a must be one of b with the same text. */
void SameTexts(Image a, Image b) {
  DString ta, tb;
  DStringInit(&ta);
  DStringInit(&tb);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeTextArm, &ta);
  CkptArm1(1, FreeTextArm, &tb);
  int32_t n = AttribCount(a);
  if (n != AttribCount(b))
    FuzzFail("a saved image has another number of texts");
  for (int32_t i = 0; i < n; i++) {
    const char *name = AttribName(a, i);
    int32_t j = name ? AttribLookup(b, name) : -1;
    if (j < 0 || !AttribGetDString(a, i, &ta) || !AttribGetDString(b, j, &tb) ||
        strcmp(DStringString(&ta), DStringString(&tb)) != 0)
      FuzzFail("a text does not survive a save");
  }
  CkptEnd();
}

void Check(Image image, const uint8_t *, size_t) {
  int32_t w = ImageWidth(image), h = ImageHeight(image);
  ImagePixelFormat f = ImageGetFormat(image);
  if (w < 1 || h < 1 || (uint64_t)w * (uint64_t)h > (1u << 28))
    FuzzFail("a loaded image has a size outside the loader's limits");
  if (f != IMAGE_GREY && f != IMAGE_RGB && f != IMAGE_RGBA)
    FuzzFail("a loaded image is not grey, RGB or RGBA bytes");
  if ((size_t)w * h > 1u << 20)
    return; /* large pictures: the size check is enough */
  uint8_t *pixels = FuzzImagePixels(image, w, h);
  if (ImageSave2(image, IMAGE_PNG_FORMAT, gSaved, NULL) != 0)
    FuzzFail("a loaded image cannot be saved");
  Image back = ImageLoadNoCache(gSaved, NULL);
  if (!back)
    FuzzFail("a saved image does not load");
  CkptArm1(1, FuzzReleaseObject, back);
  if (ImageWidth(back) != w || ImageHeight(back) != h || ImageGetFormat(back) != f ||
      memcmp(FuzzImagePixels(back, w, h), pixels, (size_t)w * h * 4) != 0)
    FuzzFail("the saved image gives other pixels");
  SameTexts(image, back);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  if (!ImageStartup())
    FuzzFail("the image system did not start");
  snprintf(gPath, sizeof gPath, "%s/input.png", FuzzScratchFolder());
  snprintf(gSaved, sizeof gSaved, "%s/saved.png", FuzzScratchFolder());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzLoadImageFile(gPath, IMAGE_PNG_FORMAT, data, size, Check);
  return 0;
}
