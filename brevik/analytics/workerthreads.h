/*
** The three threads of an analytics session.
**
** The serialiser thread flushes the manager's queued events into the
** databases right after its start, once per period and once when it stops.
** The heartbeat thread queues "ApplicationStart" and "Heartbeat" at its
** start, "Heartbeat" once per period, and "Heartbeat" and "ApplicationStop"
** when it stops; these events carry the key "ANALYTICS_INTERNAL", type
** SINGLE and no dimensions.  The uploader thread runs the uploader once
** (upload when due, then the size limit) and ends.
**
** The manager owns all three and stops them in this order: heartbeat, then
** serialiser (whose last flush so writes the heartbeat's last events), then
** it waits for the uploader.  Each object stops and joins its thread when it
** is destroyed.
*/
#ifndef BREVIK_ANALYTICS_WORKERTHREADS_H
#define BREVIK_ANALYTICS_WORKERTHREADS_H

#include <stdint.h>

#include "analytics/backgroundthread.h"

namespace Velmont::Analytics {

class AnalyticsManager;
class AnalyticsUploader;

/* The key of the heartbeat thread's events. */
constexpr const char *kInternalEventKey = "ANALYTICS_INTERNAL";

class AnalyticsSerialiserThread final : public PollingBackgroundThread {
public:
    AnalyticsSerialiserThread(AnalyticsManager &manager, int32_t period)
        : PollingBackgroundThread(period), manager(manager)
    {
    }
    ~AnalyticsSerialiserThread() override { stopAndJoin(); }

protected:
    void onStart() override;
    void onPeriod() override;
    void onStop() override;

private:
    AnalyticsManager &manager;
};

class AnalyticsHeartbeatThread final : public PollingBackgroundThread {
public:
    AnalyticsHeartbeatThread(AnalyticsManager &manager, int32_t period)
        : PollingBackgroundThread(period), manager(manager)
    {
    }
    ~AnalyticsHeartbeatThread() override { stopAndJoin(); }

protected:
    void onStart() override;
    void onPeriod() override;
    void onStop() override;

private:
    /* Queues one of the heartbeat's events, time-stamped now. */
    void queue(const char *name);

    AnalyticsManager &manager;
};

class AnalyticsUploaderThread final : public BackgroundThread {
public:
    explicit AnalyticsUploaderThread(AnalyticsUploader &uploader) : uploader(uploader) {}
    ~AnalyticsUploaderThread() override { join(); }

protected:
    /* uploadIfDue(), then enforceSizeLimit(); the stop state is not looked at. */
    void run() override;

private:
    AnalyticsUploader &uploader;
};

} // namespace Velmont::Analytics

#endif
