// The wire tables of the shared plan records and the JSON reading the importer's sources do
// alike. Private to the importer's sources: it pulls in the whole wire engine.
#pragma once
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/parse.hpp>

#include "agent/wire.hpp"
#include "core/error.hpp"
#include "services/importer/plan_records.hpp"

namespace hd::services::importer {

// Leaves first: a record's table must be complete before a record that holds it is encoded.

constexpr auto DatabasePlan::wireFields() {
  using namespace agent::wire;
  using R = DatabasePlan;
  return fields(field("name", &R::Name), field("user", &R::User), field("password", &R::Password),
                field("needs_reset", &R::NeedsReset));
}

constexpr auto ForwarderPlan::wireFields() {
  using namespace agent::wire;
  return fields(field("source", &ForwarderPlan::Source), field("destination", &ForwarderPlan::Destination));
}

constexpr auto FTPPlan::wireFields() {
  using namespace agent::wire;
  using R = FTPPlan;
  return fields(field("login", &R::Login), field("password", &R::Password, omitEmpty),
                field("needs_reset", &R::NeedsReset), field("home_dir", &R::HomeDir));
}

constexpr auto DNSRecordPlan::wireFields() {
  using namespace agent::wire;
  using R = DNSRecordPlan;
  return fields(field("type", &R::Type), field("host", &R::Host), field("value", &R::Value), field("ttl", &R::TTL));
}

constexpr auto CronJobPlan::wireFields() {
  using namespace agent::wire;
  return fields(field("schedule", &CronJobPlan::Schedule), field("command", &CronJobPlan::Command));
}

template <class Customer>
constexpr auto ImportPlanOf<Customer>::wireFields() {
  using namespace agent::wire;
  using R = ImportPlanOf;
  return fields(field("source", &R::Source), field("customers", &R::Customers), field("warnings", &R::Warnings),
                field("created_at", &R::CreatedAt));
}

// A result's table: the totals up to the FTP accounts, then the source's own keys (`own`,
// from `agent::wire::fields`), then the resets, warnings and copy commands.
template <class... Own>
constexpr auto totalsWireFields(std::tuple<Own...> own) {
  using namespace agent::wire;
  using R = ImportTotals;
  return std::tuple_cat(
      fields(field("customers_created", &R::CustomersCreated), field("sites_created", &R::SitesCreated),
             field("domains_created", &R::DomainsCreated), field("databases_created", &R::DatabasesCreated),
             field("mailboxes_created", &R::MailboxesCreated), field("forwarders_created", &R::ForwardersCreated),
             field("ftp_accounts_created", &R::FTPAccountsCreated)),
      own,
      fields(field("password_resets_sent", &R::PasswordResets), field("warnings", &R::Warnings),
             field("web_file_commands", &R::WebFileCommands, omitEmpty)));
}

// A record read from JSON; a value of the wrong kind fails with its path.
template <class T>
Result<T> wireFromJSON(const boost::json::value& v) {
  T out;
  if (auto st = agent::wire::decode(v, out); !st) return std::unexpected(st.error());
  return out;
}

// JSON text read into `out`: a text that is no JSON fails with the parser's cause after
// `notJSON`, a value of the wrong kind with its path.
template <class T>
Status wireReadText(std::string_view text, T& out, std::string_view notJSON) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return fail(std::string(notJSON) + ec.message());
  return agent::wire::decode(v, out);
}

// A record read from JSON text ("invalid JSON: <cause>" when it is none).
template <class T>
Result<T> wireFromText(std::string_view text) {
  T out;
  if (auto st = wireReadText(text, out, "invalid JSON: "); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace hd::services::importer
