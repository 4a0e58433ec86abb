/*
** Analytics events, their clock and the session identifier.
*/
#include "analytics/analyticsevent.h"

#include <errno.h>
#include <sys/random.h>
#include <time.h>

#include <random>

namespace Velmont::Analytics {

AnalyticsEvent::AnalyticsEvent(const std::string &name, AnalyticsEventType type,
                               const AnalyticsDimensions &dimensions)
    : eventName(name), eventType(type), eventDimensions(dimensions), eventTimestamp(now())
{
}

void AnalyticsEvent::setDimensions(const AnalyticsDimensions &dimensions)
{
    if (&dimensions != &eventDimensions)
        eventDimensions = dimensions;
}

int64_t AnalyticsEvent::now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    /* Whole milliseconds, rounded down (the same value as 100-ns intervals since 1601 / 10000, less the epoch's offset). */
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

const char kSessionIdentifierAlphabet[63] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

namespace {

/* Fills buffer from the kernel's random source (std::random_device where getrandom is missing). */
void RandomBytes(unsigned char *buffer, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = getrandom(buffer + got, size - got, 0);
        if (n > 0) {
            got += (size_t)n;
        } else if (n < 0 && errno != EINTR) {
            std::random_device device;
            for (; got < size; got++)
                buffer[got] = (unsigned char)device();
        }
    }
}

} // namespace

std::string MakeSessionIdentifier()
{
    const size_t kLength = 32;
    /* Bytes at or above 248 (4 × 62) are drawn again, so every character is equally likely. */
    const unsigned kLimit = 248;
    std::string id;
    id.reserve(kLength);
    while (id.size() < kLength) {
        unsigned char bytes[64];
        RandomBytes(bytes, sizeof bytes);
        for (unsigned char b : bytes)
            if (b < kLimit && id.size() < kLength)
                id += kSessionIdentifierAlphabet[b % 62];
    }
    return id;
}

const std::string sessionIdentifier = MakeSessionIdentifier();

} // namespace Velmont::Analytics
