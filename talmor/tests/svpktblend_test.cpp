// Blending and inverting the standard packets through their packet
// interfaces: a table gives, per packet, the fields each rule writes (mixed
// linearly in every mode, or combined under the mode as triples or single
// floats), whether an opacity of 1 copies the whole packet, and the fields
// inversion turns into 1 - value.  Every other byte must keep what it held.
// The rules no table can state (flags, indices, maxima, colours of zero
// amount) have tests of their own.
#include <stddef.h>
#include <string.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "faultinject.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSVecUnits, StopSVecUnits, true);

// The kind also fixes the width of a component, 8 bytes for kLinearD, 1 for kOther and 4 for the
// others, and every loop over a run steps by that width.
enum Kind {
  kLinear,   // floats mixed linearly whatever the mode
  kLinearD,  // doubles likewise
  kTriples,  // float triples: linearly under mode 0, else the float-run blend of 3
  kSingles,  // floats: linearly under mode 0, else one by one
  kInt,      // an integer blended as a single float and truncated
  kOther,    // written by a rule of its own (tested apart); not checked here
};
// A run covers neighbouring components from one offset on, and may reach over several named
// members as long as they lie next to each other without padding. A member inserted into such a
// stretch shifts what the run covers, so the table has to change with the structure.
struct FieldRun {
  size_t offset;
  int count;  // components (floats, doubles or one integer); bytes for kOther
  Kind kind;
};
// Only the start of the run is taken from the member; the count is written by hand and isn't
// checked against the member's size. That is what lets a run named after diffAmount cover 16
// floats.
#define RUN(T, field, count, kind) FieldRun{offsetof(T, field), count, kind}
#define OTHER(T, field) FieldRun{offsetof(T, field), (int)sizeof(((T *)nullptr)->field), kOther}

// What happens at opacity 1: a copy under mode 0 only, a copy under every mode, or no copy at all.
// A copied packet takes above's bytes in full, also those that no run lists.
enum Copy { kCopyMode0, kCopyAnyMode, kNoCopy };
// The blend runs serve three helpers: Random reads them as the layout of the data, Expected as the
// rules to apply, and Compare as the map of what may differ slightly and what to skip. A field
// missing from blend is therefore expected to stay untouched.
struct PacketRule {
  const char *name;
  Copy copy;
  std::vector<FieldRun> blend;
  std::vector<FieldRun> invert;  // kLinear: floats, kLinearD: doubles
};

const std::vector<PacketRule> &Rules() {
  // Built on the first call and kept, so both table tests walk the same rules and may hold
  // references into them.
  static const std::vector<PacketRule> rules = {
      {"sample.position", kCopyAnyMode,
       {RUN(SVPktPosition, wPos, 3, kLinearD), RUN(SVPktPosition, oPos, 3, kLinearD)},
       {}},
      {"sample.parms", kCopyMode0,
       {RUN(SVPktParms, diffColor, 3, kTriples), RUN(SVPktParms, specColor, 3, kTriples),
        RUN(SVPktParms, reflColor, 3, kTriples), RUN(SVPktParms, tranColor, 3, kTriples),
        RUN(SVPktParms, subsColor, 3, kTriples), RUN(SVPktParms, lumiColor, 3, kTriples),
        RUN(SVPktParms, exitColor, 3, kTriples), RUN(SVPktParms, clipColor, 3, kTriples),
        RUN(SVPktParms, anisoDir, 3, kTriples), RUN(SVPktParms, anisoDpdu, 3, kLinear),
        RUN(SVPktParms, anisoDpdv, 3, kLinear), RUN(SVPktParms, diffColorAmt, 3, kTriples),
        RUN(SVPktParms, subsColorAmt, 3, kTriples),
        RUN(SVPktParms, diffAmount, 16, kSingles),  // diffAmount to anisoVecV
        OTHER(SVPktParms, specExpU), OTHER(SVPktParms, specExpV),
        RUN(SVPktParms, specFresnel, 9, kSingles),  // specFresnel to subsPhase
        RUN(SVPktParms, reflRays, 1, kInt), RUN(SVPktParms, tranRays, 1, kInt),
        RUN(SVPktParms, subsSmps, 1, kInt), OTHER(SVPktParms, parmFlags),
        OTHER(SVPktParms, parmIndex), OTHER(SVPktParms, clearBump),
        OTHER(SVPktParms, materialModel), RUN(SVPktParms, coatRough, 2, kSingles),
        RUN(SVPktParms, projectionCulling, 8, kSingles)},
       {RUN(SVPktParms, diffColor, 3, kLinear)}},
      {"sample.parmsRecolor", kCopyMode0,
       {RUN(SVPktParmsRecolor, recolorOriginal, 3, kTriples),
        RUN(SVPktParmsRecolor, recolorFrom, 3, kTriples),
        RUN(SVPktParmsRecolor, recolorTo, 3, kTriples),
        RUN(SVPktParmsRecolor, materialMap, 3, kTriples)},
       {RUN(SVPktParmsRecolor, recolorOriginal, 12, kLinear)}},
      {"sample.parmsUE", kCopyMode0,
       {RUN(SVPktParmsUE, baseUE, 3, kTriples), RUN(SVPktParmsUE, emisUE, 3, kTriples),
        RUN(SVPktParmsUE, specUE, 2, kSingles)},
       {RUN(SVPktParmsUE, baseUE, 3, kLinear)}},
      {"sample.parmsUT", kCopyMode0,
       {RUN(SVPktParmsUT, utAlbedo, 3, kTriples), RUN(SVPktParmsUT, albedoUT, 3, kTriples),
        RUN(SVPktParmsUT, albedo2UT, 3, kTriples), RUN(SVPktParmsUT, emisUT, 3, kTriples),
        RUN(SVPktParmsUT, utColorB, 3, kTriples), RUN(SVPktParmsUT, utColorC, 3, kTriples),
        RUN(SVPktParmsUT, utColorD, 3, kTriples), RUN(SVPktParmsUT, utColorE, 3, kTriples),
        RUN(SVPktParmsUT, emisScaleUT, 7, kSingles)},
       {RUN(SVPktParmsUT, utAlbedo, 6, kLinear)}},
      {"sample.parmsGLTF", kCopyMode0,
       {RUN(SVPktParmsGLTF, gltfBaseColor, 3, kTriples),
        RUN(SVPktParmsGLTF, baseColorGLTF, 3, kTriples),
        RUN(SVPktParmsGLTF, gltfColorA, 3, kTriples), RUN(SVPktParmsGLTF, emisGLTF, 3, kTriples),
        RUN(SVPktParmsGLTF, gltfColorB, 3, kTriples), RUN(SVPktParmsGLTF, gltfColorC, 3, kTriples),
        RUN(SVPktParmsGLTF, gltfColorD, 3, kTriples), RUN(SVPktParmsGLTF, gltfColorE, 3, kTriples),
        RUN(SVPktParmsGLTF, gltfEmisStrength, 7, kSingles)},
       {RUN(SVPktParmsGLTF, gltfBaseColor, 6, kLinear)}},
      {"sample.stencil", kCopyMode0, {RUN(SVPktStencil, stencilValue, 1, kSingles)},
       {RUN(SVPktStencil, stencilValue, 1, kLinear)}},
      {"sample.volume", kCopyMode0,
       {RUN(SVPktVolume, volScatteringColor, 3, kTriples),
        RUN(SVPktVolume, volAbsorptionColor, 3, kTriples),
        RUN(SVPktVolume, volAmbientColor, 3, kTriples), RUN(SVPktVolume, volScattering, 2, kSingles),
        RUN(SVPktVolume, volScalarC, 2, kSingles)},
       {}},
      {"sample.fluid", kCopyMode0, {RUN(SVPktFluid, fluPressure, 3, kSingles)}, {}},
      {"sample.density", kCopyMode0, {RUN(SVPktDensity, volDensity, 3, kSingles)}, {}},
      {"texture.locator", kCopyMode0, {RUN(SVPktTxtrLocator, textureOffset, 3, kTriples)},
       {RUN(SVPktTxtrLocator, textureOffset, 3, kLinear)}},
      {"surface.normal", kCopyMode0,
       {RUN(SVPktSurfNormal, wNorm, 3, kLinear), RUN(SVPktSurfNormal, strandTangent, 3, kLinear),
        RUN(SVPktSurfNormal, nmapOffset, 3, kLinear), OTHER(SVPktSurfNormal, coatNormValid),
        RUN(SVPktSurfNormal, coatNorm, 3, kLinear), RUN(SVPktSurfNormal, coatOffset, 3, kLinear)},
       {}},
      {"sample.bump", kCopyMode0,
       {RUN(SVPktBump, bumpVector, 3, kLinearD), RUN(SVPktBump, bumpScale, 1, kLinear),
        RUN(SVPktBump, bumpAmp, 1, kLinear), RUN(SVPktBump, rndWidth, 1, kSingles)},
       {RUN(SVPktBump, bumpVector, 3, kLinearD), RUN(SVPktBump, bumpAmp, 1, kLinear)}},
      {"shade.components", kCopyMode0,
       {RUN(SVPktShadeComponents, diffuse, 3, kTriples), RUN(SVPktShadeComponents, diffDir, 3, kTriples),
        RUN(SVPktShadeComponents, diffInd, 3, kTriples), RUN(SVPktShadeComponents, diffUns, 3, kTriples),
        RUN(SVPktShadeComponents, specular, 3, kTriples),
        RUN(SVPktShadeComponents, reflection, 3, kTriples),
        RUN(SVPktShadeComponents, transparency, 3, kTriples),
        RUN(SVPktShadeComponents, subsurface, 3, kTriples),
        RUN(SVPktShadeComponents, luminosity, 3, kTriples), RUN(SVPktShadeComponents, illum, 3, kTriples),
        RUN(SVPktShadeComponents, illumDir, 3, kTriples),
        RUN(SVPktShadeComponents, illumInd, 3, kTriples),
        RUN(SVPktShadeComponents, illumUns, 3, kTriples),
        RUN(SVPktShadeComponents, volumeScattering, 3, kTriples),
        RUN(SVPktShadeComponents, volumeOpacity, 3, kTriples)},
       {}},
      {"shade.output", kCopyMode0, {RUN(SVPktShadeOutput, color, 3, kTriples)},
       {RUN(SVPktShadeOutput, color, 3, kLinear)}},
      {"shade.diffuse", kCopyMode0, {RUN(SVPktShadeColor, color, 3, kTriples)},
       {RUN(SVPktShadeColor, color, 3, kLinear)}},
      {"shade.specular", kCopyMode0, {RUN(SVPktShadeColor, color, 3, kTriples)},
       {RUN(SVPktShadeColor, color, 3, kLinear)}},
      {"shade.mirror", kCopyMode0, {RUN(SVPktShadeColor, color, 3, kTriples)},
       {RUN(SVPktShadeColor, color, 3, kLinear)}},
      {"shade.transparency", kCopyMode0, {RUN(SVPktShadeColor, color, 3, kTriples)},
       {RUN(SVPktShadeColor, color, 3, kLinear)}},
      {"shade.subsurface", kCopyMode0, {RUN(SVPktShadeColor, color, 3, kTriples)},
       {RUN(SVPktShadeColor, color, 3, kLinear)}},
      {"shade.luminosity", kCopyMode0, {RUN(SVPktShadeColor, color, 3, kTriples)},
       {RUN(SVPktShadeColor, color, 3, kLinear)}},
      {"displace", kCopyAnyMode,
       {RUN(SVPktDisplace, dispVector, 3, kLinear), RUN(SVPktDisplace, dispDist, 1, kLinear),
        RUN(SVPktDisplace, dispHeight, 1, kLinear), OTHER(SVPktDisplace, maxDisp),
        OTHER(SVPktDisplace, dispSet)},
       {OTHER(SVPktDisplace, dispVector), OTHER(SVPktDisplace, dispHeight)}},
      {"surfFlags", kNoCopy,
       {RUN(SVPktSurfFlags, alphaValue, 2, kSingles), RUN(SVPktSurfFlags, surfScalarC, 1, kSingles),
        OTHER(SVPktSurfFlags, surfFlagBits)},
       {}},
      {"fur", kCopyMode0,
       {RUN(SVPktFur, furScalarA, 5, kSingles), RUN(SVPktFur, furClumps, 3, kSingles),
        RUN(SVPktFur, furScalarD, 4, kSingles), RUN(SVPktFur, furScalarG, 4, kSingles),
        RUN(SVPktFur, furScalarJ, 2, kSingles)},
       {}},
  };
  return rules;
}

// Packets with neither blend nor invert: both leave the packet as it is.
const char *const kUntouched[] = {
    "sample.ray",    "sample.xfrm",     "sample.mask",    "sample.groupMask", "sample.driver",
    "sample.facet",  "sample.dissolve", "texture.input",  "texture.output",   "texture.value",
    "surface.smoothing", "shade.opacity", "shadeFog",     "particleSample",   "shaderType",
    "groupLayer",    "sample.clip"};

// The index is looked up by name on each call, so the tests don't depend on the order of the
// packets. The unit has to be running by then, which the environment above sees to.
XObject Ifc(const char *name) { return VPacketInterface("sample", VPacketOffset("sample", name)); }

// The call goes through the slot in the interface's method table, as a user of the packet would
// make it, with the interface itself as first argument. r is the result, a the packet below and b
// the one above; the tests take 0 as success.
KxResult Blend(XObject ifc, void *r, void *a, void *b, float t, int32_t mode) {
  return XCOM_METHOD(ifc, VPACKET_SLOT_BLEND, VPacketBlendMethod)(ifc, r, a, b, t, mode);
}
// Works in place: the packet passed in is also the result.
KxResult Invert(XObject ifc, void *p) {
  return XCOM_METHOD(ifc, VPACKET_SLOT_INVERT, VPacketDataMethod)(ifc, p);
}

using Bytes = std::vector<uint8_t>;
// Fills both the real and the expected result before a blend. A byte that the blend writes but no
// run lists then differs from the expected one.
const uint8_t kSentinel = 0xC3;

// Floats in (0.05, 1) in every word, doubles in double runs, small integers in integer runs.
Bytes Random(std::mt19937 &rng, size_t size, const PacketRule &rule) {
  // The lower bound keeps every amount above zero. With an amount of zero, the colour rule would
  // write into the input packets and the checks that they are unchanged would fail.
  std::uniform_real_distribution<float> unit(0.05f, 1.0f);
  Bytes p(size);
  // The first pass treats the whole packet as floats, so bytes outside the runs hold varied values
  // too and a wrongly copied one shows up.
  for (size_t i = 0; i + 4 <= size; i += 4) {
    float f = unit(rng);
    memcpy(&p[i], &f, 4);
  }
  // Doubles and integers go in after the float fill, since the fill would otherwise overwrite
  // them. In the inner loop the test of the kind is part of the condition, so runs of another kind
  // skip it.
  for (const FieldRun &run : rule.blend) {
    for (int k = 0; run.kind == kLinearD && k < run.count; k++) {
      double d = unit(rng);
      memcpy(&p[run.offset + 8 * k], &d, 8);
    }
    // Values from 0 to 16 are exact as floats, so only the blend itself and its truncation decide
    // the result.
    if (run.kind == kInt) {
      int32_t v = (int32_t)(rng() % 17);
      memcpy(&p[run.offset], &v, 4);
    }
  }
  return p;
}

// Copying the bytes avoids reading a float through a pointer into a byte array, which the aliasing
// rules of the language don't allow. The same goes for the three helpers below.
float F(const Bytes &p, size_t at) {
  float f;
  memcpy(&f, &p[at], 4);
  return f;
}
double D(const Bytes &p, size_t at) {
  double d;
  memcpy(&d, &p[at], 8);
  return d;
}
void PutF(Bytes &p, size_t at, float f) { memcpy(&p[at], &f, 4); }
void PutD(Bytes &p, size_t at, double d) { memcpy(&p[at], &d, 8); }

// What the rules make of below a and above b in result r.
void Expected(const PacketRule &rule, const Bytes &a, const Bytes &b, Bytes &r, float t,
              int32_t mode) {
  // r must arrive holding what the real result held before the blend: bytes outside the runs are
  // left as they are, and mode 18 also reads the old values.
  for (const FieldRun &run : rule.blend) {
    size_t o = run.offset;
    switch (run.kind) {
    case kLinear:
      // With 0.2 below, 0.8 above and t 0.3 this gives 0.2 + 0.6 * 0.3 = 0.38. The mode isn't
      // looked at.
      for (int k = 0; k < run.count; k++)
        PutF(r, o + 4 * k, F(a, o + 4 * k) + (F(b, o + 4 * k) - F(a, o + 4 * k)) * t);
      break;
    // t stays a float that is widened to double. The double constant 0.3 differs from the widened
    // 0.3f by about 1e-8, far more than the 1e-12 that Compare allows.
    case kLinearD:
      for (int k = 0; k < run.count; k++)
        PutD(r, o + 8 * k, D(a, o + 8 * k) + (D(b, o + 8 * k) - D(a, o + 8 * k)) * t);
      break;
    case kTriples:
      // Mode 18 needs all three components at once, so the triple goes to ColorBlendValue as a
      // unit. In the other modes each component is worked out alone.
      if (mode == 18) {
        // z starts from the result's present contents, so a component that ColorBlendValue didn't
        // write would keep its old value here just as in the packet.
        float x[3], y[3], z[3] = {F(r, o), F(r, o + 4), F(r, o + 8)};
        for (int k = 0; k < 3; k++)
          x[k] = F(a, o + 4 * k), y[k] = F(b, o + 4 * k);
        ColorBlendValue(z, x, y, t, 18);
        for (int k = 0; k < 3; k++)
          PutF(r, o + 4 * k, z[k]);
        break;
      }
      // A triple has a count of 3, so the loop for single floats handles it unchanged, including
      // the linear mix of mode 0.
      [[fallthrough]];
    case kSingles:
      for (int k = 0; k < run.count; k++) {
        float x = F(a, o + 4 * k), y = F(b, o + 4 * k);
        PutF(r, o + 4 * k, mode == 0 ? x + (y - x) * t : ScalarBlendValue(x, y, t, (uint32_t)mode));
      }
      break;
    case kInt: {
      int32_t x, y;
      memcpy(&x, &a[o], 4);
      memcpy(&y, &b[o], 4);
      // The mix is made in float and cut towards zero, not rounded: 3 below and 8 above at t 0.3
      // give 4.5, which is stored as 4.
      float v = mode == 0 ? (float)x + ((float)y - (float)x) * t
                          : ScalarBlendValue((float)x, (float)y, t, (uint32_t)mode);
      int32_t n = (int32_t)v;
      memcpy(&r[o], &n, 4);
      break;
    }
    case kOther:
      break;
    }
  }
}

// Compares got with want byte by byte outside the kOther runs, floats and doubles of
// the blended runs with a small tolerance (the linear mix may be formed either way).
void Compare(const PacketRule &rule, const Bytes &got, const Bytes &want, const char *what) {
  // Only the first byte of a float or double carries its mark. The bytes after it keep 0, but the
  // loop below steps over them and never compares them singly.
  std::vector<int> mark(got.size(), 0);  // 0 bytes, 1 float, 2 double, 3 skip
  for (const FieldRun &run : rule.blend) {
    int w = run.kind == kLinearD ? 8 : 4, kind = run.kind == kLinearD ? 2 : 1;
    // Integers keep mark 0, so their four bytes have to match exactly.
    if (run.kind == kInt)
      kind = 0;
    // The count of a kOther run is in bytes, so each byte gets the skip mark.
    if (run.kind == kOther) {
      for (int k = 0; k < run.count; k++)
        mark[run.offset + k] = 3;
      continue;
    }
    for (int k = 0; k < run.count; k++)
      mark[run.offset + (size_t)w * k] = kind;
  }
  // i moves on by the width of what was just compared. For three doubles at offset 0 it visits 0,
  // 8 and 16 and goes on at 24; a step of another size would land inside a value and compare parts
  // of it exactly.
  for (size_t i = 0; i < got.size();) {
    if (mark[i] == 1) {
      EXPECT_NEAR(F(got, i), F(want, i), 2e-6) << what << " float at " << i;
      i += 4;
    } else if (mark[i] == 2) {
      EXPECT_NEAR(D(got, i), D(want, i), 1e-12) << what << " double at " << i;
      i += 8;
    } else {
      // Bytes marked 3 fail this test and are passed over without a check.
      if (mark[i] == 0) {
        EXPECT_EQ(got[i], want[i]) << what << " byte " << i;
      }
      i++;
    }
  }
}

TEST(SVecPacketBlend, EachPacketBlendsItsFieldsAndKeepsTheRest) {
  std::mt19937 rng(62);
  // The cases sit at the edges of the copy rule: opacity 1 under mode 0 may copy, 0.999 must not,
  // and opacity 1 under modes 7 and 16 copies only the packets that copy in any mode. Mode 18
  // takes the path for whole triples, and the last case has an opacity of 0 under a mode other
  // than 0.
  const struct {
    int32_t mode;
    float t;
  } cases[] = {{0, 1.0f}, {0, 0.999f}, {0, 0.3f}, {6, 0.3f}, {9, 0.7f},
               {18, 0.6f}, {7, 1.0f}, {16, 1.0f}, {2, 0.0f}};
  for (const PacketRule &rule : Rules()) {
    XObject ifc = Ifc(rule.name);
    ASSERT_NE(ifc, nullptr) << rule.name;
    size_t size = (size_t)VPacketSize("sample", VPacketOffset("sample", rule.name));
    for (const auto &c : cases) {
      std::string what = std::string(rule.name) + " mode " + std::to_string(c.mode) + " t " +
                         std::to_string(c.t);
      Bytes a = Random(rng, size, rule), b = Random(rng, size, rule), r(size, kSentinel);
      // The expected result is worked out from these copies, so it stays right even if the blend
      // were to write into its inputs.
      Bytes a0 = a, b0 = b;
      ASSERT_EQ(Blend(ifc, r.data(), a.data(), b.data(), c.t, c.mode), 0) << what;
      EXPECT_EQ(a, a0) << what;  // amounts are not zero: the colour rule changes nothing
      EXPECT_EQ(b, b0) << what;
      // Under mode 7 at opacity 1, "displace" copies while "sample.parms" is blended field by
      // field; "surfFlags" is blended in all nine cases.
      bool copies = c.t == 1.0f && (rule.copy == kCopyAnyMode || (rule.copy == kCopyMode0 && c.mode == 0));
      if (copies) {
        // This compares every byte, also those of kOther runs and those in no run, with no
        // tolerance.
        EXPECT_EQ(r, b0) << what << ": the whole packet copied";
        continue;
      }
      Bytes want(size, kSentinel);
      Expected(rule, a0, b0, want, c.t, c.mode);
      Compare(rule, r, want, what.c_str());
    }
  }
}

TEST(SVecPacketBlend, InversionTurnsTheListedFields) {
  std::mt19937 rng(1862);
  for (const PacketRule &rule : Rules()) {
    // The first run stands for the whole list: a list that opens with kOther has a rule that 1 -
    // value doesn't describe. An empty list is not skipped, and the packet must then come back
    // unchanged.
    if (!rule.invert.empty() && rule.invert[0].kind == kOther)
      continue;  // "displace": tested below
    XObject ifc = Ifc(rule.name);
    size_t size = (size_t)VPacketSize("sample", VPacketOffset("sample", rule.name));
    Bytes p = Random(rng, size, rule), want = p;
    for (const FieldRun &run : rule.invert)
      for (int k = 0; k < run.count; k++) {
        // Any kind other than kLinearD is taken as floats here, so an invert list must hold no
        // integers.
        if (run.kind == kLinearD)
          PutD(want, run.offset + 8 * k, 1.0 - D(p, run.offset + 8 * k));
        else
          PutF(want, run.offset + 4 * k, 1.0f - F(p, run.offset + 4 * k));
      }
    ASSERT_EQ(Invert(ifc, p.data()), 0) << rule.name;
    // No tolerance is needed, because 1 - value is a single subtraction that gives the same bits
    // on both sides.
    EXPECT_EQ(p, want) << rule.name;
  }
  for (const char *name : kUntouched) {
    XObject ifc = Ifc(name);
    ASSERT_NE(ifc, nullptr) << name;
    size_t size = (size_t)VPacketSize("sample", VPacketOffset("sample", name));
    // Three different fills tell the buffers apart, so a changed byte shows which packet it came
    // from. The blend runs at opacity 1 under mode 0, the case in which most of the packets in the
    // table copy everything.
    Bytes a(size, 0x11), b(size, 0x22), r(size, kSentinel);
    EXPECT_EQ(Blend(ifc, r.data(), a.data(), b.data(), 1.0f, 0), 0) << name;
    EXPECT_EQ(Invert(ifc, b.data()), 0) << name;
    EXPECT_EQ(r, Bytes(size, kSentinel)) << name;
    EXPECT_EQ(b, Bytes(size, 0x22)) << name;
  }
}

// Gives six colours the same grey and their six amounts the same value, with all other fields
// zero. A test then changes just the fields it is about.
SVPktParms Parms(float colour, float amount) {
  SVPktParms p;
  memset(&p, 0, sizeof p);
  // Both pointers start at the first member and walk on into those after it: triple i from
  // diffColor belongs to float i from diffAmount. This relies on both groups lying in the same
  // order without gaps.
  float *c = p.diffColor, *amt = &p.diffAmount;
  for (int i = 0; i < 6; i++) {
    c[3 * i] = c[3 * i + 1] = c[3 * i + 2] = colour;
    amt[i] = amount;
  }
  return p;
}

// The first blend writes to a separate result; the later ones pass below as both the result and
// the lower input. Blending in place must therefore work, which the table test doesn't try.
TEST(SVecPacketBlend, MaterialParametersFollowTheirOwnRules) {
  XObject ifc = Ifc("sample.parms");
  // A colour whose amount is zero takes the other's: red below with no
  // amount under blue gives blue, and below is blue afterwards.
  SVPktParms below = Parms(0.5f, 1.0f), above = Parms(0.5f, 1.0f);
  below.diffAmount = 0.0f;
  below.diffColor[0] = 1, below.diffColor[1] = 0, below.diffColor[2] = 0;
  above.diffColor[0] = 0, above.diffColor[1] = 0, above.diffColor[2] = 1;
  above.specAmount = 0.0f;  // and the other way round: above takes below's
  // 0.9 marks above's own value, so that its replacement by below's 0.5 can be seen.
  above.specColor[1] = 0.9f;
  SVPktParms r = below;
  ASSERT_EQ(Blend(ifc, &r, &below, &above, 0.5f, 0), 0);
  // After the colour rule both inputs hold the same blue, so the mix returns it exactly at any
  // opacity. Without the rule, red would be 0.5 here.
  EXPECT_EQ(r.diffColor[0], 0.0f);
  EXPECT_EQ(r.diffColor[2], 1.0f);
  // The rule writes into the input packets themselves, so a caller can't count on them being
  // unchanged after a blend.
  EXPECT_EQ(below.diffColor[2], 1.0f);
  EXPECT_EQ(above.specColor[1], 0.5f);
  EXPECT_EQ(r.specColor[1], 0.5f);
  // The amounts are still mixed as usual: 0 + (1 - 0) * 0.5.
  EXPECT_FLOAT_EQ(r.diffAmount, 0.5f);

  // Roughness 4 clamps to 1.96 for the exponents only.
  below = Parms(0.5f, 1.0f), above = below;
  below.rough = above.rough = 4.0f;
  ASSERT_EQ(Blend(ifc, &below, &below, &above, 0.5f, 0), 0);
  EXPECT_EQ(below.rough, 4.0f);
  // 1.4 is the square root of the clamped 1.96, so the power is 4 + 10 * (1 - 1.4) = 0 and the
  // exponent comes out as 1.
  EXPECT_FLOAT_EQ(below.specExpU, (float)exp2(4 + 10 * (1 - 1.4)));
  EXPECT_EQ(below.specExpU, below.specExpV);

  // Flags, clear-bump and model: below's under 0.5; above's (flags merged) from 0.5.
  struct Row {
    // 0.49 and 0.5 sit on both sides of the switch, and 0.5 itself already belongs to above. The
    // merged value is 0x20D0FFFD: the mask drops some of below's bits, then above's bits are
    // added.
    float t;
    uint32_t flags, clearBump;
    int32_t model;
  } rows[] = {
      {0.49f, 0xFFFFFFFFu, 7, 3},
      {0.5f, (0xFFFFFFFFu & 0x20D0FFFCu) | 0x00000101u, 9, 6},
      {0.75f, (0xFFFFFFFFu & 0x20D0FFFCu) | 0x00000101u, 9, 6},
  };
  for (const Row &row : rows) {
    below = Parms(0.5f, 1.0f), above = below;
    // With every bit set below, each bit that the merge clears becomes visible.
    below.parmFlags = 0xFFFFFFFFu, below.clearBump = 7, below.materialModel = 3;
    above.parmFlags = 0x00000101u, above.clearBump = 9, above.materialModel = 6;
    ASSERT_EQ(Blend(ifc, &below, &below, &above, row.t, 0), 0);
    EXPECT_EQ(below.parmFlags, row.flags) << row.t;
    EXPECT_EQ(below.clearBump, row.clearBump) << row.t;
    EXPECT_EQ(below.materialModel, row.model) << row.t;
  }

  // The index: above's fills a result without one, never replaces one, and -1 never fills.
  struct IndexRow {
    // Since the blend is in place, below's index is also the one the result holds beforehand. The
    // opacity of 0.3 shows that the index doesn't wait for 0.5 as the flags do.
    int32_t result, above, want;
  } indices[] = {{-1, 4, 4}, {2, 4, 2}, {-1, -1, -1}, {3, -1, 3}};
  for (const IndexRow &row : indices) {
    below = Parms(0.5f, 1.0f), above = below;
    below.parmIndex = row.result;
    above.parmIndex = row.above;
    ASSERT_EQ(Blend(ifc, &below, &below, &above, 0.3f, 0), 0);
    EXPECT_EQ(below.parmIndex, row.want) << row.result << " " << row.above;
  }
}

TEST(SVecPacketBlend, SurfaceFlagsNormalsAndDisplacement) {
  // "surfFlags" never copies: settings stay, flags merge from opacity 0.5.
  XObject ifc = Ifc("surfFlags");
  SVPktSurfFlags a, b, r;
  memset(&a, 0, sizeof a);
  memset(&b, 0, sizeof b);
  a.surfFlagBits = 0xFFFFFFFFu;
  b.surfFlagBits = 0x2u;
  b.shadingRate = 3.0f;
  strcpy(b.effectName, "above");
  // Bytes of 0x5A stand for settings already in the result. If the packet were copied at opacity
  // 1, effectName would begin with the "a" of "above".
  memset(&r, 0x5A, sizeof r);
  ASSERT_EQ(Blend(ifc, &r, &a, &b, 1.0f, 0), 0);
  // The result is 0x20D0F0CE. The mask is not the one used for the material flags, so the two
  // can't be shared.
  EXPECT_EQ(r.surfFlagBits, (0xFFFFFFFFu & 0x20D0F0CCu) | 0x2u);
  EXPECT_NE(r.shadingRate, 3.0f);
  EXPECT_EQ(r.effectName[0], 0x5A);
  // r still holds the merged flags from the blend before, so getting all bits back proves that
  // below's flags are written, not just left in place.
  ASSERT_EQ(Blend(ifc, &r, &a, &b, 0.4f, 0), 0);
  EXPECT_EQ(r.surfFlagBits, 0xFFFFFFFFu);

  // "surface.normal": the coat-normal flag is taken, not mixed.
  ifc = Ifc("surface.normal");
  SVPktSurfNormal na, nb, nr;
  memset(&na, 0, sizeof na);
  memset(&nb, 0, sizeof nb);
  na.coatNormValid = 0;
  nb.coatNormValid = 1;
  nr = na;
  // Mode 7 is used to show that the switch at 0.5 doesn't depend on the mode.
  ASSERT_EQ(Blend(ifc, &nr, &na, &nb, 0.49f, 7), 0);
  EXPECT_EQ(nr.coatNormValid, 0);
  ASSERT_EQ(Blend(ifc, &nr, &na, &nb, 0.5f, 7), 0);
  EXPECT_EQ(nr.coatNormValid, 1);

  // "displace": limits take the larger value; inversion against the limit.
  ifc = Ifc("displace");
  SVPktDisplace da, db, dr;
  memset(&da, 0, sizeof da);
  memset(&db, 0, sizeof db);
  // A linear mix at 0.25 would give 2 - 1.5 * 0.25 = 1.625; the larger limit, 2, is expected
  // instead.
  da.maxDisp = 2.0f, db.maxDisp = 0.5f;
  // Only above is set and the opacity is 0.25, yet the result must be set: there is no switch at
  // 0.5 for this flag.
  da.dispSet = 0, db.dispSet = 1;
  da.dispHeight = 1.0f;
  dr = da;
  ASSERT_EQ(Blend(ifc, &dr, &da, &db, 0.25f, 3), 0);
  EXPECT_EQ(dr.maxDisp, 2.0f);
  EXPECT_EQ(dr.dispSet, 1);
  // 1 + (0 - 1) * 0.25, the linear mix, although the mode is 3.
  EXPECT_FLOAT_EQ(dr.dispHeight, 0.75f);
  struct Row {
    // The new height is the limit minus the old one, and a limit of 0 counts as 1. The vector
    // grows by new over old height: 2 - 0.5 = 1.5, and 1.5 / 0.5 = 3. An old height of 0 has no
    // such ratio, so the vector keeps its length.
    float maxDisp, height, wantHeight, scale;
  } rows[] = {{2.0f, 0.5f, 1.5f, 3.0f}, {0.0f, 0.25f, 0.75f, 3.0f},
              {2.0f, 0.0f, 2.0f, 1.0f}, {0.0f, 0.0f, 1.0f, 1.0f}};
  for (const Row &row : rows) {
    SVPktDisplace d;
    memset(&d, 0, sizeof d);
    d.maxDisp = row.maxDisp;
    d.dispHeight = row.height;
    d.dispVector[0] = 0.1f, d.dispVector[1] = -0.2f, d.dispVector[2] = 0.4f;
    ASSERT_EQ(Invert(ifc, &d), 0);
    EXPECT_FLOAT_EQ(d.dispHeight, row.wantHeight) << row.maxDisp << " " << row.height;
    EXPECT_FLOAT_EQ(d.dispVector[0], 0.1f * row.scale);
    EXPECT_FLOAT_EQ(d.dispVector[2], 0.4f * row.scale);
  }
}

TEST(SVecPacketBlend, RecolouringResetAndTheFreshLocator) {
  XObject ifc = Ifc("sample.parmsRecolor");
  float p[12];
  // Cleared first, so the ones found afterwards can only come from the reset.
  memset(p, 0, sizeof p);
  ASSERT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_RESET, VPacketDataMethod)(ifc, p), 0);
  for (float v : p)
    EXPECT_EQ(v, 1.0f);
  // Inverting a fresh locator leaves its offset at 0.5.
  ifc = Ifc("texture.locator");
  SVPktTxtrLocator l;
  ASSERT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_INIT, VPacketDataMethod)(ifc, &l), 0);
  // The init sets the offset to 0.5, and 1 - 0.5 is 0.5 again.
  ASSERT_EQ(Invert(ifc, &l), 0);
  EXPECT_EQ(l.textureOffset[0], 0.5f);
  EXPECT_EQ(l.textureOffset[2], 0.5f);
  // Packets without reset get zero bytes.
  ifc = Ifc("shade.output");
  // 124 is the full size of "shade.output". The buffer starts non-zero so that a byte the reset
  // missed would show.
  Bytes o(124, 0x77);
  ASSERT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_RESET, VPacketDataMethod)(ifc, o.data()), 0);
  EXPECT_EQ(o, Bytes(124, 0));
}

}  // namespace
