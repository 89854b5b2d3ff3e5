#include "handlers/logo/logo.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include "handlers/common/logo_type.hpp"
#include "http/static_files.hpp"

namespace hd::handlers {
namespace {
namespace logo {

// mkdir -p with mode 0755; errors are left for the first write to report.
void makeDirs(const std::string& dir) {
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    ::mkdir(dir.substr(0, at).c_str(), 0755);
  }
}

// The last element of a path as the file name of a request: trailing "/" removed; "."
// for an empty text, "/" for one of slashes only.
std::string_view lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void bareError(http::Context& c, int status, std::string_view error) {
  c.JSON(status, boost::json::object{{"error", error}});
}

std::string errnoText(int e) { return std::strerror(e); }

bool endsWithSVG(std::string_view name) {
  if (name.size() < 4) return false;
  auto ext = name.substr(name.size() - 4);
  return ext[0] == '.' && (ext[1] | 0x20) == 's' && (ext[2] | 0x20) == 'v' && (ext[3] | 0x20) == 'g';
}

}  // namespace logo
}  // namespace

LogoUploadHandler::LogoUploadHandler(db::DB db, std::string dir) : db_(std::move(db)), dir_(std::move(dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  logo::makeDirs(dir_);
}

std::shared_ptr<std::mutex> LogoUploadHandler::lockFor(std::string_view baseName) {
  std::lock_guard lk(locksMu_);
  auto it = locks_.find(baseName);
  if (it == locks_.end()) it = locks_.emplace(std::string(baseName), std::make_shared<std::mutex>()).first;
  return it->second;
}

Result<std::string> LogoUploadHandler::storeLogo(std::string_view baseName, const LogoType& type,
                                                 std::string_view content) {
  auto lock = lockFor(baseName);
  std::lock_guard serial(*lock);

  std::string name = logoFileName(baseName, type);
  std::string tmp = dir_ + "/." + std::string(baseName) + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail("open " + dir_ + "/" + name + ": " + logo::errnoText(errno));
  auto failWith = [&](int e) -> Result<std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("write " + dir_ + "/" + name + ": " + logo::errnoText(e));
  };
  if (::fchmod(fd, 0644) != 0) return failWith(errno);
  for (std::size_t off = 0; off < content.size();) {
    auto n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failWith(n < 0 ? errno : EIO);
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failWith(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("write " + dir_ + "/" + name + ": " + logo::errnoText(e));
  }
  if (::rename(tmp.c_str(), (dir_ + "/" + name).c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("rename " + dir_ + "/" + name + ": " + logo::errnoText(e));
  }
  // The new logo is in place: no file of another type may survive it.
  for (const auto& other : logoExtensions)
    if (other.extension != type.extension) ::unlink((dir_ + "/" + logoFileName(baseName, other)).c_str());
  return std::string(kLogoURLPrefix) + name;
}

void LogoUploadHandler::ServeLogo(http::Context& c) {
  std::string_view name = logo::lastElement(c.Param("filename"));
  if (name.empty() || name == "." || name == "/") return logo::bareError(c, 400, "invalid filename");
  // Joined to the directory the name must stay a direct child of it.
  if (name == ".." || name.find('\0') != std::string_view::npos) return logo::bareError(c, 400, "invalid filename");
  std::string path = dir_ + "/" + std::string(name);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return logo::bareError(c, 404, "not found");

  c.Header("Cache-Control", "public, max-age=86400");
  c.Header("X-Content-Type-Options", "nosniff");
  std::string_view type = http::contentTypeByExtension(name);
  if (logo::endsWithSVG(name)) {
    // Opened directly the SVG is downloaded, never rendered as a page of this origin; an
    // image element still shows it.
    c.Header("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
    type = "image/svg+xml";
  }
  http::ServeFile(c, path, type);
}

}  // namespace hd::handlers
