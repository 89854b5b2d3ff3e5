/*
 * Turns an event into a signed JSON POST, sends it and records how it went. Emit goes through the
 * background pool to emit, which picks endpoints and passes each match to deliverApart; EmitTo
 * skips that selection and queues one endpoint directly. Both paths end in deliver on a lane
 * thread, which builds the body, calls send once or twice, stores the last result and prunes old
 * rows. The JSON writer at the top fixes key order and escaping, so the body is one definite byte
 * string that can be signed and resent. Queued tasks keep the service alive through
 * shared_from_this, so it must be owned by a shared_ptr before either entry point is called.
 */
#include "services/webhooks.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "core/worker_pool.hpp"
#include "services/delivery_lanes.hpp"
#include "models/accounts.hpp"

namespace hd::services {

namespace {
namespace whk {

namespace json = boost::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code point at the start of `s` and its length; {-1, 1} for a byte that does not
// begin a well-formed UTF-8 sequence (overlong forms and surrogates included).
std::pair<long, std::size_t> decodeUTF8(std::string_view s) {
  // Reads s[0] unconditionally, so `s` must not be empty; both callers loop only while bytes
  // remain. The cast keeps bytes from 0x80 up from turning negative where char is signed.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // Lead bytes 0x80 to 0xC1 get length 0: they are continuation bytes or could only start an
  // overlong two-byte form, which is why the range check below covers just lengths 3 and 4.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || s.size() < len) return {-1, 1};
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. For E2 82 AC the value runs 0x2, 0x82, 0x20AC.
  long cp = c & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return {-1, 1};
  return {cp, len};
}

// Text a PostgreSQL text column takes: invalid UTF-8 and NUL bytes become U+FFFD.
std::string storable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeUTF8(s.substr(i));
    // Zero is the NUL byte and -1 a malformed one. A malformed byte advances by one, so a run of
    // bad bytes yields one replacement per byte and the result can outgrow the reserved size.
    if (cp <= 0) out += kReplacement;
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeUTF8(s.substr(i));
    i += len;
    // Must come before the `cp < 0x20` test, which -1 would also pass and then index kHex out of
    // bounds.
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // `i` has already moved past the character, so its original bytes start at i - len.
      out.append(s.substr(i - len, len));
    }
  }
  out += '"';
}

void appendValue(std::string& out, const json::value& v);

void appendObject(std::string& out, const json::object& o) {
  // Sorts pointers so the const object is neither copied nor reordered. Byte-wise key order makes
  // the output independent of insertion order, and the recursion through appendValue applies it to
  // nested objects too; arrays keep their order.
  std::vector<const json::key_value_pair*> items;
  items.reserve(o.size());
  for (const auto& kv : o) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) {
    return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
  });
  out += '{';
  bool first = true;
  for (const auto* kv : items) {
    if (!first) out += ',';
    first = false;
    appendString(out, std::string_view(kv->key().data(), kv->key().size()));
    out += ':';
    appendValue(out, kv->value());
  }
  out += '}';
}

void appendValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: appendObject(out, v.get_object()); break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::string: appendString(out, std::string_view(v.get_string().data(), v.get_string().size())); break;
    default: hd::json::appendJSON(out, v);  // numbers, booleans, null
  }
}

std::string lastError(const models::WebhookDelivery& d) {
  std::string e = fmt::format("HTTP {}", d.StatusCode);
  // The cut at 200 bytes can split a multi-byte character, so storable runs again on the piece
  // although send already cleaned the whole response. Status 503 with the answer "busy" gives
  // "HTTP 503: busy"; with no answer the status stays at its default and the text carries the
  // request error.
  if (!d.Response.empty()) e += ": " + storable(std::string_view(d.Response).substr(0, 200));
  return e;
}

}  // namespace whk
}  // namespace

std::string WebhookPayload(std::string_view event, TimePoint at, const boost::json::object& data) {
  std::string out = "{\"event\":";
  whk::appendString(out, event);
  out += ",\"timestamp\":\"";
  // Rounds down to whole seconds, so 15:04:05.9 is written as 15:04:05.
  appendRFC3339UTC(out, std::chrono::floor<std::chrono::seconds>(at), 0);
  out += "\",\"data\":";
  whk::appendObject(out, data);
  out += '}';
  return out;
}

std::string WebhookSignature(std::string_view secret, std::string_view body) {
  return "sha256=" + crypto::hexEncode(crypto::hmacSHA256(secret, body));
}

bool endpointMatchesEvent(std::string_view event, const models::WebhookEndpoint& ep) {
  std::string_view rest = ep.Events;
  // Takes one part per turn; without a further comma, substr(0, npos) yields the whole rest as the
  // last part. For "a.b, c.d" the parts are "a.b" and "c.d". An empty list gives one empty part,
  // which matches no named event.
  while (true) {
    auto comma = rest.find(',');
    auto part = trimSpace(rest.substr(0, comma));
    if (part == "*" || part == event) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

WebhookService::WebhookService(db::DB db, crypto::Key encKey, WebhookOptions opts)
    : db_(std::move(db)), encKey_(std::move(encKey)), opts_(std::move(opts)) {}

std::shared_ptr<WebhookService> NewWebhookService(db::DB db, crypto::Key encKey, WebhookOptions opts) {
  return std::make_shared<WebhookService>(std::move(db), std::move(encKey), std::move(opts));
}

void WebhookService::Emit(std::string event, std::uint64_t userID, boost::json::object data) {
  auto self = shared_from_this();
  // `event` is moved into the task below, so the warning after a refused submit needs its own
  // copy.
  std::string name = event;
  bool queued = backgroundPool().submit([self, event = std::move(event), userID, data = std::move(data)] {
    try {
      self->emit(event, userID, data);
    } catch (const std::exception& e) {
      log::error("webhook: delivery task failed", {{"error", e.what()}, {"event", event}});
    }
  });
  if (!queued) log::warn("webhook: event dropped, no background worker", {{"event", name}, {"user_id", userID}});
}

void WebhookService::EmitTo(models::WebhookEndpoint endpoint, std::string event, boost::json::object data) {
  auto self = shared_from_this();
  std::string name = event;
  // Lane and owner are worked out before the call because `endpoint` is moved into the task, and
  // the order in which arguments are evaluated is not fixed.
  auto destination = webhookDestination(endpoint.URL);
  auto owner = webhookOwner(endpoint);
  bool queued = deliveryLanes().submit(
      std::move(destination),
      [self, ep = std::move(endpoint), event = std::move(event), data = std::move(data)] {
        try {
          self->deliver(event, data, ep);
        } catch (const std::exception& e) {
          log::error("webhook: delivery task failed", {{"error", e.what()}, {"event", event}});
        }
      },
      std::move(owner));
  if (!queued) log::warn("webhook: event dropped, no background worker", {{"event", name}});
}

void WebhookService::emit(const std::string& event, std::uint64_t userID, const boost::json::object& data) {
  auto endpoints = db_.list<models::WebhookEndpoint>(db::where("user_id = $1 AND active = true", userID).orderBy("id"));
  if (!endpoints) {
    log::error("webhook: failed to query endpoints", {{"error", endpoints.error()}, {"user_id", userID}});
    return;
  }
  // Runs on a pool worker and only queues here, so the waiting and retrying happen in the lanes.
  for (const auto& ep : *endpoints)
    if (endpointMatchesEvent(event, ep)) deliverApart(event, data, ep);
}

void WebhookService::deliverApart(const std::string& event, const boost::json::object& data,
                                  const models::WebhookEndpoint& ep) {
  // Captures copies: the references point into emit's local endpoint list and its task's data,
  // which may be gone when the lane gets to this delivery.
  bool queued = deliveryLanes().submit(
      webhookDestination(ep.URL), [self = shared_from_this(), event, data, ep] { self->deliver(event, data, ep); },
      webhookOwner(ep));
  if (!queued) log::warn("webhook: delivery dropped", {{"event", event}, {"endpoint_id", ep.ID}});
}

std::string webhookOwner(const models::WebhookEndpoint& ep) { return "webhook owner " + std::to_string(ep.UserID); }

std::string webhookDestination(std::string_view url) {
  auto sep = url.find("://");
  auto rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  // Cuts path, query and fragment first, so an '@' in the path is not taken for the end of the
  // user info. "u@Host:8443/x" after the scheme gives "webhook host:8443". A port is kept as
  // written and none is added when it is missing.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return "webhook " + toLowerASCII(rest);
}

HTTPCallOptions WebhookService::callOptionsFor(std::uint64_t ownerID) {
  HTTPCallOptions o;
  o.timeout = opts_.timeout;
  o.bodyCap = kWebhookResponseCap;
  auto owner = db_.find<models::User>(ownerID);
  // A failed lookup or a missing user lands in the restricted branch, so administrator rights
  // apply only when the owner was actually read. An empty tenantAddresses also falls back to
  // IsPublicAddress instead of leaving the check unset.
  if (owner && owner->IsAdmin()) {
    o.maxRedirects = kWebhookAdminRedirects;
  } else {
    o.maxRedirects = 0;
    o.allowAddress = opts_.tenantAddresses ? opts_.tenantAddresses : IsPublicAddress;
  }
  return o;
}

void WebhookService::deliver(const std::string& event, const boost::json::object& data,
                             const models::WebhookEndpoint& ep) {
  // Body and call options are made once, so the retry carries the same timestamp and the same
  // address rules as the first attempt.
  std::string body = WebhookPayload(event, hd::now(), data);
  HTTPCallOptions call = callOptionsFor(ep.UserID);
  auto d = send(event, body, ep, call);
  if (!d.Success) {
    // Holds the lane's thread while waiting. With the default options a delivery can take about 22
    // seconds: two attempts of 10 and a pause of 2.
    std::this_thread::sleep_for(opts_.retryDelay);
    d = send(event, body, ep, call);
  }
  // send leaves these fields to the caller. `d` was overwritten by the retry, so the row describes
  // the last attempt. A failed insert is only logged; last_error is still updated, and a success
  // clears it.
  d.EndpointID = ep.ID;
  d.Event = event;
  d.Payload = body;
  if (auto s = db_.insert(d); !s)
    log::error("webhook: failed to save delivery log", {{"error", s.error()}, {"endpoint_id", ep.ID}});
  (void)db_.updateFields<models::WebhookEndpoint>(ep.ID, {{"last_error", d.Success ? std::string() : whk::lastError(d)}});
  pruneDeliveries(ep.ID);
}

models::WebhookDelivery WebhookService::send(const std::string& event, const std::string& body,
                                             const models::WebhookEndpoint& ep, const HTTPCallOptions& call) {
  models::WebhookDelivery d;
  d.CreatedAt = hd::now();
  auto start = std::chrono::steady_clock::now();

  HTTPRequest req;
  req.method = "POST";
  req.url = ep.URL;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", "Velmora-Hostdeck-Webhook/1.0"},
                 {"X-Webhook-Event", event}};
  if (!ep.Secret.empty()) {
    auto secret = crypto::Decrypt(encKey_, ep.Secret);  // a value that does not open is the key itself
    // Signs the very string placed in req.body; a body serialised again after this point would no
    // longer match its signature.
    req.headers.emplace_back("X-Webhook-Signature", WebhookSignature(secret ? *secret : ep.Secret, body));
  }

  auto resp = client_.Do(req, call);
  // Measured before the result is examined, so failed requests record their duration as well.
  d.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!resp) {
    const char* what = resp.error().is(kHTTPBuildFailed) ? "failed to create request: " : "request failed: ";
    d.Response = whk::storable(what + resp.error().msg);
    return d;
  }
  d.StatusCode = resp->status;
  d.Response = whk::storable(resp->body);
  d.Success = resp->status >= 200 && resp->status <= 299;
  return d;
}

void WebhookService::pruneDeliveries(std::uint64_t endpointID) {
  auto n = db_.count<models::WebhookDelivery>(db::where("endpoint_id = $1", endpointID));
  if (!n || *n <= kWebhookKeptDeliveries) return;
  // Skipping the newest 100 lands on the first row to go. With ids 1 to 103 that is id 3, so 1 to
  // 3 are removed and 4 to 103 stay. The endpoint condition in the delete is essential, since
  // lower ids may belong to other endpoints. If either query fails, nothing is removed and the
  // next delivery tries again.
  auto cut = db_.first<models::WebhookDelivery>(
      db::where("endpoint_id = $1", endpointID).orderBy("id DESC").offset(kWebhookKeptDeliveries));
  if (!cut) return;
  (void)db_.removeWhere<models::WebhookDelivery>(db::where("endpoint_id = $1 AND id <= $2", endpointID, cut->ID));
}

}  // namespace hd::services
