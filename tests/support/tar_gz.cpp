/*
 * Builds tar archives in memory with libarchive and compresses them with zlib. tarArchive()
 * collects libarchive's output in a string through a write callback, gzipMember() packs any bytes
 * in one pass, and tarGz() chains the two. Entries get a fixed modification time, so the clock
 * does not affect the result.
 */
#include "support/tar_gz.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zlib.h>

#include <random>
#include <stdexcept>

namespace hd::test {

namespace {

// Must report all n bytes as taken, since libarchive treats a smaller count as a partial write.
la_ssize_t appendTar(struct archive*, void* ud, const void* buf, std::size_t n) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

std::string tarArchive(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_set_bytes_per_block(a, 0);  // no padding to 10 KiB records
  archive_write_open(a, &out, nullptr, appendTar, nullptr);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.mode);
    archive_entry_set_mtime(en, 1700000000, 0);
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Type::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case TarEntry::Type::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        // The entry names its target and carries no size or data; the content is in the target's
        // own entry.
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
      case TarEntry::Type::Fifo: archive_entry_set_filetype(en, AE_IFIFO); break;
    }
    // libarchive's codes are negative and fall with severity, so warnings pass while failed and
    // fatal results throw.
    if (archive_write_header(a, en) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
    if (e.type == TarEntry::Type::File && !e.data.empty() &&
        archive_write_data(a, e.data.data(), e.data.size()) < 0)
      throw std::runtime_error(archive_error_string(a));
    archive_entry_free(en);
  }
  // Closing writes the end-of-archive marker into out, so it has to come before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string gzipMember(std::string_view raw) {
  z_stream z{};
  // 15 is the largest window, 32 KiB, and adding 16 asks zlib for a gzip header and trailer
  // instead of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Sized for the worst case, because deflate() is called just once and must reach Z_STREAM_END.
  std::string out(deflateBound(&z, static_cast<uLong>(raw.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

std::string tarGz(const std::vector<TarEntry>& entries) { return gzipMember(tarArchive(entries)); }

std::string randomBytes(std::size_t n, std::uint32_t seed) {
  // The generator's sequence is fixed by the C++ standard, so the same seed gives the same bytes
  // everywhere.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace hd::test
