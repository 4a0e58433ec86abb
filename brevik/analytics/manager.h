/*
** The analytics manager: the hub of one analytics session.
**
** It carries the session's description, owns the serialisers that store
** it, the queue of events waiting for them, the uploader and the session's
** three threads (heartbeat every 10 s, serialiser every 5 s, uploader once),
** and fans every record out to every serialiser.  Construction writes the
** machine facts and starts the threads; destruction stops the heartbeat,
** then the serialiser thread (whose last flush writes "ApplicationStop"),
** waits for the uploader (told to make no further request) and closes the
** serialisers.
**
** No failure of a serialiser reaches a caller: each call on each serialiser
** that throws AnalyticsSerialiserException is dropped for that serialiser
** alone, and events it failed to write are not kept.  A session whose
** database cannot be made runs without a serialiser: its events are queued
** and flushed away.  Machine facts that cannot be collected are left out.
**
** Threads: addEvent (and the three event records) and flush may be called
** from any thread; the queue's lock is held only to append one event or to
** move the queue out, never while a serialiser works.  Each serialiser
** orders its own operations.  setFrequency comes from one thread at a time.
*/
#ifndef BREVIK_ANALYTICS_MANAGER_H
#define BREVIK_ANALYTICS_MANAGER_H

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/analyticsevent.h"
#include "analytics/backgroundthread.h"
#include "analytics/http.h"
#include "analytics/serialiser.h"
#include "analytics/uploader.h"
#include "analytics/workerthreads.h"

namespace Velmont::Analytics {

/* The folder of the session files: the user's profile folder, then "VelmontAnalytics". */
std::string AnalyticsFolder();

class AnalyticsManager {
public:
    /*
    ** Builds the session: the uploader over AnalyticsFolder(), the SQLite
    ** serialiser keyed from databaseKeyFile (none when it cannot be made),
    ** the machine facts written to it, the workflow-testing mark when
    ** "VL_ANALYTICS_WORKFLOW_TESTING" is exactly "1", then starts the
    ** serialiser and heartbeat threads and, for a frequency other than 0,
    ** the uploader thread.
    */
    AnalyticsManager(const std::string &sessionId, const std::string &applicationName,
                     const std::string &versionString, const std::string &os, const std::string &buildDateTime,
                     int32_t frequency, const HTTP::RequestFactory &requestFactory,
                     const std::string &databaseKeyFile);
    ~AnalyticsManager();
    AnalyticsManager(const AnalyticsManager &) = delete;
    AnalyticsManager &operator=(const AnalyticsManager &) = delete;

    /* Passes the frequency to the uploader; a change from 0 starts the uploader thread if it never ran. */
    void setFrequency(int32_t frequency);
    void setSessionMetadata(const std::string &name, const std::string &value);
    /* Appends a copy of the event to the queue. */
    void addEvent(const AnalyticsEvent &event);
    /* Queue a new event of type SINGLE, BEGIN or END, time-stamped now. */
    void recordEvent(const std::string &name, const AnalyticsDimensions &dimensions);
    void beginEvent(const std::string &name, const AnalyticsDimensions &dimensions);
    void endEvent(const std::string &name, const AnalyticsDimensions &dimensions);
    /* Hands every queued event, in order of arrival, to every serialiser (also an empty batch). */
    void flush();
    /* Appends a serialiser; it receives the records that come after. */
    void addSerialiser(std::unique_ptr<AnalyticsSerialiser> serialiser);

    /* The constructor's and destructor's thread steps. */
    void startThreads();
    void stopThreads();
    void startUploader();

private:
    void collectMachineFacts();
    void applyWorkflowTesting();
    void queue(const std::string &name, AnalyticsEventType type, const AnalyticsDimensions &dimensions);
    /* The serialisers as they are now (the list only grows while the manager lives). */
    std::vector<AnalyticsSerialiser *> currentSerialisers();

    std::string sessionId;
    std::string applicationName;
    std::string versionString;
    std::string os;
    std::string buildDateTime;
    AnalyticsHeartbeatThread heartbeatThread;
    AnalyticsSerialiserThread serialiserThread;
    std::deque<AnalyticsEvent> events;
    AnalyticsMutex mutex;
    std::mutex flushGuard; /* outermost: one flush at a time, so batches keep the queue's order */
    std::vector<std::unique_ptr<AnalyticsSerialiser>> serialisers;
    std::mutex serialisersGuard; /* guards the list itself, never held while a serialiser works */
    AnalyticsUploader uploader;
    std::unique_ptr<AnalyticsUploaderThread> uploaderThread;
    std::atomic<int32_t> frequency;
    std::atomic<bool> uploaderStarted{false};
    HTTP::RequestFactory requestFactory;
};

} // namespace Velmont::Analytics

#endif
