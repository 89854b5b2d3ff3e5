// The import executor: every import run ends here. It turns an `ImportPlan` into users,
// resellers, customers, subscriptions, sites, domains, databases, mailboxes, forwarders,
// FTP accounts, DNS zones and cron jobs: rows written directly, agent work sent to the one
// agent the caller hands over (the first active server), files, mail and databases copied
// from the source server by that agent when a source host is set.
//
//   auto agent = resolver->DefaultServerClient();              // client may be null
//   plesk::Executor ex(db, agent, mailer, panelBaseURL);
//   ex.SendNotifications = true;
//   plesk::ExecuteResult r = ex.Execute(cancel, plan);         // never fails as a whole
//
// The steps this executor shares with the one-shot Enhance import are `ExecutorBase`'s.
// Every failure below the plan's root becomes a text of `Warnings`. Names that would reach
// the agent unchecked (domains, addresses, database and FTP names) are refused before any
// agent call or row, and names another row holds already are refused under the creation
// routes' name locks. Generated passwords go into agent request bodies only: never into a
// row, a log line, a warning or the result. The cancel token reaches every agent call,
// never a row write.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/ops_system.hpp"
#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "services/importer/plesk/plan.hpp"
#include "services/mailer.hpp"
#include "services/pending_create.hpp"

namespace hd::services::plesk {

struct ImportRun;  // one Execute call's token, totals and subscription (executor_run.hpp)

// How a source names the Linux user of a domain, and the longest name it derives.
struct LinuxUserRule {
  std::string (*derive)(std::string_view domain);
  std::size_t maxLen;
};

// What both import executors (this one and the one-shot Enhance import) are built from, and
// the steps they share; what differs between them comes in as arguments. `agent.client` may be
// null (no active server): rows are still written, agent steps skipped. `mailer` may be null:
// no reset mails.
class ExecutorBase {
 public:
  ExecutorBase(db::DB db, agent::ServerClient agent, std::shared_ptr<const Mailer> mailer, std::string panelBaseURL);

  bool SendNotifications = false;

 protected:
  // A site as created on the agent and in its row, or as an earlier run of the plan made it
  // (`resumed`; `done`: with every step).
  struct CreatedSite {
    std::string user, docRoot;
    std::uint64_t id = 0;
    bool resumed = false, done = false;
  };

  // The subscription of a customer with a package and sites, for its first site's domain
  // (`firstDomain`); 0 when there is none. Failures are warnings of `login`.
  std::uint64_t createSubscription(ImportRun& run, std::string_view login, std::uint64_t customerID,
                                   std::optional<std::uint64_t> packageID, std::optional<std::uint64_t> serverID,
                                   const std::string* firstDomain, const LinuxUserRule& rule);
  // A site: its domain and PHP version refused when they cannot reach the agent, the domain when
  // a site or another owner holds it; its Linux user (the subscription's for the main domain);
  // the site on the agent, then its row. `undoOnAgent`: a row that cannot be written deletes
  // the agent's site again. A site an earlier run of the plan made is taken up as it stands
  // (refused while its create is still pending).
  Result<CreatedSite> createSite(ImportRun& run, const std::string& domain, const std::string& phpVersion,
                                 std::uint64_t customerID, std::uint64_t subscriptionID, const LinuxUserRule& rule,
                                 bool undoOnAgent);
  // The domain row of a site (the customer's row of the name when it has one); its id, 0 when
  // it could not be written (a warning).
  std::uint64_t createDomain(ImportRun& run, const std::string& name, std::uint64_t siteID,
                             std::uint64_t customerID, std::uint64_t subscriptionID);
  // A database with its user, on the agent and in its row. `planPassword`: the plan's password
  // unless it is unknown or must be reset; else always a new random one. False: an earlier
  // run of the plan made it (so did it for the mailbox, forwarder, FTP account and cron job
  // below: the customer's row of the name stands, and nothing is sent).
  Result<bool> createDatabase(ImportRun& run, const DatabasePlan& item, bool planPassword, std::uint64_t subscriptionID,
                        std::uint64_t customerID);
  // A mailbox with `password` on the agent and in its row, under its address's lock; the
  // caller has refused the address.
  Result<bool> createMailbox(ImportRun& run, const std::string& address, const std::string& password, std::int64_t quotaMB,
                       std::uint64_t subscriptionID, std::uint64_t customerID);
  // Why a mailbox's address may not be imported for the customer (`refuseMailAddress`,
  // `refuseMailDomain`).
  std::optional<std::string> refuseMailbox(const std::string& address, std::uint64_t customerID);
  // Why a Sieve script's redirects and replies may not be imported: a redirect to one of the
  // servers' own addresses (`isForeignMailDestination`), a "vacation :from" outside the
  // customer's own domains (`refuseMailDomain`).
  std::optional<std::string> refuseSieveAddresses(std::string_view script, std::uint64_t customerID);
  // A forwarder on the agent and in its row. `ownTaken`: a row of the customer itself refuses
  // the source too; else only another customer's does (the customer's own meets the row's
  // unique source).
  Status createForwarder(ImportRun& run, const ForwarderPlan& item, std::uint64_t customerID, bool ownTaken);
  // An FTP account of the site user `user`; `planPassword` as for databases.
  Status createFTP(ImportRun& run, const FTPPlan& item, bool planPassword, std::uint64_t customerID,
                   const std::string& user);
  // A cron job's row, then the job on the agent (a failure there is a warning).
  Status createCronJob(ImportRun& run, const std::string& schedule, const std::string& command, std::uint64_t siteID,
                       std::uint64_t customerID, const std::string& user);

  db::DB db_;
  agent::ClientPtr agent_;
  std::uint64_t agentServerID_ = 0;
  std::shared_ptr<const Mailer> mailer_;
  std::string panelBaseURL_;
};

class Executor : public ExecutorBase {
 public:
  using ExecutorBase::ExecutorBase;

  ProgressCallback OnProgress;  // session runs for one customer only
  // The source server the agent copies from; empty host: no copies.
  std::string SourceHost;
  std::string SourceUser;
  std::string SourcePassword;
  std::string SourceSSHKeyB64;  // PEM private key, Base64

  ExecuteResult Execute(const CancelToken& cancel, const ImportPlan& plan);

 private:
  struct Run;  // one Execute call's token and result

  Result<std::uint64_t> createReseller(Run& run, const CustomerPlan& entry);
  Status executeCustomer(Run& run, const CustomerPlan& entry, std::uint64_t resellerID);
  void sendPasswordResetMail(const std::string& address, ExecuteResult* result);

  Status executeSite(Run& run, const SitePlan& site, std::uint64_t customerID, std::uint64_t subscriptionID);
  Status syncMaildir(Run& run, std::string_view address);
  void copyWebFiles(Run& run, const SitePlan& site, const std::string& user, std::uint64_t siteID,
                    std::uint64_t customerID, std::uint64_t subscriptionID);

  Status executeDatabase(Run& run, const DatabasePlan& item, std::uint64_t subscriptionID, std::uint64_t customerID,
                         const SitePlan& site);
  Status executeMailbox(Run& run, const MailboxPlan& item, std::uint64_t customerID, std::uint64_t subscriptionID,
                        std::uint64_t domainID);
  Status executeDNS(Run& run, const SitePlan& site, std::uint64_t customerID);
  Status executeCronJob(Run& run, const CronJobPlan& item, std::uint64_t siteID, std::uint64_t customerID,
                        const std::string& user, const std::string& domain);

  // WordPress repair after a web copy.
  void fixWPDatabasePassword(Run& run, const std::string& user, const std::string& docRoot,
                             const std::string& domain, std::uint64_t customerID);
  void wpSearchReplace(Run& run, const std::string& user, const std::string& domain, const std::string& docRoot);
  void autoRegisterWordPress(Run& run, const std::string& user, const std::string& domain,
                             const std::string& docRoot, std::uint64_t siteID, std::uint64_t subscriptionID,
                             std::uint64_t customerID);
  bool hasWPConfig(Run& run, const std::string& docRoot);

  void progress(std::string_view type, std::string_view name, std::string_view status, std::string_view message);
  agent::RsyncRequest rsyncRequest(std::string sourcePath, std::string destPath, std::string owner) const;
};

// How the settle undoes an imported site's create that a killed run left pending: the site
// on its server, then the row.
PendingKind importSitePendingKind();

// 2n lower-case hex digits of n random bytes ("generate random bytes: <cause>").
Result<std::string> randomPassword(std::size_t n);

// A Linux user name from a domain: "." to "_", "-" dropped, ASCII letters lower-cased,
// only a-z, 0-9 and "_" kept, at most 32 characters; "import" and the clock's Unix
// nanoseconds modulo 10000 when nothing is left.
std::string sanitizeUsername(std::string_view domain);

// The longest Linux user the import derives (`sanitizeUsername`'s limit).
inline constexpr std::size_t kImportLinuxUserMax = 32;
// The stem of a Linux user drawn anew for `derived`: without leading "_", cut to leave room
// for four hex digits within `maxLen`; "site" when nothing is left.
std::string importLinuxUserStem(std::string_view derived, std::size_t maxLen);
// Whether `user` is what the import gives a site whose derived name is `derived`: that name,
// or its stem with four lower-case hex digits.
bool importLinuxUserOf(std::string_view user, std::string_view derived, std::size_t maxLen);

// Why a name of a plan cannot reach the agent as it is: "invalid <kind> \"<value>\"" (mail
// addresses: "invalid email address: <value>"; a domain that is a public suffix:
// "domain \"<value>\" is a public suffix"), or nothing when it may.
std::optional<std::string> refuseDomain(std::string_view domain);
std::optional<std::string> refuseMailAddress(std::string_view address);
// A comma list of addresses (a forwarder's destination): why importMailDestinations refuses it.
std::optional<std::string> refuseMailDestinations(std::string_view list);
// The entries of a forwarder's destination list as the mail server's alias map will read
// them: split at ",", only the blanks (U+0020) around each entry dropped; every entry a mail
// address by refuseMailAddress and by the mail-destination kind (a public domain). A line
// break, TAB or other white space or control character, an empty entry or an entry that
// fails refuses the whole list: nothing is trimmed into passing. Sent joined by a plain ",".
Result<std::vector<std::string>> importMailDestinations(std::string_view list);
// kind: "database name", "database user" or "FTP login"; an FTP login or a database user is
// never a reserved account either (`isReservedNewLogin`), nor a database user one of the
// database server's or its services' (debian-sys-maint, phpmyadmin, pma, roundcube, the
// panel's temporary "pma_" logins, ...), in any case.
std::optional<std::string> refuseAccountName(std::string_view kind, std::string_view name);
// A site's PHP version: empty (the default) or numbers joined by single dots ("8.2"); it
// names the agent's PHP paths, so nothing else may reach it.
std::optional<std::string> refusePHPVersion(std::string_view version);

}  // namespace hd::services::plesk
