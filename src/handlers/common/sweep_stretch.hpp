// An administrators' sweep that makes an agent call per row answers a stretch of its rows a
// request: the rows after the query's "after_id" (by id), at most its "limit" of calls, and
// "next_after_id" for the next request (null once the last row was looked at). A request's
// calls, time and memory follow its stretch, never the table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace boost::json {
class object;
}

namespace hd::http {
class Context;
}

namespace hd::handlers {

inline constexpr std::size_t kSweepLimit = 100;
inline constexpr std::size_t kSweepLimitMax = 1000;

struct SweepStretch {
  std::uint64_t after = 0;
  std::size_t limit = kSweepLimit;
};

// The query's stretch: "after_id" (0 when absent, at most the largest bigint) and "limit" (kSweepLimit when absent, 1 to
// kSweepLimitMax); nullopt after answering 400 "invalid after_id" or "invalid limit".
std::optional<SweepStretch> sweepStretch(http::Context& c);

// Sets "next_after_id" of an answer: the last id looked at while rows remain, else null.
void putNextAfterID(boost::json::object& data, std::optional<std::uint64_t> next);

}  // namespace hd::handlers
