// Mailboxes the agents may hold without a row. The agent API lists no mailboxes, so they are
// found through the records mailbox creates wrote before their agent call without a row
// (services/pending_create.hpp; today's creates hold their row pending and the settle
// removes what a killed one left): one that stayed and whose address no row holds belongs to
// a create that never committed. The panel's share, as for orphaned Linux users: the list,
// and the removal on request under the address's lock, never of an address a row holds.
#include <map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "handlers/email/email.hpp"
#include "handlers/email/email_common.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/pending.hpp"
#include "services/claim.hpp"
#include "services/name_lock.hpp"
#include "services/pending_create.hpp"

namespace hd::handlers {

struct leftoverMailboxCleanupRequest {
  std::uint64_t ServerID = 0;
  std::string Email;
};
HD_BINDING(leftoverMailboxCleanupRequest, (ServerID, "server_id", "required"), (Email, "email", "required"))

namespace {

namespace json = boost::json;

// Records of mailbox creates that can no longer be under way and whose address no row holds.
constexpr std::string_view kLeftoverMailboxCondition =
    "kind = $1 AND row_id = 0 AND created_at < $2 AND NOT EXISTS (SELECT 1 FROM mailboxes m WHERE lower(m.email) = lower(name))";

TimePoint leftoverMailboxCutoff() { return hd::now() - services::pendingCreateSettle(); }

}  // namespace

void EmailHandler::ListLeftoverMailboxes(http::Context& c) {
  auto records = db_.list<models::PendingCreate>(
      db::where(std::string(kLeftoverMailboxCondition), std::string(services::kPendingMailbox), leftoverMailboxCutoff())
          .orderBy("server_id ASC, name ASC, id ASC"));
  if (!records) {
    log::error("failed to read pending mailbox creates", {{"error", records.error()}});
    return emailshared::internalError(c);
  }
  auto servers = db_.list<models::Server>(db::all().orderBy("id ASC"));
  if (!servers) {
    log::error("failed to read the servers", {{"error", servers.error()}});
    return emailshared::internalError(c);
  }
  std::map<std::uint64_t, std::string> hostnames;
  for (const auto& s : *servers) hostnames[s.ID] = s.Hostname;

  // One entry per server, each address once (with its oldest record).
  json::array out;
  std::uint64_t current = 0;
  std::string lastName;
  for (const auto& r : *records) {
    if (out.empty() || r.ServerID != current) {
      current = r.ServerID;
      lastName.clear();
      auto host = hostnames.find(r.ServerID);
      out.emplace_back(json::object{{"server_id", r.ServerID},
                                    {"hostname", host == hostnames.end() ? std::string() : host->second},
                                    {"orphans", json::array()}});
    }
    if (r.Name == lastName) continue;
    lastName = r.Name;
    out.back().as_object()["orphans"].as_array().emplace_back(
        json::object{{"email", r.Name}, {"domain", r.Domain}, {"created_at", formatRFC3339UTC(r.CreatedAt)}});
  }
  http::Success(c, 200, std::move(out), "OK");
}

void EmailHandler::CleanupLeftoverMailbox(http::Context& c) {
  leftoverMailboxCleanupRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Invalid request body");
  const std::string email = toLowerASCII(trimSpace(req.Email));
  // The create routes' key of the address: a create of it under way (in this process or
  // another) ends first, and then its row refuses the removal. The records are taken in that
  // short transaction and the agent is called with nothing held: a create of the address
  // meanwhile waits for the removal (`refuseLeftoverRemoval`), and a server killed during
  // the call leaves the taken records to the settle, which removes the mailbox the same way.
  std::string domain;
  services::Claim claim;
  claim.key(services::mailboxLockKey(email));
  auto taken = claim.run(db_, [&](db::Tx& tx) -> Status {
    auto held = tx.count<models::Mailbox>(db::where("lower(email) = lower($1)", email));
    if (!held) return std::unexpected(held.error());
    if (*held > 0) {
      http::Failure(c, 409, "still_in_use", "Die Adresse gehört einem Postfach — nicht entfernen.");
      return std::unexpected(services::claimAnswered());
    }
    auto records = tx.list<models::PendingCreate>(
        db::where(std::string(kLeftoverMailboxCondition) + " AND server_id = $3 AND lower(name) = lower($4)",
                  std::string(services::kPendingMailbox), leftoverMailboxCutoff(), req.ServerID, email));
    if (!records) return std::unexpected(records.error());
    if (records->empty()) {
      http::Failure(c, 404, "not_found", "Kein verwaistes Postfach dieser Adresse");
      return std::unexpected(services::claimAnswered());
    }
    domain = records->front().Domain;
    auto took = services::takeLeftoverRecords(tx, services::kPendingMailbox, req.ServerID, email);
    if (!took) return std::unexpected(took.error());
    if (*took == 0) {
      // Another removal of the address is under way, or one a killed server left to the settle.
      http::Busy(c);
      return std::unexpected(services::claimAnswered());
    }
    return ok();
  });
  if (!taken) {
    if (taken.error().is(services::kClaimAnswered)) return;
    log::error("leftover mailbox cleanup failed", {{"email", email}, {"error", taken.error()}});
    return emailshared::internalError(c);
  }
  const auto ours = db::where("kind = $1 AND server_id = $2 AND lower(name) = lower($3) AND row_id = 0",
                              std::string(services::kPendingMailbox), req.ServerID, email);
  // The removal follows the mailbox deletion's rule: the domain's mail agent, else the gateway.
  if (auto st = deprovisionMailboxWith(c.Request().cancel, resolveDomainIDByName(domain), email); !st) {
    log::error("leftover mailbox cleanup failed", {{"server_id", req.ServerID}, {"email", email}, {"error", st.error()}});
    // Listed again for another try.
    if (auto back = db_.updateColumnsWhere<models::PendingCreate>(ours, {{"settle_at", db::Expr("NULL")}}); !back)
      log::warn("failed to give back leftover mailbox records", {{"email", email}, {"error", back.error()}});
    return http::Failure(c, 502, st.error().msg, "Cleanup fehlgeschlagen");
  }
  if (auto dropped = db_.removeWhere<models::PendingCreate>(ours); !dropped) {
    // Taken, they stay out of the list; the settle finds the mailbox gone and drops them.
    log::error("leftover mailbox cleanup failed", {{"email", email}, {"error", dropped.error()}});
    return emailshared::internalError(c);
  }
  log::info("leftover mailbox cleaned", {{"server_id", req.ServerID}, {"email", email}});
  http::Success(c, 200, json::object{{"email", email}, {"server_id", req.ServerID}}, "Entfernt");
}

}  // namespace hd::handlers
