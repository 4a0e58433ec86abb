/*
** The array work list ("worklist.array") and the strided loop
** MTProcessWorklist.
**
** A "worklist.array" object's data is a record whose first member is an
** ordered pointer array (for a work queue, the queue itself).  The list
** hands out the array's last element first; at the object's last reference
** the array's storage is freed.
*/
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/mt.h"
#include "brevik/workq.h"
#include "mt/svcint.h"

const GUID kMtWorkListIID = {0x74568CA9, 0x92C9, 0x4C73, {0x98, 0x51, 0xE9, 0x16, 0x99, 0x34, 0x62, 0x9A}};
const char kMtWorkListArrayType[] = "worklist.array";

/* ---- "worklist.array" ------------------------------------------------------------ */

static Ord *ArrayOf(XObject self)
{
    return (Ord *)XObjectCastTrans(self);
}

static int32_t ListHasItems(XObject self)
{
    Ord *a = ArrayOf(self);
    return a && a->count ? 1 : 0;
}

static void *ListTake(XObject self)
{
    Ord *a = ArrayOf(self);
    return a ? OrdPop(a) : nullptr;
}

static KxResult ListSlot5(XObject self)
{
    return KXe_NOTIMPL;
}

static void ListClear(XObject self)
{
    Ord *a = ArrayOf(self);
    if (a)
        a->count = 0;
}

static XCOMMethod g_listMethods[] = {
    nullptr, nullptr, nullptr,
    (XCOMMethod)ListHasItems, (XCOMMethod)ListTake, (XCOMMethod)ListSlot5, (XCOMMethod)ListClear,
};

static void ListRef(void *data, int32_t first)
{
    if (!first && data)
        OrdFree((Ord *)data);
}

void WorkListDefineType(void)
{
    XCOMDefineObject(kMtWorkListArrayType, ListRef);
    XCOMAddInterface(kMtWorkListArrayType, &kMtWorkListIID, g_listMethods);
}

Ord *WorkListGetArray(WorkList workList)
{
    const char *type = XObjectType(workList);
    if (!type || strcmp(type, kMtWorkListArrayType) != 0)
        return nullptr;
    return ArrayOf(workList);
}

/* ---- MTProcessWorklist -------------------------------------------------------------- */

/* Kept between calls; one call at a time in the process. */
static struct {
    MTWorklistFunc fn;
    Ord *array;
    void *data;
    MTGroup group;
    int32_t threadCount;
} g_loop;

static int32_t LoopWorker(MTThread self, void *argument)
{
    int32_t n = g_loop.threadCount;
    int32_t i = MTGroupGetThreadIndex(g_loop.group);
    Ord *array = g_loop.array;
    if (i < 0 || n <= 0 || !array)
        return 0;
    for (uint32_t k = (uint32_t)i; k < array->count; k += (uint32_t)n)
        g_loop.fn(array->elements[k], g_loop.data, array->elements);
    return 0;
}

static void DestroyLoopGroup(void)
{
    MTGroup group = g_loop.group;
    g_loop.group = nullptr;
    g_loop.threadCount = 0;
    MTGroupDestroy(group);
}

/* Runs the loop on threadCount threads (above 0). */
static void RunLoop(MTWorklistFunc fn, Ord *array, int32_t threadCount, void *data)
{
    if (CKPT_BEGIN()) {
        /* The threads that did start finish their share before the group goes. */
        MTGroupWait(g_loop.group);
        DestroyLoopGroup();
        CkptPropagate();
        return;
    }
    g_loop.fn = fn;
    g_loop.array = array;
    g_loop.data = data;
    if (g_loop.group && g_loop.threadCount != threadCount)
        DestroyLoopGroup();
    if (!g_loop.group) {
        g_loop.group = MTGroupCreate(MT_PRIORITY_HIGH);
        if (!g_loop.group)
            CkptRecover(KXe_OUTOFMEMORY);
        g_loop.threadCount = threadCount;
        MTGroupAddThreads(g_loop.group, LoopWorker, &g_loop, threadCount);
    }
    MTGroupRun(g_loop.group);
    MTGroupWait(g_loop.group);
    CkptEnd();
}

void MTProcessWorklist(MTWorklistFunc fn, Ord *array, int32_t threadCount, void *data)
{
    if (!fn || !array)
        return;
    RunLoop(fn, array, threadCount > 0 ? threadCount : MTSysNumProcessors(), data);
}

void WorklistLoopForget(void)
{
    memset(&g_loop, 0, sizeof g_loop);
}

void WorklistLoopShutdown(void)
{
    if (g_loop.group)
        DestroyLoopGroup();
    WorklistLoopForget();
}
