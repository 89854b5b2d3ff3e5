/*
 * Walks a table by keyset: one SQL text serves the whole walk, and only its last parameter, the id
 * to read after, changes between queries. Sweeps run the same walk but note each batch's size
 * before handing it on. The sweep size and its high-water mark are process-wide atomics, relaxed
 * because neither guards other data.
 */
#include "db/id_batches.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace hd::db {

Result<BatchWalk> walkByID(DB& db, std::string_view select, std::string_view idColumn, std::string_view cond,
                           const Params& params, const std::function<Status(const pqxx::result&)>& fn,
                           std::size_t batch) {
  batch = std::max<std::size_t>(batch, 1);
  // The parentheses keep an OR in `cond` from slipping past the id bound. The id takes the next
  // free placeholder: with two params it is $3.
  const std::string sql = fmt::format("{} WHERE ({}) AND {} > ${} ORDER BY {} LIMIT {}", select,
                                      cond.empty() ? "true" : cond, idColumn, params.size() + 1, idColumn, batch);
  BatchWalk walk;
  Params p = params;
  p.emplace_back(std::int64_t{0});
  for (;;) {
    auto rows = db.query(sql, p);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return walk;
    walk.rows += rows->size();
    walk.mostHeld = std::max<std::size_t>(walk.mostHeld, rows->size());
    if (auto st = fn(*rows); !st) return std::unexpected(st.error());
    // A short batch is the last: 2500 rows at 1000 take three queries, and so do 2000, the third
    // one empty.
    if (rows->size() < batch) return walk;
    p.back() = (*rows)[rows->size() - 1][0].as<std::int64_t>();
  }
}

namespace {
std::atomic<std::size_t> sweepRows{0};
std::atomic<std::size_t> sweepHeld{0};
}  // namespace

std::size_t sweepBatch() {
  const std::size_t n = sweepRows.load(std::memory_order_relaxed);
  return n == 0 ? kRowBatch : n;
}
void setSweepBatch(std::size_t rows) { sweepRows.store(rows, std::memory_order_relaxed); }
std::size_t sweepMostHeld() { return sweepHeld.load(std::memory_order_relaxed); }
void resetSweepMostHeld() { sweepHeld.store(0, std::memory_order_relaxed); }

void noteSweepBatch(std::size_t rows) {
  std::size_t seen = sweepHeld.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once another thread has noted as many rows.
  while (rows > seen && !sweepHeld.compare_exchange_weak(seen, rows, std::memory_order_relaxed)) {
  }
}

Result<BatchWalk> walkSweep(DB& db, std::string_view select, std::string_view idColumn, std::string_view cond,
                            const Params& params, const std::function<Status(const pqxx::result&)>& fn) {
  return walkByID(
      db, select, idColumn, cond, params,
      [&](const pqxx::result& rows) {
        noteSweepBatch(rows.size());
        return fn(rows);
      },
      sweepBatch());
}

}  // namespace hd::db
