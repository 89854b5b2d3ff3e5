// The import routes as buildRouter assembles them, with the fake agent as server 1, a host-key
// store of the test's own and sessions written as CreateSession leaves them (sealed with the
// handler's key), so runs and syncs are driven without analysing a source first.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "handlers/import/import.hpp"
#include "fake-agent/fake_agent.hpp"
#include "integration/handlers/database/database_fixture.hpp"
#include "models/panel.hpp"
#include "services/importer/plesk/plan.hpp"
#include "support/ssh_server.hpp"

namespace hd::test::importer {

using databases::Answer;
namespace plesk = services::plesk;

class ImportTest : public databases::DatabaseTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The configuration the router is built with (tests override mail settings).
  virtual Config config();

  // A session of `type` over `plan`, its access data `creds` (type and host filled in).
  models::ImportSession addSession(const plesk::ImportPlan& plan, handlers::sessionCredentials creds,
                                   bool sendNotifications = false);
  models::ImportSession session(std::uint64_t id);
  // The session's item of this type and name.
  models::ImportSessionItem item(std::uint64_t sessionID, std::string_view type, std::string_view name);

  Answer admin(std::string method, std::string target, std::string body = {});

  std::string token;  // an administrator's
  std::filesystem::path keyDir;
};

// One Enhance organisation "Acme" (one website "acme.example" with a mailbox, a database, an
// FTP account and a cron job) both ways: the private sshd answers the panel's statements, a
// TLS panel (a fake agent trusted by the handler) its API under token "api-token", each of
// its answers once: scriptPanel() before every API analysis.
class ImportEnhanceTest : public ImportTest {
 protected:
  static constexpr const char* kOrg = "org-1";
  void SetUp() override;
  void scriptPanel();
  // Bodies of an SSH analysis (port as text) and of an API analysis; `extra` is appended
  // to their keys (", \"type\": …").
  std::string sshBody(std::string_view password, std::string_view extra = "") const;
  std::string apiBody(std::string_view token, std::string_view extra = "") const;

  TestSSHServer sshd;
  std::unique_ptr<fake::FakeAgent> panel;
};

// One customer "acme" with one site "shop.example" holding a database, two mailboxes, a
// forwarder, DNS records, an FTP account and a cron job.
plesk::ImportPlan importShopPlan();

}  // namespace hd::test::importer
