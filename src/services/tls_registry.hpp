// The certificate registry ("cert_registry"): one row per certificate under its main name,
// filled at start-up from the panel host's Let's Encrypt directory and every active agent's
// listing, and after each certificate issue from the issuing agent. Every write is one
// INSERT ... ON CONFLICT (domain) DO UPDATE that keeps id, created_at, last_verified_at and
// last_error; the last write wins.
//
// The reconciler sends every registered name (domains and their SAN names, "snakeoil" rows
// left out) to each active mail-capable server for SNI. It is single-flight in the process:
// a call during a run returns at once and makes the run go once more, so the newest list
// lands last on every mail server.
//
//   services::TLSRegistry(db).RefreshFromAgent(cancel, client, "shop.example", siteServerID);
//   backgroundPool().submit([=] { services::TLSReconciler(db, resolver).ReconcileAll(CancelToken::none()); });
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/ops_dns.hpp"
#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "db/db.hpp"

namespace hd::services {

inline constexpr std::string_view kLetsEncryptLive = "/etc/letsencrypt/live";

class TLSRegistry {
 public:
  // `leRoot`: the panel host's Let's Encrypt "live" directory (tests point it elsewhere).
  explicit TLSRegistry(db::DB db, std::string leRoot = std::string(kLetsEncryptLive))
      : db_(std::move(db)), leRoot_(std::move(leRoot)) {}

  // Errors: "empty domain", "read cert: <cause>", "no PEM block in cert", "parse cert: <cause>",
  // or the database's.
  Status UpsertFromLEPath(const CancelToken& cancel, std::string_view domain, std::optional<std::uint64_t> serverID);
  // Error "empty domain in agent cert info", or the database's.
  Status UpsertFromAgentInfo(const CancelToken& cancel, std::optional<std::uint64_t> serverID,
                             const agent::CertInfo& info);
  // The agent's information on `domain`, stored under `domain` whatever name it reports.
  // Errors: "nil agent client", "agent cert info: <cause>", those of UpsertFromAgentInfo.
  Status RefreshFromAgent(const CancelToken& cancel, const agent::ClientPtr& client, std::string_view domain,
                          std::optional<std::uint64_t> serverID);
  // Every directory of the Let's Encrypt root except "README"; failures logged.
  void BackfillLocal(const CancelToken& cancel);
  // Every certificate the agent lists; failures logged.
  void BackfillFromAgent(const CancelToken& cancel, const agent::ClientPtr& client, std::uint64_t serverID);
  // Removes the row of the lower-cased name; a missing row is no error.
  Status Delete(const CancelToken& cancel, std::string_view domain);

 private:
  db::DB db_;
  std::string leRoot_;
};

class TLSReconciler {
 public:
  TLSReconciler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}
  // Two reads (the registry, the servers), the list built once, one call per server.
  void ReconcileAll(const CancelToken& cancel);

 private:
  void reconcileOnce(const CancelToken& cancel);
  db::DB db_;
  agent::ResolverPtr resolver_;
};

// The start-up task: BackfillLocal, then BackfillFromAgent for every active server the
// resolver can reach, in id order. A failed server read ends it silently.
void BackfillCertRegistry(db::DB db, agent::ResolverPtr resolver, const CancelToken& cancel,
                          std::string leRoot = std::string(kLetsEncryptLive));

}  // namespace hd::services
