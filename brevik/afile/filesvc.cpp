/*
** The file services on the "global" object and the staged file list (unit
** afile).
**
** Both services are thin: each method runs the file layer's function in a
** checkpoint frame of its own and copies its text into the caller's
** buffer, so whatever is raised inside comes back as the method's result.
** The older service's buffers hold FILESVC_OLD_BUFFER bytes; its results
** are copied with that bound, never with the platform's longer one.
**
** The staged list is read whole (at most 1 MB) and split into lines here,
** so that a line holding a zero byte or 512 bytes or more is seen and ends
** the processing instead of being cut into two paths.  Both paths of a pair
** are resolved (".", ".." and links) before they are compared with their
** folders, and a source is deleted only after its copy succeeded.
*/
#include "brevik/filesvc.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "brevik/afile.h"
#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/fileref.h"
#include "brevik/filesearch.h"
#include "brevik/heap.h"
#include "brevik/opalfile.h"
#include "brevik/strm.h"
#include "brevik/syspath.h"
#include "afile/afilestate.h"

#define M(f) (XCOMMethod)(f)

static const GUID kFileSvcIID = {0x742B3D3D, 0x1151, 0x4AB7,
                                 {0xAF, 0x4F, 0x66, 0x8D, 0x18, 0x46, 0x8D, 0x7F}};
static const GUID kFileSvcOldIID = {0xD792F5C0, 0x0555, 0x4FC7,
                                    {0x83, 0x2C, 0xD2, 0x00, 0xCD, 0xA4, 0x2D, 0x97}};

static KxResult Yes(int32_t answer) { return answer ? 0 : 1; }
static KxResult Done(int32_t ok) { return ok ? 0 : KXe_FAILED; }

/* Copies a text into a caller buffer: 0, or 0x8000001e when it does not fit. */
static KxResult Out(const DString *text, char *buffer, int32_t length) {
  if (!buffer || length < 1)
    return KXe_SHORTBUFFER;
  return DStringGetRC(text, buffer, length);
}

/* ---- Methods shared by both services -------------------------------------------- */

static KxResult SvcIsAbsolute(XObject self, const char *path) {
  (void)self;
  return Yes(FileIsAbsolute(path));
}

static KxResult SvcPathsEqual(XObject self, const char *a, const char *b) {
  (void)self;
  return Yes(FilePathsEqual(a, b));
}

static KxResult SvcMakeFolder(XObject self, const char *path) {
  (void)self;
  return FileMakeDir(path);
}

static KxResult SvcTestType(XObject self, const char *path, int32_t *type) {
  (void)self;
  int32_t t = path ? FileTestType(path) : 0;
  if (type)
    *type = t;
  return t ? 0 : 1;
}

static KxResult SvcTestMode(XObject self, const char *path, int32_t *mode) {
  (void)self;
  if (mode)
    *mode = path ? FileTestMode(path) : 0;
  return 0;
}

static KxResult SvcRename(XObject self, const char *from, const char *to) {
  (void)self;
  return Done(from && to && FileRename(from, to));
}

static KxResult SvcCopy(XObject self, const char *from, const char *to, int32_t overwrite) {
  (void)self;
  return Done(from && to && FileMakeCopy(from, to, overwrite));
}

static KxResult SvcDelete(XObject self, const char *path) {
  (void)self;
  return Done(path && FileDelete(path));
}

static KxResult SvcDeleteFolder(XObject self, const char *path) {
  (void)self;
  return Done(path && DirDelete(path));
}

static KxResult SvcOpen(XObject self, const char *path) {
  (void)self;
  return Done(path && FileOpenWithDefaultApp(path));
}

static KxResult SvcReveal(XObject self, const char *path) {
  (void)self;
  return Done(path && FileRevealInFileViewer(path));
}

/* The argument vector goes to the program as it stands: no shell. */
static KxResult SvcExecute(XObject self, const char *const *words, int32_t visible, void *extra) {
  (void)self;
  (void)extra;
  return Done(words && FileExecute(words, visible));
}

/*
** The text methods: a job writes its text into out (a failure code for
** none) in a frame of its own, and the text is copied into the caller's
** buffer.  a, b and n are the method's own arguments.
*/
typedef KxResult (*TextJob)(DString *out, const char *a, const char *b, int32_t n);

static KxResult IntoBuffer(TextJob job, const char *a, const char *b, int32_t n, char *buffer,
                           int32_t length) {
  DString out;
  DStringInit(&out);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &out);
  KxResult rc = job(&out, a, b, n);
  if (rc >= 0) {
    KxResult copied = Out(&out, buffer, length);
    if (copied < 0)
      rc = copied;
  }
  CkptEnd();
  return rc;
}

static KxResult JobToURL(DString *out, const char *path, const char *, int32_t) {
  FileToURL(out, path ? path : "");
  return 0;
}

static KxResult JobFromURL(DString *out, const char *url, const char *, int32_t) {
  return (url && FileFromURL(out, url)) ? 0 : KXe_NOTFOUND;
}

/* Part 0 the folder, 1 the name, 2 the name without extension, 3 the
** extension. */
static KxResult JobPathPart(DString *out, const char *path, const char *, int32_t part) {
  if (part < 0 || part > 3)
    return KXe_BADARG;
  if (part == 3)
    return FileGetExtensionDS(path, out) ? 0 : KXe_NOTFOUND;
  if (part == 0) {
    FileParseNameDS(path, NULL, out);
    return 0;
  }
  FileParseNameDS(path, out, NULL);
  /* The path's own extension ("/a/.profile" has none) ends the name. */
  const char *dot = part == 2 ? FileExtension(path) : NULL;
  if (dot && (int32_t)strlen(dot) <= DStringLength(out))
    DStringReplace(out, "", DStringLength(out) - (int32_t)strlen(dot), INT32_MAX);
  return 0;
}

static KxResult JobCompose(DString *out, const char *name, const char *folder, int32_t) {
  if (!name || !*name || FileIsAbsolute(name))
    DB_CHECK_FAILED(AFILE_UNIT, KXe_BADARG, "compose of an absolute or empty name:", name ? name : "");
  return FilePathComposeDS(out, name, folder) < 0 ? KXe_FAILED : 0;
}

static KxResult JobSetExtension(DString *out, const char *path, const char *extension, int32_t) {
  DStringSet(out, path);
  FileSetExtensionDS(out, extension);
  return 0;
}

static KxResult JobMakeRelative(DString *out, const char *path, const char *folder, int32_t) {
  return FileMakeRelativeDS(out, path, folder) == 1 ? 0 : KXe_FAILED;
}

static KxResult JobMakeUnique(DString *out, const char *path, const char *, int32_t) {
  return FileMakeUniqueDS(out, path);
}

/* n: 0 to portable, 1 to local, 2 to local with aliases resolved. */
static KxResult JobConvert(DString *out, const char *path, const char *, int32_t how) {
  if (how == 0)
    NFileFromLocalDS(out, path ? path : "");
  else if (how == 1)
    NFileToLocalDS(out, path ? path : "");
  else
    NFileToLocalAliasDS(out, path ? path : "");
  return 0;
}

static KxResult JobSeqPattern(DString *out, const char *path, const char *, int32_t) {
  return FileSeqFindPattern(path, out) ? 0 : KXe_NOTFOUND;
}

static KxResult JobSeqFileName(DString *out, const char *pattern, const char *, int32_t frame) {
  return FileSeqGenFilename(pattern, frame, out) ? 0 : KXe_NOTFOUND;
}

static KxResult JobDateText(DString *out, const char *path, const char *, int32_t) {
  return FileDateStringDS(path, out) ? 0 : KXe_FAILED;
}

static KxResult JobParseName(DString *out, const char *path, const char *, int32_t folder) {
  FileParseNameDS(path, folder ? NULL : out, folder ? out : NULL);
  return 0;
}

static KxResult SvcToURL(XObject self, const char *path, char *buffer, int32_t length) {
  (void)self;
  return IntoBuffer(JobToURL, path, NULL, 0, buffer, length);
}

static KxResult SvcFromURL(XObject self, const char *url, char *buffer, int32_t length) {
  (void)self;
  return IntoBuffer(JobFromURL, url, NULL, 0, buffer, length);
}

static KxResult SvcFileReference(XObject self, const char *path, XObject *out) {
  (void)self;
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  FileRef *ref = FileRefCreateV(path);
  if (!ref)
    CkptRecover(KXe_NOTFOUND);
  *out = FileRefObjectCreate(ref);
  CkptEnd();
  return 0;
}

/* ---- The current service ------------------------------------------------------------ */

static KxResult CurSystemPath(XObject self, const char *name, const char **out) {
  (void)self;
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  SystemPath index = FileSystemPathIndex(name);
  if (index < 0)
    return KXe_NOTFOUND;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  const char *folder = FileSystemPath(index);
  CkptEnd();
  if (!folder || !*folder)
    return KXe_NOTFOUND;
  *out = folder;
  return 0;
}

static KxResult CurPathPart(XObject self, const char *path, int32_t part, char *buffer,
                            int32_t length) {
  (void)self;
  return IntoBuffer(JobPathPart, path, NULL, part, buffer, length);
}

static KxResult CurCompose(XObject self, const char *name, const char *folder, char *buffer,
                           int32_t length) {
  (void)self;
  return IntoBuffer(JobCompose, name, folder, 0, buffer, length);
}

static KxResult CurSetExtension(XObject self, const char *path, const char *extension,
                                char *buffer, int32_t length) {
  (void)self;
  return IntoBuffer(JobSetExtension, path, extension, 0, buffer, length);
}

static KxResult CurMakeRelative(XObject self, const char *path, const char *folder, char *buffer,
                                int32_t length) {
  (void)self;
  return IntoBuffer(JobMakeRelative, path, folder, 0, buffer, length);
}

static KxResult CurMakeUnique(XObject self, const char *path, char *buffer, int32_t length) {
  (void)self;
  return IntoBuffer(JobMakeUnique, path, NULL, 0, buffer, length);
}

static KxResult CurToPortable(XObject self, const char *path, char *buffer, int32_t length) {
  (void)self;
  return IntoBuffer(JobConvert, path, NULL, 0, buffer, length);
}

static KxResult CurToLocal(XObject self, const char *path, char *buffer, int32_t length) {
  (void)self;
  return IntoBuffer(JobConvert, path, NULL, 1, buffer, length);
}

static KxResult CurToLocalAlias(XObject self, const char *path, char *buffer, int32_t length) {
  (void)self;
  return IntoBuffer(JobConvert, path, NULL, 2, buffer, length);
}

static KxResult CurSeqPattern(XObject self, const char *path, char *buffer, int32_t length) {
  (void)self;
  return IntoBuffer(JobSeqPattern, path, NULL, 0, buffer, length);
}

static KxResult CurSeqBounds(XObject self, const char *pattern, int32_t *first, int32_t *last) {
  (void)self;
  int32_t f = -1, l = -1;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  FileSeqFindBounds(pattern, &f, &l);
  CkptEnd();
  if (first)
    *first = f;
  if (last)
    *last = l;
  return (f >= 0 && l >= 0) ? 0 : KXe_NOTFOUND;
}

static KxResult CurSeqFileName(XObject self, const char *pattern, int32_t frame, char *buffer,
                               int32_t length) {
  (void)self;
  return IntoBuffer(JobSeqFileName, pattern, NULL, frame, buffer, length);
}

static KxResult CurDateText(XObject self, const char *path, char *buffer, int32_t length) {
  (void)self;
  return IntoBuffer(JobDateText, path, NULL, 0, buffer, length);
}

static KxResult CurCreateRedirect(XObject self, XObject *out) {
  (void)self;
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = RedirectCreate();
  CkptEnd();
  return 0;
}

static KxResult CurMakeLegal(XObject self, char *text, int32_t flag) {
  (void)self;
  return FilePathMakeLegalFilename(text, flag) ? 0 : 1;
}

static XCOMMethod gCurrentMethods[] = {
    nullptr,           nullptr,             nullptr,            M(CurSystemPath),
    M(SvcIsAbsolute),  M(SvcPathsEqual),    M(CurPathPart),     M(CurCompose),
    M(CurSetExtension), M(CurMakeRelative), M(CurMakeUnique),   M(SvcMakeFolder),
    M(SvcTestType),    M(SvcTestMode),      M(SvcRename),       M(SvcCopy),
    M(SvcDelete),      M(SvcDeleteFolder),  M(SvcOpen),         M(SvcReveal),
    M(SvcExecute),     M(SvcToURL),         M(SvcFromURL),      M(CurToPortable),
    M(CurToLocal),     M(CurToLocalAlias),  M(SvcFileReference), M(CurSeqPattern),
    M(CurSeqBounds),   M(CurSeqFileName),   M(CurDateText),     M(CurCreateRedirect),
    M(CurMakeLegal)};

/* ---- The older service --------------------------------------------------------------- */

static KxResult OldSystemPath(XObject self, const char *name, const char **out) {
  (void)self;
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  SystemPath index = FileSystemPathIndex(name);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  const char *folder = index >= 0 ? FileSystemPath(index) : NULL;
  CkptEnd();
  *out = folder;
  return folder ? 0 : KXe_NOTFOUND;
}

static const char *OldDefaultFolder(XObject self, int32_t flag) {
  (void)self;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return "";
  }
  const char *folder = FileSystemDefaultIO(flag);
  CkptEnd();
  return folder;
}

static KxResult OldParseName(XObject self, const char *path, char *name, char *folder) {
  (void)self;
  KxResult rc = 0;
  if (name)
    rc = IntoBuffer(JobParseName, path, NULL, 0, name, FILESVC_OLD_BUFFER);
  if (folder && rc >= 0)
    rc = IntoBuffer(JobParseName, path, NULL, 1, folder, FILESVC_OLD_BUFFER);
  return rc;
}

/* The composition is the plain one here: an absolute or empty name stands. */
static KxResult JobComposeAny(DString *out, const char *name, const char *folder, int32_t) {
  return FilePathComposeDS(out, name, folder) < 0 ? KXe_FAILED : 0;
}

static KxResult OldCompose(XObject self, char *out, const char *name, const char *folder) {
  (void)self;
  return IntoBuffer(JobComposeAny, name, folder, 0, out, FILESVC_OLD_BUFFER);
}

static KxResult OldMakeRelative(XObject self, char *out, const char *path, const char *folder) {
  (void)self;
  return IntoBuffer(JobMakeRelative, path, folder, 0, out, FILESVC_OLD_BUFFER);
}

/* The variant is copied back, the empty text when there is none. */
static KxResult OldMakeUnique(XObject self, char *inout) {
  (void)self;
  if (!inout)
    return KXe_BADARG;
  DString out;
  DStringInit(&out);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &out);
  KxResult rc = FileMakeUniqueDS(&out, inout);
  if (rc < 0)
    DStringClear(&out);
  KxResult copied = Out(&out, inout, FILESVC_OLD_BUFFER);
  CkptEnd();
  return copied < 0 ? copied : rc;
}

static KxResult OldExtension(XObject self, const char *path, const char **out) {
  (void)self;
  const char *dot = FileExtension(path);
  if (out)
    *out = dot;
  return dot ? 0 : KXe_NOTFOUND;
}

static KxResult OldSetExtension(XObject self, char *inout, const char *extension) {
  (void)self;
  if (!inout || !extension)
    return KXe_BADARG;
  const char *dot = FileExtension(inout);
  if (dot && strcmp(dot + 1, extension) == 0)
    return 1;
  size_t keep = dot ? (size_t)(dot - inout) + 1 : strlen(inout);
  size_t n = strlen(extension);
  if (keep + (dot ? 0 : 1) + n >= FILESVC_OLD_BUFFER)
    return KXe_SHORTBUFFER;
  char *p = inout + keep;
  if (!dot)
    *p++ = '.';
  memmove(p, extension, n + 1);
  return 0;
}

/* A conversion into a fixed buffer: the empty text when it fails or does
** not fit, or for the alias form null. */
static char *OldConvert(int32_t how, char *out, const char *path) {
  if (!out)
    return NULL;
  if (IntoBuffer(JobConvert, path, NULL, how, out, FILESVC_OLD_BUFFER) >= 0)
    return out;
  out[0] = 0;
  return how == 2 ? NULL : out;
}

static char *OldToPortable(XObject self, char *out, const char *path) {
  (void)self;
  return OldConvert(0, out, path);
}

static char *OldToLocal(XObject self, char *out, const char *path) {
  (void)self;
  return OldConvert(1, out, path);
}

static char *OldToLocalAlias(XObject self, char *out, const char *path) {
  (void)self;
  return OldConvert(2, out, path);
}

static XCOMMethod gOldMethods[] = {
    nullptr,            nullptr,             nullptr,           M(OldSystemPath),
    M(OldDefaultFolder), M(SvcIsAbsolute),   M(SvcPathsEqual),  M(OldParseName),
    M(OldCompose),      M(OldMakeRelative),  M(OldMakeUnique),  M(OldExtension),
    M(OldSetExtension), M(SvcMakeFolder),    M(SvcTestType),    M(SvcTestMode),
    M(SvcRename),       M(SvcCopy),          M(SvcDelete),      M(SvcDeleteFolder),
    M(SvcOpen),         M(SvcReveal),        M(SvcExecute),     M(SvcToURL),
    M(SvcFromURL),      M(OldToPortable),    M(OldToLocal),     M(OldToLocalAlias),
    M(SvcFileReference)};

void FileServiceDefine(void) {
  XCOMAddInterface("global", &kFileSvcIID, gCurrentMethods);
  XCOMAddInterface("global", &kFileSvcOldIID, gOldMethods);
}

/* ---- The staged file list -------------------------------------------------------------- */

#define STAGED_LINE_MAX 512          /* a line of this length or more ends the list */
#define STAGED_LIST_MAX (1024 * 1024) /* the most of the list that is read */

/*
** The resolved form of an absolute path into out: "." and ".." taken out,
** then the links of its deepest existing part resolved (the rest, which
** does not exist yet, appended).  0 for a relative path or one whose ".."
** would climb above the root.
*/
static int ResolvePath(const char *path, DString *out) {
  if (!FileIsAbsolute(path))
    return 0;
  DStringSet(out, "");
  for (const char *p = path; *p;) {
    while (*p == '/')
      p++;
    size_t n = strcspn(p, "/");
    if (n == 0)
      break;
    if (n == 2 && p[0] == '.' && p[1] == '.') {
      const char *text = DStringString(out);
      const char *slash = strrchr(text, '/');
      if (!slash)
        return 0;
      DStringReplace(out, "", (int32_t)(slash - text), INT32_MAX);
    } else if (!(n == 1 && p[0] == '.')) {
      DStringAppend(out, "/");
      DStringAppendN(out, p, (int32_t)n);
    }
    p += n;
  }
  if (DStringLength(out) == 0)
    DStringSet(out, "/");
  /* The deepest part that exists, with its links resolved. */
  char real[PATH_MAX];
  size_t cut = (size_t)DStringLength(out);
  for (;;) {
    char *part = (char *)StdAlloc(cut + 1);
    memcpy(part, DStringString(out), cut);
    int found = realpath(cut ? part : "/", real) != NULL;
    FreeHeap(part, cut + 1);
    if (found)
      break;
    const char *text = DStringString(out);
    while (cut > 0 && text[cut - 1] != '/')
      cut--;
    if (cut == 0)
      return 0;
    cut--; /* before the "/" */
  }
  /* The rest is empty or begins with "/": the root gives no second one. */
  int root = strcmp(real, "/") == 0 && cut < (size_t)DStringLength(out);
  DStringReplace(out, root ? "" : real, 0, (int32_t)cut);
  return 1;
}

/* 1 when the resolved path lies inside the resolved folder ("folder/" as
** a whole prefix). */
static int Inside(const DString *path, const DString *folder) {
  const char *p = DStringString(path);
  const char *f = DStringString(folder);
  size_t n = strlen(f);
  if (n == 1 && f[0] == '/')
    return p[0] == '/' && p[1] != 0;
  return strncmp(p, f, n) == 0 && p[n] == '/' && p[n + 1] != 0;
}

/* The next line of the list: its start and length; 0 at the end. */
static int NextLine(const char **at, const char *end, const char **line, size_t *length) {
  if (*at >= end)
    return 0;
  const char *start = *at;
  const char *nl = (const char *)memchr(start, '\n', (size_t)(end - start));
  const char *stop = nl ? nl : end;
  *at = nl ? nl + 1 : end;
  size_t n = (size_t)(stop - start);
  if (n > 0 && start[n - 1] == '\r')
    n--;
  *line = start;
  *length = n;
  return 1;
}

typedef struct StagedWork {
  DString source;
  DString destination;
  DString tempFolder;
  DString kitsFolder;
  DString scratch;
} StagedWork;

static void FreeStagedArm(void *work) {
  StagedWork *w = (StagedWork *)work;
  DStringFree(&w->source);
  DStringFree(&w->destination);
  DStringFree(&w->tempFolder);
  DStringFree(&w->kitsFolder);
  DStringFree(&w->scratch);
}

/* One line as a resolved path into out; 0 when it cannot be one. */
static int LinePath(const char *line, size_t length, DString *scratch, DString *out) {
  if (length == 0 || length >= STAGED_LINE_MAX || memchr(line, 0, length))
    return 0;
  DStringSet(scratch, "");
  DStringAppendN(scratch, line, (int32_t)length);
  return ResolvePath(DStringString(scratch), out);
}

/* Applies the pairs of the list's text.  Raises. */
static void ApplyStaged(const char *data, size_t size, const char *temp, const char *kits,
                        StagedWork *w) {
  if (!ResolvePath(temp, &w->tempFolder) || FileTestType(DStringString(&w->tempFolder)) != 2)
    return;
  if (!kits || !ResolvePath(kits, &w->kitsFolder) || FileTestType(DStringString(&w->kitsFolder)) != 2)
    return; /* without a "kits" folder no pair is applied */
  const char *at = data, *end = data + size;
  const char *line1, *line2;
  size_t n1, n2;
  for (int pair = 1; NextLine(&at, end, &line1, &n1) && NextLine(&at, end, &line2, &n2); pair++) {
    if (!LinePath(line1, n1, &w->scratch, &w->source) ||
        !LinePath(line2, n2, &w->scratch, &w->destination) ||
        !Inside(&w->source, &w->tempFolder) || !Inside(&w->destination, &w->kitsFolder)) {
      DBprintf("staged files: pair %d does not move a file of {%s} into {%s}; the list ends there\n",
               pair, DStringString(&w->tempFolder), DStringString(&w->kitsFolder));
      return;
    }
    if (FileTestType(DStringString(&w->source)) != 1)
      continue; /* nothing to move */
    if (FileMakeCopy(DStringString(&w->source), DStringString(&w->destination), 1))
      FileDelete(DStringString(&w->source));
    else
      DBprintf("staged files: cannot copy {%s} to {%s}; the source is kept\n",
               DStringString(&w->source), DStringString(&w->destination));
  }
}

/* Fills block (room for size bytes) from the stream; the bytes read. */
static size_t ReadList(StrmRead *s, char *block, size_t size) {
  size_t got = 0;
  while (got < size) {
    uint32_t n = s->read(s, block + got, (int32_t)(size - got));
    if (n == 0)
      break;
    got += n;
  }
  return got;
}

static void DestroyStreamArm(void *s) { StrmReadDestroy((StrmRead *)s); }

int32_t StagedFileStartup(void) {
  StagedWork w;
  DStringInit(&w.source);
  DStringInit(&w.destination);
  DStringInit(&w.tempFolder);
  DStringInit(&w.kitsFolder);
  DStringInit(&w.scratch);
  DString list;
  DStringInit(&list);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 1;
  }
  CkptArm1(1, FreeStagedArm, &w);
  CkptArm1(1, DStringFreeArm, &list);
  const char *temp = FileSystemPath(SYSPATH_TEMP);
  if (temp && *temp) {
    const char *kits = FileSystemPath(SYSPATH_KITS);
    if (FilePathComposeDS(&list, "KxStagedFiles.txt", temp) < 0)
      CkptRecover(KXe_FAILED);
    StrmRead *s = FileStrmReadOpen(DStringString(&list), NULL);
    if (s) {
      CkptArm1(1, DestroyStreamArm, s);
      size_t size = s->left > STAGED_LIST_MAX ? STAGED_LIST_MAX : (size_t)s->left;
      char *block = (char *)StdAlloc(size + 1);
      CkptArm2PS(1, StdFreeArm, block, size + 1);
      size_t got = ReadList(s, block, size);
      ApplyStaged(block, got, temp, kits, &w);
      FileDelete(DStringString(&list));
    }
  }
  CkptEnd();
  return 1;
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef M
