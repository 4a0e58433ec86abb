/*
** Denoising of the render outputs at the end of a frame, in place in the
** current frame buffer's output buffers: first every output asking for
** OptiX, then every output asking for an image-filter kind.  Guides are
** other outputs of the frame (the highest-indexed output of each guide
** type).  Only colour outputs (three channels) whose pixels are in memory
** are denoised.  Runs on the job thread after the frame's last pass.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/syspath.h>

#include "rsrv/denoisers.h"
#include "rsrv/rsrvint.h"

/* Output types of the guides. */
#define GUIDE_ALBEDO  34 /* mat.diffuse */
#define GUIDE_NORMAL  16 /* shade.normal */
#define GUIDE_DEPTH   11 /* depth */
#define GUIDE_SURFACE 20 /* geo.surface */

#define KIND_OPTIX 1

/* The highest-indexed output of that type, or -1. */
static int32_t Guide(const RenderSettings *s, int32_t type) {
  int32_t found = -1;
  for (int32_t i = 0; i < s->outputCount && i < RENDER_MAX_OUTPUTS; i++)
    if (s->outputs[i].type == type)
      found = i;
  return found;
}

typedef float *(*PixelFn)(XObject self, int32_t x, int32_t y);

/* Output i's render buffer when its pixels are in memory and it has channels channels. */
static XObject Pixels(const RenderSettings *s, int32_t i, int32_t channels) {
  if (i < 0 || i >= s->outputCount || i >= RENDER_MAX_OUTPUTS || !gRSrv.frameBuffer)
    return NULL;
  if (OutputTypeChannels(s->outputs[i].type) != channels || BufferBucketsOnDisk(gRSrv.frameBuffer, i))
    return NULL;
  XObject rb = gRSrv.outputBuffers[i];
  return rb && ((PixelFn)rb->methods[RENDERBUFFER_SLOT_PIXEL])(rb, 0, 0) ? rb : NULL;
}

/* Copies the pixels of rb (channels floats each) into dst with stride floats a pixel,
   padding with pad; or back from src when toBuffer. */
static void CopyPixels(XObject rb, const RenderSettings *s, int32_t channels, float *data, int32_t stride,
                       float pad, int32_t toBuffer) {
  PixelFn pixel = (PixelFn)rb->methods[RENDERBUFFER_SLOT_PIXEL];
  for (int32_t y = 0; y < s->height; y++)
    for (int32_t x = 0; x < s->width; x++) {
      float *p = pixel(rb, x, y);
      float *e = data + ((size_t)y * (size_t)s->width + (size_t)x) * (size_t)stride;
      if (!p)
        continue;
      for (int32_t c = 0; c < channels; c++) {
        if (toBuffer)
          p[c] = e[c];
        else
          e[c] = p[c];
      }
      if (!toBuffer)
        for (int32_t c = channels; c < stride; c++)
          e[c] = pad;
    }
}

/* ---- OptiX ------------------------------------------------------------------------------------- */

typedef struct OptixRun {
  const DenoiserLibs *L;
  void *context, *input, *albedo, *normal, *output, *stage, *list;
} OptixRun;

/* A buffer of four floats an element, the frame's size; 0 when it could not be made. */
static int32_t OptixBuffer(OptixRun *r, const RenderSettings *s, void **buffer) {
  if (r->L->rtBufferCreate(r->context, RTLAYER_BUFFER_INPUT_OUTPUT, buffer) != 0)
    return 0;
  r->L->rtBufferSetFormat(*buffer, RTLAYER_FORMAT_FLOAT4);
  r->L->rtBufferSetSize2D(*buffer, (size_t)s->width, (size_t)s->height);
  return 1;
}

/* Fills the buffer from rb (1.0 as the fourth float); 0 when it could not be mapped. */
static int32_t OptixFill(OptixRun *r, const RenderSettings *s, void *buffer, XObject rb) {
  void *data = NULL;
  if (r->L->rtBufferMap(buffer, &data) != 0 || !data)
    return 0;
  CopyPixels(rb, s, 3, (float *)data, 4, 1.0f, 0);
  r->L->rtBufferUnmap(buffer);
  return 1;
}

/* Sets the stage's variable name to a buffer (or no object), a float or an unsigned. */
static void OptixVariable(OptixRun *r, const char *name, int32_t kind, void *object, float f, unsigned u) {
  void *variable = NULL;
  r->L->rtPostProcessingStageDeclareVariable(r->stage, name, &variable);
  if (kind == 0)
    r->L->rtVariableSetObject(variable, object);
  else if (kind == 1)
    r->L->rtVariableSet1f(variable, f);
  else
    r->L->rtVariableSet1ui(variable, u);
}

/* Steps 3 to 8: 1 when every checked call succeeded. */
static int32_t OptixRunAll(OptixRun *r, const RenderSettings *s, int32_t albedo, int32_t normal) {
  const DenoiserLibs *L = r->L;
  if (L->rtContextCreate(&r->context) != 0 || !OptixBuffer(r, s, &r->input))
    return 0;
  XObject rb;
  if ((rb = Pixels(s, albedo, 3)) != NULL && (!OptixBuffer(r, s, &r->albedo) || !OptixFill(r, s, r->albedo, rb)))
    return 0;
  if ((rb = Pixels(s, normal, 3)) != NULL && (!OptixBuffer(r, s, &r->normal) || !OptixFill(r, s, r->normal, rb)))
    return 0;
  if (!OptixBuffer(r, s, &r->output) ||
      L->rtPostProcessingStageCreateBuiltin(r->context, "DLDenoiser", &r->stage) != 0)
    return 0;
  OptixVariable(r, "input_buffer", 0, r->input, 0, 0);
  OptixVariable(r, "input_albedo_buffer", 0, r->albedo, 0, 0);
  OptixVariable(r, "input_normal_buffer", 0, r->normal, 0, 0);
  OptixVariable(r, "output_buffer", 0, r->output, 0, 0);
  OptixVariable(r, "blend", 1, NULL, 0.0f, 0);
  OptixVariable(r, "hdr", 2, NULL, 0, 1);
  if (L->rtCommandListCreate(r->context, &r->list) != 0 ||
      L->rtCommandListAppendPostprocessingStage(r->list, r->stage, (unsigned)s->width, (unsigned)s->height) != 0 ||
      L->rtCommandListFinalize(r->list) != 0)
    return 0;
  for (int32_t j = 0; j < s->outputCount && j < RENDER_MAX_OUTPUTS; j++) {
    if (s->outputs[j].denoiserSelection != KIND_OPTIX || !(rb = Pixels(s, j, 3)))
      continue;
    if (!OptixFill(r, s, r->input, rb) || L->rtCommandListExecute(r->list) != 0)
      return 0;
    /* A buffer that cannot be mapped gives nothing back: the output keeps its pixels. */
    void *data = NULL;
    if (L->rtBufferMap(r->output, &data) != 0 || !data)
      return 0;
    CopyPixels(rb, s, 3, (float *)data, 4, 0.0f, 1);
    L->rtBufferUnmap(r->output);
  }
  return 1;
}

/*
** OptixDenoise (job, settings): denoises every output of kind 1 with one
** command list, guided by the albedo and normal outputs when the frame has
** them.  1 when it ran without error; 0 when there was nothing to do, OptiX
** cannot run here, or a call failed (outputs denoised before the failure
** keep their new pixels; the denoise status becomes 0x80000000).  Raises
** nothing.
*/
int32_t OptixDenoise(XObject job, RenderSettings *settings) {
  (void)job;
  const RenderSettings *s = settings;
  if (!s || s->outputCount < 1 || s->width < 1 || s->height < 1)
    return 0;
  int32_t last = -1;
  for (int32_t i = 0; i < s->outputCount && i < RENDER_MAX_OUTPUTS; i++)
    if (s->outputs[i].denoiserSelection == KIND_OPTIX)
      last = i;
  if (last < 0 || !DenoiserProbe(KIND_OPTIX, NULL, NULL))
    return 0;
  OptixRun r;
  memset(&r, 0, sizeof r);
  r.L = RSrvDenoisers();
  const int32_t ok = OptixRunAll(&r, s, Guide(s, GUIDE_ALBEDO), Guide(s, GUIDE_NORMAL));
  if (r.list)
    r.L->rtCommandListDestroy(r.list);
  if (r.stage)
    r.L->rtPostProcessingStageDestroy(r.stage);
  void *buffers[4] = {r.input, r.albedo, r.normal, r.output};
  for (int k = 0; k < 4; k++)
    if (buffers[k])
      r.L->rtBufferDestroy(buffers[k]);
  if (r.context)
    r.L->rtContextDestroy(r.context);
  gRSrv.denoiseStatus = ok ? 0 : RSRVe_FAILED;
  return ok;
}

/* ---- Image filters ----------------------------------------------------------------------------- */

static const DenoiserLibs *gRif; /* set while RifDenoise runs */

/* Raises the denoiser failure unless rc is 0 and *object was made (read after the call). */
static void RifCheck(int rc, void *const *object) {
  if (rc != 0 || (object && !*object))
    CkptThrow(RDRVe_NODENOISER);
}

static void RifDelete(void *object) { gRif->rifObjectDelete(object); }
static void RifDetach(void *queue, void *filter) { gRif->rifCommandQueueDetachImageFilter(queue, NULL); }
static void RifUnmap(void *image, void *data) { gRif->rifImageUnmap(image, data); }

static void *RifImage(void *context, const RenderSettings *s, uint32_t channels) {
  RifLayerImageDesc desc = {(uint32_t)s->width, (uint32_t)s->height, 1, 0, 0, channels, RIFLAYER_FLOAT32};
  void *image = NULL;
  RifCheck(gRif->rifContextCreateImage(context, &desc, NULL, &image), &image);
  CkptArm1(1, RifDelete, image);
  return image;
}

/* Copies rb's pixels into (or, when back, out of) the image through a mapping. */
static void RifCopy(void *image, XObject rb, const RenderSettings *s, int32_t channels, int32_t back) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  void *data = NULL;
  RifCheck(gRif->rifImageMap(image, back ? RIFLAYER_MAP_READ : RIFLAYER_MAP_WRITE, &data), &data);
  CkptArm2(1, RifUnmap, image, data);
  CopyPixels(rb, s, channels, (float *)data, channels, 0.0f, back);
  CkptEnd();
}

/* The output's radius as the filters take it: not below 0, not beyond the frame. */
static unsigned Radius(const RenderOutput *o, const RenderSettings *s) {
  const int32_t most = s->width > s->height ? s->width : s->height;
  return (unsigned)(o->denoiseRadius < 0 ? 0 : o->denoiseRadius > most ? most : o->denoiseRadius);
}

typedef struct RifGuides {
  void *albedo, *normal, *surface, *depth;
} RifGuides;

/* A value that is not a number counts as not 0. */
static int32_t NonZero(float v) { return !(v == 0.0f); }

/* Step 6 for output j: denoises it in its own frame (the filter goes with it). */
static void RifOutput(void *context, void *queue, void *input, void *output, const RifGuides *g,
                      const RenderSettings *s, int32_t j, XObject rb) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  const RenderOutput *o = &s->outputs[j];
  const int32_t kind = o->denoiserSelection;
  if (kind == 3) /* the kind without parameters cannot be run */
    CkptThrow(RDRVe_NODENOISER);
  RifCopy(input, rb, s, 3, 0);
  void *filter = NULL;
  RifCheck(gRif->rifContextCreateImageFilter(context, DenoiserFilterType(kind), &filter), &filter);
  CkptArm1(1, RifDelete, filter);
  if (kind == 2) {
    void *images[4];
    float sigmas[4];
    size_t n = 0;
    const struct {
      void *image;
      float sigma;
    } candidates[4] = {{input, o->denoiseBlur[0]},
                       {g->albedo, o->denoiseBlur[1]},
                       {g->normal, o->denoiseBlur[2]},
                       {g->depth, o->denoiseBlur[3]}};
    for (int k = 0; k < 4; k++)
      if (candidates[k].image && NonZero(candidates[k].sigma)) {
        images[n] = candidates[k].image;
        sigmas[n++] = candidates[k].sigma;
      }
    RifCheck(gRif->rifImageFilterSetParameterImageArray(filter, "inputs", images, n), NULL);
    RifCheck(gRif->rifImageFilterSetParameterFloatArray(filter, "sigmas", sigmas, n), NULL);
    RifCheck(gRif->rifImageFilterSetParameter1u(filter, "inputsNum", (unsigned)n), NULL);
    RifCheck(gRif->rifImageFilterSetParameter1u(filter, "radius", Radius(o, s)), NULL);
  } else if (kind == 4) {
    RifCheck(gRif->rifImageFilterSetParameter1f(filter, "colorSigma", o->denoiseWeights[0]), NULL);
    const struct {
      void *image;
      float sigma;
      const char *imageName, *sigmaName;
    } guides[3] = {{g->normal, o->denoiseWeights[1], "normalsImg", "normalSigma"},
                   {g->depth, o->denoiseWeights[2], "depthImg", "depthSigma"},
                   {g->surface, o->denoiseWeights[3], "transImg", "transSigma"}};
    for (int k = 0; k < 3; k++)
      if (guides[k].image && NonZero(guides[k].sigma)) {
        RifCheck(gRif->rifImageFilterSetParameterImage(filter, guides[k].imageName, guides[k].image), NULL);
        RifCheck(gRif->rifImageFilterSetParameter1f(filter, guides[k].sigmaName, guides[k].sigma), NULL);
      }
  } else {
    RifCheck(gRif->rifImageFilterSetParameter1u(filter, "radius", Radius(o, s)), NULL);
  }
  if (DBtest("denoise"))
    DBSprintf_SkipDBtest("denoise", "Output: <%s>  Filter: %d  Image index %d\n", o->name, kind, j);
  /* Detached before the filter goes (actions run last armed first). */
  RifCheck(gRif->rifCommandQueueAttachImageFilter(queue, filter, input, output), NULL);
  CkptArm2(1, RifDetach, queue, filter);
  RifCheck(gRif->rifContextExecuteCommandQueue(context, queue), NULL);
  RifCopy(output, rb, s, 3, 1);
  CkptEnd();
}

static void FreePathArm(void *path) { DStringFree((DString *)path); }

/*
** RifDenoise (job, settings): denoises every output of kinds 2 to 5 in
** order on the device the probe chose for the first of them that can run.
** 1 when it ran to the end; 0 when there was nothing to do or no device.
** Any failing call raises 0x86400006 into the caller's frame: the output
** being denoised keeps what was written back so far, later ones are left,
** and every library object is deleted (armed).
*/
int32_t RifDenoise(XObject job, RenderSettings *settings) {
  (void)job;
  const RenderSettings *s = settings;
  if (!s || s->width < 1 || s->height < 1)
    return 0;
  int32_t chosen = 0, device = 0, processor = 0, any = 0;
  for (int32_t i = 0; i < s->outputCount && i < RENDER_MAX_OUTPUTS; i++) {
    const int32_t kind = s->outputs[i].denoiserSelection;
    if (kind < 2 || kind > 5)
      continue;
    any = 1;
    if (!chosen && DenoiserProbe(kind, &device, &processor))
      chosen = 1;
  }
  if (!any || !chosen)
    return 0;
  DString path;
  DStringInit(&path);
  if (CKPT_BEGIN()) {
    gRif = NULL;
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, FreePathArm, &path);
  gRif = RSrvDenoisers();
  const char *temp = FileSystemPath(SYSPATH_TEMP);
  FilePathComposeDS(&path, "AMDkernelsCache", temp ? temp : "");
  void *context = NULL, *queue = NULL;
  RifCheck(gRif->rifCreateContext(1, 0, processor, device, DStringString(&path), &context), &context);
  CkptArm1(1, RifDelete, context);
  RifCheck(gRif->rifContextCreateCommandQueue(context, &queue), &queue);
  CkptArm1(1, RifDelete, queue);
  void *input = RifImage(context, s, 3), *output = RifImage(context, s, 3);
  RifGuides g = {NULL, NULL, NULL, NULL};
  struct {
    int32_t type, channels;
    void **image;
  } guides[4] = {{GUIDE_ALBEDO, 3, &g.albedo}, {GUIDE_NORMAL, 3, &g.normal},
                 {GUIDE_SURFACE, 3, &g.surface}, {GUIDE_DEPTH, 1, &g.depth}};
  for (int k = 0; k < 4; k++) {
    XObject rb = Pixels(s, Guide(s, guides[k].type), guides[k].channels);
    if (!rb)
      continue;
    *guides[k].image = RifImage(context, s, (uint32_t)guides[k].channels);
    RifCopy(*guides[k].image, rb, s, guides[k].channels, 0);
  }
  for (int32_t j = 0; j < s->outputCount && j < RENDER_MAX_OUTPUTS; j++) {
    const int32_t kind = s->outputs[j].denoiserSelection;
    XObject rb = NULL;
    if (kind < 2 || kind > 5)
      continue;
    if (kind != 3 && !(rb = Pixels(s, j, 3)))
      continue;
    RifOutput(context, queue, input, output, &g, s, j, kind == 3 ? NULL : rb);
  }
  CkptEnd();
  gRif = NULL;
  return 1;
}
