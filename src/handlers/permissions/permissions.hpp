// What the signed-in user may do (GET "/api/v1/my/permissions"): the 28 fixed permission keys
// of the package behind its active subscription, the permission keys that enabled extensions
// declare (as that package grants them), the package's PHP versions and its limits beside
// the current usage. The panel shows or hides features by it; the routes that act check
// permissions and quotas themselves.
//
// An administrator gets every key but ssh_access; anyone without a customer profile or an
// active subscription (resellers among them) gets every key false and empty limits. Only a
// request without claims is refused; failed reads degrade to those answers or to zeros.
#pragma once
#include <map>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

// The 28 fixed keys: the first 27 true and ssh_access false / all false.
boost::json::object allPermissionsTrue();
boost::json::object allPermissionsFalse();

// Adds the "package_key" of every enabled extension's manifest that is not already in
// `perms`: true without package permissions (the administrator), else the package's value
// for the key, else the manifest's "default". A failed read adds nothing.
void mergeInstalledExtensionPerms(db::Session& db, boost::json::object& perms,
                                  const std::optional<std::map<std::string, bool>>& packagePerms);

class PermissionsHandler {
 public:
  explicit PermissionsHandler(db::DB db) : db_(std::move(db)) {}

  void MyPermissions(http::Context& c);

 private:
  db::DB db_;
};

}  // namespace hd::handlers
