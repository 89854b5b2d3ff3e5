#include "services/pending_create.hpp"

#include <fmt/format.h>
#include <pqxx/result>

#include "agent/client.hpp"
#include "agent/refusal.hpp"
#include "core/log.hpp"
#include "models/hosting.hpp"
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

Status removeLeftoverSites(db::Tx& tx, db::DB db, const CancelToken& cancel, const std::string& domain,
                           const std::function<agent::ClientPtr(std::uint64_t)>& agentFor) {
  // Under the domain's claim no create of it is under way: every record of the domain
  // belongs to one that ended, and one whose user no row bears never committed.
  auto rows = tx.query(
      "SELECT p.id, p.server_id, p.name FROM pending_creates p WHERE p.kind = $1 AND lower(p.domain) = lower($2)"
      " AND NOT EXISTS (SELECT 1 FROM sites s WHERE lower(s.linux_username) = lower(p.name))"
      " AND NOT EXISTS (SELECT 1 FROM subscriptions u WHERE u.linux_username <> ''"
      " AND lower(u.linux_username) = lower(p.name)) ORDER BY p.id",
      {std::string(kPendingSite), domain});
  if (!rows) return failWrap("read pending creates", rows.error());
  for (const auto& r : *rows) {
    const auto id = r[0].as<std::uint64_t>();
    const auto serverID = r[1].as<std::uint64_t>();
    const auto user = r[2].as<std::string>();
    if (auto server = tx.find<models::Server>(serverID); !server && server.error().is(db::kNotFound)) {
      // The server left the panel with everything on it: nothing to remove any more.
      log::warn("pending site create of a removed server dropped", {{"domain", domain}, {"username", user}, {"server_id", serverID}});
      dropPendingCreate(db, id);
      continue;
    }
    auto client = agentFor(serverID);
    if (!client) return fail(fmt::format("{}: server {} unreachable", kLeftoverSiteRemains, serverID),
                             std::string(kLeftoverSiteRemains));
    // The FTP login of the same name goes with it, as in the undo; it may never have been made.
    (void)client->DeleteFTPAccount(cancel, user);
    if (auto st = client->DeleteSite(cancel, user); !st) {
      auto refusal = agent::refusalOf(st.error());
      if (!refusal || refusal->status != 404) {
        log::error("leftover site of a killed create not removed",
                   {{"domain", domain}, {"username", user}, {"server_id", serverID}, {"error", st.error()}});
        return fail(fmt::format("{}: {}", kLeftoverSiteRemains, st.error().msg), std::string(kLeftoverSiteRemains));
      }
    }
    log::warn("leftover site of a killed create removed", {{"domain", domain}, {"username", user}, {"server_id", serverID}});
    dropPendingCreate(db, id);
  }
  // Records whose user a row bears: the server stopped between the commit and the drop.
  auto stale = db.query(
      "DELETE FROM pending_creates p WHERE p.kind = $1 AND lower(p.domain) = lower($2)"
      " AND (EXISTS (SELECT 1 FROM sites s WHERE lower(s.linux_username) = lower(p.name))"
      " OR EXISTS (SELECT 1 FROM subscriptions u WHERE u.linux_username <> '' AND lower(u.linux_username) = lower(p.name)))",
      {std::string(kPendingSite), domain});
  if (!stale) log::warn("failed to drop settled pending creates", {{"domain", domain}, {"error", stale.error()}});
  return ok();
}

}  // namespace hd::services
