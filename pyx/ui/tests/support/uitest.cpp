// Test support of PyxUI (see uitest.h).
#include "uitest.h"

#include <fcntl.h>
#include <string.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <QApplication>

#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/texturemanager.h>
#include <pyx/renderpasses/renderpass.h>
#include <pyx/renderpasses/shaderrenderpass.h>
#include <pyx/renderpasses/texturedisplay.h>

namespace {

// A texture manager made during a draw, and those retired with the window
// whose context held their textures (kept, not deleted: their GL names
// belong to a context that is gone).
bool g_managerMade = false;
std::vector<Velmont::Pyx::TextureManager *> *g_retiredManagers =
    new std::vector<Velmont::Pyx::TextureManager *>;

Velmont::Pyx::TextureManager *noteManagerMade(const char *) {
  g_managerMade = true;
  return nullptr;  // the library makes the class it names
}

pid_t g_server = 0;
std::string g_display;
QApplication *g_application = nullptr;

// Ends the server this program started.
struct ServerStop {
  ~ServerStop() {
    if (g_server > 0) {
      kill(g_server, SIGTERM);
      waitpid(g_server, nullptr, 0);
    }
  }
} g_stop;

bool startServer(std::string *why) {
  int fds[2];
  if (pipe(fds) != 0) {
    *why = "no pipe";
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    *why = "cannot fork";
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-nolisten",
           "tcp", "+extension", "GLX", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[32] = {0};
  ssize_t n = 0, got;
  while (n < ssize_t(sizeof buf) - 1 && (got = read(fds[0], buf + n, sizeof buf - 1 - size_t(n))) > 0) {
    n += got;
    if (memchr(buf, '\n', size_t(n))) break;
  }
  close(fds[0]);
  if (n <= 0) {
    *why = "Xvfb did not start (scripts/setup.sh installs xvfb)";
    waitpid(pid, nullptr, 0);
    return false;
  }
  g_server = pid;
  g_display = ":" + std::string(buf, strcspn(buf, "\n"));
  return true;
}

}  // namespace

bool StartDisplay(std::string *why) {
  if (g_application) return true;
  if (!g_server && !startServer(why)) return false;
  setenv("DISPLAY", g_display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  static int argc = 1;
  static char name[] = "pyxui_test";
  static char *argv[] = {name, nullptr};
  g_application = new QApplication(argc, argv);
  return true;
}

std::string DisplayName() { return g_display; }

bool DrawColourIntoWindow(int width, int height, float red, float green, float blue) {
  using namespace Velmont::Pyx;
  if (!initializeGLFunctions()) return false;
  g_managerMade = false;
  TextureManager::setInstanceFactory(&noteManagerMade);
  bool drawn = false;
  {
    ShaderRenderPass pass;
    pass.addOutput(QString::fromLatin1(Ports::kTextureOutput));
    pass.setFragmentShaderSource(QString::asprintf(
        "#version 150\nout vec4 o_Output;\nvoid main() { o_Output = vec4(%g, %g, %g, 1.0); }\n",
        red, green, blue));
    pass.setInput(0, QVariant(QRect(0, 0, width, height)));
    pass.setNumOutputUsers(0, 1);
    pass.start(nullptr);
    TextureToScreenRenderPass screen;
    screen.setInput(0, QVariant(QRect(0, 0, width, height)));
    screen.setInput(1, pass.output(0));
    screen.start(nullptr);
    glFinish();
    drawn = glGetError() == GL_NO_ERROR;
  }
  // The window's context goes with its widget: the device context's quad and
  // a manager made here hold GL names of it, so the next window starts anew.
  OpenGLDeviceContext::resetContext();
  if (g_managerMade) {
    g_retiredManagers->push_back(&TextureManager::Instance());
    TextureManager::setInstance(nullptr);
  }
  TextureManager::setInstanceFactory(nullptr);
  return drawn;
}
