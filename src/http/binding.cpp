/*
 * Holds the non-template half of request binding: parsing rule strings, checking values against
 * rules, reading timestamps and building the error texts. Rule strings become Rule lists when a
 * record's descriptor is first built, and a mistake in one throws instead of producing a request
 * error. For each request, parseBody runs first, then the header's decode templates call
 * typeMismatch, keyMatches and parseRFC3339, then its validate templates call the check functions
 * and addFailure. Decoding and validation share one State, and finish turns its collected failures
 * into the returned Status.
 */
#include "http/binding.hpp"

#include <charconv>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "core/mail_address.hpp"
#include "http/json_write.hpp"

namespace hd::http::binding {

namespace {

// The whole text must be consumed, so "5x" throws although from_chars reads the 5, and "min="
// throws because its parameter is empty.
long double parseNumberParam(std::string_view rule, std::string_view p) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || ptr != p.data() + p.size())
    throw std::logic_error(fmt::format("binding rule {}: '{}' is not a number", rule, p));
  return v;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "Grüße" is 7 bytes but
// counts as 5. A combining mark counts separately.
std::size_t utf8Count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool compare(Rule::Kind k, long double v, long double p) {
  switch (k) {
    case Rule::Kind::Min:
    case Rule::Kind::Gte: return v >= p;
    case Rule::Kind::Max:
    case Rule::Kind::Lte: return v <= p;
    case Rule::Kind::Len: return v == p;
    case Rule::Kind::Gt: return v > p;
    case Rule::Kind::Lt: return v < p;
    default: return true;
  }
}

// Returns -1 for a non-digit or a range past the end. Callers must test for that before using the
// value.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::vector<Rule> parseRules(std::string_view source) {
  std::vector<Rule> rules;
  while (!source.empty()) {
    auto comma = source.find(',');
    auto item = source.substr(0, comma);
    // The item stays valid after this step, since both views point into the same caller-owned
    // text. Without a comma the rest is consumed, which ends the loop.
    source.remove_prefix(comma == std::string_view::npos ? source.size() : comma + 1);
    // Stray commas are tolerated, but spaces are not trimmed: "required, email" yields the unknown
    // rule " email" and throws.
    if (item.empty()) continue;
    auto eq = item.find('=');
    Rule r{};
    r.name = std::string(item.substr(0, eq));
    r.param = eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1));
    static const std::pair<std::string_view, Rule::Kind> kinds[] = {
        {"required", Rule::Kind::Required}, {"omitempty", Rule::Kind::OmitEmpty}, {"email", Rule::Kind::Email},
        {"min", Rule::Kind::Min},           {"max", Rule::Kind::Max},             {"len", Rule::Kind::Len},
        {"gt", Rule::Kind::Gt},             {"gte", Rule::Kind::Gte},             {"lt", Rule::Kind::Lt},
        {"lte", Rule::Kind::Lte},           {"oneof", Rule::Kind::OneOf},         {"dive", Rule::Kind::Dive}};
    // The zero-initialised kind equals Required, so only this flag tells an unknown name from a
    // real "required".
    bool known = false;
    for (const auto& [n, k] : kinds) {
      if (n == r.name) {
        r.kind = k;
        known = true;
      }
    }
    if (!known) throw std::logic_error(fmt::format("unknown binding rule '{}'", r.name));
    switch (r.kind) {
      case Rule::Kind::Min:
      case Rule::Kind::Max:
      case Rule::Kind::Len:
      case Rule::Kind::Gt:
      case Rule::Kind::Gte:
      case Rule::Kind::Lt:
      case Rule::Kind::Lte: r.number = parseNumberParam(r.name, r.param); break;
      case Rule::Kind::OneOf: {
        std::string_view p = r.param;
        while (!p.empty()) {
          auto sp = p.find(' ');
          // A space at position 0 marks a leading or doubled space and adds no option. Options
          // cannot contain commas, because the rule string was already split at them.
          if (sp != 0) r.options.emplace_back(p.substr(0, sp));
          p.remove_prefix(sp == std::string_view::npos ? p.size() : sp + 1);
        }
        if (r.options.empty()) throw std::logic_error("binding rule oneof needs at least one value");
        break;
      }
      default:
        if (!r.param.empty()) throw std::logic_error(fmt::format("binding rule {} takes no parameter", r.name));
    }
    rules.push_back(std::move(r));
  }
  return rules;
}


void typeMismatch(State& st, const boost::json::value& v, const std::string& where, std::string_view type) {
  // Keeps the first mismatch, which is the one reported to the client.
  if (!st.decodeError.empty()) return;
  std::string what = jsonKindName(v);
  if (v.is_number()) what += " " + toJSON(v);
  st.decodeError = fmt::format("json: cannot unmarshal {} into field {} of type {}", what, where, type);
}

void addFailure(State& st, const std::string& path, std::string_view field, std::string_view rule) {
  st.failures.push_back(fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", path, field, rule));
}

bool checkText(const Rule& r, std::string_view s) {
  switch (r.kind) {
    case Rule::Kind::Email: return isPersonMailAddress(s);
    case Rule::Kind::OneOf:
      for (const auto& o : r.options)
        if (o == s) return true;
      return false;
    // Length rules count characters, not bytes. Required, omitempty and dive never get here, as
    // validateValue handles or rejects them first.
    default: return compare(r.kind, static_cast<long double>(utf8Count(s)), r.number);
  }
}

// For oneof, options are compared as numbers, so "1.0" matches 1. An option that isn't a number is
// skipped rather than reported.
bool checkNumber(const Rule& r, long double v) {
  if (r.kind == Rule::Kind::OneOf) {
    for (const auto& o : r.options) {
      double x = 0;
      auto [ptr, ec] = std::from_chars(o.data(), o.data() + o.size(), x);
      if (ec == std::errc() && ptr == o.data() + o.size() && static_cast<long double>(x) == v) return true;
    }
    return false;
  }
  return compare(r.kind, v, r.number);
}

bool checkSize(const Rule& r, std::size_t n) { return compare(r.kind, static_cast<long double>(n), r.number); }

// Throws instead of adding a failure because the record's declaration is at fault, not the
// client's input.
void inapplicable(const Rule& r, std::string_view type) {
  throw std::logic_error(fmt::format("binding rule '{}' does not apply to {}", r.name, type));
}

bool keyMatches(std::string_view fieldKey, std::string_view jsonKey) {
  if (fieldKey.size() != jsonKey.size()) return false;
  for (std::size_t i = 0; i < fieldKey.size(); ++i) {
    char a = fieldKey[i], b = jsonKey[i];
    // Folds ASCII letters only; bytes of non-ASCII characters must match exactly.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

std::optional<TimePoint> parseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  // The -1 that digits returns for bad characters is caught by the range check below, which also
  // refuses second 60.
  int Y = digits(s, 0, 4), M = digits(s, 5, 2), D = digits(s, 8, 2);
  int h = digits(s, 11, 2), m = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (Y < 0 || M < 1 || M > 12 || D < 1 || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(Y), std::chrono::month(static_cast<unsigned>(M)),
                                  std::chrono::day(static_cast<unsigned>(D))};
  // Catches days the month doesn't have, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first fraction digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000.
    // After nine digits scale reaches 0 and further digits are read but dropped.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    // The exact length is tested first, so the reads of the offset's characters stay in bounds.
    if (pos + 6 != s.size() || s[pos + 3] != ':') return std::nullopt;
    int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    // Seconds east of UTC: "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // TimePoint spans the years 1678 to 2261. Earlier times (year 1, a common "no time")
  // read as the zero TimePoint, which the whole system treats as "no time"; later ones
  // are refused rather than wrapped.
  if (Y < 1678) return TimePoint{};
  if (Y > 2261) return std::nullopt;
  using namespace std::chrono;
  // Subtracting the offset converts local time to UTC: 10:00 at +02:00 becomes 08:00. The year
  // limits above apply to the year as written, before this shift.
  auto t = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  return time_point_cast<TimePoint::duration>(t) + duration_cast<TimePoint::duration>(nanoseconds(nanos));
}

Status parseBody(std::string_view body, boost::json::value& out) {
  // A blank body gets its own message instead of the parser's error text.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("request body is empty");
  boost::json::error_code ec;
  out = boost::json::parse(body, ec);
  if (ec) return fail("invalid JSON in request body: " + ec.message());
  return ok();
}

// Reports validation failures only; bindJSONText returns a decoding error before reaching this
// call. Lines are separated by newlines, with none at the end.
Status finish(State& st) {
  if (st.failures.empty()) return ok();
  std::string msg;
  for (const auto& f : st.failures) {
    if (!msg.empty()) msg += '\n';
    msg += f;
  }
  return fail(std::move(msg));
}

}  // namespace hd::http::binding
