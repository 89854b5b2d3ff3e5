#include "agent/refusal.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/text.hpp"

namespace hd::agent {

std::optional<Refusal> refusalOf(const Error& err) {
  // "agent: <call> returned HTTP <status>: <body>". The call names a method and an escaped
  // path, never a ":", so a marker inside a transport error's cause does not count.
  static constexpr std::string_view kPrefix = "agent: ";
  static constexpr std::string_view kMarker = " returned HTTP ";
  const std::string_view m = err.msg;
  auto at = m.find(kMarker);
  if (at == std::string_view::npos || !m.starts_with(kPrefix)) return std::nullopt;
  if (at < kPrefix.size() || m.substr(kPrefix.size(), at - kPrefix.size()).find(':') != std::string_view::npos)
    return std::nullopt;
  std::string_view rest = m.substr(at + kMarker.size());
  auto colon = rest.find(": ");
  if (colon == std::string_view::npos || colon == 0 || colon > 3) return std::nullopt;
  Refusal r;
  for (char ch : rest.substr(0, colon)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    r.status = r.status * 10 + (ch - '0');
  }
  r.body = std::string(rest.substr(colon + 2));
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (!ec && v.is_object()) {
    for (const char* key : {"error", "message"})
      if (auto* t = v.get_object().if_contains(key); t && t->is_string() && !t->get_string().empty()) {
        r.text = std::string(t->get_string());
        break;
      }
  }
  if (r.text.empty()) r.text = std::string(trimSpace(r.body));
  if (r.text.empty()) r.text = err.msg;
  return r;
}

}  // namespace hd::agent
