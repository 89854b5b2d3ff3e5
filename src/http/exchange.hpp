// The request/answer interface between the HTTP server engine and the router. Nothing
// here depends on the socket library, so handler code never sees it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"

namespace hd::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

bool iequals(std::string_view a, std::string_view b);
// First value of `name` (case-insensitive), if present.
std::optional<std::string_view> findHeader(const Headers& h, std::string_view name);

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // target up to '?', still percent-encoded
  std::string query;   // text after '?', without it
  Headers headers;
  std::string body;
  std::string remoteAddr;  // peer address; IPv4-mapped IPv6 written as IPv4
  std::uint16_t remotePort = 0;
  // Fires when the client goes away or the server gives up waiting at shutdown.
  CancelToken cancel;

  std::optional<std::string_view> header(std::string_view name) const { return findHeader(headers, name); }
};

// How a handler answers. Either send() once, or begin() + write()* + end() for a
// streamed answer (chunked unless the headers carry Content-Length).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void send(int status, Headers headers, std::string body) = 0;
  // Return false once the client is gone; the handler should stop producing.
  virtual bool begin(int status, Headers headers) = 0;
  virtual bool write(std::string_view chunk) = 0;
  virtual bool end() = 0;
  virtual bool answered() const = 0;  // send() or begin() was called
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Largest request body accepted for (method, path); larger bodies get 413.
using BodyLimit = std::function<std::size_t(std::string_view method, std::string_view path)>;

}  // namespace hd::http
