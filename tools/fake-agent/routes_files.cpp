// The file manager over an in-memory tree per Linux user, and the site logs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include "fake-agent/files.hpp"
#include "fake-agent/routes_util.hpp"

namespace hd::fake {

namespace {

using namespace util;

// One entry of a tree. A file's bytes are either in content or in the file named by diskPath, so
// readers go through sizeOf and contentOf instead of the fields. An empty diskPath means content
// is the one to use.
struct Node {
  bool dir = false;
  std::string content;
  std::uint32_t mode = 0644;
  std::string modified;
  std::string diskPath{};  // a large upload's content, kept on disk instead of `content`
  std::uint64_t diskSize{};
};

// Guards both the directory and the pace, which are process-wide, unlike the trees kept in each
// agent's state.
std::mutex gUploadDirMu;
std::string gUploadDir;
UploadPace gUploadPace;  // under gUploadDirMu

// Returns a copy, so the lock is released before any file is created in that directory.
std::string uploadDir() {
  std::lock_guard lk(gUploadDirMu);
  return gUploadDir;
}

std::uint64_t sizeOf(const Node& n) { return n.diskPath.empty() ? n.content.size() : n.diskSize; }

// Loads a disk-backed file whole into memory. If it cannot be opened the result is an empty
// string, with no error reported.
std::string contentOf(const Node& n) {
  if (n.diskPath.empty()) return n.content;
  std::ifstream in(n.diskPath, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Tree = std::map<std::string, Node>;  // by normalised path; "/" is the home directory

// The upload log is separate from the trees: it also lists files whose bytes were not kept, and
// deleting a file leaves its entry.
struct FilesState {
  std::map<std::string, Tree> trees;
  std::vector<UploadedFile> uploads;
};

// Reads a multipart/form-data body piece by piece, holding at most one delimiter's worth
// of it besides the small parts.
class MultipartSink : public BodySink {
 public:
  explicit MultipartSink(std::string_view contentType, bool keepFiles = true, UploadPace pace = {})
      : keepFiles_(keepFiles), pace_(pace) {
    // For boundary="ab" the quotes are cut off and delim_ becomes CR LF, two hyphens and ab, 6
    // bytes in all. Without a boundary the sink still accepts and counts bytes, but parts() gives
    // nullopt.
    auto b = contentType.find("boundary=");
    if (b == std::string_view::npos) {
      failed_ = true;
      return;
    }
    auto boundary = contentType.substr(b + 9);
    if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    delim_ = "\r\n--" + std::string(boundary);
    pending_ = "\r\n";  // the first delimiter has no line break before it
  }
  // Covers an upload that broke off in the middle of a part. It closes descriptors only; the files
  // stay on disk, as tree nodes refer to them by path.
  ~MultipartSink() override {
    if (md_) EVP_MD_CTX_free(md_);
    for (auto& p : parts_) closeDisk(p);
  }

  void write(std::string_view piece) override {
    // Sleeping here holds the reading up: the sender's socket fills and it has to wait.
    std::uint64_t before = read_;
    // Counted before the failed_ and done_ check, so the pace applies to the whole body, even to
    // bytes that are no longer parsed.
    read_ += piece.size();
    // True for the one piece that reaches the mark: with stallAfter 100, going from 80 to 130
    // sleeps, and the next piece starts at 130 and does not.
    if (pace_.stall.count() > 0 && before < pace_.stallAfter && read_ >= pace_.stallAfter)
      std::this_thread::sleep_for(pace_.stall);
    // Sleeps when the piece crosses a multiple of every: with 100, going from 90 to 110 changes
    // the quotient from 0 to 1. A piece that crosses several multiples sleeps once.
    if (pace_.every > 0 && before / pace_.every != read_ / pace_.every) std::this_thread::sleep_for(pace_.pause);
    if (failed_ || done_) return;
    pending_.append(piece);
    // One piece may hold many parts or a fraction of a delimiter, so the steps run until one of
    // them lacks bytes or ends the form.
    while (step()) {
    }
  }

  // The parts of a complete form; nullopt when it was malformed or never closed.
  std::optional<std::vector<StreamedPart>> parts() { return done_ && !failed_ ? std::optional(std::move(parts_)) : std::nullopt; }

 private:
  // What is expected at the front of pending_. The states go round in this order once per part,
  // and the form ends in AfterDelimiter.
  enum class At { Delimiter, AfterDelimiter, Headers, Data };

  // True means progress was made and the caller should step again. False means stop, either to
  // wait for more bytes or because failed_ or done_ was just set.
  bool step() {
    switch (at_) {
      case At::Delimiter: {
        if (pending_.size() < delim_.size()) return false;
        // The form has to open with the delimiter, so text before the first one fails it. After a
        // part this holds by itself, since Data stops right at the delimiter.
        if (!pending_.starts_with(delim_)) return failed_ = true, false;
        pending_.erase(0, delim_.size());
        at_ = At::AfterDelimiter;
        return true;
      }
      case At::AfterDelimiter: {
        if (pending_.size() < 2) return false;
        // Two hyphens after a delimiter close the form, and a line break opens the next part's
        // headers. Whatever follows the closing hyphens is ignored by write().
        if (pending_.starts_with("--")) return done_ = true, false;
        if (!pending_.starts_with("\r\n")) return failed_ = true, false;
        pending_.erase(0, 2);
        at_ = At::Headers;
        return true;
      }
      case At::Headers: {
        auto end = pending_.find("\r\n\r\n");
        // Caps the unparsed headers at 64 KiB, so a part whose headers never end cannot make
        // pending_ grow without limit.
        if (end == std::string::npos) return pending_.size() > 64 * 1024 ? (failed_ = true, false) : false;
        // The view points into pending_, so begin() has to finish with it before the erase below.
        begin(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end + 4);
        at_ = At::Data;
        return true;
      }
      case At::Data: {
        auto hit = pending_.find(delim_);
        // Without a hit the last delim_.size() bytes are held back, because a delimiter may be cut
        // in two by the piece boundary. With a 6-byte delimiter and 10 bytes pending, 4 are passed
        // on and 6 wait.
        std::size_t take = hit != std::string::npos ? hit : pending_.size() > delim_.size() ? pending_.size() - delim_.size() : 0;
        consume(std::string_view(pending_).substr(0, take));
        pending_.erase(0, take);
        if (hit == std::string::npos) return false;
        finish();
        at_ = At::Delimiter;
        return true;
      }
    }
    return false;
  }

  // Reads up to the next unescaped quote and drops the backslash of an escaped character, so an
  // escaped quote in a file name does not end it. A missing key gives an empty string.
  static std::string param(std::string_view headers, std::string_view key) {
    auto k = headers.find(std::string(key) + "=\"");
    if (k == std::string_view::npos) return {};
    std::string out;
    for (auto i = k + key.size() + 2; i < headers.size() && headers[i] != '"'; ++i) {
      if (headers[i] == '\\' && i + 1 < headers.size()) ++i;
      out += headers[i];
    }
    return out;
  }

  void begin(std::string_view headers) {
    StreamedPart p;
    // The leading space matters: without it the search could hit the end of filename=" and take
    // the file name for the field name.
    p.name = param(headers, " name");
    p.filename = param(headers, "filename");
    // File parts are still measured and hashed, only their bytes are dropped. Plain fields are
    // kept either way.
    if (!keepFiles_ && !p.filename.empty()) p.kept = false;
    parts_.push_back(std::move(p));
    // One digest context serves all parts in turn, which works because a part is finished before
    // the next begins.
    if (!md_) md_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
  }
  void consume(std::string_view data) {
    if (data.empty()) return;
    auto& p = parts_.back();
    // Hash and size are updated before the checks below, so they cover the full part even when its
    // bytes are dropped or the disk has failed.
    EVP_DigestUpdate(md_, data.data(), data.size());
    p.size += data.size();
    if (!p.kept || !p.diskError.empty()) return;
    if (p.fd >= 0) return writeDisk(p, data);
    // The size already includes this piece: a part of exactly the limit stays in memory, and one
    // byte more moves it to disk.
    if (p.size <= kRecordedBodyLimit) {
      p.data.append(data);
      return;
    }
    auto dir = uploadDir();
    // With no directory set, a large part is given up. The swap releases the memory, which clear()
    // need not do.
    if (dir.empty()) {
      p.kept = false;
      std::string().swap(p.data);
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // mkstemp writes the final name over the six X characters in place, so the string must be
    // writable and diskPath is taken from it afterwards.
    std::string path = dir + "/upload-XXXXXX";
    p.fd = ::mkstemp(path.data());
    if (p.fd < 0) {
      // Recorded, not thrown: the rest of the body is still read, and the upload handler answers
      // 507 once it has ended.
      p.diskError = std::strerror(errno);
      return;
    }
    p.diskPath = path;
    // The bytes gathered so far must go first, then the current piece, or the file would not match
    // its hash.
    writeDisk(p, p.data);
    std::string().swap(p.data);
    writeDisk(p, data);
  }
  // write() may take only part of the data, hence the loop. An interrupted call is retried, and a
  // return of 0 counts as an error so the loop cannot spin.
  static void writeDisk(StreamedPart& p, std::string_view data) {
    while (!data.empty() && p.diskError.empty()) {
      auto n = ::write(p.fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        p.diskError = n < 0 ? std::strerror(errno) : "short write";
        return;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // May be called twice, as fd is set to -1 after the first close. A failing close is noted too,
  // because some write errors appear only there, but an earlier error is not overwritten.
  static void closeDisk(StreamedPart& p) {
    if (p.fd < 0) return;
    if (::close(p.fd) != 0 && p.diskError.empty()) p.diskError = std::strerror(errno);
    p.fd = -1;
  }
  // Runs when the delimiter after the data is found. It closes the file first, so parts handed out
  // by parts() have no open descriptor.
  void finish() {
    closeDisk(parts_.back());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_, digest, &n);
    static const char* hex = "0123456789abcdef";
    auto& out = parts_.back().sha256;
    // Two digits per byte, high half first: 0xAF becomes "af", and the 32 bytes of SHA-256 give 64
    // characters.
    for (unsigned i = 0; i < n; ++i) {
      out += hex[digest[i] >> 4];
      out += hex[digest[i] & 15];
    }
  }

  bool keepFiles_ = true;
  UploadPace pace_;
  std::uint64_t read_ = 0;  // body bytes taken in
  std::string delim_;
  std::string pending_;
  At at_ = At::Delimiter;
  // Neither flag is ever reset, so a sink serves one body only.
  bool failed_ = false, done_ = false;
  std::vector<StreamedPart> parts_;
  EVP_MD_CTX* md_ = nullptr;
};

// "/a//b/" -> "/a/b"; ".." and "." resolve within the home, never above it.
std::string normal(std::string_view p) {
  // The parts act as a stack: "/a/../../b" pushes a, pops it, ignores the second ".." on the empty
  // stack and ends as "/b". An empty path ends as "/".
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto slash = p.find('/', i);
    auto seg = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.emplace_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

// Expects a normalised path: "/a/b" gives "/a", and both "/a" and "/" give "/".
std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

// Strictly below, so a directory is not under itself. The added slash keeps "/ab" from counting as
// part of "/a".
bool under(const std::string& p, const std::string& dir) {
  return dir == "/" ? p != "/" : p.starts_with(dir + "/");
}

// Creates the starting tree on first use, so there is no unknown user here. References into the
// map stay valid when other users are added.
Tree& tree(Call& c, const std::string& user) {
  auto& t = c.state.get<FilesState>().trees[user];
  if (t.empty()) {
    auto at = now();
    t["/"] = {true, "", 0750, at};
    t["/public_html"] = {true, "", 0755, at};
    t["/public_html/index.html"] = {false, "<!DOCTYPE html><html><body><h1>It works</h1></body></html>\n", 0644, at};
    t["/logs"] = {true, "", 0750, at};
  }
  return t;
}

// Walks upwards until it meets an existing directory. It ends because "/" is in the tree and is
// its own parent, so the tree must hold "/" before this is called.
void ensureParents(Tree& t, const std::string& p) {
  for (auto dir = parentOf(p); !t.contains(dir); dir = parentOf(dir)) t[dir] = {true, "", 0755, now()};
}

std::string permissions(const Node& n) {
  std::string s = n.dir ? "d" : "-";
  const char* rwx = "rwx";
  // Goes from the owner's read bit down to the others' execute bit: 0750 gives rwxr-x---. Bits
  // above the lowest nine are not shown.
  for (int i = 8; i >= 0; --i) s += (n.mode >> i) & 1 ? rwx[(8 - i) % 3] : '-';
  return s;
}

object entry(const std::string& p, const Node& n) {
  auto name = p == "/" ? std::string("/") : p.substr(p.rfind('/') + 1);
  // A file counts as text when it holds no NUL byte. One kept on disk is reported as not text
  // without being read.
  bool text = !n.dir && n.diskPath.empty() &&
              std::none_of(n.content.begin(), n.content.end(), [](char ch) { return ch == '\0'; });
  return {{"name", name},
          {"path", p},
          {"type", n.dir ? "directory" : "file"},
          {"size", n.dir ? 4096 : static_cast<std::int64_t>(sizeOf(n))},
          {"permissions", permissions(n)},
          {"mode", n.mode},
          {"modified_at", n.modified},
          {"is_text", text}};
}

// Copies (or moves) `from` and everything below it to `to`.
Reply transfer(Call& c, const std::string& user, const std::string& fromRaw, const std::string& toRaw, bool move) {
  auto& t = tree(c, user);
  auto from = normal(fromRaw), to = normal(toRaw);
  if (!t.contains(from)) return notFound(fromRaw);
  // Moving "/a" to "/a/b" is refused, while "/a" to "/ab" is allowed.
  if (from == "/" || under(to, from)) return badRequest("cannot move a directory into itself");
  // Collected apart from the tree, because inserting copies while walking it could bring them into
  // the walk.
  std::vector<std::pair<std::string, Node>> moved;
  for (const auto& [p, n] : t)
    if (p == from || under(p, from)) moved.emplace_back(to + p.substr(from.size()), n);
  // The sources go before the new nodes come in; the other way round, a move onto the same path
  // would erase its own result.
  if (move) std::erase_if(t, [&](const auto& kv) { return kv.first == from || under(kv.first, from); });
  ensureParents(t, to);
  // A node already at a target path is overwritten, and others below the target stay, so
  // directories merge.
  for (auto& [p, n] : moved) t[p] = std::move(n);
  return done();
}

// Directories count 4096 bytes each, as in the listing. A fresh tree has three of them and a
// 59-byte page: 12288 + 59 = 12347.
std::int64_t used(const Tree& t) {
  std::int64_t sum = 0;
  for (const auto& [p, n] : t) sum += n.dir ? 4096 : static_cast<std::int64_t>(sizeOf(n));
  return sum;
}

void fileRoutes(Router& r) {
  r.add("GET", "/api/v1/filemanager/list", [](Call& c) {
    auto& t = tree(c, query(c, "username"));
    auto dir = normal(query(c, "path"));
    auto it = t.find(dir);
    if (it == t.end() || !it->second.dir) return notFound(query(c, "path"));
    array out;
    // Only direct children are listed. "/" has to be left out by name, since parentOf gives "/"
    // for it as well.
    for (const auto& [p, n] : t)
      if (p != "/" && parentOf(p) == dir) out.push_back(entry(p, n));
    return Reply::data(out);
  });
  r.add("GET", "/api/v1/filemanager/read", [](Call& c) {
    auto& t = tree(c, query(c, "username"));
    auto it = t.find(normal(query(c, "path")));
    if (it == t.end() || it->second.dir) return notFound(query(c, "path"));
    return Reply::data(object{{"content", contentOf(it->second)}});
  });
  r.add("POST", "/api/v1/filemanager/write", [](Call& c) {
    auto b = body(c);
    auto& t = tree(c, str(b, "username"));
    auto p = normal(str(b, "path"));
    if (p == "/") return badRequest("path is required");
    ensureParents(t, p);
    // Creates the node or reuses the old one, so rewriting a file keeps its mode and a new file
    // gets 0644.
    auto& n = t[p];
    n.dir = false;
    n.content = str(b, "content");
    // Without this, a file that was a large upload would go on being read from disk in place of
    // the new content.
    n.diskPath.clear();
    n.modified = now();
    return done();
  });
  r.add("POST", "/api/v1/filemanager/mkdir", [](Call& c) {
    auto b = body(c);
    auto& t = tree(c, str(b, "username"));
    auto p = normal(str(b, "path"));
    ensureParents(t, p);
    // try_emplace leaves an existing entry alone, so a repeated mkdir succeeds and changes neither
    // mode nor time.
    t.try_emplace(p, Node{true, "", 0755, now()});
    return done();
  });
  r.add("POST", "/api/v1/filemanager/rename", [](Call& c) {
    auto b = body(c);
    return transfer(c, str(b, "username"), str(b, "from"), str(b, "to"), true);
  });
  r.add("POST", "/api/v1/filemanager/move", [](Call& c) {
    auto b = body(c);
    return transfer(c, str(b, "username"), str(b, "from"), str(b, "to"), true);
  });
  r.add("POST", "/api/v1/filemanager/copy", [](Call& c) {
    auto b = body(c);
    return transfer(c, str(b, "username"), str(b, "from"), str(b, "to"), false);
  });
  r.add("POST", "/api/v1/filemanager/chmod", [](Call& c) {
    auto b = body(c);
    auto& t = tree(c, str(b, "username"));
    auto it = t.find(normal(str(b, "path")));
    if (it == t.end()) return notFound(str(b, "path"));
    // Keeps the permission, setuid, setgid and sticky bits and drops file type bits: 0100644
    // becomes 0644. As a JSON number, 0755 is written 493.
    it->second.mode = static_cast<std::uint32_t>(num(b, "mode")) & 07777;
    return done();
  });
  r.add("DELETE", "/api/v1/filemanager", [](Call& c) {
    auto& t = tree(c, query(c, "username"));
    auto p = normal(query(c, "path"));
    // The home itself cannot be deleted, as ensureParents relies on "/" being there.
    if (p == "/" || !t.contains(p)) return notFound(query(c, "path"));
    std::erase_if(t, [&](const auto& kv) { return kv.first == p || under(kv.first, p); });
    return done();
  });
  r.add("POST", "/api/v1/filemanager/bulk-delete", [](Call& c) {
    auto b = body(c);
    auto& t = tree(c, str(b, "username"));
    array deleted, failed;
    // Paths are taken in order against the tree as it is by then: after "/a" is deleted, a
    // following "/a/b" is reported as failed.
    for (const auto& raw : strings(b, "paths")) {
      auto p = normal(raw);
      if (p == "/" || !t.contains(p)) {
        failed.push_back(object{{"path", raw}, {"error", "not found"}});
        continue;
      }
      std::erase_if(t, [&](const auto& kv) { return kv.first == p || under(kv.first, p); });
      deleted.emplace_back(raw);
    }
    return Reply::data(object{{"deleted", deleted}, {"failed", failed}});
  });
  r.add("POST", "/api/v1/filemanager/fix-permissions", [](Call& c) {
    auto b = body(c);
    auto& t = tree(c, str(b, "username"));
    auto root = normal(str(b, "path"));
    std::int64_t fixed = 0;
    for (auto& [p, n] : t) {
      if (p != root && !under(p, root)) continue;
      n.mode = n.dir ? 0755 : 0644;
      ++fixed;
    }
    return Reply::data(object{{"fixed", fixed}, {"path", str(b, "path")}});
  });
  r.add("GET", "/api/v1/filemanager/disk", [](Call& c) {
    return Reply::data(object{{"bytes", used(tree(c, query(c, "username")))}});
  });
  r.add("GET", "/api/v1/filemanager/download", [](Call& c) {
    auto p = normal(query(c, "path"));
    // "/.generated/<bytes>" or "/.generated/<bytes>-<pause ms>": a file of that size made
    // while it is sent, in 64 KiB pieces with that pause between them, never held whole.
    if (p.starts_with("/.generated/")) {
      auto spec = p.substr(std::string_view("/.generated/").size());
      char* end = nullptr;
      auto bytes = std::strtoull(spec.c_str(), &end, 10);
      // For "1000-5" the first parse stops at the hyphen and the second reads 5, giving 1000 bytes
      // with 5 ms between pieces. With no hyphen the pause is 0.
      long pause = *end == '-' ? std::strtol(end + 1, &end, 10) : 0;
      // Refuses a spec with no leading number and one with anything left over, such as "10x".
      if (end == spec.c_str() || *end != '\0') return badRequest("malformed generated file " + spec);
      auto rep = Reply::generated(bytes, 64 * 1024, std::chrono::milliseconds(pause), "application/octet-stream");
      rep.headers.emplace_back("Content-Disposition", "attachment; filename=\"generated-" + spec + ".bin\"");
      return rep;
    }
    auto& t = tree(c, query(c, "username"));
    auto it = t.find(p);
    if (it == t.end() || it->second.dir) return notFound(query(c, "path"));
    auto rep = Reply::raw(200, contentOf(it->second), "application/octet-stream");
    rep.headers.emplace_back("Content-Disposition",
                             "attachment; filename=\"" + p.substr(p.rfind('/') + 1) + "\"");
    return rep;
  });
  r.stream(
      "POST", "/api/v1/filemanager/upload",
      [](const RecordedRequest& head) -> std::unique_ptr<BodySink> {
        // The pace is copied when the sink is made, so setUploadPace affects later uploads and not
        // one under way.
        UploadPace pace;
        {
          std::lock_guard lk(gUploadDirMu);
          pace = gUploadPace;
        }
        return std::make_unique<MultipartSink>(head.header("Content-Type").value_or(""), true, pace);
      },
      [](Call& c) {
        auto* sink = dynamic_cast<MultipartSink*>(c.req.sink.get());
        auto parts = sink ? sink->parts() : std::nullopt;
        if (!parts) return badRequest("malformed multipart form");
        auto user = query(c, "username");
        auto& files = c.state.get<FilesState>();
        auto& t = tree(c, user);
        auto dir = normal(query(c, "path"));
        array saved;
        // All parts are checked before any is stored, so a disk error in the last file keeps the
        // earlier ones out of the tree too.
        for (auto& part : *parts)
          if (!part.diskError.empty()) return Reply::error(507, "cannot keep " + part.filename + ": " + part.diskError);
        for (auto& part : *parts) {
          if (part.name != "files" || part.filename.empty()) continue;
          // Keeps what follows the last slash: "a/b.txt" becomes "b.txt". With no slash, npos + 1
          // wraps to 0 and the whole name is taken.
          auto name = part.filename.substr(part.filename.find_last_of('/') + 1);
          if (name.empty() || name == "." || name == "..") continue;
          auto p = normal(dir + "/" + name);
          // Logged even when the bytes were dropped; such a file is also named in the answer but
          // never enters the tree.
          files.uploads.push_back({user, p, part.size, part.sha256, part.kept});
          if (part.kept) {
            ensureParents(t, p);
            t[p] = Node{false, std::move(part.data), 0644, now(), part.diskPath, part.diskPath.empty() ? 0 : part.size};
          }
          saved.emplace_back(p);
        }
        if (saved.empty()) return badRequest("no file in field \"files\"");
        return Reply::data(object{{"uploaded", saved}});
      });
}

std::vector<std::string> logLines(const std::string& domain, const std::string& type) {
  std::vector<std::string> out;
  for (int i = 0; i < 50; ++i) {
    int status = i % 10 == 0 ? 404 : (i % 17 == 0 ? 500 : 200);
    if (type == "error")
      out.push_back(fmt::format("2024/05/01 10:{:02}:00 [error] 1234#0: *{} open() failed, host: \"{}\"", i, i, domain));
    else
      out.push_back(fmt::format("203.0.113.{} - - [01/May/2024:10:{:02}:00 +0000] \"GET /page/{} HTTP/1.1\" {} 512 "
                                "\"-\" \"Mozilla/5.0\" host={}",
                                i % 250, i, i, status, domain));
  }
  return out;
}

void logRoutes(Router& r) {
  r.add("GET", "/api/v1/logs/{user}", [](Call& c) {
    auto domain = query(c, "domain"), type = query(c, "type"), filter = query(c, "filter");
    auto statusFilter = query(c, "status");
    // atoll gives 0 for text that is no number, and the floor of 1 then yields just the last
    // matching line.
    auto lines = std::max<std::int64_t>(1, std::atoll(query(c, "lines").c_str()));
    array out;
    std::int64_t matched = 0;
    for (const auto& l : logLines(domain, type.empty() ? "access" : type)) {
      if (!filter.empty() && l.find(filter) == std::string::npos) continue;
      // The closing quote of the request in front of the status keeps other numbers out: "512"
      // finds nothing, though each access line has it as its size.
      if (!statusFilter.empty() && l.find("\" " + statusFilter + " ") == std::string::npos) continue;
      ++matched;
      out.emplace_back(l);
    }
    while (static_cast<std::int64_t>(out.size()) > lines) out.erase(out.begin());
    object d{{"lines", out}, {"path", fmt::format("/var/www/{}/logs/{}/{}.log", c.param("user"), domain,
                                                  type.empty() ? "access" : type)}};
    if (!filter.empty() || !statusFilter.empty()) d["matched"] = matched;
    return Reply::data(d);
  });
  r.add("GET", "/api/v1/logs/{user}/rotation", [](Call& c) {
    auto type = query(c, "type");
    if (type.empty()) type = "access";
    array out;
    // Gives type.log, type.log.1 and type.log.2.gz, each dated a day before the one above it.
    for (int i = 0; i < 3; ++i)
      out.push_back(object{{"file", i == 0 ? type + ".log" : fmt::format("{}.log.{}{}", type, i, i > 1 ? ".gz" : "")},
                           {"index", i},
                           {"size", stable(c.param("user") + std::to_string(i), 10, 900) * 1024},
                           {"modified", hoursFromNow(-24 * i)}});
    return Reply::data(out);
  });
  r.add("GET", "/api/v1/logs/{user}/download", [](Call& c) {
    auto type = query(c, "type");
    // A site whose domain reads "generated-<bytes>.<rest>" has a log of that size, made
    // while it is sent (the log download benchmark), never held whole.
    if (auto domain = query(c, "domain"); domain.starts_with("generated-")) {
      auto spec = domain.substr(std::string_view("generated-").size());
      char* end = nullptr;
      auto bytes = std::strtoull(spec.c_str(), &end, 10);
      // The number must be followed by a dot, as in "generated-5000.example.com", which makes a
      // log of 5000 bytes.
      if (end == spec.c_str() || *end != '.') return badRequest("malformed generated log " + domain);
      auto rep = Reply::generated(bytes, 64 * 1024, std::chrono::milliseconds(0), "text/plain; charset=utf-8");
      rep.headers.emplace_back("Content-Disposition",
                               "attachment; filename=\"" + (type.empty() ? "access" : type) + ".log\"");
      return rep;
    }
    std::string text;
    for (const auto& l : logLines(query(c, "domain"), type.empty() ? "access" : type)) text += l + "\n";
    auto rep = Reply::raw(200, text, "text/plain; charset=utf-8");
    rep.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + (type.empty() ? "access" : type) + ".log\"");
    return rep;
  });
}

}  // namespace

// Read at the moment a part outgrows the memory limit, so it can affect an upload already running.
// An empty string means large files are dropped.
void keepLargeUploadsIn(std::string dir) {
  std::lock_guard lk(gUploadDirMu);
  gUploadDir = std::move(dir);
}

void setUploadPace(UploadPace pace) {
  std::lock_guard lk(gUploadDirMu);
  gUploadPace = pace;
}

// For callers that want the parser alone: it sets no pace, so these sinks never sleep.
std::unique_ptr<BodySink> multipartSink(std::string_view contentType, bool keepFiles) {
  return std::make_unique<MultipartSink>(contentType, keepFiles);
}

// Moves the parts out of the sink, so call it once; a second call would return an empty list. A
// null sink, or one of another kind, gives nullopt.
std::optional<std::vector<StreamedPart>> multipartSinkParts(BodySink* sink) {
  auto* m = dynamic_cast<MultipartSink*>(sink);
  return m ? m->parts() : std::nullopt;
}

// Returns a copy made inside withState, so the caller holds no reference into the agent's state.
std::vector<UploadedFile> uploadedFiles(FakeAgent& agent) {
  return agent.withState([](State& s) { return s.get<FilesState>().uploads; });
}

void registerFileRoutes(Router& r) {
  fileRoutes(r);
  logRoutes(r);
}

namespace {

// The trees as each backup snapshot found them, by snapshot id and user.
struct FileSnapshots {
  std::map<std::string, std::map<std::string, Tree>> copies;
};

}  // namespace

// Looks the trees up without creating them, so users who have none are left out. Using an id again
// replaces the copies of the users named and keeps the rest.
void copyFileTrees(State& s, const std::string& snapshotID, const std::vector<std::string>& usernames) {
  auto& trees = s.get<FilesState>().trees;
  auto& copy = s.get<FileSnapshots>().copies[snapshotID];
  for (const auto& u : usernames)
    if (auto it = trees.find(u); it != trees.end()) copy[u] = it->second;
}

void restoreFileTrees(State& s, const std::string& snapshotID, const std::string& username,
                      const std::vector<std::string>& paths) {
  auto& copies = s.get<FileSnapshots>().copies;
  auto snap = copies.find(snapshotID);
  // An unknown snapshot, or a user it does not hold, leaves the current tree untouched and reports
  // nothing.
  if (snap == copies.end()) return;
  auto held = snap->second.find(username);
  if (held == snap->second.end()) return;
  auto& t = s.get<FilesState>().trees[username];
  // No paths means the whole tree: anything created since the snapshot is gone afterwards.
  if (paths.empty()) {
    t = held->second;
    return;
  }
  for (const auto& raw : paths) {
    auto p = normal(raw);
    auto at = [&](const std::string& q) { return q == p || under(q, p); };
    // Cleared before copying back, so files added below the path since then vanish, and a path the
    // snapshot lacks ends up deleted.
    std::erase_if(t, [&](const auto& kv) { return at(kv.first); });
    bool any = false;
    for (const auto& [q, n] : held->second)
      if (at(q)) t[q] = n, any = true;
    // Needed when a parent directory was deleted after the snapshot. It is made anew with mode
    // 0755 and the current time, not copied from the snapshot.
    if (any) ensureParents(t, p);
  }
}

// Forgets the copies only; the current trees are not affected, and an unknown id is ignored.
void dropFileTrees(State& s, const std::string& snapshotID) { s.get<FileSnapshots>().copies.erase(snapshotID); }

}  // namespace hd::fake
