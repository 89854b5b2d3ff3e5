// The file manager's routes: who may reach a site, the package gate, the path rules, each
// route's answer shape and the streamed download.
#include <gtest/gtest.h>

#include <tuple>

#include "integration/handlers/site_tools/site_tools_fixture.hpp"
#include "models/sites.hpp"

namespace hd::test::sitetools {
namespace {

// Calls the file manager's routes against a fake agent and checks who gets through, what is
// refused beforehand and how each answer is built. Requests name a site, and the tests show
// access, package permission and path being judged before anything is forwarded, which they prove
// by counting the agent's recorded requests. Answer shapes differ between routes, so tables of
// cases state per route whether "data" and "message" are present. Failures and partial answers of
// the agent are scripted just before the request that meets them.
class FileManager : public SiteToolsTest {
 protected:
  // "rest" is appended as it stands, so it brings its own "/" or, for the delete route, which has
  // no further segment, begins with "?".
  std::string fm(std::uint64_t siteID, std::string_view rest) {
    return fmt::format("/api/v1/filemanager/sites/{}{}", siteID, rest);
  }
};

TEST_F(FileManager, RolesReachOnlyTheSitesTheyMay) {
  auto [resellerToken, resellerID] = addReseller();
  // Tied to the first reseller by id. The other tenant has no reseller at all, which must not make
  // it open to every reseller.
  auto own = addTenant(1, {}, resellerID);
  auto foreign = addTenant();  // no reseller
  auto [otherResellerToken, otherResellerID] = addReseller();
  auto admin = adminToken();
  auto stranger = addUser("customer");  // a customer login without a customer row

  struct Case {
    std::string name;
    std::string token;
    // Kept as text so that a malformed id can be put into the address as well.
    std::string site;
    int status;
    std::string error;
  };
  // A site that does not exist gives 404 to a customer too, while a site owned by someone else
  // gives 403. "<null>" is the error text expected of a successful answer.
  const std::vector<Case> cases = {
      {"admin, any site", admin, std::to_string(foreign.siteID), 200, "<null>"},
      {"customer, own site", own.token, std::to_string(own.siteID), 200, "<null>"},
      {"customer, other's site", own.token, std::to_string(foreign.siteID), 403, "access denied"},
      {"reseller, its customer's site", resellerToken, std::to_string(own.siteID), 200, "<null>"},
      {"reseller, site of a customer without reseller", resellerToken, std::to_string(foreign.siteID), 403,
       "access denied"},
      {"other reseller", otherResellerToken, std::to_string(own.siteID), 403, "access denied"},
      {"customer login without profile", tokenFor(stranger), std::to_string(own.siteID), 404,
       "customer profile not found"},
      {"missing site", admin, "999999", 404, "site not found"},
      {"missing site, customer", own.token, "999999", 404, "site not found"},
      {"malformed id", admin, "abc", 400, "invalid site_id"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Makes the zero check below speak about this case alone, since the permitted cases do reach
    // the agent.
    agent->clearRequests();
    auto a = as(tc.token, "GET", "/api/v1/filemanager/sites/" + tc.site + "/list?path=/");
    EXPECT_EQ(a.status, tc.status) << a.raw;
    EXPECT_EQ(a.error(), tc.error);
    // The list route carries a "data" member even when it refuses; other routes leave it out on
    // failure.
    EXPECT_TRUE(a.obj().contains("data"));
    if (tc.status != 200) {
      EXPECT_EQ(agentCalls(), 0u);
    }
  }
  // Sent without a token, so the request fails at the login check and not at the site rules.
  auto anonymous = call("GET", fm(own.siteID, "/list"));
  EXPECT_EQ(anonymous.status, 401);
}

TEST_F(FileManager, EveryRouteRefusesAnotherCustomersSiteBeforeTheAgent) {
  auto t = addTenant();
  auto other = addTenant();
  // Paths and bodies are valid throughout, so ownership is the only ground for refusal. Modes are
  // decimal because JSON has no octal numbers: 420 is 0644. A new route that takes a site id
  // belongs in this table.
  const std::vector<std::tuple<std::string, std::string, std::string>> routes = {
      {"GET", "/list?path=/", ""},
      {"GET", "/read?path=/a", ""},
      {"POST", "/write", R"({"path": "/a", "content": "x"})"},
      {"POST", "/mkdir", R"({"path": "/a"})"},
      {"POST", "/rename", R"({"from": "/a", "to": "/b"})"},
      {"DELETE", "?path=/a", ""},
      {"POST", "/chmod", R"({"path": "/a", "mode": 420})"},
      {"GET", "/download?path=/a", ""},
      {"GET", "/disk", ""},
      {"POST", "/bulk-delete", R"({"paths": ["/a"]})"},
      {"POST", "/copy", R"({"from": "/a", "to": "/b"})"},
      {"POST", "/move", R"({"from": "/a", "to": "/b"})"},
      {"POST", "/fix-permissions", R"({"path": "/"})"},
  };
  for (const auto& [method, rest, body] : routes) {
    SCOPED_TRACE(method + " " + rest);
    auto a = as(t.token, method, fm(other.siteID, rest), body);
    EXPECT_EQ(a.status, 403) << a.raw;
    EXPECT_EQ(a.error(), "access denied");
  }
  // One check after the loop is enough: nothing is cleared in between, so a single forwarded
  // request from any route would show here.
  EXPECT_EQ(agentCalls(), 0u);
}

TEST_F(FileManager, CustomersNeedThePackagePermissionAdminsDoNot) {
  // The callback changes the package before the tenant is used; everything else about the tenant
  // stays ordinary.
  auto t = addTenant(1, [](models::Package& p) { p.PermAccessFilemanager = false; });
  auto a = as(t.token, "GET", fm(t.siteID, "/disk"));
  EXPECT_EQ(a.status, 403) << a.raw;
  EXPECT_EQ(a.error(), "permission_denied");
  EXPECT_EQ(agentCalls(), 0u);
  // Same site and same package as the refused request, so the caller's role alone makes the
  // difference.
  EXPECT_EQ(as(adminToken(), "GET", fm(t.siteID, "/disk")).status, 200);
}

TEST_F(FileManager, ListingDepthIsLimitedToFifteenSlashes) {
  auto t = addTenant();
  // "/a//b" holds three slashes and 13 more follow, which makes 16. Slashes are counted even when
  // they stand side by side, so neither path has to name real nested directories.
  std::string fifteen(15, '/'), sixteen = "/a//b" + std::string(13, '/');
  auto ok = as(t.token, "GET", fm(t.siteID, "/list?path=" + fifteen));
  EXPECT_EQ(ok.status, 200) << ok.raw;
  auto deep = as(t.token, "GET", fm(t.siteID, "/list?path=" + sixteen));
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.error(), "path too deep");
  EXPECT_EQ(deep.message(), "Pfad überschreitet die maximale Tiefe");
  EXPECT_TRUE(deep.obj().at("data").is_null());
  // Only the listing with 15 slashes was forwarded; the deeper one was refused first.
  EXPECT_EQ(agent->requests("GET", "/api/v1/filemanager/list").size(), 1u);
}

TEST_F(FileManager, PathsWithControlCharactersOrParentSegmentsNeverReachTheAgent) {
  auto t = addTenant();
  struct Case {
    std::string method;
    std::string target;  // after the site prefix
    std::string body;
    bool withMessage;  // "message" "Bad Request" beside "error"
  };
  const std::vector<Case> cases = {
      {"GET", "/list?path=/public_html/..", "", true},
      {"GET", "/read?path=../other/secret", "", true},
      {"GET", "/download?path=/a%00b", "", true},
      {"DELETE", "?path=/x/../../y", "", true},
      {"POST", "/write", R"({"path": "/a\nb", "content": "x"})", true},
      {"POST", "/mkdir", R"({"path": ".."})", true},
      {"POST", "/rename", R"({"from": "/a", "to": "/../b"})", true},
      {"POST", "/rename", R"({"from": "/../a", "to": "/b"})", true},
      {"POST", "/chmod", R"({"path": "/a\u0000", "mode": 420})", true},
      {"POST", "/copy", R"({"from": "/..", "to": "/b"})", false},
      {"POST", "/move", R"({"from": "/a", "to": "b/\u001f"})", false},
      {"POST", "/bulk-delete", R"({"paths": ["/ok", "/../x"]})", false},
      {"POST", "/fix-permissions", R"({"path": "/a/../.."})", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target + " " + tc.body);
    auto a = as(t.token, tc.method, fm(t.siteID, tc.target), tc.body);
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.error(), "invalid path");
    // Copy, move, bulk delete and fix-permissions answer with "error" alone; the others add
    // "message". Clients see this difference, so it is pinned here.
    EXPECT_EQ(a.obj().contains("message"), tc.withMessage);
  }
  // A leading slash and dotted names are ordinary.
  EXPECT_EQ(as(t.token, "GET", fm(t.siteID, "/read?path=/public_html/index.html")).status, 200);
  // "a..b" contains two dots but is not a parent segment: the rule compares whole segments and
  // does not search for "..".
  EXPECT_EQ(as(t.token, "POST", fm(t.siteID, "/mkdir"), R"({"path": "/a..b/.well-known"})").status, 201);
  // Exactly the two permitted requests. The refused cases above ran without any clearing, so they
  // are covered by this count too.
  EXPECT_EQ(agentCalls(), 2u);
}

TEST_F(FileManager, EachRouteAnswersInItsOwnShape) {
  auto t = addTenant();
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;  // "" when absent
    bool hasData;
  };
  // The order matters, because later cases use files made by earlier ones: the write creates
  // a.txt, the copy makes b.txt from it and the move turns b.txt into c.txt. Modes are decimal:
  // 384 is 0600 and accepted, 2541 is 04755 and refused. Zero and the string "644" are refused as
  // well, whereas an empty list of paths is a valid request.
  const std::vector<Case> cases = {
      {"POST", "/write", R"({"path": "/public_html/a.txt", "content": ""})", 200, "OK", true},
      {"POST", "/write", R"({"content": "x"})", 400, "Bad Request", false},
      {"POST", "/mkdir", R"({"path": "/public_html/new"})", 201, "Created", true},
      {"POST", "/chmod", R"({"path": "/public_html/a.txt", "mode": 0})", 400, "Bad Request", false},
      {"POST", "/chmod", R"({"path": "/public_html/a.txt", "mode": "644"})", 400, "Bad Request", false},
      {"POST", "/chmod", R"({"path": "/public_html/a.txt", "mode": 384})", 200, "OK", true},
      // Permission bits only: set-uid (04755) and every bit set are refused.
      {"POST", "/chmod", R"({"path": "/public_html/a.txt", "mode": 2541})", 400, "Bad Request", false},
      {"POST", "/chmod", R"({"path": "/public_html/a.txt", "mode": 4294967295})", 400, "Bad Request", false},
      {"POST", "/copy", R"({"from": "/public_html/a.txt", "to": "/public_html/b.txt"})", 200, "Kopiert", true},
      {"POST", "/move", R"({"from": "/public_html/b.txt", "to": "/public_html/c.txt"})", 200, "Verschoben", true},
      {"POST", "/copy", R"({"from": "/public_html/a.txt"})", 400, "", false},
      {"POST", "/bulk-delete", R"({"paths": null})", 400, "", false},
      {"POST", "/bulk-delete", R"({"paths": []})", 200, "OK", true},
      {"POST", "/fix-permissions", "", 200, "Berechtigungen korrigiert", true},
      {"DELETE", "", "", 400, "Bad Request", false},
      {"GET", "/download", "", 400, "Bad Request", false},
      {"GET", "/read?path=/nope", "", 404, "Not Found", false},
      {"GET", "/list?path=/nope", "", 404, "Not Found", true},
      {"POST", "/copy", R"({"from": "/nope", "to": "/x"})", 500, "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target + " " + tc.body);
    auto a = as(t.token, tc.method, fm(t.siteID, tc.target), tc.body);
    ASSERT_EQ(a.status, tc.status) << a.raw;
    EXPECT_EQ(a.obj().contains("data"), tc.hasData);
    // An empty expected message means the member must be missing, not merely empty.
    EXPECT_EQ(a.obj().contains("message"), !tc.message.empty());
    if (!tc.message.empty()) {
      EXPECT_EQ(a.message(), tc.message);
    }
    if (tc.status == 500 && tc.message == "Internal Server Error") {
      EXPECT_TRUE(a.error().starts_with("agent error: "));
    }
  }
  // What went through reached the agent as sent.
  auto chmod = agent->requests("POST", "/api/v1/filemanager/chmod");
  // Of the five chmod cases only the one with mode 384 may be forwarded.
  ASSERT_EQ(chmod.size(), 1u);
  EXPECT_EQ(chmod[0].json().at("mode").to_number<std::uint32_t>(), 384u);
  auto fix = agent->requests("POST", "/api/v1/filemanager/fix-permissions");
  ASSERT_EQ(fix.size(), 1u);
  // A request without a body is accepted and goes to the agent with an empty path.
  EXPECT_EQ(text(fix[0].json().at("path")), "");
}

TEST_F(FileManager, UnreachableServersAnswer502) {
  auto t = addTenant();
  auto down = startAgent();
  addServer(*down, 2, /*active=*/false);
  // Inserted directly, giving the tenant one site on an inactive server next to its working one.
  models::Site inactive;
  inactive.CustomerID = t.customer.ID;
  inactive.SubscriptionID = t.subscriptionID;
  inactive.ServerID = 2;
  inactive.LinuxUsername = "fm_inactive";
  inactive.Domain = "fm-inactive.example";
  ASSERT_TRUE(db().insert(inactive));
  models::Site none = inactive;
  // The copy was taken after the insert and carries the first row's id; resetting it lets the
  // database assign a new one.
  none.ID = 0;
  // Zero means that no server is assigned, the second way for a site to be unreachable.
  none.ServerID = 0;
  none.LinuxUsername = "fm_noserver";
  none.Domain = "fm-noserver.example";
  ASSERT_TRUE(db().insert(none));
  for (auto id : {inactive.ID, none.ID})
    for (std::string route : {"/list", "/disk", "/download?path=/x"}) {
      SCOPED_TRACE(fmt::format("{} {}", id, route));
      auto a = as(t.token, "GET", fm(id, route));
      EXPECT_EQ(a.status, 502) << a.raw;
      EXPECT_EQ(a.message(), "Server nicht erreichbar");
    }
  // The four agent-first routes answer 502 even to a bad body.
  EXPECT_EQ(as(t.token, "POST", fm(none.ID, "/copy"), "{").status, 502);
  // The inactive server's agent is listening, so a request sent despite the flag would have been
  // recorded here.
  EXPECT_EQ(down->requests().size(), 0u);
}

TEST_F(FileManager, DownloadIsStreamedWithTheAgentsHeadersAndStatus200) {
  auto t = addTenant();
  // 8 << 20 is 8,388,608 bytes, large enough that the body travels in many pieces.
  constexpr std::uint64_t kSize = 8ull << 20;
  // The fake agent makes up content for this path from the size in its name, so no file of that
  // size has to be written first.
  auto a = as(t.token, "GET", fm(t.siteID, fmt::format("/download?path=/.generated/{}-1", kSize)));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.raw.size(), kSize);
  EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(a.header("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(a.header("Content-Disposition"), fmt::format("attachment; filename=\"generated-{}-1.bin\"", kSize));
  // The agent's own count must match too: everything it sent was passed on, with nothing cut off
  // or fetched twice.
  EXPECT_EQ(agent->streamedBytes(), kSize);

  // A partial answer of the agent still reaches the caller as 200; absent headers stay absent.
  auto partial = fake::Reply::raw(206, "part", "");
  agent->script("GET", "/api/v1/filemanager/download", partial);
  auto b = as(t.token, "GET", fm(t.siteID, "/download?path=/x"));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.raw, "part");
  EXPECT_FALSE(b.header("Content-Disposition"));

  // The agent fails before any content has been sent, so the route can still answer with an
  // ordinary JSON error and its own status.
  agent->script("GET", "/api/v1/filemanager/download", fake::Reply::error(500, "disk failed"));
  auto c = as(t.token, "GET", fm(t.siteID, "/download?path=/x"));
  EXPECT_EQ(c.status, 500);
  EXPECT_TRUE(c.error().starts_with("agent error: ")) << c.raw;
  EXPECT_NE(c.error().find("disk failed"), std::string::npos);
}

// A path the agent does not find is the caller's mistake: 404 with the agent's own text.
// Any other failure of the agent stays 500.
TEST_F(FileManager, AgentNotFoundIsTheCallersMistake) {
  auto t = addTenant();
  struct Route {
    std::string target, agentPath;
    // Only the list route keeps a "data" member in its error answers.
    bool hasData;
  };
  const Route routes[] = {
      {"/read?path=/gone.txt", "/api/v1/filemanager/read", false},
      {"/list?path=/gone", "/api/v1/filemanager/list", true},
      {"/download?path=/gone.zip", "/api/v1/filemanager/download", false},
  };
  struct Case {
    std::string name;
    fake::Reply reply;
    int status;
    std::string error;  // "agent error: ..." when it starts so
  };
  // For the 404 rows "error" is the complete text; for the others it is a prefix, because what
  // follows depends on the failure. A 403 from the agent becomes 500 and is not passed on, since
  // the caller has already been granted access to the site.
  const std::vector<Case> cases = {
      {"404 with a JSON text", fake::Reply::error(404, "file not found: /gone"), 404, "file not found: /gone"},
      {"404 with a plain body", fake::Reply::raw(404, "no such file or directory", "text/plain"), 404,
       "no such file or directory"},
      {"403 of the agent", fake::Reply::error(403, "outside the home"), 500, "agent error: "},
      {"500 of the agent", fake::Reply::error(500, "disk failed"), 500, "agent error: "},
      {"no answer", fake::Reply::dropConnection(), 500, "agent error: "},
  };
  for (const auto& r : routes)
    for (const auto& tc : cases) {
      SCOPED_TRACE(r.target + " " + tc.name);
      // Queued once per request. Each of the 15 combinations uses up its own reply, so none is
      // left over for the next.
      agent->script("GET", r.agentPath, tc.reply);
      auto a = as(t.token, "GET", fm(t.siteID, r.target));
      EXPECT_EQ(a.status, tc.status) << a.raw;
      EXPECT_EQ(a.obj().contains("data"), r.hasData);
      if (tc.status == 404) {
        EXPECT_EQ(a.error(), tc.error);
        EXPECT_EQ(a.message(), "Not Found");
      } else {
        EXPECT_TRUE(a.error().starts_with(tc.error)) << a.error();
        EXPECT_EQ(a.message(), "Internal Server Error");
      }
    }
  // Without a script, the fake agent's own refusal of a missing file.
  auto missing = as(t.token, "GET", fm(t.siteID, "/read?path=/public_html/none.txt"));
  EXPECT_EQ(missing.status, 404) << missing.raw;
  EXPECT_EQ(missing.error(), "/public_html/none.txt not found");
}

}  // namespace
}  // namespace hd::test::sitetools
