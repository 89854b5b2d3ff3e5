#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "core/json_text.hpp"

namespace hd::log {
namespace {

std::mutex writeMu;
std::function<void(std::string_view)> sink;  // guarded by writeMu

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  // localtime_r takes a libc lock; reuse the broken-down form within one second.
  thread_local time_t cachedSecs = -1;
  thread_local char cachedPrefix[32];
  thread_local char cachedZone[24];
  if (secs != cachedSecs) {
    struct tm tmv;
    localtime_r(&secs, &tmv);
    strftime(cachedPrefix, sizeof cachedPrefix, "%Y-%m-%dT%H:%M:%S", &tmv);
    long off = tmv.tm_gmtoff;
    if (off == 0) {
      snprintf(cachedZone, sizeof cachedZone, "Z");
    } else {
      char sign = off < 0 ? '-' : '+';
      off = off < 0 ? -off : off;
      snprintf(cachedZone, sizeof cachedZone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    }
    cachedSecs = secs;
  }
  out += cachedPrefix;
  if (frac) {
    char digits[10];
    snprintf(digits, sizeof digits, "%09ld", frac);
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, n);
  }
  out += cachedZone;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void appendValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) out += "null";
        else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) out += fmt::format("{}", x);
        else if constexpr (std::is_same_v<T, std::string>) json::appendQuoted(out, x);
        else out += fmt::format("{}", x);
      },
      v);
}

void formatInto(std::string& out, Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  out += "{\"time\":\"";
  appendTime(out, std::chrono::system_clock::now());
  out += "\",\"level\":\"";
  out += levelName(level);
  out += "\",\"msg\":";
  json::appendQuoted(out, msg);
  for (const auto& a : attrs) {
    out += ',';
    json::appendQuoted(out, a.key);
    out += ':';
    appendValue(out, a.value);
  }
  out += '}';
}

}  // namespace

std::string formatTime(std::chrono::system_clock::time_point t) {
  std::string s;
  appendTime(s, t);
  return s;
}

std::string formatLine(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string s;
  formatInto(s, level, msg, attrs);
  return s;
}

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level == Level::Debug) return;
  thread_local std::string buf;
  buf.clear();
  formatInto(buf, level, msg, attrs);
  buf += '\n';
  std::lock_guard lk(writeMu);
  if (sink) {
    sink(std::string_view(buf).substr(0, buf.size() - 1));
    return;
  }
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void setSink(std::function<void(std::string_view)> s) {
  std::lock_guard lk(writeMu);
  sink = std::move(s);
}

}  // namespace hd::log
