// Texture tokens on a real context: numbering and release, the issue and
// revoke hooks, image paths against a root folder, image and colour tokens
// with their lazily made textures, ownership, and clear.  The manager under
// test implements only the abstract slots.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <pyx/gl/texturemanager.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// A manager that records its hooks, each with what the maps held then.
class Recorder : public TextureManager {
 public:
  using TextureManager::deleteToken;
  using TextureManager::maxToken;
  using TextureManager::reserveToken;

  void bind(ShaderProgram *) override {}
  void bind(const QSet<TextureToken> &) override {}
  void unbind(ShaderProgram *) override {}
  void unbind(const QSet<TextureToken> &) override {}
  QString getShaderFile() const override { return QString(); }

  std::vector<std::string> hooks;

 protected:
  // An issued image token is already among the files; a revoked token
  // still has its texture.
  void textureTokenIssued(const TextureToken &token) override {
    hooks.push_back("issued " + std::to_string(token.token) + " files " +
                    std::to_string(textureFiles().size()));
  }
  void textureTokenRevoked(const TextureToken &token) override {
    hooks.push_back("revoked " + std::to_string(token.token) +
                    (knownTexture(token) ? " textured" : " bare"));
  }
};

class TextureTokens : public GLTest {};

void WritePng(const QString &path, int width, int height, QRgb pixel) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(pixel);
  ASSERT_TRUE(image.save(path, "PNG")) << path.toStdString();
}

// Level 0 of a 2D texture, 8-bit RGBA, bottom row first.
std::vector<GLubyte> Texels(Texture *t, int *width = nullptr) {
  AutoBinder bound(t);
  GLint w = 0, h = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  std::vector<GLubyte> texels(size_t(w) * h * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  if (width) *width = w;
  return texels;
}

}  // namespace

TEST(TextureToken, ValueHashAndInvalidForm) {
  EXPECT_EQ(TextureToken().token, ~quint64(0));
  EXPECT_EQ(TextureToken(7), TextureToken(7));
  EXPECT_NE(TextureToken(7), TextureToken());
  TextureToken copy;
  copy = TextureToken(42);
  EXPECT_EQ(copy.token, 42u);
  // Qt's hash of a 64-bit integer, worked out in Python.
  const std::pair<quint64, uint> hashes[] = {
      {0x0, 0x0},
      {0x1, 0x1},
      {0x7FFFFFFF, 0x7FFFFFFF},
      {0x80000000, 0x80000001},
      {0xFFFFFFFF, 0xFFFFFFFE},
      {0x100000000, 0x2},
      {0x123456789ABCDEF0, 0xBED47201},
      {~quint64(0), 0x0},
  };
  for (const auto &[number, hash] : hashes) EXPECT_EQ(qHash(TextureToken(number)), hash) << number;
}

TEST_F(TextureTokens, NumbersAreReleasedAndIssuedAgain) {
  // Each step reserves a number (-1) or releases one; the numbers reserved
  // and the counter at the end.
  struct Case {
    const char *what;
    std::vector<int> steps;
    std::vector<quint64> issued;
    quint64 maxToken;
  } cases[] = {
      {"fresh numbers", {-1, -1, -1}, {0, 1, 2}, 3},
      {"releasing the top shrinks back over released numbers", {-1, -1, -1, 1, 2}, {0, 1, 2}, 1},
      {"after a full release numbering starts at 0", {-1, -1, -1, 1, 2, 0, -1}, {0, 1, 2, 0}, 1},
      {"a released number comes back before fresh ones", {-1, -1, -1, 1, -1, -1}, {0, 1, 2, 1, 3}, 4},
      {"releasing the only number", {-1, 0}, {0}, 0},
  };
  for (const Case &c : cases) {
    Recorder m;
    std::vector<quint64> issued;
    for (int step : c.steps) {
      if (step < 0)
        issued.push_back(m.reserveToken().token);
      else
        m.deleteToken(TextureToken(quint64(step)));
    }
    EXPECT_EQ(issued, c.issued) << c.what;
    EXPECT_EQ(m.maxToken().token, c.maxToken) << c.what;
  }

  // A number never issued is reported and not taken: the next numbers are
  // still the fresh ones.
  Recorder m;
  m.reserveToken();
  m.reserveToken();
  MessageCapture capture;
  m.deleteToken(TextureToken(5));
  EXPECT_TRUE(HasAssertion(capture, "token.token < this->_maxToken.token",
                           "Delete token 5 but only 2 reserved!"));
  EXPECT_EQ(m.maxToken().token, 2u);
  EXPECT_EQ(m.reserveToken().token, 2u);
  EXPECT_EQ(m.reserveToken().token, 3u);
  Recorder empty;
  empty.deleteToken(TextureToken(0));
  EXPECT_TRUE(HasAssertion(capture, "0 < this->_maxToken.token", "Delete token 0 but none 0 reserved!"));
  EXPECT_EQ(empty.reserveToken().token, 0u);
}

TEST_F(TextureTokens, HooksRunOncePerIssueAndRevokeAndNeverInClear) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  WritePng(dir.filePath("a.png"), 3, 2, qRgba(10, 20, 30, 255));
  Recorder m;
  m.setTextureRoot(dir.path());

  const TextureToken red = m.tokenForColor(QColor(255, 0, 0));
  EXPECT_EQ(m.tokenForColor(QColor(255, 0, 0)), red);
  const TextureToken image = m.tokenForImage("a.png", TextureFileInfo{});
  EXPECT_EQ(m.tokenForImage(dir.filePath("a.png"), TextureFileInfo{}), image);
  GLuint name = 0;
  glGenTextures(1, &name);
  Texture own(name, nullptr);
  const TextureToken owned = m.tokenForTexture(&own);
  EXPECT_EQ(m.tokenForTexture(&own), owned);
  EXPECT_EQ(m.tokenForTexture(nullptr), TextureToken());
  EXPECT_EQ(m.textureForToken(TextureToken()), nullptr);
  EXPECT_EQ(m.textureForToken(TextureToken(99)), nullptr);
  ASSERT_NE(m.textureForToken(image), nullptr);  // made now: no hook
  EXPECT_EQ(m.hooks, (std::vector<std::string>{"issued 0 files 0", "issued 1 files 1", "issued 2 files 1"}));

  m.hooks.clear();
  m.deleteTexture(image);
  m.deleteTexture(red);  // never textured
  m.deleteTexture(TextureToken());
  m.deleteTexture(static_cast<Texture *>(nullptr));
  EXPECT_EQ(m.hooks, (std::vector<std::string>{"revoked 1 textured", "revoked 0 bare"}));
  EXPECT_TRUE(m.textureFiles().isEmpty());
  // Deleting the texture revokes its token; the texture is not the
  // manager's to delete.
  m.hooks.clear();
  const int alive = Texture::NumAlive();
  m.deleteTexture(&own);
  EXPECT_EQ(m.hooks, (std::vector<std::string>{"revoked 2 textured"}));
  EXPECT_EQ(Texture::NumAlive(), alive);
  glDeleteTextures(1, &name);

  m.tokenForColor(QColor(1, 2, 3));
  m.hooks.clear();
  m.clear();
  EXPECT_TRUE(m.hooks.empty());
}

TEST_F(TextureTokens, ImagePathsResolveAgainstTheRoot) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QDir(dir.path()).mkpath("sub");
  const QString a = dir.filePath("a.png"), b = dir.filePath("sub/b.png");
  WritePng(a, 1, 1, qRgba(0, 0, 0, 255));
  WritePng(b, 1, 1, qRgba(0, 0, 0, 255));
  Recorder m;
  m.setTextureRoot(dir.path());
  EXPECT_EQ(m.getTextureRoot(), dir.path());
  struct Case {
    QString path, resolved;
    bool found;
  } cases[] = {
      {a, a, true},                              // the path itself
      {"sub/b.png", b, true},                    // against the root
      {"/elsewhere/a.png", a, true},             // the name after the last "/"
      {"/elsewhere/sub/b.png", "/elsewhere/sub/b.png", false},  // only the name counts
      {"other\\dir/a.png", a, true},             // "/" counts, a "\" before it does not
      {"C:\\maps\\a.png", a, true},              // without "/", the name after the last "\"
      {"maps/x\\a.png", "maps/x\\a.png", false},  // after the last "/" comes "x\a.png"
      {"missing.png", "missing.png", false},
  };
  for (const Case &c : cases) {
    MessageCapture capture;
    EXPECT_EQ(m.resolveTexturePath(c.path), c.resolved) << c.path.toStdString();
    EXPECT_EQ(CountMessages(capture, "Failed to find file \"" + c.path.toStdString() + "\""),
              c.found ? 0 : 1)
        << c.path.toStdString();
  }

  // An empty path or a missing file gives the white token and no image.
  const TextureToken white = m.tokenForColor(QColor(Qt::white));
  for (const QString &path : {QString(), QString("missing.png"), dir.filePath("sub")}) {
    MessageCapture capture;
    EXPECT_EQ(m.tokenForImage(path, TextureFileInfo{}), white) << path.toStdString();
    EXPECT_EQ(CountMessages(capture, "Cannot load " + path.toStdString()), 1) << path.toStdString();
  }
  m.tokenForImage("sub/b.png", TextureFileInfo{});
  m.tokenForImage("C:\\maps\\a.png", TextureFileInfo{});
  EXPECT_EQ(m.textureFiles(), (QList<QString>{a, b}));
}

TEST_F(TextureTokens, ImageTexturesAreMadeOnFirstUseAndRetriedWhenUnreadable) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  WritePng(dir.filePath("grey.png"), 2, 1, qRgba(200, 200, 200, 255));
  Recorder m;
  m.setTextureRoot(dir.path());

  // The load options of the first request hold: a second request for the
  // same file with other options gets the same token and changes nothing.
  const TextureToken grey = m.tokenForImage("grey.png", TextureFileInfo{0.0f, 0.5f, false});
  EXPECT_EQ(m.tokenForImage(dir.filePath("grey.png"), TextureFileInfo{}), grey);
  Texture *t = m.textureForToken(grey);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->isReadOnly());
  EXPECT_EQ(m.textureForToken(grey), t);
  EXPECT_EQ(m.textureForImage("grey.png", TextureFileInfo{}), t);
  const std::vector<GLubyte> texels = Texels(t);
  ASSERT_EQ(texels.size(), 8u);
  EXPECT_NEAR(texels[0], 100, 1);  // 200 scaled by the range 0 to 0.5

  // A file that exists but is no image: the white texture, and the next use
  // reads the file again.
  const QString broken = dir.filePath("broken.png");
  {
    QFile f(broken);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not an image");
  }
  const TextureToken token = m.tokenForImage(broken, TextureFileInfo{});
  Texture *white = m.textureForColor(QColor(Qt::white));
  {
    MessageCapture quiet;
    EXPECT_EQ(m.textureForToken(token), white);
  }
  WritePng(broken, 1, 1, qRgba(0, 0, 255, 255));
  Texture *loaded = m.textureForToken(token);
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(loaded, white);
  EXPECT_EQ(Texels(loaded), (std::vector<GLubyte>{0, 0, 255, 255}));

  // A released image token is forgotten with its image: asking again
  // issues a token anew, whose texture is made from the file again.
  m.deleteTexture(token);
  m.hooks.clear();
  const TextureToken again = m.tokenForImage(broken, TextureFileInfo{});
  EXPECT_EQ(m.hooks.size(), 1u);
  EXPECT_EQ(m.textureFiles().count(broken), 1);
  ASSERT_NE(m.textureForToken(again), nullptr);
}

TEST_F(TextureTokens, ColoursShareTokensByTheirARGBValue) {
  Recorder m;
  const TextureToken a = m.tokenForColor(QColor(10, 20, 30));
  EXPECT_EQ(m.tokenForColor(QColor::fromRgbF(10 / 255.0, 20 / 255.0, 30 / 255.0)), a);
  EXPECT_EQ(m.tokenForColor(QColor(qRgba(10, 20, 30, 255))), a);
  const TextureToken translucent = m.tokenForColor(QColor(10, 20, 30, 128));
  EXPECT_NE(translucent, a);
  Texture *t = m.textureForToken(translucent);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->isReadOnly());
  EXPECT_EQ(Texels(t), (std::vector<GLubyte>{10, 20, 30, 128}));
  EXPECT_EQ(m.textureForColor(QColor(10, 20, 30, 128)), t);

  // A released colour token is forgotten, textured or not.
  m.deleteTexture(translucent);
  m.deleteTexture(a);
  m.hooks.clear();
  m.tokenForColor(QColor(10, 20, 30));
  m.tokenForColor(QColor(10, 20, 30, 128));
  EXPECT_EQ(m.hooks.size(), 2u);
}

TEST_F(TextureTokens, OwnershipAndClear) {
  Recorder m;
  const int alive = Texture::NumAlive();
  // Handed-in textures: a managed one goes with its token, a wrapped one
  // stays; clear deletes what is still known, whatever it is.
  Texture *managed = new Texture(nullptr);
  GLuint name = 0;
  glGenTextures(1, &name);
  Texture *wrapped = new Texture(name, nullptr);
  Texture *kept = new Texture(nullptr);
  m.tokenForTexture(managed);
  m.tokenForTexture(wrapped);
  m.tokenForTexture(kept);
  m.textureForColor(QColor(1, 1, 1));
  EXPECT_EQ(Texture::NumAlive(), alive + 4);
  m.deleteTexture(managed);
  m.deleteTexture(wrapped);
  EXPECT_EQ(Texture::NumAlive(), alive + 3);
  delete wrapped;
  glDeleteTextures(1, &name);

  // The pool's lent textures outlive clear; its free ones do not.
  Texture *lent = m.tempTexture(TextureFormat::RGBA, 4, 4, -1);
  Texture *free = m.tempTexture(TextureFormat::RGBA, 4, 4, -1);
  m.releaseTempTextureRef(free, 1);
  EXPECT_EQ(Texture::NumAlive(), alive + 4);
  m.clear();
  EXPECT_EQ(Texture::NumAlive(), alive + 1);  // the lent one
  EXPECT_EQ(m.maxToken().token, 0u);
  EXPECT_EQ(m.tokenForColor(QColor(5, 5, 5)).token, 0u);
  EXPECT_EQ(m.tokenForTexture(nullptr), TextureToken());
  m.releaseTempTextureRef(lent, 1);
  m.deleteUnusedTempTextures();
  EXPECT_EQ(Texture::NumAlive(), alive);
}
