// Process-wide allocator settings of the server.
#pragma once

namespace hd {

// Keeps memory freed by one request for the next instead of handing it back to the system
// at once. Long answers (thousands of rows) allocate and free a few MiB each time; with
// glibc's defaults that memory went back to the kernel after each request and every page
// was faulted in again by the next one, which cost more than reading and writing the rows.
// Blocks up to 32 MiB come from the heap, and up to 64 MiB of free memory at a heap's top
// is kept; larger blocks are mapped and returned as before.
void keepFreedMemoryForReuse();

}  // namespace hd
