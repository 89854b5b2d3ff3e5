#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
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
    char digits[9];
    for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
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

namespace {

std::condition_variable written;  // a writer finished; guarded by writeMu
std::string pending;              // lines waiting for the thread that is writing
bool writing = false;
int waiters = 0;

void writeAll(std::string_view out) {
  const char* p = out.data();
  size_t left = out.size();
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

}  // namespace

// Lines go out in the order they were logged. A thread that finds another one writing
// leaves its line to it instead of waiting for the lock through that write; errors still
// wait until their line is out, so a line logged just before the process ends is kept.
void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level == Level::Debug) return;
  thread_local std::string buf;
  buf.clear();
  formatInto(buf, level, msg, attrs);
  buf += '\n';
  std::unique_lock lk(writeMu);
  if (sink) {
    sink(std::string_view(buf).substr(0, buf.size() - 1));
    return;
  }
  pending.append(buf);
  if (writing) {
    // A writer held up (stdout blocked) holds up the others once this much waits.
    if (level >= Level::Error || pending.size() > (1u << 20)) {
      ++waiters;
      written.wait(lk, [] { return !writing; });
      --waiters;
    }
    return;
  }
  writing = true;
  thread_local std::string out;
  while (!pending.empty()) {
    out.clear();
    out.swap(pending);
    lk.unlock();
    writeAll(out);
    lk.lock();
  }
  if (out.capacity() > (64u << 10)) out = std::string();  // after a burst
  writing = false;
  if (waiters > 0) written.notify_all();
}

void setSink(std::function<void(std::string_view)> s) {
  std::lock_guard lk(writeMu);
  sink = std::move(s);
}

}  // namespace hd::log
