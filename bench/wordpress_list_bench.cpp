// Administrators' WordPress list at scale: 100,000 installations on 100,000 sites of 1,000
// customers, pages of 200 called in-process (handler only, no guards). Reports p50 and p99
// per scenario and the SQL statements one page sends (goal: p99 under 30 ms, two
// statements). Every row is counted already and the server is inactive, so the refreshes a
// list starts afterwards neither call an agent nor touch the counted statements.
// Usage: hostdeck-bench-wordpress [installations] [runs]   (database from DB_*)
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
#include "core/worker_pool.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "handlers/wordpress/wordpress.hpp"
#include "http/context.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"
#include "models/sites.hpp"
#include "bench_util.hpp"

namespace {

using namespace hd;
using namespace hd::bench;
using Steady = std::chrono::steady_clock;

// Gives back 1 so that main can report and leave in one expression; returning, unlike std::exit,
// still destroys main's handles.
int wpBenchDie(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.msg.c_str());
  return 1;
}

// Empties the buffer even when the insert failed, so the vector can be filled again at once. An
// empty buffer sends nothing, which matters for the last flush after a seed that divides evenly by
// 1000.
template <class R>
Status wpBenchFlush(db::DB& d, std::vector<R>& rows) {
  if (rows.empty()) return ok();
  auto st = d.insertAll(rows);
  rows.clear();
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  const int installs = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  const int customers = 1000;

  // Declared before the handle that counts into it, so it outlives that handle.
  std::atomic<int> statements{0};
  // Restarting the identities is what lets the seed compute ids instead of reading them back:
  // customers become 1 to 1000, the one server 1, sites 1 to `installs`. The statement empties
  // these tables, so DB_* must name a database kept for benchmarks.
  db::DB database = openCountingDB(
      statements, "TRUNCATE wordpress_installations, sites, customers, servers RESTART IDENTITY");

  std::printf("seeding %d customers, %d sites and installations...\n", customers, installs);
  std::vector<models::Customer> custs;
  for (int i = 0; i < customers; ++i) {
    models::Customer c;
    c.UserID = static_cast<std::uint64_t>(i + 1);
    c.FirstName = fmt::format("Kunde{}", i);
    c.LastName = fmt::format("Nachname{}", i);
    c.Email = fmt::format("kunde{}@example.com", i);
    custs.push_back(std::move(c));
  }
  if (auto s = database.insertAll(custs); !s) return wpBenchDie("customers", s.error());
  models::Server srv;
  srv.Name = "web1";
  srv.Hostname = "web1.example";
  srv.Active = false;
  if (auto s = database.insert(srv); !s) return wpBenchDie("server", s.error());
  std::vector<models::Site> sites;
  std::vector<models::WordPressInstallation> wps;
  static const char* kVersions[] = {"6.4.3", "6.5.2", "6.3.1", "6.6", "5.9.8"};
  // Row i = 1234 belongs to customer 235, names site 1235, runs version 5.9.8 (1234 % 5 = 4) and
  // is titled "Blog 1234".
  for (int i = 0; i < installs; ++i) {
    models::Site s;
    s.CustomerID = static_cast<std::uint64_t>(i % customers + 1);
    s.ServerID = 1;
    s.LinuxUsername = fmt::format("web_{:06}", i);
    s.Domain = fmt::format("blog-{}.example", i);
    sites.push_back(std::move(s));
    models::WordPressInstallation w;
    // Holds because sites are inserted in loop order into a table whose ids start at 1; another
    // insert into sites before this loop would shift every pairing.
    w.SiteID = static_cast<std::uint64_t>(i + 1);
    w.CustomerID = static_cast<std::uint64_t>(i % customers + 1);
    w.AdminUser = "wpadmin";
    w.WPVersion = kVersions[i % 5];
    w.SiteTitle = fmt::format("Blog {}", i);
    w.PluginCount = 3;
    w.ThemeCount = 2;
    wps.push_back(std::move(w));
    // Both buffers grow by one a round, so the size of one speaks for both. Sites go first, so
    // that the ids the installations name exist by then.
    if (sites.size() == 1000) {
      if (auto st = wpBenchFlush(database, sites); !st) return wpBenchDie("sites", st.error());
      if (auto st = wpBenchFlush(database, wps); !st) return wpBenchDie("installations", st.error());
    }
  }
  // The rest below 1000 rows; with the default 100,000 both buffers are already empty here.
  if (auto st = wpBenchFlush(database, sites); !st) return wpBenchDie("sites", st.error());
  if (auto st = wpBenchFlush(database, wps); !st) return wpBenchDie("installations", st.error());
  (void)database.exec("VACUUM ANALYZE");

  // The resolver reads servers through a handle of its own, outside the count.
  auto cfg = Load();
  auto pool = db::connectDB(*cfg);
  if (!pool) return wpBenchDie("connect", pool.error());
  db::Options quiet;
  quiet.quiet = true;
  db::DB resolverDB(*pool, quiet);
  // The list itself queries through the counting handle; handler and resolver get keys derived
  // from the same phrase.
  handlers::WordPressHandler h(database, agent::NewResolver(resolverDB, agent::NewPool(), crypto::DeriveKey("bench")),
                               crypto::DeriveKey("bench"));
  // Plays one request without a server: returns the handler's time and leaves its number of
  // statements in `stmts`. The count is a difference, so the seed's statements do not show.
  auto once = [&](const std::string& query, int& stmts) {
    http::Request req;
    req.method = "GET";
    req.target = "/api/v1/admin/wordpress?" + query;
    req.path = "/api/v1/admin/wordpress";
    req.query = query;
    AnswerSink sink;
    http::Context c(req, sink);
    int before = statements.load();
    auto t0 = Steady::now();
    h.AdminList(c);
    auto took = Steady::now() - t0;
    stmts = statements.load() - before;
    if (sink.status != 200) std::fprintf(stderr, "list answered %d\n", sink.status);
    // Work the list left in the background ends here, after time and count are taken, so it
    // neither adds to this sample nor competes with the next.
    backgroundPool().waitIdle();
    return took;
  };

  struct Scenario {
    std::string name, query;
  };
  // With 100,000 rows, page 250 lies in the middle (rows 49,801 to 50,000). Eleven domains contain
  // blog-4242 (4242 itself and 42420 to 42429), 11,111 contain blog-1, and every title contains
  // Blog.
  const std::vector<Scenario> scenarios{
      {"first page, default sort", "per_page=200"},
      {"page 250, sort by version desc", "per_page=200&page=250&sort=wp_version&order=desc"},
      {"search by domain, sort by id", "per_page=200&search=blog-4242&sort=id"},
      {"broad search (title), default sort", "per_page=200&search=Blog%201"},
      {"broad search (domain), default sort", "per_page=200&search=blog-1"},
      {"search matching every row", "per_page=200&search=Blog"},
  };
  double worst = 0;
  int stmts = 0;
  for (const auto& sc : scenarios) {
    // Five calls outside the sample, so that first-use costs do not land in the p99.
    for (int i = 0; i < 5; ++i) once(sc.query, stmts);
    std::vector<double> lat;
    for (int i = 0; i < runs; ++i) lat.push_back(ms(once(sc.query, stmts)));
    double p99 = percentile(lat, 0.99);
    worst = std::max(worst, p99);
    std::printf("%-40s p50 %7.2f ms   p99 %7.2f ms   statements %d\n", sc.name.c_str(), percentile(lat, 0.5), p99,
                stmts);
  }
  // The goal is printed for the reader, not enforced: the exit code stays 0 when it is missed.
  std::printf("%-40s %7.2f ms   (goal < 30 ms, 2 statements)\n", "worst p99", worst);
  return 0;
}
