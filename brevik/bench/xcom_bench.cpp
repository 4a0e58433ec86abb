// Component object calls beside their C++ counterparts: a query for a second
// interface (with its release), an add-ref/release pair and a method call
// through the table, against a virtual call and a shared_ptr copy.
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>
#include <brevik/xcom.h>

#include <memory>
#include <thread>

namespace {

const GUID kFirst = {0x5B0E0001, 0x1111, 0x4111, {0x81, 0x11, 1, 2, 3, 4, 5, 6}};
const GUID kSecond = {0x5B0E0002, 0x2222, 0x4222, {0x82, 0x22, 1, 2, 3, 4, 5, 6}};

int32_t Method(XObject self) { return (int32_t)(intptr_t)self; }
XCOMMethod gFirst[] = {nullptr, nullptr, nullptr, (XCOMMethod)Method};
XCOMMethod gSecond[] = {nullptr, nullptr, nullptr, (XCOMMethod)Method};

// One object for all the benchmarks of the run.
XObject Object() {
  static XObject obj = [] {
    CkptInitialize();
    XCOMStartup();
    XCOMDefineObject("bench", nullptr);
    XCOMAddInterface("bench", &kFirst, gFirst);
    XCOMAddInterface("bench", &kSecond, gSecond);
    return XObjectAllocate("bench", nullptr, nullptr);
  }();
  return obj;
}

void BM_XObjectQueryRelease(benchmark::State &state) {
  XObject obj = Object();
  for (auto _ : state) {
    XObject second = XObjectQuery(obj, &kSecond);
    benchmark::DoNotOptimize(second);
    XObjectRelease(second);
  }
}
BENCHMARK(BM_XObjectQueryRelease);

void BM_XObjectAddRefRelease(benchmark::State &state) {
  XObject obj = Object();
  for (auto _ : state) {
    XObjectAddRef(obj);
    benchmark::DoNotOptimize(XObjectRelease(obj));
  }
}
BENCHMARK(BM_XObjectAddRefRelease);

void BM_XObjectMethodCall(benchmark::State &state) {
  XObject obj = Object();
  for (auto _ : state) {
    benchmark::DoNotOptimize(obj);
    benchmark::DoNotOptimize(XCOM_METHOD(obj, XCOM_SLOT_FIRST, int32_t (*)(XObject))(obj));
  }
}
BENCHMARK(BM_XObjectMethodCall);

// Baselines.  The methods are not inlined, so the call stays a call.
struct Base {
  virtual ~Base() = default;
  virtual int32_t Method() const;
};
__attribute__((noinline)) int32_t Base::Method() const { return 1; }
struct Derived : Base {
  int32_t Method() const override;
};
__attribute__((noinline)) int32_t Derived::Method() const { return 2; }

void BM_VirtualCall(benchmark::State &state) {
  Derived d;
  Base *b = &d;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(b->Method());
  }
}
BENCHMARK(BM_VirtualCall);

void BM_SharedPtrCopy(benchmark::State &state) {
  // libstdc++ counts without atomics while the process has one thread; one
  // thread started and ended makes its counts atomic, as the engine's are.
  static bool threaded = (std::thread([] {}).join(), true);
  benchmark::DoNotOptimize(threaded);
  std::shared_ptr<Base> p = std::make_shared<Derived>();
  for (auto _ : state) {
    std::shared_ptr<Base> copy = p;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SharedPtrCopy);

}  // namespace
