#include "services/name_ownership.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "agent/value_kinds.hpp"
#include "core/text.hpp"
#include "services/dns_client.hpp"
#include "services/http_client.hpp"

namespace hd::services {
namespace {

void lowerASCII(std::string& s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
}

std::mutex gPanelHostMu;
std::string gPanelHost;

std::string panelHost() {
  std::lock_guard lock(gPanelHostMu);
  return gPanelHost;
}

}  // namespace

std::vector<std::string> nameAndParents(std::string_view name) {
  std::string n(trimSpace(name));
  if (!n.empty() && n.back() == '.') n.pop_back();
  lowerASCII(n);
  std::vector<std::string> out;
  if (n.empty()) return out;
  std::size_t from = 0;
  for (;;) {
    out.push_back(n.substr(from));
    auto dot = n.find('.', from);
    if (dot == std::string::npos || dot + 1 >= n.size()) break;
    from = dot + 1;
  }
  return out;
}

std::string hostOfURL(std::string_view url) {
  url = trimSpace(url);
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    auto end = url.find(']');
    url = url.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  } else {
    url = url.substr(0, url.find(':'));
  }
  std::string host(url);
  if (!host.empty() && host.back() == '.') host.pop_back();
  lowerASCII(host);
  return host;
}

void setPanelHost(std::string_view panelBaseURL) {
  std::lock_guard lock(gPanelHostMu);
  gPanelHost = hostOfURL(panelBaseURL);
}

namespace {

// Who holds the names of a column: the row's customer, nobody (held for everyone), or the
// row's reseller (held for every customer; for the branding route of that reseller not).
enum class Holder { Customer, Everyone, Reseller };

// A column the checks read. `name`: the stored host name of row `t`, lower-cased in SQL
// (lower() on both sides: the candidates are lower-cased for ASCII only, stored names may
// carry other letters); `only`: the rows that hold a name, as the partial indexes say;
// `live`: the name is served (a zone alone serves nothing).
struct HeldSource {
  HeldNameColumn column;
  std::string_view name;
  Holder holder;
  std::string_view only;
  bool live;
};

// The host of an address column, as hostOfURL reads it (scheme, user and port cut off).
#define HD_URL_HOST(col) "lower(substring(t." col " from '^(?:[A-Za-z][A-Za-z0-9+.-]*://)?(?:[^/?#@]*@)?([^/?#:]*)'))"

// The equality halves are served by the lower-case name indexes (servers are a small
// table); the staging hosts' and branding domains' indexes hold only the rows with a name.
constexpr HeldSource kHeldSources[] = {
    {{"sites", "domain"}, "lower(t.domain)", Holder::Customer, "", true},
    {{"domains", "name"}, "lower(t.name)", Holder::Customer, "", true},
    {{"domain_aliases", "name"}, "lower(t.name)", Holder::Customer, "", true},
    {{"subdomains", "full_name"}, "lower(t.full_name)", Holder::Customer, "", true},
    {{"dns_zones", "zone_name"}, "lower(t.zone_name)", Holder::Customer, "", false},
    {{"wordpress_installations", "staging_domain"}, "lower(t.staging_domain)", Holder::Customer,
     "t.staging_domain <> ''", true},
    {{"joomla_installations", "staging_domain"}, "lower(t.staging_domain)", Holder::Customer,
     "t.staging_domain <> ''", true},
    {{"servers", "hostname"}, "lower(t.hostname)", Holder::Everyone, "", true},
    {{"servers", "mail_hostname"}, "lower(t.mail_hostname)", Holder::Everyone, "t.mail_hostname <> ''", true},
    {{"servers", "panel_url"}, HD_URL_HOST("panel_url"), Holder::Everyone, "t.panel_url <> ''", true},
    {{"servers", "agent_url"}, HD_URL_HOST("agent_url"), Holder::Everyone, "t.agent_url <> ''", true},
    {{"resellers", "branding_custom_domain"}, "lower(t.branding_custom_domain)", Holder::Reseller,
     "t.branding_custom_domain <> ''", true},
};

// The panel's host as set on the settings page: its previews ("preview-<hash>.<host>") are
// served below it. A setting, not a host-name column, so heldNameColumns leaves it out.
constexpr HeldSource kPanelSetting{{"panel_settings", "value"}, HD_URL_HOST("value"), Holder::Everyone,
                                   "t.key = 'panel_url' AND t.value <> ''", true};

#undef HD_URL_HOST

// Every source the checks read: the columns and the setting.
template <class F>
void forEachHeldSource(F&& f) {
  for (const auto& s : kHeldSources) f(s);
  f(kPanelSetting);
}

constexpr auto kHeldColumns = [] {
  std::array<HeldNameColumn, std::size(kHeldSources)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kHeldSources[i].column;
  return out;
}();

// Whose names count: another owner's than the asker's, or any customer's and reseller's (for
// a new host of the panel itself: the panel's and the servers' own names are its own).
enum class Scope { OtherOwners, Tenants };

// The rows of `s` that count for `scope` ("" when none does): $2 the asking customer, $3 the
// asking reseller (0: none).
std::string heldByOther(const HeldSource& s, Scope scope) {
  std::string cond;
  switch (s.holder) {
    case Holder::Customer: cond = scope == Scope::Tenants ? "true" : "t.customer_id <> $2"; break;
    case Holder::Everyone:
      if (scope == Scope::Tenants) return {};
      cond = "true";
      break;
    case Holder::Reseller: cond = scope == Scope::Tenants ? "true" : "t.id <> $3"; break;
  }
  if (!s.only.empty()) cond += fmt::format(" AND {}", s.only);
  return cond;
}

// $1: the candidates in both stored forms; c: them lower-cased once. `asker` types $2 and $3
// also where a scope reads neither.
constexpr std::string_view kCandidateNames = "c AS (SELECT DISTINCT lower(x) AS n FROM unnest($1::text[]) AS x) ";
constexpr std::string_view kAsker = "WITH asker AS (SELECT $2::bigint AS customer_id, $3::bigint AS reseller_id), ";

// One of the candidates is another owner's; with `belowCount` names whose names below count
// ($4, $5, ...), also a stored name that, lower-cased, ends in "." and one of them, with or
// without one final dot of its own. Its reversed form then starts with the reversed name and
// ".", or with "." before that: two LIKE prefix patterns per name, the name escaped so that
// it matches literally. The patterns are made from the bound names by immutable functions,
// which the planner evaluates before it plans, so it reads the prefixes and serves them from
// the reversed-name indexes (text_pattern_ops: byte order), as the equality halves from the
// lower-case name indexes. Servers and the panel's settings are small tables.
std::string heldSQL(std::size_t belowCount, Scope scope) {
  std::string sql = std::string(kAsker) + std::string(kCandidateNames);
  sql += "SELECT ";
  const char* sep = "";
  forEachHeldSource([&](const HeldSource& s) {
    auto cond = heldByOther(s, scope);
    if (cond.empty()) return;
    sql += fmt::format("{}EXISTS (SELECT 1 FROM {} t JOIN c ON {} = c.n WHERE {})", sep, s.column.table, s.name, cond);
    sep = " OR ";
  });
  std::vector<std::string> prefixes;
  for (std::size_t i = 0; i < belowCount; ++i) {
    auto literal = fmt::format(R"(replace(replace(replace(reverse(${}::text), '\', '\\'), '%', '\%'), '_', '\_'))", i + 4);
    prefixes.push_back(literal + " || '.%'");
    prefixes.push_back("'.' || " + literal + " || '.%'");
  }
  if (belowCount > 0)
    forEachHeldSource([&](const HeldSource& s) {
      auto cond = heldByOther(s, scope);
      if (cond.empty()) return;
      std::string any;
      for (const auto& prefix : prefixes) any += fmt::format("{}reverse({}) LIKE {}", any.empty() ? "" : " OR ", s.name, prefix);
      sql += fmt::format(" OR EXISTS (SELECT 1 FROM {} t WHERE {} AND ({}))", s.column.table, cond, any);
    });
  return sql;
}

// One of the candidates is served by anyone.
std::string inUseSQL() {
  std::string sql = "WITH " + std::string(kCandidateNames);
  sql += "SELECT ";
  const char* sep = "";
  forEachHeldSource([&](const HeldSource& s) {
    if (!s.live) return;
    sql += fmt::format("{}EXISTS (SELECT 1 FROM {} t JOIN c ON {} = c.n{}{})", sep, s.column.table, s.name,
                       s.only.empty() ? "" : " WHERE ", s.only);
    sep = " OR ";
  });
  return sql;
}

// Each name in both stored forms.
std::vector<std::string> storedForms(const std::vector<std::string>& names) {
  std::vector<std::string> forms;
  forms.reserve(names.size() * 2);
  for (const auto& n : names) {
    forms.push_back(n);
    forms.push_back(n + ".");
  }
  return forms;
}

// The statement that asks whether one of `names` is held, or a name below one of `below`,
// with its parameters.
struct HeldStatement {
  std::string sql;
  db::Params params;
};

// The most names below that one statement asks about: each adds a parameter and two patterns
// per table, so a zone change with thousands of wildcards and delegations is asked in parts
// (a statement of them all would exceed the protocol's parameters or take long to plan).
constexpr std::size_t kBelowPerStatement = 16;

HeldStatement heldStatement(const std::vector<std::string>& names, const std::vector<std::string>& below,
                            std::uint64_t customerID, std::uint64_t resellerID, Scope scope) {
  auto all = [](Scope sc) {
    std::array<std::string, kBelowPerStatement + 1> out;
    for (std::size_t n = 0; n < out.size(); ++n) out[n] = heldSQL(n, sc);
    return out;
  };
  static const auto otherSQL = all(Scope::OtherOwners);
  static const auto tenantSQL = all(Scope::Tenants);
  const auto& sqls = scope == Scope::Tenants ? tenantSQL : otherSQL;
  HeldStatement st{below.size() < sqls.size() ? sqls[below.size()] : heldSQL(below.size(), scope),
                   {db::textArray(storedForms(names)), customerID, resellerID}};
  for (const auto& b : below) st.params.emplace_back(b);
  return st;
}

// Whether one of `names` is held, or a name below one of `below`.
Result<bool> heldQuery(db::Session& db, const std::vector<std::string>& names, const std::vector<std::string>& below,
                       std::uint64_t customerID, std::uint64_t resellerID, Scope scope = Scope::OtherOwners) {
  if (names.empty() && below.empty()) return false;
  if (below.size() > kBelowPerStatement) {
    for (std::size_t from = 0; from < below.size(); from += kBelowPerStatement) {
      const auto end = below.begin() + static_cast<std::ptrdiff_t>(std::min(below.size(), from + kBelowPerStatement));
      const std::vector<std::string> part(below.begin() + static_cast<std::ptrdiff_t>(from), end);
      auto held = heldQuery(db, from == 0 ? names : std::vector<std::string>{}, part, customerID, resellerID, scope);
      if (!held || *held) return held;
    }
    return false;
  }
  const std::string panel = scope == Scope::OtherOwners ? panelHost() : std::string();
  if (!panel.empty()) {
    for (const auto& n : names)
      if (n == panel) return true;
    for (const auto& b : below)
      if (panel.ends_with("." + b)) return true;
  }
  auto st = heldStatement(names, below, customerID, resellerID, scope);
  auto r = db.query(st.sql, st.params);
  if (!r) return failWrap("name ownership", r.error());
  if (r->empty()) return false;
  return (*r)[0][0].as<bool>();
}

}  // namespace

std::span<const HeldNameColumn> heldNameColumns() { return kHeldColumns; }

Result<bool> heldByOtherOwner(db::Session& db, std::string_view name, std::uint64_t customerID,
                              std::uint64_t resellerID) {
  return heldQuery(db, nameAndParents(name), {}, customerID, resellerID);
}

Result<bool> heldAtOrBelowByOtherOwner(db::Session& db, std::string_view name, std::uint64_t customerID,
                                       std::uint64_t resellerID) {
  auto names = nameAndParents(name);
  if (names.empty()) return false;
  std::vector<std::string> below{names.front()};
  return heldQuery(db, names, below, customerID, resellerID);
}

Result<std::string> heldAtOrBelowPlan(db::Session& db, std::string_view name, std::uint64_t customerID,
                                      std::uint64_t resellerID) {
  auto names = nameAndParents(name);
  if (names.empty()) return std::string();
  auto st = heldStatement(names, {names.front()}, customerID, resellerID, Scope::OtherOwners);
  auto r = db.query("EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY ON) " + st.sql, st.params);
  if (!r) return failWrap("name ownership plan", r.error());
  std::string text;
  for (const auto& row : *r) text += std::string(row[0].c_str()) + "\n";
  return text;
}

Result<bool> heldByAnyTenant(db::Session& db, std::string_view name) {
  auto names = nameAndParents(name);
  if (names.empty()) return false;
  std::vector<std::string> below{names.front()};
  return heldQuery(db, names, below, 0, 0, Scope::Tenants);
}

Result<std::optional<std::size_t>> heldInZoneByOtherOwner(db::Session& db, const std::vector<ZoneOwnerName>& ownerNames,
                                                          std::string_view zone, std::uint64_t customerID) {
  auto apex = nameAndParents(zone);
  if (apex.empty()) return std::nullopt;
  const std::string tail = "." + apex.front();
  // The names of one owner name that are tested for being held, and the one below which
  // every name is: a wildcard's stands for the names under the rest of it.
  struct Tested {
    std::vector<std::string> names;
    std::vector<std::string> below;
  };
  auto tested = [&](const ZoneOwnerName& o) {
    Tested t;
    auto all = nameAndParents(o.name);
    for (const auto& n : all)
      if (n.ends_with(tail)) t.names.push_back(n);
    if (o.below && !all.empty()) {
      std::string base = all.front();
      if (base.starts_with("*.")) base.erase(0, 2);
      if (base == apex.front() || base.ends_with(tail)) t.below.push_back(std::move(base));
    }
    return t;
  };
  // One query for the whole change; only a refusal asks name by name which one it was.
  Tested all;
  for (const auto& o : ownerNames) {
    auto t = tested(o);
    std::ranges::move(t.names, std::back_inserter(all.names));
    std::ranges::move(t.below, std::back_inserter(all.below));
  }
  auto any = heldQuery(db, all.names, all.below, customerID, 0);
  if (!any) return std::unexpected(any.error());
  if (!*any) return std::nullopt;
  for (std::size_t i = 0; i < ownerNames.size(); ++i) {
    auto t = tested(ownerNames[i]);
    auto held = heldQuery(db, t.names, t.below, customerID, 0);
    if (!held) return std::unexpected(held.error());
    if (*held) return i;
  }
  return std::nullopt;
}

Result<bool> nameInUse(db::Session& db, std::string_view name) {
  auto names = nameAndParents(name);
  if (names.empty()) return false;
  const std::string& n = names.front();
  if (n == panelHost()) return true;
  static const std::string kSQL = inUseSQL();
  auto r = db.query(kSQL, {db::textArray(storedForms({n}))});
  if (!r) return failWrap("name in use", r.error());
  if (r->empty()) return false;
  return (*r)[0][0].as<bool>();
}

Result<bool> isForeignMailDestination(db::Session& db, std::string_view address) {
  if (!agent::isPublicMailAddress(address)) return false;
  auto own = isServerOrPanelHost(db, address.substr(address.rfind('@') + 1));
  if (!own) return std::unexpected(own.error());
  return !*own;
}

Result<bool> isServerOrPanelHost(db::Session& db, std::string_view name) {
  auto names = nameAndParents(name);
  if (names.empty()) return false;
  const std::string& n = names.front();
  if (n == panelHost()) return true;
  static const std::string kSQL = [] {
    std::string sql = "WITH " + std::string(kCandidateNames);
    sql += "SELECT ";
    const char* sep = "";
    forEachHeldSource([&](const HeldSource& s) {
      if (s.holder != Holder::Everyone) return;
      sql += fmt::format("{}EXISTS (SELECT 1 FROM {} t JOIN c ON {} = c.n{}{})", sep, s.column.table, s.name,
                         s.only.empty() ? "" : " WHERE ", s.only);
      sep = " OR ";
    });
    return sql;
  }();
  auto r = db.query(kSQL, {db::textArray(storedForms({n}))});
  if (!r) return failWrap("server or panel host", r.error());
  if (r->empty()) return false;
  return (*r)[0][0].as<bool>();
}

namespace {

// The addresses `host` stands for: itself as an IP literal (also "[v6]" and the numeric forms
// a client reads as an address, "0x7f.1"), else what the host lookup answers (none when it
// fails).
std::vector<http::IPAddr> hostAddresses(const CancelToken& cancel, std::string_view host) {
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (bare.empty()) return {};
  if (auto ip = http::ParseIP(bare)) return {*ip};
  if (auto literal = URLHostLiteral("http://" + std::string(host) + "/")) return {*literal};
  std::vector<http::IPAddr> out;
  if (auto addrs = lookupHost(cancel, bare))
    for (const auto& a : *addrs)
      if (auto ip = http::ParseIP(a)) out.push_back(*ip);
  return out;
}

}  // namespace

Result<bool> reachesServerOrPanelAddress(const CancelToken& cancel, db::Session& db, std::string_view host) {
  const auto target = hostAddresses(cancel, host);
  if (target.empty()) return false;
  auto r = db.query(
      "SELECT hostname FROM servers UNION SELECT mail_hostname FROM servers UNION SELECT panel_url FROM servers "
      "UNION SELECT agent_url FROM servers UNION SELECT value FROM panel_settings WHERE key = 'panel_url'");
  if (!r) return failWrap("server and panel hosts", r.error());
  std::set<std::string> hosts{panelHost()};
  for (const auto& row : *r)
    if (!row[0].is_null()) hosts.insert(hostOfURL(row[0].c_str()));
  for (const auto& h : hosts) {
    if (h.empty()) continue;
    for (const auto& a : hostAddresses(cancel, h))
      if (std::find(target.begin(), target.end(), a) != target.end()) return true;
  }
  return false;
}

}  // namespace hd::services
