#pragma once
#include "core/config.hpp"
#include "db/pool.hpp"

namespace hd::db {

// The process's pool: 25 open, 5 idle, 5 minutes of life.
inline constexpr PoolLimits kProcessPoolLimits{25, 5, std::chrono::minutes(5)};

// Opens the process's database pool; the first connection is made here, so an unreachable
// server fails at once.
Result<PoolPtr> connectDB(const Config& cfg);

}  // namespace hd::db
