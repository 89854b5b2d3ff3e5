// Reading one request of a connection: the parser that fills a Request, the size limits and
// the refusals (400, 413, 414, 431) that close the connection.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <filesystem>

#include "core/request_scope.hpp"
#include "http/server_engine.hpp"

namespace hd::http {

namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr std::string_view kTooLarge431 =
    R"({"data":null,"error":"request header fields too large","message":"Die Kopfzeilen der Anfrage sind zu groß"})";
constexpr std::string_view kTooLarge413 =
    R"({"data":null,"error":"request body too large","message":"Der Inhalt der Anfrage ist zu groß"})";
constexpr std::string_view kTooLong414 =
    R"({"data":null,"error":"request target too long","message":"Die Adresse der Anfrage ist zu lang"})";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A streamed body the handler left unread is read and dropped up to this much (within a
// second) so the connection serves the next request; more, and the connection closes.
constexpr std::size_t kDrainBound = 1u << 20;
// Buffered body bytes that do not parse (a chunk-size line) past this are malformed.
constexpr std::size_t kMaxBodyLine = 64u << 10;

// Whether the route of `path` may take its body as a stream: a path with an escape is
// always looked up, since its prefix is only known decoded.
bool mayStreamBody(std::string_view path, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return false;
  if (!path.starts_with('/') || path.find('%') != std::string_view::npos) return true;
  for (const auto& p : prefixes)
    if (path.starts_with(p)) return true;
  return false;
}

}  // namespace

void RequestReader::on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int,
                                    beast::error_code& ec) {
  if (target.size() > kMaxTarget) {
    refusal_ = Refusal::TargetTooLong;
    ec = bhttp::error::bad_target;
    return;
  }
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
}

void RequestReader::on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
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

void RequestReader::on_header_impl(beast::error_code& ec) {
  if (sawTransferEncoding_ && (badCoding_ || !chunked())) {
    refusal_ = Refusal::BadTransferEncoding;
    ec = bhttp::error::bad_transfer_encoding;
  }
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) {
  // The declared length was checked against the route's limit before the body is read.
  if (length && !sink_) req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1u << 20)));
}

std::size_t RequestReader::take(beast::string_view body) {
  if (!sink_) {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  if (!sink_->dst) {
    sink_->got += body.size();
    return body.size();
  }
  std::size_t n = std::min(body.size(), sink_->cap - sink_->got);
  std::memcpy(sink_->dst + sink_->got, body.data(), n);
  sink_->got += n;
  return n;
}

awaitable<bool> Session::readRequest(Request& req, bool first) {
  auto& opts = srv_->opts;
  if (buf_.size() == 0) {
    state_ = first ? State::New : State::Idle;
    waiting_ = true;
    if (closing_) co_return false;
    stream_.expires_after(first ? opts.readTimeout : opts.idleTimeout);
    auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(8192), tuple_awaitable);
    if (ec) co_return false;
    buf_.commit(n);
  }
  state_ = State::Active;
  waiting_ = false;
  if (!first) stream_.expires_after(opts.readTimeout);

  body_ = BodyState::None;
  bodyLength_.reset();
  bodyDeadline_.reset();
  bodyGot_ = 0;
  spoolFirst_ = false;
  spoolReader_.reset();
  spool_.reset();
  spoolDisk_.reset();
  spoolNoRoom_ = false;
  expectContinue_ = continueSent_ = false;
  reader_ = std::make_unique<RequestReader>(req);
  auto& parser = *reader_;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.headerLimit, UINT32_MAX)));
  parser.body_limit(boost::none);
  {
    headArriving_ = true;
    auto ec = co_await readHead(parser);
    headArriving_ = false;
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
  BodyRule rule = kDefaultBodyLimit;
  if (hasBody && opts.bodyLimit) {
    // Every route takes at least the floor, so a declared length within it needs no lookup
    // unless the route may stream; otherwise the route's rule is looked up on a worker,
    // never on this I/O thread.
    if (length && *length <= opts.bodyLimitFloor && !mayStreamBody(req.path, opts.streamedPrefixes))
      rule = opts.bodyLimitFloor;
    else rule = co_await bodyRuleOnWorker(req);
  }
  if (length && rule.limit != kNoBodyLimit && *length > rule.limit) {
    co_await writeSimple(413, kJSONType, std::string(kTooLarge413), true);
    co_return false;
  }
  if (rule.limit == kNoBodyLimit) parser.body_limit(boost::none);
  else parser.body_limit(rule.limit);
  bool expectContinue = false;
  if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue") && !parser.is_done())
    expectContinue = true;
  keepAlive_ = parser.keep_alive();
  headOnly_ = req.method == "HEAD";
  if (rule.streamed && !parser.is_done()) {
    // The handler pulls the body; "100 Continue" goes out only when it first reads, so a
    // guard's refusal spares the client sending it.
    body_ = BodyState::Pending;
    if (length) bodyLength_ = *length;
    expectContinue_ = expectContinue;
    req.bodyStream = this;
    // A body of bounded size is read before the handler takes a worker (serveRequests).
    spoolFirst_ = opts.spoolStreamedBodies && rule.limit != kNoBodyLimit;
    co_return true;
  }
  if (expectContinue) {
    stream_.expires_after(opts.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), tuple_awaitable);
    if (ec) co_return false;
    stream_.expires_after(opts.readTimeout);
  }
  if (!parser.is_done()) {
    // Read a step at a time, as the HTTP library's whole read would, so that the client's
    // pace is known as the body arrives.
    beast::error_code ec;
    paceStart();
    {
      PaceWait waits(*this);
      parser.eager(true);
      while (!ec && !parser.is_done()) {
        auto [readEc, n] = co_await bhttp::async_read_some(stream_, buf_, parser, tuple_awaitable);
        ec = readEc;
        paceMoved(n);
      }
    }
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
  co_return true;
}

// The head from what is buffered, reading only while it is incomplete: a request that
// arrived whole is parsed without another trip through the I/O loop. Errors as the HTTP
// library's own header read gives them.
awaitable<beast::error_code> Session::readHead(RequestReader& parser) {
  for (;;) {
    if (buf_.size() > 0) {
      beast::error_code ec;
      auto data = buf_.data();
      buf_.consume(parser.put(asio::const_buffer(data.data(), data.size()), ec));
      if (ec != bhttp::error::need_more) {
        if (ec || parser.is_header_done()) co_return ec;
      }
    }
    auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(beast::read_size(buf_, 65536)), tuple_awaitable);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      beast::error_code eofEc;
      parser.put_eof(eofEc);
      co_return eofEc ? eofEc : beast::error_code(bhttp::error::partial_message);
    }
    if (ec) co_return ec;
    buf_.commit(n);
  }
}

awaitable<BodyRule> Session::bodyRuleOnWorker(const Request& req) {
  BodyRule rule = kDefaultBodyLimit;
  bool ready = false;
  doneTimer_.expires_at(asio::steady_timer::time_point::max());
  auto self = shared_from_this();
  bool queued = srv_->workers.submit([self, &req, &rule, &ready] {
    BodyRule v = kDefaultBodyLimit;
    try {
      v = self->srv_->opts.bodyLimit(req.method, req.path);
    } catch (...) {
    }
    asio::post(self->strand_, [self, v, &rule, &ready] {
      rule = v;
      ready = true;
      self->doneTimer_.cancel();
    });
  });
  if (!queued) co_return rule;
  while (!ready) co_await doneTimer_.async_wait(tuple_awaitable);
  co_return rule;
}

void Session::failBody(std::string_view kind) {
  body_ = BodyState::Failed;
  bodyError_ = Error(std::string(kind), std::string(kind));
}

awaitable<void> Session::pumpBody(RequestReader::Sink& sink, std::size_t enough,
                                  std::chrono::steady_clock::time_point deadline) {
  auto& parser = *reader_;
  parser.eager(false);  // one step per put(): a full sink then simply stops the parser
  parser.setSink(&sink);
  std::size_t readSize = sink.dst ? std::clamp<std::size_t>(sink.cap, 16u << 10, 256u << 10) : 64u << 10;
  for (;;) {
    if (parser.is_done()) {
      body_ = BodyState::Done;
      break;
    }
    if (sink.dst ? sink.got == sink.cap : sink.got >= enough) break;
    if (buf_.size() > 0) {
      beast::error_code ec;
      auto data = buf_.data();
      std::size_t used = parser.put(asio::const_buffer(data.data(), data.size()), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec) {
        failBody(ec == bhttp::error::body_limit ? kBodyTooLarge : kBodyMalformed);
        break;
      }
      if (used > 0 || parser.is_done()) continue;
      if (buf_.size() >= kMaxBodyLine) {
        failBody(kBodyMalformed);
        break;
      }
    }
    if (sink.got >= enough) break;  // what arrived goes to the reader before waiting for more
    stream_.expires_at(deadline);
    paceWait(true);
    auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(readSize), tuple_awaitable);
    paceWait(false);
    if (ec) {
      failBody(kBodyIncomplete);
      cancel_.cancel();  // the client left or stalled: its work ends
      break;
    }
    paceMoved(n);
    buf_.commit(n);
  }
  parser.setSink(nullptr);
  // With the body read, a client that hangs up can be noticed again.
  if (body_ == BodyState::Done && !handlerDone_ && !watching_) watchDisconnect();
}

awaitable<std::size_t> Session::readBody(char* dst, std::size_t cap) {
  auto& opts = srv_->opts;
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!answered_) {
      stream_.expires_after(opts.writeTimeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), tuple_awaitable);
      if (ec) {
        failBody(kBodyIncomplete);
        cancel_.cancel();
        co_return 0;
      }
    }
  }
  // Each read waits at most the read time-out for a byte, and the body as a whole keeps the
  // minimum rate: a large upload over a slow line arrives, a trickle ends.
  const auto now = std::chrono::steady_clock::now();
  if (!bodyDeadline_) {
    bodyStart_ = now;
    paceStart();
  }
  bodyDeadline_ = std::min(now + opts.readTimeout, rateDeadline(bodyGot_ + 1));
  RequestReader::Sink sink{dst, cap, 0};
  co_await pumpBody(sink, 1, *bodyDeadline_);
  bodyGot_ += sink.got;
  co_return sink.got;
}

std::chrono::steady_clock::time_point Session::rateDeadline(std::uint64_t got) const {
  const auto& opts = srv_->opts;
  if (opts.minBodyRate == 0) return bodyStart_ + std::chrono::hours(24 * 365);  // no rate: a year, not forever
  const auto take = std::chrono::microseconds(static_cast<std::int64_t>(got / opts.minBodyRate * 1'000'000 +
                                                                        got % opts.minBodyRate * 1'000'000 / opts.minBodyRate));
  return bodyStart_ + opts.readTimeout + take;
}

awaitable<bool> Session::spoolBody() {
  auto& opts = srv_->opts;
  spool_.emplace();
  spoolDisk_ = SpoolDisk::Share(srv_->spoolDisk);
  // A body past the memory part goes to disk whole; its bytes there are promised first, by
  // the declared length (before "100 Continue") or as it grows.
  auto onDisk = [&](std::uint64_t size) -> std::uint64_t { return size > opts.spoolMemory ? size : 0; };
  if (bodyLength_ && !spoolDisk_.promise(onDisk(*bodyLength_))) {
    spoolNoRoom_ = true;
    co_return false;
  }
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    stream_.expires_after(opts.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), tuple_awaitable);
    if (ec) {
      failBody(kBodyIncomplete);
      co_return false;
    }
  }
  bodyStart_ = std::chrono::steady_clock::now();
  paceStart();
  std::string chunk(64u << 10, '\0');
  while (body_ == BodyState::Pending) {
    RequestReader::Sink sink{chunk.data(), chunk.size(), 0};
    std::uint64_t due = bodyGot_ + chunk.size();
    if (bodyLength_) due = std::min(due, *bodyLength_);
    co_await pumpBody(sink, chunk.size(), rateDeadline(due));
    if (sink.got == 0) continue;
    bodyGot_ += sink.got;
    if (!spoolDisk_.promise(onDisk(bodyGot_))) {
      spoolNoRoom_ = true;
      co_return false;
    }
    if (auto st = spool_->Append(std::string_view(chunk.data(), sink.got), opts.spoolMemory, srv_->spoolDisk->dir()); !st) {
      log::error("http: request body not kept", {{"error", st.error().msg}});
      co_return false;
    }
    if (!spool_->InMemory()) spoolDisk_.wrote(spool_->size);
  }
  if (body_ != BodyState::Done) co_return false;
  spoolReader_ = spool_->Open();
  co_return true;
}

Result<std::size_t> Session::Read(char* buf, std::size_t cap) {
  if (body_ == BodyState::Failed) return std::unexpected(bodyError_);
  if (body_ != BodyState::Pending || cap == 0) return 0;
  RequestScope::release();  // a slow upload holds no pool slot
  std::size_t got = 0;
  bool ran = onStrand([this, buf, cap, &got]() -> awaitable<bool> {
    got = co_await readBody(buf, cap);
    co_return true;
  });
  if (!ran && body_ == BodyState::Pending) failBody(kBodyIncomplete);
  if (body_ == BodyState::Failed) return std::unexpected(bodyError_);
  return got;
}

awaitable<bool> Session::refuseFailedBody() {
  if (bodyError_.is(kBodyTooLarge)) co_await writeSimple(413, kJSONType, std::string(kTooLarge413), true);
  else if (bodyError_.is(kBodyMalformed)) co_await writeSimple(400, "text/plain; charset=utf-8", "400 Bad Request", true);
  co_return false;
}

bool Session::unreadBodyCloses() {
  if (body_ != BodyState::Pending) return body_ == BodyState::Failed;
  // A client still waiting for "100 Continue" may or may not send the body now, and a long
  // rest is not worth reading: close instead.
  auto rest = reader_->content_length_remaining();
  if ((expectContinue_ && !continueSent_) || (rest && *rest > kDrainBound)) {
    linger_ = true;
    return true;
  }
  return false;
}

awaitable<bool> Session::settleBody() {
  if (body_ == BodyState::None || body_ == BodyState::Done) co_return true;
  if (body_ == BodyState::Failed || unreadBodyCloses()) co_return false;
  RequestReader::Sink sink;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (bodyDeadline_ && *bodyDeadline_ < deadline) deadline = *bodyDeadline_;
  co_await pumpBody(sink, kDrainBound, deadline);
  if (body_ == BodyState::Done) co_return true;
  linger_ = true;
  co_return false;
}

}  // namespace hd::http
