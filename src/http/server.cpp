// The listener: binding, the accept loop, the I/O threads and the graceful shutdown. A
// connection's work lives in server_session.cpp, server_read.cpp and server_write.cpp.
#include <thread>

#include "core/request_scope.hpp"
#include "http/ip.hpp"
#include "http/server_engine.hpp"

namespace hd::http {

namespace {

// Errors of accept that say the process or the system is out of descriptors (or memory for
// a socket): the pending connection stays queued, so retrying at once only spins.
bool acceptOutOfResources(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

constexpr std::chrono::milliseconds kAcceptPauseFirst{100};
constexpr std::chrono::milliseconds kAcceptPauseMax{1000};

}  // namespace

awaitable<void> Server::Impl::acceptLoop() {
  std::chrono::milliseconds pause{0};
  std::size_t pauses = 0;
  for (;;) {
    auto& ctx = connectionContext();
    auto [ec, sock] = co_await acceptor.async_accept(ctx, tuple_awaitable);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      if (ec == asio::error::operation_aborted) co_return;
      if (!acceptOutOfResources(ec)) {
        log::info(fmt::format("http: Accept error: {}", ec.message()));
        continue;
      }
      // One line when the shortage begins and one when it ends; the pauses in between
      // grow to a second, so neither the CPU nor the log fills while it lasts.
      pause = pause.count() == 0 ? kAcceptPauseFirst : std::min(pause * 2, kAcceptPauseMax);
      if (pauses++ == 0)
        log::warn("http: accept paused: out of descriptors", {{"error", ec.message()}});
      acceptPause.expires_after(pause);
      auto [waitEc] = co_await acceptPause.async_wait(tuple_awaitable);
      if (waitEc || !acceptor.is_open()) co_return;
      continue;
    }
    if (pauses != 0) {
      log::info("http: accept resumed", {{"pauses", pauses}});
      pauses = 0;
      pause = std::chrono::milliseconds{0};
    }
    sock.set_option(tcp::no_delay(true), ec);
    beast::error_code epEc;
    const auto ep = sock.remote_endpoint(epEc);
    if (epEc) continue;
    auto key = connectionKey(ep);
    const bool exempt = opts.connectionBoundExempt && opts.connectionBoundExempt(ep.address().to_string());
    auto s = std::make_shared<Session>(shared_from_this(), ctx, std::move(sock));
    {
      std::lock_guard lk(mu);
      if (shuttingDown) continue;
      // A refused connection closes with its socket as `s` goes.
      if (!admitConnection(key, exempt)) continue;
      ++connectionsOf[key];
      s->connectionKey_ = std::move(key);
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

bool Server::Impl::dispatch(std::function<void()> task) {
  if (opts.maxActiveRequests == 0) return workers.submit(std::move(task));
  {
    std::lock_guard lk(admitMu);
    if (admitted >= opts.maxActiveRequests) {
      admitQueue.push_back({std::move(task), std::chrono::steady_clock::now()});
      // The timer is only touched on its own context's thread.
      if (admitQueue.size() == 1)
        asio::post(io, [this] {
          std::lock_guard lk(admitMu);
          if (!admitQueue.empty()) armOverflow();
        });
      return true;
    }
    ++admitted;
  }
  return startAdmitted(std::move(task));
}

// Runs a request that holds a turn; false (the turn given back) once the workers stopped
// taking tasks, and the connection is closed at the shutdown deadline.
bool Server::Impl::startAdmitted(std::function<void()> task) {
  auto self = shared_from_this();
  if (workers.submit([self, task = std::move(task)]() mutable { self->runAdmitted(std::move(task)); })) return true;
  std::lock_guard lk(admitMu);
  --admitted;
  return false;
}

// With the lock held: the next waiting request if a finishing one should pass its turn on.
// A turn beyond the limit (taken after a long wait) ends instead.
std::function<void()> Server::Impl::passTurn() {
  if (admitted > opts.maxActiveRequests || admitQueue.empty()) {
    --admitted;
    return nullptr;
  }
  auto next = std::move(admitQueue.front().task);
  admitQueue.pop_front();
  return next;
}

// A request waits for a turn at most opts.admitWait. On the first context's thread, with the
// lock held.
void Server::Impl::armOverflow() {
  overflowTimer.expires_at(admitQueue.front().since + opts.admitWait);
  overflowTimer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    std::vector<std::function<void()>> late;
    {
      std::lock_guard lk(admitMu);
      auto now = std::chrono::steady_clock::now();
      while (!admitQueue.empty() && admitQueue.front().since + opts.admitWait <= now) {
        late.push_back(std::move(admitQueue.front().task));
        admitQueue.pop_front();
        ++admitted;
      }
      if (!admitQueue.empty()) armOverflow();
    }
    for (auto& t : late) startAdmitted(std::move(t));
  });
}

// The worker keeps its turn for the next waiting request, unless the request it ran gave
// the turn away when it began a long wait.
namespace {
thread_local bool gaveAway = false;  // the running request gave its turn away
}

void Server::Impl::runAdmitted(std::function<void()> task) {
  for (;;) {
    gaveAway = false;
    RequestScope::setWaitHook(&Impl::leaveAdmitted, this);
    try {
      task();
    } catch (const std::exception& e) {
      log::error("http: request task failed", {{"error", e.what()}});
    } catch (...) {
      log::error("http: request task failed", {{"error", "unknown exception"}});
    }
    RequestScope::setWaitHook(nullptr, nullptr);
    task = nullptr;
    if (gaveAway) return;
    std::lock_guard lk(admitMu);
    task = passTurn();
    if (!task) return;
  }
}

void Server::Impl::leaveAdmitted(void* p) {
  auto* impl = static_cast<Impl*>(p);
  gaveAway = true;
  std::function<void()> next;
  {
    std::lock_guard lk(impl->admitMu);
    next = impl->passTurn();
  }
  if (next) impl->startAdmitted(std::move(next));
}

void Server::Impl::remove(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu);
  if (sessions.erase(s) != 0)
    if (auto it = connectionsOf.find(s->connectionKey_); it != connectionsOf.end() && --it->second == 0)
      connectionsOf.erase(it);
  cv.notify_all();
}

std::string connectionKey(const tcp::endpoint& ep) { return ClientNetwork(ep.address().to_string()); }

bool Server::Impl::admitConnection(const std::string& key, bool exempt) {
  if (!exempt && opts.maxConnectionsPerAddress != 0) {
    auto it = connectionsOf.find(key);
    if (it != connectionsOf.end() && it->second >= opts.maxConnectionsPerAddress) return false;
  }
  if (opts.maxConnections == 0 || sessions.size() < opts.maxConnections) return true;
  // All taken: the address holding the most gives up an idle or slow connection. Closing is
  // posted to its strand, so a connection that began a request or moved on meanwhile stays,
  // and the bound may be passed by such a race; never by more than an eighth.
  if (sessions.size() >= opts.maxConnections + std::max<std::size_t>(1, opts.maxConnections / 8)) return false;
  // Of the connections waiting for a request or its head or on a slow client, one of the
  // address holding the most: the place is taken from whoever holds most places, whatever
  // their kind; of its own, one waiting for a request first, then a head, then a slow one.
  std::shared_ptr<Session> pick;
  std::size_t held = 0;
  int pickRank = -1;
  const auto now = hd::now();
  for (const auto& s : sessions) {
    const int rank = s->roomRank(now);
    if (rank < 0) continue;
    auto it = connectionsOf.find(s->connectionKey_);
    const std::size_t n = it == connectionsOf.end() ? 0 : it->second;
    if (n > held || (n == held && pick && rank > pickRank && pick->connectionKey_ == s->connectionKey_))
      pick = s, held = n, pickRank = rank;
  }
  if (!pick) return false;
  pick->markedForRoom();
  asio::post(pick->strand(), [pick] { pick->closeForRoom(); });
  return true;
}

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() {
  if (impl_) {
    impl_->work.clear();
    for (auto& io : impl_->ios) io->stop();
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
  bool stopped;
  {
    std::lock_guard lk(impl_->mu);
    stopped = impl_->shuttingDown;
    if (!stopped)
      for (auto& io : impl_->ios) impl_->work.push_back(asio::make_work_guard(*io));
  }
  if (stopped) {
    // A shutdown that came first has let go of the work guards already: serving now would
    // never end. Run only what it queued (its handlers hold the server's state).
    for (auto& io : impl_->ios) io->run();
    return ok();
  }
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  std::vector<std::thread> threads;
  // An exception escaping a completion handler would end run(); log it and go on serving.
  auto runIO = [this](asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        log::error("http: I/O handler failed", {{"error", e.what()}});
      } catch (...) {
        log::error("http: I/O handler failed", {{"error", "unknown exception"}});
      }
    }
  };
  for (std::size_t i = 1; i < impl_->ios.size(); ++i) threads.emplace_back(runIO, std::ref(*impl_->ios[i]));
  runIO(impl_->io);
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
    impl->acceptPause.cancel();
    std::lock_guard lk(impl->admitMu);
    impl->overflowTimer.cancel();  // a pending wait would keep the context running
  });
  for (auto& s : list) asio::post(s->strand(), [s] { s->closeIfIdle(); });

  std::unique_lock lk(impl->mu);
  bool drained = impl->cv.wait_until(lk, deadline, [&] { return impl->sessions.empty(); });
  Status result = ok();
  if (!drained) {
    result = fail("context deadline exceeded");
    for (auto& s : impl->sessions) asio::post(s->strand(), [s] { s->forceClose(); });
  }
  // Let run() return once the last handler is done rather than stopping the context:
  // handlers left queued in a stopped context would keep the server alive forever.
  impl->work.clear();
  return result;
}

bool Server::waitClosed(std::chrono::steady_clock::duration limit) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->sessions.empty(); });
}

}  // namespace hd::http
