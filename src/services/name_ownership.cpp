#include "services/name_ownership.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "core/text.hpp"
#include "models/list_search.hpp"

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

// The equality half: one of `names` (lower-cased, without final dot) is another owner's in
// either stored form. Each table is read through its lower-case name index; the staging
// hosts' indexes hold only the copies (staging_domain not empty). lower() on both sides:
// the candidates are lower-cased for ASCII only, stored names may carry other letters.
constexpr std::string_view kHeldSQL =
    "WITH c AS (SELECT DISTINCT lower(x) AS n FROM unnest($1::text[]) AS x) "
    "SELECT EXISTS (SELECT 1 FROM domains d JOIN c ON lower(d.name) = c.n WHERE d.customer_id <> $2) "
    "OR EXISTS (SELECT 1 FROM domain_aliases a JOIN c ON lower(a.name) = c.n WHERE a.customer_id <> $2) "
    "OR EXISTS (SELECT 1 FROM subdomains s JOIN c ON lower(s.full_name) = c.n WHERE s.customer_id <> $2) "
    "OR EXISTS (SELECT 1 FROM dns_zones z JOIN c ON lower(z.zone_name) = c.n WHERE z.customer_id <> $2) "
    "OR EXISTS (SELECT 1 FROM wordpress_installations w JOIN c ON lower(w.staging_domain) = c.n "
    "WHERE w.staging_domain <> '' AND w.customer_id <> $2) "
    "OR EXISTS (SELECT 1 FROM joomla_installations j JOIN c ON lower(j.staging_domain) = c.n "
    "WHERE j.staging_domain <> '' AND j.customer_id <> $2) "
    "OR EXISTS (SELECT 1 FROM servers v JOIN c ON lower(v.hostname) = c.n)";

// The half below a name: a stored name ending in "." + the name, with or without its own
// final dot ($3: two LIKE patterns, the name matched literally). No index serves a suffix;
// only zone creation asks, rarely.
constexpr std::string_view kHeldBelowSQL =
    " OR EXISTS (SELECT 1 FROM domains d WHERE d.customer_id <> $2 AND lower(d.name) LIKE ANY($3::text[])) "
    "OR EXISTS (SELECT 1 FROM domain_aliases a WHERE a.customer_id <> $2 AND lower(a.name) LIKE ANY($3::text[])) "
    "OR EXISTS (SELECT 1 FROM subdomains s WHERE s.customer_id <> $2 AND lower(s.full_name) LIKE ANY($3::text[])) "
    "OR EXISTS (SELECT 1 FROM dns_zones z WHERE z.customer_id <> $2 AND lower(z.zone_name) LIKE ANY($3::text[])) "
    "OR EXISTS (SELECT 1 FROM wordpress_installations w WHERE w.staging_domain <> '' AND w.customer_id <> $2 "
    "AND lower(w.staging_domain) LIKE ANY($3::text[])) "
    "OR EXISTS (SELECT 1 FROM joomla_installations j WHERE j.staging_domain <> '' AND j.customer_id <> $2 "
    "AND lower(j.staging_domain) LIKE ANY($3::text[])) "
    "OR EXISTS (SELECT 1 FROM servers v WHERE lower(v.hostname) LIKE ANY($3::text[]))";

// Whether one of `names` is held, or (`below` not empty) a name below `below`.
Result<bool> heldQuery(db::Session& db, const std::vector<std::string>& names, const std::string& below,
                       std::uint64_t customerID) {
  if (names.empty() && below.empty()) return false;
  const std::string panel = panelHost();
  if (!panel.empty()) {
    for (const auto& n : names)
      if (n == panel) return true;
    if (!below.empty() && panel.ends_with("." + below)) return true;
  }
  std::vector<std::string> forms;
  forms.reserve(names.size() * 2);
  for (const auto& n : names) {
    forms.push_back(n);
    forms.push_back(n + ".");
  }
  static const std::string equalSQL(kHeldSQL);
  static const std::string belowSQL = std::string(kHeldSQL) + std::string(kHeldBelowSQL);
  const std::string suffix = "%." + models::likeLiteral(below);
  auto r = below.empty() ? db.query(equalSQL, {db::textArray(forms), customerID})
                         : db.query(belowSQL, {db::textArray(forms), customerID,
                                               db::textArray(std::vector<std::string>{suffix, suffix + "."})});
  if (!r) return failWrap("name ownership", r.error());
  if (r->empty()) return false;
  return (*r)[0][0].as<bool>();
}

}  // namespace

Result<bool> heldByOtherOwner(db::Session& db, std::string_view name, std::uint64_t customerID) {
  return heldQuery(db, nameAndParents(name), {}, customerID);
}

Result<bool> heldAtOrBelowByOtherOwner(db::Session& db, std::string_view name, std::uint64_t customerID) {
  auto names = nameAndParents(name);
  if (names.empty()) return false;
  const std::string self = names.front();
  return heldQuery(db, names, self, customerID);
}

Result<std::optional<std::string>> heldInZoneByOtherOwner(db::Session& db, const std::vector<std::string>& ownerNames,
                                                          std::string_view zone, std::uint64_t customerID) {
  auto apex = nameAndParents(zone);
  if (apex.empty()) return std::nullopt;
  const std::string tail = "." + apex.front();
  auto inZone = [&](std::string_view ownerName) {
    std::vector<std::string> names;
    for (auto& n : nameAndParents(ownerName))
      if (n.ends_with(tail)) names.push_back(std::move(n));
    return names;
  };
  // One query for the whole change; only a refusal asks name by name which one it was.
  std::vector<std::string> all;
  for (const auto& o : ownerNames) std::ranges::move(inZone(o), std::back_inserter(all));
  auto any = heldQuery(db, all, {}, customerID);
  if (!any || !*any) return any ? Result<std::optional<std::string>>(std::nullopt) : std::unexpected(any.error());
  for (const auto& o : ownerNames) {
    auto held = heldQuery(db, inZone(o), {}, customerID);
    if (!held) return std::unexpected(held.error());
    if (*held) return o;
  }
  return std::nullopt;
}

Result<bool> nameInUse(db::Session& db, std::string_view name) {
  auto names = nameAndParents(name);
  if (names.empty()) return false;
  const std::string& n = names.front();
  if (n == panelHost()) return true;
  static const std::string kSQL =
      "SELECT EXISTS (SELECT 1 FROM sites WHERE lower(domain) IN (lower($1), lower($2))) "
      "OR EXISTS (SELECT 1 FROM domains WHERE lower(name) IN (lower($1), lower($2))) "
      "OR EXISTS (SELECT 1 FROM domain_aliases WHERE lower(name) IN (lower($1), lower($2))) "
      "OR EXISTS (SELECT 1 FROM subdomains WHERE lower(full_name) IN (lower($1), lower($2))) "
      "OR EXISTS (SELECT 1 FROM wordpress_installations WHERE staging_domain <> '' "
      "AND lower(staging_domain) IN (lower($1), lower($2))) "
      "OR EXISTS (SELECT 1 FROM joomla_installations WHERE staging_domain <> '' "
      "AND lower(staging_domain) IN (lower($1), lower($2))) "
      "OR EXISTS (SELECT 1 FROM servers WHERE lower(hostname) IN (lower($1), lower($2)))";
  auto r = db.query(kSQL, {n, n + "."});
  if (!r) return failWrap("name in use", r.error());
  if (r->empty()) return false;
  return (*r)[0][0].as<bool>();
}

}  // namespace hd::services
