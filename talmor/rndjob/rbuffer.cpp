/*
** Render buffers: the float buffer of one render output type, made by the
** "renderBuffer" server of that type, and the accumulators that add a
** sample's packet value into a pixel.
**
** A buffer is written by one thread at a time and takes no lock; only its
** tile byte count changes under its tile tree's own lock.
*/
#include <string.h>

#include <utility>

#include <brevik/btree.h>
#include <brevik/gstring.h>
#include <brevik/heap.h>
#include <brevik/plug.h>

#include "talmor/rndjob.h"
#include "talmor/svec.h"

#include "rndjob/rndjobint.h"

#define TILE_BYTES 786432u /* one 256 x 256 tile of three floats */

/* ---- Accumulators ------------------------------------------------------------------------------- */

namespace {

/* The packet of the type's row in the vector, or null; its index is looked up once. */
const void *PacketOf(GV *sample, const RndJobOutputType *t, int32_t *index) {
  int32_t i = __atomic_load_n(index, __ATOMIC_RELAXED);
  if (i < 0) {
    i = VPacketOffset("sample", t->packet);
    if (i < 0)
      return NULL;
    __atomic_store_n(index, i, __ATOMIC_RELAXED);
  }
  return GVPacket(sample, i, GV_READ);
}

int32_t gPacketIndex[RENDER_OUTPUT_TYPES];
int32_t gComponentsIndex = -1;

template <int T>
const void *Accumulate(GV *sample, float *pixel, float weight) {
  const RndJobOutputType *t = RndJob_OutputType(T);
  const void *packet = NULL;
  const float *components = NULL;
  if (t->packet) {
    packet = PacketOf(sample, t, &gPacketIndex[T]);
    if (!packet)
      return NULL;
  }
  if (t->kind == ACC_TOWHITE) {
    static const RndJobOutputType kComponents = {2, "shade.diffuse", 3, 0, 1, 2, "shade.components",
                                                 ACC_TRIPLE, 0, 0};
    components = (const float *)PacketOf(sample, &kComponents, &gComponentsIndex);
    if (!components)
      return NULL;
  }
  RndJob_Accumulate(t, packet, components, pixel, weight);
  return packet;
}

template <int... T>
constexpr RenderAccumulateFunc kAccumulatorTable(std::integer_sequence<int, T...>, int type) {
  constexpr RenderAccumulateFunc table[] = {Accumulate<T>...};
  return table[type];
}

/* The callbacks record of each type: its own accumulator first. */
RenderBufferCallbacks gCallbacks[RENDER_OUTPUT_TYPES];

}  // namespace

const RenderBufferCallbacks *RndJob_OutputCallbacks(int32_t type) {
  if (!RndJob_OutputType(type))
    return NULL;
  RenderBufferCallbacks *c = &gCallbacks[type];
  if (!c->accumulate) {
    for (int32_t i = 0; i < RENDER_OUTPUT_TYPES; i++)
      gPacketIndex[i] = -1;
    for (int32_t i = 0; i < RENDER_OUTPUT_TYPES; i++)
      gCallbacks[i].accumulate =
          kAccumulatorTable(std::make_integer_sequence<int, RENDER_OUTPUT_TYPES>(), i);
  }
  return c;
}

/* ---- Definitions and servers ---------------------------------------------------------------------- */

static Ord gDefinitions; /* RenderBufferDef *, in definition order; kept for the process */

/* The global clean-up of a definition: it leaves the list before it goes, so
** a later start-up in the same process defines it again. */
static void FreeDefinition(void *def) {
  OrdRemoveElt(&gDefinitions, def);
  if (!gDefinitions.count)
    OrdFree(&gDefinitions);
  FreeHeap(def, sizeof(RenderBufferDef));
}

/* The "renderBuffer" server's factory: a zero-filled buffer of the server's definition. */
static void FreeBufferRecord(void *b) { FreeHeap(b, sizeof(RndJobBuffer)); }

/* The server's maker: a render buffer object over a new record.  Raises
** with the record given back; null when the object could not be made. */
static XObject MakeBuffer(void *data, Server *server) {
  (void)server;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  RndJobBuffer *b = (RndJobBuffer *)StdAlloc(sizeof(RndJobBuffer));
  CkptArm1(0, FreeBufferRecord, b);
  b->def = (RenderBufferDef *)data;
  XObject obj = XObjectAllocate(RENDERBUFFER_TYPE, b, RndJob_BufferIID());
  if (!obj)
    FreeHeap(b, sizeof *b);
  CkptEnd();
  return obj;
}

/*
** FloatBufferDefine: the render buffer definition of one output type and its
** built-in server of class "renderBuffer"; the definition lives until the
** global clean-up.  A second definition of a name only updates the first's
** vector type (a restart makes new vector types).  Out of memory raises.
*/
void FloatBufferDefine(const char *name, int32_t vectorFlag, int32_t mode, XObject vectorType,
                       const RenderBufferCallbacks *callbacks) {
  Server *server = HostLookupServer(RENDERBUFFER_CLASS, name, 0);
  RenderBufferDef *def = RndJob_FindDefinition(name);
  if (def && server) {
    def->vectorType = vectorType;
    return;
  }
  if (!def) {
    RenderBufferDef *made = (RenderBufferDef *)StdAlloc(sizeof(RenderBufferDef));
    /* Freed here until the global clean-up list holds it (its entry may
    ** fail to be made). */
    if (CKPT_BEGIN()) {
      FreeHeap(made, sizeof *made);
      CkptPropagate();
      return;
    }
    made->callbacks = callbacks;
    made->name = name;
    made->vectorType = vectorType;
    made->vectorFlag = vectorFlag;
    made->mode = mode;
    if (!GlobalListSetCleanup(FreeDefinition, made))
      CkptRecover(KXe_OUTOFMEMORY);
    CkptEnd();
    def = made;
    RndJob_AddDefinition(def);
  }
  def->vectorType = vectorType;
  if (!HostAddBuiltIn(RENDERBUFFER_CLASS, name, MakeBuffer, def))
    CkptRecover(KXe_FAILED);
}

/* ---- The render buffer object ---------------------------------------------------------------------- */

static RndJobBuffer *BufferOf(XObject self) {
  return (RndJobBuffer *)((XCOMInstance *)self->instance)->data;
}

static size_t StorageFloats(const RndJobBuffer *b) {
  return (size_t)b->width * (size_t)b->height * (size_t)b->channels;
}

static void FreeStorage(RndJobBuffer *b) {
  size_t bytes = StorageFloats(b) * sizeof(float);
  if (b->first)
    FreeHeap(b->first, bytes);
  if (b->second)
    FreeHeap(b->second, bytes);
  if (b->data && b->data != b->first && b->data != b->second)
    FreeHeap(b->data, bytes);
  b->first = b->second = b->data = NULL;
}

/* The last release frees the storage and the record; the tile tree is the owner's. */
static void BufferRef(void *data, int32_t first) {
  if (first)
    return;
  RndJobBuffer *b = (RndJobBuffer *)data;
  FreeStorage(b);
  FreeHeap(b, sizeof *b);
}

static void SetMode(XObject self, int32_t mode) { BufferOf(self)->def->mode = mode; }
static int32_t Mode(XObject self) { return BufferOf(self)->def->mode; }
static int32_t IsVector(XObject self) { return BufferOf(self)->def->vectorFlag; }
static XObject VectorType(XObject self) { return BufferOf(self)->def->vectorType; }

/*
** Slot 7: channels from the vector flag; the earlier storage is freed first;
** sides outside 0 ... 100000 give 0x80000003, storage that cannot be had
** 0x80000002 (sizes are counted in size_t).
*/
static KxResult Allocate(XObject self, int32_t width, int32_t height, int32_t noStorage,
                         int32_t storageMode) {
  RndJobBuffer *b = BufferOf(self);
  int32_t flag = b->def->vectorFlag;
  if (flag != 0 && flag != 1)
    return 0;
  if (width < 0 || height < 0 || width > 100000 || height > 100000)
    return KXe_BADARG;
  FreeStorage(b);
  b->channels = flag ? 3 : 1;
  b->width = width;
  b->height = height;
  if (noStorage)
    return 0;
  size_t floats = StorageFloats(b);
  if (floats > SIZE_MAX / sizeof(float) / 2)
    return KXe_OUTOFMEMORY;
  size_t bytes = floats * sizeof(float);
  float *a = NULL, *c = NULL;
  if (storageMode == 3 || (storageMode & 1) || !(storageMode & 2)) {
    a = (float *)AllocHeap(bytes ? bytes : 1);
    if (!a)
      return KXe_OUTOFMEMORY;
    memset(a, 0, bytes);
  }
  if (storageMode == 3 || ((storageMode & 2) && !(storageMode & 1))) {
    c = (float *)AllocHeap(bytes ? bytes : 1);
    if (!c) {
      if (a)
        FreeHeap(a, bytes);
      return KXe_OUTOFMEMORY;
    }
    memset(c, 0, bytes);
  }
  if (storageMode == 3) {
    b->first = a, b->second = c, b->data = a;
  } else if (storageMode & 1) {
    b->first = a, b->data = a;
  } else if (storageMode & 2) {
    b->second = c, b->data = c;
  } else {
    b->data = a; /* one unnamed storage */
  }
  return 0;
}

static KxResult Size(XObject self, int32_t *width, int32_t *height) {
  RndJobBuffer *b = BufferOf(self);
  if (width)
    *width = b->width;
  if (height)
    *height = b->height;
  return 0;
}

static KxResult SelectStorage(XObject self, int32_t second) {
  RndJobBuffer *b = BufferOf(self);
  if (!b->first || !b->second)
    return KXe_FAILED;
  b->data = second ? b->second : b->first;
  return 0;
}

static float *PixelAt(RndJobBuffer *b, int32_t x, int32_t y) {
  if (!b->data || x < 0 || y < 0 || x >= b->width || y >= b->height)
    return NULL;
  return b->data + ((size_t)x + (size_t)y * (size_t)b->width) * (size_t)b->channels;
}

static float *Pixel(XObject self, int32_t x, int32_t y) { return PixelAt(BufferOf(self), x, y); }

static KxResult ClearPixel(XObject self, int32_t x, int32_t y) {
  RndJobBuffer *b = BufferOf(self);
  float *p = PixelAt(b, x, y);
  if (p)
    memset(p, 0, (size_t)b->channels * sizeof(float));
  return 0;
}

/* RenderBufferClearRect: see rndjob.h. */
void RenderBufferClearRect(XObject buffer, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
  if (!buffer || !buffer->methods)
    return;
  typedef KxResult (*ClearPixelFn)(XObject self, int32_t x, int32_t y);
  ClearPixelFn clear = (ClearPixelFn)buffer->methods[RENDERBUFFER_SLOT_CLEARPIXEL];
  if (clear != ClearPixel) {
    for (int32_t y = y0; y <= y1; y++)
      for (int32_t x = x0; x <= x1; x++)
        clear(buffer, x, y);
    return;
  }
  RndJobBuffer *b = BufferOf(buffer);
  if (!b->data)
    return;
  x0 = x0 < 0 ? 0 : x0;
  x1 = x1 >= b->width ? b->width - 1 : x1;
  y0 = y0 < 0 ? 0 : y0;
  y1 = y1 >= b->height ? b->height - 1 : y1;
  if (x0 > x1)
    return;
  const size_t bytes = (size_t)(x1 - x0 + 1) * (size_t)b->channels * sizeof(float);
  for (int32_t y = y0; y <= y1; y++)
    memset(PixelAt(b, x0, y), 0, bytes);
}

/* RenderBufferRow: see rndjob.h. */
float *RenderBufferRow(XObject buffer, int32_t x, int32_t y, int32_t *pixels, int32_t *stride) {
  *pixels = *stride = 0;
  typedef float *(*PixelFn)(XObject self, int32_t x, int32_t y);
  if (!buffer || !buffer->methods || (PixelFn)buffer->methods[RENDERBUFFER_SLOT_PIXEL] != Pixel)
    return NULL;
  RndJobBuffer *b = BufferOf(buffer);
  float *p = PixelAt(b, x, y);
  if (p) {
    *pixels = b->width - x;
    *stride = b->channels;
  }
  return p;
}

static KxResult AccumulateSample(XObject self, GV *sample, int32_t x, int32_t y, float weight) {
  RndJobBuffer *b = BufferOf(self);
  float *p = PixelAt(b, x, y);
  if (p && sample)
    b->def->callbacks->accumulate(sample, p, weight);
  return 0;
}

static float *Line(XObject self, int32_t y) { return PixelAt(BufferOf(self), 0, y); }

static KxResult Name(XObject self, const char **out) {
  if (out)
    *out = BufferOf(self)->def->name;
  return 0;
}

static KxResult SetClientData(XObject self, void *data) {
  BufferOf(self)->clientData = data;
  return 0;
}

static KxResult ClientData(XObject self, void **out) {
  if (out)
    *out = BufferOf(self)->clientData;
  return 0;
}

/* Tile records begin with four unsigned 32-bit key words, first most significant. */
static int CompareTiles(void *userData, const void *key, const void *element) {
  (void)userData;
  const uint32_t *a = *(const uint32_t *const *)key, *b = *(const uint32_t *const *)element;
  for (int i = 0; i < 4; i++)
    if (a[i] != b[i])
      return a[i] < b[i] ? -1 : 1;
  return 0;
}

static KxResult CreateTileTree(XObject self) {
  RndJobBuffer *b = BufferOf(self);
  BT *tree = BTCreate(8, sizeof(void *), CompareTiles, NULL);
  if (!tree)
    return KXe_OUTOFMEMORY;
  /* Kept before its lock is made, so that destroying the tiles after a
     failed lock frees the tree too. */
  b->tileTree = tree;
  b->tileBytes = 0;
  BTSetAsync(tree);
  return 0;
}

static KxResult DestroyTileTree(XObject self) {
  RndJobBuffer *b = BufferOf(self);
  if (!b->tileTree)
    return 0;
  BTPosition at;
  for (void **e = (void **)BTFirst(b->tileTree, &at); e; e = (void **)BTNext(b->tileTree, &at)) {
    RenderTile *tile = (RenderTile *)*e;
    if (tile->image)
      XObjectRelease((XObject)tile->image);
    FreeHeap(tile, sizeof *tile);
  }
  BTDestroy(b->tileTree);
  b->tileTree = NULL;
  b->tileBytes = 0;
  return 0;
}

static BT *TileTree(XObject self) { return BufferOf(self)->tileTree; }
static uint64_t TileBytes(XObject self) { return BufferOf(self)->tileBytes; }

static KxResult ResetTileTree(XObject self) {
  DestroyTileTree(self);
  return CreateTileTree(self);
}

static KxResult AddTileBytes(XObject self) {
  RndJobBuffer *b = BufferOf(self);
  if (!b->tileTree)
    return 0;
  BTLock(b->tileTree);
  b->tileBytes += TILE_BYTES;
  BTUnlock(b->tileTree);
  return 0;
}

static KxResult RemoveTileBytes(XObject self) {
  RndJobBuffer *b = BufferOf(self);
  if (!b->tileTree)
    return 0;
  BTLock(b->tileTree);
  if (b->tileBytes >= TILE_BYTES)
    b->tileBytes -= TILE_BYTES;
  BTUnlock(b->tileTree);
  return 0;
}

static XCOMMethod gBufferMethods[RENDERBUFFER_SLOT_COUNT] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)SetMode,
    (XCOMMethod)Mode,
    (XCOMMethod)IsVector,
    (XCOMMethod)VectorType,
    (XCOMMethod)Allocate,
    (XCOMMethod)Size,
    (XCOMMethod)SelectStorage,
    (XCOMMethod)ClearPixel,
    (XCOMMethod)AccumulateSample,
    (XCOMMethod)Pixel,
    (XCOMMethod)Line,
    (XCOMMethod)Name,
    (XCOMMethod)SetClientData,
    (XCOMMethod)ClientData,
    (XCOMMethod)CreateTileTree,
    (XCOMMethod)DestroyTileTree,
    (XCOMMethod)TileTree,
    (XCOMMethod)TileBytes,
    (XCOMMethod)ResetTileTree,
    (XCOMMethod)AddTileBytes,
    (XCOMMethod)RemoveTileBytes,
};

/* The object type "renderBuffer" and its interface (once per object model). */
void RndJob_DefineBufferType(void) {
  if (XCOMObjectDefined(RENDERBUFFER_TYPE))
    return;
  XCOMDefineObject(RENDERBUFFER_TYPE, BufferRef);
  XCOMAddInterface(RENDERBUFFER_TYPE, RndJob_BufferIID(), gBufferMethods);
}

/* ---- Definitions by name ------------------------------------------------------------------------ */

RenderBufferDef *RndJob_FindDefinition(const char *name) {
  for (int i = 0; OrdAtTest(&gDefinitions, i); i++) {
    RenderBufferDef *d = (RenderBufferDef *)OrdAt(&gDefinitions, i);
    if (strcmp(d->name, name) == 0)
      return d;
  }
  return NULL;
}

void RndJob_AddDefinition(RenderBufferDef *def) { OrdAppend(&gDefinitions, def); }

const GUID *RndJob_BufferIID(void) {
  static GUID iid;
  static int decoded;
  if (!decoded)
    decoded = GUIDDecode(&iid, RENDERBUFFER_IID_TEXT) != NULL;
  return &iid;
}

RenderAccumulateFunc RenderBufferAccumulator(int32_t type) {
  const RenderBufferCallbacks *c = RndJob_OutputCallbacks(type);
  return c ? c->accumulate : NULL;
}
