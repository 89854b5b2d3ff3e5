// Context: one answer per request, query and header access, typed values, streams.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "recorder.hpp"

namespace hd::http {
namespace {

using testing::makeRequest;
using testing::Recorder;

// Drives a Context against a Recorder and checks what the Recorder was given: status, body,
// headers and the number of answers. LogCapture points the log sink at its own vector, so a test
// can count the lines logged while it is in scope. The shortage test notes a shortage inside a
// RequestScope, writes a failure through Failure and compares the answer sent with the status and
// error that were written. Request and recorder are declared before their Context, so they outlive
// it.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    // The sink keeps this object's address, so a LogCapture must stay where it was built. Each
    // view is copied into a string because the text behind it need not outlive the call.
    log::setSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  // Runs before lines is destroyed, so no later log call can append to a dead vector.
  ~LogCapture() { log::setSink({}); }
};

TEST(Context, SecondAnswerIsRefusedAndLogged) {
  LogCapture logs;
  auto req = makeRequest("GET", "/x");
  Recorder w;
  Context c(req, w);
  c.JSON(201, boost::json::object{{"a", 1}});
  c.String(500, "again");
  // With an answer already written, finish must not send a pending status on top; answers stays at
  // 1.
  c.finish();
  EXPECT_EQ(w.answers, 1);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, R"({"a":1})");
  EXPECT_EQ(c.ResponseStatus(), 201);
  // One line in all: the refused String logs, the first answer and finish do not.
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_NE(logs.lines[0].find("a response was already written"), std::string::npos);
}

TEST(Context, UnansweredChainSendsPendingStatusWithHeaders) {
  auto req = makeRequest("DELETE", "/x");
  Recorder w;
  Context c(req, w);
  c.Header("X-A", "1");
  c.Header("X-A", "2");  // replaces
  c.Header("X-B", "gone");
  c.Header("X-B", "");  // removes
  c.Status(204);
  c.finish();
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.header("X-A").value_or(""), "2");
}

TEST(Context, QueryHeadersAndValues) {
  // One broken pair must not spoil the others: %zz is no valid escape and semi holds a semicolon,
  // so both read as absent, while "x+y%21" decodes to "x y!" and flag without '=' reads as present
  // but empty.
  auto req = makeRequest("GET", "/x?a=1&a=2&b=x+y%21&bad=%zz&empty=&flag&semi=1;2", {{"X-Token", "t"}});
  Recorder w;
  Context c(req, w);
  EXPECT_EQ(c.Query("a"), "1");
  EXPECT_EQ(c.QueryArray("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(c.Query("b"), "x y!");
  EXPECT_FALSE(c.GetQuery("bad"));
  EXPECT_FALSE(c.GetQuery("semi"));
  EXPECT_EQ(c.GetQuery("empty"), std::optional<std::string>(""));
  EXPECT_EQ(c.GetQuery("flag"), std::optional<std::string>(""));
  EXPECT_EQ(c.DefaultQuery("missing", "d"), "d");
  EXPECT_EQ(c.GetHeader("x-token"), "t");
  EXPECT_EQ(c.GetHeader("missing"), "");

  EXPECT_EQ(GetClaims(c), nullptr);
  EXPECT_FALSE(GetUserID(c));
  Claims cl;
  cl.UserID = 7;
  cl.Role = "admin";
  SetAuth(c, cl);
  ASSERT_NE(GetClaims(c), nullptr);
  EXPECT_EQ(GetClaims(c)->Role, "admin");
  EXPECT_EQ(GetUserID(c), std::optional<std::uint64_t>(7));
  EXPECT_NE(c.GetAs<Claims>("claims"), nullptr);
  c.Set("user_id", std::string("not a number"));  // wrong type reads as absent, never as garbage
  // GetUserID reads the "user_id" entry that SetAuth filled, so overwriting that entry hides the
  // id.
  EXPECT_FALSE(GetUserID(c));
}

TEST(Context, JSONIsValidUTF8AndStreamIsClosedAtTheEnd) {
  auto req = makeRequest("GET", "/x");
  Recorder w;
  Context c(req, w);
  // The byte 0xff cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD below,
  // and the text around it is kept.
  Failure(c, 404, std::string("bad \xff byte"), "nicht gefunden");
  EXPECT_EQ(w.body, "{\"data\":null,\"error\":\"bad \xEF\xBF\xBD byte\",\"message\":\"nicht gefunden\"}");
  EXPECT_EQ(w.header("Content-Type").value_or(""), "application/json; charset=utf-8");

  auto req2 = makeRequest("GET", "/download");
  Recorder s;
  Context d(req2, s);
  ASSERT_TRUE(d.Stream(200, "application/octet-stream"));
  EXPECT_TRUE(d.Write("part1"));
  EXPECT_TRUE(d.Write("part2"));
  d.finish();
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.body, "part1part2");
  // finish has ended the stream, so a late Write reports false and adds nothing.
  EXPECT_FALSE(d.Write("late"));
}

// A wait that ran out during the request (a claimed key, the pool, a managed server's
// places) or a lost database connection is what the caller is told, with when to retry,
// whoever wrote the failure: a handler's 500, the guard's 503, an agent call's 502.
TEST(Context, AFailureAfterAWaitRanOutIsAnsweredAsTheShortage) {
  struct Row {
    const char* name;
    RequestScope::Shortage shortage;
    int written;
    int status;
    std::string error;
    // Empty means that no Retry-After header is expected.
    std::string retryAfter;
    // Defaults to the message handed to Failure, so a row that leaves it out expects that message
    // unchanged.
    std::string message = "m";
  };
  using S = RequestScope::Shortage;
  const Row rows[] = {
      {"control: a 500 without a shortage", S::None, 500, 500, "internal", ""},
      {"a 500 after a claimed key's wait", S::Busy, 500, 409, "busy", "1", std::string(kBusyMessage)},
      {"a 500 after the pool's wait", S::Pool, 500, 503, "busy", "2", std::string(kOverloadedMessage)},
      {"the guard's 503 after the pool's wait", S::Pool, 503, 503, "busy", "2", std::string(kOverloadedMessage)},
      {"control: a 502 after a claimed key's wait stays the agent's", S::Busy, 502, 502, "agent", ""},
      {"a 502 after a managed server's wait names the server", S::Server, 502, 503, "busy", "5",
       "Server web-7 ist ausgelastet, bitte gleich erneut versuchen"},
      {"a 500 after the database connection was lost", S::Database, 500, 503, "database_unavailable", "2",
       std::string(kDatabaseUnavailableMessage)},
      {"a 503 of its own says when to retry", S::None, 503, 503, "database_unavailable", "2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Has to exist before the shortage is noted, and is new for each row so that one row's
    // shortage cannot leak into the next.
    RequestScope scope;
    RequestScope::noteShortage(row.shortage, "web-7");
    auto req = makeRequest("POST", "/x");
    Recorder w;
    Context c(req, w);
    // The error code as the caller writes it. A row whose expected error differs, such as 500
    // "internal" turning into 409 "busy", shows that the shortage replaced it.
    const std::string error = row.written == 503 ? "database_unavailable" : row.written == 502 ? "agent" : "internal";
    Failure(c, row.written, error, "m");
    EXPECT_EQ(w.status, row.status);
    EXPECT_NE(w.body.find(R"("error":")" + row.error + '"'), std::string::npos) << w.body;
    EXPECT_NE(w.body.find(R"("message":")" + row.message + '"'), std::string::npos) << w.body;
    EXPECT_EQ(w.header("Retry-After").value_or(""), row.retryAfter);
  }
}

}  // namespace
}  // namespace hd::http
