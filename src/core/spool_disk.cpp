#include "core/spool_disk.hpp"

#include <filesystem>

namespace hd {

std::uint64_t SpoolDisk::written() const {
  std::lock_guard lk(mu_);
  return written_;
}

SpoolDisk::Share& SpoolDisk::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    reset();
    disk_ = std::move(o.disk_);
    holder_ = o.holder_;
    promised_ = std::exchange(o.promised_, 0);
    written_ = std::exchange(o.written_, 0);
  }
  return *this;
}

bool SpoolDisk::Share::promise(std::uint64_t bytes) {
  if (bytes <= promised_) return true;
  if (!disk_) return false;
  auto& d = *disk_;
  std::lock_guard lk(d.mu_);
  std::uint64_t limit = d.limit_;
  if (limit == 0) {
    // Half of what is free, the bytes already written counted as free.
    std::error_code ec;
    const auto dir = d.dir_.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(d.dir_);
    const auto space = std::filesystem::space(dir, ec);
    limit = ec ? 0 : (space.available + d.written_) / 2;
  }
  if (d.promised_ - promised_ + bytes > limit) return false;
  if (holder_ == Holder::Answer) {
    if (d.answersPromised_ - promised_ + bytes > limit / 2) return false;
    d.answersPromised_ += bytes - promised_;
  }
  d.promised_ += bytes - promised_;
  promised_ = bytes;
  return true;
}

void SpoolDisk::Share::wrote(std::uint64_t bytes) {
  if (bytes <= written_ || !disk_) return;
  std::lock_guard lk(disk_->mu_);
  disk_->written_ += bytes - written_;
  written_ = bytes;
}

void SpoolDisk::Share::reset() {
  if (!disk_ || (promised_ == 0 && written_ == 0)) return;
  std::lock_guard lk(disk_->mu_);
  disk_->promised_ -= promised_;
  if (holder_ == Holder::Answer) disk_->answersPromised_ -= promised_;
  disk_->written_ -= written_;
  promised_ = written_ = 0;
}

}  // namespace hd
