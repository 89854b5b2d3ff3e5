// Routes of the area "Mail hosting": EmailHandler, DKIMHandler, SpamSettingsHandler,
// MailConfigHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

// Registers mailboxes, forwarders, catch-alls, spam settings and DKIM as twin routes, so each line
// serves customers and administrators. The mail server's configuration and queue are open to
// administrators only, and resellers can merely list mailboxes and forwarders. One EmailHandler
// object serves both the twin and the reseller routes.
void registerMailRoutes(const RouteTable& t, const Wiring& w) {
  using handlers::EmailHandler;

  auto email = t.customerGroup("/email");
  email.GET("/mailboxes", HD_TWIN(w.email, EmailHandler, ListMailboxes));
  email.POST("/mailboxes", HD_TWIN(w.email, EmailHandler, CreateMailbox));
  email.PUT("/mailboxes/:id", HD_TWIN(w.email, EmailHandler, UpdateMailbox));
  email.DELETE("/mailboxes/:id", HD_TWIN(w.email, EmailHandler, DeleteMailbox));
  email.PUT("/mailboxes/:id/password", HD_TWIN(w.email, EmailHandler, ChangeMailboxPassword));
  email.POST("/mailboxes/:id/migrate", HD_TWIN(w.email, EmailHandler, MigrateMailbox));
  // Looks up a migration by its job id, which is why the path stands beside "/mailboxes/:id" and
  // not below it.
  email.GET("/migrate-status/:jobId", HD_TWIN(w.email, EmailHandler, MigrateMailboxStatus));
  email.GET("/mailboxes/:id/autoresponder", HD_TWIN(w.email, EmailHandler, GetAutoresponder));
  email.PUT("/mailboxes/:id/autoresponder", HD_TWIN(w.email, EmailHandler, SetAutoresponder));
  // Forwarders and catch-alls have no PUT route, so an edit is a delete followed by a create.
  email.GET("/forwarders", HD_TWIN(w.email, EmailHandler, ListForwarders));
  email.POST("/forwarders", HD_TWIN(w.email, EmailHandler, CreateForwarder));
  email.DELETE("/forwarders/:id", HD_TWIN(w.email, EmailHandler, DeleteForwarder));
  email.GET("/catchalls", HD_TWIN(w.email, EmailHandler, ListCatchAll));
  email.POST("/catchalls", HD_TWIN(w.email, EmailHandler, CreateCatchAll));
  email.DELETE("/catchalls/:id", HD_TWIN(w.email, EmailHandler, DeleteCatchAll));

  using handlers::SpamSettingsHandler;
  // Spam settings have no id of their own in the path; reading, updating and deleting all address
  // them through the domain they belong to.
  email.GET("/spam-settings/:domain_id", HD_TWIN(w.spamSettings, SpamSettingsHandler, Get));
  email.PUT("/spam-settings/:domain_id", HD_TWIN(w.spamSettings, SpamSettingsHandler, Update));
  email.DELETE("/spam-settings/:domain_id", HD_TWIN(w.spamSettings, SpamSettingsHandler, Delete));

  using handlers::DKIMHandler;
  // Extends the "/domains" prefix that domains.cpp also uses. The id is a domain's, under the same
  // parameter name as there.
  auto domains = t.customerGroup("/domains");
  domains.GET("/:id/dkim/records", HD_TWIN(w.dkim, DKIMHandler, GetDKIMRecords));
  domains.POST("/:id/dkim/generate", HD_TWIN(w.dkim, DKIMHandler, GenerateDKIM));

  using handlers::MailConfigHandler;
  auto admin = t.group("/admin", Chain::Admin);
  admin.GET("/mail-config", HD_ROUTE(w.mailConfig, MailConfigHandler, GetConfig));
  admin.PUT("/mail-config", HD_ROUTE(w.mailConfig, MailConfigHandler, UpdateConfig));
  admin.GET("/mail-queue", HD_ROUTE(w.mailConfig, MailConfigHandler, GetQueue));
  admin.POST("/mail-queue/flush", HD_ROUTE(w.mailConfig, MailConfigHandler, FlushQueue));
  admin.DELETE("/mail-queue/:id", HD_ROUTE(w.mailConfig, MailConfigHandler, DeleteQueueEntry));
  // Differs from the route above only by the missing id: DELETE "/mail-queue/7" reaches
  // DeleteQueueEntry, DELETE "/mail-queue" reaches DeleteAllQueue. A client that loses the id
  // therefore addresses the whole queue.
  admin.DELETE("/mail-queue", HD_ROUTE(w.mailConfig, MailConfigHandler, DeleteAllQueue));

  auto reseller = t.group("/reseller", Chain::Reseller);
  reseller.GET("/email/mailboxes", HD_ROUTE(w.email, EmailHandler, ResellerListMailboxes));
  reseller.GET("/email/forwarders", HD_ROUTE(w.email, EmailHandler, ResellerListForwarders));
}

}  // namespace hd::app
