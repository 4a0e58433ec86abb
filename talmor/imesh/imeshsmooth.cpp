/*
** Material smoothing of polygons: the smoothing settings ("smooth",
** "smAngle", "smoothWeight", "normalMethod", "smoothCrease") that the
** shader tree's advanced materials give to the polygons their masks cover.
**
** Each scene keeps one material list (an extra-data slot of the scene),
** built on the first lookup after the scene changed by walking the shader
** tree from the render item: every enabled advanced material becomes an
** entry keyed by the mask context it sits in {mask item ident, material,
** part, selection set}, numbered in the order found.  A polygon's settings
** are those of the matching entry of smallest number over every
** combination of its item's ident (or, failing that, its parent's), its
** 'MATR' and 'PART' tags and each selection set of its 'PICK' tag, each
** part of the combination also standing for "any"; the defaults when none
** matches.  Each mesh of a mesh item has a tracker (the "face" type's
** material context) caching the result per masking string.
**
** The list is stale once the scene's change count moved on since it was
** built; a tracker drops its cache when the list it cached from was
** rebuilt.  The settings records of earlier builds stay in place until the
** list goes, as the face type may still hold them.  The list's lock is a
** leaf: nothing is taken under it.
**
** IMeshSmoothNormals writes smoothed corner normals into a normal map:
** each corner of a polygon gets the normalised sum of the polygon's
** geometric normal and those of the other polygons at the point that lie
** within the cosine threshold of it (0.5, unless a callback sets a
** polygon's parameters).
**
** Each list keeps its trackers.  A change of the "parent" or "shadeLoc"
** graph on a texture layer, or of a channel an advanced material or a mask
** reads its settings from, makes the scene's list stale and its valid
** trackers stale, and their meshes then receive the change event 0x4000
** (after the lock is released), so the face type asks again.  A tracker
** also goes stale, with the same event to its mesh, when the mesh's points,
** polygons or tags change (bits 0x46) or one of its hard-edge maps comes or
** goes.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/hash.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/port.h>
#include <brevik/xtra.h>

#include "imesh/imeshint.h"
#include "eval/evalint.h"
#include "mesh/meshint.h"
#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/shade.h"

namespace {

#define TAG_MATR 0x4D415452u
#define TAG_PART 0x50415254u
#define TAG_PICK 0x5049434Bu
#define TYPE_RENDER 9
#define TYPE_TLAYER 12

enum { S_MASK, S_MATERIAL, S_PART, S_PICK, S_COUNT };

const SmoothingParms kDefaults = {1.0, 0.766044443, 0.0, 0.0, 11.0};

struct Entry {
  char *strings[S_COUNT];
  SmoothingParms parms;
  int32_t index;
  uint32_t hash;
};

struct SceneList {
  Cinema *scene;
  Ord entries; /* Entry, in order of discovery */
  Ord retired; /* entries of earlier builds: callers may still hold their settings */
  MTLock lock;
  int32_t valid;
  uint32_t changes;    /* the scene's change count the list was built at */
  uint32_t generation; /* counts the builds */
  CineAction *edit;
  int32_t next;
  Ord visiting; /* mask sources being walked */
  int32_t enableChannel;
  Ord trackers; /* Tracker, under the lock */
};

struct Tracker {
  Mesh *mesh;
  CineItem *item;
  SceneList *list;
  StrHash *cache; /* masking string -> const SmoothingParms * */
  uint32_t generation;
  int32_t valid; /* under the list's lock: cleared when the cache must go */
};

struct SmoothState {
  Xtra *slot; /* the scenes' material lists */
};
SmoothState gSmooth;

uint32_t HashOf(char *const strings[S_COUNT]) {
  uint32_t h = 0;
  for (int k = 0; k < S_COUNT; k++)
    if (strings[k])
      h += HashStringIndex(strings[k]);
  return h;
}

int32_t Same(const char *a, const char *b) { return a == b || (a && b && !strcmp(a, b)); }

void FreeEntry(Entry *e) {
  for (char *s : e->strings)
    StringFree(s);
  FreeHeap(e, sizeof *e);
}

/*
** Retires the entries of the last build: the face type keeps the settings
** record a lookup gave it (and compares records by address) until its mesh
** changes, so records stay in place until the list goes.  Raises 0x80000002.
*/
void RetireEntries(SceneList *l) {
  OrdSetMax(&l->retired, l->retired.count + l->entries.count);
  for (uint32_t i = 0; i < l->entries.count; i++)
    OrdAppend(&l->retired, l->entries.elements[i]);
  OrdFree(&l->entries);
  OrdFree(&l->visiting);
}

void ClearEntries(SceneList *l) {
  for (Ord *list : {&l->entries, &l->retired}) {
    for (uint32_t i = 0; i < list->count; i++)
      FreeEntry((Entry *)list->elements[i]);
    OrdFree(list);
  }
  OrdFree(&l->visiting);
}

/* The scene slot's free callback. */
void FreeList(void *value, void *) {
  SceneList *l = (SceneList *)value;
  if (!l)
    return;
  ClearEntries(l);
  /* Trackers that outlive their scene's list keep working with the defaults. */
  for (uint32_t i = 0; i < l->trackers.count; i++)
    ((Tracker *)l->trackers.elements[i])->list = NULL;
  OrdFree(&l->trackers);
  if (l->lock)
    MTDestroyLock(l->lock);
  FreeHeap(l, sizeof *l);
}

/* The entry whose four strings are these, or null. */
Entry *Find(SceneList *l, char *const strings[S_COUNT], uint32_t hash) {
  for (uint32_t i = 0; i < l->entries.count; i++) {
    Entry *e = (Entry *)l->entries.elements[i];
    if (e->hash == hash && Same(e->strings[0], strings[0]) && Same(e->strings[1], strings[1]) &&
        Same(e->strings[2], strings[2]) && Same(e->strings[3], strings[3]))
      return e;
  }
  return NULL;
}

double Value(SceneList *l, CineItem *item, const char *name) {
  const int32_t c = CineItemLookupChannel(item, name);
  return c < 0 ? 0.0 : CineActionValue(l->edit, item, c, 0.0);
}
int32_t IntValue(SceneList *l, CineItem *item, const char *name) {
  const int32_t c = CineItemLookupChannel(item, name);
  return c < 0 ? 0 : CineActionValueInt(l->edit, item, c, 0.0);
}
const char *Text(SceneList *l, CineItem *item, const char *name) {
  const int32_t c = CineItemLookupChannel(item, name);
  DString *d = c < 0 ? NULL : (DString *)CineActionValueCust(l->edit, item, c);
  const char *s = d ? DStringString(d) : NULL;
  return s && *s ? s : NULL;
}

/* A new entry for an advanced material in the context.  Raises (the entry is listed first). */
void AddMaterial(SceneList *l, CineItem *material, char *const context[S_COUNT]) {
  const uint32_t hash = HashOf(context);
  if (Find(l, context, hash))
    return;
  OrdSetMax(&l->entries, l->entries.count + 1);
  Entry *e = (Entry *)StdAlloc(sizeof *e);
  memset((void *)e, 0, sizeof *e);
  OrdAppend(&l->entries, e);
  for (int k = 0; k < S_COUNT; k++)
    e->strings[k] = context[k] ? StringCopy(context[k]) : NULL;
  e->hash = hash;
  e->index = l->next++;
  e->parms.amount = Value(l, material, "smooth");
  e->parms.cosLimit = cos(Value(l, material, "smAngle"));
  e->parms.weighting = (double)IntValue(l, material, "smoothWeight");
  e->parms.newell = (double)IntValue(l, material, "normalMethod");
  e->parms.options = (double)IntValue(l, material, "smoothCrease");
}

void Walk(SceneList *l, CineItem *item, char *const context[S_COUNT]);

int32_t Visiting(const SceneList *l, CineItem *item) {
  for (uint32_t i = 0; i < l->visiting.count; i++)
    if (l->visiting.elements[i] == item)
      return 1;
  return 0;
}

/* A mask: its tag replaces one string of the context, its masked item the mask item. */
void WalkMask(SceneList *l, CineItem *mask, char *const context[S_COUNT]) {
  Cinema *scene = l->scene;
  CineItem *source = CineItemSource(mask);
  if (source && source != mask && Visiting(l, source)) {
    DBLprintf(0, "Cyclic Shader Tree processing detected '%s' '%s' \n", CineItemIdentString(mask),
              CineItemIdentString(source));
    return;
  }
  const int32_t hasSubs = CineSubItemCount(scene, mask) > 0;
  CineItem *settings = hasSubs || !source ? mask : source;
  char *inner[S_COUNT];
  memcpy(inner, context, sizeof inner);
  const char *type = Text(l, settings, "ptyp");
  const char *tag = Text(l, settings, "ptag");
  switch (PTagTypeToID(type ? type : "")) {
    case TAG_MATR:
      inner[S_MATERIAL] = (char *)tag;
      break;
    case TAG_PART:
      inner[S_PART] = (char *)tag;
      break;
    case TAG_PICK:
      inner[S_PICK] = (char *)tag;
      break;
    default:
      break;
  }
  CineItem *masked = MaskObject(settings);
  if (masked)
    inner[S_MASK] = (char *)CineItemIdentString(masked);
  if (source && source != mask) {
    OrdAppend(&l->visiting, source);
    Walk(l, hasSubs ? mask : source, inner);
    OrdRemoveElt(&l->visiting, source);
  } else {
    Walk(l, mask, inner);
  }
}

/* The sub-items of an item, from the last to the first. */
void Walk(SceneList *l, CineItem *item, char *const context[S_COUNT]) {
  Cinema *scene = l->scene;
  const int32_t maskType = ShaderGroupItemType(), materialType = MaterialItemType();
  for (int32_t i = CineSubItemCount(scene, item) - 1; i >= 0; i--) {
    CineItem *sub = CineSubItemByIndex(scene, item, i);
    if (!sub || !CineItemTestType(sub, TYPE_TLAYER))
      continue;
    if (!CineActionValueInt(l->edit, sub, TLAYER_CHAN_ENABLE, 0.0))
      continue;
    if (materialType && CineItemType(sub) == materialType)
      AddMaterial(l, sub, context);
    else if (maskType && CineItemType(sub) == maskType)
      WalkMask(l, sub, context);
  }
}

void Build(SceneList *l) {
  RetireEntries(l);
  l->edit = CineActionGetDefault(l->scene, CINE_ACTION_EDIT);
  l->next = 0;
  CineItem *render = CineItemByIndex(l->scene, TYPE_RENDER, 0);
  char *none[S_COUNT] = {NULL, NULL, NULL, NULL};
  if (render && l->edit)
    Walk(l, render, none);
  l->valid = 1;
  l->generation++;
}

void UnlockArm(void *lock) { MTLockUnlock((MTLock)lock); }

/* The scene's list, made on first use.  Raises 0x80000002 (nothing kept). */
SceneList *ListOf(Cinema *scene) {
  SceneList *l = (SceneList *)XtraOptGetDB(gSmooth.slot, scene);
  if (l)
    return l;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  l = (SceneList *)StdAlloc(sizeof *l);
  memset((void *)l, 0, sizeof *l);
  CkptArm2(0, FreeList, l, NULL); /* until the scene's slot holds it */
  l->scene = scene;
  l->lock = MTCreateLock();
  XtraSet(gSmooth.slot, scene, l);
  CkptEnd();
  return l;
}

/* Does the entry match the token (a piece of a 'PICK' text) as its selection set? */
int32_t SameToken(const char *entry, const char *token, size_t length) {
  return entry && strlen(entry) == length && !strncmp(entry, token, length);
}

struct Query {
  const char *mask, *material, *part, *pick;
};

/* The matching entry of smallest index for one mask item ident; null when none. */
const Entry *Best(SceneList *l, const Query &q, const char *mask) {
  const Entry *best = NULL;
  for (uint32_t i = 0; i < l->entries.count; i++) {
    const Entry *e = (const Entry *)l->entries.elements[i];
    if (best && e->index >= best->index)
      continue;
    if (e->strings[S_MASK] && !Same(e->strings[S_MASK], mask))
      continue;
    if (e->strings[S_MATERIAL] && !Same(e->strings[S_MATERIAL], q.material))
      continue;
    if (e->strings[S_PART] && !Same(e->strings[S_PART], q.part))
      continue;
    if (e->strings[S_PICK]) {
      int32_t found = 0;
      for (const char *t = q.pick; t && *t && !found;) {
        const char *end = strchr(t, ';');
        const size_t n = end ? (size_t)(end - t) : strlen(t);
        found = SameToken(e->strings[S_PICK], t, n);
        t = end ? end + 1 : NULL;
      }
      if (!found)
        continue;
    }
    best = e;
  }
  return best;
}

/* The settings of a polygon of item's mesh: the list built when stale, under its lock. */
const SmoothingParms *Lookup(SceneList *l, CineItem *item, Polygon *polygon) {
  Query q = {CineItemIdentString(item), PTagGet(polygon, TAG_MATR), PTagGet(polygon, TAG_PART),
             PTagGet(polygon, TAG_PICK)};
  /* An entry's mask item other than "any" must be the item, or else its parent. */
  const Entry *own = Best(l, q, q.mask);
  if (!own) {
    CineItem *parent = item ? CineItemParent(item) : NULL;
    if (parent)
      own = Best(l, q, CineItemIdentString(parent));
  }
  return own ? &own->parms : &kDefaults;
}

/* Brings the list up to date.  Under the list's lock.  Raises. */
void Validate(SceneList *l) {
  const uint32_t changes = CinemaAbsoluteChanges(l->scene);
  if (l->valid && l->changes == changes)
    return;
  Build(l);
  l->changes = CinemaAbsoluteChanges(l->scene);
}

/* ---- Trackers and the "face" type's material callbacks ------------------------------------------ */

void FreeMeshesArm(void *p) { OrdFree((Ord *)p); }

/* Marks the tracker stale; 1 when it was valid (its mesh is then to hear 0x4000).  Under the
** list's lock. */
int32_t Stale(Tracker *t) {
  const int32_t was = t->valid;
  t->valid = 0;
  return was;
}

/*
** The scene's list and its valid trackers go stale; their meshes hear 0x4000 once the lock is
** let go.  Raises 0x80000002.
*/
void SceneStale(Cinema *scene) {
  SceneList *l = gSmooth.slot && scene ? (SceneList *)XtraOptGetDB(gSmooth.slot, scene) : NULL;
  if (!l)
    return;
  Ord meshes;
  OrdInit(&meshes);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeMeshesArm, &meshes);
  MTLockLock(l->lock);
  l->valid = 0;
  /* Nothing raises under the lock: room for every tracker's mesh was made before. */
  while (meshes.capacity < l->trackers.count) {
    const uint32_t need = l->trackers.count;
    MTLockUnlock(l->lock);
    OrdSetMax(&meshes, need);
    MTLockLock(l->lock);
  }
  for (uint32_t i = 0; i < l->trackers.count; i++) {
    Tracker *t = (Tracker *)l->trackers.elements[i];
    if (Stale(t))
      OrdAppend(&meshes, t->mesh);
  }
  MTLockUnlock(l->lock);
  for (uint32_t i = 0; i < meshes.count; i++)
    MeshChangeEvent((Mesh *)meshes.elements[i], MESH_CHG_HARDEDGE);
  CkptEnd();
}

int32_t NamedOneOf(CineItem *item, int32_t channel, const char *const *names) {
  const char *name = CineChannelName(item, channel);
  for (; name && *names; names++)
    if (!strcmp(name, *names))
      return 1;
  return 0;
}

/* Does a change of this channel move what the list holds? */
int32_t SettingChannel(CineItem *item, int32_t channel) {
  static const char *const material[] = {"enable",       "smooth",       "smAngle", "smoothWeight",
                                         "normalMethod", "smoothCrease", NULL};
  static const char *const mask[] = {"enable", "ptyp", "ptag", NULL};
  const int32_t type = CineItemType(item);
  if (type > 0 && type == MaterialItemType())
    return NamedOneOf(item, channel, material);
  if (type > 0 && type == ShaderGroupItemType())
    return NamedOneOf(item, channel, mask);
  return 0;
}

int32_t IsLayer(CineItem *item) { return item && CineItemTestType(item, TYPE_TLAYER); }

/* "cinema-db": the changes of the shader tree that the scene's list depends on. */
void SceneListener(void *, void *, uint32_t event, uint64_t data) {
  if (event == CINE_EV_ACTION_VALUE) {
    const CineActionEvent *ev = (const CineActionEvent *)(uintptr_t)data;
    if (ev && ev->item && SettingChannel(ev->item, ev->channel))
      SceneStale(CineItemContext(ev->item));
  } else if (event >= CINE_EV_LINK_ADDED && event <= CINE_EV_LINK_REMOVED) {
    const CinemaGraphLinkEvent *ev = (const CinemaGraphLinkEvent *)(uintptr_t)data;
    const char *name = ev && ev->graph ? CinemaGraphName(ev->graph) : NULL;
    if (name && (!strcmp(name, "parent") || !strcmp(name, "shadeLoc")) &&
        (IsLayer(ev->source) || IsLayer(ev->target)))
      SceneStale(CineItemContext(IsLayer(ev->source) ? ev->source : ev->target));
  }
}

/*
** The cached settings of a polygon (the list built when stale), under the
** list's lock.  The key is the polygon's masking string, made from its own
** tags (the text a validation of the mesh's tag lists stores for it, and
** the tags the settings are matched by): a lookup validates no tag lists,
** which would build every polygon's masking string for one key.  Raises.
*/
const SmoothingParms *TrackerLookup(Tracker *t, Mesh *, Polygon *polygon) {
  SceneList *l = t->list;
  if (!l)
    return &kDefaults;
  char own[128];
  const char *volatile key = own;
  const size_t need = MeshPolyMaskingText(polygon, own, sizeof own);
  if (!need)
    key = "";
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return &kDefaults;
  }
  if (need > sizeof own) {
    char *text = (char *)StdAlloc(need);
    CkptArm2PS(1, StdFreeArm, text, need);
    MeshPolyMaskingText(polygon, text, need);
    key = text;
  }
  MTLockLock(l->lock);
  CkptArm1(1, UnlockArm, l->lock);
  Validate(l);
  if (t->generation != l->generation || !t->valid) {
    StrHash *fresh = StrHashCreate(1);
    if (!fresh)
      CkptRecover(KXe_OUTOFMEMORY);
    StrHashDestroy(t->cache);
    t->cache = fresh;
    t->generation = l->generation;
    t->valid = 1;
  }
  const SmoothingParms *result = (const SmoothingParms *)StrHashLookup(t->cache, key);
  if (!result) {
    result = Lookup(l, t->item, polygon);
    if (StrHashAdd(t->cache, key, (void *)result, 1) == 0)
      CkptRecover(KXe_OUTOFMEMORY);
  }
  CkptEnd();
  return result;
}

/* The tracker made stale under its list's lock; its mesh told after the lock is let go. */
void TrackerStale(Tracker *t) {
  SceneList *l = t->list;
  if (!l)
    return;
  MTLockLock(l->lock);
  const int32_t tell = Stale(t);
  MTLockUnlock(l->lock);
  if (tell)
    MeshChangeEvent(t->mesh, MESH_CHG_HARDEDGE);
}

/* The tracker's mesh: its points, polygons or tags changed. */
void TrackerMeshListener(void *key, void *, uint32_t event, uint64_t) {
  if (!(event & MESH_NOTE) && (event & 0x46u))
    TrackerStale((Tracker *)key);
}

/* "vmaps": a hard-edge map of the tracker's mesh was made or destroyed. */
void TrackerVMapListener(void *key, void *, uint32_t event, uint64_t data) {
  Tracker *t = (Tracker *)key;
  const MeshVMapEvent *ev = (const MeshVMapEvent *)(uintptr_t)data;
  if ((event != VMAP_EV_CREATED && event != VMAP_EV_DESTROYED) || !ev || !ev->map ||
      ev->type != VMAP_HARD)
    return;
  Mesh *owner = VMapMesh(ev->map);
  if (owner && MeshInstRoot(owner) == MeshInstRoot(t->mesh))
    TrackerStale(t);
}

void FreeTracker(Tracker *t) {
  if (t->cache)
    StrHashDestroy(t->cache);
  FreeHeap(t, sizeof *t);
}

/* Undoes the tracker's listing and ports, then frees it. */
void DropTracker(Tracker *t) {
  if (t->list) {
    MTLockLock(t->list->lock);
    OrdRemoveElt(&t->list->trackers, t);
    MTLockUnlock(t->list->lock);
  }
  Port *port = (Port *)MeshPort(t->mesh);
  if (port)
    PortDetach(port, t);
  GlobalPortDetach("vmaps", t);
  FreeTracker(t);
}
void DropTrackerArm(void *t) { DropTracker((Tracker *)t); }

void *FaceCreate(Mesh *mesh) {
  Mesh *root = MeshInstRoot(mesh);
  if (!root || (MeshFlags(root) & MESH_TEMPORARY))
    return NULL;
  CineItem *item = IMeshGetItem(root, NULL);
  return item ? IMeshMaterialTrackerCreate(mesh, item) : NULL;
}
void FaceDestroy(void *context) { IMeshMaterialTrackerDestroy((IMeshMaterialTracker *)context); }
const SmoothingParms *FaceLookup(void *context, Mesh *mesh, Polygon *polygon) {
  Tracker *t = (Tracker *)context;
  if (!t)
    return &kDefaults;
  const SmoothingParms *result = &kDefaults;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return &kDefaults; /* the defaults when the lookup fails */
  }
  result = TrackerLookup(t, mesh, polygon);
  CkptEnd();
  return result;
}

}  // namespace

/* IMeshMaterialTrackerCreate: see imesh.h. */
IMeshMaterialTracker *IMeshMaterialTrackerCreate(Mesh *mesh, CineItem *item) {
  if (!mesh || !item || !gSmooth.slot || !CineItemTestType(item, IMESH_TYPE_MESH))
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  Tracker *t = (Tracker *)StdAlloc(sizeof *t);
  memset((void *)t, 0, sizeof *t);
  CkptArm1(0, DropTrackerArm, t);
  t->mesh = mesh;
  t->item = item;
  t->cache = StrHashCreate(1);
  if (!t->cache)
    CkptRecover(KXe_OUTOFMEMORY);
  Port *port = (Port *)MeshPort(mesh);
  if (port)
    PortAttach(port, t, TrackerMeshListener);
  if (!GlobalPortAttach("vmaps", t, TrackerVMapListener))
    CkptRecover(KXe_FAILED);
  SceneList *l = ListOf(CineItemContext(item));
  MTLockLock(l->lock);
  CkptArm1(1, UnlockArm, l->lock);
  OrdAppend(&l->trackers, t);
  t->list = l;
  CkptEnd();
  return (IMeshMaterialTracker *)t;
}

/* IMeshMaterialTrackerDestroy: see imesh.h. */
void IMeshMaterialTrackerDestroy(IMeshMaterialTracker *tracker) {
  if (tracker)
    DropTracker((Tracker *)tracker);
}

/* IMeshMaterialLookup: see imesh.h. */
void IMeshMaterialLookup(IMeshMaterialTracker *tracker, Polygon *polygon, double values[5]) {
  Tracker *t = (Tracker *)tracker;
  const SmoothingParms *p = t && polygon ? FaceLookup(t, t->mesh, polygon) : &kDefaults;
  values[0] = p->amount;
  values[1] = p->cosLimit;
  values[2] = p->weighting;
  values[3] = p->newell;
  values[4] = p->options;
}

/*
** IMesh_StartSmoothing: the scenes' material-list slot and the "face"
** type's material callbacks.  IMesh_StopSmoothing takes both back.  Raise.
*/
void IMesh_StartSmoothing(void) {
  gSmooth.slot = CinemaAllocXtraF(NULL, 0, FreeList, NULL);
  if (!GlobalPortAttach("cinema-db", &gSmooth, SceneListener)) {
    XtraFree(gSmooth.slot);
    gSmooth.slot = NULL;
    CkptRecover(KXe_FAILED);
  }
  FACESetMaterials(FaceCreate, FaceDestroy, FaceLookup);
}
void IMesh_StopSmoothing(void) {
  FACESetMaterials(NULL, NULL, NULL);
  GlobalPortDetach("cinema-db", &gSmooth);
  XtraFree(gSmooth.slot);
  gSmooth.slot = NULL;
}

/* ---- Smoothed normals into a normal map -------------------------------------------------------- */

namespace {

struct SmoothNormals {
  Mesh *mesh;
  VMap *map;
  MeshIC *ic;
  MeshGeoNormals *normals;
  IMeshSmoothFunc callback;
  void *data;
};

int32_t SmoothPolygon(Polygon *p, void *data, void *) {
  SmoothNormals *s = (SmoothNormals *)data;
  double parms[3] = {1.0, 0.5, 1.0}; /* amount, cosine threshold, enabled */
  if (s->callback)
    s->callback(s->data, p, parms);
  if (parms[2] < 0.5)
    return 0;
  const float *gn = MeshPolyGeoNormal(s->normals, p);
  if (!gn)
    return 0;
  const double n[3] = {gn[0], gn[1], gn[2]};
  for (uint16_t k = 0; k < p->vertexCount; k++) {
    Vertex *v = p->vertices[k];
    double sum[3] = {n[0], n[1], n[2]};
    uint32_t count = 0;
    Polygon **around = MeshICPolygonList(s->ic, v, &count);
    for (uint32_t j = 0; around && j < count; j++) {
      if (around[j] == p)
        continue;
      const float *o = MeshPolyGeoNormal(s->normals, around[j]);
      if (!o)
        continue;
      const double dot = n[0] * o[0] + n[1] * o[1] + n[2] * o[2];
      if (fabs(dot) > parms[1])
        for (int a = 0; a < 3; a++)
          sum[a] += o[a];
    }
    const double length = sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    float out[3];
    for (int a = 0; a < 3; a++) {
      const double unit = length > 0.0 ? sum[a] / length : n[a];
      out[a] = (float)(parms[0] * unit + (1.0 - parms[0]) * n[a]);
    }
    VMapAssign(s->map, v, p, out);
  }
  return 0;
}

}  // namespace

/* IMeshSmoothNormals: see imesh.h. */
int32_t IMeshSmoothNormals(CineItem *item, Mesh *mesh, VMap *normalMap, IMeshSmoothFunc callback,
                           void *data) {
  (void)item;
  if (!mesh || !normalMap)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  SmoothNormals s = {mesh, normalMap, MeshICValidate(mesh), MeshGNValidate(mesh), callback, data};
  VMapClear(normalMap);
  MeshEnumeratePols(mesh, 0, NULL, SmoothPolygon, &s, NULL, NULL);
  CkptEnd();
  return 1;
}
