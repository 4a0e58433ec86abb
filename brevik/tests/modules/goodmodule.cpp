// A plug-in module for the loader tests: its entry hands out one static
// object whose slot 3 answers a marker the tests recognise.  Plain C-style
// code only, so that the library can be unloaded again.
#include <brevik/xcom.h>

#define TESTMODULE_MARKER 0x4B584D31

static int32_t references;

static KxResult Query(XObject self, const GUID *iid, XObject *out)
{
    *out = nullptr;
    return KXe_NOINTERFACE;
}

static int32_t AddRef(XObject self)
{
    return __atomic_add_fetch(&references, 1, __ATOMIC_SEQ_CST);
}

static int32_t Release(XObject self)
{
    return __atomic_sub_fetch(&references, 1, __ATOMIC_SEQ_CST);
}

static int32_t Marker(XObject self)
{
    return TESTMODULE_MARKER;
}

static XCOMMethod methods[] = {(XCOMMethod)Query, (XCOMMethod)AddRef, (XCOMMethod)Release,
                               (XCOMMethod)Marker};
static XObjectPair object = {methods, nullptr};

extern "C" __attribute__((visibility("default"))) XObject _IKxModule_Create(void)
{
    AddRef(&object);
    return &object;
}
