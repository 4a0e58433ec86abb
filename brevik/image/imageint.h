/*
** What the files of the image objects share (unit image, internal): the
** identifiers and object type names, the pixel format facts, the row
** store, the scratch line pools, pixel conversion, the worker count, the
** level choice, and the definitions each file makes for the image start-up.
*/
#ifndef BREVIK_IMAGE_IMAGEINT_H
#define BREVIK_IMAGE_IMAGEINT_H

#include <stdint.h>
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/exotype.h"
#include "brevik/guid.h"
#include "brevik/image.h"
#include "brevik/plug.h"
#include "brevik/strm.h"
#include "brevik/xcom.h"

extern const GUID kImageIID;
extern const GUID kWritableImageIID;
extern const GUID kImageSpanIID;
extern const GUID kImageDirectIID;
extern const GUID kImageAttributesIID;
extern const GUID kIndexedIID;
extern const GUID kWritableIndexedIID;
extern const GUID kLayeredIID;
extern const GUID kWritableLayeredIID;
extern const GUID kTileImageIID;
extern const GUID kLevelSamplerIID;
extern const GUID kLoadTargetIID;
extern const GUID kOldLoadTargetIID;
extern const GUID kImageServiceIID;
extern const GUID kBlockCodecIID;
extern const GUID kImageStackPathIID;
extern const GUID kImageStackMetricsIID;
extern const GUID kMovieIID;
extern const GUID kImageLoader2IID;
extern const GUID kImageSaverIID;
extern const GUID kImageMonitorIID;

/* Object type names. */
extern const char kDirectType[];   /* "image.direct" */
extern const char kIndexType[];    /* "image.index" */
extern const char kLayeredType[];  /* "layeredimage" */
extern const char kIncrType[];     /* "image.incr" */

/* The unit's name in failed-check lines. */
#define IMAGE_UNIT "image"

/* ---- Pixel formats ---------------------------------------------------------- */

/* 1 for the six codes, else 0. */
static inline int ImageFormatValid(ImagePixelFormat f) {
  return f == IMAGE_GREY || f == IMAGE_RGB || f == IMAGE_RGBA || f == IMAGE_GREYFP ||
         f == IMAGE_RGBFP || f == IMAGE_RGBAFP;
}
static inline int ImageFormatChannels(ImagePixelFormat f) { return f & IMAGE_CHANNELS_MASK; }
static inline int ImageFormatIsFloat(ImagePixelFormat f) { return (f & IMAGE_FLOAT_BIT) != 0; }
/* Bytes per pixel of a valid format. */
static inline uint32_t ImageFormatBytes(ImagePixelFormat f) {
  return (uint32_t)ImageFormatChannels(f) * (ImageFormatIsFloat(f) ? 4u : 1u);
}

/* The failed-check line of the unit, at level 1. */
void ImageFailLine(int line, const char *text);
/* The same with the function's name before the text. */
void ImageFailLine2(int line, const char *function, const char *text);
/* The line of a format that does not exist, then 0x80000003 raised. */
void ImageRefuseFormat(int line);

/* ---- Conversion --------------------------------------------------------------- */

/*
** The conversion core: count pixels of sf at src as df into dst (which may
** overlap src).  0 for a format that does not exist (nothing written), else
** 1.  Equal formats copy.
*/
int ImageConvertLine(const void *src, void *dst, ImagePixelFormat sf, ImagePixelFormat df,
                     uint32_t count);
/* One pixel: 0 or 0x80000003. */
KxResult ImageConvertPixel(const void *src, ImagePixelFormat sf, void *dst, ImagePixelFormat df);
/* Float to byte: round(clamp(x, 0, 1) x 255) half away from zero; NaN 0. */
uint8_t ImageFloatToByte(float x);

/* ---- Scratch line pools ---------------------------------------------------------- */

#define IMAGE_POOL_LINES   0 /* line conversion */
#define IMAGE_POOL_INDEXED 1 /* indexed images */
#define IMAGE_POOL_FILTER  2 /* filter images: the input line */
#define IMAGE_POOL_FILTER2 3 /* filter images: the filtered line */

/*
** The calling thread's line of pool at least pixels x 16 bytes long (grown,
** contents kept).  Raises 0x80000002, and 0x80000003 on a thread without a
** thread record.
*/
void *ImageScratchLine(int pool, uint32_t pixels);
/* Grows the pool's shared buffer to pixels. */
void ImageScratchGrowShared(int pool, uint32_t pixels);
void ImagePoolsCreate(void);
void ImagePoolsDestroy(void);

/* ---- Row stores --------------------------------------------------------------------- */

/*
** Allocates height rows of width x bytesPerElement bytes in blocks of at
** least 4096 bytes (rows not cleared); the store's old rows must be gone.
** Raises 0x80000002 after the low-memory path; the store then holds what
** was made, which ImageRowStoreFree releases.
*/
void ImageRowStoreInit(ImageRowStore *store, int32_t width, int32_t height,
                       uint64_t bytesPerElement);
/* Frees the blocks (null entries skipped) and the row table. */
void ImageRowStoreFree(ImageRowStore *store);
/* The rows per block of a store. */
uint32_t ImageRowsPerBlock(uint64_t rowBytes, int32_t height);

/* A new plain image of format and size with source resampled into it
** (Gaussian, on the workers); one reference.  Raises. */
Image ImageResampledCopy(Image source, ImagePixelFormat format, int32_t width, int32_t height);

/* ---- Objects ---------------------------------------------------------------------------- */

/* The user data behind a system-made interface pointer. */
static inline void *ImageObjectData(XObject self) {
  return ((XCOMInstance *)self->instance)->data;
}
/* The data of obj when it is an object of the type (type names compared by
** pointer, then by text), else null. */
void *ImageDataOfType(XObject obj, const char *type);

/* XObjectRelease in the shape of a kind-1 checkpoint action. */
void ImageReleaseArm(void *object);

/* The container answer of the image kinds that keep attributes: the block
** with a reference when iid is the attributes interface, else null. */
XObject ImageAttributesFor(XObject attributes, const GUID *iid);

/* Keeps the first failure of the workers of a run (0x80000000 for none). */
void ImageKeepFailure(volatile KxResult *place, KxResult code);

/* A zero-filled record of size bytes under a new object of the type (its
** iid interface, one reference); the record is freed when that fails. */
XObject ImageAllocateRecord(const char *type, size_t size, const GUID *iid);

/* The processors work is split for (the test hook's count, else the machine's). */
int32_t ImageProcessors(void);

/*
** Runs fn on every element of the array on threads (0: the processors),
** one such run at a time in the process (the worker loop of the thread
** layer is shared).  Failures of fn must be caught by fn.
*/
void ImageRunWorklist(void (*fn)(void *element, void *data, void **elements), Ord *array,
                      int32_t threads, void *data);

/*
** The level of a level sampler at least W x H with the smallest
** max(width - W, height - H) (the lower on a tie); -1 when none.
*/
int32_t ImageChooseLevel(XObject sampler, int32_t w, int32_t h);

/* A "level.image" over one level of a level sampler (one reference). */
Image ImageLevelImageCreate(XObject sampler, int32_t level);

/* An "imgstack.filter" object over an image stack object (its master, kept
** referenced), answering the path iid; null on failure. */
XObject ImageStackFilterCreate(XObject stackObject, const GUID *iid);
/* The query handler of the stack type for both image paths. */
XObject ImageStackQuery(void *data, const GUID *iid, void *context);

/* Copies rows first .. first + count - 1 of source into the writable
** destination through IMAGE_RGBAFP lines (the band worker of duplication). */
void ImageBandCopy(XObject destination, Image source, int32_t first, int32_t count);

/* ---- The image system's shared state ------------------------------------------------------- */

/* The three image caches (null while the system is down). */
Cache *ImageStackCache(void);
Cache *ImageLoadCache(void);
Cache *ImageEditCache(void);

/* The entry lock: guards the fields of every ImageCacheEntry.  A cache's
** lock may be held when it is taken, never the reverse. */
void ImageEntryLock(void);
void ImageEntryUnlock(void);
/* ImageEntryUnlock in the shape of a kind-0 checkpoint action. */
void ImageEntryUnlockArm(void);

/* The edit lock: guards edit tiles, tile buffers made on demand and the
** change rectangles of images. */
void ImageEditLock(void);
void ImageEditUnlock(void);
/* ImageEditUnlock in the shape of a kind-0 checkpoint action. */
void ImageEditUnlockArm(void);

/* The indices of the image and metrics paths in the stack type. */
int32_t ImageStackPathIndex(void);
int32_t ImageMetricsPathIndex(void);

/* Posts an ImageEvent with one reference on image (nothing for a null
** image or while the port is missing): delivered now on the main thread,
** queued from other threads. */
void ImagePostEvent(uint32_t code, Image image, int32_t x0, int32_t y0, int32_t x1, int32_t y1);

/* The tile limit (ImageGetTileLimit) as a byte count. */
uint64_t ImageTileLimitBytes(void);

/* The log subsystem "Image" (no reference), null when there is none. */
XObject ImageLogSubSystem(void);

/* ---- Cache entries (imgcache.cpp) ----------------------------------------------------------------- */

/* A zero-filled entry (pixel aspect 1.0, layer -1, empty list).  Raises. */
ImageCacheEntry *ImageEntryCreate(void);
/* The slot data free callback: "images" code 3 and a release per image,
** then the layered image, the target name and the entry. */
void ImageEntryFree(void *entry);
/* Appends image (the caller's reference taken over) to the entry under the
** entry lock, adding its bytes to the entry's size and ms to its cost;
** then updates the slot (locked against eviction meanwhile).  Raises
** 0x80000002 (the image is then released). */
void ImageEntryAddImage(ImageCacheEntry *entry, Image image, int32_t ms);
/* The slot's entry held by the calling thread (CacheSlotGetData with a
** hold, the slot referenced), made and given to the slot when it has none
** (under the cache lock).  Raises.  ImageEntryRelease gives both back. */
ImageCacheEntry *ImageEntryHold(CacheSlot *slot);
void ImageEntryRelease(CacheSlot *slot);
/* The slot of key in cache with a reference for the caller, or null. */
CacheSlot *ImageCacheFind(Cache *cache, const char *key);
/* The size of slot bookkeeping in a 32-bit slot size. */
int32_t ImageSlotSize(uint64_t bytes);
/* Puts an image into cache under the key of fileName (and the metrics'
** layer), as the setters do (target for the edit cache); 1, 0 on failure. */
int32_t ImageCachePut(Cache *cache, const char *target, const char *fileName, Image image,
                      const ImageMetrics *metrics);
/* The first image of the entry of fileName (layer) in cache, as the getters
** do; metrics may be null. */
Image ImageCacheGet(Cache *cache, const char *fileName, int32_t layer, ImageMetrics *metrics);
/* The same with one reference for the caller (the whole file's entry). */
Image ImageCacheTake(Cache *cache, const char *fileName);
/* Drops the data of every slot of an image cache and gives back the
** cache's own references (at the image system's shut-down). */
void ImageCacheEmpty(Cache *cache);

/* ---- Name walks (imgwalk.cpp) ------------------------------------------------------------------------ */

/* A walk over the slots of a cache by name (CacheSlotEnumerate). */
typedef struct ImageWalk ImageWalk;
typedef void (*ImageWalkFunc)(ImageWalk *walk, CacheSlot *slot);
struct ImageWalk {
  const char *name;   /* compared with the entries' target names */
  const char *filter; /* slot-name filter, or null */
  ImageWalkFunc callback;
  void *data;
};
/* A collection of the entries of one document for saving. */
typedef struct ImageCollect {
  const char *name;
  Ord slots;          /* CacheSlot *, each with its entry held */
} ImageCollect;

void ImageWalkPatternPurge(void *data, CacheSlot *slot);
void ImageWalkByName(CacheSlot *slot, void *walk);
void ImageWalkCollect(CacheSlot *slot, void *collect);

/* ---- Values holding one object (imgformat.cpp) ------------------------------------------ */

/* The handlers of a value type whose value is one cell holding an object
** with a reference, or null ("image", "audio"): info 9 the object with a
** reference, 0xfff1 without; method 0xfff0 copies another value, 0xfff1
** stores an object, 0xfff2 (a read) does nothing; others -1. */
void *ImageObjectValueAlloc(ExoType *type);
void ImageObjectValueFree(ExoType *type, void *value);
void *ImageObjectValueInfo(ExoType *type, void *value, uint32_t op, void *arg);
int32_t ImageObjectValueMethod(ExoType *type, void *value, uint32_t op, void *arg);

/* ---- Definitions for the start-up ---------------------------------------------------------- */

void ImageDefineDirect(void);
void ImageDefineIndexed(void);
void ImageDefineLayered(void);
void ImageDefineTiles(void);
void ImageDefineCrops(void);
void ImageDefineFilters(void);
void ImageDefineService(void);
void ImageDefineTarga(void);
void ImageDefineValueType(void);
void ImageDefineFileTypes(void);
XObject TargaLoaderAllocate(void *data, Server *server);
XObject TargaSaverAllocate(void *data, Server *server);
/*
** The built-in file loaders and savers (imgfile.cpp).  The loader slots of
** instances and options and the saver's verify answer 0x80000001.  A saver
** record holds nothing (each save keeps its state on its stack);
** ImageFileSaverRef frees it at the last release.
** A save through a temporary file: ImageFileSaveOpen makes a new temporary
** file beside the name and opens it (0x80000000 raised when it cannot);
** a name that exists as something other than a regular file (a device, a
** pipe) is opened itself instead, and nothing is renamed;
** ImageFileSaveWrite writes bytes (raising the stream's failure) through a
** window of IMAGE_FILE_WINDOW bytes: the stream is flushed whenever the bytes
** written since its last flush fill the window, a longer write going out in
** window-sized pieces, so the stream's buffer stays at the window's size
** instead of growing to hold the whole file (a large block faulted in and
** copied into on every save);
** ImageFileSaveFinish flushes, checks, closes and renames it to the name
** (raising on failure); ImageFileSaveAbandon, armed over the save, closes
** the stream and deletes a temporary file that has not become the file.
*/
typedef struct ImageFileSaver {
  int32_t unused;
} ImageFileSaver;
#define IMAGE_FILE_WINDOW 0x40000u
typedef struct ImageFileSave {
  StrmWrite *stream;
  DString temporary;
  uint64_t flushed; /* the stream's position at its last flush */
  int32_t done;     /* the temporary file has become the file */
} ImageFileSave;
KxResult ImageFileNoInstance(XObject self, XObject info, XObject object, XObject *out);
KxResult ImageFileNoOptions(XObject self, XObject *out);
KxResult ImageFileNoVerify(XObject self, XObject object, XObject message);
void ImageFileSaverRef(void *data, int32_t first);
/* Defines the loader's object type with its interface (the loader's
** reference callback) and the saver's (records freed by ImageFileSaverRef). */
void ImageFileDefineTypes(const char *loaderType, XCOMRefFunc readerRef, XCOMMethod *loaderMethods,
                          const char *saverType, XCOMMethod *saverMethods);
void ImageFileSaveOpen(ImageFileSave *s, const char *file);
void ImageFileSaveWrite(ImageFileSave *s, const void *bytes, uint32_t n);
void ImageFileSaveFinish(ImageFileSave *s, const char *file);
void ImageFileSaveAbandon(void *save);

/* The photometric loader "IES" (photometry.cpp). */
void ImageDefinePhotometry(void);
XObject PhotometryLoaderAllocate(void *data, Server *server);

/* The PNG loader and saver "PNG" (pngfile.cpp). */
void ImageDefinePng(void);
XObject PngLoaderAllocate(void *data, Server *server);
XObject PngSaverAllocate(void *data, Server *server);
XObject ImageMakeLoadTarget(void *options);
/* The record of an "image.loadtarget" object, null for other objects. */
ImageLoadTargetRecord *ImageLoadTargetOf(XObject target);
/* An "image.incr" image (one reference); bad arguments raise 0x80000003.  With asAsked
** the producer makes each line in the format asked for, else in format. */
Image ImageIncrementalCreate(ImagePixelFormat format, int32_t width, int32_t height,
                             ImageLineProducer producer, void *data, ImageEndFunc end,
                             int32_t asAsked);
/* Load callbacks for the loading functions: the recognising loader's format
** name (the default format when it has none) into a DString, and a
** layered image made from the target and filled by the loader. */
KxResult ImageFormatNameClient(void *data, LoadJob *job);
KxResult ImageLayeredLoadClient(void *data, LoadJob *job);
/* The metrics a load job reports (no pixels read), with the load limit
** applied to width and height; the object a self-making loader gives is
** made and released. */
void ImageMetricsFromJob(LoadJob *job, ImageMetrics *metrics, int limit);
void ImageResampleStartup(void);
void ImageResampleShutdown(void);
void ImageTilesStartup(void);
void ImageTilesShutdown(void);
void ImageCodecShutdown(void);

#endif
