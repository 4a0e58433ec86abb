/*
** Timers, processor features and system facts.
**
** Millisecond clocks are 32-bit counts (they wrap after about 49.7 days;
** differences are taken in 32-bit arithmetic); microsecond clocks are signed
** 64-bit.  Both read the monotonic clock.  Clock slot 0 belongs to
** MSTime/USTime, slot 1 to the stopwatch, slot 2 (never reset) to
** MSRuntime/USRuntime.
*/
#ifndef BREVIK_SYSINFO_H
#define BREVIK_SYSINFO_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/export.h"

/* Number of clock slots of OPAL_MSTime / OPAL_USTime. */
#define OPAL_TIME_SLOTS 8

/* Size a TimerElapsed buffer must have at least. */
#define TIMER_ELAPSED_SIZE 16

/* The operating-system name record of GetOSVersion. */
typedef struct OSVersionInfo {
    const char *name;     /* e.g. "Debian GNU/Linux" */
    const char *fullName; /* e.g. "Debian GNU/Linux 12 (bookworm)" */
    const char *version;  /* kernel release, e.g. "6.1.0-18-amd64" */
} OSVersionInfo;

BREVIK_BEGIN_DECLS

/*
** Platform clocks with slots.  set non-zero stores the clock as the slot's
** mark and returns 0; otherwise returns the time since the mark (a slot never
** set holds 0).  A slot outside 0..OPAL_TIME_SLOTS-1 does nothing, returns 0.
*/
BREVIK_API int32_t OPAL_MSTime(int32_t slot, int32_t set);
BREVIK_API int64_t OPAL_USTime(int32_t slot, int32_t set);

/* The calling thread sleeps for milliseconds (nothing for 0 or less). */
BREVIK_API void MSSleep(int32_t milliseconds);

/* Reset slot 0 to now; return 0.  MSTime/USTime: time since that reset. */
BREVIK_API int32_t MSTimeReset(void);
BREVIK_API int32_t USTimeReset(void);
BREVIK_API int32_t MSTime(void);
BREVIK_API int64_t USTime(void);

/* The raw clocks (slot 2, base 0). */
BREVIK_API int32_t MSRuntime(void);
BREVIK_API int64_t USRuntime(void);

/*
** Process-wide stopwatch.  TimerEnd returns and stores the milliseconds since
** TimerStart; TimerMS returns the stored value; TimerElapsed writes it as
** "%2d.%02d" seconds into buffer (TIMER_ELAPSED_SIZE bytes at least) and
** returns buffer; TimerIterations gives count per second of it, -1 when it
** is 0.
*/
BREVIK_API int32_t TimerStart(void);
BREVIK_API int32_t TimerEnd(void);
BREVIK_API int32_t TimerMS(void);
BREVIK_API char *TimerElapsed(char *buffer);
BREVIK_API int32_t TimerIterations(int32_t count);

/*
** CPUID leaf 1: stores the four result words (outputs may be null) and
** returns eax.
*/
BREVIK_API uint32_t CPUIDFeatures(uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);

/*
** AVX support, each cached after the first call: CPUHasAVX, the processor
** (CPUID.1:ECX bit 28); OSSupportsAVX, the operating system saves the AVX
** state (OSXSAVE and XCR0 bits 1 and 2); SystemHasAVX, both (the operating
** system is not asked when the processor lacks AVX).
*/
BREVIK_API int32_t CPUHasAVX(void);
BREVIK_API int32_t OSSupportsAVX(void);
BREVIK_API int32_t SystemHasAVX(void);

/* 1 when a debugger (a tracer) is attached to the process. */
BREVIK_API int32_t DBIsDebuggerAttached(void);

/* Installed physical memory in bytes (cached); 0 when unknown. */
BREVIK_API uint64_t GetPhysicalMemorySize(void);

/* Total physical memory in bytes, asked every time. */
BREVIK_API uint64_t GetSystemMemoryTotal(void);

/* The process's peak and current resident set in bytes (0 when unknown). */
BREVIK_API size_t getPeakResidentSetSize(void);
BREVIK_API size_t getCurrentResidentSetSize(void);

/* Logical processors online, as counted in one 64-bit processor mask. */
BREVIK_API uint32_t GetSystemLogicalCoreCount(void);

/* The operating-system name record, built on the first call. */
BREVIK_API const OSVersionInfo *GetOSVersion(void);

BREVIK_END_DECLS

#endif
