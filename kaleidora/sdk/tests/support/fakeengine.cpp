/*
 * Serves hand-built objects, each a method table paired with an instance pointer, to the code
 * under test. orvan_Startup returns the proxy, the proxy's queries lead to the real object or to
 * the message service, and that service makes messages. All of them read or write the one gEngine,
 * so a test sets its switches after Reset and reads the log and query counts later. Reset must
 * come before orvan_Startup, because it fills in the proxy's table and real object.
 */
#include "fakeengine.h"

#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/guid.h"
#include "brevik/mt.h"

namespace {

FakeEngine gEngine;
bool gStarted;

std::string Text(const GUID *guid)
{
    // The text takes 36 characters and a terminator. Its digits are upper case without braces, and
    // lookups compare exactly, so another spelling of a GUID never matches.
    char text[40];
    snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid->Data1, guid->Data2,
             guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2], guid->Data4[3], guid->Data4[4],
             guid->Data4[5], guid->Data4[6], guid->Data4[7]);
    return text;
}

// ---- The message service and its messages ----
struct Message {
    XObjectPair pair;
    int32_t refs;
};
KxResult MessageQuery(XObject self, const GUID *, XObject *out)
{
    static_cast<Message *>(self->instance)->refs++;
    *out = self;
    return 0;
}
int32_t MessageAddRef(XObject self) { return ++static_cast<Message *>(self->instance)->refs; }
int32_t MessageRelease(XObject self)
{
    Message *m = static_cast<Message *>(self->instance);
    // Kept in a local because m may be gone by the return.
    int32_t left = --m->refs;
    if (left == 0) {
        gEngine.log.push_back("message released");
        delete m;
    }
    return left;
}
KxResult MessageSelect(XObject, const char *table, const char *key, int32_t number)
{
    gEngine.log.push_back(std::string("select ") + table + " " + key + " " + std::to_string(number));
    return 0;
}
// Callers pick a method by its slot, so the order matters: MessageSelect must stay at index 5.
XCOMMethod gMessageMethods[14] = {(XCOMMethod)MessageQuery, (XCOMMethod)MessageAddRef, (XCOMMethod)MessageRelease,
                                  nullptr, nullptr, (XCOMMethod)MessageSelect};

KxResult ServiceNewMessage(XObject, XObject *out)
{
    // The message starts with one reference, the caller's.
    Message *m = new Message{{gMessageMethods, nullptr}, 1};
    m->pair.instance = m;
    *out = &m->pair;
    return 0;
}
KxResult ServiceText(XObject, XObject, char *buffer, int32_t size)
{
    gEngine.log.push_back("text " + std::to_string(size));
    return (KxResult)KxCopyText(gEngine.messageText.c_str(), buffer, size);
}
KxResult ServiceQuery(XObject self, const GUID *, XObject *out)
{
    *out = self;
    return 0;
}
// The service is a static object, so its count is a constant and nothing frees it.
int32_t Quiet(XObject) { return 1; }
XCOMMethod gServiceMethods[8] = {(XCOMMethod)ServiceQuery, (XCOMMethod)Quiet, (XCOMMethod)Quiet, nullptr,
                                 (XCOMMethod)ServiceNewMessage, nullptr, (XCOMMethod)ServiceText};
XObjectPair gService = {gServiceMethods, nullptr};

// ---- The proxy of the global object ----
struct Proxy {
    XObjectPair pair;
    int32_t refs;
    XObject real;
};
Proxy gProxy;

KxResult ProxyQuery(XObject, const GUID *iid, XObject *out)
{
    *out = nullptr;
    const std::string text = Text(iid);
    // Counted before the answer is chosen, so refused queries count too.
    gEngine.queries[text]++;
    if (text == KX_MESSAGESERVICE_IID_TEXT) {
        if (!gEngine.offerMessages)
            return (KxResult)KXE_NOINTERFACE;
        *out = &gService;
        return 0;
    }
    *out = XObjectQuery(gProxy.real, iid);
    return *out ? 0 : (KxResult)KXE_NOINTERFACE;
}
int32_t ProxyAddRef(XObject) { return ++gProxy.refs; }
int32_t ProxyRelease(XObject)
{
    if (--gProxy.refs == 0)
        gEngine.log.push_back("global released");
    return gProxy.refs;
}
XCOMMethod gProxyMethods[3] = {(XCOMMethod)ProxyQuery, (XCOMMethod)ProxyAddRef, (XCOMMethod)ProxyRelease};

} // namespace

FakeEngine &FakeEngine::Reset()
{
    // The library start and the real object outlast each reset; only the record and the proxy are
    // renewed.
    if (!gStarted) {
        CkptInitialize();
        MTStartup();
        gProxy.real = XObjectAllocate("global", nullptr, nullptr);
        gStarted = true;
    }
    gEngine.log.clear();
    gEngine.duringStartup = nullptr;
    gEngine.failStart = false;
    gEngine.features = 0;
    gEngine.client = nullptr;
    gEngine.queries.clear();
    gEngine.offerMessages = false;
    gEngine.messageText.clear();
    gProxy.pair = {gProxyMethods, &gProxy};
    gProxy.refs = 0;
    return gEngine;
}

int FakeEngine::Queries(const char *guidText) const
{
    auto it = queries.find(guidText);
    return it == queries.end() ? 0 : it->second;
}

extern "C" XObject orvan_Startup(XObject client, uint32_t features)
{
    gEngine.log.push_back("startup");
    gEngine.client = client;
    gEngine.features = features;
    // Runs before failStart is read, so the hook can still make this start fail.
    if (gEngine.duringStartup)
        gEngine.duringStartup();
    if (gEngine.failStart)
        return nullptr;
    // This reference is the caller's: after one AddRef the count is 2, and the second release logs
    // "global released".
    gProxy.refs++;
    return &gProxy.pair;
}

extern "C" int32_t orvan_Shutdown(void)
{
    // The object handed to the start is still held by the local client while the engine ends.
    const bool held = gEngine.client && reinterpret_cast<KxInterfaceObject *>(gEngine.client)->references == 1;
    gEngine.log.push_back(held ? "shutdown, client held" : "shutdown");
    return 0;
}
