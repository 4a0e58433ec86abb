/*
** Polygon types.
**
** Not yet complete: only the face type exists here (no registry list, no
** per-type meta-data), and the per-mesh settings record starts from the
** documented defaults of the subdivision and curve units (levels 2 and 3,
** angles of 6 and 5 degrees) instead of asking them.
*/
#include <math.h>
#include <string.h>

#include <brevik/db.h>
#include <brevik/xtra.h>

#include "poly/polyint.h"
#include "talmor/mesh.h"
#include "talmor/poly.h"

namespace {

PolyType gFace = {NULL, NULL, POLYTYPE_FACE_CODE, POLYTYPE_SURFACE | POLYTYPE_FACE, "face", 0,
                  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
                  0, NULL, NULL, NULL, NULL, 0x48AF, 0};

Xtra *gLevels; /* the settings slot of the 'MESH' container */

Xtra *LevelsSlot(void) {
  if (!gLevels)
    gLevels = XtraAlloc((int32_t)MESH_CODE('M', 'E', 'S', 'H'), NULL, sizeof(PolyTypeLevels),
                        NULL, NULL);
  return gLevels;
}

void FillDefaults(PolyTypeLevels *l) {
  const float deg = (float)(M_PI / 180.0);
  l->patchLevel = 2, l->patchRenderLevel = 3;
  l->subdLevel = 2, l->subdDefaultRenderLevel = 3;
  l->psubLevel = 2, l->psubDefaultRenderLevel = 3;
  l->curvAngle = 6 * deg, l->curvRenderAngle = 5 * deg;
  l->bezrAngle = 6 * deg, l->bezrRenderAngle = 5 * deg;
  l->spchLevel = 2, l->spchRenderLevel = 3;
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

}  // namespace

uint32_t PolyTypeGetID(const PolyType *type) { return type ? type->code : 0; }

PolyType *PolyTypeLookup(const char *name) {
  if (name && strcmp(name, gFace.name) == 0)
    return &gFace;
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "poly", __LINE__, "Unknown Poly Type", name ? name : "");
  return NULL;
}

PolyType *PolyTypeCodeLookup(uint32_t code) { return code == gFace.code ? &gFace : NULL; }

void PolyTypeMeshInitialize(Mesh *mesh) {
  if (mesh && gFace.meshInit)
    gFace.meshInit(mesh);
}

PolyTypeLevels *PolyTypeGetLevels(Mesh *mesh) {
  Mesh *root = MeshInstRoot(mesh);
  if (!root)
    return NULL;
  Xtra *slot = LevelsSlot();
  PolyTypeLevels *l = (PolyTypeLevels *)XtraOptGetDB(slot, root);
  if (l)
    return l;
  l = (PolyTypeLevels *)XtraGetAlloc(slot, root);
  FillDefaults(l);
  return l;
}

PolyTypeLevels *PolyTypeSetLevels(Mesh *mesh, const PolyTypeLevels *levels) {
  Mesh *root = MeshInstRoot(mesh);
  if (!root)
    return NULL;
  PolyTypeLevels *l = (PolyTypeLevels *)XtraGetAlloc(LevelsSlot(), root);
  if (levels && levels != l)
    *l = *levels;
  return l;
}

void PolyTypeForgetLevels(void) {
  if (gLevels)
    XtraFree(gLevels);
  gLevels = NULL;
}

/*
** PolyTypeList: takes (codes or null, names or null); fills them with the
** code and name of each registered type in registry order and returns the
** number of types.  Not yet complete: the face type is the only one.
*/
uint32_t PolyTypeList(uint32_t *codes, const char **names) {
  if (codes)
    codes[0] = gFace.code;
  if (names)
    names[0] = gFace.name;
  return 1;
}
