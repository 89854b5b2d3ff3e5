/*
 * Builds indexes on a live database, runs independent start steps in parallel and logs their
 * progress. A step passed to runSideBySide gets a handle on a temporary pool, and its begin and
 * end go to the StartProgressLog when one is given. analyseTablesWithNewIndexes compares the
 * catalogue read before the migration with the present one and passes one ANALYZE step per table
 * to runSideBySide, so it has to come after the builds. StartProgressLog owns a thread that wakes
 * each period; the mutex guards the texts it shares with the steps.
 */
#include "models/index_build.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/worker_pool.hpp"

namespace hd::models {

bool indexReady(const db::Catalog& cat, std::string_view name) {
  return cat.indexes.contains(name) && !cat.invalidIndexes.contains(name);
}

// `cat` is a snapshot, not read again here. A caller that dropped and recreated the table since
// then has to pass an empty catalogue, as ensureListSearch does, or the old name would pass for a
// ready index and nothing would be built.
void ensureIndexConcurrently(db::DB& db, const db::Catalog& cat, std::string_view name, const std::string& createSQL) {
  if (indexReady(cat, name)) return;
  if (cat.invalidIndexes.contains(name))
    if (auto r = db.exec(fmt::format("DROP INDEX CONCURRENTLY IF EXISTS {}", name)); !r) {
      // Left as it is: CREATE ... IF NOT EXISTS would keep the invalid one anyway.
      log::warn("migrate: failed to drop invalid index", {{"index", name}, {"error", r.error()}});
      return;
    }
  if (auto r = db.exec(createSQL); !r)
    log::warn("migrate: failed to create index", {{"index", name}, {"error", r.error()}});
}

int startStepWidth() {
  // hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into 1. 6
  // cores give 3, 16 give 4.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1, 4);
}

Status runSideBySide(db::DB& db, std::vector<StartStep> steps, StartProgressLog* progress) {
  if (steps.empty()) return ok();
  // At least 1, since the empty list has returned and startStepWidth() is never below 1, so the
  // division below holds. Two steps on 16 cores give 2, and each gets half the memory instead of a
  // quarter.
  const int width = std::min<int>(startStepWidth(), static_cast<int>(steps.size()));
  // maintenance_work_mem is the bound of one build: divided among the steps, so that side by
  // side they hold what one build may, or at most 64 MB (PostgreSQL's default) each.
  auto setting = db.query("SELECT setting::bigint FROM pg_settings WHERE name = 'maintenance_work_mem'");
  if (!setting) return std::unexpected(setting.error());
  constexpr std::int64_t kLeastKB = 64 * 1024;
  const auto configured = (*setting)[0][0].as<std::int64_t>();
  // In kB, with width 4: a setting of 1048576 gives 262144 each; 65536 gives 65536 each, the
  // floor; 32768 stays 32768, because the outer min never exceeds the server's setting.
  const auto share = std::min(configured, std::max(kLeastKB, configured / width));
  const auto options = fmt::format("{} -c maintenance_work_mem={}kB -c max_parallel_maintenance_workers=0",
                                   db::kSessionOptions, share);
  // Twice the width: a step that reads beside its own open transaction takes a second one.
  auto pool = db::Pool::open(fmt::format("{} options={}", db.pool()->conninfo(), db::quoteConninfoValue(options)),
                             {.maxOpen = 2 * width, .maxIdle = 2 * width, .maxLifetime = std::chrono::hours(24)});
  if (!pool) return std::unexpected(pool.error());
  db::DB own(*pool, db.options());

  std::mutex mu;
  Status first = ok();
  {
    WorkerPool workers(static_cast<std::size_t>(width));
    for (auto& step : steps)
      workers.submit([&, step = std::move(step)] {
        if (progress) progress->running(step.name, step.name);
        const auto began = std::chrono::steady_clock::now();
        auto s = step.run(own);
        if (progress) progress->ended(step.name, std::chrono::steady_clock::now() - began);
        if (!s) {
          std::lock_guard lk(mu);
          // Keeps the failure that ended first in time, which need not be the earliest in the
          // list. Later ones are dropped here, and the remaining steps still run.
          if (first) first = s;
        }
      });
    // The jobs refer to `own`, `mu` and `first`, and `first` is read below without the lock, so
    // they must be over before this point is passed.
    workers.shutdown();
  }
  return first;
}

void analyseTablesWithNewIndexes(db::DB& db, const db::Catalog& before) {
  std::vector<std::string> known(before.indexes.begin(), before.indexes.end());
  // Besides the tables of new indexes, those with an expression index no statistics describe
  // yet: a start stopped between its builds and this step left them so, and the next start
  // finds those indexes known. Such a table is analysed only while it holds rows the index
  // covers (its condition, `true` for a new index or one without).
  auto tables = db.query(
      "SELECT quote_ident(c.relname), c.relname, string_agg(DISTINCT '(' || CASE WHEN i.relname = ANY($1::text[]) "
      "AND x.indpred IS NOT NULL THEN pg_get_expr(x.indpred, x.indrelid) ELSE 'true' END || ')', ' OR ') "
      "FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_class c ON c.oid = x.indrelid "
      "WHERE c.relkind = 'r' AND c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema()) "
      "AND x.indisvalid AND (i.relname <> ALL($1::text[]) OR (x.indexprs IS NOT NULL AND NOT EXISTS "
      "(SELECT 1 FROM pg_stats s WHERE s.schemaname = current_schema() AND s.tablename = i.relname))) "
      "GROUP BY c.relname ORDER BY 2",
      {db::textArray(known)});
  if (!tables) {
    log::warn("migrate: failed to read the tables to analyse", {{"error", tables.error()}});
    return;
  }
  std::vector<StartStep> steps;
  for (const auto& row : *tables)
    steps.push_back({fmt::format("statistics of {}", row[1].c_str()),
                     [table = std::string(row[0].c_str()), name = std::string(row[1].c_str()),
                      covered = std::string(row[2].c_str())](db::DB& db) -> Status {
                       // `table` is already quoted for SQL, while `name` is the plain form for
                       // logs. `covered` joins the conditions with OR, so a single index with the
                       // condition `true` makes any row count.
                       auto held = db.query(fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE {})", table, covered));
                       if (!held || std::string_view((*held)[0][0].c_str()) != "t") return ok();
                       if (auto r = db.exec("ANALYZE " + table); !r)
                         log::warn("migrate: failed to analyse table", {{"table", name}, {"error", r.error()}});
                       // A failed ANALYZE also ends as ok, so the error logged below can only come
                       // from reading the memory setting or opening the pool.
                       return ok();
                     }});
  if (auto s = runSideBySide(db, std::move(steps)); !s)
    log::warn("migrate: failed to analyse the tables", {{"error", s.error()}});
}

// The thread starts inside the initialiser list and uses the mutex, the condition variable and the
// texts at once. That works because thread_ is declared last in the class and so is constructed
// last; keep it there.
StartProgressLog::StartProgressLog(db::DB db, std::chrono::milliseconds period)
    : db_(std::move(db)), period_(period), thread_([this] { run(); }) {}

StartProgressLog::~StartProgressLog() {
  {
    std::lock_guard lk(mu_);
    // Set under the mutex so that the change cannot fall between the thread's check of stop_ and
    // its sleep, where the notify would be lost and the join would last up to a whole period.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StartProgressLog::step(std::string what) {
  std::lock_guard lk(mu_);
  step_ = std::move(what);
}

void StartProgressLog::running(const std::string& key, std::string what) {
  std::lock_guard lk(mu_);
  // Calling again with the same key replaces the text, which is how fill in list_search.cpp shows
  // its row count before each batch.
  running_[key] = std::move(what);
}

void StartProgressLog::ended(const std::string& key, std::chrono::steady_clock::duration took) {
  {
    std::lock_guard lk(mu_);
    running_.erase(key);
  }
  if (took >= period_)
    log::info("migrate: step done",
              {{"step", key}, {"seconds", std::chrono::round<std::chrono::milliseconds>(took).count() / 1000.0}});
}

void StartProgressLog::run() {
  std::unique_lock lk(mu_);
  while (!cv_.wait_for(lk, period_, [this] { return stop_; })) {
    // report() takes mu_ itself, and std::mutex is not recursive. Releasing it also lets steps
    // update their lines while the query runs.
    lk.unlock();
    report();
    lk.lock();
  }
}

void StartProgressLog::report() {
  auto r = db_.query(
      "SELECT i.relname, c.relname, p.phase, p.blocks_done, p.blocks_total, p.tuples_done, p.tuples_total "
      "FROM pg_stat_progress_create_index p JOIN pg_class i ON i.oid = p.index_relid "
      "JOIN pg_class c ON c.oid = p.relid WHERE p.datid = (SELECT oid FROM pg_database WHERE datname = current_database())");
  if (r)
    for (const auto& row : *r)
      log::info("migrate: building index", {{"index", row[0].c_str()},
                                            {"table", row[1].c_str()},
                                            {"phase", row[2].c_str()},
                                            {"blocks_done", row[3].as<std::int64_t>(0)},
                                            {"blocks_total", row[4].as<std::int64_t>(0)},
                                            {"tuples_done", row[5].as<std::int64_t>(0)},
                                            {"tuples_total", row[6].as<std::int64_t>(0)}});
  std::vector<std::string> lines;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, line] : running_) lines.push_back(line);
    // step_ is the fallback for when nothing else shows life: no running step, and no index build
    // found or the query failed.
    if (lines.empty() && (!r || r->empty())) lines.push_back(step_);
  }
  for (const auto& line : lines) log::info("migrate: still working", {{"step", line}});
}

}  // namespace hd::models
