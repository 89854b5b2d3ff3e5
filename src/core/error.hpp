// Error values carried through std::expected. Text follows the "step: cause" wrapping
// convention; `kind` lets callers recognise sentinel errors through any number of wraps.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace hd {

struct Error {
  std::string msg;
  std::string kind;  // identity of a sentinel error, kept across wraps; empty for plain errors

  Error() = default;
  explicit Error(std::string m, std::string k = {}) : msg(std::move(m)), kind(std::move(k)) {}

  const std::string& what() const { return msg; }
  bool is(std::string_view k) const { return !kind.empty() && kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg, std::string kind = {}) {
  return std::unexpected(Error(std::move(msg), std::move(kind)));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// "context: cause", keeping the cause's sentinel identity.
inline Error wrap(std::string_view context, const Error& cause) {
  return Error(fmt::format("{}: {}", context, cause.msg), cause.kind);
}
inline std::unexpected<Error> failWrap(std::string_view context, const Error& cause) {
  return std::unexpected(wrap(context, cause));
}

inline Status ok() { return {}; }

}  // namespace hd
