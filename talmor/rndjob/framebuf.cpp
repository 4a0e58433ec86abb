/*
** Frame buffers: the result of one render pass of one frame, one Buffer
** (a render buffer object) per render output, the settings that made it
** and a line buffer; and the unit's render buffer server cache.
**
** The reference count moves in atomic steps (frame buffers go to
** plug-ins, the front end and line producers); everything else is used by
** the thread that owns the render.  At the render's end the frame buffer
** takes a deep copy of the settings and keeps each output's alpha output,
** so that it answers without the scene items the search climbs.
*/
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>

#include "talmor/item.h"
#include "talmor/rndjob.h"

#include "rndjob/rndjobint.h"

// Creates, shares and frees frame buffers, and finds or makes the render buffers in them.
// XFrameBufferCreate hands out the first reference, an export adds one that the object's last
// release drops, and the release that reaches zero runs FinalRelease. fb->settings points at the
// caller's record until XFrameBufferRenderEnd or XFrameBufferLoadComplete copies it into
// ownSettings, so the caller's record must live until then. Buffers are addressed by their
// position in the list, which the alpha look-up treats as the output index. They also point at the
// cached server entries, which therefore have to outlive them.
#define FRAMEBUFFER_TYPE "frameBuffer"
#define FRAMEBUFFER_IID_TEXT "90B060B4-1EC2-45F4-A6A8-9A3822B9B39C"

// Calls a method of a render buffer object by slot number. The argument types are deduced from the
// call and become the function type that is called, so each argument must already have the exact
// type the slot expects; this is why callers cast widths to int32_t and the name to void *. R
// cannot be deduced and is always written out.
template <class R, class... A>
static R Slot(XObject b, int slot, A... args) {
  return XCOM_METHOD(b, slot, R (*)(XObject, A...))(b, args...);
}

/* ---- The render buffer server cache ------------------------------------------------------------ */

static Ord gServers;       /* RenderBufferServerEntry *, in the order first named */
static Ord gBufferList;    /* user names of the "renderBuffer" servers (RenderBufferList) */
// Kept apart from the list so that a fill that found no servers is not repeated on each call.
static int32_t gListFilled;

static RenderBufferServerEntry *FindServer(const char *name) {
  // A linear search by exact, case-sensitive name.
  for (int i = 0; OrdAtTest(&gServers, i); i++) {
    RenderBufferServerEntry *e = (RenderBufferServerEntry *)OrdAt(&gServers, i);
    if (strcmp(e->name, name) == 0)
      return e;
  }
  return NULL;
}

// Frees the name copy and the entry, but not the server, which the entry only points at.
static void FreeEntry(void *element) {
  RenderBufferServerEntry *e = (RenderBufferServerEntry *)element;
  StringFree(e->name);
  FreeHeap(e, sizeof *e);
}

/* Found or made (in the caller's frame); no server of the name raises 0x80000017, keeping no entry. */
static RenderBufferServerEntry *CacheServer(const char *name) {
  RenderBufferServerEntry *e = FindServer(name);
  if (e)
    return e;
  // Looked up before the frame opens and before anything is allocated, so an unknown name leaves
  // nothing to undo.
  Server *server = HostLookupServer(RENDERBUFFER_CLASS, name, 1);
  if (!server)
    CkptRecover(KXe_NOTFOUND);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  e = (RenderBufferServerEntry *)StdAlloc(sizeof *e);
  // Armed at once, so that a failed name copy or append frees the entry; the name is armed in the
  // same way after its copy. Once the frame ends normally, the cache owns both.
  CkptArm2PS(0, FreeHeap, e, sizeof *e);
  e->name = StringCopy(name);
  e->server = server;
  CkptArm1(0, StringFreeArm, e->name);
  OrdAppend(&gServers, e);
  CkptEnd();
  return e;
}

// Buffers keep pointers to these entries and BufferLookup reads their names, so this may run only
// when no frame buffer will be used again. The name list is freed without its elements, because it
// holds the servers' own strings.
void RndJob_FreeFrameBufferCaches(void) {
  OrdFreeAll(&gServers, FreeEntry);
  OrdFree(&gBufferList);
  gListFilled = 0;
}

// Filled on the first call and then returned as it is, so servers added later do not show until
// the caches are freed. The list stays owned here.
Ord *RenderBufferList(void) {
  if (!gListFilled) {
    const int32_t n = HostNumServers(RENDERBUFFER_CLASS);
    for (int32_t i = 0; i < n; i++) {
      Server *server = ServerByIndex(RENDERBUFFER_CLASS, i);
      if (server)
        OrdAppend(&gBufferList, (void *)ServerUserName(server));
    }
    gListFilled = 1;
  }
  return &gBufferList;
}

/* ---- Life ---------------------------------------------------------------------------------------- */

static void Track(const char *fmt, XFrameBuffer *fb, int32_t count) {
  if (DBtest("fbtrack"))
    DBSprintf_SkipDBtest(NULL, fmt, (void *)fb, count);
}

static void FreeLineBuffer(XFrameBuffer *fb) {
  if (fb->lineBuffer)
    FreeHeap(fb->lineBuffer, fb->lineFloats * sizeof(float));
  // FreeHeap needs the size of the block, which is why lineFloats is stored with the pointer.
  fb->lineBuffer = NULL;
}

static void FreeRecord(void *fb) { FreeHeap(fb, sizeof(XFrameBuffer)); }

XFrameBuffer *XFrameBufferCreate(RenderSettings *settings, uint32_t width, uint32_t height,
                                 int32_t slotIndex, int32_t passIndex, int32_t word1,
                                 int32_t word2) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XFrameBuffer *fb = (XFrameBuffer *)StdAlloc(sizeof *fb);
  memset(fb, 0, sizeof *fb);
  // From here a failure in the frame frees the record. The line buffer is the last allocation, so
  // it needs no clean-up step of its own.
  CkptArm1(0, FreeRecord, fb);
  NewList(&fb->buffers);
  // The bin lists of ownSettings are set up at once, so FinalRelease can free those settings even
  // if nothing was ever copied into them.
  for (int32_t i = 0; i < RENDER_MAX_OUTPUTS; i++)
    OrdInit(&fb->ownSettings.outputs[i].bins);
  fb->refCount = 1;
  fb->width = width;
  fb->height = height;
  fb->slotIndex = slotIndex;
  fb->passIndex = passIndex;
  fb->word1 = word1;
  fb->word2 = word2;
  // Only the pointer is kept here, not a copy.
  fb->settings = settings;
  if (settings && settings->width > 0 && settings->outputChannels > 0) {
    const size_t w = (size_t)settings->width, c = (size_t)settings->outputChannels;
    // Checks by division, before multiplying, that the size in bytes fits in size_t; the products
    // below then cannot wrap.
    if (w > SIZE_MAX / sizeof(float) / 2 / c)
      CkptRecover(KXe_OUTOFMEMORY);
    // Two times width times channels: a width of 1920 with 4 channels gives 15360 floats, or 61440
    // bytes. The size is fixed here and does not follow settings attached later.
    const size_t floats = w * 2 * c;
    fb->lineBuffer = (float *)StdAlloc(floats * sizeof(float));
    fb->lineFloats = floats;
    memset(fb->lineBuffer, 0, floats * sizeof(float));
  }
  CkptEnd();
  Track("%p - XFrameBufferCreate() called; refCount %d\n", fb, 1);
  return fb;
}

static void FinalRelease(XFrameBuffer *fb) {
  // Only ownSettings is freed. Settings still borrowed from the caller are left alone.
  RenderFreeOutputs(&fb->ownSettings);
  RenderSettingsDestroyMIPmaps(&fb->ownSettings);
  RenderSettingsFreeState(&fb->ownSettings);
  if (fb->attributes)
    XObjectRelease(fb->attributes);
  fb->attributes = NULL;
  RndJob_FreeFrameBufferSide(fb);
  while (ENode *node = RemHead(&fb->buffers)) {
    Buffer *b = (Buffer *)node;
    // The tiles are destroyed while the object still exists to take the call, then the object is
    // released, and last goes the record that holds its name.
    Slot<KxResult>(b->renderBuffer, RENDERBUFFER_SLOT_DESTROYTILES);
    XObjectRelease(b->renderBuffer);
    FreeHeap(b, sizeof *b);
  }
  FreeLineBuffer(fb);
  FreeRecord(fb);
}

int32_t XFrameBufferDestroy(XFrameBuffer *fb) {
  if (!fb)
    return 0;
  // The decrement and the read are one atomic step, so exactly one caller sees zero and frees the
  // record. With two references, the first call returns 1 and the second frees and returns 0.
  const int32_t left = __atomic_sub_fetch(&fb->refCount, 1, __ATOMIC_ACQ_REL);
  Track("%p - XFrameBufferRelease() called; refCount will be %d\n", fb, left);
  if (left > 0)
    return left;
  FinalRelease(fb);
  return 0;
}

/* ---- The "frameBuffer" object ---------------------------------------------------------------------- */

const GUID *RndJob_FrameBufferIID(void) {
  // Decoded on first use and kept; a decode that fails is tried again on the next call.
  static GUID iid;
  static int decoded;
  if (!decoded)
    decoded = GUIDDecode(&iid, FRAMEBUFFER_IID_TEXT) != NULL;
  return &iid;
}

/* The instance's last release drops the frame buffer reference its export added. */
static void ObjectRef(void *data, int32_t first) {
  if (!first)
    XFrameBufferDestroy((XFrameBuffer *)data);
}

// Safe to repeat, since a type already defined is left alone. It has to run before
// XFrameBufferToExport can allocate an object of the type.
void RndJob_DefineFrameBufferType(void) {
  if (XCOMObjectDefined(FRAMEBUFFER_TYPE))
    return;
  XCOMDefineObject(FRAMEBUFFER_TYPE, ObjectRef);
  XCOMAddInterface(FRAMEBUFFER_TYPE, RndJob_FrameBufferIID(), RndJob_FrameBufferMethods);
  XCOMSetContainer(FRAMEBUFFER_TYPE, RndJob_FrameBufferContainer);
}

// A bare decrement that never frees, for undoing an export: the caller's own reference still keeps
// the frame buffer alive.
static void DropReference(void *fb) { __atomic_sub_fetch(&((XFrameBuffer *)fb)->refCount, 1, __ATOMIC_ACQ_REL); }
static void KeepReference(void *fb) { __atomic_add_fetch(&((XFrameBuffer *)fb)->refCount, 1, __ATOMIC_ACQ_REL); }
static void ReleaseObject(void *object) { XObjectRelease((XObject)object); }

XObject XFrameBufferToExport(XFrameBuffer *fb) {
  if (!fb)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // Added before the object exists, so the object never points at a frame buffer it holds no
  // reference to.
  const int32_t count = __atomic_add_fetch(&fb->refCount, 1, __ATOMIC_ACQ_REL);
  CkptArm1(0, DropReference, fb);
  XObject object = XObjectAllocate(FRAMEBUFFER_TYPE, fb, RndJob_FrameBufferIID());
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  /* From here the object's last release drops the reference. */
  CkptArm1(0, KeepReference, fb);
  CkptArm1(0, ReleaseObject, object);
  XObject attributes = DynAttrSubAlloc(object);
  if (!attributes)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  // Replaced only after the frame has ended, so a failed export leaves the earlier attribute block
  // in place. A repeated export keeps just the newest block.
  if (fb->attributes)
    XObjectRelease(fb->attributes);
  fb->attributes = attributes;
  Track("%p - XFrameBufferToExport() called; refCount increased to %d\n", fb, count);
  return object;
}

XFrameBuffer *XFrameBufferFromExport(XObject object) {
  // The type name is compared first, because the instance data of any other type is not a frame
  // buffer. No reference is added, so the result is good only while something else holds one.
  if (!object || strcmp(XObjectType(object), FRAMEBUFFER_TYPE) != 0)
    return NULL;
  return (XFrameBuffer *)((XCOMInstance *)object->instance)->data;
}

/* ---- Rendering ------------------------------------------------------------------------------------- */

void XFrameBufferRenderBegin(XFrameBuffer *fb, RenderSettings *settings) {
  fb->rendering = 1;
  fb->settings = settings;
  // Makes BufferAlphaIndex search the live settings again instead of answering from an earlier
  // render.
  fb->alphaKept = 0;
}

void XFrameBufferRenderEnd(XFrameBuffer *fb, RenderSettings *settings) {
  fb->rendering = 0;
  // With no settings only the rendering mark is cleared; the attached settings and kept alpha
  // indices stay as they were.
  if (!settings)
    return;
  RenderSettingsFreeState(settings);
  fb->settings = settings; /* the alpha outputs are found over the live items */
  const int32_t n = settings->outputCount < 0 ? 0 : settings->outputCount;
  // The search runs only while alphaKept is 0, as XFrameBufferRenderBegin left it. Were it already
  // set, BufferAlphaIndex would just return the old entries.
  for (int32_t i = 0; i < n && i < RENDER_MAX_OUTPUTS; i++)
    fb->alphaIndex[i] = (int16_t)BufferAlphaIndex(fb, i);
  // Follows the alpha search, and the pointer moves to the copy only once the copy is complete.
  // Afterwards the frame buffer no longer needs the caller's settings.
  RenderSettingsCopy(&fb->ownSettings, settings, RENDER_COPY_KEPT);
  fb->settings = &fb->ownSettings;
  fb->alphaKept = 1;
}

RenderSettings *XFrameBufferRenderSettings(XFrameBuffer *fb) { return fb ? fb->settings : NULL; }

void XFrameBufferLoadComplete(XFrameBuffer *fb) {
  // Settings already moved to the own copy are left alone, so a second call does nothing and the
  // record is never copied onto itself.
  if (!fb->settings || fb->settings == &fb->ownSettings)
    return;
  RenderSettingsCopy(&fb->ownSettings, fb->settings, RENDER_COPY_KEPT);
  fb->settings = &fb->ownSettings;
  // No alpha indices were worked out on this path, so later queries have to search the copied
  // settings.
  fb->alphaKept = 0;
}

Image XFrameBufferCreateTargetImage(XFrameBuffer *fb, int32_t width, int32_t height,
                                    ImagePixelFormat format) {
  // Either of the low two render flags asks for a stereo image. A null frame buffer or one without
  // settings gets a plain image.
  if (fb && fb->settings && (fb->settings->renderFlags & 3))
    return StereoImageCreate(format, width, height);
  return ImageCreate(format, width, height);
}

/* ---- Buffers ---------------------------------------------------------------------------------------- */

static Buffer *BufferAt(XFrameBuffer *fb, int32_t index) {
  if (!fb || index < 0)
    return NULL;
  // The index counts from the head of the list, so it follows the order in which the buffers were
  // made.
  return (Buffer *)EListByIndex(&fb->buffers, index);
}

static void FreeBufferRecord(void *b) { FreeHeap(b, sizeof(Buffer)); }

static void CopyText(char *to, size_t size, const char *text) {
  // Null becomes an empty string and long text is cut: a field of 64 bytes keeps at most 63
  // characters. strncpy writes no terminator when the text fills the field, so the last byte is
  // set separately.
  strncpy(to, text ? text : "", size - 1);
  to[size - 1] = 0;
}

static void DestroyTiles(void *rb) { Slot<KxResult>((XObject)rb, RENDERBUFFER_SLOT_DESTROYTILES); }

/* A buffer's render buffer object: found by identity (or server and item), else made and appended. */
XObject BufferAllocate(XFrameBuffer *fb, const char *serverName, void *item, const char *identity,
                       const char *name, int32_t unnamedFlag, int32_t bucketsOnDisk) {
  for (ENode *n = fb->buffers.head; n->succ; n = n->succ) {
    Buffer *b = (Buffer *)n;
    // A non-empty identity decides alone, and the server and item are not compared. Without one,
    // the first buffer of the server matches, narrowed by item only if an item is given. A match
    // comes back as it is, with the remaining arguments ignored and no reference added.
    if (identity && identity[0]) {
      if (strcmp(b->identity, identity) == 0)
        return b->renderBuffer;
    } else if (serverName && strcmp(b->server->name, serverName) == 0 && (!item || b->item == item)) {
      return b->renderBuffer;
    }
  }
  // An existing buffer can be found by identity alone, but a new one cannot be made without a
  // server name. This raises, so the caller must have a checkpoint frame open.
  if (!serverName)
    CkptRecover(KXe_NOTFOUND);
  RenderBufferServerEntry *entry = CacheServer(serverName);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Buffer *b = (Buffer *)StdAlloc(sizeof *b);
  memset(b, 0, sizeof *b);
  CkptArm1(0, FreeBufferRecord, b);
  XObject rb = ServerAllocateIfc((Server *)entry->server, RndJob_BufferIID());
  CkptArm1(0, ReleaseObject, rb);
  b->bucketsOnDisk = bucketsOnDisk;
  b->server = entry;
  b->item = item;
  b->renderBuffer = rb;
  CopyText(b->identity, sizeof b->identity, identity);
  int32_t mode = Slot<int32_t>(rb, RENDERBUFFER_SLOT_MODE);
  // Sets or clears the bit 8 and keeps the rest: mode 5 becomes 13 with the flag, and mode 13
  // becomes 5 without it.
  mode = unnamedFlag ? (mode | 8) : (mode & ~8);
  Slot<void>(rb, RENDERBUFFER_SLOT_SETMODE, mode);
  b->mode = mode;
  b->vectorType = Slot<XObject>(rb, RENDERBUFFER_SLOT_VECTORTYPE);
  b->vectorFlag = Slot<int32_t>(rb, RENDERBUFFER_SLOT_ISVECTOR);
  CopyText(b->name, sizeof b->name, name);
  CkptArm1(0, DestroyTiles, rb);  // also frees a tree whose making failed part-way
  KxResult code = Slot<KxResult>(rb, RENDERBUFFER_SLOT_CREATETILES);
  if (KX_FAILED(code))
    CkptRecover(code);
  // Read once, at allocation, so the settings must be attached before the first buffer is made. No
  // settings count as 0.
  const int32_t storageMode = fb->settings ? (int32_t)(fb->settings->renderFlags & 3) : 0;
  code = Slot<KxResult>(rb, RENDERBUFFER_SLOT_ALLOCATE, (int32_t)fb->width, (int32_t)fb->height,
                        bucketsOnDisk, storageMode);
  if (KX_FAILED(code))
    CkptRecover(code);
  // The name handed over is the copy inside the record, which stays until after the object's
  // release in FinalRelease.
  Slot<KxResult>(rb, RENDERBUFFER_SLOT_SETCLIENT, (void *)b->name);
  // Linked last, so a failure in any step above never leaves a half-made buffer in the list.
  AddTail(&fb->buffers, &b->link);
  CkptEnd();
  return rb;
}

XObject BufferLookup(XFrameBuffer *fb, const char *serverName, void *item) {
  if (!fb || !serverName)
    return NULL;
  for (ENode *n = fb->buffers.head; n->succ; n = n->succ) {
    Buffer *b = (Buffer *)n;
    // A null item matches any item, so the first buffer of that server is returned.
    if (strcmp(b->server->name, serverName) == 0 && (!item || b->item == item))
      return b->renderBuffer;
  }
  return NULL;
}

XObject BufferLookupByIdentity(XFrameBuffer *fb, const char *identity) {
  if (!fb || !identity)
    return NULL;
  for (ENode *n = fb->buffers.head; n->succ; n = n->succ)
    if (strcmp(((Buffer *)n)->identity, identity) == 0)
      return ((Buffer *)n)->renderBuffer;
  return NULL;
}

XObject BufferByIndex(XFrameBuffer *fb, int32_t index) {
  Buffer *b = BufferAt(fb, index);
  return b ? b->renderBuffer : NULL;
}

int32_t BufferCount(XFrameBuffer *fb) { return fb ? EListCount(&fb->buffers) : 0; }

KxResult BufferSize(XFrameBuffer *fb, int32_t index, int32_t *width, int32_t *height) {
  Buffer *b = BufferAt(fb, index);
  if (!b)
    return KXe_NOTFOUND;
  Slot<KxResult>(b->renderBuffer, RENDERBUFFER_SLOT_SIZE, width, height);
  return 0;
}

int32_t BufferBucketsOnDisk(XFrameBuffer *fb, int32_t index) {
  Buffer *b = BufferAt(fb, index);
  return b ? b->bucketsOnDisk : 0;
}

/* Parent steps from the item to the top; -1 for no item. */
static int32_t Depth(CineItem *item) {
  // Starting at -1 makes a top item 0 and its child 1, and keeps -1 for no item at all.
  int32_t d = -1;
  for (; item; item = CineItemParent(item))
    d++;
  return d;
}

static int32_t SameBins(const RenderOutput *a, const RenderOutput *b) {
  if (a->bins.count != b->bins.count)
    return 0;
  for (int i = 0; OrdAtTest(&a->bins, i); i++)
    if (OrdAt(&a->bins, i) != OrdAt(&b->bins, i))
      return 0;
  return 1;
}

/* The depth of the deepest item above (or at) both, counted from n's depth; -1 when none. */
static int32_t CommonDepth(CineItem *n, CineItem *j) {
  if (!n || !j)
    return -1;
  int32_t dn = Depth(n);
  const int32_t dj = Depth(j);
  // First brings n up to j's level, then both climb in step until they meet. The caller has
  // already made sure that j is no deeper than n. For n at depth 3 and j at depth 2, n climbs
  // once; if the two still differ but share a parent, the answer is 1. Items under different tops
  // reach null together, with dn at -1.
  while (dn > dj) {
    n = CineItemParent(n);
    dn--;
  }
  while (n != j) {
    n = n ? CineItemParent(n) : NULL;
    j = j ? CineItemParent(j) : NULL;
    dn--;
  }
  return dn;
}

int32_t BufferAlphaIndex(XFrameBuffer *fb, int32_t n) {
  if (!fb || !fb->settings)
    return -1;
  const RenderSettings *s = fb->settings;
  if (n < 0 || n >= s->outputCount || n >= RENDER_MAX_OUTPUTS)
    return -1;
  // After a render the kept answer is used, because the search below climbs the parents of scene
  // items. The range check above also guards this array.
  if (fb->alphaKept)
    return fb->alphaIndex[n];
  const RenderOutput *o = &s->outputs[n];
  if (o->type == RENDER_OUTPUT_ALPHA)
    return -1;
  CineItem *item = (CineItem *)o->item;
  const int32_t depth = Depth(item);
  int32_t best = -1, bestDepth = -1;
  for (int32_t j = 0; j < s->outputCount && j < RENDER_MAX_OUTPUTS; j++) {
    const RenderOutput *a = &s->outputs[j];
    if (j == n || a->type != RENDER_OUTPUT_ALPHA)
      continue;
    // An alpha output deeper in the item tree than output n, or one with other bins, does not
    // belong to it. An alpha output without an item has depth -1 and passes the depth test.
    if (Depth((CineItem *)a->item) > depth || !SameBins(o, a))
      continue;
    // Without output masks the first match is taken, whatever its place in the tree.
    if (!(s->renderFlags & RENDERf_OUTPUT_MASKS))
      return j;
    const int32_t common = CommonDepth(item, (CineItem *)a->item);
    // The alpha output sharing the deepest parent wins: common depths of 1 and then 2 pick the
    // second. The strict comparison keeps the earlier one on a tie, and a candidate with nothing
    // in common (-1) is never picked.
    if (common > bestDepth) {
      best = j;
      bestDepth = common;
    }
  }
  return best;
}

XObject BufferAlpha(XFrameBuffer *fb, int32_t n) {
  const int32_t a = BufferAlphaIndex(fb, n);
  // The output index is used as a buffer position, which holds only if the buffers were allocated
  // in output order.
  return a < 0 ? NULL : BufferByIndex(fb, a);
}

KxResult ResetBufferImageTree(XFrameBuffer *fb, int32_t index) {
  Buffer *b = BufferAt(fb, index);
  if (!b)
    return KXe_NOTFOUND;
  return Slot<KxResult>(b->renderBuffer, RENDERBUFFER_SLOT_RESETTILES);
}

void ResetAllBufferImageTrees(XFrameBuffer *fb) {
  if (!fb)
    return;
  for (ENode *n = fb->buffers.head; n->succ; n = n->succ)
    Slot<KxResult>(((Buffer *)n)->renderBuffer, RENDERBUFFER_SLOT_RESETTILES);
}

/* ---- Pass name, stereo and lines ------------------------------------------------------------------ */

KxResult BufferGetRenderPassName(XFrameBuffer *fb, char *text) {
  if (!text)
    return KXe_FAILED;
  // Copies the whole field, not just the text, so the caller's array must be at least as large as
  // renderPassName.
  memcpy(text, fb->renderPassName, sizeof fb->renderPassName);
  return 0;
}

KxResult BufferSetRenderPassName(XFrameBuffer *fb, const char *text) {
  // A name that does not fit with its terminator is refused, not cut, and the old name stays.
  // strnlen stops at the field size, so a long text is not read to its end; the strcpy below
  // depends on this check.
  if (!text || strnlen(text, sizeof fb->renderPassName) >= sizeof fb->renderPassName)
    return KXe_FAILED;
  strcpy(fb->renderPassName, text);
  return 0;
}

int32_t BufferGetSlotIndex(XFrameBuffer *fb) { return fb->slotIndex; }
int32_t BufferGetPassIndex(XFrameBuffer *fb) { return fb->passIndex; }

KxResult BufferGetLineBuffer(XFrameBuffer *fb, float **line) {
  // The buffer remains the frame buffer's own, and is null if the settings given at creation were
  // missing or had no width or channels.
  if (line)
    *line = fb->lineBuffer;
  return 0;
}

KxResult BufferIsStereo(XFrameBuffer *fb, int32_t *stereo) {
  if (!fb->settings)
    return KXe_FAILED;
  *stereo = (fb->settings->renderFlags & 3) ? 1 : 0;
  return 0;
}

// Unlike BufferIsStereo, missing settings are no error here and give 0. Render flags 7 give mask
// 3, where BufferIsStereo answers 1.
KxResult BufferGetStereoMask(XFrameBuffer *fb, int32_t *mask) {
  *mask = fb->settings ? (int32_t)(fb->settings->renderFlags & 3) : 0;
  return 0;
}

KxResult BufferStereoEyeDisplay(XFrameBuffer *fb, int32_t *eye) {
  if (!fb->settings)
    return KXe_FAILED;
  *eye = fb->settings->stereoEye;
  return 0;
}

KxResult BufferSetStereoEyeDisplay(XFrameBuffer *fb, int32_t eye) {
  if (!fb->settings)
    return KXe_FAILED;
  // Written to the attached settings: the caller's record during a render, the own copy after it.
  fb->settings->stereoEye = eye;
  return 0;
}

KxResult BufferStereoComposite(XFrameBuffer *fb, int32_t *method) {
  if (!fb->settings)
    return KXe_FAILED;
  *method = fb->settings->stereoComposition;
  return 0;
}

KxResult BufferSetStereoComposite(XFrameBuffer *fb, int32_t method) {
  if (!fb->settings)
    return KXe_FAILED;
  fb->settings->stereoComposition = method;
  return 0;
}

KxResult BufferGetEyeSide(XFrameBuffer *fb, int32_t *side) {
  *side = fb->settings ? fb->settings->runtimeI2[0] : 0;
  return 0;
}

KxResult BufferSetEyeSide(XFrameBuffer *fb, int32_t side) {
  // Any non-zero side counts as 1, both in the settings and for the buffers.
  side = side ? 1 : 0;
  if (fb->settings)
    fb->settings->runtimeI2[0] = side;
  // The result is the last buffer's answer, or 1 when there are no buffers.
  KxResult code = 1;
  for (ENode *n = fb->buffers.head; n->succ; n = n->succ)
    code = Slot<KxResult>(((Buffer *)n)->renderBuffer, RENDERBUFFER_SLOT_SELECT, side);
  return code;
}

static void ReleaseArmed(void *object) { XObjectRelease((XObject)object); }

/* Adds (or finds) the attribute on the layered image and, with a value, sets it by its storage. */
KxResult XFrameBufferAttribute(XObject layeredImage, const char *name, const char *typeName,
                               const void *value) {
  if (!layeredImage || !name || !typeName)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject writable = XObjectQuery(layeredImage, GUIDLookup(WRITABLELAYERED_IID_TEXT));
  if (!writable) {
    CkptEnd();
    return KXe_NOINTERFACE;
  }
  // No path below releases the object by hand; the release is tied to the frame, so each early
  // return has to call CkptEnd first.
  CkptArm1(1, ReleaseArmed, writable);
  int32_t index = -1;
  const KxResult added = XCOM_METHOD(writable, WLAYERED_SLOT_ADDATTR,
                                     KxResult (*)(XObject, const char *, const char *, int32_t *))(
      writable, name, typeName, &index);
  if (KX_FAILED(added)) {
    CkptEnd();
    return added;
  }
  XObject attrs = XObjectQuery(layeredImage, GUIDLookup(ATTRIBUTES_IID_TEXT));
  // The attribute has been added by now, so an image without the attribute interface still counts
  // as success, with the value left unset.
  if (!attrs) {
    CkptEnd();
    return 0;
  }
  CkptArm1(1, ReleaseArmed, attrs);
  // The storage of the attribute decides how value is read, so the caller must pass a pointer that
  // fits the type name. For any other storage the value is not set and the result is still 0.
  const int32_t type = AttribType(attrs, index);
  if (value && (type == EXO_STORE_INT || type == EXO_STORE_FLOAT || type == EXO_STORE_TEXT))
    AttribSet(attrs, index, value); /* an int32_t, a double, or the text itself */
  CkptEnd();
  return 0;
}
