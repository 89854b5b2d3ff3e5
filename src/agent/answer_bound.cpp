#include "agent/answer_bound.hpp"

#include <fmt/format.h>

#include "agent/client.hpp"

namespace hd::agent {

namespace {

// Operations whose answers carry contents rather than records.
constexpr std::string_view kContentPrefixes[] = {"/api/v1/filemanager/read", "/api/v1/filemanager/list",
                                                 "/api/v1/logs/",            "/api/v1/system/logs",
                                                 "/api/v1/stats/",           "/api/v1/sites/"};

bool contentAnswer(std::string_view path) {
  path = path.substr(0, path.find('?'));
  for (auto p : kContentPrefixes) {
    if (!path.starts_with(p)) continue;
    // Of a site's routes only its screenshot.
    if (p == "/api/v1/sites/") return path.ends_with("/screenshot");
    return true;
  }
  return false;
}

// The longest start of `s` of at most `n` bytes that ends on a UTF-8 character boundary.
std::string_view utf8Prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::size_t answerLimit(std::string_view method, std::string_view path) {
  if (method == "GET" && contentAnswer(path)) return kContentAnswerLimit;
  return kDefaultAnswerLimit;
}

std::string errorExcerpt(Response& r) {
  std::string out;
  char buf[16384];
  while (out.size() < kErrorBodyRead) {
    auto n = r.read(buf, std::min(sizeof buf, kErrorBodyRead - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  if (out.size() <= kErrorExcerpt) return out;
  std::string cut(utf8Prefix(out, kErrorExcerpt));
  cut += " …";
  return cut;
}

Error answerTooLarge(std::size_t limit) {
  return Error(fmt::format("answer larger than {} bytes", limit), std::string(kAnswerTooLarge));
}

Result<std::string> readBounded(Response& r, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return std::unexpected(answerTooLarge(limit));
    out.append(buf, *n);
  }
}

}  // namespace hd::agent
