// What the executors' sources share (this executor's and the one-shot Enhance import's): one
// run's state and small helpers. Private to the importer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "agent/recoverable.hpp"
#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/request_scope.hpp"
#include "db/db.hpp"
#include "models/accounts.hpp"
#include "models/import_marks.hpp"
#include "services/importer/plesk/executor.hpp"
#include "services/mailer.hpp"
#include "services/name_rules.hpp"
#include "services/pending_create.hpp"

namespace hd::services::plesk {

inline constexpr std::string_view kImportSiteRoot = "/var/www/customers/";
inline constexpr std::string_view kImportSourceVhosts = "/var/www/vhosts/";
inline constexpr std::int64_t kImportDefaultQuotaMB = 512;

// One run of an executor (both executors): the caller's token, the totals it fills and the
// current customer's subscription, whose main domain's site takes its Linux user.
struct ImportRun {
  const CancelToken& cancel;
  importer::ImportTotals& totals;
  std::string subscriptionDomain{}, subscriptionUser{};
  std::string planKey{};  // the plan's runs' key (`importPlanKey`): what they made is marked by it

  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... args) {
    totals.Warnings.push_back(fmt::format(f, std::forward<A>(args)...));
  }
};

struct Executor::Run : ImportRun {
  ExecuteResult& result;  // what `totals` is part of, with the counts only this executor keeps
};

// ---- what a run of a plan made (models::ImportMark) ----
//
// A run marks the accounts, subscriptions and sites it makes in the transaction that writes
// them; a run of the same plan again (after a kill, or once more) takes up what is marked and
// still stands, and skips the items the customer holds already, so it completes what is
// missing and makes nothing twice. A site whose steps all ran without a warning is marked
// done and left alone.

inline constexpr std::string_view kImportMarkReseller = "reseller";
inline constexpr std::string_view kImportMarkCustomer = "customer";
inline constexpr std::string_view kImportMarkSubscription = "subscription";
inline constexpr std::string_view kImportMarkSite = "site";

// The key of one plan's runs by one executor ("plesk", "enhance"): the plan's source and the
// time its analysis made it; a plan without that time (made by hand) is known by its source,
// logins and site domains (`names`, one a line), never by its passwords.
std::string importPlanKeyOf(std::string_view executor, std::string_view source, TimePoint createdAt,
                            std::string_view names);
template <class Plan, class Customer>
std::string importPlanKey(std::string_view executor, const Plan& plan, std::string Customer::*login) {
  std::string names;
  if (plan.CreatedAt == TimePoint{})
    for (const auto& c : plan.Customers) {
      names += "customer " + c.*login + "\n";
      for (const auto& site : c.Sites) names += "site " + site.Domain + "\n";
    }
  return importPlanKeyOf(executor, plan.Source, plan.CreatedAt, names);
}

// The mark an earlier run of the plan left for `kind` and `name`, whether or not its row stands.
Result<std::optional<models::ImportMark>> importMarkOf(db::Session& db, const ImportRun& run, std::string_view kind,
                                                       std::string_view name);
// In the transaction that writes the row `rowID`: its mark. `replaces`: the row of a mark left
// by an earlier run that is gone now; any other mark of the name (a second run of the plan
// under way) fails the transaction on the marks' unique key.
Status importRemember(db::Tx& tx, const ImportRun& run, std::string_view kind, std::string_view name,
                      std::uint64_t rowID, std::uint64_t replaces = 0);
// A site's steps all ran: a later run leaves it alone. A failure is only logged.
void importMarkDone(db::DB& db, const ImportRun& run, std::string_view kind, std::string_view name);

// The account an earlier run of the plan made for `login`, while its row stands; `stale` then
// names the row of a mark whose row is gone.
template <class Account>
Result<std::optional<Account>> importMadeAccount(db::DB& db, const ImportRun& run, std::string_view kind,
                                                 std::string_view login, std::uint64_t& stale) {
  stale = 0;
  auto mark = importMarkOf(db, run, kind, login);
  if (!mark) return std::unexpected(mark.error());
  if (!*mark) return std::nullopt;
  auto row = db.find<Account>((*mark)->RowID);
  if (row) return std::optional<Account>(std::move(*row));
  if (!row.error().is(db::kNotFound)) return std::unexpected(row.error());
  stale = (*mark)->RowID;
  return std::nullopt;
}

// A customer an earlier run of the plan made is taken up only while no reseller but the one
// this run places it under (`resellerID`, 0: none) holds it: one given to another reseller
// since is that reseller's, and a run that filled it would act on another owner's customer.
inline Status importStillPlaced(const models::Customer& cust, std::uint64_t resellerID) {
  if (!cust.ResellerID || *cust.ResellerID == resellerID) return ok();
  return fail("made by an earlier run of the plan, it has changed hands since: left as it stands");
}

// Whether an item's row, selected by `q` (its name and the customer), stands already: an
// earlier run of the plan made it. One whose create is still pending (that run was killed
// during it, and the settle has not undone it yet) fails: "<what> is still being created by
// an earlier run of the plan".
template <class R>
Result<bool> importMadeBefore(db::DB& db, std::string_view pendingKind, std::string_view what, const db::Query& q) {
  auto row = db.first<R>(q);
  if (!row) {
    if (row.error().is(db::kNotFound)) return false;
    return std::unexpected(row.error());
  }
  auto underWay = createUnderWay(db, pendingKind, row->ID);
  if (!underWay) return std::unexpected(underWay.error());
  if (*underWay) return failf("{} is still being created by an earlier run of the plan", what);
  return true;
}

// This executor's Linux users (`sanitizeUsername`).
inline constexpr LinuxUserRule kPleskLinuxUsers{sanitizeUsername, kImportLinuxUserMax};

// The agent, after giving back what the request holds: every agent call can wait long.
inline const agent::Client& importAgent(const agent::ClientPtr& client) {
  RequestScope::release();
  return *client;
}

// A domain (or a parent of it) that a domain or DNS zone row of another owner carries:
// taking it would move that owner's web, mail or zone. `below`: the name gets a zone, so
// also a name of another owner below it.
std::optional<std::string> refuseHeldName(db::Session& db, std::string_view name, std::uint64_t customerID,
                                          bool below = false);

// A random password hashed for a new login; nobody learns the password ("generate
// password: …", "hash password: …").
Result<std::string> importLoginHash();

// The address of an imported login: the plan's, else "<login>@" the placeholder domain; when
// a user holds it, "<login><suffix>@" the placeholder domain (not looked up again).
std::string importAccountEmail(db::DB& db, std::string_view login, std::string_view email, std::string_view suffix);

// The reset mail of a migrated login ("… von <source> zu tolvar migriert …"); false when it
// could not be sent, which is logged.
bool sendImportResetMail(const Mailer& mailer, std::string_view panelBaseURL, std::string_view source,
                         const std::string& address);

// The fields of a cron schedule, split at ASCII white space.
std::size_t importCronFieldCount(std::string_view schedule);

// "<kind> "<name>" already exists" when a row holds the name; a failed lookup refuses too.
template <class R>
Status importNameFree(db::Session& db, std::string_view kind, std::string_view name, const char* cond) {
  auto taken = db.count<R>(db::where(cond, name));
  if (!taken) return failWrap(fmt::format("check {}", kind), taken.error());
  if (*taken > 0) return failf("{} {:?} already exists", kind, name);
  return ok();
}

// The Linux user of an imported site or subscription: `derived` (from the domain) unless it
// is reserved or a panel row holds it (a site, an FTP login, a subscription other than one of
// `ownCustomerID`), else the first free of its stem with four random hex digits
// (`importLinuxUserStem`). `note` then says why `derived` was refused and what replaced it.
struct ImportLinuxUser {
  std::string name;
  std::optional<std::string> note;  // "Linux user "<derived>" of <domain> is reserved, using "<name>""
};
Result<ImportLinuxUser> importLinuxUser(db::Session& db, const std::string& derived, std::size_t maxLen,
                                        std::string_view domain, std::uint64_t ownCustomerID);

// Why an imported mailbox, forwarder or catch-all may not take mail for the domain of
// `address`: another owner holds it (refuseHeldName's text), or it is no domain or subdomain
// of the customer (one this import created for it, or one it had).
std::optional<std::string> refuseMailDomain(db::Session& db, std::string_view address, std::uint64_t customerID);

// Why a plan's account address cannot be a login: the customer routes' e-mail rule
// ("invalid email address "<value>"").
std::optional<std::string> refuseAccountEmail(std::string_view email);

// The logins an import makes: their role, the suffix of the placeholder address that stands in
// for a taken one (`importAccountEmail`), and the steps' words of a failed user or row insert.
struct ImportAccountKind {
  const char* role;
  std::string_view suffix;
  const char* userStep;
  const char* rowStep;
};
inline constexpr ImportAccountKind kImportCustomer{"customer", ".import", "create user", "create customer"};
inline constexpr ImportAccountKind kImportReseller{"reseller", ".reseller", "create reseller user", "create reseller"};

// A plan's login with its reseller or customer row and its mark, in one transaction (a login
// without its row would block the address for every later run): the plan's address refused
// unless the customer routes' rule takes it, a random password hashed, the address to use.
// That address. `replaces`: as `importRemember`'s.
struct ImportAccountNames {
  std::string_view login, firstName, lastName, company;
};
template <class Account>
Result<std::string> importAccount(db::DB& db, const ImportRun& run, const ImportAccountNames& names,
                                  std::string_view planEmail, const ImportAccountKind& kind, Account& row,
                                  std::uint64_t replaces = 0) {
  if (!planEmail.empty())
    if (auto why = refuseAccountEmail(planEmail)) return fail(*why);
  auto hash = importLoginHash();
  if (!hash) return std::unexpected(hash.error());
  auto email = importAccountEmail(db, names.login, planEmail, kind.suffix);
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    models::User user;
    user.Email = email;
    user.Password = *hash;
    user.Role = kind.role;
    user.Active = true;
    if (auto s = tx.insert(user); !s) return failWrap(kind.userStep, s.error());
    row.UserID = user.ID;
    row.FirstName = std::string(names.firstName.empty() ? names.login : names.firstName);
    row.LastName = std::string(names.lastName);
    row.Company = std::string(names.company);
    row.Email = email;
    row.Active = true;
    if (auto s = tx.insert(row); !s) return failWrap(kind.rowStep, s.error());
    return importRemember(tx, run, kind.role, names.login, row.ID, replaces);
  });
  if (!st) return std::unexpected(st.error());
  return email;
}

// "database "<name>" already exists" when a row holds the name, "database user "<user>" already
// exists" when another customer's row holds the user (in any letter case). The caller holds the name's lock.
Status importDatabaseFree(db::Session& db, std::string_view name, std::string_view user, std::uint64_t customerID);

// The agent's part of an import's create whose row committed pending
// (services/pending_create.hpp), with nothing held: the row kept when the agent made the
// object, else removed ("agent create <kind>: …").
Status importOnAgent(db::DB& db, ImportRun& run, PendingRow& pending, std::string_view kind,
                     agent::RecoverableCreate op);

// An FTP account's row, pending, then the account on the agent (when there is one), under
// the login's claim key and refused, letters compared without case as on the FTP routes
// (`ftpLoginHolder`), when an FTP row holds the login ("FTP account "<login>" already exists")
// or a site's or subscription's Linux user is the login ("FTP login "<login>" is the Linux user
// of a site or subscription").
Status importFTPAccount(db::DB& db, const agent::ServerClient& agent, ImportRun& run, const std::string& login,
                        const std::string& password, const std::string& home, std::uint64_t customerID);

// The site on the agent with every key but these at its empty value.
inline Status importCreateSite(const agent::ClientPtr& agent, const CancelToken& cancel, const std::string& user,
                               const std::string& domain, const std::string& docRoot, const std::string& php) {
  agent::CreateSiteRequest req;
  req.Username = user;
  req.Domain = domain;
  req.DocumentRoot = docRoot;
  req.PHPVersion = php;
  return importAgent(agent).CreateSite(cancel, req);
}

// The quota of an imported mailbox, sent to the agent and stored alike: the plan's, or the
// default when the plan gives none (0 or less), so agent and row agree on what the mail server
// enforces.
inline std::int64_t importMailboxQuota(std::int64_t planned) { return planned > 0 ? planned : kImportDefaultQuotaMB; }

inline std::string importSiteDir(std::string_view user) { return std::string(kImportSiteRoot) + std::string(user); }
inline std::string importDocRoot(std::string_view user) { return importSiteDir(user) + "/public_html"; }

// The home of an imported FTP account: the site's public_html for an empty or "/" home, and
// for one outside the site's directory (`outside` set): elsewhere it would be a login
// anywhere on the server.
inline std::string importFTPHome(const std::string& given, std::string_view user, bool& outside) {
  outside = false;
  if (given.empty() || given == "/") return importDocRoot(user);
  if (isFTPHomeWithin(given, {importSiteDir(user)})) return given;
  outside = true;
  return importDocRoot(user);
}

}  // namespace hd::services::plesk
