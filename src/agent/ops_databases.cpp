/*
 * Turns database, phpMyAdmin and FTP operations into HTTP requests to the agent. Most methods fill
 * a path template, build a JSON body and hand both to ops::exec or ops::fetch; a path that failed
 * to expand travels along as an error and is returned there before anything is sent. The dump
 * imports go another way: importDumpFrom assembles a multipart request itself, sends it through
 * the client and judges the status.
 */
#include "agent/ops_databases.hpp"

#include "agent/ops_call.hpp"
#include "agent/ops_multipart.hpp"

namespace hd::agent {

using ops::Object;
using ops::path;

// The cast has no run-time check: it is valid only when this object is the base part of a Client,
// and undefined behaviour on a DatabaseOperations that stands alone.
const Client& DatabaseOperations::self() const { return static_cast<const Client&>(*this); }

Result<std::vector<std::string>> DatabaseOperations::ListDatabases(const CancelToken& c) const {
  // Null or missing "data" decodes to an empty vector, so the caller can't tell it from an agent
  // that has no databases.
  return ops::fetch<std::vector<std::string>>(self(), c, "GET", path("/api/v1/databases"));
}

Status DatabaseOperations::CreateDatabase(const CancelToken& c, const CreateDatabaseRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/databases"), req);
}

Status DatabaseOperations::DeleteDatabase(const CancelToken& c, std::string_view database,
                                          std::string_view user) const {
  // The database is escaped into the path while the user goes in the body of the DELETE: "shop"
  // and "shop_rw" give DELETE /api/v1/databases/shop with {"db_user":"shop_rw"}.
  return ops::exec(self(), c, "DELETE", path("/api/v1/databases/{db}", {database}),
                   DeleteDatabaseRequest{std::string(user)});
}

Status DatabaseOperations::ChangeDatabasePassword(const CancelToken& c, std::string_view database,
                                                  std::string_view user, std::string_view password) const {
  return ops::exec(self(), c, "PUT", path("/api/v1/databases/{db}/password", {database}),
                   Object{{"db_user", user}, {"db_password", password}});
}

Result<std::vector<DBUser>> DatabaseOperations::ListDBUsers(const CancelToken& c, std::string_view database) const {
  return ops::fetch<std::vector<DBUser>>(self(), c, "GET", path("/api/v1/databases/{db}/users", {database}));
}

Status DatabaseOperations::CreateDBUser(const CancelToken& c, std::string_view database, std::string_view username,
                                        std::string_view password, std::string_view host,
                                        const std::vector<std::string>& grants) const {
  // Filled by position, in the order the record declares its members. The first three are all
  // strings, so a swap would still compile.
  CreateDBUserRequest req{std::string(username), std::string(password), std::string(host), grants};
  return ops::exec(self(), c, "POST", path("/api/v1/databases/{db}/users", {database}), req);
}

Status DatabaseOperations::UpdateDBUserGrants(const CancelToken& c, std::string_view database,
                                              std::string_view username, std::string_view host,
                                              const std::vector<std::string>& grants) const {
  UpdateDBUserGrantsRequest req{std::string(host), grants};
  // Placeholders are filled left to right: "shop" and "ann" give /api/v1/databases/shop/users/ann.
  // The host stays in the body.
  return ops::exec(self(), c, "PUT", path("/api/v1/databases/{db}/users/{user}", {database, username}), req);
}

Status DatabaseOperations::DeleteDBUser(const CancelToken& c, std::string_view database, std::string_view username,
                                        std::string_view host) const {
  // The host travels as a query, giving for instance .../users/ann?host=localhost. path() appends
  // the query as it stands, so its encoding has to be finished by form().
  return ops::exec(self(), c, "DELETE",
                   path("/api/v1/databases/{db}/users/{user}", {database, username}, Query().add("host", host).form()));
}

Status DatabaseOperations::ResetDBUserPassword(const CancelToken& c, std::string_view database,
                                               std::string_view username, std::string_view host,
                                               std::string_view password) const {
  ResetDBUserPasswordRequest req{std::string(host), std::string(password)};
  return ops::exec(self(), c, "POST", path("/api/v1/databases/{db}/users/{user}/password", {database, username}), req);
}

Result<PhpMyAdminSSOUser> DatabaseOperations::CreatePhpMyAdminSSOUser(const CancelToken& c,
                                                                      std::string_view database) const {
  // The Username in the answer is the value DeletePhpMyAdminSSOUser takes to remove this login
  // again.
  return ops::fetch<PhpMyAdminSSOUser>(self(), c, "POST", path("/api/v1/databases/phpmyadmin-sso-user"),
                                       Object{{"db_name", database}});
}

Status DatabaseOperations::DeletePhpMyAdminSSOUser(const CancelToken& c, std::string_view username) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/databases/phpmyadmin-sso-user/{user}", {username}));
}

Status DatabaseOperations::WriteSignonToken(const CancelToken& c, std::string_view token, std::string_view data) const {
  return ops::exec(self(), c, "POST", path("/api/v1/databases/phpmyadmin-signon-token"),
                   Object{{"token", token}, {"data", data}});
}

Status DatabaseOperations::ImportDatabaseViaSSH(const CancelToken& c, const ImportDatabaseViaSSHRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/databases/import-ssh"), req);
}

namespace {

// Shared end of both ImportDatabaseDump overloads, which differ only in where the gzip stream gets
// its bytes. It takes over `gz` and moves it into the request, so the source serves one attempt.
Status importDumpFrom(const Client& client, const CancelToken& c, std::string_view database, DataSource gz) {
  auto p = path("/api/v1/databases/{db}/import", {database});
  if (!p) return failWrap("agent: build import request", p.error());
  auto boundary = multipart::newBoundary();
  if (!boundary) return failWrap("agent: build import request", boundary.error());
  Request r;
  r.method = "POST";
  r.path = std::move(*p);
  r.timeout = TimeoutClass::Long;
  // The same boundary has to stand in this header, in the part header and in the closing line;
  // with a different one the receiver could not find the part.
  r.headers.emplace_back("Content-Type", multipart::contentType(*boundary));
  // The three pieces are sent in this order, with the compressed dump between the part header and
  // the closing boundary. For the database "shop" the file is named "shop.sql.gz".
  r.bodyReader = multipart::chain(multipart::fileHeader(*boundary, "file", std::string(database) + ".sql.gz", true),
                                  std::move(gz), multipart::closing(*boundary));
  auto res = client.send(c, std::move(r));
  if (!res) {
    // Separates a request that could not be built from one that failed on its way, so the message
    // names the right stage.
    if (res.error().is(kBuildFailed)) return failWrap("agent: build import request", res.error());
    return failWrap("agent: database import request", res.error());
  }
  // An HTTP error is still a successful send, so the status is judged here: 204 passes, while 302
  // or 500 fails with an excerpt of the answer.
  int status = (*res)->status();
  if (status >= 200 && status <= 299) return ok();
  return failf("agent: database import returned HTTP {}: {}", status, errorExcerpt(**res));
}

}  // namespace

Status DatabaseOperations::ImportDatabaseDump(const CancelToken& c, std::string_view database,
                                              std::string_view dump) const {
  // `dump` is only a view, so the caller's text must stay alive and unchanged until this returns.
  return importDumpFrom(self(), c, database, multipart::gzipOf(dump));
}

Status DatabaseOperations::ImportDatabaseDump(const CancelToken& c, std::string_view database, int dumpFd) const {
  // Compression is applied here too, so the file must hold plain SQL; a .gz file would be
  // compressed twice.
  return importDumpFrom(self(), c, database, multipart::gzipOfSource(multipart::fileSource(dumpFd)));
}

Status DatabaseOperations::CreateFTPAccount(const CancelToken& c, const CreateFTPAccountRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/ftp/accounts"), req);
}

Status DatabaseOperations::DeleteFTPAccount(const CancelToken& c, std::string_view username) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/ftp/accounts/{user}", {username}));
}

Status DatabaseOperations::ChangeFTPPassword(const CancelToken& c, std::string_view username,
                                             std::string_view password) const {
  // The account is named by the path alone; the body holds just the new password.
  return ops::exec(self(), c, "PUT", path("/api/v1/ftp/accounts/{user}/password", {username}),
                   ChangeFTPPasswordRequest{std::string(password)});
}

}  // namespace hd::agent
