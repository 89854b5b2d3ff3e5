// Bytes held for an answer: in memory up to their own part, past it all of them in a
// private temporary file (0600 and unlinked at once, in the spool's directory: nothing stays
// behind however the process ends) whose bytes count in the disk the spool shares, within
// the answers' half of it. The
// server writes such an answer from its file chunk by chunk without a worker
// (Context::Data); the file closes and its share comes back once the answer is written or
// its connection ends, or once it is ended for another caller's answer (SpoolDisk).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/temp_bytes.hpp"
#include "core/spool_disk.hpp"

namespace hd {

class SpooledBytes {
 public:
  SpooledBytes() = default;
  // At most `memory` bytes in memory; the file in `disk`'s directory, within its share.
  SpooledBytes(std::shared_ptr<SpoolDisk> disk, std::size_t memory)
      : share_(std::move(disk), SpoolDisk::Holder::Answer), memory_(memory) {}
  SpooledBytes(SpooledBytes&&) noexcept = default;
  SpooledBytes& operator=(SpooledBytes&&) noexcept = default;

  // Appends; kSpoolDiskFull (nothing appended) when the disk's share cannot take the bytes,
  // or the file's error.
  Status append(std::string_view bytes);
  std::uint64_t size() const { return file_ ? file_->size : text_.size(); }
  bool inFile() const { return file_.has_value(); }
  // What the bytes hold in memory (the text's room).
  std::size_t memoryHeld() const { return text_.capacity(); }
  std::size_t memoryPart() const { return memory_; }
  // Up to `cap` bytes from `offset`; 0 at the end.
  Result<std::size_t> readAt(std::uint64_t offset, char* buf, std::size_t cap) const;
  // The bytes handed to `sink` in chunks, in order; stops when it returns false.
  Status copyTo(const std::function<bool(std::string_view)>& sink) const;
  // The bytes in memory, moved out (none are in a file): an answer that needs no file.
  std::string takeText() { return std::move(text_); }
  // Handed to the writer of an answer in a file: `end` stops it, to give the disk to another
  // caller's answer (SpoolDisk::Share::endable).
  void endable(std::function<void()> end) { share_.endable(std::move(end)); }

 private:
  SpoolDisk::Share share_;
  std::size_t memory_ = 0;
  std::string text_;
  std::optional<TempBytes> file_;
};

}  // namespace hd
