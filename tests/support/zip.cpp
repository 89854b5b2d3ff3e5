/*
 * Builds a zip archive in memory: libarchive passes its output to a callback that appends it to
 * one string, and each member is written as a header followed by its data, in the order given.
 */
#include "support/zip.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace hd::test {

std::string zipArchive(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=store");
  // Without this, libarchive pads the last block to its full block size, leaving filler bytes
  // after the zip's end record.
  archive_write_set_bytes_in_last_block(a, 1);
  auto open = [](struct archive*, void*) { return ARCHIVE_OK; };
  auto write = [](struct archive*, void* ud, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  auto close = [](struct archive*, void*) { return ARCHIVE_OK; };
  if (archive_write_open(a, &out, open, write, close) != ARCHIVE_OK) throw std::runtime_error("zip open");
  for (const auto& [name, data] : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the central directory through the callback, so `out` is complete only after
  // this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace hd::test
