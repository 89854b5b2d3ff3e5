#include "services/pending_create.hpp"

#include "agent/client.hpp"
#include "core/log.hpp"
#include "models/pending.hpp"

namespace hd::services {

std::chrono::milliseconds pendingCreateSettle() {
  return 3 * agent::timeLimits().shortClass + std::chrono::milliseconds(60'000);
}

Result<std::uint64_t> notePendingCreate(db::DB db, std::string_view kind, std::uint64_t serverID, std::string name,
                                        std::string domain) {
  models::PendingCreate p;
  p.Kind = std::string(kind);
  p.ServerID = serverID;
  p.Name = std::move(name);
  p.Domain = std::move(domain);
  if (auto st = db.insert(p); !st) return failWrap("note pending create", st.error());
  return p.ID;
}

void dropPendingCreate(db::DB db, std::uint64_t id) {
  if (id == 0) return;
  if (auto st = db.remove<models::PendingCreate>(id); !st)
    log::warn("failed to drop a pending create record", {{"id", id}, {"error", st.error()}});
}

void dropPendingCreates(db::DB db, std::string_view kind, std::string_view name) {
  auto st = db.removeWhere<models::PendingCreate>(
      db::where("kind = $1 AND lower(name) = lower($2)", std::string(kind), std::string(name)));
  if (!st) log::warn("failed to drop pending create records", {{"name", name}, {"error", st.error()}});
}

}  // namespace hd::services
