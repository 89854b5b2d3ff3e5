// Writing a whole answer: a refusal made by the engine itself, or the handler's answer
// once it finished (for HEAD and answers without a body, the head alone).
#include <array>
#include <charconv>

#include "http/server_engine.hpp"

namespace hd::http {

awaitable<void> Session::writeSimple(int status, std::string_view contentType, std::string body, bool close,
                                     std::string_view retryAfter) {
  linger_ = close;
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, contentType);
  if (!retryAfter.empty()) res.set(bhttp::field::retry_after, retryAfter);
  if (close) res.set(bhttp::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  stream_.expires_after(srv_->opts.writeTimeout);
  co_await bhttp::async_write(stream_, res, tuple_awaitable);
}

// The head is laid out as the HTTP library would: the handler's fields in their order, then
// "Connection: close" when the connection ends, then the body's length.
awaitable<bool> Session::writePending(const Request&, bool keepAlive) {
  Pending p = pending_ ? std::move(*pending_) : Pending{200, {}, {}, {}};
  pending_.reset();
  bool noBody = p.status < 200 || p.status == 204 || p.status == 304;
  std::string head = statusLine(p.status);
  head.reserve(256);
  for (auto& f : p.headers) {
    // An answer that says "Connection: close" ends the connection after it is written.
    if (iequals(f.name, "Connection")) {
      if (iequals(trimOWS(f.value), "close")) keepAlive = keepAlive_ = false;
      continue;
    }
    if (!noBody && (iequals(f.name, "Content-Length") ||
                    (iequals(f.name, "Transfer-Encoding") && iequals(trimOWS(f.value), "chunked"))))
      continue;
    head.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  if (!keepAlive) head += "Connection: close\r\n";
  if (!noBody) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, p.file ? p.file->size() : p.body.size()).ptr;
    head.append("Content-Length: ").append(digits, end).append("\r\n");
  }
  head += "\r\n";
  stream_.expires_after(srv_->opts.writeTimeout);
  paceStart();
  PaceWait waits(*this);
  if (p.file && !headOnly_ && !noBody) {
    const bool written = co_await writeFile(std::move(head), *p.file);
    heldAnswer_ = 0;
    co_return written;
  }
  heldAnswer_ = 0;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(p.body)};
  if (headOnly_ || noBody) bufs[1] = asio::const_buffer();
  auto [ec, n] = co_await asio::async_write(stream_, bufs, paced(), tuple_awaitable);
  co_return !ec;
}

// A body held in a file goes out a chunk at a time on this thread, no worker waiting on the
// client; the write time-out bounds each chunk, as for a streamed answer (a large log read
// slowly goes on while bytes move; a client that stops reading is cut after the time-out,
// and one below the pace when connections are scarce). The caller's Pending keeps the file
// until this returns, also when the connection ends midway.
awaitable<bool> Session::writeFile(std::string head, const SpooledBytes& body) {
  // Held while the client reads, however slowly: small, as many answers may wait at once.
  constexpr std::size_t kChunk = 64u << 10;
  std::string chunk(kChunk, '\0');
  std::uint64_t at = 0;
  bool first = true;
  while (first || at < body.size()) {
    std::size_t n = 0;
    if (at < body.size()) {
      auto got = body.readAt(at, chunk.data(), chunk.size());
      if (!got || *got == 0) {
        log::error("http: answer file not read", {{"error", got ? std::string("ended early") : got.error().msg}});
        co_return false;  // the length is promised: the connection ends short
      }
      n = *got;
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(chunk.data(), n)};
    if (!first) {
      bufs[0] = asio::const_buffer();
      stream_.expires_after(srv_->opts.writeTimeout);
    }
    auto [ec, w] = co_await asio::async_write(stream_, bufs, paced(), tuple_awaitable);
    if (ec) co_return false;
    first = false;
    at += n;
  }
  co_return true;
}

}  // namespace hd::http
