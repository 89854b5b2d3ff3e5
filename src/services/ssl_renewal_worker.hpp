// The certificate renewal worker: 2 minutes after start a pass, then a pass every 24 hours
// counted from the end of the first one, on one scheduler thread (passes never overlap;
// ticks that fall due during a pass give one pass right after it). A pass renews every
// domain with SSL on whose recorded expiry ("ssl_expiry") is less than 30 days ahead —
// wildcard ones through the PowerDNS challenge (acme_dns.hpp), the others for the name and
// the alias names of its site — then moves the expiry 90 days ahead, re-sends the site's
// full configuration, installs the certificate on the domain's mail server for SNI,
// refreshes the certificate registry and notifies the customer ("ssl_renewed").
//
// The domains are grouped by the server of their site: one server's one after the other,
// servers side by side (server_fanout.hpp), so a hung server delays only its own; once an
// issue call of a server got no answer, its other domains wait for the next pass.
// One failing domain is logged and the pass goes on. Each agent call runs under a limit of
// its own (180 s issue, 300 s wildcard issue, 10 s PowerDNS access, 30 s re-send, 30 s for
// reading the certificate and the mail push), derived from the run's token, which the
// scheduler's stop fires. Time comes from the process clock (hd::now()).
#pragma once
#include <chrono>

#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "db/db.hpp"

namespace hd {
class Scheduler;
}

namespace hd::services {

struct SSLRenewalTimings {
  std::chrono::nanoseconds firstDelay = std::chrono::minutes(2);
  std::chrono::nanoseconds period = std::chrono::hours(24);
  std::chrono::milliseconds obtainLimit{180'000};
  std::chrono::milliseconds wildcardLimit{300'000};
  std::chrono::milliseconds pdnsLimit{10'000};
  std::chrono::milliseconds reconfigureLimit{30'000};
  std::chrono::milliseconds mailLimit{30'000};
};

// Adds the worker to `workers`. `fieldKey` opens the sealed "acme_pdns_api_key".
void StartSSLRenewalWorker(Scheduler& workers, db::DB db, agent::ResolverPtr resolver, crypto::Key fieldKey,
                           SSLRenewalTimings timings = {});

// One pass.
void renewSSLCertificates(db::DB& db, const agent::ResolverPtr& resolver, const crypto::Key& fieldKey,
                          const CancelToken& cancel, const SSLRenewalTimings& timings = {});

}  // namespace hd::services
