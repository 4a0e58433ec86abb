// Framebuffers on a real context: attachments, draw-buffer order and
// detaching as a table of steps with the GL calls recorded, the counters,
// the checks, binding, completeness, and what programs drawing into several
// colour attachments and into the layers of a 3D texture read back.
#include <QPointer>

#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Positions pass straight through as clip coordinates, so whatever is drawn covers the viewport
// the test has set. The fragment shaders built by Constants() leave vo_TexCoord unread.
const char *kVert =
    "#version 150\nin vec3 va_Vertex;\nin vec2 va_TexCoord;\nout vec2 vo_TexCoord;\n"
    "void main() { vo_TexCoord = va_TexCoord; gl_Position = vec4(va_Vertex, 1.0); }\n";

// Names, levels, layers and counts are recorded in decimal, while enums go through Hex. The
// expected strings in the tests must keep to the same split.
std::string S(long v) {
  return std::to_string(v);
}

// Stands in for glDrawBuffers: records the call, then forwards it so that the context really
// changes. The count comes before the buffers, so an empty list reads "glDrawBuffers(0)".
void APIENTRY recDrawBuffers(GLsizei n, const GLenum *buffers) {
  std::string call = "glDrawBuffers(" + S(n);
  for (GLsizei i = 0; i < n; i++) call += ", " + Hex(buffers[i]);
  CallRecorder::record(call + ")");
  PointerSwap<&glDrawBuffers>::original()(n, buffers);
}
// The framebuffer target fb is forwarded but left out of the record, here and in the three hooks
// below. The expected strings therefore start with the attachment point.
void APIENTRY recFramebufferTexture2D(GLenum fb, GLenum point, GLenum target, GLuint name,
                                      GLint level) {
  CallRecorder::record("glFramebufferTexture2D(" + Hex(point) + ", " + Hex(target) + ", " +
                       S(name) + ", " + S(level) + ")");
  PointerSwap<&glFramebufferTexture2D>::original()(fb, point, target, name, level);
}
// One entry point serves several operations: an update to another texture, attaching all layers at
// once, and detaching, which shows up as name 0.
void APIENTRY recFramebufferTexture(GLenum fb, GLenum point, GLuint name, GLint level) {
  CallRecorder::record("glFramebufferTexture(" + Hex(point) + ", " + S(name) + ", " + S(level) + ")");
  PointerSwap<&glFramebufferTexture>::original()(fb, point, name, level);
}
// The level is recorded before the layer, as in the GL signature. attach3D() takes them the other
// way round, so layer 2 of level 0 reads "..., 0, 2)".
void APIENTRY recFramebufferTextureLayer(GLenum fb, GLenum point, GLuint name, GLint level,
                                         GLint layer) {
  CallRecorder::record("glFramebufferTextureLayer(" + Hex(point) + ", " + S(name) + ", " +
                       S(level) + ", " + S(layer) + ")");
  PointerSwap<&glFramebufferTextureLayer>::original()(fb, point, name, level, layer);
}
void APIENTRY recFramebufferTexture3D(GLenum fb, GLenum point, GLenum target, GLuint name,
                                      GLint level, GLint layer) {
  CallRecorder::record("glFramebufferTexture3D(" + Hex(point) + ", " + Hex(target) + ", " +
                       S(name) + ", " + S(level) + ", " + S(layer) + ")");
  PointerSwap<&glFramebufferTexture3D>::original()(fb, point, target, name, level, layer);
}

// Records the attachment and draw-buffer calls while it lives.
class AttachCalls {
 public:
  // A reference to the recorder's own list: compare it before clear() and while this object lives.
  const std::vector<std::string> &calls() const { return _recorder.calls(); }
  void clear() { _recorder.clear(); }

 private:
  // Declared first, so it is constructed before the hooks are installed and destroyed after they
  // are gone. Members are destroyed in reverse order, and a hook must not run without its
  // recorder.
  CallRecorder _recorder;
  PointerSwap<&glDrawBuffers> _draw{&recDrawBuffers};
  PointerSwap<&glFramebufferTexture2D> _t2{&recFramebufferTexture2D};
  PointerSwap<&glFramebufferTexture> _t{&recFramebufferTexture};
  PointerSwap<&glFramebufferTextureLayer> _layer{&recFramebufferTextureLayer};
  PointerSwap<&glFramebufferTexture3D> _t3{&recFramebufferTexture3D};
};

// A 4 x 4 RGBA32F texture owned by the caller. depth matters only for targets other than
// GL_TEXTURE_2D, where it is the number of slices or layers.
std::unique_ptr<Texture> Colour(GLenum target = GL_TEXTURE_2D, int depth = 1) {
  auto t = std::make_unique<Texture>();
  if (target == GL_TEXTURE_2D)
    t->create2D(target, GL_RGBA32F, 4, 4);
  else
    t->create3D(target, GL_RGBA32F, 4, 4, depth);
  return t;
}

GLint Integer(GLenum name) {
  // GL leaves the variable untouched when a query fails, so -1 keeps a failure from passing for a
  // binding of 0.
  GLint v = -1;
  glGetIntegerv(name, &v);
  return v;
}

// A program writing value i + 1 (times (1, 2, 3, 4) / 10) to output i of n.
std::unique_ptr<ShaderProgram> Constants(int n) {
  std::string frag = "#version 150\n";
  QStringList names;
  for (int i = 0; i < n; i++) {
    frag += "out vec4 o" + S(i) + ";\n";
    names << QStringLiteral("o%1").arg(i);
  }
  frag += "void main() {\n";
  // With i = 1 the line is vec4(1, 2, 3, 4) * 2.0 / 10.0, that is (0.2, 0.4, 0.6, 0.8). Each
  // output has its own multiple, so swapped attachments show up when read back.
  for (int i = 0; i < n; i++) frag += "  o" + S(i) + " = vec4(1, 2, 3, 4) * " + S(i + 1) + ".0 / 10.0;\n";
  frag += "}\n";
  auto p = std::make_unique<ShaderProgram>();
  // The names are in output order, o0 first, and have to be given before link(): fragment output
  // locations take effect only when a program is linked.
  p->setFragDataLocations(names);
  p->addShader(GL_VERTEX_SHADER, kVert);
  p->addShader(GL_FRAGMENT_SHADER, QString::fromStdString(frag));
  EXPECT_TRUE(p->link()) << p->log().toStdString();
  return p;
}

// Reads the whole of level 0 as RGBA floats. count must be at least the number of texels in that
// level, all slices included, because glGetTexImage writes the full image whatever the vector's
// size. Leaves 0 bound at the texture's target.
std::vector<float> Pixels(const Texture &t, int count) {
  std::vector<float> v(size_t(count) * 4);
  glBindTexture(t.target(), t.textureID());
  glGetTexImage(t.target(), 0, GL_RGBA, GL_FLOAT, v.data());
  glBindTexture(t.target(), 0);
  return v;
}

// Whether every pixel of v is (1, 2, 3, 4) * k / 10.
bool AllAre(const std::vector<float> &v, size_t from, size_t count, int k) {
  // from and count are in pixels, four floats each. With k = 3 the last channel must be 4 * 3 / 10
  // = 1.2; the tolerance only allows for float rounding.
  for (size_t i = from; i < from + count; i++)
    for (int c = 0; c < 4; c++)
      if (std::fabs(v[i * 4 + c] - float(c + 1) * float(k) / 10.0f) > 1e-6f) return false;
  return true;
}

}  // namespace

class Framebuffers : public GLTest {};

TEST_F(Framebuffers, AttachmentsDrawBuffersAndDetachingAsSteps) {
  // The operation counter is set to zero, so the table can hold absolute numbers. The active count
  // is not reset and may include attachments from elsewhere, so it is compared relative to this
  // starting value.
  FramebufferObject::ResetNumFBOTextures();
  const int active = FramebufferObject::NumActiveFBOTextures();
  auto c0 = Colour(), c1 = Colour(), c2 = Colour(), other = Colour();
  // The internal-format table has no pixel type for the packed depth
  // formats: their storage is made here.
  auto depth = std::make_unique<Texture>();
  depth->setTarget(GL_TEXTURE_2D);
  ASSERT_TRUE(depth->bind());
  glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, 4, 4, 0, GL_DEPTH_STENCIL,
               GL_UNSIGNED_INT_24_8, nullptr);
  ASSERT_TRUE(depth->unbind());
  auto array = Colour(GL_TEXTURE_2D_ARRAY, 3);
  // Declared after the textures, so it is destroyed before them.
  FramebufferObject fbo;
  ASSERT_TRUE(fbo.bind());
  const std::string C0 = S(c0->textureID()), C1 = S(c1->textureID()), C2 = S(c2->textureID());
  const std::string O = S(other->textureID()), D = S(depth->textureID()), A = S(array->textureID());
  const unsigned P0 = GL_COLOR_ATTACHMENT0, P1 = GL_COLOR_ATTACHMENT1, P2 = GL_COLOR_ATTACHMENT2;

  // Each step starts from the state the one before it left, so the steps can't be reordered or
  // dropped without reworking the later rows. call returns true when the step behaves as
  // described; refusals are negated for that.
  struct Step {
    const char *what;
    std::function<bool()> call;
    std::vector<std::string> calls;
    // operations grows with every accepted attach or update, even one that makes no GL call, and
    // does not fall on detaching. activeAttachments counts the occupied points: detaching colour 0
    // leaves 7 operations but takes the active count from 4 to 3.
    int operations, activeAttachments;  // the counters afterwards
  } steps[] = {
      {"colour 2 first", [&] { return fbo.attach(c2.get(), P2, 0); },
       {"glFramebufferTexture2D(0x8CE2, 0xDE1, " + C2 + ", 0)"}, 1, 1},
      {"then colour 0", [&] { return fbo.attach(c0.get(), P0, 0); },
       {"glFramebufferTexture2D(0x8CE0, 0xDE1, " + C0 + ", 0)"}, 2, 2},
      {"a depth-stencil point is no draw buffer",
       [&] { return fbo.attach(depth.get(), GL_DEPTH_STENCIL_ATTACHMENT, 0); },
       {"glFramebufferTexture2D(0x821A, 0xDE1, " + D + ", 0)"}, 3, 3},
      {"then colour 1", [&] { return fbo.attach(c1.get(), P1, 0); },
       {"glFramebufferTexture2D(0x8CE1, 0xDE1, " + C1 + ", 0)"}, 4, 4},
      {"draw buffers in attach order", [&] { fbo.setDrawBuffers(); return true; },
       {"glDrawBuffers(3, 0x8CE2, 0x8CE0, 0x8CE1)"}, 4, 4},
      {"a second attach at a point is refused", [&] { return !fbo.attach(other.get(), P0, 0); }, {}, 4, 4},
      {"an update with the same texture and level costs no call",
       [&] { return fbo.attachUpdate(c0.get(), P0, 0); }, {}, 5, 4},
      {"an update to another texture", [&] { return fbo.attachUpdate(other.get(), P0, 0); },
       {"glFramebufferTexture(0x8CE0, " + O + ", 0)"}, 6, 4},
      {"and back", [&] { return fbo.attachUpdate(c0.get(), P0, 0); },
       {"glFramebufferTexture(0x8CE0, " + C0 + ", 0)"}, 7, 4},
      {"detaching colour 0 keeps the others' order",
       [&] { return fbo.detach(P0) == c0.get(); }, {"glFramebufferTexture(0x8CE0, 0, 0)"}, 7, 3},
      {"draw buffers now", [&] { fbo.setDrawBuffers(); return true; },
       {"glDrawBuffers(2, 0x8CE2, 0x8CE1)"}, 7, 3},
      {"an update at a free point attaches", [&] { return fbo.attachUpdate(c0.get(), P0, 0); },
       {"glFramebufferTexture2D(0x8CE0, 0xDE1, " + C0 + ", 0)"}, 8, 4},
      {"appended last", [&] { fbo.setDrawBuffers(); return true; },
       {"glDrawBuffers(3, 0x8CE2, 0x8CE1, 0x8CE0)"}, 8, 4},
      {"an array texture is refused by attach",
       [&] { return !fbo.attach(array.get(), GL_COLOR_ATTACHMENT3, 0); }, {}, 8, 4},
      {"but taken whole by attachLayers",
       [&] { return fbo.attachLayers(array.get(), GL_COLOR_ATTACHMENT3, 0); },
       {"glFramebufferTexture(0x8CE3, " + A + ", 0)"}, 9, 5},
      {"and by layer by attach3D", [&] { return fbo.attach3D(array.get(), GL_COLOR_ATTACHMENT4, 2, 0); },
       {"glFramebufferTextureLayer(0x8CE4, " + A + ", 0, 2)"}, 10, 6},
      {"attachLayers refuses a 2D texture",
       [&] { return !fbo.attachLayers(other.get(), GL_COLOR_ATTACHMENT5, 0); }, {}, 10, 6},
      {"detachAll", [&] { fbo.detachAll(); return fbo.attachmentPoints().isEmpty(); }, {}, 10, 0},
      {"no draw buffers left", [&] { fbo.setDrawBuffers(); return true; }, {"glDrawBuffers(0)"}, 10, 0},
  };
  AttachCalls watch;
  for (const Step &s : steps) {
    // Cleared before each step, so the comparison sees the calls of that step alone.
    watch.clear();
    // Takes in the reports raised by the refused steps; a fresh one is made for each step.
    MessageCapture quiet;
    EXPECT_TRUE(s.call()) << s.what;
    // For detachAll the empty list means "not compared": its result shows in the counters and in
    // the empty list of points. In the other rows an empty list demands that no recorded GL
    // function was called.
    if (std::string(s.what) != "detachAll") {
      EXPECT_EQ(watch.calls(), s.calls) << s.what;
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << s.what;
    EXPECT_EQ(FramebufferObject::NumFBOTextures(), s.operations) << s.what;
    EXPECT_EQ(FramebufferObject::NumActiveFBOTextures(), active + s.activeAttachments) << s.what;
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  // Must come before fbo goes out of scope, since destroying a bound framebuffer raises a report
  // and keeps its name alive.
  ASSERT_TRUE(fbo.unbind());
}

TEST_F(Framebuffers, RefusalsAreReportedAndChangeNothing) {
  auto first = Colour(), second = Colour(), array = Colour(GL_TEXTURE_2D_ARRAY, 2);
  FramebufferObject fbo;
  MessageCapture capture;
  // Nothing is bound yet, so attach, detach and unbind each have to fail with their own message.
  EXPECT_FALSE(fbo.attach(first.get(), GL_COLOR_ATTACHMENT0, 0));
  EXPECT_TRUE(HasAssertion(capture, "true == this->_fboBound", "Framebuffer Object is not bound on attach"));
  EXPECT_EQ(fbo.detach(GL_COLOR_ATTACHMENT0), nullptr);
  EXPECT_TRUE(HasAssertion(capture, "true == this->_fboBound", "Framebuffer Object is not bound on detach"));
  EXPECT_FALSE(fbo.unbind());
  EXPECT_TRUE(HasAssertion(capture, "true == this->_fboBound", "Framebuffer Object is not bound on unbind"));

  ASSERT_TRUE(fbo.bind());
  EXPECT_FALSE(fbo.bind());
  EXPECT_TRUE(HasAssertion(capture, "false == this->_fboBound", "Framebuffer Object is already bound on bind"));
  ASSERT_TRUE(fbo.attach(first.get(), GL_COLOR_ATTACHMENT0, 0));
  // The refusal must leave the first texture in place. The message gives the point in decimal,
  // 36064 being 0x8CE0 or GL_COLOR_ATTACHMENT0, whereas the messages about texture targets use
  // hex.
  EXPECT_FALSE(fbo.attach(second.get(), GL_COLOR_ATTACHMENT0, 0));
  EXPECT_TRUE(HasAssertion(capture, "false == this->_attachments.contains(attachmentPoint)",
                           "Framebuffer Object already has attachment at 36064"));
  EXPECT_EQ(fbo.attachment(GL_COLOR_ATTACHMENT0), first.get());
  EXPECT_FALSE(fbo.attach(array.get(), GL_COLOR_ATTACHMENT1, 0));
  EXPECT_TRUE(HasAssertion(capture, "false",
                           "Texture Target 0x8C1A is not supported by FramebufferObject::attach() "
                           "use FramebufferObject::attach3D()"));
  EXPECT_FALSE(fbo.attachLayers(second.get(), GL_COLOR_ATTACHMENT1, 0));
  EXPECT_TRUE(HasAssertion(capture, "false",
                           "Texture Target 0xDE1 is not supported by FramebufferObject::attachLayer() "
                           "use FramebufferObject::attach()"));
  EXPECT_EQ(fbo.detach(GL_COLOR_ATTACHMENT1), nullptr);
  EXPECT_TRUE(HasAssertion(capture, "true == this->_attachments.contains(attachmentPoint)",
                           "Framebuffer Object has nothing attached to attachment at 36065"));
  EXPECT_EQ(fbo.attachment(GL_COLOR_ATTACHMENT1), nullptr);
  EXPECT_TRUE(HasAssertion(capture, "this->_attachments.contains(attachmentPoint)",
                           "Framebuffer Object does not have an attachment at 36065"));
  // After all the refusals above, the one successful attach is the only one listed.
  EXPECT_EQ(fbo.attachmentPoints(), QList<unsigned>({GL_COLOR_ATTACHMENT0}));

  // A destroyed texture reads null where it was attached.
  Texture *gone = first.release();
  // Deleted behind the framebuffer's back, without detaching it first. The point stays occupied
  // although its texture now reads null, so hasAttachment() and a null attachment() can both hold.
  delete gone;
  EXPECT_TRUE(fbo.hasAttachment(GL_COLOR_ATTACHMENT0));
  EXPECT_EQ(fbo.attachment(GL_COLOR_ATTACHMENT0), nullptr);
  // Null here is the destroyed texture, not a refusal: the point is freed, as the next check
  // shows. A null result from detach() alone doesn't tell the two apart.
  EXPECT_EQ(fbo.detach(GL_COLOR_ATTACHMENT0), nullptr);
  EXPECT_FALSE(fbo.hasAttachment(GL_COLOR_ATTACHMENT0));

  // Nothing attached: released without a report.
  const size_t before = capture.messages().size();
  EXPECT_EQ(fbo.detachAndRelease(GL_COLOR_ATTACHMENT3), nullptr);
  EXPECT_EQ(capture.messages().size(), before);
  ASSERT_TRUE(fbo.attach(second.get(), GL_COLOR_ATTACHMENT3, 0));
  EXPECT_EQ(fbo.detachAndRelease(GL_COLOR_ATTACHMENT3), second.get());
  EXPECT_FALSE(fbo.hasAttachment(GL_COLOR_ATTACHMENT3));

  // Destroyed while bound: the name stays alive.
  const int alive = FramebufferObject::NumAlive();
  GLuint name = 0;
  {
    FramebufferObject bound;
    // Saved now because the object is gone by the time the name is checked and deleted.
    name = bound.getFBO();
    ASSERT_TRUE(bound.bind());
  }
  // The report comes from the destructor, which ran at the closing brace above.
  EXPECT_TRUE(HasAssertion(capture, "false == this->_fboBound",
                           "Framebuffer Object is already bound on destroy"));
  EXPECT_TRUE(glIsFramebuffer(name));
  EXPECT_EQ(FramebufferObject::NumAlive(), alive + 1);
  // The object left its name behind, so the test deletes it. Deleting the bound framebuffer also
  // puts the GL binding back to 0.
  glDeleteFramebuffers(1, &name);
  // fbo still counts as bound, although another framebuffer had taken over the GL binding:
  // unbind() goes by the object's own flag.
  ASSERT_TRUE(fbo.unbind());
}

TEST_F(Framebuffers, BindingNamesAndCompleteness) {
  const int alive = FramebufferObject::NumAlive();
  auto colour = Colour();
  GLuint kept = 0;
  {
    FramebufferObject a, b;
    EXPECT_EQ(FramebufferObject::NumAlive(), alive + 2);
    // Unbound: isComplete binds for the question and unbinds after.
    EXPECT_FALSE(a.isComplete());  // nothing attached
    EXPECT_EQ(Integer(GL_FRAMEBUFFER_BINDING), 0);
    ASSERT_TRUE(a.bind());
    ASSERT_TRUE(a.attach(colour.get(), GL_COLOR_ATTACHMENT0, 0));
    EXPECT_TRUE(a.isComplete());
    EXPECT_EQ(Integer(GL_FRAMEBUFFER_BINDING), int(a.getFBO()));  // bound, and left so
    // A second framebuffer binds over the first, which keeps its own flag.
    ASSERT_TRUE(b.bind());
    EXPECT_EQ(Integer(GL_FRAMEBUFFER_BINDING), int(b.getFBO()));
    // Unbinding goes to framebuffer 0 and does not restore a, which was bound before b.
    ASSERT_TRUE(b.unbind());
    EXPECT_EQ(Integer(GL_FRAMEBUFFER_BINDING), 0);
    EXPECT_TRUE(a.unbind());
    EXPECT_TRUE(a.isComplete());  // the attachment outlives the binding
    EXPECT_EQ(Integer(GL_FRAMEBUFFER_BINDING), 0);
    // Bound again for the detaching, then unbound before the scope ends so that the destructor
    // releases the name normally.
    ASSERT_TRUE(a.bind());
    a.detachAll();
    ASSERT_TRUE(a.unbind());

    // A wrapped name handed back with setFBO(0) survives its object.
    glGenFramebuffers(1, &kept);
    // Wrapping an existing name raises the alive count just as creating one does.
    FramebufferObject wrapped(kept);
    EXPECT_EQ(FramebufferObject::NumAlive(), alive + 3);
    // glGenFramebuffers only reserves a name; it becomes a framebuffer at its first binding.
    // Without this bind, glIsFramebuffer(kept) below would be false.
    ASSERT_TRUE(wrapped.bind());
    ASSERT_TRUE(wrapped.unbind());
    // Gives the name up: the count drops at once, and deleting the framebuffer is now up to the
    // test.
    wrapped.setFBO(0);
    EXPECT_EQ(FramebufferObject::NumAlive(), alive + 2);
  }
  EXPECT_EQ(FramebufferObject::NumAlive(), alive);
  EXPECT_TRUE(glIsFramebuffer(kept));
  glDeleteFramebuffers(1, &kept);
}

TEST_F(Framebuffers, ThreeColourAttachmentsMadeOutOfOrderReceiveTheirOutputs) {
  // Made at 2, 0, 1: draw buffer i, the i-th attached, gets output i.
  FramebufferObject fbo;
  ASSERT_TRUE(fbo.bind());
  const unsigned order[3] = {GL_COLOR_ATTACHMENT2, GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
  for (unsigned point : order) fbo.createTexture2D(point, GL_TEXTURE_2D, GL_RGBA32F, 8, 6);
  // Has to follow the attachments, as the list is built from those present: here colour 2, 0, 1.
  fbo.setDrawBuffers();
  ASSERT_TRUE(fbo.isComplete());
  // Matches the 8 x 6 attachments. A smaller viewport would leave pixels undrawn and fail the
  // readback, which checks all 48.
  glViewport(0, 0, 8, 6);
  auto program = Constants(3);
  ASSERT_TRUE(DrawFullscreenQuad(program.get()));
  std::vector<std::unique_ptr<Texture>> made;
  for (int i = 0; i < 3; i++) {
    // The framebuffer made these textures but does not keep them: detach() hands back a raw
    // pointer, and the unique_ptr takes ownership.
    made.emplace_back(fbo.detach(order[i]));
    ASSERT_TRUE(made.back());
    // order[0] is colour 2, which must hold output 0, (0.1, 0.2, 0.3, 0.4); colour 0 holds twice
    // that and colour 1 three times.
    EXPECT_TRUE(AllAre(Pixels(*made.back(), 48), 0, 48, i + 1)) << "attachment " << Hex(order[i]);
  }
  ASSERT_TRUE(fbo.unbind());
}

TEST_F(Framebuffers, LayersOfA3DTextureGoToConsecutiveColourPoints) {
  const int active = FramebufferObject::NumActiveFBOTextures();
  FramebufferObject fbo;
  ASSERT_TRUE(fbo.bind());
  {
    AttachCalls watch;
    fbo.createTexture3D(GL_COLOR_ATTACHMENT0, GL_TEXTURE_3D, GL_RGBA32F, 4, 4, 4);
    Texture *t = fbo.attachment(GL_COLOR_ATTACHMENT0);
    ASSERT_TRUE(t);
    std::vector<std::string> want;
    // Layer i goes to colour point i, with one call per layer and the same texture name in each.
    // 0x806F is GL_TEXTURE_3D.
    for (int i = 0; i < 4; i++)
      want.push_back("glFramebufferTexture3D(" + Hex(GL_COLOR_ATTACHMENT0 + i) + ", 0x806F, " +
                     S(t->textureID()) + ", 0, " + S(i) + ")");
    EXPECT_EQ(watch.calls(), want);
  }
  // One texture, but each attached layer counts as an active attachment.
  EXPECT_EQ(FramebufferObject::NumActiveFBOTextures(), active + 4);
  fbo.setDrawBuffers();
  ASSERT_TRUE(fbo.isComplete());
  glViewport(0, 0, 4, 4);
  auto program = Constants(4);
  ASSERT_TRUE(DrawFullscreenQuad(program.get()));
  // The same texture sits at four points, so it is taken into ownership exactly once. It stays
  // attached until detachAll() below.
  std::unique_ptr<Texture> volume(fbo.attachment(GL_COLOR_ATTACHMENT0));
  const std::vector<float> v = Pixels(*volume, 64);
  // The slices follow one another in the readback, 16 pixels each: layer 2 starts at pixel 32 and
  // must hold output 2, three times the base value.
  for (int layer = 0; layer < 4; layer++) EXPECT_TRUE(AllAre(v, size_t(layer) * 16, 16, layer + 1)) << layer;
  fbo.detachAll();

  // More layers than colour attachments: the ones that fit are attached.
  const int points = Integer(GL_MAX_COLOR_ATTACHMENTS);
  MessageCapture capture;
  // Starting at colour 2 with as many layers as there are colour points, the last two layers have
  // no place. With a limit of 8, layers 0 to 5 go to points 2 to 7, and 6 and 7 are left out with
  // a single message.
  fbo.createTexture3D(GL_COLOR_ATTACHMENT0 + 2, GL_TEXTURE_3D, GL_RGBA32F, 2, 2, points);
  EXPECT_EQ(CountMessages(capture, "Too many layers for colour attachments (" + S(points) + ")"), 1);
  EXPECT_EQ(fbo.attachmentPoints().size(), points - 2);
  // The first point past the limit must not have been recorded.
  EXPECT_FALSE(fbo.hasAttachment(GL_COLOR_ATTACHMENT0 + points));
  // Fetched before detachAll(), after which the framebuffer no longer gives access to the texture
  // and nothing could free it.
  std::unique_ptr<Texture> deep(fbo.attachment(GL_COLOR_ATTACHMENT2));
  fbo.detachAll();
  EXPECT_EQ(FramebufferObject::NumActiveFBOTextures(), active);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  ASSERT_TRUE(fbo.unbind());
}
