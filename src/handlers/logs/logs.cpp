/*
 * Serves site logs (tail, rotated files, download) and a managed server's system logs by asking
 * that server's agent. The six site routes share one path: check access and query, load the site,
 * resolve its agent, then dispatch on the action. Tail and rotation answers are encoded into the
 * usual envelope, while a download is spooled first and streamed only when the spool cannot take
 * it. The system-log route resolves its agent differently and answers with its own plain objects.
 * Steps that return early have already written the answer, so callers just return.
 */
#include "handlers/logs/logs.hpp"

#include <charconv>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "agent/answer_bound.hpp"
#include "agent/client.hpp"
#include "core/spool_disk.hpp"
#include "core/spooled_bytes.hpp"
#include "core/log.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "handlers/quota_check.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"

namespace hd::handlers {

namespace {

namespace json = boost::json;

// The site routes refuse a larger "lines" value with 400, while the system-log route lowers it to
// this limit.
constexpr int kLogMaxLines = 2000;
constexpr int kLogDefaultLines = 200;
constexpr std::size_t kLogChunk = 64 * 1024;
// A downloaded log up to this size is held in the answer spool for its client (a month of a
// busy site's access log); a larger one is streamed on.
constexpr std::uint64_t kSpooledLogLimit = 64ull << 20;

// The whole text must be a number: for "12a" from_chars stops at "a", short of the end, and the
// result is empty. A value beyond int also gives nothing. A minus sign is accepted, so callers
// test the range themselves.
std::optional<int> logWholeNumber(std::string_view s) {
  int v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "type": absent gives "access"; anything but "access" and "error" is refused.
std::optional<std::string> parseLogType(http::Context& c) {
  auto type = c.GetQuery("type");
  if (!type) return std::string("access");
  if (*type == "access" || *type == "error") return *type;
  http::Failure(c, 400, "invalid_type", "type muss 'access' oder 'error' sein");
  return std::nullopt;
}

// Empty or absent text gives 200 lines. Both "0" and "2001" are refused, and so is text that is no
// number; nullopt means the 400 is already written.
std::optional<int> parseLines(http::Context& c) {
  auto text = c.Query("lines");
  if (text.empty()) return kLogDefaultLines;
  auto n = logWholeNumber(text);
  if (n && *n >= 1 && *n <= kLogMaxLines) return *n;
  http::Failure(c, 400, "invalid_lines", fmt::format("lines muss zwischen 1 und {} liegen", kLogMaxLines));
  return std::nullopt;
}

// A value that cannot be encoded becomes JSON null, so the request still answers instead of
// failing.
template <class T>
json::value logWire(const T& v) {
  auto e = agent::wire::encode(v);
  return e ? std::move(*e) : json::value(nullptr);
}

// The system-log route's failures carry "error" and "message" only.
void logsBrowserFail(http::Context& c, int status, std::string_view error, std::string_view message) {
  json::object o;
  o["error"] = error;
  o["message"] = message;
  c.JSON(status, o);
}

}  // namespace

// Tests only that a resolver was supplied; whether the site's own server has an agent is settled
// later in run().
bool LogHandler::requireAgent(http::Context& c) {
  if (resolver_) return true;
  http::Failure(c, 503, "no_agent", "Kein Agent konfiguriert");
  return false;
}

// The flag marks the customer routes, which add the ownership and permission checks in run().
void LogHandler::AdminTailLog(http::Context& c) { run(c, Action::Tail, false); }
void LogHandler::CustomerTailLog(http::Context& c) { run(c, Action::Tail, true); }
void LogHandler::AdminLogRotation(http::Context& c) { run(c, Action::Rotation, false); }
void LogHandler::CustomerLogRotation(http::Context& c) { run(c, Action::Rotation, true); }
void LogHandler::AdminLogDownload(http::Context& c) { run(c, Action::Download, false); }
void LogHandler::CustomerLogDownload(http::Context& c) { run(c, Action::Download, true); }

// The order matters: access is settled before the query is parsed, and the query before the site
// is loaded, so a refused request never reaches an agent. Each early return follows an answer.
void LogHandler::run(http::Context& c, Action action, bool customerRoute) {
  if (!requireAgent(c)) return;
  std::uint64_t customerID = 0;
  if (customerRoute) {
    const auto* claims = http::GetClaims(c);
    if (!claims) return http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    // The claims carry the user's id, but sites belong to a customer id, so the profile is looked
    // up first.
    auto customer = db_.first<models::Customer>(db::where("user_id = $1", claims->UserID));
    if (!customer) return http::Failure(c, 404, "customer_not_found", "Kunden-Profil nicht gefunden");
    if (!quotaCheck(c, db_, customer->ID, "perm_access_logs", "")) return;
    customerID = customer->ID;
  }
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto type = parseLogType(c);
  if (!type) return;
  int lines = 0;
  if (action == Action::Tail) {
    auto n = parseLines(c);
    if (!n) return;
    lines = *n;
  }
  int fileNumber = 0;
  // Unlike "lines", a missing or malformed file number is not refused but becomes 0.
  if (action == Action::Download) fileNumber = logWholeNumber(c.Query("file")).value_or(0);
  // For customers, ownership is part of the lookup itself: another customer's site gives the same
  // 404 as one that does not exist.
  auto site = customerRoute
                  ? db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", *id, customerID))
                  : db_.find<models::Site>(*id);
  if (!site) return http::Failure(c, 404, "not_found", "Site nicht gefunden");
  if (site->ServerID == 0) return http::Failure(c, 503, "no_agent", "Kein Agent konfiguriert");
  auto client = agentForServerID(c, resolver_.get(), site->ServerID);
  if (!client) return;

  const auto& cancel = c.Request().cancel;
  switch (action) {
    case Action::Tail: {
      auto got = client->TailLog(cancel, site->LinuxUsername, site->Domain, *type, lines, c.Query("filter"),
                                 c.Query("status"));
      if (!got) {
        log::error(customerRoute ? "agent TailLog (customer)" : "agent TailLog",
                   {{"site_id", site->ID}, {"type", *type}, {"error", got.error()}});
        return http::Failure(c, 502, got.error().msg, "Agent-Fehler beim Log-Abruf");
      }
      return http::Success(c, 200, logWire(*got), "OK");
    }
    case Action::Rotation: {
      auto got = client->LogRotation(cancel, site->LinuxUsername, site->Domain, *type);
      if (!got) {
        log::error(customerRoute ? "agent LogRotation (customer)" : "agent LogRotation",
                   {{"site_id", site->ID}, {"error", got.error()}});
        return http::Failure(c, 502, got.error().msg, "Agent-Fehler");
      }
      // An empty list is answered as null, not as an empty array.
      return http::Success(c, 200, got->empty() ? json::value(nullptr) : logWire(*got), "OK");
    }
    case Action::Download:
      return proxyLogDownload(c, *client, *site, *type, fileNumber);
  }
}

// Works in two phases. While the spool is filling nothing has been sent, so a failure can still
// become a proper error status. Once c.Stream has begun, the status is out and a failure can only
// cut the answer short.
void LogHandler::proxyLogDownload(http::Context& c, const agent::Client& client, const models::Site& site,
                                  const std::string& logType, int fileNumber) {
  auto url = client.DownloadLogURL(site.LinuxUsername, site.Domain, logType, fileNumber);
  if (!url) return http::Failure(c, 500, url.error().msg, "Fehler");
  agent::Request req;
  req.method = "GET";
  // The request takes a path, so the base is cut off the front: with a base of 20 characters and
  // an address of 50, the last 30 remain. The min keeps substr from throwing should the address be
  // shorter than the base.
  req.path = url->substr(std::min(url->size(), client.BaseURL().size()));
  req.timeout = agent::TimeoutClass::Long;
  auto res = client.send(c.Request().cancel, std::move(req));
  if (!res) {
    // A request that could not be built never reached the agent, so it is a 500 here and not a
    // 502.
    if (res.error().kind == agent::kBuildFailed) return http::Failure(c, 500, res.error().msg, "Fehler");
    log::error("agent log download failed", {{"error", res.error()}});
    return http::Failure(c, 502, res.error().msg, "Agent nicht erreichbar");
  }
  // A reference into what res owns: it must not be used after res->reset().
  auto& answer = **res;
  if (answer.status() != 200) return http::Failure(c, answer.status(), "agent error", "Agent-Fehler beim Download");
  std::string contentType = answer.header("Content-Type").value_or("");
  if (contentType.empty()) contentType = "application/octet-stream";
  if (auto disposition = answer.header("Content-Disposition"); disposition && !disposition->empty())
    c.Header("Content-Disposition", *disposition);
  // The log is taken whole into the answer spool at the agent's pace and the agent's place
  // given back before the client reads it: a slow client holds a spool file and its own
  // caller's place, never a place its server's other customers need. A log past
  // kSpooledLogLimit, or one the spool has no room for, goes out as far as it was taken and
  // the rest is streamed from the agent, its place held meanwhile.
  SpooledBytes held(agent::answerSpool(), kLogChunk);
  std::vector<char> buf(kLogChunk);
  // A view into buf, holding the chunk that did not fit the spool. It must be written before buf
  // is read into again.
  std::string_view rest;
  for (;;) {
    auto n = answer.read(buf.data(), buf.size());
    if (!n) {
      log::warn("log download interrupted", {{"site_id", site.ID}, {"error", n.error()}});
      return http::Failure(c, 502, n.error().msg, "Agent nicht erreichbar");
    }
    if (*n == 0) break;
    const std::string_view got(buf.data(), *n);
    // The limit equals 1024 full chunks of 64 KiB. A log of exactly that size is still held; one
    // more byte switches to streaming.
    if (held.size() + got.size() > kSpooledLogLimit) {
      rest = got;
      break;
    }
    if (auto st = held.append(got); !st) {
      // Only a full spool falls back to streaming; other spool errors end the request. The refused
      // chunk goes out whole as rest, which relies on append having kept none of it.
      if (!st.error().is(kSpoolDiskFull)) {
        log::error("log download not spooled", {{"site_id", site.ID}, {"error", st.error()}});
        return http::Failure(c, 500, st.error().msg, "Fehler");
      }
      rest = got;
      break;
    }
  }
  // rest is set only to a non-empty chunk, so an empty one means the agent's answer was read to
  // its end.
  if (rest.empty()) {
    res->reset();  // the agent's place back before the client reads
    return c.Data(200, contentType, std::move(held));
  }
  if (!c.Stream(200, contentType)) return;
  bool sent = true;
  // The lambda records a failed client write in sent, and copied also catches a failure to read
  // the spool back. Either one stops everything after it.
  const bool copied = held.copyTo([&](std::string_view chunk) { return sent = sent && c.Write(chunk); }).has_value();
  sent = sent && copied && c.Write(rest);
  // The spooled part is out, so its storage is dropped now rather than kept for the rest of a long
  // stream.
  held = SpooledBytes();
  while (sent) {
    auto n = answer.read(buf.data(), buf.size());
    if (!n) {
      // The agent broke off: the caller must see a truncated answer, not a complete one.
      log::warn("log download interrupted", {{"site_id", site.ID}, {"error", n.error()}});
      sent = false;
      break;
    }
    if (*n == 0) break;
    sent = c.Write(std::string_view(buf.data(), *n));
  }
  // EndStream marks a complete answer, so it is reached only when every write succeeded and the
  // agent's answer ended normally.
  if (!sent) return c.abandonStream();
  c.EndStream();
}

// A "server_id" that is malformed, such as "7x", or that fails to resolve falls through to the
// "panel" server. Nullptr leaves the answer to the caller, which sends 503.
agent::ClientPtr LogsBrowserHandler::resolveAgent(http::Context& c) {
  if (!resolver_) return nullptr;
  if (auto text = c.Query("server_id"); !text.empty()) {
    std::uint64_t id = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec == std::errc() && p == text.data() + text.size()) {
      if (auto client = resolver_->ForServer(id)) return *client;
    }
  }
  auto panel = resolver_->ForRole("panel");
  return panel ? *panel : nullptr;
}

void LogsBrowserHandler::GetLogs(http::Context& c) {
  auto client = resolveAgent(c);
  if (!client) return logsBrowserFail(c, 503, "no agent configured", "Service Unavailable");
  auto type = c.Query("type");
  if (type.empty()) return logsBrowserFail(c, 400, "type is required", "Bad Request");
  int lines = kLogDefaultLines;
  if (auto text = c.Query("lines"); !text.empty()) {
    // Nullopt covers both bad text and overflow, which the digit test separates: "99999999999" is
    // all digits and becomes 2000, while "-5", "abc" and "000" are refused.
    auto n = logWholeNumber(text);
    if (!n || *n <= 0) {
      // A number beyond int's range is still a positive whole number: it is lowered too.
      bool digits = text.find_first_not_of("0123456789") == std::string::npos && text.find_first_not_of('0') != std::string::npos;
      if (!digits) return logsBrowserFail(c, 400, "lines must be a positive integer", "Bad Request");
      n = kLogMaxLines;
    }
    lines = std::min(*n, kLogMaxLines);
  }
  auto got = client->GetSystemLogs(c.Request().cancel, type, lines, c.Query("filter"), c.Query("since"),
                                   c.Query("until"));
  if (!got) {
    log::error("system logs fetch failed", {{"type", type}, {"error", got.error()}});
    return logsBrowserFail(c, 502, got.error().msg, "Log-Abfrage fehlgeschlagen");
  }
  json::object o;
  o["error"] = nullptr;
  o["data"] = logWire(*got);
  o["message"] = "OK";
  c.JSON(200, o);
}

}  // namespace hd::handlers
