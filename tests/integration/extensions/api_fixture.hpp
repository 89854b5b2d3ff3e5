// The extension routes as buildRouter assembles them (real wiring, route table, guard
// chains), served over loopback by the real HTTP engine, with a registry of short waits
// over temporary roots.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/guard_chains.hpp"
#include "app/wiring.hpp"
#include "handlers/auth/tokens.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "integration/extensions/extension_fixture.hpp"
#include "middleware/auth.hpp"
#include "middleware/guard_settings.hpp"
#include "models/accounts.hpp"
#include "support/answer_log.hpp"

namespace hd::test {

struct APIAnswer {
  int status = 0;
  std::string headers;
  std::string raw;
  boost::json::value body;  // null when not JSON

  const boost::json::value& data() const { return body.as_object().at("data"); }
  std::string error() const {
    const auto& e = body.as_object().at("error");
    return e.is_null() ? "<null>" : std::string(e.as_string());
  }
  std::string message() const { return std::string(body.as_object().at("message").as_string()); }
};

class ExtensionAPITest : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    if (IsSkipped()) return;
    middleware::resetGuardCaches();
    middleware::SetAPIKeyDB(db());
    registry();
    Config cfg;
    cfg.JWTSecret = kSecret;
    auto built = app::buildWiring(cfg, db(), nullptr, nullptr, registry_);
    ASSERT_TRUE(built) << built.error().msg;
    w_ = *built;
    configure(*w_);
    engine_ = std::make_shared<http::Engine>();
    app::RouteTable table(engine_->Group("/api/v1"), app::guardChains(cfg.JWTSecret, db()));
    app::registerRouteTable(table, *w_);
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    http::useBodyRules(o, engine_);
    server_ = std::make_unique<http::Server>(o, [e = engine_](http::Request& q, http::ResponseWriter& wr) { test::serveRecorded(*e, q, wr); });
    ASSERT_TRUE(server_->listen());
    thread_ = std::thread([this] { (void)server_->serve(); });
    admin_ = tokenOf("admin");
    reseller_ = tokenOf("reseller");
    customer_ = tokenOf("customer");
  }
  void TearDown() override {
    if (server_) {
      (void)server_->shutdown(std::chrono::seconds(2));
      thread_.join();
    }
    middleware::SetAPIKeyDB(std::nullopt);
    ExtensionTest::TearDown();
  }

  // Changes to the wiring before the routes are registered.
  virtual void configure(app::Wiring&) {}

  std::string tokenOf(const std::string& role) {
    static std::atomic<int> n{0};
    models::User u;
    u.Email = fmt::format("ext-{}-{}-{}@example.com", role, ::getpid(), ++n);
    u.Password = "$2b$10$unusedunusedunusedunuseduunusedunusedunusedunusedunuse";
    u.Role = role;
    EXPECT_TRUE(db().insert(u));
    auto t = handlers::generateToken(db(), kSecret, u);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  }

  APIAnswer call(const std::string& token, const std::string& method, const std::string& target,
                 const std::string& body = {}, std::vector<std::string> headers = {}) {
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    // Longer than any time limit a fixture gives the server's own outbound calls, so a case
    // that waits one out still gets its answer.
    auto r = httpRequest(server_->port(), method, target, body, headers, std::chrono::seconds(30));
    APIAnswer a{r.status, r.headers, r.body, nullptr};
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (!ec) a.body = std::move(v);
    return a;
  }
  unsigned short port() const { return server_->port(); }

  std::shared_ptr<app::Wiring> w_;
  std::shared_ptr<http::Engine> engine_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::string admin_, reseller_, customer_;
};

}  // namespace hd::test
