/*
** Fuzzing harness: numbered-frame file-name patterns of sequence clips,
** which come from scene files and from the names of files a user picks.
** The input is text (up to its first zero byte) of up to three lines: a
** pattern below a scratch folder of numbered files, a file name to make a
** pattern from, and five numbers (frame, first, last, start, end
** behaviour).  The harness resolves the pattern at the frame, finds its
** bounds and makes a pattern from the name, and checks what each promises:
** a resolved name is a file of the folder that fits its buffer, a wanted
** name is as long as the file chosen beside it, bounds are ordered, and a
** pattern made from a name gives the name back when its field is replaced
** by the name's digits.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/plug.h>
#include <talmor/clip.h>

#include "fuzz.h"

namespace {

char gFolder[400];

void Expect(bool ok, const char *what) {
  if (!ok)
    FuzzFail(what);
}

void Setup() {
  static bool done = false;
  if (done)
    return;
  done = true;
  FuzzStartup();
  if (!HostStartup())
    FuzzFail("the host starts");
  snprintf(gFolder, sizeof gFolder, "%s/frames", FuzzScratchFolder());
  mkdir(gFolder, 0700);
  const char *names[] = {"img1.png",       "img007.png",     "img0007.png",    "shot_0001.exr",
                         "shot_0002.exr",  "shot_0004.exr",  "r_05.tga",       "r_12.tga",
                         "r_99.tga",       "a[1].png",       "x.0042",         "n5"};
  for (const char *n : names) {
    char path[600];
    snprintf(path, sizeof path, "%s/%s", gFolder, n);
    FuzzWriteFile(path, (const uint8_t *)"x", 1);
  }
}

void CheckResolve(const char *line, const char *numbers) {
  char *pattern = (char *)FuzzBlock(strlen(gFolder) + strlen(line) + 2);
  sprintf(pattern, "%s/%s", gFolder, line);
  long v[5] = {0, 1, -1, 1, 0};
  sscanf(numbers, "%ld %ld %ld %ld %ld", &v[0], &v[1], &v[2], &v[3], &v[4]);
  char *name = (char *)FuzzBlock(VIDEOSEQ_NAME_MAX);
  char *wanted = (char *)FuzzBlock(VIDEOSEQ_NAME_MAX);
  wanted[0] = 0;
  KxResult code = 0;
  char *r = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(&code);
  } else {
    r = VideoSeqResolvePattern(name, pattern, (double)(int)v[0] / 24.0, 24.0, (int32_t)v[1],
                               (int32_t)v[2], (int32_t)v[3], (int32_t)v[4], wanted, NULL);
    CkptEnd();
  }
  if (code) {
    Expect(name[0] == 0, "a failed resolution leaves no name");
    return;
  }
  if (!r) {
    Expect(name[0] == 0, "no file leaves the name empty");
    return;
  }
  Expect(r == name && strlen(name) < VIDEOSEQ_NAME_MAX, "the name is the buffer's, terminated");
  if (strchr(pattern, '[')) {
    Expect(strncmp(name, gFolder, strlen(gFolder)) == 0, "a resolved file lies in the folder");
    if (wanted[0])
      Expect(strlen(wanted) < VIDEOSEQ_NAME_MAX && strncmp(wanted, gFolder, strlen(gFolder)) == 0,
             "a wanted name fits and names a file of the folder");
  } else {
    Expect(strcmp(name, pattern) == 0, "a plain name resolves to itself");
  }
  int32_t first = 7, last = 7;
  int32_t n = VideoSeqFindPatternBounds(pattern, &first, &last);
  Expect(n >= 0, "a count is not negative");
  if (n > 0)
    Expect(first >= 0 && first <= last, "bounds are ordered");
}

void CheckFromName(const char *path) {
  char *buffer = (char *)FuzzBlock(VIDEOSEQ_NAME_MAX);
  char *p = VideoSeqFindPatternInFilename(buffer, path);
  if (!p)
    return;
  CkptArm1(1, StringFreeArm, p);
  /* The field is where the pattern first leaves the name (the name itself
  ** may hold brackets before it). */
  size_t at = 0;
  while (path[at] && path[at] == p[at])
    at++;
  const char *open = p[at] == '[' ? p + at : NULL;
  const char *close = open ? strchr(open, ']') : NULL;
  Expect(open && close, "a field");
  size_t head = (size_t)(open - p), digits = (size_t)(close - open - 1);
  for (size_t i = 0; i < digits; i++)
    Expect(open[1 + i] == '#', "the field is all '#'");
  Expect(strlen(path) == strlen(p) - 2, "the field stands for as many digits");
  Expect(strncmp(path, p, head) == 0, "the text before the field is the name's");
  for (size_t i = 0; i < digits; i++)
    Expect(path[head + i] >= '0' && path[head + i] <= '9', "the field covers digits");
  Expect(strcmp(path + head + digits, close + 1) == 0, "the text after the field is the name's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Setup();
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  char *text = FuzzText(data, size);
  const char *pattern = FuzzNextLine(&text);
  const char *name = FuzzNextLine(&text);
  const char *numbers = FuzzNextLine(&text);
  CheckResolve(pattern, numbers);
  CheckFromName(name);
  CkptEnd();
  return 0;
}
