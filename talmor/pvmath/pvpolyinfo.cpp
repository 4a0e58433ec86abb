/*
** Single-polygon tessellation records: buffers sized once for the largest
** polygon of a mesh, into which one polygon at a time is tessellated by
** its own type, and handed out as runs of those buffers.
** While the item's bins show a displacement, positions are read from the
** viewport buffers, where the displaced polygon lies.
*/
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/mt.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/imesh.h"
#include "talmor/mesh.h"

struct MeshPolyInfo {
  Mesh *mesh;
  VMap *map;
  PolyVBuf *buf;
  PolyVBufAttr attr[4];
  int32_t attrCount;
  int32_t slot[4]; /* the attribute of triangles, positions, normals, map values; -1: none */
  uint32_t flags;
  uint32_t maxPrims, maxVerts, totalPrims;
  AVB viewportPositions;
  MeshOT *octree;
  double maxDisp;
};

namespace {

/* Sizing: the largest tessellation of a surface polygon of three points or more. */
int32_t CountPolygon(Polygon *p, void *data, void *) {
  MeshPolyInfo *info = (MeshPolyInfo *)data;
  if (!p->type || !(p->type->flags & 0x1) || p->vertexCount < 3)
    return 0;
  PolyVBufResetCount(info->buf);
  PolyVBufCountPoly(p, info->buf);
  uint32_t prims = (uint32_t)info->attr[0].primCursor, verts = (uint32_t)info->attr[0].vertexCursor;
  if (prims > info->maxPrims)
    info->maxPrims = prims;
  if (verts > info->maxVerts)
    info->maxVerts = verts;
  info->totalPrims += prims;
  return 0;
}

void ReleaseArm(void *p) { MeshPolyInfoDestroy((MeshPolyInfo *)p); }

}  // namespace

/*
** MeshPolyInfoCreate: takes (mesh, map or null, flags); the record with
** its buffers open for update, or null when a failure was caught (what was
** made is released).
*/
MeshPolyInfo *MeshPolyInfoCreate(Mesh *mesh, VMap *map, uint32_t flags) {
  if (!mesh)
    return NULL;
  if (CKPT_BEGIN())
    return NULL;
  MeshPolyInfo *info = (MeshPolyInfo *)PVAlloc(1, sizeof(MeshPolyInfo));
  memset(info, 0, sizeof *info);
  CkptArm1(0, ReleaseArm, info);
  info->mesh = mesh;
  info->map = map;
  info->flags = flags;
  info->octree = MeshOTValidateItem(mesh, IMeshGetItem(mesh, NULL));
  info->maxDisp = MeshVBGetMaxDisp(info->octree);
  /* Only the attributes asked for: generating normals writes the face type's per-mesh
  ** smoothing entry, which records on other threads share. */
  const uint32_t kinds[4] = {POLYVB_TRIANGLES, POLYVB_POSITION, POLYVB_NORMAL, POLYVB_VMAP};
  const int32_t wanted[4] = {1, 1, (flags & 2) != 0, (flags & 8) && map};
  for (int32_t k = 0; k < 4; k++) {
    info->slot[k] = -1;
    if (!wanted[k])
      continue;
    PolyVBufAttr &a = info->attr[info->attrCount];
    a.mode = POLYVB_FILL;
    a.kind = kinds[k];
    if (kinds[k] == POLYVB_VMAP)
      a.vmap = map;
    info->slot[k] = info->attrCount++;
  }
  info->buf = PolyVBufCreate(mesh, info->attr, info->attrCount);
  MeshEnumeratePols(mesh, 0, NULL, CountPolygon, info, NULL, NULL);
  PolyVBufSetCount(info->buf, (int32_t)info->maxPrims, (int32_t)info->maxVerts);
  PolyVBufAllocate(info->buf, AVB_CLASS_HYBRID);
  for (int32_t i = 0; i < info->attrCount; i++)
    if (info->attr[i].buffer)
      AVBUpdateBegin(info->attr[i].buffer, 0);
  CkptEnd();
  return info;
}

MeshPolyInfo *MeshPolyInfoCreatePrivate(Mesh *mesh, VMap *map) {
  return MeshPolyInfoCreate(mesh, map, 13);
}

/* MeshPolyInfoDestroy: takes a record (null does nothing); its buffers ended and destroyed. */
void MeshPolyInfoDestroy(MeshPolyInfo *info) {
  if (!info)
    return;
  if (info->buf)
    PolyVBufDestroy(info->buf);
  for (int32_t i = 0; i < info->attrCount; i++)
    if (info->attr[i].buffer) {
      AVBUpdateEnd(info->attr[i].buffer);
      AVBDestroy(info->attr[i].buffer);
    }
  PVFree(info, 1, sizeof(MeshPolyInfo));
}

/*
** MeshPolyInfoGetData: takes (record, polygon, data); the polygon's runs
** as the record's flags ask, or null when a failure was caught (data then
** holds nothing to free).
*/
MeshPolyInfoData *MeshPolyInfoGetData(MeshPolyInfo *info, Polygon *polygon,
                                      MeshPolyInfoData *data) {
  if (!info || !polygon || !data)
    return NULL;
  memset(data, 0, sizeof *data);
  /* The recovery path clears the runs through a copy the raise cannot clobber. */
  MeshPolyInfoData *volatile out = data;
  if (CKPT_BEGIN()) {
    memset(out, 0, sizeof *out);
    return NULL;
  }
  data = out;
  PolyVBufResetCount(info->buf);
  PolyVBufGenPoly(polygon, info->buf);
  data->primCount = (uint32_t)info->attr[0].primCursor;
  data->vertexCount = (uint32_t)info->attr[0].vertexCursor;
  void **runs[4] = {(void **)&data->indices, (void **)&data->positions, (void **)&data->normals,
                    (void **)&data->values};
  const uint32_t asked[4] = {4, 1, 2, 8};
  for (int32_t k = 0; k < 4; k++) {
    int32_t i = info->slot[k];
    if (!(info->flags & asked[k]) || i < 0 || !info->attr[i].buffer)
      continue;
    uint32_t count = k == 0 ? data->primCount : (uint32_t)info->attr[i].vertexCursor;
    if (k == 1 && info->maxDisp > 0.0) {
      uint32_t first = 0;
      AVB viewport = MeshVBGetPolyAVB(polygon, info->octree, &first, NULL, NULL);
      if (viewport) {
        info->viewportPositions = viewport;
        AVBUpdateBegin(viewport, 3);
        *runs[k] = AVBGrab(viewport, first, data->vertexCount);
        continue;
      }
    }
    *runs[k] = AVBGrab(info->attr[i].buffer, 0, count);
  }
  CkptEnd();
  return data;
}

/* MeshPolyInfoFreeData: takes (record, data); drops every run handed out and clears it. */
void MeshPolyInfoFreeData(MeshPolyInfo *info, MeshPolyInfoData *data) {
  if (!info || !data)
    return;
  void **runs[4] = {(void **)&data->indices, (void **)&data->positions, (void **)&data->normals,
                    (void **)&data->values};
  for (int32_t k = 0; k < 4; k++)
    if (*runs[k]) {
      if (k == 1 && info->viewportPositions) {
        AVBDrop(info->viewportPositions);
        AVBUpdateEnd(info->viewportPositions);
        info->viewportPositions = NULL;
      } else {
        AVBDrop(info->attr[info->slot[k]].buffer);
      }
      *runs[k] = NULL;
    }
}
