/*
** The uploader of finished session databases.
**
** Every run leaves its database in the analytics folder.  The uploader
** sends those of earlier runs whose process has ended, in two steps: a GET
** to the upload-signing service ("<base>?size=<bytes>") answers with a
** pre-signed storage address, and a PUT sends the whole file there; a sent
** database is deleted with its .pid file.  Uploads are made at most as often
** as the frequency asks (1 every run, 2 daily, 3 weekly, 0 and any other
** value never), timed by the creation of the marker ".last_upload", which
** is made afresh before every attempt.  The size limit deletes the oldest
** waiting databases while they add up to more than 188,743,680 bytes.
**
** A database is in use, and left alone by both, while its .pid file names a
** running process.  The run's own database is never touched.  Before it is
** sent, a finished database is opened once with the pass phrase (from the
** key file): SQLite rolls back what a writer killed mid-write left in
** "<name>.db-journal", so what is sent is the last committed state.  A
** database that does not read as a session database is dropped (with its
** journal and .pid file) and one line goes to the analytics log; without a
** pass phrase nothing is sent.  A journal goes with its database: it is
** deleted with it and counts towards the size limit.  Failures of the two
** steps never leave the uploader: an attempt that fails is tried again at
** once, three attempts in all, and a database that fails them stays for a
** later run.
**
** The uploader runs on one thread; the frequency may be changed and a stop
** requested from another while it runs.  After a stop no further request
** is made (the one in flight ends within the request factory's stall
** limits).
*/
#ifndef BREVIK_ANALYTICS_UPLOADER_H
#define BREVIK_ANALYTICS_UPLOADER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "analytics/analyticserrors.h"
#include "analytics/http.h"

namespace Velmont::Analytics {

/* The address of the upload-signing service; "VL_ANALYTICS_UPLOAD_REQUEST_URL" replaces it whole. */
constexpr const char *kDefaultUploadRequestURL = "https://analytics.orvan.invalid/v1";

/* The most bytes of waiting databases the folder keeps: 180 MiB. */
constexpr int64_t kUploadFolderLimit = 188743680;

/* Where the analytics' few lines go (one line, no line end); null keeps them. */
using AnalyticsLogFunction = void (*)(const char *line);
void SetAnalyticsLog(AnalyticsLogFunction log);
void AnalyticsLog(const std::string &line);

/* A waiting database, as the size limit sees it. */
struct DatabaseFileInfo {
    std::string path;
    int64_t size = 0;    /* bytes, 0 when unreadable */
    int64_t created = 0; /* seconds since 1970-01-01 00:00 UTC, 0 when unreadable */
    /* The part of a second, which orders databases made within one second. */
    int64_t createdNanoseconds = 0;
};

/*
** The number a .pid file's text starts with (blanks first allowed, then
** an optional sign and decimal digits, as strtol reads it); -1 when no
** number begins it, and also for one beyond 64 bits.
*/
int64_t ParseProcessFileNumber(const char *text, size_t size);

/* The state letter of a process status line ("<pid> (<name>) <state> ..."), 0 when there is none. */
char ProcessStateLetter(const char *text, size_t size);

/*
** True when pid names a running process: above 0 and at most INT_MAX (no
** other value is ever given to the system), the process exists (it may be
** another user's) and it is not a zombie.
*/
bool IsProcessRunning(int64_t pid);

class AnalyticsUploader {
public:
    /* keyFile: the pass phrase of the databases (kDatabaseKeyFileName). */
    AnalyticsUploader(const std::string &sessionId, const std::string &folder, int32_t frequency,
                      const HTTP::RequestFactory &requestFactory, const std::string &keyFile);

    /* The next uploadIfDue() uses it. */
    void setFrequency(int32_t frequency) { this->frequency.store(frequency); }
    int32_t getFrequency() const { return frequency.load(); }
    /* The clock the due test reads (seconds since 1970); the system's by default. */
    void setClock(std::function<int64_t()> now) { clock = std::move(now); }
    /* No request is made after this (from any thread); the running step ends early. */
    void requestStop() { stopping.store(true); }

    /* Sends the waiting databases when the frequency says an upload is due. */
    void uploadIfDue();
    /* Deletes the oldest waiting databases while they add up to more than kUploadFolderLimit bytes. */
    void enforceSizeLimit();

    /* One attempt at one database; false when either step failed (its message is dropped). */
    bool uploadDatabase(const std::string &path);
    /*
    ** The pre-signed address for the database at path.  Throws
    ** RequestForPreSignedURLFailed with the HTTP failure's message, with
    ** "Failed to parse upload request response (<parser message>)", with
    ** the reply's message when it carries an error, or with its reason when
    ** it does not allow the upload.
    */
    std::string requestPreSignedURL(const std::string &path);
    /*
    ** Puts the whole file at path to url; only status 200 succeeds.  Throws
    ** AnalyticsUploadFailed with the HTTP failure's message, with "Failed to
    ** parse S3 response (<parser message>)", or with the storage error's
    ** Message.
    */
    void putDatabase(const std::string &path, const std::string &url);

    /* The paths of the other runs' databases that are not in use, in listing order. */
    std::vector<std::string> waitingDatabases() const;
    /* The .pid file of a database: its path up to the last ".", plus ".pid"; empty without a ".". */
    static std::string processFilePath(const std::string &databasePath);
    /* SQLite's journal of a database: its path plus "-journal". */
    static std::string journalPath(const std::string &databasePath);
    /* True while the database's .pid file names a running process. */
    static bool isInUse(const std::string &databasePath);

    /* The marker's path. */
    std::string markerPath() const;

private:
    /* Due with period seconds: without a marker one is made and the answer is no. */
    bool isDue(int64_t period);
    /* Deletes the marker if there is one and makes it again, empty. */
    void recordAttempt();
    /* Sends one database (three attempts) and deletes it, its journal and its .pid file once sent. */
    void send(const std::string &path);

    std::string sessionId;
    std::string folder;
    std::atomic<int32_t> frequency;
    HTTP::RequestFactory requestFactory;
    std::string keyFile;
    std::function<int64_t()> clock;
    std::atomic<bool> stopping{false};
};

} // namespace Velmont::Analytics

#endif
