/*
 * Converts between time points and RFC 3339 text by hand, digit by digit. Writing splits the time
 * into a UTC day and the rest of that day, then adds a trimmed fraction. Reading checks the fixed
 * 19 characters first, then walks over an optional fraction and a required zone, and does the
 * arithmetic only once every field has passed.
 */
#include "core/rfc3339.hpp"

#include <chrono>
#include <cstdio>

namespace hd {
namespace {

using namespace std::chrono;

// Reads exactly n digits at pos; on a short string or another character it fails and leaves out as
// it was.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

void appendRFC3339UTC(std::string& out, TimePoint t, int maxFractionDigits) {
  if (t == TimePoint{}) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down, not toward zero, so the rest of the day is never negative: one nanosecond before
  // 1970 gives 1969-12-31 and 23:59:59.999999999.
  auto day = floor<days>(sys_time<nanoseconds>(ns));
  year_month_day ymd{day};
  auto rest = ns - day.time_since_epoch();
  hh_mm_ss<nanoseconds> hms{rest};
  // A time point in nanoseconds lies within the years 1677 to 2262: always four digits.
  // Written by hand: long lists write two times per row, and printf was a visible share.
  const auto year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  auto two = [](char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  char buf[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0', '0', ':', '0', '0', ':', '0', '0'};
  two(buf, year / 100);
  two(buf + 2, year % 100);
  two(buf + 5, static_cast<unsigned>(ymd.month()));
  two(buf + 8, static_cast<unsigned>(ymd.day()));
  two(buf + 11, static_cast<unsigned>(hms.hours().count()));
  two(buf + 14, static_cast<unsigned>(hms.minutes().count()));
  two(buf + 17, static_cast<unsigned>(hms.seconds().count()));
  out.append(buf, sizeof buf);
  long long frac = hms.subseconds().count();
  int width = maxFractionDigits < 0 ? 0 : maxFractionDigits > 9 ? 9 : maxFractionDigits;
  // Cuts digits off instead of rounding, so the fraction never carries into the seconds: 999999999
  // at width 3 becomes 999.
  for (int i = width; i < 9; ++i) frac /= 10;
  if (frac > 0) {
    char d[9];
    // Filled from the right to keep leading zeros: 50 at width 3 gives "050", which is then
    // trimmed to ".05".
    for (int i = width - 1; i >= 0; --i) {
      d[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = width;
    while (len > 0 && d[len - 1] == '0') --len;
    out += '.';
    out.append(d, static_cast<size_t>(len));
  }
  out += 'Z';
}

std::string formatRFC3339UTC(TimePoint t) {
  std::string s;
  appendRFC3339UTC(s, t);
  return s;
}

Result<TimePoint> parseRFC3339(std::string_view s) {
  auto bad = [&] { return failf("parsing time \"{}\": not an RFC 3339 time", s); };
  int y, mo, d, h, mi, sec;
  // The order matters: the size check comes before the first direct index, so a short text is
  // refused without reading past its end.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read over but dropped; fewer are padded below, so ".5" becomes
      // 500000000 nanoseconds.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) frac *= 10;
  }
  long long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0, os = 0;
    if (!digits(s, pos, 2, oh)) return bad();
    pos += 2;
    // Minutes, then seconds, each optional and with or without a colon: "+05", "+0530" and
    // "+05:30:15" all pass.
    for (int* part : {&om, &os}) {
      if (pos < s.size() && s[pos] == ':') {
        if (!digits(s, pos + 1, 2, *part)) return bad();
        pos += 3;
      } else if (pos + 2 <= s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (!digits(s, pos, 2, *part)) return bad();
        pos += 2;
      }
    }
    offset = sign * (oh * 3600LL + om * 60LL + os);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is let through for leap seconds and rolls over in the sum: 23:59:60 becomes 00:00:00
  // of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // Must come before the sum, which would overflow 64-bit nanoseconds for far years. The year is
  // compared as written, before the offset applies.
  if (y < 1678) return TimePoint{};
  if (y > 2261) return TimePoint::max();
  // Local time minus its offset is UTC: 12:00:00+02:00 gives 10:00:00.
  auto secs = sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec} - seconds{offset};
  return TimePoint(duration_cast<TimePoint::duration>(secs) + duration_cast<TimePoint::duration>(nanoseconds{frac}));
}

}  // namespace hd
