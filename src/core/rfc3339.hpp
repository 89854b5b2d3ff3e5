// RFC 3339 time text in UTC, as records carry it on the wire and in the database.
#pragma once
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace hd {

// "2006-01-02T15:04:05.123Z": UTC, up to nine fractional digits with trailing zeros
// dropped. The zero TimePoint stands for "no time" and is written as year 1
// ("0001-01-01T00:00:00Z"), which no real time point reaches.
std::string formatRFC3339UTC(TimePoint t);
void appendRFC3339UTC(std::string& out, TimePoint t, int maxFractionDigits = 9);

// Reads "YYYY-MM-DD[T| ]HH:MM:SS[.fraction](Z|±HH[:MM[:SS]])", which covers RFC 3339 and
// PostgreSQL's ISO output of timestamptz. Times before 1678 (year 1 among them) read as
// the zero TimePoint; times after 2261 as the largest one.
Result<TimePoint> parseRFC3339(std::string_view text);

}  // namespace hd
