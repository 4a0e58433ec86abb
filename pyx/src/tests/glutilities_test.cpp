// The GL loader, versions, extensions, errors, debug output, the context
// tracker and the internal-format table, on a real software context.
#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <EGL/egl.h>

#include <pyx/gl/glutilities.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// What glxinfo (mesa-utils) prints for the core profile of the same Mesa,
// run on a private Xvfb server.  The server picks a free display itself and
// writes it out (-displayfd): a display chosen by probing beforehand
// (xvfb-run -a) can be taken by another X test starting at the same moment.
struct GlxInfo {
  // Zero stands for "no version line was found". The caller asserts that major is above zero
  // before it compares anything, so a missing tool or server shows up as such and not as a version
  // mismatch.
  int major = 0, minor = 0;
  std::vector<std::string> extensions;
};

GlxInfo ReadGlxInfo() {
  GlxInfo info;
  // The server writes its display number through descriptor 3 into a file in a temporary folder.
  // The loop waits for that file to fill, for at most 1200 steps of 0.05 s, about a minute, and
  // gives up early when the server process has gone. Whether or not glxinfo ran, the server is
  // then stopped and waited for, and the folder is removed.
  FILE *pipe = popen(
      "d=$(mktemp -d) || exit 1; "
      "Xvfb -displayfd 3 -nolisten tcp -screen 0 64x64x24 3>\"$d/display\" >/dev/null 2>&1 & x=$!; "
      "i=0; while [ ! -s \"$d/display\" ] && [ $i -lt 1200 ] && kill -0 $x 2>/dev/null; do "
      "sleep 0.05; i=$((i + 1)); done; "
      "[ -s \"$d/display\" ] && DISPLAY=:$(cat \"$d/display\") LIBGL_ALWAYS_SOFTWARE=1 glxinfo 2>/dev/null; "
      "kill $x 2>/dev/null; wait $x; rm -rf \"$d\"",
      "r");
  if (!pipe) return info;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  // Reached only after the output has been read to its end, so the child cannot be stuck on a full
  // pipe while pclose waits for it.
  pclose(pipe);
  std::istringstream lines(text);
  std::string line;
  bool inList = false;
  const std::string version = "OpenGL core profile version string: ";
  while (std::getline(lines, line)) {
    // Searching backwards from position 0 can match only there, so this is a prefix test. From a
    // rest such as "4.5 (Core Profile)" sscanf takes 4 and 5 and ignores what follows.
    if (line.rfind(version, 0) == 0) sscanf(line.c_str() + version.size(), "%d.%d", &info.major, &info.minor);
    if (line == "OpenGL core profile extensions:") {
      inList = true;
      continue;
    }
    if (!inList) continue;
    // The list is the run of indented lines below its heading. The first empty or unindented line
    // ends it, which keeps the extensions of the other sections that glxinfo prints out of the
    // result.
    if (line.empty() || line[0] != ' ') {
      inList = false;
      continue;
    }
    std::istringstream names(line);
    std::string name;
    while (names >> name) {
      // Names are separated by a comma and a space, so splitting at whitespace leaves the comma on
      // the name: "GL_ARB_sync," becomes "GL_ARB_sync".
      if (name.back() == ',') name.pop_back();
      if (!name.empty()) info.extensions.push_back(name);
    }
  }
  return info;
}

bool EndsWith(const std::string &text, const std::string &end) {
  // The size test has to come first: for a shorter text the subtraction would wrap and compare()
  // would throw.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// glGetError answering from a script of codes, then 0.
std::vector<GLenum> g_errors;
// Has the signature and calling convention of glGetError, so it can stand in the function table.
// Like the real call it hands out one code at a time and removes it, so g_errors afterwards holds
// what was not fetched.
GLenum APIENTRY scriptedGetError() {
  if (g_errors.empty()) return 0;
  GLenum e = g_errors.front();
  g_errors.erase(g_errors.begin());
  return e;
}

int g_integerQueries = 0;
void APIENTRY countingGetIntegerv(GLenum pname, GLint *data) {
  g_integerQueries++;
  // Forwards to the driver's function through the saved pointer. Calling glGetIntegerv here would
  // come straight back to this function while the swap is in place.
  PointerSwap<&glGetIntegerv>::original()(pname, data);
}

}  // namespace

class GLUtilities : public GLTest {};

TEST_F(GLUtilities, LoaderAndExtensionsAgreeWithGlxinfo) {
  EXPECT_EQ(ogl_LoadFunctions(), 1) << "every 3.2 core entry point is found";
  EXPECT_TRUE(initializeGLFunctions());
  EXPECT_NE(glBindBuffer, nullptr);
  EXPECT_NE(glDrawElementsIndirect, nullptr) << "an extension the context lists";

  const GlxInfo glx = ReadGlxInfo();
  ASSERT_GT(glx.major, 0) << "glxinfo on a private Xvfb printed no core profile "
                             "(scripts/setup.sh installs mesa-utils and xvfb)";
  ASSERT_FALSE(glx.extensions.empty());
  EXPECT_EQ(ogl_GetMajorVersion(), glx.major);
  EXPECT_EQ(ogl_GetMinorVersion(), glx.minor);

  GLint count = 0;
  glGetIntegerv(GL_NUM_EXTENSIONS, &count);
  // The names go through a set first, so one that glxinfo lists twice would not upset the
  // comparison with the driver's count.
  EXPECT_EQ(size_t(count), std::set<std::string>(glx.extensions.begin(), glx.extensions.end()).size());
  for (const std::string &name : glx.extensions) {
    EXPECT_TRUE(hasGLExtension(name.c_str())) << name;
    if (name.rfind("GL_", 0) == 0) {
      EXPECT_TRUE(hasGLExtension(name.c_str() + 3)) << name << " without GL_";
      std::string lower = "gl_" + name.substr(3);
      EXPECT_FALSE(hasGLExtension(lower.c_str())) << "the prefix is upper case only: " << lower;
    }
    // A longer name that begins with a listed one must be refused, which a plain prefix or
    // substring search would get wrong.
    EXPECT_FALSE(hasGLExtension((name + "_X").c_str())) << name << "_X";
  }
  EXPECT_FALSE(hasGLExtension("GL_ARB_bindless_texture")) << "llvmpipe has no bindless textures";
  EXPECT_FALSE(hasGLExtension(""));
}

TEST_F(GLUtilities, VersionsTable) {
  const int major = ogl_GetMajorVersion(), minor = ogl_GetMinorVersion();
  // Turns the version into one number, so 3.2 becomes 32 and 4.5 becomes 45.
  ASSERT_GE(major * 10 + minor, 32);
  struct Case {
    int major, minor;
  } cases[] = {{3, 2}, {major, minor}, {major, minor + 1}, {major, minor - 1},
               {major + 1, 0}, {major - 1, 9}, {1, 0}, {9, 9}};
  for (const Case &c : cases) {
    // The major number decides first and the minor one counts only when the majors are equal. On a
    // 4.5 context 3.9 is supported, while 4.6 and 5.0 are not. With a minor of 0 the table asks
    // for minor -1, and the rule still holds.
    const bool atLeast = major > c.major || (major == c.major && minor >= c.minor);
    EXPECT_EQ(openGlVersionSupported(c.major, c.minor), atLeast) << c.major << "." << c.minor;
    EXPECT_EQ(ogl_IsVersionGEQ(c.major, c.minor), atLeast ? 1 : 0) << c.major << "." << c.minor;
  }
}

TEST_F(GLUtilities, SecondInitializationTouchesNothing) {
  // The counter is a global, so it is reset before the swapped function can be called.
  g_integerQueries = 0;
  PointerSwap<&glGetIntegerv> swap(&countingGetIntegerv);
  EXPECT_TRUE(initializeGLFunctions());
  EXPECT_EQ(g_integerQueries, 0);
  // Loading the table again would have written the driver's address over the swapped pointer, so
  // finding the counting function still there shows that no load took place.
  EXPECT_EQ(glGetIntegerv, &countingGetIntegerv) << "the table was not loaded again";
}

TEST_F(GLUtilities, ErrorsAreDrainedTenAtATime) {
  struct Case {
    std::vector<GLenum> pending;
    std::vector<std::string> lines;
    // Codes that remain in the script after one call. With eleven pending, ten are logged and one
    // is left.
    size_t left;
  } cases[] = {
      {{}, {}, 0},
      {{0x500, 0x501, 0x502, 0x505, 0x506, 0x503},
       {"glError: 0x500 'invalid enum' caught", "glError: 0x501 'invalid value' caught",
        "glError: 0x502 'invalid operation' caught", "glError: 0x505 'out of memory' caught",
        "glError: 0x506 'invalid framebuffer operation' caught",
        "glError: 0x503 'unknown error' caught"},
       0},
      {std::vector<GLenum>(11, 0x502), std::vector<std::string>(10, "glError: 0x502 'invalid operation' caught"), 1},
  };
  PointerSwap<&glGetError> swap(&scriptedGetError);
  for (const Case &c : cases) {
    // Both entry points must log the same lines; only hasGLError also has a result to check. The
    // script is refilled for each because the call before has consumed it.
    for (bool has : {false, true}) {
      g_errors = c.pending;
      MessageCapture capture;
      const int line = __LINE__;
      bool result = false;
      if (has)
        result = hasGLError("/some/folder/caller.cpp", line);
      else
        checkGLError("/some/folder/caller.cpp", line);
      ASSERT_EQ(capture.messages().size(), c.lines.size());
      for (size_t i = 0; i < c.lines.size(); i++) {
        EXPECT_EQ(capture.messages()[i].type, QtWarningMsg);
        // Only the last part of the path is logged: "/some/folder/caller.cpp" appears as
        // "[caller.cpp:" followed by the line number.
        EXPECT_EQ(capture.texts()[i], "[caller.cpp:" + std::to_string(line) + "] " + c.lines[i]);
      }
      if (has) {
        EXPECT_EQ(result, !c.lines.empty());
      }
      EXPECT_EQ(g_errors.size(), c.left) << "errors beyond ten stay pending";
    }
  }
}

TEST_F(GLUtilities, RealErrorIsReported) {
  // glGetError returns and clears one error per call. Errors left from earlier work have to go
  // first, or the check for exactly one message below would count them too.
  while (glGetError() != 0) {
  }
  glEnable(0xFFFF);  // not a capability
  MessageCapture capture;
  EXPECT_TRUE(hasGLError(__FILE__, __LINE__));
  ASSERT_EQ(capture.texts().size(), 1u);
  EXPECT_TRUE(EndsWith(capture.texts()[0], "glError: 0x500 'invalid enum' caught"));
  // The first call fetched the error, so asking again finds nothing.
  EXPECT_FALSE(hasGLError(__FILE__, __LINE__));
}

TEST_F(GLUtilities, FormatTableAgainstKhronosEnums) {
  // A 0 means that the function in question has no answer for the format: it returns 0 and logs a
  // critical message. The three columns are independent. GL_SRGB8 has a size of 3 but neither type
  // nor format, so it produces two messages, and GL_RGBA16 produces three.
  struct Row {
    unsigned internalFormat;
    int bytes;
    unsigned type, format;
  } rows[] = {
      {GL_UNSIGNED_SHORT, 2, 0, 0},
      {GL_UNSIGNED_INT, 4, 0, 0},
      {GL_RED, 1, GL_UNSIGNED_BYTE, GL_RED},
      {GL_RGBA8, 4, GL_UNSIGNED_BYTE, GL_RGBA},
      {GL_DEPTH_COMPONENT24, 0, 0, GL_DEPTH_COMPONENT},
      {GL_R16F, 2, GL_HALF_FLOAT, GL_RED},
      {GL_RG32F, 8, GL_FLOAT, GL_RG},
      {GL_R16I, 0, GL_SHORT, GL_RED_INTEGER},
      {GL_R16UI, 0, 0, GL_RED_INTEGER},
      {GL_R32UI, 4, GL_UNSIGNED_INT, GL_RED_INTEGER},
      {GL_RG16UI, 0, 0, GL_RG_INTEGER},
      {GL_RG32I, 8, GL_INT, GL_RG_INTEGER},
      {GL_DEPTH_STENCIL, 0, 0, GL_DEPTH_STENCIL},
      {GL_RGBA32F, 16, GL_FLOAT, GL_RGBA},
      {GL_RGB16F, 6, GL_HALF_FLOAT, GL_RGB},
      {GL_DEPTH24_STENCIL8, 0, 0, GL_DEPTH_STENCIL},
      {GL_SRGB, 3, GL_UNSIGNED_BYTE, GL_RGB},
      {GL_SRGB8, 3, 0, 0},
      {GL_SRGB8_ALPHA8, 4, GL_UNSIGNED_BYTE, GL_RGBA},
      {GL_DEPTH_COMPONENT32F, 0, GL_FLOAT, GL_DEPTH_COMPONENT},
      {GL_DEPTH32F_STENCIL8, 0, 0, GL_DEPTH_STENCIL},
      {GL_RGBA32UI, 16, GL_UNSIGNED_INT, GL_RGBA_INTEGER},
      {GL_RGB16UI, 0, 0, GL_RGB_INTEGER},
      {GL_RGB32I, 12, GL_INT, GL_RGB_INTEGER},
      {GL_RGBA16I, 0, 0, GL_RGBA_INTEGER},
      {GL_RGBA16, 0, 0, 0},  // not in the table at all
  };
  for (const Row &r : rows) {
    MessageCapture capture;
    EXPECT_EQ(bytesFromInternalFormat(r.internalFormat), r.bytes) << Hex(r.internalFormat);
    EXPECT_EQ(typeFromInternalFormat(r.internalFormat), r.type) << Hex(r.internalFormat);
    EXPECT_EQ(formatFromInternalFormat(r.internalFormat), r.format) << Hex(r.internalFormat);
    std::vector<std::string> expected;
    // Room for "0x", four digits and the terminator, seven characters in all. GL_RGBA16 gives
    // "0x805B".
    char hex[8];
    snprintf(hex, sizeof hex, "0x%04X", r.internalFormat);
    // The expected lines are added in the order of the three calls above, bytes, type, format,
    // since they are compared with the log by position.
    if (!r.bytes) expected.push_back(std::string("bytesFromInternalFormat() does not implement yet : ") + hex);
    if (!r.type) expected.push_back(std::string("typeFromInternalFormat() does not implement yet : ") + hex);
    if (!r.format) expected.push_back(std::string("formatFromInternalFormat() does not implement yet : ") + hex);
    ASSERT_EQ(capture.messages().size(), expected.size()) << Hex(r.internalFormat);
    for (size_t i = 0; i < expected.size(); i++) {
      EXPECT_EQ(capture.messages()[i].type, QtCriticalMsg);
      EXPECT_TRUE(EndsWith(capture.texts()[i], expected[i])) << capture.texts()[i];
    }
  }
  EXPECT_EQ(pyxGetMemory(), 0);
}

TEST_F(GLUtilities, ProcAddressesAndDebugOutput) {
  {
    MessageCapture capture;
    EXPECT_NE(getGLProcAddress("glBindBuffer"), nullptr);
    EXPECT_EQ(getGLProcAddress("notAnEntryPoint", true), nullptr);
    EXPECT_TRUE(capture.texts().empty()) << "an optional miss is silent";
    EXPECT_EQ(getGLProcAddress("notAnEntryPoint"), nullptr);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.messages()[0].type, QtDebugMsg);
    // The expected text starts at the bracket that closes the location prefix, so the file and
    // line of the logging code are not pinned.
    EXPECT_TRUE(EndsWith(capture.texts()[0], "] Failed to obtain 'notAnEntryPoint'"));
  }

  ASSERT_TRUE(initializeGLDebugging());
  // Synchronous output makes the driver call back before the GL call returns. Without it the
  // inserted message could arrive after the capture has been checked, or on another thread.
  glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS_ARB);
  glEnable(GL_DEBUG_OUTPUT);
  auto insert = reinterpret_cast<PFNGLDEBUGMESSAGEINSERTARBPROC>(
      getGLProcAddress("glDebugMessageInsertARB"));
  ASSERT_NE(insert, nullptr);
  {
    MessageCapture capture;
    // A length of -1 tells GL that the text ends at its null character. The logged line then shows
    // source, type, id and severity in this order, with the id 42 padded to four places.
    insert(GL_DEBUG_SOURCE_APPLICATION_ARB, GL_DEBUG_TYPE_OTHER_ARB, 42,
           GL_DEBUG_SEVERITY_LOW_ARB, -1, "hello from the test");
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], "OGL: 0x824A 0x8251   42 0x9148 hello from the test");
  }
  // Output is switched off and pending errors are cleared, so that neither reaches whatever uses
  // this context next.
  glDisable(GL_DEBUG_OUTPUT);
  while (glGetError() != 0) {
  }
}

TEST_F(GLUtilities, FramebufferLine) {
  MessageCapture capture;
  logGLFramebuffer();
  ASSERT_EQ(capture.texts().size(), 1u);
  // Taken from the driver at run time, so the expected line does not depend on the installed Mesa
  // version.
  const std::string version = reinterpret_cast<const char *>(glGetString(GL_VERSION));
  // No Qt context here, and the surfaceless context has no framebuffer: every
  // query writes nothing and prints 0.
  EXPECT_EQ(capture.texts()[0], "logGLFramebuffer() [0x0] '" + version +
                                    "' [fb]   0 [0] 0x0000   0 [d] 0x0000 0");
  while (glGetError() != 0) {
  }
}

TEST_F(GLUtilities, ContextTracker) {
  // A tracker that was never told to track holds null, and check() compares that with the current
  // context. It is therefore false while any context is current and true once none is.
  GLContextTracker never;
  EXPECT_EQ(never.trackedContext(), nullptr);
  EXPECT_FALSE(never.check()) << "a context is current";
  EXPECT_EQ(GLContextTracker::currentContext(), eglGetCurrentContext());
  EXPECT_EQ(GLContextTracker::currentContext(), _context->handle());

  GLContextTracker tracker;
  tracker.trackCurrentContext();
  EXPECT_EQ(tracker.trackedContext(), _context->handle());
  EXPECT_TRUE(tracker.check());

  std::string why;
  auto second = GLTestContext::create(&why);
  ASSERT_TRUE(second) << why;
  // Creating a context also makes it current, which is why the tracker's check fails next without
  // an explicit switch.
  EXPECT_EQ(GLContextTracker::currentContext(), second->handle());
  EXPECT_FALSE(tracker.check());

  GLTestContext::releaseCurrent();
  EXPECT_EQ(GLContextTracker::currentContext(), nullptr);
  EXPECT_TRUE(never.check()) << "no context current";
  EXPECT_FALSE(tracker.check());
  _context->makeCurrent();
  // The tracker still holds the first handle, so it matches again as soon as that context is back,
  // with no new call to trackCurrentContext().
  EXPECT_TRUE(tracker.check());
}

// The current-context record of a thread (kept by GLContextTracker::
// makeCurrent, which the test contexts go through) against EGL's own answer:
// through switches and a refused switch, on a thread of its own, and on a
// thread that changes contexts with bare EGL calls, where EGL is asked.
TEST_F(GLUtilities, CurrentContextRecordAgreesWithEGL) {
  // Asks EGL and the record separately, so a failure shows which of the two is off.
  auto expectCurrent = [](void *want, const std::string &step) {
    EXPECT_EQ(eglGetCurrentContext(), want) << step;
    EXPECT_EQ(GLContextTracker::currentContext(), want) << step;
  };
  // Fetched here because EGL reports a current display only on a thread with a current context,
  // which the second thread below does not have when it needs the value.
  const EGLDisplay display = eglGetCurrentDisplay();
  ASSERT_NE(display, EGL_NO_DISPLAY);
  std::string why;
  auto second = GLTestContext::create(&why);
  ASSERT_TRUE(second) << why;
  expectCurrent(second->handle(), "a new context");
  _context->makeCurrent();
  expectCurrent(_context->handle(), "back to the first");
  // EGL refuses a switch without a valid display. The record must be updated only after success,
  // or it would now name the second context while EGL still has the first.
  EXPECT_FALSE(GLContextTracker::makeCurrent(EGL_NO_DISPLAY, EGL_NO_SURFACE, EGL_NO_SURFACE,
                                             second->handle()));
  expectCurrent(_context->handle(), "after a refused switch");
  GLTestContext::releaseCurrent();
  expectCurrent(nullptr, "released");
  // Also leaves the second context current on no thread. A context can be current on one thread at
  // a time, so the bare-EGL thread could not take it otherwise.
  _context->makeCurrent();

  // A thread with a context of its own, and a thread that makes the second
  // context current with bare EGL calls; neither sees the other's context
  // nor changes this thread's.
  void *seen[4] = {};
  std::thread own([&] {
    seen[0] = GLContextTracker::currentContext();
    std::string ownWhy;
    auto mine = GLTestContext::create(&ownWhy);
    if (!mine) return;
    // The handle serves as a flag here: it is stored only if the record and EGL agree on that
    // thread, and is later compared with nothing but null.
    seen[1] = GLContextTracker::currentContext() == eglGetCurrentContext() ? mine->handle()
                                                                           : nullptr;
  });
  own.join();
  ASSERT_EQ(seen[0], nullptr) << "a new thread has no current context";
  ASSERT_NE(seen[1], nullptr) << "the thread's own context";
  expectCurrent(_context->handle(), "after the other thread");

  std::thread bare([&] {
    if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, second->handle()))
      seen[2] = GLContextTracker::currentContext();
    // Lets go of the second context before the thread ends, and at the same time tests that a bare
    // release is noticed.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    seen[3] = GLContextTracker::currentContext();
  });
  bare.join();
  EXPECT_EQ(seen[2], second->handle()) << "EGL is asked on a thread that keeps no record";
  EXPECT_EQ(seen[3], nullptr) << "released with bare EGL";
  expectCurrent(_context->handle(), "after the bare-EGL thread");
}
