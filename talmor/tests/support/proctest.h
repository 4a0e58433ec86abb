// Test support of the procedural texture layers: a shade scene whose pattern
// types ("dots", "grid", "checker", "noise", "cellular", "wood", "weave",
// "ripples") and "gradient" get their evaluators through test modifiers,
// layers made from stored channel values, and one sample vector to evaluate
// them at texture positions.
#ifndef TALMOR_TESTS_PROCTEST_H
#define TALMOR_TESTS_PROCTEST_H

#include <stdint.h>

#include <map>

#include <talmor/shade.h>
#include <talmor/svpacket.h>

#include "shadetest.h"
#include "svectest.h"

class ProcLayerTest : public ShadeSceneTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new layer of the type with the channel values stored in the setup
  // action (channel index to value; integers stored as whole numbers).
  CineItem *Layer(const char *type, const std::map<int32_t, double> &values);
  // The layer's evaluator at a new evaluation of the edit action (borrowed:
  // it lives until the next call or the end of the test).
  XObject Evaluator(CineItem *item);
  // Evaluates e at the texture position for the projection axis; the
  // sample's "texture.input" may be changed first through input().
  SVPktTxtrOutput Run(XObject e, const float position[3], int32_t axis = 2);
  SVPktTxtrInput *Input() { return SVTxtrInputPacket(sample.get()); }
  static const TextureEvalMethods *M(XObject e) { return (const TextureEvalMethods *)e->methods; }

  CineEval *eval = nullptr;
  GVRef sample;
};

// The three channel values of a colour starting at channel c.
void PutColor(std::map<int32_t, double> *values, int32_t c, double r, double g, double b);

#endif
