// Onboarding through the assembled routes: provisioning, the install script by install
// token only, the agent program by either token (ranges, conditional requests), tokens at
// rest, the scheme behind a trusted proxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json/serialize.hpp>

#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "http/static_files.hpp"
#include "integration/access/access_fixture.hpp"
#include "models/hosting.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test {
namespace {

using boost::json::object;
using boost::json::serialize;
namespace fs = std::filesystem;

// Fixture that plays the panel with an agent program on disk: a small temp file stands in for the
// program, and every log line written while a test runs is gathered in logs, so that a test can
// search it for tokens at the end.
class OnboardingAPI : public access::AccessTest {
 protected:
  void SetUp() override {
    access::AccessTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it touches the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db().exec("TRUNCATE servers RESTART IDENTITY CASCADE"));
    admin = tokenFor(addUser("admin"));
    binary = fs::temp_directory_path() / ("hd-agent-" + std::to_string(::getpid()));
    // The literal is split because a hex escape swallows all hex digits after it, and E is one.
    // The file is 4 + 1000 = 1004 bytes long, and the temporary stream closes at the end of the
    // statement, so it is complete on disk.
    std::ofstream(binary, std::ios::binary) << std::string("\x7f" "ELF") + std::string(1000, 'x');
    w->settings->setAgentBinaryPath(binary.string());
    // Background threads may log too, hence the lock. The sink captures this, so it must be unset
    // before the fixture dies.
    log::setSink([this](std::string_view line) {
      std::lock_guard lk(logMu);
      logs += line;
    });
  }
  void TearDown() override {
    // Waiting comes first: a task still running could log through the sink or read the file that
    // the next lines take away.
    backgroundPool().waitIdle();
    log::setSink(nullptr);
    fs::remove(binary);
    access::AccessTest::TearDown();
  }
  // Unlike callAs, this sends just the headers given, with no login of its own, and lets the test
  // choose the peer address, on which proxy trust depends.
  http::testing::Recorder raw(const std::string& target, http::Headers h = {}, const std::string& peer = "192.0.2.10",
                              const std::string& method = "GET", const std::string& body = {}) {
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return http::testing::serve(*engine, http::testing::makeRequest(method, target, std::move(h), body, peer));
  }
  std::string admin;
  fs::path binary;
  std::mutex logMu;
  std::string logs;
};

TEST_F(OnboardingAPI, ProvisionScriptAndBinary) {
  auto r = callAs(admin, "POST", "/api/v1/admin/settings/servers/provision",
                  serialize(object{{"name", "db\"1$(x)"}, {"hostname", "db1.example"}, {"port", 8443}}));
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.message(), "Server provisioniert — One-Liner auf dem Zielserver ausführen");
  const auto& d = r.data().as_object();
  const std::string agentToken(d.at("agent_token").as_string()), installToken(d.at("install_token").as_string());
  EXPECT_EQ(agentToken.size(), 64u);
  EXPECT_EQ(installToken.size(), 64u);
  EXPECT_EQ(d.at("agent_url"), "https://db1.example:8443");
  EXPECT_EQ(d.at("roles"), "standalone");
  EXPECT_TRUE(std::string(d.at("install_url").as_string()).starts_with("http://"));
  EXPECT_TRUE(std::string(d.at("install_url").as_string()).ends_with("/api/v1/agent-install/" + installToken));

  // Neither token is stored in the clear, nor logged.
  auto row = db().find<models::Server>(d.at("server_id").to_number<std::uint64_t>()).value();
  EXPECT_EQ(row.InstallToken, crypto::sha256Hex(installToken));
  EXPECT_NE(row.AgentToken, agentToken);
  EXPECT_EQ(row.AgentTLSFingerprint, "");
  EXPECT_TRUE(row.Active);

  auto script = raw("/api/v1/agent-install/" + installToken, {{"Host", "panel.example"}});
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.header("Content-Type"), "text/x-shellscript; charset=utf-8");
  // Bash sees db\"1\$(x) between double quotes: the escaped quote does not end the string and the
  // escaped dollar starts no command substitution.
  EXPECT_NE(script.body.find("SERVER_NAME=\"db\\\"1\\$(x)\""), std::string::npos);
  EXPECT_NE(script.body.find("AGENT_PORT=\"50000\""), std::string::npos);
  EXPECT_NE(script.body.find("AGENT_TOKEN=\"" + agentToken + "\""), std::string::npos);
  EXPECT_NE(script.body.find("PANEL_URL=\"http://panel.example\""), std::string::npos);

  // The agent token opens the binary but not the script. The refusal is itself a script, because
  // the one-liner pipes whatever arrives into bash, which then prints the error and exits with 1.
  for (const auto& bad : {agentToken, std::string("nope")}) {
    auto no = raw("/api/v1/agent-install/" + bad);
    EXPECT_EQ(no.status, 404);
    EXPECT_EQ(no.body, "#!/bin/bash\necho 'ERROR: Invalid or expired install token.'\nexit 1\n");
    EXPECT_EQ(no.header("Content-Type"), "text/plain; charset=utf-8");
  }

  for (const auto& tok : {installToken, agentToken}) {
    auto bin = raw("/api/v1/agent-install/" + tok + "/binary");
    ASSERT_EQ(bin.status, 200);
    EXPECT_EQ(bin.body.size(), 1004u);
    EXPECT_EQ(bin.header("Content-Type"), "application/octet-stream");
    auto lm = bin.header("Last-Modified").value_or("");
    ASSERT_FALSE(lm.empty());
    // Both ends of a byte range count, so 0-3 is four bytes, exactly the file's magic.
    auto part = raw("/api/v1/agent-install/" + tok + "/binary", {{"Range", "bytes=0-3"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, std::string("\x7f" "ELF"));
    EXPECT_EQ(part.header("Content-Range"), "bytes 0-3/1004");
    auto same = raw("/api/v1/agent-install/" + tok + "/binary", {{"If-Modified-Since", lm}});
    EXPECT_EQ(same.status, 304);
    EXPECT_TRUE(same.body.empty());
  }
  EXPECT_EQ(raw("/api/v1/agent-install/nope/binary").status, 404);

  // A valid token does not help once the file is gone: the answer is 404, as for an unknown token.
  fs::remove(binary);
  EXPECT_EQ(raw("/api/v1/agent-install/" + installToken + "/binary").status, 404);

  // Lines logged by late tasks must be in before the search, otherwise a leaked token could go
  // unnoticed.
  backgroundPool().waitIdle();
  std::lock_guard lk(logMu);
  EXPECT_EQ(logs.find(agentToken), std::string::npos);
  EXPECT_EQ(logs.find(installToken), std::string::npos);
}

// "https" only from a trusted proxy's header; the Host header's quote stays inside the
// one-liner's single quoted word.
TEST_F(OnboardingAPI, SchemeAndHostInTheCommand) {
  struct Case {
    std::string peer;
    std::string proto;
    std::string scheme;
  };
  // The same header gives https from the loopback peer and http from the other one; without the
  // header, loopback gets http as well.
  for (const auto& c : {Case{"127.0.0.1", "https", "https"}, Case{"127.0.0.1", "", "http"},
                        Case{"192.0.2.50", "https", "http"}}) {
    SCOPED_TRACE(c.peer + " " + c.proto);
    http::Headers h{{"Authorization", "Bearer " + admin}, {"Host", "pan'el.example"}};
    if (!c.proto.empty()) h.push_back({"X-Forwarded-Proto", c.proto});
    auto rec = raw("/api/v1/admin/settings/servers/provision", h, c.peer, "POST",
                   serialize(object{{"name", "n"}, {"hostname", "h.example"}}));
    ASSERT_EQ(rec.status, 201) << rec.body;
    auto v = boost::json::parse(rec.body).as_object().at("data").as_object();
    const std::string url(v.at("install_url").as_string());
    EXPECT_TRUE(url.starts_with(c.scheme + "://pan'el.example/api/v1/agent-install/")) << url;
    // Inside single quotes bash knows no escape, so the host's quote becomes '\'': close the word,
    // add a literal quote, open it again.
    EXPECT_EQ(std::string(v.at("one_liner").as_string()), "curl -sL '" + c.scheme + "://pan'\\''el.example/api/v1/agent-install/" +
                                     std::string(v.at("install_token").as_string()) + "' | sudo bash");
  }
}

TEST(HTTPDates, RoundTrip) {
  EXPECT_EQ(http::formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // Only the fixed-length form parses. An empty string, the older form with the full weekday name
  // and an unknown month all give -1.
  for (auto bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT"})
    EXPECT_EQ(http::parseHTTPDate(bad), -1) << bad;
}

}  // namespace
}  // namespace hd::test
