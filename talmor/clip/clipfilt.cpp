/*
** Clip image filters: the objects the clip modifiers put on image stacks.
** One generator per clip kind makes the base image (still file, sequence
** frame, blank colour, layer of a layered file, composite of a group);
** above it the colour mapping, alpha and single-channel extraction and
** interlace field doubling.
**
** Every filter offers the evaluation-stack filter interface (type name,
** compare), the image path and, where it changes metrics, the metrics
** path.  Filters run on image-stack threads: their data is read-only once
** made, except the image a generator keeps, written only by its own
** generate.  The data records are freed with their objects; a group's
** layer stacks are held by the group data and released with it.
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/opalfile.h>
#include <brevik/units.h>

#include "clip/clipint.h"

namespace {

/* ---- Shared parts ----------------------------------------------------------------------- */

template <class T>
T *DataOf(XObject self) {
  return (T *)((XCOMInstance *)self->instance)->data;
}

KxResult NotImpl1(XObject, void *) { return KXe_NOTIMPL; }

KxResult NoGenerate(XObject, int32_t, int32_t, int32_t, XObject *out) {
  *out = NULL;
  return KXe_NOTIMPL;
}
KxResult NoApply(XObject, int32_t, Image, Image *out) {
  *out = NULL;
  return KXe_NOTIMPL;
}
KxResult NoPixel(XObject, const float *, float *) { return KXe_NOTIMPL; }
KxResult NoLine(XObject, const float *, float *, int32_t) { return KXe_NOTIMPL; }
KxResult NoMetrics(XObject, ImageMetrics *) { return KXe_NOTIMPL; }

int32_t ModeGenerator(XObject, Image) { return 0; }

/* Defines an object type with the filter interface and the image path,
** and the metrics path when metrics is given. */
void DefineFilter(const char *name, XCOMRefFunc ref, XCOMMethod *filter, XCOMMethod *path,
                  XCOMMethod *metrics) {
  XCOMDefineObject(name, ref);
  XCOMAddInterface(name, GUIDLookup(EVALFILTER_IID_TEXT), filter);
  XCOMAddInterface(name, GUIDLookup(IMAGESTACKPATH_IID_TEXT), path);
  if (metrics)
    XCOMAddInterface(name, GUIDLookup(IMAGEMETRICSPATH_IID_TEXT), metrics);
}

/* 1 when other is a filter object of the type. */
bool IsType(XObject other, const char *type) {
  const char *name = other ? XObjectType(other) : NULL;
  return name && strcmp(name, type) == 0;
}

/* The reference callback of a type whose data free is Free: the data goes
** with the object's last reference. */
template <void (*Free)(void *)>
void FreeAtLast(void *data, int32_t first) {
  if (!first && data)
    Free(data);
}

/* The three method tables of a generator type (kind 0 on the image path),
** kept for as long as the type lives. */
struct GeneratorTables {
  XCOMMethod filter[7];
  XCOMMethod path[8];
  XCOMMethod metrics[5];
};

KxResult NoGenerate(XObject, int32_t, int32_t, int32_t, XObject *out);
KxResult NoApply(XObject, int32_t, Image, Image *out);
KxResult NoPixel(XObject, const float *, float *);
KxResult NoLine(XObject, const float *, float *, int32_t);
KxResult NoMetrics(XObject, ImageMetrics *);
int32_t ModeGenerator(XObject, Image);
KxResult NotImpl1(XObject, void *);

/* Defines the generator type name over the tables, filled with its kind,
** compare, generate and source-metrics methods and its free function. */
void DefineGenerator(const char *name, GeneratorTables *t, XCOMRefFunc ref,
                     const char *(*kind)(XObject), int32_t (*compare)(XObject, XObject),
                     KxResult (*generate)(XObject, int32_t, int32_t, int32_t, XObject *),
                     KxResult (*metrics)(XObject, ImageMetrics *)) {
  XCOMMethod filter[7] = {NULL, NULL, NULL, (XCOMMethod)kind, (XCOMMethod)compare,
                          (XCOMMethod)NotImpl1, (XCOMMethod)NotImpl1};
  XCOMMethod path[8] = {NULL,
                        NULL,
                        NULL,
                        (XCOMMethod)ModeGenerator,
                        (XCOMMethod)generate,
                        (XCOMMethod)NoApply,
                        (XCOMMethod)NoPixel,
                        (XCOMMethod)NoLine};
  XCOMMethod source[5] = {NULL, NULL, NULL, (XCOMMethod)metrics, (XCOMMethod)NoMetrics};
  memcpy(t->filter, filter, sizeof filter);
  memcpy(t->path, path, sizeof path);
  memcpy(t->metrics, source, sizeof source);
  DefineFilter(name, ref, t->filter, t->path, t->metrics);
}

/* The edited image of the item, with one reference of the caller's; null
** without one. */
Image EditedRef(CineItem *item) {
  Image edited = item ? ClipEditedImage(item) : NULL;
  return edited ? XObjectAddRef(edited) : NULL;
}

/* Width, height and format of the edited image into metrics. */
void EditedMetrics(CineItem *item, ImageMetrics *m) {
  Image edited = item ? ClipEditedImage(item) : NULL;
  if (!edited)
    return;
  ImageGetSize(edited, &m->width, &m->height);
  m->format = ImageGetFormat(edited);
}

/* The metrics of a file: the cache's, else the loader's. */
void FileMetrics(const char *fileName, int32_t layer, ImageMetrics *m) {
  m->width = -1;
  if (layer >= 0)
    ImageCacheBaseImageLayer(fileName, layer, m);
  else
    ImageCacheBaseImage(fileName, m);
  if (m->width < 1)
    ImageLoadMetrics(fileName, m);
  m->layer = layer;
}

/* ---- The channel filters ----------------------------------------------------------------- */

/* Their data is their type name: one of these texts. */
const char kStripAlpha[] = "strip.alpha:_internal";
const char kOnlyAlpha[] = "only.alpha:_internal";
const char kOnlyRed[] = "only.red:_internal";
const char kOnlyGreen[] = "only.green:_internal";
const char kOnlyBlue[] = "only.blue:_internal";

const char *ChannelKind(XObject self) { return DataOf<const char>(self); }
int32_t ChannelCompare(XObject, XObject) { return EVALFILTER_SAME; }
int32_t ChannelMode(XObject, Image) { return 3; }

}  // namespace

/*
** ClipChannelLine: the line operation of a channel filter whose type name
** is kind over count RGBA float pixels (in and out may be the same).
*/
void ClipChannelLine(const char *kind, const float *in, float *out, int32_t count) {
  int32_t c = kind == kStripAlpha ? -1
              : kind == kOnlyAlpha ? 3
              : kind == kOnlyRed   ? 0
              : kind == kOnlyGreen ? 1
                                   : 2;
  if (c < 0) {
    for (int32_t i = 0; i < count; i++, in += 4, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = 1.0f;
    }
    return;
  }
  for (int32_t i = 0; i < count; i++, in += 4, out += 4) {
    float v = in[c];
    out[0] = out[1] = out[2] = v;
    out[3] = 1.0f;
  }
}

namespace {

KxResult ChannelPixel(XObject self, const float *in, float *out) {
  ClipChannelLine(ChannelKind(self), in, out, 1);
  return 0;
}
KxResult ChannelLine(XObject self, const float *in, float *out, int32_t count) {
  ClipChannelLine(ChannelKind(self), in, out, count);
  return 0;
}
KxResult ChannelAdjust(XObject self, ImageMetrics *m) {
  int32_t floatBit = m->format & IMAGE_FLOAT_BIT;
  if (ChannelKind(self) == kStripAlpha) {
    if ((m->format & IMAGE_CHANNELS_MASK) == 4)
      m->format = 3 | floatBit;
  } else {
    m->format = 1 | floatBit;
  }
  return 0;
}

XCOMMethod channelFilter[] = {NULL, NULL, NULL, (XCOMMethod)ChannelKind,
                              (XCOMMethod)ChannelCompare, (XCOMMethod)NotImpl1,
                              (XCOMMethod)NotImpl1};
XCOMMethod channelPath[] = {NULL, NULL, NULL, (XCOMMethod)ChannelMode, (XCOMMethod)NoGenerate,
                            (XCOMMethod)NoApply, (XCOMMethod)ChannelPixel,
                            (XCOMMethod)ChannelLine};
XCOMMethod channelMetrics[] = {NULL, NULL, NULL, (XCOMMethod)NoMetrics,
                               (XCOMMethod)ChannelAdjust};

/* ---- Colour mapping ------------------------------------------------------------------- */

const char *MappingKind(XObject) { return "colormapping:_internal"; }
int32_t MappingCompare(XObject self, XObject other) {
  if (!IsType(other, "ifilt.colormapping"))
    return 0;
  return DataOf<void>(self) == DataOf<void>(other) ? EVALFILTER_SAME : 0;
}
void MapInPlace(XObject self, float *pixels, int32_t count) {
  XObject mapping = (XObject)DataOf<void>(self);
  XCOM_METHOD(mapping, COLORMAPPING_SLOT_LINE, ColorMappingLineFunc)(mapping, pixels, count);
}
KxResult MappingPixel(XObject self, const float *in, float *out) {
  float px[4] = {in[0], in[1], in[2], in[3]};
  MapInPlace(self, px, 1);
  out[0] = px[0];
  out[1] = px[1];
  out[2] = px[2];
  out[3] = in[3];
  return 0;
}
KxResult MappingLine(XObject self, const float *in, float *out, int32_t count) {
  if (in != out)
    memcpy(out, in, sizeof(float) * 4 * (size_t)count);
  MapInPlace(self, out, count);
  return 0;
}
void MappingRef(void *data, int32_t first) {
  if (!first && data)
    XObjectRelease((XObject)data);
}

XCOMMethod mappingFilter[] = {NULL, NULL, NULL, (XCOMMethod)MappingKind,
                              (XCOMMethod)MappingCompare, (XCOMMethod)NotImpl1,
                              (XCOMMethod)NotImpl1};
XCOMMethod mappingPath[] = {NULL, NULL, NULL, (XCOMMethod)ChannelMode, (XCOMMethod)NoGenerate,
                            (XCOMMethod)NoApply, (XCOMMethod)MappingPixel,
                            (XCOMMethod)MappingLine};

/* ---- Interlace -------------------------------------------------------------------------- */

const char *InterlaceKind(XObject) { return "interlace:_internal"; }
int32_t InterlaceField(XObject self) { return (int32_t)(intptr_t)DataOf<void>(self); }
int32_t InterlaceCompare(XObject self, XObject other) {
  if (!IsType(other, "ifilt.interlace"))
    return 0;
  return InterlaceField(self) == InterlaceField(other) ? EVALFILTER_SAME : 0;
}
int32_t InterlaceMode(XObject, Image) { return 2; }

void ReleaseImageArm(void *image) { XObjectRelease((XObject)image); }

}  // namespace

/*
** ClipInterlace: a copy of source in its own format whose rows of the other
** field copy the rows of the given field (1: rows 0, 2, ... onto the row
** below them; 0: rows 1, 3, ... onto the row above them).  One reference.
** monitor, when given, is a progress monitor set to height / 2 steps.
** Raises what the image calls raise.
*/
Image ClipInterlace(Image source, int32_t field, XObject monitor) {
  (void)monitor;
  int32_t w, h;
  ImageGetSize(source, &w, &h);
  Image copy = ImageDuplicate(source, ImageGetFormat(source));
  if (!copy)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, ReleaseImageArm, copy);
  XObject writable = ImageToWritable(copy);
  CkptArm1(1, ReleaseImageArm, writable);
  float *line = (float *)StdAlloc(sizeof(float) * 4 * (size_t)w);
  CkptArm2PS(1, FreeHeap, line, sizeof(float) * 4 * (size_t)w);
  for (int32_t y = field == 1 ? 0 : 1; y < h; y += 2) {
    int32_t to = field == 1 ? y + 1 : y - 1;
    if (to >= h)
      break;
    const float *row = (const float *)ImageDataLine(source, (uint32_t)y, IMAGE_RGBAFP, line);
    if (row)
      ImageSetLine(writable, (uint32_t)to, IMAGE_RGBAFP, row);
  }
  return copy;
}

namespace {

KxResult InterlaceApply(XObject self, int32_t, Image source, Image *out) {
  *out = NULL;
  Image volatile made = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  made = ClipInterlace(source, InterlaceField(self), NULL);
  CkptEnd();
  *out = made;
  return 0;
}

XCOMMethod interlaceFilter[] = {NULL, NULL, NULL, (XCOMMethod)InterlaceKind,
                                (XCOMMethod)InterlaceCompare, (XCOMMethod)NotImpl1,
                                (XCOMMethod)NotImpl1};
XCOMMethod interlacePath[] = {NULL, NULL, NULL, (XCOMMethod)InterlaceMode, (XCOMMethod)NoGenerate,
                              (XCOMMethod)InterlaceApply, (XCOMMethod)NoPixel,
                              (XCOMMethod)NoLine};

/* ---- Group composite ------------------------------------------------------------------- */

void FreeEntry(void *element) {
  ClipGroupEntry *e = (ClipGroupEntry *)element;
  if (e->stack)
    EvalStackRelease(e->stack);
  FreeHeap(e, sizeof *e);
}

const char *GroupKind(XObject) { return "igroup:_internal"; }

int32_t GroupCompare(XObject self, XObject other) {
  if (!IsType(other, "ifilt.applyGroup"))
    return 0;
  ClipGroupData *a = DataOf<ClipGroupData>(self), *b = DataOf<ClipGroupData>(other);
  if (!a || !b || a->group != b->group || a->entries.count != b->entries.count)
    return 0;
  for (uint32_t i = 0; i < a->entries.count; i++) {
    ClipGroupEntry *x = (ClipGroupEntry *)a->entries.elements[i];
    ClipGroupEntry *y = (ClipGroupEntry *)b->entries.elements[i];
    if (x->stack != y->stack || x->enable != y->enable || x->blend != y->blend ||
        !(x->opacity == y->opacity))
      return 0;
  }
  return EVALFILTER_SAME;
}

/* The group metrics: the largest layer size, four channels (float when a
** layer is), scale 1 and the group's identity as name.  Raises. */
void GroupMetricsOf(const ClipGroupData *g, ImageMetrics *m) {
  int32_t w = 0, h = 0, isFloat = 0;
  ImageMetrics *lm = (ImageMetrics *)StdAlloc(sizeof *lm);
  CkptArm2PS(1, FreeHeap, lm, sizeof *lm);
  for (uint32_t i = 0; i < g->entries.count; i++) {
    ClipGroupEntry *e = (ClipGroupEntry *)g->entries.elements[i];
    memset(lm, 0, sizeof *lm);
    if (ImageStackFetchMetrics(e->stack, lm) < 0)
      continue;
    if (lm->width > w)
      w = lm->width;
    if (lm->height > h)
      h = lm->height;
    if (lm->format & IMAGE_FLOAT_BIT)
      isFloat = 1;
  }
  m->width = w;
  m->height = h;
  m->format = 4 | (isFloat ? IMAGE_FLOAT_BIT : 0);
  m->pixelAspect = 1.0;
  m->layer = -1;
  snprintf(m->fileName, sizeof m->fileName, "%s", g->group ? CineItemIdentString(g->group) : "");
}

KxResult GroupMetrics(XObject self, ImageMetrics *m) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  GroupMetricsOf(DataOf<ClipGroupData>(self), m);
  CkptEnd();
  return 0;
}

}  // namespace

/*
** ClipBlendMode: the image library's blend mode for a clip's "blend"
** choice.  The clip's choices are numbered in their own order (1 "add" is
** the library's 2, 6 "multiply" its 5, ...); choices the library has no
** mode for ("normalmult", "divide") and values outside the choices blend
** as "normal".
*/
int32_t ClipBlendMode(int32_t blend) {
  static const int32_t modes[] = {
      IMAGE_BLEND_NORMAL,   IMAGE_BLEND_ADD,      IMAGE_BLEND_SUBTRACT, IMAGE_BLEND_DIFFERENCE,
      IMAGE_BLEND_NORMAL,   IMAGE_BLEND_NORMAL,   IMAGE_BLEND_MULTIPLY, IMAGE_BLEND_SCREEN,
      IMAGE_BLEND_OVERLAY,  IMAGE_BLEND_SOFTLIGHT, IMAGE_BLEND_HARDLIGHT, IMAGE_BLEND_DARKEN,
      IMAGE_BLEND_LIGHTEN,  IMAGE_BLEND_DODGE,    IMAGE_BLEND_BURN};
  return blend >= 0 && blend < (int32_t)(sizeof modes / sizeof modes[0]) ? modes[blend]
                                                                         : IMAGE_BLEND_NORMAL;
}

/*
** ClipGroupComposite: the composite of the group data's layers at no more
** than width x height (and no more than the largest layer), in list order
** so that the first child ends on top; a disabled layer, one at opacity 0
** and one whose stack gives another size take no part.  One reference;
** null when the size comes to nothing.  Raises what the image calls raise.
*/
Image ClipGroupComposite(const ClipGroupData *g, int32_t width, int32_t height) {
  ImageMetrics *m = (ImageMetrics *)StdAlloc(sizeof *m);
  CkptArm2PS(1, FreeHeap, m, sizeof *m);
  memset(m, 0, sizeof *m);
  GroupMetricsOf(g, m);
  int32_t w = width < m->width ? width : m->width;
  int32_t h = height < m->height ? height : m->height;
  if (w <= 0 || h <= 0)
    return NULL;
  Image image = ImageCreate(m->format, w, h);
  CkptArm1(0, ReleaseImageArm, image);
  XObject writable = ImageToWritable(image);
  CkptArm1(1, ReleaseImageArm, writable);
  ImageClear(image);
  for (uint32_t i = 0; i < g->entries.count; i++) {
    ClipGroupEntry *e = (ClipGroupEntry *)g->entries.elements[i];
    if (!e->enable || e->opacity == 0.0f)
      continue;
    /* The entry holds its stack for as long as the group data lives. */
    Image layer = ImageStackEvaluate(e->stack, w, h, 1);
    if (!layer || ImageWidth(layer) != w || ImageHeight(layer) != h)
      continue;
    ImageMerge(writable, layer, ClipBlendMode(e->blend), e->opacity);
  }
  return image;
}

namespace {

KxResult GroupGenerate(XObject self, int32_t w, int32_t h, int32_t, XObject *out) {
  *out = NULL;
  Image volatile made = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  made = ClipGroupComposite(DataOf<ClipGroupData>(self), w, h);
  CkptEnd();
  *out = made;
  return 0;
}


/* ---- Layer of a layered file ------------------------------------------------------------ */

const char *LayerKind(XObject) { return "ilayer:_internal"; }
int32_t LayerCompare(XObject self, XObject other) {
  if (!IsType(other, "ifilt.applyLayer"))
    return 0;
  ClipLayerData *a = DataOf<ClipLayerData>(self), *b = DataOf<ClipLayerData>(other);
  return a && b && a->item == b->item && a->layer == b->layer && a->blend == b->blend &&
                 a->opacity == b->opacity
             ? EVALFILTER_SAME
             : 0;
}

void ReleaseLayeredArm(void *image) { XObjectRelease((XObject)image); }

/* The layer image: the edited one, the cached one or the file's. */
Image LayerImage(ClipLayerData *d) {
  DBprintf("ILayerFilter_Generate \n");
  Image image = EditedRef(d->item);
  if (image) {
    DBprintf("ILayerFilter_Generate : returning action image = %p \n", (void *)image);
    return image;
  }
  if (!d->fileName || !d->fileName[0])
    return NULL;
  image = ImageCacheBaseImageLayer(d->fileName, d->layer, NULL);
  if (image) {
    DBprintf("ILayerFilter_Generate : used cached image = %p \n", (void *)image);
    return XObjectAddRef(image);
  }
  LayeredImage file = LayeredImageLoad(d->fileName, NULL);
  if (!file) {
    Clip_FailedCheck(__LINE__, "cannot load layered image:", d->fileName);
    CkptRecover(KXe_NOTFOUND);
  }
  CkptArm1(1, ReleaseLayeredArm, file);
  int32_t count = XCOM_METHOD(file, LAYERED_SLOT_COUNT, LayeredCountFunc)(file);
  /* An index outside the file's layers, negative ones too, names none. */
  if (d->layer < 0 || d->layer >= count)
    return NULL;
  Image layer = NULL;
  KxResult code = XCOM_METHOD(file, LAYERED_SLOT_IMAGE, LayeredImageFunc)(file, d->layer, &layer);
  if (code < 0 || !layer)
    return NULL;
  CkptArm1(0, ReleaseImageArm, layer);
  ImageCacheSetImageLayer(layer, d->fileName, d->layer);
  DBprintf("ILayerFilter_Generate : add image to the cache: limg[0]->Image = %p \n",
           (void *)layer);
  return layer;
}

KxResult LayerGenerate(XObject self, int32_t, int32_t, int32_t, XObject *out) {
  ClipLayerData *d = DataOf<ClipLayerData>(self);
  *out = NULL;
  Image volatile made = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  made = LayerImage(d);
  CkptEnd();
  d->image = made;
  *out = made;
  return 0;
}

KxResult LayerMetrics(XObject self, ImageMetrics *m) {
  ClipLayerData *d = DataOf<ClipLayerData>(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  m->layer = d->layer;
  if (d->fileName && d->fileName[0])
    FileMetrics(d->fileName, d->layer, m);
  EditedMetrics(d->item, m);
  CkptEnd();
  return 0;
}


/* ---- Still file --------------------------------------------------------------------------- */

const char *StillKind(XObject) { return "vstill:_internal"; }
int32_t StillCompare(XObject self, XObject other) {
  if (!IsType(other, "ifilt.applyStill"))
    return 0;
  ClipStillData *a = DataOf<ClipStillData>(self), *b = DataOf<ClipStillData>(other);
  return a && b && a->item && a->item == b->item &&
                 FilePathsEqual(a->fileName ? a->fileName : "", b->fileName ? b->fileName : "")
             ? EVALFILTER_SAME
             : 0;
}

/* The image of a file: the image cache's, else a fresh load; one reference. */
Image FileImage(const char *fileName) {
  Image image = ImageCacheBaseImage(fileName, NULL);
  if (image)
    return XObjectAddRef(image);
  return ImageLoad(fileName, NULL);
}

KxResult StillGenerate(XObject self, int32_t, int32_t, int32_t, XObject *out) {
  ClipStillData *d = DataOf<ClipStillData>(self);
  *out = NULL;
  Image volatile made = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  made = EditedRef(d->item);
  if (!made && d->fileName && d->fileName[0])
    made = FileImage(d->fileName);
  CkptEnd();
  d->image = made;
  *out = made;
  return 0;
}

KxResult StillMetrics(XObject self, ImageMetrics *m) {
  ClipStillData *d = DataOf<ClipStillData>(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  m->layer = -1;
  if (d->fileName && d->fileName[0])
    FileMetrics(d->fileName, -1, m);
  EditedMetrics(d->item, m);
  CkptEnd();
  return 0;
}


/* ---- Sequence frame ----------------------------------------------------------------------- */

/* The file the data shows: resolved on first use into out, and with tag
** set the slave-mode name tag's text instead when the item carries it; 1
** when there is one.  Raises. */
int32_t SeqName(ClipSeqData *d, char *out, int32_t tag) {
  if (!d->resolved[0]) {
    char *name = (char *)StdAlloc(VIDEOSEQ_NAME_MAX);
    CkptArm2PS(1, FreeHeap, name, VIDEOSEQ_NAME_MAX);
    if (!VideoSeqResolvePattern(name, d->pattern ? d->pattern : "", d->time, d->rate, d->first,
                                d->last, d->start, d->endBehavior, NULL, d->folder))
      return 0;
    memcpy(d->resolved, name, VIDEOSEQ_NAME_MAX);
  }
  const char *use = d->resolved;
  const char *tagged = tag && clipGlobals.nameTag && d->item
                           ? CineItemGetTag(d->item, clipGlobals.nameTag)
                           : NULL;
  if (tagged)
    use = tagged;
  if (strlen(use) >= VIDEOSEQ_NAME_MAX)
    CkptRecover(KXe_SHORTBUFFER);
  strcpy(out, use);
  return out[0] != 0;
}

const char *SeqKind(XObject) { return "image-sequence:_internal"; }

int32_t SeqCompare(XObject self, XObject other) {
  if (!IsType(other, "ifilt.applySeq"))
    return 0;
  ClipSeqData *a = DataOf<ClipSeqData>(self), *b = DataOf<ClipSeqData>(other);
  if (!a || !b)
    return 0;
  char *x = (char *)StdAlloc(2 * VIDEOSEQ_NAME_MAX);
  if (!x)
    return 0;
  volatile int32_t same = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
  } else {
    CkptArm2PS(1, FreeHeap, x, 2 * VIDEOSEQ_NAME_MAX);
    /* Filters match by the files they resolve to, whatever a slave-mode
    ** tag makes them show, so that a node made under a tag is never taken
    ** for the frame the tag replaced. */
    same = SeqName(a, x, 0) && SeqName(b, x + VIDEOSEQ_NAME_MAX, 0) &&
           FilePathsEqual(x, x + VIDEOSEQ_NAME_MAX);
    CkptEnd();
    x = NULL;
  }
  if (x)
    FreeHeap(x, 2 * VIDEOSEQ_NAME_MAX);
  return same ? EVALFILTER_SAME : 0;
}

KxResult SeqGenerate(XObject self, int32_t, int32_t, int32_t, XObject *out) {
  ClipSeqData *d = DataOf<ClipSeqData>(self);
  *out = NULL;
  Image volatile made = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  char *name = (char *)StdAlloc(VIDEOSEQ_NAME_MAX);
  CkptArm2PS(1, FreeHeap, name, VIDEOSEQ_NAME_MAX);
  if (!SeqName(d, name, 1))
    CkptThrow(KXe_FAILED);
  Image edited = IEditCacheBaseImage(name, NULL);
  made = edited ? XObjectAddRef(edited) : FileImage(name);
  if (!made)
    CkptThrow(KXe_FAILED);
  CkptEnd();
  d->image = made;
  *out = made;
  return 0;
}

KxResult SeqMetrics(XObject self, ImageMetrics *m) {
  ClipSeqData *d = DataOf<ClipSeqData>(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  char *name = (char *)StdAlloc(VIDEOSEQ_NAME_MAX);
  CkptArm2PS(1, FreeHeap, name, VIDEOSEQ_NAME_MAX);
  if (!SeqName(d, name, 1))
    CkptThrow(KXe_FAILED);
  FileMetrics(name, -1, m);
  CkptEnd();
  return 0;
}


/* ---- Blank image ------------------------------------------------------------------------- */

const char *BlankKind(XObject) { return "blank:_internal"; }
int32_t BlankCompare(XObject self, XObject other) {
  if (!IsType(other, "ifilt.applyBlank"))
    return 0;
  ClipBlankData *a = DataOf<ClipBlankData>(self), *b = DataOf<ClipBlankData>(other);
  return a && b && a->width == b->width && a->height == b->height && a->format == b->format &&
                 memcmp(a->color, b->color, sizeof a->color) == 0
             ? EVALFILTER_SAME
             : 0;
}

KxResult BlankGenerate(XObject self, int32_t width, int32_t height, int32_t, XObject *out) {
  ClipBlankData *d = DataOf<ClipBlankData>(self);
  *out = NULL;
  if (d->width <= 0 || d->height <= 0 || d->format == 0)
    return 0;
  Image volatile made = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t w = width < d->width ? width : d->width;
  int32_t h = height < d->height ? height : d->height;
  if (w > 0 && h > 0) {
    Image image = ImageCreate(d->format, w, h);
    CkptArm1(0, ReleaseImageArm, image);
    ImageSet(image, d->color);
    made = image;
  }
  CkptEnd();
  *out = made;
  return 0;
}

KxResult BlankMetrics(XObject self, ImageMetrics *m) {
  ClipBlankData *d = DataOf<ClipBlankData>(self);
  m->width = d->width;
  m->height = d->height;
  m->format = d->format;
  m->pixelAspect = 1.0;
  m->layer = -1;
  return 0;
}


}  // namespace

/* ---- Data records, definitions and the exported channel filter ---------------------------- */

void Clip_FreeGroupData(void *data) {
  ClipGroupData *g = (ClipGroupData *)data;
  OrdFreeAll(&g->entries, FreeEntry);
  FreeHeap(g, sizeof *g);
}

void Clip_FreeLayerData(void *data) {
  ClipLayerData *d = (ClipLayerData *)data;
  StringFree(d->fileName);
  FreeHeap(d, sizeof *d);
}

void Clip_FreeStillData(void *data) {
  ClipStillData *d = (ClipStillData *)data;
  StringFree(d->fileName);
  FreeHeap(d, sizeof *d);
}

void Clip_FreeSeqData(void *data) {
  ClipSeqData *d = (ClipSeqData *)data;
  StringFree(d->pattern);
  FreeHeap(d, sizeof *d);
}

void Clip_FreeBlankData(void *data) { FreeHeap(data, sizeof(ClipBlankData)); }

XObject Clip_NewFilter(const char *object, void *data, void (*freeData)(void *)) {
  XObject volatile made = NULL;
  if (CKPT_BEGIN()) {
    if (freeData)
      freeData(data);
    CkptPropagate();
    return NULL;
  }
  made = XObjectAllocate(object, data, GUIDLookup(EVALFILTER_IID_TEXT));
  CkptEnd();
  return made;
}

void ClipDefineFilters(void) {
  static const char *const channels[] = {"alpha.strip", "alpha.only", "red.only", "green.only",
                                         "blue.only"};
  for (const char *name : channels)
    DefineFilter(name, NULL, channelFilter, channelPath, channelMetrics);
  DefineFilter("ifilt.colormapping", MappingRef, mappingFilter, mappingPath, NULL);
  DefineFilter("ifilt.interlace", NULL, interlaceFilter, interlacePath, NULL);
  static GeneratorTables group, layer, still, seq, blank;
  DefineGenerator("ifilt.applyGroup", &group, FreeAtLast<Clip_FreeGroupData>, GroupKind,
                  GroupCompare, GroupGenerate, GroupMetrics);
  DefineGenerator("ifilt.applyLayer", &layer, FreeAtLast<Clip_FreeLayerData>, LayerKind,
                  LayerCompare, LayerGenerate, LayerMetrics);
  DefineGenerator("ifilt.applyStill", &still, FreeAtLast<Clip_FreeStillData>, StillKind,
                  StillCompare, StillGenerate, StillMetrics);
  DefineGenerator("ifilt.applySeq", &seq, FreeAtLast<Clip_FreeSeqData>, SeqKind, SeqCompare,
                  SeqGenerate, SeqMetrics);
  DefineGenerator("ifilt.applyBlank", &blank, FreeAtLast<Clip_FreeBlankData>, BlankKind,
                  BlankCompare, BlankGenerate, BlankMetrics);
}

/*
** ImageStackAddColorFilter: puts a channel filter on top of the stack:
** channel 0 strips alpha, 2, 3 and 4 keep only red, green or blue, any
** other value keeps only alpha (each as grey with an opaque alpha).
** Raises what the stack raises.
*/
void ImageStackAddColorFilter(EvalStack *stack, int32_t channel) {
  const char *object = "alpha.only";
  const char *kind = kOnlyAlpha;
  switch (channel) {
    case 0: object = "alpha.strip"; kind = kStripAlpha; break;
    case 2: object = "red.only"; kind = kOnlyRed; break;
    case 3: object = "green.only"; kind = kOnlyGreen; break;
    case 4: object = "blue.only"; kind = kOnlyBlue; break;
    default: break;
  }
  XObject filter = XObjectAllocate(object, (void *)kind, GUIDLookup(EVALFILTER_IID_TEXT));
  if (filter)
    EvalStackAddFilter(stack, filter);
}
