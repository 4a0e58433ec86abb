/*
** The session database: where an analytics session stores its session
** row, named metadata, usage events with their dimensions and the machine
** facts.
**
** AnalyticsSerialiser is the interface the manager writes through;
** AnalyticsSerialiserSQLite its only kind: one SQLCipher 3 database per
** session, "<session identifier>.db" in the analytics folder, encrypted with
** a pass phrase and SQLCipher 3's default cipher settings (so the receiving
** service reads it with the same pass phrase).  The pass phrase is a
** setting, never part of the code: the text of a key file (44 Base64
** characters, the last one "="), handed to SQLCipher through sqlite3_key
** (never pasted into SQL, never logged), its buffer wiped after use.
**
** Beside the database the serialiser keeps "<session identifier>.pid", the
** writing process's ID in decimal, from construction to destruction: the
** uploader leaves alone a database whose process still runs.  Both files
** are created private to the user (0600).  Every SQL statement is fixed
** text; values only ever travel as bound parameters.
**
** Each operation runs under the serialiser's own lock, so several threads
** may call one serialiser: no statement of one operation runs between
** another's BEGIN and COMMIT, or between an insert and its reading of the
** row id.  Every failure throws AnalyticsSerialiserException.
*/
#ifndef BREVIK_ANALYTICS_SERIALISER_H
#define BREVIK_ANALYTICS_SERIALISER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/analyticserrors.h"
#include "analytics/analyticsevent.h"
#include "analytics/machineinfo.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Velmont::Analytics {

class AnalyticsSerialiser {
public:
    virtual ~AnalyticsSerialiser() = default;
    /* One metadata row; a row of the same name is replaced. */
    virtual void setSessionMetadata(const std::string &name, const std::string &value) = 0;
    /* The events, in the given order, with their dimensions, in one transaction. */
    virtual void writeEvents(const std::vector<AnalyticsEvent> &events) = 0;
    virtual void writeMachineInfo(const MachineInfo &info) = 0;
    virtual void writeGPU(const GPUInfo &gpu) = 0;
    virtual void writeMACAddress(const MACAddress &mac) = 0;
};

/* The name of the key file in the resource folder. */
constexpr const char *kDatabaseKeyFileName = "analytics-db.key";

/* The length of a pass phrase: 32 bytes in Base64. */
constexpr size_t kDatabaseKeyLength = 44;

/* True when the size bytes at text are a pass phrase: 44 Base64 characters, the last one "=". */
bool IsDatabaseKeyText(const char *text, size_t size);

/* A pass phrase read from its key file; its bytes are wiped when it goes. */
class DatabaseKey {
public:
    /* Throws AnalyticsSerialiserException "AnalyticsSerialiserSQLite: no database key" unless the file holds one. */
    explicit DatabaseKey(const std::string &path);
    ~DatabaseKey();
    DatabaseKey(const DatabaseKey &) = delete;
    DatabaseKey &operator=(const DatabaseKey &) = delete;

    const char *data() const { return bytes; }

private:
    char bytes[kDatabaseKeyLength + 1] = {};
};

/* What a finished session database turned out to be. */
enum class FinishedDatabase {
    Sound,      /* it reads whole: a session row, every page checked */
    Busy,       /* it cannot be read now (locked, an I/O or memory failure): try later */
    Unreadable, /* not a session database under this pass phrase, or damaged */
};

/*
** Opens a finished session database at path with the pass phrase, which
** rolls back what a writer killed mid-write left in "<path>-journal" (the
** journal then goes), and reads it through: its session table, then a
** check of every page.  message gets SQLite's text, or the check's, for
** anything but Sound.  Nothing is created when path does not exist.
*/
FinishedDatabase CheckFinishedDatabase(const std::string &path, const DatabaseKey &key, std::string &message);

/* The text of events.type for an event type: "SINGLE", "BEGIN", "END", else "". */
const char *EventTypeText(AnalyticsEventType type);

class AnalyticsSerialiserSQLite : public AnalyticsSerialiser {
public:
    /*
    ** Reads the pass phrase from keyFile, creates folder (with its parents)
    ** when missing, writes the .pid file (skipped silently when it cannot
    ** be opened), opens and keys the database, creates the seven tables and
    ** the session row, and prepares the kept statements.  Throws:
    **   "AnalyticsSerialiserSQLite: no database key" when keyFile cannot be
    **       read or holds anything but a pass phrase (nothing written yet);
    **   "Failed to create usage serialisation directory '<folder>'" when the
    **       folder neither exists nor can be made (nothing written yet);
    **   "AnalyticsSerialiserSQLite: " + SQLite's message for a failed call,
    **       among them the creation of a table that exists (a database of
    **       this identifier is there already, which stays as it was, with
    **       its .pid file).  A failure removes the .db (with its journal)
    **       and the .pid file that this construction created, so a failed
    **       start (a full disk, say) leaves nothing a later run would send.
    */
    AnalyticsSerialiserSQLite(const std::string &sessionId, const std::string &applicationName,
                              const std::string &versionString, const std::string &os,
                              const std::string &buildDateTime, const std::string &folder,
                              const std::string &keyFile);
    /* Finalizes the kept statements, closes the database and deletes the .pid file; failures are ignored. */
    ~AnalyticsSerialiserSQLite() override;
    AnalyticsSerialiserSQLite(const AnalyticsSerialiserSQLite &) = delete;
    AnalyticsSerialiserSQLite &operator=(const AnalyticsSerialiserSQLite &) = delete;

    void setSessionMetadata(const std::string &name, const std::string &value) override;
    /*
    ** A failure anywhere in the batch throws after the batch's transaction
    ** was rolled back and the kept statements were reset, so the next batch
    ** is stored; the failed batch is not kept.
    */
    void writeEvents(const std::vector<AnalyticsEvent> &events) override;
    void writeMachineInfo(const MachineInfo &info) override;
    void writeGPU(const GPUInfo &gpu) override;
    void writeMACAddress(const MACAddress &mac) override;

    const std::string &databasePath() const { return dbPath; }
    const std::string &processFilePath() const { return pidPath; }

private:
    struct Finalizer {
        void operator()(sqlite3_stmt *statement) const;
    };
    struct Closer {
        void operator()(sqlite3 *connection) const;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

    /* Construction from the opening of the database on (the files are made). */
    void openDatabase(const DatabaseKey &key);
    [[noreturn]] void fail() const;
    void check(int result) const;
    void execute(const char *sql);
    Statement prepare(const char *sql);
    void bindText(sqlite3_stmt *statement, int position, const std::string &text);
    void bindInt64(sqlite3_stmt *statement, int position, int64_t value);
    void step(sqlite3_stmt *statement);
    /* Clears and resets a kept statement after its row. */
    void recycle(sqlite3_stmt *statement);
    /* After a failure: resets and clears every kept statement, results ignored. */
    void resetKept();

    std::string sessionId;
    std::string applicationName;
    std::string versionString;
    std::string os;
    std::string buildDateTime;
    std::string folder;
    std::string dbPath;
    std::string pidPath;
    std::unique_ptr<sqlite3, Closer> connection;
    /* Declared so that they are finalized metadata first, events last. */
    Statement eventsStatement;
    Statement dimensionsStatement;
    Statement metadataStatement;
    int64_t sessionRowId = 0;
    int32_t open = 0;
    std::mutex mutex;
};

} // namespace Velmont::Analytics

#endif
