// Test support of the layer types that read images (image map, matcap,
// projection) and of the other built-in layer kinds: the shade unit with
// the clip unit, images written by Pillow from numpy arrays, still clips
// showing them, layers with stored channels and their type's evaluator
// made by a test modifier in a fresh evaluation.
#ifndef TALMOR_TESTS_LAYERKINDTEST_H
#define TALMOR_TESTS_LAYERKINDTEST_H

#include <stdint.h>

#include <string>
#include <vector>

#include <talmor/shade.h>
#include <talmor/svpacket.h>

#include "shadetest.h"
#include "svectest.h"
#include "testfiles.h"

// The scene program with the sample vectors, the shade and clip units,
// colour mappings and MIP maps started, and the render scene's packets ("camera.frustum"
// among them) defined, for the whole program, so that their registrations
// are made once (each test's starts and stops only count).  For
// AddStartedEnvironment.
int32_t StartLayerKindProgram();
void StopLayerKindProgram();

class LayerKindTest : public ShadeSceneTest {
 protected:
  void SetUp() override;

  // Writes an image file of the folder with Pillow: expr is a Python
  // expression over numpy (np) giving an h x w x channels uint8 array;
  // the name's extension picks the format.  The file's path.
  std::string WriteImage(const char *name, const std::string &expr);
  // A still clip of the file, without colour conversion.
  CineItem *Still(const std::string &file);
  // A new item of the named type.
  CineItem *Item(const char *type);
  // Stored values of the setup action, by channel name.
  void Set(CineItem *item, const char *channel, double value);
  void SetInt(CineItem *item, const char *channel, int32_t value);
  void SetText(CineItem *item, int32_t channel, const char *text);
  // A render item type (code 9) of the name whose "sampleVec" holds an object, defined once per
  // life of the object model (a run may restart it between cases).
  static int32_t ObjectRenderType(const char *name);
  // A "sample" vector holding every standard packet, "camera.frustum" and
  // "renderBucket", each as its packet's start leaves it.
  static GVRef NewSample();

  // The layer types given their own modifiers (DefineEvaluatorModifier) in
  // SetUp: Evaluator answers their type's evaluator.
  std::vector<const char *> types;
  ScratchDir dir{"layerkind"};
};

#endif
