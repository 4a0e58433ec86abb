/*
** The program's plug-in SDK layer (unit kaleidora/sdk, C++ with exceptions).
**
** It presents the program's C++ objects to the engine as component objects
** (brevik/xcom.h: an interface pointer is the address of a record whose
** first word is a method table; slots 0 to 2 are query, add reference and
** release) and holds the engine's interfaces for the program's code.
**
** Result codes.  A failed KxResult travels through SDK code as a thrown
** uint32_t (bit 31 set).  Every method table slot the SDK fills is entered
** through a trampoline that catches everything: a thrown uint32_t becomes
** the slot's result, any other exception 0x80000000 (0 for the slots that
** answer a plain value), so nothing thrown reaches an engine frame.
**
** Engine calls that can raise a checkpoint failure (the queries of engine
** objects, orvan_Startup, the host's registration) go through one C shim
** each (shim.cpp) that opens its own checkpoint frame, so no unwind passes
** a C++ object.
**
** Threads: reference counts change atomically through the engine's thread
** service once the engine runs (plain arithmetic before); one process-wide
** mutex guards the instance lists of every polymorph; the service cache is
** filled under its own mutex and read without it.  Everything else (the
** host record, the local client, the registry, the hooks) belongs to the
** program's main thread.
*/
#ifndef KALEIDORA_KXSDK_H
#define KALEIDORA_KXSDK_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "brevik/xcom.h"

/* ---- Identifiers ------------------------------------------------------------------------------ */

#define KX_ANYINTERFACE_IID_TEXT     "00000000-0000-0000-0000-0000000000C4"
#define KX_FACTORY_IID_TEXT          "2431A79E-3412-4B0D-987D-875489466C58"
#define KX_SAVER_IID_TEXT            "75AD8F36-5B69-413B-A77B-5A78D39AEF51"
#define KX_MESSAGE_IID_TEXT          "DDDBF46A-0865-4AB7-9962-72E7B477FD22"
#define KX_VALUEARRAY_IID_TEXT       "6DAC2F05-D95B-11E8-9684-E200E9309701"
#define KX_APPLICATIONCLIENT_IID_TEXT "28D0A2EC-CDE8-4571-A4C2-4AAD8F6A1512"
#define KX_VISITOR_IID_TEXT          "C8FCAD70-DDDF-499E-A03B-A08B906D3E53"
#define KX_MAINSERVICE_IID_TEXT      "FC542756-DA67-4517-82F1-341E1F889E25"
#define KX_MESSAGESERVICE_IID_TEXT   "86A69B5D-ACFA-11D9-B38C-000A956C2E10"
#define KX_HOSTSERVICE_IID_TEXT      "525802A6-BF5F-46E9-9863-C03B54A3D908"
#define KX_THREADSERVICE_IID_TEXT    "0A9D5B42-1DA6-42A4-8FC4-01FCCE939AC4"
#define KX_THREADMUTEX_IID_TEXT      "7624F6B7-83FD-424F-A68E-0EDD089167CB"
#define KX_GUIDSERVICE_IID_TEXT      "B11826F1-A6BC-48B4-909B-5F6D01938327"

/* Result codes the SDK answers or throws. */
#define KXE_FAILED      0x80000000u
#define KXE_NOTIMPL     0x80000001u
#define KXE_NOINTERFACE 0x80000004u
#define KXE_RANGE       0x80000015u
#define KXE_NOTFOUND    0x80000017u
#define KXE_NOENGINE    0x80000018u
#define KXE_NOTNOW      0x80000019u
#define KXE_SHORTBUFFER 0x8000001eu

/* Decodes a GUID text the SDK names (never null for the texts above). */
const GUID *KxGuid(const char *text);

/* ---- Method tables of the interfaces the SDK holds -------------------------------------------- */

struct vt_IKxFactory { XCOMMethod slot[11]; };
struct vt_IKxSaver { XCOMMethod slot[5]; };
struct vt_IKxMessage { XCOMMethod slot[14]; };

/* ---- Result checks ---------------------------------------------------------------------------- */

void KxCheck(uint32_t code);
void KxCheckImplemented(uint32_t code);
void KxCheckAs(uint32_t code, uint32_t thrown);
void KxCheckTrue(uint8_t flag, uint32_t thrown);
void KxCheckNothing();

/* ---- Interface holders ------------------------------------------------------------------------ */

class CKxObject {
public:
    virtual ~CKxObject() {}
};

class CKxLocalizedObject : public CKxObject {
public:
    virtual bool attach(XObject object) = 0;
    virtual bool adopt(XObject object) = 0;
    virtual bool copyFrom(CKxLocalizedObject &holder) = 0;
    virtual bool isBound() = 0;
    virtual void unbind() = 0;
    virtual uint32_t acquire(XObject *out) = 0;
    virtual XObject peek() = 0;
    virtual const GUID *interfaceId() = 0;
};

// Holds one reference to one interface of an engine component.
template <class T> class CKxLocalize : public CKxLocalizedObject {
public:
    CKxLocalize() = default;
    CKxLocalize(const CKxLocalize &) = delete;
    CKxLocalize &operator=(const CKxLocalize &) = delete;
    ~CKxLocalize() override { unbind(); }
    bool attach(XObject object) override;
    bool adopt(XObject object) override;
    bool copyFrom(CKxLocalizedObject &holder) override { return attach(holder.peek()); }
    bool isBound() override { return held != nullptr; }
    void unbind() override;
    uint32_t acquire(XObject *out) override;
    XObject peek() override { return reinterpret_cast<XObject>(held); }
    // Slot i of the held interface's method table, cast to F.
    template <class F> F method(int i) { return reinterpret_cast<F>((*held)->slot[i]); }

protected:
    T held = nullptr;
};

class CKxLoc_Factory : public CKxLocalize<vt_IKxFactory **> {
public:
    const GUID *interfaceId() override { return KxGuid(KX_FACTORY_IID_TEXT); }
};
class CKxLoc_Saver : public CKxLocalize<vt_IKxSaver **> {
public:
    const GUID *interfaceId() override { return KxGuid(KX_SAVER_IID_TEXT); }
};
class CKxLoc_Message : public CKxLocalize<vt_IKxMessage **> {
public:
    const GUID *interfaceId() override { return KxGuid(KX_MESSAGE_IID_TEXT); }
};
class CKxUser_Factory : public CKxLoc_Factory {};
class CKxUser_Saver : public CKxLoc_Saver {};
class CKxUser_Message : public CKxLoc_Message {};

/* ---- Operations on interface pointers, GUIDs and texts ---------------------------------------- */

XObject KxAddRef(XObject object);
int32_t KxRelease(XObject object);
// Whether a and b are interfaces of one object; throws a failed query's code.
bool KxSameObject(XObject a, XObject b);
int32_t KxGuidCompare(const GUID *a, const GUID *b);
void KxGuidSet(GUID *guid, uint32_t first, uint16_t second, uint16_t third, uint8_t b0, uint8_t b1,
               uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7);
// Copies source (null as "") into buffer: 0, or 0x8000001e with size-1 bytes kept.
uint32_t KxCopyText(const char *source, char *buffer, int32_t size);
uint32_t KxCopyText(const std::string &source, char *buffer, int32_t size);
// True while the host is making a server it has not loaded yet; false without a host service.
bool KxHostLoadingServer();

/* ---- The application client base -------------------------------------------------------------- */

class CKxUser_Message;

class CKxApplicationClient {
public:
    virtual ~CKxApplicationClient() {}                          // 0
    virtual const char *applicationName() = 0;                  // 1
    virtual const char *applicationUserName() { return nullptr; }
    virtual int32_t versionMajor() { return 0; }
    virtual int32_t versionMinor() { return 0; }
    virtual int32_t versionServicePack() { return 0; }
    virtual const char *vendorName() { return nullptr; }
    virtual const char *vendorUserName() { return nullptr; }
    virtual intptr_t extraValue() { return 0; }
    virtual const char *configVersion() { return nullptr; }
    virtual const char *defaultSceneFormat() { return nullptr; } // 10
    virtual const char *iconResourceName() { return nullptr; }
    virtual int32_t debugFlags() { return 0; }
    virtual int32_t runtimeFlags() { return 0; }
    virtual int32_t featureFlags() { return 0; }
    virtual bool isInteractive() { return false; }
    virtual void engineStarted(XObject global) { (void)global; }
    virtual bool pathAliasByIndex(const char **name, const char **path) {
        (void)name, (void)path;
        return false;
    }
    virtual bool registryKeyByIndex(const char **name, const char **key) {
        (void)name, (void)key;
        return false;
    }
    virtual const char *extraText() { return nullptr; }
    virtual int32_t extraNumber() { return 0; }                 // 20
    virtual uint32_t checkRequiredServers(CKxUser_Message &message) {
        (void)message;
        return KXE_NOTIMPL;
    }
    virtual const char *windowTitle(int32_t index) {
        (void)index;
        return nullptr;
    }
    virtual const char *applicationPath(const char *name) {
        (void)name;
        return nullptr;
    }
    virtual uint32_t extraRequest() { return KXE_NOTIMPL; }
    virtual uint32_t tickle() { return KXE_NOTIMPL; }
    virtual uint32_t modifiersDown(uint32_t *out) {
        (void)out;
        return KXE_NOTIMPL;
    }
    virtual uint32_t inputAttribute(int32_t value, double *out) {
        (void)value, (void)out;
        return KXE_NOTIMPL;
    }
    virtual uint32_t pointerInput(int32_t value) {
        (void)value;
        return KXE_NOTIMPL;
    }                                                           // 28
};

/* ---- Polymorphs, instances and interface objects ---------------------------------------------- */

struct KxInstance;
class CKxGenericPolymorph;

// The address handed out as an interface pointer; it begins as an XObjectPair.
struct KxInterfaceObject {
    XCOMMethod *methods;
    KxInstance *instance;
    void *object;        // the implementation object; null once detached
    int32_t references;  // references held on this interface object
};
static_assert(offsetof(KxInterfaceObject, methods) == offsetof(XObjectPair, methods) &&
                  offsetof(KxInterfaceObject, instance) == offsetof(XObjectPair, instance),
              "an interface object begins as an interface pair");

struct KxInterfaceTable {
    KxInterfaceTable *next;
    KxInterfaceTable *previous;
    XCOMMethod *methods;  // slot 0 query, 1 add reference, 2 release, 3 on the interface's
    const GUID *iface;    // the interface the table implements
    int32_t index;        // position in the polymorph, set at its first spawn
};
// A table of slotCount slots (all null) for iface; never freed.
KxInterfaceTable *KxNewInterfaceTable(const GUID *iface, int32_t slotCount);

struct KxInstance {
    CKxGenericPolymorph *polymorph;  // null once detached
    KxInstance *next;                // the next older instance
    KxInstance *previous;            // the next newer instance
    KxInterfaceObject *interfaces;   // one per table, in index order
    int32_t interfaceCount;
    void *object;                    // null once detached
    KxInterfaceObject *outer;        // the aggregating interface object, or null
    int32_t references;              // total over the interface objects
};

class CKxGenericPolymorph {
public:
    CKxGenericPolymorph() = default;
    CKxGenericPolymorph(const CKxGenericPolymorph &) = delete;
    CKxGenericPolymorph &operator=(const CKxGenericPolymorph &) = delete;
    virtual bool offersInterface(const GUID *guid);                               // 0
    virtual ~CKxGenericPolymorph();                                               // 1
    virtual KxInterfaceObject *extraInterface(KxInterfaceObject *object, const GUID *guid) {
        (void)object, (void)guid;
        return nullptr;
    }                                                                             // 2
    virtual void *createObject() = 0;                                             // 3
    virtual void destroyObject(void *object) = 0;                                 // 4
    virtual intptr_t outerContext(void *object) {
        (void)object;
        return 0;
    }                                                                             // 5
    virtual void attachOuter(void *object, intptr_t value) { (void)object, (void)value; } // 6
    virtual void objectSpawned(void *object, KxInterfaceObject *interfaceObject) {
        (void)object, (void)interfaceObject;
    }                                                                             // 7

    KxInstance *newest = nullptr;
    KxInstance *oldest = nullptr;
    KxInterfaceTable *first = nullptr;
    KxInterfaceTable *last = nullptr;
    int32_t tableCount = 0;
};

class CKxSingletonPolymorph : public CKxGenericPolymorph {
public:
    ~CKxSingletonPolymorph() override;
    void destroyObject(void *object) override { (void)object; }

    KxInterfaceObject *held = nullptr;  // the interface object of its one instance
};

template <class T> class CKxPolymorph : public CKxGenericPolymorph {
public:
    void *createObject() override { return new T(); }
    void destroyObject(void *object) override { delete static_cast<T *>(object); }
    void objectSpawned(void *object, KxInterfaceObject *interfaceObject) override {
        initObject(object, interfaceObject);
    }
    virtual void initObject(void *object, KxInterfaceObject *interfaceObject) {
        (void)object, (void)interfaceObject;
    }
};

class CKxRefCounted : public CKxObject {
public:
    void addRef();
    void release();

private:
    int32_t count = 1;
};

/* Fills slots 0-2 of table and appends it; all tables come before the first spawn. */
void KxAppendInterfaceTable(CKxGenericPolymorph *polymorph, KxInterfaceTable *table);
/* The table a null or any-interface identifier (the first) or guid names; null when none. */
KxInterfaceTable *KxFindInterfaceTable(CKxGenericPolymorph *polymorph, const GUID *guid);
/* The GUID of the first table, null without one. */
const GUID *KxPrimaryInterfaceGuid(CKxGenericPolymorph *polymorph);
/* A new instance's interface object for the selected table, one reference; null without one.
** Throws 0x80000015 when a table was appended after the first spawn. */
KxInterfaceObject *KxSpawnInstance(CKxGenericPolymorph *polymorph, const GUID *guid);
/* Slots 0, 1 and 2 of every table the SDK builds. */
uint32_t InstanceQuery(KxInterfaceObject *self, const GUID *guid, KxInterfaceObject **out);
int32_t InstanceAddRef(KxInterfaceObject *self);
int32_t InstanceRelease(KxInterfaceObject *self);
/* The instance's interface object for table, with a reference on it and on the instance. */
KxInterfaceObject *KxInstanceInterfaceFor(KxInstance *instance, KxInterfaceTable *table);
/* Frees the interface objects; the record too when bit 0 of flags is set. */
void KxInstanceFree(KxInstance *instance, uint32_t flags);

/* ---- Module state and service cache ----------------------------------------------------------- */

struct LocalAPIHost;

// A start-up hook: run() once the engine has started, while servers may be added.
class KxStartupHook {
public:
    virtual void run() = 0;
    virtual ~KxStartupHook() {}
    KxStartupHook *next = nullptr;
    KxStartupHook *previous = nullptr;
};

#define KX_SERVICE_CACHE 100

struct KxModuleState {
    XObject global = nullptr;
    XObject guidService = nullptr;
    XObject serviceMutex = nullptr;
    XObject services[KX_SERVICE_CACHE] = {};
    const GUID *identifiers[KX_SERVICE_CACHE] = {};
    std::atomic<uint32_t> cached{0};
    // Services found once the cache is full, searched under the mutex only.
    std::vector<std::pair<const GUID *, XObject>> overflow;
    std::map<std::string, CKxGenericPolymorph *> registry;  // owned; byte-wise order
    KxStartupHook *firstHook = nullptr;
    KxStartupHook *lastHook = nullptr;
};

void KxModuleStateCreate(LocalAPIHost *host);
void KxModuleStateDestroy(KxModuleState *state);
void KxSetGlobalObject(LocalAPIHost *host, XObject global);
/* A borrowed service pointer (the cache keeps the only reference), or null. */
XObject KxLookupService(LocalAPIHost *host, const GUID *guid);
XObject KxLookupServiceExact(KxModuleState *state, const GUID *guid);
XObject KxPeekService(KxModuleState *state, const GUID *guid);
const GUID *KxGuidByText(LocalAPIHost *host, const char *text);
const GUID *KxCanonicalGuid(LocalAPIHost *host, const GUID *guid);
XObject KxServiceByText(const char *text);
int32_t KxEnsureGuidService(KxModuleState *state);
int32_t KxEnsureServiceMutex(KxModuleState *state);
/* Stores polymorph under name; one stored before under it is replaced, not destroyed. */
void KxRegisterPolymorph(const char *name, CKxGenericPolymorph *polymorph);
CKxGenericPolymorph *KxFindPolymorph(const char *name);
void KxAddStartupHook(KxStartupHook *hook);
void KxRunStartupHooks(LocalAPIHost *host);

/* ---- Implementation classes, trampolines and the server factory ------------------------------- */

class CKxImpl_Factory {
public:
    virtual ~CKxImpl_Factory() {}
    virtual uint32_t serverName(const char **out) { (void)out; return KXE_NOTIMPL; }
    virtual uint32_t serverUserName(const char **out) { (void)out; return KXE_NOTIMPL; }
    virtual uint32_t serverClass(GUID *out) { (void)out; return KXE_NOTIMPL; }
    virtual uint32_t serverModule(const char **out) { (void)out; return KXE_NOTIMPL; }
    virtual uint32_t tagValue(const char *type, const char **out) { (void)type, (void)out; return KXE_NOTIMPL; }
    virtual uint32_t tagCount(int32_t *out) { (void)out; return KXE_NOTIMPL; }
    virtual uint32_t tagAt(int32_t index, const char **type, const char **value) {
        (void)index, (void)type, (void)value;
        return KXE_NOTIMPL;
    }
    virtual uint32_t createInstance(XObject *out) { (void)out; return KXE_NOTIMPL; }
};

class CKxImpl_ValueArray {
public:
    virtual ~CKxImpl_ValueArray() {}
    virtual uint32_t valueType(int32_t *out) { (void)out; return KXE_NOTIMPL; }         // 1
    virtual uint32_t valueTypeName(const char **out) { (void)out; return KXE_NOTIMPL; }
    virtual int32_t count() = 0;                                                         // 3
    virtual uint32_t unused4() { return KXE_NOTIMPL; }
    virtual uint32_t appendValue(XObject value) { (void)value; return KXE_NOTIMPL; }
    virtual uint32_t appendInt(int32_t value) { (void)value; return KXE_NOTIMPL; }
    virtual uint32_t appendFloat(double value) { (void)value; return KXE_NOTIMPL; }
    virtual uint32_t appendText(const char *value) { (void)value; return KXE_NOTIMPL; }
    virtual uint32_t valueAt(uint32_t i, XObject *out) { (void)i, (void)out; return KXE_NOTIMPL; }
    virtual uint32_t intAt(uint32_t i, int32_t *out) { (void)i, (void)out; return KXE_NOTIMPL; }
    virtual uint32_t floatAt(uint32_t i, double *out) { (void)i, (void)out; return KXE_NOTIMPL; }
    virtual uint32_t textAt(uint32_t i, char *buffer, int32_t size) {
        (void)i, (void)buffer, (void)size;
        return KXE_NOTIMPL;
    }                                                                                    // 12
    virtual uint32_t unused13() { return KXE_NOTIMPL; }
    virtual uint32_t clearAll() { return KXE_NOTIMPL; }
    virtual uint32_t removeAt(uint32_t i) { (void)i; return KXE_NOTIMPL; }
    virtual uint32_t replaceValue(uint32_t i, XObject v) { (void)i, (void)v; return KXE_NOTIMPL; }
    virtual uint32_t replaceInt(uint32_t i, int32_t v) { (void)i, (void)v; return KXE_NOTIMPL; }
    virtual uint32_t replaceFloat(uint32_t i, double v) { (void)i, (void)v; return KXE_NOTIMPL; }
    virtual uint32_t replaceText(uint32_t i, const char *v) { (void)i, (void)v; return KXE_NOTIMPL; } // 19
};

// The application-client interface as a class: class slot k is table slot k + 2.
class CKxImpl_ApplicationClient {
public:
    virtual ~CKxImpl_ApplicationClient() {}
    virtual int32_t debugFlags() = 0;                                      // 1 (table 3)
    virtual int32_t runtimeFlags() = 0;                                    // 2
    virtual int32_t featureFlags() = 0;                                    // 3
    virtual uint32_t applicationName(const char **out) { (void)out; return KXE_NOTIMPL; }
    virtual uint32_t applicationUserName(const char **out) { (void)out; return KXE_NOTIMPL; }
    virtual int32_t versionMajor() = 0;                                    // 6 (table 8)
    virtual int32_t versionMinor() = 0;
    virtual int32_t versionServicePack() = 0;
    virtual uint32_t configName(const char **out) { (void)out; return KXE_NOTIMPL; }   // 9 (11)
    virtual uint32_t configVersion(const char **out) { (void)out; return KXE_NOTIMPL; }
    virtual uint32_t extraText(const char **out) { (void)out; return KXE_NOTIMPL; }
    virtual uint32_t extraNumber(int32_t *out) { (void)out; return KXE_NOTIMPL; }
    virtual uint32_t checkRequiredServers(XObject message, intptr_t a, intptr_t b) {
        (void)message, (void)a, (void)b;
        return KXE_NOTIMPL;
    }                                                                      // 13 (15)
    virtual uint32_t defaultSceneFormat(const char **out) { (void)out; return KXE_NOTIMPL; }
    virtual uint32_t iconResourceName(const char **out) { (void)out; return KXE_NOTIMPL; }
    virtual uint32_t windowTitle(int32_t index, const char **out) { (void)index, (void)out; return KXE_NOTIMPL; }
    virtual uint32_t pathAliasByIndex(const char **name, const char **path) {
        (void)name, (void)path;
        return KXE_NOTIMPL;
    }                                                                      // 17 (19)
    virtual uint32_t extraQuery() { return KXE_NOTIMPL; }                  // 18 (20)
    virtual uint32_t applicationPath(const char *name, char *buffer, int32_t size) {
        (void)name, (void)buffer, (void)size;
        return KXE_NOTIMPL;
    }
    virtual uint32_t vendorName(const char **out) { (void)out; return KXE_NOTIMPL; }
    virtual uint32_t vendorUserName(const char **out) { (void)out; return KXE_NOTIMPL; }
    virtual uint32_t registryKeyByIndex(const char **name, const char **key) {
        (void)name, (void)key;
        return KXE_NOTIMPL;
    }
    virtual uint32_t extraRequest() { return KXE_NOTIMPL; }               // 23 (25)
    virtual uint32_t tickle() { return KXE_NOTIMPL; }
    virtual uint32_t modifiersDown(uint32_t *out) { (void)out; return KXE_NOTIMPL; }
    virtual uint32_t inputAttribute(int32_t value, double *out) { (void)value, (void)out; return KXE_NOTIMPL; }
    virtual uint32_t pointerInput(int32_t value) { (void)value; return KXE_NOTIMPL; } // 27 (29)
};

class CKxImpl_Visitor {
public:
    virtual ~CKxImpl_Visitor() {}
    virtual uint32_t visit() { return KXE_NOTIMPL; }
};

// Trampoline sets: fill slots 3 on of a table whose interface objects point at an object of
// class C; offset is the position of the implementation base inside C.
void KxFillFactoryTable(KxInterfaceTable *table, ptrdiff_t offset);
void KxFillValueArrayTable(KxInterfaceTable *table, ptrdiff_t offset);
void KxFillApplicationClientTable(KxInterfaceTable *table, ptrdiff_t offset);
void KxFillVisitorTable(KxInterfaceTable *table, ptrdiff_t offset);

class CKxAppServerFactory : public CKxImpl_Factory {
public:
    uint32_t serverName(const char **out) override;
    uint32_t serverClass(GUID *out) override;
    uint32_t createInstance(XObject *out) override;

    std::string name;
    CKxGenericPolymorph *polymorph = nullptr;  // not owned
};

/* Registers polymorph as the server name while the engine's start notification runs;
** throws 0x80000019 at any other time.  The host service's answer. */
uint32_t KxAddServer(const char *name, CKxGenericPolymorph *polymorph);

/* ---- Visitor wrapper and result-code text ----------------------------------------------------- */

class CKxVisitCallback {
public:
    virtual ~CKxVisitCallback();
    virtual uint32_t onVisit() = 0;
    virtual bool deleteWithWrapper() { return false; }
    // The visitor interface over this object (borrowed); throws 0x80000000 without a table.
    XObject visitorInterface();

    struct Holder : CKxLocalize<XCOMMethod **> {
        const GUID *interfaceId() override { return KxGuid(KX_VISITOR_IID_TEXT); }
    } holder;
    bool dying = false;
};

class cVisitWrap : public CKxImpl_Visitor {
public:
    ~cVisitWrap() override;
    uint32_t visit() override;
    CKxVisitCallback *callback = nullptr;
};

/* The text of a result code from the message table "kxresult", else "%x" of it. */
std::string KxResultText(uint32_t code);

/* ---- The local client and the host record ----------------------------------------------------- */

class CLocalAPIClient : public CKxSingletonPolymorph,
                        public CKxImpl_ApplicationClient,
                        public CKxImpl_ValueArray {
public:
    CLocalAPIClient(CKxApplicationClient *client, const char *const *texts, int32_t count);
    ~CLocalAPIClient() override;
    void *createObject() override { return this; }
    void objectSpawned(void *, KxInterfaceObject *) override {}

    // The application-client interface over the client.
    int32_t debugFlags() override { return client->debugFlags(); }
    int32_t runtimeFlags() override;
    int32_t featureFlags() override { return client->featureFlags(); }
    uint32_t applicationName(const char **out) override;
    uint32_t applicationUserName(const char **out) override;
    int32_t versionMajor() override;
    int32_t versionMinor() override { return client->versionMinor(); }
    int32_t versionServicePack() override { return client->versionServicePack(); }
    uint32_t configVersion(const char **out) override;
    uint32_t extraText(const char **out) override;
    uint32_t extraNumber(int32_t *out) override;
    uint32_t checkRequiredServers(XObject message, intptr_t a, intptr_t b) override;
    uint32_t defaultSceneFormat(const char **out) override;
    uint32_t iconResourceName(const char **out) override;
    uint32_t windowTitle(int32_t index, const char **out) override;
    uint32_t pathAliasByIndex(const char **name, const char **path) override;
    uint32_t applicationPath(const char *name, char *buffer, int32_t size) override;
    uint32_t vendorName(const char **out) override;
    uint32_t vendorUserName(const char **out) override;
    uint32_t registryKeyByIndex(const char **name, const char **key) override;
    uint32_t extraRequest() override { return client->extraRequest(); }
    uint32_t tickle() override { return client->tickle(); }
    uint32_t modifiersDown(uint32_t *out) override { return client->modifiersDown(out); }
    uint32_t inputAttribute(int32_t v, double *out) override { return client->inputAttribute(v, out); }
    uint32_t pointerInput(int32_t v) override { return client->pointerInput(v); }

    // The value array of the argument texts.
    uint32_t valueType(int32_t *out) override;
    uint32_t valueTypeName(const char **out) override;
    int32_t count() override { return argumentCount; }
    uint32_t textAt(uint32_t index, char *buffer, int32_t size) override;

    CKxApplicationClient *client;
    const char *const *arguments;
    int32_t argumentCount;
};

struct LocalAPIHost {
    KxModuleState *state = nullptr;                // owned
    CKxPolymorph<CKxAppServerFactory> factory;     // spawns the factories of added servers
    CKxApplicationClient *client = nullptr;        // not owned
    CLocalAPIClient *local = nullptr;              // owned; null until the engine starts
    const char *const *arguments = nullptr;        // not owned
    int32_t argumentCount = 0;
    bool notifying = false;                        // the engine's start notification runs
    std::map<std::string, CKxGenericPolymorph *> servers;
};

/* The process's host record over client (not owned). */
void LocalAPIHostCreate(CKxApplicationClient *client);
/* The engine service guid names (borrowed), starting the engine at the first call; null
** without a host or guid, or when the engine does not offer it.  Throws 0x80000018 when the
** engine cannot be started. */
XObject LocalAPIServiceLookup(const GUID *guid);
/* Destroys host (shutting the engine down when it was started); frees it when free is set. */
void LocalAPIHostRelease(LocalAPIHost *host, int32_t free);
/* Releases the process's host record, when there is one. */
void LocalAPIEnd(void);
/* The process's host record, null before LocalAPIHostCreate and after LocalAPIEnd. */
LocalAPIHost *LocalAPIHostCurrent(void);

/* ---- C shims around engine calls that can raise (shim.cpp) ------------------------------------ */

extern "C" {
/* obj's query (slot 0) in a frame: its code, or the code of a raise; *out null on failure. */
KxResult KxShimQuery(XObject obj, const GUID *iid, XObject *out);
/* orvan_Startup in a frame: the global object, or null. */
XObject KxShimStartup(XObject client, uint32_t features);
/* orvan_Shutdown in a frame. */
void KxShimShutdown(void);
}

#endif
