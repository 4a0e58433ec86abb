// The built-in effects on llvmpipe against numpy, on 64 x 48 RGBA8 images
// made by numpy: the per-pixel and 3 x 3 effects within 1 LSB off the
// border, the merge effect's 25 modes against the compositing formulas on
// random premultiplied colours within 2 LSB, the Gaussian-blur group (run
// through a renderer, fed from its parameters) against a numpy convolution
// with the library's kernel within 2 LSB, and posterize, which leaves
// black black.
#include <QRect>
#include <QVector4D>

#include <pyx/renderer.h>
#include <pyx/renderpasses/renderpass.h>
#include <pyx/renderpasses/shaderrenderpass.h>
#include <pyx/shaders/noderegistry.h>

#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// The Python scripts repeat these sizes as literals, with the rows first (48, 64), so a change
// here has to be made in each script as well.
const int W = 64, H = 48;

// Random images (hex lines): a plain one, and a premultiplied pair with
// alphas of at least 32.
const char kImages[] = R"(
import numpy as np
r = np.random.default_rng(20261217)
a = r.integers(0, 256, (48, 64, 4), dtype=np.uint8)
def premultiplied():
    al = r.integers(32, 256, (48, 64, 1))
    c = np.floor(r.random((48, 64, 3)) * (al + 1)).clip(0, al)
    return np.concatenate([c, al], -1).astype(np.uint8)
for im in (a, premultiplied(), premultiplied()):
    print(im.tobytes().hex())
)";

// The effects of one input, in the order of kSingle.
const char kSingle[] = R"(
import sys, numpy as np
h, w = 48, 64
a = np.frombuffer(bytes.fromhex(sys.stdin.read().strip()), np.uint8).reshape(h, w, 4) / 255.0
L = np.array([0.2125, 0.7154, 0.0721])
rgb, al = a[..., :3], a[..., 3:]
one = np.ones_like(al)
cat = lambda *p: np.concatenate(p, -1)
l = (rgb @ L)[..., None]
p = np.pad(a, ((1, 1), (1, 1), (0, 0)), mode="edge")
# k[j * 3 + i]: column x + i - 1, row y + 1 - j (rows count upward)
K = [p[2 - j:2 - j + h, i:i + w] for j in range(3) for i in range(3)]
hh = -K[0] - 2 * K[1] - K[2] + K[6] + 2 * K[7] + K[8]
vv = -K[0] - 2 * K[3] - K[6] + K[2] + 2 * K[5] + K[8]
mag = np.sqrt(hh ** 2 + vv ** 2)[..., :3]
grey = (mag @ L)[..., None]
t = 0.5
x = np.clip((l - t) / (1 / 255.0), 0, 1)
thr = x * x * (3 - 2 * x)
srgb = np.where(rgb > 0.0031308, 1.055 * rgb ** (1 / 2.4) - 0.055, 12.92 * rgb)
out = [
    cat(1 - rgb, al),
    cat(np.clip(rgb ** (1 / 2.2), 0, 1), al),
    cat(l, l, l, al),
    cat(srgb, one),
    cat(thr, thr, thr, one),
    a * np.array([0.5, 1.0, 0.25, 0.75]),
    cat(mag, al),
    cat(grey, grey, grey, al),
    cat(K[4][..., :3] + hh[..., :3] + vv[..., :3], al),
    cat((9 * K[4] - sum(K[i] for i in range(9) if i != 4))[..., :3], al),
] + [cat(a[..., c:c + 1], a[..., c:c + 1], a[..., c:c + 1], al) for c in range(3)]
for o in out:
    print(np.floor(np.clip(o, 0, 1) * 255 + 0.5).astype(np.uint8).tobytes().hex())
)";

// The 25 merge modes of source S over destination D (premultiplied).
const char kMerge[] = R"(
import sys, numpy as np
h, w = 48, 64
A, B = sys.stdin.read().split()
S = np.frombuffer(bytes.fromhex(A), np.uint8).reshape(h, w, 4) / 255.0
D = np.frombuffer(bytes.fromhex(B), np.uint8).reshape(h, w, 4) / 255.0
s, d = S[..., :3], D[..., :3]
Sa, Da = S[..., 3:], D[..., 3:]
u = Sa + Da - Sa * Da
rest = s * (1 - Da) + d * (1 - Sa)
with np.errstate(all="ignore"):
    m = d / Da
    dodge = np.where((s == Sa) & (d == 0), s * (1 - Da),
            np.where(s == Sa, Sa * Da + rest,
                     Sa * Da * np.minimum(1, m * Sa / (Sa - s)) + rest))
    burn = np.where((s == 0) & (d == Da), Sa * Da + d * (1 - Sa),
           np.where(s == 0, d * (1 - Sa),
                    Sa * Da * (1 - np.minimum(1, (1 - m) * Sa / s)) + rest))
    soft = np.where(2 * s <= Sa, d * (Sa + (2 * s - Sa) * (1 - m)) + rest,
           np.where(4 * d <= Da, Da * (2 * s - Sa) * (16 * m ** 3 - 12 * m ** 2 + 3 * m) + s - s * Da + d,
                    Da * (2 * s - Sa) * (np.sqrt(m) - m) + s - s * Da + d))
modes = [
    (0 * s, 0 * Sa), (s, Sa), (d, Da), (s + d * (1 - Sa), u), (d + s * (1 - Da), u),
    (s * Da, Sa * Da), (d * Sa, Da * Sa), (s * (1 - Da), Sa * (1 - Da)), (d * (1 - Sa), Da * (1 - Sa)),
    (s * Da + d * (1 - Sa), Da), (d * Sa + s * (1 - Da), Sa), (rest, Sa + Da - 2 * Sa * Da),
    (s + d, Sa + Da), (s * d + rest, u), (s + d - s * d, u),
    (np.where(2 * d <= Da, 2 * s * d + rest, s * (1 + Da) + d * (1 + Sa) - 2 * s * d - Da * Sa), u),
    (np.minimum(s * Da, d * Sa) + rest, u), (np.maximum(s * Da, d * Sa) + rest, u),
    (dodge, u), (burn, u),
    (np.where(2 * s <= Sa, 2 * s * d + rest, s * (1 + Da) + d * (1 + Sa) - Sa * Da - 2 * s * d), u),
    (soft, u), ((s * Da + d * Sa - 2 * s * d) + rest, u), (s + d - 2 * np.minimum(s * Da, d * Sa), u),
    (rest + (0.5 - 0.5 * (d - s)) * Sa * Da, u),
]
for c, a in modes:
    o = np.concatenate([c, a], -1)
    print(np.floor(np.clip(o, 0, 1) * 255 + 0.5).astype(np.uint8).tobytes().hex())
)";

// The blur group: a vertical then a horizontal pass of the library's
// kernel (sigma = r + 0.0001, weights g0 * q^(i^2)), each stored as bytes.
const char kBlur[] = R"(
import sys, math, numpy as np
h, w = 48, 64
text, r = sys.stdin.read().split()
r = float(r)
a = np.frombuffer(bytes.fromhex(text), np.uint8).reshape(h, w, 4) / 255.0
sigma = r + 0.0001
g0 = 1 / (math.sqrt(2 * 3.141592653587) * sigma)
q = math.exp(-0.5 * 4.0 / sigma ** 2)
n = math.ceil(r)
k = np.array([g0 * q ** (i * i) for i in range(-n, n + 1)])
k /= k.sum()
def blur(img, axis):
    p = np.pad(img, [(n, n) if ax == axis else (0, 0) for ax in range(3)], mode="edge")
    out = sum(k[i] * np.take(p, range(i, i + img.shape[axis]), axis=axis) for i in range(2 * n + 1))
    return np.floor(np.clip(out, 0, 1) * 255 + 0.5) / 255.0
print((blur(blur(a, 0), 1) * 255).round().astype(np.uint8).tobytes().hex())
)";

// Splits a script's output into its rows of hex digits. Empty lines are dropped, so the size of
// the result is the number of images printed and can be checked against the expected count.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Fixture that gives each test a fresh registry, renderer and set of images. The fixed seed in
// kImages makes the images the same for every test. Run() drives one render pass by hand, while
// the blur test goes through the renderer's own frame.
class Effects : public PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    // A skip inside PassTest::SetUp() leaves that function only, so it has to be asked for here
    // before the images are made.
    if (IsSkipped()) return;
    const std::vector<std::string> images = Lines(RunPython(kImages, ""));
    ASSERT_EQ(images.size(), 3u);
    // The order of printing fixes the indices: 0 is the plain image, 1 and 2 are the premultiplied
    // pair. The merge formulas divide by the destination's alpha, which the minimum of 32 in that
    // pair keeps away from zero.
    for (const std::string &hex : images) _images.push_back(FromHex(hex));
  }

  // Creates the render-pass effect, sets the inputs named and runs a frame;
  // the bytes of each texture output.
  std::vector<std::vector<uint8_t>> Run(const char *identifier,
                                        const std::vector<std::pair<QString, QVariant>> &inputs) {
    // The ASSERT macros need a function that returns void, so this one records the failure with
    // EXPECT and returns an empty list. The callers' checks on the number of outputs then stop the
    // test.
    NodeFactory *factory = _registry.findNode(identifier);
    EXPECT_NE(factory, nullptr) << identifier;
    if (!factory) return {};
    // Each call adds another node to the same renderer, and earlier ones are not removed. They do
    // not disturb the result, as only the new pass is started below.
    const int node = factory->create(&_renderer, Graph::kRootNodeRef);
    // The inputs are set on the pass itself, so the effect's top node must be a ShaderRenderPass.
    // For anything else the cast gives null and the run ends here.
    auto *pass = dynamic_cast<ShaderRenderPass *>(_renderer.renderPass(node));
    EXPECT_NE(pass, nullptr) << identifier;
    if (!pass) return {};
    // The rectangle goes to input 0 by position, the other inputs are looked up by name. An effect
    // run this way must therefore have its viewport as the first input.
    pass->setInput(0, QVariant(QRect(0, 0, W, H)));
    for (const auto &input : inputs) {
      const int i = pass->findInput(input.first);
      EXPECT_GE(i, 0) << input.first.toStdString();
      // An unknown name fails the test but does not stop the run, so the remaining inputs are
      // still set and the frame still gives its outputs.
      if (i >= 0) pass->setInput(i, input.second);
    }
    pass->start(nullptr);
    std::vector<std::vector<uint8_t>> outputs;
    // The images come back in the order of the pass's outputs, which the splitRGB check relies on
    // to tell red, green and blue apart.
    for (int k = 0; k < pass->numOutputs(); k++) outputs.push_back(ReadRGBA8(readTexture(pass->output(k))));
    return outputs;
  }

  NodeRegistry _registry;
  Renderer _renderer;
  std::vector<std::vector<uint8_t>> _images;
};

const QString kIn = QString::fromLatin1(Ports::kTextureInput);

}  // namespace

TEST_F(Effects, PerPixelAndNeighbourhoodEffectsMatchNumpy) {
  auto input = RGBA8Texture(W, H, _images[0]);
  // kSingle prints 13 images: one for each of the ten effects with a single output, then three for
  // the channels of splitRGB. As an example, gamma 2.2 turns the byte 51 (0.2) into 0.2 ^ (1 /
  // 2.2) = 0.481, which is stored as 123.
  const std::vector<std::string> want = Lines(RunPython(kSingle, ToHex(_images[0])));
  ASSERT_EQ(want.size(), 13u);
  const QVariant texture = textureVariant(input.get());
  // The rows must stand in the same order as the list "out" in kSingle. Nothing in the script's
  // output names the effect, so a row out of place would be compared with another effect's image.
  struct Row {
    const char *identifier;
    std::vector<std::pair<QString, QVariant>> extra;
  } rows[] = {
      {"velmont.invert", {}},
      {"velmont.gamma", {{"gamma", QVariant(2.2f)}}},
      {"velmont.monochrome", {}},
      {"velmont.linear-to-srgb", {}},
      {"velmont.threshold", {{"threshold", QVariant(0.5f)}}},
      {"velmont.tint", {{"tint_color", QVariant(QVector4D(0.5f, 1.0f, 0.25f, 0.75f))}}},
      {"velmont.edge-detect-color", {}},
      {"velmont.edge-detect-mono", {}},
      {"velmont.emboss", {}},
      {"velmont.sharpen", {}},
  };
  int line = 0;
  for (const Row &row : rows) {
    std::vector<std::pair<QString, QVariant>> inputs = row.extra;
    inputs.emplace_back(kIn, texture);
    const auto outputs = Run(row.identifier, inputs);
    ASSERT_EQ(outputs.size(), 1u) << row.identifier;
    // A border of one pixel is left out, the reach of a 3 x 3 kernel, since the values there
    // depend on how pixels outside the image are read. The per-pixel effects go through the same
    // comparison and do not need the margin.
    EXPECT_LE(MaxByteDifference(outputs[0], FromHex(want[size_t(line)]), W, H, 1), 1) << row.identifier;
    line++;
  }
  const auto split = Run("velmont.splitRGB", {{kIn, texture}});
  ASSERT_EQ(split.size(), 3u);
  for (int c = 0; c < 3; c++) {
    EXPECT_LE(MaxByteDifference(split[size_t(c)], FromHex(want[size_t(line + c)]), W, H, 0), 1) << c;
  }
}

TEST_F(Effects, MergeModesFollowTheCompositingFormulas) {
  auto source = RGBA8Texture(W, H, _images[1]);
  auto destination = RGBA8Texture(W, H, _images[2]);
  // The source goes first and the destination second, matching S and D in the script and InputA
  // and InputB below; swapped, the modes that are not symmetric would fail. Worked example for
  // mode 3, source over destination: s = 51, Sa = 102, d = 102, Da = 204 give a colour of 0.2 +
  // 0.4 * (1 - 0.4) = 0.44, stored as 112, and an alpha of 0.4 + 0.8 - 0.32 = 0.88, stored as 224.
  const std::vector<std::string> want =
      Lines(RunPython(kMerge, ToHex(_images[1]) + " " + ToHex(_images[2])));
  ASSERT_EQ(want.size(), 25u);
  // The bound is inclusive on purpose: modes 0 to 24 have a line in want, and 25 is the first
  // value past the known modes.
  for (int mode = 0; mode <= 25; mode++) {
    const auto outputs = Run("velmont.merge", {{"Pyx_PyxTexture*_InputA", textureVariant(source.get())},
                                               {"Pyx_PyxTexture*_InputB", textureVariant(destination.get())},
                                               {"blend_mode", QVariant(mode)}});
    ASSERT_EQ(outputs.size(), 1u);
    // Any other mode gives transparent black.
    const std::vector<uint8_t> expected =
        mode < 25 ? FromHex(want[size_t(mode)]) : std::vector<uint8_t>(W * H * 4, 0);
    // Sums can pass 1, for instance 200 + 100 in mode 12; the script clamps them to 255, as
    // storing in an 8-bit texture does. The comparison covers the border too, since merging reads
    // no neighbouring pixels.
    EXPECT_LE(MaxByteDifference(outputs[0], expected, W, H, 0), 2) << "mode " << mode;
  }
}

TEST_F(Effects, GaussianBlurGroupFedByTheRenderersParameters) {
  auto input = RGBA8Texture(W, H, _images[0]);
  const QString out = QString::fromLatin1(Ports::kTextureOutput);
  // The parameters and the output are added before the group is created, because the checks below
  // expect create() to have joined the group's ports to them by name.
  _renderer.addParameter(QString::fromLatin1(Ports::kViewport), QVariant(QRect(0, 0, W, H)));
  _renderer.addParameter(kIn, textureVariant(input.get()));
  // The radius has to agree with the " 3" passed to kBlur further down. It gives n = 3, so seven
  // weights; the outermost is exp(-2) or about 0.135 times the middle one, and after normalising
  // the middle weight is about 0.27.
  _renderer.addParameter(QStringLiteral("blur_radius"), QVariant(3.0));
  _renderer.addOutput(out);
  const int group = _registry.findNode("velmont.gaussian-blur")->create(&_renderer, Graph::kRootNodeRef);
  // create() returns 0 when nothing was built, and the port checks below would then look at the
  // wrong node.
  ASSERT_GT(group, 0);
  Graph *g = _renderer.getGraph();
  // The group's inputs joined the parameters by name.
  for (int i = 0; i < 3; i++) EXPECT_NE(g->inputSource(group, i), -1) << i;
  // Its output, fed from inside, was joined to the renderer's by name.
  EXPECT_NE(g->outputSource(Graph::kRootNodeRef, 0), -1);
  ASSERT_TRUE(_renderer.render(nullptr));
  // The group consists of two passes, one for each direction of the blur, and both have to be
  // counted for the result to be the full convolution.
  EXPECT_EQ(_renderer.getNumPasses(), 2);
  Texture *result = readTexture(_renderer.output(0));
  ASSERT_NE(result, nullptr);
  // The script splits its input at white space into the image and the radius, so the space before
  // the 3 is needed.
  const std::vector<uint8_t> want = FromHex(RunPython(kBlur, ToHex(_images[0]) + " 3"));
  // The margin of 3 is the reach of the kernel at this radius. The script rounds to bytes after
  // each of the two directions, as the intermediate texture does, so that the rounding of the
  // first pass is part of the expected image.
  EXPECT_LE(MaxByteDifference(ReadRGBA8(result), want, W, H, 3), 2);
}

TEST_F(Effects, PosterizeLeavesBlackBlack) {
  std::vector<uint8_t> image(size_t(W) * H * 4, 0);
  // Index 3 is the alpha of the first pixel and every fourth byte after it is an alpha as well, so
  // the image is black with an alpha of 200 throughout.
  for (size_t i = 3; i < image.size(); i += 4) image[i] = 200;
  // Bytes 4 to 6 are the colour of the second pixel in the first row; its alpha, byte 7, keeps the
  // 200 set above.
  image[4] = 255, image[5] = 255, image[6] = 255;  // one white pixel
  auto input = RGBA8Texture(W, H, image);
  const auto outputs = Run("velmont.posterize", {{kIn, textureVariant(input.get())}, {"uLevels", QVariant(16)}});
  ASSERT_EQ(outputs.size(), 1u);
  // The first eight bytes are the black pixel and the white one beside it, compared exactly and
  // without a tolerance. The alpha must come through unchanged: on a scale of 16 levels with steps
  // of 255 / 15 = 17, the value 200 would have moved to 204, so quantising it would show.
  EXPECT_EQ(std::vector<uint8_t>(outputs[0].begin(), outputs[0].begin() + 8),
            (std::vector<uint8_t>{0, 0, 0, 200, 255, 255, 255, 200}));
}
