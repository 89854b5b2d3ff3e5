/*
 * Keeps a database registry of TLS certificates and hands the registered names to the mail
 * servers. Details come from a PEM file on local disk or from an agent's reply; both paths build a
 * row with a lower-cased domain and end in tlsRegUpsert. The backfill methods loop over these
 * paths and count failures instead of stopping. Reconciling reads the rows back, so a name must be
 * stored before a run reads them to be part of it. The run state is shared by the whole process.
 */
#include "services/tls_registry.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "services/cert_pem.hpp"

namespace hd::services {
namespace {

// std::tolower is undefined for negative values other than EOF, and a plain char above 0x7F may be
// negative, hence the cast.
std::string tlsRegLower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool tlsRegEqualFoldASCII(std::string_view a, std::string_view b) { return tlsRegLower(a) == tlsRegLower(b); }

// The list names the columns that a conflict overwrites. A new field of the row has to be added
// here too, or a later write for the same domain leaves its old value.
Status tlsRegUpsert(db::DB& db, models::CertRegistry& row) {
  return db.upsert(row, "domain",
                   {"cert_type", "cert_path", "key_path", "san_names", "server_id", "obtained_at", "expires_at"});
}

std::string tlsRegJoin(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
  }
  return out;
}

}  // namespace

Status TLSRegistry::UpsertFromLEPath(const CancelToken&, std::string_view domain,
                                     std::optional<std::uint64_t> serverID) {
  auto name = tlsRegLower(trimSpace(domain));
  if (name.empty()) return fail("empty domain");
  std::string dir = leRoot_ + "/" + name;
  std::string certPath = dir + "/fullchain.pem";
  std::ifstream in(certPath, std::ios::binary);
  if (!in) return fail("read cert: open " + certPath + ": no such file or directory");
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read cert: read " + certPath + ": input/output error");
  // Let's Encrypt puts the site's own certificate first in fullchain.pem, before the
  // intermediates, so the first block holds the names and dates wanted.
  auto cert = parseFirstPEMCert(ss.str());
  if (!cert) return std::unexpected(cert.error());
  std::vector<std::string> sans;
  for (const auto& n : cert->dnsNames)
    if (!tlsRegEqualFoldASCII(n, name)) sans.push_back(n);
  models::CertRegistry row;
  row.Domain = name;
  row.CertType = "letsencrypt";
  row.CertPath = certPath;
  row.KeyPath = dir + "/privkey.pem";
  row.SANNames = tlsRegJoin(sans);
  row.ServerID = serverID;
  row.ObtainedAt = cert->notBefore;
  row.ExpiresAt = cert->notAfter;
  return tlsRegUpsert(db_, row);
}

Status TLSRegistry::UpsertFromAgentInfo(const CancelToken&, std::optional<std::uint64_t> serverID,
                                        const agent::CertInfo& info) {
  if (info.Domain.empty()) return fail("empty domain in agent cert info");
  models::CertRegistry row;
  row.Domain = tlsRegLower(info.Domain);
  row.CertType = info.CertType.empty() ? "letsencrypt" : info.CertType;
  row.CertPath = info.CertPath;
  row.KeyPath = info.KeyPath;
  row.SANNames = tlsRegJoin(info.SANNames);
  row.ServerID = serverID;
  row.ObtainedAt = info.ObtainedAt;
  // A default TimePoint counts as "no expiry reported"; the row's field then keeps its initial
  // value instead of showing the clock's epoch.
  if (info.ExpiresAt != TimePoint{}) row.ExpiresAt = info.ExpiresAt;
  return tlsRegUpsert(db_, row);
}

Status TLSRegistry::RefreshFromAgent(const CancelToken& cancel, const agent::ClientPtr& client,
                                     std::string_view domain, std::optional<std::uint64_t> serverID) {
  if (!client) return fail("nil agent client");
  auto info = client->GetCertInfo(cancel, domain);
  if (!info) return failWrap("agent cert info", info.error());
  info->Domain = std::string(domain);
  return UpsertFromAgentInfo(cancel, serverID, *info);
}

void TLSRegistry::BackfillLocal(const CancelToken& cancel) {
  std::error_code ec;
  std::filesystem::directory_iterator it(leRoot_, ec);
  if (ec) return;
  int imported = 0, skipped = 0;
  for (const auto& entry : it) {
    std::error_code dec;
    if (!entry.is_directory(dec)) continue;
    auto name = entry.path().filename().string();
    if (name == "README") continue;
    if (auto st = UpsertFromLEPath(cancel, name, std::nullopt); !st) {
      log::debug("tls registry: backfill skipped", {{"domain", name}, {"error", st.error()}});
      ++skipped;
    } else {
      ++imported;
    }
  }
  if (imported + skipped > 0)
    log::info("tls registry: local backfill complete", {{"imported", imported}, {"skipped", skipped}});
}

void TLSRegistry::BackfillFromAgent(const CancelToken& cancel, const agent::ClientPtr& client,
                                    std::uint64_t serverID) {
  if (!client) return;
  auto list = client->ListCerts(cancel);
  if (!list) {
    log::warn("tls registry: backfill from agent failed", {{"server_id", serverID}, {"error", list.error()}});
    return;
  }
  int imported = 0, skipped = 0;
  for (const auto& info : *list) {
    if (auto st = UpsertFromAgentInfo(cancel, serverID, info); !st) {
      log::debug("tls registry: agent upsert skipped", {{"domain", info.Domain}, {"error", st.error()}});
      ++skipped;
    } else {
      ++imported;
    }
  }
  log::info("tls registry: agent backfill complete",
            {{"server_id", serverID}, {"imported", imported}, {"skipped", skipped}});
}

Status TLSRegistry::Delete(const CancelToken&, std::string_view domain) {
  auto n = db_.removeWhere<models::CertRegistry>(db::where("domain = $1", tlsRegLower(domain)));
  if (!n) return std::unexpected(n.error());
  return {};
}

// ---- reconciliation ----

namespace {

struct TLSReconcileFlight {
  std::mutex mu;
  bool running = false;
  bool again = false;
};

// A function-level static, since callers may create a reconciler for each job: flags inside the
// object would not see a run started by another one.
TLSReconcileFlight& tlsReconcileFlight() {
  static TLSReconcileFlight f;
  return f;
}

}  // namespace

// The lock is held for the flags alone, not during reconcileOnce, so a second caller does not wait
// for the network. Two calls that arrive during one run set the same flag, and one extra run
// serves both, under the first caller's token.
void TLSReconciler::ReconcileAll(const CancelToken& cancel) {
  auto& f = tlsReconcileFlight();
  {
    std::lock_guard lk(f.mu);
    if (f.running) {
      f.again = true;
      return;
    }
    f.running = true;
  }
  for (;;) {
    try {
      reconcileOnce(cancel);
    } catch (...) {
      // running must be cleared before the exception leaves, or later calls would see a run in
      // progress and return without doing anything.
      std::lock_guard lk(f.mu);
      f.running = false;
      f.again = false;
      throw;
    }
    // Testing again and clearing running happen under one lock. Between two separate locks a
    // caller could still see running, set again and leave, and no run would follow.
    std::lock_guard lk(f.mu);
    if (!f.again) {
      f.running = false;
      return;
    }
    f.again = false;
  }
}

void TLSReconciler::reconcileOnce(const CancelToken& cancel) {
  auto rows = db_.list<models::CertRegistry>(db::where("cert_type <> $1", "snakeoil"));
  // Returning keeps a failed read from being sent as an empty list. A registry that really is
  // empty does go out as one.
  if (!rows) {
    log::warn("tls reconcile: failed to read registry", {{"error", rows.error()}});
    return;
  }
  std::vector<std::string> names;
  names.reserve(rows->size() * 2);
  for (const auto& r : *rows) {
    names.push_back(tlsRegLower(r.Domain));
    for (const auto& s : r.SANList()) names.push_back(tlsRegLower(s));
  }
  // Every server that runs a mail service: the storage's IMAP and POP need the names as
  // much as the gateway's SMTP.
  auto servers = db_.list<models::Server>(
      db::where("active = true AND " + models::serverRolesSQL(1),
                db::textArray({"standalone", "mail_gateway", "mail_storage", "mail"})));
  if (!servers) {
    log::warn("tls reconcile: failed to list servers", {{"error", servers.error()}});
    return;
  }
  if (!resolver_) return;
  for (const auto& s : *servers) {
    auto client = resolver_->ForServerRow(s);  // the row just read: no query per server
    if (!client || !*client) continue;
    if (auto st = (*client)->ReconcileMailSNI(cancel, names); !st) {
      log::warn("tls reconcile: mail SNI push failed", {{"server_id", s.ID}, {"error", st.error()}});
      continue;
    }
    log::info("tls reconcile: mail SNI synced", {{"server_id", s.ID}, {"domains", names.size()}});
  }
}

void BackfillCertRegistry(db::DB db, agent::ResolverPtr resolver, const CancelToken& cancel, std::string leRoot) {
  TLSRegistry reg(db, std::move(leRoot));
  // Local files go first, so where an agent lists the same domain, its details replace the local
  // ones, server ID included.
  reg.BackfillLocal(cancel);
  auto servers = db.list<models::Server>(db::where("active = true"));
  if (!servers || !resolver) return;
  for (const auto& s : *servers) {
    if (cancel.cancelled()) return;
    auto client = resolver->ForServer(s.ID);
    if (!client || !*client) continue;
    reg.BackfillFromAgent(cancel, *client, s.ID);
  }
}

}  // namespace hd::services
