// Joomla installation, removal and refresh. The install's agent work (install, status,
// certificate) runs on the installers' detached pool under the process's stop token: a
// caller who hangs up or a request deadline never leaves a row "installing".
#include <chrono>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "handlers/installer/auto_database.hpp"
#include "handlers/installer/install_rules.hpp"
#include "handlers/joomla/joomla_op.hpp"
#include "models/accounts.hpp"
#include "services/db_password.hpp"
#include "services/name_lock.hpp"

namespace hd::handlers {

// The database is described either by `AutoCreateDB` or by the three DB fields. Both are handed on
// to `chooseInstallDatabase`, which picks one.
struct joomlaCreateRequest {
  std::uint64_t SiteID = 0;
  std::string JoomlaPath;
  bool AutoCreateDB = false;
  std::string DBName, DBUser, DBPassword;
  std::string SiteTitle;
  bool EnableSSL = false;
};
HD_BINDING(joomlaCreateRequest, (SiteID, "site_id", "required"), (JoomlaPath, "joomla_path", ""),
           (AutoCreateDB, "auto_create_db", ""), (DBName, "db_name", ""), (DBUser, "db_user", ""),
           (DBPassword, "db_password", ""), (SiteTitle, "site_title", "max=255"), (EnableSSL, "enable_ssl", ""))

namespace {

// Used by the reservation, the claim and the undo of a failed install, so that all three work with
// the same code and log prefix.
constexpr AutoDBTexts kJoomlaDBTexts{.code = "jm", .logPrefix = "provisionJoomlaDB",
                                     .provisioned = "joomla auto-db provisioned"};

// What the detached install reports back to the waiting request.
struct JoomlaInstallOutcome {
  // False until the agent has confirmed the install. `version` is set only on success and `error`
  // only on failure.
  bool installed = false;
  std::string version;
  std::string error;
};

}  // namespace

// Gives each place one spelling: "" becomes "/", and "blog" and "/blog" both become "/blog". The
// place lock and the lookup for an existing install compare the path exactly, so an unnormalized
// one would slip past both.
std::optional<std::string> cleanJoomlaPath(std::string_view path) {
  if (path.empty()) return std::string("/");
  if (!isInstallPath(path)) return std::nullopt;
  return path.front() == '/' ? std::string(path) : "/" + std::string(path);
}

// The order matters. Input, place, agent, admin password and worker thread are settled first,
// because a refusal there leaves nothing to clean up. Then `claimInstall` creates the row and
// settles the database, the agent installs, and the answer is built from the row. From the claim
// on, a failure has to settle the row as well as answer.
void JoomlaHandler::handleJoomlaCreate(http::Context& c, std::uint64_t customerID) {
  joomlaCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, kJoomlaBadRequest);
  auto path = cleanJoomlaPath(req.JoomlaPath);
  if (!path) return http::Failure(c, 400, "invalid joomla_path", kJoomlaBadRequest);
  const std::string title = req.SiteTitle.empty() ? "Joomla" : req.SiteTitle;
  if (!isInstallConfigText(title)) return http::Failure(c, 400, "invalid site_title", kJoomlaBadRequest);
  if (!isInstallConfigSecret(req.DBPassword)) return http::Failure(c, 400, "invalid db_password", kJoomlaBadRequest);

  auto site = db_.find<models::Site>(req.SiteID);
  // Another customer's site gets the same answer as a missing one, so the reply does not reveal
  // that the id exists. A customerID of 0 skips the ownership test.
  if (!site || (customerID != 0 && site->CustomerID != customerID))
    return http::Failure(c, 404, "not found", "Site nicht gefunden");
  // From the place check to the row's insert: a second install of this place (of any tool)
  // waits, then finds the row and is refused.
  std::optional<services::DatabaseNameLock> placeLock(std::in_place, installPlaceLockKey(site->ID, *path));
  if (!placeLock->held()) {
    http::Busy(c);
    return;
  }
  auto existing = db_.count<models::JoomlaInstallation>(db::where("site_id = $1 AND joomla_path = $2", site->ID, *path));
  // WordPress installations are looked up separately from the Joomla rows counted above; either
  // one at this path refuses the install.
  auto wordpress = installedAt(db_, InstallTool::WordPress, site->ID, *path);
  if (!wordpress) return http::Failure(c, 500, wordpress.error().msg, "Datenbankfehler");
  if ((existing && *existing > 0) || *wordpress)
    return http::Failure(c, 409, "already installed", "An diesem Pfad ist bereits eine Joomla-Installation vorhanden");

  auto agent = agentForServerID(c, site->ServerID);
  if (!agent) return;

  std::string siteURL = std::string(req.EnableSSL ? "https" : "http") + "://" + site->Domain;
  if (*path != "/") siteURL += *path;

  // A customer that cannot be loaded does not stop the install; the admin account is then set up
  // with an empty address.
  std::string email;
  if (auto cust = db_.find<models::Customer>(site->CustomerID)) email = cust->Email;
  else
    log::warn("could not load customer for Joomla install, using empty email",
              {{"customer_id", site->CustomerID}, {"error", cust.error().msg}});

  auto adminPass = services::generateDBPassword();
  if (!adminPass) {
    log::error("failed to generate Joomla admin password", {{"error", adminPass.error().msg}});
    return http::Failure(c, 500, adminPass.error().msg, "Passwortgenerierung fehlgeschlagen");
  }

  // A thread for the install before its row and database: none free in time is 503 "busy".
  std::optional<InstallerTasks::Turn> turn;
  // Without a pool the turn stays empty and the work later runs on the request's own thread.
  if (tasks_) {
    auto reserved = tasks_->reserve();
    if (!reserved) return http::Failure(c, 500, reserved.error().msg, "Joomla-Installation fehlgeschlagen");
    turn = std::move(*reserved);
  }
  auto rec = newInstallRow<models::JoomlaInstallation>(*site);
  rec.JoomlaPath = *path;
  rec.SiteTitle = title;
  rec.SiteURL = siteURL;
  rec.AdminUser = "jadmin";
  rec.AdminEmail = email;
  if (auto sealed = crypto::Encrypt(encKey_, *adminPass)) rec.AdminPasswordEnc = *sealed;
  rec.Status = "installing";
  // Captures the record by reference, because its ID is not known until the insert inside the
  // claim. Used twice: by the claim, and after a failed agent install.
  auto removeRow = [&](db::Tx& tx) -> Status {
    if (auto r = tx.remove<models::JoomlaInstallation>(rec.ID); !r) return std::unexpected(r.error());
    return ok();
  };
  // Choosing the database and inserting the row are passed as callbacks that work on the
  // transaction they are given; they must not go through `db_`, or their writes would fall outside
  // it.
  auto database = claimInstall(
      c, db_, {site->CustomerID, customerID, kToolkit.permission, kToolkit.resource, req.AutoCreateDB, site->ID},
      [&](db::Tx& tx) {
        return chooseInstallDatabase(
            c, tx, site->CustomerID, req.AutoCreateDB, {std::nullopt, req.DBName, req.DBUser, req.DBPassword},
            [&]() -> std::optional<AutoDatabase> {
              // Reserves through the transaction. A refusal is answered right here, and the
              // nullopt then tells the caller that there is no database.
              auto made = reserveAutoDatabase(tx, *site, encKey_, kJoomlaDBTexts);
              if (!made) {
                answerRefusal(c, made.error());
                return std::nullopt;
              }
              return std::move(*made);
            });
      },
      [&](db::Tx& tx) { return tx.insert(rec); }, removeRow, *agent, kJoomlaDBTexts, c.Request().cancel);
  if (!database) return;
  // The row now marks the place as taken, so a second install is refused by the lookup above.
  // Keeping the lock would only make it wait through the agent's whole work.
  placeLock.reset();

  // Filled by position with many neighbouring strings, so a changed order compiles without
  // complaint. It carries the plain admin password, since the row holds only the encrypted one.
  agent::JoomlaInstallRequest ir{site->LinuxUsername, absDocRoot(site->LinuxUsername, site->DocumentRoot),
                                 *path, database->name, database->user, database->password,
                                 siteURL, title, "jadmin", "jadmin", email, *adminPass};
  const std::string domain = site->Domain;
  // Writes the final status itself before it reports back, so the row does not depend on what the
  // waiting request does next. Agent calls take the stop token passed in and not the request's
  // cancel, which would end the install when the caller hangs up.
  auto work = [&, id = rec.ID](const CancelToken& stop) {
    JoomlaInstallOutcome out;
    auto version = agent->JoomlaInstall(stop, ir);
    if (!version) {
      out.error = version.error().msg;
      (void)db_.updateFields<models::JoomlaInstallation>(id, {{"status", "error"}});
      log::error("joomla installation failed", {{"install_id", id}, {"error", out.error}});
      return out;
    }
    out.installed = true;
    out.version = *version;
    (void)db_.updateFields<models::JoomlaInstallation>(id, {{"status", "active"}, {"joomla_version", *version}});
    log::info("joomla installed via panel", {{"install_id", id}, {"site", domain}, {"version", *version}});
    // Comes after the row is "active", and a failure is only logged: without a certificate the
    // installation still counts as done.
    if (req.EnableSSL) {
      if (auto st = agent->ObtainSSL(stop, {domain, email, {}}); !st)
        log::warn("joomla: SSL certificate could not be obtained after install",
                  {{"domain", domain}, {"error", st.error().msg}});
      else
        log::info("joomla: SSL obtained after install", {{"domain", domain}});
    }
    return out;
  };
  // Must come before the wait below; what the scope holds for this request would otherwise stay
  // held for the whole install.
  RequestScope::release();
  Result<JoomlaInstallOutcome> done =
      tasks_ ? tasks_->run<JoomlaInstallOutcome>(std::move(*turn), "joomla install", work)
             : Result<JoomlaInstallOutcome>(work(stop_));
  if (!done) {
    // Stopped with the process, or a throw: the row must not stay "installing".
    (void)db_.updateFields<models::JoomlaInstallation>(rec.ID, {{"status", "error"}});
    return http::Failure(c, 502, done.error().msg, "Joomla-Installation fehlgeschlagen");
  }
  // Here the agent itself reported the failure, so the database and the row are undone and the
  // place can be used again. In the branch above the outcome is unknown, and the row stays with
  // status "error".
  if (!done->installed) {
    undoFailedInstall(db_, *agent, *database, kJoomlaDBTexts, removeRow);
    return http::Failure(c, 502, done->error, "Joomla-Installation fehlgeschlagen");
  }

  // Set by hand as a fallback: if the re-read below fails, the answer still shows the right status
  // and version.
  rec.Status = "active";
  rec.JoomlaVersion = done->version;
  if (auto fresh = db_.find<models::JoomlaInstallation>(rec.ID)) rec = *fresh;
  LoadedJoomla l{rec, installSiteOf(*site), std::nullopt};
  auto dto = toDTO(l, false);
  if (!rec.AdminPasswordEnc.empty()) dto["admin_password"] = *adminPass;
  http::Success(c, 200, std::move(dto), "Joomla erfolgreich installiert");
}

// The agent call and the success text for this shared removal come from the Joomla table in
// joomla.cpp.
void JoomlaHandler::handleJoomlaDelete(http::Context& c, std::uint64_t customerID) {
  removeInstallation(c, customerID);
}

void JoomlaHandler::handleJoomlaRefresh(http::Context& c, std::uint64_t customerID) {
  auto l = loadInstallByPath(c, customerID);
  if (!l) return;
  answerRefreshed(c, *l);
}

}  // namespace hd::handlers
