/*
** Path aliases, splitting and composing (unit afile).
**
** The alias clients and user aliases, the split of a path into folder and
** file name, the composition of a name below a folder, and the resolution
** of a portable path that begins with an alias.
**
** On this platform the local and the portable path forms are the same
** text, so no conversion is made between them here; "/" and ":" never
** occur as trail bytes of a multi-byte character, so bytes are scanned
** directly.
*/
#include "brevik/afile.h"

#include <limits.h>
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "brevik/ord.h"
#include "brevik/opalfile.h"
#include "brevik/syspath.h"
#include "afile/afilestate.h"

/* ---- Alias clients ----------------------------------------------------- */

static Ord gClients;     /* PathAliasClient *, in ascending priority */
static Ord gUserAliases; /* UserPathAlias *, in order of addition */

/* The name an alias lookup wants: length bytes at text. */
typedef struct AliasWanted {
  const char *text;
  size_t length;
} AliasWanted;

/* The match of a lookup: the folder of an offer named as wanted (ASCII case
** ignored), null for any other offer and for one without a folder. */
static const char *MatchWanted(void *data, const char *name, const char *folder) {
  const AliasWanted *wanted = (const AliasWanted *)data;
  if (!folder || !name || strlen(name) != wanted->length ||
      CIstrncmp(name, wanted->text, (int32_t)wanted->length) != 0)
    return NULL;
  return folder;
}

/* The match of the user aliases' refusal: any offer named as wanted, with
** or without a folder ("" for none). */
static const char *MatchNamed(void *data, const char *name, const char *folder) {
  const char *found = MatchWanted(data, name, "");
  return (found && folder) ? folder : found;
}

/* The first result of match that a client of at most maxPriority gives, in
** list order.  Raises what a resolver raises. */
static const char *OfferUpTo(PathAliasMatchFunc match, void *data, int32_t flag,
                             int32_t maxPriority) {
  for (uint32_t i = 0; i < gClients.count; i++) {
    const PathAliasClient *client = (const PathAliasClient *)gClients.elements[i];
    if (client->priority > maxPriority)
      break;
    const char *found = client->resolver(match, data, flag);
    if (found)
      return found;
  }
  return NULL;
}

static const char *AskClients(PathAliasMatchFunc match, const char *name, size_t length,
                              int32_t flag, int32_t maxPriority) {
  AliasWanted wanted = {name, length};
  return OfferUpTo(match, &wanted, flag, maxPriority);
}

int32_t PathAliasMayMatch(PathAliasMatchFunc match, void *data, const char *name) {
  if (match != MatchWanted && match != MatchNamed)
    return 1;
  return MatchWanted(data, name, "") != NULL;
}

static int IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/* The length of the identifier that path has before its first ":", or 0
** when there is no ":" or the text before it is no identifier.  ":" is
** never a trail byte of a multi-byte character, so bytes are scanned. */
static size_t AliasNameLength(const char *path) {
  const char *colon = strchr(path, ':');
  if (!colon || !IsAsciiLetter(path[0]))
    return 0;
  for (const char *p = path + 1; p < colon; p++) {
    if (!IsAsciiLetter(*p) && !(*p >= '0' && *p <= '9') && *p != '_')
      return 0;
  }
  return (size_t)(colon - path);
}

/* The folder of the alias that begins path, with the alias name's length
** through nameLength; null when path begins with no alias.  Raises. */
static const char *LeadingAlias(const char *path, size_t *nameLength) {
  size_t n = AliasNameLength(path);
  const char *folder = n ? AskClients(MatchWanted, path, n, 0, 999) : NULL;
  if (folder && nameLength)
    *nameLength = n;
  return folder;
}

const char *PathAliasLeading(const char *path, size_t *nameLength) {
  return path ? LeadingAlias(path, nameLength) : NULL;
}

const char *PathAliasOfferAll(PathAliasMatchFunc match, void *data, int32_t flag) {
  return OfferUpTo(match, data, flag, 999);
}

static const char *UserAliasResolve(PathAliasMatchFunc match, void *data, int32_t flag) {
  (void)flag;
  for (uint32_t i = 0; i < gUserAliases.count; i++) {
    const UserPathAlias *alias = (const UserPathAlias *)gUserAliases.elements[i];
    const char *found = match(data, alias->name, alias->folder);
    if (found)
      return found;
  }
  return NULL;
}

static void FreeClient(void *client) { FreeHeap(client, sizeof(PathAliasClient)); }

static void FreeUserAlias(void *element) {
  UserPathAlias *alias = (UserPathAlias *)element;
  if (!alias)
    return;
  StringFree(alias->name);
  StringFree(alias->folder);
  FreeHeap(alias, sizeof *alias);
}

/* Adds a client at its place in the list.  Raises. */
static void AddClient(PathAliasResolveFunc resolver, int32_t priority) {
  PathAliasClient *client = (PathAliasClient *)StdAlloc(sizeof *client);
  if (!client)
    return;
  client->priority = priority;
  client->resolver = resolver;
  if (CKPT_BEGIN()) {
    FreeClient(client);
    CkptPropagate();
    return;
  }
  uint32_t at = 0;
  while (at < gClients.count &&
         ((const PathAliasClient *)gClients.elements[at])->priority <= priority)
    at++;
  OrdInsertX(&gClients, client, (int)at);
  CkptEnd();
}

void PathAliasStartup(void) {
  AddClient(SystemPathAliasResolve, 0);
  AddClient(UserAliasResolve, 100);
}

void PathAliasShutdown(void) {
  OrdFreeAll(&gClients, FreeClient);
  OrdFreeAll(&gUserAliases, FreeUserAlias);
}

void NFileAddAliasClient(PathAliasResolveFunc resolver, int32_t priority) {
  if (!resolver || !NFileStarted())
    return;
  AddClient(resolver, priority);
}

const char *NFileGetAlias(const char *name, int32_t flag) {
  if (!name)
    return NULL;
  return AskClients(MatchWanted, name, strlen(name), flag, 999);
}

/* A new user alias at the end of the list.  Raises. */
static void AppendUserAlias(const char *name, const char *folder) {
  UserPathAlias *alias = (UserPathAlias *)StdAlloc(sizeof *alias);
  if (!alias)
    return;
  alias->name = NULL;
  alias->folder = NULL;
  if (CKPT_BEGIN()) {
    FreeUserAlias(alias);
    CkptPropagate();
    return;
  }
  alias->name = StringCopy(name);
  alias->folder = StringCopy(folder);
  OrdAppend(&gUserAliases, alias);
  CkptEnd();
}

int32_t NFileSetUserAlias(const char *name, const char *folder) {
  if (!name || !NFileStarted())
    return 0;
  if (AskClients(MatchNamed, name, strlen(name), 0, 99))
    return 0; /* named like a system path, an application alias or a kit */
  int empty = !folder || !*folder;
  for (uint32_t i = 0; i < gUserAliases.count; i++) {
    UserPathAlias *alias = (UserPathAlias *)gUserAliases.elements[i];
    if (strcmp(alias->name, name) != 0)
      continue;
    if (empty) {
      OrdRemove(&gUserAliases, NULL, (int)i);
      FreeUserAlias(alias);
    } else {
      StringSwap(&alias->folder, folder);
    }
    return 1;
  }
  if (empty)
    return 1;
  if (!InternalIdentOK(name, 1, "_", NULL))
    return 0;
  AppendUserAlias(name, folder);
  return 1;
}

void NFileClearUserAliases(void) { OrdFreeAll(&gUserAliases, FreeUserAlias); }

/* ---- Splitting and composing -------------------------------------------- */

/*
** Where path splits: the byte index of the split character through at, and
** the length of the folder part (the root's "/" and an alias's ":" belong
** to the folder, and so does a "/" right after an alias: "temp:/x" lies in
** "temp:/", the root, not in the temp folder).  0 when path has neither, 1
** otherwise.  Raises what an alias lookup raises.
*/
static int SplitPoint(const char *path, size_t *at, size_t *folderLength) {
  const char *slash = strrchr(path, '/');
  size_t n;
  if (slash) {
    *at = (size_t)(slash - path);
    *folderLength = *at == 0 ? 1 : *at;
    if (*at > 0 && path[*at - 1] == ':' && LeadingAlias(path, &n) && n == *at - 1)
      *folderLength = *at + 1;
    return 1;
  }
  if (!LeadingAlias(path, &n))
    return 0;
  *at = n;
  *folderLength = n + 1;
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
  size_t aliasLength;
  if (folder[n - 1] == ':' && LeadingAlias(folder, &aliasLength) && aliasLength == n - 1)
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
** The local form of a portable path into local: a leading alias with the
** rest composed below its folder, anything else as NFileToLocalDS converts
** it.  rest is scratch.  Raises.
*/
static void ResolveInto(DString *local, DString *rest, const char *path) {
  size_t nameLength;
  const char *folder = LeadingAlias(path, &nameLength);
  if (!folder) {
    NFileToLocalDS(local, path);
    return;
  }
  NFileToLocalDS(rest, path + nameLength + 1);
  if (FilePathComposeDS(local, DStringString(rest), folder) < 0)
    CkptRecover(KXe_FAILED);
}

const char *NFileToLocalAliasDS(DString *out, const char *path) {
  DString local, rest;
  DStringInit(&local);
  DStringInit(&rest);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &local);
  CkptArm1(1, DStringFreeArm, &rest);
  /* Built apart, so path may be out's own text. */
  ResolveInto(&local, &rest, path ? path : "");
  DStringSet(out, DStringString(&local));
  CkptEnd();
  return DStringString(out);
}

char *NFileToLocalAlias(char *buffer, int32_t length, const char *path) {
  DString local;
  DStringInit(&local);
  if (CKPT_BEGIN()) {
    buffer[0] = 0;
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &local);
  NFileToLocalAliasDS(&local, path);
  DStringGet(&local, buffer, length < 1 ? PATH_MAX : length);
  CkptEnd();
  return buffer;
}
