#include "db/connect.hpp"

namespace hd::db {

Result<PoolPtr> connectDB(const Config& cfg) {
  auto pool = Pool::open(conninfo(cfg), PoolLimits{25, 5, std::chrono::minutes(5)});
  if (!pool) return failWrap("open database", pool.error());
  return *pool;
}

}  // namespace hd::db
