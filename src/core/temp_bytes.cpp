/*
 * Keeps bytes in data_ while fd_ is negative and in an unlinked file once it is not; spill makes
 * that one-way change when Append would pass its limit. Reads give an offset, while appends
 * continue at the descriptor's own position.
 */
#include "core/temp_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace hd {

namespace {

// A write may take only part of the data, so the loop sends the rest until nothing is left; an
// interrupted call is repeated.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failf("multipart: write temporary file: {}", std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// An unlinked file in `dir`, readable and writable by this process alone.
Result<int> tempFile(const std::string& dir) {
  // With an error code the lookup does not throw; a failure gives an empty path, which the /tmp
  // fallback below catches.
  std::error_code ec;
  std::string base = dir.empty() ? std::filesystem::temp_directory_path(ec).string() : dir;
  if (base.empty()) base = "/tmp";
  std::string path = base + "/hostdeck-upload-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return failf("multipart: create temporary file in {}: {}", base, std::strerror(errno));
  ::unlink(path.c_str());
  return fd;
}

}  // namespace

// The source is left with size 0 and fd_ -1, so its destructor does not close the descriptor that
// moved here.
TempBytes::TempBytes(TempBytes&& o) noexcept
    : size(std::exchange(o.size, 0)), data_(std::move(o.data_)), fd_(std::exchange(o.fd_, -1)) {}

TempBytes& TempBytes::operator=(TempBytes&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    size = std::exchange(o.size, 0);
    data_ = std::move(o.data_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

TempBytes::~TempBytes() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> TempBytes::ReadAt(std::uint64_t offset, char* buf, std::size_t cap) const {
  // Checked first so that size - offset cannot wrap: size 10, offset 8 and cap 100 give n = 2.
  if (offset >= size) return 0;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, size - offset));
  if (fd_ < 0) {
    std::memcpy(buf, data_.data() + offset, n);
    return n;
  }
  for (;;) {
    // pread leaves the file position alone, so a read between two Appends does not move where the
    // next write lands.
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failf("multipart: read temporary file: {}", std::strerror(errno));
    // Zero bytes before the recorded size is an error; returned as a count, it would keep CopyTo
    // looping at the same offset.
    if (got == 0) return fail("multipart: temporary file ended early");
    return static_cast<std::size_t>(got);
  }
}

Status TempBytes::Append(std::string_view data, std::size_t memoryLimit, const std::string& tempDir) {
  if (fd_ < 0 && data_.size() + data.size() > memoryLimit)
    if (auto s = spill(tempDir); !s) return s;
  if (fd_ >= 0) {
    if (auto s = writeAll(fd_, data); !s) return s;
  } else {
    data_.append(data);
  }
  size += data.size();
  return ok();
}

Status TempBytes::CopyTo(const std::function<bool(std::string_view)>& sink) const {
  if (fd_ < 0) {
    sink(data_);
    return ok();
  }
  std::string chunk(256u << 10, '\0');
  for (std::uint64_t off = 0; off < size;) {
    auto n = ReadAt(off, chunk.data(), chunk.size());
    if (!n) return std::unexpected(n.error());
    if (!sink(std::string_view(chunk.data(), *n))) return ok();
    off += *n;
  }
  return ok();
}

Status TempBytes::spill(const std::string& tempDir) {
  auto fd = tempFile(tempDir);
  if (!fd) return std::unexpected(fd.error());
  // Stored before the write, so the destructor closes the descriptor even when writeAll fails.
  fd_ = *fd;
  if (auto s = writeAll(fd_, data_); !s) return s;
  // Swapping with a temporary gives the memory back, which clear() need not do.
  std::string().swap(data_);
  return ok();
}

}  // namespace hd
