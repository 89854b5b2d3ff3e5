// Password login through the assembled router: every refusal with the attempt it records,
// the brute-force lock, the session token's claims and lifetime, "me" and logout.
#include <atomic>
#include <thread>

#include <boost/json/object.hpp>

#include "auth_fixture.hpp"
#include "core/jwt.hpp"
#include "handlers/auth/tokens.hpp"
#include "middleware/token.hpp"

namespace hd::handlers {
namespace {

namespace json = boost::json;
using test::Reply;

// Exercises password login, session tokens, "me" and logout through the router, and checks both
// the reply and the rows left behind. Failed attempts are counted per client address, so tests
// choose their addresses with care: a separate one keeps cases apart, a shared one provokes the
// lock. Settings are changed as database rows between requests, without rebuilding the router.
// Some tests call the token functions directly, to check claims and expiry or to obtain tokens
// without logging in.
class LoginTest : public test::AuthAPITest {};

// Boost.JSON iterates an object in insertion order, so comparing this list pins the order of the
// fields as well as their names. Comparing two objects with == ignores order.
std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

TEST_F(LoginTest, RefusalsAndTheAttemptsTheyRecord) {
  addUser("active@example.com", "Richtig123");
  addUser("inactive@example.com", "Richtig123", "customer", false);
  auto malformed = addUser("malformed@example.com", "Richtig123");
  // Overwrites the hash that addUser stored. The case below sends exactly this text as its
  // password and must still be refused, which shows that the column is never compared as plain
  // text.
  ASSERT_TRUE(db().updateColumns<models::User>(malformed.ID, {{"password", "plain-text"}}));
  auto empty = addUser("empty@example.com", "Richtig123");
  ASSERT_TRUE(db().updateColumns<models::User>(empty.ID, {{"password", ""}}));
  std::string long72(72, 'A');
  long72 += "a1";  // policy is not checked at login; the hash covers 72 bytes
  // Only the first 72 of the 74 bytes are hashed for this user. bcrypt takes in no more than 72
  // bytes, so a check that silently cut the input would accept the longer password. The login
  // after the loop succeeds with the 72-byte form, which shows that the extra bytes caused the
  // refusal.
  auto longUser = addUser("long@example.com", long72.substr(0, 72));

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // "*": the binding's text, not fixed
    std::string message;
    // Failed attempts expected for the case's address: 0 when the body does not bind, 1 when the
    // credentials are refused.
    int failures;
  };
  // The 401 cases share one error and one message, so the reply does not tell an unknown address
  // from an inactive user or a wrong password.
  const std::string invalid = "Email or password is incorrect";
  const Case cases[] = {
      {"not JSON", "{", 400, "*", "Invalid request body", 0},
      {"no password", R"({"email":"active@example.com"})", 400, "*", "Invalid request body", 0},
      {"malformed address", R"({"email":"active","password":"x"})", 400, "*", "Invalid request body", 0},
      {"unknown address", R"({"email":"nobody@example.com","password":"Richtig123"})", 401, "invalid credentials", invalid, 1},
      {"address in other case", R"({"email":"Active@example.com","password":"Richtig123"})", 401, "invalid credentials", invalid, 1},
      {"inactive user", R"({"email":"inactive@example.com","password":"Richtig123"})", 401, "invalid credentials", invalid, 1},
      {"wrong password", R"({"email":"active@example.com","password":"Falsch123"})", 401, "invalid credentials", invalid, 1},
      {"malformed stored hash", R"({"email":"malformed@example.com","password":"plain-text"})", 401, "invalid credentials", invalid, 1},
      {"empty stored hash", R"({"email":"empty@example.com","password":""})", 400, "*", "Invalid request body", 0},
      {"empty stored hash, some password", R"({"email":"empty@example.com","password":"x"})", 401, "invalid credentials", invalid, 1},
      {"password over 72 bytes whose start matches", json::serialize(json::object{{"email", "long@example.com"}, {"password", long72}}),
       401, "invalid credentials", invalid, 1},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // A new address for each case keeps the counts separate. Seven cases end in 401; from a single
    // address the default limit of 5, seen in the burst test, would turn the later ones into 429.
    std::string ip = "203.0.113." + std::to_string(++n);
    auto r = call("POST", "/api/v1/auth/login", tc.body, {}, ip);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_TRUE(r.data().is_null()) << tc.name;
    if (tc.error == "*") EXPECT_FALSE(r.error().empty()) << tc.name;
    else EXPECT_EQ(r.error(), tc.error) << tc.name;
    EXPECT_EQ(r.message(), tc.message) << tc.name;
    EXPECT_EQ(attempts(ip, false), tc.failures) << tc.name;
  }
  (void)longUser;
  EXPECT_FALSE(loginToken("long@example.com", long72.substr(0, 72)).empty());
}

// A parallel burst from one address gets no more password checks than the limit: check,
// comparison and record are serialised per address.
TEST_F(LoginTest, AParallelBurstGetsNoMoreChecksThanTheLimit) {
  addUser("burst@example.com", "Richtig123");
  const std::string ip = "203.0.113.77";
  // Atomic because 40 threads count at once. "other" catches any status besides 401 and 429, such
  // as a server error under load.
  std::atomic<int> refused{0}, locked{0}, other{0};
  std::vector<std::thread> burst;
  for (int i = 0; i < 40; ++i)
    burst.emplace_back([&] {
      auto r = post("/api/v1/auth/login", {{"email", "burst@example.com"}, {"password", "falsch"}}, ip);
      (r.status == 401 ? refused : r.status == 429 ? locked : other)++;
    });
  // The threads hold references to ip and the counters, so they must be joined before the totals
  // are read and before the test returns.
  for (auto& t : burst) t.join();
  // No setting is written here, so the default limit of 5 applies: 5 checked and refused, 40 - 5 =
  // 35 locked. If requests could overlap between reading the count and recording the failure,
  // several would see a count below 5 and more than 5 passwords would be checked.
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(locked.load(), 35);
  EXPECT_EQ(other.load(), 0);
  // A locked request records nothing, otherwise this would be 40.
  EXPECT_EQ(attempts(ip, false), 5);
}

TEST_F(LoginTest, LockAfterTheLimitEvenForTheRightPassword) {
  setSetting("login_max_attempts", "3");
  addUser("locked@example.com", "Richtig123");
  const std::string ip = "203.0.113.50";
  // The third failure still gets a password check and a 401; the lock applies from the fourth
  // request on.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(post("/api/v1/auth/login", {{"email", "locked@example.com"}, {"password", "nope"}}, ip).status, 401);

  auto r = post("/api/v1/auth/login", {{"email", "locked@example.com"}, {"password", "Richtig123"}}, ip);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.error(), "too_many_attempts");
  auto secs = r.data().as_object().at("remaining_seconds").as_int64();
  // The lock lasts 15 minutes, or 900 seconds. The lower bound of 840 allows for up to a minute
  // between the failures and this request.
  EXPECT_GT(secs, 14 * 60);
  EXPECT_LE(secs, 15 * 60);
  EXPECT_EQ(r.message(), "Too many login attempts. Please wait 15 minutes.");
  // The locked request had the right password, yet it neither cleared the failures nor added one.
  EXPECT_EQ(attempts(ip, false), 3);

  // A body that does not bind is answered before the lock.
  EXPECT_EQ(call("POST", "/api/v1/auth/login", "[]", {}, ip).status, 400);
  // Other addresses are not affected.
  EXPECT_FALSE(loginToken("locked@example.com", "Richtig123", "203.0.113.51").empty());
  dropSetting("login_max_attempts");
}

TEST_F(LoginTest, SuccessIssuesTheSessionToken) {
  setSetting("session_timeout", "30");
  auto u = addUser("kunde@example.com", "Richtig123");
  // The names in the login reply come from this customer row, linked by UserID; the user row built
  // by addUser carries none.
  models::Customer cust;
  cust.UserID = u.ID;
  cust.FirstName = "Anna";
  cust.LastName = "Muster";
  cust.Email = u.Email;
  ASSERT_TRUE(db().insert(cust));
  // Changed in the database only; u keeps its old value. The 3 expected in the token below must
  // therefore have been read from the row at login.
  ASSERT_TRUE(db().updateColumns<models::User>(u.ID, {{"password_version", 3}}));
  auto admin = addUser("chef@example.com", "Richtig123", "admin");

  const std::string ip = "203.0.113.60";
  // One failure beforehand, so that the later count of 0 shows a deletion and not merely an empty
  // table.
  post("/api/v1/auth/login", {{"email", "kunde@example.com"}, {"password", "falsch"}}, ip);
  ASSERT_EQ(attempts(ip, false), 1);

  auto r = post("/api/v1/auth/login", {{"email", "kunde@example.com"}, {"password", "Richtig123"}}, ip);
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  EXPECT_EQ(r.error(), "<null>");
  EXPECT_EQ(r.message(), "Login successful");
  const auto& d = r.data().as_object();
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"token", "expires_in", "user"}));
  // The setting is in minutes: 30 * 60 = 1800 seconds. The same figure has to appear as the
  // distance between iat and exp in the token.
  EXPECT_EQ(d.at("expires_in").as_int64(), 1800);
  // Equality also compares the number of keys, so a field added to the user object would fail
  // here.
  EXPECT_EQ(d.at("user").as_object(), (json::object{{"id", u.ID},
                                                    {"email", "kunde@example.com"},
                                                    {"role", "customer"},
                                                    {"first_name", "Anna"},
                                                    {"last_name", "Muster"},
                                                    {"language", "en"}}));
  EXPECT_EQ(attempts(ip, false), 0);  // the success cleared the failures
  EXPECT_EQ(attempts(ip, true), 1);

  // Verifying with the fixture's own secret shows that the router signs with the configured one.
  auto payload = jwt::verify(std::string(d.at("token").as_string()), kSecret);
  ASSERT_TRUE(payload) << payload.error().text;
  EXPECT_EQ(keysOf(*payload),
            (std::vector<std::string>{"user_id", "email", "role", "password_version", "iss", "exp", "iat"}));
  EXPECT_EQ(payload->at("user_id").to_number<std::uint64_t>(), u.ID);
  EXPECT_EQ(payload->at("password_version").to_number<std::int64_t>(), 3);
  EXPECT_EQ(payload->at("iss"), "tolvar");
  EXPECT_EQ(payload->at("exp").to_number<std::int64_t>() - payload->at("iat").to_number<std::int64_t>(), 1800);
  auto parts = std::string(d.at("token").as_string());
  // The header is the part before the first dot, in unpadded URL-safe base64.
  auto header = crypto::base64RawURLDecode(parts.substr(0, parts.find('.')));
  ASSERT_TRUE(header);
  EXPECT_EQ(json::parse(*header), (json::object{{"alg", "HS256"}, {"typ", "JWT"}}));

  auto audit = db().first<models::AuditLog>(db::where("action = 'login' AND resource_id = $1", u.ID));
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->ResourceName, "kunde@example.com");
  EXPECT_EQ(audit->IPAddress, ip);

  // The token passes the guard; an administrator has no names and no password version.
  auto me = call("GET", "/api/v1/auth/me", {}, bearer(std::string(d.at("token").as_string())));
  EXPECT_EQ(me.status, 200);
  auto adminLogin = post("/api/v1/auth/login", {{"email", "chef@example.com"}, {"password", "Richtig123"}});
  ASSERT_EQ(adminLogin.status, 200);
  const auto& ad = adminLogin.data().as_object();
  EXPECT_EQ(ad.at("user").as_object().at("first_name"), "");
  EXPECT_EQ(ad.at("user").as_object().at("last_name"), "");
  auto adminPayload = jwt::verify(std::string(ad.at("token").as_string()), kSecret);
  ASSERT_TRUE(adminPayload);
  EXPECT_FALSE(adminPayload->contains("password_version"));
  (void)admin;
  dropSetting("session_timeout");
}

// The setting counts whole minutes, so "30" gives 1800 seconds. Zero, a negative number, text, an
// empty value or a missing row falls back to 86400 seconds, which is 24 hours. "10.5" falls back
// too and is not read as 10.
TEST_F(LoginTest, SessionLifetimeSetting) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t seconds;
  };
  const Case cases[] = {{"30", 1800}, {"1", 60},  {"0", 86400},   {"-5", 86400},
                        {"abc", 86400}, {"", 86400}, {"10.5", 86400}, {std::nullopt, 86400}};
  for (const auto& tc : cases) {
    // setSetting replaces the previous case's row. The case without a value has to delete it, or
    // it would read "10.5" again and pass for the wrong reason.
    if (tc.value) setSetting("session_timeout", *tc.value);
    else dropSetting("session_timeout");
    EXPECT_EQ(jwtTokenTTL(db()).count(), tc.seconds) << tc.value.value_or("<no row>");
  }
  dropSetting("session_timeout");
}

TEST_F(LoginTest, TokenKindsAndThePendingTokenCheck) {
  // JWT times are whole seconds. Cutting the fraction off and holding the clock still makes the
  // lifetimes exact; the fixture's TearDown removes this clock.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto clock = std::make_shared<ManualClock>(now);
  setClock(clock);
  // Never inserted: the token functions work from the struct, and no user row with ID 7 is needed.
  models::User u;
  u.ID = 7;
  u.Email = "t@example.com";
  u.Role = "reseller";
  u.PasswordVersion = 2;

  auto temp = generateTempToken(kSecret, u);
  ASSERT_TRUE(temp);
  auto payload = jwt::verify(*temp, kSecret);
  ASSERT_TRUE(payload);
  // The pending token carries a purpose and leaves out password_version, although the user has
  // version 2.
  EXPECT_EQ(keysOf(*payload), (std::vector<std::string>{"user_id", "email", "role", "purpose", "iss", "exp", "iat"}));
  EXPECT_EQ(payload->at("exp").to_number<std::int64_t>() - payload->at("iat").to_number<std::int64_t>(), 300);
  auto claims = parseTempToken(kSecret, *temp);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->UserID, 7u);

  auto session = generateToken(db(), kSecret, u);
  ASSERT_TRUE(session);
  // The session token is signed with the same secret and has not expired, so it is refused for its
  // missing purpose, with a message of its own. A wrong secret or an expired token gives the
  // general "invalid temp token".
  EXPECT_EQ(parseTempToken(kSecret, *session).error().msg, "token is not a 2FA pending token");
  EXPECT_EQ(parseTempToken("another-secret", *temp).error().msg, "invalid temp token");
  // Moves the clock exactly onto exp, since the lifetime is 300 seconds. The refusal shows that a
  // token is already expired in the second exp names, not only after it.
  clock->advance(std::chrono::seconds(300));
  EXPECT_EQ(parseTempToken(kSecret, *temp).error().msg, "invalid temp token");
}

TEST_F(LoginTest, MeReportsTheAccountAndTheTwoFactorDemand) {
  auto admin = addUser("me-admin@example.com", "Richtig123", "admin");
  auto reseller = addUser("me-reseller@example.com", "Richtig123", "reseller");
  auto customer = addUser("me-customer@example.com", "Richtig123", "customer");
  auto protectedCustomer = addUser("me-2fa@example.com", "Richtig123", "customer");
  ASSERT_TRUE(db().updateColumns<models::User>(customer.ID, {{"reseller_id", reseller.ID}}));
  // This customer already has two-factor login enabled, so no setting may demand the setup from
  // them.
  ASSERT_TRUE(db().updateColumns<models::User>(protectedCustomer.ID, {{"totp_enabled", true}}));

  // Signs a token directly, so the loop needs no login request for each user and setting.
  auto tokenOf = [&](const models::User& u) {
    return *generateToken(db(), kSecret, u);
  };
  struct Case {
    std::optional<std::string> force;
    bool admin, reseller, customer, protectedCustomer;
  };
  // "all" covers each role, "admin" administrators only, and "reseller" both resellers and
  // administrators. "customer" demands nothing, not even from customers, and "ALL" shows that the
  // value is case-sensitive.
  const Case cases[] = {{std::nullopt, false, false, false, false}, {"all", true, true, true, false},
                        {"admin", true, false, false, false},       {"reseller", true, true, false, false},
                        {"customer", false, false, false, false},   {"ALL", false, false, false, false}};
  for (const auto& tc : cases) {
    if (tc.force) setSetting("force_2fa", *tc.force);
    else dropSetting("force_2fa");
    std::pair<const models::User*, bool> want[] = {
        {&admin, tc.admin}, {&reseller, tc.reseller}, {&customer, tc.customer}, {&protectedCustomer, tc.protectedCustomer}};
    // The same kind of token is used under each setting; the demand is worked out when "me" is
    // asked and follows the current row.
    for (auto [u, demand] : want) {
      auto r = call("GET", "/api/v1/auth/me", {}, bearer(tokenOf(*u)));
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.data().as_object().at("require_2fa_setup").as_bool(), demand) << tc.force.value_or("-") << " " << u->Email;
    }
  }
  dropSetting("force_2fa");

  auto r = call("GET", "/api/v1/auth/me", {}, bearer(tokenOf(customer)));
  const auto& d = r.data().as_object();
  // Pins the names and order of the nine fields that clients receive.
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"id", "email", "role", "reseller_id", "active", "totp_enabled",
                                                 "require_2fa_setup", "created_at", "updated_at"}));
  EXPECT_EQ(d.at("reseller_id").to_number<std::uint64_t>(), reseller.ID);
  // For a user without a reseller the key is present with a null value; at() would throw if it
  // were left out.
  EXPECT_TRUE(call("GET", "/api/v1/auth/me", {}, bearer(tokenOf(admin))).data().as_object().at("reseller_id").is_null());
  EXPECT_EQ(r.message(), "OK");
}

TEST_F(LoginTest, LogoutRevokesNothingAndRecordsTheImpersonation) {
  auto customer = addUser("out-customer@example.com", "Richtig123");
  auto admin = addUser("out-admin@example.com", "Richtig123", "admin");
  auto token = loginToken("out-customer@example.com", "Richtig123");

  auto r = call("POST", "/api/v1/auth/logout", {}, bearer(token));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.message(), "Logged out successfully");
  // The token still works after logout, because the server keeps no list of ended sessions. It is
  // up to the client to discard it.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {}, bearer(token)).status, 200);
  // A logout with an ordinary token writes no impersonation row. If the query fails, -1 makes the
  // check fail too.
  EXPECT_EQ(db().count<models::ImpersonationLog>().value_or(-1), 0);

  // The token belongs to the customer, while ImpersonatedBy names the administrator acting as
  // them. Logout turns these into the target and the actor of the log row.
  http::Claims c;
  c.UserID = customer.ID;
  c.Email = customer.Email;
  c.Role = "customer";
  c.ImpersonatedBy = admin.ID;
  c.OriginalRole = "admin";
  auto imp = issueToken(c, std::chrono::hours(2), kSecret);
  ASSERT_TRUE(imp);
  EXPECT_EQ(call("POST", "/api/v1/auth/logout", {}, bearer(*imp), "203.0.113.70").status, 200);
  auto rows = db().list<models::ImpersonationLog>();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ActorUserID, admin.ID);
  EXPECT_EQ((*rows)[0].TargetUserID, customer.ID);
  EXPECT_EQ((*rows)[0].Action, "logout");
  EXPECT_EQ((*rows)[0].IPAddress, "203.0.113.70");
  // Both logouts are in the audit log, the ordinary one and the impersonated one; only the second
  // also wrote an impersonation row.
  EXPECT_EQ(db().count<models::AuditLog>(db::where("action = 'logout'")).value_or(-1), 2);
}

}  // namespace
}  // namespace hd::handlers
