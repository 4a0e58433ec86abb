/*
** Displacement storage across edits of multiresolution meshes: tables.
**
** A displacement table copies, for each stored 'PSUB' polygon, its corner
** grids of displacements and base positions (PSUBDispTable).  A tool that
** keeps the polygons but changes their shape or winding stores the table
** before the edit and pastes it back after, in object space, with a
** per-polygon callback that may adjust each entry first.  The tables an
** edit context made wait in its list until it restores them.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/ptch.h"
#include "talmor/pvedit.h"

namespace {

const int32_t kPolyKey = (int32_t)MESH_CODE('P', 'O', 'L', 'Y');
const uint32_t kPsubTypes[] = {MESH_CODE('P', 'S', 'U', 'B'), 0};

void FreeEntry(void *value, void *) {
  if (value)
    PSUBDispTableDestroy((PSUBDispTable *)value);
}

int32_t StorePolygon(Polygon *p, void *data, void *) {
  DisplaceTable *table = (DisplaceTable *)data;
  PSUBDispTable *entry = PSUBDispTableCreate(table->mesh, p, 3);
  if (entry) {
    XtraSet(table->slot, p, entry);
    table->count++;
  }
  return 0;
}

struct EnumRun {
  DisplaceTable *table;
  DisplaceTablePolyFunc callback;
  void *data;
  int32_t paste;
};

int32_t VisitPolygon(Polygon *p, void *data, void *) {
  EnumRun *run = (EnumRun *)data;
  PSUBDispTable *entry = (PSUBDispTable *)XtraOptGetDB(run->table->slot, p);
  if (!entry)
    return 0;
  if (run->callback)
    run->callback(p, entry, run->paste ? run->data : run->table);
  if (run->paste)
    PSUBDispTablePaste(run->table->mesh, p, entry);
  return 0;
}

void DestroyArm(void *table) { DisplaceTableDestory((DisplaceTable *)table); }

}  // namespace

extern "C" {

/*
** DisplaceTableStore: takes (mesh, mark mode); a new table holding a copy
** (PSUBDispTableCreate, displacements and base positions) of every 'PSUB'
** polygon that passes the mark mode; null for a null mesh or one without
** multiresolution displacement.  Runs in its own frame: out of memory
** (0x80000002) frees the partial table and passes on (null).
*/
DisplaceTable *DisplaceTableStore(Mesh *mesh, uint32_t mode) {
  if (!mesh || !PSUBGetMultiReso(mesh))
    return NULL;
  DisplaceTable *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  DisplaceTable *table = (DisplaceTable *)StdAlloc(sizeof *table);
  memset(table, 0, sizeof *table);
  CkptArm1(0, DestroyArm, table);
  table->mesh = mesh;
  table->mode = mode;
  table->slot = XtraAlloc(kPolyKey, MeshInstRoot(mesh), 0, FreeEntry, NULL);
  MeshEnumeratePols(mesh, mode, kPsubTypes, StorePolygon, table, NULL, NULL);
  made = table;
  CkptEnd();
  return made;
}

/*
** DisplaceTableEnumPols: takes (table, mark mode, callback); calls
** callback(polygon, its entry, table) for each 'PSUB' polygon of the
** table's mesh that passes the mode and has an entry.  Nothing for a null
** or empty table.
*/
void DisplaceTableEnumPols(DisplaceTable *table, uint32_t mode, DisplaceTablePolyFunc callback) {
  if (!table || !table->count || !callback)
    return;
  EnumRun run = {table, callback, NULL, 0};
  MeshEnumeratePols(table->mesh, mode, kPsubTypes, VisitPolygon, &run, NULL, NULL);
}

/* DisplaceTableDestory: takes (table); frees its slot (every entry) and it.  Null does nothing. */
void DisplaceTableDestory(DisplaceTable *table) {
  if (!table)
    return;
  if (table->slot)
    XtraFree(table->slot);
  FreeHeap(table, sizeof *table);
}

/*
** PolEditStoreDisplaceTable: takes (context, mark mode); DisplaceTableStore
** on the base mesh; a table is appended to the context's list and a mesh
** undo action of the node displacements is added (PSUBMeshAddUndoAction).
** The table, or null (none made).  Raises 0x80000002 with nothing kept.
*/
DisplaceTable *PolEditStoreDisplaceTable(PolEdit *edit, uint32_t mode) {
  if (!edit || !edit->baseMesh)
    return NULL;
  DisplaceTable *table = DisplaceTableStore(edit->baseMesh, mode);
  if (!table)
    return NULL;
  if (CKPT_BEGIN()) {
    DisplaceTableDestory(table);
    CkptPropagate();
    return NULL;
  }
  OrdAppend(&edit->displaceStores, table);
  CkptEnd();
  PSUBMeshAddUndoAction(edit->baseMesh);
  return table;
}

/*
** PolEditRestoreDisplaceTable: takes (context, a word that is not read,
** callback or null, its data); for each table of the context's list that
** holds polygons: in object space (PSUBDispToObject), each 'PSUB' polygon
** passing the table's mark mode with an entry goes to callback(polygon,
** entry, data), then its entry is pasted (PSUBDispTablePaste); back to local
** frames (PSUBDispToLocal).  Every table is then freed and the list
** emptied.
*/
void PolEditRestoreDisplaceTable(PolEdit *edit, uint32_t, DisplaceTablePolyFunc callback,
                                 void *data) {
  if (!edit)
    return;
  for (uint32_t i = 0; i < edit->displaceStores.count; i++) {
    DisplaceTable *table = (DisplaceTable *)edit->displaceStores.elements[i];
    if (!table || !table->count)
      continue;
    PSUBDispToObject(table->mesh);
    EnumRun run = {table, callback, data, 1};
    MeshEnumeratePols(table->mesh, table->mode, kPsubTypes, VisitPolygon, &run, NULL, NULL);
    PSUBDispToLocal(table->mesh);
  }
  for (uint32_t i = 0; i < edit->displaceStores.count; i++)
    DisplaceTableDestory((DisplaceTable *)edit->displaceStores.elements[i]);
  edit->displaceStores.count = 0;
}

}  // extern "C"
