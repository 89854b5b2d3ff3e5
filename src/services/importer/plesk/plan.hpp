// The import plan: the one interchange format of the migration import, whatever the source
// (Plesk backups and SSH, cPanel, converted Enhance plans). Analysers fill it, the API and
// the import sessions carry it as JSON, the executor (executor.hpp) turns it into panel
// objects and reports an `ExecuteResult`.
//
// JSON: keys as below, unknown keys ignored, absent or null lists empty, a value of the
// wrong kind an error naming its path ("customers[0].sites[1].databases"). Dump contents
// (`SQLDump::Content`, `SitePlan::RoundcubeDump`) never travel in JSON: a plan read back
// from JSON carries database names only. Plans hold passwords in clear; whoever keeps one
// beyond a request seals it with the field encryption.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "services/importer/plan_records.hpp"

namespace hd::services::plesk {

// The domain of every fallback address the import makes up (accounts without a usable
// address); reserved for local networks, so no mail leaves for a stranger.
inline constexpr std::string_view kImportPlaceholderDomain = "import.internal";

// The wire tables (`wireFields`) are defined in plan.cpp (the shared records' in
// plan_wire.hpp), the one place that encodes and decodes these records.

using namespace importer::shared;

struct MailboxPlan {
  std::string Address{};
  std::string PasswordPlain{};  // omitted when empty
  std::string DovecotHash{};    // "{SCHEME}hash"; omitted when empty
  bool NeedsReset = false;
  std::int64_t QuotaMB = 0;
  double SpamScore = 0;     // omitted when zero
  std::string SieveScript{};  // omitted when empty
  static constexpr auto wireFields();
};

struct SQLDump {
  std::string DBName{};
  std::string Content{};  // plain SQL; never in JSON
  static constexpr auto wireFields();
};

struct RoundcubeIdentity {
  std::string Email{};
  std::string Name{};
  std::string ReplyTo{};
  std::string Bcc{};
  std::string Signature{};
  std::int64_t IsDefault = 0;
  std::int64_t HTMLSignature = 0;
  static constexpr auto wireFields();
};

struct RoundcubeContact {
  std::string Name{};
  std::string FirstName{};
  std::string Surname{};
  std::string Email{};
  std::string Organization{};
  std::string Phone{};
  static constexpr auto wireFields();
};

struct SitePlan {
  std::string Domain{};
  std::string PhpVersion{};  // empty: "8.2"
  std::string DocRoot{};     // read only below /var/www/vhosts/
  bool IsAlias = false;    // omitted when false
  std::string AliasOf{};     // omitted when empty
  std::vector<DatabasePlan> Databases{};
  std::vector<MailboxPlan> Mailboxes{};
  std::vector<ForwarderPlan> Forwarders{};
  std::vector<FTPPlan> FTPAccounts{};
  std::vector<DNSRecordPlan> DNSRecords{};
  std::vector<CronJobPlan> CronJobs{};
  std::vector<SQLDump> SQLDumps{};
  std::string WebFilesRef{};
  std::string MailFilesRef{};
  std::vector<RoundcubeIdentity> RoundcubeIdentities{};  // omitted when empty
  std::vector<RoundcubeContact> RoundcubeContacts{};     // omitted when empty
  std::string RoundcubeDump{};                           // SQL text; never in JSON
  static constexpr auto wireFields();
};

struct CustomerPlan {
  std::string PleskLogin{};
  std::string FirstName{};
  std::string LastName{};
  std::string Company{};
  std::string Email{};
  bool IsReseller = false;
  std::string ParentLogin{};  // omitted when empty
  std::vector<SitePlan> Sites{};
  std::optional<std::uint64_t> PackageID{};  // omitted when absent
  std::optional<std::uint64_t> ServerID{};   // omitted when absent
  static constexpr auto wireFields();
};

// Source: "upload", "ssh", "enhance-ssh", "enhance-api".
using ImportPlan = importer::ImportPlanOf<CustomerPlan>;

// What one run of the executor reports: the shared totals and the counts of what only this
// executor makes.
struct ExecuteResult : importer::ImportTotals {
  std::int64_t DNSZonesCreated = 0;
  std::int64_t SieveScriptsWritten = 0;
  std::int64_t SpamSettingsCreated = 0;
  bool RoundcubeImported = false;
  static constexpr auto wireFields();
};

// Progress of a run: item type, source name, status, message. Called on the run's thread.
using ProgressCallback =
    std::function<void(std::string_view itemType, std::string_view name, std::string_view status,
                       std::string_view message)>;

Result<boost::json::value> toJSON(const ImportPlan& plan);
Result<ImportPlan> planFromJSON(const boost::json::value& v);
// The JSON text, and a plan read from text (a parse error is "invalid JSON: <cause>").
Result<std::string> planToText(const ImportPlan& plan);
Result<ImportPlan> planFromText(std::string_view text);

Result<boost::json::value> toJSON(const ExecuteResult& result);
Result<ExecuteResult> resultFromJSON(const boost::json::value& v);

}  // namespace hd::services::plesk
