/*
** Analytics events and the session identifier.
**
** An event is a value: a name, a grouping key (empty unless set; the
** component's own events carry "ANALYTICS_INTERNAL"), a type, named
** dimensions kept in ascending byte order, and a time stamp in milliseconds
** since 1970-01-01 00:00:00 UTC.  Copies are deep.  Events have no locking
** of their own.
**
** The session identifier is made once per process, while the library's
** globals are initialised, and never changes while the library is loaded.
*/
#ifndef BREVIK_ANALYTICS_ANALYTICSEVENT_H
#define BREVIK_ANALYTICS_ANALYTICSEVENT_H

#include <stdint.h>

#include <map>
#include <string>

namespace Velmont::Analytics {

/* The three kinds of event; the component's own events are all SINGLE. */
enum AnalyticsEventType : int32_t { SINGLE = 0, BEGIN = 1, END = 2 };

/* Dimension name to value. */
using AnalyticsDimensions = std::map<std::string, std::string>;

class AnalyticsEvent {
public:
    /* Copies name, type and dimensions; the key is empty, the time stamp now(). */
    AnalyticsEvent(const std::string &name, AnalyticsEventType type, const AnalyticsDimensions &dimensions);

    std::string name() const { return eventName; }
    std::string key() const { return eventKey; }
    AnalyticsEventType type() const { return eventType; }
    AnalyticsDimensions dimensions() const { return eventDimensions; }
    int64_t timestamp() const { return eventTimestamp; }

    void setName(const std::string &name) { eventName = name; }
    void setKey(const std::string &key) { eventKey = key; }
    void setType(AnalyticsEventType type) { eventType = type; }
    void setTimestamp(int64_t milliseconds) { eventTimestamp = milliseconds; }
    /* Replaces the whole map by a copy of dimensions; given the event's own map, does nothing. */
    void setDimensions(const AnalyticsDimensions &dimensions);
    /* The value stored under name, an empty one inserted first when name is absent. */
    std::string &dimension(const std::string &name) { return eventDimensions[name]; }

    /* The system time in milliseconds since 1970-01-01 00:00:00 UTC. */
    static int64_t now();

private:
    std::string eventName;
    std::string eventKey;
    AnalyticsEventType eventType;
    AnalyticsDimensions eventDimensions;
    int64_t eventTimestamp;
};

/* The 62 characters of session identifiers: a to z, A to Z, 0 to 9. */
extern const char kSessionIdentifierAlphabet[63];

/*
** A new session identifier: 32 characters of kSessionIdentifierAlphabet,
** each drawn uniformly from the kernel's random source, so processes
** started at the same moment get different identifiers.
*/
std::string MakeSessionIdentifier();

/* This process's session identifier. */
extern const std::string sessionIdentifier;

} // namespace Velmont::Analytics

#endif
