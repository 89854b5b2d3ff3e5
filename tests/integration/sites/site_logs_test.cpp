// Site logs and system logs through the router: parameter tables, the streamed download
// (headers copied, body whole, agent status mirrored, a caller who leaves ends the agent's
// transfer), tenants, and the "panel" fallback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "http/server.hpp"
#include "integration/sites/site_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

using SiteLogs = SiteTest;

// Each row of the table is sent as the site's owner. A rejected query must leave the agent's
// request count unchanged, while an accepted one must add exactly one request carrying the
// resolved values.
TEST_F(SiteLogs, TailAndRotationParameters) {
  auto t = addTenant();
  auto s = addSite(t, "logs.example");
  const auto tail = fmt::format("/api/v1/sites/{}/logs", s.ID);
  const auto agentTail = "/api/v1/logs/" + s.LinuxUsername;
  struct Case {
    std::string query;
    int status;
    const char* error;
    const char* lines;  // "lines" the agent got
  };
  // An empty "lines" counts as missing and falls back to 200, whereas an empty "type" is an error.
  // The upper bound is inclusive: 2000 is passed on and 2001 is refused, not clamped.
  const Case cases[] = {
      {"", 200, nullptr, "200"},           {"?lines=", 200, nullptr, "200"},
      {"?lines=2000&type=error", 200, nullptr, "2000"},
      {"?type=", 400, "invalid_type", nullptr},  {"?type=debug", 400, "invalid_type", nullptr},
      {"?lines=0", 400, "invalid_lines", nullptr}, {"?lines=2001", 400, "invalid_lines", nullptr},
      {"?lines=abc", 400, "invalid_lines", nullptr},
  };
  for (const auto& tc : cases) {
    // The agent's record grows across the cases, so each one is measured against its own starting
    // count.
    const auto before = agent->requests("GET", agentTail).size();
    auto a = callAs(t.token, "GET", tail + tc.query);
    EXPECT_EQ(a.status, tc.status) << tc.query << a.raw;
    auto calls = agent->requests("GET", agentTail);
    if (tc.error) {
      EXPECT_EQ(a.error(), tc.error) << tc.query;
      EXPECT_EQ(calls.size(), before);
    } else {
      // Fatal, because calls.back() below is only valid, and only belongs to this case, when a new
      // request was recorded.
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back().queryValue("lines"), tc.lines);
      EXPECT_EQ(calls.back().queryValue("domain"), "logs.example");
      EXPECT_TRUE(a.data().at("lines").is_array());
    }
  }
  auto a = callAs(admin, "GET", fmt::format("/api/v1/admin/sites/{}/logs/rotation?type=error", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at(0).at("file"), "error.log");
  // A scripted reply answers one request. The agent's 500 reaches the caller as a 502 with a
  // general message, not as the agent's own text.
  agent->script("GET", agentTail + "/rotation", fake::Reply::error(500, "gone"));
  a = callAs(t.token, "GET", fmt::format("/api/v1/sites/{}/logs/rotation", s.ID));
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Agent-Fehler");
}

// Three callers try each of the three log routes: a foreign customer gets 404, as if the site did
// not exist, an owner whose package lacks the permission gets 403, and an administrator on the
// customer route fails for want of a customer row.
TEST_F(SiteLogs, TenantsPermissionAndServerZero) {
  auto owner = addTenant();
  auto other = addTenant();
  auto denied = addTenant([](models::Package& p) { p.PermAccessLogs = false; });
  auto s = addSite(owner, "owned-logs.example");
  auto ds = addSite(denied, "denied-logs.example");
  for (const char* sub : {"", "/rotation", "/download"}) {
    auto a = callAs(other.token, "GET", fmt::format("/api/v1/sites/{}/logs{}", s.ID, sub));
    EXPECT_EQ(a.status, 404) << sub << a.raw;
    EXPECT_EQ(a.error(), "not_found");
    a = callAs(denied.token, "GET", fmt::format("/api/v1/sites/{}/logs{}", ds.ID, sub));
    EXPECT_EQ(a.status, 403) << sub << a.raw;
    a = callAs(admin, "GET", fmt::format("/api/v1/sites/{}/logs{}", s.ID, sub));
    EXPECT_EQ(a.error(), "customer_not_found") << sub;
  }
  // Covers all nine requests above: access is decided before the agent is contacted.
  EXPECT_TRUE(agentCalls().empty());
  // Set directly in the row, since addSite always writes server 1. Even an administrator then gets
  // 503, because id 0 leads to no agent.
  ASSERT_TRUE(db().updateFields<models::Site>(s.ID, {{"server_id", std::uint64_t{0}}}));
  auto a = callAs(admin, "GET", fmt::format("/api/v1/admin/sites/{}/logs", s.ID));
  EXPECT_EQ(a.status, 503) << a.raw;
  EXPECT_EQ(a.error(), "no_agent");
  EXPECT_EQ(a.message(), "Kein Agent konfiguriert");
}

TEST_F(SiteLogs, DownloadStreamsThroughAndMirrorsTheAgentStatus) {
  auto t = addTenant();
  auto s = addSite(t, "big-logs.example");
  const auto agentPath = "/api/v1/logs/" + s.LinuxUsername + "/download";
  // 8,388,625 bytes: 128 full pieces of 64 KiB and a last one of 17 bytes, so a lost or padded
  // tail shows in the size check.
  const std::uint64_t size = 8 * 1024 * 1024 + 17;
  auto big = fake::Reply::generated(size, 64 * 1024, std::chrono::milliseconds(1), "text/x-log");
  // The file name differs from anything in the request, so finding it in the answer shows that the
  // agent's header was passed through.
  big.headers.emplace_back("Content-Disposition", "attachment; filename=\"access.log.2\"");
  agent->script("GET", agentPath, big);
  auto a = callAs(t.token, "GET", fmt::format("/api/v1/sites/{}/logs/download?file=2", s.ID));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.raw.size(), size);
  EXPECT_EQ(a.raw.substr(0, 12), "203.0.113.7 ");
  EXPECT_EQ(a.header("Content-Type"), "text/x-log");
  EXPECT_EQ(a.header("Content-Disposition"), "attachment; filename=\"access.log.2\"");
  auto calls = agent->requests("GET", agentPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].queryValue("file"), "2");
  // The request named no type, so "access" is the default filled in before the agent is called.
  EXPECT_EQ(calls[0].queryValue("type"), "access");

  a = callAs(admin, "GET", fmt::format("/api/v1/admin/sites/{}/logs/download?file=abc&type=error", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_NE(a.raw.find("[error]"), std::string::npos);
  // A "file" that isn't a number is dropped instead of refused; the agent gets no such parameter,
  // while type=error still takes effect.
  EXPECT_FALSE(agent->requests("GET", agentPath).back().queryValue("file").has_value());

  // The download keeps the agent's 404, unlike the rotation route, where an agent error becomes a
  // 502.
  agent->script("GET", agentPath, fake::Reply::error(404, "no such file"));
  a = callAs(admin, "GET", fmt::format("/api/v1/admin/sites/{}/logs/download?file=9", s.ID));
  EXPECT_EQ(a.status, 404) << a.raw;
  EXPECT_EQ(a.error(), "agent error");
  EXPECT_EQ(a.message(), "Agent-Fehler beim Download");
}

// Over loopback with the real server: the caller of a log far larger than it will ever take
// hangs up, after its first bytes (the agent sending steadily: past the part held in the
// spool the rest is streamed) or once its server was asked (the agent stalled between
// pieces, nothing sent yet). The download ends at once instead of pulling the rest.
TEST_F(SiteLogs, ACallerWhoLeavesMidDownloadEndsTheAgentTransfer) {
  using namespace std::chrono_literals;
  auto t = addTenant();
  auto s = addSite(t, "leaving.example");
  const auto agentPath = "/api/v1/logs/" + s.LinuxUsername + "/download";
  http::ServerOptions o;
  // Port 0 lets the system choose a free port; srv.port() supplies it to the client below.
  o.addr = "127.0.0.1:0";
  http::Server srv(o, [e = engine.get()](http::Request& q, http::ResponseWriter& wr) { e->Serve(q, wr); });
  // Listening before the thread starts means a client can connect at once, even if serve() has not
  // begun accepting.
  ASSERT_TRUE(srv.listen());
  std::thread serving([&] { (void)srv.serve(); });

  // Sends the request, reads until `want` bytes arrived (none: until the agent was asked),
  // then closes; the bytes read.
  auto readSomeAndLeave = [&](std::size_t want) {
    // Taken before connecting, so the wait below ends on this client's request and not on one from
    // an earlier case.
    const auto asked = agent->requests("GET", agentPath).size();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Limits each recv to ten seconds, so a server that sends nothing can't hang the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t got = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      auto req = fmt::format("GET /api/v1/sites/{}/logs/download HTTP/1.1\r\nHost: localhost\r\n"
                             "Authorization: Bearer {}\r\n\r\n",
                             s.ID, t.token);
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[16384];
      // With `want` 0 the loop is skipped. Otherwise `got` counts the response head as well as the
      // body and may end above `want`, as a whole buffer is added at a time.
      while (got < want) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        // Covers a closed connection, an error and the receive timeout alike; the caller notices
        // from the short count.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (want == 0) eventually([&] { return agent->requests("GET", agentPath).size() > asked; });
    }
    ::close(fd);
    return got;
  };

  // 64 GiB in 64 KiB pieces is 1,048,576 pieces; with a 1 ms pause after each, the full transfer
  // would need over 17 minutes, so it can't finish by itself within the waits below.
  const std::uint64_t huge = 64ull << 30;
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;  // between the agent's 64 KiB pieces
  };
  for (const Case& tc : {Case{"steady", 1ms}, Case{"stalled", 10min}}) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    // The baseline is taken per case, since the agent's counter runs on through the whole test.
    const auto broken = agent->brokenStreams();
    agent->script("GET", agentPath, fake::Reply::generated(huge, 64 * 1024, tc.pause, "text/x-log"));
    // The steady case leaves after 32 KiB, half of one agent piece. The stalled case can't count
    // on any bytes, so it leaves once the agent has been asked.
    const std::size_t want = tc.pause < 1s ? 32 * 1024 : 0;
    ASSERT_GE(readSomeAndLeave(want), want);
    if (tc.pause < 1s) {
      // The agent's next writes fail: its connection was closed under it.
      eventually([&] { return agent->brokenStreams() != broken; }, std::chrono::seconds(30));
      EXPECT_EQ(agent->brokenStreams(), broken + 1);
      EXPECT_LT(agent->streamedBytes(), huge);
    } else {
      // Nothing is written while the agent stalls: only the request's cancellation wakes the
      // handler waiting for the agent's answer or its next piece (which of the two it was
      // waiting for depends on how far the agent got before the client left).
      std::vector<boost::json::object> lines;
      // `lines` is assigned afresh on every poll, so repeated polling doesn't collect the same
      // entry twice.
      eventually([&] {
        lines = logs.withMsg("log download interrupted");
        for (auto& l : logs.withMsg("agent log download failed")) lines.push_back(std::move(l));
        return !lines.empty();
      });
      // Exactly one of the two messages may appear: an interrupted download is logged once,
      // whichever wait was cut short.
      ASSERT_EQ(lines.size(), 1u) << logs.all();
      EXPECT_EQ(lines[0].at("error").as_string(), "context canceled") << logs.all();
    }
  }
  // Shutdown comes before join, because the thread only ends when serve() returns.
  EXPECT_TRUE(srv.shutdown(5s));
  serving.join();
}

TEST_F(SiteLogs, SystemLogs) {
  struct Case {
    std::string query;
    int status;
    const char* error;
    const char* lines;
  };
  // Here an oversized "lines" is clamped, 5000 to 2000, where the site route refuses 2001. A
  // "server_id" that is no number or names no server doesn't fail the request either; the
  // registered agent still answers.
  const Case cases[] = {
      {"?type=nginx", 200, nullptr, "200"},
      {"?type=nginx&lines=5000&server_id=abc", 200, nullptr, "2000"},
      {"?type=nginx&lines=7&server_id=999", 200, nullptr, "7"},
      {"?lines=5", 400, "type is required", nullptr},
      {"?type=nginx&lines=0", 400, "lines must be a positive integer", nullptr},
      {"?type=nginx&lines=x", 400, "lines must be a positive integer", nullptr},
  };
  for (const auto& tc : cases) {
    const auto before = agent->requests("GET", "/api/v1/system-logs").size();
    auto a = callAs(admin, "GET", "/api/v1/admin/system/logs" + tc.query);
    EXPECT_EQ(a.status, tc.status) << tc.query << a.raw;
    auto calls = agent->requests("GET", "/api/v1/system-logs");
    if (tc.error) {
      EXPECT_EQ(a.error(), tc.error);
      // Error answers on this route must lack the "data" key altogether, not carry it as null.
      EXPECT_FALSE(a.body.as_object().contains("data")) << a.raw;
      EXPECT_EQ(calls.size(), before);
    } else {
      ASSERT_EQ(calls.size(), before + 1) << tc.query;
      EXPECT_EQ(calls.back().queryValue("lines"), tc.lines);
    }
  }
  agent->script("GET", "/api/v1/system-logs", fake::Reply::error(500, "journal down"));
  auto a = callAs(admin, "GET", "/api/v1/admin/system/logs?type=nginx");
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Log-Abfrage fehlgeschlagen");
  EXPECT_FALSE(a.body.as_object().contains("data"));
}

}  // namespace
}  // namespace hd::test::sites
