// ctest program: own (it sets or fakes the extension answers kept per context handle)
// The ASTC upload and a context without ASTC: the reader hands GL the
// blocks after the header with the footprint's format, and a context that
// does not list "GL_KHR_texture_compression_astc_ldr" gets no upload and
// no texture.
//
// A context's extension answers are kept for its handle for the life of
// the process, and a later context may get a handle back: the context
// without ASTC is made here, while the fixture's is alive, as the only
// other context of this program.
#include <pyx/gl/astcreader.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureio.h>
#include <pyx/memory.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

struct Upload {
  GLenum target, format;
  GLint level, border;
  GLsizei width, height, size;
  const void *data;
};
std::vector<Upload> g_uploads;

void APIENTRY recCompressedTexImage2D(GLenum target, GLint level, GLenum format, GLsizei w, GLsizei h,
                                      GLint border, GLsizei size, const void *data) {
  g_uploads.push_back(Upload{target, format, level, border, w, h, size, data});
  PointerSwap<&glCompressedTexImage2D>::original()(target, level, format, w, h, border, size, data);
}

// The extension list with the ASTC names hidden.
const GLubyte *APIENTRY withoutASTC(GLenum name, GLuint index) {
  const GLubyte *s = PointerSwap<&glGetStringi>::original()(name, index);
  if (s && strstr(reinterpret_cast<const char *>(s), "texture_compression_astc"))
    return reinterpret_cast<const GLubyte *>("GL_PYX_hidden");
  return s;
}

// A 10 x 5 file in 8x5 blocks: two blocks (of texels astcenc would call an
// error colour; GL takes them all the same).
QByteArray File() {
  QByteArray b("\x13\xAB\xA1\x5C\x08\x05\x01\x0A\x00\x00\x05\x00\x00\x01\x00\x00", 16);
  for (int i = 0; i < 32; i++) b.append(char(i * 7));
  return b;
}

}  // namespace

class ASTCSupport : public GLTest {};

TEST_F(ASTCSupport, TheBlocksGoToGLOrNothingDoes) {
  const QByteArray file = File();
  auto load = [&](bool srgb, TextureLoader **keep) {
    auto *block = new uchar[size_t(file.size())];
    memcpy(block, file.constData(), size_t(file.size()));
    *keep = IdentifyTextureFromMemory(block, quint64(file.size()), "blocks");
    EXPECT_TRUE(*keep && (*keep)->valid());
    return *keep ? (*keep)->load(TextureFileInfo{0.0f, 1.0f, srgb}) : nullptr;
  };

  PointerSwap<&glCompressedTexImage2D> record(&recCompressedTexImage2D);
  for (const bool srgb : {false, true}) {
    g_uploads.clear();
    TextureLoader *reader = nullptr;
    std::unique_ptr<Texture> t(load(srgb, &reader));
    ASSERT_TRUE(t);
    ASSERT_EQ(g_uploads.size(), 1u);
    const Upload &u = g_uploads[0];
    EXPECT_EQ(u.target, GLenum(GL_TEXTURE_2D));
    EXPECT_EQ(u.level, 0);
    EXPECT_EQ(u.format, GLenum(srgb ? GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x5_KHR : GL_COMPRESSED_RGBA_ASTC_8x5_KHR));
    EXPECT_EQ(u.width, 10);
    EXPECT_EQ(u.height, 5);
    EXPECT_EQ(u.border, 0);
    EXPECT_EQ(u.size, 32);
    EXPECT_EQ(memcmp(u.data, file.constData() + 16, 32), 0);
    delete reader;
  }

  // A context that does not list ASTC: nothing is uploaded or made.
  PointerSwap<&glGetStringi> hide(&withoutASTC);
  std::string why;
  auto plain = GLTestContext::createFresh(&why);
  ASSERT_TRUE(plain) << why;
  ASSERT_FALSE(hasGLExtension("GL_KHR_texture_compression_astc_ldr"));
  g_uploads.clear();
  MessageCapture capture;
  const int alive = Texture::NumAlive();
  TextureLoader *reader = nullptr;
  EXPECT_EQ(load(false, &reader), nullptr);
  delete reader;
  EXPECT_TRUE(g_uploads.empty());
  EXPECT_EQ(Texture::NumAlive(), alive);
  EXPECT_EQ(CountMessages(capture, "ASTC textures need GL_KHR_texture_compression_astc_ldr"), 1);
  EXPECT_EQ(CountMessages(capture, "Texture blocks failed to load."), 1);
  plain.reset();
  _context->makeCurrent();
}
