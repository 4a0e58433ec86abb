// Test support of PyxGL: real OpenGL contexts without a display, and
// recording wrappers for the exported entry points.
//
// Contexts are EGL contexts on Mesa's surfaceless platform, core profile
// 3.2 or later, in software (LIBGL_ALWAYS_SOFTWARE=1, llvmpipe), so they
// work on any machine with Debian's Mesa packages (scripts/setup.sh).  A
// test that needs GL skips, saying why, only when no context can be made.
#ifndef PYXGL_TESTS_GLTEST_H
#define PYXGL_TESTS_GLTEST_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <pyx/gl/glutilities.h>

// One EGL context, current on the calling thread from creation until it is
// destroyed (or another is made current).  Contexts change through
// GLContextTracker::makeCurrent, so the thread keeps its record.
class GLTestContext {
 public:
  // Null, with the reason in *why, when no context can be made.
  static std::unique_ptr<GLTestContext> create(std::string *why);
  // As create, with a handle no context of this program had before: the
  // library keeps a context's extension answers by its handle for the life
  // of the process, so a case that fakes or switches off a context's
  // answers needs a context that holds none yet.  (Contexts whose handle
  // comes back are held until one comes with a new handle.)
  static std::unique_ptr<GLTestContext> createFresh(std::string *why);
  ~GLTestContext();
  GLTestContext(const GLTestContext &) = delete;
  GLTestContext &operator=(const GLTestContext &) = delete;

  void makeCurrent() const;
  // Leaves the calling thread without a current context.
  static void releaseCurrent();
  void *handle() const { return _context; }

 private:
  GLTestContext(void *context, bool fresh) : _context(context), _fresh(fresh) {}
  void *_context;
  bool _fresh;  // no context of this program had the handle before
};

// A fixture with a fresh context current and the entry points loaded; the
// first one of the program prints the renderer and version it got.  A
// process-wide texture manager that a case makes belongs to its context:
// it is retired (kept, no longer the process-wide one) when the case ends.
class GLTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<GLTestContext> _context;
};

// Recorded GL calls, as "name(arg, ...)" texts, while a CallRecorder lives.
class CallRecorder {
 public:
  CallRecorder();
  ~CallRecorder();
  CallRecorder(const CallRecorder &) = delete;
  CallRecorder &operator=(const CallRecorder &) = delete;
  const std::vector<std::string> &calls() const { return _calls; }
  void clear() { _calls.clear(); }
  static void record(const std::string &call);

 private:
  std::vector<std::string> _calls;
};

// Puts a replacement into an exported entry-point pointer (named by its
// address: PointerSwap<&glBindBuffer>) for its life and the original back
// after; original() calls through to GL.  One swap per pointer at a time.
template <auto *Slot>
class PointerSwap {
 public:
  using F = std::remove_pointer_t<decltype(Slot)>;
  explicit PointerSwap(F replacement) {
    s_original = *Slot;
    *Slot = replacement;
  }
  ~PointerSwap() { *Slot = s_original; }
  PointerSwap(const PointerSwap &) = delete;
  PointerSwap &operator=(const PointerSwap &) = delete;
  static F original() { return s_original; }

 private:
  static inline F s_original = nullptr;
};

// Records the buffer calls (glGenBuffers, glDeleteBuffers, glBindBuffer,
// glBindBufferRange, glBufferData, glBufferSubData) into a CallRecorder
// while it lives; each call still reaches GL.
class BufferCallWatch {
 public:
  BufferCallWatch();
  ~BufferCallWatch();
  const std::vector<std::string> &calls() const { return _recorder.calls(); }
  void clear() { _recorder.clear(); }

 private:
  CallRecorder _recorder;
  struct Swaps;
  std::unique_ptr<Swaps> _swaps;
};

std::string Hex(unsigned v);

// A framebuffer with one colour texture of the given internal format,
// bound for drawing with the viewport set to its size while it lives.
class OffscreenTarget {
 public:
  OffscreenTarget(int width, int height, unsigned internalFormat);
  ~OffscreenTarget();
  OffscreenTarget(const OffscreenTarget &) = delete;
  OffscreenTarget &operator=(const OffscreenTarget &) = delete;
  int width() const { return _width; }
  int height() const { return _height; }
  bool complete() const;
  // The pixels, rows from the bottom, four channels each.
  std::vector<float> readFloats() const;
  std::vector<unsigned> readUints() const;

 private:
  int _width, _height;
  unsigned _texture = 0, _framebuffer = 0;
};

namespace Velmont::Pyx {
class GLSLMacroProcessor;
class ShaderProgram;
class TextureManager;
}
// Draws the device context's full-screen quad with the program (bound for
// the draw) into the framebuffer bound now; false when a step refused.
bool DrawFullscreenQuad(Velmont::Pyx::ShaderProgram *program);
// A program of a pass-through vertex stage (va_Vertex), the fragment text
// and the manager's stage file, preprocessed with p after the manager's
// setup(&p); a failed link is a test failure.
std::unique_ptr<Velmont::Pyx::ShaderProgram> ManagedTextureProgram(
    Velmont::Pyx::TextureManager &manager, Velmont::Pyx::GLSLMacroProcessor &p,
    const char *fragment);

namespace Velmont::Pyx {
class InstanceDataPlan;
}
// The per-object plan "InstanceInfo" of the model import ("ModelMatrix" and
// "ModelNormalMatrix", both mat4), registered once for the program: every
// case that needs a plan of that name takes this one, so no case replaces
// the plan another case's objects or programs were made with.
Velmont::Pyx::InstanceDataPlan *InstanceInfoPlan();

// What glslangValidator (the reference compiler, Debian's glslang-tools)
// says of a shader text of the stage ("vert", "frag", ...) when it refuses
// it; empty when it accepts it.
std::string GlslangRefusal(const std::string &stage, const std::string &text);

// True when some captured message is the failed check "condition" with
// message (as the report line writes it).
class MessageCapture;
bool HasAssertion(const MessageCapture &capture, const std::string &condition,
                  const std::string &message);
// The lines of text (a last line without its newline included).
std::vector<std::string> SplitLines(const std::string &text);
// How many captured messages contain text.
int CountMessages(const MessageCapture &capture, const std::string &text);

// The whole data store of the GL buffer named buffer (0 gives none), as
// bytes or as values of T.
std::vector<unsigned char> ReadBufferBytes(unsigned buffer);
template <typename T>
std::vector<T> ReadBufferValues(unsigned buffer) {
  const std::vector<unsigned char> bytes = ReadBufferBytes(buffer);
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

#endif
