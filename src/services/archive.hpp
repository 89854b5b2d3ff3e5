// Unpacking an extension archive (a gzip-compressed tar, several gzip members read as one
// stream) into a directory, pulled chunk by chunk from its source: the archive is never
// whole in memory or in a file.
//
// Only regular files and directories are created: files 0666 less the file-creation mask
// with O_NOFOLLOW, then the entry's read/write/execute bits less the mask (never set-id or
// sticky); directories 0755. Links, devices and pipes are never created. Names are cleaned
// lexically; one with ".." left in it or a leading "/" is skipped without a word.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hd::services {

// The next piece of the archive, valid until the next call; empty at its end.
using ArchiveSource = std::function<Result<std::string_view>()>;

struct UnpackLimits {
  std::uint64_t maxEntries = 100'000;
  std::uint64_t maxBytes = std::uint64_t{2} << 30;  // written in total
};

// Why an archive was not installed. The unpacking gives the first six; the install from an
// archive (catalogue.hpp) adds the last two.
struct ArchiveFailure {
  enum class Kind { InvalidGzip, InvalidTar, FlatArchive, MkdirFailed, WriteFailed, TooLarge, NoManifest, InstallFailed };
  Kind kind;
  std::string detail;  // the failure's text (empty for InvalidGzip, FlatArchive, TooLarge, NoManifest)
};

struct UnpackResult {
  // The first element of every entry read, skipped ones aside ("" and "." never).
  std::set<std::string> topLevel;
  // The first element of the last regular "manifest.json" at least one directory deep.
  std::string chosen;
  std::optional<ArchiveFailure> failure;
};

UnpackResult UnpackArchive(const ArchiveSource& source, const std::string& dir, const UnpackLimits& limits);

// The lexical clean of a slash-separated name: repeated slashes joined, "." elements
// dropped, an element followed by ".." dropped with it, a trailing slash dropped; "" and
// names that clean to nothing give ".".
std::string CleanArchivePath(std::string_view name);

// Removes base/name recursively for each name except "", "." and names holding "..";
// failures are ignored.
void cleanupExtractedDirs(const std::string& base, const std::set<std::string>& names);

}  // namespace hd::services
