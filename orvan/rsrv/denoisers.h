/*
** The entry points of the two denoising layers (orvan/optix, orvan/rif),
** bound once from "liboptix.so.6.0.0" and "libRadeonImageFilters.so"
** (frame.cpp).  An entry is null when its library or the name is missing.
*/
#ifndef ORVAN_RSRV_DENOISERS_H
#define ORVAN_RSRV_DENOISERS_H

#include "optix/optixlayer.h"
#include "rif/riflayer.h"

#define DENOISER_OPTIX_ENTRIES(X)                                                                 \
  X(rtContextCreate) X(rtContextDestroy) X(rtBufferCreate) X(rtBufferSetFormat)                   \
  X(rtBufferSetSize2D) X(rtBufferMap) X(rtBufferUnmap) X(rtBufferDestroy)                         \
  X(rtPostProcessingStageCreateBuiltin) X(rtPostProcessingStageDeclareVariable)                  \
  X(rtVariableSetObject) X(rtVariableSet1f) X(rtVariableSet1ui) X(rtPostProcessingStageDestroy)   \
  X(rtCommandListCreate) X(rtCommandListAppendPostprocessingStage) X(rtCommandListFinalize)       \
  X(rtCommandListExecute) X(rtCommandListDestroy)

#define DENOISER_RIF_ENTRIES(X)                                                                   \
  X(rifGetDeviceCount) X(rifCreateContext) X(rifContextGetDeviceInfo)                             \
  X(rifContextCreateCommandQueue) X(rifContextCreateImage) X(rifImageMap) X(rifImageUnmap)        \
  X(rifContextCreateImageFilter) X(rifImageFilterSetParameter1u) X(rifImageFilterSetParameter1f)  \
  X(rifImageFilterSetParameterImage) X(rifImageFilterSetParameterImageArray)                      \
  X(rifImageFilterSetParameterFloatArray) X(rifCommandQueueAttachImageFilter)                     \
  X(rifCommandQueueDetachImageFilter) X(rifContextExecuteCommandQueue) X(rifObjectDelete)

typedef struct DenoiserLibs {
#define DENOISER_ENTRY(name) decltype(&::name) name;
  DENOISER_OPTIX_ENTRIES(DENOISER_ENTRY)
  DENOISER_RIF_ENTRIES(DENOISER_ENTRY)
#undef DENOISER_ENTRY
  int32_t optix, rif; /* every entry of the library was found */
} DenoiserLibs;

/* The bound table (binding at the first call). */
const DenoiserLibs *RSrvDenoisers(void);

/* The filter type of a denoiser kind 2 to 5 (entry kind of the denoiser table). */
int32_t DenoiserFilterType(int32_t kind);

#endif
