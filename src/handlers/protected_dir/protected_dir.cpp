#include "handlers/protected_dir/protected_dir.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "handlers/common/customer_id.hpp"
#include "handlers/common/site_texts.hpp"
#include "handlers/common/site_record_list.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/sites.hpp"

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
  std::optional<std::vector<protectedDirUser>> Users;
};
HD_BINDING(protectedDirCreateRequest, (CustomerID, "customer_id", ""), (SiteID, "site_id", "required"),
           (Path, "path", "required"), (Realm, "realm", "required"), (Users, "users", "required,dive"))

namespace {

namespace json = boost::json;

void protectedDirInternal(http::Context& c) {
  http::Failure(c, 500, "internal server error", "An unexpected error occurred");
}

std::optional<std::uint64_t> protectedDirCustomer(http::Context& c, db::DB& db) {
  if (!http::GetClaims(c)) {
    http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    return std::nullopt;
  }
  return resolveCustomerID(c, db);
}

json::object protectedDirListItem(const models::ProtectedDir& d, std::string_view customerName,
                                  std::string_view domain) {
  json::object o;
  o.reserve(10);
  o["id"] = d.ID;
  o["customer_id"] = d.CustomerID;
  o["customer_name"] = customerName;
  o["site_id"] = d.SiteID;
  o["domain"] = domain;
  o["path"] = d.Path;
  o["realm"] = d.Realm;
  o["active"] = d.Active;
  o["created_at"] = formatRFC3339UTC(d.CreatedAt);
  o["updated_at"] = formatRFC3339UTC(d.UpdatedAt);
  return o;
}

}  // namespace

void ProtectedDirHandler::AdminList(http::Context& c) { list(c, std::nullopt); }

void ProtectedDirHandler::CustomerList(http::Context& c) {
  auto customerID = protectedDirCustomer(c, db_);
  if (!customerID) return;
  list(c, *customerID);
}

void ProtectedDirHandler::list(http::Context& c, std::optional<std::uint64_t> customerID) {
  static const SiteRecordList spec{"protected_dirs", {"protected_dirs.path", "protected_dirs.realm"}, {"sites.domain"},
                                   protectedDirSortColumns, "protected dirs"};
  listSiteRecords<models::ProtectedDir>(c, db_, customerID, spec, protectedDirListItem, protectedDirInternal);
}

void ProtectedDirHandler::AdminCreate(http::Context& c) {
  protectedDirCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  if (req.CustomerID == 0) return http::Failure(c, 400, "customer_id required", "Bitte einen Kunden auswählen");
  createProtectedDir(c, req.CustomerID, req);
}

void ProtectedDirHandler::CustomerCreate(http::Context& c) {
  auto customerID = protectedDirCustomer(c, db_);
  if (!customerID) return;
  protectedDirCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  createProtectedDir(c, *customerID, req);
}

void ProtectedDirHandler::createProtectedDir(http::Context& c, std::uint64_t customerID,
                                             const protectedDirCreateRequest& req) {
  // These texts go into the web-server configuration and the password file.
  if (!isSafeSitePath(req.Path, false)) return http::Failure(c, 400, "invalid path", "Ungültige Anfrage");
  if (!isSafeRealm(req.Realm)) return http::Failure(c, 400, "invalid realm", "Ungültige Anfrage");
  const auto& users = *req.Users;
  for (const auto& u : users)
    if (!isSafeHtpasswdUser(u.Username)) return http::Failure(c, 400, "invalid username", "Ungültige Anfrage");
  if (!quotaCheck(c, db_, customerID, "perm_manage_htpasswd", "")) return;
  auto site = db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", req.SiteID, customerID));
  if (!site) {
    if (site.error().kind == db::kNotFound)
      return http::Failure(c, 404, "site not found", "Website nicht gefunden");
    log::error("failed to load site for protected dir", {{"error", site.error()}});
    return protectedDirInternal(c);
  }
  if (site->ServerID != 0) {
    auto client = agentForServerID(c, resolver_.get(), site->ServerID);
    if (!client) return;
    agent::CreateHtpasswdRequest body;
    body.Username = site->LinuxUsername;
    body.Domain = site->Domain;
    body.Path = req.Path;
    body.Realm = req.Realm;
    body.Users.reserve(users.size());
    for (const auto& u : users) body.Users.push_back({u.Username, u.Password});
    if (auto st = client->CreateHtpasswd(c.Request().cancel, body); !st) {
      log::error("agent CreateHtpasswd failed", {{"error", st.error()}, {"site_id", site->ID}});
      return http::Failure(c, 502, st.error().msg, "Agent konnte den Verzeichnisschutz nicht einrichten");
    }
  }
  models::ProtectedDir dir;
  dir.SubscriptionID = site->SubscriptionID != 0 ? site->SubscriptionID : getSubscriptionIDForCustomer(db_, customerID);
  dir.CustomerID = customerID;
  dir.SiteID = site->ID;
  dir.Path = req.Path;
  dir.Realm = req.Realm;
  dir.Active = true;
  if (auto st = db_.insert(dir); !st) {
    log::error("failed to create protected dir record", {{"error", st.error()}});
    return protectedDirInternal(c);
  }
  log::info("protected directory created", {{"id", dir.ID}, {"site_id", dir.SiteID}, {"path", dir.Path}});
  http::Success(c, 201, protectedDirListItem(dir, "", site->Domain), "Verzeichnisschutz erfolgreich eingerichtet");
}

void ProtectedDirHandler::AdminDelete(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  deleteProtectedDir(c, *id, std::nullopt);
}

void ProtectedDirHandler::CustomerDelete(http::Context& c) {
  auto customerID = protectedDirCustomer(c, db_);
  if (!customerID) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  deleteProtectedDir(c, *id, *customerID);
}

void ProtectedDirHandler::deleteProtectedDir(http::Context& c, std::uint64_t id,
                                             std::optional<std::uint64_t> customerID) {
  auto dir = customerID ? db_.first<models::ProtectedDir>(db::where("id = $1 AND customer_id = $2", id, *customerID))
                        : db_.find<models::ProtectedDir>(id);
  if (!dir) {
    if (dir.error().kind == db::kNotFound)
      return http::Failure(c, 404, "protected directory not found", "Verzeichnisschutz nicht gefunden");
    log::error("failed to fetch protected dir for deletion", {{"error", dir.error()}, {"id", id}});
    return protectedDirInternal(c);
  }
  auto site = db_.find<models::Site>(dir->SiteID);
  if (!site && site.error().kind != db::kNotFound) {
    log::error("failed to load site for protected dir deletion", {{"error", site.error()}, {"site_id", dir->SiteID}});
    return protectedDirInternal(c);
  }
  // Without its site there is no virtual host left to change: the row alone goes.
  if (site && site->ServerID != 0) {
    auto client = agentForServerID(c, resolver_.get(), site->ServerID);
    if (!client) return;
    if (auto st = client->DeleteHtpasswd(c.Request().cancel, site->LinuxUsername, dir->Path); !st) {
      log::error("agent DeleteHtpasswd failed", {{"error", st.error()}, {"id", dir->ID}});
      return http::Failure(c, 502, st.error().msg, "Agent konnte den Verzeichnisschutz nicht entfernen");
    }
  }
  if (auto st = db_.remove<models::ProtectedDir>(dir->ID); !st) {
    log::error("failed to delete protected dir record", {{"error", st.error()}, {"id", dir->ID}});
    return protectedDirInternal(c);
  }
  log::info("protected directory deleted", {{"id", dir->ID}});
  http::Success(c, 200, nullptr, "Verzeichnisschutz erfolgreich entfernt");
}

}  // namespace hd::handlers
