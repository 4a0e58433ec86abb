/*
** Configuration file records and the calls on files: saving, reverting
** and resetting the user layer, basis files, export and direct levels.
**
** Not yet complete: the file reader (basis folders, kits and their
** conditions, imports named by files, the database file) and the database
** file itself come with the file layer's own work.  Until then records
** are held in memory: a basis added by path stays empty unless an export
** of this run filled it, the user layer of level 0 is never written, and
** direct levels cannot be opened.  What is here already is final: the
** records and their references, the writer of a file (used by the export)
** and the export's move of values into a file.
*/
#include <string.h>

#include "brevik/blk.h"
#include "brevik/ckpt.h"
#include "brevik/config.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/opalfile.h"
#include "brevik/port.h"
#include "brevik/strm.h"
#include "confint.h"

static ConfigFile *gFileHead;
static ConfigFile *gFileTail;
static int32_t gListening; /* attached to "application-events" */
static char gEventsKey;    /* the listener's key */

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
  FreeHeap(f, sizeof *f);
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
  f->prev = gFileTail;
  if (gFileTail)
    gFileTail->next = f;
  else
    gFileHead = f;
  gFileTail = f;
  return f;
}

/* ConfFileRelease: one reference less; at zero the record goes, releasing its imports (cycles end). */
void ConfFileRelease(ConfigFile *file) {
  if (!file || file->refs <= 0 || --file->refs > 0)
    return;
  UnlinkFile(file);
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
}

ConfigFile *ConfFileOfNode(const ConfigAtom *node) {
  while (node && node->group)
    node = node->group->owner;
  for (ConfigFile *f = gFileHead; node && f; f = f->next)
    if (&f->root == node)
      return f;
  return NULL;
}

/* ---- The save at "application-events" ----------------------------------------- */

#define APP_EVENT_SAVE 5

static void SaveOnEvent(void) { ConfigSave(); }

static void AppEvents(void *key, void *clientData, uint32_t event, uint64_t data) {
  if (event == APP_EVENT_SAVE)
    ConfDropFailure(SaveOnEvent);
}

void ConfFilesStartup(void) { gListening = GlobalPortAttach("application-events", &gEventsKey, AppEvents); }

void ConfFilesShutdown(void) {
  if (gListening)
    GlobalPortDetach("application-events", &gEventsKey);
  gListening = 0;
}

/* ---- Writing ----------------------------------------------------------------- */

static const BlkDef kRootDef = {1009, "configuration"};
static const BlkDef kAtomDef = {1, "atom"};
static const BlkDef kHashDef = {2, "hash"};
static const BlkDef kListDef = {3, "list"};
static const BlkDef kImportDef = {4, "import"};
static const BlkDef kTypeDef = {1, "type"};
static const BlkDef kKeyDef = {2, "key"};
static const BlkDef kValDef = {3, "val"};

static int32_t HasChildNodes(const ConfigAtom *node) {
  for (const ConfigGroup *g = node->groupHead; g; g = g->next)
    if (g->head)
      return 1;
  return 0;
}

static void WriteAttribute(BlkWrite w, const BlkDef *def, const char *text) {
  BlkWriteBlock(w, def, BLKOPEN_ATTR);
  BlkWriteString(w, text);
  BlkWriteEnd(w);
}

/* Writes the nodes below node: one element a node, the value as text or, with children, as "val". */
static void WriteNodes(BlkWrite w, const ConfigAtom *node) {
  for (const ConfigGroup *g = node->groupHead; g; g = g->next)
    for (const ConfigAtom *a = g->head; a; a = a->next) {
      int32_t children = HasChildNodes(a);
      if (!a->value && !children)
        continue;
      const BlkDef *def = g->parm->type == CONFIG_HASH   ? &kHashDef
                          : g->parm->type == CONFIG_LIST ? &kListDef
                                                         : &kAtomDef;
      BlkWriteBlock(w, def, 0);
      WriteAttribute(w, &kTypeDef, g->parm->name);
      if (g->parm->type == CONFIG_HASH)
        WriteAttribute(w, &kKeyDef, a->key ? a->key : "");
      if (children) {
        if (a->value)
          WriteAttribute(w, &kValDef, a->value);
        WriteNodes(w, a);
      } else {
        BlkWriteString(w, a->value);
      }
      BlkWriteEnd(w);
    }
}

static void DestroyWriter(void *w) { BlkWriteDestroy((BlkWrite)w); }
static void DestroyStream(void *s) { StrmWriteDestroy((StrmWrite *)s); }

/*
** Writes the XML of the file into the open stream s: the root
** "configuration", an "import" element for every import of file not marked
** otherwise, then the tree below root.  "nokit" elements come with the
** kits.  Failures are raised.
*/
static void WriteXml(StrmWrite *s, const ConfigFile *file, const ConfigAtom *root) {
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_XMLFILE);
  if (!w)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, DestroyWriter, w);
  BlkWriteBlock(w, &kRootDef, 0);
  for (uint32_t i = 0; i < file->imports.count; i++) {
    const ConfigFile *import = (const ConfigFile *)file->imports.elements[i];
    if (import->flags & CFILE_NOIMPORT)
      continue;
    BlkWriteBlock(w, &kImportDef, 0);
    BlkWriteString(w, import->path);
    BlkWriteEnd(w);
  }
  WriteNodes(w, root);
  if (KX_FAILED(BlkWriteEnd(w)))
    CkptRecover(KXe_FAILED);
  if (KX_FAILED(s->flush(s)) || s->error)
    CkptRecover(KXe_FAILED);
}

static void DeleteFileArm(void *path) { FileDelete((const char *)path); }

/*
** Writes the file at path (WriteXml) through a file beside it that then
** replaces it, so a failed write leaves the old file as it was.  1 written;
** 0 when it cannot be opened or a write failed.
*/
static int32_t WriteFile(const ConfigFile *file, const ConfigAtom *root, const char *path) {
  DString temp;
  DStringInit(&temp);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(0, DStringFreeArm, &temp);
  DSprintf(&temp, "%s.tmp", path);
  StrmWrite *s = FileStrmWriteText(DStringString(&temp));
  if (!s) {
    DBLprintf(1, "CONF: can't write file <%s>\n", path);
    CkptRecover(KXe_FAILED);
  }
  CkptArm1(0, DeleteFileArm, (void *)DStringString(&temp));
  CkptArm1(1, DestroyStream, s);
  WriteXml(s, file, root);
  CkptEnd(); /* the stream is closed */
  if (!FileRename(DStringString(&temp), path)) {
    DBLprintf(1, "CONF: can't write file <%s>\n", path);
    FileDelete(DStringString(&temp));
    DStringFree(&temp);
    return 0;
  }
  DStringFree(&temp);
  return 1;
}

/* ---- Save, revert, reset, basis -------------------------------------------- */

/*
** ConfigSave: 1 while locked, else 0 while no database file is named.
** Not yet complete: the database file (with its ".bak" copy) is written by
** the file layer.
*/
int32_t ConfigSave(void) { return ConfLocked() ? 1 : 0; }

/* ConfigRevert: 0 while no database file is named.  Not yet complete: re-reading it. */
int32_t ConfigRevert(void) { return 0; }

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
  ConfInvalidate();
  ConfDropFailure(ConfigValidate);
}

/*
** ConfigBasisAdd: the record of path (found or made) becomes the last
** import of the current level's top file.  1; 0 for a null path, without
** a level or when out of memory.  Not yet complete: the file is read by the
** file layer's reader; until then a record holds what an export of this
** run put in it.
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
  CkptArm1(0, (CkptFn1)ConfFileRelease, file);
  OrdAppend(&top->imports, file);
  CkptEnd();
  ConfInvalidate();
  return 1;
}

/* ConfigPushDirect: not yet complete (direct levels need the file reader): 0. */
int32_t ConfigPushDirect(const char *path) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "conf", (int)__LINE__,
            "direct configuration files are not available:", path ? path : "");
  return 0;
}

/* ---- Export ----------------------------------------------------------------------- */

static void SetExportTree(ConfigAtom *node) {
  node->flags |= NODE_EXPORT;
  for (ConfigGroup *g = node->groupHead; g; g = g->next)
    for (ConfigAtom *a = g->head; a; a = a->next)
      SetExportTree(a);
}

/* Marks for export every node of parm below node (with its subtree) and unmarks the others. */
static void ExportMarkParm(ConfigAtom *node, const ConfigParm *parm) {
  for (ConfigGroup *g = node->groupHead; g; g = g->next)
    for (ConfigAtom *a = g->head; a; a = a->next) {
      if (g->parm == parm) {
        SetExportTree(a);
      } else {
        a->flags &= ~NODE_EXPORT;
        ExportMarkParm(a, parm);
      }
    }
}

static void ClearExportMarks(ConfigAtom *node) {
  for (ConfigGroup *g = node->groupHead; g; g = g->next)
    for (ConfigAtom *a = g->head; a; a = a->next) {
      a->flags &= ~NODE_EXPORT;
      ClearExportMarks(a);
    }
}

/* A user node on the way down and its counterpart in the export tree (made on demand). */
typedef struct ExportSpot {
  ConfigAtom *user;
  ConfigAtom *exported;
  struct ExportSpot *up;
} ExportSpot;

/* The export tree's node for the spot, made with its parents when missing.  Raises 0x80000002. */
static ConfigAtom *ExportNodeOf(ExportSpot *spot) {
  if (spot->exported)
    return spot->exported;
  ConfigAtom *parent = ExportNodeOf(spot->up);
  ConfigParm *parm = NodeParm(spot->user);
  ConfigGroup *g = ConfMakeGroup(parent, parm);
  ConfigAtom *n = NULL;
  if (parm->type == CONFIG_ATOM) {
    n = g->head;
  } else if (parm->type == CONFIG_HASH) {
    for (n = g->head; n && strcmp(n->key ? n->key : "", spot->user->key ? spot->user->key : ""); )
      n = n->next;
  }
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
*/
static void MoveMarked(ExportSpot *spot, Ord *moves) {
  for (ConfigGroup *g = spot->user->groupHead; g; g = g->next) {
    ConfigAtom *a = g->head;
    while (a) {
      ConfigAtom *next = a->next;
      if (a->flags & NODE_EXPORT) {
        ConfigGroup *target = ConfMakeGroup(ExportNodeOf(spot), g->parm);
        OrdIncrementMax(moves, 3);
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

typedef struct ExportState {
  ConfigAtom tree; /* the values being exported */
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
** ConfigExport: see config.h.  The store pass runs first.  When the file
** cannot be written nothing is moved: the values stay in the user layer.
** With CONFIG_EXPORT_IMPORT the file becomes the last import of the top
** file (once).  The view is invalid afterwards.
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
  if (flags & CONFIG_EXPORT_ADD) {
    /* Not yet complete: adding to a file's content needs the file reader. */
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "conf", (int)__LINE__, "", "");
    CkptRecover(KXe_NOTFOUND);
  }
  if (parm) {
    ExportMarkParm(&top->root, parm);
  } else {
    ClearExportMarks(&top->root);
    if (fn)
      fn(data);
  }
  ExportSpot spot = {&top->root, &st.tree, NULL};
  MoveMarked(&spot, &st.moves);
  OrdIncrementMax(&top->imports, 1);
  if (file == top || !WriteFile(file, &st.tree, path))
    CkptRecover(KXe_FAILED);
  /* Written: the merged view points into trees about to change, so it goes now. */
  ConfFreeGroups(ConfLevelRoot());
  ClearExportMarks(&st.tree);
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
  ConfInvalidate();
  return 1;
}
