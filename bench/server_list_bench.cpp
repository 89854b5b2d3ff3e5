// The administrators' server list at scale: 500 server rows (a metrics row for every
// fifth, sites spread over them) whose agents are fake agents on 127.0.0.2, one of them
// hung. Reports the statements one listing sends (fixed, whatever the server count), the
// latency with every agent answering, and with the hung one: the answer must come within
// the 3-second agent deadline plus 0.1 s, every other agent reachable.
// Usage: hostdeck-bench-servers [servers] [runs]   (database from DB_*)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "fake-agent/fake_agent.hpp"
#include "handlers/settings/settings.hpp"
#include "http/router.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"

namespace {

using namespace hd;
using Steady = std::chrono::steady_clock;

// Prints and returns 1 without ending the process, so main leaves through its own return and its
// locals are destroyed.
int serversDie(const std::string& what, const std::string& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.c_str());
  return 1;
}

// What one listing showed: `statements` counts those sent while it ran, `reachable` the items so
// marked among `items`.
struct serversListing {
  int status = 0;
  int statements = 0;
  double ms = 0;
  int reachable = 0;
  std::size_t items = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int servers = argc > 1 ? std::atoi(argv[1]) : 500;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;

  auto cfg = Load();
  if (!cfg) return serversDie("config", cfg.error().msg);
  // Declared before the database whose callback refers to it, so it outlives that. It runs on
  // through seeding; listing() works with differences.
  std::atomic<int> statements{0};
  db::Options opts;
  opts.quiet = true;
  opts.onStatement = [&](std::string_view) { statements.fetch_add(1); };
  auto pool = db::connectDB(*cfg);
  if (!pool) return serversDie("connect", pool.error().msg);
  db::DB database(*pool, opts);
  if (auto s = models::Migrate(database); !s) return serversDie("migrate", s.error().msg);
  // Empties these tables and, by CASCADE, those that reference them, so the configured database
  // must be one whose rows can go. Restarting the ids at 1 is what the sites insert below counts
  // on.
  if (auto r = database.exec("TRUNCATE servers, sites, server_metrics RESTART IDENTITY CASCADE"); !r)
    return serversDie("truncate", r.error().msg);

  // Two agents stand for all servers: `fine` behind every row but one, `hung` behind that one.
  // Both answer normally until the last listing.
  auto fine = fake::FakeAgent::start({.host = "127.0.0.2", .token = "bench", .threads = 16});
  auto hung = fake::FakeAgent::start({.host = "127.0.0.2", .token = "bench", .threads = 2});
  if (!fine || !hung) return serversDie("fake agent", "did not start");
  const crypto::Key key = crypto::DeriveKey(cfg->JWTSecret);
  // Sealed with the key that the resolver and the handler are given below; the plain text must be
  // the token both agents were started with.
  const std::string sealed = crypto::Encrypt(key, "bench").value();

  std::printf("seeding %d servers...\n", servers);
  std::vector<models::Server> rows;
  for (int i = 0; i < servers; ++i) {
    models::Server s;
    s.Name = fmt::format("srv-{:03}", i);
    s.Hostname = s.Name + ".example";
    // The hung agent sits in the middle, so servers after it must not wait for it.
    const auto& agent = i == servers / 2 ? **hung : **fine;
    // Address and fingerprint must come from the same agent, as each row describes one endpoint.
    s.AgentURL = agent.baseURL();
    s.AgentTLSFingerprint = agent.fingerprint();
    s.AgentToken = sealed;
    s.Roles = "web";
    rows.push_back(std::move(s));
  }
  // Must come before the metrics, which take the servers' ids from these rows.
  bench::insertChunked(database, rows);
  std::vector<models::ServerMetrics> metrics;
  for (const auto& s : rows)
    if (s.ID % 5 == 0) {
      // Ids 5, 10 and so on get a row: 100 of 500 servers. The others have none, so the listing
      // meets both cases.
      models::ServerMetrics m;
      m.ServerID = s.ID;
      m.CPUUsagePct = 12;
      metrics.push_back(m);
    }
  bench::insertChunked(database, metrics);
  // Twenty sites per server, their ids wrapping within 1..servers: with 500 servers, site 499 goes
  // to server 500 and site 500 to server 1.
  if (auto r = database.exec(fmt::format(
          "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain, document_root) "
          "SELECT 0, 0, 1 + (g % {0}), 'u' || g, 'site' || g || '.example', 'public_html' "
          "FROM generate_series(1, {1}) g",
          servers, servers * 20));
      !r)
    return serversDie("sites", r.error().msg);

  auto resolver = agent::NewResolver(database, agent::NewPool(), key);
  auto handler = std::make_shared<handlers::SettingsHandler>(database, "", key);
  handler->SetResolver(resolver);
  // The engine has just this route, with no layers or guards added, so the figures are those of
  // the handler and what it calls.
  http::Engine engine;
  engine.GET("/servers", [handler](http::Context& c) { handler->ListServers(c); });

  // Sends one request through the engine in this process, with no client socket, and reads the
  // figures off the collected answer.
  auto listing = [&] {
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/servers";
    req.remoteAddr = "192.0.2.1";
    bench::AnswerSink sink;
    // The difference is this listing's own count only while nothing else uses `database`, so
    // listings run one after another.
    const int before = statements.load();
    const auto t0 = Steady::now();
    engine.Serve(req, sink);
    serversListing out;
    // Taken before the body is parsed, so the bench's own JSON work stays out of the latency.
    out.ms = bench::ms(Steady::now() - t0);
    out.statements = statements.load() - before;
    out.status = sink.status;
    auto v = boost::json::parse(sink.body);
    const auto& items = v.at("data").as_array();
    out.items = items.size();
    for (const auto& it : items) out.reachable += it.at("reachable").as_bool() ? 1 : 0;
    return out;
  };

  std::vector<double> lat;
  serversListing last;
  // Each run replaces `last`, so the counts printed below, and the statement count the final check
  // compares with, are those of the final run; the latencies are kept from all.
  for (int i = 0; i < runs; ++i) {
    last = listing();
    if (last.status != 200) return serversDie("list", fmt::format("status {}", last.status));
    lat.push_back(last.ms);
  }
  std::printf("all agents answering: %zu servers, %d reachable, %d statements per listing\n", last.items,
              last.reachable, last.statements);
  std::printf("p50 %.1f ms  p99 %.1f ms\n", bench::percentile(lat, 0.5), bench::percentile(lat, 0.99));

  (*hung)->script("GET", "/health", fake::Reply::data(boost::json::object{{"version", "x"}}).after(std::chrono::seconds(10)));
  // The hung agent's health answer now takes 10 s, which cannot arrive within 3100 ms: the listing
  // meets the goal only by giving up on that server.
  auto withHung = listing();
  std::printf("one agent hung: %.0f ms, %d of %zu reachable, %d statements (goal: within 3100 ms, all others reachable)\n",
              withHung.ms, withHung.reachable, withHung.items, withHung.statements);
  // All three must hold: the time, every server but the hung one reachable (499 of 500), and the
  // same number of statements as with all agents answering, so a hung agent may cost no extra
  // query.
  const bool ok = withHung.ms <= 3100 && withHung.reachable == servers - 1 && withHung.statements == last.statements;
  return ok ? 0 : 2;
}
