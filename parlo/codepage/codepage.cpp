// Text conversions: system code page <-> UTF-8 (the system code page is
// the codeset of the C library's current locale), and between any two
// encodings of encoding.h.  Every conversion of the system goes through
// here: iconv in two steps, source -> UCS-4 -> target, so that undecodable
// bytes and unencodable characters are replaced one by one instead of
// ending the conversion.
#include <parlo/codepage.h>

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <stdlib.h>
#include <string.h>

#include "codepage/syscp.h"

namespace parlo {
namespace {

// A growing malloc'd byte buffer.
struct Buf {
  char *data = nullptr;
  size_t len = 0, cap = 0;
};

bool reserve(Buf *b, size_t extra) {
  if (b->len + extra <= b->cap) return true;
  size_t cap = b->cap ? b->cap : 64;
  while (cap < b->len + extra) cap *= 2;
  char *d = static_cast<char *>(realloc(b->data, cap));
  if (!d) return false;
  b->data = d;
  b->cap = cap;
  return true;
}

bool append(Buf *b, const void *bytes, size_t n) {
  if (!reserve(b, n)) return false;
  memcpy(b->data + b->len, bytes, n);
  b->len += n;
  return true;
}

// Runs cd over [src, src + len) into out.  On a byte sequence cd cannot
// take, appends `replacement` and skips `skip` input bytes.
bool run(iconv_t cd, const char *src, size_t len, Buf *out,
         const void *replacement, size_t replacementLen, size_t skip) {
  char *in = const_cast<char *>(src);
  size_t inLeft = len;
  while (inLeft) {
    if (!reserve(out, inLeft * 4 + 16)) return false;
    char *o = out->data + out->len;
    size_t oLeft = out->cap - out->len;
    size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out->len = size_t(o - out->data);
    if (r != size_t(-1)) break;
    if (errno == E2BIG) continue;
    if (errno != EILSEQ && errno != EINVAL) return false;
    // invalid or cut-short input: replace and go on
    if (!append(out, replacement, replacementLen)) return false;
    size_t n = skip < inLeft ? skip : inLeft;
    in += n;
    inLeft -= n;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
  }
  return true;
}

// Converts len bytes of src from one iconv encoding to another into a new
// malloc'd, NUL-terminated text (*out, length *outLen without the
// terminator).  A byte the source does not hold becomes the character
// badByte, a character the target lacks '?'.
bool convert(const char *from, const char *to, const char *src, size_t len,
             uint32_t badByte, char **out, size_t *outLen) {
  iconv_t dec = iconv_open("WCHAR_T", from);
  if (dec == iconv_t(-1)) return false;
  iconv_t enc = iconv_open(to, "WCHAR_T");
  if (enc == iconv_t(-1)) {
    iconv_close(dec);
    return false;
  }
  Buf wide, target;
  bool ok = run(dec, src, len, &wide, &badByte, 4, 1) &&
            run(enc, wide.data, wide.len, &target, "?", 1, 4) &&
            append(&target, "", 1);
  iconv_close(dec);
  iconv_close(enc);
  free(wide.data);
  if (!ok) {
    free(target.data);
    return false;
  }
  *out = target.data;
  *outLen = target.len - 1;
  return true;
}

// The codeset of the current locale, copied (nl_langinfo's text may change
// with the next setlocale).
void systemCodeset(char *buf, size_t size) {
  const char *cs = nl_langinfo(CODESET);
  if (!cs || !*cs) cs = "ANSI_X3.4-1968";
  strncpy(buf, cs, size - 1);
  buf[size - 1] = 0;
}

bool isAscii(const char *s, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

// The iconv name of an encoding identifier (0 already resolved), or null.
// The multi-byte sets are taken as the Windows code pages that hold them,
// the Western set as Windows-1252.
const char *encodingName(ParloEncodingId encoding) {
  switch (encoding) {
    case PARLO_ENCODING_WESTERN: return "WINDOWS-1252";
    case PARLO_ENCODING_UTF8: return "UTF-8";
    case PARLO_ENCODING_SHIFT_JIS: return "CP932";
    case PARLO_ENCODING_EUC_JP: return "EUC-JP";
    case PARLO_ENCODING_EUC_KR: return "CP949";
    case PARLO_ENCODING_GB2312: return "GBK";
    case PARLO_ENCODING_BIG5: return "CP950";
    default: return nullptr;
  }
}

enum Direction { kToUtf8, kFromUtf8 };

/*
** The shared body of both exports.  Room: pure ASCII needs its length + 1;
** a converted text of m bytes with its terminator needs m + 1 towards UTF-8
** and 2 * m towards the code page, and that many bytes are zeroed first.
*/
char *convertInto(Direction dir, const char *source, char *destination,
                  uint32_t size) {
  if (!source || !destination) return nullptr;
  size_t len = strlen(source);
  if (len == 0) {
    if (size >= 1) destination[0] = 0;
    return destination;
  }
  if (isAscii(source, len)) {
    if (source == destination) return destination;
    // A text longer than the room is a failure, as for converted texts:
    // storing an empty text would lose it silently.
    if (len >= size) return nullptr;
    memcpy(destination, source, len + 1);
    return destination;
  }
  char *text;
  size_t textLen;
  bool ok = dir == kToUtf8 ? systemToUtf8(source, len, &text, &textLen)
                           : utf8ToSystem(source, len, &text, &textLen);
  if (!ok) return nullptr;
  size_t m = textLen + 1;
  size_t room = dir == kToUtf8 ? m + 1 : 2 * m;
  if (size < room) {
    free(text);
    return nullptr;
  }
  memset(destination, 0, room);
  memcpy(destination, text, m);
  free(text);
  return destination;
}

}  // namespace

static const uint32_t kReplacementChar = 0xFFFD;

bool systemToUtf8(const char *src, size_t len, char **out, size_t *outLen) {
  char cs[64];
  systemCodeset(cs, sizeof cs);
  return convert(cs, "UTF-8", src, len, kReplacementChar, out, outLen);
}

bool utf8ToSystem(const char *src, size_t len, char **out, size_t *outLen) {
  char cs[64];
  systemCodeset(cs, sizeof cs);
  return convert("UTF-8", cs, src, len, kReplacementChar, out, outLen);
}

}  // namespace parlo

using namespace parlo;

extern "C" {

/*
** System code page -> UTF-8 into destination[size].  Answers destination,
** or null (destination untouched) when the room is short, the code page is
** unknown or an argument is null.  encoding is ignored.
*/
char *ParloConvertTextToUTF8(const char *source, char *destination,
                             uint32_t size, ParloEncodingId encoding) {
  return convertInto(kToUtf8, source, destination, size);
}

/*
** UTF-8 -> system code page into destination[size]; as above.
*/
char *ParloConvertTextFromUTF8(const char *source, char *destination,
                               uint32_t size, ParloEncodingId encoding) {
  return convertInto(kFromUtf8, source, destination, size);
}

/*
** source in encoding `from` -> encoding `to` into destination[size], as
** codepage.h says.  A pure-ASCII text is copied (every one of the sets
** holds ASCII as it is); the rest goes through iconv.
*/
char *ParloConvertTextEncoding(const char *source, ParloEncodingId from,
                               char *destination, uint32_t size,
                               ParloEncodingId to) {
  if (!source || !destination || size < 1) return nullptr;
  const char *fromName =
      encodingName(from == PARLO_ENCODING_CURRENT ? ParloEncoding() : from);
  const char *toName =
      encodingName(to == PARLO_ENCODING_CURRENT ? ParloEncoding() : to);
  if (!fromName || !toName) return nullptr;
  size_t len = strlen(source);
  if (isAscii(source, len)) {
    if (len >= size) return nullptr;
    memmove(destination, source, len + 1);
    return destination;
  }
  char *text;
  size_t textLen;
  if (!convert(fromName, toName, source, len, '?', &text, &textLen))
    return nullptr;
  if (textLen >= size) {
    free(text);
    return nullptr;
  }
  memcpy(destination, text, textLen + 1);
  free(text);
  return destination;
}

}  // extern "C"
