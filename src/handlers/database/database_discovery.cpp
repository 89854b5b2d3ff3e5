// Reconciling the rows with what the servers hold: the orphan list, the removal of orphan
// rows (in the panel only) and the adoption of databases whose name tells their customer.
// Servers are asked one after another; one that cannot be reached or listed is passed over.
#include <charconv>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <pqxx/result>

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "db/id_batches.hpp"
#include "handlers/database/database.hpp"
#include "handlers/database/database_common.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/claim.hpp"
#include "services/name_lock.hpp"

namespace hd::handlers {
namespace {

Result<std::vector<models::Server>> discoveryActiveServers(db::DB& d) {
  return d.list<models::Server>(db::where("active = $1", true).orderBy("id ASC"));
}

TimePoint discoveryTime(const pqxx::field& f) {
  if (f.is_null()) return TimePoint{};
  auto t = parseRFC3339(f.c_str());
  return t ? *t : TimePoint{};
}

boost::json::object orphanJSON(const orphanedDBEntry& e) {
  boost::json::object o;
  o.reserve(6);
  o.emplace("id", e.id);
  o.emplace("name", e.name);
  o.emplace("db_user", e.dbUser);
  o.emplace("customer_id", e.customerID);
  o.emplace("customer_name", e.customerName);
  o.emplace("created_at", formatRFC3339UTC(e.createdAt));
  return o;
}

// "c<customer id>_<rest>": the customer id (decimal, leading zeros allowed, not 0) and the
// rest; nullopt for any other name.
std::optional<std::pair<std::uint64_t, std::string_view>> adoptableName(std::string_view name) {
  if (name.empty() || name[0] != 'c') return std::nullopt;
  auto us = name.find('_', 1);
  if (us == std::string_view::npos || us == 1) return std::nullopt;
  std::string_view digits = name.substr(1, us - 1);
  for (char ch : digits)
    if (ch < '0' || ch > '9') return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || id == 0) return std::nullopt;
  return std::pair{id, name.substr(us + 1)};
}

struct discoverySite {
  std::uint64_t subscriptionID = 0;
  std::uint64_t customerID = 0;
};

}  // namespace

Status DatabaseHandler::walkOrphanedDatabases(const CancelToken& cancel, const OrphanBatch& fn,
                                              std::vector<UnlistedServer>* unlisted) {
  auto servers = discoveryActiveServers(db_);
  if (!servers) return failWrap("list servers", servers.error());
  // Only the customers with a site on this server can have a database there.
  static constexpr std::string_view select =
      "SELECT d.id, d.name, d.db_user, d.customer_id, d.created_at, cu.first_name, cu.last_name FROM databases d "
      "LEFT JOIN customers cu ON cu.id = d.customer_id";
  static constexpr std::string_view cond =
      "d.server_id = $1 AND EXISTS (SELECT 1 FROM sites s WHERE s.server_id = $1 AND s.customer_id = d.customer_id)";
  std::vector<orphanedDBEntry> batch;
  for (const auto& s : *servers) {
    if (cancel.cancelled()) break;
    auto client = resolver_->ForServer(s.ID);
    if (!client) {
      log::warn("orphaned-db check: cannot reach server", {{"server_id", s.ID}, {"error", client.error()}});
      continue;
    }
    auto listed = (*client)->ListDatabases(cancel);
    if (!listed) {
      log::warn("orphaned-db check: failed to list from agent", {{"server_id", s.ID}, {"error", listed.error()}});
      continue;
    }
    if (listed->empty() && unlisted) {
      // A server that lists no database at all while rows name it: a fault (a stopped or
      // emptied database server, a broken agent) looks the same as every database gone, and
      // the rows may be all its customers have. They are kept and counted, not taken.
      auto n = db_.query("SELECT count(*) FROM databases d WHERE " + std::string(cond), {s.ID});
      if (!n) return failWrap("count database rows", n.error());
      if (const auto rows = (*n)[0][0].as<std::int64_t>(0); rows > 0) {
        log::warn("orphaned-db check: server lists no database, its rows are kept",
                  {{"server_id", s.ID}, {"rows", rows}});
        unlisted->push_back({s.ID, rows});
      }
      continue;
    }
    std::unordered_set<std::string> present(std::make_move_iterator(listed->begin()),
                                            std::make_move_iterator(listed->end()));
    listed->clear();
    auto walk = db::walkSweep(db_, select, "d.id", cond, {s.ID}, [&](const pqxx::result& rows) -> Status {
      batch.clear();
      for (const auto& r : rows) {
        std::string name = r[1].c_str();
        if (present.contains(name)) continue;
        batch.push_back({r[0].as<std::uint64_t>(), std::move(name), r[2].c_str(), r[3].as<std::uint64_t>(),
                         dbshared::customerName(r[5].is_null() ? "" : r[5].c_str(), r[6].is_null() ? "" : r[6].c_str()),
                         discoveryTime(r[4])});
      }
      if (batch.empty()) return {};
      return fn(batch);
    });
    if (!walk) return std::unexpected(walk.error());
  }
  return {};
}

void DatabaseHandler::AdminOrphanedDatabases(http::Context& c) {
  // Written as each batch is found: the answer is as long as the orphans, the memory a batch.
  http::SuccessListStream out(c);
  bool gone = false;
  auto st = walkOrphanedDatabases(c.Request().cancel, [&](const std::vector<orphanedDBEntry>& batch) -> Status {
    for (const auto& e : batch)
      if (!out.item(boost::json::serialize(orphanJSON(e)))) {
        gone = true;
        return fail("client gone");
      }
    if (!out.flush()) {
      gone = true;
      return fail("client gone");
    }
    return {};
  });
  if (gone) return out.abandon();
  if (!st) {
    if (out.started()) {
      log::error("orphaned-db check failed", {{"error", st.error()}});
      return out.abandon();
    }
    return http::Failure(c, 503, st.error().msg, "unavailable");
  }
  out.end("OK");
}

void DatabaseHandler::AdminSyncDatabases(http::Context& c) {
  boost::json::array names;
  std::vector<UnlistedServer> unlisted;
  std::int64_t deleted = 0;
  std::vector<std::uint64_t> ids;
  auto st = walkOrphanedDatabases(
      c.Request().cancel,
      [&](const std::vector<orphanedDBEntry>& batch) -> Status {
        ids.clear();
        for (const auto& e : batch) {
          log::info("sync databases: removing orphaned panel entry", {{"db", e.name}, {"customer_id", e.customerID}});
          ids.push_back(e.id);
        }
        // Rows only: nothing is dropped on a server. The names answered are those of the rows
        // the statement took, in id order.
        auto gone = db_.query("DELETE FROM databases WHERE id = ANY($1::bigint[]) RETURNING id", {db::idArray(ids)});
        if (!gone) {
          log::error("sync databases: failed to delete orphaned panel entries", {{"error", gone.error()}});
          return {};
        }
        deleted += static_cast<std::int64_t>(gone->size());
        std::unordered_set<std::uint64_t> took;
        for (const auto& r : *gone) took.insert(r[0].as<std::uint64_t>());
        for (const auto& e : batch)
          if (took.contains(e.id)) names.emplace_back(e.name);
        return {};
      },
      &unlisted);
  if (!st && names.empty() && unlisted.empty()) return http::Failure(c, 503, st.error().msg, "unavailable");
  if (!st) log::error("sync databases: stopped", {{"error", st.error()}});
  boost::json::array kept;
  for (const auto& u : unlisted) kept.push_back(boost::json::object{{"server_id", u.serverID}, {"rows", u.rows}});
  boost::json::object data;
  data.emplace("deleted", deleted);
  data.emplace("orphans", std::move(names));
  data.emplace("kept", std::move(kept));
  http::Success(c, 200, std::move(data), "OK");
}

void DatabaseHandler::AdminDiscoverDatabases(http::Context& c) {
  auto servers = discoveryActiveServers(db_);
  if (!servers) return http::Failure(c, 500, servers.error().msg, "failed to list servers");

  // Read once per run; a failed read leaves its lookup empty.
  std::unordered_set<std::string> known;
  if (auto rows = db_.query("SELECT name FROM databases"))
    for (const auto& r : *rows) known.emplace(r[0].c_str());
  std::unordered_set<std::uint64_t> customers;
  if (auto rows = db_.query("SELECT id FROM customers"))
    for (const auto& r : *rows) customers.insert(r[0].as<std::uint64_t>());
  std::unordered_map<std::string, discoverySite> sites;  // by the site id in decimal
  if (auto rows = db_.query("SELECT id, subscription_id, customer_id FROM sites"))
    for (const auto& r : *rows)
      sites.emplace(r[0].c_str(), discoverySite{r[1].is_null() ? 0 : r[1].as<std::uint64_t>(),
                                                 r[2].is_null() ? 0 : r[2].as<std::uint64_t>()});

  boost::json::array adopted;
  boost::json::array skipped;
  for (const auto& s : *servers) {
    auto client = resolver_->ForServer(s.ID);
    if (!client) {
      log::warn("discover-db: cannot reach server", {{"server_id", s.ID}, {"error", client.error()}});
      continue;
    }
    auto listed = (*client)->ListDatabases(c.Request().cancel);
    if (!listed) {
      log::warn("discover-db: failed to list from agent", {{"server_id", s.ID}, {"error", listed.error()}});
      continue;
    }
    for (const auto& name : *listed) {
      if (known.contains(name)) continue;
      auto parsed = adoptableName(name);
      if (!parsed || !customers.contains(parsed->first)) {
        skipped.emplace_back(name);
        continue;
      }
      auto [customerID, rest] = *parsed;
      std::uint64_t subID = 0;
      if (rest.size() >= 2 && rest.starts_with("wp")) {
        auto it = sites.find(std::string(rest.substr(2)));
        // Another customer's site must not lend its subscription: the row would count
        // against that customer's quota.
        if (it != sites.end() && it->second.customerID == customerID) subID = it->second.subscriptionID;
      }
      models::Database row;
      row.CustomerID = customerID;
      row.SubscriptionID = subID;
      row.ServerID = s.ID;
      row.Name = name;
      row.DBUser = name;
      // Under the create routes' key of the name: a create under way ends first, and its
      // row then makes this insert fail as a duplicate.
      services::Claim claim;
      claim.key(services::databaseLockKey(name));
      Status st = claim.run(db_, [&](db::Tx& tx) { return tx.insert(row); });
      if (!st) {
        log::error("discover-db: failed to create panel record", {{"db", name}, {"error", st.error()}});
        skipped.emplace_back(name);
        continue;
      }
      known.insert(name);
      boost::json::object entry;
      entry.emplace("name", name);
      entry.emplace("customer_id", customerID);
      entry.emplace("server_id", s.ID);
      adopted.emplace_back(std::move(entry));
      log::info("discover-db: imported database into panel", {{"db", name}, {"customer_id", customerID}});
    }
  }
  std::size_t imported = adopted.size();
  boost::json::object data;
  data.emplace("imported", imported);
  data.emplace("databases", std::move(adopted));
  data.emplace("skipped", skipped.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(skipped)));
  http::Success(c, 200, std::move(data), fmt::format("{} Datenbank(en) importiert", imported));
}

}  // namespace hd::handlers
