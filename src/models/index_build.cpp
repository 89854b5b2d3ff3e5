#include "models/index_build.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace hd::models {

bool indexReady(const db::Catalog& cat, std::string_view name) {
  return cat.indexes.contains(name) && !cat.invalidIndexes.contains(name);
}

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

void analyseTablesWithNewIndexes(db::DB& db, const db::Catalog& before) {
  std::vector<std::string> known(before.indexes.begin(), before.indexes.end());
  auto tables = db.query(
      "SELECT DISTINCT quote_ident(c.relname), c.relname FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
      "JOIN pg_class c ON c.oid = x.indrelid "
      "WHERE c.relkind = 'r' AND c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema()) "
      "AND x.indisvalid AND i.relname <> ALL($1::text[]) ORDER BY 2",
      {db::textArray(known)});
  if (!tables) {
    log::warn("migrate: failed to read the tables to analyse", {{"error", tables.error()}});
    return;
  }
  for (const auto& row : *tables) {
    const std::string table = row[0].c_str();
    auto held = db.query(fmt::format("SELECT EXISTS (SELECT 1 FROM {})", table));
    if (!held || std::string_view((*held)[0][0].c_str()) != "t") continue;
    if (auto r = db.exec("ANALYZE " + table); !r)
      log::warn("migrate: failed to analyse table", {{"table", row[1].c_str()}, {"error", r.error()}});
  }
}

StartProgressLog::StartProgressLog(db::DB db, std::chrono::milliseconds period)
    : db_(std::move(db)), period_(period), thread_([this] { run(); }) {}

StartProgressLog::~StartProgressLog() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StartProgressLog::step(std::string what) {
  std::lock_guard lk(mu_);
  step_ = std::move(what);
}

void StartProgressLog::run() {
  std::unique_lock lk(mu_);
  while (!cv_.wait_for(lk, period_, [this] { return stop_; })) {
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
  if (r && !r->empty()) {
    for (const auto& row : *r)
      log::info("migrate: building index", {{"index", row[0].c_str()},
                                            {"table", row[1].c_str()},
                                            {"phase", row[2].c_str()},
                                            {"blocks_done", row[3].as<std::int64_t>(0)},
                                            {"blocks_total", row[4].as<std::int64_t>(0)},
                                            {"tuples_done", row[5].as<std::int64_t>(0)},
                                            {"tuples_total", row[6].as<std::int64_t>(0)}});
    return;
  }
  std::string step;
  {
    std::lock_guard lk(mu_);
    step = step_;
  }
  log::info("migrate: still working", {{"step", step}});
}

}  // namespace hd::models
