// Kaleidora renders a scene file: "Kaleidora [options] <scene.ovx>" stores
// its own path and every word of its command line as given, makes its
// application client and host record, and looks up its main service: that
// first lookup starts the engine, whose start-up hook registers the built-in
// main service.  The main service renders the scene's render item in one
// scene job (the frame at time 0, or every frame its frame list names; both
// eyes of a stereo camera), saves its outputs beside the scene's name in the
// working folder (the stored frame, its "-stats.xml" and "-thumb.png" go to
// the frame folder, the working folder unless one is set); then the engine
// ends, and the status is 0 when every output was saved, else 2 with the
// failure printed.
// Without a scene file it shows the runtime working: it creates the main
// thread's checkpoint block, stores and validates its command line (the
// built-in options that kUsage lists), prints the system facts and the debug
// settings it parsed, and runs one checkpoint frame that fails and recovers.
// "--help" prints the usage and ends.
//
// The report goes to standard output and the debug lines to standard error
// (the runtime prints them on its standard output, which the program points
// at standard error).  A wrong command line (an option no table knows, an
// option without its value, a debug log that cannot be written) gets one
// line on standard error and exit status 2.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xmmintrin.h>

#include "brevik/ckpt.h"
#include "brevik/cline.h"
#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/gstring.h"
#include "brevik/heap.h"
#include "brevik/plug.h"
#include "brevik/port.h"
#include "brevik/strm.h"
#include "brevik/sysinfo.h"
#include "brevik/undo.h"
#include "client.h"
#include "cmdline.h"
#include "kxsdk.h"
#include "orvan/rdriver.h"
#include "orvan/rsrv.h"
#include "orvan/session.h"
#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/tblx.h"

namespace {

const char kUsage[] =
    "Usage: Kaleidora [option...] <scene.ovx>\n"
    "       Kaleidora [option...]\n"
    "\n"
    "Given a scene file Kaleidora renders its render item: the frame at time 0,\n"
    "or every frame its frame list (\"frmRange\") names, each eye of a stereo\n"
    "camera in turn.  Each render\n"
    "output with a colour or value saves as <scene><pattern>.<ext> in the\n"
    "working folder (the render item's output pattern, Targa unless the\n"
    "output names another format).  The stored frame with its statistics\n"
    "(\"-stats.xml\") and thumbnail (\"-thumb.png\") goes to the frame folder,\n"
    "the working folder.  Progress goes to standard error; the saved paths\n"
    "are printed on standard output.  The status is 0 when every output was\n"
    "saved, else 2 with the failure on standard error.\n"
    "\n"
    "Without a scene file Kaleidora shows the runtime working: it prints the\n"
    "system facts, the debug settings its command line gave and the outcome of\n"
    "one checkpoint frame that fails on purpose and recovers; it ends with\n"
    "status 0 when that frame behaved, else 1.\n"
    "\n"
    "Options (matched without regard to case):\n"
    "  -debug:<level>  debug level: quiet, error, normal, trace, verbose or 0-4\n"
    "                  (-debug alone or another name: normal; without it: quiet)\n"
    "  -dblog:<file>   also write the debug lines to <file> (replaced)\n"
    "  -dbon:<name>    turn the debug channel <name> on (e.g. ckpt, numa)\n"
    "  -dboff:<name>   turn the debug channel <name> off\n"
    "  -dbtime         start each debug line with the time since this option\n"
    "  -safemode       skip the user's own configuration files\n"
    "  -config:<folder> keep the configuration in <folder>\n"
    "  -path:<name>=<folder> set the system path <name> to <folder>\n"
    "  --help, -h      print this text and end\n"
    "Words that do not begin with \"-\" are data arguments: the first is the\n"
    "scene file; without one they are listed.\n"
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

// The engine's own options, which it takes from the store once it runs: 1 for a word of
// one with its value, -1 for one without, 0 for any other word.
int EngineOption(const char *word)
{
    static const char *const kNames[] = {"-config", "-path"};
    for (const char *name : kNames) {
        size_t n = strlen(name);
        if (strncasecmp(word, name, n) == 0 && (word[n] == 0 || word[n] == ':'))
            return word[n] == ':' && word[n + 1] ? 1 : -1;
    }
    return 0;
}

// What is wrong with the stored command line, once the built-in options
// have taken their words, into text; false when nothing is.
bool CommandLineFault(char *text, size_t size)
{
    const Ord *words = CLineFullArguments();
    for (uint32_t i = 1; words && i < words->count; i++) {
        const char *word = (const char *)words->elements[i];
        uint32_t flags = CLineArgumentFlags((int32_t)i);
        const int engine = (flags & CLINE_OPTION) && !(flags & CLINE_CONSUMED) ? EngineOption(word) : 0;
        if (engine < 0) {
            snprintf(text, size, "option \"%s\" needs a value: %.*s:<value>", word,
                     (int)strcspn(word, ":"), word);
            return true;
        }
        if ((flags & CLINE_OPTION) && !(flags & CLINE_CONSUMED) && engine == 0) {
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

// Stores and validates the command line in a frame of its own: the program file's full
// path, then every word of argv as given.  A store that runs out of memory comes back as
// its code instead of a command line without its words.
KxResult StoreCommandLine(int argc, char **argv)
{
    char *self = KaleidoraProgramPath();
    if (CKPT_BEGIN())
        return CkptLatchCode();
    CkptArm1(1, free, self);
    CLineInitialize();
    CLineInsert(self ? self : (argc > 0 ? argv[0] : "Kaleidora"));
    for (int i = 1; i < argc; i++)
        CLineInsert(argv[i]);
    CLineValidate();
    CkptEnd();
    return 0;
}

// The stem of a path's file name: "dir/first.ovx" gives "first".
void Stem(const char *path, char *out, size_t size)
{
    const char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    snprintf(out, size, "%s", name);
    char *dot = strrchr(out, '.');
    if (dot && dot != out)
        *dot = 0;
}

Cinema *LoadScene(const char *path, KxResult *code)
{
    Cinema *scene = nullptr;
    if (CKPT_BEGIN()) {
        *code = CkptLatchCode();
        return nullptr;
    }
    // Servers registered during the start-up are settled before the loader is looked for.
    PortProcessQueued();
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    scene = CinemaRawLoad(path, nullptr, nullptr);
    UndoBlock_End();
    CkptEnd();
    // The scene's large files are read: the read streams' spare block is not kept through the
    // render.
    FileStrmReleaseSpare();
    *code = scene ? 0 : KXe_FAILED;
    return scene;
}

// Destroys the scene in a checkpoint frame of its own.  A destruction that fails (it needs
// memory for its events) is tried once more, so that the scene goes while the engine that
// holds its render data still runs; one that fails again is the engine's to free when it
// ends.
bool TryDestroyScene(Cinema *scene)
{
    if (CKPT_BEGIN()) {
        CkptSuckCode(nullptr);
        return false;
    }
    CinemaDestroy(scene);
    CkptEnd();
    return true;
}

void DestroyScene(Cinema *scene)
{
    if (!TryDestroyScene(scene))
        TryDestroyScene(scene);
}

// Whether the render item lists its frames ("frmRange": 1) or renders the frame at 0 (0).
// The query answers 0 for a failure it caught, so a query that ran out of memory is told
// apart by the allocation failures counted while it ran.
KxResult FramesKind(CineItem *render, CineAction *action, uint32_t *kind)
{
    const uint64_t failuresBefore = HeapFailureCount();
    *kind = RenderGetFrameRangeState(render, action) != RENDER_FRAMES_EMPTY ? 1 : 0;
    return HeapFailureCount() != failuresBefore ? KXe_OUTOFMEMORY : 0;
}

// Renders the scene file inside the running engine; the program's status.
int RenderSceneFile(const char *path, FILE *out)
{
    // A file that is missing, is no plain file or cannot be opened is named with the reason:
    // the loader would only say that it is no scene file.
    struct stat st;
    const char *why = nullptr;
    if (stat(path, &st) != 0) {
        why = strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        why = strerror(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        why = "it is not a plain file";
    } else if (FILE *file = fopen(path, "rb")) {
        fclose(file);
    } else {
        why = strerror(errno);
    }
    if (why) {
        fprintf(stderr, "Kaleidora: cannot read the scene file \"%s\": %s\n", path, why);
        return 2;
    }
    char cwd[4096] = ".";
    if (!getcwd(cwd, sizeof cwd))
        snprintf(cwd, sizeof cwd, ".");
    const char *frames = RenderFrameDir();
    if (!frames || !*frames)
        RenderSetFrameDir(cwd);
    int status = 2;
    KxResult code = 0;
    Cinema *scene = LoadScene(path, &code);
    CineItem *render = scene ? CineItemByIndex(scene, RenderPolyType(), 0) : nullptr;
    if (!scene) {
        fprintf(stderr, "Kaleidora: \"%s\" is not a scene file (%08" PRIx32 ")\n", path,
                (uint32_t)code);
    } else if (!render) {
        fprintf(stderr, "Kaleidora: the scene \"%s\" has no render item\n", path);
    } else {
        char stem[1024], base[4096 + 1024];
        Stem(path, stem, sizeof stem);
        snprintf(base, sizeof base, "%s/%s", cwd, stem);
        // The edit action: the scene as it stands, with every layer below it.  A render
        // item that lists its frames ("frmRange") renders them all, else the frame at 0.
        CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
        uint32_t kind = 0;
        code = FramesKind(render, edit, &kind);
        KaleidoraJob job;
        KaleidoraJobInit(&job, CineItemToExport(render), CineActionName(edit), base, kind);
        if (KX_SUCCEEDED(code))
            code = RSrvJobSetCurrent(&job.pair);
        if (KX_SUCCEEDED(code))
            code = RSrvJobStart();
        RSrvJobCleanup(1);
        const KxResult saved = RenderSaveStatus();
        // A failed save or store says which output or file and why; a render that
        // saves nothing says why not.
        const char *why = RenderSaveMessage();
        if (why && *why)
            fprintf(stderr, "Kaleidora: %s\n", why);
        if (KX_FAILED(code)) {
            fprintf(stderr, "Kaleidora: the render failed (%08" PRIx32 ")\n", (uint32_t)code);
        } else if (KX_FAILED(saved)) {
            fprintf(stderr, "Kaleidora: an output was not saved (%08" PRIx32 ")\n", (uint32_t)saved);
        } else if (RenderSavedCount() == 0) {
            fprintf(stderr, "Kaleidora: no output was saved\n");
        } else {
            status = 0;
        }
        for (int32_t i = 0; i < RenderSavedCount(); i++)
            fprintf(out, "%s\n", RenderSavedPath(i));
        DString base2;
        DStringInit(&base2);
        const RenderJobFuncs *funcs = RenderServiceFuncs();
        if (funcs && funcs->RSrv_FramePath(job.storeIndex, -1, &base2) == 0) {
            // Only files that were written are named.
            char stats[4096 + 64];
            snprintf(stats, sizeof stats, "%s%s", DStringString(&base2), RENDER_STATS_SUFFIX);
            struct stat written;
            if (stat(stats, &written) == 0 && S_ISREG(written.st_mode))
                fprintf(out, "%s\n", stats);
            if (job.thumbnailStored)
                fprintf(out, "%s%s\n", DStringString(&base2), RENDER_THUMB_SUFFIX);
        }
        DStringFree(&base2);
        XObjectRelease(job.item);
    }
    if (scene)
        DestroyScene(scene);
    return status;
}

// ---- The main service --------------------------------------------------------------------------
//
// The product's main service is built in: a start-up hook registers it as a service extension
// of the engine's global object while the engine starts, and the program finds it by its
// identifier.  Its run renders the first data word's scene file and answers the status.

FILE *gReport;  // the report stream of the run

class KaleidoraMainService {
public:
    virtual ~KaleidoraMainService() {}
    virtual int32_t run()
    {
        const Ord *data = CLineDataArguments();
        if (!data || data->count == 0)
            return 2;
        // The store lives until the global clean-up: its text outlives the render.
        return RenderSceneFile((const char *)data->elements[0], gReport ? gReport : stdout);
    }
};

uint32_t MainServiceNone(KxInterfaceObject *) { return KXE_NOTIMPL; }

int32_t MainServiceRun(KxInterfaceObject *self)
{
    try {
        KaleidoraMainService *service = static_cast<KaleidoraMainService *>(self->object);
        return service ? service->run() : (int32_t)KXE_FAILED;
    } catch (uint32_t code) {
        return (int32_t)code;
    } catch (...) {
        return (int32_t)KXE_FAILED;
    }
}

CKxPolymorph<KaleidoraMainService> *MainPolymorph()
{
    static CKxPolymorph<KaleidoraMainService> *polymorph = [] {
        auto *p = new CKxPolymorph<KaleidoraMainService>();
        KxInterfaceTable *table = KxNewInterfaceTable(KxGuid(KX_MAINSERVICE_IID_TEXT), 5);
        table->methods[3] = (XCOMMethod)MainServiceNone;
        table->methods[4] = (XCOMMethod)MainServiceRun;
        KxAppendInterfaceTable(p, table);
        return p;
    }();
    return polymorph;
}

// The host's allocate function of the built-in server: one instance, one reference.
XObject AllocateMainService(void *, Server *)
{
    try {
        return reinterpret_cast<XObject>(KxSpawnInstance(MainPolymorph(), nullptr));
    } catch (...) {
        return nullptr;
    }
}

// Registers the built-in server in a frame of its own (the host raises on failure).
KxResult AddMainServer(void)
{
    if (CKPT_BEGIN())
        return CkptLatchCode();
    Server *server = HostAddBuiltIn("serviceExtension", "kaleidora.main", AllocateMainService, nullptr);
    if (!server || !HostAddTag(server, "extension.guid", KX_MAINSERVICE_IID_TEXT))
        CkptRecover(KXe_FAILED);
    CkptEnd();
    return 0;
}

class MainServiceHook : public KxStartupHook {
public:
    void run() override { KxCheck((uint32_t)AddMainServer()); }
};

// The product's start-up table: the end marker alone.
BootstrapEntry gProductTable[] = {{nullptr, nullptr, 0, 0}};

void SetFlushToZero()
{
    // Denormal results flush to zero and denormal operands read as zero on this thread.
    _mm_setcsr(_mm_getcsr() | 0x8040u);
}

} // namespace

extern "C" {

/*
** KaleidoraClientCreate: makes the product's application client (it lives
** until the process ends) and the process's host record over it, with the
** start-up hook that registers the main service.  The data words are not
** used.  Answers the product's start-up table.  Arms nothing.
*/
BootstrapEntry *KaleidoraClientCreate(const Ord *data)
{
    (void)data;
    static MainServiceHook hook;
    // The client lives until the process ends.
    static CKaleidoraClient *client = new CKaleidoraClient();
    KxAddStartupHook(&hook);
    LocalAPIHostCreate(client);
    return gProductTable;
}

/*
** KaleidoraRunSession: finds the main service (its first lookup starts the
** engine), runs it and ends the engine.  Answers the main service's status
** (0 when every output was saved, else 2); 2 with one line on standard error
** when the engine did not start or offers no main service.  Arms nothing.
*/
int KaleidoraRunSession(const Ord *data)
{
    (void)data;
    int status = 2;
    try {
        XObject service = LocalAPIServiceLookup(KxGuid(KX_MAINSERVICE_IID_TEXT));
        if (service)
            status = XCOM_METHOD(service, 4, int32_t (*)(XObject))(service);
        else
            fprintf(stderr, "Kaleidora: the engine offers no main service\n");
    } catch (uint32_t code) {
        if (code == KXE_NOENGINE)
            fprintf(stderr, "Kaleidora: the engine did not start (%08" PRIx32 ")\n",
                    (uint32_t)OrvanStartupResult());
        else
            fprintf(stderr, "Kaleidora: the engine failed (%08" PRIx32 ")\n", code);
    }
    LocalAPIEnd();
    return status;
}

/*
** KaleidoraMain: the program: argc and argv as main has them.  The store gets
** the program file's full path and then every word of argv unchanged.
** Answers the exit status: 0 for help; 2 for a wrong command line; without a
** data word the runtime report's 0 or 1; with one the session's status.
*/
int KaleidoraMain(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        fputs(kUsage, stdout);
        return 0;
    }
    FILE *out = OpenReport();
    SetFlushToZero();
    CkptInitialize();
    MSTimeReset();
    const KxResult stored = StoreCommandLine(argc, argv);
    char fault[600];
    if (KX_FAILED(stored))
        snprintf(fault, sizeof fault, "the command line could not be stored (%08" PRIx32 ")",
                 (uint32_t)stored);
    if (KX_FAILED(stored) || CommandLineFault(fault, sizeof fault)) {
        fprintf(stderr, "Kaleidora: %s\n", fault);
        DBlogFile(nullptr);
        GlobalListCleanup();
        return 2;
    }

    const Ord *scenes = CLineDataArguments();
    if (scenes && scenes->count > 0) {
        gReport = out;
        BootstrapEntry *table = KaleidoraClientCreate(scenes);
        KxResult started = BootstrapStart(table);
        if (started) {
            GlobalListCleanup();
            return 2;
        }
        int status = KaleidoraRunSession(scenes);
        BootstrapStop(table);
        GlobalListCleanup();
        gReport = nullptr;
        if (out != stdout)
            fclose(out);
        return status;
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
}

int main(int argc, char **argv) { return KaleidoraMain(argc, argv); }
