/*
** The polygon octree (kind "octtree"): every polygon of a mesh sorted by
** layer (hidden or visible) and mesh bin into loose octrees of float boxes.
**
** Validation bins the polygons and keeps one float box per polygon in the
** root list of its entry; the tree of a layer is built on the first query
** that needs it (OTSortLayer) and flattened again when positions change.
** Every position path recomputes the boxes of the polygons it moved, so
** that queries on a moved mesh see the new boxes.
**
** Threads: validation runs under the meta-data lock.  The layer flags are
** read with acquire without the lock, read again under it, and set with
** release once the trees or boxes are built, so concurrent queries sort a
** layer once and then read it without the lock.
*/
#include <math.h>
#include <string.h>

#include <atomic>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/imesh.h"
#include "talmor/mbin.h"

/* Armed clean-ups in the exact type of their actions. */
static void HashDestroyArm(void *hash) { HashDestroy((Hash *)hash); }
static void XtraFreeArm(void *slot) { XtraFree((Xtra *)slot); }

namespace {

/* The installed bin operations (null: no bins). */
std::atomic<const MeshBinFunctions *> gBins{nullptr};

/* Entry serials rise process-wide, so that no rebuilt entry takes an earlier one's serial. */
std::atomic<uint32_t> gEntrySerial{1};

/* Counts sorts actually done (for the tests of the once-only sort). */
std::atomic<uint32_t> gSorts{0};

void *BinSetOf(Mesh *mesh) {
  const MeshBinFunctions *f = gBins.load(std::memory_order_acquire);
  return f && f->binSetOf ? (void *)f->binSetOf(mesh) : NULL;
}

MeshBin *BinOf(MeshOT *ot, Polygon *p) {
  const MeshBinFunctions *f = gBins.load(std::memory_order_acquire);
  return f && f->binOfPolygon ? f->binOfPolygon((MeshBinCache *)ot->binSet, p) : NULL;
}

/* The layer of a polygon: 0 hidden, 1 visible. */
int32_t OTLayerOf(const Polygon *polygon) { return (polygon->hdr.marks & 0x8000) ? 0 : 1; }

uint32_t EntryHash(const void *entry) { return HashPointerIndex(((const OTEntry *)entry)->bin); }

uint32_t LayerFlags(MeshOT *ot, int32_t layer) {
  return __atomic_load_n(&ot->layerFlags[layer], __ATOMIC_ACQUIRE);
}

void SetLayerFlags(MeshOT *ot, int32_t layer, uint32_t flags) {
  __atomic_store_n(&ot->layerFlags[layer], flags, __ATOMIC_RELEASE);
}

/* ---- Nodes -------------------------------------------------------------------------------- */

/* The nodes of an entry's first block; each later one holds twice the last's, up to the most
** (about 100 KB a block). */
constexpr uint32_t kFirstBlockNodes = 16, kMostBlockNodes = 1024;

size_t BlockBytes(uint32_t room) { return sizeof(OTNodeBlock) + (size_t)room * sizeof(OTNode); }

/*
** A zeroed node with the record's next id: a root on its own (entry null),
** else one of the entry's, a spare one first, else the next of its newest
** block, a new block when that is full.  Raises.
*/
OTNode *OTNewNode(MeshOT *ot, OTEntry *e) {
  OTNode *n;
  if (!e) {
    n = (OTNode *)PVAlloc(1, sizeof(OTNode));
  } else if ((n = e->spareNodes)) {
    e->spareNodes = n->child[0];
  } else {
    OTNodeBlock *b = e->nodeBlocks;
    if (!b || e->blockUsed == b->room) {
      const uint32_t room =
          !b ? kFirstBlockNodes : b->room < kMostBlockNodes ? 2 * b->room : kMostBlockNodes;
      OTNodeBlock *fresh = (OTNodeBlock *)PVAlloc(1, BlockBytes(room));
      fresh->next = b;
      fresh->room = room;
      e->nodeBlocks = b = fresh;
      e->blockUsed = 0;
    }
    n = (OTNode *)(b + 1) + e->blockUsed++;
  }
  memset(n, 0, sizeof *n);
  n->id = ++ot->nodeSerial;
  return n;
}

/* A node below an entry's root no longer in its tree, kept for the entry's next node. */
void SpareNode(OTEntry *e, OTNode *n) {
  n->child[0] = e->spareNodes;
  e->spareNodes = n;
}

/* Frees every node below an entry's root at once: its tree is the root alone (or gone). */
void FreeNodeBlocks(OTEntry *e) {
  for (OTNodeBlock *b = e->nodeBlocks, *next; b; b = next) {
    next = b->next;
    PVFree(b, 1, BlockBytes(b->room));
  }
  e->nodeBlocks = NULL;
  e->spareNodes = NULL;
  e->blockUsed = 0;
}

/*
** Moves every polygon of a subtree onto the front of into's list and takes
** the subtree's nodes out of the tree: spare nodes of entry e, or left to a
** FreeNodeBlocks that follows (e null).
*/
void Drain(OTNode *n, OTNode *into, OTEntry *e) {
  while (OTPolyEntry *pe = n->list) {
    n->list = pe->next;
    pe->next = into->list;
    into->list = pe;
  }
  for (int i = 0; i < 8; i++)
    if (OTNode *child = n->child[i]) {
      Drain(child, into, e);
      n->child[i] = NULL;
      if (e)
        SpareNode(e, child);
    }
}

/* ---- Entries ------------------------------------------------------------------------------ */

/* Releases an entry's buffers, tree and set. */
void OTEntryFree(OTEntry *e) {
  BinAVBSetRelease(e->vb, e);
  for (int i = 0; i < OT_GENERATORS; i++)
    if (e->generators[i])
      PolyVBufDestroy(e->generators[i]);
  if (e->vb && e->vb->curveBuffer)
    PolyVBufDestroy(e->vb->curveBuffer);
  FreeNodeBlocks(e);
  PVFree(e->root, 1, sizeof(OTNode));
  if (e->vb)
    PVFree(e->vb, 1, sizeof(BinAVBSet));
  OrdFree(&e->texInfos);
  BinAVBEntryGone(e);
  PVFree(e, 1, sizeof(OTEntry));
}

void OTEntryFreeArm(void *e) { OTEntryFree((OTEntry *)e); }

OTEntry *OTEntryFindOrCreate(MeshOT *ot, Polygon *p) {
  int32_t layer = OTLayerOf(p);
  MeshBin *bin = BinOf(ot, p);
  if (OTEntry *e = OTEntryFindBin(ot, layer, bin))
    return e;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  OTEntry *e = (OTEntry *)PVAlloc(1, sizeof(OTEntry));
  memset(e, 0, sizeof *e);
  CkptArm1(0, OTEntryFreeArm, e);
  e->serial = gEntrySerial.fetch_add(1, std::memory_order_relaxed);
  ot->entrySerial = e->serial + 1;
  e->bin = bin;
  e->owner = ot;
  e->root = OTNewNode(ot, NULL);
  e->vb = (BinAVBSet *)PVAlloc(1, sizeof(BinAVBSet));
  BinAVBSetInit(e->vb, ot, IMeshGetItem(ot->mesh, NULL));
  OrdInit(&e->texInfos);
  OrdAppend(&ot->byOrder[layer], e);
  HashAdd(ot->entries[layer], e);
  CkptEnd();
  return e;
}

/* Frees every entry of both layers and clears the per-layer state. */
void EmptyBins(MeshOT *ot) {
  for (int layer = 0; layer < 2; layer++) {
    HashClear(ot->entries[layer]);
    for (uint32_t i = 0; i < ot->byOrder[layer].count; i++)
      OTEntryFree((OTEntry *)ot->byOrder[layer].elements[i]);
    ot->byOrder[layer].count = 0;
  }
  BinAVBEmpty(ot);
}

/* Forgets the entry of every polygon of a subtree (their entry goes). */
void ForgetEntry(OTNode *n) {
  if (!n)
    return;
  for (OTPolyEntry *pe = n->list; pe; pe = pe->next) {
    pe->entry = NULL;
    if (pe->next == pe)
      break;
  }
  for (int i = 0; i < 8; i++)
    ForgetEntry(n->child[i]);
}

/*
** The "mbinPort" listener of a record: a bin being dropped (event 1) takes
** the entry of its bin in each layer with it, and the record waits for a
** bin-change validation.  Other events, and bins without an entry, change
** nothing.
*/
void OT_MeshBinEvent(void *key, void *, uint32_t event, uint64_t data) {
  MeshOT *ot = (MeshOT *)key;
  MeshBin *bin = (MeshBin *)(uintptr_t)data;
  if (event != MBINe_DESTROY)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  PVLockArmed();
  int removed = 0;
  for (int32_t layer = 0; layer < 2; layer++) {
    OTEntry *e = OTEntryFindBin(ot, layer, bin);
    if (!e)
      continue;
    DBLSprintf(1, "meshBin", "OT_MeshBinEvent(): removing octree entry for bin = %p \n",
               (void *)bin);
    HashRemove(ot->entries[layer], e);
    OrdRemoveElt(&ot->byOrder[layer], e);
    ForgetEntry(e->root);
    OTEntryFree(e);
    removed = 1;
  }
  if (removed)
    MeshMetaInvalidate(gPVKinds.octtree, ot->mesh, MESH_CHG_BINNING);
  CkptEnd();
}

/* ---- Boxes -------------------------------------------------------------------------------- */

OTPolyEntry *PolyEntry(MeshOT *ot, Polygon *p) {
  return (OTPolyEntry *)XtraGetAlloc(ot->polyXtra, p);
}

void PolyBounds(MeshOT *ot, OTPolyEntry *pe) {
  Polygon *p = pe->polygon;
  if (p->type && p->type->bound)
    ((PolyTypeBoundFunc)p->type->bound)(p, ot->mesh, ot->positions, pe->min);
  if (pe->entry) /* after the box: a summary taken before it sees another count */
    __atomic_fetch_add(&pe->entry->boxGen, 1u, __ATOMIC_RELEASE);
}

int32_t OTBinPolygon(Polygon *p, void *data, void *) {
  MeshOT *ot = (MeshOT *)data;
  OTPolyEntry *pe = PolyEntry(ot, p);
  pe->polygon = p;
  OTEntry *e = OTEntryFindOrCreate(ot, p);
  pe->entry = e;
  PolyBounds(ot, pe);
  pe->next = e->root->list;
  e->root->list = pe;
  e->polyCount++;
  ot->polyCount++;
  return 0;
}

int32_t UpdateBounds(Polygon *p, void *data, void *touchedOnly) {
  if (!touchedOnly || (p->hdr.marks & 0x400))
    OTPolyBoundsUpdate(p, (MeshOT *)data);
  return 0;
}

/* The root box of an entry over its (flat) list. */
void EntryPolyBounds(MeshOT *ot, OTEntry *e) {
  OTNode *r = e->root;
  int deform = MeshInstIsDeform(ot->mesh);
  int first = 1;
  for (OTPolyEntry *pe = r->list; pe; pe = pe->next) {
    if (deform)
      PolyBounds(ot, pe);
    for (int k = 0; k < 3; k++) {
      if (first || pe->min[k] < r->min[k])
        r->min[k] = pe->min[k];
      if (first || pe->max[k] > r->max[k])
        r->max[k] = pe->max[k];
    }
    first = 0;
    if (pe->next == pe) {
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvmath", __LINE__,
                "OTEntry_PolyBounds: loop in octree", "");
      break;
    }
  }
}

/* ---- Splitting ---------------------------------------------------------------------------- */

/*
** Whether a polygon stays in a node of centre c and thresholds t in the
** pass that ignores axis skip (-1: none): it reaches across a centre plane
** of an axis not ignored by more than that axis's threshold, or every axis
** is ignored.  Its octant goes to octant.
*/
bool Stays(const OTPolyEntry *pe, const double c[3], const double t[3], int skip, int *octant) {
  bool stays = true, reaches = false;
  int o = 0;
  for (int a = 0; a < 3; a++) {
    double d = ((double)pe->min[a] + (double)pe->max[a]) / 2 - c[a];
    if (d > 0)
      o |= 1 << a;
    if (a == skip || t[a] == 0)
      continue;
    stays = false;
    if (fabs((double)pe->max[a] - (double)pe->min[a]) / 2 - fabs(d) > t[a])
      reaches = true;
  }
  *octant = o;
  return stays || reaches;
}

/* A node's subtree total: its own polygons and its children's totals. */
void Total(OTNode *n, uint32_t own) {
  for (int o = 0; o < 8; o++)
    if (n->child[o])
      own += n->child[o]->total;
  n->total = own;
}

void OTSplitNode(MeshOT *ot, OTEntry *e, OTNode *n) {
  if (!n)
    return;
  if (!n->list) {
    Total(n, 0);
    return;
  }
  double lo[3], hi[3];
  uint32_t count = 0;
  for (OTPolyEntry *pe = n->list; pe; pe = pe->next, count++)
    for (int k = 0; k < 3; k++) {
      if (!count || pe->min[k] < lo[k])
        lo[k] = pe->min[k];
      if (!count || pe->max[k] > hi[k])
        hi[k] = pe->max[k];
    }
  for (int k = 0; k < 3; k++)
    n->min[k] = (float)lo[k], n->max[k] = (float)hi[k];
  Total(n, count);
  if (count <= 8)
    return;
  if (n->min[0] == n->max[0] && n->min[1] == n->max[1] && n->min[2] == n->max[2])
    return;
  double c[3], t[3];
  for (int k = 0; k < 3; k++) {
    c[k] = ((double)n->min[k] + (double)n->max[k]) / 2;
    t[k] = 0.15 * fabs((double)n->max[k] - (double)n->min[k]);
  }
  float volume = (float)(c[0] * c[1] * c[2]);
  if (!isfinite(volume))
    return;
  uint32_t counter[8] = {0};
  uint32_t stayed = 0;
  for (int skip = -1; skip < 3; skip++) {
    /* The children this pass needs are made first, in the order the polygons meet them, so
    ** that a failed allocation leaves every polygon in the tree. */
    for (OTPolyEntry *pe = n->list; pe; pe = pe->next) {
      int o;
      if (!Stays(pe, c, t, skip, &o) && !n->child[o])
        n->child[o] = OTNewNode(ot, e);
    }
    OTPolyEntry *keep = NULL;
    uint32_t moved = 0;
    stayed = 0;
    while (OTPolyEntry *pe = n->list) {
      n->list = pe->next;
      int o;
      if (Stays(pe, c, t, skip, &o)) {
        pe->next = keep;
        keep = pe;
        stayed++;
        continue;
      }
      pe->next = n->child[o]->list;
      n->child[o]->list = pe;
      counter[o]++;
      moved++;
    }
    n->list = keep;
    if (moved)
      break;
  }
  /* Sparse children go back into the node while it holds fewer than 8. */
  while (stayed < 8) {
    int best = -1;
    uint32_t least = 16;
    for (int o = 0; o < 8; o++)
      if (n->child[o] && counter[o] < least)
        least = counter[o], best = o;
    if (best < 0 || least >= 4 || stayed + least > 8)
      break;
    Drain(n->child[best], n, e);
    SpareNode(e, n->child[best]);
    n->child[best] = NULL;
    stayed += least;
  }
  for (int o = 0; o < 8; o++)
    OTSplitNode(ot, e, n->child[o]);
  uint32_t own = 0;
  for (const OTPolyEntry *pe = n->list; pe; pe = pe->next)
    own++;
  Total(n, own);
}

/* Builds an entry's octree from its flat root. */
void OTSplitRoot(MeshOT *ot, OTEntry *e) { OTSplitNode(ot, e, e->root); }

/* ---- Kind callbacks ----------------------------------------------------------------------- */

void FreeRecord(void *ot) { PVFree(ot, 1, sizeof(MeshOT)); }

void *OTCreate(Mesh *mesh) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshOT *ot = (MeshOT *)PVAlloc(1, sizeof(MeshOT));
  memset(ot, 0, sizeof *ot);
  CkptArm1(0, FreeRecord, ot);
  ot->mesh = mesh;
  ot->binSet = BinSetOf(mesh);
  OrdInit(&ot->groups);
  for (int layer = 0; layer < 2; layer++) {
    ot->entries[layer] = HashCreate(EntryHash);
    CkptArm1(0, HashDestroyArm, ot->entries[layer]);
    OrdInit(&ot->byOrder[layer]);
  }
  ot->polyXtra = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), MeshInstRoot(mesh),
                           (int32_t)sizeof(OTPolyEntry), NULL, NULL);
  CkptArm1(0, XtraFreeArm, ot->polyXtra);
  XtraThreadSafety(ot->polyXtra);
  ot->vertXtra =
      XtraAlloc((int32_t)MESH_CODE('V', 'E', 'R', 'X'), MeshInstRoot(mesh), 0, NULL, NULL);
  CkptArm1(0, XtraFreeArm, ot->vertXtra);
  if (!GlobalPortAttach("mbinPort", ot, OT_MeshBinEvent))
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return ot;
}

void OTFree(void *data) {
  MeshOT *ot = (MeshOT *)data;
  if (!ot)
    return;
  GlobalPortDetach("mbinPort", ot);
  EmptyBins(ot);
  for (int layer = 0; layer < 2; layer++) {
    HashDestroy(ot->entries[layer]);
    OrdFree(&ot->byOrder[layer]);
  }
  OrdFree(&ot->groups);
  XtraFree(ot->polyXtra);
  XtraFree(ot->vertXtra);
  if (ot->auxPolyXtra)
    XtraFree(ot->auxPolyXtra);
  PVVBUVClientsFree(ot);
  PVFree(ot, 1, sizeof(MeshOT));
}

/*
** A full binning.  A bin change (0x1000) bins afresh as well: the bin
** functions count every polygon they are asked about, so a pass that only
** checked the binning would count the polygons twice.
*/
void Binning(MeshOT *ot, Mesh *mesh, uint32_t mask) {
  (void)mask;
  ot->binsChanged = 1;
  for (int layer = 0; layer < 2; layer++)
    for (uint32_t i = 0; i < ot->byOrder[layer].count; i++)
      MeshBinAVBReset(((OTEntry *)ot->byOrder[layer].elements[i])->bin);
  EmptyBins(ot);
  ot->binSet = BinSetOf(mesh);
  ot->positions = MeshPPValidate(mesh);
  /* Every polygon's entry in one block and one trip through the slot's lock. */
  MeshMakeElementValues(ot->polyXtra, mesh, MESH_KIND_POLYGON);
  MeshEnumeratePols(mesh, 0, NULL, OTBinPolygon, ot, NULL, NULL);
  const MeshBinFunctions *f = gBins.load(std::memory_order_acquire);
  if (f && f->binSetFinish)
    f->binSetFinish((MeshBinCache *)ot->binSet);
  DBLprintf(2, "OT binning end: complete\n");
}

/* Flattens every entry of a layer. */
void ConsolidateLayer(MeshOT *ot, int32_t layer) {
  for (uint32_t i = 0; i < ot->byOrder[layer].count; i++)
    OTConsolidate(ot, (OTEntry *)ot->byOrder[layer].elements[i]);
}

int32_t OTValidate(void *data, Mesh *mesh, uint32_t mask) {
  MeshOT *ot = (MeshOT *)data;
  if (!ot)
    return 0;
  ot->binContext = MeshBinContext();
  /* Cached buffers serve only while no topology or binning change is pending. */
  if (!(mask & (MESH_CHG_POINTS | MESH_CHG_POLYGONS | MESH_CHG_BINNING)) &&
      MeshVBCached((CineItem *)ot->binContext, ot))
    return 1;
  if (CKPT_BEGIN()) {
    /* A binning cut short: the next validation bins the mesh afresh. */
    ot->polyCount = 0;
    return 0;
  }
  for (int layer = 0; layer < 2; layer++)
    for (uint32_t i = 0; i < ot->byOrder[layer].count; i++)
      OTEntryVBufPrepare(ot, (OTEntry *)ot->byOrder[layer].elements[i]);
  if (mask & MESH_CHG_DELTA) {
    /* A refresh in place: the touched polygons' boxes, then flat trees. */
    ot->positions = MeshPPValidate(mesh);
    MeshEnumeratePols(mesh, 0, NULL, UpdateBounds, ot, (void *)1, NULL);
    if (!MeshIsStroke(mesh))
      for (int layer = 0; layer < 2; layer++) {
        if (LayerFlags(ot, layer) & OT_LAYER_SORTED)
          ConsolidateLayer(ot, layer);
        SetLayerFlags(ot, layer, ot->vbInUse ? OT_LAYER_VBUF4 : OT_LAYER_VBUF8);
      }
  } else if (mask == MESH_CHG_POLYTYPE && ot->polyCount) {
    /* Only the bin buffers change with the type settings. */
  } else if ((mask == MESH_CHG_POSITIONS || mask == MESH_CHG_UVBOUND) && ot->polyCount) {
    ot->positions = MeshPPValidate(mesh);
    for (int layer = 0; layer < 2; layer++) {
      ConsolidateLayer(ot, layer);
      SetLayerFlags(ot, layer, (LayerFlags(ot, layer) & ~3u) | OT_LAYER_VBUF8);
    }
    if (mask == MESH_CHG_POSITIONS)
      MeshEnumeratePols(mesh, 0, NULL, UpdateBounds, ot, NULL, NULL);
  } else {
    Binning(ot, mesh, mask);
  }
  BinAVBChanges(ot, mesh, mask);
  CkptEnd();
  return 1;
}

}  // namespace

OTEntry *OTEntryFindBin(MeshOT *ot, int32_t layer, MeshBin *bin) {
  for (OTEntry *e = (OTEntry *)HashLookupDB(ot->entries[layer], HashPointerIndex(bin)); e;
       e = e->hashNext)
    if (e->bin == bin)
      return e;
  return NULL;
}

const MeshMetaCallbacks kPVOctree = {OTCreate, OTFree, OTValidate, NULL, 0};

/*
** OTEntryVBufPrepare: the generators of a built set's attributes (layout
** attributes other than indices, cage and guide positions, the boundary
** attributes and face normals), made where an earlier failure left none.
*/
void OTEntryVBufPrepare(MeshOT *ot, OTEntry *entry) {
  BinAVBSet *set = entry->vb;
  if (!set || !set->layoutCount)
    return;
  PolyVBufAttr *named[6] = {&set->cagePositions, &set->guidePositions, &set->boundary[0],
                            &set->boundary[1], &set->boundary[2], &set->faceNormals};
  for (int32_t i = 0; i < OT_GENERATORS - 1; i++) {
    PolyVBufAttr *a = NULL;
    if (i < set->layoutCount && set->layout[i].kind != POLYVB_TRIANGLES &&
        set->layout[i].kind != POLYVB_OUTLINE)
      a = &set->layout[i];
    else if (i >= BIN_LAYOUT_MAX && i < BIN_LAYOUT_MAX + 6)
      a = named[i - BIN_LAYOUT_MAX];
    if (a && !entry->generators[i]) {
      PVPolyVrtsDrop();
      entry->generators[i] = PolyVBufCreate(ot->mesh, a, 1);
    }
  }
}

/* MeshSetBinFunctions: takes the table (kept, not copied; null: no bins). */
void MeshSetBinFunctions(const MeshBinFunctions *table) {
  gBins.store(table, std::memory_order_release);
}

uint32_t PVOctreeSorts(void) { return gSorts.load(std::memory_order_relaxed); }

int32_t OTPolyBoundsUpdate(Polygon *polygon, MeshOT *ot) {
  OTPolyEntry *pe = PolyEntry(ot, polygon);
  pe->polygon = polygon;
  PolyBounds(ot, pe);
  return 0;
}

void OTConsolidate(MeshOT *ot, OTEntry *entry) {
  (void)ot;
  OTNode *r = entry->root;
  for (int i = 0; i < 8; i++)
    if (r->child[i]) {
      Drain(r->child[i], r, NULL);
      r->child[i] = NULL;
    }
  FreeNodeBlocks(entry);
}

namespace {
void FlattenArm(void *ot, int32_t layer) { ConsolidateLayer((MeshOT *)ot, layer); }
}  // namespace

void OTBoundsLayer(MeshOT *ot, int32_t layer) {
  if (LayerFlags(ot, layer) & OT_LAYER_BOUNDS)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PVLockArmed();
  if (!(LayerFlags(ot, layer) & OT_LAYER_BOUNDS)) {
    for (uint32_t i = 0; i < ot->byOrder[layer].count; i++)
      EntryPolyBounds(ot, (OTEntry *)ot->byOrder[layer].elements[i]);
    SetLayerFlags(ot, layer, LayerFlags(ot, layer) | OT_LAYER_BOUNDS);
  }
  CkptEnd();
}

void OTSortLayer(MeshOT *ot, int32_t layer) {
  if (LayerFlags(ot, layer) & OT_LAYER_SORTED)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PVLockArmed();
  if (!(LayerFlags(ot, layer) & OT_LAYER_SORTED)) {
    /* A sort cut short leaves the layer flat, so that the next one starts whole. */
    CkptArm2PI(0, FlattenArm, ot, layer);
    OTBoundsLayer(ot, layer);
    __atomic_store_n(&ot->walking, 1u, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < ot->byOrder[layer].count; i++)
      OTSplitRoot(ot, (OTEntry *)ot->byOrder[layer].elements[i]);
    __atomic_store_n(&ot->walking, 0u, __ATOMIC_RELAXED);
    gSorts.fetch_add(1, std::memory_order_relaxed);
    SetLayerFlags(ot, layer, LayerFlags(ot, layer) | OT_LAYER_SORTED);
  }
  CkptEnd();
}

/*
** MeshOTValidateItem: takes (mesh, item); the record validated with the
** calling thread's mesh-bin context set to the item (restored after; a
** caught failure gives null).
*/
MeshOT *MeshOTValidateItem(Mesh *mesh, CineItem *item) {
  CineItem *was = MeshBinContext();
  MeshBinSetContext(item);
  MeshOT *ot = MeshOTValidatePCount(mesh, NULL);
  MeshBinSetContext(was);
  return ot;
}

/*
** MeshOTPolyBin: takes (mesh, polygon); the polygon's bin, null without a
** record or an entry.  The record of the mesh serving the given one (its
** instance chain while the deltas miss the kind's masks) is used as it
** stands when its pending bits hold no binning or topology bit (0x1007);
** otherwise the kind is validated on the given mesh.
*/
MeshBin *MeshOTPolyBin(Mesh *mesh, Polygon *polygon) {
  uint32_t pending = 0;
  MeshOT *ot = (MeshOT *)MeshMetaRetrieve(gPVKinds.octtree, mesh, &pending);
  if (!ot || (pending & 0x1007u))
    ot = MeshOTValidatePCount(mesh, NULL);
  if (!ot || !polygon)
    return NULL;
  OTPolyEntry *pe = (OTPolyEntry *)XtraFastGetDB(ot->polyXtra, polygon);
  return pe && pe->entry ? pe->entry->bin : NULL;
}

/* The invalidations of the kind (see the header); each raises what MeshMetaInvalidate raises. */
void MeshOTInvalidate(Mesh *mesh) { MeshMetaInvalidate(gPVKinds.octtree, mesh, 0); }
void MeshOTBinInvalidate(Mesh *mesh) {
  MeshMetaInvalidate(gPVKinds.octtree, mesh, MESH_CHG_BINNING);
}
void MeshOTInvalidateAll(Mesh *mesh) {
  DBLprintf(2, "MeshOTInvalidateAll(): mesh =%p\n", (void *)mesh);
  MeshMetaInvalidate(gPVKinds.octtree, MeshInstRoot(mesh), -1);
}
void MeshOTBinInvalidateAll(Mesh *mesh) {
  DBLprintf(2, "MeshOTInvalidateAll(): mesh =%p\n", (void *)mesh);
  MeshMetaInvalidate(gPVKinds.octtree, MeshInstRoot(mesh), MESH_CHG_BINNING);
}

/* MeshOTHeld, MeshOTMarkRendered, MeshOTDiscardRendered: see the header. */
int32_t MeshOTHeld(Mesh *mesh) {
  return mesh && MeshMetaRetrieve(gPVKinds.octtree, mesh, NULL) != NULL;
}
void MeshOTMarkRendered(Mesh *mesh) {
  if (MeshOT *ot = mesh ? (MeshOT *)MeshMetaRetrieve(gPVKinds.octtree, mesh, NULL) : NULL)
    ot->rendered = 1;
}
int32_t MeshOTDiscardRendered(Mesh *mesh) {
  MeshOT *ot = mesh ? (MeshOT *)MeshMetaRetrieve(gPVKinds.octtree, mesh, NULL) : NULL;
  if (!ot || !ot->rendered || ot->vbInUse || ot->uvClients.count)
    return 0; /* drawn since: the viewport's buffers live in it */
  MeshMetaDiscard(gPVKinds.octtree, mesh);
  return 1;
}
