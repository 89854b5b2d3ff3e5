// One-shot import routes: a backup analysed as it is uploaded (and its body limit), SSH
// analysis bodies refused before any connection, executions of a plan sent back, with and
// without reset mails.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/guard_chains.hpp"
#include "http/server.hpp"
#include "integration/auth/smtp_capture.hpp"
#include "integration/handlers/import/import_fixture.hpp"
#include "services/http_client.hpp"
#include "support/tar_gz.hpp"

namespace hd::test::importer {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBoundary = "hd-import-boundary";

std::string importForm(std::string_view field, std::string_view content) {
  return fmt::format("--{0}\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nx\r\n"
                     "--{0}\r\nContent-Disposition: form-data; name=\"{1}\"; filename=\"b.tar.gz\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n{2}\r\n--{0}--\r\n",
                     kBoundary, field, content);
}

std::string importBackup(std::size_t padding = 0) {
  return tarGz({
      tarFile("clients/alice/info.xml",
              "<data><gen_info><login>alice</login><pname>Alice Co</pname><fname>Alice</fname><lname>Smith</lname>"
              "<email>alice@ex.example</email></gen_info></data>"),
      tarFile("clients/alice/domains/ex.example/info.xml",
              "<data><gen_info><name>ex.example</name></gen_info></data>"),
      tarFile("clients/alice/domains/ex.example/content.bin", randomBytes(padding)),
  });
}

TEST_F(ImportTest, AnUploadedBackupIsAnalysedAsItArrives) {
  const auto headers = std::vector<std::pair<std::string, std::string>>{
      {"Authorization", "Bearer " + token}, {"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)}};
  auto a = call("POST", "/api/v1/admin/import/plesk/analyze/upload", importForm("backup", importBackup()), headers);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Plan erstellt");
  EXPECT_EQ(a.data().at("source"), "upload");
  EXPECT_EQ(a.data().at("customers").as_array().size(), 1u);
  EXPECT_NE(a.data().at("created_at"), "0001-01-01T00:00:00Z");

  auto none = call("POST", "/api/v1/admin/import/plesk/analyze/upload", importForm("file", importBackup()), headers);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.error(), "backup file required");
  auto broken = call("POST", "/api/v1/admin/import/plesk/analyze/upload", importForm("backup", "not a tar"), headers);
  EXPECT_EQ(broken.status, 422) << broken.raw;
}

// Over loopback with the real server: the route's limit is IMPORT_BACKUP_LIMIT_MB.
TEST_F(ImportTest, ABackupOverTheConfiguredLimitGets413) {
  Config cfg = config();
  cfg.ImportBackupLimitMB = 1;
  auto wired = app::buildWiring(cfg, db());
  ASSERT_TRUE(wired) << wired.error().msg;
  auto eng = std::make_shared<http::Engine>();
  app::RouteTable table(eng->Group("/api/v1"), app::guardChains(cfg.JWTSecret, db()));
  app::registerRouteTable(table, **wired);
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  http::useBodyRules(o, eng);
  http::Server srv(o, [eng](http::Request& q, http::ResponseWriter& wr) { eng->Serve(q, wr); });
  ASSERT_TRUE(srv.listen());
  std::thread serving([&] { (void)srv.serve(); });
  auto post = [&](std::size_t padding) {
    return services::HTTPClient().Do(
        {.method = "POST",
         .url = fmt::format("http://127.0.0.1:{}/api/v1/admin/import/plesk/analyze/upload", srv.port()),
         .headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)}},
         .body = importForm("backup", importBackup(padding))});
  };
  auto under = post(256u << 10);
  auto over = post(2u << 20);
  (void)srv.shutdown(2s);
  serving.join();
  ASSERT_TRUE(under) << under.error().msg;
  EXPECT_EQ(under->status, 200) << under->body;
  ASSERT_TRUE(over) << over.error().msg;
  EXPECT_EQ(over->status, 413) << over->body;
}

TEST_F(ImportTest, SSHAnalysisBodiesAreCheckedBeforeAnyConnection) {
  struct Case {
    std::string path;
    std::string body;
    std::string error;
  };
  // 192.0.2.1 answers nobody: a connection attempt would fail otherwise.
  const std::vector<Case> cases = {
      {"/plesk/analyze/ssh", R"({"host": "192.0.2.1", "user": "root", "private_key_b64": "bm90IGEga2V5"})",
       "private_key_b64 enthält keinen gültigen PEM-Block"},
      {"/enhance/analyze", R"({"host": "192.0.2.1", "user": "root", "private_key_b64": "!!"})",
       "invalid base64 for private_key_b64"},
      {"/plesk/analyze/ssh", R"({"host": "192.0.2.1", "user": "root", "port": 22})",
       "json: cannot unmarshal number 22 into field analyzeSSHRequest.port of type string"},
      {"/plesk/analyze/ssh", R"({"user": "root"})",
       "Key: 'analyzeSSHRequest.Host' Error:Field validation for 'Host' failed on the 'required' tag"},
      {"/enhance/analyze-api", R"({"panel_url": "https://e.example"})",
       "Key: 'enhanceAnalyzeAPIRequest.APIToken' Error:Field validation for 'APIToken' failed on the 'required' tag\n"
       "Key: 'enhanceAnalyzeAPIRequest.OrgID' Error:Field validation for 'OrgID' failed on the 'required' tag"},
  };
  for (const auto& tc : cases) {
    auto a = admin("POST", tc.path, tc.body);
    EXPECT_EQ(a.status, 400) << tc.body << " " << a.raw;
    EXPECT_EQ(a.error(), tc.error);
  }
  auto refused = admin("POST", "/plesk/analyze/ssh", R"({"host": "127.0.0.1", "port": "1", "user": "root"})");
  EXPECT_EQ(refused.status, 422) << refused.raw;
  EXPECT_TRUE(refused.error().starts_with("SSH dial 127.0.0.1:1: ")) << refused.error();
}

TEST_F(ImportTest, AnExecutionRunsThePlanAsSentBack) {
  auto empty = admin("POST", "/plesk/execute", "{}");
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.message(), "Import abgeschlossen");
  EXPECT_EQ(empty.data().at("customers_created"), 0);

  auto bad = admin("POST", "/plesk/execute", R"({"plan": {"customers": "x"}})");
  EXPECT_EQ(bad.status, 400) << bad.raw;

  auto enhance = admin("POST", "/enhance/execute", "{}");
  EXPECT_EQ(enhance.status, 500);
  EXPECT_EQ(enhance.error(), "the Enhance importer is not available in this build");
}

class ImportMail : public ImportTest {
 protected:
  static void SetUpTestSuite() {
    DBTest::SetUpTestSuite();
    smtp_ = std::make_unique<SMTPCapture>("import-mail", "import-mail-pw");
  }
  static void TearDownTestSuite() {
    smtp_.reset();
    DBTest::TearDownTestSuite();
  }
  void SetUp() override {
    ImportTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(smtp_->ready()) << "SMTP server did not start";
    smtp_->clear();
  }
  Config config() override {
    Config c = ImportTest::config();
    c.SMTPHost = "127.0.0.1";
    c.SMTPPort = std::to_string(smtp_->port());
    c.SMTPUser = "import-mail";
    c.SMTPPassword = "import-mail-pw";
    c.SMTPFrom = "panel@example.com";
    return c;
  }
  static inline std::unique_ptr<SMTPCapture> smtp_;
};

TEST_F(ImportMail, AnExecutionSendsResetMailsUnlessToldNot) {
  auto plan = [](const std::string& login, std::string_view extra) {
    return fmt::format(R"({{"plan": {{"customers": [{{"plesk_login": "{0}", "email": "{0}@cust.example"}}]}}{1}}})",
                       login, extra);
  };
  auto quiet = admin("POST", "/plesk/execute", plan("quiet", R"(, "send_notifications": false)"));
  ASSERT_EQ(quiet.status, 200) << quiet.raw;
  EXPECT_EQ(quiet.data().at("password_resets_sent"), 0);
  // Absent and null both mean yes.
  for (const auto& [login, extra] : std::vector<std::pair<std::string, std::string>>{
           {"absent", ""}, {"null", R"(, "send_notifications": null)"}}) {
    auto a = admin("POST", "/plesk/execute", plan(login, extra));
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.data().at("password_resets_sent"), 1) << login;
  }
  auto mails = smtp_->waitFor(2);
  ASSERT_EQ(mails.size(), 2u);
  std::vector<std::string> to;
  for (const auto& m : mails) to.emplace_back(m.envelope.at("rcpt_tos").as_array()[0].as_string());
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::string>{"absent@cust.example", "null@cust.example"}));
  EXPECT_NE(mails[0].body.find("https://panel.example/forgot-password"), std::string::npos);
}

}  // namespace
}  // namespace hd::test::importer
