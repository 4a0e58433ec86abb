/*
** Fuzzing harness: render output name patterns, which come from the
** render settings and the scene (pass and output names).  The input is
** text (up to its first zero byte) of up to four lines: the pattern, the
** pass name, the output name and two numbers (frame, eye); an empty name
** line stands for no name.  The harness expands the pattern and builds the
** path into buffers of several sizes, and checks what each promises: the
** path stays within its buffer and is terminated, a path that fits is the
** expansion followed by the extension, and one that does not leaves the
** empty text and the answer 0.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <talmor/rndjob.h>

#include "fuzz.h"

namespace {

void Expect(bool ok, const char *what) {
  if (!ok)
    FuzzFail(what);
}

/* Runs in the caller's frame, which frees ds. */
void Check(DString &ds, const char *pattern, const char *pass, const char *output, int32_t frame,
           int32_t eye) {
  RenderPatternRecord rec = {frame, eye, pass, output};
  int32_t ok = PathFromOutputPattern(&ds, pattern, &rec);
  Expect(ok == 0 || ok == 1, "the expansion answers 0 or 1");
  const char *text = DStringString(&ds) ? DStringString(&ds) : "";
  size_t len = strlen(text);
  static const size_t kSizes[] = {1, 2, 8, 64, 4096};
  for (size_t size : kSizes) {
    char *buffer = (char *)FuzzBlock(size + 16);
    memset(buffer, '#', size + 16);
    int32_t r = RenderOutputPath(buffer, size, pattern, frame, eye, pass, output, "exr");
    for (size_t i = size; i < size + 16; i++)
      Expect(buffer[i] == '#', "nothing is written past the buffer");
    Expect(memchr(buffer, 0, size) != NULL, "the path is terminated inside the buffer");
    bool fits = len + (len ? 4 : 3) + 1 <= size;
    Expect(r == (ok && fits), "the path's answer is the expansion's where it fits");
    if (fits) {
      Expect(strncmp(buffer, text, len) == 0, "the path begins with the expansion");
      Expect(strcmp(buffer + len, len ? ".exr" : "exr") == 0, "the extension follows");
    } else {
      Expect(buffer[0] == 0, "a path that does not fit leaves the empty text");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = false;
  if (!started) {
    FuzzStartup();
    started = true;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  char *text = FuzzText(data, size);
  const char *pattern = FuzzNextLine(&text);
  const char *pass = FuzzNextLine(&text);
  const char *output = FuzzNextLine(&text);
  const char *numbers = FuzzNextLine(&text);
  int frame = 0, eye = -1;
  sscanf(numbers, "%d %d", &frame, &eye);
  DString *ds = (DString *)FuzzBlock(sizeof(DString));
  DStringInit(ds);
  CkptArm1(1, DStringFreeArm, ds);
  Check(*ds, pattern, *pass ? pass : NULL, *output ? output : NULL, frame, eye);
  CkptEnd();
  return 0;
}
