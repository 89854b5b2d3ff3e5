// The PrestaShop site rule, the install with its detached job, and the install status.
#include "handlers/prestashop/prestashop.hpp"

#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/common/registries.hpp"
#include "handlers/installer/install_rules.hpp"
#include "handlers/installer/installer_frame.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "services/claim.hpp"
#include "services/db_password.hpp"
#include "services/domain_change.hpp"

namespace hd::handlers {

// Holds its own copies of everything, because the job may run long after the request and its site
// row are gone. Whatever the detached install needs has to be put in here before it is handed to
// the task pool.
struct PSInstallJob {
  agent::ClientPtr agent;
  agent::PSInstallRequest request;
  std::uint64_t siteID = 0;
  std::string domain;
  std::string adminEmail;
  bool enableSSL = false;
  std::optional<AutoDatabase> autoDB;  // set when the install made the database
};

// Body of the install route. The database fields are optional to the binding because they matter
// only without `AutoCreateDB`; Install checks them itself in that case.
struct psInstallBody {
  std::uint64_t SiteID = 0;
  std::string PSPath;
  std::string ShopName;
  std::string AdminFirst;
  std::string AdminLast;
  std::string Language;
  std::string Country;
  std::string Version;
  bool AutoCreateDB = false;
  std::string DBName;
  std::string DBUser;
  std::string DBPassword;
  bool EnableSSL = false;
};
// Only the site and the shop name are required by the binding. The other fields arrive empty or
// false when left out, and Install decides what an empty one means.
HD_BINDING(psInstallBody, (SiteID, "site_id", "required"), (PSPath, "ps_path", ""),
           (ShopName, "shop_name", "required"), (AdminFirst, "admin_first", ""), (AdminLast, "admin_last", ""),
           (Language, "language", ""), (Country, "country", ""), (Version, "version", ""),
           (AutoCreateDB, "auto_create_db", ""), (DBName, "db_name", ""), (DBUser, "db_user", ""),
           (DBPassword, "db_password", ""), (EnableSSL, "enable_ssl", ""))

// The first bind of the shop routes: only the site.
struct psSiteBody {
  // Not marked required, so that resolveSite can answer a missing id with its own
  // "missing_site_id".
  std::uint64_t SiteID = 0;
};
HD_BINDING(psSiteBody, (SiteID, "site_id", ""))

namespace {

// This and "queued" are the two live states of a registry entry. The reservation, its release and
// the job compare the whole text with them, so a new live state would have to be added to each of
// those checks.
constexpr std::string_view kPSInstalling = "installing";
constexpr std::string_view kPSQueued = "queued";
constexpr std::string_view kPSNoAgentInstall = "Kein Agent für diese Site erreichbar";
constexpr std::string_view kPSNoAgent = "Kein Agent erreichbar";

// The same texts go to claimAutoDatabase and dropAutoDatabase, so creating and undoing a database
// report under one set of names.
constexpr AutoDBTexts kPSDatabaseTexts{.code = "ps",
                                       .logPrefix = "provisionPSDatabase",
                                       .provisioned = "prestashop auto-db provisioned",
                                       .passwordFailed = "Passwortgenerierung fehlgeschlagen",
                                       .insertFailed = "Datenbank-Record konnte nicht gespeichert werden",
                                       .dropFailed = "prestashop install: failed to clean up DB after failed install"};

// Compares the character range directly, so it does not depend on the locale and is well defined
// for negative `char` values.
bool psIsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Site ids past the database's integer range name no row.
bool psFitsRow(std::uint64_t id) { return id <= static_cast<std::uint64_t>(INT64_MAX); }

void psSiteNotFound(http::Context& c) { http::Failure(c, 404, "not_found", "Site nicht gefunden"); }

// The customer's e-mail address, else "admin@" and the site's domain.
std::string psAdminEmail(db::DB& db, const models::Site& site) {
  std::string email;
  if (auto cust = db.find<models::Customer>(site.CustomerID)) email = cust->Email;
  else log::warn("prestashop install: could not load customer", {{"customer_id", site.CustomerID}, {"error", cust.error()}});
  return email.empty() ? "admin@" + site.Domain : email;
}

}  // namespace

std::string psShopURL(std::string_view domain, std::string_view psPath) {
  std::string url = "https://" + std::string(domain);
  if (psPath.empty() || psPath == "/") return url;
  while (!psPath.empty() && psPath.front() == '/') psPath.remove_prefix(1);
  while (!psPath.empty() && psPath.back() == '/') psPath.remove_suffix(1);
  return url + "/" + std::string(psPath);
}

// "/srv/u/web/" with "/shop/" gives "/srv/u/web/shop". For an empty path or "/" the root comes
// back exactly as passed in, so trailing slashes are kept there.
std::string psShopDirectory(std::string_view absDocRoot, std::string_view psPath) {
  if (psPath.empty() || psPath == "/") return std::string(absDocRoot);
  while (!absDocRoot.empty() && absDocRoot.back() == '/') absDocRoot.remove_suffix(1);
  while (!psPath.empty() && psPath.front() == '/') psPath.remove_prefix(1);
  while (!psPath.empty() && psPath.back() == '/') psPath.remove_suffix(1);
  return std::string(absDocRoot) + "/" + std::string(psPath);
}

bool isValidPSModuleName(std::string_view name) { return isToolName(name); }

bool isSafePSPath(std::string_view psPath) { return psPath.empty() || isInstallPath(psPath); }

// "shop", "/shop" and "/shop/" all reduce to "shop", and "" equals "/" because both reduce to
// nothing. Inner slashes and letter case still count.
bool psSamePlace(std::string_view a, std::string_view b) {
  auto bare = [](std::string_view p) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return p;
  };
  return bare(a) == bare(b);
}

// " 42abc" gives 42, while "", "abc" and "-5" give nullopt because the first character after the
// blanks is not a digit.
std::optional<std::uint64_t> parsePSStatusSiteID(std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r')) ++i;
  if (i == raw.size() || !psIsDigit(raw[i])) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < raw.size() && psIsDigit(raw[i]); ++i) {
    const auto d = static_cast<std::uint64_t>(raw[i] - '0');
    // Checks before multiplying, so `v * 10 + d` cannot wrap. With v = 1844674407370955161, the
    // digit 5 still fits and gives 18446744073709551615; for the digit 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

PrestaShopInstallHandler::PrestaShopInstallHandler(db::DB db, agent::ResolverPtr resolver, crypto::Key encKey,
                                                   std::shared_ptr<InstallerTasks> tasks)
    : db_(std::move(db)), resolver_(std::move(resolver)), encKey_(std::move(encKey)), tasks_(std::move(tasks)) {}

// The result starts as "not found" and is replaced only by a lookup that really ran. Missing
// claims, an unknown role or an id past the row range therefore all end in the 404 without a query
// for the site. Database errors are kept apart from that and answered 500.
std::optional<models::Site> PrestaShopInstallHandler::findSite(http::Context& c, std::uint64_t siteID) {
  const http::Claims* claims = http::GetClaims(c);
  const std::string role = claims ? claims->Role : std::string();
  const std::uint64_t userID = claims ? claims->UserID : 0;
  Result<models::Site> site = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (role == "customer") {
    Result<models::Customer> cust = fail(std::string(db::kNotFound), std::string(db::kNotFound));
    if (psFitsRow(userID)) cust = db_.first<models::Customer>(db::where("user_id = $1", userID));
    // Only a missing customer row means the 403. Any other error of this read is passed on into
    // `site` below and becomes the 500.
    if (!cust && cust.error().is(db::kNotFound)) {
      http::Failure(c, 403, "not_a_customer", "Kein Kunden-Konto");
      return std::nullopt;
    }
    if (cust && psFitsRow(siteID))
      site = db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", siteID, cust->ID));
    else if (!cust)
      site = std::unexpected(cust.error());
  } else if (role == "reseller") {
    // Both ids go into the query, so both must fit. The nested selects limit the match to sites
    // whose customer belongs to this user's reseller row.
    if (psFitsRow(siteID) && psFitsRow(userID))
      site = db_.first<models::Site>(db::where(
          "id = $1 AND customer_id IN (SELECT id FROM customers WHERE reseller_id = "
          "(SELECT id FROM resellers WHERE user_id = $2))",
          siteID, userID));
  } else if (role == "admin") {
    if (psFitsRow(siteID)) site = db_.find<models::Site>(siteID);
  }
  if (!site) {
    if (site.error().is(db::kNotFound)) {
      psSiteNotFound(c);
    } else {
      log::error("prestashop: site lookup failed", {{"site_id", siteID}, {"error", site.error()}});
      http::Failure(c, 500, site.error().msg, "Datenbankfehler");
    }
    return std::nullopt;
  }
  // The gate comes after the lookup, so a site that is not the customer's gives 404 before the
  // permission is considered. Administrators and resellers skip the gate.
  if (role == "customer" && !quotaCheck(c, db_, site->CustomerID, kPermission, "")) return std::nullopt;
  return std::move(*site);
}

agent::ClientPtr PrestaShopInstallHandler::siteAgent(http::Context& c, const models::Site& site,
                                                     std::string_view message) {
  // Three cases share one answer: no resolver at all, a resolver that fails, and one that succeeds
  // with a null client. The log line keeps the reason, the caller just gets the 502.
  auto client = resolver_ ? resolver_->ForServer(site.ServerID) : Result<agent::ClientPtr>(fail("no agent resolver"));
  if (client && *client) return *client;
  const std::string why = client ? "no agent for server" : client.error().msg;
  log::error("failed to resolve agent", {{"error", why}, {"server_id", site.ServerID}});
  http::Failure(c, 502, "no_agent", message);
  return nullptr;
}

std::optional<PSSite> PrestaShopInstallHandler::resolveSite(http::Context& c) {
  psSiteBody body;
  // A body that cannot be bound is treated like one without an id, so both get the same 400.
  if (!http::bindJSON(c, body)) body.SiteID = 0;
  if (body.SiteID == 0) {
    http::Failure(c, 400, "missing_site_id", "site_id erforderlich");
    return std::nullopt;
  }
  auto site = findSite(c, body.SiteID);
  if (!site) return std::nullopt;
  auto client = siteAgent(c, *site, kPSNoAgent);
  if (!client) return std::nullopt;
  return PSSite{std::move(*site), std::move(client)};
}

// The database is asked before the agent, so a place held by WordPress or Joomla is refused
// without a scan. Any check that cannot be completed refuses as well, since an unanswered question
// must not count as a free place.
bool PrestaShopInstallHandler::psPlaceFree(http::Context& c, const agent::Client& agent, const models::Site& site,
                                           std::string_view psPath) {
  auto refuse = [&] {
    http::Failure(c, 409, "already installed", "An diesem Pfad ist bereits eine PrestaShop-Installation vorhanden");
    return false;
  };
  // An empty path and "/" both mean the document root; the table lookups are given the "/" form,
  // the same one that Install later sends to the agent.
  const std::string place = psPath.empty() ? "/" : std::string(psPath);
  for (auto tool : {InstallTool::WordPress, InstallTool::Joomla}) {
    auto held = installedAt(db_, tool, site.ID, place);
    if (!held) {
      http::Failure(c, 500, held.error().msg, "Datenbankfehler");
      return false;
    }
    if (*held) return refuse();
  }
  // Shops leave no row: the site's agent says where they are.
  RequestScope::release();
  auto shops = agent.PSScan(c.Request().cancel, {site.LinuxUsername, absDocRoot(site.LinuxUsername, site.DocumentRoot)});
  if (!shops) {
    log::error("prestashop install: shop scan failed", {{"site_id", site.ID}, {"error", shops.error()}});
    http::Failure(c, 502, shops.error().msg, "Scan fehlgeschlagen");
    return false;
  }
  // Compared without outer slashes, so a scanned "shop" also blocks a request for "/shop/".
  for (const auto& shop : *shops)
    if (psSamePlace(shop.PSPath, place)) return refuse();
  return true;
}

// Runs in stages: check the body, find site and agent, check database names and place, reserve the
// site's entry, gather the job, detach it, answer 202. Nothing is created or reserved before the
// entry is taken, so the refusals up to there need no undo.
void PrestaShopInstallHandler::Install(http::Context& c) {
  psInstallBody req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  // Each of these reaches the agent's installer; empty ones leave the choice to it.
  if (!isSafePSPath(req.PSPath)) return http::Failure(c, 400, "invalid ps_path", "Ungültige Anfrage");
  if (!req.Version.empty() && !isDottedVersion(req.Version))
    return http::Failure(c, 400, "invalid version", "Ungültige Anfrage");
  if (!req.Language.empty() && !isLocaleName(req.Language))
    return http::Failure(c, 400, "invalid language", "Ungültige Anfrage");
  if (!req.Country.empty() && !isLocaleName(req.Country))
    return http::Failure(c, 400, "invalid country", "Ungültige Anfrage");
  if (!isInstallConfigText(req.ShopName)) return http::Failure(c, 400, "invalid shop_name", "Ungültige Anfrage");
  if (!isInstallConfigSecret(req.DBPassword)) return http::Failure(c, 400, "invalid db_password", "Ungültige Anfrage");
  // The installer takes the names as its own options' values: one line of config text, never
  // read as an option of its own.
  if (!isInstallConfigText(req.AdminFirst) || req.AdminFirst.starts_with('-'))
    return http::Failure(c, 400, "invalid admin_first", "Ungültige Anfrage");
  if (!isInstallConfigText(req.AdminLast) || req.AdminLast.starts_with('-'))
    return http::Failure(c, 400, "invalid admin_last", "Ungültige Anfrage");
  auto site = findSite(c, req.SiteID);
  if (!site) return;
  auto client = siteAgent(c, *site, kPSNoAgentInstall);
  if (!client) return;
  // With automatic creation the three fields are ignored; without it a single empty one is
  // refused, since the installer would have no database to connect to.
  if (!req.AutoCreateDB && (req.DBName.empty() || req.DBUser.empty() || req.DBPassword.empty()))
    return http::Failure(c, 400, "missing_db_credentials",
                         "Datenbank-Name, Benutzer und Passwort erforderlich (oder 'Datenbank automatisch anlegen' "
                         "aktivieren)");
  // Database and user named in the body must belong to the site's customer, whoever is calling.
  // Administrators and resellers get no exception, so one customer's shop cannot be installed into
  // another's database.
  if (!req.AutoCreateDB) {
    auto own = isCustomerDatabase(db_, site->CustomerID, req.DBName);
    if (!own) return http::Failure(c, 500, own.error().msg, "Datenbankfehler");
    if (!*own) return http::Failure(c, 400, "unknown_database", kUnknownDatabase);
    auto ownUser = isCustomerDatabaseUser(db_, site->CustomerID, req.DBUser);
    if (!ownUser) return http::Failure(c, 500, ownUser.error().msg, "Datenbankfehler");
    if (!*ownUser) return http::Failure(c, 400, "unknown_database_user", kUnknownDatabaseUser);
  }
  if (!psPlaceFree(c, *client, *site, req.PSPath)) return;

  // One install per site at a time: the entry reports one install only, and two
  // installers would write into one directory.
  const std::uint64_t siteID = site->ID;
  // Test and write are one registry operation, so of two simultaneous requests one gets the entry
  // and the other the 409. No entry, or a finished one such as "error: ..." or "done:...", may be
  // replaced; "installing" and "queued" may not.
  const bool reserved = psInstallStatus().putIf(siteID, std::string(kPSInstalling), [](const std::string* live) {
    return !live || (*live != kPSInstalling && *live != kPSQueued);
  });
  if (!reserved)
    return http::Failure(c, 409, "install_running", "Für diese Site läuft bereits eine PrestaShop-Installation");
  // Gives the reservation back when no job will run; without it the site would go on answering
  // 409. The condition leaves a finished entry alone.
  auto release = [&] {
    psInstallStatus().eraseIf(siteID, [](const std::string& s) { return s == kPSInstalling || s == kPSQueued; });
  };

  PSInstallJob job;
  job.agent = client;
  job.siteID = siteID;
  job.domain = site->Domain;
  job.enableSSL = req.EnableSSL;
  auto& r = job.request;
  if (req.AutoCreateDB) {
    // Under the claim of its names' keys, as the other installers' automatic databases.
    job.autoDB = claimAutoDatabase(c, db_, *client, *site, encKey_, kPSDatabaseTexts, c.Request().cancel);
    if (!job.autoDB) return release();
    r.DBName = job.autoDB->name;
    // An automatic database has a user of the same name, so one name fills both fields.
    r.DBUser = job.autoDB->name;
    r.DBPassword = job.autoDB->password;
  } else {
    r.DBName = req.DBName;
    r.DBUser = req.DBUser;
    r.DBPassword = req.DBPassword;
  }
  job.adminEmail = psAdminEmail(db_, *site);
  auto adminPassword = services::generateDBPassword();
  if (!adminPassword) {
    release();
    return http::Failure(c, 500, adminPassword.error().msg, "Passwortgenerierung fehlgeschlagen");
  }

  r.LinuxUsername = site->LinuxUsername;
  // Built the same way as for the scan in psPlaceFree, so the place that was checked is the place
  // that gets installed into.
  r.DocumentRoot = absDocRoot(site->LinuxUsername, site->DocumentRoot);
  r.PSPath = req.PSPath.empty() ? "/" : req.PSPath;
  r.Domain = site->Domain;
  r.UseHTTPS = req.EnableSSL;
  r.ShopName = req.ShopName;
  r.AdminEmail = job.adminEmail;
  r.AdminPassword = std::move(*adminPassword);
  r.AdminFirst = req.AdminFirst;
  r.AdminLast = req.AdminLast;
  r.Language = req.Language;
  r.Country = req.Country;
  r.Version = req.Version;

  // Whether the job began, read and written under the registry's lock: a job that waits for
  // a thread reads "queued" until it begins.
  auto began = std::make_shared<bool>(false);
  // The lambda owns a copy of the job and a share of `began`, but holds the handler as a plain
  // pointer, so the handler must outlive its jobs. Without a task pool the install counts as
  // refused.
  auto detached = tasks_ ? tasks_->detach("prestashop-install",
                                          [this, job, began](const CancelToken& stop) {
                                            // Sets the flag and lifts "queued" back to
                                            // "installing" in one locked step, before the agent is
                                            // called, so the request thread sees either both
                                            // changes or neither.
                                            psInstallStatus().update(job.siteID, [&](std::string& s) {
                                              *began = true;
                                              if (s == kPSQueued) s = kPSInstalling;
                                            });
                                            runInstall(stop, job);
                                          })
                         : InstallerTasks::Detached::Refused;
  bool queued = false;
  if (detached == InstallerTasks::Detached::Waiting) {
    psInstallStatus().update(siteID, [&](std::string& s) {
      // The job may have started, or even finished, between detach and this update. If it has
      // begun, or the entry no longer reads "installing", the entry stays as it is; otherwise a
      // running install would be shown as "queued" from then on.
      if (*began || s != kPSInstalling) return;
      s = kPSQueued;
      queued = true;
    });
  }
  if (detached == InstallerTasks::Detached::Refused) {
    // The process is stopping: nothing will install, so nothing stays behind.
    if (job.autoDB) dropAutoDatabase(db_, *client, *job.autoDB, kPSDatabaseTexts);
    release();
    return http::Failure(c, 503, "installer tasks are shutting down", "Server wird heruntergefahren");
  }

  // Reached only after the pool has accepted the job, so a refused install leaves no
  // "install_started" record.
  LogAction(db_, c, "install_started", "prestashop", siteID, site->Domain, "async");
  if (queued)
    return http::Success(c, 202, boost::json::object{{"status", kPSQueued}, {"site_id", siteID}},
                         "PrestaShop-Installation wartet auf einen freien Installationsplatz");
  http::Success(c, 202, boost::json::object{{"status", kPSInstalling}, {"site_id", siteID}},
                "PrestaShop-Installation gestartet");
}

// Has no request to answer, so its outcome goes to the log and the registry entry. Each path has
// to end in finish; an entry left at "installing" would block further installs on the site.
void PrestaShopInstallHandler::runInstall(const CancelToken& stop, const PSInstallJob& job) {
  auto installed = job.agent->PSInstall(stop, job.request);
  if (!installed) {
    log::error("prestashop install: agent call failed", {{"site_id", job.siteID}, {"error", installed.error()}});
    // The undo runs under a token of its own, so a stop that cut the install short does
    // not leave the database behind; the row goes whatever the agent says.
    if (job.autoDB) dropAutoDatabase(db_, *job.agent, *job.autoDB, kPSDatabaseTexts);
    // Written after the database has been dropped: until then the entry still reads as live, and a
    // new install on this site cannot start in the middle of the undo.
    psInstallStatus().finish(job.siteID, [&](std::string& s) { s = "error: " + installed.error().msg; });
    return;
  }
  services::ReconfigureSiteForDomainChange(db_, resolver_, job.siteID, job.domain, "prestashop-install");
  if (job.enableSSL) {
    agent::ObtainSSLRequest ssl;
    ssl.Domain = job.domain;
    ssl.Email = job.adminEmail;
    // A failed certificate request is only logged. The shop is installed by then, so the entry
    // still ends as "done:" and the database is kept.
    if (auto st = job.agent->ObtainSSL(stop, ssl); !st)
      log::warn("prestashop install: SSL cert could not be obtained", {{"domain", job.domain}, {"error", st.error()}});
    else
      log::info("prestashop install: SSL obtained", {{"domain", job.domain}});
  }
  log::info("prestashop installed via panel",
            {{"site_id", job.siteID}, {"domain", job.domain}, {"admin_folder", installed->AdminFolder}});
  // The admin folder is appended directly to the prefix, so a folder "admin12" reads
  // "done:admin12". Since this is not a live state, a later install may reserve the site again.
  psInstallStatus().finish(job.siteID, [&](std::string& s) { s = "done:" + installed->AdminFolder; });
}

// The site goes through the same role and permission rule as an install before the registry is
// read, so a caller cannot follow installs on other people's sites.
void PrestaShopInstallHandler::InstallStatus(http::Context& c) {
  auto raw = c.GetQuery("site_id");
  if (!raw || raw->empty()) return http::Failure(c, 400, "missing site_id", "site_id erforderlich");
  auto siteID = parsePSStatusSiteID(*raw);
  if (!siteID) return http::Failure(c, 400, "invalid site_id", "Ungültige site_id");
  auto site = findSite(c, *siteID);
  if (!site) return;
  // No entry is an ordinary case, for example when no install was started or a reservation was
  // released; it is answered 200 with "unknown", not 404.
  auto status = psInstallStatus().get(site->ID);
  http::Success(c, 200, boost::json::object{{"status", status ? *status : std::string("unknown")}}, "OK");
}

}  // namespace hd::handlers
