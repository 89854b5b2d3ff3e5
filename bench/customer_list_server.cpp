// Benchmark server for the administrator's customer and reseller lists: the real wiring and
// route table on the database named by the usual environment (DB_*, JWT_SECRET), seeded with
// 100,000 customers (each with a subscription, a site, a domain and a database), spread over
// 1,000 resellers.
//
// Before serving it asks each list once in-process on a small seed and once on the full one
// and prints "statements <route> small=<n> large=<n>" (a page must cost a fixed number of
// statements), then "admin_token=...".
// Usage: hostdeck-bench-customer-list PORT   (serves until SIGINT or SIGTERM)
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

// Grows with every statement sent through the database, migration and seeding included, so only
// the difference between two readings means something.
std::atomic<long> statements{0};


// Statements sent by one request served in-process.
long countStatements(const http::Engine& engine, const std::string& target, const std::string& token) {
  // The engine gets the request as a client would send it, so statements sent by the guards count
  // as well as the handler's.
  http::Request r;
  r.method = "GET";
  r.target = target;
  // Splits "/api/v1/admin/customers?per_page=200" into the path before the question mark and the
  // query "per_page=200". Without a question mark, substr with npos takes the whole target as the
  // path.
  auto q = target.find('?');
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  r.headers.push_back({"Authorization", "Bearer " + token});
  r.remoteAddr = "127.0.0.1";
  AnswerSink w;
  long before = statements.load();
  engine.Serve(r, w);
  if (w.status != 200) std::fprintf(stderr, "%s answered %d: %s\n", target.c_str(), w.status, w.body.c_str());
  return statements.load() - before;
}


// Customers [from, to), each with one subscription, site, domain and database, owned in turn
// by the resellers.
void seedCustomers(db::DB& d, const std::vector<models::Reseller>& resellers, std::uint64_t pkg, int from, int to) {
  // The order of the inserts matters: insertChunked writes the new ids back into the vector,
  // customers need the ids of their users, and the four tables after them need the ids of the
  // customers.
  std::vector<models::User> users;
  for (int i = from; i < to; ++i) {
    models::User u;
    u.Email = "c" + std::to_string(i) + "@bench.example";
    u.Password = "x";
    users.push_back(u);
  }
  insertChunked(d, users);
  std::vector<models::Customer> customers;
  for (int i = from; i < to; ++i) {
    models::Customer c;
    // The vectors hold only this range, hence i - from: with from = 300, customer 300 uses
    // users[0].
    c.UserID = users[static_cast<std::size_t>(i - from)].ID;
    // Owners rotate by the global number, not the position in the range, so a second call carries
    // on where the first stopped. With 1,000 resellers, customer 1500 goes to resellers[500]. The
    // list must not be empty, since its size is the divisor.
    c.ResellerID = resellers[static_cast<std::size_t>(i) % resellers.size()].ID;
    c.FirstName = "Kunde";
    c.LastName = std::to_string(i);
    c.Email = users[static_cast<std::size_t>(i - from)].Email;
    customers.push_back(c);
  }
  insertChunked(d, customers);
  std::vector<models::Subscription> subs;
  std::vector<models::Site> sites;
  std::vector<models::Domain> domains;
  std::vector<models::Database> dbs;
  for (int i = from; i < to; ++i) {
    auto id = customers[static_cast<std::size_t>(i - from)].ID;
    auto name = "c" + std::to_string(i) + ".example";
    models::Subscription s;
    s.CustomerID = id;
    s.PackageID = pkg;
    s.LinuxUsername = "c" + std::to_string(i);
    s.MainDomain = name;
    subs.push_back(s);
    models::Site site;
    site.CustomerID = id;
    site.LinuxUsername = s.LinuxUsername;
    site.Domain = name;
    site.DocumentRoot = "public";
    sites.push_back(site);
    models::Domain dm;
    dm.CustomerID = id;
    dm.Name = name;
    domains.push_back(dm);
    models::Database db;
    db.CustomerID = id;
    db.Name = "db_c" + std::to_string(i);
    db.DBUser = db.Name;
    dbs.push_back(db);
  }
  // These four only refer to customers and the package, so their order among themselves is free.
  insertChunked(d, subs);
  insertChunked(d, sites);
  insertChunked(d, domains);
  insertChunked(d, dbs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  // Blocked before the program starts its serving thread, because new threads inherit the mask and
  // the signal must stay pending for sigwait below. A signal sent during seeding therefore takes
  // effect only once the server is up.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto cfg = Load();
  // The comma expression prints the message and then yields 1 as the exit status.
  if (!cfg) return std::fprintf(stderr, "%s\n", cfg.error().msg.c_str()), 1;
  auto pool = db::connectDB(*cfg);
  if (!pool) return std::fprintf(stderr, "%s\n", pool.error().msg.c_str()), 1;
  db::Options opts;
  opts.quiet = true;
  opts.onStatement = [](std::string_view) { statements.fetch_add(1); };
  db::DB database(*pool, opts);
  if (auto s = models::Migrate(database); !s) return std::fprintf(stderr, "%s\n", s.error().msg.c_str()), 1;

  // Ends the program at the first failed insert, since later rows use the ids of earlier ones.
  auto must = [](Status s) {
    if (!s) std::fprintf(stderr, "seed: %s\n", s.error().msg.c_str()), std::exit(1);
  };
  models::User admin;
  admin.Email = "bench-admin@example.com";
  admin.Role = "admin";
  must(database.insert(admin));
  models::Package pkg;
  pkg.Name = "bench";
  must(database.insert(pkg));
  std::vector<models::User> resellerUsers(1000);
  for (std::size_t i = 0; i < resellerUsers.size(); ++i) {
    resellerUsers[i].Email = "r" + std::to_string(i) + "@bench.example";
    resellerUsers[i].Role = "reseller";
    resellerUsers[i].Password = "x";
  }
  insertChunked(database, resellerUsers);
  std::vector<models::Reseller> resellers(resellerUsers.size());
  for (std::size_t i = 0; i < resellers.size(); ++i) {
    resellers[i].UserID = resellerUsers[i].ID;
    resellers[i].FirstName = "Reseller";
    resellers[i].LastName = std::to_string(i);
    resellers[i].Email = resellerUsers[i].Email;
  }
  insertChunked(database, resellers);
  // The small seed already has more rows than the 200 a page asks for, 300 customers and 1,000
  // resellers. The later comparison thus changes the size of the tables, not of the page.
  seedCustomers(database, resellers, pkg.ID, 0, 300);

  // Needs the id that the insert above gave the administrator.
  auto adminToken = handlers::generateToken(database, cfg->JWTSecret, admin);
  if (!adminToken) return std::fprintf(stderr, "token\n"), 1;

  middleware::SetAPIKeyDB(database);
  auto w = app::buildWiring(*cfg, database);
  if (!w) return std::fprintf(stderr, "%s\n", w.error().msg.c_str()), 1;
  auto engine = std::make_shared<http::Engine>();
  if (auto s = http::installGlobalLayers(*engine, {"http://localhost:3000"}); !s) return 1;
  engine->GET("/health", http::healthHandler);
  app::RouteTable table(engine->Group("/api/v1"), app::guardChains(cfg->JWTSecret, database));
  app::registerRouteTable(table, **w);

  struct Scenario {
    std::string target;
    long small = 0;
  } scenarios[] = {{"/api/v1/admin/customers?per_page=200"}, {"/api/v1/admin/resellers?per_page=200"}};
  // The first request of each fills the guards' setting caches.
  for (auto& s : scenarios) countStatements(*engine, s.target, *adminToken);
  // Second pass, now with the caches filled, so that the one-time lookups do not inflate the small
  // figure.
  for (auto& s : scenarios) s.small = countStatements(*engine, s.target, *adminToken);

  // Starts at 300 so that no customer is seeded twice. The total becomes 100,000, which is 100 for
  // each reseller.
  seedCustomers(database, resellers, pkg.ID, 300, 100000);
  if (auto r = database.exec("VACUUM ANALYZE"); !r) return std::fprintf(stderr, "%s\n", r.error().msg.c_str()), 1;

  // Only prints the two counts; equal numbers mean the cost of a page does not grow with the
  // table. The exit status does not depend on them.
  for (auto& s : scenarios)
    std::printf("statements %s small=%ld large=%ld\n", s.target.c_str(), s.small,
                countStatements(*engine, s.target, *adminToken));
  std::printf("admin_token=%s\n", adminToken->c_str());
  // Output to a pipe or file is buffered, and the program now waits for a signal. Without the
  // flush, a script reading the token could wait for it indefinitely.
  std::fflush(stdout);

  http::ServerOptions sopts;
  sopts.addr = std::string("127.0.0.1:") + argv[1];
  // The handler holds its own shared pointer, so the engine lives at least as long as the server
  // can call it.
  http::Server server(sopts, [engine](http::Request& r, http::ResponseWriter& rw) { engine->Serve(r, rw); });
  // Listening happens before the thread starts, so a port that is taken ends the program with a
  // message.
  if (auto s = server.listen(); !s) return std::fprintf(stderr, "%s\n", s.error().msg.c_str()), 1;
  // Serving gets a thread of its own because the main thread blocks in sigwait.
  std::thread serving([&] { (void)server.serve(); });
  int sig = 0;
  sigwait(&stop, &sig);
  (void)server.shutdown(std::chrono::seconds(5));
  // Joined after the shutdown, which ends serve; destroying a thread that is still joinable would
  // terminate the program.
  serving.join();
  return 0;
}
