// Administrators' subscription list at scale: 100,000 subscriptions of 1,000 customers on
// 10 packages and 5 servers, half of them with a site and a domain; one page of 200, called
// in-process (handler only, no guards). Reports p50 and p99 per scenario and the SQL
// statements one list sends, which must not grow with the page. Goal: p99 under 30 ms.
// Usage: hostdeck-bench-subscriptions [subscriptions] [runs]   (database from DB_*)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/resolver.hpp"
#include "core/config.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "handlers/subscription/provisioner.hpp"
#include "handlers/subscription/subscription.hpp"
#include "http/context.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"
#include "models/sites.hpp"
#include "bench_util.hpp"

namespace {

using namespace hd;
using namespace hd::bench;
using Steady = std::chrono::steady_clock;

// Returns 1 so that main can report a failed step and hand back the exit code in one return
// statement.
int subBenchDie(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.msg.c_str());
  return 1;
}

// Called after each row with force off, which inserts only once 1000 rows have gathered, and once
// after the loop with force on for the rest. With 2500 rows that makes batches of 1000, 1000 and
// 500; with 2000 the last call finds nothing and returns ok. The batch is emptied even when the
// insert fails, so a caller can't retry it.
template <class R>
Status subBenchFlush(db::DB& db, std::vector<R>& rows, bool force) {
  if (rows.empty() || (!force && rows.size() < 1000)) return ok();
  auto s = db.insertAll(rows);
  rows.clear();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int subs = argc > 1 ? std::atoi(argv[1]) : 100000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  const int customers = 1000;

  // Declared before the database, which counts into it, so that it is destroyed after it.
  std::atomic<int> statements{0};
  // Restarting the identities makes new ids begin at 1, which the computed customer, package and
  // server ids below rely on. The rows already in these tables are lost, so DB_* must name a
  // database that can be emptied.
  db::DB database = openCountingDB(statements, "TRUNCATE subscriptions, sites, domains, packages, customers, servers RESTART IDENTITY");

  std::printf("seeding %d customers and %d subscriptions...\n", customers, subs);
  std::vector<models::Customer> custs;
  for (int i = 0; i < customers; ++i) {
    models::Customer c;
    c.UserID = static_cast<std::uint64_t>(i + 1);
    c.FirstName = fmt::format("Kunde{}", i);
    c.LastName = fmt::format("Nachname{}", i);
    c.Email = fmt::format("kunde{}@example.com", i);
    custs.push_back(std::move(c));
  }
  if (auto s = database.insertAll(custs); !s) return subBenchDie("customers", s.error());
  for (int i = 0; i < 10; ++i) {
    models::Package p;
    p.Name = fmt::format("Paket {}", i);
    if (auto s = database.insert(p); !s) return subBenchDie("package", s.error());
  }
  for (int i = 0; i < 5; ++i) {
    models::Server srv;
    srv.Name = fmt::format("web{}", i + 1);
    srv.Hostname = srv.Name + ".example";
    if (auto s = database.insert(srv); !s) return subBenchDie("server", s.error());
  }
  std::vector<models::Subscription> rows;
  for (int i = 0; i < subs; ++i) {
    models::Subscription s;
    // The remainders spread the rows evenly: i = 41 gives customer 42, package 2 and server 2. As
    // 1000 is a multiple of both 10 and 5, all subscriptions of one customer share a package and a
    // server.
    s.CustomerID = static_cast<std::uint64_t>(i % customers + 1);
    s.PackageID = static_cast<std::uint64_t>(i % 10 + 1);
    s.ServerID = static_cast<std::uint64_t>(i % 5 + 1);
    // Every seventh row is suspended. Seven shares no factor with the five servers, so each server
    // gets some: suspended on server 3 means i = 7, 42, 77 and so on, about 2,857 of 100,000 rows,
    // enough for a full page.
    s.Status = i % 7 ? "active" : "suspended";
    s.LinuxUsername = fmt::format("sub{:06}", i);
    s.MainDomain = fmt::format("kunde-{:06}.de", i);
    rows.push_back(std::move(s));
    if (auto st = subBenchFlush(database, rows, false); !st) return subBenchDie("insert", st.error());
  }
  if (auto st = subBenchFlush(database, rows, true); !st) return subBenchDie("insert", st.error());
  // Half of the subscriptions carry a site and a domain, so the page's counts have rows.
  if (auto r = database.exec(
          "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain, document_root, "
          "created_at, updated_at) SELECT id, customer_id, server_id, linux_username, main_domain, 'public', now(), "
          "now() FROM subscriptions WHERE id % 2 = 0");
      !r)
    return subBenchDie("sites", r.error());
  if (auto r = database.exec("INSERT INTO domains (subscription_id, customer_id, name, created_at, updated_at) "
                             "SELECT id, customer_id, main_domain, now(), now() FROM subscriptions WHERE id % 2 = 0");
      !r)
    return subBenchDie("domains", r.error());
  (void)database.exec("VACUUM ANALYZE");

  handlers::SubscriptionHandler h(database, nullptr,
                                  agent::NewResolver(database, agent::NewPool(), crypto::DeriveKey("bench")));
  // Only the handler call lies between the two clock readings. The statement count is a difference
  // of the shared counter, which holds because the lists run one after another.
  auto once = [&](const std::string& query, int& stmts) {
    http::Request req;
    req.method = "GET";
    req.target = "/api/v1/admin/subscriptions?" + query;
    req.path = "/api/v1/admin/subscriptions";
    req.query = query;
    AnswerSink sink;
    http::Context c(req, sink);
    int before = statements.load();
    auto t0 = Steady::now();
    h.AdminList(c);
    auto took = Steady::now() - t0;
    stmts = statements.load() - before;
    // The time of a failed list still enters the sample, so read stderr before trusting the
    // figures.
    if (sink.status != 200) std::fprintf(stderr, "list answered %d\n", sink.status);
    return took;
  };

  // Page 100 starts after 19,800 rows, so a much smaller seed leaves it empty. Customer 42 has 100
  // subscriptions at the default size.
  const std::vector<std::pair<std::string, std::string>> scenarios{
      {"first page of 200", "per_page=200"},
      {"page 100 of 200", "per_page=200&page=100"},
      {"status and server filter", "per_page=200&status=suspended&server_id=3"},
      {"customer filter", "per_page=200&customer_id=42"},
      {"domain search", "per_page=200&search=kunde-0123"},
  };
  double worst = 0;
  int stmts = 0;
  for (const auto& [name, query] : scenarios) {
    // Five unrecorded calls warm the caches and the connection first.
    for (int i = 0; i < 5; ++i) once(query, stmts);
    std::vector<double> lat;
    for (int i = 0; i < runs; ++i) lat.push_back(ms(once(query, stmts)));
    double p99 = percentile(lat, 0.99);
    // Every scenario counts towards the goal here.
    worst = std::max(worst, p99);
    std::printf("%-30s p50 %7.2f ms   p99 %7.2f ms   statements %d\n", name.c_str(), percentile(lat, 0.5), p99, stmts);
  }
  // The goal is only printed; a miss doesn't change the exit code.
  std::printf("%-30s %7.2f ms   (goal < 30 ms)\n", "worst p99", worst);
  return 0;
}
