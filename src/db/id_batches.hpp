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

}  // namespace hd::db
