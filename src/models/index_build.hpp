// Indexes created on a live database. Each is built with CREATE INDEX CONCURRENTLY, one
// statement outside any transaction: the table takes inserts, updates and deletes during the
// build (which reads the table twice and waits for the transactions already writing it),
// where a plain CREATE INDEX holds a SHARE lock that stops every write for the whole build.
// A build that was interrupted (a stop, a failure) leaves the index invalid: the next start
// drops it (CONCURRENTLY too) and builds it again.
//
// Unique indexes that guard the data are not built this way: an interrupted build would leave
// an invalid unique index that still refuses duplicates, and a rebuild opens a window without
// the rule.
//
// A table that got an index is analysed before the server serves: PostgreSQL gathers the
// statistics of an expression index (lower(name), reverse(...)) only when it analyses the
// table, and without them it prices a lookup through the index above a scan of every row
// until autovacuum happens to come by.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "db/db.hpp"
#include "db/schema.hpp"

namespace hd::models {

// Whether the catalogue holds the index `name`, valid.
bool indexReady(const db::Catalog& cat, std::string_view name);

// Builds the index `name` with `createSQL` ("CREATE INDEX CONCURRENTLY IF NOT EXISTS <name>
// ...") unless the catalogue holds it valid; an invalid one is dropped first. A failure is
// logged, not returned: the reads it serves answer the same without it, only slower.
void ensureIndexConcurrently(db::DB& db, const db::Catalog& cat, std::string_view name, const std::string& createSQL);

// ANALYZE of every table holding rows that has an index `before` (the catalogue read when
// the migration began) did not: whatever step built it, the schema's, a concurrent build or
// a unique one. Tables without rows are left to autovacuum (an analysed empty table is
// planned as empty until it is analysed again). Failures are logged.
void analyseTablesWithNewIndexes(db::DB& db, const db::Catalog& before);

// While it lives, logs every `period` what PostgreSQL is building for this database (an
// index: its name, table, phase, blocks and tuples done of their totals), or else the step
// the start is at: a first start over millions of rows takes minutes before it serves.
class StartProgressLog {
 public:
  explicit StartProgressLog(db::DB db, std::chrono::milliseconds period = std::chrono::seconds(5));
  ~StartProgressLog();
  StartProgressLog(const StartProgressLog&) = delete;
  StartProgressLog& operator=(const StartProgressLog&) = delete;
  // The step named in a line when no index is being built.
  void step(std::string what);
  // Logs the line now, as each period does.
  void report();

 private:
  void run();

  db::DB db_;
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::string step_;
  std::thread thread_;
};

}  // namespace hd::models
