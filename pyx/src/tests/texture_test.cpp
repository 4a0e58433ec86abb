// Textures on a real context: the format table against Khronos's header,
// texture units handed out per context (observed through GL's own binding
// state and the calls made), storage of the four shapes, wrapping, and the
// solid-colour texture read back from GL.
//
// Unit tables outlive a context (its handle may come back for the next
// one), so every case unbinds what it binds.
#include <pyx/gl/texture.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// The three recorders log a call and then pass it to the function that PointerSwap displaced, so
// GL's state still changes and can be checked beside the log. Units are logged as offsets from
// GL_TEXTURE0: GL_TEXTURE0 + 15 becomes glActiveTexture(15).
void APIENTRY recActiveTexture(GLenum unit) {
  CallRecorder::record("glActiveTexture(" + std::to_string(unit - GL_TEXTURE0) + ")");
  PointerSwap<&glActiveTexture>::original()(unit);
}
void APIENTRY recBindTexture(GLenum target, GLuint name) {
  CallRecorder::record("glBindTexture(" + Hex(target) + ", " + std::to_string(name) + ")");
  PointerSwap<&glBindTexture>::original()(target, name);
}
// The target is left out of the log. GL_NEAREST on the magnification filter appears as
// glTexParameteri(0x2800, 0x2600), the form that StorageOfTheFourShapes expects.
void APIENTRY recTexParameteri(GLenum target, GLenum name, GLint value) {
  CallRecorder::record("glTexParameteri(" + Hex(name) + ", " + Hex(unsigned(value)) + ")");
  PointerSwap<&glTexParameteri>::original()(target, name, value);
}

// Records the calls that texture units cost.
class UnitCalls {
 public:
  const std::vector<std::string> &calls() const { return _recorder.calls(); }
  void clear() { _recorder.clear(); }

 private:
  // Members are built in this order and destroyed in reverse, so the recorder exists before the
  // first swapped pointer can log to it and until the last one is gone.
  CallRecorder _recorder;
  PointerSwap<&glActiveTexture> _active{&recActiveTexture};
  PointerSwap<&glBindTexture> _bind{&recBindTexture};
};

GLint Integer(GLenum name) {
  // GL leaves v alone when it refuses the query, so -1 marks a failed one.
  GLint v = -1;
  glGetIntegerv(name, &v);
  return v;
}

// The 2D texture GL has bound on a unit (the active unit is put back).
GLuint BoundOn(int unit) {
  // These switches go through glActiveTexture as well, so with a UnitCalls alive they land in its
  // log; clear it before comparing calls afterwards.
  const GLint active = Integer(GL_ACTIVE_TEXTURE);
  glActiveTexture(GL_TEXTURE0 + unit);
  const GLuint name = GLuint(Integer(GL_TEXTURE_BINDING_2D));
  glActiveTexture(active);
  return name;
}

// A texture without a target refuses bind(), so the target is set here before any use.
std::unique_ptr<Texture> Texture2D() {
  auto t = std::make_unique<Texture>();
  t->setTarget(GL_TEXTURE_2D);
  return t;
}

std::string S(unsigned v) {
  return std::to_string(v);
}

}  // namespace

class Textures : public GLTest {};

TEST_F(Textures, FormatTableHoldsKhronosValues) {
  struct Row {
    TextureFormat format;
    GLenum internal, external, type;
  } rows[] = {
      {TextureFormat::R, GL_RED, GL_RED, GL_UNSIGNED_BYTE},
      {TextureFormat::RG, GL_RG, GL_RG, GL_UNSIGNED_BYTE},
      {TextureFormat::RGB, GL_RGB, GL_RGB, GL_UNSIGNED_BYTE},
      {TextureFormat::RGBA, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE},
      {TextureFormat::R16F, GL_R16F, GL_RED, GL_FLOAT},
      {TextureFormat::RG16F, GL_RG16F, GL_RG, GL_FLOAT},
      {TextureFormat::RGB16F, GL_RGB16F, GL_RGB, GL_FLOAT},
      {TextureFormat::RGBA16F, GL_RGBA16F, GL_RGBA, GL_FLOAT},
      {TextureFormat::R32F, GL_R32F, GL_RED, GL_FLOAT},
      {TextureFormat::RG32F, GL_RG32F, GL_RG, GL_FLOAT},
      {TextureFormat::RGB32F, GL_RGB32F, GL_RGB, GL_FLOAT},
      {TextureFormat::RGBA32F, GL_RGBA32F, GL_RGBA, GL_FLOAT},
      {TextureFormat::R16I, GL_R16I, GL_RED_INTEGER, GL_SHORT},
      {TextureFormat::RG16I, GL_RG16I, GL_RG_INTEGER, GL_SHORT},
      {TextureFormat::RGB16I, GL_RGB16I, GL_RGB_INTEGER, GL_SHORT},
      {TextureFormat::RGBA16I, GL_RGBA16I, GL_RGBA_INTEGER, GL_SHORT},
      {TextureFormat::R32I, GL_R32I, GL_RED_INTEGER, GL_INT},
      {TextureFormat::RG32I, GL_RG32I, GL_RG_INTEGER, GL_INT},
      {TextureFormat::RGB32I, GL_RGB32I, GL_RGB_INTEGER, GL_INT},
      {TextureFormat::RGBA32I, GL_RGBA32I, GL_RGBA_INTEGER, GL_INT},
      {TextureFormat::DEPTH32F, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT},
      {TextureFormat::DEPTH24_STENCIL8, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8},
      {TextureFormat::DEPTH32F_STENCIL8, GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8},
      // Outside the list.
      {TextureFormat(23), GL_RGBA, GL_RGBA, GL_FLOAT},
      {TextureFormat(-1), GL_RGBA, GL_RGBA, GL_FLOAT},
  };
  // The first 23 rows also pin the enum values to 0..22 in table order, which the allocation loop
  // below relies on when it casts plain integers to TextureFormat. The last two rows, 23 and -1,
  // expect the fallback: GL_RGBA twice and GL_FLOAT.
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    const Row &r = rows[i];
    SCOPED_TRACE(testing::Message() << "value " << int(r.format));
    if (i < 23) {
      EXPECT_EQ(int(r.format), int(i));
    }
    EXPECT_EQ(internalFormat(r.format), int(r.internal));
    EXPECT_EQ(externalFormat(r.format), int(r.external));
    EXPECT_EQ(externalType(r.format), int(r.type));
  }
  // Every row but the two packed depth-stencil ones allocates in GL (their
  // pixel type does not suit the 32F form, nor GL_DEPTH24 the GL_FLOAT).
  for (int v = 0; v < 21; v++) {
    const TextureFormat f = TextureFormat(v);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat(f), 4, 4, 0, GLenum(externalFormat(f)),
                 GLenum(externalType(f)), nullptr);
    // glGetError clears the flag as it reads it, so a refusal counts against this format and not
    // the next one.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "value " << v;
    glBindTexture(GL_TEXTURE_2D, 0);
    glDeleteTextures(1, &name);
  }
}

TEST_F(Textures, UnitsFromTheTopNestedBindsShareOneAndExhaustionIsRefused) {
  const int N = Integer(GL_MAX_TEXTURE_IMAGE_UNITS);
  ASSERT_GE(N, 16);
  auto a = Texture2D(), b = Texture2D(), c = Texture2D();
  const std::string A = S(a->textureID()), B = S(b->textureID()), C = S(c->textureID());
  const std::string top = S(unsigned(N - 1)), next = S(unsigned(N - 2));

  // The rows run in order and each starts from the state the one before left, so moving or adding
  // one changes the expectations after it. Texture a is bound twice and needs two unbinds: with N
  // = 16 it holds unit 15, b gets 14, and after a's second unbind c gets 15. 0xDE1 in the expected
  // calls is GL_TEXTURE_2D. The last row negates its result because there the refusal is the
  // success.
  struct Step {
    const char *what;
    std::function<bool()> call;
    std::vector<std::string> calls;
    int unitA, unitB;  // unit() of a and b afterwards (-1: none)
    int active;        // the active unit afterwards
  } steps[] = {
      {"the first texture takes unit N - 1", [&] { return a->bind(); },
       {"glActiveTexture(" + top + ")", "glBindTexture(0xDE1, " + A + ")"}, N - 1, -1, N - 1},
      {"the next one N - 2", [&] { return b->bind(); },
       {"glActiveTexture(" + next + ")", "glBindTexture(0xDE1, " + B + ")"}, N - 1, N - 2, N - 2},
      {"a nested bind only makes its unit active", [&] { return a->bind(); },
       {"glActiveTexture(" + top + ")"}, N - 1, N - 2, N - 1},
      {"an inner unbind keeps the unit", [&] { return a->unbind(); },
       {"glActiveTexture(" + top + ")"}, N - 1, N - 2, N - 1},
      {"the last unbind binds 0 there and frees it", [&] { return a->unbind(); },
       {"glActiveTexture(" + top + ")", "glBindTexture(0xDE1, 0)"}, -1, N - 2, N - 1},
      {"a new texture gets the freed top unit", [&] { return c->bind(); },
       {"glActiveTexture(" + top + ")", "glBindTexture(0xDE1, " + C + ")"}, -1, N - 2, N - 1},
      {"unbinding a texture never bound is refused and costs nothing", [&] { return !a->unbind(); },
       {}, -1, N - 2, N - 1},
  };
  UnitCalls watch;
  for (const Step &s : steps) {
    watch.clear();
    // unit() of an unbound texture, which several steps end with, reports an assertion besides
    // returning -1; the capture takes that message in.
    MessageCapture quiet;
    EXPECT_TRUE(s.call()) << s.what;
    EXPECT_EQ(watch.calls(), s.calls) << s.what;
    EXPECT_EQ(a->unit(), s.unitA) << s.what;
    EXPECT_EQ(b->unit(), s.unitB) << s.what;
    EXPECT_EQ(Integer(GL_ACTIVE_TEXTURE) - GL_TEXTURE0, s.active) << s.what;
  }
  // GL's own state must agree with the units reported: c sits on the one that a gave up, and b has
  // not moved.
  EXPECT_EQ(BoundOn(N - 1), c->textureID());
  EXPECT_EQ(BoundOn(N - 2), b->textureID());
  {
    MessageCapture capture;
    EXPECT_FALSE(a->unbind());
    EXPECT_TRUE(HasAssertion(capture, "contextInfo.textureToUnitMaps.contains(this->_textureID)",
                             "Texture has not been bound on unbind"));
    EXPECT_EQ(a->unit(), -1);
    EXPECT_TRUE(HasAssertion(capture, "contextInfo.textureToUnitMaps.contains(this->_textureID)",
                             "Texture has not been bound on unit()"));
  }
  // The next part counts on every unit being free, so b and c give theirs back first.
  EXPECT_TRUE(b->unbind());
  EXPECT_TRUE(c->unbind());

  // Every unit held: one more texture is refused with a warning, the rest
  // stay where they are.
  std::vector<std::unique_ptr<Texture>> all;
  for (int i = 0; i < N; i++) {
    all.push_back(Texture2D());
    ASSERT_TRUE(all.back()->bind());
    // Units are handed out downwards, N - 1 first and 0 last: with N = 16 the third texture gets
    // 13.
    EXPECT_EQ(all.back()->unit(), N - 1 - i);
  }
  {
    MessageCapture capture;
    // Drops the calls of the loop above and of BoundOn, so that an empty log proves the refused
    // bind called neither recorded function.
    watch.clear();
    EXPECT_FALSE(a->bind());
    EXPECT_EQ(CountMessages(capture, "There is no available texture units"), 1);
    EXPECT_EQ(capture.messages().at(0).type, QtWarningMsg);
    EXPECT_TRUE(watch.calls().empty());
  }
  // Neither the units reported nor GL's bindings may have changed through the refusal.
  for (int i = 0; i < N; i++) {
    EXPECT_EQ(all[i]->unit(), N - 1 - i);
    EXPECT_EQ(BoundOn(N - 1 - i), all[i]->textureID());
  }
  for (auto &t : all) EXPECT_TRUE(t->unbind());
}

TEST_F(Textures, EveryContextHasItsOwnUnits) {
  const int N = Integer(GL_MAX_TEXTURE_IMAGE_UNITS);
  auto here = Texture2D(), also = Texture2D();
  // These two take units N - 1 and N - 2 of the first context.
  ASSERT_TRUE(here->bind());
  ASSERT_TRUE(also->bind());
  std::string why;
  // Creating the context also makes it current, so the calls from here on act on the second one.
  auto other = GLTestContext::create(&why);
  ASSERT_TRUE(other) << why;
  {
    MessageCapture quiet;
    EXPECT_EQ(here->unit(), -1);  // bound only in the first context
  }
  auto there = Texture2D();
  ASSERT_TRUE(there->bind());
  EXPECT_EQ(there->unit(), N - 1);  // the second context's table is its own
  EXPECT_EQ(BoundOn(N - 1), there->textureID());
  EXPECT_TRUE(there->unbind());
  // Destroyed while its own context is still current: names belong to the context that made them,
  // and the same number in the first context may be another texture.
  there.reset();
  _context->makeCurrent();
  EXPECT_EQ(here->unit(), N - 1);
  EXPECT_EQ(also->unit(), N - 2);
  EXPECT_TRUE(here->unbind());
  EXPECT_TRUE(also->unbind());
}

TEST_F(Textures, ChecksOfNamesTargetsAndReadOnlyTextures) {
  // Other textures may be alive already, so the counts below are compared with this start.
  const int alive = Texture::NumAlive();
  MessageCapture capture;
  {
    // A zero name is reported by the constructor, but the object still counts as alive. Its
    // destructor reports again, which is why the second check stands after the scope.
    Texture wrappedZero(0u);
    EXPECT_TRUE(HasAssertion(capture, "textureID != 0",
                             "Texture ID was zero, can't wrap a non-existent texture"));
    EXPECT_EQ(Texture::NumAlive(), alive + 1);
  }
  EXPECT_TRUE(HasAssertion(capture, "0u != this->_textureID", "Texture is NULL on destroy"));

  // The default constructor makes a name of its own, so isManaged() holds, but the target stays 0
  // until setTarget(). bind(), unbind() and unit() each refuse that with a message of their own.
  Texture noTarget;
  EXPECT_TRUE(noTarget.isManaged());
  EXPECT_FALSE(noTarget.bind());
  EXPECT_TRUE(HasAssertion(capture, "0u != this->_target", "Texture Target is not set on bind"));
  EXPECT_FALSE(noTarget.unbind());
  EXPECT_TRUE(HasAssertion(capture, "0u != this->_target", "Texture Target is not set on unbind"));
  EXPECT_EQ(noTarget.unit(), -1);
  EXPECT_TRUE(HasAssertion(capture, "0u != this->_target", "Texture Target is not set on unit()"));

  noTarget.setReadOnly();
  noTarget.setTarget(GL_TEXTURE_2D);
  EXPECT_TRUE(HasAssertion(capture, "false == _readonly", "Not allowed to change a readonly texture"));
  EXPECT_EQ(noTarget.target(), GLenum(GL_TEXTURE_2D));  // stored all the same
  EXPECT_TRUE(noTarget.isReadOnly());
  // noTarget alone is left above the starting count: wrappedZero lowered it again when its scope
  // ended.
  EXPECT_EQ(Texture::NumAlive(), alive + 1);
}

TEST_F(Textures, AWrappedNameOutlivesItsTextureAndAManagedOneDoesNot) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);  // a name is a texture once bound
  glBindTexture(GL_TEXTURE_2D, 0);
  GLuint managedName = 0;
  {
    // Wrapping a name takes no ownership of it, so leaving this scope deletes managed's name and
    // not this one.
    Texture wrapped(name);
    EXPECT_FALSE(wrapped.isManaged());
    EXPECT_EQ(wrapped.target(), 0u);
    Texture managed;
    managed.setTarget(GL_TEXTURE_2D);
    // One bind makes managed's name a texture for glIsTexture, and the unbind frees the unit
    // before the destructor runs.
    ASSERT_TRUE(managed.bind());
    ASSERT_TRUE(managed.unbind());
    managedName = managed.textureID();
    EXPECT_TRUE(glIsTexture(managedName));
  }
  EXPECT_TRUE(glIsTexture(name));
  EXPECT_FALSE(glIsTexture(managedName));
  // The wrapper left the name to its maker, so the test deletes it.
  glDeleteTextures(1, &name);
}

TEST_F(Textures, StorageOfTheFourShapes) {
  // The expected sizes follow GL's level queries: a 2D image has depth 1, an array reports its
  // layer count as depth, and a texture without multisampling has 0 samples. Multisample targets
  // have no filter parameters, so setting one there would be a GL error and filters is false.
  struct Case {
    const char *what;
    std::function<void(Texture &)> create;
    GLenum target;
    int width, height, depth, samples;
    bool filters;           // GL_NEAREST set on both filters
    const char *refusal;    // the target check's message, or null
  } cases[] = {
      {"2D", [](Texture &t) { t.create2D(GL_TEXTURE_2D, GL_RGBA8, 7, 5); }, GL_TEXTURE_2D, 7, 5, 1,
       0, true, nullptr},
      {"2D array", [](Texture &t) { t.create3D(GL_TEXTURE_2D_ARRAY, GL_R32F, 4, 3, 6); },
       GL_TEXTURE_2D_ARRAY, 4, 3, 6, 0, true, nullptr},
      {"3D", [](Texture &t) { t.create3D(GL_TEXTURE_3D, GL_RGBA16F, 2, 3, 4); }, GL_TEXTURE_3D, 2,
       3, 4, 0, true, nullptr},
      {"2D multisample",
       [](Texture &t) { t.create2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, GL_RGBA8, 8, 4, 4); },
       GL_TEXTURE_2D_MULTISAMPLE, 8, 4, 1, 4, false, nullptr},
      {"2D multisample array",
       [](Texture &t) {
         t.create3DMultisample(GL_TEXTURE_2D_MULTISAMPLE_ARRAY, GL_RGBA8, 8, 4, 2, 4);
       },
       GL_TEXTURE_2D_MULTISAMPLE_ARRAY, 8, 4, 2, 4, false, nullptr},
      {"a 3D target for create2D is reported and used",
       [](Texture &t) { t.create2D(GL_TEXTURE_3D, GL_RGBA8, 2, 2); }, GL_TEXTURE_3D, 0, 0, 0, 0,
       true, "Target 0x806F is not allowed."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Texture t;
    MessageCapture capture;
    CallRecorder recorder;
    {
      // The swap lasts for the creation alone, so the log holds just the parameters that the
      // create call set.
      PointerSwap<&glTexParameteri> watch(&recTexParameteri);
      c.create(t);
    }
    EXPECT_EQ(t.target(), c.target);
    const std::vector<std::string> filters = {"glTexParameteri(0x2800, 0x2600)",
                                              "glTexParameteri(0x2801, 0x2600)"};
    EXPECT_EQ(recorder.calls(), c.filters ? filters : std::vector<std::string>());
    // The wrong target still reaches GL, which raises an error. Reading it clears it, and with no
    // storage made there is no size to query.
    if (c.refusal) {
      EXPECT_EQ(CountMessages(capture, c.refusal), 1);
      glGetError();  // the call GL refused
      continue;
    }
    // Checked before the unit() at the end, which adds a message of its own for the unbound
    // texture.
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    ASSERT_TRUE(t.bind());
    GLint w = 0, h = 0, d = 0, samples = 0;
    glGetTexLevelParameteriv(c.target, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(c.target, 0, GL_TEXTURE_HEIGHT, &h);
    glGetTexLevelParameteriv(c.target, 0, GL_TEXTURE_DEPTH, &d);
    glGetTexLevelParameteriv(c.target, 0, GL_TEXTURE_SAMPLES, &samples);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(d, c.depth);
    EXPECT_EQ(samples, c.samples);
    // Binds are counted, so -1 after this single unbind proves that the creation left none of its
    // own behind; a leftover one would keep the unit held.
    ASSERT_TRUE(t.unbind());
    EXPECT_EQ(t.unit(), -1) << "the allocation's guard unbinds";
  }
}

TEST_F(Textures, SolidColorTexturesReadBackTheirTruncatedBytes) {
  // Each component is multiplied by 255, cut to an integer and reduced to its low byte. 0.5 gives
  // 127.5 and so 127; 0.999 gives 254.745 and so 254; -0.5 gives -127, whose low byte is 129; 2.0
  // gives 510, and 510 - 256 is 254.
  struct Case {
    float r, g, b, a;
    GLubyte want[4];
  } cases[] = {
      {1.0f, 0.5f, 0.0f, 1.0f, {255, 127, 0, 255}},
      // Truncated toward zero, not rounded or clamped: the low 8 bits stay.
      {0.999f, -0.5f, 2.0f, 0.2f, {254, 129, 254, 51}},
  };
  // Differs from GL's default of 4, so the check after the creation can tell whether the caller's
  // alignment survived; a plain reset to 4 would show.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
  for (const Case &c : cases) {
    std::unique_ptr<Texture> t(SolidColorTexture(c.r, c.g, c.b, c.a));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->target(), GLenum(GL_TEXTURE_2D));
    {
      MessageCapture quiet;
      EXPECT_EQ(t->unit(), -1) << "handed back unbound";
    }
    EXPECT_EQ(Integer(GL_UNPACK_ALIGNMENT), 8);
    ASSERT_TRUE(t->bind());
    // Room for one RGBA pixel, the whole of level 0.
    GLubyte texel[4] = {};
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    EXPECT_EQ(std::vector<GLubyte>(texel, texel + 4), std::vector<GLubyte>(c.want, c.want + 4));
    GLint minFilter = 0, magFilter = 0, wrapS = 0, wrapT = 0, base = -1, max = -1;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &magFilter);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrapS);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrapT);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, &base);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &max);
    // With base and maximum level both 0, level 0 alone makes the texture complete and no mipmaps
    // are needed.
    EXPECT_EQ(std::vector<GLint>({minFilter, magFilter, wrapS, wrapT, base, max}),
              std::vector<GLint>({GL_NEAREST, GL_NEAREST, GL_REPEAT, GL_REPEAT, 0, 0}));
    ASSERT_TRUE(t->unbind());
  }
  // Back to GL's default for whatever runs next in this context.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}
