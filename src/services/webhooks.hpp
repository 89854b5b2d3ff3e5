// Webhook delivery: signed JSON POSTs to the endpoints of the user whose action raised an
// event ("webhook_endpoints", written by handlers/webhook/).
//
// Emit(event, userID, data) hands one task to backgroundPool() and returns; the task
// reads the user's active endpoints and hands a delivery to each that subscribes to the
// event ("*" or the exact name in its comma list) in the lane of its destination
// (services/delivery_lanes.hpp), so a hanging endpoint delays no other. A delivery POSTs
//   {"event": ..., "timestamp": "2006-01-02T15:04:05Z", "data": {...keys sorted...}}
// as compact JSON with <, > and & written as \u003c, \u003e and \u0026, with the headers
// Content-Type, User-Agent "Velmora-Hostdeck-Webhook/1.0", X-Webhook-Event and, when the
// endpoint has a secret, X-Webhook-Signature "sha256=" + hex HMAC-SHA256 of the exact body,
// keyed with the secret's 64 hex characters as text. A failed attempt (no answer, time-out,
// a status outside 2xx) is repeated once after the retry delay with the same bytes. One
// "webhook_deliveries" row keeps the last attempt (at most 4096 bytes of the answer), the
// endpoint's last_error follows it, and the endpoint keeps its newest 100 rows.
//
// Addresses: endpoints of administrators may target any address and follow redirects.
// Endpoints of everyone else may reach public addresses only, checked at every connection
// the client opens (services/http_client.hpp), never through a proxy and without
// following redirects; a refused address is recorded as status 0 with
// "request failed: destination address not allowed". The delivery log is readable by the
// endpoint's owner, so it must not become a window into the panel's internal network.
//
// Nothing reaches the raising operation: failures are logged and recorded only.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "db/db.hpp"
#include "http/ip.hpp"
#include "models/panel.hpp"
#include "services/http_client.hpp"

namespace hd::services {

struct WebhookOptions {
  std::chrono::milliseconds timeout{10'000};    // one attempt, whole exchange
  std::chrono::milliseconds retryDelay{2'000};  // before the one retry
  // Addresses that endpoints of non-administrators may reach.
  std::function<bool(const http::IPAddr&)> tenantAddresses = IsPublicAddress;
};

inline constexpr std::size_t kWebhookResponseCap = 4096;
inline constexpr std::int64_t kWebhookKeptDeliveries = 100;
inline constexpr int kWebhookAdminRedirects = 10;

class WebhookService : public std::enable_shared_from_this<WebhookService> {
 public:
  WebhookService(db::DB db, crypto::Key encKey, WebhookOptions opts = {});

  // Delivers in the background to every matching active endpoint of `userID`.
  void Emit(std::string event, std::uint64_t userID, boost::json::object data);
  // Delivers in the background to `endpoint` alone, whatever its events and active flag
  // (the test event of the endpoint routes).
  void EmitTo(models::WebhookEndpoint endpoint, std::string event, boost::json::object data);

  // The task bodies, on the caller's thread (emit's deliveries each in their lane).
  void emit(const std::string& event, std::uint64_t userID, const boost::json::object& data);
  void deliverApart(const std::string& event, const boost::json::object& data, const models::WebhookEndpoint& ep);
  void deliver(const std::string& event, const boost::json::object& data, const models::WebhookEndpoint& ep);
  models::WebhookDelivery send(const std::string& event, const std::string& body, const models::WebhookEndpoint& ep,
                               const HTTPCallOptions& call);
  void pruneDeliveries(std::uint64_t endpointID);

 private:
  HTTPCallOptions callOptionsFor(std::uint64_t ownerID);

  db::DB db_;
  crypto::Key encKey_;
  WebhookOptions opts_;
  HTTPClient client_;
};

std::shared_ptr<WebhookService> NewWebhookService(db::DB db, crypto::Key encKey, WebhookOptions opts = {});

// The lane of an endpoint's deliveries: its address's host and port, lower-cased.
std::string webhookDestination(std::string_view url);
// The owner whose deliveries share one bound of threads: the endpoint's user.
std::string webhookOwner(const models::WebhookEndpoint& ep);

// Whether `ep`'s comma list holds the event or "*" (parts trimmed; case matters).
bool endpointMatchesEvent(std::string_view event, const models::WebhookEndpoint& ep);

// The request body: {"event", "timestamp" (UTC, whole seconds), "data"} as described above.
std::string WebhookPayload(std::string_view event, TimePoint at, const boost::json::object& data);

// "sha256=" + lower-case hex HMAC-SHA256 of `body` keyed with `secret`'s bytes.
std::string WebhookSignature(std::string_view secret, std::string_view body);

}  // namespace hd::services
