// The sampler-slot texture manager on llvmpipe: the process-wide manager
// (which it is here, the context having no bindless textures) draws 24
// tokens, colours and ImageMagick-made images whose centre texels Pillow
// reads, through "TextureManager.glslc" in two bound sets on 16 slots; then
// the slot bookkeeping, the uniforms a program gets, the map's uploads and
// contents, the setup defines and clear, on managers of the cases' own.
#include <QTemporaryDir>

#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/samplertexturemanager.h>
#include <pyx/gl/shaderprogram.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// A token's texel at the centre of its texture, or its size.
const char *kFrag = R"(#version 150
#include "TextureManager.glslh"
uniform uvec2 u_Token;
uniform int u_Size;
out vec4 out_FragColor;
void main() {
  out_FragColor = u_Size != 0 ? vec4(managedTextureSize(u_Token), 0.0, 1.0)
                              : managedTexture(u_Token, vec2(0.5));
}
)";

// Makes the images with ImageMagick (odd sizes, so that the centre is one
// texel) and prints each one's size and centre pixel as Pillow reads it.
const char *kImages = R"(
import subprocess, sys
from PIL import Image
folder = sys.stdin.read().strip()
for seed, (w, h) in enumerate([(33, 17), (21, 35), (9, 9), (45, 13)]):
    path = '%s/plasma%d.png' % (folder, seed)
    subprocess.run(['convert', '-seed', str(seed + 7), '-size', '%dx%d' % (w, h), 'plasma:',
                    'PNG32:' + path], check=True)
    image = Image.open(path).convert('RGBA')
    print(path, w, h, *image.getpixel(((w - 1) // 2, (h - 1) // 2)))
)";

class Probe : public SamplerTextureManager {
 public:
  using SamplerTextureManager::_boundEmptySlotTexture;
  using SamplerTextureManager::_emptySlotTexture;
  using SamplerTextureManager::_slotMapTexture;
  using SamplerTextureManager::_slotUnits;
  using SamplerTextureManager::_slotUseCounts;
  using SamplerTextureManager::_tokenSlots;
  using SamplerTextureManager::maxToken;
};

// A program of kFrag linked with the manager's stage file.
std::unique_ptr<ShaderProgram> TokenProgram(TextureManager &manager, GLSLMacroProcessor &p) {
  p.addDefine("DEBUG", "1");
  return ManagedTextureProgram(manager, p, kFrag);
}

GLint UniformInt(ShaderProgram *program, const char *name) {
  GLint v = -100;
  glGetUniformiv(program->shaderProgramID(), glGetUniformLocation(program->shaderProgramID(), name), &v);
  return v;
}

std::vector<GLint> SlotUniforms(ShaderProgram *program, int count) {
  std::vector<GLint> units;
  for (int i = 0; i < count; i++)
    units.push_back(UniformInt(program, ("u_ManagedTextureSlots[" + std::to_string(i) + "]").c_str()));
  return units;
}

// The map texture's texels, read while a program bind holds it.
std::vector<GLint> MapTexels(Texture *map) {
  glActiveTexture(GL_TEXTURE0 + GLenum(map->unit()));
  GLint width = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  std::vector<GLint> texels(size_t(qMax(width, 0)));
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED_INTEGER, GL_INT, texels.data());
  return texels;
}

class SamplerManager : public GLTest {};

std::vector<std::string> g_uploads;
void APIENTRY recTexImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei width,
                            GLsizei height, GLint border, GLenum format, GLenum type,
                            const void *data) {
  if (internalFormat == GL_R32I) g_uploads.push_back("R32I " + std::to_string(width));
  PointerSwap<&glTexImage2D>::original()(target, level, internalFormat, width, height, border,
                                         format, type, data);
}

}  // namespace

TEST_F(SamplerManager, TheProcessWideManagerDrawsMoreTokensThanSlotsInTwoSets) {
  MessageCapture capture;
  TextureManager &manager = TextureManager::Instance();
  EXPECT_EQ(CountMessages(capture, "SamplerTextureManager"), 1);
  auto *sampler = dynamic_cast<SamplerTextureManager *>(&manager);
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(sampler->getMaxSlots(), 16);
  EXPECT_EQ(&TextureManager::Instance(), &manager);
  EXPECT_EQ(CountMessages(capture, "TextureManager"), 1);

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  manager.setTextureRoot(dir.path());
  struct Cell {
    TextureToken token;
    float rgba[4];
    int width = 0, height = 0;
  };
  std::vector<Cell> cells;
  for (int i = 0; i < 20; i++) {
    const QColor c(i * 13 % 256, 255 - i * 11, i * 29 % 256, 255 - i * 5);
    cells.push_back({manager.tokenForColor(c),
                     {float(c.red()), float(c.green()), float(c.blue()), float(c.alpha())}});
  }
  for (const std::string &line : SplitLines(RunPython(kImages, dir.path().toStdString()))) {
    char path[4096];
    Cell cell;
    ASSERT_EQ(sscanf(line.c_str(), "%4095s %d %d %f %f %f %f", path, &cell.width, &cell.height,
                     &cell.rgba[0], &cell.rgba[1], &cell.rgba[2], &cell.rgba[3]),
              7);
    cell.token = manager.tokenForImage(QFileInfo(path).fileName(), TextureFileInfo{});
    cells.push_back(cell);
  }
  ASSERT_EQ(cells.size(), 24u);
  std::set<quint64> distinct;
  for (const Cell &c : cells) distinct.insert(c.token.token);
  EXPECT_EQ(distinct.size(), 24u);
  cells.push_back({TextureToken(), {0, 255, 0, 255}});  // the invalid token

  GLSLMacroProcessor p;
  auto program = TokenProgram(manager, p);
  const GLint tokenAt = program->getUniformLocation("u_Token");
  const GLint sizeAt = program->getUniformLocation("u_Size");
  // Draws cells [first, last) into the bound target, one pixel each, with
  // their tokens bound as one set.
  auto draw = [&](size_t first, size_t last, int size, int columns) {
    QSet<TextureToken> set;
    for (size_t i = first; i < last; i++) set.insert(cells[i].token);
    manager.bind(set);
    ASSERT_TRUE(program->bind());
    manager.bind(program.get());
    for (size_t i = first; i < last; i++) {
      ASSERT_TRUE(program->bind());
      glUniform2ui(tokenAt, GLuint(cells[i].token.token), GLuint(cells[i].token.token >> 32));
      glUniform1i(sizeAt, size);
      const int cell = int(i - (size ? 20 : 0));
      glViewport(cell % columns, cell / columns, 1, 1);
      ASSERT_TRUE(DrawFullscreenQuad(program.get()));
    }
    ASSERT_TRUE(program->bind());
    manager.unbind(program.get());
    program->unbind();
    manager.unbind(set);
  };
  {
    OffscreenTarget target(5, 5, GL_RGBA32F);
    ASSERT_TRUE(target.complete());
    draw(0, 12, 0, 5);
    draw(12, 25, 0, 5);  // the invalid token with the second set
    const std::vector<float> pixels = target.readFloats();
    for (size_t i = 0; i < cells.size(); i++)
      for (int c = 0; c < 4; c++)
        EXPECT_NEAR(pixels[i * 4 + c] * 255.0f, cells[i].rgba[c], 1.01f) << "cell " << i << " channel " << c;
  }
  {
    OffscreenTarget target(4, 1, GL_RGBA32F);
    draw(20, 24, 1, 4);
    const std::vector<float> pixels = target.readFloats();
    for (size_t i = 20; i < 24; i++) {
      EXPECT_EQ(pixels[(i - 20) * 4], float(cells[i].width)) << i;
      EXPECT_EQ(pixels[(i - 20) * 4 + 1], float(cells[i].height)) << i;
    }
  }
  EXPECT_EQ(CountMessages(capture, "Requesting"), 0);
  EXPECT_FALSE(hasGLError(__FILE__, __LINE__));
}

TEST_F(SamplerManager, SlotsFollowTheBoundSets) {
  Probe m;
  EXPECT_EQ(m.maxToken().token, 1u);  // the white token
  EXPECT_EQ(m._tokenSlots, QVector<int>({0}));
  const TextureToken red = m.tokenForColor(Qt::red), blue = m.tokenForColor(Qt::blue);
  EXPECT_EQ(m._tokenSlots, QVector<int>({0, 0, 0}));  // slot 0 until bound
  GLSLMacroProcessor p;
  auto program = TokenProgram(m, p);
  ASSERT_TRUE(program->bind());

  // One texture through two sets holds one slot twice.
  m.bind(QSet<TextureToken>{red});
  m.bind(QSet<TextureToken>{blue});
  m.bind(QSet<TextureToken>{red, TextureToken(), TextureToken(77)});  // unknown ones skipped
  Texture *redTexture = m.textureForToken(red), *blueTexture = m.textureForToken(blue);
  EXPECT_EQ(m._slotUnits, QVector<int>({redTexture->unit(), blueTexture->unit()}));
  EXPECT_EQ(m._slotUseCounts, QVector<int>({2, 1}));
  EXPECT_EQ(m._tokenSlots, QVector<int>({0, 0, 1}));
  m.unbind(QSet<TextureToken>{red});
  EXPECT_EQ(m._slotUseCounts, QVector<int>({1, 1}));
  m.unbind(QSet<TextureToken>{red});
  EXPECT_EQ(m._slotUseCounts, QVector<int>({0, 1}));

  // The free slot shows the placeholder; the array is padded with the last
  // slot's unit.
  m.bind(program.get());
  ASSERT_NE(m._boundEmptySlotTexture, nullptr);
  const int placeholder = m._emptySlotTexture->unit();
  std::vector<GLint> want = {placeholder, blueTexture->unit()};
  want.resize(8, blueTexture->unit());
  EXPECT_EQ(SlotUniforms(program.get(), 8), want);
  EXPECT_EQ(UniformInt(program.get(), "u_TextureTokenManagedTextureSlotMap"), m._slotMapTexture->unit());
  EXPECT_EQ(MapTexels(m._slotMapTexture), std::vector<GLint>({0, 0, 1}));
  m.unbind(program.get());
  EXPECT_EQ(m._boundEmptySlotTexture, nullptr);

  // The next texture takes the free slot.
  const TextureToken green = m.tokenForColor(Qt::green);
  m.bind(QSet<TextureToken>{green});
  EXPECT_EQ(m._slotUseCounts, QVector<int>({1, 1}));
  EXPECT_EQ(m._tokenSlots, QVector<int>({0, 0, 1, 0}));
  m.unbind(QSet<TextureToken>{green, blue});
  EXPECT_EQ(m._slotUseCounts, QVector<int>({0, 0}));

  // With no slot the placeholder fills the whole array.
  Probe fresh;
  GLSLMacroProcessor q;
  auto other = TokenProgram(fresh, q);
  ASSERT_TRUE(other->bind());
  fresh.bind(other.get());
  ASSERT_NE(fresh._boundEmptySlotTexture, nullptr);
  EXPECT_EQ(SlotUniforms(other.get(), 8), std::vector<GLint>(8, fresh._emptySlotTexture->unit()));
  EXPECT_TRUE(fresh._slotUnits.isEmpty());
  fresh.unbind(other.get());
  EXPECT_EQ(fresh._boundEmptySlotTexture, nullptr);
  other->unbind();
  EXPECT_FALSE(hasGLError(__FILE__, __LINE__));
}

TEST_F(SamplerManager, MoreSlotsThanTheArrayAreWarnedAboutAndNotSent) {
  Probe m;
  m.setMaxSlots(4);
  GLSLMacroProcessor p;
  auto program = TokenProgram(m, p);
  QSet<TextureToken> set;
  for (int i = 0; i < 5; i++) set.insert(m.tokenForColor(QColor(i, i, i)));
  m.bind(set);
  ASSERT_EQ(m._slotUnits.size(), 5);
  ASSERT_TRUE(program->bind());
  MessageCapture capture;
  m.bind(program.get());
  EXPECT_EQ(CountMessages(capture, "Requesting 5 texture slots but only 4 available. Rendering will be incorrect!"), 1);
  EXPECT_EQ(SlotUniforms(program.get(), 4), std::vector<GLint>(m._slotUnits.begin(), m._slotUnits.begin() + 4));
  EXPECT_EQ(m._slotUnits.size(), 5);
  m.unbind(program.get());
  m.unbind(set);
  program->unbind();
}

TEST_F(SamplerManager, TheMapIsSentAfterChangesOnlyAndMadeAnewForNewTokens) {
  Probe m;
  GLSLMacroProcessor p;
  auto program = TokenProgram(m, p);
  ASSERT_TRUE(program->bind());
  PointerSwap<&glTexImage2D> swap(&recTexImage2D);
  g_uploads.clear();
  m.bind(program.get());
  m.unbind(program.get());
  m.bind(program.get());  // nothing changed
  m.unbind(program.get());
  EXPECT_EQ(g_uploads, std::vector<std::string>({"R32I 1"}));

  // A token issued while a program bind holds the map: the map goes (its
  // unit with it) and the next bind makes it at the new width.
  Texture probe(nullptr);
  probe.setTarget(GL_TEXTURE_2D);
  ASSERT_TRUE(probe.bind());
  const int highest = probe.unit();
  probe.unbind();
  m.bind(program.get());
  EXPECT_EQ(m._slotMapTexture->unit(), highest);
  const TextureToken red = m.tokenForColor(Qt::red);
  EXPECT_EQ(m._slotMapTexture, nullptr);
  ASSERT_TRUE(probe.bind());
  EXPECT_EQ(probe.unit(), highest);
  probe.unbind();
  m.unbind(program.get());
  m.bind(QSet<TextureToken>{red});
  m.bind();  // the program in use
  EXPECT_EQ(g_uploads, std::vector<std::string>({"R32I 1", "R32I 2"}));
  EXPECT_EQ(UniformInt(program.get(), "u_TextureTokenManagedTextureSlotMap"), m._slotMapTexture->unit());
  EXPECT_EQ(MapTexels(m._slotMapTexture), std::vector<GLint>({0, 0}));
  m.unbind();
  m.unbind(QSet<TextureToken>{red});
  program->unbind();
}

TEST_F(SamplerManager, SetupDefinesAndClear) {
  Probe m;
  EXPECT_EQ(m.getShaderFile(), "TextureManager.glslc");
  m.setMaxSlots(12);
  GLSLMacroProcessor p;
  m.setup(&p);
  m.setup(nullptr);
  const QString text = GLSLMacroProcessor::process("#version 150\nvoid main() {}\n", &p);
  EXPECT_TRUE(text.contains("#define TEXTURE_MANAGER_SAMPLER 1\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("#define TEXTURE_MANAGER_SLOT_COUNT 12\n")) << text.toStdString();

  const int alive = Texture::NumAlive();
  const TextureToken red = m.tokenForColor(Qt::red);
  m.bind(QSet<TextureToken>{red});
  m.unbind(QSet<TextureToken>{red});
  EXPECT_EQ(Texture::NumAlive(), alive + 1);
  m.clear();
  EXPECT_EQ(Texture::NumAlive(), alive);
  EXPECT_EQ(m.maxToken().token, 0u);
  EXPECT_TRUE(m._slotUnits.isEmpty() && m._slotUseCounts.isEmpty() && m._tokenSlots.isEmpty());
  EXPECT_EQ(m.tokenForColor(Qt::blue).token, 0u);
  EXPECT_EQ(m._tokenSlots, QVector<int>({0}));
}
