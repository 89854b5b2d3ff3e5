/*
 * Turns strings and Boost.JSON values into JSON text by appending to a caller's buffer. appendJSON
 * walks a value recursively and sends its strings and object keys through appendQuoted, the one
 * place where escaping and UTF-8 repair happen. toJSON first sizes a new buffer and then runs the
 * same walk, so both give the same text.
 */
#include "core/json_text.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/text.hpp"

namespace hd::json {

void appendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of printable ASCII that need no escape go in whole: long answers are mostly that.
    size_t run = i;
    while (run < s.size()) {
      auto r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
      ++run;
    }
    // An empty run means s[i] itself needs care; the code below then deals with that one character
    // or sequence before a new run is looked for.
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8SequenceLength(s, i);
      // Length 0 marks an invalid sequence. One byte is replaced and the scan goes on at the next,
      // so a bad lead byte does not swallow valid text behind it.
      if (n == 0) {
        out += "\ufffd";
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void appendJSON(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); break;
    case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); break;
    case boost::json::kind::double_: {
      double d = v.get_double();
      // JSON has no literal for NaN or infinity; fmt would write nan or inf, which parsers reject.
      if (!std::isfinite(d)) out += "null";
      else fmt::format_to(std::back_inserter(out), "{}", d);
      break;
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      appendQuoted(out, std::string_view(s.data(), s.size()));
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
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        appendQuoted(out, std::string_view(kv.key().data(), kv.key().size()));
        out += ':';
        appendJSON(out, kv.value());
      }
      out += '}';
      break;
    }
  }
}

namespace {

// About the serialised size of `v` (exact for plain ASCII text): a large answer is then
// written into one buffer instead of being copied through every doubling of it.
std::size_t estimatedSize(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return v.get_string().size() + 2;
    case boost::json::kind::array: {
      std::size_t n = 2;
      // The extra byte is the comma, counted for the last element too: ["ab","c"] is put at 11 and
      // takes 10.
      for (const auto& e : v.get_array()) n += estimatedSize(e) + 1;
      return n;
    }
    case boost::json::kind::object: {
      std::size_t n = 2;
      // Four bytes per member: two quotes round the key, the colon and the comma.
      for (const auto& kv : v.get_object()) n += kv.key().size() + 4 + estimatedSize(kv.value());
      return n;
    }
    // A flat guess for null, booleans and numbers.
    default: return 8;
  }
}

}  // namespace

std::string toJSON(const boost::json::value& v) {
  std::string out;
  const std::size_t estimate = v.is_structured() ? estimatedSize(v) : 0;
  // An eighth on top leaves room for escapes and long numbers: an estimate of 800 reserves 900. It
  // steers the allocation alone, so a low guess costs a copy and not a wrong result.
  out.reserve(std::max<std::size_t>(256, estimate + estimate / 8));
  appendJSON(out, v);
  return out;
}

const char* kindName(const boost::json::value& v) {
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

}  // namespace hd::json
