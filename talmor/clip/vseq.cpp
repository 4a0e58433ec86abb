/*
** Numbered-frame file-name patterns of sequence clips.
**
** A pattern is a path of the form prefix "[" field "]" suffix: the prefix
** runs to the first "[", the suffix from the first "]" after it.  The
** field says how many digits a file may carry in its place ("#" one more
** allowed, "*" any number, "?" one more required) and, after a ":", the
** lowest frame.  This parser is the clip unit's own (the file layer's
** sequences use the last bracket group and "#" only); it shares only the
** folder reference and its scan, which reuses a listing taken within the
** last five seconds.
**
** Every name written into a caller's buffer is a bounded copy of
** VIDEOSEQ_NAME_MAX bytes: a path that does not fit raises 0x8000001E
** (KXe_SHORTBUFFER) rather than being cut.
*/
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <brevik/afile.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/opalfile.h>
#include <brevik/units.h>

#include "clip/clipint.h"

namespace {

/* A pattern taken apart; the suffix points into the pattern text. */
struct SeqPattern {
  size_t prefixLen;
  const char *suffix;
  size_t suffixLen;
  int32_t minDigits;
  int32_t maxDigits;  /* -1: unbounded */
  int32_t hasFirst;   /* a ":" number was read */
  int32_t first;      /* that number */
};

/* 0 for a plain name (no "["), -1 for a "[" without a later "]", 1 for a
** pattern with a field.  readFirst 0 stops the field at ":" unread. */
int32_t ParsePattern(const char *pattern, int32_t readFirst, SeqPattern *p) {
  const char *open = strchr(pattern, '[');
  if (!open)
    return 0;
  const char *close = strchr(open + 1, ']');
  if (!close)
    return -1;
  p->prefixLen = (size_t)(open - pattern);
  p->suffix = close + 1;
  p->suffixLen = strlen(close + 1);
  p->hasFirst = 0;
  p->first = 0;
  int32_t hashes = 0, questions = 0, unbounded = (close == open + 1);
  for (const char *c = open + 1; c < close; c++) {
    if (*c == '#') {
      if (!unbounded)
        hashes++;
    } else if (*c == '*') {
      unbounded = 1;
    } else if (*c == '?') {
      questions++;
    } else if (*c == ':') {
      if (readFirst && c + 1 < close && c[1] != '-') {
        long long v = 0;
        int32_t any = 0;
        for (const char *d = c + 1; d < close && *d >= '0' && *d <= '9'; d++) {
          if (v < INT_MAX)
            v = v * 10 + (*d - '0');
          any = 1;
        }
        if (any) {
          p->hasFirst = 1;
          p->first = v > INT_MAX ? INT_MAX : (int32_t)v;
        }
      }
      break;
    }
  }
  p->minDigits = questions > 0 ? questions : 1;
  p->maxDigits = unbounded ? -1 : hashes;
  return 1;
}

/* The digit run of path that matches the pattern: its start and length,
** and 1; 0 when the path does not match. */
int32_t MatchPath(const SeqPattern *p, const char *pattern, const char *path, size_t *start,
                  size_t *count) {
  size_t len = strlen(path);
  if (len < p->prefixLen + p->suffixLen)
    return 0;
  /* Paths compare byte for byte, as FilePathsEqual does on this platform;
  ** the suffix is a whole tail and goes through it directly. */
  if (memcmp(path, pattern, p->prefixLen) != 0)
    return 0;
  if (!FilePathsEqual(path + len - p->suffixLen, p->suffix))
    return 0;
  size_t n = len - p->prefixLen - p->suffixLen;
  if (n < (size_t)p->minDigits || (p->maxDigits >= 0 && n > (size_t)p->maxDigits))
    return 0;
  for (size_t i = 0; i < n; i++)
    if (path[p->prefixLen + i] < '0' || path[p->prefixLen + i] > '9')
      return 0;
  *start = p->prefixLen;
  *count = n;
  return 1;
}

/* The digits as a frame number; runs beyond 32 bits saturate. */
int32_t ReadFrame(const char *digits, size_t count) {
  long long v = 0;
  for (size_t i = 0; i < count; i++) {
    v = v * 10 + (digits[i] - '0');
    if (v > INT_MAX)
      return INT_MAX;
  }
  return (int32_t)v;
}

/* A bounded copy into a name buffer of VIDEOSEQ_NAME_MAX bytes; raises
** 0x8000001E when text and terminator do not fit. */
void CopyName(char *out, const char *text) {
  size_t len = strlen(text);
  if (len >= VIDEOSEQ_NAME_MAX)
    CkptRecover(KXe_SHORTBUFFER);
  memcpy(out, text, len + 1);
}

/* x modulo m (m > 0) in [0, m). */
long long Wrap(long long x, long long m) {
  long long r = x % m;
  return r < 0 ? r + m : r;
}

/* The folder of the pattern as a new reference, or null. */
FileRef *PatternFolder(const char *pattern) {
  char *folder = (char *)StdAlloc(PATH_MAX);
  CkptArm2PS(1, FreeHeap, folder, PATH_MAX);
  FileParseName(pattern, NULL, folder);
  return folder[0] ? FileRefCreate(folder) : NULL;
}


/* The files of a scanned folder: their count, or -1 when the scan failed. */
int32_t ScanFolder(FileRef *ref) {
  if (!ref || FileRefScan(ref, 500) < 0)
    return -1;
  return FileRefSubCount(ref, FILEREF_FILES | FILEREF_ORDER_NAME);
}

/* The visit of a scanned folder's files for frame f over [lo, hi]: the
** nearest existing frame at or before f into name, and the wanted name
** into wanted when it is given and empty.  name, or null.  Raises. */
char *ChooseFile(const SeqPattern *p, const char *pattern, FileRef *ref, int32_t lo, int32_t hi,
                 int32_t f, char *name, char *wanted) {
  int32_t count = ScanFolder(ref);
  int32_t best = -1;
  int32_t fillWanted = wanted && wanted[0] == 0;
  for (int32_t i = 0; i < count && best != f; i++) {
    FileRef *file = FileRefSubRef(ref, FILEREF_FILES | FILEREF_ORDER_NAME, i);
    const char *path = file ? FileRefPath(file) : NULL;
    size_t at, digits;
    if (!path || !MatchPath(p, pattern, path, &at, &digits))
      continue;
    if (fillWanted) {
      fillWanted = 0;
      char number[32];
      int n = snprintf(number, sizeof number, "%0*d", (int)digits, f);
      /* A frame needing more digits than the files carry has no name in
      ** this series: cutting its high digits would name another frame. */
      if (f >= 0 && n == (int)digits) {
        CopyName(wanted, path);
        memcpy(wanted + at, number, digits);
      }
    }
    int32_t k = ReadFrame(path + at, digits);
    if (k < lo || (hi != -1 && k > hi) || k > f)
      continue;
    if (k > best) {
      best = k;
      CopyName(name, path);
    }
  }
  return best != -1 ? name : NULL;
}

/* One resolution's scan: what VideoSeqResolvePattern found out before it. */
struct SeqResolve {
  const SeqPattern *p;
  const char *pattern;
  FileRef *folder;
  int32_t lo, hi, f;
  char *name, *wanted;
};

void SignalVideo(void *semaphore) { MTSemaphoreSignal((MTSemaphore)semaphore); }
void DestroyFolder(void *ref) { FileRefDestroy((FileRef *)ref); }

/* The scan under the video semaphore, in a frame of its own. */
char *ResolveIn(const SeqResolve *r) {
  char *volatile result = NULL;
  if (CKPT_BEGIN()) {
    r->name[0] = 0;
    CkptPropagate();
    return NULL;
  }
  if (clipGlobals.videoSemaphore) {
    MTSemaphoreWait(clipGlobals.videoSemaphore);
    CkptArm1(1, SignalVideo, clipGlobals.videoSemaphore);
  }
  FileRef *ref = r->folder;
  if (!ref) {
    ref = PatternFolder(r->pattern);
    if (ref)
      CkptArm1(1, DestroyFolder, ref);
  }
  result = ChooseFile(r->p, r->pattern, ref, r->lo, r->hi, r->f, r->name, r->wanted);
  CkptEnd();
  return result;
}

}  // namespace

/*
** ClipSeqFrameInRange: the frame a sequence shows for wanted frame f over
** the range [lo, hi] (hi -1: no upper bound) with the end behaviour.  Hold
** clamps; repeat wraps with period hi - lo + 1; pingpong (any other value)
** runs a triangle wave of period 2 (hi - lo) over the range, and a
** one-frame range shows lo.  Below the range without an upper bound only
** hold moves the frame.
*/
int32_t ClipSeqFrameInRange(long long f, int32_t lo, int32_t hi, int32_t endBehavior) {
  if (f >= lo && (hi == -1 || f <= hi))
    return (int32_t)f;
  if (endBehavior == VIDEOSEQ_HOLD)
    return f < lo ? lo : hi;
  if (hi == -1)
    return f < INT_MIN ? INT_MIN : (int32_t)f; /* below an open range: stays */
  long long span = (long long)hi - lo;
  if (endBehavior == VIDEOSEQ_REPEAT)
    return (int32_t)(lo + Wrap(f - lo, span + 1));
  if (span == 0)
    return lo;
  long long t = Wrap(f - lo, 2 * span);
  return (int32_t)(lo + (t <= span ? t : 2 * span - t));
}

/*
** VideoSeqResolvePattern: the existing file a sequence shows at time.
** Takes the output buffer name (VIDEOSEQ_NAME_MAX bytes), the pattern, the
** time in seconds, the frame rate, the first, last (-1: open) and start
** frames, the end behaviour, an optional wanted-name buffer (filled only
** when empty on entry, and only when the wanted frame fits the file's digit
** count) and an optional folder reference of the pattern's folder.  Returns
** name holding the chosen file, the nearest existing frame at or before the
** wanted one within the range; a pattern without "[" is its own result,
** unscanned.  Null (name empty) for a "[" without "]", a folder that cannot
** be referenced or scanned, or no such file.  Holds the video semaphore
** around the scan.  Raises into the caller's frame: 0x8000001E for a path
** that does not fit a buffer, and the scan's failures.
*/
char *VideoSeqResolvePattern(char *name, const char *pattern, double time, double rate,
                             int32_t first, int32_t last, int32_t start, int32_t endBehavior,
                             char *wanted, FileRef *folder) {
  name[0] = 0;
  SeqPattern p;
  int32_t kind = ParsePattern(pattern, 1, &p);
  if (kind == 0) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    CopyName(name, pattern);
    CkptEnd();
    DBprintf("VideoSeqResolvePattern():  No pattern; returning \"%s\"\n", name);
    return name;
  }
  if (kind < 0)
    return NULL;
  int32_t lo = first, hi = last;
  if (p.hasFirst && p.first > lo)
    lo = p.first;
  if (hi != -1 && lo > hi) {
    int32_t swap = lo;
    lo = hi;
    hi = swap;
  }
  long long want = (long long)TimeToFrameWithFPS(time, NULL, rate) + first - start;
  int32_t f = ClipSeqFrameInRange(want, lo, hi, endBehavior);

  SeqResolve r = {&p, pattern, folder, lo, hi, f, name, wanted};
  return ResolveIn(&r);
}

/*
** VideoSeqFindPatternInFilename: a pattern made from a file name: its last
** run of digits (before the extension's "." when there is one) becomes a
** "[" "#"... "]" field.  buffer (VIDEOSEQ_NAME_MAX bytes) is the work space
** and holds the pattern.  Returns a heap copy (StringFree), or null for a
** null path, a name without digits, a name ending in ".", or a pattern
** that does not fit the buffer.  Out of memory raises into the caller's
** frame.
*/
char *VideoSeqFindPatternInFilename(char *buffer, const char *path) {
  if (!path)
    return NULL;
  const char *slash = strrchr(path, '/');
  const char *nameStart = slash ? slash + 1 : path;
  size_t nameLen = strlen(nameStart);
  if (nameLen == 0 || nameStart[nameLen - 1] == '.')
    return NULL;
  const char *dot = strrchr(nameStart, '.');
  const char *end = NULL; /* one past the run's last digit */
  if (dot && dot != nameStart) {
    for (const char *c = dot; c > nameStart; c--)
      if (c[-1] >= '0' && c[-1] <= '9') {
        end = c;
        break;
      }
  }
  if (!end) {
    for (const char *c = nameStart + nameLen; c > nameStart; c--) {
      if (c[-1] >= '0' && c[-1] <= '9') {
        end = c;
        break;
      }
      if (dot && c[-1] == '.')
        return NULL;
    }
  }
  if (!end)
    return NULL;
  const char *run = end;
  while (run > nameStart && run[-1] >= '0' && run[-1] <= '9')
    run--;
  size_t digits = (size_t)(end - run);
  size_t head = (size_t)(run - path);
  size_t tail = strlen(end);
  if (head + digits + 2 + tail >= VIDEOSEQ_NAME_MAX)
    return NULL;
  memmove(buffer, path, head);
  buffer[head] = '[';
  memset(buffer + head + 1, '#', digits);
  buffer[head + 1 + digits] = ']';
  memcpy(buffer + head + 2 + digits, end, tail + 1);
  return StringCopy(buffer);
}

/*
** VideoSeqFindPatternBounds: scans the pattern's folder for the files that
** match it.  Once the pattern's field is found, first and last are set to
** -1 and then receive the lowest and highest frame numbers found.  Returns
** the number of matching files; 0 for a pattern without a valid field
** (first and last untouched) or a folder that cannot be scanned.  Does not
** take the video semaphore.  Failures of the scan raise into the caller's
** frame.
*/
int32_t VideoSeqFindPatternBounds(const char *pattern, int32_t *first, int32_t *last) {
  SeqPattern p;
  if (!pattern || ParsePattern(pattern, 0, &p) != 1)
    return 0;
  *first = -1;
  *last = -1;
  volatile int32_t found = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  FileRef *ref = PatternFolder(pattern);
  if (ref)
    CkptArm1(1, DestroyFolder, ref);
  int32_t count = ScanFolder(ref);
  int32_t lo = -1, hi = -1, n = 0;
  for (int32_t i = 0; i < count; i++) {
    FileRef *file = FileRefSubRef(ref, FILEREF_FILES | FILEREF_ORDER_NAME, i);
    const char *path = file ? FileRefPath(file) : NULL;
    size_t at, digits;
    if (!path || !MatchPath(&p, pattern, path, &at, &digits))
      continue;
    int32_t k = ReadFrame(path + at, digits);
    if (n == 0 || k < lo)
      lo = k;
    if (n == 0 || k > hi)
      hi = k;
    n++;
  }
  *first = lo;
  *last = hi;
  found = n;
  CkptEnd();
  return found;
}

/* Both evaluations of a sequence item's file name; 1 when a file was found. */
static int32_t EvalSequence(CineItem *item, CineEval *context, char *name, char *wanted) {
  name[0] = 0;
  int32_t pc = CineItemLookupChannel(item, "pattern");
  if (pc < 0)
    return 0;
  /* Text channels read in a context give their characters. */
  const char *text = (const char *)CineEvalChannelVal(context, item, pc);
  if (!text || !text[0])
    return 0;
  double fps = CineEvalChannel(context, item, CineItemLookupChannel(item, "fps"));
  int32_t first = CineEvalChannelInt(context, item, CineItemLookupChannel(item, "firstFrame"));
  int32_t last = CineEvalChannelInt(context, item, CineItemLookupChannel(item, "lastFrame"));
  int32_t start = CineEvalChannelInt(context, item, CineItemLookupChannel(item, "startFrame"));
  int32_t end = CineEvalChannelInt(context, item, CineItemLookupChannel(item, "endBehavior"));
  return VideoSeqResolvePattern(name, text, CineEvalTime(context), fps * TimeGlobalFPS(), first,
                                last, start, end, wanted, NULL) != NULL;
}

/*
** VideoSeqEvalFilename: the file a sequence item shows in the evaluation
** context, from its "pattern", "fps", "firstFrame", "lastFrame",
** "startFrame" and "endBehavior" there, into name (VIDEOSEQ_NAME_MAX
** bytes).  1 when a file was found, else 0.  Raises as
** VideoSeqResolvePattern.
*/
int32_t VideoSeqEvalFilename(CineItem *item, CineEval *context, char *name) {
  return EvalSequence(item, context, name, NULL);
}

/*
** VideoSeqActualFilename: as VideoSeqEvalFilename, also filling wanted
** (VIDEOSEQ_NAME_MAX bytes, filled only when empty on entry) with the name
** the wanted frame has in the series.
*/
int32_t VideoSeqActualFilename(CineItem *item, CineEval *context, char *name, char *wanted) {
  return EvalSequence(item, context, name, wanted);
}

/*
** VideoSeqSetNameTag: sets the slave-mode name tag (0 clears it): while it
** is set, a sequence item carrying a tag of that code shows the file the
** tag's text names.
*/
void VideoSeqSetNameTag(uint32_t tag) { clipGlobals.nameTag = tag; }
