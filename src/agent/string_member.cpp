#include "agent/string_member.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "agent/answer_bound.hpp"
#include "agent/client.hpp"
#include "agent/ops_escape.hpp"

namespace hd::agent {

namespace {

namespace smember {

using boost::json::string_view;
using boost::system::error_code;

// Keys longer than this are neither "data" nor a member asked for.
constexpr std::size_t kKeyMax = 64;

// Of `text`, the bytes up to an unfinished UTF-8 character at its end (all when none).
std::size_t wholeCharacters(std::string_view text) {
  std::size_t p = text.size(), back = 0;
  while (p > 0 && back < 3 && (static_cast<unsigned char>(text[p - 1]) & 0xC0) == 0x80) --p, ++back;
  if (p == 0) return text.size();
  const auto lead = static_cast<unsigned char>(text[p - 1]);
  const std::size_t needs = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return text.size() - (p - 1) < needs ? p - 1 : text.size();
}

// Depths: 1 the envelope, 2 its "data" object, whose member `member` is passed on; anything
// else is parsed and dropped.
struct MemberHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::string_view member;
  const StringPart* part = nullptr;
  Status failed = ok();  // the part's failure, or what the answer's shape is not
  int depth = 0;
  bool inData = false;     // within the "data" object
  bool dataKey = false;    // the envelope's current key is "data"
  bool memberKey = false;  // the data object's current key is `member`
  bool seen = false;       // the member's text began
  std::string key;
  bool keyTooLong = false;
  std::string carry;  // an unfinished character of the last piece

  bool refuse(error_code& ec, std::string why) {
    failed = std::unexpected(Error(std::move(why)));
    ec = boost::json::error::exception;
    return false;
  }
  // A value other than the member's text begins (or is) at the current depth, of `kind`.
  bool value(error_code& ec, std::string_view kind, bool container) {
    if (depth == 0 && kind != "object") return refuse(ec, "not an object");
    if (depth == 1 && dataKey && kind != "object" && kind != "null")
      return refuse(ec, fmt::format("data: expected object, got {}", kind));
    if (depth == 2 && inData && memberKey && kind != "null")
      return refuse(ec, fmt::format("data.{}: expected string, got {}", member, kind));
    if (container) {
      if (depth == 1 && dataKey) inData = true;
      ++depth;
    }
    return true;
  }
  bool text(string_view s, bool last, error_code& ec) {
    if (depth == 0 || (depth == 1 && dataKey)) return value(ec, "string", false);
    if (!(depth == 2 && inData && memberKey)) return true;
    std::string joined;
    std::string_view piece(s.data(), s.size());
    if (!carry.empty()) {
      joined = std::exchange(carry, {});
      joined.append(piece);
      piece = joined;
    }
    const std::size_t end = last ? piece.size() : wholeCharacters(piece);
    carry.assign(piece.substr(end));
    if (end == 0) return true;
    if (auto st = (*part)(piece.substr(0, end)); !st) {
      failed = st;
      ec = boost::json::error::exception;
      return false;
    }
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return value(ec, "object", true); }
  bool on_object_end(std::size_t, error_code&) {
    if (--depth == 1) inData = false;
    return true;
  }
  bool on_array_begin(error_code& ec) { return value(ec, "array", true); }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth > 2) return true;
    if (keyTooLong || key.size() + s.size() > kKeyMax) {
      keyTooLong = true;
      return true;
    }
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t n, error_code& ec) {
    on_key_part(s, n, ec);
    if (depth == 1) dataKey = !keyTooLong && key == "data";
    if (depth == 2 && inData) {
      memberKey = !keyTooLong && key == member;
      // A second text would join the first: a whole-document parse keeps one of them.
      if (memberKey && seen) return refuse(ec, fmt::format("data.{}: given twice", member));
    }
    key.clear();
    keyTooLong = false;
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code& ec) {
    if (depth == 2 && inData && memberKey) seen = true;
    return text(s, false, ec);
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (depth == 2 && inData && memberKey) seen = true;
    return text(s, true, ec);
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code& ec) { return value(ec, "number", false); }
  bool on_uint64(std::uint64_t, string_view, error_code& ec) { return value(ec, "number", false); }
  bool on_double(double, string_view, error_code& ec) { return value(ec, "number", false); }
  bool on_bool(bool, error_code& ec) { return value(ec, "bool", false); }
  bool on_null(error_code& ec) { return value(ec, "null", false); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace smember

}  // namespace

Status eachStringPart(Response& r, std::size_t limit, std::string_view member, const StringPart& part) {
  boost::json::parse_options opt;
  opt.max_depth = 256;
  boost::json::basic_parser<smember::MemberHandler> parser(opt);
  parser.handler().member = member;
  parser.handler().part = &part;
  // Not on the stack: the parser marks an unfinished value with its own address, and a
  // buffer ending right where the parser lies would make a value completed at the end of a
  // chunk look unfinished.
  std::vector<char> chunk(16384);
  char* const buf = chunk.data();
  std::size_t total = 0;
  for (;;) {
    auto n = r.read(buf, chunk.size());
    if (!n) return std::unexpected(n.error());
    const bool more = *n > 0;
    if (more && (total += *n) > limit) return std::unexpected(answerTooLarge(limit));
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!ec && used < *n && !parser.done()) used += parser.write_some(true, buf + used, *n - used, ec);
    if (!ec && !more && !parser.done()) parser.write_some(false, nullptr, 0, ec);
    if (!parser.handler().failed) return parser.handler().failed;
    if (ec) return fail(ec.message());
    if (!more || parser.done()) break;
  }
  if (!parser.done()) return fail("unexpected EOF");
  return ok();
}

Status readFileParts(const Client& client, const CancelToken& cancel, std::string_view user, std::string_view path,
                     const StringPart& part) {
  Request req;
  req.method = "GET";
  req.path = "/api/v1/filemanager/read?" + Query().add("username", user).add("path", path).form();
  auto res = client.send(cancel, req);
  if (!res) {
    if (res.error().is(kBuildFailed)) return failWrap("agent: build request", res.error());
    return failWrap(fmt::format("agent: execute request GET {}", req.path), res.error());
  }
  Response& resp = **res;
  if (resp.status() < 200 || resp.status() > 299)
    return failf("agent: request GET {} returned HTTP {}: {}", req.path, resp.status(), errorExcerpt(resp));
  if (auto st = eachStringPart(resp, answerLimit(req.method, req.path), "content", part); !st)
    return failWrap("agent: decode response", st.error());
  return ok();
}

}  // namespace hd::agent
