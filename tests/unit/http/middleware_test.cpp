// The four global layers: security headers on every kind of answer, panic recovery, the
// request log line, and the CORS matrix.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/log.hpp"
#include "http/envelope.hpp"
#include "http/middleware.hpp"
#include "http/routes.hpp"
#include "recorder.hpp"
#include "support/security_policy.hpp"

namespace hd::http {
namespace {

using testing::makeRequest;
using testing::serve;

// Sends requests through an Engine carrying the global layers and checks the recorded answers and
// the captured log. The fixture redirects the log sink first, then installs the layers with this
// constant as the allowed panel origin, then registers routes that answer, refuse or throw. The
// /ok handlers count their runs, which shows whether a request got past the layers. The origin
// list and the CORS factory are also called directly, without an engine.
constexpr const char* kPanel = "https://panel.example.com";

// GoogleTest builds a new fixture for each test, so the routes, the counter and the captured lines
// start afresh every time.
class Layers : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setSink([this](std::string_view l) { lines.emplace_back(l); });
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an engine
    // that lacks its layers.
    ASSERT_TRUE(installGlobalLayers(e, {kPanel}));
    e.GET("/health", healthHandler);
    // The handler captures the fixture, not a copy of the counter, so a test can reset handlerRuns
    // between requests.
    e.GET("/ok", [this](Context& c) {
      ++handlerRuns;
      Success(c, 200, nullptr, "OK");
    });
    e.POST("/ok", [this](Context& c) {
      ++handlerRuns;
      Success(c, 201, nullptr, "OK");
    });
    e.GET("/unauth", [](Context& c) {
      c.AbortWithStatusJSON(401, Envelope(nullptr, "missing authorization header", "Authentication required"));
    });
    // Throws after setting a header but before answering, so the recovery layer has to produce the
    // whole answer itself.
    e.GET("/boom", [](Context& c) {
      c.Header("X-Partial", "1");
      throw std::runtime_error("boom");
    });
    e.GET("/api/docs", [](Context& c) { c.Data(200, "text/html; charset=utf-8", "<html></html>"); });
  }
  // The sink refers to this fixture and must be dropped before the fixture is destroyed.
  void TearDown() override { log::setSink({}); }

  // Matches the raw JSON text, without a blank after the colon, so it has to be kept in step with
  // the format the logger writes.
  std::vector<std::string> requestLines() const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find("\"msg\":\"request\"") != std::string::npos) out.push_back(l);
    return out;
  }

  Engine e;
  int handlerRuns = 0;
  std::vector<std::string> lines;
};

// The paths take different ways out of the chain: a normal answer, an abort, no route, a throw,
// and the docs page, which has a policy of its own. The headers must therefore be set whichever
// way a request ends.
TEST_F(Layers, SecurityHeadersOnEveryAnswer) {
  struct Case {
    std::string path;
    int status;
    bool docsPolicy;
  } cases[] = {
      {"/ok", 200, false}, {"/unauth", 401, false}, {"/nope", 404, false}, {"/boom", 500, false}, {"/api/docs", 200, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = serve(e, makeRequest("GET", tc.path));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.header("Content-Security-Policy").value_or(""), tc.docsPolicy ? test::kExpectedDocsCSP : test::kExpectedStrictCSP);
    EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options").value_or(""), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy").value_or(""), "strict-origin-when-cross-origin");
  }
}

TEST_F(Layers, PanicGives500WithoutRequestLineAndTheNextRequestIsServed) {
  auto r = serve(e, makeRequest("GET", "/boom"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // Recovery answers exactly once, with an empty body that gives nothing away about the exception.
  EXPECT_EQ(r.answers, 1);
  EXPECT_TRUE(requestLines().empty());

  r = serve(e, makeRequest("GET", "/ok"));
  EXPECT_EQ(r.status, 200);
  // Counts the whole test, so it also confirms that the request that threw left no line behind.
  ASSERT_EQ(requestLines().size(), 1u);
}

TEST_F(Layers, RequestLineForServedAndRefusedRequests) {
  // The client address given here must come back as "ip", while the query string must stay out of
  // the logged "path".
  serve(e, makeRequest("GET", "/ok?secret=1", {}, {}, "198.51.100.4"));
  // The path is logged decoded: %20 shows up as a blank in "/nope x".
  serve(e, makeRequest("GET", "/nope%20x"));
  // Refused by CORS before any handler runs, yet it still gets its request line, with status 403.
  serve(e, makeRequest("GET", "/ok", {{"Origin", "https://evil.example"}}));
  auto got = requestLines();
  ASSERT_EQ(got.size(), 3u);
  auto ok = boost::json::parse(got[0]).as_object();
  EXPECT_EQ(ok.at("level"), "INFO");
  EXPECT_EQ(ok.at("method"), "GET");
  EXPECT_EQ(ok.at("path"), "/ok");
  EXPECT_EQ(ok.at("status"), 200);
  // The value depends on timing, so only its type is checked.
  EXPECT_TRUE(ok.at("duration_ms").is_int64());
  EXPECT_EQ(ok.at("ip"), "198.51.100.4");
  auto nf = boost::json::parse(got[1]).as_object();
  EXPECT_EQ(nf.at("path"), "/nope x");
  EXPECT_EQ(nf.at("status"), 404);
  EXPECT_EQ(boost::json::parse(got[2]).as_object().at("status"), 403);
}

// A request without Origin, or whose Origin names its own Host under http or https, passes without
// CORS headers. The panel's origin gets them even on a 404. Any other origin tried here is refused
// with 403 before the handler, also when only the scheme differs or the host is merely a prefix of
// the foreign name.
TEST_F(Layers, CORSMatrix) {
  struct Case {
    std::string name, method, path;
    Headers headers;
    int status;
    // Whether one of the /ok handlers is expected to run; a preflight is answered without reaching
    // one, with or without a route.
    bool handlerRuns;
    std::string allowOrigin;  // expected Access-Control-Allow-Origin, empty: none
  } cases[] = {
      {"no origin", "GET", "/ok", {}, 200, true, ""},
      {"same origin http", "GET", "/ok", {{"Origin", "http://api.local:3000"}, {"Host", "api.local:3000"}}, 200, true, ""},
      {"same origin https", "POST", "/ok", {{"Origin", "https://api.local"}, {"Host", "api.local"}}, 201, true, ""},
      {"allowed GET", "GET", "/ok", {{"Origin", kPanel}}, 200, true, kPanel},
      {"allowed POST", "POST", "/ok", {{"Origin", kPanel}}, 201, true, kPanel},
      {"allowed on unknown path", "GET", "/nope", {{"Origin", kPanel}}, 404, false, kPanel},
      {"preflight", "OPTIONS", "/ok", {{"Origin", kPanel}, {"Access-Control-Request-Method", "POST"}}, 204, false, kPanel},
      {"preflight without route", "OPTIONS", "/nope", {{"Origin", kPanel}}, 204, false, kPanel},
      {"foreign GET", "GET", "/ok", {{"Origin", "https://evil.example"}}, 403, false, ""},
      {"foreign health", "GET", "/health", {{"Origin", "https://evil.example"}}, 403, false, ""},
      {"foreign preflight", "OPTIONS", "/ok", {{"Origin", "https://evil.example"}}, 403, false, ""},
      {"scheme differs", "GET", "/ok", {{"Origin", "http://panel.example.com"}}, 403, false, ""},
      {"origin names another host", "GET", "/ok", {{"Origin", "https://api.local.evil"}, {"Host", "api.local"}}, 403, false, ""},
      {"invalid bytes", "GET", "/ok", {{"Origin", "https://\xff\xfe"}}, 403, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The rows share one fixture, so the count has to start again at 0 for each.
    handlerRuns = 0;
    auto r = serve(e, makeRequest(tc.method, tc.path, tc.headers));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(handlerRuns, tc.handlerRuns ? 1 : 0);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), tc.allowOrigin);
    EXPECT_TRUE(r.header("X-Frame-Options"));  // refused requests still carry the security headers
    if (tc.status == 403) {
      EXPECT_EQ(r.body, "");
    }
    // In this table only a preflight ends in 204. The max age is in seconds: 43200 is 12 hours.
    if (tc.status == 204) {
      EXPECT_EQ(r.header("Access-Control-Max-Age").value_or(""), "43200");
      EXPECT_EQ(r.header("Access-Control-Allow-Credentials").value_or(""), "true");
      EXPECT_EQ(r.header("Access-Control-Allow-Methods").value_or(""), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      EXPECT_EQ(r.header("Access-Control-Allow-Headers").value_or(""), "Origin,Content-Type,Authorization,X-Api-Key");
      // The preflight answer varies with the requested method and headers as well, so a cache has
      // to keep them apart; other answers name Origin alone.
      EXPECT_EQ(r.header("Vary").value_or(""), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    } else if (!tc.allowOrigin.empty()) {
      EXPECT_EQ(r.header("Access-Control-Expose-Headers").value_or(""), "Content-Length");
      EXPECT_EQ(r.header("Access-Control-Allow-Credentials").value_or(""), "true");
      EXPECT_EQ(r.header("Vary").value_or(""), "Origin");
    }
  }
}

// Blanks around the URL and trailing slashes are dropped and the host is put in lower case, since
// browsers send origins in that form. A value without a scheme or without a host gives no origin
// and a warning; an empty one or a lone "/" gives no origin silently.
TEST(CORSOrigins, NormalisedAndSchemeChecked) {
  std::vector<std::string> logs;
  log::setSink([&](std::string_view l) { logs.emplace_back(l); });
  struct Case {
    std::string panelBaseURL;
    std::vector<std::string> origins;
    bool warned;
  } cases[] = {
      {"https://Panel.Example.com/", {"https://panel.example.com"}, false},
      {"  http://localhost:3000//  ", {"http://localhost:3000"}, false},
      {"panel.example.com", {}, true},
      {"https://", {}, true},
      {"/", {}, false},
      {"", {}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.panelBaseURL);
    // Without this, a warning from an earlier row would count for the rows after it.
    logs.clear();
    EXPECT_EQ(buildCORSOrigins(tc.panelBaseURL, nullptr), tc.origins);
    bool warned = std::any_of(logs.begin(), logs.end(), [](auto& l) { return l.find("\"WARN\"") != std::string::npos; });
    EXPECT_EQ(warned, tc.warned);
  }
  // The sink refers to the local logs and must be gone before the test returns.
  log::setSink({});
  // An empty origin list yields an error instead of a layer that would refuse every foreign origin
  // unnoticed.
  auto none = CORS({});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().msg.find("no usable CORS origin"), std::string::npos);
}

}  // namespace
}  // namespace hd::http
