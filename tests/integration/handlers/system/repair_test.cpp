// The repair route: every selected active site's full configuration re-sent to its agent,
// relative document roots made absolute and stored first, WordPress addresses with the
// wrong scheme corrected whatever the site's outcome; and the agents' own system repair.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "integration/handlers/system/sysadmin_fixture.hpp"
#include "models/domains.hpp"

namespace hd::test::sysadmin {
namespace {

using boost::json::parse;
using boost::json::serialize;

// Seeds sites, domains and WordPress installs, posts to the repair route and compares three
// things: the answer, the requests the agents recorded and the rows afterwards. The fixture
// provides one active server, with id 1, and one inactive server, with id 2, each with a running
// fake agent, so a call to the wrong one would be recorded. The helpers store their rows at once;
// a test that alters a returned site has to save it again before the repair, which works from the
// database. One test follows the site form in detail, the other covers selection and the system
// form.
class RepairAPI : public SysadminTest {
 protected:
  void SetUp() override {
    SysadminTest::SetUp();
    if (IsSkipped()) return;
    agent = startAgent();
    addServer(*agent, 1);
    offAgent = startAgent();
    addServer(*offAgent, 2, false);
  }
  // The site is created first and then saved again with the given root and PHP version. An empty
  // string is stored as such, which the tests use for the cases without a root or a version.
  models::Site site(std::string root, std::string php = "8.3", std::uint64_t server = 1) {
    auto s = addSite(server);
    s.DocumentRoot = std::move(root);
    s.PHPVersion = std::move(php);
    EXPECT_TRUE(db().save(s));
    return s;
  }
  std::uint64_t domain(const models::Site& s, std::string name, bool ssl) {
    models::Domain d;
    d.SiteID = s.ID;
    d.Name = std::move(name);
    d.SSLEnabled = ssl;
    EXPECT_TRUE(db().insert(d));
    return d.ID;
  }
  // `stagingOf` takes the ID returned for another install and marks this one as its staging copy.
  std::uint64_t wordpress(const models::Site& s, std::string url, std::string path,
                          std::optional<std::uint64_t> stagingOf = std::nullopt) {
    models::WordPressInstallation wp;
    wp.SiteID = s.ID;
    wp.SiteURL = std::move(url);
    wp.WPPath = std::move(path);
    wp.StagingOfID = stagingOf;
    EXPECT_TRUE(db().insert(wp));
    return wp.ID;
  }
  // Expects exactly one reconfigure request for the site. If there is none it returns a null value
  // instead of indexing an empty list. The requests stay recorded, so it can be called repeatedly
  // for one site.
  boost::json::value sentFor(const models::Site& s) {
    auto calls = agent->requests("PUT", "/api/v1/sites/" + s.LinuxUsername + "/reconfigure");
    EXPECT_EQ(calls.size(), 1u) << s.LinuxUsername;
    return calls.empty() ? boost::json::value() : calls[0].json();
  }
  std::unique_ptr<fake::FakeAgent> agent, offAgent;
};

TEST_F(RepairAPI, SiteFormResendsEverySiteInFull) {
  // The empty PHP version is deliberate: the agent is expected to receive "8.4" for it, while the
  // other sites' "8.3" travels unchanged.
  auto relative = site("public", "");
  relative.PerfGzipLevel = 9;
  relative.PerfClientMaxBodySize = 64;
  relative.IPDenyList = "198.51.100.7, 198.51.100.8";
  relative.WafEnabled = true;
  ASSERT_TRUE(db().save(relative));
  domain(relative, relative.Domain, false);
  domain(relative, "www." + relative.Domain, false);
  auto empty = site("");
  auto absolute = site("/srv/app/public");
  // Active itself, but on the inactive server, so it must appear as a failed result and not be
  // left out.
  auto onInactive = site("public", "8.3", 2);
  auto disabled = site("public");
  // An inactive site is not selected at all: five sites are stored, but four results come back.
  disabled.Active = false;
  ASSERT_TRUE(db().save(disabled));

  // A failing reconfiguration still gets its WordPress fix: a sub-path install on an SSL
  // domain keeps its path; a staging copy is never touched.
  agent->script("PUT", "/api/v1/sites/" + absolute.LinuxUsername + "/reconfigure",
                fake::Reply::error(500, "nginx -t failed"));
  domain(absolute, absolute.Domain, true);
  auto wp = wordpress(absolute, "http://" + absolute.Domain + "/blog", "/blog");
  // Same SSL domain and the same wrong scheme as the install above, so only the staging link can
  // be what keeps it untouched.
  auto staging = wordpress(absolute, "http://" + absolute.Domain + "/staging", "/staging", wp);

  auto r = adm("POST", "/api/v1/admin/system/repair", std::string("{}"));
  ASSERT_EQ(r.status, 200) << r.raw;
  // Repaired are the relative and the empty root; failed are the site whose agent answers 500 and
  // the one on the inactive server.
  EXPECT_EQ(r.message(), "2 repariert, 2 fehlgeschlagen");
  EXPECT_EQ(r.data().at("repaired"), 2);
  EXPECT_EQ(r.data().at("failed"), 2);
  const auto& results = r.data().at("results").as_array();
  ASSERT_EQ(results.size(), 4u);
  // Comparing the whole entry also shows that a successful one has no "error" key.
  EXPECT_EQ(serialize(results[0]), serialize(boost::json::object{{"site_id", relative.ID},
                                                                  {"domain", relative.Domain},
                                                                  {"server_id", 1},
                                                                  {"status", "ok"}}));
  EXPECT_EQ(results[1].at("status"), "ok");
  EXPECT_EQ(results[2].at("status"), "error");
  EXPECT_NE(std::string(results[2].at("error").as_string()).find("nginx -t failed"), std::string::npos);
  EXPECT_EQ(results[3].at("status"), "error");
  EXPECT_EQ(results[3].at("error"), "Agent nicht erreichbar: server 2 (server-2) is inactive");
  EXPECT_TRUE(offAgent->requests().empty());

  // The relative root is absolute on the agent and in the row; the rest of the row travels
  // as stored (performance settings, deny list, WAF switch, extra names).
  const std::string abs = "/var/www/customers/" + relative.LinuxUsername + "/public";
  auto sent = sentFor(relative).as_object();
  EXPECT_EQ(jtext(sent.at("document_root")), abs);
  EXPECT_EQ(sent.at("php_version"), "8.4");
  EXPECT_EQ(sent.at("perf_gzip_level"), 9);
  EXPECT_EQ(sent.at("perf_client_max_body_size"), 64);
  EXPECT_EQ(sent.at("perf_opcache_enabled"), true);
  // The stored text is one string separated by comma and space; the agent gets a list with the
  // space removed.
  EXPECT_EQ(serialize(sent.at("deny_ips")), R"(["198.51.100.7","198.51.100.8"])");
  EXPECT_EQ(sent.at("waf_enabled"), true);
  // Two domain rows exist, but the site's main name is left out of the aliases.
  EXPECT_EQ(serialize(sent.at("aliases")), "[\"www." + relative.Domain + "\"]");
  EXPECT_EQ(db().find<models::Site>(relative.ID)->DocumentRoot, abs);

  // An empty root is sent empty and not written; an absolute one as stored.
  EXPECT_EQ(sentFor(empty).at("document_root"), "");
  EXPECT_EQ(sentFor(empty).at("php_version"), "8.3");
  EXPECT_EQ(db().find<models::Site>(empty.ID)->DocumentRoot, "");
  EXPECT_EQ(sentFor(absolute).at("document_root"), "/srv/app/public");
  EXPECT_TRUE(agent->requests("PUT", "/api/v1/sites/" + disabled.LinuxUsername + "/reconfigure").empty());

  auto fixes = agent->requests("POST", "/api/v1/wordpress/search-replace");
  // One request for two installs: the failed reconfiguration did not stop the fix, and the staging
  // copy caused none.
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(jtext(fixes[0].json().at("old_url")), "http://" + absolute.Domain);
  EXPECT_EQ(jtext(fixes[0].json().at("new_url")), "https://" + absolute.Domain);
  EXPECT_EQ(fixes[0].json().at("wp_path"), "/blog");
  EXPECT_EQ(fixes[0].json().at("document_root"), "/srv/app/public");
  EXPECT_EQ(db().find<models::WordPressInstallation>(wp)->SiteURL, "https://" + absolute.Domain + "/blog");
  EXPECT_EQ(db().find<models::WordPressInstallation>(staging)->SiteURL, "http://" + absolute.Domain + "/staging");
}

TEST_F(RepairAPI, SelectionAndForms) {
  auto a = site("/srv/a");
  auto b = site("/srv/b");
  // Only this site carries subscription 7, so selecting by it must give one result out of two.
  b.SubscriptionID = 7;
  ASSERT_TRUE(db().save(b));

  struct Row {
    const char* body;
    const char* message;
    std::size_t results;
  };
  // The rows run one after another on the same two sites, and a repair leaves their absolute roots
  // as they are, so the order does not change the counts. Server 2 is inactive and holds no site,
  // which gives zero in both forms.
  const Row rows[] = {
      {R"({"subscription_id":7})", "1 repariert, 0 fehlgeschlagen", 1},
      {R"({"server_id":2})", "Keine Sites gefunden", 0},
      // Letter case selects the site form; a broken body repairs every active site.
      {R"({"repair_type":"System"})", "2 repariert, 0 fehlgeschlagen", 2},
      {"{\"server_id\":", "2 repariert, 0 fehlgeschlagen", 2},
      // The system form ignores the subscription.
      {R"({"repair_type":"system","subscription_id":7})", "System-Reparatur auf 1 Servern durchgeführt", 1},
      {R"({"repair_type":"system","server_id":2})", "System-Reparatur auf 0 Servern durchgeführt", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    auto ans = adm("POST", "/api/v1/admin/system/repair", std::string(r.body));
    ASSERT_EQ(ans.status, 200);
    EXPECT_EQ(ans.message(), r.message);
    const auto& results = ans.data().at("results");
    // With nothing to do the two forms differ: the system form answers null, the site form an
    // empty array. The search is case-sensitive, so the "System" row is not taken for the system
    // form.
    if (r.results == 0 && std::string_view(r.body).find("system") != std::string_view::npos) {
      EXPECT_TRUE(results.is_null());
    } else {
      EXPECT_EQ(results.as_array().size(), r.results);
    }
  }
  // Sent once more to compare the complete data, including the list of repairs in the server's
  // entry, which the table does not look at.
  auto sys = adm("POST", "/api/v1/admin/system/repair", std::string(R"({"repair_type":"system"})"));
  EXPECT_EQ(serialize(sys.data()),
            R"({"results":[{"server_id":1,"server_name":"server-1","status":"ok","repairs":)"
            R"(["nginx configuration tested and reloaded","php-fpm pools checked"]}]})");
}

}  // namespace
}  // namespace hd::test::sysadmin
