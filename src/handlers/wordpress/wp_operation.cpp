// The common shape of every WordPress operation on an existing installation, and the path
// rules the install and the scan share.
#include "core/request_scope.hpp"
#include "handlers/installer/install_rules.hpp"
#include "handlers/wordpress/wordpress.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

std::string wordpressPathLockKey(std::uint64_t siteID, std::string_view wpPath) {
  // The place's key, shared with the other tools' installs.
  return installPlaceLockKey(siteID, wpPath);
}

std::optional<std::string> normalizeWPPath(std::string_view path) {
  if (path.empty()) return std::string("/");
  // The path goes into the site URL and the agent's commands: one narrow form.
  if (!isInstallPath(path)) return std::nullopt;
  return path.front() == '/' ? std::string(path) : "/" + std::string(path);
}

std::optional<WordPressHandler::Target> WordPressHandler::openTarget(http::Context& c, std::uint64_t customerID,
                                                                     const BeforeAgent& beforeAgent) {
  auto reached = openInstallTarget(c, customerID, beforeAgent);
  if (!reached) return std::nullopt;
  Target t{std::move(reached->l), std::move(reached->agent), {}};
  t.common = {t.site().LinuxUsername, installDocumentRoot(t.l.rec, t.site()), t.l.rec.WPPath};
  RequestScope::release();
  return t;
}

}  // namespace hd::handlers
