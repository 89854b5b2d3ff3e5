/*
 * Reads a sweep's position and size from the query and writes the position for the following
 * request into the answer. Both query values go through one strict parser, and a refused one is
 * answered here, so a caller given nullopt only has to return.
 */
#include "handlers/common/sweep_stretch.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/json/object.hpp>

#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

namespace {

std::optional<std::uint64_t> decimal(const std::string& text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be a number: "12x" leaves end at the "x", "-1" fails at its sign, and a
  // value past 64 bits sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<SweepStretch> sweepStretch(http::Context& c) {
  SweepStretch s;
  if (auto after = c.GetQuery("after_id")) {
    auto v = decimal(*after);
    // Ids are bigints: a larger one would wrap to a negative id and sweep from the first row.
    if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      http::Failure(c, 400, "invalid after_id", "Bad Request");
      return std::nullopt;
    }
    s.after = *v;
  }
  if (auto limit = c.GetQuery("limit")) {
    auto v = decimal(*limit);
    // A limit out of range is refused, not clamped: 1000 passes, 1001 is a 400.
    if (!v || *v == 0 || *v > kSweepLimitMax) {
      http::Failure(c, 400, "invalid limit", "Bad Request");
      return std::nullopt;
    }
    s.limit = static_cast<std::size_t>(*v);
  }
  return s;
}

void putNextAfterID(boost::json::object& data, std::optional<std::uint64_t> next) {
  if (next)
    data["next_after_id"] = *next;
  else
    data["next_after_id"] = nullptr;
}

}  // namespace hd::handlers
