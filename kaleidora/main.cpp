// Kaleidora: for now a small program that shows the runtime working.  It
// creates the main thread's checkpoint block, stores and validates its command
// line (the built-in options that kUsage lists), prints the system facts and
// the debug settings it parsed, and runs one checkpoint frame that fails and
// recovers.  "--help" prints the usage and ends.
//
// The report goes to standard output and the debug lines to standard error
// (the runtime prints them on its standard output, which the program points
// at standard error).  A wrong command line (an option no table knows, an
// option without its value, a debug log that cannot be written) gets one
// line on standard error and exit status 2.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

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
    "                  (-debug alone or another name: normal; without it: quiet)\n"
    "  -dblog:<file>   also write the debug lines to <file> (replaced)\n"
    "  -dbon:<name>    turn the debug channel <name> on (e.g. ckpt, numa)\n"
    "  -dboff:<name>   turn the debug channel <name> off\n"
    "  -dbtime         start each debug line with the time since this option\n"
    "  -safemode       skip the user's own configuration files\n"
    "  --help, -h      print this text and end\n"
    "Words that do not begin with \"-\" are data arguments; they are listed.\n"
    "The report goes to standard output, the debug lines to standard error.  A\n"
    "wrong command line (an unknown option, an option without its value, a debug\n"
    "log that cannot be written) is named on standard error; the status is 2.\n"
    "\n"
    "The run-time clock is the time since the machine started; \"elapsed\" is\n"
    "the time since the program started.\n";

// Options are matched without regard to case, as the usage says.
bool WantsHelp(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcasecmp(argv[i], "--help") == 0 || strcasecmp(argv[i], "-help") == 0 ||
            strcasecmp(argv[i], "-h") == 0)
            return true;
    return false;
}

// The stream of the report: the program's standard output.  Standard output
// itself then goes to standard error, where the runtime's debug lines land.
// When either cannot be had the two stay together on standard output.
FILE *OpenReport()
{
    fflush(stdout);
    int fd = dup(STDOUT_FILENO);
    FILE *report = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!report) {
        if (fd >= 0)
            close(fd);
        return stdout;
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        fclose(report);
        return stdout;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return report;
}

// What is wrong with the stored command line, once the built-in options
// have taken their words, into text; false when nothing is.
bool CommandLineFault(char *text, size_t size)
{
    const Ord *words = CLineFullArguments();
    for (uint32_t i = 1; words && i < words->count; i++) {
        const char *word = (const char *)words->elements[i];
        uint32_t flags = CLineArgumentFlags((int32_t)i);
        if ((flags & CLINE_OPTION) && !(flags & CLINE_CONSUMED)) {
            snprintf(text, size, "unknown option \"%s\" (--help lists the options)", word);
            return true;
        }
        if (flags & CLINE_NOVALUE) {
            snprintf(text, size, "option \"%s\" needs a value: %s:<value>", word, word);
            return true;
        }
        // The runtime opened the log for writing (replacing it): a log it
        // could not open is not there to write, or is a folder.
        struct stat st;
        if ((flags & CLINE_CONSUMED) && strncasecmp(word, "-dblog:", 7) == 0 &&
            (access(word + 7, W_OK) != 0 || stat(word + 7, &st) != 0 || S_ISDIR(st.st_mode))) {
            snprintf(text, size, "cannot write the debug log \"%s\"", word + 7);
            return true;
        }
    }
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
    FILE *out = OpenReport();
    CkptInitialize();
    MSTimeReset();
    CLineStripArgs(argc, argv);
    char fault[600];
    if (CommandLineFault(fault, sizeof fault)) {
        fprintf(stderr, "Kaleidora: %s\n", fault);
        DBlogFile(nullptr);
        GlobalListCleanup();
        return 2;
    }

    const OSVersionInfo *os = GetOSVersion();
    fprintf(out, "Kaleidora runtime check\n");
    fprintf(out, "  operating system : %s (kernel %s)\n", os->fullName, os->version);
    fprintf(out, "  logical cores    : %" PRIu32 "\n", GetSystemLogicalCoreCount());
    fprintf(out, "  physical memory  : %" PRIu64 " MB\n", GetPhysicalMemorySize() >> 20);
    size_t resident = getCurrentResidentSetSize();
    size_t peak = getPeakResidentSetSize();
    fprintf(out, "  resident set     : %zu KB (peak %zu KB)\n", resident >> 10, peak >> 10);
    uint32_t eax = 0;
    CPUIDFeatures(&eax, nullptr, nullptr, nullptr);
    fprintf(out, "  CPUID leaf 1     : eax %08" PRIx32 ", AVX cpu %d os %d\n", eax, (int)CPUHasAVX(),
           (int)OSSupportsAVX());
    fprintf(out, "  debugger         : %s\n", DBIsDebuggerAttached() ? "attached" : "none");
    fprintf(out, "  run-time clock   : %d ms\n", (int)MSRuntime());

    int32_t level = DBlevel();
    fprintf(out, "  debug level      : %d (%s)\n", (int)level, LevelName(level));
    const Ord *data = CLineDataArguments();
    for (uint32_t i = 0; data && i < data->count; i++)
        fprintf(out, "  data argument    : %s\n", (const char *)data->elements[i]);
    static const char *const kChannels[] = {"ckpt", "ckutil", "catchcrashes", "numa"};
    for (const char *name : kChannels)
        fprintf(out, "  channel %-12s: %s\n", name, DBtest(name) ? "prints" : "silent");

    int cleaned = 0;
    KxResult r = FailingStep(&cleaned);
    fprintf(out, "  checkpoint frame : failure %08" PRIx32 " recovered, clean-up %s, level %d\n",
           (uint32_t)r, cleaned ? "ran" : "missing", (int)CkptLevel());
    fprintf(out, "  elapsed          : %d ms\n", (int)MSTime());
    int ok = r == KXe_NOTFOUND && cleaned && CkptLevel() == -1;
    GlobalListCleanup();
    if (out != stdout)
        fclose(out);
    return ok ? 0 : 1;
}
