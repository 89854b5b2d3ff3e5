// Route matching: static over parameter over catch-all, trailing-slash redirects before
// any layer, 404 after the global layers, registration errors.
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "recorder.hpp"

namespace hd::http {
namespace {

using testing::makeRequest;
using testing::serve;

// Answers with the matched pattern and its parameters: "<pattern> k=v k=v".
HandlerFunc echo() {
  // Parameters are appended in the order Params() yields them, and the table relies on that order:
  // "/users/7/keys/9" must give user_id=7 before id=9.
  return [](Context& c) {
    std::string s = c.FullPath();
    for (const auto& p : c.Params()) s += " " + p.key + "=" + p.value;
    c.String(200, s);
  };
}

// gtest builds a new fixture for each test, so every test starts with its own routes and with
// layerRuns at 0.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layer returns without calling Next(), and the chain still goes on to the handler. Only
    // an abort stops it, so a layer needs Next() just to act after the handlers.
    e.Use([this](Context& c) {
      ++layerRuns;
      c.Header("X-Layer", "1");
    });
    e.GET("/health", echo());
    auto api = e.Group("/api/v1");
    api.GET("/sites", echo());
    api.POST("/sites", echo());
    // Shares its position with ":id" below, so "/sites/new" shows that the literal segment wins
    // over the parameter.
    api.GET("/sites/new", echo());
    api.GET("/sites/:id", echo());
    api.GET("/sites/:id/logs", echo());
    api.GET("/users/:user_id/keys/:id", echo());
    // The only route here registered with a trailing slash and no catch-all. It drives the
    // redirect in the other direction, from "/dir" to "/dir/".
    api.GET("/dir/", echo());
    api.Any("/ext/:extensionId/*path", echo());
    e.GET("/static/special", echo());
    e.GET("/static/*path", echo());
    // This pair forces the matcher to back up. "/b/fixed/one" first fits the literal "fixed",
    // finds only "two" below it, and must return to ":x" with x=fixed.
    e.GET("/b/:x/one", echo());
    e.GET("/b/fixed/two", echo());
  }
  Engine e;
  int layerRuns = 0;
};

// Escapes are decoded after the path is split into segments: "a%2Fb" stays one segment and reaches
// the handler as id=a/b, while "%34%32" arrives as 42. A redirect needs a route for the same
// method at the other spelling, so PUT on "/sites/" is a 404 although GET and POST there redirect.
TEST_F(Routing, MatchTable) {
  struct Case {
    std::string method, target;
    int status;
    std::string expect;  // body for 200/404/400, Location for redirects
  } cases[] = {
      {"GET", "/health", 200, "/health"},
      {"GET", "/api/v1/sites", 200, "/api/v1/sites"},
      {"POST", "/api/v1/sites", 200, "/api/v1/sites"},
      {"GET", "/api/v1/sites/new", 200, "/api/v1/sites/new"},
      {"GET", "/api/v1/sites/42", 200, "/api/v1/sites/:id id=42"},
      {"GET", "/api/v1/sites/%34%32", 200, "/api/v1/sites/:id id=42"},
      {"GET", "/api/v1/sites/a%2Fb", 200, "/api/v1/sites/:id id=a/b"},
      {"GET", "/api/v1/sites/42/logs", 200, "/api/v1/sites/:id/logs id=42"},
      {"GET", "/api/v1/sites/42?x=1", 200, "/api/v1/sites/:id id=42"},
      {"GET", "/api/v1/users/7/keys/9", 200, "/api/v1/users/:user_id/keys/:id user_id=7 id=9"},
      {"PATCH", "/api/v1/ext/shop/orders/5", 200, "/api/v1/ext/:extensionId/*path extensionId=shop path=/orders/5"},
      {"DELETE", "/api/v1/ext/shop/", 200, "/api/v1/ext/:extensionId/*path extensionId=shop path=/"},
      {"TRACE", "/api/v1/ext/shop/x", 200, "/api/v1/ext/:extensionId/*path extensionId=shop path=/x"},
      {"GET", "/static/special", 200, "/static/special"},
      {"GET", "/static/a/b", 200, "/static/*path path=/a/b"},
      {"GET", "/b/fixed/one", 200, "/b/:x/one x=fixed"},  // the static branch fails, the parameter takes over
      {"GET", "/b/fixed/two", 200, "/b/fixed/two"},
      {"GET", "http://panel.example.com/health", 200, "/health"},
      // Trailing slash: 301 for GET, 307 otherwise; the query is kept.
      {"GET", "/api/v1/sites/", 301, "/api/v1/sites"},
      {"GET", "/api/v1/sites/?page=2", 301, "/api/v1/sites?page=2"},
      {"POST", "/api/v1/sites/", 307, "/api/v1/sites"},
      {"GET", "/api/v1/dir", 301, "/api/v1/dir/"},
      {"GET", "/api/v1/ext/shop", 301, "/api/v1/ext/shop/"},
      {"POST", "/api/v1/ext/shop", 307, "/api/v1/ext/shop/"},
      // No match, or a known path with another method.
      {"DELETE", "/api/v1/sites", 404, "404 page not found"},
      {"PUT", "/api/v1/sites/", 404, "404 page not found"},
      {"HEAD", "/health", 404, "404 page not found"},
      {"GET", "/nope", 404, "404 page not found"},
      {"GET", "/api/v1/users/7/keys/", 404, "404 page not found"},
      {"GET", "/", 404, "404 page not found"},
      {"GET", "//api/v1/sites", 404, "404 page not found"},
      // Malformed escapes are refused before routing.
      {"GET", "/api/v1/sites/%zz", 400, "400 Bad Request"},
      {"GET", "/api/v1/sites/%4", 400, "400 Bad Request"},
      {"GET", "*", 400, "400 Bad Request"},
  };
  for (const auto& tc : cases) {
    auto r = serve(e, makeRequest(tc.method, tc.target));
    SCOPED_TRACE(tc.method + " " + tc.target);
    EXPECT_EQ(r.status, tc.status);
    // A missing Location becomes an empty string, so the row fails as a mismatch and the remaining
    // rows still run.
    if (tc.status == 301 || tc.status == 307) EXPECT_EQ(r.header("Location").value_or(""), tc.expect);
    else EXPECT_EQ(r.body, tc.expect);
  }
}

TEST_F(Routing, LayersRunForNotFoundButNotForRedirectsOrBadPaths) {
  auto notFound = serve(e, makeRequest("GET", "/nope"));
  EXPECT_EQ(notFound.header("X-Layer").value_or(""), "1");
  EXPECT_EQ(notFound.header("Content-Type").value_or(""), "text/plain");
  // The count adds up over the whole test. This first request sets it to 1, and the same value at
  // the end proves that neither the redirect nor the malformed path ran the layer.
  EXPECT_EQ(layerRuns, 1);

  auto redirect = serve(e, makeRequest("GET", "/api/v1/sites/"));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_FALSE(redirect.header("X-Layer"));
  serve(e, makeRequest("GET", "/%zz"));
  EXPECT_EQ(layerRuns, 1);
}

TEST(Router, ChainOrderAndAbort) {
  Engine e;
  std::vector<std::string> trace;
  // Next() runs the rest of the chain inside this call, so "<global" is recorded only once the
  // guard and the handler have returned.
  e.Use([&](Context& c) {
    trace.push_back("global>");
    c.Next();
    trace.push_back("<global");
  });
  auto g = e.Group("/g", [&](Context& c) {
    trace.push_back("guard");
    // The abort keeps the handler from running but does not unwind the layers already entered: the
    // global layer still resumes after its Next(), hence "<global" in the second trace.
    if (c.GetHeader("X-Deny") == "1") c.AbortWithStatus(403);
  });
  g.GET("/x", [&](Context& c) {
    trace.push_back("handler");
    c.Status(204);
  });

  auto r = serve(e, makeRequest("GET", "/g/x"));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(trace, (std::vector<std::string>{"global>", "guard", "handler", "<global"}));

  // Both requests append to the same vector, so without this the second comparison would also see
  // the first request's entries.
  trace.clear();
  r = serve(e, makeRequest("GET", "/g/x", {{"X-Deny", "1"}}));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(trace, (std::vector<std::string>{"global>", "guard", "<global"}));
}

// Each refused pattern breaks a different rule: the same method and pattern twice, a second
// parameter name at a position that already has one, a catch-all that is not last, and a parameter
// without a name.
TEST(Router, RegistrationErrorsAreRefused) {
  Engine e;
  e.GET("/a/:id", [](Context&) {});
  EXPECT_THROW(e.GET("/a/:id", [](Context&) {}), std::logic_error);
  EXPECT_THROW(e.GET("/a/:name/x", [](Context&) {}), std::logic_error);
  EXPECT_THROW(e.GET("/b/*rest/x", [](Context&) {}), std::logic_error);
  EXPECT_THROW(e.GET("/c/:", [](Context&) {}), std::logic_error);
  EXPECT_NO_THROW(e.POST("/a/:id", [](Context&) {}));  // another method is another route
}

TEST(Router, BodyLimitPerRoute) {
  Engine e;
  e.POST("/upload/:id", [](Context&) {}).MaxBody(100u << 20);
  e.POST("/small", [](Context&) {});
  EXPECT_EQ(e.BodyLimitFor("POST", "/upload/3"), 100u << 20);
  EXPECT_EQ(e.BodyLimitFor("POST", "/small"), 10u << 20);
  // The raised limit belongs to the POST route alone. No GET route matches this path, so the
  // lookup falls back to the default of 10u << 20, which is 10485760.
  EXPECT_EQ(e.BodyLimitFor("GET", "/upload/3"), 10u << 20);

  // Streamed routes: the rule found for the path as received, and the prefixes that make
  // the server look a request's route up whatever its declared length.
  e.Any("/ext/:id/*path", [](Context&) {}).StreamBody().MaxBody(kNoBodyLimit);
  // Streaming and the limit are set separately: without MaxBody this route streams but keeps the
  // default limit, as its row below expects.
  e.Group("/files").POST("/upload", [](Context&) {}).StreamBody();
  struct Case {
    const char *method, *path;
    std::size_t limit;
    bool streamed;
  } cases[] = {
      {"PUT", "/ext/a/b/c", kNoBodyLimit, true},  {"POST", "/e%78t/a/", kNoBodyLimit, true},
      {"POST", "/files/upload", 10u << 20, true}, {"POST", "/upload/3", 100u << 20, false},
      {"POST", "/nowhere", 10u << 20, false},
  };
  // In "/e%78t/a/" the escape stands for "x", so the rule for "/ext" must be found although the
  // path arrives still encoded. A path with no route gets the default limit and no streaming.
  for (const auto& tc : cases) {
    auto rule = e.BodyRuleFor(tc.method, tc.path);
    EXPECT_EQ(rule.limit, tc.limit) << tc.method << ' ' << tc.path;
    EXPECT_EQ(rule.streamed, tc.streamed) << tc.method << ' ' << tc.path;
  }
  EXPECT_EQ(e.StreamedPrefixes(), (std::vector<std::string>{"/ext/", "/files/upload"}));
}

}  // namespace
}  // namespace hd::http
