/*
 * Turns a boost::json value into compact JSON text. appendJSON calls itself for array elements and
 * object members and appends everything to the one string it was given, so no text is built per
 * level; toJSON starts it on a new string.
 */
#include "http/json_write.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/json_text.hpp"

namespace hd::http {

void appendJSON(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); break;
    case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); break;
    case boost::json::kind::double_: {
      double d = v.get_double();
      // JSON has no NaN or infinity, and fmt would write them as "nan" or "inf". Finite numbers
      // get the shortest digits that read back as the same double.
      if (!std::isfinite(d)) out += "null";
      else fmt::format_to(std::back_inserter(out), "{}", d);
      break;
    }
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
        appendJSON(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      // Members come in the object's own order, which is insertion order as long as none was
      // erased.
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        json::appendQuoted(out, std::string_view(kv.key().data(), kv.key().size()));
        out += ':';
        appendJSON(out, kv.value());
      }
      out += '}';
      break;
    }
  }
}

std::string toJSON(const boost::json::value& v) {
  std::string out;
  out.reserve(256);
  appendJSON(out, v);
  return out;
}

}  // namespace hd::http
