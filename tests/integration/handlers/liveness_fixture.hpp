// The server as production builds it (route table, guards, admission, a pool of production's
// size) over loopback, with fewer request workers so that a flood that held them would show;
// the liveness tests' requests, timed.
#pragma once
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/server_bound.hpp"
#include "app/guard_chains.hpp"
#include "app/route_table.hpp"
#include "app/wiring.hpp"
#include "db/connect.hpp"
#include "db/pool.hpp"
#include "handlers/installer/installer_tasks.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "integration/handlers/database/database_fixture.hpp"
#include "middleware/caller_limit.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"
#include "services/http_client.hpp"
#include "support/answer_log.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace hd::test::databases {

using namespace std::chrono_literals;

inline void grantAll(models::Package& p) {
  p.PermCreateDomains = p.PermCreateSubdomains = p.PermCreateDatabases = p.PermCreateMailboxes = true;
  p.PermCreateFTP = p.PermCreateCronjobs = p.PermManageDNS = p.PermCreateDomainAliases = true;
  p.PermWordPressToolkit = p.PermJoomlaToolkit = true;
}

struct Timed {
  int status = 0;
  std::chrono::milliseconds took{};
  std::string body;
  std::string retryAfter;
};

inline std::chrono::milliseconds percentile(std::vector<std::chrono::milliseconds> v, double p) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

class Liveness : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    // The server as production builds it, on a pool of production's size, but with fewer
    // workers, so that a flood that held them would show.
    auto pool = db::Pool::open(db::conninfo(testDBConfig(dbName())), db::kProcessPoolLimits);
    ASSERT_TRUE(pool) << pool.error().msg;
    db::DB database(*pool);
    Config cfg;
    cfg.JWTSecret = std::string(kSecret);
    auto built = app::buildWiring(cfg, database);
    ASSERT_TRUE(built) << built.error().msg;
    wiring_ = *built;
    engine_ = std::make_shared<http::Engine>();
    app::RouteTable table(engine_->Group("/api/v1"), app::guardChains(cfg.JWTSecret, database));
    app::registerRouteTable(table, *wiring_);
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.maxWorkers = 16;
    o.maxActiveRequests = 5;
    http::useBodyRules(o, engine_);
    // As main sets them.
    middleware::setCallerRequestLimit(middleware::callerRequestShare(o.maxWorkers));
    middleware::setCallerFamilyLimit(middleware::callerFamilyShare(o.maxWorkers));
    savedServerLimits_ = agent::serverLimits();
    auto limits = savedServerLimits_;
    limits.requestCalls = agent::serverRequestShare(o.maxWorkers);
    limits.requestBudget = agent::serverRequestBudget(o.maxWorkers);
    limits.slowCalls = agent::serverSlowCalls(o.maxWorkers);
    agent::setServerLimits(limits);
    server_ = std::make_unique<http::Server>(
        o, [e = engine_](http::Request& q, http::ResponseWriter& w) { test::serveRecorded(*e, q, w); });
    ASSERT_TRUE(server_->listen());
    serving_ = std::thread([s = server_.get()] { (void)s->serve(); });
  }
  void TearDown() override {
    middleware::setCallerRequestLimit(middleware::kDefaultCallerRequestLimit);
    middleware::setCallerFamilyLimit(middleware::kDefaultCallerFamilyLimit);
    agent::setServerLimits(savedServerLimits_);
    if (server_) (void)server_->shutdown(5s);
    if (serving_.joinable()) serving_.join();
    if (wiring_) wiring_->installerTasks->waitIdle();
    // The servers' budget is the process's: a call of this test still held would count in the
    // next test's. Each test ends its own (gates opened, agents answered or gone).
    EXPECT_TRUE(eventually([] { return agent::ServerBound::allServersRequestCalls() == 0; }, 30s))
        << agent::ServerBound::allServersRequestCalls() << " calls of this test still hold the servers' budget";
    DatabaseTest::TearDown();
  }

  Timed send(const std::string& token, std::string method, const std::string& target, std::string body = {}) {
    return sendAs({"Authorization", "Bearer " + token}, std::move(method), target, std::move(body));
  }
  Timed sendAs(std::pair<std::string, std::string> credential, std::string method, const std::string& target,
               std::string body = {}, std::string contentType = "application/json") {
    services::HTTPCallOptions o;
    o.timeout = 60s;
    // The client's default keeps 1 MiB of an answer; file reads answer up to 16 MiB of text.
    o.bodyCap = 64u << 20;
    std::vector<std::pair<std::string, std::string>> headers{std::move(credential)};
    if (!body.empty()) headers.emplace_back("Content-Type", std::move(contentType));
    const auto start = std::chrono::steady_clock::now();
    auto r = services::HTTPClient(o).Do({.method = method,
                                         .url = fmt::format("http://127.0.0.1:{}{}", server_->port(), target),
                                         .headers = std::move(headers),
                                         .body = std::move(body)});
    Timed t;
    t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (r) {
      t.status = r->status;
      t.body = r->body;
      if (r->truncated) ADD_FAILURE() << method << " " << target << ": answer longer than the client keeps";
      t.retryAfter = std::string(r->header("Retry-After"));
    } else {
      t.body = r.error().msg;
    }
    return t;
  }

  std::uint64_t addDomain(const Tenant& t, const std::string& name) {
    models::Domain d;
    d.Name = name;
    d.CustomerID = t.customer.ID;
    d.SubscriptionID = t.subscriptionID;
    d.SiteID = t.siteID;
    d.Status = "active";
    EXPECT_TRUE(db().insert(d));
    return d.ID;
  }

  // Customers A and B on a second agent's server, and a WordPress installation on A's site;
  // `tag` (this process's id) keeps names apart from other runs.
  struct WordPressRow {
    std::string tag;
    std::unique_ptr<fake::FakeAgent> secondAgent;
    Tenant a, b;
    models::Site aSite;
    models::WordPressInstallation live;
  };
  // A failure ends the test: call it inside ASSERT_NO_FATAL_FAILURE.
  void addWordPressRow(WordPressRow& row) {
    row.tag = std::to_string(::getpid());
    row.secondAgent = startAgent();
    addServer(*row.secondAgent, 2);
    row.a = addTenant(1, grantAll);
    row.b = addTenant(2, grantAll);
    auto aSite = db().find<models::Site>(row.a.siteID);
    ASSERT_TRUE(aSite);
    row.aSite = *aSite;
    row.live.SiteID = row.a.siteID;
    row.live.SubscriptionID = row.a.subscriptionID;
    row.live.CustomerID = row.a.customer.ID;
    row.live.AdminUser = "wpadmin";
    row.live.Status = "active";
    ASSERT_TRUE(db().insert(row.live));
  }

  std::shared_ptr<app::Wiring> wiring_;
  agent::ServerLimits savedServerLimits_;
  std::shared_ptr<http::Engine> engine_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

}  // namespace hd::test::databases
