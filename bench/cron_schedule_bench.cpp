// The cron schedule check against hostile lengths: a 9 MiB schedule and worst-case
// schedules at the length limit. Prints the CPU time per check and fails when a check
// costs more than its bound (the check must stay linear in the schedule's length and stop
// at the length limit before reading the fields).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "handlers/common/validators.hpp"

namespace {

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct CronBenchCase {
  const char* name;
  std::string schedule;
  int rounds;
  double boundMicros;  // CPU per check
};

}  // namespace

int main() {
  using hd::handlers::isValidCronSchedule;
  std::string list = "1";
  while (list.size() < 9u << 20) list += ",1";
  std::string atLimit = "1";
  while (atLimit.size() < 246) atLimit += ",1";
  atLimit += " * * * *";
  std::string ranges = "0-59/59";
  while (ranges.size() < 248) ranges += " ";
  ranges += "1 * * *";
  std::vector<CronBenchCase> cases = {
      {"9 MiB list", list + " * * * *", 1000, 50},
      {"list at the limit", atLimit, 200000, 20},
      {"range with blanks at the limit", ranges, 200000, 20},
      {"ordinary", "*/15 9-17 * 1-12 1-5", 200000, 5},
  };
  bool ok = true;
  for (const auto& c : cases) {
    volatile bool sink = false;
    const double start = cpuSeconds();
    for (int i = 0; i < c.rounds; ++i) sink = isValidCronSchedule(c.schedule);
    const double perCheck = (cpuSeconds() - start) / c.rounds * 1e6;
    const bool within = perCheck <= c.boundMicros;
    ok = ok && within;
    std::printf("%-32s %9zu bytes  %8.3f us/check  (bound %.0f us)%s\n", c.name, c.schedule.size(), perCheck,
                c.boundMicros, within ? "" : "  OVER");
    (void)sink;
  }
  return ok ? 0 : 1;
}
