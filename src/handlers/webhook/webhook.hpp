// WebhookHandler: administrators and resellers keep their own webhook endpoints under
// "/api/v1/auth/webhooks" (list, create, update, delete, the event names, an endpoint's
// delivery log, a test event). Every query is bound to the caller's user id; another
// user's endpoint is answered exactly like a missing one (404), and a route with a path id
// loads the endpoint before it reads the body, so 404 comes before 400.
//
// The signing secret (32 random bytes as 64 hex characters) is stored sealed with the
// field encryption and shown once, in the 201 answer of Create. Endpoints of
// non-administrators may not name an internal address literally (loopback, private,
// link-local, unspecified, multicast); the delivery checks every address it connects to
// as well (services/webhooks.hpp). The test event goes to the named endpoint alone,
// through the normal delivery, whatever its events and active flag.
#pragma once
#include <array>
#include <memory>
#include <string_view>

#include "core/crypto.hpp"
#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::services {
class WebhookService;
}

namespace hd::handlers {

// The event names an endpoint may subscribe to (besides "*"), in the order ListEvents answers.
inline constexpr std::array<std::string_view, 20> kWebhookEvents{
    "site.created",       "site.deleted",     "site.enabled",     "site.disabled",
    "subscription.created", "subscription.expired", "subscription.suspended", "backup.completed",
    "backup.failed",      "domain.created",   "domain.deleted",   "ssl.renewed",
    "ssl.failed",         "customer.created", "customer.deleted", "customer.suspended",
    "database.created",   "database.deleted", "email.created",    "ftp.created"};

// Whether `url` parses as an absolute request URI with the scheme http or https (any case).
bool validWebhookURL(std::string_view url);

class WebhookHandler {
 public:
  WebhookHandler(db::DB db, std::shared_ptr<services::WebhookService> service, crypto::Key encKey)
      : db_(std::move(db)), service_(std::move(service)), encKey_(std::move(encKey)) {}

  void List(http::Context& c);
  void Create(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);
  void ListEvents(http::Context& c);
  void ListDeliveries(http::Context& c);
  void SendTest(http::Context& c);

 private:
  db::DB db_;
  std::shared_ptr<services::WebhookService> service_;
  crypto::Key encKey_;
};

}  // namespace hd::handlers
