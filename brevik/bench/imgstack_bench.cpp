// An image stack's cache hit (ImageStackEvaluate of a size its base node
// keeps, among four sizes) beside the least a cache of images by size can
// cost: a lock taken, the four stored images scanned for the size, the
// pointer handed back.  Single-threaded, and on 8 threads at once (the
// entry lock and the slot's hold are shared).
#include <benchmark/benchmark.h>
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/threadsvc.h>
#include <brevik/xcom.h>
#include <string.h>

#include "benchimages.h"
#include "benchthreads.h"

namespace {

const int32_t kSides[] = {32, 64, 128, 256};

// A base node: the filter interface and an image path that makes images.
struct Base {
  XObjectPair pairs[2];
  int32_t refs = 1;
  static Base *Of(XObject self) { return static_cast<Base *>(self->instance); }
  static KxResult Query(XObject self, const GUID *iid, XObject *out) {
    Base *b = Of(self);
    *out = nullptr;
    if (GUIDCompare(iid, GUIDLookup(EVALFILTER_IID_TEXT)) == 0)
      *out = &b->pairs[0];
    else if (GUIDCompare(iid, GUIDLookup(IMAGESTACKPATH_IID_TEXT)) == 0)
      *out = &b->pairs[1];
    if (!*out)
      return KXe_NOINTERFACE;
    __atomic_add_fetch(&b->refs, 1, __ATOMIC_SEQ_CST);
    return 0;
  }
  static int32_t AddRef(XObject self) { return __atomic_add_fetch(&Of(self)->refs, 1, __ATOMIC_SEQ_CST); }
  static int32_t Release(XObject self) { return __atomic_sub_fetch(&Of(self)->refs, 1, __ATOMIC_SEQ_CST); }
  static const char *Kind(XObject) { return "bench.base"; }
  static int32_t Compare(XObject a, XObject b) { return Of(a) == Of(b) ? 2 : 0; }
  static KxResult Update(XObject, XObject) { return 0; }
  static KxResult Ident(XObject, const char **out) {
    *out = nullptr;
    return KXe_NOTIMPL;
  }
  static int32_t Mode(XObject, Image) { return 0; }
  static KxResult Generate(XObject, int32_t w, int32_t h, int32_t, XObject *out) {
    *out = ImageCreate(IMAGE_RGBA, w, h);
    return *out ? 0 : KXe_OUTOFMEMORY;
  }
  Base() {
    static XCOMMethod filter[] = {(XCOMMethod)Query, (XCOMMethod)AddRef,  (XCOMMethod)Release,
                                  (XCOMMethod)Kind,  (XCOMMethod)Compare, (XCOMMethod)Update,
                                  (XCOMMethod)Ident};
    static XCOMMethod path[] = {(XCOMMethod)Query, (XCOMMethod)AddRef, (XCOMMethod)Release,
                                (XCOMMethod)Mode, (XCOMMethod)Generate};
    pairs[0] = {filter, this};
    pairs[1] = {path, this};
  }
};

// The baseline: images kept by size under a lock.
struct Stored {
  MTLock lock;
  Image images[4];
};

struct Shared {
  EvalStack *stack;
  Stored stored;
  XObject threads;
};

Shared *Setup() {
  static Shared *s = [] {
    BenchStartImages();
    Shared *shared = new Shared;
    static Base base;
    shared->stack = ImageStackCreate();
    ImageStackAddFilter(shared->stack, XObjectAddRef(base.pairs));
    shared->stored.lock = MTCreateLock();
    for (int i = 0; i < 4; i++) {
      ImageStackEvaluate(shared->stack, kSides[i], kSides[i], 1);
      shared->stored.images[i] = ImageCreate(IMAGE_RGBA, kSides[i], kSides[i]);
    }
    XObject global = XObjectAllocate("global", nullptr, nullptr);
    shared->threads = XObjectQuery(global, GUIDLookup("threadservice"));
    XObjectRelease(global);
    return shared;
  }();
  return s;
}

Image StoredLookup(Stored *s, int32_t w, int32_t h) {
  MTLockLock(s->lock);
  Image found = nullptr;
  for (int i = 0; i < 4 && !found; i++) {
    int32_t iw, ih;
    ImageGetSize(s->images[i], &iw, &ih);
    if (iw == w && ih == h)
      found = s->images[i];
  }
  MTLockUnlock(s->lock);
  return found;
}

void BM_StackCacheHit(benchmark::State &state) {
  Shared *s = Setup();
  bool attach = !MTSysMainThread();
  if (attach)
    XCOM_METHOD(s->threads, THREADSVC_SLOT_ATTACH, ThreadSvcAttachFunc)(s->threads);
  for (auto _ : state)
    benchmark::DoNotOptimize(ImageStackEvaluate(s->stack, 128, 128, 1));
  if (attach)
    XCOM_METHOD(s->threads, THREADSVC_SLOT_DETACH, ThreadSvcDetachFunc)(s->threads);
}

void BM_StoredPointer(benchmark::State &state) {
  Shared *s = Setup();
  for (auto _ : state)
    benchmark::DoNotOptimize(StoredLookup(&s->stored, 128, 128));
}

BENCHMARK(BM_StackCacheHit);
BENCHMARK(BM_StoredPointer);
BENCHMARK(BM_StackCacheHit)->Threads(8)->UseRealTime();
BENCHMARK(BM_StoredPointer)->Threads(8)->UseRealTime();

}  // namespace
