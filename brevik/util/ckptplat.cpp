/*
** One-time platform set-up, made by the first checkpoint initialisation on
** the program's main thread: the main thread's identity, the NUMA layout for
** the thread layer, the native synchronisation primitives, the OpenMP
** affinity setting, the program's folder and the crash filter.
*/
#include "util/ckptplat.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "brevik/db.h"

static CkptPlatform g_platform;
static pthread_once_t g_setupOnce = PTHREAD_ONCE_INIT;

const CkptPlatform *CkptPlatformFacts(void)
{
    return &g_platform;
}

static thread_local pid_t t_threadId;

/* A forked child's one thread has an id of its own: it asks again. */
static void ForgetThreadId(void)
{
    t_threadId = 0;
}

pid_t CkptThreadId(void)
{
    pid_t id = t_threadId;
    if (!id)
        id = t_threadId = gettid();
    return id;
}

int32_t CkptIsMainThread(void)
{
    return g_platform.mainThreadId != 0 && CkptThreadId() == g_platform.mainThreadId;
}

/*
** Walk a kernel list such as "0-3,8,10-11"; calls fn for each range.
** Returns 0 on malformed text.
*/
template <class Fn> static int ForEachRange(const char *text, Fn fn)
{
    const char *p = text;
    while (*p && *p != '\n') {
        char *end;
        long lo = strtol(p, &end, 10);
        if (end == p || lo < 0)
            return 0;
        long hi = lo;
        p = end;
        if (*p == '-') {
            hi = strtol(p + 1, &end, 10);
            if (end == p + 1 || hi < lo)
                return 0;
            p = end;
        }
        fn(lo, hi);
        if (*p == ',')
            p++;
    }
    return 1;
}

/*
** The kernel's node folder; the environment variable named by
** CKPT_NUMA_ROOT_ENV stands in for it, so that a machine layout can be
** described by a folder of the same form (tests place threads on a two-node
** layout on a machine with one node).
*/
static const char *NumaRoot(void)
{
    const char *root = getenv(CKPT_NUMA_ROOT_ENV);
    return root && root[0] ? root : "/sys/devices/system/node";
}

static void RecordNuma(void)
{
    char buf[4096];
    char path[4096];
    const char *root = NumaRoot();
    long highest = 0;
    snprintf(path, sizeof path, "%s/online", root);
    if (ReadSmallTextFile(path, buf, sizeof buf) > 0)
        ForEachRange(buf, [&](long, long hi) {
            if (hi > highest)
                highest = hi;
        });
    /* A machine with one node counts as having none.  The tables hold four
    ** nodes; a larger machine is recorded by its first four. */
    int32_t count = highest == 0 ? 0 : (int32_t)(highest + 1);
    if (count > CKPT_NUMA_NODES)
        count = CKPT_NUMA_NODES;
    g_platform.numaNodeCount = count;
    memset(g_platform.nodes, 0, sizeof g_platform.nodes);

    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    g_platform.processorGroups = cpus > 0 ? (int32_t)((cpus + 63) / 64) : 1;

    for (int32_t n = 0; n < count; n++) {
        snprintf(path, sizeof path, "%s/node%d/cpulist", root, (int)n);
        if (ReadSmallTextFile(path, buf, sizeof buf) <= 0)
            continue;
        long first = -1;
        ForEachRange(buf, [&](long lo, long) {
            if (first < 0 || lo < first)
                first = lo;
        });
        if (first < 0)
            continue;
        /* Only the 64 processors of the first one's group make the mask, so
        ** each range is clipped to them: a list such as "4-99999999999"
        ** costs no more than "4-63". */
        long group = first / 64;
        long groupFirst = group * 64, groupLast = groupFirst + 63;
        uint64_t mask = 0;
        ForEachRange(buf, [&](long lo, long hi) {
            long from = lo > groupFirst ? lo : groupFirst;
            long to = hi < groupLast ? hi : groupLast;
            for (long c = from; c <= to; c++)
                mask |= (uint64_t)1 << (c - groupFirst);
        });
        CkptNumaNode *node = &g_platform.nodes[n];
        node->mask = mask;
        node->group = (uint16_t)group;
        node->processorCount = (uint16_t)__builtin_popcountll(mask);
        if (DBtest("numa"))
            DBSprintf_SkipDBtest("numa", "node %d: %d processors, mask %016" PRIx64 "\n", (int)n,
                                 (int)node->processorCount, mask);
    }
}

static void RecordModuleFolder(void)
{
    char path[sizeof g_platform.moduleFolder];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = 0;
    char *slash = strrchr(path, '/');
    if (slash)
        *slash = 0;
    /* Libraries beside the program are found through its RUNPATH ($ORIGIN):
    ** there is no process-wide library folder to set; the folder is kept. */
    if (path[0])
        memcpy(g_platform.moduleFolder, path, strlen(path) + 1);
}

static void Setup(void)
{
    g_platform.mainThread = pthread_self();
    g_platform.mainThreadId = CkptThreadId();
    pthread_atfork(NULL, NULL, ForgetThreadId);
    RecordNuma();
    /* pthreads offers condition variables and reader-writer locks. */
    g_platform.condVarsAvailable = 1;
    g_platform.rwLocksAvailable = 1;
    setenv("KMP_AFFINITY", "disabled", 1);
    RecordModuleFolder();
    CrashFilterInstall();
}

void CkptPlatformSetup(void)
{
    pthread_once(&g_setupOnce, Setup);
}
