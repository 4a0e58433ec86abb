// Trampolines from method tables to implementation classes, the server factory, the
// visitor wrapper and the text of result codes.
#include <stdio.h>
#include <stdlib.h>

#include <type_traits>

#include "kxsdk.h"
#include "orvan/appclient.h"

namespace {

// The position of each set's implementation base inside the class behind its objects.
ptrdiff_t gFactoryOffset, gValueArrayOffset, gClientOffset, gVisitorOffset;

template <class B> B *Base(XObject pair, ptrdiff_t offset)
{
    KxInterfaceObject *self = reinterpret_cast<KxInterfaceObject *>(pair);
    return self->object ? reinterpret_cast<B *>(static_cast<char *>(self->object) + offset) : nullptr;
}

} // namespace

// A slot answering a result code: a thrown code is the result, anything else thrown
// 0x80000000.  A slot answering a plain value answers 0 for whatever is thrown.  Slots
// have the types their callers call them through: the interface pair, result codes as
// KxResult.
#define KX_TRAMP_R(name, B, offset, call, params)                                                \
    KxResult name params                                                                         \
    {                                                                                            \
        try {                                                                                    \
            B *impl_ = Base<B>(self, offset);                                                        \
            return (KxResult)(impl_ ? impl_->call : KXE_FAILED);                                         \
        } catch (uint32_t code) {                                                                \
            return (KxResult)code;                                                               \
        } catch (...) {                                                                          \
            return (KxResult)KXE_FAILED;                                                         \
        }                                                                                        \
    }
#define KX_TRAMP_V(name, B, offset, type, call, params)                                          \
    type name params                                                                             \
    {                                                                                            \
        try {                                                                                    \
            B *impl_ = Base<B>(self, offset);                                                        \
            return impl_ ? impl_->call : (type)0;                                                        \
        } catch (...) {                                                                          \
            return (type)0;                                                                      \
        }                                                                                        \
    }

namespace {

typedef XObject Self;

// ---- Factory ----------------------------------------------------------------------------------
KX_TRAMP_R(FactoryName, CKxImpl_Factory, gFactoryOffset, serverName(out), (Self self, const char **out))
KX_TRAMP_R(FactoryUserName, CKxImpl_Factory, gFactoryOffset, serverUserName(out), (Self self, const char **out))
KX_TRAMP_R(FactoryClass, CKxImpl_Factory, gFactoryOffset, serverClass(out), (Self self, GUID *out))
KX_TRAMP_R(FactoryModule, CKxImpl_Factory, gFactoryOffset, serverModule(out), (Self self, const char **out))
KX_TRAMP_R(FactoryTag, CKxImpl_Factory, gFactoryOffset, tagValue(type, out), (Self self, const char *type, const char **out))
KX_TRAMP_R(FactoryTagCount, CKxImpl_Factory, gFactoryOffset, tagCount(out), (Self self, int32_t *out))
KX_TRAMP_R(FactoryTagAt, CKxImpl_Factory, gFactoryOffset, tagAt(i, type, value), (Self self, int32_t i, const char **type, const char **value))
KX_TRAMP_R(FactoryCreate, CKxImpl_Factory, gFactoryOffset, createInstance(out), (Self self, XObject *out))

// ---- Value array ------------------------------------------------------------------------------
KX_TRAMP_R(ArrayType, CKxImpl_ValueArray, gValueArrayOffset, valueType(out), (Self self, int32_t *out))
KX_TRAMP_R(ArrayTypeName, CKxImpl_ValueArray, gValueArrayOffset, valueTypeName(out), (Self self, const char **out))
KX_TRAMP_V(ArrayCount, CKxImpl_ValueArray, gValueArrayOffset, int32_t, count(), (Self self))
KX_TRAMP_R(ArrayUnused4, CKxImpl_ValueArray, gValueArrayOffset, unused4(), (Self self))
KX_TRAMP_R(ArrayAppendValue, CKxImpl_ValueArray, gValueArrayOffset, appendValue(v), (Self self, XObject v))
KX_TRAMP_R(ArrayAppendInt, CKxImpl_ValueArray, gValueArrayOffset, appendInt(v), (Self self, int32_t v))
KX_TRAMP_R(ArrayAppendFloat, CKxImpl_ValueArray, gValueArrayOffset, appendFloat(v), (Self self, double v))
KX_TRAMP_R(ArrayAppendText, CKxImpl_ValueArray, gValueArrayOffset, appendText(v), (Self self, const char *v))
KX_TRAMP_R(ArrayValueAt, CKxImpl_ValueArray, gValueArrayOffset, valueAt(i, out), (Self self, uint32_t i, XObject *out))
KX_TRAMP_R(ArrayIntAt, CKxImpl_ValueArray, gValueArrayOffset, intAt(i, out), (Self self, uint32_t i, int32_t *out))
KX_TRAMP_R(ArrayFloatAt, CKxImpl_ValueArray, gValueArrayOffset, floatAt(i, out), (Self self, uint32_t i, double *out))
KX_TRAMP_R(ArrayTextAt, CKxImpl_ValueArray, gValueArrayOffset, textAt(i, b, n), (Self self, uint32_t i, char *b, int32_t n))
KX_TRAMP_R(ArrayUnused13, CKxImpl_ValueArray, gValueArrayOffset, unused13(), (Self self))
KX_TRAMP_R(ArrayClear, CKxImpl_ValueArray, gValueArrayOffset, clearAll(), (Self self))
KX_TRAMP_R(ArrayRemove, CKxImpl_ValueArray, gValueArrayOffset, removeAt(i), (Self self, uint32_t i))
KX_TRAMP_R(ArrayReplaceValue, CKxImpl_ValueArray, gValueArrayOffset, replaceValue(i, v), (Self self, uint32_t i, XObject v))
KX_TRAMP_R(ArrayReplaceInt, CKxImpl_ValueArray, gValueArrayOffset, replaceInt(i, v), (Self self, uint32_t i, int32_t v))
KX_TRAMP_R(ArrayReplaceFloat, CKxImpl_ValueArray, gValueArrayOffset, replaceFloat(i, v), (Self self, uint32_t i, double v))
KX_TRAMP_R(ArrayReplaceText, CKxImpl_ValueArray, gValueArrayOffset, replaceText(i, v), (Self self, uint32_t i, const char *v))

// ---- Application client -----------------------------------------------------------------------
KX_TRAMP_V(ClientDebugFlags, CKxImpl_ApplicationClient, gClientOffset, uint32_t, debugFlags(), (Self self))
KX_TRAMP_V(ClientRuntimeFlags, CKxImpl_ApplicationClient, gClientOffset, uint32_t, runtimeFlags(), (Self self))
KX_TRAMP_V(ClientFeatureFlags, CKxImpl_ApplicationClient, gClientOffset, uint32_t, featureFlags(), (Self self))
KX_TRAMP_R(ClientName, CKxImpl_ApplicationClient, gClientOffset, applicationName(out), (Self self, const char **out))
KX_TRAMP_R(ClientUserName, CKxImpl_ApplicationClient, gClientOffset, applicationUserName(out), (Self self, const char **out))
KX_TRAMP_V(ClientMajor, CKxImpl_ApplicationClient, gClientOffset, int32_t, versionMajor(), (Self self))
KX_TRAMP_V(ClientMinor, CKxImpl_ApplicationClient, gClientOffset, int32_t, versionMinor(), (Self self))
KX_TRAMP_V(ClientServicePack, CKxImpl_ApplicationClient, gClientOffset, int32_t, versionServicePack(), (Self self))
KX_TRAMP_R(ClientConfigName, CKxImpl_ApplicationClient, gClientOffset, configName(out), (Self self, const char **out))
KX_TRAMP_R(ClientConfigVersion, CKxImpl_ApplicationClient, gClientOffset, configVersion(out), (Self self, const char **out))
KX_TRAMP_R(ClientExtraText, CKxImpl_ApplicationClient, gClientOffset, extraText(out), (Self self, const char **out))
KX_TRAMP_R(ClientExtraNumber, CKxImpl_ApplicationClient, gClientOffset, extraNumber(out), (Self self, int32_t *out))
KX_TRAMP_R(ClientCheckServers, CKxImpl_ApplicationClient, gClientOffset, checkRequiredServers(m, a, b), (Self self, XObject m, intptr_t a, intptr_t b))
KX_TRAMP_R(ClientSceneFormat, CKxImpl_ApplicationClient, gClientOffset, defaultSceneFormat(out), (Self self, const char **out))
KX_TRAMP_R(ClientIcon, CKxImpl_ApplicationClient, gClientOffset, iconResourceName(out), (Self self, const char **out))
KX_TRAMP_R(ClientWindowTitle, CKxImpl_ApplicationClient, gClientOffset, windowTitle(i, out), (Self self, int32_t i, const char **out))
KX_TRAMP_R(ClientPathAlias, CKxImpl_ApplicationClient, gClientOffset, pathAliasByIndex(n, p), (Self self, const char **n, const char **p))
KX_TRAMP_R(ClientExtraQuery, CKxImpl_ApplicationClient, gClientOffset, extraQuery(), (Self self))
KX_TRAMP_R(ClientAppPath, CKxImpl_ApplicationClient, gClientOffset, applicationPath(n, b, s), (Self self, const char *n, char *b, int32_t s))
KX_TRAMP_R(ClientVendor, CKxImpl_ApplicationClient, gClientOffset, vendorName(out), (Self self, const char **out))
KX_TRAMP_R(ClientVendorUser, CKxImpl_ApplicationClient, gClientOffset, vendorUserName(out), (Self self, const char **out))
KX_TRAMP_R(ClientRegistryKey, CKxImpl_ApplicationClient, gClientOffset, registryKeyByIndex(n, k), (Self self, const char **n, const char **k))
KX_TRAMP_R(ClientExtraRequest, CKxImpl_ApplicationClient, gClientOffset, extraRequest(), (Self self))
KX_TRAMP_R(ClientTickle, CKxImpl_ApplicationClient, gClientOffset, tickle(), (Self self))
KX_TRAMP_R(ClientModifiers, CKxImpl_ApplicationClient, gClientOffset, modifiersDown(out), (Self self, uint32_t *out))
KX_TRAMP_R(ClientInputAttribute, CKxImpl_ApplicationClient, gClientOffset, inputAttribute(v, out), (Self self, int32_t v, double *out))
KX_TRAMP_R(ClientPointer, CKxImpl_ApplicationClient, gClientOffset, pointerInput(v), (Self self, int32_t v))

// Each client slot has the type the engine calls it through (its method table's field).
#define KX_CLIENT_SLOT(field, f) \
    static_assert(std::is_same_v<decltype(IKxApplicationClientMethods::field), decltype(&f)>, #f)
KX_CLIENT_SLOT(DebugFlags, ClientDebugFlags);
KX_CLIENT_SLOT(RuntimeFlags, ClientRuntimeFlags);
KX_CLIENT_SLOT(FeatureFlags, ClientFeatureFlags);
KX_CLIENT_SLOT(AppName, ClientName);
KX_CLIENT_SLOT(AppUsername, ClientUserName);
KX_CLIENT_SLOT(VersionMajor, ClientMajor);
KX_CLIENT_SLOT(VersionMinor, ClientMinor);
KX_CLIENT_SLOT(VersionSP, ClientServicePack);
KX_CLIENT_SLOT(ConfigName, ClientConfigName);
KX_CLIENT_SLOT(ConfigVersion, ClientConfigVersion);
KX_CLIENT_SLOT(ExtraText, ClientExtraText);
KX_CLIENT_SLOT(ExtraNumber, ClientExtraNumber);
KX_CLIENT_SLOT(CheckRequiredServers, ClientCheckServers);
KX_CLIENT_SLOT(DefaultSceneFormat, ClientSceneFormat);
KX_CLIENT_SLOT(IconResourceName, ClientIcon);
KX_CLIENT_SLOT(WindowTitle, ClientWindowTitle);
KX_CLIENT_SLOT(NextPathAlias, ClientPathAlias);
KX_CLIENT_SLOT(ExtraQuery, ClientExtraQuery);
KX_CLIENT_SLOT(AppPath, ClientAppPath);
KX_CLIENT_SLOT(Vendor, ClientVendor);
KX_CLIENT_SLOT(VendorUsername, ClientVendorUser);
KX_CLIENT_SLOT(NextRegistryKey, ClientRegistryKey);
KX_CLIENT_SLOT(ExtraRequest, ClientExtraRequest);
KX_CLIENT_SLOT(Tickle, ClientTickle);
KX_CLIENT_SLOT(ModifiersDown, ClientModifiers);
KX_CLIENT_SLOT(InputAttribute, ClientInputAttribute);
KX_CLIENT_SLOT(Pointer, ClientPointer);
#undef KX_CLIENT_SLOT

// ---- Visitor ----------------------------------------------------------------------------------
KX_TRAMP_R(VisitorVisit, CKxImpl_Visitor, gVisitorOffset, visit(), (Self self))

void Fill(KxInterfaceTable *table, std::initializer_list<XCOMMethod> methods)
{
    int32_t slot = XCOM_SLOT_FIRST;
    for (XCOMMethod m : methods)
        table->methods[slot++] = m;
}

#define M(f) (XCOMMethod) f

} // namespace

void KxFillFactoryTable(KxInterfaceTable *table, ptrdiff_t offset)
{
    gFactoryOffset = offset;
    Fill(table, {M(FactoryName), M(FactoryUserName), M(FactoryClass), M(FactoryModule), M(FactoryTag),
                 M(FactoryTagCount), M(FactoryTagAt), M(FactoryCreate)});
}

void KxFillValueArrayTable(KxInterfaceTable *table, ptrdiff_t offset)
{
    gValueArrayOffset = offset;
    Fill(table, {M(ArrayType), M(ArrayTypeName), M(ArrayCount), M(ArrayUnused4), M(ArrayAppendValue),
                 M(ArrayAppendInt), M(ArrayAppendFloat), M(ArrayAppendText), M(ArrayValueAt), M(ArrayIntAt),
                 M(ArrayFloatAt), M(ArrayTextAt), M(ArrayUnused13), M(ArrayClear), M(ArrayRemove),
                 M(ArrayReplaceValue), M(ArrayReplaceInt), M(ArrayReplaceFloat), M(ArrayReplaceText)});
}

void KxFillApplicationClientTable(KxInterfaceTable *table, ptrdiff_t offset)
{
    gClientOffset = offset;
    Fill(table, {M(ClientDebugFlags), M(ClientRuntimeFlags), M(ClientFeatureFlags), M(ClientName),
                 M(ClientUserName), M(ClientMajor), M(ClientMinor), M(ClientServicePack), M(ClientConfigName),
                 M(ClientConfigVersion), M(ClientExtraText), M(ClientExtraNumber), M(ClientCheckServers),
                 M(ClientSceneFormat), M(ClientIcon), M(ClientWindowTitle), M(ClientPathAlias),
                 M(ClientExtraQuery), M(ClientAppPath), M(ClientVendor), M(ClientVendorUser),
                 M(ClientRegistryKey), M(ClientExtraRequest), M(ClientTickle), M(ClientModifiers),
                 M(ClientInputAttribute), M(ClientPointer)});
}

void KxFillVisitorTable(KxInterfaceTable *table, ptrdiff_t offset)
{
    gVisitorOffset = offset;
    Fill(table, {M(VisitorVisit)});
}

/* ---- The server factory ----------------------------------------------------------------------- */

uint32_t CKxAppServerFactory::serverName(const char **out)
{
    *out = name.c_str();
    return 0;
}

uint32_t CKxAppServerFactory::serverClass(GUID *out)
{
    const GUID *guid = polymorph ? KxPrimaryInterfaceGuid(polymorph) : nullptr;
    if (!guid)
        throw KXE_FAILED;
    *out = *guid;
    return 0;
}

uint32_t CKxAppServerFactory::createInstance(XObject *out)
{
    if (!polymorph)
        throw KXE_FAILED;
    *out = reinterpret_cast<XObject>(KxSpawnInstance(polymorph, nullptr));
    return 0;
}

uint32_t KxAddServer(const char *name, CKxGenericPolymorph *polymorph)
{
    LocalAPIHost *host = LocalAPIHostCurrent();
    if (!host || !host->notifying)
        throw KXE_NOTNOW;
    KxInterfaceObject *spawned = KxSpawnInstance(&host->factory, nullptr);
    if (!spawned)
        throw KXE_FAILED;
    CKxAppServerFactory *factory = static_cast<CKxAppServerFactory *>(spawned->object);
    factory->name = name ? name : "";
    factory->polymorph = polymorph;
    host->servers[factory->name] = polymorph;
    XObject hostService = LocalAPIServiceLookup(KxGuid(KX_HOSTSERVICE_IID_TEXT));
    if (!hostService)
        return KXE_NOTFOUND;
    // The factory lives until the process ends: the spawn's reference is never dropped.
    return (uint32_t)XCOM_METHOD(hostService, 9, KxResult (*)(XObject, XObject))(
        hostService, reinterpret_cast<XObject>(spawned));
}

/* ---- Visitor wrapper -------------------------------------------------------------------------- */

CKxVisitCallback::~CKxVisitCallback()
{
    // Our own holder may hold the wrapper's last reference: the wrapper must not destroy us
    // a second time while we go.
    dying = true;
    holder.unbind();
}

XObject CKxVisitCallback::visitorInterface()
{
    if (holder.isBound())
        return holder.peek();
    CKxGenericPolymorph *found = KxFindPolymorph("__visitor");
    CKxPolymorph<cVisitWrap> *polymorph = nullptr;
    if (!found) {
        polymorph = new CKxPolymorph<cVisitWrap>();
        KxRegisterPolymorph("__visitor", polymorph);
        if (!KxFindPolymorph("__visitor")) {
            delete polymorph;  // no module state to own it
            throw KXE_FAILED;
        }
        KxInterfaceTable *table = KxNewInterfaceTable(KxGuid(KX_VISITOR_IID_TEXT), 4);
        KxFillVisitorTable(table, 0);
        KxAppendInterfaceTable(polymorph, table);
    } else {
        polymorph = dynamic_cast<CKxPolymorph<cVisitWrap> *>(found);
        if (!polymorph)
            throw KXE_FAILED;
    }
    KxInterfaceObject *spawned = KxSpawnInstance(polymorph, nullptr);
    if (!spawned)
        throw KXE_FAILED;
    cVisitWrap *wrap = static_cast<cVisitWrap *>(spawned->object);
    holder.adopt(reinterpret_cast<XObject>(spawned));
    wrap->callback = this;
    return holder.peek();
}

cVisitWrap::~cVisitWrap()
{
    if (callback && !callback->dying && callback->deleteWithWrapper()) {
        CKxVisitCallback *gone = callback;
        callback = nullptr;
        delete gone;
    }
}

uint32_t cVisitWrap::visit() { return callback ? callback->onVisit() : KXE_FAILED; }

/* ---- Result-code text ------------------------------------------------------------------------- */

std::string KxResultText(uint32_t code)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%x", code);
    try {
        XObject service = LocalAPIServiceLookup(KxGuid(KX_MESSAGESERVICE_IID_TEXT));
        if (!service)
            return hex;
        char key[16];
        snprintf(key, sizeof key, "%08x", code);
        XObject made = nullptr;
        CKxUser_Message message;
        if (XCOM_METHOD(service, 4, KxResult (*)(XObject, XObject *))(service, &made) < 0 || !made)
            return hex;
        message.adopt(made);
        if (!message.isBound())
            return hex;
        XObject m = message.peek();
        if (XCOM_METHOD(m, 5, KxResult (*)(XObject, const char *, const char *, int32_t))(m, "kxresult", key, 0) < 0)
            return hex;
        std::string buffer(1024, '\0');
        auto getText = XCOM_METHOD(service, 6, KxResult (*)(XObject, XObject, char *, int32_t));
        KxResult got;
        while ((uint32_t)(got = getText(service, m, &buffer[0], (int32_t)buffer.size())) == KXE_SHORTBUFFER) {
            if (buffer.size() > (1u << 24))
                return hex;
            buffer.assign(buffer.size() * 2, '\0');
        }
        if (got < 0 || buffer[0] == 0)
            return hex;
        return std::string(buffer.c_str());
    } catch (...) {
        return hex;
    }
}
