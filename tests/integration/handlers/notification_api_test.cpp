// The notification settings API through the assembled router with a real notifier and
// SMTP server: recipient flags, templates and their reset, the test mail end to end, the
// send log's filters, search and sort, and the SMTP settings with their password mask.
#include <gtest/gtest.h>

#include "integration/auth/auth_fixture.hpp"
#include "integration/auth/smtp_capture.hpp"
#include "core/rfc3339.hpp"
#include "core/worker_pool.hpp"
#include "services/notifier.hpp"

namespace hd::test {
namespace {

using boost::json::object;
using boost::json::serialize;

// Drives the notification endpoints as an admin and compares the answers with the database and
// with mail received by a local SMTP server. That server is shared by the suite, while SetUp
// empties the tables, seeds a new notifier and logs in for each test. Mail settings are absent
// until a test calls smtpSettings(), so the path without a sender can be tested as well. The
// notifier and the stored SMTP password use the same key, derived from kSecret.
class NotificationAPI : public AuthAPITest {
 protected:
  static void SetUpTestSuite() {
    DBTest::SetUpTestSuite();
    // The same user and password are written by smtpSettings(); the two places have to change
    // together.
    smtp_ = std::make_unique<SMTPCapture>("na", "na-pw");
  }
  static void TearDownTestSuite() {
    smtp_.reset();
    DBTest::TearDownTestSuite();
  }
  void SetUp() override {
    // The database comes up first because the notifier needs it, and notifier_ must exist before
    // AuthAPITest::SetUp, where notifier() can be asked for it.
    DBTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(smtp_->ready());
    ASSERT_TRUE(db().exec("TRUNCATE users, panel_settings, login_attempts, notification_settings, email_templates, "
                          "notification_logs RESTART IDENTITY CASCADE"));
    notifier_ = services::NewNotifier(db(), crypto::DeriveKey(kSecret));
    // The truncation above also removed flags and templates. Seeding puts back the rows that
    // flagsOf() and templateID() expect to find.
    notifier_->SeedDefaults();
    AuthAPITest::SetUp();
    // The SMTP server outlives a single test, so mail left by an earlier one would spoil the
    // counts.
    smtp_->clear();
    addUser("root@example.com", "Geheim123!", "admin");
    admin = loginToken("root@example.com", "Geheim123!");
    ASSERT_FALSE(admin.empty());
    // The login raised "login_new_ip" in the background; let it finish (unsent, no SMTP yet)
    // before a test configures mail, or it lands among the test's own mails.
    backgroundPool().waitIdle();
  }
  std::shared_ptr<services::Notifier> notifier() override { return notifier_; }

  Reply adm(const std::string& method, const std::string& path, const std::string& body = {}) {
    return call(method, "/api/v1/admin/notifications" + path, body, bearer(admin));
  }
  void smtpSettings() {
    setSetting("smtp_host", "127.0.0.1");
    setSetting("smtp_port", std::to_string(smtp_->port()));
    setSetting("smtp_user", "na");
    // The password is stored encrypted, under the key the notifier was built with; plain text here
    // would not decrypt.
    setSetting("smtp_password", crypto::Encrypt(crypto::DeriveKey(kSecret), "na-pw").value());
    setSetting("smtp_from", "panel@example.com");
  }
  models::NotificationSetting flagsOf(const std::string& event) {
    // value() relies on the seeded row; an event key that was not seeded has no flags to return.
    return db().first<models::NotificationSetting>(db::where("event_key = $1", event)).value();
  }
  std::uint64_t templateID(const std::string& event, const std::string& lang) {
    return db().first<models::EmailTemplate>(db::where("event_key = $1 AND language = $2", event, lang)).value().ID;
  }
  std::optional<std::string> stored(const std::string& key) {
    auto r = db().first<models::PanelSetting>(db::where("key = $1", key));
    return r ? std::optional(r->Value) : std::nullopt;
  }

  static inline std::unique_ptr<SMTPCapture> smtp_;
  std::shared_ptr<services::Notifier> notifier_;
  std::string admin;
};

TEST_F(NotificationAPI, RecipientFlags) {
  auto r = adm("GET", "/settings");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.data().as_array().size(), 14u);
  EXPECT_EQ(r.data().as_array()[0].at("event_key"), "backup_failed");  // by event key

  // One flag is switched on directly in the table, so that the PUT below, which does not mention
  // it, has something to clear.
  ASSERT_TRUE(db().updateFieldsWhere<models::NotificationSetting>(db::where("event_key = 'ssl_expiring'"),
                                                                  {{"notify_reseller", true}}));
  // An element replaces the whole set of flags: notify_reseller is left out and therefore becomes
  // false. The unknown event "nope" is passed over without an error.
  r = adm("PUT", "/settings", R"([{"event_key": "ssl_expiring", "notify_admin": true}, {"event_key": "nope"}])");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.message(), "Benachrichtigungs-Einstellungen aktualisiert");
  auto f = flagsOf("ssl_expiring");
  EXPECT_TRUE(f.NotifyAdmin);
  EXPECT_FALSE(f.NotifyReseller);
  EXPECT_FALSE(f.NotifyCustomer);

  // One bad element: nothing is applied.
  for (auto body : {R"([{"event_key": "backup_failed", "notify_admin": true}, {"notify_admin": true}])",
                    R"([{"event_key": "backup_failed", "notify_admin": 1}])", R"({"event_key": "backup_failed"})", ""}) {
    r = adm("PUT", "/settings", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(r.data().is_null());
    EXPECT_EQ(r.message(), "");
    // The first body opens with a valid element for this event, so a handler that saved while
    // still checking would leave the flag set.
    EXPECT_FALSE(flagsOf("backup_failed").NotifyAdmin) << body;
  }
}

TEST_F(NotificationAPI, TemplatesEditAndReset) {
  auto r = adm("GET", "/templates?event_key=ssl_expiring");
  ASSERT_EQ(r.status, 200);
  auto list = r.data().as_array();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].at("language"), "de");

  auto de = std::to_string(templateID("ssl_expiring", "de"));
  struct Case {
    std::string path, body;
    int status;
    const char* text;
  };
  // The first four rows must fail without changing the template; an empty subject counts as no
  // change at all. The last row succeeds, and its answer is still in r for the checks after the
  // loop.
  for (const auto& c : {Case{de, R"({"subject": ""})", 400, "Keine Änderungen angegeben"},
                        Case{"abc", R"({"active": false})", 400, "Ungültige ID"},
                        Case{"999999", R"({"active": false})", 404, "Vorlage nicht gefunden"},
                        Case{de, R"({"active": 0})", 400, "json: cannot unmarshal"},
                        Case{de, R"({"active": false, "subject": "Neu {{domain}}"})", 200, "Vorlage aktualisiert"}}) {
    SCOPED_TRACE(c.path + " " + c.body);
    r = adm("PUT", "/templates/" + c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // Comparing the prefix is enough for the JSON error, whose remaining text is not fixed here.
    EXPECT_TRUE((c.status == 200 ? r.message() : r.error()).starts_with(c.text)) << serialize(r.body);
  }
  EXPECT_EQ(r.data().at("subject"), "Neu {{domain}}");
  EXPECT_EQ(r.data().at("active"), false);

  // Templates in these languages exist, since templateID() finds them, but there is no built-in
  // text to go back to, hence 404.
  for (auto lang : {"fr", "es", "nl", "tr", "pl", "it"}) {
    r = adm("POST", "/templates/" + std::to_string(templateID("ssl_expiring", lang)) + "/reset");
    EXPECT_EQ(r.status, 404) << lang;
    EXPECT_EQ(r.error(), "Keine Standard-Vorlage für dieses Event gefunden");
  }
  r = adm("POST", "/templates/" + de + "/reset");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.message(), "Vorlage auf Standard zurückgesetzt");
  auto builtin = services::DefaultEmailTemplates();
  // The expected subject comes from the built-in list, so rewording a default template does not
  // break the test.
  auto it = std::find_if(builtin.begin(), builtin.end(),
                         [](const auto& t) { return t.EventKey == "ssl_expiring" && t.Language == "de"; });
  EXPECT_EQ(r.data().at("subject").as_string(), it->Subject);
  EXPECT_EQ(r.data().at("active"), true);
}

TEST_F(NotificationAPI, TestMail) {
  // Without a sender address the send fails before SMTP and the reason is answered.
  auto r = adm("POST", "/test");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error(),
            "Test-Benachrichtigung konnte nicht gesendet werden: load SMTP config: smtp_from not configured in panel "
            "settings");
  EXPECT_TRUE(r.data().is_null());

  smtpSettings();
  // A body that cannot be parsed is treated like one without a recipient, not answered with 400.
  r = adm("POST", "/test", "not json");  // no recipient, no admin_email: the caller
  ASSERT_EQ(r.status, 200) << serialize(r.body);
  EXPECT_EQ(r.message(), "Test-E-Mail gesendet an root@example.com");
  auto mails = smtp_->waitFor(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].envelope.at("rcpt_tos").as_array()[0], "root@example.com");
  EXPECT_NE(mails[0].body.find("Test-Benutzer"), std::string::npos);
  EXPECT_NE(mails[0].body.find("{{"), std::string::npos);  // placeholders the test data lacks stay

  // This completes the recipient order: the address in the request comes first, then admin_email,
  // then the caller's own address.
  setSetting("admin_email", "ops@example.com");
  EXPECT_EQ(adm("POST", "/test").message(), "Test-E-Mail gesendet an ops@example.com");
  EXPECT_EQ(adm("POST", "/test", R"({"recipient": "x@example.com"})").message(), "Test-E-Mail gesendet an x@example.com");
  // The count is cumulative: one mail to the caller, one to admin_email and one to the given
  // recipient.
  EXPECT_EQ(smtp_->waitFor(3).size(), 3u);

  setSetting("smtp_port", "1");  // nothing listens there
  r = adm("POST", "/test");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.error().starts_with("Test-Benachrichtigung konnte nicht gesendet werden: ")) << r.error();
  auto rows = db().list<models::NotificationLog>(db::all().orderBy("id")).value();
  // Three sent mails and the refused connection make four rows. The first attempt, which had no
  // sender address, left none.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.back().Status, "failed");
}

TEST_F(NotificationAPI, SendLogFiltersSearchAndSort) {
  // Rows go in as b, a, c but are dated a, c, b by their minute, so insertion order cannot pass
  // for time order.
  auto add = [&](const std::string& to, const std::string& event, const std::string& subject, const std::string& status,
                 int minute) {
    models::NotificationLog l;
    l.Recipient = to;
    l.EventKey = event;
    l.Subject = subject;
    l.Status = status;
    l.CreatedAt = *parseRFC3339("2025-01-01T10:00:00Z") + std::chrono::minutes(minute);
    // Set so that the check at the end, that the answer leaves customer_id out, has a value to
    // miss.
    l.CustomerID = 7;
    ASSERT_TRUE(db().insert(l));
  };
  add("b@example.com", "ssl_expiring", "100% voll", "sent", 3);
  add("a@example.com", "ssl_expiring", "Zertifikat a_b", "failed", 1);
  add("c@example.com", "disk_quota_warning", "Speicher axb 100x", "sent", 2);

  // Shortens a page to the first letters of its recipients, for example "acb".
  auto ids = [](const Reply& r) {
    std::string out;
    for (const auto& row : r.data().as_array()) out += std::string(row.at("recipient").as_string()).substr(0, 1);
    return out;
  };
  struct Case {
    std::string query, order;
    std::int64_t total;
  };
  // Time ascending is the default, and "DESC" in capitals falls back to it. Sorting by subject
  // would give "bca", so "acb" shows that this key is ignored. Searches take % and _ literally: as
  // wildcards, "0%" would also find "100x" and "a_b" would also find "axb".
  for (const auto& c : {Case{"", "acb", 3}, Case{"?order=desc", "bca", 3}, Case{"?order=DESC", "acb", 3},
                        Case{"?sort=subject", "acb", 3}, Case{"?sort=recipient&order=desc", "cba", 3},
                        Case{"?event_key=ssl_expiring", "ab", 2}, Case{"?status=sent", "cb", 2},
                        Case{"?search=ZERTIFIKAT", "a", 1}, Case{"?search=0%25", "b", 1}, Case{"?search=a_b", "a", 1},
                        Case{"?search=example&status=failed", "a", 1}, Case{"?per_page=2&page=2", "b", 3}}) {
    SCOPED_TRACE(c.query);
    auto r = adm("GET", "/log" + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(ids(r), c.order);
    // total counts the matching rows, not those on the page: page 2 holds one row and still
    // reports 3.
    EXPECT_EQ(r.body.at("total"), c.total);
    EXPECT_FALSE(r.body.contains("error"));  // the page is the whole body
  }
  auto r = adm("GET", "/log?per_page=2");
  // Three rows at two per page round up to two pages.
  EXPECT_EQ(r.body.at("total_pages"), 2);
  EXPECT_FALSE(r.data().as_array()[0].as_object().contains("customer_id"));
}

TEST_F(NotificationAPI, SMTPSettingsAndTheirMask) {
  auto r = adm("PUT", "/smtp", R"({"smtp_host": "mail.example.com", "smtp_password": "pw1", "smtp_user": "u1"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.message(), "SMTP-Einstellungen aktualisiert");
  // The stored ciphertext is kept to compare with after the later updates.
  auto sealed = stored("smtp_password").value();
  EXPECT_EQ(crypto::Decrypt(crypto::DeriveKey(kSecret), sealed).value(), "pw1");

  r = adm("GET", "/smtp");
  // Comparing the whole text also shows that settings never saved, such as smtp_port, are absent
  // rather than empty.
  EXPECT_EQ(serialize(r.data()), R"({"smtp_host":"mail.example.com","smtp_password":"********","smtp_user":"u1"})");

  struct Case {
    const char* body;
    int status;
  };
  // Sending the mask back keeps the password while the host beside it is saved. An empty user is
  // ignored, and an unknown key gets 200 but is not stored. A number where a string belongs is
  // refused.
  for (auto [body, status] : {Case{R"({"smtp_password": "********", "smtp_host": "smtp.example.com"})", 200},
                              Case{R"({"smtp_user": ""})", 200}, Case{R"({"other": "x"})", 200},
                              Case{R"({"smtp_port": 587})", 400}, Case{"", 400}}) {
    r = adm("PUT", "/smtp", body);
    EXPECT_EQ(r.status, status) << body;
  }
  // Comparing ciphertext shows that the mask was not encrypted and saved over the real password.
  EXPECT_EQ(stored("smtp_password"), sealed);
  EXPECT_EQ(stored("smtp_host"), "smtp.example.com");
  EXPECT_EQ(stored("smtp_user"), "u1");
  EXPECT_EQ(stored("other"), std::nullopt);
  EXPECT_EQ(stored("smtp_port"), std::nullopt);
}

}  // namespace
}  // namespace hd::test
