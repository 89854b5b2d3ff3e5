// The Enhance import plan: what an Enhance panel holds, organisation by organisation, as the
// SSH analysis (analyze_ssh.hpp) and the API analysis (api_client.hpp) read it. The records
// bear the names of the import plan (plesk/plan.hpp) but are types of their own with fewer
// fields; the one-shot Enhance import executes them (executor.hpp), import sessions convert
// them (convert.hpp).
//
// JSON: keys in the order below; empty lists are written as null (and read back empty),
// time stamps in RFC 3339 with up to nine fractional digits.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace hd::services::enhance {

struct DatabasePlan {
  std::string Name{};
  std::string User{};  // empty: the database name
  std::string Password{};
  bool NeedsReset = false;
  static constexpr auto wireFields();
};

struct MailboxPlan {
  std::string Address{};
  bool NeedsReset = false;
  std::int64_t QuotaMB = 0;
  bool HasMailbox = false;
  static constexpr auto wireFields();
};

struct ForwarderPlan {
  std::string Source{};
  std::string Destination{};  // one target address
  static constexpr auto wireFields();
};

struct FTPPlan {
  std::string Login{};
  std::string Password{};  // omitted when empty
  bool NeedsReset = false;
  std::string HomeDir{};  // as the source states it
  static constexpr auto wireFields();
};

struct DNSRecordPlan {
  std::string Type{};
  std::string Host{};
  std::string Value{};
  std::int64_t TTL = 0;
  static constexpr auto wireFields();
};

struct CronJobPlan {
  std::string Schedule{};
  std::string Command{};
  static constexpr auto wireFields();
};

struct SitePlan {
  std::string EnhanceWebsiteID{};
  std::string Domain{};
  std::string PhpVersion{};  // empty: "8.2"
  std::string DocRoot{};     // the website's container directory on the source
  std::vector<DatabasePlan> Databases{};
  std::vector<MailboxPlan> Mailboxes{};
  std::vector<ForwarderPlan> Forwarders{};
  std::vector<FTPPlan> FTPAccounts{};
  std::vector<DNSRecordPlan> DNSRecords{};  // never filled by the analyses, not executed
  std::vector<CronJobPlan> CronJobs{};
  std::string WebFilesRef{};  // "ssh://…" or "enhance-api://…"
  static constexpr auto wireFields();
};

struct CustomerPlan {
  std::string EnhanceOrgID{};
  std::string EnhanceLogin{};
  std::string FirstName{};
  std::string LastName{};
  std::string Company{};
  std::string Email{};
  std::vector<SitePlan> Sites{};
  std::optional<std::uint64_t> PackageID{};  // omitted when absent; the administrator sets it
  std::optional<std::uint64_t> ServerID{};   // omitted when absent
  static constexpr auto wireFields();
};

struct ImportPlan {
  std::string Source{};  // "enhance-ssh" or "enhance-api"
  std::vector<CustomerPlan> Customers{};
  std::vector<std::string> Warnings{};
  TimePoint CreatedAt{};
  static constexpr auto wireFields();
};

struct ExecuteResult {
  std::int64_t CustomersCreated = 0;
  std::int64_t SitesCreated = 0;
  std::int64_t DomainsCreated = 0;
  std::int64_t DatabasesCreated = 0;
  std::int64_t MailboxesCreated = 0;
  std::int64_t ForwardersCreated = 0;
  std::int64_t FTPAccountsCreated = 0;
  std::int64_t CronJobsCreated = 0;
  std::int64_t PasswordResets = 0;           // "password_resets_sent"
  std::vector<std::string> Warnings{};         // null in JSON when empty
  std::vector<std::string> WebFileCommands{};  // omitted when empty
  static constexpr auto wireFields();
};

Result<boost::json::value> toJSON(const ImportPlan& plan);
Result<ImportPlan> planFromJSON(const boost::json::value& v);
// The JSON text, and a plan read from text (a parse error is "invalid JSON: <cause>").
Result<std::string> planToText(const ImportPlan& plan);
Result<ImportPlan> planFromText(std::string_view text);

Result<boost::json::value> toJSON(const ExecuteResult& result);
Result<ExecuteResult> resultFromJSON(const boost::json::value& v);

}  // namespace hd::services::enhance
