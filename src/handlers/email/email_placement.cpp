// Where a domain's mail lives and which agents a mailbox's creation and removal touch.
#include <string>

#include "agent/client.hpp"
#include "agent/recoverable.hpp"
#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "handlers/email/email.hpp"
#include "handlers/email/email_common.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"

namespace hd::handlers {

namespace {

// Decides where a mailbox lives and carries that decision out on the mail agents. Placement
// compares two server ids, the gateway's and the one storing the domain's mail; when they differ,
// one mailbox needs work on two agents. Creation takes its place from placeMailbox and hands it to
// createPlacedMailbox, with removePlacedMailbox as the undo, while deprovisionMailbox works out
// the place anew from the domain id. In both directions the storage side goes first and decides
// success, and the gateway's entries follow on a best-effort basis.
constexpr int kTransportPort = 24;  // LMTP on the storage server
constexpr int kProxyPort = 993;     // IMAPS on the storage server

// An agent answer of 404: the object is already gone there.
bool placementAgentNotFound(const Error& e) { return e.msg.find(" returned HTTP 404: ") != std::string::npos; }

}  // namespace

// An id of 0 means that no such server was found. When split is true, gateway is set, so the split
// paths use it without a check of their own.
struct EmailHandler::placement {
  std::shared_ptr<agent::Client> gateway;
  std::uint64_t gatewayID = 0;
  std::uint64_t storageID = 0;
  bool split = false;
};

std::uint64_t EmailHandler::resolveDomainIDByName(std::string_view name) {
  auto d = db_.first<models::Domain>(db::where("name = $1", std::string(name)));
  return d ? d->ID : 0;
}

std::uint64_t EmailHandler::resolveGatewayServerID() {
  // The order by id keeps the choice stable: with servers 3 and 7 both matching, it is 3 on every
  // call. decidePlacement compares this id with the storage server's, so a varying pick could turn
  // a single-server domain into a split one between two calls.
  auto r = db_.query("SELECT id FROM servers WHERE active AND " + models::serverRolesSQL(1) + " ORDER BY id ASC LIMIT 1",
                     {db::textArray({"mail_gateway", "standalone"})});
  if (!r || r->empty()) return 0;
  return (*r)[0][0].as<std::uint64_t>();
}

std::uint64_t EmailHandler::resolveMailStorageServerIDByDomain(std::uint64_t domainID) {
  if (domainID == 0 || !emailshared::storableID(domainID)) return 0;
  auto d = db_.find<models::Domain>(domainID);
  if (!d) return 0;
  // A stored 0 counts as unset. With gateway 1, a domain set to server 4 gives 4, and one with
  // null or 0 gives 1, which decidePlacement then sees as not split.
  if (d->MailServerID && *d->MailServerID != 0) return *d->MailServerID;
  return resolveGatewayServerID();
}

std::string EmailHandler::resolveMailStorageHostByDomain(std::uint64_t domainID) {
  if (domainID == 0 || !emailshared::storableID(domainID)) return "localhost";
  auto d = db_.find<models::Domain>(domainID);
  if (!d) return "localhost";
  // Must follow the same rule as resolveMailStorageServerIDByDomain: that id decides the split,
  // and this host is where the gateway is told to send the mail.
  std::uint64_t serverID = d->MailServerID && *d->MailServerID != 0 ? *d->MailServerID : resolveGatewayServerID();
  if (serverID == 0 || !emailshared::storableID(serverID)) return "localhost";
  auto s = db_.find<models::Server>(serverID);
  return s ? s->Hostname : std::string("localhost");
}

std::shared_ptr<agent::Client> EmailHandler::agentForDomainMail(http::Context& c, std::uint64_t domainID) {
  // A nullptr has two meanings, and callers tell them apart by the id: for 0 nothing has been
  // answered yet, for any other id the 500 is already out and a second answer must not follow.
  if (domainID == 0) return nullptr;
  auto client = resolver_->ForDomainMail(domainID);
  if (client) return std::move(*client);
  log::error("failed to resolve mail agent for domain", {{"error", client.error()}, {"domain_id", domainID}});
  http::Failure(c, 500, client.error().msg, "Server nicht erreichbar");
  return nullptr;
}

std::shared_ptr<agent::Client> EmailHandler::agentForDomainMailSilent(std::uint64_t domainID) {
  if (domainID == 0) return nullptr;
  auto client = resolver_->ForDomainMail(domainID);
  return client ? std::move(*client) : nullptr;
}

std::shared_ptr<agent::Client> EmailHandler::agentForMailboxDomain(http::Context& c, std::string_view domain,
                                                                   bool& stop) {
  stop = false;
  std::uint64_t domainID = resolveDomainIDByName(domain);
  auto client = agentForDomainMail(c, domainID);
  if (client) return client;
  // A known domain does not fall back to the gateway, because its mailbox may live on another
  // server and the request has already been answered.
  if (domainID != 0) {
    stop = true;  // answered 500
    return nullptr;
  }
  // When this lookup fails too, the result is nullptr with stop still false, so the answer is left
  // to the caller.
  auto gw = resolver_->ForRole("mail_gateway");
  return gw ? std::move(*gw) : nullptr;
}

EmailHandler::placement EmailHandler::decidePlacement(std::uint64_t domainID) {
  placement p;
  if (auto gw = resolver_->ForRole("mail_gateway")) p.gateway = std::move(*gw);
  p.gatewayID = resolveGatewayServerID();
  p.storageID = resolveMailStorageServerIDByDomain(domainID);
  // Gateway 1 with storage 4 is split; gateway 1 with storage 1 is not. Domain 0 has storage id 0
  // and so is never split, and neither is a domain while the gateway's agent cannot be resolved.
  p.split = p.gateway && p.gatewayID != 0 && p.storageID != 0 && p.gatewayID != p.storageID;
  return p;
}

std::optional<EmailHandler::mailboxPlace> EmailHandler::placeMailbox(http::Context& c, std::uint64_t domainID) {
  mailboxPlace at;
  at.domainID = domainID;
  at.client = agentForDomainMail(c, domainID);
  if (!at.client) {
    if (domainID != 0) return std::nullopt;  // answered 500
    if (auto gw = resolver_->ForRole("mail_gateway")) at.client = std::move(*gw);
  }
  if (!at.client) {
    // A row without any mailbox behind it would accept no mail and no login.
    http::Failure(c, 502, "no mail agent", "Agent konnte das Postfach nicht anlegen");
    return std::nullopt;
  }
  auto p = decidePlacement(domainID);
  log::info("mail provisioning decision", {{"domainID", domainID},
                                           {"gatewayServerID", p.gatewayID},
                                           {"storageServerID", p.storageID},
                                           {"isMultiServer", p.split}});
  at.split = p.split;
  // Domain 0 has no storage server, and its client is the gateway's agent, so the gateway's id is
  // recorded.
  at.serverID = domainID != 0 ? p.storageID : p.gatewayID;
  if (at.split) {
    at.gateway = std::move(p.gateway);
    at.storageHost = resolveMailStorageHostByDomain(domainID);
  }
  return at;
}

Status EmailHandler::createPlacedMailbox(http::Context& c, const mailboxPlace& at, const std::string& email,
                                         const std::string& password, std::int64_t quotaMB, bool* mayRemain) {
  // Cleared before any agent call, so a caller that reuses its flag does not read an old value
  // after a success.
  if (mayRemain) *mayRemain = false;
  const auto& cancel = c.Request().cancel;
  agent::CreateMailboxRequest req{email, password, quotaMB};
  // No row holds the address (the caller checked under its claim): a mailbox of it on the
  // agent is a leftover of a create that never got its row.
  agent::RecoverableCreate onAgent{
      .create = {},
      .remove = [&](const CancelToken& t) { return removePlacedMailbox(t, at, email); },
      .what = email,
      .mayRemain = mayRemain,
      // Its row stays pending for the settle, which undoes it once the agent cannot still
      // be making it.
      .undoUnanswered = false};
  if (!at.split) {
    // The lambda refers to locals of this function, so onAgent must not outlive the call.
    onAgent.create = [&](const CancelToken& t) { return at.client->CreateMailbox(t, req); };
    if (auto st = agent::createRecoverably(cancel, onAgent); !st) {
      log::error("agent CreateMailbox failed", {{"error", st.error()}, {"email", email}});
      http::Failure(c, 502, st.error().msg, "Agent konnte das Postfach nicht anlegen");
      return std::unexpected(st.error());
    }
    return ok();
  }

  // Storage comes before the gateway, so a failure here returns before this call has added any
  // gateway entry for the address.
  onAgent.create = [&](const CancelToken& t) { return at.client->StorageCreateMailbox(t, req); };
  if (auto st = agent::createRecoverably(cancel, onAgent); !st) {
    log::error("storage CreateMailbox failed", {{"error", st.error()}, {"email", email}});
    http::Failure(c, 502, st.error().msg, "Mail-Storage konnte das Postfach nicht anlegen");
    return std::unexpected(st.error());
  }
  std::string domain = emailshared::domainPart(email);
  // The storage mailbox is in place; what the gateway misses is only warned about.
  if (auto st = at.gateway->GatewayAddVirtualUser(cancel, email); !st)
    log::warn("gateway AddVirtualUser failed (non-fatal)", {{"error", st.error()}, {"email", email}});
  if (auto st = at.gateway->GatewayAddTransport(cancel, domain, at.storageHost, kTransportPort); !st)
    log::warn("gateway AddTransport failed (non-fatal)", {{"error", st.error()}, {"domain", domain}});
  if (auto st = at.gateway->GatewayAddProxyMap(cancel, email, at.storageHost, kProxyPort); !st)
    log::warn("gateway AddProxyMap failed (non-fatal)", {{"error", st.error()}, {"email", email}});
  (void)at.gateway->GatewayReload(cancel);
  return ok();
}

// Works from the place the create used and does not read the domain again, so an undo reaches the
// same agents even if the domain's mail server was changed meanwhile.
Status EmailHandler::removePlacedMailbox(const CancelToken& cancel, const mailboxPlace& at, const std::string& email) {
  if (!at.split) {
    if (auto st = at.client->DeleteMailbox(cancel, email); !st && !placementAgentNotFound(st.error())) {
      log::error("agent DeleteMailbox failed", {{"error", st.error()}, {"email", email}});
      return st;
    }
    return ok();
  }
  // A real failure returns before the gateway is touched, so a mailbox that still exists keeps its
  // routing. A 404 goes on, which lets a repeated removal clear leftover gateway entries.
  if (auto st = at.client->StorageDeleteMailbox(cancel, email); !st && !placementAgentNotFound(st.error())) {
    log::error("storage DeleteMailbox failed", {{"error", st.error()}, {"email", email}});
    return st;
  }
  (void)at.gateway->GatewayRemoveVirtualUser(cancel, email);
  (void)at.gateway->GatewayRemoveProxyMap(cancel, email);
  (void)at.gateway->GatewayReload(cancel);
  return ok();
}

Status EmailHandler::deprovisionMailbox(http::Context& c, std::uint64_t domainID, const std::string& email) {
  return deprovisionMailboxWith(c.Request().cancel, domainID, email);
}

Status EmailHandler::deprovisionMailboxWith(const CancelToken& cancel, std::uint64_t domainID,
                                            const std::string& email) {
  std::shared_ptr<agent::Client> client;
  if (domainID != 0) {
    auto found = resolver_->ForDomainMail(domainID);
    if (!found) {
      log::error("failed to resolve mail agent for domain", {{"error", found.error()}, {"domain_id", domainID}});
      // The separate error kind lets callers tell an unresolved agent, where nothing was
      // attempted, from a delete that the agent failed.
      return fail(found.error().msg, std::string(kMailAgentUnresolved));
    }
    client = std::move(*found);
  } else {
    auto gw = resolver_->ForRole("mail_gateway");
    if (!gw) {
      log::error("failed to resolve mail agent for domain", {{"error", gw.error()}, {"email", email}});
      return fail(gw.error().msg, std::string(kMailAgentUnresolved));
    }
    client = std::move(*gw);
  }
  if (!client) return fail("no mail agent", std::string(kMailAgentUnresolved));

  // Decided only after the client is known, since the client alone does not show whether it needs
  // the storage call or the plain one.
  auto p = decidePlacement(domainID);
  if (!p.split) {
    if (auto st = client->DeleteMailbox(cancel, email); !st && !placementAgentNotFound(st.error())) {
      log::error("agent DeleteMailbox failed", {{"error", st.error()}, {"email", email}});
      return st;
    }
    return ok();
  }
  if (auto st = client->StorageDeleteMailbox(cancel, email); !st && !placementAgentNotFound(st.error())) {
    log::error("storage DeleteMailbox failed", {{"error", st.error()}, {"email", email}});
    return st;
  }
  // The domain's transport entry stays: other mailboxes of the domain still use it.
  (void)p.gateway->GatewayRemoveVirtualUser(cancel, email);
  (void)p.gateway->GatewayRemoveProxyMap(cancel, email);
  (void)p.gateway->GatewayReload(cancel);
  // Success means the storage mailbox is gone; the results of the gateway calls are not part of
  // it.
  return ok();
}

}  // namespace hd::handlers
