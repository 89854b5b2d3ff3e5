// Routes of the area "Databases and single sign-on": DatabaseHandler, PhpMyAdminHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

// Registers the database and database user routes as twins for customers and administrators, then
// the administrator maintenance routes, the reseller list and the single sign-on routes. Sign-on
// is split in two: a token is requested through a customer group, and the browser then opens a
// public redirect path that asks for no login.
void registerDatabaseRoutes(const RouteTable& t, const Wiring& w) {
  using handlers::DatabaseHandler;
  using handlers::PhpMyAdminHandler;

  auto dbs = t.customerGroup("/databases");
  dbs.GET("", HD_TWIN(w.database, DatabaseHandler, List));
  dbs.POST("", HD_TWIN(w.database, DatabaseHandler, Create));
  dbs.GET("/:id", HD_TWIN(w.database, DatabaseHandler, Get));
  dbs.DELETE("/:id", HD_TWIN(w.database, DatabaseHandler, Delete));
  dbs.POST("/:id/reset-password", HD_TWIN(w.database, DatabaseHandler, ResetPassword));
  // Lies under the database path but belongs to the sign-on handler, and is added with HD_SHARED
  // where its neighbours use HD_TWIN.
  dbs.POST("/:id/phpmyadmin-token", HD_SHARED(w.phpMyAdmin, PhpMyAdminHandler, GetSSOToken));
  dbs.GET("/:id/users", HD_TWIN(w.database, DatabaseHandler, ListDBUsers));
  dbs.POST("/:id/users", HD_TWIN(w.database, DatabaseHandler, CreateDBUser));
  // Two ids are in play: ":id" is the database and ":uid" the user within it.
  dbs.PUT("/:id/users/:uid", HD_TWIN(w.database, DatabaseHandler, UpdateDBUserGrants));
  dbs.DELETE("/:id/users/:uid", HD_TWIN(w.database, DatabaseHandler, DeleteDBUser));
  dbs.POST("/:id/users/:uid/password", HD_TWIN(w.database, DatabaseHandler, ResetDBUserPassword));

  auto admin = t.group("/admin/databases", Chain::Admin);
  admin.GET("/orphaned", HD_ROUTE(w.database, DatabaseHandler, AdminOrphanedDatabases));
  admin.POST("/sync", HD_ROUTE(w.database, DatabaseHandler, AdminSyncDatabases));
  admin.POST("/discover", HD_ROUTE(w.database, DatabaseHandler, AdminDiscoverDatabases));

  t.group("/reseller", Chain::Reseller).GET("/databases", HD_ROUTE(w.database, DatabaseHandler, ResellerList));

  // The other mailbox routes are in mail.cpp; this one is here because the sign-on handler serves
  // it.
  t.customerGroup("/email").POST("/mailboxes/:id/webmail-token",
                                 HD_SHARED(w.phpMyAdmin, PhpMyAdminHandler, GetWebmailSSOToken));

  // Opened by the browser (or phpMyAdmin) without credentials.
  auto pub = t.group("", Chain::Public);
  // Has the same shape as the customer route GET "/databases/:id", which is registered earlier. It
  // relies on the literal segment winning over the parameter; otherwise "phpmyadmin-redirect"
  // would be taken for a database id behind a login.
  pub.GET("/databases/phpmyadmin-redirect", HD_ROUTE(w.phpMyAdmin, PhpMyAdminHandler, PhpMyAdminRedirect));
  pub.GET("/databases/phpmyadmin-sso-cleanup", HD_ROUTE(w.phpMyAdmin, PhpMyAdminHandler, PhpMyAdminSSOCleanup));
  pub.GET("/email/webmail-redirect", HD_ROUTE(w.phpMyAdmin, PhpMyAdminHandler, WebmailRedirect));
}

}  // namespace hd::app
