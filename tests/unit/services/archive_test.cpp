/*
 * Checks how archive paths are normalised and how an archive is unpacked into a fresh temporary
 * directory. The unpack tests build a gzip in memory and hand it over through a source lambda,
 * which returns the next piece on each call and moves its own offset on. Once the bytes run out,
 * the piece is empty.
 */
#include "services/archive.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/tar_gz.hpp"

namespace hd::services {
namespace {

TEST(CleanArchivePath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A ".." removes the component before it. With none left, a relative path keeps it ("a/../../x"
  // gives "../x") and a rooted one drops it ("/../x" gives "/x").
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a", "a"},
      {"a/", "a"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../../x", "../x"},
      {"../x", "../x"},
      {"/etc/x", "/etc/x"},
      {"/../x", "/x"},
      {"a/b..c", "a/b..c"},
      {"..a/b", "..a/b"},
      {"a/b/c/../..", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanArchivePath(c.in), c.want) << c.in;
}

// The source may hand the archive over in pieces of any size, the gzip check's first
// bytes included.
TEST(UnpackArchive, SameResultWhateverTheChunkSize) {
  std::string gz = test::tarGz({test::tarFile("ext-a/manifest.json", "{}"),
                                test::tarFile("ext-a/bin/run", std::string(70000, 'r'), 0755),
                                test::tarFile("other/x", "x")});
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4096}, gz.size()}) {
    SCOPED_TRACE(chunk);
    char tmpl[] = "/tmp/hdunpack.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::size_t at = 0;
    ArchiveSource src = [&]() -> Result<std::string_view> {
      std::string_view piece = std::string_view(gz).substr(at, chunk);
      // Advancing by the piece's real size keeps the offset within the archive; substr throws on a
      // start past the end.
      at += piece.size();
      return piece;
    };
    auto res = UnpackArchive(src, tmpl, {});
    EXPECT_FALSE(res.failure) << res.failure->detail;
    EXPECT_EQ(res.chosen, "ext-a");
    EXPECT_EQ(res.topLevel, (std::set<std::string>{"ext-a", "other"}));
    EXPECT_EQ(std::filesystem::file_size(std::string(tmpl) + "/ext-a/bin/run"), 70000u);
    std::filesystem::remove_all(tmpl);
  }
}

TEST(UnpackArchive, SourceFailureTextIsKept) {
  // Random bytes hardly compress, so the archive outlasts the 100 KiB after which the source
  // fails, on its 26th call.
  std::string gz = test::tarGz({test::tarFile("ext-a/big", test::randomBytes(300 * 1024))});
  std::size_t at = 0;
  ArchiveSource src = [&]() -> Result<std::string_view> {
    if (at >= 100 * 1024) return fail("connection reset by peer");
    std::string_view piece = std::string_view(gz).substr(at, 4096);
    at += piece.size();
    return piece;
  };
  char tmpl[] = "/tmp/hdunpack.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  auto res = UnpackArchive(src, tmpl, {});
  ASSERT_TRUE(res.failure);
  EXPECT_EQ(res.failure->kind, ArchiveFailure::Kind::WriteFailed);
  EXPECT_EQ(res.failure->detail, "connection reset by peer");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace hd::services
