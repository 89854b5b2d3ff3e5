// Notification mails through a real SMTP server (STARTTLS, PLAIN, one refused recipient):
// the send log, templates and their fallback, branding, escaping, the emitter's choice of
// recipients, the events the account routes raise, and seeding.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/json/parse.hpp>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "integration/auth/auth_fixture.hpp"
#include "integration/auth/smtp_capture.hpp"
#include "integration/services/hook_receiver.hpp"
#include "models/accounts.hpp"
#include "services/events.hpp"
#include "services/notifier.hpp"
#include "services/notifier_slot.hpp"
#include "services/webhooks.hpp"

namespace hd::services {
namespace {

using namespace std::chrono_literals;
using test::CapturedMail;
using test::decodeSubject;

constexpr const char* kUser = "notify";
constexpr const char* kPassword = "notify-pw";
// The SMTP server rejects this recipient and takes the others, so one Send can show both outcomes.
constexpr const char* kRefused = "refused@example.com";
constexpr const char* kFrom = "notify@panel.example.com";

// The fixture joins the account API of AuthAPITest with a real mail path: the API and the tests
// use the same notifier, which reads its SMTP settings from the database. Tests can therefore call
// the notifier directly or raise events through HTTP routes and look at the same mails and log
// rows.
class NotifierTest : public test::AuthAPITest {
 protected:
  static void SetUpTestSuite() {
    DBTest::SetUpTestSuite();
    smtp_ = std::make_unique<test::SMTPCapture>(kUser, kPassword, kRefused);
  }
  static void TearDownTestSuite() {
    // The SMTP server goes before the base teardown, in the reverse order of their creation.
    smtp_.reset();
    DBTest::TearDownTestSuite();
  }
  void SetUp() override {
    // The base of the base is called first because the tables have to be reachable for the
    // truncation and seeding below. AuthAPITest::SetUp comes last, when notifier() already has
    // something to return.
    test::DBTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(smtp_->ready()) << "SMTP server did not start";
    ASSERT_TRUE(db().exec("TRUNCATE users, customers, resellers, panel_settings, login_attempts, notification_settings, "
                          "email_templates, notification_logs, password_reset_tokens RESTART IDENTITY"));
    key_ = crypto::DeriveKey(kSecret);
    notifier_ = NewNotifier(db(), key_);
    // Runs after the truncation, as it fills the emptied settings and templates that setFlags and
    // the sends need.
    notifier_->SeedDefaults();
    setSetting("smtp_host", "127.0.0.1");
    setSetting("smtp_port", std::to_string(smtp_->port()));
    setSetting("smtp_user", kUser);
    // Encrypted with the key given to NewNotifier; with another key the notifier could not open
    // the password and the login would fail.
    setSetting("smtp_password", crypto::Encrypt(key_, kPassword).value());
    setSetting("smtp_from", kFrom);
    setSetting("admin_email", "admin@example.com");
    smtp_->clear();
    AuthAPITest::SetUp();
  }
  void TearDown() override {
    // The API is taken down first, and the slot is cleared after that.
    AuthAPITest::TearDown();
    setCurrentNotifier(nullptr);
  }
  std::shared_ptr<Notifier> notifier() override { return notifier_; }

  // Sets all three flags, so a test does not depend on the seeded values of the event. It changes
  // an existing row and creates none.
  void setFlags(const std::string& event, bool admin, bool customer, bool reseller) {
    ASSERT_TRUE(db().updateFieldsWhere<models::NotificationSetting>(
        db::where("event_key = $1", event),
        {{"notify_admin", admin}, {"notify_customer", customer}, {"notify_reseller", reseller}}));
  }
  std::vector<models::NotificationLog> logRows() { return db().list<models::NotificationLog>().value(); }
  // Looking at the first address is enough, because the notifier sends a separate mail to each
  // recipient.
  static std::vector<std::string> recipients(const std::vector<CapturedMail>& mails) {
    std::vector<std::string> out;
    for (const auto& m : mails) out.emplace_back(m.envelope.at("rcpt_tos").as_array().at(0).as_string());
    return out;
  }
  // A customer whose login user speaks `lang`, optionally of a reseller with a login user.
  models::Customer addCustomer(const std::string& name, const std::string& lang, std::optional<std::uint64_t> reseller) {
    auto u = addUser(name + "@example.com", "Passwort123");
    EXPECT_TRUE(db().updateColumns<models::User>(u.ID, {{"language", lang}}));
    models::Customer c;
    c.UserID = u.ID;
    c.FirstName = name;
    c.LastName = "Kunde";
    c.Email = name + "-contact@example.com";
    c.ResellerID = reseller;
    EXPECT_TRUE(db().insert(c));
    return c;
  }
  // Empty branding arguments stand for a reseller who has not set that field; the branding test
  // uses them to check the fallback field by field.
  models::Reseller addReseller(const std::string& name, const std::string& title, const std::string& logo,
                               const std::string& domain) {
    auto u = addUser(name + "@example.com", "Passwort123", "reseller");
    models::Reseller r;
    r.UserID = u.ID;
    r.FirstName = name;
    r.LastName = "Reseller";
    r.Email = name + "-contact@example.com";
    r.BrandingPanelTitle = title;
    r.BrandingLogoURL = logo;
    r.BrandingCustomDomain = domain;
    EXPECT_TRUE(db().insert(r));
    return r;
  }

  static inline std::unique_ptr<test::SMTPCapture> smtp_;
  crypto::Key key_;
  std::shared_ptr<Notifier> notifier_;
};

TEST_F(NotifierTest, EveryRecipientIsTriedAndLogged) {
  // Each line-break character in the name becomes a space, which explains the two spaces in the
  // expected From header. The rest of the name stays text inside that header and does not become a
  // Bcc header.
  setSetting("smtp_from_name", "Panel\r\nBcc: spy@example.com");
  auto s = notifier_->Send("ssl_renewed", "en", {{"domain", "shop.example"}, {"panel_name", "Acme"}},
                           {"a@example.com", kRefused, "b@example.com"});
  // The call as a whole fails if one recipient fails, even though the other two were served; the
  // error is that of the refused one.
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().msg.starts_with("RCPT TO: 550")) << s.error().msg;

  auto mails = smtp_->mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(recipients(mails), (std::vector<std::string>{"a@example.com", "b@example.com"}));
  const auto& m = mails[0];
  EXPECT_EQ(m.envelope.at("mail_from"), kFrom);
  EXPECT_EQ(m.envelope.at("login"), kUser);  // the stored password was opened
  EXPECT_EQ(m.envelope.at("tls"), true);
  EXPECT_EQ(m.headers.at("From"), std::string("Panel  Bcc: spy@example.com <") + kFrom + ">");
  EXPECT_FALSE(m.headers.contains("Bcc"));
  EXPECT_EQ(m.headers.at("Content-Type"), "text/html; charset=UTF-8");
  // The dash is not ASCII, so the subject travels encoded and has to be decoded before the
  // comparison.
  EXPECT_EQ(decodeSubject(m.headers.at("Subject")), "Acme — SSL Certificate Renewed");
  EXPECT_NE(m.body.find("<p>The SSL certificate of <strong>shop.example</strong> has been renewed.</p>"), std::string::npos);

  auto rows = logRows();
  // One log row per recipient, three in total against two captured mails.
  ASSERT_EQ(rows.size(), 3u);
  const char* want[] = {"sent", "failed", "sent"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Status, want[i]);
    EXPECT_EQ(rows[i].EventKey, "ssl_renewed");
    EXPECT_EQ(rows[i].Subject, "Acme — SSL Certificate Renewed");
  }
  EXPECT_EQ(rows[1].Recipient, kRefused);
  // The row keeps the same text that Send returns, so the log alone explains the failure; rows of
  // sent mails have an empty error.
  EXPECT_EQ(rows[1].Error, s.error().msg);
  EXPECT_EQ(rows[0].Error, "");
}

TEST_F(NotifierTest, NothingToSendOrNoSender) {
  // An empty recipient list is a success and not an error, and it leaves no log row.
  EXPECT_TRUE(notifier_->Send("ssl_renewed", "en", {}, {}));
  dropSetting("smtp_from");
  auto missing = notifier_->Send("ssl_renewed", "en", {}, {"a@example.com"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "load SMTP config: smtp_from not configured in panel settings");
  // An empty sender is refused just like a missing one.
  setSetting("smtp_from", "");
  EXPECT_FALSE(notifier_->Send("ssl_renewed", "en", {}, {"a@example.com"}));
  // The SMTP settings are checked before any recipient is handled, so a missing sender gives an
  // error to the caller and no rows in the log.
  EXPECT_TRUE(logRows().empty());
  EXPECT_TRUE(smtp_->mails().empty());

  // Defaults apply to an empty host and port on their own: port 1 on localhost is refused.
  setSetting("smtp_from", kFrom);
  setSetting("smtp_host", "");
  setSetting("smtp_port", "1");
  auto refused = notifier_->Send("ssl_renewed", "en", {}, {"a@example.com"});
  ASSERT_FALSE(refused);
  // The message shows both values: the empty host became localhost while the port stayed at the
  // stored 1. A default for one does not replace the other.
  EXPECT_TRUE(refused.error().msg.starts_with("dial localhost:1")) << refused.error().msg;
}

TEST_F(NotifierTest, TemplateLanguageAndFallback) {
  ASSERT_TRUE(db().updateFieldsWhere<models::EmailTemplate>(
      db::where("event_key = 'login_new_ip' AND language = 'tr'"), {{"active", false}}));
  struct Case {
    std::string event, lang, subject;
  } cases[] = {
      {"login_new_ip", "fr", "P — Connexion depuis une nouvelle adresse IP"},
      {"login_new_ip", "tr", "P — Anmeldung von neuer IP-Adresse"},  // inactive: German
      {"login_new_ip", "xx", "P — Anmeldung von neuer IP-Adresse"},
      {"service_down", "en", "P — Service Down: {{service_name}}"},  // no value: left as written
  };
  for (const auto& tc : cases) {
    // Rendering alone is tested here, without a mail. A language with no active template falls
    // back to German, whether its template is switched off or does not exist, and a placeholder
    // without a value stays visible in the text.
    auto r = notifier_->RenderTemplate(tc.event, tc.lang, {{"panel_name", "P"}});
    ASSERT_TRUE(r) << tc.lang;
    EXPECT_EQ(r->Subject, tc.subject) << tc.lang;
  }
  // An event without any template fails after the asked language and German were both tried, as
  // the message lists them.
  auto none = notifier_->Send("custom_event", "en", {}, {"a@example.com"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg,
            R"(render template custom_event/en: no active template found for event "custom_event" (tried en, de): record not found)");
}

TEST_F(NotifierTest, Branding) {
  // One reseller has every branding field set, the other just a domain. The second shows that each
  // field falls back by itself: its own URL with the panel's name and logo.
  auto r1 = addReseller("r1", "R1 Panel", "/r1.png", "r1.example");
  auto r2 = addReseller("r2", "", "", "r2.example");
  auto own = addCustomer("c0", "de", std::nullopt);
  auto ofR1 = addCustomer("c1", "de", r1.ID);
  auto ofR2 = addCustomer("c2", "de", r2.ID);
  // Points to a reseller that does not exist. The lookup must then give the panel's own branding
  // rather than fail.
  auto orphan = addCustomer("c3", "de", 999);

  // Without settings the built-in name applies, while URL and logo stay empty.
  auto b = notifier_->ResolveBranding(0);
  EXPECT_EQ(b.PanelName, "Tolvar");
  EXPECT_EQ(b.PanelURL, "");
  EXPECT_EQ(b.LogoURL, "");

  setSetting("panel_name", "Main");
  setSetting("panel_url", "https://panel.example.com/");
  setSetting("panel_logo_url", "/logo.png");
  struct Case {
    std::uint64_t customer;
    std::string name, url, logo;
  } cases[] = {
      {0, "Main", "https://panel.example.com/", "/logo.png"},
      {own.ID, "Main", "https://panel.example.com/", "/logo.png"},
      {ofR1.ID, "R1 Panel", "https://r1.example", "/r1.png"},
      {ofR2.ID, "Main", "https://r2.example", "/logo.png"},
      {orphan.ID, "Main", "https://panel.example.com/", "/logo.png"},
      {12345, "Main", "https://panel.example.com/", "/logo.png"},
  };
  for (const auto& tc : cases) {
    auto got = notifier_->ResolveBranding(tc.customer);
    EXPECT_EQ(got.PanelName, tc.name) << tc.customer;
    EXPECT_EQ(got.PanelURL, tc.url) << tc.customer;
    EXPECT_EQ(got.LogoURL, tc.logo) << tc.customer;
  }
  setSetting("panel_name", "");  // a row, even an empty one, is the value
  // The built-in name stands in for a missing row, not for an empty value.
  EXPECT_EQ(notifier_->ResolveBranding(0).PanelName, "");
}

TEST_F(NotifierTest, ValuesCannotAddMarkupOrHeaders) {
  // Values are escaped when they go into the body, except for the logo, which is markup by design.
  // LogoHTML therefore has to escape the address itself before it builds the tag.
  NotifyValues v{{"customer_name", "<b>Eve</b> & \"co\""},
                 {"ip_address", "198.51.100.7"},
                 {"panel_name", "Acme\r\nX-Injected: 1"},
                 {"panel_logo_html", LogoHTML("https://cdn.example/l\" onerror=\"x.png", "")}};
  ASSERT_TRUE(notifier_->Send("login_new_ip", "en", v, {"a@example.com"}));
  auto mails = smtp_->mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  // The carriage return and the line feed each become a space, so the value stays in the subject
  // and adds no header of its own.
  EXPECT_EQ(decodeSubject(m.headers.at("Subject")), "Acme  X-Injected: 1 — Login from New IP Address");
  EXPECT_FALSE(m.headers.contains("X-Injected"));
  // The tag arrives as markup, with the quotes of the address turned into &#34; so that they
  // cannot end the src attribute.
  EXPECT_TRUE(m.body.starts_with(R"(<img src="https://cdn.example/l&#34; onerror=&#34;x.png" alt="Logo")")) << m.body;
  EXPECT_NE(m.body.find("<h2>Hello &lt;b&gt;Eve&lt;/b&gt; &amp; &#34;co&#34;,</h2>"), std::string::npos) << m.body;
  EXPECT_EQ(m.body.find("<b>Eve"), std::string::npos);
}

TEST_F(NotifierTest, EmitterChoosesRecipientsAndLanguage) {
  // Calls the emitter's static function, which sends before it returns, so the mails can be read
  // without waiting. Clearing first limits the result to the mails of this one call.
  auto notify = [&](const std::string& event, std::uint64_t customer, NotifyValues v = {}) {
    smtp_->clear();
    EventEmitter::notify(db(), *notifier_, event, customer, "de", std::move(v));
    return smtp_->mails();
  };

  // The switch is off only for exactly "false".
  setSetting("notifications_enabled", "false");
  // The switch is checked before anything is sent or logged, so the log stays empty as well.
  EXPECT_TRUE(notify("password_changed", 0).empty());
  EXPECT_TRUE(logRows().empty());
  for (const char* on : {"FALSE", "0"}) {
    setSetting("notifications_enabled", on);
    EXPECT_EQ(recipients(notify("password_changed", 0)), std::vector<std::string>{"admin@example.com"}) << on;
  }
  // From here on there is no row for the switch, which also means that notifications are on.
  dropSetting("notifications_enabled");

  // No setting row: a WARN line and nothing else.
  ASSERT_TRUE(db().removeWhere<models::NotificationSetting>(db::where("event_key = 'backup_failed'")));
  std::vector<std::string> lines;
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(notify("backup_failed", 0).empty());
  // The sink refers to the local vector, so it has to be removed before the vector goes out of
  // scope, and before later log lines are mixed in.
  log::setSink({});
  ASSERT_EQ(lines.size(), 1u);
  auto line = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(line.at("level"), "WARN");
  EXPECT_EQ(line.at("msg"), "notification: no setting for event");
  EXPECT_EQ(line.at("event"), "backup_failed");

  // Customer 0: only the administrator, and only with an address.
  EXPECT_EQ(recipients(notify("login_new_ip", 0)), std::vector<std::string>{"admin@example.com"});
  setSetting("admin_email", "");
  EXPECT_TRUE(notify("login_new_ip", 0).empty());
  setSetting("admin_email", "admin@example.com");

  // Administrator, customer, reseller, in this order, all in the customer's language.
  auto r = addReseller("rs", "", "", "");
  auto c = addCustomer("fr-kunde", "fr", r.ID);
  // The reseller flag is off in the seeded row of this event, so it is switched on here to get all
  // three recipients.
  setFlags("login_new_ip", true, true, true);
  auto mails = notify("login_new_ip", c.ID, {{"ip_address", "203.0.113.9"}});
  // The call passes "de", yet the French of the customer's login user wins, and it applies to the
  // mails of the administrator and the reseller too.
  EXPECT_EQ(recipients(mails), (std::vector<std::string>{"admin@example.com", "fr-kunde@example.com", "rs@example.com"}));
  for (const auto& m : mails)
    EXPECT_EQ(decodeSubject(m.headers.at("Subject")), "Tolvar — Connexion depuis une nouvelle adresse IP");

  // Not de-duplicated.
  setSetting("admin_email", "fr-kunde@example.com");
  // Administrator and customer now share an address, which receives two of the three mails.
  EXPECT_EQ(recipients(notify("login_new_ip", c.ID)).size(), 3u);
  setSetting("admin_email", "admin@example.com");

  // Branding is added unless the caller named the panel.
  setSetting("panel_logo_url", "https://cdn.example/logo.png");
  auto branded = notify("password_changed", 0);
  ASSERT_EQ(branded.size(), 1u);
  EXPECT_TRUE(branded[0].body.starts_with(R"(<img src="https://cdn.example/logo.png")")) << branded[0].body;
  // A given panel name turns off the branding step as a whole, not just the name. The logo value
  // is then missing as well, and its placeholder stays in the body.
  auto own = notify("password_changed", 0, {{"panel_name", "Eigen"}});
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own[0].body.starts_with("{{panel_logo_html}}")) << own[0].body;
  EXPECT_EQ(decodeSubject(own[0].headers.at("Subject")), "Eigen — Passwort geändert");
}

TEST_F(NotifierTest, AccountRoutesRaiseTheirEvents) {
  // Leaves the administrator as the one recipient, so a single event means a single mail.
  setFlags("failed_logins", true, false, false);
  setSetting("login_max_attempts", "3");
  auto u = addUser("kunde@example.com", "Richtig123");
  auto twoFactor = addUser("zwei@example.com", "Richtig123");
  ASSERT_TRUE(db().updateColumns<models::User>(twoFactor.ID, {{"totp_enabled", true}}));
  auto login = [&](const std::string& email, const std::string& pw, const std::string& ip) {
    return post("/api/v1/auth/login", {{"email", email}, {"password", pw}}, ip).status;
  };
  // Each event is mailed by a background task, which ends only after the SMTP server took
  // the mail and the log row is written: wait for the tasks, not for a time.
  auto sent = [&] {
    backgroundPool().waitIdle();
    return smtp_->mails();
  };

  // The failure that reaches the limit mails the administrator once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login(u.Email, "Falsch123", "203.0.113.50"), 401);
  EXPECT_EQ(login(u.Email, "Falsch123", "203.0.113.50"), 429);
  auto mails = sent();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(decodeSubject(mails[0].headers.at("Subject")), "Tolvar — Mehrere fehlgeschlagene Anmeldeversuche");
  EXPECT_NE(mails[0].body.find("<strong>kunde@example.com</strong>"), std::string::npos);
  EXPECT_NE(mails[0].body.find("<strong>203.0.113.50</strong>"), std::string::npos);

  // A password login raises "login_new_ip"; the two-factor step does not.
  auto pending = post("/api/v1/auth/login", {{"email", twoFactor.Email}, {"password", "Richtig123"}}, "203.0.113.51");
  EXPECT_EQ(pending.data().at("requires_2fa"), true);
  EXPECT_EQ(login(u.Email, "Richtig123", "203.0.113.52"), 200);
  mails = sent();
  // sent() does not clear the list, so the mails add up through the test: one for the failures,
  // one for this login.
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(decodeSubject(mails[1].headers.at("Subject")), "Tolvar — Anmeldung von neuer IP-Adresse");
  EXPECT_NE(mails[1].body.find("<strong>203.0.113.52</strong>"), std::string::npos);
  // This user has no customer record with a name, and the greeting shows the login address
  // instead.
  EXPECT_NE(mails[1].body.find("Hallo kunde@example.com,"), std::string::npos);

  // A completed reset raises "password_changed".
  models::PasswordResetToken tok;
  tok.UserID = u.ID;
  // The table holds the SHA-256 hash of the token, while the route below is given the plain token
  // and must hash it to find the row.
  tok.Token = crypto::sha256Hex("reset-token");
  tok.ExpiresAt = std::chrono::system_clock::now() + 1h;
  ASSERT_TRUE(db().insert(tok));
  auto reset = post("/api/v1/auth/reset-password", {{"token", "reset-token"}, {"new_password", "NeuesPasswort1"}});
  EXPECT_EQ(reset.status, 200);
  mails = sent();
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(decodeSubject(mails[2].headers.at("Subject")), "Tolvar — Passwort geändert");

  auto count = [&](const char* event) {
    return db().count<models::NotificationLog>(db::where("event_key = $1", event)).value();
  };
  EXPECT_EQ(count("failed_logins"), 1);
  // The seeded flags include the customer, but a user without a customer record adds no second
  // recipient.
  EXPECT_EQ(count("login_new_ip"), 1);
  EXPECT_EQ(count("password_changed"), 1);
}

TEST_F(NotifierTest, SeedingKeepsEditsAndRestoresDeletedRows) {
  // Makes two kinds of change for the second seeding to meet: edited rows, which must stay as they
  // are, and deleted ones, which must come back.
  ASSERT_TRUE(db().updateFieldsWhere<models::EmailTemplate>(db::where("event_key = 'ssl_renewed' AND language = 'en'"),
                                                            {{"subject", "Edited"}, {"active", false}}));
  ASSERT_TRUE(db().removeWhere<models::EmailTemplate>(db::where("event_key = 'service_down' AND language = 'pl'")));
  setFlags("ssl_renewed", false, false, false);
  ASSERT_TRUE(db().removeWhere<models::NotificationSetting>(db::where("event_key = 'backup_failed'")));

  std::vector<std::string> lines;
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  notifier_->SeedDefaults();
  log::setSink({});
  // Seeding again writes a single summary line, whose number is that of the known events and not
  // of the rows added.
  ASSERT_EQ(lines.size(), 1u);
  auto line = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(line.at("msg"), "notification defaults seeded");
  EXPECT_EQ(line.at("events"), 14);

  // 14 events in 8 languages make 112 templates. The total is reached only if the deleted one came
  // back and no other was doubled.
  EXPECT_EQ(db().count<models::EmailTemplate>().value(), 112);
  EXPECT_EQ(db().count<models::NotificationSetting>().value(), 14);
  auto edited = db().first<models::EmailTemplate>(db::where("event_key = 'ssl_renewed' AND language = 'en'")).value();
  EXPECT_EQ(edited.Subject, "Edited");
  // A template that was switched off stays off; seeding looks at whether the row exists, not at
  // its content.
  EXPECT_FALSE(edited.Active);
  auto restored = db().first<models::EmailTemplate>(db::where("event_key = 'service_down' AND language = 'pl'")).value();
  EXPECT_EQ(restored.Subject, "{{panel_name}} — Usługa nie działa: {{service_name}}");
  EXPECT_TRUE(restored.Active);
  EXPECT_FALSE(db().first<models::NotificationSetting>(db::where("event_key = 'ssl_renewed'")).value().NotifyAdmin);
  auto recreated = db().first<models::NotificationSetting>(db::where("event_key = 'backup_failed'")).value();
  // The recreated row has its default flags, which are all off for this event. Restoring a row
  // therefore does not start mails by itself.
  EXPECT_FALSE(recreated.NotifyAdmin || recreated.NotifyCustomer || recreated.NotifyReseller);
  auto loginNewIP = db().first<models::NotificationSetting>(db::where("event_key = 'login_new_ip'")).value();
  EXPECT_TRUE(loginNewIP.NotifyAdmin && loginNewIP.NotifyCustomer && !loginNewIP.NotifyReseller);
}

// Deliveries apart: a mail server that takes connections and never answers holds the mail
// lane only; an administrator's webhook raised meanwhile is delivered at once.
TEST_F(NotifierTest, ASilentMailServerDelaysNoWebhook) {
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname reads it back for the
  // smtp_port setting.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system completes connections to a listening socket by itself, up to the backlog. As accept
  // is not called, the mail client connects and then waits for a greeting that does not come.
  ASSERT_EQ(::listen(silent, 64), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  setSetting("smtp_port", std::to_string(ntohs(addr.sin_port)));
  // One recipient per event, so the six calls below give six mails and, in the end, six log rows.
  setFlags("password_changed", true, false, false);
  auto admin = addUser("hooks-admin@example.com", "Passwort123", "admin");
  test::HookReceiver rx;
  ASSERT_TRUE(rx.ok());
  models::WebhookEndpoint ep;
  ep.UserID = admin.ID;
  ep.URL = rx.url("/hook");
  ep.Events = "*";
  ep.Active = true;
  ASSERT_TRUE(db().insert(ep));
  // Mail and webhooks go through the same emitter, as the test is about the one not holding up the
  // other.
  auto emitter = NewEventEmitter(db(), NewWebhookService(db(), key_), notifier_);
  // Six mails are more than the two places of the mail lane, so some are waiting in the queue
  // while others hold the lane.
  for (int i = 0; i < 6; ++i) emitter->Notify("password_changed", 0, "de", {});
  std::this_thread::sleep_for(200ms);  // the mails are under way, each waiting for a greeting
  const auto start = std::chrono::steady_clock::now();
  emitter->EmitWebhook("site.created", admin.ID, boost::json::object{{"site_id", 1}});
  // The 10 seconds just keep a failing test from hanging; the requirement is the limit of 2
  // seconds checked next.
  EXPECT_EQ(rx.waitForHits(1, 10s).size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the webhook waited for the mail server";
  // Closing the listener resets the connections it never took: the mails fail and end.
  ::close(silent);
  // The six mails end only now, and their failed rows can be counted once the tasks are done.
  backgroundPool().waitIdle();
  // A mail whose connection breaks off is logged as failed too, so none of the six is lost without
  // a trace.
  EXPECT_EQ(db().count<models::NotificationLog>(db::where("status = 'failed'")).value(), 6);
}

}  // namespace
}  // namespace hd::services
