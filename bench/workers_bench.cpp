// One traffic run over 5,000 sites of 2,000 subscriptions on 20 fake agents (first run:
// inserts, second run: updates of the day's rows), one metrics run over 500 servers, and
// backup worker cycles over 10,000 active schedules with 300,000 old jobs (nothing due:
// goal under 100 ms; every schedule due: goal under 2 s; statements independent of the
// schedules but for the insert chunks of 500).
// Prints wall time and statements; the traffic run may spend at most two statements per
// subscription and none per site (each server is read once per run).
//
//   hostdeck-bench-workers "host=127.0.0.1 port=5432 user=postgres dbname=bench"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "db/db.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/register.hpp"
#include "handlers/backup/backup_worker.hpp"
#include "core/worker_pool.hpp"
#include "core/rfc3339.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"
#include "models/panel.hpp"
#include "models/sites.hpp"
#include "services/metrics_worker.hpp"
#include "services/traffic_worker.hpp"

namespace {

using namespace hd;

// The numbers divide into 100 subscriptions per agent; the first 1,000 subscriptions get three
// sites each, the other 1,000 two.
constexpr int kAgents = 20, kSubscriptions = 2000, kSites = 5000, kServers = 500;

// Ends the process from any depth, without unwinding main: the fake agents and the pool are not
// destroyed on this path.
[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.msg.c_str());
  std::exit(1);
}

// Inserts in steps of 500, the last one shorter if need be, and copies the new ids back into
// `rows`. The ids arrive in the chunk's copies, so without that step the callers' rows would keep
// none, and sites and schedules are built from the subscriptions' ids.
template <class R>
void insertChunked(db::DB& d, std::vector<R>& rows) {
  for (std::size_t i = 0; i < rows.size(); i += 500) {
    std::vector<R> part(rows.begin() + static_cast<long>(i),
                        rows.begin() + static_cast<long>(std::min(rows.size(), i + 500)));
    if (auto s = d.insertAll(part); !s) die("insert", s.error());
    for (std::size_t k = 0; k < part.size(); ++k) rows[i + k].ID = part[k].ID;
  }
}

// The last column is what remains per item once the run's fixed statements are taken off: 4,023
// statements with 23 fixed over 2,000 subscriptions print 2.00. `items` must not be 0.
void report(const char* name, std::chrono::steady_clock::duration took, long statements, long fixed, int items,
            const char* per) {
  double secs = std::chrono::duration<double>(took).count();
  std::printf("%-26s %9.3f s %11ld %14ld %14.2f/%s\n", name, secs, statements, fixed,
              static_cast<double>(statements - fixed) / items, per);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CONNINFO\n", argv[0]);
    return 2;
  }
  std::atomic<long> logLines{0};
  // Takes the log lines instead of the usual output, so writing them is not part of the measured
  // time.
  log::setSink([&](std::string_view) { ++logLines; });  // one line per subscription and run

  auto pool = db::Pool::open(argv[1]);
  if (!pool) die("database", pool.error());
  // For seeding and checking: it has no statement hook, so nothing sent through it reaches the
  // counter.
  db::DB plain(*pool, db::Options{.quiet = true, .onStatement = {}});
  // Comes before the truncation, which fails on tables that do not exist yet.
  if (auto s = models::Migrate(plain); !s) die("migrate", s.error());
  // CASCADE also empties the tables that reference these, so CONNINFO must name a database kept
  // for benchmarks.
  if (auto s = plain.exec("TRUNCATE servers, sites, subscriptions, packages, customers, traffic_records, "
                          "server_metrics RESTART IDENTITY CASCADE");
      !s)
    die("truncate", s.error());

  // The servers are registered with this key and the resolver is built with it; the two have to
  // agree.
  auto key = crypto::DeriveKey("bench-secret");
  // The registered servers point at these agents, so they have to run until the last cycle is
  // over.
  std::vector<std::unique_ptr<fake::FakeAgent>> agents;
  for (int i = 0; i < kAgents; ++i) {
    auto a = fake::FakeAgent::start({.token = "bench-token"});
    if (!a) die("fake agent", a.error());
    agents.push_back(std::move(*a));
  }
  std::vector<std::uint64_t> servers;
  for (int i = 0; i < kAgents; ++i) {
    models::Server row;
    row.Name = "web" + std::to_string(i);
    auto s = fake::registerServer(plain, *agents[static_cast<std::size_t>(i)], key, row);
    if (!s) die("server", s.error());
    servers.push_back(s->ID);
  }

  models::Package pkg;
  pkg.Name = "bench";
  pkg.MaxTrafficGB = 1000;
  if (auto s = plain.insert(pkg); !s) die("package", s.error());
  models::Customer cust;
  cust.UserID = 1;
  cust.Email = "bench@example.com";
  if (auto s = plain.insert(cust); !s) die("customer", s.error());
  std::vector<models::Subscription> subs(kSubscriptions);
  for (int i = 0; i < kSubscriptions; ++i) {
    auto& s = subs[static_cast<std::size_t>(i)];
    s.CustomerID = cust.ID;
    s.PackageID = pkg.ID;
    // Spreads round robin: subscription 41 goes to servers[1].
    s.ServerID = servers[static_cast<std::size_t>(i % kAgents)];
    s.LinuxUsername = "sub" + std::to_string(i);
    s.MainDomain = s.LinuxUsername + ".example";
  }
  insertChunked(plain, subs);
  std::vector<models::Site> sites(kSites);
  for (int i = 0; i < kSites; ++i) {
    auto& s = sites[static_cast<std::size_t>(i)];
    // The site takes its server from its subscription, so the two never disagree: site 4321
    // belongs to subscription 321, on servers[1]. Dereferencing ServerID is fine because the loop
    // above set it on each subscription.
    const auto& sub = subs[static_cast<std::size_t>(i % kSubscriptions)];
    s.SubscriptionID = sub.ID;
    s.ServerID = *sub.ServerID;
    s.LinuxUsername = "site" + std::to_string(i);
    s.Domain = s.LinuxUsername + ".example";
  }
  insertChunked(plain, sites);

  std::atomic<long> statements{0};
  // Shares the pool with `plain`, but each statement sent through this handle is counted.
  db::DB counting(*pool, db::Options{.quiet = true, .onStatement = [&](std::string_view) { ++statements; }});
  // Built on the counting handle, so its server reads show in the totals; that is why the fixed
  // part of a traffic run includes one per agent.
  auto resolver = agent::NewResolver(counting, agent::NewPool(), key);

  std::printf("%-26s %11s %11s %14s %14s\n", "scenario", "wall", "statements", "fixed", "per item");
  // Fixed per traffic run: the site list, one read per server, the limited subscriptions
  // and their month sums.
  const long fixedTraffic = 1 + kAgents + 2;
  // The order makes the scenarios: the first pass finds traffic_records empty, the second finds
  // the rows of the first. Both have to fall on the same day for that.
  for (const char* name : {"traffic run (inserts)", "traffic run (updates)"}) {
    statements = 0;
    auto t0 = std::chrono::steady_clock::now();
    services::runTrafficCollection(counting, *resolver, CancelToken::none());
    report(name, std::chrono::steady_clock::now() - t0, statements, fixedTraffic, kSubscriptions, "subscription");
  }
  // One row per subscription shows that the second pass updated instead of inserting; -1 means the
  // count itself failed.
  auto days = plain.count<models::TrafficRecord>();
  std::printf("traffic rows after two runs: %ld (want %d)\n", days ? static_cast<long>(*days) : -1L, kSubscriptions);

  // Added after the traffic runs, whose fixed count assumes kAgents servers. The 480 new rows
  // share the 20 agents, 25 servers to each in the end.
  for (int i = kAgents; i < kServers; ++i) {
    models::Server row;
    row.Name = "node" + std::to_string(i);
    if (auto s = fake::registerServer(plain, *agents[static_cast<std::size_t>(i % kAgents)], key, row); !s)
      die("server", s.error());
  }
  statements = 0;
  auto t0 = std::chrono::steady_clock::now();
  services::collectAllMetrics(counting, *resolver, CancelToken::none());
  report("metrics run (500 servers)", std::chrono::steady_clock::now() - t0, statements, 2, kServers, "server");
  auto rows = plain.count<models::ServerMetrics>();
  std::printf("server_metrics rows: %ld (want %d)\n", rows ? static_cast<long>(*rows) : -1L, kServers);

  // Backup worker cycles.
  constexpr int kSchedules = 10000, kOldJobs = 300000;
  // Schedule ids have to start at 1 again, because the old jobs below compute theirs.
  if (auto s = plain.exec("TRUNCATE backup_schedules, backup_jobs RESTART IDENTITY"); !s) die("truncate", s.error());
  std::vector<models::BackupSchedule> schedules(kSchedules);
  for (int i = 0; i < kSchedules; ++i) {
    auto& b = schedules[static_cast<std::size_t>(i)];
    const auto& sub = subs[static_cast<std::size_t>(i % kSubscriptions)];
    b.SubscriptionID = sub.ID;
    b.CustomerID = cust.ID;
    b.Name = "bench" + std::to_string(i);
    b.Scope = "full";
    b.Frequency = "daily";
    // Has to match the cycles below: the one at 3 o'clock finds each schedule due, the one at 9
    // o'clock none.
    b.Hour = 3;
  }
  insertChunked(plain, schedules);
  // Generated in the database, so no rows travel. `1 + g % 10000` gives each schedule 30 jobs (g =
  // 10000 goes to schedule 1), their times spread over some three and a half days that end 30 days
  // ago. The 'old' prefix tells them from new jobs in the final count.
  if (auto s = plain.exec(fmt::format("INSERT INTO backup_jobs (schedule_id, customer_id, backup_type, type, status, "
                                      "snapshot_id, created_at) SELECT 1 + g % {}, {}, 'customer', 'backup', "
                                      "'success', 'old' || g, now() - interval '30 days' - g * interval '1 second' "
                                      "FROM generate_series(1, {}) g",
                                      kSchedules, cust.ID, kOldJobs));
      !s)
    die("old jobs", s.error());
  (void)plain.exec("ANALYZE backup_jobs");
  auto worker = std::make_shared<handlers::BackupWorker>(counting, "bench-secret", CancelToken());
  // Midnight of the current day. The worker gets its time as an argument, so the result does not
  // depend on the hour at which the benchmark runs.
  auto day = std::chrono::floor<std::chrono::days>(hd::now());
  struct Cycle {
    const char* name;
    TimePoint at;
    long fixed;
  };
  // The idle cycle goes first, while no new job exists; the second leaves 10,000. Its fixed part
  // is 2 + 20 + 3 = 25, so a per-schedule figure near 0 means that the statements do not grow with
  // the schedules.
  const Cycle cycles[] = {
      // schedules; counts; pending read
      {"backup cycle (none due)", day + std::chrono::hours(9), 3},
      // schedules, period runs, 20 insert chunks; counts, pending read, claim
      {"backup cycle (all due)", day + std::chrono::hours(3), 2 + kSchedules / 500 + 3},
  };
  for (const auto& c : cycles) {
    statements = 0;
    auto t0 = std::chrono::steady_clock::now();
    worker->createDueJobs(c.at);
    worker->executePendingJobs();
    report(c.name, std::chrono::steady_clock::now() - t0, statements, c.fixed, kSchedules, "schedule");
  }
  // Jobs on this pool may still change rows or call the fake agents, so it has to be idle before
  // the count and before the agents stop.
  handlers::backupPool().waitIdle();
  // Picks out everything but the seeded jobs, which are all successful with an 'old' snapshot; a
  // new job counts whatever became of it.
  auto pendingJobs = plain.count<models::BackupJob>(db::where("status <> 'success' OR snapshot_id NOT LIKE 'old%'"));
  std::printf("new backup jobs: %ld (want %d)\n", pendingJobs ? static_cast<long>(*pendingJobs) : -1L, kSchedules);

  // The sink refers to `logLines`, a local of main, so it is taken out before main returns.
  log::setSink(nullptr);
  for (auto& a : agents) a->stop();
  return 0;
}
