// Kaleidora: for now a small program that shows the runtime working.  It
// creates the main thread's checkpoint block, stores and validates its command
// line (the built-in options that kUsage lists), prints the system facts and
// the debug settings it parsed, and runs one checkpoint frame that fails and
// recovers.  "--help" prints the usage and ends.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/cline.h"
#include "brevik/db.h"
#include "brevik/gstring.h"
#include "brevik/sysinfo.h"

namespace {

const char kUsage[] =
    "Usage: Kaleidora [option...] [word...]\n"
    "\n"
    "For now Kaleidora shows the runtime working: it prints the system facts,\n"
    "the debug settings its command line gave and the outcome of one checkpoint\n"
    "frame that fails on purpose and recovers; it ends with status 0 when that\n"
    "frame behaved, else 1.  It renders nothing yet.\n"
    "\n"
    "Options (matched without regard to case):\n"
    "  -debug:<level>  debug level: quiet, error, normal, trace, verbose or 0-4\n"
    "                  (-debug alone: normal; without it: quiet)\n"
    "  -dblog:<file>   also write the debug lines to <file> (replaced)\n"
    "  -dbon:<name>    turn the debug channel <name> on (e.g. ckpt, numa)\n"
    "  -dboff:<name>   turn the debug channel <name> off\n"
    "  -dbtime         start each debug line with the time since this option\n"
    "  -safemode       skip the user's own configuration files\n"
    "  --help, -h      print this text and end\n"
    "Words that do not begin with \"-\" are data arguments; they are listed.\n"
    "\n"
    "The run-time clock is the time since the machine started; \"elapsed\" is\n"
    "the time since the program started.\n";

bool WantsHelp(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-help") == 0 ||
            strcmp(argv[i], "-h") == 0)
            return true;
    return false;
}

const char *LevelName(int32_t level)
{
    static const char *const kNames[] = {"quiet", "error", "normal", "trace", "verbose"};
    return level >= 0 && level <= 4 ? kNames[level] : "custom";
}

void NoteCleanup(void *flag)
{
    *(int *)flag = 1;
}

// A frame that arms a clean-up and fails: the clean-up runs and the failure
// comes back as a result code.
KxResult FailingStep(int *cleaned)
{
    if (CKPT_BEGIN())
        return CkptLatchCode();
    CkptArm1(0, NoteCleanup, cleaned);
    CkptRecover(KXe_NOTFOUND);
    CkptEnd();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        fputs(kUsage, stdout);
        return 0;
    }
    CkptInitialize();
    MSTimeReset();
    CLineStripArgs(argc, argv);

    const OSVersionInfo *os = GetOSVersion();
    printf("Kaleidora runtime check\n");
    printf("  operating system : %s (kernel %s)\n", os->fullName, os->version);
    printf("  logical cores    : %" PRIu32 "\n", GetSystemLogicalCoreCount());
    printf("  physical memory  : %" PRIu64 " MB\n", GetPhysicalMemorySize() >> 20);
    size_t resident = getCurrentResidentSetSize();
    size_t peak = getPeakResidentSetSize();
    printf("  resident set     : %zu KB (peak %zu KB)\n", resident >> 10, peak >> 10);
    uint32_t eax = 0;
    CPUIDFeatures(&eax, nullptr, nullptr, nullptr);
    printf("  CPUID leaf 1     : eax %08" PRIx32 ", AVX cpu %d os %d\n", eax, (int)CPUHasAVX(),
           (int)OSSupportsAVX());
    printf("  debugger         : %s\n", DBIsDebuggerAttached() ? "attached" : "none");
    printf("  run-time clock   : %d ms\n", (int)MSRuntime());

    int32_t level = DBlevel();
    printf("  debug level      : %d (%s)\n", (int)level, LevelName(level));
    const Ord *data = CLineDataArguments();
    for (uint32_t i = 0; data && i < data->count; i++)
        printf("  data argument    : %s\n", (const char *)data->elements[i]);
    static const char *const kChannels[] = {"ckpt", "ckutil", "catchcrashes", "numa"};
    for (const char *name : kChannels)
        printf("  channel %-12s: %s\n", name, DBtest(name) ? "prints" : "silent");

    int cleaned = 0;
    KxResult r = FailingStep(&cleaned);
    printf("  checkpoint frame : failure %08" PRIx32 " recovered, clean-up %s, level %d\n",
           (uint32_t)r, cleaned ? "ran" : "missing", (int)CkptLevel());
    printf("  elapsed          : %d ms\n", (int)MSTime());
    int ok = r == KXe_NOTFOUND && cleaned && CkptLevel() == -1;
    GlobalListCleanup();
    return ok ? 0 : 1;
}
