#include "agent/wire.hpp"

#include <cstdio>

#include "core/crypto.hpp"
#include "core/json_text.hpp"
#include "core/rfc3339.hpp"

namespace hd::agent::wire {

std::string serialize(const boost::json::value& v) { return json::toJSON(v); }

std::string encodeBase64(std::string_view raw) { return crypto::base64StdEncode(raw); }

Result<std::string> decodeBase64(std::string_view text) { return crypto::base64StdDecode(text); }

std::string formatTime(Time t) { return formatRFC3339UTC(t); }

Result<Time> parseTime(std::string_view text) { return parseRFC3339(text); }

namespace detail {


Error typeError(const boost::json::value& v, const std::string& path, std::string_view want) {
  std::string what(json::kindName(v));
  if (v.is_number()) what += " " + wire::serialize(v);
  return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", what, path.empty() ? "value" : path, want));
}

std::string join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

}  // namespace detail

}  // namespace hd::agent::wire
