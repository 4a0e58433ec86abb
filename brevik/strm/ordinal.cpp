/*
** Ordinals (sort keys that always leave room between two neighbours) and
** tracks (values stepped with pauses at detents).
*/
#include "brevik/ordinal.h"

#include <math.h>
#include <string.h>

#include "brevik/heap.h"
#include "brevik/units.h"
#include "exoint.h"

typedef unsigned char Byte;

/* ---- Ordinals ------------------------------------------------------------------- */

/* The tail of a after position i: its 255s, then one byte above its next, or 128 at its end. */
static size_t Tail(const Byte *a, size_t i, Byte *o, size_t k) {
  size_t j = i + 1;
  while (a[j] == 255)
    o[k++] = a[j++];
  Byte z = a[j];
  // Capping at 255 keeps the sum from wrapping: 10 becomes 14, 252 becomes 255. Either way the
  // result sorts above a.
  o[k++] = z ? (z < 251 ? (Byte)(z + 4) : 255) : 128;
  return k;
}

// Copies the common prefix, then picks a byte by which of the two strings ends there. A null or
// empty upper means no upper bound. The result is at most one byte longer than the longer input,
// so out needs that length plus two. Returns 0 when out is null or no key fits.
int32_t OrdinalGenerate(const char *lower, const char *upper, char *out) {
  const Byte *a = (const Byte *)(lower ? lower : "");
  const Byte *b = (const Byte *)(upper ? upper : "");
  Byte *o = (Byte *)out;
  if (!o)
    return 0;
  bool aEmpty = a[0] == 0;
  size_t i = 0, k = 0;
  while (a[i] && a[i] == b[i])
    o[k++] = a[i++];
  int32_t made = 1;
  if (!a[i]) {
    if (!b[i]) {
      o[k++] = 128; /* a equals b */
    } else {
      // No key lies between a and a followed by a single 1, so leading ones of b are copied and
      // the choice falls to the byte after them.
      size_t j = i;
      while (b[j] == 1)
        o[k++] = b[j++];
      Byte y = b[j];
      if (y == 0) {
        /* b is a followed by ones only: drop one of them (none lies between for a single one). */
        k--;
        // With a = {65} and b = {65, 1, 1} the result is {65, 1}. With b = {65, 1} only a copy of
        // a is left, and the answer is 0.
        made = k > i ? 1 : 0;
      } else if (y == 2) {
        // Halving would give 2 / 2 + 1 = 2, which is b's own byte, so the key goes below it with a
        // 1 and gets a 128 to leave room on both sides.
        o[k++] = 1;
        o[k++] = 128;
      } else if (y > 6 && aEmpty) {
        // With no lower key a small step down saves room for further keys in front: 128 gives 124,
        // where halving would give 65.
        o[k++] = (Byte)(y - 4);
      } else {
        o[k++] = (Byte)(y / 2 + 1);
      }
    }
  } else if (b[i]) {
    Byte x = a[i], y = b[i];
    int d = (int)y - (int)x;
    if (d > 1 || d < -1) {
      o[k++] = (Byte)(((int)x + (int)y) / 2);
    } else {
      // Adjacent bytes have no midpoint, so a's byte stays and the key grows behind it: {10} and
      // {11} give {10, 128}.
      o[k++] = x;
      k = Tail(a, i, o, k);
    }
  } else {
    Byte x = a[i];
    if (x > 1 && x < 255) {
      o[k++] = x < 251 ? (Byte)(x + 4) : 255;
    } else {
      o[k++] = x;
      k = Tail(a, i, o, k);
    }
  }
  o[k] = 0;
  return made;
}

// Writes the fraction in base 254 with digits shifted to 2..255, so no byte is 0 or 1. There are
// enough digits to keep neighbouring numerators below the denominator distinct; 1/2 gives the
// single byte 129. The buffer belongs to the thread and the next call there overwrites it.
const char *OrdinalFraction(uint32_t numerator, uint32_t denominator) {
  static thread_local Byte tBuffer[8];
  int digits = 1;
  for (uint64_t d = denominator; d >= 254; d /= 254)
    digits++;
  uint64_t n = numerator;
  for (int i = 0; i < digits; i++) {
    if (denominator == 0 || n >= denominator) {
      // A fraction of one or more, or a zero denominator, saturates to 255 in every digit.
      tBuffer[i] = 255;
      continue;
    }
    n *= 254;
    tBuffer[i] = (Byte)(n / denominator + 2);
    n %= denominator;
  }
  tBuffer[digits] = 0;
  return (const char *)tBuffer;
}

KxResult OrdinalEncodeRC(const char *ordinal, char *buffer, int32_t length) {
  if (!buffer || length < 1)
    return KXe_SHORTBUFFER;
  const Byte *p = (const Byte *)(ordinal ? ordinal : "");
  int32_t pos = 0;
  buffer[0] = 0;
  for (; *p; p++) {
    int v = *p, digits = v > 99 ? 3 : v > 9 ? 2 : 1;
    // Counts the dot and the terminator too, so on a short buffer the text still ends cleanly
    // after the last number that fitted.
    int need = digits + (pos ? 1 : 0) + 1;
    if (pos + need > length)
      return KXe_SHORTBUFFER;
    if (pos)
      buffer[pos++] = '.';
    for (int j = digits - 1; j >= 0; j--, v /= 10)
      buffer[pos + j] = (char)('0' + v % 10);
    pos += digits;
    buffer[pos] = 0;
  }
  return 0;
}

int32_t OrdinalEncode(const char *ordinal, char *buffer, int32_t length) {
  return OrdinalEncodeRC(ordinal, buffer, length) == 0 ? 1 : 0;
}

// Reads the dotted form back and returns the first character after it. n limits the values without
// the terminator, so out needs n + 1 bytes. On null the contents of out are not to be used.
const char *OrdinalPull(const char *text, char *out, int32_t n) {
  if (!text || !out || !(*text >= '0' && *text <= '9'))
    return nullptr;
  int32_t count = 0;
  const char *p = text;
  for (;;) {
    if (count >= n)
      return nullptr;
    int v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p++ - '0');
      if (v > 255)
        return nullptr;
    }
    // A zero would end the ordinal early, so it is refused.
    if (v < 1)
      return nullptr;
    out[count++] = (char)v;
    if (*p != '.') {
      out[count] = 0;
      return p;
    }
    p++;
    if (!(*p >= '0' && *p <= '9'))
      return nullptr;
  }
}

/* ---- Tracks ------------------------------------------------------------------- */

struct ExoTrack {
  ExoType *type;
  void *value;
  ExoStep step; /* {scale, direction, flags} */
  double stepSize;
  // Counts still to be swallowed before the value moves again.
  int32_t pause;
  int32_t detents;
};

static void FreeTrackArm(void *track, size_t size) { FreeHeap(track, size); }

ExoTrack *ExoTrackCreate(int32_t code) {
  ExoType *type = ExoTypeByCode(code);
  if (!type)
    return nullptr;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  ExoTrack *t = (ExoTrack *)StdAlloc(sizeof *t);
  // Armed before the type's alloc runs, so that a raise there frees the record.
  CkptArm2PS(0, FreeTrackArm, t, sizeof *t);
  t->type = type;
  t->value = type->alloc(type);
  t->detents = 1;
  CkptEnd();
  return t;
}

void ExoTrackDestroy(ExoTrack *track) {
  if (!track)
    return;
  if (track->value)
    track->type->free(track->type, track->value);
  FreeHeap(track, sizeof *track);
}

void ExoTrackSetScale(ExoTrack *track, double scale) {
  if (!track || track->type->code != EXO_DISTANCE)
    return;
  track->step.scale = scale;
  track->step.flags |= EXO_STEP_SCALE;
  track->stepSize = NiceUnitStep(100 * scale, 5, 0);
}

void ExoTrackDetents(ExoTrack *track, int32_t on) {
  if (track)
    track->detents = on;
}

uint32_t ExoTrackSetFlags(ExoTrack *track, uint32_t flags) {
  if (!track)
    return 0;
  // Only the fine and coarse bits come from the caller; the scale bit set by ExoTrackSetScale
  // survives.
  track->step.flags = (track->step.flags & ~(uint32_t)(EXO_STEP_FINE | EXO_STEP_COARSE)) |
                      (flags & (EXO_STEP_FINE | EXO_STEP_COARSE));
  return track->step.flags;
}

static inline int32_t Storage(ExoTrack *t) {
  return (int32_t)(intptr_t)t->type->info(t->type, nullptr, EXO_I_STORAGE, nullptr);
}

int32_t ExoTrackSet(ExoTrack *track, const void *value) {
  return track && value ? track->type->method(track->type, track->value, EXO_M_COPY, (void *)value) : 0;
}

/* Sets the value from a number in the type's own storage; -1 for other storage. */
static int32_t SetNumber(ExoTrack *t, double d) {
  switch (Storage(t)) {
  case EXO_STORE_INT: {
    // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    int32_t n = ExoRoundInt(trunc(d));
    return t->type->method(t->type, t->value, EXO_M_SET, &n);
  }
  case EXO_STORE_FLOAT: return t->type->method(t->type, t->value, EXO_M_SET, &d);
  default: return -1;
  }
}

int32_t ExoTrackSetInt(ExoTrack *track, int32_t value) { return track ? SetNumber(track, value) : 0; }
int32_t ExoTrackSetFloat(ExoTrack *track, double value) { return track ? SetNumber(track, value) : 0; }

int32_t ExoTrackGet(ExoTrack *track, void *value) {
  return track && value ? track->type->method(track->type, value, EXO_M_COPY, track->value) : 0;
}

double ExoTrackFloat(ExoTrack *track) {
  if (!track)
    return 0;
  void *raw = track->type->info(track->type, track->value, EXO_I_RAWPTR, nullptr);
  switch (raw ? Storage(track) : -1) {
  case EXO_STORE_INT: return *(const int32_t *)raw;
  case EXO_STORE_FLOAT: return *(const double *)raw;
  default: return 0;
  }
}

int32_t ExoTrackInt(ExoTrack *track) { return ExoRoundInt(trunc(ExoTrackFloat(track))); }

/* The detent class of the value after a step. */
static int32_t DetentClass(ExoTrack *t) {
  if (t->step.flags & EXO_STEP_SCALE) {
    double v = ExoTrackFloat(t);
    return t->stepSize != 0 && fmod(v, t->stepSize) == 0 ? 2 : 0;
  }
  return (int32_t)(intptr_t)t->type->info(t->type, t->value, EXO_I_DETENT, nullptr);
}

// Pauses carry over from one call to the next, so a drag sticks at a detent however its counts are
// split up.
void ExoTrackDelta(ExoTrack *track, int32_t count) {
  if (!track || count == 0)
    return;
  int32_t direction = count < 0 ? -1 : 1;
  // Widened first, because the lowest int32_t has no positive counterpart.
  int64_t steps = count < 0 ? -(int64_t)count : count;
  if (direction != track->step.count) {
    // Turning back leaves a detent at once.
    track->pause = 0;
    track->step.count = direction;
  }
  bool coarse = (track->step.flags & EXO_STEP_COARSE) != 0;
  for (int64_t s = 0; s < steps; s++) {
    if (track->detents && track->pause > 0) {
      track->pause--;
      continue;
    }
    track->type->method(track->type, track->value, EXO_M_STEP, &track->step);
    // After a class 2 detent without the coarse flag, 36 counts do nothing and the 37th steps.
    // Integers off a detent pause too: one count, or four when fine.
    switch (DetentClass(track)) {
    case 1: track->pause = coarse ? 2 : 12; break;
    case 2: track->pause = coarse ? 12 : 36; break;
    default:
      track->pause = track->type->code == EXO_INTEGER ? ((track->step.flags & EXO_STEP_FINE) ? 4 : 1) : 0;
      break;
    }
  }
}
