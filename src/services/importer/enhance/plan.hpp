// The Enhance import plan: what an Enhance panel holds, organisation by organisation, as the
// SSH analysis (analyze_ssh.hpp) and the API analysis (api_client.hpp) read it. The records
// bear the names of the import plan (plesk/plan.hpp); mailboxes, sites, customers and the
// result are types of their own with fewer fields, the rest are the records both plans share
// (plan_records.hpp). The one-shot Enhance import executes them (executor.hpp), import
// sessions convert them (convert.hpp).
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
#include "services/importer/plan_records.hpp"

namespace hd::services::enhance {

using namespace importer::shared;

struct MailboxPlan {
  std::string Address{};
  bool NeedsReset = false;
  std::int64_t QuotaMB = 0;
  bool HasMailbox = false;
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

// Source: "enhance-ssh" or "enhance-api".
using ImportPlan = importer::ImportPlanOf<CustomerPlan>;

// The totals both executors keep, and nothing more.
struct ExecuteResult : importer::ImportTotals {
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
