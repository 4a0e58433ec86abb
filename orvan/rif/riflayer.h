/*
** The image-filter denoising layer (libRadeonImageFilters.so): devices,
** contexts, images, image filters and command queues as the render driver
** calls them.  Every call answers 0 on success, else a failure code
** (RIFLAYER_ERROR...).  Handles are opaque; rifObjectDelete deletes any.
**
** The layer runs on the processor.  Its devices come from the environment
** at each call: KX_RIF_CPUS processor devices (1 when unset) and one
** graphics device for each vendor text in KX_RIF_GPUS (separated by "|";
** none when unset), both served by the same code.  KX_DENOISE_FAIL names a
** function (optionally ":n", its n-th call since the last context) that
** then fails.
**
** Filters, each from the attached input image into the output image (the
** same size and channel count), neighbours outside the image left out:
**   12 bilateral: "inputs" (image array), "sigmas" (float array) and
**      "inputsNum" pair each guide image with its sigma; "radius" (1u).
**      Weight of q for p: the product over the guides of
**      exp(-(sum over channels of |g(p) - g(q)|)^2 / (2 sigma^2)), over
**      the disc |q - p| <= radius, uniform in space.
**   13 the kind without parameters: a copy.
**   14 edge-avoiding a-trous: three passes at spacings 1, 2, 4 of the
**      5 x 5 B3-spline kernel, weighted by exp(-|d|^2 / sigma^2) of the
**      current colour ("colorSigma") and of the guides "normalsImg"
**      ("normalSigma"), "depthImg" ("depthSigma"), "transImg"
**      ("transSigma"); a sigma of 0 leaves its term out.
**   30 median: per channel over the (2 radius + 1)^2 square ("radius",
**      1 when unset); of an even count the lower middle value.
*/
#ifndef ORVAN_RIFLAYER_H
#define ORVAN_RIFLAYER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RIFLAYER_API __attribute__((visibility("default")))

#define RIFLAYER_ERROR_INVALID_VALUE  -1  /* a null handle or argument, an unknown name */
#define RIFLAYER_ERROR_NO_DEVICE      -2
#define RIFLAYER_ERROR_OUT_OF_MEMORY  -3
#define RIFLAYER_ERROR_INJECTED       -4  /* KX_DENOISE_FAIL named the call */
#define RIFLAYER_ERROR_IO             -5  /* the kernel cache folder cannot be made */

#define RIFLAYER_PROCESSOR_GPU 0
#define RIFLAYER_PROCESSOR_CPU 1

#define RIFLAYER_DEVICE_NAME   0x1000  /* rifContextGetDeviceInfo's texts */
#define RIFLAYER_DEVICE_VENDOR 0x1001

#define RIFLAYER_MAP_READ  1
#define RIFLAYER_MAP_WRITE 2

#define RIFLAYER_FLOAT32 3  /* the only channel type */

#define RIFLAYER_FILTER_BILATERAL 12
#define RIFLAYER_FILTER_PLAIN     13
#define RIFLAYER_FILTER_EAW       14
#define RIFLAYER_FILTER_MEDIAN    30

typedef struct RifLayerImageDesc {
  uint32_t width, height, depth;
  size_t rowPitch, slicePitch;  /* 0: rows follow each other directly */
  uint32_t channels;            /* 1 to 4 */
  uint32_t channelType;         /* RIFLAYER_FLOAT32 */
} RifLayerImageDesc;

typedef int RifLayerResult;

RIFLAYER_API RifLayerResult rifGetDeviceCount(int processor, int *count);
/* cachePath (may be null): the kernel cache folder, made when missing. */
RIFLAYER_API RifLayerResult rifCreateContext(uint64_t version, int backend, int processor, int device,
                                             const char *cachePath, void **context);
RIFLAYER_API RifLayerResult rifContextGetDeviceInfo(void *context, int info, size_t size, void *data,
                                                    size_t *returned);
RIFLAYER_API RifLayerResult rifContextCreateCommandQueue(void *context, void **queue);
/* data (may be null): the initial pixels. */
RIFLAYER_API RifLayerResult rifContextCreateImage(void *context, const RifLayerImageDesc *desc,
                                                  const void *data, void **image);
RIFLAYER_API RifLayerResult rifImageMap(void *image, int mapType, void **data);
RIFLAYER_API RifLayerResult rifImageUnmap(void *image, void *data);
RIFLAYER_API RifLayerResult rifContextCreateImageFilter(void *context, int type, void **filter);
RIFLAYER_API RifLayerResult rifImageFilterSetParameter1u(void *filter, const char *name, unsigned value);
RIFLAYER_API RifLayerResult rifImageFilterSetParameter1f(void *filter, const char *name, float value);
RIFLAYER_API RifLayerResult rifImageFilterSetParameterImage(void *filter, const char *name, void *image);
RIFLAYER_API RifLayerResult rifImageFilterSetParameterImageArray(void *filter, const char *name,
                                                                 void *const *images, size_t count);
RIFLAYER_API RifLayerResult rifImageFilterSetParameterFloatArray(void *filter, const char *name,
                                                                 const float *values, size_t count);
RIFLAYER_API RifLayerResult rifCommandQueueAttachImageFilter(void *queue, void *filter, void *input,
                                                             void *output);
RIFLAYER_API RifLayerResult rifCommandQueueDetachImageFilter(void *queue, void *filter);
RIFLAYER_API RifLayerResult rifContextExecuteCommandQueue(void *context, void *queue);
RIFLAYER_API RifLayerResult rifObjectDelete(void *object);

/* kxRifLayerCounts: for tests: counts[0] objects alive, [1] queue executions. */
RIFLAYER_API void kxRifLayerCounts(int64_t counts[2]);

#ifdef __cplusplus
}
#endif

#endif
