#include "core/allocator.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>

namespace hd {

namespace {

// Resident bytes of this process (/proc/self/statm), -1 when unreadable.
long residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long size = 0, resident = -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

void keepFreedMemoryForReuse() {
  // Fixed thresholds also turn off glibc's sliding mmap threshold, so the behaviour no
  // longer depends on which sizes happened to be freed first.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_ARENA_MAX, kMaxArenas);
}

void returnFreedMemory() { ::malloc_trim(0); }

void returnFreedMemoryPeriodically(Scheduler& workers) {
  auto floor = std::make_shared<long>(std::numeric_limits<long>::max());
  workers.add({.name = "memory return",
               .delay = std::chrono::seconds(1),
               .period = std::chrono::seconds(1),
               .run = [floor](const CancelToken&) {
                 long now = residentBytes();
                 if (now < 0) return;
                 if (*floor != std::numeric_limits<long>::max() && now <= *floor + kTrimSlackBytes) return;
                 returnFreedMemory();
                 if (long after = residentBytes(); after >= 0) *floor = std::min(*floor, after);
               }});
}

}  // namespace hd
