/*
 * Defines the lists' sort maps, the logo and refusal helpers, and two converters: one for the
 * agent's firewall rules, one for the nameserver settings. The sort maps are built once during
 * static initialization; orderBy then resolves a request's key through column and appends a
 * direction, so request text selects a column but isn't copied into the clause. The firewall
 * converter reads its fields through textField and intField, which turn a missing or mistyped
 * field into an empty text or 0 instead of failing the whole list.
 */
#include "handlers/common/tables.hpp"

#include <cmath>
#include <limits>

#include <boost/json/object.hpp>

#include "handlers/common/validators.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {
namespace {

// A map whose keys order by "<table>.<key>".
SortColumns prefixed(std::string_view table, std::initializer_list<std::string_view> keys, std::string_view def) {
  // The keys stay views while the columns are owned strings, so the key texts have to outlive the
  // map; the literals passed below do. With table "sites", key "domain" maps to "sites.domain" and
  // default "created_at" becomes "sites.created_at".
  SortColumns s;
  for (auto k : keys) s.columns.emplace_back(k, std::string(table) + "." + std::string(k));
  s.defaultColumn = std::string(table) + "." + std::string(def);
  return s;
}

// Leaves the column without a table name, which SQL rejects as ambiguous if a query joins two
// tables that both have it.
SortColumns plain(std::initializer_list<std::string_view> keys, std::string_view def) {
  SortColumns s;
  for (auto k : keys) s.columns.emplace_back(k, std::string(k));
  s.defaultColumn = std::string(def);
  return s;
}

}  // namespace

std::optional<std::string_view> logoExtension(std::string_view mime) {
  // Compared exactly, so "IMAGE/PNG" or a type with parameters after it finds nothing.
  for (const auto& t : logoExtensions)
    if (t.mime == mime) return t.extension;
  return std::nullopt;
}

// Returns a reference into this object, valid only as long as the map is. An empty or unknown key
// falls through to defaultColumn, so a bad sort value is not an error.
const std::string& SortColumns::column(std::string_view sort) const {
  for (const auto& [key, col] : columns)
    if (key == sort) return col;
  return defaultColumn;
}

std::string SortColumns::orderBy(std::string_view sort, std::string_view order) const {
  return column(sort) + (order == "desc" ? " desc" : " asc");
}

const SortColumns cronSortColumns = plain({"created_at", "label", "schedule", "active"}, "created_at");
const SortColumns databaseSortColumns =
    prefixed("databases", {"id", "name", "db_user", "customer_id", "created_at"}, "created_at");
const SortColumns mailboxSortColumns =
    prefixed("mailboxes", {"id", "email", "domain", "quota_mb", "customer_id", "created_at"}, "created_at");
const SortColumns forwarderSortColumns =
    prefixed("forwarders", {"id", "source", "destination", "customer_id", "created_at"}, "created_at");
const SortColumns errorDocumentSortColumns =
    prefixed("error_documents", {"id", "status_code", "customer_id", "created_at"}, "created_at");
const SortColumns ftpSortColumns =
    prefixed("ftp_accounts", {"id", "username", "home_dir", "active", "customer_id", "created_at"}, "created_at");
const SortColumns joomlaSortColumns =
    prefixed("joomla_installations", {"id", "site_id", "joomla_version", "status", "created_at"}, "created_at");
const SortColumns protectedDirSortColumns =
    prefixed("protected_dirs", {"id", "path", "realm", "customer_id", "created_at"}, "created_at");
const SortColumns siteSortColumns =
    prefixed("sites", {"id", "domain", "php_version", "active", "created_at", "customer_id"}, "created_at");
const SortColumns wordpressSortColumns =
    prefixed("wordpress_installations", {"id", "site_id", "wp_version", "status", "created_at"}, "created_at");
const SortColumns customerSortColumns =
    prefixed("customers", {"id", "first_name", "last_name", "company", "email", "active", "created_at"}, "id");
const SortColumns resellerSortColumns =
    prefixed("resellers", {"id", "first_name", "last_name", "company", "email", "active", "created_at"}, "id");
const SortColumns resellerCustomerSortColumns =
    plain({"id", "first_name", "last_name", "email", "active", "created_at"}, "id");
const SortColumns domainSortColumns = prefixed(
    "domains", {"id", "name", "status", "ssl_enabled", "ssl_expiry", "created_at", "customer_id", "site_id"},
    "created_at");

const SortColumns notificationLogSortColumns =
    plain({"id", "created_at", "event_key", "recipient", "status"}, "created_at");

void Refuse(http::Context& c, const Refusal& r) { http::Failure(c, r.status, r.error, r.message); }

void RefuseBackup(http::Context& c, std::string_view error) {
  boost::json::object o;
  o.emplace("error", error);
  o.emplace("message", "Bad Request");
  c.JSON(400, o);
}

namespace {

std::string textField(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// Numbers arrive as JSON numbers of any kind; they are taken as integers (fractions
// dropped). Anything else, or a value outside 64 bits, is 0.
std::int64_t intField(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  const auto& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    auto u = v.get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v.is_double()) {
    double d = std::trunc(v.get_double());
    // Casting a double outside the int64 range is undefined behaviour, so NaN, infinities and
    // anything past 9.2e18, a bound just under 2^63 (about 9.223e18), become 0 first. A value such
    // as 22.9 has already been cut to 22.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

}  // namespace

boost::json::array addProtectedFlag(const boost::json::value& agentRules) {
  boost::json::array out;
  const auto* list = agentRules.if_array();
  if (!list) return out;
  for (const auto& item : *list) {
    const auto* o = item.if_object();
    if (!o) continue;
    std::string comment = textField(*o, "comment");
    std::int64_t port = intField(*o, "port");
    std::string protocol = textField(*o, "protocol");
    // Both have to be missing for a rule to be dropped: "tcp" without a port stays, with port 0. A
    // port sent as the text "22" also counts as 0.
    if (protocol.empty() && port == 0) continue;
    boost::json::object rule;
    rule.reserve(8);
    rule.emplace("handle", intField(*o, "handle"));
    rule.emplace("chain", textField(*o, "chain"));
    rule.emplace("protocol", protocol);
    rule.emplace("port", port);
    rule.emplace("source", textField(*o, "source"));
    rule.emplace("action", textField(*o, "action"));
    // Looked up before the next line moves the comment away. The match is on the exact text: "SSH"
    // is protected, "ssh" isn't.
    bool isProtected = protectedRuleComments.contains(comment);
    rule.emplace("comment", std::move(comment));
    rule.emplace("protected", isProtected);
    out.emplace_back(std::move(rule));
  }
  return out;
}

std::vector<std::string> collectNameservers(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<std::string> out;
  for (const auto& [key, value] : settings) {
    // The empty check also guards value.back() below, which is undefined on an empty string.
    // "ns1.example.com" under "dns_ns_1_hostname" comes out as "ns1.example.com."; duplicates are
    // kept.
    if (value.empty() || !isNameserverKey(key)) continue;
    out.push_back(value.back() == '.' ? value : value + ".");
  }
  return out;
}

}  // namespace hd::handlers
