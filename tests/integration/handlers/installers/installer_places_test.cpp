// Across the three installer tools, through the route table against the fake agent: one
// installation per place (site and directory), the removal of an installation whose site
// is gone, and the values, paths, databases, staging hosts and console lines an install or
// operation may name.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <boost/json/serialize.hpp>

#include "handlers/joomla/joomla.hpp"
#include "models/domains.hpp"
#include "services/name_lock.hpp"
#include "integration/handlers/installers/installers_fixture.hpp"
#include "services/name_ownership.hpp"
#include "support/dns_server.hpp"
#include "support/eventually.hpp"

namespace hd::test::installers {
namespace {

using boost::json::object;

// The helpers here start an install of one of the three tools and count the install calls the fake
// agent recorded. The tests build on them in one pattern: set up rows, clear the agent's record,
// send a request as a customer or administrator, then compare the answer, the table rows and the
// recorded requests. Clearing comes after the set-up, so that a later check for an empty record
// speaks of that one request.
class InstallerPlaces : public InstallersTest {
 protected:
  // A shop install is answered with 202 while its work goes on in `installerTasks`. Waiting here
  // keeps such a task from running on while the base class takes down what it uses. The two null
  // checks cover a set-up that ended before `w` or its task pool existed.
  void TearDown() override {
    if (w && w->installerTasks) w->installerTasks->waitIdle();
    InstallersTest::TearDown();
  }
  // A customer with both toolkits and the shop tool.
  Tenant addAllToolsTenant() {
    // The callback edits the package before the tenant is used: the shop tool hangs on a
    // permission in the package's JSON, while `addToolTenant()` without a callback is enough for
    // the tests that touch WordPress and Joomla alone.
    return addToolTenant(1, [](models::Package& p) { p.ExtensionPermissions = R"({"perm_prestashop_toolkit":true})"; });
  }
  // The install of `tool` ("wordpress", "joomla", "prestashop") at `path` of a site, with an
  // automatic database.
  Answer installAt(const std::string& token, std::string_view tool, std::uint64_t siteID, std::string_view path) {
    // The shop differs from the other two in its route, which ends in `/install`, in its path key
    // and in the shop name it sends along. The path goes out exactly as given, so a case can send
    // "", "blog/" or "/shop/" and leave the reading of it to the handler.
    if (tool == "prestashop") {
      object b{{"site_id", siteID}, {"ps_path", path}, {"shop_name", "Laden"}, {"auto_create_db", true}};
      return as(token, "POST", "/api/v1/prestashop/install", boost::json::serialize(b));
    }
    // The tool name picks both the path key and the route: "wordpress" sends `wp_path` to
    // /api/v1/wordpress, and "joomla" sends `joomla_path` to /api/v1/joomla. Any other name falls
    // into the Joomla key, so a new tool needs a branch of its own above.
    object b{{"site_id", siteID}, {tool == "wordpress" ? "wp_path" : "joomla_path", path}, {"auto_create_db", true}};
    return as(token, "POST", fmt::format("/api/v1/{}", tool), boost::json::serialize(b));
  }
  // Counts install requests alone. The agent's record is matched on the whole path: the end of
  // OneInstallationPerPlace expects one request to /api/v1/prestashop/scan and a count of 0 from
  // here at the same time.
  std::size_t installCalls() {
    return agent->requests("POST", "/api/v1/wordpress").size() + agent->requests("POST", "/api/v1/joomla").size() +
           agent->requests("POST", "/api/v1/prestashop").size();
  }
};

// An installation whose site row has vanished must still be removable. The test deletes the site
// from under it, sends the ordinary DELETE and expects success with no agent request, the
// installation row gone and the database row kept.
TEST_F(InstallerPlaces, RemovalWithTheSiteGone) {
  auto t = addToolTenant();
  struct Case {
    std::string tool, code, message, logLine;
  };
  // `code` is the tool's part in the database name built below, and `logLine` shows that the
  // request took the branch for a missing site rather than the ordinary removal, which the 200
  // alone would not tell apart.
  const std::vector<Case> cases = {
      {"wordpress", "wp", "WordPress entfernt", "wordpress delete: site gone, record removed alone"},
      {"joomla", "jm", "Joomla entfernt", "joomla delete: site gone, record removed alone"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tool);
    const auto siteID = addSite(t.customer.ID, t.subscriptionID, 1);
    const auto id = tc.tool == "wordpress"
                        ? addWordPressOn(t, siteID)
                        : addJoomla(t, [&](models::JoomlaInstallation& r) { r.SiteID = siteID; });
    // The name joins customer, tool code and site: customer 7 with WordPress on site 12 gives
    // "c7_wp12". The row exists so that the count after the removal can show it was left alone.
    addDatabaseRow(t.customer.ID, fmt::format("c{}_{}{}", t.customer.ID, tc.code, siteID), 1, t.subscriptionID);
    // The site goes last, after the installation and database rows that refer to it are in place.
    // The installation row has to outlive it, or the DELETE would find nothing to remove.
    ASSERT_TRUE(db().remove<models::Site>(siteID));
    agent->clearRequests();
    // The capture has to be in place before the request is sent, since the line it looks for is
    // written while the request is handled.
    LogCapture logs;
    auto a = as(t.token, "DELETE", fmt::format("/api/v1/{}/{}", tc.tool, id));
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.message(), tc.message);
    EXPECT_TRUE(a.data().is_null());
    EXPECT_EQ(rows(tc.tool + "_installations"), 0);
    EXPECT_TRUE(agent->requests().empty());
    EXPECT_TRUE(logs.contains(tc.logLine));
    // The row alone: a database row stays for the customer's own database list.
    EXPECT_EQ(rows("databases"), 1);
    // The next tool adds its own database row and again expects a count of 1, so this round's row
    // has to go first.
    ASSERT_TRUE(db().exec("DELETE FROM databases"));
  }
}

// The table checks the places known from WordPress and Joomla rows; the part after the loop checks
// a shop, whose place is learned from the agent's scan. In both, a refusal must come before a
// database is created or an install is sent, so that nothing is left behind to clean up.
TEST_F(InstallerPlaces, OneInstallationPerPlace) {
  auto t = addAllToolsTenant();
  const std::string wpTaken = "An diesem Pfad ist bereits eine WordPress-Installation vorhanden";
  const std::string jmTaken = "An diesem Pfad ist bereits eine Joomla-Installation vorhanden";
  const std::string psTaken = "An diesem Pfad ist bereits eine PrestaShop-Installation vorhanden";
  struct Case {
    std::string name;
    std::string holder;  // "wordpress" or "joomla" row already at `heldPath`, "" none
    std::string heldPath;
    std::string heldStatus;
    bool stagingCopy;
    std::string tool;  // the install
    std::string path;
    int status;
    std::string message;
  };
  // Two things are varied. Spelling: "" and "/" are one place, as are "/blog" and "blog/". Status:
  // a row marked "active", "installing" or even "removed" still holds its place, while one marked
  // "error" gives it up, so a failed install can be followed by another. The refusal names the
  // tool being installed, not the one that holds the place, which is why "Joomla over WordPress"
  // expects `jmTaken`.
  const std::vector<Case> cases = {
      {"WordPress over Joomla", "joomla", "/", "active", false, "wordpress", "", 409, wpTaken},
      {"WordPress over Joomla, trailing slash", "joomla", "/blog", "active", false, "wordpress", "blog/", 409, wpTaken},
      {"Joomla over WordPress", "wordpress", "/", "active", false, "joomla", "/", 409, jmTaken},
      {"Joomla over a removed WordPress", "wordpress", "/", "removed", false, "joomla", "", 409, jmTaken},
      {"PrestaShop over WordPress", "wordpress", "/shop", "active", false, "prestashop", "shop", 409, psTaken},
      {"PrestaShop over Joomla", "joomla", "/", "installing", false, "prestashop", "", 409, psTaken},
      {"WordPress over a failed Joomla", "joomla", "/", "error", false, "wordpress", "/", 200, ""},
      {"Joomla beside WordPress", "wordpress", "/blog", "active", false, "joomla", "/", 200, ""},
      {"a staging copy's row lies elsewhere", "wordpress", "/", "active", true, "joomla", "/", 200, ""},
      {"PrestaShop beside Joomla", "joomla", "/cms", "active", false, "prestashop", "shop", 202, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a new site, so the place taken by an install accepted in one case cannot
    // cause a conflict in a later one.
    const auto siteID = addSite(t.customer.ID, t.subscriptionID, 1);
    // The staging case needs a live installation for its copy to point to. That one is put at
    // "/live" so that it does not itself hold "/", the path the case installs to; otherwise the
    // expected 200 would become a 409 for the wrong reason.
    const std::optional<std::uint64_t> copyOf =
        tc.stagingCopy ? std::optional<std::uint64_t>(addWordPressOn(t, siteID, [](auto& r) { r.WPPath = "/live"; }))
                       : std::nullopt;
    if (tc.holder == "wordpress") {
      addWordPressOn(t, siteID, [&](models::WordPressInstallation& r) {
        r.WPPath = tc.heldPath;
        r.Status = tc.heldStatus;
        r.StagingOfID = copyOf;
        // The copy's row still says "/" in `WPPath`, but its files are under `StagingPath`. The
        // case expects Joomla at "/" to be accepted, so the check must not take `WPPath` of a
        // staging copy for a place on the site.
        if (copyOf) r.StagingPath = "/var/www/customers/x/staging_1";
      });
    } else {
      // The callback has to set `SiteID`, because the place is the pair of site and directory: a
      // Joomla row on another site would not stand in the way of the install.
      addJoomla(t, [&](models::JoomlaInstallation& r) {
        r.SiteID = siteID;
        r.JoomlaPath = tc.heldPath;
        r.Status = tc.heldStatus;
      });
    }
    // The counts are taken after the holder's rows are added and before the request, so equality
    // afterwards means that the refused install neither added nor removed a row.
    const auto wpRows = rows("wordpress_installations"), jmRows = rows("joomla_installations");
    const auto dbRows = rows("databases");
    agent->clearRequests();
    auto a = installAt(t.token, tc.tool, siteID, tc.path);
    ASSERT_EQ(a.status, tc.status) << a.raw;
    // The checks below describe a refusal. An accepted install does add rows and call the agent,
    // so for 200 and 202 the status is the whole test.
    if (tc.status != 409) continue;
    EXPECT_EQ(a.error(), "already installed");
    EXPECT_EQ(a.message(), tc.message);
    EXPECT_EQ(installCalls(), 0u);
    EXPECT_TRUE(agent->requests("POST", "/api/v1/databases").empty());
    EXPECT_EQ(rows("wordpress_installations"), wpRows);
    EXPECT_EQ(rows("joomla_installations"), jmRows);
    EXPECT_EQ(rows("databases"), dbRows);
  }

  // A second shop at the place the agent's scan finds the first: refused, the first and its
  // database stay.
  const auto siteID = addSite(t.customer.ID, t.subscriptionID, 1);
  ASSERT_EQ(installAt(t.token, "prestashop", siteID, "shop").status, 202);
  // The second install is refused because of what the agent's scan reports, so the first one has
  // to be finished before it is sent. This wait also covers the shop install accepted by the last
  // case of the table.
  w->installerTasks->waitIdle();
  // Read after the wait, so that the database made for the first shop is already counted and the
  // later comparison shows that it stayed and no second one joined it.
  const auto dbRows = rows("databases");
  agent->clearRequests();
  // "/shop/" and the "shop" of the first install are the same directory; the different spelling
  // shows that the scan's result is compared with the cleaned path and not with the text as sent.
  auto again = installAt(t.token, "prestashop", siteID, "/shop/");
  EXPECT_EQ(again.status, 409) << again.raw;
  EXPECT_EQ(again.message(), psTaken);
  EXPECT_EQ(agent->requests("POST", "/api/v1/prestashop/scan").size(), 1u);
  EXPECT_EQ(installCalls(), 0u);
  EXPECT_TRUE(agent->requests("POST", "/api/v1/databases").empty());
  EXPECT_EQ(rows("databases"), dbRows);
  // Another directory of the same site is free.
  EXPECT_EQ(installAt(t.token, "prestashop", siteID, "b2b").status, 202);
}

// Each row of the table sends one install with a chosen path, title, locale or database. A 400
// must be decided before the agent hears of it, and a 200 shows where the same rule lets a value
// pass. The database a customer names must be its own, and so must the database user.
TEST_F(InstallerPlaces, InstallValuesAndOwnDatabases) {
  auto t = addAllToolsTenant();
  auto other = addToolTenant();
  // Three rows, two owners: "mine" belongs to the customer under test, "theirs" and the upper-case
  // "C…_TAKEN" to the other tenant. No install below may add a fourth, which the count after the
  // loop relies on.
  addDatabaseRow(t.customer.ID, "mine", 1, t.subscriptionID);
  addDatabaseRow(other.customer.ID, "theirs", 1, other.subscriptionID);
  // An older row of the other tenant whose user carries this customer's prefix.
  addDatabaseRow(other.customer.ID, fmt::format("C{}_TAKEN", t.customer.ID), 1, other.subscriptionID);
  // One character over the limit of 255. The accepted case "WordPress on its own database" sends
  // exactly 255, so both sides of the boundary are covered.
  const std::string longTitle(256, 't');
  struct Case {
    // `extra` holds the JSON members that follow `site_id`, without the outer braces.
    std::string name, tool, extra;
    int status;
    // "<null>" is what `error()` gives for an answer without an error. An empty text means that
    // the error is not compared, as for the overlong titles, where the status and the message are
    // checked instead.
    std::string error;
  };
  // For database users the prefix decides first, without regard to case, and then actual use. With
  // customer 7 and other tenant 8: "c7_wp2" passes, since the prefix is its own and nobody uses
  // the name; "C8_JM" fails on the foreign prefix; "c7_taken" fails although the prefix is right,
  // because the other tenant's row "C7_TAKEN" already uses it. "root" belongs to no customer and
  // fails as well.
  const std::vector<Case> cases = {
      {"WordPress path as an option", "wordpress", R"("wp_path":"-rf","auto_create_db":true)", 400, "invalid wp_path"},
      {"WordPress path with a shell word", "wordpress", R"("wp_path":"a;id","auto_create_db":true)", 400,
       "invalid wp_path"},
      {"WordPress hidden directory", "wordpress", R"("wp_path":"/.git","auto_create_db":true)", 400, "invalid wp_path"},
      {"WordPress path too long", "wordpress", fmt::format(R"("wp_path":"{}","auto_create_db":true)", std::string(256, 'a')),
       400, "invalid wp_path"},
      {"WordPress locale with a command", "wordpress", R"("locale":"de_DE;id","auto_create_db":true)", 400,
       "invalid locale"},
      {"WordPress title over 255", "wordpress", fmt::format(R"("site_title":"{}","auto_create_db":true)", longTitle),
       400, ""},
      {"WordPress on another customer's database", "wordpress",
       R"("db_name":"theirs","db_user":"theirs","db_password":"x")", 400, "unknown database"},
      {"WordPress on a database the panel does not know", "wordpress",
       R"("db_name":"mysql","db_user":"root","db_password":"x")", 400, "unknown database"},
      {"Joomla path with a blank", "joomla", R"("joomla_path":"my site","auto_create_db":true)", 400,
       "invalid joomla_path"},
      {"Joomla title over 255", "joomla", fmt::format(R"("site_title":"{}","auto_create_db":true)", longTitle), 400, ""},
      // A title is one line: the installer encodes quotes and "$", but no line break.
      {"WordPress title over two lines", "wordpress", R"("site_title":"Shop\nid","auto_create_db":true)", 400,
       "invalid site_title"},
      {"Joomla title with a NUL", "joomla", R"("site_title":"Shop\u0000x","auto_create_db":true)", 400,
       "invalid site_title"},
      {"Joomla on another customer's database", "joomla", R"("db_name":"theirs","db_user":"theirs","db_password":"x")",
       400, "unknown database"},
      // Accounts are server-wide: the user an install names is the customer's too.
      {"WordPress with another tenant's database user", "wordpress",
       R"("db_name":"mine","db_user":"theirs","db_password":"x")", 400, "unknown database user"},
      {"WordPress with another tenant's prefix", "wordpress",
       fmt::format(R"("db_name":"mine","db_user":"c{}_wp2","db_password":"x")", other.customer.ID), 400,
       "unknown database user"},
      {"WordPress with a service account", "wordpress", R"("db_name":"mine","db_user":"root","db_password":"x")", 400,
       "unknown database user"},
      {"Joomla with another tenant's user in capitals", "joomla",
       fmt::format(R"("db_name":"mine","db_user":"C{}_JM","db_password":"x")", other.customer.ID), 400,
       "unknown database user"},
      {"Joomla with a prefixed name another tenant's database uses", "joomla",
       fmt::format(R"("db_name":"mine","db_user":"c{}_taken","db_password":"x")", t.customer.ID), 400,
       "unknown database user"},
      {"WordPress with its own prefixed user", "wordpress",
       fmt::format(R"("wp_path":"two","db_name":"mine","db_user":"c{}_wp2","db_password":"x")", t.customer.ID), 200,
       "<null>"},
      {"WordPress on its own database", "wordpress",
       fmt::format(R"("db_name":"mine","db_user":"mine","db_password":"x","site_title":"{}")", std::string(255, 't')),
       200, "<null>"},
      // The database user routes' password rule: quotes and backslash are the installer's to encode.
      {"WordPress with a password of quotes, backslash, dollars and braces", "wordpress",
       R"("wp_path":"three","db_name":"mine","db_user":"mine","db_password":"Pa'ss\"wo\\rd1$w{0}<>")", 200, "<null>"},
      {"WordPress with a password over two lines", "wordpress",
       R"("wp_path":"four","db_name":"mine","db_user":"mine","db_password":"a\nb")", 400, "invalid db_password"},
      {"Joomla on its own database", "joomla", R"("joomla_path":"cms","db_name":"mine","db_user":"mine","db_password":"x")",
       200, "<null>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    agent->clearRequests();
    // Doubled braces come out as single ones, so site 5 gives {"site_id":5,"wp_path":"-rf",…}.
    // `extra` is put in as an argument and not read as a format again, which is why the password
    // containing "{0}" arrives unchanged.
    auto a = as(t.token, "POST", "/api/v1/" + tc.tool, fmt::format(R"({{"site_id":{},{}}})", t.siteID, tc.extra));
    ASSERT_EQ(a.status, tc.status) << a.raw;
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error);
    }
    if (tc.status != 400) continue;
    // The two ownership errors have messages of their own, both worded as "not found", so the
    // answer does not say whether the name exists for somebody else. Other refusals, including
    // those with an empty `error` in the table, share the general message.
    EXPECT_EQ(a.message(), tc.error == "unknown database"        ? "Datenbank nicht gefunden"
                           : tc.error == "unknown database user" ? "Datenbankbenutzer nicht gefunden"
                                                                 : "Ungültige Anfrage");
    EXPECT_TRUE(agent->requests().empty());
  }
  // Still the three rows of the set-up: the accepted installs all named "mine", and an install on
  // an existing database must not record it a second time.
  EXPECT_EQ(rows("databases"), 3);
  // The record is cleared in each round, so this reads the request of the last case. The table
  // therefore has to end with an accepted Joomla install; a case added behind it would leave
  // `at(0)` with nothing or with the wrong request.
  EXPECT_EQ(text(agent->requests("POST", "/api/v1/joomla").at(0).json().at("db_name")), "mine");

  // The shop installer reads the same rule.
  for (const auto& [user, status] : std::vector<std::pair<std::string, int>>{
           {"theirs", 400}, {fmt::format("c{}_ps", other.customer.ID), 400}, {fmt::format("c{}_ps", t.customer.ID), 202}}) {
    SCOPED_TRACE(user);
    agent->clearRequests();
    // `auto_create_db` is false here, so the named database and user are what counts. The database
    // is the customer's own in all three rounds and the user alone changes, which ties each
    // refusal to the user.
    object b{{"site_id", t.siteID}, {"ps_path", "shop"},  {"shop_name", "Laden"}, {"auto_create_db", false},
             {"db_name", "mine"},   {"db_user", user},    {"db_password", "x"}};
    auto a = as(t.token, "POST", "/api/v1/prestashop/install", boost::json::serialize(b));
    ASSERT_EQ(a.status, status) << a.raw;
    if (status == 400) {
      // This route spells the code with underscores, where the WordPress and Joomla routes answer
      // "unknown database user" with blanks. Clients may compare the text, so the two forms are
      // not interchangeable.
      EXPECT_EQ(a.error(), "unknown_database_user");
      EXPECT_EQ(a.message(), "Datenbankbenutzer nicht gefunden");
      EXPECT_TRUE(agent->requests("POST", "/api/v1/prestashop").empty());
    }
  }
}

// What honest users call their sites, shops and themselves: each tool takes it and the agent
// receives it as written (its installer encodes it for the configuration it lands in).
TEST_F(InstallerPlaces, HonestTitlesAndNamesReachTheAgentAsWritten) {
  // Quotes, ampersands, dollar signs and accents are ordinary in names. The test follows each
  // value through the three tools and compares it at the agent byte for byte, so that an escape or
  // a filter added in a handler would show up here.
  auto t = addAllToolsTenant();
  const std::vector<std::string> honest = {"Mike's Bakery",  "C'est la vie",      "Tom & Jerry's Diner",
                                           "L'Oréal Fan Club", "The \"Best\" Shop", "Price: $10",
                                           "O'Brien",         "D'Angelo"};
  for (std::size_t i = 0; i < honest.size(); ++i) {
    const std::string& v = honest[i];
    SCOPED_TRACE(v);
    agent->clearRequests();
    // The index gives each title its own directory, such as "wp0", "jm0" and "ps0" in the first
    // round. With a fixed path the second round would be refused as already installed.
    object wp{{"site_id", t.siteID}, {"wp_path", fmt::format("wp{}", i)}, {"auto_create_db", true}, {"site_title", v}};
    auto a = as(t.token, "POST", "/api/v1/wordpress", boost::json::serialize(wp));
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(text(a.data().at("site_title")), v);
    EXPECT_EQ(text(agent->requests("POST", "/api/v1/wordpress").at(0).json().at("site_title")), v);

    object jm{{"site_id", t.siteID}, {"joomla_path", fmt::format("jm{}", i)}, {"auto_create_db", true}, {"site_title", v}};
    a = as(t.token, "POST", "/api/v1/joomla", boost::json::serialize(jm));
    ASSERT_EQ(a.status, 200) << a.raw;
    // The panel's `site_title` is called `site_name` in the request the agent gets for Joomla; for
    // WordPress the key stays the same.
    EXPECT_EQ(text(agent->requests("POST", "/api/v1/joomla").at(0).json().at("site_name")), v);

    object ps{{"site_id", t.siteID}, {"ps_path", fmt::format("ps{}", i)}, {"auto_create_db", true},
              {"shop_name", v},      {"admin_first", v},                  {"admin_last", v}};
    a = as(t.token, "POST", "/api/v1/prestashop/install", boost::json::serialize(ps));
    ASSERT_EQ(a.status, 202) << a.raw;
    // The 202 comes back before the background task has called the agent, so the request has to be
    // waited for. Reading the record at once would fail or pass by chance.
    ASSERT_TRUE(eventually([&] { return !agent->requests("POST", "/api/v1/prestashop").empty(); }));
    auto sent = agent->requests("POST", "/api/v1/prestashop").at(0).json().as_object();
    for (const char* field : {"shop_name", "admin_first", "admin_last"}) EXPECT_EQ(text(sent.at(field)), v) << field;
    // Without this wait a late request of this round could arrive after the next round's
    // `clearRequests()` and be read as its own.
    w->installerTasks->waitIdle();
  }
  // Beside them, what no installer's argument can carry.
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"shop_name", "Laden\nid"}, {"admin_first", std::string("A\0b", 3)}, {"admin_last", "B\rc"}}) {
    SCOPED_TRACE(field);
    agent->clearRequests();
    object ps{{"site_id", t.siteID}, {"ps_path", "refused"}, {"auto_create_db", true}, {"shop_name", "Laden"}};
    // For "shop_name" this replaces the good value above; for the two admin fields it adds the
    // key. One field is bad in each round, so the error must name exactly that one. The NUL value
    // was built with its length of 3, since a plain literal would end after "A".
    ps[field] = value;
    auto a = as(t.token, "POST", "/api/v1/prestashop/install", boost::json::serialize(ps));
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.error(), "invalid " + field);
    EXPECT_TRUE(agent->requests().empty());
  }
}

// Here the installations exist already and the values belong to operations on them: slugs,
// actions, languages, paths and console options. Each bad value must end in a 400 with no agent
// request at all. The calls after the loop prove that the routes themselves work, so the refusals
// are due to the values.
TEST_F(InstallerPlaces, OperationValuesReachNoAgent) {
  auto t = addAllToolsTenant();
  auto wp = addWordPress(t);
  auto jm = addJoomla(t);
  // The directory of the site's own system user. The accepted import at the end builds its path
  // from it, while the refused ones name an absolute path elsewhere and a relative one.
  const std::string home = "/var/www/customers/" + site(t.siteID).LinuxUsername;
  struct Case {
    std::string route, body, error;
  };
  // In a list one bad entry refuses the whole request: ["akismet","a b"] must not update akismet
  // and then stop. Console options are judged by their name up to the "=", and the error repeats
  // that name, so "--path=/var/www/customers/other" is answered with "option not allowed: --path".
  const std::vector<Case> cases = {
      {fmt::format("/api/v1/wordpress/{}/plugin/install", wp), R"({"slug":"../../x"})", "invalid slug"},
      {fmt::format("/api/v1/wordpress/{}/plugin/delete", wp), R"({"slug":"-rf"})", "invalid slug"},
      {fmt::format("/api/v1/wordpress/{}/theme/activate", wp), R"({"slug":"Twenty"})", "invalid slug"},
      {fmt::format("/api/v1/wordpress/{}/plugin/toggle", wp), R"({"slug":"akismet","action":"--activate"})",
       "invalid action"},
      {fmt::format("/api/v1/wordpress/{}/update-plugins", wp), R"({"slugs":["akismet","a b"]})", "invalid slug"},
      {joomlaRoute(jm, "/harden", false), R"({"actions":["htaccess","x;y"]})", "invalid actions"},
      {joomlaRoute(jm, "/language", false), R"({"language":"de-DE;id"})", "invalid language"},
      {joomlaRoute(jm, "/install-extension", false), R"({"slug":"com_x;id"})", "invalid slug"},
      {joomlaRoute(jm, "/db-import", false), R"({"sql_path":"/etc/passwd"})", "invalid path"},
      {joomlaRoute(jm, "/db-import", false), R"({"sql_path":"dumps/site.sql"})", "invalid path"},
      {joomlaRoute(jm, "/cli", false), R"({"command":"cache:clean --path=/var/www/customers/other"})",
       "option not allowed: --path"},
      {joomlaRoute(jm, "/cli", false), R"({"command":"--require=/tmp/x.php list"})", "option not allowed: --require"},
      {"/api/v1/prestashop/details", fmt::format(R"({{"site_id":{},"ps_path":"-x"}})", t.siteID), "invalid ps_path"},
      {"/api/v1/prestashop/delete", fmt::format(R"({{"site_id":{},"ps_path":"a b"}})", t.siteID), "invalid ps_path"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.route + " " + tc.body);
    agent->clearRequests();
    auto a = as(t.token, "POST", tc.route, tc.body);
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.error(), tc.error);
    EXPECT_TRUE(agent->requests().empty());
  }
  // The same routes with sound values reach the agent.
  EXPECT_EQ(as(t.token, "POST", joomlaRoute(jm, "/harden", false), R"({"actions":["htaccess"]})").status, 200);
  // The counterpart to the two refused console lines: `--group` passes, so options are chosen by
  // name and not refused altogether.
  EXPECT_EQ(as(t.token, "POST", joomlaRoute(jm, "/cli", false), R"({"command":"cache:clean --group=x"})").status, 200);
  EXPECT_EQ(as(t.token, "POST", joomlaRoute(jm, "/db-import", false),
               fmt::format(R"({{"sql_path":"{}/dumps/site.sql"}})", home))
                .status,
            200);
}

// A staging copy of either tool, on either audience's route, gets a host of its own: never a
// name that is served already (the customer's own site domain, domain, alias or subdomain,
// another tenant's domain) nor another copy's host, whose web-server configuration it would
// share. The target is a host, alone or after "http://" or "https://"; nothing else. A copy
// made is answered with the keys the API description names.
TEST_F(InstallerPlaces, StagingTargetsOfBothTools) {
  // The set-up puts one name into each place a host can already be in use: the site's domain, a
  // domain, an alias, a subdomain, another tenant's domain and a staging copy of either tool. A
  // check that skipped one of these sources would let the matching case through.
  auto t = addToolTenant();
  auto other = addToolTenant();
  const std::string siteDomain = site(t.siteID).Domain;
  models::Domain own;
  own.CustomerID = t.customer.ID;
  own.SubscriptionID = t.subscriptionID;
  own.Name = "own-shop.test";
  // The domain is inserted before the alias and the subdomain, because both take `own.ID`, which
  // has its value only after the insert.
  ASSERT_TRUE(db().insert(own));
  models::DomainAlias alias;
  alias.CustomerID = t.customer.ID;
  alias.SubscriptionID = t.subscriptionID;
  alias.DomainID = own.ID;
  alias.Name = "alias-shop.test";
  ASSERT_TRUE(db().insert(alias));
  models::Subdomain sub;
  sub.CustomerID = t.customer.ID;
  sub.SubscriptionID = t.subscriptionID;
  sub.SiteID = t.siteID;
  sub.DomainID = own.ID;
  sub.Name = "blog";
  sub.FullName = "blog.own-shop.test";
  ASSERT_TRUE(db().insert(sub));
  models::Domain theirs;
  theirs.CustomerID = other.customer.ID;
  theirs.SubscriptionID = other.subscriptionID;
  theirs.Name = "their-shop.test";
  ASSERT_TRUE(db().insert(theirs));
  auto wp = addWordPress(t);
  auto jm = addJoomla(t);
  // One copy belongs to this customer and is WordPress, the other belongs to the other tenant and
  // is Joomla. Since each route is tried against both, the host check has to look across tools and
  // across tenants.
  addWordPress(t, [&](models::WordPressInstallation& r) {
    r.StagingOfID = wp;
    r.StagingDomain = "wp-copy.own-shop.test";
  });
  addJoomla(other, [](models::JoomlaInstallation& r) { r.StagingDomain = "jm-copy.their-shop.test"; });

  const std::string inUse = "domain already in use";
  struct Case {
    std::string target;
    int status;
    std::string error;  // or the staging domain sent on success
  };
  for (const bool joomla : {false, true}) {
    for (const bool admin : {false, true}) {
      // The copies made in one round remain for the next, so the hosts carry the tool and the
      // audience: "wp-cust-bare.own-shop.test" in the first round, "jm-admin-bare.own-shop.test"
      // in the last. With a fixed name the second round would get 409 instead of 201.
      const std::string tag = fmt::format("{}-{}", joomla ? "jm" : "wp", admin ? "admin" : "cust");
      const std::string route = joomla ? joomlaRoute(jm, "/clone", admin)
                                       : fmt::format("/api/v1/{}wordpress/{}/clone", admin ? "admin/" : "", wp);
      const std::string agentPath = joomla ? "/api/v1/joomla/clone" : "/api/v1/wordpress/clone";
      // The order matters: the last case repeats the "-bare" host and expects 409 because the case
      // three rows above it made that copy. Two errors are told apart: something after the host's
      // slash is an "invalid target_url", while a port, query, fragment, user part, quote or IP
      // address leaves a text that is no host name, an "invalid domain". A single final slash is
      // accepted, and capitals do not hide a name in use, as "Alias-Shop.test" shows.
      const std::vector<Case> cases = {
          {"https://" + siteDomain, 409, inUse},
          {"own-shop.test", 409, inUse},
          {"http://Alias-Shop.test/", 409, inUse},
          {"https://blog.own-shop.test", 409, inUse},
          {"wp-copy.own-shop.test", 409, inUse},    // a copy of this customer's
          {"https://jm-copy.their-shop.test", 409, inUse},  // another tenant's copy
          {"https://their-shop.test", 409, inUse},
          {"https://s.own-shop.test/sub", 400, "invalid target_url"},
          {"s.own-shop.test/sub", 400, "invalid target_url"},
          {"https://s.own-shop.test/\"x", 400, "invalid target_url"},
          {"https://s.own-shop.test:8080", 400, "invalid domain"},
          {"https://s.own-shop.test?x=1", 400, "invalid domain"},
          {"https://s.own-shop.test#top", 400, "invalid domain"},
          {"https://user@s.own-shop.test", 400, "invalid domain"},
          {"'s.own-shop.test'", 400, "invalid domain"},
          {"https://10.0.0.1/", 400, "invalid domain"},
          {tag + "-bare.own-shop.test", 201, tag + "-bare.own-shop.test"},
          {"http://" + tag + "-http.own-shop.test", 201, tag + "-http.own-shop.test"},
          {"https://" + tag + "-https.own-shop.test/", 201, tag + "-https.own-shop.test"},
          {tag + "-bare.own-shop.test", 409, inUse},  // now a copy's host
      };
      for (const auto& tc : cases) {
        SCOPED_TRACE(route + " " + tc.target);
        agent->clearRequests();
        auto a = as(admin ? adminToken() : t.token, "POST", route,
                    boost::json::serialize(object{{"target_url", tc.target}}));
        EXPECT_EQ(a.status, tc.status) << a.raw;
        auto sent = agent->requests("POST", agentPath);
        if (tc.status != 201) {
          EXPECT_EQ(a.error(), tc.error);
          EXPECT_TRUE(sent.empty());
          continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(text(sent[0].json().at("staging_domain")), tc.error);
        EXPECT_EQ(text(sent[0].json().at("target_url")), tc.target);
        // The five keys the API description gives the answer (StagingCopyCreated), no more.
        std::vector<std::string> keys;
        for (const auto& kv : a.data().as_object()) keys.emplace_back(kv.key());
        // Sorted so that the comparison does not depend on the order in which the answer lists its
        // members. Comparing the whole list also catches an extra key, which looking up five names
        // would miss.
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, (std::vector<std::string>{"nginx_config_path", "staging_db_name", "staging_id", "staging_path",
                                                  "staging_url"}));
      }
    }
  }
  // Below another tenant's name: refused to the customer and to an administrator acting for it.
  EXPECT_EQ(as(t.token, "POST", joomlaRoute(jm, "/clone", false), R"({"target_url":"s.their-shop.test"})").status, 409);
  // "s.their-shop.test" is in no row of its own; the parent domain of the other tenant decides.
  // The administrator acts on this customer's installation and so is bound by the same rule.
  EXPECT_EQ(as(adminToken(), "POST", joomlaRoute(jm, "/clone"), R"({"target_url":"s.their-shop.test"})").status, 409);
}

// Two clones onto one host at once, one per tool: the second waits for the first copy's row
// and is refused; the agent makes one copy.
TEST_F(InstallerPlaces, ConcurrentClonesOntoOneHost) {
  // The test forces the overlap instead of hoping for it: the first clone is held inside its agent
  // call, the second is started and seen to wait, and then the first is let go. Both name the same
  // host, so exactly one may succeed.
  auto t = addToolTenant();
  auto wp = addWordPress(t);
  auto jm = addJoomla(t);
  auto gate = std::make_shared<fake::ReplyGate>();
  // The held reply keeps the Joomla clone unfinished: its copy has no row yet, so a second clone
  // that merely looked up existing rows at this moment would find the host free.
  agent->script("POST", "/api/v1/joomla/clone",
                fake::Reply::data(object{{"staging_path", "/srv/race"}, {"staging_db_name", "race"}}).heldBy(gate));
  const std::string body = R"({"target_url":"https://race.shop.test"})";
  // Each thread writes one of these, and they are read after both joins, so they need no lock.
  Answer first, second;
  std::thread a([&] { first = as(t.token, "POST", joomlaRoute(jm, "/clone", false), body); });
  // The second thread may start once the first request has reached the agent. This fixes which
  // clone holds the host, and the expectations on `first` and `second` depend on it.
  EXPECT_TRUE(eventually([&] { return gate->reached() == 1; }));
  std::thread b([&] { second = as(t.token, "POST", fmt::format("/api/v1/wordpress/{}/clone", wp), body); });
  // Two users of the key mean one holder and one waiter. Opening the gate before that would let
  // the clones run one after the other, and the test would pass without having shown any waiting.
  EXPECT_TRUE(eventually([] { return services::DatabaseNameLock::users(services::stagingHostLockKey("race.shop.test")) == 2; }))
      << "the second clone never waited for the host";
  // Reached even when a wait above has failed, because those checks are EXPECT and not ASSERT. An
  // early return would destroy joinable threads, which ends the whole program, and would leave the
  // held clone without its reply.
  gate->open();
  a.join();
  b.join();
  EXPECT_EQ(first.status, 201) << first.raw;
  EXPECT_EQ(second.status, 409) << second.raw;
  EXPECT_EQ(second.error(), "domain already in use");
  EXPECT_TRUE(agent->requests("POST", "/api/v1/wordpress/clone").empty());
}

// A console line of either tool stays one line on its own installation: control characters,
// Unicode white space, separators and invisible format characters, and WP-CLI aliases
// ("@name") are refused before the agent; ordinary commands, in any script, pass.
TEST_F(InstallerPlaces, ConsoleLinesOfBothTools) {
  // Both consoles are tried on the customer's and the administrator's route. A refused line must
  // not reach the agent, and an accepted one must arrive there unchanged.
  auto t = addAllToolsTenant();
  auto wp = addWordPress(t);
  auto jm = addJoomla(t);
  const auto wpRoute = [&](bool admin) { return fmt::format("/api/v1/{}wordpress/{}/wp-cli", admin ? "admin/" : "", wp); };
  const auto jmRoute = [&](bool admin) { return joomlaRoute(jm, "/cli", admin); };
  struct Case {
    bool joomla, admin;
    std::string command;
    std::string error;  // empty: reaches the agent
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {false, false, "plugin list\nrm -rf ~", "invalid command"},
      {false, false, "plugin list\r", "invalid command"},
      {false, true, "option get siteurl\0--path=/"s, "invalid command"},
      {false, false, "plugin list\u00a0--path=/x", "invalid command"},
      {false, false, "plugin list\u2028--path=/x", "invalid command"},
      {false, false, "\u00a0@evil plugin list", "invalid command"},
      {false, true, "plugin\u200blist", "invalid command"},
      {false, false, "@prod plugin list", "alias not allowed"},
      {false, true, "plugin list @staging", "alias not allowed"},
      {true, false, "cache:clean\r\nlist", "invalid command"},
      {true, true, "list\0"s, "invalid command"},
      {true, false, "cache:clean\u3000--path=/x", "invalid command"},
      {true, true, "\ufeffcache:clean", "invalid command"},
      {true, false, "@prod cache:clean", "alias not allowed"},
      {false, false, "plugin list", ""},
      {false, true, "option get siteurl", ""},
      {false, false, "user create ed ed@shop.test", ""},
      {false, false, "option update blogname \"Café Zürich\"", ""},
      {true, false, "cache:clean", ""},
      {true, true, "extension:list --type=plugin", ""},
      {true, false, "config:set sitename=\"Café Zürich\"", ""},
  };
  for (const auto& tc : cases) {
    const std::string route = tc.joomla ? jmRoute(tc.admin) : wpRoute(tc.admin);
    const std::string agentPath = tc.joomla ? "/api/v1/joomla/cli" : "/api/v1/wordpress/wp-cli";
    SCOPED_TRACE(route + " " + tc.command);
    agent->clearRequests();
    // Serialising the command writes its control characters as JSON escapes, so the request itself
    // is well formed and the refusal comes from the check of the command, not from the parser.
    auto a = as(tc.admin ? adminToken() : t.token, "POST", route, boost::json::serialize(object{{"command", tc.command}}));
    if (!tc.error.empty()) {
      EXPECT_EQ(a.status, 400) << a.raw;
      EXPECT_EQ(a.error(), tc.error);
      // The WordPress route answers these errors without a message, the Joomla route with the
      // general one.
      EXPECT_EQ(a.message(), tc.joomla ? "Ungültige Anfrage" : "");
      EXPECT_TRUE(agent->requests().empty());
      continue;
    }
    EXPECT_EQ(a.status, 200) << a.raw;
    auto sent = agent->requests("POST", agentPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text(sent[0].json().at("command")), tc.command);
  }
}

// The agent fetches a package with its own resolver: a customer's URL passes only the strict
// public rule on the host the agent's client will ask for, in its checked ASCII form.
TEST_F(InstallerPlaces, ExtensionPackageAddresses) {
  TestDNSServer dns({"--host-record=downloads.example.org,93.184.216.8", "--host-record=xn--bcher-kva.example.org,93.184.216.9",
                     "--host-record=intern.example.org,10.0.0.5", "--host-record=node1.example.org,93.184.216.20",
                     "--host-record=panel.example.org,93.184.216.21", "--host-record=mirror.example.org,93.184.216.20",
                     "--host-record=admin.example.org,93.184.216.22"});
  // Skipping ends the test at this point, before the resolver, the panel host or the database is
  // changed, so there is nothing to put back.
  if (!dns.running()) GTEST_SKIP() << "dnsmasq unavailable";
  ::setenv("DNS_HOST_RESOLVER", dns.address().c_str(), 1);
  // The servers' own hosts come from three places: the configured panel address, the hostname in
  // `servers` and the `panel_url` setting. Each gets a different name here, so that a source left
  // out of the check shows as a failed case of its own.
  services::setPanelHost("https://panel.example.org:8443/");
  ASSERT_TRUE(db().exec("UPDATE servers SET hostname = 'node1.example.org' WHERE id = 1"));
  ASSERT_TRUE(db().exec("INSERT INTO panel_settings (key, value, created_at, updated_at) VALUES ('panel_url', "
                        "'https://admin.example.org/', now(), now())"));
  auto t = addToolTenant();
  auto jm = addJoomla(t);
  struct Case {
    std::string url;
    bool admin;
    int status;
    std::string sent;  // the URL the agent receives, for a 200
  };
  const std::vector<Case> cases = {
      {"https://downloads.example.org/pkg.zip", false, 200, "https://downloads.example.org/pkg.zip"},
      {"HTTP://Downloads.Example.ORG:8080/pkg.zip?x=1", false, 200, "http://downloads.example.org:8080/pkg.zip?x=1"},
      {"https://bücher.example.org/pkg.zip", false, 200, "https://xn--bcher-kva.example.org/pkg.zip"},
      {"ftp://downloads.example.org/pkg.zip", false, 400, ""},
      {"file:///etc/passwd", false, 400, ""},
      {"downloads.example.org/pkg.zip", false, 400, ""},
      // loopback in three spellings the agent's client reads as 127.0.0.1
      {"http://agent.localhost/", false, 400, ""},
      {"http://127\u30020\u30020\u30021/", false, 400, ""},
      {"http://\u2460\u2461\u2466.0.0.1/", false, 400, ""},
      {"http://127.0.0.1/pkg.zip", false, 400, ""},
      {"http://127.1:8080/pkg.zip", false, 400, ""},
      {"http://2130706433/", false, 400, ""},
      {"http://0x7f.1/", false, 400, ""},
      {"http://017700000001/", false, 400, ""},
      {"http://0177.0.0.1/", false, 400, ""},
      {"http://[::ffff:127.0.0.1]/", false, 400, ""},
      {"http://[fe80::1%25eth0]/", false, 400, ""},
      {"http://downloads.example.org@127.0.0.1/pkg.zip", false, 400, ""},
      {"http://" + std::string(64, 'a') + ".example.org/pkg.zip", false, 400, ""},
      {"http://\u00e4" + std::string(60, 'a') + ".example.org/pkg.zip", false, 400, ""},
      // names only the agent's network may know, a single label, a final dot
      {"http://metadata.google.internal/", false, 400, ""},
      {"http://intranet.corp/pkg.zip", false, 400, ""},
      {"http://db-1/pkg.zip", false, 400, ""},
      {"http://localhost./", false, 400, ""},
      {"http://127.0.0.1./", false, 400, ""},
      {"http://169.254.169.254./latest/meta-data", false, 400, ""},
      {"http://downloads.example.org./pkg.zip", false, 400, ""},
      {"http://intern.example.org/pkg.zip", false, 400, ""},
      {"http://10.0.0.5/pkg.zip", false, 400, ""},
      {"http://169.254.169.254/latest/meta-data", false, 400, ""},
      // IPv6 outside global unicast or in its non-global parts
      {"http://[::1]/pkg.zip", false, 400, ""},
      {"http://user@[::1]/pkg.zip", false, 400, ""},
      {"http://[fd00::1]/pkg.zip", false, 400, ""},
      {"http://[fe80::1]/pkg.zip", false, 400, ""},
      {"http://[fec0::1]/pkg.zip", false, 400, ""},
      {"http://[100::1]/pkg.zip", false, 400, ""},
      {"http://[64:ff9b:1::a00:5]/pkg.zip", false, 400, ""},
      {"http://[2001::1]/pkg.zip", false, 400, ""},
      // documentation ranges, not globally reachable
      {"http://[2001:db8::1]/", false, 400, ""},
      {"http://[3fff::1]/pkg.zip", false, 400, ""},
      {"http://192.0.2.1/pkg.zip", false, 400, ""},
      {"http://[64:ff9b::c633:6401]/pkg.zip", false, 400, ""},  // NAT64 of 198.51.100.1
      // where clients disagree on the authority, or the host text is no IDNA
      {"http://127.0.0.1\\@downloads.example.org/pkg.zip", false, 400, ""},
      {"http://a@b@downloads.example.org/pkg.zip", false, 400, ""},
      {"http://%31%32%37.0.0.1/pkg.zip", false, 400, ""},
      {"http://a\u200db.example.org/pkg.zip", false, 400, ""},
      // the servers' own hosts
      {"https://node1.example.org/pkg.zip", false, 400, ""},
      {"https://panel.example.org/pkg.zip", false, 400, ""},
      {"https://admin.example.org/pkg.zip", false, 400, ""},
      // the same hosts by address or by a second name
      {"https://93.184.216.20/pkg.zip", false, 400, ""},
      {"https://mirror.example.org/pkg.zip", false, 400, ""},
      {"http://[::ffff:93.184.216.21]/pkg.zip", false, 400, ""},
      // The administrator may name an address of the server's own network.
      {"http://10.0.0.5/pkg.zip", true, 200, "http://10.0.0.5/pkg.zip"},
      {"ftp://10.0.0.5/pkg.zip", true, 400, ""},
      {"http://10.0.0.5\\@x/pkg.zip", true, 400, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    agent->clearRequests();
    auto a = as(tc.admin ? adminToken() : t.token, "POST", joomlaRoute(jm, "/install-extension", tc.admin),
                boost::json::serialize(object{{"url", tc.url}}));
    ASSERT_EQ(a.status, tc.status) << a.raw;
    auto sent = agent->requests("POST", "/api/v1/joomla/extension/install");
    if (tc.status == 400) {
      EXPECT_EQ(a.error(), "invalid url");
      EXPECT_EQ(a.message(), "Ungültige Anfrage");
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text(sent[0].json().at("url")), tc.sent);
  }
  // The panel host and the environment variable belong to the whole test process, so they are set
  // back for the tests that run after this one in it.
  services::setPanelHost(w->cfg.PanelBaseURL);
  ::setenv("DNS_HOST_RESOLVER", kDeadDNSResolver, 1);
  EXPECT_TRUE(db().exec("DELETE FROM panel_settings WHERE key = 'panel_url'"));
}

// An export is limited in size. The test lowers the limit so that small generated replies are
// enough to reach it, then tries one reply just above it and one well below.
TEST_F(InstallerPlaces, JoomlaExportKeepsToTheTransferLimit) {
  auto t = addToolTenant();
  auto jm = addJoomla(t);
  w->joomla->SetTransferLimit(64 * 1024);
  // 65537 bytes against a limit of 65536, the smallest reply that is too large. The customer gets
  // a 502 with the general export message, not a shortened dump that might be taken for a complete
  // one.
  agent->script("POST", "/api/v1/joomla/export-db",
                fake::Reply::generated(64 * 1024 + 1, 16 * 1024, {}, "application/sql"));
  auto over = as(t.token, "POST", joomlaRoute(jm, "/export-db", false));
  // A failure here could mean that the dump itself came through, so the printed text is cut to 200
  // characters.
  EXPECT_EQ(over.status, 502) << over.raw.substr(0, 200);
  EXPECT_EQ(over.message(), "DB-Export fehlgeschlagen");

  agent->script("POST", "/api/v1/joomla/export-db", fake::Reply::generated(32 * 1024, 16 * 1024, {}, "application/sql"));
  auto within = as(t.token, "POST", joomlaRoute(jm, "/export-db", false));
  EXPECT_EQ(within.status, 200);
  // The size is compared as well as the status, since a dump cut off on the way could still be
  // answered with 200.
  EXPECT_EQ(within.raw.size(), 32u * 1024);
}

}  // namespace
}  // namespace hd::test::installers
