// Administrators' zone list at scale: 10,000 zone rows and the same 10,000 zones on a fake
// DNS agent, the list called in-process (handler only, no guards). Reports the list's
// latency, the agent's zone-list latency it contains twice (import, serials), the time
// left beside the agent, and the SQL statements one list sends.
// Usage: hostdeck-bench-dns [zones] [runs]   (database from DB_*, as the server reads it)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/config.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/register.hpp"
#include "handlers/dns/dns.hpp"
#include "http/context.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"
#include "bench_util.hpp"

namespace {

using namespace hd;
using namespace hd::bench;
using Steady = std::chrono::steady_clock;



int die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int zones = argc > 1 ? std::atoi(argv[1]) : 10000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 50;

  auto cfg = Load();
  if (!cfg) return die("config", cfg.error());
  std::atomic<int> statements{0};
  db::Options opts;
  opts.quiet = true;
  opts.onStatement = [&](std::string_view) { statements.fetch_add(1); };
  auto pool = db::connectDB(*cfg);
  if (!pool) return die("connect", pool.error());
  db::DB database(*pool, opts);
  if (auto s = models::Migrate(database); !s) return die("migrate", s.error());
  if (auto r = database.exec("TRUNCATE dns_zones, domains, servers RESTART IDENTITY"); !r) return die("truncate", r.error());

  fake::Options fo;
  fo.token = "bench-dns";
  fo.threads = 4;
  auto agent = fake::FakeAgent::start(fo);
  if (!agent) return die("fake agent", agent.error());
  auto key = crypto::DeriveKey("bench-dns-secret");
  models::Server row;
  row.Roles = "dns";
  if (auto s = fake::registerServer(database, **agent, key, row); !s) return die("register", s.error());
  auto client = agent::NewClient((*agent)->baseURL(), fo.token, (*agent)->fingerprint());

  std::printf("seeding %d zone rows and %d agent zones...\n", zones, zones);
  std::vector<models::DNSZone> rows;
  for (int i = 0; i < zones; ++i) {
    auto name = fmt::format("zone-{:05}.example.", i);
    models::DNSZone z;
    z.ZoneName = name;
    z.CustomerID = static_cast<std::uint64_t>(i % 100 + 1);
    rows.push_back(std::move(z));
    if (rows.size() == 1000) {
      if (auto s = database.insertAll(rows); !s) return die("insert", s.error());
      rows.clear();
    }
    if (auto made = client->DNSCreateZone(CancelToken::none(), name, "Native"); !made) return die("agent zone", made.error());
  }
  if (!rows.empty())
    if (auto s = database.insertAll(rows); !s) return die("insert", s.error());

  handlers::DNSHandler dns(database, agent::NewResolver(database, agent::NewPool(), key));
  auto once = [&](int& stmts) {
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/api/v1/admin/dns/zones";
    AnswerSink sink;
    http::Context c(req, sink);
    int before = statements.load();
    auto t0 = Steady::now();
    dns.AdminList(c);
    auto took = Steady::now() - t0;
    stmts = statements.load() - before;
    if (sink.status != 200) std::fprintf(stderr, "list answered %d\n", sink.status);
    return took;
  };

  int stmts = 0;
  for (int i = 0; i < 3; ++i) once(stmts);
  std::vector<double> list, agentList;
  for (int i = 0; i < runs; ++i) {
    list.push_back(ms(once(stmts)));
    auto t0 = Steady::now();
    (void)client->DNSListZones(CancelToken::none());
    agentList.push_back(ms(Steady::now() - t0));
  }
  double p99 = percentile(list, 0.99), agentP50 = percentile(agentList, 0.5);
  std::printf("%-40s %10.1f ms\n", "admin list p50", percentile(list, 0.5));
  std::printf("%-40s %10.1f ms\n", "admin list p99", p99);
  std::printf("%-40s %10.1f ms\n", "agent zone list p50 (called twice)", agentP50);
  std::printf("%-40s %10.1f ms   (goal < 150 ms)\n", "admin list p99 beside the agent", p99 - 2 * agentP50);
  std::printf("%-40s %10d\n", "SQL statements per list", stmts);
  (*agent)->stop();
  return 0;
}
