/*
 * Opens the pool from the configuration under kProcessPoolLimits, giving failures context.
 */
#include "db/connect.hpp"

namespace hd::db {

Result<PoolPtr> connectDB(const Config& cfg) {
  auto pool = Pool::open(conninfo(cfg), kProcessPoolLimits);
  if (!pool) return failWrap("open database", pool.error());
  return *pool;
}

}  // namespace hd::db
