#include "http/context.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>

#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "http/client_ip.hpp"
#include "http/json_write.hpp"
#include "http/router.hpp"
#include "http/url.hpp"

namespace hd::http {

namespace {
constexpr std::size_t kAbortIndex = static_cast<std::size_t>(-1) / 2;
}

Context::Context(http::Request& req, ResponseWriter& w, const Engine* engine) : req_(req), w_(w), engine_(engine) {
  path_ = req.path;
}

void Context::setRoute(const HandlersChain* chain, std::string fullPath, std::vector<PathParam> params) {
  chain_ = chain;
  index_ = 0;
  fullPath_ = std::move(fullPath);
  params_ = std::move(params);
}

std::string_view Context::Param(std::string_view key) const {
  for (const auto& p : params_)
    if (p.key == key) return p.value;
  return {};
}

void Context::parseQuery() const {
  if (!query_) query_ = http::parseQuery(req_.query);
}

std::optional<std::string> Context::GetQuery(std::string_view key) const {
  parseQuery();
  for (const auto& [k, v] : *query_)
    if (k == key) return v;
  return std::nullopt;
}

std::string Context::Query(std::string_view key) const { return GetQuery(key).value_or(std::string()); }

std::string Context::DefaultQuery(std::string_view key, std::string_view def) const {
  auto v = GetQuery(key);
  return v ? std::move(*v) : std::string(def);
}

std::vector<std::string> Context::QueryArray(std::string_view key) const {
  parseQuery();
  std::vector<std::string> out;
  for (const auto& [k, v] : *query_)
    if (k == key) out.push_back(v);
  return out;
}

std::string_view Context::GetHeader(std::string_view name) const {
  auto v = req_.header(name);
  return v ? *v : std::string_view();
}

BodyReader& Context::BodyStream() {
  if (req_.bodyStream) return *req_.bodyStream;
  if (!bodyOfString_) bodyOfString_.emplace(req_.body);
  return *bodyOfString_;
}

const std::string& Context::ClientIP() const {
  if (!clientIP_) {
    static const TrustedProxies none;
    clientIP_ = ResolveClientIP(req_.remoteAddr, req_.headers, engine_ ? engine_->Trusted() : none);
  }
  return *clientIP_;
}

bool Context::ArrivedOverTLS() const {
  if (!engine_) return false;
  auto peer = ParseIP(req_.remoteAddr);
  if (!peer || !engine_->Trusted().Contains(*peer)) return false;
  std::string_view proto = GetHeader("X-Forwarded-Proto");
  // A chain of proxies lists one scheme per hop; the first is the client's.
  proto = proto.substr(0, proto.find(','));
  while (!proto.empty() && proto.back() == ' ') proto.remove_suffix(1);
  while (!proto.empty() && proto.front() == ' ') proto.remove_prefix(1);
  return iequals(proto, "https");
}

void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return &v;
  return nullptr;
}

void Context::Next() {
  if (!chain_) return;
  // The index moves on before each call so that a handler that calls Next() itself
  // runs the rest exactly once.
  // The guards' pass (Request::guardsOnly) runs everything but the route's own handler, the last.
  const std::size_t end = req_.guardsOnly && !chain_->empty() ? chain_->size() - 1 : chain_->size();
  while (index_ < end) {
    const auto& h = (*chain_)[index_++];
    h(*this);
  }
}

void Context::Abort() { index_ = kAbortIndex; aborted_ = true; }

bool Context::IsAborted() const { return aborted_; }

void Context::AbortWithStatus(int status) {
  Abort();
  status_ = status;
  send(status, {});
}

void Context::AbortWithStatusJSON(int status, const boost::json::value& body) {
  Abort();
  JSON(status, body);
}

void Context::Header(std::string_view name, std::string_view value) {
  bool replaced = false;
  for (auto it = respHeaders_.begin(); it != respHeaders_.end();) {
    if (iequals(it->name, name)) {
      if (value.empty() || replaced) {
        it = respHeaders_.erase(it);
        continue;
      }
      it->value = std::string(value);
      replaced = true;
    }
    ++it;
  }
  if (!replaced && !value.empty()) respHeaders_.push_back({std::string(name), std::string(value)});
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  respHeaders_.push_back({std::string(name), std::string(value)});
}

std::optional<std::string_view> Context::ResponseHeader(std::string_view name) const {
  return findHeader(respHeaders_, name);
}

void Context::Status(int status) {
  if (!answered_) status_ = status;
}

std::string serverBusyMessage(std::string_view server) {
  std::string m = "Server ";
  m += server;
  m += " ist ausgelastet, bitte gleich erneut versuchen";
  return m;
}

// A failure after a bounded wait ran out is no server fault: the key another request holds
// (409) or the full pool (503) is what the caller is told, with when to try again. A 503
// (the guard's "database_unavailable" when its read found no connection) is the pool's.
// A database connection lost under the request is its 503 "database_unavailable"; a managed
// server at its bound of calls is 503 "busy" naming it, also where the route answers a
// failed agent call 502.
void Context::answerShortage(int& status, std::string& body) {
  auto* scope = RequestScope::current();
  if (!scope || scope->shortage() == RequestScope::Shortage::None) return;
  const auto shortage = scope->shortage();
  if (status == 503 && shortage == RequestScope::Shortage::Busy) return;
  if (status == 502 && shortage != RequestScope::Shortage::Server) return;
  boost::json::object o;
  o.emplace("data", nullptr);
  switch (shortage) {
    case RequestScope::Shortage::Busy:
      status = 409;
      o.emplace("error", kBusyError);
      o.emplace("message", kBusyMessage);
      Header("Retry-After", "1");
      break;
    case RequestScope::Shortage::Server:
      status = 503;
      o.emplace("error", kBusyError);
      o.emplace("message", serverBusyMessage(scope->shortageSubject()));
      Header("Retry-After", kServerBusyRetryAfter);
      break;
    case RequestScope::Shortage::Database:
      status = 503;
      o.emplace("error", kDatabaseUnavailableError);
      o.emplace("message", kDatabaseUnavailableMessage);
      Header("Retry-After", kDefaultRetryAfter);
      break;
    default:
      status = 503;
      o.emplace("error", kBusyError);
      o.emplace("message", kOverloadedMessage);
      Header("Retry-After", kDefaultRetryAfter);
      break;
  }
  body = toJSON(o);
  Header("Content-Type", "application/json; charset=utf-8");
}

// A failure answer that would quote what the database refused says kDatabaseError in place
// of that text: it names tables, columns and constraints, and can hold a value. The route's
// own words around it stay, so an answer reads the same wherever the request failed. Every
// string of the answer is looked at, and the longest text replaced first: one text holding
// another must not leave its own rest behind.
void Context::withoutDatabaseText(std::string& body) const {
  auto* scope = RequestScope::current();
  if (!scope || scope->databaseErrors().empty()) return;
  std::vector<std::string_view> texts(scope->databaseErrors().begin(), scope->databaseErrors().end());
  std::ranges::stable_sort(texts, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  auto quotes = [&](std::string_view s) {
    return std::any_of(texts.begin(), texts.end(), [&](std::string_view t) { return s.find(t) != std::string_view::npos; });
  };
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) {
    if (quotes(body)) body.clear();
    return;
  }
  bool changed = false;
  auto scrub = [&](auto& self, boost::json::value& at) -> void {
    if (at.is_object()) {
      for (auto& m : at.as_object()) self(self, m.value());
    } else if (at.is_array()) {
      for (auto& e : at.as_array()) self(self, e);
    } else if (at.is_string()) {
      std::string_view sv(at.as_string().data(), at.as_string().size());
      if (!quotes(sv)) return;
      std::string s(sv);
      for (auto t : texts)
        for (auto pos = s.find(t); pos != std::string::npos; pos = s.find(t, pos + kDatabaseError.size()))
          s.replace(pos, t.size(), kDatabaseError);
      at = s;
      changed = true;
    }
  };
  scrub(scrub, v);
  if (changed) body = toJSON(v);
}

// A failure after the agent client refused one of the request's values before sending it
// is the caller's mistake, whatever the route made of the error: 400 naming the field.
void Context::answerRefusedValue(int& status, std::string& body) {
  auto* scope = RequestScope::current();
  if (!scope || scope->refusedValue().empty() || scope->shortage() != RequestScope::Shortage::None) return;
  status = 400;
  boost::json::object o;
  o.emplace("data", nullptr);
  o.emplace("error", "invalid " + scope->refusedValue());
  o.emplace("message", "Ungültiger Wert: " + scope->refusedValue());
  body = toJSON(o);
  Header("Content-Type", "application/json; charset=utf-8");
}

void Context::send(int status, std::string body) {
  if (answered_) {
    log::error("http: a response was already written",
               {{"status", status}, {"first_status", status_}, {"path", path_}});
    return;
  }
  if (status == 500 || status == 502 || status == 503) answerRefusedValue(status, body);
  if (status == 500 || status == 502 || status == 503) answerShortage(status, body);
  if (status >= 500) withoutDatabaseText(body);
  if (status == 503 && !ResponseHeader("Retry-After")) Header("Retry-After", kDefaultRetryAfter);
  answered_ = true;
  status_ = status;
  RequestScope::releaseAtEnd();  // no pool slot waits on the client
  w_.send(status, respHeaders_, std::move(body));
}

void Context::JSON(int status, const boost::json::value& body) {
  if (answered_) return send(status, {});  // refused and logged
  Header("Content-Type", "application/json; charset=utf-8");
  send(status, toJSON(body));
}

void Context::Data(int status, std::string_view contentType, std::string body) {
  if (answered_) return send(status, {});
  if (!contentType.empty()) Header("Content-Type", contentType);
  send(status, std::move(body));
}

void Context::Data(int status, std::string_view contentType, SpooledBytes body) {
  if (!body.inFile()) return Data(status, contentType, body.takeText());
  if (answered_) return send(status, {});
  if (!contentType.empty()) Header("Content-Type", contentType);
  answered_ = fromFile_ = true;
  status_ = status;
  RequestScope::releaseAtEnd();  // no pool slot waits on the client
  w_.sendSpooled(status, respHeaders_, std::move(body));
}

void Context::String(int status, std::string_view text) {
  Data(status, "text/plain; charset=utf-8", std::string(text));
}

void Context::Redirect(int status, std::string_view location) {
  if (answered_) return send(status, {});
  Header("Location", location);
  send(status, {});
}

bool Context::Stream(int status, std::string_view contentType, std::optional<std::uint64_t> contentLength) {
  if (answered_) {
    send(status, {});  // refused and logged
    return false;
  }
  if (!contentType.empty()) Header("Content-Type", contentType);
  if (contentLength) Header("Content-Length", std::to_string(*contentLength));
  answered_ = true;
  streaming_ = true;
  status_ = status;
  RequestScope::release();
  return w_.begin(status, respHeaders_);
}

bool Context::Write(std::string_view chunk) {
  if (!streaming_ || streamEnded_) return false;
  RequestScope::release();  // a slow reader must not hold the connection of a statement made between chunks
  return w_.write(chunk);
}

bool Context::EndStream() {
  if (!streaming_ || streamEnded_) return false;
  streamEnded_ = true;
  return w_.end();
}

void Context::finish() {
  if (!answered_) {
    send(status_, {});
    return;
  }
  if (streaming_ && !streamEnded_ && !abandoned_) EndStream();
}

}  // namespace hd::http
