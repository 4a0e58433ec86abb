/*
** Fuzzing harness: file names, sequences and path aliases, which take
** paths from scene files, the command line and configuration.  The input
** is text (up to its first zero byte) of up to three lines: a path, a
** folder and an extension (also read as a user alias name and folder).
** The harness splits, composes, changes extensions, makes legal and
** relative names, finds tile numbers and sequence patterns, generates
** frame names, scans a folder of frames for bounds and resolves aliases,
** and checks what each promises: the parts of a split are the path's own
** texts, a pattern made from a numbered name gives that name back for its
** number, a legal name has no separator left, a relative path is the tail
** of the path, and an accepted user alias is found again.
*/
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>

#include "fuzz.h"

namespace {

DString gA, gB, gC;
char gFrames[400]; /* a folder holding shot.0001.exr to shot.0004.exr */

void Expect(bool ok, const char *what) {
  if (!ok)
    FuzzFail(what);
}

bool StartsWith(const char *text, const char *start) {
  return strncmp(text, start, strlen(start)) == 0;
}

bool EndsWith(const char *text, const char *end) {
  size_t n = strlen(text), m = strlen(end);
  return m <= n && strcmp(text + n - m, end) == 0;
}

void CheckSplit(const char *path) {
  FileParseNameDS(path, &gA, &gB);
  const char *name = DStringString(&gA), *folder = DStringString(&gB);
  Expect(!strchr(name, '/'), "a split name holds no '/'");
  Expect(StartsWith(path, folder), "a split folder begins the path");
  Expect(EndsWith(path, name), "a split name ends the path");
  if (strlen(path) < PATH_MAX) {
    static char nameBuffer[PATH_MAX], folderBuffer[PATH_MAX];
    FileParseName(path, nameBuffer, folderBuffer);
    Expect(strcmp(nameBuffer, name) == 0 && strcmp(folderBuffer, folder) == 0,
           "the buffer split agrees with the string split");
  }
  int32_t composed = FilePathComposeDS(&gC, name, folder);
  Expect(composed >= 0, "composing the parts succeeds");
}

void CheckExtensions(const char *path, const char *extension) {
  const char *dot = FileExtension(path);
  const char *got = FileGetExtensionDS(path, &gA);
  Expect(dot ? (got && strcmp(got, dot + 1) == 0) : !got, "both extension forms agree");
  DStringSet(&gB, path);
  FileSetExtensionDS(&gB, extension);
  const char *now = FileExtension(DStringString(&gB));
  if (*extension && now && strcmp(now + 1, extension) == 0) {
    DStringSet(&gC, DStringString(&gB));
    Expect(FileSetExtensionDS(&gB, extension) == 0 && DStringIsSame(&gB, DStringString(&gC)),
           "setting the extension a text has changes nothing");
  }
  DStringSet(&gB, path);
  char *legal = gB.buffer;
  if (legal) {
    FilePathMakeLegalFilename(legal, 1);
    Expect(!strpbrk(legal, ":/\\?*."), "a legal name holds no separator");
    Expect(FilePathMakeLegalFilename(legal, 1) == 1, "a legal name stays as it is");
  }
}

void CheckFolders(const char *path, const char *folder) {
  FilePathIsChild(path, folder, 0);
  FilePathIsChild(path, folder, 1);
  int32_t relative = FileMakeRelativeDS(&gA, path, folder);
  Expect(relative == 0 || relative == 1, "making relative gives 0 or 1");
  Expect(EndsWith(path, DStringString(&gA)), "a relative path is the tail of the path");
  for (int32_t flag = 0; flag < 2; flag++) {
    const char *position = NULL;
    int32_t tile = FileUDIM(path, flag, &position);
    if (tile) {
      Expect(tile >= 1001 && tile <= 9999 && position && position >= path, "a tile number");
      Expect(atoi(position) == tile, "the tile number's digits are where it says");
    }
  }
}

/* 1 when the frame name the pattern of path gives must be path again. */
bool RoundTrips(const char *path) {
  if (strstr(path, "//") || strchr(path, ']') || EndsWith(path, "/"))
    return false;
  return true;
}

void CheckSequences(const char *path) {
  if (FileSeqFindPattern(path, &gA)) {
    const char *pattern = DStringString(&gA);
    /* Without "]" in the path the group is the last "]" and the "#" run
    ** before it; the number it replaced stands at the same place in path. */
    const char *close = strrchr(pattern, ']');
    Expect(close != NULL, "a found pattern has a bracket group");
    const char *open = close;
    while (open > pattern && open[-1] == '#')
      open--;
    size_t at = (size_t)(open - pattern) - 1, digits = (size_t)(close - open);
    if (RoundTrips(path)) {
      Expect(open > pattern && open[-1] == '[', "the group opens with '['");
      Expect(strspn(path + at, "0123456789") == digits, "the group replaced a digit run");
      if (digits < 10) {
        char number[16];
        memcpy(number, path + at, digits);
        number[digits] = 0;
        Expect(FileSeqGenFilename(pattern, atoi(number), &gB) == 1, "a found pattern is a pattern");
        Expect(DStringIsSame(&gB, path), "the pattern gives the name back for its number");
      }
    }
  } else {
    Expect(DStringLength(&gA) == 0, "no pattern leaves the output empty");
  }
  DStringSet(&gB, "untouched");
  if (FileSeqGenFilename(path, (int32_t)strlen(path) - 5, &gB) == 0)
    Expect(DStringIsSame(&gB, "untouched"), "no pattern leaves the output as it was");

  /* The frames folder with the name part of the text. */
  const char *slash = strrchr(path, '/');
  DSprintf(&gC, "%s/%s", gFrames, slash ? slash + 1 : path);
  int32_t first = 0, last = 0;
  int32_t found = FileSeqFindBounds(DStringString(&gC), &first, &last);
  Expect(found ? first < last : first <= last, "bounds are ordered");
  Expect(first >= -1 && (first == -1) == (last == -1), "bounds are both set or both -1");
}

void CheckAliases(const char *path, const char *name, const char *folder) {
  NFileToLocalAliasDS(&gA, path);
  NFileToLocalAliasDS(&gA, DStringString(&gA)); /* its own text */
  NFileClearUserAliases();
  if (NFileSetUserAlias(name, folder) && *folder) {
    const char *found = NFileGetAlias(name, 0);
    Expect(found && strcmp(found, folder) == 0, "an accepted user alias is found again");
    DSprintf(&gB, "%s:x", name);
    NFileToLocalAliasDS(&gC, DStringString(&gB));
    Expect(StartsWith(DStringString(&gC), folder),
           "a path below a user alias lies in its folder");
  }
  NFileClearUserAliases();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  const char *root = FuzzPrivateHome();
  snprintf(gFrames, sizeof gFrames, "%s/frames", root);
  mkdir(gFrames, 0700);
  for (int n = 1; n <= 4; n++) {
    char path[440];
    snprintf(path, sizeof path, "%s/shot.%04d.exr", gFrames, n);
    FuzzWriteFile(path, (const uint8_t *)"f", 1);
  }
  if (!NFileStartup())
    FuzzFail("the file services did not start");
  DStringInit(&gA);
  DStringInit(&gB);
  DStringInit(&gC);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  char *text = FuzzText(data, size);
  const char *path = FuzzNextLine(&text);
  const char *folder = FuzzNextLine(&text);
  const char *extension = FuzzNextLine(&text);
  CheckSplit(path);
  CheckExtensions(path, extension);
  CheckFolders(path, folder);
  CheckSequences(path);
  CheckAliases(path, extension, folder);
  CkptEnd();
  return 0;
}
