// The composition step of buildRouter: exactly one instance of every service and handler
// object the routes use, each given its dependencies, built in dependency order on the
// main thread before the first request; the background tasks are started here too.
// Nothing is replaced or torn down afterwards; the route table binds the handlers'
// methods, which keeps them alive with the engine.
//
// Construction order (a later issue adds its objects at its step, never a placeholder):
//   1. field key, Mailer
//   2. AuthHandler, SettingsHandler (resolver set in step 3), PackageHandler,
//      LogoUploadHandler (in cfg.LogoDir; buildRouter also serves its files outside
//      "/api/v1")
//   3. Pool, Resolver; SetupHandler; SettingsHandler.SetResolver; Provisioner
//   4. workers: expiry, traffic, notification, metrics, certificate renewal; then the
//      certificate-registry task
//   5. CustomerHandler (+SetNotifier), SiteHandler, DomainHandler, DatabaseHandler,
//      PhpMyAdminHandler, FTPHandler, EmailHandler, FileManagerHandler, DNSHandler
//      (+DomainHandler.SetDNSHandler), SystemHandler, BackupHandler, CronHandler,
//      PHPConfigHandler, LogHandler, ResellerHandler, DKIMHandler, ImportHandler,
//      SubscriptionHandler, DomainAliasHandler, SubdomainHandler, IPAddressHandler
//      (+SetResolver), ResourceLimitHandler, ImpersonationHandler, ResellerPlanHandler,
//      ProtectedDirHandler, ErrorDocumentHandler, TrafficHandler, WebStatsHandler,
//      ServerSettingsHandler, FirewallHandler, WAFHandler, MailConfigHandler,
//      SpamSettingsHandler, AuditLogHandler, NotificationHandler, WordPressHandler,
//      JoomlaHandler, PrestaShopInstallHandler, ApiKeyHandler, AIModelsHandler
//   6. WebhookService, WebhookHandler, EventEmitter (fills the notifier slot of
//      services/notifier_slot.hpp); SetEvents on Site, Domain, Database, Email, FTP,
//      Backup, Subscription and Auth handlers, in this order
//   7. SecurityHandler, Fail2banHandler, LogsBrowserHandler, QuotaStatusHandler,
//      ComposerHandler, GitHandler, ExtensionHandler
// TLSHealthHandler and PermissionsHandler where their routes are registered.
#pragma once
#include <memory>
#include <vector>

#include "agent/resolver.hpp"
#include "app/route_table.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "handlers/ai_models/ai_models.hpp"
#include "handlers/apikey/apikey.hpp"
#include "handlers/audit_log/audit_log.hpp"
#include "handlers/auth/auth_handler.hpp"
#include "handlers/backup/backup.hpp"
#include "handlers/customer/customer.hpp"
#include "handlers/database/database.hpp"
#include "services/pending_create.hpp"
#include "handlers/database/phpmyadmin.hpp"
#include "handlers/dkim/dkim.hpp"
#include "handlers/dns/dns.hpp"
#include "handlers/domain/domain.hpp"
#include "handlers/domain_alias/domain_alias.hpp"
#include "handlers/email/email.hpp"
#include "handlers/error_document/error_document.hpp"
#include "handlers/extension/extension.hpp"
#include "handlers/extension/proxy.hpp"
#include "handlers/firewall/firewall.hpp"
#include "handlers/filemanager/filemanager.hpp"
#include "handlers/ftp/ftp.hpp"
#include "handlers/cron/cron.hpp"
#include "handlers/impersonation/impersonation.hpp"
#include "handlers/import/import.hpp"
#include "handlers/ip_address/ip_address.hpp"
#include "handlers/logo/logo.hpp"
#include "handlers/logs/logs.hpp"
#include "handlers/mail_config/mail_config.hpp"
#include "handlers/notification/notification.hpp"
#include "handlers/package/package.hpp"
#include "handlers/phpconfig/phpconfig.hpp"
#include "handlers/protected_dir/protected_dir.hpp"
#include "handlers/quota_status/quota_status.hpp"
#include "handlers/reseller/reseller.hpp"
#include "handlers/reseller_plan/reseller_plan.hpp"
#include "handlers/resource_limit/resource_limit.hpp"
#include "handlers/security/security.hpp"
#include "handlers/server_settings/server_settings.hpp"
#include "handlers/settings/settings.hpp"
#include "handlers/setup/setup.hpp"
#include "handlers/site/site.hpp"
#include "handlers/site_tool/composer.hpp"
#include "handlers/site_tool/git.hpp"
#include "handlers/spam_settings/spam_settings.hpp"
#include "handlers/subdomain/subdomain.hpp"
#include "handlers/subscription/provisioner.hpp"
#include "handlers/subscription/subscription.hpp"
#include "handlers/system/system.hpp"
#include "handlers/traffic/traffic.hpp"
#include "handlers/waf/waf.hpp"
#include "handlers/web_stats/web_stats.hpp"
#include "handlers/webhook/webhook.hpp"
#include "handlers/installer/installer_tasks.hpp"
#include "handlers/joomla/joomla.hpp"
#include "handlers/prestashop/prestashop.hpp"
#include "handlers/wordpress/wordpress.hpp"
#include "services/events.hpp"
#include "services/importer/host_key_store.hpp"
#include "services/mailer.hpp"
#include "services/notifier.hpp"

namespace hd {
class Scheduler;
}
namespace hd::extensions {
class Registry;
}

namespace hd::app {

struct Wiring {
  Config cfg;
  db::DB db;
  crypto::Key encKey;  // DeriveKey(JWT_SECRET): every holder of stored secrets
  std::shared_ptr<const services::Mailer> mailer;
  std::shared_ptr<services::Notifier> notifier;  // from the start-up; null in tests without mail
  agent::ResolverPtr resolver;  // holds the one agent client Pool

  std::shared_ptr<handlers::AuthHandler> auth;
  std::shared_ptr<handlers::SetupHandler> setup;
  std::shared_ptr<handlers::CustomerHandler> customer;
  std::shared_ptr<handlers::ResellerHandler> reseller;
  std::shared_ptr<handlers::DatabaseHandler> database;
  std::shared_ptr<handlers::PhpMyAdminHandler> phpMyAdmin;
  std::shared_ptr<handlers::ImpersonationHandler> impersonation;
  std::shared_ptr<handlers::AuditLogHandler> auditLog;
  std::shared_ptr<handlers::ApiKeyHandler> apiKey;
  std::shared_ptr<handlers::DNSHandler> dns;
  std::shared_ptr<handlers::EmailHandler> email;
  std::shared_ptr<handlers::MailConfigHandler> mailConfig;
  std::shared_ptr<handlers::SpamSettingsHandler> spamSettings;
  std::shared_ptr<handlers::DKIMHandler> dkim;
  std::shared_ptr<handlers::WebStatsHandler> webStats;
  std::shared_ptr<handlers::PackageHandler> package;
  std::shared_ptr<handlers::ResellerPlanHandler> resellerPlan;
  std::shared_ptr<handlers::QuotaStatusHandler> quotaStatus;
  std::shared_ptr<handlers::TrafficHandler> traffic;
  std::shared_ptr<handlers::SettingsHandler> settings;
  std::shared_ptr<handlers::ServerSettingsHandler> serverSettings;
  std::shared_ptr<handlers::AIModelsHandler> aiModels;
  std::shared_ptr<handlers::LogoUploadHandler> logo;
  std::shared_ptr<handlers::NotificationHandler> notification;
  std::shared_ptr<services::WebhookService> webhooks;
  std::shared_ptr<handlers::WebhookHandler> webhook;
  std::shared_ptr<services::EventEmitter> events;
  std::shared_ptr<extensions::Registry> extensions;  // from the start-up; null in tests without extensions
  std::shared_ptr<handlers::SiteHandler> site;
  std::shared_ptr<handlers::DomainHandler> domain;
  std::shared_ptr<handlers::DomainAliasHandler> domainAlias;
  std::shared_ptr<handlers::SubdomainHandler> subdomain;
  std::shared_ptr<handlers::Provisioner> provisioner;  // for the subscription create route
  std::shared_ptr<handlers::SubscriptionHandler> subscription;
  std::shared_ptr<handlers::ResourceLimitHandler> resourceLimit;
  std::shared_ptr<handlers::PHPConfigHandler> phpConfig;
  std::shared_ptr<handlers::ProtectedDirHandler> protectedDir;
  std::shared_ptr<handlers::ErrorDocumentHandler> errorDocument;
  std::shared_ptr<handlers::LogHandler> logs;
  std::shared_ptr<handlers::LogsBrowserHandler> logsBrowser;
  std::shared_ptr<handlers::FTPHandler> ftp;
  std::shared_ptr<handlers::FileManagerHandler> fileManager;
  std::shared_ptr<handlers::CronHandler> cron;
  std::shared_ptr<handlers::ComposerHandler> composer;
  std::shared_ptr<handlers::GitHandler> git;
  std::shared_ptr<handlers::ExtensionHandler> extension;  // with `extensions`, or an empty registry of its own
  std::shared_ptr<handlers::ProxyHandler> extensionProxy;
  std::shared_ptr<handlers::SystemHandler> system;
  std::shared_ptr<handlers::IPAddressHandler> ipAddress;
  std::shared_ptr<handlers::FirewallHandler> firewall;
  std::shared_ptr<handlers::WAFHandler> waf;
  std::shared_ptr<handlers::SecurityHandler> security;
  std::shared_ptr<handlers::Fail2banHandler> fail2ban;
  std::shared_ptr<handlers::BackupHandler> backup;
  // Host keys of import sources, recorded on first use (step 1); every SSH import client takes it.
  std::shared_ptr<const services::importer::HostKeyStore> importHostKeys;
  std::shared_ptr<handlers::ImportHandler> importer;  // customer runs end with the workers
  std::shared_ptr<handlers::InstallerTasks> installerTasks;  // long installer work, ended with the workers
  std::shared_ptr<handlers::WordPressHandler> wordpress;
  std::shared_ptr<handlers::JoomlaHandler> joomla;
  std::shared_ptr<handlers::PrestaShopInstallHandler> prestashop;  // installs on installerTasks
};

// Builds the objects above. Fails only when the handlers' shared tables cannot be built
// (the process must not start then). The background workers of step 4 are added to
// `workers`, whose owner stops them; without one (tests of the routes) none starts.
// `notifier` is the start-up's seeded notifier (may be null: no notification mails).
Result<std::shared_ptr<Wiring>> buildWiring(const Config& cfg, const db::DB& database, Scheduler* workers = nullptr,
                                            std::shared_ptr<services::Notifier> notifier = nullptr,
                                            std::shared_ptr<extensions::Registry> extensions = nullptr);

// How the pending creates of every kind are settled (services/pending_create.hpp).
std::vector<services::PendingKind> pendingCreateKinds(const Wiring& w);

// Registers every area's routes (src/app/routes/) into `t`.
void registerRouteTable(const RouteTable& t, const Wiring& w);

}  // namespace hd::app
