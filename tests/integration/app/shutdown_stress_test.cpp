// SIGTERM while the server binary is busy: agent calls waiting on a slow agent, streamed log
// downloads, file uploads still arriving, logins (each raising a background notification)
// and the periodic workers. Under the sanitizers a use of freed memory during the teardown
// is reported on the server's output; the process must end 0 without such a report.
// HOSTDECK_SHUTDOWN_ROUNDS repeats the round (a hunt for a rare race runs it 200 times).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/bcrypt.hpp"
#include "core/crypto.hpp"
#include "fake-agent/register.hpp"
#include "handlers/auth/tokens.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "support/db_fixture.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace hd::test {
namespace {

// SetUp stores the bcrypt hash of this for the admin and the login clients send it in the clear,
// so both sides must take it from here.
constexpr const char* kPassword = "Stress123!x";

// Sends `head` and then `body` in `chunk`-sized pieces with `pause` between them; reads
// until the peer closes. False when the connection failed at any point.
bool sendSlowly(unsigned short port, const std::string& head, const std::string& body, std::size_t chunk,
                std::chrono::milliseconds pause) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Five seconds for each receive and send: a server that neither answers nor closes cannot hold
  // this thread for good, and the round's end joins it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // MSG_NOSIGNAL matters once the server is gone: without it a send to a closed connection raises
  // SIGPIPE and ends the test process. With it the send returns -1 and `ok` turns false. A partial
  // send counts as a failure too.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  // The load test's form is a little over 1 MiB, so 64 KiB pieces make 17 sends, the last one
  // short. With 20 ms after each, an upload stays under way for at least 340 ms.
  for (std::size_t off = 0; ok && off < body.size(); off += chunk) {
    auto n = std::min(chunk, body.size() - off);
    ok = ::send(fd, body.data() + off, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    std::this_thread::sleep_for(pause);
  }
  char buf[16384];
  // The answer is read and dropped. A close gives 0, an error or the receive timeout -1; both end
  // the loop and leave the result as the sends set it.
  while (ok) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  ::close(fd);
  return ok;
}

class ShutdownStress : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A skip in the base's SetUp returns from that function only, so this one has to stop by
    // itself before it uses the database.
    if (IsSkipped()) return;
    auto a = fake::FakeAgent::start({.token = "stress-token", .threads = 8});
    ASSERT_TRUE(a) << a.error().msg;
    agent_ = std::move(*a);
    auto server = fake::registerServer(db(), *agent_, crypto::DeriveKey("test-secret"));
    ASSERT_TRUE(server) << server.error().msg;

    models::User admin;
    admin.Email = "stress-admin@example.com";
    admin.Role = "admin";
    admin.Active = true;
    admin.Language = "en";
    // Only the admin gets a password, as the login clients use this account; the other clients
    // send the token made below.
    admin.Password = bcrypt::Hash(kPassword).value();
    ASSERT_TRUE(db().insert(admin));
    auto token = handlers::generateToken(db(), "test-secret", admin);
    ASSERT_TRUE(token) << token.error().msg;
    token_ = *token;

    models::User owner;
    owner.Email = "stress-owner@example.com";
    owner.Role = "customer";
    owner.Active = true;
    owner.Language = "en";
    // Each insert must come before the row that refers to it: the owner's ID goes into the
    // customer, the customer's and package's into the subscription, the subscription's into the
    // site.
    ASSERT_TRUE(db().insert(owner));
    models::Customer c;
    c.UserID = owner.ID;
    c.Email = owner.Email;
    ASSERT_TRUE(db().insert(c));
    models::Package p;
    p.Name = "stress";
    ASSERT_TRUE(db().insert(p));
    models::Subscription s;
    s.CustomerID = c.ID;
    s.PackageID = p.ID;
    s.ServerID = server->ID;
    s.LinuxUsername = "stress";
    s.MainDomain = "stress.example";
    ASSERT_TRUE(db().insert(s));
    site_.CustomerID = c.ID;
    site_.SubscriptionID = s.ID;
    site_.ServerID = server->ID;
    site_.Domain = "stress.example";
    site_.LinuxUsername = "stress";
    site_.DocumentRoot = "public_html";
    ASSERT_TRUE(db().insert(site_));

    // 700 ms per answer, asked for by six clients in a loop, keeps calls to the agent open at
    // nearly any moment the signal may come.
    agent_->script("GET", "/api/v1/system-logs",
                   fake::Reply::data(boost::json::object{{"lines", boost::json::array{}}})
                       .after(std::chrono::milliseconds(700)));
    // 16 MiB in 64 KiB pieces is 256 pieces; 2 ms apart they take about half a second, long enough
    // for the signal to land in the middle of a stream.
    agent_->script("GET", "/api/v1/logs/stress/download",
                   fake::Reply::generated(16u << 20, 64 * 1024, std::chrono::milliseconds(2), "text/x-log"));
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there may be no agent yet.
    if (agent_) agent_->stop();
  }

  // `extra` is empty or whole header lines, each with its own CRLF, since the final CRLF here is
  // the blank line that ends the head. "Connection: close" lets the raw clients read until the
  // server closes.
  std::string authed(const std::string& method, const std::string& target, const std::string& extra = {}) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {}\r\nConnection: close\r\n{}\r\n",
                       method, target, token_, extra);
  }

  std::unique_ptr<fake::FakeAgent> agent_;
  std::string token_;
  models::Site site_;
};

TEST_F(ShutdownStress, SIGTERMUnderLoadEndsCleanly) {
  int rounds = 2;
  // Text that is no number gives 0 from atoi, which max raises to 1, so at least one round runs.
  if (const char* r = std::getenv("HOSTDECK_SHUTDOWN_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::mt19937 rng(std::random_device{}());

  std::string boundary = "stressboundary";
  std::string form = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     std::string(1u << 20, 'x') + "\r\n--" + boundary + "--\r\n";
  // Built after the form, because Content-Length must count the whole multipart body with its
  // boundaries.
  const std::string uploadHead =
      authed("POST", fmt::format("/api/v1/filemanager/sites/{}/upload?path=/", site_.ID),
             fmt::format("Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n", boundary,
                         form.size()));
  const std::string login = fmt::format(R"({{"email":"stress-admin@example.com","password":"{}"}})", kPassword);

  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto port = freePort();
    ChildProcess p({serverBinary()}, serverEnv(dbName(), port));
    ASSERT_TRUE(p.waitForLine("HTTP server listening")) << ::testing::PrintToString(p.lines());
    // Any HTTP status will do here; the load starts once the server answers at all.
    EXPECT_TRUE(eventually([&] { return httpRequest(port, "GET", "/health").status != 0; }));

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    // Each client repeats its request; once the server is gone it only waits for the round's end.
    auto loop = [&](auto body) {
      // `body` is copied into the thread because the lambda passed in is a temporary. What it
      // captures by reference (port, form, heads) stays valid only because the threads are joined
      // within the round.
      clients.emplace_back([&stop, body] {
        while (!stop)
          if (!body()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      });
    };
    for (int i = 0; i < 6; ++i)
      loop([&] {
        // Any non-empty answer counts as served, an error status too, so the client repeats at
        // once.
        return !rawExchange(port, authed("GET", "/api/v1/admin/system/logs?type=nginx"), std::chrono::seconds(5)).empty();
      });
    for (int i = 0; i < 2; ++i)
      loop([&] {
        return !rawExchange(port, authed("GET", fmt::format("/api/v1/admin/sites/{}/logs/download?file=1", site_.ID)),
                            std::chrono::seconds(8))
                    .empty();
      });
    for (int i = 0; i < 2; ++i)
      loop([&] { return sendSlowly(port, uploadHead, form, 64 * 1024, std::chrono::milliseconds(20)); });
    for (int i = 0; i < 3; ++i)
      loop([&] {
        return httpRequest(port, "POST", "/api/v1/auth/login", login, {"Content-Type: application/json"}).status != 0;
      });

    // The stop comes at a random moment of the load: that moment is what is varied.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(300, 1500)(rng)));
    p.signal(SIGTERM);
    // The clients keep going during this wait, so new requests arrive throughout the shutdown;
    // setting `stop` first would let the load fade before the teardown.
    auto code = p.wait(std::chrono::seconds(60));
    stop = true;
    // Joined before the assertions below: leaving the round with a joinable thread would terminate
    // the test process.
    for (auto& t : clients) t.join();

    auto lines = p.lines();
    // The sanitizer's report: every line from its first on.
    std::string output, report;
    for (const auto& l : lines) {
      output += l + "\n";
      // Lines are skipped only while the report is empty. For "a", "ERROR: AddressSanitizer", "#0
      // f" the report is the last two. The second pattern catches undefined behaviour messages,
      // which need not contain "Sanitizer".
      if (report.empty() && l.find("Sanitizer") == std::string::npos && l.find("runtime error:") == std::string::npos)
        continue;
      report += l + "\n";
    }
    // Checked before the exit code, since a report says more than the code it may cause.
    ASSERT_TRUE(report.empty()) << report;
    ASSERT_EQ(code, 0) << output;
    EXPECT_NE(output.find("server stopped gracefully"), std::string::npos) << output;
  }
}

// Still open at the drain time: a client that stopped mid-body and an install whose agent
// call has not returned. Both are cancelled then, the install's work ends with the workers,
// and the process ends 0.
TEST_F(ShutdownStress, RequestsOpenAtTheDrainTimeAreCancelledAndTheExitIsZero) {
  // Two minutes exceeds the 60 seconds allowed for the exit below, so a process that waited for
  // this answer instead of cancelling the call would fail the test.
  agent_->script("POST", "/api/v1/wordpress",
                 fake::Reply::data(boost::json::object{{"wp_version", "6.5"}}).after(std::chrono::minutes(2)));
  auto port = freePort();
  ChildProcess p({serverBinary()}, serverEnv(dbName(), port));
  ASSERT_TRUE(p.waitForLine("HTTP server listening")) << ::testing::PrintToString(p.lines());
  EXPECT_TRUE(eventually([&] { return httpRequest(port, "GET", "/health").status != 0; }));

  // A body announced whole and sent a byte at a time, never to its end.
  std::atomic<bool> stop{false};
  // Tells the main thread that part of the body has been sent, so the signal does not come before
  // this request is open.
  std::atomic<int> trickled{0};
  std::thread trickle([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // At one byte per 100 ms the announced 100000 bytes would take over two and a half hours, so
    // the body cannot complete during the test.
    const std::string head =
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: 100000\r\n\r\n{";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size()))
      while (!stop && ::send(fd, " ", 1, MSG_NOSIGNAL) == 1) {
        ++trickled;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    ::close(fd);
  });
  const std::string body = fmt::format(R"({{"site_id":{},"wp_path":"/","site_title":"Blog","auto_create_db":true}})",
                                       site_.ID);
  std::string installAnswer;
  // Runs in its own thread because the exchange blocks until the server answers or closes.
  // `installAnswer` needs no lock: it is read only after the join.
  std::thread install([&] {
    installAnswer = rawExchange(
        port,
        authed("POST", "/api/v1/admin/wordpress",
               fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size())) +
            body,
        std::chrono::seconds(60));
  });
  // Both requests must be open before the signal, or the drain would have only one of them to
  // cancel.
  eventually([&] { return !agent_->requests("POST", "/api/v1/wordpress").empty() && trickled > 0; },
             std::chrono::seconds(30));
  ASSERT_EQ(agent_->requests("POST", "/api/v1/wordpress").size(), 1u) << ::testing::PrintToString(p.lines());

  p.signal(SIGTERM);
  auto code = p.wait(std::chrono::seconds(60));
  stop = true;
  trickle.join();
  install.join();
  std::string output;
  for (const auto& l : p.lines()) output += l + "\n";
  ASSERT_EQ(code, 0) << output;
  // Shows that the drain time was reached with requests open; exit 0 alone would also fit a
  // shutdown that found nothing to cancel.
  EXPECT_NE(output.find("open requests cancelled at shutdown"), std::string::npos) << output;
  EXPECT_NE(output.find("server stopped gracefully"), std::string::npos) << output;
  EXPECT_EQ(output.find("graceful shutdown failed"), std::string::npos) << output;
  // An empty answer passes as well: the connection may just close, but a cancelled install must
  // not report success.
  EXPECT_EQ(installAnswer.find("200 OK"), std::string::npos) << installAnswer;
}

}  // namespace
}  // namespace hd::test
