/*
** Platform files: "file://" addresses, starting programs and handing files
** to the desktop (unit opalvnt).
**
** Programs are started with posix_spawnp and an argument vector: no shell
** and no command line is ever composed, so every word reaches the program
** exactly as the caller gave it.  The desktop is reached through xdg-open
** with a "file://" address whose bytes outside the URI's unreserved set
** are percent-escaped, as xdg-open decodes them.
**
** A started process is not waited for by the caller; a small detached
** thread collects its exit status so that no finished child stays behind
** as a zombie.
*/
#include "brevik/opalfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brevik/afile.h"
#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/dstring.h"

extern char **environ;

/* The most words FileExecute takes. */
#define EXECUTE_MAX_WORDS 128

/* ---- Addresses -------------------------------------------------------------- */

/* 1 for the bytes an address carries as they are. */
static int Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

/* Appends text, percent-escaped when escape is set.  Raises. */
static void AppendPathText(DString *out, const char *text, int escape) {
  if (!escape) {
    DStringAppend(out, text);
    return;
  }
  static const char hex[] = "0123456789ABCDEF";
  for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
    if (Unreserved(*p)) {
      DStringAppendN(out, p, 1);
    } else {
      char code[3] = {'%', hex[*p >> 4], hex[*p & 15]};
      DStringAppendN(out, code, 3);
    }
  }
}

/*
** Appends "file://" and the absolute form of path (an empty path is the
** current folder, a relative one lies below it).  Raises.
*/
static void AppendFileAddress(DString *out, const char *path, int escape) {
  DStringAppend(out, "file://");
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) {
      AppendPathText(out, cwd, escape);
      if (*path && strcmp(cwd, "/") != 0)
        DStringAppend(out, "/");
    }
  }
  AppendPathText(out, path, escape);
}

const char *FileToURL(DString *out, const char *path) {
  DString url;
  DStringInit(&url);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &url);
  AppendFileAddress(&url, path ? path : "", 0);
  /* Built apart, so path may be out's own text. */
  DStringSet(out, DStringString(&url));
  CkptEnd();
  return DStringString(out);
}

int32_t FileFromURL(DString *out, const char *text) {
  const char *found = text ? strstr(text, "file:///") : NULL;
  if (!found)
    return 0;
  DStringSet(out, found + 7);
  return 1;
}

/* ---- Starting processes --------------------------------------------------- */

static void *CollectChild(void *arg) {
  pid_t pid = (pid_t)(intptr_t)arg;
  while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
  }
  return NULL;
}

/* Collects the exit status of pid on a detached thread that takes no signals. */
static void CollectLater(pid_t pid) {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  pthread_create(&thread, &attr, CollectChild, (void *)(intptr_t)pid);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &saved, NULL);
}

/*
** Starts argv[0] (searched through PATH when it holds no "/") with argv.
** The child gets no descriptor beyond 0, 1 and 2, an empty signal mask
** and default signal actions; when not visible it leads a session of its
** own with 0, 1 and 2 on /dev/null.  0, or the errno value of the failure.
*/
static int Spawn(char *const *argv, int visible) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int error = posix_spawn_file_actions_init(&actions);
  if (error)
    return error;
  error = posix_spawnattr_init(&attr);
  if (error) {
    posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (!visible) {
    flags |= POSIX_SPAWN_SETSID;
    error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!error)
      error = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!error)
      error = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!error)
    error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, every;
  sigemptyset(&none);
  sigfillset(&every);
  if (!error)
    error = posix_spawnattr_setsigmask(&attr, &none);
  if (!error)
    error = posix_spawnattr_setsigdefault(&attr, &every);
  if (!error)
    error = posix_spawnattr_setflags(&attr, flags);
  pid_t pid;
  if (!error)
    error = posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (!error)
    CollectLater(pid);
  return error;
}

/* The local path of a neutral path into PATH_MAX bytes; 0 on failure. */
static int ResolvePath(char *local, const char *path) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  NFileToLocalAlias(local, PATH_MAX, path ? path : "");
  CkptEnd();
  return 1;
}

int32_t FileExecute(const char *const *words, int32_t visible) {
  if (!words || !words[0])
    return 0;
  int32_t count = 0;
  while (words[count])
    if (++count > EXECUTE_MAX_WORDS)
      return 0;
  char program[PATH_MAX];
  if (!ResolvePath(program, words[0]))
    return 0;
  char *argv[EXECUTE_MAX_WORDS + 1];
  argv[0] = program;
  for (int32_t i = 1; i < count; i++)
    argv[i] = const_cast<char *>(words[i]);
  argv[count] = NULL;
  int error = Spawn(argv, visible);
  if (error) {
    DBprintf("FileExecute() call to CreateProcess() failed with error code %d\n", error);
    return 0;
  }
  return 1;
}

/*
** Starts xdg-open with the address of the neutral path (aliases resolved),
** or of the folder that contains it.  1 when started.
*/
static int32_t OpenOnDesktop(const char *path, int containing) {
  char local[PATH_MAX];
  if (!ResolvePath(local, path) || !local[0])
    return 0;
  DString url;
  DStringInit(&url);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &url);
  if (containing) {
    size_t n = strlen(local);
    while (n > 1 && local[n - 1] == '/')
      local[--n] = 0;
    char *slash = strrchr(local, '/');
    if (!slash)
      local[0] = 0; /* the current folder */
    else
      slash[slash == local ? 1 : 0] = 0;
  }
  AppendFileAddress(&url, local, 1);
  char *argv[] = {const_cast<char *>("xdg-open"), url.buffer, NULL};
  int error = Spawn(argv, 1);
  CkptEnd();
  return error == 0;
}

int32_t FileRevealInFileViewer(const char *path) {
  return OpenOnDesktop(path, 1);
}

int32_t FileOpenWithDefaultApp(const char *path) {
  return OpenOnDesktop(path, 0);
}
