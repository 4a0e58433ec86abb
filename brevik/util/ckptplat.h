/*
** Library-internal view of the one-time platform set-up made by the first
** checkpoint initialisation: the main thread, the NUMA layout, which native
** synchronisation primitives exist, and the per-thread crash-filter state.
** Not exported.
*/
#ifndef BREVIK_UTIL_CKPTPLAT_H
#define BREVIK_UTIL_CKPTPLAT_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define CKPT_NUMA_NODES 4

/* Environment variable naming a folder read in place of the kernel's NUMA
** node folder (/sys/devices/system/node): "online" and "nodeN/cpulist". */
#define CKPT_NUMA_ROOT_ENV "BREVIK_NUMA_SYSFS"

struct CkptNumaNode {
    uint64_t mask;           /* processors of the node within its group */
    uint16_t group;          /* processor group (64 processors each) */
    uint16_t processorCount; /* set bits of mask */
};

struct CkptPlatform {
    pthread_t mainThread;    /* thread that made the first initialisation */
    pid_t mainThreadId;      /* its kernel thread id */
    int32_t numaNodeCount;   /* 0 on a machine with one node; at most 4 */
    int32_t processorGroups; /* groups of 64 processors, at least 1 */
    CkptNumaNode nodes[CKPT_NUMA_NODES];
    int32_t condVarsAvailable; /* native condition variables exist */
    int32_t rwLocksAvailable;  /* native reader-writer locks exist */
    char moduleFolder[4096];   /* folder of the program's executable */
};

/* The facts recorded by the set-up (zero before the first initialisation). */
__attribute__((visibility("hidden"))) const CkptPlatform *CkptPlatformFacts(void);

/* The calling thread's kernel thread id, asked of the kernel once per thread
** (the C library makes a system call of every gettid). */
__attribute__((visibility("hidden"))) pid_t CkptThreadId(void);

/* 1 when the calling thread is the one that made the first initialisation. */
__attribute__((visibility("hidden"))) int32_t CkptIsMainThread(void);

/* Run the set-up (once per process; later calls return at once). */
__attribute__((visibility("hidden"))) void CkptPlatformSetup(void);

/* Release the calling thread's block at the end of its engine work; the
** thread has no block afterwards (OPAL_CkptData answers null). */
__attribute__((visibility("hidden"))) void CkptReleaseBlock(void);

/* The calling thread's block in memory it is lent (a thread kit's, see
** opalv): block holds sizeof(CkptBlock) bytes, crashArea CrashFilterAreaSize()
** bytes for the crash filter (its record and alternate stack), or is null
** for a stack of the filter's own.  Neither is freed by the thread: the
** lender takes them back once the thread is joined. */
__attribute__((visibility("hidden"))) void CkptInitializeIn(void *block, void *crashArea);

/* Crash filter: install the signal handlers (once) and the calling thread's
** alternate signal stack (once per thread): in area (page-aligned,
** CrashFilterAreaSize() bytes, which the thread's end leaves mapped), or
** with area null in a mapping of its own, which the thread's end unmaps. */
__attribute__((visibility("hidden"))) void CrashFilterInstall(void);
__attribute__((visibility("hidden"))) void CrashFilterThreadInit(void *area);
__attribute__((visibility("hidden"))) size_t CrashFilterAreaSize(void);

/* Read a small text file (/proc, /sys, /etc) into buf, zero-ended; returns
** its length or -1 when it cannot be opened. */
__attribute__((visibility("hidden"))) ssize_t ReadSmallTextFile(const char *path, char *buf,
                                                                size_t size);

#endif
