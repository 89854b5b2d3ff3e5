// The agent operations with requests or answers of their own (streamed download and
// upload, the gzip-compressed dump import, the WordPress migration form, raw dumps,
// screenshots, statistics reports, the agent upload, the log address) and what hostile
// path and query values do on the wire.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "agent/answer_bound.hpp"
#include "agent/client.hpp"
#include "core/crypto.hpp"
#include "fake-agent/files.hpp"
#include "fake-agent/routes_util.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/wp_sites.hpp"

namespace hd::agent {
namespace {

// The fixture gives this token both to the fake agent and to its client, so their calls are
// authorised; the upload test also looks for it on the wire as the Bearer value.
constexpr const char* kTransferToken = "ops-transfer-token";
// Kept at namespace scope so that lambdas can use it without a capture. The export test depends on
// that, because only captureless lambdas convert to its plain function pointers.
const CancelToken transferBg = CancelToken::none();

// Both members are copies of the bytes, so a Part outlives the request it was cut from. The
// headers stop before the blank line, with no trailing line break.
struct Part {
  std::string headers;  // as sent, lines joined by "\r\n"
  std::string data;
};

// Splits a multipart body on the boundary of its Content-Type; `closed` tells whether the
// closing boundary came.
std::vector<Part> parts(const fake::RecordedRequest& r, bool* closed = nullptr) {
  // The 9 is the length of "boundary=". Everything after it is taken as the boundary, so it has to
  // be the last parameter of the header and stand without quotes.
  auto ct = r.header("Content-Type").value_or("");
  auto b = ct.find("boundary=");
  EXPECT_NE(b, std::string::npos) << ct;
  std::string delim = "--" + ct.substr(b + 9);
  std::vector<Part> out;
  // A view into the request's body, which must live until the function returns; the pieces pushed
  // to the result are copied out of it.
  std::string_view s = r.body;
  EXPECT_TRUE(s.starts_with(delim));
  // The first delimiter opens the body with no line break before it, so it is skipped on its own.
  // The later ones are searched for together with the "\r\n" in front of them.
  std::size_t pos = delim.size();
  if (closed) *closed = false;
  // At the top of each round pos stands just behind a delimiter: what follows is either "--\r\n"
  // for the end of the form or "\r\n" and another part.
  while (pos < s.size()) {
    if (s.substr(pos, 4) == "--\r\n") {
      // True only when the body ends right there, so bytes trailing after the closing boundary
      // leave the form reported as not closed.
      if (closed) *closed = pos + 4 == s.size();
      break;
    }
    pos += 2;  // "\r\n"
    auto headEnd = s.find("\r\n\r\n", pos);
    // An empty value works too: in "\r\n\r\n\r\n--B" headEnd is 0 and the next delimiter is found
    // at 4, which gives a data length of 4 - 0 - 4 = 0. When no header end was found, the search
    // starts at npos and yields npos as well.
    auto next = s.find("\r\n" + delim, headEnd);
    // A form cut off midway ends the loop here: the parts completed so far are returned and closed
    // stays false.
    if (headEnd == std::string_view::npos || next == std::string_view::npos) break;
    out.push_back({std::string(s.substr(pos, headEnd - pos)), std::string(s.substr(headEnd + 4, next - headEnd - 4))});
    pos = next + 2 + delim.size();
  }
  return out;
}

// The expectation inside matters because a failed unpack returns "", which a caller expecting an
// empty dump could not tell from success.
std::string gunzip(std::string_view gz) {
  auto out = fake::util::gunzip(gz);
  EXPECT_TRUE(out) << "not a complete gzip stream";
  return out.value_or("");
}

// A source that hands out `data` in pieces of at most `piece` bytes, then fails when
// `failAfter` bytes went out (when set).
DataSource source(std::string data, std::size_t piece, std::optional<std::size_t> failAfter = std::nullopt) {
  auto st = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [st, piece, failAfter](char* buf, std::size_t cap) -> Result<std::size_t> {
    auto& [d, pos] = *st;
    // Checked before a piece is handed out, so the failure falls on a piece boundary. With pieces
    // of 50000 and a limit of 200000, four full pieces go out and the fifth call fails.
    if (failAfter && pos >= *failAfter) return fail("backup disk vanished");
    // The position never passes the end of the data, so the subtraction cannot wrap; at the end it
    // gives 0 and nothing is copied.
    std::size_t n = std::min({cap, piece, d.size() - pos});
    std::memcpy(buf, d.data() + pos, n);
    pos += n;
    return n;
  };
}

// Repeatable bytes in which a lost, doubled or swapped block shows. i * 131 alone would repeat
// every 256 bytes; i / 977 shifts the values by one more after each 977 bytes. Byte 1 is 131, byte
// 2 is 262 & 0xff = 6, and byte 977 is 244 where the plain product would give 243.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// Drops the value and keeps the error, so calls with different result types fit the one
// std::function<Status(...)> in the table of hostile values.
template <class T>
Status asStatus(const Result<T>& r) {
  if (r) return ok();
  return std::unexpected(r.error());
}

// GoogleTest builds a new fixture for each test, so recorded requests and scripted replies held by
// the agent start fresh. The agent is declared before the client, so the client is destroyed
// first, while the server it talks to still exists.
class AgentTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Options o;
    o.token = kTransferToken;
    auto a = fake::FakeAgent::start(o);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use agent and
    // client without checking them.
    ASSERT_TRUE(a) << a.error().msg;
    agent = std::move(*a);
    client = NewClient(agent->baseURL(), kTransferToken, "");
  }
  // Counts the requests recorded for this method and path since the start of the test or the last
  // clearRequests, so it suits only endpoints called once in that time. With none recorded it
  // returns an empty request, and the caller's checks fail instead of reading a missing element.
  fake::RecordedRequest only(std::string_view method, std::string_view path) {
    auto r = agent->requests(method, path);
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? fake::RecordedRequest{} : r.back();
  }
  std::unique_ptr<fake::FakeAgent> agent;
  ClientPtr client;
};

TEST_F(AgentTransfers, UploadStreamsOneFilePartAndDownloadReturnsTheOpenAnswer) {
  // The odd 17 bytes keep the size off round block limits, and 60000-byte pieces do not divide it
  // either, so the stream ends on a short piece.
  const std::string content = pattern(3 * 1024 * 1024 + 17);
  ASSERT_TRUE(client->UploadFile(transferBg, "web1", "/public_html/media", "clip \"1\".bin", source(content, 60000)));
  auto up = only("POST", "/api/v1/filemanager/upload");
  EXPECT_EQ(up.query, "path=%2Fpublic_html%2Fmedia&username=web1");
  // UploadFile is not told a size, so the length cannot be announced up front and the body has to
  // go out chunked.
  EXPECT_EQ(up.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(up.header("Content-Length"));
  EXPECT_EQ(up.header("Authorization"), std::string("Bearer ") + kTransferToken);
  auto ct = up.header("Content-Type").value_or("");
  EXPECT_TRUE(ct.starts_with("multipart/form-data; boundary=")) << ct;
  bool closed = false;
  auto ps = parts(up, &closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(ps.size(), 1u);
  // The quotes of the file name arrive escaped with a backslash; bare ones would end the filename
  // value early. The string has no closing line break because parts() cuts it off.
  EXPECT_EQ(ps[0].headers,
            "Content-Disposition: form-data; name=\"files\"; filename=\"clip \\\"1\\\".bin\"\r\n"
            "Content-Type: application/octet-stream");
  // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so that a mismatch does not print
  // megabytes of binary data.
  EXPECT_TRUE(ps[0].data == content);

  // The fake keeps the file; the download hands back the answer with its headers, unread.
  auto down = client->DownloadFile(transferBg, "web1", "/public_html/media/clip \"1\".bin");
  ASSERT_TRUE(down) << down.error().msg;
  // The same file name takes another form in the query: the blank becomes +, a quote %22 and a
  // slash %2F.
  EXPECT_EQ(only("GET", "/api/v1/filemanager/download").query,
            "path=%2Fpublic_html%2Fmedia%2Fclip+%221%22.bin&username=web1");
  EXPECT_EQ((*down)->status(), 200);
  EXPECT_EQ((*down)->header("Content-Type"), "application/octet-stream");
  EXPECT_EQ((*down)->header("Content-Disposition"), "attachment; filename=\"clip \"1\".bin\"");
  EXPECT_EQ((*down)->header("Content-Length"), std::to_string(content.size()));
  auto body = (*down)->readAll();
  ASSERT_TRUE(body);
  EXPECT_TRUE(*body == content);
}

// Sends one file below and one above the recording limit. The fake reports size and SHA-256 for
// both, but holds on to the content of the small one only.
TEST_F(AgentTransfers, ALargeUploadIsHashedAsItArrivesAndNotKept) {
  const std::string small = pattern(1000);
  const std::string large = pattern(fake::kRecordedBodyLimit + 4 * 1024 * 1024 + 3);
  ASSERT_TRUE(client->UploadFile(transferBg, "web1", "/in", "small.bin", source(small, 333)));
  ASSERT_TRUE(client->UploadFile(transferBg, "web1", "/in", "large.bin", source(large, 1 << 20)));
  auto files = fake::uploadedFiles(*agent);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "/in/small.bin");
  EXPECT_EQ(files[0].size, small.size());
  EXPECT_EQ(files[0].sha256, crypto::sha256Hex(small));
  EXPECT_TRUE(files[0].kept);
  EXPECT_EQ(files[1].path, "/in/large.bin");
  EXPECT_EQ(files[1].size, large.size());
  EXPECT_EQ(files[1].sha256, crypto::sha256Hex(large));
  EXPECT_FALSE(files[1].kept);
  auto rec = agent->requests("POST", "/api/v1/filemanager/upload");
  ASSERT_EQ(rec.size(), 2u);
  // bodySize counts the whole form with its boundaries and part headers, hence more than the file
  // alone. It is still counted when the body itself was too large to record.
  EXPECT_GT(rec[1].bodySize, large.size());
  EXPECT_TRUE(rec[1].body.empty());
  EXPECT_EQ(rec[0].bodySize, rec[0].body.size());
}

// The fake-agent program names a directory for large uploads: there they are kept whole
// and read back; one that cannot be written is refused, never answered 200 without a file.
TEST_F(AgentTransfers, ALargeUploadIsKeptOnDiskWhenTheAgentHasADirectory) {
  // The process id keeps test processes running at the same time out of each other's directory;
  // the removal below clears what an earlier process with the same id may have left.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("hd-fake-files-{}", ::getpid());
  std::filesystem::remove_all(dir);
  // The call names no agent, so the setting is not tied to this fixture's agent; the test resets
  // it at its end.
  fake::keepLargeUploadsIn(dir.string());
  const std::string large = pattern(fake::kRecordedBodyLimit + 2 * 1024 * 1024 + 5);
  ASSERT_TRUE(client->UploadFile(transferBg, "web1", "/in", "large.bin", source(large, 1 << 20)));
  auto files = fake::uploadedFiles(*agent);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].kept);
  auto listed = client->ListFiles(transferBg, "web1", "/in");
  ASSERT_TRUE(listed) << listed.error().msg;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Size, static_cast<std::int64_t>(large.size()));
  auto down = client->DownloadFile(transferBg, "web1", "/in/large.bin");
  ASSERT_TRUE(down) << down.error().msg;
  auto body = (*down)->readAll();
  ASSERT_TRUE(body);
  EXPECT_TRUE(*body == large);

  // A directory that cannot be made (a file stands in its way).
  std::ofstream(dir / "blocker") << "x";
  fake::keepLargeUploadsIn((dir / "blocker" / "sub").string());
  auto refused = client->UploadFile(transferBg, "web1", "/in", "again.bin", source(large, 1 << 20));
  ASSERT_FALSE(refused);
  // Only the client's prefix and the status are compared; the text after them belongs to the fake.
  EXPECT_TRUE(refused.error().msg.starts_with("agent: upload returned HTTP 507: ")) << refused.error().msg;
  // Undone before the directory goes, so that uploads in later tests of the same process are not
  // sent to a path that no longer exists.
  fake::keepLargeUploadsIn("");
  std::filesystem::remove_all(dir);
}

TEST_F(AgentTransfers, UploadAndDownloadFailures) {
  // The source breaks off after 200000 of 500000 bytes. Its own error text must come through
  // behind the client's prefix, so that the caller learns the cause and not just that a request
  // failed.
  auto broken = client->UploadFile(transferBg, "web1", "/", "a.bin", source(pattern(500000), 50000, 200000));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().msg, "agent: upload request: backup disk vanished");
  EXPECT_TRUE(agent->requests("POST", "/api/v1/filemanager/upload").empty());  // the form never closed

  agent->script("POST", "/api/v1/filemanager/upload", fake::Reply::raw(507, "quota exceeded\n"));
  auto full = client->UploadFile(transferBg, "web1", "/", "a.bin", source("abc", 10));
  ASSERT_FALSE(full);
  // The answer's body is appended as it came, including its line break.
  EXPECT_EQ(full.error().msg, "agent: upload returned HTTP 507: quota exceeded\n");

  auto missing = client->DownloadFile(transferBg, "web1", "/nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "agent: download returned HTTP 404: {\"error\":\"/nope.txt not found\"}");

  // Port 1 on the loopback address is expected to have no listener, so the connection itself
  // fails. The wording after the prefix depends on the system, which is why only the prefix is
  // compared.
  auto unreachable = NewClient("https://127.0.0.1:1", kTransferToken, "")->DownloadFile(transferBg, "web1", "/a");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().msg.starts_with("agent: download request: ")) << unreachable.error().msg;
  // A blank in the host makes the address unusable, so this fails while the request is built and
  // carries a different prefix from a failed connection.
  auto unbuildable = NewClient("https://a b", kTransferToken, "")->UploadFile(transferBg, "web1", "/", "x", source("x", 1));
  ASSERT_FALSE(unbuildable);
  EXPECT_TRUE(unbuildable.error().msg.starts_with("agent: build upload request: ")) << unbuildable.error().msg;
}

// The dump is handed over as plain text and compressed by the client. The test reads the part back
// from the recorded body, so the compressed form has to stay within the fake's recording limit.
TEST_F(AgentTransfers, DumpImportIsOneGzipFilePartStreamedOnTheLongClass) {
  ASSERT_TRUE(client->CreateDatabase(transferBg, {"shop", "shop_user", "pw"}));
  std::string dump;
  // Some 2.5 MB of nearly identical lines, which gzip shrinks far below the quarter that is
  // checked later on.
  for (int i = 0; i < 60000; ++i) dump += "INSERT INTO orders VALUES (" + std::to_string(i) + ", 'item');\n";
  ASSERT_TRUE(client->ImportDatabaseDump(transferBg, "shop", dump));
  auto r = only("POST", "/api/v1/databases/shop/import");
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  bool closed = false;
  auto ps = parts(r, &closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].headers,
            "Content-Disposition: form-data; name=\"file\"; filename=\"shop.sql.gz\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_LT(ps[0].data.size(), dump.size() / 4);  // compressed on the way
  EXPECT_TRUE(gunzip(ps[0].data) == dump);

  // An empty dump still has to travel as a complete gzip stream; gunzip() above reports one that
  // is missing or cut short.
  ASSERT_TRUE(client->ImportDatabaseDump(transferBg, "shop", ""));
  // Takes the last request instead of using only(), since this is the second import to the same
  // path.
  EXPECT_EQ(gunzip(parts(agent->requests("POST", "/api/v1/databases/shop/import").back())[0].data), "");

  agent->script("POST", "/api/v1/databases/shop/import", fake::Reply::raw(500, "syntax error"));
  auto bad = client->ImportDatabaseDump(transferBg, "shop", "DROP");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "agent: database import returned HTTP 500: syntax error");

  // ".." would step up a level in the path, so the client refuses it while building the request;
  // the message names the placeholder it was meant for.
  auto refused = client->ImportDatabaseDump(transferBg, "..", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, R"(agent: build import request: {db} ".." cannot stand as one path segment)");
  auto down = NewClient("https://127.0.0.1:1", kTransferToken, "")->ImportDatabaseDump(transferBg, "shop", "x");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().msg.starts_with("agent: database import request: ")) << down.error().msg;
}

// The backup's size is passed along here, so unlike the plain upload the form goes out with a
// Content-Length and not chunked. The eight fields come first and the file last.
TEST_F(AgentTransfers, WordPressMigrationPostsTheFieldsThenTheBackup) {
  const std::string backup = pattern(700000);
  auto res = client->WPMigrateFromBackup(transferBg, "web1", "/var/www/web1/public_html", "", "http://old.example.com",
                                         "https://example.com", "web1_wp", "web1_wp", "p&w $x:", source(backup, 4096),
                                         backup.size(), "site.tar.gz");
  ASSERT_TRUE(res) << res.error().msg;
  EXPECT_EQ(res->WPVersion, "6.4.3");
  EXPECT_EQ(res->SiteTitle, "Migrated WordPress Site");
  auto r = only("POST", "/api/v1/wordpress/migrate");
  // Compares the announced length with the bytes recorded, framing included; a wrong sum of
  // fields, boundaries and backup would show here.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.header("Transfer-Encoding"));
  bool closed = false;
  auto ps = parts(r, &closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(ps.size(), 9u);
  // In the order in which they must arrive, since the loop compares by index. The values stand in
  // the form as they are: the password's & and blank are not URL-encoded, and the empty wp_path is
  // still sent as a part.
  const std::pair<const char*, const char*> fields[] = {
      {"linux_username", "web1"},       {"document_root", "/var/www/web1/public_html"},
      {"wp_path", ""},                  {"old_url", "http://old.example.com"},
      {"new_url", "https://example.com"}, {"db_name", "web1_wp"},
      {"db_user", "web1_wp"},           {"db_password", "p&w $x:"}};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(ps[i].headers, std::string("Content-Disposition: form-data; name=\"") + fields[i].first + "\"");
    EXPECT_EQ(ps[i].data, fields[i].second);
  }
  EXPECT_EQ(ps[8].headers,
            "Content-Disposition: form-data; name=\"file\"; filename=\"site.tar.gz\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_TRUE(ps[8].data == backup);
  // The agent read the file as it streamed and kept only the fields.
  auto got = fake::migratedBackups(*agent);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size, backup.size());
  EXPECT_EQ(got[0].sha256, crypto::sha256Hex(backup));
  EXPECT_EQ(got[0].fields.size(), 8u);

  // The details now show the migrated address.
  auto details = client->WPGetDetails(transferBg, "web1", "/var/www/web1/public_html", "");
  ASSERT_TRUE(details);
  EXPECT_EQ(details->SiteURL, "https://example.com");
}

// The migration is a form, not a JSON record: its fields still hold their kinds, and a
// refused one sends nothing (the backup is not read either).
TEST_F(AgentTransfers, WordPressMigrationFieldsHoldTheirKinds) {
  // The array follows the argument order of WPMigrateFromBackup, which the call below unpacks by
  // index; swapping two entries would test the wrong field.
  struct Case {
    std::string name;
    std::array<std::string, 8> fields;  // user, root, wp_path, old_url, new_url, db, db user, password
    std::string refused;                // "" for the control
  } cases[] = {
      {"control", {"web1", "/var/www/web1/public_html", "blog", "http://old.example.com", "https://example.com", "web1_wp",
                   "web1_wp", "p&w $x:"}, ""},
      {"new_url with a command", {"web1", "/d", "", "http://a", "https://b/$(id)", "db", "u", "p"}, "new_url"},
      {"old_url as a remote helper", {"web1", "/d", "", "ext::sh", "http://b", "db", "u", "p"}, "old_url"},
      // The agent writes the password into the PHP string escaped for it: quotes go as written.
      {"password with quotes", {"web1", "/d", "", "http://a", "http://b", "db", "u", "x'; system('id'); //"}, ""},
      {"password with a line break", {"web1", "/d", "", "http://a", "http://b", "db", "u", "x\ny"}, "db_password"},
      {"root climbing out", {"web1", "/d/../etc", "", "http://a", "http://b", "db", "u", "p"}, "document_root"},
      {"wp_path with a line break", {"web1", "/d", "a\nb", "http://a", "http://b", "db", "u", "p"}, "wp_path"},
      {"user as an option", {"--help", "/d", "", "http://a", "http://b", "db", "u", "p"}, "linux_username"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the requests of the control cases would still be listed, and the check that a
    // refused case sent nothing would fail.
    agent->clearRequests();
    bool read = false;
    // Reports an empty file, matching the declared size of 0, and notes that it was asked at all.
    // That shows whether a refusal came before the backup was touched.
    DataSource src = [&read](char*, std::size_t) -> Result<std::size_t> {
      read = true;
      return std::size_t{0};
    };
    const auto& f = c.fields;
    auto r = client->WPMigrateFromBackup(transferBg, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], std::move(src), 0,
                                         "b.tar");
    if (c.refused.empty()) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(agent->requests("POST", "/api/v1/wordpress/migrate").size(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    // Each case has a single bad field, so the name found in the error shows that this field's
    // rule refused it and not another one.
    EXPECT_EQ(refusedField(r.error()), c.refused) << r.error().msg;
    EXPECT_TRUE(agent->requests().empty());
    EXPECT_FALSE(read);
  }
}

TEST_F(AgentTransfers, WordPressMigrationFailures) {
  // Fixes all arguments except the source and its size. The default of 3 is the length of "tar",
  // the content used in most calls below; a longer source must pass its own size.
  auto call = [&](DataSource src, std::uint64_t size = 3) {
    return client->WPMigrateFromBackup(transferBg, "web1", "/d", "", "http://a", "http://b", "db", "u", "p", std::move(src),
                                       size, "b.tar");
  };
  // The error is compared as a prefix, because the text of the JSON parser may follow it.
  struct Case {
    std::string name;
    std::optional<fake::Reply> reply;
    std::string error;
  } cases[] = {
      {"not JSON", fake::Reply::raw(200, "<html>ok</html>"), "parse migrate response: "},
      {"data of the wrong type", fake::Reply::raw(200, R"({"data":{"wp_version":6}})"),
       "parse migrate response: json: cannot unmarshal number 6 into data.wp_version of type string"},
      {"status 502", fake::Reply::raw(502, "bad gateway"), "agent migrate HTTP 502: bad gateway"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->script("POST", "/api/v1/wordpress/migrate", *c.reply);
    auto r = call(source("tar", 10));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().msg.starts_with(c.error)) << r.error().msg;
  }
  agent->script("POST", "/api/v1/wordpress/migrate", fake::Reply::raw(302, R"({"data":{"wp_version":"6.0","site_title":"T"}})"));
  auto moved = call(source("tar", 10));
  ASSERT_TRUE(moved) << moved.error().msg;  // below 400 is success here
  EXPECT_EQ(moved->SiteTitle, "T");

  agent->clearRequests();
  // A source that fails midway ends the request: the agent never sees a whole form.
  const auto migrated = fake::migratedBackups(*agent).size();
  // Announces 100000 bytes but fails once 5000 are out, so the promised length is never reached.
  auto broken = call(source(pattern(100000), 1000, 5000), 100000);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().msg.find("backup disk vanished"), std::string::npos) << broken.error().msg;
  EXPECT_EQ(fake::migratedBackups(*agent).size(), migrated);
}

TEST_F(AgentTransfers, ExportDumpsAreRawAndAnythingBelow400Succeeds) {
  using Export = Result<ExportedDump> (*)(const Client&);
  // Both exports follow the same rules and share the error text, so one loop covers them. The
  // lambdas capture nothing and convert to the function pointer type.
  const std::pair<std::string, Export> ops[] = {
      {"/api/v1/wordpress/export-db", [](const Client& c) { return c.WPExportDB(transferBg, "web1", "/d", ""); }},
      {"/api/v1/joomla/export-db", [](const Client& c) { return c.JoomlaExportDB(transferBg, "web1", "/d", "cms"); }},
  };
  for (const auto& [path, op] : ops) {
    SCOPED_TRACE(path);
    auto live = op(*client);  // the fake's own dump
    ASSERT_TRUE(live) << live.error().msg;
    EXPECT_TRUE(live->Dump.starts_with("-- MariaDB dump")) << live->Dump;
    EXPECT_TRUE(live->ContentDisposition.starts_with("attachment; filename=")) << live->ContentDisposition;
    auto req = agent->requests("POST", path).back();
    EXPECT_EQ(req.header("Content-Type"), "application/json");

    // An empty answer without a Content-Disposition header counts as a dump with both members
    // empty, not as an error.
    agent->script("POST", path, fake::Reply::raw(200, ""));
    auto empty = op(*client);
    ASSERT_TRUE(empty) << empty.error().msg;
    EXPECT_EQ(empty->Dump, "");
    EXPECT_EQ(empty->ContentDisposition, "");

    // 399 is the highest status that still succeeds; together with the 502 below it shows that the
    // limit is 400 and not the usual 2xx range.
    agent->script("POST", path, fake::Reply::raw(399, "odd but fine"));
    auto odd = op(*client);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->Dump, "odd but fine");

    agent->script("POST", path, fake::Reply::raw(502, "bad gateway"));
    auto bad = op(*client);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().msg, "agent export-db HTTP 502: bad gateway");
  }
  auto down = NewClient("https://127.0.0.1:1", kTransferToken, "")->WPExportDB(transferBg, "web1", "/d", "");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().msg.starts_with("agent export-db: ")) << down.error().msg;
}

// Joins the chunks that copyTo hands to the callback. A copy that fails is reported here, since
// the returned string could hold only the beginning.
std::string bytesOf(const AnswerBytes& b) {
  std::string out;
  EXPECT_TRUE(b.copyTo([&](std::string_view chunk) {
    out.append(chunk);
    return true;
  }));
  return out;
}

// The two downloads judge the status differently: a 204 is an error for the screenshot, but a
// valid empty report for the statistics.
TEST_F(AgentTransfers, ScreenshotAndReportStatusRules) {
  auto shot = client->GetScreenshot(transferBg, "web1", "example.com", "");
  ASSERT_TRUE(shot) << shot.error().msg;
  // The first four bytes of the PNG signature. The hex escape ends before the P because P is not a
  // hex digit.
  EXPECT_TRUE(bytesOf(*shot).starts_with("\x89PNG"));

  const std::string shotPath = "/api/v1/sites/web1/screenshot";
  agent->script("GET", shotPath, fake::Reply::raw(204, ""));
  auto noContent = client->GetScreenshot(transferBg, "web1", "example.com", "");
  ASSERT_FALSE(noContent);
  // Nothing follows the colon because a 204 has no body to quote.
  EXPECT_EQ(noContent.error().msg, "agent screenshot HTTP 204: ");
  agent->script("GET", shotPath, fake::Reply::raw(404, "no screenshot yet"));
  auto missing = client->GetScreenshot(transferBg, "web1", "example.com", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "agent screenshot HTTP 404: no screenshot yet");
  auto down = NewClient("https://127.0.0.1:1", kTransferToken, "")->GetScreenshot(transferBg, "web1", "example.com", "");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().msg.starts_with("agent screenshot request: ")) << down.error().msg;

  auto report = client->GetWebStatsReport(transferBg, "web1", "example.com");
  ASSERT_TRUE(report) << report.error().msg;
  EXPECT_NE(bytesOf(*report).find("Web statistics for example.com"), std::string::npos);
  const std::string reportPath = "/api/v1/stats/web1/report";
  agent->script("GET", reportPath, fake::Reply::raw(204, ""));
  auto empty = client->GetWebStatsReport(transferBg, "web1", "example.com");
  ASSERT_TRUE(empty);
  EXPECT_EQ(bytesOf(*empty), "");
  agent->script("GET", reportPath, fake::Reply::raw(500, "awstats failed"));
  auto failed = client->GetWebStatsReport(transferBg, "web1", "example.com");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().msg, "agent: stats report returned HTTP 500: awstats failed");
  auto unreachable = NewClient("https://127.0.0.1:1", kTransferToken, "")->GetWebStatsReport(transferBg, "web1", "");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().msg.starts_with("agent: stats report request: ")) << unreachable.error().msg;
}

// Statuses below 400 pass for the program upload, so a 302 is a success and a 400 an error that
// quotes the body.
TEST_F(AgentTransfers, AgentProgramUploadAndTopLevelMessage) {
  agent->script("POST", "/api/v1/agent/update", fake::Reply::raw(302, ""));
  EXPECT_TRUE(client->PushUpdate(transferBg, "ELF"));
  agent->script("POST", "/api/v1/agent/update", fake::Reply::raw(400, "bad\n"));
  auto bad = client->PushUpdate(transferBg, "ELF");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "agent: request POST /api/v1/agent/update returned HTTP 400: bad\n");

  // SecurityFix does not take its message from inside "data": an answer that has only that member
  // succeeds with an empty message.
  agent->script("POST", "/api/v1/security/fix", fake::Reply::raw(200, R"({"data":{"ignored":true}})"));
  auto silent = client->SecurityFix(transferBg, "ssh_root_login");
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, "");
  agent->script("POST", "/api/v1/security/fix", fake::Reply::raw(422, R"({"error":"cannot fix"})"));
  auto refused = client->SecurityFix(transferBg, "ssh_root_login");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, R"(agent: request POST /api/v1/security/fix returned HTTP 422: {"error":"cannot fix"})");

  // A failed call must come back as an error, so that the caller does not take it for a verdict on
  // the directives.
  agent->script("POST", "/api/v1/nginx/validate-directives", fake::Reply::raw(500, "nginx -t failed"));
  auto verdict = client->ValidateNginxDirectives(transferBg, "x");
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().msg, "agent: request POST /api/v1/nginx/validate-directives returned HTTP 500: nginx -t failed");
}

// The file number is left out for 0 and for negative values; 2 becomes file=2 between domain and
// type. In the path a blank is written %20 and a slash %2F, so the user stays one segment.
TEST_F(AgentTransfers, LogDownloadAddress) {
  struct Case {
    std::string user;
    int file;
    std::string suffix;
  } cases[] = {
      {"web1", 0, "/api/v1/logs/web1/download?domain=example.com&type=access"},
      {"web1", 2, "/api/v1/logs/web1/download?domain=example.com&file=2&type=access"},
      {"we b/1", -1, "/api/v1/logs/we%20b%2F1/download?domain=example.com&type=access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    auto url = client->DownloadLogURL(c.user, "example.com", "access", c.file);
    ASSERT_TRUE(url) << url.error().msg;
    EXPECT_EQ(*url, agent->baseURL() + c.suffix);
  }
  EXPECT_TRUE(agent->requests().empty());  // nothing is sent
  // An empty user cannot form a path segment, so there is no address to return.
  EXPECT_FALSE(client->DownloadLogURL("", "example.com", "access", 0));

  // The caller fetches it itself with the client's token.
  Request r;
  // DownloadLogURL returns a full address, while a Request takes only the part behind the base
  // URL, so that prefix is cut off and path and query remain.
  r.path = client->DownloadLogURL("web1", "example.com", "access", 0)->substr(client->BaseURL().size());
  // This request is built by hand, so the test sets the authorisation itself.
  r.headers.emplace_back("Authorization", "Bearer " + client->Token());
  auto res = client->send(transferBg, std::move(r));
  ASSERT_TRUE(res) << res.error().msg;
  EXPECT_EQ((*res)->status(), 200);
  auto text = (*res)->readAll();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("host=example.com"), std::string::npos);
}

// Hostile values stay inside the one path segment or query value they belong to: the fake
// agent's router still finds the operation's endpoint and decodes the value unchanged.
TEST_F(AgentTransfers, HostileValuesDoNotChangeTheEndpoint) {
  // The target is the path and query exactly as sent. A path segment writes a blank as %20, a
  // query value as +: "a/b?c#d%e f" becomes a%2Fb%3Fc%23d%25e%20f, while "a&b c" becomes a%26b+c.
  // The error is a part of the expected message.
  struct Case {
    std::string name;
    std::function<Status(const Client&)> call;
    std::string target;
    std::string error;  // "" = success
  } cases[] = {
      {"vhost domain with /, ?, #, % and a blank",
       [](const Client& c) { return c.RemoveVhost(transferBg, "web1", "a/b?c#d%e f"); },
       "/api/v1/sites/web1/vhost/a%2Fb%3Fc%23d%25e%20f", ""},
      {"user that climbs", [](const Client& c) { return c.DeleteSite(transferBg, "web1/../app1"); },
       "/api/v1/sites/web1%2F..%2Fapp1", ""},
      {"redirect domain", [](const Client& c) { return c.DeleteRedirectVhost(transferBg, "x.example.com/../../sites/web1"); },
       "/api/v1/redirect-vhost/x.example.com%2F..%2F..%2Fsites%2Fweb1", ""},
      {"address with a slash", [](const Client& c) { return c.DeleteMailbox(transferBg, "a/b@example.com"); },
       "/api/v1/email/mailboxes/a%2Fb@example.com", ""},
      {"non-ASCII address", [](const Client& c) { return c.DeleteForwarder(transferBg, "müller@example.com"); },
       "/api/v1/email/forwarders/m%C3%BCller@example.com", ""},
      {"queue id with a query", [](const Client& c) { return c.DeleteMailQueueEntry(transferBg, "X?id=4F1B2C3D4E"); },
       "/api/v1/mail/queue/X%3Fid=4F1B2C3D4E", "queue entry X?id=4F1B2C3D4E not found"},
      {"jail with a slash, IPv6 address",
       [](const Client& c) { return c.Fail2banUnbanIP(transferBg, "my/jail", "2001:db8::1"); },
       "/api/v1/fail2ban/jails/my%2Fjail/bans/2001:db8::1", "jail my/jail not found"},
      {"zone with a fragment", [](const Client& c) { return c.DNSDeleteZone(transferBg, "example.com#x"); },
       "/api/v1/dns/zones/example.com%23x", "Not Found"},
      {"job id with a slash", [](const Client& c) { return asStatus(c.MigrateMailboxStatus(transferBg, "../mig-1")); },
       "/api/v1/email/migrate-status/..%2Fmig-1", "migration job ../mig-1 not found"},
      {"db user with a space and host %",
       [](const Client& c) { return c.DeleteDBUser(transferBg, "shop", "a b", "%"); },
       "/api/v1/databases/shop/users/a%20b?host=%25", "database shop not found"},
      {"composer domain with a second key",
       [](const Client& c) { return asStatus(c.ComposerGetStatus(transferBg, "web1", "a&domain=b#c")); },
       "/api/v1/sites/web1/composer/status?domain=a%26domain%3Db%23c", ""},
      {"report domain with a second key",
       [](const Client& c) { return asStatus(c.GetWebStatsReport(transferBg, "web1", "a&b c")); },
       "/api/v1/stats/web1/report?domain=a%26b+c", ""},
      {"log filter with a second key",
       [](const Client& c) { return asStatus(c.GetSystemLogs(transferBg, "nginx", 10, "a&type=x", "", "")); },
       "/api/v1/system-logs?type=nginx&lines=10&filter=a%26type%3Dx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must find exactly one request, so those of the case before are dropped.
    agent->clearRequests();
    auto st = c.call(*client);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().msg;
    } else {
      ASSERT_FALSE(st);
      // Several of these messages come from the fake and repeat the decoded value, such as
      // "X?id=4F1B2C3D4E", which shows that it reached the right handler whole.
      EXPECT_NE(st.error().msg.find(c.error), std::string::npos) << st.error().msg;
    }
    auto sent = agent->requests();
    ASSERT_EQ(sent.size(), 1u);
    // The record keeps path and query apart, so they are joined again; the question mark is added
    // only when there is a query.
    EXPECT_EQ(sent[0].query.empty() ? sent[0].path : sent[0].path + "?" + sent[0].query, c.target);
  }

  // Values that would name another endpoint are refused before anything is sent.
  agent->clearRequests();
  // Encoding cannot help with these: an empty value leaves no segment at all, and "." and ".."
  // have a meaning of their own in URL paths, where ".." drops the segment before it.
  for (std::string v : {"", ".", ".."}) {
    SCOPED_TRACE(v);
    auto st = client->DeleteSite(transferBg, v);
    ASSERT_FALSE(st);
    // The doubled braces print a literal {user}, and {:?} writes the value in quotes, so ".."
    // gives: {user} ".." cannot stand as one path segment.
    EXPECT_EQ(st.error().msg, fmt::format("agent: build request: {{user}} {:?} cannot stand as one path segment", v));
    // The second argument is a valid name, so the refusal can only concern the database.
    auto dl = client->DeleteDatabase(transferBg, v, "u");
    ASSERT_FALSE(dl);
    EXPECT_TRUE(dl.error().msg.starts_with("agent: build request: {db} ")) << dl.error().msg;
  }
  // Checked once after the loop, so it covers both calls for all three values.
  EXPECT_TRUE(agent->requests().empty());
}

}  // namespace
}  // namespace hd::agent
