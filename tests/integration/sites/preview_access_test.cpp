// Preview addresses, IP access rules and thumbnails through the router, and every customer
// route of a site asked for another customer's site.
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "agent/answer_bound.hpp"
#include "integration/sites/site_fixture.hpp"
#include "support/spool_dir.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

using SitePreview = SiteTest;

TEST_F(SitePreview, EnableTwiceDisableTwice) {
  setSetting("panel_url", "https://panel.example.test:8443/login");
  auto t = addTenant();
  auto s = addSite(t, "preview.example");
  const std::string path = fmt::format("/api/v1/sites/{}/preview", s.ID);
  const std::string reconfigure = "/api/v1/sites/" + s.LinuxUsername + "/reconfigure";

  auto a = callAs(t.token, "POST", path);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Preview aktiviert");
  const std::string hash(a.data().at("preview_hash").as_string());
  EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{8}"))) << hash;
  EXPECT_EQ(a.data().at("preview_domain"), json::value("preview-" + hash + ".panel.example.test"));
  EXPECT_EQ(siteRow(s.ID)->PreviewHash, hash);
  auto sent = agentBodies("PUT", reconfigure);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("preview_domain"), json::value("preview-" + hash + ".panel.example.test"));
  EXPECT_FALSE(sent[0].contains("ssh_enabled"));
  EXPECT_FALSE(sent[0].contains("old_php_version"));

  a = callAs(admin, "POST", fmt::format("/api/v1/admin/sites/{}/preview", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Preview ist bereits aktiv");
  EXPECT_EQ(a.data().at("preview_hash"), json::value(hash));
  EXPECT_EQ(agentBodies("PUT", reconfigure).size(), 1u) << "nothing re-sent";

  a = callAs(t.token, "DELETE", path);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Preview deaktiviert");
  EXPECT_TRUE(siteRow(s.ID)->PreviewHash.empty());
  sent = agentBodies("PUT", reconfigure);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].contains("preview_domain"));

  a = callAs(t.token, "DELETE", path);
  EXPECT_EQ(a.message(), "Preview war nicht aktiv");
  EXPECT_TRUE(a.data().is_null());
}

TEST_F(SitePreview, PermissionEmptyPanelAddressAndUnreachableServer) {
  auto denied = addTenant([](models::Package& p) { p.PermPreviewURL = false; });
  auto ds = addSite(denied, "denied.example");
  auto a = callAs(denied.token, "POST", fmt::format("/api/v1/sites/{}/preview", ds.ID));
  EXPECT_EQ(a.status, 403) << a.raw;
  EXPECT_EQ(a.error(), "permission_denied");
  // Switching off needs no permission.
  ASSERT_TRUE(db().updateFields<models::Site>(ds.ID, {{"preview_hash", std::string("0a1b2c3d")}}));
  a = callAs(denied.token, "DELETE", fmt::format("/api/v1/sites/{}/preview", ds.ID));
  EXPECT_EQ(a.status, 200) << a.raw;

  auto t = addTenant();
  auto s = addSite(t, "nopanel.example");
  a = callAs(t.token, "POST", fmt::format("/api/v1/sites/{}/preview", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("preview_domain"), "");
  EXPECT_FALSE(agentBodies("PUT", "/api/v1/sites/" + s.LinuxUsername + "/reconfigure").at(0).contains("preview_domain"));

  auto far = addSite(t, "far.example");
  ASSERT_TRUE(db().updateFields<models::Site>(far.ID, {{"server_id", std::uint64_t{42}}}));
  a = callAs(admin, "POST", fmt::format("/api/v1/admin/sites/{}/preview", far.ID));
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Server nicht erreichbar");
  EXPECT_FALSE(siteRow(far.ID)->PreviewHash.empty()) << "the hash stays written";
}

using SiteAccessRules = SiteTest;

TEST_F(SiteAccessRules, ListsAreNormalisedStoredAndReSent) {
  auto t = addTenant();
  auto s = addSite(t, "rules.example");
  ASSERT_TRUE(db().updateFields<models::Site>(s.ID, {{"preview_hash", std::string("0a1b2c3d")}, {"waf_enabled", true}}));
  setSetting("panel_url", "panel.example.test");
  const std::string path = fmt::format("/api/v1/sites/{}/access-rules", s.ID);
  const std::string reconfigure = "/api/v1/sites/" + s.LinuxUsername + "/reconfigure";

  auto a = callAs(t.token, "PUT", path,
                  R"({"ip_allow_list":" 10.0.0.1 ,, 192.168.0.0/16,2001:db8::1","ip_deny_list":"10.0.0.5/24,::ffff:10.0.0.1"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Access rules saved");
  a = callAs(admin, "GET", fmt::format("/api/v1/admin/sites/{}/access-rules", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data(), (json::value{{"ip_allow_list", "10.0.0.1/32,192.168.0.0/16,2001:db8::1/128"},
                                   {"ip_deny_list", "10.0.0.5/24,::ffff:10.0.0.1/32"}}));
  auto sent = agentBodies("PUT", reconfigure);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("allow_ips"), (json::array{"10.0.0.1/32", "192.168.0.0/16", "2001:db8::1/128"}));
  EXPECT_EQ(sent[0].at("deny_ips"), (json::array{"10.0.0.5/24", "::ffff:10.0.0.1/32"}));
  EXPECT_EQ(sent[0].at("preview_domain"), "preview-0a1b2c3d.panel.example.test");
  EXPECT_EQ(sent[0].at("waf_enabled"), true);

  for (auto [key, message] : {std::pair{"ip_allow_list", "Invalid IP allow list"},
                              std::pair{"ip_deny_list", "Invalid IP deny list"}}) {
    a = callAs(t.token, "PUT", path, json::serialize(json::object{{key, "10.0.0.300, 10.0.0.2,foo"}}));
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.error(), "invalid IP/CIDR entries: 10.0.0.300, foo");
    EXPECT_EQ(a.message(), message);
  }
  EXPECT_EQ(siteRow(s.ID)->IPAllowList, "10.0.0.1/32,192.168.0.0/16,2001:db8::1/128");

  a = callAs(t.token, "PUT", path, "{}");
  ASSERT_EQ(a.status, 200) << a.raw;
  auto row = siteRow(s.ID);
  EXPECT_EQ(row->IPAllowList, "");
  EXPECT_EQ(row->IPDenyList, "");
  sent = agentBodies("PUT", reconfigure);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].contains("allow_ips"));
  EXPECT_FALSE(sent[1].contains("deny_ips"));
  EXPECT_EQ(sent[1].at("waf_enabled"), true);
}

TEST_F(SiteAccessRules, AFailedWriteAnswers500AndSendsNothing) {
  auto t = addTenant();
  auto s = addSite(t, "nowrite.example");
  ASSERT_TRUE(db().exec("CREATE FUNCTION refuse_rules() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'no'; END $$ "
                        "LANGUAGE plpgsql"));
  ASSERT_TRUE(db().exec("CREATE TRIGGER refuse_rules BEFORE UPDATE ON sites FOR EACH ROW "
                        "WHEN (NEW.ip_deny_list = '198.51.100.1/32') EXECUTE FUNCTION refuse_rules()"));
  auto a = callAs(t.token, "PUT", fmt::format("/api/v1/sites/{}/access-rules", s.ID),
                  R"({"ip_deny_list":"198.51.100.1"})");
  (void)db().exec("DROP TRIGGER refuse_rules ON sites");
  (void)db().exec("DROP FUNCTION refuse_rules()");
  EXPECT_EQ(a.status, 500) << a.raw;
  EXPECT_EQ(a.error(), "internal server error");
  EXPECT_TRUE(agentCalls().empty());
}

using SiteThumbnail = SiteTest;

TEST_F(SiteThumbnail, BytesPassThroughAsJPEG) {
  auto t = addTenant();
  auto other = addTenant();
  auto s = addSite(t, "shot.example");
  auto foreign = addSite(other, "foreign-shot.example");
  const std::string shot = "/api/v1/sites/" + s.LinuxUsername + "/screenshot";

  auto a = callAs(t.token, "GET", fmt::format("/api/v1/sites/{}/thumbnail?path=/", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.raw.substr(0, 4), "\x89PNG");
  auto calls = agent->requests("GET", shot);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].queryValue("domain"), "shot.example");
  EXPECT_FALSE(calls[0].queryValue("path"));

  a = callAs(admin, "GET", fmt::format("/api/v1/admin/sites/{}/thumbnail?path=/blog", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(agent->requests("GET", shot).at(1).queryValue("path"), "/blog");
  // An administrator reaches any site's thumbnail through the customer route too.
  a = callAs(admin, "GET", fmt::format("/api/v1/sites/{}/thumbnail", foreign.ID));
  EXPECT_EQ(a.status, 200) << a.raw;

  agent->script("GET", shot, fake::Reply::error(503, "renderer down"));
  a = callAs(t.token, "GET", fmt::format("/api/v1/sites/{}/thumbnail", s.ID));
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Screenshot nicht verfügbar");
  EXPECT_EQ(a.error().rfind("agent screenshot HTTP 503: ", 0), 0u) << a.error();

  // A screenshot takes nothing from the budget the parses of agents' answers share: with it
  // held whole by others, one at the content bound answers 200 with its exact bytes while a
  // parse past the budget is still refused. Past its memory part it lies in a spool file,
  // closed once answered; with the spool's disk spent by others it answers 502.
  test::SpoolDir dir;
  const auto savedSpool = agent::answerSpool();
  auto disk = std::make_shared<hd::SpoolDisk>(dir.path, 48u << 20);
  agent::setAnswerSpool(disk);
  agent::AnswerMemory others;
  ASSERT_TRUE(others.take(agent::parseMemoryLimit(agent::kSmallAnswer) + agent::parseMemoryBudget()));
  const std::size_t held = agent::parseMemoryShared();
  const std::string large = "\x89PNG" + std::string(agent::kContentAnswerLimit - 4, 'x');
  struct Row {
    const char* what;
    std::string shot;
    std::uint64_t othersOnDisk;
    int status;
  } rows[] = {
      {"control: a screenshot within its memory part, the disk spent", "\x89PNG" + std::string(900u << 10, 's'),
       48u << 20, 200},
      {"a screenshot at the content bound", large, 0, 200},
      {"the same with the disk nearly spent", large, 40u << 20, 502},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    hd::SpoolDisk::Share onDisk(disk);
    ASSERT_TRUE(onDisk.promise(row.othersOnDisk));
    agent->script("GET", shot, fake::Reply::raw(200, row.shot, "image/png"));
    a = callAs(t.token, "GET", fmt::format("/api/v1/sites/{}/thumbnail", s.ID));
    ASSERT_EQ(a.status, row.status) << a.raw.substr(0, 300);
    if (row.status == 200) {
      EXPECT_TRUE(a.raw == row.shot) << "bytes differ, " << a.raw.size();
    } else {
      EXPECT_EQ(a.message(), "Screenshot nicht verfügbar");
      EXPECT_NE(a.error().find("past the disk"), std::string::npos) << a.error();
    }
    EXPECT_EQ(agent::parseMemoryShared(), held) << "the budget untouched";
    EXPECT_EQ(dir.openFiles(), 0);
    EXPECT_EQ(disk->written(), 0u);
  }
  std::string list = "[\"a\"";
  while (list.size() < (2u << 20)) list += ",\"a\"";
  EXPECT_FALSE(agent::parseBounded(list + "]", agent::kContentAnswerLimit))
      << "control: a parse past the budget is refused";
  others.release(others.held());
  EXPECT_EQ(agent::parseMemoryShared(), 0u);
  agent::setAnswerSpool(savedSpool);
}

TEST_F(SiteThumbnail, ContentTypeIsJPEG) {
  auto t = addTenant();
  auto s = addSite(t, "type.example");
  http::Headers h{{"Authorization", "Bearer " + t.token}};
  auto rec = http::testing::serve(*engine, http::testing::makeRequest("GET", fmt::format("/api/v1/sites/{}/thumbnail", s.ID), h));
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.header("Content-Type"), "image/jpeg");
}

using SiteTenancy = SiteTest;

TEST_F(SiteTenancy, AnotherCustomersSiteIsNotFoundOnEveryCustomerRoute) {
  auto t = addTenant([](models::Package& p) { p.PermNodejsPython = true; });
  auto other = addTenant();
  auto s = addSite(other, "victim.example");
  ASSERT_TRUE(db().updateFields<models::Site>(s.ID, {{"preview_hash", std::string("0a1b2c3d")}}));
  const std::string id = std::to_string(s.ID);
  const std::string update = json::serialize(json::object{{"document_root", "public_html"}, {"php_version", "8.3"}});
  struct Case {
    std::string method, path, body, error;
  };
  const Case cases[] = {
      {"GET", "/api/v1/sites/" + id, "", "site not found"},
      {"PUT", "/api/v1/sites/" + id, update, "site not found"},
      {"DELETE", "/api/v1/sites/" + id, "", "site not found"},
      {"POST", "/api/v1/sites/" + id + "/preview", "", "site not found"},
      {"DELETE", "/api/v1/sites/" + id + "/preview", "", "site not found"},
      {"GET", "/api/v1/sites/" + id + "/access-rules", "", "not found"},
      {"PUT", "/api/v1/sites/" + id + "/access-rules", R"({"ip_deny_list":"0.0.0.0/0"})", "not found"},
      {"GET", "/api/v1/sites/" + id + "/thumbnail", "", "not found"},
  };
  for (const auto& k : cases) {
    auto a = callAs(t.token, k.method, k.path, k.body);
    EXPECT_EQ(a.status, 404) << k.method << " " << k.path << " " << a.raw;
    EXPECT_EQ(a.error(), k.error) << k.method << " " << k.path;
  }
  auto a = callAs(t.token, "GET", "/api/v1/sites");
  EXPECT_TRUE(a.data().at("data").as_array().empty());
  EXPECT_TRUE(agentCalls().empty());
  auto row = siteRow(s.ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->PreviewHash, "0a1b2c3d");
  EXPECT_EQ(row->IPDenyList, "");
}

}  // namespace
}  // namespace hd::test::sites
