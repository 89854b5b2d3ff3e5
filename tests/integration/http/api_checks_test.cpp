// The served API description read by validators others wrote (tests/tooling: js-yaml,
// swagger-parser, ajv; installed by scripts/test), and the answers every suite received held
// against it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/router.hpp"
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
  if (!std::filesystem::exists(tooling + "/node_modules/ajv"))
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
  auto r = runValidator("validate_document.js", "'" + file + "'");
  EXPECT_EQ(r.rc, 0) << r.output;
  std::filesystem::remove(file);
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
