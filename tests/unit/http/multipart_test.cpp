// The multipart reader: forms split at every place, malformed forms, the memory limit and
// its temporary files, which never outlive the form.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "http/multipart.hpp"

namespace hd::http {
namespace {

// A body handed out at most `step` bytes per read; fails with `failKind` (or throws) once
// `failAt` bytes are out.
class SteppedBody final : public BodyReader {
 public:
  // step must be above 0, because a read of 0 bytes tells the reader that the body has ended.
  SteppedBody(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  // The default is never reached, so the body ends normally unless a test sets this.
  std::size_t failAt = std::string::npos;
  std::string failKind;
  bool throwAtFail = false;

  // The failure is checked before anything is copied, so all bytes ahead of failAt are delivered
  // first. With step 512 and failAt 2000 the reads return 512, 512, 512 and 464 bytes, and the
  // fifth fails.
  Result<std::size_t> Read(char* buf, std::size_t cap) override {
    if (pos_ >= failAt) {
      if (throwAtFail) throw std::runtime_error("reader broke");
      return fail("body failed", failKind);
    }
    // failAt - pos_ cannot wrap, as the check above left pos_ below failAt. Once the data is used
    // up the minimum is 0, the end of the body.
    std::size_t n = std::min({cap, step_, data_.size() - pos_, failAt - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // No length is announced, so the parser has to find the end by reading.
  std::optional<std::uint64_t> Length() const override { return std::nullopt; }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// An empty tempDir or an omitted parts count leaves a test free to set just the limit it is about.
MultipartOptions limits(std::size_t memory, std::string tempDir = {}, std::size_t parts = 1000) {
  MultipartOptions o;
  o.memoryLimit = memory;
  o.tempDir = std::move(tempDir);
  o.maxParts = parts;
  return o;
}

// The boundary has to match the one written out in part and in the bodies built by hand.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// The CRLF after the content belongs to the next delimiter, not to the content. extra must bring
// its own CRLF for each header line, and the caller adds the closing "--XyZ--".
std::string part(std::string_view disposition, std::string_view content, std::string_view extra = {}) {
  return fmt::format("--XyZ\r\nContent-Disposition: form-data; {}\r\n{}\r\n{}\r\n", disposition, extra, content);
}

// Temporary directory of one test, with the descriptors of this process open into it.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hd-multipart-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why the template is a mutable
    // string.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  // Reads where each descriptor of the process points. The link of a file that has no name left
  // still begins with its directory, so unlinked files are found too. The slash in the prefix
  // keeps out other directories whose names merely start the same.
  std::vector<std::string> openInto() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      // A descriptor can be closed between listing and reading, such as the one used for the
      // listing itself; an entry that cannot be read is skipped.
      std::error_code ec;
      auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && target.string().starts_with(path + "/")) out.push_back(e.path().string());
    }
    return out;
  }
  // Sees names only, so a file that is open but unlinked does not count here; openInto finds
  // those.
  bool empty() const { return std::filesystem::is_empty(path); }
};

std::string readAll(const FormFile& f) {
  std::string out;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(f.CopyTo([&](std::string_view c) {
    out.append(c);
    return true;
  }));
  return out;
}

TEST(Multipart, FormsParseTheSameHoweverTheBodyIsSplit) {
  // Content full of near misses: the delimiter followed by "-not-quite", a shortened one, an empty
  // line, and a final "\r\n-" that runs straight into the real delimiter. The parser has to hold
  // back a possible match and then give it out as content.
  std::string tricky = "line\r\n--XyZ-not-quite\r\n--Xy\r\n\r\n" + std::string(70000, 'b') + "\r\n-";
  std::string body = "preamble to ignore\r\n" + part("name=\"title\"", "Hello") +
                     part("name=\"empty\"", "") + part("name=\"f\"; filename=\"a.txt\"", tricky, "Content-Type: text/plain\r\n") +
                     part("name=\"f\"; filename=\"C:\\Users\\me\\b.bin\"", "B") +
                     part("name=\"g\"; filename=\"../../etc/passwd\"", "P") + part("filename=\"x\"", "no name: skipped") +
                     part("name=\"q\\\"uoted\"", "Q") + "--XyZ--  \r\nepilogue";
  // Small steps cut delimiters and headers at many different places; the largest hands over the
  // whole body in one read.
  for (std::size_t step : {1u, 2u, 7u, 4096u, 1u << 20}) {
    SteppedBody in(body, step);
    auto form = ReadMultipartForm(in, kType);
    ASSERT_TRUE(form) << step << ": " << form.error().msg;
    EXPECT_EQ(form->Get("title"), "Hello") << step;
    EXPECT_EQ(form->Get("empty"), "") << step;
    EXPECT_EQ(form->Get("q\"uoted"), "Q") << step;
    // title, empty and q"uoted: files are kept apart from values, and the part without a name is
    // dropped without an error.
    ASSERT_EQ(form->values.size(), 3u) << step;
    auto fs = form->FilesOf("f");
    ASSERT_EQ(fs.size(), 2u) << step;
    EXPECT_EQ(fs[0]->filename, "a.txt");
    EXPECT_EQ(fs[0]->contentType, "text/plain");
    EXPECT_EQ(readAll(*fs[0]), tricky) << step;
    EXPECT_EQ(fs[0]->size, tricky.size());
    EXPECT_EQ(fs[1]->filename, "b.bin");
    EXPECT_EQ(readAll(*fs[1]), "B");
    ASSERT_EQ(form->FilesOf("g").size(), 1u);
    EXPECT_EQ(form->FilesOf("g")[0]->filename, "passwd");
  }
}

TEST(Multipart, FileNamesKeepTheirLastComponent) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.txt", "a.txt"},     {"dir/a.txt", "a.txt"}, {"C:\\x\\a.txt", "a.txt"}, {"a/b\\c", "c"},
      {"/abs/", ""},          {"..", ".."},           {"x\\..\\y", "y"},          {"", ""},
  };
  // Both kinds of slash separate components, whatever the platform. A trailing slash leaves an
  // empty name, and ".." comes back as it is, so code that builds paths from the result has to
  // deal with both.
  for (auto [sent, kept] : cases) EXPECT_EQ(BaseFileName(sent), kept) << sent;
}

TEST(Multipart, MalformedFormsAreClientErrors) {
  struct Case {
    std::string name, type, body;
    MultipartOptions opts = {};
  };
  // A correct start of a part, so that the rows using it differ only in how the content ends.
  std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
  // The limits are set just below what the body needs: two parts where one is allowed, and values
  // of 60 + 60 = 120 bytes where 100 are. A boundary may have at most 70 characters, so 71 is
  // refused.
  const Case cases[] = {
      {"no boundary", "multipart/form-data", part("name=\"a\"", "1") + "--XyZ--"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", "--\r\n"},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), ""},
      {"not a form", "application/json", "{}"},
      {"no boundary line", std::string(kType), "just text"},
      {"empty body", std::string(kType), ""},
      {"truncated content", std::string(kType), head + "half of it"},
      {"truncated before the close", std::string(kType), part("name=\"a\"", "1")},
      {"truncated head", std::string(kType), "--XyZ\r\nContent-Disposition: form-da"},
      {"head too long", std::string(kType), "--XyZ\r\nX-Long: " + std::string(20000, 'h') + "\r\n\r\nv\r\n--XyZ--"},
      {"header line without colon", std::string(kType), "--XyZ\r\nnonsense\r\n\r\nv\r\n--XyZ--"},
      {"folded header", std::string(kType), "--XyZ\r\nA: b\r\n c\r\n\r\nv\r\n--XyZ--"},
      {"closing delimiter cut short", std::string(kType), head + "v\r\n--XyZ-"},
      {"delimiter text inside content then the end", std::string(kType), head + "v\r\n--XyZ junk"},
      {"bad disposition", std::string(kType), "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--XyZ--"},
      {"too many parts", std::string(kType), part("name=\"a\"", "1") + part("name=\"b\"", "2") + "--XyZ--",
       limits(32u << 20, {}, 1)},
      {"values over the memory limit", std::string(kType), part("name=\"a\"", std::string(60, 'v')) +
       part("name=\"b\"", std::string(60, 'v')) + "--XyZ--", limits(100)},
  };
  for (const auto& tc : cases) {
    // Each body is read in small pieces and in one go, since the verdict must not depend on where
    // the reads fall.
    for (std::size_t step : {3u, 1u << 20}) {
      SteppedBody in(tc.body, step);
      auto form = ReadMultipartForm(in, tc.type, tc.opts);
      ASSERT_FALSE(form) << tc.name;
      // This kind is what separates a bad form from a failure of the body or the disk.
      EXPECT_TRUE(IsMultipartError(form.error())) << tc.name << ": " << form.error().msg;
      EXPECT_TRUE(form.error().msg.starts_with("multipart: ")) << tc.name;
    }
  }
}

TEST(Multipart, FailuresOfTheBodyKeepTheirKind) {
  std::string body = part("name=\"f\"; filename=\"a\"", std::string(5000, 'x')) + "--XyZ--";
  SteppedBody in(body, 512);
  // Falls inside the file's 5000 bytes, so the error arises in the middle of a part.
  in.failAt = 2000;
  in.failKind = std::string(kBodyTooLarge);
  auto form = ReadMultipartForm(in, kType);
  ASSERT_FALSE(form);
  EXPECT_TRUE(form.error().is(kBodyTooLarge));
  // The body's own error must pass through unchanged; wrapped as a multipart error it would lose
  // the reason.
  EXPECT_FALSE(IsMultipartError(form.error()));
}

TEST(Multipart, FilesPastTheMemoryLimitGoToPrivateTemporaryFiles) {
  TempDir dir;
  MultipartOptions opts = limits(100, dir.path);
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;  // of the files, in order
    std::vector<bool> inMemory;
  };
  // The limit of 100 counts what is held so far: 60 + 41 = 101 sends the second file to disk and
  // leaves the first in memory, while 60 + 40 just fits. A file of 150 goes to disk and then
  // counts for nothing, so the next 100 fit again.
  const Case cases[] = {
      {"exactly the limit", {100}, {true}},
      {"one byte over", {101}, {false}},
      {"second file passes it", {60, 41}, {true, false}},
      {"second fits", {60, 40}, {true, true}},
      {"a spilled file frees its memory", {150, 100}, {false, true}},
  };
  for (const auto& tc : cases) {
    // An empty value takes nothing from the limit, so the file sizes alone decide.
    std::string body = part("name=\"v\"", "");
    // Each file is filled with its own letter, so content that ended up in the wrong file would
    // show.
    for (std::size_t i = 0; i < tc.sizes.size(); ++i)
      body += part(fmt::format("name=\"f\"; filename=\"{}\"", i), std::string(tc.sizes[i], static_cast<char>('a' + i)));
    body += "--XyZ--";
    SteppedBody in(body, 7);
    {
      auto form = ReadMultipartForm(in, kType, opts);
      ASSERT_TRUE(form) << tc.name << ": " << form.error().msg;
      ASSERT_EQ(form->files.size(), tc.sizes.size());
      std::size_t spilled = 0;
      for (std::size_t i = 0; i < tc.sizes.size(); ++i) {
        const auto& f = form->files[i];
        EXPECT_EQ(f.InMemory(), tc.inMemory[i]) << tc.name << " file " << i;
        EXPECT_EQ(readAll(f), std::string(tc.sizes[i], static_cast<char>('a' + i))) << tc.name << " file " << i;
        // A second pass over a file already read by readAll: Open has to start at the beginning
        // again, in memory or on disk.
        auto reader = f.Open();
        std::string again(tc.sizes[i] + 10, '\0');
        std::size_t got = 0;
        // None of the sizes is a multiple of 13, so the last piece is short, as in 100 = 7 * 13 +
        // 9; only a read of 0 bytes marks the end.
        while (auto n = reader->Read(again.data() + got, 13)) {
          if (*n == 0) break;
          got += *n;
        }
        EXPECT_EQ(got, tc.sizes[i]) << tc.name;
        spilled += !f.InMemory();
      }
      // Spilled files exist only as descriptors of this process, readable by it alone.
      auto open = dir.openInto();
      EXPECT_EQ(open.size(), spilled) << tc.name;
      for (const auto& fd : open) {
        // stat follows the link in /proc to the open file itself, which works although the file
        // has no name.
        struct stat st {};
        ASSERT_EQ(::stat(fd.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << tc.name;
      }
      // Checked while the form is still alive: even then no name stands in the directory.
      EXPECT_TRUE(dir.empty()) << tc.name;
    }
    // The form was destroyed with the block above, and its descriptors have to be closed with it.
    EXPECT_TRUE(dir.openInto().empty()) << tc.name;
  }
}

// Without a limit of the caller's, a form keeps at most 1 MiB (buffers counted by their
// capacity); a value that needs room moves the files held before it to disk.
TEST(Multipart, AFormKeepsAtMostOneMiBByDefault) {
  TempDir dir;
  // memoryLimit keeps its default, which is what this test measures.
  MultipartOptions opts;
  opts.tempDir = dir.path;
  struct Item {
    bool file;
    std::size_t size;
    bool inMemory;  // for files
  };
  struct Case {
    std::string name;
    std::vector<Item> items;
  };
  // A file that does not fit goes to disk itself: 900 + 200 KiB is over 1024, and the first file
  // stays in memory. A value cannot go to disk, so 900 + 512 KiB moves the earlier file out
  // instead, after which 512 + 100 KiB fits.
  const Case cases[] = {
      {"one MiB exactly", {{true, 1u << 20, true}}},
      {"one byte more", {{true, (1u << 20) + 1, false}}},
      {"the second file would pass it", {{true, 900u << 10, true}, {true, 200u << 10, false}, {true, 3u << 20, false}}},
      {"a value makes room", {{true, 900u << 10, false}, {false, 512u << 10, false}, {true, 100u << 10, true}}},
  };
  for (const auto& tc : cases) {
    std::string body;
    for (std::size_t i = 0; i < tc.items.size(); ++i) {
      const auto& it = tc.items[i];
      body += part(it.file ? fmt::format("name=\"f\"; filename=\"{}\"", i) : fmt::format("name=\"v{}\"", i),
                   std::string(it.size, static_cast<char>('a' + i)));
    }
    body += "--XyZ--";
    SteppedBody in(body, 65536);
    auto form = ReadMultipartForm(in, kType, opts);
    ASSERT_TRUE(form) << tc.name << ": " << form.error().msg;
    // Files have an index of their own, because values take up item numbers but no place in
    // form->files.
    std::size_t file = 0, held = 0;
    for (std::size_t i = 0; i < tc.items.size(); ++i) {
      const auto& it = tc.items[i];
      const std::string want(it.size, static_cast<char>('a' + i));
      if (!it.file) {
        EXPECT_EQ(form->Get(fmt::format("v{}", i)), want) << tc.name;
        held += it.size;
        continue;
      }
      const auto& f = form->files.at(file++);
      EXPECT_EQ(f.InMemory(), it.inMemory) << tc.name << " item " << i;
      EXPECT_EQ(readAll(f), want) << tc.name << " item " << i;
      if (f.InMemory()) held += f.size;
    }
    // Adds up content sizes, which are no larger than the buffers' capacities, so the sum has to
    // stay within the limit as well.
    EXPECT_LE(held, 1u << 20) << tc.name;
  }
  EXPECT_TRUE(dir.openInto().empty());
}

TEST(Multipart, TemporaryFilesGoAwayWhenTheFormFails) {
  TempDir dir;
  // Both files are larger than 64 bytes, so at a failure the first is already complete on disk and
  // the second is partly written.
  MultipartOptions opts = limits(64, dir.path);
  std::string body = part("name=\"a\"; filename=\"a\"", std::string(1000, 'a')) +
                     part("name=\"b\"; filename=\"b\"", std::string(100000, 'b')) + "--XyZ--";
  struct Case {
    std::string name;
    std::size_t failAt;
    bool throws;
  };
  // The closing delimiter with its CRLF takes 9 bytes, so cutting off 20 also removes 11 bytes of
  // the second file. 50000 lies in the middle of that file.
  const Case cases[] = {
      {"truncated", body.size() - 20, false},
      {"body failed", 50000, false},
      {"reader threw", 50000, true},
  };
  for (const auto& tc : cases) {
    bool truncated = tc.name == "truncated";
    // The truncated body simply ends, without an error from the reader; in the other rows failAt
    // makes the read itself fail.
    SteppedBody in(truncated ? body.substr(0, tc.failAt) : body, 4096);
    if (!truncated) in.failAt = tc.failAt;
    in.failKind = std::string(kBodyIncomplete);
    in.throwAtFail = tc.throws;
    if (tc.throws) {
      // The exception passes through the parser, so the temporary files have to be released by
      // unwinding and not by an error path.
      EXPECT_THROW((void)ReadMultipartForm(in, kType, opts), std::runtime_error) << tc.name;
    } else {
      EXPECT_FALSE(ReadMultipartForm(in, kType, opts)) << tc.name;
    }
    EXPECT_TRUE(dir.openInto().empty()) << tc.name;
    EXPECT_TRUE(dir.empty()) << tc.name;
  }
  // The directory does not exist, so the first file that has to leave memory cannot be created.
  opts.tempDir = dir.path + "/missing";
  SteppedBody in(body, 4096);
  auto form = ReadMultipartForm(in, kType, opts);
  ASSERT_FALSE(form);
  EXPECT_FALSE(IsMultipartError(form.error())) << "a disk failure is the server's";
}

// "part", "end" or the error of the reader's next step.
std::string next(MultipartReader& r, PartHead& head) {
  auto more = r.Next(head);
  // The error is tested first, because the value may be read only when there is one.
  return !more ? more.error().msg : *more ? "part" : "end";
}

TEST(Multipart, PartByPartStreamsContentAndSkipsWhatIsLeftUnread) {
  std::string big(3u << 20, '\0');
  // Neighbouring bytes differ, with low bytes 0, 221, 187 for the first three, so a lost or
  // shifted piece would not go unnoticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  // The first part is far longer than the 10000 bytes of one read, so passing over it takes many
  // reads.
  std::string body = part("name=\"skip\"; filename=\"s\"", std::string(200000, 's')) +
                     part("name=\"big\"; filename=\"dir/big.bin\"", big) + part("name=\"after\"", "tail") + "--XyZ--";
  SteppedBody in(body, 10000);
  auto boundary = MultipartBoundary(kType);
  ASSERT_TRUE(boundary);
  MultipartReader reader(in, *boundary);
  PartHead head;
  ASSERT_EQ(next(reader, head), "part");
  EXPECT_EQ(head.name, "skip");
  char few[5];
  // Takes 5 of 200000 bytes and leaves the rest to the following call of next.
  auto five = reader.Read(few, sizeof few);
  ASSERT_TRUE(five);
  ASSERT_EQ(*five, 5u);
  ASSERT_EQ(next(reader, head), "part");  // the rest of "skip" is passed over
  EXPECT_EQ(head.name, "big");
  EXPECT_EQ(head.filename, "big.bin");
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // 0 means the end of this part, not of the body; the next part follows.
    if (*n == 0) break;
    EXPECT_LE(*n, sizeof buf);
    got.append(buf, *n);
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB twice.
  EXPECT_TRUE(got == big);
  ASSERT_EQ(next(reader, head), "part");
  EXPECT_EQ(head.name, "after");
  // head is reused from the file before, so the reader has to clear the old file name for a plain
  // value.
  EXPECT_FALSE(head.filename);
  ASSERT_EQ(next(reader, head), "end");
  // The end is lasting: asking again gives the same answer and no error.
  ASSERT_EQ(next(reader, head), "end");
}

}  // namespace
}  // namespace hd::http
