// Test support of the grad unit: the units it needs, undo blocks, envelopes
// made from key tables, and the stored form of envelopes and gradients.
#ifndef TALMOR_TESTS_GRADTEST_H
#define TALMOR_TESTS_GRADTEST_H

#include <stdint.h>

#include <string>
#include <vector>

#include <brevik/blk.h>
#include <brevik/undo.h>
#include <talmor/grad.h>

#include "../../grad/gradint.h"

// Starts what the envelope code needs (objects, ports, streams, undo with
// recording on and an unlimited history); for AddStartedEnvironment.
int32_t StartGradUnits();
void StopGradUnits();

// An undo block open while the object lives.
class UndoScope {
 public:
  UndoScope() { UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr); }
  ~UndoScope() { UndoBlock_End(); }
  UndoScope(const UndoScope &) = delete;
  UndoScope &operator=(const UndoScope &) = delete;
};

// Undo suspended while the object lives (every edit made at once).
class SuspendScope {
 public:
  SuspendScope() { UndoSuspendInThreadBegin(); }
  ~SuspendScope() { UndoSuspendInThreadEnd(); }
  SuspendScope(const SuspendScope &) = delete;
  SuspendScope &operator=(const SuspendScope &) = delete;
};

// One key of a table: time, value, slope type of both sides, and for manual
// slopes the slope (both sides).
struct KeySpec {
  double time;
  double value;
  int32_t slopeType = ENV_SLOPE_SMOOTH;
  double slope = 0.0;
};

// Python for the oracles: smooth_slope(x, y, i), the smooth slope of the
// middle key i of keys at times x with values y (numpy arrays), within its
// handle limits.  SmoothSlopeScript puts it before a script.
std::string SmoothSlopeScript(const char *script);

// A floating-point envelope with the keys (undo suspended while it is made).
Env *MakeEnv(const std::vector<KeySpec> &keys, int32_t interp = ENV_INTERP_CURVE,
             int32_t pre = ENV_BEH_CONSTANT, int32_t post = ENV_BEH_CONSTANT);
// An integer envelope with (time, value) keys.
Env *MakeEnvInt(const std::vector<std::pair<double, int32_t>> &keys);

// The keys of an envelope in list order.
std::vector<EnvKey *> KeysOf(Env *env);

// The blocks EnvSave writes, inside a block "envelope", in the text form.
std::string SaveText(const Env *env);
// The same in a form (BLK_FORM_*); the bytes.
std::string SaveForm(const Env *env, int32_t form);
// EnvLoad of bytes of a form written as SaveForm writes; the code raised.
KxResult LoadForm(Env *env, const std::string &bytes, int32_t form);
// GradSave and GradLoad inside a block "gradient".
std::string SaveGradForm(const Grad *grad, int32_t form);
KxResult LoadGradForm(Grad *grad, const std::string &bytes, int32_t form);

#endif
