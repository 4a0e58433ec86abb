// The Radiance HDR reader (see pyx/gl/hdrreader.h).
#include <pyx/gl/hdrreader.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

#include <QByteArray>

#include <pyx/gl/glutilities.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureprocessing.h>
#include <pyx/memory.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

const char kSignature[] = "#?RADIANCE\n";
constexpr quint64 kSignatureLength = 11;

bool startsWith(const uchar *p, const uchar *end, const char *text) {
  const size_t n = strlen(text);
  return size_t(end - p) >= n && memcmp(p, text, n) == 0;
}

// The byte after the next newline at or after p, or end.
const uchar *nextLine(const uchar *p, const uchar *end) {
  const void *newline = memchr(p, '\n', size_t(end - p));
  return newline ? static_cast<const uchar *>(newline) + 1 : end;
}

// The text from p up to the next newline (or end), NUL-terminated, for
// sscanf.
QByteArray lineText(const uchar *p, const uchar *end) {
  const void *newline = memchr(p, '\n', size_t(end - p));
  const uchar *stop = newline ? static_cast<const uchar *>(newline) : end;
  return QByteArray(reinterpret_cast<const char *>(p), int(stop - p));
}

// GL_MAX_TEXTURE_SIZE of the current context, 0 while GL is not loaded.
GLint largestTextureSize() {
  if (!_ptrc_glGetIntegerv) return 0;
  GLint largest = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
  return largest;
}

void convertPixel(const uchar *rgbe, float *rgb) {
  if (rgbe[3] == 0) {
    rgb[0] = rgb[1] = rgb[2] = 0.0f;
    return;
  }
  const float factor = float(ldexp(1.0, int(rgbe[3]) - 136));
  for (int c = 0; c < 3; c++) rgb[c] = float(rgbe[c]) * factor;
}

}  // namespace

struct HDRReader::Private {
  QString name;
  bool valid = true;
  // The whole data, got once and kept while the reader lives.
  uchar *data = nullptr;
  const uchar *begin = nullptr;
  const uchar *end = nullptr;
  ColorFormat format = UnknownFormat;
  float exposure = 1.0f;
  char firstSign = '-', firstAxis = 'Y';
  unsigned firstSize = 0;
  char secondSign = '+', secondAxis = 'X';
  unsigned secondSize = 0;
  const uchar *scanlines = nullptr;

  void parse(quint64 size);
  bool decodeComponents(const uchar *&p, uchar *scratch, float *row) const;
  bool decodeMarkers(const uchar *&p, float *row) const;
  bool decodeOldRuns(const uchar *&p, float *row) const;
};

namespace {

// The warning of a run that would end past its row.
void reportRunPastRow(unsigned start, quint64 count, bool huge, unsigned width) {
  pyxReport(QtWarningMsg, __FILE__, __LINE__,
            QStringLiteral("Bad scanline: RLE run starting at %1 ends at %2, but width is only %3")
                .arg(start)
                .arg(huge ? QStringLiteral("more than %1").arg(width) : QString::number(start + count))
                .arg(width));
}

}  // namespace

void HDRReader::Private::parse(quint64 size) {
  valid = valid && size > kSignatureLength && data;
  if (!valid) return;
  begin = data;
  end = data + size;
  valid = startsWith(begin, end, kSignature);
  const uchar *p = begin + kSignatureLength;

  // The header's lines up to the blank one.
  while (valid) {
    if (p >= end) {
      valid = false;  // no blank line
    } else if (*p == '\n') {
      break;
    } else if (*p == '\0') {
      valid = false;
    } else if (startsWith(p, end, "FORMAT=")) {
      p += 7;
      if (startsWith(p, end, "32-bit_rle_rgbe\n")) {
        format = RGBEFormat;
        p += 16;
      } else if (startsWith(p, end, "32-bit_rle_xyze\n")) {
        format = XYZEFormat;
        p += 16;
      } else {
        format = UnknownFormat;
        valid = false;
        p = nextLine(p, end);
      }
    } else if (startsWith(p, end, "EXPOSURE=")) {
      float value = 0.0f;
      const QByteArray text = lineText(p + 9, end);
      valid = sscanf(text.constData(), "%f", &value) == 1;
      if (valid) exposure *= value;
      p = nextLine(p, end);
    } else {
      p = nextLine(p, end);
    }
  }
  if (!valid) return;
  p++;  // the blank line

  const QByteArray resolution = lineText(p, end);
  const int read = sscanf(resolution.constData(), "%c%c %u %c%c %u", &firstSign, &firstAxis,
                          &firstSize, &secondSign, &secondAxis, &secondSize);
  auto sign = [](char c) { return c == '+' || c == '-'; };
  auto axis = [](char c) { return c == 'X' || c == 'Y'; };
  valid = read == 6 && sign(firstSign) && sign(secondSign) && axis(firstAxis) &&
          axis(secondAxis) && firstAxis != secondAxis;
  // The sizes decide the allocation: no more than GL can hold.
  const GLint largest = largestTextureSize();
  valid = valid && firstSize > 0 && secondSize > 0 &&
          (largest <= 0 || (firstSize <= unsigned(largest) && secondSize <= unsigned(largest)));
  scanlines = nextLine(p, end);
}

// A scanline of four run-length encoded components; p is at its 2, 2.
bool HDRReader::Private::decodeComponents(const uchar *&p, uchar *scratch, float *row) const {
  const unsigned width = secondSize;
  if (end - p < 4) return false;
  if ((unsigned(p[2]) << 8 | p[3]) != width) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__, QStringLiteral("HDR format error: bad scanline width"));
    return true;  // the row stays unwritten and the position where it is
  }
  const uchar *q = p + 4;
  for (int component = 0; component < 4; component++) {
    unsigned x = 0;
    while (x < width) {
      if (q >= end) return false;
      const unsigned count = *q++;
      const bool repeat = count > 128;
      const unsigned n = repeat ? count - 128 : count;
      if (n == 0) return false;
      if (n > width - x) {
        pyxReport(QtWarningMsg, __FILE__, __LINE__,
                  QStringLiteral("Bad scanline: RLE run starting at %1 ends at %2, but width is only %3")
                      .arg(x)
                      .arg(x + n)
                      .arg(width));
        return false;
      }
      if (repeat) {
        if (q >= end) return false;
        const uchar value = *q++;
        for (unsigned i = 0; i < n; i++) scratch[4 * (x + i) + component] = value;
      } else {
        if (unsigned(end - q) < n) return false;
        for (unsigned i = 0; i < n; i++) scratch[4 * (x + i) + component] = q[i];
        q += n;
      }
      x += n;
    }
  }
  for (unsigned x = 0; x < width; x++) convertPixel(scratch + 4 * x, row + 3 * x);
  p = q;
  return true;
}

// A scanline of marker runs: a marker whose fourth byte is the count's low
// 8 bits, further markers 1, 1, 1, n adding the next 8 bits each, then the
// pixel written count times.
bool HDRReader::Private::decodeMarkers(const uchar *&p, float *row) const {
  const unsigned width = secondSize;
  const uchar *q = p;
  unsigned x = 0;
  while (x < width) {
    if (end - q < 4) return false;
    quint64 count = q[3];
    bool huge = false;
    q += 4;
    for (int shift = 8; end - q >= 4 && q[0] == 1 && q[1] == 1 && q[2] == 1; shift += 8) {
      if (shift < 64)
        count += quint64(q[3]) << shift;  // at most 2^64 - 1 after eight markers
      else if (q[3] != 0)
        huge = true;
      q += 4;
    }
    if (end - q < 4) return false;
    if (count == 0) return false;
    if (huge || count > width - x) {
      reportRunPastRow(x, count, huge, width);
      return false;
    }
    float rgb[3];
    convertPixel(q, rgb);
    q += 4;
    for (quint64 i = 0; i < count; i++, x++) memcpy(row + 3 * x, rgb, sizeof rgb);
  }
  p = q;
  return true;
}

// A scanline in the Radiance format's old run-length form: pixels as they
// stand, except that a pixel 1, 1, 1, n after the row's first repeats the
// pixel before it n times, n << 8 times when it follows such a marker,
// n << 16 after two, and so on; a flat scanline is one without markers.
bool HDRReader::Private::decodeOldRuns(const uchar *&p, float *row) const {
  const unsigned width = secondSize;
  const uchar *q = p;
  unsigned x = 0;
  int shift = 0;
  while (x < width) {
    if (end - q < 4) return false;
    if (x > 0 && q[0] == 1 && q[1] == 1 && q[2] == 1) {
      const bool huge = shift >= 64 && q[3] != 0;
      const quint64 count = shift < 64 ? quint64(q[3]) << shift : 0;
      if (huge || count > width - x) {
        reportRunPastRow(x, count, huge, width);
        return false;
      }
      for (quint64 i = 0; i < count; i++, x++) memcpy(row + 3 * x, row + 3 * (x - 1), 3 * sizeof(float));
      shift += 8;
    } else {
      convertPixel(q, row + 3 * x);
      x++;
      shift = 0;
    }
    q += 4;
  }
  p = q;
  return true;
}

TextureLoader *HDRRecogniser::recognise(Memory *memory, const QString &name) const {
  if (!memory) return nullptr;
  uchar *head = memory->get(0, kSignatureLength);
  if (!head) return nullptr;
  const bool match = memcmp(head, kSignature, kSignatureLength) == 0;
  memory->release(head);
  return match ? new HDRReader(memory, name) : nullptr;
}

HDRReader::HDRReader(Memory *memory, const QString &name)
    : TextureLoader2DHelper(memory), _d(new Private) {
  _d->name = name;
  const quint64 size = memory ? memory->size() : 0;
  if (size > kSignatureLength) _d->data = memory->get(0, size);
  _d->parse(size);
}

HDRReader::~HDRReader() {
  if (_d->data) memory()->release(_d->data);
}

bool HDRReader::valid() const {
  return _d->valid;
}

unsigned int HDRReader::width() const {
  return _d->secondSize;
}

unsigned int HDRReader::height() const {
  return _d->firstSize;
}

HDRReader::ColorFormat HDRReader::colorFormat() const {
  return _d->format;
}

float HDRReader::exposure() const {
  return _d->exposure;
}

bool HDRReader::decode(float *pixels) const {
  if (!_d->valid || !pixels) return false;
  const unsigned width = _d->secondSize, height = _d->firstSize;
  std::vector<uchar> scratch(size_t(width) * 4);
  const uchar *p = _d->scanlines;
  const uchar *end = _d->end;
  for (unsigned i = 0; i < height; i++) {
    const unsigned destination = _d->firstSign == '-' ? height - 1 - i : i;
    float *row = pixels + size_t(destination) * width * 3;
    bool fits;
    if (end - p >= 3 && p[0] == 1 && p[1] == 1 && p[2] == 1) {
      fits = _d->decodeMarkers(p, row);
    } else if (end - p >= 2 && p[0] == 2 && p[1] == 2) {
      fits = _d->decodeComponents(p, scratch.data(), row);
    } else {
      fits = _d->decodeOldRuns(p, row);
    }
    if (!fits) return false;
  }
  return true;
}

Texture *HDRReader::load(const TextureFileInfo &info) {
  const QString failure = QStringLiteral("Texture %1 failed to load.").arg(_d->name);
  const GLint largest = largestTextureSize();
  const unsigned width = _d->secondSize, height = _d->firstSize;
  if (!_d->valid || (largest > 0 && (width > unsigned(largest) || height > unsigned(largest)))) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__, failure);
    return nullptr;
  }
  // Zero-initialised; a block GL could hold may still be more than the
  // machine can give, which fails the load like bad data.
  std::unique_ptr<float[]> pixels(new (std::nothrow) float[size_t(width) * height * 3]());
  if (!pixels || !decode(pixels.get())) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__, failure);
    return nullptr;
  }

  auto *texture = new Texture(nullptr);
  texture->setTarget(GL_TEXTURE_2D);
  texture->bind();
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 100);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB32F, GLsizei(width), GLsizei(height), 0, GL_RGB, GL_FLOAT,
               pixels.get());
  const bool success = glGetError() == GL_NO_ERROR;
  texture->unbind();
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  if (success) {
    RemapColorRange(texture, info.lowValue, info.highValue);
    return texture;
  }
  pyxReport(QtWarningMsg, __FILE__, __LINE__, failure);
  delete texture;
  return nullptr;
}

}  // namespace Velmont::Pyx
