// The game-engine material, matcap, projection and render-output layers'
// evaluators, made from stored channels by their types' own modifiers:
// the engine packets of a table of channel settings; matcap pixels of
// random normals against numpy's clamped floor of the view-space normal;
// projected image positions of random points against numpy's pinhole
// projection (images 65535 pixels long, the pixel index written into each
// pixel by Pillow), the facing falloff, the occlusion ray that cannot be
// shot, two stencils; the output masks a render output records.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ord.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/tblx.h>
#include <talmor/txtr.h>

#include "faultinject.h"
#include "layerkindtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartLayerKindProgram, StopLayerKindProgram, true);

// Fixture whose helpers hand out layers and evaluators. Tests set the channels first and then call
// Evaluator(layer), and call it again after changing a channel, since the settings are taken from
// what that call returns.
class LayerKinds : public LayerKindTest {
 protected:
  LayerKinds() {
    types = {"unrealShader", "unityShader", "glTFShader", "matcapShader", "projectShader",
             "projectTexture", "renderOutput"};
  }
  // A layer of the type linked in "shadeLoc" to a still clip of the image.
  CineItem *ImageLayer(const char *type, const std::string &image) {
    CineItem *layer = Item(type);
    LinkLoc(layer, Still(image));
    return layer;
  }
  // Builds a value type with a single packet marked as written, standing for a render pass that
  // wants it. The caller owns the returned type and has to release it.
  static XObject PassType(const char *packet) {
    XObject t = VTypeAllocate("sample");
    VTypeAddPacket(t, packet, VTYPE_WRITE);
    return t;
  }
  // Asks the evaluator which of its passes serves the packet. The answer is the number that
  // Evaluate takes as its last argument, or -1 when it has no part in that pass. The temporary
  // type is released on return by the ObjectRef.
  static int32_t Bind(XObject e, const char *packet) {
    ObjectRef t(PassType(packet));
    return M(e)->Bind(e, t.get(), nullptr, nullptr, 0);
  }
};

// The settings records come from calloc, so a unique_ptr must give them back with free; its
// default delete would not match that allocation.
struct FreeSettings {
  void operator()(RenderSettings *s) const { free(s); }
};

// ---- Game-engine materials ----------------------------------------------------------------------

TEST_F(LayerKinds, GameEngineLayersFillTheirEnginePacketAndTheMaterialParameters) {
  // One channel setting and one number read back. The lambdas capture nothing, so they convert to
  // plain function pointers, and integer fields are cast to float to fit the same signature.
  struct Row {
    const char *type, *channel;
    double value;
    const char *what;
    float (*read)(GV *);
    float want;
  };
  // Lies outside the 0 to 1 range the metallic rows expect, so a write to the field cannot be
  // mistaken for the old content.
  const float kUntouched = -7.0f;  // what "sample.parms" held before
  // Pairs of rows with the same setting compare the engine packet with the common one. Unity's
  // height scale 0.5 gives 0.08 and 0 gives 0.005 in the engine packet, while "sample.parms" keeps
  // 0.5 and 0. Metallic 1.5 is clamped to 1 and roughness -0.5 to 0, but an emissive level of 3
  // stays 3.
  const Row rows[] = {
      {"glTFShader", "metallic", 1.5, "gltfMetallic", [](GV *v) { return SVParmsGLTFPacket(v)->gltfMetallic; }, 1.0f},
      {"glTFShader", "metallic", 1.5, "parms.metallic", [](GV *v) { return SVParmsPacket(v)->metallic; }, kUntouched},
      {"glTFShader", "roughness", -0.5, "gltfRoughness", [](GV *v) { return SVParmsGLTFPacket(v)->gltfRoughness; }, 0.0f},
      {"glTFShader", "aoscale", 0.3, "gltfAoScale", [](GV *v) { return SVParmsGLTFPacket(v)->gltfAoScale; }, 0.3f},
      {"glTFShader", "shadeModel", 1, "gltfShadeModel", [](GV *v) { return (float)SVParmsGLTFPacket(v)->gltfShadeModel; }, 1.0f},
      {"glTFShader", "metallic", 0.2, "metallicGLTF", [](GV *v) { return SVParmsGLTFPacket(v)->metallicGLTF; }, 1.0f},
      {"unityShader", "heightscale", 0.5, "heightScaleUT", [](GV *v) { return SVParmsUnityPacket(v)->heightScaleUT; }, 0.08f},
      {"unityShader", "heightscale", 0.5, "parms.heightScale", [](GV *v) { return SVParmsPacket(v)->heightScale; }, 0.5f},
      {"unityShader", "heightscale", 0.0, "heightScaleUT", [](GV *v) { return SVParmsUnityPacket(v)->heightScaleUT; }, 0.005f},
      {"unityShader", "heightscale", 0.0, "parms.heightScale", [](GV *v) { return SVParmsPacket(v)->heightScale; }, 0.0f},
      {"unityShader", "fresrel0", 1.4, "fresnel0UT", [](GV *v) { return SVParmsUnityPacket(v)->fresnel0UT; }, 1.0f},
      {"unityShader", "emissivelevel", 3.0, "emisScaleUT", [](GV *v) { return SVParmsUnityPacket(v)->emisScaleUT; }, 3.0f},
      {"unityShader", "metallic", 0.7, "parms.metallic", [](GV *v) { return SVParmsPacket(v)->metallic; }, 0.7f},
      {"unrealShader", "roughness", 1.7, "parms.rough", [](GV *v) { return SVParmsPacket(v)->rough; }, 1.0f},
      {"unrealShader", "specular", 0.25, "specUE", [](GV *v) { return SVParmsUnrealPacket(v)->specUE; }, 0.25f},
      {"unrealShader", "opacityUE", 0.75, "opacUE", [](GV *v) { return SVParmsUnrealPacket(v)->opacUE; }, 0.75f},
      {"unrealShader", "reflRays", 5, "parms.reflRays", [](GV *v) { return (float)SVParmsPacket(v)->reflRays; }, 5.0f},
  };
  // The material model each engine type stamps into "sample.parms"; the shading model beside it is
  // 2 for all three.
  const struct {
    const char *type;
    int32_t model;
  } models[] = {{"unrealShader", 1}, {"unityShader", 2}, {"glTFShader", 6}};
  for (const Row &row : rows) {
    CineItem *layer = Item(row.type);
    // These two channels hold integers and go through SetInt; the table stores their values as
    // doubles, hence the cast.
    if (!strcmp(row.channel, "shadeModel") || !strcmp(row.channel, "reflRays"))
      SetInt(layer, row.channel, (int32_t)row.value);
    else
      Set(layer, row.channel, row.value);
    XObject e = Evaluator(layer);
    ASSERT_NE(e, nullptr) << row.type;
    // A new sample for each row, so that no value written for an earlier row can satisfy a later
    // one.
    GVRef v = NewSample();
    SVParmsPacket(v.get())->metallic = kUntouched;
    // Must come before pass 0: the shading model is still 0 here, and once pass 0 has set it to 2
    // a stray write by pass 1 would no longer show.
    M(e)->Evaluate(e, nullptr, v.get(), 1);  // other passes write nothing
    EXPECT_EQ(SVParmsPacket(v.get())->shadingModel, 0) << row.type;
    M(e)->Evaluate(e, nullptr, v.get(), 0);
    // Floats between 2 and 4 lie about 2.4e-7 apart, so for the larger values this tolerance
    // amounts to exact equality.
    EXPECT_NEAR(row.read(v.get()), row.want, 1e-7) << row.type << " " << row.channel << " " << row.what;
    EXPECT_EQ(SVParmsPacket(v.get())->shadingModel, 2);
    for (const auto &m : models) {
      if (!strcmp(m.type, row.type)) {
        EXPECT_EQ(SVParmsPacket(v.get())->materialModel, m.model) << row.type;
      }
    }
    EXPECT_EQ(Bind(e, "sample.parms"), 0);
    EXPECT_EQ(Bind(e, "shade.output"), -1) << row.type;  // a pass not writing "sample.parms"
    EXPECT_EQ(M(e)->Shader(e), 1);
  }
}

// ---- Matcap -----------------------------------------------------------------------------------------

TEST_F(LayerKinds, MatcapReadsThePixelTheViewNormalPicks) {
  // A 7 x 5 image whose pixel (x, y) holds red 30 x, green 50 y.
  std::string image = WriteImage("matcap.tga",
                                 "np.dstack([np.tile(np.arange(7) * 30, (5, 1)), np.tile(np.arange(5)[:, None] * 50, "
                                 "(1, 7)), np.full((5, 7), 9)]).astype(np.uint8)");
  CineItem *layer = ImageLayer("matcapShader", image);
  XObject e = Evaluator(layer);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Bind(e, "shade.output"), 0);
  EXPECT_EQ(Bind(e, "surfFlags"), 1);
  EXPECT_EQ(Bind(e, "sample.parms"), -1);
  GVRef v = NewSample();
  // The cast makes the packet writable, because the test plays the part of the camera and fills in
  // the view itself.
  CameraFrustumPacket *frustum = (CameraFrustumPacket *)SVCameraFrustumPacket(v.get());
  // The view rotation: 30 degrees about (1, 2, 2) / 3 (Rodrigues' formula).
  const double c = cos(M_PI / 6), s = sin(M_PI / 6), a[3] = {1 / 3.0, 2 / 3.0, 2 / 3.0};
  const double k[3][3] = {{0, -a[2], a[1]}, {a[2], 0, -a[0]}, {-a[1], a[0], 0}};
  // The axis has length 1, since (1 + 4 + 4) / 9 = 1, as the formula requires. The result turns
  // world normals into view normals, which is how the oracle applies it too.
  for (int r = 0; r < 3; r++)
    for (int j = 0; j < 3; j++)
      frustum->inverse[r][j] = c * (r == j) + (1 - c) * a[r] * a[j] + s * k[r][j];
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  std::string input;
  std::vector<std::pair<int, int>> got;
  // Three independent normal deviates scaled to length 1 give directions spread evenly over the
  // sphere, including normals facing away from the view. The fixed seed repeats the same ones on
  // every run.
  for (int i = 0; i < 300; i++) {
    float n[3] = {g(rng), g(rng), g(rng)};
    float len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (float &x : n)
      x /= len;
    memcpy(SVSurfNormalPacket(v.get())->wNorm, n, sizeof n);
    M(e)->Evaluate(e, nullptr, v.get(), 0);
    const SVPktShadeOutput *out = SVShadeOutputPacket(v.get());
    // Undoes the image's coding to recover the pixel: x = 4 is stored as red 120, read as 120 /
    // 255, and 120 / 30 gives 4 again. Rounding absorbs the float error of the division.
    got.push_back({(int)lroundf(out->color[0] * 255 / 30), (int)lroundf(out->color[1] * 255 / 50)});
    EXPECT_EQ(SVShadeComponentsPacket(v.get())->diffuse[0], out->color[0]);
    // The normals are widened after their float rounding, so the oracle works on the very values
    // the evaluator saw.
    double nn[3] = {n[0], n[1], n[2]};
    AppendNumbers(&input, nn, 3);
  }
  // Row by row and ahead of the normals, because the oracle takes the first nine numbers as the
  // matrix.
  double m[9];
  for (int r = 0; r < 3; r++)
    for (int k = 0; k < 3; k++)
      m[3 * r + k] = frustum->inverse[r][k];
  std::string all;
  AppendNumbers(&all, m, 9);
  all += " " + input;
  // A view normal of (0, 0, 1) gives floor(3.5) = 3 and floor(2.5) = 2, the middle pixel. At x = 1
  // the product is 7, one past the last column, which the clip brings back to 6. The y term is
  // subtracted because image rows run downwards.
  std::vector<double> want = RunPythonOracle(
      "import sys, numpy as np\n"
      "v = np.array(sys.stdin.read().split(), float)\n"
      "m = v[:9].reshape(3, 3); n = v[9:].reshape(-1, 3)\n"
      "s = (m @ n.T).T\n"
      "x = np.clip(np.floor((s[:, 0] * 0.5 + 0.5) * 7), 0, 6)\n"
      "y = np.clip(np.floor((0.5 - s[:, 1] * 0.5) * 5), 0, 4)\n"
      "print(' '.join('%d %d' % p for p in zip(x.astype(int), y.astype(int))))\n",
      all);
  // An assertion that stops the test, since the loop below indexes want by the size of got.
  ASSERT_EQ(want.size(), 2 * got.size());
  int bad = 0;
  // The count rises only on a mismatch, through the short circuit, and just the first five are
  // reported.
  for (size_t i = 0; i < got.size(); i++)
    if ((got[i].first != (int)want[2 * i] || got[i].second != (int)want[2 * i + 1]) && bad++ < 5)
      ADD_FAILURE() << "normal " << i << ": pixel " << got[i].first << "," << got[i].second << " vs "
                    << want[2 * i] << "," << want[2 * i + 1];

  // Lighting: 2 acts as 1 (the lit colour), 0 leaves the image's colour; a
  // normal that is not a number reads pixel 0; "glOnly" renders nothing.
  SVShadeComponentsPacket(v.get())->illum[0] = 0.5f;
  const float n[3] = {0.0f, 0.0f, 1.0f};
  // Fetches a new evaluator after setting the channel so that it holds the new lighting value, and
  // rewrites the normal and the illumination, so the result depends on the arguments alone.
  auto Red = [&](double lighting, const float *normal) {
    Set(layer, "lighting", lighting);
    XObject lit = Evaluator(layer);
    memcpy(SVSurfNormalPacket(v.get())->wNorm, normal, 3 * sizeof(float));
    SVShadeComponentsPacket(v.get())->illum[0] = 0.5f;
    M(lit)->Evaluate(lit, nullptr, v.get(), 0);
    return SVShadeOutputPacket(v.get())->color[0];
  };
  // The view rotation carries this normal to x of about 0.363, so the column is floor(0.68 * 7) =
  // 4 and red is 120 / 255. Being well above 0, it makes the halving checked next a real test.
  float direct = Red(0.0, n);
  EXPECT_NEAR(Red(1.0, n), direct * 0.5f, 1e-6);
  EXPECT_EQ(Red(2.0, n), Red(1.0, n));
  const float nan[3] = {NAN, NAN, NAN};
  EXPECT_EQ(Red(0.0, nan), 0.0f);  // pixel (0, 0): red 0
  EXPECT_EQ(SVShadeOutputPacket(v.get())->color[1], 0.0f);
  SetInt(layer, "glOnly", 1);
  XObject off = Evaluator(layer);
  // A marker value: if the evaluator wrote anything, 0.25 would be replaced.
  SVShadeOutputPacket(v.get())->color[0] = 0.25f;
  M(off)->Evaluate(off, nullptr, v.get(), 0);
  EXPECT_EQ(SVShadeOutputPacket(v.get())->color[0], 0.25f);
  SVShadeFlags(v.get())->surfFlagBits = 0;
  // Needs a layer of its own, as "glOnly" is still set on the first one.
  XObject on = Evaluator(ImageLayer("matcapShader", image));
  M(on)->Evaluate(on, nullptr, v.get(), 1);
  EXPECT_EQ(SVShadeFlags(v.get())->surfFlagBits, 0x400000u);
}

// ---- Projection ---------------------------------------------------------------------------------------

// A row (or column) 65535 pixels long, each pixel's index in red + 256 green.
const char *const kIndexRow =
    "np.dstack([np.arange(65535) % 256, np.arange(65535) // 256, np.zeros(65535)]).astype(np.uint8)";
// The reshape makes the same pixels 65535 rows of one column. A projection onto the row image
// reveals the horizontal position, one onto the column image the vertical.
const char *const kIndexColumn =
    "np.dstack([np.arange(65535) % 256, np.arange(65535) // 256, np.zeros(65535)]).astype(np.uint8)"
    ".reshape(65535, 1, 3)";

// Reads the pixel index back from the colour: 32767 is stored as green 127 and red 255, and 127 *
// 256 + 255 = 32767.
int Index(const SVPktTxtrOutput *out) {
  return (int)lround(out->outColor0[0] * 255) + 256 * (int)lround(out->outColor0[1] * 255);
}

TEST_F(LayerKinds, ProjectedPositionsAreThePinholeProjectionOfTheCamera) {
  CineItem *across = ImageLayer("projectTexture", WriteImage("row.tga", kIndexRow));
  CineItem *down = ImageLayer("projectTexture", WriteImage("column.tga", kIndexColumn));
  for (CineItem *layer : {across, down})
    Set(layer, "overscan", 1.25);  // the render camera's projection scale
  XObject es = Evaluator(across);
  ASSERT_NE(es, nullptr);
  // The test takes its own reference to both evaluators, as they are used in turn for every point;
  // the two releases at its end balance these.
  es = XObjectAddRef(es);
  XObject et = Evaluator(down);
  ASSERT_NE(et, nullptr);
  et = XObjectAddRef(et);
  GVRef v = NewSample();
  CameraFrustumPacket *f = (CameraFrustumPacket *)SVCameraFrustumPacket(v.get());
  const float eye[3] = {0.5f, -1.0f, 3.0f};
  memcpy(f->position, eye, sizeof eye);
  // The view rotation: 20 degrees about y, then 10 about x.
  const double ay = 20 * M_PI / 180, ax = 10 * M_PI / 180;
  const double ry[3][3] = {{cos(ay), 0, sin(ay)}, {0, 1, 0}, {-sin(ay), 0, cos(ay)}};
  const double rx[3][3] = {{1, 0, 0}, {0, cos(ax), -sin(ax)}, {0, sin(ax), cos(ax)}};
  for (int r = 0; r < 3; r++)
    for (int k = 0; k < 3; k++) {
      // Cleared first because the product is accumulated with +=.
      f->inverse[r][k] = 0;
      for (int j = 0; j < 3; j++)
        f->inverse[r][k] += rx[r][j] * ry[j][k];
    }
  f->focalLen = 0.05f, f->apertureX = 0.036f, f->apertureY = 0.024f;
  // Offsets of opposite sign, so that a swapped axis or a wrong sign moves the result.
  f->offsetX = 0.002f, f->offsetY = -0.001f;
  std::mt19937 rng(11);
  // At the widest side value, 0.3 * 0.05 * 1.25 / 0.036 is about 0.52, and the offset shifts it by
  // 0.056 more. Positions thus reach about -0.08 at the low edge, so the clamp to pixel 0 is
  // exercised as well as the interior.
  std::uniform_real_distribution<double> side(-0.3, 0.3), depth(1.0, 8.0);
  std::string input;
  // The order is the one the oracle unpacks: eye, focal length, apertures, offsets, scale, then
  // the rotation from index 9. That makes 18 numbers; the last two elements are not sent.
  double cam[20] = {eye[0], eye[1], eye[2], f->focalLen, f->apertureX, f->apertureY, f->offsetX, f->offsetY, 1.25};
  for (int r = 0; r < 3; r++)
    for (int k = 0; k < 3; k++)
      cam[9 + 3 * r + k] = f->inverse[r][k];
  AppendNumbers(&input, cam, 18);
  // Points in front of the camera: camera-space (x z, y z, -z) back to the world.
  std::vector<int> gotS, gotT;
  const int kPoints = 10000;
  for (int i = 0; i < kPoints; i++) {
    // The inverse of a rotation is its transpose, so the camera-space point returns to the world
    // by using the matrix rows as axes. Scaling the sides by z keeps the projected position
    // independent of depth.
    double z = depth(rng), c[3] = {side(rng) * z, side(rng) * z * 0.66, -z}, p[3];
    for (int r = 0; r < 3; r++)
      p[r] = eye[r] + f->inverse[0][r] * c[0] + f->inverse[1][r] * c[1] + f->inverse[2][r] * c[2];
    memcpy(SVPositionPacket(v.get())->wPos, p, sizeof p);
    AppendNumbers(&input, p, 3);
    M(es)->Evaluate(es, nullptr, v.get(), 0);
    gotS.push_back(Index(SVTxtrOutputPacket(v.get())));
    M(et)->Evaluate(et, nullptr, v.get(), 0);
    gotT.push_back(Index(SVTxtrOutputPacket(v.get())));
  }
  // The camera looks along its negative z axis, hence the division by -z. The vertical position is
  // subtracted from 0.5 so that it counts from the top row.
  std::vector<double> want = RunPythonOracle(
      "import sys, numpy as np\n"
      "v = np.array(sys.stdin.read().split(), float)\n"
      "eye, focal, apx, apy, offx, offy, k = v[0:3], v[3], v[4], v[5], v[6], v[7], v[8]\n"
      "rot = v[9:18].reshape(3, 3); p = v[18:].reshape(-1, 3)\n"
      "q = (rot @ (p - eye).T).T\n"
      "x = q[:, 0] / -q[:, 2]; y = q[:, 1] / -q[:, 2]\n"
      "s = (x * focal * k - offx) / apx + 0.5; t = 0.5 - (y * focal * k - offy) / apy\n"
      "i = np.clip(np.floor(s * 65535), 0, 65534); j = np.clip(np.floor(t * 65535), 0, 65534)\n"
      "print(' '.join('%d %d' % c for c in zip(i.astype(int), j.astype(int))))\n",
      input);
  ASSERT_EQ(want.size(), 2u * kPoints);
  int bad = 0;
  for (int i = 0; i < kPoints; i++)
    if ((gotS[i] != (int)want[2 * i] || gotT[i] != (int)want[2 * i + 1]) && bad++ < 5)
      ADD_FAILURE() << "point " << i << ": " << gotS[i] << "," << gotT[i] << " vs " << want[2 * i] << ","
                    << want[2 * i + 1];

  // A point on the view axis (offsets 0) maps to the middle; one behind is left alone.
  f->offsetX = f->offsetY = 0.0f;
  double axis[3], behind[3];
  for (int r = 0; r < 3; r++) {
    // Row 2 of the view matrix is the camera's z axis in world space; going against it leads in
    // front of the camera, going along it leads behind.
    axis[r] = eye[r] - 4.0 * f->inverse[2][r];
    behind[r] = eye[r] + 4.0 * f->inverse[2][r];
  }
  memcpy(SVPositionPacket(v.get())->wPos, axis, sizeof axis);
  M(es)->Evaluate(es, nullptr, v.get(), 0);
  // The middle is 0.5 * 65535 = 32767.5, whose floor is 32767.
  EXPECT_EQ(Index(SVTxtrOutputPacket(v.get())), 32767);
  M(et)->Evaluate(et, nullptr, v.get(), 0);
  EXPECT_EQ(Index(SVTxtrOutputPacket(v.get())), 32767);
  memcpy(SVPositionPacket(v.get())->wPos, behind, sizeof behind);
  // A marker that has to survive the evaluation of the point behind the camera.
  SVTxtrOutputPacket(v.get())->outKind = 7;
  M(es)->Evaluate(es, nullptr, v.get(), 0);
  EXPECT_EQ(SVTxtrOutputPacket(v.get())->outKind, 7u);
  XObjectRelease(es);
  XObjectRelease(et);
}

TEST_F(LayerKinds, FalloffOcclusionAndStencil) {
  // With a plain white image, the alpha read below comes from the falloff alone.
  std::string white = WriteImage("white.tga", "np.full((4, 4, 3), 255, np.uint8)");
  CineItem *layer = ImageLayer("projectTexture", white);
  Set(layer, "falloff", 2.0);
  XObject e = Evaluator(layer);
  ASSERT_NE(e, nullptr);
  GVRef v = NewSample();
  CameraFrustumPacket *f = (CameraFrustumPacket *)SVCameraFrustumPacket(v.get());
  for (int k = 0; k < 3; k++)
    f->inverse[k][k] = 1.0;
  f->focalLen = 0.05f, f->apertureX = 0.036f, f->apertureY = 0.024f;
  SVPositionPacket(v.get())->wPos[2] = -3.0;  // on the axis: q = (0, 0, -3)
  // The facing factor: clamp(-2 dot) squared below 1, 1 from dot -0.5 on.
  const struct {
    // For dot -0.25 the clamped value is 0.5 and its square 0.25; for 0.1 it is negative and
    // becomes 0.
    double dot, want;
  } facing[] = {{-0.25, 0.25}, {-0.5, 1.0}, {-0.8, 1.0}, {0.1, 0.0}};
  for (const auto &row : facing) {
    float *n = SVSurfNormalPacket(v.get())->wNorm0;
    // The direction to the point is (0, 0, -1), so a z of -dot yields exactly the wanted dot
    // product, and the x component brings the normal to length 1.
    n[0] = (float)sqrt(1 - row.dot * row.dot), n[1] = 0.0f, n[2] = (float)-row.dot;  // q points along -z
    M(e)->Evaluate(e, nullptr, v.get(), 0);
    EXPECT_NEAR(SVTxtrOutputPacket(v.get())->outAlpha0, row.want, 1e-6) << "dot " << row.dot;
  }

  // Culling with a bucket whose ray stack has no level to push: untouched.
  SetInt(layer, "culling", 1);
  XObject culled = Evaluator(layer);
  std::unique_ptr<RenderSettings, FreeSettings> settings((RenderSettings *)calloc(1, sizeof(RenderSettings)));
  Bucket bucket;
  // All zero, so the bucket has no ray levels.
  memset(&bucket, 0, sizeof bucket);
  bucket.settings = settings.get();
  bucket.depthVectors[0] = v.get();
  ASSERT_EQ(Catch([&] { SVSetBucket(v.get(), &bucket); }), 0);
  SVPositionPacket(v.get())->spot = 0.01f;
  SVTxtrOutputPacket(v.get())->outKind = 7;
  // The last falloff row left the alpha at 0, so another value is stored to tell untouched from
  // written as 0.
  SVTxtrOutputPacket(v.get())->outAlpha0 = 0.5;
  M(culled)->Evaluate(culled, nullptr, v.get(), 0);
  EXPECT_EQ(SVTxtrOutputPacket(v.get())->outKind, 7u);
  EXPECT_EQ(SVTxtrOutputPacket(v.get())->outAlpha0, 0.5);
  // The ray depth must be back at, or still on, the level it started from even though the ray
  // could not be shot.
  EXPECT_EQ(bucket.rayDepth, 0);

  // Two "projectShader" layers in the stencil pass keep the smaller stencil value.
  XObject shaders[2];
  for (int i = 0; i < 2; i++) {
    std::string name = "alpha" + std::to_string(i) + ".tga";
    std::string image =
        WriteImage(name.c_str(), std::string("np.full((4, 4, 4), ") + (i ? "192" : "64") + ", np.uint8)");
    shaders[i] = XObjectAddRef(Evaluator(ImageLayer("projectShader", image)));
    EXPECT_EQ(Bind(shaders[i], "shade.output"), 0);
    EXPECT_EQ(Bind(shaders[i], "sample.stencil"), 1);
    EXPECT_EQ(Bind(shaders[i], "surfFlags"), 2);
  }
  // The stencil is 1 minus the alpha: 1 - 64 / 255 is about 0.749 and 1 - 192 / 255 about 0.247.
  // Running both orders shows that the smaller one wins, whichever layer comes last.
  for (int order = 0; order < 2; order++) {
    SVPktStencil *st = SVStencilPacket(v.get());
    // The cleared value 0 is below both stencils, yet 0.247 is expected, so the first layer has to
    // store its value instead of taking the minimum with 0.
    memset(st, 0, sizeof *st);
    for (int i = 0; i < 2; i++) {
      XObject s = shaders[order ? 1 - i : i];
      M(s)->Evaluate(s, nullptr, v.get(), 1);
    }
    EXPECT_NEAR(st->stencilValue, 1.0 - 192 / 255.0, 1e-6) << "order " << order;
    EXPECT_EQ(st->stencilWord, 1);
  }
  for (XObject s : shaders)
    XObjectRelease(s);
}

// ---- Render outputs -----------------------------------------------------------------------------------

TEST_F(LayerKinds, RenderOutputsMaskPrimarySamplesOfFramesThatAskForMasks) {
  CineItem *output = Item("renderOutput");
  XObject e = Evaluator(output);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Bind(e, "sample.parms"), 0);
  GVRef v = NewSample();
  std::unique_ptr<RenderSettings, FreeSettings> settings((RenderSettings *)calloc(1, sizeof(RenderSettings)));
  Bucket bucket;
  memset(&bucket, 0, sizeof bucket);
  bucket.settings = settings.get();
  ASSERT_EQ(Catch([&] { SVSetBucket(v.get(), &bucket); }), 0);
  SVMaskPacket(v.get())->layerOpacity = 0.625f;
  // A mask is expected only when the frame asks for masks and the sample is at ray depth 0. The
  // opacity 0.625 is exact in binary, which allows comparing for equality.
  const struct {
    uint32_t flags;
    int32_t depth;
    float want;
  } rows[] = {{RENDERf_OUTPUT_MASKS, 0, 0.625f}, {RENDERf_OUTPUT_MASKS, 1, 0.0f}, {0, 0, 0.0f}};
  for (const auto &row : rows) {
    settings->renderFlags = row.flags;
    bucket.rayDepth = row.depth;
    ASSERT_EQ(Catch([&] { M(e)->Evaluate(e, nullptr, v.get(), 0); }), 0);
    EXPECT_EQ(BucketGetOutputMask(&bucket, (void *)1, output, 0), row.want) << row.flags << " " << row.depth;
    // Asks again at depth 0: after the run at depth 1 this shows that nothing was recorded for the
    // primary sample either.
    bucket.rayDepth = 0;
    EXPECT_EQ(BucketGetOutputMask(&bucket, (void *)1, output, 0), row.flags && !row.depth ? row.want : 0.0f);
    // Frees the recorded masks before the next row, which would otherwise find the first row's
    // 0.625.
    BucketFreeOutputMasks(&bucket.outputMasks[0]);
    BucketFreeOutputMasks(&bucket.outputMasks[1]);
  }
  // The lists themselves go last, after the masks they held have been freed.
  for (Ord &list : bucket.outputMasks)
    OrdFree(&list);
}

}  // namespace
