/*
** Per-mesh settings of patches, subdivision, spline-patch and
** multiresolution surfaces, and the multiresolution data of a mesh.
**
** The settings live in the mesh family's polygon-type settings record; the
** per-mesh data mirror some of them.  Every setter that changes what is
** drawn announces itself with change events (0x140000 before, then 0x100,
** 0x3, 0x103 or 0x200) and frees exactly the caches the new value makes
** stale.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"
#include "talmor/psubobj.h"

namespace {

const uint32_t kNote = 0x140000;

/* A field of the mesh family's settings record; 0 for a null mesh. */
int32_t Get(Mesh *mesh, int32_t PolyTypeLevels::*field) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : nullptr;
  return l ? l->*field : 0;
}

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

int32_t MultiResoOn(PSUBData *d) {
  PSUBData *from = d->source ? d->source : d;
  return (from->flags & 0x10) != 0;
}

/* The multiresolution level update with a wanted level and current level. */
void LevelUpdate(PSUBData *d, int32_t level, int32_t current) {
  int32_t L = Clamp(level, 1, 8);
  int32_t C = MultiResoOn(d) ? Clamp(current, 0, L) : L;
  if (L != d->level || C != d->currentLevel) {
    if (L != d->level) /* node indices of undo records made before no longer hold */
      for (ENode *n = d->channels.head; n && n->succ; n = n->succ)
        ((PSUBChannel *)n)->generation++;
    d->level = L;
    d->currentLevel = C;
    SUBDDiscardSlots(d->mesh, d->lock, d->templates);
  }
}

}  // namespace

/* ---- Getters: one field of the settings record each; 0 for a null mesh ---- */

int32_t PTCHGetLevel(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::patchLevel); }
int32_t SUBDGetLevel(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::subdLevel); }
int32_t SUBDGetRenderLevel(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::subdRenderLevel); }
int32_t SUBDGetLinearUV(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::subdLinearUV); }
int32_t SUBDGetCageMode(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::subdCageMode); }
int32_t SPCHGetLevel(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::spchLevel); }
int32_t PSUBGetLevel(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::psubLevel); }
int32_t PSUBGetCurrentLevel(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::psubCurrentLevel); }
int32_t PSUBGetRenderLevel(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::psubRenderLevel); }
int32_t PSUBGetCageMode(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::psubCageMode); }
int32_t PSUBGetBoundRule(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::psubBoundRule); }
int32_t PSUBGetUVBoundRule(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::psubUVBoundRule); }
int32_t PSUBGetMultiReso(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::psubMultiReso); }
int32_t PSUBGetNormCache(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::psubNormCache); }

/* ---- Setters ---- */

/*
** PTCHSetLevel: takes a mesh and a level; sends 0x140000, stores the level
** clamped to 1..4095 (the subdivision kind invalidated when it changes),
** sends 0x100; the clamped level (0 for a null mesh).
*/
int32_t PTCHSetLevel(Mesh *mesh, int32_t level) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l)
    return 0;
  MeshChangeEvent(mesh, kNote);
  int32_t v = Clamp(level, 1, 4095);
  if (v != l->patchLevel) {
    PolyType *t = PolyTypeCodeLookup(POLYTYPE_PTCH_CODE);
    if (t && t->metaKind)
      MeshMetaInvalidate((MeshMeta *)t->metaKind, mesh, 0);
  }
  l->patchLevel = v;
  MeshChangeEvent(mesh, 0x100);
  return v;
}

/*
** SUBDSetLevel: takes a mesh and a level; a failed check for 48 or more;
** sends 0x140000, stores the level clamped to 1..24 as the level and the
** render level (the data's templates freed when its level changes), sends
** 0x100; the requested level.
*/
int32_t SUBDSetLevel(Mesh *mesh, int32_t level) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l)
    return level;
  if (level >= 48)
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "ptch", __LINE__, "SUBD level set to ridiculous value!",
              "");
  MeshChangeEvent(mesh, kNote);
  SUBDData *d = SUBDDataOf(mesh);
  int32_t v = Clamp(level, 1, SUBD_MAX_LEVEL);
  l->subdLevel = v;
  l->subdRenderLevel = v;
  if (d && v != d->level) {
    d->level = v;
    SUBDDiscardTemplates(d);
  }
  MeshChangeEvent(mesh, 0x100);
  return level;
}

/* SUBDSetLinearUV: sends 0x140000, stores the rule in the data and the settings, sends 0x100. */
int32_t SUBDSetLinearUV(Mesh *mesh, int32_t rule) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l)
    return rule;
  MeshChangeEvent(mesh, kNote);
  if (SUBDData *d = SUBDDataOf(mesh))
    d->linearUV = rule;
  l->subdLinearUV = rule;
  MeshChangeEvent(mesh, 0x100);
  return rule;
}

/*
** SUBDSetRenderLevel: takes a mesh and a level; nothing for the current
** render level; else sends 0x140000 and stores the level clamped to 1..24.
** The requested level.
*/
int32_t SUBDSetRenderLevel(Mesh *mesh, int32_t level) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l || level == l->subdRenderLevel)
    return level;
  MeshChangeEvent(mesh, kNote);
  l->subdRenderLevel = Clamp(level, 1, SUBD_MAX_LEVEL);
  return level;
}

/*
** SUBDSetCageMode: takes a mesh and a mode; stores it in the data and the
** settings, frees the templates and brings the geometry channel up to date
** (a full build when it is not valid, positions when leaving cage mode).
** No change event.  The mode.
*/
int32_t SUBDSetCageMode(Mesh *mesh, int32_t mode) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l)
    return mode;
  SUBDData *d = SUBDDataOf(mesh);
  l->subdCageMode = mode;
  if (!d)
    return mode;
  d->cage = mode;
  SUBDDiscardTemplates(d);
  if (d->geometry && !d->geometry->valid)
    SUBDChannelValidate(d->geometry, 0x3);
  else if (d->geometry && !mode)
    SUBDChannelValidate(d->geometry, 0x20);
  return mode;
}

/*
** SPCHSetLevel: takes a mesh and a level; the current level is returned
** with no event; else sends 0x140000, stores the level clamped to 1..4095
** (the spline patch kind invalidated when it changes), sends 0x100; the
** stored level.
*/
int32_t SPCHSetLevel(Mesh *mesh, int32_t level) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l)
    return level;
  if (level == l->spchLevel)
    return level;
  MeshChangeEvent(mesh, kNote);
  int32_t v = Clamp(level, 1, 4095);
  if (v != l->spchLevel) {
    PolyType *t = PolyTypeCodeLookup(POLYTYPE_CODE('S', 'P', 'C', 'H'));
    if (t && t->metaKind)
      MeshMetaInvalidate((MeshMeta *)t->metaKind, mesh, 0);
  }
  l->spchLevel = v;
  MeshChangeEvent(mesh, 0x100);
  return v;
}

/*
** PSUBSetLevel: takes a mesh and a level; sends 0x140000, stores the
** level clamped to 1..8 as the level and render level, the current level
** the smaller of the request and that (1 below 1), updates the data, sends
** 0x103 when the mesh has multiresolution polygons and the level changed,
** else 0x100.  The requested level.
*/
int32_t PSUBSetLevel(Mesh *mesh, int32_t level) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l)
    return level;
  MeshChangeEvent(mesh, kNote);
  PSUBData *d = PSUBDataOf(mesh);
  int32_t old = l->psubLevel, L = Clamp(level, 1, 8);
  l->psubLevel = L;
  l->psubRenderLevel = L;
  l->psubCurrentLevel = level < 1 ? 1 : (level < L ? level : L);
  if (d)
    LevelUpdate(d, L, l->psubCurrentLevel);
  MeshChangeEvent(mesh, d && d->polygonCount > 0 && level != old ? 0x103 : 0x100);
  return level;
}

/*
** PSUBSetCurrentLevel: takes a mesh and a level; with multiresolution on
** the level limited to 1..psubLevel, else the data's level, stored as the
** current level and given to the data.  No change event.  The request.
*/
int32_t PSUBSetCurrentLevel(Mesh *mesh, int32_t level) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l)
    return level;
  PSUBData *d = PSUBDataOf(mesh);
  int32_t c;
  if (d && !MultiResoOn(d))
    c = d->level;
  else
    c = level < 1 ? 1 : (level < l->psubLevel ? level : l->psubLevel);
  l->psubCurrentLevel = c;
  if (d)
    LevelUpdate(d, l->psubLevel, c);
  return level;
}

/*
** PSUBSetRenderLevel: takes a mesh and a level; sends 0x140000 and stores
** the level clamped to 1..8 as the render level; with multiresolution on
** and the request above psubLevel, raises the level to it and sends 0x3
** (mesh with multiresolution polygons) or 0x100.  The request.
*/
int32_t PSUBSetRenderLevel(Mesh *mesh, int32_t level) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l)
    return level;
  MeshChangeEvent(mesh, kNote);
  PSUBData *d = PSUBDataOf(mesh);
  int32_t R = Clamp(level, 1, 8);
  l->psubRenderLevel = R;
  if (d && MultiResoOn(d) && level > l->psubLevel) {
    l->psubLevel = R;
    LevelUpdate(d, R, l->psubCurrentLevel);
    MeshChangeEvent(mesh, d->polygonCount > 0 ? 0x3 : 0x100);
  }
  return level;
}

/*
** PSUBSetCageMode: takes a mesh and a mode; when the data's cage bit
** differs, sets it and the setting and revalidates the data's topology.
** The mode.
*/
int32_t PSUBSetCageMode(Mesh *mesh, int32_t mode) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  PSUBData *d = l ? PSUBDataOf(mesh) : NULL;
  if (!d)
    return mode;
  if (((d->flags2 & 0x2) != 0) != ((mode & 1) != 0)) {
    d->flags2 = (uint8_t)((d->flags2 & ~0x2) | ((mode & 1) ? 0x2 : 0));
    l->psubCageMode = mode;
    PSUBDataValidate(d, mesh, 0x3);
  }
  return mode;
}

/*
** PSUBSetBoundRule: takes a mesh and a rule; sends 0x140000; when the
** data's rule differs, stores the rule's low four bits there and the rule
** in the settings, and sends 0x3.
*/
void PSUBSetBoundRule(Mesh *mesh, int32_t rule) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l)
    return;
  MeshChangeEvent(mesh, kNote);
  PSUBData *d = PSUBDataOf(mesh);
  if (d && (d->flags & 0xF) == rule)
    return;
  if (d)
    d->flags = (uint8_t)((d->flags & ~0xF) | (rule & 0xF));
  l->psubBoundRule = rule;
  MeshChangeEvent(mesh, 0x3);
}

/*
** PSUBSetUVBoundRule: takes a mesh and a rule; sends 0x140000; when bits
** 2 to 5 of the data's second flags differ from it, stores the rule there
** and in the settings and sends 0x200.
*/
void PSUBSetUVBoundRule(Mesh *mesh, int32_t rule) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l)
    return;
  MeshChangeEvent(mesh, kNote);
  PSUBData *d = PSUBDataOf(mesh);
  if (d && ((d->flags2 >> 2) & 0xF) == (rule & 0xF))
    return;
  if (d)
    d->flags2 = (uint8_t)((d->flags2 & ~0x3C) | ((rule & 0xF) << 2));
  l->psubUVBoundRule = rule;
  MeshChangeEvent(mesh, 0x200);
}

/*
** PSUBSetMultiReso: takes a mesh and on; sends 0x140000; when the data's
** bit differs, switches it: off frees every displacement layer, on makes
** the first layer "<default layer name> 0"; stores the setting and sends
** 0x3.  Raises 0x80000002 when the first layer cannot be made (nothing
** switched).
*/
void PSUBSetMultiReso(Mesh *mesh, int32_t on) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l)
    return;
  MeshChangeEvent(mesh, kNote);
  PSUBData *d = PSUBDataOf(mesh);
  if (!d || ((d->flags & 0x10) != 0) == ((on & 1) != 0))
    return;
  if (on & 1) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    PSUBLayerFirst(d);
    CkptEnd();
    d->flags |= 0x30;
  } else {
    d->flags &= (uint8_t)~0x30;
    PSUBLayersFree(d);
  }
  l->psubMultiReso = on;
  MeshChangeEvent(mesh, 0x3);
}

/* PSUBSetNormCache: sends 0x140000 and stores the switch in the data and the settings. */
void PSUBSetNormCache(Mesh *mesh, int32_t on) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l)
    return;
  MeshChangeEvent(mesh, kNote);
  if (PSUBData *d = PSUBDataOf(mesh))
    d->normalCache = on;
  l->psubNormCache = on;
}

/*
** PSUBSetSubdivObj: takes a mesh and an outside subdivision object (null:
** detach); attaching adds a reference to the object and frees the base
** positions and cached normals, detaching releases the reference, clears
** the object's vertex ids and polygon data and its failure; both
** invalidate the multiresolution kind.  Nothing when it is already
** attached.
*/
void PSUBSetSubdivObj(Mesh *mesh, XObject object) {
  PSUBData *d = mesh ? PSUBDataOf(mesh) : NULL;
  if (!d || d->subdivObject == object)
    return;
  XObject old = d->subdivObject;
  if (object) {
    PSUB_SUBDIV(object)->addRef(object);
    if (d->basePositionCount > 0)
      FreeHeap(d->basePositions, sizeof(float[3]) * (size_t)d->basePositionCount);
    d->basePositions = NULL, d->basePositionCount = 0;
    if (d->normalCount > 0)
      FreeHeap(d->normals, sizeof(float[3]) * (size_t)d->normalCount);
    d->normals = NULL, d->normalCount = 0;
  } else {
    if (d->vertexIds)
      XtraClear(d->vertexIds);
    if (d->objectPolygons)
      XtraClear(d->objectPolygons);
    if (d->objectPool)
      GoPoolClear(d->objectPool);
    d->objectFailed = 0;
  }
  d->subdivObject = object;
  if (old)
    PSUB_SUBDIV(old)->release(old);
  PolyType *t = PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B'));
  if (t && t->metaKind)
    MeshMetaInvalidate((MeshMeta *)t->metaKind, mesh, 0);
}

/* PSUBConvertLevel: the smallest i >= 1 with 2^i above n, for n of 1 to 2^30 - 1; else n. */
int32_t PSUBConvertLevel(int32_t n) {
  if (n < 1 || n > (1 << 30) - 1)
    return n;
  int32_t i = 1;
  while ((1 << i) <= n)
    i++;
  return i;
}

/* FACESmoothInvalidate: nothing to invalidate (the mesh-bin smoothing calls it). */
void FACESmoothInvalidate(Mesh *mesh) { (void)mesh; }

/*
** PSUBCopyMesh: takes a destination and a source mesh of the same polygon
** count; the source's multiresolution settings, node displacements (when
** both surfaces have the same node count) and layers (undoable appends)
** are copied onto the destination.  Nothing for other polygon counts or a
** source that is not uniformly refined multiresolution.  Failures are
** absorbed (what was copied stays).
*/
void PSUBCopyMesh(Mesh *destination, Mesh *source) {
  if (!destination || !source || MeshNumPols(destination) != MeshNumPols(source))
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  PSUBData *S = PSUBDataOf(source);
  PSUBData *D = S && (S->flags & 0x30) == 0x30 ? PSUBDataOf(destination) : NULL;
  if (!D || !S->geometry) {
    CkptEnd();
    return;
  }
  D->flags = (uint8_t)((D->flags & ~0x3F) | (S->flags & 0x3F));
  D->level = S->level;
  D->currentLevel = D->builtCurrentLevel = S->currentLevel;
  D->flags2 = (uint8_t)((D->flags2 & ~0x3C) | (S->flags2 & 0x3C));
  PSUBChannel *dc = D->geometry ? D->geometry : PSUBChannelCreate(D, NULL);
  PSUBChannel *sc = S->geometry;
  dc->flags &= (uint8_t)~0x1;
  PSUBChannelUpdate(dc, 0x3);
  if (dc->nodes.count != sc->nodes.count) {
    CkptEnd();
    return;
  }
  for (uint32_t i = 0; i < sc->nodes.count; i++) {
    PSUBNode *s = PSUB_NODE(sc, i);
    if ((s->state & (PSUBN_DISP | PSUBN_EDIT)) != PSUBN_DISP)
      continue;
    if (PSUBDispRec *r = PSUBNodeDispRec(PSUB_NODE(dc, i), 1))
      memcpy(r->disp, ((PSUBDispRec *)s->owner)->disp, sizeof r->disp);
  }
  for (uint32_t i = 0; i < S->layers.count; i++)
    PSUBDispAppendCopy(D, (PSUBDispLayer *)S->layers.elements[i]);
  D->currentLayer = S->currentLayer;
  static const uint32_t kPsub[] = {POLYTYPE_CODE('P', 'S', 'U', 'B'), 0};
  MeshEnumeratePols(destination, 0, kPsub, PSUBPolyUpdateDispFlag, dc, NULL, NULL);
  PSUBChannelUpdate(dc, 0x100);
  CkptEnd();
}
