/*
 * Copies an agent's export into a temporary file and only then streams it to the client, so the
 * length is known and a failed download can still be answered as an error. spoolAgentExport()
 * fills the file and returns it in a SpooledExport, which owns the descriptor; the answer
 * functions read from it without taking it over.
 */
#include "handlers/installer/spooled_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/request_scope.hpp"
#include "http/context.hpp"

namespace hd::handlers {

SpooledExport::~SpooledExport() {
  if (fd_ >= 0) ::close(fd_);
}
// The source is left with -1, so the descriptor keeps one owner and is closed once.
SpooledExport::SpooledExport(SpooledExport&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), disposition_(std::move(o.disposition_)) {}
SpooledExport& SpooledExport::operator=(SpooledExport&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    disposition_ = std::move(o.disposition_);
  }
  return *this;
}

namespace {

// An anonymous file (O_TMPFILE): it has no name at any moment, so nothing stays behind.
Result<int> anonymousSpoolFile(std::string_view tempDir) {
  std::string dir(tempDir);
  // A TMPDIR that is set but empty counts as unset and gives /tmp.
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env && *env ? env : "/tmp";
  }
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return failf("spool export: create file in {}: {}", dir, std::strerror(errno));
  return fd;
}

Status writeSpool(int fd, std::string_view chunk) {
  while (!chunk.empty()) {
    // write() may take less than asked: if it stores 40000 of 65536 bytes, the loop goes on with
    // the remaining 25536.
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failf("spool export: write: {}", std::strerror(errno));
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace

Result<SpooledExport> spoolAgentExport(const ExportDownload& download, std::string_view tempDir,
                                       std::uint64_t maxBytes) {
  auto fd = anonymousSpoolFile(tempDir);
  if (!fd) return std::unexpected(fd.error());
  SpooledExport out(*fd, 0, {});  // closes the file on every failure below
  std::uint64_t size = 0;
  RequestScope::release();
  auto disposition = download([&](std::string_view chunk) -> Status {
    // Added up before the write, so the chunk that crosses the limit is not stored: with a limit
    // of 100, chunks of 60 and 50 fail at 110 with 60 written, while exactly 100 passes.
    size += chunk.size();
    if (size > maxBytes) return failf("spool export: dump exceeds {} bytes", maxBytes);
    return writeSpool(*fd, chunk);
  });
  if (!disposition) return std::unexpected(disposition.error());
  if (::lseek(*fd, 0, SEEK_SET) < 0) return failf("spool export: rewind: {}", std::strerror(errno));
  out.size_ = size;
  out.disposition_ = std::move(*disposition);
  return out;
}

void answerSpooledExport(http::Context& c, const SpooledExport& dump, std::string_view contentType,
                         std::string_view fallbackDisposition) {
  answerSpooledExportAs(c, dump, contentType, dump.disposition().empty() ? fallbackDisposition : dump.disposition());
}

void answerSpooledExportAs(http::Context& c, const SpooledExport& dump, std::string_view contentType,
                           std::string_view disposition) {
  RequestScope::release();
  c.Header("Content-Disposition", disposition);
  if (!c.Stream(200, contentType, dump.size())) return;
  char buf[64 * 1024];
  std::uint64_t left = dump.size();
  off_t offset = 0;
  while (left > 0) {
    // Reading by offset leaves the descriptor's position alone, so the same dump can be read
    // again. 150000 bytes go out as 65536, 65536 and 18928 when no read comes up short; a read of
    // 0 with bytes left counts as a failure.
    ssize_t n = ::pread(dump.fd(), buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The length is promised already: leave the answer short so the client sees the break.
      c.abandonStream();
      return;
    }
    offset += n;
    left -= static_cast<std::uint64_t>(n);
    if (!c.Write(std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
  c.EndStream();
}

}  // namespace hd::handlers
