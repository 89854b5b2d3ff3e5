// The executor's entry and the accounts: resellers, customers with their users,
// subscriptions and domain aliases, reset mails, generated passwords and Linux user names.
#include "services/importer/plesk/executor.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include "agent/value_kinds.hpp"
#include "core/bcrypt.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "http/binding.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "services/db_password.hpp"
#include "services/importer/plesk/executor_run.hpp"
#include "services/linux_user.hpp"
#include "services/name_rules.hpp"

namespace hd::services::plesk {

namespace {

constexpr std::string_view kResetSubject = "Konto migriert — Passwort zurücksetzen";
// The two placeholders are filled in order by sendImportResetMail: first the name of the source
// panel, then the reset link.
constexpr std::string_view kResetBody =
    "Hallo,\n\nIhr Hosting-Konto wurde von {} zu tolvar migriert.\n\nBitte setzen Sie Ihr Passwort "
    "zurück:\n{}\n\nIhr tolvar Team";

// Database names, database users and FTP logins the server keeps for itself.
constexpr std::array<std::string_view, 6> kSystemAccountNames = {
    "mysql", "information_schema", "performance_schema", "sys", "root", "mariadb.sys"};

// Database users of the server's own services, of MariaDB itself and of the agent: a plan
// naming one would have the agent reset that account's password and grants.
constexpr std::array<std::string_view, 13> kServiceDatabaseUsers = {
    "debian-sys-maint", "phpmyadmin", "pma",         "roundcube", "roundcubemail", "mysql.sys",  "mysql.session",
    "mysql.infoschema", "powerdns",   "replication", "rainloop",  "snappymail",    "velmora_agent"};

// Only the letters of `name` are folded to lower case, so the entries of a table must be written
// in lower case to match. "MySQL" then matches "mysql".
template <std::size_t N>
bool importNameIn(const std::array<std::string_view, N>& names, std::string_view name) {
  // The length test has to come first: std::equal gets no end for `name` and would read past it if
  // `name` were shorter than the entry.
  return std::any_of(names.begin(), names.end(), [&](std::string_view sys) {
    return sys.size() == name.size() && std::equal(sys.begin(), sys.end(), name.begin(), [](char a, char b) {
             return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
           });
  });
}

bool importNameIsSystem(std::string_view name) { return importNameIn(kSystemAccountNames, name); }

// The panel's temporary phpMyAdmin logins ("pma_" and a random suffix), removed by its clean-up.
bool importIsPMALogin(std::string_view name) {
  // The length test asks for at least one character after the prefix: "PMA_x1" matches, a bare
  // "pma_" does not.
  return name.size() > 4 && importNameIn(std::array<std::string_view, 1>{"pma_"}, name.substr(0, 4));
}

// A dot-atom: atoms joined by single dots, no dot at either end.
bool importIsDotAtom(std::string_view local) {
  // The empty case is tested first because front() and back() need at least one character.
  if (local.empty() || local.front() == '.' || local.back() == '.') return false;
  return local.find("..") == std::string_view::npos;
}

}  // namespace

// The key ties the import marks to one plan, so that a repeated run finds what an earlier one
// made.
std::string importPlanKeyOf(std::string_view executor, std::string_view source, TimePoint createdAt,
                            std::string_view names) {
  // A plan without a creation time is known by its names, so changed names give a new key and none
  // of the old marks match. With a creation time the names play no part. The words "names" and
  // "made" keep the two forms from hashing the same text.
  if (createdAt == TimePoint{}) return crypto::sha256Hex(fmt::format("{}\nnames\n{}\n{}", executor, source, names));
  return crypto::sha256Hex(fmt::format("{}\nmade\n{}\n{}", executor, source, formatRFC3339UTC(createdAt)));
}

// There are three outcomes: the mark, nothing when there is none, or an error when the read
// failed. Callers must keep the last two apart, since taking a failed read for "not made" would
// create the object a second time.
Result<std::optional<models::ImportMark>> importMarkOf(db::Session& db, const ImportRun& run, std::string_view kind,
                                                       std::string_view name) {
  auto mark = db.first<models::ImportMark>(db::where("plan_key = $1 AND kind = $2 AND name = $3", run.planKey,
                                                     std::string(kind), std::string(name)));
  if (mark) return std::optional<models::ImportMark>(std::move(*mark));
  if (mark.error().is(db::kNotFound)) return std::nullopt;
  return failWrap("read import mark", mark.error());
}

// Takes a transaction rather than a session, so that the mark and the row it stands for are
// written together. Without that, a run stopped between the two would leave a row that the next
// run doesn't recognise.
Status importRemember(db::Tx& tx, const ImportRun& run, std::string_view kind, std::string_view name,
                      std::uint64_t rowID, std::uint64_t replaces) {
  // A non-zero `replaces` is the row ID of a mark whose row is gone. The old mark has to make way
  // before the insert below. Matching on that ID spares a mark that another run has meanwhile
  // written for a new row.
  if (replaces != 0)
    if (auto gone = tx.removeWhere<models::ImportMark>(db::where("plan_key = $1 AND kind = $2 AND name = $3 AND row_id = $4",
                                                                 run.planKey, std::string(kind), std::string(name),
                                                                 replaces));
        !gone)
      return failWrap("mark import", gone.error());
  models::ImportMark mark;
  mark.PlanKey = run.planKey;
  mark.Kind = std::string(kind);
  mark.Name = std::string(name);
  mark.RowID = rowID;
  if (auto st = tx.insert(mark); !st) {
    // A duplicate here means that another run set the same mark after this one had looked for it.
    // The error goes back to the caller's transaction, so this run's row is not kept beside the
    // other one.
    if (st.error().is(db::kDuplicateKey)) return fail("made by another run of the plan under way");
    return failWrap("mark import", st.error());
  }
  return ok();
}

void importMarkDone(db::DB& db, const ImportRun& run, std::string_view kind, std::string_view name) {
  auto st = db.updateColumnsWhere<models::ImportMark>(
      db::where("plan_key = $1 AND kind = $2 AND name = $3", run.planKey, std::string(kind), std::string(name)),
      {{"done", true}});
  // The site itself is already made at this point, so a failure is only logged and the mark stays
  // without its "done" flag.
  if (!st) log::warn("import: failed to mark a site done", {{"name", name}, {"error", st.error()}});
}

// Only the hash leaves this function and the password is dropped, so the owner of the account gets
// in by way of a password reset. 16 random bytes give 32 hex digits, well below the 72 bytes
// bcrypt takes into account.
Result<std::string> importLoginHash() {
  auto pw = randomPassword(16);
  if (!pw) return failWrap("generate password", pw.error());
  auto hash = bcrypt::Hash(*pw);
  if (!hash) return failWrap("hash password", hash.error());
  return hash;
}

// An empty address becomes the login at the placeholder domain. An address already in use is
// replaced by login plus suffix at that domain: login "anna" with suffix "-x" gives "anna-x"
// before the "@". This second choice is not looked up again.
std::string importAccountEmail(db::DB& db, std::string_view login, std::string_view email, std::string_view suffix) {
  std::string out(email);
  if (out.empty()) out = fmt::format("{}@{}", login, kImportPlaceholderDomain);
  // A failed lookup counts as free: the insert then decides.
  auto taken = db.count<models::User>(db::where("email = $1", out));
  if (taken && *taken > 0) out = fmt::format("{}{}@{}", login, suffix, kImportPlaceholderDomain);
  return out;
}

bool sendImportResetMail(const Mailer& mailer, std::string_view panelBaseURL, std::string_view source,
                         const std::string& address) {
  auto link = std::string(panelBaseURL) + "/forgot-password";
  RequestScope::release();  // an SMTP session can wait long
  // The result only tells whether the mailer took the message. A failure is logged and doesn't
  // stop the import, as the account exists by then.
  if (auto st = mailer.Send(address, kResetSubject, fmt::format(fmt::runtime(kResetBody), source, link)); !st) {
    log::warn("failed to send migration reset mail", {{"to", address}, {"error", st.error()}});
    return false;
  }
  return true;
}

// Returns the reason for a refusal, or nothing when the value may be used, as the other refuse
// functions here do.
std::optional<std::string> refuseAccountEmail(std::string_view email) {
  // The rule the customer routes bind their "email" with.
  static const auto kRule = http::binding::parseRules("email");
  if (http::binding::checkText(kRule.front(), email)) return std::nullopt;
  return fmt::format("invalid email address {:?}", email);
}

std::string importLinuxUserStem(std::string_view derived, std::size_t maxLen) {
  while (derived.starts_with('_')) derived.remove_prefix(1);
  // The comparison keeps the unsigned subtraction from wrapping round when `maxLen` is below 4.
  // With a limit of 32 the stem keeps at most 28 characters, which leaves room for the four hex
  // digits.
  std::string stem(derived.substr(0, maxLen > 4 ? maxLen - 4 : 0));
  return stem.empty() ? std::string("site") : stem;
}

// Lets a later run recognise a name that importLinuxUser drew. For the derived name
// "shop_example_com" both that name and "shop_example_com1a2f" are accepted, but
// "shop_example_com1A2F" is not.
bool importLinuxUserOf(std::string_view user, std::string_view derived, std::size_t maxLen) {
  if (user == derived) return true;
  const auto stem = importLinuxUserStem(derived, maxLen);
  // The exact length makes sure that `user.end() - 4` below lies inside the name and that the last
  // four characters are the ones after the stem.
  if (user.size() != stem.size() + 4 || !user.starts_with(stem)) return false;
  return std::all_of(user.end() - 4, user.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Offers pickLinuxUser the derived name first and names with a random ending after that. The
// choice comes back with a note when it differs from the derived name, and it is for the caller to
// report it.
Result<ImportLinuxUser> importLinuxUser(db::Session& db, const std::string& derived, std::size_t maxLen,
                                        std::string_view domain, std::uint64_t ownCustomerID) {
  const auto stem = importLinuxUserStem(derived, maxLen);
  int draws = 0;
  auto name = services::pickLinuxUser(
      db,
      [&]() -> std::string {
        // The counter lives outside the lambda, so the derived name is offered once and later
        // calls draw a new ending each time.
        if (draws++ == 0) return derived;
        // Two random bytes make the four hex digits that importLinuxUserOf expects.
        auto hex = randomHex(2);
        return hex ? stem + *hex : stem;
      },
      ownCustomerID);
  if (!name) return std::unexpected(name.error());
  ImportLinuxUser out{std::move(*name), std::nullopt};
  if (out.name != derived)
    out.note = fmt::format("Linux user {:?} of {} is {}, using {:?}", derived, domain,
                           isUnfitNewLinuxUser(derived) ? "reserved" : "already in use", out.name);
  return out;
}

Result<std::string> randomPassword(std::size_t n) {
  auto hex = randomHex(n);
  if (!hex) return failWrap("generate random bytes", hex.error());
  return hex;
}

// Different domains can give the same name: "my-shop.example" and "myshop.example" both become
// "myshop_example". importLinuxUser settles such a clash with a random ending.
std::string sanitizeUsername(std::string_view domain) {
  std::string out;
  for (char ch : domain) {
    if (ch == '.') ch = '_';
    if (ch == '-') continue;
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') out.push_back(ch);
    // At most one character is added per round, so testing for equality is enough to hold the
    // limit.
    if (out.size() == 32) break;
  }
  if (out.empty()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(hd::now().time_since_epoch()).count();
    // The second modulo keeps the number from going negative for a clock before 1970: a remainder
    // of -3 becomes 9997.
    out = "import" + std::to_string(((ns % 10000) + 10000) % 10000);
  }
  return out;
}

std::optional<std::string> refuseDomain(std::string_view domain) {
  // White space around the name is a reason to refuse it and is not trimmed away, because callers
  // go on to use the string exactly as they passed it in.
  if (domain != trimASCIISpace(domain) || !isDomainValid(domain)) return fmt::format("invalid domain {:?}", domain);
  if (isPublicSuffix(domain)) return fmt::format("domain {:?} is a public suffix", domain);
  return std::nullopt;
}

std::optional<std::string> refuseMailAddress(std::string_view address) {
  auto at = address.find('@');
  if (at != std::string_view::npos && isValidEmailAddress(address) && importIsDotAtom(address.substr(0, at)) &&
      isHostLabelSequence(address.substr(at + 1)))
    return std::nullopt;
  return "invalid email address: " + std::string(address);
}

std::optional<std::string> refuseMailDestinations(std::string_view list) {
  // Runs the same parser that produces the entries, so a list accepted here can't be refused there
  // for a different rule.
  auto entries = importMailDestinations(list);
  if (entries) return std::nullopt;
  return entries.error().msg;
}

Result<std::vector<std::string>> importMailDestinations(std::string_view list) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= list.size();) {
    // Without a further comma, find gives npos and the minimum turns it into the size. `start`
    // then becomes size + 1, which ends the loop.
    const auto end = std::min(list.find(',', start), list.size());
    auto entry = list.substr(start, end - start);
    while (entry.starts_with(' ')) entry.remove_prefix(1);
    while (entry.ends_with(' ')) entry.remove_suffix(1);
    // The first bad entry refuses the whole list, so a forwarder is never made with only some of
    // its destinations.
    if (auto why = refuseMailAddress(entry)) return fail(*why);
    if (auto why = agent::refuseValue(agent::kind::mailDestination, entry))
      return failf("destination {:?} {}", entry, *why);
    out.emplace_back(entry);
    start = end + 1;
  }
  return out;
}

std::optional<std::string> refusePHPVersion(std::string_view version) {
  bool ok = version.size() <= 16;
  // `digitBefore` says whether the last character was a digit. A dot needs one before it and
  // clears the flag, so "8..2" fails at the second dot and ".2" at the first. "8." fails at the
  // end because the flag is still clear.
  bool digitBefore = false;
  for (char ch : version) {
    if (ch >= '0' && ch <= '9') digitBefore = true;
    else if (ch == '.' && digitBefore) digitBefore = false;
    else ok = false;
  }
  if (ok && (version.empty() || digitBefore)) return std::nullopt;
  return fmt::format("invalid PHP version {:?}", version);
}

std::optional<std::string> refuseAccountName(std::string_view kind, std::string_view name) {
  // The kind decides which rules apply. A database name is checked against the system names and
  // the character set only, the two login kinds against the reserved logins as well, and "@" is
  // allowed in FTP logins alone.
  const bool ftp = kind == "FTP login", dbUser = kind == "database user";
  // An FTP login or a database user is never one of the server's accounts (root, vmail, _apt,
  // Debian-exim, ...), nor a database user one of its services' (phpmyadmin, roundcube, ...).
  bool ok = !name.empty() && name.size() <= 64 && name.front() != '.' && name.front() != '-' &&
            !importNameIsSystem(name) && !((ftp || dbUser) && isReservedNewLogin(name)) &&
            !(dbUser && (importNameIn(kServiceDatabaseUsers, name) || importIsPMALogin(name)));
  for (char ch : name) {
    const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                         ch == '.' || ch == '_' || ch == '-' || (ftp && ch == '@');
    ok = ok && allowed;
  }
  if (ok) return std::nullopt;
  return fmt::format("invalid {} {:?}", kind, name);
}

ExecutorBase::ExecutorBase(db::DB db, agent::ServerClient agent, std::shared_ptr<const Mailer> mailer,
                           std::string panelBaseURL)
    : db_(std::move(db)),
      agent_(std::move(agent.client)),
      agentServerID_(agent.serverID),
      mailer_(std::move(mailer)),
      panelBaseURL_(std::move(panelBaseURL)) {}

// Returns the ID of the subscription, new or from an earlier run, and 0 when there is none. Its
// domain and Linux user are left in `run` for the site steps that follow.
std::uint64_t ExecutorBase::createSubscription(ImportRun& run, std::string_view login, std::uint64_t customerID,
                                               std::optional<std::uint64_t> packageID,
                                               std::optional<std::uint64_t> serverID, const std::string* firstDomain,
                                               const LinuxUserRule& rule) {
  // The objects live on the agent's server, so that server is the one recorded.
  if (agent_ && serverID && *serverID != agentServerID_)
    run.warn("customer {}: server_id {} ignored", login, *serverID);

  // `run` serves all customers in turn. Clearing these first keeps a customer without a
  // subscription from taking on the domain and Linux user of the one before.
  run.subscriptionDomain.clear();
  run.subscriptionUser.clear();
  // Having no package or no site is a normal case, so this returns without a warning.
  if (!packageID || !firstDomain) return 0;
  const auto& domain = *firstDomain;
  // An earlier run of the plan made it: the customer keeps that one subscription.
  std::uint64_t stale = 0;
  // A failed read of the mark ends the step. Going on could give the customer a second
  // subscription.
  if (auto mark = importMarkOf(db_, run, kImportMarkSubscription, login); !mark) {
    run.warn("create subscription for {}: {}", login, mark.error().msg);
    return 0;
  } else if (*mark) {
    // The customer's ID is part of the query, so a marked subscription that now belongs to someone
    // else counts as gone.
    auto made = db_.first<models::Subscription>(db::where("id = $1 AND customer_id = $2", (*mark)->RowID, customerID));
    if (made) {
      run.subscriptionDomain = made->MainDomain;
      run.subscriptionUser = made->LinuxUsername;
      return made->ID;
    }
    if (!made.error().is(db::kNotFound)) {
      run.warn("create subscription for {}: {}", login, made.error().msg);
      return 0;
    }
    // The marked row no longer exists. A new subscription is made below, and its mark takes the
    // place of this one.
    stale = (*mark)->RowID;
  }
  models::Subscription sub;
  sub.CustomerID = customerID;
  sub.PackageID = *packageID;
  if (agent_) sub.ServerID = agentServerID_;
  else sub.ServerID = serverID;
  sub.Status = "active";
  sub.MainDomain = domain;
  // Like a site's domain, the main domain must be valid as given before it is written.
  if (auto why = refuseDomain(domain)) {
    run.warn("create subscription for {}: {}", login, *why);
    return 0;
  }
  // The domain has passed refuseDomain by now, so the Linux user is derived from a valid name.
  auto user = importLinuxUser(db_, rule.derive(domain), rule.maxLen, domain, 0);
  if (!user) {
    run.warn("create subscription for {}: {}", login, user.error().msg);
    return 0;
  }
  if (user->note) run.totals.Warnings.push_back(*user->note);
  sub.LinuxUsername = user->name;
  // The directory follows the name that was actually chosen, which may differ from the derived
  // one.
  sub.HomeDir = importSiteDir(sub.LinuxUsername);
  // The subscription goes in first because the mark needs its ID.
  if (auto st = db_.transaction([&](db::Tx& tx) -> Status {
        if (auto s = tx.insert(sub); !s) return s;
        return importRemember(tx, run, kImportMarkSubscription, login, sub.ID, stale);
      });
      !st) {
    run.warn("create subscription for {}: {}", login, st.error().msg);
    return 0;
  }
  // Set only once the transaction has succeeded, so after a failure both fields stay empty and
  // match the returned 0.
  run.subscriptionDomain = domain;
  run.subscriptionUser = sub.LinuxUsername;
  return sub.ID;
}

// Works in passes over the plan: resellers first, then their customers, so a customer may stand
// before its reseller in the plan. An entry that fails becomes a warning and the next one goes on.
ExecuteResult Executor::Execute(const CancelToken& cancel, const ImportPlan& plan) {
  ExecuteResult result;
  Run run{{cancel, result, {}, {}}, result};
  // The key has to be set before the first account, as reading and writing marks both use it.
  run.planKey = importPlanKey("plesk", plan, &CustomerPlan::PleskLogin);
  std::map<std::string, std::uint64_t, std::less<>> resellers;
  for (const auto& entry : plan.Customers) {
    if (!entry.IsReseller) continue;
    auto id = createReseller(run, entry);
    if (!id) {
      run.warn("reseller {}: {}", entry.PleskLogin, id.error().msg);
      // The login stays out of the map, so customers naming this reseller as their parent are
      // handled with reseller ID 0.
      continue;
    }
    resellers[entry.PleskLogin] = *id;
    log::info("reseller created", {{"login", entry.PleskLogin}, {"reseller_id", *id}});
  }
  // A reseller entry is an account only: what its sites hold is never made, and the run says so.
  for (const auto& entry : plan.Customers)
    if (entry.IsReseller && !entry.Sites.empty()) run.warn("sites of reseller {} are not imported", entry.PleskLogin);
  for (const auto& entry : plan.Customers) {
    if (entry.IsReseller) continue;
    // 0 stands for a customer without a reseller. It also remains when the parent's login is not
    // in the map.
    std::uint64_t resellerID = 0;
    if (!entry.ParentLogin.empty())
      if (auto it = resellers.find(entry.ParentLogin); it != resellers.end()) resellerID = it->second;
    if (auto st = executeCustomer(run, entry, resellerID); !st)
      run.warn("customer {}: {}", entry.PleskLogin, st.error().msg);
  }
  return result;
}

Result<std::uint64_t> Executor::createReseller(Run& run, const CustomerPlan& entry) {
  std::uint64_t stale = 0;
  auto made = importMadeAccount<models::Reseller>(db_, run, kImportMarkReseller, entry.PleskLogin, stale);
  if (!made) return std::unexpected(made.error());
  // A reseller from an earlier run is returned as it is: no second account and no second reset
  // mail.
  if (*made) return (*made)->ID;
  models::Reseller res;
  auto email = importAccount(db_, run, {entry.PleskLogin, entry.FirstName, entry.LastName, entry.Company}, entry.Email,
                             kImportReseller, res, stale);
  if (!email) return std::unexpected(email.error());
  // The null result keeps reseller mails out of the PasswordResets count, which covers customers
  // only.
  if (SendNotifications) sendPasswordResetMail(*email, nullptr);
  return res.ID;
}

Status Executor::executeCustomer(Run& run, const CustomerPlan& entry, std::uint64_t resellerID) {
  // An earlier run of the plan made the customer: its run goes on with it.
  std::uint64_t stale = 0;
  auto made = importMadeAccount<models::Customer>(db_, run, kImportMarkCustomer, entry.PleskLogin, stale);
  if (!made) return std::unexpected(made.error());
  models::Customer cust;
  if (*made) {
    cust = std::move(**made);
    // A customer from an earlier run must still fit the reseller named by this plan. If not, the
    // run stops here for this customer, before any subscription or site.
    if (auto st = importStillPlaced(cust, resellerID); !st) return st;
  } else {
    if (resellerID != 0) cust.ResellerID = resellerID;
    auto email = importAccount(db_, run, {entry.PleskLogin, entry.FirstName, entry.LastName, entry.Company},
                               entry.Email, kImportCustomer, cust, stale);
    if (!email) return std::unexpected(email.error());
    // Counted in this branch only, so a repeated run doesn't count customers it merely takes up
    // again.
    ++run.result.CustomersCreated;
    if (SendNotifications) sendPasswordResetMail(*email, &run.result);
  }

  const auto subscriptionID =
      createSubscription(run, entry.PleskLogin, cust.ID, entry.PackageID, entry.ServerID,
                         entry.Sites.empty() ? nullptr : &entry.Sites.front().Domain, kPleskLinuxUsers);

  // Aliases wait for the second loop because they need the domain row of their parent, which may
  // come later in the plan.
  for (const auto& site : entry.Sites) {
    if (site.IsAlias) continue;
    if (auto s = executeSite(run, site, cust.ID, subscriptionID); !s)
      run.warn("site {}: {}", site.Domain, s.error().msg);
  }

  // Read back from the database after the sites are done, since executeSite returns only a status.
  // This also brings in domains of the same subscription from an earlier run.
  std::map<std::string, std::uint64_t, std::less<>> domainIDs;
  if (auto rows = db_.list<models::Domain>(
          db::where("customer_id = $1 AND subscription_id = $2", cust.ID, subscriptionID)))
    for (const auto& d : *rows) domainIDs[d.Name] = d.ID;

  for (const auto& site : entry.Sites) {
    if (!site.IsAlias) continue;
    auto parent = domainIDs.find(site.AliasOf);
    // The domain is kept even when its parent is unknown: it becomes a site of its own, with a
    // warning.
    if (parent == domainIDs.end()) {
      run.warn("alias {}: parent domain {} not found, creating as standalone site", site.Domain, site.AliasOf);
      if (auto s = executeSite(run, site, cust.ID, subscriptionID); !s)
        run.warn("site {}: {}", site.Domain, s.error().msg);
      continue;
    }
    auto why = refuseDomain(site.Domain);
    if (!why) {
      // Made by an earlier run of the plan.
      auto own = db_.count<models::DomainAlias>(
          db::where("lower(name) = lower($1) AND customer_id = $2", site.Domain, cust.ID));
      // Without this a repeated run would meet its own alias in the check for held names below. If
      // the count fails, that check decides.
      if (own && *own > 0) continue;
    }
    if (!why) why = refuseHeldName(db_, site.Domain, cust.ID);
    if (why) {
      run.warn("alias {}: {}", site.Domain, *why);
      continue;
    }
    // The alias is stored under the parent's domain ID and needs no Linux user or site of its own.
    models::DomainAlias alias;
    alias.DomainID = parent->second;
    alias.SubscriptionID = subscriptionID;
    alias.CustomerID = cust.ID;
    alias.Name = site.Domain;
    if (auto s = db_.insert(alias); !s) {
      run.warn("create alias {} → {}: {}", site.Domain, site.AliasOf, s.error().msg);
      continue;
    }
    log::info("domain alias created", {{"alias", site.Domain}, {"parent", site.AliasOf}});
  }
  return ok();
}

void Executor::sendPasswordResetMail(const std::string& address, ExecuteResult* result) {
  if (!mailer_) return;
  // The order matters: the mail goes out first and `result` is tested afterwards. Otherwise a null
  // result, as passed for resellers, would suppress the mail and not just the count.
  if (sendImportResetMail(*mailer_, panelBaseURL_, "Plesk", address) && result) ++result->PasswordResets;
}

void Executor::progress(std::string_view type, std::string_view name, std::string_view status,
                        std::string_view message) {
  // The callback is optional, so steps can report progress without checking for it themselves.
  if (OnProgress) OnProgress(type, name, status, message);
}

}  // namespace hd::services::plesk
