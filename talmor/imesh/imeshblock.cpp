/*
** The scene-file client "mesh": every mesh the scene's values refer to is
** stored once, as a top-level "mesh" block holding its reference number
** ("id", an attribute in the XML form) and the mesh's own blocks.
**
** Saving numbers the meshes of the transfer's "mesh" reference table from 1
** (pass 3) and writes one block per number (pass 4).  Loading makes a mesh
** for every block and binds it to its "id"; the values that refer to it copy
** it when they are bound, so every mesh the load made is destroyed with the
** transfer context.  A block without an "id", with "id" 0 or with an "id"
** that another block holds is a load error: such a mesh could never be
** referred to, or would take another's place.
*/
#include <brevik/blk.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/reftab.h>

#include "imesh/imeshint.h"
#include "talmor/item.h"

namespace {

const BlkDef kMeshBlock = {1001, "mesh"};
const BlkDef kIdDefs[] = {{1, "id"}, {0, NULL}};

/* The meshes one load made, destroyed with its transfer context. */
struct Loaded {
  Ord meshes;
};

void FreeLoaded(void *p) {
  Loaded *l = (Loaded *)p;
  for (uint32_t i = 0; i < l->meshes.count; i++)
    MeshDestroy((Mesh *)l->meshes.elements[i]);
  OrdFree(&l->meshes);
  FreeHeap(l, sizeof *l);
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

}  // namespace

/*
** IMesh_RegisterFileClient: the scene file's "mesh" client (sort key 0),
** once while the scene core runs.  Raises 0x80000002.
*/
void IMesh_RegisterFileClient(void) {
  if (CinemaIOExoBlock("mesh"))
    return;
  if (!CinemaIOClient("mesh", "mesh", 0, MeshClientWrite, MeshClientRead))
    CkptRecover(KXe_OUTOFMEMORY);
}
