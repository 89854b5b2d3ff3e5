/*
 * Prepares the database rows and fake agents that the mail tests start from. Rows are inserted
 * directly, so no handler runs and no agent is called for them, and a failed statement is reported
 * as a test failure with the database's message. SetUp has to run first, because it empties the
 * domain tables and restarts their ids.
 */
#include "integration/handlers/email/email_fixture.hpp"

#include "models/domains.hpp"

namespace hd::test::email {

void MailTest::SetUp() {
  DatabaseTest::SetUp();
  if (IsSkipped()) return;
  // Restarting the ids makes a test's first domain number 1 and its second number 2, which tests
  // rely on when they write domain_id into their own SQL.
  auto r = db().exec("TRUNCATE domains, subdomains RESTART IDENTITY CASCADE");
  ASSERT_TRUE(r) << r.error().msg;
}

std::uint64_t MailTest::addDomain(std::uint64_t customerID, const std::string& name,
                                  std::optional<std::uint64_t> mailServerID) {
  models::Domain d;
  d.CustomerID = customerID;
  d.Name = name;
  d.MailServerID = mailServerID;
  auto st = db().insert(d);
  EXPECT_TRUE(st) << st.error().msg;
  return d.ID;
}

std::unique_ptr<fake::FakeAgent> MailTest::addAgentServer(std::uint64_t id, const std::string& roles,
                                                          const std::string& hostname, bool active) {
  auto a = startAgent();
  // The row must exist before the UPDATE below, which would change nothing and still succeed
  // without it.
  addServer(*a, id, active);
  auto r = db().exec("UPDATE servers SET roles = $1, hostname = $2 WHERE id = $3", {roles, hostname, id});
  EXPECT_TRUE(r) << r.error().msg;
  return a;
}

void MailTest::setServer(std::uint64_t id, const std::string& roles, bool active) {
  // An id without a row is not reported: an UPDATE that matches nothing is no error.
  auto r = db().exec("UPDATE servers SET roles = $1, active = $2 WHERE id = $3", {roles, active, id});
  EXPECT_TRUE(r) << r.error().msg;
}

std::uint64_t MailTest::addMailboxRow(const Tenant& t, const std::string& email, std::int64_t quotaMB) {
  models::Mailbox m;
  m.CustomerID = t.customer.ID;
  m.SubscriptionID = t.subscriptionID;
  m.Email = email;
  m.Domain = email.substr(email.rfind('@') + 1);
  m.QuotaMB = quotaMB;
  auto st = db().insert(m);
  EXPECT_TRUE(st) << st.error().msg;
  return m.ID;
}

Answer MailTest::adminCreate(std::uint64_t customerID, const std::string& email, std::int64_t quotaMB,
                             const std::string& password) {
  return as(adminToken(), "POST", "/api/v1/admin/email/mailboxes",
            fmt::format(R"({{"customer_id": {}, "email": "{}", "password": "{}", "quota_mb": {}}})", customerID, email,
                        password, quotaMB));
}

}  // namespace hd::test::email
