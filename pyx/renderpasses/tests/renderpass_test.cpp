// The conventions every pass shares: the pointer meta-types and their
// names, the readers of port values in both pointer encodings, the size of
// a viewport, and the borrowed-texture protocol with 0, 1 and 3 consumers
// observed through the pool's own counts, the viewport a pass sets and the
// texture the pool lends next.
#include <QMetaType>
#include <QRectF>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/texturemanager.h>
#include <pyx/renderpasses/renderpass.h>
#include <pyx/renderpasses/shaderrenderpass.h>

#include "gltest.h"
#include "passtest.h"

using namespace Velmont::Pyx;

namespace {

// File-level because the replacement for a GL entry point is a plain function and can carry no
// state of its own. Null means calls are forwarded without being recorded. It points at a vector
// local to a test, so it must be null again before that vector goes away.
std::vector<std::string> *g_viewports = nullptr;
void APIENTRY recViewport(GLint x, GLint y, GLsizei w, GLsizei h) {
  if (g_viewports) {
    g_viewports->push_back(std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) +
                           " " + std::to_string(h));
  }
  // Forwarding keeps the real viewport in effect, which the later pixel check relies on.
  PointerSwap<&glViewport>::original()(x, y, w, h);
}

}  // namespace

TEST(RenderPassConventions, PointerMetaTypesCarryTheirFullNamesFromLibraryLoad) {
  // Registered before any function of the library ran in this program.
  EXPECT_NE(QMetaType::type("Velmont::Pyx::Texture*"), 0);
  EXPECT_NE(QMetaType::type("Velmont::Pyx::DrawBuffers*"), 0);
  EXPECT_NE(QMetaType::type("Velmont::Pyx::GPUModel*"), 0);
  // The accessors run only after the lookups by name. Called earlier, an accessor that registers
  // its type on first use could hide a missing registration at load.
  EXPECT_STREQ(QMetaType::typeName(textureMetaType()), "Velmont::Pyx::Texture*");
  EXPECT_STREQ(QMetaType::typeName(drawBuffersMetaType()), "Velmont::Pyx::DrawBuffers*");
  EXPECT_STREQ(QMetaType::typeName(gpuModelMetaType()), "Velmont::Pyx::GPUModel*");
  // An invented address is enough, since only the pointer value is compared after the round trip.
  GPUModel *model = reinterpret_cast<GPUModel *>(0x1000);
  EXPECT_EQ(readGPUModel(QVariant::fromValue(model)), model);
  EXPECT_EQ(readGPUModel(QVariant(7)), nullptr);
}

TEST(RenderPassConventions, RectanglesMatricesAndSizes) {
  // QRect corners are inclusive: 109 - 10 + 1 = 100 wide and 69 - 20 + 1 = 50 high.
  EXPECT_EQ(viewportSize(readRect(QVariant(QRect(QPoint(10, 20), QPoint(109, 69))))), QSize(100, 50));
  const QRect none = readRect(QVariant(QStringLiteral("wide")));
  EXPECT_TRUE(none.isNull());
  // A null QRect has its right and bottom edges one less than its left and top, so its size is 0
  // by 0.
  EXPECT_EQ(none, QRect(QPoint(0, 0), QPoint(-1, -1)));
  EXPECT_EQ(viewportSize(readRect(QVariant())), QSize(0, 0));
  EXPECT_EQ(readRect(QVariant(QRectF(2, 3, 40, 30))), QRect(2, 3, 40, 30));
  QMatrix4x4 m;
  // The translation makes the matrix differ from the identity that unreadable values give.
  m.translate(1, 2, 3);
  EXPECT_EQ(readMatrix(QVariant(m)), m);
  EXPECT_TRUE(readMatrix(QVariant(QStringLiteral("m"))).isIdentity());
  EXPECT_TRUE(readMatrix(QVariant()).isIdentity());
}

TEST_F(PassTest, PointerPortsReadInBothEncodings) {
  Texture texture;
  DrawBuffers drawable;
  // Each row holds a value and what each of the two readers must return for it; a pointer of the
  // other kind reads as null.
  struct Row {
    QVariant value;
    Texture *texture;
    DrawBuffers *drawable;
  } rows[] = {
      {textureVariant(&texture), &texture, nullptr},
      {QVariant::fromValue(static_cast<QObject *>(&texture)), &texture, nullptr},
      {drawBuffersVariant(&drawable), nullptr, &drawable},
      {QVariant::fromValue(static_cast<QObject *>(&drawable)), nullptr, &drawable},
      {QVariant::fromValue(static_cast<QObject *>(nullptr)), nullptr, nullptr},
      {QVariant(12), nullptr, nullptr},
      {QVariant(), nullptr, nullptr},
  };
  int i = 0;
  for (const Row &row : rows) {
    EXPECT_EQ(readTexture(row.value), row.texture) << "row " << i;
    EXPECT_EQ(readDrawBuffers(row.value), row.drawable) << "row " << i;
    i++;
  }
  EXPECT_EQ(textureVariant(&texture).userType(), textureMetaType());
}

TEST_F(PassTest, BorrowedOutputReturnsToThePoolAfterItsLastConsumer) {
  TextureManager &manager = TextureManager::Instance();
  for (int consumers : {0, 1, 3}) {
    SCOPED_TRACE("consumers " + std::to_string(consumers));
    ShaderRenderPass producer;
    producer.addOutput(QString::fromLatin1(Ports::kTextureOutput));
    producer.setFragmentShaderSource(
        "#version 150\nout vec4 o_Output;\nvoid main() { o_Output = vec4(0.25, 0.5, 0.75, 1.0); }\n");
    producer.setInput(0, QVariant(QRect(QPoint(10, 20), QPoint(109, 69))));
    // Set before start(), because with 0 consumers the texture must already be back in the pool
    // when start() returns.
    producer.setNumOutputUsers(0, consumers);

    const PoolCounts before = CountPool();
    std::vector<std::string> viewports;
    {
      PointerSwap<&glViewport> swap(&recViewport);
      g_viewports = &viewports;
      producer.start(nullptr);
      g_viewports = nullptr;
    }
    // Comparing the whole list also proves there was a single call. The input's offset of 10, 20
    // is dropped: the viewport starts at the texture's origin.
    EXPECT_EQ(viewports, std::vector<std::string>{"0 0 100 50"});
    // With 0 consumers this texture is already returned, but nothing has borrowed it since, so its
    // pixels can still be read.
    Texture *output = readTexture(producer.output(0));
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(producer.output(0).userType(), textureMetaType());
    EXPECT_EQ(TextureWidth(output), 100);
    EXPECT_EQ(TextureHeight(output), 50);
    const std::vector<uint8_t> pixels = ReadRGBA8(output);
    // Channels are rounded to 8 bits: 0.25 * 255 = 63.75 gives 64, 127.5 gives 128 and 191.25
    // gives 191.
    EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 4),
              (std::vector<uint8_t>{64, 128, 191, 255}));

    PoolCounts now = CountPool();
    EXPECT_EQ(now.active, before.active + (consumers > 0 ? 1 : 0));
    // With 3 consumers, releases 1 and 2 leave the texture active and the third returns it. With 0
    // the loop is skipped.
    for (int c = 1; c <= consumers; c++) {
      releaseInputTexture(output);
      now = CountPool();
      EXPECT_EQ(now.active, before.active + (c < consumers ? 1 : 0)) << "after release " << c;
    }
    // Back in the pool: the next request of its description lends it again.
    Texture *again = manager.tempTexture(TextureFormat::RGBA, 100, 50, -1);
    EXPECT_EQ(again, output);
    // Gives back the loan just taken, so the next round's baseline starts without it.
    manager.releaseTempTextureRef(again, 1);
  }
  // Releasing what the pool did not lend changes nothing.
  const PoolCounts before = CountPool();
  // Fetched after the baseline, so the final comparison also covers the creation of the colour
  // texture.
  Texture *white = manager.textureForColor(QColor(Qt::white));
  releaseInputTexture(white);
  releaseInputTexture(nullptr);
  EXPECT_EQ(CountPool(), before);
}
