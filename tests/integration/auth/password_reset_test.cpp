// The forgotten-password mail through a real SMTP server (aiosmtpd with STARTTLS and
// authentication) and the reset with its single-use token.
#include <regex>
#include <thread>

#include "support/test_env.hpp"
#include "auth_fixture.hpp"
#include "smtp_capture.hpp"
#include "core/log.hpp"

namespace hd::handlers {
namespace {

namespace json = boost::json;
using test::Reply;

// Exercises the forgotten-password request and the reset against the database and a local SMTP
// server that the tests of this suite share. Mail settings reach the application through config(),
// which reads the server's port, so the server object has to exist before config() runs. forgot()
// asks for a mail, mails() reads it back from the capture, tokenIn() cuts the token out of its
// body and reset() spends it, while tokenRow() shows the stored side. Client addresses are chosen
// per purpose because requests are counted per address.
constexpr const char* kSMTPUser = "mailer";
constexpr const char* kSMTPPassword = "smtp-test-pw";

using Mail = test::CapturedMail;
using test::decodeSubject;

class PasswordResetTest : public test::AuthAPITest {
 protected:
  // Hides the static function of the base, so DBTest's set-up has to be called by hand. The SMTP
  // server is a child process and is started once for the suite, not once per test.
  static void SetUpTestSuite() {
    DBTest::SetUpTestSuite();
    smtp_ = std::make_unique<test::SMTPCapture>(kSMTPUser, kSMTPPassword);
  }
  static void TearDownTestSuite() {
    smtp_.reset();
    DBTest::TearDownTestSuite();
  }
  // A skip raised in the base set-up only leaves that function, hence the check before going on.
  // The server outlives single tests, so mails left by an earlier one are deleted here; otherwise
  // the exact mail counts below would be off.
  void SetUp() override {
    AuthAPITest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(smtp_->ready()) << "SMTP server did not start";
    clearMails();
  }

  // from_ is read on every call, so a test can change it and call rebuild() to run with another
  // configured sender.
  Config config() override {
    Config c = AuthAPITest::config();
    c.SMTPHost = "127.0.0.1";
    c.SMTPPort = std::to_string(smtp_->port());
    c.SMTPUser = kSMTPUser;
    c.SMTPPassword = kSMTPPassword;
    c.SMTPFrom = from_;
    return c;
  }

  static void clearMails() { smtp_->clear(); }
  static std::vector<Mail> mails() { return smtp_->mails(); }
  // Needs the decoded body: in quoted-printable text the "=" before the token would read "=3D".
  // Fewer than 64 lowercase hex digits after it give "", which callers treat as no token.
  static std::string tokenIn(const Mail& m) {
    std::smatch match;
    static const std::regex re("reset-password\\?token=([0-9a-f]{64})");
    return std::regex_search(m.body, match, re) ? match[1].str() : "";
  }

  Reply forgot(const std::string& email, const std::string& ip = "198.51.100.80") {
    return post("/api/v1/auth/forgot-password", {{"email", email}}, ip);
  }
  Reply reset(const std::string& token, const std::string& password) {
    return post("/api/v1/auth/reset-password", {{"token", token}, {"new_password", password}}, "198.51.100.81");
  }
  // Clears the capture first, so the single mail expected afterwards can only be the one requested
  // here.
  std::string requestToken(const std::string& email) {
    clearMails();
    // Every request counts against its address: a fresh one each time.
    static int n = 0;
    EXPECT_EQ(forgot(email, "192.0.2." + std::to_string(++n % 250 + 1)).status, 200);
    // Read without waiting, so this relies on the mail being delivered before the request is
    // answered.
    auto m = mails();
    EXPECT_EQ(m.size(), 1u);
    return m.empty() ? "" : tokenIn(m.back());
  }
  // The column holds the SHA-256 hex digest, so the plain token is hashed before the lookup. A
  // missing row fails the test but returns a default object, which keeps callers from
  // dereferencing nothing.
  models::PasswordResetToken tokenRow(const std::string& token) {
    auto row = db().first<models::PasswordResetToken>(db::where("token = $1", crypto::sha256Hex(token)));
    EXPECT_TRUE(row);
    return row ? *row : models::PasswordResetToken{};
  }

  std::string from_ = "panel@example.com";
  static inline std::unique_ptr<test::SMTPCapture> smtp_;
};

const char* kAccepted = "Falls die E-Mail bekannt ist, wurde ein Reset-Link versendet.";

TEST_F(PasswordResetTest, MailTokenAndResetEndToEnd) {
  auto u = addUser("vergessen@example.com", "Altes1234");
  // Taken before the reset so that it belongs to the old password; further down it must be
  // refused.
  auto oldSession = loginToken(u.Email, "Altes1234");

  auto r = forgot(u.Email);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.data().is_null());
  EXPECT_EQ(r.error(), "<null>");
  EXPECT_EQ(r.message(), kAccepted);
  EXPECT_EQ(attempts("198.51.100.80", false), 1);

  auto m = mails();
  // Fatal, because the next line indexes the first mail.
  ASSERT_EQ(m.size(), 1u);
  const auto& mail = m[0];
  EXPECT_EQ(mail.envelope.at("mail_from"), "panel@example.com");
  EXPECT_EQ(mail.envelope.at("rcpt_tos"), (json::array{"vergessen@example.com"}));
  EXPECT_EQ(mail.envelope.at("login"), kSMTPUser);
  EXPECT_EQ(mail.envelope.at("tls"), true);
  EXPECT_EQ(decodeSubject(mail.headers.at("Subject")), "Passwort zurücksetzen — tolvar");
  EXPECT_EQ(mail.headers.at("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(mail.headers.at("Content-Transfer-Encoding"), "quoted-printable");
  std::string token = tokenIn(mail);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(mail.body,
            "Hallo,\n\nbitte klicken Sie auf den folgenden Link um Ihr Passwort zurückzusetzen:\n\n"
            "https://panel.example.com/reset-password?token=" + token +
            "\n\nDer Link ist 1 Stunde gültig.\n\nFalls Sie keine Passwortzurücksetzung angefordert haben, "
            "ignorieren Sie diese E-Mail.\n\nIhr tolvar Team");

  // Only the digest is stored.
  auto row = tokenRow(token);
  EXPECT_EQ(row.UserID, u.ID);
  EXPECT_NE(row.Token, token);
  EXPECT_FALSE(row.Used);
  // The absolute difference allows a minute either way for the time that passes between issuing
  // the token and this check.
  EXPECT_LT(std::chrono::abs(row.ExpiresAt - (std::chrono::system_clock::now() + std::chrono::hours(1))), std::chrono::minutes(1));

  // A password the policy refuses, and one bcrypt refuses, leave the token usable.
  auto weak = reset(token, "schwach");
  EXPECT_EQ(weak.status, 400);
  const std::string policy =
      "password policy: minimum 8 characters required; at least one uppercase letter required; at least one number required";
  EXPECT_EQ(weak.error(), policy);
  EXPECT_EQ(weak.message(), policy);
  // 83 characters with upper case, lower case and a digit meet the policy but exceed bcrypt's
  // 72-byte input, so the failure comes from hashing and is reported as a 500.
  auto tooLong = reset(token, "Aa1" + std::string(80, 'x'));
  EXPECT_EQ(tooLong.status, 500);
  EXPECT_EQ(tooLong.error(), "internal server error");
  EXPECT_EQ(tooLong.message(), "Passwort konnte nicht gesetzt werden");
  EXPECT_FALSE(tokenRow(token).Used);

  auto ok = reset(token, "NeuesPasswort1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.message(), "Passwort erfolgreich zurückgesetzt.");
  EXPECT_TRUE(tokenRow(token).Used);
  // A new user starts at version 0; the two refused attempts did not raise it, only the successful
  // reset did.
  EXPECT_EQ(db().find<models::User>(u.ID)->PasswordVersion, 1);

  auto guarded = call("GET", "/api/v1/auth/me", {}, bearer(oldSession));
  EXPECT_EQ(guarded.status, 401);
  EXPECT_EQ(guarded.error(), "token_invalidated");
  EXPECT_FALSE(loginToken(u.Email, "NeuesPasswort1").empty());
  EXPECT_EQ(post("/api/v1/auth/login", {{"email", u.Email}, {"password", "Altes1234"}}).status, 401);

  // The new password is acceptable, so the 400 can only be due to the spent token.
  auto again = reset(token, "NochEins1234");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.error(), "invalid or expired token");
  EXPECT_EQ(again.message(), "Der Reset-Link ist ungültig oder abgelaufen.");
}

// With a limit of 3, the unknown, the inactive and the known address use up the allowance of one
// client. The fourth request and a login with the right password then both get 429, which shows
// that the two routes share the counter.
TEST_F(PasswordResetTest, EveryRequestCountsAndAllAnswerAlike) {
  setSetting("login_max_attempts", "3");
  addUser("bekannt@example.com", "Altes1234");
  addUser("inaktiv@example.com", "Altes1234", "customer", false);
  const std::string ip = "198.51.100.90";

  std::vector<std::string> bodies;
  for (const char* email : {"unbekannt@example.com", "inaktiv@example.com", "bekannt@example.com"}) {
    auto r = forgot(email, ip);
    EXPECT_EQ(r.status, 200) << email;
    bodies.push_back(json::serialize(r.body));
  }
  // Whole serialized bodies are compared, so a difference in any field would reveal which address
  // has an account.
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[1], bodies[2]);
  EXPECT_EQ(mails().size(), 1u);
  EXPECT_EQ(attempts(ip, false), 3);

  EXPECT_EQ(forgot("bekannt@example.com", ip).status, 429);
  EXPECT_EQ(post("/api/v1/auth/login", {{"email", "bekannt@example.com"}, {"password", "Altes1234"}}, ip).status, 429);

  // A body that does not bind counts nothing.
  auto bad = forgot("keine-adresse", "198.51.100.91");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.message(), "Ungültige Anfrage");
  EXPECT_EQ(attempts("198.51.100.91", false), 0);
  auto badReset = call("POST", "/api/v1/auth/reset-password", R"({"new_password":"NeuesPasswort1"})");
  EXPECT_EQ(badReset.status, 400);
  EXPECT_EQ(badReset.message(), "Ungültige Anfrage");
  dropSetting("login_max_attempts");
}

TEST_F(PasswordResetTest, TokensEndByReplacementAndByTime) {
  auto u = addUser("zeit@example.com", "Altes1234");
  auto first = requestToken(u.Email);
  auto second = requestToken(u.Email);
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, second);
  EXPECT_EQ(reset(first, "NeuesPasswort1").error(), "invalid or expired token");
  // One row is left after two requests: issuing the second token removed the first. value_or(-1)
  // turns a failed query into a mismatch.
  EXPECT_EQ(db().count<models::PasswordResetToken>(db::where("user_id = $1", u.ID)).value_or(-1), 1);

  // The clock is read after the token was issued, so one hour on is at or just past its expiry.
  // Going back two minutes puts it inside the hour again, and the success there shows that the
  // refusal did not spend the token.
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now() + std::chrono::hours(1));
  setClock(clock);
  EXPECT_EQ(reset(second, "NeuesPasswort1").error(), "invalid or expired token");
  clock->advance(-std::chrono::minutes(2));
  EXPECT_EQ(reset(second, "NeuesPasswort1").status, 200);
}

TEST_F(PasswordResetTest, SenderFromTheSettingAndSendFailures) {
  auto u = addUser("absender@example.com", "Altes1234");
  setSetting("smtp_from", "noreply@panel.example.com");
  ASSERT_FALSE(requestToken(u.Email).empty());
  EXPECT_EQ(mails().back().envelope.at("mail_from"), "noreply@panel.example.com");
  // An empty setting counts as unset, and the sender falls back to the configured from_.
  setSetting("smtp_from", "");
  ASSERT_FALSE(requestToken(u.Email).empty());
  EXPECT_EQ(mails().back().envelope.at("mail_from"), "panel@example.com");

  // No sender at all: the mail fails, is logged, and the answer is the same.
  dropSetting("smtp_from");
  // The configuration is read when the application is built, so the emptied sender takes effect
  // only through rebuild().
  from_ = "";
  rebuild();
  std::vector<std::string> lines;
  // The sink refers to the local vector and has to be removed before that goes out of scope. It is
  // removed right after the request, so the failure must be logged before the answer returns.
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  clearMails();
  auto r = forgot(u.Email, "198.51.100.95");
  log::setSink({});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.message(), kAccepted);
  EXPECT_TRUE(mails().empty());
  bool logged = false;
  for (const auto& l : lines) {
    // Other log lines may be captured too, so the wanted one is picked by its message; each line
    // has to be a JSON object with "msg".
    auto o = json::parse(l).as_object();
    if (o.at("msg") == "failed to send password reset e-mail") {
      logged = true;
      EXPECT_EQ(o.at("level"), "ERROR");
      EXPECT_EQ(o.at("error"), "SMTP From address not configured");
      EXPECT_EQ(o.at("user_id").to_number<std::uint64_t>(), u.ID);
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(PasswordResetTest, AFailedUserUpdateRollsTheResetBack) {
  auto u = addUser("abbruch@example.com", "Altes1234");
  auto token = requestToken(u.Email);
  ASSERT_TRUE(db().exec("CREATE FUNCTION hd_test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$BEGIN RAISE EXCEPTION 'refused by test'; END$$"));
  // The condition limits the refusal to updates that change password_version, so other writes to
  // users still pass.
  ASSERT_TRUE(db().exec("CREATE TRIGGER hd_test_refuse BEFORE UPDATE ON users FOR EACH ROW "
                        "WHEN (NEW.password_version <> OLD.password_version) EXECUTE FUNCTION hd_test_refuse()"));
  auto r = reset(token, "NeuesPasswort1");
  // Removed before the answer is judged, and the trigger goes first because PostgreSQL will not
  // drop a function a trigger still depends on.
  ASSERT_TRUE(db().exec("DROP TRIGGER hd_test_refuse ON users"));
  ASSERT_TRUE(db().exec("DROP FUNCTION hd_test_refuse()"));

  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.message(), "Passwort konnte nicht gesetzt werden");
  EXPECT_FALSE(tokenRow(token).Used);
  auto row = db().find<models::User>(u.ID);
  EXPECT_EQ(row->PasswordVersion, 0);
  EXPECT_TRUE(bcrypt::Compare(row->Password, "Altes1234"));
  // The same token works once the trigger is gone, so the failed attempt left it unspent.
  EXPECT_EQ(reset(token, "NeuesPasswort1").status, 200);
}

TEST_F(PasswordResetTest, ConcurrentResetsWithOneTokenOneWins) {
  auto u = addUser("parallel@example.com", "Altes1234");
  auto token = requestToken(u.Email);
  ASSERT_FALSE(token.empty());
  // Sized before the threads start: each writes its own element and nothing reallocates, so no
  // lock is needed. The passwords, such as "Parallel0Pw", meet the policy, so a 400 can only mean
  // the token was refused.
  std::vector<int> statuses(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < statuses.size(); ++i)
    threads.emplace_back([&, i] { statuses[i] = reset(token, "Parallel" + std::to_string(i) + "Pw").status; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 3);
  // Version 1 and not 4: the losing requests changed nothing on the user.
  EXPECT_EQ(db().find<models::User>(u.ID)->PasswordVersion, 1);
}

}  // namespace
}  // namespace hd::handlers
