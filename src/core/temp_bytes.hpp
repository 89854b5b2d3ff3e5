// Bytes held in memory up to a limit, past it in a private temporary file: 0600 and
// unlinked at once, so nothing stays behind however the process ends; its space is freed
// when the object goes. Request bodies and form files spooled before their handler, and
// agents' answers held for a slow client, keep their bytes here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hd {

class TempBytes {
 public:
  std::uint64_t size = 0;  // bytes held

  bool InMemory() const { return fd_ < 0; }
  // Up to `cap` bytes from `offset`; 0 at the end.
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t cap) const;
  // The bytes handed to `sink` in chunks, in order; stops when it returns false.
  Status CopyTo(const std::function<bool(std::string_view)>& sink) const;
  // `data` added at the end; the bytes move to a temporary file in `tempDir` (empty: TMPDIR)
  // once they would pass `memoryLimit`.
  Status Append(std::string_view data, std::size_t memoryLimit, const std::string& tempDir);

  TempBytes() = default;
  TempBytes(TempBytes&& o) noexcept;
  TempBytes& operator=(TempBytes&& o) noexcept;
  TempBytes(const TempBytes&) = delete;
  TempBytes& operator=(const TempBytes&) = delete;
  ~TempBytes();

 protected:
  // Moves the bytes held so far into a new temporary file, which receives the rest.
  Status spill(const std::string& tempDir);
  std::string data_;
  int fd_ = -1;
};

}  // namespace hd
