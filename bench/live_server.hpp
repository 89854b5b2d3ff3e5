// What the benchmarks of the whole server over loopback share: the server as main builds it
// (route table, guards, HTTP_WORKERS workers, admission of 5, the callers' limits and the
// servers' shares cut from them as main cuts them), timed requests, a
// customer with a login, a package that grants every create, a subscription and a site, and
// the figures' arithmetic. A failure ends the program.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/server_bound.hpp"
#include "app/guard_chains.hpp"
#include "app/route_table.hpp"
#include "app/wiring.hpp"
#include "core/config.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "handlers/auth/tokens.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "middleware/auth.hpp"
#include "middleware/caller_limit.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"
#include "models/sites.hpp"
#include "services/http_client.hpp"

namespace hd::bench {

using Ms = std::chrono::milliseconds;

[[noreturn]] inline void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.msg.c_str());
  std::exit(1);
}

// The configured database (DB_*), migrated, its layer's own lines off.
inline db::DB migratedDB(const Config& cfg) {
  auto pool = db::connectDB(cfg);
  if (!pool) die("connect", pool.error());
  db::Options opts;
  opts.quiet = true;
  db::DB db(*pool, opts);
  if (auto s = models::Migrate(db); !s) die("migrate", s.error());
  return db;
}

struct Timed {
  int status = 0;  // 0: no answer
  Ms took{};
};

// The server over loopback, serving until the object ends.
class LiveServer {
 public:
  LiveServer(const Config& cfg, db::DB& db) {
    middleware::SetAPIKeyDB(db);  // the guard's handle, as the start-up sets it
    auto wired = app::buildWiring(cfg, db);
    if (!wired) die("wiring", wired.error());
    wiring_ = *wired;
    engine_ = std::make_shared<http::Engine>();
    app::RouteTable table(engine_->Group("/api/v1"), app::guardChains(cfg.JWTSecret, db));
    app::registerRouteTable(table, **wired);
    http::ServerOptions so;
    so.addr = "127.0.0.1:0";
    so.maxWorkers = static_cast<std::size_t>(cfg.HTTPWorkers);
    so.maxActiveRequests = 5;
    middleware::setCallerRequestLimit(middleware::callerRequestShare(so.maxWorkers));
    middleware::setCallerFamilyLimit(middleware::callerFamilyShare(so.maxWorkers));
    auto limits = agent::serverLimits();
    limits.requestCalls = agent::serverRequestShare(so.maxWorkers);
    limits.requestBudget = agent::serverRequestBudget(so.maxWorkers);
    limits.slowCalls = agent::serverSlowCalls(so.maxWorkers);
    agent::setServerLimits(limits);
    http::useBodyRules(so, engine_);
    server_ = std::make_unique<http::Server>(so, [e = engine_](http::Request& q, http::ResponseWriter& w) { e->Serve(q, w); });
    if (auto s = server_->listen(); !s) die("listen", s.error());
    serving_ = std::thread([s = server_.get()] { (void)s->serve(); });
  }
  ~LiveServer() {
    (void)server_->shutdown(std::chrono::seconds(5));
    serving_.join();
  }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  unsigned short port() const { return server_->port(); }
  // The objects main would build (no periodic workers: a benchmark runs the passes it needs).
  const std::shared_ptr<app::Wiring>& wiring() const { return wiring_; }

  Timed send(const std::string& token, std::string method, const std::string& target, std::string body = {},
             std::chrono::seconds timeout = std::chrono::seconds(180)) const {
    services::HTTPCallOptions o;
    o.timeout = timeout;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    const auto start = std::chrono::steady_clock::now();
    auto r = services::HTTPClient(o).Do({.method = std::move(method),
                                         .url = fmt::format("http://127.0.0.1:{}{}", server_->port(), target),
                                         .headers = std::move(headers),
                                         .body = std::move(body)});
    return {r ? r->status : 0, std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start)};
  }

 private:
  std::shared_ptr<app::Wiring> wiring_;
  std::shared_ptr<http::Engine> engine_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

struct BenchTenant {
  std::uint64_t userID = 0, customerID = 0, subscriptionID = 0, siteID = 0;
  std::string token, linuxUser, email;
};

inline models::User benchUser(db::DB& db, std::string_view role, int n) {
  models::User u;
  u.Email = fmt::format("{}{}@bench.example", role, n);
  u.Role = std::string(role);
  u.Active = true;
  u.Language = "en";
  if (auto s = db.insert(u); !s) die("user", s.error());
  return u;
}

inline std::string benchToken(db::DB& db, const std::string& secret, const models::User& u) {
  auto t = handlers::generateToken(db, secret, u);
  if (!t) die("token", t.error());
  return *t;
}

// Customer number `n` on `serverID`, its package granting every create, with a site when
// `withSite`.
inline BenchTenant benchTenant(db::DB& db, const std::string& secret, std::uint64_t serverID, int n, bool withSite) {
  BenchTenant t;
  auto u = benchUser(db, "customer", n);
  models::Customer c;
  c.UserID = u.ID;
  c.Email = u.Email;
  c.FirstName = "Bench";
  c.LastName = fmt::format("Kunde{}", n);
  if (auto s = db.insert(c); !s) die("customer", s.error());
  models::Package p;
  p.Name = fmt::format("bench{}", n);
  p.PermCreateDomains = p.PermCreateSubdomains = p.PermCreateDatabases = p.PermCreateMailboxes = true;
  p.PermCreateFTP = p.PermCreateCronjobs = p.PermManageDNS = p.PermCreateDomainAliases = true;
  p.PermWordPressToolkit = true;
  if (auto s = db.insert(p); !s) die("package", s.error());
  models::Subscription sub;
  sub.CustomerID = c.ID;
  sub.PackageID = p.ID;
  sub.ServerID = serverID;
  sub.LinuxUsername = fmt::format("benchweb{}", n);
  sub.MainDomain = fmt::format("benchmain{}.example", n);
  if (auto s = db.insert(sub); !s) die("subscription", s.error());
  t.userID = u.ID;
  t.customerID = c.ID;
  t.subscriptionID = sub.ID;
  if (withSite) {
    models::Site site;
    site.CustomerID = c.ID;
    site.SubscriptionID = sub.ID;
    site.ServerID = serverID;
    site.LinuxUsername = fmt::format("benchsite{}", n);
    site.Domain = site.LinuxUsername + ".example";
    if (auto s = db.insert(site); !s) die("site", s.error());
    t.siteID = site.ID;
    t.linuxUser = site.LinuxUsername;
  }
  t.token = benchToken(db, secret, u);
  t.email = u.Email;
  return t;
}

// The `p` quantile (0 to 1) of `v`, nearest rank.
inline Ms pct(std::vector<Ms> v, double p) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// " 3x201 1x503": how many answers of each status.
inline std::string answers(const std::map<int, int>& m) {
  std::string s;
  for (const auto& [status, count] : m) s += fmt::format(" {}x{}", count, status);
  return s;
}

}  // namespace hd::bench
