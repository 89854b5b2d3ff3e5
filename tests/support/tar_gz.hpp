// Extension archives for tests and benchmarks: tar (ustar, written by libarchive) with gzip
// members made by zlib, so a test can choose where one member ends.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hd::test {

struct TarEntry {
  enum class Type { File, Dir, Symlink, Hardlink, Fifo };
  std::string name;
  std::string data;      // a file's content
  unsigned mode = 0644;  // permission bits, set-id and sticky included
  Type type = Type::File;
  std::string link;      // a link's target
};

inline TarEntry tarFile(std::string name, std::string data, unsigned mode = 0644) {
  return {std::move(name), std::move(data), mode, TarEntry::Type::File, {}};
}
inline TarEntry tarDir(std::string name) { return {std::move(name), {}, 0755, TarEntry::Type::Dir, {}}; }
inline TarEntry tarLink(std::string name, TarEntry::Type type, std::string target) {
  return {std::move(name), {}, 0777, type, std::move(target)};
}
inline TarEntry tarFifo(std::string name) { return {std::move(name), {}, 0644, TarEntry::Type::Fifo, {}}; }

// The raw tar stream (no compression), without trailing block padding beyond the
// end-of-archive marker.
std::string tarArchive(const std::vector<TarEntry>& entries);
// One gzip member holding `raw`.
std::string gzipMember(std::string_view raw);
// The tar in one gzip member.
std::string tarGz(const std::vector<TarEntry>& entries);
// `n` bytes that do not compress.
std::string randomBytes(std::size_t n, std::uint32_t seed = 1);

}  // namespace hd::test
