#include "agent/wire.hpp"

#include <cstdio>

#include "core/crypto.hpp"
#include "core/json_text.hpp"
#include "core/rfc3339.hpp"

namespace hd::agent::wire {

namespace {

void write(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); break;
    case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); break;
    case boost::json::kind::double_: fmt::format_to(std::back_inserter(out), "{}", v.get_double()); break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      json::appendQuoted(out, std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        json::appendQuoted(out, std::string_view(kv.key().data(), kv.key().size()));
        out += ':';
        write(out, kv.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string serialize(const boost::json::value& v) {
  std::string out;
  write(out, v);
  return out;
}

std::string encodeBase64(std::string_view raw) { return crypto::base64StdEncode(raw); }

Result<std::string> decodeBase64(std::string_view text) { return crypto::base64StdDecode(text); }

std::string formatTime(Time t) { return formatRFC3339UTC(t); }

Result<Time> parseTime(std::string_view text) { return parseRFC3339(text); }

namespace detail {

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error typeError(const boost::json::value& v, const std::string& path, std::string_view want) {
  std::string what(kindName(v));
  if (v.is_number()) what += " " + wire::serialize(v);
  return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", what, path.empty() ? "value" : path, want));
}

std::string join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

}  // namespace detail

}  // namespace hd::agent::wire
