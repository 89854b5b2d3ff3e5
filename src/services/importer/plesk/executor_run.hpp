// What the executor's sources share: one run's state and small helpers. Private to the
// importer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/cancel.hpp"
#include "core/request_scope.hpp"
#include "db/db.hpp"
#include "services/importer/plesk/executor.hpp"
#include "services/mailer.hpp"
#include "services/name_rules.hpp"

namespace hd::services::plesk {

inline constexpr std::string_view kImportSiteRoot = "/var/www/customers/";
inline constexpr std::string_view kImportSourceVhosts = "/var/www/vhosts/";
inline constexpr std::int64_t kImportDefaultQuotaMB = 512;

// One run of an executor: the caller's token and the result it fills (both executors).
template <class Result>
struct ImportRun {
  const CancelToken& cancel;
  Result result{};

  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... args) {
    result.Warnings.push_back(fmt::format(f, std::forward<A>(args)...));
  }
};

struct Executor::Run : ImportRun<ExecuteResult> {};

// The agent, after giving back what the request holds: every agent call can wait long.
inline const agent::Client& importAgent(const agent::ClientPtr& client) {
  RequestScope::release();
  return *client;
}

// A domain (or a parent of it) that a domain or DNS zone row of another owner carries:
// taking it would move that owner's web, mail or zone.
std::optional<std::string> refuseHeldName(db::Session& db, std::string_view name, std::uint64_t customerID);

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
Status importNameFree(db::DB& db, std::string_view kind, std::string_view name, const char* cond) {
  auto taken = db.count<R>(db::where(cond, name));
  if (!taken) return failWrap(fmt::format("check {}", kind), taken.error());
  if (*taken > 0) return failf("{} {:?} already exists", kind, name);
  return ok();
}

// "Linux user "<user>" already taken" when a site, or another customer's subscription, holds
// the name: the agent's create would hand over that home directory.
Status importLinuxUserFree(db::DB& db, std::string_view user, std::uint64_t customerID);

// "database "<name>" already exists" when a row holds the name, "database user "<user>" already
// exists" when another customer's row holds the user. The caller holds the name's lock.
Status importDatabaseFree(db::DB& db, std::string_view name, std::string_view user, std::uint64_t customerID);

// A forwarder on the agent (when there is one), then its row.
Status importForwarder(db::DB& db, const agent::ClientPtr& agent, const CancelToken& cancel, std::string_view source,
                       std::string_view destination, std::uint64_t customerID);

// An FTP account on the agent (when there is one), then its row, under the login's name lock
// and refused when a row holds the login.
Status importFTPAccount(db::DB& db, const agent::ClientPtr& agent, const CancelToken& cancel, const std::string& login,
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
