// The common shape of every WordPress operation on an existing installation, and the path
// rules the install and the scan share.
#include <fmt/format.h>

#include "core/request_scope.hpp"
#include "handlers/wordpress/wordpress.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

std::string wordpressPathLockKey(std::uint64_t siteID, std::string_view wpPath) {
  // A prefix no database name can carry, so it never waits on a database creation.
  return fmt::format("wordpress-path\x1f{}\x1f{}", siteID, wpPath);
}

std::optional<std::string> normalizeWPPath(std::string_view path) {
  if (path.empty()) return std::string("/");
  for (unsigned char ch : path)
    if (ch < 0x20 || ch == 0x7f) return std::nullopt;
  std::string out;
  if (path.front() != '/') out.push_back('/');
  out.append(path);
  // Every segment between slashes: "." and ".." would leave the document root.
  std::size_t start = 1;
  while (start <= out.size()) {
    auto end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    auto seg = std::string_view(out).substr(start, end - start);
    if (seg == "." || seg == "..") return std::nullopt;
    start = end + 1;
  }
  return out;
}

std::optional<WordPressHandler::Target> WordPressHandler::openTarget(http::Context& c, std::uint64_t customerID,
                                                                     const BeforeAgent& beforeAgent) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return std::nullopt;
  auto l = loadInstall(c, *id, customerID);
  if (!l) return std::nullopt;
  if (beforeAgent && !beforeAgent(c, *l)) return std::nullopt;
  const InstallSite* site = requireSite(c, *l);
  if (!site) return std::nullopt;
  auto client = agentForServerID(c, site->ServerID);
  if (!client) return std::nullopt;
  Target t{std::move(*l), std::move(client), {}};
  t.common = {t.site().LinuxUsername, installDocumentRoot(t.l.rec, t.site()), t.l.rec.WPPath};
  RequestScope::release();
  return t;
}

}  // namespace hd::handlers
