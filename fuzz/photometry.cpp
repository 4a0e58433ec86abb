/*
** Fuzzing harness: the photometric loader "IES", which reads the luminaire
** files of photometric lights.  The input is the file itself.  When it
** loads, the image must be the loader's size of single-channel floats,
** every pixel finite and not negative; the attributes "LightMap.Lumens",
** "Luminaire.Width" and "Luminaire.Height" finite and not negative; and,
** with flux, the pixels must average 1 over the sphere (their sum times
** each row's solid angle 4 pi).  A file the loader refuses must be refused
** again.  What another loader makes of a file (a Targa one may hold a
** "TILT=" line too) is not checked here.
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/image.h>
#include <brevik/xcom.h>

#include "fuzz.h"

namespace {

char gPath[512];

void Check(Image image, const uint8_t *, size_t) {
  const int32_t W = ImageWidth(image), H = ImageHeight(image);
  if (W != PHOTOMETRY_IMAGE_WIDTH || H != PHOTOMETRY_IMAGE_HEIGHT ||
      ImageGetFormat(image) != IMAGE_GREYFP)
    FuzzFail("a photometric image is not the loader's size of grey floats");
  const char *names[3] = {"LightMap.Lumens", "Luminaire.Width", "Luminaire.Height"};
  double values[3] = {-1, -1, -1};
  for (int k = 0; k < 3; k++)
    if (ImageFindAttribute(image, names[k], "float", &values[k]) < 0 || !isfinite(values[k]) ||
        values[k] < 0.0)
      FuzzFail("a photometric attribute is missing, not finite or negative");
  double sum = 0.0;
  for (int32_t y = 0; y < H; y++) {
    double row = 0.0;
    for (int32_t x = 0; x < W; x++) {
      float p[4] = {0, 0, 0, 0};
      ImageGetPixel(image, x, y, IMAGE_GREYFP, p);
      if (!isfinite(p[0]) || p[0] < 0.0f)
        FuzzFail("a photometric pixel is not finite or negative");
      row += p[0];
    }
    sum += row * 2.0 * M_PI / W * (cos(M_PI * y / H) - cos(M_PI * (y + 1) / H));
  }
  if (values[0] > 0.0 ? fabs(sum - 4.0 * M_PI) > 1e-3 * 4.0 * M_PI : sum != 0.0)
    FuzzFail("the pixels of a luminaire do not average 1 over the sphere");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  if (!ImageStartup())
    FuzzFail("the image system did not start");
  snprintf(gPath, sizeof gPath, "%s/input.ies", FuzzScratchFolder());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzLoadImageFile(gPath, IMAGE_IES_FORMAT, data, size, Check);
  return 0;
}
