/*
** The usage statistics' own side: usage events and their queue.
**
** A UsageStatsEvent is posted from any thread and belongs to the queue: the
** worker submits it to the session's manager (unless it says it is
** discarded) and deletes it; events posted while the statistics are stopped,
** and those still queued when they stop, are deleted unsubmitted.  The
** system itself defines no concrete event and posts none.
*/
#ifndef BREVIK_ANALYTICS_USAGESTATS_H
#define BREVIK_ANALYTICS_USAGESTATS_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "analytics/analyticsevent.h"
#include "brevik/mt.h"

namespace Velmont::Analytics {

class AnalyticsManager;

class UsageStatsEvent {
public:
    /* Records the creating thread and the creation time. */
    UsageStatsEvent();
    UsageStatsEvent(const UsageStatsEvent &) = delete;
    UsageStatsEvent &operator=(const UsageStatsEvent &) = delete;

    /* The event's own dimensions, in order; none by default. */
    virtual void dimensions(std::vector<std::pair<std::string, std::string>> &out) const;
    /* Unused by the statistics; 0. */
    virtual int32_t query() const;
    virtual ~UsageStatsEvent();
    virtual std::string name() const = 0;
    virtual AnalyticsEventType type() const;
    /*
    ** On the worker: the event as an AnalyticsEvent, added to the manager.
    ** Its dimensions are "thread", a one-character text holding the low 8
    ** bits of the creating thread's ordinal (0 for the first thread whose
    ** event is submitted), then the event's own pairs (a pair named
    ** "thread" replaces the ordinal).
    */
    virtual void submit(AnalyticsManager &manager);
    virtual bool isDiscarded() const;

    MTThread threadId;
    int64_t created;
};

} // namespace Velmont::Analytics

/* Hands an owned event to the worker, or deletes it (with a line on "stats") while stopped. */
void UsageStatsPostEvent(Velmont::Analytics::UsageStatsEvent *event);

/* A counted start; 1. */
int32_t UsageStatsStart();
/* A counted stop; waits for the worker when it ends the statistics. */
void UsageStatsStop();

#endif
