/*
** The test module "exrsaver": a saver of layered images into OpenEXR files,
** written in C against the public headers and OpenEXR's core library, and
** opened by the plug-in host's module loader like any saver module.  Its
** module object offers one server, "exrlayers" of the class "saver", whose
** tags say it writes layered images ("saver.outClass" "layeredimage").
**
** One scan-line part, uncompressed, one 32-bit float channel for every
** channel of every layer, under the layer's channel names (OpenEXR keeps
** them sorted).  The lines are asked of each layer's image one at a time,
** in order, as the file is written, so an incremental image is never held
** whole.  Layers whose image is not 1, 3 or 4 channels wide are refused,
** and so are channel names that are missing or repeated.
**
** Verify (slot 3) answers 0 for an object with the layered-image interface,
** else 0x80000003.  Save (slot 4) answers 0, 0x80000003 for a bad layered
** image, 0x80000002 when memory runs out and 0x80000000 for a failure of
** the file.  ExrSaverSaves counts the files written.
*/
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <OpenEXR/openexr.h>

#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>

#define EXPORT __attribute__((visibility("default")))

#define E_FAILED ((KxResult)0x80000000u)
#define E_MEMORY ((KxResult)0x80000002u)
#define E_BADARG ((KxResult)0x80000003u)
#define E_NOIFC  ((KxResult)0x80000004u)
#define E_RANGE  ((KxResult)0x80000015u)
#define E_UNKNOWN ((KxResult)0x80000017u)

#include "staticobj.h"

#define MAX_LAYERS 64

static int32_t gSaves;

EXPORT int32_t ExrSaverSaves(void) { return __atomic_load_n(&gSaves, __ATOMIC_SEQ_CST); }

/* The interface iidText of obj with one reference, or null; raises nothing. */
static XObject Ask(XObject obj, const char *iidText) {
  const GUID *iid = obj ? GUIDLookup(iidText) : NULL;
  XObject out = NULL;
  return iid && XCOM_METHOD(obj, XCOM_SLOT_QUERY, XCOMQueryFunc)(obj, iid, &out) >= 0 ? out : NULL;
}

#define Drop XObjectRelease /* null-safe */

/* ---- Writing ------------------------------------------------------------------------------ */

typedef struct Layer {
  Image image;
  int32_t format; /* the float format its lines are asked in */
  int32_t comps;
  float *buffer;  /* one line of the format */
  const float *line;
} Layer;

typedef struct Save {
  XObject layered;
  int32_t width, height, count;
  Layer layers[MAX_LAYERS];
  exr_context_t file;
  int fileOpen;
  exr_encode_pipeline_t encoder;
  int encoderReady;
  int32_t *source; /* per file channel: layer * 4 + component */
} Save;

static int32_t Comps(int32_t format) {
  switch (format & ~IMAGE_INDEXED) {
    case IMAGE_GREY:
    case IMAGE_GREYFP:
      return 1;
    case IMAGE_RGB:
    case IMAGE_RGBFP:
      return 3;
    case IMAGE_RGBA:
    case IMAGE_RGBAFP:
      return 4;
    default:
      return 0;
  }
}

static void SilentErrors(exr_const_context_t ctxt, exr_result_t code, const char *msg) {
  (void)ctxt, (void)code, (void)msg;
}

/* Opens each layer's image and names its channels in the file's header. */
static KxResult Describe(Save *s, const char *fileName) {
  XObject l = s->layered;
  if (XCOM_METHOD(l, LAYERED_SLOT_SIZE, LayeredSizeFunc)(l, &s->width, &s->height) < 0 ||
      s->width < 1 || s->height < 1)
    return E_BADARG;
  s->count = XCOM_METHOD(l, LAYERED_SLOT_COUNT, LayeredCountFunc)(l);
  if (s->count < 1 || s->count > MAX_LAYERS)
    return E_BADARG;
  for (int32_t i = 0; i < s->count; i++) {
    Layer *layer = &s->layers[i];
    if (XCOM_METHOD(l, LAYERED_SLOT_IMAGE, LayeredImageFunc)(l, i, &layer->image) < 0 || !layer->image)
      return E_BADARG;
    int32_t w = 0, h = 0;
    XCOM_METHOD(layer->image, IMAGE_SLOT_SIZE, ImageSizeFunc)(layer->image, &w, &h);
    layer->comps = Comps(XCOM_METHOD(layer->image, IMAGE_SLOT_FORMAT, ImageFormatFunc)(layer->image));
    if (w != s->width || h != s->height || !layer->comps)
      return E_BADARG;
    layer->format = layer->comps == 1 ? IMAGE_GREYFP : layer->comps == 3 ? IMAGE_RGBFP : IMAGE_RGBAFP;
    layer->buffer = (float *)malloc(sizeof(float) * (size_t)layer->comps * (size_t)s->width);
    if (!layer->buffer)
      return E_MEMORY;
  }
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.error_handler_fn = SilentErrors;
  if (exr_start_write(&s->file, fileName, EXR_WRITE_FILE_DIRECTLY, &init) != EXR_ERR_SUCCESS)
    return E_FAILED;
  s->fileOpen = 1;
  int part = 0;
  if (exr_add_part(s->file, NULL, EXR_STORAGE_SCANLINE, &part) != EXR_ERR_SUCCESS ||
      exr_initialize_required_attr_simple(s->file, part, s->width, s->height, EXR_COMPRESSION_NONE) !=
          EXR_ERR_SUCCESS)
    return E_FAILED;
  for (int32_t i = 0; i < s->count; i++)
    for (int32_t c = 0; c < s->layers[i].comps; c++) {
      const char *name = NULL;
      if (XCOM_METHOD(l, LAYERED_SLOT_CHANNEL, LayeredChannelFunc)(l, i, c, &name) < 0 || !name || !*name)
        return E_BADARG;
      /* a repeated name is refused by the library */
      if (exr_add_channel(s->file, part, name, EXR_PIXEL_FLOAT, EXR_PERCEPTUALLY_LINEAR, 1, 1) !=
          EXR_ERR_SUCCESS)
        return E_BADARG;
    }
  if (exr_write_header(s->file) != EXR_ERR_SUCCESS)
    return E_FAILED;
  return 0;
}

/* Where the file's channels (in the file's order) come from. */
static KxResult MapChannels(Save *s) {
  s->source = (int32_t *)malloc(sizeof(int32_t) * (size_t)(s->encoder.channel_count + 1));
  if (!s->source)
    return E_MEMORY;
  for (int k = 0; k < s->encoder.channel_count; k++) {
    s->source[k] = -1;
    for (int32_t i = 0; i < s->count && s->source[k] < 0; i++)
      for (int32_t c = 0; c < s->layers[i].comps; c++) {
        const char *name = NULL;
        XCOM_METHOD(s->layered, LAYERED_SLOT_CHANNEL, LayeredChannelFunc)(s->layered, i, c, &name);
        if (name && strcmp(name, s->encoder.channels[k].channel_name) == 0) {
          s->source[k] = 4 * i + c;
          break;
        }
      }
    if (s->source[k] < 0)
      return E_FAILED;
  }
  return 0;
}

/* Asks every layer for line y and writes it as one chunk. */
static KxResult WriteLine(Save *s, int32_t y) {
  for (int32_t i = 0; i < s->count; i++) {
    Layer *layer = &s->layers[i];
    layer->line = (const float *)XCOM_METHOD(layer->image, IMAGE_SLOT_GETLINE, ImageGetLineFunc)(
        layer->image, (uint32_t)y, layer->format, layer->buffer);
    if (!layer->line)
      return E_FAILED;
  }
  exr_chunk_info_t chunk;
  if (exr_write_scanline_chunk_info(s->file, 0, y, &chunk) != EXR_ERR_SUCCESS)
    return E_FAILED;
  exr_result_t rv = s->encoderReady ? exr_encoding_update(s->file, 0, &chunk, &s->encoder)
                                    : exr_encoding_initialize(s->file, 0, &chunk, &s->encoder);
  if (rv != EXR_ERR_SUCCESS)
    return E_FAILED;
  const int first = !s->encoderReady;
  s->encoderReady = 1;
  if (first) {
    KxResult code = MapChannels(s);
    if (code < 0)
      return code;
  }
  for (int k = 0; k < s->encoder.channel_count; k++) {
    const Layer *layer = &s->layers[s->source[k] / 4];
    exr_coding_channel_info_t *ch = &s->encoder.channels[k];
    ch->user_bytes_per_element = 4;
    ch->user_data_type = EXR_PIXEL_FLOAT;
    ch->user_pixel_stride = 4 * layer->comps;
    ch->user_line_stride = 4 * layer->comps * s->width;
    ch->encode_from_ptr = (const uint8_t *)(layer->line + s->source[k] % 4);
  }
  if (first && exr_encoding_choose_default_routines(s->file, 0, &s->encoder) != EXR_ERR_SUCCESS)
    return E_FAILED;
  return exr_encoding_run(s->file, 0, &s->encoder) == EXR_ERR_SUCCESS ? 0 : E_FAILED;
}

static void Finish(Save *s, KxResult *code) {
  if (s->encoderReady)
    exr_encoding_destroy(s->file, &s->encoder);
  if (s->fileOpen && exr_finish(&s->file) != EXR_ERR_SUCCESS && *code >= 0)
    *code = E_FAILED;
  for (int32_t i = 0; i < MAX_LAYERS; i++) {
    free(s->layers[i].buffer);
    Drop(s->layers[i].image);
  }
  free(s->source);
  Drop(s->layered);
}

static KxResult Verify(XObject self, XObject object, XObject message) {
  (void)self, (void)message;
  XObject layered = Ask(object, LAYEREDIMAGE_IID_TEXT);
  if (!layered)
    return E_BADARG;
  Drop(layered);
  return 0;
}

static KxResult SaveFile(XObject self, XObject object, const char *file, XObject monitor) {
  (void)self, (void)monitor;
  if (!file || !*file)
    return E_BADARG;
  Save *s = (Save *)calloc(1, sizeof *s);
  if (!s)
    return E_MEMORY;
  s->layered = Ask(object, LAYEREDIMAGE_IID_TEXT);
  KxResult code = s->layered ? Describe(s, file) : E_BADARG;
  for (int32_t y = 0; code >= 0 && y < s->height; y++)
    code = WriteLine(s, y);
  Finish(s, &code);
  free(s);
  if (code >= 0)
    __atomic_add_fetch(&gSaves, 1, __ATOMIC_SEQ_CST);
  return code;
}

#define SAVER_SERVER "exrlayers"

/* ---- The module, its server and the server's tags ------------------------------------------- */

static HostTagEntry gEntries[] = {{"server", "exrlayers", &kSaver},
                                  {"saver.outClass", LAYEREDIMAGE_ALIAS, NULL},
                                  {"saver.dosType", "exr", NULL},
                                  {"server.username", "OpenEXR layers (test)", NULL}};

#include "savermodule.h"
