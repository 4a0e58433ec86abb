/*
** The analytics component's thread objects and its lock.
**
** A BackgroundThread runs one body, run(), on an operating-system thread of
** its own.  A PollingBackgroundThread turns that body into a loop: onStart()
** once, then onPeriod() after every full period that passed without a
** wake-up, then onStop() once when the loop sees the stop.  AnalyticsMutex
** is a plain lock with a scoped holder, AnalyticsMutexLock, that releases it
** exactly once.
**
** States: 0 created, 1 running, 3 stopping.  The state is an atomic integer
** that the owner writes (start, requestStop, join) and the thread reads.  A
** stop requested before start() is kept: the thread then runs onStart() and
** onStop() only.  requestStop() sets the state, then wakes the wait under
** the guard that the wait holds; the thread tests the state again under that
** guard before it waits, so no wake-up is lost and the stop ends the wait at
** once.  join() alone sets the state without a wake-up: a wait in progress
** then ends by time-out, within one period, and onPeriod() runs once more.
**
** Lifetime: the owner joins a started thread before it destroys what the
** body uses.  A subclass whose hooks use its own members stops and joins in
** its own destructor (stopAndJoin()), since a hook must never run on an
** object whose subclass part is gone; the base destructors do the same as a
** last guard.  A thread the system refuses to create is not reported: the
** object counts as running, holds no thread, and join() returns at once.  No
** exception leaves a thread's body: one that would is dropped there and the
** thread ends.
*/
#ifndef BREVIK_ANALYTICS_BACKGROUNDTHREAD_H
#define BREVIK_ANALYTICS_BACKGROUNDTHREAD_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Velmont::Analytics {

class BackgroundThread {
public:
    BackgroundThread() = default;
    virtual ~BackgroundThread();
    BackgroundThread(const BackgroundThread &) = delete;
    BackgroundThread &operator=(const BackgroundThread &) = delete;

    /* Starts the thread; call it once.  The state is "running" before the thread can test it. */
    void start();
    bool isRunning() const { return state.load() == kRunning; }
    /* Sets "stopping" and waits, without time-out, until the thread has ended. */
    void join();

protected:
    /* The body the thread runs. */
    virtual void run() = 0;
    /* Sets "stopping" without waiting. */
    void markStopping() { state.store(kStopping); }

    static constexpr int32_t kCreated = 0;
    static constexpr int32_t kRunning = 1;
    static constexpr int32_t kStopping = 3;

private:
    std::atomic<int32_t> state{kCreated};
    std::thread thread;
};

class PollingBackgroundThread : public BackgroundThread {
public:
    /* period: seconds between two polls. */
    explicit PollingBackgroundThread(int32_t period) : period(period) {}
    ~PollingBackgroundThread() override;

    /* Sets "stopping", then wakes the thread's wait; does not wait for the thread. */
    void requestStop();
    /* requestStop(), then join(). */
    void stopAndJoin();

protected:
    /* The polling loop; subclasses give the three hooks. */
    void run() override;
    virtual void onStart() = 0;
    virtual void onPeriod() = 0;
    virtual void onStop() = 0;

private:
    const int32_t period;
    std::condition_variable wake;
    std::mutex guard; /* held around the wait and the wake-up only */
};

/* A lock of the process, never taken twice by one thread. */
class AnalyticsMutex {
public:
    AnalyticsMutex() = default;
    AnalyticsMutex(const AnalyticsMutex &) = delete;
    AnalyticsMutex &operator=(const AnalyticsMutex &) = delete;

    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }

private:
    std::mutex mutex;
};

/* Holds an AnalyticsMutex from construction until unlock() or destruction, whichever comes first. */
class AnalyticsMutexLock {
public:
    /* Waits for the mutex without time-out. */
    explicit AnalyticsMutexLock(AnalyticsMutex &mutex) : mutex(mutex)
    {
        mutex.lock();
        held = true;
    }
    ~AnalyticsMutexLock() { unlock(); }
    AnalyticsMutexLock(const AnalyticsMutexLock &) = delete;
    AnalyticsMutexLock &operator=(const AnalyticsMutexLock &) = delete;

    /* Releases the mutex if it is still held; nothing otherwise. */
    void unlock()
    {
        if (held) {
            held = false;
            mutex.unlock();
        }
    }

private:
    AnalyticsMutex &mutex;
    bool held = false;
};

} // namespace Velmont::Analytics

#endif
