/*
** File types and the file services' start-up (unit afile).
**
** Defined types (a list, newest first), the temporary types of the class
** "$temp" (in order of addition) and the additional providers (in order of
** registration, the temporary types' own provider first), and the counted
** start and stop of the whole file layer.
*/
#include "brevik/afile.h"

#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/exotype.h"
#include "brevik/heap.h"
#include "brevik/mt.h"
#include "brevik/ord.h"
#include "brevik/port.h"
#include "brevik/tempbuf.h"
#include "brevik/vmath.h"
#include "afile/afilestate.h"

typedef struct FileTypeProvider {
  FileTypeLookupFunc lookup;
  FileTypeScanFunc scan;
} FileTypeProvider;

/* A defined type: the texts of fields 0 to 2 in field order. */
typedef struct FileTypeRecord {
  char *cls;
  char *name;
  char *field[3]; /* description, pattern, extension */
} FileTypeRecord;

/* A temporary type of the class "$temp". */
typedef struct TempType {
  char *name;
  char *field[3];
} TempType;

static const char kTempClass[] = "$temp";

static int32_t gStartCount;
static Ord gProviders; /* FileTypeProvider *, in order of registration */
static Ord gDefined;   /* FileTypeRecord *, newest first */
static Ord gTemp;      /* TempType *, in order of addition */

static void FreeProvider(void *provider) { FreeHeap(provider, sizeof(FileTypeProvider)); }

static void FreeDefined(void *element) {
  FileTypeRecord *t = (FileTypeRecord *)element;
  if (!t)
    return;
  StringFree(t->cls);
  StringFree(t->name);
  for (char *f : t->field)
    StringFree(f);
  FreeHeap(t, sizeof *t);
}

static void FreeTemp(void *element) {
  TempType *t = (TempType *)element;
  if (!t)
    return;
  StringFree(t->name);
  for (char *f : t->field)
    StringFree(f);
  FreeHeap(t, sizeof *t);
}

int32_t NFileStarted(void) { return gStartCount > 0; }

static int ValidField(int32_t field) { return field >= 0 && field <= 2; }

/* ---- Defined types ------------------------------------------------------------ */

/* The extension a pattern names: up to three ASCII letters or digits from
** its third character ("*.tga" gives "tga"). */
static void PatternExtension(const char *pattern, char out[4]) {
  size_t n = 0;
  if (pattern && strlen(pattern) > 2) {
    for (const char *p = pattern + 2; *p && n < 3; p++) {
      char c = *p;
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
        break;
      out[n++] = c;
    }
  }
  out[n] = 0;
}

/* A new defined type at the head of the list.  Raises. */
static void AddDefined(const char *cls, const char *name, const char *description,
                       const char *pattern, const char *extension) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  FileTypeRecord *t = (FileTypeRecord *)StdAlloc(sizeof *t);
  CkptArm1(0, FreeDefined, t);
  t->cls = StringCopy(cls);
  t->name = StringCopy(name);
  t->field[0] = StringCopy(description);
  t->field[1] = StringCopy(pattern);
  t->field[2] = StringCopy(extension);
  OrdInsertX(&gDefined, t, 0);
  CkptEnd();
}

int32_t FileTypeDefine(const char *cls, const char *name, const char *description,
                       const char *pattern, const char *extension) {
  if (gStartCount <= 0)
    return 0;
  char derived[4];
  PatternExtension(pattern, derived);
  AddDefined(cls, name, description, pattern, extension ? extension : derived);
  return 1;
}

static int SameText(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

/* ---- Temporary types ------------------------------------------------------------ */

void FileTypeTempAdd(const char *name, const char *description, const char *pattern,
                     const char *extension) {
  if (gStartCount <= 0)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TempType *t = (TempType *)StdAlloc(sizeof *t);
  CkptArm1(0, FreeTemp, t);
  t->name = StringCopy(name);
  t->field[0] = StringCopy(description);
  t->field[1] = StringCopy(pattern);
  t->field[2] = StringCopy(extension);
  OrdAppend(&gTemp, t);
  CkptEnd();
}

void FileTypeTempReset(void) { OrdFreeAll(&gTemp, FreeTemp); }

/* The temporary types' provider: answers for "$temp" only. */
static const char *TempLookup(const char *cls, const char *name, int32_t field) {
  if (!SameText(cls, kTempClass) || !name || !ValidField(field))
    return NULL;
  for (uint32_t i = 0; i < gTemp.count; i++) {
    const TempType *t = (const TempType *)gTemp.elements[i];
    if (!t->name) {
      if (field == 1)
        return NULL; /* the pattern search ends at a type without a name */
      continue;
    }
    if (strcmp(t->name, name) == 0)
      return t->field[field];
  }
  return NULL;
}

static int32_t TempScan(const char *cls, int32_t field, FileTypeVisitFunc visit, void *client) {
  if (!SameText(cls, kTempClass) || !visit || (field != 1 && field != 2))
    return 0;
  int32_t visited = 0;
  for (uint32_t i = 0; i < gTemp.count; i++) {
    const TempType *t = (const TempType *)gTemp.elements[i];
    if (!t->field[field])
      continue;
    visit(client, t->field[0], t->field[field], t->name);
    visited++;
  }
  return visited;
}

/* ---- Providers and lookups -------------------------------------------------------- */

void FileTypeSetAdditional(FileTypeLookupFunc lookup, FileTypeScanFunc scan) {
  if (gStartCount <= 0)
    return;
  FileTypeProvider *provider = (FileTypeProvider *)StdAlloc(sizeof *provider);
  if (!provider)
    return;
  provider->lookup = lookup;
  provider->scan = scan;
  if (CKPT_BEGIN()) {
    FreeProvider(provider);
    CkptPropagate();
    return;
  }
  OrdAppend(&gProviders, provider);
  CkptEnd();
}

int32_t FileTypeScan(const char *cls, int32_t field, FileTypeVisitFunc visit, void *client) {
  if (!cls || !visit || !ValidField(field))
    return 0;
  for (uint32_t i = 0; i < gDefined.count; i++) {
    const FileTypeRecord *t = (const FileTypeRecord *)gDefined.elements[i];
    if (SameText(t->cls, cls) && t->field[field])
      visit(client, t->field[0], t->field[field], t->name);
  }
  int32_t result = 0;
  for (uint32_t i = 0; i < gProviders.count; i++) {
    FileTypeProvider *p = (FileTypeProvider *)gProviders.elements[i];
    if (p->scan)
      result = p->scan(cls, field, visit, client);
  }
  return result;
}

/* FileTypeScan's visitor that joins the patterns with ";". */
static void JoinPattern(void *client, const char *description, const char *text, const char *name) {
  (void)description;
  (void)name;
  DStringAppendSep((DString *)client, ";", text);
}

const char *FileTypeLookup(const char *cls, const char *name, int32_t field) {
  if (!ValidField(field))
    return NULL;
  if (!name) {
    if (field != 1 || !cls)
      return NULL;
    DString joined;
    DStringInit(&joined);
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    CkptArm1(1, DStringFreeArm, &joined);
    FileTypeScan(cls, 1, JoinPattern, &joined);
    const char *copy = RollBufCopy(DStringString(&joined));
    CkptEnd();
    return copy;
  }
  for (uint32_t i = 0; i < gDefined.count; i++) {
    const FileTypeRecord *t = (const FileTypeRecord *)gDefined.elements[i];
    if (SameText(t->cls, cls) && SameText(t->name, name))
      return t->field[field];
  }
  for (uint32_t i = 0; i < gProviders.count; i++) {
    FileTypeProvider *p = (FileTypeProvider *)gProviders.elements[i];
    const char *text = p->lookup ? p->lookup(cls, name, field) : NULL;
    if (text)
      return text;
  }
  return NULL;
}

/* ---- Start and stop ----------------------------------------------------------------- */

static void StartFailed(void) { gStartCount = 0; }

/* Frees what the first start made, the last made first; armed for a failed
** start. */
static void FileLayerFree(void) {
  FileScanShutdown();
  FileRefLayerShutdown();
  SearchShutdown();
  OrdFreeAll(&gProviders, FreeProvider);
  OrdFreeAll(&gDefined, FreeDefined);
  OrdFreeAll(&gTemp, FreeTemp);
  PathAliasShutdown();
  SystemPathFreeAll();
}

/* Starts a counted unit whose start answers 1 and arms its stop. */
static void StartArmed(int32_t (*start)(void), CkptFn0 stop) {
  if (!start())
    CkptRecover(KXe_STARTUPFAILED);
  CkptArm0(0, stop);
}

int32_t NFileStartup(void) {
  if (gStartCount++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm0(0, StartFailed);
  StartArmed(PortsStartup, PortsShutdown);
  StartArmed(VMathStartup, VMathShutdown);
  StartArmed(MTStartup, MTShutdown);
  StartArmed(ExoTypeStartup, ExoTypeShutdown); /* scans hand devices a visitor */
  /* The object types live as long as the object model that saw them defined;
  ** "virtualdevice" is made a class only here, last. */
  int32_t define = GUIDClass("virtualdevice") == NULL;
  CkptArm0(0, FileLayerFree);
  SearchStartup(define);
  FileTypeSetAdditional(TempLookup, TempScan);
  FileScanStartup();
  PathAliasStartup();
  GUIDSetAlias("virtualdevice", VIRTUALDEVICE_IID_TEXT);
  FileRefLayerStartup(define);
  if (define)
    FileServiceDefine();
  GUIDSetClass(NULL, "virtualdevice");
  CkptEnd();
  return 1;
}

void NFileShutdown(void) {
  if (gStartCount <= 0 || --gStartCount > 0)
    return;
  FileLayerFree();
  ExoTypeShutdown();
  MTShutdown();
  VMathShutdown();
  PortsShutdown();
}

void NFileInitServers(void) {
  if (gStartCount > 0)
    FileRefInitServers();
}
