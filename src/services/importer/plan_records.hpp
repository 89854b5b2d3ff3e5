// The plan records every import source fills alike: a site's databases, forwarders, FTP
// accounts, DNS records and cron jobs, a plan's frame around its customers, and the totals
// both executors report. The sources' plans (plesk/plan.hpp, enhance/plan.hpp) name them as
// their own; what differs between the sources (mailboxes, sites, customers, the rest of a
// result) stays there. The wire tables are in plan_wire.hpp, read only by the importer's sources.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace hd::services::importer {

// The records both plans hold as they are; a plan's namespace names them all with one
// `using namespace importer::shared;`.
inline namespace shared {

struct DatabasePlan {
  std::string Name{};
  std::string User{};  // empty: the database name
  std::string Password{};
  bool NeedsReset = false;
  static constexpr auto wireFields();
};

struct ForwarderPlan {
  std::string Source{};
  std::string Destination{};  // a comma list of targets (Enhance: one target)
  static constexpr auto wireFields();
};

struct FTPPlan {
  std::string Login{};
  std::string Password{};  // omitted when empty
  bool NeedsReset = false;
  std::string HomeDir{};  // as the source states it; empty or "/": the site's public_html
  static constexpr auto wireFields();
};

struct DNSRecordPlan {
  std::string Type{};
  std::string Host{};  // empty: the zone apex
  std::string Value{};
  std::int64_t TTL = 0;
  static constexpr auto wireFields();
};

struct CronJobPlan {
  std::string Schedule{};
  std::string Command{};
  static constexpr auto wireFields();
};

}  // namespace shared

// A plan: where it comes from, its customers (the source's own record), the analysis's
// warnings and when it was made.
template <class Customer>
struct ImportPlanOf {
  std::string Source{};
  std::vector<Customer> Customers{};
  std::vector<std::string> Warnings{};
  TimePoint CreatedAt{};
  static constexpr auto wireFields();
};

// What both executors count and collect; each source's `ExecuteResult` adds its own counts
// and orders the keys of its answer.
struct ImportTotals {
  std::int64_t CustomersCreated = 0;
  std::int64_t SitesCreated = 0;
  std::int64_t DomainsCreated = 0;
  std::int64_t DatabasesCreated = 0;
  std::int64_t MailboxesCreated = 0;
  std::int64_t ForwardersCreated = 0;
  std::int64_t FTPAccountsCreated = 0;
  std::int64_t CronJobsCreated = 0;
  std::int64_t PasswordResets = 0;             // "password_resets_sent"
  std::vector<std::string> Warnings{};         // null in JSON when empty
  std::vector<std::string> WebFileCommands{};  // omitted when empty
};

}  // namespace hd::services::importer
