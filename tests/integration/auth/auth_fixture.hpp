// The assembled router (buildRouter: guards, route table, wiring) on a migrated database,
// driven in-process, with helpers for the account tests.
#pragma once
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/bcrypt.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "app/router.hpp"
#include "http/routes.hpp"
#include "middleware/auth.hpp"
#include "models/accounts.hpp"
#include "models/panel.hpp"
#include "services/notifier.hpp"
#include "support/db_fixture.hpp"
#include "support/test_env.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test {

// Lets account tests send requests straight into the router, without a socket, and read the answer
// as a status plus a parsed JSON envelope. SetUp prepares the database, registers it for API key
// lookups and builds the router from the overridable config() and notifier(). Requests pass
// through call(), which post() and loginToken() build on, while users, settings and attempt counts
// go directly through db(). Tests can thus arrange and check rows that the router works on.
struct Reply {
  int status = 0;
  boost::json::object body;

  // at() throws if the key is missing, so a reply without the envelope ends the test with an
  // exception.
  const boost::json::value& data() const { return body.at("data"); }
  // Anything but a string reads as "<null>", which keeps a null error distinct from an empty one.
  std::string error() const { return body.at("error").is_string() ? std::string(body.at("error").as_string()) : "<null>"; }
  std::string message() const { return std::string(body.at("message").as_string()); }
};

class AuthAPITest : public DBTest {
 protected:
  static constexpr const char* kSecret = "auth-test-secret";

  void SetUp() override {
    DBTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked again
    // before the database is used.
    if (IsSkipped()) return;
    middleware::SetAPIKeyDB(db());
    rebuild();
  }
  void TearDown() override {
    // Both settings live outside the fixture and would otherwise carry over into the next test.
    middleware::SetAPIKeyDB(std::nullopt);
    setClock(nullptr);
  }

  virtual Config config() {
    Config c = testDBConfig(dbName());
    c.JWTSecret = kSecret;
    c.PanelBaseURL = "https://panel.example.com";
    return c;
  }
  // The notifier the router's event emitter gets (none: no notification mails).
  virtual std::shared_ptr<services::Notifier> notifier() { return nullptr; }
  void rebuild() {
    auto r = app::buildRouter(config(), db(), nullptr, notifier());
    // A failed assertion returns from rebuild() only; engine_ then keeps its previous value.
    ASSERT_TRUE(r) << r.error().msg;
    engine_ = *r;
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = {},
             http::Headers headers = {}, const std::string& ip = "198.51.100.20") {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto rec = http::testing::serve(*engine_, http::testing::makeRequest(method, path, std::move(headers), body, ip));
    Reply r;
    r.status = rec.status;
    // An empty response body is parsed as {}, and JSON that is not an object leaves r.body empty,
    // so status can still be checked for both.
    auto v = boost::json::parse(rec.body.empty() ? "{}" : rec.body);
    if (v.is_object()) r.body = v.as_object();
    return r;
  }
  Reply post(const std::string& path, const boost::json::object& body, const std::string& ip = "198.51.100.20",
             http::Headers headers = {}) {
    return call("POST", path, boost::json::serialize(body), std::move(headers), ip);
  }
  static http::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  models::User addUser(const std::string& email, const std::string& password, const std::string& role = "customer",
                       bool active = true) {
    models::User u;
    u.Email = email;
    u.Role = role;
    u.Active = active;
    u.Language = "en";
    auto h = bcrypt::Hash(password);
    EXPECT_TRUE(h);
    u.Password = h ? *h : "";
    auto s = db().insert(u);
    EXPECT_TRUE(s) << (s ? "" : s.error().msg);
    return u;
  }
  // Deleting first leaves a single row for the key, however often a test sets it.
  void setSetting(const std::string& key, const std::string& value) {
    (void)db().removeWhere<models::PanelSetting>(db::where("key = $1", key));
    models::PanelSetting s;
    s.Key = key;
    s.Value = value;
    auto st = db().insert(s);
    EXPECT_TRUE(st) << (st ? "" : st.error().msg);
  }
  void dropSetting(const std::string& key) { (void)db().removeWhere<models::PanelSetting>(db::where("key = $1", key)); }

  std::int64_t attempts(const std::string& ip, bool success) {
    auto n = db().count<models::LoginAttempt>(db::where("ip = $1 AND success = $2", ip, success));
    EXPECT_TRUE(n);
    // -1 cannot equal an expected count, so a failed query does not pass for "no attempts".
    return n ? *n : -1;
  }
  // The default address differs from the one post() uses, so failures recorded there do not count
  // against this login. A refused login, or a reply without a token, gives an empty string.
  std::string loginToken(const std::string& email, const std::string& password, const std::string& ip = "198.51.100.99") {
    auto r = post("/api/v1/auth/login", {{"email", email}, {"password", password}}, ip);
    EXPECT_EQ(r.status, 200) << boost::json::serialize(r.body);
    if (r.status != 200 || !r.data().is_object()) return {};
    const auto& d = r.data().as_object();
    auto it = d.find("token");
    return it == d.end() ? std::string() : std::string(it->value().as_string());
  }

  std::shared_ptr<http::Engine> engine_;
};

}  // namespace hd::test
