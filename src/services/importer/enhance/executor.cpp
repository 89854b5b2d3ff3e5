// The one-shot Enhance import: customers, sites and their items, reset mails and the manual
// copy commands.
#include "services/importer/enhance/executor.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/importer/plesk/executor_run.hpp"
#include "services/name_lock.hpp"

namespace hd::services::enhance {

using plesk::importAgent;
using plesk::importDocRoot;
using plesk::importSiteDir;
using plesk::refuseAccountName;
using plesk::refuseDomain;
using plesk::refuseMailAddress;

struct Executor::Run : plesk::ImportRun<ExecuteResult> {
  // The current customer's subscription: the site of its main domain takes its Linux user.
  std::string subscriptionDomain, subscriptionUser;
};

// The longest Linux user this executor derives (`sanitizeUsername`'s limit).
constexpr std::size_t kEnhanceLinuxUserMax = 16;

namespace {

// Whether a value may stand unquoted in the pasted command.
bool enhanceShellPlain(std::string_view s) {
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-' || c == '/' || c == ':' || c == '@';
    if (!plain) return false;
  }
  return true;
}

// A comment line stays one line: control characters would start a command of their own.
std::string enhanceCommentText(std::string_view s) {
  std::string out;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
  return out;
}

}  // namespace

std::string sanitizeUsername(std::string_view domain) {
  domain = domain.substr(0, domain.find('.'));
  std::string out;
  for (char ch : domain) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) out.push_back(ch);
    if (out.size() == 16) break;
  }
  if (out.empty()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(hd::now().time_since_epoch()).count();
    out = "import" + std::to_string(((ns % 10000) + 10000) % 10000);
  }
  return out;
}

std::string webFilesCommand(const SitePlan& site, std::string_view user) {
  const std::string root = enhanceShellPlain(site.DocRoot) ? site.DocRoot : shellQuote(site.DocRoot);
  return fmt::format(
      "# Website {} (Enhance ID: {})\nrsync -avz --delete {}:{} /var/www/customers/{}/public_html/ && chown -R "
      "{}:{} /var/www/customers/{}/public_html/",
      enhanceCommentText(site.Domain), enhanceCommentText(site.EnhanceWebsiteID), "SOURCE_HOST",
      root + "*/merged/var/www/html/", user, user, user, user);
}

Executor::Executor(db::DB db, agent::ServerClient agent, std::shared_ptr<const Mailer> mailer,
                   std::string panelBaseURL)
    : db_(std::move(db)),
      agent_(std::move(agent.client)),
      agentServerID_(agent.serverID),
      mailer_(std::move(mailer)),
      panelBaseURL_(std::move(panelBaseURL)) {}

ExecuteResult Executor::Execute(const CancelToken& cancel, const ImportPlan& plan) {
  Run run{{cancel}, {}, {}};
  for (const auto& customer : plan.Customers)
    if (auto st = executeCustomer(run, customer); !st)
      run.warn("customer {}: {}", customer.EnhanceLogin, st.error().msg);
  return std::move(run.result);
}

Status Executor::executeCustomer(Run& run, const CustomerPlan& customer) {
  if (!customer.Email.empty())
    if (auto why = plesk::refuseAccountEmail(customer.Email)) return fail(*why);
  auto hash = plesk::importLoginHash();
  if (!hash) return std::unexpected(hash.error());
  const auto email = plesk::importAccountEmail(db_, customer.EnhanceLogin, customer.Email, ".import");

  models::Customer row;
  if (auto st = plesk::importInsertAccount(
          db_, {customer.EnhanceLogin, customer.FirstName, customer.LastName, customer.Company}, email, *hash,
          "customer", row, "create user", "create customer");
      !st)
    return st;
  ++run.result.CustomersCreated;
  if (SendNotifications) sendPasswordResetMail(email, run.result);

  // The objects live on the agent's server, so that server is the one recorded.
  if (agent_ && customer.ServerID && *customer.ServerID != agentServerID_)
    run.warn("customer {}: server_id {} ignored", customer.EnhanceLogin, *customer.ServerID);

  std::uint64_t subscriptionID = 0;
  run.subscriptionDomain.clear();
  run.subscriptionUser.clear();
  if (customer.PackageID && !customer.Sites.empty()) {
    const auto& first = customer.Sites.front();
    models::Subscription sub;
    sub.CustomerID = row.ID;
    sub.PackageID = *customer.PackageID;
    if (agent_) sub.ServerID = agentServerID_;
    else sub.ServerID = customer.ServerID;
    sub.Status = "active";
    sub.MainDomain = first.Domain;
    // Like a site's domain, the main domain must be valid as given before it is written.
    if (auto why = refuseDomain(first.Domain)) {
      run.warn("create subscription for {}: {}", customer.EnhanceLogin, *why);
    } else if (auto user = plesk::importLinuxUser(db_, sanitizeUsername(first.Domain), kEnhanceLinuxUserMax,
                                                  first.Domain, 0);
               !user) {
      run.warn("create subscription for {}: {}", customer.EnhanceLogin, user.error().msg);
    } else {
      if (user->note) run.result.Warnings.push_back(*user->note);
      sub.LinuxUsername = user->name;
      sub.HomeDir = importSiteDir(sub.LinuxUsername);
      if (auto st = db_.insert(sub); !st) {
        run.warn("create subscription for {}: {}", customer.EnhanceLogin, st.error().msg);
      } else {
        subscriptionID = sub.ID;
        run.subscriptionDomain = first.Domain;
        run.subscriptionUser = sub.LinuxUsername;
      }
    }
  }

  for (const auto& site : customer.Sites)
    if (auto st = executeSite(run, site, row.ID, subscriptionID); !st)
      run.warn("site {}: {}", site.Domain, st.error().msg);
  return ok();
}

Status Executor::executeSite(Run& run, const SitePlan& site, std::uint64_t customerID, std::uint64_t subscriptionID) {
  const auto php = site.PhpVersion.empty() ? std::string("8.2") : site.PhpVersion;

  // The domain reaches the agent's web-server configuration: valid as given, or refused.
  if (auto why = refuseDomain(site.Domain)) return fail(*why);
  if (auto why = plesk::refusePHPVersion(site.PhpVersion)) return fail(*why);
  // The agent's create would take over a site or home directory another row stands for.
  auto takenDomain = db_.count<models::Site>(db::where("lower(domain) = lower($1)", site.Domain));
  if (!takenDomain) return failWrap("check site", takenDomain.error());
  if (*takenDomain > 0) return failf("site {:?} already exists", site.Domain);
  if (auto why = plesk::refuseHeldName(db_, site.Domain, customerID)) return fail(*why);
  // Never a reserved or taken user; the subscription's main domain keeps the subscription's.
  const bool mainSite = subscriptionID != 0 && site.Domain == run.subscriptionDomain;
  auto picked = plesk::importLinuxUser(db_, mainSite ? run.subscriptionUser : sanitizeUsername(site.Domain),
                                       kEnhanceLinuxUserMax, site.Domain, customerID);
  if (!picked) return std::unexpected(picked.error());
  if (picked->note) run.result.Warnings.push_back(*picked->note);
  const auto user = picked->name;
  const auto docRoot = importDocRoot(user);

  if (agent_)
    if (auto st = plesk::importCreateSite(agent_, run.cancel, user, site.Domain, docRoot, php); !st)
      run.warn("agent create site {}: {} (site DB record still created)", site.Domain, st.error().msg);

  models::Site row;
  row.SubscriptionID = subscriptionID;
  row.CustomerID = customerID;
  if (agent_) row.ServerID = agentServerID_;  // where the site lives; else the column default
  row.LinuxUsername = user;
  row.Domain = site.Domain;
  row.DocumentRoot = docRoot;
  row.PHPVersion = php;
  row.Active = true;
  if (auto st = db_.insert(row); !st) return failWrap("create site record", st.error());
  ++run.result.SitesCreated;

  models::Domain dom;
  dom.CustomerID = customerID;
  dom.SiteID = row.ID;
  dom.Name = site.Domain;
  if (auto st = db_.insert(dom); !st)
    run.warn("create domain record for {}: {}", site.Domain, st.error().msg);
  else
    ++run.result.DomainsCreated;

  for (const auto& item : site.Databases)
    if (auto st = executeDatabase(run, item, customerID); !st) run.warn("database {}: {}", item.Name, st.error().msg);
  for (const auto& item : site.Mailboxes)
    if (auto st = executeMailbox(run, item, customerID); !st) run.warn("mailbox {}: {}", item.Address, st.error().msg);
  for (const auto& item : site.Forwarders)
    if (auto st = executeForwarder(run, item, customerID); !st)
      run.warn("forwarder {}: {}", item.Source, st.error().msg);
  for (const auto& item : site.FTPAccounts)
    if (auto st = executeFTP(run, item, customerID, user); !st) run.warn("FTP {}: {}", item.Login, st.error().msg);
  for (const auto& item : site.CronJobs)
    if (auto st = executeCronJob(run, item, row.ID, customerID, user); !st) run.warn("cron job: {}", st.error().msg);

  if (!site.WebFilesRef.empty()) run.result.WebFileCommands.push_back(webFilesCommand(site, user));
  return ok();
}

Status Executor::executeDatabase(Run& run, const DatabasePlan& item, std::uint64_t customerID) {
  const std::string user = item.User.empty() ? item.Name : item.User;
  if (auto why = refuseAccountName("database name", item.Name)) return fail(*why);
  if (auto why = refuseAccountName("database user", user)) return fail(*why);
  auto password = randomPassword(16);
  if (!password) return std::unexpected(password.error());
  {
    DatabaseNameLock lock(item.Name);
    // The agent's create would take over another customer's database or its user's password.
    if (auto st = plesk::importDatabaseFree(db_, item.Name, user, customerID); !st) return st;
    if (agent_) {
      agent::CreateDatabaseRequest req{item.Name, user, *password};
      if (auto st = importAgent(agent_).CreateDatabase(run.cancel, req); !st)
        return failWrap("agent create database", st.error());
    }
    models::Database row;
    row.CustomerID = customerID;
    row.Name = item.Name;
    row.DBUser = user;
    if (auto st = db_.insert(row); !st) return failWrap("create database record", st.error());
  }
  ++run.result.DatabasesCreated;
  return ok();
}

Status Executor::executeMailbox(Run& run, const MailboxPlan& item, std::uint64_t customerID) {
  if (auto why = refuseMailAddress(item.Address)) return fail(*why);
  if (auto why = plesk::refuseMailDomain(db_, item.Address, customerID)) return fail(*why);
  auto password = randomPassword(16);
  if (!password) return std::unexpected(password.error());
  const std::int64_t quota = plesk::importMailboxQuota(item.QuotaMB);
  {
    DatabaseNameLock lock(mailboxLockKey(item.Address));
    if (auto st = plesk::importNameFree<models::Mailbox>(db_, "mailbox", item.Address, "lower(email) = lower($1)");
        !st)
      return st;
    if (agent_) {
      agent::CreateMailboxRequest req{item.Address, *password, quota};
      if (auto st = importAgent(agent_).CreateMailbox(run.cancel, req); !st)
        return failWrap("agent create mailbox", st.error());
    }
    models::Mailbox row;
    row.CustomerID = customerID;
    row.Email = item.Address;
    row.Domain = item.Address.substr(item.Address.find('@') + 1);
    row.QuotaMB = quota;
    row.Active = true;
    if (auto st = db_.insert(row); !st) return failWrap("create mailbox record", st.error());
  }
  ++run.result.MailboxesCreated;
  if (SendNotifications) sendPasswordResetMail(item.Address, run.result);
  return ok();
}

Status Executor::executeForwarder(Run& run, const ForwarderPlan& item, std::uint64_t customerID) {
  if (auto why = refuseMailAddress(item.Source)) return fail(*why);
  if (auto why = plesk::refuseMailDestinations(item.Destination)) return fail(*why);
  if (auto why = plesk::refuseMailDomain(db_, item.Source, customerID)) return fail(*why);
  // Another customer's forwarder would be redirected by the agent's create; the customer's own
  // (a second target of the same address) meets the row's unique source instead.
  DatabaseNameLock lock(forwarderLockKey(item.Source));
  auto foreign = db_.count<models::Forwarder>(
      db::where("lower(source) = lower($1) AND customer_id <> $2", item.Source, customerID));
  if (!foreign) return failWrap("check forwarder", foreign.error());
  if (*foreign > 0) return failf("forwarder {:?} already exists", item.Source);
  if (auto st = plesk::importForwarder(db_, agent_, run.cancel, item.Source, item.Destination, customerID); !st)
    return st;
  ++run.result.ForwardersCreated;
  return ok();
}

Status Executor::executeFTP(Run& run, const FTPPlan& item, std::uint64_t customerID, const std::string& user) {
  if (auto why = refuseAccountName("FTP login", item.Login)) return fail(*why);
  auto password = randomPassword(16);
  if (!password) return std::unexpected(password.error());
  bool outside = false;
  const auto home = plesk::importFTPHome(item.HomeDir, user, outside);
  if (outside) run.warn("FTP {}: home {:?} outside the site", item.Login, item.HomeDir);
  if (auto st = plesk::importFTPAccount(db_, agent_, run.cancel, item.Login, *password, home, customerID); !st)
    return st;
  ++run.result.FTPAccountsCreated;
  return ok();
}

Status Executor::executeCronJob(Run& run, const CronJobPlan& item, std::uint64_t siteID, std::uint64_t customerID,
                                const std::string& user) {
  if (plesk::importCronFieldCount(item.Schedule) != 5) return failf("invalid cron schedule {:?}", item.Schedule);
  models::CronJob row;
  row.CustomerID = customerID;
  row.SiteID = siteID;
  row.Label = item.Command;
  row.Schedule = item.Schedule;
  row.Command = item.Command;
  row.Active = true;
  if (auto st = db_.insert(row); !st) return failWrap("create cron record", st.error());
  if (agent_) {
    agent::InstallCronJobRequest req{row.ID, user, item.Schedule, item.Command};
    if (auto st = importAgent(agent_).InstallCronJob(run.cancel, req); !st)
      run.warn("install cron job {}: {}", row.ID, st.error().msg);
  }
  ++run.result.CronJobsCreated;
  return ok();
}

void Executor::sendPasswordResetMail(const std::string& address, ExecuteResult& result) {
  if (mailer_ && plesk::sendImportResetMail(*mailer_, panelBaseURL_, "Enhance", address)) ++result.PasswordResets;
}

}  // namespace hd::services::enhance
