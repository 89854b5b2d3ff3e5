/*
 * Serves the pool of IP addresses: a filtered list, manual create, partial update, removal, and an
 * import of what the agents of the active servers report. The handlers work straight on the
 * database handle and keep no state between requests; only detection also needs the agent
 * resolver, which is set after construction. Create and update first bind the body to a request
 * struct, then copy it into the model that is stored and answered. Detection goes server by
 * server, and one that fails is logged and skipped so that the others are still asked.
 */
#include "handlers/ip_address/ip_address.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <pqxx/result>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/hosting.hpp"

namespace hd::handlers {

// Body of a create. An empty type is stored as "shared", and a comment left out is stored as empty
// text.
struct ipCreateRequest {
  std::uint64_t ServerID = 0;
  std::string Address;
  std::string Type;
  std::string Comment;
};
HD_BINDING(ipCreateRequest, (ServerID, "server_id", "required"), (Address, "address", "required"),
           (Type, "type", ""), (Comment, "comment", ""))

struct ipUpdateRequest {
  // For address and type, empty text means "not sent", so an update can replace them but cannot
  // blank them.
  std::string Address;
  std::string Type;
  std::optional<std::string> Comment;
  std::optional<bool> Active;
  std::optional<std::uint64_t> ResellerID;
  std::optional<std::uint64_t> SubscriptionID;
};
HD_BINDING(ipUpdateRequest, (Address, "address", ""), (Type, "type", ""), (Comment, "comment", ""),
           (Active, "active", ""), (ResellerID, "reseller_id", ""), (SubscriptionID, "subscription_id", ""))

namespace {

namespace json = boost::json;

// Folds ASCII letters only: "Server_ID" equals "server_id", while bytes outside A-Z must match
// exactly. The length test comes first because the loop indexes `b` by the length of `a`.
bool ipSameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// Whether the body names `key` at all (null included), matched as the binding matches keys.
bool ipBodyHas(const json::object& body, std::string_view key) {
  for (const auto& kv : body)
    if (ipSameKey(kv.key(), key)) return true;
  return false;
}

}  // namespace

void IPAddressHandler::List(http::Context& c) {
  std::string cond;
  db::Params params;
  // Adds one equality for a query parameter that is present and not empty. The value is bound, and
  // its placeholder number is the parameter count after the push, so the push must come before the
  // format. Both filters give `server_id::text = $1 AND type::text = $2`; type alone gives
  // `type::text = $1`. The column is put into the SQL as it stands, so it has to be a constant of
  // the code.
  auto addFilter = [&](std::string_view column, std::string_view param) {
    auto v = c.GetQuery(param);
    if (!v || v->empty()) return;
    params.emplace_back(*v);
    // Compared as text, a server_id such as "abc" simply matches no row; compared as a number it
    // would fail the statement and end in a 500.
    cond += fmt::format("{}{}::text = ${}", cond.empty() ? "" : " AND ", column, params.size());
  };
  addFilter("server_id", "server_id");
  addFilter("type", "type");
  auto rows = db_.list<models::IPAddress>(db::Query{cond, params, "id ASC"});
  if (!rows) return http::Failure(c, 500, "db error", "");

  // The names beside each entry: one read of the servers and one of the subscriptions the
  // list references, never a whole table and never a query per entry.
  std::vector<std::uint64_t> serverIDs, subIDs;
  for (const auto& ip : *rows) {
    serverIDs.push_back(ip.ServerID);
    if (ip.SubscriptionID) subIDs.push_back(*ip.SubscriptionID);
  }
  // Sorting has to come first, since `std::unique` drops only neighbouring repeats: 3, 1, 3
  // becomes 1, 3, 3 and then 1, 3.
  auto ipDistinct = [](std::vector<std::uint64_t>& ids) {
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  };
  ipDistinct(serverIDs);
  ipDistinct(subIDs);
  std::unordered_map<std::uint64_t, std::string> serverNames, subNames;
  // A failed name lookup is not an error of the list: the map stays empty and the entries go out
  // with an empty name.
  if (!serverIDs.empty()) {
    if (auto r = db_.query("SELECT id, name FROM servers WHERE id = ANY($1::bigint[])", {db::idArray(serverIDs)}))
      for (const auto& row : *r) serverNames.emplace(row[0].as<std::uint64_t>(), row[1].as<std::string>());
  }
  if (!subIDs.empty()) {
    if (auto r = db_.query("SELECT id, main_domain FROM subscriptions WHERE id = ANY($1::bigint[])",
                           {db::idArray(subIDs)}))
      for (const auto& row : *r) subNames.emplace(row[0].as<std::uint64_t>(), row[1].as<std::string>());
  }

  json::array out;
  out.reserve(rows->size());
  for (const auto& ip : *rows) {
    json::object o = db::toJSON(ip);
    o.reserve(o.size() + 2);
    auto s = serverNames.find(ip.ServerID);
    o["server_name"] = s != serverNames.end() ? s->second : "";
    std::string subName;
    if (ip.SubscriptionID)
      if (auto it = subNames.find(*ip.SubscriptionID); it != subNames.end()) subName = it->second;
    o["subscription_name"] = subName;
    out.emplace_back(std::move(o));
  }
  http::Success(c, 200, std::move(out), "OK");
}

void IPAddressHandler::Create(http::Context& c) {
  ipCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  models::IPAddress ip;
  ip.ServerID = req.ServerID;
  ip.Address = req.Address;
  ip.Type = req.Type.empty() ? "shared" : req.Type;
  ip.Comment = req.Comment;
  ip.Active = true;
  if (auto st = db_.insert(ip); !st) {
    log::error("failed to create IP address", {{"error", st.error()}});
    return http::Failure(c, 500, "db error", "");
  }
  log::info("IP address created", {{"id", ip.ID}, {"address", ip.Address}, {"type", ip.Type}});
  http::Success(c, 201, db::toJSON(ip), "IP-Adresse erstellt");
}

void IPAddressHandler::Update(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto ip = db_.find<models::IPAddress>(*id);
  if (!ip) return http::Failure(c, 404, "not found", "");
  ipUpdateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  // The body is parsed a second time because the bound struct shows nullopt both for a null and
  // for a key left out. With `{"comment": null}` the comment becomes empty, with `{}` it stays as
  // it was.
  boost::system::error_code ec;
  json::value raw = json::parse(c.Body(), ec);
  const json::object empty;
  // When this parse yields no object, no key counts as sent and the three clearable fields keep
  // their values.
  const json::object& body = !ec && raw.is_object() ? raw.as_object() : empty;

  if (!req.Address.empty()) ip->Address = req.Address;
  if (!req.Type.empty()) ip->Type = req.Type;
  // Optional, because a plain bool could not tell a sent false from a missing key.
  if (req.Active) ip->Active = *req.Active;
  // Only keys that are sent change; null clears. A comment edit must not unassign an
  // address that a subscription still uses.
  if (ipBodyHas(body, "comment")) ip->Comment = req.Comment.value_or("");
  if (ipBodyHas(body, "reseller_id")) ip->ResellerID = req.ResellerID;
  if (ipBodyHas(body, "subscription_id")) ip->SubscriptionID = req.SubscriptionID;
  // The row can vanish between the read above and this write, so "not found" is answered here as
  // 404 too and not as a database error.
  if (auto st = db_.update(*ip); !st) {
    if (st.error().is(db::kNotFound)) return http::Failure(c, 404, "not found", "");
    log::error("failed to update IP address", {{"id", *id}, {"error", st.error()}});
    return http::Failure(c, 500, "db error", "");
  }
  http::Success(c, 200, db::toJSON(*ip), "IP-Adresse aktualisiert");
}

void IPAddressHandler::Delete(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  // Use is judged by the subscriptions' own ip_address_id, not by the SubscriptionID stored on the
  // address.
  auto used = db_.count<models::Subscription>(db::where("ip_address_id = $1", *id));
  if (used && *used > 0)
    return http::Failure(c, 409, "ip_in_use", "IP-Adresse wird noch von Subscriptions verwendet");
  if (auto n = db_.remove<models::IPAddress>(*id); !n) return http::Failure(c, 500, "db error", "");
  http::Success(c, 200, nullptr, "IP-Adresse gelöscht");
}

void IPAddressHandler::Detect(http::Context& c) {
  if (!resolver_) return http::Failure(c, 503, "agent not configured", "");
  auto servers = db_.list<models::Server>(db::where("active = $1", true).orderBy("id ASC"));
  if (!servers || servers->empty()) return http::Failure(c, 500, "no servers configured", "");
  // `detected` counts each address reported, known or not, and `created` only the rows added. Two
  // servers reporting 3 and 2 addresses, 4 of them already in the pool, give 5 and 1.
  std::int64_t detected = 0, created = 0;
  for (const auto& s : *servers) {
    // Resolving can fail in two ways, with an error or with a null client; the log line below has
    // to tell them apart, as only the first carries an error to print.
    auto client = resolver_->ForServerRow(s);
    if (!client || !*client) {
      log::warn("failed to resolve agent for IP detect",
                {{"server", s.Name}, {"error", client ? Error("no client") : client.error()}});
      continue;
    }
    auto ips = (*client)->GetServerIPs(c.Request().cancel);
    if (!ips) {
      log::warn("failed to detect IPs from server", {{"server", s.Name}, {"error", ips.error()}});
      continue;
    }
    for (const auto& d : *ips) {
      ++detected;
      // Known anywhere in the pool, on any server: neither added again nor moved.
      auto known = db_.count<models::IPAddress>(db::where("address = $1", d.Address));
      // A failed lookup counts as known: skipping the address costs nothing, as the next detection
      // tries again, while inserting blindly could add it twice.
      if (!known || *known > 0) continue;
      models::IPAddress ip;
      ip.ServerID = s.ID;
      ip.Address = d.Address;
      ip.Type = "shared";
      ip.Active = true;
      ip.Comment = fmt::format("Auto-erkannt ({}, {}, {})", s.Name, d.Version, d.Interface);
      if (auto st = db_.insert(ip); !st) {
        log::warn("failed to create detected IP", {{"address", d.Address}, {"error", st.error()}});
        continue;
      }
      ++created;
    }
  }
  // Servers asked, including those skipped after a failure.
  const auto n = static_cast<std::int64_t>(servers->size());
  log::info("IP detection completed", {{"servers", n}, {"detected", detected}, {"created", created}});
  http::Success(c, 200, json::object{{"detected", detected}, {"created", created}},
                fmt::format("{} IP-Adressen auf {} Servern erkannt, {} neu hinzugefügt", detected, n, created));
}

}  // namespace hd::handlers
