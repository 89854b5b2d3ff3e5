/*
 * Moves mail and webhook deliveries off the thread that raises an event. Notify wraps its
 * arguments in a task for the "mail" delivery lane, and that task runs the static notify, which
 * reads the event's setting, completes the branding values, collects the recipients and makes a
 * single Send for all of them. Webhook events go to the webhook service without passing through
 * that lane.
 */
#include "services/events.hpp"

#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "services/delivery_lanes.hpp"
#include "models/accounts.hpp"
#include "services/notifier_slot.hpp"

namespace hd::services {

void EventEmitter::Notify(std::string eventKey, std::uint64_t customerID, std::string lang, NotifyValues values) const {
  if (!notifier_) return;
  // Keeps a copy because the capture below moves eventKey away, while the warning after a refused
  // submit still needs the key.
  std::string name = eventKey;
  // One lane for the mail server: a silent one holds its own deliveries only.
  bool queued = deliveryLanes().submit("mail", [db = db_, n = notifier_, eventKey = std::move(eventKey), customerID,
                                                lang = std::move(lang), values = std::move(values)]() mutable {
    try {
      notify(db, *n, eventKey, customerID, std::move(lang), std::move(values));
    } catch (const std::exception& e) {
      log::error("notification: task failed", {{"event", eventKey}, {"error", e.what()}});
    }
  });
  if (!queued) log::warn("notification: event dropped, no background worker", {{"event", name}});
}

void EventEmitter::EmitWebhook(std::string event, std::uint64_t userID, boost::json::object data) const {
  if (webhooks_) webhooks_->Emit(std::move(event), userID, std::move(data));
}

void EventEmitter::notify(db::DB& db, Notifier& notifier, const std::string& eventKey, std::uint64_t customerID,
                          std::string lang, NotifyValues values) {
  if (loadPanelSetting(db, "notifications_enabled", "") == "false") return;
  auto setting = db.first<models::NotificationSetting>(db::where("event_key = $1", eventKey));
  if (!setting) {
    log::warn("notification: no setting for event", {{"event", eventKey}});
    return;
  }

  // A caller that gives panel_name skips the branding lookup and the whole block. Otherwise a
  // panel_url or panel_logo_url from the caller survives through try_emplace, while
  // panel_logo_html is rebuilt from the resolved branding.
  if (!values.contains("panel_name")) {
    Branding b = notifier.ResolveBranding(customerID);
    values["panel_name"] = b.PanelName;
    values.try_emplace("panel_url", b.PanelURL);
    values.try_emplace("panel_logo_url", b.LogoURL);
    values["panel_logo_html"] = LogoHTML(b.LogoURL, b.PanelURL);
  }

  std::vector<std::string> recipients;
  if (setting->NotifyAdmin) {
    if (auto admin = loadPanelSetting(db, "admin_email", ""); !admin.empty()) recipients.push_back(admin);
  }
  // Customer 0 stands for no customer, so only the admin address can be a recipient then.
  if (customerID != 0 && (setting->NotifyCustomer || setting->NotifyReseller)) {
    if (auto customer = db.find<models::Customer>(customerID)) {
      if (setting->NotifyCustomer) {
        if (auto user = db.find<models::User>(customer->UserID); user && !user->Email.empty()) {
          recipients.push_back(user->Email);
          // The one Send below takes one language, so the customer's choice also applies to the
          // copies for the admin and the reseller.
          if (!user->Language.empty()) lang = user->Language;
        }
      }
      if (setting->NotifyReseller && customer->ResellerID && *customer->ResellerID != 0) {
        if (auto reseller = db.find<models::Reseller>(*customer->ResellerID)) {
          if (auto user = db.find<models::User>(reseller->UserID); user && !user->Email.empty())
            recipients.push_back(user->Email);
        }
      }
    }
  }
  if (recipients.empty()) return;
  LogContext about;
  if (customerID != 0) about.CustomerID = customerID;
  if (auto s = notifier.Send(eventKey, lang, values, recipients, about); !s)
    log::error("notification: send failed", {{"event", eventKey}, {"error", s.error()}});
}

std::shared_ptr<EventEmitter> NewEventEmitter(db::DB db, std::shared_ptr<WebhookService> webhooks,
                                              std::shared_ptr<Notifier> notifier) {
  // The slot is filled first because the next line moves `notifier` away.
  setCurrentNotifier(notifier);
  return std::make_shared<EventEmitter>(std::move(db), std::move(webhooks), std::move(notifier));
}

}  // namespace hd::services
