/*
** Debug channels, the debug level, line output, the assertion display buffer
** and Panic.
**
** The settings are process-wide.  The values that printing itself changes
** (the time-stamp mark, the at-line-start flag) and the ones read on every
** test (level, channel list, modes) are atomics, so threads may print at
** once; lines from several threads may still interleave.
*/
#include "brevik/db.h"

#include <atomic>
#include <new>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "brevik/sysinfo.h"

namespace {

// A node is never unlinked or freed, and its name and next link are set before it is published.
// Readers may therefore walk the list without the lock and keep the pointer; only mode and
// threshold change later.
struct DBChannel {
    DBChannel *next;
    std::atomic<int32_t> mode;
    std::atomic<int32_t> threshold;
    char name[1]; /* copied, zero-ended */
};

const size_t kLineSize = 2048;
const size_t kEntrySize = 264;
const size_t kDrawInitial = 2048;

std::atomic<int32_t> g_level{0};
std::atomic<DBChannel *> g_channels{nullptr};
// Taken by writers only. It makes "look up, then add" one step, so two threads setting the same
// new name cannot both add it.
pthread_mutex_t g_channelLock = PTHREAD_MUTEX_INITIALIZER;

const char *g_prefix = nullptr;
FILE *g_log = nullptr;
DBCaptureFn g_capture = nullptr;
std::atomic<int64_t> g_stampStart{0}; /* microseconds of USRuntime; 0: off */
std::atomic<int64_t> g_stampLast{0};
std::atomic<int> g_atLineStart{1};

int32_t g_drawEnabled = 0;
char *g_drawBuffer = nullptr;
size_t g_drawCapacity = 0;
// Counts the zero that ends each entry as well as its text.
size_t g_drawUsed = 0;

DBChannel *FindChannel(const char *name)
{
    if (!name)
        return nullptr;
    // The acquire load pairs with the release store in SetChannel, so a node seen here has its
    // name and link filled in.
    for (DBChannel *c = g_channels.load(std::memory_order_acquire); c; c = c->next)
        if (strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

/* Find the channel or create it with mode and threshold; the name is copied. */
void SetChannel(const char *name, int32_t mode, int32_t threshold, int setMode)
{
    if (!name)
        return;
    pthread_mutex_lock(&g_channelLock);
    DBChannel *c = FindChannel(name);
    if (c) {
        // An existing channel gets just one of its two values changed: DBselect leaves the
        // threshold alone and DBsystem leaves the mode alone.
        if (setMode)
            c->mode.store(mode, std::memory_order_relaxed);
        else
            c->threshold.store(threshold, std::memory_order_relaxed);
    } else {
        size_t len = strlen(name);
        // The one-byte name array in the struct already has room for the terminator, so adding len
        // is enough.
        c = (DBChannel *)malloc(sizeof(DBChannel) + len);
        if (c) {
            new (&c->mode) std::atomic<int32_t>(mode);
            new (&c->threshold) std::atomic<int32_t>(threshold);
            memcpy(c->name, name, len + 1);
            c->next = g_channels.load(std::memory_order_relaxed);
            // Must come last: once the head is stored, other threads can reach the node without
            // the lock.
            g_channels.store(c, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&g_channelLock);
}

// Mode 0 silences the channel, 1 prints at whatever debug level, and other values compare the
// level with the threshold. After DBsystem creates a channel with threshold 3 (mode -1), it prints
// at level 3 but not at 2. An unknown channel does not print.
int ChannelPrints(const DBChannel *c)
{
    if (!c)
        return 0;
    int32_t mode = c->mode.load(std::memory_order_relaxed);
    if (mode == 0)
        return 0;
    if (mode == 1)
        return 1;
    return g_level.load(std::memory_order_relaxed) >= c->threshold.load(std::memory_order_relaxed);
}

int LevelAtLeast(int32_t level)
{
    return g_level.load(std::memory_order_relaxed) >= level;
}

/*
** Debugger output: standard error, while a debugger is attached.  Whether
** one is attached is asked again at most twice a second.
*/
std::atomic<int32_t> g_debuggerChecked{0};
std::atomic<int32_t> g_debuggerAttached{0};

void DebuggerOutput(const char *line, size_t len)
{
    if (!len)
        return;
    int32_t now = MSRuntime() | 1; /* never 0, the "not yet asked" mark */
    int32_t checked = g_debuggerChecked.load(std::memory_order_relaxed);
    // Subtracting as unsigned keeps the age right when the millisecond clock wraps. With checked
    // 1001 and now 1501 the age is 500, so the debugger is asked for again; a negative age also
    // asks again.
    if (checked == 0 || (int32_t)((uint32_t)now - (uint32_t)checked) >= 500 ||
        (int32_t)((uint32_t)now - (uint32_t)checked) < 0) {
        g_debuggerAttached.store(DBIsDebuggerAttached(), std::memory_order_relaxed);
        g_debuggerChecked.store(now, std::memory_order_relaxed);
    }
    if (g_debuggerAttached.load(std::memory_order_relaxed)) {
        ssize_t ignored = write(STDERR_FILENO, line, len);
        (void)ignored;
    }
}

void StandardOutput(const char *line, size_t len)
{
    const char *prefix = g_prefix;
    // Held for the whole text, which the unlocked stdio calls below rely on; it also keeps one
    // call's prefix and bytes together on stdout.
    flockfile(stdout);
    if (!prefix) {
        fwrite_unlocked(line, 1, len, stdout);
    } else {
        for (size_t i = 0; i < len; i++) {
            // The prefix waits for the first byte of a line. With prefix "> ", the text "a\nb\n"
            // gives "> a\n> b\n" and sets the flag, so the next call starts with the prefix, while
            // text without a final newline is continued without one.
            if (g_atLineStart.load(std::memory_order_relaxed)) {
                fputs_unlocked(prefix, stdout);
                g_atLineStart.store(0, std::memory_order_relaxed);
            }
            putc_unlocked(line[i], stdout);
            if (line[i] == '\n') {
                if (i + 1 < len)
                    fputs_unlocked(prefix, stdout);
                else
                    g_atLineStart.store(1, std::memory_order_relaxed);
            }
        }
    }
    fflush_unlocked(stdout);
    funlockfile(stdout);
}

/* Compose one line (stamp, tag, message) and send it to every output. */
void SendLine(const char *channel, const char *fmt, va_list args)
{
    char line[kLineSize];
    size_t n = 0;
    int64_t start = g_stampStart.load(std::memory_order_relaxed);
    if (start != 0) {
        int64_t now = USRuntime();
        // The exchange reads and replaces the mark in one step, so threads printing at once do not
        // measure from the same earlier line.
        int64_t last = g_stampLast.exchange(now, std::memory_order_relaxed);
        int64_t sinceStart = now - start, sinceLast = now - last;
        // Milliseconds since DBtime, then milliseconds and microseconds since the last stamped
        // line: 2250500 and 250500 microseconds print as 2250 and 250.500.
        int w = snprintf(line, sizeof line, "%9d(%4d.%03d) ", (int)(sinceStart / 1000),
                         (int)(sinceLast / 1000), (int)(sinceLast % 1000));
        n = w > 0 ? (size_t)w : 0;
    }
    if (channel && n < sizeof line) {
        int w = snprintf(line + n, sizeof line - n, "[%s] ", channel);
        n += w > 0 ? (size_t)w : 0;
    }
    if (n < sizeof line) {
        int w = vsnprintf(line + n, sizeof line - n, fmt ? fmt : "", args);
        n += w > 0 ? (size_t)w : 0;
    }
    // snprintf returns the length it wanted, not what it wrote, so n can pass the buffer's end. A
    // wanted length of 3000 becomes 2047 here.
    if (n >= sizeof line)
        n = sizeof line - 1; /* the line was cut */
    line[n] = 0;

    DebuggerOutput(line, n);
    StandardOutput(line, n);
    if (FILE *log = g_log) {
        fwrite(line, 1, n, log);
        fflush(log);
    }
    // The line lives on this stack frame, so the callback may use it only during the call. It
    // includes any stamp and tag; channel is null for untagged output.
    if (DBCaptureFn capture = g_capture)
        capture(channel, line);
}

} // namespace

void DBenable(int32_t level)
{
    g_level.store(level, std::memory_order_relaxed);
}

int32_t DBlevel(void)
{
    return g_level.load(std::memory_order_relaxed);
}

// A channel first named here gets threshold 5, which counts only if its mode is neither 0 nor 1.
void DBselect(const char *name, int32_t mode)
{
    SetChannel(name, mode, 5, 1);
}

void DBsystem(const char *name, int32_t threshold)
{
    SetChannel(name, -1, threshold, 0);
}

int32_t DBtest(const char *name)
{
    return ChannelPrints(FindChannel(name));
}

// Keeps the pointer, not a copy, so the text must outlive its use as prefix. Null turns prefixing
// off.
void DBsetPrefix(const char *prefix)
{
    g_prefix = prefix;
}

// Closes the current log first and truncates the new one. A null path, or one that cannot be
// opened, leaves logging off.
void DBlogFile(const char *path)
{
    if (g_log) {
        fclose(g_log);
        g_log = nullptr;
    }
    if (path)
        g_log = fopen(path, "w");
}

void DBcapture(DBCaptureFn fn)
{
    g_capture = fn;
}

void DBtime(void)
{
    int64_t now = USRuntime();
    g_stampLast.store(now, std::memory_order_relaxed);
    g_stampStart.store(now, std::memory_order_relaxed);
}

void DBprintf(const char *fmt, ...)
{
    if (!LevelAtLeast(2))
        return;
    va_list args;
    va_start(args, fmt);
    SendLine(nullptr, fmt, args);
    va_end(args);
}

void DBLprintf(int32_t level, const char *fmt, ...)
{
    if (!LevelAtLeast(level))
        return;
    va_list args;
    va_start(args, fmt);
    SendLine(nullptr, fmt, args);
    va_end(args);
}

void DBLSprintf(int32_t level, const char *channel, const char *fmt, ...)
{
    if (!LevelAtLeast(level) || (channel && !DBtest(channel)))
        return;
    va_list args;
    va_start(args, fmt);
    SendLine(channel, fmt, args);
    va_end(args);
}

// The caller's cache must start at -1. The first call stores the channel's answer there, and later
// changes to the channel are not seen through it; the level argument is still tested on every
// call.
void DBLSTprintf(int32_t *cache, int32_t level, const char *channel, const char *fmt, ...)
{
    if (!cache)
        return;
    if (*cache == -1)
        *cache = ChannelPrints(FindChannel(channel));
    if (!LevelAtLeast(level) || !*cache)
        return;
    va_list args;
    va_start(args, fmt);
    SendLine(channel, fmt, args);
    va_end(args);
}

void DBSprintf_SkipDBtest(const char *channel, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    SendLine(channel, fmt, args);
    va_end(args);
}

void DBVprintf(const char *channel, const char *fmt, va_list args)
{
    if (channel && !DBtest(channel))
        return;
    SendLine(channel, fmt, args);
}

void DBVprintf_SkipDBtest(const char *channel, const char *fmt, va_list args)
{
    SendLine(channel, fmt, args);
}

void AssertFailDrawEnable(int32_t flag)
{
    g_drawEnabled = flag;
}

int32_t AssertFailDraw(const char *first, const char *second)
{
    if (!g_drawEnabled)
        return 0;
    if (!g_drawBuffer) {
        g_drawBuffer = (char *)malloc(kDrawInitial);
        if (!g_drawBuffer)
            return 0;
        g_drawCapacity = kDrawInitial;
        g_drawUsed = 0;
    }
    char entry[kEntrySize];
    int w = snprintf(entry, sizeof entry, "%s%s", first ? first : "", second ? second : "");
    size_t len = w < 0 ? 0 : ((size_t)w >= sizeof entry ? sizeof entry - 1 : (size_t)w);
    size_t used = g_drawUsed + len + 1;
    // Entries lie back to back, each with its own zero. With 2000 bytes used and a 60-character
    // entry, used becomes 2061 and the capacity doubles to 4096. If that allocation fails, the
    // entry is dropped and the earlier ones stay.
    if (used >= g_drawCapacity) {
        size_t capacity = g_drawCapacity;
        while (capacity <= used)
            capacity *= 2;
        char *grown = (char *)malloc(capacity);
        if (!grown)
            return 0;
        memcpy(grown, g_drawBuffer, g_drawUsed);
        free(g_drawBuffer);
        g_drawBuffer = grown;
        g_drawCapacity = capacity;
    }
    memcpy(g_drawBuffer + g_drawUsed, entry, len + 1);
    g_drawUsed = used;
    return 0;
}

void AssertFailDrawClear(void)
{
    g_drawUsed = 0;
}

// Null until the first entry is stored. The pointer holds only until a later AssertFailDraw grows
// the buffer, and the length must be used, since AssertFailDrawClear leaves the old bytes in
// place.
const char *AssertFailDrawBuffer(int32_t *outLength)
{
    if (outLength)
        *outLength = (int32_t)g_drawUsed;
    return g_drawBuffer;
}

void Panic(const char *text)
{
    static std::atomic<int> panicked{0};
    // Reports once: a panic raised while this one is being printed, say from the capture callback,
    // goes straight to the exit.
    if (!panicked.exchange(1)) {
        /* Stands in for the system-modal "Anomalous Exit!" message box. */
        fprintf(stderr, "Anomalous Exit!: %s\n", text ? text : "");
        fflush(stderr);
        DBLprintf(0, "PANIC EXIT -- %s\n", text ? text : "");
    }
    fflush(stdout);
    if (FILE *log = g_log)
        fflush(log);
    // _exit runs no exit handlers and flushes no stdio buffers, hence the flushes above.
    _exit(10);
}

int32_t Crash(void)
{
    return 0;
}

void DBtimer(void)
{
}

int32_t DBtimerIsActive(void)
{
    return 0;
}

int32_t MSWinVersion(void)
{
    return 3;
}
