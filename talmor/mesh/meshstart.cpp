/*
** Start-up and shut-down of the mesh library, its process-wide state, the
** mesh registry lock, the element containers' enumerators and the value
** type "mesh".
*/
#include <string.h>

#include <brevik/cache.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/undo.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/item.h"
#include "talmor/ptch.h"
#include "talmor/vertex.h"

MeshLib gMeshLib;
const char kMeshesSource[] = "meshes";
const char kVMapsSource[] = "vmaps";

namespace {

/* ---- The registry lock ---------------------------------------------------------- */

void RegistryLeaveArm(void) { MTLockUnlock(gMeshLib.registryLock); }

/* ---- Container enumerators ----------------------------------------------------- */

void EnumMeshes(void *groupKey, XConItemFunc callback) {
  Mesh *root = (Mesh *)groupKey;
  for (uint32_t i = 0; i < root->instances.count; i++)
    callback(root->meshGroup, root->instances.elements[i]);
}

void EnumKind(void *groupKey, XConItemFunc callback, int32_t kind) {
  Mesh *root = (Mesh *)groupKey;
  for (uint32_t i = 0; i < root->instances.count; i++) {
    Mesh *m = (Mesh *)root->instances.elements[i];
    if (!(m->flags & (1u << kind)))
      continue;
    MeshEltList *list = &m->lists[kind];
    for (uint32_t j = 0; j < list->elements.count; j++) {
      MeshElt *e = (MeshElt *)list->elements.elements[j];
      if (e && e->mesh == m && !(e->flags & MESH_ELT_DELETED))
        callback(root->lists[kind].group, e);
    }
  }
}

void EnumPoints(void *key, XConItemFunc cb) { EnumKind(key, cb, 0); }
void EnumPolygons(void *key, XConItemFunc cb) { EnumKind(key, cb, 1); }
void EnumMaps(void *key, XConItemFunc cb) { EnumKind(key, cb, 2); }

/* ---- The value type "mesh" ------------------------------------------------------ */

void *MeshTypeAlloc(ExoType *) { return MeshCreate(); }
void MeshTypeFree(ExoType *, void *value) { MeshDestroy((Mesh *)value); }

void *MeshTypeInfo(ExoType *, void *value, uint32_t op, void *arg) {
  Mesh *mesh = (Mesh *)value;
  if (!mesh)
    return NULL;
  switch (op) {
    case EXO_I_OBJECT:
      return MeshToExport(mesh, arg && *(const int32_t *)arg ? 1u : 0u);
    case EXO_I_RAWPTR:
      return mesh;
    case EXO_I_WRITE:
      MeshWrite(mesh, (BlkWrite)arg);
      return NULL;
    default:
      return NULL;
  }
}

/* Deletes every live polygon and point of the mesh in one batch. */
void ClearMesh(Mesh *mesh) {
  MeshBatchBegin(mesh);
  for (int32_t kind = 1; kind >= 0; kind--) {
    MeshEltList *list = MeshListInUse(mesh, kind);
    uint32_t n = list->elements.count;
    for (uint32_t i = 0; i < n; i++) {
      list = MeshListInUse(mesh, kind);
      MeshDeleteElement(mesh, kind, list->elements.elements[i]);
    }
  }
  mesh->pending |= MESH_CHG_POINTS | MESH_CHG_POLYGONS;
  MeshBatchEnd(mesh);
}

int32_t HasLive(Mesh *mesh) {
  for (int32_t kind = 0; kind < 2; kind++) {
    MeshEltList *list = MeshListInUse(mesh, kind);
    if (list->deletedCount < list->elements.count)
      return 1;
  }
  return 0;
}

int32_t MeshTypeMethod(ExoType *, void *value, uint32_t op, void *arg) {
  Mesh *mesh = (Mesh *)value;
  if (!mesh)
    return -1;
  switch (op) {
    case 18:
      mesh->flags |= MESH_UNDOABLE;
      mesh->undoContext = arg;
      return 1;
    case 21:
      mesh->flags |= MESH_QUIET;
      return 1;
    case EXO_M_COPY:
    case EXO_M_SET: {
      Mesh *other = (Mesh *)arg;
      if (other == mesh)
        return 1; /* assigning a mesh to itself keeps it */
      if (HasLive(mesh))
        ClearMesh(mesh);
      if (other) {
        PolyTypeSetLevels(mesh, PolyTypeGetLevels(other));
        if (HasLive(other)) {
          MeshCopy(mesh, other, 0);
          if (PSUBGetMultiReso(other))
            PSUBCopyMesh(mesh, other);
        }
      }
      return 1;
    }
    case EXO_M_READ:
      MeshRead(mesh, (BlkRead)arg);
      return 1;
    default:
      return -1;
  }
}

ExoType gMeshType = {"mesh", 0, sizeof(void *), MeshTypeAlloc, MeshTypeFree, MeshTypeInfo,
                     MeshTypeMethod};

/* ---- Built-in vertex-map types ---------------------------------------------------- */

struct BuiltInType {
  const char *name;
  uint32_t code;
  int32_t dimension;
  uint32_t flags;
};

const BuiltInType kTypes[21] = {
    {"pick", VMAP_PICK, 0, 0},         {"weight", VMAP_WGHT, 1, 4},
    {"edgepick", VMAP_EPCK, 0, 3},     {"subvweight", VMAP_SUBV, 1, 10},
    {"texture", VMAP_TXUV, 2, 0},      {"position", VMAP_OPOS, 3, 9},
    {"morph", VMAP_MORF, 3, 5},        {"poseShape", VMAP_POSE, 3, 5},
    {"spot", VMAP_SPOT, 3, 1},         {"normal", VMAP_NORM, 3, 12},
    {"rgb", VMAP_RGB, 3, 4},           {"rgba", VMAP_RGBA, 4, 4},
    {"vector", VMAP_VECT, 3, 1},       {"tbasis", VMAP_TBAS, 6, 0},
    {"twist", VMAP_TWST, 2, 9},        {"compression", VMAP_COMP, 2, 9},
    {"bsplweight", VMAP_BSPL, 1, 13},  {"vertmark", VMAP_VMRK, 0, 1},
    {"edgemark", VMAP_EMRK, 0, 3},     {"hardedge", VMAP_HARD, 0, 11},
    {"seam", VMAP_SEAM, 0, 3},
};

/* ---- The start-up table ------------------------------------------------------------- */

/*
** One row per step of the start-up, in order.  Rows marked early arm their
** stop before they start, so that a row failing half-way is taken back
** (their stops tolerate what was not made); service rows arm it only once
** started (a failed service start leaves nothing started).  A failed first
** start runs the armed stops newest first; the last stop runs them all in
** reverse order.
*/
struct StartRow {
  void (*start)(void);
  void (*stop)(void);
  int32_t early;
};

void Require(int32_t started) {
  if (!started)
    CkptRecover(KXe_FAILED);
}

void StartMT(void) { Require(MTStartup()); }
void StartXCon(void) { Require(XConStartup()); }
void StartXCOM(void) { Require(XCOMStartup()); }
void StartExo(void) { Require(ExoTypeStartup()); }
void StartUndo(void) { Require(UndoSysStartup()); }
void StartCache(void) { Require(CacheStartup()); }
void StartVertex(void) { Require(VertexStartup()); }

void StartLocks(void) {
  gMeshLib.listLock = MTCreateCriticalSectionForSure();
  gMeshLib.registryLock = MTCreateLock();
}
/* The last state undone: the library's record is cleared (its count kept). */
void StopLocks(void) {
  if (gMeshLib.registryLock)
    MTDestroyLock(gMeshLib.registryLock);
  if (gMeshLib.listLock)
    MTDestroyCriticalSection(gMeshLib.listLock);
  int32_t count = gMeshLib.startCount;
  memset(&gMeshLib, 0, sizeof gMeshLib);
  gMeshLib.startCount = count;
}

void StartZones(void) {
  gMeshLib.pointZone = BZCreateMT(sizeof(Vertex));
  gMeshLib.polygonZone = BZCreateMT(sizeof(Polygon));
  for (int i = 0; i < 4; i++)
    gMeshLib.vlistZone[i] = BZCreateMT(sizeof(Vertex *) * (size_t)(i + 1));
}
void StopZones(void) {
  if (gMeshLib.pointZone)
    BZDestroy(gMeshLib.pointZone);
  if (gMeshLib.polygonZone)
    BZDestroy(gMeshLib.polygonZone);
  for (int i = 0; i < 4; i++)
    if (gMeshLib.vlistZone[i])
      BZDestroy(gMeshLib.vlistZone[i]);
  gMeshLib.pointZone = gMeshLib.polygonZone = NULL;
  memset(gMeshLib.vlistZone, 0, sizeof gMeshLib.vlistZone);
}

/*
** The containers stay with the container system until it stops, so a
** restart while it runs takes the ones an earlier start made: slots are
** allocated in the first container of a key, and meshes made after the
** restart must be items of that same container.
*/
XCon *Container(uint32_t key, XConEnumFunc enumerator) {
  return XConFindOrCreate((int32_t)key, enumerator, NULL);
}

void StartContainers(void) {
  gMeshLib.containers[0] = Container(MESH_CODE('M', 'E', 'S', 'H'), EnumMeshes);
  gMeshLib.containers[1] = Container(MESH_CODE('V', 'E', 'R', 'X'), EnumPoints);
  gMeshLib.containers[2] = Container(MESH_CODE('P', 'O', 'L', 'Y'), EnumPolygons);
  gMeshLib.containers[3] = Container(MESH_CODE('V', 'M', 'A', 'P'), EnumMaps);
}

void StartPorts(void) {
  gMeshLib.meshesPort = GlobalPortAcquire("meshes", NULL, (void *)kMeshesSource, NULL);
  gMeshLib.vmapsPort = GlobalPortAcquire("vmaps", NULL, (void *)kVMapsSource, NULL);
}

void StartTags(void) {
  gMeshLib.tags = BTCreate(16, sizeof(PTag *), MeshTagCompare, NULL);
  gMeshLib.tagSets = MeshTagSetsCreate();
}
void StopTags(void) {
  MeshTagSetsDestroy(gMeshLib.tagSets);
  gMeshLib.tagSets = NULL;
  if (!gMeshLib.tags)
    return;
  BTPosition pos;
  for (PTag **t = (PTag **)BTFirst(gMeshLib.tags, &pos); t; t = (PTag **)BTNext(gMeshLib.tags, &pos)) {
    StringFree((*t)->text);
    FreeHeap(*t, sizeof(PTag));
  }
  BTDestroy(gMeshLib.tags);
  gMeshLib.tags = NULL;
}

void StartNames(void) { OrdInit(&gMeshLib.names); }
void StopNames(void) {
  VMapFreeTypes();
  for (uint32_t i = 0; i < gMeshLib.names.count; i++) {
    VMapName *n = (VMapName *)gMeshLib.names.elements[i];
    StringFree(n->name);
    FreeHeap(n, sizeof *n);
  }
  OrdFree(&gMeshLib.names);
}

void StartTypes(void) {
  for (const BuiltInType &t : kTypes)
    if (VertexFeatureDimension(t.name) < 0)
      VertexFeatureDefine(t.name, t.code, NULL, t.dimension, t.flags, "surface");
}

void StartRemoved(void) { gMeshLib.removedZone = BZCreateMT(VMAP_ENTRY_SIZE(0)); }
void StopRemoved(void) {
  if (gMeshLib.removedZone)
    BZDestroy(gMeshLib.removedZone);
  gMeshLib.removedZone = NULL;
}

void StartValueType(void) { ExoTypeDefine(&gMeshType); }
void StartObjects(void) {
  MeshTrackerDefineObject();
  MeshAccessDefineObjects();
  MeshFilterDefineObjects();
}
void StartSettings(void) { MeshSettingsReset(); }

const StartRow kRows[] = {
    {StartMT, MTShutdown, 0},
    {StartXCon, XConShutdown, 0},
    {StartXCOM, XCOMShutdown, 0},
    {StartExo, ExoTypeShutdown, 0},
    {StartUndo, UndoSysShutdown, 0},
    {StartCache, CacheShutdown, 0},
    {StartVertex, VertexShutdown, 0},
    {StartLocks, StopLocks, 1},
    {StartZones, StopZones, 1},
    {StartContainers, NULL, 1},
    {MeshStackStartup, MeshStackShutdown, 0},
    {StartPorts, NULL, 0},
    {StartTags, StopTags, 1},
    {StartNames, StopNames, 1},
    {StartTypes, NULL, 0},
    {StartRemoved, StopRemoved, 1},
    {StartValueType, NULL, 0},
    {StartObjects, NULL, 0},
    {NULL, MeshCramShutdown, 1},
    {StartSettings, MeshSettingsFree, 1},
};
const int32_t kRowCount = (int32_t)(sizeof kRows / sizeof kRows[0]);

}  // namespace

void MeshRegistryEnterArmed(void) {
  CkptArm0(1, RegistryLeaveArm);
  MTLockLock(gMeshLib.registryLock);
}

void *MeshSceneContext(Mesh *mesh) {
  void *owner = mesh && mesh->root ? mesh->root->undoContext : NULL;
  return owner ? CineItemContext((CineItem *)owner) : NULL;
}

/*
** MeshStartup: () 1.  Counted; the first call runs the start-up table in
** one frame whose failure clean-ups take back each row made, newest first,
** and lower the count again; the failure then passes to the caller's frame
** (0 when none takes it).
*/
int32_t MeshStartup(void) {
  if (++gMeshLib.startCount != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm2PI(0, CkptAssignInt, &gMeshLib.startCount, 0);
  for (int32_t i = 0; i < kRowCount; i++) {
    const StartRow &row = kRows[i];
    if (row.early && row.stop)
      CkptArm0(0, row.stop);
    if (row.start)
      row.start();
    if (!row.early && row.stop)
      CkptArm0(0, row.stop);
  }
  CkptEnd();
  return 1;
}

/*
** MeshShutdown: the call that brings the count from 1 to 0 destroys the
** clipboard mesh, purges the filter stacks' cache, then runs the table's
** stops in reverse order; while the scene core runs, that call keeps the
** library started and stops it in the scene core's last stop instead.
** Calls without a start do nothing.
*/
void MeshShutdown(void) {
  if (gMeshLib.startCount <= 0 || --gMeshLib.startCount != 0)
    return;
  /* The scene core may still hold meshes (channel defaults of the "mesh" value type, items'
  ** meshes) that it frees at its last stop: the library stays up until then. */
  if (CinemaAtLastShutdown(MeshShutdown)) {
    gMeshLib.startCount = 1;
    return;
  }
  if (gMeshLib.clipboard) {
    Mesh *c = gMeshLib.clipboard;
    gMeshLib.clipboard = NULL;
    MeshDestroy(c);
  }
  MeshStackPurgeAll();
  for (int32_t i = kRowCount; i-- > 0;)
    if (kRows[i].stop)
      kRows[i].stop();
}
