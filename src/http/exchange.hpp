// The request/answer interface between the HTTP server engine and the router. Nothing
// here depends on the socket library, so handler code never sees it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace hd {
class SpooledBytes;  // core/spooled_bytes.hpp
}  // namespace hd

namespace hd::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

bool iequals(std::string_view a, std::string_view b);
// First value of `name` (case-insensitive), if present.
std::optional<std::string_view> findHeader(const Headers& h, std::string_view name);

// Error kinds of a streamed request body. The engine answers the first two itself (its 413
// and 400, as for a body read whole) unless the handler already began a streamed answer.
inline constexpr std::string_view kBodyTooLarge = "request body too large";
inline constexpr std::string_view kBodyMalformed = "malformed request body";
// The client left or did not send the body within the read time-out.
inline constexpr std::string_view kBodyIncomplete = "request body incomplete";

// A request body pulled by the handler in chunks (a route that takes its body as a stream):
// called from the handler's thread, blocking until bytes arrive.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `cap` (> 0) bytes into `buf`: how many, 0 once the body is over, or an error of
  // one of the kinds above. After an error every further call fails the same way.
  virtual Result<std::size_t> Read(char* buf, std::size_t cap) = 0;
  // The declared length (Content-Length); nullopt for a chunked body.
  virtual std::optional<std::uint64_t> Length() const = 0;
};

// A body already in memory read as a stream: the body of a route that reads it whole, a test's.
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string_view body) : body_(body) {}
  Result<std::size_t> Read(char* buf, std::size_t cap) override;
  std::optional<std::uint64_t> Length() const override { return body_.size(); }

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
};

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // target up to '?', still percent-encoded
  std::string query;   // text after '?', without it
  Headers headers;
  std::string body;  // empty when the route takes its body as a stream
  // Set when the route takes its body as a stream: the body is still on the connection.
  BodyReader* bodyStream = nullptr;
  std::string remoteAddr;  // peer address; IPv4-mapped IPv6 written as IPv4
  std::uint16_t remotePort = 0;
  // Fires when the client goes away or the server gives up waiting at shutdown.
  CancelToken cancel;
  // A streamed body with a limit is read whole before the handler takes a worker for it
  // (ServerOptions::spoolStreamedBodies): first the route's layers and guards run alone
  // (`guardsOnly`: the chain stops before the route's own handler), so a refused request
  // sends nothing more; what they keep for the request (a caller's place) stays in `holds`
  // while the body arrives and the handler runs, which then finds `guarded` set. What the
  // chain puts there stays until the answer is handed to the writer, and for an answer
  // written from its file (ResponseWriter::sendSpooled) until it is written or its
  // connection ends.
  bool guardsOnly = false;
  bool guarded = false;
  std::vector<std::shared_ptr<void>> holds;

  std::optional<std::string_view> header(std::string_view name) const { return findHeader(headers, name); }
};

// How a handler answers. Either send() once, or begin() + write()* + end() for a
// streamed answer (chunked unless the headers carry Content-Length).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void send(int status, Headers headers, std::string body) = 0;
  // A whole answer whose body may lie in a file: the server writes it chunk by chunk without
  // the handler's worker and gives the body up once written or the connection ends. By
  // default it is read into memory and sent.
  virtual void sendSpooled(int status, Headers headers, SpooledBytes body);
  // Return false once the client is gone; the handler should stop producing.
  virtual bool begin(int status, Headers headers) = 0;
  virtual bool write(std::string_view chunk) = 0;
  virtual bool end() = 0;
  virtual bool answered() const = 0;  // send() or begin() was called
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// No limit on a route's body: only the read time-out bounds it.
inline constexpr std::size_t kNoBodyLimit = static_cast<std::size_t>(-1);

// How a route takes its body: the largest accepted (larger bodies get 413) and whether the
// handler pulls it as a stream (guards run on the headers alone) instead of one string.
struct BodyRule {
  std::size_t limit;
  bool streamed = false;
  BodyRule(std::size_t l, bool s = false) : limit(l), streamed(s) {}  // NOLINT: a plain limit converts
};
using BodyLimit = std::function<BodyRule(std::string_view method, std::string_view path)>;

}  // namespace hd::http
