// Administrators' domain list at scale: 100,000 domains of 1,000 customers (four in five
// bound to one of 20,000 sites, one in ten with a mail server), one page of 50 with a
// search and a sort, called in-process (handler only, no guards). Reports p50 and p99 per
// scenario and the SQL statements one list sends (two: a count and the joined page). The
// goal (p99 under 20 ms) is judged on the searches that pick out a few domains or a
// customer; a search matching an eighth of all domains and the unsearched first page are
// shown beside them.
// Usage: hostdeck-bench-domains [domains] [runs]   (database from DB_*, as the server reads it)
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
#include "handlers/domain/domain.hpp"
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

// Names as customers pick them ("baeckerei-hamburg-17.de").
std::string domainBenchName(int i) {
  static const char* kTrade[] = {"baeckerei", "autohaus", "praxis", "kanzlei", "hotel", "reisen", "elektro", "garten",
                                 "friseur", "moebel", "sport", "optik", "dental", "bau", "immobilien", "kaffee",
                                 "blumen", "fahrrad", "physio", "musik", "foto", "druck", "schreinerei", "weingut",
                                 "tierarzt", "apotheke", "yoga", "catering", "spedition", "malerei", "it", "mode"};
  static const char* kPlace[] = {"hamburg", "berlin", "koeln", "muenchen", "bremen", "dresden", "leipzig", "essen",
                                 "bonn", "kiel", "ulm", "trier", "mainz", "passau", "jena", "gotha", "lindau",
                                 "emden", "husum", "aurich", "fulda", "giessen", "hagen", "siegen", "witten",
                                 "minden", "celle", "goslar", "wismar", "zwickau", "plauen", "coburg"};
  static const char* kEnd[] = {"de", "com", "net", "eu", "shop"};
  int trade = i % 32, place = (i / 32) % 32, n = i / 1024;
  return fmt::format("{}-{}{}.{}", kTrade[trade], kPlace[place], n ? fmt::format("-{}", n) : "", kEnd[i % 5]);
}

}  // namespace

int main(int argc, char** argv) {
  int domains = argc > 1 ? std::atoi(argv[1]) : 100000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  const int customers = 1000;
  const int sites = 20000;

  std::atomic<int> statements{0};
  db::DB database = openCountingDB(statements, "TRUNCATE domains, sites, customers, servers RESTART IDENTITY CASCADE");

  std::printf("seeding %d customers, %d sites and %d domains...\n", customers, sites, domains);
  static const char* kLast[] = {"Schmidt", "Meyer", "Weber", "Wagner", "Becker", "Hoffmann", "Koch", "Richter"};
  std::vector<models::Customer> custs;
  for (int i = 0; i < customers; ++i) {
    models::Customer c;
    c.UserID = static_cast<std::uint64_t>(i + 1);
    c.FirstName = fmt::format("Kunde{}", i);
    c.LastName = fmt::format("{}{}", kLast[i % 8], i);
    c.Email = fmt::format("kunde{}@example.com", i);
    custs.push_back(std::move(c));
  }
  insertChunked(database, custs);
  std::vector<models::Server> servers(2);
  servers[0].Name = "web1";
  servers[0].Hostname = "web1.example";
  servers[1].Name = "mail1";
  servers[1].Hostname = "mail1.example";
  insertChunked(database, servers);
  std::vector<models::Site> siteRows;
  for (int i = 0; i < sites; ++i) {
    models::Site s;
    s.CustomerID = static_cast<std::uint64_t>(i % customers + 1);
    s.ServerID = 1;
    s.LinuxUsername = fmt::format("web_{}_{:06}", s.CustomerID, i);
    s.Domain = fmt::format("site{}.example", i);
    s.DocumentRoot = "public_html";
    siteRows.push_back(std::move(s));
  }
  insertChunked(database, siteRows);
  std::vector<models::Domain> rows;
  for (int i = 0; i < domains; ++i) {
    models::Domain d;
    d.CustomerID = static_cast<std::uint64_t>(i % customers + 1);
    d.Name = domainBenchName(i);
    if (i % 5 != 4) d.SiteID = static_cast<std::uint64_t>(i % sites + 1);
    if (i % 10 == 0) d.MailServerID = 2;
    rows.push_back(std::move(d));
    if (rows.size() == 5000) {
      insertChunked(database, rows);
      rows.clear();
    }
  }
  if (!rows.empty()) insertChunked(database, rows);
  (void)database.exec("VACUUM ANALYZE");  // as autovacuum leaves a table in use

  handlers::DomainHandler h(database, agent::NewResolver(database, agent::NewPool(), crypto::DeriveKey("bench")));
  auto once = [&](const std::string& query, int& stmts) {
    http::Request req;
    req.method = "GET";
    req.target = "/api/v1/admin/domains?" + query;
    req.path = "/api/v1/admin/domains";
    req.query = query;
    AnswerSink sink;
    http::Context c(req, sink);
    int before = statements.load();
    auto t0 = Steady::now();
    h.AdminList(c);
    auto took = Steady::now() - t0;
    stmts = statements.load() - before;
    if (sink.status != 200) std::fprintf(stderr, "list answered %d\n", sink.status);
    return took;
  };

  struct Scenario {
    std::string name, query;
    bool goal;
  };
  const std::vector<Scenario> scenarios{
      {"domain search, sort by name desc", "per_page=50&search=optik-passau-4&sort=name&order=desc", true},
      {"customer name search, sort by id", "per_page=50&page=2&search=Weber42&sort=id", true},
      {"e-mail search, sort by created_at", "per_page=50&search=kunde77%40&sort=created_at&order=desc", true},
      {"customer filter, sort by name", "per_page=50&customer_id=17&sort=name", true},
      {"broad search (12.5 %), sort by name", "per_page=50&search=Weber&sort=name", false},
      {"no search, default sort", "per_page=50", false},
  };
  double worst = 0;
  int stmts = 0;
  for (const auto& sc : scenarios) {
    for (int i = 0; i < 5; ++i) once(sc.query, stmts);
    std::vector<double> lat;
    for (int i = 0; i < runs; ++i) lat.push_back(ms(once(sc.query, stmts)));
    double p99 = percentile(lat, 0.99);
    if (sc.goal) worst = std::max(worst, p99);
    std::printf("%-40s p50 %7.2f ms   p99 %7.2f ms   statements %d\n", sc.name.c_str(), percentile(lat, 0.5), p99,
                stmts);
  }
  std::printf("%-40s %7.2f ms   (goal < 20 ms)\n", "worst p99 of the searches", worst);
  return 0;
}
