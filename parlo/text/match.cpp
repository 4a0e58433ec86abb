// Plain and pattern matching.  One engine serves ParloMatch (characters of
// the current set) and ParloMatchInternal (single bytes, Latin case rules).
#include <parlo/compare.h>

#include "text/family.h"

namespace parlo {
namespace {

struct Reader {
  char *(*pull)(const char *, uint32_t *, int32_t *);
  uint32_t (*upper)(uint32_t);
};

char *pullByte(const char *t, uint32_t *code, int32_t *length) {
  return familyPull(&kWestern, t, code, length);
}

const Reader kByteReader = {pullByte, latinUpper};

// Reads the character at *p and moves past it; an ended text gives 0 and
// stays where it is.
uint32_t take(const Reader *rd, const char **p) {
  uint32_t c;
  const char *next = rd->pull(*p, &c, nullptr);
  if (next) *p = next;
  return c;
}

/*
** Plain mode.  With PARLO_MATCH_ANYWHERE a mismatch restarts the pattern;
** after a partial match the failing text character is tried again against
** the pattern's first character, so "aab" is not found in "aaab".
*/
int32_t matchPlain(const Reader *rd, const char *text, const char *pattern,
                   int32_t flags, int32_t count) {
  const char *t = text, *p = pattern;
  bool partial = false;
  for (;;) {
    const char *tn = t, *pn = p;
    uint32_t tc = take(rd, &tn), pc = take(rd, &pn);
    if ((flags & PARLO_MATCH_COUNT) && count <= 0) return 1;
    if (!tc) return !pc;
    if (!pc) return (flags & PARLO_MATCH_ANYWHERE) ? 1 : 0;
    if (flags & PARLO_MATCH_NOCASE) {
      tc = rd->upper(tc);
      pc = rd->upper(pc);
    }
    if (tc == pc) {
      t = tn;
      p = pn;
      partial = true;
      count--;
      continue;
    }
    if (!(flags & PARLO_MATCH_ANYWHERE)) return 0;
    p = pattern;
    if (partial) {
      partial = false;  // read the failing character again
    } else {
      t = tn;
      count--;
    }
  }
}

// ---- pattern mode ----

struct PatCtx {
  const Reader *rd;
  int32_t flags;
  int32_t count;
  const char *textEnd;  // null, or where a one-character sub-match ends
  bool internal;        // ParloMatchInternal's end rules
  int depth;            // nesting of matchSeq calls
};

// Repeated groups nest one call per repetition; past this depth the match
// answers 0 rather than exhausting the stack.
constexpr int kMaxDepth = 2000;

// A pattern still to be matched once the current range is used up.
struct Cont {
  const char *p, *pe;  // range of the pattern
  const Cont *next;
  const char *repFrom;  // non-null: a repetition begun at this text position
};

bool atEnd(const PatCtx *c, const char *t) {
  return !*t || (c->textEnd && t >= c->textEnd);
}

// End of the element at p (p not at the terminator), or null when the
// element is malformed.
const char *elemEnd(const Reader *rd, const char *p) {
  const char *q = p;
  uint32_t c = take(rd, &q);
  switch (c) {
    case '\'':
      if (!*q) return nullptr;
      take(rd, &q);
      return q;
    case '#':
      if (!*q) return nullptr;
      if (*q == '?') return q + 1;
      return elemEnd(rd, q);
    case '~':
      if (!*q) return nullptr;
      return elemEnd(rd, q);
    case '[':
      for (;;) {
        if (!*q) return nullptr;
        if (*q == ']') return q + 1;
        if (*q == '\'') {
          q++;
          if (!*q) return nullptr;
        }
        take(rd, &q);
      }
    case '(':
      for (;;) {
        while (*q && *q != '|' && *q != ')') {
          q = elemEnd(rd, q);
          if (!q) return nullptr;
        }
        if (!*q) return nullptr;
        if (*q++ == ')') return q;
      }
    default:
      return q;
  }
}

bool sameChar(const PatCtx *c, uint32_t a, uint32_t b) {
  if (c->flags & PARLO_MATCH_NOCASE) {
    a = c->rd->upper(a);
    b = c->rd->upper(b);
  }
  return a == b;
}

// Whether ch falls in the class [p+1, e-1).
bool classHas(const PatCtx *c, const char *p, const char *e, uint32_t ch) {
  bool nocase = c->flags & PARLO_MATCH_NOCASE;
  if (nocase) ch = c->rd->upper(ch);
  const char *q = p + 1, *end = e - 1;
  while (q < end) {
    if (*q == '\'') q++;
    uint32_t lo = take(c->rd, &q), hi = lo;
    if (q + 1 < end && *q == '-') {
      q++;
      if (*q == '\'') q++;
      hi = take(c->rd, &q);
    }
    if (nocase) {
      lo = c->rd->upper(lo);
      hi = c->rd->upper(hi);
    }
    if (ch >= lo && ch <= hi) return true;
  }
  return false;
}

int matchSeq(PatCtx *c, const char *p, const char *pe, const char *t,
             int32_t n, const Cont *k);

int resume(PatCtx *c, const Cont *k, const char *t, int32_t n) {
  if (k->repFrom && t == k->repFrom) return 0;  // an empty repetition
  return matchSeq(c, k->p, k->pe, t, n, k->next);
}

/*
** Matches the pattern range [p, pe) and then the continuations k against
** the text at t, n characters having been consumed.  Backtracks over runs,
** repetitions and alternatives.
*/
int matchSteps(PatCtx *c, const char *p, const char *pe, const char *t,
               int32_t n, const Cont *k);

int matchSeq(PatCtx *c, const char *p, const char *pe, const char *t,
             int32_t n, const Cont *k) {
  if (c->depth >= kMaxDepth) return 0;
  c->depth++;
  int r = matchSteps(c, p, pe, t, n, k);
  c->depth--;
  return r;
}

// Whether the element [p, e) matches exactly the one character at t.
bool matchesOne(const PatCtx *c, const char *p, const char *e,
                const char *t) {
  const char *tn = t;
  take(c->rd, &tn);
  PatCtx one = {c->rd, c->flags & PARLO_MATCH_NOCASE, 0, tn, false, 0};
  return matchSeq(&one, p, e, t, 0, nullptr);
}

int matchSteps(PatCtx *c, const char *p, const char *pe, const char *t,
               int32_t n, const Cont *k) {
  for (;;) {
    if ((c->flags & PARLO_MATCH_COUNT) && n >= c->count) return 1;
    if (p >= pe) {
      if (k) return resume(c, k, t, n);
      return atEnd(c, t);
    }
    if (c->internal && atEnd(c, t)) return 1;
    const char *e = elemEnd(c->rd, p);
    const char *tn = t;
    switch (*p) {
      case '*':
        break;
      case '#':
        if (p[1] == '?') break;
        if (p[1] != '(' && p[1] != '#' && p[1] != '*') {
          // An element of one character: repeat it in a loop.
          for (;;) {
            if (matchSeq(c, e, pe, t, n, k)) return 1;
            if (atEnd(c, t) || !matchesOne(c, p + 1, e, t)) return 0;
            take(c->rd, &t);
            n++;
          }
        }
        {
          // No repetition, or one more of the element and then again.
          if (matchSeq(c, e, pe, t, n, k)) return 1;
          Cont again = {p, pe, k, t};
          return matchSeq(c, p + 1, e, t, n, &again);
        }
      case '?':
        if (atEnd(c, t)) return 0;
        take(c->rd, &tn);
        t = tn;
        n++;
        p = e;
        continue;
      case '~': {
        if (atEnd(c, t)) return 0;
        if (matchesOne(c, p + 1, e, t)) return 0;
        take(c->rd, &tn);
        t = tn;
        n++;
        p = e;
        continue;
      }
      case '[': {
        if (atEnd(c, t)) return 0;
        uint32_t ch = take(c->rd, &tn);
        if (!classHas(c, p, e, ch)) return 0;
        t = tn;
        n++;
        p = e;
        continue;
      }
      case '(': {
        const char *q = p + 1;
        Cont rest = {e, pe, k, nullptr};
        for (;;) {
          const char *alt = q;
          while (*q != '|' && *q != ')') q = elemEnd(c->rd, q);
          if (matchSeq(c, alt, q, t, n, &rest)) return 1;
          if (*q++ == ')') return 0;
        }
      }
      default: {
        const char *pp = p;
        if (*pp == '\'') pp++;
        uint32_t want = take(c->rd, &pp);
        if (atEnd(c, t)) return 0;
        uint32_t ch = take(c->rd, &tn);
        if (!sameChar(c, ch, want)) return 0;
        t = tn;
        n++;
        p = e;
        continue;
      }
    }
    // Any run of characters, also none: '*' and '#?'.
    for (;;) {
      if (matchSeq(c, e, pe, t, n, k)) return 1;
      if (atEnd(c, t)) return 0;
      take(c->rd, &t);
      n++;
    }
  }
}

int32_t matchPattern(const Reader *rd, const char *text, const char *pattern,
                     int32_t flags, int32_t count, bool internal) {
  const char *pe = pattern;
  while (*pe) {
    pe = elemEnd(rd, pe);
    if (!pe) return 0;  // malformed
  }
  PatCtx c = {rd, flags, count, nullptr, internal, 0};
  return matchSeq(&c, pattern, pe, text, 0, nullptr);
}

int32_t matchWith(const Reader *rd, const char *text, const char *pattern,
                  int32_t flags, int32_t count, bool internal) {
  if (!text) text = "";
  if (!pattern) pattern = "";
  if (flags & PARLO_MATCH_PATTERN)
    return matchPattern(rd, text, pattern, flags, count, internal);
  return matchPlain(rd, text, pattern, flags, count);
}

}  // namespace

int32_t matchCurrent(const char *text, const char *pattern, int32_t flags,
                     int32_t count) {
  const ParloOpSet *set = currentSet();
  Reader rd = {set->PullChar, set->CharUpper};
  return matchWith(&rd, text, pattern, flags, count, false);
}

}  // namespace parlo

using namespace parlo;

extern "C" {

/*
** Single-byte matching with the Latin case rules; the anywhere flag is not
** supported.
*/
int32_t ParloMatchInternal(const char *text, const char *pattern,
                           int32_t flags, int32_t count) {
  return matchWith(&kByteReader, text, pattern, flags & ~PARLO_MATCH_ANYWHERE,
                   count, true);
}

}  // extern "C"
