// After a site's web files were copied from the source: a WordPress there gets the database
// password its configuration expects, the source's paths replaced in its tables, and a row
// that makes it known to the panel. Commands run through the agent as the site's Linux user;
// the user name and document root hold only sanitised characters and fixed path text.
#include "core/log.hpp"
#include "core/text.hpp"
#include "models/sites.hpp"
#include "services/importer/plesk/executor.hpp"
#include "services/importer/plesk/executor_run.hpp"

namespace hd::services::plesk {

namespace {

// A command's standard output; a failed call or a non-zero exit is an error.
Result<std::string> importCommandOutput(const agent::ClientPtr& client, const CancelToken& cancel,
                                        const std::string& command) {
  auto out = importAgent(client).RunCommandWithOutput(cancel, command);
  if (!out) return std::unexpected(out.error());
  if (out->ExitCode != 0) return failf("command exited with code {}", out->ExitCode);
  return std::move(out->Stdout);
}

std::string importTrimmed(const Result<std::string>& out) {
  return out ? std::string(trimASCIISpace(*out)) : std::string();
}

std::string importFirstLine(const Result<std::string>& out) {
  auto s = importTrimmed(out);
  return s.substr(0, s.find('\n'));
}

Error importEmptyOrError(const Result<std::string>& out) {
  return out ? Error("empty output") : out.error();
}

}  // namespace

bool Executor::hasWPConfig(Run& run, const std::string& docRoot) {
  auto out = importCommandOutput(agent_, run.cancel, fmt::format("find {} -maxdepth 1 -name wp-config.php", docRoot));
  return out && out->find("wp-config.php") != std::string::npos;
}

void Executor::fixWPDatabasePassword(Run& run, const std::string& user, const std::string& docRoot,
                                     const std::string& domain, std::uint64_t customerID) {
  if (!agent_) return;
  if (!hasWPConfig(run, docRoot)) {
    log::info("fixWPDatabasePassword: no wp-config.php found", {{"domain", domain}, {"path", docRoot}});
    return;
  }
  auto get = [&](std::string_view key) {
    return importCommandOutput(agent_, run.cancel,
                               fmt::format("sudo -u {} wp --path={} config get {}", user, docRoot, key));
  };
  auto nameOut = get("DB_NAME");
  auto userOut = get("DB_USER");
  auto passOut = get("DB_PASSWORD");
  const auto dbName = importTrimmed(nameOut);
  const auto dbUser = importTrimmed(userOut);
  const auto dbPassword = importTrimmed(passOut);
  if (dbUser.empty()) {
    log::warn("fixWPDatabasePassword: could not get DB_USER", {{"domain", domain}, {"error", importEmptyOrError(userOut)}});
    return;
  }
  if (dbPassword.empty()) {
    log::warn("fixWPDatabasePassword: could not get DB_PASSWORD",
              {{"domain", domain}, {"error", importEmptyOrError(passOut)}});
    return;
  }
  log::info("fixWPDatabasePassword: extracted via wp-cli", {{"domain", domain}, {"db_name", dbName}, {"db_user", dbUser}});
  if (dbName.empty()) {
    log::warn("fixWPDatabasePassword: could not get DB_NAME, skipping", {{"domain", domain}});
    return;
  }
  // Only a database this import gave the customer: the copied configuration must not set
  // the password of anybody else's database user.
  auto owned = db_.count<models::Database>(
      db::where("customer_id = $1 AND name = $2 AND db_user = $3", customerID, dbName, dbUser));
  if (!owned || *owned == 0) {
    log::warn("fixWPDatabasePassword: database is not the imported customer's",
              {{"domain", domain}, {"db_name", dbName}, {"db_user", dbUser}});
    return;
  }
  if (auto st = importAgent(agent_).ResetDBUserPassword(run.cancel, dbName, dbUser, "localhost", dbPassword); !st) {
    run.warn("fix WP db password for {}: {}", domain, st.error().msg);
    return;
  }
  log::info("WordPress DB password synchronized", {{"domain", domain}, {"db_name", dbName}, {"db_user", dbUser}});
}

void Executor::wpSearchReplace(Run& run, const std::string& user, const std::string& domain,
                               const std::string& docRoot) {
  if (!agent_) return;
  auto oldRoot = std::string(kImportSourceVhosts) + domain + "/httpdocs";
  auto command = fmt::format("sudo -u {} wp --path={} search-replace {} {} --all-tables --quiet 2>/dev/null",
                             shellQuote(user), shellQuote(docRoot), shellQuote(oldRoot), shellQuote(docRoot));
  if (auto st = importAgent(agent_).RunCommand(run.cancel, command); !st) {
    log::info("wp search-replace skipped (not WordPress or wp-cli not available)", {{"domain", domain}});
    return;
  }
  log::info("wp search-replace completed", {{"domain", domain}});
}

void Executor::autoRegisterWordPress(Run& run, const std::string& user, const std::string& domain,
                                     const std::string& docRoot, std::uint64_t siteID, std::uint64_t subscriptionID,
                                     std::uint64_t customerID) {
  if (!agent_ || !hasWPConfig(run, docRoot)) return;
  auto wp = [&](std::string_view args) {
    return importCommandOutput(agent_, run.cancel, fmt::format("sudo -u {} wp --path={} {}", user, docRoot, args));
  };
  auto versionOut = wp("core version 2>/dev/null");
  auto version = importTrimmed(versionOut);
  if (version.empty()) {
    log::warn("wp core version failed during auto-register", {{"domain", domain}, {"error", importEmptyOrError(versionOut)}});
    version = "unknown";
  }
  models::WordPressInstallation row;
  row.SiteID = siteID;
  row.SubscriptionID = subscriptionID;
  row.CustomerID = customerID;
  row.WPPath = "/";
  row.WPVersion = version;
  row.SiteURL = importTrimmed(wp("option get siteurl 2>/dev/null"));
  row.SiteTitle = importTrimmed(wp("option get blogname 2>/dev/null"));
  row.AdminUser = importFirstLine(wp("user list --role=administrator --field=user_login 2>/dev/null | head -1"));
  if (row.AdminUser.empty()) row.AdminUser = "admin";
  row.AdminEmail = importFirstLine(wp("user list --role=administrator --field=user_email 2>/dev/null | head -1"));
  row.Status = "active";
  row.MigratedFrom = domain;
  if (auto st = db_.insert(row); !st) {
    run.warn("auto-register WordPress for {}: {}", domain, st.error().msg);
    return;
  }
  log::info("auto-registered WordPress installation after migration", {{"domain", domain}, {"wp_version", version}});
}

}  // namespace hd::services::plesk
