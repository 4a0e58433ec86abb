/*
** Private records of the render light unit: the light element of a light
** item in one Tableau, the per-kind hook tables, the remembered item type
** codes and the light element map.
**
** Threads: elements are made and changed on the thread that updates the
** texture context; render workers only read them (sampling, illumination,
** photon emission).  Failures travel by checkpoints.
*/
#ifndef ORVAN_RLIGHTINT_H
#define ORVAN_RLIGHTINT_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/image.h>
#include <brevik/iutils.h>
#include <brevik/sunpos.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>
#include <talmor/eval.h>
#include <talmor/item.h>
#include <talmor/raytrace.h>
#include <talmor/render_records.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

/* Item channel indices of a light: transform core 0-11, locator 12-28, light 29-46. */
enum {
  LCH_VISIBLE = 12,
  LCH_GLSTATE = 22,
  LCH_DISSOLVE = 21,
  LCH_RADIANCE = 29,
  LCH_FALLTYPE = 30,
  LCH_RANGE = 31,
  LCH_SHADTYPE = 32,
  LCH_SHADRES = 33,
  LCH_SHADSPOT = 34,
  LCH_SAMPLES = 35,
  LCH_IMPORTANCE = 36,
  LCH_VISCAM = 37,
  LCH_VISREFL = 38,
  LCH_VISREFR = 39,
  LCH_STACK = 40,
  LCH_VOLUMETRICS = 42,
  LCH_LINKENABLE = 45,
  LCH_LINKMODE = 46,
  LCH_KIND = 47 /* the kind's own channels start here */
};

/* The kinds' own channels, by item channel index. */
enum {
  SUN_SPREAD = 47, SUN_MAPSIZE = 48, SUN_AZIMUTH = 54, SUN_ELEVATION = 55, SUN_RADIUS = 61,
  SUN_LAST = 65,
  POINT_RADIUS = 47, POINT_VRAD = 48,
  SPOT_RADIUS = 47, SPOT_CONE = 48, SPOT_EDGE = 49, SPOT_OUTSIDE = 50, SPOT_HEIGHT = 51,
  SPOT_BASE = 52,
  AREA_SHAPE = 47, AREA_WIDTH = 48, AREA_HEIGHT = 49,
  CYL_RADIUS = 47, CYL_LENGTH = 48,
  DOME_RADIUS = 47,
  MESH_USESRCXFRM = 47,
  PORTAL_SHAPE = 47, PORTAL_WIDTH = 48, PORTAL_HEIGHT = 49, PORTAL_ENVONLY = 50,
  PHOTO_WIDTH = 47, PHOTO_HEIGHT = 48, PHOTO_FILENAME = 49, PHOTO_CONE = 50, PHOTO_EDGE = 51,
  PHOTO_OUTSIDE = 52, PHOTO_VRAD = 53
};

typedef struct LightElement LightElement;

/* The per-kind hooks; an absent hook is skipped. */
typedef struct LightTypeHandlers {
  uint64_t privateSize;
  void (*readChannels)(LightElement *element, CineItem *item, CineEval *start);
  void (*init)(LightElement *element, TxCon *context);
  /* The "light source" layer of the element's shader (its data the element): its evaluate runs
     the kind's illumination of the sample ("light.color" from "light.source"). */
  const LShaderLayerFuncs *illuminate;
  void (*samplePoint)(LightElement *element, float t, float u, float v, const float *pass,
                      float point[3], float local[3], float normal[3]);
  void (*lightSurface)(LightElement *element, void *collect);
  void (*emitPhotons)(LightElement *element, int32_t count, int32_t worker, Bucket *bucket,
                      XObject source, GV *sample);
  void (*quality)(LightElement *element, XObject shader, uint64_t userValue);
  void (*channelChanged)(LightElement *element, int32_t index);
  void (*freePrivate)(LightElement *element);
} LightTypeHandlers;

/* The render-time record of one light item in one Tableau (zero-filled). */
struct LightElement {
  void *priv;
  uint64_t userValue;
  const LightTypeHandlers *handlers;
  CineItem *item;
  CineItem *linkGroup;
  TxCon *context;
  Tableau *tableau;
  double range;
  DSMap *shadowMap;
  float position[3];
  float motion[3];
  float direction[3];
  float axisX[3];
  float axisY[3];
  Matrix world;
  Matrix worldInverse;
  Matrix rotation;
  float radiance;
  float shadowSpot;
  float dissolve;
  float importance;
  int32_t shadowSamples;
  int32_t visibleCamera;
  int32_t misDiffuse;
  int32_t visibleReflection;
  int32_t visibleRefraction;
  int32_t falloff;
  int32_t shadowType;
  int32_t shadowResolution;
  int32_t linkMode;
  int32_t volumetrics;
  int32_t sourceOffset;
  int32_t colorOffset;
  void *volume;
  TableauElt *element;
  int32_t transformChanged, channelsChanged, shaderChanged, mapRebuild, eventPending,
      updateQueued;
};

/* A sample's "light.source" and "light.color" packets for the element, found in one call. */
typedef struct LightSamplePackets {
  const LightSourcePacket *source;
  LightColorPacket *color;
} LightSamplePackets;

static inline LightSamplePackets LightPacketsOf(const LightElement *e, GV *sample) {
  const GVPacketPair p = GVTypePacketPairFast(sample, e->sourceOffset, e->colorOffset);
  return LightSamplePackets{(const LightSourcePacket *)p.first, (LightColorPacket *)p.second};
}

/* Private records of the kinds. */
typedef struct PointLightRec {
  float radius, area;
  int32_t pointLike;
} PointLightRec;
typedef struct SpotLightRec {
  float radius, area, halfCone, cosOuter, cosInner;
  int32_t pointLike, outside;
} SpotLightRec;
typedef struct AreaLightRec {
  float width, height, area;
  int32_t shape;
} AreaLightRec;
typedef struct CylinderLightRec {
  float radius, length, area;
} CylinderLightRec;
typedef struct DomeLightRec {
  int32_t samples;
} DomeLightRec;
typedef struct PortalLightRec {
  float width, height, area;
  int32_t shape, envOnly;
} PortalLightRec;
/*
** The sun: its disc ("spread" is its angular diameter), the square of its
** photons and shadow map, and, with "sunPos" on, the place and moment its
** position comes from with the solar colour of that elevation.  sunFactor
** is -1 while "sunPos" is off.
*/
typedef struct SunLightRec {
  float halfSpread, sinHalf, solidAngle, mapSize;
  int32_t pointLike;
  SunQuery query;
  double azimuth, north, elevation;
  double colour[3];
  double sunFactor;
  int32_t clamp, thinning;
  double gamma;
  int32_t summerTime;
} SunLightRec;

/* The photometric light: a spot-like light whose image scales it by direction. */
typedef struct PhotometricLightRec {
  const char *file;   /* the "filename" value as last read (the evaluation's string) */
  Image image;        /* the loaded file (one reference), or null */
  MIPmap *mipMap;     /* its MIP map, or null */
  float fileRadiance; /* lumens / 179 of the file */
  float width, height, area, halfCone, cosOuter, cosInner;
  int32_t pointLike, outside;
} PhotometricLightRec;

/* One triangle of a mesh light: a corner and two edges in the mesh surface's space. */
typedef struct MeshLightTriangle {
  float p0[3], e1[3], e2[3];
  float area, probability, cumulative;
} MeshLightTriangle;

/*
** The mesh light: its source mesh item, and the table of its surfaces'
** triangles (count records and one more whose cumulative value is 1; room
** for capacity records, freed with that size).
*/
typedef struct MeshLightRec {
  CineItem *source;
  MeshLightTriangle *triangles;
  float scaleX, scaleY, scaleZ;
  float totalArea;
  int32_t useSrcXfrm;
  int32_t count;
  int32_t capacity;
} MeshLightRec;

/* The remembered item type codes (0 before the start-up). */
extern int32_t gSpotLightType, gSunLightType, gPointLightType, gPhotometryLightType,
    gMeshLightType;

/* The kinds' tables (lightkind.cpp). */
extern const LightTypeHandlers kSunHandlers, kPointHandlers, kSpotHandlers, kAreaHandlers,
    kCylinderHandlers, kDomeHandlers, kMeshHandlers, kPortalHandlers, kPhotometricHandlers;
/* LightKindPlaced: 1 for the kinds whose illuminate hook reads only the element and the
** placement in "light.source", never what "light.color" held (point, area, cylinder, dome, mesh). */
int32_t LightKindPlaced(const LightTypeHandlers *handlers);

/* The process-wide light element map (null while stopped). */
extern TableauMap *gLightElementMap;

/* Element records and objects (lightelt.cpp). */
void LightObjectsStartup(void);
void LightObjectsShutdown(void);
void LightSourcePackage(const char *packageName, const LightTypeHandlers *handlers);

/* The light volume element (lightvol.cpp): its record for a volumetric light, the object. */
void *LightVolumeCreate(TxCon *context, CineItem *item, LightElement *light);
void LightVolumeObjectsDefine(void);
XObject LightVolumeWrap(void *volume);
/* LightVolumeSetElement: the Tableau element made for the record's object. */
void LightVolumeSetElement(void *volume, TableauElt *element);
/* LightVolumeDensity: the profile of a light volume's primitive at a local point, 0..1. */
float LightVolumeDensity(struct VolumeElt *request, struct VolumePrim *prim, struct PrimObj *solid,
                         const float p[3], float soft);

/*
** The light surfaces (lightsurf.cpp): each kind's lightSurface hook, which
** adds the light's shape to the geometry cache.  LightSurfaceFlags
** (element, bits to clear): the visibility byte of a light surface.
** LightVisible: 1 when any of the four visibility flags is set.
*/
void SunSurface(LightElement *element, void *collect);
void PointSurface(LightElement *element, void *collect);
void SpotSurface(LightElement *element, void *collect);
void PhotometricSurface(LightElement *element, void *collect);
void AreaSurface(LightElement *element, void *collect);
void PortalSurface(LightElement *element, void *collect);
void CylinderSurface(LightElement *element, void *collect);
uint8_t LightSurfaceFlags(const LightElement *element, uint8_t clear);
int32_t LightVisible(const LightElement *element);

/* The mesh light's hooks (meshlight.cpp). */
void MeshLightReadChannels(LightElement *element, CineItem *item, CineEval *start);
void MeshLightInit(LightElement *element, TxCon *context);
void MeshLightIlluminate(LightElement *element, GV *sample);
void MeshLightSample(LightElement *element, float t, float u, float v, const float *pass,
                     float point[3], float local[3], float normal[3]);
void MeshLightSurface(LightElement *element, void *collect);
void MeshLightChanged(LightElement *element, int32_t index);
void MeshLightFree(LightElement *element);
/* MeshLightTriangles (element, light surface): the source surface's triangles into the table. */
void MeshLightTriangles(LightElement *element, struct GeoSurface *surface);
/* The record and offsets (u, v) of the triangle of a mesh light a number u picks; null: none. */
const MeshLightTriangle *MeshLightPick(const MeshLightRec *rec, float u, float v, float *a,
                                       float *b);

/*
** The sun-position modifier and photometric file listener (sunpos.cpp).
*/
void SunPositionDefine(void);
void SunPositionEvaluate(void *record, CineModAttrs *attrs);
KxResult PhotometryLocalEvent(CineItem *item, void *local, int32_t code, void *argument);
void PhotometryFileListener(void *key, void *clientData, uint32_t code, uint64_t event);

/* Small vector helpers of the unit. */
static inline float LDot(const float a[3], const float b[3]) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

#endif
