// Sky models, sun and black-body colour: the Hosek-Wilkie sky and sun and
// the Preetham sky against independent numpy evaluations of the published
// formulas over the same tables; D65 and illuminant A from the spectral
// paths; air mass and irradiance; set-up, reset and clean-up of models,
// their clamps and their allocation failures.
#include <brevik/sky.h>

#include <brevik/color.h>
#include <brevik/heap.h>
#include <brevik/vmath.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "../umath/skytables.h"
#include "../umath/spectrum_int.h"
#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"

namespace {

const double kDeg = M_PI / 180.0;

// Test cases that build models or sky states derive from this fixture; the SkyTables and SunColour
// cases work on tables and plain numbers and use TEST without it.
class SkyTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureCkptBlock(); }
};

struct ModelDeleter {
  // The order matters: the clean-up has to read the model to release its states, so the model's
  // own block goes last. unique_ptr skips the deleter for a null pointer, so a failed set-up is
  // harmless here, and a test may clean a model early because a second clean-up does nothing more.
  void operator()(SkyModel *m) const {
    SkyModelCleanup(m);
    FreeHeap(m, sizeof *m);
  }
};
using ModelPtr = std::unique_ptr<SkyModel, ModelDeleter>;

// The albedo is grey in RGB, but its XYZ components still differ from one another, which is why
// the oracle queries pass the model's albedoXYZ and not this number. The result is empty when the
// set-up returns null.
ModelPtr Model(double azimuth, double elevation, double turbidity, double albedo) {
  const double rgb[3] = {albedo, albedo, albedo};
  return ModelPtr(SkyModelSetup(azimuth, elevation, turbidity, rgb));
}

// The sun vector of a model, Y up.
void SunVector(const SkyModel *m, double s[3]) {
  // Azimuth 0 points along +Z and a quarter turn along +X. For azimuth 0 and elevation 30 degrees
  // the vector is (0, 0.5, 0.866). It has unit length for any pair of angles.
  s[1] = sin(m->elevation);
  s[0] = sin(m->azimuth) * cos(m->elevation);
  s[2] = cos(m->azimuth) * cos(m->elevation);
}

// A Y-up direction at zenith angle theta and azimuth phi (same convention).
void Direction(double theta, double phi, double d[3]) {
  // Theta is measured from the zenith, so it stands for pi/2 minus the elevation in SunVector. At
  // theta 0 the result is (0, 1, 0) whatever phi is.
  d[1] = cos(theta);
  d[0] = sin(phi) * sin(theta);
  d[2] = cos(phi) * sin(theta);
}

// ---- The oracle -----------------------------------------------------------------
// Reads the published tables, then queries; each query begins with its kind:
// 1 Hosek-Wilkie XYZ sky, 2 Preetham sky, 3 Hosek-Wilkie sun colour.
const char *kSkyOracle = R"(
import sys
import numpy as np
tok = sys.stdin.read().split()
pos = 0
def take(n):
    global pos
    a = np.array(tok[pos:pos + n], dtype=float)
    pos += n
    return a
cfg = take(3240).reshape(3, 1080); rad = take(360).reshape(3, 120)
scfg = take(11880).reshape(11, 1080); srad = take(1320).reshape(11, 120)
solar = take(19800).reshape(11, 1800); limb = take(66).reshape(11, 6)
cmf = take(243).reshape(81, 3); day = take(123).reshape(41, 3)
zen = take(24).reshape(2, 3, 4)
SRGB = np.array([[3.240479, -1.53715, -0.498535], [-0.969256, 1.875992, 0.041556],
                 [0.055648, -0.204043, 1.057311]])

def working_matrix():
    p = [(0.67, 0.33), (0.21, 0.71), (0.14, 0.08)]
    xw, yw = 0.3101, 0.3162
    C = np.array([[x / y, 1.0, (1 - x - y) / y] for x, y in p]).T
    W = np.array([xw / yw, 1.0, (1 - xw - yw) / yw])
    return np.linalg.inv(C * np.linalg.solve(C, W))

def cook(d, width, T, a, e):
    # the reference's cooking: blend albedo and turbidity blocks of quintic
    # control points in the cube root of the elevation (divisor 1.5707965)
    it = int(T)
    tr = T - it
    x = (e / 1.5707965) ** (1.0 / 3.0)
    w = np.array([(1 - x) ** 5, 5 * (1 - x) ** 4 * x, 10 * (1 - x) ** 3 * x ** 2,
                  10 * (1 - x) ** 2 * x ** 3, 5 * (1 - x) * x ** 4, x ** 5])
    blk = lambda al, t: d[al * 60 * width + (t - 1) * 6 * width:][:6 * width].reshape(6, width)
    r = (1 - a) * (1 - tr) * (w @ blk(0, it)) + a * (1 - tr) * (w @ blk(1, it))
    if it < 10:
        r += (1 - a) * tr * (w @ blk(0, it + 1)) + a * tr * (w @ blk(1, it + 1))
    return r

def hw(k, theta, gamma):
    expM = np.exp(k[4] * gamma)
    rayM = np.cos(gamma) ** 2
    mieM = (1 + np.cos(gamma) ** 2) / (1 + k[8] ** 2 - 2 * k[8] * np.cos(gamma)) ** 1.5
    return (1 + k[0] * np.exp(k[1] / (np.cos(theta) + 0.01))) * \
        (k[2] + k[3] * expM + k[5] * rayM + k[6] * mieM + k[7] * np.sqrt(np.cos(theta)))

def angles(d, s):
    d = d / np.linalg.norm(d)
    s = s / np.linalg.norm(s)
    return np.arccos(d[1]), np.arccos(np.clip(d @ s, -1, 1))

def reduce(xyz, M, g):
    c = M @ (xyz / xyz.sum())
    if c.min() < 0: c = c - c.min()
    s = c.max()
    c = c / s
    if g > 0 and g != 1: c = c ** (1 / g)
    return c, s

out = []
while pos < len(tok):
    kind = int(float(tok[pos])); pos += 1
    if kind == 1:
        T, e, ax, ay, az = take(5); d = take(3); s = take(3)
        theta, gamma = angles(d, s)
        xyz = []
        for c, a in enumerate((ax, ay, az)):
            k = cook(cfg[c], 9, T, a, e)
            r = cook(rad[c], 1, T, a, e)[0]
            xyz.append(hw(k, theta, gamma) * r)
            out += list(k) + [r]
        xyz = np.array(xyz)
        rgb = SRGB @ xyz
        if rgb.min() < 0: rgb = rgb - rgb.min()
        out += list(xyz) + list(rgb)
    elif kind == 2:
        T, e = take(2); d = take(3); s = take(3)
        theta, gamma = angles(d, s)
        P = np.array([[0.1787, -1.463], [-0.3554, 0.4275], [-0.0227, 5.3251], [0.1206, -2.5771],
                      [-0.067, 0.3703], [-0.0193, -0.2592], [-0.0665, 0.0008], [-0.0004, 0.2125],
                      [-0.0641, -0.8989], [-0.0033, 0.0452], [-0.0167, -0.2608], [-0.095, 0.0092],
                      [-0.0079, 0.2102], [-0.0441, -1.6537], [-0.0109, 0.0529]])
        perez = (P[:, 0] * T + P[:, 1]).astype(np.float32).astype(float).reshape(3, 5)
        Tp = min(max(T + 1.66, 1.645), 10.0)
        ts = np.pi / 2 - e
        F = lambda c, th, g: (1 + c[0] * np.exp(c[1] / np.cos(th))) * \
            (1 + c[2] * np.exp(c[3] * g) + c[4] * np.cos(g) ** 2)
        ratio = [F(c, theta, gamma) / F(c, 0.0, ts) for c in perez]
        chi = (4.0 / 9 - Tp / 120) * (np.pi - 2 * ts)
        Yz = ((4.0453 * Tp - 4.971) * np.tan(chi) - 0.2155 * Tp + 2.4192) * 1000
        tp, sp = np.array([Tp ** 2, Tp, 1]), np.array([ts ** 3, ts ** 2, ts, 1])
        x = tp @ zen[0] @ sp * ratio[1]
        y = tp @ zen[1] @ sp * ratio[2]
        den = 0.0241 + 0.2562 * x - 0.7341 * y
        M1 = (-1.3515 - 1.7703 * x + 5.9114 * y) / den
        M2 = (0.03 - 31.4424 * x + 30.0717 * y) / den
        spd = day[:, 0] + M1 * day[:, 1] + M2 * day[:, 2]
        rgb, _ = reduce(spd @ cmf[::2], SRGB, 1)
        out += [Yz * ratio[0] * 0.0702032] + list(rgb)
    else:
        T, e, ax, ay, az, theta, gamma, g = take(8)
        radius = 0.004450590083333333  # 0.51 degrees / 2, as the system states it
        tl, tf = int(T) - 1, T - int(T)
        if tl == 9: tl, tf = 8, 1.0
        el = np.pi / 2 - theta
        def piece(t, b):
            p = min(int((2 * el / np.pi) ** (1.0 / 3) * 45), 44)
            v = solar[b][180 * t + 4 * p:][:4]
            x = el - (p / 45.0) ** 3 * np.pi / 2
            return v[3] + v[2] * x + v[1] * x ** 2 + v[0] * x ** 3
        xyz, power = np.zeros(3), 0.0
        for i in range(16):
            lam = 400 + 20 * i
            a = cmf[(lam - 380) // 5] @ np.array([ax, ay, az])
            wl, wf = int((lam - 320) / 40), (lam % 40) / 40.0
            direct = (1 - tf) * ((1 - wf) * piece(tl, wl) + wf * piece(tl, wl + 1)) + \
                tf * ((1 - wf) * piece(tl + 1, wl) + wf * piece(tl + 1, wl + 1))
            ld = (1 - wf) * limb[wl] + wf * limb[wl + 1]
            u = np.sqrt(max(0.0, 1 - np.sin(gamma) ** 2 / np.sin(radius) ** 2))
            direct *= sum(ld[j] * u ** j for j in range(6))
            band = lambda b: hw(cook(scfg[b], 9, T, a, e), theta, gamma) * cook(srad[b], 1, T, a, e)[0]
            f = ((lam - 320) / 40.0) % 1.0
            sky = band(wl) if f < 1e-6 else (1 - f) * band(wl) + f * band(wl + 1)
            L = direct + sky
            xyz += cmf[(lam - 380) // 5] * L
            power += L
        rgb, s = reduce(xyz, working_matrix(), g)
        out += [power * s] + list(rgb)
print(" ".join("%.17g" % v for v in out))
)";

// The tables as the oracle reads them.
std::string OracleTables() {
  std::string s;
  // The stream has no names or separators, so the order and the counts here must match the take()
  // calls at the top of the oracle, 37056 numbers in all; one number too many or too few shifts
  // all that follows. A configuration of 1080 is 2 albedos by 10 turbidities by 6 control points
  // by 9 coefficients, and a radiance table of 120 is the same without the 9.
  AppendNumbers(&s, &kHWXYZConfig[0][0], 3240);
  AppendNumbers(&s, &kHWXYZRadiance[0][0], 360);
  AppendNumbers(&s, &kHWSpectralConfig[0][0], 11880);
  AppendNumbers(&s, &kHWSpectralRadiance[0][0], 1320);
  AppendNumbers(&s, &kHWSolar[0][0], 19800);
  AppendNumbers(&s, &kHWLimbDarkening[0][0], 66);
  AppendNumbers(&s, &kCIE1931[0][0], 243);
  AppendNumbers(&s, &kCIEDaylight[0][0], 123);
  AppendNumbers(&s, &kPreethamZenith[0][0][0], 24);
  return s;
}

void ExpectRel(double got, double want, double rel, const char *what) {
  // The tolerance scales with the reference: a want of 2000 at rel 1e-9 allows 2e-6. The floor of
  // 1e-300 keeps the bound above zero when want is 0, so there the result has to be zero for
  // practical purposes. A NaN on either side fails, because the comparison is then false.
  EXPECT_LE(fabs(got - want), rel * fmax(fabs(want), 1e-300)) << what << ": " << got << " vs "
                                                               << want;
}

// A model and a view direction of an oracle query of kind 1 (Hosek-Wilkie,
// with the model's albedo XYZ) or 2 (Preetham), appended to input.
struct SkyCase {
  ModelPtr model;
  // Not const, because SkyRadiance normalises the direction it is given in place.
  double dir[3];
};

SkyCase AddSkyCase(std::string *input, int kind, double azimuth, double elevation,
                   double turbidity, double albedo, double theta, double phi) {
  SkyCase c;
  c.model = Model(azimuth, elevation, turbidity, albedo);
  // Phi is counted from the sun's azimuth, so 0 looks along the sun's vertical plane and 180
  // degrees looks away from it, whatever azimuth the model has.
  Direction(theta, azimuth + phi, c.dir);
  // The oracle gets the turbidity and elevation as the caller gave them, not as the model clamped
  // them, so the cases must stay within the model's ranges or the two sides evaluate different
  // skies. A query of kind 1 is 12 numbers long and one of kind 2 is 9, since the Preetham branch
  // reads no albedo.
  double sun[3], head[3] = {(double)kind, turbidity, elevation};
  SunVector(c.model.get(), sun);
  AppendNumbers(input, head, 3);
  if (kind == 1) AppendNumbers(input, c.model->albedoXYZ, 3);
  AppendNumbers(input, c.dir, 3);
  AppendNumbers(input, sun, 3);
  return c;
}

// ---- The published tables --------------------------------------------------------------

TEST(SkyTables, SpotValuesOfThePublishedSources) {
  // datasetXYZ2 at albedo 1, turbidity 4, k = 3, coefficient 5.
  EXPECT_EQ(kHWXYZConfig[1][540 + 54 * 3 + 9 * 3 + 5], -1.821467);
  // solarDataset480 at turbidity 5, piece 20.
  const double *p = &kHWSolar[4][180 * 4 + 4 * 20];
  // Row 4 is the 480 nm band, as the bands start at 320 nm and step by 40. Each turbidity takes
  // 180 numbers, 45 pieces of 4, so turbidity 5 and piece 20 start at 180 * 4 + 4 * 20 = 800. The
  // four coefficients run from the cubic term down to the constant, the order in which the
  // oracle's piece() uses them.
  EXPECT_EQ(p[0], -2586387.0);
  EXPECT_EQ(p[1], 94048.54);
  EXPECT_EQ(p[2], 50127.95);
  EXPECT_EQ(p[3], 3667.154);
  // Row 0 is 380 nm; the rows of this table are 5 nm apart, while the oracle pairs those of the
  // daylight table with every second one.
  EXPECT_EQ(kCIE1931[0][2], 0.006450001);
  EXPECT_EQ(kCIEDaylight[1][1], 35.0);
  EXPECT_EQ(kPreethamZenith[0][0][0], 0.00166);
  EXPECT_EQ(kHWSolarReference[0], 7500.0);
}

// ---- Hosek-Wilkie sky -----------------------------------------------------------------

TEST_F(SkyTest, HosekWilkieXYZAgreesWithAnIndependentEvaluation) {
  std::vector<SkyCase> cases;
  std::string input = OracleTables();
  for (double t : {1.5, 3.0, 6.0, 10.0})
    for (double albedo : {0.0, 0.3, 1.0})
      for (double e : {1.0, 10.0, 45.0, 89.0})
        for (double theta : {0.0, 30.0, 60.0, 85.0, 89.9})
          for (double phi : {0.0, 40.0, 180.0})
            cases.push_back(AddSkyCase(&input, 1, 0.6, e * kDeg, t, albedo, theta * kDeg,
                                       phi * kDeg));
  // The tables and all 720 queries go through one run of the oracle, so that the tables are parsed
  // once and not for each case.
  std::vector<double> ref = RunPythonOracle(kSkyOracle, input);
  // For each of X, Y and Z the oracle writes nine configuration coefficients and a radiance, 30
  // numbers, then the XYZ result at 30 to 32 and RGB at 33 to 35. That is why Y is read from r[31]
  // below.
  const size_t per = 3 * 10 + 6;
  ASSERT_EQ(ref.size(), per * cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    const double *r = &ref[per * i];
    const SkyModel *m = cases[i].model.get();
    // The cooked coefficients are compared before the radiance and more tightly, so a fault in
    // blending the tables shows up apart from one in evaluating the formula. State c is checked in
    // its own component c, the pairing the oracle evaluates.
    for (int c = 0; c < 3; c++) {
      for (int k = 0; k < 9; k++)
        ExpectRel(m->tristimulus[c]->configs[c][k], r[10 * c + k], 1e-12, "configuration");
      ExpectRel(m->tristimulus[c]->radiances[c], r[10 * c + 9], 1e-12, "radiance");
    }
    double rgb[3], dir[3];
    memcpy(dir, cases[i].dir, sizeof dir);
    double y = SkyRadiance(dir, m, 1, rgb);
    ExpectRel(y, r[31], 1e-9, "Y");
    // The tolerance follows the largest channel. The oracle lifts a negative colour by its
    // minimum, which can leave a channel at or near 0, and an error bound relative to that channel
    // alone would be impossibly tight.
    double scale = fmax(fabs(r[33]), fmax(fabs(r[34]), fabs(r[35])));
    for (int c = 0; c < 3; c++) EXPECT_NEAR(rgb[c], r[33 + c], 1e-9 * scale) << "case " << i;
    // One wrong formula would fail most of the cases, so the first bad case ends the loop.
    if (HasFailure()) break;
  }
}

TEST_F(SkyTest, DirectionsAreNormalisedAndBelowTheHorizonIsTheHorizon) {
  ModelPtr m = Model(0.3, 0.5, 3.0, 0.2);
  double rgb[3], rgb2[3];
  // Length 5, so the call has to turn it into (0, 0.8, 0.6) in place. The same unit vector is then
  // given straight to SkyRadianceHW and must give the same value.
  double d[3] = {0, 4, 3};  // not unit: theta is that of the normalised direction
  double y = SkyRadiance(d, m.get(), 1, rgb);
  EXPECT_NEAR(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1.0, 1e-15);
  double unit[3] = {0, 0.8, 0.6};
  EXPECT_DOUBLE_EQ(SkyRadianceHW(unit, m.get(), 1, rgb2), y);
  // The same sky with Z up.
  double z[3] = {0, 0.6, 0.8};
  // The fourth argument before rgb changes to 2 for Z up. With x = 0 this direction cannot tell a
  // half turn from a mirror image, which is what the loop with an east component is for.
  EXPECT_DOUBLE_EQ(SkyRadiance(z, m.get(), 2, rgb2), y);
  for (int c = 0; c < 3; c++) EXPECT_DOUBLE_EQ(rgb2[c], rgb[c]);
  // Off the sun's vertical too: the Z-up scene is the Y-up one turned half a turn about the axis
  // midway between Y and Z (east onto -X, up onto Z, south onto Y), not mirrored.
  for (double east : {0.48, -0.48}) {
    // The turn maps (x, y, z) to (-x, z, y), so (0.48, 0.64, 0.6) becomes (-0.48, 0.6, 0.64). Both
    // signs of east are tried because the sun lies to one side; a mirrored mapping would swap the
    // two results.
    double yUp[3] = {east, 0.64, 0.6}, zUp[3] = {-east, 0.6, 0.64};
    EXPECT_NEAR(SkyRadiance(zUp, m.get(), 2, rgb2), SkyRadiance(yUp, m.get(), 1, rgb), 1e-12) << east;
    for (int c = 0; c < 3; c++) EXPECT_NEAR(rgb2[c], rgb[c], 1e-12);
    EXPECT_NEAR(SkyRadiancePreetham(zUp, m.get(), 2, rgb2), SkyRadiancePreetham(yUp, m.get(), 1, rgb), 1e-12);
  }
  // Below the horizon the view angle is the horizon's: finite, and no jump
  // across the horizon.
  double below[3] = {0.6, -0.5, 0.8}, under[3] = {0.6, -1e-9, 0.8}, over[3] = {0.6, 1e-9, 0.8};
  double yb = SkyRadiance(below, m.get(), 1, rgb);
  EXPECT_TRUE(isfinite(yb) && yb > 0 && isfinite(rgb[0] + rgb[1] + rgb[2]));
  // The tolerance is much wider than elsewhere because the formula contains the square root of
  // cos(theta), which is steep at the horizon: a height of 1e-9 already gives about 3e-5.
  EXPECT_NEAR(SkyRadiance(under, m.get(), 1, rgb), SkyRadiance(over, m.get(), 1, rgb2), 1e-3);
  EXPECT_TRUE(isfinite(SkyRadiancePreetham(below, m.get(), 1, rgb)));
  // Away from the sun is not towards it.
  double sun[3], away[3];
  SunVector(m.get(), sun);
  for (int i = 0; i < 3; i++) away[i] = -sun[i];
  // Restoring the height leaves a direction at the sun's own elevation but half a turn round in
  // azimuth. Both views then have the same zenith angle, and the angle to the sun alone makes the
  // difference: here 0 against pi - 1, about 2.14 radians.
  away[1] = sun[1];  // mirrored about the vertical through the zenith
  EXPECT_LT(SkyRadiance(away, m.get(), 1, rgb), SkyRadiance(sun, m.get(), 1, rgb2));
}

TEST_F(SkyTest, MaxIrradianceIsTheLargerOfTheSunAndTheHorizonBelowIt) {
  for (double e : {2.0, 30.0, 45.0, 80.0}) {
    ModelPtr m = Model(1.1, e * kDeg, 2.5, 0.1);
    double sun[3], horizon[3] = {sin(1.1), 0, cos(1.1)}, rgb[3], a[3], b[3];
    SunVector(m.get(), sun);
    double ys = SkyRadiance(sun, m.get(), 1, a), yh = SkyRadiance(horizon, m.get(), 1, b);
    double y = MaxIrradiance(m.get(), 1, rgb);
    EXPECT_EQ(y, fmax(ys, yh)) << e;
    // On a tie the colour is that of the sun's direction. The comparisons are exact, so the
    // function has to evaluate the same directions, bit for bit, as this test builds.
    const double *want = ys >= yh ? a : b;
    for (int c = 0; c < 3; c++) EXPECT_EQ(rgb[c], want[c]);
    EXPECT_EQ(MaxIrradianceHW(m.get(), 1, rgb), y);
  }
}

TEST_F(SkyTest, NullOrCleanedModelsGiveWhite) {
  double rgb[3] = {0, 0, 0}, d[3] = {0, 1, 0};
  EXPECT_EQ(SkyRadiance(d, nullptr, 1, rgb), 1.0);
  EXPECT_EQ(rgb[0] + rgb[1] + rgb[2], 3.0);
  EXPECT_EQ(MaxIrradiance(nullptr, 1, rgb), 1.0);
  EXPECT_EQ(SkyRadiancePreetham(d, nullptr, 1, rgb), 1.0);
  EXPECT_EQ(MaxIrradiancePreetham(nullptr, 1, rgb), 1.0);
  EXPECT_EQ(HWSolarColor(nullptr, 0.5f, 0.5f, 0, 1, rgb), 1.0);
  SkyModelReset(nullptr, 0, 0, 2, rgb);
  SkyModelCleanup(nullptr);
  ModelPtr m = Model(0, 0.4, 3, 0.2);
  SkyModelCleanup(m.get());
  SkyModelCleanup(m.get());  // twice is harmless
  for (int c = 0; c < 3; c++) EXPECT_EQ(m->tristimulus[c], nullptr);
  for (int i = 0; i < 16; i++) EXPECT_EQ(m->spectral[i], nullptr);
  // Cleared again because the earlier calls left 1 in it; without this the check below could pass
  // although the call wrote nothing.
  rgb[0] = 0;
  EXPECT_EQ(SkyRadiance(d, m.get(), 1, rgb), 1.0);
  EXPECT_EQ(rgb[0], 1.0);
}

// ---- Models -----------------------------------------------------------------------------

TEST_F(SkyTest, SetupClampsAndFillsTheModel) {
  // Each of the two models breaks both limits on one side. The upper turbidity stays below 11 so
  // that its integer part is at most 10, the last of the ten turbidity blocks in the tables.
  ModelPtr low = Model(0.2, -0.2, 0.5, 0.3), high = Model(0.2, 2.0, 50, 0.3);
  ASSERT_TRUE(low && high);
  EXPECT_EQ(low->turbidity, 1.0);
  EXPECT_EQ(low->elevation, 0.0);
  EXPECT_EQ(high->turbidity, 10.999);
  EXPECT_EQ(high->elevation, M_PI / 2);
  ModelPtr m = Model(0.2, 0.7, 4.0, 0.3);
  Vector rgb = {0.3, 0.3, 0.3}, xyz;
  ColorRGBtoXYZ(&rgb, &xyz);
  EXPECT_EQ(m->albedoXYZ[0], xyz.x);
  EXPECT_EQ(m->albedoXYZ[2], xyz.z);
  // The fifteen coefficients are five each for Y, x and y, each a slope times the turbidity plus
  // an offset. At turbidity 4 the first is 0.7148 - 1.463 = -0.7482 and the last is -0.0436 +
  // 0.0529 = 0.0093. They are computed in double and then rounded to float, so the expected values
  // are cast in the same way to compare exactly.
  EXPECT_EQ(m->perez[0], (float)(0.1787 * 4 - 1.463));
  EXPECT_EQ(m->perez[14], (float)(-0.0109 * 4 + 0.0529));
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(m->wavelengths[i], 400 + 20 * i);
    const HWSkyState *s = m->spectral[i];
    // The colour-matching rows start at 380 nm in steps of 5, so 400 nm is row 4 and 700 nm is row
    // 64. The dot product with the albedo's XYZ gives the albedo of that one wavelength.
    const double *cmf = kCIE1931[(m->wavelengths[i] - 380) / 5];
    EXPECT_NEAR(s->albedo, cmf[0] * xyz.x + cmf[1] * xyz.y + cmf[2] * xyz.z, 1e-15);
    EXPECT_EQ(s->emissionCorrectionSun[10], 1.0);
    EXPECT_EQ(s->solarRadius, 0.004450590083333333);
  }
  // The sun corrections are 1 in the spectral states and 0 in the tristimulus ones.
  for (int c = 0; c < 3; c++) EXPECT_EQ(m->tristimulus[c]->emissionCorrectionSun[0], 0.0);
}

TEST_F(SkyTest, ResetRecooksTheTristimulusStatesOnly) {
  // The second model is set up directly with the values that the first one is later reset to, so a
  // reset must be indistinguishable from a fresh set-up in all that the tristimulus sky uses.
  ModelPtr m = Model(0.2, 0.3, 2.0, 0.1), fresh = Model(1.0, 0.9, 7.0, 0.5);
  HWSkyState spectral0 = *m->spectral[0];
  const double albedo[3] = {0.5, 0.5, 0.5};
  {
    DbCapture cap(2);
    SkyModelReset(m.get(), 1.0, 0.9, 7.0, albedo);
    char line[160];
    snprintf(line, sizeof line, "SkyModel Reset: T: 7.000, Elev: 0.900 sky: %p\n",
             (void *)m->tristimulus[1]);
    EXPECT_TRUE(cap.contains(line)) << cap.text();
  }
  EXPECT_EQ(memcmp(m->spectral[0], &spectral0, sizeof spectral0), 0);
  // Two copies of one direction, because each call normalises its argument in place. Sharing one
  // array would normalise it twice, which can change the last bits and break the exact comparison.
  double d[3] = {0.3, 0.5, 0.4}, e[3] = {0.3, 0.5, 0.4}, a[3], b[3];
  EXPECT_EQ(SkyRadiance(d, m.get(), 1, a), SkyRadiance(e, fresh.get(), 1, b));
  EXPECT_EQ(memcmp(m->perez, fresh->perez, sizeof m->perez), 0);
  EXPECT_EQ(memcmp(m->albedoXYZ, fresh->albedoXYZ, sizeof m->albedoXYZ), 0);
}

void SetupAndFree(void *) {
  const double albedo[3] = {0.2, 0.3, 0.4};
  SkyModel *m = SkyModelSetup(0.1, 0.5, 3.0, albedo);
  // SkyModelSetup reports a failed allocation by returning null, so the failure has to be raised
  // here.
  if (!m) CkptRecover(KXe_OUTOFMEMORY);  // the sweep wants the failure raised
  SkyModelCleanup(m);
  FreeHeap(m, sizeof *m);
}

void StateAndFree(void *) {
  HWSkyState *s = HWSkyStateCreateSpectral(0.5, 3.0, 0.2);
  if (!s) CkptRecover(KXe_OUTOFMEMORY);
  FreeHeap(s, sizeof *s);
}

TEST_F(SkyTest, AllocationFailuresGiveNullAndLeaveNothing) {
  // One block for the model, one for each of the 3 tristimulus states and one for each of the 16
  // spectral states. A change that adds or merges an allocation in the set-up has to change this
  // sum.
  EXPECT_EQ(SweepAllocationFailures(SetupAndFree, nullptr), 1 + 3 + 16);
  EXPECT_EQ(SweepAllocationFailures(StateAndFree, nullptr), 1);
}

TEST_F(SkyTest, StateCreatorsPickTheirDatasets) {
  // The arguments are turbidity, albedo and elevation, as the field checks below confirm. All are
  // doubles, so swapped arguments would compile without complaint.
  HWSkyState *x = HWSkyStateCreateXYZ(3.0, 0.2, 0.5), *r = HWSkyStateCreateRGB(3.0, 0.2, 0.5);
  ASSERT_TRUE(x && r);
  double k[9];
  HWSkyCookConfiguration(kHWRGBConfig[2], k, 3.0, 0.2, 0.5);
  EXPECT_EQ(memcmp(r->configs[2], k, sizeof k), 0);
  EXPECT_EQ(r->radiances[1], HWSkyCookRadiance(kHWRGBRadiance[1], 3.0, 0.2, 0.5));
  EXPECT_EQ(x->radiances[0], HWSkyCookRadiance(kHWXYZRadiance[0], 3.0, 0.2, 0.5));
  EXPECT_EQ(x->turbidity, 3.0);
  EXPECT_EQ(x->elevation, 0.5);
  EXPECT_EQ(x->solarRadius, 0.004450590083333333);
  FreeHeap(x, sizeof *x);
  FreeHeap(r, sizeof *r);
}

TEST_F(SkyTest, StarStatesScaleWithIntensityAndFollowPlanck) {
  // A temperature or an intensity of zero gives no state at all.
  EXPECT_EQ(HWSkyStateCreateStar(0.5, 1, 0, 3, 0.2), nullptr);
  EXPECT_EQ(HWSkyStateCreateStar(0.5, 0, 5800, 3, 0.2), nullptr);
  HWSkyState *a = HWSkyStateCreateStar(0.5, 1.0, 5800, 3, 0.2);
  HWSkyState *b = HWSkyStateCreateStar(0.5, 4.0, 5800, 3, 0.2);
  HWSkyState *hot = HWSkyStateCreateStar(0.5, 1.0, 12000, 3, 0.2);
  ASSERT_TRUE(a && b && hot);
  // Four times the intensity at the same temperature means four times the area of the disc, hence
  // twice the radius. The sun's correction is per unit of disc and stays the same, while the sky's
  // correction takes the whole factor of 4.
  EXPECT_NEAR(b->solarRadius, 2 * a->solarRadius, 1e-15);
  double mean = 0;
  for (int i = 0; i < 11; i++) {
    // Band i is at 320 + 40 i nanometres, converted to metres, so the eleven bands reach 720 nm.
    // Band 2 is then 400 nm and band 10 is 720 nm, the blue and red ends compared for the hotter
    // star.
    double lm = (320 + 40 * i) * 1e-9;
    double planck = 2 * 6.62607015e-34 * 2.99792458e8 * 2.99792458e8 / pow(lm, 5) /
                    (exp(6.62607015e-34 * 2.99792458e8 / (lm * 1.380649e-23 * 5800)) - 1);
    // 3.74177e-16 / pi is 2 h c^2; the model's factor takes it to its units.
    EXPECT_NEAR(a->emissionCorrectionSun[i], planck * M_PI * 3.19992e-10 / kHWSolarReference[i],
                2e-4 * a->emissionCorrectionSun[i]);
    EXPECT_EQ(b->emissionCorrectionSun[i], a->emissionCorrectionSun[i]);
    EXPECT_NEAR(b->emissionCorrectionSky[i], 4 * a->emissionCorrectionSky[i], 1e-12);
    mean += a->emissionCorrectionSky[i] / 11;
  }
  EXPECT_NEAR(mean, 1.0, 1e-12);  // the sky keeps the intensity on average
  // A hotter star is bluer.
  EXPECT_GT(hot->emissionCorrectionSun[2] / hot->emissionCorrectionSun[10],
            a->emissionCorrectionSun[2] / a->emissionCorrectionSun[10]);
  for (HWSkyState *s : {a, b, hot}) FreeHeap(s, sizeof *s);
}

// ---- Preetham sky -------------------------------------------------------------------------

TEST_F(SkyTest, PreethamAgreesWithAnIndependentEvaluation) {
  std::vector<SkyCase> cases;
  std::string input = OracleTables();
  // The oracle adds 1.66 to the turbidity for the zenith values and holds the sum to at most 10,
  // so 6 becomes 7.66 while 10 meets the limit.
  for (double t : {1.0, 2.5, 6.0, 10.0})
    for (double e : {5.0, 30.0, 70.0})
      for (double theta : {0.0, 35.0, 80.0})
        for (double phi : {10.0, 120.0})
          cases.push_back(AddSkyCase(&input, 2, -0.4, e * kDeg, t, 0.2, theta * kDeg,
                                     phi * kDeg));
  std::vector<double> ref = RunPythonOracle(kSkyOracle, input);
  ASSERT_EQ(ref.size(), 4 * cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    double rgb[3];
    double y = SkyRadiancePreetham(cases[i].dir, cases[i].model.get(), 1, rgb);
    ExpectRel(y, ref[4 * i], 1e-9, "Y");
    for (int c = 0; c < 3; c++) EXPECT_NEAR(rgb[c], ref[4 * i + 1 + c], 1e-9) << i;
    // The colour is divided by its largest channel, which makes that channel exactly 1; the
    // brightness is in the return value alone.
    EXPECT_EQ(fmax(rgb[0], fmax(rgb[1], rgb[2])), 1.0);
  }
}

TEST_F(SkyTest, PreethamDaylightReproducesD65) {
  double xyz[3];
  DaylightXYZ(0.31271, 0.32902, xyz);
  double s = xyz[0] + xyz[1] + xyz[2];
  // Dividing by the sum removes the scale, so the check concerns the colour of the spectrum and
  // not its strength.
  EXPECT_NEAR(xyz[0] / s, 0.31271, 2e-3);
  EXPECT_NEAR(xyz[1] / s, 0.32902, 2e-3);
  // And the sun's own direction is what MaxIrradiancePreetham evaluates.
  ModelPtr m = Model(0.5, 0.6, 3, 0.2);
  double sun[3], a[3], b[3];
  SunVector(m.get(), sun);
  EXPECT_DOUBLE_EQ(MaxIrradiancePreetham(m.get(), 1, a), SkyRadiancePreetham(sun, m.get(), 1, b));
  for (int c = 0; c < 3; c++) EXPECT_NEAR(a[c], b[c], 1e-12);
}

// ---- Sun and black-body colour -------------------------------------------------------------

TEST_F(SkyTest, HosekWilkieSunColourAgreesWithAnIndependentEvaluation) {
  struct Q {
    // The disc's radius is about 0.00445, so the gammas up to 0.004 fall on the disc and 0.3 falls
    // outside, where the limb darkening polynomial is left with its constant term. Turbidity 10.5
    // takes the oracle's branch for the last solar block, and g = 0 asks for no gamma, as 1 does.
    double t, e, theta, gamma, g;
  } qs[] = {{2.0, 0.5, 1.0, 0.0, 1.0},        {2.0, 0.5, 1.0, 0.002, 2.2},
            {6.5, 0.1, 1.45, 0.001, 1.0},     {10.5, 1.2, 0.3, 0.0, 1.0},
            {1.0, 0.05, 1.5, 0.3, 0.0},       {3.3, 0.8, 0.77, 0.004, 1.8}};
  std::string input = OracleTables();
  std::vector<ModelPtr> models;
  for (const Q &q : qs) {
    models.push_back(Model(0.3, q.e, q.t, 0.25));
    const SkyModel *m = models.back().get();
    // The function takes these three as floats, so the oracle must get the rounded values too: a
    // float near 1.45 can be off by 6e-8, far more than the 1e-9 allowed below. The row is the
    // kind followed by the eight numbers of take(8).
    double row[9] = {3, m->turbidity, m->elevation, m->albedoXYZ[0], m->albedoXYZ[1],
                     m->albedoXYZ[2], (double)(float)q.theta, (double)(float)q.gamma,
                     (double)(float)q.g};
    AppendNumbers(&input, row, 9);
  }
  std::vector<double> ref = RunPythonOracle(kSkyOracle, input);
  ASSERT_EQ(ref.size(), 4 * models.size());
  for (size_t i = 0; i < models.size(); i++) {
    double rgb[3];
    // Deliberately not the elevation of the set-up, which is the one the oracle was given. The
    // results still agree because the spectral states stay as they were cooked; the call merely
    // stores the new elevation in the model.
    float el = (float)qs[i].e + 0.25f;
    double p = HWSolarColor(models[i].get(), el, (float)qs[i].theta, (float)qs[i].gamma,
                            (float)qs[i].g, rgb);
    EXPECT_EQ(models[i]->elevation, (double)el);  // the model's elevation is set
    ExpectRel(p, ref[4 * i], 1e-9, "power");
    for (int c = 0; c < 3; c++) EXPECT_NEAR(rgb[c], ref[4 * i + 1 + c], 1e-9) << i;
  }
  double rgb[3];
  // An elevation of 3 radians is past the zenith and is stored as pi/2.
  HWSolarColor(models[0].get(), 3.0f, 1.0f, 0, 1, rgb);
  EXPECT_EQ(models[0]->elevation, M_PI / 2);
}

TEST(SunColour, AirMassAtTheHorizonAndIrradianceFallingWithTheZenithAngle) {
  // Below the horizon the zenith angle is pi/2: Kasten and Young's air mass
  // of about 37.9.
  double m = 1.0 / (cos(M_PI / 2) + 0.50572 * pow(96.07995 - 90.0, -1.6364));
  EXPECT_NEAR(m, 37.92, 0.01);
  // Not a direction: the vector carries the air mass followed by the two parameters that
  // SolarIrradiance gets below.
  FVector sun = {(float)m, 2.0f, 1.0f};
  double sum = 0;
  // Forty samples from 380 to 770 nm, each standing for 10 nm. The sum has no factor for the angle
  // at which light meets the ground, which would be almost zero at the horizon.
  for (int w = 380; w < 780; w += 10) sum += 10 * SolarSpectralValue(&sun, w);
  EXPECT_DOUBLE_EQ(SolarIrradiance(-0.3f, 2.0f, 1.0f), sum);
  EXPECT_DOUBLE_EQ(SolarIrradiance(0.0f, 2.0f, 1.0f), sum);
  // Infinity lets the first step pass. The loop then goes from the zenith to the horizon in 901
  // steps of 0.1 degree, and each value must be strictly below the one before.
  double last = INFINITY;
  for (int i = 0; i <= 900; i++) {
    double e = (90.0 - i * 0.1) * kDeg, now = SolarIrradiance((float)e, 3.0f, 1.0f);
    EXPECT_LT(now, last) << "zenith " << i * 0.1;
    last = now;
  }
  // Without atmosphere (air mass 0 on a surface facing the sun) it is the
  // table's sum; the sun at the zenith gets less than that.
  FVector none = {0.0f, 2.0f, 1.0f};
  double top = 0;
  for (int w = 380; w < 780; w += 10) top += 10 * SolarSpectralValue(&none, w);
  EXPECT_LT(SolarIrradiance((float)(M_PI / 2), 2.0f, 1.0f), top);
}

TEST(SunColour, GammaAndNormalisation) {
  double a[3], b[3], c[3];
  double pa = SolarColor(0.3f, 3.0f, 1.0f, 1.0f, 1.0f, a);
  double pb = SolarColor(0.3f, 3.0f, 1.0f, 1.0f, 0.0f, b);
  SolarColor(0.3f, 3.0f, 1.0f, 1.0f, 2.2f, c);
  // A gamma of 0 means no correction, like 1, and the returned power does not depend on it.
  EXPECT_EQ(pa, pb);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(a[i], b[i]);
    // The gamma reaches the function as a float, and 2.2f is not the double 2.2; with the plain
    // double the exponent would differ by about 1e-8, too much for this tolerance.
    EXPECT_NEAR(c[i], pow(a[i], 1 / (double)2.2f), 1e-15);
  }
  EXPECT_EQ(fmax(a[0], fmax(a[1], a[2])), 1.0);
  // The low sun is redder than the high one, and a longer path redder still.
  double high[3], longer[3];
  SolarColor(1.4f, 3.0f, 1.0f, 1.0f, 1.0f, high);
  SolarColor(0.3f, 3.0f, 1.0f, 3.0f, 1.0f, longer);
  // Blue over red falls as the light gets redder, and the ratio is independent of how each colour
  // was scaled.
  EXPECT_LT(a[2] / a[0], high[2] / high[0]);
  EXPECT_LT(longer[2] / longer[0], a[2] / a[0]);
  // Elevations outside 0..pi/2 are held to it.
  double d[3];
  EXPECT_EQ(SolarColor(-1.0f, 3.0f, 1.0f, 1.0f, 1.0f, d), SolarColor(0.0f, 3.0f, 1.0f, 1.0f, 1.0f, c));
  EXPECT_EQ(SolarColor(2.0f, 3.0f, 1.0f, 1.0f, 1.0f, d),
            SolarColor((float)(M_PI / 2), 3.0f, 1.0f, 1.0f, 1.0f, c));
}

TEST(SunColour, BlackbodyAt2856KelvinIsIlluminantA) {
  double rgb[3];
  double p = BlackbodyColor(2856, rgb, 1);
  // A lifted colour has white mixed in, and converting it back would not give the original
  // chromaticity. Scaling by the largest channel does no harm, since x and y are ratios.
  ASSERT_GT(fmin(rgb[0], fmin(rgb[1], rgb[2])), 0.0);  // no shift: the colour inverts
  Vector v = {rgb[0], rgb[1], rgb[2]}, xyz;
  ColorRGBtoXYZ(&v, &xyz);
  double s = xyz.x + xyz.y + xyz.z;
  EXPECT_NEAR(xyz.x / s, 0.44757, 1e-3);
  EXPECT_NEAR(xyz.y / s, 0.40745, 1e-3);
  // The result does not depend on gamma; at 2000 K red leads; 6500 K is
  // bluer than 2856 K.
  double g[3];
  EXPECT_EQ(BlackbodyColor(2856, g, 2.2), p);
  EXPECT_NEAR(g[2], pow(rgb[2], 1 / 2.2), 1e-15);
  BlackbodyColor(2000, g, 1);
  EXPECT_EQ(g[0], 1.0);
  EXPECT_GT(g[0], g[1]);
  BlackbodyColor(6500, g, 1);
  EXPECT_GT(g[2] / g[0], rgb[2] / rgb[0]);
  double sum = 0, t = 2856;
  // Unlike the solar sum this one includes 780 nm and steps by 5, which makes 81 samples. The
  // power is thus the plain integral of the Planck radiance over the visible range.
  for (int w = 380; w <= 780; w += 5) sum += 5 * PlanckRadiance(&t, w);
  EXPECT_DOUBLE_EQ(p, sum);
  // Not positive: black and 0.
  for (double bad : {0.0, -100.0, (double)NAN}) {
    EXPECT_EQ(BlackbodyColor(bad, g, 1), 0.0);
    EXPECT_EQ(g[0] + g[1] + g[2], 0.0);
  }
}

}  // namespace
