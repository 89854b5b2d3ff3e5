// Routes that take their body as a stream, through the real engine over loopback: guards on
// the headers, the route's own limit, "100 Continue" on the first read, bodies left unread,
// clients that leave, and a multipart form read from the stream.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/crypto.hpp"
#include "http/multipart.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace hd::http {
namespace {

using test::eventually;

using namespace std::chrono_literals;
using test::parseResponse;

// One request on its own connection, closed after the answer.
std::string closingExchange(unsigned short port, const std::string& raw, std::chrono::milliseconds timeout) {
  auto at = raw.find("\r\n") + 2;
  return test::rawExchange(port, raw.substr(0, at) + "Connection: close\r\n" + raw.substr(at), timeout);
}

// One loopback connection driven by hand.
struct StreamConn {
  int fd = -1;
  explicit StreamConn(unsigned short port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~StreamConn() { ::close(fd); }
  void send(std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      d.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // What arrives until `needle` is seen, the peer closes or `timeout` passes.
  std::string recvUntil(std::string_view needle, std::chrono::milliseconds timeout = 3s) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + timeout;
    char buf[8192];
    while (needle.empty() || out.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool closed = false;
};

std::string chunked(const std::string& body, std::size_t step) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += step) {
    auto bit = body.substr(i, step);
    out += fmt::format("{:x}\r\n{}\r\n", bit.size(), bit);
  }
  return out + "0\r\n\r\n";
}

class StreamBody : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hd-stream-XXXXXX").string();
    tempDir_ = ::mkdtemp(tmpl.data());
    engine_ = std::make_shared<Engine>();
    auto guard = [](Context& c) {
      if (c.GetHeader("X-Key") != "ok") c.AbortWithStatusJSON(401, boost::json::object{{"error", "no key"}});
    };
    // Reads the whole body: its size and SHA-256, or the kind of its failure.
    auto count = [this](Context& c) {
      ++handlerRuns_;
      std::string all;
      std::vector<char> buf(100000);
      for (;;) {
        auto n = c.BodyStream().Read(buf.data(), buf.size());
        if (!n) {
          setLastFailure(n.error().kind);
          lastCancelled_ = c.Request().cancel.cancelled();
          return c.String(500, "handler saw " + n.error().kind);
        }
        if (*n == 0) break;
        all.append(buf.data(), *n);
        bodyRead_ += *n;
      }
      c.String(200, fmt::format("{} {}", all.size(), crypto::sha256Hex(all)));
    };
    engine_->POST("/up", guard, count).StreamBody().MaxBody(64 << 10);
    engine_->POST("/open/*rest", count).StreamBody().MaxBody(kNoBodyLimit);
    // Without a limit the handler pulls the body itself, and may leave it unread.
    engine_->POST("/ignore", [](Context& c) { c.String(200, "ignored"); }).StreamBody().MaxBody(kNoBodyLimit);
    engine_->POST("/whole", [](Context& c) { c.String(200, fmt::format("whole {}", c.Body().size())); });
    // Pulls a body without a limit, but only once released: a slow client's hold on its worker.
    engine_->POST("/hold", [this](Context& c) {
      {
        std::unique_lock lk(holdMu_);
        ++holding_;
        holdCv_.wait(lk, [&] { return released_; });
      }
      char buf[4096];
      while (true) {
        auto n = c.BodyStream().Read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
      c.String(200, "held");
    }).StreamBody().MaxBody(kNoBodyLimit);
    engine_->POST("/form", [this](Context& c) {
      MultipartOptions opts;
      opts.memoryLimit = 1000;
      opts.tempDir = tempDir_;
      auto form = ReadMultipartForm(c.BodyStream(), c.GetHeader("Content-Type"), opts);
      if (!form) {
        if (IsMultipartError(form.error())) return c.String(400, form.error().msg);
        return c.String(500, form.error().msg);
      }
      std::string out = std::string(form->Get("title").value_or("-"));
      spilledOpen_ = 0;
      for (const auto& dirent : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(dirent.path(), ec).string().starts_with(tempDir_)) ++spilledOpen_;
      }
      for (const auto& f : form->files) {
        std::string content;
        (void)f.CopyTo([&](std::string_view bit) {
          content.append(bit);
          return true;
        });
        out += fmt::format(" {}:{}:{}:{}", f.filename, f.size, f.InMemory() ? "mem" : "disk",
                           crypto::sha256Hex(content).substr(0, 8));
      }
      c.String(200, out);
    }).StreamBody().MaxBody(1 << 20);

    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.readTimeout = 800ms;
    o.writeTimeout = 800ms;
    o.minBodyRate = 1024;  // the trickles below keep it
    o.maxPulledBodies = 2;
    useBodyRules(o, engine_);
    start(o);
  }
  void start(const ServerOptions& o) {
    opts_ = o;
    server_ = std::make_unique<Server>(o, [e = engine_](Request& q, ResponseWriter& w) { e->Serve(q, w); });
    ASSERT_TRUE(server_->listen());
    thread_ = std::thread([this] { EXPECT_TRUE(server_->serve()); });
  }
  // The same routes served again with other options.
  void restart(const std::function<void(ServerOptions&)>& tune) {
    (void)server_->shutdown(2s);
    thread_.join();
    auto o = opts_;
    tune(o);
    start(o);
  }
  void TearDown() override {
    release();
    (void)server_->shutdown(2s);
    thread_.join();
    std::filesystem::remove_all(tempDir_);
  }
  unsigned short port() const { return server_->port(); }

  std::shared_ptr<Engine> engine_;
  ServerOptions opts_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::string tempDir_;
  std::atomic<int> spilledOpen_{0};
  // Written by the handler's worker, read by the test.
  std::string lastFailure() {
    std::lock_guard lk(failureMu_);
    return lastFailure_;
  }
  void setLastFailure(std::string kind) {
    std::lock_guard lk(failureMu_);
    lastFailure_ = std::move(kind);
  }
  std::mutex failureMu_;
  std::string lastFailure_;
  std::atomic<bool> lastCancelled_{false};
  std::atomic<std::size_t> bodyRead_{0};  // bytes the counting handler has read
  std::atomic<int> handlerRuns_{0};        // runs of the counting handler
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  int holding_ = 0;  // /hold handlers waiting for their release
  bool released_ = false;
  void release() {
    std::lock_guard lk(holdMu_);
    released_ = true;
    holdCv_.notify_all();
  }
};

TEST_F(StreamBody, BodiesReachTheHandlerUnderTheRoutesOwnLimit) {
  std::string body(50000, 'a');
  for (std::size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('0' + i % 10);
  std::string sum = fmt::format("50000 {}", crypto::sha256Hex(body));
  std::string big(70000, 'b');
  struct Case {
    std::string name, raw;
    int status;
    std::string answer;
  } cases[] = {
      {"length", "POST /up HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\nContent-Length: 50000\r\n\r\n" + body, 200, sum},
      {"chunked", "POST /up HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 7000),
       200, sum},
      {"chunked in tiny chunks", "POST /up HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\nTransfer-Encoding: chunked\r\n\r\n" +
       chunked(body, 3), 200, sum},
      {"no body", "POST /up HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\n\r\n", 200,
       "0 " + crypto::sha256Hex("")},
      {"guard refuses before the body", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\n" + body, 401, ""},
      {"declared over the limit", "POST /up HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\nContent-Length: 70000\r\n\r\n" + big, 413,
       ""},
      {"chunked over the limit", "POST /up HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\nTransfer-Encoding: chunked\r\n\r\n" +
       chunked(big, 5000), 413, ""},
      {"malformed chunk", "POST /up HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400, ""},
      {"no limit at all", "POST /open/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
       chunked(std::string(12u << 20, 'n'), 1 << 20), 200,
       fmt::format("{} {}", 12u << 20, crypto::sha256Hex(std::string(12u << 20, 'n')))},
      {"a route reading whole keeps its 10 MiB", "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 20000000\r\n\r\n", 413, ""},
  };
  for (auto& tc : cases) {
    auto r = parseResponse(closingExchange(port(), tc.raw, 5s));
    EXPECT_EQ(r.status, tc.status) << tc.name << "\n" << r.headers << r.body;
    if (!tc.answer.empty()) {
      EXPECT_EQ(r.body, tc.answer) << tc.name;
    }
    if (tc.status == 413) {
      EXPECT_NE(r.body.find("request body too large"), std::string::npos) << tc.name;
    }
  }
}

TEST_F(StreamBody, ContinueGoesOutOnlyWhenTheHandlerReads) {
  {
    StreamConn c(port());
    c.send("POST /up HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.recvUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("hello");
    auto r = parseResponse(c.recvUntil(crypto::sha256Hex("hello")));
    EXPECT_EQ(r.status, 200);
  }
  {
    // Refused by the guard: no "100 Continue", the client never sends the body, the
    // connection ends after the answer.
    StreamConn c(port());
    c.send("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto raw = c.recvUntil("");
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
    EXPECT_EQ(parseResponse(raw).status, 401);
    EXPECT_TRUE(c.closed);
  }
}

TEST_F(StreamBody, ABodyLeftUnreadIsDrainedOrTheConnectionCloses) {
  // Small rest: read and dropped, the next request on the connection is served.
  StreamConn c(port());
  c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 30000\r\n\r\n" + std::string(30000, 'z') +
         "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(std::string(9000, 'y'), 1000) +
         "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  auto raw = c.recvUntil("whole 3");
  EXPECT_NE(raw.find("whole 3"), std::string::npos) << raw;
  EXPECT_FALSE(c.closed);

  // A long rest: the answer says the connection closes, and it does.
  StreamConn big(port());
  big.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n" + std::string(100000, 'q'));
  auto answer = big.recvUntil("");
  EXPECT_EQ(parseResponse(answer).status, 200);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(big.closed);
}

TEST_F(StreamBody, AClientLeavingOrStallingMidBodyEndsTheRead) {
  for (bool leave : {true, false}) {
    setLastFailure({});
    lastCancelled_ = false;
    bodyRead_ = 0;
    {
      StreamConn c(port());
      c.send("POST /open/x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'h'));
      // Mid-body: the handler has read what was sent.
      EXPECT_TRUE(eventually([&] { return bodyRead_ == 1000; }));
      if (!leave) c.recvUntil("", 2s);  // the read time-out (800 ms) passes
    }
    eventually([&] { return !lastFailure().empty(); });
    EXPECT_EQ(lastFailure(), kBodyIncomplete) << (leave ? "left" : "stalled");
    EXPECT_TRUE(lastCancelled_) << (leave ? "left" : "stalled");
  }
}

// A body of bounded size arrives whole before its handler runs, so a client that stalls
// mid-body holds no worker: it is closed at its minimum rate's deadline (800 ms and 1000
// bytes at 1 KiB/s here) without the handler ever running. Without a limit the handler
// pulls the body as it comes: control.
TEST_F(StreamBody, ABoundedBodyArrivesWholeBeforeItsHandler) {
  struct Row {
    std::string name;
    std::string path;
    int handlerRuns;
  } rows[] = {
      {"control: no limit, pulled by the handler", "/open/x", 1},
      {"a limit: read before the handler", "/up", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    handlerRuns_ = 0;
    StreamConn c(port());
    c.send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\nContent-Length: 1000\r\n\r\n", row.path) +
           std::string(10, 's'));
    auto answer = c.recvUntil("", 5s);
    EXPECT_TRUE(c.closed) << answer;
    EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_EQ(handlerRuns_.load(), row.handlerRuns);
  }
}

// Handlers that pull a body without a limit hold their workers as long as their clients
// send: two of them here hold the share, so a third is answered 503 at once and closed,
// while bodies with a limit and bodies read whole are served as before.
TEST_F(StreamBody, PulledBodiesHoldABoundedShareOfTheWorkers) {
  std::vector<std::unique_ptr<StreamConn>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<StreamConn>(port()));
    slow.back()->send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(10, 's'));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(holdMu_);
    return holding_ == 2;
  }));
  struct Row {
    std::string name;
    std::string raw;
    int status;
  } rows[] = {
      {"control: a body with a limit", "POST /up HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\nContent-Length: 5\r\n\r\nhello", 200},
      {"control: a body read whole", "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 200},
      {"control: no body on a route without a limit", "POST /open/x HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"a third pulled body", "POST /open/x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 503},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = parseResponse(closingExchange(port(), row.raw, 5s));
    EXPECT_EQ(r.status, row.status) << r.headers << r.body;
    if (row.status == 503) {
      EXPECT_NE(r.headers.find("Retry-After: 5"), std::string::npos) << r.headers;
      EXPECT_NE(r.body.find("\"busy\""), std::string::npos) << r.body;
    }
  }
  // Their places come back when they end.
  release();
  slow.clear();
  test::SimpleResponse r;
  EXPECT_TRUE(eventually([&] {
    r = parseResponse(closingExchange(port(), rows[3].raw, 5s));
    return r.status == 200;
  })) << r.status;
}

// Spooled bodies past the memory part share a bounded part of the disk (50000 bytes here):
// one that would pass it, by its declared length (before "100 Continue") or as it grows, is
// answered 503 and closed; the part of a body served comes back before its answer.
TEST_F(StreamBody, SpooledBodiesShareABoundedPartOfTheDisk) {
  restart([](ServerOptions& o) {
    o.spoolMemory = 16 << 10;  // bodies past it go to disk,
    o.spoolDiskLimit = 50000;  // all of them together this much
  });
  const std::string fits(40000, 'f'), over(60000, 'o');
  const auto head = [](std::string_view more) {
    return fmt::format("POST /up HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\n{}\r\n", more);
  };
  struct Row {
    std::string name;
    std::string raw;
    int status;
  } rows[] = {
      {"control: on disk within the share", head("Content-Length: 40000\r\n") + fits, 200},
      {"control again: the share came back", head("Content-Length: 40000\r\n") + fits, 200},
      {"control: in memory", head("Content-Length: 5\r\n") + "hello", 200},
      {"a declared length past the share", head("Content-Length: 60000\r\n") + over, 503},
      {"chunked, growing past the share", head("Transfer-Encoding: chunked\r\n") + chunked(over, 7000), 503},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = parseResponse(closingExchange(port(), row.raw, 5s));
    EXPECT_EQ(r.status, row.status) << r.headers << r.body;
    if (row.status == 503) {
      EXPECT_NE(r.headers.find("Retry-After: 5"), std::string::npos) << r.headers;
    }
  }
  // Refused by its declared length, a body waiting for "100 Continue" is never asked for.
  StreamConn c(port());
  c.send(head("Expect: 100-continue\r\nContent-Length: 60000\r\n"));
  auto raw = c.recvUntil("");
  EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
  EXPECT_EQ(parseResponse(raw).status, 503);
}

// The read time-out (800 ms here) limits a pause, not the whole body: a body that keeps
// trickling for far longer arrives whole; one that stops ends the request and keeps no file.
TEST_F(StreamBody, TheReadTimeOutIsAnIdleLimitForStreamedBodies) {
  std::string body;
  for (int i = 0; i < 10; ++i) body += std::string(500, static_cast<char>('a' + i));
  {
    StreamConn c(port());
    c.send(fmt::format("POST /open/x HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size()));
    for (std::size_t at = 0; at < body.size(); at += 500) {
      // The trickle is what is tested: ten pauses of 300 ms, 3 s in all, each under the
      // 800 ms read time-out.
      std::this_thread::sleep_for(300ms);
      c.send(body.substr(at, 500));
    }
    auto r = parseResponse(c.recvUntil(crypto::sha256Hex(body)));
    EXPECT_EQ(r.status, 200) << r.headers << r.body;
    EXPECT_EQ(r.body, fmt::format("{} {}", body.size(), crypto::sha256Hex(body)));
  }

  // A multipart upload that has spilled its file to disk and then stops.
  std::string head = "--B0\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n";
  StreamConn c(port());
  c.send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B0\r\n"
         "Content-Length: 100000\r\n\r\n" + head + std::string(5000, 'z'));
  auto answer = c.recvUntil("", 2s);  // the 800 ms pass
  EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_TRUE(std::filesystem::is_empty(tempDir_));
  // Nor is the unlinked spill file still held open.
  auto heldOpen = [&] {
    int n = 0;
    for (const auto& dirent : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(dirent.path(), ec).string().starts_with(tempDir_)) ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return heldOpen() == 0; }));
}

TEST_F(StreamBody, MultipartFormsAreReadFromTheStream) {
  std::string large(5000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31);
  std::string form = "--B0\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHi\r\n"
                     "--B0\r\nContent-Disposition: form-data; name=\"f\"; filename=\"C:\\\\tmp\\\\small.txt\"\r\n\r\nsmall\r\n"
                     "--B0\r\nContent-Disposition: form-data; name=\"f\"; filename=\"dir/large.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" + large + "\r\n--B0--\r\n";
  std::string head = "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B0\r\n";
  auto ok = parseResponse(closingExchange(port(), head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(form, 333), 5s));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, fmt::format("Hi small.txt:5:mem:{} large.bin:5000:disk:{}", crypto::sha256Hex("small").substr(0, 8),
                                 crypto::sha256Hex(large).substr(0, 8)));
  EXPECT_EQ(spilledOpen_.load(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(tempDir_));

  auto cut = parseResponse(closingExchange(
      port(), head + fmt::format("Content-Length: {}\r\n\r\n", form.size() - 10) + form.substr(0, form.size() - 10), 5s));
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, "multipart: truncated part");
  auto noBoundary = parseResponse(closingExchange(
      port(), "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data\r\nContent-Length: 4\r\n\r\nabcd", 5s));
  EXPECT_EQ(noBoundary.status, 400);
  EXPECT_EQ(noBoundary.body, "multipart: missing boundary");
  auto tooLarge = parseResponse(closingExchange(
      port(), head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(form + std::string(2u << 20, 'x'), 1 << 16), 5s));
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_TRUE(std::filesystem::is_empty(tempDir_));
}

}  // namespace
}  // namespace hd::http
