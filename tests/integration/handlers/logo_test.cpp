// Logos: storing a file under its owner's base name (replace, other types removed, a
// failed write keeps the old logo) and serving it from "/api/v1/logos/:filename" through
// the assembled router (containment, headers, conditional requests, ranges, maintenance).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "handlers/logo/logo.hpp"
#include "http/static_files.hpp"
#include "integration/auth/auth_fixture.hpp"
#include "middleware/guard_settings.hpp"

namespace hd::test {
namespace {

namespace fs = std::filesystem;

const handlers::LogoType kPNG{"image/png", ".png"};
const handlers::LogoType kJPEG{"image/jpeg", ".jpg"};
const handlers::LogoType kSVG{"image/svg+xml", ".svg"};
// The explicit length 8 covers the signature bytes, and 600 filler bytes make 608 in all, the
// total the range answer must report.
const std::string kPNGBytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(600, 'p');

// Each test works in its own directory tree under the system's temporary directory. SetUp names
// the tree before the base fixture starts, config() points the server's logo directory into it,
// and TearDown removes it.
class Logos : public AuthAPITest {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run at the same time out of each
    // other's files.
    dir = fs::temp_directory_path() / ("hostdeck-logos-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers go before the base SetUp, so whatever stands under dir afterwards was made by this
    // run. The base SetUp has to come after dir is set, because config() derives LogoDir from it.
    fs::remove_all(dir);
    AuthAPITest::SetUp();
  }
  void TearDown() override {
    AuthAPITest::TearDown();
    // Serving switches maintenance on; a guard setting still cached from it would otherwise reach
    // the next test in this process.
    middleware::resetGuardCaches();
    std::error_code ec;
    // Owner rights are restored first so that the removal can enter the directory. Both calls take
    // an error code, so a failed cleanup doesn't throw out of TearDown.
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  Config config() override {
    auto c = AuthAPITest::config();
    c.LogoDir = (dir / "uploads" / "logos").string();
    return c;
  }
  fs::path logos() const { return dir / "uploads" / "logos"; }
  // Names of all entries, directories included, sorted because directory iteration has no fixed
  // order.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(logos())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A file that can't be opened reads as an empty string, so comparing with non-empty contents
  // also catches a missing file.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  http::testing::Recorder get(const std::string& target, http::Headers h = {}) {
    return http::testing::serve(*engine_, http::testing::makeRequest("GET", target, std::move(h)));
  }

  fs::path dir;
};

TEST_F(Logos, DirectoryCreatedWithItsParents) {
  struct stat st {};
  ASSERT_EQ(::stat(logos().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Logos, StoreReplacesAndRemovesOtherTypes) {
  handlers::LogoUploadHandler h(db(), logos().string());
  auto url = h.storeLogo("panel-logo", kPNG, kPNGBytes);
  ASSERT_TRUE(url) << url.error().msg;
  EXPECT_EQ(*url, "/api/v1/logos/panel-logo.png");
  // A second owner's logo, which the replacement of panel-logo below must leave alone.
  ASSERT_TRUE(h.storeLogo("reseller-7-logo", kSVG, "<svg/>"));
  url = h.storeLogo("panel-logo", kJPEG, "\xff\xd8\xff jpeg");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "/api/v1/logos/panel-logo.jpg");
  EXPECT_EQ(files(), (std::vector<std::string>{"panel-logo.jpg", "reseller-7-logo.svg"}));
  EXPECT_EQ(read(logos() / "panel-logo.jpg"), "\xff\xd8\xff jpeg");

  // A write that fails leaves the previous logo whole and no temporary file behind (the
  // new name is taken by a directory, which even root cannot replace with a file).
  fs::create_directory(logos() / "panel-logo.png");
  // The jpg must survive this failure, so files of other types may be removed only after the new
  // one is in place.
  auto failed = h.storeLogo("panel-logo", kPNG, kPNGBytes);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().msg.find("panel-logo.png: Is a directory"), std::string::npos) << failed.error().msg;
  EXPECT_EQ(files(), (std::vector<std::string>{"panel-logo.jpg", "panel-logo.png", "reseller-7-logo.svg"}));
  EXPECT_EQ(read(logos() / "panel-logo.jpg"), "\xff\xd8\xff jpeg");
}

TEST_F(Logos, Serving) {
  handlers::LogoUploadHandler h(db(), logos().string());
  ASSERT_TRUE(h.storeLogo("panel-logo", kPNG, kPNGBytes));
  ASSERT_TRUE(h.storeLogo("reseller-3-logo", kSVG, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
  fs::create_directories(dir / "outside");
  // Placed one level above the logo directory, exactly where "..%2Fsecret.txt" would lead if the
  // decoded name were followed.
  std::ofstream(dir / "uploads" / "secret.txt") << "secret";

  struct Case {
    std::string target;
    int status;
    // Empty skips the body check.
    std::string body;  // exact body of an error answer
  };
  for (const auto& [target, status, body] : {
           // The first element names its type so that the braced list can be deduced.
           Case{"/api/v1/logos/..", 400, R"({"error":"invalid filename"})"},
           Case{"/api/v1/logos/%2E%2E", 400, R"({"error":"invalid filename"})"},
           Case{"/api/v1/logos/.", 400, R"({"error":"invalid filename"})"},
           Case{"/api/v1/logos/..%2Fsecret.txt", 404, R"({"error":"not found"})"},
           Case{"/api/v1/logos/missing.png", 404, R"({"error":"not found"})"},
           Case{"/api/v1/logos/panel-logo.png", 200, ""},
       }) {
    SCOPED_TRACE(target);
    auto r = get(target);
    EXPECT_EQ(r.status, status);
    if (!body.empty()) {
      EXPECT_EQ(r.body, body);
    }
  }

  auto png = get("/api/v1/logos/panel-logo.png");
  EXPECT_EQ(png.body, kPNGBytes);
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(png.header("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(png.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(png.header("Content-Disposition"), std::nullopt);
  // value() throws when the header is absent, which fails the test here rather than at the
  // conditional request.
  auto modified = png.header("Last-Modified").value();

  auto svg = get("/api/v1/logos/reseller-3-logo.svg");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.header("Content-Type"), "image/svg+xml");
  // SVG can carry script, so it is sent as a download, while the PNG above has no disposition.
  EXPECT_EQ(svg.header("Content-Disposition"), "attachment; filename=\"reseller-3-logo.svg\"");

  auto notModified = get("/api/v1/logos/panel-logo.png", {{"If-Modified-Since", modified}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_TRUE(notModified.body.empty());
  // Range ends are inclusive: 0-7 is eight bytes, answered as "bytes 0-7/608".
  auto part = get("/api/v1/logos/panel-logo.png", {{"Range", "bytes=0-7"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, kPNGBytes.substr(0, 8));
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-7/" + std::to_string(kPNGBytes.size()));

  // Served while the panel is in maintenance.
  setSetting("maintenance_mode", "true");
  // Without this the guards could go on using the value cached before the setting changed.
  middleware::resetGuardCaches();
  EXPECT_EQ(get("/api/v1/logos/panel-logo.png").status, 200);
  // The control: another route answers 503, so maintenance really is on while the logo is served.
  EXPECT_EQ(call("GET", "/api/v1/agent-install/x").status, 503);
}

TEST(StaticFileTypes, ByExtension) {
  // Case is ignored, only the last extension counts ("x.svg.txt" has no type here), and a dot in a
  // directory name is no extension.
  for (auto [name, type] : {std::pair{"a.PNG", "image/png"}, {"a.jpeg", "image/jpeg"}, {"x.svg", "image/svg+xml"},
                            {"x.svg.txt", ""}, {"noext", ""}, {"dir.png/file", ""}}) {
    EXPECT_EQ(http::contentTypeByExtension(name), type) << name;
  }
}

}  // namespace
}  // namespace hd::test
