// Test support of the shade unit: a scene core with the unit started and
// one scene, and a small builder of shader trees (layers of given type
// flags, parents, stored effects, "shadeLoc" links, folder roles).
#ifndef TALMOR_TESTS_SHADETEST_H
#define TALMOR_TESTS_SHADETEST_H

#include <stdint.h>

#include <talmor/shade.h>

#include "scenetest.h"

// What the render unit defines for a bucket in a sample: the wrapper
// object of the bucket interface and the "sample" packet "renderBucket"
// (each once).  Raises.
void DefineBucketPacket();

class ShadeSceneTest : public SceneTest {
 protected:
  // The unit started (with the sample-channel service offered), one scene.
  void SetUp() override;
  void TearDown() override;

  // A layer type of the flags whose items have a "textureLayer" view and
  // no callbacks (made once per flags value in a run).
  static int32_t LayerType(uint32_t flags);
  // A new item of the type, under parent when one is given.
  CineItem *Make(int32_t type, CineItem *parent = nullptr);
  // Stores the layer's "effect" text in the setup action.
  void SetEffect(CineItem *item, const char *text);
  // Links from to to in the scene's "shadeLoc" graph.
  void LinkLoc(CineItem *from, CineItem *to);
  // The scene's channel-link graph "chanLinks" (made when missing).
  static HyGraph *ChanLinks(Cinema *scene);
  // Gives a shader folder its role tag.
  static void Tag(CineItem *folder, const char *role);
  // The item's "textureLayer" view (one reference), and its methods.
  static XObject View(CineItem *item);
  static const TextureLayerMethods *Layer(XObject view) {
    return (const TextureLayerMethods *)view->methods;
  }

  // Replaces the layer modifier "$shader" by one that takes no item (until
  // the unit starts again), so that a test's own modifier writes "filter".
  // Raises.
  static void HoldLayerModifier();
  // Holds the layer modifier and defines a modifier "test.<type name>"
  // doing for the items of that layer type what the layer modifier does
  // with the type's evaluator alone: the base channels and the type's
  // inputs in, the type's evaluator out into "filter".  Raises.
  static void DefineEvaluatorModifier(const char *typeName);
  // What a layer's modifier put in its "filter", in a fresh evaluation of
  // the edit action (kept until the next call or the test's end).
  XObject Evaluator(CineItem *layer);
  static const TextureEvalMethods *M(XObject e) { return (const TextureEvalMethods *)e->methods; }

  Cinema *scene = nullptr;
  CineEval *eval = nullptr;

 public:
  // Where that modifier counts the evaluators that failed to be made while
  // a test sweeps allocation failures; when null each is a test failure.
  static int64_t *evaluatorFailures;
};

#endif
