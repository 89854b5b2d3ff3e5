// Administrators' site list at scale: 100,000 sites of 1,000 customers, one page of 50 with
// a search and a sort, called in-process (handler only, no guards). Reports p50 and p99 per
// scenario and the SQL statements one list sends. The goal (p99 under 20 ms) is judged on
// the searches that pick out a few domains or a customer; a search that matches an eighth
// of all sites and the unsearched first page are shown beside them.
// Usage: hostdeck-bench-sites [sites] [runs]   (database from DB_*, as the server reads it)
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
#include "handlers/site/site.hpp"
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



// Domains as customers pick them: two words of a trade and a place, a number on repeats,
// one of a few endings ("baeckerei-hamburg-17.de").
std::string siteBenchDomain(int i) {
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

int die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int sites = argc > 1 ? std::atoi(argv[1]) : 100000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  const int customers = 1000;

  std::atomic<int> statements{0};
  db::DB database = openCountingDB(statements, "TRUNCATE sites, customers, servers RESTART IDENTITY");

  std::printf("seeding %d customers and %d sites...\n", customers, sites);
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
  if (auto s = database.insertAll(custs); !s) return die("customers", s.error());
  models::Server srv;
  srv.Name = "web1";
  srv.Hostname = "web1.example";
  if (auto s = database.insert(srv); !s) return die("server", s.error());
  std::vector<models::Site> rows;
  for (int i = 0; i < sites; ++i) {
    models::Site s;
    s.CustomerID = static_cast<std::uint64_t>(i % customers + 1);
    s.ServerID = 1;
    s.LinuxUsername = fmt::format("web_{}_{:06}", s.CustomerID, i);
    s.Domain = siteBenchDomain(i);
    s.DocumentRoot = "public_html";
    rows.push_back(std::move(s));
    if (rows.size() == 1000) {
      if (auto st = database.insertAll(rows); !st) return die("insert", st.error());
      rows.clear();
    }
  }
  if (!rows.empty())
    if (auto st = database.insertAll(rows); !st) return die("insert", st.error());
  (void)database.exec("VACUUM ANALYZE");  // as autovacuum leaves a table in use

  handlers::SiteHandler h(database, agent::NewResolver(database, agent::NewPool(), crypto::DeriveKey("bench")));
  auto once = [&](const std::string& query, int& stmts) {
    http::Request req;
    req.method = "GET";
    req.target = "/api/v1/admin/sites?" + query;
    req.path = "/api/v1/admin/sites";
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

  // The goal holds for searches that pick out a customer or a few domains; the last two
  // lines show a search matching an eighth of all sites and the unsearched first page.
  struct Scenario {
    std::string name, query;
    bool goal;
  };
  const std::vector<Scenario> scenarios{
      {"domain search, sort by domain desc", "per_page=50&search=optik-passau-4&sort=domain&order=desc", true},
      {"customer name search, sort by id", "per_page=50&page=2&search=Weber42&sort=id", true},
      {"e-mail search, default sort", "per_page=50&search=kunde77%40", true},
      {"broad search (12.5 %), sort by domain", "per_page=50&search=Weber&sort=domain", false},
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
