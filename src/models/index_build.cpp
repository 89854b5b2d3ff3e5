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

}  // namespace hd::models
