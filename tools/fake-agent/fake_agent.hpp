// A test double of the agent API: HTTPS (or plain HTTP) on a loopback address, bearer-token
// check, in-memory state, every request recorded, and answers that a test can script.
//
//   auto agent = hd::fake::FakeAgent::start({.token = "t0k"}).value();
//   agent->baseURL();       // "https://127.0.0.1:40123"
//   agent->fingerprint();   // SHA-256 of its certificate, 64 lower-case hex digits
//   agent->script("DELETE", "/api/v1/sites/web1", hd::fake::Reply::error(500, "busy"));
//   agent->requests("DELETE", "/api/v1/sites/web1");   // what arrived, in order
//
// Routes live in routes.cpp (one registrar per area); a route's handler gets the request,
// its path parameters and the agent's `State`, which holds one object per area type.
// A scripted reply answers the next matching request instead of the route (after the
// token check), once; several scripts for one route answer in turn.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "core/error.hpp"

namespace hd::fake {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sees the body of a request to a streaming route piece by piece as it arrives (added
// with Router::stream), so a large upload is never held whole.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void write(std::string_view piece) = 0;
};

// Bodies up to this size are recorded whole; a larger one is recorded empty, with its size.
inline constexpr std::uint64_t kRecordedBodyLimit = 8ull << 20;

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, without the query
  std::string query;  // raw, without "?"
  Headers headers;    // in arrival order
  std::string body;   // empty when larger than kRecordedBodyLimit
  std::uint64_t bodySize = 0;
  std::shared_ptr<BodySink> sink;  // what a streaming route's sink made of the body

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  // The body as JSON; null when it is empty or not JSON.
  boost::json::value json() const;
  // A query value, form-decoded; nullopt when the key is absent.
  std::optional<std::string> queryValue(std::string_view key) const;
};

// Holds the replies given it (Reply::heldBy) until the test opens it, so a test acts while a
// call is known to be inside the agent.
class ReplyGate {
 public:
  void open() { open_ = true; }
  bool isOpen() const { return open_; }
  // Replies that have reached the gate so far (held or let through).
  std::size_t reached() const { return reached_; }
  void arrive() { ++reached_; }

 private:
  std::atomic<bool> open_{false};
  std::atomic<std::size_t> reached_{0};
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  Headers headers;
  std::chrono::milliseconds delay{0};  // wait before answering (or dropping)
  bool drop = false;                   // close the connection without an answer
  // A generated body of `streamBytes` log lines sent in `streamChunk` pieces with `streamPause`
  // between them (with Content-Length); never held whole. 0: `body` is sent. With `body` set
  // as well (Reply::throttled), its bytes are sent that way instead of log lines.
  std::uint64_t streamBytes = 0;
  std::size_t streamChunk = 64 * 1024;
  std::chrono::milliseconds streamPause{0};
  // The generated body breaks off after this many bytes: the connection closes short of the
  // promised Content-Length.
  std::uint64_t cutAt = UINT64_MAX;
  // Waits at this gate until it opens (before `delay`).
  std::shared_ptr<ReplyGate> gate{};
  // The route does its work first; this reply (a drop, a delay past the caller's limit) then
  // stands in for the route's answer: a call that reached the agent and went unanswered.
  bool worksFirst = false;

  static Reply data(boost::json::value v, int status = 200);  // {"data": v}
  static Reply error(int status, std::string_view message);   // {"error": message}
  static Reply raw(int status, std::string body, std::string contentType = "application/json");
  static Reply dropConnection();
  // `body` in `chunk`-sized pieces with `pause` after each but the last.
  static Reply throttled(std::string body, std::size_t chunk, std::chrono::milliseconds pause,
                         std::string contentType = "application/octet-stream");
  static Reply generated(std::uint64_t bytes, std::size_t chunk, std::chrono::milliseconds pause,
                         std::string contentType = "text/plain; charset=utf-8");
  Reply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Reply& heldBy(std::shared_ptr<ReplyGate> g) {
    gate = std::move(g);
    return *this;
  }
  Reply& cutAfter(std::uint64_t bytes) {
    cutAt = bytes;
    return *this;
  }
  Reply& afterWork() {
    worksFirst = true;
    return *this;
  }
};

// The agent's in-memory state: one object per type, made on first use. Handlers and
// `FakeAgent::withState` reach it under the agent's lock.
class State {
 public:
  template <class T>
  T& get() {
    auto& slot = slots_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

struct Call {
  const RecordedRequest& req;
  std::map<std::string, std::string> params;  // "{name}" segments of the pattern, percent-decoded
  State& state;
  const std::string& version;  // what GET /health reports

  const std::string& param(const std::string& name) const;
  boost::json::value json() const { return req.json(); }
};

using Handler = std::function<Reply(Call&)>;
// Makes the sink of one request from its head (no body yet).
using SinkFactory = std::function<std::unique_ptr<BodySink>(const RecordedRequest& head)>;

class Router {
 public:
  // `pattern` is a path whose "{name}" segments match one segment each; a last segment
  // "{name...}" matches the rest. `open` routes need no bearer token.
  void add(std::string method, std::string pattern, Handler handler, bool open = false);
  // A route whose body goes through a sink of `sink` while it arrives; the handler runs
  // once the body is complete and finds the sink in the request.
  void stream(std::string method, std::string pattern, SinkFactory sink, Handler handler);

  struct Match {
    const Handler* handler;
    bool open;
    std::map<std::string, std::string> params;
    const SinkFactory* sink = nullptr;  // set for streaming routes
  };
  std::optional<Match> match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    bool open;
    SinkFactory sink{};
  };
  std::vector<Route> routes_;
};

// Every route of the agent, one call per area.
void registerRoutes(Router& r);

struct Options {
  std::string host = "127.0.0.1";  // any local address, "::1" included
  unsigned short port = 0;         // 0: a free port
  bool tls = true;
  std::string token{};             // the bearer token it accepts; empty: none is accepted
  std::string certPEM{};           // empty (with keyPEM): a fresh self-signed certificate
  std::string keyPEM{};
  std::string version = "fake-agent";
  int threads = 2;
  // A directory (created when missing) in which the state is kept across restarts;
  // empty: in memory only.
  std::string stateDir{};
};

struct Certificate {
  std::string certPEM;
  std::string keyPEM;
  std::string fingerprint;  // SHA-256 of the DER form, lower-case hex
};
// A self-signed certificate for localhost, 127.0.0.1 and ::1, valid for a year.
Result<Certificate> generateCertificate(std::string_view commonName = "fake-agent");
// The fingerprint of a PEM certificate.
Result<std::string> certificateFingerprint(std::string_view certPEM);

class FakeAgent {
 public:
  static Result<std::unique_ptr<FakeAgent>> start(Options opts);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  void stop();

  unsigned short port() const;
  std::string baseURL() const;  // scheme, host (bracketed when IPv6) and port
  std::string fingerprint() const;
  std::string certificatePEM() const;
  const std::string& token() const;

  // New connections present the new certificate; open ones are closed, as when an agent
  // restarts with a new certificate.
  Status setCertificate(std::string certPEM, std::string keyPEM);
  Status rotateCertificate();

  void script(std::string method, std::string path, Reply reply);
  // Every answer of the route (its own handler's or a script's) waits `delay` first, until
  // called again with 0: a slow agent in races between requests.
  void slowDown(std::string method, std::string path, std::chrono::milliseconds delay);
  void clearScripts();

  std::vector<RecordedRequest> requests() const;
  // Body bytes of generated replies (Reply::generated) written so far.
  std::uint64_t streamedBytes() const;
  // Generated replies cut off before their last byte because the reader went away.
  std::size_t brokenStreams() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clearRequests();

  std::size_t handshakes() const;   // completed TLS handshakes
  std::size_t connections() const;  // accepted connections

  // Adds a route while running (tests with a one-off endpoint).
  void addRoute(std::string method, std::string pattern, Handler handler, bool open = false);

  template <class F>
  decltype(auto) withState(F&& f) {
    std::lock_guard lk(lock());
    return std::forward<F>(f)(state());
  }

  struct Impl;

 private:
  explicit FakeAgent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::mutex& lock();
  State& state();
  std::shared_ptr<Impl> impl_;
};

}  // namespace hd::fake
