/*
** The scene-file client "mesh": every mesh the scene's values refer to is
** stored once, as a top-level "mesh" block holding its reference number
** ("id", an attribute in the XML form) and the mesh's own blocks.
**
** Saving numbers the meshes of the transfer's "mesh" reference table from 1
** (pass 3) and writes one block per number (pass 4).  Loading makes a mesh
** for every block and binds it to its "id"; a value that alone refers to
** its mesh takes it when it is bound, the values of a mesh referred to more
** than once copy it, and every mesh the load still holds is destroyed with
** the transfer context.  A block without an "id", with "id" 0 or with an "id"
** that another block holds is a load error: such a mesh could never be
** referred to, or would take another's place.
**
** After a load the mesh package fixes what the file's names meant: the
** loaded mesh items' meshes lose their meta-data, and in an import the
** names "__item_<ident>" (string values of the imported items' channels,
** public names of their meshes' vertex maps) are turned from the file's
** idents to those of the items the import made; unnamed maps get their
** type's default name, and each mesh hears of a topology change.
*/
#include <string.h>

#include <brevik/blk.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/reftab.h>

#include "imesh/imeshint.h"
#include "talmor/eval.h"
#include "talmor/item.h"

/* Armed clean-ups in the exact type of their actions. */
static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

namespace {

const BlkDef kMeshBlock = {1001, "mesh"};
const BlkDef kIdDefs[] = {{1, "id"}, {0, NULL}};

/* The meshes one load made, destroyed with its transfer context but for
** those a value took (their slots null). */
struct Loaded {
  Ord meshes;
  RefTab *slots; /* each mesh bound to its index in meshes + 1 (a table of the context) */
};

void FreeLoaded(void *p) {
  Loaded *l = (Loaded *)p;
  for (uint32_t i = 0; i < l->meshes.count; i++)
    if (l->meshes.elements[i])
      MeshDestroy((Mesh *)l->meshes.elements[i]);
  OrdFree(&l->meshes);
  FreeHeap(l, sizeof *l);
}

/* The "mesh" table's owner: a mesh of this load is given up once. */
int32_t ReleaseLoaded(void *p, void *mesh) {
  Loaded *l = (Loaded *)p;
  const uint32_t slot = RefTabGetID(l->slots, mesh);
  if (slot == REFTAB_NO_ID || slot == 0 || slot > l->meshes.count || l->meshes.elements[slot - 1] != mesh)
    return 0;
  l->meshes.elements[slot - 1] = NULL;
  return 1;
}

/* The context's list, made (and handed to the context) on the first block. */
Loaded *LoadedOf(CineTrans *context) {
  /* A table of the unit's own keeps the list (number 1) for the context's life. */
  RefTab *table = CineTransRefTable(context, "imesh.loaded");
  Loaded *l = (Loaded *)RefTabGetPointer(table, 1);
  if (l)
    return l;
  l = (Loaded *)StdAlloc(sizeof *l);
  OrdInit(&l->meshes);
  if (CKPT_BEGIN()) {
    FreeLoaded(l);
    CkptPropagate();
    return NULL;
  }
  CineTransOnFree(context, FreeLoaded, l);
  CkptEnd();
  l->slots = CineTransRefTable(context, "imesh.slots");
  CineTransOnRelease(context, "mesh", ReleaseLoaded, l);
  RefTabAssociate(table, l, 1);
  return l;
}

void WriteMeshes(CineTrans *context) {
  RefTab *table = CineTransRefTable(context, "mesh");
  BlkWrite w = CineTransWriteStrm(context);
  const int32_t count = RefTabPointerCount(table);
  for (uint32_t n = 1; n <= (uint32_t)count; n++) {
    Mesh *mesh = (Mesh *)RefTabGetPointer(table, n);
    if (!mesh)
      continue;
    BlkWriteBlock(w, &kMeshBlock, 0);
    BlkWriteBlock(w, &kIdDefs[0], BLKOPEN_ATTR);
    BlkWriteU4(w, &n, 1);
    CkptRecover(BlkWriteEnd(w));
    MeshWrite(mesh, w);
    CkptRecover(BlkWriteEnd(w));
  }
}

void ReadMesh(CineTrans *context) {
  BlkRead r = CineTransReadStrm(context);
  Loaded *l = LoadedOf(context);
  OrdSetMax(&l->meshes, l->meshes.count + 1); /* room first: the append cannot fail */
  Mesh *mesh = MeshCreate();
  if (!mesh)
    CkptRecover(KXe_OUTOFMEMORY);
  OrdAppend(&l->meshes, mesh);
  RefTabAssociate(l->slots, mesh, l->meshes.count);
  uint32_t id = 0, code;
  int32_t haveId = 0;
  while ((code = BlkFindBlock(r, kIdDefs, BLKFIND_ATTRS)) != 0) {
    if (code == BLK_ID_ATTRSDONE) {
      if (!haveId)
        break; /* the mesh data of a block that names no mesh */
      MeshRead(mesh, r);
      continue;
    }
    if (code == 1 && !haveId) {
      if (BlkReadU4(r, &id, -1) == 1)
        haveId = 1;
    }
    BlkReadEnd(r);
  }
  if (!haveId || id == 0) {
    IMESH_FAIL("mesh block:", haveId ? "id 0" : "no id");
    CkptRecover(BLK_E_FAILED);
  }
  if (RefTabGetPointer(CineTransRefTable(context, "mesh"), id)) {
    IMESH_FAIL("mesh block:", "id given twice");
    CkptRecover(REFTAB_E_CONFLICT);
  }
  RefTabAssociate(CineTransRefTable(context, "mesh"), mesh, id);
}

int32_t MeshClientWrite(Cinema *, int32_t pass, CineTrans *context) {
  if (pass == 3)
    RefTabAssignAuto(CineTransRefTable(context, "mesh"), 1);
  else if (pass == 4)
    WriteMeshes(context);
  return 0;
}

int32_t MeshClientRead(Cinema *, int32_t pass, CineTrans *context) {
  if (pass == 5)
    ReadMesh(context);
  return 0;
}

/* ---- After a load ----------------------------------------------------------------------------- */

const char kItemPrefix[] = "__item_";
#define ITEM_PREFIX_LENGTH (sizeof kItemPrefix - 1)

struct PostLoad {
  Cinema *scene;
  Ord meshes, renamed; /* collected once each */
  ExoType *stringType;
  DString name;
};

void AddOnce(Ord *list, Mesh *mesh) {
  for (uint32_t i = 0; i < list->count; i++)
    if (list->elements[i] == mesh)
      return;
  OrdAppend(list, mesh);
}

/* The name "__item_" + the ident the import gave the item the file called ident; null when none. */
const char *Renamed(PostLoad *l, const char *text) {
  if (!text || strncmp(text, kItemPrefix, ITEM_PREFIX_LENGTH) != 0)
    return NULL;
  CineItem *made = CineLookupImported(l->scene, text + ITEM_PREFIX_LENGTH);
  if (!made)
    return NULL;
  DStringSet(&l->name, kItemPrefix);
  DStringAppend(&l->name, CineItemIdentString(made));
  return DStringString(&l->name);
}

int32_t RenameValue(void *data, CineAction *action, CineItem *item, int32_t channel) {
  PostLoad *l = (PostLoad *)data;
  if (!(CineItemWasLoaded(item) & 2) || CineChannelStorageType(item, channel) != l->stringType)
    return 0;
  DString *text = (DString *)CineActionValueCust(action, item, channel);
  const char *to = text ? Renamed(l, DStringString(text)) : NULL;
  if (to)
    CineActionSetString(action, item, channel, to);
  return 0;
}

void FreePostLoad(void *p) {
  PostLoad *l = (PostLoad *)p;
  OrdFree(&l->meshes);
  OrdFree(&l->renamed);
  DStringFree(&l->name);
}

void MeshPostLoad(Cinema *scene) {
  PostLoad l;
  memset((void *)&l, 0, sizeof l);
  l.scene = scene;
  OrdInit(&l.meshes);
  OrdInit(&l.renamed);
  DStringInit(&l.name);
  l.stringType = ExoTypeLookup(EXO_STRING, NULL);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreePostLoad, &l);
  const int32_t items = CineItemCount(scene, IMESH_TYPE_MESH);
  for (CineAction *action = CineActionFirst(scene); action; action = CineActionNext(action)) {
    for (int32_t i = 0; i < items; i++) {
      CineItem *item = CineItemByIndex(scene, IMESH_TYPE_MESH, i);
      const int32_t loaded = item ? CineItemWasLoaded(item) : 0;
      Mesh *mesh = loaded ? (Mesh *)CineActionValueCust(action, item, IMESH_CHAN_MESH) : NULL;
      if (!mesh)
        continue;
      MeshPurgeMetaData(mesh);
      AddOnce(&l.meshes, mesh);
      if (loaded & 2) /* made by an import */
        AddOnce(&l.renamed, mesh);
    }
    CineActionScan(action, RenameValue, &l);
  }
  Ord maps;
  OrdInit(&maps);
  CkptArm1(1, OrdFreeArm, &maps);
  for (uint32_t i = 0; i < l.meshes.count; i++) {
    Mesh *mesh = (Mesh *)l.meshes.elements[i];
    int32_t rename = 0;
    for (uint32_t k = 0; k < l.renamed.count && !rename; k++)
      rename = l.renamed.elements[k] == mesh;
    OrdFree(&maps);
    VMapGetList(&maps, mesh, NULL);
    for (uint32_t k = 0; k < maps.count; k++) {
      VMap *map = (VMap *)maps.elements[k];
      const char *name = VMapPublicName(map);
      const char *to = rename ? Renamed(&l, name) : NULL;
      if (to)
        VMapSetPublicName(map, to);
      else if (!name || !*name)
        VMapSetDefaultName(mesh, map);
    }
    MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  }
  CkptEnd();
}

}  // namespace

/*
** IMesh_RegisterFileClient: the scene file's "mesh" client (sort key 0),
** once while the scene core runs, and the mesh package's post-load
** callback.  Raises 0x80000002.
*/
void IMesh_RegisterFileClient(void) {
  CinePackagePostLoadFunc("mesh", MeshPostLoad);
  if (CinemaIOExoBlock("mesh"))
    return;
  if (!CinemaIOClient("mesh", "mesh", 0, MeshClientWrite, MeshClientRead))
    CkptRecover(KXe_OUTOFMEMORY);
}
