/*
 * Runs requests through the real route table in-process and hands the recorded responses to tests
 * as Answer values. SetUp empties the tables, resets the guards' state and points the API-key
 * guard at the test database before wire builds handlers and engine. Tests then create users with
 * addUser, get session tokens from tokenFor and send requests with callAs or call. Tokens and
 * guards share kSecret, so a token made here passes the guard chain.
 */
#include "integration/access/access_fixture.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "handlers/auth/tokens.hpp"
#include "middleware/auth.hpp"
#include "app/guard_chains.hpp"
#include "middleware/guard_settings.hpp"
#include "middleware/token.hpp"
#include "support/eventually.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test::access {

// A null error and an error text stay distinguishable. A body that is not a JSON object, or lacks
// the field, makes the accessors throw, which fails the test.
std::string Answer::error() const {
  const auto& e = obj().at("error");
  return e.is_null() ? "<null>" : std::string(e.as_string());
}

std::string Answer::message() const { return std::string(obj().at("message").as_string()); }

std::string uniqueEmail(std::string_view prefix) {
  // Shared by the whole process and not reset between tests, so the number is new on each call
  // even after the tables are emptied.
  static std::atomic<int> n{0};
  return fmt::format("{}{}@example.com", prefix, ++n);
}

void AccessTest::SetUp() {
  DBTest::SetUp();
  // A skip raised in the base SetUp does not stop this function by itself; the steps below need a
  // database.
  if (IsSkipped()) return;
  clearTables();
  // User ids start again after the truncate, so state cached for an earlier test's user could
  // otherwise be applied to a new one.
  middleware::resetGuardCaches();
  middleware::SetAPIKeyDB(db());
  wire(db());
}

void AccessTest::wire(const db::DB& handlers) {
  Config cfg;
  cfg.JWTSecret = std::string(kSecret);
  auto built = app::buildWiring(cfg, handlers);
  ASSERT_TRUE(built) << built.error().msg;
  w = *built;
  engine = std::make_unique<http::Engine>();
  app::RouteTable table(engine->Group("/api/v1"),
                        app::guardChains(cfg.JWTSecret, db(),
                                                http::bind(&handlers::SetupHandler::SetupGuard, w->setup)));
  app::registerRouteTable(table, *w);
}

void waitForDetachedUpdates() {
  // The suite's database is dropped after its last test: let the guard's last-used
  // updates land first.
  eventually([] { return middleware::pendingLastUsedUpdates() == 0; });
}

void AccessTest::TearDown() {
  // The wait comes first so that pending last-used updates finish before the guard loses its
  // database.
  waitForDetachedUpdates();
  middleware::SetAPIKeyDB(std::nullopt);
}

void AccessTest::clearTables() {
  // CASCADE also empties tables that reference these through foreign keys.
  auto r = db().exec(
      "TRUNCATE users, customers, resellers, api_keys, audit_logs, impersonation_logs, login_attempts, "
      "panel_settings, servers, ip_addresses RESTART IDENTITY CASCADE");
  ASSERT_TRUE(r) << r.error().msg;
}

std::string Answer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (boost::algorithm::iequals(k, name)) return v;
  return {};
}

Answer AccessTest::call(std::string method, std::string target, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers) {
  http::Headers h;
  for (auto& [k, v] : headers) h.push_back({k, v});
  if (!body.empty()) h.push_back({"Content-Type", "application/json"});
  auto rec = http::testing::serve(
      *engine, http::testing::makeRequest(std::move(method), std::move(target), h, std::move(body), std::string(kPeer)));
  Answer a;
  a.status = rec.status;
  a.raw = rec.body;
  for (const auto& [k, v] : rec.headers) a.headers.emplace_back(k, v);
  // Parsing with an error code does not throw: a non-JSON response leaves `body` null, and its
  // text remains in `raw` for failure messages.
  boost::json::error_code ec;
  auto v = boost::json::parse(rec.body, ec);
  if (!ec) a.body = std::move(v);
  return a;
}

Answer AccessTest::callAs(const std::string& token, std::string method, std::string target, std::string body) {
  return call(std::move(method), std::move(target), std::move(body), {{"Authorization", "Bearer " + token}});
}

models::User AccessTest::addUser(std::string_view role, std::string_view email, bool active) {
  models::User u;
  u.Email = email.empty() ? uniqueEmail(role) : std::string(email);
  u.Password = "$2b$10$unusedunusedunusedunuseduunusedunusedunusedunusedunuse";
  u.Role = std::string(role);
  u.Active = active;
  auto st = db().insert(u);
  // EXPECT rather than ASSERT, because a fatal assertion needs a void function. tokenFor and
  // claimsOf likewise record the failure and return a default value.
  EXPECT_TRUE(st) << st.error().msg;
  return u;
}

std::string AccessTest::tokenFor(const models::User& u) {
  auto t = handlers::generateToken(db(), kSecret, u);
  EXPECT_TRUE(t) << t.error().msg;
  return t ? *t : std::string();
}

http::Claims AccessTest::claimsOf(const std::string& token) {
  auto c = middleware::ParseToken(token, kSecret);
  EXPECT_TRUE(c) << c.error().text;
  return c ? *c : http::Claims{};
}

}  // namespace hd::test::access
