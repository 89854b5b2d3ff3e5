// The four global layers, installed on the engine in this order before any route:
// Recovery, requestLogger, securityHeaders, CORS.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/pool.hpp"
#include "http/context.hpp"

namespace hd::http {

// An exception escaping any later layer or handler: 500 with an empty body (the headers
// set so far go with it), what() on standard error, no "request" log line. The server
// goes on.
HandlerFunc Recovery();

// After the rest of the chain: INFO "request" with method, path, status, duration_ms, ip.
HandlerFunc requestLogger();

// The public CDN the documentation viewer loads its files from.
inline constexpr std::string_view kDocsCDNOrigin = "https://cdn.jsdelivr.net";
inline constexpr std::string_view kStrictCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; font-src 'self' data:; frame-ancestors 'none'; base-uri 'self'; object-src 'none'";
// The documentation variant: the viewer's inline script and the CDN's files are allowed.
std::string docsCSP();

// Content-Security-Policy (strict, or the documentation variant for paths under
// "/api/docs"), X-Content-Type-Options, X-Frame-Options, Referrer-Policy.
HandlerFunc securityHeaders();

// Allowed origins: PANEL_BASE_URL, then the "panel_url" setting, each trimmed of blanks
// and trailing "/", lower-cased, without repeats. An origin without an http:// or
// https:// scheme is skipped with a WARN line. A failed settings read adds nothing.
// Logs INFO "CORS allowed origins".
std::vector<std::string> buildCORSOrigins(std::string_view panelBaseURL, const db::PoolPtr& db);

// Fails when no usable origin is left; the process must not start then.
Result<HandlerFunc> CORS(std::vector<std::string> allowedOrigins);

}  // namespace hd::http
