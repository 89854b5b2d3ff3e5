#pragma once
#include "core/config.hpp"
#include "db/pool.hpp"

namespace hd::db {

// Opens the process's database pool (25 open, 5 idle, 5 minutes of life); the first
// connection is made here, so an unreachable server fails at once.
Result<PoolPtr> connectDB(const Config& cfg);

}  // namespace hd::db
