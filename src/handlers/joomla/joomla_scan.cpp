// Joomla discovery: active sites' document roots probed through their agents; a site with
// "configuration.php" and no row is adopted, a known row refreshed, a row whose site no
// longer holds Joomla marked "removed". Every outside value reaches the shell as one
// single-quoted word.
#include <map>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "core/text.hpp"
#include "handlers/joomla/joomla.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

// Prints the full path of a configuration.php lying directly in the root and prints nothing
// otherwise, so the scan reads the output text as its answer. A file deeper down, such as in a
// subfolder holding a second Joomla, is not matched because of -maxdepth 1.
std::string joomlaProbeCommand(std::string_view documentRoot) {
  return "find " + shellQuote(documentRoot) + " -maxdepth 1 -name configuration.php";
}

// The user and the script path are quoted, but the command is appended as it stands so that the
// shell splits "config:get sitename" into two arguments. It must therefore be fixed text from the
// code and never a value from outside. Error output is dropped so that PHP warnings cannot end up
// in a stored title or URL.
std::string joomlaConsoleCommand(std::string_view user, std::string_view documentRoot, std::string_view command) {
  return "sudo -u " + shellQuote(user) + " php " + shellQuote(std::string(documentRoot) + "/cli/joomla.php") + " " +
         std::string(command) + " 2>/dev/null";
}

// A failed call and a command that printed nothing both come back as an empty string, so callers
// choose their own fallback for empty. Trimming removes the line break the console puts after a
// value.
std::string JoomlaHandler::joomlaCliGet(const CancelToken& cancel, const agent::Client& agent, std::string_view user,
                                        std::string_view documentRoot, std::string_view command) {
  auto out = agent.RunCommandWithOutput(cancel, joomlaConsoleCommand(user, documentRoot, command));
  if (!out) return {};
  return std::string(trimSpace(out->Stdout));
}

// Works through the sites one after another: probe, then three console calls where Joomla is
// present, then one insert or update. A failure at one site is logged or skipped and does not end
// the scan for the others.
JoomlaHandler::ScanCounts JoomlaHandler::scanJoomlaSites(const CancelToken& cancel,
                                                         const std::vector<models::Site>& sites) {
  ScanCounts n;
  log::info("joomla scan starting", {{"sites_count", static_cast<std::int64_t>(sites.size())}});
  // Each site's row (the lowest id where it has several), read once for all sites.
  std::vector<std::uint64_t> ids;
  for (const auto& s : sites) ids.push_back(s.ID);
  std::map<std::uint64_t, models::JoomlaInstallation> rows;
  // With no sites there is nothing to look up, and the loop below does not run either.
  if (!ids.empty()) {
    // DISTINCT ON keeps the first row of each site in the given order, so the ORDER BY has to
    // start with site_id and then decide by id: of rows 7 and 12 for one site, row 7 is kept.
    auto found = db_.queryRecords<models::JoomlaInstallation>(
        "SELECT DISTINCT ON (site_id) " + db::selectColumns<models::JoomlaInstallation>("joomla_installations") +
            " FROM joomla_installations WHERE site_id = ANY($1::bigint[]) ORDER BY site_id, id",
        {db::idArray(ids)});
    if (found)
      for (auto& r : *found) rows.emplace(r.SiteID, std::move(r));
    else
      log::warn("joomla scan: installation rows could not be read", {{"error", found.error().msg}});
  }

  for (const auto& site : sites) {
    // Checked between sites, so a cancelled scan returns the counts reached so far, and sites not
    // yet visited are missing from "scanned".
    if (cancel.cancelled()) break;
    ++n.scanned;
    const std::string root = absDocRoot(site.LinuxUsername, site.DocumentRoot);
    auto agent = scanAgentFor(site, root, "joomla scan", "unusable user or document root");
    // A site without a usable agent, user or root still counts as scanned, but its row is left as
    // it was.
    if (!agent) continue;
    auto probe = agent->RunCommandWithOutput(cancel, joomlaProbeCommand(root));
    // False both when the file is absent and when the probe failed; the branch that marks a row
    // "removed" tests the probe again to tell the two apart.
    const bool exists = probe && probe->Stdout.find("configuration.php") != std::string::npos;
    log::info("joomla scan: check site", {{"domain", site.Domain},
                                          {"docRoot", root},
                                          {"joomlaExists", exists},
                                          {"err", probe ? std::string() : probe.error().msg}});
    auto row = rows.find(site.ID);
    if (exists) {
      ++n.found;
      std::string version = joomlaCliGet(cancel, *agent, site.LinuxUsername, root, "core:check-updates");
      // "unknown" stands for an empty answer. A new row stores it, while the update of a known row
      // leaves it out.
      if (version.empty()) version = "unknown";
      std::string title = joomlaCliGet(cancel, *agent, site.LinuxUsername, root, "config:get sitename");
      std::string url = joomlaCliGet(cancel, *agent, site.LinuxUsername, root, "config:get live_site");
      if (url.empty()) url = "https://" + site.Domain;
      if (row == rows.end()) {
        auto r = newInstallRow<models::JoomlaInstallation>(site);
        r.JoomlaPath = "/";
        r.JoomlaVersion = version;
        r.SiteTitle = title;
        r.SiteURL = url;
        r.AdminUser = "admin";
        r.Status = "active";
        if (auto st = db_.insert(r); !st) {
          log::warn("joomla scan: failed to register",
                    {{"site_id", site.ID}, {"domain", site.Domain}, {"error", st.error().msg}});
          // Leaves before the last counter, so this site is in "found" but not in "registered".
          continue;
        }
        log::info("joomla scan: registered new Joomla installation",
                  {{"site_id", site.ID}, {"domain", site.Domain}, {"joomla_version", version}});
      } else {
        // Writing "active" also brings back a row that an earlier scan had marked "removed".
        db::Sets sets{{"site_title", title}, {"site_url", url}, {"status", "active"}};
        // A version read earlier is kept when the console gave none this time.
        if (version != "unknown") sets.emplace_back("joomla_version", version);
        (void)db_.updateFields<models::JoomlaInstallation>(row->second.ID, sets);
        log::info("joomla scan: updated existing Joomla installation",
                  {{"site_id", site.ID}, {"domain", site.Domain}, {"joomla_version", version}});
      }
      ++n.registered;
    } else if (probe && row != rows.end() && row->second.Status != "removed") {
      // Only a probe that ran may mark a row: a failed call says nothing about the site.
      (void)db_.updateFields<models::JoomlaInstallation>(row->second.ID, {{"status", "removed"}});
      log::info("joomla scan: Joomla removed from site", {{"site_id", site.ID}, {"domain", site.Domain}});
    }
  }
  return n;
}

namespace {

void answerJoomlaScan(http::Context& c, const JoomlaHandler::ScanCounts& n, std::optional<std::uint64_t> next) {
  boost::json::object data{{"scanned", n.scanned}, {"found", n.found}, {"registered", n.registered}};
  putNextAfterID(data, next);
  http::Success(c, 200, std::move(data), fmt::format("{} neue Joomla-Installationen gefunden", n.registered));
}

}  // namespace

// Shared by both routes; the customer ID narrows the page of sites, and nullopt sets no customer
// limit. The page is read in full before the request scope is released, and only then do the slow
// agent calls start, under the request's own cancel token.
void JoomlaHandler::scanStretch(http::Context& c, std::optional<std::uint64_t> customerID) {
  auto stretch = sweepStretch(c);
  if (!stretch) return;
  auto page = readScanSites(db_, customerID, *stretch);
  if (!page) return http::Failure(c, 500, page.error().msg, "Datenbankfehler");
  RequestScope::release();
  answerJoomlaScan(c, scanJoomlaSites(c.Request().cancel, page->sites), page->next);
}

void JoomlaHandler::AdminScanJoomla(http::Context& c) { scanStretch(c, std::nullopt); }

void JoomlaHandler::CustomerScanJoomla(http::Context& c) {
  std::uint64_t customerID = 0;
  // The gate also fills in customerID, so the scan must not start before it has passed.
  if (!passToolGate(c, db_, kToolkit, Counted::No, &customerID, kNoCustomerRecord)) return;
  scanStretch(c, customerID);
}

}  // namespace hd::handlers
