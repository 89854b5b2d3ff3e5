// The served description adds what the frame answers on a route to the route's operation,
// and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "app/api_document.hpp"

namespace hd::app {
namespace {

constexpr std::string_view kDoc = R"(openapi: 3.0.3
paths:
  /admin/things/{thingId}:
    parameters: [{name: thingId, in: path, required: true, schema: {type: integer}}]
    put:
      requestBody:
        content:
          application/json:
            schema: {type: object}
      responses:
        "200": {description: OK}
        "404": {description: 'thing not found'}
        "410": {description: 'gone; no body', content: {}}
        "502":
          description: agent failed

    # a comment between operations
    get:
      responses:
        "200": {description: OK}

  /things:
    get:
      responses:
        "200": {description: OK}
  /auth/me:
    get:
      responses:
        "200": {description: OK}
  /auth/login:
    post:
      security: []
      responses:
        "200": {description: OK}
  /auth/password-policy:
    get:
      responses:
        "200": {description: OK}
  /ext/{id}/{path}:
    get:
      responses:
        "200": {description: OK}
    post:
      responses:
        "200": {description: OK}
components: {}
)";

std::string ref(int status, const char* response) {
  return "        \"" + std::to_string(status) + "\": {$ref: \"#/components/responses/" + response + "\"}\n";
}

const std::string kSignedIn = "      security: [{bearerAuth: []}, {apiKeyAuth: []}]\n";

TEST(ServedDocument, AddsTheFrameAnswersOfEachRoute) {
  const std::vector<TableRow> rows{
      {"PUT", "/admin/things/:id", Chain::Admin},  // parameter names differ from the document's
      {"GET", "/things", Chain::SignedIn},
      {"GET", "/auth/me", Chain::SignedIn},
      {"ANY", "/ext/:extensionId/*path", Chain::SignedIn},
      {"POST", "/auth/login", Chain::Public},
      {"GET", "/auth/password-policy", Chain::Public},
  };
  auto doc = servedDocument(kDoc, rows);

  auto section = [&](std::string_view from, std::string_view to) {
    auto a = doc.find(from), b = doc.find(to, a);
    EXPECT_NE(a, std::string::npos);
    return doc.substr(a, b - a);
  };
  // An administrator route with an id and a body: either credential, every guard, the id
  // and the body; the operation's own 404 stays as written, its body the frame's envelope
  // where the file names none (on one line or in a block); "no body" said as such stays.
  const std::string envelope = R"(content: {application/json: {schema: {$ref: "#/components/schemas/ApiResponse"}}})";
  EXPECT_EQ(section("    put:", "    # a comment"),
            "    put:\n" + kSignedIn + "      requestBody:\n        content:\n          application/json:\n            schema: {type: "
            "object}\n      responses:\n        \"200\": {description: OK}\n        \"404\": {description: 'thing not "
            "found', " + envelope + "}\n        \"410\": {description: 'gone; no body', content: {}}\n        \"502\":\n"
            "          description: agent failed\n          " + envelope + "\n" +
                ref(401, "Unauthorized") + ref(403, "Forbidden") + ref(429, "TooManyRequests") +
                ref(503, "Maintenance") + ref(409, "Busy") + ref(400, "BadRequest") + "\n");
  // No route for the GET of that path: left as written.
  EXPECT_EQ(section("    get:\n      responses:\n        \"200\": {description: OK}\n\n", "  /things:"),
            "    get:\n      responses:\n        \"200\": {description: OK}\n\n");
  // A signed-in route without parameters, and one the maintenance guard lets through (where
  // 503 is only the pool's).
  EXPECT_EQ(section("  /things:", "  /auth/me:"), "  /things:\n    get:\n" + kSignedIn + "      responses:\n        \"200\": "
                                                  "{description: OK}\n" +
                                                      ref(401, "Unauthorized") + ref(429, "TooManyRequests") +
                                                      ref(503, "Maintenance"));
  EXPECT_EQ(section("  /auth/me:", "  /auth/login:"), "  /auth/me:\n    get:\n" + kSignedIn + "      responses:\n        \"200\": "
                                               "{description: OK}\n" +
                                                   ref(401, "Unauthorized") + ref(429, "TooManyRequests") +
                                                   ref(503, "Overloaded"));
  // A route of every method covers each operation of its path.
  auto ext = section("  /ext/", "components:");
  auto count = [&](const std::string& line) {
    int n = 0;
    for (auto at = ext.find(line); at != std::string::npos; at = ext.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(ref(401, "Unauthorized")), 2) << ext;
  EXPECT_EQ(count(ref(404, "NotFound")), 2) << ext;
  EXPECT_EQ(count(kSignedIn), 2) << ext;
  // Public routes take no credentials: an operation's own "security" stays as written; their
  // address may be at its bound of requests (429), their database connection may still not be
  // free in time (503 "busy").
  EXPECT_EQ(section("  /auth/login:", "  /auth/password-policy:"),
            "  /auth/login:\n    post:\n      security: []\n      responses:\n        \"200\": {description: OK}\n" +
                ref(429, "TooManyRequests") + ref(503, "Overloaded"));
  EXPECT_EQ(section("  /auth/password-policy:", "  /ext/"),
            "  /auth/password-policy:\n    get:\n      security: []\n      responses:\n        \"200\": {description: "
            "OK}\n" +
                ref(429, "TooManyRequests") + ref(503, "Overloaded"));

  // Control: with no routes the document is served as carried.
  EXPECT_EQ(servedDocument(kDoc, {}), kDoc);
}

TEST(ServedDocument, FrameAnswersFollowTheChain) {
  struct Case {
    TableRow row;
    bool body;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {{"GET", "/setup/status", Chain::Public}, false, {429, 503}},
      {{"POST", "/setup/complete", Chain::Setup}, true, {403, 503, 400}},
      {{"GET", "/health-like", Chain::Public}, false, {429, 503}},
      {{"GET", "/reseller/me", Chain::Reseller}, false, {401, 403, 429, 503}},
      {{"GET", "/auth/webhooks", Chain::Webhook}, false, {401, 403, 429, 503}},
      // a write may meet a key another request claims
      {{"POST", "/sites", Chain::SignedIn}, true, {401, 429, 503, 409, 400, 404}},
      // the customer twin looks up the caller's customer record
      {{"GET", "/sites", Chain::SignedIn}, false, {401, 429, 503, 404}},
      {{"GET", "/logos/:filename", Chain::SignedIn}, false, {401, 429, 503, 404}},
      {{"DELETE", "/admin/sites/:id", Chain::Admin}, false, {401, 403, 429, 503, 400, 404}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    for (const auto& a : frameAnswers(c.row, c.body)) got.push_back(a.status);
    EXPECT_EQ(got, c.statuses) << c.row.method << " " << c.row.pattern;
  }
}

}  // namespace
}  // namespace hd::app
