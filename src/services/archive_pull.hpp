// libarchive reading an archive pulled chunk by chunk from an `ArchiveSource`, with its
// first bytes peeked at before libarchive sees them (format checks). The extension
// archives and the uploaded import backups share it.
#pragma once
#include <archive.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "services/archive.hpp"

namespace hd::services {

struct ArchivePull {
  const ArchiveSource* source = nullptr;
  std::string carry;        // the first bytes when they came in pieces too small to peek at
  bool carryServed = false;
  std::string_view first;   // the first chunk when it alone was enough
  std::string error;        // the source's own failure, kept: libarchive reports its own words
  std::string sourceError;  // the failure met while peeking, empty when none
};

// Pulls until `n` bytes are at hand or the source ends or fails; returns the bytes at hand
// (fewer than `n` at an early end or failure, `sourceError` set for a failure).
std::string_view peekArchiveHead(ArchivePull& p, std::size_t n);

// The read callback of archive_read_open with an `ArchivePull*` as its user data: serves the
// peeked bytes first, then the source's chunks.
la_ssize_t readArchivePull(struct archive* a, void* ud, const void** buf);

struct ArchiveReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveReadPtr = std::unique_ptr<struct archive, ArchiveReadCloser>;

}  // namespace hd::services
