/*
** Configuration file records, the writer of configuration files, the
** database file and the calls on files: saving, reverting and resetting the
** user layer, basis files, exports and direct levels.
**
** A file is written whole beside its place (in a new temporary file),
** flushed to the disk and then renamed over the old one, so a failed save leaves the old
** file as it was; the database keeps its previous content as "<path>.bak".
** Texts go through the XML block writer as UTF-8, escaped as XML requires.
**
** Records are shared by path and reference count; the reader
** (confread.cpp) fills their trees and imports.
*/
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "brevik/afile.h"
#include "brevik/blk.h"
#include "brevik/ckpt.h"
#include "brevik/config.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/opalfile.h"
#include "brevik/opalpath.h"
#include "brevik/port.h"
#include "brevik/strm.h"
#include "brevik/syspath.h"
#include "confint.h"
#include "parlo/encoding.h"
#include "parlo/lang.h"

static ConfigFile *gFileHead;
static ConfigFile *gFileTail;
static int32_t gListening; /* attached to "application-events" */
static char gEventsKey;    /* the listener's key */
static char *gDatabasePath;
static char *gAppName;
static Ord gCustomBasis;         /* char *, in order added */
static Ord gBasisPaths;          /* ConfigBasisPath's texts */
static int32_t gBasisPathsValid;

static void FailLine(int32_t line, const char *a, const char *b) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "conf", (int)line, a, b);
}

/* ---- Records ------------------------------------------------------------------ */

ConfigFile *ConfFirstFile(void) { return gFileHead; }

static void UnlinkFile(ConfigFile *f) {
  if (f->prev)
    f->prev->next = f->next;
  else
    gFileHead = f->next;
  if (f->next)
    f->next->prev = f->prev;
  else
    gFileTail = f->prev;
}

static void FreeFileBody(ConfigFile *f) {
  ConfFreeGroups(&f->root);
  OrdFree(&f->imports);
  StringFree(f->path);
  StringFree(f->resolved);
  FreeHeap(f, sizeof *f);
}

static void ForgetBasisPaths(void) {
  OrdFreeAllStrings(&gBasisPaths);
  gBasisPathsValid = 0;
}

/*
** ConfFileGet: a record for path: an absolute path matches any record of
** the same path, a relative one only a record with the same parent.
*/
ConfigFile *ConfFileGet(const char *path, ConfigFile *parent) {
  if (path)
    for (ConfigFile *f = gFileHead; f; f = f->next)
      if (f->path && FilePathsEqual(f->path, path) &&
          (FileIsAbsolute(path) || f->parent == parent)) {
        f->refs++;
        return f;
      }
  ConfigFile *volatile made = NULL;
  if (CKPT_BEGIN()) {
    FreeHeap(made, sizeof(ConfigFile));
    CkptPropagate();
    return NULL;
  }
  made = (ConfigFile *)StdAlloc(sizeof(ConfigFile));
  made->path = StringCopy(path);
  CkptEnd();
  ConfigFile *f = made;
  f->parent = parent;
  f->refs = 1;
  f->type = CFILE_TYPE_UNRESOLVED;
  f->prev = gFileTail;
  if (gFileTail)
    gFileTail->next = f;
  else
    gFileHead = f;
  gFileTail = f;
  ForgetBasisPaths();
  return f;
}

/* ConfFileRelease: one reference less; at zero the record goes, releasing its imports (cycles end). */
void ConfFileRelease(ConfigFile *file) {
  if (!file || file->refs <= 0 || --file->refs > 0)
    return;
  UnlinkFile(file);
  ForgetBasisPaths();
  for (uint32_t i = 0; i < file->imports.count; i++)
    ConfFileRelease((ConfigFile *)file->imports.elements[i]);
  FreeFileBody(file);
}

void ConfFileReleaseAll(void) {
  while (gFileHead) {
    ConfigFile *f = gFileHead;
    UnlinkFile(f);
    FreeFileBody(f);
  }
  ForgetBasisPaths();
}

ConfigFile *ConfFileOfNode(const ConfigAtom *node) {
  while (node && node->group)
    node = node->group->owner;
  for (ConfigFile *f = gFileHead; node && f; f = f->next)
    if (&f->root == node)
      return f;
  return NULL;
}

/* ---- Resolving paths ---------------------------------------------------------- */

static int IsNameByte(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/*
** Replaces every "%NAME%" of ds by the environment variable's value, first
** reference first, until a reference is malformed or names an unset
** variable.  Values are not searched again.  Raises 0x80000002.
*/
static void ExpandEnvironment(DString *ds) {
  int32_t from = 0;
  for (;;) {
    const char *text = DStringString(ds);
    const char *open = strchr(text + from, '%');
    if (!open)
      return;
    const char *name = open + 1, *end = name;
    while (IsNameByte((unsigned char)*end))
      end++;
    char buffer[256];
    if (end == name || *end != '%' || (size_t)(end - name) >= sizeof buffer)
      return;
    memcpy(buffer, name, (size_t)(end - name));
    buffer[end - name] = '\0';
    const char *value = OPAL_EnvVar(buffer);
    if (!value)
      return;
    int32_t at = (int32_t)(open - text);
    int32_t length = (int32_t)strlen(value);
    DStringReplace(ds, value, at, (int32_t)(end - open + 1));
    from = at + length;
  }
}

/*
** ConfResolveFile: a skipped record resolves to nothing, a resolved one to
** its cached path.  An absolute path of something that exists is taken as
** it is, and so is any path of a record used as given (a file).  Otherwise
** the alias form is made local and "%NAME%" references replaced; what does
** not exist is made (create: a folder) or looked for beside the importing
** file.  A failure raised on the way (a system path that cannot be
** computed, out of memory) counts as nothing found.
*/
const char *ConfResolveFile(ConfigFile *file, int32_t create) {
  if (!file || !file->path || (file->flags & CFILE_SKIPPED))
    return NULL;
  if (file->resolved)
    return file->resolved;
  DString local, composed;
  DStringInit(&local);
  DStringInit(&composed);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    DBprintf("import %s: invalid filename\n", file->path);
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &local);
  CkptArm1(1, DStringFreeArm, &composed);
  const char *path = file->path;
  const char *found = NULL;
  int32_t type = FileIsAbsolute(path) ? FileTestType(path) : 0;
  if (type) {
    found = path;
  } else if (file->flags & CFILE_ASGIVEN) {
    found = path;
    type = 1;
  } else {
    NFileToLocalAliasDS(&local, path);
    ExpandEnvironment(&local);
    found = DStringString(&local);
    type = *found ? FileTestType(found) : 0;
    /* Only a folder the alias resolved is made: an alias that names no
    ** folder (a user folder that cannot be had) leaves a relative path,
    ** which is passed over, not made below the working folder. */
    if (!type && create && *found && FileIsAbsolute(found)) {
      FileMakeDir(found);
      type = FileTestType(found);
    }
    const char *beside = type || !file->parent ? NULL : ConfResolveFile(file->parent, 0);
    if (beside && *found) {
      FileParseNameDS(beside, NULL, &composed);
      FilePathComposeDS(&composed, found, DStringString(&composed));
      found = DStringString(&composed);
      type = FileTestType(found);
    }
  }
  if (!type) {
    DBprintf("import %s: invalid filename\n", path);
    CkptEnd();
    return NULL;
  }
  file->resolved = StringCopy(found);
  file->type = type == 2 ? CFILE_TYPE_FOLDER : CFILE_TYPE_FILE;
  CkptEnd();
  return file->resolved;
}

/* ---- The save at "application-events", start and stop ------------------------ */

#define APP_EVENT_SAVE 5

static void SaveOnEvent(void) { ConfigSave(); }

static void AppEvents(void *key, void *clientData, uint32_t event, uint64_t data) {
  if (event == APP_EVENT_SAVE)
    ConfDropFailure(SaveOnEvent);
}

void ConfFilesStartup(void) {
  gListening = GlobalPortAttach("application-events", &gEventsKey, AppEvents);
  ConfKitsStartup();
}

void ConfFilesShutdown(void) {
  if (gListening)
    GlobalPortDetach("application-events", &gEventsKey);
  gListening = 0;
}

void ConfForgetDatabase(void) {
  StringFree(gDatabasePath);
  StringFree(gAppName);
  gDatabasePath = gAppName = NULL;
  OrdFreeAllStrings(&gCustomBasis);
  ForgetBasisPaths();
  ConfKitsForgetSettings();
}

/* ---- The database and its names ---------------------------------------------- */

const char *ConfAppName(void) { return gAppName; }

/*
** ConfigGenerateName: see config.h.  Failures (out of memory, a "prefs"
** folder that cannot be computed) pass to the caller's frame.
*/
void ConfigGenerateName(DString *ds, const char *name, const char *suffix, const char *folder) {
  if (!ds)
    return;
  int32_t given = folder && *folder && FileIsAbsolute(folder);
  int32_t type = given ? FileTestType(folder) : 0;
  if (given && type != 2) {
    DStringSet(ds, folder);
    return;
  }
  DString file;
  DStringInit(&file);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DStringFreeArm, &file);
  DStringSet(&file, name ? name : "");
  DStringAppend(&file, suffix ? suffix : "");
  DStringUpperCase(&file);
  DStringAppend(&file, ".CFG");
  const char *dir = type == 2 ? folder : FileSystemPath(SYSPATH_PREFS);
  FilePathComposeDS(ds, DStringString(&file), dir ? dir : "");
  CkptEnd();
}

/* ConfigSetDatabase: see config.h.  Out of memory leaves the names as they were. */
void ConfigSetDatabase(const char *appName, const char *suffix, const char *folder) {
  DString path, dir;
  DStringInit(&path);
  DStringInit(&dir);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CkptArm1(1, DStringFreeArm, &path);
  CkptArm1(1, DStringFreeArm, &dir);
  if (folder && *folder) {
    if (FileTestType(folder) == 2) {
      FileSetSystemPath(SYSPATH_PREFS, folder);
    } else {
      FileParseNameDS(folder, NULL, &dir);
      FileSetSystemPath(SYSPATH_PREFS, DStringString(&dir));
    }
  }
  ConfigGenerateName(&path, appName, suffix, folder);
  char *name = StringCopy(appName);
  CkptArm1(0, StringFreeArm, name);
  char *copy = StringCopy(DStringString(&path));
  CkptEnd();
  StringFree(gAppName);
  StringFree(gDatabasePath);
  gAppName = name;
  gDatabasePath = copy;
}

const char *ConfigGetDatabase(void) { return gDatabasePath; }

/* ConfigAddCustomBasisPath: see config.h.  Out of memory adds nothing. */
void ConfigAddCustomBasisPath(const char *path) {
  if (!path)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  OrdAppendString(&gCustomBasis, path);
  CkptEnd();
}

int32_t ConfigHasUserConfig(void) { return gConfNoUserDatabase ? 0 : 1; }

static void RestoreFlags(void *file, int32_t flags) { ((ConfigFile *)file)->flags |= (uint32_t)flags; }

void ConfAddCustomBasis(ConfigFile *file) {
  uint32_t held = file->flags & (CFILE_READ | CFILE_ASGIVEN);
  file->flags &= ~held;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm2PI(1, RestoreFlags, file, (int32_t)held);
  for (uint32_t i = 0; i < gCustomBasis.count; i++)
    ConfAddBasis(file, (const char *)gCustomBasis.elements[i], BASIS_NOIMPORT);
  CkptEnd();
}

/* The standard basis folders of a first run, in merge order. */
static const struct {
  const char *alias;
  int32_t special; /* ParloSpecial code of the folder below it, or 0 */
  uint32_t flags;
} kStandardBasis[] = {
    {"resource:", 0, BASIS_SYSTEM}, {"module:", 6, BASIS_SYSTEM}, {"user:", PARLO_SPECIAL_CONFIGS, BASIS_CREATE},
    {"configs:", 0, 0},             {"user:", PARLO_SPECIAL_SCRIPTS, BASIS_CREATE}, {"scripts:", 0, 0},
    {"user:", PARLO_SPECIAL_KITS, BASIS_CREATE}, {"userkits:", 0, BASIS_CREATE},
    {"content:", PARLO_SPECIAL_KITS, BASIS_CREATE}, {"kits:", 0, 0},
};

/*
** ConfOpenDatabaseFiles: without a database file on disk (a first run),
** or in safe mode, the standard folders become the database's imports and
** the database is not read.
*/
void ConfOpenDatabaseFiles(ConfigFile *top) {
  if (top->path && (FileTestType(top->path) == 0 || ConfSafeMode())) {
    top->flags |= CFILE_READ | CFILE_ASGIVEN;
    gConfNoUserDatabase = 1;
    DString path;
    DStringInit(&path);
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    CkptArm1(1, DStringFreeArm, &path);
    for (const auto &basis : kStandardBasis) {
      const char *below = basis.special ? ParloSpecial(basis.special) : NULL;
      DStringSet(&path, basis.alias);
      if (below && *below)
        FilePathComposeDS(&path, below, basis.alias);
      ConfAddBasis(top, DStringString(&path), basis.flags);
    }
    CkptEnd();
  }
  ConfAddCustomBasis(top);
  ConfReadAll();
}

/* ---- Writing ----------------------------------------------------------------- */

static const BlkDef kRootDef = {1009, "configuration"};
static const BlkDef kAtomDef = {1, "atom"};
static const BlkDef kHashDef = {2, "hash"};
static const BlkDef kListDef = {3, "list"};
static const BlkDef kImportDef = {4, "import"};
static const BlkDef kNokitDef = {9, "nokit"};
static const BlkDef kTypeDef = {1, "type"};
static const BlkDef kKeyDef = {2, "key"};
static const BlkDef kValDef = {3, "val"};

/* Flags of WriteConfigFile. */
#define WRITE_NOKITS 1 /* "nokit" elements for the disabled kits */
#define WRITE_BACKUP 2 /* the old file is kept as "<path>.bak" */

static int32_t IsWritten(const ConfigAtom *node);

/* Whether a node below node is written. */
static int32_t HasChildNodes(const ConfigAtom *node) {
  for (const ConfigGroup *g = node->groupHead; g; g = g->next)
    for (const ConfigAtom *a = g->head; a; a = a->next)
      if (IsWritten(a))
        return 1;
  return 0;
}

/* A node is written when it has a value or a node below it is written. */
static int32_t IsWritten(const ConfigAtom *node) { return node->value || HasChildNodes(node); }

/* The length of the well-formed UTF-8 character at p (not a surrogate, at most U+10FFFF), or 0. */
static int32_t UTF8Length(const unsigned char *p) {
  unsigned char c = p[0];
  int32_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  for (int32_t i = 1; i < n; i++)
    if ((p[i] & 0xC0) != 0x80)
      return 0;
  if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F) || (c == 0xF0 && p[1] < 0x90) ||
      (c == 0xF4 && p[1] > 0x8F))
    return 0;
  return n;
}

/* Code points of the bytes 0x80 to 0x9F of Windows-1252 (the five it leaves free keep their value). */
static const uint16_t kWestern80[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

/*
** The text as the file can hold it, in scratch when it differs: texts are
** UTF-8, and a byte that begins no well-formed UTF-8 character is taken as
** the Western language's own form (Windows-1252) and converted, so the file
** stays well-formed and the byte reads back as the character it stood for.
** Control bytes XML cannot hold (all below 32 but tab, line feed and
** carriage return) are left out.  Raises 0x80000002.
*/
const char *ConfFileText(const char *text, DString *scratch) {
  const unsigned char *p = (const unsigned char *)(text ? text : "");
  size_t n = 0;
  while (p[n] && (p[n] >= 32 || p[n] == '\t' || p[n] == '\n' || p[n] == '\r') && UTF8Length(p + n))
    n += (size_t)UTF8Length(p + n);
  if (!p[n])
    return (const char *)p;
  /* The length is kept (the buffer growing by doubling): a long text costs linear time. */
  int32_t at = DStringSetRun(scratch, 0, p, (int32_t)n);
  for (p += n; *p;) {
    int32_t length = UTF8Length(p);
    if (*p < 32 && *p != '\t' && *p != '\n' && *p != '\r') {
      p++;
    } else if (length) {
      at = DStringSetRun(scratch, at, p, length);
      p += length;
    } else {
      uint32_t cp = *p >= 0xA0 ? *p : kWestern80[*p - 0x80];
      char out[3];
      int32_t k = cp < 0x800 ? 2 : 3;
      if (k == 2) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
      } else {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
      }
      at = DStringSetRun(scratch, at, out, k);
      p++;
    }
  }
  DStringSetChar(scratch, at, 0);
  return DStringString(scratch);
}

/* One string of the open element or attribute, as the file can hold it.  Raises. */
static void WriteText(BlkWrite w, const char *text, DString *scratch) {
  BlkWriteString(w, ConfFileText(text, scratch));
}

/* An import's path: the reader drops one trailing "/" or "\" from a path
** longer than one character, so such a path that still ends with one is
** written with it doubled and reads back the same. */
static void WriteImportPath(BlkWrite w, const char *path, DString *scratch) {
  const char *text = ConfFileText(path, scratch);
  const size_t n = strlen(text);
  if (n > 1 && (text[n - 1] == '/' || text[n - 1] == '\\')) {
    const char separator = text[n - 1];
    if (text != DStringString(scratch))
      DStringSet(scratch, text);
    DStringAppendN(scratch, &separator, 1);
    text = DStringString(scratch);
  }
  BlkWriteString(w, text);
}

static void WriteAttribute(BlkWrite w, const BlkDef *def, const char *text, DString *scratch) {
  BlkWriteBlock(w, def, BLKOPEN_ATTR);
  WriteText(w, text, scratch);
  BlkWriteEnd(w);
}

/* A value that is one line break: as element text the writer's layout would follow it. */
static int32_t IsLineBreak(const char *text) {
  return (text[0] == '\n' || text[0] == '\r') && text[1] == '\0';
}

/*
** Writes the nodes below node: one element a node, the value as its text
** or, with children (or when it is a single line break), as "val".  A node
** with neither a value nor a node below it that is written is left out.
*/
static void WriteNodes(BlkWrite w, const ConfigAtom *node, DString *scratch) {
  for (const ConfigGroup *g = node->groupHead; g; g = g->next)
    for (const ConfigAtom *a = g->head; a; a = a->next) {
      int32_t children = HasChildNodes(a);
      if (!a->value && !children)
        continue;
      const BlkDef *def = g->parm->type == CONFIG_HASH   ? &kHashDef
                          : g->parm->type == CONFIG_LIST ? &kListDef
                                                         : &kAtomDef;
      BlkWriteBlock(w, def, 0);
      WriteAttribute(w, &kTypeDef, g->parm->name, scratch);
      if (g->parm->type == CONFIG_HASH)
        WriteAttribute(w, &kKeyDef, a->key ? a->key : "", scratch);
      const char *value = a->value ? ConfFileText(a->value, scratch) : NULL;
      if (children || IsLineBreak(value)) {
        if (value)
          WriteAttribute(w, &kValDef, value, scratch);
        WriteNodes(w, a, scratch);
      } else {
        BlkWriteString(w, value);
      }
      BlkWriteEnd(w);
    }
}

typedef struct NokitWrite {
  BlkWrite w;
  DString *scratch;
} NokitWrite;

static void WriteNokit(void *data, const char *name) {
  NokitWrite *nw = (NokitWrite *)data;
  BlkWriteBlock(nw->w, &kNokitDef, 0);
  WriteText(nw->w, name, nw->scratch);
  BlkWriteEnd(nw->w);
}

static void DestroyWriter(void *w) { BlkWriteDestroy((BlkWrite)w); }
static void DestroyScratch(void *ds) { DStringDestroy((DString *)ds); }
static void ReleaseFileArm(void *file) { ConfFileRelease((ConfigFile *)file); }
static void DestroyStream(void *s) { StrmWriteDestroy((StrmWrite *)s); }

/* Sets a writer's text encodings: texts are UTF-8 and written as such. */
static void WriteUTF8(BlkWrite w) {
  if (KX_FAILED(XCOM_METHOD(w, BLKWRITE_SLOT_ENCFROM, BlkWriteSetFunc)(w, PARLO_ENCODING_UTF8)) ||
      KX_FAILED(XCOM_METHOD(w, BLKWRITE_SLOT_ENCTO, BlkWriteSetFunc)(w, PARLO_ENCODING_UTF8)))
    CkptRecover(KXe_OUTOFMEMORY);
}

/*
** Writes the XML of the file into the open stream s: the root
** "configuration", the "nokit" elements (WRITE_NOKITS), an "import"
** element for every import of file not marked otherwise, then the tree
** below root.  Failures are raised.
*/
static void WriteXml(StrmWrite *s, const ConfigFile *file, const ConfigAtom *root, int32_t flags) {
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_XMLFILE);
  if (!w)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, DestroyWriter, w);
  WriteUTF8(w);
  DString *scratch = DStringCreate();
  if (!scratch)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyScratch, scratch);
  BlkWriteBlock(w, &kRootDef, 0);
  NokitWrite nokits = {w, scratch};
  if (flags & WRITE_NOKITS)
    ConfKitEachDisabled(WriteNokit, &nokits);
  for (uint32_t i = 0; i < file->imports.count; i++) {
    const ConfigFile *import = (const ConfigFile *)file->imports.elements[i];
    if (import->flags & CFILE_NOIMPORT)
      continue;
    BlkWriteBlock(w, &kImportDef, 0);
    WriteImportPath(w, import->path, scratch);
    BlkWriteEnd(w);
  }
  WriteNodes(w, root, scratch);
  if (KX_FAILED(BlkWriteEnd(w)))
    CkptRecover(KXe_FAILED);
  if (KX_FAILED(s->flush(s)) || s->error)
    CkptRecover(KXe_FAILED);
}

/* Writes the XML into a new file at path, closed when it returns.  Raises. */
static void WriteTemp(const char *path, const ConfigFile *file, const ConfigAtom *root, int32_t flags) {
  StrmWrite *s = FileStrmWriteText(path);
  if (!s)
    CkptRecover(KXe_FAILED);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DestroyStream, s);
  WriteXml(s, file, root, flags);
  CkptEnd();
}

/* Flushes the file's data to the disk: 1, or 0 when that failed. */
static int32_t SyncFile(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  int ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

/* Flushes the folder holding path (its new name) to the disk, as far as it can. */
static void SyncFolder(const DString *folder) {
  int fd = open(DStringLength(folder) ? DStringString(folder) : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

/* The old file becomes the backup: a second name of it where the file system allows, else a copy. */
static void KeepBackup(const char *path, const char *backup) {
  if (link(path, backup) != 0)
    FileMakeCopy(path, backup, 1);
}

static void DeleteFileArm(void *path) { FileDelete((const char *)path); }

/*
** Writes the file at path: the XML goes into a new temporary file beside it
** (FileMakeTemporary: never a file that exists), which is flushed to the
** disk and then renamed over path.  With WRITE_BACKUP the old file
** (when there is one) is kept as "<path>.bak" first, replacing the last
** backup; the old file itself stays in place until the rename, so a failed
** write leaves it as it was.  A path that is not a regular file (a device,
** a pipe: FileIsSpecial) is written as it stands, without a backup, since a
** rename would put a file in its place.  1 written; 0 (logged) when it
** could not be.
*/
static int32_t WriteConfigFile(const ConfigFile *file, const ConfigAtom *root, const char *path,
                               int32_t flags) {
  DString temp, other;
  DStringInit(&temp);
  DStringInit(&other);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    DBLprintf(1, "CONF: can't write file <%s>\n", path);
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &temp);
  CkptArm1(1, DStringFreeArm, &other);
  if (FileIsSpecial(path)) {
    WriteTemp(path, file, root, flags);
    CkptEnd();
    return 1;
  }
  if (!FileMakeTemporary(path, &temp))
    CkptRecover(KXe_FAILED);
  CkptArm1(0, DeleteFileArm, (void *)DStringString(&temp));
  WriteTemp(DStringString(&temp), file, root, flags);
  if (!SyncFile(DStringString(&temp)))
    CkptRecover(KXe_FAILED);
  if ((flags & WRITE_BACKUP) && FileTestType(path) == 1) {
    DSprintf(&other, "%s.bak", path);
    if (FileTestType(DStringString(&other)) == 0 || FileDelete(DStringString(&other)))
      KeepBackup(path, DStringString(&other));
  }
  if (!FileRename(DStringString(&temp), path))
    CkptRecover(KXe_FAILED);
  FileParseNameDS(path, NULL, &other);
  SyncFolder(&other);
  CkptEnd();
  return 1;
}

/* ---- Save, revert, reset, basis -------------------------------------------- */

/* The store pass after a validation, when the database level is current. */
static void StoreForSave(void) {
  if (ConfLevel() != 0)
    return;
  ConfigValidate();
  ConfStorePass();
}

static void RefreshView(void) { ConfViewChanged(1); }

/*
** ConfigSave: see config.h.  A failing sync function is stopped by its
** pass (logged) and the save goes on; running out of memory before the
** write gives 0 and writes nothing.
*/
int32_t ConfigSave(void) {
  if (ConfLocked())
    return 1;
  ConfigFile *db = ConfDatabaseFile();
  if (!db || !db->path)
    return 0;
  if (ConfSafeMode()) {
    DBLprintf(1, "CONF: safe mode: the configuration is not saved to <%s>\n", db->path);
    return 0;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  StoreForSave();
  CkptEnd();
  const char *path = ConfResolveFile(db, 0);
  if (!path || db->type == CFILE_TYPE_FOLDER)
    return 0;
  return WriteConfigFile(db, &db->root, path, WRITE_NOKITS | WRITE_BACKUP);
}

/*
** ConfigRevert: see config.h.  The merged nodes of the level go first (the
** tree they point into is replaced); a file that cannot be read keeps the
** tree it had.
*/
int32_t ConfigRevert(void) {
  ConfigFile *top = ConfTopFile();
  if (!top || !top->path)
    return 0;
  ConfDropFailure(ConfStorePass);
  ConfFreeGroups(ConfLevelRoot());
  top->flags &= ~CFILE_READ;
  ConfDropFailure(ConfReadAll);
  ConfDropFailure(RefreshView);
  return 1;
}

/*
** ConfigReset: the store pass runs, then every value of the current
** level's user layer is freed and the view rebuilt from the basis files.
** Running out of memory in the passes is dropped (the reset goes on).
*/
void ConfigReset(void) {
  ConfigFile *top = ConfTopFile();
  if (ConfLocked() || !top)
    return;
  ConfDropFailure(ConfStorePass);
  ConfFreeGroups(ConfLevelRoot()); /* its nodes point into the tree freed next */
  ConfFreeGroups(&top->root);
  ConfDropFailure(RefreshView);
  ConfDropFailure(ConfigValidate);
}

/*
** ConfigBasisAdd: the record of path (found or made) is read when it was
** not, and becomes the last import of the current level's top file.  1; 0
** for a null path, without a level or when out of memory.
*/
int32_t ConfigBasisAdd(const char *path) {
  ConfigFile *top = ConfTopFile();
  if (!path || !top)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  ConfStorePass();
  ConfigFile *file = ConfFileGet(path, NULL);
  CkptArm1(0, ReleaseFileArm, file);
  OrdIncrementMax(&top->imports, 1);
  CkptEnd();
  ConfDropFailure(ConfReadAll);
  OrdAppend(&top->imports, file); /* room was made */
  ConfDropFailure(RefreshView);
  return 1;
}

int32_t ConfigBasisCount(void) {
  ConfigFile *top = ConfTopFile();
  return top ? (int32_t)top->imports.count : 0;
}

const char *ConfigBasisByIndex(int32_t index) {
  ConfigFile *top = ConfTopFile();
  if (!top || index < 0 || (uint32_t)index >= top->imports.count)
    return NULL;
  return ((ConfigFile *)top->imports.elements[index])->path;
}

int32_t ConfigBasisRemove(void) { return 0; }

/* ConfigBasisPath: see config.h.  Out of memory leaves the list short (made again next time). */
Ord *ConfigBasisPath(void) {
  if (gBasisPathsValid)
    return &gBasisPaths;
  OrdFreeAllStrings(&gBasisPaths);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return &gBasisPaths;
  }
  for (ConfigFile *f = gFileHead; f; f = f->next)
    if ((f->flags & CFILE_FOLDER) && f->resolved)
      OrdAppendString(&gBasisPaths, f->resolved);
  gBasisPathsValid = 1;
  CkptEnd();
  return &gBasisPaths;
}

/* ---- Export marks ------------------------------------------------------------------- */

/* The file-tree node behind node (null: the current level's top file). */
static ConfigAtom *MarkTarget(ConfigAtom *node) {
  node = ConfTopRoot(node);
  return node && node->source ? node->source : node;
}

static void ClearExportUp(ConfigAtom *node) {
  for (; node; node = node->group ? node->group->owner : NULL)
    node->flags &= ~NODE_EXPORT;
}

void ConfigExportValue(ConfigAtom *node, int32_t on) {
  node = MarkTarget(node);
  if (!node)
    return;
  ConfSetFlagTree(node, NODE_EXPORT, on);
  if (!on)
    ClearExportUp(node);
}

/*
** Marks by parm from node down: on, a node of parm (every node when parm
** is null) is marked with its subtree and every other node unmarked; off, a
** node of parm is unmarked with its subtree and its ancestors.  Nodes that
** do not match are examined below.
*/
static void ExportMarkParm(ConfigAtom *node, const ConfigParm *parm, int32_t on) {
  if (!parm || NodeParm(node) == parm) {
    ConfSetFlagTree(node, NODE_EXPORT, on);
    if (!on)
      ClearExportUp(node);
    return;
  }
  if (on)
    node->flags &= ~NODE_EXPORT;
  for (ConfigGroup *g = node->groupHead; g; g = g->next)
    for (ConfigAtom *a = g->head; a; a = a->next)
      ExportMarkParm(a, parm, on);
}

void ConfigExportParm(ConfigAtom *node, ConfigParm *parm, int32_t on) {
  node = MarkTarget(node);
  if (node)
    ExportMarkParm(node, parm, on);
}

int32_t ConfigImport(void) { return 1; }

/* ---- Export ----------------------------------------------------------------------- */

/* A user node on the way down and its counterpart in the export tree (made on demand). */
typedef struct ExportSpot {
  ConfigAtom *user;
  ConfigAtom *exported;
  struct ExportSpot *up;
} ExportSpot;

/* The element of a HASH group with key, or null. */
static ConfigAtom *KeyedNode(ConfigGroup *g, const char *key) {
  for (ConfigAtom *n = g->head; n; n = n->next)
    if (strcmp(n->key ? n->key : "", key ? key : "") == 0)
      return n;
  return NULL;
}

/* The export tree's node for the spot, made with its parents when missing.  Raises 0x80000002. */
static ConfigAtom *ExportNodeOf(ExportSpot *spot) {
  if (spot->exported)
    return spot->exported;
  ConfigAtom *parent = ExportNodeOf(spot->up);
  ConfigParm *parm = NodeParm(spot->user);
  ConfigGroup *g = ConfMakeGroup(parent, parm);
  ConfigAtom *n = NULL;
  if (parm->type == CONFIG_ATOM)
    n = g->head;
  else if (parm->type == CONFIG_HASH)
    n = KeyedNode(g, spot->user->key);
  if (!n) {
    n = (ConfigAtom *)StdAlloc(sizeof *n);
    ConfLinkAfter(g, n, g->tail);
    if (parm->type == CONFIG_HASH)
      n->key = StringCopy(spot->user->key);
  }
  spot->exported = n;
  return n;
}

/*
** Moves every node marked for export below spot's user node into the
** export tree, logging (node, group, previous node) of each move in moves.
** A node the export tree already holds (an atom, a hash element of the
** same key: what the file held before) is replaced.
*/
static void MoveMarked(ExportSpot *spot, Ord *moves) {
  for (ConfigGroup *g = spot->user->groupHead; g; g = g->next) {
    ConfigAtom *a = g->head;
    while (a) {
      ConfigAtom *next = a->next;
      if (a->flags & NODE_EXPORT) {
        ConfigGroup *target = ConfMakeGroup(ExportNodeOf(spot), g->parm);
        OrdIncrementMax(moves, 3);
        ConfigAtom *old = g->parm->type == CONFIG_ATOM   ? target->head
                          : g->parm->type == CONFIG_HASH ? KeyedNode(target, a->key)
                                                         : NULL;
        if (old)
          ConfFreeNode(old);
        OrdAppend(moves, a);
        OrdAppend(moves, g);
        OrdAppend(moves, a->prev);
        ConfUnlink(a);
        ConfLinkAfter(target, a, target->tail);
      } else {
        ExportSpot below = {a, NULL, spot};
        MoveMarked(&below, moves);
      }
      a = next;
    }
  }
}

/* Puts the moved nodes back where they were, newest move first. */
static void UndoMoves(Ord *moves) {
  while (moves->count >= 3) {
    ConfigAtom *prev = (ConfigAtom *)OrdPop(moves);
    ConfigGroup *g = (ConfigGroup *)OrdPop(moves);
    ConfigAtom *a = (ConfigAtom *)OrdPop(moves);
    ConfUnlink(a);
    ConfLinkAfter(g, a, prev);
  }
}

/* Copies the groups and nodes below from to below to (a file tree: texts copied).  Raises. */
static void CopyTree(const ConfigAtom *from, ConfigAtom *to) {
  for (const ConfigGroup *g = from->groupHead; g; g = g->next) {
    ConfigGroup *tg = ConfMakeGroup(to, g->parm);
    for (const ConfigAtom *a = g->head; a; a = a->next) {
      ConfigAtom *n = (ConfigAtom *)StdAlloc(sizeof *n);
      ConfLinkAfter(tg, n, tg->tail);
      n->value = StringCopy(a->value);
      n->key = StringCopy(a->key);
      CopyTree(a, n);
    }
  }
}

typedef struct ExportState {
  ConfigAtom tree; /* what the file will hold */
  Ord moves;
  ConfigFile *file;
} ExportState;

/* Failure: the values go back to the user layer, the export tree and the reference go. */
static void ExportFailed(void *state) {
  ExportState *st = (ExportState *)state;
  UndoMoves(&st->moves);
  ConfFreeGroups(&st->tree);
  OrdFree(&st->moves);
  ConfFileRelease(st->file);
}

/* Takes the groups of from into the root of file, whose old tree is freed. */
static void TakeTree(ConfigFile *file, ConfigAtom *from) {
  ConfFreeGroups(&file->root);
  file->root.groupHead = from->groupHead;
  file->root.groupTail = from->groupTail;
  for (ConfigGroup *g = from->groupHead; g; g = g->next)
    g->owner = &file->root;
  from->groupHead = from->groupTail = NULL;
}

/*
** ConfigExport: see config.h.  The store pass runs first.  The values are
** moved into the export tree and the file written from it; only when the
** write succeeded does the file's record take the tree and the user layer
** lose the values (a failure puts them back).  With CONFIG_EXPORT_IMPORT
** the file becomes the last import of the top file (once).  The view is
** merged again afterwards.
*/
int32_t ConfigExport(const char *path, ConfigParm *parm, ConfigExportFunc fn, void *data,
                     int32_t flags) {
  ConfigFile *top = ConfTopFile();
  if (!path || !top)
    return 0;
  ExportState st;
  memset(&st, 0, sizeof st);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    if (ConfLevel() == 0)
      ConfInvalidate();
    return 0;
  }
  /* The view is held valid for the export: the store pass changed no node of it. */
  int32_t valid = ConfViewValid();
  ConfStorePass();
  if (valid)
    ConfHoldView();
  ConfigFile *file = ConfFileGet(path, NULL);
  st.file = file;
  CkptArm1(0, ExportFailed, &st);
  file->flags |= CFILE_ASGIVEN;
  if (file == top)
    CkptRecover(KXe_FAILED);
  if (flags & CONFIG_EXPORT_ADD) {
    if (!(file->flags & CFILE_READ)) {
      file->flags |= CFILE_READ;
      if (KX_FAILED(ConfReadFile(file))) {
        FailLine(__LINE__, "", "");
        CkptRecover(KXe_NOTFOUND);
      }
    }
    CopyTree(&file->root, &st.tree);
  }
  if (parm) {
    ExportMarkParm(&top->root, parm, 1);
  } else {
    ConfSetFlagTree(&top->root, NODE_EXPORT, 0);
    if (fn)
      fn(data);
  }
  ExportSpot spot = {&top->root, &st.tree, NULL};
  MoveMarked(&spot, &st.moves);
  OrdIncrementMax(&top->imports, 1);
  const char *target = ConfResolveFile(file, 0);
  if (!target || file->type == CFILE_TYPE_FOLDER || !WriteConfigFile(file, &st.tree, target, 0))
    CkptRecover(KXe_FAILED);
  /* Written: the merged view points into trees about to change, so it goes now. */
  ConfFreeGroups(ConfLevelRoot());
  ConfSetFlagTree(&st.tree, NODE_EXPORT, 0);
  TakeTree(file, &st.tree);
  file->flags |= CFILE_READ;
  OrdFree(&st.moves);
  /* Without the import flag the record stays, holding what the file holds, until shut-down. */
  if (flags & CONFIG_EXPORT_IMPORT) {
    if (OrdLookup(&top->imports, file, NULL) < 0)
      OrdAppend(&top->imports, file); /* room was made before the write; the import holds the reference */
    else
      ConfFileRelease(file); /* already an import */
  }
  CkptEnd();
  ConfDropFailure(RefreshView);
  return 1;
}

/* ---- Direct levels -------------------------------------------------------------- */

/*
** ConfigPushDirect: see config.h.  A record shared with the database (a
** basis file, the database itself, a file pushed already) is refused before
** anything changes.
*/
int32_t ConfigPushDirect(const char *path) {
  if (!path || ConfLevel() < 0)
    return 0;
  if (ConfLevel() + 1 >= CONFIG_LEVELS) {
    FailLine(__LINE__, "no direct configuration level is left for", path);
    return 0;
  }
  ConfigFile *volatile file = NULL;
  DString local;
  DStringInit(&local);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    ConfFileRelease(file);
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &local);
  file = ConfFileGet(path, NULL);
  if (file->refs != 1) {
    FailLine(__LINE__, "attempt to access basis config for direct I/O", "");
    CkptRecover(KXe_ALREADYSET);
  }
  NFileToLocalAliasDS(&local, path);
  if (!DStringLength(&local) || FileTestType(DStringString(&local)) == 0)
    file->flags |= CFILE_READ | CFILE_ASGIVEN;
  ConfAddCustomBasis(file);
  /* Popping the level writes its file: the level opens only when the file
  ** was read whole (or is new), else a failed read would be written over it. */
  if (!(file->flags & CFILE_READ)) {
    file->flags |= CFILE_READ;
    KxResult read = ConfReadFile(file);
    if (KX_FAILED(read)) {
      FailLine(__LINE__, "configuration file not read whole, not opened:", path);
      CkptRecover(read);
    }
  }
  CkptRecover(ConfReadAllCode());
  ConfPushLevel(file);
  CkptEnd();
  return 1;
}

/*
** ConfigPopDirect: see config.h.  The level is popped whether or not its
** file could be written (a failed write leaves the file on disk as it was).
*/
int32_t ConfigPopDirect(void) {
  if (ConfLevel() <= 0)
    return 0;
  ConfigFile *top = ConfTopFile();
  top->flags |= CFILE_ASGIVEN;
  const char *path = ConfResolveFile(top, 0);
  int32_t written = path && top->type != CFILE_TYPE_FOLDER && WriteConfigFile(top, &top->root, path, 0);
  ConfPopLevel();
  ConfFileRelease(top);
  return written;
}
