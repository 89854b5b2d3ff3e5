// Discovery: WordPress found at a site's document root is registered (or its row brought
// up to date), a live row whose WordPress is gone is marked "removed". The agent runs the
// commands; the site's Linux user and document root enter them as single shell words.
#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "core/text.hpp"
#include "handlers/wordpress/wordpress.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "services/name_lock.hpp"

namespace hd::handlers {

namespace {

// What the five WP-CLI reads gave.
struct WPScanFacts {
  std::string version, siteURL, title, adminUser, adminEmail;
};

std::string wpScanFirstLine(std::string s) {
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s;
}

// A read through WP-CLI as the site's user; a failed call gives "".
std::string wpCliGet(const agent::Client& client, const CancelToken& cancel, std::string_view user,
                     std::string_view root, std::string_view subcommand) {
  auto out = client.RunCommandWithOutput(
      cancel, fmt::format("sudo -u {} wp --path={} {} 2>/dev/null", shellQuote(user), shellQuote(root), subcommand));
  return out ? std::string(trimSpace(out->Stdout)) : std::string();
}

WPScanFacts wpScanRead(const agent::Client& client, const CancelToken& cancel, std::string_view user,
                       std::string_view root) {
  WPScanFacts f;
  f.version = wpCliGet(client, cancel, user, root, "core version");
  f.siteURL = wpCliGet(client, cancel, user, root, "option get siteurl");
  f.title = wpCliGet(client, cancel, user, root, "option get blogname");
  f.adminUser = wpScanFirstLine(wpCliGet(client, cancel, user, root, "user list --role=administrator --field=user_login"));
  f.adminEmail = wpScanFirstLine(wpCliGet(client, cancel, user, root, "user list --role=administrator --field=user_email"));
  if (f.version.empty()) f.version = "unknown";
  if (f.adminUser.empty()) f.adminUser = "admin";
  return f;
}

struct WPScanResult {
  std::int64_t scanned = 0, found = 0, registered = 0;
};

}  // namespace

void WordPressHandler::scanSites(http::Context& c, std::optional<std::uint64_t> customerID) {
  auto stretch = sweepStretch(c);
  if (!stretch) return;
  auto page = readScanSites(db_, customerID, *stretch);
  if (!page) return http::Failure(c, 500, page.error().msg, "Datenbankfehler");

  WPScanResult res;
  res.scanned = static_cast<std::int64_t>(page->sites.size());
  log::info("wp scan starting", {{"sites_count", res.scanned}, {"after_id", stretch->after}});
  const auto& cancel = c.Request().cancel;
  RequestScope::release();
  for (const auto& site : page->sites) {
    if (cancel.cancelled()) break;
    const std::string root = absDocRoot(site.LinuxUsername, site.DocumentRoot);
    auto client = scanAgentFor(site, root, "wp scan", "NUL in user or document root");
    if (!client) continue;
    auto find = client->RunCommandWithOutput(
        cancel, fmt::format("find {} -maxdepth 1 -name wp-config.php", shellQuote(root)));
    const bool exists = find && find->Stdout.find("wp-config.php") != std::string::npos;
    log::info("wp scan: check site", {{"domain", site.Domain},
                                      {"docRoot", root},
                                      {"wpExists", exists},
                                      {"err", find ? std::string() : find.error().msg}});
    // A failed look proves nothing: the row stays as it is.
    if (!find) continue;

    std::optional<WPScanFacts> facts;
    if (exists) {
      facts = wpScanRead(*client, cancel, site.LinuxUsername, root);
      ++res.found;
    }

    // Only the site's live installation at its root: a "/blog" install or a staging copy
    // on the same site is not this WordPress.
    services::DatabaseNameLock pathLock(wordpressPathLockKey(site.ID, "/"));
    // An install of the root under way: its own row is what this site gets; the next scan looks again.
    if (!pathLock.held()) continue;
    auto row = db_.first<models::WordPressInstallation>(
        db::where("site_id = $1 AND wp_path = '/' AND staging_of_id IS NULL", site.ID).orderBy("id"));
    if (facts) {
      if (!row) {
        auto r = newInstallRow<models::WordPressInstallation>(site);
        r.WPPath = "/";
        r.Status = "active";
        r.WPVersion = facts->version;
        r.SiteTitle = facts->title;
        r.SiteURL = facts->siteURL;
        r.AdminUser = facts->adminUser;
        r.AdminEmail = facts->adminEmail;
        if (auto st = db_.insert(r); !st) {
          log::warn("wp scan: failed to register", {{"site_id", site.ID}, {"domain", site.Domain}, {"error", st.error()}});
        } else {
          log::info("wp scan: registered new WordPress installation",
                    {{"site_id", site.ID}, {"domain", site.Domain}, {"wp_version", facts->version}});
          ++res.registered;
        }
      } else {
        (void)db_.updateFields<models::WordPressInstallation>(row->ID, {{"wp_version", facts->version},
                                                                        {"site_title", facts->title},
                                                                        {"site_url", facts->siteURL},
                                                                        {"admin_user", facts->adminUser},
                                                                        {"admin_email", facts->adminEmail},
                                                                        {"status", "active"}});
        log::info("wp scan: updated existing WordPress installation",
                  {{"site_id", site.ID}, {"domain", site.Domain}, {"wp_version", facts->version}});
        ++res.registered;
      }
    } else if (row && row->Status != "removed") {
      (void)db_.updateFields<models::WordPressInstallation>(row->ID, {{"status", "removed"}});
      log::info("wp scan: WordPress removed from site", {{"site_id", site.ID}, {"domain", site.Domain}});
    }
    RequestScope::release();
  }
  boost::json::object data{{"scanned", res.scanned}, {"found", res.found}, {"registered", res.registered}};
  putNextAfterID(data, page->next);
  http::Success(c, 200, std::move(data),
                fmt::format("{} neue WordPress-Installationen gefunden", res.registered));
}

void WordPressHandler::AdminScanWordPress(http::Context& c) { scanSites(c, std::nullopt); }

void WordPressHandler::CustomerScanWordPress(http::Context& c) {
  std::uint64_t customerID = 0;
  if (!passToolGate(c, db_, kToolkit, Counted::No, &customerID, kNoCustomerRecord)) return;
  scanSites(c, customerID);
}

}  // namespace hd::handlers
