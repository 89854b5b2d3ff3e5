// The authentication guard against a migrated database: every refusal with its status,
// "error", "message" and recorded attempt; what is stored for an admitted caller; the
// brute-force lock on the API-key path.
#include <gtest/gtest.h>

#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/clock.hpp"
#include "guard_fixture.hpp"
#include "http/envelope.hpp"
#include "db/pool.hpp"
#include "middleware/auth.hpp"
#include "services/login_protection.hpp"
#include "support/db_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/tcp_forwarder.hpp"
#include "support/test_env.hpp"
#include "unit/http/recorder.hpp"

namespace hd::middleware {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using http::testing::makeRequest;
using http::testing::serve;

std::string seg(std::string_view text) { return crypto::base64RawURLEncode(text); }

class AuthGuard : public test::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (IsSkipped()) return;
    now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    setClock(std::make_shared<ManualClock>(now_));
    SetAPIKeyDB(db());
    engine_.GET("/api/v1/me", Auth(test::kGuardSecret), [](http::Context& c) {
      const auto* claims = http::GetClaims(c);
      const auto* alias = c.GetAs<http::Claims>("claims");
      auto id = http::GetUserID(c);
      bool consistent = claims && alias && id && *id == claims->UserID && alias->UserID == claims->UserID &&
                        alias->Email == claims->Email && alias->Role == claims->Role;
      c.JSON(200, json::object{{"consistent", consistent},
                               {"user_id", claims ? claims->UserID : 0},
                               {"email", claims ? claims->Email : ""},
                               {"role", claims ? claims->Role : ""}});
    });
  }
  void TearDown() override {
    // The suite's database is dropped after the last test: let the detached updates land.
    EXPECT_TRUE(test::eventually([] { return pendingLastUsedUpdates() == 0; }));
    SetAPIKeyDB(std::nullopt);
    setClock(nullptr);
  }

  http::testing::Recorder get(http::Headers headers, const std::string& peer) {
    return serve(engine_, makeRequest("GET", "/api/v1/me", std::move(headers), {}, peer));
  }
  std::int64_t rows(const std::string& ip, bool success) {
    auto n = db().count<models::LoginAttempt>(db::where("ip = $1 AND success = $2", ip, success));
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }

  TimePoint now_;
  http::Engine engine_;
};

TEST_F(AuthGuard, Refusals) {
  auto& d = db();
  auto customer = test::addUser(d, "refusal-customer@example.com", "customer");
  auto inactive = test::addUser(d, "refusal-inactive@example.com", "customer", false);
  auto reset = test::addUser(d, "refusal-reset@example.com", "customer", true, 2);
  auto gone = test::addUser(d, "refusal-gone@example.com", "customer");
  test::addKey(d, customer.ID, "hd_expired_key", now_ - 1s);
  test::addKey(d, inactive.ID, "hd_inactive_owner_key");
  test::addKey(d, gone.ID, "hd_gone_owner_key");
  ASSERT_TRUE(d.remove<models::User>(gone.ID));

  auto valid = test::sessionClaims(customer);
  auto expired = valid;
  expired.ExpiresAt = std::chrono::floor<std::chrono::seconds>(now_);
  auto notYet = ClaimsToJSON(valid);
  notYet["nbf"] = std::chrono::floor<std::chrono::seconds>(now_).time_since_epoch().count() + 60;
  auto pending = valid;
  pending.Purpose = "2fa_pending";
  auto oldVersion = test::sessionClaims(reset);
  oldVersion.PasswordVersion = 1;
  auto noVersion = test::sessionClaims(reset);
  noVersion.PasswordVersion = 0;
  // An administrator demoted in the database after the token was issued.
  auto demoted = test::addUser(d, "refusal-demoted@example.com", "customer");
  auto staleRole = test::sessionClaims(demoted);
  staleRole.Role = "admin";
  std::string payload = seg(json::serialize(ClaimsToJSON(valid)));

  const std::string invalid = "Invalid token";
  struct Case {
    std::string name;
    http::Headers headers;
    int status;
    std::string error, message;
    bool failureRecorded = false;
  };
  std::vector<Case> cases = {
      {"no header", {}, 401, "missing authorization header", "Authentication required"},
      {"empty header", {{"Authorization", ""}}, 401, "missing authorization header", "Authentication required"},
      {"other scheme", {{"Authorization", "Basic " + test::tokenFor(valid)}}, 401,
       "invalid authorization header format", "Expected 'Bearer <token>'"},
      {"scheme alone", {{"Authorization", "Bearer"}}, 401, "invalid authorization header format",
       "Expected 'Bearer <token>'"},
      {"token alone", {{"Authorization", test::tokenFor(valid)}}, 401, "invalid authorization header format",
       "Expected 'Bearer <token>'"},
      {"malformed", {{"Authorization", "Bearer abc"}}, 401,
       "token is malformed: token contains an invalid number of segments", invalid},
      {"two blanks", {{"Authorization", "Bearer  " + test::tokenFor(valid)}}, 401,
       "token is malformed: could not decode header", invalid},
      {"other key", {{"Authorization", "Bearer " + test::tokenFor(valid, "another-secret")}}, 401,
       "token signature is invalid: signature is invalid", invalid},
      {"RS256",
       {{"Authorization", "Bearer " + seg(R"({"alg":"RS256","typ":"JWT"})") + "." + payload + ".c2ln"}},
       401, "token is unverifiable: error while executing keyfunc: unexpected signing method: RS256", invalid},
      {"none", {{"Authorization", "Bearer " + seg(R"({"alg":"none","typ":"JWT"})") + "." + payload + "."}}, 401,
       "token is unverifiable: error while executing keyfunc: unexpected signing method: none", invalid},
      {"expires this second", {{"Authorization", test::bearer(expired)}}, 401,
       "token has invalid claims: token is expired", "Token has expired"},
      {"not yet valid", {{"Authorization", "Bearer " + *jwt::sign(notYet, test::kGuardSecret)}}, 401,
       "token has invalid claims: token is not valid yet", "Token not yet valid"},
      {"purpose set", {{"Authorization", test::bearer(pending)}}, 401, "invalid token purpose",
       "Token cannot be used for authentication"},
      {"user gone", {{"Authorization", test::bearer(test::sessionClaims(gone))}}, 401, "user_not_found",
       "User account no longer exists"},
      {"user inactive", {{"Authorization", test::bearer(test::sessionClaims(inactive))}}, 401, "account_inactive",
       "Your account has been deactivated"},
      {"older password version", {{"Authorization", test::bearer(oldVersion)}}, 401, "token_invalidated",
       "Your session has been invalidated. Please log in again."},
      {"no password version, user at 2", {{"Authorization", test::bearer(noVersion)}}, 401, "token_invalidated",
       "Your session has been invalidated. Please log in again."},
      {"role lowered since the token", {{"Authorization", test::bearer(staleRole)}}, 401, "token_invalidated",
       "Your session has been invalidated. Please log in again."},
      {"unknown API key", {{"X-API-Key", "hd_unknown"}}, 401, "invalid api key", "Invalid API key", true},
      {"API key differs in case", {{"X-API-Key", "HD_EXPIRED_KEY"}}, 401, "invalid api key", "Invalid API key", true},
      {"API key with a blank", {{"X-API-Key", "hd_inactive_owner_key "}}, 401, "invalid api key", "Invalid API key",
       true},
      {"wrong API key beside a valid token", {{"X-API-Key", "hd_unknown"}, {"Authorization", test::bearer(valid)}},
       401, "invalid api key", "Invalid API key", true},
      {"expired API key", {{"X-API-Key", "hd_expired_key"}}, 401, "api key expired", "API key has expired", true},
      {"API key of an inactive owner", {{"X-API-Key", "hd_inactive_owner_key"}}, 401, "user inactive or not found",
       "API key owner is inactive", true},
      {"API key of a deleted owner", {{"X-API-Key", "hd_gone_owner_key"}}, 401, "user inactive or not found",
       "API key owner is inactive", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string peer = fmt::format("198.51.100.{}", ++i);
    auto rec = get(c.headers, peer);
    EXPECT_EQ(rec.status, c.status) << c.name;
    EXPECT_EQ(rec.body, json::serialize(http::Envelope(nullptr, c.error, c.message))) << c.name;
    EXPECT_EQ(rows(peer, false), c.failureRecorded ? 1 : 0) << c.name;
    EXPECT_EQ(rows(peer, true), 0) << c.name;
  }
}

TEST_F(AuthGuard, Admissions) {
  auto& d = db();
  auto admin = test::addUser(d, "admit-admin@example.com", "admin");
  auto customer = test::addUser(d, "admit-customer@example.com", "customer", true, 3);
  test::addKey(d, customer.ID, "hd_customer_key");
  test::addKey(d, admin.ID, "hd_admin_key_expiring_now", now_);
  auto noExp = test::sessionClaims(admin);
  noExp.ExpiresAt.reset();

  struct Case {
    std::string name;
    http::Headers headers;
    models::User who;
    std::string role;
  };
  std::vector<Case> cases = {
      {"bearer token", {{"Authorization", test::bearer(test::sessionClaims(admin))}}, admin, "admin"},
      {"lower-case scheme", {{"Authorization", "bearer " + test::tokenFor(test::sessionClaims(admin))}}, admin, "admin"},
      {"mixed-case scheme", {{"Authorization", "bEaReR " + test::tokenFor(test::sessionClaims(admin))}}, admin, "admin"},
      {"token without exp", {{"Authorization", test::bearer(noExp)}}, admin, "admin"},
      {"token with the current password version", {{"Authorization", test::bearer(test::sessionClaims(customer))}},
       customer, "customer"},
      {"empty X-API-Key is absent", {{"X-API-Key", ""}, {"Authorization", test::bearer(test::sessionClaims(admin))}},
       admin, "admin"},
      {"API key", {{"X-API-Key", "hd_customer_key"}}, customer, "customer"},
      {"API key beside a foreign token", {{"X-API-Key", "hd_customer_key"}, {"Authorization", "Bearer junk"}},
       customer, "customer"},
      {"API key expiring this instant", {{"X-API-Key", "hd_admin_key_expiring_now"}}, admin, "admin"},
  };
  for (const auto& c : cases) {
    auto rec = get(c.headers, "203.0.113.9");
    ASSERT_EQ(rec.status, 200) << c.name << ": " << rec.body;
    auto body = json::parse(rec.body).as_object();
    EXPECT_EQ(body["consistent"], true) << c.name;
    EXPECT_EQ(body["user_id"].to_number<std::uint64_t>(), c.who.ID) << c.name;
    EXPECT_EQ(body["email"], c.who.Email.c_str()) << c.name;
    EXPECT_EQ(body["role"], c.role.c_str()) << c.name;
  }
}

TEST_F(AuthGuard, LockRefusesAPIKeysButNotTokens) {
  auto& d = db();
  auto owner = test::addUser(d, "lock-owner@example.com", "customer");
  test::addKey(d, owner.ID, "hd_lock_key");
  const std::string ip = "192.0.2.50";
  for (int i = 0; i < 5; ++i) services::RecordLoginAttempt(d, ip, "lock-owner@example.com", false);

  auto rec = get({{"X-API-Key", "hd_lock_key"}}, ip);
  EXPECT_EQ(rec.status, 429);
  EXPECT_EQ(rec.body,
            R"({"data":{"remaining_seconds":900},"error":"too_many_attempts",)"
            R"("message":"Too many login attempts. Please wait 15 minutes."})");
  EXPECT_EQ(rows(ip, false), 5);  // nothing recorded while locked
  EXPECT_EQ(rows(ip, true), 0);

  EXPECT_EQ(get({{"Authorization", test::bearer(test::sessionClaims(owner))}}, ip).status, 200);

  // Failed keys count toward the lock like failed passwords: four more from a fresh address
  // and a fifth locks it, also for the valid key.
  const std::string other = "192.0.2.51";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get({{"X-API-Key", "hd_wrong"}}, other).status, 401);
  EXPECT_EQ(get({{"X-API-Key", "hd_lock_key"}}, other).status, 429);
  auto emails = d.list<models::LoginAttempt>(db::where("ip = $1", other));
  ASSERT_TRUE(emails);
  for (const auto& a : *emails) EXPECT_EQ(a.Email, "");
}

TEST_F(AuthGuard, ValidKeyRecordsSuccessKeepsFailuresAndStampsLastUse) {
  auto& d = db();
  auto owner = test::addUser(d, "use-owner@example.com", "customer");
  auto key = test::addKey(d, owner.ID, "hd_use_key");
  const std::string ip = "192.0.2.60";
  services::RecordLoginAttempt(d, ip, "someone@example.com", false);
  services::RecordLoginAttempt(d, ip, "", false);

  ASSERT_EQ(get({{"X-API-Key", "hd_use_key"}}, ip).status, 200);
  EXPECT_EQ(rows(ip, true), 1);
  // One valid key must not reset the lock between password guesses from this address.
  EXPECT_EQ(rows(ip, false), 2);

  std::optional<TimePoint> used;
  test::eventually([&] {
    auto row = d.find<models::ApiKey>(key.ID);
    if (row) used = row->LastUsedAt;
    return used.has_value();
  });
  ASSERT_TRUE(used) << "last_used_at was never written";
  EXPECT_EQ(*used, now_);
}

TEST_F(AuthGuard, APIKeyPathWithoutDatabase) {
  SetAPIKeyDB(std::nullopt);
  auto rec = get({{"X-API-Key", "hd_anything"}}, "192.0.2.70");
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.body, R"({"data":null,"error":"api key auth not configured","message":"Internal server error"})");
}

// The database going away is no sign-out: the guard answers 503 without the driver's text,
// logs the outage once, and the first request after the database is back passes, also on
// the connection the pool held while the database restarted.
TEST_F(AuthGuard, DatabaseOutageAnswers503AndRecovers) {
  auto owner = test::addUser(db(), "outage-owner@example.com", "customer");
  test::addKey(db(), owner.ID, "hd_outage_key");
  Config cfg = test::testDBConfig(dbName());
  test::TCPForwarder fwd(cfg.DBHost, static_cast<unsigned short>(std::stoi(cfg.DBPort)));
  cfg.DBPort = std::to_string(fwd.port());
  auto pool = db::Pool::open(db::conninfo(cfg), {.maxOpen = 3, .maxIdle = 3, .maxLifetime = 300s});
  ASSERT_TRUE(pool) << pool.error().msg;
  db::Options quiet;
  quiet.quiet = true;
  SetAPIKeyDB(db::DB(*pool, quiet));
  test::LogCapture logs;
  const http::Headers token = {{"Authorization", test::bearer(test::sessionClaims(owner))}};
  const http::Headers key = {{"X-API-Key", "hd_outage_key"}};

  ASSERT_EQ(get(token, "192.0.2.80").status, 200);
  // A restart while the connection sat idle in the pool: it is replaced, not used.
  fwd.cut();
  fwd.restore();
  EXPECT_EQ(get(token, "192.0.2.80").status, 200);
  EXPECT_EQ(get(key, "192.0.2.80").status, 200);

  fwd.cut();
  for (const auto& headers : {token, key, token}) {
    auto rec = get(headers, "192.0.2.81");
    EXPECT_EQ(rec.status, 503);
    EXPECT_EQ(rec.body, R"({"data":null,"error":"database_unavailable",)"
                        R"("message":"Service temporarily unavailable, please retry"})");
  }
  logs.await("authentication: database unavailable");
  EXPECT_EQ(logs.withMsg("authentication: database unavailable").size(), 1u) << logs.all();
  EXPECT_EQ(rows("192.0.2.81", false), 0);  // an outage is no failed attempt

  fwd.restore();
  EXPECT_EQ(get(token, "192.0.2.82").status, 200);
  EXPECT_EQ(get(key, "192.0.2.82").status, 200);
  logs.await("authentication: database available again");
  EXPECT_EQ(logs.withMsg("authentication: database available again").size(), 1u) << logs.all();
  // A second outage is logged again.
  fwd.cut();
  EXPECT_EQ(get(token, "192.0.2.83").status, 503);
  EXPECT_TRUE(test::eventually([&] { return logs.withMsg("authentication: database unavailable").size() == 2; }));
  fwd.restore();
  EXPECT_EQ(get(token, "192.0.2.83").status, 200);
}

}  // namespace
}  // namespace hd::middleware
