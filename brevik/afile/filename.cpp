/*
** File names and sequences (unit afile): extensions, legal names, folder
** tests, relative and unique paths, tile numbers, file dates and numbered
** file sequences.
**
** The local and the portable path forms are one text on this platform, "/"
** is the only separator and paths compare as bytes, case counting (as
** FilePathsEqual does).  "/", "." and digits never occur as trail bytes of
** a multi-byte character, so bytes are scanned directly.
*/
#include "brevik/afile.h"

#include <limits.h>
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/fileref.h"
#include "brevik/opalfile.h"

static int IsDigit(char c) { return c >= '0' && c <= '9'; }

/* ---- Extensions ----------------------------------------------------------- */

const char *FileExtension(const char *path) {
  if (!path)
    return NULL;
  const char *slash = strrchr(path, '/');
  const char *dot = strrchr(path, '.');
  if (!dot || (slash && dot < slash + 2))
    return NULL;
  return dot;
}

/*
** The extension of path when it names a file within a folder: a name that
** begins with its only dot (".profile") has none even without a folder,
** so taking the extension off never leaves an empty name.
*/
static const char *NameExtension(const char *path) {
  const char *dot = FileExtension(path);
  return (dot && dot != path) ? dot : NULL;
}

/* Runs in a frame: the text is copied first when it is out's own. */
const char *FileGetExtensionDS(const char *path, DString *out) {
  const char *volatile dot = FileExtension(path); /* kept in memory across the frame */
  if (!dot) {
    DStringClear(out);
    return NULL;
  }
  DString copy;
  DStringInit(&copy);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &copy);
  DStringSet(&copy, dot + 1);
  DStringSet(out, DStringString(&copy));
  CkptEnd();
  return DStringString(out);
}

/* Cuts text at its extension's dot; 1 when there was one. */
static int CutExtension(DString *text) {
  const char *current = DStringString(text);
  const char *dot = FileExtension(current);
  if (!dot)
    return 0;
  DStringReplace(text, "", (int32_t)(dot - current), INT32_MAX);
  return 1;
}

int32_t FileSetExtensionDS(DString *text, const char *extension) {
  const char *dot = FileExtension(DStringString(text));
  if (dot && extension && strcmp(dot + 1, extension) == 0)
    return 0;
  DString copy; /* the extension may be the text's own */
  DStringInit(&copy);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &copy);
  DStringSet(&copy, extension);
  int32_t changed = CutExtension(text);
  if (DStringLength(&copy) > 0) {
    DStringAppend(text, ".");
    DStringAppend(text, DStringString(&copy));
    changed = 1;
  }
  CkptEnd();
  return changed;
}

int32_t FilePathMakeLegalFilename(char *text, int32_t flag) {
  int32_t unchanged = 1;
  for (char *p = text; p && *p; p++) {
    if (strchr(":/\\?*", *p) || (flag && *p == '.')) {
      *p = '_';
      unchanged = 0;
    }
  }
  return unchanged;
}

/* ---- Folders and relative paths ------------------------------------------- */

/* FilePathIsChild's walk up the folders of path.  Raises. */
static int32_t IsBelow(const char *path, const char *folder, DString *part, DString *from) {
  DStringSet(from, path);
  for (;;) {
    FileParseNameDS(DStringString(from), NULL, part);
    if (DStringLength(part) == 0 || FilePathsEqual(DStringString(part), DStringString(from)))
      return 0;
    if (FilePathsEqual(DStringString(part), folder))
      return 1;
    DStringSet(from, DStringString(part));
  }
}

int32_t FilePathIsChild(const char *path, const char *folder, int32_t flag) {
  if (!path || !folder)
    return 0;
  if (flag && FilePathsEqual(path, folder))
    return 1;
  DString part, from;
  DStringInit(&part);
  DStringInit(&from);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &part);
  CkptArm1(1, DStringFreeArm, &from);
  int32_t result = IsBelow(path, folder, &part, &from);
  CkptEnd();
  return result;
}

/* The rest of path after folder, or null when path does not lie there. */
static const char *RestBelow(const char *path, const char *folder) {
  size_t n = strlen(folder);
  if (n == 0 || strncmp(path, folder, n) != 0)
    return NULL;
  const char *rest = path + n;
  if (*rest == '/') {
    while (*rest == '/')
      rest++;
    return rest;
  }
  if (folder[n - 1] == '/' || folder[n - 1] == ':' || *rest == 0)
    return rest;
  return NULL;
}

int32_t FileMakeRelativeDS(DString *out, const char *path, const char *folder) {
  DString result;
  DStringInit(&result);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return -1;
  }
  CkptArm1(1, DStringFreeArm, &result);
  const char *whole = path ? path : "";
  const char *rest = RestBelow(whole, folder ? folder : "");
  DStringSet(&result, rest ? rest : whole);
  DStringSet(out, DStringString(&result));
  CkptEnd();
  return rest ? 1 : 0;
}

/* ---- Unique names ----------------------------------------------------------- */

/* FileMakeUniqueDS in a frame: base, number and extension are scratch.  Raises. */
static KxResult MakeUnique(DString *out, const char *path, DString *base, DString *folder,
                           DString *candidate) {
  FileParseNameDS(path, base, folder);
  /* Without a name no variant would lie in the folder. */
  if (DStringLength(base) == 0 || DStringLength(folder) == 0 ||
      FileTestType(DStringString(folder)) != 2)
    return KXe_NOTFOUND;
  const char *dot = NameExtension(path);
  const char *extension = dot ? dot + 1 : "";
  /* The name without its extension, below the folder. */
  FilePathComposeDS(base, DStringString(base), DStringString(folder));
  if (dot)
    DStringReplace(base, "", DStringLength(base) - (int32_t)strlen(dot), INT32_MAX);
  for (int32_t i = 0; i < INT32_MAX; i++) {
    DStringSet(candidate, DStringString(base));
    if (i > 0) {
      DSprintf(folder, "_%d", (int)i);
      DStringAppend(candidate, DStringString(folder));
    }
    if (*extension) {
      DStringAppend(candidate, ".");
      DStringAppend(candidate, extension);
    }
    if (FileTestType(DStringString(candidate)) == 0) {
      DStringSet(out, DStringString(candidate));
      return 0;
    }
  }
  return KXe_NOTFOUND;
}

KxResult FileMakeUniqueDS(DString *out, const char *path) {
  DString base, folder, candidate;
  DStringInit(&base);
  DStringInit(&folder);
  DStringInit(&candidate);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return KXe_FAILED;
  }
  CkptArm1(1, DStringFreeArm, &base);
  CkptArm1(1, DStringFreeArm, &folder);
  CkptArm1(1, DStringFreeArm, &candidate);
  KxResult result = MakeUnique(out, path ? path : "", &base, &folder, &candidate);
  CkptEnd();
  return result;
}

/* ---- Tile numbers and dates ----------------------------------------------- */

/* The value of the digit run at p of length n, or -1 above INT32_MAX. */
static int64_t RunValue(const char *p, size_t n) {
  int64_t value = 0;
  for (size_t i = 0; i < n; i++) {
    value = value * 10 + (p[i] - '0');
    if (value > INT32_MAX)
      return -1;
  }
  return value;
}

int32_t FileUDIM(const char *name, int32_t flag, const char **position) {
  int32_t result = 0;
  const char *at = NULL;
  for (const char *p = name; p && *p;) {
    if (!IsDigit(*p)) {
      p++;
      continue;
    }
    const char *start = p;
    while (IsDigit(*p))
      p++;
    int64_t value = RunValue(start, (size_t)(p - start));
    if (value >= 1001 && value <= 9999) {
      result = (int32_t)value;
      at = start;
      if (flag)
        break;
    }
  }
  if (result && position)
    *position = at;
  return result;
}

int32_t FileDateStringDS(const char *path, DString *out) {
  OPAL_FileAttr attr;
  if (!path || !OPAL_FileGetAttr(path, &attr)) {
    DStringClear(out);
    return 0;
  }
  OPAL_FileStringAttr(path, &attr, out, 1);
  return 1;
}

/* ---- Sequences ----------------------------------------------------------------- */

/* The last digit run of the n bytes at text: 1 with its start and end. */
static int LastDigitRun(const char *text, size_t n, size_t *start, size_t *end) {
  size_t e = n;
  while (e > 0 && !IsDigit(text[e - 1]))
    e--;
  if (e == 0)
    return 0;
  size_t s = e;
  while (s > 0 && IsDigit(text[s - 1]))
    s--;
  *start = s;
  *end = e;
  return 1;
}

/* FileSeqFindPattern in a frame; 0 when the name has no digits.  Raises. */
static int32_t FindPattern(const char *path, DString *out, DString *name, DString *folder) {
  FileParseNameDS(path, name, folder);
  const char *text = DStringString(name);
  size_t length = strlen(text);
  const char *dot = NameExtension(text);
  size_t stem = dot ? (size_t)(dot - text) : length;
  size_t start, end;
  if (!LastDigitRun(text, stem, &start, &end)) {
    if (!dot || !LastDigitRun(dot + 1, length - stem - 1, &start, &end))
      return 0;
    start += stem + 1;
    end += stem + 1;
  }
  DString *group = out; /* the bracket group is built in out, then moved */
  DStringSet(group, "[");
  for (size_t i = start; i < end; i++)
    DStringAppend(group, "#");
  DStringAppend(group, "]");
  DStringReplace(name, DStringString(group), (int32_t)start, (int32_t)(end - start));
  FilePathComposeDS(out, DStringString(name), DStringString(folder));
  return 1;
}

int32_t FileSeqFindPattern(const char *path, DString *out) {
  DString name, folder;
  DStringInit(&name);
  DStringInit(&folder);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &name);
  CkptArm1(1, DStringFreeArm, &folder);
  DStringSet(&name, path); /* path may be out's own text */
  DStringClear(out);
  int32_t found = FindPattern(DStringString(&name), out, &name, &folder);
  if (!found)
    DStringClear(out);
  CkptEnd();
  return found;
}

/*
** The parts of a sequence pattern: the prefix is the text before the last
** bracket group (whose "]" is the last "]" of the text), the suffix the
** text after it; 0 when that group is not "[", "#" characters and "]".
*/
typedef struct SeqPattern {
  size_t prefixLength;
  size_t padding;
  const char *suffix;
} SeqPattern;

static int ParsePattern(const char *text, SeqPattern *out) {
  const char *close = text ? strrchr(text, ']') : NULL;
  if (!close)
    return 0;
  const char *p = close;
  while (p > text && p[-1] == '#')
    p--;
  if (p == text || p[-1] != '[')
    return 0;
  out->prefixLength = (size_t)(p - 1 - text);
  out->padding = (size_t)(close - p);
  out->suffix = close + 1;
  return 1;
}

int32_t FileSeqGenFilename(const char *pattern, int32_t frame, DString *out) {
  SeqPattern seq;
  if (!ParsePattern(pattern, &seq))
    return 0;
  DString name;
  DStringInit(&name);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &name);
  DStringAppendN(&name, pattern, (int32_t)seq.prefixLength);
  DString number;
  DStringInit(&number);
  CkptArm1(1, DStringFreeArm, &number);
  DSprintf(&number, "%0*d", (int)seq.padding, (int)frame);
  DStringAppend(&name, DStringString(&number));
  DStringAppend(&name, seq.suffix);
  DStringSet(out, DStringString(&name));
  CkptEnd();
  return 1;
}

/* What FileSeqFindBounds looks for in the entries of the folder. */
typedef struct BoundsScan {
  const char *namePrefix;
  size_t namePrefixLength;
  const char *suffix;
  int64_t lowest, highest;
} BoundsScan;

/* Takes the frame of one file of the folder when it matches. */
static void TakeFrame(BoundsScan *scan, const char *path) {
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  size_t start, end;
  if (!LastDigitRun(name, strlen(name), &start, &end) || start != scan->namePrefixLength ||
      strncmp(name, scan->namePrefix, start) != 0 || strcmp(name + end, scan->suffix) != 0)
    return;
  int64_t frame = RunValue(name + start, end - start);
  if (frame < 0)
    return;
  if (scan->lowest < 0 || frame < scan->lowest)
    scan->lowest = frame;
  if (frame > scan->highest)
    scan->highest = frame;
}

static void DestroyRefArm(void *ref) { FileRefDestroy((FileRef *)ref); }

/* FileSeqFindBounds in a frame.  Raises. */
static int32_t FindBounds(const char *pattern, int32_t *first, int32_t *last, DString *folder,
                          DString *name) {
  SeqPattern seq;
  if (!ParsePattern(pattern, &seq))
    return 0;
  FileParseNameDS(pattern, name, folder);
  /* The name starts where the folder's split character ends. */
  size_t nameStart = strlen(pattern) - (size_t)DStringLength(name);
  if (nameStart > seq.prefixLength)
    return 0; /* the bracket group lies in the folder part */
  BoundsScan scan;
  scan.namePrefix = pattern + nameStart;
  scan.namePrefixLength = seq.prefixLength - nameStart;
  scan.suffix = seq.suffix;
  scan.lowest = -1;
  scan.highest = -1;
  NFileToLocalAliasDS(name, DStringString(folder));
  FileRef *ref = FileRefCreate(DStringLength(name) ? DStringString(name) : ".");
  if (!ref)
    return 0;
  CkptArm1(1, DestroyRefArm, ref);
  FileRefScan(ref, 500);
  /* The frame range does not depend on the order, so the files are taken
  ** in scan order, which resolves none of them. */
  for (int32_t i = 0;; i++) {
    FileRef *child = FileRefSubRef(ref, FILEREF_FILES | FILEREF_ORDER_SCAN, i);
    if (!child)
      break;
    TakeFrame(&scan, FileRefPath(child));
  }
  *first = (int32_t)scan.lowest;
  *last = (int32_t)scan.highest;
  return scan.lowest < scan.highest;
}

int32_t FileSeqFindBounds(const char *pattern, int32_t *first, int32_t *last) {
  int32_t bounds[2] = {-1, -1};  /* lowest, highest; in memory across the frame */
  if (first)
    *first = -1;
  if (last)
    *last = -1;
  DString folder, name;
  DStringInit(&folder);
  DStringInit(&name);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &folder);
  CkptArm1(1, DStringFreeArm, &name);
  int32_t found = FindBounds(pattern, &bounds[0], &bounds[1], &folder, &name);
  CkptEnd();
  if (first)
    *first = bounds[0];
  if (last)
    *last = bounds[1];
  return found;
}
