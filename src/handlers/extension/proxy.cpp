/*
 * Relays a request to a running extension on this host and streams the answer back, without
 * collecting either body when the request arrives as a stream. Proxy finds the extension in the
 * registry, picks a loopback port or a Unix socket, and rebuilds the URL and headers. The client
 * then drives two callbacks: onHead starts the caller's answer, and onBody passes on each piece.
 * Once onHead has begun the answer its status can't be changed, so a failure before that point
 * gives a 502 and a later one breaks the connection off.
 */
#include "handlers/extension/proxy.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "extensions/registry.hpp"
#include "handlers/extension/extension.hpp"
#include "http/envelope.hpp"
#include "services/http_client.hpp"

namespace hd::handlers {

namespace {
namespace prx {

bool lowerEquals(std::string_view a, std::string_view b) { return http::iequals(a, b); }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http::iequals(s.substr(0, prefix.size()), prefix);
}

// The tokens of every Connection header: the headers it names are hop-by-hop as well.
std::vector<std::string> connectionTokens(const http::Headers& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (!lowerEquals(h.name, "Connection")) continue;
    std::string_view v = h.value;
    // Splits at commas, trims blanks and tabs, and drops empty items: "keep-alive, , X-Trace"
    // gives "keep-alive" and "X-Trace".
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view tok = v.substr(0, comma);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) out.emplace_back(tok);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Used for both directions. These headers describe one connection only; a copied
// Transfer-Encoding, for example, could contradict the framing chosen for the next one.
bool hopByHop(std::string_view name, const std::vector<std::string>& named) {
  static constexpr std::string_view kHop[] = {"Connection", "Keep-Alive", "TE", "Trailer", "Transfer-Encoding", "Upgrade"};
  for (auto h : kHop)
    if (lowerEquals(name, h)) return true;
  if (startsWithNoCase(name, "Proxy-")) return true;
  for (const auto& n : named)
    if (lowerEquals(name, n)) return true;
  return false;
}

constexpr std::chrono::seconds kIdle{30};  // the server's read and write time-out

}  // namespace prx
}  // namespace

// The path arrives decoded and must be encoded again, or its characters would change the URL: "/a
// b?c" becomes "/a%20b%3Fc", so the "?" can't begin a query. A "%" is not kept either and becomes
// "%25".
std::string encodeProxyPath(std::string_view decoded) {
  if (decoded.empty()) return "/";
  static constexpr std::string_view kKeep = "-._~/:@!$&'()*+,;=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decoded.size());
  // Unsigned, because a byte above 127 could be negative as a plain char and ch >> 4 would then
  // index before kHex. The two bytes of "ü", C3 and BC, give "%C3%BC".
  for (unsigned char ch : decoded) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 kKeep.find(static_cast<char>(ch)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

void ProxyHandler::Proxy(http::Context& c) {
  std::string_view path = c.Param("path");
  // Answered by the panel before the registry is asked, so the status of a stopped extension can
  // be read too. Other methods on the same path go on to the extension.
  if (c.Method() == "GET" && path == "/status") return ext_->GetExtensionStatus(c);

  std::string id(c.Param("extensionId"));
  auto entry = registry_ ? registry_->GetRunning(id) : nullptr;
  if (!entry) return http::Failure(c, 404, "extension_not_running", "Extension ist nicht aktiv");

  services::HTTPCallOptions opts;
  std::string base;
  if (entry->Extension.Type == "http") {
    base = fmt::format("http://127.0.0.1:{}", entry->Port);
    opts.reuseConnections = true;
  } else if (entry->Extension.Type == "native") {
    base = "http://unix";
    // The socket decides where the call goes; the host in base only completes the URL.
    opts.unixSocket = entry->Manifest.Backend.Socket;
  } else {
    return http::Failure(c, 500, "unknown_type", "Unbekannter Extension-Typ");
  }

  const http::Request& in = c.Request();
  services::HTTPRequest req;
  req.method = in.method;
  req.url = base + encodeProxyPath(path);
  if (!in.query.empty()) req.url += "?" + in.query;
  if (in.bodyStream) {
    // The body goes on as it arrives (its route takes it as a stream, without a cap): its
    // length when declared, chunked otherwise.
    http::BodyReader* body = in.bodyStream;
    // A failed read is passed on as -1, distinct from a byte count, so a broken upload isn't
    // mistaken for a complete one.
    opts.bodySource = [body](char* buf, std::size_t cap) -> std::ptrdiff_t {
      auto n = body->Read(buf, cap);
      return n ? static_cast<std::ptrdiff_t>(*n) : -1;
    };
    opts.bodySourceLength = body->Length();
  } else {
    req.body = in.body;
  }

  // Collected before the loop because a Connection header may come after the headers it names.
  auto named = prx::connectionTokens(in.headers);
  // Repeated X-Forwarded-For headers are merged into one, with the caller's address last: values a
  // and b from caller c go on as "a, b, c".
  std::string forwardedFor;
  for (const auto& h : in.headers) {
    if (prx::hopByHop(h.name, named)) continue;
    // The client sets the body's length and framing itself; the panel sets the id.
    if (prx::lowerEquals(h.name, "Content-Length") || prx::lowerEquals(h.name, "Expect") ||
        prx::lowerEquals(h.name, "X-Extension-ID"))
      continue;
    if (prx::lowerEquals(h.name, "X-Forwarded-For")) {
      forwardedFor += forwardedFor.empty() ? h.value : ", " + h.value;
      continue;
    }
    req.headers.emplace_back(h.name, h.value);
  }
  req.headers.emplace_back("X-Extension-ID", id);
  if (!in.remoteAddr.empty()) forwardedFor += forwardedFor.empty() ? in.remoteAddr : ", " + in.remoteAddr;
  if (!forwardedFor.empty()) req.headers.emplace_back("X-Forwarded-For", forwardedFor);

  opts.timeout = std::chrono::milliseconds(0);
  opts.idleTimeout = prx::kIdle;
  // Redirects are left to the caller, whose browser has to see the new address, instead of being
  // followed here.
  opts.maxRedirects = 0;
  opts.plainHeaders = true;
  opts.pathAsIs = true;
  opts.cancel = in.cancel;
  bool headOnly = in.method == "HEAD";
  opts.onHead = [&c, headOnly](int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    // A first pass gathers the names, since Connection may follow the headers it lists; the second
    // pass copies what remains.
    std::vector<std::string> respNamed;
    for (const auto& [k, v] : headers)
      if (prx::lowerEquals(k, "Connection")) {
        http::Headers one{{k, v}};
        auto t = prx::connectionTokens(one);
        respNamed.insert(respNamed.end(), t.begin(), t.end());
      }
    std::string contentType;
    std::optional<std::uint64_t> length;
    for (const auto& [k, v] : headers) {
      if (prx::hopByHop(k, respNamed)) continue;
      if (prx::lowerEquals(k, "Content-Type")) {
        contentType = v;
      } else if (prx::lowerEquals(k, "Content-Length")) {
        std::uint64_t n = 0;
        // Only a non-empty run of digits counts as a length: "120" builds up as 1, 12, 120.
        // Otherwise length stays unset and Stream is told of none.
        bool digits = !v.empty();
        for (char ch : v) digits = digits && ch >= '0' && ch <= '9';
        if (digits) {
          for (char ch : v) n = n * 10 + static_cast<std::uint64_t>(ch - '0');
          length = n;
        }
      } else {
        c.AddHeader(k, v);
      }
    }
    // These answers have no body by the rules of HTTP, so they are finished here and no stream is
    // opened.
    if (headOnly || status == 204 || status == 304 || (status >= 100 && status < 200)) {
      if (!contentType.empty()) c.Header("Content-Type", contentType);
      c.Data(status, "", "");
      return true;
    }
    return c.Stream(status, contentType, length);
  };
  opts.onBody = [&c](std::string_view chunk) { return c.Write(chunk); };

  auto resp = services::HTTPClient().Do(req, opts);
  if (resp) {
    // False when onHead already finished an answer without a body; there is no stream to end then.
    if (c.Streaming()) c.EndStream();
    return;
  }
  // Nothing has gone out yet, so a status can still be chosen.
  if (!c.Written()) {
    log::warn("extensions: proxy failed", {{"ext", id}, {"error", resp.error()}});
    return c.Data(502, "", "");
  }
  // The answer began: end the connection so the caller cannot take a cut answer for whole.
  c.abandonStream();
  // A caller who went away is no fault of the extension, so neither a cancelled request nor a
  // refused write is logged.
  if (!in.cancel.cancelled() && resp.error().msg != "aborted by receiver")
    log::warn("extensions: proxy failed", {{"ext", id}, {"error", resp.error()}});
}

}  // namespace hd::handlers
