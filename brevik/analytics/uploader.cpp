/*
** The uploader: the due test and its marker, the listing of waiting
** databases, the two upload steps and the size limit.
*/
#include "analytics/uploader.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <velmont/base/files.h>
#include <velmont/base/osutils.h>

#include "analytics/replyparsers.h"
#include "analytics/serialiser.h"

namespace Velmont::Analytics {

namespace {

const int kAttempts = 3;
const int64_t kDay = 86400;
const int64_t kWeek = 604800;

/* Up to limit bytes of the file at path; empty when it cannot be read. */
std::string ReadSmallFile(const std::string &path, size_t limit)
{
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return text;
    text.resize(limit);
    size_t got = 0;
    while (got < limit) {
        ssize_t n = ::read(fd, text.data() + got, limit - got);
        if (n > 0)
            got += (size_t)n;
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fd);
    text.resize(got);
    return text;
}

/* The size in bytes of a 64-bit status query, 0 when it fails. */
int64_t FileSize64(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : 0;
}

/* The creation time of path (its birth, else its last change of content); false when unreadable. */
bool CreationTime(const std::string &path, int64_t *seconds, int64_t *nanoseconds)
{
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0)
        return false;
    const struct statx_timestamp &t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    *seconds = t.tv_sec;
    *nanoseconds = t.tv_nsec;
    return true;
}

bool EndsWith(const std::string &text, const char *end)
{
    const size_t n = strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

std::atomic<AnalyticsLogFunction> analyticsLog{nullptr};

/* Removes path, trying up to three times; true at the first success. */
bool RemoveWithRetries(const std::string &path)
{
    for (int i = 0; i < kAttempts; i++)
        if (Base::RemoveFile(path))
            return true;
    return false;
}

} // namespace

void SetAnalyticsLog(AnalyticsLogFunction log)
{
    analyticsLog.store(log);
}

void AnalyticsLog(const std::string &line)
{
    if (AnalyticsLogFunction log = analyticsLog.load())
        log(line.c_str());
}

int64_t ParseProcessFileNumber(const char *text, size_t size)
{
    /* strtoll needs a terminated text; a number needs no more than these bytes. */
    char buffer[64];
    size_t n = std::min(size, sizeof buffer - 1);
    memcpy(buffer, text, n);
    buffer[n] = 0;
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(buffer, &end, 10);
    if (end == buffer || errno == ERANGE)
        return -1;
    return (int64_t)value;
}

char ProcessStateLetter(const char *text, size_t size)
{
    /* The name may hold blanks and parentheses: the state follows the last ") ". */
    for (size_t i = size; i-- > 0;) {
        if (text[i] == ')') {
            if (i + 2 < size && text[i + 1] == ' ')
                return text[i + 2];
            return 0;
        }
    }
    return 0;
}

bool IsProcessRunning(int64_t pid)
{
    /* kill(0, ...) and kill(-n, ...) address process groups, kill(-1, ...) every process. */
    if (pid <= 0 || pid > INT_MAX)
        return false;
    if (kill((pid_t)pid, 0) != 0 && errno != EPERM)
        return false;
    const std::string status = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", 1024);
    return ProcessStateLetter(status.data(), status.size()) != 'Z';
}

AnalyticsUploader::AnalyticsUploader(const std::string &sessionId, const std::string &folder, int32_t frequency,
                                     const HTTP::RequestFactory &requestFactory, const std::string &keyFile)
    : sessionId(sessionId), folder(folder), frequency(frequency), requestFactory(requestFactory), keyFile(keyFile),
      clock([] { return (int64_t)time(nullptr); })
{
}

std::string AnalyticsUploader::markerPath() const
{
    return Base::AppendPathSeparator(folder) + ".last_upload";
}

void AnalyticsUploader::recordAttempt()
{
    const std::string marker = markerPath();
    if (Base::PathExists(marker))
        Base::RemoveFile(marker);
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

bool AnalyticsUploader::isDue(int64_t period)
{
    const std::string marker = markerPath();
    if (!Base::PathExists(marker)) {
        recordAttempt();
        return false;
    }
    int64_t created = 0, fraction = 0;
    if (!CreationTime(marker, &created, &fraction))
        created = 0;
    /* Unsigned, so that a marker made in the future counts as due. */
    return (uint64_t)(clock() - created) > (uint64_t)period;
}

void AnalyticsUploader::uploadIfDue()
{
    switch (frequency.load()) {
    case 1: break;
    case 2:
        if (!isDue(kDay))
            return;
        break;
    case 3:
        if (!isDue(kWeek))
            return;
        break;
    default: return;
    }
    recordAttempt();
    std::unique_ptr<DatabaseKey> key;
    try {
        key = std::make_unique<DatabaseKey>(keyFile);
    } catch (const AnalyticsSerialiserException &) {
        /* Without the pass phrase no database can be checked: none is sent. */
        return;
    }
    for (const std::string &path : waitingDatabases()) {
        if (stopping.load())
            return;
        std::string why;
        switch (CheckFinishedDatabase(path, *key, why)) {
        case FinishedDatabase::Sound: send(path); break;
        case FinishedDatabase::Busy: break; /* for a later run */
        case FinishedDatabase::Unreadable:
            AnalyticsLog("usage_stats: dropped the session database '" + path + "', which cannot be read (" + why +
                         ")");
            Base::RemoveFile(journalPath(path));
            Base::RemoveFile(processFilePath(path));
            Base::RemoveFile(path);
            break;
        }
    }
}

void AnalyticsUploader::send(const std::string &path)
{
    bool sent = false;
    for (int i = 0; i < kAttempts && !sent; i++) {
        if (stopping.load())
            return;
        sent = uploadDatabase(path);
    }
    if (!sent)
        return;
    if (Base::PathExists(path))
        RemoveWithRetries(processFilePath(path));
    if (Base::PathExists(path)) {
        RemoveWithRetries(journalPath(path));
        RemoveWithRetries(path);
    }
}

void AnalyticsUploader::enforceSizeLimit()
{
    std::vector<DatabaseFileInfo> databases;
    int64_t total = 0;
    for (const std::string &path : waitingDatabases()) {
        DatabaseFileInfo info;
        info.path = path;
        /* A journal is part of its database's room. */
        info.size = FileSize64(path) + FileSize64(journalPath(path));
        if (!CreationTime(path, &info.created, &info.createdNanoseconds))
            info.created = info.createdNanoseconds = 0;
        total += info.size;
        databases.push_back(std::move(info));
    }
    if (total <= kUploadFolderLimit)
        return;
    std::sort(databases.begin(), databases.end(), [](const DatabaseFileInfo &a, const DatabaseFileInfo &b) {
        return a.created != b.created ? a.created < b.created : a.createdNanoseconds < b.createdNanoseconds;
    });
    for (const DatabaseFileInfo &info : databases) {
        if (total <= kUploadFolderLimit)
            break;
        Base::RemoveFile(info.path);
        Base::RemoveFile(journalPath(info.path));
        Base::RemoveFile(processFilePath(info.path));
        total -= info.size;
    }
}

bool AnalyticsUploader::uploadDatabase(const std::string &path)
{
    try {
        const std::string url = requestPreSignedURL(path);
        putDatabase(path, url);
        return true;
    } catch (const RequestForPreSignedURLFailed &) {
        return false;
    } catch (const AnalyticsUploadFailed &) {
        return false;
    }
}

std::string AnalyticsUploader::requestPreSignedURL(const std::string &path)
{
    std::string base = kDefaultUploadRequestURL;
    Base::GetEnvironmentValue("VL_ANALYTICS_UPLOAD_REQUEST_URL", base);
    const std::string address = base + "?size=" + std::to_string(FileSize64(path));
    std::string body;
    try {
        HTTP::GETRequest request = requestFactory.createGET(address);
        /* The reply's status is not looked at: its body says what happened. */
        body = request.perform().body().toString();
    } catch (const HTTP::Exception &e) {
        throw RequestForPreSignedURLFailed(e.what());
    } catch (const HTTP::CURLException &e) {
        throw RequestForPreSignedURLFailed(e.what());
    }
    AnalyticsUploadRequestResponse reply;
    try {
        reply = AnalyticsUploadRequestResponseParser().parse(body);
    } catch (const AnalyticsUploadRequestResponseParserException &e) {
        throw RequestForPreSignedURLFailed(std::string("Failed to parse upload request response (") + e.what() + ")");
    }
    if (reply.error())
        throw RequestForPreSignedURLFailed(reply.message());
    if (!reply.allowed())
        throw RequestForPreSignedURLFailed(reply.reason());
    return reply.url();
}

void AnalyticsUploader::putDatabase(const std::string &path, const std::string &url)
{
    int32_t status;
    std::string body;
    try {
        HTTP::PUTRequest request = requestFactory.createPUT(url);
        request.setBodyFromFile(path);
        HTTP::Response response = request.perform();
        status = response.status();
        body = response.body().toString();
    } catch (const HTTP::Exception &e) {
        throw AnalyticsUploadFailed(e.what());
    } catch (const HTTP::CURLException &e) {
        throw AnalyticsUploadFailed(e.what());
    }
    if (status == 200)
        return;
    S3ErrorResponse error;
    try {
        error = S3ErrorResponseParser().parse(body);
    } catch (const S3ErrorResponseParserException &e) {
        throw AnalyticsUploadFailed(std::string("Failed to parse S3 response (") + e.what() + ")");
    }
    throw AnalyticsUploadFailed(error.Message());
}

std::string AnalyticsUploader::processFilePath(const std::string &databasePath)
{
    const size_t dot = databasePath.rfind('.');
    if (dot == std::string::npos)
        return std::string();
    return databasePath.substr(0, dot) + ".pid";
}

std::string AnalyticsUploader::journalPath(const std::string &databasePath)
{
    return databasePath + "-journal";
}

bool AnalyticsUploader::isInUse(const std::string &databasePath)
{
    const std::string pidFile = processFilePath(databasePath);
    if (pidFile.empty() || !Base::PathExists(pidFile))
        return false;
    const std::string text = ReadSmallFile(pidFile, 64);
    return IsProcessRunning(ParseProcessFileNumber(text.data(), text.size()));
}

std::vector<std::string> AnalyticsUploader::waitingDatabases() const
{
    std::vector<std::string> names, waiting;
    Base::ListFiles(folder, names);
    const std::string own = sessionId + ".db";
    for (const std::string &name : names) {
        if (name == own || !EndsWith(name, ".db"))
            continue;
        const std::string path = Base::JoinPath(folder, name);
        if (!isInUse(path))
            waiting.push_back(path);
    }
    return waiting;
}

} // namespace Velmont::Analytics
