/*
 * Unpacks a gzip-compressed tar from an ArchiveSource into a directory through libarchive.
 * UnpackArchive checks the first bytes, opens the reader and hands it to Unpacker, which walks the
 * headers, cleans each name and creates only directories and regular files. The reader and
 * Unpacker share one ArchivePull: its error text is consulted whenever libarchive reports an end,
 * since a failed read can look like one. The first failure stops the run and leaves what was
 * written on disk; the top-level names gathered on the way have the form cleanupExtractedDirs
 * takes.
 */
#include "services/archive.hpp"

#include "services/archive_pull.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace hd::services {

namespace {
namespace arx {

using Kind = ArchiveFailure::Kind;

using Pull = ArchivePull;
using ArchiveCloser = ArchiveReadCloser;
constexpr auto readArchive = readArchivePull;

// Reads until the gzip magic and method can be checked. False when they are not gzip's
// (a short or failed body included).
bool checkGzip(Pull& p) {
  std::string_view head = peekArchiveHead(p, 3);
  // The casts matter where char is signed: 0x8b would otherwise be read as a negative number and
  // never match.
  return head.size() >= 3 && static_cast<unsigned char>(head[0]) == 0x1f &&
         static_cast<unsigned char>(head[1]) == 0x8b && static_cast<unsigned char>(head[2]) == 8;
}

struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership, so that the caller can close the descriptor itself and see the result; on
  // every other path the destructor closes it.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// The process's file-creation mask, read without changing it (umask(2) would, for every
// thread at once).
mode_t processUmask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Umask:")) {
      try {
        // The value is octal: "0022" becomes 18, which is 022. Text without digits makes stoul
        // throw, and the loop ends with the default below.
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

std::string errnoText(std::string_view op, std::string_view name, int err) {
  return fmt::format("{} {}: {}", op, name, std::strerror(err));
}

// mkdir -p with mode 0755 below `dir`; `rel` is the cleaned name (for the messages).
// Nothing below the unpack directory is a link (none is ever created), so lstat suffices.
std::optional<std::string> mkdirAll(const std::string& dir, std::string_view rel) {
  if (rel.empty() || rel == ".") return std::nullopt;
  std::size_t pos = 0;
  // Each turn takes a longer prefix: "a/b/c" is handled as "a", "a/b" and "a/b/c". After the last
  // one pos is one past the size, which ends the loop. The unpack directory itself is not created
  // here and has to exist.
  while (pos <= rel.size()) {
    std::size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(0, slash);
    std::string path = dir + "/" + std::string(part);
    struct stat st{};
    // EEXIST from mkdir is accepted, as the directory may have appeared after this look.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return errnoText("mkdir", part, ENOTDIR);
    } else if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return errnoText("mkdir", part, errno);
    }
    pos = slash + 1;
  }
  return std::nullopt;
}

// State of one run. The references are borrowed and must outlive it; written adds up the bytes of
// all files, so the size limit holds for the whole archive.
struct Unpacker {
  struct archive* a;
  Pull& pull;
  const std::string& dir;
  const UnpackLimits& limits;
  mode_t mask;
  std::uint64_t written;
  UnpackResult out;
  std::string lastParent;  // created already

  void failWith(Kind k, std::string detail = {}) { out.failure = ArchiveFailure{k, std::move(detail)}; }
  std::string archiveError() const {
    // The source's own error comes first because it is the cause; libarchive knows only that its
    // input ended or broke.
    if (!pull.error.empty()) return pull.error;
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
  }

  // False after a failure.
  bool regularFile(struct archive_entry* e, const std::string& clean) {
    // An unset or negative size counts as 0, and such an entry is then bounded only by the bytes
    // that really arrive.
    std::uint64_t declared = archive_entry_size_is_set(e) && archive_entry_size(e) > 0
                                 ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
    // Refuses before the file is created: with a limit of 100 and 70 written, a declared 31 is too
    // much. The min keeps the unsigned subtraction from wrapping.
    if (declared > limits.maxBytes - std::min(written, limits.maxBytes)) {
      failWith(Kind::TooLarge);
      return false;
    }
    if (auto slash = clean.rfind('/'); slash != std::string::npos) {
      std::string_view parent = std::string_view(clean).substr(0, slash);
      // Files come in runs per directory; nothing is ever removed here meanwhile.
      if (parent != lastParent) {
        if (auto err = mkdirAll(dir, parent)) {
          failWith(Kind::MkdirFailed, *err);
          return false;
        }
        lastParent = parent;
      }
    }
    std::string target = dir + "/" + clean;
    // A name seen before in this archive is truncated and keeps its mode until set below.
    bool fresh = true;
    // O_EXCL tells a new file from a repeated name, which decides below whether the mode has to be
    // set even when it equals the default.
    FD f{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (f.fd < 0 && errno == EEXIST) {
      fresh = false;
      f.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (f.fd < 0) {
      failWith(Kind::WriteFailed, errnoText("open", clean, errno));
      return false;
    }
    std::uint64_t end = 0;
    for (;;) {
      const void* buf = nullptr;
      std::size_t len = 0;
      la_int64_t off = 0;
      int r = archive_read_data_block(a, &buf, &len, &off);
      if (r == ARCHIVE_EOF && !pull.error.empty()) r = ARCHIVE_FATAL;
      if (r == ARCHIVE_EOF) break;
      // Warnings are let through; only codes below ARCHIVE_WARN mean that the data is unusable.
      if (r < ARCHIVE_WARN) {
        failWith(Kind::WriteFailed, archiveError());
        return false;
      }
      // Counts real data besides the declared size, and before writing, so the block that crosses
      // the limit never reaches the disk.
      written += len;
      if (written > limits.maxBytes) {
        failWith(Kind::TooLarge);
        return false;
      }
      const char* p = static_cast<const char*>(buf);
      std::size_t left = len;
      auto at = static_cast<off_t>(off);
      while (left > 0) {
        // Blocks carry their own offset, so gaps in a sparse entry are left as holes that read as
        // zeros. A short write goes on from where it stopped.
        ssize_t n = ::pwrite(f.fd, p, left, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // A return of 0 sets no errno, so EIO stands in for it.
          failWith(Kind::WriteFailed, errnoText("write", clean, n < 0 ? errno : EIO));
          return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
        at += n;
      }
      // Keeps the furthest byte written. If data ends at 4096 and 8192 is declared, the ftruncate
      // below extends the file to full size.
      end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(off) + len);
    }
    // A sparse entry may end in a hole.
    if (declared > end && ::ftruncate(f.fd, static_cast<off_t>(declared)) != 0) {
      failWith(Kind::WriteFailed, errnoText("write", clean, errno));
      return false;
    }
    // A fresh file has 0666 less the mask; most entries (0644 under 022) need no change.
    if (mode_t want = static_cast<mode_t>(archive_entry_perm(e)) & 0777 & ~mask; !fresh || want != (0666 & ~mask))
      (void)::fchmod(f.fd, want);
    // Closed by hand because a delayed write error may show only here; release comes first so the
    // destructor does not close the number again.
    if (::close(f.release()) != 0) {
      failWith(Kind::WriteFailed, errnoText("close", clean, errno));
      return false;
    }
    std::string_view base = clean;
    if (auto slash = clean.rfind('/'); slash != std::string::npos) {
      base = std::string_view(clean).substr(slash + 1);
      // "site/data/manifest.json" chooses "site". With several manifests the last one unpacked
      // wins.
      if (base == "manifest.json") out.chosen = clean.substr(0, clean.find('/'));
    }
    return true;
  }

  void run() {
    std::uint64_t entries = 0;
    for (;;) {
      struct archive_entry* e = nullptr;
      int r = archive_read_next_header(a, &e);
      // The decompressor takes a failed read at a member's end for the stream's end.
      if (r == ARCHIVE_EOF && !pull.error.empty()) return failWith(Kind::InvalidTar, pull.error);
      if (r == ARCHIVE_EOF) return;
      if (r < ARCHIVE_WARN) return failWith(Kind::InvalidTar, archiveError());
      // Every header counts, including links and names that are skipped below.
      if (++entries > limits.maxEntries) return failWith(Kind::TooLarge);
      const char* raw = archive_entry_pathname(e);
      if (!raw) raw = archive_entry_pathname_utf8(e);
      std::string clean = CleanArchivePath(raw ? raw : "");
      // Cleaning has resolved the inner "..", so a relative name that climbs out still begins with
      // it. Such names and rooted ones are passed over without failing the archive.
      if (clean.find("..") != std::string::npos || clean.starts_with('/')) continue;
      std::string first = clean.substr(0, clean.find('/'));
      // Recorded before anything is created, so a directory left half unpacked by a later failure
      // is listed too.
      if (!first.empty() && first != ".") out.topLevel.insert(first);
      if (clean == "manifest.json") return failWith(Kind::FlatArchive);
      if (archive_entry_hardlink(e) != nullptr) continue;  // a hard link, whatever type it claims
      auto type = archive_entry_filetype(e);
      if (type == AE_IFREG) {
        if (!regularFile(e, clean)) return;
      } else if (type == AE_IFDIR) {
        if (auto err = mkdirAll(dir, clean)) return failWith(Kind::MkdirFailed, *err);
      }
      // Symbolic links, devices, pipes and sockets are never created.
    }
  }
};

}  // namespace arx
}  // namespace

// Resolves the name by text alone, without touching the disk: "./a//b/../c" gives "a/c", "../x"
// stays as it is, "/../x" gives "/x", and an empty name gives ".".
std::string CleanArchivePath(std::string_view name) {
  bool rooted = name.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view el = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(el);
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

void cleanupExtractedDirs(const std::string& base, const std::set<std::string>& names) {
  for (const auto& n : names) {
    // An empty name or "." would remove the base directory itself, and ".." could lead out of it.
    if (n.empty() || n == "." || n.find("..") != std::string::npos) continue;
    // With an error code remove_all does not throw; a failed removal is ignored and the next name
    // is tried.
    std::error_code ec;
    std::filesystem::remove_all(base + "/" + n, ec);  // never follows a link
  }
}

UnpackResult UnpackArchive(const ArchiveSource& source, const std::string& dir, const UnpackLimits& limits) {
  arx::Pull pull;
  pull.source = &source;
  UnpackResult res;
  if (!arx::checkGzip(pull)) {
    res.failure = ArchiveFailure{arx::Kind::InvalidGzip, {}};
    return res;
  }
  // Declared after pull, so the archive is freed first and its callback data is still alive until
  // then.
  std::unique_ptr<struct archive, arx::ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &pull, nullptr, arx::readArchive, nullptr) != ARCHIVE_OK) {
    const char* s = archive_error_string(a.get());
    res.failure = ArchiveFailure{arx::Kind::InvalidTar, !pull.error.empty() ? pull.error : s ? s : "unrecognized archive"};
    return res;
  }
  // Three matching bytes do not prove that libarchive accepted the gzip header; without its gzip
  // filter it would read the data as a plain tar.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    res.failure = ArchiveFailure{arx::Kind::InvalidGzip, {}};
    return res;
  }
  arx::Unpacker u{a.get(), pull, dir, limits, arx::processUmask(), 0, {}, {}};
  u.run();
  // A member is not moved on return by itself, so without std::move the result would be copied.
  return std::move(u.out);
}

}  // namespace hd::services
