// Orphaned Linux users: names no site of the server bears any more, found by the agents of
// all active servers, and their removal on request. The panel's share is each server's list
// of its sites' names, read for that server alone just before its agent is asked, a batch
// at a time straight into the request's text (so a call holds one server's names once, as
// the text it sends, and nothing else), and the refusal to remove a name any site bears.
#include <algorithm>
#include <expected>

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <pqxx/result>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "handlers/system/system.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"

namespace hd::handlers {

struct orphanCleanupRequest {
  std::uint64_t ServerID = 0;
  std::string Username;
};
HD_BINDING(orphanCleanupRequest, (ServerID, "server_id", "required"), (Username, "username", "required"))

namespace {

namespace json = boost::json;

// Neither an unread list of names (the agents would take every user for an orphan) nor an
// unread usage count may let the work go on.
void orphansDBFailure(http::Context& c, std::string_view what, const Error& err) {
  log::error(what, {{"error", err}});
  http::Failure(c, 500, "internal server error", "An unexpected error occurred");
}

using KnownText = std::expected<agent::wire::CheckedText, agent::wire::ValueRefused>;

// Every Linux user name in use on a server as the request's text, in name order, read a batch
// after the last name through the index (server_id, linux_username) and written before the
// next batch is read. A site without a server is served by the default agent, the first
// active server's: its user lives there and is no orphan of it. Linux user names are unique,
// so the two ranges never share a name.
Result<KnownText> knownUsernames(db::DB& db, std::uint64_t serverID, bool isDefault) {
  const std::string sql = fmt::format(
      "SELECT u FROM ((SELECT linux_username AS u FROM sites WHERE server_id = $1 AND linux_username > $3 "
      "ORDER BY linux_username LIMIT {0}) UNION ALL (SELECT linux_username FROM sites WHERE $2 AND server_id = 0 "
      "AND linux_username > $3 ORDER BY linux_username LIMIT {0})) n ORDER BY u LIMIT {0}",
      kOrphanNameBatch);
  auto text = agent::ListOrphansRequest::knownUsernamesText();
  db::Params p{serverID, isDefault, std::string()};
  for (;;) {
    auto rows = db.query(sql, p);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& r : *rows) text.add(std::string_view(r[0].c_str(), r[0].size()));
    if (rows->size() < kOrphanNameBatch) break;
    p.back() = (*rows)[rows->size() - 1][0].as<std::string>();
  }
  return std::move(text).finish();
}

}  // namespace

void SystemHandler::ListOrphans(http::Context& c) {
  if (!resolver_) return http::Failure(c, 503, "no_resolver", "Agent-Resolver nicht verfügbar");
  auto servers = db_.list<models::Server>(db::where("active = $1", true).orderBy("id ASC"));
  if (!servers) return orphansDBFailure(c, "failed to read the active servers", servers.error());

  json::array out;
  for (const auto& s : *servers) {
    auto known = knownUsernames(db_, s.ID, s.ID == servers->front().ID);
    if (!known) return orphansDBFailure(c, "failed to read the Linux user names in use", known.error());

    json::object e;
    e["server_id"] = s.ID;
    e["hostname"] = s.Hostname;
    auto client = resolver_->ForServerRow(s);
    // A name that does not fit a Linux user's kind is refused before the agent is asked.
    auto list = [&]() -> Result<std::vector<agent::OrphanEntry>> {
      if (!*known) return std::unexpected(agent::valueRefusal(known->error().field, known->error().why));
      return (*client)->ListOrphans(c.Request().cancel, std::move(**known));
    };
    if (!client || !*client) {
      e["orphans"] = nullptr;
      e["error"] = "agent nicht erreichbar";
    } else if (auto found = list(); !found) {
      log::warn("orphan scan failed", {{"server_id", s.ID}, {"hostname", s.Hostname}, {"error", found.error()}});
      e["orphans"] = nullptr;
      e["error"] = found.error().msg;
    } else {
      // Byte order: an upper-case name sorts before any lower-case one.
      std::ranges::sort(*found, [](const auto& a, const auto& b) { return a.Username < b.Username; });
      auto enc = agent::wire::encode(*found);
      e["orphans"] = enc ? std::move(*enc) : json::value(json::array());
    }
    out.emplace_back(std::move(e));
  }
  http::Success(c, 200, std::move(out), "OK");
}

void SystemHandler::CleanupOrphan(http::Context& c) {
  orphanCleanupRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Invalid request body");
  auto inUse = db_.count<models::Site>(db::where("linux_username = $1", req.Username));
  if (!inUse) return orphansDBFailure(c, "failed to count the sites of a Linux user", inUse.error());
  if (*inUse > 0)
    return http::Failure(c, 409, "still_in_use", "Username ist noch einer aktiven Site zugeordnet — nicht entfernen.");
  if (!resolver_) return http::Failure(c, 503, "no_resolver", "Agent-Resolver nicht verfügbar");
  auto client = resolver_->ForServer(req.ServerID);
  if (!client || !*client) return http::Failure(c, 502, "agent_unreachable", "Agent nicht erreichbar");
  if (auto st = (*client)->CleanupOrphan(c.Request().cancel, req.Username); !st) {
    log::error("orphan cleanup failed", {{"server_id", req.ServerID}, {"username", req.Username}, {"error", st.error()}});
    return http::Failure(c, 502, st.error().msg, "Cleanup fehlgeschlagen");
  }
  log::info("orphan cleaned", {{"server_id", req.ServerID}, {"username", req.Username}});
  http::Success(c, 200, json::object{{"username", req.Username}, {"server_id", req.ServerID}}, "Entfernt");
}

}  // namespace hd::handlers
