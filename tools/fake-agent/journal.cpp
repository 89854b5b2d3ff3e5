// One JSON object per line: method, path, query, headers (the bearer token left out) and
// the body in base64 (uploads are binary). Each line goes out in one write, so a crash can
// leave at most the last one torn.
#include "fake-agent/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "core/crypto.hpp"

namespace hd::fake {

namespace json = boost::json;

namespace {

constexpr const char* kFile = "requests.jsonl";

bool changes(const RecordedRequest& rec, const Reply& reply) {
  if (rec.method == "GET" || rec.method == "HEAD") return false;
  if (reply.drop || reply.status < 200 || reply.status >= 300) return false;
  // Past kRecordedBodyLimit, serve empties body but goes on counting bodySize, so unequal sizes
  // mean the content is gone. An empty body passes, as 0 equals 0.
  return rec.bodySize == rec.body.size();  // a body too large to record cannot be replayed
}

// HTTP header names ignore case. Only k is lowered, so the constant must stay lower case, and the
// size test first keeps std::equal from reading past its end.
bool isAuthorization(std::string_view k) {
  constexpr std::string_view name = "authorization";
  return k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Serializing escapes line breaks inside strings, so the only raw newline is the one added at the
// end. Journal::open and Journal::load both rely on that to find where a record stops.
std::string encode(const RecordedRequest& rec) {
  json::array headers;
  for (const auto& [k, v] : rec.headers)
    if (!isAuthorization(k)) headers.push_back(json::array{json::value(k), json::value(v)});
  json::object o{{"method", rec.method},
                 {"path", rec.path},
                 {"query", rec.query},
                 {"headers", std::move(headers)},
                 {"body", crypto::base64StdEncode(rec.body)}};
  return json::serialize(o) + "\n";
}

// Strict: a field that is missing or of the wrong type, bad base64 or a malformed header pair
// gives nullopt for the whole line, so no half-filled request is replayed.
std::optional<RecordedRequest> decode(std::string_view line) {
  boost::system::error_code ec;
  auto v = json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  auto text = [&](std::string_view k) -> std::optional<std::string> {
    auto* f = o.if_contains(k);
    if (!f || !f->is_string()) return std::nullopt;
    return std::string(f->get_string());
  };
  auto method = text("method"), path = text("path"), query = text("query"), body = text("body");
  auto* headers = o.if_contains("headers");
  if (!method || !path || !query || !body || !headers || !headers->is_array()) return std::nullopt;
  auto bytes = crypto::base64StdDecode(*body);
  if (!bytes) return std::nullopt;
  RecordedRequest rec;
  rec.method = std::move(*method);
  rec.path = std::move(*path);
  rec.query = std::move(*query);
  for (const auto& h : headers->get_array()) {
    if (!h.is_array() || h.get_array().size() != 2 || !h.get_array()[0].is_string() || !h.get_array()[1].is_string())
      return std::nullopt;
    rec.headers.emplace_back(std::string(h.get_array()[0].get_string()), std::string(h.get_array()[1].get_string()));
  }
  rec.body = std::move(*bytes);
  // The journal has no size field; it is set from the decoded bytes, so the equality that
  // changes() tests holds for a replayed request too.
  rec.bodySize = rec.body.size();
  return rec;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<std::unique_ptr<Journal>> Journal::open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failf("fake agent state {:?}: {}", dir, ec.message());
  auto path = (std::filesystem::path(dir) / kFile).string();
  // O_APPEND puts each write at the current end of the file, so the descriptor needs no seek after
  // the cut below.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return failf("fake agent state {:?}: {}", path, std::strerror(errno));
  // A torn last line would join the next one; cut it off.
  auto all = readAll(path);
  // Everything after the last newline is torn. For the 3 bytes "a\nb", rfind gives 1 and keep
  // becomes 2, so "b" goes; with no newline at all keep is 0 and the file is emptied.
  auto keep = all.rfind('\n');
  keep = keep == std::string::npos ? 0 : keep + 1;
  if (keep != all.size() && ::ftruncate(fd, static_cast<off_t>(keep)) != 0) {
    ::close(fd);
    return failf("fake agent state {:?}: {}", path, std::strerror(errno));
  }
  // The constructor is private, so std::make_unique cannot call it. From here the Journal owns fd
  // and closes it in its destructor.
  return std::unique_ptr<Journal>(new Journal(std::move(path), fd));
}

Journal::~Journal() { ::close(fd_); }

// Reads through the path, not fd_, so the descriptor is left alone. Lines that decode rejects are
// skipped without an error, and the rest keep their order.
std::vector<RecordedRequest> Journal::load() const {
  std::vector<RecordedRequest> out;
  std::istringstream in(readAll(path_));
  for (std::string line; std::getline(in, line);)
    if (auto rec = decode(line)) out.push_back(std::move(*rec));
  return out;
}

void Journal::note(const RecordedRequest& rec, const Reply& reply) {
  if (!changes(rec, reply)) return;
  auto line = encode(rec);
  std::string_view left = line;
  while (!left.empty()) {
    auto n = ::write(fd_, left.data(), left.size());
    // An interrupted call wrote nothing, so the same bytes are tried again; a short write goes on
    // with the remainder.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses the change, as the agent's own disk would
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace hd::fake
