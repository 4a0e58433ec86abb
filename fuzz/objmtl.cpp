/*
** Fuzzing harness: Wavefront OBJ files with an MTL library beside them.
** The input is split at the first "====" line: the OBJ text, then the MTL
** text, written as "model.obj" and "lib.mtl" into the scratch folder.  The
** model is loaded and uploaded in a software GL context (Mesa's surfaceless
** EGL), so the builder runs on whatever corner numbers the file holds.  The
** harness checks that a failed load has a message, and that every index
** uploaded is below the model's vertex count.
*/
#include <stdlib.h>

#include <string>
#include <vector>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <pyx/gl/bufferobject.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/model/objloader.h>

#include "fuzz.h"

namespace {

using namespace Velmont::Pyx;

void Quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

QString g_folder;

// A core-profile context on Mesa's surfaceless platform, current for the
// run; false when the machine has none.
bool MakeContext() {
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!getPlatformDisplay) return false;
  EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (d == EGL_NO_DISPLAY || !eglInitialize(d, &major, &minor) || !eglBindAPI(EGL_OPENGL_API))
    return false;
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK,
                               EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  EGLContext c = eglCreateContext(d, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  return c != EGL_NO_CONTEXT && eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, c) &&
         initializeGLFunctions();
}

void WriteFile(const QString &path, const QByteArray &bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) FuzzFail("cannot write the scratch file");
  f.write(bytes);
}

void CheckIndices(GPUModel *model) {
  for (int id = 0; id < model->numDrawables(); id++) {
    DrawBuffers *d = model->drawBuffers(id);
    QSharedPointer<BufferObject> bo = d->indexBO();
    if (!bo || d->numIndexes() == 0) continue;
    const int size = d->indexType() == GL_UNSIGNED_SHORT ? 2 : 4;
    std::vector<unsigned char> bytes(size_t(d->numIndexes()) * size);
    glBindBuffer(GL_COPY_READ_BUFFER, bo->getBO());
    glGetBufferSubData(GL_COPY_READ_BUFFER, 0, GLsizeiptr(bytes.size()), bytes.data());
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
    for (int i = 0; i < d->numIndexes(); i++) {
      unsigned v = size == 2 ? reinterpret_cast<const uint16_t *>(bytes.data())[i]
                             : reinterpret_cast<const uint32_t *>(bytes.data())[i];
      if (int64_t(v) >= d->numVerts()) FuzzFail("an uploaded index is past the vertices");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  FuzzStartup();
  qInstallMessageHandler(Quiet);
  if (!MakeContext()) FuzzFail("no software GL context (Mesa's EGL missing?)");
  g_folder = QString::fromUtf8(FuzzScratchFolder());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_folder.isEmpty()) LLVMFuzzerInitialize(nullptr, nullptr);
  const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
  int split = bytes.startsWith("====\n") ? 0 : bytes.indexOf("\n====\n");
  QByteArray obj = split < 0 ? bytes : bytes.left(split);
  QByteArray mtl = split < 0 ? QByteArray() : bytes.mid(split + (split ? 6 : 5));
  WriteFile(g_folder + "/model.obj", obj);
  WriteFile(g_folder + "/lib.mtl", mtl);
  QString error;
  GPUModel *model = loadModelFromOBJFile(g_folder + "/model.obj", error);
  if (!model && error.isEmpty()) FuzzFail("a failed load without a message");
  if (model) {
    CheckIndices(model);
    delete model;
  }
  return 0;
}
