/*
** The OptiX denoising layer on the processor (see optixlayer.h).  Objects
** are plain records; a context does not own what is made in it: the caller
** destroys each object.  Not thread-safe: the render driver calls it from
** its job thread only.
*/
#include "optixlayer.h"
#include "layerfault.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

// Works as a chain of objects behind void handles. A client sizes buffers and fills them between
// map and unmap, binds them to the named variables of a stage, appends the stage to a command
// list, finalizes the list and executes it; the filter then runs on the processor inside that
// call. Each object carries a kind tag, checked before its handle is used as a buffer, stage,
// variable or list. Links between objects are bare pointers, so whatever a list reaches must still
// be alive when it executes. Arguments are checked before a fault is injected, so a rejected call
// does not count towards ":n".
#define LAYER_API extern "C"

namespace {

enum Kind { CONTEXT = 1, BUFFER, STAGE, VARIABLE, LIST };

struct Object {
  Kind kind;
  explicit Object(Kind k) : kind(k) {}
  // Destroy deletes through an Object pointer, so without the virtual destructor the vectors and
  // strings of the derived records would not be released.
  virtual ~Object() = default;
};

struct Buffer : Object {
  unsigned type = 0, format = 0;
  size_t width = 0, height = 0;
  std::vector<float> data;
  // 1 between map and unmap. Resizing and executing are refused meanwhile, because the client
  // holds a raw pointer into data.
  int mapped = 0;
  Buffer() : Object(BUFFER) {}
};

struct Variable : Object {
  std::string name;
  // Not owned: destroying the variable or its stage leaves the buffer alone, and the buffer must
  // outlive any execution that reads it.
  Buffer *object = nullptr;
  float f = 0.0f;
  unsigned ui = 0;
  Variable() : Object(VARIABLE) {}
};

struct Stage : Object {
  std::vector<Variable *> variables;  // not owned
  Stage() : Object(STAGE) {}
  const Variable *Find(const char *name) const {
    // The first match wins, so a second variable declared under the same name is never read by an
    // execution.
    for (const Variable *v : variables)
      if (v->name == name)
        return v;
    return nullptr;
  }
};

struct List : Object {
  std::vector<Stage *> stages;  // not owned
  unsigned width = 0, height = 0;
  int finalized = 0;
  List() : Object(LIST) {}
};

// Slot 0 counts command lists made, 1 executions begun, 2 successful maps, 3 objects now alive.
// Only slot 3 goes down, and a new context resets none of them.
int64_t gCounts[4];

template <class T>
T *As(void *handle, Kind kind) {
  // The tag is read from the object itself, so the handle must be null or a live object of this
  // layer.
  Object *o = static_cast<Object *>(handle);
  return o && o->kind == kind ? static_cast<T *>(o) : nullptr;
}

template <class T>
RtLayerResult Make(T **out) {
  *out = new (std::nothrow) T();
  if (!*out)
    return RTLAYER_ERROR_OUT_OF_MEMORY;
  // Paired with the decrement in Destroy; an object made without this step would leave the live
  // count one too low.
  gCounts[3]++;
  return 0;
}

RtLayerResult Destroy(void *handle, Kind kind) {
  Object *o = static_cast<Object *>(handle);
  if (!o || o->kind != kind)
    return RTLAYER_ERROR_INVALID_VALUE;
  delete o;
  gCounts[3]--;
  return 0;
}

/*
** The stand-in of the learned denoiser: a cross-bilateral filter over the
** 5 x 5 pixels round each element, its weights Gaussian in distance (sigma
** 1.5 pixels), in the albedo guide's difference (sigma 0.1) and in the
** normal guide's (sigma 0.2), each guide only when given; the fourth float
** passes through.  blend mixes the input back in.
*/
void Denoise(const Buffer &in, const Buffer *albedo, const Buffer *normal, Buffer &out, float blend) {
  // The loops index every buffer by the input's size without checks, so the caller must have
  // matched all sizes beforehand.
  const long w = (long)in.width, h = (long)in.height, radius = 2;
  // Each factor is 1 / (2 sigma^2), so the exponents of distance and guides simply add up. A
  // neighbour two pixels to the side gives 4 / 4.5 = 0.89, a weight of about 0.41; an albedo
  // difference of 0.1 in one channel adds 0.01 * 50 = 0.5 and lowers that to about 0.25.
  const double ks = 1.0 / (2 * 1.5 * 1.5), ka = 1.0 / (2 * 0.1 * 0.1), kn = 1.0 / (2 * 0.2 * 0.2);
  auto distance2 = [](const Buffer *g, size_t a, size_t b) {
    double d = 0;
    for (int c = 0; c < 3; c++) {
      const double e = (double)g->data[a * 4 + c] - g->data[b * 4 + c];
      d += e * e;
    }
    return d;
  };
  for (long y = 0; y < h; y++)
    for (long x = 0; x < w; x++) {
      const size_t p = (size_t)(y * w + x);
      double sum[3] = {0, 0, 0}, total = 0;
      for (long dy = -radius; dy <= radius; dy++)
        for (long dx = -radius; dx <= radius; dx++) {
          const long qx = x + dx, qy = y + dy;
          // Neighbours outside the image are left out rather than clamped, and dividing by total
          // makes up for them: a corner pixel averages 9 elements instead of 25.
          if (qx < 0 || qy < 0 || qx >= w || qy >= h)
            continue;
          const size_t q = (size_t)(qy * w + qx);
          double e = (double)(dx * dx + dy * dy) * ks;
          if (albedo)
            e += distance2(albedo, p, q) * ka;
          if (normal)
            e += distance2(normal, p, q) * kn;
          const double weight = exp(-e);
          for (int c = 0; c < 3; c++)
            sum[c] += weight * in.data[q * 4 + c];
          // The pixel itself has exponent 0 and weight 1, so with finite guide values total is at
          // least 1 and the division below is never by zero.
          total += weight;
        }
      // blend 0 gives the filtered colour alone and 1 the input unchanged; 0.25 takes a quarter of
      // the input and three quarters of the filtered colour.
      for (int c = 0; c < 3; c++)
        out.data[p * 4 + c] = (float)(blend * in.data[p * 4 + c] + (1.0 - blend) * sum[c] / total);
      out.data[p * 4 + 3] = in.data[p * 4 + 3];
    }
}

bool SameSize(const Buffer *b, const Buffer &in) {
  return b && b->width == in.width && b->height == in.height && b->data.size() == in.data.size();
}

}  // namespace

LAYER_API RtLayerResult rtContextCreate(void **context) {
  if (!context)
    return RTLAYER_ERROR_INVALID_VALUE;
  *context = nullptr;
  // Done before the device check, so even an attempt that ends in "no device" starts the call
  // counts afresh.
  LayerFaultReset();
  const char *mode = getenv("KX_DENOISE_LAYER");
  if (!mode || strcmp(mode, "cpu") != 0)
    return RTLAYER_ERROR_NO_DEVICE;
  if (LayerFaultInjected("rtContextCreate"))
    return RTLAYER_ERROR_INJECTED;
  // Object has no default constructor, so Make cannot build a context; the live count is raised by
  // hand to match Destroy.
  Object *o = new (std::nothrow) Object(CONTEXT);
  if (!o)
    return RTLAYER_ERROR_OUT_OF_MEMORY;
  gCounts[3]++;
  *context = o;
  return 0;
}

LAYER_API RtLayerResult rtContextDestroy(void *context) { return Destroy(context, CONTEXT); }

LAYER_API RtLayerResult rtBufferCreate(void *context, unsigned type, void **buffer) {
  if (!buffer || !As<Object>(context, CONTEXT))
    return RTLAYER_ERROR_INVALID_VALUE;
  *buffer = nullptr;
  if (LayerFaultInjected("rtBufferCreate"))
    return RTLAYER_ERROR_INJECTED;
  Buffer *b;
  RtLayerResult rc = Make(&b);
  if (rc)
    return rc;
  b->type = type;
  *buffer = b;
  return 0;
}

LAYER_API RtLayerResult rtBufferSetFormat(void *buffer, unsigned format) {
  Buffer *b = As<Buffer>(buffer, BUFFER);
  if (!b || format != RTLAYER_FORMAT_FLOAT4)
    return RTLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rtBufferSetFormat"))
    return RTLAYER_ERROR_INJECTED;
  b->format = format;
  return 0;
}

LAYER_API RtLayerResult rtBufferSetSize2D(void *buffer, size_t width, size_t height) {
  Buffer *b = As<Buffer>(buffer, BUFFER);
  // A mapped buffer is refused because assign may move the storage under the client's pointer.
  // Sixteen is the bytes of one four-float element, so the division keeps the byte size from
  // wrapping; a zero height skips it, as it would divide by zero, and leaves an empty buffer that
  // cannot be mapped.
  if (!b || b->mapped || (height && width > (SIZE_MAX / 16) / height))
    return RTLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rtBufferSetSize2D"))
    return RTLAYER_ERROR_INJECTED;
  try {
    // Old contents are dropped and every element starts at zero. The size fields follow only
    // afterwards, so they keep their old values when memory runs out.
    b->data.assign(width * height * 4, 0.0f);
  } catch (const std::bad_alloc &) {
    return RTLAYER_ERROR_OUT_OF_MEMORY;
  }
  b->width = width;
  b->height = height;
  return 0;
}

LAYER_API RtLayerResult rtBufferMap(void *buffer, void **data) {
  Buffer *b = As<Buffer>(buffer, BUFFER);
  if (!data)
    return RTLAYER_ERROR_INVALID_VALUE;
  *data = nullptr;
  if (!b || b->mapped || b->data.empty())
    return RTLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rtBufferMap"))
    return RTLAYER_ERROR_INJECTED;
  b->mapped = 1;
  gCounts[2]++;
  *data = b->data.data();
  return 0;
}

LAYER_API RtLayerResult rtBufferUnmap(void *buffer) {
  Buffer *b = As<Buffer>(buffer, BUFFER);
  if (!b || !b->mapped)
    return RTLAYER_ERROR_INVALID_VALUE;
  // Cleared before the fault is looked for, so an injected failure still leaves the buffer
  // unmapped and usable.
  b->mapped = 0;
  return LayerFaultInjected("rtBufferUnmap") ? RTLAYER_ERROR_INJECTED : 0;
}

LAYER_API RtLayerResult rtBufferDestroy(void *buffer) { return Destroy(buffer, BUFFER); }

LAYER_API RtLayerResult rtPostProcessingStageCreateBuiltin(void *context, const char *name, void **stage) {
  if (!stage || !As<Object>(context, CONTEXT) || !name)
    return RTLAYER_ERROR_INVALID_VALUE;
  *stage = nullptr;
  if (strcmp(name, "DLDenoiser") != 0)
    return RTLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rtPostProcessingStageCreateBuiltin"))
    return RTLAYER_ERROR_INJECTED;
  Stage *s;
  RtLayerResult rc = Make(&s);
  if (!rc)
    *stage = s;
  return rc;
}

LAYER_API RtLayerResult rtPostProcessingStageDeclareVariable(void *stage, const char *name, void **variable) {
  Stage *s = As<Stage>(stage, STAGE);
  if (!variable)
    return RTLAYER_ERROR_INVALID_VALUE;
  *variable = nullptr;
  if (!s || !name)
    return RTLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rtPostProcessingStageDeclareVariable"))
    return RTLAYER_ERROR_INJECTED;
  Variable *v;
  RtLayerResult rc = Make(&v);
  if (rc)
    return rc;
  try {
    v->name = name;
    s->variables.push_back(v);
  } catch (const std::bad_alloc &) {
    // The stage does not hold the variable yet, so it is destroyed here, which also brings the
    // live count back; the caller's handle stays null.
    Destroy(v, VARIABLE);
    return RTLAYER_ERROR_OUT_OF_MEMORY;
  }
  *variable = v;
  return 0;
}

LAYER_API RtLayerResult rtVariableSetObject(void *variable, void *object) {
  Variable *v = As<Variable>(variable, VARIABLE);
  // A null object is accepted and unbinds the variable: an optional guide is then ignored, while a
  // missing input or output makes the execution fail.
  if (!v || (object && !As<Buffer>(object, BUFFER)))
    return RTLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rtVariableSetObject"))
    return RTLAYER_ERROR_INJECTED;
  v->object = static_cast<Buffer *>(object);
  return 0;
}

LAYER_API RtLayerResult rtVariableSet1f(void *variable, float value) {
  Variable *v = As<Variable>(variable, VARIABLE);
  if (!v)
    return RTLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rtVariableSet1f"))
    return RTLAYER_ERROR_INJECTED;
  v->f = value;
  return 0;
}

LAYER_API RtLayerResult rtVariableSet1ui(void *variable, unsigned value) {
  Variable *v = As<Variable>(variable, VARIABLE);
  if (!v)
    return RTLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rtVariableSet1ui"))
    return RTLAYER_ERROR_INJECTED;
  v->ui = value;
  return 0;
}

/* A stage's variables go with it. */
LAYER_API RtLayerResult rtPostProcessingStageDestroy(void *stage) {
  Stage *s = As<Stage>(stage, STAGE);
  if (!s)
    return RTLAYER_ERROR_INVALID_VALUE;
  // Handles of these variables are dead afterwards. Lists are not told, so a list holding this
  // stage must not be executed again.
  for (Variable *v : s->variables)
    Destroy(v, VARIABLE);
  s->variables.clear();
  return Destroy(s, STAGE);
}

LAYER_API RtLayerResult rtCommandListCreate(void *context, void **list) {
  if (!list || !As<Object>(context, CONTEXT))
    return RTLAYER_ERROR_INVALID_VALUE;
  *list = nullptr;
  if (LayerFaultInjected("rtCommandListCreate"))
    return RTLAYER_ERROR_INJECTED;
  List *l;
  RtLayerResult rc = Make(&l);
  if (rc)
    return rc;
  gCounts[0]++;
  *list = l;
  return 0;
}

LAYER_API RtLayerResult rtCommandListAppendPostprocessingStage(void *list, void *stage, unsigned width,
                                                               unsigned height) {
  List *l = As<List>(list, LIST);
  Stage *s = As<Stage>(stage, STAGE);
  if (!l || !s || l->finalized)
    return RTLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rtCommandListAppendPostprocessingStage"))
    return RTLAYER_ERROR_INJECTED;
  try {
    l->stages.push_back(s);
  } catch (const std::bad_alloc &) {
    return RTLAYER_ERROR_OUT_OF_MEMORY;
  }
  // The size belongs to the list, not to the stage, so the last append decides. After appends of
  // 640 x 480 and then 320 x 240, a first stage with 640 x 480 buffers is rejected on execution.
  l->width = width;
  l->height = height;
  return 0;
}

LAYER_API RtLayerResult rtCommandListFinalize(void *list) {
  List *l = As<List>(list, LIST);
  if (!l || l->finalized)
    return RTLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rtCommandListFinalize"))
    return RTLAYER_ERROR_INJECTED;
  // Never cleared again: the list takes no more stages but may be executed any number of times.
  l->finalized = 1;
  return 0;
}

/* Runs each stage: its "input_buffer" into its "output_buffer", both of the list's size. */
LAYER_API RtLayerResult rtCommandListExecute(void *list) {
  List *l = As<List>(list, LIST);
  if (!l || !l->finalized)
    return RTLAYER_ERROR_INVALID_VALUE;
  if (LayerFaultInjected("rtCommandListExecute"))
    return RTLAYER_ERROR_INJECTED;
  // Counted before the stages are checked, so a run that fails below is counted too.
  gCounts[1]++;
  // Stages run in the order of appending, each checked just before it runs; when a later one is
  // rejected, the outputs of the earlier ones are already written.
  for (Stage *s : l->stages) {
    const Variable *in = s->Find("input_buffer"), *out = s->Find("output_buffer");
    const Variable *albedo = s->Find("input_albedo_buffer"), *normal = s->Find("input_normal_buffer");
    const Variable *blend = s->Find("blend");
    if (!in || !out || !in->object || !out->object)
      return RTLAYER_ERROR_INVALID_VALUE;
    const Buffer &src = *in->object;
    if (src.width != l->width || src.height != l->height || !SameSize(out->object, src) ||
        src.mapped || out->object->mapped)
      return RTLAYER_ERROR_INVALID_VALUE;
    // A guide that is undeclared or unbound is simply left out, but a bound one of another size,
    // or still mapped, fails the run.
    const Buffer *a = albedo && albedo->object ? albedo->object : nullptr;
    const Buffer *n = normal && normal->object ? normal->object : nullptr;
    if ((a && (!SameSize(a, src) || a->mapped)) || (n && (!SameSize(n, src) || n->mapped)))
      return RTLAYER_ERROR_INVALID_VALUE;
    Denoise(src, a, n, *out->object, blend ? blend->f : 0.0f);
  }
  return 0;
}

LAYER_API RtLayerResult rtCommandListDestroy(void *list) { return Destroy(list, LIST); }

LAYER_API void kxOptixLayerCounts(int64_t counts[4]) {
  for (int i = 0; i < 4; i++)
    counts[i] = gCounts[i];
}
