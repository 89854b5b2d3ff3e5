// The served API description read by validators and linters others wrote (tests/tooling:
// js-yaml, swagger-parser, ajv; Redocly CLI, Spectral, openapi-typescript; installed by
// scripts/test), and the answers every suite received held against it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <yaml-cpp/yaml.h>

#include "app/guard_chains.hpp"
#include "app/router.hpp"
#include "app/wiring.hpp"
#include "support/test_env.hpp"
#include "unit/http/recorder.hpp"

namespace hd {
namespace {

std::string servedDocumentText() {
  Config cfg;
  cfg.PanelBaseURL = "http://localhost:3000";
  auto built = app::buildRouter(cfg, db::DB(nullptr));
  EXPECT_TRUE(built);
  if (!built) return {};
  auto rec = http::testing::serve(**built, http::testing::makeRequest("GET", "/api/docs/openapi.yaml"));
  EXPECT_EQ(rec.status, 200);
  return rec.body;
}

// The served document in a file of its own, for the tools.
std::string writeDocumentFile(const std::string& text) {
  auto file = (std::filesystem::temp_directory_path() / ("served-openapi-" + std::to_string(getpid()) + ".yaml")).string();
  std::ofstream(file) << text;
  return file;
}

struct ValidatorRun {
  int rc;
  std::string output;
};

// A node script of tests/tooling with `args`, its output together.
ValidatorRun runValidator(const std::string& script, const std::string& args) {
  const std::string tooling = std::string(test::sourceDir()) + "/tests/tooling";
  if (!std::filesystem::exists(tooling + "/node_modules/ajv") ||
      !std::filesystem::exists(tooling + "/node_modules/.bin/redocly"))
    return {-1, "the validators are not installed: scripts/test installs them (npm ci in tests/tooling)"};
  ValidatorRun r{0, {}};
  FILE* p = ::popen(("node '" + tooling + "/" + script + "' " + args + " 2>&1").c_str(), "r");
  if (!p) return {-1, "node could not be started"};
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int st = ::pclose(p);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(APIDocument, ValidatorsOfOthersAcceptTheServedDocument) {
  auto file = writeDocumentFile(servedDocumentText());
  for (const char* script : {"validate_document.js", "lint_document.js"}) {
    auto r = runValidator(script, "'" + file + "'");
    EXPECT_EQ(r.rc, 0) << script << ":\n" << r.output;
  }
  std::filesystem::remove(file);
}

// The rows of the route table buildRouter registers.
std::vector<app::TableRow> routeTableRows() {
  Config cfg;
  cfg.PanelBaseURL = "http://localhost:3000";
  auto w = app::buildWiring(cfg, db::DB(nullptr));
  EXPECT_TRUE(w);
  if (!w) return {};
  http::Engine engine;
  app::RouteTable table(engine.Group("/api/v1"), app::guardChains(cfg.JWTSecret, db::DB(nullptr)));
  app::registerRouteTable(table, **w);
  return table.rows();
}

// "/sites/:id" and "/sites/{id}" both become "/sites/{}".
std::string checksShape(const std::string& path) {
  std::string out;
  for (std::size_t at = 0; at < path.size();) {
    auto end = path.find('/', at + 1);
    auto seg = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    out += seg.size() > 1 && (seg[1] == ':' || seg[1] == '*' || seg[1] == '{') ? "/{}" : seg;
    at = end == std::string::npos ? path.size() : end;
  }
  return out;
}

// `n[key]`, or an undefined node when `n` is no map or lacks the key (yaml-cpp throws when a
// missing key is indexed further).
YAML::Node checksAt(const YAML::Node& n, const std::string& key) {
  if (!n.IsDefined() || !n.IsMap() || !n[key]) return YAML::Node(YAML::NodeType::Undefined);
  return n[key];
}

// A "$ref" into the document followed to its definition.
YAML::Node checksDeref(const YAML::Node& doc, YAML::Node n) {
  for (int i = 0; i < 8 && checksAt(n, "$ref").IsDefined(); ++i) {
    auto ref = n["$ref"].as<std::string>();  // "#/components/<kind>/<name>"
    auto slash = ref.rfind('/'), kindEnd = ref.rfind('/', slash - 1);
    n = checksAt(checksAt(checksAt(doc, "components"), ref.substr(kindEnd + 1, slash - kindEnd - 1)),
                 ref.substr(slash + 1));
  }
  return n;
}

// Whether a schema (its references followed a few levels deep) is or holds a page of a list.
bool checksHoldsPage(const YAML::Node& doc, const YAML::Node& n, int depth = 0) {
  if (depth > 6 || !n.IsDefined()) return false;
  if (checksAt(n, "$ref").IsDefined()) {
    if (n["$ref"].as<std::string>() == "#/components/schemas/PaginatedData") return true;
    return checksHoldsPage(doc, checksDeref(doc, n), depth + 1);
  }
  if (n.IsMap()) {
    for (const auto& kv : n)
      if (kv.first.as<std::string>() != "items" && checksHoldsPage(doc, kv.second, depth)) return true;
  } else if (n.IsSequence()) {
    for (const auto& v : n)
      if (checksHoldsPage(doc, v, depth)) return true;
  }
  return false;
}

// Which credentials an operation takes follows its route's guard chain: the chains that
// authenticate take a session token or an API key, the others nothing. A list described
// as paged names the parameters that choose the page. Every error answer an operation of the
// route table lists says what its body is (an empty content: none).
TEST(APIDocument, OperationsListTheirCredentialsAndPageParameters) {
  const YAML::Node doc = YAML::Load(servedDocumentText());
  std::map<std::pair<std::string, std::string>, YAML::Node> ops;  // (method, shape) -> operation
  std::map<std::pair<std::string, std::string>, YAML::Node> shared;  // the path's own parameters
  for (const auto& item : doc["paths"]) {
    if (checksAt(item.second, "servers").IsDefined()) continue;  // outside "/api/v1"
    const auto shape = checksShape(item.first.as<std::string>());
    for (const auto& op : item.second)
      if (checksAt(op.second, "responses").IsDefined()) {
        ops[{op.first.as<std::string>(), shape}] = op.second;
        shared[{op.first.as<std::string>(), shape}] = checksAt(item.second, "parameters");
      }
  }

  std::size_t keyed = 0, open = 0;
  for (const auto& row : routeTableRows()) {
    std::string method = row.method;
    for (auto& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool authenticates = row.chain != app::Chain::Public && row.chain != app::Chain::Setup;
    for (const auto& [key, op] : ops) {
      if (key.second != checksShape(row.pattern) || (method != "any" && key.first != method)) continue;
      const std::string where = key.first + " " + row.pattern;
      const auto security = checksAt(op, "security");
      ASSERT_TRUE(security.IsSequence()) << where << ": no security of its own";
      if (!authenticates) {
        EXPECT_EQ(security.size(), 0u) << where << ": public, yet asks for credentials";
        ++open;
        continue;
      }
      std::set<std::string> schemes;
      for (const auto& alternative : security) {
        EXPECT_EQ(alternative.size(), 1u) << where << ": each credential is enough alone";
        for (const auto& s : alternative) schemes.insert(s.first.as<std::string>());
      }
      EXPECT_EQ(schemes, (std::set<std::string>{"apiKeyAuth", "bearerAuth"})) << where;
      ++keyed;
    }
    for (const auto& [key, op] : ops) {
      if (key.second != checksShape(row.pattern) || (method != "any" && key.first != method)) continue;
      for (const auto& r : checksAt(op, "responses")) {
        const auto status = r.first.as<std::string>();
        if (status[0] != '4' && status[0] != '5') continue;
        EXPECT_TRUE(checksAt(checksDeref(doc, r.second), "content").IsMap())
            << key.first << " " << row.pattern << " " << status << ": its body is not described";
      }
    }
  }
  EXPECT_GT(keyed, 0u);
  EXPECT_GT(open, 0u);

  std::size_t paged = 0;
  for (const auto& [key, op] : ops) {
    const auto ok = checksDeref(doc, checksAt(checksAt(op, "responses"), "200"));
    if (!checksHoldsPage(doc, checksAt(checksAt(checksAt(ok, "content"), "application/json"), "schema"))) continue;
    std::set<std::string> query;
    for (const auto& list : {shared.at(key), checksAt(op, "parameters")})
      for (const auto& p : list.IsSequence() ? list : YAML::Node(YAML::NodeType::Sequence))
        if (auto d = checksDeref(doc, p); checksAt(d, "in").IsDefined() && d["in"].as<std::string>() == "query")
          query.insert(d["name"].as<std::string>());
    EXPECT_TRUE(query.contains("page") && query.contains("per_page"))
        << key.first << " " << key.second << ": answers a page but names no page and per_page";
    ++paged;
  }
  EXPECT_GT(paged, 0u);
}

// Runs after every other suite of a ctest run (tests/suite_tests.cmake): each answer they
// received must have its status listed on its operation and match the listed body.
TEST(APIConformance, RecordedAnswersMatchTheDescription) {
  const char* dir = std::getenv("HOSTDECK_API_ANSWERS");
  if (!dir || !std::filesystem::is_directory(dir)) GTEST_SKIP() << "no recorded answers (ctest records them)";
  auto file = writeDocumentFile(servedDocumentText());
  auto r = runValidator("check_answers.js", "'" + file + "' '" + dir + "'");
  EXPECT_EQ(r.rc, 0) << r.output;
  std::printf("%s", r.output.c_str());  // the last line counts the answers
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace hd
