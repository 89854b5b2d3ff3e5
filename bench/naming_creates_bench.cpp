// Naming creates beside many other owners' names: sites, domains, aliases, subdomains, zones
// and staging hosts of other customers and resellers' branding domains seeded to 1,000 and
// then to 100,000 rows per table, the server (a child
// process, as main starts it) over a fake agent, and for each size the p50/p99 of a domain,
// site, alias and zone create and a provisioning, and of the ownership question itself with
// its plan's sequential scans. Goals: each create at 100,000 within 1.5x of its time at
// 1,000; the question under 5 ms at 100,000 with no sequential scan of a name table.
// Usage: hostdeck-bench-naming SERVER-PROGRAM PORT [runs]   (database from DB_*)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "db/connect.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/register.hpp"
#include "handlers/auth/tokens.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"
#include "models/sites.hpp"
#include "services/http_client.hpp"
#include "services/name_ownership.hpp"
#include "bench_util.hpp"

using namespace hd;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Prints the cause and ends the process with exit code 1. As it never returns, the callers can use
// the value they checked on the next line without another branch.
[[noreturn]] void die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// Sends one request with the bearer token and returns its HTTP status, or -1 when there was no
// answer. `body` is filled only when an answer came, so after a -1 it still holds the text of an
// earlier call.
int call(const std::string& method, const std::string& url, const std::string& token, const std::string& json,
         std::string* body = nullptr) {
  services::HTTPCallOptions o;
  o.timeout = 0ms;
  auto r = services::HTTPClient().Do({.method = method,
                                       .url = url,
                                       .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                       .body = json},
                                      o);
  if (!r) return -1;
  if (body) *body = r->body;
  return r->status;
}

// The other owners' names: `to` rows in each table, named n<i>.o<i % 997>.example (customers
// 2..101), the rows from `from` on added.
void seed(db::DB& d, int from, int to) {
  // An empty range is a no-op. Otherwise `from` must be the number of rows already seeded, since
  // the names are made from i alone and a range run twice would repeat them.
  if (from >= to) return;
  // generate_series includes both ends, hence `to - 1`: seed(0, 1000) makes i = 0..999 and
  // seed(1000, 100000) carries on at 1000.
  const std::string range = fmt::format("generate_series({}, {}) AS i", from, to - 1);
  // An SQL expression, evaluated per row: i = 1000 gives n1000.o3.example, as 1000 % 997 is 3. The
  // loop further down builds the same name in C++, so the two have to change together.
  const std::string name = "'n' || i || '.o' || (i % 997) || '.example'";
  // i = 0 gives customer 2, i = 99 gives 101 and i = 100 gives 2 again. Id 1, the customer the
  // creates are timed for, never owns a seeded row, so every seeded name belongs to someone else.
  const std::string owner = "2 + i % 100";
  // Each site with its domain, the domain with an alias and a subdomain, as the routes leave
  // them (the lists and configuration read them by site and domain).
  const std::string statements[] = {
      fmt::format("WITH s AS (INSERT INTO sites (customer_id, subscription_id, server_id, linux_username, domain, "
                  "document_root, active, created_at, updated_at) SELECT {0}, 0, 1, 'u' || i, 'site-' || {1}, "
                  "'public_html', true, now(), now() FROM {2} RETURNING id, customer_id, substr(domain, 6) AS n), "
                  "d AS (INSERT INTO domains (customer_id, subscription_id, site_id, name, status, created_at, updated_at) "
                  "SELECT customer_id, 0, id, 'dom-' || n, 'active', now(), now() FROM s "
                  "RETURNING id, customer_id, site_id, substr(name, 5) AS n), "
                  "a AS (INSERT INTO domain_aliases (customer_id, subscription_id, domain_id, name, created_at, updated_at) "
                  "SELECT customer_id, 0, id, 'alias-' || n, now(), now() FROM d) "
                  "INSERT INTO subdomains (customer_id, subscription_id, domain_id, site_id, name, full_name, document_root, "
                  "php_version, active, created_at, updated_at) SELECT customer_id, 0, id, site_id, 'sub', 'sub-' || n, "
                  "'public_html/sub', '8.4', true, now(), now() FROM d",
                  owner, name, range),
      fmt::format("INSERT INTO dns_zones (customer_id, subscription_id, zone_name, kind, created_at, updated_at) "
                  "SELECT {}, 0, 'zone-' || {} || '.', 'Native', now(), now() FROM {}",
                  owner, name, range),
  };
  // The first statement chains its inserts through RETURNING: each step takes the new ids from the
  // one before and strips that step's prefix to get the bare name back. 'site-' is five characters
  // long, so substr(domain, 6) starts at the name, and 'dom-' is four, so substr(name, 5) does. A
  // changed prefix needs its offset changed too.
  for (const auto& sql : statements)
    if (auto r = d.exec(sql); !r) die("seed", r.error().msg);
  // The staging hosts and branding domains, through the records (their tables keep search
  // rows by triggers).
  std::vector<models::WordPressInstallation> wps;
  std::vector<models::JoomlaInstallation> jos;
  std::vector<models::Reseller> resellers;
  for (int i = from; i < to; ++i) {
    // The same name as the SQL expression above gives for this i, so the record tables and the
    // plain ones hold matching sets, told apart by their prefixes.
    const std::string n = fmt::format("n{}.o{}.example", i, i % 997);
    auto& wp = wps.emplace_back();
    // The same owner formula as in the SQL, giving 2..101.
    wp.CustomerID = static_cast<std::uint64_t>(2 + i % 100);
    wp.AdminUser = "a";
    wp.StagingDomain = "wpstage-" + n;
    auto& jo = jos.emplace_back();
    jo.CustomerID = wp.CustomerID;
    jo.AdminUser = "a";
    jo.StagingDomain = "jstage-" + n;
    auto& r = resellers.emplace_back();
    // One user id per reseller, starting far above the id of the single admin row that main
    // inserts.
    r.UserID = static_cast<std::uint64_t>(1000000 + i);
    r.Email = fmt::format("r{}@resellers.example", i);
    r.BrandingCustomDomain = "brand-" + n;
  }
  bench::insertChunked(d, wps);
  bench::insertChunked(d, jos);
  bench::insertChunked(d, resellers);
  // As autovacuum leaves a table after a bulk of inserts: statistics and the visibility map.
  if (auto r = d.exec("VACUUM ANALYZE sites, domains, domain_aliases, subdomains, dns_zones, wordpress_installations, "
                      "joomla_installations, resellers");
      !r)
    die("analyze", r.error().msg);
}

// Times in milliseconds.
struct Figures {
  double p50 = 0, p99 = 0;
};

Figures figures(const std::vector<double>& v) { return {bench::percentile(v, 0.5), bench::percentile(v, 0.99)}; }

// What measure() finds at one table size. main keeps one for the small and one for the large
// seeding and prints them side by side.
struct Phase {
  // Keyed by Route::name, which is also the row label in the report.
  std::map<std::string, Figures> creates;
  Figures question;
  double execution = 0;  // of the plan's EXPLAIN ANALYZE
  // Counts the sequential scans in the plan on whatever table, `servers` included.
  int seqScans = 0;
  int seededScans = 0;  // on a table seeded with names (all but the one server's row)
  // The scanned tables, each with a space before it, so the report can put "on" directly in front:
  // " servers" becomes "on servers".
  std::string seqScanned;
};

}  // namespace

// The order matters: migrate and empty the tables, insert the rows the server needs, start it,
// wait for its health answer, make the customer's own site and domain, and only then seed and
// measure. Exit code 0 means the run finished; a missed goal shows only as a note in the printed
// table.
int main(int argc, char** argv) {
  if (argc < 3) die("usage", "hostdeck-bench-naming SERVER-PROGRAM PORT [runs]");
  const std::string program = argv[1];
  const int port = std::atoi(argv[2]);
  const int runs = argc > 3 ? std::atoi(argv[3]) : 40;
  auto cfg = Load();
  if (!cfg) die("config", cfg.error().msg);
  db::Options dbo;
  dbo.quiet = true;
  auto pool = db::connectDB(*cfg);
  if (!pool) die("connect", pool.error().msg);
  db::DB database(*pool, dbo);
  if (auto s = models::Migrate(database); !s) die("migrate", s.error().msg);
  // Deletes whatever the configured database holds in these tables, so it needs a database kept
  // for benches. RESTART IDENTITY is what makes the customer inserted below get id 1, outside the
  // 2..101 of the seeded owners.
  if (auto r = database.exec("TRUNCATE users, customers, packages, subscriptions, sites, domains, domain_aliases, "
                             "subdomains, dns_zones, servers, ip_addresses, wordpress_installations, joomla_installations, "
                             "resellers RESTART IDENTITY CASCADE");
      !r)
    die("truncate", r.error().msg);

  auto agent = fake::FakeAgent::start({.token = "bench-agent", .threads = 4});
  if (!agent) die("fake agent", agent.error().msg);
  const auto key = crypto::DeriveKey(cfg->JWTSecret);
  models::Server server;
  // Fixed, because the seeded sites and the subscription below name server 1.
  server.ID = 1;
  server.Name = "bench";
  if (auto s = fake::registerServer(database, **agent, key, server); !s) die("server", s.error().msg);
  models::User admin;
  admin.Email = "bench-admin@example.com";
  admin.Password = "$2b$10$unusedunusedunusedunuseduunusedunusedunusedunusedunuse";
  admin.Role = "admin";
  if (auto s = database.insert(admin); !s) die("user", s.error().msg);
  models::Customer customer;  // id 1; the other owners are 2..101
  customer.UserID = admin.ID;
  customer.Email = "bench-customer@example.com";
  customer.FirstName = "Bench";
  if (auto s = database.insert(customer); !s) die("customer", s.error().msg);
  models::Package pkg;
  pkg.Name = "bench";
  if (auto s = database.insert(pkg); !s) die("package", s.error().msg);
  models::Subscription sub;
  sub.CustomerID = customer.ID;
  sub.PackageID = pkg.ID;
  sub.ServerID = 1;
  sub.LinuxUsername = "benchsub";
  if (auto s = database.insert(sub); !s) die("subscription", s.error().msg);
  // The token is made directly from the user row and the configured secret, so no login takes
  // place and the admin's password value is never used.
  auto token = handlers::generateToken(database, cfg->JWTSecret, admin);
  if (!token) die("token", token.error().msg);

  // The server, as main starts it.
  const std::string logPath = fmt::format("/tmp/hostdeck-bench-naming-{}.log", ::getpid());
  // Text still buffered in stdout would be copied into the child by fork and written a second time
  // when freopen flushes it there.
  std::fflush(stdout);
  // The child inherits this process's environment, including the database settings, and changes
  // only the port and APP_ENV in its own copy. The parent keeps the pid to stop the server at the
  // end.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("SERVER_PORT", std::to_string(port).c_str(), 1);
    ::setenv("APP_ENV", "production", 1);
    // stdout goes to the log file first and then stderr is pointed at the same descriptor, so both
    // streams end up in one file.
    std::FILE* out = std::freopen(logPath.c_str(), "w", stdout);
    if (out) ::dup2(::fileno(stdout), 2);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _Exit skips the destructors and exit handlers, which would
    // otherwise run in the child on its copies of the parent's database connections and agent.
    std::_Exit(127);
  }
  const std::string api = fmt::format("http://127.0.0.1:{}/api/v1", port);
  const std::string health = fmt::format("http://127.0.0.1:{}/health", port);
  // Up to 300 tries with 100 ms between them, so about 30 seconds for the start. Until the server
  // listens, call() gives -1, which counts as not ready just like a status other than 200.
  for (int i = 0; i < 300 && call("GET", health, "", "") != 200; ++i) std::this_thread::sleep_for(100ms);
  if (call("GET", health, "", "") != 200) die("server", "did not start; log in " + logPath);

  // The customer's site and domain that the aliases are made for.
  std::string body;
  // Made through the API, unlike the seeded sites, so the server does its own work for it. This
  // also shows that the token and the routes work before anything is timed.
  if (int st = call("POST", api + "/admin/sites", *token,
                    fmt::format(R"({{"customer_id":{},"domain":"own-site.example","php_version":"8.3"}})", customer.ID),
                    &body);
      st != 201)
    die("own site", fmt::format("{} {}", st, body));
  // The id is read back from the table by the domain name instead of being parsed from the JSON
  // answer.
  auto ownSite = database.first<models::Site>(db::where("domain = $1", "own-site.example"));
  if (!ownSite) die("own site", ownSite.error().msg);
  // Inserted as a row, without a request. Its id goes into the body of each timed alias create.
  models::Domain ownDomain;
  ownDomain.CustomerID = customer.ID;
  ownDomain.SiteID = ownSite->ID;
  ownDomain.Name = "own-domain.example";
  if (auto s = database.insert(ownDomain); !s) die("own domain", s.error().msg);

  // One timed create. `body` is a plain function pointer, so its lambdas can capture nothing and
  // get all ids as arguments. The three ids share one type: a swapped order would still compile.
  struct Route {
    std::string name, path;
    std::string (*body)(std::uint64_t customer, std::uint64_t pkg, std::uint64_t domain, const std::string& name);
  };
  // The position in this array goes into the created names (r0, r1, ...), which keeps the routes
  // from colliding with each other. In the bodies, doubled braces are fmt's escape for a literal
  // brace, and names are inserted without JSON escaping, which the generated ones don't need.
  const Route routes[] = {
      {"domain create", "/admin/domains",
       [](std::uint64_t c, std::uint64_t, std::uint64_t, const std::string& n) {
         return fmt::format(R"({{"customer_id":{},"name":"{}"}})", c, n);
       }},
      {"site create", "/admin/sites",
       [](std::uint64_t c, std::uint64_t, std::uint64_t, const std::string& n) {
         return fmt::format(R"({{"customer_id":{},"domain":"{}","php_version":"8.3"}})", c, n);
       }},
      {"alias create", "/admin/domain-aliases",
       [](std::uint64_t, std::uint64_t, std::uint64_t d, const std::string& n) {
         return fmt::format(R"({{"domain_id":{},"name":"{}"}})", d, n);
       }},
      {"zone create", "/admin/dns/zones",
       [](std::uint64_t c, std::uint64_t, std::uint64_t, const std::string& n) {
         return fmt::format(R"({{"customer_id":{},"zone_name":"{}"}})", c, n);
       }},
      {"provisioning", "/admin/subscriptions",
       [](std::uint64_t c, std::uint64_t p, std::uint64_t, const std::string& n) {
         return fmt::format(R"({{"customer_id":{},"package_id":{},"domain":"{}"}})", c, p, n);
       }},
  };

  // Times each route and then the ownership question on the tables as they stand. `size` seeds
  // nothing: it only goes into the names, so seed() must have brought the tables to that size
  // before.
  auto measure = [&](int size) {
    Phase ph;
    for (std::size_t k = 0; k < std::size(routes); ++k) {
      const auto& r = routes[k];
      std::vector<double> took;
      // i starts at -2, so with 40 runs 42 requests are sent and the first two aren't recorded.
      for (int i = -2; i < runs; ++i) {  // two to warm up
        // For size 1000, route 0 and i = -2 this gives b1000-r0-0.example. Created rows stay in
        // the tables, so size, route and run all have to be in the name or a later create would
        // meet one already taken.
        const std::string name = fmt::format("b{}-r{}-{}.example", size, k, i + 2);
        auto t0 = Steady::now();
        int st = call("POST", api + r.path, *token, r.body(customer.ID, pkg.ID, ownDomain.ID, name), &body);
        auto d = bench::ms(Steady::now() - t0);
        // Anything but 201 ends the bench, since the time of a refused create can't be compared
        // with that of a real one.
        if (st != 201) die(r.name, fmt::format("{} {}", st, body));
        if (i >= 0) took.push_back(d);
      }
      ph.creates[r.name] = figures(took);
    }
    // The question for a free name of the customer: every table read to the end of its range.
    std::vector<double> took;
    for (int i = -2; i < runs; ++i) {
      // Another name on each run, such as q0.free1000.example, and one that neither the seeding
      // nor the creates make.
      const std::string name = fmt::format("q{}.free{}.example", i + 2, size);
      auto t0 = Steady::now();
      auto held = services::heldAtOrBelowByOtherOwner(database, name, customer.ID);
      auto d = bench::ms(Steady::now() - t0);
      // Both an error and a "yes" end the run: a held name would mean the question was not timed
      // for the free name intended here.
      if (!held || *held) die("question", held ? "held" : held.error().msg);
      if (i >= 0) took.push_back(d);
    }
    ph.question = figures(took);
    // Asked for the name one label above the timed ones, free1000.example at size 1000.
    auto plan = services::heldAtOrBelowPlan(database, fmt::format("free{}.example", size), customer.ID);
    if (!plan) die("plan", plan.error().msg);
    std::size_t at = 0;
    while ((at = plan->find("Seq Scan on ", at)) != std::string::npos) {
      // 12 is the length of "Seq Scan on ", so `at` lands on the table name and the next search
      // starts behind this match. The text also matches inside "Parallel Seq Scan on ", so those
      // scans count too.
      at += 12;
      ++ph.seqScans;
      // The table name ends at the next space, which leaves out an alias and the cost figures
      // after it.
      const std::string table = plan->substr(at, plan->find(' ', at) - at);
      ph.seqScanned += " " + table;
      // `servers` holds the bench's one row, where a sequential scan says nothing about how the
      // question grows.
      if (table != "servers") ++ph.seededScans;
    }
    // 16 is the length of "Execution Time: ". atof stops at the unit, so "Execution Time: 0.412
    // ms" gives 0.412; without that line in the plan the figure stays 0.
    if (auto e = plan->find("Execution Time: "); e != std::string::npos) ph.execution = std::atof(plan->c_str() + e + 16);
    if (std::getenv("BENCH_PLAN")) std::printf("%s\n", plan->c_str());
    return ph;
  };

  std::printf("machine: %u cores, %d runs per figure\n", std::thread::hardware_concurrency(), runs);
  // The small figures must be taken before the second seeding, which adds i = 1000..99999 to the
  // same tables and doesn't start over.
  seed(database, 0, 1000);
  auto small = measure(1000);
  seed(database, 1000, 100000);
  auto large = measure(100000);

  std::printf("\n%-34s %19s %19s %8s\n", "p50 / p99 (ms)", "1,000 per table", "100,000 per table", "p50 x");
  for (const auto& r : routes) {
    const auto& a = small.creates[r.name];
    const auto& b = large.creates[r.name];
    // The goal compares medians only: with 8.0 ms at the small size, up to 12.0 ms at the large
    // one passes. The p99 is shown but not judged.
    std::printf("%-34s %8.1f / %8.1f %8.1f / %8.1f %7.2fx%s\n", r.name.c_str(), a.p50, a.p99, b.p50, b.p99,
                b.p50 / a.p50, b.p50 <= 1.5 * a.p50 ? "" : "   (goal: within 1.5x)");
  }
  // Judged on the p50 at the large size alone; the ratio is only information here.
  std::printf("%-34s %8.2f / %8.2f %8.2f / %8.2f %7.2fx%s\n", "ownership question", small.question.p50,
              small.question.p99, large.question.p50, large.question.p99, large.question.p50 / small.question.p50,
              large.question.p50 < 5 ? "" : "   (goal: p50 under 5 ms)");
  std::printf("%-34s %19.2f %19.2f\n", "  its plan's execution time", small.execution, large.execution);
  std::printf("%-34s %19d %19d   (%s)\n", "  its plan's sequential scans", small.seqScans, large.seqScans,
              large.seqScanned.empty() ? "none" : ("on" + large.seqScanned).c_str());
  // The count that the goal applies to. The row above may show scans while this one is 0, when
  // they were all on `servers`.
  std::printf("%-34s %19d %19d%s\n", "  of them on the seeded tables", small.seededScans, large.seededScans,
              large.seededScans == 0 ? "" : "   (goal: none)");

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  (*agent)->stop();
  // Only a finished run removes the log. After die() it stays in /tmp, where the server's output
  // can be read.
  std::remove(logPath.c_str());
  return 0;
}
