// The signed-in user's own account: password change (its steps in order, under the
// brute-force lock), interface language and the client configuration.
#include <gtest/gtest.h>

#include "core/bcrypt.hpp"
#include "integration/access/access_fixture.hpp"
#include "models/accounts.hpp"
#include "models/panel.hpp"

namespace hd::test::access {
namespace {

// Calls the account endpoints with a user's own token and checks both the answer and what the
// database holds afterwards. The password test is one long sequence: failed attempts recorded by
// its table count towards the lock that follows, and removing them opens the way to the successful
// change. The language test likewise relies on its last accepted value still being stored after a
// refused request.
class OwnAccount : public AccessTest {
 protected:
  models::User userWithPassword(const std::string& password) {
    auto u = addUser("reseller");
    auto h = bcrypt::Hash(password).value();
    EXPECT_TRUE(db().updateColumns<models::User>(u.ID, {{"password", h}}));
    // The returned user carries the stored hash, so a test can compare it with hashOf() to see
    // that nothing was changed.
    u.Password = h;
    return u;
  }
  void setSetting(const std::string& key, const std::string& value) {
    models::PanelSetting s;
    s.Key = key;
    s.Value = value;
    ASSERT_TRUE(db().insert(s));
  }
  std::string hashOf(const models::User& u) { return db().find<models::User>(u.ID).value().Password; }
  // Counts failed attempts from the test's own address, the rows from which the lock below builds
  // up.
  std::int64_t failures() {
    return db().count<models::LoginAttempt>(db::where("ip = $1 AND success = false", kPeer)).value();
  }
};

TEST_F(OwnAccount, ChangePasswordStepsInOrder) {
  const std::string current = "Aktuell123";
  auto u = userWithPassword(current);
  auto token = tokenFor(u);
  auto change = [&](const std::string& body) { return callAs(token, "POST", "/api/v1/auth/change-password", body); };
  // "kurz1" has five characters and no capital, so it breaks two rules and both are reported,
  // joined by a semicolon.
  const std::string policy = "password policy: minimum 8 characters required; at least one uppercase letter required";

  // failuresAfter is a running total, so the order of the rows matters. The last row keeps it at
  // 1: the current password is right and "Aa1" plus 80 letters meets the policy, but 83 bytes
  // exceed bcrypt's limit of 72 and hashing fails.
  struct Case {
    std::string name, body;
    int status;
    std::string error, message;
    std::int64_t failuresAfter;
  } cases[] = {
      {"bad body", "{bad", 400, "", "Ungültige Anfrage", 0},
      {"missing field", R"({"current_password":"x"})", 400, "", "Ungültige Anfrage", 0},
      // The policy is tested before the current password, which is not even looked at.
      {"policy first", R"({"current_password":"falsch","new_password":"kurz1"})", 400, policy, policy, 0},
      {"wrong current", R"({"current_password":"falsch","new_password":"NeuesPasswort1"})", 401, "wrong password",
       "Aktuelles Passwort falsch", 1},
      {"too long for bcrypt", R"({"current_password":"Aktuell123","new_password":"Aa1)" + std::string(80, 'x') + "\"}",
       500, "internal server error", "An unexpected error occurred", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = change(tc.body);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    EXPECT_TRUE(a.data().is_null());
    // An empty error in the table means that this row does not check the field.
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error);
    }
    EXPECT_EQ(a.message(), tc.message);
    EXPECT_EQ(hashOf(u), u.Password);
    EXPECT_EQ(failures(), tc.failuresAfter);
  }
  auto failed = db().first<models::LoginAttempt>(db::where("ip = $1", kPeer)).value();
  // The request body has no address; the recorded one is that of the signed-in user.
  EXPECT_EQ(failed.Email, u.Email);

  // Wrong guesses reach the lock: then even the right password gets 429.
  setSetting("login_max_attempts", "3");
  // The table left one failure, so two more reach the limit of 3.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(change(R"({"current_password":"falsch","new_password":"NeuesPasswort1"})").status, 401);
  auto locked = change(R"({"current_password":"Aktuell123","new_password":"NeuesPasswort1"})");
  EXPECT_EQ(locked.status, 429) << locked.raw;
  EXPECT_EQ(locked.error(), "too_many_attempts");
  EXPECT_GT(locked.data().at("remaining_seconds").to_number<std::int64_t>(), 0);
  EXPECT_EQ(hashOf(u), u.Password);
  // The attempt made under the lock is not recorded as another failure.
  EXPECT_EQ(failures(), 3);

  // The lock rests on these rows, so deleting them lifts it without waiting.
  ASSERT_TRUE(db().exec("DELETE FROM login_attempts"));
  auto ok = change(R"({"current_password":"Aktuell123","new_password":"NeuesPasswort1"})");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_TRUE(ok.data().is_null());
  EXPECT_EQ(ok.error(), "<null>");
  EXPECT_EQ(ok.message(), "Passwort erfolgreich geändert");
  EXPECT_TRUE(bcrypt::Compare(hashOf(u), "NeuesPasswort1"));
  // The version stays at 0, in keeping with the old token still being accepted below.
  EXPECT_EQ(db().find<models::User>(u.ID).value().PasswordVersion, 0);
  auto audit = db().first<models::AuditLog>(db::where("action = $1", "update")).value();
  EXPECT_EQ(audit.ResourceType, "password");
  EXPECT_EQ(audit.UserID, u.ID);
  // The session that changed it stays valid; the same password again is accepted.
  EXPECT_EQ(callAs(token, "GET", "/api/v1/auth/me").status, 200);
  EXPECT_EQ(change(R"({"current_password":"NeuesPasswort1","new_password":"NeuesPasswort1"})").status, 200);
}

TEST_F(OwnAccount, LanguageAndConfiguration) {
  auto u = addUser("customer");
  // A second user who must keep the default language, which shows that the update is confined to
  // the caller.
  auto other = addUser("customer");
  auto token = tokenFor(u);
  struct Case {
    std::string body;
    int status;
    std::string raw;  // empty: checked below
  } cases[] = {
      {R"({"language":"DE"})", 400, R"({"error":"unsupported language"})"},
      {R"({"language":"xx"})", 400, R"({"error":"unsupported language"})"},
      {R"({"language":"fr"})", 200, R"({"data":{"language":"fr"},"error":null,"message":"OK"})"},
  };
  // The codes are case-sensitive: "DE" is refused although "de" is a stored value. Refusals carry
  // a bare error object, while success has data, error and message.
  for (const auto& tc : cases) {
    auto a = callAs(token, "PUT", "/api/v1/auth/language", tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.body;
    EXPECT_EQ(a.raw, tc.raw) << tc.body;
  }
  // An empty language is stopped by a different check, whose message names the field instead of
  // calling the language unsupported.
  auto missing = callAs(token, "PUT", "/api/v1/auth/language", R"({"language":""})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.obj().size(), 1u);  // only "error"
  EXPECT_NE(missing.obj().at("error").as_string().find("Language"), std::string::npos);
  // Still "fr", so the empty value did not overwrite it.
  EXPECT_EQ(db().find<models::User>(u.ID).value().Language, "fr");
  EXPECT_EQ(db().find<models::User>(other.ID).value().Language, "de");

  auto cfg = callAs(token, "GET", "/api/v1/settings/config");
  EXPECT_EQ(cfg.status, 200);
  EXPECT_EQ(cfg.raw, R"({"data":{"roundcube_url":"/webmail"},"error":null,"message":"OK"})");
  EXPECT_EQ(call("GET", "/api/v1/settings/config").status, 401);
}

}  // namespace
}  // namespace hd::test::access
