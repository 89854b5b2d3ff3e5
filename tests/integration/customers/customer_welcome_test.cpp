// The welcome mail of a new customer through a real SMTP server: sent in the background
// after the answer, with the reseller's branding, no password and no placeholder left.
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "integration/auth/smtp_capture.hpp"
#include "integration/customers/customers_fixture.hpp"
#include "services/notifier.hpp"

namespace hd::test::customers {
namespace {

namespace json = boost::json;

// One SMTP server serves the whole suite, while the notifier, the settings and the task queue are
// built anew for each test. The customer service hands its background work to `tasks` instead of a
// thread, so a test decides when the mail goes out and can look at the state before and after.
class CustomerWelcome : public CustomersTest {
 protected:
  // The database side is set up first and the server second; the teardown runs in reverse.
  static void SetUpTestSuite() {
    DBTest::SetUpTestSuite();
    smtp_ = std::make_unique<SMTPCapture>("welcome", "welcome-pw");
  }
  static void TearDownTestSuite() {
    smtp_.reset();
    DBTest::TearDownTestSuite();
  }
  void SetUp() override {
    CustomersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(smtp_->ready());
    ASSERT_TRUE(db().exec("TRUNCATE notification_settings, email_templates, notification_logs RESTART IDENTITY"));
    auto n = services::NewNotifier(db(), w->encKey);
    n->SeedDefaults();
    setSetting("smtp_host", "127.0.0.1");
    setSetting("smtp_port", std::to_string(smtp_->port()));
    setSetting("smtp_user", "welcome");
    // Encrypted with the key the notifier was built with; the plain text has to match the password
    // the capture server was started with.
    setSetting("smtp_password", crypto::Encrypt(w->encKey, "welcome-pw").value());
    setSetting("smtp_from", "panel@example.com");
    setSetting("panel_name", "Hostdeck");
    setSetting("panel_url", "https://panel.example.com/");
    // The server outlives a test, so mails caught earlier would count in the next waitFor.
    smtp_->clear();
    w->customer->SetNotifier(n);
    w->customer->setSpawn([this](std::function<void()> t) { tasks.push_back(std::move(t)); });
  }
  void TearDown() override {
    w->customer->SetNotifier(nullptr);
    CustomersTest::TearDown();
  }

  static std::unique_ptr<SMTPCapture> smtp_;
  std::vector<std::function<void()>> tasks;
};
std::unique_ptr<SMTPCapture> CustomerWelcome::smtp_;

TEST_F(CustomerWelcome, SentAfterTheAnswerWithTheResellersBranding) {
  auto r = reseller();
  ASSERT_TRUE(db().updateColumns<models::Reseller>(
      r.id, {{"branding_panel_title", "Rita Hosting"}, {"branding_logo_url", "/logos/rita.png"}}));
  auto a = callAs(admin().token, "POST", "/api/v1/admin/customers",
                  json::serialize(json::object{{"first_name", "Anna"},
                                               {"last_name", "Berg"},
                                               {"email", "anna@example.com"},
                                               {"reseller_id", r.id}}));
  ASSERT_EQ(a.status, 201) << a.raw;
  // The answer has come back, yet the mail exists only as one queued task; running it by hand
  // below is what sends it.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(smtp_->mails().empty());
  tasks[0]();

  auto mails = smtp_->waitFor(1);
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  EXPECT_EQ(m.envelope.at("rcpt_tos").as_array().at(0), "anna@example.com");
  EXPECT_NE(m.body.find("Anna Berg"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("https://panel.example.com/logos/rita.png"), std::string::npos) << m.body;
  EXPECT_EQ(m.body.find("{{"), std::string::npos) << m.body;
  EXPECT_EQ(decodeSubject(m.headers.at("Subject")).find("{{"), std::string::npos);
  // The request names no password, so the answer carries the generated one, which is the text to
  // search the mail for.
  std::string pw(a.data().at("generated_password").as_string());
  EXPECT_EQ(m.body.find(pw), std::string::npos);  // the password is never mailed
}

}  // namespace
}  // namespace hd::test::customers
