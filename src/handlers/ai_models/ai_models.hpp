// AIModelsHandler: lists an AI provider's chat models with a key the administrator
// supplies for this one request. The key is sent to the provider only: it is neither
// stored nor logged nor answered. The provider is asked directly (15 s, TLS verified, an
// answer of at most 8 MiB), not through an agent.
//
// Providers: "openai", "mistral", "anthropic" (GET <base>/v1/models), "custom" (the given
// endpoint turned into its model-list address by customModelsURL), "perplexity" (a fixed
// list, no request). The bases are fixed in production; tests point them at loopback.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/context.hpp"

namespace hd::handlers {

struct AIProviderBases {
  std::string openai = "https://api.openai.com";
  std::string mistral = "https://api.mistral.ai";
  std::string anthropic = "https://api.anthropic.com";
};

class AIModelsHandler {
 public:
  explicit AIModelsHandler(AIProviderBases bases = {}) : bases_(std::move(bases)) {}

  void ListModels(http::Context& c);

  // The chat models of a provider. Errors: "api key missing", "unknown provider: <name>",
  // "custom endpoint URL required", "request failed: <cause>", "provider returned <status>:
  // <body, 200 bytes and "…" when longer>", and those of parseModelsResponse.
  Result<std::vector<std::string>> fetchProviderModels(std::string_view provider, std::string_view apiKey,
                                                       std::string_view customEndpoint) const;

 private:
  AIProviderBases bases_;
};

// The model-list address of a custom endpoint: trailing "/" removed, cut right after the
// last "/v1" when "/v1/" occurs, then "/models" appended.
std::string customModelsURL(std::string_view endpoint);
// The non-empty ids of {"data": [{"id"}]}, or of "models" when "data" is empty. Errors:
// "invalid JSON response: <cause>", "provider returned empty model list".
Result<std::vector<std::string>> parseModelsResponse(std::string_view body);
// The chat models among `ids` (OpenAI and Mistral filter; others pass), order kept.
std::vector<std::string> filterChatModels(std::string_view provider, std::vector<std::string> ids);

}  // namespace hd::handlers
