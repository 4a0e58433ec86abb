/*
** The analytics thread objects: the thread's start and join, the polling
** loop and its wake-up.
*/
#include "analytics/backgroundthread.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

namespace Velmont::Analytics {

BackgroundThread::~BackgroundThread()
{
    join();
}

void BackgroundThread::start()
{
    if (thread.joinable())
        return;
    /* A stop requested before the start stays: the body then sees it at once. */
    int32_t expected = kCreated;
    state.compare_exchange_strong(expected, kRunning);
    try {
        thread = std::thread([this] {
            /* Threads inherit their creator's name: the statistics' helpers
               carry their own, so "usage_stats" names only the worker. */
            pthread_setname_np(pthread_self(), "analytics_bg");
            try {
                run();
            } catch (...) {
                /* Nothing above the body could take it: the thread just ends. */
            }
        });
    } catch (const std::system_error &) {
        /* No thread: the object counts as running and join() returns at once. */
    }
}

void BackgroundThread::join()
{
    state.store(kStopping);
    if (thread.joinable())
        thread.join();
}

PollingBackgroundThread::~PollingBackgroundThread()
{
    stopAndJoin();
}

void PollingBackgroundThread::requestStop()
{
    markStopping();
    std::lock_guard<std::mutex> hold(guard);
    wake.notify_one();
}

void PollingBackgroundThread::stopAndJoin()
{
    requestStop();
    join();
}

void PollingBackgroundThread::run()
{
    onStart();
    while (isRunning()) {
        bool timedOut;
        {
            std::unique_lock<std::mutex> hold(guard);
            /* Tested again under the guard: a stop requested since the test
            ** above has already sent its wake-up, which this wait would miss. */
            if (!isRunning())
                break;
            timedOut = wake.wait_for(hold, std::chrono::seconds(period)) == std::cv_status::timeout;
        }
        /* A wake-up (the stop's, or a spurious one) skips this period's poll. */
        if (timedOut)
            onPeriod();
    }
    onStop();
}

} // namespace Velmont::Analytics
