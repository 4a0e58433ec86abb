/*
** Fuzzing harness: Type 1 font files.  The input is the file itself.  It is
** loaded as a file font and as a deferred font of the same file; when it
** loads, every character code of the text encoding (and a few outside it)
** is built in both, and the two must agree: the same outcome, the same
** width, the same segments.  Segments must join: each begins where the one
** before it ended, a contour begins with flag 0.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/ofont.h>

#include "fuzz.h"

namespace {

char gPath[512];
char gDeferred[600];

/* Every segment folded into a checksum, with the join check. */
struct Trace {
  uint64_t sum;
  int32_t x, y;
  int32_t started;
};

void Mix(Trace *t, int32_t v) { t->sum = (t->sum ^ (uint32_t)v) * 1099511628211ull; }

void Begin(Trace *t, int32_t x0, int32_t y0, int32_t flag) {
  if (flag < 0 || flag > 2)
    FuzzFail("a segment flag out of range");
  if (flag != 0 && (!t->started || x0 != t->x || y0 != t->y))
    FuzzFail("a segment does not begin where the last ended");
  t->started = 1;
  Mix(t, flag);
  Mix(t, x0);
  Mix(t, y0);
}

void OnLine(void *user, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t flag) {
  Trace *t = (Trace *)user;
  Begin(t, x0, y0, flag);
  Mix(t, x1);
  Mix(t, y1);
  t->x = x1;
  t->y = y1;
}

void OnCurve(void *user, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
             int32_t x3, int32_t y3, int32_t flag) {
  Trace *t = (Trace *)user;
  Begin(t, x0, y0, flag);
  int32_t v[] = {x1, y1, x2, y2, x3, y3};
  for (int32_t x : v)
    Mix(t, x);
  t->x = x3;
  t->y = y3;
}

void DestroyArm(void *font) { OFontDestroy((OFont *)font); }

/* Loads a font; null when it is none or its reading failed. */
OFont *Load(const char *name, KxResult *code) {
  *code = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(code);
    return NULL;
  }
  OFont *f = OFontLoad(name);
  CkptEnd();
  return f;
}

KxResult Build(OFont *f, int32_t code, Trace *t, int32_t *width) {
  memset(t, 0, sizeof *t);
  *width = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *width = OFontBuildChar(f, code, OnLine, OnCurve, t);
  CkptEnd();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  snprintf(gPath, sizeof gPath, "%s/font.t1", FuzzScratchFolder());
  snprintf(gDeferred, sizeof gDeferred, "@P:Fuzz:%s", gPath);
  if (getenv("FUZZ_TYPE1_DEBUG"))
    DBenable(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzWriteFile(gPath, data, size);
  KxResult code;
  OFont *file = Load(gPath, &code);
  if (!file)
    return 0;
  OFont *deferred = Load(gDeferred, &code);
  if (!deferred)
    FuzzFail("no deferred font");
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, DestroyArm, file);
  CkptArm1(1, DestroyArm, deferred);
  static const int32_t kCodes[] = {-1, 256, 300, 0x20AC};
  for (int32_t i = 0; i < 256 + 4; i++) {
    int32_t c = i < 256 ? i : kCodes[i - 256];
    Trace a, b;
    int32_t wa, wb;
    KxResult ra = Build(file, c, &a, &wa), rb = Build(deferred, c, &b, &wb);
    if (ra != rb || wa != wb || a.sum != b.sum)
      FuzzFail("the file font and the deferred font differ");
    if (ra < 0 && ra != OFONT_E_GLYPH && ra != OFONT_E_READ && ra != OFONT_E_HEADER &&
        ra != KXe_OUTOFMEMORY)
      FuzzFail("a build failed with an unexpected code");
  }
  if (OFontCharWidth(file, 'A') != 0)
    FuzzFail("a Type 1 font measured without building");
  CkptEnd();
  return 0;
}
