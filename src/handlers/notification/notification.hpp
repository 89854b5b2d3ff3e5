// NotificationHandler: the administrators' API over the notifier's data under
// "/api/v1/admin/notifications": who is mailed per event (notification_settings), the
// stored templates (edit, reset to the built-in "de"/"en" text), a test mail, the send log
// and the "smtp_" panel settings. The rows are seeded by Notifier::SeedDefaults; nothing
// here creates or deletes them.
//
// Failures answer {"data": null, "error": <text>, "message": ""}. The settings array is
// bound whole before any element is applied; elements are then applied in order without a
// transaction. The log answers a PaginatedResponse as the whole body; its search is a
// literal, case-insensitive substring of recipient, event key or subject. The SMTP
// password is stored sealed and answered as "********"; the mask posted back keeps it.
#pragma once
#include <memory>

#include "core/crypto.hpp"
#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::services {
class Notifier;
}

namespace hd::handlers {

class NotificationHandler {
 public:
  NotificationHandler(db::DB db, std::shared_ptr<services::Notifier> notifier, crypto::Key encKey)
      : db_(std::move(db)), notifier_(std::move(notifier)), encKey_(std::move(encKey)) {}

  void ListSettings(http::Context& c);
  void UpdateSettings(http::Context& c);
  void ListTemplates(http::Context& c);
  void UpdateTemplate(http::Context& c);
  void ResetTemplate(http::Context& c);
  void SendTest(http::Context& c);
  void ListLog(http::Context& c);
  void GetSMTP(http::Context& c);
  void UpdateSMTP(http::Context& c);

 private:
  db::DB db_;
  std::shared_ptr<services::Notifier> notifier_;  // null: test mails fail
  crypto::Key encKey_;
};

}  // namespace hd::handlers
