/*
** The curved polygon types (patch, subdiv, spatch, psubdiv), their mesh
** initialisers, and the process-wide default levels and preview values.
**
** The registry registers subdiv, spatch and psubdiv; it answers the patch
** code and name with the subdivision record, so the patch record is built
** only for callers of PTCHPolyType.
**
** The mesh initialisers: subdiv and psubdiv install SUBDMeshInit, and the
** B-spline curve type (poly/curvetypes.cpp) installs BSPLMeshInit, so every
** mesh made while the types run carries its public weight maps.
*/
#include <string.h>

#include <brevik/ckpt.h>

#include "mesh/meshint.h"
#include "poly/polyint.h"
#include "ptch/ptchint.h"

/* The meta-data callbacks of the subdivision and multiresolution data (subddata.cpp, psubdata.cpp). */
void *SUBDDataCreate(Mesh *mesh);
void SUBDDataFree(void *data);
int32_t SUBDDataValidate(void *data, Mesh *mesh, uint32_t bits);
void *PSUBDataCreate(Mesh *mesh);
void PSUBDataFree(void *data);

namespace {

struct TypeBlock {
  PolyType record;
  MeshMetaCallbacks callbacks;
};
TypeBlock gPatch, gSubdiv, gSpatch, gPsubdiv;

struct Defaults {
  int32_t patch[2] = {2, 2};
  int32_t subd[2] = {2, 2};
  int32_t spch[2] = {16, 16};
  int32_t psub[2] = {2, 2};
  int32_t subdPreviewRenderLevel = 0;
  int32_t subdPreviewCage = 1;
  int32_t psubPreviewRenderLevel = 0;
};
Defaults gDefaults;

int32_t SetDefault(int32_t *slots, int32_t level, int32_t which, int32_t max) {
  int32_t v = level < 1 ? 1 : level > max ? max : level;
  slots[which ? 1 : 0] = v;
  return v;
}

PolyType *Fill(TypeBlock *b, const char *name, uint32_t code, uint32_t flags, uint32_t mask) {
  PolyType *t = PolyTypeStandIn(&b->record, name, code, flags, mask, &b->callbacks);
  memset(&b->callbacks, 0, sizeof b->callbacks);
  return t;
}

}  // namespace

/* SUBDMeshInit: ensures the public "Subdivision" weight map (type SUBV) of the mesh. */
void SUBDMeshInit(Mesh *mesh) {
  if (mesh)
    VMapFindPublic(mesh, VMAP_SUBV, "Subdivision", 1);
}

/* BSPLMeshInit: ensures the public "B-Spline" weight map (type BSPL) of the mesh. */
void BSPLMeshInit(Mesh *mesh) {
  if (mesh)
    VMapFindPublic(mesh, VMAP_BSPL, "B-Spline", 1);
}

/*
** PTCHPolyType: the patch record (not registered; the registry answers its
** code and name with the subdivision record): cubic Bezier patches over
** triangles and quadrangles, with its per-mesh entry's callbacks.
*/
PolyType *PTCHPolyType(void) {
  PolyType *t = Fill(&gPatch, "patch", POLYTYPE_PTCH_CODE, 0x19, 0xE23);
  t->bound = (PolyTypeOp)PTCHBound;
  t->tessellate = (PolyTypeOp)PTCHTessellate;
  t->tessSize = (PolyTypeOp)PTCHTessCount;
  t->curveSegment = (PolyTypeOp)PTCHCurveSegment;
  t->isValid = (PolyTypeOp)PTCHIsValid;
  t->vbufCreate = (PolyTypeOp)PolygonVBAlloc;
  t->vbufDestroy = (PolyTypeOp)PolygonVBFree;
  t->vbufCount = (PolyTypeOp)PolygonVBCount;
  t->vbufGenerate = (PolyTypeOp)PolygonVBStore;
  gPatch.callbacks.create = PTCHDataCreate;
  gPatch.callbacks.free = PTCHDataFree;
  gPatch.callbacks.validate = PTCHDataValidate;
  return t;
}

PolyType *PTCHRecord(void) { return &gPatch.record; }

/*
** SUBDPolyType: the subdivision record, after adding the "subdivCorners"
** interface to the mesh objects; null when that fails (the failure passed
** on).
*/
PolyType *SUBDPolyType(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SUBDAddCornerInterface();
  /* 0x800 (values of maps other than positions, UVs and morphs changed) is in the mask: the
  ** edge weights of the "Subdivision" map are such values, and an edit of them announced
  ** without the incremental bit must still reach the surface. */
  PolyType *t = Fill(&gSubdiv, "subdiv", POLYTYPE_SUBD_CODE, 0x9, 0xABB);
  t->bound = (PolyTypeOp)SUBDBound;
  t->tessellate = (PolyTypeOp)SUBDTessellate;
  t->tessSize = (PolyTypeOp)SUBDTessCount;
  t->curveSegment = (PolyTypeOp)SUBDCurveSegment;
  t->isValid = (PolyTypeOp)SUBDIsValid;
  t->edgeVisible = (PolyTypeOp)SUBDEdgeIsHard;
  t->vbufCreate = (PolyTypeOp)SUBDVBufAlloc;
  t->vbufDestroy = (PolyTypeOp)SUBDVBufFree;
  t->vbufCount = (PolyTypeOp)SUBDVBufCount;
  t->vbufGenerate = (PolyTypeOp)SUBDVBufGenerate;
  t->meshInit = SUBDMeshInit;
  gSubdiv.callbacks.create = SUBDDataCreate;
  gSubdiv.callbacks.free = SUBDDataFree;
  gSubdiv.callbacks.validate = SUBDDataValidate;
  CkptEnd();
  return t;
}

/*
** SPCHPolyType: the spline patch record: Coons patches over the curves of
** their sides, with their vertex buffers.
*/
PolyType *SPCHPolyType(void) {
  PolyType *t = Fill(&gSpatch, "spatch", POLYTYPE_CODE('S', 'P', 'C', 'H'), 0x9, 0xE23);
  t->bound = (PolyTypeOp)SPCHPolyBounds;
  t->tessellate = (PolyTypeOp)SPCHTessellate;
  t->tessSize = (PolyTypeOp)SPCHTessSize;
  t->curveSegment = (PolyTypeOp)SPCHEdgePolyline;
  t->isValid = (PolyTypeOp)SPCHPolyTest;
  t->vbufCreate = (PolyTypeOp)SPCHVBufAlloc;
  t->vbufDestroy = (PolyTypeOp)SPCHVBufFree;
  t->vbufCount = (PolyTypeOp)SPCHVBufCount;
  t->vbufGenerate = (PolyTypeOp)SPCHVBufGenerate;
  gSpatch.callbacks.create = SPCHDataCreate;
  gSpatch.callbacks.free = SPCHDataFree;
  gSpatch.callbacks.validate = SPCHDataValidate;
  return t;
}

/*
** PSUBPolyType: the multiresolution record: bounds, tessellation, edge
** curves, hard edges and vertex buffers of the limit surface.
*/
PolyType *PSUBPolyType(void) {
  PolyType *t = Fill(&gPsubdiv, "psubdiv", POLYTYPE_CODE('P', 'S', 'U', 'B'), 0x29, 0xBBB);
  t->isValid = (PolyTypeOp)SUBDIsValid;
  t->bound = (PolyTypeOp)PSUBBound;
  t->tessellate = (PolyTypeOp)PSUBTessellate;
  t->tessSize = (PolyTypeOp)PSUBTessSize;
  t->curveSegment = (PolyTypeOp)PSUBEdgeCurve;
  t->edgeVisible = (PolyTypeOp)PSUBEdgeIsHard;
  t->undoSave = (PolyTypeOp)PSUBPolyUndoSave;
  t->undoRestore = (PolyTypeOp)PSUBPolyUndoRestore;
  t->vbufCreate = (PolyTypeOp)PSUBVBufAlloc;
  t->vbufDestroy = (PolyTypeOp)PSUBVBufFree;
  t->vbufCount = (PolyTypeOp)PSUBVBufCount;
  t->vbufGenerate = (PolyTypeOp)PSUBVBufGenerate;
  t->meshInit = SUBDMeshInit;
  gPsubdiv.callbacks.create = PSUBDataCreate;
  gPsubdiv.callbacks.free = PSUBDataFree;
  gPsubdiv.callbacks.validate = PSUBDataValidate;
  gPsubdiv.callbacks.flags = 1;
  return t;
}

/* ---- Process-wide defaults: which 0 modelling, else rendering ---- */

int32_t PTCHGetDefaultLevel(int32_t which) { return gDefaults.patch[which ? 1 : 0]; }
int32_t SUBDGetDefaultLevel(int32_t which) { return gDefaults.subd[which ? 1 : 0]; }
int32_t SPCHGetDefaultLevel(int32_t which) { return gDefaults.spch[which ? 1 : 0]; }
int32_t PSUBGetDefaultLevel(int32_t which) { return gDefaults.psub[which ? 1 : 0]; }

/* The default setters clamp to the type's range (below 1 gives 1) and return the stored level. */
int32_t PTCHSetDefaultLevel(int32_t level, int32_t which) {
  return SetDefault(gDefaults.patch, level, which, 4095);
}
int32_t SUBDSetDefaultLevel(int32_t level, int32_t which) {
  return SetDefault(gDefaults.subd, level, which, SUBD_MAX_LEVEL);
}
int32_t SPCHSetDefaultLevel(int32_t level, int32_t which) {
  return SetDefault(gDefaults.spch, level, which, 4095);
}
int32_t PSUBSetDefaultLevel(int32_t level, int32_t which) {
  return SetDefault(gDefaults.psub, level, which, 8);
}

int32_t SUBDGetPreviewRenderLevel(void) { return gDefaults.subdPreviewRenderLevel; }
void SUBDSetPreviewRenderLevel(int32_t value) { gDefaults.subdPreviewRenderLevel = value; }
int32_t SUBDGetPreviewCage(void) { return gDefaults.subdPreviewCage; }
void SUBDSetPreviewCage(int32_t value) { gDefaults.subdPreviewCage = value; }
int32_t PSUBGetPreviewRenderLevel(void) { return gDefaults.psubPreviewRenderLevel; }
void PSUBSetPreviewRenderLevel(int32_t value) { gDefaults.psubPreviewRenderLevel = value; }

/*
** PSUBGetUVBBox: takes a mesh, a UV map, a polygon and the box; the UV
** bounds (minimum u, v, w, then maximum) of a multiresolution polygon: in
** cage mode those of its corners' values in the map (w 0; corners without
** a value skipped), else those of the map channel's quad trees.  Nothing
** for another polygon or a mesh without multiresolution data.
*/
void PSUBGetUVBBox(Mesh *mesh, VMap *map, Polygon *polygon, float *box) {
  if (!box || !PSUBPolyTest(polygon, mesh))
    return;
  PSUBChannel *volatile cv = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  cv = PSUBMapChannel(mesh, polygon, map);
  PSUBData *D = PSUBPolyGeometry(mesh, polygon)->state;
  if (D->flags2 & 0x2) {
    memset(box, 0, sizeof(float[6]));
    int32_t first = 1;
    for (uint32_t i = 0; map && i < polygon->vertexCount; i++) {
      float uv[3];
      if (!PTCHUVValue(map, polygon->vertices[i], polygon, uv))
        continue;
      for (int a = 0; a < 2; a++) {
        if (first || uv[a] < box[a])
          box[a] = uv[a];
        if (first || uv[a] > box[3 + a])
          box[3 + a] = uv[a];
      }
      first = 0;
    }
  } else if (PSUBChannel *ch = cv) {
    PSUBPolyRec *r = PSUBPolyRecOf(ch, polygon);
    if (r && r->quads) {
      ch->touchedPolys = 0;
      for (int32_t i = 0; i < r->count; i++)
        PSUBQuadBound(ch, &r->quads[i], box);
    }
  }
  CkptEnd();
}

