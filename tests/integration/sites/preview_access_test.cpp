// Preview addresses, IP access rules and thumbnails through the router, and every customer
// route of a site asked for another customer's site.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include <fmt/format.h>

#include "agent/answer_bound.hpp"
#include "integration/sites/site_fixture.hpp"
#include "middleware/caller_limit.hpp"
#include "support/eventually.hpp"
#include "support/loopback_api.hpp"
#include "support/spool_dir.hpp"
#include "support/test_env.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

using SitePreview = SiteTest;

TEST_F(SitePreview, EnableTwiceDisableTwice) {
  // The setting holds a scheme, a port and a path, and only the host may end up in the preview
  // name: preview-<hash>.panel.example.test.
  setSetting("panel_url", "https://panel.example.test:8443/login");
  auto t = addTenant();
  auto s = addSite(t, "preview.example");
  const std::string path = fmt::format("/api/v1/sites/{}/preview", s.ID);
  const std::string reconfigure = "/api/v1/sites/" + s.LinuxUsername + "/reconfigure";

  auto a = callAs(t.token, "POST", path);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Preview aktiviert");
  const std::string hash(a.data().at("preview_hash").as_string());
  // regex_match must cover the whole string, so the hash is exactly eight lower-case hex digits,
  // short enough for a single DNS label after "preview-".
  EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{8}"))) << hash;
  EXPECT_EQ(a.data().at("preview_domain"), json::value("preview-" + hash + ".panel.example.test"));
  EXPECT_EQ(siteRow(s.ID)->PreviewHash, hash);
  auto sent = agentBodies("PUT", reconfigure);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("preview_domain"), json::value("preview-" + hash + ".panel.example.test"));
  // A preview switch sends the site's configuration without these two keys; they must be absent,
  // not merely empty or false.
  EXPECT_FALSE(sent[0].contains("ssh_enabled"));
  EXPECT_FALSE(sent[0].contains("old_php_version"));

  // Switching on again, here by an administrator, keeps the hash, so an address already handed out
  // goes on working. The count of agent calls stays at one.
  a = callAs(admin, "POST", fmt::format("/api/v1/admin/sites/{}/preview", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Preview ist bereits aktiv");
  EXPECT_EQ(a.data().at("preview_hash"), json::value(hash));
  EXPECT_EQ(agentBodies("PUT", reconfigure).size(), 1u) << "nothing re-sent";

  a = callAs(t.token, "DELETE", path);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Preview deaktiviert");
  EXPECT_TRUE(siteRow(s.ID)->PreviewHash.empty());
  sent = agentBodies("PUT", reconfigure);
  ASSERT_EQ(sent.size(), 2u);
  // The agent learns of the end by the key's absence, so a body with an empty name would not pass
  // here.
  EXPECT_FALSE(sent[1].contains("preview_domain"));

  // Switching off twice is no error: it still succeeds, with its own message and null in place of
  // data.
  a = callAs(t.token, "DELETE", path);
  EXPECT_EQ(a.message(), "Preview war nicht aktiv");
  EXPECT_TRUE(a.data().is_null());
}

TEST_F(SitePreview, PermissionEmptyPanelAddressAndUnreachableServer) {
  // The callback changes the package before the tenant is made, so this customer differs from the
  // default one in this permission alone.
  auto denied = addTenant([](models::Package& p) { p.PermPreviewURL = false; });
  auto ds = addSite(denied, "denied.example");
  auto a = callAs(denied.token, "POST", fmt::format("/api/v1/sites/{}/preview", ds.ID));
  EXPECT_EQ(a.status, 403) << a.raw;
  EXPECT_EQ(a.error(), "permission_denied");
  // Switching off needs no permission.
  ASSERT_TRUE(db().updateFields<models::Site>(ds.ID, {{"preview_hash", std::string("0a1b2c3d")}}));
  a = callAs(denied.token, "DELETE", fmt::format("/api/v1/sites/{}/preview", ds.ID));
  EXPECT_EQ(a.status, 200) << a.raw;

  // This test sets no panel_url. The preview is still switched on, but its name is empty, and the
  // agent gets no preview_domain key instead of a name without a host.
  auto t = addTenant();
  auto s = addSite(t, "nopanel.example");
  a = callAs(t.token, "POST", fmt::format("/api/v1/sites/{}/preview", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("preview_domain"), "");
  EXPECT_FALSE(agentBodies("PUT", "/api/v1/sites/" + s.LinuxUsername + "/reconfigure").at(0).contains("preview_domain"));

  // No server has ID 42, so the agent can't be reached. The hash is written before the agent is
  // asked, and the 502 doesn't take it back.
  auto far = addSite(t, "far.example");
  ASSERT_TRUE(db().updateFields<models::Site>(far.ID, {{"server_id", std::uint64_t{42}}}));
  a = callAs(admin, "POST", fmt::format("/api/v1/admin/sites/{}/preview", far.ID));
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Server nicht erreichbar");
  EXPECT_FALSE(siteRow(far.ID)->PreviewHash.empty()) << "the hash stays written";
}

using SiteAccessRules = SiteTest;

TEST_F(SiteAccessRules, ListsAreNormalisedStoredAndReSent) {
  auto t = addTenant();
  auto s = addSite(t, "rules.example");
  // Both are set before the rules are saved, to show that a change of rules sends the preview name
  // and the firewall switch along. If the body held the rules alone, the checks of sent[0] below
  // would fail.
  ASSERT_TRUE(db().updateFields<models::Site>(s.ID, {{"preview_hash", std::string("0a1b2c3d")}, {"waf_enabled", true}}));
  // The same setting as a bare host, without scheme or port, gives the same form of preview name.
  setSetting("panel_url", "panel.example.test");
  const std::string path = fmt::format("/api/v1/sites/{}/access-rules", s.ID);
  const std::string reconfigure = "/api/v1/sites/" + s.LinuxUsername + "/reconfigure";

  auto a = callAs(t.token, "PUT", path,
                  R"({"ip_allow_list":" 10.0.0.1 ,, 192.168.0.0/16,2001:db8::1","ip_deny_list":"10.0.0.5/24,::ffff:10.0.0.1"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Access rules saved");
  // Read back through the administrators' route, so the stored form is checked and not an echo of
  // the request.
  a = callAs(admin, "GET", fmt::format("/api/v1/admin/sites/{}/access-rules", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data(), (json::value{{"ip_allow_list", "10.0.0.1/32,192.168.0.0/16,2001:db8::1/128"},
                                   {"ip_deny_list", "10.0.0.5/24,::ffff:10.0.0.1/32"}}));
  auto sent = agentBodies("PUT", reconfigure);
  ASSERT_EQ(sent.size(), 1u);
  // The row keeps each list as one comma-separated string; the agent gets an array with one entry
  // for each address.
  EXPECT_EQ(sent[0].at("allow_ips"), (json::array{"10.0.0.1/32", "192.168.0.0/16", "2001:db8::1/128"}));
  EXPECT_EQ(sent[0].at("deny_ips"), (json::array{"10.0.0.5/24", "::ffff:10.0.0.1/32"}));
  EXPECT_EQ(sent[0].at("preview_domain"), "preview-0a1b2c3d.panel.example.test");
  EXPECT_EQ(sent[0].at("waf_enabled"), true);

  for (auto [key, message] : {std::pair{"ip_allow_list", "Invalid IP allow list"},
                              std::pair{"ip_deny_list", "Invalid IP deny list"}}) {
    a = callAs(t.token, "PUT", path, json::serialize(json::object{{key, "10.0.0.300, 10.0.0.2,foo"}}));
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.error(), "invalid IP/CIDR entries: 10.0.0.300, foo");
    EXPECT_EQ(a.message(), message);
  }
  // One bad entry refuses the whole list, so the earlier one is still stored.
  EXPECT_EQ(siteRow(s.ID)->IPAllowList, "10.0.0.1/32,192.168.0.0/16,2001:db8::1/128");

  // A PUT replaces both lists: a key left out clears its list and is not read as "unchanged". The
  // agent then gets neither key, while the firewall switch is still sent.
  a = callAs(t.token, "PUT", path, "{}");
  ASSERT_EQ(a.status, 200) << a.raw;
  auto row = siteRow(s.ID);
  EXPECT_EQ(row->IPAllowList, "");
  EXPECT_EQ(row->IPDenyList, "");
  sent = agentBodies("PUT", reconfigure);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].contains("allow_ips"));
  EXPECT_FALSE(sent[1].contains("deny_ips"));
  EXPECT_EQ(sent[1].at("waf_enabled"), true);
}

TEST_F(SiteAccessRules, AFailedWriteAnswers500AndSendsNothing) {
  auto t = addTenant();
  auto s = addSite(t, "nowrite.example");
  // The function raises an error, which makes the UPDATE that fires it fail. It has to exist
  // before the trigger that names it, and the trigger has to be dropped before the function.
  ASSERT_TRUE(db().exec("CREATE FUNCTION refuse_rules() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'no'; END $$ "
                        "LANGUAGE plpgsql"));
  ASSERT_TRUE(db().exec("CREATE TRIGGER refuse_rules BEFORE UPDATE ON sites FOR EACH ROW "
                        "WHEN (NEW.ip_deny_list = '198.51.100.1/32') EXECUTE FUNCTION refuse_rules()"));
  auto a = callAs(t.token, "PUT", fmt::format("/api/v1/sites/{}/access-rules", s.ID),
                  R"({"ip_deny_list":"198.51.100.1"})");
  (void)db().exec("DROP TRIGGER refuse_rules ON sites");
  (void)db().exec("DROP FUNCTION refuse_rules()");
  EXPECT_EQ(a.status, 500) << a.raw;
  // The caller gets a general text; the database's own message stays out of the answer.
  EXPECT_EQ(a.error(), "internal server error");
  // The rules are written first and sent afterwards, so a failed write leaves the agent's
  // configuration as it was.
  EXPECT_TRUE(agentCalls().empty());
}

using SiteThumbnail = SiteTest;

TEST_F(SiteThumbnail, BytesPassThroughAsJPEG) {
  auto t = addTenant();
  auto other = addTenant();
  auto s = addSite(t, "shot.example");
  auto foreign = addSite(other, "foreign-shot.example");
  const std::string shot = "/api/v1/sites/" + s.LinuxUsername + "/screenshot";

  // A path of "/" counts as none: the agent's request carries the domain but no path. The
  // administrators' request for /blog further down does pass its path on.
  auto a = callAs(t.token, "GET", fmt::format("/api/v1/sites/{}/thumbnail?path=/", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  // These are the first four bytes of the PNG signature, passed on as the agent sent them. The hex
  // escape ends by itself, since P is no hex digit.
  EXPECT_EQ(a.raw.substr(0, 4), "\x89PNG");
  auto calls = agent->requests("GET", shot);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].queryValue("domain"), "shot.example");
  EXPECT_FALSE(calls[0].queryValue("path"));

  a = callAs(admin, "GET", fmt::format("/api/v1/admin/sites/{}/thumbnail?path=/blog", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(agent->requests("GET", shot).at(1).queryValue("path"), "/blog");
  // An administrator reaches any site's thumbnail through the customer route too.
  a = callAs(admin, "GET", fmt::format("/api/v1/sites/{}/thumbnail", foreign.ID));
  EXPECT_EQ(a.status, 200) << a.raw;

  agent->script("GET", shot, fake::Reply::error(503, "renderer down"));
  a = callAs(t.token, "GET", fmt::format("/api/v1/sites/{}/thumbnail", s.ID));
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Screenshot nicht verfügbar");
  // rfind with position 0 asks whether the text begins with the prefix; what follows it is left
  // open.
  EXPECT_EQ(a.error().rfind("agent screenshot HTTP 503: ", 0), 0u) << a.error();

  // A screenshot takes nothing from the budget the parses of agents' answers share: with it
  // held whole by others, one at the content bound answers 200 with its exact bytes while a
  // parse past the budget is still refused. Past its memory part it lies in a spool file,
  // closed once answered; with the spool's disk spent by others it answers 502.
  test::SpoolDir dir;
  // The spool is shared by the whole process, so the old one is kept here and put back at the end
  // for the tests that follow.
  const auto savedSpool = agent::answerSpool();
  // 48 MiB in all, which sets the rows below: with 40 MiB promised to others 8 MiB are left, too
  // little for a screenshot of 16 MiB, while with nothing promised it fits.
  auto disk = std::make_shared<hd::SpoolDisk>(dir.path, 48u << 20);
  agent::setAnswerSpool(disk);
  agent::AnswerMemory others;
  // The amount is the whole budget plus the limit of a small answer, so that nothing of the shared
  // part is left for another parse. `held` is the shared count at this moment, and no row may
  // change it.
  ASSERT_TRUE(others.take(agent::parseMemoryLimit(agent::kSmallAnswer) + agent::parseMemoryBudget()));
  const std::size_t held = agent::parseMemoryShared();
  // The four signature bytes count too: with them the body is exactly as long as the limit allows,
  // the largest answer that must still pass.
  const std::string large = "\x89PNG" + std::string(agent::kContentAnswerLimit - 4, 'x');
  struct Row {
    const char* what;
    std::string shot;
    // Bytes of the spool's disk that others have promised themselves while this row runs.
    std::uint64_t othersOnDisk;
    int status;
  } rows[] = {
      {"control: a screenshot within its memory part, the disk spent", "\x89PNG" + std::string(900u << 10, 's'),
       48u << 20, 200},
      {"a screenshot at the content bound", large, 0, 200},
      {"the same with the disk nearly spent", large, 40u << 20, 502},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Lives for one round. Its promise is gone before the next row makes its own, otherwise 48 MiB
    // and then 40 MiB would not fit on a disk of 48.
    hd::SpoolDisk::Share onDisk(disk);
    ASSERT_TRUE(onDisk.promise(row.othersOnDisk));
    // Scripted again for each row, since a scripted answer is used up by one request.
    agent->script("GET", shot, fake::Reply::raw(200, row.shot, "image/png"));
    a = callAs(t.token, "GET", fmt::format("/api/v1/sites/{}/thumbnail", s.ID));
    ASSERT_EQ(a.status, row.status) << a.raw.substr(0, 300);
    if (row.status == 200) {
      // Compared inside EXPECT_TRUE, so that a failure prints the size and not 16 MiB of bytes.
      EXPECT_TRUE(a.raw == row.shot) << "bytes differ, " << a.raw.size();
    } else {
      EXPECT_EQ(a.message(), "Screenshot nicht verfügbar");
      EXPECT_NE(a.error().find("past the disk"), std::string::npos) << a.error();
    }
    EXPECT_EQ(agent::parseMemoryShared(), held) << "the budget untouched";
    EXPECT_EQ(dir.openFiles(), 0);
    EXPECT_EQ(disk->written(), 0u);
  }
  // Each further element takes four bytes, so 2 MiB of text hold about half a million values. That
  // is far below the content limit passed in, so the refusal comes from the budget and not from
  // the length.
  std::string list = "[\"a\"";
  while (list.size() < (2u << 20)) list += ",\"a\"";
  EXPECT_FALSE(agent::parseBounded(list + "]", agent::kContentAnswerLimit))
      << "control: a parse past the budget is refused";
  // Given back before the last check, which then shows that the requests themselves left nothing
  // in the shared count.
  others.release(others.held());
  EXPECT_EQ(agent::parseMemoryShared(), 0u);
  agent::setAnswerSpool(savedSpool);
}

// A connection to 127.0.0.1:`port` with a small receive buffer, so that most of a large
// answer stays on the server's side until the client reads it.
int heldShotConnect(unsigned short port) {
  // The caller owns the descriptor and closes it. It is returned even when connecting failed, with
  // the failure already recorded.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, because the window the client offers is settled while the connection is
  // made. With a default buffer the kernel could take in far more of the answer unread.
  int small = 16 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // A recv that waits 20 seconds fails, so a server that stops sending can't hang the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// The body of the answer on `fd`, read whole by its Content-Length.
std::string heldShotRead(int fd) {
  std::string got;
  char buf[65536];
  std::size_t headEnd = std::string::npos, length = 0;
  // Until the head is complete the first half keeps the loop going; after that it runs until the
  // head and `length` bytes of body have arrived.
  while (headEnd == std::string::npos || got.size() < headEnd + length) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // Closed, failed or timed out: what came so far is returned. A body shorter than announced is
    // how the callers notice a connection that was ended.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos && (headEnd = got.find("\r\n\r\n")) != std::string::npos) {
      // Moves past the blank line, so headEnd is now the offset of the first body byte.
      headEnd += 4;
      auto at = got.find("Content-Length: ");
      // "Content-Length: " is 16 characters long, and stoull stops at the line's end. If the name
      // is missing or first appears behind the head, the length is 0 and the loop ends with the
      // head.
      length = at < headEnd ? std::stoull(got.substr(at + 16)) : 0;
    }
  }
  // An incomplete head gives an empty string, so a caller comparing sizes sees it as a short body.
  return headEnd == std::string::npos ? std::string() : got.substr(headEnd);
}

// A screenshot written from its spool file keeps its caller's place until its client has it:
// the caller at its limit with one unread is refused 429 while another caller is served, and
// is served again once it read the answer or closed the connection; no place stays behind.
TEST_F(SiteThumbnail, AnUnreadScreenshotKeepsItsCallersPlace) {
  auto t = addTenant();
  auto other = addTenant();
  auto s = addSite(t, "held.example");
  test::SpoolDir dir;
  // Puts back the spool and the limit, both shared by the whole process, even when an ASSERT
  // leaves the test early. It is declared after `dir` and so destroyed before it: the spool is
  // exchanged while its directory still exists.
  struct Restore {
    std::shared_ptr<hd::SpoolDisk> spool = agent::answerSpool();
    ~Restore() {
      agent::setAnswerSpool(spool);
      middleware::setCallerRequestLimit(middleware::kDefaultCallerRequestLimit);
    }
  } restore;
  agent::setAnswerSpool(std::make_shared<hd::SpoolDisk>(dir.path, 64u << 20));
  // With one place for each caller, a single unread answer is enough to reach the limit.
  middleware::setCallerRequestLimit(1);
  const std::string shot = "\x89PNG" + std::string(agent::kContentAnswerLimit - 4, 'h');
  Config cfg;
  cfg.JWTSecret = std::string(access::kSecret);
  // A real server on a socket is needed: the recorder used elsewhere takes an answer at once and
  // can't leave it unread.
  auto api = LoopbackAPI::start(cfg, db());
  ASSERT_TRUE(api) << api.error().msg;
  const auto port = (*api)->port();
  // A small request that needs a place of its caller but no agent, used to see whether one is
  // free.
  auto sites = [&](const std::string& token) {
    return test::httpRequest(port, "GET", "/api/v1/sites", {}, {"Authorization: Bearer " + token});
  };

  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "the client reads its screenshot" : "the client closes its connection unread");
    // A scripted answer is given once.
    agent->script("GET", "/api/v1/sites/" + s.LinuxUsername + "/screenshot", fake::Reply::raw(200, shot, "image/png"));
    int fd = heldShotConnect(port);
    const std::string req = fmt::format("GET /api/v1/sites/{}/thumbnail HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n",
                                        s.ID, t.token);
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    // Its head arrived: the handler is done and the answer is being written from its file.
    ASSERT_TRUE(test::eventually([&] {
      char head[12];
      // MSG_PEEK leaves the bytes in the socket, so heldShotRead still finds the head later.
      // MSG_DONTWAIT keeps a try from blocking, and eventually repeats it. "HTTP/1.1 200" is just
      // the 12 bytes of `head`.
      return ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof head) &&
             std::string_view(head, sizeof head) == "HTTP/1.1 200";
    }));
    // The answer is past its memory part and lies in a file that stays open while the client
    // doesn't read.
    EXPECT_EQ(dir.openFiles(), 1);
    struct Row {
      const char* what;
      const std::string& token;
      int status;
    } rows[] = {
        {"the caller's next request", t.token, 429},
        {"control: another caller", other.token, 200},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      auto got = sites(row.token);
      EXPECT_EQ(got.status, row.status) << got.body;
      if (row.status == 429) {
        EXPECT_NE(got.body.find("too_many_requests"), std::string::npos) << got.body;
      }
    }
    if (reads) EXPECT_TRUE(heldShotRead(fd) == shot) << "bytes differ";
    else ::close(std::exchange(fd, -1));
    // The server lets go of the place on its own side, some time after the client read or closed,
    // so this waits. The request after it would otherwise race with the release and could get a
    // 429.
    EXPECT_TRUE(test::eventually([] { return middleware::callerRequestsHeld() == 0; }))
        << middleware::callerRequestsHeld() << " places held";
    EXPECT_EQ(sites(t.token).status, 200) << "served again";
    EXPECT_TRUE(test::eventually([&] { return dir.openFiles() == 0; }));
    if (fd >= 0) ::close(fd);
  }
  (*api)->stop();
}

// The answers' half of the spool is shared out by caller: one customer's unread screenshots
// filling it give way to another customer's (its newest unread one ends, its connection
// closed) instead of failing it; the filler's own further screenshot still fails 502, as does
// anyone's while every holder holds one. Customers of one reseller holding one each hold as
// one: theirs give way alike. The older unread screenshot still reads whole, and nothing
// stays behind: places, files, the disk's count.
TEST_F(SiteThumbnail, HeldScreenshotsShareTheSpoolByCaller) {
  auto a = addTenant();
  auto b = addTenant();
  auto c = addTenant();
  auto sa = addSite(a, "filler.example");
  auto sb = addSite(b, "quiet.example");
  auto sc = addSite(c, "third.example");
  std::uint64_t resellerID = 0;
  (void)addReseller(resellerID);
  // Both customers belong to the same reseller, which makes them one holder when the spool is
  // shared out.
  auto d = addTenant({}, 1, true, resellerID);
  auto e = addTenant({}, 1, true, resellerID);
  auto sd = addSite(d, "first-of-family.example");
  auto se = addSite(e, "second-of-family.example");
  test::SpoolDir dir;
  // As in the test before, the old spool returns even after an early exit, and before `dir` is
  // destroyed.
  struct Restore {
    std::shared_ptr<hd::SpoolDisk> spool = agent::answerSpool();
    ~Restore() { agent::setAnswerSpool(spool); }
  } restore;
  // Answers keep to 40 MiB: two screenshots of 16 MiB, not three.
  auto disk = std::make_shared<hd::SpoolDisk>(dir.path, 80u << 20);
  agent::setAnswerSpool(disk);
  const std::string shot = "\x89PNG" + std::string(agent::kContentAnswerLimit - 4, 'h');
  Config cfg;
  cfg.JWTSecret = std::string(access::kSecret);
  auto api = LoopbackAPI::start(cfg, db());
  ASSERT_TRUE(api) << api.error().msg;
  const auto port = (*api)->port();
  auto target = [](const models::Site& s) { return fmt::format("/api/v1/sites/{}/thumbnail", s.ID); };
  // Called once before every screenshot, since each scripted answer serves a single request.
  auto script = [&](const models::Site& s) {
    agent->script("GET", "/api/v1/sites/" + s.LinuxUsername + "/screenshot", fake::Reply::raw(200, shot, "image/png"));
  };
  // A screenshot its client does not read: its head arrived, the rest waits in the spool.
  auto unread = [&](const models::Site& s, const std::string& token) {
    script(s);
    int fd = heldShotConnect(port);
    const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", target(s), token);
    EXPECT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    EXPECT_TRUE(test::eventually([&] {
      char head[12];
      return ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof head) &&
             std::string_view(head, sizeof head) == "HTTP/1.1 200";
    }));
    return fd;
  };
  // The counterpart: fetches a screenshot whole. A refusal comes back as its status, so it serves
  // the 200 rows and the 502 rows alike.
  auto read = [&](const models::Site& s, const std::string& token) {
    script(s);
    return test::httpRequest(port, "GET", target(s), {}, {"Authorization: Bearer " + token}, std::chrono::seconds(20));
  };

  // Two answers of 16 MiB take 32 of the 40 MiB, so a third would need 48. The order they are
  // opened in decides which one counts as the newest.
  const int older = unread(sa, a.token);
  const int newer = unread(sa, a.token);
  EXPECT_EQ(dir.openFiles(), 2);
  struct Row {
    const char* what;
    const models::Site& site;
    const std::string& token;
    int status;
    // Whether this row makes the filler's newest unread answer give way.
    bool endsNewer;
  } rows[] = {
      {"control: the filler's own further screenshot (it holds the most)", sa, a.token, 502, false},
      {"another customer's screenshot", sb, b.token, 200, true},
  };
  // The order of the rows matters: the filler's refusal must leave both files open, because the
  // next row needs a full spool to push the newer one out.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto got = read(row.site, row.token);
    EXPECT_EQ(got.status, row.status) << got.body.substr(0, 200);
    if (row.status == 200) {
      EXPECT_TRUE(got.body == shot) << "bytes differ";
    }
    if (!row.endsNewer) {
      EXPECT_EQ(dir.openFiles(), 2) << "nothing ended";
    }
  }
  // The newest unread one was ended: its connection closes short.
  EXPECT_LT(heldShotRead(newer).size(), shot.size());
  ::close(newer);
  {
    SCOPED_TRACE("control: every holder holds one");
    // The filler now holds its older answer and the third customer this one, again 32 MiB. Nobody
    // holds more than one, so nobody has to give way and the newcomer gets the 502.
    const int third = unread(sc, c.token);
    auto got = read(sb, b.token);
    EXPECT_EQ(got.status, 502) << got.body.substr(0, 200);
    ::close(third);
  }
  // Read only now, after a refusal, another customer's screenshot and a second refusal have passed
  // it by; none of them may have cut it short.
  EXPECT_TRUE(heldShotRead(older) == shot) << "the older unread screenshot reads whole";
  ::close(older);
  // Waits for four counts together, because the server clears up after the client has read or
  // closed. On failure the message shows which of them stayed above zero.
  auto nothingHeld = [&] {
    EXPECT_TRUE(test::eventually([&] {
      return middleware::callerRequestsHeld() == 0 && dir.openFiles() == 0 && disk->written() == 0 &&
             disk->heldAnswers() == 0;
    })) << middleware::callerRequestsHeld() << " places, " << dir.openFiles() << " files, " << disk->written()
        << " bytes, " << disk->heldAnswers() << " answers held";
  };
  // The next part must start from an empty spool; a leftover would change who holds the most.
  nothingHeld();
  {
    SCOPED_TRACE("two customers of one reseller, one each");
    // One screenshot for each customer, as in the control above, but under one reseller they count
    // as two of a single holder. So the outcome is the reverse: the newcomer is served and the
    // later of the two ends.
    const int first = unread(sd, d.token);
    const int second = unread(se, e.token);
    auto got = read(sb, b.token);
    EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
    // A body shorter than the screenshot shows that the server closed this connection before the
    // end.
    EXPECT_LT(heldShotRead(second).size(), shot.size()) << "the family's newest not ended";
    EXPECT_TRUE(heldShotRead(first) == shot) << "the family's older reads whole";
    ::close(second);
    ::close(first);
  }
  nothingHeld();
  (*api)->stop();
}

TEST_F(SiteThumbnail, ContentTypeIsJPEG) {
  auto t = addTenant();
  auto s = addSite(t, "type.example");
  // Built by hand and sent straight to the engine, because this check needs the recorder's view of
  // the answer's headers.
  http::Headers h{{"Authorization", "Bearer " + t.token}};
  auto rec = http::testing::serve(*engine, http::testing::makeRequest("GET", fmt::format("/api/v1/sites/{}/thumbnail", s.ID), h));
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.header("Content-Type"), "image/jpeg");
}

using SiteTenancy = SiteTest;

TEST_F(SiteTenancy, AnotherCustomersSiteIsNotFoundOnEveryCustomerRoute) {
  // With this permission in the package, a refusal can't come from its absence; what is left is
  // whose site it is.
  auto t = addTenant([](models::Package& p) { p.PermNodejsPython = true; });
  auto other = addTenant();
  auto s = addSite(other, "victim.example");
  // Gives the DELETE on the preview something to erase. The last checks find the hash unchanged.
  ASSERT_TRUE(db().updateFields<models::Site>(s.ID, {{"preview_hash", std::string("0a1b2c3d")}}));
  const std::string id = std::to_string(s.ID);
  // A filled-in body, so that the PUT is turned away for the site's owner and not for missing
  // fields.
  const std::string update = json::serialize(json::object{{"document_root", "public_html"}, {"php_version", "8.3"}});
  struct Case {
    std::string method, path, body, error;
  };
  // The answer is 404 and not 403, so it doesn't tell that the ID exists. The access rules and the
  // thumbnail use the shorter text, the other routes "site not found". The PUT of the rules
  // carries a deny entry that would show in the row if the owner were checked after writing.
  const Case cases[] = {
      {"GET", "/api/v1/sites/" + id, "", "site not found"},
      {"PUT", "/api/v1/sites/" + id, update, "site not found"},
      {"DELETE", "/api/v1/sites/" + id, "", "site not found"},
      {"POST", "/api/v1/sites/" + id + "/preview", "", "site not found"},
      {"DELETE", "/api/v1/sites/" + id + "/preview", "", "site not found"},
      {"GET", "/api/v1/sites/" + id + "/access-rules", "", "not found"},
      {"PUT", "/api/v1/sites/" + id + "/access-rules", R"({"ip_deny_list":"0.0.0.0/0"})", "not found"},
      {"GET", "/api/v1/sites/" + id + "/thumbnail", "", "not found"},
  };
  for (const auto& k : cases) {
    auto a = callAs(t.token, k.method, k.path, k.body);
    EXPECT_EQ(a.status, 404) << k.method << " " << k.path << " " << a.raw;
    EXPECT_EQ(a.error(), k.error) << k.method << " " << k.path;
  }
  auto a = callAs(t.token, "GET", "/api/v1/sites");
  EXPECT_TRUE(a.data().at("data").as_array().empty());
  // No route may ask the agent before the owner is checked, or another customer's site would
  // change although the answer is 404.
  EXPECT_TRUE(agentCalls().empty());
  auto row = siteRow(s.ID);
  // The row still exists, so the DELETE in the list above did not remove the site.
  ASSERT_TRUE(row);
  EXPECT_EQ(row->PreviewHash, "0a1b2c3d");
  EXPECT_EQ(row->IPDenyList, "");
}

}  // namespace
}  // namespace hd::test::sites
