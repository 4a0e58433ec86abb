// Interface holders, result checks, GUID and text helpers, polymorph objects with their
// instances and two-level reference counts.
#include <string.h>

#include <mutex>
#include <unordered_map>

#include "brevik/guid.h"
#include "brevik/threadsvc.h"
#include "kxsdk.h"

/* ---- Identifiers ------------------------------------------------------------------------------ */

const GUID *KxGuid(const char *text)
{
    // The SDK's identifiers, decoded once each; the records live for the process (a map's
    // values keep their addresses).
    static std::mutex *lock = new std::mutex();
    static auto *known = new std::unordered_map<std::string, GUID>();
    std::lock_guard<std::mutex> hold(*lock);
    auto it = known->find(text);
    if (it != known->end())
        return &it->second;
    GUID guid;
    if (!GUIDDecode(&guid, text))
        return nullptr;
    return &known->emplace(text, guid).first->second;
}

/* ---- Result checks ---------------------------------------------------------------------------- */

static bool Failed(uint32_t code) { return (code & 0x80000000u) != 0; }

void KxCheck(uint32_t code)
{
    if (Failed(code))
        throw code;
}
void KxCheckImplemented(uint32_t code)
{
    if (Failed(code) && code != KXE_NOTIMPL)
        throw code;
}
void KxCheckAs(uint32_t code, uint32_t thrown)
{
    if (Failed(code))
        throw thrown;
}
void KxCheckTrue(uint8_t flag, uint32_t thrown)
{
    if (!flag)
        throw thrown;
}
void KxCheckNothing() {}

/* ---- Interface pointers ----------------------------------------------------------------------- */

XObject KxAddRef(XObject object)
{
    XCOM_METHOD(object, XCOM_SLOT_ADDREF, XCOMAddRefFunc)(object);
    return object;
}

int32_t KxRelease(XObject object) { return XCOM_METHOD(object, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(object); }

bool KxSameObject(XObject a, XObject b)
{
    if (!a || !b)
        return false;
    const GUID *any = KxGuid(KX_ANYINTERFACE_IID_TEXT);
    XObject pa = nullptr, pb = nullptr;
    KxResult code = KxShimQuery(a, any, &pa);
    if (code < 0)
        throw (uint32_t)code;
    code = KxShimQuery(b, any, &pb);
    if (code < 0) {
        KxRelease(pa);
        throw (uint32_t)code;
    }
    bool same = pa == pb;
    KxRelease(pa);
    KxRelease(pb);
    return same;
}

int32_t KxGuidCompare(const GUID *a, const GUID *b)
{
    if (a->Data1 != b->Data1)
        return (int32_t)(a->Data1 - b->Data1);
    if (a->Data2 != b->Data2)
        return (int32_t)a->Data2 - (int32_t)b->Data2;
    if (a->Data3 != b->Data3)
        return (int32_t)a->Data3 - (int32_t)b->Data3;
    for (int i = 0; i < 8; i++)
        if (a->Data4[i] != b->Data4[i])
            return (int32_t)a->Data4[i] - (int32_t)b->Data4[i];
    return 0;
}

void KxGuidSet(GUID *guid, uint32_t first, uint16_t second, uint16_t third, uint8_t b0, uint8_t b1,
               uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7)
{
    guid->Data1 = first;
    guid->Data2 = second;
    guid->Data3 = third;
    const uint8_t bytes[8] = {b0, b1, b2, b3, b4, b5, b6, b7};
    memcpy(guid->Data4, bytes, 8);
}

uint32_t KxCopyText(const char *source, char *buffer, int32_t size)
{
    if (!source)
        source = "";
    if (!buffer || size <= 0)
        return KXE_SHORTBUFFER;
    size_t length = strlen(source);
    if (length < (size_t)size) {
        memcpy(buffer, source, length + 1);
        return 0;
    }
    memcpy(buffer, source, (size_t)size - 1);
    buffer[size - 1] = 0;
    return KXE_SHORTBUFFER;
}

uint32_t KxCopyText(const std::string &source, char *buffer, int32_t size)
{
    return KxCopyText(source.c_str(), buffer, size);
}

bool KxHostLoadingServer()
{
    XObject host = LocalAPIServiceLookup(KxGuid(KX_HOSTSERVICE_IID_TEXT));
    if (!host)
        return false;
    return XCOM_METHOD(host, 11, int32_t (*)(XObject))(host) == 0;
}

/* ---- Holders ---------------------------------------------------------------------------------- */

template <class T> bool CKxLocalize<T>::attach(XObject object)
{
    XObject got = nullptr;
    if (!object || KxShimQuery(object, interfaceId(), &got) < 0 || !got) {
        unbind();
        return false;
    }
    unbind();
    held = reinterpret_cast<T>(got);
    return true;
}

template <class T> bool CKxLocalize<T>::adopt(XObject object)
{
    if (!object) {
        unbind();
        return false;
    }
    attach(object);
    KxRelease(object);
    return isBound();
}

template <class T> void CKxLocalize<T>::unbind()
{
    if (held) {
        XObject old = reinterpret_cast<XObject>(held);
        held = nullptr;
        KxRelease(old);
    }
}

template <class T> uint32_t CKxLocalize<T>::acquire(XObject *out)
{
    if (!held)
        return KXE_NOTFOUND;
    *out = KxAddRef(reinterpret_cast<XObject>(held));
    return 0;
}

template class CKxLocalize<vt_IKxFactory **>;
template class CKxLocalize<vt_IKxSaver **>;
template class CKxLocalize<vt_IKxMessage **>;
template class CKxLocalize<XCOMMethod **>;

/* ---- Counting through the thread service ------------------------------------------------------ */

namespace {

// The thread service once found (a borrowed pointer of the service cache) and the
// reference-count mutex it made.
std::atomic<XObject> gThreadService{nullptr};
std::atomic<XObject> gCountMutex{nullptr};
std::mutex gCountMutexMaking;

XObject ThreadService()
{
    XObject svc = gThreadService.load(std::memory_order_acquire);
    if (!svc) {
        // Through the cache of a running engine only: a count never starts the engine.
        LocalAPIHost *host = LocalAPIHostCurrent();
        svc = host && host->local ? KxLookupService(host, KxGuid(KX_THREADSERVICE_IID_TEXT)) : nullptr;
        if (svc)
            gThreadService.store(svc, std::memory_order_release);
    }
    return svc;
}

int32_t Increment(int32_t *counter)
{
    XObject svc = ThreadService();
    if (!svc)
        return ++*counter;
    return XCOM_METHOD(svc, THREADSVC_SLOT_INCREMENT, ThreadSvcCounterFunc)(svc, counter);
}

int32_t Decrement(int32_t *counter)
{
    XObject svc = ThreadService();
    if (!svc)
        return --*counter;
    return XCOM_METHOD(svc, THREADSVC_SLOT_DECREMENT, ThreadSvcCounterFunc)(svc, counter);
}

// Holds the reference-count mutex, made on first use; without one the lists go unlocked.
class CountLock {
public:
    CountLock()
    {
        mutex = gCountMutex.load(std::memory_order_acquire);
        if (!mutex) {
            std::lock_guard<std::mutex> making(gCountMutexMaking);
            mutex = gCountMutex.load(std::memory_order_acquire);
            XObject svc = mutex ? nullptr : ThreadService();
            XObject made = nullptr;
            if (svc && XCOM_METHOD(svc, THREADSVC_SLOT_CREATEMUTEX, ThreadSvcCreateFunc)(svc, &made) >= 0 &&
                made) {
                gCountMutex.store(made, std::memory_order_release);
                mutex = made;
            }
        }
        if (mutex)
            XCOM_METHOD(mutex, THREADMUTEX_SLOT_LOCK, ThreadMutexFunc)(mutex);
    }
    ~CountLock()
    {
        if (mutex)
            XCOM_METHOD(mutex, THREADMUTEX_SLOT_UNLOCK, ThreadMutexFunc)(mutex);
    }
    CountLock(const CountLock &) = delete;
    CountLock &operator=(const CountLock &) = delete;

private:
    XObject mutex;
};

} // namespace

// The module state forgets the thread service and drops the mutex when it is destroyed.
void KxForgetCountServices()
{
    gThreadService.store(nullptr, std::memory_order_release);
    XObject mutex = gCountMutex.exchange(nullptr, std::memory_order_acq_rel);
    if (mutex)
        KxRelease(mutex);
}

void CKxRefCounted::addRef() { Increment(&count); }

void CKxRefCounted::release()
{
    if (Decrement(&count) == 0)
        delete this;
}

/* ---- Polymorphs ------------------------------------------------------------------------------- */

namespace {

bool SameGuid(const GUID *a, const GUID *b) { return a && b && KxGuidCompare(a, b) == 0; }

bool IsAny(const GUID *guid) { return !guid || SameGuid(guid, KxGuid(KX_ANYINTERFACE_IID_TEXT)); }

KxInterfaceObject *At(KxInstance *instance, int32_t index)
{
    if (index < 0 || index >= instance->interfaceCount)
        throw KXE_RANGE;
    return &instance->interfaces[index];
}

void AddReference(KxInterfaceObject *object)
{
    Increment(&object->instance->references);
    Increment(&object->references);
}

void Unlink(CKxGenericPolymorph *polymorph, KxInstance *instance)
{
    if (instance->previous)
        instance->previous->next = instance->next;
    else
        polymorph->newest = instance->next;
    if (instance->next)
        instance->next->previous = instance->previous;
    else
        polymorph->oldest = instance->previous;
    instance->next = instance->previous = nullptr;
}

// The first three slots of every table, of the types the interface layer calls them through.
KxResult QuerySlot(XObject self, const GUID *guid, XObject *out)
{
    return (KxResult)InstanceQuery(reinterpret_cast<KxInterfaceObject *>(self), guid,
                                   reinterpret_cast<KxInterfaceObject **>(out));
}

int32_t AddRefSlot(XObject self) { return InstanceAddRef(reinterpret_cast<KxInterfaceObject *>(self)); }

int32_t ReleaseSlot(XObject self) { return InstanceRelease(reinterpret_cast<KxInterfaceObject *>(self)); }

} // namespace

KxInterfaceTable *KxNewInterfaceTable(const GUID *iface, int32_t slotCount)
{
    // Tables live for the process: the list keeps them reachable.
    static std::mutex *lock = new std::mutex();
    static auto *tables = new std::vector<KxInterfaceTable *>();
    KxInterfaceTable *table = new KxInterfaceTable();
    table->methods = new XCOMMethod[slotCount]();
    table->iface = iface;
    std::lock_guard<std::mutex> hold(*lock);
    tables->push_back(table);
    return table;
}

bool CKxGenericPolymorph::offersInterface(const GUID *guid) { return KxFindInterfaceTable(this, guid) != nullptr; }

CKxGenericPolymorph::~CKxGenericPolymorph()
{
    // Detach the live instances: their records stay for their holders.
    CountLock lock;
    for (KxInstance *instance = newest; instance; instance = instance->next) {
        instance->polymorph = nullptr;
        instance->object = nullptr;
        for (int32_t i = 0; i < tableCount && i < instance->interfaceCount; i++)
            instance->interfaces[i].object = nullptr;
    }
    newest = oldest = nullptr;
}

CKxSingletonPolymorph::~CKxSingletonPolymorph()
{
    KxInterfaceObject *object = held;
    held = nullptr;
    if (object)
        InstanceRelease(object);
}

void KxAppendInterfaceTable(CKxGenericPolymorph *polymorph, KxInterfaceTable *table)
{
    table->methods[XCOM_SLOT_QUERY] = reinterpret_cast<XCOMMethod>(static_cast<XCOMQueryFunc>(QuerySlot));
    table->methods[XCOM_SLOT_ADDREF] = reinterpret_cast<XCOMMethod>(static_cast<XCOMAddRefFunc>(AddRefSlot));
    table->methods[XCOM_SLOT_RELEASE] =
        reinterpret_cast<XCOMMethod>(static_cast<XCOMReleaseFunc>(ReleaseSlot));
    table->next = nullptr;
    table->previous = polymorph->last;
    if (polymorph->last)
        polymorph->last->next = table;
    else
        polymorph->first = table;
    polymorph->last = table;
}

KxInterfaceTable *KxFindInterfaceTable(CKxGenericPolymorph *polymorph, const GUID *guid)
{
    if (IsAny(guid))
        return polymorph->first;
    for (KxInterfaceTable *t = polymorph->first; t; t = t->next)
        if (SameGuid(t->iface, guid))
            return t;
    return nullptr;
}

const GUID *KxPrimaryInterfaceGuid(CKxGenericPolymorph *polymorph)
{
    return polymorph->first ? polymorph->first->iface : nullptr;
}

KxInterfaceObject *KxSpawnInstance(CKxGenericPolymorph *polymorph, const GUID *guid)
{
    KxInterfaceTable *table = KxFindInterfaceTable(polymorph, guid);
    if (!table)
        return nullptr;
    if (polymorph->tableCount == 0) {
        int32_t n = 0;
        for (KxInterfaceTable *t = polymorph->first; t; t = t->next)
            t->index = n++;
        polymorph->tableCount = n;
    }
    KxInstance *instance = new KxInstance();
    instance->polymorph = polymorph;
    try {
        instance->object = polymorph->createObject();
        instance->interfaceCount = polymorph->tableCount;
        instance->interfaces = new KxInterfaceObject[polymorph->tableCount]();
        for (KxInterfaceTable *t = polymorph->first; t; t = t->next)
            *At(instance, t->index) = {t->methods, instance, instance->object, 0};
        KxInterfaceObject *answer = At(instance, table->index);
        {
            CountLock lock;
            instance->next = polymorph->newest;
            if (polymorph->newest)
                polymorph->newest->previous = instance;
            else
                polymorph->oldest = instance;
            polymorph->newest = instance;
        }
        AddReference(answer);
        polymorph->objectSpawned(instance->object, answer);
        return answer;
    } catch (...) {
        if (instance->references == 0) {
            {
                CountLock lock;
                if (polymorph->newest == instance || instance->previous)
                    Unlink(polymorph, instance);
            }
            if (instance->object)
                polymorph->destroyObject(instance->object);
            KxInstanceFree(instance, 1);
        }
        throw;
    }
}

uint32_t InstanceQuery(KxInterfaceObject *self, const GUID *guid, KxInterfaceObject **out)
{
    try {
        *out = nullptr;
        KxInstance *instance = self->instance;
        if (instance->outer) {
            XObject outer = reinterpret_cast<XObject>(instance->outer);
            return (uint32_t)XCOM_METHOD(outer, XCOM_SLOT_QUERY, XCOMQueryFunc)(outer, guid,
                                                                               reinterpret_cast<XObject *>(out));
        }
        CKxGenericPolymorph *polymorph = instance->polymorph;
        if (!polymorph)
            return KXE_NOINTERFACE;
        if (KxInterfaceTable *table = KxFindInterfaceTable(polymorph, guid)) {
            KxInterfaceObject *answer = At(instance, table->index);
            AddReference(answer);
            *out = answer;
            return 0;
        }
        KxInterfaceObject *extra = polymorph->extraInterface(self, guid);
        if (!extra)
            return KXE_NOINTERFACE;
        AddReference(self);
        KxInstance *inner = extra->instance;
        inner->outer = self;
        if (inner->polymorph)
            inner->polymorph->attachOuter(inner->object, polymorph->outerContext(instance->object));
        *out = extra;
        return 0;
    } catch (uint32_t code) {
        return code;
    } catch (...) {
        return KXE_FAILED;
    }
}

int32_t InstanceAddRef(KxInterfaceObject *self)
{
    Increment(&self->instance->references);
    return Increment(&self->references);
}

int32_t InstanceRelease(KxInterfaceObject *self)
{
    // The interface object first, then the instance: once the instance total reaches 0 no
    // other thread touches any of its interface objects again.
    KxInstance *instance = self->instance;
    int32_t remaining = Decrement(&self->references);
    int32_t total = Decrement(&instance->references);
    if (remaining != 0)
        return remaining;
    if (total != 0)
        return 0;
    try {
        CKxGenericPolymorph *polymorph = nullptr;
        void *object = nullptr;
        {
            CountLock lock;
            polymorph = instance->polymorph;
            object = instance->object;
            if (polymorph)
                Unlink(polymorph, instance);
        }
        if (polymorph)
            polymorph->destroyObject(object);
    } catch (...) {
    }
    KxInterfaceObject *outer = instance->outer;
    KxInstanceFree(instance, 1);
    if (outer)
        InstanceRelease(outer);
    return 0;
}

KxInterfaceObject *KxInstanceInterfaceFor(KxInstance *instance, KxInterfaceTable *table)
{
    KxInterfaceObject *object = At(instance, table->index);
    AddReference(object);
    return object;
}

void KxInstanceFree(KxInstance *instance, uint32_t flags)
{
    delete[] instance->interfaces;
    instance->interfaces = nullptr;
    instance->interfaceCount = 0;
    if (flags & 1u)
        delete instance;
}
