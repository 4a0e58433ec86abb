/*
** The record of one evaluation of a texture locator and its filter object
** "tfilt.locator": the locator's channel values turned into the transforms
** the texture-locator stack reads.
*/
#include <math.h>
#include <string.h>

#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/xcom.h>

#include "txtrint.h"

static double Clamp(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

static char *CopyName(const char *text) {
  if (!text)
    return NULL;
  const size_t n = strlen(text) + 1;
  char *copy = (char *)StdAlloc(n);
  memcpy(copy, text, n);
  return copy;
}

/* The rotation part of a 4x4 matrix (row vectors) as a Matrix (column vectors: the axes become
   its columns). */
static void Rotation3(const Matrix4 *m, Matrix *out) {
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      out->m[r][c] = m->m[c][r];
}

/* The per-axis rotation order of an order code (0 XYZ ... 5 ZYX). */
static const int kOrder[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

/* TLocFilterDataFill: see txtrint.h. */
void TLocFilterDataFill(TLocFilterData *d, const TLocInputs *in) {
  d->projType = in->projType, d->projAxis = in->projAxis, d->world = in->world;
  d->fallType = in->fallType, d->tileU = in->tileU, d->tileV = in->tileV;
  d->wrapU = in->wrapU, d->wrapV = in->wrapV;
  d->worldXfrm = in->worldXfrm, d->legacyRotation = in->legacyRotation;
  d->udim = in->useUDIM, d->legacyUVRotation = in->legacyUVRotation;
  d->tangentType = in->tangentType, d->randomOffset = in->randOffset, d->occlusion = in->useOcclusion;
  d->spriteSize = (float)in->psize, d->bias = (float)in->bias, d->gain = (float)in->gain;
  d->sizeRandom = (float)in->sizeRandom, d->rotationRandom = (float)in->rotRandom;
  d->spriteRotation = (float)in->rotation;
  d->localProjection = in->localProjection, d->localNormal = in->localNormal;
  d->textureOffsetAmplitude = (float)in->textureOffsetAmplitude;
  d->overscan = (float)in->overscan;
  d->sampleChannels.store(-1, std::memory_order_relaxed);
  for (int k = 0; k < 9; k++)
    d->M[k / 3][k % 3] = in->m[k];
  /* The UV offsets stay within reach of the tiles; UDIM tiles take none. */
  d->M[0][2] = d->udim ? 0.0 : Clamp(d->M[0][2], -1000.0, 1000.0);
  d->M[1][2] = d->udim ? 0.0 : Clamp(d->M[1][2], -1000.0, 1000.0);
  for (int k = 0; k < 3; k++) {
    d->falloff[k] = in->falloff[k];
    d->scale[k] = in->scale[k];
    d->invScale[k] = in->scale[k] != 0.0 ? 1.0 / in->scale[k] : 1.0;
    d->rotation[k] = in->rotation3[k];
    d->translation[k] = in->translation[k];
    d->worldPosition[k] = in->world4.m[3][k];
    d->position[k] = d->worldXfrm ? in->world4.m[3][k] : in->local4.m[3][k];
    d->centre[k] = d->position[k];
  }
  Matrix T;
  Rotation3(d->worldXfrm ? &in->world4 : &in->local4, &T);
  if (d->projType == 7) /* a light probe projects along unit axes */
    for (int c = 0; c < 3; c++) {
      const double l = sqrt(T.m[0][c] * T.m[0][c] + T.m[1][c] * T.m[1][c] + T.m[2][c] * T.m[2][c]);
      for (int r = 0; l > 0.0 && r < 3; r++)
        T.m[r][c] /= l;
    }
  Matrix inv;
  if (!MatrixInvert(&inv, &T)) {
    /* A singular transform: the inverse of the rotation alone, axis by axis in the rotation order. */
    MatrixIdent(&inv);
    const int order = in->rotationOrder >= 0 && in->rotationOrder < 6 ? in->rotationOrder : 0;
    for (int i = 0; i < 3; i++) {
      const int axis = kOrder[order][i];
      MatrixRotate(&inv, -in->rotation3[axis], axis);
    }
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 3; c++)
        inv.m[r][c] *= d->invScale[r];
  }
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) {
      d->T[r][c] = T.m[r][c];
      d->invT[r][c] = inv.m[r][c];
      d->scaledInvT[r][c] = inv.m[r][c] * d->scale[r];
    }
  d->projectorKind = 0;
  d->focalLength = 1.0f;
  switch (in->projector) {
  case TLOC_PROJECTOR_CAMERA:
    d->projectorKind = in->cameraKind;
    d->focalLength = (float)in->focalLength, d->focusDistance = (float)in->focusDistance;
    d->apertureX = (float)in->apertureX, d->apertureY = (float)in->apertureY;
    d->offsetX = (float)in->offsetX, d->offsetY = (float)in->offsetY;
    break;
  case TLOC_PROJECTOR_SPOT:
    d->apertureX = d->apertureY = (float)(2.0 * tan(in->cone * 0.5));
    break;
  case TLOC_PROJECTOR_LIGHT:
    d->apertureX = d->apertureY = 0.5f;
    break;
  default:
    d->focalLength = 0.0f;
    break;
  }
  if (in->projector != TLOC_PROJECTOR_NONE)
    for (int r = 0; r < 3; r++) {
      d->projectorPosition[r] = in->projector4.m[3][r];
      for (int c = 0; c < 3; c++)
        d->projectorRotation[r][c] = in->projector4.m[r][c];
    }
  d->uvRotation = in->uvRotation;
  memset(d->R, 0, sizeof d->R);
  const double a = in->uvRotation, ca = a != 0.0 ? cos(a) : 1.0, sa = a != 0.0 ? sin(a) : 0.0;
  d->R[0][0] = ca, d->R[0][1] = -sa, d->R[1][0] = sa, d->R[1][1] = ca, d->R[2][2] = 1.0;
  d->hasUVMap = in->uvMap && in->uvMap[0];
  d->uvMap = CopyName(in->uvMap);
  d->vectorMap = in->vectorMap && in->vectorMap[0] ? CopyName(in->vectorMap) : NULL;
}

/* TLocFilterDataFree: see txtrint.h. */
void TLocFilterDataFree(TLocFilterData *d) {
  if (!d)
    return;
  if (d->uvMap)
    FreeHeap(d->uvMap, strlen(d->uvMap) + 1);
  if (d->vectorMap)
    FreeHeap(d->vectorMap, strlen(d->vectorMap) + 1);
  for (uint32_t i = 0; i < d->falloffs.count; i++)
    if (d->falloffs.elements[i])
      XObjectRelease((XObject)d->falloffs.elements[i]);
  OrdFree(&d->falloffs);
  Txtr_FreeSprites(d);
  d->spritesBuilt.~atomic();
  d->sampleChannels.~atomic();
  FreeHeap(d, sizeof *d);
}

/* ---- "tfilt.locator" ------------------------------------------------------------------------- */

static const char kFilterName[] = "tfilt.locator";
const char *const gTxtrPathIIDs[TXTR_PATH_COUNT] = {"3DC4AA9C-DEF6-4794-B0BE-F23D2869BCDC",
                                                      "179AD9C3-8B7B-4F91-8BB6-A23FAD3D153E",
                                                      "8F3154A6-AC4D-4610-96EF-B54E9611164B"};

static TLocFilterData *DataOf(XObject self) { return (TLocFilterData *)((XCOMInstance *)self->instance)->data; }

/* The record goes with the filter's last reference. */
static void FilterRef(void *data, int32_t first) {
  if (!first)
    TLocFilterDataFree((TLocFilterData *)data);
}

/* The filter interface: its stack type; never the same as another filter (every evaluation of a
   locator gets a node of its own); no update; no identity. */
static const char *FilterKind(XObject) { return "txtrlocStack"; }
static int32_t FilterCompare(XObject, XObject) { return 0; }
static KxResult FilterUpdate(XObject, XObject) { return (KxResult)0x80000001; }
static KxResult FilterIdent(XObject, const char **out) {
  if (out)
    *out = NULL;
  return (KxResult)0x80000001;
}

static XCOMMethod gFilterMethods[] = {NULL, NULL, NULL, (XCOMMethod)FilterKind, (XCOMMethod)FilterCompare,
                                      (XCOMMethod)FilterUpdate, (XCOMMethod)FilterIdent};

/* Path 0: the map and the settings layers read off the top filter. */
static void PathMap(XObject self, XObject evaluator, GV *sample, double out[3], int32_t sprite) {
  TLocFilterData local;
  Txtr_MapEvaluate(Txtr_Overridden(DataOf(self), evaluator, sample, &local), sample, out, sprite);
}

static int32_t PathUVMap(XObject self, const char **name, int32_t tile[2], double wrap[2], int32_t *projType,
                         int32_t *projAxis, double offset[2], double *rotation, int32_t *udim, int32_t *randomMode,
                         double matrix[9]) {
  const TLocFilterData *d = DataOf(self);
  const int32_t named = d->projType == 6 && d->hasUVMap && d->uvMap;
  if (name)
    *name = named ? d->uvMap : NULL;
  if (tile)
    tile[0] = d->tileU, tile[1] = d->tileV;
  if (wrap)
    wrap[0] = d->wrapU, wrap[1] = d->wrapV;
  if (projType)
    *projType = d->projType;
  if (projAxis)
    *projAxis = d->projAxis;
  if (offset)
    offset[0] = d->M[0][2], offset[1] = d->M[1][2];
  if (rotation)
    *rotation = d->uvRotation;
  if (udim)
    *udim = d->udim;
  if (randomMode)
    *randomMode = d->randomOffset;
  if (matrix)
    memcpy(matrix, d->M, sizeof d->M);
  return named;
}

static int32_t PathVectorMap(XObject self, const char **name) {
  const char *map = DataOf(self)->vectorMap;
  if (name)
    *name = map && map[0] && strcmp(map, "(none)") ? map : NULL;
  return 1;
}

static int32_t PathTBasis(XObject self, int32_t *tangentType) {
  const TLocFilterData *d = DataOf(self);
  if (tangentType)
    *tangentType = d->tangentType;
  return d->projType == 6;
}

/* Path 1: the footprint and the sprite count; path 2: the fade. */
static void PathSpot(XObject self, XObject evaluator, GV *sample, double *out) {
  TLocFilterData local;
  Txtr_SpotEvaluate(Txtr_Overridden(DataOf(self), evaluator, sample, &local), evaluator, sample, out);
}

static int32_t PathCount(XObject self, GV *sample) { return Txtr_CountEvaluate(DataOf(self), sample); }

static void PathFalloff(XObject self, XObject evaluator, GV *sample, double *out, int32_t sprite) {
  TLocFilterData local;
  Txtr_FalloffEvaluate(Txtr_Overridden(DataOf(self), evaluator, sample, &local), evaluator, sample, out, sprite);
}

static XCOMMethod gMapMethods[] = {NULL, NULL, NULL, (XCOMMethod)PathMap, (XCOMMethod)PathUVMap,
                                   (XCOMMethod)PathVectorMap, (XCOMMethod)PathTBasis};
static XCOMMethod gSpotMethods[] = {NULL, NULL, NULL, (XCOMMethod)PathSpot, (XCOMMethod)PathCount};
static XCOMMethod gFalloffMethods[] = {NULL, NULL, NULL, (XCOMMethod)PathFalloff};
static XCOMMethod *const kPathMethods[TXTR_PATH_COUNT] = {gMapMethods, gSpotMethods, gFalloffMethods};

/* The older locator interface over path 0: the same methods, the map without a sprite index. */
static void TransMap(XObject self, XObject evaluator, GV *sample, double out[3]) {
  XObject f = XTransOther(self);
  XCOM_METHOD(f, 3, TLocMapFunc)(f, evaluator, sample, out, 0);
}
static int32_t TransUVMap(XObject self, const char **name, int32_t tile[2], double wrap[2], int32_t *projType,
                          int32_t *projAxis, double offset[2], double *rotation, int32_t *udim, int32_t *randomMode,
                          double matrix[9]) {
  XObject f = XTransOther(self);
  return XCOM_METHOD(f, 4, TLocUVMapFunc)(f, name, tile, wrap, projType, projAxis, offset, rotation, udim,
                                          randomMode, matrix);
}
static int32_t TransVectorMap(XObject self, const char **name) {
  XObject f = XTransOther(self);
  return XCOM_METHOD(f, 5, TLocVectorMapFunc)(f, name);
}
static int32_t TransTBasis(XObject self, int32_t *tangentType) {
  XObject f = XTransOther(self);
  return XCOM_METHOD(f, 6, TLocTBasisFunc)(f, tangentType);
}

XCOMMethod gTxtrTranslatorMethods[7] = {NULL, NULL, NULL, (XCOMMethod)TransMap, (XCOMMethod)TransUVMap,
                                        (XCOMMethod)TransVectorMap, (XCOMMethod)TransTBasis};

/* Txtr_DefineLocatorFilter: the object type, its filter interface and its three path interfaces,
   once per process; each step once: a start that failed between them left the type without the
   later interfaces. */
void Txtr_DefineLocatorFilter(void) {
  const GUID *iid = GUIDLookup(EVALFILTER_IID_TEXT);
  if (!XCOMObjectDefined(kFilterName))
    XCOMDefineObject(kFilterName, FilterRef);
  if (!XCOMInterfaceDefined(kFilterName, iid))
    XCOMAddInterface(kFilterName, iid, gFilterMethods);
  for (int32_t k = 0; k < TXTR_PATH_COUNT; k++) {
    const GUID *path = GUIDLookup(gTxtrPathIIDs[k]);
    if (!XCOMInterfaceDefined(kFilterName, path))
      XCOMAddInterface(kFilterName, path, kPathMethods[k]);
  }
}

/* Txtr_LocatorFilter: see txtrint.h.  The caller's armed release of the record runs when the
   allocation raises; a null answer frees the record here. */
XObject Txtr_LocatorFilter(TLocFilterData *data) {
  XObject filter = XObjectAllocate(kFilterName, data, GUIDLookup(EVALFILTER_IID_TEXT));
  if (!filter)
    TLocFilterDataFree(data);
  return filter;
}
