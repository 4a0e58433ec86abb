/*
** Private records of the texture effects (unit svec).
**
** The registry (svfx.cpp) keeps one record per effect name behind its
** "textureEffect" server; the built-in effects (svfxbuiltin.cpp) point
** their records at static accessor tables whose computed accessors live in
** svfxcalc.cpp; the wrapper objects and the packet effects are in
** svfxwrap.cpp.  Everything here is made and changed on the main thread
** (definitions at the configuration's enable, list caches on first use);
** render threads only call accessors and wrapper methods, which read the
** records and never change them.
*/
#ifndef TALMOR_SVFXINT_H
#define TALMOR_SVFXINT_H

#include <atomic>

#include "svec/svecint.h"

/*
** A defined effect: its accessors and the packets they touch.  The wrapper
** calls the accessors of a framed effect inside a checkpoint frame of its
** own; the others (the built-in accessors that only work on packets,
** which never raise) straight.
*/
struct TextureEffect {
  const TextureEffectAccessors *accessors; /* kept by reference */
  XObject type;                            /* the effect's own type; null after SVecShutdown */
  Server *server;                          /* its "textureEffect" server */
  bool framed;
};

/* A packet effect of a plug-in's "packetEffect" server. */
struct PacketEffectRecord {
  const PacketEffectAccessors *accessors;
  XObject type;         /* "sample", holding only the packet, written */
  XObject packetEffect; /* the server's interface, one reference */
  Server *server;       /* its "textureEffect" server */
  char *typeName;       /* copies of what the server gave */
  char *name;
  char *packet;
  uint32_t code;        /* the type code */
  int32_t index;        /* within its server */
  int32_t packetIndex;  /* in "sample"; -1 when no such packet exists */
};

/* The six layer contexts with a read-write list and a default, in this order. */
enum { SVFX_SURFACE, SVFX_LIGHT, SVFX_ENVIRONMENT, SVFX_OUTPUT, SVFX_SCENE, SVFX_SURFGEN,
       SVFX_CONTEXTS };
/* The four output types of ShadeContextOutput, in the order of the test. */
enum { SVFX_OUT_SURFACE, SVFX_OUT_ENVIRONMENT, SVFX_OUT_LIGHT, SVFX_OUT_SCENE, SVFX_OUTPUTS };

struct SVecEffects {
  Ord servers;        /* Server * of TextureEffectDefine, sorted by ParloCompare of the name */
  Ord records;        /* TextureEffect * made since start-up */
  Ord types;          /* the effects' own types (one reference each) */
  Ord groupTypes;     /* the built-in groups' types (one reference each) */
  Ord rwLists[SVFX_CONTEXTS];
  Ord groupLists[4];  /* "surface", "light", "environment", "scene" */
  char *defaults[SVFX_CONTEXTS];
  std::atomic<XObject> outputs[SVFX_OUTPUTS];
  std::atomic<int32_t> outputsMade;
  Ord packetEffects;  /* PacketEffectRecord *, in definition order */
  const PacketEffectAccessors *pair; /* handed to every packet effect */
  const GUID *effectIID, *packetEffectIID;
};

extern SVecEffects gFX;

/* svfx.cpp */
/* TextureEffectDefine, with the effect's calls framed or not (framed is
** what TextureEffectDefine gives every effect). */
void SVecFX_Define(const char *category, const char *name, XObject type,
                   const TextureEffectAccessors *accessors, int framed);
/* Index of one of the six contexts, -1 for another text (or null). */
int32_t SVecFX_Context(const char *category);
/*
** Adds category to a server's "textureFX.category" tag unless the tag
** holds it; a server without the tag gets it only with untaggedGetsIt.
** Raises when the tag cannot be stored.
*/
void SVecFX_AddCategory(Server *server, const char *category, int untaggedGetsIt);

/* svfxwrap.cpp */
/* The server factories of the two wrapper types (data: the record). */
XObject SVecFX_NewEffectWrapper(void *record, Server *server);
XObject SVecFX_NewPacketWrapper(void *record, Server *server);
/* Frees the packet-effect records (shut-down step 3), leaving their servers
** vacant: a host that outlives the unit keeps no server naming a freed
** record, and the next definition of the name takes the server again. */
void SVecFX_FreePacketEffects(void);

/* svfxbuiltin.cpp: releases the built-in groups' types (shut-down step 2). */
void SVecFX_ReleaseGroupTypes(void);

/*
** A standard packet of a typed vector at its cursor level, by its start-up
** index slot: one table read plus an addition (debug builds assert that
** the vector's type holds the packet).
*/
template <class T>
static inline T *SVecFX_Packet(GV *vector, int slot) {
  return (T *)SVec_TypeFast(vector, gSV.index[slot]);
}

/* svfxcalc.cpp: the computed accessors of the built-in effects. */
#define SVFX_GET(name) int32_t SVecFX_##name##Get(GV *v, float *value, void *item);
#define SVFX_SET(name) int32_t SVecFX_##name##Set(GV *v, const float *value, void *item);
SVFX_SET(TranAmount) SVFX_SET(Dissolve) SVFX_SET(Rough) SVFX_SET(Anisotropic)
SVFX_SET(AnisoDir) SVFX_SET(RecolorFrom) SVFX_SET(RecolorTo)
SVFX_GET(SmoothUT) SVFX_SET(SmoothUT) SVFX_GET(RoughnessGLTF) SVFX_SET(RoughnessGLTF)
SVFX_GET(DetailMaskUT) SVFX_SET(DetailMaskUT)
SVFX_GET(Nothing) SVFX_SET(Nothing) SVFX_GET(Fail) SVFX_SET(Fail)
SVFX_SET(Bump) SVFX_SET(RndWidth) SVFX_SET(Stencil) SVFX_GET(RGBA) SVFX_SET(RGBA)
SVFX_GET(LayerMask) SVFX_SET(LayerMask) SVFX_SET(GroupMask) SVFX_GET(TextureValue)
SVFX_GET(Displace) SVFX_SET(Displace) SVFX_GET(VectorDisplace) SVFX_SET(VectorDisplace)
SVFX_GET(FurLength) SVFX_SET(FurLength) SVFX_SET(FurClumps) SVFX_SET(FurVector)
SVFX_SET(FurDirection)
SVFX_GET(Normal) SVFX_SET(Normal) SVFX_GET(NormalCoat) SVFX_SET(NormalCoat)
SVFX_GET(ObjectNormal) SVFX_SET(ObjectNormal)
SVFX_GET(CameraDistance) SVFX_GET(Distance) SVFX_GET(ObjDistance)
SVFX_GET(ScreenX) SVFX_GET(ScreenY) SVFX_GET(ScreenR) SVFX_GET(Slope) SVFX_GET(SlopeUndisplaced)
SVFX_GET(IncidenceAngle) SVFX_GET(IncidenceNobump) SVFX_GET(LocatorIncAngle)
SVFX_GET(BackFacing) SVFX_GET(Thickness) SVFX_GET(SurfaceID)
#undef SVFX_GET
#undef SVFX_SET
/* "distanceX" to "distanceZ" and "objDistanceX" to "objDistanceZ" (axis 0 to 2). */
template <int Axis>
int32_t SVecFX_DistanceAxisGet(GV *v, float *value, void *item);
template <int Axis>
int32_t SVecFX_ObjDistanceAxisGet(GV *v, float *value, void *item);

#endif
