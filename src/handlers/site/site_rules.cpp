/*
 * Checks and normalizes the values of a site request and builds the site's JSON item. Whether a
 * document root is acceptable takes two steps: its characters and segments are checked first, then
 * its place, by cutting the home and the root into resolved segments and comparing these one by
 * one. The refusal message repeats that placement, so verdict and text rest on the same rule. IP
 * lists come back in the form in which they are stored and sent. The functions share no mutable
 * state; the random generator for user names belongs to the caller.
 */
#include "handlers/site/site_rules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <vector>

#include "agent/value_kinds.hpp"
#include "core/crypto.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "handlers/common/site_texts.hpp"
#include "http/ip.hpp"
#include "services/site_config.hpp"

namespace hd::handlers::siterules {

namespace {

constexpr std::string_view kUsernameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// The segments of an absolute path with "." and ".." resolved ("/.." stays "/").
std::vector<std::string_view> siteRulesCleanSegments(std::string_view path) {
  // The segments are views into `path`, so the caller's string must outlive them; this is why the
  // callers keep home and full path in named strings. "/var/www/../x/./y/" gives var, x, y.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // The bound includes size(): after a trailing "/" `i` equals the size, the last segment is empty
  // and is dropped, and the loop ends by the break.
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    auto seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

}  // namespace

// Does not look whether the name is taken; that is left to the caller. Customer 42 may get
// "web_42_k3x9", one of 36^4 = 1679616 names.
std::string drawLinuxUsername(std::uint64_t customerID, std::mt19937_64& rng) {
  std::uniform_int_distribution<std::size_t> pick(0, kUsernameAlphabet.size() - 1);
  std::string tail(4, ' ');
  for (auto& ch : tail) ch = kUsernameAlphabet[pick(rng)];
  return fmt::format("web_{}_{}", customerID, tail);
}

bool isSafeDocumentRoot(std::string_view root) {
  if (root.empty()) return false;
  // The same characters as the site's other paths; a relative root is taken as a directory
  // below the home, an absolute one as a path (its place is the routes' own rule).
  if (!(root.front() == '/' ? isPlainSitePath(root) : isPlainDocRootDir(root))) return false;
  std::size_t i = 0;
  while (i <= root.size()) {
    auto slash = root.find('/', i);
    auto seg = root.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    // Dot segments are refused rather than resolved. Only whole segments count here, so this test
    // does not stop "v1..2".
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return true;
}

// The home itself counts as inside, unlike in isDocumentRootAllowed. Comparing segments keeps
// "web_1_abcde" from passing as the home of "web_1_abcd", which a text prefix would allow.
bool isInsideSiteHome(std::string_view linuxUser, std::string_view root) {
  const std::string home = services::siteHomeDir(linuxUser);
  const std::string full = services::absoluteDocumentRoot(linuxUser, root);
  auto want = siteRulesCleanSegments(home);
  auto got = siteRulesCleanSegments(full);
  if (want.empty() || got.size() < want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (got[i] != want[i]) return false;
  return true;
}

RootPlace documentRootPlace(std::string_view linuxUser, std::string_view root) {
  const std::string home = services::siteHomeDir(linuxUser);
  const std::string full = services::absoluteDocumentRoot(linuxUser, root);
  auto want = siteRulesCleanSegments(home);
  auto got = siteRulesCleanSegments(full);
  // The size test must come before std::equal, which reads want.size() elements of `got` and would
  // run past the end of a shorter path. An empty home would be a prefix of everything, so it is
  // refused too.
  if (want.empty() || got.size() < want.size() || !std::equal(want.begin(), want.end(), got.begin()))
    return RootPlace::OutsideHome;
  // For a home of 4 segments, "htdocs" resolves to 5 and lies below it, while
  // "/var/www/customers/<user>/x/.." resolves back to 4 and is the home.
  return got.size() == want.size() ? RootPlace::AtHome : RootPlace::BelowHome;
}

bool isDocumentRootAllowed(std::string_view linuxUser, std::string_view root, bool adminRoute) {
  const auto place = documentRootPlace(linuxUser, root);
  if (place == RootPlace::BelowHome) return true;
  // The home itself is refused on both routes; only a root outside it can still pass, and only for
  // an administrator.
  if (!adminRoute || place == RootPlace::AtHome) return false;
  // An administrator's root elsewhere on the server, never in the customers' folder.
  const std::string full = services::absoluteDocumentRoot(linuxUser, root);
  auto homes = siteRulesCleanSegments(services::kCustomersRoot);
  auto got = siteRulesCleanSegments(full);
  return got.size() < homes.size() || !std::equal(homes.begin(), homes.end(), got.begin());
}

// Meant for a root already refused: one below the home would get the "outside" text as well.
const char* documentRootPlaceMessage(std::string_view linuxUser, std::string_view root) {
  return documentRootPlace(linuxUser, root) == RootPlace::AtHome
             ? "Document-Root muss unterhalb des Home-Verzeichnisses liegen"
             : "Document-Root liegt außerhalb des Home-Verzeichnisses";
}

bool isSafeAppCommand(std::string_view command) {
  return !agent::refuseValue(agent::kind::siteAppCommand, agent::unitFileCommand(command));
}

Result<std::string> validateIPList(std::string_view list) {
  if (list.empty()) return std::string();
  std::vector<std::string> kept, invalid;
  std::size_t i = 0;
  while (i <= list.size()) {
    auto comma = list.find(',', i);
    auto raw = list.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
    auto entry = trimSpace(raw);
    if (!entry.empty()) {
      if (http::ParseCIDR(entry)) kept.emplace_back(entry);
      else if (auto ip = http::ParseIP(entry)) kept.push_back(std::string(entry) + (ip->v4 ? "/32" : "/128"));
      else invalid.emplace_back(entry);
    }
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  // One bad entry refuses the whole list, but only after the loop, so the message names all of
  // them.
  if (!invalid.empty()) return fail(fmt::format("invalid IP/CIDR entries: {}", fmt::join(invalid, ", ")));
  return fmt::format("{}", fmt::join(kept, ","));
}

Result<std::string> generatePreviewHash() {
  auto bytes = crypto::randomBytes(4);
  if (!bytes) return std::unexpected(bytes.error());
  return crypto::hexEncode(*bytes);
}

boost::json::object toSiteListItem(const models::Site& site, const models::Customer* customer,
                                   std::string_view webserver) {
  return toSiteListItem(site, customer ? customer->FirstName + " " + customer->LastName : std::string(), webserver);
}

boost::json::object toSiteListItem(const models::Site& s, std::string_view customerName, std::string_view webserver) {
  boost::json::object o;
  // One slot for each of the 29 keys below, to allocate once. Adjust it when a key is added; a
  // number too low costs only a reallocation.
  o.reserve(29);
  o["id"] = s.ID;
  o["customer_id"] = s.CustomerID;
  o["customer_name"] = customerName;
  o["server_id"] = s.ServerID;
  o["linux_username"] = s.LinuxUsername;
  o["domain"] = s.Domain;
  o["document_root"] = s.DocumentRoot;
  o["php_version"] = s.PHPVersion;
  o["php_handler"] = s.PHPHandler;
  o["php_workers"] = s.PHPWorkers;
  o["ssh_enabled"] = s.SSHEnabled;
  o["redirect_http_to_https"] = s.RedirectHTTPToHTTPS;
  o["nginx_directives"] = s.NginxDirectives;
  o["webserver"] = webserver;
  o["preview_hash"] = s.PreviewHash;
  o["app_type"] = s.AppType;
  o["app_port"] = s.AppPort;
  o["app_command"] = s.AppCommand;
  o["perf_opcache_enabled"] = s.PerfOpcacheEnabled;
  o["perf_opcache_memory"] = s.PerfOpcacheMemory;
  o["perf_gzip_enabled"] = s.PerfGzipEnabled;
  o["perf_gzip_level"] = s.PerfGzipLevel;
  o["perf_browser_cache_ttl"] = s.PerfBrowserCacheTTL;
  o["perf_xmlrpc_blocked"] = s.PerfXMLRPCBlocked;
  o["perf_client_max_body_size"] = s.PerfClientMaxBodySize;
  o["waf_enabled"] = s.WafEnabled;
  o["active"] = s.Active;
  o["created_at"] = formatRFC3339UTC(s.CreatedAt);
  o["updated_at"] = formatRFC3339UTC(s.UpdatedAt);
  return o;
}

}  // namespace hd::handlers::siterules
