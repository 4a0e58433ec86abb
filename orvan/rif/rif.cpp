/*
** The image-filter denoising layer on the processor (see riflayer.h).
** Objects are plain records; deleting a filter detaches it from its queue,
** deleting an image clears the attachments that name it.  Not thread-safe:
** the render driver calls it from its job thread only.
*/
#include "riflayer.h"
#include "../optix/layerfault.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

// Filters 2-D float images on the processor behind a C interface of opaque handles. Make enters
// new objects in gAlive, the exported calls check handles against that list, and rifObjectDelete
// takes them off it. A caller makes a context, a queue, images and a filter, sets the filter's
// parameters by name, attaches it with an input and an output image, then executes the queue,
// which is when pixels and parameters are read. Images must be unmapped by then. A queue's entry
// and the filter's queue pointer record the same link, so attaching, detaching and deleting must
// change both.
#define LAYER_API extern "C"

namespace {

enum Kind { CONTEXT = 1, QUEUE, IMAGE, FILTER };

struct Object {
  Kind kind;
  explicit Object(Kind k) : kind(k) {}
  // Virtual because rifObjectDelete destroys every kind through an Object pointer, and the vectors
  // in the derived records must be freed with it.
  virtual ~Object() = default;
};

struct Context : Object {
  int processor = 0, device = 0;
  std::string name, vendor;
  Context() : Object(CONTEXT) {}
};

// The data holds width * height * channels floats without row padding. Make leaves the sizes at 0;
// rifContextCreateImage fills them in.
struct Image : Object {
  uint32_t width = 0, height = 0, channels = 0;
  std::vector<float> data;
  int mapped = 0;
  Image() : Object(IMAGE) {}
  // Rows follow each other and channels are interleaved: with width 4 and 3 channels, x = 1, y =
  // 2, c = 1 reads index (2 * 4 + 1) * 3 + 1 = 28. There is no range check, so callers clip x and
  // y first.
  float At(long x, long y, uint32_t c) const { return data[((size_t)y * width + (size_t)x) * channels + c]; }
};

// One name carries a slot for each value type, and a setter fills only its own slot. The images
// are borrowed pointers; rifObjectDelete removes them when an image goes.
struct Param {
  std::string name;
  unsigned u = 0;
  float f = 0.0f;
  std::vector<Image *> images;
  std::vector<float> floats;
};

struct Queue;

struct Filter : Object {
  int type = 0;
  std::vector<Param> params;
  // The queue that holds this filter's single attachment, or null when the filter is free to be
  // attached.
  Queue *queue = nullptr;
  Filter() : Object(FILTER) {}
  Param *Find(const char *name) {
    for (Param &p : params)
      if (p.name == name)
        return &p;
    return nullptr;
  }
  // Finds or appends, so a name occurs once. The reference lasts only until the next append, which
  // may move the vector's elements.
  Param &Set(const char *name) {
    if (Param *p = Find(name))
      return *p;
    params.emplace_back();
    params.back().name = name;
    return params.back();
  }
  // The fallback applies only when the name was never set. A "radius" set through the float setter
  // exists with u = 0, so Median would use 0 and not its default of 1.
  unsigned U(const char *name, unsigned otherwise) {
    Param *p = Find(name);
    return p ? p->u : otherwise;
  }
  // An unset name reads as 0, which EdgeAvoiding takes as "leave this term out".
  float F(const char *name) {
    Param *p = Find(name);
    return p ? p->f : 0.0f;
  }
  // Answers null unless exactly one image is stored, so a name set to an array of two counts as no
  // guide.
  Image *Img(const char *name) {
    Param *p = Find(name);
    return p && p->images.size() == 1 ? p->images[0] : nullptr;
  }
};

// Borrowed pointers: the entry must be gone before the filter or either image is freed, which
// rifObjectDelete sees to.
struct Attachment {
  Filter *filter;
  Image *input, *output;
};

struct Queue : Object {
  std::vector<Attachment> attached;
  Queue() : Object(QUEUE) {}
};

int64_t gCounts[2];
// Owns the live objects and decides which handles are valid; an object missing here is rejected by
// As.
std::vector<Object *> gAlive;

/* Makes the folder path and the folders above it that are missing. */
bool MakeFolders(const char *path) {
  std::string p(path);
  // The search starts at 1 so that a leading slash is not cut down to an empty path. For "/a/b/c"
  // the loop makes "/a" and "/a/b", and the call after it makes the whole path.
  for (size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1)) {
    // A zero byte ends the C string here for mkdir; the slash is put back before the search goes
    // on.
    p[at] = 0;
    if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
    p[at] = '/';
  }
  struct stat st;
  // mkdir also reports EEXIST for a plain file of that name, so stat has to confirm a folder.
  return (mkdir(p.c_str(), 0700) == 0 || errno == EEXIST) && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The devices of the processor kind: their vendors. */
std::vector<std::string> Devices(int processor) {
  std::vector<std::string> out;
  if (processor == RIFLAYER_PROCESSOR_CPU) {
    const char *cpus = getenv("KX_RIF_CPUS");
    // Unset or empty gives one device; "0", a negative number or text that is no number gives
    // none, and the loop stops at 64.
    const int n = cpus && *cpus ? atoi(cpus) : 1;
    for (int i = 0; i < n && i < 64; i++)
      out.push_back("Orvan");
  } else if (processor == RIFLAYER_PROCESSOR_GPU) {
    const char *gpus = getenv("KX_RIF_GPUS");
    // An empty text between two bars still counts as a device, but a bar at the end adds none:
    // "A||B" gives three devices, "A|" gives one.
    for (const char *c = gpus; c && *c;) {
      const char *bar = strchr(c, '|');
      const size_t n = bar ? (size_t)(bar - c) : strlen(c);
      out.emplace_back(c, n);
      c = bar ? bar + 1 : c + n;
    }
  }
  return out;
}

// Looks the pointer up in gAlive before reading its kind, so null and deleted handles are turned
// away without being dereferenced. A live object of another kind also gives null.
template <class T>
T *As(void *handle, Kind kind) {
  Object *o = static_cast<Object *>(handle);
  if (!o || std::find(gAlive.begin(), gAlive.end(), o) == gAlive.end() || o->kind != kind)
    return nullptr;
  return static_cast<T *>(o);
}

// On success the object belongs to gAlive and must be released through rifObjectDelete. When the
// list cannot grow, the object is freed again and *out stays null.
template <class T>
RifLayerResult Make(T **out) {
  *out = nullptr;
  T *o = new (std::nothrow) T();
  if (!o)
    return RIFLAYER_ERROR_OUT_OF_MEMORY;
  try {
    gAlive.push_back(o);
  } catch (const std::bad_alloc &) {
    delete o;
    return RIFLAYER_ERROR_OUT_OF_MEMORY;
  }
  *out = o;
  return 0;
}

// Does nothing for a free filter. Removing the entry and clearing the pointer belong together,
// since rifCommandQueueAttachImageFilter refuses a filter whose queue is set.
void Detach(Filter *f) {
  if (!f->queue)
    return;
  auto &a = f->queue->attached;
  a.erase(std::remove_if(a.begin(), a.end(), [f](const Attachment &x) { return x.filter == f; }), a.end());
  f->queue = nullptr;
}

/* ---- The filters ---- */

float Difference(const Image *g, long px, long py, long qx, long qy) {
  float d = 0.0f;
  for (uint32_t c = 0; c < g->channels; c++)
    d += fabsf(g->At(px, py, c) - g->At(qx, qy, c));
  return d;
}

// Averages the input over a disc, weighting each neighbour by how closely the guides match there.
// Images and sigmas pair up by index, and the shortest of the two lists and "inputsNum" sets the
// count. With no guides the weights are all 1, a plain disc average; with the default radius 0 the
// pixel is copied.
void Bilateral(Filter &f, const Image &in, Image &out) {
  const long w = in.width, h = in.height, r = (long)f.U("radius", 0);
  Param *inputs = f.Find("inputs"), *sigmas = f.Find("sigmas");
  size_t count = inputs && sigmas ? std::min(inputs->images.size(), sigmas->floats.size()) : 0;
  if (Param *n = f.Find("inputsNum"))
    count = std::min(count, (size_t)n->u);
  for (long y = 0; y < h; y++)
    for (long x = 0; x < w; x++) {
      double sum[4] = {0, 0, 0, 0}, total = 0;
      for (long dy = -r; dy <= r; dy++)
        for (long dx = -r; dx <= r; dx++) {
          const long qx = x + dx, qy = y + dy;
          // The test keeps a disc, not the square: at radius 1 the corners give 1 + 1 > 1 and drop
          // out, leaving five samples. It also clips to the image, as At does not.
          if (dx * dx + dy * dy > r * r || qx < 0 || qy < 0 || qx >= w || qy >= h)
            continue;
          double e = 0;
          for (size_t i = 0; i < count; i++) {
            const Image *g = inputs->images[i];
            const double s = sigmas->floats[i];
            // A sigma of 0 would divide by zero, so that guide is left out.
            if (!g || s == 0.0)
              continue;
            const double d = Difference(g, x, y, qx, qy);
            // Exponents add up, which multiplies the guides' weights. Channel differences of 0.3
            // and 0.1 give d = 0.4; with s = 0.2 that adds 0.16 / 0.08 = 2, a weight of about
            // 0.135.
            e += d * d / (2 * s * s);
          }
          const double weight = exp(-e);
          for (uint32_t c = 0; c < in.channels; c++)
            sum[c] += weight * in.At(qx, qy, c);
          // With finite guides the centre pixel adds exp(0) = 1, so the division below does not
          // meet a zero total.
          total += weight;
        }
      for (uint32_t c = 0; c < in.channels; c++)
        out.data[((size_t)y * w + x) * in.channels + c] = (float)(sum[c] / total);
    }
}

// Takes each channel's median on its own, so an output pixel can combine channels from different
// neighbours. The window is clipped at the borders but still holds the pixel itself, so values is
// not empty.
void Median(Filter &f, const Image &in, Image &out) {
  const long w = in.width, h = in.height, r = (long)f.U("radius", 1);
  std::vector<float> values;
  values.reserve((size_t)(2 * r + 1) * (size_t)(2 * r + 1));
  for (long y = 0; y < h; y++)
    for (long x = 0; x < w; x++)
      for (uint32_t c = 0; c < in.channels; c++) {
        values.clear();
        for (long qy = std::max(0L, y - r); qy <= std::min(h - 1, y + r); qy++)
          for (long qx = std::max(0L, x - r); qx <= std::min(w - 1, x + r); qx++)
            values.push_back(in.At(qx, qy, c));
        // The index rounds down: at an image corner with radius 1 there are four values (if the
        // image is at least 2 x 2), and (4 - 1) / 2 = 1 picks the lower middle one. nth_element
        // then needs to place only that element, without a full sort.
        auto mid = values.begin() + (long)(values.size() - 1) / 2;
        std::nth_element(values.begin(), mid, values.end());
        out.data[((size_t)y * w + x) * in.channels + c] = *mid;
      }
}

// Sums the squares per channel, whereas Difference sums absolute values that Bilateral squares
// afterwards. For three channels each 0.1 apart this gives 0.03, the other way 0.09, so sigmas do
// not carry over between the two filters.
double SquaredDifference(const Image *g, long px, long py, long qx, long qy) {
  double d = 0;
  for (uint32_t c = 0; c < g->channels; c++) {
    const double e = (double)g->At(px, py, c) - g->At(qx, qy, c);
    d += e * e;
  }
  return d;
}

// Smooths in three passes, each reading the whole result of the one before, so the colour term
// compares pixels that are already partly smoothed while the guides stay fixed. With reaches of 2,
// 4 and 8 pixels, a pixel can be influenced from up to 14 away along each axis.
void EdgeAvoiding(Filter &f, const Image &in, Image &out) {
  static const double kB3[5] = {1.0 / 16, 1.0 / 4, 3.0 / 8, 1.0 / 4, 1.0 / 16};
  const long w = in.width, h = in.height;
  struct Guide {
    const Image *image;
    double sigma;
  } guides[3] = {{f.Img("normalsImg"), f.F("normalSigma")},
                 {f.Img("depthImg"), f.F("depthSigma")},
                 {f.Img("transImg"), f.F("transSigma")}};
  const double colorSigma = f.F("colorSigma");
  // Working copies keep the input unchanged and separate what a pass reads from what it writes.
  // They live on the stack and are not in gAlive.
  Image current = in, next = in;
  for (long step = 1; step <= 4; step *= 2) {
    for (long y = 0; y < h; y++)
      for (long x = 0; x < w; x++) {
        double sum[4] = {0, 0, 0, 0}, total = 0;
        for (int j = -2; j <= 2; j++)
          for (int i = -2; i <= 2; i++) {
            const long qx = x + i * step, qy = y + j * step;
            if (qx < 0 || qy < 0 || qx >= w || qy >= h)
              continue;
            double e = 0;
            // There is no factor 2 under the fraction, unlike in Bilateral: a squared difference
            // of 0.03 at sigma 0.1 gives 3, a weight factor of about 0.05.
            if (colorSigma != 0.0)
              e += SquaredDifference(&current, x, y, qx, qy) / (colorSigma * colorSigma);
            for (const Guide &g : guides)
              if (g.image && g.sigma != 0.0 && g.image->width == in.width && g.image->height == in.height)
                e += SquaredDifference(g.image, x, y, qx, qy) / (g.sigma * g.sigma);
            const double weight = kB3[i + 2] * kB3[j + 2] * exp(-e);
            for (uint32_t c = 0; c < in.channels; c++)
              sum[c] += weight * current.At(qx, qy, c);
            // The kernel sums to 1 only when no sample is clipped or weighted down, hence the
            // division by the total. For finite pixels the centre contributes at least 3/8 * 3/8 =
            // 9/64.
            total += weight;
          }
        for (uint32_t c = 0; c < in.channels; c++)
          next.data[((size_t)y * w + x) * in.channels + c] = (float)(sum[c] / total);
      }
    // After the swap current holds the newest pass, which is why the final copy takes current and
    // not next.
    std::swap(current.data, next.data);
  }
  out.data = current.data;
}

bool Compatible(const Image *a, const Image *b) {
  return a && b && a->width == b->width && a->height == b->height && a->channels == b->channels;
}

// Checks every image parameter, even under a name the filter type does not read, so a stray image
// of another size makes execution fail. Channel counts may differ from the input's, since guides
// are compared over their own channels.
bool GuidesFit(Filter &f, const Image &in) {
  for (Param &p : f.params)
    for (Image *g : p.images)
      if (!g || g->mapped || g->width != in.width || g->height != in.height)
        return false;
  return true;
}

}  // namespace

LAYER_API RifLayerResult rifGetDeviceCount(int processor, int *count) {
  if (!count)
    return RIFLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rifGetDeviceCount"))
    return RIFLAYER_ERROR_INJECTED;
  *count = (int)Devices(processor).size();
  return 0;
}

LAYER_API RifLayerResult rifCreateContext(uint64_t version, int backend, int processor, int device,
                                          const char *cachePath, void **context) {
  (void)backend;
  if (!context)
    return RIFLAYER_ERROR_INVALID_VALUE;
  *context = nullptr;
  // Comes before the checks, so a call refused for its version or device has already done the
  // reset.
  LayerFaultReset();
  if (version != 1)
    return RIFLAYER_ERROR_INVALID_VALUE;
  const std::vector<std::string> devices = Devices(processor);
  if (device < 0 || (size_t)device >= devices.size())
    return RIFLAYER_ERROR_NO_DEVICE;
  if (LayerFaultInjected("rifCreateContext"))
    return RIFLAYER_ERROR_INJECTED;
  // Comes after the checks and the injected failure, so those refusals leave no folder behind.
  if (cachePath && *cachePath && !MakeFolders(cachePath))
    return RIFLAYER_ERROR_IO;
  Context *c;
  RifLayerResult rc = Make(&c);
  if (rc)
    return rc;
  c->processor = processor;
  c->device = device;
  c->name = (processor == RIFLAYER_PROCESSOR_CPU ? "CPU " : "GPU ") + std::to_string(device);
  c->vendor = devices[(size_t)device];
  *context = c;
  return 0;
}

LAYER_API RifLayerResult rifContextGetDeviceInfo(void *context, int info, size_t size, void *data,
                                                 size_t *returned) {
  Context *c = As<Context>(context, CONTEXT);
  if (!c || (info != RIFLAYER_DEVICE_NAME && info != RIFLAYER_DEVICE_VENDOR))
    return RIFLAYER_ERROR_INVALID_VALUE;
  const std::string &text = info == RIFLAYER_DEVICE_NAME ? c->name : c->vendor;
  // Reports the full length with the closing zero, whatever fits. For "CPU 0" that is 6; a buffer
  // of 4 receives "CPU" and a zero, and the call still succeeds. Passing null data asks for the
  // length alone.
  if (returned)
    *returned = text.size() + 1;
  if (data && size) {
    const size_t n = std::min(size - 1, text.size());
    memcpy(data, text.data(), n);
    static_cast<char *>(data)[n] = 0;
  }
  return 0;
}

LAYER_API RifLayerResult rifContextCreateCommandQueue(void *context, void **queue) {
  if (!queue)
    return RIFLAYER_ERROR_INVALID_VALUE;
  *queue = nullptr;
  if (!As<Context>(context, CONTEXT))
    return RIFLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rifContextCreateCommandQueue"))
    return RIFLAYER_ERROR_INJECTED;
  Queue *q;
  RifLayerResult rc = Make(&q);
  if (!rc)
    *queue = q;
  return rc;
}

LAYER_API RifLayerResult rifContextCreateImage(void *context, const RifLayerImageDesc *desc, const void *data,
                                               void **image) {
  if (!image)
    return RIFLAYER_ERROR_INVALID_VALUE;
  *image = nullptr;
  // A row pitch is accepted only when it equals the packed row, for example 4 * 3 * 4 = 48 bytes
  // for width 4 and 3 channels, because the pixels are copied in one block below.
  if (!As<Context>(context, CONTEXT) || !desc || desc->channelType != RIFLAYER_FLOAT32 ||
      desc->channels < 1 || desc->channels > 4 || desc->width < 1 || desc->height < 1 ||
      (desc->depth != 0 && desc->depth != 1) || (desc->rowPitch && desc->rowPitch != desc->width * desc->channels * 4u))
    return RIFLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rifContextCreateImage"))
    return RIFLAYER_ERROR_INJECTED;
  Image *im;
  RifLayerResult rc = Make(&im);
  if (rc)
    return rc;
  const size_t n = (size_t)desc->width * desc->height * desc->channels;
  try {
    im->data.assign(n, 0.0f);
  } catch (const std::bad_alloc &) {
    // The image is already in gAlive, so it must leave through rifObjectDelete; a bare delete
    // would keep a dangling entry there.
    rifObjectDelete(im);
    return RIFLAYER_ERROR_OUT_OF_MEMORY;
  }
  if (data)
    memcpy(im->data.data(), data, n * sizeof(float));
  im->width = desc->width;
  im->height = desc->height;
  im->channels = desc->channels;
  *image = im;
  return 0;
}

// Hands out the image's own storage, not a copy, and refuses a second map until the first is
// undone. The map type is only checked: reading and writing behave alike.
LAYER_API RifLayerResult rifImageMap(void *image, int mapType, void **data) {
  if (!data)
    return RIFLAYER_ERROR_INVALID_VALUE;
  *data = nullptr;
  Image *im = As<Image>(image, IMAGE);
  if (!im || im->mapped || (mapType != RIFLAYER_MAP_READ && mapType != RIFLAYER_MAP_WRITE))
    return RIFLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rifImageMap"))
    return RIFLAYER_ERROR_INJECTED;
  im->mapped = 1;
  *data = im->data.data();
  return 0;
}

LAYER_API RifLayerResult rifImageUnmap(void *image, void *data) {
  Image *im = As<Image>(image, IMAGE);
  if (!im || !im->mapped || data != im->data.data())
    return RIFLAYER_ERROR_INVALID_VALUE;
  // Cleared before the failure test, so an injected failure still leaves the image unmapped.
  im->mapped = 0;
  return LayerFaultInjected("rifImageUnmap") ? RIFLAYER_ERROR_INJECTED : 0;
}

LAYER_API RifLayerResult rifContextCreateImageFilter(void *context, int type, void **filter) {
  if (!filter)
    return RIFLAYER_ERROR_INVALID_VALUE;
  *filter = nullptr;
  if (!As<Context>(context, CONTEXT) ||
      (type != RIFLAYER_FILTER_BILATERAL && type != RIFLAYER_FILTER_PLAIN && type != RIFLAYER_FILTER_EAW &&
       type != RIFLAYER_FILTER_MEDIAN))
    return RIFLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rifContextCreateImageFilter"))
    return RIFLAYER_ERROR_INJECTED;
  Filter *f;
  RifLayerResult rc = Make(&f);
  if (rc)
    return rc;
  f->type = type;
  *filter = f;
  return 0;
}

/* Each setter replaces the parameter's value; a name the filter's type does not read is kept unread. */
#define SET_PARAM(fn, body)                                            \
  Filter *f = As<Filter>(filter, FILTER);                              \
  if (!f || !name)                                                     \
    return RIFLAYER_ERROR_INVALID_VALUE;                               \
  if (LayerFaultInjected(fn))                                                    \
    return RIFLAYER_ERROR_INJECTED;                                    \
  try {                                                                \
    Param &p = f->Set(name);                                           \
    body;                                                              \
  } catch (const std::bad_alloc &) {                                   \
    return RIFLAYER_ERROR_OUT_OF_MEMORY;                               \
  }                                                                    \
  return 0

LAYER_API RifLayerResult rifImageFilterSetParameter1u(void *filter, const char *name, unsigned value) {
  SET_PARAM("rifImageFilterSetParameter1u", p.u = value);
}

LAYER_API RifLayerResult rifImageFilterSetParameter1f(void *filter, const char *name, float value) {
  SET_PARAM("rifImageFilterSetParameter1f", p.f = value);
}

// Stores the pointer, not the pixels: what the image holds at execution is what the filter sees.
LAYER_API RifLayerResult rifImageFilterSetParameterImage(void *filter, const char *name, void *image) {
  Image *im = As<Image>(image, IMAGE);
  if (!im)
    return RIFLAYER_ERROR_INVALID_VALUE;
  SET_PARAM("rifImageFilterSetParameterImage", p.images.assign(1, im));
}

LAYER_API RifLayerResult rifImageFilterSetParameterImageArray(void *filter, const char *name,
                                                              void *const *images, size_t count) {
  if (count && !images)
    return RIFLAYER_ERROR_INVALID_VALUE;
  // All handles are checked before the parameter is touched, so one bad handle leaves the former
  // list in place. A count of 0 stores an empty list.
  for (size_t i = 0; i < count; i++)
    if (!As<Image>(images[i], IMAGE))
      return RIFLAYER_ERROR_INVALID_VALUE;
  SET_PARAM("rifImageFilterSetParameterImageArray",
            p.images.clear();
            for (size_t i = 0; i < count; i++) p.images.push_back(static_cast<Image *>(images[i])));
}

// Copies the values, so the caller's array may go away after the call.
LAYER_API RifLayerResult rifImageFilterSetParameterFloatArray(void *filter, const char *name,
                                                              const float *values, size_t count) {
  if (count && !values)
    return RIFLAYER_ERROR_INVALID_VALUE;
  SET_PARAM("rifImageFilterSetParameterFloatArray", p.floats.assign(values, values + count));
}

LAYER_API RifLayerResult rifCommandQueueAttachImageFilter(void *queue, void *filter, void *input, void *output) {
  Queue *q = As<Queue>(queue, QUEUE);
  Filter *f = As<Filter>(filter, FILTER);
  Image *in = As<Image>(input, IMAGE), *out = As<Image>(output, IMAGE);
  // Compatible also catches null images. Input and output must differ because Bilateral and Median
  // write pixels while still reading their neighbours from the input.
  if (!q || !f || !Compatible(in, out) || in == out || f->queue)
    return RIFLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rifCommandQueueAttachImageFilter"))
    return RIFLAYER_ERROR_INJECTED;
  try {
    q->attached.push_back({f, in, out});
  } catch (const std::bad_alloc &) {
    return RIFLAYER_ERROR_OUT_OF_MEMORY;
  }
  // Set only once the entry is stored; after a failed push_back the filter is still free to
  // attach.
  f->queue = q;
  return 0;
}

LAYER_API RifLayerResult rifCommandQueueDetachImageFilter(void *queue, void *filter) {
  Queue *q = As<Queue>(queue, QUEUE);
  Filter *f = As<Filter>(filter, FILTER);
  if (!q || !f || f->queue != q)
    return RIFLAYER_ERROR_INVALID_VALUE;
  // The filter is detached even when the call then reports an injected failure.
  Detach(f);
  return LayerFaultInjected("rifCommandQueueDetachImageFilter") ? RIFLAYER_ERROR_INJECTED : 0;
}

LAYER_API RifLayerResult rifContextExecuteCommandQueue(void *context, void *queue) {
  Queue *q = As<Queue>(queue, QUEUE);
  if (!As<Context>(context, CONTEXT) || !q)
    return RIFLAYER_ERROR_INVALID_VALUE;
  // All attachments are checked before any filter runs, so a refused call changes no pixels.
  for (const Attachment &a : q->attached)
    if (a.input->mapped || a.output->mapped || !GuidesFit(*a.filter, *a.input))
      return RIFLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rifContextExecuteCommandQueue"))
    return RIFLAYER_ERROR_INJECTED;
  gCounts[1]++;
  try {
    // Runs in order of attachment, so one filter's output can be a later one's input. The entries
    // stay, and executing again repeats them.
    for (const Attachment &a : q->attached) {
      switch (a.filter->type) {
      case RIFLAYER_FILTER_BILATERAL: Bilateral(*a.filter, *a.input, *a.output); break;
      case RIFLAYER_FILTER_EAW: EdgeAvoiding(*a.filter, *a.input, *a.output); break;
      case RIFLAYER_FILTER_MEDIAN: Median(*a.filter, *a.input, *a.output); break;
      default: a.output->data = a.input->data; break;
      }
    }
  } catch (const std::bad_alloc &) {
    return RIFLAYER_ERROR_OUT_OF_MEMORY;
  }
  return 0;
}

LAYER_API RifLayerResult rifObjectDelete(void *object) {
  Object *o = static_cast<Object *>(object);
  auto at = std::find(gAlive.begin(), gAlive.end(), o);
  if (!o || at == gAlive.end())
    return RIFLAYER_ERROR_INVALID_VALUE;
  // Off the list first, so the loop over gAlive below does not meet the object being deleted.
  // Deleting a context leaves the other objects alive, as none of them points to it.
  gAlive.erase(at);
  if (o->kind == FILTER) {
    Detach(static_cast<Filter *>(o));
  } else if (o->kind == QUEUE) {
    // Frees the filters for another queue; otherwise they would point to the deleted one.
    for (Attachment &a : static_cast<Queue *>(o)->attached)
      a.filter->queue = nullptr;
  } else if (o->kind == IMAGE) {
    /* What names the image forgets it. */
    for (Object *other : gAlive) {
      if (other->kind == QUEUE) {
        auto &a = static_cast<Queue *>(other)->attached;
        // The filters are released before the erase, because afterwards the entries that name them
        // are gone.
        for (Attachment &x : a)
          if (x.input == o || x.output == o)
            x.filter->queue = nullptr;
        a.erase(std::remove_if(a.begin(), a.end(),
                               [o](const Attachment &x) { return x.input == o || x.output == o; }),
                a.end());
      } else if (other->kind == FILTER) {
        for (Param &p : static_cast<Filter *>(other)->params)
          p.images.erase(std::remove(p.images.begin(), p.images.end(), static_cast<Image *>(o)),
                         p.images.end());
      }
    }
  }
  delete o;
  return 0;
}

// The first number is the current size of gAlive, so it falls with each deletion; the second only
// grows, and contexts do not reset it.
LAYER_API void kxRifLayerCounts(int64_t counts[2]) {
  counts[0] = (int64_t)gAlive.size();
  counts[1] = gCounts[1];
}
