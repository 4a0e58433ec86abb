/*
** Per-Tableau maps of item data (TableauMap) and the "tableaudump" listing.
*/
#include <math.h>

#include <brevik/btree.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>

#include "tblx/tblxint.h"

// Keeps a key-to-value map and one data pointer per Tableau, and prints the "tableaudump" listing
// of a Tableau's environments, elements and instances. A map is one slot on the 'TBLX' container:
// the first store for a Tableau builds its entry there, and the other calls treat a missing entry
// as empty. Stores and lookups first swap the Tableau for its mapSource, so Tableaus with a common
// source share one entry. The release callbacks read the map record, so it has to outlive its
// entries.
struct TableauMap {
  Xtra *slot;                          /* a root slot of 'TBLX': one entry per Tableau */
  TableauMapMakeFunc make;
  TableauMapReleaseFunc release;
  TableauMapEntryReleaseFunc entryRelease;
};

// tableau is the one the entry hangs on, after mapSource was followed; data is what the map's make
// callback returned for it.
struct MapEntry {
  TableauMap *map;
  Tableau *tableau;
  PMap *values;
  void *data;
};

static void ReleaseEntry(void *value, void *) {
  MapEntry *e = (MapEntry *)value;
  if (!e)
    return;
  // The values go before the data, so the data still exists while they are being released.
  if (e->values)
    PMapDestroy(e->values);
  if (e->map->release && e->data)
    e->map->release(e->data);
  FreeHeap(e, sizeof *e);
}

static void ValueRelease(void *value, void *map) {
  TableauMap *m = (TableauMap *)map;
  m->entryRelease(value, m);
}

static void FreeMapArm(void *p) { FreeHeap(p, sizeof(TableauMap)); }

TableauMap *TableauMapCreate(TableauMapMakeFunc make, TableauMapReleaseFunc release,
                             TableauMapEntryReleaseFunc entryRelease) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TableauMap *m = (TableauMap *)StdAlloc(sizeof(TableauMap));
  CkptArm1(0, FreeMapArm, m);
  m->make = make;
  m->release = release;
  m->entryRelease = entryRelease;
  // The record goes along as client data, and a failure here raises, so the armed release frees
  // it.
  m->slot = XtraAlloc(TBLX_KEY_TBLX, NULL, 0, ReleaseEntry, m);
  if (!m->slot)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return m;
}

void TableauMapDestroy(TableauMap *m) {
  if (!m)
    return;
  // The slot goes first: releasing an entry reads the callbacks in m.
  XtraFree(m->slot);
  FreeHeap(m, sizeof *m);
}

// Follows one link only; the source's own mapSource is not looked at.
static Tableau *Source(Tableau *t) { return t && t->mapSource ? t->mapSource : t; }

static MapEntry *EntryOf(TableauMap *m, Tableau *t) {
  t = Source(t);
  return t ? (MapEntry *)XtraOptGetDB(m->slot, t) : NULL;
}

static void FreeEntryArm(void *p) { ReleaseEntry(p, NULL); }

void TableauMapStore(TableauMap *m, Tableau *t, void *key, void *value) {
  t = Source(t);
  MapEntry *e = (MapEntry *)XtraOptGetDB(m->slot, t);
  if (!e) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    e = (MapEntry *)StdAlloc(sizeof(MapEntry));
    CkptArm1(0, FreeEntryArm, e);
    e->map = m;
    e->tableau = t;
    e->values = PMapCreate();
    if (m->entryRelease)
      PMapSetFree(e->values, ValueRelease, m);
    // make is given the source Tableau, which may differ from the one the caller passed.
    if (m->make)
      e->data = m->make(t);
    // The entry enters the slot last, so a raise during the build leaves no partial entry to be
    // found.
    XtraSet(m->slot, t, e);
    CkptEnd();
  }
  // Runs outside the checkpoint: when this raises, an entry made above stays in the slot.
  if (PMapSet(e->values, key, value) < 0)
    CkptRecover(KXe_OUTOFMEMORY);
}

void *TableauMapFind(TableauMap *m, Tableau *t, void *key) {
  MapEntry *e = EntryOf(m, t);
  void *value = NULL;
  // A key stored with a null value reads the same as an absent key.
  if (e && PMapGet(e->values, key, &value))
    return value;
  return NULL;
}

void TableauMapRemove(TableauMap *m, Tableau *t, void *key) {
  MapEntry *e = EntryOf(m, t);
  if (e)
    PMapUnset(e->values, key);
}

void TableauMapEnumerate(TableauMap *m, Tableau *t, void (*fn)(void *, void *, void *), void *data) {
  MapEntry *e = EntryOf(m, t);
  if (e)
    PMapEnumerate(e->values, fn, data);
}

void TableauMapClear(TableauMap *m, Tableau *t) {
  // A null Tableau clears the slot for all Tableaus; otherwise only the values go, and the entry
  // keeps its data. Clearing through a Tableau that has a source empties the source's map.
  if (!t) {
    XtraClear(m->slot);
    return;
  }
  MapEntry *e = EntryOf(m, t);
  if (e)
    PMapClear(e->values);
}

void *TableauMapData(TableauMap *m, Tableau *t) {
  MapEntry *e = EntryOf(m, t);
  return e ? e->data : NULL;
}

// Affects lookups in every TableauMap. Entries already stored under t are not moved: they are
// bypassed while a source is set and found again after a null source. No reference is taken, so
// source must stay alive while t points to it.
void TableauMapSetSource(Tableau *t, Tableau *source) { t->mapSource = source; }

/* ---- Dumps ------------------------------------------------------------------------------------ */

#define DUMP(...) DBSprintf_SkipDBtest("tableaudump", __VA_ARGS__)

// Indexed by kind number, so the order must follow the TABLEAU_ constants.
static const char *const kKindNames[TABLEAU_KINDS] = {"surface", "volume", "light", "filter", "proxy"};

static const char *NameOf(CineItem *item) {
  const char *name = item ? CineItemUniqueName(item) : NULL;
  return name ? name : "(null)";
}

/* The transform line of an instance interface: position, speed, scaling. */
static void DumpXfrm(const char *format, int32_t index, CineItem *item, XObject ifc, int32_t withIndex) {
  double p0[3], p1[3];
  Matrix m0, m1;
  TBX_CALL(TBXINST, TbxInst, ifc, Transform)(ifc, 0, p0, &m0);
  TBX_CALL(TBXINST, TbxInst, ifc, Transform)(ifc, 1, p1, &m1);
  double dx = p1[0] - p0[0], dy = p1[1] - p0[1], dz = p1[2] - p0[2];
  // Speed is the distance between the positions at 0 and 1: from (0, 0, 0) to (3, 4, 0) it prints
  // 5.
  double speed = sqrt(dx * dx + dy * dy + dz * dz);
  const char *scaled = MatrixIsUnity(&m0, 0.001) ? "unscaled" : "scaled";
  // The format must match the branch: index and item pointer come first only with withIndex.
  if (withIndex)
    DUMP(format, (int)index, (void *)item, p0[0], p0[1], p0[2], speed, scaled);
  else
    DUMP(format, p0[0], p0[1], p0[2], speed, scaled);
}

/* The listing of one Tableau after its heading line (shared with the context's dump). */
void Tblx_DumpBody(Tableau *t) {
  if (t->bakeUV)
    DUMP("  bake UV \"%s\"\n", t->bakeUV);
  DUMP("  %d environment(s)\n", (int)t->environments.count);
  for (uint32_t i = 0; i < t->environments.count; i++) {
    DUMP("  : %p\n", t->environments.elements[i]);
    Tblx_LShaderDumpLines((XObject)t->environments.elements[i]);
  }
  for (int32_t k = 0; k < TABLEAU_KINDS; k++) {
    // The count is loaded once, so elements appended during the dump are left out.
    uint32_t n = TblxSegCount(&t->kinds[k]);
    if (!n)
      continue;
    for (uint32_t i = 0; i < n; i++) {
      TableauElt *e = (TableauElt *)TblxSegAt(&t->kinds[k], i);
      DUMP("    %d: elt=%p shader=%p, item#%p %s\n", (int)i, (void *)e->kindIfc, (void *)e->shader,
           (void *)e->item, NameOf(e->item));
      DUMP("      %d gradient UVs, vertex description %p\n", (int)e->uvCount,
           (void *)e->vertex.load(std::memory_order_acquire));
      if (e->instIfc)
        DumpXfrm("      [%f %f %f], speed=%f, %s\n", 0, NULL, e->instIfc, 0);
      if ((k == TABLEAU_SURFACE || k == TABLEAU_LIGHT) && e->shader)
        Tblx_LShaderDumpLines(e->shader);
      uint32_t m = TblxSegCount(&e->instances);
      if (m) {
        DUMP("      %d instances\n", (int)m);
        for (uint32_t j = 0; j < m; j++) {
          TableauInst *inst = (TableauInst *)TblxSegAt(&e->instances, j);
          DumpXfrm("        inst %d item#%p [%f %f %f], speed=%f, %s\n", (int32_t)j, inst->item,
                   inst->instIfc, 1);
        }
      }
    }
    DUMP("  %d %s elements\n", (int)n, kKindNames[k]);
  }
}

void TableauDump(Tableau *t) {
  // The switch is tested here because DUMP itself skips the test.
  if (!t || !DBtest("tableaudump"))
    return;
  DUMP("TABLEAU %p (at %f for %f s)\n", (void *)t, (double)t->time, (double)t->duration);
  Tblx_DumpBody(t);
}
