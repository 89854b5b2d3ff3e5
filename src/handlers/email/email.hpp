// Mail accounts: placement on a single mail server or split between the mail gateway and a
// storage server, the three mailbox lists with their used-space refresh, creation under the
// package's limits, quota and password changes, deletion, autoresponders and the copy of a
// mailbox from another mail server. One `EmailHandler`, built once, shared by every request.
//
// Routes come in pairs (administrator: any mailbox; customer: the mailboxes of the caller's
// own customer profile, another customer's answering 404 like a missing one). Every change
// goes to the mail agent first and is recorded afterwards. A mailbox password goes to the
// agent and into "password_enc" under the field encryption, nowhere else (no answer, log
// line, audit row, hook or webhook); a migration's source password only to the agent.
//
// Creations of one address are serialised in this process from the existence check to the
// insert; across processes the unique index decides, and the loser leaves the winner's
// mailbox on the agent.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "handlers/common/agent_handler.hpp"
#include "services/pending_create.hpp"

namespace hd::models {
struct Mailbox;
struct Domain;
}

namespace hd::handlers {

// Error kind of a mail operation whose agent could not be resolved.
inline constexpr std::string_view kMailAgentUnresolved = "mail agent unresolved";

class EmailHandler : public EventingAgentHandler {
 public:
  // Raises "email.created" once SetEvents gave it the emitter (wiring step 6).
  EmailHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver, crypto::Key encKey);

  // Mailboxes.
  void AdminListMailboxes(http::Context& c);
  void ResellerListMailboxes(http::Context& c);
  void CustomerListMailboxes(http::Context& c);
  void AdminCreateMailbox(http::Context& c);
  void CustomerCreateMailbox(http::Context& c);
  void AdminUpdateMailbox(http::Context& c);
  void CustomerUpdateMailbox(http::Context& c);
  void AdminChangeMailboxPassword(http::Context& c);
  void CustomerChangeMailboxPassword(http::Context& c);
  void AdminDeleteMailbox(http::Context& c);
  void CustomerDeleteMailbox(http::Context& c);

  // Autoresponders.
  void AdminGetAutoresponder(http::Context& c);
  void CustomerGetAutoresponder(http::Context& c);
  void AdminSetAutoresponder(http::Context& c);
  void CustomerSetAutoresponder(http::Context& c);

  // Forwarders (one per source address in the whole system) and catch-alls (one per domain).
  void AdminListForwarders(http::Context& c);
  void CustomerListForwarders(http::Context& c);
  void ResellerListForwarders(http::Context& c);
  void AdminCreateForwarder(http::Context& c);
  void CustomerCreateForwarder(http::Context& c);
  void AdminDeleteForwarder(http::Context& c);
  void CustomerDeleteForwarder(http::Context& c);
  void AdminListCatchAll(http::Context& c);
  void CustomerListCatchAll(http::Context& c);
  void AdminCreateCatchAll(http::Context& c);
  void CustomerCreateCatchAll(http::Context& c);
  void AdminDeleteCatchAll(http::Context& c);
  void CustomerDeleteCatchAll(http::Context& c);

  // Migration from another mail server.
  void AdminMigrateMailbox(http::Context& c);
  void CustomerMigrateMailbox(http::Context& c);
  void AdminMigrateMailboxStatus(http::Context& c);
  void CustomerMigrateMailboxStatus(http::Context& c);

  // ---- placement (shared with forwarders, catch-alls and autoresponders) ----

  // The id of the domains row named exactly `name`; 0 when none or the read fails.
  std::uint64_t resolveDomainIDByName(std::string_view name);
  // The active server with the lowest id whose roles contain "mail_gateway" or
  // "standalone"; 0 when none or the read fails.
  std::uint64_t resolveGatewayServerID();
  // The domain's mail_server_id when set and not 0, else the gateway; 0 for domain 0 or an
  // unreadable domain row.
  std::uint64_t resolveMailStorageServerIDByDomain(std::uint64_t domainID);
  // The "hostname" of that server; "localhost" when none can be found.
  std::string resolveMailStorageHostByDomain(std::uint64_t domainID);
  // The agent of the domain's mail; nullptr for domain 0, and after answering 500 "Server
  // nicht erreichbar" (logged) when the lookup fails for a known domain.
  std::shared_ptr<agent::Client> agentForDomainMail(http::Context& c, std::uint64_t domainID);
  // The same without answer or log line.
  std::shared_ptr<agent::Client> agentForDomainMailSilent(std::uint64_t domainID);

  // Where a new mailbox goes: read before its claim.
  struct mailboxPlace {
    std::shared_ptr<agent::Client> client;   // the domain's mail agent (the storage server when split)
    std::shared_ptr<agent::Client> gateway;  // set when split
    std::string storageHost;
    std::uint64_t domainID = 0;
    std::uint64_t serverID = 0;  // the server the mailbox lives on, for the record of a create under way
    bool split = false;
  };
  // nullopt after answering (500 lookup, 502 no agent at all).
  std::optional<mailboxPlace> placeMailbox(http::Context& c, std::uint64_t domainID);
  // Creates the mailbox on the agents of its place; agent calls only. An error means the
  // request has been answered (502).
  // `mayRemain` tells then whether the mailbox may live on the agent all the same
  // (unanswered, and the undo failed).
  Status createPlacedMailbox(http::Context& c, const mailboxPlace& at, const std::string& email,
                             const std::string& password, std::int64_t quotaMB, bool* mayRemain = nullptr);
  // Removes it from there; agent calls only, never answers.
  Status removePlacedMailbox(const CancelToken& cancel, const mailboxPlace& at, const std::string& email);
  // Removes it again; never answers. A mailbox the agent does not know counts as removed; a
  // mail agent that cannot be resolved is an error of kind kMailAgentUnresolved (the
  // mailbox may still live on its server).
  Status deprovisionMailbox(http::Context& c, std::uint64_t domainID, const std::string& email);

  // The caller's customer id; nullopt after answering 401, 404 or 500.
  std::optional<std::uint64_t> resolveEmailCustomerID(http::Context& c);

  // The mail of a domain that goes (the domain's delete, while its row still holds the
  // name): every mailbox (with its filters and autoresponder), forwarder and catch-all of the
  // name and its spam settings removed on their agents, each row only once its object is
  // gone (an object the agent does not know counts as gone). Answers what stays, by name
  // with the agent's error (empty: all gone); an error when the rows cannot be read.
  Result<std::vector<std::string>> removeDomainMail(const CancelToken& cancel, const models::Domain& d);

  // Mailboxes the agents may hold without a row: creates recorded before their call
  // (services/pending_create.hpp) whose row never committed, listed once they cannot be under
  // way any more, and removed on request (administrators, beside the orphaned Linux users).
  void ListLeftoverMailboxes(http::Context& c);
  void CleanupLeftoverMailbox(http::Context& c);

  // The used-space refresh of a listed page (run detached by the lists).
  void refreshMailboxUsage(const std::vector<std::string>& emails);

  // The settles of mailbox and forwarder creates no server saw to their end: the object
  // removed where the deletion routes remove it, then the row (services/pending_create.hpp).
  static services::PendingKind mailboxPendingKind(std::shared_ptr<EmailHandler> self);
  static services::PendingKind forwarderPendingKind(std::shared_ptr<EmailHandler> self);

 private:
  // The rule every mailbox operation follows: the domain's agent, else for a domain the
  // panel does not have the gateway's. `stop` is set when the request has been answered.
  std::shared_ptr<agent::Client> agentForMailboxDomain(http::Context& c, std::string_view domain, bool& stop);
  // deprovisionMailbox under another token (the undo of a failed insert outlives the client).
  Status deprovisionMailboxWith(const CancelToken& cancel, std::uint64_t domainID, const std::string& email);
  struct placement;
  placement decidePlacement(std::uint64_t domainID);

  void listMailboxes(http::Context& c, std::uint64_t customerID);
  void createMailbox(http::Context& c, std::uint64_t customerID, std::string email, const std::string& password,
                     std::int64_t quotaMB, bool customerRoute);
  void updateMailboxQuota(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void changeMailboxPassword(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void deleteMailbox(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void getAutoresponder(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void setAutoresponder(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void migrateMailbox(http::Context& c, std::uint64_t customerID, bool customerRoute);
  // The job's state; with a customer only a job on one of that customer's mailboxes.
  void migrateMailboxStatus(http::Context& c, std::optional<std::uint64_t> customerID);

  void listForwarders(http::Context& c, std::uint64_t customerID);
  void createForwarder(http::Context& c, std::uint64_t customerID, std::string source, std::string destination,
                       bool customerRoute);
  void deleteForwarder(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void listCatchAll(http::Context& c, std::uint64_t customerID);
  void createCatchAll(http::Context& c, std::uint64_t customerID, const std::string& domain,
                      const std::string& destination, bool customerRoute);
  void deleteCatchAll(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  // The catch-all rule: the domain's mail agent without answer, else the gateway's.
  std::shared_ptr<agent::Client> agentForCatchAllDomain(std::string_view domain);
  // Whether `domain` (any case) is a domain or subdomain of that customer; nullopt after
  // answering 500.
  std::optional<bool> ownsMailDomain(http::Context& c, std::uint64_t customerID, std::string_view domain);
  // Whether a mail rule of `domain` may be made for the customer: on the customers' routes
  // only for a name of its own; on the administrators' also for a name no other owner holds
  // (services::heldByOtherOwner: a name the panel does not have is relayed by the gateway).
  // nullopt after answering 500.
  std::optional<bool> mayRuleMailDomain(http::Context& c, std::uint64_t customerID, std::string_view domain,
                                        bool customerRoute);

  // The row with that id (and customer, unless 0); error kind db::kNotFound when absent.
  Result<models::Mailbox> loadMailbox(std::uint64_t id, std::uint64_t customerID);
  // loadMailbox answering 404 "mailbox not found" or 500 (logged with `logLine`).
  std::optional<models::Mailbox> mailboxOr404(http::Context& c, std::uint64_t id, std::uint64_t customerID,
                                              std::string_view logLine);
  // The package limits of a subscription for a quota; false after answering 409.
  // `excludeID` leaves that mailbox out of the total.
  bool checkMailQuota(http::Context& c, std::uint64_t subscriptionID, std::int64_t quotaMB, std::uint64_t excludeID) {
    return checkMailQuota(c, db_, subscriptionID, quotaMB, excludeID);
  }
  // The same on `db` (a claim's transaction).
  bool checkMailQuota(http::Context& c, db::Session& db, std::uint64_t subscriptionID, std::int64_t quotaMB,
                      std::uint64_t excludeID);

  struct target {
    std::uint64_t id;
    std::uint64_t customerID;
  };
  std::optional<target> adminTarget(http::Context& c);
  std::optional<target> customerTarget(http::Context& c);

  crypto::Key encKey_;
};

}  // namespace hd::handlers
