/*
** The GL stand-in of the texture harnesses (see glstub.h).
*/
#include "glstub.h"

#include <string.h>

#include <QtGlobal>

#include <pyx/gl/glutilities.h>

#include "fuzz.h"

namespace {

// Each entry is built from the pointer the caller passed to GL, not from the copy in g_sink, so a
// harness can compare an upload with the buffer it came from. Entries follow the order of the
// calls.
std::vector<FuzzUpload> g_uploads;
// Four is the alignment a new GL context starts with.
GLint g_unpackAlignment = 4;
// Textures and shaders draw from this one counter. It starts at 1 because GL reserves 0 for no
// object.
GLuint g_nextName = 1;
// Where the copies land; a size beyond the cap is a finding in itself.
std::vector<uint8_t> g_sink;
// 64 MiB. takeImage also holds each factor of its product to this value, so the product stays
// within 2^52 and cannot wrap a 64-bit size_t.
constexpr size_t kLargest = size_t(1) << 26;

// Bytes per pixel of the pairs the readers upload.
size_t pixelBytes(GLenum format, GLenum type) {
  // A result of 0 marks a format not listed here. Otherwise plain types multiply the components by
  // their width, so GL_RGBA with GL_HALF_FLOAT gives 8.
  size_t components = 0;
  switch (format) {
    case GL_RED: case GL_RED_INTEGER: case GL_DEPTH_COMPONENT: case GL_STENCIL_INDEX:
    case GL_GREEN: case GL_BLUE:
      components = 1;
      break;
    case GL_RG: case GL_RG_INTEGER: case GL_DEPTH_STENCIL:
      components = 2;
      break;
    case GL_RGB: case GL_BGR: case GL_RGB_INTEGER: case GL_BGR_INTEGER:
      components = 3;
      break;
    case GL_RGBA: case GL_BGRA: case GL_RGBA_INTEGER: case GL_BGRA_INTEGER:
      components = 4;
      break;
    default:
      return 0;
  }
  switch (type) {
    case GL_UNSIGNED_BYTE: case GL_BYTE: return components;
    case GL_UNSIGNED_SHORT: case GL_SHORT: case GL_HALF_FLOAT: return components * 2;
    case GL_UNSIGNED_INT: case GL_INT: case GL_FLOAT: return components * 4;
    // A packed type holds the whole pixel, so the component count drops out: GL_RGB with
    // GL_UNSIGNED_SHORT_5_6_5 gives 2, not 6.
    case GL_UNSIGNED_BYTE_3_3_2: case GL_UNSIGNED_BYTE_2_3_3_REV: return 1;
    case GL_UNSIGNED_SHORT_5_6_5: case GL_UNSIGNED_SHORT_5_6_5_REV:
    case GL_UNSIGNED_SHORT_4_4_4_4: case GL_UNSIGNED_SHORT_4_4_4_4_REV:
    case GL_UNSIGNED_SHORT_5_5_5_1: case GL_UNSIGNED_SHORT_1_5_5_5_REV: return 2;
    case GL_FLOAT_32_UNSIGNED_INT_24_8_REV: return 8;
    default: return 4;  // the other packed types hold a pixel in 32 bits
  }
}

void take(const void *data, size_t size) {
  if (!data || size == 0) return;
  // Checked before the resize, so an absurd size ends the run with this message and not with a
  // failed allocation.
  if (size > kLargest) FuzzFail("an upload larger than any input");
  g_sink.resize(size);
  // The copy touches every byte real GL would read, so a sanitizer reports a source shorter than
  // its declared size.
  memcpy(g_sink.data(), data, size);
  g_uploads.push_back(FuzzUpload{static_cast<const uint8_t *>(data), size});
}

// What glTexImage reads: the last row without its alignment padding.
void takeImage(GLsizei w, GLsizei h, GLsizei d, GLenum format, GLenum type, const void *data) {
  // Must come before the casts to size_t, which would turn -1 into a huge count.
  if (w < 0 || h < 0 || d < 0) FuzzFail("a negative size reached GL");
  if (!data || w == 0 || h == 0 || d == 0) return;
  const size_t pixel = pixelBytes(format, type);
  if (pixel == 0) return;  // GL refuses the pair and reads nothing
  const size_t a = size_t(g_unpackAlignment);
  // Rounds the row up to the unpack alignment: 3 GL_RGB byte pixels make a row of 9 and, at
  // alignment 4, a stride of 12.
  const size_t row = size_t(w) * pixel, stride = (row + a - 1) / a * a;
  if (size_t(h) * size_t(d) > kLargest || stride > kLargest) FuzzFail("an upload larger than any input");
  // With that row and two lines this takes 12 * 1 + 9 = 21 bytes; asking for 24 would report a
  // valid, tightly ended buffer as overrun.
  take(data, stride * (size_t(h) * size_t(d) - 1) + row);
}

void APIENTRY texImage1D(GLenum, GLint, GLint, GLsizei w, GLint, GLenum f, GLenum t, const void *p) {
  takeImage(w, 1, 1, f, t, p);
}
void APIENTRY texImage2D(GLenum, GLint, GLint, GLsizei w, GLsizei h, GLint, GLenum f, GLenum t,
                         const void *p) {
  takeImage(w, h, 1, f, t, p);
}
void APIENTRY texImage3D(GLenum, GLint, GLint, GLsizei w, GLsizei h, GLsizei d, GLint, GLenum f,
                         GLenum t, const void *p) {
  takeImage(w, h, d, f, t, p);
}
void APIENTRY compressed1D(GLenum, GLint, GLenum, GLsizei, GLint, GLsizei size, const void *p) {
  if (size < 0) FuzzFail("a negative compressed size reached GL");
  take(p, size_t(size));
}
void APIENTRY compressed2D(GLenum, GLint, GLenum, GLsizei, GLsizei, GLint, GLsizei size,
                           const void *p) {
  // The byte size is explicit for compressed data, so the dimensions play no part and zeros stand
  // in for them.
  compressed1D(0, 0, 0, 0, 0, size, p);
}
void APIENTRY compressed3D(GLenum, GLint, GLenum, GLsizei, GLsizei, GLsizei, GLint, GLsizei size,
                           const void *p) {
  compressed1D(0, 0, 0, 0, 0, size, p);
}

void APIENTRY genTextures(GLsizei n, GLuint *names) {
  for (GLsizei i = 0; i < n; i++) names[i] = g_nextName++;
}
void APIENTRY deleteTextures(GLsizei, const GLuint *) {}
void APIENTRY bindTexture(GLenum, GLuint) {}
void APIENTRY activeTexture(GLenum) {}
void APIENTRY texParameteri(GLenum, GLenum, GLint) {}
void APIENTRY generateMipmap(GLenum) {}
void APIENTRY pixelStorei(GLenum name, GLint value) {
  // Other unpack settings, such as a row length, are ignored; takeImage assumes rows of exactly
  // the upload's width.
  if (name == GL_UNPACK_ALIGNMENT) g_unpackAlignment = value;
}
void APIENTRY getIntegerv(GLenum name, GLint *value) {
  switch (name) {
    case GL_MAX_TEXTURE_IMAGE_UNITS: *value = 16; break;
    case GL_UNPACK_ALIGNMENT: *value = g_unpackAlignment; break;
    case GL_MAX_TEXTURE_SIZE: *value = 2048; break;
    // Must agree with getStringi, which answers index 0 alone.
    case GL_NUM_EXTENSIONS: *value = 1; break;
    default: *value = 0; break;
  }
}
// The one extension listed: compressed ASTC uploads.
const GLubyte *APIENTRY getStringi(GLenum name, GLuint index) {
  static const char kASTC[] = "GL_KHR_texture_compression_astc_ldr";
  return name == GL_EXTENSIONS && index == 0 ? reinterpret_cast<const GLubyte *>(kASTC) : nullptr;
}
GLenum APIENTRY getError() {
  // A constant answer also ends any loop that drains errors until GL_NO_ERROR.
  return GL_NO_ERROR;
}
GLuint APIENTRY createShader(GLenum) {
  return g_nextName++;
}
void APIENTRY shaderSource(GLuint, GLsizei, const GLchar *const *, const GLint *) {}
void APIENTRY compileShader(GLuint) {}
void APIENTRY getShaderiv(GLuint, GLenum, GLint *value) {
  *value = 0;  // never compiled, no log
}
void APIENTRY deleteShader(GLuint) {}
void APIENTRY deleteProgram(GLuint) {}

}  // namespace

void FuzzInstallGLStubs(void) {
  // Each installation starts a new record. Entry points not assigned below keep the pointers they
  // had.
  g_uploads.clear();
  _ptrc_glTexImage1D = texImage1D;
  _ptrc_glTexImage2D = texImage2D;
  _ptrc_glTexImage3D = texImage3D;
  _ptrc_glCompressedTexImage1D = compressed1D;
  _ptrc_glCompressedTexImage2D = compressed2D;
  _ptrc_glCompressedTexImage3D = compressed3D;
  _ptrc_glGenTextures = genTextures;
  _ptrc_glDeleteTextures = deleteTextures;
  _ptrc_glBindTexture = bindTexture;
  _ptrc_glActiveTexture = activeTexture;
  _ptrc_glTexParameteri = texParameteri;
  _ptrc_glGenerateMipmap = generateMipmap;
  _ptrc_glPixelStorei = pixelStorei;
  _ptrc_glGetIntegerv = getIntegerv;
  _ptrc_glGetStringi = getStringi;
  _ptrc_glGetError = getError;
  _ptrc_glCreateShader = createShader;
  _ptrc_glShaderSource = shaderSource;
  _ptrc_glCompileShader = compileShader;
  _ptrc_glGetShaderiv = getShaderiv;
  _ptrc_glDeleteShader = deleteShader;
  _ptrc_glDeleteProgram = deleteProgram;
}

// Returns the live list, not a snapshot: a later upload or FuzzInstallGLStubs changes it and can
// invalidate iterators.
const std::vector<FuzzUpload> &FuzzUploads(void) {
  return g_uploads;
}

namespace {
void Quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
}  // namespace

void FuzzTextureStartup(void) {
  FuzzStartup();
  qInstallMessageHandler(Quiet);
}

unsigned char *FuzzCopyInput(const uint8_t *data, size_t size) {
  // The block has exactly the input's size, so a sanitizer catches a read just past its end. Empty
  // input still gets one byte. The caller owns the block and frees it with delete[].
  auto *block = new unsigned char[size ? size : 1];
  if (size) memcpy(block, data, size);
  return block;
}
