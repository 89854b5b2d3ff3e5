// Panel events for the running extensions. Code that carries out an event calls `Fire`
// after its own work has succeeded; the call returns at once (each subscribed extension
// gets one background POST "/hooks/<name>", 5 s limit, failures only logged) and never
// changes the caller's answer. Before the start-up installed the receiver (the extension
// registry, see extensions/hooks.hpp), a hook is dropped.
//
// The hooks and their payloads (numbers as JSON numbers, the rest strings):
//   "on_login"            user_id, email, role, ip        password login issuing the token
//   "on_customer_created" customer_id, email              after the customer's row was written
//   "on_customer_deleted" customer_id, email              after the deletion job removed the records
//   "on_site_created"     site_id, domain, customer_id, document_root, linux_username
//   "on_site_deleted"     site_id, domain, customer_id, linux_username
//   "on_domain_changed"   site_id, site_domain, changed_domain, action, linux_username
//                         (action: "delete", "alias-delete", "subdomain-create",
//                         "subdomain-delete", "prestashop-install")
//   "on_mailbox_created"  mailbox_id, email, customer_id
//   "on_backup_completed" job_id, customer_id (null without a customer), snapshot_id, size_bytes
//
//   services::Fire(services::kOnLogin, {{"user_id", id}, {"email", email}, {"role", role}, {"ip", ip}});
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace hd::services {

inline constexpr std::string_view kOnLogin = "on_login";
inline constexpr std::string_view kOnCustomerCreated = "on_customer_created";
inline constexpr std::string_view kOnCustomerDeleted = "on_customer_deleted";
inline constexpr std::string_view kOnSiteCreated = "on_site_created";
inline constexpr std::string_view kOnSiteDeleted = "on_site_deleted";
inline constexpr std::string_view kOnDomainChanged = "on_domain_changed";
inline constexpr std::string_view kOnMailboxCreated = "on_mailbox_created";
inline constexpr std::string_view kOnBackupCompleted = "on_backup_completed";

// Delivers one hook with its encoded body to whoever subscribed to it.
using HookReceiver = std::function<void(std::string_view hook, std::shared_ptr<const std::string> body)>;

// The payload is encoded once (keys sorted) and shared read-only by the deliveries.
void Fire(std::string_view hook, const boost::json::object& payload);

// Makes `r` the receiver of `Fire` (null: hooks are dropped again).
void SetHookReceiver(std::shared_ptr<const HookReceiver> r);

}  // namespace hd::services
