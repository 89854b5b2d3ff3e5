/*
 * Prepares the import tests: empty tables, the application's wiring with an import handler of the
 * test's own, the route table over it, and a fake agent as server 1. Sessions are stored through
 * the handler and read back from the database, while requests go through the engine with an
 * administrator's token. The Enhance fixture adds two sources holding the same organisation, an
 * SSH server answering statements and a TLS panel answering API paths. Wiring changes have to come
 * before the routes are registered, and database rows after the tables are emptied.
 */
#include "integration/handlers/import/import_fixture.hpp"

#include <unistd.h>

#include "app/guard_chains.hpp"
#include "middleware/auth.hpp"
#include "middleware/guard_settings.hpp"
#include "services/importer/enhance/analyze_ssh.hpp"

namespace hd::test::importer {

// SetUp calls this while it builds the wiring, so an override takes effect for the routes. The
// guard chains are given this JWTSecret, and the import handler gets PanelBaseURL.
Config ImportTest::config() {
  Config cfg;
  cfg.JWTSecret = std::string(databases::kSecret);
  cfg.PanelBaseURL = "https://panel.example";
  return cfg;
}

void ImportTest::SetUp() {
  DBTest::SetUp();
  if (IsSkipped()) return;
  // RESTART IDENTITY starts the ids at 1 again for every test, and CASCADE also empties tables
  // that refer to the listed ones.
  auto r = db().exec(
      "TRUNCATE users, customers, resellers, packages, subscriptions, sites, servers, databases, mailboxes, domains, "
      "domain_aliases, forwarders, ftp_accounts, dns_zones, cron_jobs, domain_spam_settings, wordpress_installations, "
      "import_sessions, import_session_items, import_marks, audit_logs, panel_settings RESTART IDENTITY CASCADE");
  ASSERT_TRUE(r) << r.error().msg;
  // Guard state cached in the process would outlive the rows just removed.
  middleware::resetGuardCaches();
  middleware::SetAPIKeyDB(db());

  // mkdtemp writes the final name over the X characters, so it needs a writable array, not a
  // string literal.
  char tmpl[] = "/tmp/hdimportkeys.XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  keyDir = tmpl;
  const Config cfg = config();
  auto built = app::buildWiring(cfg, db());
  ASSERT_TRUE(built) << built.error().msg;
  w = *built;
  // Host keys of the test's sources stay in the test's folder.
  w->importHostKeys = std::make_shared<const services::importer::HostKeyStore>(keyDir);
  // The handler takes the host-key store in its constructor, so swapping the store alone would not
  // reach it. A new handler is built, before registerRouteTable reads the wiring.
  w->importer = std::make_shared<handlers::ImportHandler>(w->db, w->resolver, w->mailer, cfg.PanelBaseURL, w->encKey,
                                                          w->importHostKeys, CancelToken());
  engine = std::make_unique<http::Engine>();
  app::RouteTable table(engine->Group("/api/v1"), app::guardChains(cfg.JWTSecret, db()));
  app::registerRouteTable(table, *w);

  agent = startAgent();
  addServer(*agent, 1);
  token = adminToken();
}

void ImportTest::TearDown() {
  DatabaseTest::TearDown();
  // keyDir is still empty when SetUp was skipped before the folder was made.
  if (!keyDir.empty()) std::filesystem::remove_all(keyDir);
}

// The plan is copied first, so the caller's stays as it was and can be stored again. A refusal is
// recorded as a test failure and gives an empty session, since a function with a return value
// cannot use ASSERT.
models::ImportSession ImportTest::addSession(const plesk::ImportPlan& plan, handlers::sessionCredentials creds,
                                             bool sendNotifications) {
  auto copy = plan;
  auto s = w->importer->storeSession(creds, copy, {.sendNotifications = sendNotifications});
  if (auto* e = std::get_if<handlers::errResponse>(&s)) {
    ADD_FAILURE() << e->error;
    return {};
  }
  return std::get<models::ImportSession>(s);
}

models::ImportSession ImportTest::session(std::uint64_t id) {
  auto s = db().find<models::ImportSession>(id);
  // error() is read only when the lookup failed.
  EXPECT_TRUE(s) << (s ? "" : s.error().msg);
  return s ? *s : models::ImportSession{};
}

models::ImportSessionItem ImportTest::item(std::uint64_t sessionID, std::string_view type, std::string_view name) {
  auto it = db().first<models::ImportSessionItem>(
      db::where("session_id = $1 AND type = $2 AND source_name = $3", sessionID, std::string(type), std::string(name)));
  EXPECT_TRUE(it) << type << " " << name;
  return it ? *it : models::ImportSessionItem{};
}

Answer ImportTest::admin(std::string method, std::string target, std::string body) {
  return as(token, std::move(method), "/api/v1/admin/import" + target, std::move(body));
}

void ImportEnhanceTest::SetUp() {
  // Checked before the base SetUp, so a machine that cannot run the SSH server spends no work on
  // the database.
  if (auto why = TestSSHServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  ImportTest::SetUp();
  if (IsSkipped()) return;
  ASSERT_TRUE(sshd.running());
  namespace enhance = services::enhance;
  // The fields are separated by "|" and tied together by ids: the website w1 names org-1, and the
  // mailbox, FTP account, database and cron job name w1.
  sshd.answer(std::string(enhance::kStmtOrgs), fmt::format("{}|Acme|owner@acme.example\n", kOrg));
  sshd.answer(std::string(enhance::kStmtWebsites), fmt::format("w1|{}|acme|php81|acme.example|\n", kOrg));
  sshd.answer(std::string(enhance::kStmtEmails), "e1|w1|info@acme.example|0|t|{}\n");
  sshd.answer(std::string(enhance::kStmtFTP), "f1|acmeftp|/public_html|w1\n");
  sshd.answer(std::string(enhance::kStmtDatabases), "d1|acme_wp|w1\n");
  sshd.answer(std::string(enhance::kStmtCron), "c1|w1|php cron.php|0 * * * *\n");

  auto p = fake::FakeAgent::start({.token = "api-token"});
  ASSERT_TRUE(p) << p.error().msg;
  panel = std::move(*p);
  // The panel presents its own certificate, so the handler has to be given it as a CA before it
  // can connect over TLS.
  w->importer->enhanceAPI.caBundlePEM = panel->certificatePEM();
}

void ImportEnhanceTest::scriptPanel() {
  const std::string org = fmt::format("/api/orgs/{}", kOrg);
  auto answer = [&](const std::string& path, std::string body) {
    panel->script("GET", org + path, fake::Reply::raw(200, std::move(body)));
  };
  // The empty path is the organisation itself, /api/orgs/org-1; the others are appended to it.
  answer("", fmt::format(R"({{"id":"{}","name":"Acme","email":"owner@acme.example"}})", kOrg));
  answer("/members", R"({"items":[]})");
  answer("/websites", R"({"items":[{"id":"w1","php_version":"php81","unix_user":"acme"}]})");
  answer("/websites/w1/domains", R"({"items":[{"id":"d1","domain":"acme.example"}]})");
  answer("/websites/w1/emails", R"({"items":[{"id":"e1","address":"info@acme.example","has_mailbox":true}]})");
  answer("/websites/w1/ftp/users", R"({"items":[{"username":"acmeftp","home_dir":"/public_html"}]})");
  answer("/websites/w1/mysql-dbs", R"({"items":[{"id":"m1","name":"acme_wp"}]})");
}

// `extra` must bring its own leading comma, because it is placed straight after the password's
// closing quote.
std::string ImportEnhanceTest::sshBody(std::string_view password, std::string_view extra) const {
  return fmt::format(R"({{"host": "127.0.0.1", "port": "{}", "user": "{}", "password": "{}"{}}})", sshd.portText(),
                     sshd.user(), password, extra);
}

std::string ImportEnhanceTest::apiBody(std::string_view token, std::string_view extra) const {
  return fmt::format(R"({{"panel_url": "{}/api", "api_token": "{}", "org_id": "{}"{}}})", panel->baseURL(), token,
                     kOrg, extra);
}

plesk::ImportPlan importShopPlan() {
  plesk::ImportPlan p;
  p.Source = "ssh";
  plesk::CustomerPlan c;
  c.PleskLogin = "acme";
  c.FirstName = "Ada";
  c.LastName = "Acme";
  c.Email = "ada@acme.example";
  plesk::SitePlan s;
  s.Domain = "shop.example";
  s.WebFilesRef = "ssh://src.example/var/www/vhosts/shop.example/httpdocs";
  s.Databases = {{.Name = "shopdb", .Password = "db-pw"}};
  // The second mailbox sets no quota, so the plan covers a given and a default value.
  s.Mailboxes = {{.Address = "info@shop.example", .PasswordPlain = "mail-pw", .QuotaMB = 100},
                 {.Address = "sales@shop.example", .PasswordPlain = "mail-pw2"}};
  s.Forwarders = {{"fw@shop.example", "ext@other.example"}};
  s.DNSRecords = {{"A", "", "192.0.2.1", 3600}};
  s.FTPAccounts = {{.Login = "shopftp", .Password = "ftp-pw"}};
  s.CronJobs = {{"0 * * * *", "php cron.php"}};
  c.Sites = {s};
  p.Customers = {c};
  return p;
}

}  // namespace hd::test::importer
