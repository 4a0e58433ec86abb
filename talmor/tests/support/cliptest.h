// Test support of the media clips: a scene core with the clip unit and
// colour management started, a scene, clip items with their stored
// values, evaluation contexts, pixels read back as floats, images written
// by ImageMagick from packed bytes, and a test colour mapping "halve"
// (image to working space: red, green and blue halved; the other way
// doubled).
#ifndef TALMOR_TESTS_CLIPTEST_H
#define TALMOR_TESTS_CLIPTEST_H

#include <stdint.h>

#include <string>
#include <vector>

#include <brevik/image.h>
#include <talmor/clip.h>

#include "faultinject.h"
#include "scenetest.h"
#include "testfiles.h"

class ClipTest : public SceneTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  CineAction *Setup() const { return CineActionGetDefault(scene, 0); }
  CineAction *Edit() const { return CineActionGetDefault(scene, 9); }

  // A new item of the named type in scene (or in s).
  CineItem *NewItem(const char *type, Cinema *s = nullptr);
  // Stored values of the setup action.
  void SetText(CineItem *item, const char *channel, const std::string &text);
  void SetInt(CineItem *item, const char *channel, int32_t value);
  void SetFloat(CineItem *item, const char *channel, double value);
  // A context on the edit action of scene (or of s) at time, evaluated;
  // destroyed by TearDown.
  CineEval *At(double time, Cinema *s = nullptr);
  // The item's "imageStack" in the context.
  EvalStack *StackOf(CineEval *context, CineItem *item);
  // A still clip of the file.
  CineItem *Still(const std::string &file);

  Cinema *scene = nullptr;
  ScratchDir dir{"clip"};
  std::vector<CineEval *> contexts;
};

// The pixels of an image as RGBA floats, rows top to bottom.
std::vector<float> Pixels(Image image);
// Writes a file with ImageMagick's convert from packed 8-bit RGBA bytes
// (width x height); path's extension picks the format.
void WriteRgba(const std::string &path, int32_t width, int32_t height, const std::string &bytes);
// Reproducible RGBA bytes.
std::string SomeRgba(int32_t width, int32_t height, uint32_t seed);
// The name of the test colour mapping.
extern const char *const kHalve;

#endif
