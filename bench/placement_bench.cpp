// Server placement at scale: 500 servers (every fifth with a metrics row, every tenth full)
// and 100,000 sites spread over them; SuggestServers("web") called in-process. Reports the
// p50/p99 latency and the statements one call sends (fixed, whatever the server count).
// Usage: hostdeck-bench-placement [servers] [sites] [runs]   (database from DB_*)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/config.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"
#include "services/placement.hpp"

namespace {

using namespace hd;
using Steady = std::chrono::steady_clock;

// Takes the vector by value so sorting leaves the caller's order alone; it must not be empty. The
// index is p times the size, cut to a whole number and held to the last element: of 200 values,
// 0.5 reads index 100 and 0.99 index 198, the second largest.
double placementPct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Returns 1 for main to pass on.
int placementDie(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.msg.c_str());
  return 1;
}

}  // namespace

// Exit code 0 means the goal was met, 1 that a step failed, and 2 that p99 was 20 ms or more.
int main(int argc, char** argv) {
  int servers = argc > 1 ? std::atoi(argv[1]) : 500;
  int sites = argc > 2 ? std::atoi(argv[2]) : 100000;
  int runs = argc > 3 ? std::atoi(argv[3]) : 200;

  auto cfg = Load();
  if (!cfg) return placementDie("config", cfg.error());
  // Declared before the database, whose statement callback holds a reference to it.
  std::atomic<int> statements{0};
  db::Options opts;
  opts.quiet = true;
  opts.onStatement = [&](std::string_view) { statements.fetch_add(1); };
  auto pool = db::connectDB(*cfg);
  if (!pool) return placementDie("connect", pool.error());
  db::DB database(*pool, opts);
  if (auto s = models::Migrate(database); !s) return placementDie("migrate", s.error());
  // Empties these tables for good. Restarted ids make the servers 1..`servers`, which the site
  // rows below count on.
  if (auto r = database.exec("TRUNCATE servers, sites, server_metrics RESTART IDENTITY CASCADE"); !r)
    return placementDie("truncate", r.error());

  std::printf("seeding %d servers and %d sites...\n", servers, sites);
  std::vector<models::Server> rows;
  for (int i = 0; i < servers; ++i) {
    models::Server s;
    s.Name = fmt::format("srv-{:03}", i);
    s.Hostname = s.Name + ".example";
    // The test for 7 comes first: i = 21 is standalone although it also divides by 3, i = 3 is
    // mail and i = 1 is web.
    s.Roles = i % 7 == 0 ? "standalone" : (i % 3 == 0 ? "mail" : "web");
    // 100000 / 500 = 200, exactly the number of sites each server gets below, so every tenth
    // server is at its limit.
    s.MaxSites = i % 10 == 0 ? sites / servers : 0;
    rows.push_back(std::move(s));
  }
  if (auto s = database.insertAll(rows); !s) return placementDie("servers", s.error());
  // 1 + g % 500 spreads the sites evenly over ids 1..500.
  auto r = database.exec(fmt::format(
      "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain, document_root) "
      "SELECT 0, 0, 1 + (g % {0}), 'u' || g, 'site' || g || '.example', 'public_html' FROM generate_series(1, {1}) g",
      servers, sites));
  if (!r) return placementDie("sites", r.error());
  std::vector<models::ServerMetrics> metrics;
  // Needs the ids that the insert above gave the rows.
  for (const auto& s : rows)
    if (s.ID % 5 == 0) {
      models::ServerMetrics m;
      m.ServerID = s.ID;
      // Varies the load by id: server 85 gets 85 and server 90 gets 0.
      m.CPUUsagePct = static_cast<double>(s.ID % 90);
      m.MemoryUsagePct = 40;
      m.DiskUsagePct = 55;
      m.DiskFreeGB = 100;
      metrics.push_back(m);
    }
  if (auto s = database.insertAll(metrics); !s) return placementDie("metrics", s.error());
  (void)database.exec("VACUUM ANALYZE sites");
  (void)database.exec("VACUUM ANALYZE servers");

  std::vector<double> lat;
  int stmts = 0;
  std::size_t got = 0;
  for (int i = 0; i < runs; ++i) {
    // A new service for each run, built before the clock starts, so nothing kept in the object can
    // speed up later calls.
    services::PlacementService ps(database);
    int before = statements.load();
    auto t0 = Steady::now();
    auto list = ps.SuggestServers("web");
    lat.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    // The difference leaves out the seeding and earlier runs; the last run's count is the one
    // printed.
    stmts = statements.load() - before;
    if (!list) return placementDie("suggest", list.error());
    got = list->size();
  }
  std::printf("SuggestServers(\"web\"): %zu suggestions, %d statements per call\n", got, stmts);
  std::printf("p50 %.2f ms  p99 %.2f ms  (goal: p99 under 20 ms)\n", placementPct(lat, 0.5), placementPct(lat, 0.99));
  return placementPct(lat, 0.99) < 20.0 ? 0 : 2;
}
