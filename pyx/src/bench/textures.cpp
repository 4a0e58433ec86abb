// Texture files on llvmpipe (EGL surfaceless, software), each beside the
// baseline a user would reach for instead:
// - a 2048 x 2048 PNG loaded as a texture (decode, flip, upload, mipmaps)
//   beside decoding it with QImage alone, so the difference is the upload
//   and mipmap cost;
// - a 2048 x 2048 RGBA8 KTX file loaded as a texture (mapped, uploaded,
//   flipped on the GPU, mipmaps) beside reading its bytes with
//   QFile::readAll.
#include <random>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <pyx/gl/glutilities.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureio.h>

#include "glbench.h"

using namespace Velmont::Pyx;

namespace {

constexpr int kSize = 2048;

// The two files, written once for the program: a picture with smooth
// gradients and some noise (so the PNG compresses as photographs do).
struct Files {
  QTemporaryDir dir;
  QString png, ktx;
  Files() {
    QImage image(kSize, kSize, QImage::Format_ARGB32);
    std::mt19937 rng(2048);
    for (int y = 0; y < kSize; y++) {
      auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
      for (int x = 0; x < kSize; x++)
        row[x] = qRgba((x / 8 + int(rng() % 16)) & 255, (y / 8 + int(rng() % 16)) & 255,
                       ((x + y) / 16) & 255, 255);
    }
    png = dir.filePath("picture.png");
    image.save(png, "PNG");

    ktx = dir.filePath("picture.ktx");
    QByteArray bytes("\xAB\x4B\x54\x58\x20\x31\x31\xBB\x0D\x0A\x1A\x0A", 12);
    const quint32 header[13] = {0x04030201u, GL_UNSIGNED_BYTE, 1, GL_RGBA, GL_RGBA8, GL_RGBA,
                                kSize,       kSize,            0, 0,       1,        1,       0};
    bytes.append(reinterpret_cast<const char *>(header), sizeof header);
    const quint32 imageSize = kSize * kSize * 4;
    bytes.append(reinterpret_cast<const char *>(&imageSize), 4);
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    bytes.append(reinterpret_cast<const char *>(rgba.constBits()), int(imageSize));
    QFile f(ktx);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
  }
};

const Files &TheFiles() {
  static Files *files = new Files;
  return *files;
}

void Load(benchmark::State &state, const QString &path) {
  if (!MakeContext()) return state.SkipWithError("no GL context");
  for (auto _ : state) {
    Texture *t = LoadTextureFromFile(path, TextureFileInfo{});
    if (!t) return state.SkipWithError("the file did not load");
    glFinish();
    delete t;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize * kSize * 4);
}

void BM_LoadPNGTexture(benchmark::State &state) {
  Load(state, TheFiles().png);
}
BENCHMARK(BM_LoadPNGTexture)->Unit(benchmark::kMillisecond);

void BM_DecodePNGWithQImage(benchmark::State &state) {
  const QString path = TheFiles().png;
  for (auto _ : state) {
    QImage image(path);
    if (image.isNull()) return state.SkipWithError("the file did not decode");
    benchmark::DoNotOptimize(image.constBits());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize * kSize * 4);
}
BENCHMARK(BM_DecodePNGWithQImage)->Unit(benchmark::kMillisecond);

void BM_LoadKTXTexture(benchmark::State &state) {
  Load(state, TheFiles().ktx);
}
BENCHMARK(BM_LoadKTXTexture)->Unit(benchmark::kMillisecond);

void BM_ReadKTXWithQFile(benchmark::State &state) {
  const QString path = TheFiles().ktx;
  for (auto _ : state) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return state.SkipWithError("the file did not open");
    const QByteArray bytes = f.readAll();
    benchmark::DoNotOptimize(bytes.constData());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize * kSize * 4);
}
BENCHMARK(BM_ReadKTXWithQFile)->Unit(benchmark::kMillisecond);

}  // namespace
