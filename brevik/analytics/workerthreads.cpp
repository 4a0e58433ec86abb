/*
** The hooks of the session's threads.
*/
#include "analytics/workerthreads.h"

#include "analytics/analyticsevent.h"
#include "analytics/manager.h"
#include "analytics/uploader.h"

namespace Velmont::Analytics {

void AnalyticsSerialiserThread::onStart()
{
    manager.flush();
}

void AnalyticsSerialiserThread::onPeriod()
{
    manager.flush();
}

void AnalyticsSerialiserThread::onStop()
{
    manager.flush();
}

void AnalyticsHeartbeatThread::queue(const char *name)
{
    AnalyticsEvent event(name, SINGLE, AnalyticsDimensions());
    event.setKey(kInternalEventKey);
    manager.addEvent(event);
}

void AnalyticsHeartbeatThread::onStart()
{
    queue("ApplicationStart");
    queue("Heartbeat");
}

void AnalyticsHeartbeatThread::onPeriod()
{
    queue("Heartbeat");
}

void AnalyticsHeartbeatThread::onStop()
{
    queue("Heartbeat");
    queue("ApplicationStop");
}

void AnalyticsUploaderThread::run()
{
    uploader.uploadIfDue();
    uploader.enforceSizeLimit();
}

} // namespace Velmont::Analytics
