// The mail routes as buildRouter assembles them, against a migrated database, with a fake
// agent registered as server 1 (roles "standalone": the mail gateway) and, on demand, a
// second one as a storage server. Builds on the database routes' fixture (tenants,
// tokens, log capture).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "fake-agent/mail.hpp"
#include "integration/handlers/database/database_fixture.hpp"

namespace hd::test::email {

using databases::Answer;
using databases::LogCapture;
using databases::Tenant;
using databases::text;

class MailTest : public databases::DatabaseTest {
 protected:
  void SetUp() override;

  // A domains row of that customer; `mailServerID` nullopt leaves mail_server_id null.
  std::uint64_t addDomain(std::uint64_t customerID, const std::string& name,
                          std::optional<std::uint64_t> mailServerID = std::nullopt);
  // A second agent as server `id` with these roles and host name.
  std::unique_ptr<fake::FakeAgent> addAgentServer(std::uint64_t id, const std::string& roles,
                                                  const std::string& hostname, bool active = true);
  void setServer(std::uint64_t id, const std::string& roles, bool active = true);
  // A mailbox row as creation leaves it (no agent call).
  std::uint64_t addMailboxRow(const Tenant& t, const std::string& email, std::int64_t quotaMB = 512);

  Answer createAs(const std::string& token, const std::string& body) {
    return as(token, "POST", "/api/v1/email/mailboxes", body);
  }
  Answer adminCreate(std::uint64_t customerID, const std::string& email, std::int64_t quotaMB = 0,
                     const std::string& password = "Secret-Pass-1");
};

}  // namespace hd::test::email
