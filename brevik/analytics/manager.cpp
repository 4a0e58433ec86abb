/*
** The analytics manager: construction of a session, the fan-out to the
** serialisers, the event queue and its flush, and the threads' start and
** stop.
*/
#include "analytics/manager.h"

#include <velmont/base/files.h>
#include <velmont/base/osutils.h>

#include "analytics/machineinfo.h"
#include "analytics/wmi.h"

namespace Velmont::Analytics {

namespace {

const int32_t kHeartbeatPeriod = 10;
const int32_t kSerialiserPeriod = 5;

/* Runs write on each serialiser; a serialiser's failure ends only its own part. */
template <class Write>
void EachSerialiser(const std::vector<AnalyticsSerialiser *> &serialisers, Write write)
{
    for (AnalyticsSerialiser *serialiser : serialisers) {
        try {
            write(*serialiser);
        } catch (const AnalyticsSerialiserException &) {
        }
    }
}

} // namespace

std::string AnalyticsFolder()
{
    return Base::JoinPath(Base::GetUserProfileFolder(), "VelmontAnalytics");
}

AnalyticsManager::AnalyticsManager(const std::string &sessionId, const std::string &applicationName,
                                   const std::string &versionString, const std::string &os,
                                   const std::string &buildDateTime, int32_t frequency,
                                   const HTTP::RequestFactory &requestFactory, const std::string &databaseKeyFile)
    : sessionId(sessionId), applicationName(applicationName), versionString(versionString), os(os),
      buildDateTime(buildDateTime), heartbeatThread(*this, kHeartbeatPeriod),
      serialiserThread(*this, kSerialiserPeriod), uploader(sessionId, AnalyticsFolder(), frequency, requestFactory, databaseKeyFile),
      frequency(frequency), requestFactory(requestFactory)
{
    try {
        serialisers.push_back(std::make_unique<AnalyticsSerialiserSQLite>(
            sessionId, applicationName, versionString, os, buildDateTime, AnalyticsFolder(), databaseKeyFile));
    } catch (const AnalyticsSerialiserException &) {
        /* The session runs without a database. */
    }
    uploaderThread = std::make_unique<AnalyticsUploaderThread>(uploader);
    collectMachineFacts();
    applyWorkflowTesting();
    startThreads();
}

AnalyticsManager::~AnalyticsManager()
{
    /* The uploader makes no request after this; the one in flight ends within its stall limits. */
    uploader.requestStop();
    stopThreads();
    if (uploaderStarted.load())
        uploaderThread->join();
    uploaderThread.reset();
    for (std::unique_ptr<AnalyticsSerialiser> &serialiser : serialisers)
        serialiser.reset();
}

void AnalyticsManager::collectMachineFacts()
{
    MachineInfo info;
    std::vector<GPUInfo> gpus;
    std::vector<MACAddress> addresses;
    try {
        std::unique_ptr<WMIConnection> connection = ConnectWMI();
        info = CollectMachineInfo(*connection);
        gpus = CollectGPUs(*connection);
        addresses = CollectMACAddresses(*connection);
    } catch (const std::exception &) {
        /* Without the facts the session goes on. */
        return;
    }
    EachSerialiser(currentSerialisers(), [&](AnalyticsSerialiser &serialiser) {
        serialiser.writeMachineInfo(info);
        for (const GPUInfo &gpu : gpus)
            serialiser.writeGPU(gpu);
        for (const MACAddress &address : addresses)
            serialiser.writeMACAddress(address);
    });
}

void AnalyticsManager::applyWorkflowTesting()
{
    std::string value;
    if (Base::GetEnvironmentValue("VL_ANALYTICS_WORKFLOW_TESTING", value) && value == "1")
        setSessionMetadata("VL_ANALYTICS_WORKFLOW_TESTING", "1");
}

std::vector<AnalyticsSerialiser *> AnalyticsManager::currentSerialisers()
{
    std::lock_guard<std::mutex> hold(serialisersGuard);
    std::vector<AnalyticsSerialiser *> list;
    list.reserve(serialisers.size());
    for (const std::unique_ptr<AnalyticsSerialiser> &serialiser : serialisers)
        list.push_back(serialiser.get());
    return list;
}

void AnalyticsManager::addSerialiser(std::unique_ptr<AnalyticsSerialiser> serialiser)
{
    std::lock_guard<std::mutex> hold(serialisersGuard);
    serialisers.push_back(std::move(serialiser));
}

void AnalyticsManager::setFrequency(int32_t f)
{
    const int32_t old = frequency.exchange(f);
    uploader.setFrequency(f);
    if (old == 0 && f != 0)
        startUploader();
}

void AnalyticsManager::setSessionMetadata(const std::string &name, const std::string &value)
{
    EachSerialiser(currentSerialisers(),
                   [&](AnalyticsSerialiser &serialiser) { serialiser.setSessionMetadata(name, value); });
}

void AnalyticsManager::addEvent(const AnalyticsEvent &event)
{
    AnalyticsMutexLock hold(mutex);
    events.push_back(event);
}

void AnalyticsManager::queue(const std::string &name, AnalyticsEventType type, const AnalyticsDimensions &dimensions)
{
    AnalyticsMutexLock hold(mutex);
    events.emplace_back(name, type, dimensions);
}

void AnalyticsManager::recordEvent(const std::string &name, const AnalyticsDimensions &dimensions)
{
    queue(name, SINGLE, dimensions);
}

void AnalyticsManager::beginEvent(const std::string &name, const AnalyticsDimensions &dimensions)
{
    queue(name, BEGIN, dimensions);
}

void AnalyticsManager::endEvent(const std::string &name, const AnalyticsDimensions &dimensions)
{
    queue(name, END, dimensions);
}

void AnalyticsManager::flush()
{
    /* Without this, a second flush could take the events queued after a
    ** first one's batch and hand them on before it. */
    std::lock_guard<std::mutex> one(flushGuard);
    std::vector<AnalyticsEvent> batch;
    {
        AnalyticsMutexLock hold(mutex);
        batch.reserve(events.size());
        while (!events.empty()) {
            batch.push_back(std::move(events.front()));
            events.pop_front();
        }
    }
    EachSerialiser(currentSerialisers(), [&](AnalyticsSerialiser &serialiser) { serialiser.writeEvents(batch); });
}

void AnalyticsManager::startThreads()
{
    serialiserThread.start();
    heartbeatThread.start();
    if (frequency.load() != 0)
        startUploader();
}

void AnalyticsManager::stopThreads()
{
    heartbeatThread.stopAndJoin();
    serialiserThread.stopAndJoin();
}

void AnalyticsManager::startUploader()
{
    /* The uploader thread runs at most once per manager. */
    if (!uploaderStarted.exchange(true))
        uploaderThread->start();
}

} // namespace Velmont::Analytics
