/*
** Image utilities (unit iutils): compositing one image over another,
** antialiased lines and fractional pixel reads through the images' pixel
** interfaces (see image.h); MIP maps of images and image stacks with their
** level sampling; the image store, which keeps images with their levels
** already reduced in an "imagarch" record store (recstore.h); and separable
** two-pass convolution.
**
** The unit is started by IUtilStartup and stopped by IUtilShutdown (both
** counted); MIP maps, the image store and convolution need it started, and
** need the image system (ImageStartup) running for their images.
**
** MIP maps.  A map turns an image (or an image stack's result) into a chain
** of levels of falling resolution: level 0 at full size, level 1 the largest
** powers of two below the width and the height (1 for a side of 1), every
** further level halving both sides (never below 1) down to 1 x 1.  A 640 x
** 480 image gives 640 x 480, 512 x 256, 256 x 128, ..., 2 x 1, 1 x 1.
** Level 1 is the full image resampled (Gaussian); every later level is the
** 2 x 2 box mean of the level before (floats: (a + b + c + d) x 0.25;
** bytes: (a + b + c + d) >> 2; a level one pixel wide or high pairs two
** pixels).  Levels are built when a sample first needs them and rebuilt
** after the source image's edit ends (the "images" port, event 2).  Levels
** may instead come from the source itself (images that answer the level
** sampler interface) or from an image-store record.  Maps are shared: a
** second MIPmapCreate with the same source and settings returns the first
** map with one more reference.
**
** Wrap modes (per axis): 0 none (outside is transparent black), 1 repeat,
** 2 mirror, 3 clamp.  Filter modes: 0 nearest, 2 cubic, any other value
** linear.  Maps of four-channel sources, and maps with a wrap mode 0, blend
** by alpha (colours of transparent taps do not bleed in); others blend all
** four channels alike.  Samples are four floats (red, green, blue, alpha);
** byte pixels are scaled by 1/255.  Positions are in units of the map's
** size; pixel i covers [i, i + 1) / width, its centre at (i + 0.5) / width
** for the linear and cubic filters.
**
** Threads.  Any number of threads may sample one map at once; sampling a
** level that is ready takes no lock.  A level is built once, under the
** map's level lock, into new tiles; tiles replaced by a rebuild are freed
** only when no sampler can still be reading them.  Creating and destroying
** maps may happen on any thread; destroying a map while another thread
** samples it is the caller's error.
**
** Image store.  One "imagarch" record store file holds images under text
** keys: per key the record 'IMAG' {width, height, pixel format (U4 x 3),
** the value range (FP x 2)} and inside it per level n the records 'LEVL'
** {width, height (U4 x 2)} and 'BLKS' (the level's square tiles one after
** another, pixels as in memory, in the machine's byte order).  The level
** sizes are those of MIP maps, except that a 1 x 1 image is stored with two
** 1 x 1 levels.  Every store operation holds the managed store's mutex
** while it uses the shared store object.
**
** Failures travel by checkpoints: functions documented as raising pass
** their failure to the caller's frame (the calling thread must own a
** checkpoint block).
*/
#ifndef BREVIK_IUTILS_H
#define BREVIK_IUTILS_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/hash.h"
#include "brevik/image.h"

/* Wrap modes and filter modes of MIP maps. */
#define MIP_WRAP_NONE   0
#define MIP_WRAP_REPEAT 1
#define MIP_WRAP_MIRROR 2
#define MIP_WRAP_CLAMP  3
#define MIP_FILTER_NEAREST 0
#define MIP_FILTER_LINEAR  1
#define MIP_FILTER_CUBIC   2

/* Record codes of the image store. */
#define IMGSTORE_IMAG 0x494D4147u /* 'IMAG' */
#define IMGSTORE_LEVL 0x4C45564Cu /* 'LEVL' */
#define IMGSTORE_BLKS 0x424C4B53u /* 'BLKS' */

/* A MIP map, one of its levels, and the tiled pixels of a level (opaque). */
typedef struct MIPmap MIPmap;
typedef struct MIPmapLevel MIPmapLevel;
typedef struct MIPmapLevel MIPLevel;
typedef struct ImgTileGrid ImgTileGrid;

BREVIK_BEGIN_DECLS

/* ---- Start and stop ----------------------------------------------------------
**
** IUtilStartup: counted; the first call starts the value types and the
** plug-in host, makes the empty MIP list and its lock, attaches the MIP
** invalidation listener to the global port "images" and resolves the
** image-level interface.  1 on success (also on later calls); 0 when the
** first call failed, with what it did undone.
** IUtilShutdown: counted; the call that brings the count to 0 detaches the
** listener, frees the tiles still waiting for their samplers, destroys the
** MIP list lock and stops the value types and the host.  Maps still alive
** then are the caller's leak.
*/
BREVIK_API int32_t IUtilStartup(void);
BREVIK_API void IUtilShutdown(void);

/* ---- Compositing, lines and fractional reads ------------------------------------ */

/*
** ImageComposite: the source laid over the destination with its top-left
** corner at (params[0], params[1]) (truncated toward zero to whole pixels),
** by the "over" rule on byte channels: A = Sa + (Da x 255 - Da x Sa) / 255;
** where A is 0 the pixel stays; otherwise H = Sa x 255 / A, each colour
** (H x S + (255 - H) x D) / 255 and the alpha A (integer arithmetic,
** truncating).  Written through the destination's writable image interface;
** nothing is written where the source lies outside.  0; 0x80000003 for a
** null argument; 0x80000004 for a destination that cannot be written; or
** the code of a failed pixel read or write (pixels written before stay).
*/
BREVIK_API KxResult ImageComposite(Image destination, Image source, const float *params);

/*
** ImageDrawLine: an antialiased line (Wu's rule, a 16-bit error
** accumulator) from (from[0], from[1]) to (to[0], to[1]), end points
** truncated (held within +-2^30) and set to the colour (four floats, 1.0
** full; each x 255, truncated and held to 0..255); between them two pixels
** per step are blended with the colour's red, green and blue by intensities
** that add up to 255, their alpha kept.  Pixels outside the image are left
** out.  0; 0x80000003 for a null argument or an end point that is not a
** number; 0x80000004 for an image that cannot be written.
*/
BREVIK_API KxResult ImageDrawLine(Image image, const float *from, const float *to,
                                  const float *colour);

/*
** ImageGetPixelBlend: the image at (u, v) in units of width x height (the
** image's size as the caller knows it): fx = u x width and fy = v x height
** held to [0, width - 1] and [0, height - 1]; on the last column or row the
** pixel (floor(fx), floor(fy)) itself, otherwise the bilinear mix of the
** four pixels around it (pixel i sits at fx = i: no half-pixel offset).
** Four floats into out; pixels that cannot be read count as zeros.  A
** position that is not a number reads as 0.
*/
BREVIK_API void ImageGetPixelBlend(Image image, float u, float v, int32_t width, int32_t height,
                                   float *out);

/* IUtilBlend, IUtilConvolution: entry points kept for callers; they do nothing. */
BREVIK_API void IUtilBlend(void);
BREVIK_API void IUtilConvolution(void);

/* ---- MIP maps ------------------------------------------------------------------------
**
** MIPmapCreate: the map of the image with the wrap modes, filter mode,
** filter scale and minimum filter width (in pixels; below 1 counts as 1);
** the existing map when one has the same image and settings (one more
** reference).  Null for a null image.  Failures (memory, an interface call)
** are raised, nothing is kept.
** MIPmapCreateStack: the same for an image stack: when the stack's metrics
** name an image-store file and key that the store holds, the map reads its
** levels from the store (tiles loaded when first sampled); otherwise it is
** the map of the stack's base image, or, without one, a 1 x 1 map that
** samples as (0, 0, 0, 0).  A store that cannot be read, or whose levels do
** not have the sizes their header implies, raises (0x80000017 no such file,
** 0x84000001 a malformed record).
*/
BREVIK_API MIPmap *MIPmapCreate(Image image, int32_t wrapU, int32_t wrapV, int32_t filterMode,
                                float filterScale, float minWidth);
BREVIK_API MIPmap *MIPmapCreateStack(EvalStack *imageStack, int32_t wrapU, int32_t wrapV,
                                     int32_t filterMode, float filterScale, float minWidth);

/*
** MIPmapSample: the map at (u, v) with the filter width `width` (a fraction
** of the map's size): s = max(width, the smaller minimum width) x filter
** scale / 2 x the map's larger side.  s below 1 (or a map of one level):
** the first level with the map's filter; s at least the larger side: the
** last (1 x 1) level; otherwise the alpha-weighted blend of the two levels
** around s, each sampled linearly.  Four floats into out.  A level that
** cannot be built or read leaves out (0, 0, 0, 0) and raises its failure
** (the level is built again by a later sample).  A null map gives zeros.
** MIPmapSample2: with separate widths in u and v: an elongated footprint
** (ratio above 1.1) takes up to 9 samples of the smaller width along the
** longer axis, weighted by their alpha; otherwise as MIPmapSample with the
** larger width.  A null map does nothing.
*/
BREVIK_API void MIPmapSample(MIPmap *map, double u, double v, double width, float *out);
BREVIK_API void MIPmapSample2(MIPmap *map, double u, double v, double du, double dv, float *out);

/* MIPmapDestroy: drops one reference; the last one frees the map (null: nothing). */
BREVIK_API void MIPmapDestroy(MIPmap *map);

/*
** MIP-map records.  MipMap names the record of a map.  Records live in one
** list (under its lock); a lookup matches the source (stack and image), the
** integer keys (the two wrap modes and the filter mode) and the float keys
** (filter scale and minimum width, compared as floats, so a NaN never
** matches) and raises the record's use count.  The end of an edit of an
** image (or of an instance of it) marks every level after the first of the
** image's records to be built again.
** MipMapWalkLevels: fn(map, width, height, level) for the level sizes of the
** record: level 0 its full size, then from the largest powers of two below
** width and height (1 for a side of 1) each level halving both sides (never
** below 1), ending with 1 x 1; a 1 x 1 record has one level.  The last
** call's result; 0 for a null map or function.
*/
typedef struct MIPmap MipMap;
typedef int32_t (*MipMapLevelFunc)(MipMap *map, int32_t width, int32_t height, int32_t level);
BREVIK_API int32_t MipMapWalkLevels(MipMap *map, MipMapLevelFunc fn);

/*
** Inspection of a map's levels (tests and tools):
** MIPmapTestLevel: the number of levels; with a level index in range also
** its width, height and scale (any pointer may be null).
** MIPmapTestTexel: pixel (x, y) of that level as four floats, after
** building the level when it needs it (failures raised); 0x80000015 for a
** level or pixel outside.
** MIPmapTestCounts: the levels built and the tile grids retired since
** IUtilStartup, and the retired grids not yet freed.
*/
BREVIK_API int32_t MIPmapTestLevel(MIPmap *map, int32_t level, int32_t *width, int32_t *height,
                                   float *scale);
BREVIK_API KxResult MIPmapTestTexel(MIPmap *map, int32_t level, int32_t x, int32_t y,
                                    float *out);
BREVIK_API void MIPmapTestCounts(int64_t *built, int64_t *retired, int64_t *pending);

/* ---- The image store ------------------------------------------------------------------
**
** ImgStoreAddImage: writes the image and its levels under key into the
** store file at path: replace non-zero empties the file first, zero adds to
** it (making it when missing); a key stored before is replaced with all its
** levels.  monitor, when given, answers the progress monitor interface
** ("monitor"): slot 3 gets the number of steps (2 x levels + 1, or 2 for a
** single level), slot 4 one step at a time; a failure code from either
** aborts (records written so far stay).  Failures raised (0x80000003 for a
** null argument or an empty key).
** ImgStoreGetImage: the stored image (one reference) at the size whose
** larger side is size (0 or below: the stored size), made from the smallest
** stored level at least that large (the largest when none is) and
** resampled when its size differs; the smaller side follows the stored
** aspect, rounded.  Null when the key or its levels are missing.  Failures
** raised: 0x80000017 a missing file, 0x84000001 a record that does not hold
** what its header promises.
** ImgStoreGetMetrics: metrics cleared and their layer set to -1, then,
** when the key is stored, width and height (the size ImgStoreGetImage
** would give for size, the stored size for size below 1), the pixel format
** and, as the pixel aspect, width / height.  Failures are absorbed.
** ImgStoreGetKeys: every stored key added to keys (no values); the table
** must copy its keys (StrHashCreate(1)), else nothing is added.  Failures
** are absorbed.
*/
BREVIK_API void ImgStoreAddImage(const char *path, Image image, const char *key, int32_t replace,
                                 XObject monitor);
BREVIK_API Image ImgStoreGetImage(const char *path, const char *key, int32_t size);
BREVIK_API void ImgStoreGetMetrics(const char *path, const char *key, int32_t size,
                                   ImageMetrics *metrics);
BREVIK_API void ImgStoreGetKeys(const char *path, StrHash *keys);

/* ---- Separable convolution ---------------------------------------------------------------
**
** IUtilConvolution2Pass: filters source into destination (the same size)
** with a vertical pass of kernelV (nV floats) and then a horizontal pass of
** kernelH (nH floats); tap i of a kernel of n taps applies to the offset
** i - (n - 1) / 2.  Where a window is cut by the image's edge, the sum is
** divided by the sum of the taps used (unless that is 0).  normalise
** non-zero divides each kernel by its sum first (a sum of 0 leaves it).
** mode is the number of channels filtered, held to the source's channel
** count: 4 all, 3 red, green and blue (alpha copied), 1 the channel
** `channel` (held to the last one; the others copied); any other count is
** refused.  Byte images are filtered as floats and rounded back.  The rows
** are split in one band per processor (ImageTestSetProcessors), each band
** on a worker.  0; 0x80000003 for a bad argument (null, a kernel of no taps,
** a mode that ends up not 1, 3 or 4, sizes that differ, an indexed
** destination), 0x80000004 for a destination that cannot be written, or
** the first failure of a band (0x80000002 out of memory) after every band
** has ended; the bands that failed leave their rows unwritten.
*/
BREVIK_API KxResult IUtilConvolution2Pass(Image source, Image destination, int32_t nH, int32_t nV,
                                          int32_t mode, int32_t channel, const float *kernelH,
                                          const float *kernelV, int32_t normalise);

BREVIK_END_DECLS

#endif
