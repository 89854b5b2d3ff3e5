// A private directory for spooled files of one test, and the descriptors this process holds
// open into it (spooled files are unlinked at once: only their descriptors show them).
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace hd::test {

struct SpoolDir {
  std::string path;
  SpoolDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hd-spool-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~SpoolDir() { std::filesystem::remove_all(path); }
  SpoolDir(const SpoolDir&) = delete;
  SpoolDir& operator=(const SpoolDir&) = delete;
  int openFiles() const {
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec).string().starts_with(path + "/")) ++n;
    }
    return n;
  }
};

}  // namespace hd::test
