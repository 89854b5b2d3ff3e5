// Logo uploads with curl against the assembled router on loopback: the size limits of the
// file and of the body, the type rules, replacement of another type, the recorded URL,
// the reseller's own logo, and the uploaded file served with its headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>

#include "http/router.hpp"
#include "http/server.hpp"
#include "integration/auth/auth_fixture.hpp"
#include "support/answer_log.hpp"
#include "support/test_env.hpp"

namespace hd::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the engine behind a real HTTP server on a loopback port and posts multipart uploads to it
// from a curl child process. SetUp starts the server and signs in an admin. upload() then turns
// curl's status line and answer file into an Out, and files() and stored() show what reached the
// logo directory and the settings table. The directory name carries the process ID and the test
// name, so tests do not share files.
const std::string kPNGHead = std::string("\x89PNG\r\n\x1a\n", 8);
const std::string kJPEGHead = "\xff\xd8\xff\xe0";

class LogoUpload : public AuthAPITest {
 protected:
  void SetUp() override {
    // dir is filled before the base SetUp because config() derives LogoDir from it; an empty dir
    // there would give a relative path.
    dir = fs::temp_directory_path() / ("hostdeck-upload-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    AuthAPITest::SetUp();
    // A skipped test leaves server null, which TearDown checks before it shuts down and joins.
    if (IsSkipped()) return;
    ASSERT_TRUE(db().exec("TRUNCATE users, resellers, panel_settings RESTART IDENTITY CASCADE"));
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    // The body rules have to be in the options before the server is built from them; the 413 case
    // in SizeLimits depends on the route's limit.
    http::useBodyRules(o, engine_);
    server = std::make_unique<http::Server>(o, [e = engine_](http::Request& q, http::ResponseWriter& w) { test::serveRecorded(*e, q, w); });
    ASSERT_TRUE(server->listen());
    // serve() occupies this thread until TearDown calls shutdown(), so the join has to come after
    // it.
    thread = std::thread([this] { (void)server->serve(); });
    addUser("root@example.com", "Geheim123!", "admin");
    admin = loginToken("root@example.com", "Geheim123!");
  }
  void TearDown() override {
    if (server) {
      (void)server->shutdown(2s);
      thread.join();
    }
    AuthAPITest::TearDown();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir, ec);
  }
  Config config() override {
    auto c = AuthAPITest::config();
    c.LogoDir = (dir / "logos").string();
    return c;
  }
  fs::path file(const std::string& name, const std::string& content) {
    auto p = dir / "in" / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  struct Out {
    int status = 0;
    boost::json::value body;
    std::string error() const { return body.is_object() ? std::string(body.at("error").as_string()) : "<none>"; }
  };
  // curl -F "logo=@<path>;filename=<sentName>" as `token`; `field` renames the part.
  Out upload(const std::string& token, const std::string& path, const fs::path& f, const std::string& sentName,
             const std::string& field = "logo") {
    auto bodyFile = (dir / "answer").string();
    ChildProcess curl({"/usr/bin/curl", "-sS", "-o", bodyFile, "-w", "%{http_code}\n", "-H",
                       "Authorization: Bearer " + token, "-F", field + "=@" + f.string() + ";filename=" + sentName,
                       "http://127.0.0.1:" + std::to_string(server->port()) + path},
                      {});
    Out out;
    auto code = curl.waitForLine("", 30s);
    // curl runs without -f, so an HTTP error status still exits with 0; a nonzero exit means the
    // transfer itself failed.
    EXPECT_EQ(curl.wait(30s), 0);
    if (code) out.status = std::atoi(code->c_str());
    std::ifstream in(bodyFile, std::ios::binary);
    std::string raw{std::istreambuf_iterator<char>(in), {}};
    boost::system::error_code ec;
    out.body = boost::json::parse(raw, ec);
    return out;
  }
  Out adminUpload(const fs::path& f, const std::string& sentName) {
    return upload(admin, "/api/v1/admin/settings/logo", f, sentName);
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    // The iterator throws if the directory does not exist, so "logos" must be there even before a
    // first accepted upload.
    for (const auto& e : fs::directory_iterator(dir / "logos")) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the result comparable with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<std::string> stored(const std::string& key) {
    auto r = db().first<models::PanelSetting>(db::where("key = $1", key));
    return r ? std::optional(r->Value) : std::nullopt;
  }

  fs::path dir;
  std::string admin;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

TEST_F(LogoUpload, SizeLimits) {
  constexpr std::size_t kFileLimit = 2u << 20;
  struct Case {
    std::size_t size;
    int status;
    const char* error;  // nullptr: accepted
  };
  // The limit is 2097152 bytes. One byte more still fits the body limit with its multipart framing
  // and gets the file error, while 600 more push the whole body over and end in 413.
  for (auto [size, status, error] : {
           Case{kFileLimit, 200, nullptr},
           Case{kFileLimit + 1, 400, "Logo darf maximal 2 MB groß sein"},
           Case{kFileLimit + 600, 413, nullptr},  // the body is over the route's limit
       }) {
    SCOPED_TRACE(size);
    // The head counts towards the size: at the limit, 8 bytes of head are followed by 2097144 of
    // filler.
    auto r = adminUpload(file("big.png", kPNGHead + std::string(size - kPNGHead.size(), 'x')), "big.png");
    EXPECT_EQ(r.status, status);
    if (error) {
      EXPECT_EQ(r.error(), error);
    } else if (status == 200) {
      EXPECT_EQ(fs::file_size(dir / "logos" / "panel-logo.png"), kFileLimit);
    }
  }
}

TEST_F(LogoUpload, TypesAndReplacement) {
  struct Case {
    std::string content, sentName;
    int status;
    std::vector<std::string> files;
  };
  // The rows build on each other: an accepted upload replaces the file of the previous type, and a
  // refused one leaves it alone. The sent name decides here, without regard to case: PNG bytes
  // named .SVG pass, real SVG text named .xml does not. "photo.JPEG" is stored with the extension
  // .jpg.
  for (const auto& [content, sentName, status, want] : {
           Case{kPNGHead + "png", "logo.png", 200, {"panel-logo.png"}},
           Case{kJPEGHead + "jpeg", "photo.JPEG", 200, {"panel-logo.jpg"}},
           Case{kPNGHead + "png named svg", "Logo.SVG", 200, {"panel-logo.svg"}},
           Case{"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "logo.xml", 400, {"panel-logo.svg"}},
           Case{"GIF89a....", "anim.gif", 400, {"panel-logo.svg"}},
       }) {
    SCOPED_TRACE(sentName);
    auto r = adminUpload(file("f", content), sentName);
    ASSERT_EQ(r.status, status) << boost::json::serialize(r.body);
    if (status == 400) {
      EXPECT_EQ(r.error(), "Nur PNG, JPG, WebP und SVG erlaubt");
    }
    EXPECT_EQ(files(), want);
  }
  // The two refused uploads came after the SVG, so this also shows that they left the recorded URL
  // alone.
  EXPECT_EQ(stored("panel_logo_url"), "/api/v1/logos/panel-logo.svg");

  // Served as a download of type SVG, whatever it holds.
  auto served = httpRequest(server->port(), "GET", "/api/v1/logos/panel-logo.svg");
  EXPECT_EQ(served.status, 200);
  EXPECT_NE(served.headers.find("Content-Type: image/svg+xml"), std::string::npos) << served.headers;
  EXPECT_NE(served.headers.find("Content-Disposition: attachment; filename=\"panel-logo.svg\""), std::string::npos);
  EXPECT_EQ(served.body, kPNGHead + "png named svg");

  // The file itself would be accepted; just the part's name is wrong, and the answer names the
  // field it expects.
  auto r = upload(admin, "/api/v1/admin/settings/logo", file("f", kPNGHead), "a.png", "image");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "Logo-Datei erforderlich (Feld: logo)");
}

TEST_F(LogoUpload, AnswerAndRecordedURL) {
  auto r = adminUpload(file("a.png", kPNGHead + "x"), "a.png");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.at("message"), "Logo hochgeladen");
  EXPECT_EQ(r.body.at("data"), (boost::json::object{{"url", "/api/v1/logos/panel-logo.png"}}));
  EXPECT_EQ(stored("panel_logo_url"), "/api/v1/logos/panel-logo.png");
}

TEST_F(LogoUpload, ResellersUploadTheirOwn) {
  auto withRow = addUser("res@example.com", "Geheim123!", "reseller");
  // This user has the reseller role but no resellers row, which separates the 404 below from a
  // refusal by role.
  addUser("norow@example.com", "Geheim123!", "reseller");
  models::Reseller row;
  row.UserID = withRow.ID;
  row.Email = withRow.Email;
  // insert() has to fill in row.ID, since the expected URL is built from it.
  ASSERT_TRUE(db().insert(row));
  auto token = loginToken("res@example.com", "Geheim123!");
  auto norow = loginToken("norow@example.com", "Geheim123!");

  auto png = file("r.png", kPNGHead + "r");
  auto r = upload(norow, "/api/v1/reseller/branding/logo", png, "r.png");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "reseller not found");
  // The request without a row is turned away before a file is written.
  EXPECT_TRUE(files().empty());

  r = upload(token, "/api/v1/reseller/branding/logo", png, "r.png");
  ASSERT_EQ(r.status, 200) << boost::json::serialize(r.body);
  auto url = "/api/v1/logos/reseller-" + std::to_string(row.ID) + "-logo.png";
  EXPECT_EQ(r.body.at("data").at("url"), url.c_str());
  EXPECT_EQ(db().find<models::Reseller>(row.ID)->BrandingLogoURL, url);
  // A reseller's logo goes into the reseller's own row and must not touch the panel's setting.
  EXPECT_EQ(stored("panel_logo_url"), std::nullopt);

  EXPECT_EQ(upload(token, "/api/v1/admin/settings/logo", png, "r.png").status, 403);
}

}  // namespace
}  // namespace hd::test
