// Session database batches beside plain SQLite: a batch of events with three
// dimensions each written by the encrypted serialiser (kept statements, one
// transaction, SQLCipher 3's page encryption and HMAC), against the same
// rows through SQLite's own interface into an unencrypted database of the
// same schema (statements prepared once, one transaction).  Both databases
// lie in /dev/shm, so the disk's syncs do not hide the work.  Argument:
// events per batch.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "analytics/serialiser.h"

namespace {

using namespace Velmont::Analytics;

// A throw-away pass phrase for the benchmark's own database.
const std::string kKey = std::string(43, 'b') + "=";

std::string Scratch(const char *name) { return "/dev/shm/orvan-analyticsdb-" + std::to_string(getpid()) + name; }

std::vector<AnalyticsEvent> Batch(int64_t count) {
  std::vector<AnalyticsEvent> batch;
  for (int64_t i = 0; i < count; i++) {
    batch.emplace_back("Render", SINGLE,
                       AnalyticsDimensions{{"frame", std::to_string(i)}, {"pass", "beauty"}, {"renderer", "bucket"}});
    batch.back().setKey("RENDER");
  }
  return batch;
}

void BM_SerialiserWriteEvents(benchmark::State &state) {
  const std::string folder = Scratch("-cipher"), key = Scratch("-key");
  FILE *f = fopen(key.c_str(), "wb");
  fputs(kKey.c_str(), f);
  fclose(f);
  const std::vector<AnalyticsEvent> batch = Batch(state.range(0));
  {
    AnalyticsSerialiserSQLite serialiser("Bench", "bench", "1", "linux", "now", folder, key);
    for (auto _ : state)
      serialiser.writeEvents(batch);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    unlink(serialiser.databasePath().c_str());
  }
  unlink(key.c_str());
  rmdir(folder.c_str());
}

void BM_PlainSQLiteWriteEvents(benchmark::State &state) {
  const std::string path = Scratch("-plain.db");
  sqlite3 *db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, key TEXT, type TEXT, "
               "timestamp INTEGER);"
               "CREATE TABLE event_dimensions (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id INTEGER, name TEXT, "
               "value TEXT);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *events = nullptr, *dimensions = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events (id, name, key, type, timestamp) VALUES (NULL, ?, ?, ?, ?)", -1,
                     &events, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO event_dimensions (id, event_id, name, value) VALUES (NULL, ?, ?, ?)", -1,
                     &dimensions, nullptr);
  const std::vector<AnalyticsEvent> batch = Batch(state.range(0));
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const AnalyticsEvent &e : batch) {
      const std::string name = e.name(), key = e.key();
      sqlite3_bind_text(events, 1, name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(events, 2, key.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(events, 3, "SINGLE", -1, SQLITE_STATIC);
      sqlite3_bind_int64(events, 4, e.timestamp());
      sqlite3_step(events);
      sqlite3_reset(events);
      const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
      const AnalyticsDimensions d = e.dimensions();
      for (const auto &entry : d) {
        sqlite3_bind_int64(dimensions, 1, id);
        sqlite3_bind_text(dimensions, 2, entry.first.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(dimensions, 3, entry.second.c_str(), -1, SQLITE_STATIC);
        sqlite3_step(dimensions);
        sqlite3_reset(dimensions);
      }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  sqlite3_finalize(events);
  sqlite3_finalize(dimensions);
  sqlite3_close(db);
  unlink(path.c_str());
}

BENCHMARK(BM_SerialiserWriteEvents)->Arg(10)->Arg(1000);
BENCHMARK(BM_PlainSQLiteWriteEvents)->Arg(10)->Arg(1000);

}  // namespace
