// Process-wide allocator settings of the server.
#pragma once

#include "core/scheduler.hpp"

namespace hd {

// Keeps memory freed by one request for the next instead of handing it back to the system
// at once. Long answers (thousands of rows) allocate and free a few MiB each time; with
// glibc's defaults that memory went back to the kernel after each request and every page
// was faulted in again by the next one, which cost more than reading and writing the rows.
// Blocks up to 32 MiB come from the heap, and up to 64 MiB of free memory at a heap's top
// is kept; larger blocks are mapped and returned as before. The heaps (arenas) are at most
// kMaxArenas: each keeps what its threads freed, so their number multiplies what is kept.
inline constexpr int kMaxArenas = 8;
void keepFreedMemoryForReuse();

// What is kept is bounded in time instead: a task of `workers` looks at the resident size
// every second and, once it is more than kTrimSlack above the lowest seen after a return,
// hands every free page of every heap back (malloc_trim). A burst keeps its memory while it
// lasts, and the process is back near its idle size a second or two after it.
inline constexpr long kTrimSlackBytes = 16l << 20;
void returnFreedMemoryPeriodically(Scheduler& workers);

// Hands the free pages of every heap back to the system now.
void returnFreedMemory();

}  // namespace hd
