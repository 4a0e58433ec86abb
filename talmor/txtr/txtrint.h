/*
** The texture-locator unit's private records: the record of one
** evaluation of a locator's "$tloc" modifier (owned by its "tfilt.locator"
** filter), the making of that record from the locator's channel values, and
** the unit's globals.  Exported only so that the unit's tests can reach
** them.
*/
#ifndef TALMOR_TXTRINT_H
#define TALMOR_TXTRINT_H

#include <atomic>
#include <stdint.h>

#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>

#include "talmor/export.h"
#include "talmor/txtr.h"

/* Channels of the "txtrLocator" package addressed by number. */
#define TXTR_CHAN_PROJTYPE 29
#define TXTR_CHAN_PROJAXIS 30
#define TXTR_CHAN_STACK    41
/* The locator item type and its super type (the locator). */
#define TXTR_TYPE_LOCATOR 8
#define TXTR_TYPE_SUPER   3

/*
** One evaluation of a locator: its channel values as the texture-locator
** stack reads them, the derived transforms and the projector's data.  Plain
** data except the two owned names and the falloff list, which
** TLocFilterDataFree releases; sampleChannels is the one field written
** after the evaluation (by the stack's sample-channel decision).
*/
typedef struct TLocFilterData {
  int32_t world, fallType, worldXfrm, projType, projAxis, legacyRotation, udim, legacyUVRotation;
  int32_t tangentType, randomOffset;
  std::atomic<int32_t> sampleChannels; /* -1 not decided, 0 none vary per sample, 1 some do */
  int32_t tileU, tileV;
  double wrapU, wrapV;
  double M[3][3];            /* the UV transform, rows m0. to m2. */
  double R[3][3];            /* the UV rotation */
  double uvRotation;
  char *uvMap, *vectorMap;   /* owned copies, null when empty (uvMap) or absent */
  int32_t hasUVMap;
  void *item, *projector;    /* CineItem: the locator and its camera or light, or null */
  double projectorRotation[3][3], projectorPosition[3];
  float focalLength, apertureX, apertureY, offsetX, offsetY, focusDistance;
  float overscan;
  int32_t projectorKind, occlusion;
  double position[3], rotation[3], scale[3], falloff[3], invScale[3], centre[3], translation[3];
  double worldPosition[3];
  double T[3][3], invT[3][3], scaledInvT[3][3];
  Ord falloffs;              /* IKxFalloff objects of linked falloff items */
  void *particleData, *sprites, *spriteTree;
  float spriteSize, bias, gain, sizeRandom, rotationRandom, spriteRotation;
  float textureOffsetAmplitude;
  int32_t spriteCapacity, spriteCount, jitterCounter;
  int32_t localProjection, localNormal;
  int32_t spritesBuilt;
} TLocFilterData;

/*
** The locator's values as "$tloc" reads them, in its input order (the
** projector's and the particle source's left to their own records).
*/
typedef struct TLocInputs {
  int32_t projType, projAxis, world, fallType, tileU, tileV;
  double wrapU, wrapV, falloff[3];
  const char *uvMap;
  double m[9];
  double uvRotation;
  int32_t worldXfrm, legacyRotation;
  double psize, bias, gain, sizeRandom, rotation, rotRandom;
  int32_t localProjection, localNormal;
  double textureOffsetAmplitude;
  int32_t useUDIM, legacyUVRotation, tangentType, randOffset, useOcclusion;
  double overscan;
  const char *vectorMap;
  double translation[3], scale[3], rotation3[3];
  int32_t rotationOrder;
  Matrix4 world4, local4;    /* the locator's world and local matrices (translation in row 3) */
} TLocInputs;

TALMOR_BEGIN_DECLS

/*
** TLocFilterDataFill (data, inputs): fills a zeroed record from the
** locator's values: the UV offsets m02 and m12 held to [-1000, 1000] (0
** with UDIM on), the reciprocal scale (1 on an axis of scale 0), T the
** world or local rotation (rows normalised for a light probe) and its
** inverse; a T that cannot be inverted gives the identity turned about each
** axis by the negated rotation in the rotation order, rows scaled by 1/S;
** the row-scaled inverse diag(S) T^-1; the UV rotation R.  Copies the two
** map names (raises 0x80000002 without memory; the record then holds what
** was copied, for TLocFilterDataFree).  The sample-channel state is -1.
** TLocFilterDataFree: releases the names, the falloff objects and the
** record (StdAlloc'd).
*/
TALMOR_API void TLocFilterDataFill(TLocFilterData *data, const TLocInputs *inputs);
TALMOR_API void TLocFilterDataFree(TLocFilterData *data);

/* The start count of the unit (tests read it). */
TALMOR_API int32_t TxtrStartCount(void);

TALMOR_END_DECLS

/* Inside the unit: the "tfilt.locator" filter object of a record (which it
   then owns; one reference), and the "$tloc" modifier's definition. */
XObject Txtr_LocatorFilter(TLocFilterData *data);
void Txtr_DefineLocatorFilter(void);
void Txtr_DefineModifiers(void);

#endif
