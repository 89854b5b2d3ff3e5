/*
 * Serves a user's webhook endpoints between HTTP requests and database rows, and decides which
 * target URLs are acceptable. A handler for one endpoint starts with loadOwn, which either returns
 * the caller's row or has already sent the answer, so an empty result means just return. Create
 * and Update apply the same checks (URL syntax, internal address, event names) and finish them
 * before they write. Event names arrive as a JSON list and are stored as one comma-separated
 * string. SendTest passes the loaded endpoint on to service_.
 */
#include "handlers/webhook/webhook.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "models/panel.hpp"
#include "services/http_client.hpp"
#include "services/webhooks.hpp"

namespace hd::handlers {

struct createWebhookRequest {
  std::string URL;
  std::vector<std::string> Events;
  // Left out, it counts as true: Create takes value_or(true).
  std::optional<bool> Active;
};
HD_BINDING(createWebhookRequest, (URL, "url", "required"), (Events, "events", "required"), (Active, "active", ""))

struct updateWebhookRequest {
  // No field is required here; an empty URL or event list means that the stored value stays.
  std::string URL;
  std::vector<std::string> Events;
  // Optional, so that an explicit false, which switches the endpoint off, differs from a missing
  // field, which changes nothing.
  std::optional<bool> Active;
};
HD_BINDING(updateWebhookRequest, (URL, "url", ""), (Events, "events", ""), (Active, "active", ""))

namespace {
namespace whh {

namespace json = boost::json;

constexpr std::string_view kBadScheme = "Ungültige URL — muss mit http:// oder https:// beginnen";
constexpr std::string_view kInternalAddress = "Ungültige URL — interne Adressen sind nicht erlaubt";
constexpr std::string_view kNotFound = "Webhook nicht gefunden";
constexpr std::string_view kTestMessage = "This is a test event from tolvar";

// Returns void so that a void handler can answer and leave in one return statement.
void refuse(http::Context& c, int status, std::string_view error) { http::Failure(c, status, error, ""); }

// The cast matters: std::isxdigit is undefined for negative values, which bytes from 0x80 up
// become where char is signed.
bool isHex(char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; }
bool isAlpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Every "%" starts an escape of two hexadecimal digits.
bool escapesValid(std::string_view s) {
  // "%41" passes (i = 0, size 3), while "%4" fails on the length test before s[i + 2] could be
  // read past the end.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  return true;
}

bool portValid(std::string_view p) {  // "" or ":" and digits
  if (p.empty()) return true;
  if (p.front() != ':') return false;
  // A lone ":" passes too, because all_of over an empty range is true.
  return std::all_of(p.begin() + 1, p.end(), isDigit);
}

// Bytes from 0x80 up are let through, so a host name may be written in raw UTF-8. "%" needs no
// further test here because validWebhookURL has run escapesValid over the whole URL before. Space,
// ":", "@", "/", "#" and brackets are refused.
bool hostCharsValid(std::string_view h) {
  static constexpr std::string_view kExtra = "-._~!$&'()*+,;=%";
  return std::all_of(h.begin(), h.end(), [](char ch) {
    return isAlpha(ch) || isDigit(ch) || kExtra.find(ch) != std::string_view::npos ||
           static_cast<unsigned char>(ch) >= 0x80;
  });
}

// Splits "user@host:port" from the outside in: user part first, then a bracketed address or a
// plain host with its port. The last "@" is the divider, so in "a@b@host" the user part is "a@b";
// that is why kUser contains "@".
bool authorityValid(std::string_view auth) {
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    auto user = auth.substr(0, at);
    static constexpr std::string_view kUser = "-._:~!$&'()*+,;=%@";
    bool ok = std::all_of(user.begin(), user.end(),
                          [](char ch) { return isAlpha(ch) || isDigit(ch) || kUser.find(ch) != std::string_view::npos; });
    if (!ok) return false;
    auth.remove_prefix(at + 1);
  }
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return false;
    auto inner = auth.substr(1, close - 1);
    // Checks characters, not the form of the address. Letters beyond hexadecimal and "%" are
    // allowed for a zone, as in "[fe80::1%25eth0]". For "[::1]:8080", close is 4, inner is "::1"
    // and ":8080" goes to portValid.
    bool ok = std::all_of(inner.begin(), inner.end(),
                          [](char ch) { return isHex(ch) || ch == ':' || ch == '.' || ch == '%' || isAlpha(ch); });
    return ok && portValid(auth.substr(close + 1));
  }
  // Cutting at the last colon leaves earlier ones in the host, where hostCharsValid refuses them:
  // "a:b:80" fails on "a:b". An IPv6 address therefore needs its brackets.
  auto colon = auth.rfind(':');
  if (colon != std::string_view::npos) {
    if (!portValid(auth.substr(colon))) return false;
    auth = auth.substr(0, colon);
  }
  return hostCharsValid(auth);
}

// The whole text must be one decimal number that fits 64 bits. "12x" stops before the end, "-1"
// has no unsigned reading and 18446744073709551616 overflows, so each gives nullopt.
std::optional<std::uint64_t> parseID(std::string_view text) {
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// The first entry that is neither "*" nor a known name, if any.
std::optional<std::string> unknownEvent(const std::vector<std::string>& events) {
  for (const auto& e : events)
    if (e != "*" && std::find(kWebhookEvents.begin(), kWebhookEvents.end(), e) == kWebhookEvents.end()) return e;
  return std::nullopt;
}

// {"site.created", "ssl.failed"} becomes "site.created,ssl.failed". Nothing is escaped, so run
// unknownEvent first: it admits only "*" and the known names, none of which contains a comma.
// Duplicates are kept.
std::string joinEvents(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

// Non-administrators may not point an endpoint at an internal address literal.
bool internalLiteral(const http::Context& c, std::string_view url) {
  const http::Claims* claims = http::GetClaims(c);
  // A request without claims is treated like a non-administrator's, so the address check still
  // applies to it.
  if (claims && claims->Role == "admin") return false;
  auto literal = services::URLHostLiteral(url);
  return literal && !services::IsPublicAddress(*literal);
}

}  // namespace whh
}  // namespace

bool validWebhookURL(std::string_view url) {
  if (url.empty()) return false;
  if (std::any_of(url.begin(), url.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }))
    return false;
  std::size_t i = 0;
  while (i < url.size() && (whh::isAlpha(url[i]) || (i > 0 && (whh::isDigit(url[i]) || url[i] == '+' ||
                                                                url[i] == '-' || url[i] == '.'))))
    ++i;
  if (i == 0 || i >= url.size() || url[i] != ':') return false;
  std::string scheme(url.substr(0, i));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char ch) { return static_cast<char>(std::tolower(ch)); });
  if (scheme != "http" && scheme != "https") return false;
  if (!whh::escapesValid(url)) return false;
  auto rest = url.substr(i + 1);
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return true;  // an opaque or host-less form; not examined further
  auto auth = rest.substr(2);
  auth = auth.substr(0, auth.find('/'));
  return whh::authorityValid(auth);
}

void WebhookHandler::List(http::Context& c) {
  auto userID = http::GetUserID(c).value_or(0);
  // The id breaks ties between rows created at the same time, which keeps the order stable.
  auto rows = db_.list<models::WebhookEndpoint>(db::where("user_id = $1", userID).orderBy("created_at DESC, id DESC"));
  if (!rows) {
    log::error("webhook: failed to list endpoints", {{"error", rows.error()}, {"user_id", userID}});
    return whh::refuse(c, 500, "Webhooks konnten nicht geladen werden");
  }
  http::Success(c, 200, db::toJSON(*rows), "");
}

void WebhookHandler::Create(http::Context& c) {
  auto userID = http::GetUserID(c).value_or(0);
  createWebhookRequest req;
  if (auto st = http::bindJSON(c, req); !st) return whh::refuse(c, 400, st.error().msg);
  // These checks come before the secret is generated, so a refused request costs no random bytes
  // and leaves no row.
  if (!validWebhookURL(req.URL)) return whh::refuse(c, 400, whh::kBadScheme);
  if (whh::internalLiteral(c, req.URL)) return whh::refuse(c, 400, whh::kInternalAddress);
  if (auto bad = whh::unknownEvent(req.Events)) return whh::refuse(c, 400, "Unbekanntes Event: " + *bad);

  auto bytes = crypto::randomBytes(32);
  if (!bytes) {
    log::error("webhook: failed to generate secret", {{"error", bytes.error()}});
    return whh::refuse(c, 500, "Geheimer Schlüssel konnte nicht generiert werden");
  }
  std::string secret = crypto::hexEncode(*bytes);

  models::WebhookEndpoint ep;
  ep.UserID = userID;
  ep.URL = req.URL;
  ep.Events = whh::joinEvents(req.Events);
  ep.Active = req.Active.value_or(true);
  auto sealed = crypto::Encrypt(encKey_, secret);
  // Sealing and inserting share one status: if sealing fails, the insert is skipped and both
  // failures end in the same log entry and 500.
  Status st = sealed ? Status() : Status(std::unexpected(sealed.error()));
  if (st) {
    ep.Secret = *sealed;
    st = db_.insert(ep);
  }
  if (!st) {
    log::error("webhook: failed to create endpoint", {{"error", st.error()}, {"user_id", userID}});
    return whh::refuse(c, 500, "Webhook konnte nicht erstellt werden");
  }
  auto data = db::toJSON(ep);
  // ep.Secret holds the sealed form, so the plain secret is put into the answer here. The row
  // keeps no readable copy, and a caller who loses it cannot read it again from this handler.
  data["secret"] = secret;
  http::Success(c, 201, std::move(data), "Webhook erstellt");
}

namespace {
namespace whh {

// The caller's endpoint named by the path, or an answer (400 for a malformed id, 404 for a
// missing or foreign endpoint).
std::optional<models::WebhookEndpoint> loadOwn(db::DB& db, http::Context& c) {
  auto id = parseID(c.Param("id"));
  if (!id) {
    refuse(c, 400, "Ungültige ID");
    return std::nullopt;
  }
  auto userID = http::GetUserID(c).value_or(0);
  // Starts as "not found", so an id above the signed 64-bit maximum gets its 404 without a query;
  // only ids within that range are looked up.
  Result<models::WebhookEndpoint> ep = fail(std::string(db::kNotFound));
  if (*id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    ep = db.first<models::WebhookEndpoint>(db::where("id = $1 AND user_id = $2", *id, userID));
  if (!ep) {
    refuse(c, 404, kNotFound);
    return std::nullopt;
  }
  return std::move(*ep);
}

}  // namespace whh
}  // namespace

void WebhookHandler::Update(http::Context& c) {
  auto ep = whh::loadOwn(db_, c);
  if (!ep) return;
  updateWebhookRequest req;
  if (auto st = http::bindJSON(c, req); !st) return whh::refuse(c, 400, st.error().msg);

  // Changes are collected first and written in one call. A valid new URL sent with an unknown
  // event therefore changes nothing, because the 400 comes before updateFields.
  db::Sets changes;
  if (!req.URL.empty()) {
    if (!validWebhookURL(req.URL)) return whh::refuse(c, 400, "Ungültige URL");
    if (whh::internalLiteral(c, req.URL)) return whh::refuse(c, 400, whh::kInternalAddress);
    changes.emplace_back("url", req.URL);
  }
  if (!req.Events.empty()) {
    if (auto bad = whh::unknownEvent(req.Events)) return whh::refuse(c, 400, "Unbekanntes Event: " + *bad);
    changes.emplace_back("events", whh::joinEvents(req.Events));
  }
  if (req.Active) changes.emplace_back("active", *req.Active);
  if (changes.empty()) return whh::refuse(c, 400, "Keine Änderungen angegeben");

  if (auto st = db_.updateFields<models::WebhookEndpoint>(ep->ID, changes); !st) {
    log::error("webhook: failed to update endpoint", {{"error", st.error()}, {"id", ep->ID}});
    return whh::refuse(c, 500, "Webhook konnte nicht aktualisiert werden");
  }
  // Reads the row again so that the answer shows what is stored. If that read fails, the answer
  // carries the record as loaded before the update.
  if (auto fresh = db_.find<models::WebhookEndpoint>(ep->ID)) ep = std::move(*fresh);
  http::Success(c, 200, db::toJSON(*ep), "Webhook aktualisiert");
}

// Delivery rows refer to the endpoint by endpoint_id and are removed ahead of it. Both removals
// use the id from loadOwn, so they concern the caller's own endpoint.
void WebhookHandler::Delete(http::Context& c) {
  auto ep = whh::loadOwn(db_, c);
  if (!ep) return;
  (void)db_.removeWhere<models::WebhookDelivery>(db::where("endpoint_id = $1", ep->ID));
  if (auto st = db_.remove<models::WebhookEndpoint>(ep->ID); !st) {
    log::error("webhook: failed to delete endpoint", {{"error", st.error()}, {"id", ep->ID}});
    return whh::refuse(c, 500, "Webhook konnte nicht gelöscht werden");
  }
  http::Success(c, 200, nullptr, "Webhook gelöscht");
}

void WebhookHandler::ListEvents(http::Context& c) {
  boost::json::array names;
  for (auto e : kWebhookEvents) names.emplace_back(boost::json::string_view(e.data(), e.size()));
  http::Success(c, 200, std::move(names), "");
}

void WebhookHandler::ListDeliveries(http::Context& c) {
  auto ep = whh::loadOwn(db_, c);
  if (!ep) return;
  auto page = http::ParsePagination(c);
  // Counts with the same condition as the page query below, so the total covers the whole log and
  // not just the page returned.
  auto total = db_.count<models::WebhookDelivery>(db::where("endpoint_id = $1", ep->ID));
  if (!total) {
    log::error("webhook: failed to count deliveries", {{"error", total.error()}, {"endpoint_id", ep->ID}});
    return whh::refuse(c, 500, "Zustellungen konnten nicht gezählt werden");
  }
  auto rows = db_.list<models::WebhookDelivery>(db::where("endpoint_id = $1", ep->ID)
                                                    .orderBy("created_at DESC, id DESC")
                                                    .limit(page.PerPage)
                                                    .offset(page.Offset()));
  if (!rows) {
    log::error("webhook: failed to list deliveries", {{"error", rows.error()}, {"endpoint_id", ep->ID}});
    return whh::refuse(c, 500, "Zustellungen konnten nicht geladen werden");
  }
  c.JSON(200, http::MakePaginatedResponse(db::toJSON(*rows), *total, page).ToJSON());
}

void WebhookHandler::SendTest(http::Context& c) {
  auto ep = whh::loadOwn(db_, c);
  if (!ep) return;
  std::string at;
  appendRFC3339UTC(at, std::chrono::floor<std::chrono::seconds>(hd::now()), 0);
  // The endpoint is moved into the call, so ep must not be used afterwards. The 200 that follows
  // does not depend on a delivery result.
  service_->EmitTo(std::move(*ep), "webhook.test",
                   boost::json::object{{"message", whh::kTestMessage}, {"timestamp", at}});
  http::Success(c, 200, nullptr, "Test-Event gesendet");
}

}  // namespace hd::handlers
