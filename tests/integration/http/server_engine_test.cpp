// Wire-level behaviour of the HTTP engine with short time-outs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/request_scope.hpp"
#include "http/server.hpp"
#include "core/spooled_bytes.hpp"
#include "support/eventually.hpp"
#include "support/spool_dir.hpp"
#include "support/test_env.hpp"

namespace hd::http {
namespace {

using namespace std::chrono_literals;
using test::parseResponse;
using test::rawExchange;

class ServerEngine : public ::testing::Test {
 protected:
  void start(Handler h, ServerOptions o = {}, std::chrono::milliseconds writeTimeout = 400ms) {
    o.addr = "127.0.0.1:0";
    o.readTimeout = 400ms;
    o.writeTimeout = writeTimeout;
    o.idleTimeout = 600ms;
    if (!o.bodyLimit) o.bodyLimit = [](std::string_view, std::string_view) { return std::size_t{1024}; };
    o.headerLimit = 4096;
    srv_ = std::make_unique<Server>(o, std::move(h));
    ASSERT_TRUE(srv_->listen());
    thread_ = std::thread([this] { EXPECT_TRUE(srv_->serve()); });
  }
  void TearDown() override {
    if (srv_) {
      (void)srv_->shutdown(2s);
      thread_.join();
    }
  }
  unsigned short port() { return srv_->port(); }
  std::unique_ptr<Server> srv_;
  std::thread thread_;
};

Handler echo = [](Request& r, ResponseWriter& w) {
  w.send(200, {{"Content-Type", "text/plain"}}, r.method + " " + r.path + " " + r.query + " " + r.body);
};

int connectTo(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

std::string readAll(int fd, std::chrono::milliseconds timeout) {
  timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends `requests` at once and reads only once `answering` holds (the handler has given more
// than the socket takes), so the server's socket fills first; reads until the server closes.
template <class Answering>
std::string exchangeReadingLate(unsigned short port, const std::string& requests, Answering&& answering) {
  int fd = connectTo(port);
  EXPECT_EQ(::send(fd, requests.data(), requests.size(), 0), static_cast<ssize_t>(requests.size()));
  EXPECT_TRUE(test::eventually(answering)) << "the handler never answered";
  std::string raw = readAll(fd, 5s);
  ::close(fd);
  return raw;
}

TEST_F(ServerEngine, BadInputAnswers) {
  start(echo);
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"ok with query", "GET /a/b?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
      {"malformed", "NOT A REQUEST\r\n\r\n", 400},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"declared body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", 413},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'b') +
           "\r\n0\r\n\r\n",
       413},
  };
  for (auto& tc : cases) {
    auto r = parseResponse(rawExchange(port(), tc.raw, 3s));
    EXPECT_EQ(r.status, tc.status) << tc.name;
  }
  auto r = parseResponse(rawExchange(port(), cases[0].raw));
  EXPECT_EQ(r.body, "GET /a/b x=1 ");
}

TEST_F(ServerEngine, SlowClientIsCutButSlowHandlerStillAnswers) {
  start([](Request& r, ResponseWriter& w) {
    if (r.path == "/slow") std::this_thread::sleep_for(1200ms);  // three write time-outs
    w.send(200, {{"Content-Type", "text/plain"}}, "done");
  });
  // A client that never finishes its headers is dropped after the read time-out.
  int fd = connectTo(port());
  std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
  ::send(fd, partial.data(), partial.size(), 0);
  auto t0 = std::chrono::steady_clock::now();
  auto got = readAll(fd, 3s);
  auto waited = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(got, "");
  EXPECT_LT(waited, 2s);

  auto r = parseResponse(rawExchange(port(), "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
}

TEST_F(ServerEngine, KeepAliveThenIdleTimeout) {
  start(echo);
  int fd = connectTo(port());
  std::string two = "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, two.data(), two.size(), 0);
  auto t0 = std::chrono::steady_clock::now();
  auto got = readAll(fd, 3s);  // both answers, then the idle time-out closes
  auto waited = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_NE(got.find("GET /1"), std::string::npos);
  EXPECT_NE(got.find("GET /2"), std::string::npos);
  EXPECT_LT(waited, 2500ms);
}

TEST_F(ServerEngine, InlineAnswersKeepTheConnectionAndTheOrder) {
  ServerOptions o;
  std::atomic<int> inlineCalls{0};
  o.inlineRequest = [&](const Request& r) {
    bool in = r.path == "/inline";
    if (in) ++inlineCalls;
    return in;
  };
  start(echo, o);
  auto raw = rawExchange(port(),
                         "GET /inline HTTP/1.1\r\nHost: x\r\n\r\nGET /worker HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /inline?last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                         3s);
  auto first = raw.find("GET /inline "), second = raw.find("GET /worker"), third = raw.find("GET /inline last");
  ASSERT_NE(third, std::string::npos) << raw;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(inlineCalls.load(), 2);
}

TEST_F(ServerEngine, StreamedAnswerIsChunked) {
  start([](Request&, ResponseWriter& w) {
    ASSERT_TRUE(w.begin(200, {{"Content-Type", "application/octet-stream"}}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.write("part" + std::to_string(i)));
    ASSERT_TRUE(w.end());
  });
  auto raw = rawExchange(port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r = parseResponse(raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(r.body, "part0part1part2");
}

// The handler queues chunks while earlier ones are still being written; a client that
// reads late fills the queue and holds the handler back. Bytes arrive whole and in order,
// chunked or under a declared length, and the connection serves the next request.
TEST_F(ServerEngine, StreamedAnswerKeepsItsOrderPastAFullQueue) {
  auto piece = [](int i) { return std::string(static_cast<std::size_t>(i * 37 % 5000 + 1), static_cast<char>('a' + i % 26)); };
  std::string expected;
  for (int i = 0; i < 400; ++i) expected += piece(i);  // about 1 MiB
  std::atomic<std::size_t> given{0};
  start([&](Request& r, ResponseWriter& w) {
    Headers h{{"Content-Type", "application/octet-stream"}};
    if (r.path == "/len") h.push_back({"Content-Length", std::to_string(expected.size())});
    ASSERT_TRUE(w.begin(200, h));
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(w.write(piece(i)));
      given += piece(i).size();
    }
    ASSERT_TRUE(w.end());
  });
  // The client reads nothing until the handler has given twice what the queue holds.
  auto raw = exchangeReadingLate(
      port(), "GET /chunked HTTP/1.1\r\nHost: x\r\n\r\nGET /len HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      [&] { return given >= (512u << 10); });
  auto split = raw.find("\r\n0\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  auto first = parseResponse(raw.substr(0, split + 7));
  auto second = parseResponse(raw.substr(split + 7));
  EXPECT_NE(first.headers.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_TRUE(first.body == expected) << "chunked body differs, " << first.body.size() << " bytes";
  EXPECT_EQ(second.status, 200);
  EXPECT_TRUE(second.body == expected) << "declared-length body differs, " << second.body.size() << " bytes";
}

// A whole answer larger than the socket takes at once arrives intact, and the connection
// serves the next request.
TEST_F(ServerEngine, AWholeAnswerLargerThanTheSocketTakesArrivesIntact) {
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  // The whole answer is one write: its time-out must cover reading 8 MiB on a busy machine.
  std::atomic<bool> sent{false};
  start(
      [&](Request& r, ResponseWriter& w) {
        w.send(200, {}, r.path == "/big" ? big : "small");
        sent = true;
      },
      {}, 10s);
  auto raw = exchangeReadingLate(
      port(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      [&] { return sent.load(); });
  auto head = raw.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(raw.substr(0, head).find("Content-Length: 8388608"), std::string::npos);
  EXPECT_TRUE(raw.compare(head + 4, big.size(), big) == 0) << "body differs";
  auto second = parseResponse(raw.substr(std::min(raw.size(), head + 4 + big.size())));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "small");
}

// With one turn, a handler that waits keeps the next request waiting, unless it gives its
// turn away (RequestScope::release before a long wait) or the next one has waited its
// longest; the queued request then starts while the first still waits.
TEST_F(ServerEngine, ActiveHandlersAreBoundedUntilOneBeginsALongWait) {
  struct Case {
    const char* first;
    std::chrono::milliseconds admitWait;
    bool nextAnsweredWhileFirstWaits;
  } cases[] = {{"/hold", 20s, false}, {"/step-out", 20s, true}, {"/hold", 100ms, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} admitWait {} ms", tc.first, tc.admitWait.count()));
    std::atomic<bool> firstRunning{false}, letGo{false};
    ServerOptions o;
    o.maxActiveRequests = 1;
    o.admitWait = tc.admitWait;
    start(
        [&](Request& r, ResponseWriter& w) {
          if (r.path != "/next") {
            firstRunning = true;
            if (r.path == "/step-out") RequestScope::release();
            test::eventually([&] { return letGo.load(); });
          }
          w.send(200, {}, r.path);
        },
        o);
    auto first = std::async(std::launch::async, [&] { return test::httpRequest(port(), "GET", tc.first); });
    ASSERT_TRUE(test::eventually([&] { return firstRunning.load(); }));
    auto next = std::async(std::launch::async, [&] { return test::httpRequest(port(), "GET", "/next"); });
    // An early answer is awaited up to the helper's deadline; a held one for a while only.
    bool answeredEarly = next.wait_for(tc.nextAnsweredWhileFirstWaits ? 20s : 1500ms) == std::future_status::ready;
    EXPECT_EQ(answeredEarly, tc.nextAnsweredWhileFirstWaits);
    letGo = true;
    EXPECT_EQ(first.get().body, tc.first);
    EXPECT_EQ(next.get().body, "/next");
    TearDown();
    srv_.reset();
  }
}

// A client that stops reading a streamed answer holds the worker only until a write has
// made no progress for the write time-out: the connection closes, the handler's write fails
// and the only worker serves the next request.
TEST_F(ServerEngine, AStalledReaderFreesTheWorker) {
  std::atomic<bool> writeFailed{false};
  ServerOptions o;
  o.maxWorkers = 1;
  start(
      [&](Request& r, ResponseWriter& w) {
        if (r.path != "/big") return w.send(200, {}, "small");
        if (!w.begin(200, {{"Content-Type", "application/octet-stream"}})) return;
        const std::string chunk(64 << 10, 'z');
        for (int i = 0; i < 1024; ++i)  // 64 MiB: more than any socket buffers take
          if (!w.write(chunk)) {
            writeFailed = true;
            return;
          }
        w.end();
      },
      o, 300ms);
  int fd = connectTo(port());
  std::string req = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  auto next = parseResponse(rawExchange(port(), "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 20s));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "small");
  EXPECT_TRUE(writeFailed.load());
  ::close(fd);
}

// An answer whose body lies in a spool file is written by the I/O thread: the handler's only
// worker is free while the client has not read it; the client gets the exact bytes; the file
// closes and its disk comes back once the answer is written, when the client leaves midway,
// when it reads nothing for the write time-out, when the spool ends it for another caller's
// answer (its connection closed short), and when a HEAD gets the head alone. A body within
// its memory part takes no file. What the request keeps in its holds (a caller's place)
// stays while such an answer is written and goes back on each of those ends; an answer in
// memory gives it back as it is handed to the writer, before its client has read it.
TEST_F(ServerEngine, AnAnswerFromASpoolFileHoldsNoWorkerAndClosesItsFile) {
  test::SpoolDir dir;
  auto disk = std::make_shared<SpoolDisk>(dir.path, 64u << 20);
  // More than the sockets' buffers take from a client that reads nothing.
  std::string big(16u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 7919);
  enum class Client { ReadsAll, LeavesMidway, ReadsNothing, EndedForAnother };
  struct Case {
    const char* what;
    std::size_t size;
    Client client;
    std::chrono::milliseconds writeTimeout;
    bool inMemory = false;  // sent as an ordinary answer
    const char* method = "GET";
  } cases[] = {
      {"control: a body within its memory part", 1000, Client::ReadsAll, 20s},
      {"read whole", big.size(), Client::ReadsAll, 20s},
      {"the client leaves midway", big.size(), Client::LeavesMidway, 20s},
      {"the client reads nothing", big.size(), Client::ReadsNothing, 300ms},
      {"an answer in memory the client does not read", big.size(), Client::ReadsNothing, 20s, true},
      {"ended for another caller's answer", big.size(), Client::EndedForAnother, 20s},
      {"HEAD: the head alone, its client reading nothing", big.size(), Client::ReadsNothing, 20s, false, "HEAD"},
  };
  // A place the request keeps, counted while held.
  struct Kept {
    std::atomic<int>& held;
    ~Kept() { --held; }
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::atomic<bool> sent{false}, inFile{false};
    std::atomic<int> held{0};
    ServerOptions o;
    o.maxWorkers = 1;
    start(
        [&](Request& r, ResponseWriter& w) {
          if (r.path != "/file") return w.send(200, {}, "other");
          ++held;
          r.holds.push_back(std::make_shared<Kept>(held));
          if (tc.inMemory) {
            w.send(200, {{"Content-Type", "application/octet-stream"}}, big.substr(0, tc.size));
            sent = true;
            return;
          }
          SpooledBytes body(disk, 64u << 10);
          for (std::size_t at = 0; at < tc.size; at += 100000)
            ASSERT_TRUE(body.append(std::string_view(big).substr(at, std::min<std::size_t>(100000, tc.size - at))));
          inFile = body.inFile();
          w.sendSpooled(200, {{"Content-Type", "application/octet-stream"}}, std::move(body));
          sent = true;
        },
        o, tc.writeTimeout);
    int fd = connectTo(port());
    const std::string req = std::string(tc.method) + " /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(test::eventually([&] { return sent.load(); }));
    const bool bodyInFile = !tc.inMemory && tc.size > (64u << 10);
    EXPECT_EQ(inFile.load(), bodyInFile);
    if (bodyInFile && tc.client != Client::ReadsNothing) {
      EXPECT_EQ(dir.openFiles(), 1) << "held while the client has not read it";
      EXPECT_EQ(test::httpRequest(port(), "GET", "/other").body, "other") << "the only worker is free";
      // The head arrived: the answer is being written from its file.
      ASSERT_TRUE(test::eventually([&] {
        char head[8];
        return ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof head);
      }));
      EXPECT_EQ(held.load(), 1) << "kept while the answer is written";
    }
    if (tc.inMemory) {
      EXPECT_TRUE(test::eventually([&] { return held.load() == 0; }, 5s)) << "kept past the hand-off, unread";
    }
    switch (tc.client) {
      case Client::ReadsAll: {
        auto got = parseResponse(readAll(fd, 20s));
        EXPECT_EQ(got.status, 200);
        EXPECT_NE(got.headers.find(fmt::format("Content-Length: {}", tc.size)), std::string::npos) << got.headers;
        EXPECT_TRUE(got.body == big.substr(0, tc.size)) << "body differs, " << got.body.size() << " bytes";
        break;
      }
      case Client::LeavesMidway: {
        char buf[65536];
        ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
        ::close(std::exchange(fd, -1));
        break;
      }
      case Client::ReadsNothing:
        break;
      case Client::EndedForAnother: {
        // Its caller (none named: the handler runs without a scope) holds a second answer,
        // still arriving, and the answers' half (32 MiB) has no room for another caller's
        // 16 MiB beside the two: the one being written is ended.
        SpoolDisk::Share arriving(disk, SpoolDisk::Holder::Answer);
        ASSERT_TRUE(arriving.promise(16u << 20));
        auto other = [&] {
          RequestScope scope;
          RequestScope::noteCaller("other");
          return SpoolDisk::Share(disk, SpoolDisk::Holder::Answer);
        }();
        EXPECT_TRUE(other.promise(16u << 20));
        EXPECT_LT(readAll(fd, 20s).size(), tc.size) << "not closed short";
        break;
      }
    }
    // The file closes first, then its disk comes back.
    EXPECT_TRUE(test::eventually([&] { return dir.openFiles() == 0 && disk->written() == 0; }))
        << dir.openFiles() << " files open, " << disk->written() << " bytes on disk";
    EXPECT_TRUE(test::eventually([&] { return held.load() == 0; })) << "a place left behind";
    if (fd >= 0) ::close(fd);
    TearDown();
    srv_.reset();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// A connection from 127.0.0.`host` (every 127/8 address is the loopback's).
int connectFrom(int host, unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7f000000u | static_cast<std::uint32_t>(host));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Whether the server answers a request on `fd` (it stays open); false once it closed it.
// Without `send`, the request was sent already.
bool serves(int fd, bool send = true) {
  const std::string req = "GET /c HTTP/1.1\r\nHost: x\r\n\r\n";
  if (send && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[1024];
  while (got.find("GET /c") == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200");
}

// Whether the server has closed `fd` (without reading from it what an answer would be).
bool closedByServer(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A server whose "/hold" requests stay in their handler until it is torn down, and the
// connections a test opened to it, closed then.
struct HoldingServer {
  explicit HoldingServer(ServerOptions o)
      : released(release.get_future().share()), srv(std::move(o), [this](Request& r, ResponseWriter& w) {
          if (r.path == "/hold") {
            ++holding;
            released.wait();
          }
          echo(r, w);
        }) {
    EXPECT_TRUE(srv.listen());
    serving = std::thread([this] { EXPECT_TRUE(srv.serve()); });
  }
  ~HoldingServer() {
    release.set_value();
    for (int fd : fds) ::close(fd);
    (void)srv.shutdown(2s);
    serving.join();
  }
  // A connection from 127.0.0.`host`, kept to be closed.
  int open(int host) {
    fds.push_back(connectFrom(host, srv.port()));
    return fds.back();
  }

  std::atomic<int> holding{0};
  std::promise<void> release;
  std::shared_future<void> released;
  Server srv;
  std::thread serving;
  std::vector<int> fds;
};

// However many connections clients open, one address holds at most its bound and all
// together at most theirs: past an address's bound its new connection is closed; with all
// taken, a newcomer takes the place of an idle connection of the address holding the most,
// and is closed itself when none is idle. A trusted proxy's address has only the bound of all.
// Connections that sent nothing wait for a request from their start, and a request held in
// its handler is under way, so each step is decided before the next connection arrives.
TEST(ServerConnections, EachAddressAndAllTogetherHoldTheirBound) {
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.readTimeout = o.idleTimeout = 60s;  // nothing here waits for a time-out
  o.maxConnectionsPerAddress = 3;
  o.maxConnections = 8;
  o.connectionBoundExempt = [](const std::string& a) { return a == "127.0.0.7"; };
  HoldingServer server(o);
  auto& fds = server.fds;
  auto& holding = server.holding;
  auto open = [&](int host) { return server.open(host); };
  auto closes = [](int fd) { return test::eventually([&] { return closedByServer(fd); }); };

  std::vector<int> second;
  for (int i = 0; i < 3; ++i) second.push_back(open(2));
  EXPECT_TRUE(closes(open(2))) << "past the address's bound";
  const int third = open(3);  // control: another address
  std::vector<int> proxy;
  for (int i = 0; i < 4; ++i) proxy.push_back(open(7));  // a trusted proxy past the address's bound

  // All eight places taken: a newcomer is let in, and one idle connection of the proxy, the
  // address holding the most, closes.
  const int newcomer = open(5);
  EXPECT_TRUE(test::eventually([&] {
    int closed = 0;
    for (int fd : proxy) closed += closedByServer(fd);
    return closed == 1;
  })) << "one idle connection of the address holding the most gives way";
  for (int fd : second) EXPECT_TRUE(serves(fd)) << "control: within the address's bound";
  EXPECT_TRUE(serves(third)) << "control: another address";
  EXPECT_TRUE(serves(newcomer)) << "the newcomer";
  int open7 = 0;
  for (int fd : proxy)
    if (!closedByServer(fd)) {
      EXPECT_TRUE(serves(fd)) << "the proxy's others";
      ++open7;
    }
  EXPECT_EQ(open7, 3);

  // Every connection with a request under way: none gives way, a further one is closed.
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  int under = 0;
  for (int fd : fds)
    if (!closedByServer(fd)) under += ::send(fd, hold.data(), hold.size(), MSG_NOSIGNAL) > 0;
  ASSERT_EQ(under, 8);
  ASSERT_TRUE(test::eventually([&] { return holding.load() == under; }));
  EXPECT_TRUE(closes(open(6))) << "no idle connection to give way";
}

// With all places taken, a connection whose head arrives slowly (a byte now and then, no
// worker) gives way to a newcomer as one waiting for a request does; of the address's own, one
// waiting for a request goes first. Otherwise addresses trickling heads hold every place for
// the read time-out, again and again. A connection's half head is sent with the request before
// it, so the server holds it once that request is answered. Between an answer and the next
// read a connection is neither: a newcomer arriving then is closed and the next one tries again.
TEST(ServerConnections, AHeadStillArrivingGivesWayToANewcomer) {
  enum class Crowd { Waits, TricklesHead, InHandler };
  constexpr int kAny = -1, kNone = -2;
  struct Row {
    const char* what;
    std::vector<Crowd> crowd;  // address 2's connections, all the places there are
    int givesWay;              // the one that closes for the newcomer, kAny, or kNone
  } rows[] = {
      {"control: all wait for a request", {Crowd::Waits, Crowd::Waits, Crowd::Waits}, kAny},
      {"all trickle their heads", {Crowd::TricklesHead, Crowd::TricklesHead, Crowd::TricklesHead}, kAny},
      {"one waiting for a request goes first", {Crowd::TricklesHead, Crowd::TricklesHead, Crowd::Waits}, 2},
      {"all in their handlers", {Crowd::InHandler, Crowd::InHandler, Crowd::InHandler}, kNone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.readTimeout = o.idleTimeout = 60s;  // nothing here waits for a time-out
    o.maxConnectionsPerAddress = 0;
    o.maxConnections = row.crowd.size();
    HoldingServer server(o);
    auto& srv = server.srv;
    auto& fds = server.fds;
    auto& holding = server.holding;
    auto closes = [](int fd) { return test::eventually([&] { return closedByServer(fd); }); };
    const std::string whole = "GET /c HTTP/1.1\r\nHost: x\r\n\r\n", halfHead = "GET /c HTTP/1.1\r\n",
                      rest = "Host: x\r\n\r\n", hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> crowd;
    for (auto c : row.crowd) {
      const int fd = connectFrom(2, srv.port());
      fds.push_back(fd);
      crowd.push_back(fd);
      if (c == Crowd::TricklesHead) {
        const std::string both = whole + halfHead;
        ASSERT_EQ(::send(fd, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
        ASSERT_TRUE(serves(fd, false)) << "the request before the half head";
      } else if (c == Crowd::InHandler) {
        ASSERT_EQ(::send(fd, hold.data(), hold.size(), 0), static_cast<ssize_t>(hold.size()));
      }
    }
    if (row.givesWay == kNone) {
      ASSERT_TRUE(test::eventually([&] { return holding.load() == static_cast<int>(crowd.size()); }));
      fds.push_back(connectFrom(3, srv.port()));
      EXPECT_TRUE(closes(fds.back())) << "no connection to give way";
      for (int fd : crowd) EXPECT_FALSE(closedByServer(fd));
      continue;
    }
    bool admitted = false;
    for (int tries = 0; tries < 100 && !admitted; ++tries) {
      fds.push_back(connectFrom(3, srv.port()));
      admitted = serves(fds.back());
    }
    ASSERT_TRUE(admitted) << "the newcomer";
    if (row.givesWay >= 0) {
      EXPECT_TRUE(closes(crowd[row.givesWay]));
      for (std::size_t i = 0; i < crowd.size(); ++i)
        if (static_cast<int>(i) != row.givesWay) {
          EXPECT_FALSE(closedByServer(crowd[i])) << "connection " << i;
        }
    } else {
      EXPECT_TRUE(test::eventually([&] {
        int closed = 0;
        for (int fd : crowd) closed += closedByServer(fd);
        return closed == 1;
      })) << "one of them gives way";
    }
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      if (closedByServer(crowd[i])) continue;
      if (row.crowd[i] == Crowd::TricklesHead) {
        ASSERT_EQ(::send(crowd[i], rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
        EXPECT_TRUE(serves(crowd[i], false)) << "its head made whole, connection " << i;
      } else {
        EXPECT_TRUE(serves(crowd[i])) << "connection " << i;
      }
    }
  }
}

// Whether the server has closed `fd`, by a close or a reset, with nothing left to read.
bool goneFromServer(int fd) {
  char c;
  auto n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A server of uploads read before their handler ("/up", kept on disk past 1 KiB, the guards'
// caller place in `places`), bodies pulled by their handler on a worker ("/pull"), streamed
// answers that go on as long as their client reads ("/stream") and answers from a file
// ("/file", 8 MiB), each connection's counts under the id its query names. Time is the
// manual clock's, so a client's pace is what the test makes it.
struct TransferServer {
  static constexpr auto kWindow = 10s;
  static constexpr std::size_t kChunk = 64u << 10;

  explicit TransferServer(std::shared_ptr<ManualClock> c) : clock(std::move(c)) {
    setClock(clock);
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.readTimeout = o.writeTimeout = o.idleTimeout = 60s;  // nothing here waits for a time-out
    o.maxConnectionsPerAddress = 0;
    o.maxConnections = 3;
    o.minTransferRate = 1024;
    o.transferWindow = kWindow;
    o.spoolStreamedBodies = true;
    o.spoolMemory = 1024;
    o.spoolDisk = disk;
    o.bodyLimit = [](std::string_view, std::string_view path) -> BodyRule {
      if (path == "/up") return {1u << 20, true};
      if (path == "/pull") return {kNoBodyLimit, true};
      return std::size_t{1024};
    };
    srv = std::make_unique<Server>(o, [this](Request& r, ResponseWriter& w) { serve(r, w); });
    EXPECT_TRUE(srv->listen());
    serving = std::thread([this] { EXPECT_TRUE(srv->serve()); });
  }
  ~TransferServer() {
    for (int fd : fds) ::close(fd);
    (void)srv->shutdown(5s);
    serving.join();
    srv.reset();
    setClock(nullptr);
  }

  void serve(Request& r, ResponseWriter& w) {
    const std::size_t id = r.query.empty() ? 0 : std::stoul(r.query);
    if (r.path == "/up" && r.guardsOnly) {
      ++places;
      r.holds.push_back(std::shared_ptr<void>(this, [this](void*) { --places; }));
      return;
    }
    if (r.path == "/up" || r.path == "/pull") {
      ++handlers;
      std::vector<char> buf(kChunk);
      for (;;) {
        auto n = r.bodyStream->Read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        pulled[id] += *n;
      }
      --handlers;
      return w.send(200, {}, "whole");
    }
    if (r.path == "/stream") {
      ++handlers;
      const std::string chunk(256u << 10, 's');
      if (w.begin(200, {{"Content-Type", "application/octet-stream"}}))
        while (w.write(chunk)) ++chunks[id];
      --handlers;
      return;
    }
    if (r.path == "/file") {
      SpooledBytes body(disk, kChunk);
      const std::string part(1u << 20, 'f');
      for (int i = 0; i < 8; ++i) EXPECT_TRUE(body.append(part));
      return w.sendSpooled(200, {{"Content-Type", "application/octet-stream"}}, std::move(body));
    }
    echo(r, w);
  }
  int open(int host) {
    fds.push_back(connectFrom(host, srv->port()));
    return fds.back();
  }

  std::shared_ptr<ManualClock> clock;
  test::SpoolDir dir;
  std::shared_ptr<SpoolDisk> disk = std::make_shared<SpoolDisk>(dir.path, 256u << 20);
  std::atomic<int> places{0};    // guards' caller places still held
  std::atomic<int> handlers{0};  // handlers under way
  std::array<std::atomic<std::size_t>, 8> pulled{};  // body bytes a handler read, by id
  std::array<std::atomic<int>, 8> chunks{};          // streamed chunks queued, by id
  std::unique_ptr<Server> srv;
  std::thread serving;
  std::vector<int> fds;
};

// With all places taken, a connection whose client sends its body or reads its answer below
// the minimum rate gives way to a newcomer, after those of its address waiting for a request;
// one that keeps the rate keeps its place. The closed one lets go of what it held: its
// spooled body's file and caller place, its handler's worker, its answer's file. Each pace is
// made by moving the manual clock past the first window: a slow client has moved nothing
// since, a healthy one moves bytes after it (64 KiB sent, or answer read until its handler
// queued four more chunks, so a write that began after the move has ended).
TEST(ServerConnections, ASlowBodyOrAnswerGivesWayToANewcomer) {
  enum class Crowd { Waits, SendsWell, SendsSlowly, PullsSlowly, ReadsWell, ReadsSlowly, ReadsFileSlowly };
  constexpr int kAny = -1, kNone = -2;
  struct Row {
    const char* what;
    std::vector<Crowd> crowd;  // address 2's connections, all the places there are
    int givesWay;              // the one that closes for the newcomer, kAny, or kNone
  } rows[] = {
      {"control: all upload at a healthy rate", {Crowd::SendsWell, Crowd::SendsWell, Crowd::SendsWell}, kNone},
      {"control: all read at a healthy rate", {Crowd::ReadsWell, Crowd::ReadsWell, Crowd::ReadsWell}, kNone},
      {"all send spooled bodies slowly", {Crowd::SendsSlowly, Crowd::SendsSlowly, Crowd::SendsSlowly}, kAny},
      {"all send bodies their handlers pull slowly", {Crowd::PullsSlowly, Crowd::PullsSlowly, Crowd::PullsSlowly}, kAny},
      {"all read streamed answers slowly", {Crowd::ReadsSlowly, Crowd::ReadsSlowly, Crowd::ReadsSlowly}, kAny},
      {"all read answers from a file slowly",
       {Crowd::ReadsFileSlowly, Crowd::ReadsFileSlowly, Crowd::ReadsFileSlowly},
       kAny},
      {"the slow one among healthy ones", {Crowd::SendsWell, Crowd::SendsSlowly, Crowd::ReadsWell}, 1},
      {"one waiting for a request goes before slow ones", {Crowd::SendsSlowly, Crowd::Waits, Crowd::ReadsSlowly}, 1},
  };
  // What a connection holds on the server: caller places, handlers, files.
  struct Held {
    int places = 0, handlers = 0, files = 0;
    bool operator==(const Held&) const = default;
  };
  auto heldBy = [](Crowd c) -> Held {
    switch (c) {
      case Crowd::SendsWell:
      case Crowd::SendsSlowly:
        return {1, 0, 1};
      case Crowd::PullsSlowly:
      case Crowd::ReadsWell:
      case Crowd::ReadsSlowly:
        return {0, 1, 0};
      case Crowd::ReadsFileSlowly:
        return {0, 0, 1};
      case Crowd::Waits:
        break;
    }
    return {};
  };
  const std::string body(TransferServer::kChunk, 'b');
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TransferServer server(std::make_shared<ManualClock>());
    auto& clock = *server.clock;
    auto held = [&] { return Held{server.places.load(), server.handlers.load(), server.dir.openFiles()}; };
    auto heldWithout = [&](int gone) {
      Held h;
      for (std::size_t i = 0; i < row.crowd.size(); ++i)
        if (static_cast<int>(i) != gone) {
          auto one = heldBy(row.crowd[i]);
          h.places += one.places, h.handlers += one.handlers, h.files += one.files;
        }
      return h;
    };
    auto sendAll = [](int fd, const std::string& d) {
      return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size());
    };
    std::vector<int> crowd;
    std::size_t uploads = 0;
    for (std::size_t i = 0; i < row.crowd.size(); ++i) {
      const int fd = server.open(2);
      crowd.push_back(fd);
      switch (row.crowd[i]) {
        case Crowd::SendsWell:
        case Crowd::SendsSlowly:
          ++uploads;
          ASSERT_TRUE(sendAll(fd, fmt::format("POST /up?{} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", i, 1u << 20) + body));
          break;
        case Crowd::PullsSlowly:
          ASSERT_TRUE(sendAll(fd, fmt::format("POST /pull?{} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", i, 1u << 20) + body));
          ASSERT_TRUE(test::eventually([&] { return server.pulled[i].load() == body.size(); }));
          break;
        case Crowd::ReadsWell:
        case Crowd::ReadsSlowly:
          ASSERT_TRUE(sendAll(fd, fmt::format("GET /stream?{} HTTP/1.1\r\nHost: x\r\n\r\n", i)));
          break;
        case Crowd::ReadsFileSlowly:
          ASSERT_TRUE(sendAll(fd, fmt::format("GET /file?{} HTTP/1.1\r\nHost: x\r\n\r\n", i)));
          break;
        case Crowd::Waits:
          break;
      }
    }
    // Every upload's first 64 KiB on disk and every answer begun: all are under way.
    ASSERT_TRUE(test::eventually([&] { return server.disk->written() >= uploads * body.size() && held() == heldWithout(kNone); }))
        << server.disk->written() << " bytes on disk";

    clock.advance(TransferServer::kWindow + 1s);
    for (std::size_t i = 0; i < row.crowd.size(); ++i) {
      if (row.crowd[i] == Crowd::SendsWell) {
        ASSERT_TRUE(sendAll(crowd[i], body));
      }
      if (row.crowd[i] != Crowd::ReadsWell) continue;
      const int after = server.chunks[i].load();
      std::vector<char> buf(1u << 16);
      timeval tv{5, 0};
      ::setsockopt(crowd[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (server.chunks[i].load() < after + 4) ASSERT_GT(::recv(crowd[i], buf.data(), buf.size(), 0), 0);
    }
    const auto wellSent = static_cast<std::size_t>(std::count(row.crowd.begin(), row.crowd.end(), Crowd::SendsWell));
    ASSERT_TRUE(test::eventually([&] { return server.disk->written() >= (uploads + wellSent) * body.size(); }));

    if (row.givesWay == kNone) {
      const int newcomer = server.open(3);
      EXPECT_TRUE(test::eventually([&] { return goneFromServer(newcomer); })) << "no connection gives way";
      EXPECT_EQ(held(), heldWithout(kNone));
      for (std::size_t i = 0; i < crowd.size(); ++i) {
        if (row.crowd[i] == Crowd::SendsWell) {
          EXPECT_FALSE(goneFromServer(crowd[i])) << "connection " << i;
        }
      }
      continue;
    }
    // The one closed lets go of all it held, the others keep theirs.
    const int gone = row.givesWay >= 0 ? row.givesWay : 0;  // kAny: all alike
    // An answer's writes may still fill the socket's buffers after the clock moved: the next
    // move finds them done. A write that ends just after a newcomer chose its connection
    // keeps that one open and lets the newcomer pass the bound by one: it leaves, and the
    // next tries again.
    const bool readersFill = std::any_of(row.crowd.begin(), row.crowd.end(), [](Crowd c) {
      return c == Crowd::ReadsSlowly || c == Crowd::ReadsFileSlowly;
    });
    bool admitted = false;
    for (int tries = 0; tries < 100 && !admitted; ++tries) {
      if (readersFill && tries > 0) clock.advance(TransferServer::kWindow + 1s);
      const int newcomer = server.open(3);
      if (!serves(newcomer)) continue;
      admitted = test::eventually([&] { return held() == heldWithout(gone); }, readersFill ? 1s : 20s);
      if (!admitted) ::shutdown(newcomer, SHUT_RDWR);
    }
    EXPECT_TRUE(admitted) << "the newcomer, and a connection let go of all it held: " << held().places
                          << " places, " << held().handlers << " handlers, " << held().files << " files";
    if (!admitted) continue;
    if (row.givesWay >= 0) {
      EXPECT_TRUE(test::eventually([&] { return goneFromServer(crowd[row.givesWay]); }));
    }
    int closedUploads = 0;
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      const bool upload = row.crowd[i] == Crowd::SendsWell || row.crowd[i] == Crowd::SendsSlowly;
      if (upload) closedUploads += goneFromServer(crowd[i]);
      if (row.crowd[i] == Crowd::SendsWell) {
        EXPECT_FALSE(goneFromServer(crowd[i])) << "a healthy upload, connection " << i;
      }
    }
    if (row.givesWay == kAny && uploads > 0) {
      EXPECT_EQ(closedUploads, 1);
    }
  }
}

TEST_F(ServerEngine, HandlerExceptionGives500AndServerGoesOn) {
  start([](Request& r, ResponseWriter& w) {
    if (r.path == "/boom") throw std::runtime_error("boom");
    w.send(204, {}, {});
  });
  EXPECT_EQ(test::httpRequest(port(), "GET", "/boom").status, 500);
  EXPECT_EQ(test::httpRequest(port(), "GET", "/fine").status, 204);
}

TEST_F(ServerEngine, ClientGoingAwayCancelsTheRequest) {
  std::atomic<bool> running{false}, cancelled{false};
  start([&](Request& r, ResponseWriter& w) {
    running = true;
    cancelled = !r.cancel.sleepFor(20s);
    w.send(200, {}, "late");
  });
  int fd = connectTo(port());
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  ASSERT_TRUE(test::eventually([&] { return running.load(); }));
  ::close(fd);
  EXPECT_TRUE(test::eventually([&] { return cancelled.load(); }));
}

TEST_F(ServerEngine, ShutdownWaitsForRunningRequestsThenGivesUp) {
  // The shutdown starts once the handler runs, however long the client took to get there.
  std::atomic<bool> running{false};
  auto waitRunning = [&] { ASSERT_TRUE(test::eventually([&] { return running.load(); })); };
  start([&](Request& r, ResponseWriter& w) {
    running = true;
    r.cancel.sleepFor(r.path == "/long" ? 10s : 300ms);
    w.send(200, {}, "ok");
  });
  std::string answer;
  std::thread client([&] { answer = rawExchange(port(), "GET /short HTTP/1.1\r\nHost: x\r\n\r\n", 3s); });
  waitRunning();
  EXPECT_TRUE(srv_->shutdown(2s));  // waits for /short
  client.join();
  EXPECT_EQ(parseResponse(answer).status, 200);
  thread_.join();
  srv_.reset();

  running = false;
  start([&](Request& r, ResponseWriter& w) {
    running = true;
    r.cancel.sleepFor(10s);
    w.send(200, {}, "ok");
  });
  std::thread slow([&] { rawExchange(port(), "GET /long HTTP/1.1\r\nHost: x\r\n\r\n", 3s); });
  waitRunning();
  auto s = srv_->shutdown(300ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "context deadline exceeded");
  slow.join();
}

// A shutdown that comes before serving starts (a signal during start-up) still ends it.
TEST(ServerShutdown, BeforeServeStartsServeReturns) {
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  Server srv(o, [](Request&, ResponseWriter& w) { w.send(200, {}, "ok"); });
  ASSERT_TRUE(srv.listen());
  EXPECT_TRUE(srv.shutdown(1s));
  auto served = std::async(std::launch::async, [&] { return srv.serve(); });
  if (served.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "serve() kept running after the shutdown";
    (void)srv.shutdown(1s);
  }
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace hd::http
