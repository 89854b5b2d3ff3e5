// Benchmark server for the package and usage routes: the real wiring and route table on the
// database named by the usual environment (DB_*, JWT_SECRET), seeded with one customer
// whose active subscription holds 5,000 sites, domains and mailboxes, and 100,000 further
// subscriptions spread over 50 packages.
//
// Before serving it asks each scenario once in-process on a small seed and once on the
// full one and prints "statements <route> small=<n> large=<n>" (the statements one request
// sends must not grow with the rows), then "admin_token=..." and "customer_token=...".
// Usage: hostdeck-bench-customers PORT   (serves until SIGINT or SIGTERM)
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/guard_chains.hpp"
#include "app/wiring.hpp"
#include "core/config.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "handlers/auth/tokens.hpp"
#include "http/router.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "middleware/auth.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"
#include "models/sites.hpp"
#include "bench_util.hpp"

namespace {

using namespace hd;
using namespace hd::bench;

// Raised by the database's onStatement hook set in main, read around each request by
// countStatements. Atomic because requests served later run on the server's side while main waits.
std::atomic<long> statements{0};


// Statements sent by one request served in-process.
long countStatements(const http::Engine& engine, const std::string& target, const std::string& token) {
  http::Request r;
  r.method = "GET";
  r.target = target;
  // "/a?b=1" splits into path "/a" and query "b=1". With no '?', q is npos: the path takes the
  // whole target, and the query needs its own case because npos + 1 wraps to 0 and would copy the
  // target again.
  auto q = target.find('?');
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  r.headers.push_back({"Authorization", "Bearer " + token});
  r.remoteAddr = "127.0.0.1";
  AnswerSink w;
  // The difference belongs to this request alone only while nothing else uses the database, so
  // main calls this one request at a time and before the server starts.
  long before = statements.load();
  engine.Serve(r, w);
  if (w.status != 200) std::fprintf(stderr, "%s answered %d: %s\n", target.c_str(), w.status, w.body.c_str());
  return statements.load() - before;
}


// Adds one site, one domain and one mailbox for each i in [from, to), all three under the name
// "site<i>.example". main calls it with 0..1 and then 1..5000, so the ranges meet without
// repeating a name and end at 5,000 of each.
void seedResources(db::DB& d, std::uint64_t customer, std::uint64_t sub, int from, int to) {
  std::vector<models::Site> sites;
  std::vector<models::Domain> domains;
  std::vector<models::Mailbox> boxes;
  for (int i = from; i < to; ++i) {
    auto name = "site" + std::to_string(i) + ".example";
    models::Site s;
    s.SubscriptionID = sub;
    s.CustomerID = customer;
    s.LinuxUsername = "web" + std::to_string(i);
    s.Domain = name;
    s.DocumentRoot = "public";
    sites.push_back(s);
    models::Domain dm;
    dm.SubscriptionID = sub;
    dm.CustomerID = customer;
    dm.Name = name;
    domains.push_back(dm);
    models::Mailbox m;
    m.SubscriptionID = sub;
    m.CustomerID = customer;
    m.Email = "info@" + name;
    m.Domain = name;
    boxes.push_back(m);
  }
  insertChunked(d, sites);
  insertChunked(d, domains);
  insertChunked(d, boxes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads inherit the mask, so this precedes everything that may start one. An unblocked thread
  // could otherwise take SIGINT with its default action and end the process before sigwait sees
  // it.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto cfg = Load();
  if (!cfg) return std::fprintf(stderr, "%s\n", cfg.error().msg.c_str()), 1;
  auto pool = db::connectDB(*cfg);
  if (!pool) return std::fprintf(stderr, "%s\n", pool.error().msg.c_str()), 1;
  db::Options opts;
  opts.quiet = true;
  opts.onStatement = [](std::string_view) { statements.fetch_add(1); };
  db::DB database(*pool, opts);
  if (auto s = models::Migrate(database); !s) return std::fprintf(stderr, "%s\n", s.error().msg.c_str()), 1;

  // A failed seed ends the process with status 1, since counts over partial rows would mean
  // nothing.
  auto must = [](Status s) {
    if (!s) std::fprintf(stderr, "seed: %s\n", s.error().msg.c_str()), std::exit(1);
  };
  models::User admin, owner;
  admin.Email = "bench-admin@example.com";
  admin.Role = "admin";
  owner.Email = "bench-customer@example.com";
  // Parents go in first: owner.ID, customer.ID and pkg.ID are read from the inserted objects to
  // link the rows that follow.
  must(database.insert(admin));
  must(database.insert(owner));
  models::Customer customer;
  customer.UserID = owner.ID;
  customer.Email = owner.Email;
  must(database.insert(customer));
  models::Package pkg;
  pkg.Name = "bench";
  pkg.MaxSites = 10000;
  must(database.insert(pkg));
  models::Subscription sub;
  sub.CustomerID = customer.ID;
  sub.PackageID = pkg.ID;
  sub.LinuxUsername = "bench";
  sub.MainDomain = "bench.example";
  must(database.insert(sub));
  seedResources(database, customer.ID, sub.ID, 0, 1);

  auto adminToken = handlers::generateToken(database, cfg->JWTSecret, admin);
  auto customerToken = handlers::generateToken(database, cfg->JWTSecret, owner);
  if (!adminToken || !customerToken) return std::fprintf(stderr, "token\n"), 1;

  middleware::SetAPIKeyDB(database);
  auto w = app::buildWiring(*cfg, database);
  if (!w) return std::fprintf(stderr, "%s\n", w.error().msg.c_str()), 1;
  // Shared because the server's handler keeps its own copy of the pointer.
  auto engine = std::make_shared<http::Engine>();
  if (auto s = http::installGlobalLayers(*engine, {"http://localhost:3000"}); !s) return 1;
  engine->GET("/health", http::healthHandler);
  app::RouteTable table(engine->Group("/api/v1"), app::guardChains(cfg->JWTSecret, database));
  app::registerRouteTable(table, **w);

  // The token pointers reach into adminToken and customerToken, which live until main returns.
  struct Scenario {
    std::string target;
    std::string* token;
    long small = 0;
  } scenarios[] = {{"/api/v1/my/permissions", &*customerToken},
                   {"/api/v1/quota-status", &*customerToken},
                   {"/api/v1/admin/packages", &*adminToken}};
  // The first request of each fills the guards' setting caches.
  for (auto& s : scenarios) countStatements(*engine, s.target, *s.token);
  // Same requests again, now with the caches filled, so the small count compares fairly with the
  // large one.
  for (auto& s : scenarios) s.small = countStatements(*engine, s.target, *s.token);

  seedResources(database, customer.ID, sub.ID, 1, 5000);
  std::vector<models::Package> pkgs(50);
  for (std::size_t i = 0; i < pkgs.size(); ++i) pkgs[i].Name = "bulk" + std::to_string(i);
  // Must come before the subscriptions, which read each package's ID; 100,000 over 50 gives 2,000
  // per package.
  insertChunked(database, pkgs);
  std::vector<models::Subscription> subs(100000);
  for (std::size_t i = 0; i < subs.size(); ++i) {
    // Another customer's id, so these rows enlarge the table but not the measured customer's own
    // list.
    subs[i].CustomerID = customer.ID + 1;
    subs[i].PackageID = pkgs[i % pkgs.size()].ID;
    // Every seventh row, from i = 0, is suspended: 14,286 of the 100,000.
    subs[i].Status = i % 7 ? "active" : "suspended";
    subs[i].LinuxUsername = "bulk" + std::to_string(i);
    subs[i].MainDomain = subs[i].LinuxUsername + ".example";
  }
  insertChunked(database, subs);
  // Gives the planner statistics that match the bulk rows just loaded.
  if (auto r = database.exec("VACUUM ANALYZE"); !r) return std::fprintf(stderr, "%s\n", r.error().msg.c_str()), 1;

  for (auto& s : scenarios)
    std::printf("statements %s small=%ld large=%ld\n", s.target.c_str(), s.small,
                countStatements(*engine, s.target, *s.token));
  std::printf("admin_token=%s\ncustomer_token=%s\n", adminToken->c_str(), customerToken->c_str());
  // Piped stdout is block-buffered; without the flush a reader would not get the tokens while main
  // sits in sigwait.
  std::fflush(stdout);

  http::ServerOptions sopts;
  sopts.addr = std::string("127.0.0.1:") + argv[1];
  http::Server server(sopts, [engine](http::Request& r, http::ResponseWriter& rw) { engine->Serve(r, rw); });
  // Listening here, before the thread starts, lets a port already in use end main with status 1.
  if (auto s = server.listen(); !s) return std::fprintf(stderr, "%s\n", s.error().msg.c_str()), 1;
  std::thread serving([&] { (void)server.serve(); });
  int sig = 0;
  sigwait(&stop, &sig);
  (void)server.shutdown(std::chrono::seconds(5));
  // The thread uses server by reference and must finish before server is destroyed; destroying a
  // joinable std::thread would also terminate the process.
  serving.join();
  return 0;
}
