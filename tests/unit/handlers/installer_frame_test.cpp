// The installers' shared frame without a database: where an installation's files are, the
// answer objects, the plugin directory's risk data, the automatic database names, the
// detached-task pool and the spooled export.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "agent/client.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "fake-agent/fake_agent.hpp"
#include "handlers/installer/auto_database.hpp"
#include "handlers/installer/installer_tasks.hpp"
#include "handlers/installer/plugin_directory.hpp"
#include "handlers/installer/spooled_export.hpp"
#include "handlers/joomla/joomla.hpp"
#include "handlers/wordpress/wordpress.hpp"

namespace hd::handlers {
namespace {

// boost::json objects keep insertion order, so the result shows the order in which toDTO added the
// keys, and comparing it checks order as well as presence.
std::vector<std::string> keysOf(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

TEST(InstallDocumentRoot, StagingPathElseTheSitesAbsoluteRoot) {
  const InstallSite site{1, 1, "web7", "public", "shop.example"};
  // `stagingOf` and `stagingPath` vary independently, because a staging path counts only when both
  // are set.
  struct Case {
    std::string name;
    std::string documentRoot;
    std::optional<std::uint64_t> stagingOf;
    std::string stagingPath;
    std::string want;
  };
  // A relative root is appended to the user's directory: "public" for web7 gives
  // /var/www/customers/web7/public. An empty root goes the same way, which is why its result keeps
  // the trailing slash.
  const std::vector<Case> cases = {
      {"absolute root unchanged", "/srv/www/shop", std::nullopt, "", "/srv/www/shop"},
      {"relative root below the customers' directory", "public", std::nullopt, "", "/var/www/customers/web7/public"},
      {"empty root is the user's directory", "", std::nullopt, "", "/var/www/customers/web7/"},
      {"staging copy reads its own path", "public", 3, "/var/www/customers/web7/staging-1", "/var/www/customers/web7/staging-1"},
      {"staging copy without a path reads the live root", "public", 3, "", "/var/www/customers/web7/public"},
      {"a path without staging_of_id is no staging copy", "public", std::nullopt, "/elsewhere", "/var/www/customers/web7/public"},
  };
  for (const auto& tc : cases) {
    // A fresh copy per case keeps one case's document root out of the next.
    InstallSite s = site;
    s.DocumentRoot = tc.documentRoot;
    models::WordPressInstallation wp;
    wp.StagingOfID = tc.stagingOf;
    wp.StagingPath = tc.stagingPath;
    models::JoomlaInstallation jm;
    jm.StagingOfID = tc.stagingOf;
    jm.StagingPath = tc.stagingPath;
    // Both applications must resolve to the same directory, so a change to the rule has to hold
    // for both models.
    EXPECT_EQ(installDocumentRoot(wp, s), tc.want) << tc.name;
    EXPECT_EQ(installDocumentRoot(jm, s), tc.want) << tc.name;
  }
}

// The handlers get a default-constructed database and a null second argument, which is enough
// because these tests call toDTO alone on records filled in by hand.
class AnswerObjects : public ::testing::Test {
 protected:
  // Declared before the handlers because members are initialised in this order and both take the
  // key. Tests seal passwords with the same key so that toDTO can open them.
  crypto::Key key = crypto::DeriveKey("answer-object-secret");
  WordPressHandler wp{db::DB(), nullptr, key};
  JoomlaHandler jm{db::DB(), nullptr, key};
};

TEST_F(AnswerObjects, WordPressKeysInTableOrder) {
  LoadedWordPress l;
  l.rec.ID = 5;
  l.rec.AdminPasswordEnc = *crypto::Encrypt(key, "s3cret");
  l.site = InstallSite{2, 1, "web2", "", "blog.example"};
  l.customer = InstallCustomer{"Ada", "Lovelace"};
  auto o = wp.toDTO(l, true);
  // Adding, removing or moving a key in toDTO must be mirrored here. "staging_of_id" is listed
  // although the record has none: it appears as null instead of being left out.
  const std::vector<std::string> want = {
      "id", "site_id", "subscription_id", "customer_id", "customer_name", "site_domain", "wp_path", "wp_version",
      "site_title", "site_url", "admin_user", "admin_email", "admin_password", "auto_update_core",
      "auto_update_plugins", "auto_update_themes", "plugin_count", "theme_count", "plugin_updates", "theme_updates",
      "vulnerability_count", "status", "staging_of_id", "migrated_from", "created_at", "updated_at"};
  EXPECT_EQ(keysOf(o), want);
  EXPECT_EQ(o.at("customer_name"), "Ada Lovelace");
  EXPECT_EQ(o.at("site_domain"), "blog.example");
  EXPECT_EQ(o.at("admin_password"), "s3cret");
  EXPECT_TRUE(o.at("staging_of_id").is_null());
}

TEST_F(AnswerObjects, JoomlaKeysInTableOrder) {
  // Only `rec` is filled. The customer's name must then come out empty, not as the space that
  // would otherwise join first and last name.
  LoadedJoomla l;
  l.rec.AdminPasswordEnc = *crypto::Encrypt(key, "pw");
  l.rec.StagingOfID = 9;
  auto o = jm.toDTO(l, true);
  const std::vector<std::string> want = {
      "id", "site_id", "subscription_id", "customer_id", "customer_name", "site_domain", "joomla_path",
      "joomla_version", "site_title", "site_url", "admin_user", "admin_email", "admin_password", "auto_update_core",
      "auto_update_extensions", "extension_count", "template_count", "extension_updates", "status", "staging_of_id",
      "created_at", "updated_at"};
  EXPECT_EQ(keysOf(o), want);
  EXPECT_EQ(o.at("staging_of_id"), 9);
  // Neither site nor customer loaded.
  EXPECT_EQ(o.at("customer_name"), "");
  EXPECT_EQ(o.at("site_domain"), "");
}

TEST_F(AnswerObjects, PasswordOnlyWhenAskedAndItDecrypts) {
  // In each of these cases the "admin_password" key must be missing altogether, not present with
  // an empty value or an error.
  struct Case {
    std::string name;
    std::string sealed;
    bool ask;
  };
  // Only the first case leaves the password unrequested. The others ask for it and fail to open
  // it, and toDTO must still return the rest of the object without throwing.
  const std::vector<Case> cases = {
      {"not asked", *crypto::Encrypt(key, "pw"), false},
      {"sealed under another key", *crypto::Encrypt(crypto::DeriveKey("other"), "pw"), true},
      {"damaged text", "not-base64!", true},
      {"nothing stored", "", true},
  };
  for (const auto& tc : cases) {
    LoadedWordPress w;
    w.rec.AdminPasswordEnc = tc.sealed;
    LoadedJoomla j;
    j.rec.AdminPasswordEnc = tc.sealed;
    EXPECT_FALSE(wp.toDTO(w, tc.ask).contains("admin_password")) << tc.name;
    EXPECT_FALSE(jm.toDTO(j, tc.ask).contains("admin_password")) << tc.name;
  }
}

TEST(PluginRisk, DecodesAsTheDirectoryAnswered) {
  struct Case {
    std::string name;
    std::string body;
    bool decodes;
    std::string tested;
    std::int64_t rating;
  };
  // Missing fields get defaults, so an error object decodes to an empty "tested" and a rating of
  // 0. A field of the wrong type fails the whole decoding instead, and 1.0 counts as fractional
  // although its value is whole. The last body never closes its string, as one cut off while being
  // read would.
  const std::vector<Case> cases = {
      {"full answer", R"({"last_updated":"2024-01-02 3:04pm GMT","active_installs":5000000,"tested":"6.4.3","rating":96,"name":"x"})",
       true, "6.4.3", 96},
      {"error object gives empty values", R"({"error":"Plugin not found."})", true, "", 0},
      {"fractional rating", R"({"rating":4.5})", false, "", 0},
      {"fractional installs", R"({"active_installs":1.0})", false, "", 0},
      {"text where a number belongs", R"({"rating":"96"})", false, "", 0},
      {"not an object", R"(["akismet"])", false, "", 0},
      {"cut body", std::string(R"({"tested":")") + std::string(65536, 'x'), false, "", 0},
  };
  for (const auto& tc : cases) {
    auto r = decodePluginRisk(tc.body);
    ASSERT_EQ(r.has_value(), tc.decodes) << tc.name;
    // Reached without a value only where the case expects decoding to fail, as the ASSERT above
    // has compared the two.
    if (!r) continue;
    EXPECT_EQ(r->at("tested"), tc.tested.c_str()) << tc.name;
    EXPECT_EQ(r->at("rating"), tc.rating) << tc.name;
    // The list is present and empty for every decoded body, including the error object, so readers
    // need not test for the key.
    EXPECT_TRUE(r->at("vulnerabilities").as_array().empty()) << tc.name;
  }
}

TEST(AutoDatabaseNames, BaseThenLettersBToZCutTo64) {
  // The base name comes first, followed by the 25 suffixed ones from "b" to "z", which makes 26
  // candidates. There is no "a": c7_wp42 is followed directly by c7_wp42b.
  auto names = autoDatabaseNames(7, "wp", 42);
  ASSERT_EQ(names.size(), 26u);
  EXPECT_EQ(names.front(), "c7_wp42");
  EXPECT_EQ(names[1], "c7_wp42b");
  EXPECT_EQ(names.back(), "c7_wp42z");
  // Both numbers have 20 digits, so the base would be 1 + 20 + 1 + 40 + 20 = 82 characters long.
  // Every candidate must come out at exactly the limit, the suffixed ones included.
  auto longNames = autoDatabaseNames(18446744073709551615ull, std::string(40, 'x'), 18446744073709551615ull);
  for (const auto& n : longNames) EXPECT_EQ(n.size(), kMaxAutoDatabaseName);
}

TEST(InstallerTaskPool, RunsUnderTheStopTokenAndReportsAThrow) {
  CancelToken stop;
  InstallerTasks tasks(stop, 2);
  // run blocks until the work has returned and hands back its value, or an error if it threw.
  auto v = tasks.run<int>("answer", [&](const CancelToken& t) {
    EXPECT_FALSE(t.cancelled());
    return 42;
  });
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(*v, 42);

  // The sink may be called from a pool thread, so the list is guarded by the mutex.
  std::vector<std::string> lines;
  std::mutex mu;
  log::setSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  // The exception must not leave the pool: its text becomes the error's message, and one log line
  // names the task.
  auto thrown = tasks.run<int>("exploding install", [](const CancelToken&) -> int { throw std::runtime_error("boom"); });
  // The sink refers to `lines` and `mu`, so it has to be removed before they go out of scope;
  // after this the list can be read without the lock.
  log::setSink(nullptr);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().msg, "boom");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("installer task failed"), std::string::npos);
  EXPECT_NE(lines[0].find("exploding install"), std::string::npos);

  // The work sees the process's stop, nothing else.
  stop.cancel();
  // A stopped pool still runs the work. It is up to the work to look at its token and give up.
  auto seen = tasks.run<bool>("after stop", [](const CancelToken& t) { return t.cancelled(); });
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
}

TEST(InstallerTaskPool, WorkGoesOnWhenTheCallerIsGone) {
  // This pool's token is never cancelled, so the work can end only by finishing.
  InstallerTasks tasks(CancelToken(), 2);
  CancelToken request;  // what a hung-up client would fire
  std::atomic<bool> finished{false};
  auto st = tasks.run("install", [&](const CancelToken& t) {
    // Cancelled from inside the work, so the request is certainly gone while the task is still
    // running. It is not linked to `t`, the token the work receives.
    request.cancel();
    EXPECT_TRUE(t.sleepFor(std::chrono::milliseconds(20)));  // not woken by the request
    finished = true;
  });
  EXPECT_TRUE(st);
  EXPECT_TRUE(finished);
}

// Detached jobs have a lane of their own: while they fill theirs, work a request waits for
// still runs; past the lane's bound a job waits for a thread and says so.
TEST(InstallerTaskPool, DetachedJobsNeverTakeTheThreadsOfRequests) {
  CancelToken stop;
  // One thread serves run and two serve detach; the latter number is the one the log line below
  // reports.
  InstallerTasks tasks(stop, 1, 2);
  std::vector<std::string> lines;
  std::mutex mu;
  log::setSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  std::atomic<int> begun{0};
  // Each job holds its thread until the stop token fires, however often the sleep ends. It refers
  // to `begun`, so the jobs must be over before the test returns.
  auto longJob = [&](const CancelToken& t) {
    ++begun;
    while (!t.cancelled()) (void)t.sleepFor(std::chrono::seconds(10));
  };
  EXPECT_EQ(tasks.detach("shop 1", longJob), InstallerTasks::Detached::Started);
  EXPECT_EQ(tasks.detach("shop 2", longJob), InstallerTasks::Detached::Started);
  // Both detached threads are taken, so the third job is queued, not refused, and detach returns
  // without waiting for it.
  EXPECT_EQ(tasks.detach("shop 3", longJob), InstallerTasks::Detached::Waiting);
  // With a single shared set of threads this call would hang, since the long jobs end only after
  // the cancel further down.
  auto v = tasks.run<int>("blog", [](const CancelToken&) { return 7; });
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(*v, 7);
  // The cancel has to come before waitIdle, which would otherwise wait for jobs that never end.
  // The queued third job gets its turn then, finds the token cancelled and returns at once, which
  // brings `begun` to 3.
  stop.cancel();
  tasks.waitIdle();
  log::setSink(nullptr);
  EXPECT_EQ(begun.load(), 3);
  // The notice must appear once, for the queued job only; the two that started directly log no
  // wait.
  std::size_t waiting = 0;
  for (const auto& l : lines)
    if (l.find("installer task waiting for a thread") != std::string::npos) {
      ++waiting;
      EXPECT_NE(l.find("\"task\":\"shop 3\""), std::string::npos) << l;
      EXPECT_NE(l.find("\"threads\":2"), std::string::npos) << l;
    }
  EXPECT_EQ(waiting, 1u);
}

// Runs the real client against a fake agent, with both sides sharing one token, so the export
// passes through actual HTTP handling before it is spooled.
class SpooledExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = fake::FakeAgent::start({.token = "spool-token"}).value();
    client = agent::NewClient(agent->baseURL(), "spool-token", "");
  }
  // Declared before the client and therefore destroyed after it, so the client never outlives the
  // agent it talks to.
  std::unique_ptr<fake::FakeAgent> agent;
  agent::ClientPtr client;
  // The installations' export operations, each handing the dump on as it arrives.
  ExportDownload joomla(const CancelToken& c = CancelToken()) {
    // The cancel token is captured by copy because the download runs later, inside
    // spoolAgentExport, when the argument may be gone. `this` is captured too, so the returned
    // function must not outlive the fixture.
    return [this, c](const agent::DumpSink& sink) { return client->JoomlaExportDBTo(c, {"web1", "", ""}, sink); };
  }
  ExportDownload wordpress(const CancelToken& c = CancelToken()) {
    return [this, c](const agent::DumpSink& sink) { return client->WPExportDBTo(c, {"web1", "", ""}, sink); };
  }
};

TEST_F(SpooledExportTest, WholeDumpInAnUnlinkedFile) {
  std::string dump;
  // Every line has at least 26 bytes, so the dump exceeds 500,000 bytes and arrives in many pieces
  // of 32 KiB. The running number makes each line unique, so a lost, repeated or swapped piece
  // shows in the comparison.
  for (int i = 0; i < 20000; ++i) dump += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  auto reply = fake::Reply::throttled(dump, 32 * 1024, std::chrono::milliseconds(0), "application/sql");
  reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"web1.sql\"");
  agent->script("POST", "/api/v1/joomla/export-db", reply);
  auto got = spoolAgentExport(joomla());
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->size(), dump.size());
  EXPECT_EQ(got->disposition(), "attachment; filename=\"web1.sql\"");
  std::string back(dump.size(), '\0');
  // pread reads from offset 0 whatever the file position is after writing, so the check does not
  // depend on spoolAgentExport having rewound the file.
  ASSERT_EQ(::pread(got->fd(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, dump);
  // No name on disk at any moment.
  char link[512] = {};
  // readlink adds no terminating NUL; the zeroed buffer and the one byte held back supply it.
  // Linux appends "(deleted)" to the target of a descriptor whose file has no name left.
  auto n = ::readlink(("/proc/self/fd/" + std::to_string(got->fd())).c_str(), link, sizeof link - 1);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(link).find("(deleted)"), std::string::npos) << link;
}

TEST_F(SpooledExportTest, FailuresGiveNoFile) {
  // An HTTP error must surface with its status and body, and not end up spooled as if it were a
  // dump.
  agent->script("POST", "/api/v1/wordpress/export-db", fake::Reply::error(500, "mysqldump failed"));
  auto refused = spoolAgentExport(wordpress());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, R"(agent export-db HTTP 500: {"error":"mysqldump failed"})");

  // A dump that breaks off (here: the caller's deadline in the middle of the body; the
  // deadline leaves a loaded machine time for the head, the body takes far longer).
  agent->script("POST", "/api/v1/wordpress/export-db",
                fake::Reply::throttled(std::string(256 * 1024, 'x'), 16 * 1024, std::chrono::seconds(1)));
  // The body takes 256 / 16 = 16 pieces at about one second each, so the two-second deadline falls
  // well inside it. The expected prefix proves that the failure came while reading the body, and
  // the part already received must not be returned as a complete export.
  auto cut = spoolAgentExport(wordpress(CancelToken().withTimeout(std::chrono::seconds(2))));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().msg.starts_with("read export-db response: ")) << cut.error().msg;

  // The second argument replaces the default spool directory. The error names the directory, so a
  // wrong setting can be told from a failure of the agent.
  auto noDir = spoolAgentExport(wordpress(), "/nonexistent-spool-dir");
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().msg.starts_with("spool export: create file in /nonexistent-spool-dir")) << noDir.error().msg;
}

}  // namespace
}  // namespace hd::handlers
