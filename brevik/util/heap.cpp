/*
** Heap allocation, string copies and low-memory flushing.
**
** StdAlloc is calloc: large blocks come zeroed from the kernel, so zero
** filling costs nothing extra there.  A failed allocation raises
** 0x80000002 straight into the caller's frame (RipcordArmCleanup), which
** is what opening a frame here and passing the failure on would do, minus
** the cost of a frame on every allocation.  StdRealloc resizes through
** realloc, so a block that can grow where it stands is not copied.
**
** FreeHeap counts the bytes it releases; after every 4 MB it compacts the
** heap: the C run time merges its small free blocks into larger ones
** (CompactHeap).  Pages are not handed back to the kernel there: the next
** allocations would only fault them in again.  Each thread counts its own
** releases and adds them to the process-wide count every 64 KB, or as soon
** as they would take the count it saw last past 4 MB, so that releases on
** many threads neither write nor read one shared word each time.  On one
** thread the count is exact; across threads it is approximate, as it may
** be.  Debug builds check at every
** release that the block is at least as large as the size the caller gives.
**
** Unzeroed blocks of 2 MB and more (AllocHeap, HeapResize without the
** fill) start on a 2 MB boundary and are advised to the kernel for
** transparent huge pages (HugeAdvise): their first touch then faults 2 MB at
** a time instead of 4 KB, and walks over them miss the TLB less.  Their
** holders write what they take.  Zero-filled and smaller blocks are left as
** they come: a caller may take a zeroed block larger than it writes (counting
** on pages never touched costing nothing), and a 2 MB page under it would
** make resident what is never written.
*/
#include "brevik/heap.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "util/heapint.h"

/* ---- Process-wide state ------------------------------------------------ */

/*
** The counters and flags are process-wide and unlocked; relaxed atomics only
** keep concurrent updates defined (the count is approximate under
** concurrent releases, as it may be).
*/
/* The shared count has a cache line of its own: the flags beside it are read
** on every call. */
alignas(64) static std::atomic<uint64_t> gFreedBytes{0};
static std::atomic<bool> gFlushRequested{false};
static std::atomic<bool> gFlushing{false};
alignas(64) static std::atomic<bool> gCompacting{false};

struct RipcordClient {
  RipcordClient *next;
  void (*callback)(void);
};
static std::atomic<RipcordClient *> gClients{nullptr};

static const uint64_t kCompactEvery = 0x400000; /* 4 MB */
static const uint64_t kShareEvery = 0x10000;    /* 64 KB */

/* The releases of this thread not yet added to gFreedBytes, and the count at
** which it adds them: 64 KB, or less when the shared count was near 4 MB the
** last time this thread added to it (0 before it ever did). */
static thread_local uint64_t tFreed __attribute__((tls_model("initial-exec"))) = 0;
static thread_local uint64_t tShareAt __attribute__((tls_model("initial-exec"))) = 0;

/*
** The main thread is the process's first thread: on Linux its thread id
** equals the process id, which is the thread CkptInitialize runs on first.
*/
static bool IsMainThread() {
  return gettid() == getpid();
}

/* ---- Blocks from the C run time ------------------------------------- */

static const size_t kHugePage = 0x200000; /* 2 MB */

/*
** Marks the whole 2 MB pages inside [block, block + size) for transparent
** huge pages.  Only a hint: where the kernel refuses it the pages stay 4 KB.
*/
static __attribute__((noinline)) void HugeAdvise(void *block, size_t size) {
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHugePage - 1);
  if (start < end)
    madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
}

/*
** A block of size bytes from the C run time, zero-filled when zero is set.
** A large block that need not be zeroed starts on a 2 MB boundary, so that
** all its whole 2 MB pages can be huge: the space skipped before it is never
** touched.  A zero-filled one comes from calloc, which skips the fill where
** the pages are fresh from the kernel (zeroed already).
*/
static inline void *Allocate(size_t size, bool zero) {
  if (zero)
    return calloc(1, size);
  if (__builtin_expect(size >= kHugePage, 0)) {
    void *p;
    return posix_memalign(&p, kHugePage, size) == 0 ? p : nullptr;
  }
  return malloc(size);
}

/* ---- Test hook --------------------------------------------------------- */

static std::atomic<bool> gTestOn{false};
static std::atomic<int64_t> gTestBudget{0};
static std::atomic<int64_t> gTestLive{0};
static std::atomic<int64_t> gTestPeak{0};
static std::atomic<int64_t> gTestAllocations{0};
static std::atomic<int64_t> gTestInjected{0};
static std::atomic<bool> gTestOnce{false};
static std::atomic<size_t> gTestLarge{0}; /* the size from which the next allocation fails */

static void TestArm(int64_t n, bool once) {
  if (n < 0) {
    gTestOn.store(false);
    return;
  }
  gTestLive.store(0);
  gTestPeak.store(0);
  gTestAllocations.store(0);
  gTestInjected.store(0);
  gTestBudget.store(n);
  gTestOnce.store(once);
  gTestLarge.store(0);
  gTestOn.store(true);
}

void HeapTestFailAfter(int64_t n) {
  TestArm(n, false);
}

void HeapTestFailOnce(int64_t n) {
  TestArm(n, true);
}

void HeapTestFailLarge(size_t bytes) {
  TestArm(INT64_MAX / 2, true);
  gTestLarge.store(bytes);
}

static void ShareFreed(void);

void HeapTestGetCounts(HeapTestCounts *out) {
  ShareFreed();
  out->liveBytes = gTestLive.load();
  out->peakLiveBytes = gTestPeak.load();
  out->allocations = gTestAllocations.load();
  out->injected = gTestInjected.load();
  out->freedBytes = gFreedBytes.load();
}

static __attribute__((noinline)) void *TestTake(size_t size, bool zero) {
  gTestAllocations.fetch_add(1, std::memory_order_relaxed);
  const int64_t left = gTestBudget.fetch_sub(1, std::memory_order_relaxed);
  size_t large = gTestLarge.load(std::memory_order_relaxed);
  if (left == 0 || (left < 0 && !gTestOnce.load(std::memory_order_relaxed)) ||
      (large && size >= large && gTestLarge.compare_exchange_strong(large, 0))) {
    gTestInjected.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  void *p = Allocate(size, zero);
  if (p) {
    const int64_t live =
        gTestLive.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) +
        static_cast<int64_t>(size);
    int64_t peak = gTestPeak.load(std::memory_order_relaxed);
    while (live > peak &&
           !gTestPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed))
      ;
  }
  return p;
}

/* ---- Taking and giving back ------------------------------------------- */

static inline void *Take(size_t size, bool zero) {
  void *p;
  if (__builtin_expect(gTestOn.load(std::memory_order_relaxed), 0))
    p = TestTake(size, zero);
  else
    p = Allocate(size, zero);
  if (__builtin_expect(size >= kHugePage, 0) && p && !zero)
    HugeAdvise(p, size);
  return p;
}

#ifndef NDEBUG
static __attribute__((noinline)) void ReportShortBlock(size_t size, size_t usable) {
  char text[64];
  snprintf(text, sizeof text, "%zu > %zu", size, usable);
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "util", (int)__LINE__, "FreeHeap size exceeds block:", text);
}
#endif

/*
** Heap compaction: glibc's mallopt first merges the main arena's fast-bin
** blocks with their free neighbours, whatever it is asked to set; an arena
** limit of 0 sets nothing.  Unlike malloc_trim it leaves the free pages
** mapped.
*/
static __attribute__((noinline)) void CompactHeap(void) {
  mallopt(M_ARENA_MAX, 0);
}

/* Adds this thread's releases to the process-wide count; compacts past 4 MB. */
static __attribute__((noinline)) void ShareFreed(void) {
  uint64_t count = gFreedBytes.fetch_add(tFreed, std::memory_order_relaxed) + tFreed;
  tFreed = 0;
  if (count > kCompactEvery) {
    /* Only the thread that takes the count back to 0 compacts, and never two
    ** at once. */
    if (gFreedBytes.exchange(0, std::memory_order_relaxed) > kCompactEvery &&
        !gCompacting.exchange(true, std::memory_order_acquire)) {
      CompactHeap();
      gCompacting.store(false, std::memory_order_release);
    }
    count = 0;
  }
  uint64_t room = kCompactEvery - count + 1; /* what takes the count past 4 MB */
  tShareAt = room < kShareEvery ? room : kShareEvery;
}

/* Counts size bytes released. */
static inline void CountFreed(size_t size) {
  uint64_t mine = tFreed + size;
  tFreed = mine;
  if (__builtin_expect(mine >= tShareAt, 0))
    ShareFreed();
}

#ifndef NDEBUG
static inline void CheckBlock(void *block, size_t size) {
  size_t usable = malloc_usable_size(block);
  if (usable < size)
    ReportShortBlock(size, usable);
}
#else
static inline void CheckBlock(void *, size_t) {}
#endif

static inline void Give(void *block, size_t size) {
  if (!block)
    return;
  CheckBlock(block, size);
  if (__builtin_expect(gTestOn.load(std::memory_order_relaxed), 0))
    gTestLive.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
  free(block);
  CountFreed(size);
}

/* ---- Allocation -------------------------------------------------------- */

void *StdAlloc(size_t size) {
  void *p = Take(size, true);
  if (__builtin_expect(!p, 0) && size)
    RipcordArmCleanup(size);
  return p;
}

void *AllocHeap(size_t size) {
  return Take(size, false);
}

/* StdRealloc the long way: a new block, filled, then the old one released. */
static void *ReallocByCopy(void *block, size_t oldSize, size_t newSize, int zero) {
  char *p = static_cast<char *>(Take(newSize, false));
  if (!p) {
    RipcordArmCleanup(newSize);
    return nullptr;
  }
  size_t keep = oldSize < newSize ? oldSize : newSize;
  if (block && keep)
    memcpy(p, block, keep);
  else
    keep = 0;
  if (zero)
    memset(p + keep, 0, newSize - keep);
  if (oldSize)
    Give(block, oldSize);
  return p;
}

void *HeapResize(void *block, size_t oldSize, size_t newSize, int zero) {
  if (newSize == 0) {
    if (oldSize)
      Give(block, oldSize);
    return nullptr;
  }
  /* A block passed with an old size of 0 is kept, and the test hook counts
  ** the new block and the old one apart: both take a fresh block. */
  if (!block || oldSize == 0 || __builtin_expect(gTestOn.load(std::memory_order_relaxed), 0))
    return ReallocByCopy(block, oldSize, newSize, zero);
  CheckBlock(block, oldSize);
  /* realloc keeps the block where it stands when it can, and on failure
  ** leaves it allocated and unchanged. */
  char *p = static_cast<char *>(realloc(block, newSize));
  if (!p) {
    RipcordArmCleanup(newSize);
    return nullptr;
  }
  if (newSize >= kHugePage && !zero)
    HugeAdvise(p, newSize);
  if (zero && newSize > oldSize)
    memset(p + oldSize, 0, newSize - oldSize);
  CountFreed(oldSize);
  return p;
}

void *StdRealloc(void *block, size_t oldSize, size_t newSize) {
  return HeapResize(block, oldSize, newSize, 1);
}

void FreeHeap(void *block, size_t size) {
  Give(block, size);
}

void StdFreeArm(void *block, size_t size) {
  Give(block, size);
}

/* ---- String copies ----------------------------------------------------- */

char *StringCopy(const char *text) {
  if (!text)
    return nullptr;
  size_t n = strlen(text) + 1;
  char *copy = static_cast<char *>(StdAlloc(n));
  if (copy)
    memcpy(copy, text, n);
  return copy;
}

void StringFree(char *text) {
  if (text)
    Give(text, strlen(text) + 1);
}

void StringFreeArm(void *text) {
  StringFree(static_cast<char *>(text));
}

int32_t StringSwap(char **location, const char *text) {
  char *copy = nullptr;
  if (text) {
    copy = StringCopy(text);
    if (!copy)
      return 0;
  }
  StringFree(*location);
  *location = copy;
  return 1;
}

/* ---- Aligned blocks ---------------------------------------------------- */

/*
** The 32-bit word just before an aligned block: the distance from the start
** of the underlying block in the high 8 bits, the underlying size / 4 in the
** low 24.
*/
void *AlignedAlloc(size_t alignment, size_t size) {
  if (alignment < 4)
    alignment = 4;
  if ((alignment & (alignment - 1)) || alignment > 128) {
    DB_CHECK_FAILED("util", KXe_BADARG, "AlignedAlloc: unsupported alignment", "");
    return nullptr;
  }
  if (size >= 0x4000000) { /* the underlying block would be 64 MB or more */
    CkptRecover(KXe_OUTOFMEMORY);
    return nullptr;
  }
  size_t under = (size + 2 * alignment - 1) & ~(alignment - 1);
  if (under / 4 > 0xFFFFFF) {
    CkptRecover(KXe_OUTOFMEMORY);
    return nullptr;
  }
  char *base = static_cast<char *>(Take(under, false));
  if (!base) {
    RipcordArmCleanup(under);
    return nullptr;
  }
  uintptr_t start = reinterpret_cast<uintptr_t>(base);
  uintptr_t aligned = (start + alignment) & ~static_cast<uintptr_t>(alignment - 1);
  uint32_t word = static_cast<uint32_t>(aligned - start) << 24 | static_cast<uint32_t>(under / 4);
  char *block = base + (aligned - start);
  memcpy(block - 4, &word, 4);
  return block;
}

void AlignedFree(void *block) {
  if (!block)
    return;
  uint32_t word;
  memcpy(&word, static_cast<char *>(block) - 4, 4);
  Give(static_cast<char *>(block) - (word >> 24), static_cast<size_t>(word & 0xFFFFFF) * 4);
}

/* ---- Ripcord ----------------------------------------------------------- */

/*
** Also raises while the flush callbacks run: a callback's caller trusts
** raise-on-failure and would otherwise go on with a null block.  The flush
** absorbs such failures per callback (RunClient).
*/
/* The allocations that failed and raised, process-wide (any thread). */
static std::atomic<uint64_t> gFailures{0};

uint64_t HeapFailureCount(void) {
  return gFailures.load(std::memory_order_relaxed);
}

void HeapGiveBack(void) { malloc_trim(0); }

/* The room's blocks: 64 KB with their headers, below every mapping threshold glibc uses (it
** starts at 128 KB and only rises), so each comes from the thread's heap; freed last first,
** each joins the heap's free top, which keeps the pages made writable for it. */
static const size_t kRoomBlock = 0x10000 - 64;
static const size_t kRoomBlocks = 128;

void HeapMakeRoom(size_t bytes) {
  void *blocks[kRoomBlocks];
  size_t n = 0;
  for (size_t made = 0; made < bytes && n < kRoomBlocks; made += kRoomBlock + 64) {
    void *p = malloc(kRoomBlock);
    if (!p)
      break;
    /* Seen by the compiler as used: a block freed unwritten may be left out otherwise. */
    __asm__ __volatile__("" : : "r"(p) : "memory");
    blocks[n++] = p;
  }
  while (n)
    free(blocks[--n]);
}

void RipcordArmCleanup(size_t size) {
  if (!gFlushing.load(std::memory_order_relaxed) && IsMainThread())
    gFlushRequested.store(true, std::memory_order_relaxed);
  if (size == 0)
    return;
  gFailures.fetch_add(1, std::memory_order_relaxed);
  DBLprintf(1, "allocation failed (%zu bytes)\n", size);
  CkptRecover(KXe_OUTOFMEMORY);
}

void RipcordAddClient(void (*callback)(void)) {
  RipcordClient *client = static_cast<RipcordClient *>(malloc(sizeof(RipcordClient)));
  if (!client) {
    RipcordArmCleanup(sizeof(RipcordClient));
    return;
  }
  client->callback = callback;
  client->next = gClients.load();
  while (!gClients.compare_exchange_weak(client->next, client)) {
  }
}

/* Runs one flush callback in a frame of its own, absorbing its failure. */
static void RunClient(void (*callback)(void)) {
  if (!OPAL_CkptData()) {
    callback();
    return;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return;
  }
  callback();
  CkptEnd();
}

void RipcordFlushCaches(int32_t mode) {
  if (mode == -1) {
    gFlushRequested.store(false, std::memory_order_relaxed);
    return;
  }
  if (!IsMainThread())
    return;
  if (mode == 0 && !gFlushRequested.load(std::memory_order_relaxed))
    return;
  DBLprintf(1, "SYSTEM MEMORY LOW : flushing caches!\n");
  RipcordClient *client = gClients.load();
  if (client) {
    gFlushing.store(true, std::memory_order_relaxed);
    for (; client; client = client->next)
      if (client->callback)
        RunClient(client->callback);
  }
  gFlushing.store(false, std::memory_order_relaxed);
  gFlushRequested.store(false, std::memory_order_relaxed);
}
