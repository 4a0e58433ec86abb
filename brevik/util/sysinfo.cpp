/*
** Clocks, the stopwatch, processor features and system facts.
**
** Both clocks read CLOCK_MONOTONIC: the millisecond counter is its value in
** milliseconds cut to 32 bits, the high-resolution counter its value in
** nanoseconds (frequency 1,000,000,000).
*/
#include "brevik/sysinfo.h"

#include <atomic>
#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "brevik/db.h"
#include "util/ckptplat.h"

namespace {

const int64_t kCounterFrequency = 1000000000;

std::atomic<uint32_t> g_msMarks[OPAL_TIME_SLOTS];
std::atomic<int64_t> g_usMarks[OPAL_TIME_SLOTS];
std::atomic<int32_t> g_stopwatch{0};

std::atomic<int32_t> g_cpuAVX{-1};
std::atomic<int32_t> g_osAVX{-1};
std::atomic<uint64_t> g_physicalMemory{0};

uint32_t MsCounter()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

int64_t HighCounter()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* The number after "key" in a /proc status text, or -1. */
long long StatusField(const char *text, const char *key)
{
    const char *p = strstr(text, key);
    if (!p)
        return -1;
    return strtoll(p + strlen(key), nullptr, 10);
}

} // namespace

ssize_t ReadSmallTextFile(const char *path, char *buf, size_t size)
{
    if (size == 0)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t n = 0;
    while (n + 1 < size) {
        ssize_t r = read(fd, buf + n, size - 1 - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += (size_t)r;
    }
    close(fd);
    buf[n] = 0;
    return (ssize_t)n;
}

/*
** The slot part of both clocks: with set, store now as the slot's mark;
** otherwise hand back its mark.  0 when the slot is outside the table or was
** set, else 1.
*/
template <class T>
static int SlotMark(std::atomic<T> (&marks)[OPAL_TIME_SLOTS], int32_t slot, int32_t set, T now,
                    T *mark)
{
    if (slot < 0 || slot >= OPAL_TIME_SLOTS)
        return 0;
    if (set) {
        marks[slot].store(now, std::memory_order_relaxed);
        return 0;
    }
    *mark = marks[slot].load(std::memory_order_relaxed);
    return 1;
}

int32_t OPAL_MSTime(int32_t slot, int32_t set)
{
    uint32_t now = MsCounter(), mark = 0;
    if (!SlotMark(g_msMarks, slot, set, now, &mark))
        return 0;
    return (int32_t)(now - mark);
}

int64_t OPAL_USTime(int32_t slot, int32_t set)
{
    int64_t now = HighCounter(), mark = 0;
    if (!SlotMark(g_usMarks, slot, set, now, &mark))
        return 0;
    /* (counter - mark) * 1,000,000 / frequency, split so that the product
    ** cannot overflow. */
    int64_t d = now - mark;
    return d / kCounterFrequency * 1000000 + d % kCounterFrequency * 1000000 / kCounterFrequency;
}

void MSSleep(int32_t milliseconds)
{
    if (milliseconds <= 0)
        return;
    struct timespec ts = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int32_t MSTimeReset(void)
{
    return OPAL_MSTime(0, 1);
}

int32_t USTimeReset(void)
{
    return (int32_t)OPAL_USTime(0, 1);
}

int32_t MSTime(void)
{
    return OPAL_MSTime(0, 0);
}

int64_t USTime(void)
{
    return OPAL_USTime(0, 0);
}

int32_t MSRuntime(void)
{
    return OPAL_MSTime(2, 0);
}

int64_t USRuntime(void)
{
    return OPAL_USTime(2, 0);
}

int32_t TimerStart(void)
{
    return OPAL_MSTime(1, 1);
}

int32_t TimerEnd(void)
{
    int32_t ms = OPAL_MSTime(1, 0);
    g_stopwatch.store(ms, std::memory_order_relaxed);
    return ms;
}

int32_t TimerMS(void)
{
    return g_stopwatch.load(std::memory_order_relaxed);
}

char *TimerElapsed(char *buffer)
{
    if (!buffer)
        return nullptr;
    int32_t ms = TimerMS();
    snprintf(buffer, TIMER_ELAPSED_SIZE, "%2d.%02d", (int)(ms / 1000), (int)((ms / 10) % 100));
    return buffer;
}

int32_t TimerIterations(int32_t count)
{
    int32_t ms = TimerMS();
    if (ms == 0)
        return -1;
    double v = trunc((double)count * 1000.0 / (double)ms);
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return (int32_t)v;
}

uint32_t CPUIDFeatures(uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    __get_cpuid(1, &a, &b, &c, &d);
    if (eax)
        *eax = a;
    if (ebx)
        *ebx = b;
    if (ecx)
        *ecx = c;
    if (edx)
        *edx = d;
    return a;
}

/* A fact asked once and kept (-1: not yet asked). */
static int32_t Cached(std::atomic<int32_t> &cache, int32_t (*ask)())
{
    int32_t v = cache.load(std::memory_order_relaxed);
    if (v < 0) {
        v = ask();
        cache.store(v, std::memory_order_relaxed);
    }
    return v;
}

static uint32_t FeatureWordEcx()
{
    uint32_t ecx = 0;
    CPUIDFeatures(nullptr, nullptr, &ecx, nullptr);
    return ecx;
}

int32_t CPUHasAVX(void)
{
    return Cached(g_cpuAVX, [] { return (FeatureWordEcx() & 0x10000000u) ? 1 : 0; });
}

int32_t OSSupportsAVX(void)
{
    return Cached(g_osAVX, [] {
        /* The system saves the AVX registers when it has turned XSAVE on
        ** (OSXSAVE) and enabled the SSE and AVX state in XCR0. */
        if (!(FeatureWordEcx() & 0x08000000u))
            return 0;
        uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        (void)hi;
        return (lo & 0x6u) == 0x6u ? 1 : 0;
    });
}

int32_t SystemHasAVX(void)
{
    return CPUHasAVX() && OSSupportsAVX();
}

int32_t DBIsDebuggerAttached(void)
{
    char buf[4096];
    if (ReadSmallTextFile("/proc/self/status", buf, sizeof buf) <= 0)
        return 0;
    return StatusField(buf, "TracerPid:") > 0 ? 1 : 0;
}

uint64_t GetPhysicalMemorySize(void)
{
    uint64_t v = g_physicalMemory.load(std::memory_order_relaxed);
    if (v == 0) {
        v = GetSystemMemoryTotal();
        g_physicalMemory.store(v, std::memory_order_relaxed);
    }
    return v;
}

uint64_t GetSystemMemoryTotal(void)
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return (uint64_t)pages * (uint64_t)pageSize;
}

/*
** A size line ("VmRSS:", "VmHWM:") of the kernel's status file in bytes, 0
** when unknown.  The peak and the current size both come from it: the
** kernel keeps the two in one account there, so the peak is never below
** the current size (other sources count differently).
*/
static size_t StatusBytes(const char *key)
{
    char buf[4096];
    if (ReadSmallTextFile("/proc/self/status", buf, sizeof buf) <= 0)
        return 0;
    long long kb = StatusField(buf, key);
    return kb > 0 ? (size_t)kb * 1024u : 0;
}

size_t getPeakResidentSetSize(void)
{
    return StatusBytes("VmHWM:");
}

size_t getCurrentResidentSetSize(void)
{
    return StatusBytes("VmRSS:");
}

uint32_t GetSystemLogicalCoreCount(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0)
        return 0;
    return n > 64 ? 64u : (uint32_t)n;
}

namespace {

const size_t kOSText = 2048;

struct OSRecord {
    OSVersionInfo info;
    char name[kOSText];
    char fullName[kOSText];
    char version[kOSText];
};

/*
** The value of key in os-release text ("KEY=value" or KEY="value", with
** backslash escapes inside quotes), copied into out; 0 when absent.
*/
int OsReleaseValue(const char *text, const char *key, char *out, size_t size)
{
    size_t klen = strlen(key);
    for (const char *line = text; line && *line; line = strchr(line, '\n'), line = line ? line + 1 : nullptr) {
        if (strncmp(line, key, klen) != 0 || line[klen] != '=')
            continue;
        const char *p = line + klen + 1;
        char quote = (*p == '"' || *p == '\'') ? *p++ : 0;
        size_t n = 0;
        for (; *p && *p != '\n' && *p != quote; p++) {
            if (quote == '"' && *p == '\\' && p[1] && p[1] != '\n')
                p++;
            if (n + 1 < size)
                out[n++] = *p;
        }
        out[n] = 0;
        return 1;
    }
    return 0;
}

OSRecord *BuildOSRecord()
{
    static OSRecord rec;
    struct utsname u;
    memset(&u, 0, sizeof u);
    uname(&u);

    char text[8192];
    ssize_t n = ReadSmallTextFile("/etc/os-release", text, sizeof text);
    if (n <= 0)
        n = ReadSmallTextFile("/usr/lib/os-release", text, sizeof text);
    if (n <= 0)
        text[0] = 0;

    char release[256];
    if (!OsReleaseValue(text, "NAME", rec.name, sizeof rec.name) || !rec.name[0])
        snprintf(rec.name, sizeof rec.name, "%s", u.sysname[0] ? u.sysname : "Linux");
    /* The distribution's version stands where the service pack did. */
    if (OsReleaseValue(text, "VERSION", release, sizeof release) && release[0])
        snprintf(rec.fullName, sizeof rec.fullName, "%.1500s %.255s", rec.name, release);
    else
        snprintf(rec.fullName, sizeof rec.fullName, "%s", rec.name);
    snprintf(rec.version, sizeof rec.version, "%s", u.release);

    rec.info.name = rec.name;
    rec.info.fullName = rec.fullName;
    rec.info.version = rec.version;
    DBLprintf(4, " Operating System:\n");
    DBLprintf(4, " - Name:      %s\n", rec.name);
    DBLprintf(4, " - Full Name: %s\n", rec.fullName);
    DBLprintf(4, " - Version:   %s\n", rec.version);
    return &rec;
}

} // namespace

const OSVersionInfo *GetOSVersion(void)
{
    static OSRecord *rec = BuildOSRecord();
    return &rec->info;
}
