// EventEmitter: the one door through which operations raise events.
//
//   events_->Notify("password_changed", 0, "de", {{"user_id", "7"}});          // mail
//   events_->EmitWebhook("site.created", userID, {{"site_id", id}, {"domain", d}});  // webhooks
//
// Both return at once: Notify submits one task to backgroundPool() and does nothing else
// on the caller's thread; EmitWebhook hands over to WebhookService::Emit, which does the
// same. The values belong to the task from then on. A refused submit drops the event with
// a WARN line; the task logs every failure. The raising operation never waits for mail or
// webhook delivery and never learns its outcome.
//
// The Notify task: nothing when "notifications_enabled" is exactly "false"; WARN and
// nothing without a "notification_settings" row for the event; adds the branding values
// (panel_name, panel_url, panel_logo_url, panel_logo_html) unless the caller gave
// "panel_name"; recipients in this order, not de-duplicated: "admin_email" (notify_admin),
// the customer's login user (notify_customer; that user's language then replaces the one
// given), the login user of the customer's reseller (notify_reseller); then Notifier::Send.
//
// The router's emitter is made by NewEventEmitter, which also fills the process-wide
// notifier slot (services/notifier_slot.hpp). Background code builds a short-lived emitter
// over that slot without webhooks, and only when the slot is set:
//
//   if (auto n = currentNotifier()) EventEmitter(db, nullptr, n).Notify(...);
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "db/db.hpp"
#include "services/notifier.hpp"
#include "services/webhooks.hpp"

namespace hd::services {

class EventEmitter {
 public:
  EventEmitter(db::DB db, std::shared_ptr<WebhookService> webhooks, std::shared_ptr<Notifier> notifier)
      : db_(std::move(db)), webhooks_(std::move(webhooks)), notifier_(std::move(notifier)) {}

  // Nothing without a notifier.
  void Notify(std::string eventKey, std::uint64_t customerID, std::string lang, NotifyValues values) const;
  // Nothing without a webhook service.
  void EmitWebhook(std::string event, std::uint64_t userID, boost::json::object data) const;

  // The body of Notify's task, on the caller's thread.
  static void notify(db::DB& db, Notifier& notifier, const std::string& eventKey, std::uint64_t customerID,
                     std::string lang, NotifyValues values);

 private:
  db::DB db_;
  std::shared_ptr<WebhookService> webhooks_;
  std::shared_ptr<Notifier> notifier_;
};

// Makes the router's emitter and stores `notifier` in the process-wide slot.
std::shared_ptr<EventEmitter> NewEventEmitter(db::DB db, std::shared_ptr<WebhookService> webhooks,
                                              std::shared_ptr<Notifier> notifier);

}  // namespace hd::services
