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

#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>
#include <brevik/xtra.h>

#include "talmor/export.h"
#include "talmor/txtr.h"

/* Channels of the "txtrLocator" package addressed by number. */
#define TXTR_CHAN_PROJTYPE 29
#define TXTR_CHAN_PROJAXIS 30
#define TXTR_CHAN_STACK    41
/* The paths of the "txtrlocStack" stack type, in the order they are added. */
#define TXTR_PATH_MAP     0
#define TXTR_PATH_SPOT    1
#define TXTR_PATH_FALLOFF 2
#define TXTR_PATH_COUNT   3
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
  /* The projector: kind TLOC_PROJECTOR_*, its camera values, a spot light's cone angle, and its
     world matrix (translation in row 3). */
  int32_t projector, cameraKind;
  double focalLength, apertureX, apertureY, offsetX, offsetY, focusDistance, cone;
  Matrix4 projector4;
} TLocInputs;

/* What a locator projects from. */
#define TLOC_PROJECTOR_NONE   0
#define TLOC_PROJECTOR_CAMERA 1
#define TLOC_PROJECTOR_SPOT   2
#define TLOC_PROJECTOR_LIGHT  3

/*
** The unit's globals, set by the first start and cleared by the last stop.
** The texture-input packages (by name) are added to every locator;
** inputChannels counts their channels together.
*/
typedef struct TxtrGlobals {
  int32_t starts;
  int32_t path[TXTR_PATH_COUNT];  /* the stack type's path indices, -1 before they are added */
  MTSemaphore spriteLock;         /* serialises the building of sprites */
  MTSlot spriteHits;              /* per thread: the sample's sprite hits, an Ord */
  int32_t hasSpriteHits;
  Xtra *sceneData;                /* per scene: the scene, key of its "vmaps" listener */
  void *dataCapsule;              /* the "data.capsule" package */
  XObject service;                /* the shader tree's sample-channel service, once enabled */
  Ord inputPackages;              /* const char *: names of the texture-input packages */
  int32_t inputChannels;
  int32_t dbListening;
} TxtrGlobals;
extern TxtrGlobals gTxtr;

TALMOR_BEGIN_DECLS

/*
** TLocFilterDataFill (data, inputs): fills a zeroed record from the
** locator's values: the UV offsets m02 and m12 held to [-1000, 1000] (0
** with UDIM on), the reciprocal scale (1 on an axis of scale 0), T the
** world or local rotation (rows normalised for a light probe) and its
** inverse; a T that cannot be inverted gives the identity turned about each
** axis by the negated rotation in the rotation order, rows scaled by 1/S;
** the row-scaled inverse diag(S) T^-1; the UV rotation R; the projector's
** values (a spot light: focal length 1, apertures 2 tan(cone / 2); any other
** light: focal length 1, apertures 0.5; offsets 0 for both) and its world
** position and rotation.  Copies the two
** map names (raises 0x80000002 without memory; the record then holds what
** was copied, for TLocFilterDataFree).  The sample-channel state is -1.
** TLocFilterDataFree: releases the names, the falloff objects and the
** record (StdAlloc'd).
*/
TALMOR_API void TLocFilterDataFill(TLocFilterData *data, const TLocInputs *inputs);
TALMOR_API void TLocFilterDataFree(TLocFilterData *data);

/* The start count of the unit, and the sample-channel service it holds (no
   reference added; null before it is found), for tests. */
TALMOR_API int32_t TxtrStartCount(void);
TALMOR_API XObject TxtrChannelService(void);

/* The index of a path (TXTR_PATH_*) of the locator stack type, -1 while stopped. */
TALMOR_API int32_t TxtrStackPath(int32_t which);

/*
** TxtrAddInputPackage (name, channels): registers a texture-input package
** that every locator gets (new ones when made, loaded ones when their
** packages change) with its number of channels.  1, or 0 while the unit is
** stopped or for a null name; raises 0x80000002.
*/
TALMOR_API int32_t TxtrAddInputPackage(const char *name, int32_t channels);
/* The channels of the registered texture-input packages together. */
TALMOR_API int32_t TxtrInputChannelCount(void);

TALMOR_END_DECLS

/* Inside the unit: the "tfilt.locator" filter object of a record (which it
   then owns; one reference), and the "$tloc" modifier's definition. */
XObject Txtr_LocatorFilter(TLocFilterData *data);
void Txtr_DefineLocatorFilter(void);
void Txtr_DefineModifiers(void);
void Txtr_DefineCapsules(void);
void Txtr_AttachListeners(void);
void Txtr_DetachListeners(void);
void Txtr_CollectLocators(XObject collection, int32_t mode);

#endif
