/*
** The value types that hold a 32-bit integer: "integer", "boolean" and
** "axis"; and the allocate and free handlers every fixed-size type shares.
**
** Integer arithmetic wraps in 32 bits as the machine's does; results of
** double arithmetic and parsed expressions are rounded halves away from
** zero and saturate at the 32-bit limits.
*/
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <charconv>

#include "brevik/blk.h"
#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "brevik/token.h"
#include "exoint.h"

void *ExoFixedAlloc(ExoType *type) { return StdAlloc((size_t)type->size); }

void ExoFixedFree(ExoType *type, void *value) {
  if (value)
    FreeHeap(value, (size_t)type->size);
}

static inline int32_t Wrap(int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; }

static inline int32_t Sign(int32_t a, int32_t b) { return a > b ? 1 : a < b ? -1 : 0; }

/* "%d" of v into ds; the string. */
static void *IntText(DString *ds, int32_t v) {
  char text[16];
  std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, v);
  *r.ptr = 0;
  DStringSet(ds, text);
  return ds;
}

/* ---- "integer" ------------------------------------------------------------- */

void *ExoIntegerInfo(ExoType *, void *value, uint32_t op, void *arg) {
  int32_t *v = (int32_t *)value;
  switch (op) {
  case EXO_I_STORAGE: return (void *)(intptr_t)EXO_STORE_INT;
  case EXO_I_DISPLAYDS:
  case EXO_I_RAWDS: return IntText((DString *)arg, *v);
  case EXO_I_DETENT: return (void *)(intptr_t)(*v % 50 == 0 ? 2 : *v % 10 == 0 ? 1 : 0);
  case EXO_I_RAWPTR: return v;
  case EXO_I_WRITE: BlkWriteI4((BlkWrite)arg, v, 1); return nullptr;
  default: return nullptr;
  }
}

int32_t ExoIntegerMethod(ExoType *, void *value, uint32_t op, void *arg) {
  int32_t *v = (int32_t *)value;
  switch (op) {
  case EXO_M_PARSE: *v = ExoRoundInt(TermsEvaluate((const char *)arg, &kTermsPlain)); return 1;
  case EXO_M_PARSERAW: *v = 0; PullInteger((const char *)arg, v); return 1;
  case EXO_M_COMPARE: return Sign(*v, *(const int32_t *)arg);
  case EXO_M_STEP: *v = Wrap((int64_t)*v + ((const ExoStep *)arg)->count); return 1;
  case EXO_M_ADD: *v = Wrap((int64_t)*v + *(const int32_t *)arg); return 1;
  case EXO_M_MULTIPLY: *v = Wrap((int64_t)*v * *(const int32_t *)arg); return 1;
  case EXO_M_SCALE: *v = ExoRoundInt(*v * *(const double *)arg); return 1;
  case EXO_M_CLEAR: *v = 0; return 1;
  case EXO_M_BLEND: {
    const ExoBlend *b = (const ExoBlend *)arg;
    *v = ExoRoundInt(*v + (*(const int32_t *)b->other - (double)*v) * b->t);
    return 1;
  }
  case EXO_M_ADDNUMBER: *v = ExoRoundInt(*v + *(const double *)arg); return 1;
  case EXO_M_COPY:
  case EXO_M_SET: *v = *(const int32_t *)arg; return 1;
  case EXO_M_READ: BlkReadI4((BlkRead)arg, v, 1); return 1;
  default: return -1;
  }
}

/* ---- "boolean" ------------------------------------------------------------- */

/* 1 for "true", "on", "yes" (any case) or a leading non-zero integer, else 0. */
static int32_t BooleanOf(const char *text) {
  if (!text)
    return 0;
  if (CIstrcmp(text, "true", 1) == 0 || CIstrcmp(text, "on", 1) == 0 || CIstrcmp(text, "yes", 1) == 0)
    return 1;
  int32_t n;
  return text[0] >= '0' && text[0] <= '9' && PullInteger(text, &n) && n != 0 ? 1 : 0;
}

/*
** The info and method handlers that "boolean" and "axis" share: the text
** of the value (names chosen by the type), one 8-bit integer as the block
** form, and the parser and the limit of values set from integers.
*/
static void *ByteInfo(int32_t *v, uint32_t op, void *arg, const char *display, const char *raw) {
  switch (op) {
  case EXO_I_STORAGE: return (void *)(intptr_t)EXO_STORE_INT;
  case EXO_I_DISPLAYDS: DStringSet((DString *)arg, display); return arg;
  case EXO_I_RAWDS: DStringSet((DString *)arg, raw); return arg;
  case EXO_I_RAWPTR: return v;
  case EXO_I_WRITE: {
    int8_t b = (int8_t)*v;
    BlkWriteI1((BlkWrite)arg, &b, 1);
    return nullptr;
  }
  default: return nullptr;
  }
}

static int32_t ByteMethod(int32_t *v, uint32_t op, void *arg, int32_t (*parse)(const char *),
                          int32_t (*limit)(int32_t)) {
  switch (op) {
  case EXO_M_PARSE:
  case EXO_M_PARSERAW: *v = parse((const char *)arg); return 1;
  case EXO_M_COMPARE: return Sign(*v, *(const int32_t *)arg);
  case EXO_M_CLEAR: *v = 0; return 1;
  case EXO_M_COPY:
  case EXO_M_SET: *v = limit(*(const int32_t *)arg); return 1;
  case EXO_M_READ: {
    int8_t b = 0;
    BlkReadI1((BlkRead)arg, &b, 1);
    *v = b; /* sign-extended */
    return 1;
  }
  default: return -1;
  }
}

static int32_t NonZero(int32_t n) { return n != 0; }

void *ExoBooleanInfo(ExoType *, void *value, uint32_t op, void *arg) {
  int32_t *v = (int32_t *)value;
  bool on = v && *v;
  return ByteInfo(v, op, arg, on ? "True" : "False", on ? "true" : "false");
}

int32_t ExoBooleanMethod(ExoType *, void *value, uint32_t op, void *arg) {
  return ByteMethod((int32_t *)value, op, arg, BooleanOf, NonZero);
}

/* ---- "axis" ---------------------------------------------------------------- */

static int32_t AxisLimit(int32_t n) { return n < 0 ? 0 : n > 2 ? 2 : n; }

static int32_t AxisOf(const char *text) {
  if (!text)
    return 0;
  static const char *const kNames[3] = {"x", "y", "z"};
  for (int32_t i = 0; i < 3; i++)
    if (CIstrcmp(text, kNames[i], 1) == 0)
      return i;
  int32_t n;
  if (text[0] >= '0' && text[0] <= '9' && PullInteger(text, &n))
    return n > 2 ? 2 : n;
  return 0;
}

void *ExoAxisInfo(ExoType *, void *value, uint32_t op, void *arg) {
  static const char *const kDisplay[3] = {"X", "Y", "Z"}, *const kRaw[3] = {"x", "y", "z"};
  int32_t *v = (int32_t *)value;
  bool known = v && *v >= 0 && *v <= 2;
  return ByteInfo(v, op, arg, known ? kDisplay[*v] : "ERROR", known ? kRaw[*v] : "ERROR");
}

int32_t ExoAxisMethod(ExoType *, void *value, uint32_t op, void *arg) {
  return ByteMethod((int32_t *)value, op, arg, AxisOf, AxisLimit);
}
