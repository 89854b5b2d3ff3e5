// The assembled frame over loopback: buildRouter with the CORS origins from the database,
// the documentation routes and their coverage, and bad input through the real engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>
#include <thread>

#include <pqxx/pqxx>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "db/connect.hpp"
#include "handlers/swagger/swagger.hpp"
#include "http/middleware.hpp"
#include "support/answer_log.hpp"
#include "support/security_policy.hpp"
#include "app/router.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "support/test_env.hpp"

namespace hd::http {
namespace {

using namespace std::chrono_literals;

// Runs the router built by buildRouter, for the most part behind a real server on loopback, and
// holds the embedded API description against its routes. Frame starts the server on its own thread
// and ends it after the test; FrameDB adds a scratch database for the origins read from settings.
// The description checks read the document as lines, by indentation and regular expressions, so
// they depend on its two-space layout. headerValue finds a field whatever its case and returns the
// value as sent, or an empty string if the field is absent.
std::string headerValue(const std::string& raw, const std::string& name) {
  std::string lowerRaw = raw, lowerName = name + ":";
  for (auto& c : lowerRaw) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The line break in front keeps the name from matching inside another field's name or value.
  // Lower-casing does not change the length, so the position also holds in the raw text.
  auto pos = lowerRaw.find("\r\n" + lowerName);
  if (pos == std::string::npos) return {};
  pos += 2 + lowerName.size();
  auto end = raw.find("\r\n", pos);
  auto v = raw.substr(pos, end - pos);
  return v.substr(v.find_first_not_of(' '));
}

// A server on loopback running an engine made by buildRouter.
class Frame : public ::testing::Test {
 protected:
  // Builds the router without a database and serves it on a port the system picks (port 0), which
  // port() then reports. A failed ASSERT leaves only this function, so the test body would still
  // go on.
  void start(const Config& cfg) {
    auto r = app::buildRouter(cfg, db::DB(nullptr));
    ASSERT_TRUE(r) << r.error().msg;
    engine = *r;
    // A route that fails, to see recovery through the real engine.
    engine->GET("/api/v1/boom", [](Context&) { throw std::runtime_error("boom"); });
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    // Has to fill in the options before they are handed to the Server on the next line.
    useBodyRules(o, engine);
    // The handler holds its own share of the engine, so the engine lives as long as the handler
    // does.
    server = std::make_unique<Server>(o, [e = engine](Request& q, ResponseWriter& w) { test::serveRecorded(*e, q, w); });
    // Listening before the thread starts means the port is settled by the time start() returns.
    ASSERT_TRUE(server->listen());
    thread = std::thread([this] { EXPECT_TRUE(server->serve()); });
  }
  // Tests that never call start() have no server to stop. Otherwise shutdown comes first, since
  // the thread ends only when serve() returns. Clearing the sink keeps one test's log capture from
  // receiving the next one's lines.
  void TearDown() override {
    if (server) {
      (void)server->shutdown(2s);
      thread.join();
    }
    log::setSink({});
  }
  unsigned short port() const { return server->port(); }

  // Also used without a server, by the tests that only ask for its routes.
  std::shared_ptr<Engine> engine;
  std::unique_ptr<Server> server;
  std::thread thread;
};

// The base URL cannot be left out: buildRouter refuses a configuration that yields no usable CORS
// origin.
Config plainConfig() {
  Config c;
  c.PanelBaseURL = "http://localhost:3000";
  return c;
}

TEST_F(Frame, DocumentationRoutes) {
  start(plainConfig());
  auto doc = test::httpRequest(port(), "GET", "/api/docs/openapi.yaml");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(headerValue(doc.headers, "Content-Type"), "application/yaml; charset=utf-8");
  // The carried document, with only the frame's answers and the chains' credentials added
  // to its operations, and the envelope as the body of error answers listed without one.
  {
    // Both texts are read in step: `want` is the next carried line still to be met, `got` the
    // served line at hand.
    std::istringstream carried{std::string(embedded::kOpenAPIDocument)}, served{doc.body};
    const std::string envelope = R"(content: {application/json: {schema: {$ref: "#/components/schemas/ApiResponse"}}})";
    // The three whole lines that may be added, each tied to its depth: an answer reference at 8
    // spaces, the credentials at 6 and the envelope at 10.
    std::regex added(
        R"re( {8}"\d{3}": \{\$ref: "#/components/responses/\w+"\}| {6}security: (\[\]|\[\{bearerAuth: \[\]\}, \{apiKeyAuth: \[\]\}\]))re"
        R"re(| {10}content: \{application/json: \{schema: \{\$ref: "#/components/schemas/ApiResponse"\}\}\})re");
    std::string want, got;
    bool more = static_cast<bool>(std::getline(carried, want));
    int extra = 0;
    while (std::getline(served, got)) {
      // A carried line is met by itself or by itself with the envelope put in before its last
      // brace: "{description: x}" may be served as "{description: x, content: ...}".
      if (more && (got == want || (want.ends_with("}") && got == want.substr(0, want.size() - 1) + ", " + envelope + "}"))) {
        // Moves on only after a match, so a carried line that is dropped or out of order holds up
        // everything after it.
        more = static_cast<bool>(std::getline(carried, want));
      } else {
        EXPECT_TRUE(std::regex_match(got, added)) << got;
        // Counts whole added lines only, not envelopes put into a carried line.
        ++extra;
      }
    }
    EXPECT_FALSE(more) << "the carried line \"" << want << "\" is not served";
    // Fails if the document is served with no line added, which the comparison above would accept.
    EXPECT_GT(extra, 0);
  }
  EXPECT_EQ(headerValue(doc.headers, "Content-Security-Policy"), test::kExpectedDocsCSP);

  auto page = test::httpRequest(port(), "GET", "/api/docs");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(headerValue(page.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, std::string(handlers::kSwaggerPage));
  EXPECT_NE(page.body.find("https://cdn.jsdelivr.net/npm/swagger-ui-dist@5/swagger-ui-bundle.js"), std::string::npos);

  auto health = test::httpRequest(port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(headerValue(health.headers, "Content-Security-Policy"), test::kExpectedStrictCSP);
  // A wrong method on an existing path is answered like an unknown path, with 404 and not 405.
  EXPECT_EQ(test::httpRequest(port(), "POST", "/api/docs").status, 404);
  EXPECT_EQ(test::httpRequest(port(), "POST", "/api/docs/openapi.yaml").status, 404);
}

// Declared ahead of its definition because the next test already calls it.
std::set<std::pair<std::string, std::string>> describedOperations();

// Every operation the document describes is served by a route of the same method.
TEST_F(Frame, EveryDocumentedPathIsRouted) {
  // No server is needed: the engine is asked directly whether a route matches.
  auto built = app::buildRouter(plainConfig(), db::DB(nullptr));
  ASSERT_TRUE(built);
  engine = *built;
  int checked = 0;
  for (const auto& [method, path] : describedOperations()) {
    // Any value will do for a parameter: "/sites/{}" is looked up as "/sites/1".
    auto concrete = std::regex_replace(path, std::regex(R"(\{\})"), "1");
    EXPECT_TRUE(engine->Match(method, concrete)) << method << " " << concrete;
    ++checked;
  }
  // Without this the test would pass if the document's lines were no longer recognised and the set
  // came back empty.
  EXPECT_GT(checked, 0);
}

// The operations the document describes, as (method, path below the root) with every path
// parameter written "{}"; the paths of the document are below "/api/v1" unless a path names
// its own server.
std::set<std::pair<std::string, std::string>> describedOperations() {
  std::istringstream in{std::string(embedded::kOpenAPIDocument)};
  std::set<std::pair<std::string, std::string>> out;
  std::string line, path, base;
  bool inPaths = false;
  // Depth tells the lines apart: a path stands at 2 spaces, a method at 4 and a server entry at 6.
  std::regex pathLine(R"(^  (/[^:]*):\s*$)"), methodLine(R"(^    (get|post|put|patch|delete|head|options):\s*$)"),
      serverLine(R"(^      - url: (\S+)\s*$)"), param(R"(\{[^}]+\})");
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.rfind("paths:", 0) == 0) {
      inPaths = true;
      continue;
    }
    if (!inPaths) continue;
    // The next top-level key ends the section; blank lines and comments in the first column do
    // not.
    if (!line.empty() && line[0] != ' ' && line[0] != '#') break;
    if (std::regex_match(line, m, pathLine)) {
      path = std::regex_replace(m[1].str(), param, "{}");
      // Set back for each path, so a server named by one path does not carry over to the next.
      base = "/api/v1";
    } else if (std::regex_match(line, m, serverLine)) {
      // "/" becomes nothing, as the path brings its own slash: "/health" and not "//health". The
      // base applies to methods read after it, so a path must name its server above its methods.
      base = m[1].str() == "/" ? "" : m[1].str();
    } else if (std::regex_match(line, m, methodLine)) {
      std::string method = m[1].str();
      for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.insert({method, base + path});
    }
  }
  return out;
}

// The served routes of the API (below "/api/v1", and "/health") that the document does not
// describe, as "METHOD pattern". A route with a catch-all segment ("*path", the extension
// proxy registered for every method) is described by any operation of its path.
std::vector<std::string> undescribedRoutes(const Engine& engine) {
  const auto described = describedOperations();
  std::set<std::string> describedPaths;
  for (const auto& [method, path] : described) describedPaths.insert(path);
  // Brings the router's form into the document's: ":id" and "*path" both become "{}".
  std::regex param(R"([:*][^/]+)");
  std::vector<std::string> missing;
  for (const auto& [method, pattern] : engine.Routes()) {
    if (pattern != "/health" && !pattern.starts_with("/api/v1/")) continue;
    const std::string path = std::regex_replace(pattern, param, "{}");
    // A catch-all needs only its path described; any other route must also match in method.
    const bool isDescribed = pattern.find('*') != std::string::npos ? describedPaths.contains(path)
                                                                    : described.contains({method, path});
    if (!isDescribed) missing.push_back(method + " " + pattern);
  }
  return missing;
}

// Every route the router serves is described, and the check itself notices a route added
// without its description.
TEST_F(Frame, EveryServedRouteIsDescribed) {
  auto built = app::buildRouter(plainConfig(), db::DB(nullptr));
  ASSERT_TRUE(built);
  engine = *built;
  // Counted so that an engine without API routes cannot pass for a fully described one.
  std::size_t served = 0;
  for (const auto& [method, pattern] : engine->Routes())
    if (pattern.starts_with("/api/v1/")) ++served;
  EXPECT_GT(served, 0u);
  for (const auto& r : undescribedRoutes(*engine)) ADD_FAILURE() << r << " is served but not described";

  // Added after the real check, so it is not reported there. The exact comparison then shows that
  // this route, and no other, is found.
  engine->POST("/api/v1/admin/undescribed-probe/:id", [](Context&) {});
  EXPECT_EQ(undescribedRoutes(*engine), std::vector<std::string>{"POST /api/v1/admin/undescribed-probe/:id"});
}

// Every JSON request body names its keys: an inline schema, or the component it refers to
// (directly or as the items of a list), has "properties"; a bare object or a map of any keys
// tells the caller nothing to send.
TEST(APIDocument, EveryJSONRequestBodyNamesItsKeys) {
  std::istringstream in{std::string(embedded::kOpenAPIDocument)};
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Gives npos, the largest number, for a blank line, so blank lines are sorted out before depths
  // are compared.
  auto indent = [](const std::string& l) { return l.find_first_not_of(' '); };
  auto blank = [](const std::string& l) { return l.find_first_not_of(' ') == std::string::npos; };

  // Components of components/schemas with their keys, and the ones that are lists of another.
  std::set<std::string> keyed;
  // From a list component to the component of its items, by which a body that refers to the list
  // is judged.
  std::map<std::string, std::string> listOf;
  std::regex refIn(R"re(\$ref: ["']#/components/schemas/(\w+)["'])re"), nameLine(R"(^    (\w+):\s*$)");
  std::smatch m;
  bool inSchemas = false;
  std::string current;
  for (const auto& l : lines) {
    // A top-level line always closes the section, and a line at 2 spaces decides anew whether it
    // is the schemas that follow.
    if (!blank(l) && indent(l) == 0) inSchemas = false;
    if (!blank(l) && indent(l) == 2) inSchemas = l == "  schemas:";
    if (!inSchemas) continue;
    if (std::regex_match(l, m, nameLine)) {
      current = m[1].str();
    } else if (!current.empty() && !blank(l) && indent(l) == 6) {
      // Only keys directly below the component count, hence position 6. A component made of allOf
      // or oneOf passes without a look at its parts.
      if (l.find("properties:") == 6 || l.find("allOf:") == 6 || l.find("oneOf:") == 6) keyed.insert(current);
      if (l.find("items:") == 6 && std::regex_search(l, m, refIn)) listOf[current] = m[1].str();
    }
  }
  // Follows one step from a list to its items; a list of lists is not followed further.
  auto hasKeys = [&](const std::string& name) {
    auto it = listOf.find(name);
    return keyed.contains(it == listOf.end() ? name : it->second);
  };

  std::string path;
  // npos means that no such block is open; otherwise this is the depth of the line that opened it.
  std::size_t bodyIndent = std::string::npos, jsonIndent = std::string::npos;
  int bodies = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.starts_with("  /")) path = l;
    if (blank(l)) continue;
    // A line no deeper than the opening one ends the block. This comes before the tests for new
    // blocks, so that the same line can close one and open the next.
    if (jsonIndent != std::string::npos && indent(l) <= jsonIndent) jsonIndent = std::string::npos;
    if (bodyIndent != std::string::npos && indent(l) <= bodyIndent) bodyIndent = std::string::npos;
    if (l.find("requestBody:") != std::string::npos) {
      bodyIndent = indent(l);
      continue;
    }
    if (bodyIndent == std::string::npos) continue;
    if (l.find("application/json:") != std::string::npos) {
      jsonIndent = indent(l);
      continue;
    }
    // Takes only the schema directly below "application/json:", two spaces deeper. Schemas nested
    // further down or under another media type are passed over.
    if (jsonIndent == std::string::npos || l.find("schema:") == std::string::npos || indent(l) != jsonIndent + 2) continue;
    ++bodies;
    bool named = false;
    // A reference on the schema's own line is judged by its component. With "items" on that line,
    // or no reference, the deeper lines that follow are searched instead.
    if (std::regex_search(l, m, refIn) && l.find("items") == std::string::npos) {
      named = hasKeys(m[1].str());
    } else {
      // inline ("properties:"), or a reference among its own lines (the schema, its items)
      for (std::size_t j = i + 1; j < lines.size() && (blank(lines[j]) || indent(lines[j]) > indent(l)); ++j) {
        if (lines[j].find("properties:") != std::string::npos) named = true;
        if (std::regex_search(lines[j], m, refIn) && hasKeys(m[1].str())) named = true;
      }
      // Covers a schema written on one line, which has no deeper lines to search.
      if (l.find("properties:") != std::string::npos) named = true;
    }
    EXPECT_TRUE(named) << path << " line " << i + 1 << ": a JSON request body without its keys";
  }
  // Guards against a layout change that would leave no body recognised and nothing checked.
  EXPECT_GT(bodies, 0);
}

// Every "$ref" of the document names a definition it holds: a dangling one breaks the whole
// rendered description, and merges of the document have dropped definitions before.
TEST(APIDocument, EveryReferenceIsDefined) {
  std::string doc(embedded::kOpenAPIDocument);
  std::istringstream in(doc);
  std::string line, kind;
  bool inComponents = false;
  std::set<std::string> defined;
  std::vector<std::string> refs;
  std::regex kindLine(R"(^  (\w+):\s*$)"), nameLine(R"(^    (\w+):\s*$)"),
      refLine(R"re(\$ref: "#/components/(\w+/\w+)")re");
  std::smatch m;
  while (std::getline(in, line)) {
    // Each top-level key decides anew whether the lines below it are definitions.
    if (!line.empty() && line[0] != ' ' && line[0] != '#') inComponents = line.rfind("components:", 0) == 0;
    // The kind at 2 spaces and the name at 4 join to the form used in references, such as
    // "schemas/ApiResponse".
    if (inComponents && std::regex_match(line, m, kindLine)) kind = m[1].str();
    else if (inComponents && std::regex_match(line, m, nameLine)) defined.insert(kind + "/" + m[1].str());
    // One line can hold several references. They are only collected here and compared after the
    // loop, because a definition may come later in the document than its use.
    for (auto it = std::sregex_iterator(line.begin(), line.end(), refLine); it != std::sregex_iterator(); ++it)
      refs.push_back((*it)[1].str());
  }
  ASSERT_FALSE(refs.empty());
  for (const auto& r : refs) EXPECT_TRUE(defined.contains(r)) << "#/components/" << r << " is not defined";
}

// The set-up and account routes are described, and no request body is a bare object: each
// names its keys (or says it is passed through as sent).
TEST(APIDocument, AccountRoutesAndEveryBodysKeysAreDescribed) {
  std::string doc(embedded::kOpenAPIDocument);
  // Looks for the whole path line at its depth, so the parameter names must match to the letter as
  // well.
  for (const char* path : {"/setup/status", "/setup/complete", "/auth/login", "/auth/logout", "/auth/me",
                           "/auth/forgot-password", "/auth/reset-password", "/auth/2fa/verify", "/auth/2fa/setup",
                           "/auth/2fa/confirm", "/auth/2fa/disable", "/auth/api-keys", "/auth/api-keys/{id}",
                           "/admin/impersonate/{user_id}", "/reseller/impersonate/{customer_id}", "/auth/return",
                           "/admin/audit-logs"})
    EXPECT_NE(doc.find(fmt::format("\n  {}:\n", path)), std::string::npos) << path;

  // Inside each "requestBody:" block, a schema of only "type: object" (inline or on its own
  // lines) names no key.
  std::istringstream in(doc);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto indent = [](const std::string& l) { return l.find_first_not_of(' '); };
  std::string path;
  std::size_t bodyIndent = std::string::npos;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.starts_with("  /")) path = l;
    if (l.find_first_not_of(' ') == std::string::npos) continue;
    // Closing is tested before opening, so a body that starts on the line ending another is not
    // missed.
    if (bodyIndent != std::string::npos && indent(l) <= bodyIndent) bodyIndent = std::string::npos;
    if (l.find("requestBody:") != std::string::npos) bodyIndent = indent(l);
    if (bodyIndent == std::string::npos) continue;
    bool bare = l.find("schema: {type: object}") != std::string::npos;
    // Written over two lines, the schema counts as bare until a key beside "type:" says otherwise.
    if (l.ends_with("schema:") && i + 1 < lines.size() && lines[i + 1].ends_with("type: object")) {
      bare = true;
      const auto sibling = indent(lines[i + 1]);
      // Ends at the first line less deep than "type:"; a blank line gives npos and so does not end
      // it. Only keys at exactly that depth count, not those of a nested object.
      // "additionalProperties:" is enough, as it says that the keys are free.
      for (std::size_t j = i + 2; j < lines.size() && indent(lines[j]) >= sibling; ++j)
        if (indent(lines[j]) == sibling &&
            (lines[j].find("properties:") != std::string::npos || lines[j].find("additionalProperties:") != std::string::npos))
          bare = false;
    }
    EXPECT_FALSE(bare) << path << " line " << i + 1 << ": a request body without its keys";
  }
}

TEST_F(Frame, BadInputNeverCrashesOrFails) {
  std::vector<std::string> lines;
  // Set before start(), so lines logged while the router is built are captured too.
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  start(plainConfig());
  // Bytes that are not UTF-8 in the path make it merely unknown (404), while an escape that cannot
  // be decoded is refused (400). The large body is never sent: the announced length of 20000000
  // alone must bring the 413.
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"invalid UTF-8 in path", "GET /api/v1/\xff\xfe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"encoded invalid UTF-8", "GET /api/v1/%ff%fe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"malformed escape", "GET /api/v1/%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400},
      {"invalid UTF-8 in headers",
       "GET /health HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: \xff\r\nOrigin: http://\xfe\r\nConnection: close\r\n\r\n", 403},
      {"body too large", "POST /api/v1/x HTTP/1.1\r\nHost: x\r\nContent-Length: 20000000\r\n\r\n", 413},
      {"panic", "GET /api/v1/boom HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 500},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = test::parseResponse(test::rawExchange(port(), tc.raw, 5s));
    EXPECT_EQ(r.status, tc.status);
  }
  // A new connection after all the cases, the throwing handler among them, shows that the server
  // still answers.
  auto after = test::httpRequest(port(), "GET", "/health");
  EXPECT_EQ(after.status, 200);
  // The parser also rejects text that is not valid UTF-8, so the odd bytes from the requests must
  // not reach the log as they came.
  for (const auto& l : lines) EXPECT_NO_THROW(boost::json::parse(l)) << l;  // log lines stay valid JSON
}

TEST_F(Frame, ClientAddressFromTheLocalProxy) {
  std::vector<std::string> lines;
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  ::unsetenv("TRUSTED_PROXIES");
  // Started only once TRUSTED_PROXIES is cleared, so the environment of the test run does not
  // decide the outcome.
  start(plainConfig());
  // The request comes from loopback with two forwarded addresses. The log must name the last one,
  // not the first, which whoever sent the original request could have written.
  test::httpRequest(port(), "GET", "/health", {}, {"X-Forwarded-For: 203.0.113.7, 198.51.100.2"});
  bool seen = false;
  for (const auto& l : lines)
    if (l.find("\"msg\":\"request\"") != std::string::npos) {
      EXPECT_NE(l.find("\"ip\":\"198.51.100.2\""), std::string::npos) << l;
      seen = true;
    }
  // Without this, a run that logged no request line at all would pass.
  EXPECT_TRUE(seen);
}

// Gives each test a scratch database of its own, and skips the test where no database server is
// set up.
class FrameDB : public Frame {
 protected:
  void SetUp() override {
    if (!test::haveTestDB()) GTEST_SKIP() << "no test database";
    // The name is kept before connecting, so TearDown drops the database even if the connection
    // fails.
    dbname = test::createScratchDB("frame");
    auto pool = db::connectDB(test::testDBConfig(dbname));
    ASSERT_TRUE(pool) << pool.error().msg;
    db = *pool;
  }
  // The order matters: the server stops, the pool is given up, and only then is the database
  // dropped, because PostgreSQL refuses to drop one that still has connections. After a skip the
  // name is empty and there is nothing to drop.
  void TearDown() override {
    Frame::TearDown();
    db.reset();
    if (!dbname.empty()) test::dropDB(dbname);
  }
  // Runs outside a transaction block, so the change takes effect at once and is visible to the
  // connection buildCORSOrigins uses.
  void exec(const std::string& sql) {
    auto lease = db->acquire();
    ASSERT_TRUE(lease);
    pqxx::nontransaction tx(**lease);
    tx.exec(sql);
  }
  std::string dbname;
  // Shares its name with the namespace. "db::DB" still works inside the class, because a name
  // before "::" is looked up without regard to variables.
  db::PoolPtr db;
};

TEST_F(FrameDB, CORSOriginsFromSettings) {
  // No settings table yet: the read fails and adds nothing.
  EXPECT_EQ(buildCORSOrigins("https://panel.example.com/", db), std::vector<std::string>{"https://panel.example.com"});

  // Created only now, as the check above needs the table to be missing.
  exec("CREATE TABLE panel_settings (id bigserial primary key, key text, value text)");
  // Trailing slashes go and the host is lower-cased, so a setting equal to the base URL is listed
  // once. A setting that is empty, only "/" or without a scheme adds nothing, and an empty base
  // URL leaves the setting alone.
  struct Case {
    std::string panelBaseURL, panelURL;
    std::vector<std::string> origins;
  } cases[] = {
      {"https://panel.example.com/", "https://panel.example.com", {"https://panel.example.com"}},
      {"https://panel.example.com", "https://Admin.Example.com//", {"https://panel.example.com", "https://admin.example.com"}},
      {"https://panel.example.com", "/", {"https://panel.example.com"}},
      {"https://panel.example.com", "", {"https://panel.example.com"}},
      {"https://panel.example.com", "admin.example.com", {"https://panel.example.com"}},
      {"", "https://admin.example.com", {"https://admin.example.com"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.panelBaseURL + " | " + tc.panelURL);
    exec("DELETE FROM panel_settings");
    {
      // The block returns this connection to the pool before buildCORSOrigins asks for one.
      auto lease = db->acquire();
      ASSERT_TRUE(lease);
      pqxx::nontransaction tx(**lease);
      tx.exec_params("INSERT INTO panel_settings (key, value) VALUES ('panel_url', $1)", tc.panelURL);
    }
    EXPECT_EQ(buildCORSOrigins(tc.panelBaseURL, db), tc.origins);
  }
}

// The base URL has no scheme and the new database has no settings table, so neither source yields
// an origin. buildRouter must then report an error and not go on with an empty list.
TEST_F(FrameDB, RefusesToStartWithoutUsableOrigin) {
  Config c = plainConfig();
  c.PanelBaseURL = "panel.example.com";
  auto r = app::buildRouter(c, db::DB(db));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("no usable CORS origin"), std::string::npos);
}

// Requests an attacker would send: each gets its answer (and only one, on a connection
// that then closes), and the server goes on serving.
TEST_F(Frame, HostileRequestsAreAnsweredAndTheServerLives) {
  start(plainConfig());
  // A valid request appended to most cases: had the server read on after refusing, this one would
  // bring a second answer.
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // The body is well-formed chunked data each time, so the coding's name alone decides the
  // outcome.
  auto chunkedPost = [](const std::string& coding) {
    return "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  };
  // The sizes lie clearly over the limits: 64 << 10 is 65536 bytes of field value, and the long
  // target is 9001 bytes with its slash, against 8192.
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"64 KiB field", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n", 431},
      {"1 MiB field", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"long bearer token",
       "GET /api/v1/auth/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(70000, 'a') + "\r\n\r\n",
       431},
      {"long X-Forwarded-For list",
       "GET /health HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + std::string(70000, '1') + "\r\n\r\n", 431},
      {"long trailer field",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: " +
           std::string(70000, 'a') + "\r\n\r\n" + next,
       431},
      {"target over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n" + next, 414},
      {"a million slashes", "GET " + std::string(1000000, '/') + " HTTP/1.1\r\nHost: x\r\n\r\n" + next, 414},
      {"coding gzip", chunkedPost("gzip") + next, 400},
      {"coding xchunked", chunkedPost("xchunked") + next, 400},
      {"chunked, then gzip", chunkedPost("chunked, gzip") + next, 400},
      {"gzip, then chunked", chunkedPost("gzip, chunked") + next, 400},
      {"two codings fields", "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
                             "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + next,
       400},
      {"coding and length",
       "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello" + next, 400},
      {"router refusal, then a pipelined request", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n" + next, 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto raw = test::rawExchange(port(), tc.raw, 5s);
    EXPECT_EQ(test::parseResponse(raw).status, tc.status) << raw.substr(0, 200);
    std::size_t answers = 0;
    // Counts the status lines in everything received until the connection ended.
    for (auto p = raw.find("HTTP/1.1 "); p != std::string::npos; p = raw.find("HTTP/1.1 ", p + 1)) ++answers;
    EXPECT_EQ(answers, 1u) << "the connection must close after the refusal";
  }
  EXPECT_EQ(test::httpRequest(port(), "GET", "/health").status, 200);
  // A valid chunked body is still read (the coding's name is case-insensitive).
  auto ok = test::parseResponse(test::rawExchange(
      port(), "POST /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 5s));
  // 404 is the router's answer to a POST on this path. A refused coding would have given 400, as
  // above.
  EXPECT_EQ(ok.status, 404);
}

}  // namespace
}  // namespace hd::http
