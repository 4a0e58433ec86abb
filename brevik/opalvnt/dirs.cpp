/*
** Platform files: deleting, renaming, copying and making folders (unit
** opalvnt).
**
** Walks inside a folder go through descriptors (openat, fstatat and
** unlinkat without following symbolic links), so a link met inside a
** folder is removed as a link and never leads the walk anywhere else.
*/
#include "brevik/opalfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/heap.h"

int32_t FileDelete(const char *path) {
  struct stat st;
  if (!path || !*path || lstat(path, &st) != 0)
    return 0;
  if (S_ISDIR(st.st_mode))
    return rmdir(path) == 0;
  return unlink(path) == 0;
}

/*
** Cleans the folder name (relative to the descriptor parent) of its "*.tmp"
** entries and then removes it; see DirDelete.  top: the caller's folder,
** which may be reached through a symbolic link and may be missing.
*/
static int32_t CleanTmpFolder(int parent, const char *name, int top) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
  if (fd < 0)
    return top && errno == ENOENT;
  DIR *dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return 0;
  }
  int matched = 0, ok = 1;
  struct dirent *entry;
  errno = 0;
  while ((entry = readdir(dir)) != NULL) {
    const char *entryName = entry->d_name;
    if (entryName[0] == '.' || fnmatch("*.tmp", entryName, 0) != 0)
      continue;
    matched = 1;
    struct stat st;
    if (fstatat(fd, entryName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = errno == ENOENT; /* removed by someone else meanwhile */
    } else if (S_ISDIR(st.st_mode)) {
      ok = CleanTmpFolder(fd, entryName, 0);
    } else if (unlinkat(fd, entryName, 0) != 0) {
      ok = errno == ENOENT;
    }
    if (!ok)
      break;
    errno = 0;
  }
  if (ok && errno != 0)
    ok = 0; /* the listing ended in an error */
  closedir(dir);
  if (!ok)
    return 0;
  if (!matched)
    return 1;
  return unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

int32_t DirDelete(const char *folder) {
  if (!folder || !*folder)
    return 0;
  return CleanTmpFolder(AT_FDCWD, folder, 1);
}

/* Copies the rest of in to out; 0 on success. */
static int CopyBytes(int in, int out) {
  for (;;) {
    ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)1 << 30, 0);
    if (n > 0)
      continue;
    if (n == 0)
      return 0;
    if (errno == EINTR)
      continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
      return -1;
    break; /* not offered between these two: copy through a buffer */
  }
  const size_t size = 1 << 16;
  char *buffer = static_cast<char *>(AllocHeap(size));
  if (!buffer)
    return -1;
  int result = 0;
  for (;;) {
    ssize_t n = read(in, buffer, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      result = n < 0 ? -1 : 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0) {
        result = -1;
        break;
      }
      done += w;
    }
    if (result)
      break;
  }
  FreeHeap(buffer, size);
  return result;
}

int32_t FileMakeCopy(const char *source, const char *target, int32_t overwrite) {
  if (!source || !target || !*source || !*target)
    return 0;
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return 0;
  struct stat from, to;
  if (fstat(in, &from) != 0 || S_ISDIR(from.st_mode)) {
    close(in);
    return 0;
  }
  /* Without overwrite the target must not exist, not even as a link. */
  int out = open(target, O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? 0 : O_EXCL),
                 from.st_mode & 0777);
  if (out < 0) {
    close(in);
    return 0;
  }
  /* Truncating only after this test keeps a copy onto itself harmless. */
  if (fstat(out, &to) != 0 || (to.st_dev == from.st_dev && to.st_ino == from.st_ino)) {
    close(out);
    close(in);
    return 0;
  }
  int regular = S_ISREG(to.st_mode);
  int ok = (!regular || ftruncate(out, 0) == 0) && CopyBytes(in, out) == 0;
  if (ok && regular) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = from.st_mtim;
    ok = futimens(out, times) == 0;
  }
  if (close(out) != 0)
    ok = 0;
  close(in);
  if (!ok && regular)
    unlink(target);
  return ok;
}

/* The process's umask, read where it can be without changing it; 022 else. */
static mode_t CurrentUmask(void) {
  mode_t mask = 022;
  FILE *status = fopen("/proc/self/status", "re");
  if (!status)
    return mask;
  char line[256];
  unsigned int value;
  while (fgets(line, sizeof line, status))
    if (sscanf(line, "Umask: %o", &value) == 1) {
      mask = (mode_t)(value & 0777);
      break;
    }
  fclose(status);
  return mask;
}

int32_t FileMakeTemporary(const char *path, DString *out) {
  DStringClear(out);
  if (!path || !*path)
    return 0;
  static const char kSuffix[] = ".tmp";
  /* The name is made apart from out, which names a file only once the file
  ** exists: a caller that deletes what out names on failure never deletes
  ** path itself. */
  DString name;
  DStringInit(&name);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(0, DStringFreeArm, &name);
  DStringSet(&name, path);
  DStringAppend(&name, ".XXXXXX");
  DStringAppend(&name, kSuffix);
  CkptEnd();
  /* The template is the string's own buffer: mkstemps writes the name into it. */
  int fd = mkostemps(name.buffer, (int)sizeof kSuffix - 1, O_CLOEXEC);
  if (fd < 0) {
    DStringFree(&name);
    return 0;
  }
  struct stat old;
  mode_t mode = stat(path, &old) == 0 && S_ISREG(old.st_mode) ? old.st_mode & 07777 : 0666 & ~CurrentUmask();
  int ok = fchmod(fd, mode) == 0;
  if (close(fd) != 0)
    ok = 0;
  if (!ok) {
    unlink(name.buffer);
    DStringFree(&name);
    return 0;
  }
  DString previous = *out;
  *out = name;
  DStringFree(&previous);
  return 1;
}

int32_t FileRename(const char *oldPath, const char *newPath) {
  if (!oldPath || !newPath || !*oldPath || !*newPath)
    return 0;
  if (rename(oldPath, newPath) == 0)
    return 1;
  if (errno != EXDEV)
    return 0;
  struct stat st;
  if (lstat(oldPath, &st) != 0 || !S_ISREG(st.st_mode))
    return 0;
  return FileMakeCopy(oldPath, newPath, 1) && unlink(oldPath) == 0;
}

/* The result code of a failed mkdir. */
static KxResult MakeDirCode(int error) {
  switch (error) {
  case ENOENT:
    return KXe_NOTFOUND;          /* 0x80000017 */
  case EEXIST:
    return KXe_ALREADYREGISTERED; /* 0x8000001b */
  case EACCES:
  case EPERM:
    return (KxResult)0x80000009u; /* access denied */
  default:
    return KXe_FAILED;
  }
}

KxResult FileMakeDir(const char *path) {
  if (!path || !*path)
    return KXe_NOTFOUND;
  /* One "/" between names and none at the end: every "/" then marks a level. */
  char buffer[PATH_MAX];
  size_t n = 0;
  for (const char *p = path; *p; p++) {
    if (*p == '/' && n > 0 && buffer[n - 1] == '/')
      continue;
    if (n + 1 >= sizeof buffer)
      return KXe_FAILED;
    buffer[n++] = *p;
  }
  if (n > 1 && buffer[n - 1] == '/')
    n--;
  buffer[n] = 0;
  if (n == 1 && buffer[0] == '/')
    return 0;

  /* Up to the outermost missing folder: its parent is the root, the
     current folder or an existing folder. */
  size_t end = n;
  for (;;) {
    char *slash = static_cast<char *>(memrchr(buffer, '/', end));
    if (!slash || slash == buffer)
      break;
    *slash = 0;
    int32_t type = FileTestType(buffer);
    *slash = '/';
    if (type == 2)
      break;
    if (type == 1)
      return KXe_BADARG;
    end = (size_t)(slash - buffer);
  }

  /* Then down again, one level at a time. */
  for (;;) {
    buffer[end] = 0;
    if (mkdir(buffer, 0777) != 0)
      return MakeDirCode(errno);
    if (end == n)
      return 0;
    buffer[end] = '/';
    char *next = strchr(buffer + end + 1, '/');
    end = next ? (size_t)(next - buffer) : n;
  }
}
