// Reading one request of a connection: the parser that fills a Request, the size limits and
// the refusals (400, 413, 414, 431) that close the connection.
#include <algorithm>
#include <cstdint>

#include "http/server_engine.hpp"

namespace hd::http {

namespace {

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

}  // namespace hd::http
