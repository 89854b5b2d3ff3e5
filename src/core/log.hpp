// The process logger: one JSON object per line on standard output with "time", "level",
// "msg" and the attributes in call order. Debug records are dropped.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/error.hpp"

namespace hd::log {

enum class Level { Debug, Info, Warn, Error };

struct Attr {
  using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;
  std::string_view key;
  Value value;

  Attr(std::string_view k, std::nullptr_t) : key(k), value(nullptr) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Attr(std::string_view k, T v) : key(k) {
    if constexpr (std::is_signed_v<T>) value = static_cast<std::int64_t>(v);
    else value = static_cast<std::uint64_t>(v);
  }
  Attr(std::string_view k, double v) : key(k), value(v) {}
  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.msg) {}
};

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

inline void debug(std::string_view msg, std::initializer_list<Attr> a = {}) { write(Level::Debug, msg, a); }
inline void info(std::string_view msg, std::initializer_list<Attr> a = {}) { write(Level::Info, msg, a); }
inline void warn(std::string_view msg, std::initializer_list<Attr> a = {}) { write(Level::Warn, msg, a); }
inline void error(std::string_view msg, std::initializer_list<Attr> a = {}) { write(Level::Error, msg, a); }

// Formats one line (without the trailing newline); exposed for tests.
std::string formatLine(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

// Redirects output (tests). An empty function restores standard output.
void setSink(std::function<void(std::string_view line)> sink);

// RFC 3339 local time with up to nine fractional digits, trailing zeros dropped.
std::string formatTime(std::chrono::system_clock::time_point t);

}  // namespace hd::log
