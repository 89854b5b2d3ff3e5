// The file manager's upload: the form read with at most 1 MiB in memory (the rest in
// unlinked temporary files), each file streamed to the agent, the first failure ending the
// request, the path rules on the directory and the file names, and the body limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/client.hpp"
#include "core/crypto.hpp"
#include "fake-agent/files.hpp"
#include "integration/handlers/site_tools/site_tools_fixture.hpp"
#include "support/agent_limits.hpp"
#include "support/eventually.hpp"
#include "support/loopback_api.hpp"

namespace hd::test::sitetools {
namespace {

using namespace std::chrono_literals;

// Drives the site upload route with hand-built multipart bodies and checks both ends: the answer
// to the client and what the fake agent stored or recorded. The free helpers build the form, fill
// large files with checkable bytes and count the descriptors open in the temporary directory that
// the fixture hands to the file manager. Agent replies and its reading pace are set before a form
// is sent, because the upload call returns only with the finished answer. The body limit is tested
// through a started server, since there it comes from the configuration.
constexpr std::string_view kUploadBoundary = "hd-upload-test-boundary";

struct UploadPart {
  std::string field;
  std::string filename;
  std::string content;
};

// Names and contents go in unescaped, so a part must not contain the boundary line, nor its name a
// quote. Only the last line carries the two trailing dashes that close the form.
std::string uploadForm(const std::vector<UploadPart>& parts) {
  std::string body;
  for (const auto& p : parts)
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n{}\r\n",
                        kUploadBoundary, p.field, p.filename, p.content);
  return body + fmt::format("--{}--\r\n", kUploadBoundary);
}

// The i / 4099 term shifts the pattern by one every 4099 bytes; without it the data would repeat
// every 256 bytes and swapped blocks could leave the hash unchanged. With seed 7 it starts 7, 138,
// 13 (2 * 131 + 7 = 269, less 256).
std::string uploadBytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099 + seed) & 0xff);
  return s;
}

// Open descriptors of this process on files in `dir` (spilled parts are unlinked at once,
// so only their descriptors show them).
int openIn(const std::string& dir) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between the listing and this read; the error_code form then
    // yields an empty path, which does not match, instead of throwing. Linux adds " (deleted)" to
    // the link of an unlinked file, but the prefix still matches.
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string().starts_with(dir)) ++n;
  }
  return n;
}

class Upload : public SiteToolsTest {
 protected:
  void SetUp() override {
    SiteToolsTest::SetUp();
    if (IsSkipped()) return;
    // The process id keeps test processes running side by side apart, so the emptiness checks see
    // this process's files only.
    tempDir = (std::filesystem::temp_directory_path() / fmt::format("hd-fm-upload-{}", ::getpid())).string();
    std::filesystem::create_directories(tempDir);
    w->fileManager->SetUploadTempDir(tempDir);
  }
  void TearDown() override {
    std::filesystem::remove_all(tempDir);
    SiteToolsTest::TearDown();
  }
  // `dir` enters the query string as it stands, so a caller has to percent-encode special
  // characters itself, as the "/a%0Ab" case does.
  Answer upload(const std::string& token, std::uint64_t siteID, const std::string& dir, const std::string& form,
                std::string contentType = fmt::format("multipart/form-data; boundary={}", kUploadBoundary)) {
    return call("POST", fmt::format("/api/v1/filemanager/sites/{}/upload?path={}", siteID, dir), form,
                {{"Authorization", "Bearer " + token}, {"Content-Type", contentType}});
  }
  std::vector<fake::RecordedRequest> agentUploads() { return agent->requests("POST", "/api/v1/filemanager/upload"); }

  std::string tempDir;
};

TEST_F(Upload, EachFileGoesToTheAgentAndTheFirstFailureEndsTheRequest) {
  auto t = addTenant();
  auto ok = upload(t.token, t.siteID, "/public_html",
                   uploadForm({{"files", "a.txt", "alpha"}, {"other", "skip.txt", "x"}, {"files", "dir/b.txt", "beta"}}));
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.message(), "OK");
  auto stored = fake::uploadedFiles(*agent);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].path, "/public_html/a.txt");
  EXPECT_EQ(stored[1].path, "/public_html/b.txt");  // the name's last component only
  EXPECT_EQ(stored[1].sha256, crypto::sha256Hex("beta"));
  EXPECT_EQ(agentUploads().size(), 2u);  // one agent request per file

  // Forgets the two uploads above, so that the count of 2 further down covers the second request
  // alone.
  agent->clearRequests();
  agent->script("POST", "/api/v1/filemanager/upload", fake::Reply::data(nullptr));
  agent->script("POST", "/api/v1/filemanager/upload", fake::Reply::error(507, "quota exceeded"));
  LogCapture logs;
  // "one.txt" takes the scripted success and "two.txt" the 507. The client sees a 500 with the
  // agent's text inside, not the agent's own status.
  auto failed = upload(t.token, t.siteID, "/",
                       uploadForm({{"files", "one.txt", "1"}, {"files", "two.txt", "2"}, {"files", "three.txt", "3"}}));
  EXPECT_EQ(failed.status, 500) << failed.raw;
  EXPECT_TRUE(failed.error().starts_with("agent error: ")) << failed.raw;
  EXPECT_NE(failed.error().find("quota exceeded"), std::string::npos);
  EXPECT_EQ(failed.message(), "Internal Server Error");
  EXPECT_FALSE(failed.obj().contains("data"));
  EXPECT_EQ(agentUploads().size(), 2u);  // the third file is not sent
  EXPECT_TRUE(logs.contains("\"filemanager upload failed\""));
  EXPECT_TRUE(logs.contains("\"filename\":\"two.txt\""));
}

TEST_F(Upload, RefusalsReachNoAgent) {
  auto t = addTenant();
  auto other = addTenant();
  struct Case {
    std::string name;
    std::uint64_t site;
    std::string dir;
    std::string form;
    std::string contentType;
    int status;
    std::string error;  // "" to skip
  };
  const std::string ct = fmt::format("multipart/form-data; boundary={}", kUploadBoundary);
  // The truncated form keeps 60 bytes: 27 for the first boundary line and 33 of the
  // Content-Disposition header, so it breaks off inside the part's headers.
  const std::vector<Case> cases = {
      {"files in another field", t.siteID, "/", uploadForm({{"file", "a.txt", "x"}}), ct, 400, "no files provided"},
      {"parent directory", t.siteID, "/public_html/..", uploadForm({{"files", "a.txt", "x"}}), ct, 400, "invalid path"},
      {"control character in the directory", t.siteID, "/a%0Ab", uploadForm({{"files", "a.txt", "x"}}), ct, 400,
       "invalid path"},
      {"parent as file name", t.siteID, "/", uploadForm({{"files", "a.txt", "x"}, {"files", "x/..", "y"}}), ct, 400,
       "invalid path"},
      {"control character in a file name", t.siteID, "/", uploadForm({{"files", "a\x01.txt", "x"}}), ct, 400,
       "invalid path"},
      {"no boundary", t.siteID, "/", uploadForm({{"files", "a.txt", "x"}}), "multipart/form-data", 400, ""},
      {"truncated form", t.siteID, "/", uploadForm({{"files", "a.txt", "x"}}).substr(0, 60), ct, 400, ""},
      {"another customer's site", other.siteID, "/", uploadForm({{"files", "a.txt", "x"}}), ct, 403, "access denied"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = upload(t.token, tc.site, tc.dir, tc.form, tc.contentType);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error);
    }
  }
  // Counted once over all cases and over every agent route. The "x/.." case has a valid first
  // file, so a count of zero also shows that the names are checked before the first file is sent.
  EXPECT_EQ(agentCalls(), 0u);
}

TEST_F(Upload, ALargeFileIsSpilledStreamedAndLeavesNothingBehind) {
  auto t = addTenant();
  // 5242891 bytes, well past the 1 MiB kept in memory; the odd 11 bytes leave a partial last block
  // whatever power of two the copying uses.
  const std::string big = uploadBytes((5u << 20) + 11, 7);
  const std::string form = uploadForm({{"files", "small.bin", "tiny"}, {"files", "big.bin", big}});
  auto ok = upload(t.token, t.siteID, "/media", form);
  ASSERT_EQ(ok.status, 200) << ok.error();
  auto stored = fake::uploadedFiles(*agent);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].path, "/media/big.bin");
  EXPECT_EQ(stored[1].size, big.size());
  EXPECT_EQ(stored[1].sha256, crypto::sha256Hex(big));
  EXPECT_EQ(openIn(tempDir), 0);

  // While the agent holds the big file's request, the spilled part is open in the temporary
  // directory; once the request failed, nothing of it is left.
  agent->script("POST", "/api/v1/filemanager/upload", fake::Reply::data(nullptr));
  auto holding = std::make_shared<fake::ReplyGate>();
  agent->script("POST", "/api/v1/filemanager/upload", fake::Reply::error(500, "disk gone").heldBy(holding));
  // The upload below blocks this thread until the gate opens, so the look at the open descriptors
  // needs a second one. It uses EXPECT, not ASSERT: an early return would skip open() and leave
  // the upload waiting.
  std::thread watch([&] {
    EXPECT_TRUE(eventually([&] { return holding->reached() == 1; }));
    EXPECT_GE(openIn(tempDir), 1) << "the spilled part is open while the agent holds the request";
    holding->open();
  });
  auto failed = upload(t.token, t.siteID, "/media", form);
  // Joined before any further check, since destroying a thread that is still joinable ends the
  // process.
  watch.join();
  EXPECT_EQ(failed.status, 500) << failed.raw;
  EXPECT_EQ(openIn(tempDir), 0);
  // The descriptor count finds unlinked files still open, this check finds files left under a
  // name; neither covers the other.
  EXPECT_TRUE(std::filesystem::is_empty(tempDir));
}

// The forward to the agent ends only when nothing moves for the idle limit, never at the
// short class's bound on the whole; both are shortened here (1 s for 30 s). The file is
// larger than the loopback socket buffers, so the agent's pace is what the sender sees.
TEST_F(Upload, ASlowAgentTakesItsTimeAndAStalledOneFailsCleanly) {
  auto t = addTenant();
  AgentTimeLimits shortened({.shortClass = 1000ms, .idle = 1000ms});
  struct Case {
    std::string name;
    fake::UploadPace pace;
    int status;
  };
  // At 120 ms per MiB, 32 MiB take about 3.8 s: far over the 1000 ms for the whole, while each
  // pause stays well under the idle limit. The 2500 ms stall exceeds that limit in one go.
  const Case cases[] = {
      {"reads slowly for longer than the short class", {.every = 1u << 20, .pause = 120ms}, 200},
      {"stalls past the idle limit", {.stallAfter = 1u << 20, .stall = 2500ms}, 500},
  };
  const std::string big = uploadBytes(32u << 20, 5);
  const std::string form = uploadForm({{"files", "big.bin", big}});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::setUploadPace(tc.pace);
    auto started = std::chrono::steady_clock::now();
    auto a = upload(t.token, t.siteID, "/slow", form);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(a.status, tc.status) << a.raw;
    if (tc.status == 200) {
      EXPECT_GT(took, 1000ms);  // past the short class's bound
      auto stored = fake::uploadedFiles(*agent);
      ASSERT_FALSE(stored.empty());
      EXPECT_EQ(stored.back().sha256, crypto::sha256Hex(big));
    } else {
      // Both limits are 1000 ms here, so the wording is what tells that the idle limit ended the
      // request.
      EXPECT_NE(a.error().find("no byte sent or received for 1000 ms"), std::string::npos) << a.raw;
    }
    EXPECT_EQ(openIn(tempDir), 0);
    EXPECT_TRUE(std::filesystem::is_empty(tempDir));
  }
  // The pace is set by a free function, not on this test's agent, so the default is put back for
  // the tests that follow.
  fake::setUploadPace({});
}

// Over loopback with the real server: the route's limit is FILEMANAGER_UPLOAD_LIMIT_MB.
TEST_F(Upload, ABodyOverTheConfiguredLimitGets413) {
  auto t = addTenant();
  Config cfg;
  // The token comes from the fixture, so this server must verify with the same secret or it would
  // turn the request away before the limit matters.
  cfg.JWTSecret = std::string(databases::kSecret);
  cfg.FileManagerUploadLimitMB = 1;
  auto api = LoopbackAPI::start(cfg, db());
  ASSERT_TRUE(api) << api.error().msg;
  auto post = [&](std::size_t size) {
    return (*api)->post(fmt::format("/api/v1/filemanager/sites/{}/upload?path=/", t.siteID), t.token,
                        fmt::format("multipart/form-data; boundary={}", kUploadBoundary),
                        uploadForm({{"files", "f.bin", uploadBytes(size, 3)}}));
  };
  // Half a MiB and two MiB lie clearly on either side of the 1 MB limit, so the form's own
  // overhead does not matter. Both requests are done and the server is stopped before the first
  // ASSERT can leave the test.
  auto under = post(512u << 10);
  auto over = post(2u << 20);
  (*api)->stop();
  ASSERT_TRUE(under) << under.error().msg;
  EXPECT_EQ(under->status, 200) << under->body;
  ASSERT_TRUE(over) << over.error().msg;
  EXPECT_EQ(over->status, 413) << over->body;
  // Only the smaller file got through; the body answered with 413 caused no agent upload.
  EXPECT_EQ(agentUploads().size(), 1u);
}

}  // namespace
}  // namespace hd::test::sitetools
