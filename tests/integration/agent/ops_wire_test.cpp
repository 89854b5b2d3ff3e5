// Every agent operation through the client against the fake agent: the request as it goes
// on the wire (method, path, raw query, headers, body) against the form written out here,
// the fake agent's own answer (a 2xx with a non-empty result), and the decoding of a
// scripted answer. Rows run in order on one agent, so later reads see earlier writes.
#include <gtest/gtest.h>

#include <set>

#include "integration/agent/ops_wire_rows.hpp"

namespace hd::agent::wirecase {
namespace {

std::vector<Row> catalogue() {
  std::vector<Row> rows;
  siteRows(rows);
  systemRows(rows);
  fileRows(rows);
  databaseRows(rows);
  mailRows(rows);
  dnsRows(rows);
  wordpressRows(rows);
  appRows(rows);
  return rows;
}

std::string targetOf(const fake::RecordedRequest& r) { return r.query.empty() ? r.path : r.path + "?" + r.query; }

void expectWireForm(const Row& row, const fake::RecordedRequest& r) {
  EXPECT_EQ(r.method, row.method);
  EXPECT_EQ(targetOf(r), row.target);
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
  if (row.body) {
    EXPECT_EQ(r.header("Content-Type"), row.type_);
    EXPECT_EQ(r.body, *row.body);
  } else {
    EXPECT_FALSE(r.header("Content-Type")) << *r.header("Content-Type");
    EXPECT_EQ(r.body, "");
  }
  static const std::set<std::string> allowed = {"host", "authorization", "content-type", "content-length"};
  for (const auto& [k, v] : r.headers) {
    std::string lower;
    for (char ch : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(allowed.contains(lower)) << "unexpected header " << k << ": " << v;
  }
}

TEST(AgentOperations, EveryOperationOnTheWireAndAgainstTheFakeAgent) {
  fake::Options o;
  o.token = kToken;
  auto started = fake::FakeAgent::start(o);
  ASSERT_TRUE(started) << started.error().msg;
  auto& agent = **started;
  auto client = NewClient(agent.baseURL(), kToken, "");

  std::set<std::string> names;
  for (const auto& row : catalogue()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate row name";

    // The fake agent's own answer.
    agent.clearRequests();
    auto live = row.call(*client);
    ASSERT_TRUE(live.st) << live.st.error().msg;
    if (live.shown) {
      EXPECT_FALSE(live.empty) << "the fake agent answered an empty result: " << *live.shown;
    }
    auto sent = agent.requests();
    ASSERT_EQ(sent.size(), 1u);
    expectWireForm(row, sent[0]);

    // A scripted answer, decoded. Operations without a result get an empty body: it is not read.
    agent.clearRequests();
    auto path = row.target.substr(0, row.target.find('?'));
    fake::Reply reply = row.reply_ ? *row.reply_
                       : row.data_ ? fake::Reply::raw(200, "{\"data\":" + *row.data_ + "}")
                                   : fake::Reply::raw(200, "");
    agent.script(row.method, path, reply);
    auto scripted = row.call(*client);
    ASSERT_TRUE(scripted.st) << scripted.st.error().msg;
    ASSERT_EQ(scripted.shown.has_value(), row.data_ || row.reply_);
    if (scripted.shown) {
      EXPECT_EQ(*scripted.shown, row.want_ ? *row.want_ : *row.data_);
    }
    sent = agent.requests();
    ASSERT_EQ(sent.size(), 1u);
    expectWireForm(row, sent[0]);
  }
  agent.clearScripts();
}

}  // namespace
}  // namespace hd::agent::wirecase
