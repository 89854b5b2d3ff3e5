/*
 * Turns raw values into the text of an agent address. Both public escapers run the same byte loop
 * and differ in the bytes they keep and in how they write a blank. expandPath() escapes as it
 * fills a template, while Query stores raw pairs and escapes them when form() or ordered() joins
 * them. Callers pass unescaped values: "a%20b" would come out as "a%2520b".
 */
#include "agent/ops_escape.hpp"

#include <algorithm>

namespace hd::agent {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

template <class Keep>
std::string escape(std::string_view v, Keep keep, bool plusForBlank) {
  std::string out;
  out.reserve(v.size());
  // Unsigned, so that c >> 4 stays within 0 to 15: byte 0xC3 gives 12 and 3, written %C3. A
  // negative char would index outside kHex.
  for (unsigned char c : v) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else if (plusForBlank && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string join(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    // Empty only before the first pair, since each pair writes at least "=".
    if (!out.empty()) out += '&';
    out += escapeQueryValue(k);
    out += '=';
    out += escapeQueryValue(v);
  }
  return out;
}

}  // namespace

std::string escapePathSegment(std::string_view value) {
  return escape(
      value,
      [](unsigned char c) {
        return alnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
               c == ':' || c == '=' || c == '@';
      },
      false);
}

std::string escapeQueryValue(std::string_view value) {
  return escape(
      value, [](unsigned char c) { return alnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }, true);
}

Result<std::string> expandPath(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto next = values.begin();
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] != '{') {
      out += tmpl[i++];
      continue;
    }
    auto close = tmpl.find('}', i);
    if (close == std::string_view::npos) return failf("path template {:?}: unclosed placeholder", tmpl);
    if (next == values.end()) return failf("path template {:?}: too few values", tmpl);
    std::string_view v = *next++;
    // Checked on the raw value, because escaping keeps dots and would let ".." through unchanged.
    if (v.empty() || v == "." || v == "..")
      return failf("{} {:?} cannot stand as one path segment", tmpl.substr(i, close + 1 - i), v);
    out += escapePathSegment(v);
    i = close + 1;
  }
  if (next != values.end()) return failf("path template {:?}: too many values", tmpl);
  return out;
}

Query& Query::add(std::string_view key, std::string_view value) {
  kv_.emplace_back(std::string(key), std::string(value));
  return *this;
}

std::string Query::form() const {
  auto kv = kv_;
  std::stable_sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return join(kv);
}

std::string Query::ordered() const { return join(kv_); }

}  // namespace hd::agent
