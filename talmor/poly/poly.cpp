/*
** The polygon type registry: the list of types in registration order, the
** "PTYP" container with one group per type, the "polyTypeList" kind, and
** the per-mesh settings record.
**
** The list is written only by the counted start-up (single-threaded) and
** read without locks afterwards.  The "polyTypeList" rebuild marks the
** types it meets in a local array by registry index, so the records' flags
** words, read by every thread, are never written after start-up.  A mesh
** family's settings record is made under the meta-data lock.
**
** Shut-down frees the edge generator's scratch arrays (polyvbuf.cpp).
*/
#include <stddef.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "poly/polyint.h"
#include "talmor/poly.h"
#include "talmor/ptch.h"
#include "talmor/pvmath.h"

namespace {

const uint32_t kMaxTypes = 64;

struct Registry {
  int32_t starts;
  PolyType *first, *last;
  uint32_t count;
  PolyType *byIndex[kMaxTypes];
  XCon *container; /* "PTYP" */
  Xtra *levels;    /* the settings slot of the "MESH" container */
  MeshMeta *listKind;
};
Registry gReg;

/* "PTYP" items are not kept (a type record has no field reserved for a slot array). */
void EnumTypes(void *, XConItemFunc) {}

void RemoveGroupArm(void *type) {
  PolyType *t = (PolyType *)type;
  if (t->group)
    XConRemoveGroup((XConGroup *)t->group, 1);
  t->group = NULL;
}

void FreeLevelsArm(void) {
  if (gReg.levels)
    XtraFree(gReg.levels);
  gReg.levels = NULL;
}

void ForgetList(void) {
  gReg.first = gReg.last = NULL;
  gReg.count = 0;
  memset(gReg.byIndex, 0, sizeof gReg.byIndex);
}

/* ---- "polyTypeList" ---- */

void *ListCreate(Mesh *) { return StdAlloc(sizeof(Ord)); }

void ListFree(void *data) {
  if (!data)
    return;
  OrdFree((Ord *)data);
  FreeHeap(data, sizeof(Ord));
}

/* The mark of a hidden polygon: the list leaves out the types only hidden polygons have. */
const uint16_t kHidden = 0x8000;

/*
** The types of the polygons the walk MeshEnumeratePols (mesh, kHidden << 16)
** visits, in one loop: the list in use, deleted polygons skipped unless the
** mesh is locked, hidden ones skipped; each registered type met noted in
** seen by its index.
*/
void SeeTypes(Mesh *mesh, uint8_t *seen) {
  const Ord *list = &MeshListInUse(mesh, MESH_KIND_POLYGON)->elements;
  const uint16_t deleted = mesh->lockCount == 0 ? MESH_ELT_DELETED : 0;
  for (uint32_t i = 0; i < list->count; i++) {
    const Polygon *p = (const Polygon *)list->elements[i];
    const PolyType *t = p->type;
    if ((p->hdr.flags & deleted) || (p->hdr.marks & kHidden) || !t)
      continue;
    if (t->index < gReg.count && gReg.byIndex[t->index] == t)
      seen[t->index] = 1;
  }
}

int32_t ListValidate(void *data, Mesh *mesh, uint32_t) {
  Ord *list = (Ord *)data;
  if (!list)
    return 0;
  list->count = 0;
  uint8_t seen[kMaxTypes] = {0};
  SeeTypes(mesh, seen);
  for (uint32_t i = 0; i < gReg.count; i++)
    if (seen[i])
      OrdAppend(list, gReg.byIndex[i]);
  return 1;
}

const MeshMetaCallbacks kListCallbacks = {ListCreate, ListFree, ListValidate, NULL, 0};

/* The settings record's first values: the process defaults, in the documented order. */
void FillDefaults(PolyTypeLevels *l) {
  l->patchLevel = PTCHGetDefaultLevel(0), l->patchRenderLevel = PTCHGetDefaultLevel(1);
  l->subdLevel = SUBDGetDefaultLevel(0), l->subdDefaultRenderLevel = SUBDGetDefaultLevel(1);
  l->psubLevel = PSUBGetDefaultLevel(0), l->psubDefaultRenderLevel = PSUBGetDefaultLevel(1);
  l->curvAngle = (float)CURVGetDefaultAngle(0), l->curvRenderAngle = (float)CURVGetDefaultAngle(1);
  l->bezrAngle = (float)BEZRGetDefaultAngle(0), l->bezrRenderAngle = (float)BEZRGetDefaultAngle(1);
  l->spchLevel = SPCHGetDefaultLevel(0), l->spchRenderLevel = SPCHGetDefaultLevel(1);
  l->subdLinearUV = 0;
  l->psubBoundRule = 1;
  l->psubCurrentLevel = l->psubRenderLevel = l->psubLevel;
  l->psubMultiReso = 0;
  l->psubNormCache = 1;
  l->subdRenderLevel = l->subdLevel;
  l->subdCageMode = 0;
  l->psubCageMode = 0;
  l->psubUVBoundRule = 1;
  l->faceSmoothing = 0;
}

void UnlockArm(void) { MeshMetaUnlock(NULL); }

/* The root's record, made under the meta-data lock (defaults when asked). */
PolyTypeLevels *MakeLevels(Mesh *root, int32_t defaults) {
  PolyTypeLevels *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm0(1, UnlockArm);
  MeshMetaLock(root);
  PolyTypeLevels *l = (PolyTypeLevels *)XtraOptGetDB(gReg.levels, root);
  if (!l) {
    PolyTypeLevels fresh;
    memset(&fresh, 0, sizeof fresh);
    if (defaults)
      FillDefaults(&fresh);
    l = (PolyTypeLevels *)XtraGetAlloc(gReg.levels, root);
    *l = fresh;
  }
  made = l;
  CkptEnd();
  return made;
}

}  // namespace

/* ---- Start and stop ------------------------------------------------------------------ */

/*
** PolyTypeRegister: takes the record; adds its group, defines its kind
** when it has meta-data callbacks, links it and gives it the next index.
** Raises 0x80000002 or 0x80000018 (no room, no kind list); the group is
** removed again.
*/
void PolyTypeRegister(PolyType *type) {
  if (!type)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (gReg.count >= kMaxTypes)
    CkptRecover(KXe_STARTUPFAILED);
  type->group = XConAddGroup(gReg.container, type);
  CkptArm1(0, RemoveGroupArm, type);
  type->metaKind = NULL;
  if (type->metaCallbacks) {
    type->metaKind = MeshMetaDefine(type->name, (const MeshMetaCallbacks *)type->metaCallbacks,
                                    type->changeMask, type->metaFlags);
    if (!type->metaKind)
      CkptRecover(KXe_STARTUPFAILED);
  }
  type->next = NULL;
  type->prev = gReg.last;
  if (gReg.last)
    gReg.last->next = type;
  else
    gReg.first = type;
  gReg.last = type;
  type->index = gReg.count;
  gReg.byIndex[gReg.count++] = type;
  CkptEnd();
}

/*
** PolyTypeStartup: () 1 when running.  The first call builds the registry
** in one frame; a failure undoes what was made, lowers the count again and
** passes to the caller's frame (0 when none takes it).
*/
int32_t PolyTypeStartup(void) {
  if (++gReg.starts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm2PI(0, CkptAssignInt, &gReg.starts, 0);
  CkptArm0(0, ForgetList);
  ForgetList();
  /* An earlier start's container when the container system kept it. */
  gReg.container = XConFindOrCreate((int32_t)MESH_CODE('P', 'T', 'Y', 'P'), EnumTypes, NULL);
  PolyType *(*const builders[])(void) = {FACEPolyType, SUBDPolyType, CURVPolyType, BEZRPolyType,
                                         SPCHPolyType, TEXTPolyType, PSUBPolyType, LINEPolyType,
                                         CFILPolyType, BSPLPolyType};
  for (PolyType *(*build)(void) : builders) {
    PolyType *t = build();
    PolyTypeRegister(t);
    CkptArm1(0, RemoveGroupArm, t);
  }
  gReg.levels = XtraAlloc((int32_t)MESH_CODE('M', 'E', 'S', 'H'), NULL,
                          (int32_t)sizeof(PolyTypeLevels), NULL, NULL);
  CkptArm0(0, FreeLevelsArm);
  gReg.listKind = MeshMetaDefine("polyTypeList", &kListCallbacks, 0x142, 0);
  if (!gReg.listKind)
    CkptRecover(KXe_STARTUPFAILED);
  CkptEnd();
  return 1;
}

/* PolyTypeShutdown: () the count after the call; the call at 1 frees the slot and the groups. */
int32_t PolyTypeShutdown(void) {
  if (gReg.starts <= 0)
    return 0;
  if (--gReg.starts != 0)
    return gReg.starts;
  FreeLevelsArm();
  for (PolyType *t = gReg.first; t; t = t->next)
    RemoveGroupArm(t);
  PolyVBufFreeScratch();
  gReg.listKind = NULL;
  return 0;
}

/* ---- Lookups -------------------------------------------------------------------------- */

uint32_t PolyTypeCount(void) { return gReg.count; }

PolyType *PolyTypeByIndex(uint32_t index) { return index < gReg.count ? gReg.byIndex[index] : NULL; }

int32_t PolyTypeIndex(const PolyType *type) {
  for (PolyType *t = gReg.first; t; t = t->next)
    if (t == type)
      return (int32_t)t->index;
  return -1;
}

uint32_t PolyTypeGetID(const PolyType *type) { return type ? type->code : 0; }

PolyType *PolyTypeCodeLookup(uint32_t code) {
  if (code == POLYTYPE_PTCH_CODE)
    code = POLYTYPE_SUBD_CODE;
  for (PolyType *t = gReg.first; t; t = t->next)
    if (t->code == code)
      return t;
  return NULL;
}

PolyType *PolyTypeLookup(const char *name) {
  const char *want = name && strcmp(name, "patch") == 0 ? "subdiv" : name;
  for (PolyType *t = want ? gReg.first : NULL; t; t = t->next)
    if (strcmp(t->name, want) == 0)
      return t;
  if (want != name)
    return NULL;
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "poly", __LINE__, "Unknown Poly Type", name ? name : "");
  return NULL;
}

/* PolyTypeList: takes (codes or null, filter or null); the number of types counted. */
uint32_t PolyTypeList(uint32_t *codes, const uint32_t *filter) {
  uint32_t n = 0;
  for (PolyType *t = gReg.first; t; t = t->next) {
    if (filter) {
      const uint32_t *f = filter;
      while (*f && *f != t->code)
        f++;
      if (!*f)
        continue;
    }
    if (codes)
      codes[n] = t->code;
    n++;
  }
  if (codes)
    codes[n] = 0;
  return n;
}

void PolyTypeMarkType(PolyType *type, uint32_t markMode) {
  if (type)
    type->marks = (type->marks & ~(markMode >> 16)) | (markMode & 0xFFFFu);
}

void PolyTypeMarkTypes(uint32_t mode, uint32_t markMode) {
  uint32_t need = mode & 0xFFFFu, refuse = mode >> 16;
  for (PolyType *t = gReg.first; t; t = t->next)
    if (!mode || ((t->marks & need) == need && !(t->marks & refuse)))
      PolyTypeMarkType(t, markMode);
}

/* ---- Per mesh ------------------------------------------------------------------------- */

void PolyTypeValidate(Mesh *mesh) {
  Ord *list = (Ord *)MeshMetaValidate(gReg.listKind, mesh);
  for (uint32_t i = 0; list && i < list->count; i++) {
    PolyType *t = (PolyType *)list->elements[i];
    if (t->metaKind)
      MeshMetaValidate((MeshMeta *)t->metaKind, mesh);
  }
}

Ord *PolyTypeVisibleList(Mesh *mesh) { return (Ord *)MeshMetaValidate(gReg.listKind, mesh); }

/* Only while the registry runs: a stopped registry keeps its records linked,
** but their kinds went with the meta-data system, and a mesh made then must
** not get the maps of types no longer registered. */
void PolyTypeMeshInitialize(Mesh *mesh) {
  if (!mesh || gReg.starts <= 0)
    return;
  for (PolyType *t = gReg.first; t; t = t->next)
    if (t->meshInit)
      t->meshInit(mesh);
}

PolyTypeLevels *PolyTypeGetLevels(Mesh *mesh) {
  Mesh *root = MeshInstRoot(mesh);
  if (!root || !gReg.levels)
    return NULL;
  if (PolyTypeLevels *l = (PolyTypeLevels *)XtraOptGetDB(gReg.levels, root))
    return l;
  return MakeLevels(root, 1);
}

PolyTypeLevels *PolyTypeSetLevels(Mesh *mesh, const PolyTypeLevels *levels) {
  Mesh *root = MeshInstRoot(mesh);
  if (!root || !gReg.levels)
    return NULL;
  PolyTypeLevels *l = (PolyTypeLevels *)XtraOptGetDB(gReg.levels, root);
  if (!l)
    l = MakeLevels(root, 0);
  if (l && levels && levels != l)
    *l = *levels;
  return l;
}

/* ---- The bounds of the types' stand-ins ----------------------------------------------- */

/* PolyTypeBoundPositions: takes (polygon, mesh, positions, box); the box of its cached positions. */
void PolyTypeBoundPositions(Polygon *polygon, Mesh *, MeshPointPositions *positions, float *box) {
  if (!box)
    return;
  uint16_t n = polygon ? polygon->vertexCount : 0;
  if (!n) {
    memset(box, 0, 6 * sizeof(float));
    return;
  }
  for (uint16_t i = 0; i < n; i++) {
    float p[3];
    MeshPPositionF(positions, polygon->vertices[i], p);
    for (int k = 0; k < 3; k++) {
      if (i == 0 || p[k] < box[k])
        box[k] = p[k];
      if (i == 0 || p[k] > box[3 + k])
        box[3 + k] = p[k];
    }
  }
}

/* PolyTypeStandIn: takes (record, name, code, flags, change mask, callbacks); the record. */
PolyType *PolyTypeStandIn(PolyType *record, const char *name, uint32_t code, uint32_t flags,
                          uint32_t changeMask, const void *callbacks) {
  memset(record, 0, offsetof(PolyType, metaCallbacks));
  record->code = code;
  record->flags = flags;
  record->name = name;
  record->bound = (PolyTypeOp)PolyTypeBoundPositions;
  record->metaCallbacks = (void *)callbacks;
  record->changeMask = changeMask;
  record->metaFlags = 0;
  return record;
}
