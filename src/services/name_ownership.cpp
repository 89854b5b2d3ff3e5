#include "services/name_ownership.hpp"

#include <mutex>

#include "core/text.hpp"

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

Result<bool> heldByOtherOwner(db::Session& db, std::string_view name, std::uint64_t customerID) {
  auto names = nameAndParents(name);
  if (names.empty()) return false;
  const std::string panel = panelHost();
  for (const auto& n : names)
    if (!panel.empty() && n == panel) return true;
  std::vector<std::string> forms;
  forms.reserve(names.size() * 2);
  for (const auto& n : names) {
    forms.push_back(n);
    forms.push_back(n + ".");
  }
  // lower() on both sides: the candidates are lower-cased for ASCII only, stored names may
  // carry other letters. Each table is read through its lower-case name index; the staging
  // hosts' indexes hold only the copies (staging_domain not empty).
  static const std::string kSQL =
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
  auto r = db.query(kSQL, {db::textArray(forms), customerID});
  if (!r) return failWrap("name ownership", r.error());
  if (r->empty()) return false;
  return (*r)[0][0].as<bool>();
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
