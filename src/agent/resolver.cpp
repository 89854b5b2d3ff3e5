#include "agent/resolver.hpp"

#include "models/domains.hpp"
#include "models/hosting.hpp"

namespace hd::agent {

Resolver::Resolver(db::DB db, PoolPtr pool, crypto::Key key)
    : db_(std::move(db)), pool_(std::move(pool)), key_(std::move(key)) {}

ResolverPtr NewResolver(db::DB db, PoolPtr pool, crypto::Key key) {
  return std::make_shared<Resolver>(std::move(db), std::move(pool), std::move(key));
}

void Resolver::InvalidateServer(std::uint64_t serverID) { pool_->Invalidate(serverID); }

ClientPtr Resolver::clientFor(const models::Server& s) {
  // A token that does not open (stored before sealing was introduced) is used as it is.
  auto token = crypto::Decrypt(key_, s.AgentToken);
  bool made = false;
  auto client = pool_->Get(s.ID, s.AgentURL, token ? *token : s.AgentToken, s.AgentTLSFingerprint, s.Name, &made);
  if (made) noteSharedDNS(s);
  return client;
}

ServerBoundPtr Resolver::BoundOf(std::uint64_t serverID) {
  if (serverID == 0) return nullptr;
  auto s = db_.find<models::Server>(serverID);
  if (!s) return nullptr;
  bool made = false;
  auto bound = pool_->Bound(s->ID, s->Name, &made);
  if (made) noteSharedDNS(*s);
  return bound;
}

void Resolver::noteSharedDNS(const models::Server& s) {
  // The server the zones of new domains go to (DNSHandler's choice), as the panel is set now.
  auto dns = roleServer("dns");
  if (!dns) return;
  if (dns->ID == s.ID) {
    auto others = db_.count<models::Server>(db::where("id <> $1", s.ID));
    if (!others || *others == 0) return;  // it serves no one but its own customers
  }
  pool_->Bound(dns->ID, dns->Name)->noteServesOthers();
}

Result<ClientPtr> Resolver::ForServer(std::uint64_t serverID) {
  auto s = db_.find<models::Server>(serverID);
  if (!s) return failWrap(fmt::format("server {} not found", serverID), s.error());
  return ForServerRow(*s);
}

Result<ClientPtr> Resolver::ForServerRow(const models::Server& s) {
  if (!s.Active) return failf("server {} ({}) is inactive", s.ID, s.Name);
  return clientFor(s);
}

Result<ClientPtr> Resolver::ForRole(std::string_view role) {
  auto s = ForRoleServer(role);
  if (!s) return std::unexpected(s.error());
  return std::move(s->client);
}

Result<models::Server> Resolver::roleServer(std::string_view role) {
  // A role is a whole element of the comma list: "mail" must not pick a "mail_gateway" server.
  return db_.first<models::Server>(db::where("active = $1 AND " + models::serverRolesSQL(2), true,
                                             db::textArray({std::string(role), "standalone"}))
                                       .orderBy("id ASC"));
}

Result<ServerClient> Resolver::ForRoleServer(std::string_view role) {
  auto s = roleServer(role);
  if (!s) return failWrap(fmt::format("no active server with role {:?}", role), s.error());
  return ServerClient{clientFor(*s), s->ID};
}

Result<ClientPtr> Resolver::ForDomainMail(std::uint64_t domainID) {
  auto d = db_.find<models::Domain>(domainID);
  if (!d) return failWrap(fmt::format("domain {} not found", domainID), d.error());
  // An inactive mail server is an error of its own; the gateway is not tried instead.
  if (d->MailServerID && *d->MailServerID != 0) return ForServer(*d->MailServerID);
  return ForRole("mail_gateway");
}

ClientPtr Resolver::DefaultClient() { return DefaultServerClient().client; }

ServerClient Resolver::DefaultServerClient() {
  auto s = db_.first<models::Server>(db::where("active = $1", true).orderBy("id ASC"));
  if (!s) return {};
  return {clientFor(*s), s->ID};
}

}  // namespace hd::agent
