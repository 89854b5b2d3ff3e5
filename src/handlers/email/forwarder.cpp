// Forwarders: one row per source address in the whole system, created on the mail agent of
// the source's domain first and recorded afterwards, removed from the agent first.
#include <boost/json/object.hpp>
#include <pqxx/result>

#include "agent/client.hpp"
#include "agent/recoverable.hpp"
#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/database/database.hpp"
#include "handlers/email/email.hpp"
#include "handlers/email/email_common.hpp"
#include "handlers/email/email_list.hpp"
#include "handlers/email/mail_rules.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "models/accounts.hpp"
#include "services/claim.hpp"
#include "services/name_lock.hpp"
#include "services/name_ownership.hpp"
#include "services/pending_create.hpp"

namespace hd::handlers {

struct forwarderCreateRequest {
  std::uint64_t CustomerID = 0;
  std::string Source;
  std::string Destination;
};
HD_BINDING(forwarderCreateRequest, (CustomerID, "customer_id", ""), (Source, "source", "required"),
           (Destination, "destination", "required"))

namespace {

using emailshared::internalError;

std::string forwarderLower(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

boost::json::object forwarderListItem(const models::Forwarder& f, std::string customerName) {
  boost::json::object o;
  o.reserve(7);
  o.emplace("id", f.ID);
  o.emplace("customer_id", f.CustomerID);
  o.emplace("customer_name", std::move(customerName));
  o.emplace("source", f.Source);
  o.emplace("destination", f.Destination);
  o.emplace("created_at", formatRFC3339UTC(f.CreatedAt));
  o.emplace("updated_at", formatRFC3339UTC(f.UpdatedAt));
  return o;
}

const emailshared::MailList kForwarderList{
    "forwarders", "forwarder_search", {"source", "destination"},
    "forwarders.id, forwarders.customer_id, forwarders.source, forwarders.destination, forwarders.created_at, "
    "forwarders.updated_at",
    forwarderSortColumns};

void runForwarderList(http::Context& c, db::DB& d, emailshared::MailListFilter f) {
  (void)emailshared::answerMailList(c, d, kForwarderList, std::move(f), [](const pqxx::row& r, std::string name) {
    models::Forwarder fw;
    fw.ID = r[0].as<std::uint64_t>();
    fw.CustomerID = r[1].as<std::uint64_t>();
    fw.Source = r[2].c_str();
    fw.Destination = r[3].c_str();
    fw.CreatedAt = emailshared::mailListTime(r[4]);
    fw.UpdatedAt = emailshared::mailListTime(r[5]);
    return forwarderListItem(fw, std::move(name));
  });
}

}  // namespace

std::optional<bool> EmailHandler::ownsMailDomain(http::Context& c, std::uint64_t customerID, std::string_view domain) {
  auto own = db_.query(
      "SELECT 1 FROM domains WHERE lower(name) = lower($1) AND customer_id = $2 "
      "UNION ALL SELECT 1 FROM subdomains WHERE lower(full_name) = lower($1) AND customer_id = $2 LIMIT 1",
      {std::string(domain), customerID});
  if (!own) {
    log::error("failed to check mail domain", {{"error", own.error()}, {"domain", domain}});
    internalError(c);
    return std::nullopt;
  }
  return !own->empty();
}

std::optional<bool> EmailHandler::mayRuleMailDomain(http::Context& c, std::uint64_t customerID, std::string_view domain,
                                                    bool customerRoute) {
  auto own = ownsMailDomain(c, customerID, domain);
  if (!own || *own || customerRoute) return own;
  // The held-name test reads the name as every other route does: any case, a final dot,
  // a parent name (a name below another customer's domain is theirs), aliases and zones.
  auto held = services::heldByOtherOwner(db_, domain, customerID);
  if (!held) {
    log::error("failed to check mail domain", {{"error", held.error()}, {"domain", domain}});
    internalError(c);
    return std::nullopt;
  }
  return !*held;
}

void EmailHandler::listForwarders(http::Context& c, std::uint64_t customerID) {
  runForwarderList(c, db_, emailshared::ownerMailListFilter(c, kForwarderList, customerID));
}

services::PendingKind EmailHandler::forwarderPendingKind(std::shared_ptr<EmailHandler> self) {
  auto kind = services::pendingKind<models::Forwarder>(
      services::kPendingForwarder,
      [self](db::DB db, agent::Resolver& r, const models::PendingCreate& rec, const CancelToken& t) -> Status {
        auto client = mailRuleAgent(db, r, rec.Domain);
        if (!client) return fail("no mail agent");
        return client->DeleteForwarder(t, rec.Name);
      });
  kind.nameHeld = services::rowsHoldName<models::Forwarder>("lower(source) = lower($1)");
  kind.role = std::string(services::kRoleMail);
  return kind;
}

void EmailHandler::createForwarder(http::Context& c, std::uint64_t customerID, std::string source,
                                   std::string destination, bool customerRoute) {
  source = forwarderLower(std::move(source));
  destination = forwarderLower(std::move(destination));
  if (!isValidEmailAddress(source) || !isValidEmailAddress(destination))
    return http::Failure(c, 400, "invalid email address", "Ungültige E-Mail-Adresse (source oder destination)");
  // Mail to the server's own accounts or to a name that is no public domain is no forward.
  if (auto foreign = services::isForeignMailDestination(db_, destination); !foreign || !*foreign) {
    if (!foreign) return http::Failure(c, 500, "internal server error", "Ein interner Fehler ist aufgetreten");
    return http::Failure(c, 400, "invalid email address", "Ungültige E-Mail-Adresse (source oder destination)");
  }
  if (!quotaCheck(c, db_, customerID, "perm_create_forwarders", "")) return;
  auto customer = db_.find<models::Customer>(customerID);
  if (!customer) return http::Failure(c, 404, "customer not found", "Kunde nicht gefunden");

  std::string domain = emailshared::domainPart(source);
  // A rowless or foreign name would capture another owner's mail on the shared gateway; an
  // administrator acting for the customer keeps the rule for names another customer holds.
  // Asked before whether the source is taken, so another owner's addresses cannot be told
  // apart by the answer.
  auto own = mayRuleMailDomain(c, customerID, domain, customerRoute);
  if (!own) return;
  if (!*own) return http::Failure(c, 404, "domain not found", "Domain nicht gefunden");

  // A first look without a lock; the claim below asks again. Any letter case: an imported
  // row may keep capitals, and the agent's create would redirect that forwarder.
  auto taken = db_.count<models::Forwarder>(db::where("lower(source) = $1", source));
  if (!taken) {
    log::error("failed to check existing forwarder", {{"error", taken.error()}, {"source", source}});
    return internalError(c);
  }
  if (*taken > 0)
    return http::Failure(c, 409, "forwarder already exists", "Für diese Absenderadresse existiert bereits eine Weiterleitung");

  std::uint64_t subscriptionID = getSubscriptionIDForCustomer(db_, customerID);
  bool stop = false;
  auto client = agentForMailboxDomain(c, domain, stop);
  if (stop) return;
  // A rule that nothing applies must not be reported as created.
  if (!client) return http::Failure(c, 502, "no mail agent", "Agent konnte die Weiterleitung nicht anlegen");

  models::Forwarder row;
  row.SubscriptionID = subscriptionID;
  row.CustomerID = customerID;
  row.Source = source;
  row.Destination = destination;
  row.CreatedAt = row.UpdatedAt = std::chrono::floor<std::chrono::microseconds>(hd::now());
  // The row holds the source, pending, before the agent hears of it, and nothing is held
  // while the agent works (services/pending_create.hpp): a second creation of the source is
  // refused and never touches the agent's forwarder of the first; a server killed meanwhile
  // leaves the pair for the settle, which removes the forwarder and then the row.
  // The record names the mail server the create calls: a hung one holds only its own records.
  const std::uint64_t mailDomainID = resolveDomainIDByName(domain);
  services::PendingRow pending(services::kPendingForwarder,
                               mailDomainID != 0 ? resolveMailStorageServerIDByDomain(mailDomainID)
                                                 : resolveGatewayServerID(),
                               source, domain);
  // The import claims the same key.
  services::Claim claim;
  claim.key(services::forwarderLockKey(source));
  auto claimed = claim.run(db_, [&](db::Tx& tx) -> Status {
    auto dup = tx.count<models::Forwarder>(db::where("lower(source) = $1", source));
    if (!dup) return std::unexpected(dup.error());
    if (*dup > 0) {
      http::Failure(c, 409, "forwarder already exists", "Für diese Absenderadresse existiert bereits eine Weiterleitung");
      return std::unexpected(services::claimAnswered());
    }
    // A domain whose site or subscription is still pending may yet go with them.
    auto parent = services::domainParentUnderWay(tx, domain);
    if (!parent) return std::unexpected(parent.error());
    if (*parent) {
      http::Busy(c);
      return std::unexpected(services::claimAnswered());
    }
    if (auto st = tx.insert(row); !st) return st;
    return pending.hold(tx, row);
  });
  if (!claimed) {
    if (claimed.error().is(services::kClaimAnswered)) return;
    if (claimed.error().is(db::kDuplicateKey))
      return http::Failure(c, 409, "forwarder already exists", "Für diese Absenderadresse existiert bereits eine Weiterleitung");
    log::error("failed to create forwarder record", {{"error", claimed.error()}, {"source", source}});
    return internalError(c);
  }
  auto made = pending.createOnAgent(
      db_, c.Request().cancel,
      {.create = [&](const CancelToken& t) { return client->CreateForwarder(t, source, destination); },
       .remove = [&](const CancelToken& t) { return client->DeleteForwarder(t, source); },
       .what = source});
  switch (made.outcome) {
    case services::PendingRow::Outcome::Made: break;
    case services::PendingRow::Outcome::AgentFailed:
      log::error("agent CreateForwarder failed", {{"error", made.error}, {"source", source}});
      return http::Failure(c, 502, made.error.msg, "Agent konnte die Weiterleitung nicht anlegen");
    case services::PendingRow::Outcome::RowGone:
      return http::Failure(c, 404, "forwarder not found", "Weiterleitung nicht gefunden");
    case services::PendingRow::Outcome::NotKept: return internalError(c);
  }
  log::info("forwarder created", {{"forwarder_id", row.ID}, {"source", source}, {"destination", destination}});
  http::Success(c, 201, forwarderListItem(row, customer->FirstName + " " + customer->LastName),
                "Weiterleitung erfolgreich angelegt");
}

void EmailHandler::deleteForwarder(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  Result<models::Forwarder> row = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (emailshared::storableID(id))
    row = customerID == 0 ? db_.find<models::Forwarder>(id)
                          : db_.first<models::Forwarder>(db::where("id = $1 AND customer_id = $2", id, customerID));
  if (!row) {
    if (row.error().is(db::kNotFound))
      return http::Failure(c, 404, "forwarder not found", "Weiterleitung nicht gefunden");
    log::error("failed to fetch forwarder for deletion", {{"error", row.error()}, {"forwarder_id", id}});
    return internalError(c);
  }
  auto creating = services::createUnderWay(db_, services::kPendingForwarder, row->ID);
  if (!creating) {
    log::error("failed to check a pending forwarder create", {{"error", creating.error()}, {"forwarder_id", id}});
    return internalError(c);
  }
  if (*creating) return http::Busy(c);
  bool stop = false;
  auto client = agentForMailboxDomain(c, emailshared::domainPart(row->Source), stop);
  if (stop) return;
  if (client) {
    if (auto st = client->DeleteForwarder(c.Request().cancel, row->Source); !st) {
      log::error("agent DeleteForwarder failed", {{"error", st.error()}, {"source", row->Source}});
      return http::Failure(c, 502, st.error().msg, "Agent konnte die Weiterleitung nicht löschen");
    }
  }
  if (auto st = db_.remove<models::Forwarder>(row->ID); !st) {
    log::error("failed to delete forwarder record", {{"error", st.error()}, {"forwarder_id", row->ID}});
    return internalError(c);
  }
  log::info("forwarder deleted", {{"forwarder_id", row->ID}, {"source", row->Source}});
  http::Success(c, 200, nullptr, "Weiterleitung erfolgreich gelöscht");
}

void EmailHandler::AdminListForwarders(http::Context& c) { listForwarders(c, 0); }

void EmailHandler::CustomerListForwarders(http::Context& c) {
  auto customerID = resolveEmailCustomerID(c);
  if (!customerID) return;
  if (!quotaCheck(c, db_, *customerID, "mail_enabled", "")) return;
  listForwarders(c, *customerID);
}

void EmailHandler::ResellerListForwarders(http::Context& c) {
  if (auto f = emailshared::resellerMailListFilter(c, db_, kForwarderList)) runForwarderList(c, db_, std::move(*f));
}

void EmailHandler::AdminCreateForwarder(http::Context& c) {
  forwarderCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  if (req.CustomerID == 0) return http::Failure(c, 400, "customer_id required", "Bitte einen Kunden auswählen");
  if (!emailshared::storableID(req.CustomerID))
    return http::Failure(c, 404, "customer not found", "Kunde nicht gefunden");
  createForwarder(c, req.CustomerID, std::move(req.Source), std::move(req.Destination), false);
}

void EmailHandler::CustomerCreateForwarder(http::Context& c) {
  auto customerID = resolveEmailCustomerID(c);
  if (!customerID) return;
  forwarderCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  createForwarder(c, *customerID, std::move(req.Source), std::move(req.Destination), true);
}

void EmailHandler::AdminDeleteForwarder(http::Context& c) {
  if (auto t = adminTarget(c)) deleteForwarder(c, t->id, t->customerID);
}
void EmailHandler::CustomerDeleteForwarder(http::Context& c) {
  if (auto t = customerTarget(c)) deleteForwarder(c, t->id, t->customerID);
}

}  // namespace hd::handlers
