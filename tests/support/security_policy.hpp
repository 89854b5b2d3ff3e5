#pragma once
// The security policies the answers must carry, spelled out here rather than taken from
// the production constants, so a weakened policy fails the tests that compare with them.

namespace hd::test {

inline constexpr const char* kExpectedStrictCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; font-src 'self' data:; frame-ancestors 'none'; base-uri 'self'; object-src 'none'";

// The documentation variant: the viewer's inline script and the CDN's files are allowed.
inline constexpr const char* kExpectedDocsCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline' https://cdn.jsdelivr.net; "
    "style-src 'self' 'unsafe-inline' https://cdn.jsdelivr.net; img-src 'self' data: blob: https://cdn.jsdelivr.net; "
    "connect-src 'self'; font-src 'self' data:; frame-ancestors 'none'; base-uri 'self'; object-src 'none'";

}  // namespace hd::test
