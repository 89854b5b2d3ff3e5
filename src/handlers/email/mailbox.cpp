// Mailbox creation under the package's limits, quota and password changes and deletion.
#include <boost/json/object.hpp>
#include <pqxx/result>

#include "agent/client.hpp"
#include "agent/recoverable.hpp"
#include "agent/value_kinds.hpp"
#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "extensions/hooks.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/database/database.hpp"
#include "handlers/email/email.hpp"
#include "handlers/email/email_common.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "models/accounts.hpp"
#include "services/claim.hpp"
#include "services/pending_create.hpp"
#include "services/events.hpp"

namespace hd::handlers {

struct mailboxCreateRequest {
  std::uint64_t CustomerID = 0;
  std::string Email;
  std::string Password;
  std::int64_t QuotaMB = 0;
};
HD_BINDING(mailboxCreateRequest, (CustomerID, "customer_id", ""), (Email, "email", "required"),
           (Password, "password", "required"), (QuotaMB, "quota_mb", ""))

struct mailboxUpdateRequest {
  std::int64_t QuotaMB = 0;
};
HD_BINDING(mailboxUpdateRequest, (QuotaMB, "quota_mb", "required"))

struct mailboxChangePasswordRequest {
  std::string Password;
};
HD_BINDING(mailboxChangePasswordRequest, (Password, "password", "required"))

namespace {

using emailshared::internalError;

constexpr std::int64_t kDefaultMailboxQuotaMB = 512;
// A petabyte: the agent turns the quota into bytes, which must not wrap.
constexpr std::int64_t kMaxMailboxQuotaMB = std::int64_t{1} << 30;

std::string mailboxLower(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

TimePoint mailboxStoredNow() { return std::chrono::floor<std::chrono::microseconds>(hd::now()); }

// The mail storage takes a "{SCHEME}" value as a hash for its passwd-file: a caller's password
// is always one to hash, never a hash (or passwd-file fields) of the caller's own.
constexpr Refusal kMailboxPasswordReadsAsHash{
    400, "invalid password", "Das Passwort darf nicht mit einem Schema in geschweiften Klammern ({...}) beginnen"};

// The refusal of a password a caller gives, or nullptr.
const Refusal* mailboxPasswordRefusal(std::string_view password) {
  if (!agent::isPasswordText(password)) return &kInvalidPassword;
  if (agent::readsAsPasswordHash(password)) return &kMailboxPasswordReadsAsHash;
  return nullptr;
}

}  // namespace

EmailHandler::EmailHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver, crypto::Key encKey)
    : EventingAgentHandler(std::move(db), std::move(resolver)), encKey_(std::move(encKey)) {}

// ---- shared lookups ----

std::optional<std::uint64_t> EmailHandler::resolveEmailCustomerID(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) {
    http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    return std::nullopt;
  }
  Result<models::Customer> cust = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (emailshared::storableID(claims->UserID))
    cust = db_.first<models::Customer>(db::where("user_id = $1", claims->UserID));
  if (cust) return cust->ID;
  if (cust.error().is(db::kNotFound)) {
    http::Failure(c, 404, "customer profile not found", "Kein Kundenprofil gefunden");
  } else {
    log::error("failed to resolve customer from user id", {{"error", cust.error()}, {"user_id", claims->UserID}});
    internalError(c);
  }
  return std::nullopt;
}

std::optional<EmailHandler::target> EmailHandler::adminTarget(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return std::nullopt;
  return target{*id, 0};
}

std::optional<EmailHandler::target> EmailHandler::customerTarget(http::Context& c) {
  auto customerID = resolveEmailCustomerID(c);
  if (!customerID) return std::nullopt;
  auto id = http::parseIDParam(c, "id");
  if (!id) return std::nullopt;
  return target{*id, *customerID};
}

Result<models::Mailbox> EmailHandler::loadMailbox(std::uint64_t id, std::uint64_t customerID) {
  if (!emailshared::storableID(id)) return fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (customerID == 0) return db_.find<models::Mailbox>(id);
  return db_.first<models::Mailbox>(db::where("id = $1 AND customer_id = $2", id, customerID));
}

std::optional<models::Mailbox> EmailHandler::mailboxOr404(http::Context& c, std::uint64_t id, std::uint64_t customerID,
                                                          std::string_view logLine) {
  auto row = loadMailbox(id, customerID);
  if (row) return std::move(*row);
  if (row.error().is(db::kNotFound)) {
    emailshared::mailboxNotFound(c);
  } else {
    log::error(logLine, {{"error", row.error()}, {"mailbox_id", id}});
    internalError(c);
  }
  return std::nullopt;
}

bool EmailHandler::checkMailQuota(http::Context& c, db::Session& db, std::uint64_t subscriptionID, std::int64_t quotaMB,
                                  std::uint64_t excludeID) {
  if (subscriptionID == 0 || !emailshared::storableID(subscriptionID)) return true;
  auto limits = db.query(
      "SELECT packages.max_mailbox_quota_mb, packages.max_mail_quota_total_mb FROM subscriptions "
      "JOIN packages ON packages.id = subscriptions.package_id WHERE subscriptions.id = $1",
      {subscriptionID});
  // Without a readable subscription and package no limit is known.
  if (!limits || limits->empty()) return true;
  const auto& r = (*limits)[0];
  std::int64_t perMailbox = r[0].is_null() ? 0 : r[0].as<std::int64_t>();
  std::int64_t total = r[1].is_null() ? 0 : r[1].as<std::int64_t>();
  if (perMailbox > 0 && perMailbox < quotaMB) {
    http::Failure(c, 409, "quota_exceeded",
                  fmt::format("Mailbox-Quota ({} MB) überschreitet das Paket-Limit ({} MB)", quotaMB, perMailbox));
    return false;
  }
  if (total <= 0) return true;
  // The sum is numeric in PostgreSQL; capped before the cast so huge stored quotas compare
  // as "more than any total" instead of failing the statement.
  auto used = db.query(
      "SELECT LEAST(COALESCE(sum(quota_mb), 0), 9223372036854775807)::bigint FROM mailboxes "
      "WHERE subscription_id = $1 AND id <> $2",
      {subscriptionID, excludeID});
  if (!used) {
    log::error("failed to sum mailbox quotas", {{"error", used.error()}, {"subscription_id", subscriptionID}});
    internalError(c);
    return false;
  }
  std::int64_t sum = (*used)[0][0].as<std::int64_t>();
  // Compared without adding: sum + quotaMB could wrap past the total.
  if (quotaMB > total || sum > total - quotaMB) {
    http::Failure(c, 409, "quota_exceeded",
                  fmt::format("Gesamt-Mail-Quota ({} MB belegt + {} MB neu) überschreitet das Paket-Limit ({} MB)", sum,
                              quotaMB, total));
    return false;
  }
  return true;
}

// ---- creation ----

services::PendingKind EmailHandler::mailboxPendingKind(std::shared_ptr<EmailHandler> self) {
  auto kind = services::pendingKind<models::Mailbox>(
      services::kPendingMailbox,
      [self](db::DB, agent::Resolver&, const models::PendingCreate& rec, const CancelToken& t) {
        return self->deprovisionMailboxWith(t, self->resolveDomainIDByName(rec.Domain), rec.Name);
      });
  kind.nameHeld = services::rowsHoldName<models::Mailbox>("lower(email) = lower($1)");
  kind.role = std::string(services::kRoleMail);
  return kind;
}

void EmailHandler::createMailbox(http::Context& c, std::uint64_t customerID, std::string email,
                                 const std::string& password, std::int64_t quotaMB, bool customerRoute) {
  email = mailboxLower(std::move(email));
  if (!isValidEmailAddress(email)) return Refuse(c, kInvalidMailboxAddress);
  if (auto* refused = mailboxPasswordRefusal(password)) return Refuse(c, *refused);
  if (!quotaCheck(c, db_, customerID, "perm_create_mailboxes", "mailbox")) return;

  auto customer = db_.find<models::Customer>(customerID);
  if (!customer) return http::Failure(c, 404, "customer not found", "Kunde nicht gefunden");

  std::string domain = emailshared::domainPart(email);
  std::uint64_t domainID = resolveDomainIDByName(domain);
  // Only the caller's own domains and subdomains: a name without a row would let any
  // customer claim someone else's domain on the shared gateway. An administrator acting for
  // the customer keeps the rule for names another customer holds. Asked before whether the
  // address is taken, so another owner's addresses cannot be told apart by the answer.
  auto own = mayRuleMailDomain(c, customerID, domain, customerRoute);
  if (!own) return;
  if (!*own) return http::Failure(c, 404, "domain not found", "Domain nicht gefunden");

  // A first look without a lock; the claim below asks again before the agent hears of it.
  // Any letter case: an imported row may keep capitals, and the agent's mailbox of the
  // address is that row's, never a leftover the create may replace.
  auto taken = db_.count<models::Mailbox>(db::where("lower(email) = $1", email));
  if (!taken) {
    log::error("failed to check existing mailbox", {{"error", taken.error()}, {"email", email}});
    return internalError(c);
  }
  if (*taken > 0)
    return http::Failure(c, 409, "email already in use", "Diese E-Mail-Adresse ist bereits vergeben");

  std::uint64_t subscriptionID = getSubscriptionIDForDomain(db_, customerID, domain);
  if (subscriptionID == 0) subscriptionID = getSubscriptionIDForCustomer(db_, customerID);
  if (quotaMB <= 0) quotaMB = kDefaultMailboxQuotaMB;
  if (!checkMailQuota(c, subscriptionID, quotaMB, 0)) return;
  if (quotaMB > kMaxMailboxQuotaMB) return http::Failure(c, 400, "invalid quota_mb", "Ungültige Quota");

  // The row claims the address, its place in the count and its share of the mail total
  // before the agent hears of it, under keys every server process shares
  // (services/claim.hpp); the checks run again under them.
  models::Mailbox row;
  row.SubscriptionID = subscriptionID;
  row.CustomerID = customerID;
  row.Email = email;
  row.Domain = domain;
  row.QuotaMB = quotaMB;
  row.Active = true;
  row.CreatedAt = row.UpdatedAt = mailboxStoredNow();
  if (auto sealed = crypto::Encrypt(encKey_, password)) row.PasswordEnc = std::move(*sealed);
  else log::error("failed to encrypt mailbox password", {{"error", sealed.error()}, {"email", email}});
  auto at = placeMailbox(c, domainID);
  if (!at) return;
  // The row and its pending record commit before the agent hears of the address, and
  // nothing is held while it works (services/pending_create.hpp): a server killed meanwhile
  // leaves the pair for the settle, which removes the mailbox and then the row.
  services::PendingRow pending(services::kPendingMailbox, at->serverID, email, domain);
  services::Claim claim;
  claim.key(services::mailboxLockKey(email)).quota(subscriptionID, "mailbox");
  claimQuotaPlaces(db_, claim, customerID, "mailbox");
  auto claimed = claim.run(db_, [&](db::Tx& tx) -> Status {
    if (!quotaCheck(c, tx, customerID, "perm_create_mailboxes", "mailbox"))
      return std::unexpected(services::claimAnswered());
    auto dup = tx.count<models::Mailbox>(db::where("lower(email) = $1", email));
    if (!dup) return std::unexpected(dup.error());
    if (*dup > 0) {
      http::Failure(c, 409, "email already in use", "Diese E-Mail-Adresse ist bereits vergeben");
      return std::unexpected(services::claimAnswered());
    }
    // The administrators' removal of a leftover of the address would meet the new mailbox.
    if (auto st = services::refuseLeftoverRemoval(tx, services::kPendingMailbox, email); !st) {
      if (!st.error().is(services::kLeftoverRemoval)) return st;
      http::Busy(c);
      return std::unexpected(services::claimAnswered());
    }
    if (!checkMailQuota(c, tx, subscriptionID, quotaMB, 0)) return std::unexpected(services::claimAnswered());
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
      return http::Failure(c, 409, "email already in use", "Diese E-Mail-Adresse ist bereits vergeben");
    log::error("failed to create mailbox record", {{"error", claimed.error()}, {"email", email}});
    return internalError(c);
  }
  // Our row owns the address now: a mailbox of it on the agent is a leftover the create replaces.
  bool mayRemain = false;  // the agent may hold the mailbox although the create failed
  if (auto made = createPlacedMailbox(c, *at, email, password, quotaMB, &mayRemain); !made)
    return pending.abandon(db_, mayRemain, mayRemain && agent::mayHaveReached(made.error()));
  if (auto st = pending.complete(db_); !st) {
    log::warn("mailbox row not kept", {{"error", st.error()}, {"email", email}});
    agent::RecoverableCreate op{
        .create = {},
        .remove = [&](const CancelToken& t) { return removePlacedMailbox(t, *at, email); },
        .what = email};
    if (st.error().is(db::kNotFound)) {
      pending.undoLostRow(db_, op);
      return emailshared::mailboxNotFound(c);
    }
    if (!st.error().is(services::kTakenBySettle))
      pending.abandon(db_, !agent::undoForLostRow(st.error(), op));
    return internalError(c);
  }

  // The agent's mailbox of the address is the row's now, also a leftover of an older create.
  services::dropPendingCreates(db_, services::kPendingMailbox, email);
  log::info("mailbox created", {{"mailbox_id", row.ID}, {"email", email}, {"customer_id", customerID}});
  LogAction(db_, c, "create", "mailbox", row.ID, email, "");
  extensions::Fire(extensions::kOnMailboxCreated, {{"mailbox_id", row.ID}, {"email", email}, {"customer_id", customerID}});
  if (events_)
    events_->EmitWebhook("email.created", http::GetUserID(c).value_or(0), {{"mailbox_id", row.ID}, {"email", email}});
  http::Success(c, 201, emailshared::mailboxListItem(row, customer->FirstName + " " + customer->LastName),
                "Postfach erfolgreich angelegt");
}

void EmailHandler::AdminCreateMailbox(http::Context& c) {
  mailboxCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  if (req.CustomerID == 0) return http::Failure(c, 400, "customer_id required", "Bitte einen Kunden auswählen");
  if (!emailshared::storableID(req.CustomerID))
    return http::Failure(c, 404, "customer not found", "Kunde nicht gefunden");
  createMailbox(c, req.CustomerID, std::move(req.Email), req.Password, req.QuotaMB, false);
}

void EmailHandler::CustomerCreateMailbox(http::Context& c) {
  auto customerID = resolveEmailCustomerID(c);
  if (!customerID) return;
  mailboxCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  createMailbox(c, *customerID, std::move(req.Email), req.Password, req.QuotaMB, true);
}

// ---- quota, password, deletion ----

void EmailHandler::updateMailboxQuota(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  mailboxUpdateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  if (req.QuotaMB < 0) return http::Failure(c, 400, "quota_mb must be > 0", "Quota muss größer als 0 sein");
  auto row = mailboxOr404(c, id, customerID, "failed to fetch mailbox for quota update");
  if (!row) return;

  std::uint64_t subscriptionID = row->SubscriptionID;
  if (subscriptionID == 0) subscriptionID = getSubscriptionIDForCustomer(db_, row->CustomerID);
  if (!checkMailQuota(c, subscriptionID, req.QuotaMB, row->ID)) return;
  if (req.QuotaMB > kMaxMailboxQuotaMB) return http::Failure(c, 400, "invalid quota_mb", "Ungültige Quota");

  bool stop = false;
  auto client = agentForMailboxDomain(c, row->Domain, stop);
  if (stop) return;
  // The new size is written under the mail total's claim before the agent hears of it, so
  // two raises at once never pass one check each; put back when the agent refuses.
  const std::int64_t oldQuotaMB = row->QuotaMB;
  services::Claim claim;
  claim.quota(subscriptionID, "mailbox");
  auto claimed = claim.run(db_, [&](db::Tx& tx) -> Status {
    if (!checkMailQuota(c, tx, subscriptionID, req.QuotaMB, row->ID)) return std::unexpected(services::claimAnswered());
    auto r = tx.updateFields<models::Mailbox>(row->ID, {{"quota_mb", req.QuotaMB}});
    if (!r) return std::unexpected(r.error());
    return ok();
  });
  if (!claimed) {
    if (claimed.error().is(services::kClaimAnswered)) return;
    log::error("failed to update mailbox quota in DB", {{"error", claimed.error()}, {"mailbox_id", row->ID}});
    return internalError(c);
  }
  if (client) {
    if (auto st = client->UpdateMailboxQuota(c.Request().cancel, row->Email, req.QuotaMB); !st) {
      log::error("agent UpdateMailboxQuota failed", {{"error", st.error()}, {"email", row->Email}});
      if (auto back = db_.updateFields<models::Mailbox>(row->ID, {{"quota_mb", oldQuotaMB}}); !back)
        log::error("failed to restore mailbox quota", {{"error", back.error()}, {"mailbox_id", row->ID}});
      return http::Failure(c, 502, st.error().msg, "Agent konnte die Quota nicht aktualisieren");
    }
  }
  row->QuotaMB = req.QuotaMB;
  row->UpdatedAt = mailboxStoredNow();
  log::info("mailbox quota updated", {{"mailbox_id", row->ID}, {"email", row->Email}, {"quota_mb", req.QuotaMB}});
  http::Success(c, 200, emailshared::mailboxListItem(*row, ""), "Quota erfolgreich aktualisiert");
}

void EmailHandler::changeMailboxPassword(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  mailboxChangePasswordRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  if (auto* refused = mailboxPasswordRefusal(req.Password)) return Refuse(c, *refused);
  auto row = mailboxOr404(c, id, customerID, "failed to fetch mailbox for password change");
  if (!row) return;

  bool stop = false;
  auto client = agentForMailboxDomain(c, row->Domain, stop);
  if (stop) return;
  if (client) {
    if (auto st = client->ChangeMailboxPassword(c.Request().cancel, row->Email, req.Password); !st) {
      log::error("agent ChangeMailboxPassword failed", {{"error", st.error()}, {"email", row->Email}});
      return http::Failure(c, 502, st.error().msg, "Agent konnte das Passwort nicht ändern");
    }
  }
  if (auto sealed = crypto::Encrypt(encKey_, req.Password); !sealed) {
    log::error("failed to encrypt mailbox password", {{"error", sealed.error()}, {"mailbox_id", row->ID}});
  } else if (auto st = db_.updateFields<models::Mailbox>(row->ID, {{"password_enc", *sealed}}); !st) {
    log::warn("failed to store mailbox password", {{"error", st.error()}, {"mailbox_id", row->ID}});
  }
  log::info("mailbox password changed", {{"mailbox_id", row->ID}, {"email", row->Email}});
  http::Success(c, 200, nullptr, "Passwort erfolgreich geändert");
}

void EmailHandler::deleteMailbox(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  auto row = mailboxOr404(c, id, customerID, "failed to fetch mailbox for deletion");
  if (!row) return;
  auto creating = services::createUnderWay(db_, services::kPendingMailbox, row->ID);
  if (!creating) {
    log::error("failed to check a pending mailbox create", {{"error", creating.error()}, {"mailbox_id", id}});
    return internalError(c);
  }
  if (*creating) return http::Busy(c);
  // A mailbox still on its server would keep receiving mail and accepting its password
  // with no record left: the row stays until the agent has removed it.
  if (auto st = deprovisionMailbox(c, resolveDomainIDByName(row->Domain), row->Email); !st) {
    log::warn("mailbox deprovision failed", {{"email", row->Email}, {"error", st.error()}});
    if (st.error().is(kMailAgentUnresolved)) return http::Failure(c, 502, st.error().msg, "Server nicht erreichbar");
    return http::Failure(c, 502, st.error().msg, "Agent konnte das Postfach nicht löschen");
  }
  if (auto st = db_.remove<models::Mailbox>(row->ID); !st) {
    log::error("failed to delete mailbox record", {{"error", st.error()}, {"mailbox_id", row->ID}});
    return internalError(c);
  }
  log::info("mailbox deleted", {{"mailbox_id", row->ID}, {"email", row->Email}});
  LogAction(db_, c, "delete", "mailbox", row->ID, row->Email, "");
  http::Success(c, 200, nullptr, "Postfach erfolgreich gelöscht");
}

void EmailHandler::AdminUpdateMailbox(http::Context& c) {
  if (auto t = adminTarget(c)) updateMailboxQuota(c, t->id, t->customerID);
}
void EmailHandler::CustomerUpdateMailbox(http::Context& c) {
  if (auto t = customerTarget(c)) updateMailboxQuota(c, t->id, t->customerID);
}
void EmailHandler::AdminChangeMailboxPassword(http::Context& c) {
  if (auto t = adminTarget(c)) changeMailboxPassword(c, t->id, t->customerID);
}
void EmailHandler::CustomerChangeMailboxPassword(http::Context& c) {
  if (auto t = customerTarget(c)) changeMailboxPassword(c, t->id, t->customerID);
}
void EmailHandler::AdminDeleteMailbox(http::Context& c) {
  if (auto t = adminTarget(c)) deleteMailbox(c, t->id, t->customerID);
}
void EmailHandler::CustomerDeleteMailbox(http::Context& c) {
  if (auto t = customerTarget(c)) deleteMailbox(c, t->id, t->customerID);
}

}  // namespace hd::handlers
