/*
 * Makes the handlers of the global layers and the origin list CORS checks against. Recovery and
 * requestLogger call c.Next() and act once the rest of the chain returns; securityHeaders and CORS
 * do their work first and then return, or abort the chain. An exception passes through
 * requestLogger, skipping its log line, and is caught in Recovery. CORS keeps its own copy of the
 * list, so a later change to the setting does not reach a handler already made.
 */
#include "http/middleware.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

#include <pqxx/pqxx>

#include "core/log.hpp"

namespace hd::http {

HandlerFunc Recovery() {
  return [](Context& c) {
    auto report = [&c](const char* what) {
      // The pattern, not the path: a path may carry a token.
      std::fprintf(stderr, "[recovery] handler failed: %s (%s %s)\n", what, c.Method().c_str(),
                   c.FullPath().empty() ? "<no route>" : c.FullPath().c_str());
      // A streamed answer has already sent its status, so it can only be cut off; an answer
      // already written is left alone. Only an unanswered request gets the 500.
      if (c.Streaming()) {
        c.abandonStream();
      } else if (!c.Written()) {
        c.AbortWithStatus(500);
      }
      c.Abort();
    };
    try {
      c.Next();
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("unknown exception");
    }
  };
}

HandlerFunc requestLogger() {
  return [](Context& c) {
    // A steady clock, so a change of the system time cannot distort the duration.
    auto start = std::chrono::steady_clock::now();
    c.Next();
    // A guard that refuses in the guards-only pass has written its answer, so that request is
    // logged here, as its handler will not run.
    if (c.Request().guardsOnly && !c.Written()) return;  // logged once its handler has run
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    log::info("request", {{"method", c.Method()},
                          {"path", c.Path()},
                          {"status", c.ResponseStatus()},
                          {"duration_ms", static_cast<std::int64_t>(ms)},
                          {"ip", c.ClientIP()}});
  };
}

// Apart from script-src, style-src and img-src the directives repeat kStrictCSP, so a change to a
// shared one has to be made in both.
std::string docsCSP() {
  std::string cdn(kDocsCDNOrigin);
  return "default-src 'self'; script-src 'self' 'unsafe-inline' " + cdn + "; style-src 'self' 'unsafe-inline' " + cdn +
         "; img-src 'self' data: blob: " + cdn +
         "; connect-src 'self'; font-src 'self' data:; frame-ancestors 'none'; base-uri 'self'; object-src 'none'";
}

HandlerFunc securityHeaders() {
  // The documentation policy is built once and kept in the handler. The headers are set before
  // later layers run, so a refusal by CORS carries them too.
  return [docs = docsCSP()](Context& c) {
    c.Header("Content-Security-Policy", c.Path().starts_with("/api/docs") ? std::string_view(docs) : kStrictCSP);
    c.Header("X-Content-Type-Options", "nosniff");
    c.Header("X-Frame-Options", "DENY");
    c.Header("Referrer-Policy", "strict-origin-when-cross-origin");
  };
}

namespace {

std::string normalizeOrigin(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return out;
}

bool hasWebScheme(std::string_view o) {
  for (std::string_view scheme : {"http://", "https://"})
    if (o.starts_with(scheme) && o.size() > scheme.size()) return true;
  return false;
}

std::string joinList(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) {
    if (!s.empty()) s += ',';
    s += e;
  }
  return s;
}

}  // namespace

std::vector<std::string> buildCORSOrigins(std::string_view panelBaseURL, const db::PoolPtr& db) {
  std::vector<std::string> origins;
  auto add = [&](std::string_view raw, const char* source) {
    auto o = normalizeOrigin(raw);
    // An unset value is skipped without a warning.
    if (o.empty()) return;
    if (!hasWebScheme(o)) {
      log::warn("skipping CORS origin without http:// or https:// scheme", {{"source", source}, {"origin", o}});
      return;
    }
    if (std::find(origins.begin(), origins.end(), o) == origins.end()) origins.push_back(std::move(o));
  };
  add(panelBaseURL, "PANEL_BASE_URL");
  if (db) {
    try {
      auto lease = db->acquire();
      if (lease) {
        // A single read needs no transaction block around it.
        pqxx::nontransaction tx(**lease);
        auto r = tx.exec_params("SELECT value FROM panel_settings WHERE key = $1 LIMIT 1", "panel_url");
        if (!r.empty() && !r[0][0].is_null()) add(r[0][0].c_str(), "panel_url");
      }
    } catch (const std::exception&) {
      // A missing table or a failed read adds nothing.
    }
  }
  log::info("CORS allowed origins", {{"origins", joinList(origins)}});
  return origins;
}

Result<HandlerFunc> CORS(std::vector<std::string> allowedOrigins) {
  // With an empty list the handler would answer 403 to every cross-origin request, so this fails
  // before one is made.
  if (allowedOrigins.empty())
    return fail("no usable CORS origin: PANEL_BASE_URL and the panel_url setting give no http:// or https:// origin");
  return HandlerFunc([origins = std::move(allowedOrigins)](Context& c) {
    auto origin = c.GetHeader("Origin");
    // Returning without an abort lets the chain go on. Clients other than browsers usually send no
    // Origin.
    if (origin.empty()) return;
    auto host = c.GetHeader("Host");
    if (!host.empty()) {
      for (std::string_view scheme : {"http://", "https://"})
        if (origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) && origin.ends_with(host)) return;
    }
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
      c.AbortWithStatus(403);
      return;
    }
    // The origin itself is echoed because browsers refuse "*" when credentials are allowed.
    c.Header("Access-Control-Allow-Origin", origin);
    c.Header("Access-Control-Allow-Credentials", "true");
    // Every OPTIONS request from an allowed cross-origin page is taken as a preflight and ends
    // here with 204, before any route. Browsers may keep the result for 43200 seconds, 12 hours.
    if (c.Method() == "OPTIONS") {
      c.Header("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      c.Header("Access-Control-Allow-Headers", "Origin,Content-Type,Authorization,X-Api-Key");
      c.Header("Access-Control-Max-Age", "43200");
      c.Header("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
      c.AbortWithStatus(204);
      return;
    }
    c.Header("Access-Control-Expose-Headers", "Content-Length");
    // The answer names one origin, so a cache must not reuse it for another.
    c.Header("Vary", "Origin");
  });
}

}  // namespace hd::http
