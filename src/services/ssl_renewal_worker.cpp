/*
 * Renews certificates before they expire. A scheduled pass reads the expiring domains in batches
 * by rising id, groups each batch by server and works the groups side by side. For one domain the
 * order matters: the certificate is issued, the site's configuration re-sent, ssl_expiry moved,
 * and then the mail server and the customer follow. The stored expiry is the progress record, so a
 * domain that stops before that step matches the query again in the next pass. closedServers lives
 * as long as the pass and carries the servers given up on from one batch to the next.
 */
#include "services/ssl_renewal_worker.hpp"

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/scheduler.hpp"
#include "db/id_batches.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"
#include "services/acme_dns.hpp"
#include "services/events.hpp"
#include "services/notifier_slot.hpp"
#include "services/server_fanout.hpp"
#include "services/site_config.hpp"
#include "services/tls_registry.hpp"

namespace hd::services {
namespace {

// Tries the agent of the site's own server first. A domain without a site, a failed site read, a
// server id of 0 or a server with no usable agent falls back to the "web" role, so null means that
// role had none either.
agent::ClientPtr renewalWebAgent(db::DB& db, agent::Resolver& resolver, const models::Domain& d) {
  if (d.SiteID.value_or(0) != 0) {
    auto site = db.find<models::Site>(*d.SiteID);
    if (site && site->ServerID != 0)
      if (auto c = resolver.ForServer(site->ServerID); c && *c) return *c;
  }
  if (auto c = resolver.ForRole("web"); c && *c) return *c;
  return nullptr;
}

// Falls through from the domain's own mail server to the "mail" role and then to "mail_gateway";
// null makes the caller skip the push without a log line.
agent::ClientPtr renewalMailAgent(agent::Resolver& resolver, const models::Domain& d) {
  if (d.MailServerID.value_or(0) != 0)
    if (auto c = resolver.ForServer(*d.MailServerID); c && *c) return *c;
  if (auto c = resolver.ForRole("mail"); c && *c) return *c;
  if (auto c = resolver.ForRole("mail_gateway"); c && *c) return *c;
  return nullptr;
}

void renewalPushMailSNI(agent::Resolver& resolver, const agent::ClientPtr& web, const models::Domain& d,
                        const CancelToken& cancel, const SSLRenewalTimings& t) {
  auto mail = renewalMailAgent(resolver, d);
  if (!mail) return;
  // One token spans both calls: with the default 30 s, a read that takes 20 s leaves 10 s for the
  // push.
  auto token = cancel.withTimeout(t.mailLimit);
  auto pem = web->GetSSLCert(token, d.Name);
  // An empty certificate counts as a failed read, so it is never pushed over the one the mail
  // server already has.
  if (!pem || pem->CertPEM.empty()) {
    log::warn("ssl renewal: could not read cert for mail SNI",
              {{"domain", d.Name}, {"error", pem ? std::string("empty certificate") : pem.error().msg}});
    return;
  }
  if (auto st = mail->SetMailSNI(token, d.Name, pem->CertPEM, pem->KeyPEM); !st) {
    log::warn("ssl renewal: mail SNI push failed", {{"domain", d.Name}, {"error", st.error()}});
    return;
  }
  log::info("ssl renewal: mail SNI certificate updated", {{"domain", d.Name}});
}

// Errors of the issue and re-send calls go to pass.failed(), and the caller asks pass.open()
// before it starts the server's next domain. A missing agent, failed PowerDNS access or a failed
// database write is logged but not counted against the server.
void renewOneDomain(db::DB& db, const agent::ResolverPtr& resolver, const crypto::Key& fieldKey,
                    const CancelToken& cancel, const SSLRenewalTimings& t, const models::Domain& d, ServerPass& pass) {
  // A failed customer lookup leaves the address empty and the renewal goes on.
  std::string email;
  if (auto cust = db.find<models::Customer>(d.CustomerID)) email = cust->Email;

  auto client = renewalWebAgent(db, *resolver, d);
  if (!client) {
    log::warn("ssl renewal: no agent available", {{"domain", d.Name}});
    return;
  }

  // Read once for two later uses: the server id for the registry and the row for the re-send. It
  // stays empty for a domain without a site, which then skips the re-send.
  std::optional<models::Site> site;
  if (d.SiteID.value_or(0) != 0)
    if (auto s = db.find<models::Site>(*d.SiteID)) site = std::move(*s);

  if (d.SSLWildcard) {
    auto access = resolvePDNSAccess(db, resolver, fieldKey, cancel, d.Name, 0, PDNSWording::Worker, t.pdnsLimit);
    if (!access) {
      log::error("ssl renewal: cannot resolve PowerDNS for wildcard", {{"domain", d.Name}, {"error", access.error()}});
      return;
    }
    auto got = client->ObtainWildcardSSL(cancel.withTimeout(t.wildcardLimit), d.Name, email, access->apiURL,
                                         access->apiKey, access->zoneName);
    if (!got) {
      log::error("ssl renewal: wildcard ObtainSSL failed", {{"domain", d.Name}, {"error", got.error()}});
      pass.failed(got.error());
      return;
    }
  } else {
    agent::ObtainSSLRequest req;
    req.Domain = d.Name;
    req.Email = email;
    // The join runs over the site id, so the request carries the aliases of all domains on the
    // site, not just those of this one.
    if (d.SiteID.value_or(0) != 0) {
      auto rows = db.query(
          "SELECT domain_aliases.name FROM domain_aliases JOIN domains ON domains.id = domain_aliases.domain_id "
          "WHERE domains.site_id = $1 ORDER BY domain_aliases.id",
          {*d.SiteID});
      if (rows)
        for (const auto& r : *rows) req.Aliases.emplace_back(r[0].c_str());
    }
    // The registry refresh below shares this token, so it has only the time the issue call left
    // over.
    auto token = cancel.withTimeout(t.obtainLimit);
    if (auto st = client->ObtainSSL(token, req); !st) {
      log::error("ssl renewal: ObtainSSL failed", {{"domain", d.Name}, {"error", st.error()}});
      pass.failed(st.error());
      return;
    }
    std::optional<std::uint64_t> serverID;
    if (site && site->ServerID != 0) serverID = site->ServerID;
    // Only a warning: the certificate is already issued, and returning here would leave the old
    // expiry and have the next pass issue it again.
    if (auto st = TLSRegistry(db).RefreshFromAgent(token, client, d.Name, serverID); !st)
      log::warn("ssl renewal: registry refresh failed", {{"domain", d.Name}, {"error", st.error()}});
  }

  if (site) {
    // The full re-send with the site's own settings: a stripped request would switch off
    // its performance, firewall and application settings on every renewal. Until it arrives
    // the site serves the old certificate: the expiry stays, so the next run tries again,
    // and nobody is told of a renewal.
    auto req = buildSiteReconfigureRequest(db, *site);
    if (auto st = client->ReconfigureSite(cancel.withTimeout(t.reconfigureLimit), site->LinuxUsername, req); !st) {
      log::error("ssl renewal: site configuration did not reach the server", {{"domain", d.Name}, {"error", st.error()}});
      pass.failed(st.error());
      return;
    }
  }

  // Counted from now, not read from the certificate. A domain renewed on day 0 is stored as day 90
  // and falls under the 30-day threshold again just after day 60.
  auto newExpiry = hd::now() + std::chrono::hours(24 * 90);
  // If the write fails, the row keeps its old expiry, so the mail push and the notice are skipped
  // and the next pass repeats the whole renewal.
  if (auto n = db.updateFields<models::Domain>(d.ID, {{"ssl_expiry", newExpiry}}); !n) {
    log::error("ssl renewal: failed to update ssl_expiry", {{"domain", d.Name}, {"error", n.error()}});
    return;
  }

  // Runs after the expiry is stored and returns nothing: a mail server that refuses the
  // certificate does not hold back the renewal.
  renewalPushMailSNI(*resolver, client, d, cancel, t);

  auto tt = std::chrono::system_clock::to_time_t(newExpiry);
  // gmtime_r fills a local struct because several groups can format dates at once, and gmtime
  // would share one static buffer. tm_year counts from 1900 and tm_mon from 0, hence the
  // additions.
  std::tm tm{};
  gmtime_r(&tt, &tm);
  log::info("ssl renewal: certificate renewed",
            {{"domain", d.Name},
             {"new_expiry", fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday)}});

  if (d.CustomerID != 0)
    if (auto n = currentNotifier()) EventEmitter(db, nullptr, n).Notify("ssl_renewed", d.CustomerID, "de", {{"domain", d.Name}});
}

}  // namespace

void renewSSLCertificates(db::DB& db, const agent::ResolverPtr& resolver, const crypto::Key& fieldKey,
                          const CancelToken& cancel, const SSLRenewalTimings& timings) {
  if (!resolver) return;
  auto threshold = hd::now() + std::chrono::hours(24 * 30);
  // A batch at a time by id: a run holds one batch however many certificates expire. Each
  // batch's domains are grouped by the server of their site (0: none, the "web" server's), each
  // server's one after the other, servers side by side: a hung server delays only its own, and
  // once it left a call unanswered it is asked nothing more in this run.
  bool announced = false;
  // Declared outside the batch loop so that a server closed in one batch is skipped in the later
  // ones too.
  std::unordered_set<std::uint64_t> closedServers;
  // `last` is the id cursor. Failed domains keep their old expiry and would still match, so
  // without "id > last" the same batch could come back without end.
  for (std::uint64_t last = 0;;) {
    auto domains = db.list<models::Domain>(
        db::where("ssl_enabled = $1 AND ssl_expiry IS NOT NULL AND ssl_expiry < $2 AND id > $3", true, threshold, last)
            .orderBy("id")
            .limit(static_cast<std::int64_t>(db::kRowBatch)));
    if (!domains) {
      log::error("ssl renewal: failed to query expiring domains", {{"error", domains.error()}});
      return;
    }
    if (domains->empty()) return;
    if (!announced) {
      // The count of the first batch; a longer run goes on in further batches.
      log::info("ssl renewal: found expiring certificates", {{"count", domains->size()}});
      announced = true;
    }
    std::vector<std::uint64_t> siteIDs;
    for (const auto& d : *domains)
      if (d.SiteID.value_or(0) != 0) siteIDs.push_back(*d.SiteID);
    // A site missing here, a null server_id or a failed query all end up as server 0, the group
    // that also holds the domains without a site.
    std::unordered_map<std::uint64_t, std::uint64_t> serverOfSite;
    if (!siteIDs.empty()) {
      auto rows = db.query("SELECT id, server_id FROM sites WHERE id = ANY($1::bigint[])",
                           db::Params{db::toValue(db::idArray(siteIDs))});
      if (rows)
        for (const auto& r : *rows) serverOfSite[r[0].as<std::uint64_t>()] = r[1].as<std::uint64_t>(0);
    }
    auto serverOf = [&](const models::Domain& d) {
      auto it = serverOfSite.find(d.SiteID.value_or(0));
      return it == serverOfSite.end() ? std::uint64_t{0} : it->second;
    };
    const auto groups = groupByServer(*domains, serverOf);
    std::mutex closedMu;
    // The lambda holds references to this batch's locals, so sideBySide must not return before its
    // groups have ended. The groups share closedServers, which is why each access takes closedMu.
    sideBySide(groups.size(), FanoutWidth{}, [&](std::size_t g) {
      // All domains of a group have the same server, so the first one names it; this needs a group
      // with at least one entry.
      const auto server = serverOf((*domains)[groups[g].front()]);
      {
        std::lock_guard lk(closedMu);
        if (closedServers.contains(server)) return;
      }
      ServerPass pass(cancel, "ssl renewal worker", server);
      // The pass is asked before each domain, so a closed one leaves the rest of the group
      // untouched, with their old expiry.
      for (auto i : groups[g]) {
        if (!pass.open()) break;
        renewOneDomain(db, resolver, fieldKey, cancel, timings, (*domains)[i], pass);
      }
      if (!pass.open()) {
        std::lock_guard lk(closedMu);
        closedServers.insert(server);
      }
    });
    // A batch below the limit was the last one. A full one may have been too; then the next query
    // comes back empty and ends the pass.
    if (cancel.cancelled() || domains->size() < db::kRowBatch) return;
    last = domains->back().ID;
  }
}

void StartSSLRenewalWorker(Scheduler& workers, db::DB db, agent::ResolverPtr resolver, crypto::Key fieldKey,
                           SSLRenewalTimings timings) {
  // Shared, so that copies of the callable see the same flag and the start line is logged once, on
  // the first run.
  auto first = std::make_shared<bool>(true);
  workers.add({.name = "ssl renewal worker",
               .delay = timings.firstDelay,
               .period = timings.period,
               .run = [db, resolver, fieldKey, timings, first](const CancelToken& cancel) mutable {
                 if (*first) {
                   *first = false;
                   log::info("ssl renewal worker started");
                 }
                 renewSSLCertificates(db, resolver, fieldKey, cancel, timings);
               },
               .phaseFromFirstRunEnd = true});
}

}  // namespace hd::services
