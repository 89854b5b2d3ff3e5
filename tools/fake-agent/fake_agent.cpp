// The fake agent's HTTP(S) server: Asio coroutines, one per connection, on a small thread
// pool; requests are recorded and answered under one lock, delays wait on timers.
#include "core/crypto.hpp"
#include "fake-agent/fake_agent_engine.hpp"

namespace hd::fake {

namespace {

// The certificate is loaded before the key, so that OpenSSL can reject a key of the same type that
// does not belong to it.
Result<std::shared_ptr<ssl::context>> makeContext(const std::string& certPEM, const std::string& keyPEM) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
  ctx->use_certificate_chain(asio::buffer(certPEM), ec);
  if (ec) return failf("load certificate: {}", ec.message());
  ctx->use_private_key(asio::buffer(keyPEM), ssl::context::pem, ec);
  if (ec) return failf("load key: {}", ec.message());
  return ctx;
}

}  // namespace

// Compares the whole header value, so the scheme must be spelled "Bearer" with one space. With an
// empty token configured each request is refused, even one that sends "Bearer ".
bool FakeAgent::Impl::authorized(const RecordedRequest& rec) {
  auto h = rec.header("Authorization");
  if (!h || opts.token.empty()) return false;
  return crypto::constantTimeEquals(*h, "Bearer " + opts.token);
}

// Records the request before any check, so rejected and unknown ones show up in requests() too.
// Then come the token, a scripted reply, the 404 and the handler, in that order; a script
// therefore also answers a path that has no route. The lock is held throughout, handler included,
// so a handler must not call FakeAgent methods that take it again.
Reply FakeAgent::Impl::dispatch(const RecordedRequest& rec) {
  std::lock_guard lk(mu);
  records.push_back(rec);
  auto m = router.match(rec.method, rec.path);
  if (!(m && m->open) && !authorized(rec)) return Reply::error(401, "unauthorized");
  // The longer delay wins and the two are not added: a reply with 50 ms on a route slowed by 200
  // ms waits 200 ms. The 401, 404 and 500 answers made here skip this.
  auto slowed = [&](Reply r) {
    if (auto it = slow.find({rec.method, rec.path}); it != slow.end()) r.delay = std::max(r.delay, it->second);
    return r;
  };
  std::optional<Reply> scripted;
  if (auto it = scripts.find({rec.method, rec.path}); it != scripts.end() && !it->second.empty()) {
    scripted = std::move(it->second.front());
    // Taken off the queue before the handler runs, so the script is used up even if the handler
    // throws and the 500 goes out in its place.
    it->second.pop_front();
    // A worksFirst reply goes on to the handler, but without a route there is no work to do and it
    // answers at once.
    if (!scripted->worksFirst || !m) return slowed(std::move(*scripted));
  }
  if (!m) return Reply::error(404, "not found");
  Call call{rec, std::move(m->params), state, opts.version};
  try {
    Reply r = (*m->handler)(call);
    // Notes the route's own reply, not the scripted one that may replace it, since the journal is
    // there to rebuild the state the handler changed.
    if (journal) journal->note(rec, r);
    return slowed(scripted ? std::move(*scripted) : std::move(r));
  } catch (const std::exception& e) {
    return Reply::error(500, e.what());
  }
}

// Rebuilds the state by sending the kept requests through dispatch again. It must run before the
// journal is set, or each of them would be noted a second time.
void FakeAgent::Impl::replay(std::vector<RecordedRequest> kept) {
  for (auto& rec : kept) {
    rec.headers.emplace_back("Authorization", "Bearer " + opts.token);  // the journal keeps no token
    // A streaming handler expects its sink in the request, so the kept body is fed to a new one,
    // here in a single piece.
    if (auto sink = sinkFor(rec)) {
      sink->write(rec.body);
      rec.sink = std::move(sink);
    }
    dispatch(rec);
  }
  // Locked only after the loop, because sinkFor and dispatch take the same mutex themselves.
  std::lock_guard lk(mu);
  records.clear();  // a test reads what arrived since this start
}

// Collects the live connections under connMu but closes each one on its own executor, where its
// session runs, so that a close does not race with a read or write. They stay listed, as the
// closes are only queued here.
void FakeAgent::Impl::closeConnections() {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lk(connMu);
    for (auto& w : conns)
      if (auto c = w.lock()) live.push_back(std::move(c));
    conns.clear();
    for (auto& c : live) conns.push_back(c);
  }
  for (auto& c : live) asio::post(c->lowest().get_executor(), [c] { c->close(); });
}

void FakeAgent::Impl::track(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(connMu);
  // Dropping expired entries at each new connection keeps the list from growing with the number of
  // past ones.
  std::erase_if(conns, [](auto& w) { return w.expired(); });
  conns.push_back(c);
}

// Returns null for an unknown or non-streaming route. The factory runs under the agent's lock, as
// handlers do.
std::unique_ptr<BodySink> FakeAgent::Impl::sinkFor(const RecordedRequest& head) {
  std::lock_guard lk(mu);
  auto m = router.match(head.method, head.path);
  if (!m || !m->sink) return nullptr;
  return (*m->sink)(head);
}

RecordedRequest FakeAgent::Impl::toRecord(const bhttp::request_header<>& req) {
  RecordedRequest rec;
  rec.method = std::string(req.method_string());
  std::string_view target(req.target().data(), req.target().size());
  // Splits at the first "?" only: "/a?b=1?c" gives the path "/a" and the query "b=1?c". Without
  // one, substr takes the whole target as the path.
  auto q = target.find('?');
  rec.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) rec.query = std::string(target.substr(q + 1));
  for (const auto& f : req)
    rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return rec;
}

// Owns the connection while it runs; the list in conns holds only weak references. A failed
// handshake is not counted and goes straight to the close.
awaitable<void> FakeAgent::Impl::session(std::shared_ptr<Conn> c) {
  if (c->tls) {
    auto [ec] = co_await c->tls->async_handshake(ssl::stream_base::server, tuple_awaitable);
    if (!ec) {
      ++handshakes;
      co_await serveTLS(c);
    }
  } else {
    co_await servePlain(c);
  }
  c->close();
}

awaitable<void> FakeAgent::Impl::acceptLoop() {
  for (;;) {
    // Each socket gets its own strand, so the work of one connection never runs on two pool
    // threads at once.
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(io), tuple_awaitable);
    if (ec) {
      // A closed acceptor is the signal to end; after other errors the loop goes on accepting.
      if (!acceptor.is_open()) co_return;
      continue;
    }
    ++accepted;
    // Header and body go out as separate writes; without this each answer waits for the
    // peer's delayed ACK.
    sock.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<ssl::context> c;
    if (opts.tls) {
      // Takes a reference to the current context under the lock, since setCertificate may swap it.
      // A connection made earlier keeps the context it started with.
      std::lock_guard lk(mu);
      c = ctx;
    }
    auto conn = std::make_shared<Conn>(std::move(sock), std::move(c));
    track(conn);
    asio::co_spawn(conn->lowest().get_executor(), session(conn), asio::detached);
  }
}

// State is restored before the socket listens, so no client meets a half-filled agent, and the
// threads start last, once nothing can fail any more. An error on the way returns without a
// running thread.
Result<std::unique_ptr<FakeAgent>> FakeAgent::start(Options opts) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  auto& o = impl->opts;
  if (o.tls) {
    if (o.certPEM.empty()) {
      auto cert = generateCertificate();
      if (!cert) return failWrap("fake agent certificate", cert.error());
      o.certPEM = cert->certPEM;
      o.keyPEM = cert->keyPEM;
    }
    auto ctx = makeContext(o.certPEM, o.keyPEM);
    if (!ctx) return std::unexpected(ctx.error());
    auto fp = certificateFingerprint(o.certPEM);
    if (!fp) return std::unexpected(fp.error());
    impl->ctx = *ctx;
    impl->certPEM = o.certPEM;
    impl->fingerprint = *fp;
  }
  registerRoutes(impl->router);
  if (!o.stateDir.empty()) {
    auto journal = Journal::open(o.stateDir);
    if (!journal) return std::unexpected(journal.error());
    impl->replay((*journal)->load());
    // Set only now, after the replay, so that just new requests are noted.
    impl->journal = std::move(*journal);
  }

  boost::system::error_code ec;
  auto addr = asio::ip::make_address(o.host, ec);
  if (ec) return failf("fake agent address {:?}: {}", o.host, ec.message());
  tcp::endpoint ep(addr, o.port);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec still holds the first failure below.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failf("fake agent listen {}: {}", o.host, ec.message());
  // Read back from the socket, because with port 0 the system picks the number.
  impl->port = impl->acceptor.local_endpoint().port();

  // Keeps io.run() from returning while no operation is pending.
  impl->work.emplace(impl->io.get_executor());
  asio::co_spawn(impl->acceptStrand, impl->acceptLoop(), asio::detached);
  // Runs at least one thread even for a zero or negative setting. The raw pointer is enough
  // because stop() joins the threads before the Impl goes away.
  for (int i = 0; i < std::max(1, o.threads); ++i) impl->threads.emplace_back([p = impl.get()] { p->io.run(); });
  return std::unique_ptr<FakeAgent>(new FakeAgent(std::move(impl)));
}

FakeAgent::~FakeAgent() { stop(); }

// A second call does nothing, so a test may stop the agent before the destructor does. It must not
// be called from a handler, which would make a pool thread join itself.
void FakeAgent::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  // The acceptor belongs to the accept loop, so it is closed on that loop's strand.
  asio::post(impl_->acceptStrand, [p = impl_.get()] {
    boost::system::error_code ec;
    p->acceptor.close(ec);
  });
  impl_->closeConnections();
  impl_->work.reset();
  // Makes run() return without waiting for pending delays or closed gates, so the joins below do
  // not wait for them either.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

unsigned short FakeAgent::port() const { return impl_->port; }

std::string FakeAgent::baseURL() const {
  auto host = impl_->opts.host;
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" becomes "[::1]".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}://{}:{}", impl_->opts.tls ? "https" : "http", host, impl_->port);
}

std::string FakeAgent::fingerprint() const {
  // setCertificate may replace the value at any time, so a copy is made under the lock.
  std::lock_guard lk(impl_->mu);
  return impl_->fingerprint;
}

std::string FakeAgent::certificatePEM() const {
  std::lock_guard lk(impl_->mu);
  return impl_->certPEM;
}

const std::string& FakeAgent::token() const { return impl_->opts.token; }

// Builds the context and the fingerprint before touching anything, so bad input leaves the old
// certificate in use. The three fields change under one lock and stay consistent with each other.
Status FakeAgent::setCertificate(std::string certPEM, std::string keyPEM) {
  auto ctx = makeContext(certPEM, keyPEM);
  if (!ctx) return std::unexpected(ctx.error());
  auto fp = certificateFingerprint(certPEM);
  if (!fp) return std::unexpected(fp.error());
  {
    std::lock_guard lk(impl_->mu);
    impl_->ctx = *ctx;
    impl_->certPEM = std::move(certPEM);
    impl_->fingerprint = *fp;
  }
  // Runs after the swap, so that clients which reconnect get the new context.
  impl_->closeConnections();
  return ok();
}

Status FakeAgent::rotateCertificate() {
  auto cert = generateCertificate();
  if (!cert) return std::unexpected(cert.error());
  return setCertificate(cert->certPEM, cert->keyPEM);
}

void FakeAgent::script(std::string method, std::string path, Reply reply) {
  std::lock_guard lk(impl_->mu);
  // The key is the literal path as sent, without the query; "{name}" patterns are not expanded
  // here.
  impl_->scripts[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeAgent::slowDown(std::string method, std::string path, std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mu);
  if (delay.count() == 0) impl_->slow.erase({method, path});
  else impl_->slow[{std::move(method), std::move(path)}] = delay;
}

// Leaves the delays set by slowDown in place.
void FakeAgent::clearScripts() {
  std::lock_guard lk(impl_->mu);
  impl_->scripts.clear();
}

std::uint64_t FakeAgent::streamedBytes() const { return impl_->streamedBytes.load(); }

std::size_t FakeAgent::brokenStreams() const { return impl_->brokenStreams.load(); }

std::vector<RecordedRequest> FakeAgent::requests() const {
  std::lock_guard lk(impl_->mu);
  // Returns a copy, so a test can go through it while further requests arrive.
  return impl_->records;
}

// Matches the exact path; requests that differ only in their query are all returned, in order of
// arrival.
std::vector<RecordedRequest> FakeAgent::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->records)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

void FakeAgent::clearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->records.clear();
}

// Lower than connections() when a handshake failed or is still running, and it stays zero over
// plain HTTP.
std::size_t FakeAgent::handshakes() const { return impl_->handshakes.load(); }
std::size_t FakeAgent::connections() const { return impl_->accepted.load(); }

void FakeAgent::addRoute(std::string method, std::string pattern, Handler handler, bool open) {
  // dispatch uses pointers from the router's match while it holds this lock, so the route list may
  // only change under it.
  std::lock_guard lk(impl_->mu);
  impl_->router.add(std::move(method), std::move(pattern), std::move(handler), open);
}

// withState holds this mutex while its callback runs; it is not recursive, so the callback must
// not call requests(), script() or other methods that lock it.
std::mutex& FakeAgent::lock() { return impl_->mu; }
State& FakeAgent::state() { return impl_->state; }

}  // namespace hd::fake
