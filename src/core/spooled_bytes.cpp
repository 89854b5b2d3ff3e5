/*
 * Bytes gather in text_ until an append would take the total past memory_. Then the share is asked
 * for the new total, the held text moves into file_, and later appends go there too. Reads and
 * copies branch on file_, so only one of the two serves them.
 */
#include "core/spooled_bytes.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace hd {

namespace {

Error diskFull(std::uint64_t bytes) {
  return Error(fmt::format("{} bytes past the disk the spooled bodies and answers share", bytes),
               std::string(kSpoolDiskFull));
}

}  // namespace

Status SpooledBytes::append(std::string_view bytes) {
  if (bytes.empty()) return ok();
  const std::uint64_t total = size() + bytes.size();
  if (!file_ && total <= memory_) {
    // Room doubles but stops at memory_: with memory_ 100 and capacity 60, a total of 70 asks for
    // 100, not 120.
    if (total > text_.capacity()) text_.reserve(std::min<std::size_t>(memory_, std::max<std::size_t>(total, 2 * text_.capacity())));
    text_.append(bytes);
    return ok();
  }
  // Past the memory part every byte goes to the file, those held so far first.
  if (!share_.promise(total)) return std::unexpected(diskFull(total));
  if (!file_) {
    TempBytes f;
    // The limit of 0 sends held text straight to disk; f is built aside, so a failure leaves text_
    // in place.
    if (auto st = f.Append(text_, 0, share_.disk()->dir()); !st) return st;
    file_.emplace(std::move(f));
    std::string().swap(text_);
  }
  if (auto st = file_->Append(bytes, 0, share_.disk()->dir()); !st) return st;
  share_.wrote(file_->size);
  return ok();
}

Result<std::size_t> SpooledBytes::readAt(std::uint64_t offset, char* buf, std::size_t cap) const {
  if (file_) return file_->ReadAt(offset, buf, cap);
  if (offset >= text_.size()) return 0;
  const std::size_t n = std::min<std::size_t>(cap, text_.size() - offset);
  std::copy_n(text_.data() + offset, n, buf);
  return n;
}

Status SpooledBytes::copyTo(const std::function<bool(std::string_view)>& sink) const {
  if (!file_) {
    sink(text_);
    return ok();
  }
  return file_->CopyTo(sink);
}

}  // namespace hd
