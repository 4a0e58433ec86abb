// Encoding families: the byte rules, case rules and collation that the
// per-language operation sets are made of.  Internal to parlo1804.
#ifndef PARLO_TEXT_FAMILY_H
#define PARLO_TEXT_FAMILY_H

#include <stdint.h>
#include <parlo/lang.h>

namespace parlo {

enum : uint8_t { kLead = 1, kTrail = 2 };

struct Family {
  uint8_t cls[256];              // kLead / kTrail bits per byte
  uint32_t (*upper)(uint32_t);   // one character's case change
  uint32_t (*lower)(uint32_t);
  const uint8_t *weight;         // collation weight per byte, or null: by code
  bool latin;                    // Western: every Latin letter, mixed-case flag
};

extern const Family kWestern;   // "en"
extern const Family kShiftJis;  // "ja"
extern const Family kEuc;       // "ko" (EUC-KR) and "zh_CN" (GB2312)
extern const Family kBig5;      // "zh_TW", "zh_HK"

// Byte length of the character at p (1 or 2); p must not be at the end.
inline int charLen(const Family *f, const unsigned char *p) {
  return ((f->cls[p[0]] & kLead) && (f->cls[p[1]] & kTrail)) ? 2 : 1;
}

// Reads the character at t (not null): code and length are stored; the
// result is the position after it, or null at the terminator.
inline char *familyPull(const Family *f, const char *t, uint32_t *code,
                        int32_t *length) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(t);
  int n = charLen(f, p);
  *code = n == 2 ? (uint32_t(p[0]) << 8 | p[1]) : p[0];
  if (length) *length = n;
  return *code ? const_cast<char *>(t) + n : nullptr;
}

int32_t familyNumChar(const Family *f, const char *text);
void familySubstring(const Family *f, const char *source, char *destination,
                     int32_t first, int32_t count);
void familyCapitalize(const Family *f, char *text, int32_t flags);

// UTF-8 by its lead byte (encoding 2).
char *utf8Pull(const char *text, uint32_t *code, int32_t *length);
int32_t utf8NumChar(const char *text);

// Case rules: Latin (all bytes in "en"); ASCII and the full-width letters
// of Shift_JIS, EUC-KR/GB2312 and Big5.
uint32_t latinUpper(uint32_t code);
uint32_t latinLower(uint32_t code);
uint32_t sjisUpper(uint32_t code);
uint32_t sjisLower(uint32_t code);
uint32_t eucUpper(uint32_t code);
uint32_t eucLower(uint32_t code);
uint32_t big5Upper(uint32_t code);
uint32_t big5Lower(uint32_t code);

// Operations shared by all sets.
int32_t matchCurrent(const char *text, const char *pattern, int32_t flags,
                     int32_t count);
char *searchBytes(const char *text, uint32_t character, int32_t last);
char *skipWhite(const char *text);
int32_t isWhite(uint32_t code);

// Slot forwarders: one instance per family.
template <const Family *F>
int32_t numCharOf(const char *t) { return familyNumChar(F, t); }
template <const Family *F>
void substringOf(const char *s, char *d, int32_t first, int32_t count) {
  familySubstring(F, s, d, first, count);
}
template <const Family *F>
char *pullOf(const char *t, uint32_t *code, int32_t *length) {
  return familyPull(F, t, code, length);
}
template <const Family *F>
void capitalizeOf(char *t, int32_t flags) { familyCapitalize(F, t, flags); }
// Comparison is specialised per family (it runs in every binary search);
// instantiated in compare.cpp for the four families.
template <const Family *F>
int32_t compareOf(const char *a, const char *b);

// The set in force (never null), and the first set of the set table whose
// encoding is id (null when none is).
const ParloOpSet *currentSet();
const ParloOpSet *setForEncoding(ParloEncodingId id);

}  // namespace parlo

#endif
