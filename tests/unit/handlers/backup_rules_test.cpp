// When a schedule's timed run is due, which period a run belongs to, and sizes as shown.
#include <gtest/gtest.h>

#include <climits>
#include <utility>

#include "core/rfc3339.hpp"
#include "handlers/backup/backup.hpp"
#include "handlers/backup/backup_worker.hpp"
#include "http/envelope.hpp"
#include "unit/http/recorder.hpp"

namespace hd::handlers {
namespace {

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one. A mistyped time is therefore reported here, and the caller goes on with the default
// TimePoint.
TimePoint periodAt(const char* rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : TimePoint{};
}

// The defaults fill fields that a frequency does not look at. Weekdays count from 0 for Sunday, as
// the weekly cases show.
models::BackupSchedule dueSchedule(std::string frequency, int hour, int weekday = 0, int monthDay = 1) {
  models::BackupSchedule s;
  s.Frequency = std::move(frequency);
  s.Hour = hour;
  s.Weekday = weekday;
  s.MonthDay = monthDay;
  return s;
}

struct DueCase {
  const char* name;
  models::BackupSchedule s;
  const char* now;
  bool due;
};

// A run is due throughout its hour, from 03:00:00 to 03:59:59 for hour 3, and not a second outside
// it; hourly schedules ignore the hour. A month day beyond the month's end moves to the last day:
// 31 is due on 30 April and 30 on 29 February 2028. Day 29 exists in that February, so the 28th is
// not due. An unknown frequency is never due.
TEST(BackupPeriod, IsDue) {
  const DueCase cases[] = {
      {"hourly always", dueSchedule("hourly", 3), "2026-03-04T17:42:00Z", true},
      {"daily in its hour", dueSchedule("daily", 3), "2026-03-04T03:00:00Z", true},
      {"daily late in its hour", dueSchedule("daily", 3), "2026-03-04T03:59:59Z", true},
      {"daily just before", dueSchedule("daily", 3), "2026-03-04T02:59:59Z", false},
      {"daily just after", dueSchedule("daily", 3), "2026-03-04T04:00:00Z", false},
      {"weekly on Sunday", dueSchedule("weekly", 1, 0), "2026-03-01T01:30:00Z", true},
      {"weekly on Wednesday", dueSchedule("weekly", 1, 3), "2026-03-04T01:30:00Z", true},
      {"weekly other weekday", dueSchedule("weekly", 1, 3), "2026-03-05T01:30:00Z", false},
      {"weekly other hour", dueSchedule("weekly", 1, 3), "2026-03-04T02:30:00Z", false},
      {"monthly 31 on 30 April", dueSchedule("monthly", 2, 0, 31), "2026-04-30T02:10:00Z", true},
      {"monthly 31 on 29 April", dueSchedule("monthly", 2, 0, 31), "2026-04-29T02:10:00Z", false},
      {"monthly 31 on 28 February", dueSchedule("monthly", 2, 0, 31), "2026-02-28T02:10:00Z", true},
      {"monthly 30 on 29 February of a leap year", dueSchedule("monthly", 2, 0, 30), "2028-02-29T02:10:00Z", true},
      {"monthly 29 on 28 February of a leap year", dueSchedule("monthly", 2, 0, 29), "2028-02-28T02:10:00Z", false},
      {"monthly 31 on 31 March", dueSchedule("monthly", 2, 0, 31), "2026-03-31T02:10:00Z", true},
      {"monthly 15 on the 15th", dueSchedule("monthly", 2, 0, 15), "2026-03-15T02:10:00Z", true},
      {"monthly 15 on the last day", dueSchedule("monthly", 2, 0, 15), "2026-02-28T02:10:00Z", false},
      {"unknown frequency", dueSchedule("yearly", 2), "2026-03-04T02:10:00Z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDue(c.s, periodAt(c.now)), c.due) << c.name;
}

// Two moments belong to the same period exactly when they give the same start. Weeks begin on
// Sunday at midnight UTC: Wednesday 4 March goes back three days to 1 March, and Saturday 23:59:59
// still does. An unknown frequency returns the moment itself.
TEST(BackupPeriod, PeriodStart) {
  struct Case {
    const char* frequency;
    const char* now;
    const char* start;
  };
  const Case cases[] = {
      {"hourly", "2026-03-04T17:42:10Z", "2026-03-04T17:00:00Z"},
      {"daily", "2026-03-04T17:42:10Z", "2026-03-04T00:00:00Z"},
      {"weekly", "2026-03-04T17:42:10Z", "2026-03-01T00:00:00Z"},  // Wednesday: back to Sunday
      {"weekly", "2026-03-01T00:00:00Z", "2026-03-01T00:00:00Z"},  // a Sunday is its own start
      {"weekly", "2026-03-07T23:59:59Z", "2026-03-01T00:00:00Z"},
      {"monthly", "2026-03-31T17:42:10Z", "2026-03-01T00:00:00Z"},
      {"yearly", "2026-03-04T17:42:10Z", "2026-03-04T17:42:10Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatRFC3339UTC(periodStart(c.frequency, periodAt(c.now))), formatRFC3339UTC(periodAt(c.start)))
        << c.frequency << " " << c.now;
}

// Units are powers of 1024, with one decimal from KB upwards. The unit is chosen before rounding,
// so 1048575 bytes, or 1023.999 KB, show as "1024.0 KB" and not as "1.0 MB". INT64_MAX is just
// under 2^63, which gives 8.0 EB.
TEST(BackupSizes, FormatBytes) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},           {1024, "1.0 KB"},
      {1536, "1.5 KB"},    {1048575, "1024.0 KB"},     {1048576, "1.0 MB"},
      {5368709120, "5.0 GB"}, {INT64_MAX, "8.0 EB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatBytes(bytes), want) << bytes;
}

// The schedule list is written straight to text; it must be the very bytes the JSON objects
// of single schedules give, for every kind of value a schedule holds.
TEST(BackupScheduleList, TextIsTheSameAsTheJSONObjects) {
  // The two schedules complement each other: this one sets the node server and leaves the customer
  // unset, the other does the reverse. Its name needs every common kind of JSON escape, and its
  // creation time has a fraction.
  models::BackupSchedule server;
  server.ID = 7;
  server.Name = "Nachts \"alle\" \\ Server\n\x01";
  server.Scope = "full";
  server.Frequency = "daily";
  server.NodeServerID = 3;
  server.CreatedAt = periodAt("2026-03-01T02:03:04.5Z");
  models::BackupSchedule customer;
  // The extremes of the signed and unsigned 64-bit ranges catch a text writer that narrows a
  // number or mistakes its sign.
  customer.ID = UINT64_MAX;
  customer.CustomerID = 42;
  customer.BackupType = "";
  customer.Name = "Sicherung \xc3\xa4\xff";  // a valid and an invalid UTF-8 sequence
  customer.Hour = -1;
  customer.Weekday = INT64_MIN;
  customer.Retention = INT64_MAX;
  customer.Target = "s3";
  customer.S3Bucket = "b";
  customer.FTPPort = 0;
  customer.Active = false;
  // None, one and three schedules test the brackets of an empty list, a list without commas and
  // one with them. The repeated first schedule would reveal state left over from the one before.
  const std::vector<std::vector<models::BackupSchedule>> lists{{}, {server}, {server, customer, server}};
  for (const auto& list : lists) {
    auto req = http::testing::makeRequest("GET", "/x");
    // Both recorders answer the same request; the object-built answer is the reference. Each
    // Context lives in its own block and is gone before the recorders are compared.
    http::testing::Recorder want, got;
    {
      http::Context c(req, want);
      http::Success(c, 200, toScheduleItems(list), "OK");
    }
    {
      http::Context c(req, got);
      answerScheduleList(c, list);
    }
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.body, want.body) << list.size() << " schedules";
    // The loop below indexes both lists by position, so unequal sizes must end the test here. It
    // follows that the order of the headers has to agree too.
    ASSERT_EQ(got.headers.size(), want.headers.size());
    for (std::size_t i = 0; i < got.headers.size(); ++i) {
      EXPECT_EQ(got.headers[i].name, want.headers[i].name);
      EXPECT_EQ(got.headers[i].value, want.headers[i].value);
    }
  }
}

}  // namespace
}  // namespace hd::handlers
