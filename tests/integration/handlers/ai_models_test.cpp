// The AI model listing against a provider on loopback: which request each provider gets,
// the answer's envelope, the provider's errors (cut, key never echoed), the answer cap,
// and the providers that make no request.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "handlers/ai_models/ai_models.hpp"
#include "http/router.hpp"
#include "integration/services/hook_receiver.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test {
namespace {

using boost::json::object;

// Checks the model listing route against a receiver on loopback that plays the AI providers. Each
// test posts a provider name, a key and sometimes an endpoint, then looks at two ends: the answer
// the client gets and the request the receiver recorded. Three base addresses on one port differ
// by path prefix, which shows whose address the handler chose. The key constant is shared, so that
// the failure test can search whole answers for it.
constexpr const char* kKey = "sk-test-0123456789";

class AIModels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider.ok());
    auto base = "http://127.0.0.1:" + std::to_string(provider.port());
    // The receiver has a single port, so the prefixes tell the providers apart: a request to
    // /m/v1/models used the second base, one to /a/v1/models the third.
    handler = std::make_shared<handlers::AIModelsHandler>(handlers::AIProviderBases{base, base + "/m", base + "/a"});
    engine.POST("/ai", http::bind(&handlers::AIModelsHandler::ListModels, handler));
    // "whisper-1" is the entry the OpenAI filter drops: of these three models "openai" lists two
    // and the other providers list three.
    provider.setDefault({200, R"({"data":[{"id":"gpt-4o"},{"id":"whisper-1"},{"id":"o1"}]})"});
  }
  struct Out {
    int status;
    object body;
    std::string raw;
  };
  // Sends the body through the route and parses the answer. A body that is not a JSON object
  // becomes an empty object instead of an error, and the raw text is kept for failure messages and
  // for the key search.
  Out list(const object& body) {
    auto rec = http::testing::serve(
        engine, http::testing::makeRequest("POST", "/ai", {{"Content-Type", "application/json"}},
                                           boost::json::serialize(body)));
    boost::system::error_code ec;
    auto v = boost::json::parse(rec.body, ec);
    return {rec.status, !ec && v.is_object() ? v.as_object() : object{}, rec.body};
  }

  HookReceiver provider;
  std::shared_ptr<handlers::AIModelsHandler> handler;
  http::Engine engine;
};

TEST_F(AIModels, EachProviderGetsItsRequest) {
  struct Case {
    const char* provider;
    const char* endpoint;
    const char* target;
    const char* authHeader;
    const char* authValue;
  };
  std::string base = "http://127.0.0.1:" + std::to_string(provider.port());
  // The first name has capitals and spaces around it and still selects OpenAI. The custom row
  // shows the path rewrite: a posted /llm/v1/chat/completions is asked for its models at
  // /llm/v1/models.
  for (auto [name, endpoint, target, authHeader, authValue] : {
           Case{" OpenAI ", "", "/v1/models", "Authorization", "Bearer sk-test-0123456789"},
           Case{"mistral", "", "/m/v1/models", "Authorization", "Bearer sk-test-0123456789"},
           Case{"anthropic", "", "/a/v1/models", "x-api-key", kKey},
           Case{"custom", "/llm/v1/chat/completions", "/llm/v1/models", "Authorization", "Bearer sk-test-0123456789"},
       }) {
    SCOPED_TRACE(name);
    provider.script({});
    auto before = provider.hits().size();
    auto r = list({{"provider", name},
                   {"api_key", std::string("  ") + kKey + " "},
                   {"custom_endpoint", *endpoint ? base + endpoint : ""}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.at("message"), "OK");
    EXPECT_EQ(r.body.at("data").at("provider"), name);  // as posted
    auto hits = provider.hits();
    // Exactly one more hit than before means one request per listing, with no retry and no
    // probing.
    ASSERT_EQ(hits.size(), before + 1);
    EXPECT_EQ(hits.back().method, "GET");
    EXPECT_EQ(hits.back().target, target);
    EXPECT_EQ(hits.back().header(authHeader), authValue);
    if (std::string(name) == "anthropic") {
      EXPECT_EQ(hits.back().header("anthropic-version"), "2023-06-01");
    }
  }
  // The OpenAI filter applies to "openai" only.
  EXPECT_EQ(list({{"provider", "openai"}, {"api_key", kKey}}).body.at("data").at("models"),
            (boost::json::array{"gpt-4o", "o1"}));
  EXPECT_EQ(list({{"provider", "anthropic"}, {"api_key", kKey}}).body.at("data").at("models").as_array().size(), 3u);
}

TEST_F(AIModels, Failures) {
  // The key ends at character 181, inside the 200 that are kept, so a handler that only cut the
  // text would still leak it.
  std::string longBody = std::string(150, 'x') + " invalid key " + kKey + " " + std::string(300, 'y');
  struct Case {
    object body;
    HookReceiver::Reply reply;
    std::string error;
  };
  // The mask is put in before the cut: 150 x, 13 characters of text, 8 asterisks, a space and 28 y
  // make 200. Cutting first and masking afterwards would leave 18 y and a shorter message.
  std::string redacted = std::string(150, 'x') + " invalid key ******** " + std::string(300, 'y');
  // The last three rows fail before a request is made. A blank key is refused even for
  // "perplexity", which never needs one for a request, and the unknown provider is named in lower
  // case. The 9 MiB row holds nothing but spaces, so it is its size that is reported, not its
  // content.
  for (const auto& [body, reply, error] : {
           Case{{{"provider", "openai"}, {"api_key", kKey}}, {401, longBody},
                "provider returned 401: " + redacted.substr(0, 200) + "…"},
           Case{{{"provider", "openai"}, {"api_key", kKey}}, {500, "short"}, "provider returned 500: short"},
           Case{{{"provider", "openai"}, {"api_key", kKey}}, {200, R"({"data":[],"models":[]})"},
                "provider returned empty model list"},
           Case{{{"provider", "openai"}, {"api_key", kKey}}, {200, std::string(9u << 20, ' ')},
                "request failed: answer too large"},
           Case{{{"provider", "perplexity"}, {"api_key", "   "}}, {}, "api key missing"},
           Case{{{"provider", "Gemini"}, {"api_key", kKey}}, {}, "unknown provider: gemini"},
           Case{{{"provider", "custom"}, {"api_key", kKey}}, {}, "custom endpoint URL required"},
       }) {
    SCOPED_TRACE(error.substr(0, 40));
    provider.script({reply});
    auto r = list(body);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body.at("error"), boost::json::value(error));
    EXPECT_EQ(r.body.at("message"), "Modelle konnten nicht abgerufen werden — prüfen Sie API-Key oder Provider.");
    EXPECT_EQ(r.raw.find(kKey), std::string::npos);
  }
  // A key left out altogether is a bad request with 400, unlike the blank key above, which passes
  // the request check and ends as 502.
  auto r = list({{"provider", "openai"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.at("message"), "Ungültige Anfrage");

  // Nothing listens: a transport failure.
  handler = std::make_shared<handlers::AIModelsHandler>(handlers::AIProviderBases{"http://127.0.0.1:9"});
  // The method is called directly, without the route, so the bare error text can be checked before
  // any envelope is put around it.
  auto err = handler->fetchProviderModels("openai", kKey, "");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().msg.starts_with("request failed: ")) << err.error().msg;
}

TEST_F(AIModels, PerplexityAsksNobody) {
  auto r = list({{"provider", "perplexity"}, {"api_key", "k"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.at("data").at("models"),
            (boost::json::array{"sonar", "sonar-pro", "sonar-reasoning", "sonar-deep-research"}));
  EXPECT_TRUE(provider.hits().empty());
  // Only the providers with a list service are asked. (This call also lets the receiver's
  // server start serving, which its shutdown waits for.)
  EXPECT_EQ(list({{"provider", "openai"}, {"api_key", "k"}}).status, 200);
  EXPECT_EQ(provider.hits().size(), 1u);
}

}  // namespace
}  // namespace hd::test
