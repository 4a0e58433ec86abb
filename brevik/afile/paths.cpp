/*
** File names and path aliases (unit afile).
**
** Minimal versions of splitting, composing and alias resolution: the only
** aliases known here are the system path names, resolved through
** FileSystemPath.  The application-services unit completes them with its
** alias clients (application, kit and user aliases) and the remaining
** file-name operations.
**
** On this platform the local and the neutral path forms are the same text,
** so no conversion is made between them here; "/" and ":" never occur as
** trail bytes of a multi-byte character, so bytes are scanned directly.
*/
#include "brevik/afile.h"

#include <limits.h>
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/opalfile.h"
#include "brevik/syspath.h"

/*
** The system path index named by the text before the first ":" of path
** (ASCII case ignored), with that text's length through nameLength; -1
** when path has no ":" or the name is no known alias.
*/
static int32_t AliasIndex(const char *path, int32_t *nameLength) {
  const char *colon = path ? strchr(path, ':') : NULL;
  if (!colon || colon == path)
    return -1;
  size_t n = (size_t)(colon - path);
  for (int32_t i = 0; i < SYSPATH_COUNT; i++) {
    const char *name = FileSystemPathName(i);
    if (name && strlen(name) == n && CIstrncmp(name, path, (int32_t)n) == 0) {
      if (nameLength)
        *nameLength = (int32_t)n;
      return i;
    }
  }
  return -1;
}

/*
** Where path splits: the byte index of the split character through at, and
** the length of the folder part (the root's "/" and an alias's ":" belong
** to the folder).  0 when path has neither, 1 otherwise.
*/
static int SplitPoint(const char *path, size_t *at, size_t *folderLength) {
  const char *slash = strrchr(path, '/');
  if (slash) {
    *at = (size_t)(slash - path);
    *folderLength = *at == 0 ? 1 : *at;
    return 1;
  }
  int32_t n;
  if (AliasIndex(path, &n) < 0)
    return 0;
  *at = (size_t)n;
  *folderLength = (size_t)n + 1;
  return 1;
}

/* 1 when p points into the buffer of ds. */
static int Within(const DString *ds, const char *p) {
  return ds && ds->buffer && p >= ds->buffer && p < ds->buffer + ds->capacity;
}

/* The split of FileParseNameDS; copy holds path when it lies in an output.  Raises. */
static void ParseInto(const char *path, DString *name, DString *folder, DString *copy) {
  if (Within(name, path) || Within(folder, path)) {
    DStringSet(copy, path);
    path = DStringString(copy);
  }
  size_t at, folderLength = 0, nameStart = 0;
  if (SplitPoint(path, &at, &folderLength))
    nameStart = at + 1;
  if (name)
    DStringSet(name, path + nameStart);
  if (folder) {
    DStringSet(folder, "");
    DStringAppendN(folder, path, (int32_t)folderLength);
  }
}

/* Minimal version, completed by the application-services unit. */
void FileParseNameDS(const char *path, DString *name, DString *folder) {
  DString copy;
  DStringInit(&copy);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DStringFreeArm, &copy);
  ParseInto(path ? path : "", name, folder, &copy);
  CkptEnd();
}

/* Minimal version, completed by the application-services unit. */
void FileParseName(const char *path, char *name, char *folder) {
  if (!path)
    path = "";
  size_t length = strlen(path);
  if (length >= PATH_MAX) {
    if (name)
      name[0] = 0;
    if (folder)
      folder[0] = 0;
    return;
  }
  size_t at, folderLength;
  if (!SplitPoint(path, &at, &folderLength)) {
    if (name)
      memmove(name, path, length + 1);
    if (folder)
      folder[0] = 0;
    return;
  }
  /* The name first: it lies after the folder, so a shared buffer survives. */
  if (name)
    memmove(name, path + at + 1, length - at);
  if (folder) {
    memmove(folder, path, folderLength);
    folder[folderLength] = 0;
  }
}

/* 1 when folder needs a "/" before a name composed below it. */
static int NeedsSeparator(const char *folder) {
  size_t n = strlen(folder);
  if (n == 0 || folder[n - 1] == '/')
    return 0;
  int32_t aliasLength;
  if (folder[n - 1] == ':' && AliasIndex(folder, &aliasLength) >= 0 &&
      (size_t)aliasLength == n - 1)
    return 0;
  return 1;
}

/* The composition of FilePathComposeDS into joined; its result.  Raises. */
static int32_t ComposeInto(DString *joined, const char *name, const char *folder) {
  if (!name || !*name) {
    DStringSet(joined, folder);
    return 0;
  }
  if (FileIsAbsolute(name)) {
    DStringSet(joined, name);
    return 0;
  }
  DStringSet(joined, folder);
  if (NeedsSeparator(folder))
    DStringAppend(joined, "/");
  DStringAppend(joined, name);
  return 1;
}

/* Minimal version, completed by the application-services unit. */
int32_t FilePathComposeDS(DString *out, const char *name, const char *folder) {
  DString joined;
  DStringInit(&joined);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return -1;
  }
  CkptArm1(1, DStringFreeArm, &joined);
  int32_t result = ComposeInto(&joined, name, folder ? folder : "");
  /* Built apart, so name and folder may be out's own text. */
  DStringSet(out, DStringString(&joined));
  CkptEnd();
  return result;
}

/* Minimal version, completed by the application-services unit. */
int32_t FilePathCompose(char *out, const char *name, const char *folder) {
  DString joined;
  DStringInit(&joined);
  if (CKPT_BEGIN()) {
    out[0] = 0;
    CkptSuckCode(NULL);
    return -1;
  }
  CkptArm1(1, DStringFreeArm, &joined);
  int32_t result = FilePathComposeDS(&joined, name, folder);
  if (result >= 0 && DStringGetRC(&joined, out, PATH_MAX) != 0) {
    out[0] = 0;
    result = -1;
  }
  CkptEnd();
  return result;
}

/*
** The local form of a neutral path into local: a known alias with a folder
** resolved below it, anything else as NFileToLocalDS converts it.  rest is
** scratch.  Raises.
*/
static void ResolveInto(DString *local, DString *rest, const char *path) {
  int32_t nameLength;
  int32_t index = AliasIndex(path, &nameLength);
  const char *folder = index >= 0 ? FileSystemPath(index) : NULL;
  if (!folder) {
    NFileToLocalDS(local, path);
    return;
  }
  NFileToLocalDS(rest, path + nameLength + 1);
  if (FilePathComposeDS(local, DStringString(rest), folder) < 0)
    CkptRecover(KXe_FAILED);
}

/* Minimal version, completed by the application-services unit. */
char *NFileToLocalAlias(char *buffer, int32_t length, const char *path) {
  DString local, rest;
  DStringInit(&local);
  DStringInit(&rest);
  if (CKPT_BEGIN()) {
    buffer[0] = 0;
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &local);
  CkptArm1(1, DStringFreeArm, &rest);
  ResolveInto(&local, &rest, path ? path : "");
  DStringGet(&local, buffer, length < 1 ? PATH_MAX : length);
  CkptEnd();
  return buffer;
}
