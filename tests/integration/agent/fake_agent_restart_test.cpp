// The fake agent with a state directory (the one the run script starts) holds after a
// restart what it held before, in every area; its backup snapshots copy the file trees
// and a restore puts them back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/client.hpp"
#include "fake-agent/backups.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/mail.hpp"

namespace hd::agent::restart_test {
namespace {

namespace json = boost::json;
const CancelToken bg = CancelToken::none();
// The agent checks requests against this token and clientOf sends it, so both sides have to take
// it from here.
constexpr const char* kToken = "restart-token";

// Starts an agent on stateDir, where an empty string means no state directory. A failed start is
// recorded as a test failure and comes back as null, so callers assert the pointer before they
// build a client from it.
std::unique_ptr<fake::FakeAgent> startAgent(const std::string& stateDir) {
  fake::Options o;
  o.token = kToken;
  o.stateDir = stateDir;
  auto a = fake::FakeAgent::start(o);
  EXPECT_TRUE(a) << a.error().msg;
  return a ? std::move(*a) : nullptr;
}

ClientPtr clientOf(const fake::FakeAgent& a) { return NewClient(a.baseURL(), kToken, ""); }

// Sends one raw request and records a failure without stopping the test. A failed call yields an
// empty object, so a later at("data") throws instead of reading a made-up answer.
json::object call(const ClientPtr& c, std::string_view method, std::string_view path,
                  std::optional<json::object> body = std::nullopt) {
  auto r = c->DoRaw(bg, method, path, body);
  EXPECT_TRUE(r) << method << " " << path << ": " << r.error().msg;
  return r ? *r : json::object{};
}

// Turns any failed read into "<missing>" without failing the test, which lets a test expect
// absence. The path goes into the query string unescaped, so pass only characters that need no
// encoding there.
std::string readFile(const ClientPtr& c, std::string_view path) {
  auto r = c->DoRaw(bg, "GET", fmt::format("/api/v1/filemanager/read?username=web1&path={}", path), std::nullopt);
  if (!r) return "<missing>";
  return std::string(r->at("data").at("content").as_string());
}

void writeFile(const ClientPtr& c, std::string_view path, std::string_view content) {
  call(c, "POST", "/api/v1/filemanager/write", json::object{{"username", "web1"}, {"path", path}, {"content", content}});
}

// Builds the body shared by backup runs and restores. snapshot_id is present only when a snapshot
// is given: a run omits it, a restore names the snapshot it wants. Customer 5 is also the one
// snapshotIDs is asked about later.
json::object backupBody(std::string_view snapshot = {}) {
  json::object b{{"customer_id", 5}, {"restic_password", "pw"}, {"usernames", json::array{"web1"}}};
  if (!snapshot.empty()) b["snapshot_id"] = snapshot;
  return b;
}

// Sent unchanged both to install and to ask for details, so the lookup names the same user,
// document root and path as the installation.
const json::object kWordPress{{"linux_username", "web1"}, {"document_root", "/var/www/web1/public_html"},
                              {"wp_path", ""}, {"db_name", "web1_wp"}, {"admin_user", "boss"},
                              {"site_title", "Kept Blog"}, {"site_url", "https://web1.example.com"}};

// Gives each test a fresh directory of its own and removes it afterwards with whatever an agent
// wrote there.
class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmpl = (std::filesystem::temp_directory_path() / "fake-agent-state-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so it needs a writable string, and the real
    // name is known only after it returns.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

// Three agents in turn live on one directory. The first fills every area, and leaving its block
// destroys it before the next one opens the same state.
TEST_F(StateDir, EveryAreaSurvivesARestart) {
  std::string snapshot;
  std::uint32_t serial = 0;
  {
    auto a = startAgent(dir);
    ASSERT_TRUE(a);
    auto c = clientOf(*a);
    // The snapshot is taken between the two writes, so it holds "before" while the live file holds
    // "after". A restore can then be told apart from a plain replay.
    writeFile(c, "/public_html/a.txt", "before");
    auto run = call(c, "POST", "/api/v1/backup/run", backupBody());
    snapshot = std::string(run.at("data").at("snapshot_id").as_string());
    writeFile(c, "/public_html/a.txt", "after");
    call(c, "POST", "/api/v1/filemanager/mkdir", json::object{{"username", "web1"}, {"path", "/public_html/new"}});

    ASSERT_TRUE(c->DNSCreateZone(bg, "example.com", "Native"));
    ASSERT_TRUE(c->DNSPatchRecords(bg, "example.com",
                                   {{"www.example.com.", "A", 300, "REPLACE", {{"203.0.113.10", false}}}}));
    ASSERT_FALSE(c->DNSCreateZone(bg, "example.com", "Native"));  // refused: changes nothing
    // Read after the patch and the refused create, so it is the zone's final serial. Replaying
    // those requests has to arrive at the same number.
    serial = c->DNSGetZone(bg, "example.com")->Serial;
    call(c, "POST", "/api/v1/email/mailboxes", json::object{{"email", "info@example.com"}, {"password", "s3cret"}});
    ASSERT_TRUE(c->CreateDatabase(bg, {"web1_shop", "web1_shop", "pw"}));
    call(c, "POST", "/api/v1/wordpress", kWordPress);
  }
  // A crash in the middle of a write leaves a torn last line; it is cut off, not replayed.
  {
    // Appends after the first agent is gone. The text stops inside a JSON string, with no closing
    // quote, brace or newline.
    std::ofstream torn(std::filesystem::path(dir) / "requests.jsonl", std::ios::app);
    torn << R"({"method":"DELETE","path":"/api/v1/dns/zon)";
  }

  // The first round checks what the first agent left; the second checks that a restarted agent
  // still records its own changes. Both rounds expect the same state, so the first has to put back
  // what its restore undoes.
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    auto b = startAgent(dir);
    ASSERT_TRUE(b);
    auto c = clientOf(*b);
    // This comes before the first client call, which would itself be an arriving request.
    EXPECT_TRUE(b->requests().empty());  // the replay is not what arrived
    EXPECT_EQ(readFile(c, "/public_html/a.txt"), "after");
    auto list = call(c, "GET", "/api/v1/filemanager/list?username=web1&path=/public_html");
    // The quotes are part of the search, so a longer path such as /public_html/newer would not
    // match.
    EXPECT_NE(json::serialize(list).find("\"/public_html/new\""), std::string::npos) << list;

    auto zone = c->DNSGetZone(bg, "example.com");
    ASSERT_TRUE(zone) << zone.error().msg;
    EXPECT_EQ(zone->Serial, serial);
    bool www = false;
    for (const auto& rr : zone->RRsets)
      www |= rr.Name == "www.example.com." && rr.Type == "A" && rr.Records.size() == 1 &&
             rr.Records[0].Content == "203.0.113.10";
    EXPECT_TRUE(www);

    auto mail = fake::mailHoldings(*b);
    EXPECT_EQ(mail.mailboxes, (std::map<std::string, std::string>{{"info@example.com", "s3cret"}}));
    // A failed listing becomes an empty vector here, which differs from the expected one and fails
    // the check without touching a missing value.
    EXPECT_EQ(c->ListDatabases(bg).value_or(std::vector<std::string>{}), std::vector<std::string>{"web1_shop"});
    // The ID must equal the one handed out in the first life, because clients keep it for
    // restores. A replay that made a new ID or a second snapshot would fail.
    EXPECT_EQ(fake::snapshotIDs(*b, 5), std::vector<std::string>{snapshot});
    auto wp = call(c, "POST", "/api/v1/wordpress/details", kWordPress);
    EXPECT_EQ(json::value_to<std::string>(wp["data"].at("site_title")), "Kept Blog");

    if (restart == 1) {
      // What the second life changes, the third one sees: the restore brings the snapshot's file back.
      auto restore = backupBody(snapshot);
      restore["type"] = "web";
      call(c, "POST", "/api/v1/backup/web1/restore", restore);
      EXPECT_EQ(readFile(c, "/public_html/a.txt"), "before");
      EXPECT_EQ(readFile(c, "/public_html/new"), "<missing>");
      // Returns the tree to what the checks at the top of the loop expect, so the next round sees
      // "after" and the new directory only if these later requests were kept too.
      writeFile(c, "/public_html/a.txt", "after");
      call(c, "POST", "/api/v1/filemanager/mkdir", json::object{{"username", "web1"}, {"path", "/public_html/new"}});
    }
  }
}

TEST_F(StateDir, WithoutOneNothingIsKept) {
  {
    auto a = startAgent("");
    ASSERT_TRUE(a);
    ASSERT_TRUE(clientOf(*a)->DNSCreateZone(bg, "example.com", "Native"));
  }
  auto b = startAgent("");
  ASSERT_TRUE(b);
  // The fallback holds one default zone, so a failed listing counts as not empty and fails the
  // test.
  EXPECT_TRUE(clientOf(*b)->DNSListZones(bg).value_or(std::vector<DNSZone>{{}}).empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// Each case changes both files and adds a third after the snapshot, then checks which of them the
// restore type touches.
TEST(FakeAgentBackupFiles, RestorePutsTheSnapshotsFilesBack) {
  struct Case {
    const char* name;
    json::object restore;  // type and paths
    const char* changed;   // a.txt, written "after" since the snapshot
    const char* untouched; // b.txt, likewise
    bool addedStays;       // /public_html/later.txt, made since the snapshot
  };
  // Restoring the tree brings both files back and drops later.txt. Restoring one path changes that
  // file alone: with file_path set to b.txt, a.txt stays "after", b.txt becomes "before" and
  // later.txt remains. A database restore leaves all three as they were.
  const Case cases[] = {
      {"whole tree", {{"type", "web"}}, "before", "before", false},
      {"full", {{"type", "full"}}, "before", "before", false},
      {"one path", {{"type", "file"}, {"file_paths", json::array{"/public_html/a.txt"}}}, "before", "after", true},
      {"one path by file_path", {{"type", "file"}, {"file_path", "/public_html/b.txt"}}, "after", "before", true},
      {"databases only", {{"type", "db"}}, "after", "after", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new agent for each case keeps files and snapshots of one case out of the next.
    auto a = startAgent("");
    ASSERT_TRUE(a);
    auto c = clientOf(*a);
    writeFile(c, "/public_html/a.txt", "before");
    writeFile(c, "/public_html/b.txt", "before");
    auto run = call(c, "POST", "/api/v1/backup/run", backupBody());
    std::string snapshot(run.at("data").at("snapshot_id").as_string());
    writeFile(c, "/public_html/a.txt", "after");
    writeFile(c, "/public_html/b.txt", "after");
    writeFile(c, "/public_html/later.txt", "new");

    auto body = backupBody(snapshot);
    // Adds the case's type and paths to the common body; a key already there would be overwritten.
    for (const auto& [k, v] : tc.restore) body[k] = v;
    auto answer = call(c, "POST", "/api/v1/backup/web1/restore", body);
    EXPECT_EQ(json::value_to<std::string>(answer["data"].at("snapshot_id")), snapshot);
    EXPECT_EQ(readFile(c, "/public_html/a.txt"), tc.changed);
    EXPECT_EQ(readFile(c, "/public_html/b.txt"), tc.untouched);
    EXPECT_EQ(readFile(c, "/public_html/later.txt"), tc.addedStays ? "new" : "<missing>");
  }
}

}  // namespace
}  // namespace hd::agent::restart_test
