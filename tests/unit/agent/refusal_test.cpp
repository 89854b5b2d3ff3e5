// An agent's refusal read back from the client's error texts: only an answer outside 2xx
// carries one, with the agent's own text.
#include <gtest/gtest.h>

#include "agent/refusal.hpp"

namespace hd::agent {
namespace {

TEST(AgentRefusal, StatusAndTheAgentsOwnText) {
  struct Case {
    const char* msg;
    int status;  // 0: no refusal
    const char* text;
  } cases[] = {
      {"agent: request GET /api/v1/filemanager/read?path=%2Fx returned HTTP 404: {\"error\":\"/x not found\"}", 404,
       "/x not found"},
      {"agent: request PATCH /api/v1/dns/zones/a.example/records returned HTTP 422: {\"error\":\"Duplicate\"}", 422,
       "Duplicate"},
      {"agent: request PATCH /p returned HTTP 400: {\"success\":false,\"message\":\"bad\"}", 400, "bad"},
      {"agent: download returned HTTP 404: no such file\n", 404, "no such file"},
      {"agent: request GET /p returned HTTP 500: {\"error\":\"\"}", 500, "{\"error\":\"\"}"},
      {"agent: request GET /p returned HTTP 503: ", 503, "agent: request GET /p returned HTTP 503: "},
      {"agent: execute request GET /p: context deadline exceeded", 0, ""},
      {"agent: execute request GET /p: returned HTTP 404: spoofed by the cause", 0, ""},
      {"agent: decode response: unexpected end", 0, ""},
      {"no active server with role \"dns\": record not found", 0, ""},
      {"create DNS zone: agent: request POST /p returned HTTP 409: {\"error\":\"exists\"}", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = refusalOf(Error(c.msg));
    if (c.status == 0) {
      EXPECT_FALSE(r) << c.msg;
      continue;
    }
    ASSERT_TRUE(r) << c.msg;
    EXPECT_EQ(r->status, c.status) << c.msg;
    EXPECT_EQ(r->text, c.text) << c.msg;
  }
}

}  // namespace
}  // namespace hd::agent
