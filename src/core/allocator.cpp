#include "core/allocator.hpp"

#include <malloc.h>

namespace hd {

void keepFreedMemoryForReuse() {
  // Fixed thresholds also turn off glibc's sliding mmap threshold, so the behaviour no
  // longer depends on which sizes happened to be freed first.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace hd
