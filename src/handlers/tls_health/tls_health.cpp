/*
 * Builds the certificate report in three steps: read the registry, probe the unexpired domains
 * from a pool of worker threads, then assemble the JSON. The row index ties the steps together:
 * probes[i] belongs to row i, so the answer keeps the query's order whatever order the probes
 * finish in. A failed registry read answers 500 before a thread starts.
 */
#include "handlers/tls_health/tls_health.hpp"

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <thread>
#include <vector>

#include "core/rfc3339.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/domains.hpp"
#include "services/tls_probe.hpp"

namespace hd::handlers {

void TLSHealthHandler::Health(http::Context& c) {
  auto rows = db_.list<models::CertRegistry>(db::all().orderBy("domain ASC"));
  if (!rows) return http::Failure(c, 500, rows.error().msg, "DB-Fehler");
  // One instant serves both loops, so a row skipped for probing is exactly a row reported as
  // expired.
  const auto now = hd::now();
  const auto& cancel = c.Request().cancel;

  std::vector<services::TLSProbeResult> probes(rows->size());
  std::vector<std::size_t> toProbe;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& r = (*rows)[i];
    if (r.ExpiresAt && now > *r.ExpiresAt) continue;
    toProbe.push_back(i);
  }
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (;;) {
      // fetch_add hands each k to one worker, so no two threads write the same slot.
      std::size_t k = next.fetch_add(1);
      if (k >= toProbe.size()) return;
      probes[toProbe[k]] = services::probeTLS(cancel, (*rows)[toProbe[k]].Domain, port_);
    }
  };
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < std::min(kTLSHealthParallel, toProbe.size()); ++t) threads.emplace_back(worker);
  // Destroying the jthreads joins them; the results must be complete before the loop below reads
  // them.
  threads.clear();

  boost::json::array out;
  out.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& r = (*rows)[i];
    boost::json::object e;
    e["domain"] = r.Domain;
    e["cert_type"] = r.CertType;
    if (r.ServerID) e["server_id"] = *r.ServerID;
    std::int64_t daysLeft = 0;
    bool expired = false;
    if (r.ExpiresAt) {
      std::string t;
      appendRFC3339UTC(t, *r.ExpiresAt, 0);
      e["expires_at"] = t;
      double hours = std::chrono::duration<double, std::ratio<3600>>(*r.ExpiresAt - now).count();
      // The cast drops the fraction: 36 hours left gives 1, 36 hours past gives -1.
      daysLeft = static_cast<std::int64_t>(hours / 24);
      expired = now > *r.ExpiresAt;
    }
    e["days_left"] = daysLeft;
    if (expired) {
      e["probe_status"] = "expired";
    } else {
      const auto& p = probes[i];
      e["probe_status"] = p.status;
      if (!p.error.empty()) e["probe_error"] = p.error;
      if (!p.commonName.empty()) e["probe_cn"] = p.commonName;
    }
    out.push_back(std::move(e));
  }
  http::Success(c, 200, std::move(out), "OK");
}

}  // namespace hd::handlers
