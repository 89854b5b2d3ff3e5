/*
 * Gathers what the agent needs to reconfigure a site, from the site row and related tables, and
 * derives home directories, document roots and preview names. buildSiteReconfigureRequest is where
 * these meet: it copies the site's settings, then adds alias names, the preview domain, the
 * absolute document root, the bandwidth limit and the IP lists. Its lookups are lenient, so a
 * failed read leaves a field empty or at its default instead of failing the request.
 * customerHomeDirs is stricter and returns its read errors.
 */
#include "services/site_config.hpp"

#include <unordered_set>

#include "agent/value_kinds.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "models/hosting.hpp"
#include "models/panel.hpp"

namespace hd::services {

namespace {

// The authority of an address with a scheme and "//" (or a bare "//"), without user
// information; empty when the address has none or holds control characters.
std::string_view siteConfigURLHost(std::string_view url) {
  for (char ch : url)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return {};
  std::size_t i = 0;
  auto isAlpha = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
  // Skips a leading scheme only when a colon ends it. In "panel.example.com:8443" the part before
  // the colon also looks like a scheme, but "8443" is not "//", so the result is empty and
  // previewDomainFor uses the whole text.
  if (!url.empty() && isAlpha(url[0])) {
    std::size_t j = 1;
    while (j < url.size() && (isAlpha(url[j]) || (url[j] >= '0' && url[j] <= '9') || url[j] == '+' ||
                              url[j] == '-' || url[j] == '.'))
      ++j;
    if (j < url.size() && url[j] == ':') i = j + 1;
  }
  if (url.substr(i, 2) != "//") return {};
  auto rest = url.substr(i + 2);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  // The last '@' ends the user information, so one inside a password does not cut the host short.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return authority;
}

}  // namespace

// No separator is put between the root and the user name.
std::string siteHomeDir(std::string_view linuxUser) { return std::string(kCustomersRoot) + std::string(linuxUser); }

// Site homes are derived from the Linux user, subscription homes are taken as stored. Sites come
// first, and a directory named by both appears twice. Either failed read fails the whole call, so
// a caller never gets a partial list.
Result<std::vector<std::string>> customerHomeDirs(db::Session& db, std::uint64_t customerID) {
  auto sites = db.list<models::Site>(db::where("customer_id = $1", customerID).orderBy("id"));
  if (!sites) return std::unexpected(sites.error());
  auto subs = db.list<models::Subscription>(db::where("customer_id = $1", customerID).orderBy("id"));
  if (!subs) return std::unexpected(subs.error());
  std::vector<std::string> homes;
  for (const auto& s : *sites)
    if (!s.LinuxUsername.empty()) homes.push_back(siteHomeDir(s.LinuxUsername));
  for (const auto& s : *subs)
    if (!s.HomeDir.empty()) homes.push_back(s.HomeDir);
  return homes;
}

// A path starting with '/' is returned unchanged; "httpdocs" lands below the user's home, and an
// empty root gives the home with a trailing slash.
std::string absoluteDocumentRoot(std::string_view linuxUser, std::string_view documentRoot) {
  if (!documentRoot.empty() && documentRoot.front() == '/') return std::string(documentRoot);
  return siteHomeDir(linuxUser) + "/" + std::string(documentRoot);
}

std::vector<std::string> loadAliasNamesForSite(db::Session& db, std::uint64_t siteID) {
  // Alias names of the site's domains first, then its other domain names. A missing site
  // row compares every domain name with NULL and so lists none of them.
  static const std::string kSQL =
      "SELECT a.name, 0 AS grp, a.id FROM domain_aliases a "
      "WHERE a.domain_id IN (SELECT d.id FROM domains d WHERE d.site_id = $1) "
      "UNION ALL "
      "SELECT d.name, 1 AS grp, d.id FROM domains d "
      "WHERE d.site_id = $1 AND d.name <> (SELECT s.domain FROM sites s WHERE s.id = $1) "
      "ORDER BY grp, id";
  std::vector<std::string> out;
  auto rows = db.query(kSQL, {siteID});
  // A failed query gives the same empty list as a site without further names.
  if (!rows) return out;
  std::unordered_set<std::string> seen;
  for (const auto& row : *rows) {
    if (row[0].is_null()) continue;
    std::string name = row[0].c_str();
    // UNION ALL keeps duplicates, so they are dropped here. The first one wins: a name that is
    // both an alias and a domain keeps its place among the aliases.
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::string previewDomainFor(std::string_view panelURL, std::string_view previewHash) {
  if (previewHash.empty() || panelURL.empty()) return {};
  std::string_view host = siteConfigURLHost(panelURL);
  if (host.empty()) host = panelURL;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && colon > 0) host = host.substr(0, colon);
  return "preview-" + std::string(previewHash) + "." + std::string(host);
}

// The hash is tested first to spare the query. A missing or unreadable panel_url setting gives an
// empty name.
std::string buildPreviewDomain(db::Session& db, std::string_view previewHash) {
  if (previewHash.empty()) return {};
  auto row = db.first<models::PanelSetting>(db::where("\"key\" = $1", "panel_url"));
  if (!row) return {};
  return previewDomainFor(row->Value, previewHash);
}

std::vector<std::string> parseIPList(std::string_view stored) { return splitCommaList(stored); }

// Always returns a request, even when a lookup fails.
agent::ReconfigureSiteRequest buildSiteReconfigureRequest(db::Session& db, const models::Site& site) {
  agent::ReconfigureSiteRequest r;
  r.Domain = site.Domain;
  r.Aliases = loadAliasNamesForSite(db, site.ID);
  r.PreviewDomain = buildPreviewDomain(db, site.PreviewHash);
  r.DocumentRoot = absoluteDocumentRoot(site.LinuxUsername, site.DocumentRoot);
  r.PHPVersion = site.PHPVersion;
  r.PHPWorkers = static_cast<int>(site.PHPWorkers);
  r.RedirectHTTPToHTTPS = site.RedirectHTTPToHTTPS;
  r.PHPHandler = site.PHPHandler;
  r.PerfOpcacheEnabled = site.PerfOpcacheEnabled;
  r.PerfOpcacheMemory = static_cast<int>(site.PerfOpcacheMemory);
  r.PerfGzipEnabled = site.PerfGzipEnabled;
  r.PerfGzipLevel = static_cast<int>(site.PerfGzipLevel);
  r.PerfBrowserCacheTTL = static_cast<int>(site.PerfBrowserCacheTTL);
  r.PerfXmlrpcBlocked = site.PerfXMLRPCBlocked;
  r.PerfClientMaxBodySize = static_cast<int>(site.PerfClientMaxBodySize);
  // A subscription id of 0 means there is none to look up. BandwidthLimitMbps is set only when
  // both the subscription and its package are read.
  if (site.SubscriptionID != 0)
    if (auto sub = db.find<models::Subscription>(site.SubscriptionID))
      if (auto pkg = db.find<models::Package>(sub->PackageID))
        r.BandwidthLimitMbps = static_cast<int>(pkg->BandwidthLimitMbps);
  r.AllowIPs = parseIPList(site.IPAllowList);
  r.DenyIPs = parseIPList(site.IPDenyList);
  r.AppType = site.AppType;
  r.AppPort = static_cast<int>(site.AppPort);
  // Copied as stored, while the check below judges the form that unitFileCommand makes of it.
  r.AppCommand = site.AppCommand;
  // A command stored under an earlier version's rules that no unit file can hold even encoded
  // is left out, so it never blocks a change of the site's other settings.
  if (auto why = agent::refuseValue(agent::kind::siteAppCommand, agent::unitFileCommand(site.AppCommand))) {
    log::warn("site reconfigure: stored app_command left out",
              {{"site_id", site.ID}, {"domain", site.Domain}, {"reason", *why}});
    r.AppCommand.clear();
  }
  r.WAFEnabled = site.WafEnabled;
  return r;
}

}  // namespace hd::services
