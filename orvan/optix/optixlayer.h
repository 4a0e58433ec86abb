/*
** The OptiX denoising layer (liboptix.so.6.0.0): the calls the render
** driver makes to run the built-in denoiser stage on 2-D buffers of four
** floats an element.  Every call answers 0 on success, else a failure
** code (RTLAYER_ERROR...).  Handles are opaque.
**
** The layer runs on the processor.  Its mode comes from the environment
** variable KX_DENOISE_LAYER at each rtContextCreate: "absent" (or unset:
** no device, the context is not made) or "cpu" (the stage "DLDenoiser" is
** a cross-bilateral filter guided by the albedo and normal buffers).
** KX_DENOISE_FAIL names a function (optionally ":n", the n-th call from 1)
** that then fails; a failing rtBufferMap hands out no pointer.
*/
#ifndef ORVAN_OPTIXLAYER_H
#define ORVAN_OPTIXLAYER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTLAYER_ERROR_NO_DEVICE      0x3f4  /* no device to run on */
#define RTLAYER_ERROR_INVALID_VALUE  0x3f5  /* a null handle or argument, or an unknown name */
#define RTLAYER_ERROR_INJECTED       0x3f6  /* KX_DENOISE_FAIL named the call */
#define RTLAYER_ERROR_OUT_OF_MEMORY  0x3f7

#define RTLAYER_BUFFER_INPUT_OUTPUT 3      /* rtBufferCreate's buffer type */
#define RTLAYER_FORMAT_FLOAT4       0x104  /* four floats an element */

typedef int RtLayerResult;

#define RTLAYER_API __attribute__((visibility("default")))

RTLAYER_API RtLayerResult rtContextCreate(void **context);
RTLAYER_API RtLayerResult rtContextDestroy(void *context);
RTLAYER_API RtLayerResult rtBufferCreate(void *context, unsigned type, void **buffer);
RTLAYER_API RtLayerResult rtBufferSetFormat(void *buffer, unsigned format);
RTLAYER_API RtLayerResult rtBufferSetSize2D(void *buffer, size_t width, size_t height);
RTLAYER_API RtLayerResult rtBufferMap(void *buffer, void **data);
RTLAYER_API RtLayerResult rtBufferUnmap(void *buffer);
RTLAYER_API RtLayerResult rtBufferDestroy(void *buffer);
RTLAYER_API RtLayerResult rtPostProcessingStageCreateBuiltin(void *context, const char *name, void **stage);
RTLAYER_API RtLayerResult rtPostProcessingStageDeclareVariable(void *stage, const char *name, void **variable);
RTLAYER_API RtLayerResult rtVariableSetObject(void *variable, void *object);
RTLAYER_API RtLayerResult rtVariableSet1f(void *variable, float value);
RTLAYER_API RtLayerResult rtVariableSet1ui(void *variable, unsigned value);
RTLAYER_API RtLayerResult rtPostProcessingStageDestroy(void *stage);
RTLAYER_API RtLayerResult rtCommandListCreate(void *context, void **list);
RTLAYER_API RtLayerResult rtCommandListAppendPostprocessingStage(void *list, void *stage, unsigned width,
                                                     unsigned height);
RTLAYER_API RtLayerResult rtCommandListFinalize(void *list);
RTLAYER_API RtLayerResult rtCommandListExecute(void *list);
RTLAYER_API RtLayerResult rtCommandListDestroy(void *list);

/*
** kxOptixLayerCounts: the layer's own record for tests: counts[0] command
** lists created, [1] executions, [2] buffers mapped, [3] objects alive
** (contexts, buffers, stages, variables and lists not yet destroyed).
*/
RTLAYER_API void kxOptixLayerCounts(int64_t counts[4]);

#ifdef __cplusplus
}
#endif

#endif
