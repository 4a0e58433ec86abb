/*
** The usage statistics: the five exported functions, the worker thread that
** keeps the analytics session, and the queue of usage events.
**
** Built into brevik1804 itself (it calls the foundation's configuration,
** debug channels, threads, locks and system paths); the analytics classes it
** drives come from the library usage_stats.
**
** Threads.  The front end calls the exported functions from one thread at a
** time; the worker is an MTThread.  The start/stop count, the disabled flag
** and the manager pointer are atomics shared by the two.  The configuration
** and the system paths belong to the front end's thread: the start reads
** the executable path, the resource folder and the effective frequency there
** and hands them to the worker, which touches neither.  queueLock guards the
** event queue, ordinalLock the thread ordinals; both exist from a start
** until its stop, which first waits for the worker.
**
** The C-style functions (the exports and the worker's entry) hold no object
** with a destructor where a raise could pass; every C++ exception is caught
** below them.
*/
#include "brevik/usagestats.h"

#include <ctype.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "analytics/cpuinfo.h"
#include "analytics/manager.h"
#include "analytics/usagestats.h"
#include "brevik/afile.h"
#include "brevik/ckpt.h"
#include "brevik/cline.h"
#include "brevik/config.h"
#include "brevik/db.h"
#include "brevik/sysinfo.h"
#include "brevik/syspath.h"

using namespace Velmont::Analytics;

namespace {

/* The manager's operating-system tag and build date. */
const char kOperatingSystem[] = "linux";
const char kBuildDateTime[] = "2019-4-2T15:38:47";

/* At most this many events are submitted between two chances to flush. */
const int kEventsPerPass = 1000;

const TextHint kPeriodHints[] = {
    {0, "never"}, {1, "always"}, {2, "daily"}, {3, "weekly"}, {0, "=autoUsage-period"}, {2, nullptr},
};

ConfigParm *rootParm;
ConfigParm *periodParm;
std::atomic<bool> workflowTesting{false};
std::atomic<int32_t> UsageStatInits{0};
std::atomic<bool> UsageStatsDisabled{false};
std::atomic<AnalyticsManager *> manager{nullptr};
MTThread worker;
MTLock queueLock;
MTLock ordinalLock;
std::deque<UsageStatsEvent *> eventQueue;
std::map<MTThread, int32_t> *threadOrdinals;

/* What the starting thread hands the worker (written before the worker is made). */
char workerExecutable[PATH_MAX];
char workerResource[PATH_MAX];
int32_t workerFrequency;

#define USAGE_STATS_CHECK(condition)                                                    \
    do {                                                                                \
        if (!(condition)) {                                                             \
            DB_CHECK_FAILED("usage_stats", KXe_BADARG, "assertion failed:", #condition); \
            return;                                                                     \
        }                                                                               \
    } while (0)

/* Holds an MTLock for a scope of C++ code (nothing there raises). */
class HeldLock {
public:
    explicit HeldLock(MTLock lock) : lock(lock) { MTLockLock(lock); }
    ~HeldLock() { MTLockUnlock(lock); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    MTLock lock;
};

int32_t EffectiveFrequency(void)
{
    if (DBtest("submitUsageInfo") || DBtest("bugme"))
        return 1;
    if (!periodParm)
        return -1;
    ConfigAtom *atom = ConfigLookupAtom(nullptr, "PostUsageStats/Period", 0);
    if (!atom)
        return -1;
    int32_t value = -1;
    ConfigGet(atom, &value);
    return value;
}

/* The executable's file name and the resource folder into the worker's buffers; empty when unknown. */
void ReadWorkerPaths(void)
{
    workerExecutable[0] = 0;
    workerResource[0] = 0;
    if (CKPT_BEGIN()) {
        CkptSuckCode(nullptr);
        return;
    }
    const char *executable = FileSystemPath(SYSPATH_EXENAME);
    if (executable)
        FileParseName(executable, workerExecutable, nullptr);
    const char *resource = FileSystemPath(SYSPATH_RESOURCE);
    if (resource && strlen(resource) < sizeof workerResource)
        strcpy(workerResource, resource);
    CkptEnd();
}

/* The worker's last word: no exception of a submission or a flush ends it. */
template <class Work>
void Guarded(Work work)
{
    try {
        work();
    } catch (...) {
    }
}

/* The application name: the executable's name in lower case, cut at its last ".exe". */
std::string ApplicationName(void)
{
    std::string name = workerExecutable;
    for (char &c : name)
        c = (char)tolower((unsigned char)c);
    size_t at = name.rfind(".exe");
    if (at != std::string::npos)
        name.erase(at);
    return name;
}

std::unique_ptr<AnalyticsManager> BuildSession(void)
{
    const std::string resource = workerResource;
    HTTP::RequestFactory factory;
    factory.setCABundle(resource + "/ca-bundle.crt");
    const std::string keyFile = resource.empty() ? std::string() : resource + "/" + kDatabaseKeyFileName;
    const char *build = SysVlBuildNumber();
    auto session = std::make_unique<AnalyticsManager>(sessionIdentifier, ApplicationName(), build ? build : "",
                                                      kOperatingSystem, kBuildDateTime, workerFrequency, factory,
                                                      keyFile);
    manager.store(session.get());
    if (workflowTesting.load())
        session->setSessionMetadata("VL_ANALYTICS_WORKFLOW_TESTING", "1");
    session->setSessionMetadata("cpu_name", CPUInfo::Instance().brand());
    session->setSessionMetadata("cpu_logical_cores", std::to_string(GetSystemLogicalCoreCount()));
    return session;
}

/* The front of the queue, null when it is empty. */
UsageStatsEvent *FrontEvent(void)
{
    HeldLock hold(queueLock);
    return eventQueue.empty() ? nullptr : eventQueue.front();
}

void PopEvent(void)
{
    HeldLock hold(queueLock);
    eventQueue.pop_front();
}

/* The session from its start to its end; a session that cannot be built leaves the worker idle. */
void RunSession(void)
{
    std::unique_ptr<AnalyticsManager> session;
    Guarded([&] { session = BuildSession(); });
    time_t t0 = time(nullptr);
    int n = 0;
    bool stoppedByCount = true;
    while (UsageStatInits.load() > 0) {
        if (UsageStatsDisabled.load()) {
            stoppedByCount = false;
            break;
        }
        while (UsageStatsEvent *event = FrontEvent()) {
            if (session && !event->isDiscarded())
                Guarded([&] { event->submit(*session); });
            PopEvent();
            delete event;
            if (++n >= kEventsPerPass)
                break;
        }
        if (time(nullptr) > t0 + 5 || n >= kEventsPerPass) {
            if (n > 0 && session) {
                Guarded([&] {
                    session->setSessionMetadata("peak_memory", std::to_string(getPeakResidentSetSize()));
                    if (!UsageStatsDisabled.load())
                        session->flush();
                });
            }
            n = 0;
            t0 = time(nullptr);
        } else {
            MSSleep(10);
        }
    }
    if (stoppedByCount && !UsageStatsDisabled.load() && session)
        Guarded([&] { session->flush(); });
    manager.store(nullptr);
    /* The heartbeat queues "ApplicationStop", the serialiser thread's last flush writes it. */
    session.reset();
}

int32_t UsageStatsWorker(MTThread thread, void *argument)
{
    if (CKPT_BEGIN()) {
        CkptSuckCode(nullptr);
        return 0;
    }
    if (UsageStatInits.load() > 0) {
        pthread_setname_np(pthread_self(), "usage_stats");
        RunSession();
    }
    CkptEnd();
    return 0;
}

/* The analytics' own lines (a dropped database, say) go out as error lines. */
void LogAnalyticsLine(const char *line)
{
    DBLprintf(1, "%s\n", line);
}

/* Creates the locks and starts the worker; a failure leaves the statistics stopped. */
void StartWorker(int32_t frequency)
{
    SetAnalyticsLog(LogAnalyticsLine);
    UsageStatInits.store(1);
    ReadWorkerPaths();
    workerFrequency = frequency;
    if (CKPT_BEGIN()) {
        CkptSuckCode(nullptr);
        UsageStatInits.store(0);
        if (worker)
            MTThreadDestroy(worker);
        worker = nullptr;
        if (queueLock)
            MTDestroyLock(queueLock);
        if (ordinalLock)
            MTDestroyLock(ordinalLock);
        queueLock = ordinalLock = nullptr;
        return;
    }
    queueLock = MTCreateLock();
    ordinalLock = MTCreateLock();
    worker = MTThreadCreate(UsageStatsWorker, nullptr, 0);
    MTThreadRun(worker);
    CkptEnd();
}

/* Waits for the worker (which destroys the manager), empties the queue and destroys the locks. */
void EndWorker(void)
{
    MTThreadWait(worker);
    MTThreadDestroy(worker);
    worker = nullptr;
    MTLockLock(queueLock);
    while (!eventQueue.empty()) {
        UsageStatsEvent *event = eventQueue.front();
        eventQueue.pop_front();
        delete event;
    }
    MTLockUnlock(queueLock);
    MTDestroyLock(queueLock);
    MTDestroyLock(ordinalLock);
    queueLock = ordinalLock = nullptr;
}

/* Hands the new frequency to a running session. */
void TellManager(int32_t frequency)
{
    AnalyticsManager *session = manager.load();
    if (!session)
        return;
    Guarded([&] {
        session->setFrequency(frequency);
        if (workflowTesting.load())
            session->setSessionMetadata("VL_ANALYTICS_WORKFLOW_TESTING", "1");
    });
}

} // namespace

// ---- Usage events --------------------------------------------------------------

namespace Velmont::Analytics {

UsageStatsEvent::UsageStatsEvent() : threadId(MTSysGetThreadID()), created(AnalyticsEvent::now()) {}

UsageStatsEvent::~UsageStatsEvent() = default;

void UsageStatsEvent::dimensions(std::vector<std::pair<std::string, std::string>> &) const {}

int32_t UsageStatsEvent::query() const
{
    return 0;
}

AnalyticsEventType UsageStatsEvent::type() const
{
    return SINGLE;
}

bool UsageStatsEvent::isDiscarded() const
{
    return false;
}

void UsageStatsEvent::submit(AnalyticsManager &target)
{
    int32_t ordinal;
    {
        HeldLock hold(ordinalLock);
        if (!threadOrdinals)
            threadOrdinals = new std::map<MTThread, int32_t>;
        auto found = threadOrdinals->find(threadId);
        if (found == threadOrdinals->end())
            found = threadOrdinals->emplace(threadId, (int32_t)threadOrdinals->size()).first;
        ordinal = found->second;
    }
    /* One character whose code is the ordinal's low byte (the first thread's is the byte 0). */
    AnalyticsDimensions all;
    all["thread"] = std::string(1, (char)(ordinal & 0xff));
    std::vector<std::pair<std::string, std::string>> own;
    dimensions(own);
    for (const auto &pair : own)
        all[pair.first] = pair.second;
    AnalyticsEvent event(name(), SINGLE, AnalyticsDimensions());
    event.setDimensions(all);
    event.setTimestamp(created);
    event.setType(type());
    target.addEvent(event);
}

} // namespace Velmont::Analytics

void UsageStatsPostEvent(UsageStatsEvent *event)
{
    USAGE_STATS_CHECK(event);
    if (UsageStatInits.load() == 0) {
        if (DBtest("stats"))
            DBSprintf_SkipDBtest("stats", "Discarded \"%s\" event: system not ready.\n", event->name().c_str());
        delete event;
        return;
    }
    HeldLock hold(queueLock);
    eventQueue.push_back(event);
}

int32_t UsageStatsStart()
{
    if (UsageStatsDisabled.load()) {
        DB_CHECK_FAILED("usage_stats", KXe_BADARG, "assertion failed:", "!UsageStatsDisabled");
        return 1;
    }
    const int32_t f = EffectiveFrequency();
    if (f == 0 || f == -1)
        return 1;
    if (UsageStatInits.load() == 0)
        StartWorker(f);
    else
        UsageStatInits.fetch_add(1);
    return 1;
}

void UsageStatsStop()
{
    if (UsageStatInits.load() == 0)
        return;
    if (UsageStatsDisabled.load())
        UsageStatInits.store(0);
    else if (UsageStatInits.fetch_sub(1) - 1 > 0)
        return;
    EndWorker();
}

// ---- Exported functions --------------------------------------------------------

void UsageStats_AppFinal(bool testing)
{
    workflowTesting.store(testing);
    rootParm = ConfigAddParm(nullptr, "PostUsageStats", CONFIG_ATOM, nullptr);
    periodParm = ConfigAddParm(rootParm, "Period", CONFIG_ATOM, "i");
    ConfigParmSetHint(periodParm, 0, kPeriodHints);
    ConfigAddParm(rootParm, "LastCheckedAt", CONFIG_ATOM, "iiiii");
}

int32_t UsageStats_GetPostFrequency(void)
{
    return EffectiveFrequency();
}

void UsageStats_SetPostFrequency(int32_t frequency)
{
    USAGE_STATS_CHECK(frequency != -1);
    USAGE_STATS_CHECK(rootParm);
    ConfigSet(ConfigLookupAtom(nullptr, "PostUsageStats/Period", 1), frequency);
    const int32_t f = EffectiveFrequency();
    if (f == 0) {
        UsageStatsDisabled.store(true);
        UsageStatsStop();
    } else {
        UsageStatsDisabled.store(false);
        if (UsageStatInits.load() == 0 && f != -1)
            StartWorker(f);
    }
    TellManager(f);
}

void UsageStats_Disable(void)
{
    UsageStatsDisabled.store(true);
    if (UsageStatInits.load() != 0) {
        UsageStatInits.store(0);
        EndWorker();
    }
}

const std::string UsageStats_GetSessionID()
{
    return sessionIdentifier;
}
