// Character reading, counting and copying per encoding family, and the
// exports that read under the current or a named encoding.
#include <parlo/encoding.h>

#include <string.h>

#include "text/family.h"

namespace parlo {

int32_t familyNumChar(const Family *f, const char *text) {
  if (!text) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  int32_t n = 0;
  while (*p) {
    p += charLen(f, p);
    n++;
  }
  return n;
}

void familySubstring(const Family *f, const char *source, char *destination,
                     int32_t first, int32_t count) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(source);
  for (int32_t i = 0; i < first && *p; i++) p += charLen(f, p);
  const unsigned char *start = p;
  for (int32_t i = 0; i < count && *p; i++) p += charLen(f, p);
  size_t n = size_t(p - start);
  memmove(destination, start, n);  // the caller may copy within one buffer
  destination[n] = 0;
}

// Bytes of the UTF-8 sequence that b begins (1 for anything that is not a
// lead byte).
static int utf8SeqLen(unsigned b) {
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF7) return 4;
  return 1;
}

// Length of the character at p; a sequence cut short by the terminator is
// its lead byte alone, so reading never passes the terminator.
static int utf8CharLen(const unsigned char *p) {
  int n = utf8SeqLen(p[0]);
  for (int i = 1; i < n; i++)
    if (!p[i]) return 1;
  return n;
}

char *utf8Pull(const char *text, uint32_t *code, int32_t *length) {
  if (!text || !code) return nullptr;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  int n = utf8CharLen(p);
  uint32_t c = 0;
  for (int i = 0; i < n; i++) c = c << 8 | p[i];
  *code = c;
  if (length) *length = n;
  return c ? const_cast<char *>(text) + n : nullptr;
}

int32_t utf8NumChar(const char *text) {
  if (!text) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  int32_t n = 0;
  while (*p) {
    p += utf8CharLen(p);
    n++;
  }
  return n;
}

char *skipWhite(const char *text) {
  if (!text) return nullptr;
  const ParloOpSet *set = currentSet();
  const char *p = text;
  for (;;) {
    uint32_t c;
    const char *next = set->PullChar(p, &c, nullptr);
    if (!next || !isWhite(c)) return const_cast<char *>(p);
    p = next;
  }
}

int32_t isWhite(uint32_t code) { return code == 0x20 || code == 0x09; }

}  // namespace parlo

using namespace parlo;

extern "C" {

/*
** The current set's reader; null text or code pointer gives null.
*/
char *ParloPullChar(const char *text, uint32_t *code, int32_t *length) {
  if (!text || !code) return nullptr;
  return currentSet()->PullChar(text, code, length);
}

/*
** Characters before the terminator under the current set; 0 for null.
*/
int32_t ParloNumChar(const char *text) {
  if (!text) return 0;
  return currentSet()->NumChar(text);
}

/*
** Copies count characters after the first `first`; null source: no-op.
*/
void ParloSubstring(const char *source, char *destination, int32_t first,
                    int32_t count) {
  if (!source) return;
  currentSet()->Substring(source, destination, first, count);
}

/*
** Position after leading blanks (spaces and tabs).
*/
char *ParloPullWhite(const char *text) {
  return currentSet()->SkipWhite(text);
}

/*
** 1 for a space or a tab.
*/
int32_t ParloIsWhite(uint32_t code) { return currentSet()->IsWhite(code); }

/*
** The current set's encoding identifier.
*/
ParloEncodingId ParloEncoding(void) { return currentSet()->Encoding(); }

/*
** Counts under the named encoding: UTF-8 by its own rule, an identifier a
** set has by that set, anything else by the current set.
*/
int32_t ParloNumCharWithEncoding(const char *text, ParloEncodingId encoding) {
  if (encoding == PARLO_ENCODING_UTF8) return utf8NumChar(text);
  if (const ParloOpSet *set = setForEncoding(encoding))
    return set->NumChar(text);
  return ParloNumChar(text);
}

/*
** Reads one character under the named encoding (same choice as above).
*/
char *ParloPullCharWithEncoding(const char *text, uint32_t *code,
                                int32_t *length, ParloEncodingId encoding) {
  if (encoding == PARLO_ENCODING_UTF8) return utf8Pull(text, code, length);
  if (!text || !code) return nullptr;
  if (const ParloOpSet *set = setForEncoding(encoding))
    return set->PullChar(text, code, length);
  return ParloPullChar(text, code, length);
}

}  // extern "C"
