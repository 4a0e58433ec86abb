/*
** The scene file: the table of file clients, the transfer context, the
** "$Cinema" saver and loader, and the "item" and "link" clients.
**
** A scene file is one XML block file whose root block "orvan-cinema" holds
** the blocks of every client.  Saving calls each client's write in passes
** 1, 3, 4 and 2; loading calls each client's read in pass 1, then once per
** top-level block of the client's name in pass 5, then resolves every
** reference table, then runs passes 6 and 2.  Clients are called in
** ascending order of their sort key (item -19, link -18, action -10, mesh 0).
**
** The item client reads what it writes: each "item" block becomes an item of
** its type with its ident, name, added packages, user channels and tags,
** numbered in the "item" table in block order (the order the writer numbered
** them).  The link client reads its "graph" blocks and relinks the graphs
** once every item exists (pass 6).  Links of channel graphs, whose keys
** are not items (the plain "link" blocks give them the key 0xFFFFFFFF), are
** written again in "chanlink" blocks naming items by number and channels
** by name, which readers of the plain blocks skip.  Links of gog graphs
** (whose nodes are nodes of other graphs) go the same way in "goglink"
** blocks naming items by number, the node's graph by name and its index.
*/
#include <fcntl.h>
#include <string.h>
#include <stdio.h>
#include <brevik/heap.h>
#include <unistd.h>

#include <brevik/blk.h>
#include <brevik/dstring.h>
#include <brevik/log.h>
#include <brevik/opalfile.h>
#include <brevik/reftab.h>
#include <brevik/strm.h>

#include "item/itemint.h"
#include "item/scenefile.h"


/* ---- Client table ---------------------------------------------------------------------- */

typedef struct FileClient {
  char *name;
  char *alternate;
  const char *extra;          /* a second top-level block name the client reads */
  int32_t order;
  CineIOFunc write;
  CineIOFunc read;
} FileClient;

static Ord gClients;          /* FileClient *, sorted by order (signed) */

static void ClientFree(void *p) {
  FileClient *c = (FileClient *)p;
  StringFree(c->name);
  StringFree(c->alternate);
  FreeHeap(c, sizeof *c);
}

static void ClientFreeArm(void *p) { ClientFree(p); }

static int32_t AddClient(const char *name, const char *alternate, const char *extra, int32_t order,
                         CineIOFunc write, CineIOFunc read) {
  if (!name)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  FileClient *c = (FileClient *)StdAlloc(sizeof *c);
  CkptArm1(0, ClientFreeArm, c);
  c->name = StringCopy(name);
  c->alternate = alternate ? StringCopy(alternate) : NULL;
  c->extra = extra;
  c->order = order;
  c->write = write;
  c->read = read;
  uint32_t at = gClients.count;
  while (at > 0 && ((FileClient *)gClients.elements[at - 1])->order > order)
    at--;
  OrdInsertX(&gClients, c, (int)at);
  CkptEnd();
  return 1;
}

/*
** CinemaIOClient: registers a file client at its place by order (after the
** clients of an equal order).  Copies both names.  1, or 0 when a failure
** was absorbed (nothing registered).
*/
int32_t CinemaIOClient(const char *name, const char *alternate, int32_t order, CineIOFunc write,
                       CineIOFunc read) {
  return AddClient(name, alternate, NULL, order, write, read);
}

/* CinemaIOExoBlock: 1 when a registered client's alternate name is name. */
int32_t CinemaIOExoBlock(const char *name) {
  if (!name)
    return 0;
  for (uint32_t i = 0; i < gClients.count; i++) {
    FileClient *c = (FileClient *)gClients.elements[i];
    if (c->alternate && strcmp(c->alternate, name) == 0)
      return 1;
  }
  return 0;
}

/* ---- Transfer context ------------------------------------------------------------------ */

typedef struct TransTable {
  char *name;
  RefTab *table;
  CineTransReleaseFunc release; /* the owner of the objects bound in it, or null */
  void *releaseData;
} TransTable;

BlkWrite CineTransWriteStrm(CineTrans *context) { return context ? context->writer : NULL; }
BlkRead CineTransReadStrm(CineTrans *context) { return context ? context->reader : NULL; }
const char *CineTransFilename(CineTrans *context) {
  return context ? DStringString(&context->fileName) : NULL;
}
const char *CineTransBlockName(CineTrans *context) { return context ? context->blockName : NULL; }

static void TransTableFreeArm(void *p) {
  TransTable *t = (TransTable *)p;
  RefTabDestroy(t->table);
  StringFree(t->name);
  FreeHeap(t, sizeof *t);
}

/*
** CineTransRefTable: the context's reference table of the name, made empty
** and appended on first request.  Raises 0x80000002.
*/
static TransTable *FindTable(CineTrans *context, const char *name) {
  for (uint32_t i = 0; i < context->tables.count; i++) {
    TransTable *t = (TransTable *)context->tables.elements[i];
    if (strcmp(t->name, name) == 0)
      return t;
  }
  return NULL;
}

RefTab *CineTransRefTable(CineTrans *context, const char *name) {
  if (!context || !name)
    return NULL;
  TransTable *found = FindTable(context, name);
  if (found)
    return found->table;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TransTable *t = (TransTable *)StdAlloc(sizeof *t);
  CkptArm1(0, TransTableFreeArm, t);
  t->name = StringCopy(name);
  t->table = RefTabCreate();
  if (!t->table)
    CkptRecover(KXe_OUTOFMEMORY);
  OrdAppend(&context->tables, t);
  CkptEnd();
  return t->table;
}

void CineTransOnFree(CineTrans *context, CkptFn1 fn, void *data) {
  if (!context || !fn)
    return;
  OrdSetMax(&context->onFree, context->onFree.count + 2);
  OrdAppend(&context->onFree, (void *)fn);
  OrdAppend(&context->onFree, data);
}

/*
** CineTransOnRelease: makes (release, data) the owner of the objects bound
** in the context's table of the name (made when missing), replacing an
** earlier owner.  Raises 0x80000002 (no owner set).
** CineTransTake: 1 when the owner of the table of the name gave the object
** up (the caller owns it now); 0, nothing changed, when the table has no
** owner or the owner keeps the object.  Raises nothing.
*/
void CineTransOnRelease(CineTrans *context, const char *name, CineTransReleaseFunc release,
                        void *data) {
  if (!context || !name || !CineTransRefTable(context, name))
    return;
  TransTable *t = FindTable(context, name);
  t->release = release;
  t->releaseData = data;
}

int32_t CineTransTake(CineTrans *context, const char *name, void *object) {
  TransTable *t = context && name && object ? FindTable(context, name) : NULL;
  return t && t->release ? t->release(t->releaseData, object) : 0;
}

static void PendingFree(void *p) {
  FileGraphLinks *g = (FileGraphLinks *)p;
  StringFree(g->name);
  for (uint32_t i = 0; i < g->rows.count; i++) {
    uint32_t *row = (uint32_t *)g->rows.elements[i];
    FreeHeap(row, sizeof(uint32_t) * (row[0] + 1));
  }
  OrdFree(&g->rows);
  for (uint32_t i = 0; i < g->chanRows.count; i++) {
    OrdFreeAllStrings((Ord *)g->chanRows.elements[i]);
    FreeHeap(g->chanRows.elements[i], sizeof(Ord));
  }
  OrdFree(&g->chanRows);
  FreeHeap(g, sizeof *g);
}

/* File_TransFree: the tables (each with its name), the file name, the
** pending links and the record itself. */
void File_TransFree(CineTrans *context) {
  if (!context)
    return;
  for (uint32_t i = 0; i + 1 < context->onFree.count; i += 2)
    ((CkptFn1)context->onFree.elements[i])(context->onFree.elements[i + 1]);
  OrdFree(&context->onFree);
  for (uint32_t i = 0; i < context->tables.count; i++)
    TransTableFreeArm(context->tables.elements[i]);
  OrdFree(&context->tables);
  for (uint32_t i = 0; i < context->graphs.count; i++)
    PendingFree(context->graphs.elements[i]);
  OrdFree(&context->graphs);
  DStringFree(&context->fileName);
  FreeHeap(context, sizeof *context);
}

static void TransFreeArm(void *context) { File_TransFree((CineTrans *)context); }

/* File_TransCreate: a zeroed context holding the path.  Raises (nothing
** left allocated). */
CineTrans *File_TransCreate(const char *path) {
  CineTrans *context = (CineTrans *)StdAlloc(sizeof *context);
  DStringInit(&context->fileName);
  if (path) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    CkptArm1(0, TransFreeArm, context);
    DStringSet(&context->fileName, path);
    CkptEnd();
  }
  return context;
}

/* ---- Passes ------------------------------------------------------------------------------ */

void File_RunPass(Cinema *scene, int32_t pass, CineTrans *context, int32_t reading) {
  for (uint32_t i = 0; i < gClients.count; i++) {
    FileClient *c = (FileClient *)gClients.elements[i];
    CineIOFunc fn = reading ? c->read : c->write;
    if (fn && fn(scene, pass, context) != 0)
      break;
  }
}

static const BlkDef kRoot[] = {{1234, "orvan-cinema"}, {0, NULL}};

/*
** File_WriteScene: the root block and the write passes over a writer the
** caller holds.  Raises the writer's failures.
*/
void File_WriteScene(Cinema *scene, CineTrans *context) {
  BlkWriteBlock(context->writer, &kRoot[0], 0);
  File_RunPass(scene, 1, context, 0);
  File_RunPass(scene, 3, context, 0);
  File_RunPass(scene, 4, context, 0);
  File_RunPass(scene, 2, context, 0);
  CkptRecover(BlkWriteEnd(context->writer));
}

#define EXTRA_BASE 0x10000u /* ids of the clients' second block names */

static void DefsFreeArm(void *p, size_t size) { FreeHeap(p, size); }

/*
** File_ReadScene: the read passes over a reader whose root block is open.
** Raises a negative pass-5 result, 0x84000001 when the data ends before the
** root block is closed (before any reference is resolved), the table
** resolution's failures, and 0x80000002 when an allocation failed anywhere
** in the read (a client may absorb one and go on without what it could not
** make: the scene would not be the file's).
*/
void File_ReadScene(Cinema *scene, CineTrans *context) {
  const uint64_t failuresBefore = HeapFailureCount();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < gClients.count; i++)
    n += ((FileClient *)gClients.elements[i])->extra ? 2 : 1;
  size_t size = sizeof(BlkDef) * (n + 1);
  BlkDef *defs = (BlkDef *)StdAlloc(size);
  CkptArm2PS(1, DefsFreeArm, defs, size);
  uint32_t k = 0;
  for (uint32_t i = 0; i < gClients.count; i++) {
    FileClient *c = (FileClient *)gClients.elements[i];
    defs[k].id = i + 1;
    defs[k++].name = c->name;
    if (c->extra) {
      defs[k].id = EXTRA_BASE + i + 1;
      defs[k++].name = c->extra;
    }
  }
  defs[k].id = 0;
  defs[k].name = NULL;
  File_RunPass(scene, 1, context, 1);
  uint32_t code;
  while ((code = BlkFindBlock(context->reader, defs, 0)) != 0) {
    uint32_t index = (code >= EXTRA_BASE ? code - EXTRA_BASE : code) - 1;
    FileClient *c = (FileClient *)gClients.elements[index];
    context->blockName = code >= EXTRA_BASE ? c->extra : c->name;
    int32_t result = c->read ? c->read(scene, 5, context) : 0;
    if (result < 0)
      CkptRecover((KxResult)result);
    BlkReadEnd(context->reader);
  }
  context->blockName = NULL;
  /* A file cut short (a full disk, a copy broken off) is no scene: what it
  ** holds would load as the whole, and a save would write it over the
  ** file's full scene. */
  if (BlkReadClosed(context->reader) != 1) {
    DBLprintf(1, "scene file: %s ends before its root block is closed\n",
              DStringString(&context->fileName));
    CkptRecover(BLK_E_FAILED);
  }
  for (uint32_t i = 0; i < context->tables.count; i++)
    RefTabResolve(((TransTable *)context->tables.elements[i])->table);
  File_RunPass(scene, 6, context, 1);
  File_RunPass(scene, 2, context, 1);
  if (HeapFailureCount() != failuresBefore)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
}

/* ---- The item client ----------------------------------------------------------------------- */

static const BlkDef kItemBlock = {9999, "item"};
static const BlkDef kItemDefs[] = {{9999, "-p-a-d-"}, {1, "id"},      {2, "type"},    {3, "name"},
                                   {4, "tag"},        {5, "package"}, {6, "channel"}, {0, NULL}};

/* Inside "channel": the storage type's name. */
static const BlkDef kChanType = {1, "type"};
static const BlkDef kChanDefs[] = {{1, "type"}, {0, NULL}};

static void EnumDestroyArm(void *cursor) { CineItemEnumDestroy((CineItemEnum *)cursor); }

static void WriteLeaf(BlkWrite w, const BlkDef *def, int32_t flags, const char *text) {
  BlkWriteBlock(w, def, flags);
  BlkWriteString(w, text ? text : "");
  CkptRecover(BlkWriteEnd(w));
}

static void WriteItem(BlkWrite w, CineItem *item) {
  BlkWriteBlock(w, &kItemBlock, 0);
  WriteLeaf(w, &kItemDefs[1], BLKOPEN_ATTR, item->ident);
  WriteLeaf(w, &kItemDefs[2], BLKOPEN_ATTR, CineTypeName(CineItemType(item)));
  WriteLeaf(w, &kItemDefs[3], BLKOPEN_ATTR, item->userName);
  int32_t packages = CineItemPackageCount(item);
  for (int32_t i = 0; i < packages; i++)
    WriteLeaf(w, &kItemDefs[5], BLKOPEN_ONELINE, CinePackageName(CineItemPackageByIndex(item, i)));
  int32_t count = CineChannelCount(item);
  for (int32_t i = count - CineUserChannelCount(item); i < count; i++) {
    ExoType *type = CineChannelStorageType(item, i);
    /* The XML form holds one string per element: the storage type goes
    ** into an attribute, before the name (so the block may not be opened
    ** one-line, which in the XML form forbids children). */
    BlkWriteBlock(w, &kItemDefs[6], 0);
    WriteLeaf(w, &kChanType, BLKOPEN_ATTR, type ? type->name : "");
    BlkWriteString(w, CineChannelName(item, i));
    CkptRecover(BlkWriteEnd(w));
  }
  int32_t tags = CineItemLocalNumTags(item);
  for (int32_t i = 0; i < tags; i++) {
    const char *value = NULL;
    uint32_t code = CineItemLocalTagByIndex(item, i, &value);
    BlkWriteBlock(w, &kItemDefs[4], BLKOPEN_ONELINE);
    BlkWriteU4(w, &code, 1);
    BlkWriteString(w, value ? value : "");
    CkptRecover(BlkWriteEnd(w));
  }
  CkptRecover(BlkWriteEnd(w));
}

static int32_t ItemWrite(Cinema *scene, int32_t pass, CineTrans *context) {
  if (pass != 3 && pass != 4)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  RefTab *table = CineTransRefTable(context, "item");
  CineItemEnum *cursor = CineItemEnumCreate(scene, -1);
  CkptArm1(1, EnumDestroyArm, cursor);
  for (CineItem *item = CineItemEnumFirst(cursor); item; item = CineItemEnumNext(cursor)) {
    if (pass == 3)
      RefTabAddPointer(table, item);
    else
      WriteItem(context->writer, item);
  }
  if (pass == 3)
    RefTabAssignAuto(table, 1);
  CkptEnd();
  return 0;
}

/* What an "item" block holds before its item is made. */
typedef struct ItemRead {
  DString ident;
  DString type;
  DString name;
  DString text;
  DString chanType;
  Ord packages;               /* CinePackage *, newest first as written */
} ItemRead;

static void ItemReadFreeArm(void *p) {
  ItemRead *r = (ItemRead *)p;
  DStringFree(&r->ident);
  DStringFree(&r->type);
  DStringFree(&r->name);
  DStringFree(&r->text);
  DStringFree(&r->chanType);
  OrdFree(&r->packages);
}

/* The item of the block, made at its first child block (or at its end):
** null when its type is not known. */
static CineItem *MakeItem(Cinema *scene, ItemRead *r, uint32_t number, CineTrans *context) {
  int32_t code = CineLookupType(DStringString(&r->type));
  if (code <= 0) {
    DBLprintf(1, "scene file: item %s of unknown type \"%s\" skipped\n", DStringString(&r->ident),
              DStringString(&r->type));
    return NULL;
  }
  CineItem *item = CineItemCreate(scene, code);
  if (!item)
    CkptRecover(KXe_FAILED);
  /* As every ident is set: an import's goes to the import map, a load's
  ** keeps the characters an ident may hold (what else the file holds, a
  ** control character, would be dropped by the next save, so the saved
  ** file would name another ident). */
  const char *ident = DStringString(&r->ident);
  if (*ident)
    CineItemSetIdentString(item, ident);
  if (*DStringString(&r->name))
    CineItemSetName(item, DStringString(&r->name));
  RefTabAssociate(CineTransRefTable(context, "item"), item, number);
  return item;
}

static int32_t ItemRead5(Cinema *scene, CineTrans *context) {
  BlkRead rd = context->reader;
  ItemRead r;
  memset(&r, 0, sizeof r);
  DStringInit(&r.ident);
  DStringInit(&r.type);
  DStringInit(&r.name);
  DStringInit(&r.text);
  DStringInit(&r.chanType);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, ItemReadFreeArm, &r);
  uint32_t number = ++context->itemCount;
  CineItem *item = NULL;
  int32_t made = 0;
  uint32_t code;
  DString &text = r.text;
  while ((code = BlkFindBlock(rd, &kItemDefs[1], 0)) != 0) {
    if (code == 1 || code == 2 || code == 3) {
      BlkReadStringDSx(rd, code == 1 ? &r.ident : code == 2 ? &r.type : &r.name);
    } else {
      if (!made) {
        item = MakeItem(scene, &r, number, context);
        made = 1;
      }
      if (item && code == 5) {
        BlkReadStringDSx(rd, &text);
        CinePackage *package = CinePackageFind(DStringString(&text));
        if (package)
          OrdAppend(&r.packages, package);
        else
          DBLprintf(1, "scene file: package \"%s\" of item %s not found\n", DStringString(&text),
                    DStringString(&r.ident));
      } else if (item && code == 6) {
        DStringSet(&r.chanType, "");
        while (BlkFindBlock(rd, kChanDefs, BLKFIND_ATTRS) == 1) {
          BlkReadStringDSx(rd, &r.chanType);
          BlkReadEnd(rd);
        }
        BlkReadStringDSx(rd, &text);
        if (!*DStringString(&r.chanType))
          BlkReadStringDSx(rd, &r.chanType);
        /* The file names the storage type: a numeric one is the channel's
        ** type, any other the value type of an object channel. */
        const char *name = DStringString(&text), *typeName = DStringString(&r.chanType);
        ExoType *stored = ExoTypeLookup(0, typeName);
        int32_t storage = stored ? ChannelDef_StorageClass(stored) : EXO_STORE_INT;
        int32_t added = storage == EXO_STORE_INT || storage == EXO_STORE_FLOAT
                            ? CineItemAddChannel(item, CINE_CHANNEL(name, 0, typeName), CINE_CHANNEL_END)
                            : CineItemAddChannel(item, CINE_CHANNEL(name, 0, typeName),
                                                 CINE_VALUETYPE(0, NULL), CINE_CHANNEL_END);
        if (!added)
          DBLprintf(1, "scene file: channel \"%s\" of item %s not made\n", DStringString(&text),
                    DStringString(&r.ident));
      } else if (item && code == 4) {
        uint32_t tag = 0;
        if (BlkReadU4(rd, &tag, -1) == 1) {
          BlkReadStringDSx(rd, &text);
          /* The XML form keeps the one space that follows the code. */
          const char *value = DStringString(&text);
          CineItemSetTag(item, tag, value[0] == ' ' ? value + 1 : value);
        }
      }
    }
    BlkReadEnd(rd);
  }
  if (!made)
    item = MakeItem(scene, &r, number, context);
  for (uint32_t i = r.packages.count; item && i > 0; i--)
    CineItemAddPackage(item, (CinePackage *)r.packages.elements[i - 1]);
  CkptEnd();
  return 0;
}

static int32_t ItemReadFn(Cinema *scene, int32_t pass, CineTrans *context) {
  if (pass == 5 && context->blockName && strcmp(context->blockName, "item") == 0)
    return ItemRead5(scene, context);
  return 0;
}

/* ---- The link client ----------------------------------------------------------------------- */

static const BlkDef kGraphBlock = {9999, "graph"};
static const BlkDef kGraphDefs[] = {{9999, "-p-a-d-"}, {1, "name"}, {2, "link"}, {3, "chanlink"},
                                    {4, "goglink"}, {0, NULL}};
/* Inside "chanlink" (links of channel graphs, skipped by readers of the
** plain blocks): the source channel as attributes, a "to" per target. */
static const BlkDef kChanLinkDefs[] = {{9999, "-p-a-d-"}, {1, "item"}, {2, "chan"}, {3, "to"},
                                       {0, NULL}};
/* Inside "goglink" (links of gog graphs, skipped as well): the source node
** (item, its graph's name, index) as attributes, a "to" per target. */
static const BlkDef kGogLinkDefs[] = {{9999, "-p-a-d-"}, {1, "item"}, {2, "graph"}, {3, "to"},
                                      {4, "index"}, {0, NULL}};

/* A key as attributes of the open block: the item's number, a name (the
** channel's, or the node's graph's; none when null) and, with defs that
** have one, the index. */
static void WriteKey(BlkWrite w, const BlkDef *defs, uint32_t id, const char *name, int32_t index) {
  BlkWriteBlock(w, &defs[1], BLKOPEN_ATTR);
  BlkWriteU4(w, &id, 1);
  CkptRecover(BlkWriteEnd(w));
  if (name)
    WriteLeaf(w, &defs[2], BLKOPEN_ATTR, name);
  if (defs[4].name) {
    BlkWriteBlock(w, &defs[4], BLKOPEN_ATTR);
    BlkWriteI4(w, &index, 1);
    CkptRecover(BlkWriteEnd(w));
  }
}


static void WriteChanKey(BlkWrite w, RefTab *table, const void *key) {
  const CineChanKey *k = (const CineChanKey *)key;
  WriteKey(w, kChanLinkDefs, RefTabGetID(table, k->item), CineChannelName(k->item, k->channel), 0);
}

static CineItem *ChanKeyItem(const void *key) { return ((const CineChanKey *)key)->item; }

static void WriteGogKey(BlkWrite w, RefTab *table, const void *key) {
  const CineGogKey *k = (const CineGogKey *)key;
  WriteKey(w, kGogLinkDefs, RefTabGetID(table, k->item), k->graph ? k->graph->name : NULL,
           k->index);
}

static CineItem *GogKeyItem(const void *key) { return ((const CineGogKey *)key)->item; }

/* The links of a graph whose keys are not items: a block (def) per source
** node with links, its key as attributes, a "to" (defs[3]) per target;
** nodes of items the file does not number are left out. */
static void WriteKeyLinks(BlkWrite w, RefTab *table, CinemaGraph *graph, const Ord *nodes,
                          const BlkDef *def, const BlkDef *defs,
                          void (*write)(BlkWrite, RefTab *, const void *),
                          CineItem *(*itemOf)(const void *)) {
  for (uint32_t n = 0; n < nodes->count; n++) {
    const void *key = nodes->elements[n];
    int32_t links = HyGraphFwdCount(graph->graph, key);
    if (!links || RefTabGetID(table, itemOf(key)) == 0xFFFFFFFFu)
      continue;
    BlkWriteBlock(w, def, 0);
    write(w, table, key);
    for (int32_t l = 0; l < links; l++) {
      const void *to = HyGraphFwdByIndex(graph->graph, key, l);
      if (!to || RefTabGetID(table, itemOf(to)) == 0xFFFFFFFFu)
        continue;
      BlkWriteBlock(w, &defs[3], 0); /* one-line would forbid its attributes */
      write(w, table, to);
      CkptRecover(BlkWriteEnd(w));
    }
    CkptRecover(BlkWriteEnd(w));
  }
}

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/* Channel keys by item number, then channel index. */
static int CompareChanKeys(const void *a, const void *b, void *table) {
  const CineChanKey *x = (const CineChanKey *)a, *y = (const CineChanKey *)b;
  uint32_t i = RefTabGetID((RefTab *)table, x->item), j = RefTabGetID((RefTab *)table, y->item);
  if (i != j)
    return i < j ? -1 : 1;
  return x->channel < y->channel ? -1 : x->channel > y->channel;
}

/* Gog keys by item number, then index, then the name of the node's graph. */
static int CompareGogKeys(const void *a, const void *b, void *table) {
  const CineGogKey *x = (const CineGogKey *)a, *y = (const CineGogKey *)b;
  uint32_t i = RefTabGetID((RefTab *)table, x->item), j = RefTabGetID((RefTab *)table, y->item);
  if (i != j)
    return i < j ? -1 : 1;
  if (x->index != y->index)
    return x->index < y->index ? -1 : 1;
  return strcmp(x->graph ? x->graph->name : "", y->graph ? y->graph->name : "");
}

static int CompareByID(const void *a, const void *b, void *table) {
  uint32_t x = RefTabGetID((RefTab *)table, (void *)a);
  uint32_t y = RefTabGetID((RefTab *)table, (void *)b);
  return x < y ? -1 : x > y ? 1 : 0;
}

static void BlockFreeArm(void *p, size_t size) { FreeHeap(p, size); }

/* The position of the node numbered id among nodes sorted by number, -1 when none. */
static int32_t NodeIndex(const Ord *nodes, RefTab *table, uint32_t id) {
  int32_t lo = 0, hi = (int32_t)nodes->count - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const uint32_t at = RefTabGetID(table, nodes->elements[mid]);
    if (at == id)
      return id == 0xFFFFFFFFu ? -1 : mid;
    if (at < id)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

/* Takes the lowest index off a binary min-heap of count entries. */
static int32_t HeapTake(int32_t *heap, int32_t *count) {
  const int32_t top = heap[0], last = heap[--*count];
  int32_t i = 0;
  for (;;) {
    int32_t child = 2 * i + 1;
    if (child >= *count)
      break;
    if (child + 1 < *count && heap[child + 1] < heap[child])
      child++;
    if (heap[child] >= last)
      break;
    heap[i] = heap[child];
    i = child;
  }
  if (*count)
    heap[i] = last;
  return top;
}

static void HeapPut(int32_t *heap, int32_t *count, int32_t value) {
  int32_t i = (*count)++;
  while (i > 0 && heap[(i - 1) / 2] > value) {
    heap[i] = heap[(i - 1) / 2];
    i = (i - 1) / 2;
  }
  heap[i] = value;
}

/*
** Orders the nodes of an item graph, sorted by number, so that a reader that
** appends each row's links in row order gets back every node's sources in
** their order (the order of a parent's children, which the rows do not
** hold otherwise): a node comes after the node before it in each list of
** sources it is in, and otherwise the lower number first.  Orders that
** contradict one another (a graph that is no tree) are broken at the lowest
** number left.  Raises on allocation failure.
*/
static void OrderForReading(HyGraph *graph, RefTab *table, Ord *nodes) {
  const int32_t n = (int32_t)nodes->count;
  if (n < 2)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  /* The edges "a before b", as pairs of positions: consecutive sources of every node. */
  Ord edges;
  OrdInit(&edges);
  CkptArm1(1, OrdFreeArm, &edges);
  for (int32_t t = 0; t < n; t++) {
    const void *key = nodes->elements[t];
    const int32_t sources = HyGraphRevCount(graph, key);
    int32_t before = -1;
    for (int32_t k = 0; k < sources; k++) {
      const int32_t at = NodeIndex(nodes, table, RefTabGetID(table, (void *)HyGraphRevByIndex(graph, key, k)));
      if (at < 0)
        continue;
      if (before >= 0) {
        OrdAppend(&edges, (void *)(intptr_t)before);
        OrdAppend(&edges, (void *)(intptr_t)at);
      }
      before = at;
    }
  }
  if (!edges.count) {
    CkptEnd();
    return;
  }
  const int32_t m = (int32_t)edges.count / 2;
  const size_t size = sizeof(int32_t) * (size_t)(4 * n + 1 + m);
  int32_t *block = (int32_t *)StdAlloc(size);
  CkptArm2PS(1, BlockFreeArm, block, size);
  int32_t *waiting = block, *start = block + n, *next = start + n + 1, *heap = next + m,
          *placed = heap + n;
  for (int32_t e = 0; e < m; e++) {
    start[(intptr_t)edges.elements[2 * e] + 1]++;
    waiting[(intptr_t)edges.elements[2 * e + 1]]++;
  }
  for (int32_t i = 0; i < n; i++)
    start[i + 1] += start[i];
  for (int32_t e = 0; e < m; e++) { /* placed[] counts each node's edges meanwhile */
    const int32_t a = (int32_t)(intptr_t)edges.elements[2 * e];
    next[start[a] + placed[a]++] = (int32_t)(intptr_t)edges.elements[2 * e + 1];
  }
  memset(placed, 0, sizeof(int32_t) * (size_t)n);
  int32_t count = 0, done = 0, lowest = 0;
  for (int32_t i = 0; i < n; i++)
    if (!waiting[i])
      HeapPut(heap, &count, i);
  Ord order;
  OrdInit(&order);
  CkptArm1(1, OrdFreeArm, &order);
  OrdSetMax(&order, (uint32_t)n);
  while (done < n) {
    if (!count) {
      while (placed[lowest])
        lowest++;
      waiting[lowest] = 0;
      HeapPut(heap, &count, lowest);
    }
    const int32_t i = HeapTake(heap, &count);
    if (placed[i])
      continue;
    placed[i] = 1;
    done++;
    OrdAppend(&order, nodes->elements[i]);
    for (int32_t e = start[i]; e < start[i + 1]; e++)
      if (!placed[next[e]] && --waiting[next[e]] == 0)
        HeapPut(heap, &count, next[e]);
  }
  memcpy(nodes->elements, order.elements, sizeof(void *) * (size_t)n);
  CkptEnd();
}

static int32_t LinkWrite(Cinema *scene, int32_t pass, CineTrans *context) {
  if (pass != 4)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  BlkWrite w = context->writer;
  RefTab *table = CineTransRefTable(context, "item");
  Ord nodes;
  OrdInit(&nodes);
  CkptArm1(1, OrdFreeArm, &nodes);
  for (int32_t g = 0; g < CinemaGraphCount(scene); g++) {
    CinemaGraph *graph = CinemaGraphByIndex(scene, g);
    BlkWriteBlock(w, &kGraphBlock, 0);
    WriteLeaf(w, &kGraphDefs[1], BLKOPEN_ATTR, graph->name);
    HyGraphPacketsToList(graph->graph, &nodes, 0);
    /* The link graph's node table has no stable order: nodes go by their
    ** item number, so that the same scene writes the same file. */
    OrdSortWithData(&nodes,
                    (graph->type & CINE_GRAPH_CHANNELS) ? CompareChanKeys
                    : (graph->type & CINE_GRAPH_GOG)    ? CompareGogKeys
                                                        : CompareByID,
                    table);
    if (!(graph->type & (CINE_GRAPH_CHANNELS | CINE_GRAPH_GOG)))
      OrderForReading(graph->graph, table, &nodes);
    for (uint32_t n = 0; n < nodes.count; n++) {
      const void *key = nodes.elements[n];
      BlkWriteBlock(w, &kGraphDefs[2], BLKOPEN_ONELINE);
      uint32_t id = RefTabGetID(table, (void *)key);
      BlkWriteU4(w, &id, 1);
      int32_t links = HyGraphFwdCount(graph->graph, key);
      for (int32_t l = 0; l < links; l++) {
        id = RefTabGetID(table, (void *)HyGraphFwdByIndex(graph->graph, key, l));
        BlkWriteU4(w, &id, 1);
      }
      CkptRecover(BlkWriteEnd(w));
    }
    if (graph->type & CINE_GRAPH_CHANNELS)
      WriteKeyLinks(w, table, graph, &nodes, &kGraphDefs[3], kChanLinkDefs, WriteChanKey,
                    ChanKeyItem);
    else if (graph->type & CINE_GRAPH_GOG)
      WriteKeyLinks(w, table, graph, &nodes, &kGraphDefs[4], kGogLinkDefs, WriteGogKey,
                    GogKeyItem);
    CkptRecover(BlkWriteEnd(w));
  }
  CkptEnd();
  return 0;
}

static void PendingFreeArm(void *p) { PendingFree(p); }
static void RowFreeArm(void *p, size_t size) { FreeHeap(p, size); }

/* A "link" block: {count, key, targets...}, or null when it names no key. */
static uint32_t *ReadRow(BlkRead rd) {
  Ord values;
  OrdInit(&values);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, OrdFreeArm, &values);
  uint32_t chunk[64];
  int32_t got;
  while ((got = BlkReadU4(rd, chunk, -64)) > 0)
    for (int32_t i = 0; i < got; i++)
      OrdAppend(&values, (void *)(uintptr_t)chunk[i]);
  uint32_t *row = NULL;
  if (values.count) {
    row = (uint32_t *)StdAlloc(sizeof(uint32_t) * (values.count + 1));
    row[0] = values.count;
    for (uint32_t i = 0; i < values.count; i++)
      row[i + 1] = (uint32_t)(uintptr_t)values.elements[i];
  }
  CkptEnd();
  return row;
}

/* The "number index name" text of the attributes of the open block (index
** 0 and an empty name when absent). */
static char *ReadKey(BlkRead rd, const BlkDef *defs, DString *text) {
  uint32_t id = 0xFFFFFFFFu, code;
  int32_t index = 0;
  DStringSet(text, "");
  while ((code = BlkFindBlock(rd, &defs[1], BLKFIND_ATTRS)) == 1 || code == 2 || code == 4) {
    if (code == 1)
      BlkReadU4(rd, &id, -1);
    else if (code == 4)
      BlkReadI4(rd, &index, -1);
    else
      BlkReadStringDSx(rd, text);
    BlkReadEnd(rd);
  }
  char all[512];
  snprintf(all, sizeof all, "%u %d %s", id, (int)index, DStringString(text));
  return StringCopy(all);
}

/* A "chanlink" or "goglink" block: the source's text, then each target's. */
static void ReadKeyRow(BlkRead rd, const BlkDef *defs, Ord *row, DString *text) {
  OrdSetMax(row, row->count + 1);
  OrdAppend(row, ReadKey(rd, defs, text));
  uint32_t code;
  while ((code = BlkFindBlock(rd, &defs[3], 0)) == 3) {
    OrdSetMax(row, row->count + 1);
    OrdAppend(row, ReadKey(rd, defs, text));
    BlkReadEnd(rd);
  }
}

/* The parts of a key's text: the item (null when unknown), the index and
** the name; 0 when the text names no item. */
static int32_t KeyParts(RefTab *table, const char *text, CineItem **item, int32_t *index,
                        const char **name) {
  uint32_t id = 0;
  int used = 0;
  if (sscanf(text, "%u %d %n", &id, index, &used) != 2 || used <= 0 || id == 0xFFFFFFFFu)
    return 0;
  *name = text + used;
  *item = (CineItem *)RefTabGetPointer(table, id);
  return *item != NULL;
}

/* The key of a channel graph (channels) or a gog graph from its text; 0
** when its item, its channel or the graph it names is unknown in the scene. */
static int32_t KeyOf(Cinema *scene, RefTab *table, const char *text, int32_t channels, void *out) {
  CineItem *item = NULL;
  int32_t index = 0;
  const char *name = NULL;
  if (!KeyParts(table, text, &item, &index, &name))
    return 0;
  if (channels) {
    CineChanKey *key = (CineChanKey *)out;
    memset(key, 0, sizeof *key);
    key->item = item;
    key->channel = CineItemLookupChannel(item, name);
    return key->channel >= 0;
  }
  CineGogKey *key = (CineGogKey *)out;
  memset(key, 0, sizeof *key);
  key->item = item;
  key->index = index;
  key->graph = *name ? CinemaGraphLookup(scene, name) : NULL;
  return !*name || key->graph;
}

static int32_t GraphRead5(CineTrans *context) {
  BlkRead rd = context->reader;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  DString name;
  DStringInit(&name);
  CkptArm1(1, DStringFreeArm, &name);
  FileGraphLinks *g = (FileGraphLinks *)StdAlloc(sizeof *g);
  CkptArm1(0, PendingFreeArm, g);
  uint32_t code;
  while ((code = BlkFindBlock(rd, &kGraphDefs[1], 0)) != 0) {
    if (code == 1 && !g->name) {
      BlkReadStringDSx(rd, &name);
      g->name = StringCopy(DStringString(&name));
    } else if (code == 3 || code == 4) {
      OrdSetMax(&g->chanRows, g->chanRows.count + 1);
      Ord *row = (Ord *)StdAlloc(sizeof(Ord));
      OrdInit(row);
      OrdAppend(&g->chanRows, row);
      ReadKeyRow(rd, code == 3 ? kChanLinkDefs : kGogLinkDefs, row, &name);
    } else if (code == 2) {
      OrdSetMax(&g->rows, g->rows.count + 1); /* the append below cannot fail */
      uint32_t *row = ReadRow(rd);
      if (row)
        OrdAppend(&g->rows, row);
    }
    BlkReadEnd(rd);
  }
  if (!g->name)
    CkptRecover(BLK_E_FAILED);
  OrdAppend(&context->graphs, g);
  CkptEnd();
  return 0;
}

/* Pass 6: the links of every graph read, between items the file made. */
static void GraphRelink(Cinema *scene, CineTrans *context) {
  RefTab *table = CineTransRefTable(context, "item");
  for (uint32_t i = 0; i < context->graphs.count; i++) {
    FileGraphLinks *g = (FileGraphLinks *)context->graphs.elements[i];
    CinemaGraph *graph = CinemaGraphLookup(scene, g->name);
    if (!graph)
      graph = CinemaGraphCreate(scene, g->name, CINE_GRAPH_ITEMS);
    if (graph && (graph->type & (CINE_GRAPH_CHANNELS | CINE_GRAPH_GOG))) {
      int32_t channels = (graph->type & CINE_GRAPH_CHANNELS) != 0;
      for (uint32_t r = 0; r < g->chanRows.count; r++) {
        const Ord *row = (const Ord *)g->chanRows.elements[r];
        union {
          CineChanKey chan;
          CineGogKey gog;
        } from, to;
        if (!row->count || !KeyOf(scene, table, (const char *)row->elements[0], channels, &from))
          continue;
        for (uint32_t t = 1; t < row->count; t++)
          if (KeyOf(scene, table, (const char *)row->elements[t], channels, &to) &&
              HyGraphAddLink(graph->graph, &from, &to) != 0)
            DBLprintf(1, "scene file: %s link of graph %s refused\n", channels ? "channel" : "gog",
                      g->name);
      }
    }
    if (!graph || !(graph->type & CINE_GRAPH_ITEMS))
      continue;
    for (uint32_t r = 0; r < g->rows.count; r++) {
      const uint32_t *row = (const uint32_t *)g->rows.elements[r];
      void *source = row[0] && row[1] != 0xFFFFFFFFu ? RefTabGetPointer(table, row[1]) : NULL;
      for (uint32_t t = 2; source && t <= row[0]; t++) {
        void *target = row[t] != 0xFFFFFFFFu ? RefTabGetPointer(table, row[t]) : NULL;
        if (target && HyGraphAddLink(graph->graph, source, target) != 0)
          DBLprintf(1, "scene file: link %u -> %u of graph %s refused\n", row[1], row[t], g->name);
      }
    }
  }
}

static int32_t LinkReadFn(Cinema *scene, int32_t pass, CineTrans *context) {
  if (pass == 5 && context->blockName && strcmp(context->blockName, "graph") == 0)
    return GraphRead5(context);
  if (pass == 6)
    GraphRelink(scene, context);
  return 0;
}

/* ---- Scene objects --------------------------------------------------------------------------- */

Cinema *File_SceneOf(XObject object) {
  if (!object)
    return NULL;
  for (ENode *n = gCine.scenes.head; n->succ; n = n->succ)
    if (((Cinema *)n)->object == object)
      return (Cinema *)n;
  for (ENode *n = gCine.independents.head; n->succ; n = n->succ)
    if (((Cinema *)n)->object == object)
      return (Cinema *)n;
  const char *type = XObjectType(object);
  if (type && strcmp(type, "scene") == 0)
    return (Cinema *)XObjectCastTrans(object);
  return NULL;
}

/* ---- The saver "$Cinema" ------------------------------------------------------------------ */

static const GUID *gSaverIID, *gLoaderIID, *gTargetIID;

/* One save: the stream over the temporary file beside the target, its name,
** the writer and the context. */
typedef struct SaveJob {
  StrmWrite *stream;
  DString temporary;
  CineTrans *context;
  int32_t renamed;
} SaveJob;

static void SaveJobEndArm(void *p) {
  SaveJob *s = (SaveJob *)p;
  if (s->context) {
    BlkWriteDestroy(s->context->writer);
    File_TransFree(s->context);
  }
  StrmWriteDestroy(s->stream);
  if (!s->renamed && DStringLength(&s->temporary))
    FileDelete(DStringString(&s->temporary));
  DStringFree(&s->temporary);
}

/* Writes what the temporary file holds through to the disk. */
static int32_t SyncFile(const char *path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0)
    return 0;
  int ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

/* The slots the "$Cinema" servers do not implement, each of its slot's type. */
static KxResult NoVerify(XObject self, XObject object, XObject message) {
  (void)self;
  (void)object;
  (void)message;
  return KXe_NOTIMPL;
}
static KxResult NoInstance(XObject self, XObject loadInfo, XObject monitor, XObject *out) {
  (void)self;
  (void)loadInfo;
  (void)monitor;
  (void)out;
  return KXe_NOTIMPL;
}
static KxResult NoOptions(XObject self, XObject *out) {
  (void)self;
  (void)out;
  return KXe_NOTIMPL;
}

/*
** The saver's save: writes the scene to a new temporary file in the
** target's folder (FileMakeTemporary: never a file that exists), syncs it
** and renames it over the target, so that a failed save
** leaves the previous file as it was.  A target that is not a regular
** file (a device, a pipe: FileIsSpecial) is written as it stands.  0
** saved; -100 when the temporary file (or the special target) cannot be
** opened; a failure code (-101 when none is known) when writing failed.
*/
static KxResult SaveScene(XObject self, XObject object, const char *file, XObject monitor) {
  (void)self;
  (void)monitor;
  Cinema *scene = File_SceneOf(object);
  if (!scene || !file || !*file)
    return KXe_BADARG;
  SaveJob s;
  memset(&s, 0, sizeof s);
  DStringInit(&s.temporary);
  const int32_t special = FileIsSpecial(file);
  if (special)
    s.stream = FileStrmWriteOpen(file);
  else if (FileMakeTemporary(file, &s.temporary))
    s.stream = FileStrmWriteOpen(DStringString(&s.temporary));
  if (!s.stream) {
    if (DStringLength(&s.temporary))
      FileDelete(DStringString(&s.temporary));
    DStringFree(&s.temporary);
    return (KxResult)-100;
  }
  if (CKPT_BEGIN()) {
    KxResult code = CkptLatchCode();
    return code < 0 ? code : (KxResult)-101;
  }
  CkptArm1(1, SaveJobEndArm, &s);
  s.context = File_TransCreate(file);
  s.context->writer = BlkWriteCreate(s.stream, BLK_FORM_XMLFILE);
  if (!s.context->writer)
    CkptRecover(KXe_OUTOFMEMORY);
  File_WriteScene(scene, s.context);
  BlkWriteDestroy(s.context->writer);
  s.context->writer = NULL;
  CkptRecover(s.stream->flush(s.stream));
  if (s.stream->error)
    CkptRecover(BLK_E_FAILED);
  StrmWriteDestroy(s.stream);
  s.stream = NULL;
  if (!special) {
    if (!SyncFile(DStringString(&s.temporary)))
      CkptRecover(KXe_FAILED);
    if (!FileRename(DStringString(&s.temporary), file))
      CkptRecover(KXe_FAILED);
    s.renamed = 1;
  }
  CkptEnd();
  return 0;
}

static XCOMMethod gSaverMethods[] = {NULL, NULL, NULL, (XCOMMethod)NoVerify,
                                     (XCOMMethod)SaveScene};

/* ---- The loader "$Cinema" ---------------------------------------------------------------- */

/* The loader object's own state: one file from recognition to clean-up. */
typedef struct LoaderState {
  StrmRead *stream;
  BlkRead reader;
  CineTrans *context;
} LoaderState;

static void LoaderClear(LoaderState *st) {
  if (st->context) {
    st->context->reader = NULL;
    File_TransFree(st->context);
  }
  BlkReadDestroy(st->reader);
  StrmReadDestroy(st->stream);
  memset(st, 0, sizeof *st);
}

static void LoaderClearArm(void *p) { LoaderClear((LoaderState *)p); }

static LoaderState *StateOf(XObject self) { return (LoaderState *)XObjectCastTrans(self); }

static void TargetReleaseArm(void *p) { XObjectRelease((XObject)p); }

static void SetClassArm(XObject loadInfo) {
  const GUID *cls = GUIDClass("scene");
  if (cls)
    XCOM_METHOD(loadInfo, LOADERINFO_SLOT_SETCLASS, LoaderInfoSetClassFunc)(loadInfo, cls);
}

typedef KxResult (*TargetBitsFunc)(XObject self, uint32_t bits);

/*
** Recognise: opens the file and finds the root block "orvan-cinema".
** 0x80000000 when the file cannot be opened, 0x80000017 when the root block
** is missing; the stream and reader are kept for the load.
*/
static KxResult Recognise(XObject self, const char *file, XObject loadInfo) {
  LoaderState *st = StateOf(self);
  LoaderClear(st);
  if (!file)
    return KXe_FAILED;
  if (CKPT_BEGIN()) {
    LoaderClear(st);
    return CkptLatchCode();
  }
  XObject target = loadInfo ? XObjectQuery(loadInfo, gTargetIID) : NULL;
  if (target)
    CkptArm1(1, TargetReleaseArm, target);
  st->context = File_TransCreate(file);
  st->stream = FileStrmReadOpen(file, NULL);
  if (!st->stream)
    CkptThrow(KXe_FAILED);
  st->reader = BlkReadCreate(st->stream, BLK_FORM_XMLFILE);
  if (!st->reader)
    CkptThrow(KXe_FAILED);
  st->context->reader = st->reader;
  if (BlkFindBlock(st->reader, kRoot, 0) != 1234)
    CkptThrow(KXe_NOTFOUND);
  if (loadInfo)
    SetClassArm(loadInfo);
  if (target)
    XCOM_METHOD(target, XCOM_SLOT_FIRST + 1, TargetBitsFunc)(target, 2);
  CkptEnd();
  return 0;
}

/* Load: the read passes into the scene of the destination object. */
static KxResult LoadScene(XObject self, XObject loadInfo, XObject monitor, XObject object) {
  (void)loadInfo;
  (void)monitor;
  LoaderState *st = StateOf(self);
  Cinema *scene = File_SceneOf(object);
  if (!scene || !st->reader)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, LoaderClearArm, st);
  File_ReadScene(scene, st->context);
  CkptEnd();
  return 0;
}

static void Cleanup(XObject self) { LoaderClear(StateOf(self)); }

static XCOMMethod gLoaderMethods[] = {NULL,
                                      NULL,
                                      NULL,
                                      (XCOMMethod)Recognise,
                                      (XCOMMethod)NoInstance,
                                      (XCOMMethod)LoadScene,
                                      (XCOMMethod)Cleanup,
                                      (XCOMMethod)NoOptions};

static void LoaderRef(void *data, int32_t first) {
  if (first)
    return;
  LoaderClear((LoaderState *)data);
  FreeHeap(data, sizeof(LoaderState));
}

static void SaverRef(void *data, int32_t first) {
  if (!first)
    FreeHeap(data, sizeof(int32_t));
}

static XObject AllocRecord(const char *type, size_t size, const GUID *iid) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  void *record = StdAlloc(size);
  CkptArm2PS(0, RowFreeArm, record, size);
  XObject object = XObjectAllocate(type, record, iid);
  CkptEnd();
  return object;
}

static XObject LoaderAllocate(void *, Server *) {
  return AllocRecord("loader.cinema", sizeof(LoaderState), gLoaderIID);
}

static XObject SaverAllocate(void *, Server *) {
  return AllocRecord("saver.cinema", sizeof(int32_t), gSaverIID);
}

/* ---- The load target -------------------------------------------------------------------- */

static KxResult TargetSetPackage(XObject self, const char *name) {
  CineLoadTarget *t = (CineLoadTarget *)XObjectCastTrans(self);
  CinePackage *package = name ? CinePackageFind(name) : NULL;
  int32_t code = package ? CinePackageItemType(package) : -1;
  if (code < 1) {
    t->rootType = (uint32_t)-1;
    return KXe_NOTFOUND;
  }
  t->rootType = (uint32_t)code;
  return 0;
}

static KxResult TargetSetBits(XObject self, uint32_t bits) {
  ((CineLoadTarget *)XObjectCastTrans(self))->loadFlags |= bits;
  return 0;
}

static KxResult TargetClearBits(XObject self, uint32_t bits) {
  ((CineLoadTarget *)XObjectCastTrans(self))->loadFlags &= ~bits;
  return 0;
}

static XCOMMethod gTargetMethods[] = {NULL, NULL, NULL, (XCOMMethod)TargetSetPackage,
                                      (XCOMMethod)TargetSetBits, (XCOMMethod)TargetClearBits};

static void TargetRef(void *data, int32_t first) {
  if (!first)
    FreeHeap(data, sizeof(CineLoadTarget));
}

/* The target factory: a copy of the given packet, else zeroed. */
static XObject TargetCreate(void *options) {
  XObject object = AllocRecord("scene.loadtarget", sizeof(CineLoadTarget), gTargetIID);
  if (object && options)
    *(CineLoadTarget *)XObjectCastTrans(object) = *(const CineLoadTarget *)options;
  return object;
}

/* The packet of a load target object, or null. */
CineLoadTarget *File_TargetOf(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  return type && strcmp(type, "scene.loadtarget") == 0 ? (CineLoadTarget *)XObjectCastTrans(object) : NULL;
}

/* ---- Start-up ------------------------------------------------------------------------------ */

/* The interface values, looked up at every start (the registry's values of
** an earlier life of the object model are gone); the object types only when
** fresh, once per life of the object model. */
void File_DefineObjects(int32_t fresh) {
  GUIDSetAlias("scene.loadtarget", CINE_LOADTARGET_IID_TEXT);
  gSaverIID = GUIDLookup(HOST_SAVER_GUID);
  gLoaderIID = GUIDLookup(HOST_LOADER2_GUID);
  gTargetIID = GUIDLookup(CINE_LOADTARGET_IID_TEXT);
  if (!gSaverIID || !gLoaderIID || !gTargetIID)
    CkptRecover(KXe_FAILED);
  if (!fresh)
    return;
  if (!GUIDClass("scene"))
    GUIDSetClass(NULL, "scene");
  Cine_DefineObject("saver.cinema", SaverRef);
  XCOMAddInterface("saver.cinema", gSaverIID, gSaverMethods);
  Cine_DefineObject("loader.cinema", LoaderRef);
  XCOMAddInterface("loader.cinema", gLoaderIID, gLoaderMethods);
  Cine_DefineObject("scene.loadtarget", TargetRef);
  XCOMAddInterface("scene.loadtarget", gTargetIID, gTargetMethods);
}

/* The clients "item" and "link" and the "$Cinema" servers.  Raises. */
void File_Startup(void) {
  /* The action store's client is registered here, with the scene core's
  ** own, as the action start-up runs inside the scene start-up. */
  if (!AddClient("item", NULL, NULL, -19, ItemWrite, ItemReadFn) ||
      !AddClient("link", NULL, "graph", -18, LinkWrite, LinkReadFn) ||
      !AddClient("action", NULL, NULL, -10, CineActionBlockWrite, CineActionBlockRead))
    CkptRecover(KXe_OUTOFMEMORY);
  if (HostLookupServer("loader2", "$Cinema", 0))
    return;
  LoaderDefineTarget(gTargetIID, NULL, TargetCreate, NULL);
  Server *loader = HostAddBuiltIn("loader2", "$Cinema", LoaderAllocate, NULL);
  Server *saver = HostAddBuiltIn("saver", "$Cinema", SaverAllocate, NULL);
  if (!loader || !saver)
    CkptRecover(KXe_FAILED);
  HostAddTag(loader, "server.username", "Orvan Scene");
  HostAddTag(loader, "loader.classList", "scene");
  HostAddTag(loader, "loader.dosPattern", "*.ovx");
  HostAddTag(saver, "server.username", "Orvan Scene");
  HostAddTag(saver, "saver.outClass", "scene");
  HostAddTag(saver, "saver.dosType", "ovx");
}

void File_Shutdown(void) {
  OrdFreeAll(&gClients, ClientFree);
}
