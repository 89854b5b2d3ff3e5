// The HTTP engine's connection and listener state, shared by its sources (server.cpp: the
// listener, server_session.cpp: a connection's life and streamed answers, server_read.cpp:
// reading a request, server_write.cpp: writing a whole answer), which compile apart so that
// none is a slow step. Beast and Asio: include it from those sources only, never from a header.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "http/multipart.hpp"
#include "http/server.hpp"
#include "core/spooled_bytes.hpp"

namespace hd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Optional white space around a field value: spaces and tabs.
inline std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Longest request-target and longest single field (name or value) accepted; longer ones get
// 414 and 431. Beast's own field container throws on a field of 64 KiB or more, so requests
// are parsed straight into a Request instead.
inline constexpr std::size_t kMaxTarget = 8 << 10;
inline constexpr std::size_t kMaxField = (64 << 10) - 1;

// A request parser that writes method, target, fields and body into a Request. Fields of a
// chunked trailer are checked for size but not kept. Transfer-Encoding must be "chunked"
// alone: any other coding is refused rather than read as an empty body, which would let the
// rest of the stream pass for a second request. A streamed body goes to a Sink instead.
class RequestReader final : public bhttp::basic_parser<true> {
 public:
  enum class Refusal { None, TargetTooLong, FieldTooLarge, BadTransferEncoding };
  // Where body bytes go while set: up to `cap` into `dst`, or counted and dropped when
  // `dst` is null.
  struct Sink {
    char* dst = nullptr;
    std::size_t cap = 0;
    std::size_t got = 0;
  };

  explicit RequestReader(Request& req) : req_(req) {}
  Refusal refusal() const { return refusal_; }
  void setSink(Sink* s) { sink_ = s; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int,
                       beast::error_code& ec) override;
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override;
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code&) override {
    if (size == 0) inTrailer_ = true;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return take(body);
  }
  void on_finish_impl(beast::error_code&) override {}
  std::size_t take(beast::string_view body);

  Request& req_;
  Sink* sink_ = nullptr;
  Refusal refusal_ = Refusal::None;
  bool inTrailer_ = false;
  bool sawTransferEncoding_ = false;
  bool badCoding_ = false;
};

// "HTTP/1.1 <code> <reason>\r\n", laid out once per code.
inline std::string statusLine(int status) {
  auto layOut = [](int code) {
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
    return fmt::format("HTTP/1.1 {} {}\r\n", code, std::string_view(reason.data(), reason.size()));
  };
  static const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    for (int code = 0; code < 600; ++code) v.push_back(code >= 100 ? layOut(code) : std::string());
    return v;
  }();
  return status >= 100 && status < 600 ? lines[static_cast<std::size_t>(status)] : layOut(status);
}

class Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  Handler handler;
  // One context per I/O thread, each run by its thread alone (a connection relies on that
  // to serialise its work): a connection's completions stay on one thread, with no wake-up
  // of another to run them. The first also accepts.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  asio::io_context& io;
  std::atomic<std::size_t> nextIO{0};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptPause{io};  // the accept loop's wait while descriptors run out
  WorkerPool workers;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Session>> sessions;
  bool shuttingDown = false;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  unsigned short boundPort = 0;

  Impl(ServerOptions o, Handler h)
      : opts(std::move(o)), handler(std::move(h)), ios(makeContexts(opts.ioThreads)), io(*ios.front()),
        workers(opts.maxWorkers),
        spoolDisk(opts.spoolDisk ? opts.spoolDisk : std::make_shared<SpoolDisk>(opts.spoolDir, opts.spoolDiskLimit)) {}

  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(int n) {
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (int i = 0; i < std::max(1, n); ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }
  // The context a new connection lives on, in turn.
  asio::io_context& connectionContext() { return *ios[nextIO++ % ios.size()]; }

  awaitable<void> acceptLoop();
  void remove(const std::shared_ptr<Session>& s);

  // Runs a request's handler on a worker within opts.maxActiveRequests.
  bool dispatch(std::function<void()> task);
  bool startAdmitted(std::function<void()> task);
  void runAdmitted(std::function<void()> task);
  static void leaveAdmitted(void* impl);
  std::function<void()> passTurn();
  void armOverflow();
  struct Waiting {
    std::function<void()> task;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex admitMu;
  std::deque<Waiting> admitQueue;
  std::size_t admitted = 0;
  // Spooled bodies on disk, promised (declared lengths) and written, all sessions, with
  // what else shares the disk.
  std::shared_ptr<SpoolDisk> spoolDisk;
  // Handlers under way that pull a body still arriving (opts.maxPulledBodies).
  std::atomic<std::size_t> pulledBodies{0};
  bool takePulledBody() {
    const std::size_t cap = opts.maxPulledBodies ? opts.maxPulledBodies : std::max<std::size_t>(1, opts.maxWorkers / 4);
    for (auto n = pulledBodies.load(); n < cap;)
      if (pulledBodies.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  asio::steady_timer overflowTimer{io};  // on io's thread, under admitMu
  // Open connections by client address key (connectionKey), under mu.
  std::unordered_map<std::string, std::size_t> connectionsOf;
  // Whether a connection from `key` may open now (under mu); closes an idle connection of
  // the address holding the most when all are taken.
  bool admitConnection(const std::string& key, bool exempt);
};
// The key a client address's connections are counted by: an IPv4 address (also
// IPv4-mapped), or the /64 an IPv6 address belongs to.
std::string connectionKey(const tcp::endpoint& ep);
// One connection. All socket work runs on the session's strand; the handler runs on a
// worker thread and reaches the socket only by posting to that strand.
class Session : public std::enable_shared_from_this<Session>, public ResponseWriter, public BodyReader {
 public:
  enum class State { New, Idle, Active, Closed };

  Session(std::shared_ptr<Server::Impl> srv, asio::io_context& ctx, tcp::socket sock)
      : srv_(std::move(srv)), strand_(ctx.get_executor()), stream_(std::move(sock)),
        doneTimer_(strand_) {}

  auto strand() { return strand_; }

  awaitable<void> run();

  // Called on the strand by shutdown: idle connections close now, others after their answer.
  void closeIfIdle() {
    closing_ = true;
    if (state_ == State::Idle || state_ == State::New) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream_.socket().close(ec);
    }
  }
  // Called on the strand when the connection bound needs this one's place: closes it only
  // while it still waits for a request or its head, or on a slow client (a head, body or
  // answer trickled holds its place, and maybe a worker, for its time limits otherwise).
  // Whatever it held goes as its reads, writes and handler fail and `run` ends.
  void closeForRoom() {
    if (state_ == State::Idle || state_ == State::New || headArriving_ || slowNow(hd::now())) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream_.socket().close(ec);
    } else {
      // A request began meanwhile: a later newcomer may choose it again once it waits, so
      // connections that keep requests going cannot stay past the bound for good.
      forRoom_ = false;
    }
  }
  // How readily it gives its place to a newcomer, read by the accept loop, which marks the
  // one it chooses (under the server's mu): 2 waiting for a request, 1 for the rest of its
  // head, 0 on a slow client, -1 not at all (or chosen already).
  int roomRank(TimePoint now) const {
    if (forRoom_.load()) return -1;
    if (waiting_.load()) return 2;
    if (headArriving_.load()) return 1;
    return slowNow(now) ? 0 : -1;
  }
  void markedForRoom() { forRoom_ = true; }
  // The client address key its connection is counted under (set once, before it runs).
  std::string connectionKey_;
  // Called on the strand when the shutdown deadline passed.
  void forceClose() {
    closing_ = true;
    cancel_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // Called on the strand when the spool gave held answer `id`'s disk to another caller's: its
  // write stops and the connection closes, as at the write time-out.
  void endHeldAnswer(std::uint64_t id) {
    if (heldAnswer_.load() != id) return;  // written meanwhile
    log::info("http: an answer held for a slow client was ended for another caller's", {{"peer", peerAddr_}});
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // ResponseWriter, called on the handler's worker thread.
  void send(int status, Headers headers, std::string body) override {
    if (answered_) {
      log::error("http: a response was already written", {{"status", status}});
      return;
    }
    answered_ = true;
    pending_ = Pending{status, std::move(headers), std::move(body), {}};
  }
  void sendSpooled(int status, Headers headers, SpooledBytes body) override {
    if (answered_) {
      log::error("http: a response was already written", {{"status", status}});
      return;
    }
    answered_ = true;
    // The spool may end it for another caller's answer while its client reads it slowly.
    heldAnswer_ = ++heldAnswers_;
    body.endable([weak = weak_from_this(), id = heldAnswers_] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self, id] { self->endHeldAnswer(id); });
    });
    pending_ = Pending{status, std::move(headers), {}, std::move(body)};
  }
  bool begin(int status, Headers headers) override;
  bool write(std::string_view chunk) override;
  bool end() override;
  bool answered() const override { return answered_; }

  // BodyReader of a streamed request body, called on the handler's worker thread.
  Result<std::size_t> Read(char* buf, std::size_t cap) override;
  std::optional<std::uint64_t> Length() const override { return bodyLength_; }

 private:
  struct Pending {
    int status;
    Headers headers;
    std::string body;
    std::optional<SpooledBytes> file;  // the body instead, when set
  };

  awaitable<void> serveRequests();
  awaitable<void> drainInput();
  awaitable<bool> readRequest(Request& req, bool first);
  awaitable<beast::error_code> readHead(RequestReader& parser);
  awaitable<BodyRule> bodyRuleOnWorker(const Request& req);
  // Streamed body: moves body bytes from the connection into `sink` until it holds
  // `enough`, the body ends or fails (which sets body_).
  awaitable<void> pumpBody(RequestReader::Sink& sink, std::size_t enough,
                           std::chrono::steady_clock::time_point deadline);
  awaitable<std::size_t> readBody(char* dst, std::size_t cap);
  // A streamed body read whole into spool_ before the handler runs; false when it failed
  // (body_ says how) or could not be kept.
  awaitable<bool> spoolBody();
  // When `got` bytes of the body must have arrived: readTimeout, then opts.minBodyRate.
  std::chrono::steady_clock::time_point rateDeadline(std::uint64_t got) const;
  // Runs `task` on a worker and waits for it; false when the server no longer takes work.
  awaitable<bool> runOnWorker(std::function<void()> task);
  // After the handler: the streamed body's refusal (its 413 or 400) when it failed before
  // an answer began, else whether the connection can serve another request (the unread
  // rest drained up to a bound). False closes the connection.
  awaitable<bool> refuseFailedBody();
  awaitable<bool> settleBody();
  bool unreadBodyCloses();
  void failBody(std::string_view kind);
  awaitable<void> writeSimple(int status, std::string_view contentType, std::string body, bool close,
                              std::string_view retryAfter = {});
  awaitable<bool> writePending(const Request& req, bool keepAlive);
  awaitable<bool> writeFile(std::string head, const SpooledBytes& body);
  // The client's pace (ServerOptions::minTransferRate), on the strand: a body or an answer
  // begins; a read of the body or a write of the answer waits on the client, or ends; bytes
  // it moved. `slowNow` may be asked from any thread.
  void paceStart();
  void paceWait(bool on);
  void paceMoved(std::size_t n);
  bool slowNow(TimePoint now) const { return now.time_since_epoch().count() > slowAfter_.load(); }
  struct PaceWait {
    Session& s;
    explicit PaceWait(Session& session) : s(session) { s.paceWait(true); }
    ~PaceWait() { s.paceWait(false); }
  };
  // A completion condition of asio::async_write that tells the pace what went out after
  // each partial write, else as transfer_all.
  auto paced() {
    return [this, seen = std::size_t{0}](const boost::system::error_code& ec, std::size_t total) mutable -> std::size_t {
      if (total > seen) paceMoved(total - seen), seen = total;
      return ec ? 0 : 65536;
    };
  }
  void watchDisconnect();
  // A streamed answer's bytes: queued by the worker, written in order on the strand.
  bool queueOut(std::string_view a, std::string_view b, std::string_view c = {});
  bool flushOut();
  void writeQueued();
  void resetOut();
  // Runs `op` on the strand and waits for its result on the calling (worker) thread.
  bool onStrand(std::function<awaitable<bool>()> op);

  std::shared_ptr<Server::Impl> srv_;
  // The connection's I/O context: one thread runs it, so the connection's work runs one
  // piece at a time, as on a strand, without a strand's locking.
  asio::io_context::executor_type strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  asio::steady_timer doneTimer_;
  State state_ = State::New;
  std::atomic<bool> waiting_{true};
  std::atomic<bool> headArriving_{false};
  std::atomic<bool> forRoom_{false};
  std::string peerAddr_;
  unsigned short peerPort_ = 0;
  std::atomic<bool> closing_{false};
  bool handlerDone_ = false;
  bool watching_ = false;
  CancelToken cancel_;

  // Per-request answer state, touched by the worker while the handler runs and by the
  // strand only after it finished.
  std::atomic<bool> answered_{false};
  std::optional<Pending> pending_;
  // The answer written from its file now (0: none), of those counted by heldAnswers_.
  std::atomic<std::uint64_t> heldAnswer_{0};
  std::uint64_t heldAnswers_ = 0;
  bool streaming_ = false;
  bool streamChunked_ = false;
  bool streamFailed_ = false;
  bool streamEnded_ = false;
  bool headOnly_ = false;
  // The worker waits once this much is queued behind the write in flight.
  static constexpr std::size_t kOutQueueHigh = 256 << 10;
  std::mutex outMu_;
  std::condition_variable outCv_;
  std::string outQueue_;   // queued by the worker
  std::string outFlight_;  // being written on the strand
  bool outBusy_ = false;   // a write is in flight or posted
  bool outFailed_ = false;
  bool keepAlive_ = true;
  bool linger_ = false;  // the last answer refused a request and closes the connection
  bool answerPaced_ = false;  // the streamed answer's first write began its pace

  // The client's pace, on the strand: when it would be slow, counted as if it waited on the
  // client since, when the last wait ended, and the waits under way (a body read and an
  // answer write may overlap).
  TimePoint paceDue_{};
  TimePoint pausedAt_{};
  int paceWaits_ = 0;
  // paceDue_ while a wait is under way, else never (as nanoseconds of the clock).
  std::atomic<TimePoint::rep> slowAfter_{std::numeric_limits<TimePoint::rep>::max()};

  // The request's streamed body, if its route takes one: the parser keeps its place
  // between the handler's reads.
  enum class BodyState { None, Pending, Done, Failed };
  std::unique_ptr<RequestReader> reader_;
  BodyState body_ = BodyState::None;
  Error bodyError_;
  std::optional<std::uint64_t> bodyLength_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::optional<std::chrono::steady_clock::time_point> bodyDeadline_;
  std::chrono::steady_clock::time_point bodyStart_{};  // the body's first read
  std::uint64_t bodyGot_ = 0;                          // of the body, read so far
  // Read whole after the guards' pass (ServerOptions::spoolStreamedBodies): the body as the
  // handler then reads it.
  bool spoolFirst_ = false;
  std::optional<FormFile> spool_;
  // spool_'s part of the disk the spooled bodies share (ServerOptions::spoolDiskLimit).
  SpoolDisk::Share spoolDisk_;
  bool spoolNoRoom_ = false;  // the body would have passed the disk's share
  std::unique_ptr<BodyReader> spoolReader_;
};

}  // namespace hd::http
