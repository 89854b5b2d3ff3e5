// The site update through the router: dropped values, the customer's gates, renames with
// their dependent rows and the background rewrite, the complete re-send, and the restore
// after the agent refuses it.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "integration/sites/site_fixture.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

// The two required keys (the stored values by default) and `extra`.
std::string updateBody(const models::Site& s, json::object extra = {}) {
  // `extra` is applied after the two required keys, so a key named in both takes the value from
  // `extra`: passing {"php_version", "8.2"} replaces the stored version instead of adding a second
  // key.
  json::object o{{"document_root", s.DocumentRoot}, {"php_version", s.PHPVersion}};
  for (auto& kv : extra) o[kv.key()] = kv.value();
  return json::serialize(o);
}

// For site 7 this gives /api/v1/admin/sites/7 for the administrator and /api/v1/sites/7 for the
// customer. The flag picks only the path; the caller must pass the matching token itself.
std::string sitePath(bool admin, std::uint64_t id) {
  return fmt::format("{}/sites/{}", admin ? "/api/v1/admin" : "/api/v1", id);
}

using SiteUpdate = SiteTest;

// A bad value here is no error: the update answers 200 and the setting keeps what it had. Each row
// sends one key as the administrator and compares the value in the answer.
TEST_F(SiteUpdate, OutOfRangeAndUnknownValuesAreDroppedSilently) {
  auto t = addTenant();
  struct Case {
    std::string key;
    json::value sent;
    json::value stored;
  };
  // Where a row's two values differ, the second is what a new site starts with, such as 128 for
  // the opcache memory. Neighbouring rows mark the limits: 32 is taken and 20 dropped, 2048 is
  // taken and 2049 dropped. Zero depends on the key: a browser cache time of 0 is stored, while
  // gzip level 0 falls back to 5.
  const Case cases[] = {
      {"perf_opcache_memory", 20, 128},        {"perf_opcache_memory", 32, 32},
      {"perf_opcache_memory", 513, 128},       {"perf_gzip_level", 0, 5},
      {"perf_gzip_level", 9, 9},               {"perf_browser_cache_ttl", -1, 365},
      {"perf_browser_cache_ttl", 366, 365},    {"perf_browser_cache_ttl", 0, 0},
      {"perf_client_max_body_size", 2049, 512}, {"perf_client_max_body_size", 2048, 2048},
      {"php_handler", "lsapi", "fpm"},         {"php_handler", "apache", "apache"},
      {"app_type", "ruby", "php"},             {"app_type", "static", "static"},
      {"app_port", 0, 0},                      {"app_port", -5, 0},
      {"app_command", "", ""},                 {"perf_xmlrpc_blocked", false, false},
  };
  int n = 0;
  for (const auto& k : cases) {
    // Each row needs a new site. On a shared one the accepted 32 would stay stored, and the next
    // row, which sends 513, would find 32 instead of 128.
    auto s = addSite(t, fmt::format("range{}.example", n++));
    agent->clearRequests();
    auto a = callAs(admin, "PUT", sitePath(true, s.ID), updateBody(s, {{k.key, k.sent}}));
    ASSERT_EQ(a.status, 200) << k.key << " " << a.raw;
    EXPECT_EQ(a.message(), "Site erfolgreich aktualisiert");
    EXPECT_EQ(a.data().at(k.key), k.stored) << k.key << "=" << json::serialize(k.sent);
    // Any key of the server's settings asks for a re-send, even one whose value was dropped.
    EXPECT_EQ(agent->requests("PUT", "/api/v1/sites/" + s.LinuxUsername + "/reconfigure").size(), 1u) << k.key;
  }
}

// Sending the site's own domain, or an empty one, does not count as a rename. The row is still
// written, but nothing the server is configured from has changed, so the agent is not asked.
TEST_F(SiteUpdate, UnchangedRootAndVersionWithoutOptionalKeysWritesWithoutAgent) {
  auto t = addTenant();
  auto s = addSite(t, "quiet.example");
  auto a = callAs(t.token, "PUT", sitePath(false, s.ID), updateBody(s, {{"domain", "quiet.example"}}));
  ASSERT_EQ(a.status, 200) << a.raw;
  a = callAs(t.token, "PUT", sitePath(false, s.ID), updateBody(s, {{"domain", ""}}));
  ASSERT_EQ(a.status, 200) << a.raw;
  // Nothing clears the requests between the two updates, so this one check covers both.
  EXPECT_TRUE(agentCalls().empty());
  // s is the copy taken at creation; a later time in the row proves that the update was written
  // although no agent call shows it.
  EXPECT_GT(siteRow(s.ID)->UpdatedAt, s.UpdatedAt);
}

// The rows run in order against two sites, one under a package without the version right and
// capped at 3 workers, the other under a package with a version list. The later part repeats some
// values as the administrator, who is not held to the package but is held to the valid range.
TEST_F(SiteUpdate, CustomerGatesAndLimits) {
  auto strict = addTenant([](models::Package& p) {
    p.PermManagePHPVersion = false;
    p.PHPWorkers = 3;
  });
  // The list has blanks around its entries, and 8.2 must still be allowed, so the entries have to
  // be trimmed before they are compared.
  auto narrow = addTenant([](models::Package& p) { p.AllowedPHPVersions = " 8.1 , 8.2"; });
  auto s = addSite(strict, "strict.example");
  auto n = addSite(narrow, "narrow.example");
  struct Case {
    std::string name;
    const models::Site* site;
    const Tenant* who;
    json::object extra;
    int status;
    std::string error;
  };
  // Switching SSH or the WAF on needs the package's right, while switching them off passes without
  // it. A worker count above the package's is no error either: 50 is accepted with 200 and cut
  // down. "<null>" is the expected error text of a successful answer.
  const Case cases[] = {
      {"php-version-permission", &s, &strict, {{"php_version", "8.2"}}, 403, "permission_denied"},
      {"php-version-package", &n, &narrow, {{"php_version", "8.4"}}, 403, "php_version_not_allowed"},
      {"php-version-allowed", &n, &narrow, {{"php_version", "8.2"}}, 200, "<null>"},
      {"ssh-on", &s, &strict, {{"ssh_enabled", true}}, 403, "permission_denied"},
      {"ssh-off", &s, &strict, {{"ssh_enabled", false}}, 200, "<null>"},
      {"waf-on", &s, &strict, {{"waf_enabled", true}}, 403, "permission_denied"},
      {"waf-off", &s, &strict, {{"waf_enabled", false}}, 200, "<null>"},
      {"nodejs", &s, &strict, {{"app_type", "nodejs"}}, 403, "permission_denied"},
      {"root-outside", &s, &strict, {{"document_root", "../neighbour"}}, 400, "invalid document_root"},
      {"root-brace", &s, &strict, {{"document_root", "public_html{"}}, 400, "invalid document_root"},
      {"port-low", &s, &strict, {{"app_port", 22}}, 400, "invalid app_port"},
      {"command-cr", &s, &strict, {{"app_command", "run\r"}}, 400, "invalid app_command"},
      {"workers-negative", &s, &strict, {{"php_workers", -1}}, 400, "invalid php_workers"},
      {"workers-zero", &s, &strict, {{"php_workers", 0}}, 200, "<null>"},
      {"workers-capped", &s, &strict, {{"php_workers", 50}}, 200, "<null>"},
  };
  for (const auto& k : cases) {
    auto a = callAs(k.who->token, "PUT", sitePath(false, k.site->ID), updateBody(*k.site, k.extra));
    EXPECT_EQ(a.status, k.status) << k.name << " " << a.raw;
    EXPECT_EQ(a.error(), k.error) << k.name;
    if (k.name == "php-version-package") {
      EXPECT_EQ(a.message(), "PHP 8.4 ist in Ihrem Paket nicht erlaubt");
    } else if (k.name == "waf-on") {
      EXPECT_EQ(a.message(), "WAF ist in Ihrem Paket nicht enthalten");
    }
  }
  // Reads what the last row of the strict tenant left behind: 50 was sent and the package's 3 was
  // stored. A strict row added after it that sends another count would change this result.
  EXPECT_EQ(siteRow(s.ID)->PHPWorkers, 3);
  // The same 50 workers and the same WAF switch, sent by the administrator, are stored as they
  // are, past the package's limit of 3.
  auto a = callAs(admin, "PUT", sitePath(true, s.ID), updateBody(s, {{"php_workers", 50}, {"waf_enabled", true}}));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("php_workers").to_number<std::int64_t>(), 50);
  EXPECT_EQ(a.data().at("waf_enabled"), true);
  a = callAs(admin, "PUT", sitePath(true, s.ID), updateBody(s, {{"php_workers", -3}}));
  EXPECT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.error(), "invalid php_workers");
  // The refused -3 must not have touched the row, so the 50 from the update before is still there.
  EXPECT_EQ(siteRow(s.ID)->PHPWorkers, 50);
  // Another customer's site is not found, and nothing reaches the agent.
  agent->clearRequests();
  // The value itself is valid, so the 404 comes from ownership alone; it does not tell the caller
  // that the site exists.
  a = callAs(narrow.token, "PUT", sitePath(false, s.ID), updateBody(s, {{"perf_gzip_level", 3}}));
  EXPECT_EQ(a.status, 404) << a.raw;
  EXPECT_TRUE(agentCalls().empty());
}

// The steps build on each other: the port assigned first is sent again, then survives several
// refusals, and is finally replaced by a free one.
TEST_F(SiteUpdate, ApplicationPortsOfACustomer) {
  auto t = addTenant([](models::Package& p) { p.PermNodejsPython = true; });
  auto other = addSite(t, "holder.example");
  // The neighbour's port is written straight to its row, so 3001 is taken before the site under
  // test asks for one.
  ASSERT_TRUE(db().updateFields<models::Site>(other.ID, {{"app_port", std::int64_t{3001}}}));
  auto s = addSite(t, "node.example");
  // No port is sent along with the type, so the update has to choose one itself; with 3001 held by
  // the neighbour it gives 3002.
  auto a = callAs(t.token, "PUT", sitePath(false, s.ID), updateBody(s, {{"app_type", "nodejs"}}));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("app_port").to_number<std::int64_t>(), 3002);
  // Its own port again is fine; a neighbour's is not.
  a = callAs(t.token, "PUT", sitePath(false, s.ID), updateBody(s, {{"app_port", 3002}}));
  EXPECT_EQ(a.status, 200) << a.raw;
  a = callAs(t.token, "PUT", sitePath(false, s.ID), updateBody(s, {{"app_port", 3001}}));
  EXPECT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.error(), "app_port already in use");
  // A server's own services are refused to the customer and the administrator alike.
  for (int port : {3306, 9000, 11334}) {
    a = callAs(t.token, "PUT", sitePath(false, s.ID), updateBody(s, {{"app_port", port}}));
    EXPECT_EQ(a.status, 400) << port << a.raw;
  }
  a = callAs(admin, "PUT", sitePath(true, s.ID), updateBody(s, {{"app_port", 8080}}));
  EXPECT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.error(), "invalid app_port");
  // One look at the row covers all the refusals above: neither the 409 nor the 400s replaced 3002.
  EXPECT_EQ(siteRow(s.ID)->AppPort, 3002);
  // A free port is the customer's.
  a = callAs(t.token, "PUT", sitePath(false, s.ID), updateBody(s, {{"app_port", 4400}}));
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(siteRow(s.ID)->AppPort, 4400);
}

// Follows one rename through all it touches: the site, its domain row, the subscription's main
// domain and the WordPress address at once, then the agent's configuration, and last the search
// and replace that runs after the answer.
TEST_F(SiteUpdate, RenameMovesDependentRowsAndRewritesWordPressInTheBackground) {
  auto t = addTenant();
  auto s = addSite(t, "old.example");
  // The column is spelled with an underscore before its last letter, unlike the request's key
  // redirect_http_to_https. It is on before the update, which switches it off.
  ASSERT_TRUE(db().updateFields<models::Site>(s.ID, {{"redirect_http_to_http_s", true}}));
  // This row carries the site's own name and moves with it. The next one is linked to the same
  // site under another name and has to keep it.
  auto own = addDomain("old.example", t.customerID, s.ID);
  auto extra = addDomain("extra.example", t.customerID, s.ID);
  addAlias("alias.old.example", own);
  ASSERT_TRUE(db().updateFields<models::Subscription>(t.subscriptionID, {{"main_domain", std::string("old.example")}}));
  models::WordPressInstallation wp;
  wp.SiteID = s.ID;
  wp.CustomerID = t.customerID;
  wp.WPPath = "/blog";
  wp.SiteURL = "https://old.example/blog";
  ASSERT_TRUE(db().insert(wp));

  auto a = callAs(t.token, "PUT", sitePath(false, s.ID),
                  updateBody(s, {{"domain", "  New.example "}, {"redirect_http_to_https", false}}));
  ASSERT_EQ(a.status, 200) << a.raw;
  // The blanks around the sent name are gone, but its capital letter is kept, and the rows below
  // take over the same spelling.
  EXPECT_EQ(a.data().at("domain"), "New.example");
  EXPECT_EQ(db().find<models::Domain>(own.ID)->Name, "New.example");
  EXPECT_EQ(db().find<models::Domain>(extra.ID)->Name, "extra.example");
  EXPECT_EQ(db().find<models::Subscription>(t.subscriptionID)->MainDomain, "New.example");
  // Only the host changes in the stored address; its scheme and the /blog path stay.
  EXPECT_EQ(db().find<models::WordPressInstallation>(wp.ID)->SiteURL, "https://New.example/blog");

  auto sent = agentBodies("PUT", "/api/v1/sites/" + s.LinuxUsername + "/reconfigure");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("domain"), "New.example");
  EXPECT_EQ(sent[0].at("old_domain"), "old.example");
  // Arrays compare by position, so the alias has to come before the extra domain. The old name is
  // not among the aliases.
  EXPECT_EQ(sent[0].at("aliases"), (json::array{"alias.old.example", "extra.example"}));

  // The rewrite runs in the background and may start after the update has answered, so the test
  // waits for the call before it reads the body.
  ASSERT_TRUE(waitForCalls("POST", "/api/v1/wordpress/search-replace", 1));
  // The whole object is compared, so an additional key would fail as well. The new address has
  // http because the same request switched the redirect off.
  EXPECT_EQ(agentBodies("POST", "/api/v1/wordpress/search-replace").at(0),
            (json::object{{"linux_username", s.LinuxUsername},
                          {"document_root", "/var/www/customers/" + s.LinuxUsername + "/public_html"},
                          {"wp_path", "/blog"},
                          {"old_url", "https://old.example"},
                          {"new_url", "http://New.example"}}));
}

// A name can be held by another site or by a mere domain row, and both block the rename, for the
// administrator too.
TEST_F(SiteUpdate, RenameConflicts) {
  auto t = addTenant();
  auto other = addTenant();
  auto s = addSite(t, "mine.example");
  addSite(other, "taken.example");
  addDomain("foreign.example", other.customerID);
  struct Case {
    std::string domain;
    bool admin;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"TAKEN.example", false, 409, "domain_taken"},
      {"taken.example", true, 409, "domain_taken"},
      {"www.foreign.example", false, 409, "domain_taken"},
      {"bad_name.example", false, 400, "invalid domain"},
      {"MINE.example", false, 200, "<null>"},
      {"www.foreign.example", true, 409, "domain_taken"},
      {"free.example", true, 200, "<null>"},
  };
  for (const auto& k : cases) {
    auto a = callAs(k.admin ? admin : t.token, "PUT", sitePath(k.admin, s.ID), updateBody(s, {{"domain", k.domain}}));
    EXPECT_EQ(a.status, k.status) << k.domain << " " << a.raw;
    EXPECT_EQ(a.error(), k.error) << k.domain;
    if (k.error == "domain_taken") {
      EXPECT_EQ(a.message(), fmt::format("Die Domain {} wird bereits von einer anderen Site verwendet", k.domain));
    }
  }
}

// The update writes its rows before it asks the agent and has to take them back when the agent
// refuses. The test changes the row in between to show that the restore is limited to the update's
// own columns.
TEST_F(SiteUpdate, RefusedResendRestoresOnlyWhatTheUpdateWrote) {
  auto t = addTenant();
  auto s = addSite(t, "keep.example");
  auto own = addDomain("keep.example", t.customerID, s.ID);
  ASSERT_TRUE(db().updateFields<models::Subscription>(t.subscriptionID, {{"main_domain", std::string("keep.example")}}));
  models::WordPressInstallation wp;
  wp.SiteID = s.ID;
  wp.CustomerID = t.customerID;
  wp.SiteURL = "http://keep.example";
  ASSERT_TRUE(db().insert(wp));

  const std::string reconfigure = "/api/v1/sites/" + s.LinuxUsername + "/reconfigure";
  // The delay holds the refusal back for 300 ms, which leaves time to write to the row while the
  // update is waiting for its answer.
  agent->script("PUT", reconfigure, fake::Reply::error(500, "nginx -t failed").after(std::chrono::milliseconds(300)));
  Answer a;
  // The update blocks until the agent replies, so it runs in its own thread. That thread fills
  // `a`, which may be read only after the join.
  std::thread update([&] {
    a = callAs(t.token, "PUT", sitePath(false, s.ID),
               updateBody(s, {{"domain", "moved.example"}, {"perf_gzip_level", 2}, {"php_version", "8.2"}}));
  });
  // A preview switched on while the agent is still deciding survives the restore.
  ASSERT_TRUE(waitForCalls("PUT", reconfigure, 1));
  // Written straight to the row after the agent has been called, so the running update cannot have
  // read this value.
  ASSERT_TRUE(db().updateFields<models::Site>(s.ID, {{"preview_hash", std::string("0a1b2c3d")}}));
  update.join();

  EXPECT_EQ(a.status, 500) << a.raw;
  EXPECT_EQ(a.message(), "Aktualisierung fehlgeschlagen — Änderungen zurückgenommen");
  // rfind with position 0 tests only whether the error begins with this text; what follows is not
  // compared.
  EXPECT_EQ(a.error().rfind("agent reconfigure failed: ", 0), 0u) << a.error();
  auto row = siteRow(s.ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Domain, "keep.example");
  EXPECT_EQ(row->PerfGzipLevel, 5);
  EXPECT_EQ(row->PHPVersion, "8.3");
  // Putting back the complete old row would erase this hash, so the restore may write only the
  // columns that the update changed.
  EXPECT_EQ(row->PreviewHash, "0a1b2c3d");
  EXPECT_EQ(db().find<models::Domain>(own.ID)->Name, "keep.example");
  EXPECT_EQ(db().find<models::Subscription>(t.subscriptionID)->MainDomain, "keep.example");
  EXPECT_EQ(db().find<models::WordPressInstallation>(wp.ID)->SiteURL, "http://keep.example");
  // The rename did not last, so no rewrite of the WordPress content may have been started for it.
  EXPECT_TRUE(agent->requests("POST", "/api/v1/wordpress/search-replace").empty());
}

// The request changes three things, but the agent must get the full set of settings, so a re-send
// never depends on what the agent still knows from before.
TEST_F(SiteUpdate, TheResendCarriesTheWholeConfiguration) {
  // The preview domain expected below is built from this address's host alone: the port 8443 and
  // the path /admin must not appear in it.
  setSetting("panel_url", "https://panel.example.test:8443/admin");
  auto t = addTenant([](models::Package& p) { p.BandwidthLimitMbps = 100; });
  auto s = addSite(t, "full.example");
  // These values are set in the row and not sent in the request, so finding them in the agent's
  // body shows that they were read from the stored site. The address lists are kept as
  // comma-separated text and reach the agent as arrays without the blanks.
  ASSERT_TRUE(db().updateFields<models::Site>(
      s.ID, {{"preview_hash", std::string("0a1b2c3d")},
             {"ip_allow_list", std::string("10.0.0.0/8, 192.0.2.1/32")},
             {"ip_deny_list", std::string("203.0.113.7/32")},
             {"app_type", std::string("nodejs")},
             {"app_port", std::int64_t{3005}},
             {"app_command", std::string("node server.js")},
             {"waf_enabled", true},
             {"php_workers", std::int64_t{4}},
             {"php_handler", std::string("apache")}}));
  auto d = addDomain("full.example", t.customerID, s.ID);
  addDomain("second.example", t.customerID, s.ID);
  addAlias("www.full.example", d);

  // Changing root and version also brings old_document_root and old_php_version into the body,
  // with the values from before the update.
  auto a = callAs(admin, "PUT", sitePath(true, s.ID),
                  updateBody(s, {{"document_root", "/srv/full"}, {"php_version", "8.4"}, {"ssh_enabled", true}}));
  ASSERT_EQ(a.status, 200) << a.raw;
  auto sent = agentBodies("PUT", "/api/v1/sites/" + s.LinuxUsername + "/reconfigure");
  ASSERT_EQ(sent.size(), 1u);
  // The bandwidth limit comes from the package, and the aliases list the alias before the second
  // domain. A new key in the agent's request has to be added here, or the last loop fails.
  json::object want{{"domain", "full.example"},
                    {"aliases", json::array{"www.full.example", "second.example"}},
                    {"preview_domain", "preview-0a1b2c3d.panel.example.test"},
                    {"document_root", "/srv/full"},
                    {"php_version", "8.4"},
                    {"old_php_version", "8.3"},
                    {"old_document_root", "/var/www/customers/" + s.LinuxUsername + "/public_html"},
                    {"php_workers", 4},
                    {"redirect_http_to_https", false},
                    {"ssh_enabled", true},
                    {"php_handler", "apache"},
                    {"perf_opcache_enabled", true},
                    {"perf_opcache_memory", 128},
                    {"perf_gzip_enabled", true},
                    {"perf_gzip_level", 5},
                    {"perf_browser_cache_ttl", 365},
                    {"perf_xmlrpc_blocked", true},
                    {"perf_client_max_body_size", 512},
                    {"bandwidth_limit_mbps", 100},
                    {"allow_ips", json::array{"10.0.0.0/8", "192.0.2.1/32"}},
                    {"deny_ips", json::array{"203.0.113.7/32"}},
                    {"app_type", "nodejs"},
                    {"app_port", 3005},
                    {"app_command", "node server.js"},
                    {"waf_enabled", true}};
  // A key that was not sent compares as null instead of throwing from at(), so the loop goes on
  // and names each key that differs.
  for (const auto& kv : want) EXPECT_EQ(sent[0].if_contains(kv.key()) ? sent[0].at(kv.key()) : nullptr, kv.value())
                                  << kv.key();
  // The loop above finds wrong or absent keys and this one finds surplus keys; together they
  // require the two objects to be equal.
  for (const auto& kv : sent[0]) EXPECT_TRUE(want.contains(kv.key())) << "unexpected key " << kv.key();
}

// An agent that cannot be reached is treated differently from one that refuses: the new value
// stays stored and the answer is 200, with no restore.
TEST_F(SiteUpdate, AnUnreachableAgentLeavesTheNewRowAnd200) {
  models::Server off;
  off.ID = 2;
  off.Name = "off";
  off.Hostname = "off.example";
  // The server is inactive, and the site is moved to it below by a direct write, so the update
  // finds no agent to call.
  off.Active = false;
  ASSERT_TRUE(db().insert(off));
  auto t = addTenant();
  auto s = addSite(t, "unreachable.example");
  ASSERT_TRUE(db().updateFields<models::Site>(s.ID, {{"server_id", std::uint64_t{2}}}));
  auto a = callAs(admin, "PUT", sitePath(true, s.ID), updateBody(s, {{"perf_gzip_level", 7}}));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(siteRow(s.ID)->PerfGzipLevel, 7);
  EXPECT_TRUE(agentCalls().empty());
}

// A delete that commits between the update's read and its write: 404, no agent call, and
// the row stays gone.
TEST_F(SiteUpdate, UpdateRacingADeleteAnswers404) {
  auto t = addTenant();
  auto s = addSite(t, "race.example");
  agent->clearRequests();
  Answer a;
  // The update runs inside the callback, and the deletion of this row falls between its read and
  // its write; `a` is read once the helper has returned.
  deleteDuringUpdate(db(), "sites", s.ID, [&] {
    a = callAs(admin, "PUT", sitePath(true, s.ID), updateBody(s, {{"perf_gzip_level", 9}}));
  });
  EXPECT_EQ(a.status, 404) << a.raw;
  EXPECT_EQ(a.error(), "site not found");
  // The update's write must not bring the deleted row back, as a save that inserts when it finds
  // no row would do.
  EXPECT_FALSE(siteRow(s.ID));
  EXPECT_TRUE(agentCalls().empty());
}

}  // namespace
}  // namespace hd::test::sites
