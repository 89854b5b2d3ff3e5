// The import executor against the test database and in-process fake agents: a fixture that
// runs plans and reads what they left (rows, agent requests, progress calls, log lines).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "fake-agent/commands.hpp"
#include "integration/services/workers_fixture.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/importer/plesk/executor.hpp"

namespace hd::test::workers {

namespace plesk = services::plesk;

struct ImportProgressCall {
  std::string type, name, status, message;
  bool operator==(const ImportProgressCall&) const = default;
};

class ImportExecutorTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    if (IsSkipped()) return;
    auto r = db().exec(
        "TRUNCATE domains, domain_aliases, databases, mailboxes, forwarders, ftp_accounts, dns_zones, cron_jobs, "
        "domain_spam_settings, wordpress_installations, pending_creates, import_marks RESTART IDENTITY CASCADE");
    ASSERT_TRUE(r) << r.error().msg;
    server = addServer(0, "panel");
    ASSERT_EQ(server.ID, 1u);
    package = addPackage();
  }

  // A run with the first active server's agent, as every caller builds it.
  plesk::ExecuteResult run(const plesk::ImportPlan& plan, const std::function<void(plesk::Executor&)>& setup = {},
                           std::shared_ptr<const services::Mailer> mailer = nullptr) {
    plesk::Executor ex(db(), resolver->DefaultServerClient(), std::move(mailer), "https://panel.example");
    ex.OnProgress = [this](std::string_view t, std::string_view n, std::string_view s, std::string_view m) {
      progress.push_back({std::string(t), std::string(n), std::string(s), std::string(m)});
    };
    if (setup) setup(ex);
    return ex.Execute(runToken, plan);
  }

  // The first agent as new: no objects, no recorded requests, no scripted answers.
  void resetAgent() {
    agent().withState([](fake::State& s) { s = fake::State{}; });
    agent().clearRequests();
    agent().clearScripts();
  }

  template <class R>
  std::vector<R> rows() {
    auto r = db().list<R>(db::all().orderBy("id ASC"));
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    return r ? *r : std::vector<R>{};
  }

  std::vector<fake::RecordedRequest> calls(std::string_view method, std::string_view path, std::size_t agentIndex = 0) {
    return agent(agentIndex).requests(method, path);
  }

  // Makes every insert into `table` fail until the returned guard's end.
  struct InsertFailure {
    db::DB& d;
    std::string table;
    ~InsertFailure() { (void)d.exec("DROP TRIGGER IF EXISTS import_test_refuse ON " + table); }
  };
  InsertFailure refuseInserts(const std::string& table) {
    auto f = db().exec(
        "CREATE OR REPLACE FUNCTION import_test_refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
        "'insert refused by test'; END $$ LANGUAGE plpgsql");
    EXPECT_TRUE(f) << (f ? "" : f.error().msg);
    auto t = db().exec("CREATE TRIGGER import_test_refuse BEFORE INSERT ON " + table +
                       " FOR EACH ROW EXECUTE FUNCTION import_test_refuse()");
    EXPECT_TRUE(t) << (t ? "" : t.error().msg);
    return InsertFailure{db(), table};
  }

  std::vector<ImportProgressCall> progress;
  CancelToken runToken = CancelToken::none();  // the token `run` hands to Execute
  models::Server server;  // 1, the first agent
  std::uint64_t package = 0;
};

// One customer ("<login>@example.org") with these sites.
inline plesk::ImportPlan importOneCustomer(std::vector<plesk::SitePlan> sites, std::string login = "acme") {
  plesk::ImportPlan p;
  plesk::CustomerPlan c;
  c.PleskLogin = std::move(login);
  c.Email = c.PleskLogin + "@example.org";
  c.Sites = std::move(sites);
  p.Customers = {c};
  return p;
}

// A run whose source server the agent copies from.
inline void importFromSource(plesk::Executor& ex) {
  ex.SourceHost = "src.example";
  ex.SourceUser = "root";
  ex.SourcePassword = "ssh-secret";
}

inline std::string importJSON(const plesk::ExecuteResult& r) {
  auto v = plesk::toJSON(r);
  return v ? boost::json::serialize(*v) : "<encode failed>";
}

inline bool importHas(const std::vector<std::string>& list, std::string_view needle) {
  for (const auto& s : list)
    if (s.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace hd::test::workers
