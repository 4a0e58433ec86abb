/*
** The reader of configuration files and the basis folders they name.
**
** A file is XML read through the XML block reader: the root element
** "configuration" with its attributes ("kit", "version" and the "and" and
** "or" conditions), then "nokit" and "import" elements and the value
** elements "atom", "list" and "hash" (attributes "type", "key", "val"),
** nested to any depth.  Everything else is passed over.  Texts come out as
** UTF-8 whatever encoding the file declares.
**
** A file that cannot be read, or whose conditions reject it, is left with
** an empty tree and no imports; the reading of other files goes on.
*/
#include <dirent.h>
#include <string.h>

#include "brevik/afile.h"
#include "brevik/blk.h"
#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/opalfile.h"
#include "brevik/strm.h"
#include "brevik/undo.h"
#include "confint.h"
#include "parlo/encoding.h"

/* Element and attribute codes of the file format. */
enum {
  EL_ATOM = 1,
  EL_HASH = 2,
  EL_LIST = 3,
  EL_IMPORT = 4,
  EL_KIT = 5,
  EL_AND = 6,
  EL_OR = 7,
  EL_VERSION = 8,
  EL_NOKIT = 9,
  EL_ROOT = 1009,
  AT_TYPE = 1,
  AT_KEY = 2,
  AT_VAL = 3,
  PAD = 9999,
};

static const BlkDef kRootDefs[] = {{PAD, "-pad"}, {EL_ROOT, "configuration"}, {0, NULL}};
/* The element names; the root's attributes are looked up among them. */
static const BlkDef kElementDefs[] = {
    {PAD, "-pad"}, {EL_ATOM, "atom"}, {EL_HASH, "hash"},       {EL_LIST, "list"},   {EL_IMPORT, "import"},
    {EL_KIT, "kit"}, {EL_AND, "and"}, {EL_OR, "or"}, {EL_VERSION, "version"}, {EL_NOKIT, "nokit"}, {0, NULL}};
/* What the root holds, and what a value element holds ("kit", "and", ... as elements are passed over). */
static const BlkDef kRootBodyDefs[] = {{PAD, "-pad"},         {EL_ATOM, "atom"},   {EL_HASH, "hash"}, {EL_LIST, "list"},
                                       {EL_IMPORT, "import"}, {EL_NOKIT, "nokit"}, {0, NULL}};
static const BlkDef kValueDefs[] = {{PAD, "-pad"}, {EL_ATOM, "atom"}, {EL_HASH, "hash"}, {EL_LIST, "list"}, {0, NULL}};
static const BlkDef kAttributeDefs[] = {{PAD, "-pad"}, {AT_TYPE, "type"}, {AT_KEY, "key"}, {AT_VAL, "val"}, {0, NULL}};

/* ---- Emptying a record ---------------------------------------------------------- */

void ConfEmptyFile(ConfigFile *file) {
  ConfFreeGroups(&file->root);
  Ord imports = file->imports;
  OrdInit(&file->imports);
  for (uint32_t i = 0; i < imports.count; i++)
    ConfFileRelease((ConfigFile *)imports.elements[i]);
  OrdFree(&imports);
}

/* ---- Basis folders -------------------------------------------------------------- */

/* What a scan of a basis folder found: ".cfg" files and kit index files, as paths. */
typedef struct FolderScan {
  Ord files;
  Ord kits;
  DString index;
  int32_t failed; /* memory ran out during the scan */
} FolderScan;

static void FreeFolderScan(void *scan) {
  FolderScan *s = (FolderScan *)scan;
  OrdFreeAllStrings(&s->files);
  OrdFreeAllStrings(&s->kits);
  DStringFree(&s->index);
}

static void ScanEntry(void *user, const char *path, const OPAL_FileAttr *attr) {
  FolderScan *s = (FolderScan *)user;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    s->failed = 1;
    return;
  }
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  size_t n = strlen(name);
  if (attr->type == 1 && n > 4 && CIstrcmp(name + n - 4, ".cfg", 1) == 0)
    OrdAppendString(&s->files, path);
  /* A folder, or a link to one, is a kit when it holds "index.cfg". */
  if (FileTestType(path) == 2) {
    FilePathComposeDS(&s->index, "index.cfg", path);
    if (FileTestType(DStringString(&s->index)) == 1)
      OrdAppendString(&s->kits, DStringString(&s->index));
  }
  CkptEnd();
}

/* Appends the record of path, with flags, to the imports of parent.  Raises. */
static void AppendFound(ConfigFile *parent, const char *path, uint32_t flags) {
  OrdIncrementMax(&parent->imports, 1);
  ConfigFile *f = ConfFileGet(path, parent);
  f->flags |= flags;
  OrdAppend(&parent->imports, f);
}

/*
** Scans the basis folder for parent: its ".cfg" files, then the index
** files of its kit folders, each list in name order (so the merge order
** does not depend on the file system's), become imports of parent.
*/
static void ScanFolder(ConfigFile *parent, ConfigFile *folder) {
  DIR *probe = opendir(folder->resolved);
  if (!probe) {
    DBprintf("File_FindDir failed on %s\n", folder->resolved);
    return;
  }
  closedir(probe);
  FolderScan scan;
  memset(&scan, 0, sizeof scan);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeFolderScan, &scan);
  OPAL_FileScanDir(folder->resolved, ScanEntry, &scan);
  if (scan.failed)
    CkptRecover(KXe_OUTOFMEMORY);
  OrdSortStrings(&scan.files);
  OrdSortStrings(&scan.kits);
  for (uint32_t i = 0; i < scan.files.count; i++)
    AppendFound(parent, (const char *)scan.files.elements[i], CFILE_NOIMPORT);
  uint32_t kit = CFILE_KITINDEX | CFILE_NOIMPORT | (folder->flags & CFILE_SYSTEM);
  for (uint32_t i = 0; i < scan.kits.count; i++)
    AppendFound(parent, (const char *)scan.kits.elements[i], kit);
  CkptEnd();
}

/*
** ConfAddBasis: one trailing "/" or "\" is dropped from a path longer than
** one character.  A system parent makes the basis a system one; in safe
** mode every other basis is skipped (never resolved or read).
*/
ConfigFile *ConfAddBasis(ConfigFile *parent, const char *path, uint32_t folderFlags) {
  if (!parent || !path)
    return NULL;
  const uint32_t flags = folderFlags | ((parent->flags & CFILE_SYSTEM) ? BASIS_SYSTEM : 0u);
  DString trimmed;
  DStringInit(&trimmed);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &trimmed);
  DStringSet(&trimmed, path);
  int32_t n = DStringLength(&trimmed);
  if (n > 1 && (path[n - 1] == '/' || path[n - 1] == '\\'))
    DStringReplaceN(&trimmed, "", n - 1, 1, 0);
  AppendFound(parent, DStringString(&trimmed), 0);
  ConfigFile *f = (ConfigFile *)parent->imports.elements[parent->imports.count - 1];
  if (flags & BASIS_SYSTEM)
    f->flags |= CFILE_SYSTEM;
  else if (ConfSafeMode())
    f->flags |= CFILE_SKIPPED;
  if (flags & BASIS_NOIMPORT)
    f->flags |= CFILE_NOIMPORT;
  if (ConfResolveFile(f, (flags & BASIS_CREATE) != 0) && f->type == CFILE_TYPE_FOLDER) {
    f->flags |= CFILE_FOLDER;
    ScanFolder(parent, f);
  }
  CkptEnd();
  return f;
}

/* ---- Reading one file ---------------------------------------------------------- */

typedef struct ReadState {
  ConfigFile *file;
  BlkRead r;
  ConfigKit *accepted; /* the kit this index file loaded */
  int32_t known;       /* a condition gave a known result ... */
  int32_t result;      /* ... and this is the running result */
  int32_t appMatch;    /* a condition named the application */
  DString type, key, val, text, clean;
} ReadState;

static void FreeReadState(void *state) {
  ReadState *rs = (ReadState *)state;
  DStringFree(&rs->type);
  DStringFree(&rs->key);
  DStringFree(&rs->val);
  DStringFree(&rs->text);
  DStringFree(&rs->clean);
}

/* A failed read leaves the file empty and the kit it loaded unloaded. */
static void ReadFailed(void *state) {
  ReadState *rs = (ReadState *)state;
  ConfEmptyFile(rs->file);
  if (rs->accepted)
    rs->accepted->loaded = 0;
}

static void DestroyReader(void *r) { BlkReadDestroy((BlkRead)r); }
static void DestroyStream(void *s) { StrmReadDestroy((StrmRead *)s); }

/*
** The text of the open element or attribute into ds (empty when it holds
** none), as the writer writes it (so what was read is written back as it
** reads).  Raises.
*/
static const char *ReadText(ReadState *rs, DString *ds) {
  BlkReadStringDSx(rs->r, ds);
  const char *clean = ConfFileText(DStringString(ds), &rs->clean);
  if (clean != DStringString(ds))
    DStringSet(ds, clean);
  return DStringString(ds);
}

static void SetValue(ConfigAtom *node, const char *text) {
  char *copy = StringCopy(text);
  StringFree(node->value);
  node->value = copy;
}

static int32_t ReadNodes(ReadState *rs, ConfigAtom *node, ConfigParm *parm, int32_t atRoot);

/*
** One value element (its start tag's name just read): the node of the
** parm named by "type" below owner.  1 when a node was read, 0 when the
** element was skipped (no type, a hash without key, a parm of another
** type).  The element is left.  Raises.
*/
static int32_t ReadValue(ReadState *rs, ConfigAtom *owner, ConfigParm *ownerParm, int32_t type) {
  static const char *const kTypeNames[] = {"ATOM", "LIST", "HASH"};
  BlkRead r = rs->r;
  int32_t hasType = 0, hasKey = 0, hasVal = 0, content = 0;
  for (;;) {
    uint32_t id = BlkFindBlock(r, kAttributeDefs, BLKFIND_ATTRS);
    if (id == 0 || id == BLK_ID_ATTRSDONE) {
      content = id != 0;
      break;
    }
    DString *ds = id == AT_TYPE ? &rs->type : id == AT_KEY ? &rs->key : &rs->val;
    ReadText(rs, ds);
    BlkReadEnd(r);
    hasType |= id == AT_TYPE;
    hasKey |= id == AT_KEY;
    hasVal |= id == AT_VAL;
  }
  if (!hasType || !DStringLength(&rs->type) || (type == CONFIG_HASH && !hasKey)) {
    BlkReadEnd(r);
    return 0;
  }
  ConfigParm *parm = ConfImplyParm(ownerParm, DStringString(&rs->type), type);
  if (ConfigParmType(parm) != type) {
    DBLprintf(1, "expected %s parm: %s\n", kTypeNames[type], ConfigParmName(parm));
    DBLprintf(1, "error parsing %s\n", rs->file->resolved);
    BlkReadEnd(r);
    return 0;
  }
  ConfigGroup *g = ConfMakeGroup(owner, parm);
  ConfigAtom *node = NULL;
  if (type == CONFIG_ATOM) {
    node = g->head;
  } else if (type == CONFIG_HASH) {
    for (node = g->head; node && strcmp(node->key ? node->key : "", DStringString(&rs->key)) != 0;)
      node = node->next;
  }
  if (!node) {
    char *key = type == CONFIG_HASH ? StringCopy(DStringString(&rs->key)) : NULL;
    node = (ConfigAtom *)AllocHeap(sizeof *node);
    if (!node) {
      StringFree(key);
      CkptRecover(KXe_OUTOFMEMORY);
    }
    memset(node, 0, sizeof *node);
    node->key = key;
    ConfLinkAfter(g, node, g->tail);
  }
  if (hasVal)
    SetValue(node, DStringString(&rs->val));
  if (content) {
    if (!hasVal)
      SetValue(node, ReadText(rs, &rs->text));
    if (ReadNodes(rs, node, parm, 0) && !hasVal) {
      StringFree(node->value);
      node->value = NULL;
    }
  }
  BlkReadEnd(r);
  return 1;
}

/*
** The elements of the open one, read into node (whose parm is parm); at
** the root also "import" and "nokit".  The number of value nodes read.
*/
static int32_t ReadNodes(ReadState *rs, ConfigAtom *node, ConfigParm *parm, int32_t atRoot) {
  BlkRead r = rs->r;
  int32_t count = 0;
  for (;;) {
    uint32_t id = BlkFindBlock(r, atRoot ? kRootBodyDefs : kValueDefs, 0);
    switch (id) {
    case 0: return count;
    case EL_ATOM: count += ReadValue(rs, node, parm, CONFIG_ATOM); break;
    case EL_LIST: count += ReadValue(rs, node, parm, CONFIG_LIST); break;
    case EL_HASH: count += ReadValue(rs, node, parm, CONFIG_HASH); break;
    case EL_IMPORT:
      if (*ReadText(rs, &rs->text))
        ConfAddBasis(rs->file, DStringString(&rs->text), 0);
      BlkReadEnd(r);
      break;
    case EL_NOKIT:
      ConfKitDisable(ReadText(rs, &rs->text));
      BlkReadEnd(r);
      break;
    default: BlkReadEnd(r); break;
    }
  }
}

/* A refused or rejected file: nothing of it is read. */
static void Reject(void) { CkptRecover(CONF_E_REJECTED); }

/* The "kit" attribute of an index file: the kit is loaded, or the file refused. */
static void DeclareKit(ReadState *rs, const char *name) {
  if (!(rs->file->flags & CFILE_KITINDEX) || rs->accepted || strcmp(name, "recoil") == 0)
    Reject();
  ConfigKit *kit = ConfKitMention(name);
  if (!kit)
    Reject();
  if (kit->loaded) {
    DBLprintf(1, "kit {%s} already loaded\n", name);
    Reject();
  }
  if (!kit->enabled)
    Reject();
  kit->loaded = 1;
  rs->accepted = kit;
  FileParseNameDS(rs->file->resolved, NULL, &kit->folder);
}

/* The root's attributes, in document order; 1 when content follows the start tag.  Raises. */
static int32_t ReadRootAttributes(ReadState *rs) {
  BlkRead r = rs->r;
  for (;;) {
    uint32_t id = BlkFindBlock(r, kElementDefs, BLKFIND_ATTRS);
    if (id == 0 || id == BLK_ID_ATTRSDONE)
      return id != 0;
    const char *text = ReadText(rs, &rs->text);
    BlkReadEnd(r);
    switch (id) {
    case EL_KIT: DeclareKit(rs, text); break;
    case EL_VERSION:
      if (rs->accepted)
        DStringSet(&rs->accepted->version, text);
      break;
    case EL_AND:
    case EL_OR: {
      int32_t c = ConfCondition(text, &rs->appMatch);
      if (c < 0)
        break;
      if (!rs->known)
        rs->result = c;
      else
        rs->result = id == EL_AND ? (rs->result && c) : (rs->result || c);
      rs->known = 1;
      break;
    }
    default: Reject();
    }
  }
}

/* At the end of the root's start tag: whether the conditions let the file in. */
static void CheckConditions(ReadState *rs) {
  int32_t rejected = rs->known && !rs->result;
  if (rs->file->flags & CFILE_KITINDEX)
    rejected |= !rs->accepted || (ConfKitsMustMatch() && !rs->appMatch);
  if (!rejected)
    return;
  if (rs->accepted) {
    rs->accepted->mentioned = 0;
    ConfKitsChanged();
  }
  Reject();
}

static void SetReaderUTF8(BlkRead r) {
  if (KX_FAILED(XCOM_METHOD(r, BLKREAD_SLOT_ENCFROM, BlkReadSetFunc)(r, PARLO_ENCODING_UTF8)) ||
      KX_FAILED(XCOM_METHOD(r, BLKREAD_SLOT_ENCTO, BlkReadSetFunc)(r, PARLO_ENCODING_UTF8)))
    CkptRecover(KXe_OUTOFMEMORY);
}

/* Reads the file into its record (Reject and the open failures raise); arms in the caller's frame. */
static void ReadOne(ReadState *rs) {
  ConfigFile *file = rs->file;
  const char *path = ConfResolveFile(file, 0);
  if (!path)
    CkptRecover(CONF_E_NOFILE);
  StrmRead *s = file->type == CFILE_TYPE_FOLDER ? NULL : FileStrmReadOpen(path, NULL);
  if (!s) {
    DBprintf("CONF: can't open file <%s>\n", path);
    CkptRecover(CONF_E_NOFILE);
  }
  CkptArm1(1, DestroyStream, s);
  ConfEmptyFile(file);
  CkptArm1(0, ReadFailed, rs);
  BlkRead r = BlkReadCreate(s, BLK_FORM_XMLFILE);
  if (!r)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyReader, r);
  rs->r = r;
  SetReaderUTF8(r);
  if (BlkFindBlock(r, kRootDefs, 0) != EL_ROOT)
    return;
  int32_t content = ReadRootAttributes(rs);
  CheckConditions(rs);
  if (content) {
    UndoSuspendBegin();
    CkptArm0(1, UndoSuspendEnd);
    ReadNodes(rs, &file->root, NULL, 1);
  }
  BlkReadEnd(r);
}

/*
** ConfReadFile: reads one record's file: 0, 0x80000017 for a file that
** cannot be found or opened, 0x80000019 for one its conditions reject, or
** another failure raised while reading.  The tree is empty after a
** failure.
*/
KxResult ConfReadFile(ConfigFile *file) {
  ReadState rs;
  memset(&rs, 0, sizeof rs);
  rs.file = file;
  if (CKPT_BEGIN()) {
    KxResult code = 0;
    CkptSuckCode(&code);
    return code ? code : KXe_FAILED;
  }
  CkptArm1(1, FreeReadState, &rs);
  ReadOne(&rs);
  CkptEnd();
  return 0;
}

/*
** ConfReadAll: every record that is neither read nor a folder is read, in
** list order; records added by a read are reached too.  Reads that fail
** leave their files empty and are not repeated.  ConfReadAllCode answers
** 0x80000002 when some read ran out of memory, else 0.
*/
KxResult ConfReadAllCode(void) {
  KxResult outOfMemory = 0;
  for (;;) {
    ConfigFile *f = ConfFirstFile();
    while (f && (f->flags & (CFILE_READ | CFILE_FOLDER)))
      f = f->next;
    if (!f)
      return outOfMemory;
    f->flags |= CFILE_READ;
    if (ConfReadFile(f) == KXe_OUTOFMEMORY)
      outOfMemory = KXe_OUTOFMEMORY;
  }
}

void ConfReadAll(void) { ConfReadAllCode(); }
