/*
** The image system: the identifiers, the start-up and shut-down that
** build the shared state of every image operation (object types, the Targa
** and PNG loaders and savers, the photometric loader, the caches and their
** locks, the image-stack paths, the "images" port, the placeholder image),
** the process-wide settings, the
** events of "images", and the worker runs of the image operations.
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "brevik/cache.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/log.h"
#include "brevik/mt.h"
#include "brevik/port.h"
#include "brevik/strmunit.h"
#include "brevik/vmath.h"
#include "brevik/workq.h"
#include "image/imageint.h"

const GUID kImageIID = {0x469AFBB8, 0xE6A2, 0x4D88, {0x9C, 0x39, 0x54, 0x30, 0xCA, 0x72, 0xE4, 0x04}};
const GUID kWritableImageIID = {0x8F9CF293, 0xB6F9, 0x498E,
                                {0xA1, 0x24, 0x67, 0x04, 0xE2, 0xC2, 0x46, 0x62}};
const GUID kImageSpanIID = {0x370ABB2F, 0x119E, 0x4EEC,
                            {0x98, 0xF8, 0x03, 0x38, 0x8A, 0xBE, 0x7D, 0x2C}};
const GUID kImageDirectIID = {0x1AFCD912, 0xBBC8, 0x4DD0,
                              {0xBA, 0xA5, 0x6E, 0x91, 0x63, 0x81, 0x4D, 0xC4}};
const GUID kImageAttributesIID = {0x117957D0, 0x5A13, 0x11D7,
                             {0xA1, 0x8C, 0x00, 0x0A, 0x95, 0x76, 0x5C, 0x9E}};
const GUID kIndexedIID = {0x08CAE3BC, 0xED69, 0x4EC4, {0x9D, 0x7D, 0xBB, 0xDB, 0xE4, 0xE3, 0x53, 0x43}};
const GUID kWritableIndexedIID = {0xD59C5E09, 0x779E, 0x445B,
                                  {0xB3, 0x17, 0x28, 0x26, 0x30, 0xCB, 0x6B, 0xD5}};
const GUID kLayeredIID = {0x8523ECC4, 0xB8B3, 0x4C6E, {0x8F, 0x14, 0xA1, 0xD2, 0xD0, 0x1E, 0x80, 0x38}};
const GUID kWritableLayeredIID = {0x79D28886, 0x9652, 0x4A76,
                                  {0x9A, 0xA7, 0x1B, 0x1E, 0x4D, 0x55, 0x3D, 0xCD}};
const GUID kTileImageIID = {0xBD12D6C3, 0xC08F, 0x4AD1,
                            {0xA0, 0x80, 0x39, 0x9F, 0x95, 0x8D, 0x28, 0xC0}};
const GUID kLevelSamplerIID = {0x79A6EA0E, 0x9589, 0x4D03,
                               {0x88, 0x0C, 0xC0, 0x6A, 0x6E, 0xC6, 0xCF, 0x7D}};
const GUID kLoadTargetIID = {0x1034861C, 0x78C4, 0x4BEC,
                             {0x95, 0x88, 0xF1, 0xD3, 0xC0, 0xB0, 0x40, 0x1A}};
const GUID kOldLoadTargetIID = {0x9F124A7B, 0xDFC7, 0x42E6,
                                {0x97, 0x7B, 0x71, 0xAE, 0x2E, 0x33, 0xB0, 0x17}};
const GUID kImageServiceIID = {0x03A7D258, 0x397C, 0x4D92,
                               {0xB3, 0xAF, 0x69, 0x5A, 0xD6, 0x76, 0xFC, 0xF9}};
const GUID kBlockCodecIID = {0x7960B5BA, 0x70D3, 0x4FAD,
                             {0x8C, 0xA1, 0xBD, 0x30, 0xA7, 0x93, 0x85, 0x54}};
const GUID kImageStackPathIID = {0xFB00C87C, 0x5A34, 0x4B45,
                                 {0xB0, 0xE8, 0x99, 0x89, 0x26, 0xC7, 0x9D, 0xC4}};
const GUID kImageStackMetricsIID = {0x0D2CA8D8, 0x66A9, 0x45A0,
                                    {0xAA, 0xE6, 0x83, 0x64, 0xD9, 0x03, 0xAF, 0xDA}};
const GUID kMovieIID = {0xB7BD9F49, 0x9400, 0x45F1, {0xAD, 0xEE, 0xBF, 0xE8, 0x2A, 0x1C, 0x4A, 0x65}};
const GUID kImageLoader2IID = {0x7711F608, 0xB8FF, 0x48BF, {0x81, 0xED, 0xCE, 0xBD, 0xE5, 0x4D, 0x34, 0xDE}};
const GUID kImageSaverIID = {0x75AD8F36, 0x5B69, 0x413B, {0xA7, 0x7B, 0x5A, 0x78, 0xD3, 0x9A, 0xEF, 0x51}};
const GUID kImageMonitorIID = {0x2B514D4C, 0x5142, 0x4687, {0xBC, 0xEF, 0xB0, 0xFD, 0x44, 0xA3, 0x31, 0x46}};

namespace {

int32_t gStartCount;
int32_t gTestProcessors;
MTLock gWorkLock;  /* one worker run of the image operations at a time */
MTLock gEntryLock; /* the fields of every ImageCacheEntry */
MTLock gEditLock;  /* edit tiles and change rectangles of images */
Cache *gStackCache, *gLoadCache, *gEditCache;
int32_t gImagePath = -1, gMetricsPath = -1;
Image gPlaceholder;
Port *gImagesPort;
int32_t gPortCell; /* the port's source key */
XObject gLog;      /* the log subsystem "Image", referenced */

/* Settings: plain process-wide values, kept across a shut-down. */
char gDefaultFormat[512] = IMAGE_TARGA_FORMAT;
char gVideoFormat[512] = "pyFFMPEGMov";
int32_t gLoadLimited;
int32_t gLoadLimit = 4096;
double gTileLimit = 268435456.0;
int32_t gDefaultAA = 1;

/* Copies at most 511 bytes of text into a 512-byte setting. */
void SetText(char *setting, const char *text) {
  if (!text)
    return;
  size_t n = strlen(text);
  if (n > 511)
    n = 511;
  memmove(setting, text, n);
  setting[n] = 0;
}

/* The object types live while the object model that saw them defined does:
** "image" is declared its own class only here. */
int TypesDefined(void) { return GUIDClass(IMAGE_ALIAS) != NULL; }

void DefineTypes(void) {
  ImageDefineDirect();
  ImageDefineIndexed();
  ImageDefineLayered();
  ImageDefineTiles();
  ImageDefineCrops();
  ImageDefineFilters();
  ImageDefineService();
  ImageDefineTarga();
  ImageDefinePng();
  ImageDefinePhotometry();
  GUIDSetClass(NULL, INDEXEDIMAGE_IID_TEXT);
  GUIDSetClass(NULL, LAYEREDIMAGE_ALIAS);
  GUIDSetClass(NULL, IMAGEBLOCKCODEC_ALIAS);
  GUIDSetClass(NULL, MOVIE_ALIAS);
  GUIDSetClass(NULL, IMAGE_ALIAS);
}

/* The loader and the saver of a built-in file format, with their tags. */
void AddFileServers(const char *format, HostAllocFunc loaderAllocate, HostAllocFunc saverAllocate,
                    const char *userName, const char *extension, const char *pixelFormat) {
  Server *loader = HostAddBuiltIn("loader2", format, loaderAllocate, NULL);
  Server *saver = HostAddBuiltIn("saver", format, saverAllocate, NULL);
  if (!loader || !saver)
    CkptRecover(KXe_FAILED);
  char pattern[16];
  snprintf(pattern, sizeof pattern, "*.%s", extension);
  HostAddTag(loader, "server.username", userName);
  HostAddTag(loader, "loader.classList", IMAGE_ALIAS);
  HostAddTag(loader, "loader.dosPattern", pattern);
  HostAddTag(loader, "loader.threadsafe", "Yes");
  HostAddTag(saver, "server.username", userName);
  HostAddTag(saver, "saver.outClass", IMAGE_ALIAS);
  HostAddTag(saver, "saver.dosType", extension);
  HostAddTag(saver, "outputPixelFormat", pixelFormat);
}

/* The load targets, the Targa and PNG servers and the photometric loader
** live while the host that saw them registered does. */
void RegisterWithHost(void) {
  if (HostLookupServer("loader2", IMAGE_TARGA_FORMAT, 0))
    return;
  /* Loaders ask the load information for the target interface; old-style
  ** loaders name the class they make. */
  LoaderDefineTarget(&kLoadTargetIID, IMAGE_ALIAS, ImageMakeLoadTarget, NULL);
  LoaderDefineTarget(&kLoadTargetIID, LAYEREDIMAGE_ALIAS, ImageMakeLoadTarget, NULL);
  AddFileServers(IMAGE_TARGA_FORMAT, TargaLoaderAllocate, TargaSaverAllocate, "Targa", "tga", "16bit");
  AddFileServers(IMAGE_PNG_FORMAT, PngLoaderAllocate, PngSaverAllocate, "PNG", "png", "8bit");
  /* Photometric files load as images for the photometric lights; nothing saves them. */
  Server *photometry = HostAddBuiltIn("loader2", IMAGE_IES_FORMAT, PhotometryLoaderAllocate, NULL);
  if (!photometry)
    CkptRecover(KXe_FAILED);
  HostAddTag(photometry, "server.username", "IES Photometric");
  HostAddTag(photometry, "loader.classList", IMAGE_ALIAS);
  HostAddTag(photometry, "loader.dosPattern", "*.ies");
  HostAddTag(photometry, "loader.threadsafe", "Yes");
  /* New servers wait for the main thread to settle them, and a lookup on
  ** another thread fails until it has.  A lookup here settles them, so a
  ** render's worker threads can save at once. */
  if (MTSysMainThread() && (!HostLookupServer("saver", IMAGE_TARGA_FORMAT, 0) ||
                            !HostLookupServer("saver", IMAGE_PNG_FORMAT, 0)))
    CkptRecover(KXe_FAILED);
}

/* The stack type's paths and their query handler.  The type outlives the
** image system (it lives with the caches), so a restart while the caches
** stay up adds them again: the new indices answer alike. */
void AddStackPaths(void) {
  gImagePath = EvalStackTypeAddPath(IMAGE_STACK_TYPE, &kImageStackPathIID);
  gMetricsPath = EvalStackTypeAddPath(IMAGE_STACK_TYPE, &kImageStackMetricsIID);
  if (gImagePath < 0 || gMetricsPath < 0)
    CkptRecover(KXe_FAILED);
  EvalStackTypeAddQuery(IMAGE_STACK_TYPE, &kImageStackPathIID, ImageStackQuery, NULL);
  EvalStackTypeAddQuery(IMAGE_STACK_TYPE, &kImageStackMetricsIID, ImageStackQuery, NULL);
}

Cache *MakeCache(const char *name) {
  Cache *c = CacheCreate(name, NULL, ImageEntryFree);
  if (!c)
    CkptRecover(KXe_FAILED);
  CacheSetAbsoluteMaxMemory(c, UINT64_MAX);
  return c;
}

void MakeCaches(void) {
  gStackCache = MakeCache(IMAGE_STACK_CACHE);
  gLoadCache = MakeCache(IMAGE_LOAD_CACHE);
  gEditCache = MakeCache(IMAGE_EDIT_CACHE);
}

/* The data of every slot dropped, the caches' own references given back;
** the caches stay. */
void DropCaches(void) {
  ImageCacheEmpty(gStackCache);
  ImageCacheEmpty(gEditCache);
  ImageCacheEmpty(gLoadCache);
  gStackCache = gLoadCache = gEditCache = NULL;
}

void DestroyLocks(void) {
  if (gEntryLock)
    MTDestroyLock(gEntryLock);
  if (gEditLock)
    MTDestroyLock(gEditLock);
  gEntryLock = gEditLock = NULL;
}

void MakeLocks(void) {
  gEditLock = MTCreateLock();
  gEntryLock = MTCreateLock();
}

void DropPlaceholder(void) {
  XObjectRelease(gPlaceholder);
  gPlaceholder = NULL;
}

/* Events queued from other threads hold their image until delivered. */
void ReleaseEvent(uint64_t data, uint32_t) {
  ImageEvent *e = (ImageEvent *)(uintptr_t)data;
  XObjectRelease(e->image);
  FreeHeap(e, sizeof *e);
}

void AcquirePort(void) {
  gImagesPort = GlobalPortAcquire(IMAGE_PORT, NULL, &gPortCell, NULL);
  if (!gImagesPort)
    CkptRecover(KXe_FAILED);
  PortSetAsync(gImagesPort, ReleaseEvent);
}

/* The port stays registered; its queued events go with their images. */
void LeavePort(void) {
  if (gImagesPort)
    PortAsyncClearEvents(gImagesPort, NULL, NULL);
  gImagesPort = NULL;
}

void AcquireLog(void) {
  gLog = (XObject)LogRegisterSubSystem("Image");
  if (gLog)
    XObjectAddRef(gLog);
  else
    gLog = (XObject)LogSubSystemLookup("Image");
}

void ReleaseLog(void) {
  XObjectRelease(gLog);
  gLog = NULL;
}

void StartFailed(void) { gStartCount = 0; }
void DestroyWorkLock(void) {
  MTDestroyLock(gWorkLock);
  gWorkLock = NULL;
}

}  // namespace

/*
** ImageStartup: see image.h.  Every step arms its undo before it runs, so
** that a failure anywhere unwinds what was made, and the count goes back to
** 0: a later call starts afresh.
*/
int32_t ImageStartup(void) {
  if (gStartCount > 0) {
    gStartCount++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  gStartCount = 1;
  CkptArm0(0, StartFailed);
  CkptStartUnit(StreamStartup, StreamShutdown);
  CkptStartUnit(VMathStartup, VMathShutdown);
  /* The host keeps thread slots: the thread layer starts first and stops
  ** after it. */
  CkptStartUnit(MTStartup, MTShutdown);
  CkptStartUnit(HostStartup, HostShutdown);
  CkptStartUnit(CacheStartup, CacheShutdown);
  CkptStartUnit(LogStartup, LogShutdown);
  GUIDSetAlias(IMAGE_ALIAS, IMAGE_IID_TEXT);
  GUIDSetAlias(MOVIE_ALIAS, MOVIE_IID_TEXT);
  GUIDSetAlias(LAYEREDIMAGE_ALIAS, LAYEREDIMAGE_IID_TEXT);
  GUIDSetAlias(IMAGEBLOCKCODEC_ALIAS, IMAGEBLOCKCODEC_IID_TEXT);
  AddStackPaths();
  if (!TypesDefined())
    DefineTypes();
  ImageDefineValueType();
  gWorkLock = MTCreateLock();
  CkptArm0(0, DestroyWorkLock);
  CkptArm0(0, ImageResampleShutdown);
  ImageResampleStartup();
  ImageDefineFileTypes();
  CkptArm0(0, ImagePoolsDestroy);
  ImagePoolsCreate();
  RegisterWithHost();
  CkptArm0(0, DropCaches);
  MakeCaches();
  CkptArm0(0, ImageTilesShutdown);
  ImageTilesStartup();
  CkptArm0(0, DestroyLocks);
  MakeLocks();
  CkptArm0(0, DropPlaceholder);
  gPlaceholder = ImageCreate(IMAGE_RGBA, 1, 1);
  ImageClear(gPlaceholder);
  CkptArm0(0, ReleaseLog);
  AcquireLog();
  CkptArm0(0, LeavePort);
  AcquirePort();
  CkptEnd();
  return 1;
}

/*
** ImageShutdown: see image.h.  The caches are emptied while the locks that
** their entries' clean-up may meet still exist.
*/
void ImageShutdown(void) {
  if (gStartCount <= 0 || --gStartCount > 0)
    return;
  ImageResampleShutdown();
  ImageCodecShutdown();
  DropCaches();
  ImageTilesShutdown();
  ImagePoolsDestroy();
  DropPlaceholder();
  LeavePort();
  ReleaseLog();
  DestroyLocks();
  DestroyWorkLock();
  LogShutdown();
  CacheShutdown();
  HostShutdown();
  MTShutdown();
  VMathShutdown();
  StreamShutdown();
}

/* ---- Shared state ------------------------------------------------------------------------- */

Cache *ImageStackCache(void) { return gStackCache; }
Cache *ImageLoadCache(void) { return gLoadCache; }
Cache *ImageEditCache(void) { return gEditCache; }

void ImageEntryLock(void) { MTLockLock(gEntryLock); }
void ImageEntryUnlock(void) { MTLockUnlock(gEntryLock); }
void ImageEntryUnlockArm(void) { MTLockUnlock(gEntryLock); }

void ImageEditLock(void) { MTLockLock(gEditLock); }
void ImageEditUnlock(void) { MTLockUnlock(gEditLock); }
void ImageEditUnlockArm(void) { MTLockUnlock(gEditLock); }

int32_t ImageStackPathIndex(void) { return gImagePath; }
int32_t ImageMetricsPathIndex(void) { return gMetricsPath; }

Image ImagePlaceholder(void) { return gPlaceholder; }

XObject ImageLogSubSystem(void) { return gLog; }

void ImagePostEvent(uint32_t code, Image image, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  Port *port = gImagesPort;
  if (!port || !image)
    return;
  ImageEvent *e = (ImageEvent *)StdAlloc(sizeof *e);
  if (!e)
    return;
  e->image = XObjectAddRef(image);
  e->x0 = x0;
  e->y0 = y0;
  e->x1 = x1;
  e->y1 = y1;
  if (MTSysMainThread()) {
    /* Delivered now; the record goes right after. */
    PortNotifyClient(port, &gPortCell, NULL, code, (uint64_t)(uintptr_t)e);
    ReleaseEvent((uint64_t)(uintptr_t)e, code);
    return;
  }
  if (CKPT_BEGIN()) {
    /* Not queued: the event is lost, its image released. */
    CkptSuckCode(NULL);
    ReleaseEvent((uint64_t)(uintptr_t)e, code);
    return;
  }
  PortNotify(port, &gPortCell, code, (uint64_t)(uintptr_t)e);
  CkptEnd();
}

/* ---- Settings ------------------------------------------------------------------------------- */

const char *ImageGetDefaultFormat(void) { return gDefaultFormat; }
void ImageSetDefaultFormat(const char *name) { SetText(gDefaultFormat, name); }
const char *VideoGetDefaultFormat(void) { return gVideoFormat; }
void VideoSetDefaultFormat(const char *name) { SetText(gVideoFormat, name); }
void ImageSetIsLoadLimited(int32_t flag) { gLoadLimited = flag; }
int32_t ImageGetIsLoadLimited(void) { return gLoadLimited; }
void ImageSetLoadLimit(int32_t limit) { gLoadLimit = limit; }
int32_t ImageGetLoadLimit(void) { return gLoadLimit; }
double ImageGetTileLimit(void) { return gTileLimit; }
int32_t ImageGetDefaultAA(void) { return gDefaultAA; }
void ImageSetDefaultAA(int32_t value) { gDefaultAA = value; }

/* The tile limit as bytes: below 0 or not a number gives 0 (no limit),
** beyond the 64-bit range the largest count. */
uint64_t ImageTileLimitBytes(void) {
  double b = gTileLimit;
  if (!(b > 0.0))
    return 0;
  if (b >= 18446744073709551616.0)
    return UINT64_MAX;
  return (uint64_t)b;
}

void ImageSetTileLimit(double bytes) {
  gTileLimit = bytes;
  Cache *tiles = gStartCount > 0 ? CacheLookup(IMAGE_TILE_CACHE) : NULL;
  if (tiles)
    CacheSetAbsoluteMaxMemory(tiles, ImageTileLimitBytes());
}

void ImageTestSetProcessors(int32_t count) {
  __atomic_store_n(&gTestProcessors, count > 0 ? count : 0, __ATOMIC_RELAXED);
}

int32_t ImageProcessors(void) {
  int32_t n = __atomic_load_n(&gTestProcessors, __ATOMIC_RELAXED);
  if (n <= 0)
    n = MTSysNumProcessors();
  return n > 0 ? n : 1;
}

namespace {

void UnlockWork(void) { MTLockUnlock(gWorkLock); }

/* The run on the thread layer's workers, the work lock held. */
void RunLocked(void (*fn)(void *element, void *data, void **elements), Ord *array,
               int32_t threads, void *data) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm0(1, UnlockWork);
  MTProcessWorklist(fn, array, threads, data);
  CkptEnd();
}

}  // namespace

void ImageRunWorklist(void (*fn)(void *element, void *data, void **elements), Ord *array,
                      int32_t count, void *data) {
  int32_t threads = count > 0 ? count : ImageProcessors();
  /* The thread layer's worker loop serves one run at a time: a run that
  ** finds it busy (another thread's, or one it runs inside) works on the
  ** calling thread, with the same result. */
  if (threads == 1 || array->count <= 1 || !gWorkLock || !MTLockTryLock(gWorkLock)) {
    for (uint32_t k = 0; k < array->count; k++)
      fn(array->elements[k], data, array->elements);
    return;
  }
  RunLocked(fn, array, threads, data);
}
