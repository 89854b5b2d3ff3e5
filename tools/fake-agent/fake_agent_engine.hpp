// The fake agent's server state, shared by its sources (fake_agent.cpp: the listener and the
// control calls, fake_agent_tls.cpp and fake_agent_plain.cpp: serving a connection of each
// kind). Beast and Asio: include it from those sources only.
#pragma once
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "fake-agent/fake_agent.hpp"
#include "fake-agent/journal.hpp"

namespace hd::fake {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct Conn {
  Conn(tcp::socket s, std::shared_ptr<ssl::context> c) : ctx(std::move(c)) {
    if (ctx)
      tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(s), *ctx);
    else
      plain = std::make_unique<tcp::socket>(std::move(s));
  }
  tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }
  void close() {
    boost::system::error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
  }
  std::shared_ptr<ssl::context> ctx;  // outlives the stream that uses it
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::unique_ptr<tcp::socket> plain;
};
struct FakeAgent::Impl {
  Options opts;
  std::mutex mu;  // guards the members below up to `state`
  std::shared_ptr<ssl::context> ctx;
  std::string certPEM;
  std::string fingerprint;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripts;
  std::map<std::pair<std::string, std::string>, std::chrono::milliseconds> slow;  // slowDown
  std::atomic<std::uint64_t> streamedBytes{0};  // body bytes of generated replies written so far
  std::atomic<std::size_t> brokenStreams{0};    // generated replies whose write failed midway
  std::vector<RecordedRequest> records;
  Router router;
  State state;
  std::unique_ptr<Journal> journal;  // with Options::stateDir: what changed the state

  std::mutex connMu;
  std::vector<std::weak_ptr<Conn>> conns;
  std::atomic<std::size_t> handshakes{0};
  std::atomic<std::size_t> accepted{0};
  unsigned short port = 0;
  std::vector<std::thread> threads;
  bool stopped = false;

  // Declared last, destroyed first: coroutines still parked in it go before what they use.
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> acceptStrand{io.get_executor()};
  tcp::acceptor acceptor{acceptStrand};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;


  bool authorized(const RecordedRequest& rec);
  Reply dispatch(const RecordedRequest& rec);
  // Answers kept requests again, in order, to rebuild the state they made.
  void replay(std::vector<RecordedRequest> kept);
  void closeConnections();
  void track(const std::shared_ptr<Conn>& c);
  static RecordedRequest toRecord(const bhttp::request_header<>& req);
  // The sink of a streaming route for this request; null for other routes.
  std::unique_ptr<BodySink> sinkFor(const RecordedRequest& head);

  // The generated body of Reply::generated: repeated log lines, cut to the exact size.
  template <class Stream, class Req>
  awaitable<bool> streamGenerated(Stream& s, const Req& req, const Reply& r);

  template <class Stream>
  awaitable<void> serve(Stream& s) {
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::empty_body> head;
      head.body_limit(boost::none);
      head.header_limit(1 << 20);
      auto [ec, n] = co_await bhttp::async_read_header(s, buf, head, tuple_awaitable);
      if (ec) co_return;
      RecordedRequest rec = toRecord(head.get());
      std::unique_ptr<BodySink> sink = sinkFor(rec);
      // The body in pieces: recorded up to kRecordedBodyLimit, fed to a streaming route's sink.
      bhttp::request_parser<bhttp::buffer_body> parser(std::move(head));
      std::vector<char> piece(64 * 1024);
      while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        auto [bec, bn] = co_await bhttp::async_read(s, buf, parser, tuple_awaitable);
        if (bec == bhttp::error::need_buffer) bec = {};
        if (bec) co_return;
        const std::size_t got = piece.size() - parser.get().body().size;
        rec.bodySize += got;
        if (rec.bodySize <= kRecordedBodyLimit) rec.body.append(piece.data(), got);
        else if (!rec.body.empty()) std::string().swap(rec.body);
        if (sink) sink->write(std::string_view(piece.data(), got));
      }
      rec.sink = std::move(sink);
      auto& req = parser.get();
      Reply r = dispatch(rec);
      if (r.gate) {
        r.gate->arrive();
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!r.gate->isOpen()) {
          t.expires_after(std::chrono::milliseconds(5));
          auto [tec] = co_await t.async_wait(tuple_awaitable);
          if (tec) co_return;
        }
      }
      if (r.delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(r.delay);
        auto [tec] = co_await t.async_wait(tuple_awaitable);
        if (tec) co_return;
      }
      if (r.drop) co_return;
      if (r.streamBytes > 0) {
        if (!co_await streamGenerated(s, req, r)) co_return;
        continue;
      }
      bhttp::response<bhttp::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(r.status));
      if (!r.contentType.empty()) res.set(bhttp::field::content_type, r.contentType);
      for (const auto& [k, v] : r.headers) res.set(k, v);
      res.body() = std::move(r.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, m] = co_await bhttp::async_write(s, res, tuple_awaitable);
      if (wec || !res.keep_alive()) co_return;
    }
  }

  // One connection: TLS handshake (when it has TLS) and requests until it closes. The
  // requests of each kind are served by a source of its own.
  awaitable<void> session(std::shared_ptr<Conn> c);
  awaitable<void> serveTLS(std::shared_ptr<Conn> c);
  awaitable<void> servePlain(std::shared_ptr<Conn> c);
  awaitable<void> acceptLoop();
};

template <class Stream, class Req>
awaitable<bool> FakeAgent::Impl::streamGenerated(Stream& s, const Req& req, const Reply& r) {
  bhttp::response<bhttp::empty_body> res;
  res.version(req.version());
  res.result(static_cast<unsigned>(r.status));
  if (!r.contentType.empty()) res.set(bhttp::field::content_type, r.contentType);
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.content_length(r.streamHead.size() + r.streamBytes + r.streamTail.size());
  res.keep_alive(req.keep_alive());
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  auto [hec, hn] = co_await bhttp::async_write_header(s, sr, tuple_awaitable);
  if (hec) {
    ++brokenStreams;
    co_return false;
  }
  const std::string line = "203.0.113.7 - - [01/May/2024:10:00:00 +0000] \"GET /generated HTTP/1.1\" 200 512\n";
  std::string chunk;
  if (r.streamFill) {
    chunk.assign(r.streamChunk, r.streamFill);
  } else {
    chunk.reserve(r.streamChunk + line.size());
    while (chunk.size() < r.streamChunk) chunk += line;
    chunk.resize(r.streamChunk);
  }
  if (!r.streamHead.empty()) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(r.streamHead), tuple_awaitable);
    if (ec) {
      ++brokenStreams;
      co_return false;
    }
  }
  std::uint64_t left = r.streamBytes;
  const bool own = !r.body.empty();  // Reply::throttled: the body's own bytes
  while (left > 0) {
    const std::uint64_t sent = r.streamBytes - left;
    if (sent >= r.cutAt) co_return false;
    const std::size_t n = static_cast<std::size_t>(std::min({left, std::uint64_t{r.streamChunk}, r.cutAt - sent}));
    const char* from = own ? r.body.data() + (r.streamBytes - left) : chunk.data();
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(from, n), tuple_awaitable);
    if (wec) {
      ++brokenStreams;
      co_return false;
    }
    left -= n;
    streamedBytes += n;
    if (r.streamPause.count() > 0 && left > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(r.streamPause);
      auto [tec] = co_await t.async_wait(tuple_awaitable);
      if (tec) co_return false;
    }
  }
  if (!r.streamTail.empty()) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(r.streamTail), tuple_awaitable);
    if (ec) {
      ++brokenStreams;
      co_return false;
    }
  }
  co_return req.keep_alive();
}

// Over TLS it is instantiated in fake_agent_tls_stream.cpp, apart from the rest of serving.
using TLSStream = ssl::stream<tcp::socket>;
extern template awaitable<bool> FakeAgent::Impl::streamGenerated(TLSStream&, const bhttp::request<bhttp::buffer_body>&,
                                                                 const Reply&);

}  // namespace hd::fake
