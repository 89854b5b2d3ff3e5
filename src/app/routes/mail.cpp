// Routes of the area "Mail hosting": EmailHandler, DKIMHandler, SpamSettingsHandler,
// MailConfigHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

void registerMailRoutes(const RouteTable& t, const Wiring& w) {
  using handlers::EmailHandler;

  auto email = t.customerGroup("/email");
  email.GET("/mailboxes", HD_TWIN(w.email, EmailHandler, ListMailboxes));
  email.POST("/mailboxes", HD_TWIN(w.email, EmailHandler, CreateMailbox));
  email.PUT("/mailboxes/:id", HD_TWIN(w.email, EmailHandler, UpdateMailbox));
  email.DELETE("/mailboxes/:id", HD_TWIN(w.email, EmailHandler, DeleteMailbox));
  email.PUT("/mailboxes/:id/password", HD_TWIN(w.email, EmailHandler, ChangeMailboxPassword));
  email.POST("/mailboxes/:id/migrate", HD_TWIN(w.email, EmailHandler, MigrateMailbox));
  email.GET("/migrate-status/:jobId", HD_TWIN(w.email, EmailHandler, MigrateMailboxStatus));
  email.GET("/mailboxes/:id/autoresponder", HD_TWIN(w.email, EmailHandler, GetAutoresponder));
  email.PUT("/mailboxes/:id/autoresponder", HD_TWIN(w.email, EmailHandler, SetAutoresponder));

  t.group("/reseller", Chain::Reseller).GET("/email/mailboxes", HD_ROUTE(w.email, EmailHandler, ResellerListMailboxes));
}

}  // namespace hd::app
