// A walk over many rows a batch at a time by id, so a worker holds one batch whatever the
// table's size.
#pragma once
#include <cstddef>
#include <functional>
#include <string_view>

#include <pqxx/result>

#include "core/error.hpp"
#include "db/db.hpp"

namespace hd::db {

inline constexpr std::size_t kRowBatch = 1000;

// What a walk read: its rows, and the most it held at once.
struct BatchWalk {
  std::size_t rows = 0;
  std::size_t mostHeld = 0;
};

// The rows of "<select> WHERE (<cond>)" in `idColumn` order, read `batch` at a time after the
// last id handed on, each batch passed to `fn` before the next is read. `select` selects the
// id first ("SELECT s.id, ... FROM subscriptions s JOIN ..."); `cond` may use $1..$n of
// `params` (empty: every row). A failed read or a failing `fn` ends the walk with its error.
Result<BatchWalk> walkByID(DB& db, std::string_view select, std::string_view idColumn, std::string_view cond,
                           const Params& params, const std::function<Status(const pqxx::result&)>& fn,
                           std::size_t batch = kRowBatch);

// The administrators' sweeps over every row (scans, zone repairs, the orphan list) walk at
// `sweepBatch()` rows a batch (kRowBatch; tests set a small one, 0 puts it back); the most
// rows one of their batches held is noted for tests (`sweepMostHeld`, `resetSweepMostHeld`).
std::size_t sweepBatch();
void setSweepBatch(std::size_t rows);
std::size_t sweepMostHeld();
void resetSweepMostHeld();
// walkByID at sweepBatch(), its batches noted in sweepMostHeld().
Result<BatchWalk> walkSweep(DB& db, std::string_view select, std::string_view idColumn, std::string_view cond,
                            const Params& params, const std::function<Status(const pqxx::result&)>& fn);
// Notes a batch a sweep read otherwise (a page of a bounded sweep).
void noteSweepBatch(std::size_t rows);

}  // namespace hd::db
