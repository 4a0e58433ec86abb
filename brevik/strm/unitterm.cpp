/*
** Unit terms: the term readers and unit scalers of plain numbers,
** distances, forces, accelerations, speeds, masses, times and light
** values.  The units they accept are the records of the unit systems
** (units.cpp), looked up through its suffix lists.
*/
#include <string.h>

#include "brevik/dstring.h"
#include "brevik/token.h"
#include "exoint.h"

/* ---- Names ---------------------------------------------------------------- */

static bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The parameter is an unsigned char because 0xB4 lies above 127; as a signed char that byte would
// be negative and the comparison could never hold.
static bool IsNameStart(unsigned char c) { return IsLetter(c) || c == '_' || c == 0xB4; }
static bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Counts the bytes of the name that starts at text, or gives 0 when no name starts there. With
// slash set, a '/' joins two names only if a letter follows it: "m/s" counts 3 with slash and 1
// without, while "m/2" counts 1 either way.
size_t TermNameLength(const char *text, int slash) {
  const unsigned char *p = (const unsigned char *)text;
  if (!IsNameStart(*p))
    return 0;
  size_t n = 1;
  for (;;) {
    if (IsNameChar(p[n]))
      n++;
    else if (slash && p[n] == '/' && IsLetter(p[n + 1]))
      n += 2;
    else
      return n;
  }
}

// The list ends at a null pointer and the first match wins. The name is a stretch of a longer text
// without its own terminator, so the suffix must also end at n: the name "m" does not match the
// suffix "mm".
const UnitDef *TermFindUnit(UnitDef *const *list, const char *name, size_t n) {
  for (; *list; list++)
    if (strncmp((*list)->suffix, name, n) == 0 && (*list)->suffix[n] == 0)
      return *list;
  return nullptr;
}

const char *TermPullNumber(const char *text, ExprTerm *term) {
  const char *p = PullUDouble(text, &term->value);
  if (!p)
    return nullptr;
  // Power 0 marks a plain number. It stands unless the caller then recognises a unit and sets 1.
  term->power = 0;
  return PullWhite(p);
}

/*
** After a number at p: white space, then a unit name of list.  A known
** unit converts the term and gives power 1; an unknown name is skipped.
*/
static const char *NamedUnit(const char *p, ExprTerm *term, UnitDef *const *list, int slash) {
  p = PullWhite(p);
  size_t n = TermNameLength(p, slash);
  if (n) {
    const UnitDef *u = TermFindUnit(list, p, n);
    if (u) {
      term->value = UnitToSI(u, term->value);
      term->power = 1;
    }
    // The step lies outside the match, so a name the list lacks is consumed too, and the term
    // keeps its number unconverted with power 0.
    p += n;
  }
  return p;
}

/* ---- Readers and scalers --------------------------------------------------- */

const char *PullPlainTerm(const char *text, ExprTerm *term) {
  // The end returned is right behind the number; unlike TermPullNumber, no white space is skipped
  // after it.
  const char *p = PullUDouble(text, &term->value);
  if (p)
    term->power = 0;
  return p;
}

double ScalePlainTerm(double value, int32_t) { return value; }

const char *PullDistanceTerm(const char *text, ExprTerm *term) {
  const char *q = TermPullNumber(text, term);
  if (!q)
    return nullptr;
  // Quote marks are not name characters, so NamedUnit would find no unit here; inches and feet
  // have to be tested before it.
  if (*q == '"') {
    term->value *= 0.0254;
    term->power = 1;
    return q + 1;
  }
  if (*q == '\'') {
    term->value *= 0.3048;
    term->power = 1;
    double inches;
    // The inches go into a local first and count only if a '"' follows. 5'6" gives 5 * 0.3048 + 6
    // * 0.0254 = 1.6764, whereas 5'6 gives 1.524 and leaves the 6 unread for the caller.
    const char *r = PullUDouble(q + 1, &inches);
    if (r) {
      r = PullWhite(r);
      if (*r == '"') {
        term->value += inches * 0.0254;
        return r + 1;
      }
    }
    return q + 1;
  }
  return NamedUnit(q, term, kDistanceSuffixes, 0);
}

double ScaleDistanceTerm(double value, int32_t n) { return UnitsScale(UnitsDistance(), value, n); }

// Null means that no number was found. A missing or unknown unit is still a success, with power 0.
static const char *PullNamedTerm(const char *text, ExprTerm *term, UnitDef *const *list, int slash) {
  const char *p = TermPullNumber(text, term);
  return p ? NamedUnit(p, term, list, slash) : nullptr;
}

const char *PullForceTerm(const char *text, ExprTerm *term) {
  return PullNamedTerm(text, term, kForceSuffixes, 0);
}
double ScaleForceTerm(double value, int32_t n) { return UnitsScale(UnitsForce(), value, n); }

// The slash argument is 1 here and for speeds, since their unit names may contain a '/'. For
// forces and masses it is 0, so a '/' ends the name and stays for the caller.
const char *PullAccelerationTerm(const char *text, ExprTerm *term) {
  return PullNamedTerm(text, term, kAccelerationSuffixes, 1);
}
double ScaleAccelerationTerm(double value, int32_t n) {
  return UnitsScale(UnitsAcceleration(), value, n);
}

const char *PullSpeedTerm(const char *text, ExprTerm *term) {
  return PullNamedTerm(text, term, kSpeedSuffixes, 1);
}
double ScaleSpeedTerm(double value, int32_t n) { return UnitsScale(UnitsSpeed(), value, n); }

const char *PullMassTerm(const char *text, ExprTerm *term) {
  return PullNamedTerm(text, term, kMassSuffixes, 0);
}
double ScaleMassTerm(double value, int32_t n) { return UnitsScale(UnitsMass(), value, n); }

/* ---- Time ------------------------------------------------------------------ */

/* A signed number with an optional "s" or "f" suffix. */
static const char *PullSecondsOrFrames(const char *text, ExprTerm *term) {
  const char *p = PullDouble(text, &term->value);
  if (!p)
    return nullptr;
  term->power = 0;
  p = PullWhite(p);
  if (*p == 's' || *p == 'S') {
    term->power = 1;
    return p + 1;
  }
  if (*p == 'f' || *p == 'F') {
    // Frames become seconds at the global rate: at 24 frames per second "48f" gives 2.
    term->value /= TimeGlobalFPS();
    term->power = 1;
    return p + 1;
  }
  return p;
}

/* An unsigned integer field of a timecode right at p: its end, or null. */
static const char *PullField(const char *p, int32_t *out) {
  const char *q = PullInteger(p, out);
  return q && *out >= 0 ? q : nullptr;
}

// Tries timecode, then film footage, then plain seconds or frames, and gives seconds in each case.
// A null text gives null.
const char *PullTimeTerm(const char *text, ExprTerm *term) {
  if (!text)
    return nullptr;
  const char *start = PullWhite(text);
  // The sign is taken from the text because a first field of -0 reads as 0 and loses it: at 24
  // frames per second "-0:12" has to give -0.5.
  bool negative = *start == '-';
  int32_t first;
  const char *p = PullInteger(start, &first);
  double fps = TimeGlobalFPS();
  if (p && *p == ':') {
    /* Timecode: up to four fields, the last counting frames. */
    double fields[4] = {(double)(first < 0 ? -(int64_t)first : first), 0, 0, 0};
    int count = 1;
    const char *q = p;
    while (count < 4 && *q == ':') {
      int32_t v;
      const char *r = PullField(q + 1, &v);
      if (!r)
        return PullSecondsOrFrames(q + 1, term);
      fields[count++] = v;
      q = r;
    }
    static const double kUnits[4] = {3600, 60, 1, 0}; /* hours, minutes, seconds; frames apart */
    // The last field counts frames, and the fields before it are weighted from seconds leftward.
    // At 24 frames per second 1:02:03:12 gives 12/24 + 3 + 2 * 60 + 3600 = 3723.5, and 1:12 gives
    // 1.5.
    double seconds = fields[count - 1] / fps;
    for (int i = count - 2, u = 2; i >= 0; i--, u--)
      seconds += fields[i] * kUnits[u];
    term->value = negative ? -seconds : seconds;
    term->power = 1;
    return q;
  }
  if (p && *p == '\'' && (p[1] == '+' || (p[1] == ' ' && p[2] == '+'))) {
    /* Film footage: feet, "'", "+", frames and an optional "F". */
    const char *q = p + (p[1] == '+' ? 2 : 3);
    int32_t frames;
    const char *r = PullField(q, &frames);
    if (r) {
      r = PullWhite(r);
      if (*r == 'F' || *r == 'f' || *r == 0) {
        // The magnitude is taken in 64 bits, as negating the lowest 32-bit value would overflow;
        // the sign is put back below.
        double feet = (double)(first < 0 ? -(int64_t)first : first);
        double v = (feet * TimeGlobalFPFt() + frames) / fps;
        term->value = negative ? -v : v;
        term->power = 1;
        // At the end of the text the pointer stays on the terminator instead of stepping over it.
        return *r ? r + 1 : r;
      }
    }
  }
  // Starts again from the beginning of the text; the footage attempt writes to term only once its
  // whole form has matched.
  return PullSecondsOrFrames(text, term);
}

double ScaleTimeTerm(double value, int32_t n) {
  return TimeSystemGet() == 1 ? UnitsRepeat(value, TimeGlobalFPS(), 1, n) : value;
}

/* ---- Light ------------------------------------------------------------------ */

const char *PullLightTerm(const char *text, ExprTerm *term) {
  const char *p = TermPullNumber(text, term);
  if (!p)
    return nullptr;
  // These unit names contain digits and are matched as fixed texts, not through a suffix list. If
  // neither matches, the term stays a plain number and the text behind it is left unread, where
  // NamedUnit would skip a name.
  if (CIstrncmp(p, "cd/m2", 5) == 0) {
    term->value /= LightGlobalLPW();
    term->power = 1;
    return p + 5;
  }
  if (CIstrncmp(p, "W/srm2", 6) == 0) {
    // The value is kept as read, since cd/m2 is the unit that gets converted, by the division
    // above.
    term->power = 1;
    return p + 6;
  }
  return p;
}

double ScaleLightTerm(double value, int32_t n) {
  return LightSystemGet() == 1 ? UnitsRepeat(value, LightGlobalLPW(), 1, n) : value;
}

/* ---- The pairs ------------------------------------------------------------- */

const ExprTermOps kTermsPlain = {PullPlainTerm, ScalePlainTerm};
const ExprTermOps kTermsDistance = {PullDistanceTerm, ScaleDistanceTerm};
const ExprTermOps kTermsForce = {PullForceTerm, ScaleForceTerm};
const ExprTermOps kTermsAcceleration = {PullAccelerationTerm, ScaleAccelerationTerm};
const ExprTermOps kTermsSpeed = {PullSpeedTerm, ScaleSpeedTerm};
const ExprTermOps kTermsMass = {PullMassTerm, ScaleMassTerm};
// ParseTime evaluates its text with this pair. The members are set by position, reader first and
// scaler second.
const ExprTermOps kTermsTime = {PullTimeTerm, ScaleTimeTerm};
const ExprTermOps kTermsLight = {PullLightTerm, ScaleLightTerm};
