// Writing a whole answer: a refusal made by the engine itself, or the handler's answer
// once it finished (for HEAD and answers without a body, the head alone).
#include "http/server_engine.hpp"

namespace hd::http {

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

}  // namespace hd::http
