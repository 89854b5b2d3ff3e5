// Copying a mailbox from another mail server: a job of a mail agent that the panel starts
// and lets the caller poll. Nothing of it is stored; the source password goes only to the
// agent.
#include <boost/json/object.hpp>
#include <pqxx/result>

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "agent/value_kinds.hpp"
#include "handlers/email/email.hpp"
#include "handlers/email/email_common.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "services/http_client.hpp"

namespace hd::handlers {

struct migrateMailboxRequest {
  std::string SourceHost;
  int SourcePort = 0;
  std::string SourceUser;
  std::string SourcePassword;
  bool SourceSSL = false;
};
HD_BINDING(migrateMailboxRequest, (SourceHost, "source_host", "required"), (SourcePort, "source_port", ""),
           (SourceUser, "source_user", "required"), (SourcePassword, "source_password", "required"),
           (SourceSSL, "source_ssl", ""))

namespace {

boost::json::object migrationStatusJSON(const agent::MigrateStatusResponse& s) {
  boost::json::object o;
  o.emplace("id", s.ID);
  o.emplace("email", s.Email);
  o.emplace("status", s.Status);
  o.emplace("imported", s.Imported);
  o.emplace("folder", s.Folder);
  if (!s.Error.empty()) o.emplace("error", s.Error);
  return o;
}

}  // namespace

void EmailHandler::migrateMailbox(http::Context& c, std::uint64_t customerID, bool customerRoute) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto row = loadMailbox(*id, customerID);
  if (!row) return http::Failure(c, 404, "not found", "Postfach nicht gefunden");

  migrateMailboxRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Eingabe");
  // One host and nothing after it: the address rule below reads only a host. User, port and
  // password are held to their kinds where the agent client sends them (400 naming the field).
  if (!agent::isHostName(req.SourceHost)) return http::Failure(c, 400, "invalid source_host", "Ungültige Eingabe");
  // A copy from the mail server's own networks would let a customer probe them; its agent
  // dials the source with its own resolver, so the strict rule.
  if (customerRoute && services::HostReachesNonPublic(c.Request().cancel, req.SourceHost, {.strict = true}))
    return http::Failure(c, 400, "invalid source_host", "Ungültige Eingabe");

  if (!resolver_) return http::Failure(c, 502, "no agent resolver", "");
  std::shared_ptr<agent::Client> client;
  if (auto gw = resolver_->ForRole("mail_gateway")) client = std::move(*gw);
  else if (auto own = resolver_->ForServer(1)) client = std::move(*own);
  else if (auto web = resolver_->ForRole("web")) client = std::move(*web);
  if (!client) return http::Failure(c, 502, "no agent available", "");

  auto job = client->MigrateMailbox(c.Request().cancel, row->Email, req.SourceHost, req.SourcePort, req.SourceUser,
                                    req.SourcePassword, req.SourceSSL);
  if (!job) return http::Failure(c, 502, job.error().msg, "Migration fehlgeschlagen");
  http::Success(c, 202, boost::json::object{{"job_id", job->JobID}, {"email", row->Email}}, "Migration gestartet");
}

void EmailHandler::migrateMailboxStatus(http::Context& c, std::optional<std::uint64_t> customerID) {
  std::string jobID(c.Param("jobId"));
  std::shared_ptr<agent::Client> client;
  if (auto gw = resolver_->ForRole("mail_gateway")) client = std::move(*gw);
  else if (auto own = resolver_->ForServer(1)) client = std::move(*own);
  if (!client) return http::Failure(c, 502, "no agent available", "");

  auto state = client->MigrateMailboxStatus(c.Request().cancel, jobID);
  if (!state) return http::Failure(c, 502, state.error().msg, "");
  if (customerID) {
    // Job ids are guessable: a customer sees only jobs of its own mailboxes.
    auto own = db_.count<models::Mailbox>(db::where("email = $1 AND customer_id = $2", state->Email, *customerID));
    if (!own) return emailshared::internalError(c);
    if (*own == 0) return http::Failure(c, 404, "not found", "");
  }
  http::Success(c, 200, migrationStatusJSON(*state), "");
}

void EmailHandler::AdminMigrateMailbox(http::Context& c) { migrateMailbox(c, 0, false); }

void EmailHandler::CustomerMigrateMailbox(http::Context& c) {
  auto customerID = resolveEmailCustomerID(c);
  if (!customerID) return;
  migrateMailbox(c, *customerID, true);
}

void EmailHandler::AdminMigrateMailboxStatus(http::Context& c) { migrateMailboxStatus(c, std::nullopt); }

void EmailHandler::CustomerMigrateMailboxStatus(http::Context& c) {
  auto customerID = resolveEmailCustomerID(c);
  if (!customerID) return;
  migrateMailboxStatus(c, *customerID);
}

}  // namespace hd::handlers
