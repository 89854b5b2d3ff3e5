#include "http/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "core/worker_pool.hpp"

namespace hd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

std::string peerText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string statusLine(int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
}

bool hasHeader(const Headers& h, std::string_view name) { return findHeader(h, name).has_value(); }

// Longest request-target and longest single field (name or value) accepted; longer ones get
// 414 and 431. Beast's own field container throws on a field of 64 KiB or more, so requests
// are parsed straight into a Request instead.
constexpr std::size_t kMaxTarget = 8 << 10;
constexpr std::size_t kMaxField = (64 << 10) - 1;

constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr std::string_view kTooLarge431 =
    R"({"data":null,"error":"request header fields too large","message":"Die Kopfzeilen der Anfrage sind zu groß"})";
constexpr std::string_view kTooLarge413 =
    R"({"data":null,"error":"request body too large","message":"Der Inhalt der Anfrage ist zu groß"})";
constexpr std::string_view kTooLong414 =
    R"({"data":null,"error":"request target too long","message":"Die Adresse der Anfrage ist zu lang"})";

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A request parser that writes method, target, fields and body into a Request. Fields of a
// chunked trailer are checked for size but not kept. Transfer-Encoding must be "chunked"
// alone: any other coding is refused rather than read as an empty body, which would let the
// rest of the stream pass for a second request.
class RequestReader final : public bhttp::basic_parser<true> {
 public:
  enum class Refusal { None, TargetTooLong, FieldTooLarge, BadTransferEncoding };

  explicit RequestReader(Request& req) : req_(req) {}
  Refusal refusal() const { return refusal_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int,
                       beast::error_code& ec) override {
    if (target.size() > kMaxTarget) {
      refusal_ = Refusal::TargetTooLong;
      ec = bhttp::error::bad_target;
      return;
    }
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (name.size() > kMaxField || value.size() > kMaxField) {
      refusal_ = Refusal::FieldTooLarge;
      ec = bhttp::error::header_limit;
      return;
    }
    if (inTrailer_) return;
    if (f == bhttp::field::transfer_encoding) {
      sawTransferEncoding_ = true;
      if (!iequals(trimOWS(std::string_view(value.data(), value.size())), "chunked")) badCoding_ = true;
    }
    req_.headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  void on_header_impl(beast::error_code& ec) override {
    if (sawTransferEncoding_ && (badCoding_ || !chunked())) {
      refusal_ = Refusal::BadTransferEncoding;
      ec = bhttp::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // The declared length was checked against the route's limit before the body is read.
    if (length) req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1u << 20)));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code&) override {
    if (size == 0) inTrailer_ = true;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& req_;
  Refusal refusal_ = Refusal::None;
  bool inTrailer_ = false;
  bool sawTransferEncoding_ = false;
  bool badCoding_ = false;
};

}  // namespace

class Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  WorkerPool workers;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Session>> sessions;
  bool shuttingDown = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  unsigned short boundPort = 0;

  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)), workers(opts.maxWorkers) {}

  awaitable<void> acceptLoop();
  void remove(const std::shared_ptr<Session>& s);
};

// One connection. All socket work runs on the session's strand; the handler runs on a
// worker thread and reaches the socket only by posting to that strand.
class Session : public std::enable_shared_from_this<Session>, public ResponseWriter {
 public:
  enum class State { New, Idle, Active, Closed };

  Session(std::shared_ptr<Server::Impl> srv, tcp::socket sock)
      : srv_(std::move(srv)), strand_(asio::make_strand(srv_->io)), stream_(std::move(sock)),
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
  // Called on the strand when the shutdown deadline passed.
  void forceClose() {
    closing_ = true;
    cancel_.cancel();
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
    pending_ = Pending{status, std::move(headers), std::move(body)};
  }
  bool begin(int status, Headers headers) override;
  bool write(std::string_view chunk) override;
  bool end() override;
  bool answered() const override { return answered_; }

 private:
  struct Pending {
    int status;
    Headers headers;
    std::string body;
  };

  awaitable<void> serveRequests();
  awaitable<void> drainInput();
  awaitable<bool> readRequest(Request& req, bool first);
  awaitable<std::size_t> bodyLimitOnWorker(const Request& req);
  awaitable<void> writeSimple(int status, std::string_view contentType, std::string body, bool close);
  awaitable<bool> writePending(const Request& req, bool keepAlive);
  void watchDisconnect();
  // Runs `op` on the strand and waits for its result on the calling (worker) thread.
  bool onStrand(std::function<awaitable<bool>()> op);

  std::shared_ptr<Server::Impl> srv_;
  asio::strand<asio::io_context::executor_type> strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  asio::steady_timer doneTimer_;
  State state_ = State::New;
  std::atomic<bool> closing_{false};
  bool handlerDone_ = false;
  bool watching_ = false;
  CancelToken cancel_;

  // Per-request answer state, touched by the worker while the handler runs and by the
  // strand only after it finished.
  std::atomic<bool> answered_{false};
  std::optional<Pending> pending_;
  bool streaming_ = false;
  bool streamChunked_ = false;
  bool streamFailed_ = false;
  bool streamEnded_ = false;
  bool headOnly_ = false;
  bool keepAlive_ = true;
  bool linger_ = false;  // the last answer refused a request and closes the connection
};

awaitable<bool> Session::readRequest(Request& req, bool first) {
  auto& opts = srv_->opts;
  if (buf_.size() == 0) {
    state_ = first ? State::New : State::Idle;
    if (closing_) co_return false;
    stream_.expires_after(first ? opts.readTimeout : opts.idleTimeout);
    auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(8192), tuple_awaitable);
    if (ec) co_return false;
    buf_.commit(n);
  }
  state_ = State::Active;
  if (!first) stream_.expires_after(opts.readTimeout);

  RequestReader parser(req);
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.headerLimit, UINT32_MAX)));
  parser.body_limit(boost::none);
  {
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buf_, parser, tuple_awaitable);
    if (parser.refusal() == RequestReader::Refusal::TargetTooLong) {
      co_await writeSimple(414, kJSONType, std::string(kTooLong414), true);
      co_return false;
    }
    if (ec == bhttp::error::header_limit || parser.refusal() == RequestReader::Refusal::FieldTooLarge) {
      co_await writeSimple(431, kJSONType, std::string(kTooLarge431), true);
      co_return false;
    }
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
      co_return false;
    if (ec) {
      co_await writeSimple(400, "text/plain; charset=utf-8", "400 Bad Request", true);
      co_return false;
    }
  }

  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);

  auto length = parser.content_length();
  bool hasBody = parser.chunked() || (length && *length > 0);
  std::size_t limit = kDefaultBodyLimit;
  if (hasBody && opts.bodyLimit) {
    // Every route takes at least the floor, so a declared length within it needs no lookup;
    // otherwise the route's limit is looked up on a worker, never on this I/O thread.
    if (length && *length <= opts.bodyLimitFloor) limit = opts.bodyLimitFloor;
    else limit = co_await bodyLimitOnWorker(req);
  }
  if (length && *length > limit) {
    co_await writeSimple(413, kJSONType, std::string(kTooLarge413), true);
    co_return false;
  }
  parser.body_limit(limit);
  if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue") && !parser.is_done()) {
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(opts.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(cont), tuple_awaitable);
    if (ec) co_return false;
    stream_.expires_after(opts.readTimeout);
  }
  if (!parser.is_done()) {
    auto [ec, n] = co_await bhttp::async_read(stream_, buf_, parser, tuple_awaitable);
    if (ec == bhttp::error::body_limit) {
      co_await writeSimple(413, kJSONType, std::string(kTooLarge413), true);
      co_return false;
    }
    if (ec == bhttp::error::header_limit || parser.refusal() == RequestReader::Refusal::FieldTooLarge) {
      co_await writeSimple(431, kJSONType, std::string(kTooLarge431), true);
      co_return false;
    }
    if (ec) {
      if (ec != beast::error::timeout && ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::operation_aborted && ec != asio::error::connection_reset)
        co_await writeSimple(400, "text/plain; charset=utf-8", "400 Bad Request", true);
      co_return false;
    }
  }
  keepAlive_ = parser.keep_alive();
  headOnly_ = req.method == "HEAD";
  co_return true;
}

awaitable<std::size_t> Session::bodyLimitOnWorker(const Request& req) {
  std::size_t limit = kDefaultBodyLimit;
  bool ready = false;
  doneTimer_.expires_at(asio::steady_timer::time_point::max());
  auto self = shared_from_this();
  bool queued = srv_->workers.submit([self, &req, &limit, &ready] {
    std::size_t v = kDefaultBodyLimit;
    try {
      v = self->srv_->opts.bodyLimit(req.method, req.path);
    } catch (...) {
    }
    asio::post(self->strand_, [self, v, &limit, &ready] {
      limit = v;
      ready = true;
      self->doneTimer_.cancel();
    });
  });
  if (!queued) co_return limit;
  while (!ready) co_await doneTimer_.async_wait(tuple_awaitable);
  co_return limit;
}

awaitable<void> Session::writeSimple(int status, std::string_view contentType, std::string body, bool close) {
  linger_ = close;
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, contentType);
  if (close) res.set(bhttp::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  stream_.expires_after(srv_->opts.writeTimeout);
  co_await bhttp::async_write(stream_, res, tuple_awaitable);
}

awaitable<bool> Session::writePending(const Request&, bool keepAlive) {
  Pending p = pending_ ? std::move(*pending_) : Pending{200, {}, {}};
  pending_.reset();
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(p.status), 11};
  for (auto& f : p.headers) {
    // An answer that says "Connection: close" ends the connection after it is written.
    if (iequals(f.name, "Connection")) {
      if (iequals(trimOWS(f.value), "close")) keepAlive = keepAlive_ = false;
      continue;
    }
    res.insert(f.name, f.value);
  }
  res.keep_alive(keepAlive);
  bool noBody = p.status < 200 || p.status == 204 || p.status == 304;
  res.body() = std::move(p.body);
  if (!noBody) res.prepare_payload();
  stream_.expires_after(srv_->opts.writeTimeout);
  if (headOnly_ || noBody) {
    if (!noBody) res.content_length(res.body().size());
    bhttp::response_serializer<bhttp::string_body> sr{res};
    auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, tuple_awaitable);
    co_return !ec;
  }
  auto [ec, n] = co_await bhttp::async_write(stream_, res, tuple_awaitable);
  co_return !ec;
}

bool Session::onStrand(std::function<awaitable<bool>()> op) {
  std::promise<bool> done;
  auto fut = done.get_future();
  asio::co_spawn(
      strand_,
      [op = std::move(op), &done]() -> awaitable<void> {
        bool r = false;
        try {
          r = co_await op();
        } catch (...) {
          r = false;
        }
        done.set_value(r);
      },
      asio::detached);
  return fut.get();
}

bool Session::begin(int status, Headers headers) {
  if (answered_.exchange(true)) {
    log::error("http: a response was already written", {{"status", status}});
    return false;
  }
  streaming_ = true;
  std::string head = statusLine(status);
  streamChunked_ = !hasHeader(headers, "Content-Length") && !headOnly_;
  for (auto& f : headers) {
    if (iequals(f.name, "Transfer-Encoding") || iequals(f.name, "Connection")) continue;
    head += f.name;
    head += ": ";
    head += f.value;
    head += "\r\n";
  }
  if (streamChunked_) head += "Transfer-Encoding: chunked\r\n";
  if (!keepAlive_ || closing_) head += "Connection: close\r\n";
  head += "\r\n";
  bool okWrite = onStrand([this, head = std::move(head)]() -> awaitable<bool> {
    stream_.expires_after(srv_->opts.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head), tuple_awaitable);
    co_return !ec;
  });
  if (!okWrite) streamFailed_ = true;
  return okWrite;
}

bool Session::write(std::string_view chunk) {
  if (!streaming_ || streamFailed_ || streamEnded_) return false;
  if (chunk.empty() || headOnly_) return true;
  std::string framed;
  if (streamChunked_) {
    framed = fmt::format("{:x}\r\n", chunk.size());
    framed.append(chunk);
    framed += "\r\n";
  } else {
    framed.assign(chunk);
  }
  bool okWrite = onStrand([this, &framed]() -> awaitable<bool> {
    stream_.expires_after(srv_->opts.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(framed), tuple_awaitable);
    co_return !ec;
  });
  if (!okWrite) streamFailed_ = true;
  return okWrite;
}

bool Session::end() {
  if (!streaming_ || streamFailed_ || streamEnded_) return false;
  streamEnded_ = true;
  if (!streamChunked_) return true;
  bool okWrite = onStrand([this]() -> awaitable<bool> {
    static constexpr std::string_view last = "0\r\n\r\n";
    stream_.expires_after(srv_->opts.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(last), tuple_awaitable);
    co_return !ec;
  });
  if (!okWrite) streamFailed_ = true;
  return okWrite;
}

// While the handler runs, notice a client that hangs up so its work can be cancelled.
void Session::watchDisconnect() {
  if (buf_.size() > 0) return;  // pipelined data already waiting; nothing to learn
  watching_ = true;
  stream_.socket().async_wait(
      tcp::socket::wait_read, asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec) {
        self->watching_ = false;
        if (ec == asio::error::operation_aborted || self->handlerDone_) return;
        beast::error_code aec;
        if (ec || self->stream_.socket().available(aec) == 0) self->cancel_.cancel();
      }));
}

awaitable<void> Session::run() {
  try {
    co_await serveRequests();
  } catch (const std::exception& e) {
    log::info(fmt::format("http: connection error: {}", e.what()));
  } catch (...) {
    log::info("http: connection error: unknown exception");
  }
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (linger_ && !closing_) {
    // After refusing a request whose bytes are still arriving, read and drop them for a
    // moment: closing with unread data sends a reset that can destroy the answer in flight.
    try {
      co_await drainInput();
    } catch (...) {
    }
  }
  stream_.socket().close(ec);
  state_ = State::Closed;
}

awaitable<void> Session::drainInput() {
  constexpr std::size_t kMaxDrain = 4u << 20;
  std::size_t drained = 0;
  stream_.expires_after(std::chrono::seconds(1));
  std::array<char, 16384> scratch;
  while (drained < kMaxDrain) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), tuple_awaitable);
    if (ec) break;
    drained += n;
  }
}

awaitable<void> Session::serveRequests() {
  bool first = true;
  for (;;) {
    Request req;
    if (!(co_await readRequest(req, first))) break;
    first = false;

    cancel_ = CancelToken();
    req.cancel = cancel_;
    beast::error_code epEc;
    auto ep = stream_.socket().remote_endpoint(epEc);
    if (epEc) break;
    req.remoteAddr = peerText(ep);
    req.remotePort = ep.port();
    answered_ = false;
    pending_.reset();
    streaming_ = streamChunked_ = streamFailed_ = streamEnded_ = false;
    handlerDone_ = false;

    auto self = shared_from_this();
    auto runHandler = [self, &req] {
      try {
        self->srv_->handler(req, *self);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: handler failed: %s\n", e.what());
        if (!self->answered_) self->send(500, {}, {});
      } catch (...) {
        std::fprintf(stderr, "http: handler failed: unknown exception\n");
        if (!self->answered_) self->send(500, {}, {});
      }
    };
    if (srv_->opts.inlineRequest && srv_->opts.inlineRequest(req)) {
      // Answers that cannot block are made here, without the hand-off to a worker.
      runHandler();
      handlerDone_ = true;
    } else {
      stream_.expires_never();
      watchDisconnect();
      doneTimer_.expires_at(asio::steady_timer::time_point::max());
      bool queued = srv_->workers.submit([self, runHandler] {
        runHandler();
        asio::post(self->strand_, [self] {
          self->handlerDone_ = true;
          self->doneTimer_.cancel();
        });
      });
      if (!queued) break;  // shutting down
    }
    if (!handlerDone_) co_await doneTimer_.async_wait(tuple_awaitable);
    if (watching_) {
      beast::error_code ec;
      // Stop the watch without disturbing the connection.
      stream_.socket().cancel(ec);
      watching_ = false;
    }
    if (cancel_.cancelled() && !streaming_) break;  // client is gone

    bool keepAlive = keepAlive_ && !closing_;
    if (streaming_) {
      if (streamFailed_) break;
      if (!streamEnded_) {
        // A handler that began a stream but never ended it: the answer is incomplete.
        break;
      }
    } else {
      if (!(co_await writePending(req, keepAlive))) break;
      keepAlive = keepAlive && keepAlive_;
    }
    if (!keepAlive) break;
  }
}

awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      if (ec == asio::error::operation_aborted) co_return;
      log::info(fmt::format("http: Accept error: {}", ec.message()));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto s = std::make_shared<Session>(shared_from_this(), std::move(sock));
    {
      std::lock_guard lk(mu);
      if (shuttingDown) continue;
      sessions.insert(s);
    }
    asio::co_spawn(s->strand(), s->run(), [self = shared_from_this(), s](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log::info(fmt::format("http: connection error: {}", ex.what()));
        }
      }
      self->remove(s);
    });
  }
}

void Server::Impl::remove(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu);
  sessions.erase(s);
  cv.notify_all();
}

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() {
  if (impl_) {
    impl_->work.reset();
    impl_->io.stop();
  }
}

Status Server::listen() {
  auto& addr = impl_->opts.addr;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return failf("listen tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(portText, &used);
    if (used != portText.size() || port > 65535) throw std::out_of_range("port");
  } catch (...) {
    return failf("listen tcp {}: unknown port", addr);
  }
  beast::error_code ec;
  tcp::endpoint ep;
  bool dual = false;
  if (host.empty()) {
    ep = tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    dual = true;
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (ec) return failf("listen tcp {}: lookup {}: no such host", addr, host);
    ep = tcp::endpoint(a, static_cast<unsigned short>(port));
  }
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && dual) {  // no IPv6 on this machine: every IPv4 interface instead
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    dual = false;
    acc.open(ep.protocol(), ec);
  }
  if (ec) return failf("listen tcp {}: socket: {}", addr, ec.message());
  if (dual) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    acc.close();
    return failf("listen tcp {}: bind: {}", addr, ec.message() == "Address already in use" ? "address already in use" : ec.message());
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failf("listen tcp {}: listen: {}", addr, ec.message());
  impl_->boundPort = acc.local_endpoint().port();
  return ok();
}

unsigned short Server::port() const { return impl_->boundPort; }

Status Server::serve() {
  if (!impl_->acceptor.is_open()) {
    if (auto s = listen(); !s) return s;
  }
  impl_->work.emplace(impl_->io.get_executor());
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  int n = std::max(1, impl_->opts.ioThreads);
  std::vector<std::thread> threads;
  // An exception escaping a completion handler would end run(); log it and go on serving.
  auto runIO = [this] {
    for (;;) {
      try {
        impl_->io.run();
        return;
      } catch (const std::exception& e) {
        log::error("http: I/O handler failed", {{"error", e.what()}});
      } catch (...) {
        log::error("http: I/O handler failed", {{"error", "unknown exception"}});
      }
    }
  };
  for (int i = 1; i < n; ++i) threads.emplace_back(runIO);
  runIO();
  for (auto& t : threads) t.join();
  return ok();
}

Status Server::shutdown(std::chrono::steady_clock::duration grace) {
  auto impl = impl_;
  auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<std::shared_ptr<Session>> list;
  {
    std::lock_guard lk(impl->mu);
    impl->shuttingDown = true;
    list.assign(impl->sessions.begin(), impl->sessions.end());
  }
  asio::post(impl->io, [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  for (auto& s : list) asio::post(s->strand(), [s] { s->closeIfIdle(); });

  std::unique_lock lk(impl->mu);
  bool drained = impl->cv.wait_until(lk, deadline, [&] { return impl->sessions.empty(); });
  Status result = ok();
  if (!drained) {
    result = fail("context deadline exceeded");
    for (auto& s : impl->sessions) asio::post(s->strand(), [s] { s->forceClose(); });
  }
  lk.unlock();
  // Let run() return once the last handler is done rather than stopping the context:
  // handlers left queued in a stopped context would keep the server alive forever.
  impl->work.reset();
  return result;
}

}  // namespace hd::http
