#include "handlers/common/site_name_steps.hpp"

#include <charconv>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "http/claims.hpp"
#include "models/accounts.hpp"
#include "services/domain_change.hpp"
#include "services/name_ownership.hpp"

namespace hd::handlers {

std::optional<std::uint64_t> siteNameCustomerOf(const http::Context& c, db::DB& db) {
  auto uid = http::GetUserID(c);
  if (!uid) return std::nullopt;
  auto cust = db.first<models::Customer>(db::where("user_id = $1", *uid));
  if (!cust) return std::nullopt;
  return cust->ID;
}

bool parseSiteNameQueryID(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
}

bool siteNameFree(http::Context& c, db::Session& db, const std::string& name, std::uint64_t owner, SiteNameColumn own,
                  std::string_view logText, std::string_view logKey) {
  auto fail = [&](const Error& err) {
    log::error(logText, {{"error", err}, {logKey, name}});
    http::Failure(c, 500, "db error", "");
    return false;
  };
  std::string bare = name;
  if (!bare.empty() && bare.back() == '.') bare.pop_back();
  // Served through the lower-case index of the column.
  auto repeated = db.query(fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE lower({}) IN (lower($1), lower($2)))",
                                       own.table, own.column),
                           {bare, bare + "."});
  if (!repeated) return fail(repeated.error());
  bool taken = !repeated->empty() && (*repeated)[0][0].as<bool>();
  if (!taken) {
    auto held = services::heldAtOrBelowByOtherOwner(db, name, owner);
    if (!held) return fail(held.error());
    taken = *held;
  }
  if (taken) http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
  return !taken;
}

void resendSiteForName(db::DB db, agent::ResolverPtr resolver, std::uint64_t siteID, std::string name,
                       std::string_view reason) {
  backgroundPool().submit([db, resolver, siteID, name = std::move(name), reason = std::string(reason)]() mutable {
    services::ReconfigureSiteForDomainChange(db, resolver, siteID, name, reason);
  });
  backgroundPool().submit([db, resolver, siteID]() mutable { services::ReissueSSLForSite(db, resolver, siteID); });
}

agent::DNSRRset hostARecordSet(std::string name, const std::string& ip) {
  agent::DNSRRset rr;
  rr.Name = std::move(name);
  rr.Type = "A";
  if (ip.empty()) {
    rr.ChangeType = "DELETE";
  } else {
    rr.TTL = 3600;
    rr.ChangeType = "REPLACE";
    rr.Records.push_back(agent::DNSRecord{ip, false});
  }
  return rr;
}

}  // namespace hd::handlers
