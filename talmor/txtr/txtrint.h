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
#include "talmor/svpacket.h"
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
  double projectorRotation[3][3];  /* its rows are the projector's axes in world space */
  double projectorPosition[3];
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
  std::atomic<int32_t> spritesBuilt; /* set (release) once the array and box tree are complete */
} TLocFilterData;

/*
** One particle sprite: the box tree's link first, then its place, frame
** (the particle's transform and inverse, rows), up vector (the transform
** of (0, 1, 0)), size, random value and seed, rotation, bounds (position
** -/+ size) and dissolve.
*/
typedef struct TLocSprite {
  void *link;
  float position[3], up[3];
  float size, random;
  int32_t seed;
  float rotation;
  float bounds[6];
  float dissolve;
  double transform[3][3], inverse[3][3];
} TLocSprite;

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

/* A texture-input package: the package, its number of values and their
   type (TLOC_INPUT_FLOAT, _DOUBLE, _INTEGER). */
typedef struct TLocInputPackage {
  CinePackage *package;
  int32_t count;
  int32_t type;
} TLocInputPackage;
#define TLOC_INPUT_FLOAT   0
#define TLOC_INPUT_DOUBLE  1
#define TLOC_INPUT_INTEGER 2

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
  Ord inputPackages;              /* TLocInputPackage *: the texture-input packages */
  int32_t inputChannels;
  int32_t dbListening;
} TxtrGlobals;
extern TxtrGlobals gTxtr;

TALMOR_BEGIN_DECLS

/*
** TLocFilterDataFill (data, inputs): fills a zeroed record from the
** locator's values: the UV offsets m02 and m12 held to [-1000, 1000] (0
** with UDIM on), the reciprocal scale (1 on an axis of scale 0), T the
** world or local rotation as a column-vector matrix (world = T local, the
** axes its columns, normalised for a light probe) and its inverse; a T
** that cannot be inverted gives the identity turned about each axis by
** the negated rotation in the rotation order, rows scaled by 1/S; the
** row-scaled inverse diag(S) T^-1; the UV rotation R; the projector's
** values (a spot light: focal length 1, apertures 2 tan(cone / 2); any
** other light: focal length 1, apertures 0.5; offsets 0 for both) and its
** world position and rotation.  Copies the two map names (raises
** 0x80000002 without memory; the record then holds what was copied, for
** TLocFilterDataFree).  The sample-channel state is -1.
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
** TxtrAddInputPackage (name, channels, type): registers the defined
** package of that name as a texture-input package that every locator gets
** (new ones when made, loaded ones when their packages change), with its
** number of values and their type (TLOC_INPUT_*); a package registered
** already is kept as it is.  1, or 0 while the unit is stopped, for a null
** name or one no package has; raises 0x80000002 (nothing registered).
*/
TALMOR_API int32_t TxtrAddInputPackage(const char *name, int32_t channels, int32_t type);
/* The values of the registered texture-input packages together. */
TALMOR_API int32_t TxtrInputChannelCount(void);
/* The number of registered texture-input packages, and one of them (null
   out of range). */
TALMOR_API int32_t TxtrInputPackageCount(void);
TALMOR_API const TLocInputPackage *TxtrInputPackage(int32_t index);
/* Forgets every texture-input package. */
TALMOR_API void Txtr_FreeInputPackages(void);

/*
** TLoc_InitTxtrPackage (): lists the texture-input packages afresh: for
** each value the "texture.input" packet of the "sample" vectors describes,
** in its order, the package named "texture.input." and the value's name,
** when one is defined, with the value's count and type (an "integer"
** value is an integer, else a double or a float as described).  The
** number of packages listed; 0 while the unit or the sample vectors are
** stopped.  Raises 0x80000002 (the list then holds those listed before).
*/
TALMOR_API int32_t TLoc_InitTxtrPackage(void);

/*
** ImageFilterBlurKernel (type, size, weights, capacity): the tap count of
** the blur kernel of a type (0 Gaussian, 1 Tent, 2 Square) and a size (a
** negative one taken as 0), and its weights, as computed, into weights
** when it holds that many; 0 for another type.  For tests and benchmarks.
*/
TALMOR_API int32_t ImageFilterBlurKernel(int32_t type, double size, float *weights, int32_t capacity);

TALMOR_END_DECLS

/*
** Texture projection (tlocproj.cpp), on a record after the per-sample
** channel overrides, on render threads: the record is only read.
** Txtr_MapEvaluate (data, sample, out, sprite): the map of a locator
** filter: fills "texture.input" and "texture.locator" and writes the
** coordinates into out (3 doubles); for a primary sample also the
** bucket's coordinate slot of every UV output of this locator or of none.
** Txtr_Project (data, sample, mode, tiling, sprite): the coordinates of
** projection mode (the "projType" numbers, -1 the sprites) from tPos into
** uvw; tiling non-zero applies the tile modes.  1, or 0 when a "reset"
** edge makes them unusable.
** Txtr_Tangents (data, sample, mode): dpdu and dpdv of "texture.input".
** Txtr_ApplyTiling (input, mode, uv): the tile modes of the packet on the
** pair (written back); 1, or 0 (unchanged) past a "reset" edge.
*/
void Txtr_MapEvaluate(const TLocFilterData *data, GV *sample, double out[3], int32_t sprite);
int32_t Txtr_Project(const TLocFilterData *data, GV *sample, int32_t mode, int32_t tiling, int32_t sprite);
/* Txtr_FrontRelative (data, sample, origin, delta, c): the sample as the record's projector
   sees it: the projector's position in the space of wPos, the offset to the sample and that
   offset in the projector's frame (its z positive behind it).  2 through the render camera's
   frustum, 1 through the projector's own position and rotation, 0 without a projector. */
int32_t Txtr_FrontRelative(const TLocFilterData *data, GV *sample, double origin[3], double delta[3], double c[3]);
void Txtr_Tangents(const TLocFilterData *data, GV *sample, int32_t mode);
/* Txtr_FillInput: the record's tile modes, repeats, axis and UV transforms into "texture.input";
   Txtr_FillLocator: its place and frames into "texture.locator". */
void Txtr_FillInput(const TLocFilterData *data, SVPktTxtrInput *input);
/* Txtr_AddRandomOffset: the record's random texture offset, times factor, added to n coordinates. */
void Txtr_AddRandomOffset(const TLocFilterData *data, GV *sample, double *c, int n, double factor);
void Txtr_FillLocator(const TLocFilterData *data, SVPktTxtrLocator *locator);
int32_t Txtr_ApplyTiling(const SVPktTxtrInput *input, int32_t mode, double uv[2]);

/*
** The particle sprites of a record, its footprint and fade (tlocsprite.cpp).
** Txtr_SpriteProject (data, sample, sprite): the sprite projection of hit
** sprite into uvw; 1 when the hit exists.  Txtr_SpotEvaluate,
** Txtr_CountEvaluate, Txtr_FalloffEvaluate: the spot, count and falloff of
** a record (after the overrides) for the stack's paths 1 and 2.
*/
int32_t Txtr_SpriteProject(const TLocFilterData *data, GV *sample, int32_t sprite);
/* Txtr_FreeSprites: the record's sprite array and box tree, and its particle source's object. */
void Txtr_FreeSprites(TLocFilterData *data);
void Txtr_SpotEvaluate(const TLocFilterData *data, XObject evaluator, GV *sample, double *out);
int32_t Txtr_CountEvaluate(TLocFilterData *data, GV *sample);
void Txtr_FalloffEvaluate(const TLocFilterData *data, XObject evaluator, GV *sample, double *out,
                          int32_t sprite);

/*
** Txtr_Overridden (data, evaluator, sample, local): the record a sample
** evaluates: data itself while no channel varies per sample, else local,
** a copy with the per-sample values of the locator's channels (never
** freed: its names and lists are data's).  Decides the record's
** sample-channel state on its first query.
*/
const TLocFilterData *Txtr_Overridden(TLocFilterData *data, XObject evaluator, GV *sample,
                                      TLocFilterData *local);

/*
** The methods of a "tfilt.locator" filter's three path interfaces, after
** the object system's three slots.  Path 0: 3 map, 4 UV-map settings
** (TLocStackUVMap's out arguments; 1 and the name for a named "uv" map),
** 5 vector map (1 and the name, null for none or "(none)"), 6 UV tangent
** basis (whether it projects "uv", with "tngtType").  Path 1: 3 spot (the
** footprint into *out when written), 4 count.  Path 2: 3 falloff (the
** fade into *out when written).
*/
typedef void (*TLocMapFunc)(XObject self, XObject evaluator, GV *sample, double out[3], int32_t sprite);
typedef int32_t (*TLocUVMapFunc)(XObject self, const char **name, int32_t tile[2], double wrap[2],
                                 int32_t *projType, int32_t *projAxis, double offset[2], double *rotation,
                                 int32_t *udim, int32_t *randomMode, double matrix[9]);
typedef int32_t (*TLocVectorMapFunc)(XObject self, const char **name);
typedef int32_t (*TLocTBasisFunc)(XObject self, int32_t *tangentType);
typedef void (*TLocSpotFunc)(XObject self, XObject evaluator, GV *sample, double *out);
typedef int32_t (*TLocCountFunc)(XObject self, GV *sample);
typedef void (*TLocFalloffFunc)(XObject self, XObject evaluator, GV *sample, double *out, int32_t sprite);

/* The interface identifiers of the stack's paths (TXTR_PATH_* order), and the methods of the
   older locator interface's translator over path 0. */
extern const char *const gTxtrPathIIDs[TXTR_PATH_COUNT];
extern XCOMMethod gTxtrTranslatorMethods[7];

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
