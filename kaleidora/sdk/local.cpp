// The host record, the local client handed to the engine and the engine's lazy start.
#include <string.h>

#include "kxsdk.h"

namespace {

LocalAPIHost *gHost;

// Measures how far the client implementation base lies inside CLocalAPIClient. The base is not the
// first one, and createObject hands out the full object's address, so the trampolines need this
// distance to reach the right method table. No object is built: casting to a non-virtual base only
// adjusts the address, so raw aligned storage is enough.
ptrdiff_t OffsetOfClientBase()
{
    alignas(CLocalAPIClient) static char probe[sizeof(CLocalAPIClient)];
    CLocalAPIClient *c = reinterpret_cast<CLocalAPIClient *>(probe);
    return reinterpret_cast<char *>(static_cast<CKxImpl_ApplicationClient *>(c)) - probe;
}

ptrdiff_t OffsetOfArrayBase()
{
    alignas(CLocalAPIClient) static char probe[sizeof(CLocalAPIClient)];
    CLocalAPIClient *c = reinterpret_cast<CLocalAPIClient *>(probe);
    return reinterpret_cast<char *>(static_cast<CKxImpl_ValueArray *>(c)) - probe;
}

// Maps the client's "null means not provided" onto a result code. The out pointer is written
// either way, and an empty string counts as provided.
uint32_t Text(const char *text, const char **out)
{
    *out = text;
    return text ? 0 : KXE_NOTIMPL;
}

} // namespace

/* ---- The local client ------------------------------------------------------------------------- */

CLocalAPIClient::CLocalAPIClient(CKxApplicationClient *c, const char *const *texts, int32_t count)
    : client(c), arguments(texts), argumentCount(count)
{
    // This table must be appended first: LocalAPIServiceLookup spawns with a null identifier,
    // which selects the first table. Class slot 27 is table slot 29, hence 30 slots.
    KxInterfaceTable *clientTable = KxNewInterfaceTable(KxGuid(KX_APPLICATIONCLIENT_IID_TEXT), 30);
    KxFillApplicationClientTable(clientTable, OffsetOfClientBase());
    KxAppendInterfaceTable(this, clientTable);
    KxInterfaceTable *arrayTable = KxNewInterfaceTable(KxGuid(KX_VALUEARRAY_IID_TEXT), 22);
    KxFillValueArrayTable(arrayTable, OffsetOfArrayBase());
    KxAppendInterfaceTable(this, arrayTable);
}

CLocalAPIClient::~CLocalAPIClient() {}

int32_t CLocalAPIClient::runtimeFlags()
{
    // Bit 0 is forced on for an interactive client, so flags 4 become 5; a client that is not
    // interactive keeps a bit 0 it set itself.
    return client->runtimeFlags() | (client->isInteractive() ? 1 : 0);
}

uint32_t CLocalAPIClient::applicationName(const char **out)
{
    *out = client->applicationName();
    return 0;
}

uint32_t CLocalAPIClient::applicationUserName(const char **out) { return Text(client->applicationUserName(), out); }

int32_t CLocalAPIClient::versionMajor()
{
    int32_t major = client->versionMajor();
    return major == 0 ? 1804 : major;
}

uint32_t CLocalAPIClient::configVersion(const char **out) { return Text(client->configVersion(), out); }
uint32_t CLocalAPIClient::extraText(const char **out) { return Text(client->extraText(), out); }

uint32_t CLocalAPIClient::extraNumber(int32_t *out)
{
    *out = client->extraNumber();
    // Zero doubles as "not provided", so a client cannot report a real 0 through this slot.
    return *out == 0 ? KXE_NOTIMPL : 0;
}

uint32_t CLocalAPIClient::checkRequiredServers(XObject message, intptr_t, intptr_t)
{
    CKxUser_Message holder;
    // The holder keeps its own reference for the length of the call; if the client throws, its
    // destructor drops it.
    holder.attach(message);
    uint32_t result = client->checkRequiredServers(holder);
    holder.unbind();
    return result;
}

uint32_t CLocalAPIClient::defaultSceneFormat(const char **out) { return Text(client->defaultSceneFormat(), out); }
uint32_t CLocalAPIClient::iconResourceName(const char **out) { return Text(client->iconResourceName(), out); }
uint32_t CLocalAPIClient::windowTitle(int32_t index, const char **out) { return Text(client->windowTitle(index), out); }

uint32_t CLocalAPIClient::pathAliasByIndex(const char **name, const char **path)
{
    return client->pathAliasByIndex(name, path) ? 0 : KXE_RANGE;
}

uint32_t CLocalAPIClient::applicationPath(const char *name, char *buffer, int32_t size)
{
    const char *text = client->applicationPath(name);
    if (!text)
        return KXE_NOTFOUND;
    // A text that does not fit is cut, not refused: "scene" with size 4 leaves "sce" and answers
    // KXE_SHORTBUFFER.
    return KxCopyText(text, buffer, size);
}

uint32_t CLocalAPIClient::vendorName(const char **out) { return Text(client->vendorName(), out); }
uint32_t CLocalAPIClient::vendorUserName(const char **out) { return Text(client->vendorUserName(), out); }

uint32_t CLocalAPIClient::registryKeyByIndex(const char **name, const char **key)
{
    return client->registryKeyByIndex(name, key) ? 0 : KXE_RANGE;
}

uint32_t CLocalAPIClient::valueType(int32_t *out)
{
    *out = 3;
    return 0;
}

uint32_t CLocalAPIClient::valueTypeName(const char **out)
{
    *out = "string";
    return 0;
}

uint32_t CLocalAPIClient::textAt(uint32_t index, char *buffer, int32_t size)
{
    // The sign test comes first because a count of -1 cast to unsigned would admit nearly every
    // index.
    if (argumentCount <= 0 || index >= (uint32_t)argumentCount)
        return KXE_RANGE;
    const char *text = arguments[index] ? arguments[index] : "";
    // Room for the terminator is required: a 4-byte text needs size 5. Unlike applicationPath, a
    // short buffer is left untouched.
    if (size <= 0 || strlen(text) >= (size_t)size)
        return KXE_SHORTBUFFER;
    memcpy(buffer, text, strlen(text) + 1);
    return 0;
}

/* ---- The host record -------------------------------------------------------------------------- */

void LocalAPIHostCreate(CKxApplicationClient *client)
{
    LocalAPIHost *host = new LocalAPIHost();
    KxModuleStateCreate(host);
    host->client = client;
    KxInterfaceTable *table = KxNewInterfaceTable(KxGuid(KX_FACTORY_IID_TEXT), 11);
    // Offset 0 holds because CKxImpl_Factory is the only base of CKxAppServerFactory.
    KxFillFactoryTable(table, 0);
    KxAppendInterfaceTable(&host->factory, table);
    // Published last, so a throw above never leaves a half-built host visible.
    gHost = host;
}

LocalAPIHost *LocalAPIHostCurrent(void) { return gHost; }

XObject LocalAPIServiceLookup(const GUID *guid)
{
    LocalAPIHost *host = gHost;
    if (!host || !guid)
        return nullptr;
    if (host->local)
        return KxLookupService(host, guid);
    if (!host->client)
        throw KXE_NOENGINE;
    // The arguments are copied as pointer and count here, so changing them in the host record
    // after the first lookup has no effect.
    CLocalAPIClient *local = new CLocalAPIClient(host->client, host->arguments, host->argumentCount);
    // From here every lookup goes to the cache, which answers null until the global object
    // is set: nothing can start the engine a second time.
    host->local = local;
    local->held = KxSpawnInstance(local, nullptr);
    XObject global = KxShimStartup(reinterpret_cast<XObject>(local->held), (uint32_t)local->featureFlags());
    if (!global)
        throw KXE_NOENGINE;
    // Must precede the notifications below, so that engineStarted and the hooks can already look
    // up services.
    KxSetGlobalObject(host, global);
    // KxAddServer works only while this flag is set, so it is cleared on the throwing path too.
    host->notifying = true;
    try {
        host->client->engineStarted(global);
        KxRunStartupHooks(host);
    } catch (...) {
        host->notifying = false;
        throw;
    }
    host->notifying = false;
    return KxLookupService(host, guid);
}

void LocalAPIHostRelease(LocalAPIHost *host, int32_t free)
{
    if (!host)
        return;
    if (host->local) {
        // An engine whose start failed left no global object and is not shut down.
        const bool running = host->state && host->state->global;
        // The running flag is read before this because the state holds the global object. The
        // cached service references go before the engine shuts down, and the local client, whose
        // interface the engine was given, is deleted after it.
        KxModuleStateDestroy(host->state);
        delete host->state;
        host->state = nullptr;
        if (running)
            KxShimShutdown();
        delete host->local;
        host->local = nullptr;
    }
    host->servers.clear();
    // Reached with a state only when no lookup ever created the local client.
    if (host->state) {
        KxModuleStateDestroy(host->state);
        delete host->state;
        host->state = nullptr;
    }
    // The record's destructor destroys the embedded factory polymorph, which detaches its
    // live instances; a record not freed here is destroyed by its owner.
    if (free)
        delete host;
}

void LocalAPIEnd(void)
{
    LocalAPIHost *host = gHost;
    // Cleared before the teardown, so a lookup made during it gets null instead of a dying host,
    // and a second call does nothing.
    gHost = nullptr;
    if (host)
        LocalAPIHostRelease(host, 1);
}
