/*
** Render jobs and the render geometry cache (unit rndr).
**
** The render mode word, the process-wide render settings, the render
** system's start-up, the sample's geometry packet and the render geometry
** cache: its lifecycle, surface collection, queries and surface placement.
*/
#ifndef TALMOR_RNDR_H
#define TALMOR_RNDR_H

#include <stdint.h>

#include <brevik/mt.h>
#include <brevik/xcom.h>

#include "talmor/export.h"
#include "talmor/render_records.h"
#include "talmor/svec.h"

/* The render geometry cache's records (opaque here; see rndr/geocache_private.h). */
typedef struct GeoCache GeoCache;
typedef struct GeoSurface GeoSurface;
typedef struct GeoSegment GeoSegment;
typedef struct GeoPoly GeoPoly;
typedef struct Ord Ord;
typedef struct Tableau Tableau;
typedef struct TxCon TxCon;

TALMOR_BEGIN_DECLS

TALMOR_API void RenderSetSlaveMode(int32_t on);

/*
** The render mode word.  RenderSetMasterMode (on): mode 1, or 0 (which also
** ends slave mode).  RenderSetSlaveMode (on): mode 2 with the sequence name
** tag 'SEQN', or mode 0 and tag 0.  RenderMasterMode, RenderSlaveMode:
** non-zero in that mode.
*/
TALMOR_API void RenderSetMasterMode(int32_t on);
TALMOR_API int32_t RenderMasterMode(void);
TALMOR_API int32_t RenderSlaveMode(void);

/* ---- Process-wide render settings -----------------------------------------
** Getters take nothing and return the value; setters store it, clamped as
** said, and never fail.  Plain values without a lock: set them between
** renders.  Texts are held in 1024-byte buffers (longer ones are cut).
*/
#define RENDER_DEFAULT_OUTPUT_PATTERN "[<pass>][<output>][<LR>]<FFFF>"
/* The size of RenderBucketDirBySlot's buffer: the directory and "/Slot%04d". */
#define RENDER_BUCKET_DIR_BYTES (1023 + 16)

/*
** RenderThreads: the worker thread count (default 1); RenderSetThreads
** clamps to 1 ... the logical processors and notifies "rendersystem" with
** event 1 and the stored count.  RenderAutoThreads (default 1): stored as
** given, announced as event 2.  RenderProcessorCount: the processors the
** process may run on (its affinity mask), at least 1.
*/
TALMOR_API int32_t RenderThreads(void);
TALMOR_API void RenderSetThreads(int32_t n);
TALMOR_API int32_t RenderAutoThreads(void);
TALMOR_API void RenderSetAutoThreads(int32_t on);
TALMOR_API int32_t RenderProcessorCount(void);

/* Network rendering and its weekly availability (hours of the day). */
TALMOR_API int32_t RenderUseNetwork(void);
TALMOR_API void RenderSetUseNetwork(int32_t on);
TALMOR_API int32_t ScheduleActive(void);
TALMOR_API void SetScheduleActive(int32_t on);
TALMOR_API int32_t StartScheduleOnStartup(void);
TALMOR_API void SetStartScheduleOnStartup(int32_t on);
TALMOR_API int32_t AlwaysAvailableForNetworkJob(void);
TALMOR_API void SetAlwaysAvailableForNetworkJob(int32_t on);
TALMOR_API int32_t AvailableEveryDayForNetworkJob(void);
TALMOR_API void SetAvailableEveryDayForNetworkJob(int32_t on);
TALMOR_API int32_t AvailableAllDayForNetworkJob(void);
TALMOR_API void SetAvailableAllDayForNetworkJob(int32_t on);
#define RENDER_WEEKDAYS(X) \
  X(Monday, 0) X(Tuesday, 1) X(Wednesday, 2) X(Thursday, 3) X(Friday, 4) X(Saturday, 5) X(Sunday, 6)
#define RENDER_WEEKDAY_DECL(Day, i)                                   \
  TALMOR_API int32_t Available##Day##ForNetworkJob(void);            \
  TALMOR_API void SetAvailable##Day##ForNetworkJob(int32_t on);      \
  TALMOR_API double StartTime##Day##ForNetworkJob(void);             \
  TALMOR_API void SetStartTime##Day##ForNetworkJob(double hours);    \
  TALMOR_API double EndTime##Day##ForNetworkJob(void);               \
  TALMOR_API void SetEndTime##Day##ForNetworkJob(double hours);
RENDER_WEEKDAYS(RENDER_WEEKDAY_DECL)
#undef RENDER_WEEKDAY_DECL
/* RenderSetNetworkJobSize: clamped to 1.0 ... 8.0 (default 2.0). */
TALMOR_API double RenderNetworkJobSize(void);
TALMOR_API void RenderSetNetworkJobSize(double size);

/*
** Cache sizes in bytes, each at least 16777216.  The render cache starts at
** RenderDefaultCacheSize of the installed memory M: M - 4 GiB when M / 2 is
** above 4 GiB, else M / 2.  The frame cache starts at 1 GiB.
*/
TALMOR_API uint64_t RenderCacheSize(void);
TALMOR_API void RenderSetCacheSize(uint64_t bytes);
TALMOR_API uint64_t RenderDefaultCacheSize(uint64_t memory);
TALMOR_API uint64_t RenderFrameCacheSize(void);
TALMOR_API void RenderSetFrameCacheSize(uint64_t bytes);

/* Gammas: at least 0.01 (defaults 1.0 output, 2.2 source); the inverse is 1 / gamma. */
TALMOR_API double RenderOutputGamma(void);
TALMOR_API double RenderOutputGammaInverse(void);
TALMOR_API void RenderSetOutputGamma(double gamma);
TALMOR_API double RenderSourceImageGamma(void);
TALMOR_API void RenderSetSourceImageGamma(double gamma);
TALMOR_API int32_t RenderIndependentGamma(void);
TALMOR_API void RenderSetIndependentGamma(int32_t on);
TALMOR_API int32_t RenderBakeBorderSize(void);
TALMOR_API void RenderSetBakeBorderSize(int32_t pixels);
TALMOR_API int32_t RenderFieldRendering(void);
TALMOR_API void RenderSetFieldRendering(int32_t mode);
TALMOR_API int32_t RenderPreviewThumb(void);
TALMOR_API void RenderSetPreviewThumb(int32_t mode);

/* Directories and the output name pattern (copied). */
TALMOR_API const char *RenderBucketDir(void);
TALMOR_API void RenderSetBucketDir(const char *dir);
TALMOR_API const char *RenderFrameDir(void);
TALMOR_API void RenderSetFrameDir(const char *dir);
TALMOR_API const char *RenderOutputPattern(void);
TALMOR_API void RenderSetOutputPattern(const char *pattern);

/*
** RenderBucketDirBySlot (slot, buffer of RENDER_BUCKET_DIR_BYTES bytes):
** writes "<bucket dir>/Slot%04d" with nested bucket files on, else the
** bucket directory; cut to the buffer.  A null buffer: nothing.
*/
TALMOR_API void RenderBucketDirBySlot(int32_t slot, char *buffer);

/*
** RenderLastStored: the last stored frame (-1 when never set), refreshed
** from "Render/LastStored" when the configuration has it.
** RenderSetLastStored: clamps to 0 ... 9 and writes "Render/LastStored".
** RenderInSeconds: the remembered switch, else "Render/InSeconds" (or -1)
** clamped to 0 ... 1 and remembered.  RenderSetInSeconds: clamps to 0 ... 1,
** remembers and writes "Render/InSeconds".  RenderDefineConfig: defines
** the parms "Render", "LastStored" and "InSeconds" when missing.
*/
TALMOR_API int32_t RenderLastStored(void);
TALMOR_API void RenderSetLastStored(int32_t n);
TALMOR_API int32_t RenderInSeconds(void);
TALMOR_API void RenderSetInSeconds(int32_t n);
TALMOR_API void RenderDefineConfig(void);

/*
** SVGeometryPacket: the vector's "geometry" packet at its current level, or
** null when the vector does not hold it (no such packet defined yet, or a
** type without it).  Safe on any vector.
*/
TALMOR_API SVPktGeometry *SVGeometryPacket(GV *vector);

/* ---- The render system's start-up ------------------------------------------------------------- */

/* The bucket interface: slots 3 to 10 after the system's three. */
#define BUCKET_IID_TEXT        "ED6F0ABE-F76F-4EED-BEF5-A30FF7F71098"
#define BUCKET_SLOT_RAYTAG     3  /* int32_t (self) */
#define BUCKET_SLOT_ENVEXPORT  4  /* KxResult (self, XObject *out): one reference added */
#define BUCKET_SLOT_RAYPUSH    5  /* KxResult (self) */
#define BUCKET_SLOT_RAYPOP     6  /* KxResult (self) */
#define BUCKET_SLOT_NESTING    7  /* int32_t (self) */
#define BUCKET_SLOT_PIXEL      8  /* int32_t (self, int32_t *x, int32_t *y) */
#define BUCKET_SLOT_SUBPIXEL   9  /* int32_t (self, float *x, float *y) */
#define BUCKET_SLOT_TIME       10 /* float (self) */
#define BUCKET_SLOT_COUNT      11
#define BUCKET_DEFAULT_TYPE    "def.bucket"  /* the "renderBucket" packet's default object */
#define BUCKET_WRAP_TYPE       "wrap.bucket" /* a Bucket as user data, not owned */

/*
** RenderStartup: counted; the first call, in one checkpoint frame, starts
** the render job unit, the render-time scene, shading, volumes and ray
** tracing, defines the object types "def.bucket" and "wrap.bucket" with
** the bucket interface and the "sample" packets "geometry" (88 bytes) and
** "renderBucket" (an object packet whose default object is "def.bucket"),
** sets the render cache size when still 0, makes the default environment,
** the render bucket vector type and the geometry vector type, defines the
** render buffers "geo.surface" and "geo.segment", makes the geometry
** cache's locks and scratch slot, defines the configuration parms and
** acquires the "rendersystem" port.  Types and
** packets are defined once per process.  1 when started (or already
** started); 0 when a step failed: the units already started are stopped
** again, the vector types, the default environment, the locks and the slot
** released, the count lowered and the failure handed to the caller's frame.
** RenderShutdown: the last call destroys the locks and the slot, releases
** the two vector types and the default environment and stops the units in
** reverse order.
** RenderBucketVectorType: the render bucket vector type while started, else
** null; buckets lay out their sample vectors with it.
** RenderDefaultEnvironment: while started, the default environment (no new
** reference): a "sample" layered shader whose one static layer (priority
** 1) writes zeros over the whole "environment.color" packet; buckets take
** environment slices from it where no environment of the scene supplies
** one.  Made by each first start, released by the last stop.
** RenderLock, RenderUVExtentLock: while started, the geometry cache's two
** leaf locks (the render lock guards the cache's totals, its corner-table
** bytes and its build statistics; the other the segments' UV extents);
** RenderScratchSlot: the per-thread slot of RENDER_SCRATCH_BYTES zeroed
** bytes the tessellation keeps its edge table in.  Null while stopped.
** The last stop also releases the geometry cache's purpose vector types
** (made on first use).
*/
#define RENDER_SCRATCH_BYTES 32768
TALMOR_API int32_t RenderStartup(void);
TALMOR_API void RenderShutdown(void);
TALMOR_API XObject RenderBucketVectorType(void);
TALMOR_API XObject RenderDefaultEnvironment(void);
TALMOR_API MTLock RenderLock(void);
TALMOR_API MTLock RenderUVExtentLock(void);
TALMOR_API MTSlot RenderScratchSlot(void);

/* ---- The output walk's callback ------------------------------------------------------------ */

typedef struct RenderOutputWalk RenderOutputWalk;
typedef struct CineItem CineItem;

/*
** RenderOutputDenoiseCollect (walk, output item (not read), data: a pointer
** to a 32-bit output index, group (not read)): inserts the non-zero
** denoiser selection of walk->settings' output record at that index into
** walk->denoisers, once.  Nothing without settings or data, or for an index
** outside the records in use.  Raises 0x80000002 from the insertion.
*/
TALMOR_API void RenderOutputDenoiseCollect(RenderOutputWalk *walk, CineItem *output, void *data,
                                           CineItem *group);

/*
** RenderOutputRecordAdd (walk, output item, data (not read), enclosing
** group or null): appends one record to walk->settings (nothing at 256):
** a fresh record filled from the item (RenderOutputEvalChannels), its
** first channel the settings' outputChannels, which then grows by its
** components; when the group is a shader-tree group, the mesh bins the
** output's group applies to (one null entry when none), each bin the
** output does not accept cleared to null.  Raises 0x80000002.
** Not yet complete: the geometry cache's own bookkeeping of outputs is
** not kept yet.
*/
TALMOR_API void RenderOutputRecordAdd(RenderOutputWalk *walk, CineItem *output, void *data,
                                      CineItem *group);

/* ---- The render geometry cache ----------------------------------------------------------------
** A cache is a zero-filled GeoCache the caller owns.  Per frame:
** GeoCacheClear, GeoCacheAttachTableau (ownMaps 0), GeoCacheGetRootSurfaces,
** GeoCacheTurntable for a turntable, GeoCacheInit.  Operations that raise
** do so through the caller's checkpoint frame.  Queries take no lock and
** must not race with collection or clearing.
*/

/*
** GeoCacheAttachTableau (cache, tableau, ownMaps): sets the Tableau; with
** ownMaps the 'TBLE' and 'TBLI' extra-data slots are allocated and event
** tracking is set.  GeoCacheAttachTableauContext: sets the texture context.
*/
TALMOR_API void GeoCacheAttachTableau(GeoCache *cache, Tableau *tableau, int32_t ownMaps);
TALMOR_API void GeoCacheAttachTableauContext(GeoCache *cache, TxCon *context);

/*
** GeoCacheGetRootSurfaces (cache, frame settings or null, reserved): the
** first call makes the allocation slots; then one root surface per surface
** element (a group surface per proxy element when the frame does not
** explode proxies), each followed by its instances, with coarse twins
** (multiGeo) and bake twins and targets (render modes above 4).  An
** element whose vertex has fewer than 12 floats or more extra features than
** the frame allows gets none.  complete is 1 unless a preview abort cut the
** collection short.  Raises.
** GeoCacheGetBakeSurfaces: validates every group bake target, recursively.
*/
TALMOR_API void GeoCacheGetRootSurfaces(GeoCache *cache, RenderSettings *frame, void *reserved);
TALMOR_API void GeoCacheGetBakeSurfaces(GeoCache *cache);

/*
** GeoCacheInit: per surface in order: counts, segment bounds, local and
** world boxes, srfId (the index without a mesh bin, else the hash of the
** bin's synthetic name xor the element item's unique name's, xor
** instIndex + 1 for an instance), the same for its twins; bounds and the
** totals; attaches the event listener when tracking.  GeoCacheReInit:
** every slot's free lists to the shared slot, then totals and identifiers
** from the existing boxes.  GeoCachePopulate (cache, buildHierarchy):
** samples every element surface, then as GeoCacheInit; with buildHierarchy
** the cache-level hierarchy is built afresh (GeoCacheOptimize).
*/
TALMOR_API void GeoCacheInit(GeoCache *cache);
TALMOR_API void GeoCacheReInit(GeoCache *cache);
TALMOR_API void GeoCachePopulate(GeoCache *cache, int32_t buildHierarchy);

/*
** GeoCacheClear: under the cache lock destroys every root surface (twins
** with them), releases the vector type, the lists, the extra-data slots,
** the allocation slots, and zeroes the counters and statistics (minima
** 2147483647).  A second clear changes nothing.
*/
TALMOR_API void GeoCacheClear(GeoCache *cache);

/*
** GeoCacheDeoptimize: under the cache lock drops the cache-level hierarchy
** and its packed node and leaf tables (the next ray rebuilds them).
*/
TALMOR_API void GeoCacheDeoptimize(GeoCache *cache);

/*
** GeoCacheDump (cache, pointer to a flag byte or null): when the debug
** channel "geocache" is on, the cache as text through DBprintf: a header
** line, then per root surface its identifiers, positions, element and
** light, its shader's dump and one block per segment (none for a group).
** Flags: 0x01 surface boxes (with 0x04 the surfaces' root nodes too),
** 0x02 segment boxes, 0x04 segments' root nodes, 0x08 segment vertices
** (the vertex list only above debug level 2; the corner table at any).
** Changes nothing.
*/
TALMOR_API void GeoCacheDump(GeoCache *cache, const uint8_t *flags);

/*
** GeoCacheAppendSurface: an instance goes right after its master, any
** other surface to the end of the list; counted and entered in the surface
** array.  ProxyAppendSurface (group, surface): the group's last child, also
** counted and entered.  GeoCacheRemoveSurface: unlinks a root surface,
** takes it from the array and the totals; neither released nor freed.
*/
TALMOR_API void GeoCacheAppendSurface(GeoCache *cache, GeoSurface *surface);
TALMOR_API void ProxyAppendSurface(GeoSurface *group, GeoSurface *surface);
TALMOR_API void GeoCacheRemoveSurface(GeoCache *cache, GeoSurface *surface);

/*
** Under the cache lock: GeoCacheSurfaceSetup (surface): the surface setup
** from its element; 1 when set up, 0 when the element is refused; raises.
** GeoCacheSurfaceSetupGeo: only the transforms.  GeoCacheSurfaceClear:
** releases geometry and owned shading, keeps the record.
** GeoCacheSurfaceClearGeo: releases the geometry only.
*/
TALMOR_API int32_t GeoCacheSurfaceSetup(GeoSurface *surface);
TALMOR_API void GeoCacheSurfaceSetupGeo(GeoSurface *surface);
TALMOR_API void GeoCacheSurfaceClear(GeoSurface *surface);
TALMOR_API void GeoCacheSurfaceClearGeo(GeoSurface *surface);

/*
** Queries.  GeoCacheComplete, GeoCacheHasNonTriangles: the flags.
** GeoCacheHasTransforms: 1 when a surface carries its own transform.
** GeoSurfaceTestScope: scope 0, shader type 0 or equal.  GeoSurfaceSetInvisible:
** clears the seven visibility bits and sets invisible.
** GeoCacheLookupLightSurface: the first surface of the light, or null.
** GeoCacheEnumerateSurfaces: the callback per surface, in order.
** GeoCacheGetMatchingSurfaces: appends the accepted non-group surfaces,
** descending into accepted groups (validated first).  GeoCacheValidate:
** validates every surface without a light.  GeoCacheUpdateVType: rebuilds
** the cache's vector type from the surfaces that own their shading; raises.
*/
typedef void (*GeoSurfaceVisitFunc)(void *data, GeoSurface *surface);
typedef int32_t (*GeoSurfaceFilterFunc)(void *data, GeoSurface *surface);
TALMOR_API int32_t GeoCacheComplete(const GeoCache *cache);
TALMOR_API int32_t GeoCacheHasNonTriangles(const GeoCache *cache);
TALMOR_API int32_t GeoCacheHasTransforms(const GeoCache *cache);
TALMOR_API int32_t GeoSurfaceTestScope(const GeoSurface *surface, int32_t scope);
TALMOR_API void GeoSurfaceSetInvisible(GeoSurface *surface);
TALMOR_API GeoSurface *GeoCacheLookupLightSurface(const GeoCache *cache, const void *light);
TALMOR_API void GeoCacheEnumerateSurfaces(GeoCache *cache, GeoSurfaceVisitFunc callback, void *data);
TALMOR_API void GeoCacheGetMatchingSurfaces(GeoCache *cache, Ord *out, GeoSurfaceFilterFunc filter,
                                            void *data);
TALMOR_API void GeoCacheValidate(GeoCache *cache);
TALMOR_API void GeoCacheUpdateVType(GeoCache *cache);

/*
** GeoCacheTurntable (cache, centre, angle, axis 0 x, 1 y, 2 z): every
** surface gets a synthetic instance turned by angle about the axis through
** centre (an instance's master is its own master; a transformed surface
** keeps its transform under the turn: xfrm = R xfrm, pos = R pos + d) and
** is hidden.  Raises.
*/
TALMOR_API void GeoCacheTurntable(GeoCache *cache, const float centre[3], float angle, int32_t axis);

/*
** GeoCacheDisplaceInvalidate, GeoSurfaceDisplaceInvalidate: between
** frames, under the cache lock, evict every segment of a surface with an
** element (GeoSegmentEvict: its geometry released, the tessellated,
** displaced, bounds and, on fur surfaces, furDone flags cleared; a surface
** without one only loses the displaced and furDone flags) and clear the
** surface's displaced flag, so the next use reloads, refines, displaces and
** furs it again.  Raise nothing but what eviction raises.
*/
TALMOR_API void GeoCacheDisplaceInvalidate(GeoCache *cache);
TALMOR_API void GeoSurfaceDisplaceInvalidate(GeoSurface *surface);

/*
** GeoPolyDerivatives (polygon, feature index, dPdu, dPdv): the surface
** derivatives of a triangle from one UV pair; (1, 0, 0) and (0, 1, 0) when
** the UVs are degenerate.
*/
TALMOR_API void GeoPolyDerivatives(const GeoPoly *polygon, int32_t k, float dPdu[3], float dPdv[3]);

/*
** The cache lock: the mesh cache's recursive critical section.
** GeoCacheTryLock: CacheTryCS's result.  GeoCacheLockedFromMainThread: the
** main thread's holds.  GeoCacheHeld: 1 when the calling thread holds it.
*/
TALMOR_API void GeoCacheLock(void);
TALMOR_API void GeoCacheUnlock(void);
TALMOR_API int32_t GeoCacheTryLock(void);
TALMOR_API int32_t GeoCacheLockedFromMainThread(void);
TALMOR_API int32_t GeoCacheHeld(void);

/* Operations that do nothing. */
TALMOR_API void GeoCacheUpdateRenderSettings(GeoCache *cache);
TALMOR_API void GeoCacheTransform(GeoCache *cache);
TALMOR_API void GeoSurfaceTransform(GeoSurface *surface);
TALMOR_API void GeoSegmentTransform(GeoSegment *segment);

/*
** Surface placement.  GeoSurfaceSetupTransforms (surface): the element's
** bound into localBox (raises a failing bound's code; unboundedHint when it
** answers 0x05500002), the three block pools and box margins unless a
** group, both shutter transforms with inverses and translations clamped to
** +-1e16, hasXfrm and the scale setup.  GeoSurfaceInstanceTransforms
** (master, instance, index): nFeat from the master, worldBox from the
** Tableau instance box grown by 0.0001, the instance's transforms;
** hasXfrm always.  GeoSurfaceSetupScales: moving (when motion blur or
** motion output is on and the matrices differ; never cleared) and the
** scales.  GeoSurfaceWorldBox: worldBox over the shutter (seven motion
** samples when moving).  GeoSurfaceRefreshBounds: recounts and
** recomputes the boxes.  GeoSegmentInitBounds (segment, surface): the
** segment's box once, under the cache lock.  All raise.
*/
TALMOR_API void GeoSurfaceSetupTransforms(GeoSurface *surface);
TALMOR_API void GeoSurfaceInstanceTransforms(GeoSurface *master, GeoSurface *instance,
                                             int32_t index);
TALMOR_API void GeoSurfaceSetupScales(GeoSurface *surface);
TALMOR_API void GeoSurfaceWorldBox(GeoSurface *surface);
TALMOR_API void GeoSurfaceRefreshBounds(GeoSurface *surface);
TALMOR_API void GeoSegmentInitBounds(GeoSegment *segment, GeoSurface *surface);

/*
** Surface records and twins.  GeoSurfaceAlloc: a zero-filled record
** (raises KXe_OUTOFMEMORY); GeoSurfaceFree frees one record only.
** GeoSurfaceMakeCoarseTwin, GeoSurfaceMakeBakeTwin (surface): the twins,
** copies of the record that own nothing of the original's (its segments,
** hierarchy, pools, guides, twins, light reference and fog stay with it),
** borrowing its shading, with block pools of their own; the bake twin
** enters the cache's bakeSurfaces.  GeoSurfaceUpdateGeometry:
** rebuilds transforms, totals, following instances and twins after the
** element's geometry changed.  All raise.
*/
TALMOR_API GeoSurface *GeoSurfaceAlloc(void);
TALMOR_API void GeoSurfaceFree(GeoSurface *surface);
TALMOR_API void GeoSurfaceMakeCoarseTwin(GeoSurface *surface);
TALMOR_API void GeoSurfaceMakeBakeTwin(GeoSurface *surface);
TALMOR_API void GeoSurfaceUpdateGeometry(GeoSurface *surface);

/*
** GeoSurfaceSetupShading (surface): the element's bound, feature offsets,
** UV gradients, a vector type of its own, the displacement and fur probes
** (each widening the local box by its reach), then GeoSurfaceSliceShader;
** without answering layers neither displaced nor furred, with the default
** surface flags (every visibility bit, the option bit); 1.  Raises
** 0x80000002 or a failing bound's code.
** GeoSurfaceCopyShading (destination, source): the kept shading flags but
** invisible, the modes, option, displaced, fur, strand and facet bits and
** the shading values.
** GeoCacheListener (cache, owner data, event, data): the Tableau event
** listener of a tracking cache: element events 0 to 4 (added, removed
** with the generic code 1, geometry, transform, shader) and instance
** events 0 to 2 (added, removed, transform) on the surfaces of the 'TBLE'
** and 'TBLI' slots, and channel changes of the frame's camera (with
** viewDependent set: one geometry event per view-culled root surface at
** the Tableau's next update).  A removed surface takes its instance
** surfaces with it and its slot is cleared at once; surfaces borrowing its
** shading slice their own.  Adding, removing and moving drop the
** cache-level hierarchy.  Only between frames.  Raises what surface
** creation and shading raise.  GeoCacheUpdateSurfaceXfrm (surface): both
** shutter transforms of its element (its instance) read again, inverses,
** clamped translations, hasXfrm, scales, world box (the coarse twin's
** too); the cache-level hierarchy dropped.
** Least forms of later units (not yet complete): GeoSurfaceSample (surface): the sampling of GeoSurfaceGenerateSegments
** without bounds or totals.  GeoSegmentWeld (segment): finishes a sampled
** part (weld, point numbers resolved).  GeoSurfaceValidate (surface): 1 once
** the surface is built (segments or group children, hierarchy), 0 on a
** preview abort; answered without the lock once validated, and waited for
** without queueing on it while another thread validates.  Raises
** 0x80000002, the surface left unvalidated and without partial segments.
** GeoSurfaceReleaseGeometry (surface): frees the guide set, destroys the
** twins, leaves bakeSurfaces and destroys the pools.
** GeoSurfaceReleaseShading (surface): releases the shading objects the
** surface owns (none for a coarse or UV-bake twin, not the five slices when
** it shares shading, not an instance's fur slice, the fog when owned),
** clears them with validated, and remakes the coarse twin.
** GeoSurfaceRefreshCoarseTwin (surface): destroys the coarse twin and makes
** it again from the surface; nothing without one.  Both raise out of
** memory only from the remade twin.  GeoSurfaceRelease: the geometry, the
** shading and the light source's reference back to the surface; the record
** stays.  GeoSurfaceDestroy: that and the record freed, under the cache
** lock; null does nothing.
*/
TALMOR_API int32_t GeoSurfaceSetupShading(GeoSurface *surface);
TALMOR_API void GeoSurfaceCopyShading(GeoSurface *destination, const GeoSurface *source);
/*
** Shader slices.  GeoSurfaceSliceShader (surface): a sharing surface takes
** its source's five slices and shading values; any other makes its slices
** from its shader (the instance's for an instance) and derives its shading
** flags, bump level, modes and fog from them.  GeoSurfaceMakeSlices
** (surface, shader, vertex description, sample type (not read: each slice
** is made for its purpose type)): each of the five slices the surface
** lacks, null where the shader answers none (displacement only when the
** frame displaces).  GeoSurfaceUpdateShaders (surface): after its element's
** shader changed, the surface's shading rebuilt, and that of the surfaces
** taking it from this one; the cache-level hierarchy dropped.  Raise
** 0x80000002.
*/
TALMOR_API void GeoSurfaceSliceShader(GeoSurface *surface);
TALMOR_API void GeoSurfaceMakeSlices(GeoSurface *surface, XObject shader, XObject vertex,
                                     XObject type);
TALMOR_API void GeoSurfaceUpdateShaders(GeoSurface *surface);
/*
** The accumulators of the render outputs "geo.surface" and "geo.segment":
** weight x the sample's geometry packet's surface (segment) vector added to
** the three floats; the packet read, or null (nothing added) without one.
*/
TALMOR_API const void *GeoSurfaceOutputAccum(GV *sample, float *sum, float weight);
TALMOR_API const void *GeoSegmentOutputAccum(GV *sample, float *sum, float weight);
TALMOR_API void GeoCacheListener(void *cache, void *owner, uint32_t event, uint64_t data);
TALMOR_API void GeoCacheUpdateSurfaceXfrm(GeoSurface *surface);
TALMOR_API void GeoSurfaceSample(GeoSurface *surface);
TALMOR_API void GeoSegmentWeld(GeoSegment *segment);
TALMOR_API int32_t GeoSurfaceValidate(GeoSurface *surface);
TALMOR_API void GeoSurfaceReleaseGeometry(GeoSurface *surface);
TALMOR_API void GeoSurfaceRelease(GeoSurface *surface);
TALMOR_API void GeoSurfaceDestroy(GeoSurface *surface);
TALMOR_API void GeoSurfaceReleaseShading(GeoSurface *surface);
TALMOR_API void GeoSurfaceRefreshCoarseTwin(GeoSurface *surface);

/*
** Hierarchies at the three levels; each is built once, in build form or,
** when the frame's accelFlags ask for it (0x400 cache, 0x800 surface,
** 0x1000 segment level), in packed form, and published last.
** GeoCacheOptimize (cache): over the root surfaces; takes the cache lock.
** GeoSurfaceOptimize (surface): over its segments (a group's children)
** with valid boxes; the caller holds the cache lock; 1.
** GeoSegmentOptimize (segment): under the segment's build claim, and under
** the cache lock unless the thread would wait for it and the build needs
** nothing it guards, runs GeoSegmentBuildTree's work: box refresh, UV
** extent, polygon boxes, the corner table and the hierarchy over the
** polygons, after which the polygon records are gone.  GeoSegmentPolyBoxes: every polygon's box and centroid.
** GeoSegmentUVExtent: the segment's UV extent once (uvExtents 0x80 empty,
** 0x100 valid), under the UV-extent lock.  All raise 0x80000002; a failed
** segment build releases the segment's geometry.
** GeoCacheDeoptimizeSurfs, GeoSurfaceDeoptimize: return at once.
*/
TALMOR_API void GeoCacheOptimize(GeoCache *cache);
TALMOR_API int32_t GeoSurfaceOptimize(GeoSurface *surface);
TALMOR_API void GeoSegmentOptimize(GeoSegment *segment);
TALMOR_API void GeoSegmentBuildTree(GeoSegment *segment);
TALMOR_API void GeoSegmentPolyBoxes(GeoSegment *segment);
TALMOR_API void GeoSegmentUVExtent(GeoSegment *segment);
TALMOR_API void GeoCacheDeoptimizeSurfs(GeoCache *cache);
TALMOR_API void GeoSurfaceDeoptimize(GeoSurface *surface);

/*
** Memory.  GeoCacheMemoryUsage (cache): the bytes the cache counts.
** GeoCacheEnforceSize (cache): at a rendezvous of the bucket workers,
** evicts the segment loaded longest ago (of surfaces with an element and
** their coarse twins; none a reload holds) until the usage is at most 0.9 x memLimit or no
** segment is left to evict; records go to the shared slot.
** GeoSegmentFlushSafe (segment): evicts one segment (its geometry and
** hierarchy; the record and box stay) in a checkpoint frame.
** GeoSegmentReload (segment, surface): samples an evicted segment's part
** again, once, under the segment's load claim (reloads of different
** segments run side by side).  GeoSegmentFree (segment): releases a
** segment with everything it holds, inside the cache lock.  Raise.
*/
TALMOR_API uint64_t GeoCacheMemoryUsage(const GeoCache *cache);
TALMOR_API void GeoCacheEnforceSize(GeoCache *cache);
TALMOR_API void GeoSegmentFlushSafe(GeoSegment *segment);
TALMOR_API void GeoSegmentReload(GeoSegment *segment, GeoSurface *surface);
TALMOR_API void GeoSegmentFree(GeoSegment *segment);

/*
** Segment generation.  GeoSurfaceGenerateSegments (surface): the element
** sampled into segments (a part each, welded, primitives naming missing
** points dropped), motion centred into the shutter transform when motion
** blur is on, the bounds refreshed and the totals added to the cache's.
** GeoSurfaceSegmentOverlap: the segments' box volumes over the local box's
** (0 without segments).  GeoSurfaceDisplaceAndFurAll: displacement and fur
** of every segment not yet done.  GeoSurfaceMergeSegments: every segment
** into the first one with vertices and primitives.  Raise.
*/
TALMOR_API void GeoSurfaceGenerateSegments(GeoSurface *surface);
TALMOR_API float GeoSurfaceSegmentOverlap(GeoSurface *surface);
TALMOR_API void GeoSurfaceDisplaceAndFurAll(GeoSurface *surface);
TALMOR_API void GeoSurfaceMergeSegments(GeoSurface *surface);

/*
** GeoSegmentDisplace (segment, surface, bucket or null, thread index):
** once, under the cache lock, an evicted segment reloaded, refined against
** the camera and its vertices moved by the surface's displacement slice
** (offsets clamped to displaceDist per component); raises 0x80000002 or the
** slice's failure with the displaced flag clear.  GeoCacheDisplace (cache):
** its abort word reset, then every surface's segments displaced and furred.
*/
TALMOR_API void GeoCacheDisplace(GeoCache *cache);

/*
** Least forms of later units (not yet complete):
** GeoSegmentGenerateFur (segment, surface, thread index): furDone without
** strands.  GeoSurfaceFindGuides (surface, shader type key): null.
** GeoSegmentExtendUVBorder (segment): on a triangle segment of a bake
** twin with a seam map, a strip of two triangles along every edge the map
** holds, reaching the bake border (RenderBakeBorderSize / frame width)
** outward in UV and half of it beyond each end; raises 0x80000002.
*/
typedef struct GeoGuideSet GeoGuideSet;
TALMOR_API void GeoSegmentDisplace(GeoSegment *segment, GeoSurface *surface, void *bucket,
                                   int32_t threadIndex);
TALMOR_API void GeoSegmentGenerateFur(GeoSegment *segment, GeoSurface *surface, int32_t threadIndex);
TALMOR_API void GeoSegmentExtendUVBorder(GeoSegment *segment);
TALMOR_API GeoGuideSet *GeoSurfaceFindGuides(GeoSurface *surface, int32_t shaderTypeKey);

/* ---- The render light cache ---------------------------------------------------------------------
** A cache is a zero-filled LgtCache the caller owns (rndr/geocache_private.h).
** Per frame, after the geometry cache collected its root surfaces:
** LgtCacheClear, LgtCacheAttachTableau (track 0), LgtCacheGetAllSources;
** after the volume cache's collection LgtCacheInit, then GeoCacheInit.
** Built and cleared on one thread while no bucket renders; buckets only
** read the sources.  Failures travel by checkpoints.
*/
typedef struct LgtCache LgtCache;

/*
** LgtCacheAttachTableau (cache, tableau, track): sets the Tableau; with
** track non-zero also the 'TBLE' extra-data slot of its elements (element
** to source) and event tracking.  Raises from XtraAlloc.
*/
TALMOR_API void LgtCacheAttachTableau(LgtCache *cache, Tableau *tableau, int32_t track);

/*
** LgtCacheGetAllSources (cache, geometry cache, frame settings): the light
** vector type (every light shader's type and the nine fixed packets), then
** one source per light element in the Tableau's order, each light's
** surfaces appended to the geometry cache and linked to its source.  A
** light whose shader gives no quality or no colour slice gets no source.
** Appends to what the cache holds: clear it first.  Raises 0x80000003
** without a Tableau or geometry cache, and what a light's shader or
** geometry raises; sources already in the list then stay (the next clear
** removes them) and the geometry cache's watch list is restored.
*/
TALMOR_API void LgtCacheGetAllSources(LgtCache *cache, GeoCache *geo, RenderSettings *frame);

/*
** LgtCacheInit (cache): attaches the Tableau listener when tracking, then
** refreshes the counts and boxes of every light surface.  Raises.
*/
TALMOR_API void LgtCacheInit(LgtCache *cache);

/*
** LgtCacheClear (cache): removes every source (its light surfaces taken out
** of the geometry cache and destroyed, its colour slice released), the
** vector type, the extra-data slot and the listener; the counters zeroed.
** tableau and geoCache stay.  A zero cache is left as it is.
*/
TALMOR_API void LgtCacheClear(LgtCache *cache);

/* LgtCacheMemoryUsage (cache): 160 bytes for each source. */
TALMOR_API uint64_t LgtCacheMemoryUsage(const LgtCache *cache);

/*
** LgtCacheListener (cache, owner data, event, data): the Tableau event
** listener of a tracking light cache (the cache is its key): element
** events 5 (light added: a source at the end of the list), 6 and 1
** (removed: the source and its light surfaces go, the element's slot is
** cleared), 8 (moved), 9 (shader changed: a source whose shader now gives
** no quality or colour slice is removed) and 15 (rebuilt: the source made
** again at the end); a flush of the light list (event 3, kind 2) drops the
** geometry cache's cache-level hierarchy and keeps the sources.  Every
** other event, and any event for an element without a source, is ignored.
** Only between frames.  Raises what adding a light raises.
*/
TALMOR_API void LgtCacheListener(void *cache, void *owner, uint32_t event, uint64_t data);

/*
** GeoSurfaceRounding (surface, angle): the surface's rounded-edge settings:
** GEOROUND_ON when its edges are rounded (faces meeting the hit's face at
** up to *angle radians are blended into its normal), with GEOROUND_SAME
** when the probes see only the surface's own object; 0 otherwise (*angle
** 0 then).  The settings come from the shader's "surfFlags" answer (shading
** flags 26 and 25, the rounding angle its last value).
*/
#define GEOROUND_ON   0x1u
#define GEOROUND_SAME 0x2u
TALMOR_API uint32_t GeoSurfaceRounding(const GeoSurface *surface, float *angle);

/*
** LgtSourceLinks (light, item, group, mode): a light record's item, its
** surface-link group (a group item, or null) and its link mode (1: the
** group lists the surfaces to leave out; any other: the only ones lit),
** as the light's "light.quality" packet gave them.  A null light: no
** item, no group and mode 1.
*/
TALMOR_API void LgtSourceLinks(const void *light, CineItem **item, CineItem **group, int32_t *mode);

/*
** Render caches for callers outside this library, which do not see the
** records: GeoCacheAllocate, LgtCacheAllocate, VolCacheAllocate give a
** zero-filled cache (null when out of memory); the ...Free functions clear
** it (as GeoCacheClear, LgtCacheClear, VolCacheClear) and free it.  Null:
** nothing.  Raise nothing but what the clears raise.
*/
typedef struct VolCache VolCache;
TALMOR_API GeoCache *GeoCacheAllocate(void);
TALMOR_API void GeoCacheFree(GeoCache *cache);
TALMOR_API LgtCache *LgtCacheAllocate(void);
TALMOR_API void LgtCacheFree(LgtCache *cache);
TALMOR_API VolCache *VolCacheAllocate(void);
TALMOR_API void VolCacheFree(VolCache *cache);

/*
** GeoCacheCounts (cache or null, out surfaces, segments, vertices,
** polygons, nodes (the node count, else the second node count)): the
** counts the statistics report.  LgtCacheSourceCount: the light sources.
*/
TALMOR_API void GeoCacheCounts(const GeoCache *cache, int32_t *surfaces, double *segments,
                               double *vertices, double *polygons, int32_t *nodes);
TALMOR_API int32_t LgtCacheSourceCount(const LgtCache *cache);

/* The volume cache's frame for the render driver: see
** rndr/geocache_private.h. */
TALMOR_API void VolCacheClear(VolCache *cache);
TALMOR_API void VolCacheAttachTableau(VolCache *cache, Tableau *tableau, int32_t track);
TALMOR_API void VolCacheGetAllObjects(VolCache *cache, RenderSettings *frame);
TALMOR_API void VolCacheInit(VolCache *cache);
TALMOR_API void VolCacheRenderInit(VolCache *cache, GV *sample);
TALMOR_API int64_t VolCacheMemoryUsage(const VolCache *cache);

TALMOR_END_DECLS


#endif
