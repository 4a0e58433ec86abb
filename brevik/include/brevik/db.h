/*
** Debug channels, assertions and panic.
**
** One global debug level (0 quiet, 1 error, 2 normal, 3 trace, 4 verbose) and
** a list of named channels, each on, off or gated by the level from its own
** threshold.  The print functions compose one line and send it to every
** output at once: standard output (with an optional prefix and, after
** DBtime, a time stamp), the debug log file, a capture callback and, when a
** debugger is attached, standard error.  None of them raises.
*/
#ifndef BREVIK_DB_H
#define BREVIK_DB_H

#include <stdarg.h>
#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"

#define DB_QUIET   0
#define DB_ERROR   1
#define DB_NORMAL  2
#define DB_TRACE   3
#define DB_VERBOSE 4

/* Channel modes: on, off; any other value means gated by the level. */
#define DB_ON    1
#define DB_OFF   0
#define DB_LEVEL (-1)

#if defined(__GNUC__)
#define DB_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#define DB_NORETURN __attribute__((noreturn))
#else
#define DB_PRINTF_LIKE(f, a)
#define DB_NORETURN
#endif

/* Capture callback: (channel name or null, the finished line). */
typedef void (*DBCaptureFn)(const char *channel, const char *line);

BREVIK_BEGIN_DECLS

/* Set / read the global debug level (any value is stored). */
BREVIK_API void DBenable(int32_t level);
BREVIK_API int32_t DBlevel(void);

/*
** DBselect: set the mode of the channel name, creating it (threshold 5) when
** unknown.  DBsystem: set its threshold, creating it (mode -1, gated) when
** unknown.  The name is copied.
*/
BREVIK_API void DBselect(const char *name, int32_t mode);
BREVIK_API void DBsystem(const char *name, int32_t threshold);

/*
** 1 when the channel prints: mode 1; or a gated mode and the level at least
** the threshold.  0 for an unknown name or mode 0.  Names are case-sensitive.
*/
BREVIK_API int32_t DBtest(const char *name);

/* Line prefix on standard output, null for none.  Kept by pointer. */
BREVIK_API void DBsetPrefix(const char *prefix);

/*
** Close the current log file; with a non-null path open (truncate) that file
** as the new one.  A file that cannot be opened leaves no log file.
*/
BREVIK_API void DBlogFile(const char *path);

/* Install the capture callback; null removes it. */
BREVIK_API void DBcapture(DBCaptureFn fn);

/* Start time stamps: record the run-time clock as start and last value. */
BREVIK_API void DBtime(void);

/*
** Print one line.  Lines longer than 2,047 bytes are cut.
**   DBprintf               level >= 2
**   DBLprintf              level >= the given level
**   DBLSprintf             level >= the given level and (no channel, or
**                          DBtest(channel)); tagged "[channel] "
**   DBLSTprintf            cache not null, level >= the given level and the
**                          channel test kept in *cache (-1: not yet made)
**   DBSprintf_SkipDBtest   always; tagged when a channel is given
**   DBVprintf              null channel always, else when DBtest(channel)
**   DBVprintf_SkipDBtest   always
*/
BREVIK_API void DBprintf(const char *fmt, ...) DB_PRINTF_LIKE(1, 2);
BREVIK_API void DBLprintf(int32_t level, const char *fmt, ...) DB_PRINTF_LIKE(2, 3);
BREVIK_API void DBLSprintf(int32_t level, const char *channel, const char *fmt, ...)
    DB_PRINTF_LIKE(3, 4);
BREVIK_API void DBLSTprintf(int32_t *cache, int32_t level, const char *channel,
                            const char *fmt, ...) DB_PRINTF_LIKE(4, 5);
BREVIK_API void DBSprintf_SkipDBtest(const char *channel, const char *fmt, ...)
    DB_PRINTF_LIKE(2, 3);
BREVIK_API void DBVprintf(const char *channel, const char *fmt, va_list args)
    DB_PRINTF_LIKE(2, 0);
BREVIK_API void DBVprintf_SkipDBtest(const char *channel, const char *fmt, va_list args)
    DB_PRINTF_LIKE(2, 0);

/*
** Assertion display buffer.  AssertFailDraw appends the two texts joined
** (either may be null; at most 263 bytes) as one zero-ended entry while
** enabled, and returns 0.  AssertFailDrawBuffer returns the buffer (null
** before the first entry) and stores its used length through outLength.
*/
BREVIK_API void AssertFailDrawEnable(int32_t flag);
BREVIK_API int32_t AssertFailDraw(const char *first, const char *second);
BREVIK_API void AssertFailDrawClear(void);
BREVIK_API const char *AssertFailDrawBuffer(int32_t *outLength);

/*
** End the process with exit code 10.  The first call tells the user
** ("Anomalous Exit!" on standard error) and prints "PANIC EXIT -- <text>" at
** level 0; the log is flushed.
*/
BREVIK_API void Panic(const char *text) DB_NORETURN;

/* Kept for callers: Crash returns 0, DBtimer does nothing, DBtimerIsActive 0. */
BREVIK_API int32_t Crash(void);
BREVIK_API void DBtimer(void);
BREVIK_API int32_t DBtimerIsActive(void);

/* System line: 3 (the current line, version 4 or later) on this platform. */
BREVIK_API int32_t MSWinVersion(void);

BREVIK_END_DECLS

/*
** A failed internal check: print "#[fail] <unit>:line a b" at level 1, then
** raise code in the innermost frame.  unit names the source unit ("util").
*/
#define DB_CHECK_FAILED(unit, code, a, b)                                     \
    (DBLprintf(1, "#[fail] <%s>:%d %s %s\n", (unit), (int)__LINE__, (a), (b)), \
     CkptRecover(code))

#endif
