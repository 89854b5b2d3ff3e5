// The administrators' IP address list at scale: 10,000 pool entries on 50 servers beside
// 100,000 subscriptions, every other entry assigned to one; the whole list (it has no
// pages), called in-process (handler only, no guards). Reports p50 and p99 per scenario and
// the SQL statements one list sends: three whatever the size (entries, server names,
// the referenced subscriptions). Goal: p99 under 100 ms.
// Usage: hostdeck-bench-ips [entries] [subscriptions] [runs]   (database from DB_*)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/resolver.hpp"
#include "handlers/ip_address/ip_address.hpp"
#include "http/context.hpp"
#include "models/hosting.hpp"
#include "bench_util.hpp"

namespace {

using namespace hd;
using namespace hd::bench;
using Steady = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int subs = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 200;
  const int servers = 50;

  std::atomic<int> statements{0};
  // RESTART IDENTITY starts the ids at 1 again, so the rows below can compute the server and
  // subscription ids they refer to from the loop index instead of reading them back.
  db::DB database = openCountingDB(statements, "TRUNCATE ip_addresses, subscriptions, servers RESTART IDENTITY");

  std::printf("seeding %d servers, %d subscriptions and %d pool entries...\n", servers, subs, entries);
  std::vector<models::Server> srvs;
  for (int i = 0; i < servers; ++i) {
    models::Server s;
    s.Name = fmt::format("web{}", i + 1);
    s.Hostname = s.Name + ".example";
    srvs.push_back(std::move(s));
  }
  insertChunked(database, srvs);
  std::vector<models::Subscription> subRows;
  subRows.reserve(static_cast<std::size_t>(subs));
  for (int i = 0; i < subs; ++i) {
    models::Subscription s;
    s.CustomerID = static_cast<std::uint64_t>(i % 1000 + 1);
    s.PackageID = 1;
    // Deals the subscriptions round the servers: index 49 goes to server 50, index 50 to server 1
    // again.
    s.ServerID = static_cast<std::uint64_t>(i % servers + 1);
    s.LinuxUsername = fmt::format("sub{:06}", i);
    s.MainDomain = fmt::format("kunde-{:06}.de", i);
    subRows.push_back(std::move(s));
  }
  insertChunked(database, subRows);
  std::vector<models::IPAddress> ips;
  ips.reserve(static_cast<std::size_t>(entries));
  for (int i = 0; i < entries; ++i) {
    models::IPAddress ip;
    ip.ServerID = static_cast<std::uint64_t>(i % servers + 1);
    // Spells the index in base 256, so every entry has its own address: 70000 becomes 10.1.17.112.
    ip.Address = fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256);
    // Every tenth entry is dedicated; as those indexes are even, each of them is also assigned
    // below.
    ip.Type = i % 10 ? "shared" : "dedicated";
    // The step of 7 spreads the references over the table. With the default sizes entry 2 points
    // at subscription 15 and entry 9998 at 69987, so the modulo never wraps and no subscription is
    // named twice.
    if (i % 2 == 0) ip.SubscriptionID = static_cast<std::uint64_t>((i * 7) % subs + 1);
    ip.Comment = fmt::format("Eintrag {}", i);
    ips.push_back(std::move(ip));
  }
  insertChunked(database, ips);
  (void)database.exec("VACUUM ANALYZE");

  handlers::IPAddressHandler h(database);
  h.SetResolver(agent::NewResolver(database, agent::NewPool(), crypto::DeriveKey("bench")));
  // Runs one list call on a fresh request and sink. The clock covers the handler alone, and the
  // statement count is the counter's growth across the call. A status other than 200 is only
  // reported; its time still counts.
  auto once = [&](const std::string& query, int& stmts, std::size_t& bytes) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/admin/ip-addresses";
    req.query = query;
    req.target = req.path + (query.empty() ? "" : "?" + query);
    AnswerSink sink;
    http::Context c(req, sink);
    int before = statements.load();
    auto t0 = Steady::now();
    h.List(c);
    auto took = Steady::now() - t0;
    stmts = statements.load() - before;
    bytes = sink.body.size();
    if (sink.status != 200) std::fprintf(stderr, "list answered %d\n", sink.status);
    return took;
  };

  // By default the seed holds 200 entries on server 7 and 1,000 dedicated ones, against 10,000 in
  // the whole pool.
  const std::vector<std::pair<std::string, std::string>> scenarios{
      {"whole pool", ""},
      {"one server", "server_id=7"},
      {"dedicated only", "type=dedicated"},
  };
  double worst = 0;
  int maxStmts = 0;
  for (const auto& [name, query] : scenarios) {
    int stmts = 0;
    std::size_t bytes = 0;
    // Five untimed calls first, so that cold caches don't land in the p99.
    for (int i = 0; i < 5; ++i) once(query, stmts, bytes);
    std::vector<double> lat;
    for (int i = 0; i < runs; ++i) lat.push_back(ms(once(query, stmts, bytes)));
    double p99 = percentile(lat, 0.99);
    worst = std::max(worst, p99);
    // stmts holds the count of the scenario's last run, so the maximum is taken over scenarios,
    // not over every call.
    maxStmts = std::max(maxStmts, stmts);
    std::printf("%-20s p50 %7.2f ms   p99 %7.2f ms   statements %d   answer %zu KiB\n", name.c_str(),
                percentile(lat, 0.5), p99, stmts, bytes / 1024);
  }
  std::printf("%-20s %7.2f ms   (goal < 100 ms)\n", "worst p99", worst);
  std::printf("%-20s %d   (goal 3)\n", "statements", maxStmts);
  // The exit status carries the verdict: 0 only when both goals are met.
  return worst < 100 && maxStmts <= 3 ? 0 : 1;
}
