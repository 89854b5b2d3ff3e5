// WordPress installation (with its automatic database and certificate), removal and the
// refresh of the live details.
//
// The install checks, provisions and inserts in the request; the agent's install itself
// runs on the installers' detached pool under the process's stop token, so a caller who
// hangs up stops nothing halfway. The request gives its turn away and waits for the result
// (the write time-out counts per write, so a long install still gets its answer).
#include <chrono>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "handlers/installer/install_rules.hpp"
#include "handlers/wordpress/wordpress.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "services/claim.hpp"
#include "services/db_password.hpp"
#include "services/name_lock.hpp"

namespace hd::handlers {

namespace {

// Creates an installation and passes removal and refresh on to the shared installer frame.
// Creation checks the body, holds a lock on the path while it looks for an occupant and claims row
// and database, then runs the agent's install on a thread reserved beforehand. The row starts as
// "installing" and the task moves it to "active" or "error"; when the agent reports failure, the
// request also undoes the claim. The order matters: what can fail cheaply comes before the claim,
// and the lock goes once the row can guard the path itself.
struct wpCreateRequest {
  std::uint64_t SiteID = 0;
  // Empty means the site's root; normalizeWPPath turns it into "/".
  std::string WPPath;
  bool AutoCreateDB = false;
  std::string DBName;
  std::string DBUser;
  std::string DBPassword;
  std::string SiteTitle;
  std::string Locale;
  bool EnableSSL = false;
};
HD_BINDING(wpCreateRequest, (SiteID, "site_id", "required"), (WPPath, "wp_path", ""),
           (AutoCreateDB, "auto_create_db", ""), (DBName, "db_name", ""), (DBUser, "db_user", ""),
           (DBPassword, "db_password", ""), (SiteTitle, "site_title", "max=255"), (Locale, "locale", ""),
           (EnableSSL, "enable_ssl", ""))

constexpr AutoDBTexts kWordPressDB{.code = "wp", .logPrefix = "provisionWordPressDB",
                                   .provisioned = "wordpress auto-db provisioned"};

// The agent's install may take many minutes; past this it counts as failed.
constexpr auto kWPInstallDeadline = std::chrono::minutes(30);

// Goes into both the row and the agent's request, which must name the same account.
const char* const kAdminUser = "wpadmin";

void refuseTakenPlace(http::Context& c) {
  http::Failure(c, 409, "already installed", "An diesem Pfad ist bereits eine WordPress-Installation vorhanden");
}

std::string wpSiteURL(bool https, std::string_view domain, std::string_view wpPath) {
  std::string url = https ? "https://" : "http://";
  url += domain;
  if (wpPath != "/") url += wpPath;
  return url;
}

// What the detached task reports to the waiting request. `ok` false with a text is a failure the
// agent reported; a task that gave no result shows in the Result around this struct instead.
struct WPInstallOutcome {
  bool ok = false;
  std::string version;
  std::string error;
};

// Steps after the agent's answer, on the detached pool: the row's status and version.
WPInstallOutcome wpRunInstall(db::DB& db, const agent::Client& client, const agent::WPInstallRequest& req,
                              std::uint64_t installID, std::string_view domain, const CancelToken& stop) {
  // A failed write is just logged: the install has already failed, and the caller should learn
  // that error, not this one.
  auto markError = [&] {
    if (auto st = db.updateFields<models::WordPressInstallation>(installID, {{"status", "error"}}); !st)
      log::error("failed to mark wordpress installation as error", {{"install_id", installID}, {"error", st.error()}});
  };
  try {
    // Ends at the deadline or when the process stops, whichever comes first; the request's own
    // token plays no part.
    auto version = client.WPInstall(stop.withTimeout(kWPInstallDeadline), req, agent::TimeoutClass::Long);
    if (!version) {
      markError();
      log::error("wordpress installation failed", {{"install_id", installID}, {"error", version.error()}});
      return {false, {}, version.error().msg};
    }
    // If this write fails the outcome still counts as success, since the agent has installed
    // WordPress by now and an undo would remove a working site.
    if (auto st = db.updateFields<models::WordPressInstallation>(installID,
                                                                 {{"status", "active"}, {"wp_version", *version}});
        !st)
      log::error("failed to mark wordpress installation as active", {{"install_id", installID}, {"error", st.error()}});
    log::info("wordpress installed via panel", {{"install_id", installID}, {"site", domain}, {"version", *version}});
    return {true, *version, {}};
  } catch (...) {
    markError();  // nothing else would ever end "installing"
    // Passed on so that the task's runner learns of the failure too; the row is already marked.
    throw;
  }
}

// A missing certificate is a warning and changes nothing in the row: the installation is complete
// without it.
void wpObtainSSLAfterInstall(const agent::Client& client, const std::string& domain, const std::string& email,
                             const CancelToken& stop) {
  if (auto st = client.ObtainSSL(stop, {domain, email, {}}); !st)
    log::warn("wordpress: SSL certificate could not be obtained after install", {{"domain", domain}, {"error", st.error()}});
  else
    log::info("wordpress: SSL obtained after install", {{"domain", domain}});
}

}  // namespace

// Uses the same code as the provisioning below, so lookup and reservation stay on one naming
// scheme.
Result<std::vector<models::Database>> wordpressAutoDatabases(db::DB& db, std::uint64_t customerID,
                                                             std::uint64_t siteID) {
  return installAutoDatabases(db, customerID, kWordPressDB.code, siteID);
}

// Works inside the caller's transaction, so the reservation stands or falls with the rest of the
// claim. On nullopt the refusal is already answered and the caller must not answer again.
std::optional<AutoDatabase> WordPressHandler::provisionWordPressDB(http::Context& c, db::Tx& tx,
                                                                   const models::Site& site) {
  auto made = reserveAutoDatabase(tx, site, encKey_, kWordPressDB);
  if (!made) {
    answerRefusal(c, made.error());
    return std::nullopt;
  }
  return std::move(*made);
}

std::optional<AutoDatabase> WordPressHandler::provisionClaimedWordPressDB(http::Context& c,
                                                                          const agent::Client& agent,
                                                                          const models::Site& site,
                                                                          const CancelToken& cancel) {
  return claimAutoDatabase(c, db_, agent, site, encKey_, kWordPressDB, cancel);
}

// Up to the claim a refusal can simply return, because nothing has been created. From the claim
// on, a failed install has a row and a database to clear away.
void WordPressHandler::handleCreate(http::Context& c, std::uint64_t customerID) {
  wpCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  // From here on the normalized form is used for the lock, the lookups, the row and the agent.
  // "blog" and "/blog" therefore meet at the same key and cannot both be installed.
  auto wpPath = normalizeWPPath(req.WPPath);
  if (!wpPath) return http::Failure(c, 400, "invalid wp_path", "Ungültige Anfrage");
  // An empty locale leaves the choice to the agent.
  if (!req.Locale.empty() && !isLocaleName(req.Locale)) return http::Failure(c, 400, "invalid locale", "Ungültige Anfrage");
  // The default is filled in before the check, so an omitted title passes through the same rule as
  // a given one.
  if (req.SiteTitle.empty()) req.SiteTitle = "WordPress";
  if (!isInstallConfigText(req.SiteTitle)) return http::Failure(c, 400, "invalid site_title", "Ungültige Anfrage");
  if (!isInstallConfigSecret(req.DBPassword)) return http::Failure(c, 400, "invalid db_password", "Ungültige Anfrage");

  // A customer's lookup includes the owner, so another customer's site gives the same 404 as one
  // that does not exist. With 0 the id alone decides.
  auto site = customerID == 0
                  ? db_.find<models::Site>(req.SiteID)
                  : db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", req.SiteID, customerID));
  if (!site) return http::Failure(c, 404, "not found", "Site nicht gefunden");

  // From the path check to the row's insert: a second install of this path waits, then
  // finds the row (whatever its status) and is refused.
  std::optional<services::DatabaseNameLock> pathLock(std::in_place, wordpressPathLockKey(site->ID, *wpPath));
  // Without the lock the lookups below would prove nothing, as another install could insert its
  // row right after them.
  if (!pathLock->held()) return http::Busy(c);
  auto taken = db_.count<models::WordPressInstallation>(db::where("site_id = $1 AND wp_path = $2", site->ID, *wpPath));
  if (taken && *taken > 0) return refuseTakenPlace(c);
  // A Joomla installation on the same path would share the directory, so it blocks the place just
  // as a WordPress row does.
  auto joomla = installedAt(db_, InstallTool::Joomla, site->ID, *wpPath);
  if (!joomla) return http::Failure(c, 500, joomla.error().msg, "Datenbankfehler");
  if (*joomla) return refuseTakenPlace(c);

  auto client = agentForServerID(c, site->ServerID);
  if (!client) return;
  // With SSL requested the address is https from the start, although the certificate is requested
  // only after the install.
  const std::string siteURL = wpSiteURL(req.EnableSSL, site->Domain, *wpPath);

  std::string email;
  // A customer who cannot be loaded does not stop the install; the email stays empty in the row
  // and in the agent's request.
  if (auto cust = db_.find<models::Customer>(site->CustomerID)) email = cust->Email;
  else
    log::warn("could not load customer for WP install, using empty email",
              {{"customer_id", site->CustomerID}, {"error", cust.error()}});

  // Generated before the thread and the row are taken, so a failure leaves nothing to undo.
  auto adminPass = services::generateDBPassword();
  if (!adminPass) {
    log::error("failed to generate WP admin password", {{"error", adminPass.error()}});
    return http::Failure(c, 500, adminPass.error().msg, "Passwortgenerierung fehlgeschlagen");
  }

  // The constructor allows a null task runner, so this guards the calls below.
  if (!tasks_) return http::Failure(c, 500, "installer tasks not configured", "Interner Fehler");
  // A thread for the install before its row and database: none free in time is 503 "busy".
  auto turn = tasks_->reserve();
  if (!turn) return http::Failure(c, 500, turn.error().msg, "WordPress-Installation fehlgeschlagen");
  // The steps below change the agent: a caller who hangs up must not cut them off.
  const CancelToken& stop = tasks_->stopToken();
  auto row = newInstallRow<models::WordPressInstallation>(*site);
  row.WPPath = *wpPath;
  row.SiteTitle = req.SiteTitle;
  row.SiteURL = siteURL;
  row.AdminUser = kAdminUser;
  row.AdminEmail = email;
  row.Status = "installing";
  // If sealing fails, the install goes on with the plain password and the row simply has no newly
  // sealed one.
  if (auto sealed = crypto::Encrypt(encKey_, *adminPass)) row.AdminPasswordEnc = std::move(*sealed);
  // Reads row.ID when it runs, not here, so it sees the id of the inserted row. It serves both the
  // claim and the undo after a failed install.
  auto removeRow = [&](db::Tx& tx) -> Status {
    if (auto r = tx.remove<models::WordPressInstallation>(row.ID); !r) return std::unexpected(r.error());
    return ok();
  };
  // The first callback settles the database, the second inserts the row, and removeRow takes the
  // row back if the claim cannot be completed. An empty result means the refusal is already
  // answered.
  auto database = claimInstall(
      c, db_, {site->CustomerID, customerID, kToolkit.permission, kToolkit.resource, req.AutoCreateDB, site->ID},
      [&](db::Tx& tx) {
        return chooseInstallDatabase(c, tx, site->CustomerID, req.AutoCreateDB,
                                     {std::nullopt, req.DBName, req.DBUser, req.DBPassword},
                                     [&] { return provisionWordPressDB(c, tx, *site); });
      },
      [&](db::Tx& tx) { return tx.insert(row); }, removeRow, *client, kWordPressDB, stop);
  if (!database) return;
  // The inserted row now refuses a second install by itself. Keeping the lock would make others
  // wait for an install that may run up to 30 minutes.
  pathLock.reset();

  // Filled by position, so the order must follow the agent's struct. Database name, user and
  // password come from the claim, not from the body, as they may have been generated.
  agent::WPInstallRequest install{site->LinuxUsername,
                                  absDocRoot(site->LinuxUsername, site->DocumentRoot),
                                  *wpPath,
                                  database->name,
                                  database->user,
                                  database->password,
                                  siteURL,
                                  req.SiteTitle,
                                  kAdminUser,
                                  email,
                                  *adminPass,
                                  req.Locale};
  // The task captures copies instead of references to the request's variables, because it can
  // outlive the request.
  auto outcome = tasks_->run<WPInstallOutcome>(
      std::move(*turn), "wordpress install", [db = db_, client, install, id = row.ID, domain = site->Domain](const CancelToken& s) mutable {
        return wpRunInstall(db, *client, install, id, domain, s);
      });
  // No outcome is not the same as a failure reported by the agent, so row and database are left
  // alone here. If wpRunInstall threw, it has tried to mark the row "error".
  if (!outcome) return http::Failure(c, 500, outcome.error().msg, "WordPress-Installation fehlgeschlagen");
  if (!outcome->ok) {
    // Takes back the database and the row, so the path is free for another attempt.
    undoFailedInstall(db_, *client, *database, kWordPressDB, removeRow);
    return http::Failure(c, 502, outcome->error, "WordPress-Installation fehlgeschlagen");
  }

  // Detached, so the answer does not wait for the certificate; a failure there shows in the log
  // alone.
  if (req.EnableSSL) {
    tasks_->detach("wordpress ssl", [client, domain = site->Domain, email](const CancelToken& s) {
      wpObtainSSLAfterInstall(*client, domain, email, s);
    });
  }

  // The task updated the database and not this copy, so status and version are set again for the
  // answer.
  row.Status = "active";
  row.WPVersion = outcome->version;
  // The row is moved away here; nothing after this, removeRow included, may rely on it.
  LoadedWordPress shown{std::move(row), installSiteOf(*site), std::nullopt};
  c.Header("Cache-Control", "no-store");
  http::Success(c, 200, toDTO(shown, true), "WordPress erfolgreich installiert");
}

void WordPressHandler::handleDelete(http::Context& c, std::uint64_t customerID) {
  removeInstallation(c, customerID);
}

// The agent looked up here is not used further: the call is a gate that answers for an unreachable
// server before answerRefreshed does the work. The site is needed first, since it names the
// server.
void WordPressHandler::handleRefresh(http::Context& c, std::uint64_t customerID) {
  auto l = loadInstallByPath(c, customerID);
  if (!l) return;
  const InstallSite* site = requireSite(c, *l);
  if (!site) return;
  if (!agentForServerID(c, site->ServerID)) return;  // answered 502 "Server nicht erreichbar"
  answerRefreshed(c, *l);
}

}  // namespace hd::handlers
