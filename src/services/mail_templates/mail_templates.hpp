// The built-in notification mails: the fourteen events with their seeded recipient
// defaults, and one table of subjects and HTML bodies per language (a source file each).
// The notifier seeds them once into "email_templates"; rows there win from then on.
#pragma once
#include <array>
#include <string_view>

namespace hd::services::mailtpl {

struct EventDefault {
  std::string_view key;
  bool notifyAdmin;
  bool notifyCustomer;  // notify_reseller is seeded off for every event
};

// In seeding order.
inline constexpr std::array<EventDefault, 14> kEvents{{
    {"subscription_created", true, false},
    {"subscription_expiring", true, false},
    {"subscription_expired", true, false},
    {"subscription_suspended", true, false},
    {"disk_quota_warning", true, true},
    {"disk_quota_critical", true, true},
    {"ssl_expiring", true, true},
    {"ssl_renewed", true, false},
    {"backup_failed", false, false},
    {"password_changed", true, false},
    {"login_new_ip", true, true},
    {"failed_logins", false, false},
    {"server_disk_warning", false, false},
    {"service_down", false, false},
}};

struct Text {
  std::string_view event;
  std::string_view subject;
  std::string_view body;
};
using LanguageTable = std::array<Text, 14>;  // in the order of kEvents

const LanguageTable& de();
const LanguageTable& en();
const LanguageTable& fr();
const LanguageTable& es();
const LanguageTable& nl();
const LanguageTable& tr();
const LanguageTable& pl();
const LanguageTable& it();

}  // namespace hd::services::mailtpl
