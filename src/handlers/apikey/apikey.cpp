/*
 * Lists, creates and deletes the API keys of the signed-in user. Each handler first takes the
 * caller's claims, and the user id in them is the owner in the queries and the insert, so the
 * request itself names no owner. Create draws a key, stores its digest and shown prefix, and puts
 * the full key into its answer; List can only show what the row holds. Create and Delete write an
 * audit entry after the database change has succeeded and before they answer.
 */
#include "handlers/apikey/apikey.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include <boost/json.hpp>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"

namespace hd::handlers {

struct createApiKeyRequest {
  std::string Name;
  // Missing and empty both mean a key without expiry; the text is parsed in Create, not by the
  // binding.
  std::optional<std::string> ExpiresAt;
};
HD_BINDING(createApiKeyRequest, (Name, "name", "required,min=1,max=100"), (ExpiresAt, "expires_at", ""))

namespace {

namespace json = boost::json;

json::value timeOrNull(const std::optional<TimePoint>& t) {
  if (!t) return nullptr;
  return json::value(formatRFC3339UTC(*t));
}

// Names its fields one by one, so KeyHash and the impersonation fields of the row do not reach the
// client. A new model field stays out of the answer until it is added here.
json::object apiKeyResponse(const models::ApiKey& k) {
  json::object o;
  o["id"] = k.ID;
  o["name"] = k.Name;
  o["key_prefix"] = k.KeyPrefix;
  o["last_used_at"] = timeOrNull(k.LastUsedAt);
  o["expires_at"] = timeOrNull(k.ExpiresAt);
  o["created_at"] = formatRFC3339UTC(k.CreatedAt);
  return o;
}

// Claims or a 401 answer.
const http::Claims* requireClaims(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  // The answer is already written here, so a caller that gets null must return without answering
  // again.
  if (!claims) http::Failure(c, 401, "not authenticated", "Authentication required");
  return claims;
}

}  // namespace

Result<NewAPIKey> generateAPIKey() {
  auto bytes = crypto::randomBytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  NewAPIKey k;
  k.key = std::string(kAPIKeyPrefix) + crypto::hexEncode(*bytes);
  // With the current constants this is "vhd_" and 16 hex digits, so 8 of the 32 random bytes are
  // shown and 24 are not.
  k.prefix = k.key.substr(0, kAPIKeyShownPrefix);
  // The digest covers the whole text including "vhd_"; hashing the hex digits alone would give a
  // value that no lookup by the full key finds.
  k.hash = crypto::sha256Hex(k.key);
  return k;
}

void ApiKeyHandler::List(http::Context& c) {
  const http::Claims* claims = requireClaims(c);
  if (!claims) return;
  // The id decides between keys with the same created_at, so the order is stable.
  auto keys = db_.list<models::ApiKey>(db::where("user_id = $1", claims->UserID).orderBy("created_at DESC, id DESC"));
  if (!keys) {
    log::error("failed to list api keys", {{"error", keys.error()}, {"user_id", claims->UserID}});
    return http::Failure(c, 500, "database error", "Could not list API keys");
  }
  json::array items;
  items.reserve(keys->size());
  for (const auto& k : *keys) items.emplace_back(apiKeyResponse(k));
  http::Success(c, 200, std::move(items), "OK");
}

void ApiKeyHandler::Create(http::Context& c) {
  const http::Claims* claims = requireClaims(c);
  if (!claims) return;

  createApiKeyRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Invalid request");

  std::optional<TimePoint> expiresAt;
  if (req.ExpiresAt && !req.ExpiresAt->empty()) {
    expiresAt = http::binding::parseRFC3339(*req.ExpiresAt);
    if (!expiresAt) return http::Failure(c, 400, "invalid expires_at format", "expires_at must be RFC 3339");
    if (*expiresAt < hd::now()) return http::Failure(c, 400, "expires_at in past", "Expiry date must be in the future");
  }

  auto made = generateAPIKey();
  if (!made) {
    log::error("failed to generate random bytes for API key", {{"error", made.error()}});
    return http::Failure(c, 500, "key generation failed", "Could not generate API key");
  }

  models::ApiKey row;
  row.UserID = claims->UserID;
  row.Name = req.Name;
  row.KeyHash = made->hash;
  row.KeyPrefix = made->prefix;
  row.ExpiresAt = expiresAt;
  row.ImpersonatedBy = claims->ImpersonatedBy;
  // Role and password version of the acting user are copied only under impersonation; otherwise
  // both keep the model's defaults.
  if (claims->ImpersonatedBy) {
    row.ActorRole = claims->OriginalRole;
    row.ActorPasswordVersion = claims->ActorPasswordVersion;
  }
  row.CreatedAt = hd::now();
  if (auto st = db_.insert(row); !st) {
    log::error("failed to create api key", {{"error", st.error()}, {"user_id", claims->UserID}});
    return http::Failure(c, 500, "database error", "Could not create API key");
  }

  LogAction(db_, c, "create", "api_key", row.ID, row.Name, "");

  json::object data;
  data["id"] = row.ID;
  data["name"] = row.Name;
  data["key"] = made->key;
  data["key_prefix"] = row.KeyPrefix;
  data["expires_at"] = timeOrNull(row.ExpiresAt);
  data["created_at"] = formatRFC3339UTC(row.CreatedAt);
  http::Success(c, 201, std::move(data), "API key created");
}

void ApiKeyHandler::Delete(http::Context& c) {
  const http::Claims* claims = requireClaims(c);
  if (!claims) return;

  std::string_view text = c.Param("id");
  std::uint64_t id = 0;
  // For an unsigned type from_chars takes no sign and reports overflow. "12x" stops before the
  // end, "-1" and 18446744073709551616 set ec, and each gives 400, while 9223372036854775808
  // parses and ends in the 404 below.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return http::Failure(c, 400, "invalid id", "Invalid API key ID");

  // Ids above the database's bigint range name no key; asking for one would fail the
  // statement and answer 500 instead of 404.
  Result<std::int64_t> removed = 0;
  if (id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    removed = db_.removeWhere<models::ApiKey>(db::where("id = $1 AND user_id = $2", id, claims->UserID));
  if (!removed) {
    log::error("failed to delete api key", {{"error", removed.error()}, {"id", id}});
    return http::Failure(c, 500, "database error", "Could not delete API key");
  }
  if (*removed == 0) return http::Failure(c, 404, "not found", fmt::format("API key {} not found", id));

  // The name stays empty because the row was deleted without being read.
  LogAction(db_, c, "delete", "api_key", id, "", "");
  http::Success(c, 200, nullptr, "API key deleted");
}

}  // namespace hd::handlers
