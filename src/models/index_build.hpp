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
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "db/schema.hpp"

namespace hd::models {

// Whether the catalogue holds the index `name`, valid.
bool indexReady(const db::Catalog& cat, std::string_view name);

// Builds the index `name` with `createSQL` ("CREATE INDEX CONCURRENTLY IF NOT EXISTS <name>
// ...") unless the catalogue holds it valid; an invalid one is dropped first. A failure is
// logged, not returned: the reads it serves answer the same without it, only slower.
void ensureIndexConcurrently(db::DB& db, const db::Catalog& cat, std::string_view name, const std::string& createSQL);

// An index the start builds CONCURRENTLY on `table` when missing (ensureIndexConcurrently).
struct StartIndex {
  std::string table, name, sql;
};

class StartProgressLog;

// A step of the start that may run beside others: `run` gets a handle on the steps' own
// connections; its progress lines name it by `name` (it may replace its line's text).
struct StartStep {
  std::string name;
  std::function<Status(db::DB&)> run;
};

// How many steps of the start run side by side: half the cores, at most 4, at least 1.
int startStepWidth();

// Runs `steps` side by side, at most startStepWidth() at once, in the order given, so the
// start takes about its longest step instead of their sum. They run on a pool of their own
// (closed on return) whose sessions build indexes with no parallel workers of PostgreSQL's
// and with maintenance_work_mem at the server's setting divided among them (at least 64 MB
// each, never more than the setting): the builds side by side hold at most the larger of the
// setting and 64 MB a step (4 steps: 256 MB with PostgreSQL's default). Their progress
// lines name each step. Every step runs (they are independent: what one left undone the next
// start finishes); returns the first failure.
// The caller gives only steps whose locks cannot wait for each other in a cycle: a build
// CONCURRENTLY waits for every transaction holding an older snapshot, so it must not run
// beside a statement that holds one while it waits for a lock of the build's table (a
// trigger created on that table, a plain CREATE INDEX of it).
Status runSideBySide(db::DB& db, std::vector<StartStep> steps, StartProgressLog* progress = nullptr);

// ANALYZE of every table holding rows that has an index `before` (the catalogue read when
// the migration began) did not: whatever step built it, the schema's, a concurrent build or
// a unique one; and of every table holding rows an expression index covers that no
// statistics describe yet (a start stopped before this step built it); the tables side by
// side (runSideBySide). Tables without rows are left to
// autovacuum (an analysed empty table is planned as empty until it is analysed again).
// Failures are logged.
void analyseTablesWithNewIndexes(db::DB& db, const db::Catalog& before);

// While it lives, logs every `period` what PostgreSQL is building for this database (an
// index: its name, table, phase, blocks and tuples done of their totals) and a line for each
// step running side by side (runSideBySide), or, when neither, the step the start is at: a
// first start over millions of rows takes minutes before it serves.
class StartProgressLog {
 public:
  explicit StartProgressLog(db::DB db, std::chrono::milliseconds period = std::chrono::seconds(5));
  ~StartProgressLog();
  StartProgressLog(const StartProgressLog&) = delete;
  StartProgressLog& operator=(const StartProgressLog&) = delete;
  // The step named in a line when no index is being built and no step runs beside others.
  void step(std::string what);
  // The line of the step `key` running beside others, until ended(key); a step that ran a
  // period or longer logs its end with its time.
  void running(const std::string& key, std::string what);
  void ended(const std::string& key, std::chrono::steady_clock::duration took);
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
  std::map<std::string, std::string, std::less<>> running_;  // key -> its line
  std::thread thread_;
};

}  // namespace hd::models
