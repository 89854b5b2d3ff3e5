/*
 * Turns percent-encoded text into valid UTF-8; parseQuery cuts the raw query into pairs before
 * unescape decodes each half, so an encoded %26 or %3D lands inside a key or value and does not
 * split it.
 */
#include "http/url.hpp"

#include "core/text.hpp"

namespace hd::http {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  if (s.find('%') == std::string_view::npos && (!plusIsSpace || s.find('+') == std::string_view::npos))
    return toValidUTF8(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must be present: "%4" or a trailing "%" fails the whole text, not just
      // that escape.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  // Bad sequences would fail a statement's text parameter; replaced, they match nothing.
  return toValidUTF8(out);
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q.remove_prefix(amp == std::string_view::npos ? q.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits, so "a=b=c" gives "a" and "b=c"; a pair without one is all key,
    // with an empty value.
    auto eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq), true);
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace hd::http
