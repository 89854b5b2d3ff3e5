// The spooled export of the installers: an agent download (a database dump) written to an
// unlinked temporary file while it arrives, and answered only once it is whole. A dump
// that breaks off is answered as a failure, never as a cut attachment, and no dump is
// held in memory.
//
//   auto dump = spoolAgentExport([&](const agent::DumpSink& sink) {
//     return agent->JoomlaExportDBTo(c.Request().cancel, at, sink);
//   });
//   if (!dump) return http::Failure(c, 502, dump.error().msg, "DB-Export fehlgeschlagen");
//   answerSpooledExport(c, *dump, "application/sql", "attachment; filename=\"export.sql\"");
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/export_dump.hpp"
#include "core/error.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

// An agent download of a dump: hands each piece to the sink, yields the answer's
// "Content-Disposition".
using ExportDownload = std::function<Result<std::string>(const agent::DumpSink& sink)>;

// A finished download in an unlinked file (0600, gone once closed).
class SpooledExport {
 public:
  SpooledExport() = default;
  SpooledExport(int fd, std::uint64_t size, std::string disposition)
      : fd_(fd), size_(size), disposition_(std::move(disposition)) {}
  ~SpooledExport();
  SpooledExport(SpooledExport&& o) noexcept;
  SpooledExport& operator=(SpooledExport&& o) noexcept;
  SpooledExport(const SpooledExport&) = delete;
  SpooledExport& operator=(const SpooledExport&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // The agent's "Content-Disposition"; "" when it sent none.
  const std::string& disposition() const { return disposition_; }
  // For callers that name the download themselves.
  void clearDisposition() { disposition_.clear(); }

 private:
  friend Result<SpooledExport> spoolAgentExport(const ExportDownload&, std::string_view, std::uint64_t);
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string disposition_;
};

// Runs the agent's export `download` (an installation's export operation, which hands each
// piece of the dump to its sink) and spools the answer into a file in `tempDir` (empty:
// TMPDIR, else /tmp). Errors as the operation's, and "spool export: ..." when the file
// cannot be made or written or the dump grows past `maxBytes` (the download ends there).
Result<SpooledExport> spoolAgentExport(const ExportDownload& download, std::string_view tempDir = {},
                                       std::uint64_t maxBytes = UINT64_MAX);

// Answers 200 with the whole file: `contentType`, Content-Length, and the agent's
// Content-Disposition or `fallbackDisposition`. The request's turn is given back before the
// bytes go out.
void answerSpooledExport(http::Context& c, const SpooledExport& dump, std::string_view contentType,
                         std::string_view fallbackDisposition);
// The same under this side's own Content-Disposition, whatever the agent sent.
void answerSpooledExportAs(http::Context& c, const SpooledExport& dump, std::string_view contentType,
                           std::string_view disposition);

}  // namespace hd::handlers
