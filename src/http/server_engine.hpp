// The HTTP engine's connection and listener state, shared by its sources (server.cpp: the
// listener, server_session.cpp: a connection's life and streamed answers, server_read.cpp:
// reading a request, server_write.cpp: writing a whole answer), which compile apart so that
// none is a slow step. Beast and Asio: include it from those sources only, never from a header.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "http/server.hpp"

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

}  // namespace hd::http
