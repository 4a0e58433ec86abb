/*
** Platform files: comparisons, type tests, attributes, folder scans,
** display texts and path forms (unit opalvnt).
**
** Attributes come from statx, so the creation time is the birth time where
** the file system keeps one; otherwise (or where statx is refused) from
** fstatat, with the last status change standing in for the creation.
*/
#include "brevik/opalfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <parlo/compare.h>

#include "brevik/afile.h"
#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/syspath.h"

static_assert(sizeof(OPAL_FileAttr) == 32, "attribute record layout");
static_assert(offsetof(OPAL_FileAttr, createLow) == 16, "attribute record layout");
static_assert(offsetof(OPAL_FileAttr, size) == 24, "attribute record layout");

/* Seconds from 1601-01-01 to 1970-01-01, and file-time units per second. */
static const int64_t kEpochDelta = 11644473600LL;
static const int64_t kTicksPerSecond = 10000000LL;

/* 1 for the root: a non-empty path of nothing but "/". */
static int IsRoot(const char *path) {
  if (!path || !*path)
    return 0;
  while (*path == '/')
    path++;
  return *path == 0;
}

/* ---- Comparison and tests ------------------------------------------------ */

int32_t OPAL_FileNCmp(const char *a, const char *b, int32_t n) {
  const unsigned char *p = (const unsigned char *)(a ? a : "");
  const unsigned char *q = (const unsigned char *)(b ? b : "");
  for (int32_t i = 0; i < n; i++) {
    int x = LowerCase(p[i]), y = LowerCase(q[i]);
    if (x != y)
      return x - y;
    if (x == 0)
      break;
  }
  return 0;
}

int32_t FilePathsEqual(const char *a, const char *b) {
  return strcmp(a ? a : "", b ? b : "") == 0;
}

int32_t FileIsAbsolute(const char *path) {
  return path && path[0] == '/';
}

/* Magic numbers of the network file systems (statfs f_type). */
static int IsNetworkFsType(unsigned long type) {
  switch (type) {
  case 0x6969UL:      /* NFS */
  case 0x517BUL:      /* SMB */
  case 0xFE534D42UL:  /* SMB2 */
  case 0xFF534D42UL:  /* CIFS */
  case 0x5346414FUL:  /* AFS */
  case 0x73757245UL:  /* Coda */
  case 0x01021997UL:  /* 9P */
  case 0x00C36400UL:  /* Ceph */
    return 1;
  default:
    return 0;
  }
}

int32_t FileIsNetworkPath(const char *path) {
  if (!path || !*path)
    return 0;
  char probe[PATH_MAX];
  size_t n = strlen(path);
  if (n >= sizeof probe)
    return 0;
  memcpy(probe, path, n + 1);
  /* A path that does not exist yet lies where its nearest folder lies. */
  for (;;) {
    struct statfs fs;
    if (statfs(probe, &fs) == 0)
      return IsNetworkFsType((unsigned long)fs.f_type);
    if (errno != ENOENT && errno != ENOTDIR)
      return 0;
    char *slash = strrchr(probe, '/');
    if (!slash)
      return statfs(".", &fs) == 0 && IsNetworkFsType((unsigned long)fs.f_type);
    if (slash == probe) {
      if (probe[1] == 0)
        return 0;
      probe[1] = 0;
    } else {
      *slash = 0;
    }
  }
}

int32_t FileTestType(const char *path) {
  if (IsRoot(path))
    return 2;
  if (!path || !*path)
    return 0;
  struct stat st;
  if (stat(path, &st) == 0)
    return S_ISDIR(st.st_mode) ? 2 : 1;
  return lstat(path, &st) == 0 ? 1 : 0;
}

int32_t FileIsSpecial(const char *path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

int32_t FileTestMode(const char *path) {
  if (FileTestType(path) == 0)
    return 0;
  return access(path, W_OK) == 0 ? 3 : 1;
}

/* ---- Attributes ----------------------------------------------------------- */

/* Stores a file time (seconds and nanoseconds since 1970) as two halves. */
static void SetFileTime(uint32_t *high, uint32_t *low, int64_t seconds, int64_t nanoseconds) {
  uint64_t ticks = (uint64_t)((seconds + kEpochDelta) * kTicksPerSecond + nanoseconds / 100);
  *high = (uint32_t)(ticks >> 32);
  *low = (uint32_t)ticks;
}

/* Seconds since 1970 of a file time held as two halves. */
static time_t FileTimeSeconds(uint32_t high, uint32_t low) {
  uint64_t ticks = ((uint64_t)high << 32) | low;
  return (time_t)((int64_t)(ticks / (uint64_t)kTicksPerSecond) - kEpochDelta);
}

/*
** Describes name relative to the folder descriptor dir (AT_FDCWD for the
** current folder); flags 0 follows a final symbolic link,
** AT_SYMLINK_NOFOLLOW does not.  0 on success, else -1 with errno set.
*/
static int DescribeAt(int dir, const char *name, int flags, OPAL_FileAttr *attr) {
  int64_t wSec, wNsec, cSec, cNsec;
  int isDir;
  uint64_t size;
  struct statx sx;
  if (statx(dir, name, flags | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    isDir = S_ISDIR(sx.stx_mode);
    size = sx.stx_size;
    wSec = sx.stx_mtime.tv_sec;
    wNsec = sx.stx_mtime.tv_nsec;
    const struct statx_timestamp *c = (sx.stx_mask & STATX_BTIME) ? &sx.stx_btime : &sx.stx_ctime;
    cSec = c->tv_sec;
    cNsec = c->tv_nsec;
  } else {
    if (errno != ENOSYS && errno != EPERM)
      return -1;
    struct stat st;
    if (fstatat(dir, name, &st, flags) != 0)
      return -1;
    isDir = S_ISDIR(st.st_mode);
    size = (uint64_t)st.st_size;
    wSec = st.st_mtim.tv_sec;
    wNsec = st.st_mtim.tv_nsec;
    cSec = st.st_ctim.tv_sec;
    cNsec = st.st_ctim.tv_nsec;
  }
  attr->type = isDir ? 2 : 1;
  attr->size = isDir ? -1.0 : (double)size;
  SetFileTime(&attr->writeHigh, &attr->writeLow, wSec, wNsec);
  SetFileTime(&attr->createHigh, &attr->createLow, cSec, cNsec);
  return 0;
}

/* The record of the root. */
static void RootAttr(OPAL_FileAttr *attr) {
  memset(attr, 0, sizeof *attr);
  attr->type = 0;
  attr->size = -1.0;
}

int32_t OPAL_FileGetAttr(const char *path, OPAL_FileAttr *attr) {
  if (IsRoot(path)) {
    RootAttr(attr);
    return 1;
  }
  if (!path || !*path)
    return 0;
  /* DescribeAt fills attr only when it succeeds. */
  return DescribeAt(AT_FDCWD, path, 0, attr) == 0 ||
         DescribeAt(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, attr) == 0;
}

static void CloseDirAction(void *dir) {
  closedir(static_cast<DIR *>(dir));
}

void OPAL_FileScanDir(const char *folder, OPAL_FileScanFunc fn, void *user) {
  DString path;
  DStringInit(&path);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CkptArm1(1, DStringFreeArm, &path);
  if (!folder) {
    OPAL_FileAttr root;
    RootAttr(&root);
    fn(user, "/", &root);
    CkptEnd();
    return;
  }
  int fd = open(*folder ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fd >= 0 ? fdopendir(fd) : NULL;
  if (!dir) {
    if (fd >= 0)
      close(fd);
    CkptEnd();
    return;
  }
  CkptArm1(1, CloseDirAction, dir);
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    const char *name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
      continue;
    OPAL_FileAttr attr;
    if (DescribeAt(fd, name, AT_SYMLINK_NOFOLLOW, &attr) != 0)
      continue; /* gone since it was listed */
    FilePathComposeDS(&path, name, folder);
    fn(user, DStringString(&path), &attr);
  }
  CkptEnd();
}

/* Formats a file time in local time as "YYYY.MM.DD hh:mm:ss". */
static void FormatLocalTime(char *text, size_t size, uint32_t high, uint32_t low) {
  time_t seconds = FileTimeSeconds(high, low);
  struct tm tm;
  if (!localtime_r(&seconds, &tm))
    memset(&tm, 0, sizeof tm);
  snprintf(text, size, "%04d.%02d.%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void OPAL_FileStringAttr(const char *path, const OPAL_FileAttr *attr, DString *out, int32_t mode) {
  if (mode == 0) {
    if (IsRoot(path)) {
      DStringSet(out, "/");
      return;
    }
    FileParseNameDS(path, out, NULL);
    if (out->buffer)
      ParloCapitalize(out->buffer, PARLO_CAP_KEEP_MIXED);
  } else if (mode == 1) {
    char written[64], created[64];
    FormatLocalTime(written, sizeof written, attr->writeHigh, attr->writeLow);
    FormatLocalTime(created, sizeof created, attr->createHigh, attr->createLow);
    DStringSet(out, strcmp(written, created) < 0 ? created : written);
  }
}

/* ---- Path forms ------------------------------------------------------------ */

char *FileStringToLocal(const char *source, char *destination) {
  const char *text = source ? source : "";
  memmove(destination, text, strlen(text) + 1);
  return destination;
}

char *FileStringFromLocal(const char *source, char *destination) {
  return FileStringToLocal(source, destination);
}

const char *FileStringToLocalDS(const char *source, DString *out) {
  DStringSet(out, source);
  return DStringString(out);
}

const char *FileStringFromLocalDS(const char *source, DString *out) {
  return FileStringToLocalDS(source, out);
}

/* The neutral and local forms are one text: a bounded copy. */
static char *CopyPathForm(char *buffer, const char *path) {
  const char *text = path ? path : "";
  size_t n = strlen(text);
  if (n >= PATH_MAX)
    buffer[0] = 0;
  else
    memmove(buffer, text, n + 1);
  return buffer;
}

char *NFileFromLocal(char *buffer, const char *path) {
  return CopyPathForm(buffer, path);
}

char *NFileToLocal(char *buffer, const char *path) {
  return CopyPathForm(buffer, path);
}

const char *NFileFromLocalDS(DString *out, const char *path) {
  return FileStringToLocalDS(path, out);
}

const char *NFileToLocalDS(DString *out, const char *path) {
  /* "project:..." means nothing until the project folder is set. */
  if (path && OPAL_FileNCmp(path, "project:", 8) == 0 && !FileSystemPath(SYSPATH_PROJECT))
    path = "";
  DStringSet(out, path);
  return DStringString(out);
}

/* ---- Hidden files and file types ------------------------------------------ */

int32_t FileSetHidden(const char *path, int32_t hidden) {
  struct stat st;
  if (!path || !*path || lstat(path, &st) != 0)
    return -1;
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  int isHidden = name[0] == '.' && name[1] != 0 && !(name[1] == '.' && name[2] == 0);
  return hidden && isHidden ? 2 : 0;
}

void MacSetFileType(const char *path, uint32_t type, uint32_t creator) {
}
