/*
 * Builds the object graph behind the HTTP routes and then feeds it to the route table. buildWiring
 * fills one Wiring step by step, and each step passes on pointers that earlier steps have set, so
 * moving a line up can hand a null pointer to a constructor. Links to objects that come later are
 * closed with setters before the function returns. The `workers` argument decides whether
 * background work starts at all; the handlers are built either way. registerRouteTable comes after
 * it and passes the finished Wiring to each area's registration function.
 */
#include "app/wiring.hpp"

#include "app/routes/areas.hpp"
#include "handlers/common/registries.hpp"
#include "handlers/common/validators.hpp"
#include "core/scheduler.hpp"
#include "extensions/registry.hpp"
#include "models/reseller_rows.hpp"
#include "services/expiry_worker.hpp"
#include "services/metrics_worker.hpp"
#include "services/name_ownership.hpp"
#include "services/notification_worker.hpp"
#include "services/pending_create.hpp"
#include "services/importer/plesk/executor.hpp"
#include "services/ssl_renewal_worker.hpp"
#include "services/tls_registry.hpp"
#include "core/worker_pool.hpp"
#include "services/traffic_worker.hpp"
#include "services/dns_client.hpp"

namespace hd::app {
namespace {

// The registries' sweeper runs from the first wiring until the process ends.
void startRegistrySweeper() {
  // A function-local static is constructed on the first call only, so a second buildWiring in the
  // same process finds this sweeper instead of starting another.
  static handlers::RegistrySweeper sweeper;
  (void)sweeper;
}

}  // namespace

// The one error return comes before the sweeper, the Wiring or a worker exists, so a caller that
// gets an error has nothing to stop or undo. From then on the order of the numbered steps matters.
Result<std::shared_ptr<Wiring>> buildWiring(const Config& cfg, const db::DB& database, Scheduler* workers,
                                            std::shared_ptr<services::Notifier> notifier,
                                            std::shared_ptr<extensions::Registry> extensions) {
  if (auto s = handlers::initHandlerTables(); !s) return std::unexpected(s.error());
  startRegistrySweeper();

  auto w = std::make_shared<Wiring>();
  // The copy is what the route functions read later, for example the upload limit of the file
  // manager.
  w->cfg = cfg;
  // `extensions` and `notifier` are moved from here, so the parameters are empty afterwards. Code
  // further down has to use w->extensions and w->notifier.
  w->extensions = std::move(extensions);
  w->db = database;
  w->notifier = std::move(notifier);

  // 1.
  w->encKey = crypto::DeriveKey(cfg.JWTSecret);
  // One mailer, const behind a shared pointer, is handed to both AuthHandler and ImportHandler.
  // The SMTP values are passed by position: host, port, user, password, sender.
  w->mailer = std::make_shared<const services::Mailer>(
      services::Mailer{cfg.SMTPHost, cfg.SMTPPort, cfg.SMTPUser, cfg.SMTPPassword, cfg.SMTPFrom});
  w->importHostKeys = std::make_shared<const services::importer::HostKeyStore>();

  // 2.
  w->auth = std::make_shared<handlers::AuthHandler>(w->db, cfg.JWTSecret, w->mailer, cfg.PanelBaseURL, w->encKey);
  services::setPanelHost(cfg.PanelBaseURL);  // no customer may take the panel's own host name
  w->settings = std::make_shared<handlers::SettingsHandler>(w->db, cfg.RoundcubeURL, w->encKey);
  w->package = std::make_shared<handlers::PackageHandler>(w->db);
  // An empty LogoDir is not passed on as a path; the constructor without a directory is used
  // instead, which leaves the choice to the handler.
  w->logo = cfg.LogoDir.empty() ? std::make_shared<handlers::LogoUploadHandler>(w->db)
                                : std::make_shared<handlers::LogoUploadHandler>(w->db, cfg.LogoDir);

  // 3.
  w->resolver = agent::NewResolver(w->db, agent::NewPool(), w->encKey);
  // Set before the workers and most handlers that use the resolver are created, so none of their
  // agent lookups can run without it.
  agent::SetHostResolveEntry(services::curlResolveEntry);  // agents by name through the one host lookup
  w->setup = std::make_shared<handlers::SetupHandler>(w->db, w->resolver);
  // SettingsHandler was built before the resolver existed, so until this call it has none.
  w->settings->SetResolver(w->resolver);
  w->provisioner = std::make_shared<handlers::Provisioner>(w->db, w->resolver, w->encKey);

  // 4.
  if (workers) {
    // The workers start here and not earlier because most of them take the resolver from step 3,
    // and the certificate renewal also needs the key from step 1. They run while the rest of the
    // wiring is still being built, so they are given only objects that are already complete.
    services::StartExpiryWorker(*workers, w->db, w->resolver);
    services::StartTrafficWorker(*workers, w->db, w->resolver);
    services::StartNotificationWorker(*workers, w->db, w->notifier);
    services::StartMetricsWorker(*workers, w->db, w->resolver);
    services::StartSSLRenewalWorker(*workers, w->db, w->resolver, w->encKey);
    // The certificate registry from the panel host's Let's Encrypt directory and every
    // active agent, once, ended by the workers' stop.
    backgroundPool().submit([db = w->db, resolver = w->resolver, stop = workers->stopToken()] {
      // The lambda holds its own copies of the database handle, the resolver pointer and the stop
      // token, so it does not depend on the Wiring. Running on the pool keeps start-up from
      // waiting for the agents.
      services::BackfillCertRegistry(db, resolver, stop);
    });
  }

  // 5.
  w->customer = std::make_shared<handlers::CustomerHandler>(w->db, w->resolver);
  w->customer->SetNotifier(w->notifier);
  w->site = std::make_shared<handlers::SiteHandler>(w->db, w->resolver);
  // The captured pointer keeps the handler alive until the task has finished, even if the Wiring
  // is gone by then.
  if (workers) backgroundPool().submit([site = w->site] { site->LogDocumentRootsAtHome(); });
  w->database = std::make_shared<handlers::DatabaseHandler>(w->db, w->resolver, w->encKey);
  // Key and resolver come in the opposite order to the DatabaseHandler line above.
  w->phpMyAdmin = std::make_shared<handlers::PhpMyAdminHandler>(w->db, w->encKey, w->resolver, cfg.PhpMyAdminURL);
  w->ftp = std::make_shared<handlers::FTPHandler>(w->db, w->resolver);
  w->email = std::make_shared<handlers::EmailHandler>(w->db, w->resolver, w->encKey);
  w->fileManager = std::make_shared<handlers::FileManagerHandler>(w->db, w->resolver);
  w->dns = std::make_shared<handlers::DNSHandler>(w->db, w->resolver);
  w->domain = std::make_shared<handlers::DomainHandler>(w->db, w->resolver);
  w->domain->SetFieldKey(w->encKey);
  // The DNS and mail handlers must already exist here; if the domain block moved above them, these
  // setters would receive null pointers.
  w->domain->SetDNSHandler(w->dns);
  w->domain->SetEmailHandler(w->email);
  w->reseller = std::make_shared<handlers::ResellerHandler>(w->db, w->resolver);
  w->impersonation = std::make_shared<handlers::ImpersonationHandler>(w->db, cfg.JWTSecret);
  w->resellerPlan = std::make_shared<handlers::ResellerPlanHandler>(w->db);
  w->auditLog = std::make_shared<handlers::AuditLogHandler>(w->db);
  w->domainAlias = std::make_shared<handlers::DomainAliasHandler>(w->db, w->resolver);
  w->subdomain = std::make_shared<handlers::SubdomainHandler>(w->db, w->resolver);
  w->apiKey = std::make_shared<handlers::ApiKeyHandler>(w->db);
  w->traffic = std::make_shared<handlers::TrafficHandler>(w->db);
  // Without workers there is no stop to follow, so a default-constructed token is passed. The
  // importer and the installer block below do the same.
  w->serverSettings = std::make_shared<handlers::ServerSettingsHandler>(
      w->db, w->resolver, w->encKey, workers ? workers->stopToken() : CancelToken());
  w->aiModels = std::make_shared<handlers::AIModelsHandler>();
  w->notification = std::make_shared<handlers::NotificationHandler>(w->db, w->notifier, w->encKey);
  w->mailConfig = std::make_shared<handlers::MailConfigHandler>(w->resolver);
  w->spamSettings = std::make_shared<handlers::SpamSettingsHandler>(w->db, w->resolver);
  w->dkim = std::make_shared<handlers::DKIMHandler>(w->db, w->resolver);
  w->importer = std::make_shared<handlers::ImportHandler>(w->db, w->resolver, w->mailer, cfg.PanelBaseURL, w->encKey,
                                                          w->importHostKeys,
                                                          workers ? workers->stopToken() : CancelToken());
  w->webStats = std::make_shared<handlers::WebStatsHandler>(w->db, w->resolver);
  w->cron = std::make_shared<handlers::CronHandler>(w->db, w->resolver);
  w->phpConfig = std::make_shared<handlers::PHPConfigHandler>(w->db, w->resolver);
  w->logs = std::make_shared<handlers::LogHandler>(w->db, w->resolver);
  w->protectedDir = std::make_shared<handlers::ProtectedDirHandler>(w->db, w->resolver);
  w->errorDocument = std::make_shared<handlers::ErrorDocumentHandler>(w->db, w->resolver);
  w->subscription = std::make_shared<handlers::SubscriptionHandler>(w->db, w->provisioner, w->resolver);
  w->resourceLimit = std::make_shared<handlers::ResourceLimitHandler>(w->db, w->resolver);
  w->system = std::make_shared<handlers::SystemHandler>(w->db, w->resolver);
  // With an empty setting the setter is skipped, and the handler keeps whatever it was constructed
  // with.
  if (!cfg.ChangelogURL.empty()) w->system->setChangelogURL(cfg.ChangelogURL);
  w->ipAddress = std::make_shared<handlers::IPAddressHandler>(w->db);
  w->ipAddress->SetResolver(w->resolver);
  w->firewall = std::make_shared<handlers::FirewallHandler>(w->resolver);
  w->waf = std::make_shared<handlers::WAFHandler>(w->db, w->resolver);
  w->backup = std::make_shared<handlers::BackupHandler>(w->db, w->resolver, w->encKey, cfg.JWTSecret);
  {
    // Installer work and the lists' refreshes end with the workers, never with a request.
    const CancelToken stop = workers ? workers->stopToken() : CancelToken();
    // Runs before installerTasks exists, so no install of this wiring can be under way on it when
    // the sweep looks for interrupted ones.
    if (workers) handlers::sweepInterruptedInstalls(w->db);
    // WordPress, Joomla and PrestaShop share this one runner, so it has to be built before the
    // three handlers.
    w->installerTasks = std::make_shared<handlers::InstallerTasks>(stop);
    w->wordpress = std::make_shared<handlers::WordPressHandler>(w->db, w->resolver, w->encKey, stop, w->installerTasks);
    // The directory is replaced only when a URL is configured. The other fields of the options
    // keep their defaults.
    if (!cfg.WPPluginDirectoryURL.empty()) {
      handlers::PluginDirectoryOptions directory;
      directory.baseURL = cfg.WPPluginDirectoryURL;
      w->wordpress->SetPluginDirectory(std::move(directory));
    }
    // The setting is in MB and the shift turns it into bytes: 512 << 20 is 536870912. Despite its
    // WP prefix, the same setting also limits Joomla below.
    w->wordpress->SetTransferLimits(cfg.WPTransferLimitMB << 20);
    w->joomla = std::make_shared<handlers::JoomlaHandler>(w->db, w->resolver, w->encKey, stop, w->installerTasks);
    w->joomla->SetTransferLimit(cfg.WPTransferLimitMB << 20);
    w->prestashop =
        std::make_shared<handlers::PrestaShopInstallHandler>(w->db, w->resolver, w->encKey, w->installerTasks);
  }
  // Manual runs and live snapshot lists end with the workers.
  if (workers) w->backup->SetTaskStop(workers->stopToken());

  // 6.
  w->webhooks = services::NewWebhookService(w->db, w->encKey);
  // The webhook service comes first because this handler and the event emitter share it.
  w->webhook = std::make_shared<handlers::WebhookHandler>(w->db, w->webhooks, w->encKey);
  w->events = services::NewEventEmitter(w->db, w->webhooks, w->notifier);
  // These handlers date from steps 2 and 5, before the emitter existed, so they get it through a
  // setter. A handler missing from this list gets no emitter from buildWiring.
  w->site->SetEvents(w->events);
  w->database->SetEvents(w->events);
  w->email->SetEvents(w->events);
  w->ftp->SetEvents(w->events);
  w->backup->SetEvents(w->events);
  w->auth->SetEvents(w->events);
  w->domain->SetEvents(w->events);
  w->subscription->SetEvents(w->events);

  // 7.
  w->logsBrowser = std::make_shared<handlers::LogsBrowserHandler>(w->db, w->resolver);
  w->quotaStatus = std::make_shared<handlers::QuotaStatusHandler>(w->db);
  w->composer = std::make_shared<handlers::ComposerHandler>(w->db, w->resolver);
  w->git = std::make_shared<handlers::GitHandler>(w->db, w->resolver);
  {
    // Without the start-up's registry (tests of the routes) the routes still answer from
    // a registry in which nothing runs.
    auto reg = w->extensions ? w->extensions : extensions::NewRegistry(w->db, w->encKey);
    // Both handlers get the same registry, so the proxy works on the extensions that the handler
    // manages. A registry made as fallback is not stored in w->extensions, which stays null. The
    // proxy also takes the handler itself and so has to come second.
    w->extension = std::make_shared<handlers::ExtensionHandler>(w->db, reg, w->encKey);
    w->extensionProxy = std::make_shared<handlers::ProxyHandler>(w->extension, reg);
  }
  w->security = std::make_shared<handlers::SecurityHandler>(w->db, w->resolver);
  w->fail2ban = std::make_shared<handlers::Fail2banHandler>(w->db, w->resolver);

  // Creates a killed server left pending: settled at start, then every minute. A create
  // whose row went during its call asks its kind who holds the name.
  services::usePendingKinds(pendingCreateKinds(*w));
  // The kinds are handed over above with or without workers, while the periodic settler needs
  // them. Both lists are built from *w and take its email, dns, domain and resolver pointers, so
  // this must stay after step 5.
  if (workers) services::StartPendingCreateSettler(*workers, w->db, w->resolver, pendingCreateKinds(*w));
  // Customer moves whose request's pass failed or was cut off: finished every minute.
  if (workers) models::StartResellerRowMover(*workers, w->db);

  return w;
}

// Some kinds need no state, others are given a handler or the resolver out of w, which must be set
// by then. A new kind of pending create has to be added here, since both users in buildWiring get
// their list from this function.
std::vector<services::PendingKind> pendingCreateKinds(const Wiring& w) {
  std::vector<services::PendingKind> kinds{handlers::sitePendingKind(),
                                           handlers::databasePendingKind(),
                                           handlers::EmailHandler::mailboxPendingKind(w.email),
                                           handlers::EmailHandler::forwarderPendingKind(w.email),
                                           handlers::domainAliasPendingKind(w.resolver),
                                           handlers::subdomainPendingKind(w.resolver),
                                           handlers::wordpressClonePendingKind(),
                                           handlers::joomlaClonePendingKind(),
                                           handlers::ftpPendingKind(),
                                           handlers::cronPendingKind(),
                                           handlers::DNSHandler::zonePendingKind(w.dns),
                                           handlers::DomainHandler::domainPendingKind(w.domain),
                                           services::plesk::importSitePendingKind()};
  // Provisioning supplies several kinds at once. Moving empties the elements, which is right only
  // as long as the call returns a fresh container.
  for (auto& k : handlers::provisioningPendingKinds()) kinds.push_back(std::move(k));
  return kinds;
}

// An area whose function is not called here has no routes. The site and site-tool areas both add
// to "/sites", so their paths must not clash.
void registerRouteTable(const RouteTable& t, const Wiring& w) {
  registerAccountRoutes(t, w);
  registerServerRoutes(t, w);
  registerCustomerRoutes(t, w);
  registerSiteRoutes(t, w);
  registerDomainRoutes(t, w);
  registerMailRoutes(t, w);
  registerDatabaseRoutes(t, w);
  registerSiteToolRoutes(t, w);
  registerApplicationRoutes(t, w);
  registerBackupRoutes(t, w);
  registerSettingsRoutes(t, w);
  registerExtensionRoutes(t, w);
  registerImportRoutes(t, w);
}

}  // namespace hd::app
