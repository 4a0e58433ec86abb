/*
** Images (unit image): image objects and pixel formats, pixel and line
** conversion, blending and merging, layered, indexed, tile, crop, simple
** crop, stereo, level and filter images, resampling, the image block codec,
** the image service of the "global" object, load targets, incremental
** images, the built-in Targa loader and saver "$Targa" and the PNG loader
** and saver "PNG" (over libpng); the image system
** (start-up, settings, the format registry, the "images" port), loading and
** saving through the loader and saver servers with the load limit, the
** three image caches, image stacks, and image attributes and value ranges.
** Colour management is in colormgmt.h.
**
** An image is a reference-counted component object that answers the image
** interface: its size, its pixel format, one pixel and one line, in any
** pixel format the caller asks for.  Writable images answer the writable
** image interface too.  Callers hold interface pointers (Image is the image
** interface) and give them back with XObjectRelease.
**
** Pixel formats: the low three bits are the channel count (1 grey, 3 red,
** green, blue, 4 with alpha); the bit 8 marks 32-bit float channels
** (otherwise one unsigned byte each); the bit 0x100 marks an indexed image,
** whose pixels are indices into a colour map of the format without it.
** Only the six codes below (and, for indexed images, the same with 0x100)
** exist: any other code is refused with 0x80000003.  Byte channels run 0 to
** 255, float channels nominally 0.0 to 1.0; no gamma or colour-space step is
** taken anywhere: byte to float multiplies by the float 1/255, float to byte
** rounds clamp(x, 0, 1) x 255 half away from zero (NaN gives 0).  Grey from
** colour weighs red, green and blue 77, 150 and 29 (sum 256): bytes
** (r 77 + g 150 + b 29) >> 8, floats (r 77 + g 150 + b 29) x 0.00390625.
** Every format converts into every other; a pixel converts exactly as a
** line of one pixel does.
**
** Plain images ("image.direct") keep their rows in blocks of at least 4096
** bytes reached through a row table: rows of one image are not contiguous
** in general.  Images take no locks: several threads may read one image at
** once; writers of one image must keep to disjoint lines.
**
** Failures travel by checkpoints: functions documented as raising pass
** their failure to the caller's frame; the calling thread must own a
** checkpoint block, and the functions that work on several threads or use
** the scratch lines need a thread record of the thread layer (the main
** thread after MTStartup, or a thread the thread layer started).
*/
#ifndef BREVIK_IMAGE_H
#define BREVIK_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/cache.h"
#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/export.h"
#include "brevik/ord.h"
#include "brevik/plug.h"
#include "brevik/xcom.h"

/* ---- Pixel formats -------------------------------------------------------- */

typedef int32_t ImagePixelFormat;

#define IMAGE_GREY    1
#define IMAGE_RGB     3
#define IMAGE_RGBA    4
#define IMAGE_GREYFP  9
#define IMAGE_RGBFP   11
#define IMAGE_RGBAFP  12
#define IMAGE_INDEXED 0x100

#define IMAGE_CHANNELS_MASK 7   /* the channel count of a format */
#define IMAGE_FLOAT_BIT     8   /* float channels */

/* ---- Identifiers ---------------------------------------------------------- */

#define IMAGE_IID_TEXT             "469AFBB8-E6A2-4D88-9C39-5430CA72E404" /* "image" */
#define WRITABLEIMAGE_IID_TEXT     "8F9CF293-B6F9-498E-A124-6704E2C24662"
#define IMAGESPAN_IID_TEXT         "370ABB2F-119E-4EEC-98F8-03388ABE7D2C"
#define IMAGEDIRECT_IID_TEXT       "1AFCD912-BBC8-4DD0-BAA5-6E9163814DC4"
#define INDEXEDIMAGE_IID_TEXT      "08CAE3BC-ED69-4EC4-9D7D-BBDBE4E35343"
#define WRITABLEINDEXED_IID_TEXT   "D59C5E09-779E-445B-B317-282630CB6BD5"
#define LAYEREDIMAGE_IID_TEXT      "8523ECC4-B8B3-4C6E-8F14-A1D2D01E8038" /* "layeredimage" */
#define WRITABLELAYERED_IID_TEXT   "79D28886-9652-4A76-9AA7-1B1E4D553DCD"
#define TILEIMAGE_IID_TEXT         "BD12D6C3-C08F-4AD1-A080-399F958D28C0"
#define LEVELSAMPLER_IID_TEXT      "79A6EA0E-9589-4D03-880C-C06A6EC6CF7D"
#define IMAGELOADTARGET_IID_TEXT   "1034861C-78C4-4BEC-9588-F1D3C0B0401A"
#define IMAGEOLDTARGET_IID_TEXT    "9F124A7B-DFC7-42E6-977B-71AE2E33B017"
#define IMAGESERVICE_IID_TEXT      "03A7D258-397C-4D92-B3AF-695AD676FCF9"
#define IMAGEBLOCKCODEC_IID_TEXT   "7960B5BA-70D3-4FAD-8CA1-BD30A7938554" /* "imageBlockCodec" */
#define IMAGESTACKPATH_IID_TEXT    "FB00C87C-5A34-4B45-B0E8-998926C79DC4"
#define IMAGEMETRICSPATH_IID_TEXT  "0D2CA8D8-66A9-45A0-AAE6-8364D903AFDA"
#define MOVIE_IID_TEXT             "B7BD9F49-9400-45F1-ADEE-BFE82A1C4A65" /* "movie" */

#define IMAGE_ALIAS           "image"
#define LAYEREDIMAGE_ALIAS    "layeredimage"
#define IMAGEBLOCKCODEC_ALIAS "imageBlockCodec"
#define MOVIE_ALIAS           "movie"

/*
** The "movie" interface of a movie server's instance, after the system's
** three slots: 3 open (path, width, height), 4 set the frame rate (frames a
** second), 5 add a frame (an image whose lines the movie reads before the
** call returns), 6 close, 7 hand over the scene's timing object.  Each
** answers 0 or a failure code.  Not yet complete: no movie server is built
** yet; these are the slots the render driver calls.
*/
#define MOVIE_SLOT_OPEN      3
#define MOVIE_SLOT_FRAMERATE 4
#define MOVIE_SLOT_ADDFRAME  5
#define MOVIE_SLOT_CLOSE     6
#define MOVIE_SLOT_TIMING    7

/* The built-in Targa loader and saver, and the default image format. */
#define IMAGE_TARGA_FORMAT "$Targa"
/* The built-in PNG loader and saver (8 bits a channel: grey, RGB, RGBA). */
#define IMAGE_PNG_FORMAT "PNG"

/*
** The built-in loader of photometric files (IESNA LM-63 luminaire files,
** type C): an image of PHOTOMETRY_IMAGE_WIDTH x PHOTOMETRY_IMAGE_HEIGHT
** single-channel floats (IMAGE_GREYFP) of the luminaire's intensity by
** direction over its mean, column x at the horizontal angle (x + 0.5)
** degrees from the length axis, row y at the vertical angle (y + 0.5) / 2
** degrees from the nadir; its "float" attributes "LightMap.Lumens" (the
** flux), "Luminaire.Width" and "Luminaire.Height" (the luminous opening
** across and along the length axis, in metres).  A file it does not take
** is refused with PHOTOMETRY_E_FORMAT (photometry.cpp says which).
*/
#define IMAGE_IES_FORMAT "IES"
#define PHOTOMETRY_IMAGE_WIDTH 360
#define PHOTOMETRY_IMAGE_HEIGHT 360
#define PHOTOMETRY_E_FORMAT ((KxResult)0x842D0001u)

/* A coordinate or index out of range. */
#define IMAGE_E_RANGE ((KxResult)0x80000015u)

/* Result codes of the Targa reader. */
#define TARGA_E_OPEN   ((KxResult)0x842C0001u) /* the file cannot be opened */
#define TARGA_E_HEADER ((KxResult)0x842C0002u) /* the header is refused */

/* An image: its image interface pointer.  A layered image: its layered
** image interface pointer. */
typedef XObject Image;
typedef XObject LayeredImage;

/*
** Image interface (IMAGE_IID_TEXT), slots after query, add reference and
** release:
**   3 size (int32_t *width, int32_t *height), no result
**   4 format () -> ImagePixelFormat
**   5 get pixel (uint32_t x, uint32_t y, ImagePixelFormat, void *out)
**     -> KxResult: one pixel in the asked format; 0x80000015 outside the
**     image, 0x80000003 for a format that does not exist
**   6 get line (uint32_t y, ImagePixelFormat, void *buffer) -> the line in
**     the asked format: either the image's own memory (valid until the image
**     changes or goes) or the caller's buffer, which holds width pixels of
**     the format; null on failure (a row outside the image among them)
*/
#define IMAGE_SLOT_SIZE     3
#define IMAGE_SLOT_FORMAT   4
#define IMAGE_SLOT_GETPIXEL 5
#define IMAGE_SLOT_GETLINE  6

typedef void (*ImageSizeFunc)(XObject self, int32_t *width, int32_t *height);
typedef ImagePixelFormat (*ImageFormatFunc)(XObject self);
typedef KxResult (*ImageGetPixelFunc)(XObject self, uint32_t x, uint32_t y,
                                      ImagePixelFormat format, void *out);
typedef void *(*ImageGetLineFunc)(XObject self, uint32_t y, ImagePixelFormat format, void *buffer);

/*
** Writable image interface (WRITABLEIMAGE_IID_TEXT):
**   3 size, 4 format (as above)
**   5 add attribute (const char *name, const char *typeName, int32_t *index)
**   6 set pixel (uint32_t x, uint32_t y, ImagePixelFormat, const void *pixel)
**   7 set line (uint32_t y, ImagePixelFormat, const void *data): width pixels
*/
#define WRITABLE_SLOT_ADDATTR  5
#define WRITABLE_SLOT_SETPIXEL 6
#define WRITABLE_SLOT_SETLINE  7

typedef KxResult (*ImageAddAttrFunc)(XObject self, const char *name, const char *typeName,
                                     int32_t *index);
typedef KxResult (*ImageSetPixelFunc)(XObject self, uint32_t x, uint32_t y,
                                      ImagePixelFormat format, const void *pixel);
typedef KxResult (*ImageSetLineFunc)(XObject self, uint32_t y, ImagePixelFormat format,
                                     const void *data);

/*
** Image span interface (IMAGESPAN_IID_TEXT), plain images only:
**   3 get span (uint32_t y, uint32_t x0, uint32_t x1, float *out): pixels
**     x0 to x1 - 1 of line y as IMAGE_RGBAFP
**   4 put span (uint32_t y, uint32_t x0, uint32_t x1, ImagePixelFormat,
**     const void *data): stores x1 - x0 pixels of the format at x0
** Both answer 0x80000015 when x0 >= width, x1 > width, x1 < x0 or
** y >= height.
*/
#define SPAN_SLOT_GET 3
#define SPAN_SLOT_PUT 4

typedef KxResult (*ImageGetSpanFunc)(XObject self, uint32_t y, uint32_t x0, uint32_t x1,
                                     float *out);
typedef KxResult (*ImagePutSpanFunc)(XObject self, uint32_t y, uint32_t x0, uint32_t x1,
                                     ImagePixelFormat format, const void *data);

/*
** The storage of rows shared by plain and indexed images: the row table (one
** pointer per row), the width in elements, the height, the bytes per
** element and per row, and for indexed images the bits per index and the
** index mask.  Rows come in blocks of k consecutive rows, k the smallest
** power of two with k x rowBytes >= 4096 or k >= height.
*/
typedef struct ImageRowStore {
  uint8_t **rows;
  int32_t width;
  int32_t height;
  uint64_t bytesPerElement;
  uint64_t rowBytes;
  int32_t bitsPerIndex;
  int32_t indexMask;
} ImageRowStore;

/* The record of a plain image (ImageRawPointer). */
typedef struct DirectImageData {
  ImageRowStore store;
  ImagePixelFormat format;
  float rangeMin;          /* the cached value range (0 and 1 at creation) */
  float rangeMax;
  int32_t rangeSet;
  int32_t rangeKnown;
  int32_t rangeX0, rangeY0, rangeX1, rangeY1; /* the region the range covers */
  XObject attributes;      /* the attribute block */
  /* Instances (imgedit.h): the parent (one reference) and the edit grid,
  ** null for an ordinary image; the change rectangle (-1 unset) and the
  ** batch depth of every plain image. */
  XObject parent;
  struct EditGrid *editGrid;
  int32_t changeX0, changeY0, changeX1, changeY1;
  int32_t batchDepth;
} DirectImageData;

/* ---- Indexed images -------------------------------------------------------
**
** Indexed image interface (INDEXEDIMAGE_IID_TEXT):
**   3 size, 4 format (the map format | 0x100)
**   5 map size (int32_t *count): the index mask + 1
**   6 get index (uint32_t x, uint32_t y, uint32_t *index)
**   7 get map entry (uint32_t index, ImagePixelFormat, void *out)
** Writable indexed image interface (WRITABLEINDEXED_IID_TEXT):
**   3 size, 4 format, 5 add attribute (as the writable image interface)
**   6 set index (uint32_t x, uint32_t y, uint32_t index): the low bits that
**     fit the index width are stored
**   7 set map entry (uint32_t index, ImagePixelFormat, const void *pixel)
** Coordinates are accepted while (x x bits) / 8 is below the row bytes and
** y below the height; map entries while the index is at most the mask;
** otherwise 0x80000015 and nothing is written.
*/
#define INDEXED_SLOT_MAPSIZE  5
#define INDEXED_SLOT_GETINDEX 6
#define INDEXED_SLOT_GETMAP   7
#define WINDEXED_SLOT_SETINDEX 6
#define WINDEXED_SLOT_SETMAP   7

typedef KxResult (*IndexedMapSizeFunc)(XObject self, int32_t *count);
typedef KxResult (*IndexedGetIndexFunc)(XObject self, uint32_t x, uint32_t y, uint32_t *index);
typedef KxResult (*IndexedGetMapFunc)(XObject self, uint32_t index, ImagePixelFormat format,
                                      void *out);
typedef KxResult (*IndexedSetIndexFunc)(XObject self, uint32_t x, uint32_t y, uint32_t index);
typedef KxResult (*IndexedSetMapFunc)(XObject self, uint32_t index, ImagePixelFormat format,
                                      const void *pixel);

/* ---- Layered images -------------------------------------------------------
**
** Layered image interface (LAYEREDIMAGE_IID_TEXT); every per-layer slot
** answers 0x80000000 for a layer index at or past the count:
**   3 size (int32_t *width, int32_t *height)     4 layer count () -> int32_t
**   5 layer image (int32_t index, Image *out): one reference for the caller
**   6 layer name (int32_t index, const char **out): null when none
**   7 layer kind (int32_t index, int32_t *code, const char **text): "" when none
**   8 layer offset (int32_t index, int32_t *x, int32_t *y)
**   9 layer blend (int32_t index, float *opacity, int32_t *mode)
**   10 channel name (int32_t index, int32_t channel, const char **out):
**      channel above 3 answers 0x80000000
**   11 layer property (int32_t index, int32_t *out), -1 at creation
**   12 layer property (int32_t index, int32_t *out), 0 at creation
** Writable layered image interface (WRITABLELAYERED_IID_TEXT):
**   3 add layer (Image image or null, const char *name or null,
**     const char *const *channelNames or null): 0, or 0x80000000 when a
**     failure was raised
**   4 set layer kind (int32_t index, int32_t code, const char *text): a null
**     or empty text clears it
**   5 set layer offset (int32_t index, int32_t x, int32_t y)
**   6 set layer opacity (int32_t index, float opacity)
**   7 add attribute (const char *name, const char *typeName, int32_t *index)
*/
#define LAYERED_SLOT_SIZE     3
#define LAYERED_SLOT_COUNT    4
#define LAYERED_SLOT_IMAGE    5
#define LAYERED_SLOT_NAME     6
#define LAYERED_SLOT_KIND     7
#define LAYERED_SLOT_OFFSET   8
#define LAYERED_SLOT_BLEND    9
#define LAYERED_SLOT_CHANNEL  10
#define LAYERED_SLOT_PROPA    11
#define LAYERED_SLOT_PROPB    12
#define WLAYERED_SLOT_ADD     3
#define WLAYERED_SLOT_KIND    4
#define WLAYERED_SLOT_OFFSET  5
#define WLAYERED_SLOT_OPACITY 6
#define WLAYERED_SLOT_ADDATTR 7

typedef KxResult (*LayeredSizeFunc)(XObject self, int32_t *width, int32_t *height);
typedef int32_t (*LayeredCountFunc)(XObject self);
typedef KxResult (*LayeredImageFunc)(XObject self, int32_t index, Image *out);
typedef KxResult (*LayeredTextFunc)(XObject self, int32_t index, const char **out);
typedef KxResult (*LayeredKindFunc)(XObject self, int32_t index, int32_t *code, const char **text);
typedef KxResult (*LayeredOffsetFunc)(XObject self, int32_t index, int32_t *x, int32_t *y);
typedef KxResult (*LayeredBlendFunc)(XObject self, int32_t index, float *opacity, int32_t *mode);
typedef KxResult (*LayeredChannelFunc)(XObject self, int32_t index, int32_t channel,
                                       const char **out);
typedef KxResult (*LayeredPropFunc)(XObject self, int32_t index, int32_t *out);
typedef KxResult (*LayeredAddFunc)(XObject self, Image image, const char *name,
                                   const char *const *channelNames);
typedef KxResult (*LayeredSetKindFunc)(XObject self, int32_t index, int32_t code, const char *text);
typedef KxResult (*LayeredSetOffsetFunc)(XObject self, int32_t index, int32_t x, int32_t y);
typedef KxResult (*LayeredSetOpacityFunc)(XObject self, int32_t index, float opacity);

/* ---- Tile images and level samplers --------------------------------------
**
** Tile image interface (TILEIMAGE_IID_TEXT), made by loaders outside this
** library:
**   3 level count () -> int32_t
**   4 make tile (int32_t level, int32_t column, int32_t row, XObject *out):
**     the object answers the image interface
**   5 tile size (int32_t level, int32_t *width, int32_t *height)
**   6 level size (int32_t level, int32_t *width, int32_t *height,
**     int32_t *across, int32_t *down)
**   7 determine tile (int32_t level, int32_t x, int32_t y, int32_t *column,
**     int32_t *row)
**   8 determine pixel (int32_t level, int32_t x, int32_t y, int32_t *tileX,
**     int32_t *tileY)
** Level sampler interface (LEVELSAMPLER_IID_TEXT); querying a tile image
** for it gives a view whose level L is the tile image's level
** (count - 1 - L):
**   3 level count () -> int32_t
**   4 level size (int32_t level, int32_t *width, int32_t *height)
**   5 sample points (int32_t level, ImageSamplePoint *points, int32_t count):
**     each point's output gets an IMAGE_RGBAFP pixel
**   6 sample one (int32_t level, int32_t x, int32_t y, ImagePixelFormat,
**     void *out)
**   7 get line (int32_t level, int32_t y, float *buffer) -> the buffer
**     filled with the level's line as IMAGE_RGBAFP, or null
*/
#define TILE_SLOT_COUNT    3
#define TILE_SLOT_MAKE     4
#define TILE_SLOT_TILESIZE 5
#define TILE_SLOT_LEVEL    6
#define TILE_SLOT_TILE     7
#define TILE_SLOT_PIXEL    8
#define SAMPLER_SLOT_COUNT  3
#define SAMPLER_SLOT_SIZE   4
#define SAMPLER_SLOT_POINTS 5
#define SAMPLER_SLOT_ONE    6
#define SAMPLER_SLOT_LINE   7

typedef struct ImageSamplePoint {
  int32_t x;
  int32_t y;
  float *out; /* four floats */
} ImageSamplePoint;

typedef int32_t (*TileCountFunc)(XObject self);
typedef KxResult (*TileMakeFunc)(XObject self, int32_t level, int32_t column, int32_t row,
                                 XObject *out);
typedef KxResult (*TileSizeFunc)(XObject self, int32_t level, int32_t *width, int32_t *height);
typedef KxResult (*TileLevelFunc)(XObject self, int32_t level, int32_t *width, int32_t *height,
                                  int32_t *across, int32_t *down);
typedef KxResult (*TileWhereFunc)(XObject self, int32_t level, int32_t x, int32_t y, int32_t *a,
                                  int32_t *b);
typedef int32_t (*SamplerCountFunc)(XObject self);
typedef KxResult (*SamplerSizeFunc)(XObject self, int32_t level, int32_t *width, int32_t *height);
typedef KxResult (*SamplerPointsFunc)(XObject self, int32_t level, ImageSamplePoint *points,
                                      int32_t count);
typedef KxResult (*SamplerOneFunc)(XObject self, int32_t level, int32_t x, int32_t y,
                                   ImagePixelFormat format, void *out);
typedef float *(*SamplerLineFunc)(XObject self, int32_t level, int32_t y, float *buffer);

/* ---- Pixel filters (filter images) ----------------------------------------
**
** The pixel filter of an image stack's filter node, as filter images call
** it; all pixels are IMAGE_RGBAFP:
**   6 filter one pixel (const float in[4], float out[4])
**   7 filter a line (const float *in, float *out, int32_t count)
*/
#define PIXELFILTER_SLOT_PIXEL 6
#define PIXELFILTER_SLOT_LINE  7

typedef KxResult (*PixelFilterPixelFunc)(XObject self, const float *in, float *out);
typedef KxResult (*PixelFilterLineFunc)(XObject self, const float *in, float *out, int32_t count);

/* ---- Load targets, the image service and incremental images --------------
**
** Load target interface (IMAGELOADTARGET_IID_TEXT), what an image loader
** reports to while it recognises a file; every slot answers 0:
**   3 set metrics (ImagePixelFormat, int32_t width, int32_t height)
**   4 set map size (int32_t count): non-zero makes an indexed image
**   5 set colour-space hint (int32_t)
**   6 set colour-space name (const char *): at most 511 bytes kept
** The older interface IMAGEOLDTARGET_IID_TEXT offers slots 3 and 4 alike.
*/
#define LOADTARGET_SLOT_METRICS 3
#define LOADTARGET_SLOT_MAPSIZE 4
#define LOADTARGET_SLOT_HINT    5
#define LOADTARGET_SLOT_NAME    6

typedef KxResult (*LoadTargetMetricsFunc)(XObject self, ImagePixelFormat format, int32_t width,
                                          int32_t height);
typedef KxResult (*LoadTargetIntFunc)(XObject self, int32_t value);
typedef KxResult (*LoadTargetNameFunc)(XObject self, const char *name);

/* The record of a load target, in this order. */
typedef struct ImageLoadTargetRecord {
  ImagePixelFormat format;
  int32_t width;
  int32_t height;
  int32_t mapSize;      /* 0: not indexed */
  int32_t colorHint;
  char colorName[512];
} ImageLoadTargetRecord;

/*
** Image service interface (IMAGESERVICE_IID_TEXT) of the "global" object;
** each slot catches its own failures and answers their code:
**   3 reserved: 0x80000001
**   4 create (int32_t width, int32_t height, ImagePixelFormat,
**     int32_t mapSize, Image *out): indexed when mapSize is not 0
**   5 duplicate (XObject object, ImagePixelFormat, Image *out)
**   6 load (const char *file, Image *out): 0x80000000 when nothing loaded
**   7 save (XObject object, const char *format, const char *file,
**     XObject monitor or null): ImageSave2's result
**   8 resample (XObject destination, XObject source, int32_t mode)
**   9 composite (XObject destination, XObject image, const float *params):
**     params[0], params[1] the offset of the image
**   10 draw line (XObject image, const float *from, const float *to,
**      const float *colour)
**   11 black-body colour (float kelvin, float *rgb)
**   12 colour temperature (const float *rgb, float *kelvin)
**   13 simple crop (XObject image, double x, double y, double width,
**      double height, Image *out)
**   14 read pixels (XObject object, ImagePixelFormat, void *buffer): every
**      line top to bottom, packed
**   15 load without cache (const char *file, Image *out)
*/
#define IMAGESVC_SLOT_CREATE     4
#define IMAGESVC_SLOT_DUPLICATE  5
#define IMAGESVC_SLOT_LOAD       6
#define IMAGESVC_SLOT_SAVE       7
#define IMAGESVC_SLOT_RESAMPLE   8
#define IMAGESVC_SLOT_COMPOSITE  9
#define IMAGESVC_SLOT_DRAWLINE   10
#define IMAGESVC_SLOT_BLACKBODY  11
#define IMAGESVC_SLOT_COLORTEMP  12
#define IMAGESVC_SLOT_CROP       13
#define IMAGESVC_SLOT_READPIXELS 14
#define IMAGESVC_SLOT_LOADNC     15

typedef KxResult (*ImageSvcCreateFunc)(XObject self, int32_t width, int32_t height,
                                       ImagePixelFormat format, int32_t mapSize, Image *out);
typedef KxResult (*ImageSvcDuplicateFunc)(XObject self, XObject object, ImagePixelFormat format,
                                          Image *out);
typedef KxResult (*ImageSvcLoadFunc)(XObject self, const char *file, Image *out);
typedef KxResult (*ImageSvcSaveFunc)(XObject self, XObject object, const char *format,
                                     const char *file, XObject monitor);
typedef KxResult (*ImageSvcResampleFunc)(XObject self, XObject destination, XObject source,
                                         int32_t mode);
typedef KxResult (*ImageSvcCompositeFunc)(XObject self, XObject destination, XObject image,
                                          const float *params);
typedef KxResult (*ImageSvcDrawLineFunc)(XObject self, XObject image, const float *from,
                                         const float *to, const float *colour);
typedef KxResult (*ImageSvcBlackbodyFunc)(XObject self, float kelvin, float *rgb);
typedef KxResult (*ImageSvcColorTempFunc)(XObject self, const float *rgb, float *kelvin);
typedef KxResult (*ImageSvcCropFunc)(XObject self, XObject image, double x, double y,
                                     double width, double height, Image *out);
typedef KxResult (*ImageSvcReadPixelsFunc)(XObject self, XObject object, ImagePixelFormat format,
                                           void *buffer);

/*
** The line producer of an incremental image: line y in the image's own
** format (the pointer stays the producer's), null on failure.  The end
** callback gets the user data at the image's last release.
*/
typedef void *(*ImageLineProducer)(void *data, ImagePixelFormat format, int32_t y);
typedef void (*ImageEndFunc)(void *data);

/*
** The description of an image file or an image-stack result; its layout is
** fixed (callers in other libraries allocate it).
*/
typedef struct ImageMetrics {
  int32_t width;
  int32_t height;
  ImagePixelFormat format;   /* with IMAGE_INDEXED when it loads indexed */
  double pixelAspect;
  char fileName[512];
  char formatName[512];
  int32_t layer;             /* -1 for a whole file */
  int32_t colorHint;
  char colorName[512];
  char storePath[512];
  char storeKey[768];
} ImageMetrics;

/*
** The events of the global port "images": the data word is the address of
** an ImageEvent, which holds one reference on the image for the delivery.
** Events raised on the main thread are delivered at once; those raised on
** another thread are queued and delivered when the main thread processes
** the queued port events (PortProcessQueued).
*/
typedef struct ImageEvent {
  Image image;
  int32_t x0, y0, x1, y1;
} ImageEvent;

#define IMAGE_PORT "images"
#define IMAGE_EVENT_CHANGED  1 /* the pixels of the rectangle changed */
#define IMAGE_EVENT_EDITEND  2 /* the editing of the image ended (rectangle 0) */
#define IMAGE_EVENT_UNCACHED 3 /* the image left an image cache (rectangle 0) */
#define IMAGE_EVENT_REFRESH  4 /* resolution-dependent data must be made again */

/*
** The entry of a slot of the image caches ("imageStack", "imageLoader",
** "imageEdit").  Its fields are read and changed under the image system's
** entry lock only.  images holds Image pointers with one reference each
** (the getters hand out the first); the entry owns layered (one reference)
** and target (a heap copy).  cost is the slot's state word, size the bytes
** accounted to it.
*/
typedef struct ImageCacheEntry {
  CacheSlot *slot;           /* the slot that holds the entry (no reference) */
  ImageMetrics metrics;
  Ord images;
  LayeredImage layered;
  char *target;              /* the document the edited image belongs to */
  int32_t cost;
  uint64_t size;
  uint32_t invalid;          /* the images are stale */
  uint32_t metricsValid;     /* metrics holds real metrics */
} ImageCacheEntry;

/* The image caches' names. */
#define IMAGE_STACK_CACHE  "imageStack"
#define IMAGE_LOAD_CACHE   "imageLoader"
#define IMAGE_EDIT_CACHE   "imageEdit"
#define IMAGE_TILE_CACHE   "imageTile"

/* The longest cache key kept (bytes, without the terminator), and the
** longest text compared by the pattern and target functions. */
#define IMAGE_KEY_MAX     4095
#define IMAGE_PATTERN_MAX 511

/*
** The image stack paths: every node's object is asked for these two
** interfaces (a node without one skips that step).
** Image path (IMAGESTACKPATH_IID_TEXT):
**   3 mode (Image source) -> int32_t: for a filter node, 1 lazy per pixel,
**     2 immediate, 3 lazy per line; any other value: no image
**   4 generate (int32_t width, int32_t height, int32_t reserved, XObject
**     *out) -> KxResult: a base node's image at (about) that size, one
**     reference in *out (an object with the image interface)
**   5 apply (int32_t reserved, Image source, Image *out) -> KxResult: a
**     filter node in mode 2, the filtered image (one reference)
**   6 filter pixel (const float in[4], float out[4]) -> KxResult
**   7 filter line (const float *in, float *out, int32_t count) -> KxResult
**     (IMAGE_RGBAFP pixels; modes 1 and 3)
** Metrics path (IMAGEMETRICSPATH_IID_TEXT):
**   3 base metrics (ImageMetrics *out) -> KxResult
**   4 adjust metrics (ImageMetrics *inout) -> KxResult: the source's
**     metrics changed into those of the filter's result
*/
#define STACKPATH_SLOT_MODE     3
#define STACKPATH_SLOT_GENERATE 4
#define STACKPATH_SLOT_APPLY    5
#define STACKPATH_SLOT_PIXEL    6
#define STACKPATH_SLOT_LINE     7
#define METRICSPATH_SLOT_BASE   3
#define METRICSPATH_SLOT_ADJUST 4

typedef int32_t (*StackPathModeFunc)(XObject self, Image source);
typedef KxResult (*StackPathGenerateFunc)(XObject self, int32_t width, int32_t height,
                                          int32_t reserved, XObject *out);
typedef KxResult (*StackPathApplyFunc)(XObject self, int32_t reserved, Image source, Image *out);
typedef KxResult (*ImageMetricsPathFunc)(XObject self, ImageMetrics *metrics);

/* The stack type of image stacks. */
#define IMAGE_STACK_TYPE "imageStack"

/* Resample modes. */
#define IMAGE_RESAMPLE_POINT    0
#define IMAGE_RESAMPLE_BOX      1
#define IMAGE_RESAMPLE_GAUSSIAN 2

/* Blend modes. */
#define IMAGE_BLEND_NORMAL     0
#define IMAGE_BLEND_ERASE      1
#define IMAGE_BLEND_ADD        2
#define IMAGE_BLEND_SUBTRACT   3
#define IMAGE_BLEND_DIFFERENCE 4
#define IMAGE_BLEND_MULTIPLY   5
#define IMAGE_BLEND_SCREEN     6
#define IMAGE_BLEND_OVERLAY    7
#define IMAGE_BLEND_SOFTLIGHT  8
#define IMAGE_BLEND_HARDLIGHT  9
#define IMAGE_BLEND_DARKEN     10
#define IMAGE_BLEND_LIGHTEN    11
#define IMAGE_BLEND_DODGE      12
#define IMAGE_BLEND_BURN       13
#define IMAGE_BLEND_SCREEN2    14
#define IMAGE_BLEND_COPY       15
#define IMAGE_BLEND_ADDITIVE   16

BREVIK_BEGIN_DECLS

/* ---- Start and stop --------------------------------------------------------
**
** ImageStartup: counted start; the first call starts the stream system, the
** math library, the thread layer, the plug-in host, the caches and the log,
** registers the aliases "image", "movie", "layeredimage" and
** "imageBlockCodec" (each its own class, as the indexed image interface
** is), adds the two image-stack paths to the stack type "imageStack",
** defines the object types of every image kind, the load target and the
** image service of "global", the value type "image", the file-type
** providers of movies and of floating-point images ("image_float", and
** "movie", "movie_st", "movie_nost"), the scratch line pools and the
** resample lock, registers the Targa loader and saver "$Targa", makes the
** caches "imageStack", "imageLoader", "imageEdit" (no memory limit) and
** "imageTile" (the tile limit), the locks, the 1 x 1 placeholder image, the
** log subsystem "Image" and the port "images".  1 when up (also on later
** calls); 0 when the first start failed: what it made is undone and the
** count goes back to 0, so a later call tries again.
** ImageShutdown: the call that brings the count to 0 frees the resample
** weight cache (logging "resample cache: gen=%d, hit=%d, miss=%d\n" at level
** 3), the pools, the codec instance and the locks, drops the data of every
** slot of the four caches (the caches stay), drops the events of "images"
** still queued, releases the placeholder and stops what ImageStartup
** started.  Settings keep their values.
*/
BREVIK_API int32_t ImageStartup(void);
BREVIK_API void ImageShutdown(void);

/*
** Settings (process-wide, no lock; they survive a shut-down):
** ImageGetDefaultFormat / ImageSetDefaultFormat: the default image format
**   ("$Targa" at first), the format recorded for files whose loader names
**   none; the setter copies at most 511 bytes (null is ignored).
** VideoGetDefaultFormat / VideoSetDefaultFormat: "pyFFMPEGMov" at first,
**   kept for callers, the same way.
** ImageSetIsLoadLimited / ImageGetIsLoadLimited (0 at first) and
**   ImageSetLoadLimit / ImageGetLoadLimit (4096 at first): with the flag
**   set and a limit L above 0, a loaded image of more than L x L pixels is
**   scaled down to about L x L pixels, keeping its aspect.
** ImageGetTileLimit / ImageSetTileLimit: the bytes the tile cache keeps
**   (268435456.0 at first); the setter also sets the tile cache's maximum
**   (a value below 0 or not a number is taken as 0, none).
** ImageGetDefaultAA / ImageSetDefaultAA: 1 at first, kept for callers.
*/
BREVIK_API const char *ImageGetDefaultFormat(void);
BREVIK_API void ImageSetDefaultFormat(const char *name);
BREVIK_API const char *VideoGetDefaultFormat(void);
BREVIK_API void VideoSetDefaultFormat(const char *name);
BREVIK_API void ImageSetIsLoadLimited(int32_t flag);
BREVIK_API int32_t ImageGetIsLoadLimited(void);
BREVIK_API void ImageSetLoadLimit(int32_t limit);
BREVIK_API int32_t ImageGetLoadLimit(void);
BREVIK_API double ImageGetTileLimit(void);
BREVIK_API void ImageSetTileLimit(double bytes);
BREVIK_API int32_t ImageGetDefaultAA(void);
BREVIK_API void ImageSetDefaultAA(int32_t value);

/*
** The format registry (the plug-in host's lists; the reserved pointers are
** not used):
** ImageNumFormats: the savers whose output class is "image".
** ImageFormatUserName / ImageFormatName: the user name / server name of
**   saver format index of that class; "(none)" / null out of range.
** ImageFormatIndex: the index of the saver format name, -1 when absent.
** VideoNumFormats, VideoFormatUserName, VideoFormatName, VideoFormatIndex:
**   the same over the servers of class "movie".
*/
BREVIK_API int32_t ImageNumFormats(void);
BREVIK_API const char *ImageFormatUserName(void *reserved, int32_t index);
BREVIK_API const char *ImageFormatName(void *reserved, int32_t index);
BREVIK_API int32_t ImageFormatIndex(const char *name);
BREVIK_API int32_t VideoNumFormats(void);
BREVIK_API const char *VideoFormatUserName(void *reserved, int32_t index);
BREVIK_API const char *VideoFormatName(void *reserved, int32_t index);
BREVIK_API int32_t VideoFormatIndex(const char *name);

/*
** The placeholder image: the 1 x 1 IMAGE_RGBA image (all zero) that image
** stacks hand out when nothing could be made; null while the image system
** is down.  No reference for the caller.
*/
BREVIK_API Image ImagePlaceholder(void);

/*
** Test hook: the number of processors that ImageMerge and ImageResample
** split their work for (0, the default: the machine's).
*/
BREVIK_API void ImageTestSetProcessors(int32_t count);

/* Test hook: the weight-table cache's tables made into empty slots, hits
** and misses since ImageStartup. */
BREVIK_API void ImageTestResampleCounters(int32_t *generated, int32_t *hits, int32_t *misses);

/* ---- Image objects ---------------------------------------------------------
**
** ImageCreate: a plain image (image interface, one reference), rows not
** cleared.  The indexed flag of format is dropped.  0x80000003 for a width
** or height below 1 and for a format that does not exist (after the line
** "#[fail] <image>:%d Unknown pixel format, cannot continue! \n" at level
** 1); 0x80000002 when the rows cannot be had; each raised, null returned.
*/
BREVIK_API Image ImageCreate(ImagePixelFormat format, int32_t width, int32_t height);

/* Direct calls of the image interface's slots. */
BREVIK_API void ImageGetSize(Image image, int32_t *width, int32_t *height);
BREVIK_API int32_t ImageWidth(Image image);
BREVIK_API int32_t ImageHeight(Image image);
BREVIK_API ImagePixelFormat ImageGetFormat(Image image);
BREVIK_API KxResult ImageGetPixel(Image image, uint32_t x, uint32_t y, ImagePixelFormat format,
                                  void *out);
BREVIK_API void *ImageDataLine(Image image, uint32_t y, ImagePixelFormat format, void *buffer);

/*
** ImageSetPixel: writable slot 6, its result.  ImageSetLine: writable slot
** 7; a failure code is raised.  Both take the writable interface.
*/
BREVIK_API KxResult ImageSetPixel(XObject writable, uint32_t x, uint32_t y,
                                  ImagePixelFormat format, const void *pixel);
BREVIK_API void ImageSetLine(XObject writable, uint32_t y, ImagePixelFormat format,
                             const void *data);

/* ImageObjToImageID: the object's image interface (one reference) or null;
** the caller's reference to object is consumed either way. */
BREVIK_API Image ImageObjToImageID(XObject object);

/*
** ImageToWritable: the writable indexed interface, else the writable layered
** interface, else the writable image interface of the image (one
** reference); raises 0x80000004 when it has none.
*/
BREVIK_API XObject ImageToWritable(Image image);

/* ImageIsOpaque: 0 for a plain image (its storage may be addressed), else 1. */
BREVIK_API int32_t ImageIsOpaque(XObject object);

/*
** ImageRawPointer: the record of a plain image; null for any other object.
** ImageRawPixel: the address of pixel (x, y), which must lie in the image.
*/
BREVIK_API DirectImageData *ImageRawPointer(Image image);
BREVIK_API void *ImageRawPixel(DirectImageData *data, uint32_t x, uint32_t y);

/*
** Whole images (failures raised):
** ImageClear: every line of the writable image set to zero bytes.
** ImageSet: every pixel set to the four floats (IMAGE_RGBAFP).
** ImageCopy: destination (a plain image, else 0x80000003) takes the
** source's size and format when they differ, then ImageConvert.
*/
BREVIK_API void ImageClear(Image image);
BREVIK_API void ImageSet(Image image, const float pixel[4]);
BREVIK_API void ImageCopy(Image destination, Image source);

/* ---- Conversion -----------------------------------------------------------
**
** ImageLineTranslate: count pixels of srcFormat at source as dstFormat into
** destination (which may overlap the source).  The channels change first,
** in the source's number type, then the number type.  Equal formats, an
** unknown format or an indexed one: nothing is done.
*/
BREVIK_API void ImageLineTranslate(const void *source, void *destination,
                                   ImagePixelFormat srcFormat, ImagePixelFormat dstFormat,
                                   uint32_t count);

/* ---- Blending --------------------------------------------------------------
**
** ImageBlendPixel: blends the source pixel onto the destination pixel (both
** four floats, red, green, blue, alpha) with amount and mode; channels is
** the number of channels the caller works with (4 for whole pixels).
** ImageMerge: every source pixel blended onto the destination pixel at the
** same place (channels 4), rows split in bands over the processors.  Sizes
** that differ: the failed-check line and 0x80000003, nothing changed.
*/
BREVIK_API void ImageBlendPixel(const float source[4], float destination[4], float amount,
                                int32_t mode, int32_t channels);
BREVIK_API void ImageMerge(XObject destination, Image source, int32_t mode, float amount);

/* ---- Layered images --------------------------------------------------------
**
** LayeredImageCreate: an empty layered image of width x height (its layered
** image interface, one reference); capacity above 0 reserves room for that
** many layers.  Adding a layer larger than the image makes the image grow.
*/
BREVIK_API LayeredImage LayeredImageCreate(int32_t width, int32_t height, int32_t capacity);

/* ---- Indexed images --------------------------------------------------------
**
** ImageIndexCreate: an indexed image (image interface, one reference) of
** width x height with room for mapSize map entries (at least 2) of format
** (one of the six, with or without 0x100); indices of 1, 2, 4, 8, 16 or 32
** bits.  Contents are not cleared.  Bad arguments: 0x80000003 raised.
** The other functions take any interface of an indexed image:
** ImageMapSize: the map's entry count (0 for other objects).
** ImageGetIndex: the index at (x, y) (0 outside or for other objects).
** ImageSetIndex, ImageSetMap: failures raised (0x80000015 outside,
** 0x80000004 for other objects).  ImageGetMap: the slot's result.
*/
BREVIK_API Image ImageIndexCreate(int32_t mapSize, ImagePixelFormat format, int32_t width,
                                  int32_t height);
BREVIK_API int32_t ImageMapSize(XObject image);
BREVIK_API uint32_t ImageGetIndex(XObject image, uint32_t x, uint32_t y);
BREVIK_API void ImageSetIndex(XObject image, uint32_t x, uint32_t y, uint32_t index);
BREVIK_API KxResult ImageGetMap(XObject image, uint32_t index, ImagePixelFormat format, void *out);
BREVIK_API void ImageSetMap(XObject image, uint32_t index, ImagePixelFormat format,
                            const void *pixel);

/* ---- Tile images ------------------------------------------------------------
**
** ImageToTileImage: the object's tile image interface (one reference) or
** null.  The others call the slots of a tile image interface.
** TileImageGetTile: the tile (image interface, one reference) or null,
** through the calling thread's four recent tiles and the "imageTile"
** cache; each tile is made once however many threads ask.
*/
BREVIK_API XObject ImageToTileImage(XObject object);
BREVIK_API int32_t TileImageLevelCount(XObject tiles);
BREVIK_API KxResult TileImageGetTileSize(XObject tiles, int32_t level, int32_t *width,
                                         int32_t *height);
BREVIK_API KxResult TileImageGetLevelSize(XObject tiles, int32_t level, int32_t *width,
                                          int32_t *height, int32_t *across, int32_t *down);
BREVIK_API KxResult TileImageDetermineTile(XObject tiles, int32_t level, int32_t x, int32_t y,
                                           int32_t *column, int32_t *row);
BREVIK_API KxResult TileImageDeterminePixel(XObject tiles, int32_t level, int32_t x, int32_t y,
                                            int32_t *tileX, int32_t *tileY);
BREVIK_API Image TileImageGetTile(XObject tiles, int32_t level, int32_t column, int32_t row);

/* ---- Simple crop, crop and stereo images -----------------------------------
**
** Read-only images over other images, which they keep referenced.
**
** SimpleCropImageCreate: a rectangle of the source (all of it at first) with
** alpha mode 1 (2 opaque, 3 alpha as grey, 4 untouched, others keep alpha;
** alpha is then clamped into the alpha range but in mode 4), channel mode 0
** (1 red, 2 green, 3 blue copied into the other colour channels, or with
** the isolation flag those set to 0) and the source's format reported.
** Raises 0x80000004 for a source without the image interface (null).
** The crop is set by fractions of the source (clamped into it, rounded to
** pixels half away from zero) or by pixels (clamped); the getters report
** the fractions.  The setters and getters do nothing for other objects.
*/
BREVIK_API Image SimpleCropImageCreate(XObject source);
BREVIK_API void SimpleCropImageSetCrop(Image image, double x, double y, double width,
                                       double height);
BREVIK_API void SimpleCropImageSetCropInt(Image image, int32_t x, int32_t y, int32_t width,
                                          int32_t height);
BREVIK_API void SimpleCropImageGetCrop(Image image, double *x, double *y, double *width,
                                       double *height);
BREVIK_API int32_t SimpleCropImageAlphaMode(Image image);
BREVIK_API void SimpleCropImageSetAlphaMode(Image image, int32_t mode);
BREVIK_API void SimpleCropImageAlphaRange(Image image, double *minimum, double *maximum);
BREVIK_API void SimpleCropImageSetAlphaRange(Image image, double minimum, double maximum);
BREVIK_API int32_t SimpleCropImageChannelMode(Image image, int32_t *isolate);
BREVIK_API void SimpleCropImageSetChannelMode(Image image, int32_t mode, int32_t isolate);
BREVIK_API int32_t SimpleCropImageFormat(Image image);
BREVIK_API void SimpleCropImageSetFormat(Image image, int32_t format);

/*
** CropImageCreate: a zoomed and shifted view (always IMAGE_RGBAFP) of a
** source that answers the level sampler and image interfaces, of the
** source's size; zoom 1, origin (0, 0), span (1, 1).  The level read is the
** smallest at least as large as the zoomed size; when none is, the largest.
** Raises 0x80000004 when the source lacks either interface (null).
*/
BREVIK_API Image CropImageCreate(XObject source);
BREVIK_API double CropImageZoom(Image image);
BREVIK_API void CropImageSetZoom(Image image, double zoom);
BREVIK_API void CropImageGetCrop(Image image, double origin[2], double span[2]);
BREVIK_API void CropImageSetCrop(Image image, const double origin[2], const double span[2]);

/*
** StereoImageCreate: two plain images of the format and size, left and
** right; the stereo image shows the left one (eye mode 0) or the right one
** (any other mode).  StereoImageLeft and StereoImageRight hand out the eye
** images with one reference: write into them to fill the eyes.
*/
BREVIK_API Image StereoImageCreate(ImagePixelFormat format, int32_t width, int32_t height);
BREVIK_API int32_t StereoImageEyeMode(Image image);
BREVIK_API void StereoImageSetEyeMode(Image image, int32_t mode);
BREVIK_API Image StereoImageLeft(Image image);
BREVIK_API Image StereoImageRight(Image image);

/* ---- Resampling, conversion and duplication --------------------------------
**
** ImageResample: the source scaled into the writable destination's size
** with the mode (0 point, 1 box, 2 Gaussian; the point rule along an axis
** that does not shrink), on one worker per processor (one for a level
** sampler source with a level at least as large, which is read instead).
** Works in bytes unless either format is float.  ImageResample_ST: the same
** pixels on the calling thread.  Failures raised (0x80000002 out of memory).
** ImageConvert: the source's pixels and attributes into the writable
** destination of the same size, in the destination's format; other sizes:
** the failed-check line and 0x80000003, nothing written.
** ImageDuplicate: a new plain image of the source's size in format with the
** source's pixels and attributes (one reference); failures raised.
*/
BREVIK_API void ImageResample(XObject destination, Image source, int32_t mode);
BREVIK_API void ImageResample_ST(XObject destination, Image source, int32_t mode);
BREVIK_API void ImageConvert(XObject destination, Image source);
BREVIK_API Image ImageDuplicate(Image source, ImagePixelFormat format);

/* ---- Filter images ----------------------------------------------------------
**
** ImageFilterCreate: an image that runs the pixel filter on the input's
** pixels as they are read (what image stacks make of a pixel filter): the
** input's size, the given format reported; the filter's line method is
** used when lineMode is non-zero.  An input that answers the level sampler
** interface gives a filter image that answers it too.  One reference;
** raises 0x80000003 for a null input or filter.
*/
BREVIK_API Image ImageFilterCreate(Image input, XObject filter, ImagePixelFormat format,
                                   int32_t lineMode);

/* ---- The image block codec ---------------------------------------------------
**
** Images travel as memory blocks through the server "PNG" of the class
** "imageBlockCodec" (a plug-in), allocated at first use and kept until
** ImageShutdown.  Its slots: 3 compress (Image, void **block, void
** *argument), 4 free (void *block, uint64_t size), 5 decompress (const void
** *block, uint64_t size, Image *out).
** ImageCodecCompress: the block (argument passed through) or null;
** ImageCodecDecompress: the image (one reference) or null; failures of the
** codec are raised.  ImageCodecFree: the codec's result; 0x80000017 when
** there is no codec.  Without the server the other two give null and a
** later call looks for it again.
*/
#define CODEC_SLOT_COMPRESS   3
#define CODEC_SLOT_FREE       4
#define CODEC_SLOT_DECOMPRESS 5
#define IMAGE_CODEC_NAME      "PNG"

typedef KxResult (*CodecCompressFunc)(XObject self, Image image, void **block, void *argument);
typedef KxResult (*CodecFreeFunc)(XObject self, void *block, uint64_t size);
typedef KxResult (*CodecDecompressFunc)(XObject self, const void *block, uint64_t size,
                                        Image *out);

BREVIK_API void *ImageCodecCompress(Image image, void *argument);
BREVIK_API Image ImageCodecDecompress(const void *block, uint64_t size);
BREVIK_API KxResult ImageCodecFree(void *block, uint64_t size);

/* ---- Loading and saving -----------------------------------------------------
**
** Names are file names in the host's notation.  A monitor is an optional
** progress object passed on to the loader or saver.
**
** ImageLoad: the image of the file (one reference), or null.  A file
** already in the load cache "imageLoader" comes back from there (the same
** object, without reading the file); otherwise the loaders of the image
** class are asked (LoaderFind), the image the recognising loader reports
** (size, pixel format, colour map) is made, filled by it, scaled down by
** the load limit, described (ImageMetrics) and kept in the load cache.
** ImageLoadNoCache: the same without reading or filling the load cache.
** ImageLoadAccess / ImageLoadAccessNoCache: the same for the load job a
** loader client callback received (the file the job names).
** A loader that makes the object itself (job flag bit 0) hands it out as
** it comes: not limited, not cached.
**
** ImageRecognizeFormat: the format name of the file into out (the loader
** server's name, or the default image format when it gives none): out's
** text, or null when no loader recognises the file.  layered asks the
** loaders of layered images.  A cached file answers from its metrics.
** ImageLoadMetrics: fills metrics (width -1 first).  0 when the load cache
** served them (width above 0); otherwise the loader search's answer, 1
** when a loader recognised the file (width, height, format, pixel aspect,
** file, format and colour-space names filled from its header; no pixels
** are read), 0 when none did (width stays -1).
** LayeredImageLoad: the layered image of the file (one reference), loaded
** through the loaders of layered images and kept in the load cache (a
** cached one is never handed out again: every call loads); null.
**
** ImageSave: 1 when the saver of the format (a server name) wrote the
** image, else 0.  ImageSave2: the saver's code; 0x80000000 for a failed
** save without a failure code, 0x80000017 for an unknown format.
** ImageSaveIncremental: saves an image whose lines producer makes on
** demand (one line at a time is kept); setup (may be null) gets (data,
** image) first and may add attributes (ImageSaveIncAttribute).  1 when
** written; 0 when the saver refused the image (SaverVerify), the save
** failed (its code goes to slot 4 of message, when one is given) or the
** image could not be made.  ImageSaveIncrementalAsAsked: the same with a
** producer that makes each line in the pixel format the saver asks for
** (format is the one the image announces), so the conversion from the
** announced format is the producer's, on whatever threads it chooses.
** ImageCreateIncremental: such an image for the caller (one reference),
** the indexed flag of format dropped; end (may be null) gets data at its
** last release.  Null for bad arguments or on failure.  Setting its pixels
** answers 0x80000001.
** ImageSaveIncAttribute: adds the attribute (type name) to an incremental
** image and sets it to value (as AttribSet); failures end the call.
** LayeredImageSave: saves a layered image through format (null: the first
** saver of layered images): the saver's code; 0 when no saver writes
** layered images or the saver refused it (with a message object),
** 0x80000000 when the save failed (also given to slot 4 of message).
*/
typedef void (*ImageSaveSetupFunc)(void *data, Image image);

BREVIK_API Image ImageLoad(const char *fileName, XObject monitor);
BREVIK_API Image ImageLoadNoCache(const char *fileName, XObject monitor);
BREVIK_API Image ImageLoadAccess(LoadJob *job);
BREVIK_API Image ImageLoadAccessNoCache(LoadJob *job);
BREVIK_API const char *ImageRecognizeFormat(const char *fileName, int32_t layered, DString *out);
BREVIK_API int32_t ImageLoadMetrics(const char *fileName, ImageMetrics *metrics);
BREVIK_API LayeredImage LayeredImageLoad(const char *fileName, XObject monitor);
BREVIK_API int32_t ImageSave(Image image, const char *format, const char *fileName,
                             XObject monitor);
BREVIK_API KxResult ImageSave2(Image image, const char *format, const char *fileName,
                               XObject monitor);
BREVIK_API int32_t ImageSaveIncremental(ImagePixelFormat format, int32_t width, int32_t height,
                                        ImageLineProducer producer, ImageSaveSetupFunc setup,
                                        void *data, const char *saverFormat, const char *fileName,
                                        XObject monitor, XObject message);
BREVIK_API int32_t ImageSaveIncrementalAsAsked(ImagePixelFormat format, int32_t width,
                                               int32_t height, ImageLineProducer producer,
                                               ImageSaveSetupFunc setup, void *data,
                                               const char *saverFormat, const char *fileName,
                                               XObject monitor, XObject message);
BREVIK_API Image ImageCreateIncremental(ImagePixelFormat format, int32_t width, int32_t height,
                                        ImageLineProducer producer, void *data, ImageEndFunc end);
BREVIK_API void ImageSaveIncAttribute(Image image, const char *name, const char *typeName,
                                      const void *value);
BREVIK_API KxResult LayeredImageSave(LayeredImage image, const char *format, const char *fileName,
                                     XObject monitor, XObject message);

/* ---- Image caches -------------------------------------------------------------
**
** Three caches keep images by name: the image cache "imageStack" (image
** stack results and base images), the load cache "imageLoader" (loaded
** files) and the edit cache "imageEdit" (edited images waiting to be
** saved).  Their slots hold ImageCacheEntry records; they have no memory
** limit, so images leave them only through the purges, invalidation and
** replacement below.  Any thread may get, put and purge.
**
** Keys: the name cut to 4095 bytes, with ":layer(<n>)" appended for a layer
** n >= 0 (the whole cut to 4095 bytes again).  Letter case is kept: on
** this platform's file systems "a.tga" and "A.tga" name two files, so they
** are two entries.  Pattern and target texts are cut to 511 bytes.
**
** Getters hand out the entry's first image without a reference: it stays
** valid while the cache keeps it (purges drop images between frames, on
** the main thread); a caller that keeps it longer adds its own reference.
** With out metrics given they are copied when the entry holds valid ones;
** an entry whose images are stale gives null.
**
** ILoadCacheSetImage, ILoadCacheSetLayeredImage, IEditCacheSetImage,
** ImageCacheSetImageLayer: put an image (one reference kept; it replaces
** the entry's first image) or the layered image, with the metrics when
** given (ImageCacheSetImageLayer: metrics of zeros but the layer, the
** image's size and format), and for the edit cache a copy of the target
** name (the document).  1; 0 when a failure was caught.
** ImageCacheBaseImage, ImageCacheBaseImageLayer, ILoadCacheBaseImage,
** ILoadCacheBaseImageLayer, IEditCacheBaseImage: the first image or null.
** ImageCacheBaseLayeredImage, ILoadCacheBaseLayeredImage: copy the
** metrics; null.
** ILoadCacheMetrics: the entry's own metrics (no hold, no copy: valid while
** the entry lives), null without an entry.
**
** ImageCachePurge: the image cache drops the images of every slot not used
** for more than 5000 ms.  ILoadCachePurge: the load cache removes such
** slots.  ILoadCachePurgeImmediate: name: the load cache lets go of that
** slot (it goes once no caller holds it); null: removes every slot not
** used within the current millisecond.  ILoadCachePurgeImmediatePattern:
** drops the images of every load-cache slot whose key holds the text; null
** as ILoadCachePurgeImmediate (null).  ImageCachePurgeByName: drops the
** images of that slot of the image cache; the slot or null.
** IEditCachePurge: removes every edit-cache slot of that document.
** ImageCacheInvalidate / ImageCacheMetricsInvalidate: name: marks stale
** (the images / the metrics) and drops the slot of that key and every
** slot without a name (image-stack filter results); null: nothing.
** ImageCacheInvalidatePattern / ImageCacheMetricsInvalidatePattern: the
** same for every entry whose document is the text and every entry without
** one.
**
** IEditCacheSave / IEditCacheSaveWithColorMapping: saves every edited
** image of the document (target) through the saver and to the file its
** metrics name, through a colour-mapped copy when a mapping is given; the
** number of entries found.  A save that fails is logged at level 1 and
** reported as a warning entry of the log subsystem "Image".
** ImageDuplicateWithColorMapping: a copy of the image in format (one
** reference), its lines (IMAGE_RGBAFP) passed through the colour mapping
** when one is given (slot 6 with flag set, slot 7 otherwise), in 16 bands
** on worker threads; an image over 16384 pixels both ways comes back
** itself with one more reference, unmapped; null on failure.
** ImageSizeOf: width x height x channels, x 4 for float formats (64-bit).
*/
BREVIK_API int32_t ILoadCacheSetImage(const char *fileName, Image image,
                                      const ImageMetrics *metrics);
BREVIK_API int32_t ILoadCacheSetLayeredImage(const char *fileName, LayeredImage image,
                                             const ImageMetrics *metrics);
BREVIK_API int32_t ImageCacheSetImageLayer(Image image, const char *fileName, int32_t layer);
BREVIK_API int32_t IEditCacheSetImage(const char *target, const char *fileName, Image image,
                                      const ImageMetrics *metrics);
BREVIK_API Image ImageCacheBaseImage(const char *fileName, ImageMetrics *metrics);
BREVIK_API Image ImageCacheBaseImageLayer(const char *fileName, int32_t layer,
                                          ImageMetrics *metrics);
BREVIK_API LayeredImage ImageCacheBaseLayeredImage(const char *fileName, ImageMetrics *metrics);
BREVIK_API Image ILoadCacheBaseImage(const char *fileName, ImageMetrics *metrics);
BREVIK_API Image ILoadCacheBaseImageLayer(const char *fileName, int32_t layer,
                                          ImageMetrics *metrics);
BREVIK_API LayeredImage ILoadCacheBaseLayeredImage(const char *fileName, ImageMetrics *metrics);
BREVIK_API Image IEditCacheBaseImage(const char *fileName, ImageMetrics *metrics);
BREVIK_API ImageMetrics *ILoadCacheMetrics(const char *fileName);
BREVIK_API void ImageCachePurge(void);
BREVIK_API void ILoadCachePurge(void);
BREVIK_API void ILoadCachePurgeImmediate(const char *fileName);
BREVIK_API void ILoadCachePurgeImmediatePattern(const char *text);
BREVIK_API CacheSlot *ImageCachePurgeByName(const char *fileName);
BREVIK_API void IEditCachePurge(const char *target);
BREVIK_API void ImageCacheInvalidate(const char *fileName);
BREVIK_API void ImageCacheMetricsInvalidate(const char *fileName);
BREVIK_API void ImageCacheInvalidatePattern(const char *text);
BREVIK_API void ImageCacheMetricsInvalidatePattern(const char *text);
BREVIK_API int32_t IEditCacheSave(const char *target, XObject monitor);
BREVIK_API int32_t IEditCacheSaveWithColorMapping(const char *target, XObject monitor,
                                                  XObject mapping);
BREVIK_API Image ImageDuplicateWithColorMapping(Image image, ImagePixelFormat format,
                                                XObject mapping, int32_t inverse);
BREVIK_API uint64_t ImageSizeOf(Image image);

/*
** ImageCacheKey: the cache key of name (and layer, -1 for none) into key,
** which holds IMAGE_KEY_MAX + 1 bytes; key.
*/
BREVIK_API char *ImageCacheKey(const char *name, int32_t layer, char *key);

/* ---- Image stacks ---------------------------------------------------------------
**
** An image stack is an evaluation stack of the type "imageStack": a base
** node that makes an image (its object answers the image paths above) with
** filter nodes on top.  Each node keeps the images it made, at the sizes
** asked for, in an entry of the image cache; base nodes of one file (and
** layer) share one entry, which ImageCacheSetImageLayer can fill.
**
** ImageStackCreate: an empty stack (one reference).  ImageStackAddRef /
** ImageStackDestroy: one reference more / less.  ImageStackAddFilter: the
** filter (its reference taken over) becomes the new top node.
** ImageStackEvaluate: the result at width x height, or null for a width or
** height below 1.  ImageStackEvaluateFormat: the same in pixel format
** (0: any).  mode 0 takes the largest cached image no larger than asked;
** others the smallest no smaller; mode 1 resamples a cached image of
** another size to exactly the size asked (and keeps that one too).  When
** nothing can be made the result is the placeholder image; null when
** making a resampled image failed.  Results carry no reference: they stay
** valid while the node's entry keeps them.
** ImageStackFetchMetrics: the metrics of the result into metrics: 0, or the
** failure a node's metrics path answered (nothing is kept then).
** ImageStackBaseImage: the result at the size its metrics give (mode 1), or
** null when they give none.
** ImageStackEvaluateSample: the IMAGE_RGBAFP colour at (u, v) in [0, 1]
** (bilinear between the four nearest pixels of the result at its own
** size; size above 1: the 1 x 1 result) into out: 1; 0 with zeros for a
** size below 0, u or v outside [0, 1] or no result.
** An image stack asked for an image path (as the base or a filter of
** another stack) answers with an "imgstack.filter" object over itself.
*/
BREVIK_API EvalStack *ImageStackCreate(void);
BREVIK_API EvalStack *ImageStackAddRef(EvalStack *stack);
BREVIK_API int32_t ImageStackDestroy(EvalStack *stack);
BREVIK_API EvalFilterNode *ImageStackAddFilter(EvalStack *stack, XObject filter);
BREVIK_API Image ImageStackEvaluate(EvalStack *stack, int32_t width, int32_t height, int32_t mode);
BREVIK_API Image ImageStackEvaluateFormat(EvalStack *stack, int32_t width, int32_t height,
                                          int32_t mode, ImagePixelFormat format);
BREVIK_API KxResult ImageStackFetchMetrics(EvalStack *stack, ImageMetrics *metrics);
BREVIK_API Image ImageStackBaseImage(EvalStack *stack);
BREVIK_API int32_t ImageStackEvaluateSample(EvalStack *stack, float u, float v, float size,
                                            float out[4]);

/* ---- Attributes and value ranges -------------------------------------------------
**
** Attribute values travel through one pointer whose meaning follows the
** attribute's storage: an integer points to an int32_t, a float to a
** double, a text is the text (reading: the pointer receives the address of
** a copy of at most 256 bytes, in a buffer of the calling thread valid
** until its next text read).
** ImageAddAttribute: adds the attribute (type name) to the image and sets
** it: its index, -1 for a null value or on failure.
** ImageFindAttribute: reads the attribute name (of type typeName when not
** null): its index, -1 when missing, of another type or on failure.
**
** Value ranges (the smallest and largest red, green or blue value):
** ImageRangeValidate: of a plain image without the indexed flag, computed
** once over the region the image keeps (0 and 1 for byte formats) and kept;
** other images: nothing is written.
** ImageRangeExpand: widens the kept range of a plain float image.
** ImageRangeInvalidate: a plain image's range back to 0 .. 1, not known,
** over the whole image.
** ImageGetRange: scans every pixel of any image (0 and 1 for byte
** formats); with accumulate the scan starts from the values given.
** These take no lock: callers serialise range changes of one image.
*/
BREVIK_API int32_t ImageAddAttribute(Image image, const char *name, const char *typeName,
                                     const void *value);
BREVIK_API int32_t ImageFindAttribute(Image image, const char *name, const char *typeName,
                                      void *value);
BREVIK_API void ImageRangeValidate(Image image, float *minimum, float *maximum);
BREVIK_API void ImageRangeExpand(Image image, float minimum, float maximum);
BREVIK_API void ImageRangeInvalidate(Image image);
BREVIK_API void ImageGetRange(Image image, float *minimum, float *maximum, int32_t accumulate);

/* ---- Image instances and events ---------------------------------------------------
**
** ImageEditEnd: announces on "images" that the editing of the image ended.
** ImageInstSetRes: announces that the image's resolution-dependent data
** must be refreshed (the rectangle is the region of its value range); when
** the undo system records, the announcement is also an undoable step.
** ImageInstRoot: the image an instance was made from (no reference added),
** null for an ordinary image.  Instances, batches and editing: imgedit.h.
*/
BREVIK_API void ImageEditEnd(Image image);
BREVIK_API void ImageInstSetRes(Image image);
BREVIK_API Image ImageInstRoot(Image image);

BREVIK_END_DECLS

#endif
