// Test support of the transform system: a scene core with the transform
// packages, types and modifiers, a located test type below the core
// transform type, the unit's "cinema-db" listener, and small helpers to
// store transform values and read matrices.
#ifndef TALMOR_TESTS_XFRMTEST_H
#define TALMOR_TESTS_XFRMTEST_H

#include <stdint.h>

#include <array>
#include <vector>

#include <brevik/matrix4.h>
#include <talmor/iloc.h>

#include "faultinject.h"
#include "scenetest.h"

using Mat4 = std::array<double, 16>;

Mat4 ToMat(const Matrix4 &m);
Matrix4 FromMat(const Mat4 &a);
// Row vector p times m (with the translation).
std::array<double, 3> Apply(const Matrix4 &m, double x, double y, double z);
// Largest absolute element difference.
double MaxDiff(const Matrix4 &a, const Matrix4 &b);

class XfrmTest : public SceneTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new item of the located test type ("xfrmTestLoc", below type 24).
  CineItem *NewLocator();
  std::vector<CineItem *> Stack(CineItem *owner) const;
  CineAction *Setup() const { return CineActionGetDefault(scene, CINE_ACTION_SETUP); }
  // Constants in the setup action, each in an undo block of its own.
  void SetFloat(CineItem *on, int32_t channel, double value);
  void SetVec(CineItem *on, double x, double y, double z);  // channels 2 to 4
  void SetInt(CineItem *on, int32_t channel, int32_t value);
  void SetMatrix(CineItem *on, int32_t channel, const Matrix4 &m);
  // A context on the setup action at time 0, evaluated (destroyed by the fixture).
  CineEval *Eval();
  Matrix4 Channel(CineItem *on, int32_t channel);
  // The transform of the kind, added in an undo block.
  CineItem *Add(CineItem *owner, XfrmStdKind kind);

  Cinema *scene = nullptr;
  int32_t locType = 0;
  std::vector<CineEval *> evals_;

 private:
  static void Listener(void *key, void *clientData, uint32_t event, uint64_t data);
};

#endif
