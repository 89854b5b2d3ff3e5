// Custom nginx directives and PHP limits through the router: the tenant check before the
// agent, the stored copy, the agent body, sites on no server and foreign sites.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "integration/sites/site_fixture.hpp"
#include "nginx/directive_check.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

using SiteDirectives = SiteTest;

// The steps share one site and depend on their order. The refused write comes first, while the
// agent has no body for this path, so the later size of 1 counts the accepted write alone. The
// text stored by that write is then what must survive the agent's refusal.
TEST_F(SiteDirectives, CustomerWriteIsCheckedBeforeTheAgent) {
  auto t = addTenant();
  auto s = addSite(t, "directives.example");
  const auto path = fmt::format("/api/v1/sites/{}/nginx-directives", s.ID);
  const auto agentPath = "/api/v1/sites/" + s.LinuxUsername + "/nginx-directives";

  // The forbidden directive sits inside an allowed block, so a check that looked only at the top
  // level would pass it. The error names the inner directive, not the location.
  auto a = callAs(t.token, "PUT", path, R"({"directives":"location /x { root /home; }"})");
  EXPECT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.error(), "directive not allowed: root");
  EXPECT_EQ(a.message(), "Nginx-Konfiguration ungültig");
  EXPECT_TRUE(agentBodies("PUT", agentPath).empty());

  // The header value holds a semicolon inside quotes. A check that split the text at each
  // semicolon would take the remainder, 2", for a directive and refuse a valid text.
  const std::string ok = "add_header X-A \"1;2\";\nlocation /a { return 403; }";
  a = callAs(t.token, "PUT", path, json::serialize(json::object{{"directives", ok}}));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Nginx-Direktiven gespeichert");
  EXPECT_TRUE(a.data().is_null());
  ASSERT_EQ(agentBodies("PUT", agentPath).size(), 1u);
  EXPECT_EQ(agentBodies("PUT", agentPath)[0].at("directives"), json::value(ok));
  EXPECT_EQ(siteRow(s.ID)->NginxDirectives, ok);

  a = callAs(t.token, "GET", path);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("directives"), json::value(ok));

  // The agent refuses: 400 with its text, the stored copy stays.
  agent->script("PUT", agentPath, fake::Reply::error(400, "nginx: [emerg] bad"));
  // This text passes the tenant check, so the 400 comes from the scripted reply. The stored row
  // must still hold the earlier text, which means that it is only replaced once the agent has
  // accepted the new one.
  a = callAs(t.token, "PUT", path, R"({"directives":"deny all;"})");
  EXPECT_EQ(a.status, 400) << a.raw;
  EXPECT_NE(a.error().find("nginx: [emerg] bad"), std::string::npos) << a.error();
  EXPECT_EQ(siteRow(s.ID)->NginxDirectives, ok);

  // A pattern reaches the agent under the panel's own match limit, on the write and the
  // check alike; the site keeps the text as the customer wrote it.
  agent->clearScripts();
  const std::string patterned = "location ~ \\.php$ { return 403; }";
  const auto written = nginx::limitedDirectives(patterned).value_or("");
  // The limit must really change this text. If both strings were equal, the comparisons below
  // could not tell whether the agent got the limited form and the row the customer's own.
  ASSERT_NE(written, patterned);
  a = callAs(t.token, "PUT", path, json::serialize(json::object{{"directives", patterned}}));
  ASSERT_EQ(a.status, 200) << a.raw;
  // The last body is the one to compare, since earlier writes in this test went to the same agent
  // path.
  EXPECT_EQ(agentBodies("PUT", agentPath).back().at("directives"), json::value(written));
  EXPECT_EQ(siteRow(s.ID)->NginxDirectives, patterned);
  a = callAs(t.token, "POST", path + "/validate", json::serialize(json::object{{"directives", patterned}}));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(agentBodies("POST", "/api/v1/nginx/validate-directives").back().at("directives"), json::value(written));

  // Administrators are not limited to the tenant directives; {} clears.
  a = callAs(admin, "PUT", fmt::format("/api/v1/admin/sites/{}/nginx-directives", s.ID),
             R"({"directives":"root /srv/x;"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  // The customer was refused for this same directive at the start; here it is stored as sent.
  EXPECT_EQ(siteRow(s.ID)->NginxDirectives, "root /srv/x;");
  a = callAs(admin, "PUT", fmt::format("/api/v1/admin/sites/{}/nginx-directives", s.ID), "{}");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(siteRow(s.ID)->NginxDirectives, "");
}

// The hostile texts of a probe and the directives customers ordinarily use, through both
// customer routes: a refusal never reaches the agent.
TEST_F(SiteDirectives, ProbeTextsAreRefusedOrdinaryTextsPass) {
  auto t = addTenant();
  auto s = addSite(t, "probe.example");
  const auto path = fmt::format("/api/v1/sites/{}/nginx-directives", s.ID);
  const auto check = path + "/validate";
  const auto agentPath = "/api/v1/sites/" + s.LinuxUsername + "/nginx-directives";
  // The first three texts put a quote in the middle of a word, where nginx takes it literally: a
  // reader that opened a string at a" would swallow everything up to b" and miss the directives
  // between. In the fourth, nginx ends the word ${x at the space, so the following proxy_pass is a
  // directive of its own. In the fifth, the brace belongs to a comment and does not close the
  // block. The last three build a try_files path from values that the client supplies.
  const char* refused[] = {
      "location /x { return 200 a\"; } location /y { alias /var/www/customers/; autoindex on; } "
      "location /z { return 200 b\"; }",
      "location /x { return 200 a\"; } location /m { proxy_pass http://169.254.169.254/; } "
      "location /z { return 200 b\"; }",
      "add_header X a\"; access_log /var/www/other/log; add_header Y b\";",
      "set $a ${x ; proxy_pass http://169.254.169.254/; set $b y};",
      "location / { # }\n alias /x; }",
      "try_files $arg_f =404;",
      "set $f $http_x_file; location / { try_files /$f =404; }",
      "location / { try_files /$remote_user$uri =404; }",
  };
  for (const char* text : refused) {
    // Serializing escapes the quotes and the line break in these texts, so the server receives
    // them exactly as listed.
    const auto body = json::serialize(json::object{{"directives", text}});
    auto a = callAs(t.token, "PUT", path, body);
    EXPECT_EQ(a.status, 400) << text << a.raw;
    EXPECT_EQ(a.message(), "Nginx-Konfiguration ungültig") << text;
    // The two routes report a refusal differently: the write answers 400, while the check answers
    // 200 and puts the verdict in its data.
    a = callAs(t.token, "POST", check, body);
    ASSERT_EQ(a.status, 200) << text << a.raw;
    EXPECT_EQ(a.data().at("valid"), false) << text;
  }
  // These counts cover all the refused texts at once and have to stand before the accepted ones,
  // whose writes do reach the agent.
  EXPECT_TRUE(agentBodies("PUT", agentPath).empty());
  EXPECT_TRUE(agentBodies("POST", "/api/v1/nginx/validate-directives").empty());
  EXPECT_EQ(siteRow(s.ID)->NginxDirectives, "");
  // The refusal names the variable on both routes.
  const auto rawUser = json::serialize(json::object{{"directives", "index $content_type;"}});
  auto named = callAs(t.token, "PUT", path, rawUser);
  EXPECT_EQ(named.error(), "variable not allowed in a path: $content_type") << named.raw;
  named = callAs(t.token, "POST", check, rawUser);
  EXPECT_EQ(named.data().at("error"), "variable not allowed in a path: $content_type") << named.raw;

  // These are the counterparts of the refused list: $uri may stand in a try_files path where
  // $arg_f may not, and $args follows the question mark, so it lands in the query and not in the
  // path.
  const char* accepted[] = {
      "add_header Cache-Control \"public, max-age=600\";\nexpires 30d;\ngzip on;",
      "rewrite ^/old/(.*)$ /new/$1 permanent;",
      "location / { try_files $uri $uri/ /index.php?$args; }",
      "location ~* \\.(png|jpg)$ { expires 7d; add_header X-Img 1; }",
      "rewrite ^ https://$host$request_uri permanent;",
  };
  for (const char* text : accepted) {
    auto a = callAs(t.token, "PUT", path, json::serialize(json::object{{"directives", text}}));
    EXPECT_EQ(a.status, 200) << text << a.raw;
  }
  // One body for each accepted text; the refused ones and the $content_type write add nothing to
  // the count.
  EXPECT_EQ(agentBodies("PUT", agentPath).size(), std::size(accepted));
}

// A text beyond the check's bound is refused before the agent: a body too large to hold one
// before it is read (the server answers 413 above the route's limit), a longer text after
// (400); the longest text passes.
TEST_F(SiteDirectives, LongTextsAreRefusedEarly) {
  auto t = addTenant();
  auto s = addSite(t, "long.example");
  const auto path = fmt::format("/api/v1/sites/{}/nginx-directives", s.ID);
  const auto adminPath = fmt::format("/api/v1/admin/sites/{}/nginx-directives", s.ID);
  // The limit is looked up by method and path, so the checks have to be asked for as POST and the
  // writes as PUT. The engine is queried directly here; no body above the limit is sent.
  for (const auto& route : {path, path + "/validate", adminPath, adminPath + "/validate"})
    EXPECT_EQ(engine->BodyLimitFor(route.ends_with("validate") ? "POST" : "PUT", route), nginx::kMaxDirectivesBody)
        << route;
  const auto agentPath = "/api/v1/sites/" + s.LinuxUsername + "/nginx-directives";
  // Directives of exactly `bytes`.
  auto text = [](std::size_t bytes) {
    // Fills up with lines of 20 bytes and lets one last line take the exact remainder. For 65536
    // bytes the loop stops at 65500, and the last line has 19 fixed bytes and a value of 17. The
    // margin of 40 leaves at least 21 bytes after a run of the loop, so the unsigned subtraction
    // cannot wrap; a caller asking for fewer than 19 bytes would make it wrap.
    std::string out;
    while (out.size() + 40 < bytes) out += "add_header X-Pad v;\n";
    const std::size_t value = bytes - out.size() - std::string("add_header X-End ;\n").size();
    return out + "add_header X-End " + std::string(value, 'v') + ";\n";
  };
  struct Row {
    std::string text;
    const char* error;  // nullptr for the control
  };
  // The two texts differ by one byte, which pins the bound as inclusive.
  const Row rows[] = {
      {text(nginx::kMaxDirectivesText + 1), "directives too long: at most 65536 bytes"},
      {text(nginx::kMaxDirectivesText), nullptr},
  };
  for (const auto& r : rows) {
    // Checks the builder itself: with a wrong length the rows would no longer test both sides of
    // the bound.
    ASSERT_EQ(r.text.size(), r.error ? nginx::kMaxDirectivesText + 1 : nginx::kMaxDirectivesText);
    const auto body = json::serialize(json::object{{"directives", r.text}});
    auto a = callAs(t.token, "PUT", path, body);
    EXPECT_EQ(a.status, r.error ? 400 : 200) << a.raw.substr(0, 300);
    if (r.error) {
      EXPECT_EQ(a.error(), r.error);
    }
    a = callAs(t.token, "POST", path + "/validate", body);
    EXPECT_EQ(a.status, 200) << a.raw.substr(0, 300);
    if (r.error) {
      EXPECT_EQ(a.data().at("error"), r.error);
    }
  }
  // Only the control got through; the text one byte longer left no body at the agent.
  EXPECT_EQ(agentBodies("PUT", agentPath).size(), 1u);
}

TEST_F(SiteDirectives, ReadsAndChecks) {
  auto t = addTenant();
  auto s = addSite(t, "reads.example");
  // Written straight to the row, past the agent, so that the stored copy and the agent's copy
  // differ and each answer below shows which one was read.
  ASSERT_TRUE(db().updateFields<models::Site>(s.ID, {{"nginx_directives", std::string("expires 1d;")}}));
  const auto agentPath = "/api/v1/sites/" + s.LinuxUsername + "/nginx-directives";
  const auto adminPath = fmt::format("/api/v1/admin/sites/{}/nginx-directives", s.ID);

  // The agent holds nothing for it yet: its (empty) copy is the answer.
  auto a = callAs(admin, "GET", adminPath);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("directives"), "");
  // The stored copy is the fallback for a failing agent only. The empty answer above was returned
  // as it was, although the row already held a text.
  agent->script("GET", agentPath, fake::Reply::error(500, "down"));
  a = callAs(admin, "GET", adminPath);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("directives"), "expires 1d;");

  const auto check = fmt::format("/api/v1/sites/{}/nginx-directives/validate", s.ID);
  // A missing and an empty text are refused alike. The id is meant to match no site, so a 400 in
  // place of a 404 shows that the body is judged before the site is looked up.
  for (const char* body : {"{}", R"({"directives":""})"}) {
    a = callAs(t.token, "POST", fmt::format("/api/v1/sites/{}/nginx-directives/validate", 999999), body);
    EXPECT_EQ(a.status, 400) << body << a.raw;
  }
  a = callAs(t.token, "POST", check, R"({"directives":"include /etc/x;"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("valid"), false);
  EXPECT_EQ(a.data().at("error"), "directive not allowed: include");
  EXPECT_TRUE(agentBodies("POST", "/api/v1/nginx/validate-directives").empty());

  // The directive itself is allowed; only the missing semicolon makes the text invalid. The final
  // count of 1 shows that this text did not reach the agent either.
  a = callAs(t.token, "POST", check, R"({"directives":"deny all"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("valid"), false);

  // An administrator on the customer route: no owner filter, no tenant check.
  a = callAs(admin, "POST", check, R"({"directives":"include /etc/x;"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("valid"), true);
  // The one body is the administrator's: the same include that was refused for the tenant went on
  // to the agent.
  EXPECT_EQ(agentBodies("POST", "/api/v1/nginx/validate-directives").size(), 1u);
}

// A capture that can build a ".." segment at request time is refused on both customer
// routes before any agent call; the cache lookup customers use goes on to the agent.
TEST_F(SiteDirectives, CapturesThatMayLeaveTheSiteOnBothRoutes) {
  auto t = addTenant();
  auto s = addSite(t, "captures.example");
  const auto path = fmt::format("/api/v1/sites/{}/nginx-directives", s.ID);
  const auto agentPath = "/api/v1/sites/" + s.LinuxUsername + "/nginx-directives";
  // Each capture looks harmless alone. For the request /.x/a, $1 is a single dot and $2 is a, so
  // the try_files path becomes /../../a. The check therefore has to judge what the captures can
  // form together.
  const auto attack = json::serialize(
      json::object{{"directives", "location ~ ^/(\\.)x/(.*)$ { try_files /$1$1/$1$1/$2 =404; }"}});

  auto a = callAs(t.token, "POST", path + "/validate", attack);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("valid"), false);
  EXPECT_EQ(a.data().at("error"), "capture may leave the site: $1");
  a = callAs(t.token, "PUT", path, attack);
  EXPECT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.error(), "capture may leave the site: $1");
  EXPECT_EQ(a.message(), "Nginx-Konfiguration ungültig");
  // Looks at every agent call, not just the bodies on one path, so adding the tenant and the site
  // must not have called the agent either.
  EXPECT_TRUE(agentCalls().empty());

  // Here $1 is the whole rest of the URI behind a fixed prefix: /a/b gives /cache/a/b. nginx
  // matches the normalized URI, so that rest has no ".." segment left, and nothing is joined to
  // it.
  const auto control =
      json::serialize(json::object{{"directives", "location ~ ^/(.*)$ { try_files /cache/$1 $uri =404; }"}});
  a = callAs(t.token, "POST", path + "/validate", control);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("valid"), true);
  EXPECT_EQ(a.data().at("error"), "");
  EXPECT_EQ(agentBodies("POST", "/api/v1/nginx/validate-directives").size(), 1u);
  a = callAs(t.token, "PUT", path, control);
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(agentBodies("PUT", agentPath).size(), 1u);
}

TEST_F(SiteDirectives, ForeignSiteOnEveryCustomerRoute) {
  auto owner = addTenant();
  auto other = addTenant();
  auto s = addSite(owner, "owned.example");
  struct Route {
    const char* method;
    std::string path;
    const char* body;
    // The directive routes and the PHP routes spell this error differently, so each row carries
    // its own.
    const char* error;
  };
  // The bodies are valid on purpose: an empty text would be answered with 400 before ownership
  // came into play.
  const Route routes[] = {
      {"GET", fmt::format("/api/v1/sites/{}/nginx-directives", s.ID), "", "not found"},
      {"PUT", fmt::format("/api/v1/sites/{}/nginx-directives", s.ID), R"({"directives":"deny all;"})", "not found"},
      {"POST", fmt::format("/api/v1/sites/{}/nginx-directives/validate", s.ID), R"({"directives":"deny all;"})",
       "not found"},
      {"GET", fmt::format("/api/v1/sites/{}/phpconfig", s.ID), "", "not_found"},
      {"POST", fmt::format("/api/v1/sites/{}/opcache/reset", s.ID), "", "not_found"},
  };
  for (const auto& r : routes) {
    auto a = callAs(other.token, r.method, r.path, r.body);
    EXPECT_EQ(a.status, 404) << r.method << " " << r.path << a.raw;
    EXPECT_EQ(a.error(), r.error) << r.path;
  }
  EXPECT_TRUE(agentCalls().empty());
}

using SitePHPConfig = SiteTest;

TEST_F(SitePHPConfig, SizesTable) {
  auto t = addTenant();
  auto s = addSite(t, "sizes.example");
  const auto path = fmt::format("/api/v1/admin/sites/{}/phpconfig", s.ID);
  struct Case {
    const char* size;
    int status;
    // nullptr on a 400 row means that the general message is expected in place of a size error.
    const char* error;
  };
  // A size is digits, alone or with one upper-case unit. The refused forms fail on the lower-case
  // m, the decimal point, the second letter and the leading space. The empty string is turned away
  // with the general message, not as a bad size.
  const Case cases[] = {{"512M", 200, nullptr},         {"2G", 200, nullptr},        {"1024", 200, nullptr},
                        {"0", 200, nullptr},            {"512m", 400, "invalid_size"}, {"1.5G", 400, "invalid_size"},
                        {"512MB", 400, "invalid_size"}, {" 64M", 400, "invalid_size"}, {"", 400, nullptr}};
  for (const auto& tc : cases) {
    // Only memory_limit varies. Since "1024" passes beside 64M for the other two, the limits are
    // not compared with each other.
    auto body = json::serialize(json::object{{"memory_limit", tc.size}, {"upload_max_filesize", "64M"},
                                             {"post_max_size", "64M"}});
    auto a = callAs(admin, "PUT", path, body);
    EXPECT_EQ(a.status, tc.status) << tc.size << a.raw;
    if (tc.error) {
      EXPECT_EQ(a.error(), tc.error);
    }
    if (tc.status == 400 && !tc.error) {
      EXPECT_EQ(a.message(), "Ungültige Anfrage");
    }
  }
}

TEST_F(SitePHPConfig, UpdateWritesFiveColumnsAndSendsTheWorkerLimit) {
  auto t = addTenant();
  auto s = addSite(t, "php.example");
  // A worker count above zero is sent on as max_children; zero is tried further down.
  ASSERT_TRUE(db().updateFields<models::Site>(s.ID, {{"php_workers", std::int64_t{3}}}));
  auto a = callAs(admin, "PUT", fmt::format("/api/v1/admin/sites/{}/phpconfig", s.ID),
                  R"({"memory_limit":"256M","upload_max_filesize":"32M","post_max_size":"48M","max_execution_time":60})");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Comparing the serialized text also pins the order of the keys. The request left out
  // max_input_time, which is answered and stored as 0.
  EXPECT_EQ(json::serialize(a.data()),
            fmt::format(R"({{"site_id":{},"memory_limit":"256M","upload_max_filesize":"32M","post_max_size":"48M",)"
                        R"("max_execution_time":60,"max_input_time":0}})",
                        s.ID));
  auto row = siteRow(s.ID);
  EXPECT_EQ(row->PHPMemoryLimit, "256M");
  EXPECT_EQ(row->PHPUploadMaxSize, "32M");
  EXPECT_EQ(row->PHPMaxInputTime, 0);
  auto sent = agentBodies("PUT", "/api/v1/phpconfig/" + s.LinuxUsername);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("max_children"), 3);
  // Version and document root are not in the request; they are taken from the site.
  EXPECT_EQ(sent[0].at("php_version"), json::value(s.PHPVersion));
  EXPECT_EQ(sent[0].at("document_root"), json::value(s.DocumentRoot));
  EXPECT_EQ(sent[0].at("post_max_size"), "48M");

  ASSERT_TRUE(db().updateFields<models::Site>(s.ID, {{"php_workers", std::int64_t{0}}}));
  agent->script("PUT", "/api/v1/phpconfig/" + s.LinuxUsername, fake::Reply::error(500, "fpm down"));
  a = callAs(admin, "PUT", fmt::format("/api/v1/admin/sites/{}/phpconfig", s.ID),
             R"({"memory_limit":"64M","upload_max_filesize":"8M","post_max_size":"8M"})");
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Agent-Fehler beim Aktualisieren der PHP-Konfiguration");
  // The reverse of the directive write: there a refusal by the agent leaves the old text in place,
  // here the new limits stay although the request ends in 502.
  EXPECT_EQ(siteRow(s.ID)->PHPMemoryLimit, "64M") << "stored before the agent";
  sent = agentBodies("PUT", "/api/v1/phpconfig/" + s.LinuxUsername);
  ASSERT_EQ(sent.size(), 2u);
  // With php_workers at 0 the agent is sent 10 and not 0. The failed call is recorded as well,
  // which is why it can be read as the second body.
  EXPECT_EQ(sent[1].at("max_children"), 10);
}

TEST_F(SitePHPConfig, CustomerReadsResetsAndServerZero) {
  auto t = addTenant();
  auto s = addSite(t, "cust.example");
  auto a = callAs(t.token, "GET", fmt::format("/api/v1/sites/{}/phpconfig", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("memory_limit"), json::value(s.PHPMemoryLimit));
  a = callAs(t.token, "POST", fmt::format("/api/v1/sites/{}/opcache/reset", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  // The complete call list holds the reset alone, so reading the PHP settings before it did not
  // involve the agent.
  EXPECT_EQ(agentCalls(), std::vector<std::string>{"POST /api/v1/opcache/" + s.PHPVersion + "/reset"});

  auto denied = addTenant([](models::Package& p) { p.PermManagePHPSettings = false; });
  auto ds = addSite(denied, "denied-php.example");
  a = callAs(denied.token, "GET", fmt::format("/api/v1/sites/{}/phpconfig", ds.ID));
  EXPECT_EQ(a.status, 403) << a.raw;
  EXPECT_EQ(a.error(), "permission_denied");
  // An administrator has no customer record for this route to work with, and the error says so.
  // The customer route for checking directives, by contrast, does serve administrators.
  a = callAs(admin, "GET", "/api/v1/sites/1/phpconfig");
  EXPECT_EQ(a.status, 404) << a.raw;
  EXPECT_EQ(a.error(), "customer_not_found");

  // Server 0 stands for a site on no server. Saving the limits still succeeds, because the row can
  // be written without an agent; the opcache reset has nothing to store and answers 503.
  ASSERT_TRUE(db().updateFields<models::Site>(s.ID, {{"server_id", std::uint64_t{0}}}));
  a = callAs(admin, "PUT", fmt::format("/api/v1/admin/sites/{}/phpconfig", s.ID),
             R"({"memory_limit":"1G","upload_max_filesize":"8M","post_max_size":"8M"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(siteRow(s.ID)->PHPMemoryLimit, "1G");
  a = callAs(admin, "POST", fmt::format("/api/v1/admin/sites/{}/opcache/reset", s.ID));
  EXPECT_EQ(a.status, 503) << a.raw;
  EXPECT_EQ(a.error(), "no_agent");
  EXPECT_EQ(agentCalls().size(), 1u) << "nothing more reached the agent";
}

}  // namespace
}  // namespace hd::test::sites
