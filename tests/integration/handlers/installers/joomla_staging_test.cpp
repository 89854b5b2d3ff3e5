// Joomla staging through the route table against the fake agent: the staging domain a
// target address gives, the record a clone writes (and when it writes none), the copy a
// delete names, and the side a push addresses.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "handlers/joomla/joomla.hpp"
#include "models/domains.hpp"
#include "services/name_ownership.hpp"
#include "integration/handlers/installers/installers_fixture.hpp"

namespace hd::test::installers {
namespace {

namespace json = boost::json;

// The tests send clone, list, delete and push requests and compare three things: the answer, the
// agent's request log and the installation rows. Live sites and copies are rows of one table, tied
// together by StagingOfID, so a live row has to exist before its copies. Where a request must be
// refused or fail early, the log shows that the agent was not asked to copy. A test that changes
// the clock, the panel's host or a database trigger puts it back right after the requests that
// need it.
class JoomlaStaging : public InstallersTest {
 protected:
  // An empty token means the administrator. A customer's call needs both its token and admin =
  // false, because the flag picks the route and the token picks the caller.
  Answer clone(std::uint64_t id, const std::string& targetURL, const std::string& token = "", bool admin = true) {
    return as(token.empty() ? adminToken() : token, "POST", joomlaRoute(id, "/clone", admin),
              json::serialize(json::object{{"target_url", targetURL}}));
  }
};

// Goes from the address to the domain, then to the refused addresses, and last through one full
// clone whose request, record and listing must agree.
TEST_F(JoomlaStaging, TargetAddressesAndTheRecord) {
  EXPECT_EQ(handlers::joomlaStagingDomain("https://staging.shop.test/sub"), "staging.shop.test");
  EXPECT_EQ(handlers::joomlaStagingDomain("http://staging.shop.test/sub"), "staging.shop.test");
  EXPECT_EQ(handlers::joomlaStagingDomain("staging.shop.test"), "staging.shop.test");

  auto t = addToolTenant();
  auto live = addJoomla(t, [](models::JoomlaInstallation& r) {
    r.AdminEmail = "a@shop.test";
    r.SiteTitle = "Shop";
  });
  // The function above reads a domain out of an address with a path, but the route still refuses
  // such an address, so the two checks are separate. An empty error text means that only the
  // status is checked.
  const std::pair<std::string, std::string> bad[] = {
      {"https://staging.shop.test:8080/", "invalid domain"},
      {"https://10.0.0.1/", "invalid domain"},
      {"", ""},
      {"https://staging.shop.test/sub", "invalid target_url"},
      {"staging.shop.test/sub", "invalid target_url"},
  };
  for (const auto& [url, error] : bad) {
    auto a = clone(live, url);
    EXPECT_EQ(a.status, 400) << url << a.raw;
    if (!error.empty()) {
      EXPECT_EQ(a.error(), error) << url;
    }
  }
  EXPECT_TRUE(agent->requests("POST", "/api/v1/joomla/clone").empty());

  auto a = clone(live, "https://staging.shop.test/");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Staging-Kopie erstellt");
  auto sent = agent->requests("POST", "/api/v1/joomla/clone").at(0).json().as_object();
  EXPECT_EQ(text(sent.at("staging_domain")), "staging.shop.test");
  // The address is handed on as typed, closing slash included, while staging_domain holds the bare
  // host.
  EXPECT_EQ(text(sent.at("target_url")), "https://staging.shop.test/");
  auto s = site(t.siteID);
  const std::string root = handlers::absDocRoot(s.LinuxUsername, s.DocumentRoot);
  const std::string target = text(sent.at("target_path"));
  // The copy must lie beside the live root, not inside it. Starting rfind at size - 2 skips a
  // closing slash: for "/a/b/" it finds the slash at index 2, which leaves "/a" and the prefix
  // "/a/staging_". "/a/b" gives the same.
  EXPECT_TRUE(target.starts_with(root.substr(0, root.rfind('/', root.size() - 2)) + "/staging_")) << target << " " << root;

  auto copy = db().find<models::JoomlaInstallation>(a.data().at("staging_id").to_number<std::uint64_t>()).value();
  EXPECT_EQ(copy.SiteTitle, "Shop (Staging)");
  EXPECT_EQ(copy.JoomlaPath, "/");
  EXPECT_EQ(copy.StagingOfID, std::optional<std::uint64_t>(live));
  EXPECT_EQ(copy.StagingPath, target);
  EXPECT_EQ(copy.StagingDomain, "staging.shop.test");
  EXPECT_EQ(copy.AdminEmail, "a@shop.test");
  // The e-mail address is carried over from the live row, but the copy's record holds no admin
  // password.
  EXPECT_TRUE(copy.AdminPasswordEnc.empty());

  auto list = as(adminToken(), "GET", joomlaRoute(live, "/staging"));
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.data().as_array().size(), 1u);
  EXPECT_EQ(text(list.data().at(0).at("document_root")), target);
  // The list follows StagingOfID downwards only, so a copy does not list itself or its live site.
  EXPECT_TRUE(as(adminToken(), "GET", joomlaRoute(copy.ID, "/staging")).data().as_array().empty());
}

TEST_F(JoomlaStaging, AgentAnswersThatWriteNoRecord) {
  auto t = addToolTenant();
  auto live = addJoomla(t);
  // Without "staging_url": the https address of the staging domain.
  agent->script("POST", "/api/v1/joomla/clone",
                fake::Reply::data(json::object{{"staging_path", "/srv/s1"}, {"staging_db_name", "s1db"}}));
  auto a = clone(live, "https://s1.shop.test");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(text(a.data().at("staging_url")), "https://s1.shop.test");

  // Without "staging_path": a failed clone, nothing written, and whatever the agent made at
  // the copy's recorded target is taken back.
  agent->script("POST", "/api/v1/joomla/clone", fake::Reply::data(json::object{{"staging_url", "https://s2.shop.test"}}));
  a = clone(live, "https://s2.shop.test");
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Staging-Erstellung fehlgeschlagen");
  // Two rows are the live site and the first copy. The record is written before the agent copies,
  // so a failed clone has to remove its own again.
  EXPECT_EQ(rows("joomla_installations"), 2);
  auto undo = agent->requests("POST", "/api/v1/joomla/delete-staging");
  ASSERT_EQ(undo.size(), 1u);
  // The agent named no path in its reply, so the path to clean up can only be the one the panel
  // chose beforehand.
  EXPECT_NE(text(undo[0].json().at("staging_path")).find("/staging_"), std::string::npos);

  // The record cannot be written: it comes first, so the agent never copies.
  const auto clones = agent->requests("POST", "/api/v1/joomla/clone").size();
  ASSERT_TRUE(db().exec(R"(CREATE OR REPLACE FUNCTION refuse_staging() RETURNS trigger AS $$
    BEGIN RAISE EXCEPTION 'staging refused'; END $$ LANGUAGE plpgsql)"));
  // The WHEN condition limits the trigger to staging rows, so other inserts into the table keep
  // working.
  ASSERT_TRUE(db().exec("CREATE TRIGGER refuse_staging BEFORE INSERT ON joomla_installations FOR EACH ROW "
                        "WHEN (NEW.staging_of_id IS NOT NULL) EXECUTE FUNCTION refuse_staging()"));
  a = clone(live, "https://s3.shop.test");
  // Dropped before the checks, so that no failing check can leave it behind.
  ASSERT_TRUE(db().exec("DROP TRIGGER refuse_staging ON joomla_installations"));
  EXPECT_EQ(a.status, 500) << a.raw;
  EXPECT_EQ(a.message(), "Staging-Eintrag konnte nicht gespeichert werden");
  EXPECT_EQ(agent->requests("POST", "/api/v1/joomla/clone").size(), clones);
  // Still the one cleanup from the step before: where nothing was copied, none is sent.
  EXPECT_EQ(agent->requests("POST", "/api/v1/joomla/delete-staging").size(), 1u);
  EXPECT_EQ(rows("joomla_installations"), 2);
}

TEST_F(JoomlaStaging, ClonesInOneSecondGetTheirOwnDirectories) {
  // With a clock set by hand both requests fall in the same second, so the time alone cannot keep
  // the two directories apart.
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  auto t = addToolTenant();
  auto live = addJoomla(t);
  auto first = clone(live, "https://a.shop.test");
  auto second = clone(live, "https://b.shop.test");
  // The clock goes back before the first ASSERT, which could leave the test early.
  setClock(nullptr);
  ASSERT_EQ(first.status, 201) << first.raw;
  ASSERT_EQ(second.status, 201) << second.raw;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
  const auto a = text(first.data().at("staging_path")), b = text(second.data().at("staging_path"));
  EXPECT_NE(a, b);
  // The underscore after the seconds shows that a further part follows, and that part is what
  // makes the names differ.
  for (const auto& p : {a, b}) EXPECT_NE(p.find(fmt::format("/staging_{}_", secs)), std::string::npos) << p;
}

// The customer's copy takes no host another owner holds: a domain (or a name below it), the
// staging host of another tenant's copy, a server's host name, the panel's own host.
TEST_F(JoomlaStaging, HeldHostsOnCustomerRoutes) {
  auto t = addToolTenant();
  auto other = addToolTenant();
  auto live = addJoomla(t);
  models::Domain held;
  held.CustomerID = other.customer.ID;
  held.SubscriptionID = other.subscriptionID;
  held.Name = "held.example";
  ASSERT_TRUE(db().insert(held));
  addJoomla(other, [](models::JoomlaInstallation& r) { r.StagingDomain = "their-stage.example"; });
  addWordPress(other, [](models::WordPressInstallation& r) { r.StagingDomain = "their-wpstage.example"; });
  ASSERT_TRUE(db().exec("UPDATE servers SET hostname = 'node1.hoster.example' WHERE id = 1"));
  services::setPanelHost("https://panel.hoster.example:8443");
  // The spellings matter: stage.held.example lies below a held domain, THEIR-stage differs from
  // the stored name only in case, and the panel's host was set with a port that the requested
  // address lacks.
  for (const auto* url : {"https://stage.held.example/", "https://THEIR-stage.example", "https://their-wpstage.example",
                          "https://node1.hoster.example", "https://panel.hoster.example"}) {
    auto a = clone(live, url, t.token, false);
    EXPECT_EQ(a.status, 409) << url << a.raw;
    EXPECT_EQ(a.error(), "domain already in use") << url;
    EXPECT_EQ(a.message(), "Diese Domain ist bereits vergeben") << url;
  }
  services::setPanelHost(w->cfg.PanelBaseURL);
  EXPECT_TRUE(agent->requests("POST", "/api/v1/joomla/clone").empty());
  // The counter-check: the same customer on the same route gets a free host, so the 409 answers
  // came from the names.
  EXPECT_EQ(clone(live, "https://stage.mine.example/", t.token, false).status, 201);
}

// The number in the path is 7 in all three requests and never decides anything; staging_id in the
// body does.
TEST_F(JoomlaStaging, DeleteNamesTheCopyInTheBody) {
  auto t = addToolTenant();
  auto live = addJoomla(t);
  auto otherLive = addJoomla(t, [](models::JoomlaInstallation& r) { r.JoomlaPath = "/b"; });
  auto copy = addJoomla(t, [&](models::JoomlaInstallation& r) {
    r.StagingOfID = live;
    r.StagingPath = "/srv/c1";
    r.StagingDBName = "c1db";
  });
  auto foreign = addJoomla(t, [&](models::JoomlaInstallation& r) { r.StagingOfID = otherLive; });
  // This copy belongs to the same customer and site but to another live installation, so the
  // parent has to match as well.
  auto a = as(adminToken(), "DELETE", joomlaRoute(live, "/staging/7"), fmt::format(R"({{"staging_id":{}}})", foreign));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.message(), "Staging-Umgebung nicht gefunden");
  a = as(adminToken(), "DELETE", joomlaRoute(live, "/staging/7"), "{}");
  EXPECT_EQ(a.status, 400);

  a = as(adminToken(), "DELETE", joomlaRoute(live, "/staging/7"), fmt::format(R"({{"staging_id":{}}})", copy));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Staging-Umgebung gelöscht");
  EXPECT_FALSE(db().find<models::JoomlaInstallation>(copy));
  // Taking the first logged request also shows that the two refused deletes sent nothing.
  EXPECT_EQ(text(agent->requests("POST", "/api/v1/joomla/delete-staging").at(0).json().at("staging_db_name")), "c1db");
}

// A push goes one step up the StagingOfID chain, so the target is a live site in one case and
// another copy in the other.
TEST_F(JoomlaStaging, PushAddressesTheSideItCameFrom) {
  auto t = addToolTenant();
  // Database names are told apart by what follows the site id. For site 12 of customer 5 the base
  // is c5_jm12: c5_jm120 would belong to site 120, while c5_jm12b is site 12's own. The bare base
  // is given to customer 999 and must be passed over as well.
  const std::string base = fmt::format("c{}_jm{}", t.customer.ID, t.siteID);
  addDatabaseRow(t.customer.ID, base + "0", 1);  // another site's
  addDatabaseRow(t.customer.ID, base + "b", 1);
  addDatabaseRow(999, base, 1);  // another customer's
  auto live = addJoomla(t, [](models::JoomlaInstallation& r) { r.SiteURL = "https://live.test"; });
  auto copy = addJoomla(t, [&](models::JoomlaInstallation& r) {
    r.StagingOfID = live;
    r.StagingPath = "/srv/c1";
    r.StagingDBName = "c1db";
    r.SiteURL = "https://c1.test";
  });
  auto copyOfCopy = addJoomla(t, [&](models::JoomlaInstallation& r) {
    r.StagingOfID = copy;
    r.StagingPath = "/srv/c2";
    r.StagingDBName = "c2db";
  });
  auto s = site(t.siteID);

  auto a = as(adminToken(), "POST", joomlaRoute(live, "/push-to-live"), "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "not a staging install");

  a = as(adminToken(), "POST", joomlaRoute(copy, "/push-to-live"), "{}");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Staging erfolgreich auf Live übertragen");
  auto sent = agent->requests("POST", "/api/v1/joomla/push-to-live").back().json().as_object();
  EXPECT_EQ(text(sent.at("production_db")), base + "b");
  EXPECT_EQ(text(sent.at("document_root")), handlers::absDocRoot(s.LinuxUsername, s.DocumentRoot));
  EXPECT_EQ(text(sent.at("production_url")), "https://live.test");
  EXPECT_EQ(text(sent.at("staging_db")), "c1db");
  // Neither switch was in the body, and a missing one counts as false, so nothing is synchronised
  // unless asked for.
  EXPECT_EQ(sent.at("sync_files"), false);
  EXPECT_EQ(sent.at("sync_db"), false);

  a = as(adminToken(), "POST", joomlaRoute(copyOfCopy, "/push-to-live"), R"({"sync_db":true})");
  ASSERT_EQ(a.status, 200) << a.raw;
  sent = agent->requests("POST", "/api/v1/joomla/push-to-live").back().json().as_object();
  // The parent is itself a copy, so root, database and address all come from its own row instead
  // of the site's.
  EXPECT_EQ(text(sent.at("document_root")), "/srv/c1");
  EXPECT_EQ(text(sent.at("production_db")), "c1db");
  EXPECT_EQ(text(sent.at("production_url")), "https://c1.test");
  EXPECT_EQ(text(sent.at("staging_path")), "/srv/c2");
}

}  // namespace
}  // namespace hd::test::installers
