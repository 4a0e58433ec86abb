/*
 * Starts the units that envelopes need, builds envelopes from key tables, and turns envelopes and
 * gradients into bytes and back through memory streams. Saving and loading go through one pair of
 * templates, SaveInside and LoadInside, which wrap the data in an outer block, so both sides must
 * use the same block table. SaveInside itself expects that nothing is raised, while LoadInside
 * hands the code back for the test to judge.
 */
#include "gradtest.h"

#include <brevik/port.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>
#include <brevik/xcom.h>

#include "faultinject.h"

namespace {
// The entry with id 0 ends each table; LoadInside compares the block it finds with the id of entry
// 0.
const BlkDef kOuter[] = {{0x454E564C, "envelope"}, {0, nullptr}};
const BlkDef kGradOuter[] = {{0x47524144, "gradient"}, {0, nullptr}};
}  // namespace

// The undo system, recording without a limit.
static int32_t StartGradUndo() {
  if (!UndoSysStartup())
    return 0;
  UndoSysMasterEnable();
  UndoSysSetMax(-1);
  return 1;
}

int32_t StartGradUnits() {
  return StartInOrder(
      {{XCOMStartup, XCOMShutdown}, {StreamStartup, StreamShutdown}, {StartGradUndo, UndoSysShutdown}});
}

void StopGradUnits() {
  // The reverse of the order in StartGradUnits.
  UndoSysShutdown();
  StreamShutdown();
  XCOMShutdown();
}

// i must be an inner key: i = 0 would read y[-1], which Python takes as the last key. The handles
// a and b are a third of the key intervals. With x = 0, 3, 6 and y = 0, 0.5, 4, a = b = 1 and s =
// 4 / (6 - 1 - 1) = 1; the left handle would end at 0.5 - 1 = -0.5, below the first key, so s is
// cut to 0.5. A key level with or beyond a neighbour gets slope 0.
std::string SmoothSlopeScript(const char *script) {
  return std::string(R"PY(
def smooth_slope(x, y, i):
    vp, vi, vn = y[i-1], y[i], y[i+1]
    if vp == vn: return 0.0
    rng = abs(vp - vn); dd = vi - vp if vn > vp else vp - vi
    if dd <= 0 or dd >= rng: return 0.0
    a, b = (x[i] - x[i-1]) / 3, (x[i+1] - x[i]) / 3
    s = (vn - vp) / ((x[i+1] - x[i-1]) - a - b)
    if dd / rng > 0.5:
        if ((vi + s * b > vn) if vn > vp else (vi + s * b < vn)): s = (vn - vi) / b
    elif ((vi - s * a < vp) if vn > vp else (vi - s * a > vp)): s = (vi - vp) / a
    return s
)PY") + script;
}

Env *MakeEnv(const std::vector<KeySpec> &keys, int32_t interp, int32_t pre, int32_t post) {
  SuspendScope suspend;
  Env *env = EnvCreate(nullptr);
  EnvSetInterpolationDirect(env, interp);
  EnvSetPreBehaviorDirect(env, pre);
  EnvSetPostBehaviorDirect(env, post);
  for (const KeySpec &k : keys) {
    EnvKey *key = EnvAddKey(env, k.time, k.value);
    EnvKeySetSlopeType(env, key, 0, k.slopeType);
    // The slope of a KeySpec is ignored for the other slope types.
    if (k.slopeType == ENV_SLOPE_MANUAL)
      EnvKeySetSlopeValue(env, key, 0, k.slope);
  }
  return env;
}

Env *MakeEnvInt(const std::vector<std::pair<double, int32_t>> &keys) {
  SuspendScope suspend;
  Env *env = EnvCreateInt(nullptr);
  for (const auto &k : keys)
    EnvAddKeyInt(env, k.first, k.second);
  return env;
}

// The pointers are the envelope's own keys, so they last only as long as those keys do.
std::vector<EnvKey *> KeysOf(Env *env) {
  std::vector<EnvKey *> out;
  for (EnvKey *k = EnvFirstKey(env); k; k = EnvKeyNext(k))
    out.push_back(k);
  return out;
}

namespace {

struct Writer {
  // Declared before w, because members are initialised in this order and BlkWriteCreate needs the
  // open stream. The destructor goes the other way, block writer first.
  StrmWrite *stream = MemStrmWriteCreate(0);
  BlkWrite w;
  explicit Writer(int32_t form) : w(BlkWriteCreate(stream, form)) {}
  ~Writer() {
    BlkWriteDestroy(w);
    StrmWriteDestroy(stream);
  }
  std::string bytes() const {
    // The size is passed, so zero bytes of a binary form are kept.
    return stream->data ? std::string(static_cast<const char *>(stream->data), stream->size)
                        : std::string();
  }
};

struct Reader {
  StrmRead *stream;
  BlkRead r;
  Reader(const std::string &bytes, int32_t form)
      : stream(MemStrmReadCreate(bytes.data(), bytes.size(), 1)), r(BlkReadCreate(stream, form)) {}
  ~Reader() {
    BlkReadDestroy(r);
    StrmReadDestroy(stream);
  }
};

}  // namespace

namespace {

// Writes what write() writes inside the outer block; the bytes.
template <class F>
std::string SaveInside(const BlkDef *outer, int32_t form, F write) {
  Writer out(form);
  KxResult rc = Catch([&] {
    BlkWriteBlock(out.w, outer, 0);
    write(out.w);
    BlkWriteEnd(out.w);
  });
  // When write() raises, BlkWriteEnd is skipped, the test is marked failed and the bytes so far
  // are still returned.
  EXPECT_EQ(rc, 0);
  return out.bytes();
}

// Enters the outer block of bytes and runs read() in it; the code raised.
template <class F>
KxResult LoadInside(const BlkDef *outer, const std::string &bytes, int32_t form, F read) {
  Reader in(bytes, form);
  return Catch([&] {
    // If the outer block is not found, read() never runs and the code is still 0, so a test should
    // check the loaded object too.
    if (BlkFindBlock(in.r, outer, 0) == outer[0].id) {
      read(in.r);
      BlkReadEnd(in.r);
    }
  });
}

}  // namespace

std::string SaveForm(const Env *env, int32_t form) {
  return SaveInside(kOuter, form, [&](BlkWrite w) { EnvSave(env, w); });
}

std::string SaveText(const Env *env) { return SaveForm(env, BLK_FORM_TEXT); }

KxResult LoadForm(Env *env, const std::string &bytes, int32_t form) {
  return LoadInside(kOuter, bytes, form, [&](BlkRead r) { EnvLoad(env, r); });
}

std::string SaveGradForm(const Grad *grad, int32_t form) {
  return SaveInside(kGradOuter, form, [&](BlkWrite w) { GradSave(grad, w); });
}

KxResult LoadGradForm(Grad *grad, const std::string &bytes, int32_t form) {
  return LoadInside(kGradOuter, bytes, form, [&](BlkRead r) { GradLoad(grad, r); });
}
