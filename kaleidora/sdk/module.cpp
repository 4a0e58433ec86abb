// The module state: the engine's global object, the GUID service, the service cache, the
// polymorph registry and the start-up hooks.
#include "brevik/threadsvc.h"
#include "kxsdk.h"

void KxForgetCountServices();

namespace {

// Hooks registered before any state existed, newest on top.
KxStartupHook *gPendingHooks = nullptr;
// The host record hooks go to once a state exists.
LocalAPIHost *gHookHost = nullptr;

void AppendHook(KxModuleState *state, KxStartupHook *hook)
{
    hook->next = nullptr;
    hook->previous = state->lastHook;
    if (state->lastHook)
        state->lastHook->next = hook;
    else
        state->firstHook = hook;
    state->lastHook = hook;
}

KxModuleState *StateOf(LocalAPIHost *host) { return host ? host->state : nullptr; }

KxModuleState *CurrentState() { return StateOf(LocalAPIHostCurrent()); }

// The cache entry for guid among the first count entries, or -1.
int32_t Find(KxModuleState *state, const GUID *guid, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        if (state->identifiers[i] && KxGuidCompare(state->identifiers[i], guid) == 0)
            return (int32_t)i;
    return -1;
}

class MutexHold {
public:
    explicit MutexHold(XObject m) : mutex(m) { XCOM_METHOD(mutex, THREADMUTEX_SLOT_LOCK, ThreadMutexFunc)(mutex); }
    ~MutexHold() { XCOM_METHOD(mutex, THREADMUTEX_SLOT_UNLOCK, ThreadMutexFunc)(mutex); }
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

private:
    XObject mutex;
};

// Steps 5 to 7 of a lookup: under the service mutex, search again, else ask the global object
// and append what it answers (the entry before the count, so the fast path never sees a
// counted entry unwritten).  Past the cache's 100 entries a service is kept on the overflow
// list, which only this locked path searches, and released with the state.
XObject LockedLookup(KxModuleState *state, const GUID *guid)
{
    MutexHold hold(state->serviceMutex);
    uint32_t count = state->cached.load(std::memory_order_relaxed);
    int32_t hit = Find(state, guid, count);
    if (hit >= 0 && state->services[hit])
        return state->services[hit];
    for (const auto &entry : state->overflow)
        if (KxGuidCompare(entry.first, guid) == 0)
            return entry.second;
    XObject service = nullptr;
    if (KxShimQuery(state->global, guid, &service) < 0 || !service)
        return nullptr;
    if (count >= KX_SERVICE_CACHE) {
        state->overflow.emplace_back(guid, service);
        return service;
    }
    state->services[count] = service;
    state->identifiers[count] = guid;
    state->cached.store(count + 1, std::memory_order_release);
    return service;
}

} // namespace

void KxModuleStateCreate(LocalAPIHost *host)
{
    KxModuleState *state = new KxModuleState();
    host->state = state;
    while (KxStartupHook *hook = gPendingHooks) {
        gPendingHooks = hook->next;
        AppendHook(state, hook);
    }
    gHookHost = host;
}

void KxModuleStateDestroy(KxModuleState *state)
{
    if (!state)
        return;
    for (auto &entry : state->registry)
        delete entry.second;
    state->registry.clear();
    uint32_t count = state->cached.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; i++)
        if (state->services[i])
            KxRelease(state->services[i]);
    for (const auto &entry : state->overflow)
        KxRelease(entry.second);
    state->overflow.clear();
    state->cached.store(0, std::memory_order_release);
    KxForgetCountServices();
    if (state->guidService)
        KxRelease(state->guidService);
    if (state->serviceMutex)
        KxRelease(state->serviceMutex);
    if (state->global)
        KxRelease(state->global);
    state->guidService = state->serviceMutex = state->global = nullptr;
    if (gHookHost && gHookHost->state == state)
        gHookHost = nullptr;
}

void KxSetGlobalObject(LocalAPIHost *host, XObject global)
{
    if (KxModuleState *state = StateOf(host))
        state->global = global;
}

XObject KxLookupService(LocalAPIHost *host, const GUID *guid)
{
    KxModuleState *state = StateOf(host);
    if (!state || !state->global || !guid)
        return nullptr;
    uint32_t count = state->cached.load(std::memory_order_acquire);
    int32_t hit = Find(state, guid, count);
    if (hit >= 0)
        return state->services[hit];
    const GUID *canonical = KxCanonicalGuid(host, guid);
    if (!canonical || !KxEnsureServiceMutex(state))
        return nullptr;
    return LockedLookup(state, canonical);
}

XObject KxLookupServiceExact(KxModuleState *state, const GUID *guid)
{
    if (!state || !guid || !KxEnsureServiceMutex(state))
        return nullptr;
    return LockedLookup(state, guid);
}

XObject KxPeekService(KxModuleState *state, const GUID *guid)
{
    if (!state || !guid)
        return nullptr;
    int32_t hit = Find(state, guid, state->cached.load(std::memory_order_acquire));
    return hit >= 0 ? state->services[hit] : nullptr;
}

const GUID *KxGuidByText(LocalAPIHost *host, const char *text)
{
    KxModuleState *state = StateOf(host);
    if (!state || !text || !KxEnsureGuidService(state))
        return nullptr;
    XObject svc = state->guidService;
    return XCOM_METHOD(svc, 3, const GUID *(*)(XObject, const char *))(svc, text);
}

const GUID *KxCanonicalGuid(LocalAPIHost *host, const GUID *guid)
{
    KxModuleState *state = StateOf(host);
    if (!state || !guid || !KxEnsureGuidService(state))
        return nullptr;
    XObject svc = state->guidService;
    return XCOM_METHOD(svc, 6, const GUID *(*)(XObject, const GUID *))(svc, guid);
}

XObject KxServiceByText(const char *text)
{
    const GUID *guid = KxGuidByText(LocalAPIHostCurrent(), text);
    return guid ? LocalAPIServiceLookup(guid) : nullptr;
}

int32_t KxEnsureGuidService(KxModuleState *state)
{
    if (state->guidService)
        return 1;
    if (!state->global)
        return 0;
    XObject svc = nullptr;
    if (KxShimQuery(state->global, KxGuid(KX_GUIDSERVICE_IID_TEXT), &svc) < 0 || !svc)
        return 0;
    state->guidService = svc;
    return 1;
}

int32_t KxEnsureServiceMutex(KxModuleState *state)
{
    if (state->serviceMutex)
        return 1;
    if (!state->global || !KxEnsureGuidService(state))
        return 0;
    XObject svc = state->guidService;
    const GUID *iid = XCOM_METHOD(svc, 3, const GUID *(*)(XObject, const char *))(svc, KX_THREADSERVICE_IID_TEXT);
    XObject threads = nullptr;
    if (!iid || KxShimQuery(state->global, iid, &threads) < 0 || !threads)
        return 0;
    XObject mutex = nullptr;
    KxResult code = XCOM_METHOD(threads, THREADSVC_SLOT_CREATEMUTEX, ThreadSvcCreateFunc)(threads, &mutex);
    KxRelease(threads);
    if (code < 0 || !mutex) {
        state->serviceMutex = nullptr;
        return 0;
    }
    state->serviceMutex = mutex;
    return 1;
}

void KxRegisterPolymorph(const char *name, CKxGenericPolymorph *polymorph)
{
    if (KxModuleState *state = CurrentState())
        state->registry[name ? name : ""] = polymorph;
}

CKxGenericPolymorph *KxFindPolymorph(const char *name)
{
    KxModuleState *state = CurrentState();
    if (!state)
        return nullptr;
    auto it = state->registry.find(name ? name : "");
    return it == state->registry.end() ? nullptr : it->second;
}

void KxAddStartupHook(KxStartupHook *hook)
{
    KxModuleState *state = StateOf(gHookHost);
    if (!state) {
        hook->next = gPendingHooks;
        hook->previous = nullptr;
        gPendingHooks = hook;
        return;
    }
    AppendHook(state, hook);
}

void KxRunStartupHooks(LocalAPIHost *host)
{
    KxModuleState *state = StateOf(host);
    for (KxStartupHook *hook = state ? state->firstHook : nullptr; hook; hook = hook->next)
        hook->run();
}
