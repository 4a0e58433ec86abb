/*
** Render jobs and the render geometry cache (unit rndr).
**
** Not yet complete: the render mode word, the process-wide render settings,
** the render system's start-up and the sample's geometry packet, as shading
** code reads it, are here so far; the geometry cache is added when the unit
** is built.
*/
#ifndef TALMOR_RNDR_H
#define TALMOR_RNDR_H

#include <stdint.h>

#include <brevik/mt.h>
#include <brevik/xcom.h>

#include "talmor/export.h"
#include "talmor/render_records.h"
#include "talmor/svec.h"

/* A surface of the render geometry cache (not yet complete: its identifier only). */
typedef struct GeoSurface {
  int32_t id; /* the surface's integer identifier */
} GeoSurface;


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
** given, announced as event 2.  RenderProcessorCount: the logical
** processors, at least 1.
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
** Not yet complete: the vector types the geometry cache makes lazily are
** released by the last stop once that cache makes them.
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

TALMOR_END_DECLS

#endif
