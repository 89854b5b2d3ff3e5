/*
 * Supplies what the shared twin routes need to know about protected directories: how a create
 * request is bound, checked and sent to the agent, what of it is stored, and how a row is listed
 * and removed. All steps are static and keep no state between requests. The check has to pass
 * before the agent and record steps, which copy path and realm unchanged and read the users
 * without testing that the list is there. Since the record takes only path and realm, removal
 * works from the site's Linux user and the stored path alone.
 */
#include "handlers/protected_dir/protected_dir.hpp"

#include <boost/json/object.hpp>

#include "handlers/common/site_record_steps.hpp"
#include "handlers/common/site_texts.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/quota_check.hpp"

namespace hd::handlers {

struct protectedDirUser {
  std::string Username;
  std::string Password;
};
HD_BINDING(protectedDirUser, (Username, "username", "required"), (Password, "password", "required"))

struct protectedDirCreateRequest {
  std::uint64_t CustomerID = 0;
  std::uint64_t SiteID = 0;
  std::string Path;
  std::string Realm;
  // Optional keeps a missing list apart from an empty one. "required" refuses the missing one,
  // which is why the steps below may dereference it, and "dive" applies the rules of each user.
  std::optional<std::vector<protectedDirUser>> Users;
};
HD_BINDING(protectedDirCreateRequest, (CustomerID, "customer_id", ""), (SiteID, "site_id", "required"),
           (Path, "path", "required"), (Realm, "realm", "required"), (Users, "users", "required,dive"))

struct ProtectedDirArea : SiteRecordSteps<ProtectedDirArea, models::ProtectedDir, protectedDirCreateRequest> {
  static constexpr bool kSiteSubscription = true;
  static constexpr SiteRecordTexts texts{"protected dir", "protected directory", "Htpasswd", "den Verzeichnisschutz",
                                         "Verzeichnisschutz"};

  static void fields(boost::json::object& o, const Record& d) {
    o["path"] = d.Path;
    o["realm"] = d.Realm;
  }

  static const SiteRecordList& listTable() {
    // Built on the first call and then shared, so it does not depend on the order in which static
    // objects of other source files are set up.
    static const SiteRecordList list{"protected_dirs", {"protected_dirs.path", "protected_dirs.realm"}, {"sites.domain"},
                                     protectedDirSortColumns, "protected dirs"};
    return list;
  }

  // These texts go into the web-server configuration and the password file. The path is
  // relative to the document root, as the agent takes it: it is sent as given.
  static bool check(http::Context& c, db::DB& db, std::uint64_t customerID, const Request& req) {
    std::string_view refusal;
    if (!isPlainDocRootDir(req.Path)) refusal = "invalid path";
    else if (!isSafeRealm(req.Realm)) refusal = "invalid realm";
    else
      for (const auto& u : *req.Users) {
        // The first fault ends the loop and is the one answered: with a good first user and a bad
        // password in the second, the answer is "invalid password" and a third user is not looked
        // at.
        if (!isSafeHtpasswdUser(u.Username)) refusal = "invalid username";
        else if (!isSafeHtpasswdPassword(u.Password)) refusal = "invalid password";
        if (!refusal.empty()) break;
      }
    if (!refusal.empty()) {
      http::Failure(c, 400, refusal, "Ungültige Anfrage");
      return false;
    }
    // Asked last, so malformed texts are refused without a database read. No subscription is
    // named, so the gate tests the customer's active one with the lowest id.
    return quotaCheck(c, db, customerID, "perm_manage_htpasswd", "");
  }

  static void fill(Record& dir, const Request& req) {
    dir.Path = req.Path;
    dir.Realm = req.Realm;
  }

  // User names and passwords go to the agent only.
  static Status createOnAgent(const agent::Client& client, const CancelToken& cancel, const models::Site& site,
                              const Request& req) {
    agent::CreateHtpasswdRequest body;
    // This is the Linux user that owns the site; the logins for the directory go into Users below.
    body.Username = site.LinuxUsername;
    body.Domain = site.Domain;
    body.Path = req.Path;
    body.Realm = req.Realm;
    body.Users.reserve(req.Users->size());
    for (const auto& u : *req.Users) body.Users.push_back({u.Username, u.Password});
    return client.CreateHtpasswd(cancel, body);
  }

  static void logCreated(const Record& dir) {
    log::info("protected directory created", {{"id", dir.ID}, {"site_id", dir.SiteID}, {"path", dir.Path}});
  }

  static Status deleteOnAgent(const agent::Client& client, const CancelToken& cancel, const models::Site& site,
                              const Record& dir) {
    // The path is the agent's key for the protection, so the row has to keep it exactly as it was
    // sent on creation.
    return client.DeleteHtpasswd(cancel, site.LinuxUsername, dir.Path);
  }
};

// The header only declares ProtectedDirArea, so the routes are instantiated here, where the type
// is complete.
template class TwinRoutes<ProtectedDirArea>;

}  // namespace hd::handlers
