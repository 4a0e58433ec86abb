// A stand-in engine for the SDK's tests: orvan_Startup and orvan_Shutdown record what they
// are asked and hand out the foundation library's real "global" object behind a proxy that
// counts the queries it answers and can offer a message service of the test's own.
#ifndef KALEIDORA_SDK_FAKEENGINE_H
#define KALEIDORA_SDK_FAKEENGINE_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kxsdk.h"

struct FakeEngine {
    std::vector<std::string> log;             // "startup", "shutdown", "global released", ...
    std::function<void()> duringStartup;       // run inside orvan_Startup
    bool failStart = false;                    // orvan_Startup answers null
    uint32_t features = 0;                     // the flags orvan_Startup was given
    XObject client = nullptr;                  // the object orvan_Startup was given
    std::map<std::string, int> queries;        // the proxy's queries by GUID text
    bool offerMessages = false;                // the proxy offers the message service below
    std::string messageText;                   // the text of every message it makes

    // Starts the foundation library once for the process; resets the record.
    static FakeEngine &Reset();
    int Queries(const char *guidText) const;
};

#endif
