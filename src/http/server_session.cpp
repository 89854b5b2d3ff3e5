// A connection's life: the hand-off of each request to a worker, the answer written back
// (whole or streamed from the worker through the strand) and the close.
#include <array>
#include <cstdio>
#include <future>

#include "http/peer_state.hpp"
#include "http/server_engine.hpp"

namespace hd::http {

namespace {

std::string peerText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

bool hasHeader(const Headers& h, std::string_view name) { return findHeader(h, name).has_value(); }

constexpr std::string_view kBodyNotKept =
    R"({"data":null,"error":"internal server error","message":"Internal Server Error"})";
// Uploads past their shared bounds: the workers that pull bodies, the disk that keeps them.
constexpr std::string_view kUploadsBusy =
    R"({"data":null,"error":"busy","message":"Zu viele Uploads gleichzeitig, bitte gleich erneut versuchen"})";

// A place among the handlers that pull a body still arriving, given back when the request ends.
struct PulledBodyPlace {
  std::atomic<std::size_t>* count = nullptr;
  ~PulledBodyPlace() {
    if (count) count->fetch_sub(1);
  }
};

}  // namespace

void Session::paceStart() {
  if (srv_->opts.minTransferRate == 0) return;
  const auto t = hd::now();
  paceDue_ = t + srv_->opts.transferWindow;
  pausedAt_ = t;
  if (paceWaits_ > 0) slowAfter_ = paceDue_.time_since_epoch().count();
}

// Time the connection does not wait on its client (its handler works, the server has
// nothing to send) is not the client's: its due moves on by that much.
void Session::paceWait(bool on) {
  if (srv_->opts.minTransferRate == 0) return;
  if (on) {
    if (paceWaits_++ > 0) return;
    paceDue_ += hd::now() - pausedAt_;
    slowAfter_ = paceDue_.time_since_epoch().count();
  } else {
    if (--paceWaits_ > 0) return;
    pausedAt_ = hd::now();
    slowAfter_ = std::numeric_limits<TimePoint::rep>::max();
  }
}

void Session::paceMoved(std::size_t n) {
  const auto& opts = srv_->opts;
  if (opts.minTransferRate == 0 || n == 0) return;
  const auto t = hd::now();
  const auto bought = std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::min<double>(1e18, static_cast<double>(n) * 1e9 / static_cast<double>(opts.minTransferRate))));
  const auto window = std::chrono::duration_cast<TimePoint::duration>(opts.transferWindow);
  paceDue_ = std::min(std::max(paceDue_, t - window) + std::chrono::duration_cast<TimePoint::duration>(bought), t + window);
  if (paceWaits_ > 0) slowAfter_ = paceDue_.time_since_epoch().count();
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
  if (!queueOut(head, {})) streamFailed_ = true;
  return !streamFailed_;
}

bool Session::write(std::string_view chunk) {
  if (!streaming_ || streamFailed_ || streamEnded_) return false;
  if (chunk.empty() || headOnly_) return true;
  bool ok = streamChunked_ ? queueOut(fmt::format("{:x}\r\n", chunk.size()), chunk, "\r\n") : queueOut({}, chunk);
  if (!ok) streamFailed_ = true;
  return ok;
}

bool Session::end() {
  if (!streaming_ || streamFailed_ || streamEnded_) return false;
  streamEnded_ = true;
  bool ok = (!streamChunked_ || queueOut("0\r\n\r\n", {})) && flushOut();
  if (!ok) streamFailed_ = true;
  return ok;
}

// The worker appends to the queue and goes on while the strand writes what it queued
// before: the next chunk is fetched while the last one is sent, and a slow client holds
// the worker only once the queue is full.
bool Session::queueOut(std::string_view a, std::string_view b, std::string_view c) {
  std::unique_lock lock(outMu_);
  outCv_.wait(lock, [&] { return outQueue_.size() < kOutQueueHigh || outFailed_; });
  if (outFailed_) return false;
  outQueue_.append(a).append(b).append(c);
  if (!outBusy_) {
    outBusy_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->writeQueued(); });
  }
  return true;
}

bool Session::flushOut() {
  std::unique_lock lock(outMu_);
  outCv_.wait(lock, [&] { return !outBusy_ || outFailed_; });
  return !outFailed_;
}

// On the strand: write whatever is queued, then look again; stop when the queue is empty.
void Session::writeQueued() {
  {
    std::lock_guard lock(outMu_);
    outFlight_.clear();
    if (outQueue_.empty() || outFailed_) {
      outBusy_ = false;
      outCv_.notify_all();
      return;
    }
    outFlight_.swap(outQueue_);
  }
  outCv_.notify_all();
  if (!answerPaced_) {
    answerPaced_ = true;
    paceStart();
  }
  paceWait(true);
  // The time-out bounds the whole flight (at most the queue's high mark and one chunk): a
  // client that stops reading, or reads slower than that, loses the connection, and the
  // worker waiting on the full queue is let go.
  stream_.expires_after(srv_->opts.writeTimeout);
  asio::async_write(stream_, asio::buffer(outFlight_), paced(),
                    asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->paceWait(false);
                      if (!ec) return self->writeQueued();
                      if (ec == beast::error::timeout)
                        log::warn("http: streamed answer not read in time, connection closed",
                                  {{"peer", self->peerAddr_},
                                   {"write_timeout_ms", static_cast<std::int64_t>(self->srv_->opts.writeTimeout.count())}});
                      std::lock_guard lock(self->outMu_);
                      self->outFailed_ = true;
                      self->outBusy_ = false;
                      self->outCv_.notify_all();
                    }));
}

void Session::resetOut() {
  std::lock_guard lock(outMu_);
  outQueue_ = std::string();
  outFlight_ = std::string();
  outFailed_ = outBusy_ = false;
}

// While the handler runs, notice a client that hangs up so its work can be cancelled.
void Session::watchDisconnect() {
  if (buf_.size() > 0) return;  // pipelined data already waiting; nothing to learn
  watching_ = true;
  stream_.socket().async_wait(
      tcp::socket::wait_read, asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec) {
        self->watching_ = false;
        if (ec == asio::error::operation_aborted || self->handlerDone_) return;
        // Readable is not proof of a hang-up: the poller can wake the wait with nothing to
        // read, and cancelling then would drop a request whose client is still waiting.
        if (!ec) {
          switch (peekPeer(self->stream_.socket().native_handle())) {
            case PeerState::Data:
              return;  // a pipelined request: the client is there
            case PeerState::Nothing:
              self->watchDisconnect();
              return;
            case PeerState::Gone:
              break;
          }
        }
        self->cancel_.cancel();
      }));
}

awaitable<bool> Session::runOnWorker(std::function<void()> task) {
  handlerDone_ = false;
  doneTimer_.expires_at(asio::steady_timer::time_point::max());
  auto self = shared_from_this();
  bool queued = srv_->dispatch([self, task = std::move(task)] {
    task();
    asio::post(self->strand_, [self] {
      self->handlerDone_ = true;
      self->doneTimer_.cancel();
    });
  });
  if (!queued) co_return false;
  while (!handlerDone_) co_await doneTimer_.async_wait(tuple_awaitable);
  co_return true;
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
  // What the connection held goes now (a spooled body and its part of the disk, an answer's
  // file, the parser), not when the last reference to the session does.
  spoolReader_.reset();
  spool_.reset();
  spoolDisk_.reset();
  pending_.reset();
  reader_.reset();
  buf_ = beast::flat_buffer();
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
    if (peerAddr_.empty()) {  // a connection's peer does not change: asked once
      beast::error_code epEc;
      auto ep = stream_.socket().remote_endpoint(epEc);
      if (epEc) break;
      peerAddr_ = peerText(ep);
      peerPort_ = ep.port();
    }
    req.remoteAddr = peerAddr_;
    req.remotePort = peerPort_;
    answered_ = false;
    pending_.reset();
    streaming_ = streamChunked_ = streamFailed_ = streamEnded_ = false;
    answerPaced_ = false;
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
    // A streamed body of bounded size arrives before the handler takes a worker for it, and
    // only once the route's guards let the request in: a slow client holds no worker, a
    // refused one sends nothing more.
    bool refusedByGuards = false;
    PulledBodyPlace pulledPlace;
    if (spoolFirst_) {
      stream_.expires_never();
      req.guardsOnly = true;
      if (!(co_await runOnWorker(runHandler))) break;
      req.guardsOnly = false;
      if (cancel_.cancelled()) break;
      refusedByGuards = answered_;
      if (!refusedByGuards) {
        req.guarded = true;
        if (!(co_await spoolBody())) {
          // Over its limit or malformed: 413 or 400; stalled or gone: closed; no room on the
          // disk the bodies share: 503; not kept: 500.
          if (body_ == BodyState::Failed) co_await refuseFailedBody();
          else if (spoolNoRoom_)
            co_await writeSimple(503, "application/json; charset=utf-8", std::string(kUploadsBusy), true, "5");
          else co_await writeSimple(500, "application/json; charset=utf-8", std::string(kBodyNotKept), true);
          break;
        }
        req.bodyStream = spoolReader_.get();
        handlerDone_ = false;
      }
    }
    if (refusedByGuards) {
      // The guards' answer is the request's answer.
    } else if (body_ != BodyState::Pending && srv_->opts.inlineRequest && srv_->opts.inlineRequest(req)) {
      // A streamed body is read on the worker, never inline.
      // Answers that cannot block are made here, without the hand-off to a worker.
      runHandler();
      handlerDone_ = true;
    } else {
      // A body pulled as it arrives holds the worker as long as the client sends: such
      // handlers together keep to their share of the workers.
      if (body_ == BodyState::Pending) {
        if (!srv_->takePulledBody()) {
          co_await writeSimple(503, "application/json; charset=utf-8", std::string(kUploadsBusy), true, "5");
          break;
        }
        pulledPlace.count = &srv_->pulledBodies;
      }
      stream_.expires_never();
      // A body still arriving makes the socket readable: the watch starts once it is read.
      if (body_ != BodyState::Pending && !watching_) watchDisconnect();
      doneTimer_.expires_at(asio::steady_timer::time_point::max());
      bool queued = srv_->dispatch([self, runHandler] {
        runHandler();
        asio::post(self->strand_, [self] {
          self->handlerDone_ = true;
          self->doneTimer_.cancel();
        });
      });
      if (!queued) break;  // shutting down
    }
    if (!handlerDone_) co_await doneTimer_.async_wait(tuple_awaitable);
    // The handler is done with a spooled body: its memory and its part of the disk go back
    // before the answer.
    spoolReader_.reset();
    spool_.reset();
    spoolDisk_.reset();
    // What the request keeps (its caller's place) goes back as its answer is handed to the
    // writer, so a client that has read the answer finds it free for its next request; an
    // answer written from its file keeps it until written or the connection ends.
    if (!pending_ || !pending_->file) req.holds.clear();
    if (watching_) {
      beast::error_code ec;
      // Stop the watch without disturbing the connection.
      stream_.socket().cancel(ec);
      watching_ = false;
    }
    if (cancel_.cancelled() && !streaming_) break;  // client is gone
    // A streamed body over its limit or malformed gets the refusal a body read whole gets.
    if (body_ == BodyState::Failed && !streaming_) {
      co_await refuseFailedBody();
      break;
    }

    bool keepAlive = keepAlive_ && !closing_;
    if (streaming_) {
      if (streamFailed_) break;
      if (!streamEnded_) {
        // A handler that began a stream but never ended it: the answer is incomplete.
        break;
      }
      resetOut();  // all written: end() waited for it
    } else {
      if (unreadBodyCloses()) keepAlive = false;
      if (!(co_await writePending(req, keepAlive))) break;
      keepAlive = keepAlive && keepAlive_;
    }
    if (!keepAlive) break;
    // Whatever of a streamed body the handler left unread goes before the next request.
    if (!(co_await settleBody())) break;
  }
}

}  // namespace hd::http
