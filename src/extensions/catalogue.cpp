#include "extensions/catalogue.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "extensions/lifecycle.hpp"
#include "extensions/manifest.hpp"
#include "models/panel.hpp"

namespace hd::extensions {

namespace {
namespace ctl {

namespace fs = std::filesystem;
using Kind = services::ArchiveFailure::Kind;
constexpr std::string_view kStagingPrefix = ".staging-";

// mkdir -p with mode 0755 (less the file-creation mask); failures are left to the caller's
// next step.
void mkdirParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty()) ::mkdir(prefix.c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

// Staging directories whose install no longer runs (no lock held on them).
void removeLeftovers(const std::string& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kStagingPrefix)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rec;
      fs::remove_all(it->path(), rec);
    }
    ::close(fd);
  }
}

// A fresh staging directory, locked for as long as this lives, then removed.
struct Staging {
  std::string path;
  int lock = -1;

  ~Staging() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    if (lock >= 0) ::close(lock);
  }

  std::optional<std::string> create(const std::string& root) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string tmpl = root + "/" + std::string(kStagingPrefix) + "XXXXXX";
      if (!::mkdtemp(tmpl.data())) return fmt::format("mkdir {}: {}", root, std::strerror(errno));
      int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st{};
      // Another install's sweep may have taken it between mkdtemp and the lock.
      if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
        path = std::move(tmpl);
        lock = fd;
        return std::nullopt;
      }
      ::close(fd);
    }
    return std::string("mkdir staging directory: removed while it was created");
  }
};

std::unexpected<services::ArchiveFailure> failure(Kind k, std::string detail = {}) {
  return std::unexpected(services::ArchiveFailure{k, std::move(detail)});
}

}  // namespace ctl
}  // namespace

std::expected<std::string, services::ArchiveFailure> InstallFromArchive(const db::DB& database, const crypto::Key& key,
                                                                        const std::string& root,
                                                                        const services::ArchiveSource& source,
                                                                        const services::UnpackLimits& limits) {
  ctl::mkdirParents(root);  // a failure shows at the staging directory
  ctl::removeLeftovers(root);
  ctl::Staging staging;
  if (auto err = staging.create(root)) return ctl::failure(ctl::Kind::MkdirFailed, *err);

  services::UnpackResult res = services::UnpackArchive(source, staging.path, limits);
  if (res.failure || res.chosen.empty()) {
    services::cleanupExtractedDirs(staging.path, res.topLevel);
    if (res.failure) return std::unexpected(std::move(*res.failure));
    return ctl::failure(ctl::Kind::NoManifest);
  }

  const std::string staged = staging.path + "/" + res.chosen;
  // Registered under another id, the files would lie where no start looks for them.
  if (auto m = ParseManifest(staged + "/manifest.json"); m && m->ID != res.chosen)
    return ctl::failure(ctl::Kind::InstallFailed,
                        fmt::format("manifest id {} does not match directory {}", m->ID, res.chosen));
  auto row = Install(database, key, staged);
  if (!row) return ctl::failure(ctl::Kind::InstallFailed, row.error().msg);

  // The id had no record until now, so a directory of that name is a leftover: it goes
  // with the staging directory.
  const std::string target = root + "/" + res.chosen;
  std::string err;
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0 && ::rename(target.c_str(), (staging.path + "/.leftover").c_str()) != 0)
    err = fmt::format("rename {}: {}", res.chosen, std::strerror(errno));
  if (err.empty() && ::rename(staged.c_str(), target.c_str()) != 0)
    err = fmt::format("rename {}: {}", res.chosen, std::strerror(errno));
  if (!err.empty()) {
    db::DB d = database;
    (void)d.removeWhere<models::ExtensionSetting>(db::where("extension_id = $1", res.chosen));
    (void)d.remove<models::Extension>(res.chosen);
    return ctl::failure(ctl::Kind::WriteFailed, err);
  }
  return res.chosen;
}

}  // namespace hd::extensions
