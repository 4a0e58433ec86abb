// Natural comparison, capitalisation and byte search.
#include <parlo/compare.h>

#include <string.h>

#include "text/family.h"

namespace parlo {
namespace {

inline bool isDigit(uint32_t c) { return c >= '0' && c <= '9'; }

// Digit runs of up to this many digits compare by value; longer ones
// character by character.
constexpr int kRunMax = 10;

// Length of the digit run at p, counted up to kRunMax.
inline int runLength(const unsigned char *p) {
  int n = 0;
  while (n < kRunMax && isDigit(p[n])) n++;
  return n;
}

inline int32_t runValue(const unsigned char *p, int n) {
  int32_t v = 0;
  for (int i = 0; i < n; i++) v = v * 10 + (p[i] - '0');
  return v;
}

// Reads the character at p without passing the terminator: an ended text
// keeps giving 0.
inline uint32_t peek(const Family *f, const unsigned char *p, int *len) {
  int n = charLen(f, p);
  *len = p[0] ? n : 0;
  return n == 2 ? (uint32_t(p[0]) << 8 | p[1]) : p[0];
}

}  // namespace

/*
** Natural order.  The texts are walked in step.  Where both show a digit,
** each side's run of digits is taken: runs under kRunMax digits compare by
** value, then the run with more leading zeros first, and equal runs are
** passed over.  Two runs of kRunMax digits or more compare character by
** character (the long-run state lasts until neither side shows a digit);
** a long run sorts before a short one, which keeps the order transitive:
** lexical order between a long and a short run would contradict the
** numeric order of short runs (2000000000 < 3 < 10 < 2000000000).  All
** other characters compare by weight ("en") or by code.  Distinct bytes
** never weigh the same, so only equal texts compare 0.
*/
template <const Family *F>
int32_t compareOf(const char *a, const char *b) {
  const Family *f = F;
  const unsigned char *pa =
      reinterpret_cast<const unsigned char *>(a ? a : "");
  const unsigned char *pb =
      reinterpret_cast<const unsigned char *>(b ? b : "");
  bool longRun = false;
  for (;;) {
    if (!longRun) {
      // Pass over equal characters that are single bytes and no digits.
      // At a character boundary a byte below 0x80 is never a lead byte.
      while (*pa == *pb && *pa && !isDigit(*pa) && (f->latin || *pa < 0x80)) {
        pa++;
        pb++;
      }
    }
    int la, lb;
    uint32_t ca = peek(f, pa, &la), cb = peek(f, pb, &lb);
    if (longRun) {
      if (!isDigit(ca) && !isDigit(cb)) longRun = false;
    } else if (isDigit(ca) && isDigit(cb)) {
      int na = runLength(pa), nb = runLength(pb);
      if (na >= kRunMax || nb >= kRunMax) {
        if (na < kRunMax) return 1;
        if (nb < kRunMax) return -1;
        longRun = true;  // compare both runs character by character
      } else {
        int32_t va = runValue(pa, na), vb = runValue(pb, nb);
        if (va != vb) return va - vb;
        // Same value: the run with more leading zeros sorts first.
        int i = 0;
        while (i < na && i < nb && pa[i] == '0' && pb[i] == '0') i++;
        bool za = i < na && pa[i] == '0', zb = i < nb && pb[i] == '0';
        if (za != zb) return za ? -1 : 1;
        pa += na;  // equal runs: both are the same digits
        pb += nb;
        continue;
      }
    }
    if (ca == cb && ca != 0) {
      pa += la;
      pb += lb;
      continue;
    }
    uint32_t wa = f->weight ? f->weight[ca] : ca;
    uint32_t wb = f->weight ? f->weight[cb] : cb;
    if (wa == wb) return 0;  // both ended
    return wa < wb ? -1 : 1;
  }
}

template int32_t compareOf<&kWestern>(const char *, const char *);
template int32_t compareOf<&kShiftJis>(const char *, const char *);
template int32_t compareOf<&kEuc>(const char *, const char *);
template int32_t compareOf<&kBig5>(const char *, const char *);

/*
** Case change in place.  In "en" with the keep-mixed flag a text holding
** both cases stays as it is.
*/
void familyCapitalize(const Family *f, char *text, int32_t flags) {
  unsigned char *p = reinterpret_cast<unsigned char *>(text);
  if (f->latin && (flags & PARLO_CAP_KEEP_MIXED)) {
    bool up = false, low = false;
    for (const unsigned char *q = p; *q; q++) {
      up |= latinLower(*q) != *q;
      low |= latinUpper(*q) != *q;
    }
    if (up && low) return;
  }
  bool upper = !(flags & PARLO_CAP_LOWER);
  while (*p) {
    int len;
    uint32_t c = peek(f, p, &len);
    uint32_t d = upper ? f->upper(c) : f->lower(c);
    if (len == 2) {
      p[0] = uint8_t(d >> 8);
      p[1] = uint8_t(d);
    } else {
      p[0] = uint8_t(d);
    }
    p += len;
    if (!(flags & PARLO_CAP_KEEP_MODE)) upper = false;
  }
}

char *searchBytes(const char *text, uint32_t character, int32_t last) {
  if (!text) return nullptr;
  int c = int(character & 0xFF);
  return const_cast<char *>(last ? strrchr(text, c) : strchr(text, c));
}

}  // namespace parlo

using namespace parlo;

extern "C" {

/*
** Case change in place by the current set; null text ignored.
*/
void ParloCapitalize(char *text, int32_t flags) {
  if (!text) return;
  currentSet()->Capitalize(text, flags);
}

/*
** One character's upper- and lower-case form under the current set.
*/
uint32_t ParloCharUpper(uint32_t code) { return currentSet()->CharUpper(code); }
uint32_t ParloCharLower(uint32_t code) { return currentSet()->CharLower(code); }

/*
** Natural order under the current set: <0, 0 (equal texts only) or >0.
*/
int32_t ParloCompare(const char *a, const char *b) {
  return currentSet()->Compare(a, b);
}

/*
** 1 when text matches pattern under flags, else 0.
*/
int32_t ParloMatch(const char *text, const char *pattern, int32_t flags,
                   int32_t count) {
  return currentSet()->Match(text, pattern, flags, count);
}

/*
** First (last) byte equal to the low byte of character, or null.
*/
char *ParloSearch(const char *text, uint32_t character, int32_t last) {
  return currentSet()->Search(text, character, last);
}

}  // extern "C"
