// The SDK's hot paths beside what a caller would write without it: a cached service lookup
// and an AddRef/Release pair through the thread service, each beside a bare std::atomic
// increment.  The engine is a stand-in that hands out the foundation library's global object.
#include <atomic>

#include <benchmark/benchmark.h>

#include "brevik/ckpt.h"
#include "brevik/mt.h"
#include "kxsdk.h"

namespace {

XObject gGlobal;

struct Client : CKxApplicationClient {
    const char *applicationName() override { return "bench"; }
};

struct Empty : CKxImpl_Visitor {};

// One host with a running stand-in engine for the whole program.
struct Session {
    Session()
    {
        CkptInitialize();
        MTStartup();
        gGlobal = XObjectAllocate("global", nullptr, nullptr);
        LocalAPIHostCreate(&client);
        LocalAPIServiceLookup(KxGuid(KX_THREADSERVICE_IID_TEXT));
        KxAppendInterfaceTable(&things, KxNewInterfaceTable(KxGuid(KX_VISITOR_IID_TEXT), 4));
    }
    Client client;
    CKxPolymorph<Empty> things;
};

Session &TheSession()
{
    static Session *session = new Session();
    return *session;
}

void BM_CachedServiceLookup(benchmark::State &state)
{
    TheSession();
    const GUID *iid = KxGuid(KX_THREADSERVICE_IID_TEXT);
    for (auto _ : state)
        benchmark::DoNotOptimize(LocalAPIServiceLookup(iid));
}
BENCHMARK(BM_CachedServiceLookup);

void BM_AddRefReleaseThroughThreadService(benchmark::State &state)
{
    Session &s = TheSession();
    KxInterfaceObject *o = KxSpawnInstance(&s.things, nullptr);
    for (auto _ : state) {
        InstanceAddRef(o);
        benchmark::DoNotOptimize(InstanceRelease(o));
    }
    InstanceRelease(o);
}
BENCHMARK(BM_AddRefReleaseThroughThreadService);

// The baseline: one bare atomic increment (and its decrement, as a pair).
void BM_BareAtomicIncrement(benchmark::State &state)
{
    std::atomic<int32_t> count{1};
    for (auto _ : state) {
        benchmark::DoNotOptimize(count.fetch_add(1, std::memory_order_acq_rel));
        benchmark::DoNotOptimize(count.fetch_sub(1, std::memory_order_acq_rel));
    }
}
BENCHMARK(BM_BareAtomicIncrement);

} // namespace

extern "C" XObject orvan_Startup(XObject, uint32_t) { return XObjectAddRef(gGlobal); }
extern "C" int32_t orvan_Shutdown(void) { return 0; }
