/*
** The SQLCipher session database.
*/
#include "analytics/serialiser.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <sqlite3.h>

#include <velmont/base/files.h>
#include <velmont/base/osutils.h>

namespace Velmont::Analytics {

namespace {

const char *const kSchema[] = {
    "CREATE TABLE session (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, application_name TEXT, "
    "version_string TEXT, os TEXT, build_datetime TEXT)",
    "CREATE TABLE session_metadata (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER, name TEXT UNIQUE, "
    "value TEXT)",
    "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, key TEXT, type TEXT, timestamp INTEGER)",
    "CREATE TABLE event_dimensions (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id INTEGER, name TEXT, value TEXT)",
    "CREATE TABLE machine_info (id INTEGER PRIMARY KEY AUTOINCREMENT, os TEXT, os_version TEXT, model TEXT, "
    "ram INTEGER)",
    "CREATE TABLE gpus (id INTEGER PRIMARY KEY AUTOINCREMENT, model TEXT, opengl TEXT, ram INTEGER, driver TEXT)",
    "CREATE TABLE mac_addresses (id INTEGER PRIMARY KEY AUTOINCREMENT, mac_address TEXT)",
};

const char kSessionInsert[] =
    "INSERT INTO session (id, session_id, application_name, version_string, os, build_datetime) "
    "VALUES (NULL, :session_id, :application_name, :version_string, :os, :build_datetime)";
const char kMetadataInsert[] =
    "INSERT OR REPLACE INTO session_metadata (id, session_id, name, value) VALUES (NULL, :session_id, :name, :value)";
const char kEventInsert[] =
    "INSERT INTO events (id, name, key, type, timestamp) VALUES (NULL, :name, :key, :type, :timestamp)";
const char kDimensionInsert[] =
    "INSERT INTO event_dimensions (id, event_id, name, value) VALUES (NULL, :event_id, :name, :value)";
const char kMachineInsert[] =
    "INSERT INTO machine_info (id, os, os_version, model, ram) VALUES (NULL, :os, :os_version, :model, :ram)";
const char kGPUInsert[] =
    "INSERT INTO gpus (id, model, opengl, ram, driver) VALUES (NULL, :model, :opengl, :ram, :driver)";
const char kMACInsert[] = "INSERT INTO mac_addresses (id, mac_address) VALUES (NULL, :mac_address)";

bool IsBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

/* Creates path private to the user unless it exists; true when this call made it. */
bool CreatePrivateFile(const std::string &path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false; /* there already, or a failure the opening that follows reports */
    ::close(fd);
    return true;
}

/*
** Writes the process ID in decimal, no sign, no line end; skipped when the
** file cannot be opened.  True when this call made the file.
*/
bool WriteProcessFile(const std::string &path)
{
    bool made = true;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return false;
    const std::string text = std::to_string(Base::CurrentProcessId());
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += (size_t)n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(fd);
    return made;
}

/* Closes an SQLite connection when it goes. */
struct ConnectionCloser {
    void operator()(sqlite3 *connection) const { sqlite3_close_v2(connection); }
};

int CountRows(void *count, int columns, char **values, char **)
{
    if (columns > 0 && values[0])
        *static_cast<long long *>(count) = atoll(values[0]);
    return 0;
}

int FirstText(void *text, int columns, char **values, char **)
{
    std::string &first = *static_cast<std::string *>(text);
    if (first.empty() && columns > 0)
        first = values[0] ? values[0] : "";
    return 0;
}

} // namespace

DatabaseKey::DatabaseKey(const std::string &path)
{
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    if (fd >= 0) {
        /* One byte more than a pass phrase: a longer file is refused. */
        while (got < sizeof bytes) {
            ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
            if (n > 0)
                got += (size_t)n;
            else if (n == 0 || errno != EINTR)
                break;
        }
        ::close(fd);
    }
    if (!IsDatabaseKeyText(bytes, got)) {
        explicit_bzero(bytes, sizeof bytes);
        throw AnalyticsSerialiserException("AnalyticsSerialiserSQLite: no database key");
    }
}

DatabaseKey::~DatabaseKey()
{
    explicit_bzero(bytes, sizeof bytes);
}

FinishedDatabase CheckFinishedDatabase(const std::string &path, const DatabaseKey &key, std::string &message)
{
    sqlite3 *handle = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, ConnectionCloser> connection(handle);
    if (!handle) {
        message = "out of memory";
        return FinishedDatabase::Busy;
    }
    long long sessions = 0;
    std::string check;
    if (result == SQLITE_OK)
        result = sqlite3_key(handle, key.data(), (int)kDatabaseKeyLength);
    /* The first read takes the journal: a hot one is rolled back and deleted. */
    if (result == SQLITE_OK)
        result = sqlite3_exec(handle, "SELECT count(*) FROM session", CountRows, &sessions, nullptr);
    if (result == SQLITE_OK)
        result = sqlite3_exec(handle, "PRAGMA quick_check", FirstText, &check, nullptr);
    if (result != SQLITE_OK) {
        message = sqlite3_errmsg(handle);
        switch (result & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_ERROR:
        case SQLITE_SCHEMA:
        case SQLITE_FORMAT:
        case SQLITE_EMPTY: return FinishedDatabase::Unreadable;
        default: return FinishedDatabase::Busy;
        }
    }
    if (sessions < 1) {
        message = "no session row";
        return FinishedDatabase::Unreadable;
    }
    if (check != "ok") {
        message = check;
        return FinishedDatabase::Unreadable;
    }
    return FinishedDatabase::Sound;
}

bool IsDatabaseKeyText(const char *text, size_t size)
{
    if (size != kDatabaseKeyLength || text[size - 1] != '=')
        return false;
    for (size_t i = 0; i + 1 < size; i++)
        if (!IsBase64Character(text[i]))
            return false;
    return true;
}

const char *EventTypeText(AnalyticsEventType type)
{
    switch (type) {
    case SINGLE: return "SINGLE";
    case BEGIN: return "BEGIN";
    case END: return "END";
    default: return "";
    }
}

void AnalyticsSerialiserSQLite::Finalizer::operator()(sqlite3_stmt *statement) const
{
    sqlite3_finalize(statement);
}

void AnalyticsSerialiserSQLite::Closer::operator()(sqlite3 *connection) const
{
    sqlite3_close_v2(connection);
}

AnalyticsSerialiserSQLite::AnalyticsSerialiserSQLite(const std::string &sessionId, const std::string &applicationName,
                                                     const std::string &versionString, const std::string &os,
                                                     const std::string &buildDateTime, const std::string &folder,
                                                     const std::string &keyFile)
    : sessionId(sessionId), applicationName(applicationName), versionString(versionString), os(os),
      buildDateTime(buildDateTime), folder(folder)
{
    const DatabaseKey key(keyFile);
    if (!Base::PathExists(folder) && !Base::CreateDirectories(folder, 0700))
        throw AnalyticsSerialiserException("Failed to create usage serialisation directory '" + folder + "'");
    dbPath = Base::JoinPath(folder, sessionId) + ".db";
    pidPath = Base::JoinPath(folder, sessionId) + ".pid";
    const bool madeProcessFile = WriteProcessFile(pidPath);
    const bool madeDatabase = CreatePrivateFile(dbPath);
    try {
        openDatabase(key);
    } catch (const AnalyticsSerialiserException &) {
        /* What this start made goes, so that no later run sends it. */
        metadataStatement.reset();
        eventsStatement.reset();
        dimensionsStatement.reset();
        connection.reset();
        if (madeDatabase) {
            Base::RemoveFile(dbPath + "-journal");
            Base::RemoveFile(dbPath);
        }
        if (madeProcessFile)
            Base::RemoveFile(pidPath);
        throw;
    }
}

void AnalyticsSerialiserSQLite::openDatabase(const DatabaseKey &key)
{
    sqlite3 *handle = nullptr;
    int result = sqlite3_open_v2(dbPath.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    connection.reset(handle);
    if (!handle)
        throw AnalyticsSerialiserException("AnalyticsSerialiserSQLite: out of memory");
    check(result);
    check(sqlite3_key(handle, key.data(), (int)kDatabaseKeyLength));
    for (const char *statement : kSchema)
        execute(statement);

    Statement insert = prepare(kSessionInsert);
    bindText(insert.get(), 1, sessionId);
    bindText(insert.get(), 2, applicationName);
    bindText(insert.get(), 3, versionString);
    bindText(insert.get(), 4, os);
    bindText(insert.get(), 5, buildDateTime);
    step(insert.get());
    sessionRowId = sqlite3_last_insert_rowid(handle);
    if (sessionRowId == 0)
        fail();
    check(sqlite3_finalize(insert.release()));

    metadataStatement = prepare(kMetadataInsert);
    eventsStatement = prepare(kEventInsert);
    dimensionsStatement = prepare(kDimensionInsert);
    open = 1;
}

AnalyticsSerialiserSQLite::~AnalyticsSerialiserSQLite()
{
    if (open != 1)
        return;
    metadataStatement.reset();
    dimensionsStatement.reset();
    eventsStatement.reset();
    connection.reset();
    Base::RemoveFile(pidPath);
}

void AnalyticsSerialiserSQLite::fail() const
{
    const char *message = connection ? sqlite3_errmsg(connection.get()) : "out of memory";
    throw AnalyticsSerialiserException(std::string("AnalyticsSerialiserSQLite: ") + message);
}

void AnalyticsSerialiserSQLite::check(int result) const
{
    if (result != SQLITE_OK)
        fail();
}

void AnalyticsSerialiserSQLite::execute(const char *sql)
{
    check(sqlite3_exec(connection.get(), sql, nullptr, nullptr, nullptr));
}

AnalyticsSerialiserSQLite::Statement AnalyticsSerialiserSQLite::prepare(const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    int result = sqlite3_prepare_v2(connection.get(), sql, -1, &statement, nullptr);
    Statement held(statement);
    check(result);
    return held;
}

void AnalyticsSerialiserSQLite::bindText(sqlite3_stmt *statement, int position, const std::string &text)
{
    /* The caller keeps text alive until the statement has stepped. */
    check(sqlite3_bind_text(statement, position, text.c_str(), -1, SQLITE_STATIC));
}

void AnalyticsSerialiserSQLite::bindInt64(sqlite3_stmt *statement, int position, int64_t value)
{
    check(sqlite3_bind_int64(statement, position, (sqlite3_int64)value));
}

void AnalyticsSerialiserSQLite::step(sqlite3_stmt *statement)
{
    int result = sqlite3_step(statement);
    if (result != SQLITE_OK && result != SQLITE_DONE)
        fail();
}

void AnalyticsSerialiserSQLite::recycle(sqlite3_stmt *statement)
{
    check(sqlite3_clear_bindings(statement));
    check(sqlite3_reset(statement));
}

void AnalyticsSerialiserSQLite::resetKept()
{
    for (sqlite3_stmt *statement : {metadataStatement.get(), eventsStatement.get(), dimensionsStatement.get()}) {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
}

void AnalyticsSerialiserSQLite::setSessionMetadata(const std::string &name, const std::string &value)
{
    std::lock_guard<std::mutex> hold(mutex);
    try {
        bindInt64(metadataStatement.get(), 1, sessionRowId);
        bindText(metadataStatement.get(), 2, name);
        bindText(metadataStatement.get(), 3, value);
        step(metadataStatement.get());
        recycle(metadataStatement.get());
    } catch (const AnalyticsSerialiserException &) {
        resetKept();
        throw;
    }
}

void AnalyticsSerialiserSQLite::writeEvents(const std::vector<AnalyticsEvent> &events)
{
    std::lock_guard<std::mutex> hold(mutex);
    if (open != 1)
        return;
    execute("BEGIN TRANSACTION");
    try {
        sqlite3_stmt *insert = eventsStatement.get();
        sqlite3_stmt *dimension = dimensionsStatement.get();
        for (const AnalyticsEvent &event : events) {
            const std::string name = event.name();
            const std::string key = event.key();
            const std::string type = EventTypeText(event.type());
            bindText(insert, 1, name);
            bindText(insert, 2, key);
            bindText(insert, 3, type);
            bindInt64(insert, 4, event.timestamp());
            step(insert);
            const int64_t eventId = sqlite3_last_insert_rowid(connection.get());
            if (eventId == 0)
                fail();
            /* The map keeps its names in ascending byte order. */
            const AnalyticsDimensions dimensions = event.dimensions();
            for (const auto &entry : dimensions) {
                bindInt64(dimension, 1, eventId);
                bindText(dimension, 2, entry.first);
                bindText(dimension, 3, entry.second);
                step(dimension);
                recycle(dimension);
            }
            recycle(insert);
        }
        execute("COMMIT TRANSACTION");
    } catch (const AnalyticsSerialiserException &) {
        /* Leave nothing open behind, or every later BEGIN would fail too. */
        resetKept();
        sqlite3_exec(connection.get(), "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
        throw;
    }
}

void AnalyticsSerialiserSQLite::writeMachineInfo(const MachineInfo &info)
{
    std::lock_guard<std::mutex> hold(mutex);
    const std::string osName = info.os(), osVersion = info.osVersion(), model = info.model();
    Statement insert = prepare(kMachineInsert);
    bindText(insert.get(), 1, osName);
    bindText(insert.get(), 2, osVersion);
    bindText(insert.get(), 3, model);
    bindInt64(insert.get(), 4, (int64_t)info.ram());
    step(insert.get());
    check(sqlite3_finalize(insert.release()));
}

void AnalyticsSerialiserSQLite::writeGPU(const GPUInfo &gpu)
{
    std::lock_guard<std::mutex> hold(mutex);
    const std::string model = gpu.model(), opengl = gpu.opengl(), driver = gpu.driver();
    Statement insert = prepare(kGPUInsert);
    bindText(insert.get(), 1, model);
    bindText(insert.get(), 2, opengl);
    bindInt64(insert.get(), 3, gpu.ram());
    bindText(insert.get(), 4, driver);
    step(insert.get());
    check(sqlite3_finalize(insert.release()));
}

void AnalyticsSerialiserSQLite::writeMACAddress(const MACAddress &mac)
{
    std::lock_guard<std::mutex> hold(mutex);
    /* Only the digest is stored, never the address. */
    const std::string digest = mac.digest();
    Statement insert = prepare(kMACInsert);
    bindText(insert.get(), 1, digest);
    step(insert.get());
    check(sqlite3_finalize(insert.release()));
}

} // namespace Velmont::Analytics
