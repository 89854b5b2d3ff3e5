// The one-shot Enhance import: customers, sites and their items, reset mails and the manual
// copy commands.
#include "services/importer/enhance/executor.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "models/accounts.hpp"
#include "services/importer/plesk/executor_run.hpp"

namespace hd::services::enhance {

// Execute sets up the base part and this reference from the same ExecuteResult, so warnings and
// counts made by the shared import code and by this class meet in one object.
struct Executor::Run : plesk::ImportRun {
  ExecuteResult& result;
};

// This executor's Linux users (`sanitizeUsername`, at most 16 characters).
constexpr plesk::LinuxUserRule kEnhanceLinuxUsers{sanitizeUsername, 16};

namespace {

// Whether a value may stand unquoted in the pasted command.
bool enhanceShellPlain(std::string_view s) {
  // An allow list: one byte outside it, such as a blank, a quote, "$", "*" or a non-ASCII byte,
  // makes the caller quote the whole value.
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-' || c == '/' || c == ':' || c == '@';
    if (!plain) return false;
  }
  return true;
}

// A comment line stays one line: control characters would start a command of their own.
std::string enhanceCommentText(std::string_view s) {
  // Bytes from 0x80 up are kept, so UTF-8 names survive. The cast ensures this: where char is
  // signed, such a byte is negative and would fail the comparison with 0x20.
  std::string out;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
  return out;
}

}  // namespace

// Works on ASCII ranges alone, independent of the locale: "My-Shop1.example.com" gives "myshop1".
// The limit of 16 also stands in kEnhanceLinuxUsers, so the two have to change together.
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
    // Adding 10000 before the second modulo keeps the number within 0 to 9999 even for a negative
    // clock value: -3 becomes 9997. It is not padded, so "import7" is possible.
    out = "import" + std::to_string(((ns % 10000) + 10000) % 10000);
  }
  return out;
}

std::string webFilesCommand(const SitePlan& site, std::string_view user) {
  // Only the directory is quoted. The "*" is appended afterwards and stays outside the quotes.
  const std::string root = enhanceShellPlain(site.DocRoot) ? site.DocRoot : shellQuote(site.DocRoot);
  // The chown follows "&&" and so runs only after rsync succeeded. It is needed because "-a" tries
  // to keep the source's owners, which are not the site's new user.
  return fmt::format(
      "# Website {} (Enhance ID: {})\nrsync -avz --delete {}:{} /var/www/customers/{}/public_html/ && chown -R "
      "{}:{} /var/www/customers/{}/public_html/",
      enhanceCommentText(site.Domain), enhanceCommentText(site.EnhanceWebsiteID), "SOURCE_HOST",
      root + "*/merged/var/www/html/", user, user, user, user);
}

ExecuteResult Executor::Execute(const CancelToken& cancel, const ImportPlan& plan) {
  ExecuteResult result;
  Run run{{cancel, result, {}, {}}, result};
  // Set before the first customer, because importMadeAccount and importMarkDone are handed the run
  // and with it this key.
  run.planKey = plesk::importPlanKey("enhance", plan, &CustomerPlan::EnhanceLogin);
  for (const auto& customer : plan.Customers)
    if (auto st = executeCustomer(run, customer); !st)
      run.warn("customer {}: {}", customer.EnhanceLogin, st.error().msg);
  return result;
}

Status Executor::executeCustomer(Run& run, const CustomerPlan& customer) {
  // An earlier run of the plan made the customer: its run goes on with it.
  std::uint64_t stale = 0;
  // Has three outcomes: an error, no value when the account is still to be made, or the row of an
  // earlier run. Whatever the lookup leaves in stale is passed on to importAccount.
  auto made = plesk::importMadeAccount<models::Customer>(db_, run, plesk::kImportMarkCustomer, customer.EnhanceLogin,
                                                         stale);
  if (!made) return std::unexpected(made.error());
  models::Customer row;
  // A customer taken over from an earlier run is neither counted nor sent a reset mail again.
  if (*made) {
    row = std::move(**made);
    if (auto st = plesk::importStillPlaced(row, 0); !st) return st;
  } else {
    auto email = plesk::importAccount(
        db_, run, {customer.EnhanceLogin, customer.FirstName, customer.LastName, customer.Company}, customer.Email,
        plesk::kImportCustomer, row, stale);
    if (!email) return std::unexpected(email.error());
    ++run.result.CustomersCreated;
    if (SendNotifications) sendPasswordResetMail(*email, run.result);
  }

  // The first site's domain is the subscription's main domain. The pointer refers into the plan
  // and is null for a customer without sites.
  const auto subscriptionID =
      createSubscription(run, customer.EnhanceLogin, row.ID, customer.PackageID, customer.ServerID,
                         customer.Sites.empty() ? nullptr : &customer.Sites.front().Domain, kEnhanceLinuxUsers);
  for (const auto& site : customer.Sites)
    if (auto st = executeSite(run, site, row.ID, subscriptionID); !st)
      run.warn("site {}: {}", site.Domain, st.error().msg);
  return ok();
}

// Only the site row carries the subscription: the rows of its domain and items name the customer
// alone (subscription 0), and their passwords are new random ones.
Status Executor::executeSite(Run& run, const SitePlan& site, std::uint64_t customerID, std::uint64_t subscriptionID) {
  auto created = createSite(run, site.Domain, site.PhpVersion, customerID, subscriptionID, kEnhanceLinuxUsers,
                            /*undoOnAgent=*/false);
  if (!created) return std::unexpected(created.error());
  if (created->done) return ok();  // an earlier run of the plan made it whole
  // Remembers how many warnings exist before the items are made. Each failed item adds one and the
  // rest still go on; only if the count is unchanged at the end is the site marked as done, so a
  // later run of the plan goes through an incomplete site again.
  const auto warned = run.totals.Warnings.size();
  const auto& user = created->user;
  createDomain(run, site.Domain, created->id, customerID, 0);

  for (const auto& item : site.Databases)
    if (auto st = createDatabase(run, item, /*planPassword=*/false, 0, customerID); !st)
      run.warn("database {}: {}", item.Name, st.error().msg);
  for (const auto& item : site.Mailboxes)
    if (auto st = executeMailbox(run, item, customerID); !st) run.warn("mailbox {}: {}", item.Address, st.error().msg);
  for (const auto& item : site.Forwarders)
    if (auto st = createForwarder(run, item, customerID, /*ownTaken=*/false); !st)
      run.warn("forwarder {}: {}", item.Source, st.error().msg);
  for (const auto& item : site.FTPAccounts)
    if (auto st = createFTP(run, item, /*planPassword=*/false, customerID, user); !st)
      run.warn("FTP {}: {}", item.Login, st.error().msg);
  for (const auto& item : site.CronJobs)
    if (auto st = createCronJob(run, item.Schedule, item.Command, created->id, customerID, user); !st)
      run.warn("cron job: {}", st.error().msg);

  // A site already marked as done has returned above, so a repeated run does not list its command
  // again.
  if (!site.WebFilesRef.empty()) run.result.WebFileCommands.push_back(webFilesCommand(site, user));
  if (run.totals.Warnings.size() == warned)
    plesk::importMarkDone(db_, run, plesk::kImportMarkSite, toLowerASCII(site.Domain));
  return ok();
}

// The address is checked first, so a refused one costs neither a password nor a call to
// createMailbox. The reset mail goes to the new mailbox itself, and only when createMailbox
// answers true.
Status Executor::executeMailbox(Run& run, const MailboxPlan& item, std::uint64_t customerID) {
  if (auto why = refuseMailbox(item.Address, customerID)) return fail(*why);
  auto password = randomPassword(16);
  if (!password) return std::unexpected(password.error());
  auto made = createMailbox(run, item.Address, *password, item.QuotaMB, 0, customerID);
  if (!made) return std::unexpected(made.error());
  if (*made && SendNotifications) sendPasswordResetMail(item.Address, run.result);
  return ok();
}

// A null mailer ends the condition before it is dereferenced. The count rises only when
// sendImportResetMail reports success.
void Executor::sendPasswordResetMail(const std::string& address, ExecuteResult& result) {
  if (mailer_ && plesk::sendImportResetMail(*mailer_, panelBaseURL_, "Enhance", address)) ++result.PasswordResets;
}

}  // namespace hd::services::enhance
