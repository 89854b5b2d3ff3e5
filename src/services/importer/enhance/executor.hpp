// The one-shot Enhance import: an Enhance plan (plan.hpp) carried out in one pass. Per
// customer a user, a customer and, with a package, a subscription; per site the site on the
// agent and its rows, databases, mailboxes, forwarders, FTP accounts and cron jobs, all with
// new random passwords nobody is told (the owners get reset mails). Nothing is copied from
// the source: a site with a web-files reference yields a command the administrator runs.
//
//   auto agent = resolver->DefaultServerClient();              // client may be null
//   enhance::Executor ex(db, agent, mailer, panelBaseURL);
//   ex.SendNotifications = true;                               // the route's "send_notifications"
//   enhance::ExecuteResult r = ex.Execute(cancel, plan);       // never fails as a whole
//
// Names that would reach the agent or a row unchecked (domains, a subscription's main domain,
// mail addresses, forwarder targets, database names and users, FTP logins) are refused before
// any agent call or row, by the Plesk executor's rules and texts. Names other rows hold (site
// domains and the domains of other owners, Linux users, mailboxes, FTP logins) are refused
// before the agent call: the agent's create would take over another customer's object. With an
// agent, subscription and site rows name the agent's server; a mailbox without a quota gets
// the default on the agent and in its row. Generated passwords reach agent request bodies
// only. The cancel token reaches every agent call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "services/importer/enhance/plan.hpp"
#include "services/importer/plesk/executor.hpp"
#include "services/mailer.hpp"

namespace hd::services::enhance {

// 2n lower-case hex digits of n random bytes ("generate random bytes: <cause>").
using plesk::randomPassword;

class Executor : public plesk::ExecutorBase {
 public:
  // `agent.client` may be null (no active server): rows are still written, agent calls
  // skipped without a warning. `mailer` may be null: no reset mails.
  using ExecutorBase::ExecutorBase;

  ExecuteResult Execute(const CancelToken& cancel, const ImportPlan& plan);

 private:
  struct Run;  // one Execute call's token and result

  Status executeCustomer(Run& run, const CustomerPlan& customer);
  Status executeSite(Run& run, const SitePlan& site, std::uint64_t customerID, std::uint64_t subscriptionID);
  Status executeMailbox(Run& run, const MailboxPlan& item, std::uint64_t customerID);
  void sendPasswordResetMail(const std::string& address, ExecuteResult& result);
};

// The Linux user name of an Enhance site: the domain's first label, ASCII letters (lower
// case) and digits only, at most 16 characters; "import" and the clock's Unix nanoseconds
// modulo 10000 when nothing is left.
std::string sanitizeUsername(std::string_view domain);

// The command with which the administrator copies a site's files from the source (the word
// SOURCE_HOST stands for its address). It is pasted into a root shell: a container directory
// with other than letters, digits and ._-/:@ is single-quoted, control characters leave the
// comment line.
std::string webFilesCommand(const SitePlan& site, std::string_view user);

}  // namespace hd::services::enhance
