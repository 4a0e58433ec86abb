// The engine calls of the SDK that can raise a checkpoint failure, each in a frame of its
// own: no C++ object lives in these functions, so an unwind passes none.
#include "kxsdk.h"

#include "brevik/ckpt.h"
#include "orvan/session.h"

extern "C" {

/*
** KxShimQuery: calls obj's query (slot 0) for iid inside a checkpoint frame.
** Takes a non-null obj and out.  Answers the query's code, or the code of a
** failure raised inside it (then *out is null).  Arms nothing.
*/
KxResult KxShimQuery(XObject obj, const GUID *iid, XObject *out)
{
    *out = nullptr;
    if (CKPT_BEGIN()) {
        *out = nullptr;
        return CkptLatchCode();
    }
    KxResult code = XCOM_METHOD(obj, XCOM_SLOT_QUERY, XCOMQueryFunc)(obj, iid, out);
    CkptEnd();
    if (code < 0)
        *out = nullptr;
    return code;
}

/*
** KxShimStartup: orvan_Startup(client, features) inside a checkpoint frame.
** Answers the engine's global object (one reference), or null when the start
** failed or raised.  Arms nothing.
*/
XObject KxShimStartup(XObject client, uint32_t features)
{
    XObject global = nullptr;
    if (CKPT_BEGIN()) {
        CkptLatchCode();
        return nullptr;
    }
    global = orvan_Startup(client, features);
    CkptEnd();
    return global;
}

/* KxShimShutdown: orvan_Shutdown inside a checkpoint frame; a raise is absorbed. */
void KxShimShutdown(void)
{
    if (CKPT_BEGIN()) {
        CkptLatchCode();
        return;
    }
    orvan_Shutdown();
    CkptEnd();
}
}
