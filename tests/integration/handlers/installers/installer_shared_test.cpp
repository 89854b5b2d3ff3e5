// The installers' shared pieces against the database and a fake agent: the automatic
// database, the start-up sweep, and the customer/administrator route layer in front of an
// operation (through a test route registered like the tools' own).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/guard_chains.hpp"
#include "app/route_table.hpp"
#include "app/wiring.hpp"
#include "handlers/installer/auto_database.hpp"
#include "handlers/installer/installer_tasks.hpp"
#include "handlers/wordpress/wordpress.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "integration/handlers/installers/installers_fixture.hpp"
#include "services/claim.hpp"

namespace hd::test::installers {
namespace {

// Exercises three fixtures built on the same tenant and row helpers. AutoDatabase::provision
// reserves a name and its row inside a claim's transaction and asks the agent once that run has
// ended, and its tests compare the rows with the requests the fake agent recorded. RouteLayer
// registers ProbeHandler behind the guard chains, so a request passes the token, customer and
// package checks before probe notes the customer id, loads the installation and calls the agent.
// The last test walks the application's route table and sends oversized ids to the routes that
// take an installation or domain id.
constexpr handlers::AutoDBTexts kProbeDB{.code = "wp", .logPrefix = "provisionWordPressDB",
                                         .provisioned = "wordpress auto-db provisioned"};

// The fixture has the same name as handlers::AutoDatabase, so the handlers' type must stay
// qualified inside this class.
class AutoDatabase : public InstallersTest {
 protected:
  agent::ClientPtr client() { return *w->resolver->ForServer(1); }
  // The agent's record grows over a test, so callers take this count before and after a step and
  // compare the two.
  std::size_t creates() { return agent->requests("POST", "/api/v1/databases").size(); }
  // As the installers provision: the name and row under the claim of the site's names, then
  // the agent with nothing held.
  std::expected<handlers::AutoDatabase, handlers::InstallRefusal> provision(const models::Site& s, db::DB d) {
    // Starts as a refusal because the claim's body is what fills it. If the run ends without
    // reaching the body, "not run" is what the caller gets instead of an unset result.
    std::expected<handlers::AutoDatabase, handlers::InstallRefusal> made =
        std::unexpected(handlers::InstallRefusal{500, "not run", ""});
    services::Claim claim;
    // Keyed by customer, code and site, the same three values the name is made of (customer 7,
    // code wp, site 3: c7_wp3), so two installs that would try the same names meet on one claim.
    // The names must be added before run.
    handlers::claimAutoDatabaseNames(claim, s.CustomerID, kProbeDB.code, s.ID);
    auto st = claim.run(d, [&](db::Tx& tx) -> Status {
      made = handlers::reserveAutoDatabase(tx, s, w->encKey, kProbeDB);
      // The refusal itself stays in `made`; the failed Status just tells the claim that its body
      // did not succeed.
      if (!made) return fail(made.error().message);
      return ok();
    });
    // Checked before `st`, since a refusal in the body also makes `st` fail. The other order would
    // turn a 409 db_exists into a plain 500. The next check is left for a body that succeeded in a
    // run that did not.
    if (!made) return made;
    if (!st) return std::unexpected(handlers::InstallRefusal{500, st.error().msg, ""});
    // A value here means refusal, so the branch is the failure path. The call comes after the
    // claim's run has returned: a slow agent does not keep other installs of the site waiting.
    if (auto refused = handlers::makeAutoDatabase(d, *client(), *made, kProbeDB, CancelToken()))
      return std::unexpected(*refused);
    return made;
  }
};

// Names are tried in a fixed order: the bare name, then the suffixes b, c and so on, with no
// suffix "a". For customer 1 and site 1 that is c1_wp1, then c1_wp1b, then c1_wp1c.
TEST_F(AutoDatabase, FirstFreeNameOfTheSite) {
  auto t = addToolTenant();
  auto s = site(t.siteID);
  const std::string base = fmt::format("c{}_wp{}", t.customer.ID, t.siteID);
  auto first = provision(s, db());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->name, base);
  auto row = db().find<models::Database>(first->rowID).value();
  EXPECT_EQ(row.DBUser, base);
  EXPECT_EQ(row.CustomerID, t.customer.ID);
  EXPECT_EQ(row.SubscriptionID, t.subscriptionID);
  EXPECT_EQ(row.ServerID, std::optional<std::uint64_t>(1));
  // The password is kept encrypted in the row and travels in plain text in the result and in the
  // agent request below. The three must agree, or the tool would be set up with credentials its
  // database does not accept.
  EXPECT_EQ(*crypto::Decrypt(w->encKey, row.DBPasswordEnc), first->password);
  auto sent = agent->requests("POST", "/api/v1/databases").at(0).json().as_object();
  EXPECT_EQ(text(sent.at("db_name")), base);
  EXPECT_EQ(text(sent.at("db_user")), base);
  EXPECT_EQ(text(sent.at("db_password")), first->password);

  // Taken by anyone (here another customer's row): the next letter.
  addDatabaseRow(999, base + "b", 1);
  auto third = provision(s, db());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->name, base + "c");

  // Undoes both halves of provision, the agent's database and the row, using the name and row id
  // in the result.
  handlers::dropAutoDatabase(db(), *client(), *third, kProbeDB);
  EXPECT_EQ(agent->requests("DELETE", "/api/v1/databases/" + base + "c").size(), 1u);
  EXPECT_EQ(countRows("SELECT count(*) FROM databases WHERE name = '" + base + "c'"), 0);
}

// Three failures at different depths: the agent refuses, the insert fails, no name is left. The
// first script may stay in place because the two later parts never get as far as the agent.
TEST_F(AutoDatabase, RefusalsLeaveNothingBehind) {
  auto t = addToolTenant();
  auto s = site(t.siteID);
  const std::string base = fmt::format("c{}_wp{}", t.customer.ID, t.siteID);

  agent->script("POST", "/api/v1/databases", fake::Reply::error(500, "disk full"));
  auto refused = provision(s, db());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 502);
  EXPECT_EQ(refused.error().message, "Datenbank konnte nicht angelegt werden");
  EXPECT_EQ(rows("databases"), 0);

  // The failed create must leave no entry in this second table either.
  EXPECT_EQ(rows("pending_creates"), 0);

  // The row cannot be written: the agent never hears of the name.
  db::Options failing;
  // Throws for the insert into databases alone, so the claim and the search for a free name still
  // run and the failure falls exactly on writing the row. The match relies on the table name being
  // quoted in the statement.
  failing.onStatement = [](std::string_view sql) {
    if (sql.starts_with("INSERT INTO \"databases\"")) throw std::runtime_error("insert refused");
  };
  // Uses the same pool, so it sees the same data, while db() itself keeps working for the checks
  // below.
  db::DB broken(db().pool(), failing);
  const auto asked = creates();
  auto noRow = provision(s, broken);
  ASSERT_FALSE(noRow);
  EXPECT_EQ(noRow.error().status, 500);
  // This text also shows that the body turned the exception into a refusal: had it escaped,
  // provision would have returned its initial "not run".
  EXPECT_EQ(noRow.error().message, "Datenbankfehler");
  EXPECT_EQ(creates(), asked);
  EXPECT_EQ(rows("databases"), 0);

  // All 26 names taken: 409 without asking the agent.
  for (const auto& n : handlers::autoDatabaseNames(t.customer.ID, "wp", t.siteID)) addDatabaseRow(t.customer.ID, n, 1);
  const auto before = creates();
  auto full = provision(s, db());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().status, 409);
  EXPECT_EQ(full.error().error, "db_exists");
  EXPECT_EQ(full.error().message, "Keine freien Datenbank-Namen verfügbar.");
  EXPECT_EQ(creates(), before);
}

// Leaves the agent out and runs the reservation alone. Without the claim two threads could both
// find the same name free before either has written its row.
TEST_F(AutoDatabase, ConcurrentInstallsOfOneSiteGetDistinctNames) {
  auto t = addToolTenant();
  auto s = site(t.siteID);
  // Sized before the threads start, so each thread writes to its own element and no lock is
  // needed.
  std::vector<std::string> names(4);
  std::vector<std::thread> threads;
  // Each as the installers run it: under the claim of the site's automatic names.
  for (std::size_t i = 0; i < names.size(); ++i)
    threads.emplace_back([&, i] {
      services::Claim claim;
      handlers::claimAutoDatabaseNames(claim, s.CustomerID, kProbeDB.code, s.ID);
      auto st = claim.run(db(), [&](db::Tx& tx) -> Status {
        auto made = handlers::reserveAutoDatabase(tx, s, w->encKey, kProbeDB);
        if (!made) return fail(made.error().message);
        names[i] = made->name;
        return ok();
      });
      EXPECT_TRUE(st) << st.error().msg;
    });
  for (auto& th : threads) th.join();
  std::sort(names.begin(), names.end());
  // std::unique finds neighbouring duplicates only, hence the sort above.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  // A failed thread leaves its element empty, and a single empty string would pass the uniqueness
  // check. Empty sorts first, so looking at the front covers all four.
  EXPECT_FALSE(names.front().empty());
  EXPECT_EQ(rows("databases"), 4);
  EXPECT_TRUE(agent->requests("DELETE", "/api/v1/databases/" + names.front()).empty());
}

// Adds nothing to the fixture; it gives the sweep a suite name of its own.
class StartupSweep : public InstallersTest {};

TEST_F(StartupSweep, InterruptedRowsBecomeError) {
  auto t = addToolTenant();
  auto installing = addWordPress(t, [](auto& r) { r.Status = "installing"; });
  auto migrating = addWordPress(t, [](auto& r) { r.Status = "migrating"; });
  auto active = addWordPress(t);
  auto removed = addWordPress(t, [](auto& r) { r.Status = "removed"; });
  auto joomla = addJoomla(t, [](auto& r) { r.Status = "installing"; });
  // Must exist before the sweep runs, or its log line would be missed.
  LogCapture logs;
  // The count covers both tables: the installing and the migrating WordPress rows plus the
  // installing Joomla row. The active and removed rows are neither counted nor changed.
  EXPECT_EQ(handlers::sweepInterruptedInstalls(db()), 3);
  auto status = [&](std::uint64_t id) { return db().find<models::WordPressInstallation>(id)->Status; };
  EXPECT_EQ(status(installing), "error");
  EXPECT_EQ(status(migrating), "error");
  EXPECT_EQ(status(active), "active");
  EXPECT_EQ(status(removed), "removed");
  EXPECT_EQ(db().find<models::JoomlaInstallation>(joomla)->Status, "error");
  EXPECT_TRUE(logs.contains("interrupted installations marked as error"));
}

// A stand-in operation behind the route layer: loads the installation for the customer it
// is given, needs its site, and asks the agent.
struct ProbeHandler {
  db::DB db;
  // Not owned: it points into the fixture's wiring, which has to outlive the requests.
  handlers::WordPressHandler* wp;
  std::mutex mu;
  // Customer ids in the order the operation was entered. A request turned away by the route layer
  // leaves no entry, which is how the test tells the two apart. Guarded by `mu`.
  std::vector<std::uint64_t> seen;

  // Notes the id before anything can fail, so a request that ends in 404 is recorded too.
  void probe(http::Context& c, std::uint64_t customerID) {
    {
      std::lock_guard lk(mu);
      seen.push_back(customerID);
    }
    auto id = http::parseIDParam(c, "id");
    if (!id) return;
    // A customerID of 0 accepts any owner. For another customer's installation loadInstall writes
    // the 404 itself, so a bare return is enough; answering here as well would write a second
    // response.
    auto l = wp->loadInstall(c, *id, customerID);
    if (!l) return;
    // Kept apart from loading because an installation can outlive its site. The missing site is
    // answered inside this call too.
    const auto* s = wp->requireSite(c, *l);
    if (!s) return;
    auto client = wp->agentForServerID(c, s->ServerID);
    if (!client) return;
    auto d = client->WPGetDetails(c.Request().cancel, s->LinuxUsername, handlers::installDocumentRoot(l->rec, *s),
                                  l->rec.WPPath);
    if (!d) return http::Failure(c, 502, d.error().msg, "Agent nicht erreichbar");
    http::Success(c, 200, nullptr, "OK");
  }
  void CustomerProbe(http::Context& c) { runAsCustomer(c, db, handlers::WordPressHandler::kToolkit, this, &ProbeHandler::probe); }
  void AdminProbe(http::Context& c) { probe(c, 0); }
  // The same operation as CustomerProbe, but counted against the package's installation limit, as
  // a route that creates an installation is.
  void CustomerCreateProbe(http::Context& c) {
    runAsCustomer(c, db, handlers::WordPressHandler::kToolkit, this, &ProbeHandler::probe, handlers::Counted::Yes);
  }
  void AdminCreateProbe(http::Context& c) { probe(c, 0); }
};

class RouteLayer : public InstallersTest {
 protected:
  void SetUp() override {
    InstallersTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be asked for again
    // before `w` or the database is used.
    if (IsSkipped()) return;
    probe = std::make_shared<ProbeHandler>();
    probe->db = db();
    probe->wp = w->wordpress.get();
    // The chains get the secret the fixture works with, so that its tokens are accepted on these
    // routes.
    app::RouteTable table(engine->Group("/api/v1"), app::guardChains(std::string(databases::kSecret), db()));
    auto g = table.customerGroup("/wordpress");
    // There is no member called Probe: the macro is given the common ending, so the Customer and
    // Admin prefixes of the handler's methods must stay. The one registration also serves the
    // /admin/wordpress path.
    g.POST("/:id/probe", HD_TWIN(probe, ProbeHandler, Probe));
    g.POST("/:id/create-probe", HD_TWIN(probe, ProbeHandler, CreateProbe));
  }
  std::size_t detailCalls() { return agent->requests("POST", "/api/v1/wordpress/details").size(); }
  std::shared_ptr<ProbeHandler> probe;
};

TEST_F(RouteLayer, RefusedAndAdmittedAsTheGateSays) {
  // With a limit of 1, the installation added next puts this customer at the limit before the
  // first request.
  auto t = addToolTenant(1, [](models::Package& p) { p.MaxWordPressInstalls = 1; });
  auto mine = addWordPress(t);
  // addTenant without the tool flags: an active subscription whose package lacks the toolkit.
  auto noKit = addTenant();
  auto suspended = addToolTenant();
  ASSERT_TRUE(db().exec(fmt::format("UPDATE subscriptions SET status = 'suspended' WHERE id = {}", suspended.subscriptionID)));
  auto other = addToolTenant();
  auto theirs = addWordPress(other);
  auto admin = adminToken();
  auto noCustomer = tokenFor(addUser("reseller"));

  struct Case {
    std::string name;
    std::string token;
    std::string path;
    int status;
    // Empty leaves the error code unchecked; "<null>" is expected where the request succeeds.
    std::string error;
    bool reachesAgent;
  };
  const std::string probePath = fmt::format("/api/v1/wordpress/{}/probe", mine);
  const std::vector<Case> cases = {
      {"no claims", "", probePath, 401, "", false},
      {"user without customer record", noCustomer, probePath, 403, "no customer", false},
      {"no active subscription", suspended.token, probePath, 403, "no_subscription", false},
      {"package without the toolkit", noKit.token, probePath, 403, "permission_denied", false},
      {"at the limit, not an install", t.token, probePath, 200, "<null>", true},
      {"at the limit, the install", t.token, fmt::format("/api/v1/wordpress/{}/create-probe", mine), 409,
       "quota_exceeded", false},
      {"another customer's installation", t.token, fmt::format("/api/v1/wordpress/{}/probe", theirs), 404, "not found",
       false},
      {"administrator, any owner", admin, fmt::format("/api/v1/admin/wordpress/{}/probe", theirs), 200, "<null>", true},
      {"administrator install route counts nothing", admin,
       fmt::format("/api/v1/admin/wordpress/{}/create-probe", mine), 200, "<null>", true},
  };
  for (const auto& tc : cases) {
    const auto before = detailCalls();
    auto a = tc.token.empty() ? call("POST", tc.path) : as(tc.token, "POST", tc.path);
    EXPECT_EQ(a.status, tc.status) << tc.name << ": " << a.raw;
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error) << tc.name;
    }
    if (tc.status == 404) {
      EXPECT_EQ(a.message(), "WordPress-Installation nicht gefunden") << tc.name;
    }
    if (tc.error == "no customer") {
      EXPECT_EQ(a.message(), "Kein Kunden-Datensatz") << tc.name;
    }
    // The agent call proves that the operation ran to its end, and its absence that a refusal came
    // earlier, which the status alone would not show.
    EXPECT_EQ(detailCalls() - before, tc.reachesAgent ? 1u : 0u) << tc.name;
  }
  // The customer's own id reached the operation on customer routes, 0 on the administrator's.
  std::lock_guard lk(probe->mu);
  // Four entries for nine cases: the probe at the limit, the foreign installation that then got
  // its 404, and the two administrator requests. The other five, including the 409, were stopped
  // before the operation.
  EXPECT_EQ(probe->seen, (std::vector<std::uint64_t>{t.customer.ID, t.customer.ID, 0, 0}));
}

TEST_F(RouteLayer, InstallationWithoutItsSite) {
  auto t = addToolTenant();
  auto orphanSite = addSite(t.customer.ID, t.subscriptionID, 1);
  auto orphan = addWordPressOn(t, orphanSite);
  // Removed after the installation was added, which leaves a row pointing to a site that is gone.
  ASSERT_TRUE(db().remove<models::Site>(orphanSite));

  // An operation needing the agent: 404 with the tool's message, no agent call.
  auto op = as(t.token, "POST", fmt::format("/api/v1/wordpress/{}/probe", orphan));
  EXPECT_EQ(op.status, 404) << op.raw;
  EXPECT_EQ(op.error(), "not found");
  EXPECT_EQ(op.message(), "WordPress-Installation nicht gefunden");
  EXPECT_EQ(detailCalls(), 0u);

  // Its detail answers from the record, without live details; the lists leave it out.
  auto detail = as(t.token, "GET", fmt::format("/api/v1/wordpress/{}", orphan));
  ASSERT_EQ(detail.status, 200) << detail.raw;
  EXPECT_EQ(detail.data().at("site_domain"), "");
  EXPECT_FALSE(detail.data().as_object().contains("live_details"));
  auto list = as(adminToken(), "GET", "/api/v1/admin/wordpress");
  ASSERT_EQ(list.status, 200);
  // The orphan is the one installation in the table, so leaving it out makes the total 0.
  EXPECT_EQ(list.data().at("total"), 0);
  EXPECT_EQ(detailCalls(), 0u);
}

// An id beyond what the id columns store (2^63 and above) names no installation or domain:
// every route of an installation or a domain by id answers its own 404, as for a free id.
TEST_F(InstallersTest, IdsBeyondTheStoredRangeAreNotFound) {
  auto t = addToolTenant();
  const std::string admin = adminToken();
  // Exists so that the complete table can be built and its rows read; the requests below do not
  // name it.
  http::Engine scratch;
  app::RouteTable table(scratch.Group("/api/v1"), app::guardChains(std::string(databases::kSecret), db()));
  app::registerRouteTable(table, *w);
  const std::string prefixes[] = {"/wordpress/:id", "/admin/wordpress/:id", "/joomla/:id", "/admin/joomla/:id",
                                  "/domains/:id"};
  std::size_t routes = 0;
  for (const auto& row : table.rows()) {
    // Matches the pattern itself or one that goes on with a slash, so a parameter whose name
    // merely begins with "id" is not picked up.
    if (std::none_of(std::begin(prefixes), std::end(prefixes), [&](const std::string& p) {
          return row.pattern == p || row.pattern.starts_with(p + "/");
        }))
      continue;
    ++routes;
    auto call = [&](std::string_view id) {
      std::string path = "/api/v1" + row.pattern;
      path.replace(path.find(":id"), 3, id);
      // Fills the remaining parameters with "1", up to the next slash or the end of the path:
      // "/x/5/:app/y" becomes "/x/5/1/y".
      for (auto at = path.find(':'); at != std::string::npos; at = path.find(':'))
        path.replace(at, std::min(path.find('/', at), path.size()) - at, "1");
      const std::string body = row.method == "GET" || row.method == "DELETE" ? "" : "{}";
      return as(row.chain == app::Chain::Admin ? admin : t.token, row.method, path, body);
    };
    // Control: a free id in range.
    const auto free = call("999999");
    SCOPED_TRACE(row.method + " " + row.pattern + ": " + free.raw);
    // A 400 is accepted because some routes may reject the empty JSON body first. What counts is
    // that the oversized ids below get the same answer.
    EXPECT_TRUE(free.status == 404 || free.status == 400);
    // 2^63, the first value a signed 64-bit column cannot hold, and 2^64-1, the largest unsigned
    // one.
    for (const std::string_view id : {"9223372036854775808", "18446744073709551615"}) {
      auto a = call(id);
      EXPECT_EQ(a.status, free.status) << id << ": " << a.raw;
      EXPECT_EQ(a.raw, free.raw) << id;
    }
  }
  // Keeps the test from passing on an empty loop if the patterns change.
  EXPECT_GT(routes, 0u);
}

}  // namespace
}  // namespace hd::test::installers
