/*
 * Asks an AI provider for its model ids and returns those usable for chat. ListModels binds the
 * request and calls fetchProviderModels, which picks address and headers by provider name, makes
 * the call and checks size and status. A good answer goes through parseModelsResponse and then
 * filterChatModels; a failure comes back as an error text that ListModels logs and sends with
 * status 502. No state is kept between requests.
 */
#include "handlers/ai_models/ai_models.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "services/http_client.hpp"

namespace hd::handlers {
namespace {
namespace aim {

constexpr std::chrono::seconds kProviderTimeout{15};
// Model lists are a few hundred kilobytes; anything past this is not one.
constexpr std::size_t kAnswerCap = 8u << 20;
constexpr std::size_t kErrorBodyShown = 200;

// Matched as substrings anywhere in the lower-cased id, so a short word such as "ada" also catches
// longer names that contain it.
constexpr std::array<std::string_view, 12> kOpenAIDropped{"embedding", "whisper", "tts",   "moderation",
                                                          "davinci",   "babbage", "curie", "ada",
                                                          "instruct",  "image",   "audio", "transcribe"};
constexpr std::array<std::string_view, 3> kMistralDropped{"embed", "moderation", "ocr"};

std::string lower(std::string_view s) {
  std::string out(s);
  // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

bool containsAny(std::string_view s, auto words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

// Expects a lower-case id. The exclusions come first and override the prefixes: "gpt-4o" is kept,
// "gpt-4o-audio-preview" is dropped for "audio". "o1" must match exactly or be followed by "-",
// while "o3" and "o4" accept any continuation.
bool keepOpenAI(std::string_view id) {
  if (containsAny(id, kOpenAIDropped) || id.starts_with("dall-e") || id.ends_with("-realtime")) return false;
  return id.starts_with("gpt-") || id.starts_with("o1-") || id == "o1" || id.starts_with("o3") || id.starts_with("o4");
}

// The ids of one list member ("data" or "models"); an absent or null list is empty.
Status collectIDs(const boost::json::object& o, std::string_view key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return ok();
  if (!it->value().is_array()) return failf("invalid JSON response: field {} is not an array", key);
  // Null entries and entries with a missing, null or empty id are skipped, but a wrong type fails
  // the whole answer. Ids gathered before such an error stay in `out`, so the caller must discard
  // it.
  for (const auto& m : it->value().as_array()) {
    if (m.is_null()) continue;
    if (!m.is_object()) return failf("invalid JSON response: an entry of {} is not an object", key);
    auto id = m.as_object().find("id");
    if (id == m.as_object().end() || id->value().is_null()) continue;
    if (!id->value().is_string()) return failf("invalid JSON response: an id in {} is not a string", key);
    if (!id->value().as_string().empty()) out.emplace_back(id->value().as_string());
  }
  return ok();
}

}  // namespace aim
}  // namespace

struct aiListModelsRequest {
  std::string Provider;
  std::string APIKey;
  std::string CustomEndpoint;
};
HD_BINDING(aiListModelsRequest, (Provider, "provider", "required"), (APIKey, "api_key", "required"),
           (CustomEndpoint, "custom_endpoint", ""))

std::string customModelsURL(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  // "host/v1/chat/completions" is cut to "host/v1" and becomes "host/v1/models". "host/v1/" has
  // lost its slash by now, so it no longer contains "/v1/", is not cut and gives the same result.
  // "host/api" becomes "host/api/models".
  if (endpoint.find("/v1/") != std::string_view::npos) endpoint = endpoint.substr(0, endpoint.rfind("/v1") + 3);
  return std::string(endpoint) + "/models";
}

Result<std::vector<std::string>> parseModelsResponse(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return failf("invalid JSON response: {}", ec.message());
  if (!v.is_object()) return fail("invalid JSON response: the answer is not an object");
  std::vector<std::string> data, models;
  // Both lists are checked before one is chosen, so a malformed "models" is an error even when
  // "data" has ids.
  if (auto st = aim::collectIDs(v.as_object(), "data", data); !st) return std::unexpected(st.error());
  if (auto st = aim::collectIDs(v.as_object(), "models", models); !st) return std::unexpected(st.error());
  auto ids = data.empty() ? std::move(models) : std::move(data);
  if (ids.empty()) return fail("provider returned empty model list");
  return ids;
}

// The provider name must already be trimmed and lower-case, as fetchProviderModels passes it;
// "OpenAI" would go through unfiltered. The result may be empty, since parsing rejects an empty
// list before the filter runs.
std::vector<std::string> filterChatModels(std::string_view provider, std::vector<std::string> ids) {
  if (provider != "openai" && provider != "mistral") return ids;
  std::erase_if(ids, [&](const std::string& id) {
    // The lower-case copy is for matching only; the ids returned keep the provider's spelling.
    auto l = aim::lower(id);
    return provider == "openai" ? !aim::keepOpenAI(l) : aim::containsAny(std::string_view(l), aim::kMistralDropped);
  });
  return ids;
}

Result<std::vector<std::string>> AIModelsHandler::fetchProviderModels(std::string_view provider,
                                                                       std::string_view apiKey,
                                                                       std::string_view customEndpoint) const {
  std::string key(trimSpace(apiKey));
  // Checked before the provider is looked at, so even the fixed perplexity list requires a key.
  // The redaction below also depends on it: an empty search text would match everywhere.
  if (key.empty()) return fail("api key missing");
  auto name = aim::lower(trimSpace(provider));

  services::HTTPRequest req;
  req.method = "GET";
  if (name == "openai" || name == "mistral") {
    req.url = (name == "openai" ? bases_.openai : bases_.mistral) + "/v1/models";
    req.headers = {{"Authorization", "Bearer " + key}};
  } else if (name == "anthropic") {
    req.url = bases_.anthropic + "/v1/models";
    req.headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
  } else if (name == "custom") {
    if (customEndpoint.empty()) return fail("custom endpoint URL required");
    req.url = customModelsURL(customEndpoint);
    req.headers = {{"Authorization", "Bearer " + key}};
  } else if (name == "perplexity") {
    return std::vector<std::string>{"sonar", "sonar-pro", "sonar-reasoning", "sonar-deep-research"};
  } else {
    return failf("unknown provider: {}", name);
  }

  // A client of its own per call, bounded on its own: not the caller's request.
  services::HTTPCallOptions opts;
  opts.timeout = aim::kProviderTimeout;
  opts.bodyCap = aim::kAnswerCap;
  auto resp = services::HTTPClient(opts).Do(req);
  if (!resp) return failf("request failed: {}", resp.error().msg);
  // Comes before the status and the parsing, so a cut-off answer is not mistaken for broken JSON.
  if (resp->truncated) return fail("request failed: answer too large");
  if (resp->status != 200) {
    // Some providers quote the key they refused; it never goes further than this call.
    std::string redacted = resp->body;
    // Each search resumes after the 8 asterisks just written. The loop therefore ends even if the
    // key itself consists of asterisks.
    for (auto at = redacted.find(key); at != std::string::npos; at = redacted.find(key, at + 8))
      redacted.replace(at, key.size(), "********");
    std::string_view body = redacted;
    // Shortening comes after the redaction. The other way round, a key lying across byte 200 would
    // be cut in two, no longer match and be shown in part.
    std::string shown = body.size() > aim::kErrorBodyShown ? std::string(body.substr(0, aim::kErrorBodyShown)) + "…"
                                                           : std::string(body);
    return failf("provider returned {}: {}", resp->status, shown);
  }
  auto ids = parseModelsResponse(resp->body);
  if (!ids) return ids;
  return filterChatModels(name, std::move(*ids));
}

// A request that does not bind is answered with 400, a failure while fetching with 502. The answer
// repeats the provider name as it was sent, not the trimmed lower-case form used for the lookup.
void AIModelsHandler::ListModels(http::Context& c) {
  aiListModelsRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  auto models = fetchProviderModels(req.Provider, req.APIKey, req.CustomEndpoint);
  if (!models) {
    log::warn("ai list-models failed", {{"provider", req.Provider}, {"error", models.error()}});
    return http::Failure(c, 502, models.error().msg,
                         "Modelle konnten nicht abgerufen werden — prüfen Sie API-Key oder Provider.");
  }
  boost::json::array list;
  for (auto& m : *models) list.emplace_back(m);
  http::Success(c, 200, boost::json::object{{"provider", req.Provider}, {"models", std::move(list)}}, "OK");
}

}  // namespace hd::handlers
