// The pure parts of the AI model listing: the custom endpoint's model-list address, the
// answer's ids ("data" before "models") and the chat-model filters.
#include <gtest/gtest.h>

#include "handlers/ai_models/ai_models.hpp"

namespace hd::handlers {
namespace {

using Ids = std::vector<std::string>;

// The text after the last "/v1/" gives way to "models", so ".../proxy/v1/x/v1/chat" keeps its
// first v1 and becomes ".../proxy/v1/x/v1/models". An address without such a part gets "/models"
// appended once all its trailing slashes are gone, which is why "///" leaves no doubled slash.
TEST(AIModelRules, CustomEndpointAddress) {
  struct Case {
    const char* endpoint;
    const char* url;
  };
  for (auto [endpoint, url] : {
           Case{"https://llm.example/v1/chat/completions", "https://llm.example/v1/models"},
           Case{"https://llm.example/v1", "https://llm.example/v1/models"},
           Case{"https://llm.example/v1/", "https://llm.example/v1/models"},
           Case{"https://llm.example/api/", "https://llm.example/api/models"},
           Case{"https://llm.example///", "https://llm.example/models"},
           Case{"https://llm.example/proxy/v1/x/v1/chat", "https://llm.example/proxy/v1/x/v1/models"},
       }) {
    EXPECT_EQ(customModelsURL(endpoint), url) << endpoint;
  }
}

// Entries with an empty or absent id are skipped, and "models" is consulted when "data" is missing
// or empty. A wrong type is not skipped: a numeric id or an object in place of the list fails the
// whole answer as invalid JSON. A well-formed answer that leaves no id is an error too, never an
// empty success.
TEST(AIModelRules, AnswerIDs) {
  struct Case {
    const char* body;
    Ids ids;             // when it parses
    const char* error;  // prefix of the error, or nullptr
  };
  for (const auto& [body, ids, error] : {
           Case{R"({"data":[{"id":"a"},{"id":""},{"id":"b"}]})", {"a", "b"}, nullptr},
           Case{R"({"data":[],"models":[{"id":"m"}]})", {"m"}, nullptr},
           Case{R"({"models":[{"id":"m"}]})", {"m"}, nullptr},
           Case{R"({"data":[{"id":"d"}],"models":[{"id":"m"}]})", {"d"}, nullptr},
           Case{R"({"data":[],"models":[]})", {}, "provider returned empty model list"},
           Case{R"({"data":[{"name":"x"}]})", {}, "provider returned empty model list"},
           Case{"<html>", {}, "invalid JSON response: "},
           Case{R"({"data":{"id":"a"}})", {}, "invalid JSON response: "},
           Case{R"({"data":[{"id":7}]})", {}, "invalid JSON response: "},
       }) {
    SCOPED_TRACE(body);
    auto r = parseModelsResponse(body);
    if (error) {
      // Ends the test on an unexpected success, because error() may only be read when there is
      // one.
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().msg.starts_with(error)) << r.error().msg;
    } else {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(*r, ids);
    }
  }
}

// Kept names stay in their order and spelling: "GPT-4.1" passes in upper case and is returned so.
// For openai, "o1" and "o1-mini" pass but "o1x" does not, and "gpt-4o-realtime-preview" passes
// while "gpt-realtime" does not. The mistral rule removes embedding, moderation and OCR models.
// The anthropic list comes back untouched, even with an embedding name in it.
TEST(AIModelRules, ChatModelFilters) {
  struct Case {
    const char* provider;
    Ids in, out;
  };
  for (const auto& [provider, in, out] : {
           Case{"openai",
                {"gpt-4o", "o1", "o1-mini", "o3-mini", "text-embedding-3-small", "whisper-1", "dall-e-3",
                 "gpt-realtime", "gpt-4o-audio-preview", "gpt-4o-realtime-preview", "GPT-4.1", "o4-mini",
                 "gpt-3.5-turbo-instruct", "chatgpt-4o-latest", "gpt-4o-mini-tts", "o1x", "gpt-image-1",
                 "gpt-4-canada"},
                {"gpt-4o", "o1", "o1-mini", "o3-mini", "gpt-4o-realtime-preview", "GPT-4.1", "o4-mini"}},
           Case{"mistral",
                {"mistral-large-latest", "mistral-embed", "mistral-moderation-latest", "mistral-ocr-2503", "Codestral"},
                {"mistral-large-latest", "Codestral"}},
           Case{"anthropic", {"claude-x", "text-embedding"}, {"claude-x", "text-embedding"}},
           Case{"openai", {}, {}},
       }) {
    EXPECT_EQ(filterChatModels(provider, in), out) << provider;
  }
}

}  // namespace
}  // namespace hd::handlers
