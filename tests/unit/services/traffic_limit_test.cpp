// The monthly traffic limit's comparison and the UTC day and month bounds.
#include <gtest/gtest.h>

#include <limits>

#include "core/rfc3339.hpp"
#include "services/traffic_worker.hpp"

namespace hd::services {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A limit of 1 GB is passed only from 2^30 + 1 bytes on, and a limit of zero or less means none.
// kMax / 2^30 is 8589934591; that many GB is 2^63 - 2^30 bytes, still below kMax. One GB more is
// 2^63, which no longer fits in 64 signed bits, so the comparison must not simply multiply.
TEST(TrafficLimit, StrictlyAboveTheLimitInBytesOf2To30) {
  struct Case {
    std::int64_t bytes, limitGB;
    bool over;
  } cases[] = {
      {kTrafficGB, 1, false},
      {kTrafficGB + 1, 1, true},
      {0, 1, false},
      {kMax, 0, false},                     // no limit
      {kMax, -5, false},
      {kMax, kMax / kTrafficGB, true},      // the largest limit that 64-bit bytes can pass
      {kMax, kMax / kTrafficGB + 1, false}, // beyond it: never exceeded, no overflow
      {kMax, kMax, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(overTrafficLimit(c.bytes, c.limitGB), c.over) << c.bytes << " bytes on " << c.limitGB << " GB";
}

// 01:00 at +05:00 on 15 March is 20:00 UTC on 14 March, so the day is the 14th. The other rows
// cover the step from December into the next year and a leap day.
TEST(TrafficLimit, UTCDayAndMonthBounds) {
  // Dereferences the result unchecked, so each time in the table must be valid RFC 3339.
  auto at = [](std::string_view s) { return *parseRFC3339(s); };
  struct Case {
    std::string_view now, day, month, next;
  } cases[] = {
      {"2025-03-14T23:59:59.999Z", "2025-03-14T00:00:00Z", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z"},
      {"2025-03-15T01:00:00+05:00", "2025-03-14T00:00:00Z", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z"},
      {"2024-12-31T12:00:00Z", "2024-12-31T00:00:00Z", "2024-12-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", "2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utcDayStart(at(c.now)), at(c.day)) << c.now;
    EXPECT_EQ(utcMonthStart(at(c.now)), at(c.month)) << c.now;
    EXPECT_EQ(utcNextMonthStart(at(c.now)), at(c.next)) << c.now;
  }
}

}  // namespace
}  // namespace hd::services
