/*
 * Sets up each test on emptied tables with the real routes and a fake agent, then offers helpers
 * that insert rows, mint tokens and send requests through the engine in-process. SetUp has a fixed
 * order: tables and guard caches are reset first, then the wiring is built, then the routes, and
 * server 1 is registered last because that needs the wiring's encryption key. Requests go from
 * as() through call() and come back as an Answer with the JSON already parsed. Every fake agent
 * shares one token, and generated names share one counter, so rows made by different helpers don't
 * collide on names.
 */
#include "integration/handlers/database/database_fixture.hpp"

#include <atomic>

#include "agent/client.hpp"
#include "app/guard_chains.hpp"
#include "core/log.hpp"
#include "fake-agent/register.hpp"
#include "handlers/auth/tokens.hpp"
#include "middleware/auth.hpp"
#include "middleware/guard_settings.hpp"
#include "models/sites.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test::databases {
namespace {

constexpr std::string_view kAgentToken = "db-agent-token";

// The counter is shared by all prefixes and runs on across the tests of a process, so no test may
// rely on a particular number.
std::string uniqueName(std::string_view prefix) {
  static std::atomic<int> n{0};
  return fmt::format("{}{}", prefix, ++n);
}

// Takes the record by reference because callers read the generated ID from it afterwards. The
// assertion returns only from this helper: after a failed insert the test is marked failed but the
// caller carries on.
template <class R>
void mustInsert(db::DB& d, R& rec) {
  auto st = d.insert(rec);
  ASSERT_TRUE(st) << st.error().msg;
}

}  // namespace

std::string text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string("<not a string>");
}

std::string Answer::error() const {
  const auto& e = obj().at("error");
  return e.is_null() ? "<null>" : std::string(e.as_string());
}

std::string Answer::message() const { return std::string(obj().at("message").as_string()); }

// Compares names without regard to case, as HTTP requires, and returns the first match, so a
// repeated header shows only its first value.
std::optional<std::string> Answer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          // std::tolower is undefined for negative values other than EOF, hence the casts for
          // bytes above 127.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return std::nullopt;
}

// The sink holds a pointer to this object and there is one sink for the process, so captures must
// not overlap: a second one takes over the lines, and whichever ends first removes the sink for
// both.
LogCapture::LogCapture() {
  log::setSink([this](std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { log::setSink(nullptr); }

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lk(mu_);
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

void DatabaseTest::SetUp() {
  DBTest::SetUp();
  if (IsSkipped()) return;
  // RESTART IDENTITY sets the id sequences back, so stale ids can't leak between tests; CASCADE
  // also empties tables that refer to these.
  auto r = db().exec(
      "TRUNCATE users, customers, resellers, reseller_plans, packages, subscriptions, sites, servers, databases, "
      "mailboxes, audit_logs, panel_settings RESTART IDENTITY CASCADE");
  ASSERT_TRUE(r) << r.error().msg;
  // Guard state kept from the previous test would describe rows that the truncation has just
  // removed.
  middleware::resetGuardCaches();
  middleware::SetAPIKeyDB(db());

  Config cfg;
  cfg.JWTSecret = std::string(kSecret);
  cfg.PhpMyAdminURL = "/phpmyadmin";
  cfg.RoundcubeURL = "https://mail.example.net/webmail";
  auto built = app::buildWiring(cfg, db());
  ASSERT_TRUE(built) << built.error().msg;
  w = *built;
  engine = std::make_unique<http::Engine>();
  app::RouteTable table(engine->Group("/api/v1"),
                        app::guardChains(cfg.JWTSecret, db(), http::bind(&handlers::SetupHandler::SetupGuard, w->setup)));
  app::registerRouteTable(table, *w);

  // Has to follow the wiring, since addServer reads w->encKey.
  agent = startAgent();
  addServer(*agent, 1);
}

// Drops the handle given to the middleware in SetUp, so that it doesn't outlive the test.
void DatabaseTest::TearDown() { middleware::SetAPIKeyDB(std::nullopt); }

Answer DatabaseTest::call(std::string method, std::string target, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  http::Headers h;
  for (auto& [k, v] : headers) h.push_back({k, v});
  // Only a request with a body gets the JSON content type, so callers don't pass it themselves.
  if (!body.empty()) h.push_back({"Content-Type", "application/json"});
  auto rec = http::testing::serve(
      *engine, http::testing::makeRequest(std::move(method), std::move(target), h, std::move(body), "192.0.2.20"));
  Answer a;
  a.status = rec.status;
  a.raw = rec.body;
  for (const auto& [k, v] : rec.headers) a.headers.emplace_back(k, v);
  // Parsing with an error code keeps a non-JSON answer from throwing here. The body then stays
  // null and `raw` still holds the text, which is why tests check the status before calling
  // data().
  boost::json::error_code ec;
  auto v = boost::json::parse(rec.body, ec);
  if (!ec) a.body = std::move(v);
  return a;
}

Answer DatabaseTest::as(const std::string& token, std::string method, std::string target, std::string body) {
  return call(std::move(method), std::move(target), std::move(body), {{"Authorization", "Bearer " + token}});
}

models::User DatabaseTest::addUser(std::string_view role) {
  models::User u;
  u.Email = uniqueName(role) + "@example.com";
  u.Password = "$2b$10$unusedunusedunusedunuseduunusedunusedunusedunusedunuse";
  u.Role = std::string(role);
  mustInsert(db(), u);
  return u;
}

// Mints the token directly instead of logging in, so tests don't depend on the login route or on
// the stored password.
std::string DatabaseTest::tokenFor(const models::User& u) {
  auto t = handlers::generateToken(db(), kSecret, u);
  EXPECT_TRUE(t) << t.error().msg;
  return t ? *t : std::string();
}

std::string DatabaseTest::adminToken() { return tokenFor(addUser("admin")); }

// Inserts in the order of the references: user, customer, package, subscription, then site, each
// using the ID the previous insert filled in. The token comes last and belongs to the customer's
// login.
Tenant DatabaseTest::addTenant(std::uint64_t serverID, const std::function<void(models::Package&)>& edit,
                               std::optional<std::uint64_t> resellerID) {
  Tenant t;
  t.user = addUser("customer");
  t.customer.UserID = t.user.ID;
  t.customer.ResellerID = resellerID;
  t.customer.FirstName = "Erika";
  t.customer.LastName = uniqueName("Muster");
  t.customer.Email = t.user.Email;
  mustInsert(db(), t.customer);
  models::Package p;
  p.Name = uniqueName("pkg");
  if (edit) edit(p);
  mustInsert(db(), p);
  models::Subscription s;
  s.CustomerID = t.customer.ID;
  s.PackageID = p.ID;
  // 0 means no server: the column is left null and, further down, no site is made.
  s.ServerID = serverID == 0 ? std::optional<std::uint64_t>() : serverID;
  s.LinuxUsername = uniqueName("web");
  s.MainDomain = uniqueName("main") + ".example";
  mustInsert(db(), s);
  t.subscriptionID = s.ID;
  if (serverID != 0) t.siteID = addSite(t.customer.ID, s.ID, serverID);
  t.token = tokenFor(t.user);
  return t;
}

std::uint64_t DatabaseTest::addSite(std::uint64_t customerID, std::uint64_t subscriptionID, std::uint64_t serverID) {
  models::Site site;
  site.CustomerID = customerID;
  site.SubscriptionID = subscriptionID;
  site.ServerID = serverID;
  site.LinuxUsername = uniqueName("site");
  site.Domain = site.LinuxUsername + ".example";
  mustInsert(db(), site);
  return site.ID;
}

// Writes only the panel's row; nothing is created on an agent. Tests that need both sides also
// call createOn, and leaving that out is how an orphan is made. No password is stored.
std::uint64_t DatabaseTest::addDatabaseRow(std::uint64_t customerID, std::string name,
                                           std::optional<std::uint64_t> serverID, std::uint64_t subscriptionID) {
  models::Database row;
  row.CustomerID = customerID;
  row.SubscriptionID = subscriptionID;
  row.ServerID = serverID;
  // The user must be copied before the name is moved from on the next line.
  row.DBUser = name;
  row.Name = std::move(name);
  mustInsert(db(), row);
  return row.ID;
}

std::unique_ptr<fake::FakeAgent> DatabaseTest::startAgent() {
  fake::Options o;
  o.token = std::string(kAgentToken);
  auto a = fake::FakeAgent::start(o);
  EXPECT_TRUE(a) << a.error().msg;
  return a ? std::move(*a) : nullptr;
}

// The id is chosen by the caller, so rows can refer to a server by a literal number.
models::Server DatabaseTest::addServer(const fake::FakeAgent& a, std::uint64_t id, bool active) {
  models::Server row;
  row.ID = id;
  row.Name = fmt::format("server-{}", id);
  row.Active = active;
  auto s = fake::registerServer(db(), a, w->encKey, row);
  EXPECT_TRUE(s) << s.error().msg;
  return s ? *s : models::Server{};
}

std::vector<std::string> DatabaseTest::databasesOn(const fake::FakeAgent& a) {
  auto client = agent::NewClient(a.baseURL(), a.token(), "");
  auto names = client->ListDatabases(CancelToken::none());
  EXPECT_TRUE(names) << names.error().msg;
  return names ? *names : std::vector<std::string>{};
}

// Goes straight to the agent, past the panel, and gives the database a user of the same name. The
// agent records this request too, so tests that count requests clear them afterwards.
void DatabaseTest::createOn(const fake::FakeAgent& a, const std::string& name) {
  auto client = agent::NewClient(a.baseURL(), a.token(), "");
  auto st = client->CreateDatabase(CancelToken::none(), {name, name, "pw"});
  ASSERT_TRUE(st) << st.error().msg;
}

// Reads the first column of the first row, so the query must return one. A failed query gives -1,
// which no count can equal.
std::int64_t DatabaseTest::countRows(const std::string& sql) {
  auto r = db().query(sql);
  EXPECT_TRUE(r) << r.error().msg;
  return r ? (*r)[0][0].as<std::int64_t>() : -1;
}

}  // namespace hd::test::databases
