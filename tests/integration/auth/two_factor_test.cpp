// Two-factor authentication through the router: set-up, confirmation, the pending token
// and its verification under the brute-force lock, switch-off, and the refusals.
#include "auth_fixture.hpp"
#include "handlers/auth/tokens.hpp"
#include "services/totp.hpp"

namespace hd::handlers {
namespace {

namespace json = boost::json;
using test::Reply;

// Takes accounts through the TOTP routes: set-up hands out a secret, confirmation switches the
// second step on, and from then on a password login yields only a pending token that verification
// exchanges for a session. codeFor() computes codes from the secret as an authenticator app would,
// secretOf() opens the sealed column to compare it, and pendingToken() performs the password step.
// Failed passwords and wrong codes add to one counter per client address, so tests that check
// counts use an address of their own.
class TwoFactorTest : public test::AuthAPITest {
 protected:
  // Opens the stored value with the key derived from kSecret, the same derivation the application
  // has to use. A missing user or a failed decryption is recorded as a test failure and gives "".
  std::string secretOf(std::uint64_t id) {
    auto u = db().find<models::User>(id);
    EXPECT_TRUE(u);
    auto plain = crypto::Decrypt(crypto::DeriveKey(kSecret), u ? u->TotpSecret : "");
    EXPECT_TRUE(plain);
    return plain ? *plain : "";
  }
  // The shift moves the moment the code is made for: minus 30 seconds gives the code of the
  // previous 30-second step.
  static std::string codeFor(const std::string& secret, std::chrono::seconds shift = {}) {
    return *services::totp::Code(secret, hd::now() + shift);
  }
  // Password login; returns the pending token or "" when a session token came instead.
  std::string pendingToken(const std::string& email, const std::string& ip = "198.51.100.30") {
    // The password is fixed, so the account has to be created with "Richtig123".
    auto r = post("/api/v1/auth/login", {{"email", email}, {"password", "Richtig123"}}, ip);
    EXPECT_EQ(r.status, 200);
    const auto& d = r.data().as_object();
    if (!d.contains("requires_2fa")) return "";
    EXPECT_EQ(r.message(), "2FA verification required");
    return std::string(d.at("temp_token").as_string());
  }
};

// The steps build on each other: the session from before set-up is used to confirm and later to
// switch off, and the pending token is reused to the end.
TEST_F(TwoFactorTest, WholeLifeCycle) {
  auto u = addUser("zwei@example.com", "Richtig123");
  auto session = loginToken(u.Email, "Richtig123");

  // Set-up: the key is returned once and stored only sealed; logins stay one-step.
  auto setup = post("/api/v1/auth/2fa/setup", {}, "198.51.100.20", bearer(session));
  ASSERT_EQ(setup.status, 200) << json::serialize(setup.body);
  EXPECT_EQ(setup.message(), "TOTP-Schlüssel generiert. Bitte bestätige mit einem Code.");
  std::string secret(setup.data().as_object().at("secret").as_string());
  EXPECT_EQ(std::string(setup.data().as_object().at("otp_auth_url").as_string()),
            "otpauth://totp/tolvar:zwei@example.com?algorithm=SHA1&digits=6&issuer=tolvar&period=30&secret=" + secret);
  auto row = db().find<models::User>(u.ID);
  ASSERT_TRUE(row);
  // The secret must not appear in the column even as a part of the text; the next check shows that
  // it can still be recovered with the key.
  EXPECT_EQ(row->TotpSecret.find(secret), std::string::npos);
  EXPECT_EQ(secretOf(u.ID), secret);
  EXPECT_FALSE(row->TotpEnabled);
  // An empty result means a full session: a secret that is stored but not confirmed must not lock
  // the user out.
  EXPECT_EQ(pendingToken(u.Email), "");

  // Confirmation: a wrong code is 400 here.
  std::string wrong = codeFor(secret) == "000000" ? "111111" : "000000";
  auto bad = post("/api/v1/auth/2fa/confirm", {{"code", wrong}}, "198.51.100.20", bearer(session));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid code");
  auto conf = post("/api/v1/auth/2fa/confirm", {{"code", codeFor(secret)}}, "198.51.100.20", bearer(session));
  ASSERT_EQ(conf.status, 200);
  EXPECT_EQ(conf.message(), "2FA erfolgreich aktiviert.");

  // Login now stops at the pending token, which the guard refuses.
  const std::string ip = "198.51.100.31";
  // Puts one failure on this address, so that the next check can tell whether the password step
  // clears the counter.
  post("/api/v1/auth/login", {{"email", u.Email}, {"password", "nope"}}, ip);
  auto temp = pendingToken(u.Email, ip);
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(attempts(ip, false), 1);  // the two-factor step keeps earlier failures
  auto guarded = call("GET", "/api/v1/auth/me", {}, bearer(temp));
  EXPECT_EQ(guarded.status, 401);
  EXPECT_EQ(guarded.error(), "invalid token purpose");

  // The code is right but the token is an ordinary session token, so the refusal rests on the
  // token's kind.
  auto noPending = post("/api/v1/auth/2fa/verify", {{"temp_token", session}, {"code", codeFor(secret)}}, ip);
  EXPECT_EQ(noPending.status, 401);
  EXPECT_EQ(noPending.error(), "invalid token");
  EXPECT_EQ(noPending.message(), "Ungültiger oder abgelaufener Token");

  auto wrongCode = post("/api/v1/auth/2fa/verify", {{"temp_token", temp}, {"code", wrong}}, ip);
  EXPECT_EQ(wrongCode.status, 401);
  EXPECT_EQ(wrongCode.error(), "invalid code");
  EXPECT_EQ(wrongCode.message(), "Ungültiger Authentifizierungscode");
  // One failed password plus one wrong code make 2, so the refused session token in between was
  // not counted.
  EXPECT_EQ(attempts(ip, false), 2);  // a wrong code is a failed attempt

  // Covers two tolerances at once: blanks around the code are ignored, and the code of the
  // previous step is still accepted.
  auto ok = post("/api/v1/auth/2fa/verify", {{"temp_token", temp}, {"code", " " + codeFor(secret, -std::chrono::seconds(30)) + " "}}, ip);
  ASSERT_EQ(ok.status, 200) << json::serialize(ok.body);
  EXPECT_EQ(ok.message(), "Login successful");
  const auto& d = ok.data().as_object();
  EXPECT_EQ(d.at("user").as_object().size(), 5u);
  EXPECT_FALSE(d.at("user").as_object().contains("language"));
  // Only the completed second step clears the two failures.
  EXPECT_EQ(attempts(ip, false), 0);
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {}, bearer(std::string(d.at("token").as_string()))).status, 200);
  auto audit = db().first<models::AuditLog>(db::where("action = 'login' AND details = '2FA'"));
  EXPECT_TRUE(audit);
  // The pending token stays usable while it is valid.
  EXPECT_EQ(post("/api/v1/auth/2fa/verify", {{"temp_token", temp}, {"code", codeFor(secret)}}, ip).status, 200);

  // Switch-off needs the password; afterwards confirmation has nothing pending.
  auto wrongPw = post("/api/v1/auth/2fa/disable", {{"password", "nope"}}, "198.51.100.20", bearer(session));
  EXPECT_EQ(wrongPw.status, 401);
  EXPECT_EQ(wrongPw.error(), "wrong password");
  EXPECT_EQ(wrongPw.message(), "Passwort falsch");
  // The second round meets an account that is already off and must get the same answer, so
  // repeating the call does no harm.
  for (int i = 0; i < 2; ++i) {
    auto off = post("/api/v1/auth/2fa/disable", {{"password", "Richtig123"}}, "198.51.100.20", bearer(session));
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.message(), "2FA erfolgreich deaktiviert.");
  }
  // The test still knows the old secret and sends a matching code; it is refused because switching
  // off left no set-up to confirm.
  auto none = post("/api/v1/auth/2fa/confirm", {{"code", codeFor(secret)}}, "198.51.100.20", bearer(session));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.error(), "no pending setup");
  EXPECT_EQ(pendingToken(u.Email), "");
  // The pending token itself is still valid, so the answer is 400 about the account's state and
  // not 401 about the token.
  auto notOn = post("/api/v1/auth/2fa/verify", {{"temp_token", temp}, {"code", codeFor(secret)}}, ip);
  EXPECT_EQ(notOn.status, 400);
  EXPECT_EQ(notOn.error(), "2fa not enabled");
}

TEST_F(TwoFactorTest, WrongCodesAtVerificationLeadToTheLock) {
  setSetting("login_max_attempts", "3");
  auto u = addUser("raten@example.com", "Richtig123");
  auto session = loginToken(u.Email, "Richtig123");
  auto setup = post("/api/v1/auth/2fa/setup", {}, "198.51.100.20", bearer(session));
  std::string secret(setup.data().as_object().at("secret").as_string());
  // Fatal, because without confirmation the login below would give a session and no pending token.
  ASSERT_EQ(post("/api/v1/auth/2fa/confirm", {{"code", codeFor(secret)}}, "198.51.100.20", bearer(session)).status, 200);

  const std::string ip = "198.51.100.40";
  auto temp = pendingToken(u.Email, ip);
  // Avoids a chance hit: should the current code happen to be 000000, 111111 is sent instead.
  std::string wrong = codeFor(secret) == "000000" ? "111111" : "000000";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(post("/api/v1/auth/2fa/verify", {{"temp_token", temp}, {"code", wrong}}, ip).status, 401);
  // The code is right this time, so the 429 can only come from the three failures before it.
  auto locked = post("/api/v1/auth/2fa/verify", {{"temp_token", temp}, {"code", codeFor(secret)}}, ip);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.error(), "too_many_attempts");
  EXPECT_TRUE(locked.data().as_object().contains("remaining_seconds"));
  dropSetting("login_max_attempts");
}

TEST_F(TwoFactorTest, Refusals) {
  auto admin = addUser("imp-admin@example.com", "Richtig123", "admin");
  auto u = addUser("imp-target@example.com", "Richtig123");

  // An administrator acting as the user may not touch its second factor.
  http::Claims c;
  // The token names the customer as its user and carries the administrator only in the
  // impersonation claims, so the routes have to look at those to refuse it.
  c.UserID = u.ID;
  c.Email = u.Email;
  c.Role = "customer";
  c.ImpersonatedBy = admin.ID;
  c.OriginalRole = "admin";
  auto imp = *issueToken(c, std::chrono::hours(2), kSecret);
  // One body serves the three routes because it holds both a code and the right password; the 403
  // is therefore not caused by a missing or wrong field.
  for (const char* path : {"/api/v1/auth/2fa/setup", "/api/v1/auth/2fa/confirm", "/api/v1/auth/2fa/disable"}) {
    auto r = post(path, {{"code", "123456"}, {"password", "Richtig123"}}, "198.51.100.20", bearer(imp));
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.error(), "forbidden_while_impersonating") << path;
    EXPECT_EQ(r.message(), "Diese Aktion ist während einer Impersonation-Session nicht erlaubt") << path;
  }

  // The user's own API key works.
  models::ApiKey key;
  key.UserID = u.ID;
  key.Name = "k";
  // The table gets the digest, while the request below sends the plain key in its header.
  key.KeyHash = crypto::sha256Hex("vhd_test_key_2fa");
  key.KeyPrefix = "vhd_test_key_2fa";
  ASSERT_TRUE(db().insert(key));
  auto viaKey = post("/api/v1/auth/2fa/setup", {}, "198.51.100.21", {{"X-API-Key", "vhd_test_key_2fa"}});
  EXPECT_EQ(viaKey.status, 200);

  // Bodies that do not bind.
  auto session = loginToken(u.Email, "Richtig123");
  // An empty object is valid JSON, so the refusal comes from the missing fields.
  for (const char* path : {"/api/v1/auth/2fa/confirm", "/api/v1/auth/2fa/disable", "/api/v1/auth/2fa/verify"}) {
    auto r = call("POST", path, "{}", bearer(session));
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.message(), "Ungültige Anfrage") << path;
  }

  // A pending token past its five minutes.
  ASSERT_TRUE(db().updateColumns<models::User>(u.ID, {{"totp_enabled", true}}));
  // The flag was set directly in the database; the secret beside it comes from the set-up made
  // with the API key.
  auto temp = pendingToken(u.Email);
  ASSERT_FALSE(temp.empty());
  // 301 seconds is one second past 5 × 60.
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now() + std::chrono::seconds(301));
  setClock(clock);
  auto expired = post("/api/v1/auth/2fa/verify", {{"temp_token", temp}, {"code", "123456"}});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.error(), "invalid token");
  // Back on real time the same pending token is valid again, which the next request needs to get
  // as far as the secret.
  setClock(nullptr);

  // A secret sealed under another key (JWT_SECRET changed) cannot be read.
  auto foreign = crypto::Encrypt(crypto::DeriveKey("old-secret"), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // The value is properly sealed, only under a different key, so opening it is what fails. That is
  // answered as a server error and not as a wrong code, and the code sent does not matter.
  ASSERT_TRUE(db().updateColumns<models::User>(u.ID, {{"totp_secret", *foreign}}));
  auto broken = post("/api/v1/auth/2fa/verify", {{"temp_token", temp}, {"code", "123456"}});
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.error(), "internal server error");
}

}  // namespace
}  // namespace hd::handlers
