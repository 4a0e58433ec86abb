// The temporary-texture pool on a real context: lending by exact
// description, reference counts, the textures it makes, deleting the free
// ones, its summary (against a Python tally of the same textures) and its
// key hash (against a Python fold of the fields).  One case goes through
// the process-wide manager: a framebuffer gives a detached texture back.
#include <QStringList>

#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/texturemanager.h>
#include <pyx/gl/texturepool.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Each test starts with an empty pool of its own, so the counts it expects are absolute within the
// test. Texture::NumAlive is static and not tied to this pool, so tests compare it with a value
// read at their start. The pool's inner state is read back through the text of its printed
// summary.
class TexturePoolTest : public GLTest {
 protected:
  // As a member the pool would otherwise live until the fixture's destructor, which runs after
  // TearDown. Resetting it first means its textures are destroyed before the base class's teardown
  // runs.
  void TearDown() override {
    _pool.reset();
    GLTest::TearDown();
  }
  // The summary's lines.
  std::vector<std::string> Summary() {
    // The capture has to be in place before the pool prints, since the summary arrives as messages
    // and not as a return value.
    MessageCapture capture;
    _pool->printTempTextureSummary();
    return capture.texts();
  }
  // The "- N active textures" and "- N free textures" counts.
  std::pair<int, int> Counts() {
    const std::vector<std::string> lines = Summary();
    int active = -1, free = -1;
    sscanf(lines.at(1).c_str(), "- %d active", &active);
    sscanf(lines.at(2).c_str(), "- %d free", &free);
    return {active, free};
  }
  std::unique_ptr<TexturePool> _pool = std::make_unique<TexturePool>();
};

// OpenGL answers for whatever is bound to the target, so the binder must stay in scope until the
// query is done.
GLint LevelParameter(Texture *t, GLenum name) {
  AutoBinder bound(t);
  GLint v = 0;
  glGetTexLevelParameteriv(t->target(), 0, name, &v);
  return v;
}

GLint Parameter(Texture *t, GLenum name) {
  AutoBinder bound(t);
  GLint v = 0;
  glGetTexParameteriv(t->target(), name, &v);
  return v;
}

}  // namespace

TEST_F(TexturePoolTest, LendsByExactDescriptionLastReturnedFirst) {
  TexturePool &pool = *_pool;
  Texture *a = pool.tempTexture(TextureFormat::RGBA16F, 64, 32, -1);
  // The first texture is still lent, so the same description has to yield a second one.
  Texture *b = pool.tempTexture(TextureFormat::RGBA16F, 64, 32, -1);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  // Another size, format or depth is another description.
  Texture *wider = pool.tempTexture(TextureFormat::RGBA16F, 65, 32, -1);
  Texture *other = pool.tempTexture(TextureFormat::R32F, 64, 32, -1);
  // Depth 1 is not the same as -1: it asks for an array texture with one layer, -1 for a plain 2D
  // texture.
  Texture *layered = pool.tempTexture(TextureFormat::RGBA16F, 64, 32, 1);
  for (Texture *t : {wider, other, layered}) {
    EXPECT_NE(t, a);
    EXPECT_NE(t, b);
  }
  pool.releaseTempTextureRef(a, 1);
  EXPECT_EQ(pool.tempTexture(TextureFormat::RGBA16F, 64, 32, -1), a);
  // Returned in the order a, b and lent again as b, a: the free textures of one description behave
  // as a stack.
  pool.releaseTempTextureRef(a, 1);
  pool.releaseTempTextureRef(b, 1);
  EXPECT_EQ(pool.tempTexture(TextureFormat::RGBA16F, 64, 32, -1), b);
  EXPECT_EQ(pool.tempTexture(TextureFormat::RGBA16F, 64, 32, -1), a);
  for (Texture *t : {a, b, wider, other, layered}) pool.releaseTempTextureRef(t, 1);
  // Five free textures in total shows that the repeated requests above reused a and b and created
  // nothing.
  EXPECT_EQ(Counts(), std::make_pair(0, 5));
}

TEST_F(TexturePoolTest, MakesTexturesOfTheDescriptionAndRefusesUnusableDepths) {
  TexturePool &pool = *_pool;
  struct Case {
    TextureFormat format;
    int width, height, depth;
    GLenum target;
    GLint internalFormat;
  } cases[] = {
      {TextureFormat::RGBA16F, 40, 30, -1, GL_TEXTURE_2D, GL_RGBA16F},
      {TextureFormat::R32I, 7, 5, -1, GL_TEXTURE_2D, GL_R32I},
      {TextureFormat::DEPTH32F, 16, 16, -1, GL_TEXTURE_2D, GL_DEPTH_COMPONENT32F},
      {TextureFormat::RG16F, 8, 4, 1, GL_TEXTURE_2D_ARRAY, GL_RG16F},
      {TextureFormat::RGBA32F, 8, 4, 6, GL_TEXTURE_2D_ARRAY, GL_RGBA32F},
  };
  // The five descriptions all differ, so releasing each texture does not let a later case reuse
  // it. That leaves the five textures the summary check below counts.
  for (const Case &c : cases) {
    Texture *t = pool.tempTexture(c.format, c.width, c.height, c.depth);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->target(), c.target);
    EXPECT_EQ(t->parent(), nullptr);
    EXPECT_TRUE(t->isManaged());
    EXPECT_EQ(LevelParameter(t, GL_TEXTURE_INTERNAL_FORMAT), c.internalFormat);
    EXPECT_EQ(LevelParameter(t, GL_TEXTURE_WIDTH), c.width);
    EXPECT_EQ(LevelParameter(t, GL_TEXTURE_HEIGHT), c.height);
    // A plain 2D texture reports a depth of 1 in OpenGL, so the -1 of the description is mapped
    // before comparing.
    EXPECT_EQ(LevelParameter(t, GL_TEXTURE_DEPTH), c.depth == -1 ? 1 : c.depth);
    EXPECT_EQ(Parameter(t, GL_TEXTURE_MIN_FILTER), GL_NEAREST);
    EXPECT_EQ(Parameter(t, GL_TEXTURE_MAG_FILTER), GL_NEAREST);
    pool.releaseTempTextureRef(t, 1);
  }
  EXPECT_FALSE(hasGLError(__FILE__, __LINE__));

  const int alive = Texture::NumAlive();
  // A refused depth must leave no trace: no texture is created, and the summary still counts only
  // the five from the cases.
  for (int depth : {0, -2}) EXPECT_EQ(pool.tempTexture(TextureFormat::RGBA, 4, 4, depth), nullptr);
  EXPECT_EQ(Texture::NumAlive(), alive);
  EXPECT_EQ(Summary().at(0), "5 managed textures:");

  // A zero size is reported and lent all the same.
  MessageCapture capture;
  Texture *empty = pool.tempTexture(TextureFormat::RGBA, 0, 4, -1);
  EXPECT_NE(empty, nullptr);
  EXPECT_TRUE(HasAssertion(capture, "0 < width && 0 < height",
                           "TexturePool asked for texture of size (0x4)"));
  pool.releaseTempTextureRef(empty, 1);
}

TEST_F(TexturePoolTest, ReferenceCounts) {
  TexturePool &pool = *_pool;
  // Each step adds (+n) or releases (-n) references of one fresh texture;
  // the texture is lent or free after each step.
  struct Case {
    const char *what;
    // Lending itself counts as one reference. In the first case +2 makes it 3, and three releases
    // take it to 2, 1 and 0, so only the last one frees the texture.
    std::vector<int> steps;
    std::vector<bool> lent;
  } cases[] = {
      {"one per consumer, freed after the last", {+2, -1, -1, -1}, {true, true, true, false}},
      {"a release larger than the count frees it at once", {-5}, {false}},
      {"a count below 1 adds nothing", {0, -1}, {true, false}},
      {"a free texture is not lent again by adding", {-1, +3, -1}, {false, false, false}},
  };
  for (const Case &c : cases) {
    Texture *t = pool.tempTexture(TextureFormat::RG, 3, 3, -1);
    for (size_t i = 0; i < c.steps.size(); i++) {
      // A step of 0 goes to the adding call, which is how the "count below 1" case exercises it.
      if (c.steps[i] >= 0)
        pool.addTempTextureRef(t, c.steps[i]);
      else
        pool.releaseTempTextureRef(t, -c.steps[i]);
      // The pool never holds more than this one texture here, so the active count is 1 or 0 and
      // tells directly whether it is lent.
      EXPECT_EQ(Counts().first, c.lent[i] ? 1 : 0) << c.what << ", step " << i;
    }
    if (c.lent.back()) pool.releaseTempTextureRef(t, 1000);
  }
  // Null and foreign textures are ignored without a message.
  Texture foreign(nullptr);
  MessageCapture capture;
  pool.addTempTextureRef(nullptr, 1);
  pool.releaseTempTextureRef(nullptr, 1);
  pool.addTempTextureRef(&foreign, 1);
  pool.releaseTempTextureRef(&foreign, 1);
  EXPECT_TRUE(capture.messages().empty());
  // Every case ends with its texture free and asks for the same description, so one texture served
  // all of them; the foreign one was not taken in.
  EXPECT_EQ(Counts(), std::make_pair(0, 1));
}

TEST_F(TexturePoolTest, DeletesOnlyFreeTextures) {
  TexturePool &pool = *_pool;
  const int alive = Texture::NumAlive();
  Texture *lent = pool.tempTexture(TextureFormat::RGBA, 8, 8, -1);
  // The count is now 2, one from lending and one added, which the two releases further down rely
  // on.
  pool.addTempTextureRef(lent, 1);
  std::vector<Texture *> layered;
  for (int i = 0; i < 3; i++) layered.push_back(pool.tempTexture(TextureFormat::R16F, 8, 8, 2));
  Texture *spare = pool.tempTexture(TextureFormat::RGBA, 8, 8, -1);
  std::vector<Texture *> free;
  for (int i = 0; i < 3; i++) free.push_back(pool.tempTexture(TextureFormat::RGBA, 8, 8, -1));
  // Released only after all three are taken; released inside the loop above, the first would be
  // lent again each time and only one would exist.
  for (Texture *t : free) pool.releaseTempTextureRef(t, 1);
  EXPECT_EQ(Texture::NumAlive(), alive + 8);
  pool.deleteUnusedTempTextures();
  // Of the eight, the three free ones go. The lent one, the spare and the three layered ones
  // remain.
  EXPECT_EQ(Texture::NumAlive(), alive + 5);
  EXPECT_EQ(Summary().at(0), "5 managed textures:");
  EXPECT_EQ(Counts(), std::make_pair(5, 0));
  // The lent texture keeps its count (two releases free it) and its key.
  pool.releaseTempTextureRef(lent, 1);
  EXPECT_EQ(Counts(), std::make_pair(5, 0));
  pool.releaseTempTextureRef(lent, 1);
  EXPECT_EQ(Counts(), std::make_pair(4, 1));
  // Getting the same pointer back shows the texture is still filed under its description after
  // others of that description were deleted.
  EXPECT_EQ(pool.tempTexture(TextureFormat::RGBA, 8, 8, -1), lent);
  pool.releaseTempTextureRef(lent, 1);
  pool.releaseTempTextureRef(spare, 1);
  pool.deleteUnusedTempTextures();
  // The lent and the spare texture were free and are gone; the three layered ones are still held.
  EXPECT_EQ(Texture::NumAlive(), alive + 3);
  for (Texture *t : layered) pool.releaseTempTextureRef(t, 1);
}

TEST_F(TexturePoolTest, SummaryMatchesATallyOfTheTextures) {
  TexturePool &pool = *_pool;
  Texture *lent = pool.tempTexture(TextureFormat::RGBA16F, 800, 600, -1);
  Texture *f1 = pool.tempTexture(TextureFormat::RGBA16F, 800, 600, -1);
  Texture *f2 = pool.tempTexture(TextureFormat::RGBA16F, 800, 600, -1);
  pool.releaseTempTextureRef(f1, 1);
  pool.releaseTempTextureRef(f2, 1);
  EXPECT_EQ(Summary(), (std::vector<std::string>{
                           "3 managed textures:", "- 1 active textures", "- 2 free textures",
                           "- breakdown by texture format, width and height:",
                           "  - RGBA16F  800x600: 2 free, 1 active"}));
  pool.releaseTempTextureRef(lent, 1);
  // Empties the pool, so the tally below covers only the textures of the second part.
  pool.deleteUnusedTempTextures();

  // A mix of descriptions, two of them differing only in depth (which the
  // summary does not print), some lent, some free.
  struct Made {
    // The format is given twice, as the value for the pool and as the text the summary should
    // print, because the Python side sees only text.
    TextureFormat format;
    const char *name;
    int width, height, depth;
    bool free;
  } made[] = {
      {TextureFormat::R, "R", 16, 16, -1, false},
      {TextureFormat::R, "R", 16, 16, -1, true},
      {TextureFormat::DEPTH24_STENCIL8, "DEPTH24_STENCIL8", 640, 480, -1, false},
      {TextureFormat::RG16F, "RG16F", 32, 8, 2, true},
      {TextureFormat::RG16F, "RG16F", 32, 8, 3, false},
      {TextureFormat::RGBA32I, "RGBA32I", 1, 1, -1, true},
      {TextureFormat::RGBA32I, "RGBA32I", 1, 1, -1, true},
      {TextureFormat::RGBA32I, "RGBA32I", 1, 1, -1, false},
  };
  std::vector<Texture *> textures;
  std::string input;
  for (const Made &m : made) {
    textures.push_back(pool.tempTexture(m.format, m.width, m.height, m.depth));
    input += std::string(m.name) + " " + std::to_string(m.width) + " " + std::to_string(m.height) +
             " " + std::to_string(m.depth) + " " + (m.free ? "free" : "lent") + "\n";
  }
  // Releasing waits until all are made. Otherwise the second free RGBA32I entry would be lent the
  // first one's texture, and fewer than eight would exist.
  for (size_t i = 0; i < textures.size(); i++)
    if (made[i].free) pool.releaseTempTextureRef(textures[i], 1);
  // The tally groups by depth too, so RG16F 32x8 yields two lines, one with "1 free, 0 active" and
  // one with "0 free, 1 active". Names are padded to eight characters, which explains the two
  // spaces after RGBA16F in the check above.
  const std::string expected = RunPython(R"(
import collections, sys
rows = [line.split() for line in sys.stdin.read().splitlines()]
per_key = collections.OrderedDict()
for name, w, h, d, state in rows:
    per_key.setdefault((name, w, h, d), []).append(state)
print('%d managed textures:' % len(rows))
print('- %d active textures' % sum(r[4] == 'lent' for r in rows))
print('- %d free textures' % sum(r[4] == 'free' for r in rows))
print('- breakdown by texture format, width and height:')
for (name, w, h, d), states in per_key.items():
    print('  - %-8s %sx%s: %d free, %d active' % (name, w, h, states.count('free'), states.count('lent')))
)", input);
  std::vector<std::string> want = SplitLines(expected), got = Summary();
  // Must be fatal, since the code below steps four lines into both lists.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            std::vector<std::string>(want.begin(), want.begin() + 4));
  // The breakdown comes in hash order.
  std::multiset<std::string> gotKeys(got.begin() + 4, got.end()), wantKeys(want.begin() + 4, want.end());
  EXPECT_EQ(gotKeys, wantKeys);
  for (size_t i = 0; i < textures.size(); i++)
    if (!made[i].free) pool.releaseTempTextureRef(textures[i], 1);
}

TEST(TexturePoolKeyTest, HashFoldsTheFieldsInOrder) {
  // The second and third keys swap width and height, so a fold that ignored order would show up.
  // The last has a negative and the largest int, where signed and unsigned arithmetic could part.
  const TexturePoolKey keys[] = {
      {},
      {TextureFormat::RGBA16F, 800, 600, -1},
      {TextureFormat::RGBA16F, 600, 800, -1},
      {TextureFormat::DEPTH32F_STENCIL8, 4096, 4096, 12},
      {TextureFormat::R, -7, 0, 2147483647},
  };
  std::string input;
  for (const TexturePoolKey &k : keys)
    input += std::to_string(int(k.format)) + " " + std::to_string(k.width) + " " +
             std::to_string(k.height) + " " + std::to_string(k.depth) + "\n";
  // The fold of boost's hash_combine, in unsigned 32-bit arithmetic.
  const std::vector<std::string> want = SplitLines(RunPython(R"(
import sys
M = 0xFFFFFFFF
for line in sys.stdin.read().splitlines():
    fields = [int(v) for v in line.split()]
    h = fields[0] & M
    for f in fields[1:]:
        h ^= ((f & M) + 0x9E3779B9 + ((h << 6) & M) + (h >> 2)) & M
    print(h)
)", input));
  ASSERT_EQ(want.size(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); i++) {
    EXPECT_EQ(std::to_string(qHash(keys[i])), want[i]) << i;
    // The seed is applied by XOR to the finished hash and does not take part in the fold.
    EXPECT_EQ(qHash(keys[i], 0x5A5A5A5Au), qHash(keys[i]) ^ 0x5A5A5A5Au);
  }
  EXPECT_EQ(TexturePoolKey(), (TexturePoolKey{TextureFormat::RGBA, 0, 0, -1}));
  EXPECT_NE(keys[1], keys[2]);
}

TEST_F(TexturePoolTest, AFramebufferGivesADetachedTextureBack) {
  // The only case of this program that reaches the process-wide manager.
  TextureManager &manager = TextureManager::Instance();
  Texture *t = manager.tempTexture(TextureFormat::RGBA, 16, 16, -1);
  ASSERT_NE(t, nullptr);
  // The count is 2 from here: detachAndRelease drops it to 1, so the next request must get another
  // texture. Only the explicit release after that frees this one.
  manager.addTempTextureRef(t, 1);  // a second consumer
  {
    FramebufferObject fbo;
    ASSERT_TRUE(fbo.bind());
    ASSERT_TRUE(fbo.attach(t, GL_COLOR_ATTACHMENT0, 0));
    EXPECT_EQ(fbo.detachAndRelease(GL_COLOR_ATTACHMENT0), t);
    fbo.unbind();
  }
  EXPECT_NE(manager.tempTexture(TextureFormat::RGBA, 16, 16, -1), t);  // still held once
  manager.releaseTempTextureRef(t, 1);
  EXPECT_EQ(manager.tempTexture(TextureFormat::RGBA, 16, 16, -1), t);
  {
    FramebufferObject fbo;
    ASSERT_TRUE(fbo.bind());
    ASSERT_TRUE(fbo.attach(t, GL_COLOR_ATTACHMENT1, 0));
    // The request above left a single reference, so dropping it here frees the texture, and the
    // final request finds it again.
    fbo.detachAndReleaseAll();
    fbo.unbind();
  }
  EXPECT_EQ(manager.tempTexture(TextureFormat::RGBA, 16, 16, -1), t);
}
