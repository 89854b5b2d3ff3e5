// Agent client: one `Client` per managed server, reached over HTTPS (pinned by certificate
// fingerprint where one is stored) with the server's bearer token.
//
// CALLING AN AGENT
//   Handlers and workers never build clients; they ask the process's `Resolver`
//   (agent/resolver.hpp; made once at start: NewResolver(db, NewPool(), fieldKey)):
//
//     auto client = resolver->ForServer(site.ServerID);       // or ForRole("dns"), ForDomainMail(id)
//     if (!client) return answer502(client.error());
//     wire::Envelope<DiskUsage> env;                          // the answer's "data" member
//     if (auto st = (*client)->DoJSON(c.Request().cancel, "GET", "/api/v1/sites/" + user + "/disk-usage",
//                                     nullptr, &env); !st)
//       return answer502(st.error());                        // "agent: ..." texts, unchanged
//
//   The body argument is `nullptr` (no body, no Content-Type) or any value with a wire form
//   (a record declaring `wireFields()`, see agent/wire.hpp, a std::map, a boost::json value);
//   the result argument is `nullptr` (answer not read) or a pointer to a record, usually
//   `wire::Envelope<T>`. `DoJSONLong` is the same call under the 4-hour time-out,
//   `DoRaw` returns the whole answer object, `doRaw` uploads raw bytes, `send` is the
//   streaming exchange for operations with requests or answers of their own (downloads,
//   multipart uploads): it returns the answer open, after its headers.
//
//   Every call takes the caller's CancelToken first: the request's token (it fires when the
//   API client goes away or the server shuts down) or a background token, optionally
//   `.withTimeout(...)`. Firing it ends a call at once with the sending error ("context
//   canceled" / "context deadline exceeded" as the cause). Nothing is retried or logged
//   here; the caller answers or logs the error.
//
// ADDING AN OPERATION
//   Declare its request and result records with `wireFields()` (agent/wire.hpp) in the
//   area's agent/ops_<area>.hpp and write a one-line method over ops::exec / ops::fetch /
//   ops::member (agent/ops_call.hpp) that fixes the method, path and body and picks the
//   result out of the envelope. The fake agent
//   (tools/fake-agent/fake_agent.hpp) gets the matching route in tools/fake-agent/routes.cpp.
//
// TESTING AGAINST A FAKE AGENT
//     #include "fake-agent/fake_agent.hpp"
//     #include "fake-agent/register.hpp"
//     auto agent = fake::FakeAgent::start({.token = "secret"}).value();  // HTTPS on 127.0.0.1:<any>
//     auto server = fake::registerServer(db, *agent, fieldKey).value();  // a servers row: address,
//                                                // sealed token, fingerprint (preset id/roles kept)
//     agent->script("POST", "/api/v1/sites", fake::Reply::error(500, "disk full"));  // next answer only
//     ... run the handler under test (its resolver reads server.ID) ...
//     auto calls = agent->requests("POST", "/api/v1/sites");  // method, path, query, headers, body
//     EXPECT_EQ(calls.at(0).json().at("domain"), "example.com");
//   Replies can also carry a delay or drop the connection; `rotateCertificate()` gives the
//   agent a new certificate and closes its connections, like an agent restart. Use host
//   "127.0.0.2" to have the pin checked (loopback names skip every certificate check).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "agent/ops.hpp"
#include "agent/wire.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"

namespace hd::agent {

inline constexpr std::chrono::milliseconds kShortTimeout{30'000};
inline constexpr std::chrono::milliseconds kLongTimeout{4LL * 3600 * 1000};
inline constexpr std::chrono::milliseconds kIdleTimeout{30'000};

// The 30-second class serves almost every operation; the 4-hour class the few that run
// long jobs on the agent; the idle class transfers whose length follows their size (a
// file-manager upload): no bound on the whole, but `kIdleTimeout` without a byte sent or
// received ends it. All share one connection cache per client. (`TimeoutClass` itself is
// declared in agent/ops_base.hpp, so operations can take one.)

// The bounds of the short and the idle class, process-wide; tests shorten them and put
// them back.
struct TimeLimits {
  std::chrono::milliseconds shortClass = kShortTimeout;
  std::chrono::milliseconds idle = kIdleTimeout;
};
TimeLimits timeLimits();
void setTimeLimits(TimeLimits limits);

struct TLSConfig {
  enum class Mode {
    Unchecked,  // agent on a loopback name: no chain, host or pin check
    Pinned,     // SHA-256 of the leaf certificate's DER must equal `pin`
    Standard,   // system trust store and host name
  };
  Mode mode = Mode::Standard;
  std::string pin;  // 64 lower-case hex digits when Pinned (as given: other separators stay)
};

// The TLS rules for an agent address and the stored fingerprint ("" when none).
TLSConfig buildTLSConfig(std::string_view baseURL, std::string_view fingerprint);

using Headers = std::vector<std::pair<std::string, std::string>>;

// Pulls a streamed request body: fills `buf`, returns the bytes written, 0 at the end, or
// an error that ends the request. Called on the calling thread.
using BodyReader = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;

struct Request {
  std::string method = "GET";
  std::string path;  // appended to the base address unchanged
  Headers headers;   // besides "Authorization", which is always set
  std::optional<std::string> body;
  BodyReader bodyReader;  // when set, the body is streamed (chunked, no length in advance)
  // With `bodyReader`: the body's exact length, sent as Content-Length instead of chunks
  // (for peers that need the length before the body).
  std::optional<std::uint64_t> bodyLength;
  TimeoutClass timeout = TimeoutClass::Short;
};

// Error kind of `send` when the request could not be built (as opposed to sent).
inline constexpr std::string_view kBuildFailed = "agent request not built";

class Exchange;
struct AnswerSource;

// An answer returned open: status and headers are read, the body streams through read().
// The exchange's time-out and the caller's token keep running while it is read. Dropping
// it closes the answer; a small unread rest is drained so the connection stays reusable.
class Response {
 public:
  explicit Response(std::unique_ptr<Exchange> x);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const;
  const Headers& headers() const;  // in arrival order, names as sent
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive

  // Up to `cap` body bytes; 0 at the end of the body.
  Result<std::size_t> read(char* buf, std::size_t cap);
  Result<std::string> readAll();
  // The call it answers, for a read of it that may be cut (agent/answer_bound.hpp).
  AnswerSource source() const;

 private:
  std::unique_ptr<Exchange> x_;
};

class Transport;
class ServerBound;

// The named operations (agent/ops.hpp) are inherited from `Operations`.
class Client : public Operations {
 public:
  // `bound`: the server's calls in flight (agent/server_bound.hpp), shared by every client of
  // the server; none: unbounded.
  Client(std::string baseURL, std::string token, std::string fingerprint,
         std::shared_ptr<ServerBound> bound = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& Token() const { return token_; }
  const TLSConfig& tlsConfig() const;

  template <class Body, class Out>
  Status DoJSON(const CancelToken& cancel, std::string_view method, std::string_view path, const Body& body,
                Out out) const {
    return doJSONWith(cancel, TimeoutClass::Short, method, path, body, out);
  }
  template <class Body, class Out>
  Status DoJSONLong(const CancelToken& cancel, std::string_view method, std::string_view path, const Body& body,
                    Out out) const {
    return doJSONWith(cancel, TimeoutClass::Long, method, path, body, out);
  }
  template <class Body, class Out>
  Status doJSON(const CancelToken& cancel, std::string_view method, std::string_view path, const Body& body,
                Out out) const {
    return doJSONWith(cancel, TimeoutClass::Short, method, path, body, out);
  }

  // The common JSON call. `body`: nullptr or a value with a wire form. `out`: nullptr or a
  // pointer to what the answer is decoded into (a 2xx answer's body is not read without it).
  template <class Body, class Out>
  Status doJSONWith(const CancelToken& cancel, TimeoutClass cls, std::string_view method, std::string_view path,
                    const Body& body, Out out) const {
    std::optional<std::string> text;
    if constexpr (!std::is_same_v<Body, std::nullptr_t>) {
      if (auto refused = wire::refuseBody(body)) return std::unexpected(valueRefusal(refused->field, refused->why));
      auto t = wire::encodeText(body);
      if (!t) return failWrap("agent: marshal request body", t.error());
      text = std::move(*t);
    }
    return jsonCallInto(cancel, cls, method, path, std::move(text), out);
  }
  // The same call with a body that is checked text already, sent without another copy.
  template <class Out>
  Status doJSONWith(const CancelToken& cancel, TimeoutClass cls, std::string_view method, std::string_view path,
                    wire::CheckedText&& body, Out out) const {
    return jsonCallInto(cancel, cls, method, path, std::move(body).take(), out);
  }

  // A JSON call whose whole answer object comes back, envelope not unwrapped.
  Result<boost::json::object> DoRaw(const CancelToken& cancel, std::string_view method, std::string_view path,
                                    const std::optional<boost::json::object>& body) const;

  // Raw bytes as the body ("application/octet-stream") on the 4-hour class; any status
  // below 400 is success.
  Status doRaw(const CancelToken& cancel, std::string_view method, std::string_view path,
               std::string_view bytes) const;

  // One exchange, answered open after its headers. Errors: kind kBuildFailed when the
  // request could not be built, otherwise the transport's failure (cause text only).
  Result<std::unique_ptr<Response>> send(const CancelToken& cancel, Request req) const;

 private:
  using Decoder = std::function<Status(const boost::json::value&)>;
  Status jsonCall(const CancelToken& cancel, TimeoutClass cls, std::string_view method, std::string_view path,
                  std::optional<std::string> body, const Decoder* decode) const;
  template <class Out>
  Status jsonCallInto(const CancelToken& cancel, TimeoutClass cls, std::string_view method, std::string_view path,
                      std::optional<std::string> text, Out out) const {
    if constexpr (std::is_same_v<Out, std::nullptr_t>) {
      return jsonCall(cancel, cls, method, path, std::move(text), nullptr);
    } else {
      static_assert(std::is_pointer_v<Out>, "result must be nullptr or a pointer");
      if (!out) return jsonCall(cancel, cls, method, path, std::move(text), nullptr);
      Decoder dec = [out](const boost::json::value& v) { return wire::decode(v, *out); };
      return jsonCall(cancel, cls, method, path, std::move(text), &dec);
    }
  }

  std::string baseURL_;
  std::string token_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<ServerBound> bound_;
};

using ClientPtr = std::shared_ptr<Client>;

// Builds the client of one agent; no network work happens here, and an unusable address
// shows up as the error of the first call.
ClientPtr NewClient(std::string baseURL, std::string token, std::string fingerprint,
                    std::shared_ptr<ServerBound> bound = nullptr);

// Connects once (10 seconds for connect and handshake, no certificate check) and returns
// the SHA-256 of the agent's leaf certificate as 64 lower-case hex digits; "" for plain
// HTTP addresses and loopback names, which are never pinned.
Result<std::string> FetchFingerprint(std::string_view agentURL);

// The pin form of a stored fingerprint: ":" removed, letters lower-cased.
std::string normalizePin(std::string_view fingerprint);

// How agent host names become addresses: given a URL's host (as libcurl's parser writes it)
// and port, the CURLOPT_RESOLVE entry that pins it, or "" for an address literal. Start-up
// sets the server's one host lookup (services::curlResolveEntry: DNS_HOST_RESOLVER and the
// hosts file); unset, libcurl resolves names itself. A client keeps an answer 30 seconds.
using HostResolveEntry = Result<std::string> (*)(const CancelToken&, std::string_view host, std::string_view port);
void SetHostResolveEntry(HostResolveEntry fn);

}  // namespace hd::agent
