// The per-request context every handler and guard receives (gin-like).
//
// Contract for handler code:
// - A chain is a list of `HandlerFunc`: global layers, group guards, then the route's
//   handler. Each may run the rest of the chain with Next() and act after it returns;
//   a function that neither calls Next() nor Abort() lets the chain go on once it
//   returns. Abort() stops the handlers after the current one.
// - A request is answered at most once: JSON/Data/String/Redirect/AbortWith... or a
//   stream. A second answer is refused and logged (it is a bug). When nothing answers,
//   the status set with Status() (default 200) goes out with an empty body.
// - Response headers set with Header() before the answer go out with it; a guard that
//   sets headers and then calls Next() therefore decorates every answer behind it.
// - Request values: Param() for ":name" and "*name" path segments (already
//   percent-decoded), Query()/GetQuery()/DefaultQuery() for the query string (first
//   value of a repeated key), GetHeader(), Body() (the whole request body, already
//   size-limited by the server), ClientIP() (see client_ip.hpp). A route registered with
//   StreamBody() has no Body(): its handler pulls the body from BodyStream() (a route that
//   reads its body whole gets a reader over Body() there).
// - Set()/Get() carry values between the layers of one request, typed through std::any.
//   The authentication guard stores the claims there; read them with GetClaims() and
//   GetUserID() of claims.hpp rather than by key.
// - Downloads stream with Stream() + Write()* + EndStream(); Write() returns false once
//   the client is gone. Request().cancel fires when the client disconnects.
// - A Context lives on the request's worker thread for the duration of the chain. Work
//   that outlives the request (background tasks) must copy what it needs; never keep a
//   reference to the Context.
#pragma once
#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "http/exchange.hpp"
#include "core/spooled_bytes.hpp"

namespace hd::http {

// The answer to a request whose bounded wait ran out (core/request_scope.hpp): 409 for a
// name or quota place another request is claiming, 503 for a full pool; both "busy" with
// a Retry-After.
inline constexpr std::string_view kBusyError = "busy";
inline constexpr std::string_view kBusyMessage =
    "Wird gerade von einer anderen Anfrage bearbeitet, bitte gleich erneut versuchen";
inline constexpr std::string_view kOverloadedMessage = "Server ausgelastet, bitte gleich erneut versuchen";
// The answer of a request whose database connection could not be had or was lost: 503
// with a Retry-After, never the driver's text.
inline constexpr std::string_view kDatabaseUnavailableError = "database_unavailable";
inline constexpr std::string_view kDatabaseUnavailableMessage = "Service temporarily unavailable, please retry";
// A managed server whose calls in flight are at their bound (agent/server_bound.hpp): 503
// "busy" naming it, with a Retry-After.
std::string serverBusyMessage(std::string_view server);
inline constexpr std::string_view kServerBusyRetryAfter = "5";
// What a failure answer says in place of a database's refusal text.
inline constexpr std::string_view kDatabaseError = "database error";
// Every 503 says when to try again; this unless the answer names its own.
inline constexpr std::string_view kDefaultRetryAfter = "2";

class Context;
class Engine;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

struct PathParam {
  std::string key;
  std::string value;
};

class Context {
 public:
  Context(http::Request& req, ResponseWriter& w, const Engine* engine = nullptr);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request ----
  http::Request& Request() { return req_; }
  const http::Request& Request() const { return req_; }
  const std::string& Method() const { return req_.method; }
  // The URL path without query, percent-decoded (as logged and as guards compare it).
  const std::string& Path() const { return path_; }
  // The path as received, still percent-encoded.
  const std::string& RawPath() const { return req_.path; }
  // The pattern of the matched route ("/api/v1/sites/:id"); empty when none matched.
  const std::string& FullPath() const { return fullPath_; }

  // The value of path parameter `key`; empty when the route has none of that name.
  std::string_view Param(std::string_view key) const;
  const std::vector<PathParam>& Params() const { return params_; }

  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::string DefaultQuery(std::string_view key, std::string_view def) const;
  std::vector<std::string> QueryArray(std::string_view key) const;

  // First value of request header `name` (case-insensitive); empty when absent.
  std::string_view GetHeader(std::string_view name) const;
  const std::string& Body() const { return req_.body; }
  // The request body as a stream (see BodyReader): read on the handler's thread.
  BodyReader& BodyStream();
  const std::string& ClientIP() const;
  // Whether the client reached us over TLS: the server itself speaks plain HTTP, so only
  // a trusted proxy's "X-Forwarded-Proto: https" says so.
  bool ArrivedOverTLS() const;

  // ---- values shared along the chain ----
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // ---- flow ----
  void Next();
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int status);
  void AbortWithStatusJSON(int status, const boost::json::value& body);

  // ---- answer ----
  // Sets (replaces) a response header; an empty value removes it.
  void Header(std::string_view name, std::string_view value);
  // Adds a response header line without replacing earlier ones.
  void AddHeader(std::string_view name, std::string_view value);
  // The value of response header `name` set so far, if any.
  std::optional<std::string_view> ResponseHeader(std::string_view name) const;
  // Status used when the chain ends without an answer.
  void Status(int status);

  void JSON(int status, const boost::json::value& body);
  void Data(int status, std::string_view contentType, std::string body);
  // A body held apart (an agent's answer handed on): one past its memory part is written
  // from its file by the server, without this request's worker.
  void Data(int status, std::string_view contentType, SpooledBytes body);
  void String(int status, std::string_view text);
  void Redirect(int status, std::string_view location);

  // Streamed answer: sends the status and headers now (chunked unless `contentLength`).
  bool Stream(int status, std::string_view contentType, std::optional<std::uint64_t> contentLength = std::nullopt);
  bool Write(std::string_view chunk);
  bool EndStream();

  bool Written() const { return answered_; }
  // Whether the answer went to the server as a file (Data with a body past its memory part):
  // it is written after the handler returns, and what the request keeps in
  // Request::holds stays until then.
  bool AnsweredFromFile() const { return fromFile_; }
  // The status sent, or the one that will be sent when the chain ends without an answer.
  int ResponseStatus() const { return status_; }

  // ---- used by the engine ----
  void setRoute(const HandlersChain* chain, std::string fullPath, std::vector<PathParam> params);
  void setPath(std::string decodedPath) { path_ = std::move(decodedPath); }
  // Sends the pending status when nothing answered and closes a stream left open.
  void finish();
  // After a failure in the middle of a stream: leave it unfinished so the connection is
  // closed and the client sees a truncated answer rather than a complete-looking one.
  void abandonStream() { abandoned_ = true; }
  bool Streaming() const { return streaming_; }

 private:
  void send(int status, std::string body);
  void answerShortage(int& status, std::string& body);
  void answerRefusedValue(int& status, std::string& body);
  void withoutDatabaseText(std::string& body) const;
  void parseQuery() const;

  http::Request& req_;
  ResponseWriter& w_;
  const Engine* engine_;
  std::string path_;
  std::string fullPath_;
  std::vector<PathParam> params_;
  const HandlersChain* chain_ = nullptr;
  std::size_t index_ = 0;  // next handler to run
  bool aborted_ = false;

  Headers respHeaders_;
  int status_ = 200;
  bool answered_ = false;
  bool fromFile_ = false;
  bool streaming_ = false;
  bool streamEnded_ = false;
  bool abandoned_ = false;

  std::vector<std::pair<std::string, std::any>> values_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  mutable std::optional<std::string> clientIP_;
  std::optional<StringBodyReader> bodyOfString_;
};

}  // namespace hd::http
